/*
 * Small file helpers that delegate writing and bounded reading to shared modules and turn their
 * failures into optionals.
 */
#include "connectors/connector_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/patch_archive.hpp"
#include "support/private_files.hpp"
#include "support/secure_random.hpp"

namespace connector_files {

std::string temp_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6];
  secure_random::fill(raw, sizeof raw);
  std::string name = ".tmp";
  // Each random byte picks one of 62 characters by remainder, so 61 gives "9" and 62 wraps to "A".
  for (unsigned char b : raw) name += kAlphabet[b % 62];
  return name;
}

std::optional<std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  // The program's own files, by the one rule: a checked folder (created when
  // missing), an exclusive temporary flushed and renamed over the name.
  if (auto f = private_files::write_file(path, bytes, true)) return std::error_code(f->error, std::generic_category());
  return std::nullopt;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  return patch_archive::read_regular_file(path.string(), limit);
}

std::optional<nlohmann::json> read_small_json_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxSmallJsonBytes);
  if (!text) return std::nullopt;
  // Malformed JSON gives the same empty result as an unreadable file, so callers can't tell the
  // two apart.
  try {
    return nlohmann::json::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool exists_no_follow(const std::filesystem::path& path) {
  // The type comes from the entry itself, not a link's target. A lookup that fails with type none,
  // as on a folder that can't be searched, counts as absent.
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(path, ec).type();
  return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none;
}

}  // namespace connector_files
