// The body of analyze_track: source policies, early records, the choice
// between metadata and audio, log lines, field versions and the failure
// record. Every collaborator is replaced through the facade by one small
// world whose answers each case sets.
#include <algorithm>

#include <gtest/gtest.h>

#include "analysis/analyze.hpp"
#include "analysis/keyhub.hpp"
#include "audio/pcmgate.hpp"
#include "core/textfmt.hpp"
#include "key/zelto_key_v6.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using analyze::Record;
using zelto_key::KeyResult;

// Fields down to decode_fails are the answers a case sets, the rest are counts and captures.
// Nothing resets the counts between runs, so a case that runs one world twice sees totals.
struct World {
  // What the file carries.
  tagscope::MetadataTriple tags;
  // Returned by extract_from_filename whatever the path says, so the literal path of a case never
  // supplies a BPM or key by itself.
  tagscope::MetadataTriple name;
  std::optional<double> tag_energy;
  Record external = Record::object();
  // What the audio gives.
  double seconds = 60.0;
  // Empty means the estimator abstains: compute_zelto_bpm then returns no record at all, rather
  // than one with a zero tempo.
  std::optional<double> audio_bpm = 128.0;
  std::optional<double> fold = std::nullopt;
  std::optional<KeyResult> v6_key;
  // A non-empty text wins over v6_key: the stub throws KeyV6Unavailable with it, and the text is
  // later expected as key_fallback_reason.
  std::string v6_error;
  std::optional<KeyResult> legacy_key;
  bool legacy_throws = false;
  std::optional<double> energy = 7.25;
  bool energy_decode_fails = false, energy_truncated = false;
  bool decode_fails = false;
  // What happened.
  int tag_reads = 0, decodes = 0, energy_decodes = 0, energy_runs = 0;
  // Row count seen by the latest energy run. It tells which decode fed the energy, since the
  // stubbed decodes have different lengths.
  std::size_t energy_rows = 0;
  // Written on each estimator call, also with an empty value. If the estimator is not called, the
  // hint of an earlier run stays here.
  std::optional<double> hint;

  // The stubs hold a pointer to this world and read its fields when called, so fields may change
  // while the guard lives, but the world must outlive the guard and must not move.
  keyhub::ScopedBindings install() {
    return keyhub::ScopedBindings([this](keyhub::Bindings& b) {
      // The comma operator counts the read first and then returns the tags, so a count of zero
      // proves that the tags were never asked for.
      b.extract_from_tags = [this](const fs::path&) { return ++tag_reads, tags; };
      b.extract_from_filename = [this](std::string_view) { return name; };
      b.extract_energy_from_tags = [this](const fs::path&) { return tag_energy; };
      b._resolve_external_metadata = [this](const fs::path&, const std::vector<std::string>& choices) {
        Record out = Record::object();
        // Copies just the sources asked for, matched by exact name. With external holding
        // "serato", the choice "Serato" would give an empty object here.
        for (const auto& c : choices) {
          if (external.contains(c)) out[c] = external[c];
        }
        return out;
      };
      // Silence at 22050 Hz: the default 60 s makes 1,323,000 samples. The content does not
      // matter, because the estimators are stubbed too; the length does matter when the energy
      // falls back to this audio.
      const auto samples = [this] { return std::vector<float>(static_cast<std::size_t>(seconds * 22050), 0.0f); };
      b.load_rhythm_audio = [this, samples](const fs::path&) {
        // Both shared loaders add to the same counter, so a case can expect one decode without
        // caring which of the two was used. Counting comes before the throw, so failed attempts
        // count as well.
        ++decodes;
        if (decode_fails) throw pcmgate::PcmgateError("ffmpeg_decode_failed");
        return pcmgate::RhythmAudio{samples(), 22050, true};
      };
      b.load_audio = [this, samples](const fs::path&) {
        ++decodes;
        if (decode_fails) throw pcmgate::PcmgateError("ffmpeg_decode_failed");
        return pcmgate::MonoAudio{samples(), 22050};
      };
      b.load_energy_audio = [this](const fs::path&) {
        ++energy_decodes;
        if (energy_decode_fails) throw pcmgate::PcmgateError("ffmpeg_timeout");
        pcmgate::EnergyAudio a;
        // 200 s of stereo, 4,410,000 rows, so it cannot be confused with the 1,984,500 rows of a
        // 90 s excerpt.
        a.samples = zelto_energy_v5::StereoMatrix::Zero(22050 * 200, 2);
        a.truncated = energy_truncated;
        return a;
      };
      b.compute_zelto_bpm = [this](const audio::SampleView&, double, std::optional<double> h, bool) {
        // Kept before the answer is chosen, so the hint is seen even when the estimator abstains.
        hint = h;
        std::optional<zelto_bpm::TempoRecord> out;
        if (audio_bpm) {
          out.emplace();
          out->bpm = *audio_bpm;
          out->bpm_alt = fold;
          out->bpm_ver = 7;
          out->first_beat = 0.25;
          // Says complete on purpose: the full record is expected to say false, which shows that
          // analyze_track decides this flag itself and does not pass the estimator's on.
          out->rhythm = Record::parse(R"({"schema": "zelto.rhythm@1", "complete": true})");
        }
        return out;
      };
      b.compute_zelto_key_v6 = [this](const fs::path&, std::span<const float>) -> std::optional<KeyResult> {
        if (!v6_error.empty()) throw zelto_key_v6::KeyV6Unavailable(v6_error);
        return v6_key;
      };
      b.compute_zelto_key = [this](const audio::SampleView&, double) -> std::optional<KeyResult> {
        if (legacy_throws) throw std::runtime_error("chroma failed");
        return legacy_key;
      };
      b.compute_zelto_energy = [this](const audio::SampleView& y, double) {
        ++energy_runs;
        energy_rows = y.rows();
        std::optional<zelto_energy::V6EnergyResult> r;
        if (energy) {
          r.emplace();
          r->energy = *energy;
          r->origin.model_sha256 = "e";
          r->energy_profile = std::array<double, 3>{6.0, 7.0, 8.0};
        }
        return r;
      };
      // Offers no refined phase, so a first_beat of 0.25 in a record is the estimator's own.
      b.refine_phase = [](const audio::SampleView&, double, double) { return std::optional<double>(); };
    });
  }
};

