/*
 * Exercises the set commands end to end by putting a shell script in the engine's place. The
 * script keeps the arguments and data it was given, so a test can compare them with the command's
 * reply, the recent-jobs list, the preview store and the logs. Rules that need no engine process
 * (option order, result checks, export names, error classes) are tested by direct calls. The
 * preview store, the temporary base folder and the test clock are state shared across the process,
 * so tests clear or reset them around their use.
 */
#include <gtest/gtest.h>
#include <thread>

#include "engine_process/fake_engine_test_support.hpp"
#include "engine_process/job_records.hpp"
#include "engine_process/preview_store.hpp"
#include "engine_process/set_commands.hpp"
#include "support/diagnostics_log.hpp"
#include "support/support_errors.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using set_commands::CommandError;

// Splits on newlines and drops whatever follows the last one, which fits `printf '%s\n'`, where
// each argument ends in a newline. An empty argument survives as an empty entry: "a\n\n" gives
// {"a", ""}. Empty text gives no entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (std::size_t nl; (nl = text.find('\n', i)) != std::string::npos; i = nl + 1) out.push_back(text.substr(i, nl - i));
  return out;
}

// A build result with `n` usable tracks and an energy curve.
json build_result(int n) {
  // The curve repeats 5, 6, 7, so its averages are easy to predict: `n` = 7 gives 5, 6, 7, 5, 6,
  // 7, 5. The tracks satisfy the preview store's checks on key, tempo, energy and path.
  json ordered = json::array(), curve = json::array();
  for (int i = 0; i < n; ++i) {
    ordered.push_back({{"path", "/m/" + std::to_string(i) + ".mp3"}, {"camelot", "8A"}, {"bpm", 124}, {"energy", 6.5}});
    curve.push_back(5 + i % 3);
  }
  return {{"ordered", ordered}, {"rejected", json::array()}, {"total", n}, {"rejected_count", 0}, {"mode", "peak"},
          {"stats", {{"perfect_pct", 50.0}, {"acceptable_pct", 25.0}, {"forced_pct", 25.0}, {"avg_energy", 6.5},
                     {"energy_balance", "ok"}, {"energy_curve", curve}, {"key_clash_count", 0},
                     {"bpm_jump_count", 1}, {"dance_drop_count", 0}}}};
}

// Runs commands against a scripted engine, with request folders created under the test's own `tmp`
// so that leftovers can be seen.
class SetCommands : public fake_engine::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // The store is shared by the whole process, so previews kept by an earlier test would upset
    // the size checks.
    preview_store::clear_for_tests();
    engine_jobs::set_temp_base_for_tests(tmp.path());
  }
  void TearDown() override {
    // Undone here because the setting outlives the fixture; a later test would otherwise put its
    // request folders under this test's folder.
    engine_jobs::set_temp_base_for_tests(std::nullopt);
    EngineFixture::TearDown();
  }
  // The fake engine keeps its arguments and its data file, then runs `rest`.
  void recording_engine(const std::string& rest) {
    engine(R"(printf '%s\n' "$@" > "$0.args"; cp "$3" "$0.data"; )" + rest);
  }
  std::vector<std::string> engine_args() {
    // The script writes beside itself through `$0`, so this path matches as long as the engine is
    // started by its candidate path. An engine that never ran leaves no file, which a test reads
    // as an empty list.
    return lines_of(read(engine_location::engine_path_candidates(resources()).string() + ".args"));
  }
  std::string engine_data() { return read(engine_location::engine_path_candidates(resources()).string() + ".data"); }
  // Turns the outcome into one comparable string. Exceptions other than CommandError pass through
  // and fail the test, and the text for a normal return matches none of the expected errors.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const CommandError& e) {
      return e.what();
    }
    return "(no error)";
  }
  // No request folder is left in the temporary folder.
  bool no_request_left() {
    // Looks at direct entries only, which is enough because SetUp makes this folder the base for
    // requests.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("zelto-key-job-")) return false;
    return true;
  }
  std::vector<recent_jobs::RecentJob> jobs() {
    // Returns a copy, so the state is held only during this call and not while a test inspects the
    // list. The newest job comes first.
    recent_jobs::LockedState st(data());
    return st->recent;
  }
  std::string diagnostics() { return read(data() / "diagnostics" / "zelto-key-diagnostics.jsonl"); }
};

