// The rekordbox session (page encryption for writing, its guards) and the
// writer's parts and flow, with the faults it must survive: after every one
// the library files are byte for byte as before, or the database holds
// exactly the new playlist and passes its integrity check.
#include "writers/rekordbox_listwright.hpp"

#include <gtest/gtest.h>

#include "testutil/djay_library_fixtures.hpp"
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

// What the library held, to compare with what a failed write left.
struct Before {
  fs::path dir;
  std::map<std::string, std::string> bytes;
  std::vector<std::string> names;
  explicit Before(const fs::path& master_db)
      : dir(master_db.parent_path()), bytes(rfx::library_bytes(dir)), names(rfx::root_playlists(master_db)) {}
  void expect_same() const { EXPECT_TRUE(rfx::library_bytes(dir) == bytes) << "library files changed"; }
  void expect_same_or_added(const std::string& name) const {
    if (rfx::library_bytes(dir) == bytes) return;
    auto want = names;
    want.push_back(name);
    EXPECT_EQ(rfx::root_playlists(dir / "master.db"), want);
    EXPECT_TRUE(rfx::integrity_ok(dir / "master.db"));
  }
};

void expect_backup_intact(const fs::path& backups, const std::map<std::string, std::string>& original) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(backups)) {
    ++n;
    EXPECT_TRUE(rfx::library_bytes(e.path()) == original) << e.path();
  }
  EXPECT_GE(n, 1);
}

}  // namespace

// ---- The database session -------------------------------------------------------------------

TEST(RekordboxSession, CommitReencryptsEveryPageWithFreshIvs) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 4);
  const std::string before = djay_library_fixtures::file_bytes(db);
  auto s = rm::open(db, closed());
  const auto row = s->create_playlist("New");
  s->add_track(row.id, "1001");
  s->add_track(row.id, "1003");
  s->commit();
  s->close();
  const std::string after = djay_library_fixtures::file_bytes(db);
  EXPECT_EQ(after.substr(0, 16), before.substr(0, 16)) << "same salt, same key";
  const std::size_t page = 4096, reserve = static_cast<std::size_t>(cipherdb::effective_reserve(rfx::settings()));
  for (std::size_t off = 0; off + page <= std::min(before.size(), after.size()); off += page)
    EXPECT_NE(after.substr(off + page - reserve, 16), before.substr(off + page - reserve, 16)) << "page at " << off;
  auto again = rm::open(db, closed());
  const auto found = again->find_playlist(row.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "New");
  ASSERT_EQ(found->songs.size(), 2u);
  EXPECT_EQ(found->songs[1].content_id, "1003");
  EXPECT_EQ(found->songs[1].track_no, 2);
  EXPECT_TRUE(again->playlist_file_entry(row.id));
  EXPECT_TRUE(again->playlist_file_entry("10"));
  EXPECT_FALSE(fs::exists(dir.file("lib/master.db.zelto-tmp")));
  EXPECT_TRUE(rfx::integrity_ok(db));
}

TEST(RekordboxSession, FoldsTheLogAndRefusesUnsafeCommits) {
  rfx::ScopedKey key;
  TempDir dir;
  rfx::Options o;
  o.with_log = true;
  const fs::path db = rfx::make_library(dir.file("lib"), o);
  {
    auto s = rm::open(db, closed());
    bool logged = false;
    for (const auto& c : s->content(100)) logged = logged || c.folder_path == "/music/logged.mp3";
    EXPECT_TRUE(logged) << "the log's committed rows are part of the database";
    s->add_track(s->create_playlist("X").id, "999");
    s->commit();
  }
  EXPECT_FALSE(fs::exists(dir.file("lib/master.db-wal")));
  auto s = rm::open(db, closed());
  EXPECT_EQ(s->content(100).size(), 6u);
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "X"}));

  // While rekordbox runs, and when the files changed since the session read them, nothing is written.
  const auto bytes = rfx::library_bytes(dir.file("lib"));
  rm::OpenOptions running;
  running.is_running = [] { return true; };
  auto r = rm::open(db, running);
  r->create_playlist("Y");
  try {
    r->commit();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Rekordbox is running"), std::string::npos);
  }
  auto changed = rm::open(db, closed());
  changed->create_playlist("Z");
  audio_fixtures::write_file(dir.file("lib/master.db-shm"), "someone else");
  EXPECT_THROW(changed->commit(), rm::LibraryChanged);
  fs::remove(dir.file("lib/master.db-shm"));
  EXPECT_TRUE(rfx::library_bytes(dir.file("lib")) == bytes);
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
      {std::make_exception_ptr(std::runtime_error("")), "unsupported_library"},
      {std::make_exception_ptr(cipherdb::CipherError("unlock_failed", "wrong key")), "unsupported_library"},
      {std::make_exception_ptr(rl::RekordboxPlaylistError("no_known_tracks")), "no_known_tracks"},
  };
  for (const auto& c : cases) EXPECT_EQ(rl::_classify(c.error).code(), c.code);
}

