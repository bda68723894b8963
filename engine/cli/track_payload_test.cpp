/*
 * Feeds small JSON records to the serializer and checks which keys come out, in what order and
 * with what values. The first test covers defaults, key order and number formatting; the other two
 * are tables in which each row isolates one rule. Where formatting matters, values are compared as
 * encoded text. The rhythm rows depend on a fake validator installed for the length of their test.
 */
#include "cli/track_payload.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "cli/contract_test_support.hpp"
#include "cli/event_output.hpp"
#include "cli/field_records.hpp"

namespace {

using track_payload::_serialize_track;
using contract_test_support::J;
using Json = nlohmann::ordered_json;

// Comparing the encoded line makes number form count: 7 and 7.0 are equal as JSON values but
// differ as text.
std::string line(const Json& payload) { return event_output::encode_event(payload); }

TEST(TrackPayload, DefaultsAndKeyOrder) {
  // An empty record still gets the nine default keys, with the title taken from the file path and
  // the BPM written as the integer 0.
  EXPECT_EQ(line(_serialize_track(Json::object(), "/music/set/Intro Mix.mp3")),
            R"({"path":"/music/set/Intro Mix.mp3","title":"Intro Mix.mp3","bpm":0,"key":"","camelot":"",)"
            R"("bpm_source":"","key_source":"","conflict":false,"is_extended":false})");
  // With no separator in the path the whole path is the title, so an empty path gives an empty
  // title.
  EXPECT_EQ(_serialize_track(Json::object(), "")["title"], "");
  EXPECT_EQ(_serialize_track(Json::object(), "C:\\m\\b.flac")["title"], "b.flac");
  // A categorical entry switches the missing-BPM default from 0 to null; the next line shows that
  // an explicit null is kept without one.
  EXPECT_TRUE(_serialize_track(J(R"({"categorical":{"x":1}})"), "a")["bpm"].is_null());
  EXPECT_TRUE(_serialize_track(J(R"({"bpm":null})"), "a")["bpm"].is_null());

  // Every named key in its place; unnamed keys never pass.
  const Json full = J(R"({"zz":1,"plugin_errors":{},"remaining_holes":[],"fields":{},"dance_ver":1,
    "danceability":7.25,"bpm_origin":{"kind":"tag"},"tempo_change":[128,124],"categorical":{"c":1},
    "first_beat":0.0,"key_fallback_reason":"r","key_fallback":true,"energy_ver":6,"key_ver":6,"bpm_ver":7,
    "key_confidence":0.5,"energy_conf":0.4,"key_conf":0.3,"bpm_conf":0.2,"camelot_alt":"9A","bpm_alt":64.0,
    "energy_profile":[3.04,5.55,9],"energy_src":"audio","energy":6.96,"is_extended":true,"conflict":true,
    "key_source":"audio","bpm_source":"audio","camelot":"8A","key":"Am","bpm":128.0,"title":"T","path":"/p"})");
  // The input lists its keys in roughly the reverse of the expected order, so a payload that
  // followed the record's order would fail here. The unnamed key "zz" must be absent.
  std::vector<std::string> keys;
  const Json payload = _serialize_track(full, "/x");
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected{
      "path",        "title",      "bpm",          "key",          "camelot",      "bpm_source",     "key_source",
      "conflict",    "is_extended", "energy",      "energy_src",   "energy_profile", "bpm_alt",      "camelot_alt",
      "bpm_conf",    "key_conf",   "energy_conf",  "key_confidence", "bpm_ver",    "key_ver",        "energy_ver",
      "key_fallback", "key_fallback_reason", "first_beat", "categorical", "tempo_change", "bpm_origin",
      "danceability", "dance_ver",  "fields",       "remaining_holes", "plugin_errors"};
  EXPECT_EQ(keys, expected);
  // 5.55 gives 5.5 because the nearest double lies just below 5.55; the integer 9 comes out as
  // 9.0.
  EXPECT_EQ(line(payload["energy_profile"]), "[3.0,5.5,9.0]");
  EXPECT_EQ(line(payload["tempo_change"]), "[128.0,124.0]");
  EXPECT_EQ(line(payload["energy"]), "7.0");
}

