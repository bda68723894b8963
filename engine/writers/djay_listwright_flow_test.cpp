// The djay write flow end to end on fixture libraries, its backups, and the
// faults it must survive: after every one the library is byte for byte as
// before, or holds exactly the new playlist and passes the reader's checks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <set>
#include <optional>
#include <tuple>

#include "connectors/djay_vault.hpp"
#include "core/held_files.hpp"
#include "core/rollback_journal.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/failing_sync_vfs.hpp"
#include "testutil/peer_connection.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/library_lock.hpp"
#include "writers/listwright_backup.hpp"
#include "writers/listwright_sql.hpp"

namespace dl = djay_listwright;
namespace fx = djay_library_fixtures;
namespace fs = std::filesystem;
using audio_fixtures::TempDir;

namespace {

dl::Detector djay_closed() {
  return [] { return std::optional<bool>(false); };
}

std::tm fixed_time(int second = 5) {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = 10;
  t.tm_min = 30;
  t.tm_sec = second;
  return t;
}

dl::WriteOptions djay_options(const fs::path& backups) {
  dl::WriteOptions o;
  o.is_djay_running = djay_closed();
  o.backup_root = backups.string();
  return o;
}

std::vector<std::string> some_tracks(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fx::track_path(from + i));
  return out;
}

std::string djay_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const dl::DjayPlaylistError& e) {
    if (std::getenv("ZELTO_TEST_DESCRIBE")) std::cerr << errors::describe(e) << "\n";
    return e.code();
  }
  return "ok";
}

// The reader's view: the library loads, its store and invariants pass.
void expect_library_sound(const fs::path& db, std::size_t tracks = 5) {
  try {
    EXPECT_EQ(djay_vault::load_djay_records(db).size(), tracks);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the reader refuses the library: " << e.what();
  }
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  listwright_sql::exec(c, "BEGIN");
  EXPECT_NO_THROW(dl::_check_store(c));
  sqlite3_close_v2(c);
}

// A library as it stood, to compare with what a failed write left.
struct DjayBefore {
  fs::path db;
  std::string bytes;
  std::vector<std::string> names;
  explicit DjayBefore(const fs::path& d) : db(d), bytes(fx::file_bytes(d)), names(fx::playlist_names(d)) {}
  // Byte-identical, or exactly one more playlist named `name` and sound.
  void expect_same_or_added(const std::string& name) const {
    if (fx::file_bytes(db) == bytes) return;
    auto now = fx::playlist_names(db);
    auto want = names;
    want.push_back(name);
    EXPECT_EQ(now, want);
    expect_library_sound(db);
  }
  void expect_same() const { EXPECT_TRUE(fx::file_bytes(db) == bytes) << "library changed"; }
};

// What a djay library (or a backup's copy of one) holds: its content as
// SQLite reads it, its log included.
std::string djay_content_of(const fs::path& db) {
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const std::string digest = listwright_sql::content_digest(c);
  sqlite3_close_v2(c);
  return digest;
}

// The backups under `backups` (folders by a backup's name), each checked to
// hold the library's database as it was; how many there are.
int djay_backups_intact(const fs::path& backups, const std::string& original_bytes) {
  int folders = 0;
  if (!fs::exists(backups)) return 0;
  for (const auto& e : fs::directory_iterator(backups)) {
    if (!listwright_backup::is_backup_name(e.path().filename().string())) continue;
    ++folders;
    EXPECT_TRUE(fx::file_bytes(e.path() / "MediaLibrary.db") == original_bytes) << e.path();
  }
  return folders;
}

void expect_djay_backup_intact(const fs::path& backups, const std::string& original_bytes) {
  EXPECT_EQ(djay_backups_intact(backups, original_bytes), 1);
}

}  // namespace

// ---- Backups --------------------------------------------------------------------------------

