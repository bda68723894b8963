/*
 * Checks how a track's BPM, key and energy get resolved in two stages. The first stage reads tags,
 * file names and library data and names the fields it could not settle as holes; the second
 * decodes the audio and fills the holes it is asked for. Small builders make the input records,
 * and replaced bindings stand in for readers and analysers, so a case can count calls, force
 * failures or fix the answers. The later tests cover the joining steps: turning stored fields into
 * a flat track record, counting holes over a list, and running both stages over a whole set.
 */
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "analysis/analyze_phases.hpp"
#include "analysis/keyhub.hpp"
#include "audio/pcmgate.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

using analyze::Record;
namespace fs = std::filesystem;

// Tests compare this record for exact equality after a failed analysis, so any added key changes
// what counts as an untouched hole.
Record hole(const char* source = "audio") {
  return Record{{"state", "hole"}, {"reason", "audio_required"}, {"selected_source", source}};
}

// The title is the path's stem, so "/m/a.mp3" gets the title "a". The identity, fallback and match
// records stay empty, which leaves the field states as the input that differs between cases.
Record prepared(const std::string& path, Record fields) {
  return Record{{"path", path},         {"title", fs::path(path).stem().string()}, {"is_extended", false},
                {"identity", Record::object()}, {"fields", std::move(fields)},   {"fallback_candidates", Record::object()},
                {"matches", Record::object()}};
}

Record all_holes() { return Record{{"bpm", hole()}, {"key", hole()}, {"energy", hole()}}; }


// Records the order in which the field computations run, then runs them.
struct CallOrder {
  // Shared ownership lets each replacement lambda hold the list itself instead of a pointer to
  // this struct. It must stay declared before the guard, whose initialiser copies it, because
  // members are initialised in declaration order.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  keyhub::ScopedBindings guard{[this](keyhub::Bindings& b) {
    // The current function is copied out before the slot is overwritten. Calling through the slot
    // from inside the wrapper would make the wrapper call itself without end.
    auto bpm = b.compute_zelto_bpm;
    b.compute_zelto_bpm = [bpm, c = calls](const audio::SampleView& y, double sr, std::optional<double> h, bool g) {
      c->push_back("bpm");
      return bpm(y, sr, h, g);
    };
    auto energy = b.compute_zelto_energy;
    b.compute_zelto_energy = [energy, c = calls](const audio::SampleView& y, double sr) {
      c->push_back("energy");
      return energy(y, sr);
    };
    auto key = b.compute_zelto_key_v6;
    b.compute_zelto_key_v6 = [key, c = calls](const fs::path& p, std::span<const float> whole) {
      c->push_back("key");
      return key(p, whole);
    };
  }};
};

