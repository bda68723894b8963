// The application's configuration document: identity, the two windows, the
// content security policy, the asset protocol's scope and the plug-in
// settings. The document is embedded verbatim at build time; this module
// reads it once into the run-time configuration that the shell builds its
// windows and policies from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace app_config {

// A configuration that cannot be read is fatal at start-up.
class ConfigError : public errors::Error {
 public:
  explicit ConfigError(const std::string& message);
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// One window of `app.windows`; optional members take the shell's default.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // page of the embedded front end
  int width = 800, height = 600;  // logical pixels
  std::optional<int> min_width, min_height;
  bool resizable = true;
  bool maximized = false;
  bool decorations = true;
  bool center = false;
  bool visible = true;
  bool always_on_top = false;
  bool focus = true;
  bool skip_taskbar = false;
  bool transparent = false;
  std::optional<Rgba> background;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // creation order
  // Directives of the content security policy in document order.
  std::vector<std::pair<std::string, std::string>> csp;
  std::vector<std::string> asset_scope;  // "$APPLOCALDATA/playback-cache/**", ...
  nlohmann::ordered_json plugins;        // settings per plug-in name
};

// "#RRGGBB" or "#RRGGBBAA"; nothing for any other text.
std::optional<Rgba> parse_colour(std::string_view text);

// Reads a configuration document. Throws ConfigError.
Config parse(std::string_view document);

// The embedded document's configuration, read on first use.
const Config& embedded();

// The policy text for a page: every directive in order, with `script-src`
// widened by `script_sources` and `media-src` by `media_source` (the shell's
// media origin, known only once it listens; empty: none).
std::string content_security_policy(const Config& config, const std::vector<std::string>& script_sources,
                                    std::string_view media_source = {});

// The value at a JSON pointer of the embedded document's text when it is a
// string ("/plugins/updater/pubkey"), else nothing.
std::optional<std::string> embedded_text_at(std::string_view pointer);

inline constexpr std::string_view kPublicKeyPointer = "/plugins/updater/pubkey";

// The one public key that updates and connector patches must be signed
// with: the build setting's key when the build overrides it, else the
// embedded document's text at kPublicKeyPointer; nothing when neither
// holds a key.
std::optional<std::string> signing_public_key();
// True when the build setting replaces the configuration's key.
bool signing_key_overridden();

}  // namespace app_config
