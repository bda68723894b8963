/*
 * Exercises the contract validators and the file reader by starting from one accepted document per
 * kind and changing one detail at a time. Builder functions return a fresh request, manifest and
 * consent; table rows pair a mutation with the expected outcome, and the loop applies it to a new
 * copy, so one row cannot affect the next. The last test goes through the disk: it writes mutated
 * text to a temporary folder, reads it with _read_contract and then runs the member validator of
 * that kind. The builders must stay acceptable when rules change, or the refusal rows stop showing
 * which rule they hit.
 */
#include "cli/contracts.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/contract_test_support.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

using namespace contracts;
using contract_test_support::J;
using contract_test_support::refused;
using Json = nlohmann::ordered_json;

// Builds a request whose source names come in mixed spellings, so accepting it requires
// normalisation: the policy says "Serato" while the bpm candidate says "SERATO", and both must
// become "serato" before they agree. There is no energy candidate, which shows that a candidate
// may cover only some of the fields.
Json valid_request() {
  return J(R"({"schema":"zelto.prepare-request@1","session_id":"s1","request_key":"k1",
    "inventory":[{"path":"/m/a.mp3","size_bytes":10,"mtime_ns":20}],
    "policy":{"trust_tags":true,"analysis_policy":"smart","force_reanalyze":false,
              "bpm_source":"Serato","key_source":"virtualDj","energy_source":"mixedInKey"},
    "field_versions":{"bpm":7,"key":6,"energy":6},"match_policy":1,
    "cache_candidates":[{"path":"/m/a.mp3","fields":{
        "bpm":{"value":{"value":124.0},"policy_source":"SERATO","source":"serato"},
        "key":{"value":{"camelot":"8A"},"policy_source":"virtual_dj","source":"virtualdj"}}}]})");
}

// Builds a manifest with one track that shows the different field forms: bpm resolved from a
// connector, key left as a hole, energy resolved from a tag. The bpm origin names store "st" and
// revision "cr", the same pair that the serato connector entry records, and the key hole has a
// resolved fallback candidate.
Json valid_manifest() {
  return J(R"({"schema":"zelto.prepared-analysis@1","session_id":"s1","request_key":"k1",
    "created_at_unix_ms":1700000000000,
    "inventory":[{"path":"/m/a.mp3","size_bytes":10,"mtime_ns":20}],
    "tracks":[{"path":"/m/a.mp3","title":"a","is_extended":false,"identity":{"size_bytes":10,"mtime_ns":20},
      "fields":{"bpm":{"state":"resolved","value":124.0,"source":"serato","version":7,
                       "origin":{"kind":"connector","brand":"serato","store_id":"st","catalog_revision":"cr",
                                 "match_policy":1,"dependencies":[]}},
                "key":{"state":"hole","reason":"missing_metadata","selected_source":"Rekordbox"},
                "energy":{"state":"resolved","value":6,"source":"mixedinkey","version":6,"origin":{"kind":"tag"}}},
      "fallback_candidates":{"key":{"state":"resolved","value":"8A","source":"tag","version":6}},
      "matches":{}}],
    "connectors":{"serato":{"status":{"schema":"zelto.connector-status@1","brand":"serato","state":"ready",
        "code":null,"message":null,"capabilities":{"bpm":true,"key":true,"energy":false,"bpm_alt":false},
        "store":{"label":"master.sqlite"},"track_count":12,"retryable":false,"warnings":[],
        "software_version":"3.2.1.15"},"store_id":"st","catalog_revision":"cr"}},
    "metrics":{"cache_field_hits":{"bpm":0,"key":0,"energy":0},"plugin_runs":{"bpm":0}}})");
}

// Builds a consent that leaves out the energy fill and the other brands, so both maps may be
// partial.
Json valid_consent() {
  return J(R"({"schema":"zelto.analysis-consent@1","session_id":"s1","audio_fill":{"bpm":true,"key":false},
    "connector_fallbacks":{"rekordbox":true}})");
}

