// The rekordbox session (SQLCipher's transaction in place, its guards) and
// the writer's parts and flow, with the faults it must survive: after every
// one the library holds what it held, or exactly that and the new playlist,
// and passes its integrity check.
#include "writers/rekordbox_listwright.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "connectors/connector_text.hpp"
#include "connectors/deckshelf_playlists.hpp"
#include "core/digest.hpp"
#include "core/subprocess.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/failing_sync_vfs.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/peer_connection.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "writers/listwright_backup.hpp"

namespace rl = rekordbox_listwright;
namespace rm = rekordbox_masterdb;
namespace rfx = rekordbox_library_fixtures;
namespace fs = std::filesystem;
using audio_fixtures::TempDir;
using djay_library_fixtures::track_path;

namespace {

std::vector<std::string> tracks(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(track_path(from + i));
  return out;
}

rl::WriteOptions options(const fs::path& backups) {
  rl::WriteOptions o;
  o.is_rekordbox_running = [] { return std::optional<bool>(false); };
  o.backup_root = backups.string();
  return o;
}

std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const rl::RekordboxPlaylistError& e) {
    return e.code();
  }
  return "ok";
}

rm::OpenOptions closed() {
  rm::OpenOptions o;
  o.is_running = [] { return false; };
  return o;
}

// What a library holds: its database's content (as SQLite reads it, log and
// all) and its playlist file's bytes; and whether anything but the library
// files and SQLite's own is in its folder.
struct Content {
  std::string database;
  std::string playlist_file;
  bool operator==(const Content&) const = default;
};
Content content_of(const fs::path& master_db) {
  auto c = cipherdb::Connection::open(master_db, rfx::kTestPassphrase, rfx::settings());
  const fs::path xml = master_db.parent_path() / rm::kPlaylistFile;
  return {cipherdb::content_digest(c), fs::exists(xml) ? djay_library_fixtures::file_bytes(xml) : std::string()};
}

struct Before {
  fs::path dir;
  Content content;
  std::vector<std::string> names;
  explicit Before(const fs::path& master_db)
      : dir(master_db.parent_path()), content(content_of(master_db)), names(rfx::root_playlists(master_db)) {}
  void expect_same() const {
    EXPECT_TRUE(content_of(dir / "master.db") == content) << "the library changed";
    expect_only_library_files();
  }
  void expect_same_or_added(const std::string& name) const {
    EXPECT_TRUE(rfx::integrity_ok(dir / "master.db"));
    if (content_of(dir / "master.db") == content) return;
    auto want = names;
    want.push_back(name);
    EXPECT_EQ(rfx::root_playlists(dir / "master.db"), want);
  }
  void expect_only_library_files() const {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "master.db" || name == "master.db-wal" || name == "master.db-shm" || name == rm::kPlaylistFile)
          << name;
    }
  }
};

// The names in a folder, sorted.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every backup in the folder (a folder by a backup's name) holds the
// library's content as it was; how many there are.
int backups_intact(const fs::path& backups, const Content& original) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(backups)) {
    if (!listwright_backup::is_backup_name(e.path().filename().string())) continue;
    ++n;
    EXPECT_TRUE(content_of(e.path() / "master.db") == original) << e.path();
  }
  return n;
}

void expect_backup_intact(const fs::path& backups, const Content& original) {
  EXPECT_GE(backups_intact(backups, original), 1);
}

std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

killed_writer::Cipher test_cipher() { return {rfx::kTestPassphrase, rfx::settings()}; }

}  // namespace

// ---- The database session -------------------------------------------------------------------

// A commit is SQLite's transaction on the file in place: master.db is the
// same file (never replaced), its salt and key are the library's, a log is
// left where it is, and a fresh session reads the playlist and its entry.
TEST(RekordboxSession, CommitsInPlaceThroughSQLite) {
  rfx::ScopedKey key;
  for (const bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "write-ahead log" : "rollback journal");
    TempDir dir;
    rfx::Options o;
    o.tracks = 4;
    o.with_log = with_log;
    const fs::path db = rfx::make_library(dir.file("lib"), o);
    const std::string salt = djay_library_fixtures::file_bytes(db).substr(0, 16);
    const auto inode = inode_of(db);
    auto s = rm::open(db, closed());
    bool logged = false;
    for (const auto& c : s->content(100)) logged = logged || c.folder_path == "/music/logged.mp3";
    EXPECT_EQ(logged, with_log) << "the log's committed rows are part of the database";
    const auto row = s->create_playlist("New");
    s->add_track(row.id, rfx::content_id(1));
    s->add_track(row.id, rfx::content_id(3));
    s->commit();
    s->close();
    EXPECT_EQ(inode_of(db), inode) << "master.db was replaced";
    EXPECT_EQ(djay_library_fixtures::file_bytes(db).substr(0, 16), salt);
    EXPECT_EQ(fs::exists(dir.file("lib/master.db-wal")), with_log) << "the log goes only with its last reader";
    auto again = rm::open(db, closed());
    const auto found = again->find_playlist(row.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "New");
    ASSERT_EQ(found->songs.size(), 2u);
    EXPECT_EQ(found->songs[1].content_id, rfx::content_id(3));
    EXPECT_EQ(found->songs[1].track_no, 2);
    EXPECT_TRUE(again->playlist_file_entry(row.id));
    EXPECT_TRUE(again->playlist_file_entry(rfx::existing_playlist_id(0)));
    for (const auto& name : entry_names(dir.file("lib")))
      EXPECT_TRUE(name == "master.db" || name == "master.db-wal" || name == "master.db-shm" ||
                  name == "masterPlaylists6.xml")
          << "left behind: " << name;
    EXPECT_TRUE(rfx::integrity_ok(db));
  }
}

// In write-ahead-log mode another program's connection goes on reading beside
// the session's write, and commits its own once the write has ended; another
// writer keeps the session's write lock out for its bounded wait, then the
// session is refused with nothing changed; while rekordbox runs nothing is
// written; a commit that fails leaves the playlist file as it was.
TEST(RekordboxSession, WritesBesideOtherConnectionsAndRefusesSafely) {
  rfx::ScopedKey key;
  TempDir dir;
  rfx::Options o;
  o.with_log = true;
  const fs::path db = rfx::make_library(dir.file("lib"), o);
  {
    peer_connection::Peer reader(db, test_cipher());
    ASSERT_EQ(reader.run("BEGIN; SELECT count(*) FROM djmdPlaylist"), "");
    auto s = rm::open(db, closed());
    s->add_track(s->create_playlist("X").id, "999");
    s->commit();
    // The reader still reads its own snapshot, then the new playlist.
    EXPECT_EQ(reader.run("COMMIT"), "");
    EXPECT_EQ(reader.run("INSERT INTO djmdPlaylist (ID,Seq,Name,Attribute,ParentID,UUID,rb_local_usn,created_at,"
                         "updated_at) VALUES('9','9','Theirs',0,'root','u',1,'2024-05-01','2024-05-01')"),
              "");
  }
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "X", "Theirs"}));
  const Before before(db);

  // Another writer holds the library: the lock is refused after the wait.
  {
    peer_connection::Peer writer(db, test_cipher());
    ASSERT_EQ(writer.run("BEGIN IMMEDIATE"), "");
    auto s = rm::open(db, closed());
    const auto t0 = std::chrono::steady_clock::now();
    try {
      s->create_playlist("Y");
      ADD_FAILURE() << "written beside another writer";
    } catch (const deckbridge::StoreSqliteError& e) {
      EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - t0, rm::kBusyWait);
    EXPECT_EQ(writer.run("ROLLBACK"), "");
  }
  before.expect_same();

  // While rekordbox runs, nothing is written.
  rm::OpenOptions running;
  running.is_running = [] { return true; };
  {
    auto r = rm::open(db, running);
    r->create_playlist("Y");
    try {
      r->commit();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Rekordbox is running"), std::string::npos);
    }
  }
  before.expect_same();

  // The playlist file cannot be written: the transaction goes back with it.
  {
    auto s = rm::open(db, closed());
    s->create_playlist("Z");
    cipherdb::ScopedFileWriter full([](const fs::path& path, std::string_view) {
      throw fs::filesystem_error("write", path, std::make_error_code(std::errc::no_space_on_device));
    });
    EXPECT_THROW(s->commit(), fs::filesystem_error);
    EXPECT_FALSE(s->playlists().empty());
  }
  before.expect_same();
}

