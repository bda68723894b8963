// The categorical network's inference session: one checked ONNX Runtime
// session per model folder, on the CPU alone with 2 intra-op threads and 1
// inter-op thread. Construction refuses a folder whose manifest, digest,
// embedded metadata or tensor interface is not the expected one; `infer`
// turns one feature window into the four named outputs and may run on
// several threads at once.
//
// Sessions are made only by the runtime's shared model cache, which checks
// the folder's identity first.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "categorical/categorical_common.hpp"
#include "categorical/zelto_categorical_audio.hpp"
#include "core/onnx_runtime.hpp"

namespace zelto_categorical_model {

inline constexpr std::string_view ARCHITECTURE = "zelto-categorical-v1";
inline constexpr std::string_view INITIALIZATION = "independent_random";
inline constexpr std::string_view WEIGHTS_ORIGIN = "no_external_weights";
inline constexpr int INTRA_OP_THREADS = 2;
inline constexpr int INTER_OP_THREADS = 1;

// Model folder and session failures; the message is the code
// ("zelto_categorical_model_missing", ...).
class CategoricalModelError : public categorical_common::RuntimeFailure {
 public:
  explicit CategoricalModelError(const std::string& code) : categorical_common::RuntimeFailure(code) {}
};

// A JSON number equal in value to `expected` (2 and 2.0 alike; booleans and
// texts never).
bool number_equals(const nlohmann::ordered_json& value, double expected);

// "zelto_categorical_model_not_trained" unless the manifest is an object whose
// `name`, `trained` (the literal true), `initialization` and `weights_origin`
// hold their required values.
void check_trained_fields(const nlohmann::ordered_json& manifest);

class CategoricalModel {
 public:
  // Failures: "zelto_categorical_model_missing", "zelto_categorical_manifest_invalid",
  // "zelto_categorical_model_not_trained", "zelto_categorical_model_identity_mismatch",
  // "zelto_categorical_model_unavailable", "zelto_categorical_model_metadata_mismatch",
  // "zelto_categorical_model_interface_mismatch".
  explicit CategoricalModel(std::filesystem::path directory);

  CategoricalModel(const CategoricalModel&) = delete;
  CategoricalModel& operator=(const CategoricalModel&) = delete;

  const std::filesystem::path& directory() const { return directory_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  const nlohmann::ordered_json& manifest() const { return manifest_; }

  // The raw outputs of one window, in the order of OUTPUT_CATEGORIES, after
  // they passed the output check. Runtime failures pass unchanged.
  zelto_categorical_audio::RawOutputs infer(const zelto_categorical_features::FeatureWindow& features) const;

 private:
  std::filesystem::path directory_;
  std::shared_ptr<const onnx_runtime::Session> session_;
  std::vector<std::string> output_names_;
  nlohmann::ordered_json manifest_;
};

}  // namespace zelto_categorical_model