// The key name "K" is deliberately not a real one. Records are expected to say "A minor" for 8A,
// so a "K" in a record would mean that the name was copied instead of derived from the Camelot
// code.
KeyResult track_key(const std::string& cam, double conf, int ver = 6, std::optional<std::string> alt = std::nullopt) {
  KeyResult k;
  k.key = "K";
  k.mode = "minor";
  k.camelot = cam;
  k.key_conf = conf;
  k.key_ver = ver;
  k.camelot_alt = std::move(alt);
  return k;
}

struct Outcome {
  Record record;
  std::vector<std::string> lines;
};

// Installs the world for this one call, so a case can change fields and run again. Any log_fn in
// the options is replaced. If analyze_track throws, the guard is released but the collected lines
// are lost with the local Outcome; cases that need them call analyze_track directly.
Outcome run(World& w, analyze::TrackOptions options = {}, const std::string& path = "/music/Artist - Title.mp3") {
  auto guard = w.install();
  Outcome out;
  options.log_fn = [&](const std::string& line) { out.lines.push_back(line); };
  out.record = analyze::analyze_track(path, options);
  return out;
}

analyze::TrackOptions policy(const std::string& p, bool trust = false) {
  analyze::TrackOptions o;
  o.analysis_policy = p;
  o.trust_tags = trust;
  return o;
}

tagscope::MetadataTriple triple(std::optional<int> bpm, std::optional<std::string> cam, const char* src) {
  return {bpm, std::move(cam), std::string(src)};
}

// ---------------------------------------------------------------- entry checks

TEST(AnalyzeTrack, EntryChecksComeBeforeTheFileIsRead) {
  World w;
  // Names with capitals or a trailing blank are refused as they stand, with the same message as an
  // unknown name.
  for (const char* engine : {"Auto", "wendra ", "deep", "Wendra"}) {
    analyze::TrackOptions o;
    o.audio_engine = engine;
    try {
      run(w, o);
      ADD_FAILURE() << engine;
    } catch (const analyze::AnalysisError& e) {
      EXPECT_STREQ(e.what(), "unsupported_audio_engine");
    }
  }
  bool asked = false;
  analyze::TrackOptions o;
  o.audio_engine = "categorical";
  o.runtime_revision = 6;
  // The assignment is also the return value: being asked sets the flag and requests cancellation
  // at once.
  o.cancelled = [&] { return asked = true; };
  EXPECT_THROW(run(w, o), analyze::AnalysisError);
  // The bad revision must be refused before the cancel callback is polled. The flag proves that
  // order, which the exception type alone would not.
  EXPECT_FALSE(asked);
  // With no revision demanded the options pass, so the same callback now gets its turn and ends
  // the call, still before any tag read.
  o.runtime_revision = nullptr;
  EXPECT_THROW(run(w, o), analyze::AnalysisInterrupted);
  EXPECT_EQ(w.tag_reads, 0);

  // A collaborator missing from the facade ends the call before the guard.
  auto guard = w.install();
  // Stacked on the world's guard, and destroyed before it. Clearing one name is enough for the
  // call to fail with an error that spells the name out.
  keyhub::ScopedBindings missing([](keyhub::Bindings& b) { b._choose_key_for_source = nullptr; });
  try {
    analyze::analyze_track("/music/a.mp3");
    ADD_FAILURE() << "no error";
  } catch (const keyhub::LoadError& e) {
    EXPECT_STREQ(e.what(), "missing name: deckshelf._choose_key_for_source");
  }
  EXPECT_EQ(w.tag_reads, 0);
}