// Order signal leads the options although it is the last field declared. The unknown key "other"
// is ignored rather than refused.
TEST(SetConfig, EngineOptionsInTheirFixedOrder) {
  const auto full = set_commands::parse_config(json::parse(
      R"({"zoneLimit": 6, "bpmTolerance": "strict", "modulationType": "soft", "maxEnergyDrop": 3.5,
          "excludeOutliers": true, "useCrowdPsychology": true, "orderSignal": "dance", "other": 1})"));
  EXPECT_EQ(set_commands::config_arguments(full),
            (std::vector<std::string>{"--order-signal", "dance", "--zone-limit", "6", "--bpm-tolerance", "strict",
                                      "--modulation-type", "soft", "--max-energy-drop", "3.5", "--exclude-outliers",
                                      "--use-crowd-psychology"}));
  // Four ways to give no option or a shorter one: "Dance" differs in case from the accepted
  // "dance" and is dropped without an error, a false flag adds nothing, null counts as absent, and
  // 2 is written without ".0".
  const auto some = set_commands::parse_config(
      json::parse(R"({"orderSignal": "Dance", "excludeOutliers": false, "maxEnergyDrop": 2, "zoneLimit": null})"));
  EXPECT_EQ(set_commands::config_arguments(some), (std::vector<std::string>{"--max-energy-drop", "2"}));
  // Positions follow the declaration order, so index 3 is `maxEnergyDrop` and index 6 is
  // `orderSignal`. A zone limit of 0 is still passed, because being given is what counts, not
  // being non-zero. 0.1 must be printed as a float: widened to double it would read
  // 0.10000000149011612.
  const auto as_array = set_commands::parse_config(json::parse(R"([0, null, null, 0.1, null, true, "energy"])"));
  EXPECT_EQ(set_commands::config_arguments(as_array),
            (std::vector<std::string>{"--order-signal", "energy", "--zone-limit", "0", "--max-energy-drop", "0.1",
                                      "--use-crowd-psychology"}));
  // The last case is an array of two values where seven are needed; the others are a fraction, a
  // negative number or the wrong JSON type.
  for (const char* bad : {R"({"zoneLimit": 6.5})", R"({"zoneLimit": -1})", R"({"zoneLimit": "6"})",
                          R"({"bpmTolerance": 3})", R"({"excludeOutliers": "yes"})", R"([1, 2])"})
    EXPECT_THROW(set_commands::parse_config(json::parse(bad)), CommandError) << bad;

  // An empty list counts as 0, which differs from having no count. A repeated "tracks" key or text
  // after the JSON gives no count at all.
  const std::pair<const char*, std::optional<std::uint64_t>> counts[] = {
      {"[1, 2, 3]", 3}, {R"({"tracks": [1]})", 1}, {R"({"tracks": 1})", std::nullopt},
      {R"({"tracks": [1], "tracks": [1, 2]})", std::nullopt}, {"[1] x", std::nullopt}, {"nope", std::nullopt},
      {" [ ] ", 0}};
  for (const auto& [text, n] : counts) EXPECT_EQ(set_commands::count_tracks(text), n) << text;
}

