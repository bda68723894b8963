/*
 * Pins down which stored texts the cache accepts, how origins are read and compared, and how brand
 * tokens are normalised. Most inputs are raw JSON text, so that repeated members and stray
 * trailing bytes reach the reader. Valid rhythm and categorical records come from store_test, and
 * a refusal is usually shown by changing one thing in a copy that was just accepted. The tests
 * share no state and can run in any order.
 */
#include "store/field_values.hpp"

#include <gtest/gtest.h>

#include "store/store_test_support.hpp"

namespace {

using namespace field_values;

struct ValueCase {
  const char* field;
  // Owned text rather than a pointer, since one row is joined together at run time from the rhythm
  // dump.
  std::string text;
  bool valid;
};

// Both ends of a range belong to it: 20 and 300 pass for BPM, 19.999 and 300.001 fail. Null counts
// as absent for an optional member, while an empty schema is a wrong schema. Unknown members are
// ignored, but a repeated one makes the text unreadable. In the array form members go by position,
// so [null,124,null,0.5] is no schema, value 124, no alternate, confidence 0.5, and [null] fails
// for want of a value.
TEST(StoredValue, ValueRulesPerField) {
  const std::string rhythm = store_test::valid_rhythm().dump();
  const ValueCase cases[] = {
      {"bpm", R"({"value":124})", true},
      {"bpm", R"({"schema":"zelto.field-value@1","value":124})", true},
      {"bpm", R"({"schema":"zelto.field-value@2","value":124})", false},
      {"bpm", R"({"schema":"","value":124})", false},
      {"bpm", R"({"schema":null,"value":124})", true},
      {"bpm", R"({"value":20})", true},
      {"bpm", R"({"value":300})", true},
      {"bpm", R"({"value":19.999})", false},
      {"bpm", R"({"value":300.001})", false},
      {"bpm", R"({"value":124,"alternate":500})", false},
      {"bpm", R"({"value":124,"alternate":null})", true},
      {"bpm", R"({"value":124,"confidence":0})", true},
      {"bpm", R"({"value":124,"confidence":1})", true},
      {"bpm", R"({"value":124,"confidence":-0.0})", true},
      {"bpm", R"({"value":124,"confidence":1.0001})", false},
      {"bpm", R"({"value":124,"confidence":-0.01})", false},
      {"bpm", R"({"value":124,"first_beat":0})", true},
      {"bpm", R"({"value":124,"first_beat":-0.5})", false},
      {"bpm", R"({"value":124,"tempo_change":[122,128]})", true},
      {"bpm", R"({"value":124,"tempo_change":[122]})", false},
      {"bpm", R"({"value":124,"tempo_change":[122,128,130]})", false},
      {"bpm", R"({"value":124,"tempo_change":[0,128]})", false},
      {"bpm", R"({"value":124,"tempo_change":[]})", false},
      {"bpm", R"({"value":124,"tempo_change":null})", true},
      {"bpm", R"({"value":124} x)", false},
      {"bpm", "{\"value\":124}\n\t ", true},
      {"bpm", R"({"value":124,"value":125})", false},
      {"bpm", R"({"value":"124"})", false},
      {"bpm", R"({"value":124,"other":{"any":[1,2]}})", true},
      {"bpm", "", false},
      {"bpm", R"([null,124,null,0.5])", true},
      {"bpm", R"([null])", false},
      {"bpm", R"({"value":124,"rhythm":null})", true},
      {"bpm", R"({"value":124,"rhythm":{}})", false},
      {"bpm", R"({"value":124,"rhythm":)" + rhythm + "}", true},
      {"key", R"({"camelot":"8A"})", true},
      {"key", R"({"camelot":"08A","alternate":"9A"})", true},
      {"key", R"({"camelot":"12B","alternate":null,"display":"Am"})", true},
      {"key", R"({"camelot":"8a"})", false},
      {"key", R"({"camelot":"8A","alternate":"13A"})", false},
      {"key", R"({"alternate":"8A"})", false},
      {"energy", R"({"value":1})", true},
      {"energy", R"({"value":10})", true},
      {"energy", R"({"value":0.9})", false},
      {"energy", R"({"value":10.1})", false},
      {"tempo", R"({"value":124})", false},
  };
  for (const auto& c : cases) {
    // An EXPECT lets the remaining rows run after a failure, and the streamed field and text tell
    // which row it was.
    EXPECT_EQ(stored_value_is_valid(c.field, c.text), c.valid) << c.field << " " << c.text;
  }
}

TEST(StoredValue, CategoricalResultMustStateTheStoredBpm) {
  auto cat = store_test::valid_categorical();
  // Sets the tempo here, so that the comparisons below do not hang on the number in the shared
  // record.
  cat["result"]["bpm"] = 124.0;
  auto with = [&](const nlohmann::json& c, double v) {
    return nlohmann::json{{"value", v}, {"categorical", c}}.dump();
  };
  EXPECT_TRUE(stored_value_is_valid("bpm", with(cat, 124)));
  // 124.5 is itself within the BPM range, so only the disagreement with the result's 124 can
  // refuse it.
  EXPECT_FALSE(stored_value_is_valid("bpm", with(cat, 124.5)));
  EXPECT_TRUE(categorical_bpm_matches(cat, 124.0));
  // There is no tolerance to speak of: a difference of 0.0001 is already a mismatch.
  EXPECT_FALSE(categorical_bpm_matches(cat, 124.0001));
  auto broken = cat;
  // The tempo still agrees, which shows that the categorical record is also checked for its own
  // contents.
  broken["sample_rate"] = 48000;
  EXPECT_FALSE(stored_value_is_valid("bpm", with(broken, 124)));
  EXPECT_TRUE(bpm_value_has_categorical(with(cat, 124)));
  EXPECT_FALSE(bpm_value_lacks_categorical(with(cat, 124)));
  EXPECT_TRUE(bpm_value_lacks_categorical(R"({"value":124,"categorical":null})"));
  // "Lacks" is not the plain opposite of "has": unreadable text gives false here, so false alone
  // does not prove that a categorical result is present.
  EXPECT_FALSE(bpm_value_lacks_categorical("not json"));
  auto parsed = parse_bpm_value(with(cat, 124));
  ASSERT_TRUE(parsed);
  // The value is moved in, so `parsed` must not be read afterwards; the result has to come back
  // whole.
  EXPECT_EQ(take_categorical(std::move(*parsed)), cat);
}

TEST(Camelot, CodesAndNonCodes) {
  // The digits are read as a number, so a plus sign and leading zeros are allowed: "0012B" is 12B.
  for (const char* ok : {"8A", "12B", "08A", "+8A", "0012B", "1A"}) EXPECT_TRUE(is_valid_camelot(ok)) << ok;
  // The number must lie in 1 to 12 and the letter must be a capital A or B. Blanks are not
  // trimmed, a sign needs digits after it, and a very long number must be refused, not wrapped
  // into range.
  for (const char* bad : {"8a", "0A", "13B", "+A", "-8A", "A", " 8A", "8A ", "", "256A", "99999999999A", "8C"}) {
    EXPECT_FALSE(is_valid_camelot(bad)) << bad;
  }
}

TEST(FieldOriginReading, VariantsAndStrictness) {
  EXPECT_TRUE(std::holds_alternative<TagOrigin>(*parse_field_origin(R"({"kind":"tag"})")));
  EXPECT_TRUE(std::holds_alternative<FilenameOrigin>(*parse_field_origin(R"({"kind":"filename","x":[1]})")));
  auto audio = parse_field_origin(R"({"kind":"audio"})");
  ASSERT_TRUE(audio);
  // Only the kind is required; an audio origin without details is readable and has all its
  // optionals empty.
  EXPECT_EQ(std::get<AudioOrigin>(*audio), AudioOrigin{});
  // Position 0 is the kind, then engine, model hash, manifest hash and runtime revision, so 7
  // lands in the last of these. The trailing revisions may be left out.
  auto full = parse_field_origin(R"(["audio","e","m",null,7])");
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<AudioOrigin>(*full).runtime_revision, 7u);
  EXPECT_EQ(std::get<AudioOrigin>(*full).engine, "e");
  // The kind is case-sensitive and must be text, and revisions must be whole and not negative. A
  // match policy of 4294967296 is one more than 32 bits hold. Null dependencies are refused,
  // although leaving the member out is fine, and one incomplete dependency spoils the whole
  // origin.
  const char* unreadable[] = {
      R"({"kind":"Tag"})",
      R"({"kind":3})",
      R"({"engine":"x"})",
      R"({"kind":"tag","kind":"tag"})",
      R"({"kind":"audio","runtime_revision":"7"})",
      R"({"kind":"audio","runtime_revision":-1})",
      R"({"kind":"audio","runtime_revision":1.5})",
      R"({"kind":"connector","brand":"serato","store_id":"s","catalog_revision":"r","match_policy":1,"dependencies":null})",
      R"({"kind":"connector","brand":"serato","store_id":"s","catalog_revision":"r","match_policy":-1})",
      R"({"kind":"connector","brand":"serato","store_id":"s","catalog_revision":"r","match_policy":4294967296})",
      R"({"kind":"connector","brand":"serato","store_id":"s","catalog_revision":"r","match_policy":1.5})",
      R"({"kind":"connector","brand":"serato","catalog_revision":"r","match_policy":1})",
      R"({"kind":"connector","brand":"serato","store_id":"s","catalog_revision":"r","match_policy":1,"dependencies":[{"schema":"revision-v1","role":"x"}]})",
  };
  for (const char* t : unreadable) EXPECT_FALSE(parse_field_origin(t)) << t;
  // The largest 32-bit match policy still fits, and missing dependencies read as an empty list.
  auto conn = parse_field_origin(
      R"({"kind":"connector","brand":"serato","store_id":"s","catalog_revision":"r","match_policy":4294967295})");
  ASSERT_TRUE(conn);
  EXPECT_TRUE(std::get<ConnectorOrigin>(*conn).dependencies.empty());
  EXPECT_EQ(std::get<ConnectorOrigin>(*conn).match_policy, 4294967295u);
}

