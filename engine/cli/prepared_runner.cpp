/*
 * Runs the analysis of a prepared manifest: it checks the engine options and the user's consent,
 * sorts the tracks into dropped, already complete and still to compute, and sends the last group
 * to threads of this process or to worker processes. Both supervising loops give a running track a
 * deadline and heartbeats, and hand its outcome to the record callbacks, which emit an event and
 * store it by track index. The closing "done" event is built from those stored events. The
 * callbacks run on the supervising thread while heartbeats come from others, so both emit under
 * one lock. Cancellation and repeated time-outs leave as exceptions.
 */
#include "cli/prepared_runner.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <csignal>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <fcntl.h>

#include "analysis/analyze_phases.hpp"
#include "analysis/keyhub.hpp"
#include "cli/contract_checks.hpp"
#include "cli/engine_options.hpp"
#include "cli/event_output.hpp"
#include "cli/phase_calls.hpp"
#include "cli/track_payload.hpp"
#include "cli/worker_pool.hpp"
#include "cli/zelto_cli.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "core/transient_memory.hpp"

namespace prepared_runner {

namespace {

const Json& member(const Json& object, const char* key) { return contract_checks::member(object, key); }

// A member read as an object: missing, null or empty give an empty object.
// A reference into `object` (or to one shared empty object), never a copy.
const Json& object_or_empty(const Json& object, const char* key) {
  // Static, so that the returned reference stays valid after the call.
  static const Json empty = Json::object();
  const Json& v = member(object, key);
  // A value of another type, such as a string or an array, also gives the empty object, so callers
  // can chain lookups without checking types.
  return v.is_object() && !v.empty() ? v : empty;
}

bool non_empty_text(const std::optional<std::string>& text) { return text && !text->empty(); }

bool contains_field(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

// The field whose progress a track's heartbeats follow.
std::string heartbeat_field(const std::vector<std::string>& needed) {
  // "bpm" wins wherever it stands in the list. The empty list is caught here too, so front() below
  // has an element to return.
  if (contains_field(needed, "bpm") || needed.empty()) return "bpm";
  return needed.front();
}

// What the DJ is told of a track that failed with `reason`.
std::string_view failure_message(const std::string& reason) {
  // The two reasons that have their own text here are tested first; others go to the general
  // lookup, and a reason unknown there gets the generic message.
  if (reason == TRACK_TIMEOUT) return zelto_cli::MSG_TIMEOUT;
  if (reason == CONSENT_DISCARD) return CONSENT_DISCARD_MESSAGE;
  return zelto_cli::failure_message(reason).value_or(zelto_cli::MSG_GENERIC);
}

std::string engine_label(const Json& options) {
  const Json& e = member(options, "audio_engine");
  // Anything but a string gives "auto". The label only names the engine in heartbeats and does not
  // choose one.
  return e.is_string() ? e.get<std::string>() : std::string("auto");
}

// Throws the same exception type that _pool_prepared_one lets through, so a cancellation noticed
// by a supervising loop and one noticed inside an analysis leave the run alike.
[[noreturn]] void raise_cancelled() { throw analyze::AnalysisInterrupted("categorical_analysis_cancelled"); }

}  // namespace

// ---- One work item ---------------------------------------------------------------------

ItemResult _pool_prepared_one(const analyze::PreparedWorkItem& item, const Json& engine_options,
                              const ProgressFn& progress, const CancelledFn& cancelled) {
  // Stays at its defaults unless the options name one of the two engines tested below. The
  // callbacks are passed on for the categorical engine only.
  phase_calls::PhaseBCall call;
  const bool has_options = engine_options.is_object() && !engine_options.empty();
  const Json& engine = has_options ? member(engine_options, "audio_engine") : Json();
  if (has_options && engine == "categorical") {
    call.audio_engine = "categorical";
    call.model_directory = member(engine_options, "model_directory");
    call.model_identity = member(engine_options, "model_identity");
    call.runtime_revision = member(engine_options, "runtime_revision");
    call.progress = progress;
    call.cancelled = cancelled;
  } else if (has_options && engine == analyze::WENDRA_AUDIO_ENGINE) {
    call.audio_engine = std::string(analyze::WENDRA_AUDIO_ENGINE);
  }
  ItemResult result;
  result.index = item.index;
  // Separates two kinds of failure: an interruption ends the run and must pass through, while
  // another exception belongs to this one track and becomes its error code. The interruption
  // handlers have to stand before the std::exception one, which would otherwise catch any of them
  // derived from it.
  try {
    result.track = phase_calls::analyze_prepared_track(item, call);
  } catch (const analyze::AnalysisInterrupted&) {
    throw;
  } catch (const zelto_cli::InterruptedError&) {
    throw;
  } catch (const std::exception& e) {
    // Named as the track analysis names it: corrupt_media, unsupported,
    // decoder_missing, timeout, missing, permission, an analyzer's code or
    // generic.
    result.track = nullptr;
    result.error = zelto_cli::classify_analysis_error(e).code;
  }
  // On an error the track is null; record_result in execute_prepared then falls back to the track
  // as it was prepared.
  return result;
}

// ---- Track threads -------------------------------------------------------------------------

namespace {

// One running track; shared by the supervising loop and the track's thread,
// and recognised by identity.
struct TrackSlot {
  analyze::PreparedWorkItem item;
  // Set by the supervising loop when the deadline passes or the run ends. The thread sees it
  // through `cancelled`; it is asked to end, never killed.
  std::shared_ptr<EventFlag> expired = std::make_shared<EventFlag>();
  CancelledFn cancelled;
  std::shared_ptr<WorkActivity> activity;
  double deadline = 0.0;
  std::shared_ptr<EventFlag> finished = std::make_shared<EventFlag>();  // the thread has ended
};
using SlotPtr = std::shared_ptr<TrackSlot>;

// What a track thread hands back: with `raised` set, `error` holds the exception and `result` is
// left at its defaults; otherwise `result` is the outcome.
struct Message {
  SlotPtr slot;
  bool raised = false;
  ItemResult result;
  std::exception_ptr error;
};

// Carries messages from the track threads to the supervising loop. Threads hold it through a
// shared pointer, so a late one can still put its message after the loop has returned.
class ResultQueue {
 public:
  void put(Message m) {
    {
      std::lock_guard lock(m_);
      q_.push_back(std::move(m));
    }
    cv_.notify_one();
  }
  std::optional<Message> take(double seconds) {
    std::unique_lock lock(m_);
    // The predicate makes the wait ignore spurious wake-ups. With zero seconds the queue is only
    // looked at, so a message already there is still returned.
    if (seconds > 0.0) cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    Message m = std::move(q_.front());
    q_.pop_front();
    return m;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Message> q_;
};

// Registers a test that is true while the thread still runs. It captures only the flag, so the
// registered function does not keep the slot and its track in memory.
void list_abandoned(const SlotPtr& slot) {
  zelto_cli::add_abandoned_thread([finished = slot->finished] { return !finished->is_set(); });
}

}  // namespace

// Supervises detached threads, at most `workers` at a time, from the calling thread, which is also
// where the record callbacks run. A thread past its deadline cannot be ended from outside, so it
// moves from `running` to `abandoned` and keeps its place until it finishes. With one worker, a
// track that hangs thus holds up the next one for as long as the grace period allows.
void _run_track_threads(const std::vector<analyze::PreparedWorkItem>& items, const Json& options, long long total,
                        const EventFn& emit, const RecordFn& record, const RecordResultFn& record_result,
                        const CancelledFn& cancelled, int workers) {
  if (items.empty()) return;
  const Timing t = timing();
  auto results = std::make_shared<ResultQueue>();
  std::deque<analyze::PreparedWorkItem> pending(items.begin(), items.end());
  std::vector<std::pair<long long, SlotPtr>> running;  // start order
  std::vector<SlotPtr> abandoned;
  workers = std::max(workers, 1);
  int consecutive_timeouts = 0;
  bool blocked = false;
  double blocked_since = 0.0;
  const std::string engine = engine_label(options);

  // Captures the queue's pointer and the options by value, because an abandoned thread may outlive
  // this call.
  auto work = [results, options](SlotPtr slot) {
    name_this_thread("categorical-track");
    Message m;
    m.slot = slot;
    try {
      ProgressFn progress;
      // Without "bpm" among the needed fields the callback stays empty, and the track sends just
      // its start beat and the periodic ones.
      if (contains_field(slot->item.needed_fields, "bpm")) {
        progress = [activity = slot->activity](const Json& event) { activity->report(event); };
      }
      m.result = _pool_prepared_one(slot->item, options, progress, slot->cancelled);
    } catch (...) {
      // Nothing may leave a thread's function, as that would terminate the process; the exception
      // travels in the message instead.
      m.raised = true;
      m.error = std::current_exception();
    }
    transient_memory::release();
    // The result is queued before `finished` is set, so a slot seen as finished has already handed
    // over its message. Memory is released earlier still, before the loop can start another track
    // in this one's place.
    results->put(std::move(m));
    slot->finished->set();
  };

  try {
    while (!pending.empty() || !running.empty()) {
      // Frees the places of abandoned threads that have ended since the last round.
      abandoned.erase(std::remove_if(abandoned.begin(), abandoned.end(),
                                     [](const SlotPtr& s) { return s->finished->is_set(); }),
                      abandoned.end());
      // Abandoned threads count as well: with four workers, two running and one abandoned leave
      // room for one new track.
      while (!pending.empty() && running.size() + abandoned.size() < static_cast<std::size_t>(workers)) {
        auto slot = std::make_shared<TrackSlot>();
        slot->item = std::move(pending.front());
        pending.pop_front();
        const auto& needed = slot->item.needed_fields;
        // Holds the expiry flag and a copy of the run's cancel function, not the slot, which would
        // make the slot own itself in a cycle.
        slot->cancelled = [expired = slot->expired, cancelled] {
          if (expired->is_set()) return true;
          return cancelled ? cancelled() : false;
        };
        // A track with nothing to compute gets an empty emitter and therefore no heartbeats.
        EventFn beat_emit = needed.empty() ? EventFn() : emit;
        slot->activity =
            track_activity(slot->item.index, total, beat_emit, heartbeat_field(needed), engine)->start();
        slot->deadline = timing().now() + t.track_limit();
        running.emplace_back(slot->item.index, slot);
        std::thread(work, slot).detach();
      }

      double now = t.now();
      double wait = 0.0;
      if (!running.empty()) {
        // While a track runs, the grace period does not count; it starts again from zero the next
        // time only abandoned threads are left.
        blocked = false;
        double nearest = running.front().second->deadline;
        for (const auto& [i, s] : running) nearest = std::min(nearest, s->deadline);
        wait = nearest - now;
      } else {
        if (!blocked) {
          blocked = true;
          // Noted once per blocked stretch, so that the repeated short waits add up to one grace
          // period.
          blocked_since = now;
        }
        wait = blocked_since + t.abandoned_grace - now;
        // Pending tracks exist, but each place is held by a thread that does not end. After the
        // grace period, 150 s by default, the run gives up.
        if (wait <= 0.0) throw zelto_cli::AnalysisTracksTimeout();
      }
      // Sleeps until a message comes, the nearest deadline or the poll time, whichever is first.
      // With a deadline 0.2 s away and a poll of 0.5 s it waits 0.2 s; with one 900 s away it
      // wakes after 0.5 s to look at the cancel function.
      auto message = results->take(std::min(t.poll, std::max(0.0, wait)));
      // Comes before the message is handled: once the run is cancelled, a result that has just
      // arrived is not recorded.
      if (cancelled && cancelled()) raise_cancelled();
      if (message) {
        const SlotPtr& s = message->slot;
        abandoned.erase(std::remove(abandoned.begin(), abandoned.end(), s), abandoned.end());
        auto it = std::find_if(running.begin(), running.end(), [&](const auto& e) { return e.second == s; });
        // A slot that is no longer in `running` was already recorded as timed out. Its late
        // result, or the interruption its own expiry caused, is dropped here, so a track is not
        // recorded twice and an expired one does not end the run.
        if (it != running.end()) {
          running.erase(it);
          s->activity->stop();
          // What arrives here passed through _pool_prepared_one as an interruption, or was no
          // std::exception at all; it ends the whole run.
          if (message->raised) std::rethrow_exception(message->error);
          // An answer resets the count even when it carries an error code, because it shows that
          // tracks still come to an end.
          consecutive_timeouts = 0;
          record_result(message->result);
        }
      }
      now = t.now();
      // A copy, because the loop body erases from `running`.
      const auto snapshot = running;
      for (const auto& [index, slot] : snapshot) {
        if (now < slot->deadline) continue;
        running.erase(std::find_if(running.begin(), running.end(), [&](const auto& e) { return e.second == slot; }));
        // The flag is set and the beats are stopped before the time-out is recorded, so the thread
        // learns of it early and the track's error event is not preceded by further periodic beats
        // for long.
        slot->expired->set();
        slot->activity->stop();
        abandoned.push_back(slot);
        list_abandoned(slot);
        record(index, slot->item.prepared_track, std::string(TRACK_TIMEOUT));
        // Counts time-outs with no answer in between. With a limit of three, two time-outs, an
        // answer and two more go on; a third in a row ends the run.
        if (++consecutive_timeouts >= t.stall_count) throw zelto_cli::AnalysisTracksTimeout();
      }
    }
  } catch (...) {
    for (const auto& [index, slot] : running) {
      // Each thread is told to end before the first wait below, so that they wind down side by
      // side.
      slot->expired->set();
      slot->activity->stop();
      list_abandoned(slot);
    }
    const double budget_end = t.now() + t.stop_budget;
    // One budget is shared by the threads: if the first takes 3 of 5 s, 2 s are left for the
    // others. Once it is spent, the remaining waits only look at the flag. Threads still running
    // stay in the abandoned list.
    for (const auto& [index, slot] : running) slot->finished->wait(std::max(0.0, budget_end - t.now()));
    throw;
  }
}

void _run_categorical_tracks(const std::vector<analyze::PreparedWorkItem>& items, const Json& options,
                             long long total, const EventFn& emit, const RecordFn& record,
                             const RecordResultFn& record_result, const CancelledFn& cancelled) {
  // Comes before the first track thread is started, and also runs when there are no items.
  worker_pool::enter_categorical_process();
  _run_track_threads(items, options, total, emit, record, record_result, cancelled,
                     zelto_cli::resolve_categorical_workers(static_cast<long>(items.size())));
}

// ---- Worker processes -------------------------------------------------------------------------

namespace {

// Guards the program path, which set_worker_program may change while a pool is being built.
std::mutex g_program_lock;
std::string& worker_program() {
  // On Linux this path names the running executable, so by default a worker is another process of
  // the same program.
  static std::string program = "/proc/self/exe";
  return program;
}

// Builds the task [index, track, [field names]], for example [4, {...}, ["bpm"]].
// prepared_worker_main reads it by position and rejects another length, so both must change
// together.
Json item_message(const analyze::PreparedWorkItem& item) {
  Json fields = Json::array();
  for (const auto& f : item.needed_fields) fields.push_back(f);
  return Json::array({item.index, item.prepared_track, fields});
}

// A result message must be exactly [index, track, error].
ItemResult parse_result(const Json& m) {
  // The worker's answer is checked before use: [7, null, "timeout"] gives index 7, a null track
  // and that error, while two elements or a number as the error throw. drain() turns the throw
  // into a faulty slot.
  if (!m.is_array() || m.size() != 3 || !m[0].is_number_integer() || !(m[2].is_null() || m[2].is_string())) {
    throw std::runtime_error("malformed result message");
  }
  ItemResult r;
  r.index = m[0].get<long long>();
  r.track = m[1];
  if (m[2].is_string()) r.error = m[2].get<std::string>();
  return r;
}

// One place in the pool. It is idle while `item` is empty; fill() sets item, activity and deadline
// together, and release() clears the item, its activity and its answer. `buffer` keeps an
// incomplete frame between reads, and `faulty` marks a process that has to be replaced.
struct WorkerSlot {
  worker_pool::WorkerProcess process;
  std::optional<std::size_t> item;  // position in the item list
  double deadline = 0.0;
  std::shared_ptr<WorkActivity> activity;
  std::string buffer;
  bool faulty = false;
  std::optional<ItemResult> answer;
};

// Shares the items out to worker processes from a single supervising thread. Unlike a thread, a
// process can be ended at its deadline, so there is no abandoned list here. Most arguments are
// kept as references, so the pool must not outlive the call that made it.
class PreparedPool {
 public:
  PreparedPool(const std::vector<analyze::PreparedWorkItem>& items, const Json& options, long long total,
               const EventFn& emit, const RecordFn& record, const RecordResultFn& record_result,
               const CancelledFn& cancelled)
      : items_(items),
        options_(options),
        total_(total),
        emit_(emit),
        record_(record),
        record_result_(record_result),
        cancelled_(cancelled),
        timing_(timing()),
        engine_(engine_label(options)) {
    for (std::size_t i = 0; i < items.size(); ++i) pending_.push_back(i);
    std::lock_guard lock(g_program_lock);
    // Copied under the lock, so a later set_worker_program does not change the workers of this
    // pool.
    program_ = worker_program();
  }

