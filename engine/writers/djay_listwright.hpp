// Writes one ordered set as a new playlist straight into djay Pro's media
// library (an SQLite database of archived records with derived view, index,
// full-text and relationship rows), the way djay stores its own playlists.
//
// The rule a reader of this module must not break: the library is the DJ's
// years of work. Nothing is written while djay Pro runs or when that cannot be
// told; the library is checked read-only first, then, under the write lock of
// its one transaction (taken before the backup, so that a library busy in
// another program is refused with no backup made), backed up and verified,
// written, verified after its commit, and put back from the backup only when
// this run's write is the only change since it. A
// committed write whose check cannot be made on it alone (the library busy,
// or changed by someone else since) is answered as written, not verified.
//
// Units: djay_listwright.cpp (errors, request, running check, backups, the
// write flow), djay_listwright_archive.cpp (the archive format's tag-keeping
// decoder and byte-exact encoder), djay_listwright_store.cpp (store check,
// invariants, resolution, naming, view pages, insertion, verification).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/subprocess.hpp"
#include "writers/exports.hpp"

struct sqlite3;

namespace djay_listwright {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxTracks = 20000;      // track paths in one request
inline constexpr std::size_t kMaxNameChars = 120;     // code points of a playlist name
inline constexpr std::int64_t kMaxRecords = 200000;   // rows of one collection
inline constexpr std::size_t kMaxPageSize = 50;       // rowids in one view page
inline constexpr int kBackupsKept = 5;
inline constexpr int kBusyTimeoutMs = 1000;           // wait for another's lock, ms
inline constexpr int kVerifyAttempts = 3;             // verification runs while the library is busy
inline constexpr std::chrono::seconds kCheckTimeout{15};  // per process-list run
inline constexpr const char* kRoot = "mediaItemPlaylist-root";
inline constexpr const char* kBackupFolder = "zelto-backups";
// The library's files: the database and its log, index and rollback journal.
inline constexpr std::array<const char*, 4> kSidecars = {"", "-wal", "-shm", "-journal"};
inline constexpr std::array<unsigned char, 8> kMagic = {'T', 'S', 'A', 'F', 0x03, 0x00, 0x03, 0x00};
inline constexpr std::size_t kArchiveHeaderBytes = 20;
inline constexpr int kMaxDepth = 16;

// ---- Errors, request, result ------------------------------------------------------------

// The codes and their messages, in table order ("export_in_progress": another
// export holds the library, library_lock; "library_damaged": the library
// already fails the check made after a write, or SQLite finds it damaged,
// so nothing is done).
const std::vector<std::pair<std::string, std::string>>& messages();

// What "library_damaged" says in place of the table's text: "backup", the
// library's newest backup named with the library's files it holds and where
// they go (details "files", "library", "backup", as "restore_failed"), or
// "no_backup", that the backup root ("backups") holds none.
const std::vector<std::pair<std::string, std::string>>& _damaged_texts();

// The table's message for `code` with "{library}", "{backup}", "{backups}",
// "{files}", "{file}", "{what}" and "{cause}" filled from `details`; an unknown code or a missing detail is a programming error
// (std::invalid_argument).
std::string _format_message(const std::vector<std::pair<std::string, std::string>>& table, const std::string& code,
                            const std::map<std::string, std::string>& details);

// Every refusal and failure the writer reports. The library is as it was for
// every code but "restore_failed" (whose message names the library folder
// and the backup folder: details "library" and "backup").
class DjayPlaylistError : public exports::ValueError {
 public:
  explicit DjayPlaylistError(const std::string& code, std::exception_ptr cause = nullptr,
                             const std::map<std::string, std::string>& details = {});
  // `error`'s code and cause with another text.
  DjayPlaylistError(const DjayPlaylistError& error, std::string text);
};

// The text of an answer given after the library's unfinished write was
// finished (the journal named `journal` played back onto the library, which
// was first backed up as it was found into `found`): where the text says
// that nothing was changed it says what was instead, and elsewhere that is
// added at its end.
std::string _after_recovery(const std::string& text, const std::string& journal, const fs::path& found);

// What a writer says of a library's file that is not a regular file, found
// in `error` (deckshelf::_not_regular_file): the database file `db` itself
// (`database`: a library the writer cannot use, said with its usual text),
// or another file at a name beside it (its journal, log, log index or
// playlist file, the writer's lock), said as "unusable_file" with the
// message's details "file" (its path) and "what" (what is there instead).
// No value for any other failure.
struct UnusableFile {
  bool database = false;
  std::map<std::string, std::string> details;
};
std::optional<UnusableFile> _unusable_file(std::exception_ptr error, const fs::path& db);

// Where `text` says that nothing was changed it says that `what` (a
// clause, lower-case first) was done instead, and elsewhere that is added
// at its end.
std::string _saying_also(const std::string& text, const std::string& what);

// Runs a writer's flow, which adds to `done` what it did to finish an
// interrupted export's put-back of a backup before its own write (a clause,
// lower-case first, without a full stop): the result then carries each as a
// warning, and a refusal (the writer's `Error`, or the disk's) keeps its
// code and says what was done (_saying_also). A write answered as not
// verified that carries no warning of its own then gets `unverified`, the
// word the export says of such a write when it has no other.
template <class Error, class Result>
Result _saying_what_settling_did(const std::function<Result(std::vector<std::string>& done)>& flow,
                                 std::string_view unverified) {
  std::vector<std::string> done;
  const auto joined = [&] {
    std::string out;
    for (const auto& clause : done) out += (out.empty() ? "" : ", y ") + clause;
    return out;
  };
  try {
    Result out = flow(done);
    if (!done.empty() && !out.verified && out.warnings.empty()) out.warnings.emplace_back(unverified);
    for (auto it = done.rbegin(); it != done.rend(); ++it)
      out.warnings.insert(out.warnings.begin(), "S" + it->substr(1) + ".");
    return out;
  } catch (const Error& e) {
    if (done.empty()) throw;
    throw Error(e, _saying_also(e.what(), joined()));
  } catch (const exports::OsError& e) {
    if (done.empty()) throw;
    throw exports::OsError(e.code().value(), _saying_also(e.what(), joined()));
  }
}

// Runs a writer's flow on the library `db`, which sets `found` once it has
// finished the library's unfinished write (the backup of the library as it
// was found): the result then names that backup (journal_backup_dir), and a
// refusal (the writer's `Error`, or the disk's) keeps its code and says
// what was done (_after_recovery).
template <class Error, class Result>
Result _saying_what_recovery_did(const fs::path& db, const std::function<Result(std::optional<fs::path>& found)>& flow) {
  std::optional<fs::path> found;
  const auto journal = [&] {
    fs::path j = db;
    j += "-journal";
    return j.filename().string();
  };
  try {
    Result out = flow(found);
    if (found) out.journal_backup_dir = found->string();
    return out;
  } catch (const Error& e) {
    if (!found) throw;
    throw Error(e, _after_recovery(e.what(), journal(), *found));
  } catch (const exports::OsError& e) {
    if (!found) throw;
    throw exports::OsError(e.code().value(), _after_recovery(e.what(), journal(), *found));
  }
}

// The request check: a name that is not blank, at most 120 code points and
// free of control characters; 1 to 20000 paths, none empty. Throws
// "invalid_request"; returns the paths unchanged.
std::vector<std::string> _check_request(const std::string& playlist_name, const std::vector<std::string>& track_paths);
// The same conditions as a yes/no answer (shared with the rekordbox writer).
bool _request_ok(const std::string& playlist_name, const std::vector<std::string>& track_paths);

struct WriteResult {
  std::string name;
  std::string playlist_key;
  std::int64_t tracks_written = 0;
  std::vector<std::string> tracks_skipped;
  std::string backup_dir;
  // False when the playlist was committed but could not be checked after
  // the commit (the library busy, or changed by someone else since).
  bool verified = true;
  // The backup of the library as it was found, when an unfinished write's
  // journal beside it was finished first; empty otherwise.
  std::string journal_backup_dir;
  // What the DJ is told besides (an interrupted put-back finished first).
  std::vector<std::string> warnings;
  nlohmann::ordered_json to_json() const;
};

// ---- Running check ----------------------------------------------------------------------

// Runs one process-list command and returns its result; throws when the
// program cannot be started. The default is subprocess::run.
using Runner = std::function<subprocess::Result(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;

// A process-list answer could not be had ("pgrep failed", "tasklist failed",
// "unsupported platform <name>", a timed-out run).
class RunningCheckError : public errors::Error {
 public:
  explicit RunningCheckError(const std::string& message) : errors::Error("check_failed", message) {}
};

// Asks the process list whether any of `mac_names` (exact names, one run
// each; exit 1 goes on to the next name) or the Windows image `windows_image`
// runs. Shared by both writers.
bool _process_running(std::string_view platform, const Runner& run, const std::string& windows_image,
                      const std::vector<std::string>& mac_names);

// True when djay Pro runs; throws RunningCheckError (or the runner's error)
// when that cannot be told. An empty platform means the running system's.
bool djay_is_running(std::string_view platform = {}, const Runner& run = {});

// A detector: true, false, or no clear answer (nullopt); a throw is a failure.
using Detector = std::function<std::optional<bool>()>;
// Returns on a definite false; "djay_running" on true; "djay_check_failed" otherwise.
void _require_closed(const Detector& is_djay_running);

// ---- Archives ---------------------------------------------------------------------------

struct TList;
struct Obj;
struct Url {
  std::string text;
  bool operator==(const Url&) const = default;
};
struct F32 {
  double value = 0.0;  // the stored single, widened
};
// A value that remembers how it was stored: text, URL, 32-bit float, 64-bit
// float, tagged list or object.
using TypedValue = std::variant<std::string, Url, F32, double, std::shared_ptr<TList>, std::shared_ptr<Obj>>;
struct TList {
  std::uint8_t tag = 12;  // 11, 12 = childUUIDs, 27 = itemUUIDs
  std::vector<TypedValue> items;
};
struct Obj {
  TypedValue cls;
  std::vector<std::pair<TypedValue, TypedValue>> fields;  // (name, value), stored order
};

// A decoding failure: "depth", "tag <n>", "trailing bytes" or a short text.
class ArchiveFormatError : public errors::Error {
 public:
  explicit ArchiveFormatError(const std::string& message) : errors::Error("format", message) {}
};

// Tag-preserving decoder, used only on archives the library reader validated.
TypedValue decode_typed(std::string_view data);
// Header bytes 8..20: containers (objects + lists), 0, inline texts.
std::string encode_archive(const TypedValue& root);
std::string playlist_archive(const std::string& key, const std::string& name, const std::vector<std::string>& item_uuids);
std::string item_archive(const std::string& key, const std::string& playlist_uuid, const std::string& media_uuid);
// The root re-encoded with a new child list; every other field kept as stored.
std::string root_archive(const Obj& root, const std::vector<std::string>& child_uuids);

// One record as the library reader returns it: an ordered object whose first
// entry "_class" is the class name. Throws the reader's ConnectorProbeFailure.
nlohmann::ordered_json _read_record(std::string_view blob, const std::string& expected_class);
// The local file path of one location URI, as the library reader reads it.
std::optional<std::string> _file_path(const nlohmann::ordered_json& uri);

// A fresh random version-4 UUID, 36 characters, upper case.
std::string _new_key();

// ---- Library store ------------------------------------------------------------------------

struct MediaRef {
  std::string uuid;
  std::int64_t rowid = 0;
  bool operator==(const MediaRef&) const = default;
};
struct Resolution {
  std::vector<MediaRef> media;
  std::vector<std::string> skipped;
};

// Fail closed unless the store is exactly the proven layout; returns (root rowid, root Obj).
std::pair<std::int64_t, std::shared_ptr<Obj>> _check_store(sqlite3* c);
// Problems in the derived rows of every playlist (djay's or ours); empty when consistent.
std::vector<std::string> check_invariants(sqlite3* c);
std::string _match_key(const std::string& path);
Resolution _resolve_tracks(sqlite3* c, const std::vector<std::string>& track_paths);
std::string _free_name(sqlite3* c, const std::string& name);
// Append rowids to the end of a view group in pages of at most 50, chained by prevPageKey.
void _append_view_page(sqlite3* c, const std::string& view, const std::string& group,
                       const std::vector<std::int64_t>& rowids);
std::string _insert_playlist(sqlite3* c, const std::string& name, const std::vector<MediaRef>& media,
                             std::int64_t root_rowid, const Obj& root);
// What the check after a commit would find wrong with the library as it is
// ("integrity_check", "fts integrity-check"), read-only: SQLite's integrity
// check on a read-only connection, FTS4's on an in-memory copy of the
// full-text index. Empty when sound. A library that cannot be read (busy,
// locked, unopenable) fails as it does in the read-only pass.
std::vector<std::string> _damage_problems(const fs::path& db);
// Integrity, FTS and invariants after the commit, plus the new playlist
// itself, read through a read-only connection of its own on the library
// `db` (the full-text index on an in-memory copy, as _damage_problems
// reads it), so that what is judged is what the disk holds. A busy or locked
// library is not a problem: the error propagates, as does a library SQLite
// cannot read (damaged, or a read the disk failed).
std::vector<std::string> post_commit_problems(const fs::path& db, const std::string& playlist_key,
                                              const std::string& name, std::int64_t item_count);

// Whether a database error is operational (busy, locked, unopenable, I/O,
// full disk, read-only) rather than a matter of the layout.
bool _is_operational(const std::exception& e);
bool _is_busy(const std::exception& e);

// ---- Backups ----------------------------------------------------------------------------

using Clock = std::function<std::tm()>;
using Hashes = std::vector<std::pair<std::string, std::string>>;  // suffix -> digest, copy order

struct Backup {
  fs::path dir;
  Hashes hashes;
};
std::string _sha256(const fs::path& path);
bool _is_plain_dir(const fs::path& path);
// The backup before the write, made under the write connection `c`'s write
// lock in its transaction: the database file and its log copied as they lie,
// the log folded into the copy, which keeps the library's journal mode (in
// write-ahead-log mode with an empty log and log index beside it,
// listwright_backup::leave_empty_log), proved by what it holds (its content
// digest equals the library's as `c` reads it; "backup copy differs"
// otherwise), so that a checkpoint another program makes meanwhile, which
// moves pages from the log into the file, is no failure. Hashes: the
// digests of the files it holds. A complete, verified backup
// (listwright_backup::make_backup), not pruned yet. A disk that refuses it
// (full, read-only, no permission) is an exports::OsError that says so; any
// other failure is "backup_failed". A failed backup leaves nothing behind.
Backup _backup(const fs::path& db, const fs::path& backup_root, const Clock& now, sqlite3* c);
// Prunes the older backups of `backup_root` once the write whose backup is
// among `kept` stands (an export that wrote nothing, or was put back, prunes
// none), never one of `kept`; none: nothing is pruned (_kept_beside could
// not read a journal). A failure to list them is left to the next backup.
void _prune_after_write(const fs::path& backup_root, const std::optional<std::vector<fs::path>>& kept) noexcept;
// `backup` and every backup a journal beside the library `db` names (a
// write's own, one cut off, a put-back's), which a later run may name to the
// DJ or put back: what no prune may remove. None when the library's folder
// or a journal in it cannot be read, which may name any backup.
std::optional<std::vector<fs::path>> _kept_beside(const fs::path& db, const fs::path& backup);
// The library's files as they lie (the database, its log, index and
// journal), each proved by size and digest, for the library as found beside
// a hot journal, which no reader of SQLite may take without playing it back;
// the same refusals.
Backup _backup_as_found(const fs::path& db, const fs::path& backup_root, const Clock& now);
// Puts the backup's files in place of the library's, each through a
// temporary file and one replacing rename (a file the backup lacks is
// removed): the log, its index and any journal first, the database last,
// so that a run cut off in between never leaves the backup's database
// beside a log of later writes; then proves each by digest.
void _restore(const fs::path& db, const fs::path& backup_dir, const Hashes& hashes);

// ---- An interrupted put-back --------------------------------------------------------------
//
// From right before its commit until it ends (written, or put back), the
// write flow keeps a journal beside the library (kPutBackJournal after the
// database file's name, a name of its own, written whole and synced) that
// names its backup (folder and digests). Right before the flow puts that
// backup back it rewrites the journal with the library's database and log
// as the put-back found them; the journal goes once the write stands or
// the put-back is proved. The writer's next run, under the library's lock
// and before anything else, settles what such a journal names
// (_finish_put_backs).

inline constexpr const char* kPutBackJournal = ".zelto-journal";

// The digests of the library's database (under "") and log ("-wal"; an
// empty one counts as none).
Hashes _database_state(const fs::path& db);
// The journal: the backup, and, once a put-back begins, what it found.
void _write_put_back_journal(const fs::path& journal, const fs::path& backup_dir, const Hashes& hashes,
                             const std::optional<Hashes>& found);
// Under the library's lock: settles every journal beside the library.
// - A put-back it names (what the put-back found recorded) is finished
//   while the library's database and log each hold what the put-back found
//   or what the backup holds (nothing else has changed them): after the
//   running check, with the backup's copies still as recorded, no
//   connection on the library and no rollback journal beside it; then the
//   journal goes. Each backup so put back is added to `finished`. A library
//   changed since is left as it is (and the journal dropped) when it passes
//   SQLite's checks.
// Otherwise, and when the put-back cannot be made: "restore_failed", naming
// the backup and the files to copy, the journal kept. A write's journal that
// records no put-back (_cut_off_writes), and a journal that is no regular
// file of this form, are not acted on.
void _finish_put_backs(const fs::path& db, const Detector& detector, std::vector<fs::path>& finished);
// The journals beside the library (path, backup folder) of writes cut off
// before their put-back recorded anything: killed after the commit, or
// while that record was being written, or the disk failing it. The write
// flow drops them once the library passes the checks it makes before its
// backup (the cut-off write stands, or never reached the library), and
// answers a library found damaged beside one "restore_failed", naming its
// backup, instead of "library_damaged".
std::vector<std::pair<fs::path, fs::path>> _cut_off_writes(const fs::path& db);
// Every name beside the library that SQLite or this writer reads or writes,
// judged by the one rule for them (held_files::refuse_unless_regular_beside)
// before anything is opened, copied or written: the database file (a link
// there followed), its journal, log and log index, the writers' lock, the
// put-back's temporary files and every put-back journal in the library's
// folder. Throws held_files::NotRegularFile for the first that is not a
// regular file.
void _refuse_unless_files_beside(const fs::path& db);
// Under the library's lock: removes the temporary files a run killed while
// it put a backup back or wrote its journal left beside the library (never
// anything but a plain file of those names). Returns how many. A journal's
// temporary file that holds a whole put-back's journal (a run killed after
// writing it, before its rename) is put in place of its journal instead,
// for _finish_put_backs to finish that put-back.
int _remove_leftovers(const fs::path& db);
// The details of "restore_failed" for the library `db` and its backup
// `backup_dir`: the library's folder, the backup, and the library's files
// the backup holds (what the DJ copies back).
std::map<std::string, std::string> _restore_failed_details(const fs::path& db, const fs::path& backup_dir);
// "restore_failed" for the put-back of `backup_dir` into the library `db`
// that `failure` cut off. Once the journal beside the library records the
// put-back (`recorded`), a read the disk failed (of the backup's copies, or
// of the library's files) is said as that disk's failure, naming the file,
// with the export to be tried again (the next one finishes the put-back
// from that record) before the files to copy back by hand.
DjayPlaylistError _put_back_failed(std::exception_ptr failure, const fs::path& db, const fs::path& backup_dir,
                                   bool recorded);

// ---- An unfinished write's rollback journal ---------------------------------------------
//
// A writer killed in the middle of a transaction (djay Pro's own, or any
// SQLite writer's) leaves MediaLibrary.db-journal beside the library: the
// library's committed state is the database with that journal played back,
// which only a read-write open by SQLite does (a read-only one refuses).
// Under the library's lock, once the checks that can refuse the write have
// read its committed state (the journal played back in memory), before
// anything writes the library: when the journal is hot (rollback_journal::inspect), the library is backed up with
// its journal, then opened by SQLite for reading and writing, which plays the
// journal back and removes it; returns that backup, or no value when there
// was nothing to finish. `finished` is told that backup as soon as SQLite
// has finished the journal, so that a refusal that follows (another writer
// at work on the library since) names it. A journal of a transaction that another process has
// open (its lock held) is "library_busy"; one that SQLite does not finish,
// or that is not a plain file, "journal_not_recovered", with nothing changed.
std::optional<Backup> _recover_journal(const fs::path& db, const fs::path& backup_root, const Clock& now,
                                       const std::function<void(const Backup& as_found)>& finished = {});

// ---- The write flow -------------------------------------------------------------------------

// The answer `damaged` ("library_damaged", found before anything was
// written) for the library `db` with its text naming the newest backup of
// `backup_root` (listwright_backup::newest_backup) and how to copy its
// files back, or saying that there is none; the table's text when which
// backups there are cannot be told.
DjayPlaylistError _naming_newest_backup(const DjayPlaylistError& damaged, const fs::path& db, const fs::path& backup_root);

struct WriteOptions {
  Detector is_djay_running;  // empty: djay_is_running
  std::string backup_root;   // empty: "zelto-backups" beside the library's folder
  Clock now;                 // empty: the local clock
  // Test seam: called after each named step of the flow (with the write
  // connection once it is open, else null); a throw there stands for a crash
  // or a failure at that point.
  std::function<void(std::string_view step, sqlite3* c)> step_hook;
};

// The steps step_hook names, in flow order.
const std::vector<std::string>& flow_steps();

WriteResult write_djay_playlist(const fs::path& db_path, const std::string& playlist_name,
                                const std::vector<std::string>& track_paths, const WriteOptions& options = {});

}  // namespace djay_listwright
