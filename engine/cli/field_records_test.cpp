#include "cli/field_records.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "cli/contract_test_support.hpp"

namespace {

using namespace field_records;
using contract_test_support::J;
using contract_test_support::refused;
using Json = nlohmann::ordered_json;

const std::string kFieldSha(64, 'a');
const std::string kFieldSha2(64, 'b');

// A categorical tempo record that passes every rule.
Json categorical_record() {
  Json r = J(R"({"state":"resolved","value":120,"source":"audio","version":12,
    "origin":{"kind":"audio","engine":"zelto-categorical-v1","runtime_revision":7,"feature_revision":2}})");
  r["origin"]["model_sha256"] = kFieldSha;
  r["origin"]["manifest_sha256"] = kFieldSha2;
  r["categorical"] = J(R"({"schema":"zelto.categorical-analysis@1","version":1,"source":"audio","complete":true,
    "engine":{"name":"zelto-categorical-v1","runtime_revision":7,
              "model":{"origin":"trained-own","trained":true,"feature_revision":2,
                       "initialization":"independent_random","weights_origin":"no_external_weights"}},
    "sample_rate":44100,"index_context":{"beats":[0.5,1.0]},
    "result":{"coverage_seconds":180.0,"grid_selection_policy":"automatic_effective_grid",
              "selected_fixed_grid_candidate":{"bpm":120.0,"anchor_seconds":0.5,"beats_per_bar":4},
              "selected_tempo_curve":{"ticks_per_beat":960,"anchor_seconds":1.0,
                 "points":[{"tick":0,"time_seconds":1.0,"bpm":120},{"tick":960,"time_seconds":1.5,"bpm":120}]}}})");
  r["categorical"]["engine"]["model"]["model_sha256"] = kFieldSha;
  r["categorical"]["engine"]["model"]["manifest_sha256"] = kFieldSha2;
  return r;
}

// Applies `mutate` to a copy of `base` and reports whether the categorical
// check refuses it.
bool categorical_refuses(const std::function<void(Json&)>& mutate, std::string_view name = "bpm") {
  Json r = categorical_record();
  mutate(r);
  return refused([&] { _validate_categorical_metadata(name, r); });
}

TEST(CategoricalResult, AcceptsAValidResultAndItsVariants) {
  EXPECT_NO_THROW(_validate_categorical_metadata("bpm", categorical_record()));
  const std::function<void(Json&)> ok[] = {
      [](Json& r) { r["categorical"]["version"] = 1.0; },
      [](Json& r) { r["categorical"]["version"] = true; },
      [](Json& r) { r["categorical"]["sample_rate"] = 44100.0; },
      [](Json& r) { r["categorical"]["engine"]["runtime_revision"] = 1; r["origin"]["runtime_revision"] = 1; },
      [](Json& r) { r["categorical"]["result"].erase("grid_selection_policy"); },
      [](Json& r) { r["categorical"]["result"]["selected_grid_meter_annotations_reset"] = false; },
      [](Json& r) { r["categorical"]["result"]["selected_fixed_grid_candidate"].erase("beats_per_bar"); },
      [](Json& r) { r["categorical"]["result"]["selected_fixed_grid_candidate"]["first_bar_seconds"] = -0.5; },
      [](Json& r) { r["categorical"]["result"]["selected_tempo_curve"] = nullptr; },
      [](Json& r) { r.erase("origin"); },
  };
  for (std::size_t i = 0; i < std::size(ok); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(categorical_refuses(ok[i]));
  }
  // Nothing to check without a result, whatever else the field holds.
  EXPECT_NO_THROW(_validate_categorical_metadata("key", J(R"({"categorical":null,"origin":[1]})")));
}