// Phase B on a real file: only the named holes, in field order, from one decode.
TEST(PhaseB, ComputesOnlyTheNamedHolesInFieldOrderFromOneDecode) {
  const fs::path wav = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::clicks(120.0, 40.0));
  audio_fixtures::DecoderRunCounter decoder;
  CallOrder order;
  analyze::AnalysisPerformanceCounters counters;
  // The request names energy before bpm on purpose. The recorded calls come out as bpm, energy,
  // which shows that the run order is the fixed field order and not the order of the request.
  const analyze::PreparedWorkItem item{0, prepared(wav.string(), all_holes()), {"energy", "bpm"}};
  // Kept to show at the end that the analysis works on its own copy and leaves the caller's record
  // unchanged.
  const Record before = item.prepared_track;
  analyze::PreparedOptions options;
  options.counters = &counters;
  const Record r = analyze::analyze_prepared_track(item, options);

  EXPECT_EQ(decoder.runs(), 1);
  EXPECT_EQ(*order.calls, (std::vector<std::string>{"bpm", "energy"}));
  // Comparing the dumped text also pins the key order and the zero entry: key was a hole but was
  // not requested, so its count is present and stays 0.
  EXPECT_EQ(textfmt::dump_json(counters.as_dict()), R"({"pcmgates": 1, "plugin_runs": {"bpm": 1, "key": 0, "energy": 1}})");
  EXPECT_NEAR(r["bpm"].get<double>(), 120.0, 1.0);
  EXPECT_EQ(r["bpm_source"], "audio");
  EXPECT_EQ(r["fields"]["bpm"]["state"], "resolved");
  EXPECT_EQ(r["fields"]["bpm"]["origin"]["kind"], "audio");
  EXPECT_TRUE(r["rhythm"]["complete"].is_boolean());
  EXPECT_TRUE(r.contains("energy"));
  EXPECT_EQ(r["remaining_holes"], Record::array({"key"}));
  EXPECT_FALSE(r.contains("plugin_errors"));
  EXPECT_EQ(item.prepared_track, before);

  // Nothing named that is a hole: finalised without a decode.
  const analyze::PreparedWorkItem nothing{1, prepared(wav.string(), all_holes()), {"tempo"}};
  const Record n = analyze::analyze_prepared_track(nothing, options);
  // Both counters run on from the first call, so an unchanged 1 means this second call added no
  // decode.
  EXPECT_EQ(decoder.runs(), 1);
  EXPECT_EQ(counters.pcmgates, 1);
  EXPECT_EQ(n["remaining_holes"], Record::array({"bpm", "key", "energy"}));
}

// An analyser failure lands in the per-field errors; the others still resolve.
TEST(PhaseB, AnalyserFailureIsAPerFieldError) {
  const fs::path wav = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::clicks(120.0, 20.0));
  keyhub::ScopedBindings failing([](keyhub::Bindings& b) {
    // The return type has to be spelled out. A body that just throws would be deduced as void,
    // which does not convert to the optional result the binding expects.
    b.compute_zelto_energy = [](const audio::SampleView&, double) -> std::optional<zelto_energy::V6EnergyResult> {
      throw std::runtime_error("energy model crashed");
    };
  });
  const analyze::PreparedWorkItem item{0, prepared(wav.string(), all_holes()), {"bpm", "energy"}};
  const Record r = analyze::analyze_prepared_track(item);
  EXPECT_EQ(r["fields"]["bpm"]["state"], "resolved");
  // The failed field keeps its whole hole record, reason and selected source included, so a later
  // run can still pick it up.
  EXPECT_EQ(r["fields"]["energy"], hole());
  // The expected code is built from a runtime_error with another message, so the check holds only
  // if the exception's type decides the code and the text "energy model crashed" stays out of it.
  EXPECT_EQ(r["plugin_errors"], (Record{{"energy", analyze::_analysis_plugin_error(std::runtime_error("x"))}}));
  // Key was not requested and energy failed; both are listed in field order, with no distinction
  // between the two causes.
  EXPECT_EQ(r["remaining_holes"], Record::array({"key", "energy"}));
}

