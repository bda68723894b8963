// Loaded into the real engine by the writers' tests (LD_PRELOAD), never
// shipped: it makes the disk under one folder behave as full or read-only,
// which a test cannot arrange for real without root. Files and folders at
// or below ZELTO_TEST_FAULT_UNDER then fail with the error number
// ZELTO_TEST_FAULT_ERRNO:
//   - ENOSPC or EDQUOT (a full disk): every write of data into such a file;
//   - any other number (EROFS: a read-only disk): also creating, opening for
//     writing, linking, renaming and removing there, and access(W_OK) answers
//     so.
// Reading stays possible, as on a real full or read-only disk. With
// ZELTO_TEST_FAULT_NO_LINKS=1 instead, the disk under that folder is one that
// holds no hard links (FAT, exFAT): a link there fails with EPERM. With
// ZELTO_TEST_FAULT_NO_EXCLUSIVE_RENAME=1 it has no exclusive rename (a FUSE
// driver without it, exFAT and FAT through FUSE among them): renameat2 with
// RENAME_NOREPLACE there fails with EINVAL. Both, as the kernel answers them,
// fail with EEXIST instead where the new name is taken; ZELTO_TEST_FAULT_ERRNO
// is then only the error of a failure at one call (below). With
// ZELTO_TEST_FAULT_DIRECT=1 only the entries directly in that folder fail,
// not the folder itself nor what lies deeper (a folder the system refuses to
// write while its sub-folders stay writable). One failure alone, at one
// step: with ZELTO_TEST_FAULT_REMOVE_OF the first removal (unlink,
// unlinkat) of an entry whose full path holds that text fails with
// ZELTO_TEST_FAULT_ERRNO; with ZELTO_TEST_FAULT_READ_OF (a full path) and
// ZELTO_TEST_FAULT_READ_AFTER_REMOVE, the first read of that file right after
// the first removal of an entry whose full path holds the second text (SQLite's
// commit point in rollback-journal mode, the journal's removal) fails so;
// with ZELTO_TEST_FAULT_READ_ALL=1 too, every read of it from then on.
// Several failures in a row, from one call on: with
// ZELTO_TEST_FAULT_AT_CALL="<kind> <n> <path>" the n-th call of a kind (read:
// read, pread; write: write, pwrite, writev; sync: fsync, fdatasync;
// truncate: ftruncate; remove: unlink, unlinkat; create: an open that
// creates; rename: rename, renameat, renameat2; link: link, linkat; the last
// three by the new name) on the file at that full path (a path holding "*":
// a pattern, fnmatch's, "*" any text, "/" included, so that one ending in
// "*" names every path it begins; for files named anew each run, a
// journal's temporary file) fails with ZELTO_TEST_FAULT_ERRNO, and with ZELTO_TEST_FAULT_IN_ROW=k
// so do the k-1 calls that change the disk next (a write, sync, truncate or
// removal) on that file's folder or on a file directly in it: a failing disk
// fails several calls in a row. ZELTO_TEST_FAULT_NOTE names a file (outside
// that folder) that gets one line "<kind> <path>" per call failed so.
// One read alone, wherever it falls: with
// ZELTO_TEST_FAULT_READS="<counter file> <pattern>" every read (read,
// pread) of a file whose full path matches the shell pattern is counted in
// the counter file (one byte a read, its size the count), over the process
// and every child of it, which inherit the variables; with
// ZELTO_TEST_FAULT_READ_NTH=n too, the n-th of those reads fails with
// ZELTO_TEST_FAULT_ERRNO, and every other read is passed on: a disk that
// fails one read and then reads again; with ZELTO_TEST_FAULT_READ_ON=1 too,
// every such read from the n-th on fails: a disk that reads no more. Running
// once without ZELTO_TEST_FAULT_READ_NTH tells a test how many reads there
// are to fail. With ZELTO_TEST_FAULT_READ_PAGE="<page size> <page>" too
// (pages counted from 1, as SQLite counts them), only the counted reads that
// touch that page's bytes fail: a bad sector under one page of the file,
// which fails every read of it, from the n-th read on, and reads the rest.
// Without the variables it only passes the calls on.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int fault_errno() {
  const char* e = getenv("ZELTO_TEST_FAULT_ERRNO");
  return e ? atoi(e) : 0;
}

