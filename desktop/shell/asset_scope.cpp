/*
 * Turns the percent-encoded path of a page's request into a real file, provided that file lies
 * under one of the given roots. Decoding comes first, then the checks on the text, then symbolic
 * links are resolved, and the comparison uses resolved paths on both sides.
 */
#include "shell/asset_scope.hpp"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "shell/playback_cache.hpp"

namespace asset_scope {
namespace fs = std::filesystem;
namespace {

// realpath fails for a path that does not exist, so a result also means the file was there.
std::optional<fs::path> real(const fs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return fs::path(buf);
}

// Compares whole components, so /data/res does not contain /data/resources/a.
bool inside(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();  // the root itself is not a file inside it
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // For "%2F", 2 * 16 + 15 = 47, which is '/'. Decoding happens once: "%252F" becomes "%2F".
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // A NUL would cut the path short where it is passed on as a C string.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::optional<fs::path> resolve(std::string_view request_path, const std::vector<fs::path>& root_list) {
  const auto decoded = percent_decode(request_path);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  const fs::path requested(*decoded);
  for (const auto& part : requested)
    if (part == "..") return std::nullopt;
  const auto file = real(requested);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  for (const auto& root : root_list) {
    // Roots are resolved too, or one reached through a link would never match; a missing root is
    // skipped.
    const auto r = real(root);
    if (r && inside(*file, *r)) return file;
  }
  return std::nullopt;
}

std::vector<fs::path> roots(const fs::path& local_data_dir, const fs::path& resource_dir) {
  std::vector<fs::path> out;
  // An empty folder would otherwise yield a relative root, resolved against the working directory.
  if (!local_data_dir.empty()) out.push_back(local_data_dir / std::string(playback_cache::kCacheDirName));
  if (!resource_dir.empty()) out.push_back(resource_dir);
  return out;
}

}  // namespace asset_scope