TEST(PhaseB, RefusedEnginesStaleRevisionsAndCancellationEndTheCall) {
  audio_fixtures::DecoderRunCounter decoder;
  // The path does not exist, so a call that got as far as decoding would fail with a decode error
  // instead of the expected one. That makes the exception type show how far each call went.
  const analyze::PreparedWorkItem item{0, prepared("/nowhere/a.wav", all_holes()), {"bpm", "key", "energy"}};
  // An empty engine name is not read as the default, and the upper-case spelling is refused too,
  // so engine names are matched exactly.
  for (const char* engine : {"", "AUTO"}) {
    analyze::PreparedOptions o;
    o.audio_engine = engine;
    EXPECT_THROW(analyze::analyze_prepared_track(item, o), analyze::AnalysisError);
  }
  analyze::PreparedOptions categorical;
  categorical.audio_engine = "categorical";
  categorical.runtime_revision = 7.0;  // the right number, but not an integer
  EXPECT_THROW(analyze::analyze_prepared_track(item, categorical), analyze::AnalysisError);
  // A resolved categorical BPM without its runtime revision, even when BPM is not asked for.
  Record fields = all_holes();
  fields["bpm"] = Record::parse(R"({"state": "resolved", "value": 120, "source": "audio",
                                    "origin": {"kind": "audio", "engine": "zelto-categorical-v1"}})");
  // The list of requested fields is empty, so the refusal below cannot come from computing
  // anything; it comes from checking the stored BPM record.
  const analyze::PreparedWorkItem cached{0, prepared("/nowhere/a.wav", fields), {}};
  // The wrong revision from the case above must be cleared first, or that option would cause the
  // throw and hide the check on the stored field.
  categorical.runtime_revision = nullptr;
  EXPECT_THROW(analyze::analyze_prepared_track(cached, categorical), analyze::AnalysisError);
  // The same record passes under the default options, so the demand for a runtime revision belongs
  // to the categorical engine.
  EXPECT_NO_THROW(analyze::analyze_prepared_track(cached));

  analyze::PreparedOptions cancel;
  cancel.cancelled = [] { return true; };
  EXPECT_THROW(analyze::analyze_prepared_track(item, cancel), analyze::AnalysisInterrupted);
  // Read before the last call, which does get as far as the decoder.
  EXPECT_EQ(decoder.runs(), 0);
  // A file that vanished after phase A: the decode failure ends the call.
  EXPECT_THROW(analyze::analyze_prepared_track(item), pcmgate::PcmgateError);
}

// Cancellation between fields ends the call; what was computed is lost with it.
TEST(PhaseB, CancellationAfterTheFirstField) {
  const fs::path wav = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::clicks(120.0, 20.0));
  int polls = 0;
  analyze::PreparedOptions o;
  o.cancelled = [&] { return ++polls > 2; };  // the start and the first field pass
  const analyze::PreparedWorkItem item{0, prepared(wav.string(), all_holes()), {"bpm", "energy"}};
  EXPECT_THROW(analyze::analyze_prepared_track(item, o), analyze::AnalysisInterrupted);
  // Polls one and two answer false and the third answers true, just before energy would start. An
  // exact count of 3 also shows that nothing polls again once the call is ending.
  EXPECT_EQ(polls, 3);
}

