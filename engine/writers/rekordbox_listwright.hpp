// Writes one ordered set as a new playlist into rekordbox's collection
// database (master.db), through the database session of rekordbox_masterdb.
//
// Order of protection: the request is checked; nothing is done while
// rekordbox runs or when that cannot be told; one writer at a time holds the
// library (library_lock), from before its dry run to the end of its
// read-back or restore; the request is resolved on a
// disposable snapshot before any backup; the library files are backed up and
// verified; one commit; the new playlist is read back through a fresh session;
// the backup is put back after a failed or uncertain commit, but only over
// files that hold exactly what this run wrote (never over someone else's); a
// commit that failed before it replaced any file is reported as what it is,
// with nothing to put back; a committed write whose read-back fails on files
// someone else changed since is answered as written but not verified; a
// commit cut off by a kill is taken back by the next run (the journal below).
#pragma once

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
// In the library folder; a write's own journal is this made an owned name
// (cipherdb::owned_name: "master.db.zelto-journal-<pid>-<16 hex>").
inline constexpr const char* kJournalFile = "master.db.zelto-journal";
inline constexpr auto kLibraryFiles = rekordbox_masterdb::kLibraryFiles;

const std::vector<std::pair<std::string, std::string>>& messages();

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
// "unlock_failed" for a library that its key does not open, "library_busy"
// when the failure's text mentions locked or busy, else
// "unsupported_library"; a RekordboxPlaylistError comes back as it is.
RekordboxPlaylistError _classify(std::exception_ptr error);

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
Hashes _copy_library(const fs::path& source_dir, const fs::path& target_dir);
// A complete, verified backup (listwright_backup::make_backup), then the
// pruning. A disk that refuses it (full, read-only, no permission) is an
// exports::OsError that says so; any other failure is "backup_failed". A
// failed backup leaves nothing behind.
std::pair<fs::path, Hashes> _backup(const fs::path& library_dir, const fs::path& backup_root,
                                    const djay_listwright::Clock& now);
void _restore(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes);
bool _matches_backup(const fs::path& library_dir, const Hashes& hashes);
// Puts the backup back after the running check. `written` is what this run
// left in the library files; the files are replaced only while they hold
// exactly that, and both copies stay otherwise: "library_busy" when this
// run replaced no file (the change is someone else's alone), else
// "restore_failed" (the library holds both). While a connection has the
// library open, nothing is put back under it: "restore_failed". Other
// refusals and failures: "restore_failed". Files that already hold what the backup holds need
// nothing: false, and nothing is asked or touched; true when the backup was
// put back.
bool _put_back(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes, const Detector& detector,
               const std::optional<FileState>& written);

// ---- Journal of a commit --------------------------------------------------------------------
//
// A commit replaces master.db and masterPlaylists6.xml one after the other.
// Right before the first of them, the write flow leaves its journal in the
// library folder (a name of its own, see kJournalFile; written whole and
// synced) that names this write's backup (folder and digests) and every
// state the commit can leave the files in; it is removed once the write has
// ended in the new state or back in the old one. A run killed in between
// leaves it, and the writer's next run puts the backup back: whatever the
// moment of the kill, the library ends in the old state, or in the new one
// when the journal was already gone; a playlist is never left half written.

void _write_journal(const fs::path& journal, const fs::path& backup_dir, const Hashes& hashes,
                    const rekordbox_masterdb::ReplacePlan& plan);
// Removes the journal (its absence is no error) and syncs its folder.
void _drop_journal(const fs::path& journal);
// After the running check, under the library's lock (so that every journal
// in the folder, of either name, is an interrupted write's): for each one,
// puts its backup back when the library files hold only states that write
// could have left, then removes the journal; files changed since by someone
// else are left as they are (and the journal goes). Returns whether it put
// a backup back. "restore_failed" when putting back fails (the journal
// stays), "library_busy" when the library files cannot be read. A journal
// that is no regular file of this writer's form is not acted on.
bool _finish_interrupted(const fs::path& library_dir, const Detector& detector);
// Under the library's lock: removes the temporary files that writers killed
// while they replaced or put back a library file, or wrote their journal,
// left in the library folder (never a library file, a journal or anything
// but a plain file). Returns how many.
int _remove_leftovers(const fs::path& library_dir);
// A commit failed before it changed any library file: its failure as the
// user must read it. A refusal stays as it is; a file-system failure (the
// library folder not writable, a full disk) becomes an OsError that says
// why and that nothing was changed; anything else is classified (_classify).
[[noreturn]] void _raise_unwritten(std::exception_ptr cause, const fs::path& library_dir);
// Under the library's lock, before anything is backed up or changed:
// "library_busy" while a connection has the database `db` open
// (library_lock::opened_by_a_connection); files that cannot be examined are
// said as _raise_unwritten says them.
void _refuse_while_open(const fs::path& db);

// ---- An unfinished write's rollback journal --------------------------------------------------
//
// A writer killed in the middle of a transaction in rollback mode (rekordbox's
// own, or any SQLCipher writer's) leaves master.db-journal: the original pages
// it had already overwritten, as they lie on disk (encrypted). The library's
// committed state is master.db with those pages put back, which rekordbox's
// next start does; a master.db replaced beside that journal would have stale
// pages played back onto it. The journal is read in the form its writer
// summed its records in (cipherdb::journal_plain_pages). Under the
// library's lock, once the dry run has passed on the committed state (the
// journal played back in its snapshot): when the journal is hot, it is played back by SQLite's rules
// (rollback_journal::roll_back) under SQLite's exclusive lock, after a backup
// of the library with its journal, and only once the rolled-back database
// opens with the key and passes integrity_check. Returns that backup, or no
// value when there was nothing to finish. "library_busy" while another process
// has that transaction open; "unlock_failed" without the key or with another;
// "journal_not_recovered" where those rules do not settle it or the result
// fails its check; a disk that refuses is said as such. Nothing is changed
// then.
std::optional<std::pair<fs::path, Hashes>> _recover_journal(const fs::path& db, const fs::path& backup_root,
                                                            const djay_listwright::Clock& now);

// ---- Dry run, staging, commit, read-back ------------------------------------------------------

// The dry run's snapshot folder is "zelto-rb-write-<pid>-XXXXXX" (0700) in
// the temporary folder. Removes such folders whose owner process is gone
// (a run killed before it could remove its own), and folders of the older
// form without a process id that are more than a day old; nothing else.
// Returns how many it removed. Never fails.
int sweep_snapshots(const fs::path& temp_dir);

std::pair<std::vector<std::string>, std::vector<std::string>> _dry_run(const fs::path& db, const Opener& open_db,
                                                                       const std::vector<std::string>& track_paths);
void _tidy_after_refusal(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes,
                         const Detector& detector, const std::optional<FileState>& written);

struct Staged {
  std::string name;
  std::string playlist_id;
  std::vector<std::string> content_ids;
  std::vector<std::string> skipped;
};
Staged _stage(Session& library, const std::string& playlist_name, const std::vector<std::string>& track_paths,
              const Detector& detector);
void _commit(Session& library);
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

WriteResult write_rekordbox_playlist(const fs::path& db_path, const std::string& playlist_name,
                                     const std::vector<std::string>& track_paths, const WriteOptions& options = {});

}  // namespace rekordbox_listwright
