/*
 * Runs the cache lookup against a real SQLite cache in a temporary directory. The tests start from
 * rows that should be accepted, write them with put, change one property and compare the field
 * names that still get a candidate. The rows and digests_ live in the fixture, so they carry over
 * between steps of one test but not between tests.
 */
#include "store/cache_lookup.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "store/field_values.hpp"
#include "store/store_test_support.hpp"

namespace {

using nlohmann::json;
using track_store::AudioIdentity;

// Three different digests of 64 hex digits, so the key network passes its format check and a
// mix-up between models would show as a lost candidate.
const std::string kKeyDigest(64, '1');
const std::string kEnergyDigest(64, '2');
const std::string kKeyNetDigest(64, '3');

// The defaults describe an audio row for a file of 10 bytes with modification time 1000. A
// field_version of 0 matches no expected version, so each helper sets its own.
struct Row {
  std::string field;
  std::int64_t mtime_ns = 1000;
  std::int64_t size = 10;
  std::string analyzer_version = "v8";
  std::int64_t field_version = 0;
  int trust_tags = 0;
  std::string policy_source = "audio";
  std::string source = "audio";
  std::string value_json;
  std::optional<std::string> origin_json;
};

// The origin is bare because a generic BPM row is refused as soon as its audio origin names an
// engine or model.
Row bpm_row() { return {"bpm", 1000, 10, "v8", 7, 0, "audio", "audio", R"({"value":124})", R"({"kind":"audio"})"}; }
// Version 6 is the generic key version, and the digest equals digests_.key_model, so the row is
// valid until one of them changes.
Row key_row() {
  return {"key", 1000, 10, "v8", 6, 0, "audio", "audio", R"({"camelot":"8A","display":"Am"})",
          R"({"kind":"audio","engine":"zelto-key-v6","model_sha256":")" + kKeyDigest + "\"}"};
}
// Version 7 applies because the source is audio. An energy row from another source would need 6.
Row energy_row() {
  return {"energy", 1000, 10, "v8", 7, 0, "audio", "audio", R"({"value":6})",
          R"({"kind":"audio","engine":"zelto-energy-v6","model_sha256":")" + kEnergyDigest + "\"}"};
}

class CacheLookup : public ::testing::Test {
 protected:
  void SetUp() override { db_.emplace(analysis_cache::open_analysis_cache([this] { return tmp_.path(); })); }

  void put(const Row& r, const std::string& path = "/m/a.mp3") {
    // Replaces the earlier row for the same path and field, so a test can change a Row and put it
    // again. The last column, updated_at, is always 1.
    sqlite_db::Statement st(*db_,
                            "INSERT OR REPLACE INTO track_analysis_fields VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,1)");
    st.bind(1, std::string_view(path));
    st.bind(2, std::string_view(r.field));
    st.bind(3, r.mtime_ns);
    st.bind(4, r.size);
    st.bind(5, std::string_view(r.analyzer_version));
    st.bind(6, r.field_version);
    st.bind(7, std::int64_t{r.trust_tags});
    st.bind(8, std::string_view(r.policy_source));
    st.bind(9, std::string_view(r.source));
    st.bind(10, std::string_view(r.value_json));
    st.bind(11, r.origin_json);
    st.step();
  }

  // The fields that got a candidate for the one file, in order.
  std::vector<std::string> fields(const json& policy, AudioIdentity file = {"/m/a.mp3", 10, 1000}) {
    // AudioIdentity takes the size before the modification time, the reverse of Row, so the
    // default file {10, 1000} matches a Row with 1000 and 10.
    auto out = cache_lookup::lookup_candidates(*db_, {file}, policy, digests_);
    std::vector<std::string> names;
    if (out.empty()) return names;
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["path"], file.path);
    // ordered_json keeps insertion order, so the names come out as bpm, key, energy and can be
    // compared with a plain list.
    for (auto it = out[0]["fields"].begin(); it != out[0]["fields"].end(); ++it) names.push_back(it.key());
    return names;
  }

  // Declared before db_ and so destroyed after it: the connection closes before the directory
  // object goes away.
  store_test::TempDir tmp_;
  std::optional<sqlite_db::Connection> db_;
  // In member order: key model, energy model, key network.
  cache_lookup::ShippedDigests digests_{kKeyDigest, kEnergyDigest, kKeyNetDigest};
};