// ---------------------------------------------------------------- early records

TEST(AnalyzeTrack, SmartAndTrustedTagEarlyRecords) {
  World w;
  w.tags = triple(128, "8A", "tags");
  w.tag_energy = 7.0;
  Outcome r = run(w);
  // Comparing the dumped text pins the order of the fields as well as their values. The integer
  // 128 from the tags must come out as 128.0, while the log line keeps 128.
  EXPECT_EQ(textfmt::dump_json(r.record),
            R"({"path": "/music/Artist - Title.mp3", "title": "Artist - Title", "bpm": 128.0, "camelot": "8A", )"
            R"("key": "A minor", "energy": 7.0, "bpm_source": "tag", "key_source": "tag", "energy_src": "tag", )"
            R"("conflict": false, "is_extended": false})");
  EXPECT_EQ(r.lines, std::vector<std::string>{"    ℹ Metadata DJ confiable: BPM 128, Key 8A, Energy 7.0\n"});
  EXPECT_EQ(w.decodes + w.energy_decodes, 0);

  // Tags first for the BPM, the file name first for the key.
  w.tags = triple(128, "5A", "tags");
  w.name = triple(124, "8A", "nombre");
  // The sources disagree on both fields, so each choice is visible: BPM 128 from the tags over 124
  // from the name, key 8A from the name over 5A from the tags.
  r = run(w);
  EXPECT_EQ(r.record["bpm"], 128.0);
  EXPECT_EQ(r.record["bpm_source"], "tag");
  EXPECT_EQ(r.record["camelot"], "8A");
  EXPECT_EQ(r.record["key_source"], "nombre");

  // Trusted tags with the smart policy off.
  w.name = {};
  r = run(w, policy("audio", true));
  EXPECT_EQ(r.record["camelot"], "5A");
  EXPECT_EQ(r.lines, std::vector<std::string>{"    ℹ Usando tags ID3: BPM 128, Key 5A, Energy 7.0\n"});

  // Values out of range or of the wrong form are not accepted: the audio stages run.
  for (const auto& t : {triple(19, "8A", "tags"), triple(301, "8A", "tags"), triple(128, "8a", "tags"),
                        triple(128, "08A", "tags")}) {
    // A new world for each value keeps the decode count at 0 or 1. The values sit just outside
    // what is accepted: one below and one above the BPM range, a lower-case letter, and a leading
    // zero.
    World v;
    v.tags = t;
    v.tag_energy = 7.0;
    const Outcome s = run(v);
    EXPECT_EQ(v.decodes, 1) << s.record.dump();
    EXPECT_TRUE(s.record.contains("bpm_ver"));
  }
  // No energy in the tags: no early record; the tag BPM is the estimator's hint.
  World v;
  v.tags = triple(128, "8A", "tags");
  run(v);
  EXPECT_EQ(v.decodes, 1);
  EXPECT_EQ(v.hint, 128.0);
  // The file name's BPM is the hint when trusted tags have none; no hint without either policy.
  World n;
  n.name = triple(128, "8A", "nombre");
  run(n, policy("audio", true));
  EXPECT_EQ(n.hint, 128.0);
  // The world still holds 128.0 from the run before, so an empty hint proves that the estimator
  // was called again and was given none.
  run(n, policy("audio", false));
  EXPECT_EQ(n.hint, std::nullopt);
}

