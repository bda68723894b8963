// The connector session layer: the common ground of every reader of a DJ
// program's library (Serato, rekordbox, VirtualDJ, djay Pro).
//
// It owns no vendor reader. Adapters discover a library's store files as a
// lease, let the library readers materialise every track record and close
// their files, and only then build one immutable, indexed snapshot that
// carries the revision of exactly the store files that were read. Requested
// audio files are matched against the snapshot in memory; each DJ program's
// readiness is reported as a "zelto.connector-status@1" record.
//
// Rule: library files are outside input and are only ever read, through
// stable reads (device, file number, size and nanosecond modification time
// equal before and after), never locked or written.
//
// Units: deckbridge.cpp (records, errors), deckbridge_paths.cpp (match keys),
// deckbridge_revision.cpp (revisions, fingerprints), deckbridge_snapshot.cpp
// (snapshot and lookup), deckbridge_adapters.cpp (reader bindings, adapters),
// deckbridge_status.cpp (status records).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace deckbridge {

// ---- Module constants ----------------------------------------------------------------------

inline constexpr std::string_view kStatusSchema = "zelto.connector-status@1";

// The public connector error codes and their English messages, in order.
// "library_busy": another program holds the library for the whole wait of a
// read (one of SQLite's locks), which is no change of it.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kErrorMessages{{
    {"permission_denied", "Permission denied while reading connector store."},
    {"unreadable", "Connector store could not be read safely."},
    {"malformed", "Connector store format is malformed."},
    {"unsupported_schema", "Connector store schema is unsupported."},
    {"unlock_failed", "Connector store could not be unlocked."},
    {"dependency_missing", "A required connector dependency is unavailable."},
    {"changed_during_read", "Connector store changed during preparation."},
    {"io_error", "Connector store could not be inspected."},
    {"library_busy", "Connector store is in use by another program."},
}};

// A dotted module name, matched against the whole text.
inline constexpr std::string_view kModuleNamePattern = R"([A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*)";
inline constexpr std::size_t kMaxModuleNameLen = 100;  // characters
inline constexpr std::int64_t kDurationToleranceMs = 2000;  // ms, inclusive

// The Camelot suffix that file names may end in ("Track - 8A"), matched
// case-insensitively at the end of a file-name stem.
inline constexpr std::string_view kMixedInKeySuffix = R"(\s*[-–]\s*(?:1[0-2]|[1-9])[ab]\s*$)";

// Brand tokens.
inline constexpr std::string_view kSerato = "serato";
inline constexpr std::string_view kRekordbox = "rekordbox";
inline constexpr std::string_view kVirtualDj = "virtualdj";
inline constexpr std::string_view kDjay = "djay";

inline constexpr std::string_view kRevisionSchema = "revision-v1";
inline constexpr int kReaderVersion = 2;
inline constexpr std::string_view kDigestPrefix = "sha256:";
inline constexpr std::string_view kAnlzBpmRole = "anlz-bpm";
inline constexpr std::string_view kRekordboxAnalysisCatalog = "networkAnalyze6.db";
inline constexpr std::string_view kNoUsablePathRecords = "no_usable_path_records";
// rekordbox: masterPlaylists6.xml names a playlist that the library's
// database does not hold, and no export is writing the library (a write cut
// off between the playlist file's replacement and its commit; the next
// export puts the playlist file back).
inline constexpr std::string_view kPlaylistFileDisagrees = "playlist_file_disagrees";
// A playlist tree nested deeper than a listing follows (a damaged or hostile
// library): the playlists below the limit are not listed.
inline constexpr std::string_view kPlaylistsTooDeep = "playlists_too_deep";
// More playlists than a listing takes (deckshelf::MAX_PLAYLISTS): the rest
// are left out, and the read counts them (Notes::left_out).
inline constexpr std::string_view kPlaylistsOverLimit = "playlists_over_limit";
// A playlist of the library that cannot be read (a VirtualDJ list that is
// not well-formed XML, too large, or cannot be opened): named beside the
// playlists read, never left out in silence.
inline constexpr std::string_view kUnreadablePlaylists = "unreadable_playlists";

// Bytes of an SQLite store that its marker covers.
inline constexpr std::size_t kSqliteMarkerBytes = 4096;
inline constexpr std::size_t kWalHeaderBytes = 32;

// ---- Errors ---------------------------------------------------------------------------------

