/*
 * Turns text into a JSON value, lays its members out as slots in the order of the caller's names,
 * and converts single numbers. Input of the wrong form gives an empty optional. Slots point into
 * the parsed value, which must outlive them.
 */
#include "store/strict_json.hpp"

#include <string>

#include "core/json_input.hpp"

namespace strict_json {

std::optional<nlohmann::json> parse(std::string_view text) {
  std::vector<json_input::MemberPath> repeated;
  try {
    nlohmann::json value = json_input::parse_with_bytes(text, repeated);
    // Repeated members arrive through this list, while syntax errors arrive as exceptions.
    if (!repeated.empty()) return std::nullopt;
    return value;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<const nlohmann::json*>> members(const nlohmann::json& value,
                                                          std::span<const char* const> names,
                                                          bool exact_length) {
  std::vector<const nlohmann::json*> slots(names.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(names[i]);
      if (it != value.end()) slots[i] = &*it;
    }
    return slots;
  }
  if (value.is_array()) {
    // This bound also keeps slots[i] in range. Without exact_length, two elements for three names
    // leave the third slot null.
    if (value.size() > names.size() || (exact_length && value.size() != names.size())) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i) slots[i] = &value[i];
    return slots;
  }
  return std::nullopt;
}

std::optional<double> as_float(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::uint64_t> as_unsigned(const nlohmann::json& v, std::uint64_t max) {
  // Tested first because is_number_integer also accepts unsigned values, and those above the int64
  // maximum would turn negative.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is checked before the cast, which would turn -1 into the largest uint64.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace strict_json
