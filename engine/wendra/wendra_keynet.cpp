/*
 * Names the musical key of a waveform or audio file. Samples become one feature matrix, checkpoint
 * sessions score it, and the winning class is mapped to a key name and Camelot code. A clip
 * without frames or a file the decoder rejects comes back as a record inside the answer variant,
 * while a missing checkpoint throws. One mutex-guarded State holds the models override, the
 * session opener, the cached identity and the shared ensemble. Hashing files and opening sessions
 * happen outside that lock, because the helpers they call take the same non-recursive mutex.
 */
#include "wendra/wendra_keynet.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numeric>
#include <set>

#include "audio/pcmgate.hpp"
#include "core/digest.hpp"
#include "core/resources.hpp"
#include "core/textfmt.hpp"
#include "wendra/wendra_cqt.hpp"
#include "wendra/wendra_keynet_session.hpp"

namespace wendra_keynet {

namespace fs = std::filesystem;

namespace {

// The mutex guards all the other fields. An empty identity or ensemble means "not made yet"; both
// depend on the models folder, so a change of models_override has to clear them. An empty opener
// stands for open_onnx_session.
struct State {
  std::mutex mutex;
  std::optional<fs::path> models_override;
  std::optional<std::string> identity;
  std::shared_ptr<const EnsembleClassifier> ensemble;
  SessionOpener opener;
};

// The function-local static is built on first use, with thread-safe initialisation, so it does not
// depend on the order of static construction across translation units.
State& state() {
  static State s;
  return s;
}

// Returns a copy, so the caller runs the opener after the lock is released; opening a checkpoint
// can be slow.
SessionOpener current_opener() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.opener ? s.opener : SessionOpener(open_onnx_session);
}

// Rounds to two decimals: 661500 samples at 22050 Hz give 30.0.
double seconds_of(std::size_t samples, double sr) {
  return textfmt::round_to(static_cast<double>(samples) / sr, 2);
}

// The strict comparison keeps the lowest index on a tie, so 24 equal scores give class 0.
std::int64_t argmax(std::span<const double> v) {
  std::int64_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (v[i] > v[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(i);
  return best;
}

std::unique_ptr<Session> open_checkpoint(const fs::path& model_path, std::optional<int> threads) {
  const fs::path path = model_path.empty() ? DEFAULT_MODEL() : model_path;
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as not found,
  // just like a directory. Checking before the opener runs keeps the runtime untouched when the
  // file is absent.
  if (!fs::is_regular_file(path, ec)) throw KeynetModelNotFound(path.filename().string());
  return current_opener()(path, threads.value_or(0));
}

// Decodes the file; a decoder failure becomes the decode-failure record.
std::variant<std::pair<std::vector<float>, int>, DecodeFailure> decode_or_failure(const fs::path& path,
                                                                                  std::optional<double> max_seconds) {
  // Only decoder errors turn into a record; other exceptions pass through to the caller.
  try {
    return _decode(path, max_seconds);
  } catch (const pcmgate::PcmgateError& e) {
    return DecodeFailure{e.kind(), path.string()};
  }
}

}  // namespace

// ---- Locations -----------------------------------------------------------------------

fs::path MODELS() {
  // Takes the state mutex, so neither this nor the location functions built on it may be called
  // while that mutex is held.
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.models_override ? *s.models_override : resources::models_dir();
}
fs::path DEFAULT_MODEL() { return MODELS() / DEFAULT_MODEL_NAME; }
fs::path SMALL_MODEL() { return MODELS() / SMALL_MODEL_NAME; }
std::vector<fs::path> ENSEMBLE_MODELS() { return {DEFAULT_MODEL(), SMALL_MODEL()}; }
// The order matters: model_identity hashes its manifest in this sequence, so reordering the
// entries changes the identity.
std::vector<fs::path> IDENTITY_FILES() {
  const fs::path a = DEFAULT_MODEL(), b = SMALL_MODEL();
  return {a, fs::path(a.string() + std::string(DATA_SUFFIX)), b, fs::path(b.string() + std::string(DATA_SUFFIX))};
}

// ---- Network input and classes -----------------------------------------------------------

std::int64_t hop_for(double sr) {
  // 22052 / 5 = 4410.4 gives 4410 and 22053 / 5 = 4410.6 gives 4411. A tie needs a fractional
  // rate, such as 22052.5, which gives 4410.
  return static_cast<std::int64_t>(textfmt::round_half_even(sr / FRAMES_PER_SECOND));
}

Features features(const audio::SampleView& waveform, double sr) {
  // The transform computes all N_BINS rows; the loop below copies just the first N_INPUT_BINS,
  // which drops the highest ones. With no columns, values stays empty and frames is 0, which the
  // classifiers test for.
  const wendra_cqt::ComplexMatrix<float> c =
      wendra_cqt::cqt(waveform, sr, hop_for(sr), FMIN, N_BINS, BINS_PER_OCTAVE);
  Features f;
  f.frames = c.cols;
  f.values.resize(static_cast<std::size_t>(N_INPUT_BINS * c.cols));
  for (std::int64_t k = 0; k < N_INPUT_BINS; ++k)
    for (std::int64_t t = 0; t < c.cols; ++t)
      f.values[static_cast<std::size_t>(k * c.cols + t)] = static_cast<float>(std::log1p(std::abs(c.at(k, t))));
  return f;
}

// Subtracting the largest score first keeps each exponent at or below zero, so exp cannot overflow
// for finite scores. The top element contributes exactly 1, so the sum is never zero. Scores 1000
// and 5000 become exp(-4000) = 0 and 1.
std::vector<double> _softmax(std::span<const double> logits) {
  if (logits.empty()) return {};
  const double top = *std::max_element(logits.begin(), logits.end());
  std::vector<double> p(logits.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < logits.size(); ++i) sum += (p[i] = std::exp(logits[i] - top));
  for (double& v : p) v /= sum;
  return p;
}

std::pair<std::string, std::string> key_from_class(std::int64_t index) {
  // floor_mod keeps the number in 1..12 for negative indexes too. Class 19 gives 19 mod 12 + 1 =
  // 8, major, root MAJOR_ROOTS[7] = 0, hence "C" and "8B"; -1 gives number 12, minor, hence "C#m"
  // and "12A".
  const std::int64_t number = textfmt::floor_mod(index, 12) + 1;
  const bool major = index >= 12;
  const int root = (major ? MAJOR_ROOTS : MINOR_ROOTS)[static_cast<std::size_t>(number - 1)];
  return {std::string(NAMES[static_cast<std::size_t>(root)]) + (major ? "" : "m"),
          std::to_string(number) + (major ? "B" : "A")};
}

// ---- Records -------------------------------------------------------------------------------

nlohmann::ordered_json to_json(const KeyResult& r) {
  // ordered_json writes fields in insertion order, so the order of these assignments is the order
  // in the output text.
  nlohmann::ordered_json j;
  j["key"] = r.key;
  j["camelot"] = r.camelot;
  j["class_index"] = r.class_index;
  j["confidence"] = r.confidence;
  j["seconds_of_audio"] = r.seconds_of_audio;
  return j;
}

nlohmann::ordered_json to_json(const EnsembleResult& r) {
  nlohmann::ordered_json j;
  j["key"] = r.key;
  j["camelot"] = r.camelot;
  j["class_index"] = r.class_index;
  j["confidence"] = r.confidence;
  j["camelot_alt"] = r.camelot_alt;
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  for (const auto& [name, code] : r.members) members[name] = code;
  j["members"] = members;
  j["members_agree"] = r.members_agree;
  j["seconds_of_audio"] = r.seconds_of_audio;
  return j;
}

nlohmann::ordered_json to_json(const TooShort& r) {
  nlohmann::ordered_json j;
  j["error"] = std::string(TooShort::error);
  j["seconds_of_audio"] = r.seconds_of_audio;
  return j;
}

nlohmann::ordered_json to_json(const DecodeFailure& r) {
  nlohmann::ordered_json j;
  j["error"] = r.error;
  j["path"] = r.path;
  return j;
}

nlohmann::ordered_json to_json(const ClassifierAnswer& r) {
  // Each held record matches its own overload exactly, which wins over converting it back to a
  // variant, so the call does not recurse.
  return std::visit([](const auto& v) { return to_json(v); }, r);
}
nlohmann::ordered_json to_json(const EnsembleAnswer& r) {
  return std::visit([](const auto& v) { return to_json(v); }, r);
}
nlohmann::ordered_json to_json(const ClassifierFileAnswer& r) {
  return std::visit([](const auto& v) { return to_json(v); }, r);
}
nlohmann::ordered_json to_json(const EnsembleFileAnswer& r) {
  return std::visit([](const auto& v) { return to_json(v); }, r);
}

nlohmann::ordered_json to_json(const ModelOrigin& origin) {
  nlohmann::ordered_json j;
  j["kind"] = origin.kind;
  j["engine"] = origin.engine;
  j["model_sha256"] = origin.model_sha256;
  return j;
}

// ---- Checkpoint session --------------------------------------------------------------------

ScopedSessionOpener::ScopedSessionOpener(SessionOpener opener) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  previous_ = std::move(s.opener);
  s.opener = std::move(opener);
}

ScopedSessionOpener::~ScopedSessionOpener() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.opener = std::move(previous_);
}

