// The module frame and the field functions of the track analysis; the body
// of analyze_track is in analyze_track.cpp.
#include "analysis/analyze.hpp"

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>

#include "analysis/analyze_detail.hpp"
#include "analysis/keyhub.hpp"
#include "audio/pcmgate.hpp"
#include "core/digest.hpp"
#include "core/textfmt.hpp"
#include "energy/zelto_danceability.hpp"
#include "energy/zelto_energy_v6.hpp"
#include "key/camelot.hpp"
#include "key/zelto_key_v6.hpp"

namespace analyze {

using detail::is_text;
using detail::member;
using detail::origin_of;

// ---------------------------------------------------------------- helpers

namespace detail {

// A missing key and a value that is not an object both give the same static null, so lookups can
// be chained without checks in between. The reference points into `rec` or at that null, so it is
// valid only while `rec` lives.
const Record& member(const Record& rec, std::string_view key) {
  static const Record null_value = nullptr;
  if (!rec.is_object()) return null_value;
  auto it = rec.find(key);
  return it == rec.end() ? null_value : *it;
}

bool is_text(const Record& v, std::string_view s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// Returns an empty object when there is no usable origin, so callers can probe its keys directly.
Record origin_of(const Record& candidate) {
  Record origin = member(candidate, "origin");
  return origin.is_object() ? origin : Record::object();
}

Record opt(const std::optional<int>& v) { return v ? Record(*v) : Record(nullptr); }
Record opt(const std::optional<double>& v) { return v ? Record(*v) : Record(nullptr); }
Record opt(const std::optional<std::string>& v) { return v ? Record(*v) : Record(nullptr); }


// Booleans count as 1 and 0, and text is parsed as a number. Null, arrays, objects and text that
// does not parse throw std::invalid_argument.
double to_float(const Record& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto x = textfmt::parse_double(v.get_ref<const std::string&>())) return *x;
    throw std::invalid_argument("could not convert text to a number: '" + v.get<std::string>() + "'");
  }
  throw std::invalid_argument("a number is required, not " + std::string(v.type_name()));
}

// Integers are returned directly, because a double cannot hold every 64-bit value exactly.
// Everything else goes through to_float and is cut towards zero, so -2.7 becomes -2.
std::int64_t to_int(const Record& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  const double x = to_float(v);
  if (!std::isfinite(x)) throw std::invalid_argument("cannot convert a non-finite number to an integer");
  return static_cast<std::int64_t>(std::trunc(x));
}

// Null and booleans come out as None, True and False, not in their JSON spelling. Strings are
// returned without quotes, and arrays and objects as JSON text.
std::string text(const Record& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return textfmt::format_double(v.get<double>());
  return textfmt::dump_json(v);
}

// Gives the first `n` samples and copies only when it must: a request for the whole signal or more
// reuses `y`, and contiguous float samples are viewed in place. Otherwise a mono copy is cut to
// length.
PrefixView prefix(const audio::SampleView& y, std::size_t n) {
  PrefixView out;
  if (n >= y.rows()) {
    out.view = y;
    return out;
  }
  if (const float* p = y.contiguous_f32()) {
    out.view = audio::SampleView(std::span<const float>(p, n));
    return out;
  }
  const std::vector<float> mono = y.mono_f32();
  out.copy.assign(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(n));
  // The view points into the buffer of `out.copy`, so it can be used only as long as that buffer
  // exists.
  out.view = audio::SampleView(std::span<const float>(out.copy));
  return out;
}

std::size_t seconds_to_samples(double seconds, double sr) {
  const double n = textfmt::round_half_even(seconds * sr);
  // A negative or NaN count fails the comparison and becomes 0. For example, 90 seconds at 22050
  // Hz give 1984500 samples.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace detail

// ---------------------------------------------------------------- frame

void AnalysisPerformanceCounters::record_plugin(std::string_view name) {
  // The name must be one of the three fields. Another name throws and leaves the counters as they
  // were.
  if (name == "bpm") {
    ++bpm_plugin_runs;
  } else if (name == "key") {
    ++key_plugin_runs;
  } else if (name == "energy") {
    ++energy_plugin_runs;
  } else {
    throw AnalysisError("unsupported analysis field");
  }
}

Record AnalysisPerformanceCounters::as_dict() const {
  Record runs = Record::object();
  runs["bpm"] = bpm_plugin_runs;
  runs["key"] = key_plugin_runs;
  runs["energy"] = energy_plugin_runs;
  Record out = Record::object();
  out["pcmgates"] = pcmgates;
  out["plugin_runs"] = std::move(runs);
  return out;
}

void _check_analysis_cancelled(const CancelledFn& cancelled) {
  // An empty function means that the caller does not use cancellation. Otherwise the exception
  // unwinds the analysis from the point of the check.
  if (cancelled && cancelled()) throw AnalysisInterrupted();
}

// The first match wins, so a derived type has to be tested before its base: type_error and
// out_of_range of the JSON library come before its general exception. A new type belongs above its
// bases, or it gets their name.
std::string error_kind_name(const std::exception& e) {
  if (dynamic_cast<const AnalysisInterrupted*>(&e)) return "AnalysisInterrupted";
  if (dynamic_cast<const AnalysisError*>(&e)) return "AnalysisError";
  if (dynamic_cast<const pcmgate::PcmgateError*>(&e)) return "PcmgateError";
  if (dynamic_cast<const zelto_key_v6::KeyV6Unavailable*>(&e)) return "KeyV6Unavailable";
  if (dynamic_cast<const zelto_energy_v6::EnergyV6Unavailable*>(&e)) return "EnergyV6Unavailable";
  if (dynamic_cast<const keyhub::ModuleUnavailable*>(&e)) return "ModuleUnavailable";
  if (dynamic_cast<const keyhub::LoadError*>(&e)) return "LoadError";
  if (dynamic_cast<const errors::Error*>(&e)) return "EngineError";
  if (dynamic_cast<const nlohmann::ordered_json::type_error*>(&e)) return "TypeMismatch";
  if (dynamic_cast<const nlohmann::ordered_json::out_of_range*>(&e)) return "LookupFailure";
  if (dynamic_cast<const nlohmann::ordered_json::exception*>(&e)) return "RecordError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "OutOfMemory";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "LookupFailure";
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::domain_error*>(&e))
    return "InvalidValue";
  return "InternalError";
}

// A message with one of these prefixes is an error code, perhaps with details after a colon.
// "categorical_x: detail" gives "categorical_x", and without a colon the whole message is
// returned. Other errors are reported by their kind.
std::string _analysis_plugin_error(const std::exception& error) {
  const std::string message = error.what();
  for (std::string_view prefix : {"zelto_categorical_", "categorical_", "invalid_categorical_"}) {
    if (message.rfind(prefix, 0) == 0) return message.substr(0, message.find(':'));
  }
  return error_kind_name(error);
}

// True as soon as one of the three choices is something other than "audio".
bool source_choice_test(std::string_view bpm, std::string_view key, std::string_view energy) {
  for (std::string_view choice : {bpm, key, energy}) {
    if (choice != "audio") return true;
  }
  return false;
}

// ---------------------------------------------------------------- cache origin and identity

std::string file_sha256_by_identity(const std::filesystem::path& file) {
  using Identity = std::tuple<dev_t, ino_t, off_t, long long>;
  // Guards `cache` only. The digest is computed without the lock, so a long read does not hold up
  // other files; two threads may then hash the same file at the same time and store equal results.
  static std::mutex m;
  static std::map<Identity, std::string> cache;
  constexpr std::size_t kMaxEntries = 64;

  // Device, inode, size and modification time in nanoseconds stand for the content, so an
  // unchanged file need not be read again. An empty result means that stat failed.
  const auto identity_of = [](const std::filesystem::path& p) -> std::optional<Identity> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino, st.st_size,
                    static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  };
  // Taken before the read and compared with a second one after it. Otherwise the digest of a file
  // replaced meanwhile could be stored under the wrong identity.
  const auto before = identity_of(file);
  if (before) {
    std::lock_guard lock(m);
    auto it = cache.find(*before);
    if (it != cache.end()) return it->second;
  }
  // Also reached when stat failed; the digest is then computed but not remembered.
  std::string hex = digest::sha256_file(file);
  // Remember the digest only when the file did not change while it was read.
  const auto after = identity_of(file);
  if (before && after && *before == *after) {
    std::lock_guard lock(m);
    // The cache is simply emptied when it is full. That costs at most some repeated hashing and
    // keeps the map at 64 entries.
    if (cache.size() >= kMaxEntries) cache.clear();
    cache[*before] = hex;
  }
  return hex;
}