// ---- Parts of the writer --------------------------------------------------------------------

// A session that answers from memory, for the read-back and naming rules.
struct FakeSession : rm::Session {
  std::vector<rm::ContentRow> rows;
  std::vector<rm::PlaylistRow> lists;
  bool file = true;
  std::vector<rm::ContentRow> content(std::size_t limit) override {
    return {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(limit, rows.size()))};
  }
  std::vector<rm::PlaylistRow> playlists() override { return lists; }
  std::optional<rm::PlaylistRow> find_playlist(const std::string& id) override {
    for (const auto& p : lists)
      if (p.id == id) return p;
    return std::nullopt;
  }
  rm::PlaylistRow create_playlist(const std::string&) override { throw std::logic_error("read only"); }
  void add_track(const std::string&, const std::string&) override {}
  void commit() override {}
  void rollback() override {}
  void close() override {}
  bool has_playlist_file() const override { return file; }
  std::optional<std::string> playlist_file_entry(const std::string& id) override { return id; }
};

TEST(RekordboxParts, ReadBackNamingResolutionAndClassification) {
  FakeSession s;
  rm::PlaylistRow p{"7", "Set", "root", 0, false, {{"b", 2, false}, {"a", 1, false}, {"x", 3, true}}};
  s.lists = {p};
  EXPECT_TRUE(rl::read_back_problems(s, "7", "Set", {"a", "b"}).empty());
  EXPECT_EQ(rl::read_back_problems(s, "8", "Set", {"a", "b"}), std::vector<std::string>{"new playlist not readable"});
  EXPECT_EQ(rl::read_back_problems(s, "7", "Set ", {"b", "a"}),
            (std::vector<std::string>{"playlist attributes differ", "track order differs"}));
  s.lists[0].songs = {{"a", 0, false}, {"b", 1, false}};
  s.file = false;
  EXPECT_EQ(rl::read_back_problems(s, "7", "Set", {"a", "b"}),
            (std::vector<std::string>{"track numbers differ", "playlist missing from masterPlaylists6.xml"}));

  s.lists = {{"1", "Straße", "root", 0, false, {}}, {"2", "Folder set", "5", 0, false, {}}, {"3", "Gone", "root", 0, true, {}}};
  EXPECT_EQ(rl::_free_name(s, "STRASSE"), "STRASSE (2)");
  EXPECT_EQ(rl::_free_name(s, "folder set"), "folder set");
  EXPECT_EQ(rl::_free_name(s, "Gone"), "Gone");

  s.rows = {{"1", "/m/a.mp3", false}, {"2", "/m/b.mp3", false}, {"3", "/m/b.mp3", false}, {"4", "/m/c.mp3", true},
            {"5", "/m/c.mp3", false}, {"6", "tidal://9", false}, {"7", "file://localhost/m/d%20e.mp3", false}, {"8", std::nullopt, false}};
  const auto [ids, skipped] = rl::_resolve_tracks(s, {"/m/a.mp3", "/m/b.mp3", "/m/c.mp3", "/m/d e.mp3", "/m/a.mp3"});
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "5", "7", "1"}));
  EXPECT_EQ(skipped, std::vector<std::string>{"/m/b.mp3"});
  s.rows.resize(rl::kMaxRecords + 1, rm::ContentRow{"x", std::nullopt, false});
  EXPECT_EQ(code_of([&] { rl::_content_ids(s); }), "unsupported_library");

  struct Case {
    std::exception_ptr error;
    const char* code;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("database is LOCKED")), "library_busy"},
      {std::make_exception_ptr(std::runtime_error("Busy")), "library_busy"},
      {std::make_exception_ptr(deckbridge::StoreSqliteError(5, "database is locked")), "library_busy"},
      {std::make_exception_ptr(std::runtime_error("")), "unsupported_library"},
      {std::make_exception_ptr(cipherdb::CipherError("unlock_failed", "wrong key")), "unlock_failed"},
      {std::make_exception_ptr(cipherdb::CipherError("malformed", "table djmdContent is missing")), "unsupported_library"},
      {std::make_exception_ptr(rl::RekordboxPlaylistError("no_known_tracks")), "no_known_tracks"},
  };
  for (const auto& c : cases) EXPECT_EQ(rl::_classify(c.error).code(), c.code);
}