KeyClassifier::KeyClassifier(const fs::path& model_path, std::optional<int> threads)
    : session_(open_checkpoint(model_path, threads)) {}

ClassifierAnswer KeyClassifier::classify_waveform(const audio::SampleView& waveform, double sr) const {
  const Features input = features(waveform, sr);
  // Returns before the session runs, so a checkpoint is not given an input of zero frames. The
  // record reports 0.0 seconds whatever the sample count.
  if (input.frames < 1) return TooShort{};
  const std::vector<double> scores = session_->run(input);
  const std::int64_t index = argmax(scores);
  const std::vector<double> probs = _softmax(scores);
  auto [key, camelot] = key_from_class(index);
  return KeyResult{std::move(key), std::move(camelot), static_cast<int>(index),
                   probs[static_cast<std::size_t>(index)], seconds_of(waveform.size(), sr)};
}

ClassifierFileAnswer KeyClassifier::classify(const fs::path& path, std::optional<double> max_seconds) const {
  auto decoded = decode_or_failure(path, max_seconds);
  if (auto* failure = std::get_if<DecodeFailure>(&decoded)) return *failure;
  // The span passed below views the vector inside decoded, which lives until the function returns.
  const auto& [samples, rate] = std::get<0>(decoded);
  // Widens the two-way waveform answer to the three-way file answer.
  return std::visit([](auto&& r) -> ClassifierFileAnswer { return r; },
                    classify_waveform(std::span<const float>(samples), rate));
}

