// rekordbox 6/7: where its encrypted library `master.db` lives, the one way it
// is opened (a disposable snapshot: the live library copied consistently
// into a fresh private "zelto-rb-" folder, locked while it lives, opened
// there through SQLCipher, the folder deleted on every path), the readiness count, the records with
// tempo, key, size and length, tempos completed from the analysis files, and
// the process-wide map behind the one-track fallback.
//
// The live library is only ever copied; nothing of rekordbox's is written.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/cipherdb.hpp"
#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf.hpp"
#include "core/snapshot_folder.hpp"

namespace deckshelf {

inline constexpr const char* kSnapshotPrefix = "zelto-rb-";
inline constexpr double kSnapshotMaxAgeSeconds = 3600.0;
inline constexpr const char* kContentTable = "DjmdContent";

// ---- The library database access layer ----------------------------------------------------

// One content row as the readers take it; a column the table lacks is absent.
struct ContentRow {
  Value folder_path, bpm, key_name, file_size, length;
};

// An open, unlocked copy of the library. Its reads fail with the cipher
// layer's own errors (cipherdb::CipherError, "damaged" for a page that fails
// its check), which the connector status classification answers.
class MasterHandle {
 public:
  explicit MasterHandle(cipherdb::Connection db) : db_(std::move(db)) {}
  // Every content row, in table order. ConnectorProbeFailure
  // "unsupported_schema" when the content table or its FolderPath is missing.
  std::vector<ContentRow> all_rows();
  // (rows whose FolderPath is not null, whether the table has any row).
  std::pair<std::int64_t, bool> readiness();
  // Every row of a table, in table order, or no value when the library has
  // no such table. `table` is always one of the readers' fixed names.
  std::optional<std::vector<Row>> table_rows(const std::string& table);
  // The IDs of the playlist table's rows, as text (none without the table).
  std::vector<std::string> playlist_ids();
  void close() { db_.close(); }

 private:
  void require_schema();
  bool has_table(std::string_view name);
  cipherdb::Connection db_;
};

// The access layer: its database opener and its content table's name. The
// opener reads the key and the cipher settings (cipherdb) when it opens;
// without a key, or with the wrong one, it fails with ConnectorProbeFailure
// "unlock_failed" (a damaged copy: "malformed"), the cipher's error attached.
struct MasterApi {
  std::function<std::unique_ptr<MasterHandle>(const fs::path& path, bool unlock)> open;
  std::string content_table = kContentTable;
  // The playlist tree and playlist entry tables (empty: not offered).
  std::string playlist_table = "DjmdPlaylist";
  std::string song_playlist_table = "DjmdSongPlaylist";
};

// The bound access layer (tests may replace it).
MasterApi rekordbox_master_api();
class ScopedMasterApi {
 public:
  explicit ScopedMasterApi(std::function<MasterApi()> binder);
  ~ScopedMasterApi();
  ScopedMasterApi(const ScopedMasterApi&) = delete;
  ScopedMasterApi& operator=(const ScopedMasterApi&) = delete;

 private:
  std::function<MasterApi()> saved_;
};

// ---- Discovery and snapshots ---------------------------------------------------------------

std::vector<fs::path> _rekordbox_master_candidates();
std::optional<fs::path> discover_rekordbox_store(const std::optional<std::vector<fs::path>>& candidates = std::nullopt);

// A fresh private (0700) "zelto-rb-XXXXXX" folder in the system's temporary
// folder, locked while it lives (see snapshot_folder).
snapshot_folder::Held _make_snapshot_folder();
// Copies the library's committed state into `folder` as "master.db", with
// master.db's times and permission bits; returns the copy. The copy is
// taken as a reader of SQLite takes it, so that it never holds a page of a
// transaction that was not committed, and looks for a hot rollback journal
// only under a lock SQLite takes for that look: while another connection
// has the library open (one of SQLite's locks on it or its log index is
// held), through SQLCipher, a read of the library copied by SQLite's backup
// API (with the key; without it "unlock_failed"), whose pager looks once it
// holds its shared lock; else, or when SQLCipher met a hot journal it cannot
// play back read-only, under this reader's own shared lock, which no writer
// in rollback-journal mode writes the file past: the journal looked at
// there, the files copied as they lie ("-wal" too) and checked unchanged
// afterwards. A hot journal (a writer cut off in the middle of its
// transaction) found under that lock is copied too, first, and played back
// in the copy, so that the copy holds the committed library; the same
// journal must stay hot while everything is copied. A journal that appears
// once the lock is given up is met by the next read. A writer at work is
// waited for up to kSnapshotLockWait; one that holds the library for the
// whole wait, or a library that kept changing during the copies, throws
// ConnectorProbeFailure "changed_during_read" (one that nothing changed for
// the whole wait "library_busy"); a journal that is not a plain file, or
// that the journal's rules cannot settle, "unreadable". Nothing live is
// written.
inline constexpr std::chrono::milliseconds kSnapshotLockWait{2000};
fs::path _copy_library_into(const fs::path& master_path, const fs::path& folder);

// The failure of a reading of the snapshot in `folder` as the disk answers
// for its copy (deckbridge::as_the_disk_answers): judged before the
// snapshot is removed, since the copy goes with it.
std::exception_ptr _as_the_disk_answers_for_snapshot(std::exception_ptr failure, const fs::path& folder);

// Whether the library's playlist file (masterPlaylists6.xml beside the
// database the links lead to) names a playlist that its database lacks, as
// a write cut off between the file's replacement and its commit leaves it:
// made before the library is copied (the file read first, so that a write
// committed meanwhile shows as a database ahead of its file, which is no
// disagreement), then told the database's playlist IDs as the copy holds
// them; it notes deckbridge::kPlaylistFileDisagrees (deckbridge::note)
// unless an export held the library at either moment. A file that is
// absent, or no playlist file, says nothing. Never fails.
class PlaylistFileCheck {
 public:
  explicit PlaylistFileCheck(const fs::path& master_path) noexcept;
  void compare(const std::vector<std::string>& database_ids) const noexcept;

