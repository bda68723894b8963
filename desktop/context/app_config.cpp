#include "context/app_config.hpp"

#include <memory>
#include <mutex>

#include "context/asset_data.hpp"

namespace app_config {

using Json = nlohmann::ordered_json;

ConfigError::ConfigError(const std::string& message) : errors::Error("config_invalid", message) {}

std::optional<Rgba> parse_colour(std::string_view text) {
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text[0] != '#') return std::nullopt;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::uint8_t parts[4] = {0, 0, 0, 255};
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    parts[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgba{parts[0], parts[1], parts[2], parts[3]};
}

namespace {

template <typename T>
T member(const Json& obj, const char* key, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    throw ConfigError(std::string("window member ") + key + " has the wrong type");
  }
}

WindowConfig read_window(const Json& w) {
  if (!w.is_object()) throw ConfigError("a window is not an object");
  WindowConfig c;
  c.label = member<std::string>(w, "label", "");
  if (c.label.empty()) throw ConfigError("a window has no label");
  c.title = member<std::string>(w, "title", "");
  c.url = member<std::string>(w, "url", "/");
  c.width = member<int>(w, "width", c.width);
  c.height = member<int>(w, "height", c.height);
  if (w.contains("minWidth")) c.min_width = member<int>(w, "minWidth", 0);
  if (w.contains("minHeight")) c.min_height = member<int>(w, "minHeight", 0);
  c.resizable = member<bool>(w, "resizable", c.resizable);
  c.maximized = member<bool>(w, "maximized", c.maximized);
  c.decorations = member<bool>(w, "decorations", c.decorations);
  c.center = member<bool>(w, "center", c.center);
  c.visible = member<bool>(w, "visible", c.visible);
  c.always_on_top = member<bool>(w, "alwaysOnTop", c.always_on_top);
  c.focus = member<bool>(w, "focus", c.focus);
  c.skip_taskbar = member<bool>(w, "skipTaskbar", c.skip_taskbar);
  c.transparent = member<bool>(w, "transparent", c.transparent);
  if (w.contains("backgroundColor")) {
    c.background = parse_colour(member<std::string>(w, "backgroundColor", ""));
    if (!c.background) throw ConfigError("window " + c.label + " has an invalid background colour");
  }
  return c;
}

}  // namespace

Config parse(std::string_view document) {
  Json doc;
  try {
    doc = Json::parse(document);
  } catch (const std::exception& e) {
    throw ConfigError(std::string("configuration is not JSON: ") + e.what());
  }
  if (!doc.is_object()) throw ConfigError("configuration is not an object");
  Config c;
  try {
    c.product_name = doc.at("productName").get<std::string>();
    c.version = doc.at("version").get<std::string>();
    c.identifier = doc.at("identifier").get<std::string>();
    for (const auto& w : doc.at("app").at("windows")) c.windows.push_back(read_window(w));
    const Json& security = doc.at("app").at("security");
    for (const auto& [directive, sources] : security.at("csp").items())
      c.csp.emplace_back(directive, sources.get<std::string>());
    const Json& asset = security.at("assetProtocol");
    if (asset.value("enable", false))
      for (const auto& s : asset.at("scope")) c.asset_scope.push_back(s.get<std::string>());
    c.plugins = doc.value("plugins", Json::object());
  } catch (const ConfigError&) {
    throw;
  } catch (const std::exception& e) {
    throw ConfigError(std::string("configuration incomplete: ") + e.what());
  }
  return c;
}

const Config& embedded() {
  // Built once; a failure is not kept, so the caller sees it every time.
  static std::mutex mu;
  static std::shared_ptr<const Config> cached;
  std::lock_guard lock(mu);
  if (!cached) cached = std::make_shared<const Config>(parse(asset_data::config_text()));
  return *cached;
}

std::string content_security_policy(const Config& config, const std::vector<std::string>& script_sources,
                                    std::string_view media_source) {
  std::string out;
  for (const auto& [directive, sources] : config.csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
    if (directive == "script-src")
      for (const auto& s : script_sources) out += ' ' + s;
    if (directive == "media-src" && !media_source.empty()) {
      out += ' ';
      out += media_source;
    }
  }
  return out;
}

std::optional<std::string> embedded_text_at(std::string_view pointer) {
  try {
    const Json doc = Json::parse(asset_data::config_text());
    const Json& v = doc.at(Json::json_pointer(std::string(pointer)));
    if (v.is_string()) return v.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

#ifndef ZELTO_PUBKEY_OVERRIDE
#define ZELTO_PUBKEY_OVERRIDE ""
#endif

bool signing_key_overridden() {
  return std::string_view(ZELTO_PUBKEY_OVERRIDE).find_first_not_of(" \t\r\n") != std::string_view::npos;
}

std::optional<std::string> signing_public_key() {
  if (signing_key_overridden()) return std::string(ZELTO_PUBKEY_OVERRIDE);
  auto key = embedded_text_at(kPublicKeyPointer);
  if (key && key->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return key;
}

}  // namespace app_config
