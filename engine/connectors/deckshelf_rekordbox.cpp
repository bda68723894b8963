#include "connectors/deckshelf_rekordbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "connectors/rekordbox_gridfile.hpp"
#include "core/digest.hpp"
#include "core/held_files.hpp"
#include "core/rollback_journal.hpp"
#include "core/textfmt.hpp"
#include "writers/library_lock.hpp"
#include "writers/rekordbox_masterdb.hpp"

namespace deckshelf {

namespace {

[[noreturn]] void throw_errno(const char* what, const fs::path& p, int e) {
  throw fs::filesystem_error(what, p, std::error_code(e, std::generic_category()));
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Table names compare as SQLite compares them, without regard to ASCII case:
// rekordbox's own libraries spell them "djmdContent", "djmdPlaylist", ...
bool same_table_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

thread_local AnalysisTrace* t_anlz_trace = nullptr;

std::mutex g_api_mutex;
std::function<MasterApi()> g_api_binder;

// The probe's codes for a failure of the cipher layer.
[[noreturn]] void probe_failure_of_cipher(const cipherdb::CipherError& e) {
  throw deckbridge::ConnectorProbeFailure(e.code() == "unlock_failed" ? "unlock_failed" : "malformed",
                                          std::current_exception());
}

std::unique_ptr<MasterHandle> open_master(const fs::path& path, bool unlock) {
  if (!unlock) throw deckbridge::ConnectorProbeFailure("unlock_failed");
  try {
    const cipherdb::Settings settings = cipherdb::settings_from_environment();
    const std::string key = cipherdb::key_from_environment().value_or("");
    return std::make_unique<MasterHandle>(cipherdb::Connection::open(path, key, settings));
  } catch (const cipherdb::CipherError& e) {
    probe_failure_of_cipher(e);
  }
}

}  // namespace

// ---- Access layer -------------------------------------------------------------------------------

bool MasterHandle::has_table(std::string_view name) {
  for (const std::string& t : cipherdb::table_names(db_))
    if (same_table_name(t, name)) return true;
  return false;
}

void MasterHandle::require_schema() {
  if (!db_) throw std::logic_error("library handle is closed");
  if (!has_table(kContentTable) || !contains(cipherdb::column_names(db_, kContentTable), "FolderPath")) {
    throw deckbridge::ConnectorProbeFailure("unsupported_schema");
  }
}

std::vector<ContentRow> MasterHandle::all_rows() {
  require_schema();
  const auto columns = cipherdb::column_names(db_, kContentTable);
  auto pick = [&](const char* name) {
    return contains(columns, name) ? std::string("c.") + name : std::string("NULL");
  };
  // The key's name lives in the key table when the content row holds only its id.
  std::string key = "NULL", join;
  if (contains(columns, "KeyName")) {
    key = "c.KeyName";
  } else if (contains(columns, "KeyID") && has_table("DjmdKey") &&
             contains(cipherdb::column_names(db_, "DjmdKey"), "ScaleName") &&
             contains(cipherdb::column_names(db_, "DjmdKey"), "ID")) {
    key = "k.ScaleName";
    join = " LEFT JOIN DjmdKey k ON k.ID = c.KeyID";
  }
  const std::string sql = "SELECT " + pick("FolderPath") + ", " + pick("BPM") + ", " + key + ", " + pick("FileSize") +
                          ", " + pick("Length") + " FROM " + kContentTable + " c" + join;
  std::vector<ContentRow> out;
  for (Row& r : cipherdb::query_rows(db_, sql)) {
    out.push_back({std::move(r.values[0]), std::move(r.values[1]), std::move(r.values[2]), std::move(r.values[3]),
                   std::move(r.values[4])});
  }
  return out;
}

std::pair<std::int64_t, bool> MasterHandle::readiness() {
  require_schema();
  const bool any = !cipherdb::query_rows(db_, std::string("SELECT 1 FROM ") + kContentTable + " LIMIT 1").empty();
  const auto rows = cipherdb::query_rows(
      db_, std::string("SELECT COUNT(*) FROM ") + kContentTable + " WHERE FolderPath IS NOT NULL");
  const auto* n = std::get_if<std::int64_t>(&rows.at(0).values.at(0));
  return {n ? *n : 0, any};
}

std::optional<std::vector<Row>> MasterHandle::table_rows(const std::string& table) {
  if (!db_) throw std::logic_error("library handle is closed");
  if (!has_table(table)) return std::nullopt;
  return cipherdb::query_rows(db_, "SELECT * FROM " + table);
}

std::vector<std::string> MasterHandle::playlist_ids() {
  if (!db_) throw std::logic_error("library handle is closed");
  std::vector<std::string> out;
  for (const std::string& t : cipherdb::table_names(db_)) {
    if (!same_table_name(t, "DjmdPlaylist")) continue;
    cipherdb::Stmt s(db_, "SELECT CAST(ID AS TEXT) FROM \"" + t + "\"");
    while (s.step()) out.push_back(s.text(0));
  }
  return out;
}

MasterApi rekordbox_master_api() {
  std::function<MasterApi()> binder;
  {
    std::lock_guard lock(g_api_mutex);
    binder = g_api_binder;
  }
  if (binder) return binder();
  MasterApi api;
  api.open = open_master;
  return api;
}

ScopedMasterApi::ScopedMasterApi(std::function<MasterApi()> binder) {
  std::lock_guard lock(g_api_mutex);
  saved_ = std::exchange(g_api_binder, std::move(binder));
}

ScopedMasterApi::~ScopedMasterApi() {
  std::lock_guard lock(g_api_mutex);
  g_api_binder = std::move(saved_);
}

// ---- Discovery and snapshots ----------------------------------------------------------------------

std::vector<fs::path> _rekordbox_master_candidates() {
  const fs::path home = _home_dir();
  if (_dj_platform() == "darwin") {
    return {home / "Library" / "Pioneer" / "rekordbox" / "master.db",
            home / "Library" / "Application Support" / "Pioneer" / "rekordbox" / "master.db"};
  }
  auto appdata = textfmt::env("APPDATA");
  fs::path roaming = appdata && !appdata->empty() ? fs::path(*appdata) : home / "AppData" / "Roaming";
  return {roaming / "Pioneer" / "rekordbox" / "master.db"};
}

std::optional<fs::path> discover_rekordbox_store(const std::optional<std::vector<fs::path>>& candidates) {
  return _first_existing(candidates && !candidates->empty() ? *candidates : _rekordbox_master_candidates());
}

snapshot_folder::Held _make_snapshot_folder() {
  return snapshot_folder::Held(fs::temp_directory_path(), kSnapshotPrefix);
}

namespace {

// The permission bits of a snapshot's copy of a library file of `mode`:
// the file's own, and always the owner's read and write, since a journal
// is played back into the copy (a library file the DJ may not write is
// still read; the private folder keeps the copy the DJ's alone).
mode_t snapshot_mode(mode_t mode) { return static_cast<mode_t>((mode & 07777) | S_IRUSR | S_IWUSR); }

// Copies one file of the library (whose database path has its links
// resolved already) keeping its permission bits (snapshot_mode) and its
// access and modification times; a link in its place is refused, never
// followed.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) throw_errno("stat", from, errno);
  // The library's files are read by the rule of held_files, like every
  // read of a file this process may hold through SQLite.
  held_files::copy_file(from, to, {.mode = snapshot_mode(st.st_mode), .sync = false, .follow_from = false});
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw_errno("utimensat", to, errno);
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// What a copy checks a file against: the same file, unchanged.
struct Sighting {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const Sighting& o) const {
    return same_content(o) && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
  // The same file, not written since: its owner or mode may have been set
  // again (SQLite, run by root, gives a log it opens the database's owner).
  bool same_content(const Sighting& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Sighting sight(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw_errno("stat", p, errno);
  }
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// What keeps a copy of the library from being taken: rollback_journal::Busy
// while another program holds one of SQLite's locks on it (a writer
// committing, a connection in exclusive locking mode), Changed while it
// changes (a writer at work in the middle of its transaction, a file or
// journal that changed while it was copied).
struct Changed : rollback_journal::Busy {
  using rollback_journal::Busy::Busy;
};

// Kept out of SQLite's shared lock, or out of a read through SQLCipher, for
// `why`: a library being changed while its writer's journal holds its
// transaction (its pages may be reaching the file), else one in use.
[[noreturn]] void kept_out(const fs::path& master_path, const std::string& why) {
  if (_journal_being_written(master_path)) throw Changed("the library's writer is at work");
  throw rollback_journal::Busy(why);
}

// The library that no connection has open, as SQLite's pager reads it: its
// shared lock first, which no writer in rollback-journal mode writes the
// file past, then the look for a hot journal, and only what that lock holds
// still is copied. Beside a hot journal (a writer cut off in the middle of
// its transaction, which no one can play back or change while the lock is
// held), the journal first, then the database, both to be played back in
// the copy; else the files as they lie (the log too; an index no connection
// holds is rebuilt from it). A journal that appears once the lock is given
// up is met again by the next read, under its lock. Checked unchanged
// afterwards (a write-ahead-log connection that opened meanwhile makes or
// resets the "-shm"). Returns whether a journal was copied beside the copy.
bool copy_under_shared_lock(const fs::path& master_path, const fs::path& copy) {
  bool journal_copied = false;
  try {
    // One try at the lock: the caller waits between tries.
    rollback_journal::under_shared_lock(master_path, std::chrono::milliseconds(0), [&] {
      const fs::path wal = with_suffix(master_path, "-wal"), shm = with_suffix(master_path, "-shm");
      const Sighting db_before = sight(master_path), wal_before = sight(wal), shm_before = sight(shm);
      switch (rollback_journal::inspect(master_path)) {
        case rollback_journal::State::unusual: throw rollback_journal::Unrecoverable("the journal is not a plain file");
        case rollback_journal::State::hot:
          try {
            rollback_journal::read_while_hot(master_path, [&] {
              copy_keeping_times(rollback_journal::journal_of(master_path), rollback_journal::journal_of(copy));
              copy_keeping_times(master_path, copy);
            });
          } catch (const rollback_journal::Busy& e) {
            throw Changed(e.what());
          }
          journal_copied = true;
          break;
        case rollback_journal::State::live:
          // Its writer holds the write reservation, but writes the file
          // only past this lock: the file is as committed.
        case rollback_journal::State::absent:
        case rollback_journal::State::inert:
          copy_keeping_times(master_path, copy);
          if (wal_before.exists) copy_keeping_times(wal, with_suffix(copy, "-wal"));
          break;
      }
      if (sight(master_path) != db_before || sight(wal) != wal_before || sight(shm) != shm_before)
        throw Changed("the library changed while it was copied");
    });
  } catch (const Changed&) {
    throw;
  } catch (const rollback_journal::Busy& e) {
    kept_out(master_path, e.what());
  }
  return journal_copied;
}

// The library that a connection has open: one read of it through a
// read-only SQLCipher connection, copied page by page by SQLite's backup
// API. SQLCipher's pager looks for a hot journal once it holds its shared
// lock, as any reader of SQLite does; one it meets there (a writer cut off
// while this connection was on its way to the lock, its key being derived)
// it cannot play back read-only. Returns false then, having copied
// nothing: the library's committed state is that journal played back, read
// under the caller's own lock.
bool copy_through_sqlite(const fs::path& master_path, const fs::path& copy) {
  try {
    const cipherdb::Settings settings = cipherdb::settings_from_environment();
    const std::string key = cipherdb::key_from_environment().value_or("");
    cipherdb::OpenOptions live_options;
    live_options.busy_wait = kSnapshotLockWait;
    cipherdb::Connection live = cipherdb::Connection::open(master_path, key, settings, live_options);
    cipherdb::OpenOptions copy_options;
    copy_options.access = cipherdb::Access::create;
    copy_options.salt = live.salt();
    cipherdb::Connection target = cipherdb::Connection::open(copy, key, settings, copy_options);
    cipherdb::copy_database(live, target);
  } catch (const cipherdb::CipherError& e) {
    // A journal the journal guard refused (not a plain file under its name).
    if (e.code() == "unfinished_journal") throw rollback_journal::Unrecoverable(e.what());
    probe_failure_of_cipher(e);
  } catch (const deckbridge::StoreSqliteError& e) {
    if (e.result_code() == SQLITE_READONLY_ROLLBACK) return false;
    // Another connection held the library for the whole wait (or, in
    // write-ahead-log mode, kept the log's index from this one through all
    // of SQLite's tries: "locking protocol").
    if (deckbridge::library_held(e.result_code())) kept_out(master_path, e.what());
    throw;
  }
  struct stat st {};
  if (::stat(master_path.c_str(), &st) != 0) throw_errno("stat", master_path, errno);
  if (::chmod(copy.c_str(), snapshot_mode(st.st_mode)) != 0) throw_errno("chmod", copy, errno);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, copy.c_str(), times, 0) != 0) throw_errno("utimensat", copy, errno);
  return true;
}

void remove_copy(const fs::path& copy) {
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::error_code ec;
    fs::remove(with_suffix(copy, suffix), ec);
  }
}

// Plays the journal copied beside the snapshot back into it, by the rules
// the live library's recovery follows (either form of record checksum),
// with the page size the library's pages are encrypted with when the
// settings can be read (else the open that follows reports them).
void finish_snapshot_journal(const fs::path& copy) {
  rollback_journal::Steps steps;
  try {
    const cipherdb::Settings settings = cipherdb::settings_from_environment();
    steps.page_size = static_cast<std::uint32_t>(settings.page_size);
    steps.plain_page =
        cipherdb::journal_plain_pages(copy, cipherdb::key_from_environment().value_or(std::string()), settings);
  } catch (const cipherdb::CipherError&) {
  }
  rollback_journal::roll_back(copy, steps);
}

}  // namespace

fs::path _copy_library_into(const fs::path& given_path, const fs::path& folder) {
  const fs::path copy = folder / "master.db";
  // The DJ's links to the database (a library moved elsewhere) are followed
  // once, as SQLite and the writer follow them: its log, index and journal
  // are those beside the file the links lead to, and no link among them is
  // followed.
  const fs::path master_path = fs::canonical(given_path);
  _refuse_unless_regular_database(master_path);
  // One attempt: the copy (and whether a journal lies beside it to be
  // played back), or Busy while a writer is at work or the library changed
  // during it. Every look at the journal is made under a lock SQLite takes
  // for it: SQLCipher's own beside another connection, as that
  // connection's readers read; else, or when SQLCipher meets a journal it
  // cannot play back, this reader's shared lock.
  const auto attempt = [&] {
    // A log index another connection is setting up would keep SQLCipher's
    // read out for all of SQLite's tries (seconds): waited for as a lock is.
    if (library_lock::index_being_opened(master_path))
      throw rollback_journal::Busy("another connection is opening the log index");
    if (library_lock::opened_by_a_connection(master_path)) {
      if (copy_through_sqlite(master_path, copy)) return false;
      remove_copy(copy);
    }
    return copy_under_shared_lock(master_path, copy);
  };
  reading_beside_journal([&] {
    // Another program's transaction is short: it is waited for, as SQLite's
    // readers wait, up to the lock's wait.
    const auto until = std::chrono::steady_clock::now() + kSnapshotLockWait;
    const fs::path wal = with_suffix(master_path, "-wal");
    const Sighting db_at_start = sight(master_path), wal_at_start = sight(wal);
    bool changed = false;
    for (;;) {
      try {
        if (attempt()) finish_snapshot_journal(copy);
        return;
      } catch (const rollback_journal::Busy& e) {
        changed = changed || dynamic_cast<const Changed*>(&e) != nullptr;
        if (std::chrono::steady_clock::now() >= until) {
          // A library held for the whole wait without being changed is busy;
          // one that a writer changed at any moment of the wait (its last
          // refusal may have met the writer between two transactions)
          // changed while it was read.
          if (!changed && sight(master_path).same_content(db_at_start) && sight(wal).same_content(wal_at_start))
            throw deckbridge::ConnectorProbeFailure("library_busy", std::current_exception());
          throw Changed(e.what());
        }
        remove_copy(copy);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });
  return copy;
}

std::exception_ptr _as_the_disk_answers_for_snapshot(std::exception_ptr failure, const fs::path& folder) {
  return deckbridge::as_the_disk_answers(std::move(failure), {folder / "master.db"});
}

PlaylistFileCheck::PlaylistFileCheck(const fs::path& master_path) noexcept {
  try {
    db_ = fs::canonical(master_path);
    if (library_lock::held_by_a_writer(db_)) return;
    const fs::path xml = db_.parent_path() / rekordbox_masterdb::kPlaylistFile;
    // One that is absent, not a regular file or too long is not compared.
    file_ids_ = rekordbox_masterdb::playlist_file_ids(rekordbox_masterdb::read_playlist_file(xml));
  } catch (const std::exception&) {
    file_ids_.reset();
  }
}

void PlaylistFileCheck::compare(const std::vector<std::string>& database_ids) const noexcept {
  if (!file_ids_) return;
  for (const auto& id : *file_ids_) {
    if (std::find(database_ids.begin(), database_ids.end(), id) != database_ids.end()) continue;
    if (!library_lock::held_by_a_writer(db_)) deckbridge::note(deckbridge::kPlaylistFileDisagrees);
    return;
  }
}

namespace {

// A reader's snapshot folder: the prefix and mkdtemp's six letters or digits
// (a writer's, "zelto-rb-write-...", is the writer's to sweep).
bool is_snapshot_name(std::string_view name) {
  if (name.size() != std::string_view(kSnapshotPrefix).size() + 6 || !name.starts_with(kSnapshotPrefix)) return false;
  return std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// What a reader's snapshot holds: the copy and what SQLite keeps beside it.
bool is_snapshot_file(std::string_view name) {
  return name == "master.db" || name == "master.db-wal" || name == "master.db-shm" || name == "master.db-journal";
}

}  // namespace

void _sweep_stale_rekordbox_snapshots(const std::optional<fs::path>& base_dir, double max_age_seconds) {
  const std::string as_given = base_dir ? base_dir->string() : std::string("None");
  try {
    const fs::path base = base_dir ? *base_dir : fs::temp_directory_path();
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::duration<double>(
        std::isfinite(max_age_seconds) ? std::clamp(max_age_seconds, 0.0, 1e12) : 1e12));
    snapshot_folder::sweep(base, {is_snapshot_name, bound, is_snapshot_file},
                           [&](const fs::path& where, const std::error_code& error) {
                             if (where == base)
                               log_warning("Falló el barrido de snapshots Rekordbox en " + as_given + ": " + error.message());
                             else
                               log_warning("No se pudo barrer el snapshot huérfano " + where.string() + ": " + error.message());
                           });
  } catch (const std::exception& e) {
    log_warning("Falló el barrido de snapshots Rekordbox en " + as_given + ": " + e.what());
  }
}

// ---- Analysis-file tempo ------------------------------------------------------------------------------

namespace {

struct FileStatus {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStatus&) const = default;
};

FileStatus status_of(int fd, const fs::path& p) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("fstat", p, errno);
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// Reads a whole regular file; a FIFO, device or folder is refused without
// blocking. Returns the status before and after the read.
std::string read_regular_file(const fs::path& p, FileStatus* before, FileStatus* after) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno("open", p, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno("fstat", p, errno);
  if (!S_ISREG(st.st_mode)) throw_errno("open", p, EINVAL);
  if (before) *before = status_of(fd, p);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw held_files::ReadFailure(p, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (after) *after = status_of(fd, p);
  return data;
}

}  // namespace

std::vector<fs::path> _rekordbox_gridfile_candidates() {
  std::vector<fs::path> out;
  for (const auto& master : _rekordbox_master_candidates()) out.push_back(master.parent_path() / "networkAnalyze6.db");
  return out;
}

std::optional<double> _parse_rekordbox_gridfile_bpm(std::string_view data) { return rekordbox_gridfile::read_anlz_bpm(data); }

std::optional<double> _read_rekordbox_gridfile_bpm(const fs::path& anlz_path) {
  try {
    return _parse_rekordbox_gridfile_bpm(read_regular_file(anlz_path, nullptr, nullptr));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::pair<std::optional<double>, std::vector<deckbridge::ConnectorDependency>> _read_rekordbox_gridfile_dependency(
    const fs::path& anlz_path) {
  FileStatus before, after;
  std::string data;
  try {
    data = read_regular_file(anlz_path, &before, &after);
    // The status as the path names it now: a file replaced during the read differs here.
    struct stat st {};
    if (::stat(anlz_path.c_str(), &st) != 0) throw_errno("stat", anlz_path, errno);
    after = {static_cast<std::int64_t>(st.st_size),
             static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  } catch (const fs::filesystem_error&) {
    return {std::nullopt, {}};
  }
  if (!(before == after)) return {std::nullopt, {}};
  auto tempo = _parse_rekordbox_gridfile_bpm(data);
  if (!tempo) return {std::nullopt, {}};
  deckbridge::ConnectorDependency dep;
  dep.path = anlz_path.string();
  dep.size_bytes = before.size;
  dep.mtime_ns = before.mtime_ns;
  dep.sha256 = "sha256:" + digest::sha256_hex(data);
  return {tempo, {dep}};
}

void _trace_rekordbox_analysis_files(AnalysisTrace* trace) { t_anlz_trace = trace; }

// ---- Readiness and records ------------------------------------------------------------------------------

std::pair<std::int64_t, bool> probe_rekordbox_readiness(const fs::path& master_path) {
  const MasterApi api = rekordbox_master_api();
  snapshot_folder::Held snapshot = _make_snapshot_folder();
  const fs::path folder = snapshot.path();
  std::exception_ptr failure;
  std::pair<std::int64_t, bool> result{0, false};
  std::unique_ptr<MasterHandle> handle;
  try {
    const PlaylistFileCheck playlist_file(master_path);
    const fs::path copy = _copy_library_into(master_path, folder);
    try {
      handle = api.open(copy, true);
    } catch (const fs::filesystem_error&) {
      throw;
    } catch (const deckbridge::ModuleLoadError&) {
      throw;
    } catch (const deckbridge::ConnectorProbeFailure&) {
      throw;  // the opener's own code (a damaged library: "malformed")
    } catch (...) {
      throw deckbridge::ConnectorProbeFailure("unlock_failed", std::current_exception());
    }
    result = handle->readiness();
    playlist_file.compare(handle->playlist_ids());
  } catch (...) {
    failure = std::current_exception();
  }
  if (handle) handle->close();
  failure = _as_the_disk_answers_for_snapshot(failure, folder);
  snapshot.remove();  // a failure here replaces the result
  if (failure) std::rethrow_exception(failure);
  return result;
}

std::vector<deckbridge::ConnectorRecord> load_rekordbox_records(const fs::path& master_path,
                                                                const std::optional<fs::path>& anlz_db_path,
                                                                const std::optional<std::string>& platform) {
  const MasterApi api = rekordbox_master_api();
  snapshot_folder::Held snapshot = _make_snapshot_folder();
  const fs::path folder = snapshot.path();
  std::vector<ContentRow> kept;
  std::exception_ptr failure;
  {
    std::unique_ptr<MasterHandle> handle;
    try {
      const fs::path copy = _copy_library_into(master_path, folder);
      handle = api.open(copy, true);
      for (ContentRow& row : handle->all_rows()) {
        auto path = _local_library_path(row.folder_path);
        if (!path) continue;
        row.folder_path = std::move(*path);
        kept.push_back(std::move(row));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    std::vector<std::exception_ptr> cleanup;
    try {
      if (handle) handle->close();
    } catch (...) {
      cleanup.push_back(std::current_exception());
    }
    failure = _as_the_disk_answers_for_snapshot(failure, folder);
    try {
      snapshot.remove();
    } catch (...) {
      cleanup.push_back(std::current_exception());
    }
    if (failure) std::rethrow_exception(failure);
    if (!cleanup.empty()) std::rethrow_exception(cleanup.front());
  }

  // The analysis catalogue is read only when some track needs a tempo from it,
  // so that a damaged catalogue cannot fail a library whose tempos are all in
  // the database.
  const std::string plat = platform.value_or("");
  std::optional<std::map<std::string, std::string>> anlz_by_path;
  auto analysis_map = [&]() -> const std::map<std::string, std::string>& {
    if (!anlz_by_path) {
      anlz_by_path.emplace();
      auto db = open_readonly_sqlite(*anlz_db_path);
      for (const Row& r : query_rows(db.get(), "SELECT SongFilePath, AnalyzeFilePath FROM manage_tbl")) {
        auto song = value_text(*r.get("SongFilePath"));
        auto anlz = value_text(*r.get("AnalyzeFilePath"));
        if (!song || song->empty() || !anlz || anlz->empty()) continue;
        anlz_by_path->emplace(deckbridge::canonical_match_path_v1(*song, plat), *anlz);
      }
    }
    return *anlz_by_path;
  };

  std::vector<deckbridge::ConnectorRecord> records;
  records.reserve(kept.size());
  for (ContentRow& row : kept) {
    const std::string& location = std::get<std::string>(row.folder_path);
    std::optional<double> bpm;
    if (auto raw = finite_or_none(row.bpm)) bpm = _valid_bpm(Value(*raw / 100.0));
    auto camelot = _valid_camelot(row.key_name);
    std::optional<std::string> bpm_source;
    std::vector<deckbridge::ConnectorDependency> deps;
    if (bpm) {
      bpm_source = kRekordboxMasterSource;
    } else if (anlz_db_path) {
      const auto& map = analysis_map();
      auto it = map.find(deckbridge::canonical_match_path_v1(location, plat));
      if (it != map.end() && !it->second.empty()) {
        if (t_anlz_trace) t_anlz_trace->emplace_back(location, it->second);
        std::tie(bpm, deps) = _read_rekordbox_gridfile_dependency(it->second);
        if (bpm) bpm_source = kRekordboxGridfileSource;
      }
    }
    if (!bpm && (!camelot || camelot->empty())) continue;
    deckbridge::ConnectorRecord rec;
    rec.path = location;
    rec.bpm = bpm;
    rec.camelot = camelot;
    rec.size_bytes = _positive_integral(row.file_size);
    rec.duration_ms = _virtualdj_duration_ms(row.length);
    rec.bpm_source = bpm_source;
    if (camelot && !camelot->empty()) rec.key_source = kRekordboxMasterSource;
    rec.bpm_dependencies = std::move(deps);
    records.push_back(std::move(rec));
  }
  return records;
}

// ---- Master cache ---------------------------------------------------------------------------------------

nlohmann::ordered_json LibraryResult::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (bpm) j["bpm"] = *bpm;
  if (bpm_source) j["bpm_source"] = *bpm_source;
  if (bpm_alt) j["bpm_alt"] = *bpm_alt;
  if (camelot) j["camelot"] = *camelot;
  if (key_source) j["key_source"] = *key_source;
  if (energy) j["energy"] = *energy;
  if (energy_source) j["energy_source"] = *energy_source;
  return j;
}

namespace {

std::mutex g_cache_mutex;
std::shared_ptr<const MasterMap> g_master_cache;
bool g_sweep_done = false;

// Reads the live library into `map` through one snapshot; every failure ends
// the fill quietly, keeping what was stored.
void fill_master_map(MasterMap& map) {
  auto master = _first_existing(_rekordbox_master_candidates());
  if (!master) return;
  const MasterApi api = rekordbox_master_api();
  snapshot_folder::Held snapshot = _make_snapshot_folder();
  const fs::path folder = snapshot.path();
  std::vector<ContentRow> rows;
  std::exception_ptr failure;
  {
    std::unique_ptr<MasterHandle> handle;
    try {
      const fs::path copy = _copy_library_into(*master, folder);
      handle = api.open(copy, true);
      rows = handle->all_rows();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      if (handle) handle->close();
    } catch (...) {
    }
    std::error_code ec;
    snapshot.remove(ec);
    if (ec) log_warning("No se pudo eliminar el snapshot temporal de Rekordbox " + folder.string() + ": " + ec.message());
  }
  if (failure) return;
  for (const ContentRow& row : rows) {
    auto path = value_text(row.folder_path);
    if (!path || path->empty()) continue;
    LibraryResult entry;
    auto raw = finite_or_none(row.bpm);
    if (raw && *raw != 0.0) {
      if (auto bpm = _valid_bpm(Value(*raw / 100.0))) {
        entry.bpm = bpm;
        entry.bpm_source = kRekordboxMasterSource;
      }
    }
    if (auto camelot = _valid_camelot(row.key_name); camelot && !camelot->empty()) {
      entry.camelot = camelot;
      entry.key_source = kRekordboxMasterSource;
    }
    if (!entry.empty()) map[_canonical_match_path(*path)] = std::move(entry);
  }
}

}  // namespace

std::shared_ptr<const MasterMap> _load_rekordbox_master_cache() {
  std::lock_guard lock(g_cache_mutex);
  if (g_master_cache) return g_master_cache;
  if (!g_sweep_done) {
    g_sweep_done = true;
    try {
      _sweep_stale_rekordbox_snapshots();
    } catch (...) {
    }
  }
  auto map = std::make_shared<MasterMap>();
  try {
    fill_master_map(*map);
  } catch (...) {
    // the map keeps what was stored before the failure
  }
  g_master_cache = std::move(map);
  return g_master_cache;
}

LibraryResult _query_rekordbox_master_db(const std::string& file_path) {
  const std::string key = _canonical_match_path(file_path);
  auto cache = _load_rekordbox_master_cache();
  auto it = cache->find(key);
  return it == cache->end() ? LibraryResult{} : it->second;
}

std::shared_ptr<const MasterMap> _REKORDBOX_MASTER_CACHE() {
  std::lock_guard lock(g_cache_mutex);
  return g_master_cache;
}

bool _REKORDBOX_SNAPSHOT_SWEEP_DONE() {
  std::lock_guard lock(g_cache_mutex);
  return g_sweep_done;
}

void _reset_rekordbox_master_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_master_cache.reset();
  g_sweep_done = false;
}

}  // namespace deckshelf
