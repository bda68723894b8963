/*
 * Runs the start-up steps, brings up the loopback bridge and cleans up when the main window closes
 * or the program ends. setup_app takes its steps in a fixed order, and a missing window, folder or
 * hook skips the step that needs it without stopping the rest. start_bridge has a listening socket
 * and knows its port before it publishes port and token, then hands the socket to the listener on
 * a thread. on_run_event ends the engine children, clears the analysis sessions and, at the final
 * exit, removes the bridge file. The detached threads and the telemetry task hold `app` by
 * reference, so it must outlive them.
 */
#include "shell/lifecycle.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "analysis/analysis_control.hpp"
#include "engine_process/engine_launch.hpp"
#include "shell/bridge_file.hpp"
#include "shell/bridge_status.hpp"
#include "shell/playback_cache.hpp"
#include "shell/service_hooks.hpp"
#include "support/diagnostics_log.hpp"
#include "support/private_files.hpp"
#include "support/support_errors.hpp"
#include "support/telemetry.hpp"

namespace lifecycle {

using Json = nlohmann::json;

// Process-wide flag, false until set; setup_app reads it once, so it has to be set before that
// call.
std::atomic<bool>& start_minimized() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Each timeout is judged by itself: a missing, non-integer or out-of-range value leaves that one
// empty and the other intact. With inactivity_timeout_s 59 and track_timeout_s 7200, the first is
// empty and the second is 7200. Values are refused, not clamped to the limits.
PolicyTimeouts policy_timeouts(const Json& policy) {
  PolicyTimeouts t;
  if (!policy.is_object()) return t;
  auto a = policy.find("analysis");
  if (a == policy.end() || !a->is_object()) return t;
  auto pick = [&](const char* key, std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
    auto it = a->find(key);
    if (it == a->end() || !(it->is_number_integer() || it->is_number_unsigned())) return std::nullopt;
    // Compared while still unsigned, so a number too large for int64 never reaches the signed
    // conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) return std::nullopt;
    const std::int64_t v = it->get<std::int64_t>();
    if (v < lo || v > hi) return std::nullopt;
    return v;
  };
  t.inactivity_timeout_s = pick("inactivity_timeout_s", 60, 3600);
  t.track_timeout_s = pick("track_timeout_s", 60, 7200);
  return t;
}

// Turns an errno value into the stable name that goes into the diagnostic event. On Linux some
// errno names share a value (EAGAIN is EWOULDBLOCK, ENOTSUP is EOPNOTSUPP), so adding the twin as
// a case would not compile.
std::string error_kind_name(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES: case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EWOULDBLOCK: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "QuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: case EOPNOTSUPP: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    case EINPROGRESS: return "InProgress";
    case EMFILE: return "TooManyOpenFiles";
    case EIO: return "InputOutputError";
    default: return "Uncategorized";
  }
}