TEST(AnalyzeTrack, WorkflowEarlyRecordFromALibrary) {
  World w;
  w.external = Record::parse(
      R"({"serato": {"bpm": 126, "bpm_source": "serato-library", "camelot": "4A", "key_source": "serato-library"}})");
  w.tag_energy = 6.0;
  analyze::TrackOptions o;
  // The capital matters: the stubbed resolver matches names exactly and knows only "serato", so
  // the case passes only if the choice is lower-cased on its way there.
  o.bpm_source = o.key_source = o.energy_source = "Serato";
  // A Windows path, so the title must be cut at a backslash on every platform. The word "Extended"
  // in it is what sets is_extended.
  const Outcome r = run(w, o, "C:\\Music\\Deep Extended.mp3");
  EXPECT_EQ(textfmt::dump_json(r.record),
            R"({"path": "C:\\Music\\Deep Extended.mp3", "title": "Deep Extended", "bpm": 126.0, "camelot": "4A", )"
            R"("key": "F minor", "energy": 6.0, "bpm_source": "serato-library", "key_source": "serato-library", )"
            R"("energy_src": "tag-fallback", "conflict": false, "is_extended": true})");
  EXPECT_EQ(r.lines.back(), "    ℹ Workflow DJ completo sin audio: BPM 126.0 (serato-library), Key 4A (serato-library), "
                            "E:6.0 (tag-fallback)\n");
  EXPECT_EQ(w.decodes, 0);

  // Without a library key the workflow is not complete; "?" and "low_confidence".
  w.external["serato"].erase("camelot");
  w.v6_key = track_key("9A", 0.6);
  const Outcome s = run(w, o);
  EXPECT_EQ(s.record["camelot"], "9A");  // the key choice falls back to the audio key
  EXPECT_EQ(s.record["bpm"], 126);
  EXPECT_EQ(s.record["bpm_ver"], 7);
  ASSERT_GE(s.lines.size(), 2u);
  // The workflow line is the last but one, because the summary closes the log of every full
  // analysis.
  EXPECT_EQ(s.lines[s.lines.size() - 2], "    ℹ Workflow DJ: BPM desde serato-library, Key desde audio, Energía desde tag-fallback\n");
}

// ---------------------------------------------------------------- the full record

TEST(AnalyzeTrack, AudioRecordWithVersionsAndSummary) {
  World w;
  w.fold = 64.0;
  w.v6_key = track_key("8A", 0.6, 6, "8B");
  // The path names no file, so the whole-track decode is not tried and the
  // grid is not marked complete.
  const Outcome r = run(w, policy("audio"));
  // The energy 7.25 lies exactly between two tenths and is expected as 7.2 in the record, while
  // the summary line keeps 7.25. The fold of 64.0 appears as bpm_alt, and the audio confidence is
  // written under two names.
  EXPECT_EQ(textfmt::dump_json(r.record),
            R"({"path": "/music/Artist - Title.mp3", "title": "Artist - Title", "bpm": 128.0, "key": "A minor", )"
            R"("camelot": "8A", "first_beat": 0.25, "is_extended": false, "bpm_source": "audio", )"
            R"("key_source": "audio", "energy_src": "audio", "key_conf": 0.6, "key_confidence": 0.6, )"
            R"("conflict": false, "rhythm": {"schema": "zelto.rhythm@1", "complete": false}, "energy": 7.2, )"
            R"("energy_profile": [6.0, 7.0, 8.0], "bpm_alt": 64.0, "camelot_alt": "8B", "bpm_ver": 7, )"
            R"("key_ver": 6, "energy_ver": 7})");
  EXPECT_EQ(r.lines, std::vector<std::string>{
                         "    128.0 BPM  ·  8A  ·  E:7.25  [audio]  [BPM:audio | Key:audio | E:audio]\n"});
  // BPM and key share one decode; the energy has its own, full-length one.
  EXPECT_EQ(w.decodes, 1);
  EXPECT_EQ(w.energy_decodes, 1);
  EXPECT_EQ(w.hint, std::nullopt);
}

