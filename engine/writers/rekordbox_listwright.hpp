// Writes one ordered set as a new playlist into rekordbox's collection
// database (master.db), through the database session of rekordbox_masterdb.
//
// Order of protection: the request is checked; nothing is done while
// rekordbox runs or when that cannot be told; one writer at a time holds the
// library (library_lock), from before its dry run to the end of its
// read-back or restore; the request is resolved on a disposable snapshot
// before any backup; the live library's write lock is taken (SQLite's, so a
// library another program is writing is refused with nothing changed and no
// backup made); the library is backed up and verified under that lock; one
// commit, SQLite's, which either writes everything or nothing; the new
// playlist is read back through a fresh session; after a failed read-back
// this write alone is taken back, through SQLite, and only while no other
// program has changed the library since (a write whose read-back fails on a
// library someone else changed since is answered as written but not
// verified); a library the read-back finds no longer a database (or failing
// SQLite's integrity check) is put back from the backup file for file; a
// commit cut off by a kill, or one whose outcome cannot be told, is
// finished or taken back by the next run (the journal below).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/rekordbox_masterdb.hpp"

namespace rekordbox_listwright {

namespace fs = std::filesystem;
using rekordbox_masterdb::FileState;
using rekordbox_masterdb::Session;

inline constexpr std::size_t kMaxTracks = 20000;
inline constexpr std::size_t kMaxRecords = 500000;  // collection track rows accepted
inline constexpr int kBackupsKept = 5;
inline constexpr const char* kBackupFolder = "zelto-rekordbox-backups";
inline constexpr const char* kSnapshotPrefix = "zelto-rb-write-";
// A dry run's snapshot that nothing changed for this long, and that no run
// holds, is a leftover: a dry run takes minutes at most.
inline constexpr std::chrono::hours kSnapshotMaxAge{24};
// In the library folder; a write's own journal is this made an owned name
// (cipherdb::owned_name: "master.db.zelto-journal-<pid>-<16 hex>").
inline constexpr const char* kJournalFile = "master.db.zelto-journal";
inline constexpr auto kLibraryFiles = rekordbox_masterdb::kLibraryFiles;

const std::vector<std::pair<std::string, std::string>>& messages();
// What "library_damaged" says in place of the table's text: "backup", the
// library's newest backup named with the library's files it holds and where
// they go (details "files", "library", "backup", as "restore_failed"), or
// "no_backup", that the backup root ("backups") holds none, or
// "backup_changed", that the backup of the last write ("backup") no longer
// holds what it held when it was made.
const std::vector<std::pair<std::string, std::string>>& _damaged_texts();

// User-facing failure with a stable code; the library is unchanged unless code is restore_failed.
class RekordboxPlaylistError : public exports::ValueError {
 public:
  explicit RekordboxPlaylistError(const std::string& code, std::exception_ptr cause = nullptr,
                                  const std::map<std::string, std::string>& details = {});
  // `error`'s code and cause with another text.
  RekordboxPlaylistError(const RekordboxPlaylistError& error, std::string text);
};

std::vector<std::string> _check_request(const std::string& playlist_name, const std::vector<std::string>& track_paths);

struct WriteResult {
  std::string name;
  std::string playlist_id;
  std::int64_t tracks_written = 0;
  std::vector<std::string> tracks_skipped;
  std::string backup_dir;
  // False when the playlist was committed but its read-back could not be
  // made on this write alone (the files changed by someone else since).
  bool verified = true;
  // The backup of the library as it was found, when an unfinished write's
  // journal beside it was finished first; empty otherwise.
  std::string journal_backup_dir;
  // What failed after the commit while the write stands (its read-back could
  // not read the library, its journal could not be removed), in the DJ's
  // words, each said as a warning of the export (in place of the one for an
  // unverified write); empty when nothing did.
  std::vector<std::string> warnings;
  nlohmann::ordered_json to_json() const;
};

// ---- Running check, sessions --------------------------------------------------------------

using Detector = djay_listwright::Detector;
bool rekordbox_is_running(std::string_view platform = {}, const djay_listwright::Runner& run = {});
void _require_closed(const Detector& is_rekordbox_running);

using Opener = std::function<std::unique_ptr<Session>(const fs::path& master_db)>;
// The default opener. The session writes nothing to the engine's output, so
// nothing is redirected (a redirection would swallow other threads' lines).
std::unique_ptr<Session> _open_master(const fs::path& path);
void _close(std::unique_ptr<Session>& library) noexcept;
// "unlock_failed" for a library that its key does not open,
// "library_damaged" for one whose pages the cipher layer finds damaged,
// "journal_not_recovered" for a hot journal its connection refused to play
// back (cipherdb "unfinished_journal"), "library_busy" when the failure's
// text mentions locked or busy, else "unsupported_library"; a
// RekordboxPlaylistError comes back as it is. A library's file that is not
// a regular file (djay_listwright::_unusable_file) is "unsupported_library"
// when it is the database file `db`, else "unusable_file", which names it
// and says what is there.
RekordboxPlaylistError _classify(std::exception_ptr error, const fs::path& db = {});

// ---- Resolution and naming ----------------------------------------------------------------

std::string _match_key(const std::string& path);
std::map<std::string, std::string> _content_ids(Session& db);
std::pair<std::vector<std::string>, std::vector<std::string>> _resolve_tracks(Session& db,
                                                                              const std::vector<std::string>& track_paths);
std::string _free_name(Session& db, const std::string& name);

// ---- Backups ------------------------------------------------------------------------------

using Hashes = std::vector<std::pair<std::string, std::string>>;  // file name -> digest, LIBRARY_FILES order
std::string _sha256(const fs::path& path);
bool _is_plain_dir(const fs::path& path);
// Copies the library files that exist from one folder into another as they
// lie, each proved by size and digest ("library copy differs"), "no
// database file" without master.db. For the library as found beside a hot
// journal, which no reader of SQLite may take without playing it back.
Hashes _copy_library(const fs::path& source_dir, const fs::path& target_dir);
// The backup before the write, made under the live session's write lock: its
// database as the session reads it (Session::copy_database_to, SQLite's
// backup API), proved by reading the copy back (its content digest equals
// the library's), and masterPlaylists6.xml as it lies, proved by size and
// digest. A complete, verified backup (listwright_backup::make_backup), not
// pruned yet (the write flow prunes once the write stands,
// djay_listwright::_prune_after_write). A disk that refuses it (full, read-only, no permission) is an
// exports::OsError that says so; any other failure is "backup_failed". A
// failed backup leaves nothing behind.
std::pair<fs::path, Hashes> _backup(const fs::path& library_dir, const fs::path& backup_root,
                                    const djay_listwright::Clock& now, Session& library);
// The library's files as they lie (_copy_library), for the library as found
// beside a hot journal; the same refusals.
std::pair<fs::path, Hashes> _backup_as_found(const fs::path& library_dir, const fs::path& backup_root,
                                             const djay_listwright::Clock& now);
// Takes this write back after a failed read-back: after the running check and
// once the backup's files still have their digests, the backup's database
// put back through the live session (Session::put_back, under SQLite's
// lock, only while no other connection has committed since this write: else
// rekordbox_masterdb::LibraryChanged passes out, nothing changed), then the
// playlist file, while it holds what this write left
// (`written_playlist_file`, its digest). Every other refusal or failure:
// "restore_failed".
void _put_back(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes, const Detector& detector,
               Session& library, const std::string& written_playlist_file);

// Puts the backup back file for file, for a library that no longer opens
// as a database or fails SQLite's integrity check after the commit (no
// connection can take this write back): after the running check, once the
// backup's files still have their digests, while no connection has the
// library open and no rollback journal lies beside it, the backup's log and
// index (or none) and then its database in place of the library's, proved
// by digest; then the playlist file, while it holds what this write left.
// A read the disk fails (of the backup's copies or of the files put back)
// is the disk's failure (exports::OsError, naming the file; a read of the
// check that failed once is made again); every other refusal or failure:
// "restore_failed". The writer's own sessions are closed first.
// Right before it changes anything, `before_change` is told the library's
// database and log as the put-back found them (_database_state); its
// failure is a refusal with nothing changed.
void _put_back_files(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes,
                     const Detector& detector, const std::string& written_playlist_file,
                     const std::function<void(const FileState& found)>& before_change);
// The digests of the library's database and log (an absent one left out).
FileState _database_state(const fs::path& library_dir);

// ---- Journal of a commit --------------------------------------------------------------------
//
// A commit replaces masterPlaylists6.xml and then commits the database's
// transaction. Right before the first, the write flow leaves its journal in
// the library folder (a name of its own, see kJournalFile; written whole
// and synced) that names this write's backup (folder and digests), the
// playlists it adds and the playlist file's digests before and after; it is
// removed once the write has ended. A run killed in between leaves it, and
// the writer's next run settles it: a library that holds one of those
// playlists was committed, and the write stands; otherwise the commit never
// happened, and the playlist file goes back to the backup's (while it holds
// what that write left). A journal of the earlier version (whose commit
// replaced master.db and the playlist file whole) names every state its
// files could be left in: while they hold one of those, its backup's tables
// and playlist file are put back.

// With `put_back_found`, the journal also says that the backup is being put
// back file for file over the library's database and log as given.
void _write_journal(const fs::path& journal, const fs::path& backup_dir, const Hashes& hashes,
                    const rekordbox_masterdb::CommitPlan& plan, const FileState* put_back_found = nullptr);
// Removes the journal (its absence is no error) and syncs its folder.
void _drop_journal(const fs::path& journal);
// After the running check, under the library's lock (so that every journal
// in the folder, of either name, is an interrupted write's): settles each
// one as said above, then removes it. SQLite's hot journal beside the
// database (a write killed inside SQLite's commit) is finished first, as
// SQLite finishes it: the connection that asks what the library holds may
// write, and its first read plays the journal back through the journal
// guard. Returns whether it put anything back. "restore_failed" when putting
// back fails (the journal stays); a failure to read the library or finish
// SQLite's journal as what it is: the disk's failure in words
// (exports::OsError), "unlock_failed" without its key, "library_damaged",
// "journal_not_recovered" for a journal the guard refuses, "library_busy"
// only when another program's lock keeps it out. A journal that is no
// regular file of this writer's form is not acted on.
//
// A journal that says the backup was being put back file for file (the
// library found damaged after the commit) is finished first, as that write
// would have finished it, while the library's database and log hold what
// the put-back found or what the backup holds; each backup so put back is
// added to `put_back_finished`. When the library, beside such a journal or
// any other, no longer opens with the key (which opened it for that write)
// or fails SQLite's integrity check, and the journal's backup is intact and
// opens with the key: "restore_failed", naming that backup (the journal
// stays); one whose backup is not: "library_damaged", naming that backup
// as one not to copy back ("backup_changed" of _damaged_texts); but what
// SQLite answers as damage while the disk refuses a read of the library's
// files or of that backup (held_files::refused_read) is the disk's failure.
bool _finish_interrupted(const fs::path& library_dir, const Detector& detector,
                         std::vector<fs::path>* put_back_finished = nullptr);
// Every name beside the library's database `db` that SQLite or this writer
// reads or writes, judged by the one rule for them
// (held_files::refuse_unless_regular_beside) before anything is opened,
// copied or written: the database (a link there followed), its journal, log
// and log index, masterPlaylists6.xml, the writers' lock, the put-back's
// temporary files and every journal of this writer in its folder. Throws
// held_files::NotRegularFile for the first that is not a regular file.
void _refuse_unless_files_beside(const fs::path& db);
// Under the library's lock: removes the temporary files that writers killed
// while they replaced or put back a library file, or wrote their journal,
// left in the library folder (never a library file, a journal or anything
// but a plain file). Returns how many. A journal's temporary file that holds
// a whole put-back's journal (a run killed after writing it, before its
// rename) is put in place of its journal instead, for _finish_interrupted
// to finish that put-back.
int _remove_leftovers(const fs::path& library_dir);
// The details of "restore_failed" for the library folder `library_dir` and
// its backup `backup_dir`: both, and the library's files the backup holds
// (what the DJ copies back).
std::map<std::string, std::string> _restore_failed_details(const fs::path& library_dir, const fs::path& backup_dir);
// A step failed with nothing changed: its failure as the user must read it.
// A refusal stays as it is; a file-system failure (the library folder not
// writable, a full disk, a disk that fails to read), or SQLite's refusal to
// write a library file that may not be written (a read-only master.db),
// becomes an OsError that says why and that nothing was changed; anything
// else is classified (_classify).
[[noreturn]] void _raise_unwritten(std::exception_ptr cause, const fs::path& library_dir);

// ---- An unfinished write's rollback journal --------------------------------------------------
//
// A writer killed in the middle of a transaction in rollback mode (rekordbox's
// own, or any SQLCipher writer's) leaves master.db-journal: the original pages
// it had already overwritten, as they lie on disk (encrypted). The library's
// committed state is master.db with those pages put back, which rekordbox's
// next start does. The journal is read in the form its writer summed its
// records in (cipherdb::journal_plain_pages). Under the library's lock, once
// the dry run has passed on the committed state (the journal played back in
// its snapshot): when the journal is hot, it is played back by SQLite's
// rules (rollback_journal::roll_back) under SQLite's exclusive lock, after a
// backup of the library with its journal, and only once the rolled-back
// database opens with the key and passes integrity_check. Returns that
// backup, or no value when there was nothing to finish. "library_busy" while
// another process has that transaction open; "unlock_failed" without the
// key or with another; "journal_not_recovered" where those rules do not
// settle it or the result fails its check; a disk that refuses is said as
// such. Nothing is changed then.
std::optional<std::pair<fs::path, Hashes>> _recover_journal(const fs::path& db, const fs::path& backup_root,
                                                            const djay_listwright::Clock& now);

// ---- Dry run, staging, commit, read-back ------------------------------------------------------

// The dry run's snapshot folder is "zelto-rb-write-<pid>-XXXXXX" (0700) in
// the temporary folder, holding plain files (copies of the library's), and
// locked by its run while it lives. Removes such folders (and those of the
// older form without a process id) that no run holds and that nothing
// changed for longer than a dry run takes (kSnapshotMaxAge), whatever
// process has the id in the name by now; nothing else (see
// snapshot_folder). Returns how many it removed. Never fails.
int sweep_snapshots(const fs::path& temp_dir);

// Resolves the set on a snapshot of the library's committed state
// (deckshelf::_copy_library_into, which takes it as SQLite's readers do),
// after SQLite's integrity check of the snapshot ("library_damaged" when it
// fails), checks the playlist file the commit would change, and makes the
// write itself (a playlist named after `playlist_name` with the resolved
// tracks) on the snapshot, committed and read back, so that a library the
// write would fail in is refused before its backup.
std::pair<std::vector<std::string>, std::vector<std::string>> _dry_run(const fs::path& db, const Opener& open_db,
                                                                       const std::vector<std::string>& track_paths,
                                                                       const std::string& playlist_name);

struct Staged {
  std::string name;
  std::string playlist_id;
  std::vector<std::string> content_ids;
  std::vector<std::string> skipped;
};
Staged _stage(Session& library, const std::string& playlist_name, const std::vector<std::string>& track_paths,
              const Detector& detector);
// Commits; every failure leaves the library as it was (the session's
// commit is SQLite's), and is said as such: "rekordbox_running" for the
// session's own guard, else as _raise_unwritten says it; but a commit whose
// outcome cannot be told (rekordbox_masterdb::CommitInDoubt) passes out as
// it is.
void _commit(Session& library, const fs::path& library_dir);
std::vector<std::string> read_back_problems(Session& library, const std::string& playlist_id, const std::string& name,
                                            const std::vector<std::string>& content_ids);

// ---- The write flow -------------------------------------------------------------------------

struct WriteOptions {
  Detector is_rekordbox_running;  // empty: rekordbox_is_running
  std::string backup_root;        // empty: "zelto-rekordbox-backups" beside the library folder
  djay_listwright::Clock now;     // empty: the local clock
  Opener open_db;                 // empty: _open_master
  // Test seam: called after each named step; a throw stands for a crash there.
  std::function<void(std::string_view step)> step_hook;
};
const std::vector<std::string>& flow_steps();

// The answer `damaged` ("library_damaged", found before anything was
// written) for the library in `library_dir` with its text naming the newest
// backup of `backup_root` (listwright_backup::newest_backup) and how to copy
// its files back, or saying that there is none; the table's text when which
// backups there are cannot be told.
RekordboxPlaylistError _naming_newest_backup(const RekordboxPlaylistError& damaged, const fs::path& library_dir,
                                             const fs::path& backup_root);

WriteResult write_rekordbox_playlist(const fs::path& db_path, const std::string& playlist_name,
                                     const std::vector<std::string>& track_paths, const WriteOptions& options = {});

}  // namespace rekordbox_listwright