// An unknown name and a model file that cannot be read both give no digest. The origin check takes
// that as a mismatch if the cached field names a digest.
std::optional<std::string> _current_audio_model_sha256(std::string_view name) {
  try {
    if (name == "key") return file_sha256_by_identity(zelto_key_v6::model_file());
    if (name == "energy") return file_sha256_by_identity(zelto_energy_v6::MODEL_FILE());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> _current_keynet_identity() {
  try {
    return keyhub::bindings().keynet_model_identity();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Only JSON integers count, so a stored 3.0 does not equal 3.
bool integer_equals(const Record& v, std::int64_t n) { return v.is_number_integer() && v.get<std::int64_t>() == n; }

}  // namespace

namespace {

// Whether a cached field's audio origin names the current model, with the
// current digest of a model file from `current_sha256`.
template <class CurrentSha256>
bool audio_model_origin_matches(std::string_view name, const Record& candidate, std::string_view audio_engine,
                                const CurrentSha256& current_sha256) {
  const Record origin = origin_of(candidate);
  if (name == "key") {
    const std::string_view keynet = keyhub::KEYNET_KEY_ENGINE;
    // Either mark is enough to treat the key as computed from audio.
    const bool audio = is_text(member(candidate, "source"), "audio") || is_text(member(origin, "kind"), "audio");
    if (audio_engine == WENDRA_AUDIO_ENGINE) {
      // A key that does not come from audio does not depend on the model, so a change of engine
      // leaves it valid.
      if (!audio) return true;
      const auto current = _current_keynet_identity();
      // Engine name and model digest must both fit. If the current identity cannot be found out,
      // the cached key counts as outdated.
      return is_text(member(origin, "engine"), keynet) && current &&
             is_text(member(origin, "model_sha256"), *current);
    }
    // The reverse case: a keynet result is not reused when another engine is selected.
    if (is_text(member(origin, "engine"), keynet)) return false;
  }
  // Tempo is not judged here; _bpm_engine_origin_matches has the rules for it.
  if (name == "bpm") return true;
  if (!is_text(member(origin, "kind"), "audio")) return true;
  const Record stored = member(origin, "model_sha256");
  // An origin that names no digest has nothing to compare and is accepted.
  if (stored.is_null()) return true;
  const std::optional<std::string> current = current_sha256(name);
  return current && is_text(stored, *current);
}

}  // namespace

bool _audio_model_origin_matches(std::string_view name, const Record& candidate, std::string_view audio_engine) {
  return audio_model_origin_matches(name, candidate, audio_engine, _current_audio_model_sha256);
}

bool _audio_model_origin_matches(std::string_view name, const Record& candidate, std::string_view audio_engine,
                                 const std::optional<std::filesystem::path>& key_model,
                                 const std::optional<std::filesystem::path>& energy_model) {
  // Applies the same rules as the overload above, but takes digests from the given model files
  // instead of the default ones.
  return audio_model_origin_matches(
      name, candidate, audio_engine, [&](std::string_view field) -> std::optional<std::string> {
        const std::optional<std::filesystem::path>* file =
            field == "key" ? &key_model : field == "energy" ? &energy_model : nullptr;
        // Without a path there is no current digest, so a field that has one stored does not
        // match.
        if (!file || !*file) return std::nullopt;
        try {
          return file_sha256_by_identity(**file);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      });
}

bool _bpm_engine_origin_matches(const Record& candidate, std::string_view audio_engine, const Record& model_identity) {
  const Record origin = origin_of(candidate);
  const Record engine_id = member(origin, "engine");
  // A tempo that is not from audio stays valid under every engine.
  if (!is_text(member(candidate, "source"), "audio") && !is_text(member(origin, "kind"), "audio")) return true;
  if (audio_engine == WENDRA_AUDIO_ENGINE) {
    const Record value = member(candidate, "value");
    // Besides the engine and its policy revision, the value must hold no categorical block, which
    // a result of the other engine would carry.
    return is_text(engine_id, keyhub::WENDRA_BPM_ENGINE) &&
           integer_equals(member(origin, "policy_revision"), keyhub::WENDRA_POLICY_REVISION) &&
           member(value, "categorical").is_null();
  }
  // Under the remaining engines a cached tempo fits if its origin names no engine or "auto".
  if (audio_engine != "categorical") return engine_id.is_null() || is_text(engine_id, "auto");

  // Takes the engine and model blocks out of the cached result itself. Each step falls back to
  // null, so a malformed record ends in a mismatch and not in an exception.
  const Record categorical = member(member(candidate, "value"), "categorical");
  const Record engine = categorical.is_object() ? member(categorical, "engine") : Record(nullptr);
  const Record identity = engine.is_object() ? member(engine, "model") : Record(nullptr);
  if (!is_text(engine_id, CATEGORICAL_ENGINE)) return false;
  // Without the identity of the current model there is nothing to confirm the cached result
  // against.
  if (model_identity.is_null()) return false;
  const Record revision = member(origin, "runtime_revision");
  if (!integer_equals(revision, keyhub::RUNTIME_REVISION)) return false;
  if (member(origin, "feature_revision") != Record(CATEGORICAL_FEATURE_REVISION)) return false;
  if (!engine.is_object() || !identity.is_object()) return false;
  // The revision is recorded twice, in the origin and in the result's engine block, and the two
  // must agree.
  const Record engine_revision = member(engine, "runtime_revision");
  if (!engine_revision.is_number_integer() || engine_revision != revision) return false;
  if (member(identity, "feature_revision") != member(origin, "feature_revision")) return false;
  // First the origin must agree with the model named inside the result, then with the current
  // model. A record whose parts contradict each other is thus refused even if its origin looks
  // current.
  for (const char* key : {"model_sha256", "manifest_sha256"}) {
    if (member(identity, key) != member(origin, key)) return false;
  }
  for (const char* key : {"model_sha256", "manifest_sha256"}) {
    if (member(origin, key) != member(model_identity, key)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- categorical BPM

std::int64_t _current_categorical_revision(const Record& runtime_revision) {
  // Null means that the caller expects no particular revision. Any other value must be the integer
  // this engine runs with.
  if (runtime_revision.is_null()) return keyhub::RUNTIME_REVISION;
  if (!integer_equals(runtime_revision, keyhub::RUNTIME_REVISION)) {
    throw AnalysisError("zelto_categorical_runtime_revision_mismatch");
  }
  return keyhub::RUNTIME_REVISION;
}

namespace {

void check_identity(const Record& found, const Record& expected) {
  for (const char* key : {"model_sha256", "manifest_sha256"}) {
    if (member(found, key) != member(expected, key)) throw AnalysisError("zelto_categorical_model_identity_mismatch");
  }
}

// Both limits are included.
bool in_tempo_range(double x) { return std::isfinite(x) && x >= METADATA_BPM_MIN && x <= METADATA_BPM_MAX; }

// Integers (booleans included) and floating-point numbers count; then the
// value must be above zero.
std::optional<double> positive_score(const Record& v) {
  if (!(v.is_number() || v.is_boolean())) return std::nullopt;
  const double x = detail::to_float(v);
  // Written as a negation so that NaN is refused together with zero and negative scores.
  if (!(x > 0)) return std::nullopt;
  return x;
}

}  // namespace

Record _categorical_bpm(const std::string& file_path, const std::optional<std::string>& model_directory,
                        const Record& model_identity, const ProgressFn& progress, const CancelledFn& cancelled,
                        const Record& runtime_revision) {
  // Called only for its exception, so that a wrong revision stops the work before a model is
  // loaded.
  _current_categorical_revision(runtime_revision);
  if (!model_directory || model_directory->empty()) throw AnalysisError("zelto_categorical_model_directory_required");
  _check_analysis_cancelled(cancelled);
  const keyhub::Bindings hub = keyhub::bindings();
  // Compares the model in the directory with the expected one first, so a mismatch is found before
  // the analysis of the track. Without an expected identity the check is skipped.
  if (!model_identity.is_null()) check_identity(hub.get_categorical_model(*model_directory, cancelled).second, model_identity);

  Record categorical = hub.analyze_categorical_file(file_path, *model_directory, progress, cancelled);
  const Record& engine = categorical.at("engine");
  if (!integer_equals(member(engine, "runtime_revision"), keyhub::RUNTIME_REVISION)) {
    throw AnalysisError("zelto_categorical_runtime_revision_mismatch");
  }
  const Record& identity = engine.at("model");
  // Checks again with the identity that the analysis reports, since the model directory could have
  // changed after the first check.
  if (!model_identity.is_null()) check_identity(identity, model_identity);

  const Record& result = categorical.at("result");
  Record bpm = member(result, "bpm");
  // A tempo that is no number or lies out of range becomes null. The payload is still returned
  // with the rest of the result.
  if (!(bpm.is_number() && in_tempo_range(bpm.get<double>()))) bpm = nullptr;

  Record origin = Record::object();
  origin["kind"] = "audio";
  origin["engine"] = CATEGORICAL_ENGINE;
  origin["model_sha256"] = identity.at("model_sha256");
  origin["manifest_sha256"] = identity.at("manifest_sha256");
  origin["runtime_revision"] = engine.at("runtime_revision");
  origin["feature_revision"] = identity.at("feature_revision");

  Record payload = Record::object();
  payload["bpm"] = bpm;
  payload["bpm_source"] = "audio";
  payload["bpm_ver"] = CATEGORICAL_BPM_FIELD_VERSION;
  // Has to be a copy: `engine`, `identity` and `result` refer into `categorical`, and `result` is
  // read again below.
  payload["categorical"] = categorical;
  payload["origin"] = std::move(origin);
  const Record beats = member(result, "beats_seconds");
  // The key is left out when no beats were found, so callers must allow for its absence.
  if (beats.is_array() && !beats.empty()) payload["first_beat"] = beats.at(0);
  if (auto alt = _categorical_bpm_alternate(bpm, result)) payload["bpm_alt"] = *alt;
  return payload;
}

std::optional<double> _categorical_bpm_alternate(const Record& bpm, const Record& result) {
  Record scores = member(result, "family_scores");
  if (!scores.is_object()) scores = Record::object();
  const Record factor = member(result, "family_factor");
  if (bpm.is_null() || !factor.is_number_integer() || factor.get<std::int64_t>() < 1) return std::nullopt;
  const std::int64_t f = factor.get<std::int64_t>();
  const auto chosen = positive_score(member(scores, std::to_string(f)));
  // The chosen factor needs a positive score, as the ratio below divides by it.
  if (!chosen) return std::nullopt;
  const double tempo = detail::to_float(bpm);

  std::optional<std::pair<double, double>> best;  // (score, tempo)
  const auto consider = [&](const Record& score, double candidate_tempo) {
    auto s = positive_score(score);
    if (!s) return;
    // Equal scores go to the faster tempo, so the answer does not depend on the order of the
    // calls.
    if (!best || *s > best->first || (*s == best->first && candidate_tempo > best->second)) {
      best = std::make_pair(*s, candidate_tempo);
    }
  };
  consider(member(scores, std::to_string(f * 2)), tempo / 2.0);
  // An odd factor has no whole half, so it offers only the slower candidate.
  if (f % 2 == 0) consider(member(scores, std::to_string(f / 2)), tempo * 2);
  if (!best) return std::nullopt;
  if (best->first / *chosen < CATEGORICAL_ALTERNATE_RATIO) return std::nullopt;
  // Only the best candidate is tested against the range; if it fails, the other one is not tried.
  if (!(best->second >= METADATA_BPM_MIN && best->second <= METADATA_BPM_MAX)) return std::nullopt;
  return textfmt::round_to(best->second, 2);
}

// ---------------------------------------------------------------- second-engine BPM

std::optional<Record> _wendra_bpm(const audio::SampleView& y, double sr, const BpmEstimateFn& estimate_fn,
                                  std::optional<double> hint_bpm, bool whole_track) {
  const keyhub::Bindings hub = keyhub::bindings();
  const std::optional<zelto_bpm::TempoRecord> estimate = estimate_fn(y, sr, hint_bpm, false);
  // No estimate, a zero and NaN all mean that there is no tempo to work with.
  if (!estimate || estimate->bpm == 0.0 || std::isnan(estimate->bpm)) return std::nullopt;

  // The tempo policy sees only the opening part of the track. `head` stays in scope for the call
  // because its view may point into its own copy.
  const detail::PrefixView head = detail::prefix(y, detail::seconds_to_samples(WENDRA_BPM_SECONDS, sr));
  const auto [tempo, reason] = hub.policy_tempo(estimate->bpm, head.view, sr);
  (void)reason;
  // The policy may give no tempo, and then the estimate is not used in its place.
  if (!tempo) return std::nullopt;
  // Rounded before further use, so that the first beat and the distance of the alternate refer to
  // the tempo that is stored.
  const double bpm = textfmt::round_to(*tempo, 2);

  Record payload = Record::object();
  payload["bpm"] = bpm;
  payload["bpm_source"] = "audio";
  payload["bpm_ver"] = keyhub::WENDRA_BPM_FIELD_VERSION;
  payload["origin"] = hub.wendra_bpm_origin();
  // The end of the leading silence is the starting point for the first beat, which is then moved
  // onto the beat grid.
  const double anchor = pcmgate::silence_trim_start(y, sr, SILENCE_TOP_DB);
  const Record first = _refine_first_beat(y, sr, bpm, anchor);
  if (!first.is_null()) payload["first_beat"] = detail::to_float(first);
  payload["bpm_conf"] = estimate->bpm_conf;
  // Measured against the final tempo and not the estimate, because the policy may have moved the
  // tempo close to the alternate.
  if (estimate->bpm_alt && std::fabs(*estimate->bpm_alt - bpm) >= WENDRA_ALT_MIN_DISTANCE) {
    payload["bpm_alt"] = *estimate->bpm_alt;
  }
  if (whole_track) {
    if (auto change = _wendra_tempo_change(y, sr)) payload["tempo_change"] = *change;
  }
  return payload;
}

// An extra that must not cost the caller the tempo itself: an exception or an unusable answer
// gives no value instead of an error.
std::optional<Record> _wendra_tempo_change(const audio::SampleView& y, double sr) {
  Record answer;
  try {
    answer = keyhub::bindings().entry_exit(y, sr);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!detail::truthy(answer) || !answer.is_array() || answer.size() != 2) return std::nullopt;
  double pair[2];
  for (std::size_t i = 0; i < 2; ++i) {
    try {
      pair[i] = detail::to_float(answer[i]);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Both numbers must be finite and above zero; one bad number drops the pair.
    if (!std::isfinite(pair[i]) || !(pair[i] > 0)) return std::nullopt;
  }
  return Record::array({pair[0], pair[1]});
}

// ---------------------------------------------------------------- shared decode and first beat

AnalysisAudio _load_analysis_audio(const std::string& file_path, bool full_rhythm) {
  const keyhub::Bindings hub = keyhub::bindings();
  std::error_code ec;
  // The overload with an error code does not throw, so a path that cannot be examined just goes on
  // to the standard decode.
  if (full_rhythm && std::filesystem::is_regular_file(file_path, ec)) {
    try {
      // Prefers the longer rhythm decode. Only a PcmgateError leads on to the standard decode;
      // other exceptions reach the caller.
      pcmgate::RhythmAudio whole = hub.load_rhythm_audio(file_path);
      return {std::move(whole.samples), whole.sample_rate, whole.complete};
    } catch (const pcmgate::PcmgateError&) {
    }
  }
  pcmgate::MonoAudio standard = hub.load_audio(file_path);
  // The false flag tells the caller that this audio does not count as the complete track.
  return {std::move(standard.samples), standard.sample_rate, false};
}

// Moves the anchor to the nearest beat of the grid phase + j * period. At 120 BPM the period is
// 0.5 s; with phase 0.1 and anchor 1.27 the quotient is 2.34, so j is 2 and the result 1.1. When
// the grid cannot be worked out, the anchor is returned unchanged.
Record _refine_first_beat(const audio::SampleView& y, double sr, const Record& bpm, const Record& anchor) {
  if (anchor.is_null() || !detail::truthy(bpm)) return anchor;
  if (!(bpm.is_number() || bpm.is_boolean())) return anchor;  // the phase estimate cannot take it
  const double tempo = detail::to_float(bpm);
  std::optional<double> phase;
  try {
    phase = keyhub::bindings().refine_phase(y, sr, tempo);
  } catch (const std::exception&) {
    return anchor;
  }
  if (!phase) return anchor;
  const double period = 60.0 / tempo;
  // Refuses a negative tempo, whose period would turn the grid around.
  if (!(period > 0)) return anchor;
  if (!(anchor.is_number() || anchor.is_boolean())) return anchor;
  const double q = (detail::to_float(anchor) - *phase) / period;
  if (std::isnan(q)) return anchor;
  // An infinite quotient has no nearest beat. This case throws, while NaN just above returns the
  // anchor.
  if (std::isinf(q)) throw std::overflow_error("cannot convert an infinite beat count to a whole number");
  const double j = textfmt::round_half_even(q);
  double refined = *phase + j * period;
  if (!std::isfinite(refined)) return anchor;
  // A beat before the start is moved up by whole periods, which keeps it on the grid: -0.2 with
  // period 0.5 becomes 0.3.
  if (refined < 0) refined += std::ceil(-refined / period) * period;
  // Catches a tiny negative rest from rounding and a negative zero.
  return refined > 0.0 ? refined : 0.0;
}

// ---------------------------------------------------------------- key

std::string _key_fallback_reason(const std::exception& error) {
  const std::string message = error.what();
  if (message == "model_missing" || message == "model_unavailable") return message;
  return "error";
}

std::optional<Record> _tag_key_fallback(const std::optional<Record>& result, const std::optional<std::string>& reason) {
  // Without a record or a reason there was nothing to mark, and the result passes through
  // unchanged.
  if (!result || result->is_null() || !reason) return result;
  Record marked = *result;
  marked["key_fallback"] = "v4";
  marked["key_fallback_reason"] = *reason;
  return marked;
}

namespace {

std::optional<Record> as_record(const std::optional<zelto_key::KeyResult>& r) {
  if (!r) return std::nullopt;
  return r->to_json();
}

// "8A"/"8B", "12B"/"12A": the same wheel number, one minor and one major.
bool relative_pair(const std::string& a, const std::string& b) {
  // Also refuses an empty string, which stands for a missing alternative.
  if (a.size() < 2 || a.size() != b.size()) return false;
  if (a.compare(0, a.size() - 1, b, 0, b.size() - 1) != 0) return false;
  const char x = a.back(), z = b.back();
  return (x == 'A' && z == 'B') || (x == 'B' && z == 'A');
}

}  // namespace

// Tries three ways in order: the file-based model, then several segments of the track, then the
// legacy estimate on `y`. An answer from the second or third carries the reason why the first gave
// none.
std::optional<Record> _compute_audio_key(const std::string& file_path, const audio::SampleView& y, double sr,
                                         const KeyFn& legacy_key_fn, const MultisegmentKeyFn& multisegment_key_fn,
                                         const LateGuardFn& late_guard_fn, const FileKeyFn& v5_key_fn) {
  std::optional<std::string> reason;
  // Without this function no reason is set, so the later answers are not marked as a fallback.
  if (v5_key_fn) {
    try {
      if (auto answer = v5_key_fn(file_path)) return answer->to_json();
      // The model ran without an error but gave no answer.
      reason = "unsupported";
    } catch (const std::exception& e) {
      reason = _key_fallback_reason(e);
    }
  }

  // Shorter audio skips the segments and goes straight to the legacy estimate.
  if (sr > 0 && static_cast<double>(y.rows()) >= KEY_EXCERPT_MIN_SECONDS * sr) {
    const keyhub::Bindings hub = keyhub::bindings();
    std::optional<zelto_key::KeyResult> answer;
    try {
      if (auto segments = hub.load_key_segments(file_path, pcmgate::KeySegmentOptions{})) {
        answer = multisegment_key_fn(segments->segments, segments->sample_rate);
      }
    } catch (const pcmgate::PcmgateError&) {
      // A failed decode of the segments counts as no answer, and the legacy estimate below takes
      // over.
      answer.reset();
    }
    if (answer) {
      const std::string primary = answer->camelot;
      const std::string alternative = answer->camelot_alt.value_or("");
      // The later check decodes more audio, so it runs only when the two best keys are relatives,
      // which differ in mode and share the wheel number.
      if (late_guard_fn && relative_pair(primary, alternative)) {
        try {
          pcmgate::KeySegmentOptions late;
          late.segment_seconds = LATE_GUARD_SEGMENT_SECONDS;
          late.position_fractions.assign(LATE_GUARD_FRACTIONS.begin(), LATE_GUARD_FRACTIONS.end());
          auto later = hub.load_key_segments(file_path, late);
          // The guard needs both late segments; with fewer, the answer stands.
          if (later && later->segments.size() == 2) {
            std::vector<std::optional<zelto_key::KeyResult>> late_answers;
            for (const auto& segment : later->segments) {
              late_answers.push_back(legacy_key_fn(audio::SampleView(segment), later->sample_rate));
            }
            answer = late_guard_fn(answer, late_answers);
          }
        } catch (const pcmgate::PcmgateError&) {
          // The answer stays as it was before the guard.
        }
      }
      return _tag_key_fallback(as_record(answer), reason);
    }
  }
  return _tag_key_fallback(as_record(legacy_key_fn(y, sr)), reason);
}

std::optional<Record> _wendra_key(const audio::SampleView& y, double sr) {
  const keyhub::Bindings hub = keyhub::bindings();
  const Record answer = hub.keynet_classify_waveform(y, sr);
  const Record cam = member(answer, "camelot");
  if (detail::truthy(member(answer, "error"))) return std::nullopt;
  // A code that is not on the wheel counts as no answer. The lookup of the key name below relies
  // on this check.
  if (!cam.is_string() || !camelot::CAMELOT_TO_KEY.contains(cam.get<std::string>())) return std::nullopt;
  const std::string code = cam.get<std::string>();

  double conf = detail::to_float(answer.at("confidence"));
  // Keeps the confidence within the two limits. NaN is handled apart, because std::min and
  // std::max would pass it through in this argument order.
  conf = std::isnan(conf) ? KEY_NET_MAX_CONF : std::max(std::min(conf, KEY_NET_MAX_CONF), KEY_NET_MIN_CONF);
  Record record = Record::object();
  record["camelot"] = code;
  record["key"] = std::string(*camelot::CAMELOT_TO_KEY.find(code));
  record["key_source"] = "audio";
  record["key_conf"] = conf;
  record["key_ver"] = keyhub::KEYNET_KEY_FIELD_VERSION;
  record["origin"] = hub.keynet_model_origin();
  const Record alt = member(answer, "camelot_alt");
  // An alternative equal to the main key says nothing new and is left out.
  if (detail::truthy(alt) && alt != cam) record["camelot_alt"] = alt;
  return record;
}

// Asks keynet first and falls back to _compute_audio_key, noting the reason in the record.
std::optional<Record> _wendra_audio_key(const std::string& file_path, const audio::SampleView& y, double sr,
                                        const KeyFn& legacy_key_fn, const MultisegmentKeyFn& multisegment_key_fn,
                                        const LateGuardFn& late_guard_fn, const FileKeyFn& v6_key_fn) {
  std::string reason = "keynet_no_answer";
  try {
    if (auto answer = _wendra_key(y, sr)) return answer;
  } catch (const AnalysisInterrupted&) {
    // A cancelled analysis must end here. The general handler below would otherwise take it for a
    // keynet failure and start the slower fallback.
    throw;
  } catch (const std::exception& e) {
    // Adds the kind of error only, for example "keynet_unavailable:InvalidValue".
    reason = "keynet_unavailable:" + error_kind_name(e);
  }
  // The fallback gets the first 90 seconds of the signal, where keynet had all of it.
  const detail::PrefixView head = detail::prefix(y, detail::seconds_to_samples(90.0, sr));
  auto answer = _compute_audio_key(file_path, head.view, sr, legacy_key_fn, multisegment_key_fn, late_guard_fn,
                                   v6_key_fn);
  if (!answer || !answer->is_object()) return answer;
  Record copy = *answer;
  const Record own = member(copy, "key_fallback_reason");
  // A reason already set by _compute_audio_key wins, as it belongs to the later step. An answer
  // straight from `v6_key_fn` has none and gets the keynet reason.
  copy["key_fallback_reason"] = detail::truthy(own) ? own : Record(reason);
  return copy;
}

// ---------------------------------------------------------------- energy and danceability

std::optional<Record> _energy_without_profile(const audio::SampleView& y, double sr) {
  std::optional<zelto_energy_v6::V6ModelResult> answer;
  Record origin;
  try {
    answer = zelto_energy_v6::compute_energy_v6(y, sr, false);
    // Inside the try block on purpose: if the origin is unavailable, the energy value is dropped
    // too, so no record goes out without one. Other exceptions reach the caller.
    if (answer) origin = zelto_energy_v6::model_origin().to_json();
  } catch (const zelto_energy_v6::EnergyV6Unavailable&) {
    return std::nullopt;
  }
  if (!answer) return std::nullopt;
  Record record = Record::object();
  record["energy"] = answer->energy;
  record["energy_src"] = "audio";
  record["energy_ver"] = zelto_energy::ENERGY_FIELD_VERSION;
  record["origin"] = std::move(origin);
  // The key is present with a null value, which differs from leaving it out.
  record["energy_conf"] = nullptr;
  return record;
}

std::optional<Record> _wendra_danceability(const audio::SampleView& y, double sr) {
  const int limit = pcmgate::FFMPEG_AUDIO_LIMIT_SECONDS;
  const int rate = pcmgate::FFMPEG_SAMPLE_RATE;
  try {
    // The signal is not resampled here, so another rate gives no value.
    if (sr != rate || y.empty()) return std::nullopt;
    // Limits the work to the same number of seconds whether or not the whole track was decoded.
    const detail::PrefixView head = detail::prefix(y, detail::seconds_to_samples(limit, sr));
    const std::vector<float> pcm = head.view.mono_f32();
    const auto raw = zelto_danceability::dfa_raw(std::span<const float>(pcm), sr);
    const auto level = zelto_danceability::dance_level(raw ? std::optional<double>(raw->raw) : std::nullopt);
    if (!level) return std::nullopt;
    const double rounded = textfmt::round_to(*level, 2);
    // The range is tested after rounding, so 10.004 counts as 10.0 and is kept, while 10.006
    // becomes 10.01 and is dropped.
    if (!std::isfinite(rounded) || rounded < 1.0 || rounded > 10.0) return std::nullopt;
    Record record = Record::object();
    record["danceability"] = rounded;
    record["dance_ver"] = zelto_danceability::DANCE_FIELD_VERSION;
    return record;
  } catch (const std::exception&) {
    // Danceability is an extra field, so a failure leaves it out and does not stop the analysis.
    return std::nullopt;
  }
}

}  // namespace analyze
