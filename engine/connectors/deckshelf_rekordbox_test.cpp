#include "connectors/deckshelf_rekordbox.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/digest.hpp"
#include "core/platform.hpp"
#include "core/subprocess.hpp"
#include "core/snapshot_folder.hpp"
#include "testutil/anlz_fixtures.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using deckbridge::ConnectorRecord;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;
using library_fixtures::count_entries_with_prefix;
using library_fixtures::LibraryGuard;

constexpr char kKey[] = "test-only library key";

const char kSchema[] =
    "CREATE TABLE DjmdKey(ID INTEGER PRIMARY KEY, ScaleName TEXT);"
    "INSERT INTO DjmdKey VALUES (1, 'Am'), (2, '8A'), (3, 'F#m');"
    "CREATE TABLE DjmdContent(ID INTEGER PRIMARY KEY, FolderPath TEXT, BPM INTEGER, KeyID INTEGER, FileSize INTEGER,"
    " Length INTEGER);";

// A rekordbox folder under a temporary HOME with an encrypted master.db, the
// key and fast cipher settings in the environment, and a private TMPDIR in
// which snapshot folders can be counted.
struct RekordboxHome {
  TempDir home, tmp;
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv t{"TMPDIR", tmp.path().string()};
  ScopedEnv key{"ZELTO_REKORDBOX_KEY", std::string(kKey)};
  ScopedEnv key_file{"ZELTO_REKORDBOX_KEY_FILE", std::nullopt};
  ScopedEnv iter{"ZELTO_REKORDBOX_KDF_ITER", std::string("2")};
  fs::path folder = home.path() / "Library" / "Pioneer" / "rekordbox";
  fs::path master = folder / "master.db";

  RekordboxHome() { fs::create_directories(folder); }
  void write_master(const std::string& sql, const std::string& key = kKey) const {
    cipher_fixtures::write_database(master, sql, key, cipher_fixtures::fast_settings());
  }
  int snapshots() const { return count_entries_with_prefix(tmp.path(), "zelto-rb-"); }
};

std::string failure_code(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const deckbridge::ConnectorProbeFailure& e) {
    return e.code();
  } catch (const deckbridge::StoreSqliteError&) {
    return "sqlite";
  } catch (const fs::filesystem_error&) {
    return "os";
  } catch (const deckbridge::ModuleLoadError&) {
    return "module";
  }
  return "none";
}

TEST(RekordboxDiscovery, Candidates) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  const fs::path a = home.path() / "Library/Pioneer/rekordbox/master.db";
  const fs::path b = home.path() / "Library/Application Support/Pioneer/rekordbox/master.db";
  EXPECT_EQ(deckshelf::_rekordbox_master_candidates(), (std::vector<fs::path>{a, b}));
  EXPECT_EQ(deckshelf::_rekordbox_gridfile_candidates(),
            (std::vector<fs::path>{a.parent_path() / "networkAnalyze6.db", b.parent_path() / "networkAnalyze6.db"}));
  EXPECT_EQ(deckshelf::discover_rekordbox_store(std::vector<fs::path>{}), std::nullopt);
  fs::create_directories(b.parent_path());
  audio_fixtures::write_file(b, "x");
  EXPECT_EQ(deckshelf::discover_rekordbox_store(), b);
  fs::create_directories(a.parent_path());
  audio_fixtures::write_file(a, "x");
  EXPECT_EQ(deckshelf::discover_rekordbox_store(std::vector<fs::path>{}), a);
  EXPECT_EQ(deckshelf::discover_rekordbox_store(std::vector<fs::path>{home.file("none")}), std::nullopt);
  platform::ScopedOverride win("win32");
  ScopedEnv appdata("APPDATA", "");
  EXPECT_EQ(deckshelf::_rekordbox_master_candidates(),
            std::vector<fs::path>{home.path() / "AppData/Roaming/Pioneer/rekordbox/master.db"});
}