// The backup is made under the session's write lock and holds the library's
// content; putting it back takes this write alone back through SQLite, in
// place, and only while nobody else has committed since the write, with
// rekordbox closed and the backup as it was made.
TEST(RekordboxParts, PutBackTakesOnlyThisWriteBackThroughSQLite) {
  rfx::ScopedKey key;
  auto answer = [](std::optional<bool> a) { return rl::Detector([a] { return a; }); };
  const struct {
    const char* what;
    rl::Detector detector;
    std::function<void(const fs::path& db, const fs::path& backup)> meanwhile;
    std::string outcome;  // "put back", "changed" (LibraryChanged) or an error code
  } rows[] = {
      {"rekordbox closed", answer(false), nullptr, "put back"},
      {"rekordbox running", answer(true), nullptr, "restore_failed"},
      {"rekordbox's state unknown", answer(std::nullopt), nullptr, "restore_failed"},
      {"the backup changed since it was made", answer(false),
       [](const fs::path&, const fs::path& backup) {
         std::fstream f(backup / "master.db", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4096 + 100);
         f << "damage";
       },
       "restore_failed"},
      {"another program committed since", answer(false),
       [](const fs::path& db, const fs::path&) {
         peer_connection::Peer other(db, test_cipher());
         EXPECT_EQ(other.run("UPDATE djmdContent SET Title='theirs' WHERE ID='" + rfx::content_id(0) + "'"), "");
       },
       "changed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path db = rfx::make_library(dir.file("lib"), 3);
    const fs::path lib = dir.file("lib");
    const Before before(db);
    auto s = rm::open(db, closed());
    s->begin_write();
    const auto [backup, hashes] = rl::_backup(lib, dir.file("b"), [] { return listwright_backup::local_now(); }, *s);
    EXPECT_EQ(entry_names(backup), (std::vector<std::string>{".zelto-order", "master.db", "masterPlaylists6.xml"}));
    EXPECT_TRUE(content_of(backup / "master.db") == before.content);
    std::string written;
    s->before_commit([&](const rm::CommitPlan& plan) { written = plan.playlist_file_after; });
    s->add_track(s->create_playlist("Set").id, rfx::content_id(1));
    s->commit();
    const Content after = content_of(db);
    if (row.meanwhile) row.meanwhile(db, backup);
    const Content theirs = content_of(db);
    std::string outcome = "put back";
    try {
      rl::_put_back(lib, backup, hashes, row.detector, *s, written);
    } catch (const rm::LibraryChanged&) {
      outcome = "changed";
    } catch (const rl::RekordboxPlaylistError& e) {
      outcome = e.code();
      if (e.code() == "restore_failed") {
        EXPECT_NE(std::string(e.what()).find(backup.string()), std::string::npos) << e.what();
      }
    }
    s->close();
    EXPECT_EQ(outcome, row.outcome);
    if (outcome == "put back") {
      before.expect_same();
    } else {
      EXPECT_TRUE(content_of(db) == theirs) << "the library changed";
      EXPECT_FALSE(content_of(db) == before.content);
      (void)after;
    }
    before.expect_only_library_files();
    for (const auto& e : fs::directory_iterator(lib))
      EXPECT_EQ(e.path().string().find(".zelto-restore"), std::string::npos) << e.path();
  }
}

// The put-back file for file (a library that no longer opens after the
// write): made after the running check, and never beside a rollback
// journal (which the next reader would play back over the files put back)
// or under another program's open connection; refused with nothing changed
// and nothing told as begun ("restore_failed"). Made, it is told first what
// it replaces, and leaves the library's files as the backup's.
TEST(RekordboxParts, PutBackFilesRefusesBesideAJournalOrAnOpenLibrary) {
  rfx::ScopedKey key;
  const struct {
    const char* what;
    std::optional<bool> running;
    bool journal, connection;
  } rows[] = {{"rekordbox closed", false, false, false},
              {"rekordbox running", true, false, false},
              {"a rollback journal beside the library", false, true, false},
              {"another program's connection open", false, false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    // In write-ahead-log mode, where a connection that has the library open
    // holds SQLite's lock on its log index even between its transactions.
    rfx::Options o;
    o.tracks = 3;
    o.with_log = row.connection;
    const fs::path db = rfx::make_library(dir.file("lib"), o);
    const fs::path lib = dir.file("lib");
    const Before before(db);
    auto s = rm::open(db, closed());
    s->begin_write();
    const auto [backup, hashes] = rl::_backup(lib, dir.file("b"), [] { return listwright_backup::local_now(); }, *s);
    std::string written;
    s->before_commit([&](const rm::CommitPlan& plan) { written = plan.playlist_file_after; });
    s->add_track(s->create_playlist("Set").id, rfx::content_id(1));
    s->commit();
    s->close();
    const std::string journal_bytes(512, '\x7f');
    if (row.journal) audio_fixtures::write_file(lib / "master.db-journal", journal_bytes);
    std::optional<peer_connection::Peer> other;
    if (row.connection) {
      other.emplace(db, test_cipher());
      EXPECT_EQ(other->run("SELECT count(*) FROM djmdPlaylist"), "");
    }
    const auto files = [&] {
      std::map<std::string, std::string> out;
      for (const auto& e : fs::directory_iterator(lib)) out[e.path().filename().string()] = djay_library_fixtures::file_bytes(e.path());
      return out;
    };
    const auto left = files();
    std::optional<rl::FileState> told;
    std::string outcome = "put back";
    try {
      rl::_put_back_files(lib, backup, hashes, [&] { return row.running; }, written,
                          [&](const rl::FileState& found) { told = found; });
    } catch (const rl::RekordboxPlaylistError& e) {
      outcome = e.code();
      EXPECT_NE(std::string(e.what()).find(backup.string()), std::string::npos) << e.what();
    }
    const bool made = !row.running.value_or(true) && !row.journal && !row.connection;
    EXPECT_EQ(outcome, made ? "put back" : "restore_failed");
    EXPECT_EQ(told.has_value(), made);
    if (made) {
      EXPECT_EQ(told->at("master.db"), digest::sha256_hex(left.at("master.db")));
      before.expect_same();
    } else {
      EXPECT_TRUE(files() == left) << "nothing changed";
    }
    other.reset();
  }
}

// ---- The write flow -------------------------------------------------------------------------

TEST(RekordboxWrite, WritesAndReadsBack) {
  rfx::ScopedKey key;
  TempDir dir;
  fs::create_directories(dir.file("tmp"));
  audio_fixtures::ScopedEnv tmp("TMPDIR", dir.file("tmp").string());
  const fs::path db = rfx::make_library(dir.file("lib"), 6);
  auto paths = tracks(4);
  paths.insert(paths.begin() + 1, "/unknown.mp3");
  auto opts = options(dir.file("backups"));
  std::vector<fs::path> opened;
  opts.open_db = [&](const fs::path& p) {
    opened.push_back(p);
    return rl::_open_master(p);
  };
  const auto r = rl::write_rekordbox_playlist(db, "Existing 1", paths, opts);
  ASSERT_EQ(opened.size(), 3u);  // the snapshot, the live library, the read-back
  EXPECT_EQ(opened[0].parent_path().parent_path(), dir.file("tmp"));
  EXPECT_EQ(opened[0].parent_path().filename().string().rfind(rl::kSnapshotPrefix, 0), 0u);
  EXPECT_EQ(opened[1], db);
  EXPECT_EQ(opened[2], db);
  EXPECT_EQ(r.name, "Existing 1 (2)");
  EXPECT_EQ(r.tracks_written, 4);
  EXPECT_EQ(r.tracks_skipped, std::vector<std::string>{"/unknown.mp3"});
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Existing 1 (2)"}));
  EXPECT_TRUE(rfx::integrity_ok(db));
  EXPECT_EQ(r.to_json().dump(), "{\"name\":\"Existing 1 (2)\",\"playlist_id\":\"" + r.playlist_id +
                                    "\",\"tracks_written\":4,\"tracks_skipped\":[\"/unknown.mp3\"],\"backup_dir\":" +
                                    nlohmann::json(r.backup_dir).dump() + ",\"verified\":true}");
  auto s = rm::open(db, closed());
  EXPECT_TRUE(rl::read_back_problems(*s, r.playlist_id, r.name, {rfx::content_id(0), rfx::content_id(1), rfx::content_id(2), rfx::content_id(3)}).empty());
  // The dry run's snapshot folder is gone; the library folder holds its files alone.
  EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
  EXPECT_EQ(entry_names(dir.file("lib")), (std::vector<std::string>{"master.db", "masterPlaylists6.xml"}));
}

// The files a write touches stay the DJ's: master.db is changed in place,
// and the playlist file it replaces, or makes when there was none, takes the
// permissions, owner and group of the library's files, not this process's own.
TEST(RekordboxWrite, TheLibrarysFilesKeepItsPermissionsAndOwner) {
  rfx::ScopedKey key;
  // Another user's library where this test may give files away, else its own.
  const uid_t uid = ::geteuid() == 0 ? 65534 : ::geteuid();
  const gid_t gid = ::geteuid() == 0 ? 65534 : ::getegid();
  for (const bool had_playlist_file : {true, false}) {
    SCOPED_TRACE(had_playlist_file ? "a playlist file replaced" : "a playlist file made");
    TempDir dir;
    rfx::Options o;
    o.tracks = 3;
    o.playlist_file = had_playlist_file;
    const fs::path db = rfx::make_library(dir.file("lib"), o);
    const fs::path xml = db.parent_path() / "masterPlaylists6.xml";
    ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
    ASSERT_EQ(::chown(db.c_str(), uid, gid), 0);
    if (had_playlist_file) {
      ASSERT_EQ(::chmod(xml.c_str(), 0640), 0);
      ASSERT_EQ(::chown(xml.c_str(), uid, gid), 0);
    }
    rl::write_rekordbox_playlist(db, "Set", tracks(2), options(dir.file("backups")));
    ASSERT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Set"}));
    for (const auto& [file, mode] : {std::pair{db, 0644u}, std::pair{xml, had_playlist_file ? 0640u : 0644u}}) {
      SCOPED_TRACE(file.filename().string());
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_EQ(st.st_uid, uid);
      EXPECT_EQ(st.st_gid, gid);
    }
  }
}

TEST(RekordboxWrite, RefusalsBeforeTheBackup) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  const Before before(db);
  const fs::path backups = dir.file("backups");
  auto opts = options(backups);
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, " ", tracks(1), opts); }), "invalid_request");
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", {"/none.mp3"}, opts); }), "no_known_tracks");
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(dir.file("lib"), "Set", tracks(1), opts); }), "unsupported_library");
  // A FIFO where the dry run reads the library (put there after the flow's
  // first look): a library it cannot use, not an unfinished write.
  ASSERT_EQ(::mkfifo(dir.file("fifo.db").c_str(), 0644), 0);
  EXPECT_EQ(code_of([&] { rl::_dry_run(dir.file("fifo.db"), rl::Opener(rl::_open_master), tracks(1), "Set"); }),
            "unsupported_library");
  auto running = opts;
  running.is_rekordbox_running = [] { return std::optional<bool>(true); };
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(dir.file("missing.db"), "Set", tracks(1), running); }),
            "rekordbox_running");
  // A library encrypted under one key, with another key set: it cannot be
  // unlocked, which is not an unsupported library.
  {
    audio_fixtures::ScopedEnv wrong(cipherdb::kKeyEnv, std::string("wrong"));
    EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(1), opts); }), "unlock_failed");
  }
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(1), running); }), "rekordbox_running");
  // A playlist file longer than any the writer reads, well formed (its
  // list's end past the bound, never read): one no commit takes the entry into.
  const fs::path long_db = rfx::make_library(dir.file("long"), 3);
  const fs::path xml = long_db.parent_path() / rekordbox_masterdb::kPlaylistFile;
  {
    std::ofstream out(xml, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MASTER_PLAYLIST Version=\"3.0.0\">\n  <PLAYLISTS>\n";
    const std::string blanks(1 << 20, ' ');
    for (std::uintmax_t n = 0; n <= rekordbox_masterdb::kMaxPlaylistFileBytes; n += blanks.size()) out << blanks;
    out << "\n  </PLAYLISTS>\n</MASTER_PLAYLIST>\n";
  }
  const std::string long_before = djay_library_fixtures::file_bytes(xml);
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(long_db, "Set", tracks(1), opts); }), "unsupported_library");
  EXPECT_TRUE(djay_library_fixtures::file_bytes(xml) == long_before);
  before.expect_same();
  EXPECT_FALSE(fs::exists(backups));

  // A library the write itself would fail in (its change counter a view
  // that cannot be changed): the dry run's write on its snapshot meets it,
  // before any backup.
  const fs::path viewed = rfx::make_library(dir.file("viewed"), 3);
  {
    cipherdb::OpenOptions o;
    o.access = cipherdb::Access::read_write;
    auto c = cipherdb::Connection::open(viewed, rfx::kTestPassphrase, rfx::settings(), o);
    c.exec("ALTER TABLE agentRegistry RENAME TO agentRegistryRows; CREATE VIEW agentRegistry AS SELECT * FROM agentRegistryRows");
  }
  const Before as_viewed(viewed);
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(viewed, "Set", tracks(1), opts); }), "unsupported_library");
  as_viewed.expect_same();
  EXPECT_FALSE(fs::exists(backups));

  // A library that takes the write and reads it back wrong (a trigger of its
  // own renumbers every entry added): the dry run's read-back on its
  // snapshot finds it, before any backup, where the write itself would be
  // made, found wrong and put back at the cost of a backup.
  const fs::path renumbered = rfx::make_library(dir.file("renumbered"), 3);
  {
    cipherdb::OpenOptions o;
    o.access = cipherdb::Access::read_write;
    auto c = cipherdb::Connection::open(renumbered, rfx::kTestPassphrase, rfx::settings(), o);
    c.exec("CREATE TRIGGER renumber AFTER INSERT ON djmdSongPlaylist BEGIN "
           "UPDATE djmdSongPlaylist SET TrackNo = NEW.TrackNo + 1 WHERE ID = NEW.ID; END");
  }
  const Before as_renumbered(renumbered);
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(renumbered, "Set", tracks(2), opts); }), "unsupported_library");
  as_renumbered.expect_same();
  EXPECT_FALSE(fs::exists(backups));
}

