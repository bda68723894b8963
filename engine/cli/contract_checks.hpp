// The value checks every contract file goes through, the one contract error
// they raise, and the constants that bound and enumerate contract values.
// A check either returns its value (unchanged, or a source token in its
// normalised form) or throws `PreparedContractError`; it never says which
// rule failed: the desktop program only learns that the contract was
// invalid. Integers, reals and booleans are distinct kinds throughout: an
// integer rule refuses 5.0 and true, a number rule refuses true.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/zelto_cli.hpp"

namespace contract_checks {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CONTRACT_INVALID = "prepared_contract_invalid";
inline constexpr std::string_view CONNECTOR_FALLBACK_REQUIRED = "connector_fallback_required";

inline constexpr std::size_t MAX_CONTRACT_STRING = 32768;  // characters (code points)
inline constexpr std::size_t MAX_CONTRACT_ITEMS = 100000;  // items of a contract list
inline constexpr std::array<std::string_view, 3> CONTRACT_FIELDS{"bpm", "key", "energy"};
inline constexpr std::array<std::string_view, 4> CONNECTOR_BRANDS{"serato", "rekordbox", "virtualdj", "djay"};
inline constexpr std::array<std::string_view, 5> CONNECTOR_STATES{"checking", "ready", "empty", "not_found", "error"};
inline constexpr std::array<std::string_view, 9> CONNECTOR_ERROR_CODES{
    "permission_denied",  "unreadable",          "malformed", "unsupported_schema", "unlock_failed",
    "dependency_missing", "changed_during_read", "io_error",  "library_busy"};
inline constexpr std::array<std::string_view, 6> POLICY_SOURCES{"serato", "rekordbox", "virtualdj",
                                                                "djay",   "mixedinkey", "audio"};

// The categorical runtime's current processing revision: results and options
// of a newer revision are refused, older ones are accepted where allowed.
inline constexpr std::int64_t RUNTIME_REVISION = 7;

// The contract error, the kind the command line's contract runner reports
// (exit code 2). Its code is "prepared_contract_invalid" for every broken
// rule, or "connector_fallback_required" where a run needs a fallback the
// user did not approve. `underlying` keeps the failure behind it (an
// unreadable file, a parse error) for logs; it is never shown.
class PreparedContractError : public zelto_cli::PreparedContractError {
 public:
  explicit PreparedContractError(std::string_view code = CONTRACT_INVALID, std::exception_ptr underlying = nullptr);
  const std::exception_ptr& underlying() const noexcept { return underlying_; }

 private:
  std::exception_ptr underlying_;
};

// Throws the contract error "prepared_contract_invalid".
[[noreturn]] void _contract_invalid(std::exception_ptr cause = nullptr);

// A text of 1 (0 with `allow_empty`) to MAX_CONTRACT_STRING code points.
const Json& _bounded_string(const Json& value, bool allow_empty = false);

// A path: a bounded text (as above, never empty) without a NUL, which would
// cut the path short where the system reads it.
const Json& _contract_path(const Json& value);

// An integer proper (not a boolean, not 5.0) not below `minimum`.
const Json& _contract_int(const Json& value, std::int64_t minimum = 0);

// A source token, trimmed of Unicode white space, lower-cased and stripped of
// every "_" and "-", that is one of POLICY_SOURCES; returns that token.
std::string _policy_source(const Json& value);

// An integer or a real that is finite as a double; returned unchanged.
const Json& _finite_number(const Json& value);

// Exactly 64 characters of "0123456789abcdef". Never throws.
bool _sha256_identity(const Json& value);

// An object whose "schema" member equals `expected` exactly.
const Json& _validate_schema(const Json& value, std::string_view expected);

// Helpers shared by the validators.

// A member of an object, or null when it is absent or `object` is no object.
const Json& member(const Json& object, std::string_view name);
bool has_member(const Json& object, std::string_view name);
// True for integers proper (signed or unsigned), never for booleans.
bool is_integer(const Json& value);
// True for integers and reals, never for booleans.
bool is_number(const Json& value);
// The numeric value of a number or a boolean (true is 1); nothing else.
bool numeric_equals(const Json& value, double target);
// True when `value` is a text equal to `text`.
bool text_equals(const Json& value, std::string_view text);
// Double value of a number (caller checked is_number).
double as_double(const Json& value);

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& set) {
  for (auto s : set) {
    if (s == text) return true;
  }
  return false;
}

}  // namespace contract_checks