bool no_links() {
  const char* e = getenv("ZELTO_TEST_FAULT_NO_LINKS");
  return e != nullptr && strcmp(e, "1") == 0;
}

bool no_exclusive_rename() {
  const char* e = getenv("ZELTO_TEST_FAULT_NO_EXCLUSIVE_RENAME");
  return e != nullptr && strcmp(e, "1") == 0;
}

bool full_disk(int err) { return err == ENOSPC || err == EDQUOT; }

// Whether `path` lies at or below the faulty folder.
bool under_fault(const std::string& path) {
  const char* root = getenv("ZELTO_TEST_FAULT_UNDER");
  if (root == nullptr || *root == '\0' || (fault_errno() == 0 && !no_links() && !no_exclusive_rename())) return false;
  const size_t n = strlen(root);
  const char* direct = getenv("ZELTO_TEST_FAULT_DIRECT");
  if (direct != nullptr && strcmp(direct, "1") == 0) {
    return path.size() > n + 1 && path.compare(0, n, root) == 0 && path[n] == '/' &&
           path.find('/', n + 1) == std::string::npos;
  }
  return path.compare(0, n, root) == 0 && (path.size() == n || path[n] == '/');
}

std::string fd_path(int fd) {
  char link[64], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string at_path(int dir, const char* name) {
  if (name == nullptr) return {};
  if (name[0] == '/') return name;
  std::string base;
  if (dir == AT_FDCWD) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) base = buf;
  } else {
    base = fd_path(dir);
  }
  return base + "/" + name;
}

// The disk under the folder fails with the error number: it is not one
// that only lacks a call (then the number is only for a failure at one call).
bool failing_disk() { return fault_errno() != 0 && !no_links() && !no_exclusive_rename(); }
// A write of data into the file behind `fd` fails.
bool write_fails(int fd) { return failing_disk() && under_fault(fd_path(fd)); }
// A change of the folder's entries at `path` fails (read-only disks only).
bool change_fails(const std::string& path) { return failing_disk() && !full_disk(fault_errno()) && under_fault(path); }
// A hard link at `path` fails.
bool link_fails(const std::string& path) { return no_links() && under_fault(path); }
// An exclusive rename to `path` fails.
bool exclusive_rename_fails(const std::string& path, unsigned flags) {
  return (flags & RENAME_NOREPLACE) != 0 && no_exclusive_rename() && under_fault(path);
}

// What the kernel answers for a call the file system lacks: EEXIST where
// the new name is taken (checked before the file system is asked), else `err`.
int lacking(int dir, const char* name, int err) {
  struct stat st;
  errno = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? EEXIST : err;
  return -1;
}

