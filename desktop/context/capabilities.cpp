/*
 * Decides whether a window may call a plug-in command, and with which URL patterns. A check splits
 * the key, looks the command up in the catalogue of existing commands, and then looks for a grant
 * that lists the window's label. The catalogue comes first so that an unknown command and a
 * refused one give different errors. Catalogue and grant table are function-local statics, built
 * on first use and only read afterwards. URL matching is a separate step: the caller passes the
 * verdict's scope to url_allowed.
 */
#include "context/capabilities.hpp"

#include <map>
#include <mutex>
#include <set>

namespace capabilities {
namespace {

using Names = std::vector<std::string>;

// The shell's catalogue: every command of every plug-in that has commands.
const std::map<std::string, Names>& catalogue() {
  // A command listed here merely exists; it stays refused until table() grants it. A command
  // granted but absent here would be refused as not found.
  static const std::map<std::string, Names> c = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
               "vessa_version", "version", "app_show", "app_hide", "default_window_icon", "set_app_theme"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size",
                   "create_webview", "create_webview_window", "set_webview_size", "set_webview_position",
                   "set_webview_focus", "webview_close"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title", "show", "close", "hide", "destroy", "set_focus", "set_size", "set_position",
                  "set_min_size", "minimize", "unminimize", "maximize", "unmaximize", "center", "set_title",
                  "set_decorations", "set_always_on_top", "start_dragging", "set_fullscreen", "set_resizable"}},
      {"deep-link", {"get_current", "register", "unregister", "is_registered"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"opener", {"open_url", "open_path", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return c;
}

struct Table {
  std::map<std::string, std::vector<Grant>> grants;  // command key -> grants
};

// Builds the full key, so plug-in "process" with command "restart" becomes
// "plugin:process|restart". Grants for the same key accumulate, and check() merges the scopes of
// those that match the window.
void add(Table& t, const std::string& plugin, const Names& commands, const Names& windows, const Names& scope = {}) {
  for (const auto& cmd : commands) t.grants["plugin:" + plugin + "|" + cmd].push_back({windows, scope});
}

// Resolves the two capabilities against the catalogue: "core:default" (the
// nine core default sets) for both windows, the opener, dialog, deep link,
// updater and restart for "main", and showing and closing itself for
// "splash".
const Table& table() {
  // Both windows share 92 keys, "main" adds 13 and "splash" adds 2, which makes 107 distinct keys.
  // The command lists taken with c.at() grow with the catalogue; the ones spelled out here do not,
  // so a new command of those plug-ins stays closed until it is added.
  static const Table t = [] {
    Table r;
    const Names both = {"main", "splash"};
    const Names main = {"main"};
    const auto& c = catalogue();
    // Spelled out because the catalogue also holds commands such as "app_hide" and
    // "set_app_theme", which neither window is granted.
    add(r, "app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                   "supports_multiple_windows", "vessa_version", "version"}, both);
    add(r, "event", c.at("event"), both);
    add(r, "image", c.at("image"), both);
    add(r, "menu", c.at("menu"), both);
    add(r, "path", c.at("path"), both);
    add(r, "resources", c.at("resources"), both);
    add(r, "tray", c.at("tray"), both);
    add(r, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, both);
    add(r, "window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                      "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                      "title"}, both);
    add(r, "deep-link", {"get_current"}, main);
    add(r, "dialog", c.at("dialog"), main);
    // The two opener commands are added separately because the store pattern belongs to "open_url"
    // alone.
    add(r, "opener", {"open_url"}, main, {"ms-windows-store://*"});
    add(r, "opener", {"reveal_item_in_dir"}, main);
    add(r, "process", {"restart"}, main);
    add(r, "updater", c.at("updater"), main);
    add(r, "window", {"show", "close"}, {"splash"});
    return r;
  }();
  return t;
}

// Matches the whole string without recursion, remembering only the latest "*". For "aXbYb" against
// "a*b", the first "b" matches but text remains, so the star is stretched until the last "b" ends
// both. A "*" also spans "/" and may match nothing; letters are compared case-sensitively.
bool glob_match(std::string_view s, std::string_view p) {
  std::size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // Records where the star stands and where its run begins; the run starts out empty.
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes in one more character and the rest of the pattern is
      // tried again from there.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

// Splits at the first "|", so "plugin:a|b|c" gives "a" and "b|c". An empty plug-in or command, as
// in "plugin:|x" or "plugin:x|", yields nothing.
std::optional<std::pair<std::string, std::string>> split_key(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  const std::size_t bar = key.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == key.size()) return std::nullopt;
  return std::make_pair(std::string(key.substr(0, bar)), std::string(key.substr(bar + 1)));
}

// A window label that no grant names is refused everything, since allowed starts out false and
// only a matching grant sets it.
Verdict check(std::string_view window_label, std::string_view key) {
  Verdict v;
  const auto parts = split_key(key);
  if (!parts) {
    v.error = "Command " + std::string(key) + " not found";
    return v;
  }
  const auto& c = catalogue();
  auto plugin = c.find(parts->first);
  if (plugin == c.end()) {
    v.error = "plugin " + parts->first + " not found";
    return v;
  }
  bool known = false;
  for (const auto& name : plugin->second) known = known || name == parts->second;
  if (!known) {
    v.error = "Command " + std::string(key) + " not found";
    return v;
  }
  for (const auto& g : grants(key)) {
    for (const auto& w : g.windows) {
      if (w != window_label) continue;
      v.allowed = true;
      v.scope.insert(v.scope.end(), g.scope.begin(), g.scope.end());
    }
  }
  if (!v.allowed) {
    v.error = "Command " + std::string(key) + " not allowed by ACL";
    v.scope.clear();
    return v;
  }
  // Added only after a grant has matched, so the general patterns cannot open a command by
  // themselves. For "main" and "open_url" the scope ends up with five patterns: the store pattern
  // and these four.
  if (parts->first == "opener") v.scope.insert(v.scope.end(), kOpenerGlobalScope.begin(), kOpenerGlobalScope.end());
  return v;
}

// Returns a copy, so callers cannot alter the shared table through it.
std::vector<Grant> grants(std::string_view key) {
  const auto& t = table();
  auto it = t.grants.find(std::string(key));
  return it == t.grants.end() ? std::vector<Grant>{} : it->second;
}

std::size_t granted_key_count() { return table().grants.size(); }

// An empty pattern list allows no URL.
bool url_allowed(std::string_view url, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    if (glob_match(url, p)) return true;
  return false;
}

}  // namespace capabilities
