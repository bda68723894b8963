/*
 * Runs analyze::prepare_phase_a and its field helpers against in-memory libraries and tags, and
 * checks the manifest that comes back. A test fills a FakeLibrary, turns it into a brand and plan
 * pair with plan(), and passes it along with a JSON request and a FakeTags reader. The request can
 * carry cached values, so a field may be resolved from the cache, a library or the tags, or be
 * left as a hole with a reason. Both fakes count how they are used, which lets tests check that
 * work was skipped as well as that results are right. Fakes must be set up before plan() is
 * called, because the plan holds a copy.
 */
#include <map>

#include <gtest/gtest.h>

#include "analysis/analyze_phases.hpp"
#include "analysis/keyhub.hpp"
#include "core/textfmt.hpp"

namespace {

using analyze::ConnectorPlan;
using analyze::ConnectorPlans;
using analyze::Record;
using deckbridge::ConnectorRecord;

// A library plan whose adapter builds a snapshot of `records` in memory
// (Windows path rules, so nothing touches the file system). The snapshot's
// catalogue revision is `loaded_revision`: a value other than the plan's
// stands for a library that changed after its plan was made.
struct FakeLibrary {
  std::string brand;
  // Only "ready" gives the plan a revision. Other values, such as "not_found", are also the reason
  // shown on holes for fields that select this library.
  std::string state = "ready";
  std::vector<ConnectorRecord> records = {};
  std::string loaded_revision = "rev-1";
  // Handed to the snapshot builder as the path platform. An unknown name still lets the snapshot
  // load but makes lookups in it fail.
  std::string platform = "win32";
  // Shared through a pointer because the adapter owns a copy of the library. A plain int would be
  // incremented in that copy and the test would still read 0.
  std::shared_ptr<int> loads = std::make_shared<int>(0);

