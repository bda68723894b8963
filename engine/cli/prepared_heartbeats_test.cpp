/*
 * Checks the time limit parsing and the heartbeat senders by collecting the events they emit and
 * comparing counts, fractions and encoded lines. Most tests install short periods through a
 * ScopedTiming, start an activity that writes into a HeartbeatLines, then sleep or report and look
 * at a snapshot. The timing and the collector are declared before the activity, so they are
 * destroyed after it. Checks that depend on the clock use bounds, because a loaded machine may
 * wake the sending thread late.
 */
#include "cli/prepared_heartbeats.hpp"

#include "cli/event_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

namespace {

using prepared_runner::Json;
using namespace std::chrono_literals;

// Collects the emitted events. Beats arrive from a monitor thread while the test reads, so the
// mutex guards both the append and the copy.
struct HeartbeatLines {
  std::mutex m;
  std::vector<Json> lines;
  // The returned function captures `this`, so the collector must stay in place and outlive
  // whatever sends through it.
  prepared_runner::EventFn emit() {
    return [this](const Json& e) {
      std::lock_guard lock(m);
      lines.push_back(e);
    };
  }
  // Returns a copy, so that a test can look at the lines while more are being added.
  std::vector<Json> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
};

// Both arguments are in seconds: the period between beats, then the limit after which the periodic
// beats end.
prepared_runner::Timing fast(double heartbeat, double limit) {
  prepared_runner::Timing t;
  t.heartbeat = heartbeat;
  t.track_timeout = limit;
  t.join = 1.0;
  return t;
}

TEST(PreparedTimeout, OnlyPlainDigitsInRangeReplaceTheDefault) {
  // Length is no criterion: 600 padded with zeros to 24 characters counts as 600, while a number
  // too large for the range falls back to 1200. A sign, a space, a fraction, an exponent or digits
  // of another script also give the default.
  const std::vector<std::pair<std::optional<std::string>, double>> cases{
      {std::nullopt, 1200.0}, {"", 1200.0},     {"60", 60.0},      {"7200", 7200.0}, {"0600", 600.0},
      {"59", 1200.0},         {"7201", 1200.0}, {"600.5", 1200.0}, {"+600", 1200.0}, {"6e2", 1200.0},
      {" 600", 1200.0},       {"600 ", 1200.0}, {"٦٠٠", 1200.0},   {"000000000000000000000600", 600.0},
      {"99999999999999999999999", 1200.0}};
  for (const auto& [value, expected] : cases) {
    std::map<std::string, std::string> env;
    // Without a value the map stays empty, which tests the unset variable apart from the empty
    // one.
    if (value) env[prepared_runner::TRACK_TIMEOUT_VARIABLE] = *value;
    EXPECT_EQ(prepared_runner::prepared_track_timeout_seconds(&env), expected) << value.value_or("<unset>");
  }
}

TEST(WorkActivity, BeatsCarryTheStateAndReportsOnlyMoveTheFractionForward) {
  // With a period of 60 s no periodic beat comes during the test, so the line counts below are
  // exact.
  prepared_runner::ScopedTiming timing(fast(60.0, 600.0));
  HeartbeatLines out;
  auto activity = prepared_runner::track_activity(0, 3, out.emit())->start();
  ASSERT_EQ(out.snapshot().size(), 1u);
  EXPECT_EQ(event_output::encode_event(out.snapshot()[0]),
            R"({"event":"heartbeat","track_index":0,"total":3,"engine":"categorical","field":"bpm","stage":"start","fraction":0.0})");

  activity->report(Json{{"stage", "decode"}, {"fraction", 0.25}, {"decoded_seconds", 12.5}});
  activity->report(Json{{"fraction", 0.1}});
  EXPECT_EQ(out.snapshot().back()["fraction"], 0.25);
  // Clamping turns -3 into 0.0, which is below the 0.25 already reached, so the state keeps 0.25.
  activity->report(Json{{"fraction", -3}});
  EXPECT_EQ(out.snapshot().back()["fraction"], 0.25);
  // 1.7 is clamped to 1.0. The event has no stage, so "decode" from the earlier report stays.
  activity->report(Json{{"fraction", 1.7}, {"sample_rate", 44100}});
  const Json last = out.snapshot().back();
  EXPECT_EQ(last["fraction"], 1.0);
  EXPECT_EQ(event_output::encode_event(last),
            R"({"event":"heartbeat","track_index":0,"total":3,"engine":"categorical","field":"bpm","stage":"decode","fraction":1.0,"decoded_seconds":12.5,"sample_rate":44100})");

  activity->stop();
  const auto count = out.snapshot().size();
  activity->report(Json{{"fraction", 0.9}});
  EXPECT_EQ(out.snapshot().size(), count);
  // The activity is already stopped here: a report then writes nothing, but a bad fraction still
  // throws.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    try {
      activity->report(Json{{"fraction", bad}});
      ADD_FAILURE() << "a non-finite fraction was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid_categorical_progress");
    }
  }
}