TEST(FieldOriginEquality, MemberByMember) {
  // Dereferences without checking, so each literal passed in must be a readable origin.
  auto o = [](const char* t) { return *parse_field_origin(t); };
  EXPECT_TRUE(field_origins_equal(o(R"({"kind":"audio","engine":"e","policy_revision":1})"),
                                  o(R"({"policy_revision":1,"engine":"e","kind":"audio"})")));
  // An absent revision differs from a stated one; it does not act as a wildcard.
  EXPECT_FALSE(field_origins_equal(o(R"({"kind":"audio","engine":"e"})"),
                                   o(R"({"kind":"audio","engine":"e","policy_revision":1})")));
  // The unknown member is dropped on reading and so cannot make two origins differ.
  EXPECT_TRUE(field_origins_equal(o(R"({"kind":"tag","a":1})"), o(R"({"kind":"tag"})")));
  EXPECT_FALSE(field_origins_equal(o(R"({"kind":"tag"})"), o(R"({"kind":"filename"})")));
  const char* a = R"({"kind":"connector","brand":"b","store_id":"s","catalog_revision":"r","match_policy":1,
    "dependencies":[{"schema":"revision-v1","role":"x","revision":"1"},{"schema":"revision-v1","role":"y","revision":"2"}]})";
  // The same two dependencies as above, in reverse order: the list is compared by position, so the
  // origins differ.
  const char* b = R"({"kind":"connector","brand":"b","store_id":"s","catalog_revision":"r","match_policy":1,
    "dependencies":[{"schema":"revision-v1","role":"y","revision":"2"},{"schema":"revision-v1","role":"x","revision":"1"}]})";
  EXPECT_TRUE(field_origins_equal(o(a), o(a)));
  EXPECT_FALSE(field_origins_equal(o(a), o(b)));
  // With no dependencies there is nothing that could be out of date.
  EXPECT_TRUE(dependencies_are_current({}));
  EXPECT_FALSE(dependencies_are_current({{"revision-v2", "anlz-bpm", "1"}}));
  EXPECT_TRUE(dependencies_are_current({{"revision-v1", "anlz-bpm", "1"}}));
}