// What another program writes before the export takes the library's write
// lock stays, the export's playlist beside it; while the export holds the
// lock (from its backup to its commit), another program's write waits for
// it, or is refused, and loses nothing either way.
TEST(RekordboxWrite, AnotherProgramsWriteIsNeverOverwritten) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  auto opts = options(dir.file("backups"));
  opts.step_hook = [&](std::string_view step) {
    if (step != "dry_run") return;
    auto s = rm::open(db, closed());
    s->create_playlist("Theirs");
    s->commit();
  };
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), opts); }), "ok");
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Theirs", "Set"}));

  auto during = options(dir.file("backups2"));
  std::string refused;
  during.step_hook = [&](std::string_view step) {
    if (step != "stage") return;
    peer_connection::Peer other(db, test_cipher());
    refused = other.run(
        "PRAGMA busy_timeout=100; INSERT INTO djmdPlaylist (ID,Seq,Name,Attribute,ParentID,UUID,rb_local_usn,"
        "created_at,updated_at) VALUES('9','9','Theirs too',0,'root','u',1,'2024-05-01','2024-05-01')");
  };
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), during); }), "ok");
  EXPECT_NE(refused.find("locked"), std::string::npos) << refused;
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Theirs", "Set", "Set (2)"}));
  EXPECT_TRUE(rfx::integrity_ok(db));
}

TEST(RekordboxWrite, SurvivesAFullDisk) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  const Before before(db);
  {
    // The backup's copy of the playlist file fills the disk.
    listwright_backup::ScopedCopy full([&](const fs::path&, const fs::path& to) {
      throw fs::filesystem_error("write", to, std::make_error_code(std::errc::no_space_on_device));
    });
    try {
      rl::write_rekordbox_playlist(db, "Set", tracks(2), options(dir.file("b2")));
      ADD_FAILURE() << "no failure";
    } catch (const std::system_error& e) {
      EXPECT_EQ(exports::failure_code(e), "disk_full") << e.what();
      EXPECT_EQ(exports::failure_message(e), "No se pudo hacer la copia de seguridad de la biblioteca de Rekordbox: no "
                                             "queda espacio en el disco de la carpeta \"" +
                                                 dir.file("b2").string() + "\"; no se modificó nada.");
    }
    EXPECT_TRUE(fs::is_empty(dir.file("b2"))) << "a backup that failed is no backup";
  }
  before.expect_same();
  {
    // The library's disk is full when the commit writes the playlist file
    // (the dry run's write on its snapshot, on another disk, goes through):
    // nothing of the library changed, and that is what the user reads, not
    // a restore.
    cipherdb::ScopedFileWriter full([&](const fs::path& path, std::string_view bytes) {
      if (path.parent_path() != dir.file("lib")) return audio_fixtures::write_file(path, bytes);
      audio_fixtures::write_file(path, bytes.substr(0, bytes.size() / 2));
      throw fs::filesystem_error("write", path, std::make_error_code(std::errc::no_space_on_device));
    });
    try {
      rl::write_rekordbox_playlist(db, "Set", tracks(2), options(dir.file("b3")));
      ADD_FAILURE() << "written on a full disk";
    } catch (const exports::OsError& e) {
      EXPECT_EQ(std::string(e.what()), "No se pudo guardar la lista en la biblioteca de Rekordbox: no queda espacio en "
                                       "el disco de la carpeta \"" + dir.file("lib").string() + "\". No se modificó nada.");
    }
  }
  before.expect_same();
  EXPECT_EQ(backups_intact(dir.file("b3"), before.content), 0) << "nothing written, no backup kept";
}

// A disk whose syncs of the library's log fail while its writes go through:
// SQLite's commit writes its frames, the commit frame among them, after
// another program's commit that is still in the log, and fails at the sync,
// before its index of the log takes them. Whatever the answer, it and the
// playlist file agree with what the library's next reader finds once every
// connection has closed (SQLite then recovers the log from the file): the
// playlist there and named in the playlist file, or nothing changed.
TEST(RekordboxWrite, ACommitWhoseLogSyncFailsIsAnsweredByWhatTheLibraryThenHolds) {
  rfx::ScopedKey key;
  TempDir dir;
  rfx::Options o;
  o.tracks = 3;
  o.with_log = true;
  const fs::path db = rfx::make_library(dir.file("lib"), o);
  const Before before(db);
  std::optional<rl::WriteResult> written;
  std::string code, message;
  {
    failing_sync_vfs::ScopedFailingLogSync failing(fs::canonical(db));
    try {
      written = rl::write_rekordbox_playlist(db, "Set", tracks(2), options(dir.file("b")));
    } catch (const std::system_error& e) {
      code = exports::failure_code(e);
      message = exports::failure_message(e);
    }
    EXPECT_GT(failing.failed(), 0) << "no sync of the log failed";
  }
  // No connection of this process is open: the next one recovers the log.
  ASSERT_TRUE(rfx::integrity_ok(db));
  const auto names = rfx::root_playlists(db);
  if (std::find(names.begin(), names.end(), "Set") != names.end()) {
    ASSERT_TRUE(written.has_value()) << "the library holds the playlist, the answer said " << code << ": " << message;
    auto session = rm::open(db, closed());
    EXPECT_TRUE(session->playlist_file_entry(written->playlist_id).has_value()) << "the playlist file does not name it";
  } else {
    EXPECT_FALSE(written.has_value()) << "answered as written, the library does not hold it";
    EXPECT_EQ(code, "io_error");
    EXPECT_NE(message.find("No se modificó nada."), std::string::npos) << message;
    before.expect_same();
  }
}

