// Which shell and plug-in commands each window may call. The program's own
// commands are open to both windows; the commands of the shell and of its
// plug-ins ("plugin:<plug-in>|<command>") are closed by default and opened
// per window by two capabilities, one for "main" and one for "splash",
// resolved here into one read-only table. The bridge consults it on every
// invocation before a plug-in command runs; the opener applies the URL
// scopes of the matching grants.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capabilities {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSplashWindow = "splash";

// The URL patterns every window with the opener's default set may open.
inline const std::vector<std::string> kOpenerGlobalScope = {"mailto:*", "tel:*", "http://*", "https://*"};

struct Grant {
  std::vector<std::string> windows;  // window labels
  std::vector<std::string> scope;    // allowed URL patterns of this grant (opener only)
};

// The outcome of one access check: allowed with the scopes that apply, or
// the refusal text ("Command plugin:window|hide not allowed by ACL",
// "plugin x not found", "Command plugin:window|x not found").
struct Verdict {
  bool allowed = false;
  std::vector<std::string> scope;  // matching grants' scopes plus the plug-in's global scope
  std::string error;
};

// "plugin:<plug-in>|<command>" split into its parts; nothing for another form.
std::optional<std::pair<std::string, std::string>> split_key(std::string_view key);

// Access check of one plug-in command key for the invoking window's label.
Verdict check(std::string_view window_label, std::string_view key);

// The resolved grants of one key (empty when no window may call it).
std::vector<Grant> grants(std::string_view key);

// Number of command keys granted to at least one window.
std::size_t granted_key_count();

// Whether `url` matches one of the patterns ("*" matches any run of
// characters, everything else matches itself).
bool url_allowed(std::string_view url, const std::vector<std::string>& patterns);

}  // namespace capabilities
