#include "shell/media_backend.hpp"

#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <glib.h>
#include <gst/gst.h>

#include "core/subprocess.hpp"

namespace media_backend {
namespace {

// The running child (its pid leads its process group), or -1. Main thread only.
pid_t g_child = -1;
bool g_started = false;

std::string ending_of(int status) {
  if (WIFEXITED(status)) return "the preparation ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "the preparation was ended by signal " + std::to_string(WTERMSIG(status));
  return "the preparation ended";
}

}  // namespace

std::optional<unsigned> parse_limit(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > kPrepareLimitSeconds) return std::nullopt;
  return value;
}

namespace {

// The child leads its own process group, and the backend's plugin scanner
// runs in it: ending the group ends both.
extern "C" void end_own_group(int) { ::kill(0, SIGKILL); }

}  // namespace

int prepare_here(unsigned limit_seconds) {
  // The group that the limit and the parent's end kill is this child's own.
  if (::getpgrp() != ::getpid()) ::setpgid(0, 0);
  struct sigaction sa {};
  sa.sa_handler = end_own_group;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGALRM}) ::sigaction(sig, &sa, nullptr);
  // The parent's end reaches the child as SIGTERM: the program starts every
  // child so (see subprocess::set_children_end_with_process).
  ::alarm(limit_seconds);
  GError* error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) return 0;
  std::cerr << "media backend: " << (error ? error->message : "it did not start") << "\n";
  if (error) g_error_free(error);
  return 1;
}

void prepare_in_background(std::function<void(const std::string& error)> done) {
  if (g_started) return;
  g_started = true;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = -1;
  try {
    pid = subprocess::spawn(
        {{"/proc/self/exe", std::string(kPrepareArgument), std::to_string(kPrepareLimitSeconds)}, {{1, null}}, true});
  } catch (const std::exception& e) {
    if (null >= 0) ::close(null);
    if (done) done(e.what());
    return;
  }
  if (null >= 0) ::close(null);
  g_child = pid;
  subprocess::register_group(pid);
  g_child_watch_add(
      pid,
      [](GPid ended, gint status, gpointer data) {
        auto* callback = static_cast<std::function<void(const std::string&)>*>(data);
        subprocess::unregister_group(ended);
        g_spawn_close_pid(ended);
        g_child = -1;
        if (*callback) (*callback)(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : ending_of(status));
        delete callback;
      },
      new std::function<void(const std::string&)>(std::move(done)));
}

void stop() {
  if (g_child > 0) ::kill(-g_child, SIGKILL);
}

}  // namespace media_backend
