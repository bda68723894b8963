#include "core/rollback_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/held_files.hpp"

namespace rollback_journal {

namespace {

// The sector size SQLite assumes before it has read a journal's first
// header (the unix file system's, with power-safe overwrite): bytes.
constexpr std::size_t kLocalSectorSize = 512;
constexpr std::uint32_t kAllRecords = 0xffffffffu;  // a no-sync journal: records to its end

[[noreturn]] void journal_fail(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::uint32_t journal_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The name a journal's closing super-journal record gives, as SQLite reads
// it: length, checksum and magic in the last 16 bytes, the name before them.
// A record that is absent, too long or fails its checksum names none.
std::string super_journal_name(std::string_view j) {
  const auto* p = reinterpret_cast<const unsigned char*>(j.data());
  const std::size_t size = j.size();
  if (size < 16) return {};
  const std::uint32_t len = journal_be32(p + size - 16);
  if (len == 0 || len > kMaxSuperName || len > size - 16) return {};
  if (std::memcmp(p + size - 8, kMagic.data(), kMagic.size()) != 0) return {};
  std::uint32_t sum = journal_be32(p + size - 12);
  const char* name = j.data() + size - 16 - len;
  // SQLite sums the name's bytes as plain (signed) chars.
  for (std::uint32_t i = 0; i < len; ++i) sum -= static_cast<std::uint32_t>(static_cast<int>(static_cast<signed char>(name[i])));
  if (sum != 0) return {};
  const std::string out(name, len);
  return out.substr(0, out.find('\0'));
}

// The reservation test SQLite makes: could this process take a write lock
// on the reserved byte, or does another process hold it?
bool reserved_by_other(int fd, const fs::path& db) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kReservedByte;
  lock.l_len = 1;
  if (::fcntl(fd, F_GETLK, &lock) != 0) journal_fail("cannot test the database's lock", db, errno);
  return lock.l_type != F_UNLCK;
}

// SQLite's locks on the database, taken the way its unix layer takes them,
// given up when this ends.
class Locks {
 public:
  Locks(int fd, fs::path db) : fd_(fd), db_(std::move(db)) {}
  ~Locks() {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kPendingByte;
    lock.l_len = kSharedFirst + kSharedSize - kPendingByte;
    ::fcntl(fd_, F_SETLK, &lock);
  }
  Locks(const Locks&) = delete;
  Locks& operator=(const Locks&) = delete;

  // A shared lock: through the pending byte, which a writer on its way to
  // exclusive holds against new readers.
  void shared() {
    set(F_RDLCK, kPendingByte, 1);
    try {
      set(F_RDLCK, kSharedFirst, kSharedSize);
    } catch (...) {
      // As SQLite does: a reader that must wait holds no lock meanwhile.
      struct flock lock {};
      lock.l_type = F_UNLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = kPendingByte;
      lock.l_len = 1;
      ::fcntl(fd_, F_SETLK, &lock);
      throw;
    }
    set(F_UNLCK, kPendingByte, 1);
  }
  // From shared to exclusive, without the write reservation (that would make
  // the journal look alive to another process).
  void exclusive() {
    set(F_WRLCK, kPendingByte, 1);
    set(F_WRLCK, kSharedFirst, kSharedSize);
  }

 private:
  void set(short type, off_t start, off_t len) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = len;
    if (::fcntl(fd_, F_SETLK, &lock) == 0) return;
    if (errno == EAGAIN || errno == EACCES) throw Busy("another process holds a lock on " + db_.string());
    journal_fail("cannot lock the database", db_, errno);
  }

  int fd_;
  fs::path db_;
};

void write_at(int fd, const char* data, std::size_t size, off_t at, const fs::path& db) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      journal_fail("cannot write the database", db, errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

void sync_fd(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) journal_fail("cannot sync", path, errno);
}

}  // namespace

fs::path journal_of(const fs::path& db) {
  fs::path p = db;
  p += kSuffix;
  return p;
}