namespace {

// An empty path stands for "no data folder". Callers must test for it before appending a file
// name, or the result would be a relative path in the working directory.
std::filesystem::path data_dir_or_empty(app_handle::AppHandle& app) {
  try {
    return app.app_data_dir();
  } catch (const std::exception&) {
    return {};
  }
}

// The architecture the program was built for, fixed when it is compiled, not one asked of the
// machine.
std::string processor_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

// The full text goes to the error output and the support error; the diagnostic event carries just
// the stage and the error's kind. The folder is looked up again through data_dir_or_empty because
// its absence may be the very failure reported, in which case the support error is skipped.
void report_bridge_start_failure(app_handle::AppHandle& app, const std::string& stage, int err,
                                 const std::string& text) {
  std::cerr << "mcp bridge " << stage << " error: " << text << "\n";
  const auto dir = data_dir_or_empty(app);
  if (!dir.empty()) support_errors::record_support_error(dir, "ai_bridge", stage + ": " + text);
  // A missing data folder comes from an exception, not a system call, so its kind is fixed
  // whatever `err` holds.
  const Json details = {{"stage", stage}, {"error", stage == "app_data_dir" ? "NotFound" : error_kind_name(err)}};
  diagnostics_log::record_diagnostic_event(dir, "mcp", "mcp_bridge_start_failed", &details);
}

// True means the listener's thread was started, even when the bridge file could not be written;
// false means there is no listening socket and the status is set to failed.
bool start_bridge(app_handle::AppHandle& app, const std::string& app_version, const BridgeListener& listener) {
  bridge_status::set_starting();
  // The bridge runs without its file where the data folder cannot hold one:
  // the window tells its port and token to the DJ's MCP server over the
  // instance socket instead.
  std::filesystem::path dir;
  try {
    dir = app.app_data_dir();
  } catch (const std::exception& e) {
    report_bridge_start_failure(app, "app_data_dir", ENOENT, e.what());
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback only, so other machines cannot connect. Port 0 lets the system choose a free one,
  // which getsockname reads back below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // Address reuse, so that a restart finds the loopback address free even
  // while connections of the previous run linger in TIME_WAIT.
  const int reuse = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  // Takes the error as a value: the reporting and close calls may change errno before it is used
  // for the message.
  const auto cannot_listen = [&](int err) {
    report_bridge_start_failure(app, "bind", err, std::strerror(err));
    bridge_status::set_failed(bridge_status::cannot_listen_message(err));
    if (fd >= 0) ::close(fd);
    return false;
  };
  // The order matters: a failed socket stops the chain before bind, and the port is published only
  // after listen, so a client that reads it early waits in the backlog until the listener accepts.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0)
    return cannot_listen(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
    return cannot_listen(errno);
  bridge_file::BridgeFile file;
  file.port = ntohs(addr.sin_port);
  file.token = bridge_file::random_hex_token();
  file.pid = ::getpid();
  file.app_version = app_version;
  if (!dir.empty()) {
    // write returns an error text, or nothing on success; ownership is recorded only for a file
    // that was really written.
    if (auto err = bridge_file::write(dir, file))
      report_bridge_start_failure(app, "bridge_file", errno, *err);
    else
      bridge_file::set_owner(dir, file.token);
  }
  bridge_status::set_ready(file.port, file.token);
  // The thread takes its own copies of the token and the listener, since the locals end with this
  // function. The descriptor now belongs to the listener; nothing here closes it after this point.
  std::thread([fd, token = file.token, &app, listener] { listener(fd, token, app); }).detach();
  return true;
}

// Returns null when there is no main window. The result of start_bridge is not looked at, so a
// failed bridge does not hold up the later steps.
std::shared_ptr<placement::MainWindowWatcher> setup_app(app_handle::AppHandle& app, const std::string& app_version) {
  // 1. Main window placement.
  std::shared_ptr<placement::MainWindowWatcher> watcher;
  if (app_handle::Window* main = app.window("main")) {
    const auto area = placement::main_window_monitor(*main);
    if (area) {
      try {
        placement::fit_main_window(*main, *area, true);
      } catch (const std::exception& e) {
        std::cerr << "main window layout: " << e.what() << "\n";
      }
    }
    // Made even when no monitor was found or the layout threw; `area` may then be empty.
    watcher = std::make_shared<placement::MainWindowWatcher>(area);
  }
  // 2. Minimized start.
  if (start_minimized().load()) {
    if (auto* splash = app.window("splash")) {
      try { splash->close(); } catch (const std::exception&) {}
    }
    if (auto* main = app.window("main")) {
      // Show and minimize are tried separately, so a failure of the first does not prevent the
      // second.
      try { main->show(); } catch (const std::exception&) {}
      try { main->minimize(); } catch (const std::exception&) {}
    }
  }
  const auto hooks = service_hooks::current();
  // 3. Loopback bridge: only with the AI client integration that serves it;
  // without it a bridge file would send the MCP server to a port nobody
  // answers.
  if (hooks.run_bridge_listener) start_bridge(app, app_version, hooks.run_bridge_listener);
  // 4. Cached connector policy.
  const auto dir = data_dir_or_empty(app);
  if (!dir.empty() && hooks.store_connector_policy) {
    // An unreadable file or invalid JSON leaves the hook uncalled. Valid JSON without usable
    // values, such as [], does call it, with both timeouts empty.
    if (auto text = private_files::read_own_file(dir / std::string(kPolicyFileName))) {
      try {
        const auto t = policy_timeouts(Json::parse(*text));
        hooks.store_connector_policy(t.inactivity_timeout_s, t.track_timeout_s);
      } catch (const std::exception&) {
      }
    }
  }
  // 5. Cache housekeeping on a thread of its own.
  std::filesystem::path local;
  try {
    local = app.app_local_data_dir();
  } catch (const std::exception&) {
  }
  // The sweep needs both folders; its thread gets copies of the paths because it may outlast this
  // function.
  if (!dir.empty() && !local.empty()) std::thread([dir, local] { playback_cache::sweep_app_caches(dir, local); }).detach();
  // 6. Connector patch check, once per process.
  static std::atomic<bool> patch_check_started{false};
  // The hook is tested first, so that a call without one does not use up the flag. exchange
  // returns the old value, so just one caller sees false and starts the thread.
  if (hooks.check_connector_patches && !patch_check_started.exchange(true))
    std::thread([&app, f = hooks.check_connector_patches] { f(app); }).detach();
  // 7. Telemetry: first pass 5 s after start, then 65 s after each pass. The
  // task lives as long as the process, so leaving never waits on an upload.
  static std::atomic<bool> telemetry_started{false};
  if (hooks.flush_telemetry && !telemetry_started.exchange(true))
    new telemetry::TelemetryTask([&app, f = hooks.flush_telemetry] {
      // An exception ends only the pass that threw it and does not reach the task.
      try {
        f(app);
      } catch (const std::exception&) {
      }
    });
  // 8. The start-up event, last.
  // The processors online on the machine, whatever share of them this
  // process may use (the worker counts follow that share, not this figure).
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; the event then reports one processor.
  const Json details = {{"arch", processor_architecture()}, {"logical_cpus", online > 0 ? online : 1}};
  diagnostics_log::record_diagnostic_event(dir, "startup", "app_started", &details);
  return watcher;
}

namespace {

// Can run several times in one shutdown, for a close request, the window's end and the exit, so
// each step has to bear being repeated with nothing left to end.
void kill_children_and_sessions(app_handle::AppHandle& app) {
  const auto hooks = service_hooks::current();
  if (hooks.kill_registered_children) {
    hooks.kill_registered_children();
  } else {
    // Without the engine process layer the only engine child is the one the
    // analysis slot may hold.
    try {
      analysis_control::with_slot([](analysis_control::Slot& s) {
        if (s.child.valid()) engine_launch::end_by_program(static_cast<std::uint32_t>(s.child.pid()));
        s.child.terminate(SIGTERM);
      });
    } catch (const std::exception&) {
    }
  }
  // Comes after the children have been told to end, and is reached even when access to the slot
  // threw.
  analysis_control::clear_analysis_sessions(data_dir_or_empty(app));
}

}  // namespace

void on_run_event(app_handle::AppHandle& app, RunEvent event) {
  switch (event) {
    case RunEvent::MainCloseRequested:
    case RunEvent::MainDestroyed:
    case RunEvent::ExitRequested:
      kill_children_and_sessions(app);
      return;
    // Only the final exit removes the bridge file; after a close or exit request alone it stays in
    // place.
    case RunEvent::Exit:
      kill_children_and_sessions(app);
      bridge_file::remove_owned_file();
      return;
    case RunEvent::Other:
      return;
  }
}

}  // namespace lifecycle
