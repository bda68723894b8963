/*
 * Runs short shell scripts in place of the engine and checks what the job helpers report about
 * them, then checks request files, the operation registry and failure texts without starting a
 * child. The job tests share one fixture method that builds a command, runs it to its end and
 * returns the captured result. Several helpers keep process-wide state, such as running operations
 * and the failure stash, so the exact counts expected here hold only while that state starts out
 * empty.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "engine_process/fake_engine_test_support.hpp"
#include "core/subprocess.hpp"
#include "ai/ai_jobs.hpp"
#include "shell/headless_app.hpp"
#include "support/scratch_dir.hpp"
#include "support/support_errors.hpp"

namespace {

namespace fs = std::filesystem;
using engine_jobs::Captured;

class ShortJobs : public fake_engine::EngineFixture {
 protected:
  // Builds the command anew on each call, so a test can change the script and run again. A
  // SpawnError passes straight through to the caller.
  Captured run(std::vector<std::string> args = {}) {
    auto cmd = engine_launch::engine_command(app, std::nullopt);
    for (auto& a : args) cmd.arg(std::move(a));
    return engine_jobs::run_engine_captured(cmd);
  }
};

TEST_F(ShortJobs, CapturesBothStreamsArgumentsAndExitStatus) {
  // printf repeats its format for each argument, so "a b" arriving as one argument prints as "a
  // b|". The 300,000 bytes on standard error are more than a default Linux pipe holds: the child
  // could not finish if that stream were read only after its exit.
  engine(R"(printf '%s|' "$@"; echo; echo "$PYTHONIOENCODING"; head -c 300000 /dev/zero | tr '\0' e >&2; exit 3)");
  const Captured c = run({"build", "--data", "a b"});
  EXPECT_TRUE(c.exited_normally);
  EXPECT_EQ(c.exit_code, 3);
  EXPECT_EQ(c.out, "build|--data|a b|\nutf-8\n");
  EXPECT_EQ(c.err.size(), 300000u);
  EXPECT_TRUE(engine_launch::registered_children().empty());
}

TEST_F(ShortJobs, FaultyEnginesEndWithTheirStatusAndLeaveNothing) {
  // `code` counts only when `normal` is true; the 0 in the other rows is a filler.
  struct Case {
    const char* body;
    bool normal;
    int code;
    bool timed_out;
  };
  // A shell that runs `exit 130` ended on its own, so it counts as a normal exit although 130 is
  // the shell's number for an interrupt (128 + 2). Garbage output with status 0 is still a normal
  // end, because the capture does not judge content. In the last row the background sleep inherits
  // the output pipes: killing only the shell would leave them open, and reading to their ends
  // would last the full 30 seconds.
  const Case cases[] = {
      {"ulimit -c 0; kill -SEGV $$", false, 0, false},           // crashes
      {"exit 130", true, 130, false},                  // interrupted
      {"printf 'garbage \\001\\377{'", true, 0, false},  // garbage, no line end
      {":", true, 0, false},                           // never writes
      {"sleep 30 & sleep 30", false, 0, true},         // hangs with a child of its own
  };
  // Far below the 30 second sleeps, so the deadline is what ends the hanging script, and long
  // enough for the others to finish first.
  engine_jobs::set_short_job_timeout_for_tests(std::chrono::seconds(2));
  for (const Case& k : cases) {
    engine(k.body);
    const Captured c = run();
    EXPECT_EQ(c.exited_normally, k.normal) << k.body;
    EXPECT_EQ(c.timed_out, k.timed_out) << k.body;
    if (k.normal) {
      EXPECT_EQ(c.exit_code, k.code) << k.body;
    }
    EXPECT_TRUE(engine_launch::registered_children().empty());
  }
  // The hanging script from the last row is still in place, so this run takes another two seconds
  // and ends by a signal.
  EXPECT_FALSE(run().success());
}

TEST_F(ShortJobs, ARunningJobIsRegisteredAndEndedByTheExitHandling) {
  // `exec` replaces the shell, so the registered pid is the sleep itself.
  engine("echo started; exec sleep 30");
  std::optional<Captured> got;
  // run() blocks until the child has ended, so it needs its own thread; `got` is read only after
  // join().
  std::thread job([&] { got = run(); });
  // The kill pass below takes just the pids registered at that moment; called earlier, it would
  // find nothing to end.
  ASSERT_TRUE(gui_harness::poll_until([] { return engine_launch::registered_children().size() == 1; },
                                      std::chrono::seconds(5)));
  engine_launch::kill_registered_children();
  job.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->exited_normally);
  EXPECT_EQ(got->signal, SIGTERM);
  EXPECT_FALSE(got->timed_out);
  EXPECT_TRUE(got->ended_by_program);
  // The same end without the exit handling is the engine's own.
  engine("kill -TERM $$");
  // The signal is the same but no mark was set for this pid. The difference matters later:
  // engine_failure_message records this end as a failure, while a marked one gives
  // "<area>_cancelled".
  const Captured own = run();
  EXPECT_EQ(own.signal, SIGTERM);
  EXPECT_FALSE(own.ended_by_program);
}

TEST_F(ShortJobs, MissingEngineAndLocationErrors) {
  // Nothing at the frozen place and no fallback: the start fails.
  EXPECT_THROW(run(), subprocess::SpawnError);
  try {
    run();
  } catch (const subprocess::SpawnError& e) {
    EXPECT_EQ(e.sys_errno(), ENOENT);
  }
}

TEST(RequestFiles, UniqueNamesPrivateFolderAndCleanUp) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) names.insert(engine_jobs::temp_request_path("zelto_temp_export"));
  EXPECT_EQ(names.size(), 1000u);
  const std::string one = *names.begin();
  EXPECT_TRUE(one.starts_with("zelto_temp_export_" + std::to_string(::getpid()) + "_")) << one;
  EXPECT_TRUE(one.ends_with(".json"));

  scratch_dir::ScratchDir tmp;
  engine_jobs::set_temp_base_for_tests(tmp.path());
  fs::path seen, folder;
  {
    engine_jobs::RequestFile f("zelto_temp_catalog", R"({"tracks": []})");
    // Copied, because the path is checked again after `f` is gone.
    seen = f.path();
    folder = seen.parent_path();
    EXPECT_EQ(gui_harness::read_text(seen), R"({"tracks": []})");
    // lstat does not follow links, so the modes are those of the entries themselves; the mask
    // drops the file type bits.
    struct stat st{};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(seen.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.parent_path(), tmp.path());
    EXPECT_TRUE(seen.filename().string().starts_with("zelto_temp_catalog_"));
  }
  EXPECT_FALSE(fs::exists(seen));
  EXPECT_FALSE(fs::exists(folder));
  // A base that does not exist: the class of the system error.
  engine_jobs::set_temp_base_for_tests(tmp.path() / "missing");
  try {
    engine_jobs::RequestFile f("x", "y");
    ADD_FAILURE() << "created";
  } catch (const engine_jobs::RequestFileError& e) {
    EXPECT_EQ(e.code(), "not_found");
  }
  engine_jobs::set_temp_base_for_tests(std::nullopt);
}

TEST(Operations, DistinctIdsAndEnding) {
  const auto a = engine_jobs::begin_operation(engine_jobs::OperationKind::Set);
  const auto b = engine_jobs::begin_operation(engine_jobs::OperationKind::Export);
  // Ids are consecutive as long as nothing else begins an operation in between.
  EXPECT_EQ(b, a + 1);
  engine_jobs::end_operation(a);
  // Ending an unknown id is harmless and leaves `b` running.
  engine_jobs::end_operation(999999);
  const auto ops = engine_jobs::running_operations();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].first, b);
  engine_jobs::end_operation(b);
  EXPECT_TRUE(engine_jobs::running_operations().empty());
}

TEST(Operations, TheNewestAnalysisAdvancesAndAnAiJobOfTheSameKindIsLinked) {
  using engine_jobs::OperationKind;
  scratch_dir::ScratchDir tmp;
  headless_app::HeadlessApp app(tmp.path(), false);
  ai_jobs::reset_for_tests();
  {
    const auto job = ai_jobs::begin_ai_job(app, "Claude", "analysis", {});
    // Clears any mark left from before, so the one seen below comes from the three begins.
    engine_jobs::take_operations_changed();
    const auto older = engine_jobs::begin_operation(OperationKind::Analysis, 4);
    const auto set = engine_jobs::begin_operation(OperationKind::Set);
    const auto newer = engine_jobs::begin_operation(OperationKind::Analysis, 2);
    EXPECT_TRUE(engine_jobs::take_operations_changed());
    EXPECT_FALSE(engine_jobs::take_operations_changed());
    // Two analyses run, and only the later one moves: `newer` goes from 0 to 1 of 2 while `older`
    // stays at 0 of 4.
    EXPECT_TRUE(engine_jobs::advance_newest_operation(OperationKind::Analysis, [](std::uint64_t& d, std::uint64_t&) {
      ++d;
      return true;
    }));
    EXPECT_TRUE(engine_jobs::take_operations_changed());
    // An update that is not recognised leaves the registry unmarked.
    EXPECT_FALSE(engine_jobs::advance_newest_operation(OperationKind::Analysis,
                                                       [](std::uint64_t&, std::uint64_t&) { return false; }));
    EXPECT_FALSE(engine_jobs::take_operations_changed());
    const auto entries = engine_jobs::operation_entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, older);
    EXPECT_EQ(entries[0].done, 0u);
    EXPECT_EQ(entries[0].total, 4u);
    EXPECT_EQ(entries[2].id, newer);
    EXPECT_EQ(entries[2].done, 1u);
    EXPECT_EQ(entries[2].total, 2u);
    EXPECT_EQ(entries[0].ai_job, job->id());
    EXPECT_EQ(entries[0].who, ai_jobs::current_ai_job()->who);
    EXPECT_EQ(entries[1].ai_job, std::nullopt);  // a set is not the AI job's kind
    for (auto id : {older, set, newer}) engine_jobs::end_operation(id);
    // The callback would return true, but with no analysis left the result is false.
    EXPECT_FALSE(engine_jobs::advance_newest_operation(OperationKind::Analysis,
                                                       [](std::uint64_t&, std::uint64_t&) { return true; }));
  }
  ai_jobs::reset_for_tests();
}

TEST(FailureClasses, FromTheEngineErrorText) {
  // Memory is tested before disk, so a text with both fragments gives "out_of_memory". Letter case
  // does not matter, and text that matches nothing, even an empty one, falls back to
  // "engine_crashed".
  const std::pair<const char*, const char*> cases[] = {
      {"Traceback ...\nMemoryError", "out_of_memory"},
      {"OSError: [Errno 28] No space left on device", "disk_full"},
      {"MemoryError and [Errno 28]", "out_of_memory"},
      {"[ERRNO 2] missing", "not_found"},
      {"only [errno 28] here", "disk_full"},
      {"Acceso denegado", "permission_denied"},
      {"std::bad_alloc", "out_of_memory"},
      {"Disk quota exceeded", "disk_full"},
      {"", "engine_crashed"},
      {"segfault", "engine_crashed"},
  };
  for (const auto& [text, cls] : cases) EXPECT_EQ(engine_jobs::classify_engine_error(text), cls) << text;

  const std::pair<int, const char*> io[] = {{ENOSPC, "disk_full"},         {EDQUOT, "disk_full"},
                                            {ENOMEM, "out_of_memory"},     {EACCES, "permission_denied"},
                                            {EPERM, "permission_denied"}, {ENOENT, "not_found"},
                                            {EIO, "engine_crashed"}};
  for (const auto& [err, cls] : io) EXPECT_EQ(engine_jobs::io_error_class(err), cls) << err;
}

TEST(FailureClasses, EngineAnswerErrorMember) {
  // The whole output must be one JSON object: a log line in front of it, or an array, gives
  // nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"error": "No se encontró la carpeta"})", "No se encontró la carpeta"},
      {R"(  {"error": "   "} )", std::nullopt},
      {R"({"error": null, "path": "/x"})", std::nullopt},
      {R"({"error": 42})", "42"},
      {R"({"error": {"a": [1, "b"]}})", R"({"a":[1,"b"]})"},
      {R"({"path": "/x"})", std::nullopt},
      {R"([1])", std::nullopt},
      {"log line\n{\"error\": \"x\"}", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(engine_jobs::engine_output_error(out), want) << out;
}

TEST(FailureMessages, SupportLogAndStashAreScrubbedAndBounded) {
  scratch_dir::ScratchDir tmp;
  recent_jobs::reset_state_for_tests();
  const std::string err =
      "Traceback:\n  File \"/home/ana/Music/Secret Track.mp3\"\nPermissionError: [Errno 13] Permission denied  \n";
  EXPECT_EQ(engine_jobs::engine_failure_message(tmp.path(), "export", std::string("op-1"), err, true, 1, false),
            "permission_denied");
  // The message has several lines but is kept as a single log line.
  const auto lines = support_errors::read_support_errors(*support_errors::support_errors_path(tmp.path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("export: permission_denied (exit 1)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("/home/ana"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("Secret Track"), std::string::npos) << lines[0];
  {
    recent_jobs::LockedState st(tmp.path());
    ASSERT_EQ(st->engine_failures.size(), 1u);
    EXPECT_EQ(st->engine_failures[0].operation_id, "op-1");
    EXPECT_EQ(st->engine_failures[0].detail->find("/home/ana"), std::string::npos);
  }
  // A child killed by a signal with nothing on standard error.
  Captured killed;
  // exited_normally stays false, so the record shows "-" in place of an exit code.
  killed.signal = SIGKILL;
  EXPECT_EQ(engine_jobs::engine_failure_from_output(tmp.path(), "set", std::nullopt, killed), "engine_crashed");
  const auto after = support_errors::read_support_errors(*support_errors::support_errors_path(tmp.path()));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[1].find("set: engine_crashed (exit -)"), std::string::npos) << after[1];
  // The stash keeps four keys, newest last; recording a key again moves it.
  for (const char* k : {"k1", "k2", "k3", "k1", "k4"}) engine_jobs::record_engine_failure(tmp.path(), k, "boom");
  // The stash already held "op-1". After k1, k2 and k3 it is full; k1 again gives op-1, k2, k3,
  // k1, and k4 then pushes out op-1.
  recent_jobs::LockedState st(tmp.path());
  std::vector<std::string> keys;
  for (const auto& f : st->engine_failures) keys.push_back(f.operation_id);
  EXPECT_EQ(keys, (std::vector<std::string>{"k2", "k3", "k1", "k4"}));
}

}  // namespace