// The connector error: an expected readiness failure identified by one of
// the eight public codes. Its message is the code itself.
class ConnectorProbeFailure : public errors::Error {
 public:
  // Throws std::invalid_argument "unsupported connector error code: <code>"
  // for any other code.
  explicit ConnectorProbeFailure(std::string_view code, std::exception_ptr cause = nullptr);
};

// A module, or a name inside a module, that cannot be loaded (an unbound
// reader function). Carries the module's name when it is known.
class ModuleLoadError : public errors::Error {
 public:
  ModuleLoadError(std::optional<std::string> module_name, const std::string& message);
  const std::optional<std::string>& module_name() const noexcept { return module_name_; }

 private:
  std::optional<std::string> module_name_;
};

// Failures that library readers raise for the status classification: an
// SQLite error with its result code (primary code = result_code & 0xff), and
// an XML parse error.
class StoreSqliteError : public errors::Error {
 public:
  StoreSqliteError(int result_code, const std::string& message);
  int result_code() const noexcept { return result_code_; }

 private:
  int result_code_;
};

// An SQLite result code that says another program holds the library right
// now (busy, locked, or the log index kept from this connection), not that
// it is damaged or changed.
bool library_held(int result_code);

// An SQLite result code that says the disk failed a read of the library
// (SQLITE_IOERR_READ, SQLITE_IOERR_SHORT_READ, SQLITE_IOERR_CORRUPTFS): no
// finding about what it holds, and the next read may not meet it.
bool read_failed(int result_code);

// Whether `error` is a read that the disk failed (an SQLite result code
// above, held_files::ReadFailure, or either as the cause of a reader's
// failure), and which file: the one read when known, else `library`.
std::optional<std::filesystem::path> failed_read(std::exception_ptr error, const std::filesystem::path& library);

// Whether `error` finds the library damaged (SQLite's "database disk image
// is malformed", a page failing its check): a finding that one read the
// disk failed gives too, since SQLite answers such a read as damage. It is
// damage only when a second read finds it again.
bool looks_damaged(std::exception_ptr error);

// Runs `read` (a whole reading of a library); when it ends in what
// looks_damaged says or in a read the disk failed (failed_read), runs it once
// more, the notes of the first reading dropped: a second reading that
// succeeds is the answer. When it fails too, damage found both times passes
// on as the second reading's failure when the disk reads every byte of the
// databases the readings read (reading_database), else as the read it
// refused (as_the_disk_answers); damage or a failed read met only once as a
// read the disk failed (ConnectorProbeFailure "io_error", the second failure
// its cause), and any other failure as itself. Other failures of the first
// reading pass on at once.
void read_confirming_damage(const std::function<void()>& read);

// Notes that the current reading of read_confirming_damage reads `database`
// through SQLite; no effect outside one. The readers' one read-only open
// (deckshelf::open_readonly_sqlite: djay Pro's and Serato's libraries,
// rekordbox's analysis database) notes each database before it opens it;
// rekordbox's snapshot, which goes before its reading ends, is judged by
// its reader (deckshelf::_as_the_disk_answers_for_snapshot).
void reading_database(const std::filesystem::path& database);

// `failure` as the disk answers for `databases`: when it looks damaged
// (looks_damaged) and the disk refuses a read of one of them or of its log
// or journal (held_files::refused_read), that read (held_files::ReadFailure
// naming the file, with the system's error); otherwise `failure` itself.
// SQLite answers some reads the disk fails as damage, and a disk that fails
// one sector every time fails a second reading the same way: what the disk
// answers for the files themselves tells the two apart.
std::exception_ptr as_the_disk_answers(std::exception_ptr failure, const std::vector<std::filesystem::path>& databases);

class StoreXmlError : public errors::Error {
 public:
  explicit StoreXmlError(const std::string& message);
};

// Whether `code` is one of the eight public codes; its message, or none.
bool is_error_code(std::string_view code);
std::optional<std::string_view> error_message(std::string_view code);

// The name of the module whose loading failed, when `error` is such a
// failure and names a valid dotted module name of at most 100 characters.
std::optional<std::string> missing_dependency_module(const std::exception_ptr& error);

// ---- Records --------------------------------------------------------------------------------
// Records are values: built complete, compared field by field. Shared
// records (those inside a snapshot) are reachable only through const access.