TEST(DjayBackup, CopiesVerifiesProtectsAndPrunes) {
  TempDir dir;
  const fs::path db = dir.file("lib/MediaLibrary.db");
  fs::create_directories(db.parent_path());
  audio_fixtures::write_file(db, "database");
  audio_fixtures::write_file(dir.file("lib/MediaLibrary.db-wal"), "log");
  ::chmod(db.c_str(), 0644);
  const fs::path root = dir.file("a/b/backups");
  const auto b = dl::_backup_as_found(db, root, [] { return fixed_time(); });
  EXPECT_EQ(b.dir, root / "20261216-103005");
  ASSERT_EQ(b.hashes.size(), 2u);
  EXPECT_EQ(b.hashes[0].first, "");
  EXPECT_EQ(b.hashes[1].first, "-wal");
  EXPECT_EQ(b.hashes[0].second, dl::_sha256(db));
  // Private: folders 0700, copies 0600, whatever the library's own modes.
  EXPECT_EQ(fs::status(b.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(b.dir / "MediaLibrary.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Same second: -2, -3; a file of the stamp's name counts as taken.
  EXPECT_EQ(dl::_backup_as_found(db, root, [] { return fixed_time(); }).dir.filename(), "20261216-103005-2");
  audio_fixtures::write_file(root / "20261216-103006", "x");
  EXPECT_EQ(dl::_backup_as_found(db, root, [] { return fixed_time(6); }).dir.filename(), "20261216-103006-2");

  // Pruning keeps the newest five folders and nothing that is not a backup folder.
  fs::create_directories(root / "notes");
  fs::create_directories(root / "2026-12-16");
  fs::create_directory_symlink(root / "notes", root / "20200101-000000");
  fs::create_directories(root / "20261216-103005-10");
  fs::create_directories(root / "20261216-103005-0");
  const auto last = dl::_backup_as_found(db, root, [] { return fixed_time(7); });
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notes", "2026-12-16", "20200101-000000", "20261216-103006",
                                         "20261216-103005", "20261216-103005-2", "20261216-103005-10", "20261216-103006-2",
                                         "20261216-103007"}));
  EXPECT_EQ(last.dir.filename(), "20261216-103007");

  // Restore: a log the backup lacks is removed, the database put back.
  audio_fixtures::write_file(db, "changed");
  audio_fixtures::write_file(dir.file("lib/MediaLibrary.db-shm"), "index");
  audio_fixtures::write_file(dir.file("lib/MediaLibrary.db.zelto-restore"), "leftover");
  dl::Hashes only_db = {b.hashes[0]};
  dl::_restore(db, b.dir, only_db);
  EXPECT_EQ(fx::file_bytes(db), "database");
  EXPECT_FALSE(fs::exists(dir.file("lib/MediaLibrary.db-wal")));
  EXPECT_FALSE(fs::exists(dir.file("lib/MediaLibrary.db-shm")));
  EXPECT_FALSE(fs::exists(dir.file("lib/MediaLibrary.db.zelto-restore")));
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
      << "a restored file keeps the live file's permissions";
  // A restore cut off at the database (its copy fails): the log was put back
  // before it, so the library's database is left beside the backup's log,
  // never the backup's database beside a log of later writes.
  audio_fixtures::write_file(db, "changed");
  audio_fixtures::write_file(dir.file("lib/MediaLibrary.db-wal"), "later log");
  {
    listwright_backup::ScopedCopy failing([](const fs::path& from, const fs::path& to) {
      if (to.filename() == "MediaLibrary.db.zelto-restore")
        throw fs::filesystem_error("write", to, std::make_error_code(std::errc::io_error));
      audio_fixtures::write_file(to, fx::file_bytes(from));
    });
    EXPECT_THROW(dl::_restore(db, b.dir, b.hashes), fs::filesystem_error);
  }
  EXPECT_EQ(fx::file_bytes(dir.file("lib/MediaLibrary.db-wal")), "log");
  EXPECT_EQ(fx::file_bytes(db), "changed");
  // A backup copy altered afterwards: the restored file does not match its digest.
  audio_fixtures::write_file(last.dir / "MediaLibrary.db", "tampered");
  EXPECT_THROW(dl::_restore(db, last.dir, last.hashes), fs::filesystem_error);
}

// What a run killed while it put a backup back leaves beside the library,
// and only that, is removed by the next run: the restore's temporary copies
// and its journal's temporary file; never the journal itself, another name,
// another user's file, or anything but a plain file.
TEST(DjayBackup, TheNextRunRemovesWhatACutOffPutBackLeft) {
  TempDir dir;
  const fs::path db = dir.file("lib/MediaLibrary.db");
  fs::create_directories(db.parent_path());
  audio_fixtures::write_file(db, "database");
  const std::string journal = "MediaLibrary.db.zelto-journal-123-0123456789abcdef";
  const std::vector<std::string> leftovers = {"MediaLibrary.db.zelto-restore", "MediaLibrary.db-wal.zelto-restore",
                                              "MediaLibrary.db-shm.zelto-restore",
                                              journal + ".zelto-tmp-123-fedcba9876543210"};
  const std::vector<std::string> kept = {journal, "MediaLibrary.db", "Other.db.zelto-restore",
                                         "MediaLibrary.db.zelto-journal.zelto-tmp-123-fedcba9876543210"};
  for (const auto& name : leftovers) audio_fixtures::write_file(dir.file("lib/" + name), "x");
  for (const auto& name : kept)
    if (name != "MediaLibrary.db") audio_fixtures::write_file(dir.file("lib/" + name), "x");
  fs::create_directory(dir.file("lib/MediaLibrary.db-journal.zelto-restore"));
  const std::string theirs = journal + ".zelto-tmp-124-00000000000000aa";
  audio_fixtures::write_file(dir.file("lib/" + theirs), "x");
  ASSERT_EQ(::lchown(dir.file("lib/" + theirs).c_str(), 4242, 4242), 0);
  EXPECT_EQ(dl::_remove_leftovers(db), static_cast<int>(leftovers.size()));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(db.parent_path())) left.insert(e.path().filename().string());
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert("MediaLibrary.db-journal.zelto-restore");
  want.insert(theirs);
  EXPECT_EQ(left, want);
}