TEST(PreviewStore, ResultChecksAndCoarseCurve) {
  auto with_track = [](json track) { return json{{"ordered", json::array({track})}}; };
  const json good = {{"camelot", "12B"}, {"bpm", 128}, {"energy", 7}, {"path", "/x.mp3"}};
  EXPECT_EQ(preview_store::check_set_result(with_track(good)), std::nullopt);
  // The number part may carry one plus sign or a leading zero, as long as it lies within 1 to 12.
  for (const char* c : {"08A", "+8A", "1B"}) {
    json t = good;
    t["camelot"] = c;
    EXPECT_EQ(preview_store::check_set_result(with_track(t)), std::nullopt) << c;
  }
  // Refused for a missing letter, a number out of range (13, 0, -8), a lower-case letter, a
  // missing number or a doubled sign.
  for (const char* c : {"8", "13A", "0B", "-8A", "8a", "A", "++8A"}) {
    json t = good;
    t["camelot"] = c;
    EXPECT_EQ(preview_store::check_set_result(with_track(t)), "invalid_generation_result") << c;
  }
  // Spoils one field of a good track at a time. Energy 0 is already too low, and a tempo given as
  // text is refused even though it looks numeric.
  for (const auto& [key, value] : std::vector<std::pair<const char*, json>>{
           {"energy", 0}, {"bpm", -1}, {"path", ""}, {"bpm", "128"}}) {
    json t = good;
    t[key] = value;
    EXPECT_EQ(preview_store::check_set_result(with_track(t)), "invalid_generation_result") << key;
  }
  // An empty `ordered` array has its own code; an answer that is no object, or whose `ordered` is
  // no array, is malformed instead.
  EXPECT_EQ(preview_store::check_set_result(json{{"ordered", json::array()}}), "empty_generation_result");
  EXPECT_EQ(preview_store::check_set_result(json::array()), "invalid_generation_result");
  EXPECT_EQ(preview_store::check_set_result(json{{"ordered", 1}}), "invalid_generation_result");

  // Values are averaged in groups and rounded to one decimal: 1 to 7 gives (1,2,3), (4,5,6), (7),
  // so 2.0, 5.0, 7.0. Nineteen values fall into groups of four, the last being 1, 1, 2, so 1.3.
  // Text entries are removed before grouping; had "x" kept its place, the final 6 would have
  // formed a second group. 1.25 rounds up to 1.3.
  const std::pair<const char*, const char*> curves[] = {
      {"[1, 2, 3, 4, 5, 6, 7]", "[2.0, 5.0, 7.0]"},
      {"[5, 6, 6]", "[5.7]"},
      {"[1.25, 1.25, 1.25]", "[1.3]"},
      {"[5, \"x\", 6, 6]", "[5.7]"},
      {"[]", "[]"},
      {"[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,2]", "[1.0, 1.0, 1.0, 1.0, 1.3]"},
  };
  for (const auto& [in, out] : curves)
    EXPECT_EQ(preview_store::coarsen_energy_curve(json{{"energy_curve", json::parse(in)}}), json::parse(out)) << in;
  EXPECT_EQ(preview_store::coarsen_energy_curve(nullptr), json::array());
}