TEST(AnalyzeTrack, NeededFieldsAndTheEstimatorAbstaining) {
  World w;
  w.audio_bpm.reset();
  w.v6_key = track_key("8A", 0.6);
  analyze::TrackOptions o = policy("audio");
  o.needed = std::vector<std::string>{"key"};
  Outcome r = run(w, o);
  // An abstaining estimator does not fail the record: the BPM becomes 0 with source "error" and
  // version 0, and the key part is still filled in.
  EXPECT_EQ(r.record["bpm"], 0);
  EXPECT_EQ(r.record["bpm_source"], "error");
  EXPECT_EQ(r.record["bpm_ver"], 0);
  EXPECT_EQ(r.record["energy_ver"], 0);
  EXPECT_FALSE(r.record.contains("energy"));
  // Leaving a field out of needed saves its work, not just its output: the energy audio is never
  // decoded.
  EXPECT_EQ(w.energy_decodes, 0);
  EXPECT_EQ(r.record["first_beat"], 0.0);  // the silence trim of the decode

  // The world still offers 8A with confidence 0.6, so the "?" below shows that an unrequested key
  // is not taken even when one could be had.
  o.needed = std::vector<std::string>{"bpm"};
  r = run(w, o);
  EXPECT_EQ(r.record["camelot"], "?");
  EXPECT_EQ(r.record["key_source"], "low_confidence");
  EXPECT_EQ(r.record["key_ver"], 0);
  EXPECT_EQ(r.lines.size(), 1u);  // only the summary
}

TEST(AnalyzeTrack, BpmChoiceNotesAndAlternates) {
  struct Case {
    std::string name;
    analyze::TrackOptions options;
    tagscope::MetadataTriple tags, filename;
    double audio;
    Record bpm;
    std::string source;
    std::vector<std::string> notes;
    // Null stands for "field absent", matching the default given to value() below.
    Record bpm_alt;
    bool conflict;
  };
  // Against audio at 128.0, a smart tag of 120 is 8 away and gives a note and a conflict; 124 is 4
  // away and gives neither. For the alternate, the audio's 64.2 doubles to 128.4, near enough to
  // the tag's 128 to be kept as bpm_alt, while 129.5 is neither half nor double and is dropped.
  const std::vector<Case> cases = {
      {"trusted tag", policy("audio", true), triple(124, std::nullopt, "tags"), {}, 128.0, 124, "tag",
       {"    ℹ BPM del tag: 124\n"}, nullptr, false},
      {"smart differs", {}, triple(120, std::nullopt, "tags"), {}, 128.0, 120, "tag",
       {"    ℹ BPM metadata 120 difiere del audio 128.0 → usamos metadata DJ\n"}, nullptr, true},
      {"smart 4 apart", {}, triple(124, std::nullopt, "tags"), {}, 128.0, 124, "tag", {}, nullptr, false},
      {"file name overruled", policy("audio"), {}, triple(90, "8A", "nombre"), 128.0, 128.0, "audio",
       {"    ℹ Tu archivo dice 90 BPM, el audio es 128.0 BPM — usamos 128.0\n"}, nullptr, false},
      {"audio half of tag", policy("audio", true), triple(128, std::nullopt, "tags"), {}, 64.2, 128, "tag",
       {"    ℹ BPM del tag: 128\n"}, 64.2, false},
      {"neither double nor half", policy("audio", true), triple(128, std::nullopt, "tags"), {}, 129.5, 128, "tag",
       {"    ℹ BPM del tag: 128\n"}, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.tags = c.tags;
    w.name = c.filename;
    w.audio_bpm = c.audio;
    const Outcome r = run(w, c.options);
    EXPECT_EQ(r.record["bpm"], c.bpm);
    EXPECT_EQ(r.record["bpm_source"], c.source);
    // Drops the summary, which is always last here. The range needs at least one line: with an
    // empty log, end() - 1 would be invalid.
    std::vector<std::string> notes(r.lines.begin(), r.lines.end() - 1);
    // Key notes are not this case's subject.
    std::erase_if(notes, [](const std::string& l) { return l.find("Key") != std::string::npos; });
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(r.record.value("bpm_alt", Record(nullptr)), c.bpm_alt);
    EXPECT_EQ(r.record["conflict"], c.conflict);
    // A BPM taken from metadata carries no rhythm of the audio.
    EXPECT_EQ(r.record.contains("rhythm"), c.source == "audio");
  }
}

TEST(AnalyzeTrack, KeyChoiceByAudioConfidence) {
  struct Case {
    double conf;
    std::string camelot, source, note_end;
  };
  // The values sit on both sides of each limit. Below 0.55 the name's 8A is used; from 0.55 to
  // 0.75 inclusive the audio's 9A wins as "audio_mixed"; at 0.76 it counts as plain "audio".
  const std::vector<Case> cases = {
      {0.54, "8A", "tag_fallback", "(confianza 54%) → usamos 8A\n"},
      {0.55, "9A", "audio_mixed", "(confianza 55%) → usamos 9A\n"},
      {0.75, "9A", "audio_mixed", "(confianza 75%) → usamos 9A\n"},
      {0.76, "9A", "audio", "(confianza 76%) → usamos 9A\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    World w;
    w.name = triple(std::nullopt, "8A", "nombre");
    w.v6_key = track_key("9A", c.conf);
    const Outcome r = run(w, policy("audio", true));
    EXPECT_EQ(r.record["camelot"], c.camelot);
    EXPECT_EQ(r.record["key_source"], c.source);
    // The confidence is that of the audio key in every row, also at 0.54, where the key written
    // next to it came from the file name. The same goes for key_ver.
    EXPECT_EQ(r.record["key_conf"], c.conf);
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], "    ℹ Tag del archivo: 8A | Audio detecta: 9A " + c.note_end);
    EXPECT_EQ(r.record["key_ver"], 6);
  }
  // The same key in the name and the audio: no note.
  World same;
  same.name = triple(std::nullopt, "9A", "nombre");
  same.v6_key = track_key("9A", 0.3);
  // The one line is the summary. Agreement keeps the log quiet even at 0.3, a confidence that
  // would have lost to the name had the keys differed.
  EXPECT_EQ(run(same, policy("audio", true)).lines.size(), 1u);
  // Smart metadata key against a confident audio key.
  World smart;
  smart.tags = triple(std::nullopt, "8A", "tags");
  smart.v6_key = track_key("9A", 0.9);
  // Under the smart policy confidence does not decide: even at 0.9 the audio's 9A loses to the
  // tag's 8A. The disagreement is left in conflict, and key_conf still reports the audio's 0.9.
  const Outcome r = run(smart);
  EXPECT_EQ(r.lines[0], "    ℹ Key metadata 8A difiere del audio 9A (confianza 90%) → usamos metadata DJ\n");
  EXPECT_EQ(r.record["conflict"], true);
  EXPECT_EQ(r.record["key_conf"], 0.9);
  EXPECT_FALSE(r.record.contains("camelot_alt"));
  // No audio key: the metadata key, else "?".
  World none;
  none.name = triple(std::nullopt, "8A", "nombre");
  EXPECT_EQ(run(none, policy("audio", true)).lines[0], "    ⚠ Key no detectada en audio → usamos tag del archivo: 8A\n");
  none.name = {};
  const Outcome q = run(none, policy("audio", true));
  EXPECT_EQ(q.lines[0], "    ⚠ Key no detectada con confianza (audio sin armonía clara)\n");
  EXPECT_EQ(q.record["key_conf"], 0.0);
}