  ~PreparedPool() { stop_all(); }

  void run(int workers) {
    try {
      // At least one worker and no more than there are items: eight workers for three items start
      // three.
      const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), items_.size());
      for (std::size_t i = 0; i < count; ++i) {
        WorkerSlot slot;
        // Slots that fail to start are not kept. If none starts, the loop below finds no process
        // and runs the items here.
        if (start(slot)) slots_.push_back(std::move(slot));
      }
      while (!pending_.empty() || busy()) {
        // No slot can hold an item at this point, since one whose process ended has been released
        // and its track recorded; the items left are those still pending.
        if (!any_process()) {
          run_here();
          break;
        }
        fill();
        step();
      }
    } catch (...) {
      stop_all();
      throw;
    }
    stop_all();
  }

 private:
  bool busy() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const WorkerSlot& s) { return s.item.has_value(); });
  }
  bool any_process() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const WorkerSlot& s) { return s.process.pid > 0; });
  }

  // Starts a worker for the slot; false when processes cannot be started.
  bool start(WorkerSlot& slot) {
    try {
      // A failure to start is returned as false, not thrown, because the run can go on with fewer
      // workers or with none.
      slot.process = worker_pool::start_worker_process(program_, std::string(PREPARED_WORKER_TARGET));
    } catch (const subprocess::SpawnError&) {
      return false;
    } catch (const std::system_error&) {
      return false;
    }
    // Bytes left by the previous process must not be read as the start of the new one's answer.
    slot.buffer.clear();
    // The options are the first frame a worker reads, ahead of any task. If the write fails,
    // start() still returns true and the flag makes fill() replace the process.
    slot.faulty = !worker_pool::write_all(slot.process.task_fd, worker_pool::frame(options_));
    ::fcntl(slot.process.result_fd, F_SETFL, O_NONBLOCK);
    return true;
  }

  void fill() {
    for (auto& slot : slots_) {
      if (slot.item || pending_.empty()) continue;
      // An idle worker that died is replaced before it is given a track.
      if (slot.process.pid > 0 && (slot.faulty || subprocess::has_exited(slot.process.pid))) replace(slot);
      // Replacing may have failed; the item then stays pending for another slot or for run_here().
      if (slot.process.pid <= 0) continue;
      const std::size_t pos = pending_.front();
      pending_.pop_front();
      const auto& item = items_[pos];
      // Positions in the item list differ from track indexes when tracks were dropped or needed no
      // work, so `item` holds the position and the messages carry the index.
      slot.item = pos;
      EventFn beat_emit = item.needed_fields.empty() ? EventFn() : emit_;
      slot.activity = track_activity(item.index, total_, beat_emit, heartbeat_field(item.needed_fields), engine_)->start();
      slot.deadline = timing_.now() + timing_.track_limit();
      // The item stays assigned after a failed write, and step() reports it as a lost worker.
      if (!worker_pool::write_all(slot.process.task_fd, worker_pool::frame(item_message(item)))) slot.faulty = true;
    }
  }

  // Reads what a worker sent; a complete answer for its item is kept.
  void drain(WorkerSlot& slot) {
    char chunk[65536];
    while (true) {
      // The pipe does not block, so the loop ends with an error result once it is empty. An end of
      // file means that the worker has closed its side.
      ssize_t n = ::read(slot.process.result_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        slot.faulty = true;
        break;
      }
      slot.buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // Runs after an end of file too, so a complete answer sent just before the worker ended is
    // still used.
    while (!slot.answer) {
      try {
        auto m = worker_pool::take_frame(slot.buffer);
        if (!m) break;
        ItemResult r = parse_result(*m);
        // An answer with another index than the slot's item is dropped, and the next frame is
        // looked at.
        if (slot.item && items_[*slot.item].index == r.index) slot.answer = std::move(r);
      } catch (const std::exception&) {
        slot.faulty = true;  // garbage on the result pipe: the worker is not trusted any more
        break;
      }
    }
  }

  void release(WorkerSlot& slot) {
    // Stopped before the pointer is dropped, so that the beats end before the caller records the
    // outcome.
    if (slot.activity) slot.activity->stop();
    slot.activity.reset();
    slot.item.reset();
    slot.answer.reset();
  }

  // Ends a slot's worker and starts a fresh one when work is left.
  void replace(WorkerSlot& slot) {
    worker_pool::stop_worker_process(slot.process, timing_.worker_stop_grace);
    slot.faulty = false;
    // With nothing pending the slot stays without a process. If the start fails, the slot is
    // passed over until fill() tries no more items on it.
    if (!pending_.empty()) start(slot);
  }

  // One round: wait for output, read it, check for cancellation, then record answers, lost workers
  // and time-outs in that order. The order lets an answer already read win over an exit or a
  // deadline noticed in the same round.
  void step() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    double nearest = timing_.poll;
    const double now = timing_.now();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      auto& s = slots_[i];
      // Shortens the wait to the nearest deadline; one already passed gives zero, so poll returns
      // at once.
      if (s.item) nearest = std::min(nearest, std::max(0.0, s.deadline - now));
      if (s.process.result_fd >= 0 && !s.faulty) {
        fds.push_back({s.process.result_fd, POLLIN, 0});
        owners.push_back(i);
      }
    }
    const int ms = static_cast<int>(nearest * 1000.0);
    int pr = fds.empty() ? 0 : ::poll(fds.data(), fds.size(), ms);
    // If no worker can be polled, this sleep keeps the loop from spinning.
    if (fds.empty() && ms > 0) ::usleep(static_cast<useconds_t>(ms) * 1000);
    // An interrupted poll is no error: `pr` stays negative, nothing is read, and the next round
    // polls again.
    if (pr < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    for (std::size_t k = 0; k < fds.size() && pr > 0; ++k) {
      if (fds[k].revents != 0) drain(slots_[owners[k]]);
    }
    if (cancelled_ && cancelled_()) raise_cancelled();
    for (auto& slot : slots_) {
      if (!slot.item || !slot.answer) continue;
      // Moved out first, because release() resets the slot's answer.
      ItemResult r = std::move(*slot.answer);
      release(slot);
      consecutive_timeouts_ = 0;
      record_result_(r);
    }
    const double later = timing_.now();
    for (auto& slot : slots_) {
      if (!slot.item) continue;
      const auto& item = items_[*slot.item];
      // A worker that ended or broke the protocol costs the track it was working on, which is
      // recorded as lost and not tried again. This neither raises nor resets the time-out count.
      if (slot.faulty || subprocess::has_exited(slot.process.pid)) {
        release(slot);
        replace(slot);
        record_(item.index, item.prepared_track, std::string(WORKER_LOST));
        continue;
      }
      if (later < slot.deadline) continue;
      release(slot);
      // The hanging process is ended before the time-out is recorded, so its place is free for the
      // next item unless the run stops here.
      replace(slot);
      record_(item.index, item.prepared_track, std::string(TRACK_TIMEOUT));
      if (++consecutive_timeouts_ >= timing_.stall_count) throw zelto_cli::AnalysisTracksTimeout();
    }
  }

  // Worker processes cannot be started: the items left run on a track
  // thread of this process.
  void run_here() {
    std::vector<analyze::PreparedWorkItem> left;
    for (std::size_t pos : pending_) left.push_back(items_[pos]);
    pending_.clear();
    _run_track_threads(left, options_, total_, emit_, record_, record_result_, cancelled_, 1);
  }

  void stop_all() {
    // The beats are stopped first, so that none is sent while the processes are given time to end.
    for (auto& slot : slots_) {
      if (slot.activity) slot.activity->stop();
      slot.activity.reset();
    }
    // SIGTERM to every group first, so that they all end together.
    for (auto& slot : slots_) {
      // A negative number addresses the process group of that id. The guard matters: a pid of 0
      // would send the signal to the engine's own group.
      if (slot.process.pid > 0) ::kill(-slot.process.pid, SIGTERM);
    }
    for (auto& slot : slots_) worker_pool::stop_worker_process(slot.process, timing_.worker_stop_grace);
  }

  const std::vector<analyze::PreparedWorkItem>& items_;
  const Json& options_;
  long long total_;
  const EventFn& emit_;
  const RecordFn& record_;
  const RecordResultFn& record_result_;
  const CancelledFn& cancelled_;
  Timing timing_;
  std::string engine_;
  std::string program_;
  std::deque<std::size_t> pending_;
  std::vector<WorkerSlot> slots_;
  int consecutive_timeouts_ = 0;
};

}  // namespace