EnsembleClassifier::EnsembleClassifier(std::vector<fs::path> model_paths, std::optional<int> threads)
    : paths_(model_paths.empty() ? ENSEMBLE_MODELS() : std::move(model_paths)) {
  members_.reserve(paths_.size());
  // members_[i] belongs to paths_[i]. If a later checkpoint is missing, the exception leaves the
  // constructor and the members already opened are destroyed.
  for (const fs::path& p : paths_) members_.emplace_back(p, threads);
}

EnsembleAnswer EnsembleClassifier::classify_waveform(const audio::SampleView& waveform, double sr) const {
  const Features input = features(waveform, sr);
  if (input.frames < 1) return TooShort{};
  std::vector<double> mean(N_CLASSES, 0.0);
  EnsembleResult r;
  for (std::size_t m = 0; m < members_.size(); ++m) {
    // All members score the same feature matrix, so the transform runs once per call.
    const std::vector<double> scores = members_[m].session().run(input);
    const std::vector<double> probs = _softmax(scores);
    for (std::size_t c = 0; c < mean.size() && c < probs.size(); ++c) mean[c] += probs[c];
    const std::string code = key_from_class(argmax(scores)).second;
    const std::string stem = paths_[m].stem().string();
    // Entries are keyed by file stem, so two checkpoints of the same name in different folders
    // share one entry holding the later code, though both still count in the mean.
    auto it = std::find_if(r.members.begin(), r.members.end(), [&](const auto& e) { return e.first == stem; });
    if (it != r.members.end()) it->second = code;
    else r.members.emplace_back(stem, code);
  }
  // members_ is not empty here, because an empty path list was replaced by the default pair.
  for (double& v : mean) v /= static_cast<double>(members_.size());
  std::vector<int> order(N_CLASSES);
  std::iota(order.begin(), order.end(), 0);
  // Equal means keep the lower class first.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return mean[static_cast<std::size_t>(a)] > mean[static_cast<std::size_t>(b)]; });
  const int best = order[0];
  std::tie(r.key, r.camelot) = key_from_class(best);
  r.class_index = best;
  // The runner-up by mean probability, reported even when the members agree.
  r.camelot_alt = key_from_class(order[1]).second;
  r.confidence = mean[static_cast<std::size_t>(best)];
  std::set<std::string> codes;
  for (const auto& e : r.members) codes.insert(e.second);
  r.members_agree = codes.size() == 1;
  r.seconds_of_audio = seconds_of(waveform.size(), sr);
  return r;
}

