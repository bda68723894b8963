// Loaded into the real engine by the writers' tests (LD_PRELOAD), never
// shipped: it stops the process with SIGSTOP right before the first rename or
// link whose target name ends with ZELTO_TEST_STOP_BEFORE (a value ending in
// "/": whose target lies directly in a folder whose path ends so), so that a
// test can kill the engine at exactly that point of a write (between the two
// renames of a library commit, before an export's file or a backup takes its
// name) and look at what the DJ's folder holds then. With
// ZELTO_TEST_STOP_AFTER_REMOVE it stops the same way right after the first
// removal (unlink, unlinkat, rmdir, remove) of an entry whose full path holds
// that text. With ZELTO_TEST_CLOCK_AT (seconds since 1970) time() answers that
// second for the whole run: a clock held in one second. Without the variables
// it only passes the calls on. ZELTO_TEST_STOP_AFTER does what
// ZELTO_TEST_STOP_BEFORE does, right after the rename or link instead.
// ZELTO_TEST_STOP_AFTER_OPEN stops right after the first open for writing
// (not creating) of a file whose path ends with that text: the engine's
// first read-write connection on a database, just opened, before it has
// read or locked anything. ZELTO_TEST_STOP_AFTER_CREATE stops right after
// the first file created (an open or openat with O_CREAT that succeeds)
// whose path ends with that text: an export's temporary file, made and not
// yet written. ZELTO_TEST_STOP_BEFORE_LOCK stops right before the first lock
// taken (a read or write lock by fcntl) on a file whose path ends with that
// text: a reader that has opened a database, on its way to SQLite's shared
// lock on it. ZELTO_TEST_STOP_AT_CALL="<before|after> <kind> <n> <path>"
// stops right before, or right after, the n-th call of a kind (write:
// write, pwrite, writev; sync: fsync, fdatasync; truncate: ftruncate;
// remove: unlink, unlinkat; lock: a read or write lock taken by fcntl;
// rename: rename, renameat, renameat2, by the new name) on the file at that
// full path (a path holding "*": a pattern, fnmatch's, "*" any text, "/"
// included, so that one ending in "*" names every path it begins, such as a
// temporary file's of a random name): a step of SQLite's own commit (its journal's sync,
// a page write into the database, the database's sync, the journal's
// removal), or a connection holding the lock it has just taken on a file
// (the log index's, while it opens the index).
#include <dlfcn.h>
#include <fnmatch.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> g_stopped{false};

void stop_at(const char* variable, const char* target) {
  const char* suffix = getenv(variable);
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

void stop_before(const char* target) { stop_at("ZELTO_TEST_STOP_BEFORE", target); }
void stop_after(const char* target) { stop_at("ZELTO_TEST_STOP_AFTER", target); }

// The full path of `name` taken from the folder `dir` (AT_FDCWD or a descriptor).
std::string at_path(int dir, const char* name) {
  if (name == nullptr) return {};
  if (name[0] == '/') return name;
  char buf[PATH_MAX];
  if (dir == AT_FDCWD) return std::string(getcwd(buf, sizeof buf) ? buf : "") + "/" + name;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t n = readlink(link, buf, sizeof buf - 1);
  return (n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string()) + "/" + name;
}

std::atomic<bool> g_stopped_removing{false};

void stop_after_removing(const std::string& path) {
  const char* part = getenv("ZELTO_TEST_STOP_AFTER_REMOVE");
  if (part == nullptr || *part == '\0' || path.find(part) == std::string::npos) return;
  if (g_stopped_removing.exchange(true)) return;
  raise(SIGSTOP);
}

std::atomic<bool> g_stopped_opening{false};

void stop_after_opening(const char* path, int flags) {
  const char* suffix = getenv("ZELTO_TEST_STOP_AFTER_OPEN");
  if (suffix == nullptr || *suffix == '\0' || path == nullptr) return;
  if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_CREAT)) return;
  const size_t n = strlen(path), m = strlen(suffix);
  if (n < m || strcmp(path + n - m, suffix) != 0) return;
  if (g_stopped_opening.exchange(true)) return;
  raise(SIGSTOP);
}

std::atomic<bool> g_stopped_creating{false};

