// Reads and changes rekordbox's encrypted collection database (master.db)
// and keeps its bookkeeping as rekordbox does (rekordbox_library_layout.md
// beside this file says what that is and where it is documented): new rows
// get rekordbox's kind of IDs, a UUID, creation and change times in the
// library's own text form and a local update sequence number drawn from the
// library's change counter (agentRegistry), which is advanced past them;
// every new playlist gets its entry in masterPlaylists6.xml in rekordbox's
// form (hexadecimal Id, ParentId "0" at the root, change time in ms).
//
// A session is one SQLCipher connection on master.db, in place: its writes
// are one SQLite transaction under SQLite's own locks, journal and log, so
// any other program that has the library open or opens it meanwhile reads
// the old or the new library, never half of one, and its own commits are
// never lost. The file is never replaced or rewritten whole, and no "-wal",
// "-shm" or journal is removed. The write transaction takes SQLite's
// exclusive lock at once (BEGIN EXCLUSIVE): in write-ahead-log mode an open
// reader goes on reading beside it and only another writer keeps it out; in
// rollback-journal mode a reader in the middle of a read keeps it out too.
// Either waits at most kBusyWait, then the lock is refused (SQLite's
// "database is locked") with nothing changed. masterPlaylists6.xml is
// replaced through a temporary file and one rename right before the commit
// and put back when the commit fails, so the database's commit is the one
// moment the write happens. Nothing is written while rekordbox runs. The key
// and cipher settings are cipherdb's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "connectors/cipherdb.hpp"
#include "core/errors.hpp"

namespace rekordbox_masterdb {

namespace fs = std::filesystem;

inline constexpr const char* kContentTable = "DjmdContent";
inline constexpr const char* kPlaylistTable = "DjmdPlaylist";
inline constexpr const char* kSongTable = "DjmdSongPlaylist";
inline constexpr const char* kCloudFilterTable = "djmdCloudFilterPlaylist";
inline constexpr const char* kRegistryTable = "agentRegistry";
inline constexpr const char* kUpdateCounter = "localUpdateCount";  // agentRegistry row; int_1 is the counter
inline constexpr const char* kPlaylistFile = "masterPlaylists6.xml";
// The longest playlist file read (rekordbox's own are a small part of it).
inline constexpr std::uintmax_t kMaxPlaylistFileBytes = 64u << 20;
// The commit's refusal while rekordbox runs carries this text.
inline constexpr const char* kRunningText = "Rekordbox is running";

struct ContentRow {
  std::string id;
  std::optional<std::string> folder_path;
  bool deleted = false;
};
struct SongEntry {
  std::string content_id;
  std::optional<std::int64_t> track_no;
  bool deleted = false;
};
struct PlaylistRow {
  std::string id;
  std::optional<std::string> name;
  std::string parent_id;
  std::int64_t attribute = 0;
  bool deleted = false;
  std::vector<SongEntry> songs;
};

// Another connection has changed the library since this session's commit:
// nothing was put back.
class LibraryChanged : public std::runtime_error {
 public:
  LibraryChanged() : std::runtime_error("the library changed since this write") {}
};

// A rollback journal of a write cut off in the middle lies beside master.db
// (rollback_journal: hot, or not a plain file): the file is not the
// database until the journal is played back, so it is neither read nor
// written.
class UnfinishedJournal : public std::runtime_error {
 public:
  explicit UnfinishedJournal(bool hot)
      : std::runtime_error("an unfinished write's rollback journal lies beside the database"), hot_(hot) {}
  // A hot journal (a writer cut off in its transaction), not something
  // other than a plain file under the journal's name.
  bool hot() const { return hot_; }

 private:
  bool hot_;
};

// A commit that failed where the library may hold the write all the same:
// what it holds cannot be told now (frames of the commit that its log may
// still commit, with the write meant to overwrite them failed too, or the
// library could not be read back). Nothing was put back: the playlist file
// keeps what the commit wrote, so that the library's next reader and the
// playlist file agree once the write is found to stand. `failure()` is the
// failure that ended the commit.
class CommitInDoubt : public std::runtime_error {
 public:
  explicit CommitInDoubt(std::exception_ptr failure)
      : std::runtime_error("the commit failed; the library may hold it all the same"), failure_(std::move(failure)) {}
  std::exception_ptr failure() const { return failure_; }