  // Records, revision and platform are captured as they are at this call, so later changes to the
  // fake do not reach a plan already made.
  std::pair<std::string, ConnectorPlan> plan() const {
    ConnectorPlan p;
    p.brand = brand;
    p.status = Record{{"brand", brand}, {"state", state}, {"code", nullptr}};
    // The store id and "rev-1" must agree with the origins written in the cached JSON below, such
    // as "store-serato". A cached library value is accepted on that agreement.
    if (state == "ready") p.revision = Record{{"schema", "revision-v1"}, {"store_id", "store-" + brand}, {"catalog_revision", "rev-1"}};
    // Captures the whole library by value, so the plan can outlive the fake that made it.
    // ready.plan().second relies on nothing but its own copy.
    p.adapter = analyze::PlanLoadFn([lib = *this](const std::any&, std::string_view, const std::vector<std::string>&) {
      // Counted before the build, so a load whose result is later rejected still shows up here.
      ++*lib.loads;
      return deckbridge::build_connector_snapshot(
          lib.brand, lib.records, lib.platform,
          deckbridge::ConnectorRevision{"revision-v1", "store-" + lib.brand, lib.loaded_revision});
    });
    return {brand, p};
  }
};

// A tag reader answering from a table; counts its reads.
struct FakeTags {
  // Looked up by the exact path string. Slashes, backslashes and letter case must match the
  // request's inventory entry.
  std::map<std::string, tagscope::TagSnapshot> by_path;
  // Pairs of path and include_duration, in call order. Paths missing from the table are recorded
  // too.
  std::vector<std::pair<std::string, bool>> reads;
  // The closure keeps a pointer to this object, so the FakeTags must live as long as the reader is
  // used. A temporary FakeTags{} inside a call's arguments lasts until that call has finished.
  analyze::TagReader reader() {
    return [this](const std::string& path, bool include_duration) {
      reads.emplace_back(path, include_duration);
      auto it = by_path.find(path);
      return it == by_path.end() ? tagscope::TagSnapshot{} : it->second;
    };
  }
};

ConnectorRecord library_record(std::string path, std::optional<double> bpm, std::optional<std::string> camelot) {
  ConnectorRecord r;
  r.path = std::move(path);
  r.bpm = bpm;
  r.camelot = std::move(camelot);
  if (bpm) r.bpm_source = "serato-library";
  // Tests the stored member, since the parameter has been moved from. A source is set only beside
  // a value, so a record without a key carries no key source.
  if (r.camelot) r.key_source = "serato-library";
  return r;
}

// The same manifest with the one timing counter set to 0.
std::string stable(Record manifest) {
  // The manifest was taken by value, so zeroing the elapsed times leaves the caller's copy alone.
  // Without this the exact text comparison would vary between runs.
  for (auto& [brand, v] : manifest["metrics"]["index_build_ms"].items()) v = 0;
  return textfmt::dump_json(manifest);
}

// Three tracks get their BPM three ways: Cached from the cache, Lib - Track from the library,
// Unknown Extended from its tag. Key stays a hole because the selected library is not found, and
// energy because it is left to audio.
TEST(PhaseAManifest, CacheLibraryAndTagsWithHoleReasons) {
  FakeLibrary serato{"serato"};
  serato.records = {library_record("C:/m/Lib - Track.mp3", 128.0, "8A")};
  // Expected back as "alternate" beside the resolved BPM of 128.
  serato.records[0].bpm_alt = 64.0;
  FakeLibrary rekordbox{"rekordbox", "not_found"};
  FakeTags tags;
  // The tag's key 5A is expected only as a fallback candidate, because the key policy selects a
  // library. Its energy 7.0 appears nowhere, since energy is set to come from audio.
  tags.by_path["C:\\m\\Unknown Extended.MP3"] = tagscope::TagSnapshot{122, "tag", "5A", "tag", 7.0, "tag", std::nullopt};
  // The policy spells "Serato" with a capital while the plan's brand is lower case, so the
  // expected result also depends on case being ignored. Versions 7 and 6 come back on the resolved
  // BPM and on the key candidate.
  const Record request = Record::parse(R"({
    "inventory": [{"path": "C:/m/Cached.mp3", "size_bytes": 10, "mtime_ns": 5},
                  {"path": "C:/m/Lib - Track.mp3"},
                  {"path": "C:\\m\\Unknown Extended.MP3", "size_bytes": 3, "mtime_ns": 4}],
    "policy": {"bpm_source": "Serato", "key_source": "rekordbox", "energy_source": "audio"},
    "field_versions": {"bpm": 7, "key": 6},
    "audio_field_versions": {"energy": 6},
    "cache_candidates": [{"path": "C:/m/Cached.mp3", "fields": {"bpm": {
        "value": {"value": 124.0, "confidence": 0.9},
        "source": "serato-library",
        "origin": {"kind": "connector", "brand": "serato", "store_id": "store-serato", "catalog_revision": "rev-1",
                   "match_policy": 1, "dependencies": []}}}}]})");
  const Record manifest = analyze::prepare_phase_a(request, {serato.plan(), rekordbox.plan()}, tags.reader());
  // Compares the full text, so key order and number form count: 122 stays an integer and 124.0 a
  // float. The counters follow from the tracks: the cached BPM needs no lookup, leaving 2 serato
  // lookups, of which 1 is exact and 1 unmatched.
  EXPECT_EQ(stable(manifest),
            R"({"tracks": [{"path": "C:/m/Cached.mp3", "title": "Cached", "is_extended": false, )"
            R"("identity": {"size_bytes": 10, "mtime_ns": 5}, "fields": {"bpm": {"state": "resolved", "value": 124.0, )"
            R"("source": "serato-library", "version": 7, "confidence": 0.9, "origin": {"kind": "connector", )"
            R"("brand": "serato", "store_id": "store-serato", "catalog_revision": "rev-1", "match_policy": 1, )"
            R"("dependencies": []}}, "key": {"state": "hole", "reason": "not_found", "selected_source": "rekordbox"}, )"
            R"("energy": {"state": "hole", "reason": "audio_required", "selected_source": "audio"}}, )"
            R"("fallback_candidates": {}, "matches": {}, "cached_fields": ["bpm"]}, )"
            R"({"path": "C:/m/Lib - Track.mp3", "title": "Lib - Track", "is_extended": false, )"
            R"("identity": {"size_bytes": null, "mtime_ns": null}, "fields": {"bpm": {"state": "resolved", )"
            R"("value": 128.0, "source": "serato-library", "version": 7, "alternate": 64.0, "origin": {)"
            R"("kind": "connector", "brand": "serato", "store_id": "store-serato", "catalog_revision": "rev-1", )"
            R"("match_policy": 1, "dependencies": []}}, "key": {"state": "hole", "reason": "not_found", )"
            R"("selected_source": "rekordbox"}, "energy": {"state": "hole", "reason": "audio_required", )"
            R"("selected_source": "audio"}}, "fallback_candidates": {}, "matches": {"serato": {"kind": "exact", )"
            R"("reason": null, "candidate_count": 1, "corroborated_by": []}}}, )"
            R"({"path": "C:\\m\\Unknown Extended.MP3", "title": "Unknown Extended", "is_extended": true, )"
            R"("identity": {"size_bytes": 3, "mtime_ns": 4}, "fields": {"bpm": {"state": "resolved", "value": 122, )"
            R"("source": "tag", "version": 7, "origin": {"kind": "tag"}}, "key": {"state": "hole", )"
            R"("reason": "not_found", "selected_source": "rekordbox"}, "energy": {"state": "hole", )"
            R"("reason": "audio_required", "selected_source": "audio"}}, "fallback_candidates": {"key": {)"
            R"("state": "resolved", "value": "5A", "source": "tag", "version": 6, "origin": {"kind": "tag"}}}, )"
            R"("matches": {"serato": {"kind": "none", "reason": "unmatched", "candidate_count": 0, )"
            R"("corroborated_by": []}}}], )"
            R"("connectors": {"serato": {"status": {"brand": "serato", "state": "ready", "code": null}, )"
            R"("store_id": "store-serato", "catalog_revision": "rev-1"}, "rekordbox": {"status": {)"
            R"("brand": "rekordbox", "state": "not_found", "code": null}, "store_id": null, "catalog_revision": null}}, )"
            R"("metrics": {"cache_field_hits": {"bpm": 1, "key": 0, "energy": 0}, )"
            R"("connector_full_loads": {"serato": 1, "rekordbox": 0}, "connector_lookups": {"serato": 2, "rekordbox": 0}, )"
            R"("records_loaded": {"serato": 1, "rekordbox": 0}, "index_build_ms": {"serato": 0, "rekordbox": 0}, )"
            R"("lookups": {"serato": 2, "rekordbox": 0}, "records_undecodable": {"serato": 0, "rekordbox": 0}, )"
            R"("records_conflicting": {"serato": 0, "rekordbox": 0}, "match_exact": 1, "match_fallback": 0, )"
            R"("match_ambiguous": 0, "match_unmatched": 1, "tag_snapshot_reads": 3, "pcmgates": 0, )"
            R"("plugin_runs": {"bpm": 0, "key": 0, "energy": 0}}})");
  // One load serves both lookups.
  EXPECT_EQ(*serato.loads, 1);
  // A library that is not ready is never loaded.
  EXPECT_EQ(*rekordbox.loads, 0);
  // The cached track is read as well; its key is still open.
  EXPECT_EQ(tags.reads.size(), 3u);
}

