/*
 * Opens a model folder as a checked ONNX Runtime session and runs feature windows through it. The
 * constructor tests in a fixed order: files, manifest, trained fields, digest, session, embedded
 * metadata, tensor interface; the first failure ends it with that stage's own code. infer then
 * relies on the session and the output names kept by the constructor, and puts what it collected
 * through the output check before returning it.
 */
#include "categorical/zelto_categorical_model.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/digest.hpp"

namespace zelto_categorical_model {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A run far longer than any window needs; it only stops a hung runtime.
constexpr std::chrono::milliseconds kRunLimit{std::chrono::minutes(30)};

// The error_code overload makes a path that cannot be examined count as absent, where the other
// overload would throw a filesystem error in place of the model's own code.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// An absent key and a value that is not a string both count as unequal, so neither throws.
bool text_equals(const Json& manifest, const char* key, std::string_view expected) {
  const auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

bool number_equals(const Json& value, double expected) {
  return value.is_number() && value.get<double>() == expected;
}

void check_trained_fields(const Json& manifest) {
  const auto fail = [] { throw CategoricalModelError("zelto_categorical_model_not_trained"); };
  if (!manifest.is_object()) fail();
  if (!text_equals(manifest, "name", ARCHITECTURE)) fail();
  const auto trained = manifest.find("trained");
  // The text "true" and the number 1 are refused as well; get<bool> runs only on a boolean.
  if (trained == manifest.end() || !trained->is_boolean() || !trained->get<bool>()) fail();
  if (!text_equals(manifest, "initialization", INITIALIZATION)) fail();
  if (!text_equals(manifest, "weights_origin", WEIGHTS_ORIGIN)) fail();
}

CategoricalModel::CategoricalModel(fs::path directory) : directory_(std::move(directory)) {
  const fs::path manifest_path = directory_ / "manifest.json";
  const fs::path model_path = directory_ / "model.onnx";
  if (!regular_file(manifest_path) || !regular_file(model_path)) {
    throw CategoricalModelError("zelto_categorical_model_missing");
  }
  Json manifest;
  // A file that cannot be opened and malformed JSON end in the same code, and so does an empty
  // file, since parsing empty text throws.
  try {
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in) throw std::runtime_error("unreadable");
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error("unreadable");
    manifest = Json::parse(text.str());
  } catch (const std::exception&) {
    throw CategoricalModelError("zelto_categorical_manifest_invalid");
  }
  check_trained_fields(manifest);
  // The digest of the bytes the session is made from (read failures pass as
  // the loader's own error).
  const std::string bytes = onnx_runtime::read_model_bytes(model_path);
  // The session below is built from this same buffer, so replacing model.onnx after it was read
  // does not change what is loaded.
  if (!text_equals(manifest, "model_sha256", digest::sha256_hex(bytes))) {
    throw CategoricalModelError("zelto_categorical_model_identity_mismatch");
  }
  try {
    onnx_runtime::SessionOptions options;
    options.intra_op_threads = INTRA_OP_THREADS;
    options.inter_op_threads = INTER_OP_THREADS;
    session_ = onnx_runtime::Session::from_bytes(bytes, options);
  } catch (const onnx_runtime::OnnxError&) {
    // Only OnnxError is translated; other exceptions, such as a failed allocation, pass unchanged.
    throw CategoricalModelError("zelto_categorical_model_unavailable");
  }
  const auto meta_fail = [] { throw CategoricalModelError("zelto_categorical_model_metadata_mismatch"); };
  if (session_->metadata("zelto.architecture") != std::string(ARCHITECTURE)) meta_fail();
  if (session_->metadata("zelto.trained") != std::string("true")) meta_fail();
  if (session_->metadata("zelto.weights_origin") != std::string(INITIALIZATION)) meta_fail();

  const auto& inputs = session_->inputs();
  const auto bins = zelto_categorical_features::FEATURE_SPEC.bin_count();
  // The rank is tested before shape[1] is read. Only that axis has a required size, the feature
  // bin count; the sizes of the other two are not compared.
  const bool input_ok = inputs.size() == 1 && inputs[0].name == "audio" && inputs[0].is_tensor &&
                        inputs[0].type == onnx_runtime::ElementType::kFloat && inputs[0].shape.size() == 3 &&
                        inputs[0].shape[1] == bins;
  std::vector<std::string> names;
  for (const auto& o : session_->outputs()) names.push_back(o.name);
  std::vector<std::string> expected;
  for (const auto& c : zelto_categorical_audio::OUTPUT_CATEGORIES) expected.emplace_back(c.name);
  // Comparing whole lists fixes the number, the names and the order of the outputs; infer pairs
  // names with outputs by index.
  if (!input_ok || names != expected) throw CategoricalModelError("zelto_categorical_model_interface_mismatch");
  output_names_ = std::move(names);
  manifest_ = std::move(manifest);
}

zelto_categorical_audio::RawOutputs CategoricalModel::infer(
    const zelto_categorical_features::FeatureWindow& features) const {
  // The input only views features.values, so the window must stay alive and unchanged until run
  // returns.
  const onnx_runtime::Input input{"audio", features.shape, std::span<const float>(features.values)};
  std::vector<onnx_runtime::Output> outputs =
      session_->run(std::span<const onnx_runtime::Input>(&input, 1), kRunLimit, output_names_);
  zelto_categorical_audio::RawOutputs raw;
  // Stopping at the shorter list avoids reading past either one; whether the collected set is
  // acceptable is left to _check_outputs.
  for (std::size_t i = 0; i < output_names_.size() && i < outputs.size(); ++i) {
    zelto_categorical_audio::RawOutput out;
    out.shape = outputs[i].shape;
    if (outputs[i].type == onnx_runtime::ElementType::kFloat) {
      // Float outputs arrive widened to double; narrowing them back is exact.
      out.values = std::vector<float>(outputs[i].values.begin(), outputs[i].values.end());
    } else {
      out.values = std::move(outputs[i].values);
    }
    raw.emplace_back(output_names_[i], std::move(out));
  }
  zelto_categorical_audio::_check_outputs(raw);
  return raw;
}

}  // namespace zelto_categorical_model