// Affects pools built afterwards; one that already exists keeps the path it copied.
void set_worker_program(std::string program) {
  std::lock_guard lock(g_program_lock);
  worker_program() = std::move(program);
}

void _run_worker_pool(const std::vector<analyze::PreparedWorkItem>& items, const Json& options, long long total,
                      const EventFn& emit, const RecordFn& record, const RecordResultFn& record_result,
                      const CancelledFn& cancelled, int workers) {
  if (items.empty()) return;
  PreparedPool pool(items, options, total, emit, record, record_result, cancelled);
  pool.run(workers);
}

// The worker's side of the pool: reads the options once from standard input, then answers one task
// at a time on the result pipe. It returns 0 when input ends or a null task comes, 2 for a task of
// the wrong shape, and 1 after an interruption or a failed write. While a track is assigned, the
// engine takes the exit as a lost worker.
int prepared_worker_main() {
  worker_pool::enter_worker_process();
  std::string buffer;
  auto options = worker_pool::read_message(0, buffer);
  if (!options) return 0;
  while (true) {
    auto task = worker_pool::read_message(0, buffer);
    if (!task || task->is_null()) return 0;
    if (!task->is_array() || task->size() != 3) return 2;
    analyze::PreparedWorkItem item;
    item.index = task->at(0).get<long long>();
    item.prepared_track = task->at(1);
    for (const auto& f : task->at(2)) item.needed_fields.push_back(f.get<std::string>());
    ItemResult r;
    try {
      // No callbacks are passed: the heartbeats of this track come from the engine process, which
      // also ends the worker when the time is up.
      r = _pool_prepared_one(item, *options);
    } catch (const std::exception&) {
      return 1;  // a cancellation: no answer, the engine reports the track
    }
    const std::string answer =
        worker_pool::frame(Json::array({r.index, r.track, r.error ? Json(*r.error) : Json(nullptr)}));
    // The answer is already text, so the track can be let go before memory is released and the
    // next task is awaited.
    r = ItemResult{};
    transient_memory::release_if_freed();
    if (!worker_pool::write_all(worker_pool::RESULT_FD, answer)) return 1;
  }
}