EnsembleFileAnswer EnsembleClassifier::classify(const fs::path& path, std::optional<double> max_seconds) const {
  auto decoded = decode_or_failure(path, max_seconds);
  if (auto* failure = std::get_if<DecodeFailure>(&decoded)) return *failure;
  const auto& [samples, rate] = std::get<0>(decoded);
  return std::visit([](auto&& r) -> EnsembleFileAnswer { return r; },
                    classify_waveform(std::span<const float>(samples), rate));
}

// ---- Identity and file entry ----------------------------------------------------------------

std::string model_identity() {
  State& s = state();
  {
    // The lock ends with this block because IDENTITY_FILES locks the same mutex through MODELS.
    std::lock_guard lock(s.mutex);
    if (s.identity) return *s.identity;
  }
  std::string manifest;
  // Only file names and contents enter the manifest, so the same files in another folder give the
  // same identity. If hashing throws, nothing is cached and the next call tries again.
  for (const fs::path& file : IDENTITY_FILES())
    manifest += file.filename().string() + " " + digest::sha256_file(file) + "\n";
  std::string identity = digest::sha256_hex(manifest);
  std::lock_guard lock(s.mutex);
  // Two threads may both have hashed the files; the first stored value is kept and returned to
  // both.
  if (!s.identity) s.identity = identity;
  return *s.identity;
}

ModelOrigin model_origin() {
  ModelOrigin o;
  o.model_sha256 = model_identity();
  return o;
}

std::shared_ptr<const EnsembleClassifier> default_ensemble() {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.ensemble) return s.ensemble;
  }
  // Built without the lock, since the constructor needs it for MODELS and current_opener. A thread
  // that finishes second discards its own ensemble and returns the stored one.
  auto made = std::make_shared<const EnsembleClassifier>();
  std::lock_guard lock(s.mutex);
  if (!s.ensemble) s.ensemble = std::move(made);
  return s.ensemble;
}

// The first call opens the checkpoints, so KeynetModelNotFound can leave this function even though
// decode failures are returned as records.
EnsembleFileAnswer classify_key(const fs::path& path, std::optional<double> max_seconds) {
  return default_ensemble()->classify(path, max_seconds);
}

std::pair<std::vector<float>, int> _decode(const fs::path& path, std::optional<double> max_seconds) {
  pcmgate::RhythmAudio audio = pcmgate::load_rhythm_audio(path);
  std::vector<float> samples = std::move(audio.samples);
  if (max_seconds) {
    // The limit is compared as a double before any cast, so a huge or infinite one leaves the
    // samples whole and a negative one clamps to zero. At 22050 Hz, 30 seconds keep 661500
    // samples.
    const double n = std::trunc(*max_seconds * static_cast<double>(audio.sample_rate));
    if (n < static_cast<double>(samples.size())) samples.resize(static_cast<std::size_t>(std::max(0.0, n)));
  }
  return {std::move(samples), audio.sample_rate};
}

namespace testing {
ScopedModelsFolder::ScopedModelsFolder(fs::path folder) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  previous_ = s.models_override;
  s.models_override = std::move(folder);
  // Both caches were derived from the former folder and would otherwise outlive the change.
  // Callers still holding the shared ensemble keep it alive.
  s.identity.reset();
  s.ensemble.reset();
}

ScopedModelsFolder::~ScopedModelsFolder() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.models_override = previous_;
  // Cleared again, so nothing made from the temporary folder survives the scope.
  s.identity.reset();
  s.ensemble.reset();
}
}  // namespace testing

}  // namespace wendra_keynet