TEST(RekordboxWrite, ACrashAfterAnyStepLeavesTheLibraryWholeOrWritten) {
  rfx::ScopedKey key;
  TempDir dir;
  int n = 0;
  for (const auto& at : rl::flow_steps()) {
    SCOPED_TRACE(at);
    rfx::Options o;
    o.tracks = 3;
    o.with_log = n % 2 == 1;
    const fs::path db = rfx::make_library(dir.file("lib" + std::to_string(n)), o);
    const Before before(db);
    const fs::path backups = dir.file("backups" + std::to_string(n++));
    auto opts = options(backups);
    opts.step_hook = [&](std::string_view step) {
      if (step == at) throw std::runtime_error("crash");
    };
    try {
      rl::write_rekordbox_playlist(db, "Set", tracks(2), opts);
    } catch (const std::exception&) {
    }
    before.expect_same_or_added("Set");
    if (fs::exists(backups)) expect_backup_intact(backups, before.content);
  }
}

// A write cut off right after its commit, its journal left; the library then
// damaged, and the backup that journal names no longer as it was made (a
// file of it changed since): the next export says the library is damaged
// and names that backup as one not to copy back, never as the one to copy.
TEST(RekordboxWrite, ADamagedLibraryWhoseLastBackupIsNoLongerAsMadeIsNotToldToCopyItBack) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  auto cut = options(dir.file("backups"));
  cut.step_hook = [](std::string_view step) {
    if (step == "commit") throw std::runtime_error("killed");
  };
  EXPECT_THROW(rl::write_rekordbox_playlist(db, "Set", tracks(2), cut), std::runtime_error);
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(dir.file("backups")))
    if (listwright_backup::is_backup_name(e.path().filename().string())) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  rfx::break_an_index(db);
  audio_fixtures::write_file(made[0] / rm::kPlaylistFile, "changed since");
  std::string code, error;
  try {
    rl::write_rekordbox_playlist(db, "Set 2", tracks(1), options(dir.file("backups")));
  } catch (const rl::RekordboxPlaylistError& e) {
    code = e.code();
    error = e.what();
  }
  EXPECT_EQ(code, "library_damaged");
  EXPECT_EQ(error,
            "La biblioteca de Rekordbox está dañada: su base de datos (master.db) no pasa la comprobación de "
            "integridad; no se modificó nada. La copia de seguridad que hizo la última exportación que la cambió, \"" +
                made[0].string() +
                "\", ya no guarda lo que guardaba al hacerse: no la copies en la biblioteca. Restaura una copia que "
                "tengas de ella o exporta el set como archivo .m3u8.");
}

namespace {

// The live session and the others as they are, but for the read-back's: it
// sees no playlist file, which is a problem.
struct NoFile : rm::Session {
  std::unique_ptr<rm::Session> s;
  std::vector<rm::ContentRow> content(std::size_t l) override { return s->content(l); }
  std::vector<rm::PlaylistRow> playlists() override { return s->playlists(); }
  std::optional<rm::PlaylistRow> find_playlist(const std::string& id) override { return s->find_playlist(id); }
  rm::PlaylistRow create_playlist(const std::string& n) override { return s->create_playlist(n); }
  void add_track(const std::string& p, const std::string& c) override { s->add_track(p, c); }
  void commit() override { s->commit(); }
  void rollback() override { s->rollback(); }
  void close() override { s->close(); }
  bool has_playlist_file() const override { return false; }
  std::optional<std::string> playlist_file_entry(const std::string&) override { return std::nullopt; }
};

rl::Opener third_sees_no_playlist_file(int& opened) {
  return [&opened](const fs::path& p) -> std::unique_ptr<rm::Session> {
    auto real = rm::open(p, closed());
    if (++opened < 3) return real;
    auto wrapped = std::make_unique<NoFile>();
    wrapped->s = std::move(real);
    return wrapped;
  };
}

}  // namespace

TEST(RekordboxWrite, ReadBackProblemsTakeTheWriteBack) {
  rfx::ScopedKey key;
  TempDir dir;
  {
    // In write-ahead-log mode the backup is the database in that mode with
    // an empty log beside it, which the put-back reads as it is.
    rfx::Options o;
    o.tracks = 3;
    o.with_log = true;
    const fs::path logged = rfx::make_library(dir.file("logged"), o);
    const Before before(logged);
    int opened = 0;
    auto opts = options(dir.file("logged-backups"));
    opts.open_db = third_sees_no_playlist_file(opened);
    EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(logged, "Set", tracks(2), opts); }), "verify_failed");
    before.expect_same();
    expect_backup_intact(dir.file("logged-backups"), before.content);
  }
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  const Before before(db);
  int opened = 0;
  auto opts = options(dir.file("backups"));
  opts.open_db = third_sees_no_playlist_file(opened);
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), opts); }), "verify_failed");
  before.expect_same();
  expect_backup_intact(dir.file("backups"), before.content);

  // Another program commits after our commit, before the read-back: the
  // problems say nothing of our write and putting the backup back would take
  // its work back, so nothing is put back and the write is answered as
  // written, not verified.
  auto late = options(dir.file("backups2"));
  opened = 0;
  late.open_db = third_sees_no_playlist_file(opened);
  late.step_hook = [&](std::string_view step) {
    if (step != "commit") return;
    peer_connection::Peer other(db, test_cipher());
    EXPECT_EQ(other.run("UPDATE djmdContent SET Title='theirs' WHERE ID='" + rfx::content_id(0) + "'"), "");
  };
  rl::WriteResult r;
  EXPECT_EQ(code_of([&] { r = rl::write_rekordbox_playlist(db, "Set", tracks(2), late); }), "ok");
  EXPECT_FALSE(r.verified);
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Set"}));

  // The backup cannot be put back (it was damaged since it was made): the
  // library keeps the write, and the DJ is told where the backup is.
  auto damaged = options(dir.file("backups3"));
  opened = 0;
  damaged.open_db = third_sees_no_playlist_file(opened);
  damaged.step_hook = [&](std::string_view step) {
    if (step != "stage") return;
    for (const auto& e : fs::directory_iterator(dir.file("backups3"))) {
      if (!fs::exists(e.path() / "master.db")) continue;
      std::fstream f(e.path() / "master.db", std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096 + 100);
      f << "damage";
    }
  };
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), damaged); }), "restore_failed");
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Set", "Set (2)"}));
  EXPECT_TRUE(rfx::integrity_ok(db));
}

// Another program holds the library (in rollback mode, writing it) through
// the read-back's wait: the check cannot be made, which says nothing against
// the write. The playlist stands, answered as written but not verified;
// nothing is put back, and the other program's work is kept too.
TEST(RekordboxWrite, AReadBackKeptOutByAnotherWriterIsNotAFailedWrite) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  auto opts = options(dir.file("backups"));
  std::optional<peer_connection::Peer> other;
  opts.step_hook = [&](std::string_view step) {
    if (step != "commit") return;
    other.emplace(db, test_cipher());
    EXPECT_EQ(other->run("BEGIN EXCLUSIVE; UPDATE djmdContent SET Title='theirs' WHERE ID='" + rfx::content_id(0) + "'"),
              "");
  };
  rl::WriteResult r;
  EXPECT_EQ(code_of([&] { r = rl::write_rekordbox_playlist(db, "Set", tracks(2), opts); }), "ok");
  EXPECT_FALSE(r.verified);
  EXPECT_EQ(r.to_json()["verified"], false);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->run("COMMIT"), "");
  other.reset();
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Set"}));
  EXPECT_TRUE(rfx::integrity_ok(db));
  for (const auto& name : entry_names(dir.file("lib")))
    EXPECT_EQ(name.rfind(rl::kJournalFile, 0), std::string::npos) << name;
}

// ---- rekordbox's bookkeeping ------------------------------------------------------------------

namespace {

std::string read_text(const fs::path& p) { return djay_library_fixtures::file_bytes(p); }

bool matches(const nlohmann::json& v, const char* pattern) {
  return v.is_string() && std::regex_match(v.get<std::string>(), std::regex(pattern));
}

constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
constexpr const char* kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \+00:00)";

}  // namespace

