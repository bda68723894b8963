#include "prepare_run.hpp"

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "analysis/analysis_control.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "engine_process/engine_jobs.hpp"
#include "engine_process/engine_launch.hpp"
#include "engine_process/engine_location.hpp"
#include "shell/service_hooks.hpp"
#include "support/support_errors.hpp"
#include "support/unitext.hpp"

namespace prepare_run {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr textfmt::JsonStyle kSortedCompact{",", ":", false, true, -1};

// One item from the standard-output reader: a line, or a line that could not
// be read or decoded.
struct ReadFailure {};
using Item = std::variant<std::string, ReadFailure>;

// The unbounded queue from the reader thread to the run.
class LineChannel {
 public:
  bool send(Item item) {
    std::lock_guard lock(mu_);
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mu_);
    sender_done_ = true;
    cv_.notify_one();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    items_.clear();
  }
  enum class Got { Item, Closed, TimedOut };
  // Waits at most `limit` (nothing queued and limit <= 0: no wait).
  Got receive(std::chrono::milliseconds limit, Item& out) {
    std::unique_lock lock(mu_);
    if (limit.count() > 0)
      cv_.wait_for(lock, limit, [&] { return !items_.empty() || sender_done_; });
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Got::Item;
    }
    return sender_done_ ? Got::Closed : Got::TimedOut;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool sender_done_ = false;
  bool receiver_gone_ = false;
};

// Reads `fd` as lines (the last one may lack its "\n"); closes it at the end.
void read_lines(int fd, std::shared_ptr<LineChannel> channel) {
  std::string pending;
  char buf[8192];
  bool open = true;
  auto deliver = [&](std::string line) {
    const bool text = engine_launch::is_utf8(line);
    open = channel->send(text ? Item(std::move(line)) : Item(ReadFailure{}));
    return open;
  };
  while (open) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      open = channel->send(ReadFailure{});
      break;
    }
    if (got == 0) break;
    pending.append(buf, static_cast<std::size_t>(got));
    engine_launch::take_lines(pending, deliver);
  }
  if (open && !pending.empty()) deliver(std::move(pending));
  ::close(fd);
  channel->close_sender();
}

// Waits for the child to end without reaping it. With a grace, the group
// is killed outright once the grace has passed.
void await_exit(pid_t pid, std::optional<std::chrono::milliseconds> grace) {
  const auto kill_at = grace ? SteadyClock::now() + *grace : SteadyClock::time_point::max();
  bool killed = false;
  while (!subprocess::has_exited(pid)) {
    if (!killed && SteadyClock::now() >= kill_at) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Ends what is left of the child's group (the group id is still the
// child's own while it is unreaped), then reaps it. The wait status, or
// nothing when the wait failed.
std::optional<int> reap(pid_t pid, bool registered) {
  ::kill(-pid, SIGKILL);
  if (registered) engine_launch::release_child_pid(static_cast<std::uint32_t>(pid));
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return std::nullopt;
  }
}

std::filesystem::path data_dir(app_handle::AppHandle& app) { return engine_jobs::data_dir_or_empty(app); }

[[noreturn]] void start_failed(app_handle::AppHandle& app, const SessionPaths& session, const std::string& reason,
                               const std::string& code) {
  const std::string message = "engine start failed: " + reason;
  const auto dir = data_dir(app);
  support_errors::record_support_error(dir, "analysis", message);
  engine_jobs::record_engine_failure(dir, session.session_id, message);
  throw PrepareError(code);
}

bool is_forwarded(const Json& v) {
  if (!v.is_object()) return false;
  const auto it = v.find("event");
  if (it == v.end() || !it->is_string()) return false;
  const auto& e = it->get_ref<const std::string&>();
  return e == "connector_status" || e == "prepare_progress" || e == "phase_a_progress" || e == "prepared";
}

}  // namespace

bool is_activity_event(const Json& line) {
  if (!line.is_object()) return false;
  const auto it = line.find("event");
  if (it == line.end() || !it->is_string()) return false;
  static const char* const kEvents[] = {"start",           "error", "done", "progress", "prepared", "phase_a",
                                        "heartbeat",       "phase_a_progress", "connector_status",
                                        "prepare_progress"};
  const auto& e = it->get_ref<const std::string&>();
  for (const char* k : kEvents)
    if (e == k) return true;
  return false;
}

