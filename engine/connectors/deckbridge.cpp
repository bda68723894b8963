// Records and errors of the connector session layer.
#include "connectors/deckbridge.hpp"

#include <stdexcept>

#include "connectors/connector_text.hpp"
#include "core/textfmt.hpp"

namespace deckbridge {

namespace {

// Runs while the base class's arguments are evaluated, so an unsupported code throws before any
// ConnectorProbeFailure exists.
std::string checked_code(std::string_view code) {
  if (!is_error_code(code)) throw std::invalid_argument("unsupported connector error code: " + std::string(code));
  return std::string(code);
}

}  // namespace

ConnectorProbeFailure::ConnectorProbeFailure(std::string_view code, std::exception_ptr cause)
    : errors::Error(checked_code(code), std::string(code), std::move(cause)) {}

// The codes "module_unavailable", "sqlite_error" and "xml_error" are not in kErrorMessages, so
// is_error_code refuses them and these classes do not use checked_code.
ModuleLoadError::ModuleLoadError(std::optional<std::string> module_name, const std::string& message)
    : errors::Error("module_unavailable", message), module_name_(std::move(module_name)) {}

StoreSqliteError::StoreSqliteError(int result_code, const std::string& message)
    : errors::Error("sqlite_error", message), result_code_(result_code) {}

StoreXmlError::StoreXmlError(const std::string& message) : errors::Error("xml_error", message) {}

bool is_error_code(std::string_view code) { return error_message(code).has_value(); }

// The comparison is exact and case-sensitive. The returned view points into the constant table, so
// it stays valid after the call.
std::optional<std::string_view> error_message(std::string_view code) {
  for (const auto& [c, m] : kErrorMessages) {
    if (c == code) return m;
  }
  return std::nullopt;
}

std::optional<std::string> missing_dependency_module(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  // Rethrowing is how the type behind an exception_ptr is found. Only the outermost exception is
  // examined: a ModuleLoadError held as another error's cause gives none.
  try {
    std::rethrow_exception(error);
  } catch (const ModuleLoadError& e) {
    static const connector_text::Regex module_name(kModuleNamePattern);
    const auto& name = e.module_name();
    // The order matters: a missing name must be ruled out before it is dereferenced, and the
    // length check bounds what the pattern has to match.
    if (!name || textfmt::codepoint_count(*name) > kMaxModuleNameLen || !module_name.full_match(*name)) {
      return std::nullopt;
    }
    return name;
  } catch (...) {
    return std::nullopt;
  }
}

const std::string& lease_brand(const Lease& lease) {
  // The explicit reference return type is needed; without it the lambda would return a copy and
  // the function a dangling reference. The result lives as long as the lease.
  return std::visit([](const auto& l) -> const std::string& { return l.brand; }, lease);
}

// Because mtime_ns is hashed too, a file rewritten with identical bytes at another time gets a new
// revision.
std::string ConnectorDependency::revision() const {
  nlohmann::ordered_json doc;
  doc["schema"] = kRevisionSchema;
  doc["role"] = role;
  doc["size"] = size_bytes;
  doc["mtime_ns"] = mtime_ns;
  doc["content"] = sha256;
  return opaque_hash(doc);
}

nlohmann::ordered_json ConnectorDependency::public_envelope() const {
  nlohmann::ordered_json env;
  env["schema"] = kRevisionSchema;
  env["role"] = role;
  env["revision"] = revision();
  return env;
}

std::string ConnectorDependency::to_string() const {
  return "ConnectorDependency(role=" + textfmt::quote_json_string(role, true) + ")";
}

// Each call raises lookups and exactly one match counter. The reason is consulted only when kind
// is neither "exact" nor "fallback". The returned reference is the argument itself, so it must not
// outlive it.
const ConnectorLookup& ConnectorPerformance::record(const ConnectorLookup& result) {
  ++lookups;
  if (result.kind == "exact") {
    ++match_exact;
  } else if (result.kind == "fallback") {
    ++match_fallback;
  } else if (result.reason && *result.reason == "ambiguous_basename") {
    ++match_ambiguous;
  } else {
    ++match_unmatched;
  }
  return result;
}

nlohmann::ordered_json ConnectorPerformance::as_dict() const {
  nlohmann::ordered_json d;
  d["records_loaded"] = records_loaded;
  d["index_build_ms"] = index_build_ms;
  d["lookups"] = lookups;
  d["lookup_record_iterations"] = lookup_record_iterations;
  d["match_exact"] = match_exact;
  d["match_fallback"] = match_fallback;
  d["match_ambiguous"] = match_ambiguous;
  d["match_unmatched"] = match_unmatched;
  d["records_undecodable"] = records_undecodable;
  d["records_conflicting"] = records_conflicting;
  return d;
}

}  // namespace deckbridge