TEST(AnalyzeTrack, FallbackKeyMarksOnlyWhenTheAudioKeyIsUsed) {
  World w;
  // Makes the v6 stub throw, so the key comes from the legacy estimator with its own version 4.
  // The record then names the fallback and repeats this text as the reason.
  w.v6_error = "model_missing";
  w.legacy_key = track_key("8A", 0.5, 4);
  Outcome r = run(w, policy("audio"));
  EXPECT_EQ(r.record["key_ver"], 4);
  EXPECT_EQ(r.record["key_fallback"], "v4");
  EXPECT_EQ(r.record["key_fallback_reason"], "model_missing");
  w.tags = triple(std::nullopt, "5A", "tags");
  // The v6 failure and the legacy 8A are still in place, but now the tag key is used. The fallback
  // marks would describe a key that is not in the record, so they must be gone and the version is
  // 6 again.
  r = run(w);
  EXPECT_EQ(r.record["camelot"], "5A");
  EXPECT_EQ(r.record["key_ver"], 6);
  EXPECT_FALSE(r.record.contains("key_fallback"));
}

TEST(AnalyzeTrack, EnergySources) {
  {  // Full-length decode fails: the shared decode's first 90 s, no profile.
    World w;
    // Longer than the 90 s limit, so that the cut can be seen. The default 60 s would be used
    // whole and prove nothing.
    w.seconds = 120.0;
    w.energy_decode_fails = true;
    const Outcome r = run(w, policy("audio"));
    EXPECT_EQ(r.record["energy"], 7.2);
    EXPECT_FALSE(r.record.contains("energy_profile"));
    // 90 s × 22050 samples. The uncut shared decode would have 2,646,000 rows.
    EXPECT_EQ(w.energy_rows, 1984500u);
  }
  {  // Cut short at 900 s: the value stays, the profile goes.
    World w;
    w.energy_truncated = true;
    EXPECT_FALSE(run(w, policy("audio")).record.contains("energy_profile"));
  }
  {  // A tag energy: no audio energy at all.
    World w;
    w.tag_energy = 8.0;
    const Outcome r = run(w, policy("audio", true));
    EXPECT_EQ(r.record["energy"], 8.0);
    EXPECT_EQ(r.record["energy_src"], "tag");
    EXPECT_EQ(r.record["energy_ver"], 6);
    // The check is on runs of the estimator, so a computed value that was then thrown away in
    // favour of the tag's 8.0 would be caught too.
    EXPECT_EQ(w.energy_runs, 0);
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "    ℹ Energía del tag: 8.0\n"), r.lines.end());
  }
  {  // No energy from either attempt.
    World w;
    // The stub now abstains on every call, so falling back to the shared decode cannot help. The
    // field is left out instead of set to zero, and the summary prints None.
    w.energy.reset();
    const Outcome r = run(w, policy("audio"));
    EXPECT_FALSE(r.record.contains("energy"));
    EXPECT_EQ(r.record["energy_ver"], 0);
    EXPECT_NE(r.lines.back().find("E:None"), std::string::npos);
  }
}