// ---- Prepared execution -------------------------------------------------------------------------

namespace {

// Equal engine identities: engine, folder, revision and both digests.
bool same_options(const Json& a, const Json& b) {
  for (const char* key : {"audio_engine", "model_directory", "runtime_revision"}) {
    if (member(a, key) != member(b, key)) return false;
  }
  // A missing identity counts as an empty one, so two options that both lack it are equal here.
  const Json& ia = object_or_empty(a, "model_identity");
  const Json& ib = object_or_empty(b, "model_identity");
  for (const char* key : {"model_sha256", "manifest_sha256"}) {
    if (member(ia, key) != member(ib, key)) return false;
  }
  return true;
}

void check_cached_categorical_tempos(const Json& manifest) {
  const Json& tracks = member(manifest, "tracks");
  if (!tracks.is_array()) return;
  for (const auto& track : tracks) {
    const Json& bpm = object_or_empty(object_or_empty(track, "fields"), "bpm");
    // Only a tempo that was resolved from audio is checked; a hole or a value from another source
    // says nothing about the runtime.
    if (member(bpm, "state") != "resolved" || member(bpm, "source") != "audio") continue;
    const Json& origin = object_or_empty(bpm, "origin");
    const Json& categorical = object_or_empty(bpm, "categorical");
    // The origin must name the engine, and the revision must match both there and in the
    // categorical record. One difference rejects the whole manifest.
    if (member(origin, "engine") != analyze::CATEGORICAL_ENGINE ||
        member(origin, "runtime_revision") != Json(keyhub::RUNTIME_REVISION) ||
        member(object_or_empty(categorical, "engine"), "runtime_revision") != Json(keyhub::RUNTIME_REVISION)) {
      contract_checks::_contract_invalid();
    }
  }
}

// Takes both kinds of separator: "music/set/a.wav" gives "a.wav". A path without one is returned
// whole, one that ends in a separator gives an empty name, and so does a value that is not a
// string.
std::string last_component(const Json& path) {
  if (!path.is_string()) return {};
  const std::string p = path.get<std::string>();
  const auto cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool json_text_non_empty(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

}  // namespace

namespace {

// Phase B; `owned_tracks`, when given, is the manifest's own track list,
// whose entries may be moved into the work items.
std::vector<Json> execute_prepared(const Json& manifest, Json* owned_tracks, const Json& consent,
                                   const EventFn& emit_event, const Json& engine_options,
                                   const CancelledFn& cancelled) {
  // 1. Engine options: the command line may repeat the manifest's, never change them.
  const Json selected = engine_options::_validate_engine_options(manifest, true, true);
  const Json options =
      engine_options.is_null() ? selected : engine_options::_validate_engine_options(engine_options, true, false);
  if (!same_options(options, selected)) contract_checks::_contract_invalid();
  const bool categorical = member(options, "audio_engine") == "categorical";

  // 2. Cached categorical tempos must come from this runtime revision.
  if (categorical) check_cached_categorical_tempos(manifest);

  // 3. Cancellation before any work.
  if (cancelled && cancelled()) raise_cancelled();

  // 4. Every DJ program that is not ready needs the user's fallback consent.
  std::vector<std::string> unavailable;
  const Json& connectors = member(manifest, "connectors");
  if (connectors.is_object()) {
    for (const auto& [brand, entry] : connectors.items()) {
      // A connector without a status also counts as not ready.
      if (member(object_or_empty(entry, "status"), "state") != "ready") unavailable.push_back(brand);
    }
  }
  const Json& fallbacks = object_or_empty(consent, "connector_fallbacks");
  for (const auto& brand : unavailable) {
    // Consent has to be the JSON value true; a missing entry or another value stops the run before
    // any track is touched.
    if (member(fallbacks, brand.c_str()) != true) {
      throw contract_checks::PreparedContractError(contract_checks::CONNECTOR_FALLBACK_REQUIRED);
    }
  }
  const auto is_unavailable = [&](const Json& source) {
    return source.is_string() &&
           std::find(unavailable.begin(), unavailable.end(), source.get<std::string>()) != unavailable.end();
  };

  // 5. Work items.
  const Json& audio_fill = object_or_empty(consent, "audio_fill");
  const Json& tracks = member(manifest, "tracks");
  const long long total = tracks.is_array() ? static_cast<long long>(tracks.size()) : 0;
  std::vector<std::pair<long long, Json>> discarded;
  std::vector<analyze::PreparedWorkItem> items;
  for (long long index = 0; index < total; ++index) {
    // With an owned list the entry is moved out, leaving a moved-from value in the manifest. The
    // checks that read the tracks therefore come before this loop; the list's length does not
    // change.
    Json working = owned_tracks ? std::move(owned_tracks->at(static_cast<std::size_t>(index)))
                                : tracks.at(static_cast<std::size_t>(index));
    if (working.contains("fields") && working.at("fields").is_object()) {
      const Json& candidates = object_or_empty(working, "fallback_candidates");
      for (auto& [name, record] : working.at("fields").items()) {
        // The fallback replaces a record only if that field is still a hole and its chosen source
        // is unavailable.
        if (member(record, "state") != "hole" || !is_unavailable(member(record, "selected_source"))) continue;
        const Json& candidate = member(candidates, name.c_str());
        // Happens before the needed fields are collected, so a hole filled by its fallback is not
        // computed any more.
        if (candidate.is_object() && !candidate.empty()) record = candidate;
      }
    }
    const Json& fields = object_or_empty(working, "fields");
    std::vector<std::string> needed;
    for (auto name : analyze::PHASE_A_FIELDS) {
      if (member(member(fields, std::string(name).c_str()), "state") == "hole") needed.emplace_back(name);
    }
    bool covered = true;
    for (const auto& name : needed) {
      const Json& record = member(fields, name.c_str());
      // A needed field is covered if audio was its chosen source or the user agreed to fill it
      // from audio. A single uncovered field drops the whole track, even if its other fields could
      // be computed.
      if (member(record, "selected_source") != "audio" && member(audio_fill, name.c_str()) != true) covered = false;
    }
    if (!covered) {
      discarded.emplace_back(index, std::move(working));
    } else {
      items.push_back(analyze::PreparedWorkItem{index, std::move(working), std::move(needed)});
    }
  }

  // 6. Run state.
  std::map<long long, const analyze::PreparedWorkItem*> items_by_index;
  // These pointers hold as long as `items` neither grows nor shrinks, which is why the work below
  // gets copies in `to_compute`.
  for (const auto& item : items) items_by_index[item.index] = &item;
  // Needs no lock, since record() is called on this thread only; the ordered map later gives back
  // the track order.
  std::map<long long, Json> events_by_index;
  // Work items with nothing left to compute whose fields all came from the cache.
  std::set<long long> from_cache;
  for (const auto& item : items) {
    if (item.needed_fields.empty() && analyze::all_fields_cached(item.prepared_track)) from_cache.insert(item.index);
  }
  std::mutex emit_lock;
  const EventFn locked_emit = [&](const Json& event) {
    if (!emit_event) return;
    // Heartbeat threads and this thread emit at the same time; the lock keeps their events from
    // overlapping in the caller's function.
    std::lock_guard lock(emit_lock);
    emit_event(event);
  };
  const RecordFn record = [&](long long index, const Json& track, const std::optional<std::string>& error) {
    const Json& path = member(track, "path");
    // Written once, as the line writes it, and carried as that text by this
    // line and again by the done line.
    const Json payload = textfmt::raw_json<Json>(event_output::encode_event(
        track_payload::_serialize_track(track, path.is_string() ? path.get<std::string>() : "")));
    const Json& holes = member(track, "remaining_holes");
    const bool incomplete = holes.is_array() && !holes.empty();
    Json event = Json::object();
    // A track without an error but with holes left is an "error" event too, and is not counted as
    // analyzed.
    if (incomplete || non_empty_text(error)) {
      const Json& bpm = object_or_empty(object_or_empty(track, "fields"), "bpm");
      Json tempo_reason = nullptr;
      // The tempo's own reason is used only if a categorical result is present or the reason is
      // the one constant tested here; otherwise it stays null.
      if ((bpm.contains("categorical") && !bpm.at("categorical").is_null()) ||
          member(bpm, "reason") == analyze::WENDRA_BPM_UNRESOLVED) {
        tempo_reason = member(bpm, "reason");
      }
      const Json plugin_bpm = member(object_or_empty(track, "plugin_errors"), "bpm");
      // The first reason found wins: the error passed in, the plugin's bpm error, the tempo's
      // reason, then "partial". Holes with no further explanation thus give "partial".
      std::string reason = "partial";
      if (non_empty_text(error)) {
        reason = *error;
      } else if (json_text_non_empty(plugin_bpm)) {
        reason = plugin_bpm.get<std::string>();
      } else if (json_text_non_empty(tempo_reason)) {
        reason = tempo_reason.get<std::string>();
      }
      event["event"] = "error";
      event["index"] = index;
      event["file"] = last_component(path);
      // The text depends on the passed error alone: an incomplete track gets the same message
      // whether its reason is "partial" or a plugin's code.
      event["message"] = std::string(non_empty_text(error) ? failure_message(reason) : TRACK_INCOMPLETE_MESSAGE);
      event["reason"] = reason;
      event["track"] = payload;
    } else {
      event["event"] = "progress";
      event["index"] = index;
      event["total"] = total;
      event["track"] = payload;
      // Every value came from the analysis cache: nothing of it was analysed now.
      if (from_cache.count(index)) event["from_cache"] = true;
    }
    // Handed over first and then moved into place: the stored event is the
    // one emitted, without a copy of its payload.
    locked_emit(event);
    events_by_index[index] = std::move(event);
  };
  const RecordResultFn record_result = [&](const ItemResult& result) {
    const Json* track = &result.track;
    // A failed analysis returns no track, so the prepared one is reported with the error and keeps
    // the fields it already had.
    if (track->is_null() || (track->is_object() && track->empty())) {
      auto it = items_by_index.find(result.index);
      if (it == items_by_index.end()) throw std::runtime_error("result for an unknown work item");
      track = &it->second->prepared_track;
    }
    record(result.index, *track, result.error);
  };

  // 7. Tracks dropped for lack of consent come first.
  for (const auto& [index, working] : discarded) record(index, working, std::string(CONSENT_DISCARD));

  // 8. The work. A track with nothing left to compute decodes nothing: it is
  // finished here, in order, without a worker process or thread.
  std::vector<analyze::PreparedWorkItem> to_compute;
  for (const auto& item : items) {
    if (!item.needed_fields.empty()) {
      to_compute.push_back(item);
      continue;
    }
    // Checked before each of these tracks, because no supervising loop runs yet that would do it.
    if (cancelled && cancelled()) raise_cancelled();
    record_result(_pool_prepared_one(item, options));
  }
  if (categorical) {
    const bool needs_tempo = std::any_of(to_compute.begin(), to_compute.end(), [](const analyze::PreparedWorkItem& i) {
      return contains_field(i.needed_fields, "bpm");
    });
    // The model is fetched ahead of the tracks if at least one needs a tempo. This can take long,
    // so it has heartbeats of its own, the first one a full period after the start.
    if (needs_tempo) {
      Json base = Json::object();
      base["total"] = total;
      base["engine"] = "categorical";
      base["stage"] = "model";
      base["fraction"] = 0.0;
      auto heartbeat = std::make_shared<WorkActivity>(locked_emit, base, "model-heartbeat", false)->start();
      try {
        phase_calls::get_categorical_model(member(options, "model_directory"), cancelled);
      } catch (...) {
        // The beats must end on failure as well; otherwise the activity would go on reporting a
        // load that has stopped.
        heartbeat->stop();
        throw;
      }
      heartbeat->stop();
    }
    _run_categorical_tracks(to_compute, options, total, locked_emit, record, record_result, cancelled);
  } else if (to_compute.size() == 1) {
    // One item runs here, on a watched track thread (no process to start).
    _run_track_threads(to_compute, options, total, locked_emit, record, record_result, cancelled, 1);
  } else if (!to_compute.empty()) {
    // Two or more items go to worker processes.
    _run_worker_pool(to_compute, options, total, locked_emit, record, record_result, cancelled,
                     zelto_cli::resolve_analyze_workers(static_cast<long>(to_compute.size())));
  }

  // 9. Done.
  std::vector<Json> ordered;
  Json payloads = Json::array();
  long long analyzed = 0;
  ordered.reserve(events_by_index.size() + 1);
  // Visits the tracks by index, so the returned list is in manifest order although the events were
  // emitted as tracks finished.
  for (auto& [index, event] : events_by_index) {
    if (event.at("event") == "progress") {
      // Read before the event is moved into the list below.
      payloads.push_back(event.at("track"));
      ++analyzed;
    }
    ordered.push_back(std::move(event));
  }
  Json done = Json::object();
  textfmt::reserve_members(done, 7);  // the track list is not copied
  done["event"] = "done";
  done["tracks"] = std::move(payloads);
  done["total"] = total;
  done["analyzed"] = analyzed;
  // Covers dropped, failed and incomplete tracks: of ten tracks with one dropped and two timed
  // out, seven are analyzed and three omitted.
  done["omitted"] = total - analyzed;
  done["removed"] = 0;
  done["dedup_groups"] = Json::array();
  if (emit_event) emit_event(done);
  ordered.push_back(std::move(done));
  return ordered;
}

}  // namespace

std::vector<Json> _execute_prepared(const Json& manifest, const Json& consent, const EventFn& emit_event,
                                    const Json& engine_options, const CancelledFn& cancelled) {
  // The manifest is the caller's and stays unchanged, so each track is copied into its work item.
  return execute_prepared(manifest, nullptr, consent, emit_event, engine_options, cancelled);
}

std::vector<Json> _execute_prepared(Json&& manifest, const Json& consent, const EventFn& emit_event,
                                    const Json& engine_options, const CancelledFn& cancelled) {
  // Stays null unless "tracks" is an array; execute_prepared then takes the copying path, where a
  // missing list counts as zero tracks. Otherwise the caller's track entries are moved from and
  // must not be used afterwards.
  Json* tracks = nullptr;
  if (manifest.is_object()) {
    const auto it = manifest.find("tracks");
    if (it != manifest.end() && it->is_array()) tracks = &*it;
  }
  return execute_prepared(manifest, tracks, consent, emit_event, engine_options, cancelled);
}

}  // namespace prepared_runner