// A library in the layout of each supported version takes a new playlist, and
// another reader of the cipher format finds every column rekordbox fills set,
// the change counter past every new row and the playlist file's entry in
// rekordbox's form.
TEST(RekordboxBookkeeping, NewRowsReadBackAsRekordboxWritesThem) {
  rfx::ScopedKey key;
  for (int version : {6, 7}) {
    SCOPED_TRACE("rekordbox " + std::to_string(version));
    TempDir dir;
    rfx::Options o;
    o.version = version;
    const fs::path db = rfx::make_library(dir.file("lib"), o);
    const auto before = rfx::independent_dump(db, rfx::existing_playlist_id(0));
    ASSERT_TRUE(before.is_object());
    const std::int64_t old_counter = before["counter"];
    ASSERT_EQ(old_counter, before["max_usn"]);
    const std::string old_xml = read_text(dir.file("lib/masterPlaylists6.xml"));
    const auto t0 = std::chrono::system_clock::now();
    const auto r = rl::write_rekordbox_playlist(db, "Set", tracks(3), options(dir.file("backups")));
    const auto t1 = std::chrono::system_clock::now();

    const auto d = rfx::independent_dump(db, r.playlist_id);
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["integrity"], "ok");
    const auto& p = d["playlist"];
    ASSERT_TRUE(p.is_object());
    ASSERT_EQ(d["songs"].size(), 3u);
    // Every column the library declares NOT NULL, and every one rekordbox fills.
    const std::vector<std::string> filled = {"ID",          "UUID",       "rb_data_status", "rb_local_data_status",
                                             "rb_local_deleted", "rb_local_synced", "rb_local_usn", "created_at",
                                             "updated_at"};
    for (const auto& [table, row_list] :
         std::vector<std::pair<std::string, nlohmann::json>>{{"djmdPlaylist", nlohmann::json::array({p})}, {"djmdSongPlaylist", d["songs"]}}) {
      ASSERT_FALSE(d["notnull"][table].empty()) << table;
      for (const auto& row : row_list) {
        for (const auto& c : d["notnull"][table]) EXPECT_FALSE(row.at(c.get<std::string>()).is_null()) << table << "." << c;
        for (const auto& c : filled) EXPECT_FALSE(row.at(c).is_null()) << table << "." << c;
        EXPECT_TRUE(row.at("usn").is_null()) << "only the cloud sets usn";
        EXPECT_TRUE(matches(row["UUID"], kUuid)) << row["UUID"];
        EXPECT_TRUE(matches(row["created_at"], kStamp)) << row["created_at"];
        EXPECT_EQ(row["created_at"], row["updated_at"]);
        EXPECT_GT(row["rb_local_usn"].get<std::int64_t>(), old_counter);
      }
    }
    // IDs as rekordbox makes them: a random 32-bit number for the playlist, UUIDs for its entries.
    EXPECT_TRUE(matches(p["ID"], "[1-9][0-9]{0,9}"));
    EXPECT_LT(std::stoull(p["ID"].get<std::string>()), 0xFFFFFFFFull);
    EXPECT_EQ(p["Name"], "Set");
    EXPECT_EQ(p["ParentID"], "root");
    EXPECT_EQ(p["Attribute"], 0);
    EXPECT_EQ(p["Seq"], 2);
    for (int i = 0; i < 3; ++i) {
      const auto& song = d["songs"][static_cast<std::size_t>(i)];
      EXPECT_TRUE(matches(song["ID"], kUuid));
      EXPECT_EQ(song["ContentID"], rfx::content_id(i));
      EXPECT_EQ(song["TrackNo"], i + 1);
    }
    // The change counter holds the last number handed out: every new row's.
    EXPECT_EQ(d["counter"], d["max_usn"]);
    EXPECT_GE(d["counter"].get<std::int64_t>(), old_counter + 4);
    // rekordbox 7 keeps a cloud filter row per playlist.
    EXPECT_EQ(d["cloud_filter"].size(), version >= 7 ? 1u : 0u);
    for (const auto& f : d["cloud_filter"]) {
      for (const auto& c : filled) EXPECT_FALSE(f.at(c).is_null()) << "cloud filter " << c;
      EXPECT_GT(f["rb_local_usn"].get<std::int64_t>(), old_counter);
    }

    // masterPlaylists6.xml: the old file with one more line, in rekordbox's form and line ends.
    const std::string xml = read_text(dir.file("lib/masterPlaylists6.xml"));
    const std::string tail = "  </PLAYLISTS>\r\n</MASTER_PLAYLIST>\r\n";
    ASSERT_EQ(old_xml.compare(old_xml.size() - tail.size(), tail.size(), tail), 0);
    ASSERT_EQ(xml.compare(0, old_xml.size() - tail.size(), old_xml, 0, old_xml.size() - tail.size()), 0);
    const std::string added = xml.substr(old_xml.size() - tail.size(), xml.size() - old_xml.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(added, m,
                                 std::regex("    <NODE Id=\"([0-9A-F]+)\" ParentId=\"0\" Attribute=\"0\" "
                                            "Timestamp=\"([0-9]+)\" Lib_Type=\"0\" CheckType=\"0\"/>\r\n")))
        << added;
    EXPECT_EQ(std::stoull(m[1].str(), nullptr, 16), std::stoull(r.playlist_id));
    const auto ms = [](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(); };
    EXPECT_GE(std::stoll(m[2].str()), ms(t0));
    EXPECT_LE(std::stoll(m[2].str()), ms(t1));

    // The engine's own playlist reader finds the new playlist in this layout
    // too, its entries in order (the fixture's tracks are not on this disk).
    bool found = false;
    for (const auto& list : deckshelf::rekordbox_playlists(db)) {
      if (list.name != "Set") continue;
      found = true;
      std::vector<std::string> entries;
      for (const auto& item : list.missing_items) entries.push_back(item.name + " " + item.reason);
      EXPECT_EQ(entries, (std::vector<std::string>{"track-00000.mp3 not_found", "track-00001.mp3 not_found",
                                                   "track-00002.mp3 not_found"}));
    }
    EXPECT_TRUE(found);
  }
}