 private:
  std::exception_ptr failure_;
};

// What a replaced file now holds: file name -> SHA-256 (absent files left out).
using FileState = std::map<std::string, std::string>;

// What a commit is about to do, told right before it changes anything: the
// playlists it adds and masterPlaylists6.xml's SHA-256 before and after ("":
// absent; both equal when the commit leaves the file as it is).
struct CommitPlan {
  std::vector<std::string> playlist_ids;
  std::string playlist_file_before;
  std::string playlist_file_after;
};
using BeforeCommit = std::function<void(const CommitPlan& plan)>;

// How long a session waits for another connection's lock.
inline constexpr std::chrono::milliseconds kBusyWait{2000};

class Session {
 public:
  virtual ~Session() = default;
  virtual std::vector<ContentRow> content(std::size_t limit) = 0;
  virtual std::vector<PlaylistRow> playlists() = 0;
  virtual std::optional<PlaylistRow> find_playlist(const std::string& id) = 0;
  // Opens this session's write transaction, SQLite's write lock taken (see
  // above): reads and writes from here to the commit or rollback see one
  // library that no other connection changes. Throws the busy failure when
  // the lock is refused. Writing opens it too.
  virtual void begin_write() {}
  // A new playlist at the collection root (Attribute 0), staged.
  virtual PlaylistRow create_playlist(const std::string& name) = 0;
  // Appends one entry, numbered after the playlist's last one.
  virtual void add_track(const std::string& playlist_id, const std::string& content_id) = 0;
  // Writes every staged change at once. Throws std::runtime_error holding
  // "Rekordbox is running" (nothing written) while rekordbox runs, or the
  // failure of the write; a failed commit leaves the library as it was
  // (SQLite's transaction, its hot journal finished, and masterPlaylists6.xml
  // put back), unless the library holds the write all the same: then, as
  // after every COMMIT that went through, whatever a read after it meets, it
  // returns and the write stands. When what the library holds cannot be
  // told, CommitInDoubt, with the playlist file as the commit wrote it.
  virtual void commit() = 0;
  virtual void rollback() = 0;
  virtual void close() = 0;
  // masterPlaylists6.xml's entry (its Id) for a playlist; no value when
  // absent or not in rekordbox's form (Id the playlist's ID in hexadecimal,
  // ParentId "0" for the root or the parent's ID in hexadecimal, the row's
  // Attribute, a Timestamp in ms, Lib_Type and CheckType). Sessions without
  // the file lookup return false from has_playlist_file().
  virtual bool has_playlist_file() const { return true; }
  virtual std::optional<std::string> playlist_file_entry(const std::string& id) = 0;
  // Called by commit() once every check has passed and every new byte is
  // known, right before it changes anything; when it fails, the commit
  // fails with nothing written.
  virtual void before_commit(BeforeCommit hook) { (void)hook; }
  // The library's database as this session reads it, in its write
  // transaction (opened if need be), copied into a new file `to` of the same
  // key: the file and its log as they lie, the log then folded into the copy,
  // proved by its content (the copy's content digest is the library's;
  // "library copy differs" otherwise), in the library's journal mode (in
  // write-ahead-log mode with an empty log and log index beside it,
  // listwright_backup::leave_empty_log). The SHA-256 of what the library holds
  // (cipherdb::content_digest).
  virtual void copy_database_to(const fs::path& to) { (void)to; throw std::logic_error("this session cannot copy its library"); }
  virtual std::string content_digest() { throw std::logic_error("this session cannot digest its library"); }
  // What SQLite's integrity check finds wrong with the library (empty:
  // nothing). Sessions without the check find nothing.
  virtual std::vector<std::string> integrity_problems() { return {}; }
  // Whether another connection has committed to the library since this
  // session's commit.
  virtual bool changed_since_commit() { return false; }
  // Takes this session's committed write back: put_back_database with the
  // guard that no other connection has committed since.
  virtual void put_back(const fs::path& backup_db) { (void)backup_db; throw std::logic_error("this session cannot put a backup back"); }
};

// The session over a master.db file. `is_running` guards the commit (the
// default asks the process list for rekordbox); `passphrase` and `settings`
// default to cipherdb's settings. Opening fails with cipherdb::CipherError,
// UnfinishedJournal, the busy failure (another process is in the middle of
// a transaction on it), or the file-system error.
struct OpenOptions {
  std::function<bool()> is_running;
  // The clock of creation and change times; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  std::optional<std::string> passphrase;
  std::optional<cipherdb::Settings> settings;
};
std::unique_ptr<Session> open(const fs::path& master_db, const OpenOptions& options = {});

// Puts back, in one transaction on `live` (an open read-write connection
// on the library with no transaction of its own), the tables that a write of
// this module changes, from `backup_db` (a copy of this library made before
// the write, opened with `passphrase` and `settings`): the playlists, their entries, the cloud filters
// and the change counter, row for row. `unchanged` is asked inside the
// transaction, under SQLite's write lock: when it answers false (the
// library holds more than that write), nothing is changed and
// LibraryChanged is thrown. The result is checked: when the library's
// content is not then the backup's, nothing is changed and
// std::runtime_error "restored copy differs" is thrown.
void put_back_database(cipherdb::Connection& live, const fs::path& backup_db, std::string_view passphrase,
                       const cipherdb::Settings& settings, const std::function<bool()>& unchanged);

// In write-ahead-log mode, one write on `live` that changes nothing (the
// database's user version set to itself): frames of a failed commit that
// lie past what the log's index holds, which a later recovery of the log
// would commit, are overwritten by it, so that what the index holds is what
// the library holds from then on. Returns whether the library is in that
// mode; throws the write's failure, leaving the transaction it began for
// the caller to roll back (SQLite's answer still to be asked: last_result).
bool overwrite_frames_past_index(cipherdb::Connection& live);

// The names of the library's files (the database, its log, index and
// rollback journal, the playlist file).
inline constexpr std::array<const char*, 5> kLibraryFiles = {"master.db", "master.db-wal", "master.db-shm",
                                                             "master.db-journal", "masterPlaylists6.xml"};
FileState library_state(const fs::path& library_dir);

// The date text form of a library (rekordbox writes "2024-05-01 10:11:12.345
// +00:00", UTC): taken from a sample of the library's own rows, the
// documented form when there is none or it is not a date.
struct StampForm {
  char separator = ' ';  // between date and time
  int fraction = 3;      // digits after the seconds
  std::string zone = " +00:00";
};
StampForm stamp_form(const std::optional<std::string>& sample);
std::string format_stamp(std::chrono::system_clock::time_point t, const StampForm& form);

// A playlist ID in masterPlaylists6.xml's form: upper-case hexadecimal
// without padding ("0" for the root); no value for an ID that is no number.
std::optional<std::string> playlist_file_id(const std::string& id);

// The playlist IDs (decimal, as the database keeps them) of the entries of a
// masterPlaylists6.xml's text; no value for a text that is no playlist file.
std::optional<std::vector<std::string>> playlist_file_ids(const std::string& xml);

// The bytes of the playlist file at `xml`: opened without waiting and
// without following a link, anything but a regular file refused (a link
// too: held_files::NotRegularFile), and no more than
// kMaxPlaylistFileBytes read; a longer file is refused as one no commit
// could take its entry into (std::runtime_error). The system's failures
// are std::filesystem::filesystem_error.
std::string read_playlist_file(const fs::path& xml);

// Throws the failure a commit that adds a playlist would meet in the
// library's masterPlaylists6.xml before it writes anything (a file that is
// no XML of that form, or has no playlist list); a missing file is none.
void check_playlist_file(const fs::path& library_dir);

}  // namespace rekordbox_masterdb