bool opens_for_writing(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

int refuse() {
  errno = fault_errno();
  return -1;
}

bool holds(const char* variable, const std::string& path) {
  const char* text = getenv(variable);
  return text != nullptr && *text != '\0' && path.find(text) != std::string::npos;
}

std::atomic<bool> g_removal_failed{false};
// The removal of this entry is the one to fail.
bool removal_fails(const std::string& path) {
  return fault_errno() != 0 && holds("ZELTO_TEST_FAULT_REMOVE_OF", path) && !g_removal_failed.exchange(true);
}

std::atomic<bool> g_removed{false}, g_read_failed{false};
// Notes a removal that was made, for the read that follows it.
void removed(const std::string& path) {
  if (holds("ZELTO_TEST_FAULT_READ_AFTER_REMOVE", path)) g_removed = true;
}
// A read of the file behind `fd` fails: the first one of that file after the removal.
bool read_fails(int fd) {
  const char* file = getenv("ZELTO_TEST_FAULT_READ_OF");
  if (file == nullptr || *file == '\0' || fault_errno() == 0 || !g_removed.load()) return false;
  const char* all = getenv("ZELTO_TEST_FAULT_READ_ALL");
  const bool every = all != nullptr && strcmp(all, "1") == 0;
  if (!every && g_read_failed.load()) return false;
  return fd_path(fd) == file && (every || !g_read_failed.exchange(true));
}

// ZELTO_TEST_FAULT_AT_CALL and ZELTO_TEST_FAULT_IN_ROW, read once.
struct AtCall {
  bool set = false;
  std::string kind, path, folder;
  long n = 0;
  long in_row = 1;
};

const AtCall& at_call() {
  static const AtCall at = [] {
    AtCall out;
    const char* text = getenv("ZELTO_TEST_FAULT_AT_CALL");
    if (text == nullptr || *text == '\0' || fault_errno() == 0) return out;
    char kind[16] = {};
    long n = 0;
    int used = 0;
    if (sscanf(text, "%15s %ld %n", kind, &n, &used) < 2 || used == 0 || n < 1) return out;
    out.kind = kind;
    out.n = n;
    out.path = text + used;
    const auto slash = out.path.rfind('/');
    if (out.path.empty() || slash == std::string::npos) return out;
    out.folder = out.path.substr(0, slash);
    const char* row = getenv("ZELTO_TEST_FAULT_IN_ROW");
    out.in_row = row != nullptr && atol(row) > 1 ? atol(row) : 1;
    out.set = true;
    return out;
  }();
  return at;
}

std::mutex g_at_mutex;
long g_at_seen = 0;  // calls of the kind on the path so far
long g_at_left = -1;  // failures still to come once the first has; -1: not yet

void note_failure(const char* kind, const std::string& path) {
  const char* file = getenv("ZELTO_TEST_FAULT_NOTE");
  if (file == nullptr || *file == '\0') return;
  static const auto real_open = next<int (*)(const char*, int, ...)>("open");
  static const auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
  const int fd = real_open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::string(kind) + " " + path + "\n";
  (void)real_write(fd, line.data(), line.size());
  close(fd);
}

// Whether `path` is the one named: equal, or, for a name holding "*", one
// the pattern matches (fnmatch, "*" any text, "/" included: a name ending
// in "*" names every path it begins).
bool names(const std::string& named, const std::string& path) {
  if (named.find('*') != std::string::npos) return fnmatch(named.c_str(), path.c_str(), 0) == 0;
  return path == named;
}

// Whether this call, of `kind` on the file at `path`, is one to fail; counts it.
bool at_call_fails(const char* kind, const std::string& path) {
  const AtCall& at = at_call();
  if (!at.set) return false;
  bool fails = false;
  {
    std::lock_guard<std::mutex> lock(g_at_mutex);
    if (g_at_left < 0) {
      if (at.kind == kind && names(at.path, path) && ++g_at_seen == at.n) {
        fails = true;
        g_at_left = at.in_row - 1;
      }
    } else if (g_at_left > 0 && strcmp(kind, "read") != 0) {
      const auto slash = path.rfind('/');
      if (path == at.folder || (slash != std::string::npos && path.compare(0, slash, at.folder) == 0 &&
                                slash == at.folder.size())) {
        fails = true;
        --g_at_left;
      }
    }
  }
  if (fails) note_failure(kind, path);
  return fails;
}

bool at_call_fails_fd(const char* kind, int fd) { return at_call().set && at_call_fails(kind, fd_path(fd)); }

// ZELTO_TEST_FAULT_READS and ZELTO_TEST_FAULT_READ_NTH, read once.
struct CountedReads {
  bool set = false;
  std::string counter, pattern;
  long fail_at = 0;  // 0: count only
  bool on = false;   // every read from fail_at on fails
  long long page_from = -1, page_to = -1;  // the failing page's bytes [from, to); -1: the whole file
};

const CountedReads& counted_reads() {
  static const CountedReads reads = [] {
    CountedReads out;
    const char* text = getenv("ZELTO_TEST_FAULT_READS");
    if (text == nullptr) return out;
    const char* blank = strchr(text, ' ');
    if (blank == nullptr || blank == text || blank[1] == '\0') return out;
    out.counter.assign(text, static_cast<size_t>(blank - text));
    out.pattern = blank + 1;
    const char* nth = getenv("ZELTO_TEST_FAULT_READ_NTH");
    out.fail_at = nth != nullptr && fault_errno() != 0 ? atol(nth) : 0;
    const char* on = getenv("ZELTO_TEST_FAULT_READ_ON");
    out.on = on != nullptr && strcmp(on, "1") == 0;
    const char* page = getenv("ZELTO_TEST_FAULT_READ_PAGE");
    long long size = 0, number = 0;
    if (page != nullptr && sscanf(page, "%lld %lld", &size, &number) == 2 && size > 0 && number > 0) {
      out.page_from = (number - 1) * size;
      out.page_to = number * size;
    }
    out.set = true;
    return out;
  }();
  return reads;
}

// Whether a read of `n` bytes at `at` (-1: the descriptor's own offset)
// touches the failing page; every read does when no page is named.
bool touches_page(const CountedReads& reads, int fd, size_t n, long long at) {
  if (reads.page_from < 0) return true;
  if (at < 0) at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return false;
  return at < reads.page_to && at + static_cast<long long>(n) > reads.page_from;
}

// Whether this read of the file behind `fd` is the one to fail; counts it
// when the file is one counted. The count lives in the counter file, under
// its lock, so that every process and thread counts on one tally.
bool counted_read_fails(int fd, size_t n, long long at) {
  const CountedReads& reads = counted_reads();
  if (!reads.set) return false;
  const std::string path = fd_path(fd);
  if (path.empty() || path == reads.counter || fnmatch(reads.pattern.c_str(), path.c_str(), 0) != 0) return false;
  static const auto real_open = next<int (*)(const char*, int, ...)>("open");
  static const auto real_write = next<ssize_t (*)(int, const void*, size_t)>("write");
  const int out = real_open(reads.counter.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return false;
  long count = 0;
  struct stat st;
  const int saved = errno;
  if (flock(out, LOCK_EX) == 0 && fstat(out, &st) == 0 && real_write(out, "r", 1) == 1) count = st.st_size + 1;
  close(out);  // drops the lock
  errno = saved;
  if (reads.fail_at == 0 || (reads.on ? count < reads.fail_at : count != reads.fail_at)) return false;
  const bool touches = touches_page(reads, fd, n, at);
  errno = saved;
  if (!touches) return false;
  note_failure("read", path);
  return true;
}

// The four ways to open a file differ only in their name and in the folder
// a relative path counts from (`at`: the folder's descriptor, for openat).
template <typename... At>
int open_through(const char* name, int dir, const char* path, int flags, va_list ap, At... at) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
  if (opens_for_writing(flags) && change_fails(at_path(dir, path))) return refuse();
  if ((flags & O_CREAT) && at_call().set && at_call_fails("create", at_path(dir, path))) return refuse();
  return next<int (*)(At..., const char*, int, ...)>(name)(at..., path, flags, mode);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (write_fails(fd) || at_call_fails_fd("write", fd)) return refuse();
  return real(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (write_fails(fd) || at_call_fails_fd("write", fd)) return refuse();
  return real(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (write_fails(fd) || at_call_fails_fd("write", fd)) return refuse();
  return real(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec* v, int count) {
  static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (write_fails(fd) || at_call_fails_fd("write", fd)) return refuse();
  return real(fd, v, count);
}

ssize_t sendfile(int out, int in, off_t* at, size_t n) {
  static const auto real = next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
  if (write_fails(out)) return refuse();
  return real(out, in, at, n);
}

ssize_t sendfile64(int out, int in, off64_t* at, size_t n) {
  static const auto real = next<ssize_t (*)(int, int, off64_t*, size_t)>("sendfile64");
  if (write_fails(out)) return refuse();
  return real(out, in, at, n);
}

ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n, unsigned flags) {
  static const auto real = next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
  if (write_fails(out)) return refuse();
  return real(in, in_at, out, out_at, n, flags);
}

int fallocate(int fd, int mode, off_t at, off_t n) {
  static const auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
  if (write_fails(fd)) return refuse();
  return real(fd, mode, at, n);
}

int ftruncate(int fd, off_t n) {
  static const auto real = next<int (*)(int, off_t)>("ftruncate");
  if (write_fails(fd) && !full_disk(fault_errno())) return refuse();
  if (at_call_fails_fd("truncate", fd)) return refuse();
  return real(fd, n);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_through("open", AT_FDCWD, path, flags, ap);
  return va_end(ap), fd;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_through("open64", AT_FDCWD, path, flags, ap);
  return va_end(ap), fd;
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_through("openat", dir, path, flags, ap, dir);
  return va_end(ap), fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const int fd = open_through("openat64", dir, path, flags, ap, dir);
  return va_end(ap), fd;
}

int mkdir(const char* path, mode_t mode) {
  static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
  if (change_fails(at_path(AT_FDCWD, path))) {
    struct stat st;
    if (::lstat(path, &st) == 0) {
      errno = EEXIST;  // as a read-only disk answers for a name that is there
      return -1;
    }
    return refuse();
  }
  return real(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  static const auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  if (change_fails(at_path(dir, path))) {
    struct stat st;
    if (::fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return -1;
    }
    return refuse();
  }
  return real(dir, path, mode);
}

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  if (change_fails(at_path(AT_FDCWD, to)) || change_fails(at_path(AT_FDCWD, from))) return refuse();
  if (at_call_fails("rename", at_path(AT_FDCWD, to))) return refuse();
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (change_fails(at_path(to_dir, to)) || change_fails(at_path(from_dir, from))) return refuse();
  if (at_call_fails("rename", at_path(to_dir, to))) return refuse();
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if (exclusive_rename_fails(at_path(to_dir, to), flags)) return lacking(to_dir, to, EINVAL);
  if (change_fails(at_path(to_dir, to)) || change_fails(at_path(from_dir, from))) return refuse();
  if (at_call_fails("rename", at_path(to_dir, to))) return refuse();
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("link");
  if (link_fails(at_path(AT_FDCWD, to))) return lacking(AT_FDCWD, to, EPERM);
  if (change_fails(at_path(AT_FDCWD, to))) return refuse();
  if (at_call_fails("link", at_path(AT_FDCWD, to))) return refuse();
  return real(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (link_fails(at_path(to_dir, to))) return lacking(to_dir, to, EPERM);
  if (change_fails(at_path(to_dir, to))) return refuse();
  if (at_call_fails("link", at_path(to_dir, to))) return refuse();
  return real(from_dir, from, to_dir, to, flags);
}

int access(const char* path, int mode) {
  static const auto real = next<int (*)(const char*, int)>("access");
  if ((mode & W_OK) && change_fails(at_path(AT_FDCWD, path))) return refuse();
  return real(path, mode);
}

int faccessat(int dir, const char* path, int mode, int flags) {
  static const auto real = next<int (*)(int, const char*, int, int)>("faccessat");
  if ((mode & W_OK) && change_fails(at_path(dir, path))) return refuse();
  return real(dir, path, mode, flags);
}

int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  const std::string target = at_path(AT_FDCWD, path);
  if (change_fails(target) || removal_fails(target) || at_call_fails("remove", target)) return refuse();
  const int rc = real(path);
  if (rc == 0) removed(target);
  return rc;
}

int unlinkat(int dir, const char* path, int flags) {
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  const std::string target = at_path(dir, path);
  if (change_fails(target) || removal_fails(target) || at_call_fails("remove", target)) return refuse();
  const int rc = real(dir, path, flags);
  if (rc == 0) removed(target);
  return rc;
}

ssize_t read(int fd, void* buf, size_t n) {
  static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
  if (read_fails(fd) || at_call_fails_fd("read", fd) || counted_read_fails(fd, n, -1)) return refuse();
  return real(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (read_fails(fd) || at_call_fails_fd("read", fd) || counted_read_fails(fd, n, at)) return refuse();
  return real(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
  static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  if (read_fails(fd) || at_call_fails_fd("read", fd) || counted_read_fails(fd, n, at)) return refuse();
  return real(fd, buf, n, at);
}

int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  if (at_call_fails_fd("sync", fd)) return refuse();
  return real(fd);
}

int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  if (at_call_fails_fd("sync", fd)) return refuse();
  return real(fd);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static const auto real = next<int (*)(int, const struct sockaddr*, socklen_t)>("bind");
  const char* e = getenv("ZELTO_TEST_FAULT_LOOPBACK_ERRNO");
  if (e != nullptr && atoi(e) != 0 && addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && in->sin_port == 0) {
      errno = atoi(e);
      return -1;
    }
  }
  return real(fd, addr, len);
}

}  // extern "C"