TEST(PhaseAManifest, AudioOnlyPolicyReadsNothingAndEmptyInventoryIsComplete) {
  FakeTags tags;
  const Record cached = Record::parse(R"({"inventory": [{"path": "/m/a.mp3"}], "cache_candidates": [
      {"path": "/m/a.mp3", "fields": {"energy": {"value": {"value": 6.5}, "source": "mixedinkey"}}}]})");
  const Record m = analyze::prepare_phase_a(cached, {}, tags.reader());
  EXPECT_TRUE(tags.reads.empty());
  EXPECT_EQ(m["connectors"], Record::object());
  EXPECT_EQ(m["tracks"][0]["fields"]["energy"]["value"], 6.5);
  // The request names no field versions, and the version then comes out as 0.
  EXPECT_EQ(m["tracks"][0]["fields"]["energy"]["version"], 0);
  EXPECT_EQ(m["tracks"][0]["fields"]["bpm"]["reason"], "audio_required");
  EXPECT_EQ(m["metrics"]["connector_full_loads"], Record::object());
  EXPECT_EQ(m["tracks"][0][analyze::CACHED_FIELDS], Record::array({"energy"}));
  // One cached field out of three is not enough.
  EXPECT_FALSE(analyze::all_fields_cached(m["tracks"][0]));
  // A track whose three values the cache still serves is the cache's alone.
  const Record whole = Record::parse(R"({"inventory": [{"path": "/m/a.mp3"}], "cache_candidates": [
      {"path": "/m/a.mp3", "fields": {"bpm": {"value": {"value": 124.0}, "source": "tag"},
        "key": {"value": {"camelot": "8A"}, "source": "tag"}, "energy": {"value": {"value": 6.5}, "source": "tag"}}}]})");
  const Record w = analyze::prepare_phase_a(whole, {}, tags.reader());
  // A cached key is stored under "camelot" but is expected in the manifest under "value".
  EXPECT_EQ(w["tracks"][0]["fields"]["key"]["value"], "8A");
  EXPECT_TRUE(analyze::all_fields_cached(w["tracks"][0]));

  const Record empty = analyze::prepare_phase_a(Record::object());
  EXPECT_EQ(empty["tracks"], Record::array());
  // These are the same 15 metrics spelled out in the first test's expected text. Adding one means
  // changing both places.
  EXPECT_EQ(empty["metrics"].size(), 15u);
  EXPECT_EQ(empty["metrics"]["pcmgates"], 0);
  // A stale categorical runtime revision stops the call before anything is read.
  const Record stale = Record::parse(R"({"inventory": [{"path": "/m/a.mp3"}],
      "policy": {"audio_engine": "categorical", "runtime_revision": 3}})");
  try {
    analyze::prepare_phase_a(stale, {}, tags.reader());
    // Reached only when no exception was thrown. It records a failure without throwing, so the
    // checks after the try block still run.
    ADD_FAILURE() << "no error";
  } catch (const analyze::AnalysisError& e) {
    // Compares the characters; EXPECT_EQ on C strings would compare pointers.
    EXPECT_STREQ(e.what(), "zelto_categorical_runtime_revision_mismatch");
  }
  // The same tags object served the earlier calls, so this also confirms that the fully cached
  // track caused no read.
  EXPECT_TRUE(tags.reads.empty());
}

