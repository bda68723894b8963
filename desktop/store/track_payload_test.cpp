/*
 * Tests the way from a JSON track to a TrackSummary on a real temporary file, then the rhythm
 * record, the event counters and the JSON written from a summary. The fixture's read helper puts
 * the path of its file into each payload, since without an existing file there is no summary. The
 * rhythm cases start from a valid record and change one aspect, so a refusal can be traced to that
 * edit. The expected default versions and limits repeat numbers from track_payload.cpp and have to
 * change together with them.
 */
#include "store/track_payload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <functional>

#include "core/textfmt.hpp"
#include "store/store_test_support.hpp"
#include "store/track_summary.hpp"

namespace {

using nlohmann::json;
using namespace track_payload;

// GoogleTest builds a new fixture object for each test, so files that one test adds beside
// song.mp3 belong to its own tmp_.
class TrackPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (tmp_ / "song.mp3").string();
    store_test::write_file(path_, "12345");
    // 1,700,000,000.9 s after the epoch.
    struct timespec times[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
    // Set after the write, which would move the time to the present. The second element is the
    // modification time; the assertion stops the test if it cannot be set.
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }
  // Takes the payload by value, so the caller's copy keeps its members, and replaces a path it may
  // contain. On failure it records the error and returns an empty summary, so the caller never
  // dereferences nothing.
  track_summary::TrackSummary read(json track, bool trust = false) {
    track["path"] = path_;
    auto r = python_track_to_cached(track, trust);
    EXPECT_TRUE(r);
    return r ? *r : track_summary::TrackSummary{};
  }
  store_test::TempDir tmp_;
  std::string path_;
};

TEST_F(TrackPayload, DefaultsAndFileIdentity) {
  auto r = read(json::object(), true);
  EXPECT_EQ(r.mtime, 1700000000u);
  EXPECT_EQ(r.size, 5u);
  // The page's identity of the file keeps the nanoseconds.
  const auto identity = track_summary::track_summary_json(r)["identity"];
  EXPECT_EQ(identity["size_bytes"], 5u);
  // 1700000000 s times 10^9 plus 900000000 ns; r.mtime above has dropped the fraction.
  EXPECT_EQ(identity["mtime_ns"], 1700000000900000000LL);
  EXPECT_TRUE(r.trust_tags);
  EXPECT_EQ(r.bpm, 0);
  EXPECT_EQ(r.bpm_ver, 0);
  EXPECT_EQ(r.key_ver, 0);
  EXPECT_EQ(r.energy_ver, 0);
  EXPECT_FALSE(r.energy);
  // The payload reader leaves this empty; store_track_result fills it in from its context.
  EXPECT_EQ(r.source_policy, "");
  // The file the path leads to: the same under another name of the file (a
  // hard link, a symbolic link), another for another file; the delivered
  // record names it.
  const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  std::filesystem::create_hard_link(path_, dir / "Otro nombre.mp3");
  std::filesystem::create_symlink(path_, dir / "Enlace.mp3");
  // The copy has the same five bytes, so an identity drawn from size or content would fail the
  // inequality below.
  store_test::write_file((dir / "Copia.mp3").string(), "12345");
  const auto file_of = [](const std::filesystem::path& p) {
    const auto t = python_track_to_cached(json{{"path", p.string()}}, false);
    return t ? t->file_id : std::nullopt;
  };
  // Without this, two absent ids would compare equal and the link checks would pass without
  // proving anything.
  ASSERT_TRUE(r.file_id);
  EXPECT_EQ(file_of(dir / "Otro nombre.mp3"), r.file_id);
  EXPECT_EQ(file_of(dir / "Enlace.mp3"), r.file_id);
  EXPECT_NE(file_of(dir / "Copia.mp3"), r.file_id);
  EXPECT_EQ(track_summary::track_summary_json(r)["file_id"], *r.file_id);
  // Wrong types take the defaults instead of rejecting the track.
  auto w = read({{"title", 3}, {"bpm", "124"}, {"conflict", 1}, {"energy", nullptr}, {"camelot", false}});
  EXPECT_EQ(w.title, "");
  EXPECT_EQ(w.bpm, 0);
  EXPECT_FALSE(w.conflict);
  EXPECT_FALSE(w.energy);
}

