/*
 * Emits regular beats while slow work runs, so that whoever reads the events can tell a busy
 * engine from a dead one. Intervals, limits and the clock come from one replaceable Timing slot,
 * of which callers take a copy under a lock. Three guards build on it: one for preparation, one
 * per piece of work and one for the categorical engine. Their threads sleep on an EventFlag, so a
 * stop wakes them at once; the latter two merge reported progress into a state under a lock and
 * send it with the next beat.
 */
#include "cli/prepared_heartbeats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <pthread.h>
#include <stdexcept>

#include "core/textfmt.hpp"

namespace prepared_runner {

// ---- Per-track limit -------------------------------------------------------------

double prepared_track_timeout_seconds(const std::map<std::string, std::string>* environ) {
  // A map passed in replaces the process environment completely: a name missing there gives the
  // default and is not looked up elsewhere. Unusable text also gives the default instead of an
  // error.
  std::string text;
  if (environ != nullptr) {
    auto it = environ->find(TRACK_TIMEOUT_VARIABLE);
    if (it != environ->end()) text = it->second;
  } else {
    text = textfmt::env(TRACK_TIMEOUT_VARIABLE).value_or("");
  }
  // Only plain digits count, so "-5", "+5", "1.5" and " 5" all fall back to the default.
  const bool digits =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return DEFAULT_PREPARED_TRACK_TIMEOUT_SECONDS;
  // Leading zeros pass; anything longer than four digits after them is out
  // of range whatever the digits.
  const auto first = text.find_first_not_of('0');
  // "0060" becomes "60", and a text of zeros alone becomes "0". Measuring the length after this
  // step, before the conversion, keeps std::stoll from throwing on a number too long for it.
  const std::string significant = first == std::string::npos ? "0" : text.substr(first);
  if (significant.size() > 4) return DEFAULT_PREPARED_TRACK_TIMEOUT_SECONDS;
  const long long value = std::stoll(significant);
  // A value outside the range is not moved to the nearest bound; it is dropped for the default.
  if (value < MIN_PREPARED_TRACK_TIMEOUT || value > MAX_PREPARED_TRACK_TIMEOUT) {
    return DEFAULT_PREPARED_TRACK_TIMEOUT_SECONDS;
  }
  return static_cast<double>(value);
}

// The environment is read at the first call and the result kept for the life of the process, so
// later changes to the variable have no effect.
double PREPARED_TRACK_TIMEOUT_SECONDS() {
  static const double value = prepared_track_timeout_seconds();
  return value;
}

// ---- Timing ------------------------------------------------------------------------

namespace {

std::mutex g_timing_lock;
Timing& timing_slot() {
  static Timing t;
  return t;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A negative track_timeout means "not set" and takes the limit from the environment. Zero is a
// real limit and is used as it stands.
double Timing::track_limit() const { return track_timeout < 0.0 ? PREPARED_TRACK_TIMEOUT_SECONDS() : track_timeout; }

double Timing::now() const { return clock ? clock() : steady_seconds(); }

// Returns a copy, so a thread that took its values earlier keeps them when a ScopedTiming comes or
// goes.
Timing timing() {
  std::lock_guard lock(g_timing_lock);
  return timing_slot();
}

// Each object restores what it found, so nested ones must end in reverse order, as they do when
// they are local variables.
ScopedTiming::ScopedTiming(Timing replacement) {
  std::lock_guard lock(g_timing_lock);
  saved_ = std::exchange(timing_slot(), std::move(replacement));
}

ScopedTiming::~ScopedTiming() {
  std::lock_guard lock(g_timing_lock);
  timing_slot() = std::move(saved_);
}

// ---- Event flag ------------------------------------------------------------------------

void EventFlag::set() {
  {
    // The flag changes under the mutex; otherwise a waiter that had just checked it but was not
    // yet asleep could miss the notification.
    std::lock_guard lock(m_);
    set_ = true;
  }
  cv_.notify_all();
}

bool EventFlag::is_set() const {
  std::lock_guard lock(m_);
  return set_;
}

// True means the flag is set, false that the time ran out. Zero or less only polls. The predicate
// covers spurious wake-ups and a flag set before the call.
bool EventFlag::wait(double seconds) const {
  std::unique_lock lock(m_);
  if (seconds <= 0.0) return set_;
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_; });
}

// Linux takes at most 15 characters plus the terminator and refuses a longer name outright, hence
// the cut.
void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

// ---- Progress reading ---------------------------------------------------------------------

double progress_fraction(const Json& event) {
  // A missing fraction reads as 0, which cannot lower the stored progress because apply_progress
  // keeps the larger value.
  if (!event.is_object() || !event.contains("fraction")) return 0.0;
  const Json& v = event.at("fraction");
  double f = 0.0;
  if (v.is_boolean()) {
    f = v.get<bool>() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    f = v.get<double>();
  } else if (v.is_string()) {
    auto parsed = textfmt::parse_double(v.get<std::string>());
    if (!parsed) throw std::invalid_argument("could not convert string to float");
    f = *parsed;
  } else {
    throw std::invalid_argument("fraction must be a number");
  }
  if (!std::isfinite(f)) throw std::invalid_argument("invalid_categorical_progress");
  return f;
}

// Progress only moves forward within 0 to 1: with 0.6 stored, a report of 0.4 leaves 0.6 and one
// of 1.7 gives 1.0. The other keys simply take the newest value. Callers hold the lock that guards
// the state.
void apply_progress(Json& state, const Json& event, double fraction) {
  for (const char* key : {"stage", "decoded_seconds", "sample_rate"}) {
    if (event.is_object() && event.contains(key)) state[key] = event.at(key);
  }
  const double clamped = std::min(std::max(fraction, 0.0), 1.0);
  double stored = 0.0;
  if (state.contains("fraction") && state.at("fraction").is_number()) stored = state.at("fraction").get<double>();
  state["fraction"] = std::max(stored, clamped);
}

// ---- Preparation heartbeat ---------------------------------------------------------------------

PreparationHeartbeat::PreparationHeartbeat(EventFn emit, std::optional<double> interval)
    : stop_(std::make_shared<EventFlag>()) {
  const double period = interval.value_or(timing().prepare_heartbeat);
  thread_ = std::thread([stop = stop_, emit = std::move(emit), period] {
    name_this_thread("prepare-heartbeat");
    // A timeout returns false and leads to a beat, so the first one comes after a full period; a
    // set flag ends the loop.
    while (!stop->wait(period)) {
      try {
        emit(Json{{"event", "prepare_progress"}, {"phase", "metadata"}});
      } catch (...) {
        return;  // the preparation goes on without beats
      }
    }
  });
}

// The join waits for a beat in progress, so none can follow once the destructor is done.
PreparationHeartbeat::~PreparationHeartbeat() {
  stop_->set();
  if (thread_.joinable()) thread_.join();
}

// ---- Work activity ---------------------------------------------------------------------------------

WorkActivity::WorkActivity(EventFn emit, const Json& base, std::string name, bool immediate,
                           std::optional<double> limit)
    : emit_(std::move(emit)),
      state_(base),
      name_(std::move(name)),
      immediate_(immediate),
      limit_(limit),
      monitor_done_(std::make_shared<EventFlag>()) {}

WorkActivity::~WorkActivity() {
  stopped_.set();
  // Only reached once the monitor has let go of the activity, or from the
  // monitor itself when it held the last reference.
  if (thread_.joinable()) {
    // A thread cannot join itself, so the monitor lets go of its own handle when it runs this
    // destructor.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

// The activity must already be owned by a shared_ptr. The start time is stored before the thread
// exists, because the monitor reads it.
std::shared_ptr<WorkActivity> WorkActivity::start() {
  auto self = shared_from_this();
  if (!emit_) return self;
  const Timing t = timing();
  started_ = t.now();
  if (immediate_) send();
  const double limit = limit_.value_or(t.track_limit());
  thread_ = std::thread([self, heartbeat = t.heartbeat, limit] { self->monitor(heartbeat, limit); });
  return self;
}

// The lock is held while emit_ runs, so beats of one activity do not overlap and each shows a
// consistent state.
void WorkActivity::send() {
  std::lock_guard lock(lock_);
  if (!emit_ || stopped_.is_set()) return;
  Json beat = Json::object();
  beat["event"] = "heartbeat";
  for (const auto& [k, v] : state_.items()) beat[k] = v;
  emit_(beat);
}

// The limit ends only the periodic beats, not the work. With a heartbeat of 5 and a limit of 12,
// beats come at about 5 and 10 and the loop ends at 15.
void WorkActivity::monitor(double heartbeat, double limit) {
  name_this_thread(name_);
  const Timing t = timing();
  try {
    while (true) {
      if (stopped_.wait(heartbeat)) break;
      if (t.now() - started_ >= limit) break;
      send();
    }
  } catch (...) {
    // A failing emit ends the periodic beats; reports still beat.
  }
  monitor_done_->set();
}

void WorkActivity::report(const Json& event) {
  // Read before the lock is taken: a malformed fraction throws here and leaves the state as it
  // was.
  const double fraction = progress_fraction(event);
  {
    std::lock_guard lock(lock_);
    if (stopped_.is_set()) return;
    apply_progress(state_, event, fraction);
  }
  send();
}

void WorkActivity::stop() {
  {
    std::lock_guard lock(lock_);
    stopped_.set();
  }
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  // A join has no time limit of its own, so it is made only once the monitor has signalled its
  // end.
  if (monitor_done_->wait(timing().join)) {
    thread_.join();
  }
  // A monitor stuck in a write is left to finish on its own; it can write
  // no further beat, and it holds the activity alive until it ends.
}

Json WorkActivity::state() const {
  std::lock_guard lock(lock_);
  return state_;
}

std::shared_ptr<WorkActivity> track_activity(long long index, long long total, EventFn emit, const std::string& field,
                                             const std::string& engine) {
  Json base = Json::object();
  base["track_index"] = index;
  base["total"] = total;
  base["engine"] = engine;
  base["field"] = field;
  base["stage"] = "start";
  base["fraction"] = 0.0;
  return std::make_shared<WorkActivity>(std::move(emit), base);
}

// ---- Categorical guard of the direct analysis -----------------------------------------------------------

struct CategoricalActivity::Inner {
  long long index = 0, total = 0;
  EventFn emit;
  Json state = Json{{"stage", "model"}, {"fraction", 0.0}};
  std::mutex lock;
  // active is set by the first report, and until then the thread stays silent; done tells the
  // destructor that the loop has ended.
  EventFlag stop, active, done;

  void send() {
    if (!emit) return;
    std::lock_guard guard(lock);
    Json beat = Json::object();
    beat["event"] = "heartbeat";
    beat["track_index"] = index;
    beat["total"] = total;
    beat["engine"] = "categorical";
    beat["field"] = "bpm";
    for (const auto& [k, v] : state.items()) beat[k] = v;
    emit(beat);
  }
};

CategoricalActivity::CategoricalActivity(long long index, long long total, EventFn emit)
    : inner_(std::make_shared<Inner>()) {
  inner_->index = index;
  inner_->total = total;
  inner_->emit = std::move(emit);
  if (!inner_->emit) return;
  // The thread captures the shared Inner and not this, so its data stays valid even if the guard
  // is destroyed first.
  thread_ = std::thread([inner = inner_, period = timing().heartbeat] {
    name_this_thread("categorical-heartbeat");
    try {
      while (!inner->stop.wait(period)) {
        if (inner->active.is_set()) inner->send();
      }
    } catch (...) {
    }
    inner->done.set();
  });
}

CategoricalActivity::~CategoricalActivity() {
  inner_->stop.set();
  if (!thread_.joinable()) return;
  if (inner_->done.wait(timing().join)) {
    thread_.join();
  } else {
    thread_.detach();  // it owns its state and can finish on its own
  }
}

void CategoricalActivity::report(const Json& event) {
  const double fraction = progress_fraction(event);
  {
    std::lock_guard lock(inner_->lock);
    apply_progress(inner_->state, event, fraction);
    inner_->active.set();
  }
  inner_->send();
}

}  // namespace prepared_runner
