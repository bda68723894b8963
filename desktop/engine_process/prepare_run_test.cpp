/*
 * Runs the preparation against small shell scripts that stand in for the engine, and checks the
 * returned code, the forwarded events and the support log. The fixture supplies a Control of its
 * own, so that a refused child can be staged without the real slot. The cancellation test uses the
 * real analysis control slot and a second thread instead. Most failures are provoked by what a
 * script writes or by how it exits, and the timing cases rely on the short limits set in the
 * fixture.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "analysis/analysis_control.hpp"
#include "engine_process/fake_engine_test_support.hpp"
#include "engine_process/prepare_run.hpp"
#include "support/support_errors.hpp"

namespace {

using nlohmann::json;
using prepare_run::Control;

class PrepareRun : public fake_engine::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Short limits keep the timing tests quick; the scripts' sleeps of 30 s are far beyond them.
    options.inactivity = std::chrono::seconds(2);
    options.terminate_grace = std::chrono::milliseconds(300);
    // A slot that holds this run.
    control.attach_child = [this](pid_t pid) -> std::optional<std::string> {
      // The pid is noted even when the refusal is set, since the child has already been started
      // when this is called.
      attached = pid;
      return refusal;
    };
    control.cancelled = [this] { return cancelled.load(); };
    control.detach_child = [this] { detached = true; };
  }

  // The code of a failed run, or "ok".
  std::string run_code() {
    try {
      summary = prepare_run::run_prepare_engine(app, session, std::nullopt, control, options);
      return "ok";
    } catch (const prepare_run::PrepareError& e) {
      return e.what();
    }
  }

  // The payload is the JSON line as text, not an object, so the tests compare exact strings and
  // with them the key order.
  std::vector<std::string> forwarded() {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.name == prepare_run::kProgressEvent) out.push_back(e.payload.get<std::string>());
    return out;
  }

  std::vector<std::string> support_lines() {
    const auto p = support_errors::support_errors_path(data());
    return p ? support_errors::read_support_errors(*p) : std::vector<std::string>{};
  }

  prepare_run::SessionPaths session{std::string(32, 'a'), "/s/request.json", "/s/prepared.json"};
  prepare_run::Options options;
  Control control;
  std::optional<std::string> refusal;
  std::atomic<bool> cancelled{false};
  pid_t attached = 0;
  bool detached = false;
  json summary;
};

// The summary contains "tracks" so that a test can see it removed from the result.
constexpr const char* kPrepared =
    R"({"event":"prepared","schema":"zelto.prepared-summary@1","summary":{"schema":"zelto.prepared-summary@1","total":2,"tracks":[1,2],"holes":0}})";

// The script writes its arguments next to itself for the check below. The first prepared line says
// total 1 and the second total 2, so the result shows that the last one wins. The line ending in a
// carriage return and newline must be read like the others.
TEST_F(PrepareRun, ReturnsTheLastSummaryAndForwardsProgress) {
  engine(std::string(R"(printf '%s\n' "$@" > "$0.args"
echo '{"event":"connector_status","brand":"serato","b":1,"a":"ñ"}'
echo '{"event":"log","message":"x"}'
echo '{"event":"holes","n":1}'
printf '{"event":"phase_a_progress","done":1}\r\n'
echo '{"event":"prepared","schema":"x","summary":{"schema":"zelto.prepared-summary@1","total":1}}'
echo ')") + kPrepared + "'");
  ASSERT_EQ(run_code(), "ok");
  EXPECT_EQ(summary, json::parse(R"({"schema":"zelto.prepared-summary@1","total":2,"holes":0})"));
  EXPECT_EQ(read(engine_location::engine_path_candidates(resources()).string() + ".args"),
            "prepare-analysis\n--request-file\n/s/request.json\n--output-file\n/s/prepared.json\n");
  // Sorted compact JSON of the forwarded kinds only; log and holes lines stay.
  const auto events = forwarded();
  // Six lines are written; without log and holes, four remain, and both prepared lines are among
  // them.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], R"({"a":"ñ","b":1,"brand":"serato","event":"connector_status"})");
  EXPECT_EQ(events[1], R"({"done":1,"event":"phase_a_progress"})");
  EXPECT_GT(attached, 0);
  EXPECT_TRUE(detached);
  EXPECT_TRUE(engine_launch::registered_children().empty());
}

TEST_F(PrepareRun, BadOutputAndFailedEnginesGiveTheirCodes) {
  // The sleep keeps the engine alive and silent after a bad line. If that line were passed over,
  // the limit of 2 s would end the run with the inactivity code instead of the expected one.
  const std::pair<std::string, const char*> cases[] = {
      {"echo; sleep 30", "prepared_contract_invalid"},                    // an empty line
      {"echo 'not json'; sleep 30", "prepared_contract_invalid"},         // garbage
      {"printf '\\377\\n'; sleep 30", "prepared_contract_invalid"},       // not UTF-8
      {"printf '{\"event\":\"start\"}'", "prepared_contract_invalid"},    // unterminated, no prepared line
      {":", "prepared_contract_invalid"},                                 // never writes
      {std::string("echo '") + kPrepared +
           "'; echo '{\"event\":\"prepared\",\"summary\":{\"schema\":\"other\"}}'",
       "prepared_contract_invalid"},                                      // the last summary is wrong
      {"echo 'FileNotFoundError: /home/ana/Music/a.mp3' >&2; exit 3", "not_found"},
      {"exit 130", "engine_crashed"},
      {"ulimit -c 0; kill -SEGV $$", "engine_crashed"},
  };
  for (const auto& [body, code] : cases) {
    engine(body);
    EXPECT_EQ(run_code(), code) << body;
  }
  // The failures of the engine itself were logged, scrubbed.
  const auto lines = support_lines();
  // Nine runs fail but only the last three leave a line: those where the engine itself exited with
  // an error or died from a signal. Broken output is not logged here.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("analysis: not_found (exit 3)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("/home/ana"), std::string::npos) << lines[0];
  // A process ended by a signal has no exit code, which the log shows as "-".
  EXPECT_NE(lines[2].find("engine_crashed (exit -)"), std::string::npos) << lines[2];
}

TEST_F(PrepareRun, InactivityEndsTheRunOnlyWithoutActivityLines) {
  // Log lines keep arriving but are no activity.
  engine("while :; do echo '{\"event\":\"log\"}'; sleep 0.05; done");
  // The log lines come every 50 ms, far more often than the limit, and still do not reset it.
  EXPECT_EQ(run_code(), "analysis_prepare_inactivity_timeout");
  // Heartbeats for longer than the limit keep the run alive.
  engine(std::string("i=0; while [ $i -lt 30 ]; do echo '{\"event\":\"heartbeat\"}'; sleep 0.1; i=$((i+1)); done; echo '") +
         kPrepared + "'");
  // Thirty heartbeats 0.1 s apart take at least 3 s, longer than the 2 s limit, so the run can
  // only succeed if each one restarts the wait.
  EXPECT_EQ(run_code(), "ok");
  // An engine that ignores the termination is killed after the grace.
  engine("trap '' TERM; sleep 30 & while :; do sleep 1; done");
  // An ignored TERM is inherited by the background sleep too, so only the kill after the 300 ms
  // grace ends them.
  EXPECT_EQ(run_code(), "analysis_prepare_inactivity_timeout");
  EXPECT_TRUE(support_lines().empty());
}

TEST_F(PrepareRun, InactivityLimitFromThePolicy) {
  // Both ends of the range, 60 and 3600, are accepted. One step outside either end, or no value,
  // falls back to 360.
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {59, 360}, {60, 60}, {3600, 3600}, {3601, 360}, {std::nullopt, 360}};
  for (const auto& [policy, seconds] : cases)
    EXPECT_EQ(prepare_run::inactivity_limit(policy), std::chrono::seconds(seconds));
}

TEST_F(PrepareRun, StaleSlotStopsTheEngineWithoutEvents) {
  engine(std::string("echo '{\"event\":\"connector_status\"}'; echo '") + kPrepared + "'; sleep 30");
  // The engine writes valid lines at once, yet none may be forwarded when the slot refuses the
  // child.
  refusal = "analysis_session_stale";
  EXPECT_EQ(run_code(), "analysis_session_stale");
  EXPECT_TRUE(forwarded().empty());
}

TEST_F(PrepareRun, CancellationIsReportedAsSuchAndClearsTheSlot) {
  // With exec the sleep replaces the shell, so the signal reaches the process that is registered
  // in the slot.
  engine("echo '{\"event\":\"start\"}'; exec sleep 30");
  analysis_control::poison_for_tests(false);
  // The slot is filled by hand as a started run would leave it. Its token must equal the one given
  // to slot_control below, or the child is refused as stale.
  analysis_control::with_slot([](analysis_control::Slot& s) {
    s.initialised = true;
    s.phase = analysis_control::Phase::Preparing;
    s.session = analysis_control::Session{std::string(32, 'a'), {}, std::nullopt};
    s.run_token = 77;
    s.cancelled = false;
  });
  std::string code;
  std::thread run([&] {
    try {
      prepare_run::run_prepare_engine(app, session, std::nullopt, prepare_run::slot_control(77), options);
      code = "ok";
    } catch (const prepare_run::PrepareError& e) {
      code = e.what();
    }
  });
  // The cancel comes once the slot holds the child: a cancel between the
  // start and that record empties the slot, and the run then ends as stale.
  ASSERT_TRUE(gui_harness::poll_until(
      [] {
        bool held = false;
        analysis_control::with_slot([&](analysis_control::Slot& s) { held = s.child.valid(); });
        return held;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(analysis_control::cancel(SIGTERM));
  // The code is written by the other thread, so it may be read only after the join.
  run.join();
  EXPECT_EQ(code, "analysis_cancelled");
  EXPECT_TRUE(support_lines().empty());
  // The reaped child no longer stands in the slot.
  analysis_control::with_slot([](analysis_control::Slot& s) { EXPECT_FALSE(s.child.valid()); });
}

TEST_F(PrepareRun, MissingEngineIsAStartFailure) {
  // No script is installed in this test, so there is no engine to start.
  EXPECT_EQ(run_code(), "spawn_failed");
  const auto lines = support_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("analysis: engine start failed: "), std::string::npos) << lines[0];
  // The failure must also be stored under the session id, not just written to the support log.
  recent_jobs::LockedState st(data());
  ASSERT_EQ(st->engine_failures.size(), 1u);
  EXPECT_EQ(st->engine_failures[0].operation_id, std::string(32, 'a'));
}

}  // namespace
