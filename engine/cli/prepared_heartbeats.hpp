// Liveness of the prepared analysis runs. The desktop program kills an
// engine run that stays silent for too long, so long work proves it is alive
// with lines that carry no result: "prepare_progress" every 30 s while the
// prepare command resolves its metadata, and "heartbeat" every 2 s for each
// running unit of work (a track, the categorical model load), until the work
// stops or its per-track limit has passed. Also the per-track time limit of
// prepared analyses, read once from the environment, and the timing values
// of the runner, which tests replace to run time-outs in milliseconds.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace prepared_runner {

using Json = nlohmann::ordered_json;

inline constexpr double PREPARE_HEARTBEAT_SECONDS = 30.0;     // s
inline constexpr double CATEGORICAL_HEARTBEAT_SECONDS = 2.0;  // s
inline constexpr const char* TRACK_TIMEOUT_VARIABLE = "ZELTO_PREPARED_TRACK_TIMEOUT_SECONDS";
inline constexpr double DEFAULT_PREPARED_TRACK_TIMEOUT_SECONDS = 1200.0;  // s
inline constexpr long long MIN_PREPARED_TRACK_TIMEOUT = 60;               // s, accepted range
inline constexpr long long MAX_PREPARED_TRACK_TIMEOUT = 7200;             // s
inline constexpr int TRACK_TIMEOUT_STALL_COUNT = 3;
inline constexpr double ABANDONED_SLOT_GRACE_SECONDS = 150.0;  // s
inline constexpr double HEARTBEAT_JOIN_SECONDS = 3.0;          // s, wait for a monitor thread on stop
inline constexpr double RUN_POLL_SECONDS = 0.5;                // s, longest wait of a supervising loop
inline constexpr double STOP_BUDGET_SECONDS = 5.0;             // s, shared wait for running tracks on a stop

// The per-track limit from `environ` (absent: the process environment):
// plain ASCII digits with a value from 60 to 7200, else 1200. Never fails.
double prepared_track_timeout_seconds(const std::map<std::string, std::string>* environ = nullptr);

// The limit of this process, read from the environment at its first use.
double PREPARED_TRACK_TIMEOUT_SECONDS();

// The runner's timing. Production uses the constants above and the
// monotonic clock; tests install shorter values for their own length.
struct Timing {
  double prepare_heartbeat = PREPARE_HEARTBEAT_SECONDS;
  double heartbeat = CATEGORICAL_HEARTBEAT_SECONDS;
  double track_timeout = -1.0;  // below zero: PREPARED_TRACK_TIMEOUT_SECONDS()
  double abandoned_grace = ABANDONED_SLOT_GRACE_SECONDS;
  double poll = RUN_POLL_SECONDS;
  double stop_budget = STOP_BUDGET_SECONDS;
  double join = HEARTBEAT_JOIN_SECONDS;
  int stall_count = TRACK_TIMEOUT_STALL_COUNT;
  double worker_stop_grace = 2.0;  // s, SIGTERM before SIGKILL for a worker process
  std::function<double()> clock;   // monotonic seconds; empty: steady clock

  double track_limit() const;
  double now() const;
};

// The timing in force (a copy).
Timing timing();

class ScopedTiming {
 public:
  explicit ScopedTiming(Timing replacement);
  ~ScopedTiming();
  ScopedTiming(const ScopedTiming&) = delete;
  ScopedTiming& operator=(const ScopedTiming&) = delete;

 private:
  Timing saved_;
};

// A one-shot flag that threads can wait on.
class EventFlag {
 public:
  void set();
  bool is_set() const;
  // True when the flag is set, at once or within `seconds`.
  bool wait(double seconds) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Names the calling thread (the system keeps 15 characters).
void name_this_thread(const std::string& name);

// Writes one event object as a line; safe from any thread.
using EventFn = std::function<void(const Json& event)>;

// "prepare_progress" {"phase": "metadata"} through `emit` every `interval`
// seconds (absent: the timing's preparation period) while it lives; the
// first one period after construction. The destructor stops and joins the
// thread (a line being written is finished first).
class PreparationHeartbeat {
 public:
  explicit PreparationHeartbeat(EventFn emit, std::optional<double> interval = std::nullopt);
  ~PreparationHeartbeat();
  PreparationHeartbeat(const PreparationHeartbeat&) = delete;
  PreparationHeartbeat& operator=(const PreparationHeartbeat&) = delete;

 private:
  std::shared_ptr<EventFlag> stop_;
  std::thread thread_;
};

// Heartbeats of one unit of work: a beat at start (unless `immediate` is
// false), one after each progress report, and one every heartbeat period
// until `limit` seconds after start (absent: the per-track limit); none once
// stopped. Every beat is {"event": "heartbeat", then the state's members},
// the state being a copy of `base` that reports update (stage,
// decoded_seconds, sample_rate, and a clamped, never decreasing fraction).
// Without `emit` nothing is written and no thread is made.
class WorkActivity : public std::enable_shared_from_this<WorkActivity> {
 public:
  WorkActivity(EventFn emit, const Json& base, std::string name = "categorical-heartbeat", bool immediate = true,
               std::optional<double> limit = std::nullopt);
  ~WorkActivity();
  WorkActivity(const WorkActivity&) = delete;
  WorkActivity& operator=(const WorkActivity&) = delete;

  // Starts the beats; returns the activity (the owner keeps it in a
  // shared pointer: the monitor thread holds one too while it runs).
  std::shared_ptr<WorkActivity> start();
  // Reads `fraction` (0.0 when missing; a non-finite value throws
  // std::invalid_argument "invalid_categorical_progress", also when stopped),
  // `stage`, `decoded_seconds` and `sample_rate`, then beats once.
  void report(const Json& event);
  // Ends the beats for good; waits up to the timing's join time for the
  // monitor thread. Idempotent.
  void stop();

  Json state() const;

 private:
  void send();
  void monitor(double heartbeat, double limit);

  EventFn emit_;
  Json state_;
  std::string name_;
  bool immediate_;
  std::optional<double> limit_;
  mutable std::mutex lock_;
  EventFlag stopped_;
  std::shared_ptr<EventFlag> monitor_done_;
  std::thread thread_;
  double started_ = 0.0;
};

// The activity of one track: base {track_index, total, engine, field,
// stage "start", fraction 0.0}; not started.
std::shared_ptr<WorkActivity> track_activity(long long index, long long total, EventFn emit,
                                             const std::string& field = "bpm",
                                             const std::string& engine = "categorical");

// The direct analysis's guard for one categorical track: no beat until the
// first report, then one per report and one every 2 s until the guard ends;
// beats are {"event": "heartbeat", track_index, total, engine "categorical",
// field "bpm", stage (first "model"), fraction, ...}.
class CategoricalActivity {
 public:
  CategoricalActivity(long long index, long long total, EventFn emit = {});
  ~CategoricalActivity();
  CategoricalActivity(const CategoricalActivity&) = delete;
  CategoricalActivity& operator=(const CategoricalActivity&) = delete;

  void report(const Json& event);

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
  std::thread thread_;
};

// Applies a progress event to a heartbeat state (the shared reading rules).
void apply_progress(Json& state, const Json& event, double fraction);
// The fraction of a progress event: 0.0 when missing; throws
// std::invalid_argument "invalid_categorical_progress" when not finite.
double progress_fraction(const Json& event);

}  // namespace prepared_runner