// A library whose revision changed since its plan: its status becomes the
// error, the cached values it served are withdrawn, and its fields fall to
// fallback candidates and holes with the code.
TEST(PhaseAManifest, ChangedStoreRevisionWithdrawsCacheHits) {
  FakeLibrary serato{"serato"};
  serato.records = {library_record("C:/m/a.mp3", 128.0, "8A")};
  // The plan still says "rev-1", and so does the cached key's origin. The cached key therefore
  // agrees with the plan, and the mismatch can only show once the snapshot is loaded.
  serato.loaded_revision = "rev-2";
  FakeTags tags;
  tags.by_path["C:/m/a.mp3"] = tagscope::TagSnapshot{126, "tag", "8A", "tag", std::nullopt, std::nullopt, std::nullopt};
  const Record request = Record::parse(R"({
    "inventory": [{"path": "C:/m/a.mp3"}, {"path": "C:/m/b.mp3"}],
    "policy": {"bpm_source": "serato", "key_source": "serato"},
    "cache_candidates": [{"path": "C:/m/a.mp3", "fields": {"key": {"value": {"camelot": "8A"}, "source": "serato-library",
        "origin": {"kind": "connector", "brand": "serato", "store_id": "store-serato", "catalog_revision": "rev-1",
                   "match_policy": 1}}}}]})");
  const Record m = analyze::prepare_phase_a(request, {serato.plan()}, tags.reader());
  EXPECT_EQ(*serato.loads, 1);
  EXPECT_EQ(m["connectors"]["serato"]["status"]["state"], "error");
  EXPECT_EQ(m["connectors"]["serato"]["status"]["code"], "changed_during_read");
  // The adapter ran once, yet a snapshot with the wrong revision is not counted as a full load.
  EXPECT_EQ(m["metrics"]["connector_full_loads"]["serato"], 0);
  EXPECT_EQ(m["metrics"]["cache_field_hits"]["key"], 0);
  const Record& a = m["tracks"][0];
  EXPECT_FALSE(a.contains(analyze::CACHED_FIELDS));  // the withdrawn hit is no longer the cache's
  EXPECT_EQ(a["fields"]["key"], Record::parse(R"({"state": "hole", "reason": "changed_during_read", "selected_source": "serato"})"));
  EXPECT_EQ(a["fallback_candidates"]["key"]["value"], "8A");
  // 126 is the tag's BPM. The library's 128 belongs to the changed revision and must not appear.
  EXPECT_EQ(a["fallback_candidates"]["bpm"]["value"], 126);
  EXPECT_EQ(a["matches"], Record::object());
}

