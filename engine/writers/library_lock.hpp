// One writer at a time per DJ library. Both playlist writers (rekordbox's and
// djay Pro's) hold this lock from before they first read the library until
// their write has ended (verified, or put back from its backup), so that no
// write ever meets another's half-done files, temporary files or journal: a
// second export into the same library waits for the first, up to kWaitLimit,
// and is refused after that.
//
// The lock is flock(2) on a file of its own beside the database file,
// "<database file name>.zelto-lock" (master.db.zelto-lock,
// MediaLibrary.db.zelto-lock), which nothing else opens: never a POSIX record
// lock on a file SQLite also uses, which any close of that file by this
// process would silently drop. The file lives only while a writer holds it:
// the holder removes it before letting go (a killed writer's is taken over
// by the next), and a writer whose locked file was removed meanwhile tries
// again on the new one, so every holder locks the file that bears the name.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace library_lock {

namespace fs = std::filesystem;

inline constexpr const char* kLockSuffix = ".zelto-lock";
inline constexpr std::chrono::seconds kWaitLimit{60};        // for another export to end
inline constexpr std::chrono::milliseconds kRetryEvery{20};  // polls while waiting

// Another export held the library for the whole wait.
class Busy : public std::runtime_error {
 public:
  Busy() : std::runtime_error("another export holds the library") {}
};

// The held lock; released (its file removed, then closed) when destroyed.
class Held {
 public:
  Held(Held&& other) noexcept;
  Held& operator=(Held&&) = delete;
  Held(const Held&) = delete;
  ~Held();

 private:
  friend Held take(const fs::path& db);
  Held(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
};

// The lock file of the library whose database file is `db`.
fs::path lock_path(const fs::path& db);

// Takes the lock of the library whose database file is `db`. Throws Busy;
// held_files::NotRegularFile when anything but a plain file lies at the lock
// file's name (a folder, a FIFO, a link, a device: no lock, and never one
// while it stays there); std::filesystem::filesystem_error when the lock
// file cannot be made or opened (a missing or unwritable folder).
Held take(const fs::path& db);

// Whether a writer of ours holds the lock of the library whose database file
// is `db` now (an export in the middle of its write). Only tested: the lock
// file is never made, and a shared lock is taken for an instant only when
// the file is there. Never fails: a lock file that cannot be examined
// counts as held.
bool held_by_a_writer(const fs::path& db);

// Whether a connection (of another program, or of this one) has the SQLite
// database `db` open in a way that a change of its files behind SQLite's back
// would hurt: any of SQLite's locks on the database file's lock bytes (the
// pending and reserved bytes, the shared range: a reader, a writer, and
// every connection in write-ahead-log mode, which keeps a shared lock as
// long as it is open), or on the log index's locks in "<db>-shm" (the write,
// checkpoint and recovery locks, the five read slots, and the byte on which
// every connection holds a shared lock for as long as it has the index
// open). Only tested, never taken, so it never blocks and never keeps a new
// connection waiting on a file that is about to be replaced. Tested with
// open-file-description locks where the system has them, which meet other
// processes' record locks and this process's own alike. Throws
// std::filesystem::filesystem_error when the files cannot be examined (an
// absent "-shm" is none: no connection has the log index open).
bool opened_by_a_connection(const fs::path& db);

// Whether another connection is setting up the log index ("<db>-shm") of
// the SQLite database `db` right now: the first to open it since every
// connection closed holds the index's lock byte exclusively until the index
// is ready, which keeps every other connection out of the log (SQLite's
// readers try again for seconds, then answer "locking protocol"). Only
// tested, never taken. False when there is no index or it cannot be
// examined (the open that follows answers then).
bool index_being_opened(const fs::path& db);

// Test seam: the wait limit while it lives.
class ScopedWaitLimit {
 public:
  explicit ScopedWaitLimit(std::chrono::milliseconds limit);
  ~ScopedWaitLimit();
  ScopedWaitLimit(const ScopedWaitLimit&) = delete;
  ScopedWaitLimit& operator=(const ScopedWaitLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace library_lock
