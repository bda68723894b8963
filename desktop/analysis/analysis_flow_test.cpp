// The whole road of an analysis through the commands, with the real engine
// and with a stand-in that wraps it and misbehaves on request.
#include <gtest/gtest.h>

#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include "ai/ai_jobs.hpp"
#include "analysis/analysis_commands.hpp"
#include "analysis/analysis_consent.hpp"
#include "analysis/analysis_hooks.hpp"
#include "analysis/engine_events.hpp"
#include "analysis/analysis_test_support.hpp"
#include "analysis/dedup_step.hpp"
#include "analysis/execute_task.hpp"
#include "analysis/prepare_task.hpp"
#include "core/digest.hpp"
#include "core/resources.hpp"
#include "core/subprocess.hpp"
#include "engine_process/engine_jobs.hpp"
#include "engine_process/engine_launch.hpp"
#include "shell/dispatcher.hpp"
#include "shell/headless_app.hpp"
#include "shell/lifecycle.hpp"
#include "shell/service_hooks.hpp"
#include "support/consent.hpp"
#include "support/support_errors.hpp"
#include "support/telemetry_state.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace analysis_test;
using analysis_control::Phase;

// A bass pulse at `bpm` under a minor chord: enough for tempo and key.
std::string pulse_and_chord(double bpm, int i) {
  // Each step of i raises the root by one semitone and wraps after twelve: i = 3 gives 110 *
  // 2^(3/12), about 130.8 Hz. The factors 1.189 and 1.498 below are three and seven semitones
  // above the root, the minor third and the fifth.
  const double root = 110.0 * std::pow(2.0, (i % 12) / 12.0);
  char expr[400];
  // mod(t, period) restarts the decay of the 55 Hz tone on each beat. The period is 60 / bpm, so
  // 120 BPM gives a pulse every 0.5 s and 90 BPM one every 0.666667 s.
  std::snprintf(expr, sizeof expr,
                "0.8*sin(2*PI*55*t)*exp(-16*mod(t,%.6f))+0.12*(sin(2*PI*%.3f*t)+sin(2*PI*%.3f*t)+sin(2*PI*%.3f*t))",
                60.0 / bpm, root, root * 1.189, root * 1.498);
  return audio_fixtures::expression(expr, 20.0);
}

// Generated tracks at distinct tempi under distinct names (so that none is
// a duplicate of another); the first `tagged` carry BPM and key tags.
void make_tracks(const fs::path& folder, int count, int tagged) {
  // There are six names, so `count` must not exceed 6: the loop indexes this table without a
  // check.
  static const char* kNames[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    // Tempo and root both change with i: track 0 is 90 BPM on 110 Hz, track 5 is 140 BPM five
    // semitones higher.
    const auto src = audio_fixtures::make_audio(audio_fixtures::Container::mp3, pulse_and_chord(90.0 + 10.0 * i, i));
    const fs::path out = folder / (std::string(kNames[i]) + ".mp3");
    // The tags are added with a stream copy, so the audio stays as generated. The BPM tag matches
    // the pulse (i = 2 gives 110), while the key tag is Am for each tagged track whatever its
    // root.
    if (i < tagged) {
      const auto r = subprocess::run({audio_fixtures::real_ffmpeg(), "-v", "error", "-y", "-i", src.string(), "-c", "copy",
                                      "-metadata", "TBPM=" + std::to_string(90 + 10 * i), "-metadata", "TKEY=Am",
                                      out.string()});
      // A fatal assertion in a helper only returns from the helper; the calling test goes on, with
      // fewer tracks than it asked for.
      ASSERT_EQ(r.exit_code, 0) << r.err;
    } else {
      // copy_file throws when the target exists, so a folder that already holds these untagged
      // tracks cannot be filled a second time.
      fs::copy_file(src, out);
    }
  }
}

// Processes whose command line names `needle` (left-over engines).
int processes_naming(const std::string& needle) {
  // Relies on Linux's /proc. When it cannot be opened, the loop does not run and the count is 0.
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // Only entries that start with a digit are processes; /proc also holds files and folders such
    // as "meminfo" and "self".
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string cmd;
    try {
      cmd = read_text(fs::path("/proc") / e->d_name / "cmdline");
    } catch (const std::exception&) {
      continue;  // the process ended while it was being looked at
    }
    // The kernel separates the arguments in cmdline with NUL bytes. With spaces in their place, a
    // needle can also match across arguments.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    n += cmd.find(needle) != std::string::npos;
  }
  if (d) ::closedir(d);
  return n;
}

