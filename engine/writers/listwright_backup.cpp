#include "writers/listwright_backup.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>

#include <openssl/evp.h>

#include "connectors/cipherdb.hpp"
#include "connectors/deckbridge.hpp"
#include "core/held_files.hpp"
#include "core/snapshot_folder.hpp"
#include "core/system_words.hpp"
#include "core/unique_fd.hpp"

namespace listwright_backup {

namespace {

std::mutex g_copy_mutex;
CopyFn g_copy;  // empty: the default copy

[[noreturn]] void fail_errno(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// A library file may be open in this process's own SQLite connection:
// it is read by the rule of held_files, which never gives that connection's
// locks away.
void default_copy(const fs::path& from, const fs::path& to) {
  held_files::copy_file(from, to, {.mode = 0600, .sync = true, .follow_from = false});
}

// (stamp, number) ordering key of a backup folder name.
std::pair<std::string, long long> sort_key(const std::string& name) {
  long long n = 1;
  if (name.size() > 16) {
    n = 0;
    for (std::size_t i = 16; i < name.size(); ++i) {
      n = std::min<long long>(n * 10 + (name[i] - '0'), 1'000'000'000'000LL);
    }
  }
  return {name.substr(0, 15), n};
}

}  // namespace

std::tm local_now() {
  std::time_t t = std::time(nullptr);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

CheckFailed::CheckFailed(const std::string& reason, const fs::path& path)
    : fs::filesystem_error(reason, path, std::make_error_code(std::errc::io_error)), reason_(reason) {}

void fail(const std::string& what, const fs::path& path) { throw CheckFailed(what, path); }

namespace {

// Whether `at` lies on the backup's side: the backup root, a folder it is
// made in, or something within it.
bool on_backup_side(const fs::path& at, const fs::path& backup_root) {
  const auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p.lexically_normal())
      if (!part.empty()) out.push_back(part);
    return out;
  };
  const auto a = parts(at);
  const auto root = parts(backup_root);
  const std::size_t n = std::min(a.size(), root.size());
  return !a.empty() && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), root.begin());
}

}  // namespace

std::string failure_cause(std::exception_ptr failure, const fs::path& backup_root) {
  const auto quoted = [](const fs::path& p) { return "\"" + p.string() + "\""; };
  try {
    std::rethrow_exception(failure);
  } catch (const CheckFailed& e) {
    const std::string& r = e.reason();
    if (r == "backup copy differs" || r == "library copy differs")
      return "la copia " + quoted(e.path1()) + " no salió igual que el original";
    if (r == "no database file") return "no hay base de datos en " + quoted(e.path1());
    if (r == "backup root is a link") return quoted(e.path1()) + " no es una carpeta (es un enlace o un archivo)";
    if (r == "bad time stamp") return "la fecha del sistema no sirve para nombrar la copia";
    if (r == "digest unavailable") return "no se pudo calcular la huella de " + quoted(e.path1());
    return "no se cumplió una comprobación de la copia en " + quoted(e.path1());
  } catch (const held_files::NotRegularFile& e) {
    return quoted(e.path1()) + " no es un archivo";
  } catch (const held_files::ReadFailure& e) {
    return exports::read_failure_reason(e.path1());
  } catch (const fs::filesystem_error& e) {
    const fs::path at = e.path1();
    std::error_code ec;
    const bool folder = !at.empty() && fs::is_directory(fs::symlink_status(at, ec));
    const std::string shown = (folder ? at : at.parent_path()).string();
    // Outside the backup's side, the failure is a read of the library's own
    // files, the copy's source.
    if (!at.empty() && !on_backup_side(at, backup_root))
      return system_words::cause_in(e.code().value(), "\"" + shown + "\"", system_words::Doing::reading);
    return exports::write_failure_reason(e.code().value(), shown);
  } catch (const std::system_error& e) {
    return exports::write_failure_reason(e.code().value(), {});
  } catch (const deckbridge::StoreSqliteError&) {
    return "la base de datos de la copia no se pudo abrir ni leer";
  } catch (const std::bad_alloc&) {
    return "no quedó memoria libre";
  } catch (...) {
  }
  return "falló una comprobación de la copia";
}

