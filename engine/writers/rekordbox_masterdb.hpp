// Reads and changes rekordbox's encrypted collection database (master.db)
// and keeps its bookkeeping as rekordbox does (rekordbox_library_layout.md
// beside this file says what that is and where it is documented): new rows
// get rekordbox's kind of IDs, a UUID, creation and change times in the
// library's own text form and a local update sequence number drawn from the
// library's change counter (agentRegistry), which is advanced past them;
// every new playlist gets its entry in masterPlaylists6.xml in rekordbox's
// form (hexadecimal Id, ParentId "0" at the root, change time in ms).
//
// A session decrypts the database (with its log) into memory. Changes are
// staged there; commit re-encrypts every page with fresh IVs and HMACs and
// replaces the file through a temporary file and one rename, so master.db is
// at every moment either the old or the new database; masterPlaylists6.xml
// follows with a rename of its own. A replaced file (and a removed log)
// would be lost to any connection that has the database open, so the
// commit refuses (LibraryInUse) while one has, tested by SQLite's own locks
// right before the first file is replaced. A caller that must never leave one of
// the two changed without the other learns, before the first rename, every
// state they can pass through (before_replace) and keeps a journal. Nothing
// is written while rekordbox runs, nor when the files changed since the
// session read them (the change would be lost). The key and cipher settings
// are cipherdb's.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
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

// The files changed since the session read them; nothing was written.
class LibraryChanged : public std::runtime_error {
 public:
  LibraryChanged() : std::runtime_error("database is locked: the library changed since it was opened") {}

 protected:
  explicit LibraryChanged(const char* what) : std::runtime_error(what) {}
};

// Another connection (another program's SQLite, rekordbox's own) has the
// database open, so replacing its files would take them from under it:
// nothing was written.
class LibraryInUse : public LibraryChanged {
 public:
  LibraryInUse() : LibraryChanged("database is locked: another connection has the library open") {}
};

// A rollback journal of a write cut off in the middle lies beside master.db
// (rollback_journal: hot, or not a plain file): the file is not the
// database until the journal is played back, so it is neither read nor
// replaced.
class UnfinishedJournal : public std::runtime_error {
 public:
  UnfinishedJournal() : std::runtime_error("an unfinished write's rollback journal lies beside the database") {}
};

// What a replaced file now holds: file name -> SHA-256 (absent files left out).
using FileState = std::map<std::string, std::string>;

// What each library file may hold from the first file a commit replaces
// until the commit returns: file name -> its possible SHA-256 digests, "" for
// an absent file, the state the session opened included.
using ReplacePlan = std::map<std::string, std::set<std::string>>;
using BeforeReplace = std::function<void(const ReplacePlan& plan)>;

class Session {
 public:
  virtual ~Session() = default;
  virtual std::vector<ContentRow> content(std::size_t limit) = 0;
  virtual std::vector<PlaylistRow> playlists() = 0;
  virtual std::optional<PlaylistRow> find_playlist(const std::string& id) = 0;
  // A new playlist at the collection root (Attribute 0), staged.
  virtual PlaylistRow create_playlist(const std::string& name) = 0;
  // Appends one entry, numbered after the playlist's last one.
  virtual void add_track(const std::string& playlist_id, const std::string& content_id) = 0;
  // Writes every staged change at once. Throws std::runtime_error holding
  // "Rekordbox is running" (nothing written) while rekordbox runs,
  // LibraryChanged or LibraryInUse (nothing written), or the failure of the
  // write.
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
  // The state of the library files after this session's commit replaced
  // them, as far as it got (empty before any file was replaced).
  virtual FileState written_state() const { return {}; }
  // Called by commit() once every check has passed and every new byte is
  // known, right before it replaces the first library file, with every
  // state the files can pass through; when it fails, the commit fails with
  // nothing written. A session that replaces no file never calls it.
  virtual void before_replace(BeforeReplace hook) { (void)hook; }
};

// The session over a master.db file. `is_running` guards the commit (the
// default asks the process list for rekordbox); `passphrase` and `settings`
// default to cipherdb's settings. Opening fails with cipherdb::CipherError,
// UnfinishedJournal, a std::runtime_error that says the database is locked
// (another process is in the middle of a transaction on it), or the
// file-system error.
struct OpenOptions {
  std::function<bool()> is_running;
  // The clock of creation and change times; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  std::optional<std::string> passphrase;
  std::optional<cipherdb::Settings> settings;
};
std::unique_ptr<Session> open(const fs::path& master_db, const OpenOptions& options = {});

// The names of library files whose state the session guards (the database,
// its log, index and rollback journal, the playlist file).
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

// Throws the failure a commit that adds a playlist would meet in the
// library's masterPlaylists6.xml before it writes anything (a file that is
// no XML of that form, or has no playlist list); a missing file is none.
void check_playlist_file(const fs::path& library_dir);

}  // namespace rekordbox_masterdb