TEST(RekordboxBookkeeping, DatesInTheLibrarysOwnForm) {
  // 2024-05-06 07:08:09.123456789 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714979289)) + std::chrono::nanoseconds(123456789);
  const struct {
    std::optional<std::string> sample;
    const char* written;
  } cases[] = {
      {std::nullopt, "2024-05-06 07:08:09.123 +00:00"},
      {"2020-04-14 19:32:10.519 +00:00", "2024-05-06 07:08:09.123 +00:00"},
      {"2020-04-14T19:32:10.519+00:00", "2024-05-06T07:08:09.123+00:00"},
      {"2020-04-14 19:32:10", "2024-05-06 07:08:09"},
      {"2020-04-14 19:32:10.519Z", "2024-05-06 07:08:09.123Z"},
      {"2020-04-14 19:32:10.519000 +09:00", "2024-05-06 07:08:09.123456 +00:00"},  // UTC, not another zone
      {"yesterday", "2024-05-06 07:08:09.123 +00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample.value_or("(none)"));
    EXPECT_EQ(rm::format_stamp(t, rm::stamp_form(c.sample)), c.written);
  }
  EXPECT_EQ(rm::playlist_file_id("3052001113"), "B5E9D759");
  EXPECT_EQ(rm::playlist_file_id("root"), "0");
  EXPECT_EQ(rm::playlist_file_id("1a"), std::nullopt);
}

// The read-back takes only an entry in rekordbox's form as the playlist's.
TEST(RekordboxBookkeeping, ReadBackChecksTheEntrysForm) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  const auto r = rl::write_rekordbox_playlist(db, "Set", tracks(2), options(dir.file("backups")));
  const fs::path file = dir.file("lib/masterPlaylists6.xml");
  const std::string good = read_text(file);
  const std::string hex = *rm::playlist_file_id(r.playlist_id);
  const struct {
    const char* what;
    std::string from, to;
    bool found;
  } cases[] = {
      {"as written", "", "", true},
      {"hex in lower case", "Id=\"" + hex + "\"", "Id=\"" + connector_text::lower(hex) + "\"", true},
      {"decimal Id", "Id=\"" + hex + "\"", "Id=\"" + r.playlist_id + "\"", false},
      {"root spelled out", "Id=\"" + hex + "\" ParentId=\"0\"", "Id=\"" + hex + "\" ParentId=\"root\"", false},
      {"a folder", "Id=\"" + hex + "\" ParentId=\"0\" Attribute=\"0\"", "Id=\"" + hex + "\" ParentId=\"0\" Attribute=\"1\"", false},
      {"no Lib_Type", "\" Lib_Type=\"0\" CheckType=\"0\"/>\r\n  </PLAYLISTS>", "\" CheckType=\"0\"/>\r\n  </PLAYLISTS>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string xml = good;
    if (!c.from.empty()) {
      const auto at = xml.rfind(c.from);
      ASSERT_NE(at, std::string::npos);
      xml.replace(at, c.from.size(), c.to);
    }
    audio_fixtures::write_file(file, xml);
    auto s = rm::open(db, closed());
    EXPECT_EQ(s->playlist_file_entry(r.playlist_id).has_value(), c.found);
    EXPECT_EQ(rl::read_back_problems(*s, r.playlist_id, "Set", {rfx::content_id(0), rfx::content_id(1)}).empty(), c.found);
  }
}

// A dry run that stands still with its snapshot of the library made, in a
// child process, until it is killed; the child and the snapshot's folder.
std::pair<pid_t, fs::path> dry_run_standing_still(const fs::path& db, const fs::path& tmp, const fs::path& backups) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto opts = options(backups);
    opts.open_db = [](const fs::path&) -> std::unique_ptr<rm::Session> {
      for (;;) ::pause();  // stands still with the snapshot made, until killed
    };
    try {
      rl::write_rekordbox_playlist(db, "Set", tracks(2), opts);
    } catch (...) {
    }
    ::_exit(3);
  }
  const std::string prefix = std::string(rl::kSnapshotPrefix) + std::to_string(child) + "-";
  for (int i = 0; child > 0 && i < 3000; ++i) {
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().rfind(prefix, 0) == 0 && fs::exists(e.path() / "master.db"))
        return {child, e.path()};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {child, fs::path()};
}

// A write killed while its snapshot of the library exists leaves the folder
// (full copies of the DJ's library). A later run removes it once no dry run
// can still be using it (a day), whatever process has the id in its name by
// now, and only such folders: a live run's snapshot (of another process,
// held however old) and folders of the DJ's that only look like one stay.
TEST(RekordboxWrite, TheNextRunSweepsTheSnapshotOfAKilledOne) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path tmp = dir.file("tmp");
  fs::create_directories(tmp);
  audio_fixtures::ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  // A dry run on another library that is still at work.
  const auto [live, live_snapshot] =
      dry_run_standing_still(rfx::make_library(dir.file("other-lib"), 3), tmp, dir.file("other-backups"));
  ASSERT_GT(live, 0);
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      int status = 0;
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, &status, 0);
    }
  } reaped{live};
  ASSERT_FALSE(live_snapshot.empty()) << "the live child never made its snapshot";

  const auto [killed, killed_snapshot] = dry_run_standing_still(db, tmp, dir.file("backups"));
  ASSERT_GT(killed, 0);
  ::kill(killed, SIGKILL);
  int status = 0;
  ::waitpid(killed, &status, 0);
  ASSERT_FALSE(killed_snapshot.empty()) << "the child never made its snapshot";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(fs::status(killed_snapshot).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(killed_snapshot / "master.db"));
  // The killed run's snapshot under the name of a process that lives (its
  // id taken again), three days old, and a copy of it from a moment ago.
  const std::string suffix = killed_snapshot.filename().string().substr(killed_snapshot.filename().string().size() - 6);
  const fs::path reused = tmp / (std::string(rl::kSnapshotPrefix) + "1-" + suffix);
  const fs::path fresh = tmp / (std::string(rl::kSnapshotPrefix) + "1-Fresh1");
  ASSERT_TRUE(subprocess::run({"cp", "-a", killed_snapshot.string(), fresh.string()}).ok());
  fs::rename(killed_snapshot, reused);
  // Of the older form without a process id, as a run left it: a day old and new.
  const fs::path older = tmp / (std::string(rl::kSnapshotPrefix) + "As4dfg");
  const fs::path recent = tmp / (std::string(rl::kSnapshotPrefix) + "Qw3rty");
  for (const auto& p : {older, recent}) ASSERT_TRUE(subprocess::run({"cp", "-a", reused.string(), p.string()}).ok());
  // The DJ's folders at such names: open to reading, or holding a folder.
  const fs::path djs_open = tmp / (std::string(rl::kSnapshotPrefix) + "7-Mine01");
  const fs::path djs_nested = tmp / (std::string(rl::kSnapshotPrefix) + "7-Mine02");
  fs::create_directories(djs_open);
  audio_fixtures::write_file(djs_open / "notes.txt", "the DJ's");
  fs::create_directories(djs_nested / "inner");
  audio_fixtures::write_file(djs_nested / "inner" / "master.db", "the DJ's");
  audio_fixtures::write_file(djs_nested / "notes.txt", "the DJ's");
  fs::permissions(djs_nested, fs::perms::owner_all);
  const fs::path link = tmp / (std::string(rl::kSnapshotPrefix) + "9-Link01");
  fs::create_directory_symlink(dir.file("lib"), link);
  const auto days_ago = [](const fs::path& p, int days) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
  };
  for (const auto& p : {reused, live_snapshot, djs_open, djs_nested}) days_ago(p, 3);
  days_ago(older, 2);

  // A write killed while it replaced a file, or wrote its journal, leaves its
  // temporary file in the DJ's folder (the fixed names are an earlier
  // version's); a file that only looks like one is not ours.
  const fs::path lib = dir.file("lib");
  const std::vector<fs::path> leftovers = {
      lib / "master.db.zelto-tmp", cipherdb::temp_name_for(db), cipherdb::temp_name_for(lib / rm::kPlaylistFile),
      cipherdb::temp_name_for(lib / cipherdb::owned_name(rl::kJournalFile)), lib / "master.db-wal.zelto-restore"};
  for (const fs::path& f : leftovers) audio_fixtures::write_file(f, "half a file");
  audio_fixtures::write_file(lib / "notes.zelto-tmp", "theirs");
  // Another user's file at such a name is theirs.
  const fs::path other_users = cipherdb::temp_name_for(lib / rm::kPlaylistFile);
  audio_fixtures::write_file(other_users, "theirs");
  ASSERT_EQ(::lchown(other_users.c_str(), 4242, 4242), 0);

  const auto r = rl::write_rekordbox_playlist(db, "Set", tracks(2), options(dir.file("backups")));
  std::vector<std::string> kept = {"master.db", "masterPlaylists6.xml", "notes.zelto-tmp",
                                   other_users.filename().string()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entry_names(lib), kept);
  EXPECT_EQ(r.tracks_written, 2);
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_FALSE(fs::exists(older));
  for (const auto& p : {fresh, recent, live_snapshot}) EXPECT_TRUE(fs::exists(p / "master.db")) << p;
  EXPECT_TRUE(fs::exists(djs_open / "notes.txt"));
  EXPECT_TRUE(fs::exists(djs_nested / "inner" / "master.db"));
  EXPECT_TRUE(fs::exists(djs_nested / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(dir.file("lib/master.db")));
  ::kill(live, SIGKILL);
  EXPECT_EQ(::waitpid(live, &status, 0), live);
  reaped.pid = -1;
  // The engine sweeps at start too, with the same rule: the live run's
  // snapshot, left now, goes once it is old.
  EXPECT_EQ(rl::sweep_snapshots(tmp), 1);
  EXPECT_FALSE(fs::exists(live_snapshot));
  EXPECT_TRUE(fs::exists(fresh));
}