TEST(CategoricalResult, RefusesEachBrokenRule) {
  const struct {
    const char* name;
    std::function<void(Json&)> mutate;
  } cases[] = {
      {"origin a list", [](Json& r) { r["origin"] = Json::array(); }},
      {"origin a text", [](Json& r) { r["origin"] = "audio"; }},
      {"source tag", [](Json& r) { r["source"] = "tag"; }},
      {"version text", [](Json& r) { r["categorical"]["version"] = "1"; }},
      {"version 2", [](Json& r) { r["categorical"]["version"] = 2; }},
      {"sample rate 48000", [](Json& r) { r["categorical"]["sample_rate"] = 48000; }},
      {"complete 1", [](Json& r) { r["categorical"]["complete"] = 1; }},
      {"engine name", [](Json& r) { r["categorical"]["engine"]["name"] = "other"; }},
      {"trained 1", [](Json& r) { r["categorical"]["engine"]["model"]["trained"] = 1; }},
      {"model origin", [](Json& r) { r["categorical"]["engine"]["model"]["origin"] = "pretrained"; }},
      {"upper-case digest",
       [](Json& r) { r["categorical"]["engine"]["model"]["model_sha256"] = std::string(64, 'A'); }},
      {"short digest", [](Json& r) { r["categorical"]["engine"]["model"]["manifest_sha256"] = std::string(63, 'b'); }},
      {"revision 8", [](Json& r) { r["categorical"]["engine"]["runtime_revision"] = 8; }},
      {"revision 0", [](Json& r) { r["categorical"]["engine"]["runtime_revision"] = 0; }},
      {"revision true", [](Json& r) { r["categorical"]["engine"]["runtime_revision"] = true; }},
      {"revision 7.0", [](Json& r) { r["categorical"]["engine"]["runtime_revision"] = 7.0; }},
      {"policy null", [](Json& r) { r["categorical"]["result"]["grid_selection_policy"] = nullptr; }},
      {"policy fixed", [](Json& r) { r["categorical"]["result"]["grid_selection_policy"] = "fixed"; }},
      {"reset 0", [](Json& r) { r["categorical"]["result"]["selected_grid_meter_annotations_reset"] = 0; }},
      {"clock bpm 0", [](Json& r) { r["categorical"]["result"]["selected_fixed_grid_candidate"]["bpm"] = 0; }},
      {"beats 4.0",
       [](Json& r) { r["categorical"]["result"]["selected_fixed_grid_candidate"]["beats_per_bar"] = 4.0; }},
      {"beats 6", [](Json& r) { r["categorical"]["result"]["selected_fixed_grid_candidate"]["beats_per_bar"] = 6; }},
      {"first bar text",
       [](Json& r) { r["categorical"]["result"]["selected_fixed_grid_candidate"]["first_bar_seconds"] = "0.5"; }},
      {"coverage 0", [](Json& r) { r["categorical"]["result"]["coverage_seconds"] = 0; }},
      {"coverage absent", [](Json& r) { r["categorical"]["result"].erase("coverage_seconds"); }},
      {"NaN in an unread member",
       [](Json& r) { r["categorical"]["index_context"]["beats"].push_back(std::nan("")); }},
      {"infinity in an unread member", [](Json& r) { r["categorical"]["extra"] = INFINITY; }},
      {"origin revision differs", [](Json& r) { r["origin"]["runtime_revision"] = 6; }},
      {"origin digest differs", [](Json& r) { r["origin"]["model_sha256"] = std::string(64, 'c'); }},
      {"origin without feature revision", [](Json& r) { r["origin"].erase("feature_revision"); }},
      {"origin kind connector", [](Json& r) { r["origin"]["kind"] = "connector"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(categorical_refuses(c.mutate));
  }
  EXPECT_TRUE(categorical_refuses([](Json&) {}, "key"));
  EXPECT_TRUE(categorical_refuses([](Json&) {}, "energy"));
}

TEST(CategoricalResult, HoleWithoutSourceTakesItsOriginsKind) {
  // A hole without `source` counts as audio when its origin's kind is audio.
  EXPECT_FALSE(categorical_refuses([](Json& r) {
    r.erase("source");
    r["state"] = "hole";
  }));
  EXPECT_TRUE(categorical_refuses([](Json& r) {
    r.erase("source");
    r.erase("origin");
    r["state"] = "hole";
  }));
  EXPECT_TRUE(categorical_refuses([](Json& r) {
    r.erase("source");
    r["state"] = "hole";
    r["origin"] = J(R"({"kind":"connector"})");
  }));
}

TEST(CategoricalResult, TempoCurveRules) {
  const auto curve = [](const std::string& points, double anchor = 1.0) {
    Json c = J(R"({"ticks_per_beat":960})");
    c["anchor_seconds"] = anchor;
    c["points"] = J(points);
    return c;
  };
  const std::string two = R"([{"tick":0,"time_seconds":1.0,"bpm":120},{"tick":960,"time_seconds":1.5,"bpm":120}])";
  EXPECT_NO_THROW(_validate_selected_tempo_curve(curve(two)));
  // Negative ticks may precede tick 0; the tempo changes at a point.
  EXPECT_NO_THROW(_validate_selected_tempo_curve(curve(
      R"([{"tick":-960,"time_seconds":0.5,"bpm":120},{"tick":0,"time_seconds":1.0,"bpm":60},
          {"tick":960,"time_seconds":2.0,"bpm":60}])")));
  Json metered = curve(two);
  metered["meter_numerator"] = 3;
  metered["meter_denominator"] = 4;
  EXPECT_NO_THROW(_validate_selected_tempo_curve(metered));

  Json too_many = curve("[]");
  for (int i = 0; i <= 100000; ++i) {
    too_many["points"].push_back({{"tick", i * 960}, {"time_seconds", 1.0 + 0.5 * i}, {"bpm", 120}});
  }
  Json one_meter = curve(two);
  one_meter["meter_numerator"] = 3;
  Json zero_meter = curve(two);
  zero_meter["meter_numerator"] = 0;
  zero_meter["meter_denominator"] = 4;
  Json real_ticks = curve(two);
  real_ticks["ticks_per_beat"] = 960.0;
  const struct {
    const char* name;
    Json curve;
  } bad[] = {
      {"off by 2e-7",
       curve(R"([{"tick":0,"time_seconds":1.0,"bpm":120},{"tick":960,"time_seconds":1.5000002,"bpm":120}])")},
      {"anchor off", curve(two, 1.0000002)},
      {"no tick 0", curve(R"([{"tick":960,"time_seconds":1.0,"bpm":120}])")},
      {"equal ticks", curve(R"([{"tick":0,"time_seconds":1.0,"bpm":120},{"tick":0,"time_seconds":1.0,"bpm":120}])")},
      {"time goes back",
       curve(R"([{"tick":0,"time_seconds":1.0,"bpm":120},{"tick":960,"time_seconds":0.5,"bpm":-120}])")},
      {"tick true", curve(R"([{"tick":true,"time_seconds":1.0,"bpm":120}])")},
      {"bpm 0", curve(R"([{"tick":0,"time_seconds":1.0,"bpm":0}])")},
      {"no points", curve("[]")},
      {"too many points", too_many},
      {"one meter member", one_meter},
      {"meter 0", zero_meter},
      {"ticks per beat real", real_ticks},
      {"not an object", J("[]")},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(refused([&] { _validate_selected_tempo_curve(c.curve); }));
  }
  too_many["points"].erase(too_many["points"].size() - 1);
  EXPECT_NO_THROW(_validate_selected_tempo_curve(too_many));
}

TEST(FieldRecords, ValueRules) {
  for (const char* ok : {"8A", "8a", "08A", "12B", "1b"}) {
    SCOPED_TRACE(ok);
    EXPECT_NO_THROW(_validate_field_value("key", Json(ok)));
  }
  for (const char* bad : {"0A", "00A", "13A", "8C", "8", "8A ", " 8A", "108A", "", "\xef\xbc\x98" "A"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(refused([&] { _validate_field_value("key", Json(bad)); }));
  }
  EXPECT_TRUE(refused([] { _validate_field_value("key", Json(8)); }));
  for (const char* ok : {"20", "300", "300.0", "128.5"}) {
    SCOPED_TRACE(ok);
    EXPECT_NO_THROW(_validate_field_value("bpm", J(ok)));
  }
  for (const char* bad : {"19.99", "300.5", "true", "\"128\"", "NaN", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(refused([&] { _validate_field_value("bpm", J(bad)); }));
  }
  for (const char* ok : {"0", "11", "-3.5"}) EXPECT_NO_THROW(_validate_field_value("energy", J(ok)));
  for (const char* bad : {"true", "null", "Infinity"}) {
    EXPECT_TRUE(refused([&] { _validate_field_value("energy", J(bad)); }));
  }
}

TEST(FieldRecords, TempoChangePairNeverThrows) {
  EXPECT_TRUE(_tempo_change_pair(J("[126, 130.5]")));
  for (const char* bad : {"[126]", "[1,2,3]", "[126,0]", "[true,124]", "[\"126\",124]", "[126,NaN]", "null",
                          "[126,-1]", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(_tempo_change_pair(J(bad)));
  }
}

TEST(FieldRecords, MetadataRules) {
  int rhythm_checks = 0;
  field_records::ScopedCollaborators fake({[&](const Json& r) {
    ++rhythm_checks;
    return r.is_object() && r.value("valid", false);
  }});
  const auto audio_bpm = [](const std::string& extra) {
    return J(R"({"state":"resolved","value":128,"source":"audio","version":7)" + extra + "}");
  };
  const struct {
    const char* name;
    const char* field;
    Json record;
    bool ok;
  } cases[] = {
      {"tempo change on audio bpm", "bpm", audio_bpm(R"(,"tempo_change":[126,130.5])"), true},
      {"tempo change null", "bpm", audio_bpm(R"(,"tempo_change":null)"), true},
      {"tempo change on key", "key", J(R"({"source":"audio","tempo_change":[126,130.5]})"), false},
      {"tempo change on a tag tempo", "bpm", J(R"({"source":"tag","tempo_change":[126,130.5]})"), false},
      {"tempo change of one", "bpm", audio_bpm(R"(,"tempo_change":[126])"), false},
      {"audio rhythm", "bpm", audio_bpm(R"(,"rhythm":{"valid":true,"source":"audio"})"), true},
      {"manual rhythm on audio tempo", "bpm", audio_bpm(R"(,"rhythm":{"valid":true,"source":"manual"})"), false},
      {"rhythm on a manual tempo", "bpm", J(R"({"source":"manual","rhythm":{"valid":true,"source":"manual"}})"),
       false},
      {"invalid rhythm", "bpm", audio_bpm(R"(,"rhythm":{"valid":false,"source":"audio"})"), false},
      {"bpm alternate 10", "bpm", audio_bpm(R"(,"alternate":10)"), true},
      {"bpm alternate 400", "bpm", audio_bpm(R"(,"alternate":400)"), true},
      {"key alternate 13A", "key", J(R"({"source":"tag","alternate":"13A"})"), false},
      {"empty display", "bpm", audio_bpm(R"(,"display":"")"), true},
      {"numeric display", "bpm", audio_bpm(R"(,"display":5)"), false},
      {"confidence -1", "bpm", audio_bpm(R"(,"confidence":-1)"), true},
      {"first beat NaN", "bpm", audio_bpm(R"(,"first_beat":NaN)"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!refused([&] { _validate_field_metadata(c.field, c.record); }), c.ok);
  }
  EXPECT_EQ(rhythm_checks, 3);  // only where the rules get as far as the rhythm itself
}

TEST(FieldRecords, OriginRules) {
  const std::string sha = "\"" + kFieldSha + "\"";
  const auto categorical = [&](const std::string& revision, const std::string& feature) {
    return J(R"({"kind":"audio","engine":"zelto-categorical-v1","model_sha256":)" + sha + R"(,"manifest_sha256":)" +
             sha + R"(,"runtime_revision":)" + revision + (feature.empty() ? "" : R"(,"feature_revision":)" + feature) +
             "}");
  };
  const auto connector = [](const std::string& extra) {
    return J(R"({"kind":"connector","brand":"serato","store_id":"s","catalog_revision":"c","match_policy":1)" + extra +
             "}");
  };
  Json many_deps = connector("");
  many_deps["dependencies"] = Json::array();
  for (int i = 0; i < 100000; ++i) many_deps["dependencies"].push_back(Json::object());
  Json too_many_deps = many_deps;
  too_many_deps["dependencies"].push_back(Json::object());
  const struct {
    const char* name;
    Json origin;
    bool ok;
  } cases[] = {
      {"null", nullptr, true},
      {"tag", J(R"({"kind":"tag"})"), true},
      {"audio alone", J(R"({"kind":"audio"})"), true},
      {"list", J("[]"), false},
      {"empty kind", J(R"({"kind":""})"), false},
      {"keynet without digest", J(R"({"kind":"audio","engine":"zelto-keynet-1"})"), false},
      {"key-v6 without digest", J(R"({"kind":"audio","engine":"zelto-key-v6"})"), true},
      {"key-v6 digest null", J(R"({"kind":"audio","engine":"zelto-key-v6","model_sha256":null})"), false},
      {"energy-v6 upper digest",
       J(R"({"kind":"audio","engine":"zelto-energy-v6","model_sha256":")" + std::string(64, 'A') + "\"}"), false},
      {"categorical 7", categorical("7", "2"), true},
      {"categorical 6", categorical("6", "2"), true},
      {"categorical 8", categorical("8", "2"), false},
      {"categorical 0", categorical("0", "2"), false},
      {"categorical 7.0", categorical("7.0", "2"), false},
      {"feature 2.0", categorical("7", "2.0"), true},
      {"feature 3", categorical("7", "3"), false},
      {"feature true", categorical("7", "true"), false},
      {"feature absent", categorical("7", ""), false},
      {"wendra without policy", J(R"({"kind":"audio","engine":"zelto-wendra-1"})"), false},
      {"wendra policy 0", J(R"({"kind":"audio","engine":"zelto-wendra-1","policy_revision":0})"), false},
      {"wendra policy 1", J(R"({"kind":"audio","engine":"zelto-wendra-1","policy_revision":1})"), true},
      {"connector", connector(""), true},
      {"connector brand Serato", J(R"({"kind":"connector","brand":"Serato","store_id":"s","catalog_revision":"c",
                                      "match_policy":1})"), false},
      {"match policy 1.0", J(R"({"kind":"connector","brand":"djay","store_id":"s","catalog_revision":"c",
                                "match_policy":1.0})"), false},
      {"match policy true", J(R"({"kind":"connector","brand":"djay","store_id":"s","catalog_revision":"c",
                                 "match_policy":true})"), false},
      {"match policy 2", J(R"({"kind":"connector","brand":"djay","store_id":"s","catalog_revision":"c",
                              "match_policy":2})"), false},
      {"empty store id", J(R"({"kind":"connector","brand":"djay","store_id":"","catalog_revision":"c",
                              "match_policy":1})"), false},
      {"dependencies empty", connector(R"(,"dependencies":[])"), true},
      {"dependencies null", connector(R"(,"dependencies":null)"), false},
      {"dependency a number", connector(R"(,"dependencies":[1])"), false},
      {"dependency empty object", connector(R"(,"dependencies":[{}])"), true},
      {"100,000 dependencies", many_deps, true},
      {"100,001 dependencies", too_many_deps, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!refused([&] { _validate_origin(c.origin); }), c.ok);
  }
}

TEST(FieldRecords, PreparedFieldsAndHoles) {
  Json hole = J(R"({"state":"hole","reason":"missing_metadata","selected_source":"VirtualDJ"})");
  _validate_prepared_field("key", hole);
  EXPECT_EQ(hole["selected_source"], "virtualdj");
  Json hole2 = J(R"({"state":"hole","reason":"missing_metadata","selected_source":"mixed_in-key"})");
  _validate_prepared_field("energy", hole2);
  EXPECT_EQ(hole2["selected_source"], "mixedinkey");
  EXPECT_TRUE(refused([&] { _validate_prepared_field("key", hole, /*resolved_only=*/true); }));

  Json key = J(R"({"state":"resolved","value":"8a","source":"rekordbox","version":3,"fallback":true})");
  _validate_prepared_field("key", key);
  EXPECT_EQ(key["value"], "8a");  // accepted as written
  EXPECT_NO_THROW(_validate_prepared_field("bpm", *std::make_unique<Json>(categorical_record())));

  const char* bad[] = {
      R"({"state":"hole","reason":"","selected_source":"audio"})",
      R"({"state":"hole","reason":"x","selected_source":"Virtual DJ"})",
      R"({"state":"Resolved","value":120,"source":"audio","version":1})",
      R"({"value":120,"source":"audio","version":1})",
      R"({"state":"resolved","source":"audio","version":1})",
      R"({"state":"resolved","value":null,"source":"audio","version":1})",
      R"({"state":"resolved","value":120,"source":"","version":1})",
      R"({"state":"resolved","value":120,"source":"audio","version":0})",
      R"({"state":"resolved","value":120,"source":"audio","version":1.0})",
      R"({"state":"resolved","value":120,"source":"audio","version":1,"origin":{"kind":""}})",
      R"([])",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Json record = J(text);
    EXPECT_TRUE(refused([&] { _validate_prepared_field("bpm", record); }));
  }
}

TEST(FieldRecords, CacheCandidates) {
  Json key = J(R"({"value":{"camelot":"8A","display":"Am"},"policy_source":"Rekordbox","source":"rekordbox"})");
  _validate_cache_field("key", key);
  EXPECT_EQ(key["policy_source"], "rekordbox");

  const struct {
    const char* name;
    const char* field;
    const char* candidate;
  } bad[] = {
      {"key under value", "key", R"({"value":{"value":"8A"},"policy_source":"audio","source":"audio"})"},
      {"bpm under camelot", "bpm", R"({"value":{"camelot":"8A"},"policy_source":"audio","source":"audio"})"},
      {"value not an object", "bpm", R"({"value":120,"policy_source":"audio","source":"audio"})"},
      {"bad policy source", "bpm", R"({"value":{"value":120},"policy_source":"itunes","source":"audio"})"},
      {"empty source", "bpm", R"({"value":{"value":120},"policy_source":"audio","source":""})"},
      // The candidate's own source decides, not the value object's.
      {"tempo change under a tag source", "bpm",
       R"({"value":{"value":120,"source":"audio","tempo_change":[120,124]},"policy_source":"audio","source":"tag"})"},
      {"bad origin", "bpm", R"({"value":{"value":120},"policy_source":"audio","source":"audio","origin":[]})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Json candidate = J(c.candidate);
    EXPECT_TRUE(refused([&] { _validate_cache_field(c.field, candidate); }));
  }
  Json audio = J(R"({"value":{"value":120,"source":"tag","tempo_change":[120,124]},"policy_source":"audio",
                     "source":"audio"})");
  EXPECT_NO_THROW(_validate_cache_field("bpm", audio));
  EXPECT_EQ(audio["value"]["source"], "tag");  // the value object itself is not changed
}

}  // namespace