std::string sha256(const fs::path& path) {
  // A regular file only, opened without waiting (a FIFO put in a library
  // file's place would keep the digest waiting for ever).
  const held_files::File in = held_files::File::open_regular(path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("digest unavailable", path);
  held_files::read_pieces(in, path, [&](const char* data, std::size_t size) { EVP_DigestUpdate(ctx.get(), data, size); });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool is_plain_dir(const fs::path& path) {
  // symlink_status throws filesystem_error when the entry cannot be examined
  // (a missing entry included); no file attributes exist here to test.
  const fs::file_status st = fs::symlink_status(path);
  if (st.type() == fs::file_type::not_found) fail_errno("cannot examine", path, ENOENT);
  return st.type() == fs::file_type::directory;
}

bool is_backup_name(const std::string& name) {
  auto digits = [&](std::size_t from, std::size_t n) {
    if (name.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i)
      if (name[i] < '0' || name[i] > '9') return false;
    return true;
  };
  if (!digits(0, 8) || name.size() < 15 || name[8] != '-' || !digits(9, 6)) return false;
  if (name.size() == 15) return true;
  return name[15] == '-' && name.size() > 16 && digits(16, name.size() - 16);
}

namespace {

// A backup being made or removed: kPartialPrefix, the process id of the run
// that made it, "-" and mkdtemp's six letters or digits.
bool is_partial_name(std::string_view name) {
  if (!name.starts_with(kPartialPrefix)) return false;
  name.remove_prefix(std::string_view(kPartialPrefix).size());
  const auto dash = name.find('-');
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  return dash != std::string_view::npos && dash > 0 && dash <= 10 && name.size() - dash - 1 == 6 &&
         std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dash),
                     [](char c) { return c >= '0' && c <= '9'; }) &&
         std::all_of(name.end() - 6, name.end(), alnum);
}

// Its run holds its lock while it lives; one that no run holds and that
// nothing changed in for longer than any step of a backup takes was left
// by a run that was killed.
const snapshot_folder::Kind kPartialKind{is_partial_name, kPartialMaxAge};

}  // namespace

int sweep_partial_backups(const fs::path& backup_root) { return snapshot_folder::sweep(backup_root, kPartialKind); }

namespace {

void sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail_errno("cannot open to sync", path, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) fail_errno("cannot sync", path, err);
}

// Renames `from` to `to` unless an entry named `to` exists: 0, or the
// system's error (EEXIST when the name is taken).
int rename_to_new(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
  // A file system without that rename: an empty folder claims the name, and
  // the rename then replaces it in one step.
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  ::rmdir(to.c_str());
  return err;
}