TEST(PreviewStore, KeepsEightForAnHourAndRepliesWithoutTracks) {
  preview_store::clear_for_tests();
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local `now` by reference, so moving `now` ages the stored previews without
  // waiting.
  preview_store::set_clock_for_tests([&] { return now; });
  json result = build_result(2);
  // Without engine statistics the reply still carries all nine keys, null except for the curve,
  // which is an empty array.
  result.erase("stats");
  const auto reply = preview_store::store_set_preview(result);
  EXPECT_EQ(reply.size(), 5u);
  EXPECT_EQ(reply["preview_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(reply["stats"].dump(),
            R"({"perfect_pct":null,"acceptable_pct":null,"forced_pct":null,"avg_energy":null,"energy_balance":null,"energy_curve":[],"key_clash_count":null,"bpm_jump_count":null,"dance_drop_count":null})");
  const std::string first = reply["preview_id"];
  EXPECT_EQ(preview_store::stored_set_result(first)["ordered"].size(), 2u);
  // With the first preview these make nine, one over the limit, so the oldest is dropped and its
  // id stops working.
  for (int i = 0; i < 8; ++i) preview_store::store_set_preview(build_result(1));
  EXPECT_EQ(preview_store::size_for_tests(), 8u);
  EXPECT_THROW(preview_store::stored_set_result(first), preview_store::PreviewError);
  // Exactly one hour is already too old: the eight kept previews go, and the one stored next is
  // alone.
  now += std::chrono::seconds(3600);
  preview_store::store_set_preview(build_result(1));
  EXPECT_EQ(preview_store::size_for_tests(), 1u);
  // A store in this state refuses new previews and keeps what it had, so the size is still 1
  // afterwards.
  preview_store::poison_for_tests(true);
  EXPECT_THROW(preview_store::store_set_preview(build_result(1)), preview_store::PreviewError);
  preview_store::poison_for_tests(false);
  EXPECT_EQ(preview_store::size_for_tests(), 1u);
  // The clock must be removed before `now` goes out of scope, since it holds a reference to it.
  preview_store::set_clock_for_tests(nullptr);
}

TEST_F(SetCommands, PreviewRunsTheBuildAndKeepsTheResult) {
  recording_engine("echo '" + build_result(7).dump() + "'");
  set_commands::VexloModeConfig config;
  config.zoneLimit = 4;
  const std::string reply = set_commands::preview_set(app, R"({"tracks": [{}, {}]})", "peak", config);
  const json r = json::parse(reply);
  EXPECT_EQ(r["total"], 7);
  // The curve 5, 6, 7, 5, 6, 7, 5 is averaged in threes: 6.0, 6.0, and the lone 5.0.
  EXPECT_EQ(r["stats"]["energy_curve"], json::parse("[6.0, 6.0, 5.0]"));
  EXPECT_FALSE(r.contains("ordered"));
  EXPECT_EQ(reply.find(' '), std::string::npos);  // compact
  const auto args = engine_args();
  // Seven arguments: `build`, `--data`, the file, then two options with their values. The
  // comparison below starts at index 3 because the file's path differs between runs.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "build");
  EXPECT_EQ((std::vector<std::string>(args.begin() + 3, args.end())),
            (std::vector<std::string>{"--mode", "peak", "--zone-limit", "4"}));
  EXPECT_EQ(engine_data(), R"({"tracks": [{}, {}]})");
  EXPECT_TRUE(no_request_left());
  EXPECT_EQ(preview_store::stored_set_result(r["preview_id"].get<std::string>())["total"], 7);
  const auto j = jobs();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].kind, "set");
  EXPECT_EQ(j[0].mode, "peak");
  // Counted from the request's two tracks, not from the seven in the engine's answer.
  EXPECT_EQ(j[0].tracks, 2u);
  EXPECT_TRUE(j[0].ok);
  EXPECT_TRUE(engine_jobs::running_operations().empty());
}