void stop_after_creating(const std::string& path, int flags) {
  const char* suffix = getenv("ZELTO_TEST_STOP_AFTER_CREATE");
  if (suffix == nullptr || *suffix == '\0' || !(flags & O_CREAT)) return;
  const size_t m = strlen(suffix);
  if (path.size() < m || path.compare(path.size() - m, m, suffix) != 0) return;
  if (g_stopped_creating.exchange(true)) return;
  raise(SIGSTOP);
}

// Whether `cmd` takes a read or write lock (not a test, not an unlock).
bool takes_lock(int cmd, const void* arg) {
  bool setting = cmd == F_SETLK || cmd == F_SETLKW;
#ifdef F_OFD_SETLK
  setting = setting || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
#endif
  return setting && arg != nullptr && static_cast<const struct flock*>(arg)->l_type != F_UNLCK;
}

std::atomic<bool> g_stopped_locking{false};

void stop_before_locking(int fd, int cmd, void* arg) {
  const char* suffix = getenv("ZELTO_TEST_STOP_BEFORE_LOCK");
  if (suffix == nullptr || *suffix == '\0' || !takes_lock(cmd, arg)) return;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return;
  path[n] = '\0';
  const size_t m = strlen(suffix);
  if (static_cast<size_t>(n) < m || strcmp(path + n - m, suffix) != 0) return;
  if (g_stopped_locking.exchange(true)) return;
  raise(SIGSTOP);
}

// ZELTO_TEST_STOP_AT_CALL, read once.
struct CallStop {
  bool set = false;
  bool after = false;
  std::string kind;
  long n = 0;
  std::string path;
};

const CallStop& call_stop() {
  static const CallStop stop = [] {
    CallStop out;
    const char* text = getenv("ZELTO_TEST_STOP_AT_CALL");
    if (text == nullptr || *text == '\0') return out;
    char when[16] = {}, kind[16] = {};
    long n = 0;
    int used = 0;
    if (sscanf(text, "%15s %15s %ld %n", when, kind, &n, &used) < 3 || used == 0 || n < 1) return out;
    out.after = strcmp(when, "after") == 0;
    out.kind = kind;
    out.n = n;
    out.path = text + used;
    out.set = !out.path.empty() && (out.after || strcmp(when, "before") == 0);
    return out;
  }();
  return stop;
}

std::atomic<long> g_calls{0};
std::atomic<bool> g_stopped_at_call{false};

std::string fd_path(int fd) {
  char link[64], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Whether this call, of `kind` on the file at `path`, is the one to stop
// at; counts it.
bool is_stop_call(const char* kind, const std::string& path) {
  const CallStop& stop = call_stop();
  if (!stop.set || stop.kind != kind || g_stopped_at_call.load()) return false;
  // A path holding "*" is a pattern (fnmatch, "*" any text, "/" included:
  // a path ending in "*" names every path it begins).
  const bool named = stop.path.find('*') != std::string::npos ? fnmatch(stop.path.c_str(), path.c_str(), 0) == 0
                                                              : path == stop.path;
  if (!named) return false;
  return ++g_calls == stop.n;
}

// Runs `call` (a call of `kind` on `path`), stopping before or after it
// when it is the one.
template <typename Call>
auto stepping(const char* kind, const std::string& path, Call call) {
  const bool stop = is_stop_call(kind, path);
  if (stop && !call_stop().after && !g_stopped_at_call.exchange(true)) raise(SIGSTOP);
  const auto rc = call();
  if (stop && call_stop().after && !g_stopped_at_call.exchange(true)) raise(SIGSTOP);
  return rc;
}

template <typename Call>
auto stepping_fd(const char* kind, int fd, Call call) {
  if (!call_stop().set || call_stop().kind != kind) return call();
  return stepping(kind, fd_path(fd), call);
}

// The mode argument of an open, present when the flags create a file.
int mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using Fcntl = int (*)(int, int, ...);

int fcntl_through(Fcntl real, int fd, int cmd, void* arg) {
  stop_before_locking(fd, cmd, arg);
  if (!takes_lock(cmd, arg)) return real(fd, cmd, arg);
  return stepping_fd("lock", fd, [&] { return real(fd, cmd, arg); });
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  stop_before(to);
  const int rc = stepping("rename", at_path(AT_FDCWD, to), [&] { return real(from, to); });
  if (rc == 0) stop_after(to);
  return rc;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  stop_before(to);
  const int rc = stepping("rename", at_path(to_dir, to), [&] { return real(from_dir, from, to_dir, to); });
  if (rc == 0) stop_after(to);
  return rc;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  stop_before(to);
  const int rc = stepping("rename", at_path(to_dir, to), [&] { return real(from_dir, from, to_dir, to, flags); });
  if (rc == 0) stop_after(to);
  return rc;
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  stop_before(to);
  const int rc = real(from_dir, from, to_dir, to, flags);
  if (rc == 0) stop_after(to);
  return rc;
}

int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  const std::string target = at_path(AT_FDCWD, path);
  const int rc = stepping("remove", target, [&] { return real(path); });
  if (rc == 0) stop_after_removing(target);
  return rc;
}

