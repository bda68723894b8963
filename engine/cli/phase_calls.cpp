#include "cli/phase_calls.hpp"

#include "analysis/keyhub.hpp"

namespace phase_calls {

Json analyze_prepared_track(const analyze::PreparedWorkItem& item, const PhaseBCall& call) {
  Json arguments = Json::object();
  Json fields = Json::array();
  for (const auto& f : item.needed_fields) fields.push_back(f);
  arguments["item"] = Json{{"index", item.index}, {"prepared_track", item.prepared_track}, {"needed_fields", fields}};
  if (call.audio_engine) arguments["audio_engine"] = *call.audio_engine;
  if (call.audio_engine == "categorical") {
    arguments["model_directory"] = call.model_directory;
    arguments["model_identity"] = call.model_identity;
    arguments["runtime_revision"] = call.runtime_revision;
  }
  return keyhub::bindings().analyze_prepared_track(arguments);
}

Json prepare_phase_a(const Json& request, const connector_plans::ConnectorPlans& plans) {
  Json arguments = Json::object();
  arguments["request"] = request;
  Json brands = Json::array();
  for (const auto& [brand, plan] : plans) brands.push_back(brand);
  arguments["connector_plans"] = brands;
  return keyhub::bindings().prepare_phase_a(arguments);
}

void get_categorical_model(const Json& model_directory, const std::function<bool()>& cancelled) {
  keyhub::bindings().get_categorical_model(model_directory.is_string() ? model_directory.get<std::string>() : "",
                                           cancelled);
}

}  // namespace phase_calls