// Each row gives a payload and the three versions expected from it; a version stated as a number
// wins over the default for the value.
TEST_F(TrackPayload, VersionRules) {
  struct Case {
    json track;
    std::int64_t bpm_ver, key_ver, energy_ver;
  };
  // 12.9 truncates to 12 and -3.7 to -3, "12" is no number and leaves the default 7, and 1e300
  // saturates. A camelot of "?" has no default version but accepts a stated one, and energy_src
  // without an energy gives 0.
  const Case cases[] = {
      {{{"bpm", 124}}, 7, 0, 0},
      {{{"bpm", 124}, {"bpm_ver", 12.9}}, 12, 0, 0},
      {{{"bpm", 124}, {"bpm_ver", -3.7}}, -3, 0, 0},
      {{{"bpm", 124}, {"bpm_ver", "12"}}, 7, 0, 0},
      {{{"bpm", 124}, {"bpm_ver", 1e300}}, INT64_MAX, 0, 0},
      {{{"camelot", "8A"}}, 0, 6, 0},
      {{{"camelot", "?"}}, 0, 0, 0},
      {{{"camelot", "?"}, {"key_ver", 6}}, 0, 6, 0},
      {{{"energy", 6}, {"energy_src", "audio"}}, 0, 0, 7},
      {{{"energy", 6}, {"energy_src", "rekordbox"}}, 0, 0, 6},
      {{{"energy", 6}}, 0, 0, 6},
      {{{"energy_src", "audio"}}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = read(c.track);
    EXPECT_EQ(r.bpm_ver, c.bpm_ver) << c.track.dump();
    EXPECT_EQ(r.key_ver, c.key_ver) << c.track.dump();
    EXPECT_EQ(r.energy_ver, c.energy_ver) << c.track.dump();
  }
}

TEST_F(TrackPayload, OptionalMembers) {
  // The same "?" is kept for camelot and dropped for camelot_alt. An empty energy_src counts as
  // present, so it is compared with "" and not with an absent value.
  auto r = read({{"camelot", "?"}, {"camelot_alt", "?"}, {"key_confidence", 0.8}, {"energy_src", ""}});
  EXPECT_EQ(r.camelot, "?");
  EXPECT_FALSE(r.camelot_alt);
  EXPECT_EQ(r.key_conf, 0.8);
  EXPECT_EQ(r.energy_src, "");
  EXPECT_FALSE(read({{"camelot_alt", ""}}).camelot_alt);
  EXPECT_EQ(read({{"key_conf", 0.3}, {"key_confidence", 0.8}}).key_conf, 0.3);
  // A key_conf of the wrong type counts as absent, so the second name is still asked.
  EXPECT_EQ(read({{"key_conf", "x"}, {"key_confidence", 0.8}}).key_conf, 0.8);
  EXPECT_EQ(read({{"energy_profile", {4, 6, 8}}}).energy_profile, (std::vector<double>{4, 6, 8}));
  // In turn: a value below 1, four values, no value, and a string among numbers. Such lists become
  // arrays because nlohmann makes an object only of pairs that begin with a string.
  for (json bad : {json{0.5, 6}, json{4, 6, 8, 9}, json::array(), json{4, "6"}}) {
    EXPECT_FALSE(read({{"energy_profile", bad}}).energy_profile) << bad.dump();
  }
}

TEST_F(TrackPayload, CompositeMembersOnlyForAudioBpm) {
  const json composite{{"rhythm", store_test::valid_rhythm()},
                       {"categorical", store_test::valid_categorical()},
                       {"tempo_change", {126, 128}}};
  auto audio = composite;
  audio["bpm_source"] = "audio";
  auto r = read(audio);
  ASSERT_TRUE(r.rhythm);
  EXPECT_EQ(r.rhythm->beats.size(), 8u);
  EXPECT_EQ(r.categorical, store_test::valid_categorical());
  EXPECT_EQ(r.tempo_change, std::make_pair(126.0, 128.0));
  // Both sources differ from the exact "audio", the second only by its capital letter, so the
  // comparison must not ignore case.
  for (const char* src : {"rekordbox", "Audio"}) {
    auto other = composite;
    other["bpm_source"] = src;
    auto o = read(other);
    EXPECT_FALSE(o.rhythm || o.categorical || o.tempo_change) << src;
  }
  // A zero, one number, three numbers and a string: each breaks the pair as a whole.
  for (json bad : {json{126, 0}, json{126}, json{126, 128, 130}, json{126, "128"}}) {
    EXPECT_FALSE(positive_number_pair(bad)) << bad.dump();
  }
}

TEST_F(TrackPayload, NoRecordWithoutPathOrFile) {
  // The first three payloads are refused before the file is looked up and must stay silent; only
  // the failed lookup of a named file is logged.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(python_track_to_cached(json{{"title", "x"}}, false));
  EXPECT_FALSE(python_track_to_cached(json{{"path", 3}}, false));
  EXPECT_FALSE(python_track_to_cached(json::array(), false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  const std::string gone = (tmp_ / "deleted.mp3").string();
  EXPECT_FALSE(python_track_to_cached(json{{"path", gone}}, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[python_track_to_cached] file_mtime_size FAILED for path: " + gone + "\n");
}

// apply changes a valid record in place, kept tells whether parse_engine_track still returns a
// record, and name serves the failure message.
struct RhythmEdit {
  const char* name;
  std::function<void(json&)> apply;
  bool kept;
};

TEST(RhythmAcceptance, OneEditFromAValidRecord) {
  const RhythmEdit edits[] = {
      {"valid", [](json&) {}, true},
      {"7 beats", [](json& j) { j["beats"].erase(7); }, false},
      {"513 waveform values", [](json& j) { j["waveform"] = json(std::vector<double>(513, 0.5)); }, false},
      {"512 waveform values", [](json& j) { j["waveform"] = json(std::vector<double>(512, 0.5)); }, true},
      {"segment gap 0.002",
       [](json& j) {
         // The second segment starts 0.002 after the first ends, twice the tolerance.
         j["tempo_map"] = {{{"start", 0.0}, {"end", 5.0}, {"bpm", 120.0}, {"confidence", 1.0}},
                           {{"start", 5.002}, {"end", 10.0}, {"bpm", 120.0}, {"confidence", 1.0}}};
       },
       false},
      {"segment gap 0.001",
       [](json& j) {
         // In doubles 1.001 - 1.0 comes out just below 0.001, so this passes. With other numbers
         // rounding can lift the same nominal gap above the limit, so choose them with care.
         j["tempo_map"] = {{{"start", 0.0}, {"end", 1.0}, {"bpm", 120.0}, {"confidence", 1.0}},
                           {{"start", 1.001}, {"end", 10.0}, {"bpm", 120.0}, {"confidence", 1.0}}};
       },
       true},
      {"beat in bar 5", [](json& j) { j["beats"][0]["beat_in_bar"] = 5; }, false},
      {"no meter, beat in bar", [](json& j) { j.erase("meter"); }, false},
      {"no meter, no beat in bar",
       [](json& j) {
         // Both have to go: the row above shows that a beat in bar without a meter is refused.
         j["meter"] = nullptr;
         for (auto& b : j["beats"]) b.erase("beat_in_bar");
       },
       true},
      {"meter 2", [](json& j) { j["meter"] = 2; }, false},
      {"other schema version", [](json& j) { j["schema"] = "zelto.rhythm@2"; }, false},
      {"grid mode", [](json& j) { j["grid_mode"] = "loose"; }, false},
      {"incomplete is not examined", [](json& j) { j["complete"] = false; }, true},
      {"beats out of order", [](json& j) { j["beats"][2]["time"] = 0.5; }, false},
      {"beat after duration", [](json& j) { j["beats"][7]["time"] = 10.5; }, false},
      {"bpm 301", [](json& j) { j["tempo_map"][0]["bpm"] = 301; }, false},
      {"duration 0", [](json& j) { j["duration"] = 0; }, false},
      {"confidence -0", [](json& j) { j["confidence"] = -0.0; }, true},
      // Reading failures drop the record too.
      {"meter 4.0", [](json& j) { j["meter"] = 4.0; }, false},
      {"meter 300", [](json& j) { j["meter"] = 300; }, false},
      {"beat without strength", [](json& j) { j["beats"][0].erase("strength"); }, false},
      {"complete as 1", [](json& j) { j["complete"] = 1; }, false},
      {"segment extra member", [](json& j) { j["tempo_map"][0]["note"] = "x"; }, true},
      {"segment without confidence", [](json& j) { j["tempo_map"][0].erase("confidence"); }, false},
      {"beat as two numbers", [](json& j) { j["beats"][0] = {0.0, 0.8}; }, false},
      {"beat as two numbers and null", [](json& j) { j["beats"][0] = {0.0, 0.8, nullptr}; }, true},
  };
  for (const auto& e : edits) {
    // A fresh record for each row, so edits do not add up.
    auto j = store_test::valid_rhythm();
    e.apply(j);
    // Goes through parse_engine_track, so an unreadable record and one out of range both count as
    // not kept.
    EXPECT_EQ(parse_engine_track(j).has_value(), e.kept) << e.name << " " << j.dump();
  }
}

TEST(RhythmRecords, ArrayFormAndJsonRoundTrip) {
  auto r = parse_engine_track(store_test::valid_rhythm());
  ASSERT_TRUE(r);
  const auto written = rhythm_records::rhythm_json(*r);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  // The order matters as well as the names, because the array form below is built from it and read
  // by position.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "version", "source", "duration", "complete", "grid_mode",
                                            "confidence", "meter", "meter_confidence", "beats", "tempo_map",
                                            "waveform"}));
  // The array form reads by position and must hold exactly twelve members.
  json as_array = json::array();
  // The detour through text turns each written value into plain json, whatever JSON type the
  // writer uses.
  for (auto it = written.begin(); it != written.end(); ++it) as_array.push_back(json::parse(it.value().dump()));
  auto back = rhythm_records::read_rhythm(as_array);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->beats.size(), 8u);
  EXPECT_EQ(back->meter, 4);
  // Removes the waveform, the last of the twelve, leaving eleven.
  as_array.erase(11);
  EXPECT_FALSE(rhythm_records::read_rhythm(as_array));
  auto null_meter = *r;
  // An unset meter must be written as null, not left out, or later members would move up in the
  // array form.
  null_meter.meter.reset();
  EXPECT_TRUE(rhythm_records::rhythm_json(null_meter)["meter"].is_null());
  auto beat = json::parse(R"({"time":1,"strength":1})");
  auto rec = store_test::valid_rhythm();
  // The beat has an integer time and no beat_in_bar: the time is read as 4.0 and the missing
  // member stays unset.
  rec["beats"][7] = {{"time", 4}, {"strength", 1}};
  auto read_back = rhythm_records::read_rhythm(rec);
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->beats[7].time, 4.0);
  EXPECT_FALSE(read_back->beats[7].beat_in_bar);
}