TEST(DjayBackup, FailedBackupsLeaveNothingBehind) {
  TempDir dir;
  const fs::path db = dir.file("lib/MediaLibrary.db");
  fs::create_directories(db.parent_path());
  audio_fixtures::write_file(dir.file("lib/MediaLibrary.db-wal"), "log");
  // Sidecars without the database: copied, then refused, and nothing is
  // left that pruning could count as a backup.
  EXPECT_EQ(djay_code_of([&] { dl::_backup_as_found(db, dir.file("b1"), [] { return fixed_time(); }); }), "backup_failed");
  EXPECT_TRUE(fs::is_empty(dir.file("b1")));
  audio_fixtures::write_file(db, "database");
  // A root that is a link to a folder, or a file.
  fs::create_directories(dir.file("real"));
  fs::create_directory_symlink(dir.file("real"), dir.file("link"));
  EXPECT_EQ(djay_code_of([&] { dl::_backup_as_found(db, dir.file("link"), [] { return fixed_time(); }); }), "backup_failed");
  EXPECT_TRUE(fs::is_empty(dir.file("real")));
  audio_fixtures::write_file(dir.file("file"), "x");
  EXPECT_EQ(djay_code_of([&] { dl::_backup_as_found(db, dir.file("file"), [] { return fixed_time(); }); }), "backup_failed");
  // A copy that differs from its library file.
  {
    listwright_backup::ScopedCopy differs([](const fs::path&, const fs::path& to) { audio_fixtures::write_file(to, "other"); });
    EXPECT_EQ(djay_code_of([&] { dl::_backup_as_found(db, dir.file("b3"), [] { return fixed_time(); }); }), "backup_failed");
    EXPECT_TRUE(fs::is_empty(dir.file("b3")));
  }
  // The disk fills up while copying: said as a full disk, the library
  // untouched, no backup left.
  listwright_backup::ScopedCopy full([](const fs::path&, const fs::path& to) {
    audio_fixtures::write_file(to, "par");
    throw fs::filesystem_error("write", to, std::make_error_code(std::errc::no_space_on_device));
  });
  try {
    dl::_backup_as_found(db, dir.file("b2"), [] { return fixed_time(); });
    ADD_FAILURE() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(exports::failure_code(e), "disk_full");
    EXPECT_EQ(exports::failure_message(e),
              "No se pudo hacer la copia de seguridad de la biblioteca de djay Pro: no queda espacio en el disco de la "
              "carpeta \"" + dir.file("b2").string() + "\"; no se modificó nada.");
  }
  EXPECT_TRUE(fs::is_empty(dir.file("b2")));
  EXPECT_EQ(fx::file_bytes(db), "database");
}

// A file that a restore puts back keeps the live file's own mode and owner,
// not those of the private backup copy; one it makes anew (its live file was
// gone) takes the database file's (rekordbox's writer puts its playlist file
// back the same way; its database goes back through SQLite, in place). The
// owner is changed only where the system lets this user do it (as root).
TEST(LibraryRestore, PutBackFilesKeepTheLibrarysModesAndOwner) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    const char* db;
    const char* sidecar;
    std::function<std::pair<fs::path, dl::Hashes>(const fs::path& lib, const fs::path& backups)> backup;
    std::function<void(const fs::path& lib, const fs::path& backup, const dl::Hashes& hashes)> restore;
  } writers[] = {
      {"djay Pro", "MediaLibrary.db", "MediaLibrary.db-wal",
       [](const fs::path& lib, const fs::path& backups) {
         auto b = dl::_backup_as_found(lib / "MediaLibrary.db", backups, [] { return fixed_time(); });
         return std::make_pair(b.dir, b.hashes);
       },
       [](const fs::path& lib, const fs::path& backup, const dl::Hashes& hashes) {
         dl::_restore(lib / "MediaLibrary.db", backup, hashes);
       }},
  };
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::make_tuple(st.st_mode & 07777, st.st_uid, st.st_gid);
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    TempDir dir;
    const fs::path lib = dir.file("lib");
    fs::create_directories(lib);
    audio_fixtures::write_file(lib / w.db, "database");
    audio_fixtures::write_file(lib / w.sidecar, "log");
    const auto [backup, hashes] = w.backup(lib, dir.file("backups"));
    // The DJ's library: the database readable by the group, owned by the DJ.
    audio_fixtures::write_file(lib / w.db, "changed");
    ::chmod((lib / w.db).c_str(), 0640);
    if (root) {
      ASSERT_EQ(::chown((lib / w.db).c_str(), 65534, 65534), 0);
    }
    fs::remove(lib / w.sidecar);
    w.restore(lib, backup, hashes);
    EXPECT_EQ(fx::file_bytes(lib / w.db), "database");
    EXPECT_EQ(fx::file_bytes(lib / w.sidecar), "log");
    const auto want = std::make_tuple(0640u, root ? 65534u : ::geteuid(), root ? 65534u : ::getegid());
    EXPECT_EQ(mode_of(lib / w.db), want) << "the database keeps its own mode and owner";
    EXPECT_EQ(mode_of(lib / w.sidecar), want) << "a file made anew takes the database's";
  }
}

