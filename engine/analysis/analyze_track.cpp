// The body of analyze_track: inputs and early results, the decode and BPM
// stage, key, energy and the choice among sources, and the track record with
// its field versions and log lines.
#include <cmath>
#include <regex>
#include <set>

#include "analysis/analyze.hpp"
#include "analysis/analyze_detail.hpp"
#include "analysis/keyhub.hpp"
#include "connectors/deckshelf.hpp"
#include "audio/pcmgate.hpp"
#include "core/textfmt.hpp"
#include "energy/zelto_energy.hpp"
#include "key/zelto_key_v6.hpp"
#include "tempo/zelto_bpm.hpp"

namespace analyze {

using detail::is_text;
using detail::member;
using detail::opt;
using detail::text;
using detail::to_float;
using detail::truthy;

namespace {

// The collaborators taken from the facade at the start of every call.
constexpr std::string_view kCollaborators[] = {
    "extract_from_tags",         "extract_from_filename",        "extract_energy_from_tags",
    "finite_or_none",            "compute_zelto_energy",         "compute_zelto_bpm",
    "compute_zelto_key",         "compute_zelto_key_multisegment", "apply_late_relative_consensus",
    "compute_zelto_key_v6",      "_normalize_metadata_source",   "_resolve_external_metadata",
    "_choose_bpm_for_source",    "_choose_key_for_source",       "_choose_energy_for_source",
    "_correct_bpm_with_sibling", "CAMELOT_TO_KEY",               "VALID_CAMELOT",
};

// "1A".."12B": a number 1 to 12 without a leading zero, then "A" or "B".
bool camelot_pattern(const Record& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  // The length test leaves one or two characters before the letter. "12B" gives "12" and passes,
  // while "0A", "01A" and "13A" fail on the number and "8a" fails on the lower-case letter.
  if (s.size() < 2 || s.size() > 3) return false;
  const char letter = s.back();
  if (letter != 'A' && letter != 'B') return false;
  const std::string number = s.substr(0, s.size() - 1);
  if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
  return number == "10" || number == "11" || number == "12";
}

// Both ends of the range are included. The type test comes first, so text or null gives false
// without reaching to_float; a boolean counts as a number.
bool in_bpm_range(const Record& v) {
  if (!(v.is_number() || v.is_boolean())) return false;
  const double x = to_float(v);
  return x >= METADATA_BPM_MIN && x <= METADATA_BPM_MAX;
}


bool same(const Record& a, const Record& b) { return a == b; }

// The file name without folder and last extension, by this platform's path rules.
std::string platform_title(const std::string& file_path) {
  // stem() drops the last extension alone, so "a.b.mp3" becomes "a.b".
  return std::filesystem::path(file_path).stem().string();
}

// Changes the bytes A to Z and leaves the rest as they are, so the bytes of UTF-8 letters survive
// and the result does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Matches the word anywhere in the title and in any ASCII case: "Song (EXTENDED Mix)" is extended.
bool is_extended(const std::string& title) { return lower_ascii(title).find("extended") != std::string::npos; }

// The key name of a code, or the value itself when the table has none.
Record key_name(const keyhub::Bindings& hub, const Record& cam) {
  // A value that is not text, null included, skips the table and comes back unchanged.
  if (cam.is_string()) {
    if (auto name = hub.CAMELOT_TO_KEY->find(cam.get_ref<const std::string&>())) return std::string(*name);
  }
  return cam;
}

// Builds the short record of a track answered without audio. Callers must have checked that bpm,
// cam and energy are not null, because bpm and energy are converted to numbers here. The record
// has no first beat, confidence or field versions, and conflict is false because no audio value
// was there to disagree.
Record early_record(const keyhub::Bindings& hub, const std::string& path, const std::string& title,
                    const Record& bpm, const Record& cam, const Record& energy, const Record& bpm_source,
                    const Record& key_source, const Record& energy_src) {
  Record r = Record::object();
  r["path"] = path;
  r["title"] = title;
  r["bpm"] = to_float(bpm);
  r["camelot"] = cam;
  r["key"] = key_name(hub, cam);
  r["energy"] = to_float(energy);
  r["bpm_source"] = bpm_source;
  r["key_source"] = key_source;
  r["energy_src"] = energy_src;
  r["conflict"] = false;
  r["is_extended"] = is_extended(title);
  return r;
}

Record failure_record(const std::string& path, const std::string& stem) {
  // Stands in for a track whose analysis threw. It keeps the path and title so that the caller can
  // still tell which file it was, and it carries no energy and no version fields.
  Record r = Record::object();
  r["path"] = path;
  r["title"] = stem;
  r["bpm"] = 0;
  r["key"] = "?";
  r["camelot"] = "?";
  r["is_extended"] = false;
  r["bpm_source"] = "error";
  r["key_source"] = "error";
  r["conflict"] = true;
  return r;
}

// `token` unless null or empty, else `fallback`.
Record or_token(const Record& token, std::string_view fallback) {
  return truthy(token) ? token : Record(std::string(fallback));
}

std::string percent(double confidence) {
  // A half goes to the even neighbour: 0.125 becomes 12.5 and then "12%". The cast to an integer
  // keeps std::to_string from printing decimals.
  return std::to_string(static_cast<long long>(textfmt::round_half_even(confidence * 100.0))) + "%";
}

// The audio energy of one track: the full-length stereo decode first, the
// shared decode's first 90 s when that gives nothing.
struct AudioEnergy {
  Record energy = nullptr;
  Record energy_src = nullptr;
  Record energy_conf = nullptr;
  Record energy_ver = nullptr;
  Record energy_profile = nullptr;
  // While this is false the record values above are all null, and callers keep the energy they
  // already had.
  bool found = false;
};

AudioEnergy audio_energy(const keyhub::Bindings& hub, const std::string& file_path, const audio::SampleView& y,
                         double sr) {
  std::optional<zelto_energy::V6EnergyResult> scored;
  bool full_profile = false;
  try {
    pcmgate::EnergyAudio full = hub.load_energy_audio(file_path);
    scored = hub.compute_zelto_energy(audio::SampleView(full.samples), full.sample_rate);
    // The profile counts only when the whole file was scored; a truncated decode may still give an
    // energy but loses its profile.
    full_profile = scored.has_value() && !full.truncated;
  } catch (const pcmgate::PcmgateError&) {
    // A failed stereo decode is not fatal here. Clearing the result sends control to the 90 s
    // attempt below; other exception types pass through to analyze_track.
    scored.reset();
    full_profile = false;
  }
  if (!scored) {
    // At 22,050 Hz, 90 s is 1,984,500 samples. This attempt never sets full_profile, so an energy
    // found here comes without a profile.
    const detail::PrefixView head = detail::prefix(y, detail::seconds_to_samples(90.0, sr));
    scored = hub.compute_zelto_energy(head.view, sr);
  }
  AudioEnergy out;
  if (!scored) return out;
  const Record answer = scored->to_json();
  out.found = true;
  // at() makes energy and energy_src mandatory: an answer without one of them throws instead of
  // giving a half-filled result.
  out.energy = answer.at("energy");
  out.energy_src = answer.at("energy_src");
  out.energy_conf = member(answer, "energy_conf");
  out.energy_ver = member(answer, "energy_ver");
  out.energy_profile = full_profile ? member(answer, "energy_profile") : Record(nullptr);
  return out;
}

}  // namespace

// Works in order of cost: metadata first, with three early exits, then one decode, then BPM, key
// and energy from audio, and last the choice between metadata and audio. Problems found before the
// try block reach the caller as exceptions; most later ones become a failure record.
Record analyze_track(const std::string& file_path, const TrackOptions& options) {
  // Collaborators of this call.
  const keyhub::Bindings hub = keyhub::bindings();
  // Checked before any work and outside the try block, so a missing collaborator reaches the
  // caller instead of looking like a track that could not be analyzed.
  keyhub::require(hub, kCollaborators);
  const LogFn& log_fn = options.log_fn;
  // Does nothing without a log function. Each message brings its own line end.
  const auto log = [&](const std::string& line) {
    if (log_fn) log_fn(line);
  };

  const std::string base = deckshelf::windows_safe_basename(file_path);
  // This stem is both the text searched for file-name metadata and the title of the full and
  // failure records.
  const std::string stem = std::filesystem::path(base).stem().string();
  const std::string& audio_engine = options.audio_engine;
  bool known_engine = false;
  for (std::string_view e : AUDIO_ENGINES) known_engine = known_engine || audio_engine == e;
  if (!known_engine) throw AnalysisError("unsupported_audio_engine");
  // The result is not used; the call matters for what it may throw, which reaches the caller
  // because the try block has not begun.
  if (audio_engine == "categorical") _current_categorical_revision(options.runtime_revision);
  _check_analysis_cancelled(options.cancelled);
  const bool wendra = audio_engine == WENDRA_AUDIO_ENGINE;
  // Declared outside the try block because the last handler reads it to choose between rethrowing
  // and a failure record.
  bool categorical_required = false;
  const bool trust_tags = options.trust_tags;

  try {
    // ---- What the file carries.
    const tagscope::MetadataTriple tags = hub.extract_from_tags(file_path);
    const tagscope::MetadataTriple named = hub.extract_from_filename(stem);
    const Record bpm_tg = opt(tags.bpm), cam_tg = opt(tags.camelot);
    const Record bpm_fn = opt(named.bpm), cam_fn = opt(named.camelot), fn_src = opt(named.source);
    // The two fields have opposite preferences: for BPM the tag beats the file name, for key the
    // file name beats the tag. With tag 8A and file name 9A, meta_camelot is 9A.
    const Record meta_bpm = truthy(bpm_tg) ? bpm_tg : bpm_fn;
    const Record meta_camelot = truthy(cam_fn) ? cam_fn : cam_tg;
    // These two source tokens must test the same values in the same order as the two choices
    // above, or a value would be labelled with the wrong origin.
    const Record meta_bpm_src = truthy(bpm_tg) ? Record("tag") : truthy(bpm_fn) ? fn_src : Record(nullptr);
    const Record meta_key_src = truthy(cam_fn) ? fn_src : truthy(cam_tg) ? Record("tag") : Record(nullptr);

    const std::string nb = hub._normalize_metadata_source(options.bpm_source);
    const std::string nk = hub._normalize_metadata_source(options.key_source);
    const std::string ne = hub._normalize_metadata_source(options.energy_source);
    const bool workflow = source_choice_test(nb, nk, ne);
    // External metadata is looked up only when the source choices ask for the workflow; otherwise
    // an empty object stands in and the workflow branches below are skipped.
    const Record external = workflow ? hub._resolve_external_metadata(file_path, {nb, nk, ne}) : Record::object();

    // A policy that is absent or empty counts as "smart".
    const bool smart_policy = !options.analysis_policy || options.analysis_policy->empty() ||
                              *options.analysis_policy == "smart";
    // The smart values are null unless the policy is smart and the value passes its range or
    // pattern test. Later stages read null as "metadata does not settle this field", so they need
    // not test the policy again.
    const Record smart_bpm = smart_policy && truthy(meta_bpm) && in_bpm_range(meta_bpm) ? meta_bpm : Record(nullptr);
    const Record smart_cam =
        smart_policy && truthy(meta_camelot) && camelot_pattern(meta_camelot) ? meta_camelot : Record(nullptr);
    // These hold values from the tags alone, never from the file name, which is why they can be
    // labelled "tag" without looking at a source token.
    Record bpm_from_tag = nullptr, cam_from_tag = nullptr;
    if (trust_tags) {
      if (truthy(bpm_tg) && in_bpm_range(bpm_tg)) bpm_from_tag = bpm_tg;
      if (truthy(cam_tg) && camelot_pattern(cam_tg)) cam_from_tag = cam_tg;
    }
    const Record energy_tag =
        trust_tags || smart_policy || workflow ? opt(hub.extract_energy_from_tags(file_path)) : Record(nullptr);

    // ---- Early results.
    if (!workflow && smart_policy && !smart_bpm.is_null() && !smart_cam.is_null() && !energy_tag.is_null()) {
      // All three fields are settled, so the track is answered without a decode. If even one were
      // missing, control would go on to the audio stages.
      log("    ℹ Metadata DJ confiable: BPM " + text(smart_bpm) + ", Key " + text(smart_cam) + ", Energy " +
          text(energy_tag) + "\n");
      return early_record(hub, file_path, platform_title(file_path), smart_bpm, smart_cam, energy_tag,
                          or_token(meta_bpm_src, "metadata"), or_token(meta_key_src, "metadata"), "tag");
    }
    // Under a policy other than smart the smart values are null, and this is the exit for trusted
    // tags. It needs the key in the tag itself; a key found only in the file name does not do.
    if (!workflow && trust_tags && !bpm_from_tag.is_null() && !cam_from_tag.is_null() && !energy_tag.is_null()) {
      log("    ℹ Usando tags ID3: BPM " + text(bpm_from_tag) + ", Key " + text(cam_from_tag) + ", Energy " +
          text(energy_tag) + "\n");
      return early_record(hub, file_path, platform_title(file_path), bpm_from_tag, cam_from_tag, energy_tag, "tag",
                          "tag", "tag");
    }
    Record wf_bpm = nullptr, wf_bpm_src = nullptr, wf_cam = nullptr, wf_key_src = nullptr;
    Record wf_energy = nullptr, wf_energy_src = nullptr;
    bool wf_bpm_ok = false;
    if (workflow) {
      // First pass of the source choice, with null as the audio candidate, to see whether metadata
      // alone can answer. If it cannot, the same three calls are made again after the audio stages
      // with the audio values filled in.
      auto b = hub._choose_bpm_for_source(nb, external, bpm_tg, bpm_fn, nullptr,
                                          bpm_tg.is_null() ? Record(nullptr) : Record("tag"),
                                          bpm_fn.is_null() ? Record(nullptr) : fn_src, nullptr);
      auto k = hub._choose_key_for_source(nk, external, cam_tg, cam_fn, nullptr,
                                          truthy(cam_tg) ? Record("tag") : Record(nullptr),
                                          truthy(cam_fn) ? fn_src : Record(nullptr), nullptr);
      auto e = hub._choose_energy_for_source(ne, external, energy_tag, nullptr);
      wf_bpm = b.value, wf_bpm_src = b.token, wf_cam = k.value, wf_key_src = k.token;
      wf_energy = e.value, wf_energy_src = e.token;
      if (!wf_bpm.is_null()) {
        const double x = to_float(wf_bpm);
        // Kept beyond this block: the categorical engine is skipped later only if this tempo is
        // usable, not merely present.
        wf_bpm_ok = x >= METADATA_BPM_MIN && x <= METADATA_BPM_MAX;
      }
      const bool wf_cam_ok = wf_cam.is_string() && hub.VALID_CAMELOT->contains(wf_cam.get<std::string>());
      if (wf_bpm_ok && wf_cam_ok && !wf_energy.is_null()) {
        log("    ℹ Workflow DJ completo sin audio: BPM " + text(wf_bpm) + " (" + text(wf_bpm_src) + "), Key " +
            text(wf_cam) + " (" + text(wf_key_src) + "), E:" + text(wf_energy) + " (" + text(wf_energy_src) +
            ")\n");
        // The chosen tokens go into the record as they are, so it shows where each field came
        // from.
        return early_record(hub, file_path, stem, wf_bpm, wf_cam, wf_energy, wf_bpm_src, wf_key_src, wf_energy_src);
      }
    }

    // ---- What the audio stages must do.
    std::optional<std::set<std::string>> needed_set;
    // An absent or empty list means every stage runs. With {"key"}, run_key is true and the BPM
    // and energy stages are skipped.
    if (options.needed && !options.needed->empty()) needed_set.emplace(options.needed->begin(), options.needed->end());
    bool run_bpm = !needed_set || needed_set->count("bpm");
    const bool run_key = !needed_set || needed_set->count("key");
    const bool run_energy = !needed_set || needed_set->count("energy");
    if (audio_engine == "categorical" && run_bpm) {
      // A workflow BPM only stands in for the engine when it is a usable tempo,
      // like the tag and smart values.
      Record metadata_bpm = nullptr;
      if (workflow) {
        metadata_bpm = wf_bpm_ok ? wf_bpm : Record(nullptr);
      } else if (trust_tags && !bpm_from_tag.is_null()) {
        metadata_bpm = bpm_from_tag;
      } else {
        metadata_bpm = smart_bpm;
      }
      // A usable metadata tempo makes the categorical engine unnecessary. The other engines still
      // run in that case, and their tempo serves for the alternate BPM and the conflict test.
      if (!metadata_bpm.is_null()) run_bpm = false;
    }
    // From here on this means the categorical engine will really run. It changes what is decoded,
    // lets a null BPM stay null, and makes failures reach the caller.
    categorical_required = audio_engine == "categorical" && run_bpm;

    // ---- Decode.
    // When the energy will come from the audio, its stereo decode is the
    // second output of the mono decode's run: one decoder run per track.
    const bool energy_tag_taken = (trust_tags || smart_policy) && !energy_tag.is_null();
    const bool audio_energy_expected = run_energy && (!energy_tag_taken || (workflow && ne == "audio"));
    std::optional<pcmgate::ScopedSharedDecode> shared_decode;
    // Has to be in place before _load_analysis_audio runs. It lives until the try block ends, so
    // it still covers the audio_energy calls further down.
    if (audio_energy_expected) shared_decode.emplace(file_path);
    AnalysisAudio decoded;
    Record trim_start = nullptr;
    bool rhythm_complete = false;
    // The categorical engine works from the file path, so a run that needs nothing but its BPM
    // skips this decode and leaves the samples empty and trim_start null.
    if (run_key || run_energy || (run_bpm && !categorical_required)) {
      // The tempo engines fed from this decode ask for the full length, and so does the key stage
      // of the Wendra engine; the other key path looks at the first 90 s only.
      const bool full = (run_bpm && !categorical_required) || (wendra && run_key);
      decoded = _load_analysis_audio(file_path, full);
      rhythm_complete = decoded.covered;
      trim_start = pcmgate::silence_trim_start(audio::SampleView(decoded.samples), decoded.sample_rate,
                                               SILENCE_TOP_DB);
    }
    // A view into decoded.samples, as is whole_track below: decoded must not be reassigned or
    // resized while the stages run.
    const audio::SampleView y(decoded.samples);
    const double sr = decoded.sample_rate;

    std::optional<double> hint_bpm;
    if (smart_policy || trust_tags) {
      // A trusted tag tempo is the first choice for the hint, then the tag or file-name value.
      // With neither the smart policy nor trusted tags there is no hint, and the estimate rests on
      // audio alone.
      if (truthy(bpm_from_tag)) {
        hint_bpm = to_float(bpm_from_tag);
      } else if (truthy(meta_bpm)) {
        hint_bpm = to_float(meta_bpm);
      }
    }

    // ---- BPM.
    Record audio_bpm = nullptr, fold_sibling = nullptr, bpm_ver_from_plugin = nullptr, rhythm = nullptr;
    Record categorical = nullptr, categorical_origin = nullptr, tempo_change = nullptr;
    Record audio_bpm_engine = "audio";
    Record first_beat = categorical_required ? Record(nullptr) : trim_start;
    if (run_bpm) {
      std::optional<Record> scored;
      if (categorical_required) {
        scored = _categorical_bpm(file_path, options.model_directory, options.model_identity, options.progress,
                                  options.cancelled, options.runtime_revision);
      } else if (wendra) {
        scored = _wendra_bpm(y, sr, hub.compute_zelto_bpm, hint_bpm, rhythm_complete);
      } else if (auto estimate = hub.compute_zelto_bpm(y, sr, hint_bpm, true)) {
        scored = estimate->to_json();
      }
      // When the engine finds nothing, every audio BPM variable keeps its null start value, and
      // the stages below treat null as "no audio tempo".
      if (scored && !scored->is_null()) {
        Record& p = *scored;
        audio_bpm = p.at("bpm");
        fold_sibling = member(p, "bpm_alt");
        audio_bpm_engine = truthy(member(p, "bpm_source")) ? member(p, "bpm_source") : Record("audio");
        bpm_ver_from_plugin = member(p, "bpm_ver");
        rhythm = member(p, "rhythm");
        categorical = member(p, "categorical");
        categorical_origin = member(p, "origin");
        tempo_change = member(p, "tempo_change");
        // The engine's claim of a complete rhythm holds only if the decode also covered the track:
        // an engine's true over a partial decode is stored as false.
        if (rhythm.is_object()) rhythm["complete"] = rhythm_complete && truthy(member(rhythm, "complete"));
        if (!member(p, "first_beat").is_null()) first_beat = to_float(p.at("first_beat"));
      }
    }

    // ---- Key from audio.
    Record audio_camelot = nullptr, audio_camelot_alt = nullptr, key_ver_from_plugin = nullptr, key_fallback = nullptr;
    double key_confidence = 0.0;
    Record audio_key_engine = "audio";
    if (run_key) {
      // The network estimator decodes the whole track by itself. When the
      // shared decode already holds the whole track (the same mono 22,050 Hz
      // decode), it is handed over instead of decoding the file a second time.
      const std::span<const float> whole_track =
          rhythm_complete ? std::span<const float>(decoded.samples) : std::span<const float>();
      const FileKeyFn v6_key_fn = [&](const std::filesystem::path& p) {
        return hub.compute_zelto_key_v6(p, whole_track);
      };
      std::optional<Record> scored_key;
      if (wendra) {
        // This path gets all decoded samples, the other one the first 90 s. Both get v6_key_fn,
        // which captures local variables by reference and must not be kept after the call.
        scored_key = _wendra_audio_key(file_path, y, sr, hub.compute_zelto_key, hub.compute_zelto_key_multisegment,
                                       hub.apply_late_relative_consensus, v6_key_fn);
      } else {
        const detail::PrefixView head = detail::prefix(y, detail::seconds_to_samples(90.0, sr));
        scored_key = _compute_audio_key(file_path, head.view, sr, hub.compute_zelto_key,
                                        hub.compute_zelto_key_multisegment, hub.apply_late_relative_consensus,
                                        v6_key_fn);
      }
      if (scored_key && !scored_key->is_null()) {
        const Record& k = *scored_key;
        audio_camelot = member(k, "camelot");
        audio_camelot_alt = member(k, "camelot_alt");
        // A missing or zero confidence becomes 0.0, the lowest trust when audio and metadata
        // disagree on the key.
        key_confidence = truthy(member(k, "key_conf")) ? to_float(k.at("key_conf")) : 0.0;
        audio_key_engine = truthy(member(k, "key_source")) ? member(k, "key_source") : Record("audio");
        key_ver_from_plugin = member(k, "key_ver");
        // Being non-null is the flag that the v4 fallback gave the key, so a fallback without a
        // stated reason needs the text "error" here.
        if (is_text(member(k, "key_fallback"), "v4")) key_fallback = or_token(member(k, "key_fallback_reason"), "error");
      }
    }

    // ---- Final BPM.
    Record bpm, bpm_src;
    // For BPM the trusted tag comes before the smart value; for key, below, the smart value comes
    // first. With both switched on, tag key 8A and file-name key 9A, the key is 9A.
    if (trust_tags && !bpm_from_tag.is_null()) {
      bpm = bpm_from_tag;
      bpm_src = "tag";
      log("    ℹ BPM del tag: " + text(bpm_from_tag) + "\n");
    } else if (smart_bpm.is_null()) {
      // May be null when no tempo was found or the stage did not run; the clean-up stage deals
      // with that.
      bpm = audio_bpm;
      bpm_src = audio_bpm_engine;
    } else {
      bpm = smart_bpm;
      bpm_src = or_token(meta_bpm_src, "metadata");
      // The distance decides only whether a line is logged. The metadata tempo wins either way.
      if (!audio_bpm.is_null() && std::fabs(to_float(smart_bpm) - to_float(audio_bpm)) > BPM_CONFLICT_DISTANCE) {
        log("    ℹ BPM metadata " + text(smart_bpm) + " difiere del audio " + text(audio_bpm) +
            " → usamos metadata DJ\n");
      }
    }

    // ---- Final key.
    Record cam, key_src;
    const std::string conf_text = percent(key_confidence);
    if (!smart_cam.is_null()) {
      cam = smart_cam;
      key_src = or_token(meta_key_src, "metadata");
      if (!audio_camelot.is_null() && !same(audio_camelot, smart_cam)) {
        log("    ℹ Key metadata " + text(smart_cam) + " difiere del audio " + text(audio_camelot) + " (confianza " +
            conf_text + ") → usamos metadata DJ\n");
      }
    } else if (trust_tags && !cam_from_tag.is_null()) {
      cam = cam_from_tag;
      key_src = "tag";
      log("    ℹ Key del tag: " + text(cam_from_tag) + "\n");
    } else if (!smart_policy && !trust_tags) {
      // With both metadata policies off, tags and file name are not consulted: without an audio
      // key the answer is "?", even if the file carries one.
      const bool have = truthy(audio_camelot) && audio_camelot.is_string();
      cam = have ? audio_camelot : Record("?");
      key_src = have ? audio_key_engine : Record("low_confidence");
    } else if (audio_camelot.is_null() && !meta_camelot.is_null()) {
      // Reached when the metadata key was not accepted as a smart or trusted value. It may come
      // from the file name too, though the token says "tag_fallback".
      cam = meta_camelot;
      key_src = "tag_fallback";
      log("    ⚠ Key no detectada en audio → usamos tag del archivo: " + text(meta_camelot) + "\n");
    } else if (audio_camelot.is_null()) {
      cam = "?";
      key_src = "low_confidence";
      log("    ⚠ Key no detectada con confianza (audio sin armonía clara)\n");
    } else if (meta_camelot.is_null() || same(meta_camelot, audio_camelot)) {
      cam = audio_camelot;
      key_src = audio_key_engine;
    } else {
      const std::string head = "    ℹ Tag del archivo: " + text(meta_camelot) + " | Audio detecta: " +
                               text(audio_camelot) + " (confianza " + conf_text + ") → usamos ";
      // Audio and metadata disagree, so confidence decides. Below the low limit the metadata key
      // wins; from the low to the high limit, both included, the audio key wins as "audio_mixed";
      // above the high limit it carries the engine's own token. That token matters later, since
      // the plugin's key version is stored only when the source equals the engine token.
      if (key_confidence < KEY_AUDIO_TRUST_LOW) {
        cam = meta_camelot;
        key_src = "tag_fallback";
        log(head + text(meta_camelot) + "\n");
      } else {
        cam = audio_camelot;
        key_src = key_confidence > KEY_AUDIO_TRUST_HIGH ? audio_key_engine : Record("audio_mixed");
        log(head + text(audio_camelot) + "\n");
      }
    }

    // ---- Note on a metadata BPM that the audio overruled.
    if (log_fn && !audio_bpm.is_null() && smart_bpm.is_null() && !(trust_tags && !bpm_from_tag.is_null()) &&
        !meta_bpm.is_null() && std::fabs(to_float(meta_bpm) - to_float(audio_bpm)) > BPM_CONFLICT_DISTANCE) {
      // An audio tempo can overrule metadata when, for instance, the policy is not smart or the
      // metadata tempo is out of range.
      log("    ℹ Tu archivo dice " + text(meta_bpm) + " BPM, el audio es " + text(audio_bpm) + " BPM — usamos " +
          text(audio_bpm) + "\n");
    }

    // ---- Energy.
    Record energy = nullptr, energy_src = "audio", energy_conf = nullptr, energy_ver_from_plugin = nullptr;
    Record energy_profile = nullptr;
    std::optional<AudioEnergy> from_audio;
    // Copies what describes the measurement but not the value or its source, because under a
    // workflow the source choice decides those two.
    const auto take_audio_energy = [&](const AudioEnergy& a) {
      energy_conf = a.energy_conf;
      energy_ver_from_plugin = a.energy_ver;
      energy_profile = a.energy_profile;
    };
    if ((trust_tags || smart_policy) && !energy_tag.is_null()) {
      energy = energy_tag;
      energy_src = "tag";
      log("    ℹ Energía del tag: " + text(energy_tag) + "\n");
    }
    if (is_text(energy_src, "audio") && run_energy) {
      // Once from_audio is set, even with found false, the workflow stage reuses it instead of
      // measuring a second time.
      from_audio = audio_energy(hub, file_path, y, sr);
      if (from_audio->found) {
        energy = from_audio->energy;
        energy_src = from_audio->energy_src;
        take_audio_energy(*from_audio);
      }
    }

    // ---- Source policy.
    if (workflow) {
      // The audio candidate of the energy choice is always an audio energy:
      // when the tag energy was taken above, the audio energy is computed
      // here, so that a tag value never comes out labelled as audio.
      Record audio_energy_value = nullptr;
      if (from_audio) {
        audio_energy_value = from_audio->found ? from_audio->energy : Record(nullptr);
      } else if (ne == "audio" && run_energy) {
        from_audio = audio_energy(hub, file_path, y, sr);
        if (from_audio->found) {
          audio_energy_value = from_audio->energy;
          take_audio_energy(*from_audio);
        }
      }
      // Second pass, now with the audio candidates. Its results replace the BPM, key and energy
      // picked above, nulls included.
      auto b = hub._choose_bpm_for_source(nb, external, bpm_tg, bpm_fn, audio_bpm,
                                          bpm_tg.is_null() ? Record(nullptr) : Record("tag"),
                                          bpm_fn.is_null() ? Record(nullptr) : fn_src, audio_bpm_engine);
      auto k = hub._choose_key_for_source(nk, external, cam_tg, cam_fn, audio_camelot,
                                          truthy(cam_tg) ? Record("tag") : Record(nullptr),
                                          truthy(cam_fn) ? fn_src : Record(nullptr), audio_key_engine);
      auto e = hub._choose_energy_for_source(ne, external, energy_tag, audio_energy_value);
      bpm = b.value, bpm_src = b.token, cam = k.value, key_src = k.token, energy = e.value, energy_src = e.token;
      // The categorical engine ran because the chosen BPM is not a usable
      // tempo: its tempo takes the place of that value, as it does for an
      // out-of-range tag or file-name BPM under the other policies. (Other
      // engines keep the chosen value, marked unusable by its version 0.)
      if (categorical_required && !bpm.is_null() && !audio_bpm.is_null() && !in_bpm_range(bpm)) {
        bpm = audio_bpm;
        bpm_src = audio_bpm_engine;
      }
      log("    ℹ Workflow DJ: BPM desde " + text(bpm_src) + ", Key desde " + text(key_src) + ", Energía desde " +
          text(energy_src) + "\n");
    }

    // ---- Clean-up of key and BPM.
    const Record key_display = cam.is_null() ? Record(nullptr) : key_name(hub, cam);
    if (cam.is_null()) {
      cam = "?";
      key_src = "low_confidence";
    }
    // A missing tempo becomes 0 with source "error", except after the categorical engine, where
    // null is kept.
    if (bpm.is_null() && !categorical_required) {
      bpm = 0;
      bpm_src = "error";
    }

    // ---- Alternate BPM.
    Record bpm_alt = nullptr;
    if (truthy(bpm) && !audio_bpm.is_null() && !same(audio_bpm, bpm)) {
      const double a = to_float(audio_bpm), b = to_float(bpm);
      // Looks for an audio tempo at double or half the chosen one, within less than 1 BPM. Chosen
      // 128 and audio 64.4 differ from the half, 64, by 0.4, so 64.4 becomes the alternate; audio
      // 100 matches neither.
      if (std::fabs(a - 2.0 * b) < 1.0 || std::fabs(a - 0.5 * b) < 1.0) bpm_alt = a;
    }
    // The engine's own second candidate is used only when the test above found nothing and it
    // differs from the final BPM.
    if (bpm_alt.is_null() && !fold_sibling.is_null() && truthy(bpm) && !same(fold_sibling, bpm)) {
      bpm_alt = to_float(fold_sibling);
    }

    // ---- Conflict.
    bool conflict = false;
    if (smart_policy && !workflow) {
      // A conflict needs both a metadata and an audio value. Tempos may differ up to the allowed
      // distance, whereas any difference between key codes counts.
      const bool bpm_conflict = !smart_bpm.is_null() && !audio_bpm.is_null() &&
                                std::fabs(to_float(smart_bpm) - to_float(audio_bpm)) > BPM_CONFLICT_DISTANCE;
      const bool key_conflict = !smart_cam.is_null() && !audio_camelot.is_null() && !same(smart_cam, audio_camelot);
      conflict = bpm_conflict || key_conflict;
    }

    // ---- Summary line.
    if (log_fn) {
      const char* label = workflow                                                ? "[workflow]"
                          : (is_text(bpm_src, "tag") || is_text(key_src, "tag")) ? "[tag]"
                                                                                  : "[audio]";
      log("    " + text(bpm) + " BPM  ·  " + text(cam) + "  ·  E:" + text(energy) + "  " + label + "  [BPM:" +
          text(bpm_src) + " | Key:" + text(key_src) + " | E:" + text(energy_src) + "]\n");
    }

    // ---- First beat.
    if (run_bpm && !first_beat.is_null() && truthy(audio_bpm) && !wendra) {
      // Works with the audio tempo even when metadata supplied the final BPM, since the beat is
      // looked for in the samples.
      first_beat = _refine_first_beat(y, sr, audio_bpm, first_beat);
    }

    // ---- Track record.
    Record r = Record::object();
    r["path"] = file_path;
    r["title"] = stem;
    r["bpm"] = bpm;
    r["key"] = key_display;
    r["camelot"] = cam;
    r["first_beat"] = first_beat;
    r["is_extended"] = is_extended(stem);
    r["bpm_source"] = bpm_src;
    r["key_source"] = key_src;
    r["energy_src"] = energy_src;
    // Describes the audio key even when the final key came from metadata, and is 0.0 when the
    // audio gave none.
    r["key_conf"] = audio_camelot.is_null() ? 0.0 : key_confidence;
    r["key_confidence"] = r["key_conf"];
    r["conflict"] = conflict;
    // Compares source tokens, not tempos. Rhythm, tempo change and the engine's version describe
    // the audio tempo, so they are stored only when that tempo was chosen; an equal value from a
    // tag does not qualify.
    const bool bpm_is_audio = same(bpm_src, audio_bpm_engine);
    if (!rhythm.is_null() && bpm_is_audio) r["rhythm"] = rhythm;
    if (!categorical.is_null()) {
      r["categorical"] = categorical;
      r["bpm_origin"] = categorical_origin;
    }
    if (!tempo_change.is_null() && bpm_is_audio) r["tempo_change"] = tempo_change;
    const std::optional<double> energy_value = hub.finite_or_none(energy);
    // An energy that is null or not finite leaves the field out of the record, and its version
    // below is then 0.
    if (energy_value) r["energy"] = textfmt::round_to(*energy_value, 1);
    if (!energy_conf.is_null()) r["energy_conf"] = energy_conf;
    if (is_text(energy_src, "audio") && !energy_profile.is_null()) r["energy_profile"] = energy_profile;
    if (!bpm_alt.is_null()) r["bpm_alt"] = bpm_alt;
    // Compares the key codes themselves, so a metadata key equal to the audio key also gets the
    // audio's alternate.
    if (truthy(audio_camelot_alt) && same(cam, audio_camelot)) r["camelot_alt"] = audio_camelot_alt;

    // ---- Field versions.
    const int bpm_field_version = zelto_bpm::BPM_FIELD_VERSION;
    const int key_field_version = zelto_key_v6::KEY_FIELD_VERSION;
    const int energy_field_version = zelto_energy::ENERGY_FIELD_VERSION;
    const int tag_energy_field_version = zelto_energy::TAG_ENERGY_FIELD_VERSION;
    bool bpm_usable = false;
    if (!bpm.is_null()) {
      try {
        // The conversion can throw on a value that is no number. Caught here, it costs the BPM its
        // version instead of costing the track its whole record.
        const double x = to_float(bpm);
        bpm_usable = x >= METADATA_BPM_MIN && x <= METADATA_BPM_MAX;
      } catch (const std::invalid_argument&) {
        bpm_usable = false;
      }
    }
    const bool key_usable = truthy(cam) && !is_text(cam, "?");
    const bool key_is_audio = same(key_src, audio_key_engine);
    // This case comes first and does not ask whether the tempo is in range: a categorical BPM
    // always gets the categorical version.
    if (!categorical.is_null() && bpm_is_audio) {
      r["bpm_ver"] = CATEGORICAL_BPM_FIELD_VERSION;
    } else if (bpm_usable && !bpm_ver_from_plugin.is_null() && bpm_is_audio) {
      r["bpm_ver"] = detail::to_int(bpm_ver_from_plugin);
    } else {
      // A usable tempo without an engine version, such as one from a tag, gets the current field
      // version; 0 marks a tempo outside the accepted range or absent.
      r["bpm_ver"] = bpm_usable ? bpm_field_version : 0;
    }
    if (key_usable && !key_ver_from_plugin.is_null() && key_is_audio) {
      r["key_ver"] = detail::to_int(key_ver_from_plugin);
    } else {
      r["key_ver"] = key_usable ? key_field_version : 0;
    }
    if (!key_fallback.is_null() && key_is_audio) {
      r["key_fallback"] = "v4";
      r["key_fallback_reason"] = key_fallback;
    }
    if (energy_value && !energy_ver_from_plugin.is_null() && is_text(energy_src, "audio")) {
      r["energy_ver"] = detail::to_int(energy_ver_from_plugin);
    } else if (energy_value) {
      // Energies from audio and from other sources have separate version numbers, so either kind
      // can be told apart and renewed on its own.
      r["energy_ver"] = is_text(energy_src, "audio") ? energy_field_version : tag_energy_field_version;
    } else {
      r["energy_ver"] = 0;
    }
    return r;
  } catch (const pcmgate::PcmgateError&) {
    // These two types are caught ahead of std::exception so that decoder failures and
    // interruptions reach the caller unchanged and are not turned into a failure record.
    throw;
  } catch (const AnalysisInterrupted&) {
    throw;
  } catch (const std::exception& e) {
    // When the categorical engine was required, an error is passed on rather than hidden behind a
    // record with BPM 0. For other engines the error is logged and this one track gets the failure
    // record.
    if (categorical_required) throw;
    log(std::string("  ⚠ No se pudo analizar el audio: ") + e.what() + "\n");
    return failure_record(file_path, stem);
  }
}

}  // namespace analyze