TEST(PreparedFields, AudioFieldValuesAndTheirChecks) {
  struct Case {
    const char* field;
    Record payload;
    Record expected_value;  // null: no entry
  };
  // The BPM range is 20 to 300 with both ends included, so 19.99 and 300.01 give no entry. Numeric
  // text is converted, while other text or an object counts as no value. Zero is a valid energy.
  // For the key, "?" and an empty code mean no answer, but "H#" passes, so the code is not looked
  // up in a table at this step.
  const Case cases[] = {
      {"bpm", Record{{"bpm", 20}}, 20.0},
      {"bpm", Record{{"bpm", 300}}, 300.0},
      {"bpm", Record{{"bpm", 19.99}}, nullptr},
      {"bpm", Record{{"bpm", 300.01}}, nullptr},
      {"bpm", Record{{"bpm", "128.5"}}, 128.5},
      {"bpm", Record{{"bpm", "fast"}}, nullptr},
      {"bpm", Record{{"bpm", Record::object()}}, nullptr},
      {"energy", Record{{"energy", 0}}, 0.0},
      {"energy", Record{{"energy", 42}}, 42.0},
      {"key", Record{{"camelot", "?"}}, nullptr},
      {"key", Record{{"camelot", ""}}, nullptr},
      {"key", Record{{"camelot", "H#"}}, "H#"},
      {"key", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.payload.dump());
    const auto entry = analyze::_audio_field(c.field, c.payload);
    if (c.expected_value.is_null()) {
      EXPECT_FALSE(entry.has_value());
    } else {
      // This must be the fatal form, because the next lines dereference the optional.
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ((*entry)["value"], c.expected_value);
      EXPECT_EQ((*entry)["source"], "audio");
      EXPECT_EQ((*entry)["origin"], (Record{{"kind", "audio"}}));
    }
  }
  EXPECT_FALSE(analyze::_audio_field("energy", Record{{"energy", std::numeric_limits<double>::infinity()}}));
  // An unknown field name is an error of the caller and throws, unlike an unusable payload, which
  // gives an empty result.
  EXPECT_THROW(analyze::_audio_field("tempo", Record::object()), std::out_of_range);
  // An empty source text counts as none.
  EXPECT_EQ((*analyze::_audio_field("bpm", Record{{"bpm", 120}, {"bpm_source", ""}}))["source"], "audio");
  // Table keys in order; the first-beat argument only when the payload has none.
  const auto key = analyze::_audio_field("key", Record::parse(R"({"camelot": "8A", "key": "A minor", "key_conf": null,
      "key_fallback": "v4", "key_fallback_reason": "model_missing", "key_ver": 6})"));
  // The null key_conf leaves no "confidence" entry at all, while "key" becomes "display" and
  // "key_ver" becomes "version".
  EXPECT_EQ(textfmt::dump_json(*key), R"({"state": "resolved", "value": "8A", "source": "audio", "version": 6, )"
                                      R"("origin": {"kind": "audio"}, "display": "A minor", "fallback": "v4", )"
                                      R"("fallback_reason": "model_missing"})");
  EXPECT_EQ((*analyze::_audio_field("bpm", Record{{"bpm", 120}}, 0.5))["first_beat"], 0.5);
  EXPECT_EQ((*analyze::_audio_field("bpm", Record{{"bpm", 120}, {"first_beat", 0.1}}, 0.5))["first_beat"], 0.1);
}

TEST(PreparedFields, FinalisationOfResolvedFieldsAndSpecialHoles) {
  Record fields = Record::parse(R"({
    "bpm": {"state": "hole", "reason": "wendra_bpm_unresolved", "version": 20, "origin": {"kind": "audio", "engine": "zelto-wendra-1"}},
    "key": {"state": "resolved", "value": "8A", "source": "serato-library", "version": 6},
    "energy": {"state": "resolved", "value": 7.0, "source": "audio", "version": 6, "confidence": 0.8}})");
  Record track = prepared("/m/a.mp3", fields);
  // Deliberately out of date: key is resolved and bpm is the hole. The result has to list bpm, so
  // the list is worked out from the field states and not carried over.
  track["remaining_holes"] = Record::array({"key"});
  const Record before = track;
  const Record r = analyze::_finalize_prepared(track, Record::object());
  EXPECT_EQ(track, before);
  // An unresolved BPM still appears, as an explicit null, together with the source, version and
  // origin of the attempt. A reader can thus tell a failed analysis from one that was not run.
  EXPECT_EQ(r["bpm"], nullptr);
  EXPECT_EQ(r["bpm_source"], "audio");
  EXPECT_EQ(r["bpm_ver"], 20);
  EXPECT_EQ(r["bpm_origin"]["engine"], "zelto-wendra-1");
  EXPECT_EQ(r["camelot"], "8A");
  // The stored key field has no display name, so "A minor" is derived from the code 8A.
  EXPECT_EQ(r["key"], "A minor");
  EXPECT_EQ(r["key_source"], "serato-library");
  EXPECT_EQ(r["energy_src"], "audio");
  EXPECT_EQ(r["energy_conf"], 0.8);
  EXPECT_EQ(r["conflict"], false);
  EXPECT_EQ(r["remaining_holes"], Record::array({"bpm"}));
  EXPECT_FALSE(r.contains("plugin_errors"));

  // A categorical BPM hole carries its result and version 12; a code outside
  // the table names the key itself; a finished track loses its remaining holes.
  fields["bpm"] = Record::parse(R"({"state": "hole", "categorical": {"result": {}}, "origin": {"kind": "audio"}})");
  // Camelot numbers end at 12 and the letters are A and B, so no key name belongs to this code and
  // the code is repeated as the name.
  fields["key"]["value"] = "13C";
  const Record c = analyze::_finalize_prepared(prepared("/m/a.mp3", fields), Record{{"bpm", "categorical_x"}});
  EXPECT_EQ(c["bpm_ver"], 12);
  EXPECT_EQ(c["categorical"], (Record{{"result", Record::object()}}));
  EXPECT_EQ(c["key"], "13C");
  EXPECT_EQ(c["plugin_errors"], (Record{{"bpm", "categorical_x"}}));
  // With this BPM all three fields are resolved. The alternate, half of 124, has to come out under
  // the name bpm_alt.
  fields["bpm"] = Record::parse(R"({"state": "resolved", "value": 124.0, "source": "audio", "version": 7, "alternate": 62.0})");
  Record done = prepared("/m/a.mp3", fields);
  done["remaining_holes"] = Record::array({"bpm"});
  const Record d = analyze::_finalize_prepared(done);
  EXPECT_FALSE(d.contains("remaining_holes"));
  EXPECT_EQ(d["bpm_alt"], 62.0);
  // A record without any "fields" entry is accepted, and each of the three fields then counts as a
  // hole.
  EXPECT_EQ(analyze::_finalize_prepared(Record{{"path", "/m/x.mp3"}})["remaining_holes"],
            Record::array({"bpm", "key", "energy"}));
}