TEST(CategoricalOrigin, MatchesOnlyTheProducingEngine) {
  const auto cat = store_test::valid_categorical();
  // Goes through the JSON form and the origin reader, so the test also covers that an identity can
  // be read back.
  auto identity = [&](nlohmann::json model) { return *read_field_origin(categorical_engine_identity(model)); };
  const nlohmann::json model{{"model_sha256", store_test::kModelSha}, {"manifest_sha256", store_test::kManifestSha}};
  EXPECT_TRUE(categorical_origin_matches(identity(model), cat));
  auto other = model;
  // Keeps the usual length of a SHA-256 in hex, so that only the hash's value differs.
  other["model_sha256"] = std::string(64, 'c');
  EXPECT_FALSE(categorical_origin_matches(identity(other), cat));
  // The stored result's own runtime revision is what its origin must name.
  auto older = cat;
  // One below the current revision 7, which the identity made from `model` still names.
  older["engine"]["runtime_revision"] = 6;
  EXPECT_FALSE(categorical_origin_matches(identity(model), older));
  auto id6 = categorical_engine_identity(model);
  id6["runtime_revision"] = 6;
  EXPECT_TRUE(categorical_origin_matches(*read_field_origin(id6), older));
  // A model identity that is no object leaves the hash null, while the revisions still come from
  // the constants.
  const auto empty = categorical_engine_identity("not an object");
  EXPECT_TRUE(empty["model_sha256"].is_null());
  EXPECT_EQ(empty["runtime_revision"], 7);
  EXPECT_EQ(empty["feature_revision"], 2);
}

TEST(BrandTokens, NormalisedAndRecognised) {
  EXPECT_EQ(normalize_brand_token("virtualDj"), "virtualdj");
  EXPECT_EQ(normalize_brand_token("mixedInKey"), "mixedinkey");
  EXPECT_EQ(normalize_brand_token("serato"), "serato");
  // Not a general lower-casing: "virtualDj" becomes "virtualdj", but this spelling stays as it is.
  EXPECT_EQ(normalize_brand_token("VirtualDJ"), "VirtualDJ");
  EXPECT_TRUE(is_dj_program_brand("virtualDj"));
  // Having a normalised form is not enough to count as a DJ program.
  EXPECT_FALSE(is_dj_program_brand("mixedInKey"));
  EXPECT_FALSE(is_dj_program_brand("audio"));
}

}  // namespace