// The number an entry of the backup root named for `stamp` takes (the stamp
// alone: 1, "-<n>": n), or -1 for another name.
long long stamp_number(const std::string& name, const std::string& stamp) {
  if (name == stamp) return 1;
  if (name.size() <= stamp.size() + 1 || name.compare(0, stamp.size(), stamp) != 0 || name[stamp.size()] != '-')
    return -1;
  long long n = 0;
  for (std::size_t i = stamp.size() + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    n = std::min<long long>(n * 10 + (name[i] - '0'), 1'000'000'000LL);
  }
  return n;
}

// The backup's name: the time stamp, or, when an entry already bears it,
// the number after the highest one taken for that stamp ("-2", "-3" ...).
fs::path name_backup(const fs::path& partial, const fs::path& backup_root, const std::string& stamp) {
  long long highest = 0;
  for (const auto& entry : fs::directory_iterator(backup_root))
    highest = std::max(highest, stamp_number(entry.path().filename().string(), stamp));
  for (long long n = highest + 1;; ++n) {
    fs::path dir = backup_root / (n == 1 ? stamp : stamp + "-" + std::to_string(n));
    const int err = rename_to_new(partial, dir);
    if (err == 0) return dir;
    if (err != EEXIST && err != ENOTEMPTY) fail_errno("cannot name backup folder", dir, err);
  }
}

// An exclusive lock on the backup root folder while it lives, taken by
// every backup from reading its root's order to taking its name. Without
// locks on that file system, backups go on unlocked (two made at once may
// then record the same place).
class RootLock {
 public:
  explicit RootLock(const fs::path& backup_root)
      : fd_(::open(backup_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (fd_ < 0) fail_errno("cannot open backup root", backup_root, errno);
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RootLock() { ::close(fd_); }
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

 private:
  int fd_;
};

// The highest place recorded_order reads (18 digits) and so the highest a
// backup records.
constexpr long long kMaxOrder = 999'999'999'999'999'999;

long long recorded_order(const fs::path& backup_dir) {
  const int fd = ::open((backup_dir / kOrderFile).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  struct stat st {};
  const ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, text, sizeof text) : -1;
  ::close(fd);
  long long order = 0;
  ssize_t i = 0;
  for (; i < n && order <= kMaxOrder / 10 && text[i] >= '0' && text[i] <= '9'; ++i) order = order * 10 + (text[i] - '0');
  return i > 0 && i < n && text[i] == '\n' ? order : 0;
}

// The place after every backup of the root. A root whose backups record the
// highest place there is (a hand-made record) gives that place again: its
// backups then share it, and their names (stamp, then number) order them,
// as they order backups whose places are equal. Never a place that
// recorded_order would not read back, which would make a new backup the
// oldest.
long long next_order(const fs::path& backup_root) {
  long long highest = 0;
  for (const auto& entry : fs::directory_iterator(backup_root)) {
    if (!is_backup_name(entry.path().filename().string())) continue;
    std::error_code ec;
    if (fs::symlink_status(entry.path(), ec).type() == fs::file_type::directory)
      highest = std::max(highest, recorded_order(entry.path()));
  }
  return highest < kMaxOrder ? highest + 1 : kMaxOrder;
}

void write_order(const fs::path& dir, long long order) {
  const fs::path path = dir / kOrderFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno("cannot record the backup's order", path, errno);
  const std::string text = std::to_string(order) + "\n";
  int err = 0;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) err = errno ? errno : EIO;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) fail_errno("cannot record the backup's order", path, err);
}

// Takes a backup folder out of the backups' names (a temporary name the next
// backup sweeps if this run is killed, marked as the program's once it has
// it), then removes it through its handle, holding its lock all the while.
// Nothing is removed in a folder that could not be renamed, nor in one
// another run holds (it is removing it).
void retire(const fs::path& backup_root, const fs::path& dir) {
  const unique_fd::Fd held = snapshot_folder::hold(dir);
  if (!held.valid()) return;
  std::string tmpl = (backup_root / (std::string(kPartialPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return;
  // The folder takes the empty one's place in one rename.
  if (::rename(dir.c_str(), tmpl.c_str()) != 0) {
    ::rmdir(tmpl.c_str());
    return;
  }
  (void)snapshot_folder::write_mark(held.get());  // unmarked, it is swept only where no other user may rename
  std::error_code ec;
  snapshot_folder::remove_held(tmpl, held.get(), ec);
}

}  // namespace

fs::path make_backup(const fs::path& backup_root, const Clock& now, const Fill& fill) {
  const bool existed = fs::exists(fs::symlink_status(backup_root));
  fs::create_directories(backup_root);
  if (!is_plain_dir(backup_root)) fail("backup root is a link", backup_root);
  if (!existed) fs::permissions(backup_root, fs::perms::owner_all);
  sweep_partial_backups(backup_root);
  std::tm t = now();
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, kStampFormat, &t) == 0) fail("bad time stamp", backup_root);

  // Held by this run until it has its backup's name; the process id in its
  // name says which run made it.
  snapshot_folder::Held held(backup_root, std::string(kPartialPrefix) + std::to_string(::getpid()) + "-");
  const fs::path partial = held.path();
  fs::path done;
  try {
    fill(partial);
    for (const auto& entry : fs::directory_iterator(partial)) sync_path(entry.path(), 0);
    const RootLock lock(backup_root);
    write_order(partial, next_order(backup_root));
    held.unmark();  // a whole backup bears no leftover's mark
    sync_path(partial, O_DIRECTORY);
    done = name_backup(partial, backup_root, stamp);
    held.release();
    sync_path(backup_root, O_DIRECTORY);
  } catch (...) {
    std::error_code ec;
    if (done.empty()) held.remove(ec);
    else retire(backup_root, done);  // named already: out of the backups' names first
    throw;
  }
  return done;
}

namespace {

// The backup folders of `backup_root`, oldest first: by recorded order, then
// by name (stamp, then the number after it). Listing and examining errors
// propagate.
std::vector<fs::path> backups_in_order(const fs::path& backup_root) {
  // (recorded order, (stamp, number)), folder
  std::vector<std::pair<std::pair<long long, std::pair<std::string, long long>>, fs::path>> candidates;
  for (const auto& entry : fs::directory_iterator(backup_root)) {
    const std::string name = entry.path().filename().string();
    if (!is_backup_name(name)) continue;
    // A folder that another writer's pruning removed since the listing is no
    // candidate any more, not a failure of this backup.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(entry.path(), ec);
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) throw fs::filesystem_error("cannot examine", entry.path(), ec);
    if (st.type() == fs::file_type::directory)
      candidates.push_back({{recorded_order(entry.path()), sort_key(name)}, entry.path()});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& [key, dir] : candidates) out.push_back(std::move(dir));
  return out;
}

}  // namespace

