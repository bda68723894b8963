#include "folder_scan.hpp"
#include "support/dj_words.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/textfmt.hpp"
#include "support/unitext.hpp"

namespace folder_scan {
namespace {

std::string lossy(std::string_view bytes) { return unitext::encode(unitext::decode(bytes)); }

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Opens a folder listing; nullptr with errno set on failure.
struct Listing {
  DIR* dir;
  explicit Listing(const std::string& path) : dir(::opendir(path.c_str())) {}
  ~Listing() {
    if (dir) ::closedir(dir);
  }
  // The next name other than "." and ".."; nothing at the end.
  std::optional<std::string> next() {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") return name;
    }
    return std::nullopt;
  }
};

void keep(std::vector<AudioFileEntry>& out, const std::string& path) {
  if (auto e = is_supported_audio_path(path)) out.push_back(std::move(*e));
}

void walk_recursive(const std::string& folder, int depth, std::vector<AudioFileEntry>& out) {
  if (depth > kMaxDepth) return;
  Listing list(folder);
  if (!list.dir) return;
  while (auto name = list.next()) {
    const std::string path = join(folder, *name);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk_recursive(path, depth + 1, out);
    } else if (S_ISREG(st.st_mode)) {
      keep(out, path);
    } else if (S_ISLNK(st.st_mode)) {
      struct stat target{};
      if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) keep(out, path);
    }
  }
}

}  // namespace

std::optional<std::string> last_name(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    // Empty parts are repeated or trailing separators; "." only counts first.
    if (!part.empty() && !(part == "." && !(parts.empty() && i == 0))) parts.push_back(part);
    i = j + 1;
  }
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<AudioFileEntry> is_supported_audio_path(std::string_view path) {
  const auto name = last_name(path);
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name->substr(dot + 1);
  if (unitext::encode(unitext::decode(ext)) != ext) return std::nullopt;
  const std::string lower = unitext::ascii_lower(ext);
  if (std::find(std::begin(kExtensions), std::end(kExtensions), lower) == std::end(kExtensions)) return std::nullopt;
  return AudioFileEntry{lossy(path), lossy(*name), "." + lower};
}

std::vector<AudioFileEntry> walk_audio_files(const std::string& folder, bool recursive) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw ScanError("Carpeta no encontrada: " + folder);
  std::vector<AudioFileEntry> out;
  if (recursive) {
    walk_recursive(folder, 0, out);
  } else {
    Listing list(folder);
    if (!list.dir) throw ScanError(std::string("read_dir: ") + dj_words::cause(errno, dj_words::Doing::reading));
    while (auto name = list.next()) {
      const std::string path = join(folder, *name);
      struct stat entry{};
      if (::stat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) keep(out, path);
    }
  }
  std::sort(out.begin(), out.end(), [](const AudioFileEntry& a, const AudioFileEntry& b) { return a.path < b.path; });
  return out;
}

std::string scan_folder(const std::string& folder, bool recursive) {
  const auto files = walk_audio_files(folder, recursive);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) list.push_back({{"ext", f.ext}, {"filename", f.filename}, {"path", f.path}});
  const auto name = last_name(folder);
  nlohmann::json reply = {{"count", files.size()},
                          {"files", std::move(list)},
                          {"folder", folder},
                          {"folder_name", name ? lossy(*name) : folder},
                          {"recursive", recursive}};
  return textfmt::dump_json(reply, textfmt::kCompactStyle);
}

}  // namespace folder_scan