// ---- The write flow -------------------------------------------------------------------------

TEST(DjayWrite, WritesAPlaylistTheReaderAccepts) {
  TempDir dir;
  const auto lib = fx::make_library(dir.file("lib"), 60, 2);
  auto paths = some_tracks(51);
  paths.insert(paths.begin() + 3, "/unknown.mp3");
  paths.push_back(fx::track_path(0));
  const auto r = dl::write_djay_playlist(lib.db, "Set", paths, djay_options(dir.file("backups")));
  EXPECT_EQ(r.name, "Set");
  EXPECT_EQ(r.tracks_written, 52);
  EXPECT_EQ(r.tracks_skipped, std::vector<std::string>{"/unknown.mp3"});
  EXPECT_EQ(r.playlist_key.size(), 36u);
  EXPECT_TRUE(fs::is_directory(r.backup_dir));
  EXPECT_EQ(fx::playlist_names(lib.db), (std::vector<std::string>{"Existing 1", "Existing 2", "Set"}));
  expect_library_sound(lib.db, 60);
  sqlite3* c = nullptr;
  sqlite3_open(lib.db.c_str(), &c);
  EXPECT_TRUE(dl::post_commit_problems(lib.db, r.playlist_key, "Set", 52).empty());
  EXPECT_EQ(dl::post_commit_problems(lib.db, r.playlist_key, "Set", 51), std::vector<std::string>{"new playlist not readable"});
  {
    listwright_sql::Stmt pages(c, "SELECT count(*) FROM view_mediaItemPlaylistView_page WHERE \"group\"=?");
    pages.bind(1, r.playlist_key);
    ASSERT_TRUE(pages.step());
    EXPECT_EQ(pages.int64(0), 2);
    listwright_sql::Stmt snap(c, "SELECT data FROM yap2 WHERE extension='' AND key='snapshot'");
    ASSERT_TRUE(snap.step());
    EXPECT_EQ(snap.int64(0), 7 + 2 + 1);  // fixture 7, two fixture playlists, this write
  }
  sqlite3_close_v2(c);
  EXPECT_EQ(r.to_json().dump(), nlohmann::ordered_json::parse(r.to_json().dump()).dump());
  EXPECT_EQ(r.to_json().begin().key(), "name");

  // The same again: a numbered name, its own backup folder.
  const auto r2 = dl::write_djay_playlist(lib.db, "set", some_tracks(2), djay_options(dir.file("backups")));
  EXPECT_EQ(r2.name, "set (2)");
  EXPECT_NE(r2.backup_dir, r.backup_dir);
  expect_library_sound(lib.db, 60);
}

TEST(DjayWrite, RefusalsLeaveNoTrace) {
  TempDir dir;
  const auto lib = fx::make_library(dir.file("lib"), 5, 1);
  const DjayBefore before(lib.db);
  const fs::path backups = dir.file("backups");
  auto opts = djay_options(backups);
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(lib.db, "", some_tracks(1), opts); }), "invalid_request");
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(lib.db, "Set", {"/nothing.mp3"}, opts); }), "no_known_tracks");
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(dir.file("lib/missing.db"), "Set", some_tracks(1), opts); }),
            "library_busy");
  auto running = opts;
  running.is_djay_running = [] { return std::optional<bool>(true); };
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(lib.db, "Set", some_tracks(1), running); }), "djay_running");
  fx::exec(lib.db, "UPDATE yap2 SET data='3' WHERE extension='relationship' AND key='classVersion'");
  const DjayBefore broken(lib.db);
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(lib.db, "Set", some_tracks(1), opts); }), "unsupported_schema");
  broken.expect_same();
  // A row of the playlists' view at the row id the new playlist would take,
  // which the write would meet only after the backup.
  const auto stray = fx::make_library(dir.file("stray"), 5, 1);
  fx::exec(stray.db, "INSERT INTO view_mediaItemPlaylistsView_map (rowid, pageKey) SELECT max(rowid) + 1, 'x' FROM database2");
  const DjayBefore strayed(stray.db);
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(stray.db, "Set", some_tracks(1), opts); }), "unsupported_schema");
  strayed.expect_same();
  // A table of the full-text index's data a view, which the write would
  // meet only after the backup too.
  const auto viewed = fx::make_library(dir.file("viewed"), 5, 1);
  fx::exec(viewed.db, "ALTER TABLE fts_searchIndex_docsize RENAME TO sizes;"
                      "CREATE VIEW fts_searchIndex_docsize AS SELECT * FROM sizes");
  const DjayBefore as_viewed(viewed.db);
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(viewed.db, "Set", some_tracks(1), opts); }), "unsupported_schema");
  as_viewed.expect_same();
  EXPECT_FALSE(fs::exists(backups)) << "no backup before the library is known to be writable";
}

