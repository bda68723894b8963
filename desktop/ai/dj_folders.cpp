#include "ai/dj_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "ai/tool_error.hpp"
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

// Whether the home folder as HOME names it counts as the DJ's: a first part
// that is no system folder name, and as many parts as its first one needs.
bool counts_as_home(const std::vector<std::string>& home) {
  if (home.empty() || is_system_folder_name(home[0])) return false;
  const std::string first = lower(home[0]);
  const std::size_t need = first == "users" || first == "home"                       ? 2
                           : first == "mnt" || first == "media" || first == "volumes" ? 3
                                                                                      : 1;
  return home.size() >= need;
}

// Where a path really leads: its longest part that exists resolved (links
// followed), the rest appended as written.
std::optional<std::vector<std::string>> real_location(const std::vector<std::string>& parts) {
  for (std::size_t n = parts.size();; --n) {
    std::string head;
    for (std::size_t i = 0; i < n; ++i) head += "/" + parts[i];
    if (auto real = real_components(head.empty() ? "/" : head)) {
      real->insert(real->end(), parts.begin() + static_cast<std::ptrdiff_t>(n), parts.end());
      return real;
    }
    if (n == 0 || errno != ENOENT) return std::nullopt;
  }
}

}  // namespace

std::variant<fs::path, Refusal> allowed_destination(const std::string& destination,
                                                    const std::optional<std::string>& home,
                                                    const std::vector<fs::path>& chosen) {
  const std::string d = tool_error::trim(destination);
  for (const auto& part : fs::path(d))
    if (part == "..") return Refusal::parent_step;
  const auto parts = components(d);
  if (!parts || parts->empty()) return Refusal::outside;
  // The DJ's folders, each as named and where it really is: the home as
  // HOME names it (when it counts) and as it resolves, and the folders the
  // DJ chose in the window (noted where they really are).
  struct Root {
    std::vector<std::string> named, real;
  };
  std::vector<Root> roots;
  if (home)
    if (const auto named = components(*home); named && counts_as_home(*named))
      if (const auto real = real_components(*home); real && !real->empty()) roots.push_back({*named, *real});
  for (const auto& f : chosen)
    if (const auto r = real_components(f.string()); r && !r->empty() && !is_system_folder_name((*r)[0]))
      roots.push_back({*r, *r});
  // The destination as written lies in one of them, by either form.
  std::optional<std::size_t> below;  // the number of its parts that name the folder it lies in
  for (const auto& root : roots)
    for (const auto* form : {&root.named, &root.real})
      if (!below && starts_with(*parts, *form)) below = form->size();
  if (!below) return Refusal::outside;
  // Where it really leads. Inside the DJ's folders, whatever links led
  // there; out of them only through links of the DJ's own below the folder
  // it lies in (a music folder kept on another disk), never through a link
  // someone else made. The program's own folders are refused by the
  // export's check of the folder it opens.
  const auto real = real_location(*parts);
  if (!real) return Refusal::outside;
  const bool inside =
      std::any_of(roots.begin(), roots.end(), [&](const Root& root) { return starts_with(*real, root.real); });
  fs::path walk("/");
  for (std::size_t i = 0; i < parts->size(); ++i) {
    walk /= (*parts)[i];
    if (i < *below) continue;
    struct stat st {};
    if (::lstat(walk.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return Refusal::outside;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!inside && st.st_uid != ::geteuid()) return Refusal::outside;
      struct stat to {};
      if (::stat(walk.c_str(), &to) != 0 || !S_ISDIR(to.st_mode)) return Refusal::outside;
    } else if (!S_ISDIR(st.st_mode)) {
      return Refusal::outside;
    }
  }
  fs::path out("/");
  for (const auto& c : *parts) out /= c;
  return out;
}

}  // namespace dj_folders
