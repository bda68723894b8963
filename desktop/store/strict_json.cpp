#include "store/strict_json.hpp"

#include <set>
#include <string>

namespace strict_json {

std::optional<nlohmann::json> parse(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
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
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= max) return n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace strict_json
