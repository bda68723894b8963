/*
 * Provides what engine jobs share: captured runs with a time limit, temporary request files, a
 * list of running operations with their progress, and short class names for failures.
 * run_engine_captured fills a Captured, and engine_failure_from_output sorts it by its error text
 * and records it, unless the program itself ended the engine. A RequestFile has to outlive the run
 * that reads it. The operation list and the test settings are global to the process, each behind
 * its own mutex.
 */
#include "engine_jobs.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ai/ai_jobs.hpp"
#include "core/json_input.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "support/recent_jobs.hpp"
#include "support/secure_random.hpp"
#include "support/support_errors.hpp"
#include "support/unitext.hpp"

namespace engine_jobs {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> g_request_counter{0};
// Ids start at 0, so 0 names a real operation and cannot stand for none.
std::atomic<std::uint64_t> g_operation_counter{0};

// The running operations. Never destroyed: a job's thread may end its
// operation after the program's exit has begun destroying static objects.
struct Operations {
  std::mutex mu;
  std::vector<Operation> ops;
  // Raised when an operation begins, ends or advances and lowered by take_operations_changed, so
  // several changes between two calls are reported as one.
  bool changed = false;
};
Operations& operations() {
  static Operations* const ops = new Operations;
  return *ops;
}
std::mutex& g_ops_mu = operations().mu;
std::vector<Operation>& g_ops = operations().ops;
bool& g_ops_changed = operations().changed;

std::mutex g_cfg_mu;
std::optional<std::chrono::milliseconds> g_timeout_override;
std::optional<fs::path> g_temp_base;

// These names are compared with the kind of the current AI job in begin_operation; a name that
// differs there would leave the operation without its job.
const char* kind_name(OperationKind kind) {
  switch (kind) {
    case OperationKind::Analysis: return "analysis";
    case OperationKind::Set: return "set";
    case OperationKind::Export: return "export";
  }
  return "";
}

// Trimming works on decoded code points, so a space of several bytes is removed whole.
std::string trimmed(std::string_view text) {
  const std::u32string t = unitext::decode(text);
  return unitext::encode(unitext::trim(t));
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  secure_random::fill(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The byte is taken as unsigned because a negative char would index before the table. Each byte
  // gives two digits, the high half first: 0xa7 becomes "a7".
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

fs::path temp_base() {
  {
    std::lock_guard lock(g_cfg_mu);
    if (g_temp_base) return *g_temp_base;
  }
  // The error_code form does not throw; a system without a usable temporary folder falls back to
  // /tmp.
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

}  // namespace

// ---- Captured runs -------------------------------------------------------------

std::chrono::milliseconds short_job_timeout() {
  std::lock_guard lock(g_cfg_mu);
  return g_timeout_override.value_or(kShortJobTimeout);
}

void set_short_job_timeout_for_tests(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(g_cfg_mu);
  g_timeout_override = timeout;
}

subprocess::Result run_registered(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                  std::optional<std::chrono::milliseconds> deadline, bool* ended_by_program,
                                  const std::vector<std::pair<int, int>>& handed_fds) {
  subprocess::Options o;
  o.timeout = deadline;
  o.env = env;
  o.handed_fds = handed_fds;
  // Held in the child registry while it runs (the exit handling stops it),
  // and released before it is reaped.
  o.on_started = [](pid_t pid) { engine_launch::register_child_pid(static_cast<std::uint32_t>(pid)); };
  // The registry's entry ends here, so this is the moment to ask whether the program ended the
  // child. The pointer is used while run is at work and must stay valid until it returns; null
  // means the caller does not want to know.
  o.before_reap = [ended_by_program](pid_t pid) {
    const bool ended = engine_launch::release_child_pid(static_cast<std::uint32_t>(pid));
    if (ended_by_program) *ended_by_program = ended;
  };
  return subprocess::run(argv, o);
}

Captured run_engine_captured(const engine_launch::EngineCommand& command) {
  bool ended_by_program = false;
  subprocess::Result r = run_registered(command.argv(), command.environment(), short_job_timeout(), &ended_by_program,
                                      command.handed_fds);
  Captured c;
  c.ended_by_program = ended_by_program;
  c.timed_out = r.timed_out;
  // A timeout is never a normal exit, whatever code came with it. exit_code is 0 in such a case,
  // so it means something only together with exited_normally.
  c.exited_normally = !r.timed_out && r.exit_code >= 0;
  c.exit_code = c.exited_normally ? r.exit_code : 0;
  c.signal = r.term_signal;
  c.out = std::move(r.out);
  c.err = std::move(r.err);
  return c;
}

// ---- Request files ---------------------------------------------------------------

std::string temp_request_path(std::string_view prefix) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  const std::uint64_t counter = g_request_counter.fetch_add(1);
  // The process id separates programs, the time separates a later program with the same id, and
  // the counter separates names made at the same instant: prefix "p" in process 47 gives
  // p_47_<nanoseconds>_0.json. This is a bare name without a folder.
  return std::string(prefix) + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(ns > 0 ? static_cast<std::uint64_t>(ns) : 0) + "_" + std::to_string(counter) + ".json";
}

RequestFileError::RequestFileError(int err, const std::string& message)
    : errors::Error(io_error_class(err), message + ": " + std::strerror(err)), errno_(err) {}

// Each file gets a new folder of its own, which mkdtemp opens to the owner alone. A constructor
// that throws runs no destructor, so each failure below removes what already exists before it
// throws.
RequestFile::RequestFile(std::string_view prefix, std::string_view bytes) {
  std::string pattern = (temp_base() / "zelto-key-job-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so the folder's path is taken from the pattern
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw RequestFileError(errno, "request folder");
  dir_ = pattern;
  std::string name = temp_request_path(prefix);
  // ".json" has 5 characters, so the 16 random digits go in before the extension: p_47_9_0.json
  // becomes p_47_9_0_<digits>.json.
  name.insert(name.size() - 5, "_" + random_hex(8));
  path_ = dir_ / name;
  // O_EXCL refuses a name that already exists, and 0600 leaves the file to its owner.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, because the system calls in remove() may overwrite errno.
    const int err = errno;
    remove();
    throw RequestFileError(err, "request file");
  }
  if (const int err = write_all(fd, bytes)) {
    ::close(fd);
    remove();
    throw RequestFileError(err, "request file");
  }
  // close can report a write error that came late, so its result counts. An interrupted close is
  // accepted, since Linux has released the descriptor by then.
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    remove();
    throw RequestFileError(err, "request file");
  }
}

RequestFile::~RequestFile() { remove(); }

// The file goes first, because rmdir takes only an empty folder. With both paths cleared, the
// destructor does nothing after an explicit call.
void RequestFile::remove() noexcept {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  path_.clear();
  dir_.clear();
}

void set_temp_base_for_tests(std::optional<fs::path> base) {
  std::lock_guard lock(g_cfg_mu);
  g_temp_base = std::move(base);
}

// ---- Operations ------------------------------------------------------------------

std::uint64_t begin_operation(OperationKind kind, std::uint64_t total) {
  // The AI job is read before the registry's lock is taken: the two locks
  // are never held together.
  Operation op;
  op.kind = kind;
  op.total = total;
  // The operation is credited to the AI job only while that job is working and of the same kind;
  // otherwise ai_job and who keep their defaults.
  if (const auto job = ai_jobs::current_ai_job(); job && job->state == "working" && job->kind == kind_name(kind)) {
    op.ai_job = job->id;
    op.who = job->who;
  }
  std::lock_guard lock(g_ops_mu);
  // The id is drawn under the lock, so the list stays in rising id order with the newest operation
  // last.
  op.id = g_operation_counter.fetch_add(1);
  g_ops.push_back(std::move(op));
  g_ops_changed = true;
  return g_ops.back().id;
}

void end_operation(std::uint64_t id) {
  std::lock_guard lock(g_ops_mu);
  // An id that is unknown or already ended removes nothing and reports no change.
  if (std::erase_if(g_ops, [&](const Operation& op) { return op.id == id; }) != 0) g_ops_changed = true;
}

std::vector<std::pair<std::uint64_t, OperationKind>> running_operations() {
  std::lock_guard lock(g_ops_mu);
  std::vector<std::pair<std::uint64_t, OperationKind>> out;
  for (const Operation& op : g_ops) out.emplace_back(op.id, op.kind);
  return out;
}

std::vector<Operation> operation_entries() {
  std::lock_guard lock(g_ops_mu);
  // Returns a copy, so the caller reads it without holding the lock.
  return g_ops;
}

bool advance_newest_operation(OperationKind kind,
                              const std::function<bool(std::uint64_t& done, std::uint64_t& total)>& advance) {
  std::lock_guard lock(g_ops_mu);
  // Searched from the back, where the newest operations are. advance changes the two numbers in
  // place while the lock is held, so it must not call back into the operation functions: the mutex
  // is not recursive.
  for (auto it = g_ops.rbegin(); it != g_ops.rend(); ++it) {
    if (it->kind != kind) continue;
    // A refusal ends the search; older operations of the same kind are not tried.
    if (!advance(it->done, it->total)) return false;
    g_ops_changed = true;
    return true;
  }
  return false;
}

bool take_operations_changed() {
  std::lock_guard lock(g_ops_mu);
  // Read and cleared under one lock, so a change made in between is not lost.
  return std::exchange(g_ops_changed, false);
}

// ---- Failures ----------------------------------------------------------------------

std::string classify_engine_error(std::string_view text) {
  struct Row {
    const char* cls;
    std::vector<std::string_view> fragments;
  };
  // The rows are tried in order and the first fragment found decides: a text with both
  // "memoryerror" and "permission denied" is out_of_memory. Fragments must be lower case, because
  // the text is lowered before the search.
  static const std::vector<Row> kRows = {
      {"out_of_memory",
       {"memoryerror", "unable to allocate", "cannot allocate memory", "out of memory", "paging file is too small",
        "winerror 1455", "[errno 12]", "bad_alloc"}},
      {"disk_full",
       {"no space left on device", "[errno 28]", "winerror 112", "enospc", "not enough space on the disk",
        "disk quota exceeded"}},
      {"permission_denied",
       {"permissionerror", "permission denied", "access is denied", "acceso denegado", "[winerror 5]", "[errno 13]"}},
      {"not_found",
       {"filenotfounderror", "no such file or directory", "cannot find the path", "cannot find the file",
        "[winerror 2]", "[winerror 3]", "[errno 2]"}},
  };
  const std::string lower = unitext::encode(unitext::lower(unitext::decode(text)));
  for (const Row& row : kRows)
    for (std::string_view f : row.fragments)
      if (lower.find(f) != std::string::npos) return row.cls;
  return "engine_crashed";
}

std::string engine_failure_message(const fs::path& app_data_dir, std::string_view area,
                                   const std::optional<std::string>& key, std::string_view stderr_text,
                                   bool exited_normally, int exit_code, bool ended_by_program) {
  // Whatever the engine wrote as it was stopped, its end was ours.
  if (ended_by_program) return std::string(area) + "_cancelled";
  const std::string cls = classify_engine_error(stderr_text);
  // Without a normal exit there is no code to show, and the first line reads like "out_of_memory
  // (exit -)".
  const std::string exit_text = exited_normally ? std::to_string(exit_code) : std::string("-");
  const std::string message = cls + " (exit " + exit_text + ")\n" + trimmed(stderr_text);
  // Both keepers scrub the text (paths, names, tokens) before it is stored.
  support_errors::record_support_error(app_data_dir, area, message);
  // Without a key the failure is kept in the support record alone. The caller gets just the class,
  // not the full message.
  if (key) record_engine_failure(app_data_dir, *key, message);
  return cls;
}

std::string engine_failure_from_output(const fs::path& app_data_dir, std::string_view area,
                                       const std::optional<std::string>& key, const Captured& output) {
  return engine_failure_message(app_data_dir, area, key, stderr_tail(output.err), output.exited_normally,
                                output.exit_code, output.ended_by_program);
}

void record_engine_failure(const fs::path& app_data_dir, std::string_view key, std::string_view message) {
  try {
    recent_jobs::record_engine_failure(app_data_dir, key, message);
  } catch (const std::exception&) {
    // The stash never fails a job.
  }
}

// Finds the error an engine reports on its output: {"error":"x"} gives x. A null, a blank text, a
// missing field or output that is not one JSON object gives nothing.
std::optional<std::string> engine_output_error(std::string_view stdout_bytes) {
  const std::string text = trimmed(engine_launch::lossy_text(stdout_bytes));
  nlohmann::json v;
  try {
    v = json_input::parse_with_bytes(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find("error");
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if (trimmed(s).empty()) return std::nullopt;
    return s;
  }
  // Values of other types are errors too and come back as JSON text, so {"error":{"code":3}} gives
  // {"code":3}.
  return textfmt::dump_json(*it, textfmt::kCompactStyle);
}

// Uses the class names of classify_engine_error, so a failed system call and a failed engine read
// alike to the caller.
std::string io_error_class(int err) {
  if (err == ENOSPC || err == EDQUOT) return "disk_full";
  if (err == ENOMEM) return "out_of_memory";
  if (err == EACCES || err == EPERM) return "permission_denied";
  if (err == ENOENT) return "not_found";
  return "engine_crashed";
}

// Returns 0 or an errno value. write may take fewer bytes than offered, so the loop goes on from
// done: if 4 of 10 bytes are taken, the next call offers 6.
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing without an error would repeat forever, so it is reported as EIO.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string stderr_tail(std::string_view err) {
  // The end of the text is kept and the beginning dropped. The cut can fall inside a character of
  // several bytes, so the decoding has to cope with a broken start.
  if (err.size() > kFailureTailBytes) err.remove_prefix(err.size() - kFailureTailBytes);
  return engine_launch::lossy_text(err);
}

// Turns a failed lookup into an empty path, which the caller has to expect.
fs::path data_dir_or_empty(app_handle::AppHandle& app) {
  try {
    return app.app_data_dir();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace engine_jobs