TEST(TrackPayload, EnergyRules) {
  // Each row sets the record and the two expected outcomes separately, because an unusable energy
  // value must not suppress its source. The 7.35 row expects 7.3 for the same binary reason as
  // 5.55 above.
  const struct {
    const char* record;
    const char* energy;        // as written; null: left out
    const char* energy_src;    // null: left out
  } cases[] = {
      {R"({"energy":7})", "7.0", nullptr},
      {R"({"energy":6.96})", "7.0", nullptr},
      {R"({"energy":"7.5"})", "7.5", nullptr},
      {R"({"energy":7.35})", "7.3", nullptr},
      {R"({"energy":NaN,"energy_src":"tag"})", nullptr, "tag"},
      {R"({"energy":Infinity})", nullptr, nullptr},
      {R"({"energy":"abc"})", nullptr, nullptr},
      {R"({"energy":null,"energy_src":"mixedinkey-tag"})", nullptr, "mixedinkey"},
      {R"({"energy_src":"rekordbox-tag"})", nullptr, "rekordbox-tag"},
      {R"({"energy_src":""})", nullptr, nullptr},
      {R"({"energy_src":false})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Json p = _serialize_track(J(c.record), "a");
    if (c.energy) {
      EXPECT_EQ(line(p["energy"]), c.energy);
    } else {
      EXPECT_FALSE(p.contains("energy"));
    }
    if (c.energy_src) {
      EXPECT_EQ(p["energy_src"], c.energy_src);
    } else {
      EXPECT_FALSE(p.contains("energy_src"));
    }
  }
  // Each record breaks one condition: a source other than audio, an entry below 1, four entries,
  // no entries, and a NaN after a good entry.
  const char* dropped_profiles[] = {R"({"energy_src":"tag","energy_profile":[3,5]})",
                                    R"({"energy_src":"audio","energy_profile":[0.5,5,6]})",
                                    R"({"energy_src":"audio","energy_profile":[1,2,3,4]})",
                                    R"({"energy_src":"audio","energy_profile":[]})",
                                    R"({"energy_src":"audio","energy_profile":[5,NaN]})"};
  for (const char* record : dropped_profiles) {
    SCOPED_TRACE(record);
    EXPECT_FALSE(_serialize_track(J(record), "a").contains("energy_profile"));
  }
}

TEST(TrackPayload, TempoRhythmAndDanceabilityRules) {
  // The fake reads a "valid" flag from the rhythm record itself, so each row decides the
  // validator's answer and the source rules can be tested apart from real rhythm validation.
  field_records::ScopedCollaborators fake({[](const Json& r) { return r.value("valid", false); }});
  // The rows vary one condition at a time. For instance, a valid rhythm from "audio" is refused
  // when the BPM source is "manual", and a rhythm whose source matches is still refused when that
  // source is "tag".
  const struct {
    const char* record;
    const char* key;
    bool written;
  } cases[] = {
      {R"({"bpm_source":"audio","tempo_change":[128,124]})", "tempo_change", true},
      {R"({"bpm_source":"serato-library","tempo_change":[128,124]})", "tempo_change", false},
      {R"({"bpm_source":"audio","tempo_change":[128,0]})", "tempo_change", false},
      {R"({"bpm_source":"audio","tempo_change":[128]})", "tempo_change", false},
      {R"({"bpm_source":"audio","tempo_change":[true,124]})", "tempo_change", false},
      {R"({"bpm_source":"audio","rhythm":{"valid":true,"source":"audio"}})", "rhythm", true},
      {R"({"bpm_source":"manual","rhythm":{"valid":true,"source":"manual"}})", "rhythm", true},
      {R"({"bpm_source":"manual","rhythm":{"valid":true,"source":"audio"}})", "rhythm", false},
      {R"({"bpm_source":"audio","rhythm":{"valid":false,"source":"audio"}})", "rhythm", false},
      {R"({"bpm_source":"tag","rhythm":{"valid":true,"source":"tag"}})", "rhythm", false},
      {R"({"danceability":7.25,"dance_ver":1})", "danceability", true},
      {R"({"danceability":7,"dance_ver":1})", "danceability", false},
      {R"({"danceability":0.5,"dance_ver":1})", "danceability", false},
      {R"({"danceability":11.0,"dance_ver":1})", "danceability", false},
      {R"({"danceability":7.25,"dance_ver":true})", "danceability", false},
      {R"({"danceability":7.25,"dance_ver":"1"})", "danceability", false},
      {R"({"first_beat":0.0})", "first_beat", true},
      {R"({"first_beat":null})", "first_beat", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const Json p = _serialize_track(J(c.record), "a");
    EXPECT_EQ(p.contains(c.key), c.written);
    // The score and its version form a pair, so the version must be absent whenever the score is,
    // even if the version itself was valid.
    if (std::string(c.key) == "danceability") {
      EXPECT_EQ(p.contains("dance_ver"), c.written);
    }
  }
  // An array is the wrong shape for a whole record, which throws instead of being left out like a
  // bad field.
  EXPECT_THROW(_serialize_track(J("[]"), "a"), std::invalid_argument);
}

}  // namespace