TEST(DjayWrite, DjayStartingBeforeTheCommitUndoesTheWrite) {
  TempDir dir;
  const auto lib = fx::make_library(dir.file("lib"), 5, 1);
  const DjayBefore before(lib.db);
  int asked = 0;
  auto opts = djay_options(dir.file("backups"));
  opts.is_djay_running = [&] { return std::optional<bool>(++asked >= 2); };
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(lib.db, "Set", some_tracks(3), opts); }), "djay_running");
  EXPECT_EQ(asked, 2);
  before.expect_same();
  // Nothing was written: the backup made before the write went with it.
  EXPECT_EQ(djay_backups_intact(dir.file("backups"), before.bytes), 0);
}

// A library that already fails the checks made after a commit (the store
// check does not see either damage) is refused before it is backed up, and
// read only: its files stay as they are.
TEST(DjayWrite, ADamagedLibraryIsRefusedBeforeItsBackup) {
  const struct {
    const char* what;
    std::vector<std::string> sql;  // each on a connection of its own
    std::vector<std::string> problems;
  } rows[] = {
      {"a full-text index that lost its terms", {"DELETE FROM fts_searchIndex_segdir"}, {"fts integrity-check"}},
      // A row added while the index was out of the schema: the index misses it.
      {"an index that misses a row",
       {"PRAGMA writable_schema=ON; CREATE TABLE saved AS SELECT * FROM sqlite_master WHERE name='true_primary_key';"
        "DELETE FROM sqlite_master WHERE name='true_primary_key'",
        "INSERT INTO database2 (collection, key, data) VALUES ('other', 'k', x'00')",
        "PRAGMA writable_schema=ON; INSERT INTO sqlite_master SELECT * FROM saved", "DROP TABLE saved"},
       {"integrity_check"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir dir;
    const auto lib = fx::make_library(dir.file("lib"), 5, 1);
    EXPECT_EQ(dl::_damage_problems(lib.db), std::vector<std::string>{});
    for (const auto& sql : r.sql) fx::exec(lib.db, sql);
    const DjayBefore before(lib.db);
    EXPECT_EQ(dl::_damage_problems(lib.db), r.problems);
    EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(lib.db, "Set", some_tracks(2), djay_options(dir.file("b"))); }),
              "library_damaged");
    before.expect_same();
    EXPECT_FALSE(fs::exists(dir.file("b")));
  }
}

namespace {

// The snapshot counter of a djay library.
std::int64_t snapshot_counter(const fs::path& db) {
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::int64_t out = -1;
  {
    listwright_sql::Stmt snap(c, "SELECT data FROM yap2 WHERE extension='' AND key='snapshot'");
    if (snap.step()) out = snap.int64(0);
  }
  sqlite3_close_v2(c);
  return out;
}

}  // namespace