// ---- Per-track phase A, hole count, set-wide run -----------------------------------------------

// Tag and file-name readers and a library answer from tables.
struct FakeReaders {
  std::map<std::string, tagscope::MetadataTriple> tags;
  std::map<std::string, double> energy;
  Record external = Record::object();
  std::set<std::string> failing;  // paths whose tag read fails
  // Declared last, so it is set up after the tables and destroyed before them. The replacements
  // keep a pointer to this struct and look things up when called: a test may change the tables
  // after construction, but the struct must not be moved or copied.
  keyhub::ScopedBindings guard{[this](keyhub::Bindings& b) {
    b.extract_from_tags = [this](const fs::path& p) {
      // Just the tag reader fails for these paths; the energy reader answers from its own table
      // regardless.
      if (failing.count(p.string())) throw std::runtime_error("unreadable tags");
      auto it = tags.find(p.string());
      // A path without an entry gives an empty triple, as a file without tags would, and not an
      // error.
      return it == tags.end() ? tagscope::MetadataTriple{} : it->second;
    };
    b.extract_energy_from_tags = [this](const fs::path& p) -> std::optional<double> {
      auto it = energy.find(p.string());
      return it == energy.end() ? std::nullopt : std::optional<double>(it->second);
    };
    b._resolve_external_metadata = [this](const fs::path&, const std::vector<std::string>&) { return external; };
  }};
};

