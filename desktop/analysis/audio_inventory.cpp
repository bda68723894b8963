/*
 * Builds the list of audio files to analyse, either by walking a folder or by checking a given
 * list of paths. Both modes first gather plain path strings, then share one final pass that
 * queries each path again through file_identity, so a file that vanishes in between ends the whole
 * collection with an error. A folder walk drops unsuitable entries silently, while list mode
 * records a reason for each rejected path. Folder results come out sorted, list results in the
 * order given.
 */
#include "analysis/audio_inventory.hpp"
#include "support/dj_words.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

namespace audio_inventory {
namespace fs = std::filesystem;

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

namespace {

struct Walker {
  bool recursive;
  std::vector<std::string> found;

  // Lists one folder; `top` failures end the collection, sub-folder failures
  // skip that sub-folder.
  void walk(const std::string& dir, int depth, bool top) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      if (top) throw InventoryError(std::string("read_dir: ") + dj_words::cause(errno, dj_words::Doing::reading));
      return;
    }
    // Sub-folders are queued and walked only after closedir, so one directory handle is open at a
    // time however deep the tree goes.
    std::vector<std::string> subdirs;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) break;
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string full = dir == "/" ? "/" + name : dir + "/" + name;
      struct stat st {};
      if (recursive) {
        struct stat lst {};
        // lstat does not follow links, so a link to a parent folder is seen as a link and cannot
        // send the walk round in a loop.
        if (::lstat(full.c_str(), &lst) != 0) continue;
        if (S_ISDIR(lst.st_mode)) {
          // The top folder has depth 0, so folders at level 64 are still listed but their own
          // sub-folders are left out without an error.
          if (depth < kMaxDepth) subdirs.push_back(full);
          continue;
        }
        if (S_ISLNK(lst.st_mode)) {
          if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // links to folders not entered
        } else if (!S_ISREG(lst.st_mode)) {
          continue;
        }
      } else {
        // Cheap test first: most entries of a large folder are decided by name.
        if (!is_supported_audio_path(name)) continue;
        if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      }
      // In recursive mode the name is first tested here, after folders have been queued, because a
      // folder needs no audio extension to be entered.
      if (!is_supported_audio_path(name)) continue;
      found.push_back(full);
    }
    ::closedir(d);
    for (const auto& sub : subdirs) walk(sub, depth + 1, false);
  }
};

}  // namespace

bool is_supported_audio_path(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  // "a.b.MP3" yields "MP3" and passes; ".mp3" has its dot first and fails, and "song." leaves an
  // empty extension that matches nothing.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  for (const char* e : {"mp3", "wav", "m4a", "aif", "aiff", "flac", "ogg", "wma"})
    if (ascii_iequals(ext, e)) return true;
  return false;
}

std::optional<AudioIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A negative time would wrap to a huge value in the unsigned arithmetic below.
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999'999'999) return std::nullopt;
  AudioIdentity id;
  id.path = path.string();
  id.size_bytes = static_cast<std::uint64_t>(st.st_size);
  id.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return id;
}

Inventory collect_audio_inventory(const std::string& folder, bool recursive,
                                  const std::optional<std::vector<std::string>>& paths) {
  Inventory inv;
  std::vector<std::string> listed;
  if (paths) {
    if (paths->size() > kMaxPathList) throw InventoryError("prepared_contract_invalid");
    std::unordered_set<std::string> seen;
    for (const auto& p : *paths) {
      if (!seen.insert(p).second) continue;  // said once, taken or not
      auto skip = [&](const char* reason) { inv.skipped.push_back({p, reason}); };
      if (p.empty() || p.front() != '/') {
        skip("not_absolute");
        continue;
      }
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) {
        // ENOTDIR means a parent component of the path is not a folder, so the file cannot exist
        // there.
        skip(errno == ENOENT || errno == ENOTDIR ? "missing" : "unreadable");
        continue;
      }
      // Tested before the extension, so a folder called "set.mp3" is reported as not_a_file.
      if (!S_ISREG(st.st_mode)) {
        skip("not_a_file");
        continue;
      }
      if (!is_supported_audio_path(p)) {
        skip("not_audio");
        continue;
      }
      listed.push_back(p);
    }
  } else {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      throw InventoryError("Carpeta no encontrada: " + folder);
    // Trailing slashes go so that "/music//" gives "/music/a.mp3"; a lone "/" is kept.
    std::string root = folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    Walker w{recursive, {}};
    w.walk(root, 0, true);
    listed = std::move(w.found);
    std::sort(listed.begin(), listed.end());  // ascending byte order
  }
  inv.files.reserve(listed.size());
  for (const auto& p : listed) {
    auto id = file_identity(p);
    if (!id) throw InventoryError("analysis_inventory_changed");
    inv.files.push_back(std::move(*id));
  }
  return inv;
}

}  // namespace audio_inventory
