#include "ai/dj_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "ai/tool_error.hpp"
#include "core/folder_walk.hpp"
#include "core/path_input.hpp"

namespace dj_folders {

namespace fs = std::filesystem;

namespace {

std::mutex g_mu;
std::vector<fs::path> g_folders;

// Absolute, normal form, no "..": the path's components; nothing otherwise.
std::optional<std::vector<std::string>> components(const std::string& text) {
  if (text.empty() || text[0] != '/') return std::nullopt;
  std::vector<std::string> out;
  for (const auto& part : fs::path(text)) {
    const std::string s = part.string();
    if (s == "/" || s.empty() || s == ".") continue;
    if (s == "..") return std::nullopt;
    out.push_back(s);
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The real path of a folder, or nothing when it cannot be resolved.
std::optional<std::vector<std::string>> real_components(const std::string& text) {
  char buf[PATH_MAX];
  if (!::realpath(text.c_str(), buf)) return std::nullopt;
  return components(buf);
}

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& root) {
  return path.size() >= root.size() && std::equal(root.begin(), root.end(), path.begin());
}

}  // namespace

bool is_system_folder_name(std::string_view first) {
  static const char* names[] = {"usr",  "etc",  "bin",   "var",   "dev",    "opt",     "lib",
                                "sys",  "run",  "sbin",  "boot",  "proc",   "snap",    "lib64",
                                "cores", "system", "library", "private", "applications"};
  const std::string l = lower(std::string(first));
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return l == n; });
}

void note_dj_folder(const std::string& folder) {
  // The system would read a path holding a NUL cut short: it names no folder.
  if (path_input::holds_nul(folder)) return;
  const auto real = real_components(folder);
  if (!real || real->empty()) return;
  fs::path p("/");
  for (const auto& c : *real) p /= c;
  std::lock_guard lock(g_mu);
  if (std::find(g_folders.begin(), g_folders.end(), p) == g_folders.end()) g_folders.push_back(p);
}

void note_front_end_command(std::string_view name, const nlohmann::json& args) {
  if (name != "scan_folder" && name != "prepare_analysis" && name != "export_set") return;
  if (args.is_object() && args.contains("folder") && args["folder"].is_string())
    note_dj_folder(args["folder"].get<std::string>());
}

std::vector<fs::path> chosen_folders() {
  std::lock_guard lock(g_mu);
  return g_folders;
}

void reset_for_tests() {
  std::lock_guard lock(g_mu);
  g_folders.clear();
}

namespace {

// The parts a home folder needs, by its first one: two for /home and
// /Users, three for /mnt, /media and /Volumes and, where the system reaches
// the home through a link (`system_first`), for a first part that is a
// system folder name (/var/home/dj); two for any other. A home of one part
// would make a whole top-level folder, and everyone's files there, the DJ's.
std::size_t parts_needed(const std::string& first, bool system_first) {
  const std::string l = lower(first);
  if (l == "mnt" || l == "media" || l == "volumes" || system_first) return 3;
  return 2;
}

// Whether the home folder as HOME names it counts as the DJ's: a first part
// that is no system folder name, and the parts that first part needs.
bool counts_as_home(const std::vector<std::string>& home) {
  return !home.empty() && !is_system_folder_name(home[0]) && home.size() >= parts_needed(home[0], false);
}

// Whether the home where it really is counts: the parts its first one
// needs, a system folder name allowed there.
bool counts_as_real_home(const std::vector<std::string>& home) {
  return !home.empty() && home.size() >= parts_needed(home[0], is_system_folder_name(home[0]));
}

// One of the DJ's folders: its parts as named and where it really is, and
// the folder's device and inode.
struct Root {
  std::vector<std::string> named, real;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<Root> root_of(std::vector<std::string> named, const std::string& path) {
  const auto real = real_components(path);
  struct stat st {};
  if (!real || real->empty() || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Root{std::move(named), *real, st.st_dev, st.st_ino};
}

}  // namespace

std::variant<own_folders::Reached, Refusal> allowed_destination(const std::string& destination,
                                                                const std::optional<std::string>& home,
                                                                const std::vector<fs::path>& chosen) {
  const std::string d = tool_error::trim(destination);
  for (const auto& part : fs::path(d))
    if (part == "..") return Refusal::parent_step;
  const auto parts = components(d);
  if (!parts || parts->empty()) return Refusal::outside;
  // The DJ's folders: the home as HOME names it (when it counts) and as it
  // resolves, and the folders the DJ chose in the window (noted where they
  // really are).
  std::vector<Root> roots;
  if (home)
    if (const auto named = components(*home); named && counts_as_home(*named))
      if (auto root = root_of(*named, *home); root && counts_as_real_home(root->real)) roots.push_back(std::move(*root));
  for (const auto& f : chosen)
    if (const auto r = real_components(f.string()); r && !r->empty() && !is_system_folder_name((*r)[0]))
      if (auto root = root_of(*r, f.string())) roots.push_back(std::move(*root));
  // The destination as written lies in one of them, by either form.
  const bool named_inside = std::any_of(roots.begin(), roots.end(), [&](const Root& root) {
    return starts_with(*parts, root.named) || starts_with(*parts, root.real);
  });
  if (!named_inside) return Refusal::outside;
  // Walked through handles: links of the DJ's or the system's only; past
  // one of the DJ's folders, the DJ's own links may lead out of them.
  const auto is_root = [&](const struct stat& st) {
    return std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return r.dev == st.st_dev && r.ino == st.st_ino; });
  };
  bool past_root = false, own_link_past_root = false;
  folder_walk::Rules rules;
  rules.met = [&](const folder_walk::Met& m) {
    if (!S_ISLNK(m.st.st_mode)) return true;
    if (!folder_walk::own_or_system(m.st)) return false;
    own_link_past_root = own_link_past_root || (past_root && m.st.st_uid == ::geteuid());
    return true;
  };
  rules.enter = [&](const folder_walk::Entered& e) {
    past_root = past_root || is_root(e.folder.st);
    return true;
  };
  fs::path named("/");
  for (const auto& c : *parts) named /= c;
  auto walked = folder_walk::walk(named, rules);
  if (const auto* stopped = std::get_if<folder_walk::Stopped>(&walked)) {
    if (stopped->error == ENOENT) return own_folders::Reached{std::nullopt, named};
    return Refusal::outside;
  }
  auto& w = std::get<folder_walk::Walked>(walked);
  const bool inside = std::any_of(w.levels.begin(), w.levels.end(), [&](const folder_walk::Level& l) { return is_root(l.st); });
  if (!inside && !own_link_past_root) return Refusal::outside;
  own_folders::Reached out;
  out.path = w.end().path;
  out.folder.emplace(w.levels.back().fd.release());
  return out;
}

}  // namespace dj_folders
