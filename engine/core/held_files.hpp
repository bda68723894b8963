// How this process reads a file that it may also hold through SQLite: the
// databases of DJ libraries and the desktop program's caches, with their
// "-wal", "-shm" and "-journal" companions.
//
// POSIX record locks belong to a process and a file, not to a descriptor:
// closing any descriptor of a file drops every lock the process holds on it.
// SQLite's locks are such locks (a rollback-journal database's write
// reservation, the shared lock a write-ahead-log connection keeps on its
// database, the log index's locks), so a part of the process that opens and
// closes a database file beside a live connection, to digest it, copy it for
// a backup or compare its contents, silently gives the connection's locks
// away, and another process then writes over a transaction that is still
// open. SQLite itself keeps its descriptors of a file open until its last
// connection on that file has closed, for this reason.
//
// The rule, kept here for every caller: each SQLite connection this process
// opens on a file is registered (Hold) from before it opens until after it
// has closed, and every other opening of such a file goes through File. A
// File's descriptor is closed at once when no registered connection is open
// on the file (the database or one of its companions); otherwise it is kept
// open and closed when the last such connection has closed, and the next
// File of the same file takes it up again, so repeated reads do not pile
// descriptors up. This serves every caller alike, which reading only through
// the connection (a writer checking its library under its own lock has the
// connection, a backup or a reader's revision marker has none) or only while
// no connection is open (another thread's connection, the desktop program's
// caches opened by several commands at once) would not. A connection opened
// without a Hold is not protected: every SQLite open on a file registers.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace held_files {

namespace fs = std::filesystem;

// The companions of a database file that share its fate (suffixes of its name).
inline constexpr const char* kCompanions[] = {"", "-wal", "-shm", "-journal"};

// Registers one SQLite connection on `database` for the Hold's lifetime: make
// it before the connection opens and end it after the connection has closed.
class Hold {
 public:
  explicit Hold(const fs::path& database);
  ~Hold();
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  void release() noexcept;
  std::uint64_t id_ = 0;
};

// What lies at a name where a regular file belongs instead.
enum class Kind { fifo, folder, device, socket, link, other };

// Something other than a regular file at the name of a database, one of its
// companions or another file read beside it (a DJ library's playlist file,
// a writer's lock): refused, never opened for a read that could wait for
// ever (a FIFO) or act on a device. What is there is kind().
class NotRegularFile : public fs::filesystem_error {
 public:
  NotRegularFile(const fs::path& path, Kind kind);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// A read of `path` that the system failed (the disk gave an error): the
// disk's failure, which a later read may not meet, never a finding about
// what the file holds. Thrown by every read below.
class ReadFailure : public fs::filesystem_error {
 public:
  ReadFailure(const fs::path& path, int err);
};

// What a file of `mode` is, as NotRegularFile says it.
Kind kind_of(mode_t mode);

// Throws NotRegularFile unless `path` names a regular file, links followed
// when `follow` (as SQLite follows them), else a link is refused too. A name
// that cannot be examined (missing, no permission) passes, for the open
// that follows to answer as it does.
void refuse_unless_regular(const fs::path& path, bool follow = true);

// The one rule for every name beside a DJ library's database that SQLite,
// a writer or a reader reads or writes (the database's companions, a
// playlist file, the writers' lock, journals and temporary files): anything
// there but a regular file is refused, and a link of any kind (dangling, to
// itself, to a file, to a folder) as a link, never followed, since SQLite
// and the writers would read or write wherever it leads (or create what a
// dangling one names). A missing name is simply missing and passes, as one
// that cannot be examined does, for the open that follows to answer.
void refuse_unless_regular_beside(const fs::path& path);

// The database file (a link there followed: the DJ's library moved
// elsewhere) and each companion SQLite opens beside it (kCompanions, by
// refuse_unless_regular_beside): right before a database is handed to
// SQLite, whose own opens of its journal, log and log index would wait on a
// FIFO there, read a device or follow a link.
void refuse_unless_regular_database(const fs::path& database);

// One opened file whose descriptor is given up by the rule above.
class File {
 public:
  // open(2) with `flags` (O_CLOEXEC is added) and `mode`; a descriptor kept
  // from an earlier File of the same file is taken up instead when the
  // access mode is the same and `flags` neither truncate nor require a new
  // file. Its offset is at the start either way. Throws
  // std::filesystem::filesystem_error with the system's error.
  static File open(const fs::path& path, int flags, mode_t mode = 0);
  // open() for reading a regular file: it never waits (O_NONBLOCK, O_NOCTTY)
  // and what it opened is anything but a regular file (a FIFO, a device, a
  // folder put there since a look) is refused with NotRegularFile.
  static File open_regular(const fs::path& path, int flags = O_RDONLY);

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const noexcept { return fd_; }
  // Gives the descriptor up now (closed, or kept while the file is held).
  void release() noexcept;

 private:
  File(int fd, int flags) : fd_(fd), flags_(flags) {}
  int fd_ = -1;
  int flags_ = 0;
};

// Reads `in` (opened from `path`, named in errors) from its offset to its
// end in pieces of at most 1 MiB, handing each piece to `piece`. A failed
// read throws ReadFailure.
void read_pieces(const File& in, const fs::path& path,
                 const std::function<void(const char* data, std::size_t size)>& piece);

// The whole contents of a regular file, read through File::open_regular
// (with `flags`: O_NOFOLLOW refuses a link as one); a file longer than
// `max_bytes` is refused (std::filesystem::filesystem_error, EFBIG) with no
// more than that read.
inline constexpr std::uintmax_t kUnbounded = ~std::uintmax_t{0};
std::string read_all(const fs::path& path, std::uintmax_t max_bytes = kUnbounded, int flags = O_RDONLY);

// Copies the contents of the regular file `from` (File::open_regular) into `to`, created or
// truncated (a link there is refused), with permissions `mode`. Throws
// std::filesystem::filesystem_error.
struct CopyOptions {
  mode_t mode = 0600;
  bool sync = false;         // flush the copy to disk before it is closed
  bool follow_from = false;  // a link at `from` is followed (else refused)
};
void copy_file(const fs::path& from, const fs::path& to, const CopyOptions& options);

// A read of a database's files that the system refused: the file and its error.
struct RefusedRead {
  fs::path path;
  int err = 0;
};

// Reads `database` and the companions that hold its data (its "-wal" and
// "-journal", where they are) from start to end, and answers the first read
// the system fails, or none when every byte reads. SQLite answers some reads
// the disk fails as damage ("database disk image is malformed"), and a disk
// that fails the same sector every time fails the same reading again: what
// the disk itself answers for the files tells the two apart. A name that is
// missing or not a regular file is passed over (another check judges it).
std::optional<RefusedRead> refused_read(const fs::path& database);

// The file of `database` (it, its log or its journal) whose read the system
// refuses now, for a failed read SQLite answered naming none; the database
// itself when every byte reads now (the disk failed one read and read the
// next).
fs::path refused_file(const fs::path& database);

// The names in the folder open at `dir` ("." and ".." left out), read from
// its start wherever an earlier listing of the same open folder left off (a
// copy of a descriptor shares its place in the listing): 0, or the system's
// error when it cannot be read whole (what was read is in `out`).
int names_in(int dir, std::vector<std::string>& out);

// How many descriptors are kept open for held files (for tests).
std::size_t kept_descriptors();

}  // namespace held_files