TEST(RekordboxReadiness, CountsAndCleansUp) {
  RekordboxHome rb;
  struct Case {
    const char* name;
    std::string rows;
    std::pair<std::int64_t, bool> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {0, false}},
      {"null paths", "INSERT INTO DjmdContent(FolderPath) VALUES (NULL),(NULL);", {0, true}},
      {"any non-null counts",
       "INSERT INTO DjmdContent(FolderPath) VALUES ('/m/a.mp3'),(''),('tidal://1'),(NULL);", {3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rb.write_master(std::string(kSchema) + c.rows);
    LibraryGuard guard(rb.folder);
    EXPECT_EQ(deckshelf::probe_rekordbox_readiness(rb.master), c.want);
    EXPECT_EQ(rb.snapshots(), 0);
    guard.expect_unchanged();
  }
}

TEST(RekordboxReadiness, FailuresAreClassifiedAndLeaveNoSnapshot) {
  RekordboxHome rb;
  rb.write_master(std::string(kSchema) + "INSERT INTO DjmdContent(FolderPath) VALUES ('/m/a.mp3');");
  LibraryGuard guard(rb.folder);
  {
    ScopedEnv wrong("ZELTO_REKORDBOX_KEY", std::string("wrong"));
    EXPECT_EQ(failure_code([&] { deckshelf::probe_rekordbox_readiness(rb.master); }), "unlock_failed");
  }
  {
    // No key configured anywhere.
    ScopedEnv none("ZELTO_REKORDBOX_KEY", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", rb.tmp.path().string());
    EXPECT_EQ(failure_code([&] { deckshelf::probe_rekordbox_readiness(rb.master); }), "unlock_failed");
  }
  {
    ScopedEnv slow("ZELTO_REKORDBOX_KDF_ITER", std::string("3"));
    EXPECT_EQ(failure_code([&] { deckshelf::probe_rekordbox_readiness(rb.master); }), "unlock_failed");
  }
  EXPECT_EQ(failure_code([&] { deckshelf::probe_rekordbox_readiness(rb.folder / "missing.db"); }), "os");
  // The access layer cannot be bound: nothing is made on disk.
  {
    deckshelf::ScopedMasterApi missing([]() -> deckshelf::MasterApi {
      throw deckbridge::ModuleLoadError(std::string("deckshelf"), "library access layer unavailable");
    });
    EXPECT_EQ(failure_code([&] { deckshelf::probe_rekordbox_readiness(rb.master); }), "module");
  }
  EXPECT_EQ(rb.snapshots(), 0);
  guard.expect_unchanged();
  // A library without the content table, or without its path column.
  for (const char* sql : {"CREATE TABLE Other(a);", "CREATE TABLE DjmdContent(ID INTEGER, BPM INTEGER);"}) {
    rb.write_master(sql);
    EXPECT_EQ(failure_code([&] { deckshelf::probe_rekordbox_readiness(rb.master); }), "unsupported_schema") << sql;
    EXPECT_EQ(failure_code([&] { deckshelf::load_rekordbox_records(rb.master); }), "unsupported_schema") << sql;
  }
  // A plain (unencrypted) database or any other file cannot be unlocked.
  library_fixtures::make_sqlite(rb.master, "CREATE TABLE DjmdContent(FolderPath TEXT);");
  EXPECT_EQ(failure_code([&] { deckshelf::probe_rekordbox_readiness(rb.master); }), "unlock_failed");
  EXPECT_EQ(failure_code([&] { deckshelf::load_rekordbox_records(rb.master); }), "unlock_failed");
  EXPECT_EQ(rb.snapshots(), 0);
}

std::string grid_file(unsigned tempo_a, unsigned tempo_b) {
  return anlz_fixtures::file({anlz_fixtures::pqtz({{1, tempo_a, 0}, {2, tempo_b, 500}, {3, tempo_a, 1000}})});
}

TEST(RekordboxRecords, RowsBecomeRecordsWithAnalysisTempos) {
  RekordboxHome rb;
  const fs::path anlz_dir = rb.folder / "share";
  fs::create_directories(anlz_dir);
  const fs::path grid = anlz_dir / "a.DAT";
  const fs::path variable = anlz_dir / "v.DAT";
  audio_fixtures::write_file(grid, grid_file(12400, 12400));
  audio_fixtures::write_file(variable, grid_file(12400, 12500));
  rb.write_master(std::string(kSchema) +
                  "INSERT INTO DjmdContent(FolderPath, BPM, KeyID, FileSize, Length) VALUES"
                  " ('/m/a.mp3', 12800, 2, 5000, 215),"                   // database tempo, key 8A
                  " ('/m/b.mp3', 0, 1, 0, 0),"                            // key only (Am = 8A)
                  " ('/m/c.mp3', 35000, NULL, NULL, 86400),"              // analysis tempo, no key
                  " ('/m/d.mp3', NULL, 3, NULL, NULL),"                   // variable grid: key only
                  " ('/m/e.mp3', NULL, NULL, NULL, NULL),"                // nothing: dropped
                  " ('file:///m/f%20g.mp3', 12345, NULL, -1, 215.4),"
                  " ('tidal://x', 12800, 2, NULL, NULL),"                 // streaming: skipped
                  " ('', 12800, 2, NULL, NULL),"
                  " (NULL, 12800, 2, NULL, NULL),"
                  " ('/m/a.mp3', 12900, NULL, NULL, NULL);");            // duplicate path kept
  library_fixtures::make_sqlite(rb.folder / "networkAnalyze6.db",
                                "CREATE TABLE manage_tbl(SongFilePath TEXT, AnalyzeFilePath TEXT);"
                                "INSERT INTO manage_tbl VALUES ('/m/c.mp3', '" + grid.string() + "'),"
                                " ('/m/c.mp3', '" + variable.string() + "'),"
                                " ('/m/d.mp3', '" + variable.string() + "'), ('/m/e.mp3', ''),"
                                " ('/m/b.mp3', '" + grid.string() + "');");
  LibraryGuard guard(rb.home.path());
  const auto records = deckshelf::load_rekordbox_records(rb.master, rb.folder / "networkAnalyze6.db", "darwin");
  EXPECT_EQ(rb.snapshots(), 0);
  guard.expect_unchanged();

  const std::string m = deckshelf::kRekordboxMasterSource;
  const std::optional<std::string> no;
  struct stat st {};
  ASSERT_EQ(::stat(grid.c_str(), &st), 0);
  deckbridge::ConnectorDependency dep;
  dep.path = grid.string();
  dep.size_bytes = st.st_size;
  dep.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  dep.sha256 = "sha256:" + digest::sha256_hex(grid_file(12400, 12400));
  const std::vector<ConnectorRecord> expected = {
      {"/m/a.mp3", 128.0, "8A", 5000, 215000, std::nullopt, m, m, {}},
      {"/m/b.mp3", 124.0, "8A", std::nullopt, std::nullopt, std::nullopt, "rekordbox-gridfile", m, {dep}},
      {"/m/c.mp3", 124.0, no, std::nullopt, std::nullopt, std::nullopt, "rekordbox-gridfile", no, {dep}},
      {"/m/d.mp3", std::nullopt, "11A", std::nullopt, std::nullopt, std::nullopt, no, m, {}},
      {"/m/f g.mp3", 123.45, no, std::nullopt, 215400, std::nullopt, m, no, {}},
      {"/m/a.mp3", 129.0, no, std::nullopt, std::nullopt, std::nullopt, m, no, {}},
  };
  EXPECT_EQ(records, expected);
  EXPECT_EQ(deckshelf::load_rekordbox_records(rb.master, std::nullopt, "darwin").size(), 5u);  // no analysis tempos
}

TEST(RekordboxRecords, WriteAheadLogIsPartOfTheLibrary) {
  RekordboxHome rb;
  const auto s = cipher_fixtures::fast_settings();
  const std::string base = std::string(kSchema) + "INSERT INTO DjmdContent(FolderPath, BPM) VALUES ('/m/a.mp3', 12000);";
  cipher_fixtures::write_database(
      rb.master, base, kKey, s,
      std::string("UPDATE DjmdContent SET BPM = 13000; INSERT INTO DjmdContent(FolderPath, BPM) VALUES ('/m/b.mp3', 14000);"));
  ASSERT_TRUE(fs::exists(rb.folder / "master.db-wal"));
  LibraryGuard guard(rb.folder);
  const auto records = deckshelf::load_rekordbox_records(rb.master, std::nullopt, "darwin");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].bpm, 130.0);
  EXPECT_EQ(records[1].path, "/m/b.mp3");
  EXPECT_EQ(deckshelf::probe_rekordbox_readiness(rb.master), (std::pair<std::int64_t, bool>{2, true}));
  guard.expect_unchanged();
  EXPECT_EQ(rb.snapshots(), 0);
}