TEST(AnalyzeTrack, AudioEnergyChoiceNeverLabelsATagValueAsAudio) {
  // The BPM comes from a library, the energy choice is the audio, the smart
  // policy took the tag energy first: the energy must be the audio's own.
  World w;
  w.external = Record::parse(R"({"serato": {"bpm": 126}})");
  w.tag_energy = 6.0;
  w.v6_key = track_key("8A", 0.6);
  analyze::TrackOptions o;
  o.bpm_source = "serato";
  const Outcome r = run(w, o);
  // The two candidates differ, 7.2 from the audio and 6.0 from the tag, so a mixed-up value cannot
  // hide behind the right label.
  EXPECT_EQ(r.record["energy"], 7.2);
  EXPECT_EQ(r.record["energy_src"], "audio");
  EXPECT_EQ(r.record["energy_ver"], 7);
  EXPECT_EQ(r.record["energy_profile"], Record::parse("[6.0, 7.0, 8.0]"));
  EXPECT_EQ(w.energy_runs, 1);
  ASSERT_GE(r.lines.size(), 2u);
  // This library entry has no bpm_source of its own, so the line names the chosen source,
  // "serato"; the earlier workflow case had "serato-library" in its entry and shows that.
  EXPECT_EQ(r.lines[r.lines.size() - 2], "    ℹ Workflow DJ: BPM desde serato, Key desde audio, Energía desde audio\n");
  // Not wanted: no energy, rather than the tag's value under the audio label.
  analyze::TrackOptions bpm_only = o;
  bpm_only.needed = std::vector<std::string>{"bpm", "key"};
  const Outcome s = run(w, bpm_only);
  EXPECT_FALSE(s.record.contains("energy"));
  EXPECT_EQ(s.record["energy_ver"], 0);
}

TEST(AnalyzeTrack, OutOfRangeWorkflowBpmDoesNotSwitchTheCategoricalEngineOff) {
  World w;
  // Above the accepted range, as 301 was for the tags earlier, so the chosen source exists but
  // gives no usable tempo.
  w.tags = triple(500, std::nullopt, "tags");
  int runs = 0;
  auto guard = w.install();
  // World does not replace the categorical engine, so this second guard adds one that counts its
  // runs. It refers to the local counter and must be gone before it, which the order of
  // declaration ensures.
  keyhub::ScopedBindings runtime([&](keyhub::Bindings& b) {
    b.analyze_categorical_file = [&](const std::string&, const std::string&, const analyze::ProgressFn&,
                                     const analyze::CancelledFn&) {
      ++runs;
      return Record::parse(R"({"engine": {"runtime_revision": 7, "model": {"model_sha256": "m",
          "manifest_sha256": "f", "feature_revision": 2}}, "result": {"bpm": 122.0, "beats_seconds": [0.3]}})");
    };
  });
  analyze::TrackOptions o;
  o.audio_engine = "categorical";
  o.model_directory = "models";
  o.bpm_source = "mixedinkey";
  o.needed = std::vector<std::string>{"bpm"};
  const Record r = analyze::analyze_track("/music/a.mp3", o);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r["bpm"], 122.0);  // the engine's tempo stands in for the unusable tag value
  EXPECT_EQ(r["bpm_source"], "audio");
  EXPECT_EQ(r["bpm_ver"], 12);
  // Taken from the first entry of the engine's beats_seconds.
  EXPECT_EQ(r["first_beat"], 0.3);
  EXPECT_EQ(r["categorical"]["result"]["bpm"], 122.0);
  // A usable workflow BPM does switch it off.
  w.tags = triple(126, std::nullopt, "tags");
  const Record s = analyze::analyze_track("/music/a.mp3", o);
  // Still 1 from the first call: the engine was not run again. The tag's 126 then answers the only
  // needed field, so nothing is decoded either, although bpm_ver says 7.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(s["bpm"], 126);
  EXPECT_EQ(s["bpm_ver"], 7);
  EXPECT_EQ(w.decodes, 0);
}