// One file on which a record's value depends, identified by content.
struct ConnectorDependency {
  std::string path;
  std::int64_t size_bytes = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;  // "sha256:" + 64 lower-case hex digits of the whole file
  std::string role = std::string(kAnlzBpmRole);

  bool operator==(const ConnectorDependency&) const = default;

  // Opaque digest of {schema, role, size, mtime_ns, content}; no path.
  std::string revision() const;
  // {"schema", "role", "revision"} in this order; a new value on each call.
  nlohmann::ordered_json public_envelope() const;
  // ConnectorDependency(role="anlz-bpm"): names the role only.
  std::string to_string() const;
};

// One track as a DJ program's library describes it.
struct ConnectorRecord {
  std::string path;
  std::optional<double> bpm{};
  std::optional<std::string> camelot{};
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<double> bpm_alt{};
  std::optional<std::string> bpm_source{};
  std::optional<std::string> key_source{};
  std::vector<ConnectorDependency> bpm_dependencies{};

  bool operator==(const ConnectorRecord&) const = default;
};

// A discovered library store that has not been opened.
struct ConnectorLease {
  std::string brand;
  std::filesystem::path store_path;
  bool operator==(const ConnectorLease&) const = default;
};

// A discovered rekordbox library; `anlz_path` must be given, possibly absent.
struct RekordboxLease {
  RekordboxLease(std::string brand_, std::filesystem::path master_path_,
                 std::optional<std::filesystem::path> anlz_path_)
      : brand(std::move(brand_)), master_path(std::move(master_path_)), anlz_path(std::move(anlz_path_)) {}
  std::string brand;
  std::filesystem::path master_path;
  std::optional<std::filesystem::path> anlz_path;
  bool operator==(const RekordboxLease&) const = default;
};

// A library kept in several files read as one (VirtualDJ's databases).
struct CompositeConnectorLease {
  std::string brand;
  std::vector<std::filesystem::path> store_paths;
  bool operator==(const CompositeConnectorLease&) const = default;
};

using Lease = std::variant<ConnectorLease, RekordboxLease, CompositeConnectorLease>;

// The brand of any lease.
const std::string& lease_brand(const Lease& lease);

// One store file taking part in a catalogue revision.
struct RevisionStore {
  std::string role;  // "master", "root", "anlz-catalog", "database:<n>"
  std::filesystem::path path;
  std::string kind;  // "sqlite" or "xml"
};

// What identifies one library read.
struct ConnectorRevision {
  std::string schema = std::string(kRevisionSchema);
  std::string store_id;
  std::string catalog_revision;
  bool operator==(const ConnectorRevision&) const = default;
};

// One audio file to be looked up in a snapshot.
struct MatchTarget {
  std::string path;
  std::optional<std::int64_t> size_bytes{};
  std::optional<std::int64_t> duration_ms{};
};

// The result of one lookup.
struct ConnectorLookup {
  std::string kind;  // "exact", "fallback", "none"
  // The matched record (absent: null). It shares the snapshot's storage and
  // keeps it alive, so a lookup copies no record.
  std::shared_ptr<const ConnectorRecord> record;
  std::optional<std::string> reason;  // for kind "none"
  std::int64_t candidate_count = 0;
  std::vector<std::string> corroborated_by;  // "size", "duration"
  std::vector<std::string> conflicts;        // "size", "duration"
  // Field by field; records compare by value.
  bool operator==(const ConnectorLookup& o) const {
    return kind == o.kind && (record == o.record || (record && o.record && *record == *o.record)) &&
           reason == o.reason && candidate_count == o.candidate_count && corroborated_by == o.corroborated_by &&
           conflicts == o.conflicts;
  }
};

// Fixed-size aggregate counters safe for path-free diagnostics.
struct ConnectorPerformance {
  std::int64_t records_loaded = 0;
  std::int64_t index_build_ms = 0;
  std::int64_t lookups = 0;
  std::int64_t lookup_record_iterations = 0;
  std::int64_t match_exact = 0;
  std::int64_t match_fallback = 0;
  std::int64_t match_ambiguous = 0;
  std::int64_t match_unmatched = 0;
  std::int64_t records_undecodable = 0;
  std::int64_t records_conflicting = 0;

  // Counts one lookup result and hands it back unchanged.
  const ConnectorLookup& record(const ConnectorLookup& result);
  // The ten counters by name, in field order (a copy).
  nlohmann::ordered_json as_dict() const;
};

// ---- Match keys -----------------------------------------------------------------------------