TEST(PrepareRequest, NormalisesSourcesInPlace) {
  Json request = valid_request();
  // Comparing addresses shows that the result is the argument itself, so the caller finds the
  // normalised names in its own document.
  EXPECT_EQ(&_validate_prepare_request(request), &request);
  EXPECT_EQ(request["policy"]["bpm_source"], "serato");
  // The policy's "virtualDj" differs from the result only in case, while the candidate checked
  // below was written "virtual_dj"; both end as "virtualdj", so the underscore is dropped too.
  EXPECT_EQ(request["policy"]["key_source"], "virtualdj");
  EXPECT_EQ(request["policy"]["energy_source"], "mixedinkey");
  EXPECT_EQ(request["cache_candidates"][0]["fields"]["bpm"]["policy_source"], "serato");
  EXPECT_EQ(request["cache_candidates"][0]["fields"]["key"]["policy_source"], "virtualdj");

  // A request without files is valid: both lists may be empty, although the members themselves
  // stay present.
  Json empty = valid_request();
  empty["inventory"] = Json::array();
  empty["cache_candidates"] = Json::array();
  EXPECT_NO_THROW(_validate_prepare_request(empty));
}

TEST(PrepareRequest, RulesTable) {
  // Built once and captured by reference by the first two rows. All entries share the path "p",
  // and the candidate's path "/m/a.mp3" is not among them, so the accepted row also shows that
  // repeated entries and unlisted candidates pass this validator.
  Json big_inventory = Json::array();
  for (int i = 0; i < 100000; ++i) big_inventory.push_back({{"path", "p"}, {"size_bytes", 0}, {"mtime_ns", 0}});
  const struct {
    const char* name;
    // Each lambda has a type of its own, and two of them capture; std::function gives them one
    // column type.
    std::function<void(Json&)> mutate;
    // True means the mutated request is still accepted.
    bool ok;
  } cases[] = {
      {"100,000 entries", [&](Json& r) { r["inventory"] = big_inventory; }, true},
      {"100,001 entries", [&](Json& r) {
         // One past the limit: 100,000 entries plus a copy of the first give 100,001. The copy
         // itself is no reason for refusal, since the row above accepts repeated entries.
         r["inventory"] = big_inventory;
         r["inventory"].push_back(big_inventory[0]);
       }, false},
      {"size -1", [](Json& r) { r["inventory"][0]["size_bytes"] = -1; }, false},
      {"size 1.5", [](Json& r) { r["inventory"][0]["size_bytes"] = 1.5; }, false},
      {"size text", [](Json& r) { r["inventory"][0]["size_bytes"] = "12"; }, false},
      {"mtime true", [](Json& r) { r["inventory"][0]["mtime_ns"] = true; }, false},
      {"path of 32,768", [](Json& r) { r["inventory"][0]["path"] = std::string(32768, 'p'); }, true},
      {"path of 32,769", [](Json& r) { r["inventory"][0]["path"] = std::string(32769, 'p'); }, false},
      {"empty path", [](Json& r) { r["inventory"][0]["path"] = ""; }, false},
      {"path holding a NUL", [](Json& r) { r["inventory"][0]["path"] = std::string("/m/a\0/b.mp3", 11); }, false},
      {"path with a backslash and a line break", [](Json& r) { r["inventory"][0]["path"] = "/m/a\\b\nc.mp3"; }, true},
      {"candidate path holding a NUL",
       [](Json& r) { r["cache_candidates"][0]["path"] = std::string("/m/a.mp3\0", 9); }, false},
      {"two field versions", [](Json& r) { r["field_versions"].erase("energy"); }, false},
      {"extra field version", [](Json& r) { r["field_versions"]["danceability"] = 1; }, false},
      {"version 0", [](Json& r) { r["field_versions"]["bpm"] = 0; }, false},
      {"match policy true", [](Json& r) { r["match_policy"] = true; }, false},
      {"match policy 1.0", [](Json& r) { r["match_policy"] = 1.0; }, false},
      {"match policy 2", [](Json& r) { r["match_policy"] = 2; }, false},
      {"match policy absent", [](Json& r) { r.erase("match_policy"); }, false},
      {"audio versions empty", [](Json& r) { r["audio_field_versions"] = Json::object(); }, true},
      {"audio versions bpm 3", [](Json& r) { r["audio_field_versions"] = {{"bpm", 3}}; }, true},
      {"audio versions null", [](Json& r) { r["audio_field_versions"] = nullptr; }, false},
      {"audio versions other key", [](Json& r) { r["audio_field_versions"] = {{"tempo", 3}}; }, false},
      {"energy from rekordbox", [](Json& r) { r["policy"]["energy_source"] = "rekordbox"; }, false},
      {"energy from audio", [](Json& r) { r["policy"]["energy_source"] = "audio"; }, true},
      {"bpm from rekordbox", [](Json& r) {
         // The candidate was made for serato, so it has to go when the policy moves to rekordbox.
         // Left in place, it would get the request refused for the candidate, as the row
         // "candidate for another source" shows, and the bpm source itself would go untested.
         r["policy"]["bpm_source"] = "rekordbox";
         r["cache_candidates"][0]["fields"].erase("bpm");
       }, true},
      {"key source absent", [](Json& r) { r["policy"].erase("key_source"); }, false},
      {"candidate for another source", [](Json& r) {
         // The policy still selects serato for bpm, so a candidate recorded under audio is refused
         // rather than ignored.
         r["cache_candidates"][0]["fields"]["bpm"]["policy_source"] = "audio";
       }, false},
      {"analysis policy Smart", [](Json& r) { r["policy"]["analysis_policy"] = "Smart"; }, false},
      {"trust tags 1", [](Json& r) { r["policy"]["trust_tags"] = 1; }, false},
      {"categorical without folder", [](Json& r) { r["policy"]["audio_engine"] = "categorical"; }, false},
      {"candidate field outside", [](Json& r) { r["cache_candidates"][0]["fields"]["tempo"] = Json::object(); },
       false},
      {"candidates not a list", [](Json& r) { r["cache_candidates"] = Json::object(); }, false},
      {"session id empty", [](Json& r) { r["session_id"] = ""; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The validator rewrites source names in place and the mutation edits the document, so a
    // shared request would carry changes from row to row.
    Json r = valid_request();
    c.mutate(r);
    EXPECT_EQ(!refused([&] { _validate_prepare_request(r); }), c.ok);
  }
}

TEST(Consent, Rules) {
  const Json session = "s1";
  const Json consent = valid_consent();
  EXPECT_EQ(&_validate_consent(consent, session), &consent);
  // This text has no schema member and still passes, because the tag is checked by _read_contract
  // and not by the validator.
  EXPECT_NO_THROW(_validate_consent(J(R"({"session_id":"s1","audio_fill":{},"connector_fallbacks":{}})"), session));
  // Each text breaks one rule: a wrong, absent or numeric session id, a flag that is 1 instead of
  // true, an unknown field or brand, and a map that is null or absent. Both maps are required even
  // when they are empty.
  const char* bad[] = {
      R"({"session_id":"s2","audio_fill":{},"connector_fallbacks":{}})",
      R"({"audio_fill":{},"connector_fallbacks":{}})",
      R"({"session_id":1,"audio_fill":{},"connector_fallbacks":{}})",
      R"({"session_id":"s1","audio_fill":{"bpm":1},"connector_fallbacks":{}})",
      R"({"session_id":"s1","audio_fill":{"tempo":true},"connector_fallbacks":{}})",
      R"({"session_id":"s1","audio_fill":{},"connector_fallbacks":{"traktor":true}})",
      R"({"session_id":"s1","audio_fill":{},"connector_fallbacks":null})",
      R"({"session_id":"s1","connector_fallbacks":{}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(refused([&] { _validate_consent(J(text), session); }));
  }
}

TEST(PreparedManifest, ValidatesAndNormalisesHoles) {
  Json manifest = valid_manifest();
  EXPECT_EQ(&_validate_prepared(manifest), &manifest);
  // The hole was written with "Rekordbox"; as in the request, the source is rewritten in place to
  // its lower-case form.
  EXPECT_EQ(manifest["tracks"][0]["fields"]["key"]["selected_source"], "rekordbox");

  // A bare manifest passes: creation time 0, empty lists, no connectors. Its metrics leave out
  // plugin_runs but keep cache_field_hits, whose absence the first row of the next table shows to
  // be an error.
  Json minimal = J(R"({"schema":"zelto.prepared-analysis@1","session_id":"s","request_key":"k",
    "created_at_unix_ms":0,"inventory":[],"tracks":[],"connectors":{},"metrics":{"cache_field_hits":{}}})");
  EXPECT_NO_THROW(_validate_prepared(minimal));
}

TEST(PreparedManifest, RulesTable) {
  const struct {
    const char* name;
    std::function<void(Json&)> mutate;
    bool ok;
  } cases[] = {
      {"no cache hits", [](Json& m) { m["metrics"].erase("cache_field_hits"); }, false},
      {"cache hits null", [](Json& m) { m["metrics"]["cache_field_hits"] = nullptr; }, false},
      {"hits bpm only", [](Json& m) { m["metrics"]["cache_field_hits"] = {{"bpm", 0}}; }, true},
      {"hits -1", [](Json& m) { m["metrics"]["cache_field_hits"]["bpm"] = -1; }, false},
      {"hits 2.0", [](Json& m) { m["metrics"]["cache_field_hits"]["bpm"] = 2.0; }, false},
      {"hits extra key", [](Json& m) { m["metrics"]["cache_field_hits"]["x"] = "y"; }, true},
      {"five connectors", [](Json& m) {
         // serato is already present, so four more names make five entries.
         for (const char* k : {"a", "b", "c", "d"}) m["connectors"][k] = nullptr;
       }, false},
      {"unknown connector", [](Json& m) { m["connectors"]["traktor"] = m["connectors"]["serato"]; }, false},
      {"brand mismatch", [](Json& m) { m["connectors"]["serato"]["status"]["brand"] = "rekordbox"; }, false},
      {"unknown code", [](Json& m) { m["connectors"]["serato"]["status"]["code"] = "boom"; }, false},
      {"unknown state", [](Json& m) { m["connectors"]["serato"]["status"]["state"] = "busy"; }, false},
      {"version 20.0.0.1234",
       [](Json& m) { m["connectors"]["serato"]["status"]["software_version"] = "20.0.0.1234"; }, true},
      {"version beta", [](Json& m) { m["connectors"]["serato"]["status"]["software_version"] = "7.1.3-beta"; },
       false},
      {"version empty", [](Json& m) { m["connectors"]["serato"]["status"]["software_version"] = ""; }, false},
      {"version five parts",
       [](Json& m) { m["connectors"]["serato"]["status"]["software_version"] = "1.2.3.4.5"; }, false},
      {"version trailing dot", [](Json& m) { m["connectors"]["serato"]["status"]["software_version"] = "7."; },
       false},
      {"version null", [](Json& m) { m["connectors"]["serato"]["status"]["software_version"] = nullptr; }, true},
      {"capability 1", [](Json& m) { m["connectors"]["serato"]["status"]["capabilities"]["bpm"] = 1; }, false},
      {"capabilities null", [](Json& m) { m["connectors"]["serato"]["status"]["capabilities"] = nullptr; }, true},
      {"empty store id", [](Json& m) { m["connectors"]["serato"]["store_id"] = ""; }, false},
      {"store id null", [](Json& m) { m["connectors"]["serato"]["store_id"] = nullptr; }, true},
      {"revision input text", [](Json& m) { m["connectors"]["serato"]["revision_inputs"] = {"x"}; }, false},
      {"no energy field", [](Json& m) { m["tracks"][0]["fields"].erase("energy"); }, false},
      {"fallbacks null", [](Json& m) { m["tracks"][0]["fallback_candidates"] = nullptr; }, false},
      {"no fallbacks", [](Json& m) { m["tracks"][0].erase("fallback_candidates"); }, true},
      {"hole among fallbacks", [](Json& m) {
         // The key field is a hole, so this puts an unresolved entry in a place where a hole is
         // refused, although the same entry is accepted under fields.
         m["tracks"][0]["fallback_candidates"]["bpm"] = m["tracks"][0]["fields"]["key"];
       }, false},
      {"tracks and inventory differ", [](Json& m) { m["inventory"] = Json::array(); }, true},
      {"created as a real", [](Json& m) { m["created_at_unix_ms"] = 1.7e12; }, false},
      {"identity size real", [](Json& m) { m["tracks"][0]["identity"]["size_bytes"] = 10.0; }, false},
      {"track path holding a NUL", [](Json& m) { m["tracks"][0]["path"] = std::string("/m/\0a.mp3", 9); }, false},
      {"categorical without folder", [](Json& m) { m["audio_engine"] = "categorical"; }, false},
      {"older categorical revision", [](Json& m) {
         // Revision 6 is older than the current 7 and still passes here, so validating a manifest
         // does not demand the current revision. Running with one is stricter:
         // _engine_options_from_args requires it of a prepared manifest.
         m["audio_engine"] = "categorical";
         m["model_directory"] = "/models/c";
         m["runtime_revision"] = 6;
       }, true},
      {"schema of a request", [](Json& m) { m["schema"] = "zelto.prepare-request@1"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json m = valid_manifest();
    c.mutate(m);
    EXPECT_EQ(!refused([&] { _validate_prepared(m); }), c.ok);
  }
}

// Every contract file kind, read from disk: the valid file is accepted, and
// each single mutation of it gives the contract error.
TEST(ReadContract, OneMutationPerCaseGivesTheContractError) {
  audio_fixtures::TempDir dir;
  // Numbers the files so that each write gets a name of its own and no case reads the bytes of
  // another.
  int serial = 0;
  // Binary mode keeps the bytes as given, which the byte-order mark and invalid UTF-8 cases need.
  // The stream is a temporary and closes at the end of its statement, so the file is complete
  // before its path is returned.
  const auto write = [&](const std::string& bytes) {
    const auto path = dir.file("c" + std::to_string(serial++) + ".json");
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  };
  // The text edits below search for members without spaces, such as "size_bytes":10, so they
  // depend on this compact form.
  const auto text = [](const Json& doc) { return textfmt::dump_json(doc, textfmt::kCompactStyle); };

  // What the member validators run after reading, per kind.
  // Per kind: an extra member where the key set is fixed, and a number out
  // of its range.
  const struct {
    std::string_view schema;
    Json valid;
    // Empty for the manifest, since _read_contract already validates that kind whole; the other
    // two need their own validator after the read.
    std::function<void(Json&)> validate;
    std::function<void(Json&)> extra_member;
    std::function<void(Json&)> out_of_range;
  } kinds[] = {
      {PREPARE_REQUEST_SCHEMA, valid_request(), [](Json& d) { _validate_prepare_request(d); },
       [](Json& d) { d["field_versions"]["danceability"] = 1; }, [](Json& d) { d["match_policy"] = 2; }},
      {PREPARED_ANALYSIS_SCHEMA, valid_manifest(), [](Json&) {},
       [](Json& d) { d["tracks"][0]["fields"]["danceability"] = d["tracks"][0]["fields"]["energy"]; },
       [](Json& d) { d["tracks"][0]["fields"]["bpm"]["value"] = 301; }},
      {ANALYSIS_CONSENT_SCHEMA, valid_consent(), [](Json& d) { _validate_consent(d, "s1"); },
       [](Json& d) { d["audio_fill"]["danceability"] = true; },
       [](Json& d) {
         // The consent has no numeric member, so this case overfills its brand map with five names
         // instead; traktor alone is already refused in the consent test.
         for (const char* brand : {"serato", "rekordbox", "virtualdj", "djay", "traktor"}) {
           d["connector_fallbacks"][brand] = true;
         }
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(std::string(kind.schema));
    const std::string good = text(kind.valid);
    // Reading and validating run as one step, so a case passes whichever of the two refuses the
    // file. The document is not const because the validators may normalise it.
    const auto run = [&](const std::string& path) {
      Json doc = _read_contract(path, kind.schema);
      kind.validate(doc);
    };
    // If the unchanged file were refused, each mutation below would be refused as well and prove
    // nothing, so the test stops here.
    ASSERT_NO_THROW(run(write(good)));

    // Without the brace, a case can put a member in front: an opening brace, the new member, a
    // comma and this text form one object again. The accepted zz_extra file below is built this
    // way, so schema need not come first.
    const std::string body = good.substr(1);  // everything after the opening brace
    const struct {
      const char* name;
      std::string bytes;
    } mutations[] = {
        {"wrong type", "[" + good + "]"},
        {"missing member", text([&] {
           Json d = kind.valid;
           // ordered_json keeps the written order, so the second member is session_id in all three
           // kinds.
           auto second = d.begin();
           d.erase(++second);  // the member after "schema"
           return d;
         }())},
        {"wrong schema", "{\"schema\":\"zelto.other@1\"," + body.substr(body.find(',') + 1)},
        {"integer where a text is required", [&] {
           // The 17 is the length of "session_id":"s1" with its quotes; the search text and the
           // count must change together.
           std::string s = good;
           return s.replace(s.find("\"session_id\":\"s1\""), 17, "\"session_id\":7");
         }()},
        {"real where an integer is required", [&] {
           // The request and the manifest have a size to turn from 10 into 10.0, and the first
           // match is the inventory entry. The consent has no such member, so its bpm flag becomes
           // 1.0 instead. The counts 15 and 10 are the lengths of the replaced texts.
           std::string s = good;
           const auto at = s.find("\"size_bytes\":10");
           if (at != std::string::npos) return s.replace(at, 15, "\"size_bytes\":10.0");
           return s.replace(s.find("\"bpm\":true"), 10, "\"bpm\":1.0");
         }()},
        {"duplicate member", "{\"session_id\":\"s1\"," + body},
        {"invalid UTF-8", "{\"x\":\"\xc3\"," + body},
        {"byte-order mark", "\xef\xbb\xbf" + good},
        {"depth 10,000", "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "," + body},
        {"NaN where a number is checked", [&] {
           // Uses the same two places as the real-number case. Parser or validator may be the one
           // to object to NaN; the case only requires the contract error.
           std::string s = good;
           const auto at = s.find("\"size_bytes\":10");
           if (at != std::string::npos) return s.replace(at, 15, "\"size_bytes\":NaN");
           return s.replace(s.find("\"bpm\":true"), 10, "\"bpm\":NaN");
         }()},
        {"text after the document", good + "{}"},
        {"empty file", ""},
        {"extra member where the key set is fixed", text([&] {
           // Works on a copy, because kind.valid also serves the next case.
           Json d = kind.valid;
           kind.extra_member(d);
           return d;
         }())},
        {"number out of range", text([&] {
           // For the request this sets match_policy to 2, for the manifest a bpm of 301, for the
           // consent the five brands.
           Json d = kind.valid;
           kind.out_of_range(d);
           return d;
         }())},
    };
    for (const auto& m : mutations) {
      SCOPED_TRACE(m.name);
      EXPECT_TRUE(refused([&] { run(write(m.bytes)); }));
    }
    // An extra member that no rule names is accepted.
    EXPECT_NO_THROW(run(write("{\"zz_extra\":[1,{\"a\":null}]," + body)));

    // Trailing spaces are ordinary JSON whitespace, so the padding leaves the document well
    // formed; being one byte over the limit is the only thing wrong with it.
    std::string big = good;
    big.resize(contract_json::MAX_CONTRACT_FILE_BYTES + 1, ' ');
    EXPECT_TRUE(refused([&] { run(write(big)); }));
    // The link leads to a valid file, so the refusal is for the link itself and not for the
    // content.
    const auto link = dir.file("link" + std::to_string(serial++) + ".json");
    std::filesystem::create_symlink(write(good), link);
    EXPECT_TRUE(refused([&] { run(link.string()); }));
    // A missing file and a folder end in the same error as bad content, so a caller cannot tell
    // these failures apart by the error.
    EXPECT_TRUE(refused([&] { run(dir.file("missing.json").string()); }));
    EXPECT_TRUE(refused([&] { run(dir.path().string()); }));
  }
  // A request read as another kind is refused without looking further.
  EXPECT_TRUE(refused([&] { _read_contract(write(text(valid_manifest())), PREPARE_REQUEST_SCHEMA); }));
}

}  // namespace