int unlinkat(int dir, const char* path, int flags) {
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  const std::string target = at_path(dir, path);
  const int rc = stepping("remove", target, [&] { return real(dir, path, flags); });
  if (rc == 0) stop_after_removing(target);
  return rc;
}

int rmdir(const char* path) {
  static const auto real = next<int (*)(const char*)>("rmdir");
  const std::string target = at_path(AT_FDCWD, path);
  const int rc = real(path);
  if (rc == 0) stop_after_removing(target);
  return rc;
}

int remove(const char* path) {
  static const auto real = next<int (*)(const char*)>("remove");
  const std::string target = at_path(AT_FDCWD, path);
  const int rc = real(path);
  if (rc == 0) stop_after_removing(target);
  return rc;
}

int open(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_of(flags, ap);
  va_end(ap);
  const int fd = real(path, flags, mode);
  if (fd >= 0) stop_after_opening(path, flags);
  if (fd >= 0 && path != nullptr) stop_after_creating(path, flags);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static const auto real = next<int (*)(const char*, int, ...)>("open64");
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_of(flags, ap);
  va_end(ap);
  const int fd = real(path, flags, mode);
  if (fd >= 0) stop_after_opening(path, flags);
  if (fd >= 0 && path != nullptr) stop_after_creating(path, flags);
  return fd;
}

int openat(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_of(flags, ap);
  va_end(ap);
  const int fd = real(dir, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT)) stop_after_creating(at_path(dir, path), flags);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  va_list ap;
  va_start(ap, flags);
  const int mode = mode_of(flags, ap);
  va_end(ap);
  const int fd = real(dir, path, flags, mode);
  if (fd >= 0 && (flags & O_CREAT)) stop_after_creating(at_path(dir, path), flags);
  return fd;
}

// fcntl's third argument is an integer or a pointer; passed on as glibc's
// own fcntl takes it.
int fcntl(int fd, int cmd, ...) {
  static const auto real = next<Fcntl>("fcntl");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_through(real, fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  static const auto real = next<Fcntl>("fcntl64");
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl_through(real, fd, cmd, arg);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return stepping_fd("write", fd, [&] { return real(fd, buf, n); });
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return stepping_fd("write", fd, [&] { return real(fd, buf, n, at); });
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  return stepping_fd("write", fd, [&] { return real(fd, buf, n, at); });
}

ssize_t writev(int fd, const struct iovec* v, int count) {
  static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  return stepping_fd("write", fd, [&] { return real(fd, v, count); });
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  return stepping_fd("sync", fd, [&] { return real(fd); });
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  return stepping_fd("sync", fd, [&] { return real(fd); });
}

int ftruncate(int fd, off_t n) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  return stepping_fd("truncate", fd, [&] { return real(fd, n); });
}

time_t time(time_t* out) {
  static const auto real = next<time_t (*)(time_t*)>("time");
  const char* at = getenv("ZELTO_TEST_CLOCK_AT");
  if (at == nullptr || *at == '\0') return real(out);
  const time_t held = static_cast<time_t>(strtoll(at, nullptr, 10));
  if (out != nullptr) *out = held;
  return held;
}

}  // extern "C"