// The exact-path key of a path under the rules of `platform` ("darwin" or
// "win32"; empty: the running system). Windows keys are lexical, case-folded
// and use "/"; macOS keys keep case and resolve an existing path to its real
// path, except under a network or automounted volume, where the key stays
// lexical so that a dead mount cannot stall a caller. Throws
// std::invalid_argument "unsupported connector platform: <p>" otherwise.
std::string canonical_match_path_v1(std::string_view path, std::string_view platform = {});

// The basename keys: the case-folded NFC file name and, when the stem ends in
// a Camelot suffix ("Artist - Title - 8A"), the name without it. One or two
// texts; never touches the file system.
std::vector<std::string> basename_match_keys(std::string_view path);

// Mount points under which exact-path keys stay lexical: the system's mount
// table read from /proc/self/mountinfo (re-read at most once a second), or a
// table set by a test. Each entry is a mount point and its file-system type.
struct MountEntry {
  std::string mount_point;
  std::string fs_type;
};
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Whether a file-system type is remote or automounted.
bool is_remote_fs_type(std::string_view fs_type);

class ScopedMountTable {
 public:
  explicit ScopedMountTable(std::vector<MountEntry> entries);
  ~ScopedMountTable();
  ScopedMountTable(const ScopedMountTable&) = delete;
  ScopedMountTable& operator=(const ScopedMountTable&) = delete;
};

// ---- Revisions and fingerprints -------------------------------------------------------------

// Stat identity of a file: {"dev", "ino", "size", "mtime_ns"}.
struct StatIdentity {
  std::optional<std::uint64_t> dev;
  std::optional<std::uint64_t> ino;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const StatIdentity&) const = default;
  nlohmann::ordered_json to_json() const;
};

// "sha256:" + SHA-256 of the canonical JSON text of `payload`.
std::string opaque_hash(const nlohmann::ordered_json& payload);

// The real path of a store file (absolute, links resolved, need not exist)
// in the platform's case convention, with "/" separators.
std::string store_path_key(const std::filesystem::path& path);

// Opens a file for a stable read: only regular files are read (a FIFO, a
// folder or a device gives "unreadable" instead of blocking); the status is
// taken before and after `read`, which gets the open descriptor. Operating
// system errors give "io_error" (cause attached); a status that changed gives
// "changed_during_read". Failures of `read` of other kinds pass unchanged.
StatIdentity stable_file_read(const std::filesystem::path& path, const std::function<void(int fd)>& read);

nlohmann::ordered_json sqlite_marker(const std::filesystem::path& path);
nlohmann::ordered_json xml_marker(const std::filesystem::path& path);

// The revision of the ordered store files of one library read.
ConnectorRevision connector_revision_v1(std::string_view brand, const std::vector<RevisionStore>& stores);

// A dependency record of a file, read whole under a stable read.
ConnectorDependency fingerprint_dependency_v1(const std::filesystem::path& path,
                                              std::string_view role = kAnlzBpmRole);

// ---- Snapshot -------------------------------------------------------------------------------

// One closed library read, indexed for lookups. Construction copies the
// records and both indexes, so later changes to the arguments never reach
// it; only its counters change afterwards.
class ConnectorSnapshot {
 public:
  using ExactIndex = std::unordered_map<std::string, std::int64_t>;
  using BasenameIndex = std::unordered_map<std::string, std::vector<std::int64_t>>;

  ConnectorSnapshot(std::string brand, std::vector<ConnectorRecord> records, ExactIndex exact_by_path,
                    BasenameIndex ids_by_basename, std::string platform,
                    std::optional<std::string> store_id = std::nullopt,
                    std::optional<std::string> catalog_revision = std::nullopt,
                    ConnectorPerformance performance = {});

  const std::string& brand() const { return brand_; }
  const std::vector<ConnectorRecord>& records() const { return *records_; }
  const ExactIndex& exact_by_path() const { return exact_by_path_; }
  const BasenameIndex& ids_by_basename() const { return ids_by_basename_; }
  const std::string& platform() const { return platform_; }
  const std::optional<std::string>& store_id() const { return store_id_; }
  const std::optional<std::string>& catalog_revision() const { return catalog_revision_; }
  ConnectorPerformance& performance() { return performance_; }
  const ConnectorPerformance& performance() const { return performance_; }

  // Matches one requested file; the result is counted in `performance`.
  ConnectorLookup lookup(const MatchTarget& target);

