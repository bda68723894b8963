// Acceptance of the categorical engine's result object before it is kept
// anywhere: the one engine and model family, the expected time axes, and
// beat arrays, grid candidates and tempo fit that agree with each other.
#pragma once

#include <nlohmann/json.hpp>

namespace categorical_result {

inline constexpr const char* kSchema = "zelto.categorical-analysis@1";
inline constexpr const char* kEngineName = "zelto-categorical-v1";
inline constexpr const char* kClock = "original_file_seconds";

// True when every requirement holds; only reads the value.
bool is_valid_categorical_result(const nlohmann::json& value);

// A text of exactly 64 characters from 0-9 and a-f.
bool is_sha256_hex(const nlohmann::json& value);

}  // namespace categorical_result