 private:
  fs::path db_;
  std::optional<std::vector<std::string>> file_ids_;  // none: nothing to say
};

// Deletes the snapshot folders that readers killed or cut off in their
// clean-up left in `base_dir` (the system's temporary folder by default),
// once nothing changed in them for longer than the age limit and no reader
// holds them: only a "zelto-rb-XXXXXX" folder of this user's, owner-only,
// holding nothing but the snapshot's plain files ("master.db" and its log,
// index and journal), judged through its handle (see snapshot_folder);
// anything else of such a name, and the writers' snapshots, stay. Logs what
// it cannot list or remove, never throws.
void _sweep_stale_rekordbox_snapshots(const std::optional<fs::path>& base_dir = std::nullopt,
                                      double max_age_seconds = kSnapshotMaxAgeSeconds);

// ---- Analysis-file tempo ---------------------------------------------------------------------

std::vector<fs::path> _rekordbox_gridfile_candidates();
std::optional<double> _parse_rekordbox_gridfile_bpm(std::string_view data);
// The tempo of one analysis file, or absent for any failure.
std::optional<double> _read_rekordbox_gridfile_bpm(const fs::path& anlz_path);
// The tempo with one dependency record naming the exact bytes read, or
// (absent, empty) when the file is missing, changed while read or has no tempo.
std::pair<std::optional<double>, std::vector<deckbridge::ConnectorDependency>> _read_rekordbox_gridfile_dependency(
    const fs::path& anlz_path);

// While set on this thread, load_rekordbox_records appends every analysis
// file it reads (with a tempo or not) with the track location it was read
// for, so that a kept read can be checked against exactly those files.
using AnalysisTrace = std::vector<std::pair<std::string, fs::path>>;
void _trace_rekordbox_analysis_files(AnalysisTrace* trace);

// ---- Readiness and records ---------------------------------------------------------------------

// (tracks with a FolderPath, whether any track row exists).
std::pair<std::int64_t, bool> probe_rekordbox_readiness(const fs::path& master_path);

// Every track with a local path and a tempo (database, else analysis file) or key.
std::vector<deckbridge::ConnectorRecord> load_rekordbox_records(const fs::path& master_path,
                                                                const std::optional<fs::path>& anlz_db_path = std::nullopt,
                                                                const std::optional<std::string>& platform = std::nullopt);

// ---- Master cache and one-track query ------------------------------------------------------------

// What a library knows of one file; each pair present or absent together.
struct LibraryResult {
  std::optional<double> bpm{};
  std::optional<std::string> bpm_source{};
  std::optional<double> bpm_alt{};
  std::optional<std::string> camelot{};
  std::optional<std::string> key_source{};
  std::optional<double> energy{};
  std::optional<std::string> energy_source{};
  bool empty() const { return !bpm && !bpm_source && !bpm_alt && !camelot && !key_source && !energy && !energy_source; }
  bool operator==(const LibraryResult&) const = default;
  nlohmann::ordered_json to_json() const;
};

using MasterMap = std::map<std::string, LibraryResult>;

// The process-wide map, filled once per process under one lock (concurrent
// first callers wait for the fill and never see a half-filled map).
std::shared_ptr<const MasterMap> _load_rekordbox_master_cache();
// A copy of the entry under the file's canonical match path, or an empty result.
LibraryResult _query_rekordbox_master_db(const std::string& file_path);

// The module's two process-wide values: the map (null before the first
// load) and whether the stale-snapshot sweep has run.
std::shared_ptr<const MasterMap> _REKORDBOX_MASTER_CACHE();
bool _REKORDBOX_SNAPSHOT_SWEEP_DONE();

// Forgets the map and the sweep flag (tests only).
void _reset_rekordbox_master_cache();

}  // namespace deckshelf
