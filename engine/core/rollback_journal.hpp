// A library database's rollback journal ("<database>-journal"), read and
// finished by SQLite's own rules. A writer killed in the middle of a
// transaction in rollback mode leaves its journal beside the database: the
// original content of every page it had already written into the database
// file. Until that journal is played back, the file is not the database: its
// committed state is the file with the journal's pages put back. SQLite does
// that at the next open (a "hot" journal); this module does the same for a
// database that SQLite cannot open itself (rekordbox's encrypted one, whose
// journal holds its pages as they lie on disk, encrypted), tells the library
// writers what a journal beside their library is, and gives the readers, who
// change nothing and take no lock, the committed state in memory.
//
// The rules followed (SQLite's file format and pager): a journal is hot when
// it is not empty, its first byte is not zero, the database is not empty and
// no other process holds the database's write reservation (the lock byte
// kReservedByte; its holder's transaction is alive, its journal its own).
// Playback, under SQLite's exclusive lock on the database: the journal is
// synced; its headers (each at a multiple of the first header's sector size,
// fields big-endian: magic, record count, checksum seed, original page count,
// sector size, page size) are read in turn, the first one truncating the
// database to its original page count; each record (page number, page,
// checksum) is written back at its page, records beyond the original size
// skipped; playback ends at the first header or record that is missing,
// short, or damaged (a wrong magic, sizes out of range, page number 0 or the
// lock page, a checksum that does not match), as a torn journal that was
// never synced ends; then the database is synced, the journal removed and
// its folder synced. One departure from SQLite's pager: a segment whose
// header gives its record count (not 0xffffffff, a no-sync journal's) was
// synced whole before any of its pages reached the database, so its records
// cannot be torn; one that is missing, short, fails its checksum or names a
// page SQLite never journals (0, the lock page, or one past the database's
// original size, which SQLite's playback would skip) there is damage, and
// such a journal is refused rather than finished part-way over a
// half-written database.
//
// Record checksums are summed over the page in the form its writer summed
// it: SQLite's pager, and an encrypting pager that journals its pages as
// they lie on disk (SQLCipher), sum the page as it lies in the journal; an
// encrypting layer below the pager (the multiple-ciphers build of SQLite
// and its kind) encrypts the page on its way into the journal and leaves
// the pager's checksum of the plain page. Given the plain form of a page
// (PlainPage), the playback follows the form the records pass; the page
// written back is always the journal's own bytes. A journal that names a super-journal (a transaction
// over several attached databases) is not settled by one database alone: it
// is refused, never guessed at.
//
// Locks are SQLite's POSIX record locks on the database file's lock bytes,
// taken through held_files (so that no other descriptor of the file in this
// process, closed meanwhile, gives them away). A file layer below SQLite,
// which meets a journal under the lock SQLite's own layer holds, reads and
// judges it by the same rules (settled_playback) and writes it back through
// that layer's files (write_back), taking no lock of its own.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rollback_journal {

namespace fs = std::filesystem;

inline constexpr const char* kSuffix = "-journal";
inline constexpr std::array<unsigned char, 8> kMagic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// SQLite's lock bytes, one gigabyte into the database file (never data).
inline constexpr off_t kPendingByte = 0x40000000;
inline constexpr off_t kReservedByte = kPendingByte + 1;
inline constexpr off_t kSharedFirst = kPendingByte + 2;
inline constexpr off_t kSharedSize = 510;
inline constexpr std::uint32_t kMaxSectorSize = 0x10000;  // bytes
inline constexpr std::uint32_t kMaxPageSize = 65536;      // bytes
inline constexpr std::size_t kMaxSuperName = 512;         // bytes of a super-journal's name

// "<database>-journal".
fs::path journal_of(const fs::path& db);

enum class State {
  absent,   // no journal
  inert,    // a journal SQLite leaves alone: empty, a zero first byte, or beside an empty database
  hot,      // the database's committed state needs it played back
  live,     // another process holds the write reservation: its transaction's journal, not to be touched
  unusual,  // something other than a plain file under the journal's name: not judged
};
const char* state_name(State state);

// What lies beside `db` now. Takes no lock (the reservation is only tested).
// Throws std::filesystem::filesystem_error when the files cannot be examined.
State inspect(const fs::path& db);

// inspect(), waiting up to `wait` while the journal is live (its writer's
// transaction is short, as SQLite's readers wait for it).
State inspect_waiting(const fs::path& db, std::chrono::milliseconds wait);

// The plain form of a journal record's page, for `pgno`: no value when the
// page is none of this database's in that form (it fails its own check).
using PlainPage = std::function<std::optional<std::string>(std::uint32_t pgno, std::string_view page)>;

