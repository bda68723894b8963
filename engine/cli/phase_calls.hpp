// The two-phase analysis and the categorical runtime as the prepared runner
// reaches them: through the analysis facade `keyhub`, looked up at every
// call, so that a replaced binding is what the next call uses.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/analyze.hpp"
#include "cli/connector_plans.hpp"

namespace phase_calls {

using Json = nlohmann::ordered_json;

// The named arguments of phase B; absent ones keep phase B's defaults.
struct PhaseBCall {
  std::optional<std::string> audio_engine;
  Json model_directory = nullptr;
  Json model_identity = nullptr;
  Json runtime_revision = nullptr;
  std::function<void(const Json&)> progress;
  std::function<bool()> cancelled;
};

// Phase B of one work item: the finished track record.
Json analyze_prepared_track(const analyze::PreparedWorkItem& item, const PhaseBCall& call);

// Phase A of an accepted prepare request with its connector plans:
// {tracks, connectors, metrics}.
Json prepare_phase_a(const Json& request, const connector_plans::ConnectorPlans& plans);

// Loads (or finds cached) the categorical model of `model_directory`.
void get_categorical_model(const Json& model_directory, const std::function<bool()>& cancelled);

}  // namespace phase_calls
