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

std::variant<fs::path, Refusal> allowed_destination(const std::string& destination,
                                                    const std::optional<std::string>& home,
                                                    const std::vector<fs::path>& chosen) {
  const std::string d = tool_error::trim(destination);
  for (const auto& part : fs::path(d))
    if (part == "..") return Refusal::parent_step;
  const auto parts = components(d);
  if (!parts || parts->empty() || is_system_folder_name((*parts)[0])) return Refusal::outside;
  // Every component that exists must be a real folder, never a link.
  fs::path walk("/");
  for (const auto& c : *parts) {
    walk /= c;
    struct stat st {};
    if (::lstat(walk.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return Refusal::outside;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return Refusal::outside;
  }
  std::vector<std::vector<std::string>> roots;
  if (home) {
    const auto h = real_components(*home);
    const std::size_t need = !h || h->empty() ? 0
                             : (lower((*h)[0]) == "users" || lower((*h)[0]) == "home") ? 2
                             : (lower((*h)[0]) == "mnt" || lower((*h)[0]) == "media" || lower((*h)[0]) == "volumes") ? 3
                                                                                                                    : 1;
    if (h && !h->empty() && !is_system_folder_name((*h)[0]) && h->size() >= need) roots.push_back(*h);
  }
  for (const auto& f : chosen)
    if (const auto r = real_components(f.string()); r && !r->empty() && !is_system_folder_name((*r)[0]))
      roots.push_back(*r);
  for (const auto& root : roots)
    if (starts_with(*parts, root)) {
      fs::path out("/");
      for (const auto& c : *parts) out /= c;
      return out;
    }
  return Refusal::outside;
}

}  // namespace dj_folders
