/*
 * Checks single JSON values of a contract and refuses a broken rule through `_contract_invalid`.
 * Paths and source tokens pass `_bounded_string` first, so their kind and length are settled
 * before their content is looked at. `member` turns an absent field into null, which the
 * validators refuse as the wrong kind, so a required field needs no separate presence test.
 * Validators that return a reference give back the caller's own value, which must outlive that
 * reference.
 */
#include "cli/contract_checks.hpp"

#include <cmath>

#include "core/path_input.hpp"
#include "core/textfmt.hpp"

namespace contract_checks {

PreparedContractError::PreparedContractError(std::string_view code, std::exception_ptr underlying)
    : zelto_cli::PreparedContractError(std::string(code)), underlying_(std::move(underlying)) {}

void _contract_invalid(std::exception_ptr cause) { throw PreparedContractError(CONTRACT_INVALID, std::move(cause)); }

namespace {
const Json kNull = nullptr;
}

// Returns the first match of a linear walk. A member that holds null looks the same as an absent
// one here; `has_member` tells the two apart.
const Json& member(const Json& object, std::string_view name) {
  if (!object.is_object()) return kNull;
  const auto& members = *object.get_ptr<const Json::object_t*>();
  for (const auto& [k, v] : members) {
    if (k == name) return v;
  }
  return kNull;
}

bool has_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return false;
  for (const auto& [k, v] : *object.get_ptr<const Json::object_t*>()) {
    if (k == name) return true;
  }
  return false;
}

bool is_integer(const Json& value) { return value.is_number_integer(); }

bool is_number(const Json& value) { return value.is_number(); }

double as_double(const Json& value) {
  // Unsigned comes first because `is_number_integer` is true for unsigned values too: read as
  // signed, 18446744073709551615 would turn into -1.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return value.get<double>();
}

bool numeric_equals(const Json& value, double target) {
  if (value.is_boolean()) return (value.get<bool>() ? 1.0 : 0.0) == target;
  if (!value.is_number()) return false;
  if (value.is_number_integer()) {
    // Exact for the small whole targets the contracts use.
    if (target != std::floor(target) || std::fabs(target) > 9.0e15) return as_double(value) == target;
    // The sign of the target is tested before the cast, since converting a negative double to an
    // unsigned integer is undefined.
    if (value.is_number_unsigned()) return target >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(target);
    return value.get<std::int64_t>() == static_cast<std::int64_t>(target);
  }
  return value.get<double>() == target;
}

bool text_equals(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

const Json& _bounded_string(const Json& value, bool allow_empty) {
  if (!value.is_string()) _contract_invalid();
  const auto& s = value.get_ref<const std::string&>();
  // A text of more than 4 bytes per allowed character cannot pass; skip counting.
  if (s.size() > MAX_CONTRACT_STRING * 4 || textfmt::codepoint_count(s) > MAX_CONTRACT_STRING) _contract_invalid();
  if (s.empty() && !allow_empty) _contract_invalid();
  return value;
}

const Json& _contract_path(const Json& value) {
  if (path_input::holds_nul(_bounded_string(value).get_ref<const std::string&>())) _contract_invalid();
  return value;
}

const Json& _contract_int(const Json& value, std::int64_t minimum) {
  if (!is_integer(value)) _contract_invalid();
  // An unsigned value cannot lie below a minimum of zero or less, so only a positive minimum is
  // compared, and its cast is then exact.
  if (value.is_number_unsigned()) {
    if (minimum > 0 && value.get<std::uint64_t>() < static_cast<std::uint64_t>(minimum)) _contract_invalid();
    return value;
  }
  if (value.get<std::int64_t>() < minimum) _contract_invalid();
  return value;
}

std::string _policy_source(const Json& value) {
  const auto& s = _bounded_string(value).get_ref<const std::string&>();
  // Spaces inside the text stay: "Mixed-In-Key" becomes "mixedinkey" and passes, while "mixed in
  // key" keeps its blanks and is refused.
  std::string lowered = textfmt::to_lower(textfmt::strip(s));
  std::string token;
  token.reserve(lowered.size());
  for (char c : lowered) {
    if (c != '_' && c != '-') token.push_back(c);
  }
  if (!one_of(token, POLICY_SOURCES)) _contract_invalid();
  return token;
}

const Json& _finite_number(const Json& value) {
  if (!is_number(value)) _contract_invalid();
  // The contract parser lets NaN and Infinity through and reads 1e400 as infinity, so this is the
  // place where they are refused.
  if (!std::isfinite(as_double(value))) _contract_invalid();
  return value;
}

bool _sha256_identity(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  // Upper-case digits are refused as well, which leaves one spelling for each digest.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

const Json& _validate_schema(const Json& value, std::string_view expected) {
  if (!value.is_object()) _contract_invalid();
  if (!text_equals(member(value, "schema"), expected)) _contract_invalid();
  return value;
}

}  // namespace contract_checks
