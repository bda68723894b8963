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
guint g_limit_timer = 0;

std::string ending_of(int status) {
  if (WIFEXITED(status)) return "the preparation ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "the preparation was ended by signal " + std::to_string(WTERMSIG(status));
  return "the preparation ended";
}

}  // namespace

int prepare_here() {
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
    pid = subprocess::spawn({{"/proc/self/exe", std::string(kPrepareArgument)}, {{1, null}}, true});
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
        if (g_limit_timer != 0) g_source_remove(g_limit_timer);
        g_limit_timer = 0;
        if (*callback) (*callback)(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : ending_of(status));
        delete callback;
      },
      new std::function<void(const std::string&)>(std::move(done)));
  g_limit_timer = g_timeout_add_seconds(kPrepareLimitSeconds, [](gpointer) -> gboolean {
    g_limit_timer = 0;
    if (g_child > 0) ::kill(-g_child, SIGKILL);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void stop() {
  if (g_child > 0) ::kill(-g_child, SIGKILL);
}

}  // namespace media_backend