std::optional<fs::path> newest_backup(const fs::path& backup_root, const std::string& database) {
  std::error_code ec;
  if (fs::symlink_status(backup_root, ec).type() == fs::file_type::not_found) return std::nullopt;
  if (!is_plain_dir(backup_root)) return std::nullopt;
  const std::vector<fs::path> backups = backups_in_order(backup_root);
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    const fs::file_status st = fs::symlink_status(*it / database, ec);
    if (st.type() == fs::file_type::regular) return *it;
    if (ec && st.type() != fs::file_type::not_found) throw fs::filesystem_error("cannot examine", *it / database, ec);
  }
  return std::nullopt;
}

void prune_backups(const fs::path& backup_root, const std::vector<fs::path>& keep) {
  const std::vector<fs::path> candidates = backups_in_order(backup_root);
  if (candidates.size() <= static_cast<std::size_t>(kBackupsKept)) return;
  const std::size_t drop = candidates.size() - kBackupsKept;
  for (std::size_t i = 0; i < drop; ++i) {
    const fs::path& p = candidates[i];
    if (std::find(keep.begin(), keep.end(), p) != keep.end() || p.parent_path() != backup_root) continue;
    retire(backup_root, p);
  }
}

std::optional<std::vector<fs::path>> kept_beside(
    const fs::path& library_dir, const fs::path& own, const std::function<bool(std::string_view)>& is_journal,
    const std::function<std::optional<fs::path>(const fs::path& journal)>& backup_of) {
  std::vector<fs::path> out{own};
  std::error_code ec;
  for (fs::directory_iterator it(library_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_journal(it->path().filename().string())) continue;
    try {
      if (const auto backup = backup_of(it->path())) out.push_back(*backup);
    } catch (const fs::filesystem_error&) {
      return std::nullopt;
    }
  }
  if (ec) return std::nullopt;
  return out;
}

void discard_backup(const fs::path& backup_root, const fs::path& dir) noexcept {
  if (dir.empty() || dir.parent_path() != backup_root) return;
  try {
    retire(backup_root, dir);
  } catch (...) {
  }
}

void copy_contents(const fs::path& from, const fs::path& to) {
  CopyFn hook;
  {
    std::lock_guard lock(g_copy_mutex);
    hook = g_copy;
  }
  if (hook) hook(from, to);
  else default_copy(from, to);
}

