// Telemetry event shaping: only diagnostics events that the program knows may
// leave the machine, and only with the detail keys each of them may carry.
// `classify_telemetry_event` looks the event up in the whitelist, checks its
// keys and per-event rules, and vets every value (no e-mail, URL, path or
// log line; bounded depth and size; texts cut to 300 characters). The result
// is the telemetry form of the details or an error text. Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace telemetry_shaping {

inline constexpr std::size_t kMaxKeys = 64;
inline constexpr std::size_t kMaxDepth = 5;
inline constexpr std::size_t kMaxItems = 64;
inline constexpr std::size_t kMaxTextChars = 300;

// Either the shaped details (an object) or an error text.
using Shaped = std::variant<nlohmann::json, std::string>;

Shaped classify_telemetry_event(std::string_view category, std::string_view event,
                                std::optional<nlohmann::json> details);
Shaped sanitize_telemetry_value(nlohmann::json value, std::size_t depth);

// A connector patch identity "<seq>-<arch>-<platform>-<version>".
struct PatchId {
  std::uint32_t seq = 0;
  std::string arch;
  std::string platform;
  std::string app_version;
};
std::optional<PatchId> parse_patch_id(std::string_view text);

}  // namespace telemetry_shaping