TEST(AnalyzeTrack, UnusableSourceBpmIsKeptWithVersionZeroUnderTheAudioEngine) {
  World w;
  // 310 is beyond the range, and the empty camelot counts as no key. Unlike the categorical case
  // above, the odd BPM is kept as the source gave it, and version 0 marks it.
  w.external = Record::parse(R"({"serato": {"bpm": 310, "camelot": ""}})");
  analyze::TrackOptions o;
  o.bpm_source = o.key_source = "serato";
  const Outcome r = run(w, o);
  EXPECT_EQ(r.record["bpm"], 310);
  EXPECT_EQ(r.record["bpm_ver"], 0);
  EXPECT_EQ(r.record["camelot"], "?");  // no key from the library or the audio
  EXPECT_EQ(r.record["key_source"], "low_confidence");
  EXPECT_EQ(r.record["key"], "?");
  EXPECT_EQ(r.record["key_ver"], 0);
}

TEST(AnalyzeTrack, FailuresBecomeTheFailureRecordOrPass) {
  World w;
  // With no v6 key set, the legacy estimator is tried next and throws an ordinary runtime_error,
  // the kind that is turned into a record instead of reaching the caller.
  w.legacy_throws = true;
  w.v6_key.reset();
  Outcome r = run(w, policy("audio"));
  // The failure record is shorter than a full one: it has no energy, confidence or version fields,
  // and conflict is true.
  EXPECT_EQ(textfmt::dump_json(r.record),
            R"({"path": "/music/Artist - Title.mp3", "title": "Artist - Title", "bpm": 0, "key": "?", )"
            R"("camelot": "?", "is_extended": false, "bpm_source": "error", "key_source": "error", "conflict": true})");
  EXPECT_EQ(r.lines, std::vector<std::string>{"  ⚠ No se pudo analizar el audio: chroma failed\n"});

  // A library that cannot be read (its database is not a database) under "auto".
  World lib;
  analyze::TrackOptions o;
  o.key_source = "serato";
  audio_fixtures::TempDir home;
  // Points HOME at the temporary directory, so the resolver looks for the library there and not in
  // the real home. Declared after the directory, so the variable is restored before the directory
  // object is destroyed.
  audio_fixtures::ScopedEnv home_env("HOME", home.path().string());
  const auto serato = home.path() / "Library/Application Support/Serato/Library";
  std::filesystem::create_directories(serato);
  audio_fixtures::write_file(serato / "master.sqlite", std::string(8192, 'x'));
  {
    auto guard = lib.install();
    // Puts the real resolver back over the world's stub, which would never open the file.
    // Everything else stays stubbed.
    keyhub::ScopedBindings real_resolver([](keyhub::Bindings& b) { b._resolve_external_metadata = keyhub::default_bindings()._resolve_external_metadata; });
    const Record f = analyze::analyze_track("/music/a.mp3", o);
    EXPECT_EQ(f["bpm_source"], "error");
  }

  // Decode failures and cancellations pass, without a failure note.
  World d;
  d.decode_fails = true;
  std::vector<std::string> lines;
  {
    auto guard = d.install();
    analyze::TrackOptions p;
    p.log_fn = [&](const std::string& l) { lines.push_back(l); };
    // Called directly and not through run(), whose collected lines would be lost when the
    // exception leaves it; the check below needs them.
    EXPECT_THROW(analyze::analyze_track("/music/a.mp3", p), pcmgate::PcmgateError);
  }
  EXPECT_TRUE(lines.empty());

  // Under the categorical engine with the BPM wanted, every error passes.
  World c;
  {
    auto guard = c.install();
    analyze::TrackOptions p;
    p.audio_engine = "categorical";
    p.model_directory = "/nonexistent/models";
    // The inner catch checks the message and throws again, since EXPECT_THROW must see the
    // exception leave its statement. Swallowing it there would make the check fail.
    EXPECT_THROW(
        try { analyze::analyze_track("/music/a.mp3", p); } catch (const errors::Error& e) {
          EXPECT_STREQ(e.what(), "zelto_categorical_model_missing");
          throw;
        },
        errors::Error);
  }
}

}  // namespace