TEST(RekordboxRecords, DamagedAnalysisCatalogueFailsOnlyWhenItIsNeeded) {
  RekordboxHome rb;
  audio_fixtures::write_file(rb.folder / "networkAnalyze6.db", std::string(4096, 'q'));
  rb.write_master(std::string(kSchema) + "INSERT INTO DjmdContent(FolderPath, BPM) VALUES ('/m/a.mp3', 12000);");
  EXPECT_EQ(deckshelf::load_rekordbox_records(rb.master, rb.folder / "networkAnalyze6.db", "darwin").size(), 1u);
  rb.write_master(std::string(kSchema) + "INSERT INTO DjmdContent(FolderPath, BPM) VALUES ('/m/a.mp3', 0);");
  EXPECT_EQ(failure_code([&] { deckshelf::load_rekordbox_records(rb.master, rb.folder / "networkAnalyze6.db", "darwin"); }),
            "sqlite");
  EXPECT_EQ(failure_code([&] { deckshelf::load_rekordbox_records(rb.master, rb.folder / "missing.db", "darwin"); }),
            "sqlite");
  EXPECT_EQ(rb.snapshots(), 0);
}

TEST(RekordboxGridfile, ReadsOneFileWithItsDependency) {
  TempDir dir;
  const fs::path good = dir.file("good.DAT"), var = dir.file("var.DAT");
  audio_fixtures::write_file(good, grid_file(12800, 12800));
  audio_fixtures::write_file(var, grid_file(12800, 12900));
  EXPECT_EQ(deckshelf::_read_rekordbox_gridfile_bpm(good), 128.0);
  EXPECT_EQ(deckshelf::_read_rekordbox_gridfile_bpm(var), std::nullopt);
  EXPECT_EQ(deckshelf::_read_rekordbox_gridfile_bpm(dir.file("missing")), std::nullopt);
  auto [bpm, deps] = deckshelf::_read_rekordbox_gridfile_dependency(good);
  EXPECT_EQ(bpm, 128.0);
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps[0].size_bytes, static_cast<std::int64_t>(fs::file_size(good)));
  EXPECT_EQ(deps[0].sha256, "sha256:" + digest::sha256_file(good));
  EXPECT_EQ(deps[0].role, "anlz-bpm");
  for (const fs::path& none : {var, dir.file("missing"), dir.path()}) {
    auto r = deckshelf::_read_rekordbox_gridfile_dependency(none);
    EXPECT_FALSE(r.first);
    EXPECT_TRUE(r.second.empty());
  }
  // A FIFO named as an analysis file is refused at once, not read forever.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(deckshelf::_read_rekordbox_gridfile_bpm(dir.file("fifo")), std::nullopt);
  EXPECT_FALSE(deckshelf::_read_rekordbox_gridfile_dependency(dir.file("fifo")).first);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A reader that stands still with its snapshot of the library made, in a
