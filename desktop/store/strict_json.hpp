// Strict reading of the desktop program's own JSON records: one value per
// text, nothing but white space after it, no member given twice, and members
// taken by exact name or, in the array form, by position. A byte that is not
// UTF-8 is read back from its \udcXX escape (json_input::parse_with_bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace strict_json {

// The single JSON value of `text`, or nothing when the text is empty, holds
// anything but white space after the value, or gives a member twice.
std::optional<nlohmann::json> parse(std::string_view text);

// The members of a record by declared name: for an object each slot points
// at the member of that name (nullptr when missing); for an array each slot
// takes the element at its position. Nothing when the value is neither, or
// when the array holds more elements than there are names (or, with
// `exact_length`, a different number of elements).
std::optional<std::vector<const nlohmann::json*>> members(const nlohmann::json& value,
                                                          std::span<const char* const> names,
                                                          bool exact_length);

// Slots that are missing or null count as absent.
inline bool absent(const nlohmann::json* slot) { return slot == nullptr || slot->is_null(); }

// A JSON number as a 64-bit float (integers converted).
std::optional<double> as_float(const nlohmann::json& v);
// A JSON integer without fraction or exponent, from 0 to `max`.
std::optional<std::uint64_t> as_unsigned(const nlohmann::json& v, std::uint64_t max);

}  // namespace strict_json