using Fields = std::vector<std::string>;
// "auto" is neither "categorical" nor "wendra", so all rows take the generic checks.
const json kAuto{{"audio_engine", "auto"}};

TEST_F(CacheLookup, CandidateCarriesStoredTexts) {
  put(bpm_row());
  // The second file has no rows and must leave no entry, hence the size of 1 below.
  auto out = cache_lookup::lookup_candidates(*db_, {{"/m/a.mp3", 10, 1000}, {"/m/none.mp3", 1, 1}}, kAuto, digests_);
  ASSERT_EQ(out.size(), 1u);
  // Comparing the dumped text checks the member order as well as the values.
  EXPECT_EQ(out[0]["fields"]["bpm"].dump(),
            R"({"policy_source":"audio","source":"audio","value":{"value":124},"origin":{"kind":"audio"}})");
  // An empty inventory gives an empty array, not null, through the function that opens the cache
  // itself.
  EXPECT_EQ(cache_lookup::lookup_cached_tracks([this] { return tmp_.path(); }, {}, kAuto, digests_).dump(), "[]");
}

// Starting from three valid rows, each change drops exactly its own candidate.
TEST_F(CacheLookup, IdentityRuleDropsExactlyTheChangedCandidate) {
  struct Case {
    const char* name;
    // Receives the BPM, key and energy rows in that order, then the digests, so a case can alter
    // either the stored side or the current side.
    std::function<void(Row&, Row&, Row&, cache_lookup::ShippedDigests&)> change;
    Fields expected;
  };
  const Case cases[] = {
      {"unchanged", [](Row&, Row&, Row&, auto&) {}, {"bpm", "key", "energy"}},
      {"bpm size changed", [](Row& b, Row&, Row&, auto&) { b.size = 11; }, {"key", "energy"}},
      {"key mtime changed", [](Row&, Row& k, Row&, auto&) { k.mtime_ns = 1001; }, {"bpm", "energy"}},
      {"bpm other field version", [](Row& b, Row&, Row&, auto&) { b.field_version = 8; }, {"key", "energy"}},
      {"energy other field version", [](Row&, Row&, Row& e, auto&) { e.field_version = 6; }, {"bpm", "key"}},
      {"key model digest changed", [](Row&, Row&, Row&, auto& d) { d.key_model = std::string(64, '9'); }, {"bpm", "energy"}},
      {"key model digest unknown", [](Row&, Row&, Row&, auto& d) { d.key_model.reset(); }, {"bpm", "energy"}},
      {"energy origin other digest",
       [](Row&, Row&, Row& e, auto&) { e.origin_json = R"({"kind":"audio","model_sha256":")" + std::string(64, '8') + "\"}"; },
       {"bpm", "key"}},
      {"older writer", [](Row& b, Row&, Row&, auto&) { b.analyzer_version = "v7"; }, {"key", "energy"}},
      {"bpm origin names an engine",
       [](Row& b, Row&, Row&, auto&) { b.origin_json = R"({"kind":"audio","engine":"zelto-bpm"})"; }, {"key", "energy"}},
      {"trust tags differ", [](Row&, Row& k, Row&, auto&) { k.trust_tags = 1; }, {"bpm", "energy"}},
      {"broken value", [](Row& b, Row&, Row&, auto&) { b.value_json = R"({"value":500})"; }, {"key", "energy"}},
      {"unreadable origin", [](Row&, Row& k, Row&, auto&) { k.origin_json = R"({"kind":"Audio"})"; }, {"bpm", "energy"}},
      {"energy from a connector",
       [](Row&, Row&, Row& e, auto&) {
         e.source = "rekordbox";
         // The source and origin are no longer audio, so 6 is the expected version. The row thus
         // gets past the version check and is dropped because energy accepts no connector origin.
         e.field_version = 6;
         e.origin_json = R"({"kind":"connector","brand":"rekordbox","store_id":"s","catalog_revision":"r","match_policy":1})";
       },
       {"bpm", "key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Row b = bpm_row(), k = key_row(), e = energy_row();
    // A case may change the digests, so they are set again each time. The rows need no cleanup
    // because put replaces all three.
    digests_ = {kKeyDigest, kEnergyDigest, kKeyNetDigest};
    c.change(b, k, e, digests_);
    put(b);
    put(k);
    put(e);
    EXPECT_EQ(fields(kAuto), c.expected);
  }
  // The last case leaves an altered energy row behind, so the valid state is restored before the
  // file itself is varied.
  digests_ = {kKeyDigest, kEnergyDigest, kKeyNetDigest};
  put(bpm_row());
  put(key_row());
  put(energy_row());
  // The size and time belong to the file, so one difference drops all three fields: 11 against 10
  // here, and 999 against 1000 below.
  EXPECT_EQ(fields(kAuto, {"/m/a.mp3", 11, 1000}), Fields{});
  EXPECT_EQ(fields(kAuto, {"/m/a.mp3", 10, 999}), Fields{});
}

// Walks through the special engines on one database. Each stage replaces the row of the stage
// before, so the order of the puts matters.
TEST_F(CacheLookup, EngineModes) {
  const json model{{"model_sha256", store_test::kModelSha}, {"manifest_sha256", store_test::kManifestSha}};
  const json categorical_policy{{"audio_engine", "categorical"}, {"model_identity", model}};
  // Categorical: identity origin and a categorical result stating the BPM.
  Row cat = bpm_row();
  // The version an audio BPM row must carry in categorical mode, where the generic one would be 7.
  cat.field_version = 12;
  cat.origin_json = field_values::categorical_engine_identity(model).dump();
  cat.value_json = json{{"value", 120.0}, {"categorical", store_test::valid_categorical()}}.dump();
  put(cat);
  EXPECT_EQ(fields(categorical_policy), Fields{"bpm"});
  // The identity lacks its manifest digest, so it is incomplete and the row is skipped before any
  // origin is compared.
  EXPECT_EQ(fields(json{{"audio_engine", "categorical"}, {"model_identity", {{"model_sha256", store_test::kModelSha}}}}),
            Fields{});
  json other_model = model;
  // Still 64 hex digits, so the identity is well formed and the row fails only because its stored
  // origin differs.
  other_model["manifest_sha256"] = std::string(64, 'c');
  EXPECT_EQ(fields(json{{"audio_engine", "categorical"}, {"model_identity", other_model}}), Fields{});
  // The same row is never a generic candidate: its value holds a categorical result.
  EXPECT_EQ(fields(kAuto), Fields{});

  // Second engine: version 20 and its identity, no categorical member.
  Row wendra = bpm_row();
  wendra.field_version = 20;
  wendra.origin_json = R"({"kind":"audio","engine":"zelto-wendra-1","policy_revision":1})";
  put(wendra);
  const json wendra_policy{{"audio_engine", "wendra"}};
  EXPECT_EQ(fields(wendra_policy), Fields{"bpm"});
  // Version 7 would suit a generic BPM row, but an audio row under "wendra" must have 20.
  wendra.field_version = 7;
  put(wendra);
  EXPECT_EQ(fields(wendra_policy), Fields{});

  // Key network: version 20 and the key network identity.
  Row keynet = key_row();
  keynet.field_version = 20;
  keynet.origin_json = R"({"kind":"audio","engine":"zelto-keynet-1","model_sha256":")" + kKeyNetDigest + "\"}";
  put(keynet);
  // The BPM row with version 7 is still stored, so a result of only "key" also confirms that it
  // stays excluded.
  EXPECT_EQ(fields(wendra_policy), Fields{"key"});
  // A well-formed but different digest keeps the key network mode, so the stored origin no longer
  // equals the expected one.
  digests_.key_network = std::string(64, '4');
  EXPECT_EQ(fields(wendra_policy), Fields{});
}

