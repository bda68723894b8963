// Loaded into the real engine by the writers' tests (LD_PRELOAD), never
// shipped: it stops the process with SIGSTOP right before the first rename or
// link whose target name ends with ZELTO_TEST_STOP_BEFORE (a value ending in
// "/": whose target lies directly in a folder whose path ends so), so that a
// test can kill the engine at exactly that point of a write (between the two
// renames of a library commit, before an export's file or a backup takes its
// name) and look at what the DJ's folder holds then. Without the variable it
// only passes the calls on.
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
  size_t n = strlen(target);
  const size_t m = strlen(suffix);
  if (suffix[m - 1] == '/') {
    const char* slash = strrchr(target, '/');
    if (slash == nullptr) return;
    n = static_cast<size_t>(slash - target) + 1;  // the target's folder, with its "/"
  }
  if (n < m || strncmp(target + n - m, suffix, m) != 0) return;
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

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  stop_before(to);
  return real(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  stop_before(to);
  return real(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