TEST_F(SetCommands, PreviewFailures) {
  const std::pair<std::string, const char*> cases[] = {
      {"echo 'Error: [Errno 2] No such file or directory: /home/ana/x' >&2; exit 2", "not_found"},
      {"echo 'log line'; echo '{}'", "invalid_generation_result"},
      {R"(echo '{"ordered": []}')", "empty_generation_result"},
      {"ulimit -c 0; kill -SEGV $$", "engine_crashed"},
      {"kill -TERM $$", "engine_crashed"},  // ended by a signal the program did not send
      {"sleep 30", "engine_crashed"},  // killed at the deadline
  };
  // Shortens the deadline so that the `sleep 30` case ends after about two seconds.
  engine_jobs::set_short_job_timeout_for_tests(std::chrono::seconds(2));
  for (const auto& [body, code] : cases) {
    recording_engine(body);
    EXPECT_EQ(error_of([&] { set_commands::preview_set(app, "[]", "full", std::nullopt); }), code) << body;
    EXPECT_EQ(engine_args().size(), 5u);  // no configuration: no options
    EXPECT_TRUE(no_request_left());
  }
  EXPECT_EQ(preview_store::size_for_tests(), 0u);
  const auto j = jobs();
  ASSERT_EQ(j.size(), 6u);
  // Newest first, so index 5 is the first case of the table.
  EXPECT_EQ(j[5].error_code, "not_found");
  EXPECT_EQ(j[5].tracks, 0u);
  EXPECT_TRUE(engine_jobs::running_operations().empty());
  // The engine's own text reaches the support log only scrubbed.
  const auto lines = support_errors::read_support_errors(*support_errors::support_errors_path(data()));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("set: not_found (exit 2)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("/home/ana"), std::string::npos) << lines[0];
  // Without an engine the start fails.
  fs::remove(engine_location::engine_path_candidates(resources()));
  EXPECT_EQ(error_of([&] { set_commands::preview_set(app, "[]", "full", std::nullopt); }), "spawn_failed");
}

// A set build or an export that the window's close (or the program's exit)
// ended: the program stopped the engine itself, so it is no engine crash and
// the support log gets nothing.
TEST_F(SetCommands, AJobTheProgramEndsIsNoEngineCrash) {
  // `exec` replaces the shell with `sleep`, so the registered child is the very process that
  // waits.
  recording_engine("exec sleep 30");
  const std::pair<const char*, std::function<void()>> jobs_to_end[] = {
      {"set_cancelled", [&] { set_commands::preview_set(app, "[]", "full", std::nullopt); }},
      {"export_cancelled", [&] { set_commands::export_set(app, "[]", "m3u8", "Set", tmp.path().string()); }},
  };
  for (const auto& [code, job] : jobs_to_end) {
    std::string error;
    std::thread running([&, job = job] { error = error_of(job); });
    // The kill must wait for the child to be registered, or it would find nothing to end. This is
    // an EXPECT because an ASSERT would return with the thread still joinable, and destroying such
    // a thread terminates the program.
    EXPECT_TRUE(gui_harness::poll_until([] { return engine_launch::registered_children().size() == 1; },
                                        std::chrono::seconds(5)));
    engine_launch::kill_registered_children();
    // Joining first makes it sound to read `error`, which the other thread writes.
    running.join();
    EXPECT_EQ(error, code);
  }
  EXPECT_FALSE(fs::exists(*support_errors::support_errors_path(data())));
  const auto j = jobs();
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].error_code, "cancelled");  // the export's error class
  EXPECT_EQ(j[1].error_code, "set_cancelled");
  EXPECT_TRUE(engine_jobs::running_operations().empty());
}