TEST_F(CacheLookup, SourcesAndConnectorOrigins) {
  struct Case {
    const char* name;
    Row row;
    json policy;
    bool candidate;
  };
  // The extra text goes in just before the closing brace, so it must begin with a comma. The BPM
  // version stays 7, as a row that is not from audio takes the generic path.
  auto connector = [](const std::string& extra) {
    Row r = bpm_row();
    r.source = "rekordbox";
    r.policy_source = "rekordbox";
    r.origin_json = R"({"kind":"connector","brand":"rekordbox","store_id":"s","catalog_revision":"r")" + extra + "}";
    return r;
  };
  // Works on its own copy of the row, so each table entry can state its change in place.
  auto with = [](Row r, std::function<void(Row&)> f) {
    f(r);
    return r;
  };
  // Agrees with the policy_source of the connector rows, so the source comparison passes and the
  // origin decides the outcome.
  const json rekordbox{{"bpm_source", "rekordbox"}};
  const Case cases[] = {
      {"connector policy 1", connector(R"(,"match_policy":1)"), rekordbox, true},
      {"connector policy 2", connector(R"(,"match_policy":2)"), rekordbox, false},
      {"connector schema current", connector(R"(,"match_policy":1,"schema":"zelto.connector-origin@1")"), rekordbox, true},
      {"connector schema other", connector(R"(,"match_policy":1,"schema":"zelto.connector-origin@2")"), rekordbox, false},
      {"connector stale dependency",
       connector(R"(,"match_policy":1,"dependencies":[{"schema":"revision-v0","role":"anlz-bpm","revision":"1"}])"),
       rekordbox, false},
      {"no origin from a library", with(bpm_row(), [](Row& r) { r.source = "rekordbox"; r.policy_source = "rekordbox"; r.origin_json.reset(); }),
       rekordbox, false},
      {"no origin from tags",
       with(bpm_row(), [](Row& r) { r.source = "mixedinkey"; r.policy_source = "mixedinkey"; r.origin_json.reset(); }),
       json{{"bpm_source", "mixedInKey"}}, true},
      {"djay requested",
       with(bpm_row(), [](Row& r) { r.source = "mixedinkey"; r.policy_source = "djay"; r.origin_json.reset(); }),
       json{{"bpm_source", "djay"}}, false},
      {"virtualDj stored, virtualdj requested",
       with(bpm_row(), [](Row& r) { r.source = "tags"; r.policy_source = "virtualDj"; r.origin_json = R"({"kind":"tag"})"; }),
       json{{"bpm_source", "virtualdj"}}, true},
      {"trust tags stored, request silent", with(bpm_row(), [](Row& r) { r.trust_tags = 1; }), json::object(), false},
      {"trust tags stored and requested", with(bpm_row(), [](Row& r) { r.trust_tags = 1; }), json{{"trust_tags", true}}, true},
      {"policy not an object", bpm_row(), json::array(), true},
  };
  for (const auto& c : cases) {
    // Empties the table so that a row from the previous case cannot produce the candidate.
    db_->exec("DELETE FROM track_analysis_fields");
    put(c.row);
    // Any result other than exactly one BPM candidate counts as none, which lets one flag state
    // the expectation.
    EXPECT_EQ(fields(c.policy) == Fields{"bpm"}, c.candidate) << c.name;
  }
}

TEST_F(CacheLookup, UnexpectedColumnTypeFailsTheWholeLookup) {
  put(bpm_row());
  // SQLite keeps this text as it is because it cannot become a number. The type check then meets
  // text in column 2 and throws, where a merely stale row would be skipped.
  db_->exec("UPDATE track_analysis_fields SET mtime_ns='soon'");
  EXPECT_THROW(cache_lookup::lookup_candidates(*db_, {{"/m/a.mp3", 10, 1000}}, kAuto, digests_), sqlite_db::DbError);
}

}  // namespace
