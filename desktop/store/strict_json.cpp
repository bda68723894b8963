#include "store/strict_json.hpp"

#include <set>
#include <string>

namespace strict_json {

namespace {

using Json = nlohmann::json;

// The plain parser's value builder, refusing an object that names a member
// twice. Events go straight to the builder: no callback per value, which is
// most of the cost of the long number lists in rhythm records.
class UniqueMembers {
 public:
  explicit UniqueMembers(Json& out) : dom_(out, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) { return dom_.number_float(v, text); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    names_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& name) {
    if (!names_.back().insert(name).second) return false;
    return dom_.key(name);
  }
  bool end_object() {
    names_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<std::set<std::string>> names_;  // member names of each open object
};

}  // namespace

std::optional<nlohmann::json> parse(std::string_view text) {
  Json value;
  UniqueMembers builder(value);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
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