// A write cut off in its commit (the journal written, the playlist file
// perhaps replaced, the database's transaction committed or not; the engine
// killed there for real: killed_writes_test.cpp) is settled by the next run:
// taken back while it was not committed and the playlist file holds what it
// left, standing once it was; a journal of the earlier version, whose commit
// replaced both files whole, is taken back while the files hold only states
// that write could leave.
TEST(RekordboxWrite, TheNextRunSettlesAWriteCutOffInItsCommit) {
  rfx::ScopedKey key;
  enum Cut { before_commit, committed, earlier_version };
  struct Row {
    const char* what;
    Cut cut;
    std::function<void(const fs::path& lib)> then;
    std::optional<bool> running;
    std::string outcome;  // "restored", "left" or an error code
    bool journal_stays;
    bool earlier_name = false;  // the journal under the one name an earlier version used
  };
  const auto nothing = [](const fs::path&) {};
  const std::vector<Row> rows = {
      {"not committed, rekordbox closed", before_commit, nothing, false, "restored", false},
      {"not committed, the earlier name", before_commit, nothing, false, "restored", false, true},
      {"not committed, rekordbox running", before_commit, nothing, true, "restore_failed", true},
      {"not committed, rekordbox's state unknown", before_commit, nothing, std::nullopt, "restore_failed", true},
      {"not committed, the playlist file changed since",
       before_commit, [](const fs::path& lib) { audio_fixtures::write_file(lib / rm::kPlaylistFile, "theirs"); }, false,
       "left", false},
      {"committed", committed, nothing, false, "left", false},
      {"a journal of another form", before_commit,
       [](const fs::path& lib) {
         for (const auto& e : fs::directory_iterator(lib))
           if (e.path().filename().string().rfind(rl::kJournalFile, 0) == 0) audio_fixtures::write_file(e.path(), "{}");
       },
       false, "left", true},
      {"the earlier version's journal", earlier_version, nothing, false, "restored", false, true},
      {"the earlier version's journal, a file changed since", earlier_version,
       [](const fs::path& lib) { audio_fixtures::write_file(lib / "master.db-shm", "theirs"); }, false, "left", false,
       true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path db = rfx::make_library(dir.file("lib"), 3);
    const fs::path lib = dir.file("lib");
    const Before before(db);
    const std::string xml_before = djay_library_fixtures::file_bytes(lib / rm::kPlaylistFile);
    const fs::path journal =
        lib / (row.earlier_name ? std::string(rl::kJournalFile) : cipherdb::owned_name(rl::kJournalFile));
    const std::string name = "Cut" + std::to_string(n++);
    if (row.cut == earlier_version) {
      // The earlier version's write: its backup as files, then its commit
      // replaced master.db (the new playlist in it) and was killed before the
      // playlist file; its journal names every state the files could pass.
      const auto [backup, hashes] =
          rl::_backup_as_found(lib, dir.file("backups"), [] { return listwright_backup::local_now(); });
      const auto state_before = rm::library_state(lib);
      {
        auto s = rm::open(db, closed());
        s->add_track(s->create_playlist(name).id, rfx::content_id(0));
        s->commit();
      }
      // Killed before its playlist file: that file as it was.
      audio_fixtures::write_file(lib / rm::kPlaylistFile, xml_before);
      const auto state_cut = rm::library_state(lib);
      nlohmann::json doc = {{"backup_dir", backup.string()}};
      for (const auto& [file, digest] : hashes) doc["backup"][file] = digest;
      for (const char* file : rl::kLibraryFiles) {
        std::set<std::string> states;
        for (const auto* state : {&state_before, &state_cut}) {
          const auto it = state->find(file);
          states.insert(it == state->end() ? std::string() : it->second);
        }
        doc["may_hold"][file] = std::vector<std::string>(states.begin(), states.end());
      }
      audio_fixtures::write_file(journal, doc.dump());
    } else {
      auto s = rm::open(db, closed());
      s->begin_write();
      const auto [backup, hashes] =
          rl::_backup(lib, dir.file("backups"), [] { return listwright_backup::local_now(); }, *s);
      s->before_commit([&](const rm::CommitPlan& plan) { rl::_write_journal(journal, backup, hashes, plan); });
      s->add_track(s->create_playlist(name).id, rfx::content_id(0));
      if (row.cut == committed) {
        s->commit();
      } else {
        // Killed between the playlist file and the commit: the journal
        // written, the transaction never committed, the playlist file with
        // its new entry.
        s->before_commit([&](const rm::CommitPlan& plan) {
          rl::_write_journal(journal, backup, hashes, plan);
          throw std::runtime_error("killed");
        });
        EXPECT_THROW(s->commit(), std::runtime_error);
        std::string xml = xml_before;
        const auto at = xml.rfind("  </PLAYLISTS>");
        xml.insert(at, "    <NODE Id=\"ABC\" ParentId=\"0\" Attribute=\"0\" Timestamp=\"1\" Lib_Type=\"0\" CheckType=\"0\"/>\r\n");
        audio_fixtures::write_file(lib / rm::kPlaylistFile, xml);
        // The journal names that file as the one the commit left.
        auto doc = nlohmann::json::parse(djay_library_fixtures::file_bytes(journal));
        doc["playlist_file"]["after"] = digest::sha256_hex(xml);
        audio_fixtures::write_file(journal, doc.dump());
      }
      s->close();
    }
    ASSERT_TRUE(fs::exists(journal));
    row.then(lib);
    const Content cut_state = content_of(db);
    const auto cut_files = entry_names(lib);
    int asked = 0;
    const rl::Detector detector = [&] {
      ++asked;
      return row.running;
    };
    std::string outcome;
    try {
      outcome = rl::_finish_interrupted(lib, detector) ? "restored" : "left";
    } catch (const rl::RekordboxPlaylistError& e) {
      outcome = e.code();
    }
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(fs::exists(journal), row.journal_stays);
    if (row.outcome == "restored") {
      EXPECT_TRUE(content_of(db) == before.content);
      EXPECT_EQ(rfx::root_playlists(db), std::vector<std::string>{"Existing 1"});
      EXPECT_GT(asked, 0);
    } else {
      EXPECT_TRUE(content_of(db) == cut_state) << "the library touched";
    }
    if (row.cut == committed) {
      EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", name}));
    }
  }
}

// ---- The export hand-offs -------------------------------------------------------------------

TEST(PlaylistHandoffWriters, TheShippedTableWritesIntoBothLibraries) {
  rfx::ScopedKey key;
  TempDir dir;
  // Both writers ask the process list; the program is not running here.
  if (rekordbox_listwright::rekordbox_is_running() || djay_listwright::djay_is_running()) GTEST_SKIP();
  const auto djay = djay_library_fixtures::make_library(dir.file("djay/lib"), 4, 0);
  const fs::path rb = rfx::make_library(dir.file("rb/lib"), 4);
  auto row = [](const std::string& p) {
    exports::Record r = exports::Record::object();
    r["path"] = p;
    return r;
  };
  exports::ScopedPlaylistWriters shipped(exports::default_playlist_writers());
  const auto [djay_lib, djay_result] =
      exports::export_djay_playlist({row(track_path(1)), row("/elsewhere.mp3"), row(track_path(2))}, "Hand-off",
                                    djay.db.string());
  EXPECT_EQ(djay_lib, djay.db.string());
  EXPECT_EQ(djay_result["tracks_written"], 2);
  EXPECT_EQ(djay_result["tracks_skipped"], nlohmann::ordered_json::array({"/elsewhere.mp3"}));
  EXPECT_TRUE(fs::is_directory(dir.file("djay/zelto-backups")));
  EXPECT_EQ(djay_library_fixtures::playlist_names(djay.db), std::vector<std::string>{"Hand-off"});

  const auto [rb_lib, rb_result] = exports::export_rekordbox_playlist({row(track_path(3))}, "Hand-off", rb.string());
  EXPECT_EQ(rb_result["tracks_written"], 1);
  EXPECT_TRUE(fs::is_directory(dir.file("rb/zelto-rekordbox-backups")));
  EXPECT_EQ(rfx::root_playlists(rb), (std::vector<std::string>{"Existing 1", "Hand-off"}));
  // A refusal reaches the export as its own code.
  try {
    exports::export_rekordbox_playlist({row("/none.mp3")}, "Hand-off", rb.string());
    ADD_FAILURE();
  } catch (const exports::ValueError& e) {
    EXPECT_EQ(e.public_code(), "no_known_tracks");
  }
}