std::chrono::milliseconds inactivity_limit(std::optional<std::int64_t> policy_seconds) {
  std::int64_t s = kDefaultInactivitySeconds;
  if (policy_seconds && *policy_seconds >= kMinPolicyInactivitySeconds && *policy_seconds <= kMaxPolicyInactivitySeconds)
    s = *policy_seconds;
  return std::chrono::seconds(s);
}

std::optional<std::int64_t> policy_inactivity_seconds() {
  const auto hooks = service_hooks::current();
  if (!hooks.policy_analysis_timeouts) return std::nullopt;
  try {
    return hooks.policy_analysis_timeouts().first;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Control slot_control(std::uint64_t run_token) {
  Control c;
  c.attach_child = [run_token](pid_t pid) -> std::optional<std::string> {
    std::optional<std::string> code;
    try {
      analysis_control::with_slot([&](analysis_control::Slot& slot) {
        if (run_token == 0 || slot.run_token != run_token) {
          code = "analysis_session_stale";
          return;
        }
        slot.child = child_handle::ChildHandle(pid);
      });
    } catch (const analysis_control::ControlError& e) {
      return std::string(e.what());
    }
    return code;
  };
  c.cancelled = [run_token] {
    bool cancelled = false;
    try {
      analysis_control::with_slot(
          // A cancel clears the slot of its run and keeps only the flag.
          [&](analysis_control::Slot& slot) {
            cancelled = slot.cancelled &&
                        (slot.run_token == run_token || slot.phase == analysis_control::Phase::Idle);
          });
    } catch (const std::exception&) {
    }
    return cancelled;
  };
  c.detach_child = [run_token] {
    try {
      analysis_control::with_slot([&](analysis_control::Slot& slot) {
        if (slot.run_token == run_token) slot.child = child_handle::ChildHandle();
      });
    } catch (const std::exception&) {
    }
  };
  return c;
}

Json run_prepare_engine(app_handle::AppHandle& app, const SessionPaths& session,
                        const std::optional<std::string>& patch_folder, const Control& control,
                        const Options& options) {
  // 1-2. The command.
  engine_launch::EngineCommand cmd;
  try {
    cmd = engine_launch::engine_command(app, patch_folder);
  } catch (const engine_location::LocationError& e) {
    start_failed(app, session, e.what(), e.what());
  }
  cmd.arg("prepare-analysis").arg("--request-file").arg(session.request.string());
  cmd.arg("--output-file").arg(session.output.string());

  // 3. Start it, leading a new process group, both outputs as pipes.
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) start_failed(app, session, std::strerror(errno), "spawn_failed");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    start_failed(app, session, std::strerror(e), "spawn_failed");
  }
  pid_t pid = -1;
  try {
    subprocess::SpawnRequest req;
    req.argv = cmd.argv();
    req.fds = {{1, out[1]}, {2, err[1]}};
    req.env = cmd.environment();
    pid = subprocess::spawn(req);
  } catch (const subprocess::SpawnError& e) {
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    start_failed(app, session, std::strerror(e.sys_errno()), "spawn_failed");
  }
  ::close(out[1]);
  ::close(err[1]);

  // 4. Into the analysis control slot, unless the slot has moved on.
  std::optional<std::string> refused;
  try {
    refused = control.attach_child(pid);
  } catch (const std::exception&) {
    refused = "analysis_control_unavailable";
  }
  if (refused) {
    engine_launch::terminate_process(static_cast<std::uint32_t>(pid));
    ::close(out[0]);
    ::close(err[0]);
    await_exit(pid, options.terminate_grace);
    reap(pid, false);
    throw PrepareError(*refused);
  }

  // 5-6. The readers, then the registry.
  auto channel = std::make_shared<LineChannel>();
  auto stderr_text = std::make_shared<std::promise<std::string>>();
  std::future<std::string> stderr_future = stderr_text->get_future();
  std::thread out_reader, err_reader;
  try {
    out_reader = std::thread(read_lines, out[0], channel);
  } catch (const std::system_error&) {
    ::close(out[0]);
    ::close(err[0]);
    engine_launch::terminate_process(static_cast<std::uint32_t>(pid));
    await_exit(pid, options.terminate_grace);
    reap(pid, false);
    control.detach_child();
    start_failed(app, session, "cannot start the output reader", "spawn_failed");
  }
  try {
    err_reader = std::thread([fd = err[0], stderr_text] { stderr_text->set_value(engine_launch::engine_stderr_reader(fd)); });
  } catch (const std::system_error&) {
    ::close(err[0]);
    stderr_text->set_value({});
  }
  engine_launch::register_child_pid(static_cast<std::uint32_t>(pid));

  // 7-8. Read until the output ends, the engine falls silent or a line is bad.
  const auto limit = options.inactivity ? *options.inactivity : inactivity_limit(policy_inactivity_seconds());
  auto last_activity = SteadyClock::now();
  std::optional<std::string> code;
  bool terminated = false;
  std::vector<Json> lines;
  auto stop = [&](const char* c) {
    code = c;
    engine_launch::terminate_process(static_cast<std::uint32_t>(pid));
    terminated = true;
  };
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (SteadyClock::now() - last_activity));
    Item item;
    const auto got = channel->receive(left, item);
    if (got == LineChannel::Got::Closed) break;
    if (got == LineChannel::Got::TimedOut) {
      stop("analysis_prepare_inactivity_timeout");
      break;
    }
    if (std::holds_alternative<ReadFailure>(item)) {
      stop("prepared_contract_invalid");
      break;
    }
    Json v;
    try {
      v = Json::parse(std::get<std::string>(item));
    } catch (const std::exception&) {
      stop("prepared_contract_invalid");
      break;
    }
    if (is_activity_event(v)) last_activity = SteadyClock::now();
    if (is_forwarded(v)) app.emit_all(kProgressEvent, Json(textfmt::dump_json(v, kSortedCompact)));
    lines.push_back(std::move(v));
  }
  channel->close_receiver();

  // 9. Wait for the engine. One that closed its output but keeps running
  // gets the inactivity limit to end before it is killed.
  await_exit(pid, terminated ? options.terminate_grace : limit);
  const std::optional<int> status = reap(pid, true);
  control.detach_child();
  if (!status) {
    out_reader.detach();
    if (err_reader.joinable()) err_reader.detach();
    throw PrepareError("analysis_prepare_failed");
  }
  out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  const std::string stderr_tail = stderr_future.get();

  // 10. The result. A cancellation is the user's, not an engine failure.
  bool cancelled = false;
  try {
    cancelled = control.cancelled();
  } catch (const std::exception&) {
  }
  if (cancelled) throw PrepareError("analysis_cancelled");
  if (code) throw PrepareError(*code);
  const bool normal = WIFEXITED(*status);
  const int exit_code = normal ? WEXITSTATUS(*status) : 0;
  if (!normal || exit_code != 0)
    throw PrepareError(engine_jobs::engine_failure_message(data_dir(app), "analysis", session.session_id, stderr_tail,
                                                           normal, exit_code));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto ev = it->find("event");
    if (ev == it->end() || !ev->is_string() || *ev != "prepared") continue;
    const auto summary = it->find("summary");
    if (summary == it->end() || !summary->is_object()) throw PrepareError("prepared_contract_invalid");
    const auto schema = summary->find("schema");
    if (schema == summary->end() || !schema->is_string() || *schema != kSummarySchema)
      throw PrepareError("prepared_contract_invalid");
    Json result = *summary;
    result.erase("tracks");
    return result;
  }
  throw PrepareError("prepared_contract_invalid");
}

Json run_prepare_engine(app_handle::AppHandle& app, std::uint64_t run_token, const SessionPaths& session,
                        const std::optional<std::string>& patch_folder) {
  return run_prepare_engine(app, session, patch_folder, slot_control(run_token));
}

}  // namespace prepare_run