TEST(DjayWrite, AChangeAfterTheBackupIsNeverTakenBack) {
  TempDir dir;
  const auto lib = fx::make_library(dir.file("lib"), 5, 1);
  const DjayBefore before(lib.db);
  const std::int64_t counter = snapshot_counter(lib.db);
  // Another program tries to write between the backup and the write: the
  // write lock, taken before the backup, keeps it out, so the write rests on
  // exactly what the backup holds.
  {
    peer_connection::Peer other(lib.db);
    ASSERT_EQ(other.run("PRAGMA busy_timeout=0"), "");
    std::string answered = "not asked";
    auto opts = djay_options(dir.file("backups"));
    opts.step_hook = [&](std::string_view step, sqlite3*) {
      if (step == "backup") answered = other.run("UPDATE yap2 SET data=data+5 WHERE extension='' AND key='snapshot'");
    };
    EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(lib.db, "Set", some_tracks(3), opts); }), "ok");
    EXPECT_EQ(answered, "database is locked");
  }
  auto names = before.names;
  names.push_back("Set");
  EXPECT_EQ(fx::playlist_names(lib.db), names);
  EXPECT_EQ(snapshot_counter(lib.db), counter + 1) << "this write's step alone";
  expect_library_sound(lib.db);
  expect_djay_backup_intact(dir.file("backups"), before.bytes);

  // Another program checkpoints its commit in the library's log right after
  // the backup (pages moved from the log into the file, in write-ahead-log
  // mode): the library holds what it held, so the write goes on, and the
  // backup holds the library as it was (its content; its bytes are the
  // database standing alone, with an empty log beside it).
  {
    const auto logged = fx::make_library(dir.file("logged"), 5, 1, fx::Journal::wal);
    peer_connection::Peer other(logged.db);
    ASSERT_EQ(other.run("INSERT INTO database2 (collection,key,data) VALUES('peerNotes','logged',x'00')"), "");
    ASSERT_GT(fs::file_size(logged.db.string() + "-wal"), 0u);
    const std::string held = djay_content_of(logged.db);
    std::string checkpoint = "not asked";
    auto opts = djay_options(dir.file("backups1"));
    opts.step_hook = [&](std::string_view step, sqlite3*) {
      if (step == "backup") checkpoint = other.run("PRAGMA wal_checkpoint(PASSIVE)");
    };
    EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(logged.db, "Set", some_tracks(3), opts); }), "ok");
    EXPECT_EQ(checkpoint, "");
    for (const auto& e : fs::directory_iterator(dir.file("backups1"))) {
      EXPECT_EQ(fs::file_size(e.path() / "MediaLibrary.db-wal"), 0u);
      EXPECT_EQ(djay_content_of(e.path() / "MediaLibrary.db"), held) << e.path();
    }
  }

  // A failed verification after someone else changed the library since the
  // write: no restore (it would revert their change), both copies stay, and
  // the committed playlist is answered as written but not verified.
  const DjayBefore second(lib.db);
  auto late = djay_options(dir.file("backups2"));
  late.step_hook = [&](std::string_view step, sqlite3*) {
    if (step == "verify") throw std::runtime_error("injected verification failure");
    if (step == "close") fx::exec(lib.db, "UPDATE yap2 SET data=data+5 WHERE extension='' AND key='snapshot'");
  };
  dl::WriteResult r;
  EXPECT_EQ(djay_code_of([&] { r = dl::write_djay_playlist(lib.db, "Late", some_tracks(2), late); }), "ok");
  EXPECT_FALSE(r.verified);
  names = second.names;
  names.push_back("Late");
  EXPECT_EQ(fx::playlist_names(lib.db), names);
  expect_djay_backup_intact(dir.file("backups2"), second.bytes);

  // Another export of this program that starts while this one writes waits
  // for it (here for 100 ms, then refused) and never meets its files: this
  // one is answered as written and verified, the other is refused untouched.
  const DjayBefore third(lib.db);
  auto meanwhile = djay_options(dir.file("backups3"));
  std::string other;
  meanwhile.step_hook = [&](std::string_view step, sqlite3*) {
    if (step != "commit") return;
    const library_lock::ScopedWaitLimit brief(std::chrono::milliseconds(100));
    other = djay_code_of([&] { dl::write_djay_playlist(lib.db, "Other", some_tracks(1), djay_options(dir.file("b4"))); });
  };
  EXPECT_EQ(djay_code_of([&] { r = dl::write_djay_playlist(lib.db, "Mine", some_tracks(2), meanwhile); }), "ok");
  EXPECT_TRUE(r.verified);
  EXPECT_EQ(other, "export_in_progress");
  names = third.names;
  names.push_back("Mine");
  EXPECT_EQ(fx::playlist_names(lib.db), names);
  expect_library_sound(lib.db);
  EXPECT_FALSE(fs::exists(dir.file("b4")));
}

TEST(DjayWrite, BusyVerificationIsNotAFailedWrite) {
  TempDir dir;
  const auto lib = fx::make_library(dir.file("lib"), 5, 1);
  sqlite3* other = nullptr;
  auto opts = djay_options(dir.file("backups"));
  opts.step_hook = [&](std::string_view step, sqlite3*) {
    if (step != "commit") return;
    // Another program takes the exclusive lock right after our commit, which
    // keeps every reader out (the verification reads through a connection
    // of its own).
    sqlite3_open(lib.db.c_str(), &other);
    listwright_sql::exec(other, "BEGIN EXCLUSIVE");
  };
  dl::WriteResult r;
  EXPECT_EQ(djay_code_of([&] { r = dl::write_djay_playlist(lib.db, "Set", some_tracks(2), opts); }), "ok");
  listwright_sql::exec(other, "ROLLBACK");
  sqlite3_close_v2(other);
  // Answered as written, with the word that it could not be checked; the
  // committed playlist was not restored away.
  EXPECT_FALSE(r.verified);
  EXPECT_EQ(r.name, "Set");
  EXPECT_EQ(r.to_json()["verified"], false);
  EXPECT_EQ(fx::playlist_names(lib.db), (std::vector<std::string>{"Existing 1", "Set"}));
  expect_library_sound(lib.db);
}