// child process, until it is killed: the child, once its snapshot is
// whole and opened.
pid_t reader_standing_still(const RekordboxHome& rb) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    const deckshelf::MasterApi real = deckshelf::rekordbox_master_api();
    deckshelf::ScopedMasterApi api([&] {
      deckshelf::MasterApi a = real;
      a.open = [&](const fs::path&, bool) -> std::unique_ptr<deckshelf::MasterHandle> {
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();  // stands still with the snapshot made, until killed
      };
      return a;
    });
    try {
      deckshelf::load_rekordbox_records(rb.master);
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  pollfd wait_for{ready[0], POLLIN, 0};
  const bool made = child > 0 && ::poll(&wait_for, 1, 60'000) == 1 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!made && child > 0) {
    int status = 0;
    if (::kill(child, SIGKILL) == 0) ::waitpid(child, &status, 0);
  }
  return made ? child : -1;
}

// What a reader killed, or cut off in its clean-up, left in the temporary
// folder goes once it is an hour old and no reader holds it; only such a
// folder: a live reader's (of another process, held however old), a
// writer's, and anything of the DJ's or another user's of such a name stay.
TEST(RekordboxSnapshots, SweepRemovesOnlyTheSnapshotsReadersLeft) {
  RekordboxHome rb;
  rb.write_master(std::string(kSchema) + "INSERT INTO DjmdContent(FolderPath) VALUES ('/m/a.mp3');");
  std::vector<std::string> warnings;
  deckshelf::ScopedPlatformSeams seams({{}, [&](const std::string& m) { warnings.push_back(m); }});
  const fs::path tmp = rb.tmp.path();
  const auto hours_ago = [](const fs::path& p, int hours) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(hours));
  };
  const auto snapshot_like = [](const fs::path& p, fs::perms mode, const std::vector<std::string>& files) {
    fs::create_directories(p);
    for (const std::string& f : files) audio_fixtures::write_file(p / f, "a copy");
    fs::permissions(p, mode);
  };
  const std::vector<std::string> copies = {"master.db", "master.db-wal", "master.db-shm", "master.db-journal"};
  TempDir outside;
  snapshot_like(outside.file("target"), fs::perms::owner_all, {"master.db"});

  struct Reaped {
    std::vector<pid_t> pids;
    ~Reaped() {
      for (pid_t pid : pids) {
        int status = 0;
        if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, &status, 0);
      }
    }
  } reaped;
  const pid_t live = reader_standing_still(rb);
  ASSERT_GT(live, 0) << "the live reader never made its snapshot";
  reaped.pids.push_back(live);
  const pid_t killed = reader_standing_still(rb);
  ASSERT_GT(killed, 0) << "the killed reader never made its snapshot";
  reaped.pids.push_back(killed);
  std::vector<fs::path> readers;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().starts_with(deckshelf::kSnapshotPrefix)) readers.push_back(e.path());
  ASSERT_EQ(readers.size(), 2u);
  ::kill(killed, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  reaped.pids.pop_back();
  // Which folder the killed reader left: the one nobody holds.
  const bool first_held = !snapshot_folder::hold(readers[0]).valid();
  const fs::path live_snapshot = readers[first_held ? 0 : 1], killed_snapshot = readers[first_held ? 1 : 0];
  ASSERT_FALSE(snapshot_folder::hold(live_snapshot).valid());
  const snapshot_folder::Held writer(tmp, "zelto-rb-write-1-");

  struct Row {
    const char* what;
    fs::path path;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"a killed reader's snapshot, two hours old", killed_snapshot, true},
      {"a snapshot left by a failed clean-up", tmp / "zelto-rb-Old123", true},
      {"a live reader's snapshot, three hours old", live_snapshot, false},
      {"a snapshot of a moment ago", tmp / "zelto-rb-New123", false},
      {"the DJ's folder, open to reading", tmp / "zelto-rb-Mine01", false},
      {"the DJ's folder, holding a file no snapshot holds", tmp / "zelto-rb-Mine02", false},
      {"the DJ's folder, holding a folder", tmp / "zelto-rb-Mine03", false},
      {"another user's folder", tmp / "zelto-rb-Them01", false},
      {"a link to a folder like a snapshot", tmp / "zelto-rb-Link01", false},
      {"a file", tmp / "zelto-rb-File01", false},
      {"a name of another form", tmp / "zelto-rb-old", false},
      {"a writer's live snapshot", writer.path(), false},
      {"a writer's snapshot, the writer's to sweep", tmp / "zelto-rb-write-1-Abc123", false},
  };
  snapshot_like(tmp / "zelto-rb-Old123", fs::perms::owner_all, copies);
  snapshot_like(tmp / "zelto-rb-New123", fs::perms::owner_all, copies);
  snapshot_like(tmp / "zelto-rb-Mine01", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec,
                {"master.db"});
  snapshot_like(tmp / "zelto-rb-Mine02", fs::perms::owner_all, {"master.db", "notes.txt"});
  snapshot_like(tmp / "zelto-rb-Mine03", fs::perms::owner_all, {});
  snapshot_like(tmp / "zelto-rb-Mine03" / "master.db", fs::perms::owner_all, {});
  snapshot_like(tmp / "zelto-rb-Them01", fs::perms::owner_all, {"master.db"});
  ASSERT_EQ(::lchown((tmp / "zelto-rb-Them01" / "master.db").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::lchown((tmp / "zelto-rb-Them01").c_str(), 4242, 4242), 0);
  fs::create_directory_symlink(outside.file("target"), tmp / "zelto-rb-Link01");
  audio_fixtures::write_file(tmp / "zelto-rb-File01", "x");
  snapshot_like(tmp / "zelto-rb-old", fs::perms::owner_all, {"master.db"});
  audio_fixtures::write_file(writer.path() / "master.db", "a copy");
  snapshot_like(tmp / "zelto-rb-write-1-Abc123", fs::perms::owner_all, {"master.db"});
  for (const Row& row : rows)
    if (row.path.filename() != "zelto-rb-New123" && row.path.filename() != "zelto-rb-Link01")
      hours_ago(row.path, row.path == live_snapshot ? 3 : row.path == writer.path() || !row.removed ? 72 : 2);
  hours_ago(outside.file("target"), 2);

  deckshelf::_sweep_stale_rekordbox_snapshots(tmp);
  for (const Row& row : rows)
    EXPECT_EQ(fs::exists(fs::symlink_status(row.path)), !row.removed) << row.what;
  EXPECT_TRUE(fs::exists(live_snapshot / "master.db"));
  EXPECT_TRUE(fs::exists(tmp / "zelto-rb-Mine02" / "notes.txt"));
  EXPECT_TRUE(fs::exists(outside.file("target") / "master.db"));  // links are never followed
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  // Once the live reader is gone too, its snapshot is a leftover like any.
  ::kill(live, SIGKILL);
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  reaped.pids.clear();
  deckshelf::_sweep_stale_rekordbox_snapshots(tmp);
  EXPECT_FALSE(fs::exists(live_snapshot));

  deckshelf::_sweep_stale_rekordbox_snapshots(rb.tmp.file("missing"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Falló el barrido de snapshots Rekordbox en " + rb.tmp.file("missing").string() + ": ", 0),
            0u);
}

// In a temporary folder others may change without the sticky bit (open to
// all, or to a group both users are in), another user (uid 65534, for
// real) gives the DJ's own folder holding a copy of the library a reader's
// snapshot name: the sweep leaves it whole, and still takes the snapshot a
// killed reader left there, which bears the program's mark.
TEST(RekordboxSnapshots, TheSweepLeavesAFolderAnotherUserRenamedAndTakesAKilledReadersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start a second user";
  const struct {
    const char* what;
    mode_t mode;
    const char* groups;  // setpriv's option for the other user's groups
  } places[] = {{"open to all", 0777, "--clear-groups"}, {"open to a group both users are in", 02775, "--groups=4343"}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.what);
    RekordboxHome rb;
    rb.write_master(std::string(kSchema) + "INSERT INTO DjmdContent(FolderPath) VALUES ('/m/a.mp3');");
    const fs::path tmp = rb.tmp.path();
    ASSERT_EQ(::chown(tmp.c_str(), 0, 4343), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), place.mode), 0);
    const pid_t killed = reader_standing_still(rb);
    ASSERT_GT(killed, 0) << "the reader never made its snapshot";
    ::kill(killed, SIGKILL);
    ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with(deckshelf::kSnapshotPrefix)) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);

    const fs::path mine = tmp / "library copy";
    fs::create_directory(mine);
    audio_fixtures::write_file(mine / "master.db", "the DJ's own copy");
    ASSERT_EQ(::chmod(mine.c_str(), 0700), 0);
    const fs::path renamed = tmp / "zelto-rb-a1b2c3";
    const auto moved = subprocess::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", place.groups, "--",
                                        "/bin/mv", "-T", mine.string(), renamed.string()});
    ASSERT_TRUE(moved.ok()) << moved.err;
    for (const fs::path& p : {left[0], renamed}) fs::last_write_time(p, fs::file_time_type::clock::now() - 2h);

    deckshelf::_sweep_stale_rekordbox_snapshots(tmp);
    EXPECT_FALSE(fs::exists(left[0])) << "the killed reader's snapshot";
    EXPECT_EQ(djay_library_fixtures::file_bytes(renamed / "master.db"), "the DJ's own copy");
  }
}

