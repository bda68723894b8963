// Loaded into the real engine by the writers' tests (LD_PRELOAD), never
// shipped: it stops the process with SIGSTOP right before the first rename or
// link whose target name ends with ZELTO_TEST_STOP_BEFORE, so that a test can
// kill the engine at exactly that point of a write (between the two renames
// of a library commit, before an export's file takes its name) and look at
// what the DJ's folder holds then. Without the variable it only passes the
// calls on.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

std::atomic<bool> g_stopped{false};

void stop_before(const char* target) {
  const char* suffix = getenv("ZELTO_TEST_STOP_BEFORE");
  if (suffix == nullptr || *suffix == '\0' || target == nullptr) return;
  const size_t n = strlen(target);
  const size_t m = strlen(suffix);
  if (n < m || strcmp(target + n - m, suffix) != 0) return;
  if (g_stopped.exchange(true)) return;
  raise(SIGSTOP);
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  stop_before(to);
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  stop_before(to);
  return real(from_dir, from, to_dir, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  stop_before(to);
  return real(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