const char* state_name(State state) {
  switch (state) {
    case State::absent: return "absent";
    case State::inert: return "inert";
    case State::hot: return "hot";
    case State::live: return "live";
    case State::unusual: return "unusual";
  }
  return "?";
}

State inspect(const fs::path& db) {
  const fs::path journal = journal_of(db);
  struct stat js {};
  if (::lstat(journal.c_str(), &js) != 0) {
    if (errno == ENOENT) return State::absent;
    journal_fail("cannot examine the journal", journal, errno);
  }
  if (!S_ISREG(js.st_mode)) return State::unusual;
  // SQLite's order: the reservation, the database's size, the first byte.
  struct stat ds {};
  if (::stat(db.c_str(), &ds) != 0) {
    if (errno == ENOENT) return State::inert;
    journal_fail("cannot examine the database", db, errno);
  }
  {
    const held_files::File f = held_files::File::open(db, O_RDONLY);
    if (reserved_by_other(f.fd(), db)) return State::live;
  }
  if (ds.st_size == 0 || js.st_size == 0) return State::inert;
  held_files::File j;
  try {
    j = held_files::File::open(journal, O_RDONLY | O_NOFOLLOW);
  } catch (const fs::filesystem_error& e) {
    // Removed since it was seen: its writer has ended its transaction.
    if (e.code() == std::errc::no_such_file_or_directory) return State::absent;
    throw;
  }
  unsigned char first = 0;
  ssize_t n;
  do {
    n = ::pread(j.fd(), &first, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) journal_fail("cannot read the journal", journal, errno);
  return n == 1 && first != 0 ? State::hot : State::inert;
}

State inspect_waiting(const fs::path& db, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const State found = inspect(db);
    if (found != State::live || std::chrono::steady_clock::now() >= until) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// One reading of a journal, its records checked in one form.
struct Reading {
  Playback playback;
  bool sum_failed = false;  // a record failed its checksum
  bool damaged = false;     // a record of a synced segment is missing, short, misnumbered or fails its checksum
};

// The playback of `j` with each record's checksum taken over its page as it
// lies in the journal, or, given `plain`, over the plain form of the page.
Reading read_in_form(std::string_view j, const PlainPage* plain) {
  Reading out;
  out.playback.super_journal = super_journal_name(j);
  const auto* bytes = reinterpret_cast<const unsigned char*>(j.data());
  const std::size_t size = j.size();
  std::size_t sector = kLocalSectorSize;  // the header size, once read from the first header
  std::size_t off = 0;                    // where reading goes on
  std::uint32_t page = 0;
  std::uint32_t db_pages = 0;  // records of later pages are skipped
  for (bool first = true;; first = false) {
    // The next header starts at the next multiple of the sector size.
    const std::size_t hdr = off == 0 ? 0 : ((off - 1) / sector + 1) * sector;
    if (hdr + sector > size) break;
    const unsigned char* h = bytes + hdr;
    if (std::memcmp(h, kMagic.data(), kMagic.size()) != 0) break;
    std::uint32_t records = journal_be32(h + 8);
    const std::uint32_t seed = journal_be32(h + 12);
    const std::uint32_t original = journal_be32(h + 16);
    if (first) {
      const std::uint32_t header_sector = journal_be32(h + 20);
      const std::uint32_t header_page = journal_be32(h + 24);
      // SQLite older than 3.5.8 wrote no page size and read it from the
      // database; these rules cannot tell it.
      if (header_page == 0) throw Unrecoverable("the journal gives no page size");
      if (header_page < 512 || header_page > kMaxPageSize || !power_of_two(header_page) || header_sector < 32 ||
          header_sector > kMaxSectorSize || !power_of_two(header_sector))
        break;  // a header torn before it was synced: nothing to play back
      sector = header_sector;
      page = header_page;
      out.playback.page_size = page;
      out.playback.original_pages = original;
      db_pages = original;
    }
    off = hdr + sector;
    const std::size_t record_size = static_cast<std::size_t>(page) + 8;
    // A segment whose header gives its record count was synced, records
    // and all, before any of its pages was written into the database: its
    // records cannot be torn. Only a no-sync journal's records may end
    // anywhere.
    const bool synced = records != kAllRecords;
    if (!synced) records = static_cast<std::uint32_t>((size - sector) / record_size);
    const std::uint32_t lock_page = static_cast<std::uint32_t>(kPendingByte / page) + 1;
    const auto end = [&](bool sum) {
      out.sum_failed = out.sum_failed || sum;
      out.damaged = synced;
      return out;
    };
    for (std::uint32_t r = 0; r < records; ++r) {
      if (off + record_size > size) return end(false);  // a short read ends the playback
      const unsigned char* rec = bytes + off;
      const std::uint32_t pgno = journal_be32(rec);
      const std::size_t data = off + 4;
      off += record_size;
      if (pgno == 0 || pgno == lock_page) return end(false);
      if (pgno > db_pages) {
        // SQLite journals only pages the database had when the transaction
        // began: a synced record of a later page is damage. A no-sync
        // journal's stray record is skipped, as SQLite's playback skips it.
        if (synced) return end(false);
        continue;
      }
      const unsigned char* summed = bytes + data;
      std::optional<std::string> made_plain;
      if (plain) {
        made_plain = (*plain)(pgno, j.substr(data, page));
        if (!made_plain || made_plain->size() != page) return end(true);
        summed = reinterpret_cast<const unsigned char*>(made_plain->data());
      }
      std::uint32_t sum = seed;
      for (std::int64_t i = static_cast<std::int64_t>(page) - 200; i > 0; i -= 200) sum += summed[static_cast<std::size_t>(i)];
      // Torn: this record and all after it never reached the disk whole (in
      // a synced segment: damaged, or summed in another form).
      if (sum != journal_be32(rec + 4 + page)) return end(true);
      out.playback.records.push_back({pgno, data});
    }
  }
  return out;
}

}  // namespace

Playback read_playback(std::string_view j, const PlainPage& plain) {
  Reading as_lies = read_in_form(j, nullptr);
  if (as_lies.sum_failed && plain) {
    // The form the records pass is the form their writer summed them in.
    Reading made_plain = read_in_form(j, &plain);
    if (!made_plain.damaged &&
        (as_lies.damaged || made_plain.playback.records.size() > as_lies.playback.records.size())) {
      made_plain.playback.plain_form = true;
      return std::move(made_plain.playback);
    }
  }
  if (as_lies.damaged)
    throw Unrecoverable("a record of the journal's synced part is damaged: it fails its checksum in every form");
  return std::move(as_lies.playback);
}

std::string played_back(std::string db, std::string_view journal, const Playback& p) {
  if (p.page_size == 0) return db;
  const std::size_t page = p.page_size;
  const std::size_t target = page * p.original_pages;
  if (db.size() > target) db.resize(target);
  else if (db.size() + page <= target) db.resize(target, '\0');
  for (const auto& r : p.records) {
    const std::size_t at = (static_cast<std::size_t>(r.pgno) - 1) * page;
    if (db.size() < at + page) db.resize(at + page, '\0');
    db.replace(at, page, journal.data() + r.offset, page);
  }
  return db;
}

void write_back(std::string_view journal, const Playback& p, const DatabaseWriter& db) {
  if (p.page_size == 0) return;
  const std::uint64_t page = p.page_size;
  const std::uint64_t target = page * p.original_pages;
  const std::uint64_t size = db.size();
  if (size > target) {
    db.truncate(target);
  } else if (size + page <= target) {
    const std::string zero(static_cast<std::size_t>(page), '\0');
    db.write(zero, target - page);
  }
  for (const auto& r : p.records) db.write(journal.substr(r.offset, p.page_size), (std::uint64_t{r.pgno} - 1) * page);
  db.sync();
}

Playback settled_playback(std::string_view journal, std::optional<std::uint32_t> page_size, const PlainPage& plain) {
  Playback p = read_playback(journal, plain);
  if (!p.super_journal.empty()) throw Unrecoverable("the journal belongs to a transaction over several databases");
  if (p.page_size != 0 && page_size && *page_size != p.page_size)
    throw Unrecoverable("the journal's page size is not the database's");
  return p;
}

namespace {

struct JournalSighting {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const JournalSighting& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The journal as it lies now, or none when no plain file has its name.
std::optional<JournalSighting> sight_journal(const fs::path& journal) {
  struct stat st {};
  if (::lstat(journal.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    journal_fail("cannot examine the journal", journal, errno);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return JournalSighting{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace

void read_while_hot(const fs::path& db, const std::function<void()>& read) {
  const fs::path journal = journal_of(db);
  const auto before = sight_journal(journal);
  if (!before || inspect(db) != State::hot) throw Busy("the journal beside " + db.string() + " is not hot");
  read();
  if (inspect(db) != State::hot || sight_journal(journal) != before)
    throw Busy("the journal beside " + db.string() + " changed while the database was read");
}

std::optional<std::string> committed_image(const fs::path& db, std::optional<std::uint32_t> page_size,
                                           const PlainPage& plain) {
  switch (inspect(db)) {
    case State::absent:
    case State::inert: return std::nullopt;
    case State::live: throw Busy("another process is in the middle of a transaction on " + db.string());
    case State::unusual: throw Unrecoverable("the journal is not a plain file");
    case State::hot: break;
  }
  std::string journal, bytes;
  read_while_hot(db, [&] {
    // The journal first: a playback that another process makes meanwhile
    // only writes its pages into the database.
    journal = held_files::read_all(journal_of(db));
    bytes = held_files::read_all(db);
  });
  const Playback p = settled_playback(journal, page_size, plain);
  return played_back(std::move(bytes), journal, p);
}

void under_shared_lock(const fs::path& db, std::chrono::milliseconds wait, const std::function<void()>& read) {
  held_files::Hold hold(db);
  const held_files::File file = held_files::File::open(db, O_RDONLY);
  Locks locks(file.fd(), db);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    try {
      locks.shared();
      break;
    } catch (const Busy&) {
      if (std::chrono::steady_clock::now() >= until) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  read();
}

bool roll_back(const fs::path& db, const Steps& steps) {
  const fs::path journal = journal_of(db);
  const fs::path folder = db.parent_path().empty() ? fs::path(".") : db.parent_path();
  held_files::Hold hold(db);
  const held_files::File file = held_files::File::open(db, O_RDWR);
  Locks locks(file.fd(), db);
  locks.shared();
  switch (inspect(db)) {
    case State::absent:
    case State::inert: return false;
    case State::live: throw Busy("another process is in the middle of a transaction on " + db.string());
    case State::unusual: throw Unrecoverable("the journal is not a plain file");
    case State::hot: break;
  }
  locks.exclusive();
  // The journal goes once the database is back: the folder must take that.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0) journal_fail("cannot remove the journal", folder, errno);
  const std::string bytes = held_files::read_all(journal);
  const Playback p = settled_playback(bytes, steps.page_size, steps.plain_page);
  if (steps.check) steps.check(played_back(held_files::read_all(db), bytes, p));
  if (steps.before) steps.before();

  // What the playback reads must be on disk before the database changes, so
  // that a playback cut short is repeated from the same journal.
  {
    const held_files::File j = held_files::File::open(journal, O_RDONLY | O_NOFOLLOW);
    sync_fd(j.fd(), journal);
  }
  DatabaseWriter writer;
  writer.size = [&]() -> std::uint64_t {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) journal_fail("cannot examine the database", db, errno);
    return static_cast<std::uint64_t>(st.st_size);
  };
  writer.truncate = [&](std::uint64_t size) {
    if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) journal_fail("cannot truncate the database", db, errno);
  };
  writer.write = [&](std::string_view page, std::uint64_t at) {
    write_at(file.fd(), page.data(), page.size(), static_cast<off_t>(at), db);
  };
  writer.sync = [&] { sync_fd(file.fd(), db); };
  write_back(bytes, p, writer);
  if (::unlink(journal.c_str()) != 0) journal_fail("cannot remove the journal", journal, errno);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace rollback_journal