TEST(PhaseATrack, TagResolutionWorkflowAndEarlyExit) {
  FakeReaders r;
  r.tags["/m/a.mp3"] = {128, "8A", "tags"};
  r.energy["/m/a.mp3"] = 7.0;
  const auto a = analyze::phase_a_track("/m/a.mp3");
  EXPECT_TRUE(a.complete);
  // The tag values arrive normalised: 128 becomes 128.0, the reader's source "tags" becomes "tag",
  // and the key name is filled in from 8A.
  EXPECT_EQ(textfmt::dump_json(*a.payload),
            R"({"path": "/m/a.mp3", "title": "a", "is_extended": false, "bpm": 128.0, "camelot": "8A", )"
            R"("key": "A minor", "energy": 7.0, "bpm_source": "tag", "key_source": "tag", "energy_src": "tag", )"
            R"("conflict": false})");

  analyze::SourceOptions audio;
  audio.analysis_policy = "audio";
  r.failing.insert("/m/a.mp3");  // never read on the early exit
  const auto early = analyze::phase_a_track("/m/a.mp3", audio);
  // All three are holes although the tags hold every value, because the audio policy does not
  // accept tags as an answer.
  EXPECT_EQ(early.holes, (std::vector<std::string>{"bpm", "key", "energy"}));
  EXPECT_FALSE(early.payload.has_value());
  // The tag read has to work again for the cases below, which use the same path.
  r.failing.clear();

  // A library BPM out of range leaves a hole although the tags hold one; an
  // "audio" field is a hole under workflow resolution.
  r.external = Record::parse(R"({"rekordbox": {"bpm": 350.0, "bpm_source": "rekordbox-master"}})");
  analyze::SourceOptions lib;
  lib.bpm_source = "Rekordbox";
  const auto w = analyze::phase_a_track("/m/a.mp3", lib);
  // 350 lies above the limit of 300, and the tag's 128 is not used in its place. With just the BPM
  // source set, key and energy are holes too, although the same tags settled them in the first
  // call.
  EXPECT_EQ(w.holes, (std::vector<std::string>{"bpm", "key", "energy"}));
  // Name over tags for the key, tags over name for the BPM.
  r.tags["C:\\m\\125 - 5A - Song (Extended Mix).MP3"] = {128, "8A", "tags"};
  const auto n = analyze::phase_a_track("C:\\m\\125 - 5A - Song (Extended Mix).MP3");
  // The directory is cut at the backslash and the upper-case extension is dropped, so Windows
  // paths in a library give a clean title on other systems too.
  EXPECT_EQ(n.title, "125 - 5A - Song (Extended Mix)");
  EXPECT_TRUE(n.is_extended);
  EXPECT_EQ(n.holes, (std::vector<std::string>{"energy"}));
  // A track with holes still writes its payload key, as null, so consumers can rely on the key
  // being there.
  EXPECT_EQ(textfmt::dump_json(n.to_json()).find("\"payload\": null") != std::string::npos, true);
}

TEST(HoleCount, CountsPerFieldAndReportsFailures) {
  FakeReaders r;
  r.tags["/m/full.mp3"] = {128, "8A", "tags"};
  r.energy["/m/full.mp3"] = 6.0;
  r.tags["/m/nokey.mp3"] = {128, std::nullopt, "tags"};
  r.energy["/m/nokey.mp3"] = 6.0;
  r.failing.insert("/m/broken.mp3");
  std::vector<std::string> progress;
  const auto count = analyze::count_destination_holes(
      {"/m/full.mp3", "/m/nokey.mp3", "/m/broken.mp3", "/m/nokey.mp3"}, Record{{"audio_engine", "wendra"}},
      [&](std::size_t i, std::size_t n, const std::string& p) {
        progress.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + p);
      });
  // The key count of 3 is made up of nokey.mp3 twice and broken.mp3 once. A repeated path is
  // counted each time it appears, and a track whose tags cannot be read counts as a hole in every
  // field as well as a failure.
  EXPECT_EQ(textfmt::dump_json(count.to_json()),
            R"({"total": 4, "bpm": 1, "key": 3, "energy": 1, "failed": 1, )"
            R"("failures": [{"path": "/m/broken.mp3", "stage": "phase_a", "reason": "unreadable tags"}]})");
  // Positions reported to the caller start at 1. The total of four calls below shows that the
  // failing track and the repeated one report progress too.
  EXPECT_EQ(progress.front(), "1/4 /m/full.mp3");
  EXPECT_EQ(progress.size(), 4u);
  // Without failures the record is the four counts alone.
  EXPECT_EQ(textfmt::dump_json(analyze::count_destination_holes({}).to_json()),
            R"({"total": 0, "bpm": 0, "key": 0, "energy": 0})");
}

