/*
 * Checks that a model folder holds a trained model with the expected settings, and separately
 * computes digests of the default model files. The folder check runs in stages, each with its own
 * error text: files present, manifest readable, training claims, feature settings, and last the
 * model's digest against the one the manifest declares. The default digests take the opposite view
 * of failure: a file that cannot be hashed leaves its field empty instead of throwing, and the
 * result is kept for the life of the process.
 */
#include "analysis/categorical_model.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/digest.hpp"
#include "core/resources.hpp"

namespace categorical_model {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows links
}

// Accepts JSON integers only: 2048 matches 2048, but 2048.0 is stored as a float and fails. The
// sign is tested before the cast, since -1 would otherwise become a huge unsigned number.
bool is_plain_int(const Json* v, std::uint64_t want) {
  return v && (v->is_number_unsigned() || v->is_number_integer()) && !v->is_number_float() &&
         v->get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(v->get<std::int64_t>()) == want;
}

// The result points into obj and is valid only while obj lives unchanged. Null covers both a
// missing key and a non-object, and the checks above accept null, so lookups need no test of their
// own.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool text_is(const Json* v, const char* want) { return v && v->is_string() && v->get<std::string>() == want; }

}  // namespace

std::string model_file_sha256(const fs::path& path) {
  try {
    return digest::sha256_file(path);
  } catch (const errors::Error& e) {
    throw ModelError(e.code() == "io_error" ? "zelto_categorical_model_unavailable" : "zelto_categorical_model_missing");
  }
}

std::optional<std::string> file_sha256_or_none(const fs::path& path) {
  try {
    return digest::sha256_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Checked check_categorical_model(const fs::path& folder) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) throw ModelError("zelto_categorical_model_missing");
  const fs::path manifest_path = canonical / "manifest.json";
  const fs::path model_path = canonical / "model.onnx";
  if (!is_regular(manifest_path) || !is_regular(model_path)) throw ModelError("zelto_categorical_model_missing");
  // The raw text is kept because the manifest digest below is taken from the same bytes that are
  // parsed; even a change of white space gives another digest.
  std::string bytes;
  {
    std::ifstream in(manifest_path, std::ios::binary);
    if (!in) throw ModelError("zelto_categorical_manifest_invalid");
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw ModelError("zelto_categorical_manifest_invalid");
    bytes = ss.str();
  }
  Json m;
  try {
    m = Json::parse(bytes);
  } catch (const std::exception&) {
    throw ModelError("zelto_categorical_manifest_invalid");
  }
  const Json* trained = member(m, "trained");
  // Only the JSON value true counts as trained; 1 or "true" is refused.
  if (!text_is(member(m, "name"), kArchitecture) || !(trained && trained->is_boolean() && trained->get<bool>()) ||
      !text_is(member(m, "initialization"), "independent_random") ||
      !text_is(member(m, "weights_origin"), "no_external_weights"))
    throw ModelError("zelto_categorical_model_not_trained");
  const Json* inputs = member(m, "inputs");
  const Json* audio = inputs ? member(*inputs, "audio") : nullptr;
  bool audio_ok = audio && audio->is_array() && audio->size() == 3;
  if (audio_ok) {
    const std::uint64_t want[3] = {1, 1025, 3000};
    // The size test above makes these three indexes valid, and order matters: [1, 3000, 1025]
    // fails.
    for (int i = 0; i < 3; ++i) audio_ok = audio_ok && is_plain_int(&(*audio)[static_cast<std::size_t>(i)], want[i]);
  }
  if (!is_plain_int(member(m, "feature_revision"), 2) || !is_plain_int(member(m, "sample_rate"), 44100) ||
      !is_plain_int(member(m, "fft_window"), 2048) || !is_plain_int(member(m, "hop"), 441) || !audio_ok)
    throw ModelError("zelto_categorical_model_feature_mismatch");
  const std::string model_sha = model_file_sha256(model_path);
  const Json* declared = member(m, "model_sha256");
  if (!declared || !declared->is_string() || declared->get<std::string>() != model_sha)
    throw ModelError("zelto_categorical_model_identity_mismatch");
  // An ordered object keeps its fields in the order they are added here, not sorted by key.
  nlohmann::ordered_json id;
  id["architecture"] = kArchitecture;
  id["model_sha256"] = model_sha;
  id["manifest_sha256"] = digest::sha256_hex(bytes);
  id["origin"] = "trained-own";
  id["trained"] = true;
  id["initialization"] = "independent_random";
  id["weights_origin"] = "no_external_weights";
  id["feature_revision"] = 2;
  // Optional fields are copied as they stand, whatever their JSON type, and absent ones are left
  // out.
  for (const char* k : {"export_scope", "source_sha256", "checkpoint_kind", "checkpoint_sha256",
                        "training_report_sha256", "selected_epoch"})
    if (const Json* v = member(m, k)) id[k] = *v;
  return Checked{canonical, id};
}

fs::path engine_models_dir(const fs::path& engine_program) {
  return resources::core_dir_of(engine_program.parent_path()) / "models";
}

cache_lookup::ShippedDigests compute_default_digests(const fs::path& dir) {
  cache_lookup::ShippedDigests d;
  d.key_model = file_sha256_or_none(dir / "key-v6.onnx");
  d.energy_model = file_sha256_or_none(dir / "energy-v6.json");
  // One digest stands for four files: it hashes lines of "name sha256" in this fixed order, so a
  // change to any file's content changes it. If one file cannot be hashed, key_network stays
  // unset.
  std::string lines;
  bool all = true;
  for (const char* f : {"keynet-openkeyscan3.onnx", "keynet-openkeyscan3.onnx.data", "keynet-small.onnx",
                        "keynet-small.onnx.data"}) {
    auto sha = file_sha256_or_none(dir / f);
    if (!sha) {
      all = false;
      break;
    }
    lines += std::string(f) + " " + *sha + "\n";
  }
  if (all) d.key_network = digest::sha256_hex(lines);
  return d;
}

cache_lookup::ShippedDigests default_model_identity(const std::optional<fs::path>& engine_program) {
  static std::mutex mu;
  static std::optional<cache_lookup::ShippedDigests> kept;
  std::lock_guard lock(mu);
  // The lock is held while hashing, so callers arriving together wait and the files are read once.
  // The first call's engine_program settles the result; later calls get the kept value whatever
  // they pass.
  if (!kept) kept = engine_program ? compute_default_digests(engine_models_dir(*engine_program)) : cache_lookup::ShippedDigests{};
  return *kept;
}

}  // namespace categorical_model
