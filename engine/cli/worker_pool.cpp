/*
 * Analyses tracks in parallel child processes and reports one outcome per track. The parent starts
 * workers joined to it by a task pipe and a result pipe, sends each the options first and then one
 * task at a time, and polls the result pipes. A worker loops over read, analyse and answer, using
 * the options and analysis function kept in globals under g_binding_lock. A worker that dies or
 * passes the deadline is stopped and replaced, and its track is reported as failed. If processes
 * cannot be started or polled, the unreported tracks run on threads in the parent instead.
 */
#include "cli/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cli/facade_calls.hpp"
#include "cli/zelto_cli.hpp"
#include "core/errors.hpp"
#include "core/onnx_runtime.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "core/transient_memory.hpp"

namespace worker_pool {

// ---- Messages ------------------------------------------------------------------

std::string frame(const json& message) {
  // The body is CBOR, preceded by its length as four bytes, highest first. A body of 300 bytes
  // starts with 00 00 01 2C.
  std::vector<std::uint8_t> body = json::to_cbor(message);
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out.append(reinterpret_cast<const char*>(body.data()), body.size());
  return out;
}

// Takes one complete message off the front of the buffer. An incomplete one gives nullopt and
// leaves the buffer as it was, so the caller can append more bytes and try again.
std::optional<json> take_frame(std::string& buffer) {
  if (buffer.size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
  const std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  // Checked as soon as the length is known, so a nonsense length fails at once instead of making
  // the reader wait for a body that will not come.
  if (n > MAX_MESSAGE_BYTES) throw std::runtime_error("oversized message");
  if (buffer.size() < 4 + std::size_t{n}) return std::nullopt;
  json message = json::from_cbor(buffer.begin() + 4, buffer.begin() + 4 + n);  // throws parse_error
  buffer.erase(0, 4 + std::size_t{n});
  return message;
}

// A pipe may accept part of the data, so the loop goes on from where the last write stopped. On
// false, part of the message may already have been sent.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Looks in the buffer before reading, because one read can bring several messages. End of input
// and a read error both give nullopt, even with part of a message left in the buffer; a malformed
// message throws from take_frame.
std::optional<json> read_message(int fd, std::string& buffer) {
  char chunk[65536];
  while (true) {
    if (auto m = take_frame(buffer)) return m;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

// The position of each element is the format: parse_result reads the same four by index, so the
// two must change together.
json result_message(const WorkResult& r) {
  json logs = json::array();
  for (const auto& l : r.logs) logs.push_back(l);
  return json::array({r.idx, r.track, logs, r.error});
}

// A result message must be exactly (index, track, logs, error).
WorkResult parse_result(const json& m) {
  // CBOR decodes non-negative integers as unsigned, so this accepts any index result_message
  // writes and rejects negative or fractional ones.
  if (!m.is_array() || m.size() != 4 || !m[0].is_number_unsigned() || !m[2].is_array()) {
    throw std::runtime_error("malformed result message");
  }
  WorkResult r;
  r.idx = m[0].get<std::size_t>();
  r.track = m[1];
  for (const auto& l : m[2]) {
    if (!l.is_string()) throw std::runtime_error("malformed log line");
    r.logs.push_back(l.get<std::string>());
  }
  r.error = m[3];
  return r;
}

// Thrown inside the try block of pool_analyze_one, so it ends up as that track's error descriptor
// and does not stop the worker.
class NotARegularFile : public errors::Error {
 public:
  NotARegularFile() : errors::Error("unsupported_file_type", "unsupported file type: not a regular file") {}
};

// ---- Installed options and the analysis binding ------------------------------------

std::mutex g_binding_lock;
// Stays null until pool_init runs; pool_analyze_one treats anything but an object as empty
// options.
json g_pool_opts = nullptr;
// A function-local static is built on first use, so it does not depend on the initialisation order
// of globals in other source files.
AnalyzeTrackFn& analyze_binding() {
  static AnalyzeTrackFn fn = facade_calls::analyze_track;
  return fn;
}
std::function<void(const json&)> g_progress;
std::function<bool()> g_cancelled;

json opt_or(const json& opts, const char* key, json fallback) {
  if (!opts.is_object() || !opts.contains(key)) return fallback;
  return opts.at(key);  // present with null passes null
}

// The steady clock does not jump when the system time is changed, so deadlines measured with it
// hold.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void pool_init(const json& opts) {
  std::lock_guard lock(g_binding_lock);
  g_pool_opts = opts;
}

const json& installed_options() { return g_pool_opts; }

// Swaps in another analysis function and keeps the old one for the destructor. Nested instances
// must end in reverse order, or the wrong function is restored.
ScopedAnalyzeTrack::ScopedAnalyzeTrack(AnalyzeTrackFn fn) {
  std::lock_guard lock(g_binding_lock);
  previous_ = std::exchange(analyze_binding(), std::move(fn));
}

ScopedAnalyzeTrack::~ScopedAnalyzeTrack() {
  std::lock_guard lock(g_binding_lock);
  analyze_binding() = std::move(previous_);
}

void set_categorical_callbacks(std::function<void(const json&)> progress, std::function<bool()> cancelled) {
  std::lock_guard lock(g_binding_lock);
  g_progress = std::move(progress);
  g_cancelled = std::move(cancelled);
}

// Runs one item and turns ordinary failures into result.error. Options, function and callbacks are
// copied under the lock and used after it is released, so a long analysis does not hold up
// pool_init or the setters.
WorkResult pool_analyze_one(const WorkItem& item) {
  WorkResult result;
  result.idx = item.idx;
  json opts;
  AnalyzeTrackFn analyze;
  std::function<void(const json&)> progress;
  std::function<bool()> cancelled;
  {
    std::lock_guard lock(g_binding_lock);
    opts = g_pool_opts.is_object() ? g_pool_opts : json::object();
    analyze = analyze_binding();
    progress = g_progress;
    cancelled = g_cancelled;
  }
  try {
    AnalyzeCall call;
    call.path = item.path;
    // Captures the local result by reference, so the callback must not be used after this function
    // returns.
    call.log_fn = [&result](const std::string& msg) { result.logs.emplace_back(textfmt::strip(msg)); };
    call.trust_tags = opt_or(opts, "trust_tags", false);
    call.analysis_policy = opt_or(opts, "analysis_policy", "audio");
    call.audio_engine = opt_or(opts, "audio_engine", "auto");
    call.bpm_source = opt_or(opts, "bpm_source", "audio");
    call.key_source = opt_or(opts, "key_source", "audio");
    call.energy_source = opt_or(opts, "energy_source", "audio");
    // A path with no entry leaves call.needed untouched, while an entry that is an empty list or
    // not a list sets it to an empty list.
    const json needed_by_path = opt_or(opts, "needed_by_path", json::object());
    if (needed_by_path.is_object() && needed_by_path.contains(item.path)) {
      std::vector<std::string> fields;
      const json& list = needed_by_path.at(item.path);
      if (list.is_array()) {
        for (const auto& f : list) {
          std::string name = f.get<std::string>();
          // Drops repeats and keeps the order of first appearance: ["bpm","key","bpm"] becomes
          // bpm, key.
          if (std::find(fields.begin(), fields.end(), name) == fields.end()) fields.push_back(name);
        }
      }
      call.needed = fields;
    }
    const bool categorical = call.audio_engine == "categorical";
    if (categorical) {
      call.categorical = json::object();
      for (const char* key : {"model_directory", "model_identity", "runtime_revision"}) {
        call.categorical[key] = opt_or(opts, key, nullptr);
      }
      call.progress = progress;
      call.cancelled = cancelled;
    }
    if (!analyze) throw std::runtime_error("analyze_track unavailable");
    // A FIFO, a device or a folder is not a track: opening one may block
    // the decoder or the tag reader forever.
    struct stat st{};
    // If stat itself fails, as for a missing file, the path goes on to the analysis function,
    // which deals with it.
    if (::stat(item.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw NotARegularFile();
    result.track = analyze(call);
    // A categorical record without a BPM is inconclusive: the record stays,
    // with the engine's reason as the error.
    if (categorical && result.track.is_object() && !result.track.empty() && result.track.contains("categorical") &&
        !result.track.at("categorical").is_null() &&
        (!result.track.contains("bpm") || result.track.at("bpm").is_null())) {
      const json& cat = result.track.at("categorical");
      std::string reason;
      // Throwing for a badly shaped entry lands in the handler below, which also discards the
      // track; an inconclusive result keeps it.
      if (cat.is_object() && cat.contains("result") && cat.at("result").is_object()) {
        const json& r = cat.at("result");
        if (r.contains("inconclusive_reason") && r.at("inconclusive_reason").is_string()) {
          reason = r.at("inconclusive_reason").get<std::string>();
        }
      } else {
        throw std::runtime_error("categorical entry without a result record");
      }
      if (reason.empty()) reason = "categorical_bpm_unresolved";
      result.error = json{{"type", "CategoricalInconclusive"}, {"message", reason}};
    }
  } catch (const zelto_cli::InterruptedError&) {
    throw;
  } catch (const std::exception& e) {
    // Cancellations leave the function like interrupts do. Other exceptions clear the track and
    // fill in the error, while log lines collected so far stay in the result.
    if (facade_calls::is_cancellation(e)) throw;
    result.track = nullptr;
    result.error = zelto_cli::error_descriptor(e);
  }
  return result;
}

// The key is the target name given on the worker's command line, where worker_main looks it up.
const TargetTable& production_targets() {
  static const TargetTable table{{"analyze", pool_analyze_one}};
  return table;
}

// ---- Worker process ---------------------------------------------------------------

namespace {

// Ends the worker's whole group (itself and every decoder it started).
extern "C" void end_worker_group(int) { ::kill(0, SIGKILL); }

}  // namespace

void enter_worker_process() {
  const pid_t parent = ::getppid();
  // The worker and its decoders end with the engine, whatever ends it.
  struct sigaction sa{};
  sa.sa_handler = end_worker_group;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before the death signal was requested, in which case the signal would
  // not arrive. The changed parent id reveals this, and the worker ends its group itself.
  if (::getppid() != parent) end_worker_group(0);
  ::signal(SIGPIPE, SIG_IGN);
  // Decoders stay in this worker's group, so ending the group ends them.
  subprocess::set_children_share_group(true);
  // Several workers run side by side: one inference thread each.
  onnx_runtime::set_single_threaded_sessions(true);
  // A worker allocates and frees buffers of whole decoded tracks for every
  // track. Kept in the heap rather than mapped afresh each time, their pages
  // are not faulted in and cleared by the kernel again for each track.
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Limits malloc to one arena, so threads share a single heap instead of each growing its own.
void enter_categorical_process() { ::mallopt(M_ARENA_MAX, 1); }

// The worker's main loop. The first message on standard input is the options, and every later one
// is a task. It returns 2 for missing arguments or an unknown target, 0 when input ends or a null
// task arrives, and 1 when a target throws or the answer cannot be written.
int worker_main(int argc, char** argv, const TargetTable& targets) {
  if (argc < 3) return 2;
  auto target = targets.find(argv[2]);
  if (target == targets.end()) return 2;
  enter_worker_process();

  // One buffer serves all reads, because reading the options may already pull in the first task.
  std::string buffer;
  auto opts = read_message(0, buffer);
  if (!opts) return 0;
  pool_init(*opts);
  while (true) {
    auto task = read_message(0, buffer);
    if (!task || task->is_null()) return 0;
    WorkItem item{task->at("idx").get<std::size_t>(), task->at("path").get<std::string>()};
    // The task's own list is wrapped in the path-keyed form that pool_analyze_one expects. A later
    // task without a list may still find this entry installed, but the lookup is by path, so it
    // does not apply to a different file.
    if (task->contains("needed")) {
      json with_needed = opts->is_object() ? *opts : json::object();
      with_needed["needed_by_path"] = json::object({{item.path, task->at("needed")}});
      pool_init(with_needed);
    }
    WorkResult r;
    try {
      r = target->second(item);
    } catch (const std::exception&) {
      return 1;  // a cancellation or a broken item: no result, the pool reports the track
    }
    // The result is encoded and then cleared before memory is released, so that the track's data
    // is already freed when the release runs.
    const std::string answer = frame(result_message(r));
    r = WorkResult{};
    transient_memory::release_if_freed();
    // With SIGPIPE ignored, a vanished parent shows up here as a failed write and the worker
    // exits.
    if (!write_all(RESULT_FD, answer)) return 1;
  }
}

// ---- The pool ----------------------------------------------------------------------

std::string file_name(const std::string& path) {
  // Text after the last slash: "a/b.mp3" gives "b.mp3", and a path without a slash is returned
  // whole.
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// Moves a descriptor to number 10 or above and closes the original, keeping it clear of 0, 1 and
// 2, which the child's descriptor table uses. The error number is saved first, since close may
// overwrite it.
int high_cloexec(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw std::system_error(err, std::generic_category(), "pipe");
  return moved;
}

}  // namespace

// Creates both pipes and starts the worker on their far ends. The parent keeps the write end for
// tasks and the read end for results; the caller owns both and gives them up through
// stop_worker_process.
WorkerProcess start_worker_process(const std::string& program, const std::string& target,
                                   const std::function<void()>& before_start) {
  int task[2], result[2];
  if (::pipe2(task, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  WorkerProcess process;
  process.task_fd = high_cloexec(task[1]);
  int task_r = high_cloexec(task[0]);
  if (::pipe2(result, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(process.task_fd);
    ::close(task_r);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  process.result_fd = high_cloexec(result[0]);
  int result_w = high_cloexec(result[1]);
  // The parent must not keep these ends. While it held the write end of the result pipe, a dead
  // worker would never show as end of file.
  auto close_child_ends = [&] {
    ::close(task_r);
    ::close(result_w);
  };
  try {
    if (before_start) before_start();
    subprocess::SpawnRequest request;
    request.argv = {program, std::string(zelto_cli::WORKER_ARGUMENT), target};
    // Standard output of a worker goes to standard error: nothing it
    // prints can reach the engine's JSON lines.
    request.fds = {{0, task_r}, {1, 2}, {RESULT_FD, result_w}};
    // A new session makes the worker the leader of its own group, so signalling -pid in
    // stop_worker_process also reaches the decoders it started.
    request.new_session = true;
    process.pid = subprocess::spawn(request);
  } catch (...) {
    close_child_ends();
    ::close(process.task_fd);
    ::close(process.result_fd);
    throw;
  }
  close_child_ends();
  subprocess::register_group(process.pid);
  return process;
}

// Closing the task pipe comes first, so an idle worker sees end of input. The group then gets
// SIGTERM, up to `grace` seconds to end, and SIGKILL in any case, for members that outlive the
// leader. The fields are reset to -1, which makes a second call on the same object do nothing.
void stop_worker_process(WorkerProcess& process, double grace) {
  if (process.task_fd >= 0) ::close(process.task_fd);
  process.task_fd = -1;
  if (process.pid > 0) {
    ::kill(-process.pid, SIGTERM);
    const double give_up = steady_seconds() + grace;
    while (!subprocess::has_exited(process.pid) && steady_seconds() < give_up) ::usleep(2000);
    ::kill(-process.pid, SIGKILL);
    int status = 0;
    while (::waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Members of the group that became ours (this process is their
    // subreaper) are reaped too.
    while (::waitpid(-process.pid, &status, 0) > 0 || errno == EINTR) {
    }
    subprocess::unregister_group(process.pid);
    process.pid = -1;
  }
  if (process.result_fd >= 0) ::close(process.result_fd);
  process.result_fd = -1;
}


namespace {

// The parent's view of one worker. An empty item means the worker is idle, and `started` is
// meaningful only while an item is set.
struct Slot {
  pid_t pid = -1;
  int task_fd = -1;
  int result_fd = -1;
  std::optional<WorkItem> item;
  double started = 0.0;
  std::string buffer;
  bool faulty = false;  // end of its result pipe, or a message that makes no sense
};

// Hands files to the slots and tracks what has been reported. remaining_ equals the number of
// false entries in reported_, and report is the one place that changes both after construction.
class Pool {
 public:
  Pool(const std::vector<std::string>& files, const json& opts, const EmitResult& emit, const PoolConfig& config)
      : files_(files), opts_(opts), emit_(emit), config_(config) {
    // An unset, zero or negative timeout falls back to the resolved default.
    timeout_ = config.timeout && *config.timeout > 0 ? *config.timeout : zelto_cli::resolve_track_timeout();
    clock_ = config.clock ? config.clock : steady_seconds;
    reported_.assign(files.size(), false);
    for (std::size_t i = 0; i < files.size(); ++i) pending_.push_back({i, files[i]});
    remaining_ = files.size();
    // Per-item fields travel with each task; the rest goes to the worker once.
    worker_opts_ = opts.is_object() ? opts : json::object();
    if (worker_opts_.contains("needed_by_path")) {
      needed_by_path_ = worker_opts_["needed_by_path"];
      worker_opts_.erase("needed_by_path");
    }
  }

  // Covers an exception leaving run, for example from the emit callback. After a normal run the
  // slots are already cleared, so this repeat does nothing.
  ~Pool() { stop_all(); }

  void run(int workers) {
    try {
      // At least one worker and no more than there are files: 0 workers for 5 files gives 1, and 8
      // workers for 3 files gives 3.
      const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), files_.size());
      for (std::size_t i = 0; i < count; ++i) slots_.push_back(start_worker());
      for (auto& slot : slots_) assign(slot);
      while (remaining_ > 0) step();
    } catch (const subprocess::SpawnError&) {
      fallback();
    } catch (const std::system_error&) {
      fallback();
    }
    stop_all();
  }

 private:
  Slot start_worker() {
    Slot slot;
    WorkerProcess process = start_worker_process(config_.worker_program, config_.worker_target, config_.before_start);
    slot.pid = process.pid;
    slot.task_fd = process.task_fd;
    slot.result_fd = process.result_fd;
    // A failed write is recorded instead of thrown; once the slot has an item, the next check in
    // step reports that item and replaces the worker.
    if (!write_all(slot.task_fd, frame(worker_opts_))) slot.faulty = true;
    return slot;
  }

  // Gives the slot the next pending item, or marks it idle when none is left. The clock starts
  // before the write, so time spent sending counts towards the deadline.
  void assign(Slot& slot) {
    if (pending_.empty()) {
      slot.item.reset();
      return;
    }
    slot.item = pending_.front();
    pending_.pop_front();
    slot.started = clock_();
    json task = json::object({{"idx", slot.item->idx}, {"path", slot.item->path}});
    if (needed_by_path_.is_object() && needed_by_path_.contains(slot.item->path)) {
      task["needed"] = needed_by_path_.at(slot.item->path);
    }
    if (!write_all(slot.task_fd, frame(task))) slot.faulty = true;  // found dead at the next check
  }

  void stop(Slot& slot) {
    WorkerProcess process{slot.pid, slot.task_fd, slot.result_fd};
    stop_worker_process(process, config_.stop_grace);
    slot.pid = -1;
    slot.task_fd = -1;
    slot.result_fd = -1;
  }

  void stop_all() {
    for (auto& slot : slots_) stop(slot);
  }

  void report(std::size_t idx, const json& track, const std::vector<std::string>& logs,
              const std::optional<zelto_cli::Classified>& failure) {
    // The first report for a track wins. The counters change before emit_ is called, so a callback
    // that throws does not leave the track open for a second report.
    if (reported_[idx]) return;
    reported_[idx] = true;
    --remaining_;
    std::optional<std::string> message, category;
    if (failure) {
      message = failure->message;
      category = failure->code;
    }
    emit_(idx, file_name(files_[idx]), track, logs, message, category);
  }

  // Null and empty objects, arrays or strings mean no error; any other value, including false or
  // 0, counts as one.
  static bool has_error(const json& error) {
    if (error.is_null()) return false;
    if (error.is_object() || error.is_array() || error.is_string()) return !error.empty();
    return true;
  }

  void report_result(const WorkResult& r) {
    std::optional<zelto_cli::Classified> failure;
    if (has_error(r.error)) failure = zelto_cli::classify_analysis_error(r.error);
    report(r.idx, r.track, r.logs, failure);
  }

  // Reads what a slot's worker sent; returns true when a result was taken.
  bool drain(Slot& slot) {
    bool got = false;
    char chunk[65536];
    while (true) {
      ssize_t n = ::read(slot.result_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // EAGAIN: nothing more now
      if (n == 0) {
        // End of file does not skip the loop below, so complete messages the worker sent before it
        // ended are still used.
        slot.faulty = true;
        break;
      }
      slot.buffer.append(chunk, static_cast<std::size_t>(n));
      // A read that does not fill the chunk has most likely emptied the pipe, so another call is
      // spared; later data wakes the next poll.
      if (static_cast<std::size_t>(n) < sizeof chunk) break;
    }
    while (true) {
      std::optional<WorkResult> r;
      try {
        auto m = take_frame(slot.buffer);
        if (!m) break;
        r = parse_result(*m);
      } catch (const std::exception&) {
        slot.faulty = true;  // garbage on the result pipe: the worker is not trusted any more
        break;
      }
      // Compares the index with the slot's current item, so a result for anything else, or for an
      // idle slot, is dropped.
      if (!slot.item || slot.item->idx != r->idx) continue;  // late result of a replaced worker
      // The slot is busy with the next item before the report, so that an
      // error of the report leaves a consistent pool to clean up.
      assign(slot);
      report_result(*r);
      got = true;
    }
    return got;
  }

  // One round of the pool: wait for results, take them, then look for dead or late workers.
  void step() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // Faulty slots are left out, since a pipe at end of file would make every poll return at
      // once.
      if (slots_[i].result_fd >= 0 && !slots_[i].faulty) {
        fds.push_back({slots_[i].result_fd, POLLIN, 0});
        owners.push_back(i);
      }
    }
    const double wait = std::min(POOL_WAIT_SECONDS, timeout_);
    // A tiny timeout such as 0.0004 s would truncate to 0 ms and turn the loop into a busy spin,
    // so the wait is at least 1 ms.
    int ms = std::max(1, static_cast<int>(wait * 1000.0));
    int pr = fds.empty() ? (::usleep(ms * 1000), 0) : ::poll(fds.data(), fds.size(), ms);
    if (pr < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    bool any = false;
    for (std::size_t k = 0; k < fds.size() && pr > 0; ++k) {
      if (fds[k].revents == 0) continue;
      // The read end is made non-blocking before draining, so the read loop in drain ends with
      // EAGAIN when the pipe is empty instead of hanging the pool.
      Slot& slot = slots_[owners[k]];
      ::fcntl(slot.result_fd, F_SETFL, O_NONBLOCK);
      any = drain(slot) || any;
    }
    if (any && remaining_ > 0) return;  // deadlines are looked at when the pipes are quiet
    const double now = clock_();
    for (auto& slot : slots_) {
      if (!slot.item) continue;
      const bool died = slot.faulty || subprocess::has_exited(slot.pid);
      const bool late = now - slot.started >= timeout_;
      if (!died && !late) continue;
      const WorkItem item = *slot.item;
      // A worker that is both dead and late is reported as stopped, not as a time-out.
      auto failure = died ? zelto_cli::classify_analysis_error(json("worker stopped"), false)
                          : zelto_cli::classify_analysis_error(json("timeout"), true);
      // The old worker is stopped before its track is reported, and the replacement starts
      // afterwards. If that start fails, the exception leads to fallback, which skips this track
      // because it is already reported.
      slot.item.reset();
      stop(slot);
      report(item.idx, nullptr, {}, failure);
      slot = start_worker();
      assign(slot);
    }
  }

  // The process machinery failed: the tracks not yet reported run here, one
  // after another, each under the same deadline; a track that passes it is
  // reported as a time-out and its thread is given up.
  void fallback() {
    // Only reported_ decides what is left, so items that workers were still holding are run here
    // as well.
    std::vector<std::size_t> left;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (!reported_[i]) left.push_back(i);
    }
    for (std::size_t idx : left) {
      struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<WorkResult> result;
        std::exception_ptr error;
      };
      // Held jointly by this loop and the thread, because a thread given up on time-out goes on
      // using it after the loop has moved on. For the same reason the thread receives copies of
      // the item, target and options.
      auto shared = std::make_shared<Shared>();
      WorkItem item{idx, files_[idx]};
      WorkerTarget target = config_.sequential_target;
      json opts = opts_;
      std::thread worker([shared, item, target, opts] {
        try {
          // Installs the full options, needed_by_path included, because no per-task message
          // carries the field list here.
          pool_init(opts);
          WorkResult r = target(item);
          std::lock_guard lock(shared->m);
          shared->result = std::move(r);
        } catch (...) {
          std::lock_guard lock(shared->m);
          shared->error = std::current_exception();
        }
        std::lock_guard lock(shared->m);
        shared->done = true;
        shared->cv.notify_all();
      });
      std::unique_lock lock(shared->m);
      // An infinite timeout cannot be converted to a wait duration, so it takes the plain wait.
      const bool finished = std::isinf(timeout_)
                                ? (shared->cv.wait(lock, [&] { return shared->done; }), true)
                                : shared->cv.wait_for(lock, std::chrono::duration<double>(timeout_),
                                                      [&] { return shared->done; });
      if (!finished) {
        lock.unlock();
        worker.detach();
        // Registers a check that answers true for as long as the abandoned thread is still
        // running.
        zelto_cli::add_abandoned_thread([shared] {
          std::lock_guard l(shared->m);
          return !shared->done;
        });
        report(idx, nullptr, {}, zelto_cli::classify_analysis_error(json("timeout"), true));
        continue;
      }
      lock.unlock();
      worker.join();
      // A target lets cancellations and interrupts through, so they surface here on the calling
      // thread and end the remaining work.
      if (shared->error) std::rethrow_exception(shared->error);
      report_result(*shared->result);
    }
  }

  // These four refer to the caller's objects, which must outlive the pool; run_supervised_parallel
  // ensures this by keeping the pool local to the call.
  const std::vector<std::string>& files_;
  const json& opts_;
  const EmitResult& emit_;
  const PoolConfig& config_;
  double timeout_ = 0.0;
  std::function<double()> clock_;
  json worker_opts_;
  json needed_by_path_ = nullptr;
  std::deque<WorkItem> pending_;
  std::vector<bool> reported_;
  std::size_t remaining_ = 0;
  std::vector<Slot> slots_;
};

}  // namespace

// Blocks until each file has been reported or an exception ends the run. An empty list returns
// before any process is started.
void run_supervised_parallel(const std::vector<std::string>& files, const json& opts, int workers,
                             const EmitResult& emit, const PoolConfig& config) {
  if (files.empty()) return;
  Pool pool(files, opts, emit, config);
  pool.run(workers);
}

}  // namespace worker_pool