// Tracks JSON that is no track list is the caller's bad input, answered in
// the command layer's argument form before any engine runs; never an
// engine failure.
TEST_F(SetCommands, TracksThatAreNoTrackListAreTheCallersError) {
  recording_engine(R"(echo '{}')");
  // Balanced and valid JSON, so only the nesting limit can refuse it.
  const std::string deep = std::string(60'000, '[') + std::string(60'000, ']');
  // The explicit lengths keep the NUL inside the strings: "/m/a.mp3" is 8 bytes, and the NUL and
  // "/x" make 11. Track numbers in the reasons count from 1.
  const struct {
    std::string tracks, reason;
  } rows[] = {
      {"not json", "invalid value: text that is not JSON ("},
      {deep, "nesting deeper than 512"},
      {"42", "invalid type: integer `42`, expected the tracks as a JSON array or object"},
      {json::array({json{{"path", std::string("/m/a.mp3\0/x", 11)}}}).dump(),
       "invalid value: the path of track 1 holds a NUL character"},
      {json{{"ordered", json::array({json{{"path", "/m/a.mp3"}}, json{{"path", std::string("\0", 1)}}})}}.dump(),
       "invalid value: the path of track 2 holds a NUL character"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tracks.substr(0, 40));
    for (const std::string command : {"preview_set", "export_set", "analyze_catalog"}) {
      const std::string error = error_of([&] {
        if (command == "preview_set") set_commands::preview_set(app, r.tracks, "full", std::nullopt);
        if (command == "export_set") set_commands::export_set(app, r.tracks, "m3u8", "Set", tmp.path().string());
        if (command == "analyze_catalog") set_commands::analyze_catalog(app, r.tracks);
      });
      // `rfind` from position 0 tests that the error starts with this text.
      EXPECT_EQ(error.rfind("invalid args `tracksJson` for command `" + command + "`: ", 0), 0u) << error;
      EXPECT_NE(error.find(r.reason), std::string::npos) << error;
    }
  }
  EXPECT_TRUE(engine_args().empty());  // the engine never ran
  // A refused export is a failed export of bad input, as a refused name is.
  const auto j = jobs();
  // One job per row, though three commands ran on it: the refused preview and catalogue calls
  // record none.
  ASSERT_EQ(j.size(), std::size(rows));
  for (const auto& job : j) EXPECT_EQ(job.error_code, "invalid_input");
}

TEST(ExportRules, NamesFormatsAndErrorClasses) {
  // Characters and bytes are limited separately: 121 letters break the first limit, while 70
  // three-byte characters break the second with 210 bytes.
  const std::string ok(120, 'a');
  std::string accented;
  for (int i = 0; i < 60; ++i) accented += "\xC3\xA9";  // 120 bytes
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xE2\x82\xAC";  // 210 bytes
  // Windows device names are refused in any case, also before an extension or a space, and the
  // superscript three counts as a port digit; COM0, COM10 and COMA are ordinary names. The last
  // literal is split because "\x95b" would be read as one longer hex escape.
  const std::pair<std::string, bool> names[] = {
      {ok, true}, {ok + "a", false}, {accented, true}, {wide, false}, {"Set.", false}, {" Set", false},
      {"Set ", false}, {"Set.m3u8", true}, {"con", false}, {"Con.txt", false}, {"COM1", false},
      {"lpt\xC2\xB3", false}, {"nul .txt", false}, {"COM10", true}, {"COMA", true}, {"COM0", true},
      {"a\tb", false}, {"a?b", false}, {"\xF0\x9F\x8E\xA7 set", true}, {"", false}, {"..", false},
      {"-rf", true}, {"a\xEF\xB9\x95" "b", true}};
  for (const auto& [name, valid] : names)
    EXPECT_EQ(set_commands::validate_export_name(name, "m3u8").has_value(), !valid) << name;
  // The format is compared exactly, so upper case is refused here, while a job record trims and
  // lower-cases it.
  EXPECT_EQ(set_commands::validate_export_name("Good", "M3U8"), std::string(set_commands::kUnsupportedFormat));

  EXPECT_FALSE(job_records::is_file_export_format("serato"));
  EXPECT_TRUE(job_records::is_file_export_format("Serato"));
  EXPECT_TRUE(job_records::is_file_export_format("m3u8"));
  // When a text mentions both a timeout and a cancel, the cancel decides. Text that fits no class
  // becomes "unknown".
  const std::pair<const char*, const char*> classes[] = {
      {"invalid_cli_path", "invalid_cli_path"},  {"Permission denied on /x", "permission_denied"},
      {"timeout after cancel", "cancelled"},     {"JSON parse error", "parse_error"},
      {"", "unknown"},                           {"spawn_failed", "spawn_failed"},
      {"No se encontró la carpeta de Serato", "unknown"}};
  for (const auto& [code, cls] : classes) EXPECT_EQ(job_records::export_error_class(code), cls) << code;

  const auto plain = job_records::new_recent_job("export", "  M3U8 ", std::nullopt, std::chrono::milliseconds(1500),
                                                 std::string("engine_crashed"));
  EXPECT_EQ(plain.mode, "m3u8");
  EXPECT_EQ(plain.duration_ms, 1500u);
  EXPECT_EQ(plain.error_code, "engine_crashed");
  EXPECT_FALSE(plain.error_detail.has_value());
  EXPECT_FALSE(plain.ok);
  // Free text, unlike a plain code, is recorded as "other" with the scrubbed text as its detail.
  const auto text = job_records::new_recent_job("export", "m3u8", std::nullopt, {}, std::string("Bad Thing at /home/ana"));
  EXPECT_EQ(text.error_code, "other");
  ASSERT_TRUE(text.error_detail.has_value());
  EXPECT_EQ(text.error_detail->find("/home/ana"), std::string::npos);
  // The last eight characters in upper case.
  EXPECT_EQ(recent_jobs::short_reference_code("5a1b-4f3a-9b2c1d7e8f60"), "1D7E8F60");
}

TEST_F(SetCommands, ExportChecksBeforeTheEngineAndPassesTheAnswer) {
  // Refused before anything runs, with a failed job of reference code.
  EXPECT_EQ(error_of([&] { set_commands::export_set(app, "{}", "m3u8", "ok", "music/sets"); }),
            set_commands::kNeedsAbsoluteFolder);
  // The folder is absolute, so the slash in the name is the reason for the refusal.
  EXPECT_EQ(error_of([&] { set_commands::export_set(app, "{}", "m3u8", "a/b", "/x"); }), set_commands::kInvalidName);
  {
    const auto j = jobs();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0].error_code, "invalid_input");
    EXPECT_EQ(j[0].code->size(), 8u);
  }
  // A library format passes an empty folder; the name stays one argument.
  recording_engine(R"(echo '{"success": true, "path": "/lib", "error": null}')");
  const std::string out = set_commands::export_set(app, R"({"ordered": []})", "serato", "-rf set", "");
  // The answer is passed on byte for byte, including the newline from `echo`; the catalogue
  // command trims its answer.
  EXPECT_EQ(out, "{\"success\": true, \"path\": \"/lib\", \"error\": null}\n");
  const auto args = engine_args();
  // Index 2, the data file's path, is left out below because it changes with each run. The name is
  // joined to its option by `=`, so a leading dash cannot make it look like an option.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ((std::vector<std::string>{args[0], args[1], args[3], args[4], args[5], args[6], args[7]}),
            (std::vector<std::string>{"export", "--data", "--format", "serato", "--name=-rf set", "--folder", ""}));
  EXPECT_EQ(engine_data(), R"({"ordered": []})");
  EXPECT_NE(diagnostics().find("export_set_completed"), std::string::npos);

  // The engine's own error, and a failed engine.
  recording_engine(R"(echo '{"error": "No se encontró la carpeta de Serato"}')");
  // The engine exits normally here; a non-null "error" in its answer is what makes the export
  // fail, and its text reaches the caller unchanged.
  EXPECT_EQ(error_of([&] { set_commands::export_set(app, "{}", "serato", "x", ""); }),
            "No se encontró la carpeta de Serato");
  recording_engine("echo 'OSError: [Errno 28] No space left on device' >&2; exit 1");
  EXPECT_EQ(error_of([&] { set_commands::export_set(app, "{}", "m3u8", "x", "/tmp"); }), "disk_full");
  const std::string log = diagnostics();
  // The diagnostics hold the error's class: the engine's own sentence was logged as "unknown".
  EXPECT_NE(log.find(R"("error":"unknown")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("error":"disk_full")"), std::string::npos) << log;
  EXPECT_TRUE(no_request_left());
  EXPECT_TRUE(engine_jobs::running_operations().empty());
}

TEST_F(SetCommands, CatalogPassesTheTrimmedAnswerOrAClass) {
  recording_engine(R"(printf '  {"total_tracks": 2}\n\n')");
  EXPECT_EQ(set_commands::analyze_catalog(app, R"({"tracks": []})"), R"({"total_tracks": 2})");
  EXPECT_EQ(engine_args()[0], "analyze-catalog");
  recording_engine("echo 'usage: zelto_cli analyze-catalog' >&2; exit 2");
  // Exit status 2 does not decide the code by itself: the same status gave "not_found" for a
  // preview whose error text named a missing file.
  EXPECT_EQ(error_of([&] { set_commands::analyze_catalog(app, "{}"); }), "engine_crashed");
  recording_engine(":");
  // `:` succeeds and prints nothing, and that empty answer is passed on rather than treated as a
  // failure.
  EXPECT_EQ(set_commands::analyze_catalog(app, "{}"), "");
  EXPECT_TRUE(no_request_left());
  // Nothing is recorded for the catalogue.
  EXPECT_FALSE(fs::exists(data() / "support-errors.json"));
}

}  // namespace