TEST(SetPhases, SketchThenOneAnalysisPerIncompleteTrackWithItsMissingFields) {
  FakeReaders r;
  r.tags["/m/done.mp3"] = {128, "8A", "tags"};
  r.energy["/m/done.mp3"] = 6.0;
  r.tags["/m/bpm-only.mp3"] = {std::nullopt, "8A", "tags"};
  r.energy["/m/bpm-only.mp3"] = 6.0;
  r.tags["/m/bad.mp3"] = {128, "8A", "tags"};
  r.energy["/m/bad.mp3"] = 6.0;
  r.failing.insert("/m/broken.mp3");
  std::vector<std::pair<std::string, std::vector<std::string>>> analysed;
  keyhub::ScopedBindings phase_b([&](keyhub::Bindings& b) {
    b.analyze_track = [&](const std::string& path, const analyze::TrackOptions& o) -> Record {
      // Recorded before the throw, so a track whose analysis fails is still seen as attempted. A
      // request without a field list would show up as an empty list in the comparison.
      analysed.emplace_back(path, o.needed.value_or(std::vector<std::string>{}));
      if (path == "/m/fails.mp3") throw std::runtime_error("decoder gone");
      return Record{{"path", path}, {"analysed", true}};
    };
  });
  r.tags["/m/fails.mp3"] = {std::nullopt, "8A", "tags"};
  r.energy["/m/fails.mp3"] = 6.0;
  std::vector<Record> events;
  std::vector<std::string> log;
  // Audio may be used for the BPM alone. The list holds a finished track twice, one missing just
  // the BPM, one with unreadable tags and one whose analysis fails, so each outcome occurs in a
  // single run.
  const auto out = analyze::analyze_set_phases(
      {"/m/done.mp3", "/m/bpm-only.mp3", "/m/broken.mp3", "/m/fails.mp3", "/m/done.mp3"},
      Record{{"allowed_audio", Record::array({"bpm"})}}, [&](const Record& e) { events.push_back(e); },
      [&](const std::string& line) { log.push_back(line); });

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["total"], 5);
  // Both entries are done.mp3: the repeated path is not merged, and tracks with holes are listed
  // separately from the sketch.
  EXPECT_EQ(events[0]["sketch"].size(), 2u);
  EXPECT_EQ(textfmt::dump_json(events[0]["holes"]),
            R"([{"path": "/m/bpm-only.mp3", "missing": ["bpm"]}, {"path": "/m/broken.mp3", "missing": )"
            R"(["bpm", "key", "energy"]}, {"path": "/m/fails.mp3", "missing": ["bpm"]}])");
  // broken.mp3 is not sent to the analysis even though its BPM is allowed, since its key and
  // energy could not be filled. The finished track is not sent either.
  EXPECT_EQ(analysed, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                          {"/m/bpm-only.mp3", {"bpm"}}, {"/m/fails.mp3", {"bpm"}}}));
  // Five paths went in; the two that failed are left out and the rest keep their input order. The
  // size must be checked fatally before the indexing below.
  ASSERT_EQ(out.tracks.size(), 3u);
  EXPECT_EQ(out.tracks[0]["bpm_source"], "tag");
  EXPECT_EQ(out.tracks[1]["analysed"], true);
  EXPECT_EQ(out.tracks[2], out.tracks[0]);
  // The refusal of broken.mp3 in the second stage produces no log line; it appears in the failure
  // list alone, which therefore holds that path twice, once for each stage.
  EXPECT_EQ(log, (std::vector<std::string>{"  Phase A fallo para /m/broken.mp3: unreadable tags\n",
                                           "  Phase B no pudo cerrar /m/fails.mp3: decoder gone\n"}));
  // Every track that did not come back is reported with its reason.
  EXPECT_EQ(out.failures, (std::vector<analyze::TrackFailure>{
                              {"/m/broken.mp3", "phase_a", "unreadable tags"},
                              {"/m/broken.mp3", "phase_b", "audio_not_allowed:key,energy"},
                              {"/m/fails.mp3", "phase_b", "decoder gone"}}));
}

}  // namespace