// A library that fails while it is being looked up serves no field: no
// match is kept for it and its fields become holes with its code.
TEST(PhaseAManifest, LibraryFailingDuringLookupsServesNoField) {
  FakeLibrary serato{"serato"};
  serato.platform = "no-such-platform";  // every lookup fails
  const Record request = Record::parse(R"({"inventory": [{"path": "C:/m/a.mp3"}], "policy": {"bpm_source": "serato"}})");
  const Record m = analyze::prepare_phase_a(request, {serato.plan()}, FakeTags{}.reader());
  EXPECT_EQ(m["connectors"]["serato"]["status"]["code"], "io_error");
  EXPECT_EQ(m["tracks"][0]["matches"], Record::object());
  // The plan was ready, so the hole's reason comes from the failed lookup and not from the plan's
  // state.
  EXPECT_EQ(m["tracks"][0]["fields"]["bpm"]["reason"], "io_error");
}

TEST(PhaseAManifest, DurationCorroboratesABasenameMatch) {
  struct Case {
    std::optional<std::int64_t> tag_duration;
    const char* kind;
    // Held as a Record so that nullptr compares as JSON null, which is the expected reason for an
    // accepted match.
    Record reason;
    Record bpm;
  };
  // The library record lasts 5000 ms. A tag of 3000 is exactly 2000 away and passes, while 7001 is
  // 2001 away and fails by one millisecond.
  const Case cases[] = {
      {3000, "fallback", nullptr, 128.0},               // 2,000 ms apart: corroborated (bound included)
      {7001, "none", "corroboration_conflict", 120},    // too far: the tags decide
      {std::nullopt, "none", "duration_required", 120}, // no tag duration: still waiting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    FakeLibrary serato{"serato"};
    // Same file name in another folder, so the path alone gives no exact match and the duration
    // has to decide.
    serato.records = {library_record("D:/elsewhere/Song.mp3", 128.0, std::nullopt)};
    serato.records[0].duration_ms = 5000;
    FakeTags tags;
    tags.by_path["C:/m/Song.mp3"] = tagscope::TagSnapshot{120, "tag", std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, c.tag_duration};
    const Record request = Record::parse(R"({"inventory": [{"path": "C:/m/Song.mp3"}], "policy": {"bpm_source": "serato"}})");
    const Record m = analyze::prepare_phase_a(request, {serato.plan()}, tags.reader());
    const Record& t = m["tracks"][0];
    EXPECT_EQ(t["matches"]["serato"]["kind"], c.kind);
    EXPECT_EQ(t["matches"]["serato"]["reason"], c.reason);
    EXPECT_EQ(t["fields"]["bpm"]["value"], c.bpm);
    // ASSERT stops the test here if there was no read, because the next line indexes the first
    // one.
    ASSERT_EQ(tags.reads.size(), 1u);
    EXPECT_TRUE(tags.reads[0].second);  // the one read includes the duration
  }
}