ScopedCopy::ScopedCopy(CopyFn copy) {
  std::lock_guard lock(g_copy_mutex);
  saved_ = std::move(g_copy);
  g_copy = std::move(copy);
}

ScopedCopy::~ScopedCopy() {
  std::lock_guard lock(g_copy_mutex);
  g_copy = std::move(saved_);
}

void leave_empty_log(const fs::path& db_copy) {
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path p = db_copy;
    p += suffix;
    fs::remove(p);
    cipherdb::write_private_file(p, {});
  }
}

std::string copy_verified(const fs::path& from, const fs::path& to, const std::string& what) {
  copy_contents(from, to);
  if (fs::file_size(to) != fs::file_size(from)) fail(what, to);
  const std::string copied = sha256(to);
  if (copied != sha256(from)) fail(what, to);
  return copied;
}

void replace_from(const fs::path& backup, const fs::path& live, bool always_clean, const fs::path& like) {
  fs::path tmp = live;
  tmp += kRestoreSuffix;
  try {
    copy_contents(backup, tmp);
    // The DJ's file, not a private copy: the live file's own mode and owner,
    // or the database file's for a file made anew.
    struct stat st {};
    if (::stat(live.c_str(), &st) == 0 || (!like.empty() && ::stat(like.c_str(), &st) == 0)) {
      if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::lchown(tmp.c_str(), st.st_uid, st.st_gid) != 0)
        (void)::lchown(tmp.c_str(), static_cast<uid_t>(-1), st.st_gid);  // the group at least, where allowed
      fs::permissions(tmp, static_cast<fs::perms>(st.st_mode & 07777));
    }
    fs::rename(tmp, live);
  } catch (...) {
    if (always_clean) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    throw;
  }
}

int refused_by_disk(const fs::filesystem_error& error, const fs::path& backup_root) {
  if (error.code().category() != std::generic_category() && error.code().category() != std::system_category())
    return 0;
  const int err = error.code().value();
  if (err == ENOSPC || err == EDQUOT) return err;
  if (err != EROFS && err != EACCES && err != EPERM) return 0;
  // Read-only or not permitted: only where the backup is written.
  return on_backup_side(error.path1(), backup_root) ? err : 0;
}

exports::OsError refused_backup(int err, std::string_view library, const fs::path& backup_root) {
  // A backup root that could not be made does not exist: the folder that
  // refused it is the nearest one above that does.
  fs::path refused = backup_root;
  std::error_code ec;
  while (refused.has_relative_path() && !fs::exists(fs::symlink_status(refused, ec))) refused = refused.parent_path();
  return exports::OsError(err, "No se pudo hacer la copia de seguridad de " + std::string(library) + ": " +
                                   exports::write_failure_reason(err, refused.string()) + "; no se modificó nada.");
}

bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return std::nullopt;
    throw fs::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw held_files::ReadFailure(path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

void remove_durably(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw fs::filesystem_error("cannot remove", path, std::error_code(errno, std::generic_category()));
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

std::string library_files_text(const fs::path& backup_dir, const std::vector<std::string>& names) {
  std::vector<std::string> held;
  for (const std::string& name : names) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(backup_dir / name, ec))) held.push_back(name);
  }
  if (held.empty() && !names.empty()) held.push_back(names.front());
  std::string out;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i > 0) out += i + 1 == held.size() ? " y " : ", ";
    out += "\"" + held[i] + "\"";
  }
  return out;
}

void rename_into_place(const fs::path& temp, const fs::path& journal) {
  fs::rename(temp, journal);
  sync_path(journal.parent_path(), O_DIRECTORY);
}

FileState file_state(const std::vector<std::pair<std::string, fs::path>>& paths) {
  FileState out;
  for (const auto& [name, path] : paths) {
    if (fs::exists(fs::symlink_status(path))) out[name] = sha256(path);
  }
  return out;
}

}  // namespace listwright_backup