TEST(RekordboxMasterCache, FillsOnceAndAnswersCopies) {
  RekordboxHome rb;
  deckshelf::_reset_rekordbox_master_cache();
  rb.write_master(std::string(kSchema) +
                  "INSERT INTO DjmdContent(FolderPath, BPM, KeyID) VALUES"
                  " ('/M/Track.MP3', 12800, 2), ('/m/key.mp3', 0, 1), ('/m/none.mp3', 0, NULL), ('', 12000, 1),"
                  " ('/m/dup.mp3', 12000, NULL), ('/m/DUP.mp3', 12100, 3), ('/m/dup.mp3', NULL, NULL),"
                  " ('tidal://x', 12000, NULL);");
  // Stale snapshot of an earlier process: swept by the first load only.
  const auto stale = [&](const char* name) {
    fs::create_directories(rb.tmp.file(name));
    fs::permissions(rb.tmp.file(name), fs::perms::owner_all);
    fs::last_write_time(rb.tmp.file(name), fs::last_write_time(rb.tmp.path()) - std::chrono::hours(2));
  };
  stale("zelto-rb-Stale1");
  LibraryGuard guard(rb.folder);

  std::vector<std::shared_ptr<const deckshelf::MasterMap>> seen(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = deckshelf::_load_rekordbox_master_cache(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : seen) EXPECT_EQ(m.get(), seen[0].get());  // one fill, seen whole by every caller
  EXPECT_TRUE(deckshelf::_REKORDBOX_SNAPSHOT_SWEEP_DONE());
  EXPECT_FALSE(fs::exists(rb.tmp.file("zelto-rb-Stale1")));
  EXPECT_EQ(rb.snapshots(), 0);
  guard.expect_unchanged();

  const auto& map = *seen[0];
  EXPECT_EQ(map.size(), 4u);
  using R = deckshelf::LibraryResult;
  const std::string m = deckshelf::kRekordboxMasterSource;
  EXPECT_EQ(map.at("/m/track.mp3"), (R{128.0, m, std::nullopt, "8A", m}));
  EXPECT_EQ(map.at("/m/key.mp3"), (R{std::nullopt, std::nullopt, std::nullopt, "8A", m}));
  EXPECT_EQ(map.at("/m/dup.mp3"), (R{121.0, m, std::nullopt, "11A", m}));
  EXPECT_EQ(map.at(deckshelf::_canonical_match_path("tidal://x")), (R{120.0, m}));
  EXPECT_EQ(deckshelf::_query_rekordbox_master_db("/m/./TRACK.mp3").bpm, 128.0);
  EXPECT_TRUE(deckshelf::_query_rekordbox_master_db("/m/Track - 5A.mp3").empty());

  // Later calls never read the disk again, even with the library gone.
  fs::remove(rb.master);
  stale("zelto-rb-Stale2");
  EXPECT_EQ(deckshelf::_load_rekordbox_master_cache().get(), seen[0].get());
  EXPECT_TRUE(fs::exists(rb.tmp.file("zelto-rb-Stale2")));
  deckshelf::_reset_rekordbox_master_cache();
}

TEST(RekordboxMasterCache, NoLibraryOrNoAccessLayerGivesAnEmptyMapAndNoFolder) {
  RekordboxHome rb;
  deckshelf::_reset_rekordbox_master_cache();
  EXPECT_TRUE(deckshelf::_load_rekordbox_master_cache()->empty());
  EXPECT_EQ(rb.snapshots(), 0);
  deckshelf::_reset_rekordbox_master_cache();
  rb.write_master(std::string(kSchema) + "INSERT INTO DjmdContent(FolderPath, BPM) VALUES ('/m/a.mp3', 12000);");
  {
    deckshelf::ScopedMasterApi missing([]() -> deckshelf::MasterApi {
      throw deckbridge::ModuleLoadError(std::string("deckshelf"), "library access layer unavailable");
    });
    EXPECT_TRUE(deckshelf::_load_rekordbox_master_cache()->empty());
    EXPECT_EQ(rb.snapshots(), 0);
  }
  deckshelf::_reset_rekordbox_master_cache();
  {
    ScopedEnv wrong("ZELTO_REKORDBOX_KEY", std::string("wrong"));
    EXPECT_TRUE(deckshelf::_load_rekordbox_master_cache()->empty());
    EXPECT_EQ(rb.snapshots(), 0);
  }
  deckshelf::_reset_rekordbox_master_cache();
}

}  // namespace

