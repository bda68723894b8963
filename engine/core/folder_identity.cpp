/*
 * Turns a folder's device and inode into a value to compare or pass as text. of_fd and of_path ask
 * the system anew each time, leads_to compares their answers, and from_text reads back what
 * to_text writes. No state is kept between calls.
 */
#include "core/folder_identity.hpp"

#include <charconv>
#include <sys/stat.h>

namespace folder_identity {

namespace {

constexpr std::string_view kAbsent = "absent";

Identity identity(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t v = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Identity> of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity(st);
}

std::optional<Identity> of_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity(st);
}

bool leads_to(const std::filesystem::path& path, int fd) {
  const auto held = of_fd(fd);
  // Two empty optionals compare equal, so without the test of `held` a bad descriptor and a
  // missing path would count as a match.
  return held && of_path(path) == held;
}

std::string to_text(const Checked& checked) {
  if (!checked) return std::string(kAbsent);
  return std::to_string(checked->device) + ":" + std::to_string(checked->inode);
}

std::optional<Checked> from_text(std::string_view text) {
  // A filled result around an empty Checked: "absent" is a valid answer, while nullopt means
  // malformed text.
  if (text == kAbsent) return Checked{};
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto device = decimal(text.substr(0, colon));
  // Only the first colon splits: "7:8:9" leaves "8:9" here, which decimal refuses.
  const auto inode = decimal(text.substr(colon + 1));
  if (!device || !inode) return std::nullopt;
  return Checked{Identity{*device, *inode}};
}

}  // namespace folder_identity