  // One closed read: moved, never copied (the key table points into the
  // exact-path index).
  ConnectorSnapshot(ConnectorSnapshot&&) = default;
  ConnectorSnapshot& operator=(ConnectorSnapshot&&) = default;
  ConnectorSnapshot(const ConnectorSnapshot&) = delete;
  ConnectorSnapshot& operator=(const ConnectorSnapshot&) = delete;

 private:
  friend ConnectorSnapshot build_connector_snapshot(std::string_view, std::vector<ConnectorRecord>,
                                                    std::string_view, const std::optional<ConnectorRevision>&);
  ConnectorLookup decide(const MatchTarget& target) const;
  // The exact-path key of record `id`: the one the builder computed when it
  // built this snapshot (so a lookup never touches a library path again),
  // else computed afresh.
  std::string record_key(std::int64_t id) const;
  std::shared_ptr<const ConnectorRecord> record_ptr(std::int64_t id) const;

  // Never changed after construction: only const access reaches them.
  std::string brand_;
  std::shared_ptr<const std::vector<ConnectorRecord>> records_;
  ExactIndex exact_by_path_;
  BasenameIndex ids_by_basename_;
  std::string platform_;
  std::optional<std::string> store_id_;
  std::optional<std::string> catalog_revision_;
  ConnectorPerformance performance_;
  std::vector<const std::string*> record_keys_;  // set by the builder only
};

// Builds the exact-path and basename indexes from closed records (taken by
// value: callers that are done with them move them in). The first record of
// each exact-path key wins; later ones are dropped.
ConnectorSnapshot build_connector_snapshot(std::string_view brand, std::vector<ConnectorRecord> records,
                                           std::string_view platform = {},
                                           const std::optional<ConnectorRevision>& revision = std::nullopt);

// ---- Library readers ------------------------------------------------------------------------
// The adapters and the status check reach the library readers through this
// table at call time. The readers' modules bind it (install_readers); a
// function left empty is a reader that cannot be loaded and fails with
// ModuleLoadError naming its module ("deckshelf" or "djay_vault").

// (usable track records, whether the store holds any track row)
using Readiness = std::pair<std::int64_t, bool>;
using Candidates = std::optional<std::vector<std::filesystem::path>>;

// The djay reader's result: records plus the entries skipped, by reason.
struct DjayRecords {
  std::vector<ConnectorRecord> records;
  std::optional<std::map<std::string, std::int64_t>> skipped;
};

struct Readers {
  // deckshelf
  std::function<std::optional<std::filesystem::path>(const Candidates&)> discover_serato_store;
  std::function<std::optional<std::filesystem::path>(const Candidates&)> discover_rekordbox_store;
  std::function<std::optional<std::filesystem::path>(const Candidates&)> discover_djay_store;
  std::function<std::vector<std::filesystem::path>(const std::vector<std::string>& file_paths, const Candidates&)>
      discover_virtualdj_stores;
  std::function<Readiness(const std::filesystem::path&)> probe_serato_readiness;
  std::function<Readiness(const std::filesystem::path&)> probe_rekordbox_readiness;
  std::function<Readiness(const std::vector<std::filesystem::path>&)> probe_virtualdj_readiness;
  std::function<std::vector<ConnectorRecord>(const std::filesystem::path&)> load_serato_records;
  std::function<std::vector<ConnectorRecord>(const std::filesystem::path& master,
                                             const std::optional<std::filesystem::path>& anlz,
                                             const std::string& platform)>
      load_rekordbox_records;
  std::function<std::vector<ConnectorRecord>(const std::filesystem::path&)> load_virtualdj_records;
  // {bpm, key, energy, bpm_alt} of a brand or source name.
  std::function<nlohmann::ordered_json(std::string_view name)> dj_capabilities;
  // djay_vault
  std::function<Readiness(const std::filesystem::path&)> probe_djay_readiness;
  std::function<DjayRecords(const std::filesystem::path&, const std::vector<std::string>& file_paths)>
      load_djay_records;
  // deckprobe (bound to deckprobe::installed_version by default)
  std::function<std::optional<std::string>(const std::string& brand)> installed_version;
};

// The bindings in force (a copy, taken under a lock).
Readers readers();
// Changes the bindings in place (the readers' modules bind themselves here).
void install_readers(const std::function<void(Readers&)>& edit);