// The count runs 0 to 3 with the progress events, to 5 with one cached and one failed track, and
// then jumps to 9 with the done event.
TEST(TrackEventPayload, CountsFinishedTracks) {
  std::uint64_t completed = 0, total = 0;
  EXPECT_TRUE(track_event_payload(completed, total, {{"event", "start"}, {"total", 10}}));
  EXPECT_EQ(total, 10u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(track_event_payload(completed, total, {{"event", "progress"}, {"track", {}}}));
  EXPECT_EQ(completed, 3u);
  EXPECT_FALSE(track_event_payload(completed, total, {{"event", "progress"}}));
  // The track member only has to be present; null is enough.
  EXPECT_TRUE(track_event_payload(completed, total, {{"event", "cached"}, {"track", nullptr}}));
  EXPECT_TRUE(track_event_payload(completed, total, {{"event", "error"}}));
  EXPECT_EQ(completed, 5u);
  EXPECT_FALSE(track_event_payload(completed, total, {{"event", "heartbeat"}}));
  EXPECT_FALSE(track_event_payload(completed, total, {{"event", 3}}));
  // 12.0 is a float and no usable total, yet the event is accepted and the total stays 10.
  EXPECT_TRUE(track_event_payload(completed, total, {{"event", "start"}, {"total", 12.0}}));
  EXPECT_EQ(total, 10u);
  EXPECT_TRUE(track_event_payload(completed, total, {{"event", "done"}, {"total", 9}}));
  EXPECT_EQ(total, 9u);
  EXPECT_EQ(completed, 9u);
}

TEST(TrackSummaryJson, EveryMemberWrittenAbsentOnesAsNull) {
  track_summary::TrackSummary s;
  s.path = "/m/a.mp3";
  s.camelot = "?";
  s.mtime = 1700000000;
  // NaN has no form in JSON, so the writer has to turn it into null.
  s.bpm = std::nan("");
  auto j = track_summary::track_summary_json(s);
  // Counts every member of the written object, so a member added to the writer changes this
  // number.
  EXPECT_EQ(j.size(), 30u);
  for (const char* k : {"energy", "first_beat", "energy_src", "bpm_alt", "camelot_alt", "bpm_conf", "key_conf",
                        "energy_conf", "energy_profile", "rhythm", "categorical", "tempo_change", "bpm", "file_id"}) {
    EXPECT_TRUE(j.at(k).is_null()) << k;
  }
  EXPECT_EQ(j["camelot"], "?");
  EXPECT_EQ(j["mtime"], 1700000000u);
  s.tempo_change = std::make_pair(128.0, 132.0);
  s.bpm = 124;
  // Whole values keep their ".0" in the compact style, so the pair still reads back as floats.
  EXPECT_EQ(textfmt::dump_json(track_summary::track_summary_json(s)["tempo_change"], textfmt::kCompactStyle),
            "[128.0,132.0]");
  EXPECT_EQ(track_summary::track_summaries_json({}).dump(), "[]");
}

}  // namespace