// Returns -1 when the database cannot be opened or the table cannot be queried, which keeps "no
// cache yet" apart from 0, a cache without tracks. Several rows of one path count as one track.
int stored_tracks(const fs::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed all the
    // same; closing a null handle does nothing.
    sqlite3_close(h);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int n = -1;
  if (sqlite3_prepare_v2(h, "SELECT COUNT(DISTINCT path) FROM track_analysis_fields", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int(st, 0);
  // The statement goes before the connection: sqlite3_close refuses with SQLITE_BUSY while a
  // statement is still open. Finalizing null, after a failed prepare, is harmless.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

// The stored rhythm column of every track, by path.
std::map<std::string, std::string> stored_rhythms(const fs::path& db) {
  // A failed open or query leaves the map empty, so a caller must check that it is not empty
  // before it draws conclusions from a missing path.
  std::map<std::string, std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT path, rhythm FROM track_analysis WHERE rhythm IS NOT NULL", -1, &st, nullptr) ==
        SQLITE_OK) {
      // SQLite's text pointers hold only until the next step; the assignment copies both columns
      // into strings before that.
      while (sqlite3_step(st) == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// Runs the prepare and execute tasks in the test's process against a headless app whose data
// folder lies in a temporary folder. A test picks the real engine or the script through `engine`,
// and the script's behaviour through set_mode. prepare() and execute() block until the engine is
// done, so tests that interfere with a run start it on another thread and call wait_for_child()
// first.
class Flow : public SlotFixture {
 protected:
  void SetUp() override {
    SlotFixture::SetUp();
    // The stand-in: runs the real engine unless the mode file asks for a fault.
    const std::string mode = (dir.path() / "mode").string();
    // The script reads the mode file at each start, so a new mode applies from the next engine
    // process on. It logs each call as "command:patch folder" in `calls`, and drops the patch
    // variable before it reaches the real engine. A mode matches only together with its command;
    // other calls fall through to the real engine. The hanging modes `exec` sleep, so the
    // registered pid is the sleeping process itself and a signal to it ends the whole fake engine.
    audio_fixtures::write_script(
        fake, "REAL='" + std::string(ZELTO_CLI_PROGRAM) + "'\nMODE=$(cat '" + mode + "' 2>/dev/null)\n" +
                  "echo \"$1:${ZELTO_CONNECTOR_PATCH_DIR-}\" >> '" + (dir.path() / "calls").string() + "'\n" +
                  "if [ \"$MODE\" = patch_fails ] && [ -n \"${ZELTO_CONNECTOR_PATCH_DIR-}\" ]; then exit 1; fi\nunset ZELTO_CONNECTOR_PATCH_DIR\n" +
                  "case \"$1:$MODE\" in\n"
                  "  analyze-prepared:counted) echo '{\"event\":\"start\",\"total\":5}';"
                  " echo '{\"event\":\"error\",\"index\":0,\"reason\":\"x\"}'; exec sleep 600;;\n"
                  "  prepare-analysis:prepare_hang) echo '{\"event\":\"prepare_progress\"}'; exec sleep 600;;\n"
                  "  analyze-prepared:silent) echo '{\"event\":\"start\",\"total\":1}'; echo '{\"event\":\"log\"}'; exec sleep 600;;\n"
                  "  analyze-prepared:die) \"$REAL\" \"$@\" | while IFS= read -r l; do printf '%s\\n' \"$l\";"
                  " case \"$l\" in *'\"event\":\"progress\"'*) kill -9 0;; esac; done; exit 0;;\n"
                  "  analyze-prepared:pause) \"$REAL\" \"$@\" | while IFS= read -r l; do printf '%s\\n' \"$l\";"
                  " case \"$l\" in *'\"event\":\"progress\"'*) : > '" + (dir.path() / "paused").string() + "';"
                  " while [ ! -e '" + (dir.path() / "resume").string() + "' ]; do sleep 0.05; done;; esac; done; exit 0;;\n"
                  "  prepare-analysis:big) \"$REAL\" \"$@\"; rc=$?; head -c 33554433 /dev/zero | tr '\\0' ' ' >> \"$5\"; exit $rc;;\n"
                  "  prepare-analysis:symlink) \"$REAL\" \"$@\"; rc=$?; mv \"$5\" \"$5.real\"; ln -s \"$5.real\" \"$5\"; exit $rc;;\n"
                  "  dedup:dedup_hang) exec sleep 600;;\n"
                  "esac\nexec \"$REAL\" \"$@\"\n");
  }
  void TearDown() override {
    // After every scenario: the slot is idle, no session folder and no
    // engine process is left.
    Phase p = Phase::Preparing;
    // `p` starts as Preparing so that a with_slot that throws, as on a poisoned lock, leaves a
    // value that fails the check below instead of passing as idle.
    try {
      analysis_control::with_slot([&](analysis_control::Slot& s) { p = s.phase; });
    } catch (const std::exception&) {
    }
    EXPECT_EQ(p, Phase::Idle);
    // The sessions root itself may stay or be absent; only a session left inside it is a failure.
    const fs::path root = dir.path() / "data" / "analysis-sessions";
    if (fs::exists(root)) {
      EXPECT_TRUE(fs::is_empty(root));
    }
    // The script, the music and the data folder all lie under `dir`, so an engine still running
    // with one of those paths on its command line is found by that prefix.
    EXPECT_EQ(processes_naming(dir.path().string()), 0);
    // The deadline outlives the test object, so it is cleared here; otherwise the short one of the
    // hung de-duplication test would apply to later tests.
    dedup_step::set_deadline_for_tests(std::nullopt);
    SlotFixture::TearDown();
  }
  // An empty mode, like a missing file, matches no case and runs the real engine.
  void set_mode(const std::string& m) { write_text(dir.path() / "mode", m); }
  // Failures come back as "error:" plus the exception's text, so a test compares one string for
  // both outcomes. Members of `extra` replace the defaults of the same name.
  std::string prepare(const Json& extra = Json::object()) {
    Json args = {{"folder", music.string()}, {"trustTags", true}};
    args.update(extra);
    try {
      return prepare_task::run_prepare_analysis(app, prepare_task::args_from_json(args));
    } catch (const std::exception& e) {
      return std::string("error:") + e.what();
    }
  }
  // Approves every fallback and every audio fill of the summary.
  static Json consent_for(const Json& summary) {
    // The loop goes over a temporary array when the summary has no connector_blocks; the fallbacks
    // then stay an empty object, not null.
    Json fallbacks = Json::object();
    for (const Json& b : summary.value("connector_blocks", Json::array())) fallbacks[b["brand"].get<std::string>()] = true;
    return {{"schema", analysis_consent::kSchema},
            {"session_id", summary["session_id"]},
            {"connector_fallbacks", fallbacks},
            {"audio_fill", {{"bpm", true}, {"key", true}, {"energy", true}}}};
  }
  // read_consent runs inside the try, so a refused consent also comes back as an "error:" text.
  // Without `ai_job` the run counts as the window's own.
  std::string execute(const Json& summary, std::optional<std::uint64_t> ai_job = std::nullopt) {
    try {
      return execute_task::run_execute_prepared_analysis(ai_job, app, summary["session_id"],
                                                         analysis_consent::read_consent(consent_for(summary)));
    } catch (const std::exception& e) {
      return std::string("error:") + e.what();
    }
  }
  bool child_registered() {
    bool yes = false;
    analysis_control::with_slot([&](analysis_control::Slot& s) { yes = s.child.valid(); });
    return yes;
  }
  // Waits up to 3000 * 5 ms = 15 s. A test that cancels or closes needs this first: before the
  // child is registered there is no engine to stop, and another path would be tested. On a timeout
  // the assertion leaves only this helper.
  void wait_for_child() {
    for (int i = 0; i < 3000 && !child_registered(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(child_registered());
  }
  int progress_events() {
    // Start, error and done records share the event name, so the payload's text decides which ones
    // count.
    int n = 0;
    for (const auto& e : app.events())
      n += e.name == "analysis-progress" && e.payload.get<std::string>().find("\"event\":\"progress\"") != std::string::npos;
    return n;
  }

  // `dir` comes first because the members below build their paths from it; being destroyed last,
  // it also outlives them.
  audio_fixtures::TempDir dir;
  headless_app::HeadlessApp app{dir.path() / "data"};
  fs::path music = dir.path() / "music";
  fs::path fake = dir.path() / "engine.sh";
  // The hook below reads this member at each call, so assigning `engine = fake` in a test takes
  // effect for the next engine start.
  fs::path engine = ZELTO_CLI_PROGRAM;
  // The hook captures `this`. Declared last, it is destroyed first, while `engine` still exists.
  service_hooks::ScopedHooks hooks{[this](service_hooks::Hooks& h) {
    h.locate_engine_program = [this](app_handle::AppHandle&) { return engine; };
  }};
};

TEST_F(Flow, EndToEndWithTheRealEngine) {
  make_tracks(music, 6, 3);
  const std::string first = prepare();
  // rfind with position 0 matches only at the start, so npos means that the text is a result and
  // not an "error:" answer.
  ASSERT_EQ(first.rfind("error:", 0), std::string::npos) << first;
  const Json summary = Json::parse(first);
  EXPECT_EQ(summary["total"], 6);
  EXPECT_FALSE(summary.contains("tracks"));
  // The three untagged tracks, with nothing in the cache yet, must leave something to fill. Which
  // field is missing is left open, so the sum is checked.
  EXPECT_GT(summary["holes"]["bpm"].get<int>() + summary["holes"]["key"].get<int>() + summary["holes"]["energy"].get<int>(), 0);
  // The session lives 900,000 ms from its acceptance; asking for 899,000 from now allows one
  // second to pass between the two readings of the clock.
  EXPECT_GE(summary["expires_at_unix_ms"].get<std::uint64_t>(), analysis_control::now_ms() + 899'000);
  // Given before the run, because the completed analysis is counted while execute() works.
  consent::set_telemetry_consent(dir.path() / "data", true);
  const std::string done_text = execute(summary);
  ASSERT_EQ(done_text.rfind("error:", 0), std::string::npos) << done_text;
  const Json done = Json::parse(done_text);
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["total"], 6);
  // De-duplication may take tracks out of the delivery, so delivered and removed together must
  // make six. The cache check below still expects all six: a removed track keeps its stored
  // analysis.
  EXPECT_EQ(done["tracks"].size() + done["removed"].get<std::size_t>(), 6u) << [&] {
    std::string all;
    for (const auto& e : app.events()) all += e.name + " " + e.payload.dump().substr(0, 600) + "\n";
    return all;
  }();
  EXPECT_FALSE(done.contains("dedup_skipped"));
  EXPECT_EQ(stored_tracks(dir.path() / "data" / "analysis_cache.db"), 6);
  // De-duplication leaves the rhythm records out of its exchange with the
  // engine: the delivered tracks still carry them, as stored.
  const auto rhythms = stored_rhythms(dir.path() / "data" / "analysis_cache.db");
  EXPECT_FALSE(rhythms.empty());
  for (const Json& t : done["tracks"]) {
    const auto stored = rhythms.find(t["path"].get<std::string>());
    if (stored == rhythms.end()) {
      EXPECT_TRUE(t["rhythm"].is_null()) << t["path"];
    } else {
      EXPECT_EQ(t["rhythm"], Json::parse(stored->second)) << t["path"];
    }
  }
  // The last progress event is the done record.
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  // The window's last event and the command's answer must be the same text, not merely equal JSON.
  EXPECT_EQ(events.back().payload.get<std::string>(), done_text);
  // The finished run counts once in the usage statistics the DJ agreed to.
  const auto usage = telemetry_state::snapshot_telemetry_state(dir.path() / "data").events;
  const auto completed = std::find_if(usage.begin(), usage.end(), [](const auto& e) { return e.name == "analyze_completed"; });
  ASSERT_NE(completed, usage.end());
  EXPECT_EQ(completed->kind, "usage");
  // Equality on the whole object also proves that nothing else, such as a folder or a track name,
  // goes into the statistics.
  EXPECT_EQ(completed->details, Json({{"total", 6}}));

  // With all six tracks stored, each field is a cache hit, so nothing is left that needs consent.
  const Json again = Json::parse(prepare());
  EXPECT_EQ(again["cache_field_hits"], (Json{{"bpm", 6}, {"key", 6}, {"energy", 6}}));
  EXPECT_EQ(again["requires_consent"], false);
  // A prepared session keeps the slot until it is executed, discarded or cancelled; without this,
  // TearDown would not find it idle.
  EXPECT_TRUE(analysis_control::discard_prepared_session(again["session_id"].get<std::string>()));
}

TEST_F(Flow, SilentEngineIsStoppedByTheWatchdog) {
  make_tracks(music, 1, 0);
  engine = fake;
  // "silent" changes only analyze-prepared, which sends a start and a log line and then sleeps;
  // the preparation is done by the real engine.
  set_mode("silent");
  const Json summary = Json::parse(prepare());
  // Set after the preparation, so that the real engine's work there is not held to 400 ms of
  // silence.
  event_stream::set_limit_for_tests(std::chrono::milliseconds(400));
  EXPECT_EQ(execute(summary), "error:analysis_inactivity_timeout");
  // 0 and not -1: the cache and its table exist, but no track reached them.
  EXPECT_EQ(stored_tracks(dir.path() / "data" / "analysis_cache.db"), 0);
}

TEST_F(Flow, EngineDyingMidRunKeepsOnlyFinishedTracks) {
  make_tracks(music, 3, 0);
  engine = fake;
  // "die" passes the real engine's lines on and, right after a progress line, kills its own
  // process group with SIGKILL, so the end comes with a track finished and others open.
  set_mode("die");
  const Json summary = Json::parse(prepare());
  EXPECT_EQ(execute(summary), "error:engine_crashed");
  // The cache is compared with the progress events that reached the app: a track announced but not
  // stored, or stored but not announced, would show as a difference.
  const int finished = progress_events();
  EXPECT_GE(finished, 1);
  EXPECT_EQ(stored_tracks(dir.path() / "data" / "analysis_cache.db"), finished);
  // An engine that dies on its own is a crash for the support log.
  const auto lines = support_errors::read_support_errors(*support_errors::support_errors_path(dir.path() / "data"));
  ASSERT_EQ(lines.size(), 1u);
  // The engine was killed by a signal and has no exit code, hence the dash.
  EXPECT_NE(lines[0].find("analysis: engine_crashed (exit -)"), std::string::npos) << lines[0];
}

// The window closed (or the program quit) while the engine prepared or
// analysed: the program ended the engine itself, which is no crash, and
// nothing goes to the support log. The stand-in's sleeping engine dies of
// the termination signal as the real engine does.
TEST_F(Flow, ClosingTheWindowDuringAnAnalysisIsNoEngineCrash) {
  make_tracks(music, 1, 0);
  engine = fake;
  // The lifecycle events end engines through this hook; bound to the real kill, they reach the
  // sleeping process.
  service_hooks::ScopedHooks close_hooks{[](service_hooks::Hooks& h) {
    h.kill_registered_children = [] { engine_launch::kill_registered_children(); };
  }};
  set_mode("prepare_hang");
  // prepare() returns only when its engine has ended, so it runs on another thread while this one
  // closes the window.
  auto preparing = std::async(std::launch::async, [&] { return prepare(); });
  wait_for_child();
  lifecycle::on_run_event(app, lifecycle::RunEvent::MainCloseRequested);
  EXPECT_EQ(preparing.get(), "error:analysis_cancelled");

  set_mode("silent");
  // Preparing again also shows that the closed run released the slot. The second half uses the
  // exit event on an execution, where the first used the window's close on a preparation.
  const Json summary = Json::parse(prepare());
  auto running = std::async(std::launch::async, [&] { return execute(summary); });
  wait_for_child();
  lifecycle::on_run_event(app, lifecycle::RunEvent::ExitRequested);
  EXPECT_EQ(running.get(), "error:analysis_cancelled");
  // Read once at the end, so an entry from either half would fail it.
  EXPECT_EQ(support_errors::read_support_errors(*support_errors::support_errors_path(dir.path() / "data")),
            std::vector<std::string>{});
}

// Stored tracks are committed whenever the reader waits for the engine: a
// track finished before a long pause is in the cache during the pause.
TEST_F(Flow, TracksAreCommittedWhileTheEngineWorksOnTheNext) {
  make_tracks(music, 2, 0);
  engine = fake;
  // "pause" creates the file `paused` after a progress line and holds back all further lines until
  // `resume` exists, so the second track cannot arrive in between.
  set_mode("pause");
  const Json summary = Json::parse(prepare());
  std::string done_text;
  std::thread run([&] { done_text = execute(summary); });
  for (int i = 0; i < 6000 && !fs::exists(dir.path() / "paused"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Kept in a variable instead of asserted here: a fatal assertion would return with the thread
  // still joinable, and the destructor of std::thread would then terminate the whole test program.
  const bool paused = fs::exists(dir.path() / "paused");
  int during = -1;
  // The reader takes the line, stores it and commits before it waits again.
  for (int i = 0; paused && i < 500 && (during = stored_tracks(dir.path() / "data" / "analysis_cache.db")) < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Written even when no pause was seen, or the join below could wait for an engine that waits for
  // this file. It stays in place, so the pause after the second track ends at once.
  write_text(dir.path() / "resume", "");
  run.join();
  ASSERT_TRUE(paused);
  EXPECT_EQ(during, 1);
  ASSERT_EQ(done_text.rfind("error:", 0), std::string::npos) << done_text;
  EXPECT_EQ(stored_tracks(dir.path() / "data" / "analysis_cache.db"), 2);
}

TEST_F(Flow, CancelAtEveryStage) {
  make_tracks(music, 1, 0);
  engine = fake;
  // During preparation, with a second preparation refused meanwhile.
  set_mode("prepare_hang");
  auto first = std::async(std::launch::async, [&] { return prepare(); });
  wait_for_child();
  // This call is refused at once on the test's own thread; the first preparation must go on
  // undisturbed until the cancel below.
  EXPECT_EQ(prepare(), "error:analysis_already_running");
  EXPECT_TRUE(analysis_control::cancel(SIGTERM));
  EXPECT_EQ(first.get(), "error:analysis_cancelled");
  // During consent: the session is gone and cannot be executed.
  set_mode("");
  Json summary = Json::parse(prepare());
  EXPECT_TRUE(analysis_control::cancel(SIGTERM));
  // Stale and not cancelled: the cancel removed the waiting session, so execute() finds no session
  // of this id and no run was under way to be interrupted.
  EXPECT_EQ(execute(summary), "error:prepared_session_stale");
  // During execution.
  set_mode("silent");
  // Each stage prepares anew, which works only if the cancel before it left the slot idle.
  summary = Json::parse(prepare());
  auto run = std::async(std::launch::async, [&] { return execute(summary); });
  wait_for_child();
  EXPECT_TRUE(analysis_control::cancel(SIGTERM));
  EXPECT_EQ(run.get(), "error:analysis_cancelled");
}

TEST_F(Flow, ChangedFileMakesThePreparedSessionStale) {
  make_tracks(music, 2, 0);
  const Json summary = Json::parse(prepare());
  const fs::path song = music / "alpha.mp3";
  // Only the modification time moves; the audio stays the same. That alone must make the session
  // stale.
  fs::last_write_time(song, fs::last_write_time(song) + std::chrono::seconds(5));
  EXPECT_EQ(execute(summary), "error:prepared_session_stale");
  EXPECT_EQ(execute(summary), "error:prepared_session_stale");  // discarded
}

// A manifest beyond the contract's limit breaks the contract; a link at its
// name is refused with the file and why.
TEST_F(Flow, ManifestsThatAreTooLargeOrLinksAreRefused) {
  make_tracks(music, 1, 0);
  engine = fake;
  const std::string link_refused =
      "prepared.json», un archivo de su sesión de análisis: es un enlace. Vuelve a analizar la carpeta.";
  for (const char* mode : {"big", "symlink"}) {
    SCOPED_TRACE(mode);
    // "big" adds 33,554,433 spaces, one byte more than 32 MiB, to the manifest: trailing blanks
    // are valid JSON, so only the size can cause the refusal. "symlink" renames the manifest and
    // puts a link in its place. Both keep the real engine's exit code, so the preparation fails on
    // the file and not on the engine.
    set_mode(mode);
    const std::string answer = prepare();
    if (std::string_view(mode) == "big") {
      EXPECT_EQ(answer, "error:prepared_contract_invalid");
    } else {
      // The session's id in the middle of the path differs on each run, so the sentence is checked
      // by its beginning here and by its end below.
      EXPECT_EQ(answer.rfind("error:Zelto Key no usó «" + (dir.path() / "data" / "analysis-sessions").string() + "/", 0), 0u)
          << answer;
      EXPECT_TRUE(answer.ends_with(link_refused)) << answer;
    }
    Phase p{};
    // Checked inside the loop, since the second mode needs a free slot and TearDown sees only the
    // state after the last one.
    analysis_control::with_slot([&](analysis_control::Slot& s) { p = s.phase; });
    EXPECT_EQ(p, Phase::Idle);
  }
}

TEST_F(Flow, AHungDeduplicationStillDeliversTheTracks) {
  make_tracks(music, 2, 0);
  engine = fake;
  set_mode("dedup_hang");
  // The fake engine sleeps only for the dedup command, so the tracks are analysed as usual and
  // just the last step runs into these 500 ms.
  dedup_step::set_deadline_for_tests(std::chrono::milliseconds(500));
  const Json summary = Json::parse(prepare());
  const std::string text = execute(summary);
  ASSERT_EQ(text.rfind("error:", 0), std::string::npos) << text;
  const Json done = Json::parse(text);
  EXPECT_EQ(done["tracks"].size(), 2u);
  EXPECT_EQ(done["dedup_skipped"], "timeout");
  // Nothing may be removed when de-duplication did not finish: both tracks are delivered, with the
  // reason in dedup_skipped.
  EXPECT_EQ(done["removed"], 0);
  EXPECT_NE(read_text(dir.path() / "data" / "diagnostics" / "zelto-key-diagnostics.jsonl").find("analysis_dedup_skipped"),
            std::string::npos);
}

TEST_F(Flow, AHundredThousandAndOneFilesFailCleanly) {
  fs::create_directories(music);
  // `<=` makes 100,001 files, t0 to t100000. They can be empty because the refusal is about the
  // length of the list, not the audio.
  for (int i = 0; i <= 100000; ++i) {
    const std::string p = (music / ("t" + std::to_string(i) + ".mp3")).string();
    ::close(::open(p.c_str(), O_CREAT | O_WRONLY, 0644));
  }
  const std::string r = prepare();
  // The engine refuses a request beyond the contract's list limit.
  EXPECT_EQ(r.rfind("error:", 0), 0u) << r.substr(0, 200);
}

TEST_F(Flow, AnAiToolsRunAdvancesItsJobAndTheOperationInsteadOfTheWindow) {
  // Changes nothing itself; it is there to put the hooks back at the end, since the registration
  // on the next line installs its own.
  analysis_hooks::ScopedHooks restore([](analysis_hooks::Hooks&) {});
  analysis_commands::register_analysis_services();
  ai_jobs::reset_for_tests();
  make_tracks(music, 1, 0);
  engine = fake;
  // "counted" announces five tracks, reports an error for the first and then sleeps, so the
  // counters stand still at 1 of 5 and can be read without a race.
  set_mode("counted");
  const Json summary = Json::parse(prepare());
  {
    const auto job = ai_jobs::begin_ai_job(app, "Claude", "analysis", {});
    const Json consent = consent_for(summary);
    // Through the command's body, as the AI tools call it.
    const auto body = dispatcher::bindings().get("execute_prepared_analysis");
    auto run = std::async(std::launch::async, [&] {
      try {
        return body(app, {{"sessionId", summary["session_id"]}, {"consent", consent}, {"aiJobId", job->id()}}).dump();
      } catch (const std::exception& e) {
        return std::string("error:") + e.what();
      }
    });
    wait_for_child();
    // The start line set the totals; the excluded track counts as done.
    auto advanced = [&] {
      const auto j = ai_jobs::current_ai_job();
      const auto ops = engine_jobs::operation_entries();
      return j && j->done == 1 && !ops.empty() && ops.back().done == 1;
    };
    // Waits up to 2000 * 5 ms = 10 s until both the job and the operation show the excluded track;
    // one may be updated before the other.
    for (int i = 0; i < 2000 && !advanced(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto j = ai_jobs::current_ai_job();
    EXPECT_EQ(j->total, 5u);
    // One of five tracks done is 20 percent, although that one failed.
    EXPECT_EQ(j->percent, 20u);
    const auto ops = engine_jobs::operation_entries();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, engine_jobs::OperationKind::Analysis);
    EXPECT_EQ(ops[0].done, 1u);
    EXPECT_EQ(ops[0].total, 5u);
    EXPECT_EQ(ops[0].ai_job, job->id());
    EXPECT_TRUE(analysis_control::cancel(SIGTERM));
    EXPECT_EQ(run.get(), "error:analysis_cancelled");
  }
  EXPECT_TRUE(engine_jobs::running_operations().empty());
  // The counter gives each run one number, and the execution took the latest. If that was 12, this
  // call returns 13 and 12 is looked up: its tie to the AI job must be gone.
  EXPECT_EQ(engine_events::ai_job_for_run(analysis_control::next_run_number() - 1), std::nullopt);
  for (const auto& e : app.events()) EXPECT_NE(e.name, "analysis-progress");
  ai_jobs::reset_for_tests();
}

TEST_F(Flow, TheActivePatchReachesTheEngineAndAFailingOneIsMarkedBad) {
  const fs::path patch = dir.path() / "patch";
  fs::create_directories(patch);
  std::vector<std::string> marked;
  // This local name hides the fixture's member `hooks`, which stays in force and still chooses the
  // engine program.
  analysis_hooks::ScopedHooks hooks([&](analysis_hooks::Hooks& h) {
    h.active_patch = [&](app_handle::AppHandle&) { return analysis_hooks::ActivePatch{"p1", patch, 3}; };
    h.mark_patch_bad = [&](app_handle::AppHandle&, const analysis_hooks::ActivePatch& p, const std::string& reason) {
      marked.push_back(p.patch_id + ":" + reason);
    };
  });
  make_tracks(music, 1, 0);
  engine = fake;
  const Json summary = Json::parse(prepare());
  const std::string done = execute(summary);
  ASSERT_EQ(done.rfind("error:", 0), std::string::npos) << done;
  EXPECT_TRUE(marked.empty());
  const std::string calls = read_text(dir.path() / "calls");
  // The newline in the needle ends the path, so a longer path that merely begins with the patch
  // folder does not match.
  EXPECT_NE(calls.find("prepare-analysis:" + patch.string() + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("analyze-prepared:" + patch.string() + "\n"), std::string::npos) << calls;
  // An engine that fails with the patch runs again without it, and the
  // patch is reported bad.
  set_mode("patch_fails");
  // "patch_fails" exits with 1 only while the patch variable is set, so the first start fails and
  // the repeat without a patch reaches the real engine and gives a normal summary.
  const Json again = Json::parse(prepare());
  EXPECT_EQ(marked, std::vector<std::string>{"p1:prepare_failed"});
  EXPECT_TRUE(analysis_control::discard_prepared_session(again["session_id"].get<std::string>()));
}

TEST_F(Flow, AFinishedAnalysisIsAnnouncedForItsFolderOnly) {
  const std::pair<const char*, const char*> names[] = {
      {"  /música/Set de verano/ ", "Set de verano"}, {"C:\\DJ\\Techno\\", "Techno"}, {"Solo", "Solo"}, {"/", "/"}};
  // Outer blanks and trailing separators are dropped and the last part is kept, with either kind
  // of slash: "  /música/Set de verano/ " gives "Set de verano". "/" has no last part and stays
  // whole.
  for (const auto& [label, name] : names) {
    prepare_task::note_session_label(kSession, label);
    const auto n = execute_task::analysis_notification(kSession);
    ASSERT_TRUE(n) << label;
    EXPECT_EQ(n->title, std::string("Zelto Key terminó de analizar «") + name + "»");
    EXPECT_EQ(n->body, "Ábrelo en Zelto Key.");
  }
  // A label belongs to the session it was noted for; an id without one gives no notification.
  EXPECT_FALSE(execute_task::analysis_notification("ffffffffffffffffffffffffffffffff"));
  // A run of the front end asks the main window; an AI tool's run does not.
  make_tracks(music, 1, 0);
  auto* main = app.recording("main");
  ASSERT_NE(main, nullptr);
  // Asking the main window whether it is visible leaves an "is_visible" entry in its log, which
  // serves here as the sign that an announcement was considered.
  auto asked = [&] { return std::count(main->log.begin(), main->log.end(), "is_visible"); };
  const std::string done = execute(Json::parse(prepare()));
  ASSERT_EQ(done.rfind("error:", 0), std::string::npos) << done;
  EXPECT_EQ(asked(), 1);
  // No job 7 was begun; a job number being given is enough to leave the window alone, so the count
  // stays at 1.
  const std::string by_tool = execute(Json::parse(prepare()), 7);
  ASSERT_EQ(by_tool.rfind("error:", 0), std::string::npos) << by_tool;
  EXPECT_EQ(asked(), 1);
}

TEST_F(Flow, CommandsAreBoundInTheDispatcher) {
  auto call = [&](const char* name, const Json& args) {
    // The reply arrives through a callback, perhaps on another thread; the promise turns it into a
    // value that the test can wait for.
    std::promise<dispatcher::Reply> p;
    auto f = p.get_future();
    dispatcher::handle_command(app, name, args, [&](dispatcher::Reply r) { p.set_value(std::move(r)); });
    return f.get();
  };
  // An engine name given as an empty text is refused, whereas leaving it out, as the fixture's
  // prepare() does, is accepted.
  EXPECT_EQ(call("prepare_analysis", {{"folder", music.string()}, {"audioEngine", ""}}).error, "unsupported_audio_engine");
  // The consent is refused while the arguments are read, before anyone looks for the session,
  // which was never prepared here.
  EXPECT_EQ(call("execute_prepared_analysis", {{"sessionId", kSession}, {"consent", Json::array({1, 2})}}).error,
            "invalid args `consent` for command `execute_prepared_analysis`: invalid length 2, expected 4");
  EXPECT_EQ(call("list_dj_playlists", {{"brands", Json::array()}}).error, "prepared_contract_invalid");
  EXPECT_EQ(call("probe_dj_connectors", {{"brands", {"audio"}}}).error, "prepared_contract_invalid");
  EXPECT_EQ(call("prepare_analysis", {{"folder", music.string()}, {"audioEngine", "categorical"},
                                      {"modelDirectory", (dir.path() / "none").string()}}).error,
            "zelto_categorical_model_missing");
}

}  // namespace

// The desktop program's own command line, as a new user tries the
// categorical engine: no model folder given (absent, or given empty) finds
// the model in `models/categorical-r11` of the application's resources, in
// the source tree of a development build as beside an installed program,
// and nowhere else.
TEST(DispatchedPreparation, TheCategoricalEngineFindsItsShippedModel) {
  scratch_dir::ScratchDir tmp;
  const fs::path music = tmp.path() / "music";
  make_tracks(music, 1, 0);
  // The same request twice, once without modelDirectory and once with it empty; both must lead to
  // the same model.
  const Json requests[] = {
      {{"cmd", "prepare_analysis"}, {"args", {{"folder", music.string()}, {"audioEngine", "categorical"}}}},
      {{"cmd", "prepare_analysis"},
       {"args", {{"folder", music.string()}, {"audioEngine", "categorical"}, {"modelDirectory", ""}}}},
  };
  std::string lines;
  for (const Json& r : requests) lines += r.dump() + "\n";
  const fs::path input = tmp.path() / "requests.jsonl";
  write_text(input, lines);
  // An installed program: "resources" beside it, with or without the model
  // (its manifest told apart from the source tree's by a member the check
  // ignores); the engine is the build tree's, whose own core folder is the
  // source tree's.
  const fs::path shipped = resources::categorical_model_dir(resources::resource_dir());
  auto installed = [&](const std::string& name, bool with_model) {
    const fs::path app = tmp.path() / name;
    fs::create_directories(app / "resources" / "binaries");
    if (with_model) {
      const fs::path model = resources::categorical_model_dir(app / "resources");
      fs::create_directories(model);
      fs::copy_file(shipped / "model.onnx", model / "model.onnx");
      Json manifest = Json::parse(read_text(shipped / "manifest.json"));
      // The extra member changes the file's SHA-256, so the digest in a summary tells which of the
      // two model folders was used.
      manifest["installed_copy"] = true;
      write_text(model / "manifest.json", manifest.dump());
    }
    fs::copy_file(ZELTO_KEY_PROGRAM, app / "zelto-key");
    return app;
  };
  const fs::path app = installed("app", true);
  // Has a resources folder but no model in it. The program must then report the model missing and
  // not fall back on the source tree's copy, which exists on this machine.
  const fs::path bare = installed("bare", false);
  struct Case {
    fs::path program;
    std::string manifest_sha256;  // empty: the model is not found
  };
  const Case cases[] = {
      {ZELTO_KEY_PROGRAM, digest::sha256_file(shipped / "manifest.json")},
      {app / "zelto-key", digest::sha256_file(resources::categorical_model_dir(app / "resources") / "manifest.json")},
      {bare / "zelto-key", ""},
  };
  for (const auto& [program, manifest_sha256] : cases) {
    SCOPED_TRACE(program);
    subprocess::Options o;
    // Freed memory is overwritten, so that a use after free at the
    // program's exit (a session still held then) fails every time.
    o.env = {"HOME=" + (tmp.path() / "home").string(), "PATH=/usr/bin:/bin", "MALLOC_PERTURB_=165"};
    o.timeout = std::chrono::minutes(2);
    // The paths are passed as $0 and $1, so the shell does not interpret characters in them. With
    // exec the program takes the shell's place, and the exit code is its own.
    const auto r =
        subprocess::run({"/bin/sh", "-c", "exec \"$0\" --dispatch < \"$1\"", program.string(), input.string()}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream out(r.out);
    std::string line;
    int answered = 0;
    while (std::getline(out, line)) {
      SCOPED_TRACE(line);
      ++answered;
      const Json reply = Json::parse(line);
      if (manifest_sha256.empty()) {
        EXPECT_EQ(reply, Json({{"err", "zelto_categorical_model_missing"}}));
        continue;
      }
      ASSERT_TRUE(reply.contains("ok"));
      // The "ok" member holds the summary as a text, so it is parsed a second time.
      const Json summary = Json::parse(reply["ok"].get<std::string>());
      EXPECT_EQ(summary["schema"], "zelto.prepared-summary@1");
      EXPECT_EQ(summary["total"], 1);
      EXPECT_EQ(summary["model_identity"]["manifest_sha256"], manifest_sha256);
    }
    // Without this count, a program that printed nothing would pass, since the loop above would
    // check no line.
    EXPECT_EQ(answered, 2) << r.out;
  }
}
