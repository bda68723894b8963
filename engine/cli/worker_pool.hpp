// The supervised worker pool of the direct analysis, and the per-track
// worker that runs inside each worker process.
//
// Workers are this same program started again (`/proc/self/exe` and the
// hidden worker argument), each the leader of its own session and process
// group, so that ending the group ends the worker with every decoder it
// started. The pool hands one track at a time to each worker over the
// worker's task pipe and reads results from the worker's own result pipe
// (descriptor 3 in the worker); messages are a 4-byte big-endian length and
// a CBOR body, so paths that are not valid UTF-8 travel byte for byte.
//
// Every track is reported exactly once: by its result, as a time-out when it
// passes its deadline, or as a failure when its worker dies or talks
// nonsense. Stopping a worker sends SIGTERM to its group, then SIGKILL after
// a short grace, and reaps everything. When workers cannot be started at
// all, the remaining tracks run in this process, under the same deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace worker_pool {

using json = nlohmann::ordered_json;

inline constexpr double POOL_WAIT_SECONDS = 0.1;          // s, longest wait for a result
inline constexpr double STOP_GRACE_SECONDS = 2.0;          // s, SIGTERM before SIGKILL
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64u << 20;  // larger frames are a protocol fault
inline constexpr int RESULT_FD = 3;                        // worker side of its result pipe

struct WorkItem {
  std::size_t idx = 0;
  std::string path;
};

// One answer per work item: the track record (null when the analysis
// failed), the log lines, and null or the error descriptor.
struct WorkResult {
  std::size_t idx = 0;
  json track = nullptr;
  std::vector<std::string> logs;
  json error = nullptr;
};

// ---- The per-track worker ------------------------------------------------------

// Installs the worker options record of this process (null or empty: every
// key takes its default).
void pool_init(const json& opts);
const json& installed_options();

// The analysis of one file behind pool_analyze_one. Replaceable for tests
// (ScopedAnalyzeTrack); by default the analysis facade's analyze_track.
// `needed` is null (every field) or the list of fields to compute.
struct AnalyzeCall {
  std::string path;
  std::function<void(const std::string&)> log_fn;
  json trust_tags, analysis_policy, audio_engine, bpm_source, key_source, energy_source;
  std::optional<std::vector<std::string>> needed;
  json categorical;  // model_directory, model_identity, runtime_revision: only for "categorical"
  std::function<void(const json&)> progress;
  std::function<bool()> cancelled;
};
using AnalyzeTrackFn = std::function<json(const AnalyzeCall&)>;

class ScopedAnalyzeTrack {
 public:
  explicit ScopedAnalyzeTrack(AnalyzeTrackFn fn);
  ~ScopedAnalyzeTrack();
  ScopedAnalyzeTrack(const ScopedAnalyzeTrack&) = delete;
  ScopedAnalyzeTrack& operator=(const ScopedAnalyzeTrack&) = delete;

 private:
  AnalyzeTrackFn previous_;
};

// Analyses one work item with the installed options; every ordinary failure
// becomes an error descriptor. A cancellation passes through.
WorkResult pool_analyze_one(const WorkItem& item);

// Callbacks for the categorical engine, which runs in the command's own
// process (they never cross to a worker).
void set_categorical_callbacks(std::function<void(const json&)> progress, std::function<bool()> cancelled);

// Set-up of the command's own process before it analyses categorical tracks
// one after another: threads started from then on share the main heap arena.
// A track's feature and track threads free their buffers into the arena they
// were given, and a thread arena keeps the freed top of its heap for good, so
// each track would leave the process heavier; in the one arena,
// transient_memory::release after each track gives it back.
void enter_categorical_process();

// ---- Worker processes -----------------------------------------------------------

// Named worker functions: a worker process is told the name, never the code.
using WorkerTarget = std::function<WorkResult(const WorkItem&)>;
using TargetTable = std::map<std::string, WorkerTarget>;

// {"analyze": pool_analyze_one}
const TargetTable& production_targets();

// Set-up of a worker process: it ends its whole group on SIGTERM and when
// its parent dies, ignores SIGPIPE, and keeps its children in its group.
void enter_worker_process();

// The worker process: argv = {program, WORKER_ARGUMENT, target name}. Reads
// the options and then work items from standard input, answers each on
// descriptor 3, and returns 0 at the end of its input or on the stop
// sentinel (null).
int worker_main(int argc, char** argv, const TargetTable& targets);

// ---- Messages and worker processes -------------------------------------------------

// One message as its frame: 4-byte big-endian length, then the CBOR body.
std::string frame(const json& message);
// Takes one whole message off the front of `buffer`. No value while it is
// incomplete; throws std::runtime_error for a frame that cannot be a message.
std::optional<json> take_frame(std::string& buffer);
// Blocking read of one message; no value at the end of input.
std::optional<json> read_message(int fd, std::string& buffer);
// Writes everything; false when the reader has gone.
bool write_all(int fd, const std::string& data);

// A running worker process: its pid (also its process group), the pipe that
// takes its tasks and the pipe of its results (read side, close-on-exec).
struct WorkerProcess {
  int pid = -1;
  int task_fd = -1;
  int result_fd = -1;
};

// Starts `program` with the hidden worker argument and `target`, leader of
// its own session and group, registered for a fast exit. Throws
// subprocess::SpawnError or std::system_error.
WorkerProcess start_worker_process(const std::string& program, const std::string& target,
                                   const std::function<void()>& before_start = {});

// Closes its task pipe, sends SIGTERM to its group, SIGKILL after `grace`
// seconds, reaps the worker and every member of its group, closes its
// result pipe. Safe on a process already stopped.
void stop_worker_process(WorkerProcess& process, double grace);

// ---- The pool ----------------------------------------------------------------------

// Called once per reported file, on the pool's thread: index, file name
// (last path component), track record or null, log lines, message and code
// (both absent when the track succeeded).
using EmitResult = std::function<void(std::size_t idx, const std::string& name, const json& track,
                                      const std::vector<std::string>& logs, const std::optional<std::string>& message,
                                      const std::optional<std::string>& category)>;

struct PoolConfig {
  std::optional<double> timeout;  // s; absent or zero: ZELTO_TRACK_TIMEOUT_SECONDS
  std::string worker_program = "/proc/self/exe";
  std::string worker_target = "analyze";
  std::function<void()> before_start;
  WorkerTarget sequential_target = pool_analyze_one;
  double stop_grace = STOP_GRACE_SECONDS;                       // s
  std::function<double()> clock;                                 // monotonic seconds; default steady_clock
};

// Runs every file once through the workers and reports it through `emit`.
// `opts` is the worker options record; its `needed_by_path` is applied per
// item. Returns when every file was reported; an error of `emit` ends the
// run after every worker was stopped.
void run_supervised_parallel(const std::vector<std::string>& files, const json& opts, int workers,
                             const EmitResult& emit, const PoolConfig& config = {});

// The last path component of a path text.
std::string file_name(const std::string& path);

}  // namespace worker_pool