// What SQLite's playback of a journal does, read from its bytes alone.
struct Playback {
  std::uint32_t page_size = 0;       // bytes; 0 when no first header is valid (nothing is played back)
  std::uint32_t original_pages = 0;  // the database is truncated to this many pages
  struct Record {
    std::uint32_t pgno = 0;
    std::size_t offset = 0;  // of the page's bytes in the journal
  };
  std::vector<Record> records;  // in journal order, each written back in turn
  std::string super_journal;    // the super-journal's name, empty when none
  // The records were checked over the plain form of their pages (PlainPage),
  // not as they lie: no pager that sums the page as it lies plays them back.
  bool plain_form = false;
};
// Throws Unrecoverable for a synced segment damaged in every form given.
Playback read_playback(std::string_view journal, const PlainPage& plain = {});

// The database image `db` after the playback.
std::string played_back(std::string db, std::string_view journal, const Playback& playback);

// The database file as a playback writes it, for a caller that holds
// SQLite's exclusive lock on it through descriptors of its own (a layer below
// SQLite acts through the file SQLite's unix layer holds, never another
// descriptor of the library). Each throws on failure.
struct DatabaseWriter {
  std::function<std::uint64_t()> size;  // bytes
  std::function<void(std::uint64_t size)> truncate;
  std::function<void(std::string_view bytes, std::uint64_t offset)> write;
  std::function<void()> sync;
};
// SQLite's playback of `journal` onto the database: truncated to (or
// extended to) its original size, each record's page written back in
// journal order, then synced. The journal is the caller's to finish.
void write_back(std::string_view journal, const Playback& playback, const DatabaseWriter& db);

// How SQLite finishes a journal that it keeps (journal_mode=PERSIST): its
// first header's first bytes zeroed and synced, after which it is hot for
// no one (its first byte is zero) and its magic names no playback.
inline constexpr std::size_t kFinishedHeaderSize = 28;  // bytes

// Another process holds a lock on the database that the step needs (for a
// reader: the journal's writer is at work, or the journal changed while it
// was read).
class Busy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The journal cannot be finished by these rules (a super-journal, a page
// size that is not the database's, a damaged synced segment, a refusal of
// the check); nothing changed.
class Unrecoverable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The playback of `journal` when these rules settle it; throws Unrecoverable
// for a journal that names a super-journal, gives no page size, or whose page
// size is not `page_size` (when given).
Playback settled_playback(std::string_view journal, std::optional<std::uint32_t> page_size = std::nullopt,
                          const PlainPage& plain = {});

// ---- Readers ----------------------------------------------------------------------------------

// Runs `read` (the reader's reading or copying of the database and its
// journal) between two looks at a hot journal beside `db`. Throws Busy unless
// the same journal (device, inode, size, modification and change times) was
// hot at both: a journal that another process played back, wrote or took up
// meanwhile. While it stays hot no one writes the database but one who plays
// that same journal back onto it, which gives what the journal gives anyway,
// so what `read` read, with the journal played back, is the committed state.
void read_while_hot(const fs::path& db, const std::function<void()>& read);

// The committed state of `db` beside a hot journal, for a reader: the
// database's bytes with the journal played back, in memory, read without any
// lock and changing nothing. No value when no journal is hot beside it
// (absent, inert): the file is the committed state as it lies. Throws Busy
// when the journal is live or changes while it is read (read_while_hot),
// Unrecoverable when it is not a plain file or cannot be settled
// (settled_playback), and the file-system error of a read.
std::optional<std::string> committed_image(const fs::path& db, std::optional<std::uint32_t> page_size = std::nullopt,
                                           const PlainPage& plain = {});

// Runs `read` while this process holds SQLite's shared lock on `db`, taken as
// SQLite's unix layer takes it (through the pending byte, then the shared
// range), so that no writer in rollback-journal mode writes the file while
// `read` copies it. Waits up to `wait` while a writer holds the pending or
// exclusive lock, then throws Busy; the file-system error of the open.
void under_shared_lock(const fs::path& db, std::chrono::milliseconds wait, const std::function<void()>& read);

// ---- Writers ----------------------------------------------------------------------------------

struct Steps {
  // The database's page size in bytes, when the caller knows it: a journal
  // of another page size is not this database's.
  std::optional<std::uint32_t> page_size;
  // The plain form of the database's pages, for an encrypted one.
  PlainPage plain_page;
  // The database image as the playback leaves it, before anything is
  // written; a throw refuses (nothing changed, the throw passes on).
  std::function<void(std::string_view image)> check;
  // Under the exclusive lock, once the journal is known hot and its playback
  // checked, before anything is changed: the caller's backup of the database
  // and its journal. A throw refuses as the check's does.
  std::function<void()> before;
};

// Finishes the hot journal of `db` by the rules above. Returns false, having
// done nothing, when under the lock the journal is not hot (absent, inert);
// throws Busy when another process holds a lock the rollback needs (its
// write reservation included), Unrecoverable (nothing changed), or the
// file-system error of a step (the journal then stays, still hot: the
// playback can be repeated and gives the same database).
bool roll_back(const fs::path& db, const Steps& steps = {});

}  // namespace rollback_journal
