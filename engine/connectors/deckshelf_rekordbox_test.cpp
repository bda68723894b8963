#include "connectors/deckshelf_rekordbox.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/digest.hpp"
#include "core/platform.hpp"
#include "testutil/anlz_fixtures.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/library_fixtures.hpp"
#include "writers/snapshot_folder.hpp"

namespace {

namespace fs = std::filesystem;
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

TEST(RekordboxSnapshots, SweepRemovesOnlyOldSnapshotFolders) {
  TempDir base;
  std::vector<std::string> warnings;
  deckshelf::ScopedPlatformSeams seams({{}, [&](const std::string& m) { warnings.push_back(m); }});
  auto age = [](const fs::path& p, int seconds) {
    const auto t = fs::last_write_time(p) - std::chrono::seconds(seconds);
    fs::last_write_time(p, t);
  };
  fs::create_directories(base.file("zelto-rb-old") / "inner");
  audio_fixtures::write_file(base.file("zelto-rb-old") / "inner" / "master.db", "x");
  fs::create_directories(base.file("zelto-rb-new"));
  fs::create_directories(base.file("other-old"));
  audio_fixtures::write_file(base.file("zelto-rb-file"), "x");
  TempDir outside;
  fs::create_directories(outside.file("target"));
  audio_fixtures::write_file(outside.file("target") / "keep", "x");
  fs::create_symlink(outside.file("target"), base.file("zelto-rb-link"));
  fs::create_symlink(outside.file("target"), base.file("zelto-rb-old") / "inner" / "link");
  // A writer's dry run that still holds its snapshot, long as it has taken.
  const snapshot_folder::Held held(base.path(), "zelto-rb-write-1-");
  audio_fixtures::write_file(held.path() / "master.db", "x");
  age(held.path(), 7200);
  age(base.file("zelto-rb-old"), 7200);
  age(base.file("other-old"), 7200);
  age(base.file("zelto-rb-file"), 7200);
  age(outside.file("target"), 7200);
  deckshelf::_sweep_stale_rekordbox_snapshots(base.path());
  EXPECT_FALSE(fs::exists(base.file("zelto-rb-old")));
  EXPECT_TRUE(fs::exists(base.file("zelto-rb-new")));
  EXPECT_TRUE(fs::exists(held.path() / "master.db"));
  EXPECT_TRUE(fs::exists(base.file("other-old")));
  EXPECT_TRUE(fs::exists(base.file("zelto-rb-file")));
  EXPECT_TRUE(fs::exists(outside.file("target") / "keep"));  // links are never followed
  ASSERT_EQ(warnings.size(), 1u);                            // the old link itself cannot be swept
  EXPECT_EQ(warnings[0].rfind("No se pudo barrer el snapshot huérfano " + base.file("zelto-rb-link").string(), 0), 0u);
  warnings.clear();
  deckshelf::_sweep_stale_rekordbox_snapshots(base.file("missing"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Falló el barrido de snapshots Rekordbox en " + base.file("missing").string() + ": ", 0), 0u);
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
  fs::create_directories(rb.tmp.file("zelto-rb-stale"));
  fs::last_write_time(rb.tmp.file("zelto-rb-stale"), fs::last_write_time(rb.tmp.path()) - std::chrono::hours(2));
  LibraryGuard guard(rb.folder);

  std::vector<std::shared_ptr<const deckshelf::MasterMap>> seen(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = deckshelf::_load_rekordbox_master_cache(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : seen) EXPECT_EQ(m.get(), seen[0].get());  // one fill, seen whole by every caller
  EXPECT_TRUE(deckshelf::_REKORDBOX_SNAPSHOT_SWEEP_DONE());
  EXPECT_FALSE(fs::exists(rb.tmp.file("zelto-rb-stale")));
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
  fs::create_directories(rb.tmp.file("zelto-rb-stale2"));
  fs::last_write_time(rb.tmp.file("zelto-rb-stale2"), fs::last_write_time(rb.tmp.path()) - std::chrono::hours(2));
  EXPECT_EQ(deckshelf::_load_rekordbox_master_cache().get(), seen[0].get());
  EXPECT_TRUE(fs::exists(rb.tmp.file("zelto-rb-stale2")));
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
  const fs::path folder = deckshelf::_make_snapshot_folder();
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
  fs::remove_all(folder);
}

}  // namespace
