/*
 * Tests the units an analysis run is built from: the stream and pump that read an engine's output,
 * the request, manifest and consent exchanged in a session, the session slot with its folders, and
 * the audio inventory and model checks. Small system programs play the engine: printf and seq
 * write lines, sleep is a child to be stopped. The session tests share one process-wide slot,
 * which SlotFixture resets around each of them. Other instances and users are real processes, and
 * the parts that need the superuser are skipped without it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <csignal>
#include <functional>
#include <iterator>
#include <set>
#include <thread>
#include <sys/wait.h>

#include "analysis/analysis_consent.hpp"
#include "analysis/analysis_test_support.hpp"
#include "analysis/audio_inventory.hpp"
#include "analysis/categorical_model.hpp"
#include "analysis/engine_stream.hpp"
#include "analysis/event_stream.hpp"
#include "analysis/json_skim.hpp"
#include "analysis/prepare_request.hpp"
#include "analysis/prepared_manifest.hpp"
#include "analysis/stage_diagnostics.hpp"
#include "core/digest.hpp"
#include "core/subprocess.hpp"
#include "shell/headless_app.hpp"
#include "shell/service_hooks.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/held_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace analysis_test;
using analysis_control::Phase;
using analysis_control::Slot;

// The lines a program prints, read through the analysis pump.
std::pair<std::optional<std::string>, std::vector<nlohmann::json>> pumped(const std::vector<std::string>& lines,
                                                                            bool skim) {
  engine_link::EngineCommand cmd;
  // No shell is involved, so printf itself turns the backslash and n into a line end. It uses its
  // format again for each argument left over, which prints one line for each element of `lines`;
  // text passed through %s keeps its own backslashes, as the JSON escapes need.
  cmd.argv = {"/usr/bin/printf", "%s\\n"};
  cmd.argv.insert(cmd.argv.end(), lines.begin(), lines.end());
  engine_stream::EngineStream stream(cmd);
  std::vector<nlohmann::json> seen;
  // Callers vary only the fourth member, `skim`: whether a done line's track list is left out of
  // the value handed over.
  event_stream::PumpCodes codes{"analysis_inactivity_timeout", true, std::nullopt, skim, {}};
  auto error = event_stream::pump(stream, codes, [&](const nlohmann::json& v) {
    // The value is copied, since the pump hands it over by reference; the empty LineResult
    // returned next lets the pump go on to the following line.
    seen.push_back(v);
    return event_stream::LineResult{};
  });
  stream.wait_exited();
  stream.reap_and_join();
  return {error, seen};
}

// With skimming on, a done line arrives without its `tracks` member but with all its other
// members, while a progress line keeps its track whole.
TEST(EventPump, DoneTracksAreCheckedButNotBuiltWhenSkimmed) {
  const std::string progress = R"({"event":"progress","index":0,"track":{"path":"/a.mp3","bpm":120.0}})";
  const std::string done = R"({"event":"done","tracks":[{"path":"/a.mp3","bpm":120.0}],"total":1,"analyzed":1})";
  auto [error, seen] = pumped({progress, done}, true);
  EXPECT_FALSE(error);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["track"]["bpm"], 120.0);
  EXPECT_FALSE(seen[1].contains("tracks"));
  EXPECT_EQ(seen[1]["event"], "done");
  EXPECT_EQ(seen[1]["analyzed"], 1);
  // Without skimming the list is there; a broken list fails either way.
  EXPECT_EQ(pumped({done}, false).second.at(0)["tracks"].size(), 1u);
  // The comma before the closing bracket is the only fault here. The brackets still balance, so a
  // skim that merely counted them would let the line through; the refusal shows that the skipped
  // text is held to the grammar.
  const std::string broken = R"({"event":"done","tracks":[{"path":"/a.mp3"},],"total":1})";
  EXPECT_EQ(pumped({broken}, true).first, "prepared_contract_invalid");
  EXPECT_EQ(pumped({broken}, false).first, "prepared_contract_invalid");
}

TEST(EventPump, SkimmedTrackListsFollowTheJsonGrammar) {
  // Each done line read without its list, or refused like a line that does
  // not parse.
  struct Case {
    const char* line;
    const char* members;  // what is left; null: refused
  };
  // The accepted rows put spaces around the list, and brackets and escaped quotes inside a string,
  // where a plain search for the closing bracket would stop too soon. The refused rows hold
  // numbers JSON does not allow (01, 1., .5, 1e), broken escapes and misplaced commas or brackets.
  // In `[1]],"total"` the first closing bracket ends the list, so the second stands where only a
  // comma or the closing brace may come.
  const Case cases[] = {
      {R"({"event":"done","tracks":[],"total":0})", R"({"event":"done","total":0})"},
      {R"({"event":"done","tracks":[]})", R"({"event":"done"})"},
      {R"({"event":"done","tracks" : [ {"a" : [1, -2.5e-3, 0, true, false, null]} ] , "total":1})",
       R"({"event":"done","total":1})"},
      {R"({"event":"done","tracks":[{"t":"] } \" \\ \u00e9 \/"}],"removed":0})", R"({"event":"done","removed":0})"},
      // Another layout is parsed whole, still without the list.
      {R"({"event":"done","total":1,"tracks":[{}]})", R"({"event":"done","total":1})"},
      {R"({"event":"done","tracks":[01]})", nullptr},
      {R"({"event":"done","tracks":[1.]})", nullptr},
      {R"({"event":"done","tracks":[.5]})", nullptr},
      {R"({"event":"done","tracks":[1e]})", nullptr},
      {R"({"event":"done","tracks":[tru]})", nullptr},
      {R"({"event":"done","tracks":["\x"]})", nullptr},
      {R"({"event":"done","tracks":["\u12g4"]})", nullptr},
      {R"({"event":"done","tracks":["\ud83c\udfb5 \uD83C\uDFB5"],"total":1})", R"({"event":"done","total":1})"},
      // A lone surrogate passes, as the full reader reads it (a byte that is
      // not UTF-8, or U+FFFD).
      {R"({"event":"done","tracks":["/m/Canci\udcf3n.mp3"]})", R"({"event":"done"})"},
      {R"({"event":"done","tracks":["\ud83c"]})", R"({"event":"done"})"},
      {R"({"event":"done","tracks":["\ud83c\u0041"],"total":1})", R"({"event":"done","total":1})"},
      {R"({"event":"done","tracks":["\udfb5"]})", R"({"event":"done"})"},
      {R"({"event":"done","tracks":["\udcf"]})", nullptr},
      {"{\"event\":\"done\",\"tracks\":[\"a\tb\"]}", nullptr},  // a raw control character
      {R"({"event":"done","tracks":[{"a":1,}]})", nullptr},
      {R"({"event":"done","tracks":[{"a" 1}]})", nullptr},
      {R"({"event":"done","tracks":[{1:1}]})", nullptr},
      {R"({"event":"done","tracks":[[1],})", nullptr},
      {R"({"event":"done","tracks":[[1])", nullptr},
      {R"({"event":"done","tracks":[1]],"total":1})", nullptr},
      {R"({"event":"done","tracks":[1],})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (!c.members) {
      EXPECT_THROW(event_stream::parse_done_without_tracks(c.line), std::exception);
    } else {
      // Both sides are compared as parsed values, so the order and spacing of the members left do
      // not matter.
      EXPECT_EQ(event_stream::parse_done_without_tracks(c.line), Json::parse(c.members));
    }
  }
  // Deeper nesting than 512 levels is refused.
  const std::string deep = R"({"event":"done","tracks":)" + std::string(600, '[') + std::string(600, ']') + "}";
  // The 600 opening brackets are matched by 600 closing ones, so depth is the only thing wrong
  // with this line.
  EXPECT_THROW(event_stream::parse_done_without_tracks(deep), std::exception);
}

TEST(EventPump, LinesParsedOnTheReaderMatchThePumpsOwnParse) {
  // The same output read with and without reader-thread parsing: the same
  // values in the same order, the same refusal at the same line, and each
  // line's rendered text handed over with that line.
  const std::string progress = R"({"event":"progress","index":0,"track":{"path":"/a.mp3","bpm":120.5,"t":"é"}})";
  const std::string heartbeat = R"({"event":"heartbeat","index":0})";
  const std::string done = R"({"event":"done","tracks":[{"path":"/a.mp3"}],"total":1})";
  // The first run goes on after its done line, so whatever the pump does with a later event is
  // compared too. The others put a fault after or before a good line: a line handed over by one
  // way of reading and not by the other would make the two lists differ.
  const std::vector<std::vector<std::string>> runs = {
      {R"({"event":"start","total":1})", progress, heartbeat, done, R"({"event":"after"})"},
      {progress, R"({"event":"progress",)", heartbeat},  // a line cut short
      {progress, R"([1,2])", heartbeat},                 // not an object
      {R"({"event":1})", progress},                      // no text event
  };
  for (const auto& lines : runs) {
    SCOPED_TRACE(lines.front());
    const auto [plain_error, plain] = pumped(lines, true);
    engine_link::EngineCommand cmd;
    cmd.argv = {"/usr/bin/printf", "%s\\n"};
    cmd.argv.insert(cmd.argv.end(), lines.begin(), lines.end());
    const event_stream::PumpCodes codes{"analysis_inactivity_timeout", true, std::nullopt, true, {}};
    // This and everything else the reader thread uses (codes, render, the counter) is declared
    // before the stream. Locals are destroyed in reverse order, so when an ASSERT returns early
    // the stream goes first and its thread does not write to variables that are gone.
    std::thread::id reader_thread;
    event_stream::Render render = [&](Json& v) {
      reader_thread = std::this_thread::get_id();
      // Setting a member by name on an array throws in nlohmann::json, so a value like [1,2] gets
      // an empty text here and is left for the pump to refuse.
      if (!v.is_object()) return std::string();
      v["run_id"] = 7;
      return v.dump();
    };
    // The pump starts once the reader has worked on every line, so each
    // comes with what the reader made of it (a line the pump reaches first
    // is handed over unparsed, by design).
    std::atomic<std::size_t> worked{0};
    // The counter rises only after `work` has returned, so `worked` equal to the number of lines
    // means that every line is done. Being atomic, it also makes the reader's write of
    // `reader_thread` visible to this thread before the callback compares it.
    engine_stream::EngineStream stream(cmd, engine_stream::kKillGrace,
                                       [&, work = event_stream::parse_on_reader(codes, render)](engine_stream::Item& item) {
                                         work(item);
                                         ++worked;
                                       });
    // A deadline instead of an endless wait: a reader that stops short makes the ASSERT below fail
    // after 20 seconds and does not hang the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (worked < lines.size() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(worked, lines.size());
    std::vector<Json> seen;
    // This form of the callback also receives the text that `render` made. The value still holds
    // run_id here, so its dump must equal that text exactly.
    auto error = event_stream::pump(stream, codes, [&](Json& v, std::string& text) {
      EXPECT_EQ(text, v.dump());  // the text made of this very line
      EXPECT_NE(std::this_thread::get_id(), reader_thread);
      // `render` added run_id on the reader, and the plain run has none; the two lists can only be
      // equal once it is taken out again.
      v.erase("run_id");
      seen.push_back(v);
      return event_stream::LineResult{};
    });
    stream.wait_exited();
    stream.reap_and_join();
    // The error is compared as well as the values, so a refusal must have the same code, or be
    // absent, in both ways of reading.
    EXPECT_EQ(error, plain_error);
    EXPECT_EQ(seen, plain);
  }
}

TEST(EngineStream, LineWorkRunsABoundedWayAheadOfTheCaller) {
  // An engine that writes far faster than its lines are taken: the reader
  // keeps reading, but works on no more than the bound ahead of the caller;
  // every line still comes, in order, worked on or as it came. A caller
  // that stops taking lines still ends the stream.
  constexpr int kLines = 1000;
  // The first pass takes all 1000 lines and then expects the stream to say it is closed. The
  // second takes 10 and leaves 990 behind, which reap_and_join must get past without anyone taking
  // them.
  for (const int taken_before_end : {kLines, 10}) {
    SCOPED_TRACE(taken_before_end);
    engine_link::EngineCommand cmd;
    cmd.argv = {"/usr/bin/seq", std::to_string(kLines)};
    std::atomic<std::size_t> worked{0};
    engine_stream::EngineStream stream(cmd, engine_stream::kKillGrace, [&](engine_stream::Item& item) {
      item.prepared = item.line + "!";
      ++worked;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Reaching the bound is waited for first; whether the reader then stops there is checked after
    // the pause below.
    while (worked < engine_stream::kPrepareAhead && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(stream.wait_exited().exited);
    // Gives the reader time to run past the bound if nothing held it back. Without the pause the
    // equality could hold only because the reader had not got further yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(worked, engine_stream::kPrepareAhead);
    int next_line = 1;
    for (; next_line <= taken_before_end; ++next_line) {
      auto item = stream.next(std::chrono::steady_clock::now() + std::chrono::seconds(20));
      ASSERT_EQ(item.kind, engine_stream::Item::Line);
      ASSERT_EQ(item.line, std::to_string(next_line));
      // Beyond the first kPrepareAhead lines, either form is right: whether a line was worked on
      // depends on how soon taking earlier lines made room. Where a result exists, it must belong
      // to this line.
      if (item.prepared.has_value()) {
        ASSERT_EQ(std::any_cast<std::string>(item.prepared), item.line + "!");
      }
      // These lines were worked on before the first one was taken, as the count above showed, so
      // they must carry their result whatever the timing.
      if (next_line <= static_cast<int>(engine_stream::kPrepareAhead)) {
        EXPECT_TRUE(item.prepared.has_value());
      }
    }
    if (taken_before_end == kLines) {
      EXPECT_EQ(stream.next(std::chrono::steady_clock::now() + std::chrono::seconds(20)).kind,
                engine_stream::Item::Closed);
    }
    stream.reap_and_join();  // returns although lines are left untaken
    // Read after the join, when the reader can no longer add to it: no line may be worked on
    // twice.
    EXPECT_LE(worked, static_cast<std::size_t>(kLines));
  }
}

// The engine's environment gets the huge-page setting only where this process has no
// GLIBC_TUNABLES of its own. A variable that is set passes through unchanged, and the setting is
// not added to it: with `glibc.malloc.check=0` that remains the whole value.
TEST(EngineLink, EngineRunsAskForHugePagesUnlessTheEnvironmentChose) {
  audio_fixtures::TempDir dir;
  headless_app::HeadlessApp app{dir.path() / "data"};
  // Building the command needs a program to point at. The command is only inspected, not started,
  // so /bin/true is enough.
  service_hooks::ScopedHooks hooks{[](service_hooks::Hooks& h) {
    h.locate_engine_program = [](app_handle::AppHandle&) { return std::filesystem::path("/bin/true"); };
  }};
  const char* before = std::getenv("GLIBC_TUNABLES");
  // Copied into a string because the pointer getenv returns may stop being valid once setenv or
  // unsetenv changes the variable, and the loop does both before the value is put back.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  struct Case {
    const char* own;       // this process's value, null: unset
    const char* expected;  // the engine's only GLIBC_TUNABLES entry
  };
  for (const Case& c : {Case{nullptr, "GLIBC_TUNABLES=glibc.malloc.hugetlb=1"},
                        Case{"glibc.malloc.check=0", "GLIBC_TUNABLES=glibc.malloc.check=0"},
                        Case{"", "GLIBC_TUNABLES="}}) {
    SCOPED_TRACE(c.expected);
    if (c.own) {
      ::setenv("GLIBC_TUNABLES", c.own, 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    const auto cmd = engine_link::engine_command(app, std::nullopt);
    std::vector<std::string> entries;
    // Collects every entry with that name and not just the first, so an engine given both the
    // inherited value and the added one would show two entries and fail.
    std::copy_if(cmd.env.begin(), cmd.env.end(), std::back_inserter(entries),
                 [](const std::string& e) { return e.starts_with("GLIBC_TUNABLES="); });
    EXPECT_EQ(entries, std::vector<std::string>{c.expected});
  }
  // The environment belongs to the whole process, so later tests would otherwise run with the last
  // row's value.
  if (saved) {
    ::setenv("GLIBC_TUNABLES", saved->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

TEST(PrepareRequest, ListWrittenInHalvesGivesTheSameText) {
  Json long_list = Json::array();
  // Goes three elements past kSplitListAt, so the list is long enough for the split way of
  // writing. The elements hold what two writers could easily spell differently: a letter beyond
  // ASCII, a negative zero, a small exponent, a line end in a string, and members not given in
  // sorted order.
  for (std::size_t i = 0; i < prepare_request::kSplitListAt + 3; ++i)
    long_list.push_back({{"path", "/m/\u00e9 " + std::to_string(i)},
                         {"fields", {{"bpm", {{"value", 120.5 + static_cast<double>(i)}, {"alt", nullptr}}}}},
                         {"a", Json::array({1, -0.0, 1e-05, "x\ny"})}});
  // The list stands between other members, at the very start, too short to split, as a string and
  // not at all; the last two have no members or are no object. The split writer must agree with
  // the plain one on each, so callers may use it without looking at the value first.
  const std::vector<Json> cases = {
      {{"a", 1}, {"list", long_list}, {"z", {{"y", "\u00e9"}}}},
      {{"list", long_list}},
      {{"b", 2}, {"list", Json::array({1, 2})}},
      {{"b", 2}, {"list", "not a list"}},
      {{"b", 2}},
      Json::object(),
      Json::array({1, 2}),
  };
  for (const Json& c : cases) {
    // Cut to 80 characters because the first cases dump to a very long text.
    SCOPED_TRACE(c.dump().substr(0, 80));
    EXPECT_EQ(prepare_request::compact_sorted_split(c, "list"), prepare_request::compact_sorted(c));
  }
}

TEST(JsonSkim, SelectedMembersAreReadAndTheRestChecked) {
  // The member skipped first holds a string with "]}" in it, which must not be taken for the end
  // of the array. `policy` comes twice, and `n` is not asked for.
  const std::string text =
      R"({"cache_candidates":[{"v":[1.5,{"x":"]}"}]}],"policy":{"a":1},"schema":"s","policy":{"b":2}, "n":null})";
  // A name that is asked for but not in the text, here "absent", is left out of the result and is
  // neither null nor an error.
  const Json got = json_skim::parse_members(text, {"schema", "policy", "absent"});
  EXPECT_EQ(got, (Json{{"schema", "s"}, {"policy", {{"b", 2}}}}));  // the last of a repeated member
  // Text that is no object has no members to choose from, so it comes back whole; the caller still
  // has to check the type.
  EXPECT_EQ(json_skim::parse_members("[1, 2]", {"schema"}), Json::parse("[1, 2]"));
  EXPECT_EQ(json_skim::parse_members(" {} ", {"schema"}), Json::object());
  // Broken text anywhere is refused, as a full parse refuses it.
  for (const std::string bad : {R"({"skip":[1,],"schema":"s"})", R"({"skip":"\q","schema":"s"})",
                                R"({"schema":"s"} x)", R"({"schema":"s",})", R"({"schema" "s"})", "{\"skip\":\"\xff\"}",
                                R"({"schema":"s")", ""}) {
    SCOPED_TRACE(bad);
    // The faults lie in skipped members, between members, after the object and at its end. Each
    // text is tried on the full parser too, which keeps the table honest: a row that JSON in fact
    // allows would fail there.
    EXPECT_THROW(json_skim::parse_members(bad, {"schema"}), std::exception);
    EXPECT_THROW({ [[maybe_unused]] const Json parsed = Json::parse(bad); }, std::exception);
  }
}

// Maps a free failure text to one of a few class names. Known codes must match in case
// (`Engine_crashed` is unknown), but words of a system message need not (`PERMISSION DENIED` is
// permission_denied). A code without a class of its own, such as analysis_already_running, becomes
// unknown.
TEST(StageDiagnostics, ClassifiesFailureTexts) {
  const std::pair<const char*, const char*> rows[] = {
      {"analysis_cancelled", "cancelled"},
      {"analysis_inactivity_timeout", "timeout"},
      {"analysis_prepare_inactivity_timeout", "timeout"},
      {"prepared_contract_invalid", "invalid_input"},
      {"zelto_categorical_manifest_invalid", "invalid_input"},
      {"unsupported_audio_engine", "invalid_input"},
      {"spawn_failed", "spawn_failed"},
      {"engine_crashed", "engine_crashed"},
      {"Engine_crashed", "unknown"},
      {"engine crashed", "unknown"},
      {"PERMISSION DENIED while opening", "permission_denied"},
      {"open failed: ENOENT", "not_found"},
      {"JSON decode error", "parse_error"},
      {"analysis_session_cleanup_failed", "unknown"},
      {"analysis_already_running", "unknown"},
      {"prepared_session_expired", "unknown"},
      {"", "unknown"},
      {"execution", "spawn_failed"},  // plain substrings
  };
  for (const auto& [text, cls] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(stage_diagnostics::classify_failure(text), cls);
  }
}

TEST(StageDiagnostics, WaitingEventsComeBetweenStartAndEnd) {
  scratch_dir::ScratchDir dir;
  // A stage of 130 ms has room for about three periods of 40 ms. The test asks for only one
  // waiting event, so a slow machine does not break it.
  stage_diagnostics::set_waiting_period_for_tests(std::chrono::milliseconds(40));
  {
    stage_diagnostics::Stage s(dir.path(), "op", "scan");
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    // The stage ends its scope right after this, so everything it writes is in the log before the
    // log is read.
    s.fail("analysis_cancelled");
  }
  // Lifts the setting, which outlives this test's objects, so that stages in later tests are not
  // timed by it.
  stage_diagnostics::set_waiting_period_for_tests(std::nullopt);
  const std::string log = read_text(dir.path() / "diagnostics" / "zelto-key-diagnostics.jsonl");
  const auto started = log.find("analysis_stage_started");
  const auto waiting = log.find("analysis_stage_waiting");
  const auto failed = log.find("analysis_stage_failed");
  // Checked before the comparisons because npos is the largest value: a waiting event that is
  // absent would still satisfy the first of them.
  ASSERT_NE(waiting, std::string::npos);
  EXPECT_LT(started, waiting);
  EXPECT_LT(waiting, failed);
  // Searches only from the failure onwards: once a stage has ended, no further waiting event may
  // follow it.
  EXPECT_EQ(log.find("analysis_stage_waiting", failed), std::string::npos);
  // The last line end before the failure event, plus one, is where that event's own line starts.
  // The error found there is the class "cancelled", and not the code "analysis_cancelled" that was
  // passed to fail.
  const std::string last_line = log.substr(log.rfind('\n', failed) + 1);
  EXPECT_NE(last_line.find("\"error\":\"cancelled\""), std::string::npos) << log;
}

class Control : public SlotFixture {
 protected:
  fs::path root() const { return tmp.path() / "analysis-sessions"; }
  // Starts run `run` in the slot and returns its paths, copied out while the slot is held. The
  // sessions folder is set each time before the session begins. A ControlError passes through to
  // the caller, which the refusal of a second preparation relies on.
  analysis_control::SessionPaths begin(std::uint64_t run) {
    analysis_control::SessionPaths p;
    analysis_control::with_slot([&](Slot& s) {
      analysis_control::init_analysis_control(s, root());
      p = analysis_control::begin_prepared_session(s, run);
    });
    return p;
  }
  // Puts the slot where a finished preparation leaves it, with a consent deadline but without a
  // manifest. It needs a session in the slot, so begin must come first.
  void make_prepared(std::uint64_t expires) {
    analysis_control::with_slot([&](Slot& s) {
      s.phase = Phase::Prepared;
      s.session->consent_expires_at_ms = expires;
    });
  }
  Phase phase() {
    Phase p{};
    analysis_control::with_slot([&](Slot& s) { p = s.phase; });
    return p;
  }
};

TEST_F(Control, SessionLifecycleAndRefusals) {
  analysis_control::set_clock_for_tests([] { return std::uint64_t{1'000'000}; });
  // Before any session exists, discarding is an error, while cancelling just answers false.
  EXPECT_THROW(analysis_control::discard_prepared_session(kSession), analysis_control::ControlError);
  EXPECT_FALSE(analysis_control::cancel(SIGTERM));  // never initialised
  const auto p = begin(1);
  EXPECT_TRUE(analysis_control::is_session_id(p.session_id));
  EXPECT_TRUE(fs::is_directory(p.folder));
  // A second preparation while one prepares is refused.
  try {
    begin(2);
    FAIL();
  } catch (const analysis_control::ControlError& e) {
    EXPECT_STREQ(e.what(), "analysis_already_running");
  }
  // The clock stands at 1,000,000, so this deadline lies 900,000 ms ahead, the same time a
  // manifest that was read allows for consent.
  make_prepared(1'900'000);
  auto discard_code = [](const std::string& id) {
    try {
      analysis_control::discard_prepared_session(id);
      return std::string("true");
    } catch (const analysis_control::ControlError& e) {
      return std::string(e.what());
    }
  };
  std::string upper = p.session_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // An id made of digits alone has no upper-case form and would be the session's real id, so the
  // check is left out then.
  if (upper != p.session_id) {
    EXPECT_EQ(discard_code(upper), "prepared_contract_invalid");
  }
  // A well-formed id of another session is stale, whereas the upper-case one above is refused as
  // malformed. Neither touches the session, which the next preparation still finds.
  EXPECT_EQ(discard_code(kSession), "prepared_session_stale");
  // A new preparation replaces a prepared session that was never executed.
  const auto q = begin(3);
  EXPECT_FALSE(fs::exists(p.folder));
  make_prepared(1'900'000);
  // The clock is set to exactly the deadline: a session counts as expired from that very
  // millisecond, not from the one after.
  analysis_control::set_clock_for_tests([] { return std::uint64_t{1'900'000}; });  // at the expiry
  EXPECT_EQ(discard_code(q.session_id), "prepared_session_expired");
  EXPECT_FALSE(fs::exists(q.folder));
  EXPECT_EQ(phase(), Phase::Idle);
  // The expired answer removed the session, so the same id now belongs to nothing and the second
  // answer is stale.
  EXPECT_EQ(discard_code(q.session_id), "prepared_session_stale");
}

// Where the data folder cannot keep a session, the next place does: the
// runtime folder's, then a private folder made in the temporary folder; a
// session whose request cannot be written moves on with its id; the exit's
// removal takes every place that held one; with no place left, the refusal
// names each place and why.
TEST_F(Control, ASessionTheDataFolderCannotKeepGoesToTheNextPlaceAndLeavesWithTheProgram) {
  write_text(tmp.path() / "file", "x");
  // A path through a plain file fails for every user, the superuser included, which permission
  // bits would not ensure.
  const fs::path data = tmp.path() / "file" / "data";  // under a file: never a folder
  const fs::path runtime = tmp.path() / "run" / "analysis-sessions";
  const fs::path temp = tmp.path() / "temp";
  fs::create_directories(temp);
  // The other places are not part of what SlotFixture resets. A destructor puts them back even
  // when an ASSERT leaves the test early.
  struct Places {
    ~Places() { analysis_control::set_other_places({}, {}); }
  } restore;
  analysis_control::set_other_places(runtime, temp);
  analysis_control::SessionPaths p;
  analysis_control::with_slot([&](Slot& s) {
    analysis_control::init_analysis_control(s, data / "analysis-sessions");
    p = analysis_control::begin_prepared_session(s, 1);
  });
  EXPECT_EQ(p.folder.parent_path(), runtime);
  EXPECT_TRUE(fs::is_directory(p.folder));
  // The full disk is only told to move_session_on, not produced: the folder in the runtime place
  // works, and the session must leave it because of this failure alone.
  const private_files::Failure full{"write", ENOSPC, "No space left on device", private_files::Problem::none, {}};
  analysis_control::SessionPaths moved;
  analysis_control::with_slot([&](Slot& s) { moved = analysis_control::move_session_on(s, 1, full); });
  EXPECT_EQ(moved.session_id, p.session_id);
  // The temporary folder gets one level more than the other places: temp, then a private folder
  // with a name of its own, then the session. Hence the parent is taken twice here and once for
  // the runtime place.
  EXPECT_EQ(moved.folder.parent_path().parent_path(), temp);
  EXPECT_EQ(moved.folder.parent_path().filename().string().rfind("zelto-key-sessions-", 0), 0u);
  // Exactly owner-only, since the temporary folder itself may be open to other users.
  EXPECT_EQ(fs::status(moved.folder.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(p.folder));
  EXPECT_TRUE(fs::is_directory(moved.folder));
  analysis_control::with_slot([&](Slot& s) { EXPECT_EQ(analysis_control::remove_prepared_session(s), std::nullopt); });
  // Takes the data folder, not the sessions folder in it. The data folder never held a session
  // here, yet the runtime and temporary places must go as well, so the exit has to know where this
  // run has been.
  analysis_control::clear_analysis_sessions(data);
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_FALSE(fs::exists(moved.folder.parent_path()));

  // No place at all.
  analysis_control::set_other_places(tmp.path() / "file" / "run", tmp.path() / "file" / "temp");
  std::string refusal;
  try {
    analysis_control::with_slot([&](Slot& s) { analysis_control::begin_prepared_session(s, 2); });
  } catch (const analysis_control::ControlError& e) {
    refusal = e.what();
  }
  for (const fs::path& place : {data / "analysis-sessions", tmp.path() / "file" / "run", tmp.path() / "file" / "temp"})
    EXPECT_NE(refusal.find("«" + place.string() + "»: una parte de la ruta no es una carpeta"), std::string::npos)
        << place << ": " << refusal;
  EXPECT_EQ(refusal.rfind("Zelto Key no pudo guardar los archivos de su sesión de análisis en ningún sitio: ", 0), 0u)
      << refusal;
  // A refused start must leave the slot idle, or the next preparation would be told that one is
  // already running.
  EXPECT_EQ(phase(), Phase::Idle);
}

// Where no place can keep a session, the refusal names each place and why,
// then what the DJ can do about the first place that can be mended (a
// full disk, a read-only one): only that one, and nothing where none can.
TEST(SessionRefusal, NowhereToKeepASessionEndsWithWhatMendsTheFirstPlaceThatCan) {
  audio_fixtures::TempDir tmp;
  const fs::path data = tmp.file("data"), run = tmp.file("run"), temp = tmp.file("temp");
  using private_files::Failure;
  using private_files::Problem;
  const dj_words::Unkept under_a_file{data, Failure{"folder", ENOTDIR, "", Problem::none, {}}};
  const dj_words::Unkept full{run, Failure{"folder", ENOSPC, "", Problem::none, {}}};
  const dj_words::Unkept read_only{temp, Failure{"folder", EROFS, "", Problem::none, {}}};
  const std::string start = "Zelto Key no pudo guardar los archivos de su sesión de análisis en ningún sitio: ";
  const std::string data_said = "«" + data.string() + "»: una parte de la ruta no es una carpeta";
  const std::string run_said = "«" + run.string() + "»: no queda espacio en el disco";
  // The order of `places` decides whose advice ends the sentence. In the first row the path
  // through a file cannot be mended, so the full disk comes next and its advice is given, while
  // the read-only disk is only named. In the second row the read-only disk stands first and wins
  // over the full one. The third row has nothing to mend and ends after the last reason.
  const struct {
    std::vector<dj_words::Unkept> places;
    std::string said;
  } rows[] = {
      {{under_a_file, full, read_only},
       start + data_said + "; " + run_said + "; «" + temp.string() + "»: el disco es de solo lectura. Libera espacio "
       "en ese disco."},
      {{read_only, full},
       start + "«" + temp.string() + "»: el disco es de solo lectura; " + run_said +
           ". Si ese disco no debería ser de solo lectura, vuelve a montarlo con escritura."},
      {{under_a_file, under_a_file}, start + data_said + "; " + data_said + "."},
  };
  for (const auto& row : rows) EXPECT_EQ(analysis_control::nowhere_to_keep(row.places), row.said);
}

TEST_F(Control, AbandonTouchesOnlyItsOwnRun) {
  // An old failing preparation must not remove a newer session nor stop its
  // engine child.
  const auto p = begin(7);
  // Thirty seconds is far longer than the test takes, so an end seen below comes from a signal and
  // not from sleep finishing.
  const pid_t pid = subprocess::spawn({{"/bin/sleep", "30"}, {}, true});
  ASSERT_FALSE(analysis_control::register_engine_child(7, pid).has_value());
  // A child is accepted only for the run that owns the session. Run 6 is told that it is stale,
  // which tells its caller that the session is no longer its own.
  EXPECT_EQ(analysis_control::register_engine_child(6, pid).value_or(""), "analysis_session_stale");
  bool abandoned = true;
  // Starts as true so that a false afterwards can only come from the call itself.
  analysis_control::with_slot([&](Slot& s) { abandoned = analysis_control::abandon_session(s, 6, true); });
  EXPECT_FALSE(abandoned);
  EXPECT_TRUE(fs::exists(p.folder));
  EXPECT_EQ(phase(), Phase::Preparing);
  // With WNOHANG, waitpid returns 0 for a child that exists and has not ended, so the old run's
  // abandon did not signal it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // still running
  analysis_control::with_slot([&](Slot& s) { abandoned = analysis_control::abandon_session(s, 7, true); });
  EXPECT_TRUE(abandoned);
  int status = 0;
  // The child is reaped here, which works only because abandoning stops it without collecting its
  // status. WIFSIGNALED then tells a killed child from one that ended by itself.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(p.folder));
  EXPECT_EQ(phase(), Phase::Idle);
}

// Sets `p`'s times `hours` back, as a folder nothing changed in since.
void hours_ago(const fs::path& p, int hours) {
  // The first entry is the access time, the second the modification time. Adding or removing an
  // entry renews a folder's modification time, so this must come after the folder has been filled.
  const timespec t[2] = {{std::time(nullptr) - hours * 3600, 0}, {std::time(nullptr) - hours * 3600, 0}};
  // Does not follow a link: the times set are those of the name given. An ASSERT that fails here
  // leaves only this helper, not the test that called it.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The sweep before each preparation removes the session folders earlier
// runs left once nothing changed in them for a day, and only those: a live
// session of another instance (held however old), and anything of the DJ's
// or another user's at a session's name stay; the preparation goes on. The
// exit removes the sessions folder, all but another instance's live session.
TEST_F(Control, SweepAndExitRemoveOnlySessionsThatEarlierRunsLeft) {
  fs::create_directories(root());
  // Makes a folder in the sessions folder and returns its path. The permissions come last, once
  // the files are in, so that a row can ask for any mode.
  const auto session_like = [&](const std::string& name, fs::perms mode, const std::vector<std::string>& files) {
    const fs::path p = root() / name;
    fs::create_directories(p);
    for (const std::string& f : files) write_text(p / f, "{}");
    fs::permissions(p, mode);
    return p;
  };
  const std::vector<std::string> files = {"request.json", "prepared.json", "consent.json", ".tmpAb12Cd"};
  const fs::perms open_to_reading = fs::perms(0755);
  // Another instance's session, prepared and waiting for its consent.
  const held_folder::HeldElsewhere live([&](fs::path& path) {
    path = root() / std::string(32, 'e');
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
    write_text(path / "request.json", "{}");
    return analysis_control::hold_session_folder(path);
  });
  ASSERT_FALSE(live.path().empty());
  scratch_dir::ScratchDir outside;
  // Looks just like an old session but lies outside the sessions folder, with only a link leading
  // to it. A removal that followed the link would take its request.json, which is read again after
  // the sweep and after the exit.
  const fs::path target = outside.path() / "session";
  fs::create_directories(target);
  write_text(target / "request.json", "{}");
  fs::permissions(target, fs::perms::owner_all);
  fs::create_directory_symlink(target, root() / std::string(32, '7'));
  write_text(root() / std::string(32, '8'), "x");
  // Building the table also makes the folders, one row after another. Each row kept differs from a
  // removable session in one way, so a row that fails points at the one condition that was not
  // respected.
  const struct {
    const char* what;
    fs::path path;
    bool removed;
  } rows[] = {
      {"a session an earlier run left", session_like(std::string(32, 'a'), fs::perms::owner_all, files), true},
      {"an empty one", session_like(std::string(32, 'f'), fs::perms::owner_all, {}), true},
      {"one a day has not passed over", session_like(std::string(32, 'b'), fs::perms::owner_all, files), false},
      {"another instance's live session", live.path(), false},
      {"the DJ's folder, open to reading", session_like(std::string(32, '1'), open_to_reading, {"request.json"}), false},
      {"the DJ's folder, holding a file no session holds",
       session_like(std::string(32, '2'), fs::perms::owner_all, {"request.json", "notes.txt"}), false},
      {"the DJ's folder, holding a folder", session_like(std::string(32, '3'), fs::perms::owner_all, {}), false},
      {"another user's folder", session_like(std::string(32, '4'), fs::perms::owner_all, {"request.json"}), false},
      {"a link to a folder like a session", root() / std::string(32, '7'), false},
      {"a file at a session's name", root() / std::string(32, '8'), false},
      {"a name of another form", session_like("not-a-session", fs::perms::owner_all, files), false},
  };
  fs::create_directories(root() / std::string(32, '3') / "inner");
  // Only the superuser can give files away. For other users the folder would remain an ordinary
  // old session, which the sweep rightly removes, so that row is left out of the check further
  // down.
  if (::geteuid() == 0) {
    for (const fs::path& p : {root() / std::string(32, '4') / "request.json", root() / std::string(32, '4')})
      ASSERT_EQ(::lchown(p.c_str(), 4242, 4242), 0);
  }
  // Done once everything is in place, since adding "inner" renewed its folder's time. The limit is
  // one day: 23 hours keeps the `b` session, and 48 hours makes the others old enough. The link is
  // passed over, and its target is aged after the loop.
  for (const auto& row : rows)
    if (!fs::is_symlink(row.path)) hours_ago(row.path, row.path.filename() == std::string(32, 'b') ? 23 : 48);
  hours_ago(target, 48);

  testing::internal::CaptureStderr();
  // Two preparations with a cancel between them make the sweep run twice, so the entries to be
  // kept must survive it more than once.
  begin(1);
  EXPECT_TRUE(analysis_control::cancel(SIGTERM));
  const auto own = begin(2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");  // nothing of another's is the sweep's to remove, or to speak of
  for (const auto& row : rows) {
    if (std::string_view(row.what) == "another user's folder" && ::geteuid() != 0) continue;
    // Looks at the entry itself without following it, so the link counts as present only while the
    // link itself is there.
    EXPECT_EQ(fs::exists(fs::symlink_status(row.path)), !row.removed) << row.what;
  }
  EXPECT_EQ(read_text(root() / std::string(32, '2') / "notes.txt"), "{}");
  EXPECT_EQ(read_text(target / "request.json"), "{}");  // links are never followed

  // The exit: this run's own session goes with the rest, another
  // instance's live one stays, and the folder with it (as does what the
  // exit cannot remove, another user's folder, said on the error output).
  testing::internal::CaptureStderr();
  analysis_control::clear_analysis_sessions(tmp.path());
  const std::string exit_err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit_err, ::geteuid() == 0 ? "private files: cannot remove " + (root() / std::string(32, '4')).string() +
                                             ": it belongs to another user; left in place\n"
                                       : "");
  EXPECT_FALSE(fs::exists(own.folder));
  // The exit goes further than the sweep. The session of 23 hours, the DJ's folders, the link, the
  // plain file and "not-a-session" all go now; only the held session is left, and the other user's
  // folder where there is one.
  std::set<fs::path> left;
  for (const auto& e : fs::directory_iterator(root())) left.insert(e.path());
  std::set<fs::path> wanted = {live.path()};
  if (::geteuid() == 0) wanted.insert(root() / std::string(32, '4'));
  EXPECT_EQ(left, wanted);
  EXPECT_TRUE(fs::exists(live.path() / "request.json"));
  // The link is gone by now, but what it led to must be untouched.
  EXPECT_EQ(read_text(target / "request.json"), "{}");
}

// The exit removes a session at a time, each once held, from every place
// that kept one of this run's: a session another instance holds stays,
// and so does one it makes there while the exit is under way, with the
// folder that keeps them.
TEST_F(Control, TheExitLeavesEverySessionAnotherInstanceHoldsOrMakesMeanwhile) {
  write_text(tmp.path() / "file", "x");
  const fs::path runtime = tmp.path() / "run" / "analysis-sessions";
  // The callback set in the loop refers to locals of the test, so it must be cleared along with
  // the places before those locals are gone, even after a failed ASSERT.
  struct Restore {
    ~Restore() {
      analysis_control::set_other_places({}, {});
      analysis_control::on_sessions_listed_for_tests(nullptr);
    }
  } restore;
  analysis_control::set_other_places(runtime, {});
  // Another instance's session in `place`, made and held by a process of its own.
  const auto theirs = [](const fs::path& place) {
    return std::make_unique<held_folder::HeldElsewhere>([place](fs::path& path) {
      path = place / std::string(32, 'c');
      fs::create_directory(path);
      fs::permissions(path, fs::perms::owner_all);
      write_text(path / "request.json", "{}");
      return analysis_control::hold_session_folder(path);
    });
  };
  const fs::path data_under_a_file = tmp.path() / "file" / "analysis-sessions";
  const struct {
    const char* name;
    fs::path data_sessions;  // the data folder's sessions folder
    fs::path place;          // where this run's session is kept
    bool meanwhile;          // the other instance's session made once the exit has listed the place
  } rows[] = {
      {"the data folder's, another instance's session held", root(), root(), false},
      {"the data folder's, another instance's session made meanwhile", root(), root(), true},
      {"the runtime folder's, another instance's session held", data_under_a_file, runtime, false},
      {"the runtime folder's, another instance's session made meanwhile", data_under_a_file, runtime, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Empties the slot between rows, as the fixture does between tests, so that run 1 can start
    // again.
    analysis_control::poison_for_tests(false);
    analysis_control::SessionPaths own;
    analysis_control::with_slot([&](Slot& s) {
      analysis_control::init_analysis_control(s, row.data_sessions);
      own = analysis_control::begin_prepared_session(s, 1);
    });
    ASSERT_EQ(own.folder.parent_path(), row.place);
    std::unique_ptr<held_folder::HeldElsewhere> other;
    // In the rows marked `meanwhile` nothing is made yet: the session appears only in the callback
    // set next.
    if (!row.meanwhile) other = theirs(row.place);
    // Called when the exit has listed a place, before it is finished there. A session made at this
    // point is missing from the list, so an exit that then removed the whole folder would destroy
    // it. The test on `other` keeps it to one session.
    analysis_control::on_sessions_listed_for_tests([&](const fs::path& root) {
      if (root == row.place && !other) other = theirs(row.place);
    });
    analysis_control::clear_analysis_sessions(row.data_sessions.parent_path());
    analysis_control::on_sessions_listed_for_tests(nullptr);
    ASSERT_TRUE(other && !other->path().empty());
    EXPECT_FALSE(fs::exists(own.folder));
    EXPECT_EQ(read_text(other->path() / "request.json"), "{}");
    // Ends the other process before its folder is deleted; the next row makes a session of the
    // same name and needs the place empty.
    other.reset();
    fs::remove_all(row.place);
  }
}

// The folder a process makes in the system's temporary folder for its
// sessions is held while the process lives: a preparation that reaches
// the temporary folder sweeps the one a process killed a day ago left,
// with the session and request in it, and passes by a live process's
// however old, its session ended.
TEST_F(Control, ATemporaryPlaceAKilledProcessLeftIsSweptALiveOnesIsKept) {
  write_text(tmp.path() / "file", "x");
  const fs::path unusable = tmp.path() / "file";
  const fs::path temp = tmp.path() / "temp";
  fs::create_directories(temp);
  struct Restore {
    ~Restore() { analysis_control::set_other_places({}, {}); }
  } restore;
  // A session prepared where only the temporary folder can keep it.
  const auto prepare = [&](std::uint64_t run) {
    analysis_control::poison_for_tests(false);
    analysis_control::set_other_places(unusable / "run", temp);
    analysis_control::SessionPaths p;
    analysis_control::with_slot([&](Slot& s) {
      analysis_control::init_analysis_control(s, unusable / "analysis-sessions");
      p = analysis_control::begin_prepared_session(s, run);
    });
    return p;
  };
  // Another process's place, its session still there or ended.
  const auto elsewhere = [&](bool session_ended) {
    return std::make_unique<held_folder::HeldElsewhere>([&, session_ended](fs::path& path) {
      const auto p = prepare(1);
      write_text(p.request, "{}");
      if (session_ended)
        analysis_control::with_slot([](Slot& s) { (void)analysis_control::remove_prepared_session(s); });
      // Reports the private folder that holds the session, not the session's own folder, since it
      // is the place that is swept or kept.
      path = p.folder.parent_path();
      // A dummy value: the place is already held by the session code running in that process, so
      // there is no further hold to hand back.
      return std::make_shared<const int>(0);  // the process holds it as the program does
    });
  };
  const auto live = elsewhere(true);
  fs::path killed;
  {
    // Lives only in this block. Leaving it ends the process, and its hold with it, while its
    // folder stays behind.
    const auto gone = elsewhere(false);
    killed = gone->path();
  }
  ASSERT_FALSE(live->path().empty());
  ASSERT_FALSE(killed.empty());
  // Both places and what is in them get the same age of 48 hours, so age cannot tell them apart:
  // only the living process's hold does.
  for (const fs::path& place : {live->path(), killed}) {
    for (const auto& e : fs::directory_iterator(place)) hours_ago(e.path(), 48);
    hours_ago(place, 48);
  }
  const auto own = prepare(2);
  EXPECT_EQ(own.folder.parent_path().parent_path(), temp);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::is_directory(live->path()));
  analysis_control::with_slot([&](Slot& s) { EXPECT_EQ(analysis_control::remove_prepared_session(s), std::nullopt); });
  // With its session removed, this process's own place is empty but still there; taking that
  // folder away is the exit's work.
  analysis_control::clear_analysis_sessions(unusable);
  EXPECT_FALSE(fs::exists(own.folder.parent_path()));
}

// A temporary folder others may change without the sticky bit (open to
// all, or to a group both users are in), which keeps no session: another
// user (uid 65534, for real) gives a folder of the DJ's the name of a
// process's place there. The sweep of a preparation that reaches the folder
// leaves it whole and takes the place a killed process left (it bears the
// program's mark); the exit leaves a folder of the DJ's that another user
// put at the name of this process's own place.
TEST_F(Control, InATemporaryFolderOthersMayChangeNoFolderAnotherUserRenamedIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start a second user";
  write_text(tmp.path() / "file", "x");
  const fs::path unusable = tmp.path() / "file";
  // Lets the other user pass through this folder to the ones inside it, without being able to list
  // or change it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  struct Restore {
    ~Restore() { analysis_control::set_other_places({}, {}); }
  } restore;
  const std::string prefix = "zelto-key-sessions-";
  // Finds the places by the start of their name, and so also finds a folder that merely bears such
  // a name, which is what the test is about.
  const auto places_in = [&](const fs::path& temp) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(temp))
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
  };
  // Neither mode has the sticky bit, without which anyone who may write to a folder can rename the
  // entries of others in it. The second mode gives that right through group 4343, which the folder
  // is given below and the other user joins.
  const struct {
    const char* what;
    mode_t mode;
    const char* groups;  // setpriv's option for the other user's groups
  } places[] = {{"open to all", 0777, "--clear-groups"}, {"open to a group both users are in", 02775, "--groups=4343"}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    const fs::path temp = tmp.path() / ("temp-" + std::to_string(place.mode));
    // The mode a new folder gets depends on the umask, so the exact one is set by chmod
    // afterwards.
    fs::create_directory(temp);
    ASSERT_EQ(::chown(temp.c_str(), 0, 4343), 0);
    ASSERT_EQ(::chmod(temp.c_str(), place.mode), 0);
    // Renames with the other user's own rights, so it works only because the temporary folder
    // allows it. With -T, mv takes the target as the new name itself and does not move the folder
    // into an existing one.
    const auto rename_as_other = [&](const fs::path& from, const fs::path& to) {
      const auto r = subprocess::run(
          {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", place.groups, "--", "/bin/mv", "-T", from, to});
      EXPECT_TRUE(r.ok()) << r.err;
    };
    // A preparation where only the temporary folder could keep a session:
    // it is refused, the place made there stays held by its process.
    const auto prepare = [&](std::uint64_t run) {
      analysis_control::poison_for_tests(false);
      analysis_control::set_other_places(unusable / "run", temp);
      // The refusal is expected inside the call, so the exception does not leave with_slot and the
      // slot can be used again.
      analysis_control::with_slot([&](Slot& s) {
        analysis_control::init_analysis_control(s, unusable / "analysis-sessions");
        EXPECT_THROW(analysis_control::begin_prepared_session(s, run), analysis_control::ControlError);
      });
    };
    fs::path killed;
    {
      const held_folder::HeldElsewhere gone([&](fs::path& path) {
        prepare(1);
        // Exactly one place must have come from this preparation. Otherwise the path stays empty,
        // and the ASSERT after the block reports it.
        if (places_in(temp).size() == 1) path = places_in(temp)[0];
        return std::make_shared<const int>(0);
      });
      killed = gone.path();
    }
    ASSERT_FALSE(killed.empty());
    // An empty folder of the DJ's, as a place of a process is.
    fs::create_directory(temp / "empty");
    ASSERT_EQ(::chmod((temp / "empty").c_str(), 0700), 0);
    // Has the form of a place's name, but the folder keeps its owner and mode when renamed. Name,
    // owner, mode, age and emptiness all fit a place left behind; only the program's mark is
    // absent.
    const fs::path renamed = temp / (prefix + "Ab12Cd");
    rename_as_other(temp / "empty", renamed);
    for (const fs::path& p : {killed, renamed}) hours_ago(p, 48);

    // Reaches the temporary folder and sweeps it. The two old folders must be told apart: the
    // marked one goes, the renamed one stays.
    prepare(2);
    EXPECT_FALSE(fs::exists(killed)) << "the killed process's place";
    EXPECT_TRUE(fs::is_directory(renamed));
    // This process's own place, moved away by the other user, and a folder
    // of the DJ's given its name.
    std::vector<fs::path> own = places_in(temp);
    std::erase(own, renamed);
    ASSERT_EQ(own.size(), 1u);
    // The real place moves aside and a folder with a file in it takes its name. An exit that
    // trusted the path it remembered would delete that file.
    rename_as_other(own[0], temp / "moved");
    fs::create_directory(temp / "notes");
    write_text(temp / "notes" / "notes.txt", "the DJ's");
    ASSERT_EQ(::chmod((temp / "notes").c_str(), 0700), 0);
    rename_as_other(temp / "notes", own[0]);
    analysis_control::clear_analysis_sessions(unusable);
    EXPECT_TRUE(fs::exists(own[0] / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(renamed));
  }
}

TEST_F(Control, CancelStopsChildAndEmptiesSlot) {
  const auto p = begin(4);
  const pid_t pid = subprocess::spawn({{"/bin/sleep", "30"}, {}, true});
  // No value means that the child was accepted; cancel can signal only a child registered for the
  // running session.
  ASSERT_FALSE(analysis_control::register_engine_child(4, pid));
  EXPECT_TRUE(analysis_control::cancel(SIGTERM));
  int status = 0;
  // The test reaps the child itself. This returns long before the 30 seconds are over, because
  // cancel has signalled it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(fs::exists(p.folder));
  EXPECT_EQ(phase(), Phase::Idle);
  // The slot is empty by now, so a second cancel finds nothing to stop and says so without an
  // error.
  EXPECT_FALSE(analysis_control::cancel(SIGTERM));
  // A poisoned slot must be reported as an error: a plain false would read as nothing to cancel
  // while an engine might still be running.
  analysis_control::poison_for_tests(true);
  EXPECT_THROW(analysis_control::cancel(SIGTERM), analysis_control::ControlError);
}

// A session file refused by the folder rule (its folder open to other
// users, or reached through another user's folder) is said in the DJ's
// words, naming the folder where the rule found it.
TEST(SessionFiles, ASessionFileTheFolderRuleRefusesIsSaidInTheDjsWords) {
  scratch_dir::ScratchDir dir;
  const fs::path open = dir.path() / "abierta";
  fs::create_directories(open / "sesion");
  write_text(open / "sesion" / "request.json", "{}");
  // Opens the outer folder, not the one that holds the file. The message must name this one, so
  // the rule has to look further up than the file's own folder.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  struct Row {
    const char* what;
    std::function<void()> call;
  };
  const fs::path file = open / "sesion" / "request.json";
  // Reading and merely checking a file must refuse it with the same sentence, hence one expected
  // text for both rows.
  const Row rows[] = {
      {"read", [&] { analysis_control::read_session_file(file, 1024); }},
      {"checked", [&] { analysis_control::check_session_file(file); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    try {
      row.call();
      // Reached only when the call returned without throwing, which is the failure here.
      ADD_FAILURE() << "refused";
    } catch (const analysis_control::ControlError& e) {
      EXPECT_STREQ(e.what(), ("Zelto Key no usó «" + file.string() + "», un archivo de su sesión de análisis: «" +
                              open.string() + "» lo pueden cambiar otros usuarios de este equipo. Vuelve a analizar la carpeta.")
                                 .c_str());
    }
  }
}

// Every path of the list that is not analysed is named with why, so that
// the answer can say it; a path given twice is taken or named once.
TEST(Inventory, PathListModeNamesWhatIsNotAnAudioFile) {
  scratch_dir::ScratchDir dir;
  // The mixed-case ending must count as audio just like a lower-case one.
  const fs::path song = dir.path() / "a.Flac";
  write_text(song, "x");
  write_text(dir.path() / "notes.txt", "x");
  write_text(dir.path() / ".mp3", "x");
  write_text(dir.path() / "b.aac", "x");
  fs::create_directory(dir.path() / "d.mp3");
  fs::create_symlink(song, dir.path() / "link.mp3");
  fs::create_directory_symlink(dir.path() / "d.mp3", dir.path() / "dirlink.mp3");
  const auto inv = audio_inventory::collect_audio_inventory(
      "", false,
      std::vector<std::string>{song.string(), song.string(), "a.Flac", (dir.path() / "notes.txt").string(), "",
                               (dir.path() / ".mp3").string(), (dir.path() / "b.aac").string(),
                               (dir.path() / "d.mp3").string(), (dir.path() / "link.mp3").string(),
                               (dir.path() / "dirlink.mp3").string(), (dir.path() / "nada.mp3").string(),
                               (dir.path() / "a.Flac" / "x.mp3").string(), (dir.path() / "nada.mp3").string(),
                               (dir.path() / "notes.txt").string()});
  // The song given twice is listed once. A link to a song is taken under the link's own path and
  // is not merged with the file it leads to.
  ASSERT_EQ(inv.files.size(), 2u);
  EXPECT_EQ(inv.files[0].path, song.string());
  EXPECT_EQ(inv.files[0].size_bytes, 1u);
  EXPECT_EQ(inv.files[1].path, (dir.path() / "link.mp3").string());
  using S = audio_inventory::SkippedPath;
  // Refusals keep the order in which the paths first came, and notes.txt and nada.mp3, both given
  // twice, appear once. `.mp3` is a bare name without an ending, so it is not audio. A folder, or
  // a link to one, is not_a_file even with an audio ending, and a path that goes through a plain
  // file counts as missing.
  EXPECT_EQ(inv.skipped, (std::vector<S>{{"a.Flac", "not_absolute"},
                                         {(dir.path() / "notes.txt").string(), "not_audio"},
                                         {"", "not_absolute"},
                                         {(dir.path() / ".mp3").string(), "not_audio"},
                                         {(dir.path() / "b.aac").string(), "not_audio"},
                                         {(dir.path() / "d.mp3").string(), "not_a_file"},
                                         {(dir.path() / "dirlink.mp3").string(), "not_a_file"},
                                         {(dir.path() / "nada.mp3").string(), "missing"},
                                         {(dir.path() / "a.Flac" / "x.mp3").string(), "missing"}}));
  // Walking a folder names nothing as skipped, although notes.txt and others are passed over: only
  // paths the caller listed are owed a reason.
  EXPECT_TRUE(audio_inventory::collect_audio_inventory(dir.path().string(), false, std::nullopt).skipped.empty());

  // The limit is 100,000 paths and counts them as given, before repeated ones are dropped. All of
  // these name one file, yet one path more is refused.
  std::vector<std::string> many(100000, song.string());
  EXPECT_EQ(audio_inventory::collect_audio_inventory("", false, many).files.size(), 1u);
  many.push_back(song.string());
  try {
    audio_inventory::collect_audio_inventory("", false, many);
    FAIL();
  } catch (const audio_inventory::InventoryError& e) {
    EXPECT_STREQ(e.what(), "prepared_contract_invalid");
  }
}

TEST(Inventory, FolderModeSortsKeepsEveryNameAndFailsOnChanges) {
  scratch_dir::ScratchDir dir;
  // A sub-folder named like a song is walked, never taken as a file.
  fs::create_directories(dir.path() / "sub" / "deeper");
  // Named like a song to check that the walk goes by what an entry is, not by its ending.
  fs::create_directories(dir.path() / "e.mp3");
  for (const char* n : {"b.mp3", "a.WAV", "sub/c.ogg", "sub/deeper/d.m4a", "e.mp3/f.wav", "x.txt"})
    write_text(dir.path() / n, "12");
  // A name that is not UTF-8 is listed by its real bytes, like any other.
  write_text(dir.path() / std::string("bad\xff.mp3"), "1");
  auto flat = audio_inventory::collect_audio_inventory(dir.path().string(), false, std::nullopt);
  // a.WAV, b.mp3 and the name with the raw byte. The sub-folders are not entered and x.txt is not
  // audio. "b.mp3" sorts before "bad" because a full stop comes before the letter a.
  ASSERT_EQ(flat.files.size(), 3u);
  EXPECT_EQ(fs::path(flat.files[0].path).filename(), "a.WAV");
  EXPECT_EQ(flat.files[2].path, (dir.path() / std::string("bad\xff.mp3")).string());
  EXPECT_EQ(flat.files[2].size_bytes, 1u);
  auto deep = audio_inventory::collect_audio_inventory(dir.path().string(), true, std::nullopt);
  ASSERT_EQ(deep.files.size(), 6u);
  // After the three files at the top, "e.mp3/f.wav" sorts before the two under "sub", which puts
  // it fourth.
  EXPECT_EQ(deep.files[3].path, (dir.path() / "e.mp3" / "f.wav").string());
  EXPECT_TRUE(std::is_sorted(deep.files.begin(), deep.files.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  auto code = [&](const std::string& folder) {
    try {
      audio_inventory::collect_audio_inventory(folder, false, std::nullopt);
      return std::string();
    } catch (const audio_inventory::InventoryError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(code((dir.path() / "nope").string()), "Carpeta no encontrada: " + (dir.path() / "nope").string());
  // A file dated before 1970 cannot be identified.
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  // Sets the modification time to 100 seconds before the epoch. One such file fails the whole
  // inventory and is not left out silently.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "b.mp3").c_str(), times, 0), 0);
  EXPECT_EQ(code(dir.path().string()), "analysis_inventory_changed");
}

TEST(PrepareRequest, SourcesVersionsAndRequestKey) {
  using prepare_request::parse_source_brand;
  // Only the exact spellings are known: "virtualDj" gives the brand in lower case, whereas
  // "VirtualDJ" falls back to the second argument, as does a missing name.
  EXPECT_EQ(parse_source_brand("virtualDj", "audio"), "virtualdj");
  EXPECT_EQ(parse_source_brand("VirtualDJ", "audio"), "audio");
  EXPECT_EQ(parse_source_brand("mixedInKey", "audio"), "mixedinkey");
  EXPECT_EQ(parse_source_brand("", "audio"), "audio");
  EXPECT_EQ(parse_source_brand(std::nullopt, ""), "");
  EXPECT_EQ(prepare_request::audio_field_versions({{"audio_engine", "wendra"}}), (Json{{"bpm", 20}, {"key", 20}, {"energy", 7}}));
  EXPECT_EQ(prepare_request::audio_field_versions({{"audio_engine", "categorical"}}), (Json{{"bpm", 12}, {"key", 6}, {"energy", 7}}));
  // Without an engine in the policy the default versions apply. The choice of engine moves bpm and
  // key here, while energy is the same for all three.
  EXPECT_EQ(prepare_request::audio_field_versions(Json::object()), (Json{{"bpm", 7}, {"key", 6}, {"energy", 7}}));

  std::vector<audio_inventory::AudioIdentity> inv = {{"/m/a.mp3", 10, 20}, {"/m/b.mp3", 11, 21}};
  const Json policy = {{"audio_engine", "auto"}, {"force_reanalyze", false}, {"trust_tags", true}};
  const std::string key = prepare_request::request_key(inv, policy);
  // Eight characters of "request:" and sixteen after them.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.rfind("request:", 0), 0u);
  EXPECT_EQ(prepare_request::request_key(inv, policy), key);
  // Edits copies of the inventory and the policy and makes the key again, so each check below
  // differs from the original in exactly one thing.
  auto changed = [&](auto edit) {
    auto i = inv;
    Json p = policy;
    edit(i, p);
    return prepare_request::request_key(i, p);
  };
  EXPECT_NE(changed([](auto&, Json& p) { p["force_reanalyze"] = true; }), key);
  // The order of the files counts too, so the inventory has to be sorted the same way each time
  // for equal requests to share a key.
  EXPECT_NE(changed([](auto& i, Json&) { std::swap(i[0], i[1]); }), key);
  EXPECT_NE(changed([](auto& i, Json&) { i[0].size_bytes = 12; }), key);
  EXPECT_NE(changed([](auto& i, Json&) { i[1].mtime_ns = 22; }), key);

  const std::string text =
      prepare_request::compact_sorted(prepare_request::build_request(kSession, policy, inv, Json::array(), key));
  // Members are written in sorted order, so this one comes first; the checks that follow look for
  // exact pieces of text and rely on that order and on there being no spaces.
  EXPECT_EQ(text.rfind("{\"audio_field_versions\":", 0), 0u);
  EXPECT_NE(text.find("{\"mtime_ns\":20,\"path\":\"/m/a.mp3\",\"size_bytes\":10}"), std::string::npos);
  // The quote before the name keeps this search from matching inside "audio_field_versions", whose
  // energy version is a different number.
  EXPECT_NE(text.find("\"field_versions\":{\"bpm\":7,\"energy\":6,\"key\":6}"), std::string::npos);
  EXPECT_NE(text.find("\"match_policy\":1,\"policy\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

class ManifestReader : public SlotFixture {
 protected:
  analysis_control::SessionPaths paths;
  // Starts a session for run 5 after the slot's reset, so every test finds the slot preparing and
  // `paths` pointing at a real folder.
  void SetUp() override {
    SlotFixture::SetUp();
    analysis_control::with_slot([&](Slot& s) {
      analysis_control::init_analysis_control(s, tmp.path() / "analysis-sessions");
      paths = analysis_control::begin_prepared_session(s, 5);
    });
  }
  Json manifest() {
    Json m = valid_manifest();
    // The session's id is made anew each time, so the shared manifest must be given it or it would
    // be refused as belonging to another session.
    m["session_id"] = paths.session_id;
    return m;
  }
  // Reads for run 5 with the time given as 2000 ms. No value means accepted and is shown as "ok";
  // anything else is the refusal's code or sentence.
  std::string read(const std::string& key = "request:0011223344556677") {
    std::string code;
    analysis_control::with_slot([&](Slot& s) { code = prepared_manifest::read_prepared_manifest(s, 5, key, 2000).value_or("ok"); });
    return code;
  }
};

TEST_F(ManifestReader, AcceptsTheSessionsOwnManifest) {
  Json m = manifest();
  // A member the reader does not know is no reason to refuse.
  m["unknown_member"] = 1;
  write_text(paths.prepared, m.dump());
  EXPECT_EQ(read(), "ok");
  analysis_control::with_slot([&](Slot& s) {
    EXPECT_EQ(s.phase, Phase::Prepared);
    // The time of reading, 2000, plus 900,000 ms gives 902,000: the DJ has fifteen minutes to
    // consent.
    EXPECT_EQ(*s.session->consent_expires_at_ms, 2000u + 900000u);
    EXPECT_EQ(s.manifest->inventory.size(), 1u);
  });
  // The sum stops at the largest value. Wrapping around would give a small number, and the session
  // would be expired at once.
  EXPECT_EQ(analysis_control::expiry_after(UINT64_MAX - 100), UINT64_MAX);
}

TEST_F(ManifestReader, RefusalsRemoveTheSession) {
  // A whole manifest is refused while its partial file is still there, and when it answers another
  // request. A size of 12.0 is refused because it is not written as an integer, whatever its
  // value. A row with no key of its own is read with the manifest's real one.
  const struct {
    const char* name;
    std::function<void()> setup;
    std::string key;
  } rows[] = {
      {"leftover partial", [&] { write_text(paths.prepared, manifest().dump()); write_text(paths.prepared_partial, "{}"); }, ""},
      {"other request", [&] { write_text(paths.prepared, manifest().dump()); }, "request:ffffffffffffffff"},
      {"fractional size", [&] { Json m = manifest(); m["inventory"][0]["size_bytes"] = 12.0; write_text(paths.prepared, m.dump()); }, ""},
      {"negative size", [&] { Json m = manifest(); m["inventory"][0]["size_bytes"] = -1; write_text(paths.prepared, m.dump()); }, ""},
      {"content check", [&] { Json m = manifest(); m["audio_engine"] = "categorical"; write_text(paths.prepared, m.dump()); }, ""},
      {"missing", [] {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each refusal ends the session, so every row needs a fresh slot and session; the fixture's
    // own steps are run by hand for that. New paths come with them, which is why the rows call
    // manifest() only inside `setup`.
    TearDown();
    SetUp();
    row.setup();
    EXPECT_EQ(row.key.empty() ? read() : read(row.key), "prepared_contract_invalid");
    EXPECT_FALSE(fs::exists(paths.folder));
  }
}

// What is at the name of `prepared.json` when it is read back, if it is
// not a plain file of the program's own (a link to the very manifest, a
// pipe, a second name of it, another user's copy): refused at once with
// the file and its cause, and the session removed.
TEST_F(ManifestReader, AManifestThatIsNotTheProgramsOwnFileIsRefusedWithItsCause) {
  const fs::path elsewhere = tmp.path() / "elsewhere.json";
  // The link and the second name lead to a manifest that would be accepted, so only the kind of
  // entry can cause the refusal. Opening a pipe to read normally waits for a writer, and there is
  // none here: the test would hang if the reader opened it that way.
  const struct {
    const char* name;
    std::function<void()> setup;
    const char* why;
  } rows[] = {
      {"a link", [&] { write_text(elsewhere, manifest().dump()); fs::create_symlink(elsewhere, paths.prepared); },
       "es un enlace"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(paths.prepared.c_str(), 0600), 0); }, "no es un archivo normal"},
      {"a second name", [&] { write_text(elsewhere, manifest().dump()); fs::create_hard_link(elsewhere, paths.prepared); },
       "otro nombre lleva también a él"},
      {"another user's", [&] {
         write_text(paths.prepared, manifest().dump());
         ASSERT_EQ(::chown(paths.prepared.c_str(), 65534, 65534), 0);
       }, "es de otro usuario de este equipo"},
  };
  for (const auto& row : rows) {
    // Giving a file to another user takes the superuser; without that right this row cannot be set
    // up.
    if (std::string_view(row.name) == "another user's" && ::geteuid() != 0) continue;
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    // Begins again from no file, since two of the rows write this path anew; removing a path that
    // does not exist is no error.
    fs::remove(elsewhere);
    row.setup();
    EXPECT_EQ(read(), "Zelto Key no usó «" + paths.prepared.string() + "», un archivo de su sesión de análisis: " +
                          row.why + ". Vuelve a analizar la carpeta.");
    EXPECT_FALSE(fs::exists(paths.folder));
    analysis_control::with_slot([&](Slot& s) { EXPECT_EQ(s.phase, Phase::Idle); });
  }
}

TEST_F(ManifestReader, SizeLimitIsExact) {
  const std::string body = manifest().dump();
  std::string exact = body;
  // The padding goes in just before the closing brace, where JSON allows spaces, so the file
  // reaches exactly kMaxBytes and still holds the same manifest.
  exact.insert(exact.size() - 1, prepared_manifest::kMaxBytes - body.size(), ' ');
  ASSERT_EQ(exact.size(), prepared_manifest::kMaxBytes);
  write_text(paths.prepared, exact);
  EXPECT_EQ(read(), "ok");
  TearDown();
  SetUp();
  write_text(paths.prepared, exact + " ");
  EXPECT_EQ(read(), "prepared_contract_invalid");
}

TEST(PreparedSummary, DiagnosticsDigest) {
  // Each part holds something that must not reach the diagnostics as it stands: a fraction, a
  // negative count, a block without a code, a state in free text, a code of 41 characters and
  // counts under an unlisted name.
  const Json summary = {
      {"total", 2.5},
      {"holes", {{"bpm", 3}, {"key", -1}}},
      {"connector_blocks",
       {{{"brand", "serato"}, {"state", "not_found"}, {"code", nullptr}, {"fields", {"bpm"}}},
        {{"brand", "traktor"}, {"state", "error"}},
        {{"brand", "djay"}, {"state", "Not Found"}, {"code", std::string(41, 'a')}}}},
      {"connector_skipped", {{"djay", {{"undecodable", 3}}}, {"other", {{"undecodable", 1}}}}}};
  const Json d = prepared_manifest::prepared_summary_diagnostics(summary);
  // Anything but a whole count of zero or more is written as 0, and so is a field that is missing:
  // 2.5, -1 and the absent energy all end that way.
  EXPECT_EQ(d["total"], 0);
  EXPECT_EQ(d["holes"], (Json{{"bpm", 3}, {"key", 0}, {"energy", 0}}));
  // The serato block loses its `fields`, the traktor block is dropped, and the djay block stays
  // with both texts replaced by "other". Free text from a connector therefore does not get into
  // the log.
  EXPECT_EQ(d["connector_blocks"], (Json{{{"brand", "serato"}, {"state", "not_found"}, {"code", nullptr}},
                                         {{"brand", "djay"}, {"state", "other"}, {"code", "other"}}}));
  EXPECT_EQ(d["connector_skipped"], (Json{{"djay", {{"undecodable", 3}, {"conflicting", 0}}}}));
}

TEST(Consent, ReadValidateAndWrite) {
  prepared_manifest::PreparedManifest m;
  m.session_id = kSession;
  // Serato is in state "empty" and djay is "ready". Only the first needs the DJ's consent to fall
  // back, so `good` can leave djay out and still be valid.
  m.connectors = {{"serato", {{"status", valid_status("serato", "empty")}}},
                  {"djay", {{"status", valid_status("djay")}}}};
  const Json good = {{"schema", analysis_consent::kSchema},
                     {"session_id", kSession},
                     {"connector_fallbacks", {{"serato", true}}},
                     {"audio_fill", {{"key", true}, {"bpm", false}}}};
  const auto c = analysis_consent::read_consent(good);
  EXPECT_FALSE(analysis_consent::validate(kSession, c, m));
  // The members come in a fixed order that is not the sorted one, with bpm before key although the
  // input had them the other way round. A field without an answer, here energy, is not written.
  EXPECT_EQ(analysis_consent::consent_text(c),
            std::string("{\"schema\":\"zelto.analysis-consent@1\",\"session_id\":\"") + kSession +
                "\",\"connector_fallbacks\":{\"serato\":true},\"audio_fill\":{\"bpm\":false,\"key\":true}}");
  // The array form reads the same.
  EXPECT_EQ(analysis_consent::consent_text(analysis_consent::read_consent(
                Json::array({good["schema"], good["session_id"], good["connector_fallbacks"], good["audio_fill"]}))),
            analysis_consent::consent_text(c));
  // The edits all keep the right types, so read_consent accepts them and validate has to find the
  // fault. A fallback that was refused and one that was never answered give the same code, apart
  // from that of a malformed consent.
  const struct {
    const char* name;
    std::function<void(Json&)> edit;
    const char* code;
  } rows[] = {
      {"camel-case brand", [](Json& j) { j["connector_fallbacks"]["virtualDj"] = true; }, "prepared_contract_invalid"},
      {"field case", [](Json& j) { j["audio_fill"]["Bpm"] = true; }, "prepared_contract_invalid"},
      {"schema version", [](Json& j) { j["schema"] = "zelto.analysis-consent@2"; }, "prepared_contract_invalid"},
      {"other session", [](Json& j) { j["session_id"] = std::string(32, 'f'); }, "prepared_contract_invalid"},
      {"fallback refused", [](Json& j) { j["connector_fallbacks"]["serato"] = false; }, "connector_fallback_required"},
      {"fallback missing", [](Json& j) { j["connector_fallbacks"] = Json::object(); }, "connector_fallback_required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json j = good;
    row.edit(j);
    EXPECT_EQ(analysis_consent::validate(kSession, analysis_consent::read_consent(j), m).value_or("ok"), row.code);
  }
  Json text_bool = good;
  text_bool["audio_fill"]["bpm"] = "true";
  // A wrong type fails already while reading, with an exception and not a code: the text "true" is
  // no boolean, and an array must hold all four members.
  EXPECT_THROW(analysis_consent::read_consent(text_bool), analysis_consent::ConsentArgError);
  EXPECT_THROW(analysis_consent::read_consent(Json::array({1, 2, 3})), analysis_consent::ConsentArgError);
}

TEST(CategoricalModel, FolderChecks) {
  scratch_dir::ScratchDir dir;
  const fs::path folder = dir.path() / "model";
  fs::create_directory(folder);
  write_text(dir.path() / "weights.onnx", "weights");
  // The weights lie outside the folder and are reached through a link, which the check accepts.
  fs::create_symlink(dir.path() / "weights.onnx", folder / "model.onnx");
  const std::string sha = digest::sha256_hex("weights");
  const Json base = {{"name", "zelto-categorical-v1"}, {"trained", true}, {"initialization", "independent_random"},
                     {"weights_origin", "no_external_weights"}, {"feature_revision", 2}, {"sample_rate", 44100},
                     {"fft_window", 2048}, {"hop", 441}, {"inputs", {{"audio", {1, 1025, 3000}}}},
                     {"model_sha256", sha}, {"selected_epoch", nullptr}};
  // Writes the manifest anew on each call, so one model folder serves every case and the outcome
  // depends on the text alone.
  auto code_for = [&](const std::string& manifest_text) {
    write_text(folder / "manifest.json", manifest_text);
    try {
      categorical_model::check_categorical_model(folder);
      return std::string("ok");
    } catch (const categorical_model::ModelError& e) {
      return std::string(e.what());
    }
  };
  auto with = [&](const char* k, Json v) {
    Json m = base;
    m[k] = std::move(v);
    return m.dump();
  };
  EXPECT_EQ(code_for(base.dump()), "ok");
  EXPECT_EQ(code_for("{not json"), "zelto_categorical_manifest_invalid");
  // Valid JSON that is no object counts as an untrained model, not as a broken manifest; that code
  // is for text that does not parse. The string "true" in the next case does not pass for a
  // boolean either.
  EXPECT_EQ(code_for("[1]"), "zelto_categorical_model_not_trained");
  EXPECT_EQ(code_for(with("trained", "true")), "zelto_categorical_model_not_trained");
  // 441.0 equals 441 as a number but is not an integer in the JSON, and is refused.
  EXPECT_EQ(code_for(with("hop", 441.0)), "zelto_categorical_model_feature_mismatch");
  EXPECT_EQ(code_for(with("inputs", {{"audio", {1, 1025, 3000, 1}}})), "zelto_categorical_model_feature_mismatch");
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The digest is compared as text, so the same digits in upper case do not match.
  EXPECT_EQ(code_for(with("model_sha256", upper)), "zelto_categorical_model_identity_mismatch");
  // The identity: same model, different manifests.
  write_text(folder / "manifest.json", base.dump());
  const auto a = categorical_model::check_categorical_model(folder);
  // The same content with indentation: the model's digest stays, while the manifest's digest is
  // taken over its bytes and so changes.
  write_text(folder / "manifest.json", base.dump(2));
  const auto b = categorical_model::check_categorical_model(folder);
  EXPECT_EQ(a.identity["model_sha256"], b.identity["model_sha256"]);
  EXPECT_NE(a.identity["manifest_sha256"], b.identity["manifest_sha256"]);
  // A member that is null in the manifest still appears in the identity, while one the manifest
  // lacks is left out.
  EXPECT_TRUE(a.identity.contains("selected_epoch"));
  EXPECT_FALSE(a.identity.contains("export_scope"));
  // Removes the link and not the weights it leads to. A folder then takes the name, which shows
  // that something merely being there is not enough.
  fs::remove(folder / "model.onnx");
  fs::create_directory(folder / "model.onnx");
  EXPECT_EQ(code_for(base.dump()), "zelto_categorical_model_missing");
}

TEST(CategoricalModel, DefaultDigestsOfTheEngineModels) {
  scratch_dir::ScratchDir dir;
  for (const char* f : {"key-v6.onnx", "energy-v6.json", "keynet-openkeyscan3.onnx", "keynet-openkeyscan3.onnx.data",
                        "keynet-small.onnx"})
    write_text(dir.path() / f, f);
  // Each file holds its own name as its content, so the expected digest of a single file is simply
  // that of its name.
  auto d = categorical_model::compute_default_digests(dir.path());
  EXPECT_EQ(d.key_model, digest::sha256_hex("key-v6.onnx"));
  EXPECT_TRUE(d.energy_model.has_value());
  EXPECT_FALSE(d.key_network.has_value());  // keynet-small.onnx.data missing
  write_text(dir.path() / "keynet-small.onnx.data", "w");
  // The network's digest exists only once all four of its files are there; the last one has just
  // been written.
  d = categorical_model::compute_default_digests(dir.path());
  std::string lines;
  for (const char* f : {"keynet-openkeyscan3.onnx", "keynet-openkeyscan3.onnx.data", "keynet-small.onnx",
                        "keynet-small.onnx.data"})
    lines += std::string(f) + " " + digest::sha256_file(dir.path() / f) + "\n";
  // The digest is taken over a text with one line per file, name, space and digest, in this fixed
  // order. Another order of the names would give another value for the same files.
  EXPECT_EQ(d.key_network, digest::sha256_hex(lines));
}

}  // namespace
