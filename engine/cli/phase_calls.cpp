/*
 * Turns the runner's arguments into calls on the `keyhub` bindings and keeps no state between
 * calls.
 */
#include "cli/phase_calls.hpp"

#include "analysis/keyhub.hpp"

namespace phase_calls {

Json analyze_prepared_track(const analyze::PreparedWorkItem& item, const PhaseBCall& call) {
  analyze::PreparedOptions options;
  // Without an engine here, the one PreparedOptions starts with stays; the model directory is
  // likewise copied only when it is a string.
  if (call.audio_engine) options.audio_engine = *call.audio_engine;
  if (call.model_directory.is_string()) options.model_directory = call.model_directory.get<std::string>();
  options.model_identity = call.model_identity;
  options.runtime_revision = call.runtime_revision;
  options.progress = call.progress;
  options.cancelled = call.cancelled;
  return keyhub::bindings().analyze_prepared_track(item, options);
}

Json prepare_phase_a(const Json& request, const connector_plans::ConnectorPlans& plans) {
  // The prepare command gives neither a tag reader nor a platform.
  return keyhub::bindings().prepare_phase_a(request, plans, {}, {});
}

void get_categorical_model(const Json& model_directory, const std::function<bool()>& cancelled) {
  // A null or other non-string directory goes on as an empty string, not as an error.
  keyhub::bindings().get_categorical_model(model_directory.is_string() ? model_directory.get<std::string>() : "",
                                           cancelled);
}

}  // namespace phase_calls