// Replaces the bindings for its lifetime (tests).
class ScopedReaders {
 public:
  explicit ScopedReaders(Readers replacement);
  ~ScopedReaders();
  ScopedReaders(const ScopedReaders&) = delete;
  ScopedReaders& operator=(const ScopedReaders&) = delete;

 private:
  Readers saved_;
};

// ---- Adapters -------------------------------------------------------------------------------

// The revision of a lease's store files (no library record is read).
ConnectorRevision connector_revision_for_lease(const Lease& lease);

// Reads the records between two revisions of the lease; "changed_during_read"
// when they differ. Returns the records and the revision taken before.
std::pair<std::vector<ConnectorRecord>, ConnectorRevision> validated_load(
    const Lease& lease, const std::function<std::vector<ConnectorRecord>()>& load_records);

class SeratoAdapter {
 public:
  static constexpr std::string_view brand = kSerato;
  std::optional<Lease> discover(const Candidates& candidates = std::nullopt) const;
  ConnectorSnapshot load(const std::optional<Lease>& lease, std::string_view platform = {}) const;
};

class RekordboxAdapter {
 public:
  static constexpr std::string_view brand = kRekordbox;
  std::optional<Lease> discover(const Candidates& candidates = std::nullopt) const;
  ConnectorSnapshot load(const std::optional<Lease>& lease, std::string_view platform = {}) const;
};

class DjayAdapter {
 public:
  static constexpr std::string_view brand = kDjay;
  std::optional<Lease> discover(const Candidates& candidates = std::nullopt) const;
  ConnectorSnapshot load(const std::optional<Lease>& lease, std::string_view platform = {},
                         const std::vector<std::string>& file_paths = {}) const;
};

class VirtualDjAdapter {
 public:
  static constexpr std::string_view brand = kVirtualDj;
  std::optional<Lease> discover(const std::vector<std::string>& file_paths = {},
                                const Candidates& candidates = std::nullopt) const;
  ConnectorSnapshot load(const std::optional<Lease>& lease, std::string_view platform = {}) const;
};

// ---- Notes of a read --------------------------------------------------------------------------
// What a reader finds worth saying about a library it read without failing
// (a warning of the status record, kPlaylistFileDisagrees): noted on the
// reading thread while a Notes collects them, and dropped otherwise.

// A playlist the reader found and could not read, as a listing names it.
struct UnreadablePlaylist {
  std::string id;
  std::string name;
  std::string folder;
  bool operator==(const UnreadablePlaylist&) const = default;
};

class Notes {
 public:
  Notes();
  ~Notes();
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;
  // The notes made so far, each once, in the order first made.
  const std::vector<std::string>& taken() const { return notes_; }
  // The playlists noted as unreadable, in the order noted.
  const std::vector<UnreadablePlaylist>& unreadable() const { return unreadable_; }
  // How many playlists a listing left out past its bound.
  std::size_t left_out() const { return left_out_; }

 private:
  friend void note(std::string_view warning);
  friend void note_unreadable(UnreadablePlaylist playlist);
  friend void note_left_out(std::size_t count);
  friend void read_confirming_damage(const std::function<void()>& read);
  std::vector<std::string> notes_;
  std::vector<UnreadablePlaylist> unreadable_;
  std::size_t left_out_ = 0;
  Notes* outer_;
};
void note(std::string_view warning);
// Notes a playlist that cannot be read, and the warning kUnreadablePlaylists.
void note_unreadable(UnreadablePlaylist playlist);
// Notes `count` playlists (above 0) left out past a listing's bound, and the
// warning kPlaylistsOverLimit.
void note_left_out(std::size_t count);

// ---- Status records -------------------------------------------------------------------------

// The status record of one DJ program: discovery and readiness probe only.
// Every failure of discovery and probing comes back as an "error" record.
nlohmann::ordered_json connector_status(std::string_view brand, const std::vector<std::string>& file_paths = {},
                                        const Candidates& candidates = std::nullopt);

// The "error" record of any failure of connector work. Failures outside the
// known families keep the code "io_error" on the wire and are described on
// standard error, so that a fault is not mistaken for a passing I/O problem.
nlohmann::ordered_json connector_error_status(std::string_view brand, const std::exception_ptr& error);

// The brand as the status records name it: trimmed, lower case, without "_"
// and "-".
std::string normalize_brand(std::string_view brand);

}  // namespace deckbridge