TEST(PhaseAFieldRules, CacheValidityAndDeferredAudioFills) {
  FakeLibrary ready{"serato"};
  FakeLibrary missing{"serato", "not_found"};
  const ConnectorPlan ready_plan = ready.plan().second, missing_plan = missing.plan().second;
  const Record tag_bpm = Record::parse(R"({"value": {"value": 120}, "source": "tag"})");
  const Record audio_bpm = Record::parse(R"({"value": {"value": 120}, "source": "audio"})");
  // The origin says audio but the source says manual. The source decides, so this value does not
  // wait for a library.
  const Record manual = Record::parse(R"({"value": {"value": 120}, "source": "manual", "origin": {"kind": "audio"}})");
  Record connector = Record::parse(R"({"value": {"value": 120}, "source": "serato-library", "origin": {
      "kind": "connector", "brand": "serato", "store_id": "store-serato", "catalog_revision": "rev-1", "match_policy": 1}})");
  const Record one = 1;
  // No plan exists in either of these two calls; the selected source alone makes the tag value
  // acceptable for rekordbox and not for djay.
  EXPECT_TRUE(analyze::_cache_origin_valid(tag_bpm, "rekordbox", nullptr, one));
  EXPECT_FALSE(analyze::_cache_origin_valid(tag_bpm, "djay", nullptr, one));
  EXPECT_TRUE(analyze::_audio_fill_awaits_connector(audio_bpm, "serato", &ready_plan));
  // While the ready library may still supply a BPM, the audio value is not yet a cache hit. With
  // the library missing there is nothing to wait for and it is accepted at once.
  EXPECT_FALSE(analyze::_cache_origin_valid(audio_bpm, "serato", &ready_plan, one));
  EXPECT_TRUE(analyze::_cache_origin_valid(audio_bpm, "serato", &missing_plan, one));
  EXPECT_FALSE(analyze::_audio_fill_awaits_connector(manual, "serato", &ready_plan));
  // The baseline for the next checks, which change one thing at a time: the selected brand, the
  // match policy (2 against the stored 1), and a plan without a revision.
  EXPECT_TRUE(analyze::_cache_origin_valid(connector, "serato", &ready_plan, one));
  EXPECT_FALSE(analyze::_cache_origin_valid(connector, "rekordbox", &ready_plan, one));
  EXPECT_FALSE(analyze::_cache_origin_valid(connector, "serato", &ready_plan, Record(2)));
  EXPECT_FALSE(analyze::_cache_origin_valid(connector, "serato", &missing_plan, one));
  // The entry was valid until this line, so the rejection below comes from the added dependency.
  connector["origin"]["dependencies"] = Record::array({Record{{"schema", "revision-v1"}}});
  EXPECT_FALSE(analyze::_cache_origin_valid(connector, "serato", &ready_plan, one));

  // A cached audio BPM waits for the ready library: the library's BPM wins;
  // without one the cached value is taken and counted.
  for (const bool library_has_bpm : {true, false}) {
    SCOPED_TRACE(library_has_bpm);
    FakeLibrary serato{"serato"};
    // The record exists in both rounds with its key, so the second round is a match that lacks a
    // BPM, not a missing track. The explicit optional is needed because a double and nullopt have
    // no common type.
    serato.records = {library_record("C:/m/a.mp3", library_has_bpm ? std::optional<double>(128.0) : std::nullopt, "8A")};
    const Record request = Record::parse(R"({"inventory": [{"path": "C:/m/a.mp3"}],
        "policy": {"bpm_source": "serato", "key_source": "serato"}, "audio_field_versions": {"bpm": 11},
        "cache_candidates": [{"path": "C:/m/a.mp3", "fields": {"bpm": {"value": {"value": 121.0}, "source": "audio",
            "origin": {"kind": "audio"}}}}]})");
    const Record m = analyze::prepare_phase_a(request, {serato.plan()}, FakeTags{}.reader());
    const Record& bpm = m["tracks"][0]["fields"]["bpm"];
    EXPECT_EQ(bpm["value"], library_has_bpm ? 128.0 : 121.0);
    // The version follows the source that won: 11 is set for audio values only, and the library's
    // BPM has no version in the request.
    EXPECT_EQ(bpm["version"], library_has_bpm ? 0 : 11);
    EXPECT_EQ(m["metrics"]["cache_field_hits"]["bpm"], library_has_bpm ? 0 : 1);
    EXPECT_EQ(m["tracks"][0].contains(analyze::CACHED_FIELDS), !library_has_bpm);
  }
}

TEST(PhaseAFieldRules, TagCandidatesAndPreparedFields) {
  // The tag BPM wins over the name's; the name's key wins over the tag's.
  const Record c = analyze::_tag_candidates(tagscope::TagSnapshot{0, "tag", "8A", "tag", 5.0, "mixedinkey", std::nullopt},
                                            "128 - 5A - Artist - Title");
  // A tag BPM of 0 still counts as present and beats the 128 in the name. "nombre" is the source
  // given to a value taken from the name.
  EXPECT_EQ(textfmt::dump_json(c), R"({"bpm": [0, "tag"], "key": ["5A", "nombre"], "energy": [5.0, "mixedinkey"]})");
  EXPECT_EQ(textfmt::dump_json(analyze::_tag_candidates({}, "Title")),
            R"({"bpm": [null, null], "key": [null, null], "energy": [null, null]})");
  // A null display yields a null value, yet the field is still "resolved" and not a hole.
  EXPECT_EQ(textfmt::dump_json(analyze::_prepared_field("key", Record::parse(R"({"value": {"display": null}, "source": ""})"), 3)),
            R"({"state": "resolved", "value": null, "source": "metadata", "version": 3, "display": null})");
  // A leading dot does not start an extension, only the last extension is cut ("a.b.mp3" gives
  // "a.b"), and backslashes separate folders too.
  EXPECT_EQ(analyze::_phase_title("/music/.hidden"), ".hidden");
  EXPECT_EQ(analyze::_phase_title("a.b.mp3"), "a.b");
  EXPECT_EQ(analyze::_phase_title("C:\\x\\Artist - Track (Extended Mix).MP3"), "Artist - Track (Extended Mix)");
}

}  // namespace