// A put-back its journal names (here of a backup of the library as it is,
// as a put-back killed before it changed anything leaves it) is finished
// before the write, and said first; a write then answered as not verified
// still says so, after it.
TEST(DjayWrite, AnInterruptedPutBackIsFinishedAndSaidBeforeTheWrite) {
  TempDir dir;
  const auto lib = fx::make_library(dir.file("lib"), 5, 1);
  const auto backup = dl::_backup_as_found(lib.db, dir.file("backups"), [] { return listwright_backup::local_now(); });
  const fs::path journal = lib.db.parent_path() / "MediaLibrary.db.zelto-journal-1-0123456789abcdef";
  dl::_write_put_back_journal(journal, backup.dir, backup.hashes, dl::_database_state(lib.db));
  sqlite3* other = nullptr;
  auto opts = djay_options(dir.file("backups"));
  opts.step_hook = [&](std::string_view step, sqlite3*) {
    if (step != "commit") return;
    sqlite3_open(lib.db.c_str(), &other);
    listwright_sql::exec(other, "BEGIN EXCLUSIVE");
  };
  dl::WriteResult r;
  EXPECT_EQ(djay_code_of([&] { r = dl::write_djay_playlist(lib.db, "Set", some_tracks(2), opts); }), "ok");
  listwright_sql::exec(other, "ROLLBACK");
  sqlite3_close_v2(other);
  EXPECT_FALSE(fs::exists(journal));
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].rfind("Se terminó de devolver a la biblioteca de djay Pro la copia de seguridad \"" +
                                    backup.dir.string() + "\"",
                                0),
            0u)
      << r.warnings[0];
  EXPECT_EQ(r.warnings[1], exports::MSG_DJAY_UNVERIFIED);
  EXPECT_EQ(r.to_json()["warnings"], nlohmann::ordered_json(r.warnings));
  EXPECT_EQ(fx::playlist_names(lib.db), (std::vector<std::string>{"Existing 1", "Set"}));
}

TEST(DjayWrite, FailedVerificationRestoresTheBackup) {
  TempDir dir;
  const auto lib = fx::make_library(dir.file("lib"), 5, 1);
  const DjayBefore before(lib.db);
  auto opts = djay_options(dir.file("backups"));
  opts.step_hook = [&](std::string_view step, sqlite3* c) {
    // A full-text row that no longer matches: the verification's own finding.
    if (step == "commit") listwright_sql::exec(c, "UPDATE fts_searchIndex SET playlist='other' WHERE docid=1");
  };
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(lib.db, "Set", some_tracks(2), opts); }), "verify_failed");
  before.expect_same();
  // djay opened in the meantime: the restore is refused, the message names both folders.
  auto restore_refused = djay_options(dir.file("backups2"));
  int asked = 0;
  restore_refused.is_djay_running = [&] { return std::optional<bool>(++asked >= 3); };
  restore_refused.step_hook = opts.step_hook;
  try {
    dl::write_djay_playlist(lib.db, "Set", some_tracks(2), restore_refused);
    ADD_FAILURE();
  } catch (const dl::DjayPlaylistError& e) {
    EXPECT_EQ(e.code(), "restore_failed");
    EXPECT_NE(std::string(e.what()).find("\"" + lib.db.parent_path().string() + "\": " + dir.file("backups2").string()),
              std::string::npos);
  }
  // Another program opened the library after the commit (a read transaction
  // of its own): nothing is put back under it, the backup stays for the DJ.
  const auto fresh = fx::make_library(dir.file("lib3"), 5, 1);
  std::optional<peer_connection::Peer> other;
  auto opened_since = djay_options(dir.file("backups3"));
  opened_since.step_hook = [&](std::string_view step, sqlite3* c) {
    opts.step_hook(step, c);
    if (step != "close") return;
    other.emplace(fresh.db);
    EXPECT_EQ(other->run("BEGIN; SELECT count(*) FROM database2"), "");
  };
  const auto names = fx::playlist_names(fresh.db);
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(fresh.db, "Set", some_tracks(2), opened_since); }), "restore_failed");
  EXPECT_EQ(other->run("COMMIT"), "");
  other.reset();
  EXPECT_EQ(fx::playlist_names(fresh.db).size(), names.size() + 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("backups3")), fs::directory_iterator()), 1);
  // Another writer's journal left beside the library after the commit (a
  // transaction cut off): nothing is put back beside it, which its playback
  // would undo; the backup stays for the DJ.
  const auto beside = fx::make_library(dir.file("lib4"), 5, 1);
  const std::string journal_bytes(512, '\x7f');
  auto journal_left = djay_options(dir.file("backups4"));
  journal_left.step_hook = [&](std::string_view step, sqlite3* c) {
    opts.step_hook(step, c);
    if (step == "close") audio_fixtures::write_file(rollback_journal::journal_of(beside.db), journal_bytes);
  };
  const auto names4 = fx::playlist_names(beside.db);
  EXPECT_EQ(djay_code_of([&] { dl::write_djay_playlist(beside.db, "Set", some_tracks(2), journal_left); }),
            "restore_failed");
  EXPECT_EQ(fx::file_bytes(rollback_journal::journal_of(beside.db)), journal_bytes);
  fs::remove(rollback_journal::journal_of(beside.db));
  EXPECT_EQ(fx::playlist_names(beside.db).size(), names4.size() + 1) << "the write as it was left";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("backups4")), fs::directory_iterator()), 1);
}