namespace {

TEST(RekordboxSnapshots, PrivateFolderHoldsCopiesWithTheirTimes) {
  TempDir live, tmp;
  ScopedEnv t("TMPDIR", tmp.path().string());
  // No connection has it open: the files are copied as they lie, the log
  // too, but not an index that nobody holds (SQLite rebuilds it from the log).
  audio_fixtures::write_file(live.file("master.db"), "db bytes");
  audio_fixtures::write_file(live.file("master.db-wal"), "wal bytes");
  audio_fixtures::write_file(live.file("master.db-shm"), "shm bytes");
  ::chmod(live.file("master.db").c_str(), 0640);
  fs::last_write_time(live.file("master.db"), fs::last_write_time(live.file("master.db")) - std::chrono::hours(30));
  const snapshot_folder::Held held = deckshelf::_make_snapshot_folder();
  const fs::path folder = held.path();
  EXPECT_EQ(folder.parent_path(), tmp.path());
  EXPECT_EQ(folder.filename().string().rfind("zelto-rb-", 0), 0u);
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  LibraryGuard guard(live.path());
  const fs::path copy = deckshelf::_copy_library_into(live.file("master.db"), folder);
  guard.expect_unchanged();
  EXPECT_EQ(copy, folder / "master.db");
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(live.file("master.db")));
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::status(live.file("master.db")).permissions() & fs::perms::all);
  EXPECT_EQ(djay_library_fixtures::file_bytes(folder / "master.db-wal"), "wal bytes");
  EXPECT_FALSE(fs::exists(folder / "master.db-shm"));
}

}  // namespace