TEST(WorkActivity, PeriodicBeatsEndAtTheLimitButReportsStillBeat) {
  prepared_runner::ScopedTiming timing(fast(0.02, 0.5));
  HeartbeatLines out;
  auto activity = prepared_runner::track_activity(1, 2, out.emit())->start();
  // 800 ms lies well past the limit of 500 ms, so the periodic beats have ended before the count
  // is taken.
  std::this_thread::sleep_for(800ms);
  const auto at_limit = out.snapshot().size();
  // One at start, then one every 20 ms until about 500 ms; a loaded machine
  // may wake the beats late, yet at least three come in half a second.
  EXPECT_GE(at_limit, 3u);
  // One beat at start and 500 / 20 = 25 periodic ones make 26; the bound leaves one to spare.
  EXPECT_LE(at_limit, 27u);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(out.snapshot().size(), at_limit);
  activity->report(Json{{"fraction", 0.5}});
  EXPECT_EQ(out.snapshot().size(), at_limit + 1);
  activity->stop();
}

TEST(WorkActivity, WithoutImmediateBeatOrEmitter) {
  prepared_runner::ScopedTiming timing(fast(0.05, 600.0));
  HeartbeatLines out;
  auto late = std::make_shared<prepared_runner::WorkActivity>(out.emit(), Json{{"fraction", 0.0}}, "model-heartbeat",
                                                               false)
                  ->start();
  EXPECT_TRUE(out.snapshot().empty());
  // 120 ms spans two periods of 50 ms, which leaves a late wake-up some room.
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(out.snapshot().empty());
  late->stop();

  // An empty emitter writes nothing, yet reports must still update the state and reject bad
  // fractions.
  auto silent = prepared_runner::track_activity(0, 1, {})->start();
  silent->report(Json{{"stage", "decode"}, {"fraction", 0.4}});
  EXPECT_EQ(silent->state()["stage"], "decode");
  EXPECT_EQ(silent->state()["fraction"], 0.4);
  EXPECT_THROW(silent->report(Json{{"fraction", std::nan("")}}), std::invalid_argument);
  silent->stop();
}

TEST(PreparationHeartbeat, FirstLineOnePeriodAfterEntry) {
  HeartbeatLines out;
  { prepared_runner::PreparationHeartbeat beat(out.emit(), 0.2); }
  // The object lived for less than its period of 0.2 s, so its destructor ended it before the
  // first line.
  EXPECT_TRUE(out.snapshot().empty());
  // Wait for two lines however loaded the machine is, then check that no
  // more came than whole periods passed.
  const auto start = std::chrono::steady_clock::now();
  {
    prepared_runner::PreparationHeartbeat beat(out.emit(), 0.05);
    while (out.snapshot().size() < 2 && std::chrono::steady_clock::now() - start < 20s)
      std::this_thread::sleep_for(5ms);
  }
  const auto periods = (std::chrono::steady_clock::now() - start) / 50ms;
  const auto lines = out.snapshot();
  EXPECT_GE(lines.size(), 2u);
  // The division rounds down: 130 ms give two whole periods, hence at most two lines.
  EXPECT_LE(lines.size(), static_cast<std::size_t>(periods));
  for (const auto& l : lines) EXPECT_EQ(l, (Json{{"event", "prepare_progress"}, {"phase", "metadata"}}));
}

TEST(CategoricalActivity, SilentUntilTheFirstReport) {
  prepared_runner::ScopedTiming timing(fast(0.02, 600.0));
  HeartbeatLines out;
  {
    prepared_runner::CategoricalActivity guard(4, 9, out.emit());
    // Four periods of 20 ms pass without a report and must leave no line.
    std::this_thread::sleep_for(80ms);
    EXPECT_TRUE(out.snapshot().empty());
    // The report is the first line at once; on a loaded machine a period's
    // beat may already follow it before the lines are looked at.
    const auto reported = std::chrono::steady_clock::now();
    guard.report(Json{{"stage", "infer"}, {"fraction", 0.5}});
    ASSERT_GE(out.snapshot().size(), 1u);
    EXPECT_EQ(event_output::encode_event(out.snapshot()[0]),
              R"({"event":"heartbeat","track_index":4,"total":9,"engine":"categorical","field":"bpm","stage":"infer","fraction":0.5})");
    // Beats then follow every period: wait for two however loaded the
    // machine is, then check that no more came than whole periods passed.
    while (out.snapshot().size() < 3 && std::chrono::steady_clock::now() - reported < 20s)
      std::this_thread::sleep_for(5ms);
    const auto periods = (std::chrono::steady_clock::now() - reported) / 20ms;
    EXPECT_GE(out.snapshot().size(), 3u);
    // The periods are counted before this last snapshot, so the bound has room for a beat that
    // lands in between.
    EXPECT_LE(out.snapshot().size(), 2u + static_cast<std::size_t>(periods));  // the report, then one per period
  }
  const auto after = out.snapshot().size();
  // Three more periods show that the guard's destructor really ended the beats.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(out.snapshot().size(), after);
}

}  // namespace