TEST(RekordboxParts, PutBackOnlyUnderClosedRekordboxAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path lib = dir.file("lib");
  fs::create_directories(lib);
  for (const char* n : rl::kLibraryFiles) audio_fixtures::write_file(lib / n, std::string("old ") + n);
  const auto [backup, hashes] = rl::_backup(lib, dir.file("b"), [] { return listwright_backup::local_now(); });
  EXPECT_EQ(hashes.size(), 4u);
  EXPECT_TRUE(rl::_matches_backup(lib, hashes));
  for (const char* n : rl::kLibraryFiles) audio_fixtures::write_file(lib / n, std::string("new ") + n);
  EXPECT_FALSE(rl::_matches_backup(lib, hashes));
  const rm::FileState ours = rm::library_state(lib);
  auto refuse = [](std::optional<bool> a) { return [a] { return a; }; };
  EXPECT_EQ(code_of([&] { rl::_put_back(lib, backup, hashes, refuse(true), ours); }), "restore_failed");
  EXPECT_EQ(code_of([&] { rl::_put_back(lib, backup, hashes, refuse(std::nullopt), ours); }), "restore_failed");
  EXPECT_EQ(djay_library_fixtures::file_bytes(lib / "master.db"), "new master.db");
  // Files this run did not write are not replaced.
  EXPECT_EQ(code_of([&] { rl::_put_back(lib, backup, hashes, refuse(false), std::nullopt); }), "library_busy");
  // A copy failing at the third file: the first two are back, nothing temporary remains.
  {
    int n = 0;
    listwright_backup::ScopedCopy failing([&](const fs::path& from, const fs::path& to) {
      if (++n == 3) throw fs::filesystem_error("write", to, std::make_error_code(std::errc::no_space_on_device));
      listwright_backup::copy_contents(from, to);
    });
  }
  int n = 0;
  listwright_backup::ScopedCopy failing([&](const fs::path& from, const fs::path& to) {
    audio_fixtures::write_file(to, djay_library_fixtures::file_bytes(from));
    if (++n == 3) throw fs::filesystem_error("write", to, std::make_error_code(std::errc::no_space_on_device));
  });
  EXPECT_EQ(code_of([&] { rl::_put_back(lib, backup, hashes, refuse(false), ours); }), "restore_failed");
  EXPECT_EQ(djay_library_fixtures::file_bytes(lib / "master.db-wal"), "old master.db-wal");
  EXPECT_EQ(djay_library_fixtures::file_bytes(lib / "master.db-shm"), "new master.db-shm");
  EXPECT_EQ(djay_library_fixtures::file_bytes(lib / "masterPlaylists6.xml"), "new masterPlaylists6.xml");
  for (const auto& e : fs::directory_iterator(lib))
    EXPECT_EQ(e.path().string().find(".zelto-restore"), std::string::npos) << e.path();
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
                                    nlohmann::json(r.backup_dir).dump() + "}");
  auto s = rm::open(db, closed());
  EXPECT_TRUE(rl::read_back_problems(*s, r.playlist_id, r.name, {"1000", "1001", "1002", "1003"}).empty());
  // The dry run's snapshot folder is gone.
  EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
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
  auto running = opts;
  running.is_rekordbox_running = [] { return std::optional<bool>(true); };
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(dir.file("missing.db"), "Set", tracks(1), running); }),
            "rekordbox_running");
  {
    audio_fixtures::ScopedEnv wrong(cipherdb::kKeyEnv, std::string("wrong"));
    EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(1), opts); }), "unsupported_library");
  }
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(1), running); }), "rekordbox_running");
  before.expect_same();
  EXPECT_FALSE(fs::exists(backups));
}

