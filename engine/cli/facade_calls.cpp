#include "cli/facade_calls.hpp"

#include <cmath>

#include "cli/zelto_cli.hpp"
#include "core/errors.hpp"

namespace facade_calls {

namespace {

[[noreturn]] void unavailable() {
  throw errors::Error("keyhub_unavailable", "the analysis facade keyhub is not part of this build");
}

// Drops members whose numbers are not finite, recursively.
json without_non_finite(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) {
      if (v.is_number_float() && !std::isfinite(v.get<double>())) continue;
      out[k] = without_non_finite(v);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(v.is_number_float() && !std::isfinite(v.get<double>()) ? json(nullptr)
                                                                                                      : without_non_finite(v));
    return out;
  }
  return value;
}

}  // namespace

void load() { unavailable(); }
bool has_analyze_track() { return false; }
bool has_phase_a_track() { return false; }
bool has_deduplicate() { return false; }

json analyze_track(const worker_pool::AnalyzeCall&) { unavailable(); }

json phase_a_track(const std::string&, bool, const std::string&, const std::string&, const std::string&,
                   const std::string&) {
  unavailable();
}

Dedup deduplicate(const std::vector<json>&) { unavailable(); }

json count_destination_holes(const std::vector<std::string>&, const json&,
                             const std::function<void(std::size_t, std::size_t, const std::string&)>&) {
  unavailable();
}

json serialize_track(const json& track, const std::string& path) {
  json payload = track.is_object() ? without_non_finite(track) : json::object();
  payload["path"] = path;
  return payload;
}

bool is_cancellation(const std::exception& error) {
  return dynamic_cast<const zelto_cli::InterruptedError*>(&error) != nullptr;
}

}  // namespace facade_calls