TEST(DjayWrite, SurvivesAFullDiskDuringTheCommit) {
  TempDir dir;
  const auto lib = fx::make_library(dir.file("lib"), 400, 1);
  const DjayBefore before(lib.db);
  auto opts = djay_options(dir.file("backups"));
  opts.step_hook = [&](std::string_view step, sqlite3* c) {
    // The database may not grow by a single page: SQLite reports a full disk.
    if (step == "open_write") listwright_sql::exec(c, "PRAGMA max_page_count=" + std::to_string(fs::file_size(lib.db) / 4096));
  };
  // Reported as the full disk it is, not as a library in use.
  try {
    dl::write_djay_playlist(lib.db, "Set", some_tracks(400), opts);
    ADD_FAILURE() << "the write went through";
  } catch (const exports::OsError& e) {
    EXPECT_EQ(exports::failure_code(e), "disk_full");
    EXPECT_NE(std::string(e.what()).find("no queda espacio en el disco de la carpeta \"" + dir.file("lib").string()),
              std::string::npos)
        << e.what();
  }
  before.expect_same();
  EXPECT_EQ(djay_backups_intact(dir.file("backups"), before.bytes), 0) << "nothing written, no backup kept";
}

TEST(DjayWrite, ACrashAfterAnyStepLeavesTheLibraryWholeOrWritten) {
  TempDir dir;
  int n = 0;
  for (const auto& at : dl::flow_steps()) {
    SCOPED_TRACE(at);
    const auto lib = fx::make_library(dir.file("lib" + std::to_string(n)), 5, 1);
    const DjayBefore before(lib.db);
    const fs::path backups = dir.file("backups" + std::to_string(n++));
    auto opts = djay_options(backups);
    opts.step_hook = [&](std::string_view step, sqlite3*) {
      if (step == at) throw std::runtime_error("crash");
    };
    try {
      dl::write_djay_playlist(lib.db, "Set", some_tracks(3), opts);
    } catch (const std::exception&) {
    }
    before.expect_same_or_added("Set");
    // A backup stays once the write has reached the library (put back or
    // not), or when the run ends right after it, as a killed one does;
    // never for a write refused with nothing written. (Without a journal
    // beside the library the write goes through its step.)
    const bool kept = at == "journal_finished" || at == "backup" || at == "commit" || at == "verify" || at == "close";
    EXPECT_EQ(djay_backups_intact(backups, before.bytes), kept ? 1 : 0);
  }
}

// A disk whose syncs of the library's log fail while its writes go through:
// SQLite's commit writes its frames, the commit frame among them, after
// another program's commit that is still in the log, and fails at the sync,
// before its index of the log takes them. Whatever the answer, it agrees
// with what the library's next reader finds once every connection has
// closed (SQLite then recovers the log from the file): the playlist there,
// or nothing changed.
TEST(DjayWrite, ACommitWhoseLogSyncFailsIsAnsweredByWhatTheLibraryThenHolds) {
  TempDir dir;
  const auto lib = fx::make_library(dir.file("lib"), 5, 1, fx::Journal::wal);
  {
    // Another program's commit, left in the log.
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(lib.db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    ASSERT_EQ(sqlite3_exec(c, "INSERT INTO database2 (collection,key,data) VALUES('peerNotes','logged',x'00')", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(c);
  }
  ASSERT_GT(fs::file_size(lib.db.string() + "-wal"), 0u);
  const std::string before = djay_content_of(lib.db);
  std::string code = "ok", message;
  {
    failing_sync_vfs::ScopedFailingLogSync failing(fs::canonical(lib.db), failing_sync_vfs::Sqlite::system);
    try {
      dl::write_djay_playlist(lib.db, "Set", some_tracks(3), djay_options(dir.file("backups")));
    } catch (const std::system_error& e) {
      code = exports::failure_code(e);
      message = e.what();
    } catch (const dl::DjayPlaylistError& e) {
      code = e.code();
      message = e.what();
    }
    EXPECT_GT(failing.failed(), 0) << "no sync of the log failed";
  }
  // No connection of this process is open: the next one recovers the log.
  const auto names = fx::playlist_names(lib.db);
  if (std::find(names.begin(), names.end(), "Set") != names.end()) {
    EXPECT_EQ(code, "ok") << "the library holds the playlist, the answer said " << code << ": " << message;
    expect_library_sound(lib.db);
  } else {
    EXPECT_EQ(code, "io_error") << message;
    EXPECT_NE(message.find("No se modificó nada."), std::string::npos) << message;
    EXPECT_EQ(djay_content_of(lib.db), before);
  }
}

TEST(DjayWrite, PathsThatLookLikeUriOptionsOpenAsFiles) {
  TempDir dir;
  // Unencoded, "?mode=ro" in the folder name would turn the write connection read-only.
  const auto lib = fx::make_library(dir.file("lib?mode=ro#x%20"), 5, 1);
  const auto r = dl::write_djay_playlist(lib.db, "Set", some_tracks(2), djay_options(dir.file("backups")));
  EXPECT_EQ(r.tracks_written, 2);
  EXPECT_EQ(fx::playlist_names(lib.db).back(), "Set");
}