TEST(RekordboxWrite, AChangeAfterTheDryRunIsNotOverwritten) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  const Before before(db);
  auto opts = options(dir.file("backups"));
  std::map<std::string, std::string> theirs;
  opts.step_hook = [&](std::string_view step) {
    if (step != "backup") return;
    // rekordbox saves a change of its own (a new playlist) after our backup.
    auto s = rm::open(db, closed());
    s->create_playlist("Theirs");
    s->commit();
    theirs = rfx::library_bytes(dir.file("lib"));
  };
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), opts); }), "library_busy");
  EXPECT_TRUE(rfx::library_bytes(dir.file("lib")) == theirs);
  expect_backup_intact(dir.file("backups"), before.bytes);

  // The same change while the session is open: the commit refuses to overwrite it.
  const Before second(db);
  auto during = options(dir.file("backups2"));
  during.step_hook = [&](std::string_view step) {
    if (step != "stage") return;
    auto s = rm::open(db, closed());
    s->create_playlist("Theirs too");
    s->commit();
    theirs = rfx::library_bytes(dir.file("lib"));
  };
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), during); }), "library_busy");
  EXPECT_TRUE(rfx::library_bytes(dir.file("lib")) == theirs);
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Theirs", "Theirs too"}));
}

TEST(RekordboxWrite, SurvivesAFullDisk) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  const Before before(db);
  {
    listwright_backup::ScopedCopy full([](const fs::path&, const fs::path& to) {
      if (to.parent_path().filename().string().rfind(rl::kSnapshotPrefix, 0) == 0) {
        audio_fixtures::write_file(to, "x");  // the snapshot copy is not the backup
      }
      throw fs::filesystem_error("write", to, std::make_error_code(std::errc::no_space_on_device));
    });
    EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), options(dir.file("b1"))); }),
              "library_busy") << "the dry run's snapshot cannot be made either";
  }
  {
    int copies = 0;
    listwright_backup::ScopedCopy full([&](const fs::path& from, const fs::path& to) {
      if (++copies > 2) throw fs::filesystem_error("write", to, std::make_error_code(std::errc::no_space_on_device));
      listwright_backup::ScopedCopy real({});
      listwright_backup::copy_contents(from, to);
    });
    EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), options(dir.file("b2"))); }),
              "backup_failed");
  }
  before.expect_same();
  {
    // The disk fills up while the new database is written: the write is
    // uncertain, the backup goes back, nothing of the half-written file remains.
    cipherdb::ScopedFileWriter full([](const fs::path& path, std::string_view bytes) {
      audio_fixtures::write_file(path, bytes.substr(0, bytes.size() / 2));
      throw fs::filesystem_error("write", path, std::make_error_code(std::errc::no_space_on_device));
    });
    EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), options(dir.file("b3"))); }),
              "verify_failed");
  }
  before.expect_same();
  expect_backup_intact(dir.file("b3"), before.bytes);
  EXPECT_FALSE(fs::exists(dir.file("lib/master.db.zelto-tmp")));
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
    if (fs::exists(backups)) expect_backup_intact(backups, before.bytes);
  }
}

TEST(RekordboxWrite, ReadBackProblemsRestoreTheBackup) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path db = rfx::make_library(dir.file("lib"), 3);
  const Before before(db);
  auto opts = options(dir.file("backups"));
  int opened = 0;
  // The read-back's session sees no playlist file: a problem.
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
    rm::FileState written_state() const override { return s->written_state(); }
  };
  opts.open_db = [&](const fs::path& p) -> std::unique_ptr<rm::Session> {
    auto real = rm::open(p, closed());
    if (++opened < 3) return real;
    auto wrapped = std::make_unique<NoFile>();
    wrapped->s = std::move(real);
    return wrapped;
  };
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), opts); }), "verify_failed");
  before.expect_same();
  expect_backup_intact(dir.file("backups"), before.bytes);

  // rekordbox writes after our commit: the restore would take their work back, so it is refused.
  auto late = options(dir.file("backups2"));
  late.open_db = opts.open_db;
  opened = 0;
  late.step_hook = [&](std::string_view step) {
    if (step != "close") return;
    audio_fixtures::write_file(dir.file("lib/master.db-shm"), "theirs");
  };
  EXPECT_EQ(code_of([&] { rl::write_rekordbox_playlist(db, "Set", tracks(2), late); }), "library_busy");
  EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Set"}));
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
