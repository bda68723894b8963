// The real engine writing playlists into djay Pro's and rekordbox's
// libraries, export after export, and the backups each export makes beside
// the library: the five kept are always those of the five newest exports
// that made one. Exports refused for want of space leave no backup behind;
// the order of the backups does not depend on what the clock says (held in
// one second, or moved back by a change of time zone); a library that the
// writer's own check after a write would refuse is refused before any
// backup is made; so is an export into a library that another program keeps
// busy. None of them pushes a good backup out.
//
// The full disk is a small tmpfs mounted in a mount namespace of this test
// process's own (so a crashed test leaves no mount behind); where mounting is
// not permitted, the fault shim (stop_fixture/fault_shim.cpp) makes the
// backup folder's disk full instead. A clock held in one second is the stop
// shim (stop_fixture/stop_shim.cpp) preloaded into the engine; a change of
// time zone is the engine's TZ.
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/cipherdb.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/peer_connection.hpp"
#include "testutil/sqlcipher_client.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "writers/listwright_backup.hpp"
#include "writers/listwright_sql.hpp"

namespace {

namespace fs = std::filesystem;
namespace dfx = djay_library_fixtures;
namespace rfx = rekordbox_library_fixtures;
using audio_fixtures::TempDir;
using json = nlohmann::json;

// A disk of `bytes` at `dir`: a tmpfs in this process's own mount namespace
// (the engines it starts share it), unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, std::uintmax_t bytes) : dir_(dir) {
    fs::create_directories(dir);
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const std::string size = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = own_namespace && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }

  // Fills the disk until `room` bytes are left.
  void fill(std::uintmax_t room) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
    const std::uintmax_t free = static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
    ASSERT_GT(free, room);
    std::ofstream out(dir_ / "filler", std::ios::binary);
    const std::string block(1 << 16, 'f');
    for (std::uintmax_t left = free - room; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uintmax_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out.close();
  }
  void make_room() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// Every file of a folder (name -> bytes).
std::map<std::string, std::string> folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = dfx::file_bytes(e.path());
  return out;
}

// One export into a library through the real engine; `full` (shim only)
// makes the disk of that folder full for this run; `env` is added to the
// engine's environment.
json run_export(const fs::path& home, const std::string& format, const std::string& name, const fs::path& full = {},
                const std::vector<std::string>& env = {}) {
  const fs::path data = home.parent_path() / "set.json";
  json set = json::array();
  for (int i = 1; i <= 3; ++i)
    set.push_back({{"path", dfx::track_path(i)}, {"title", "t"}, {"bpm", 124.0}, {"camelot", "8A"}, {"energy", 6}});
  std::ofstream(data) << set.dump();
  subprocess::Options o;
  o.timeout = std::chrono::seconds(120);
  o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.string(),
                                   std::string(cipherdb::kKeyEnv) + "=" + rfx::kTestPassphrase,
                                   std::string(cipherdb::kKdfIterationsEnv) + "=2",
                                   "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (!full.empty()) {
    o.env->push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM);
    o.env->push_back("ZELTO_TEST_FAULT_ERRNO=" + std::to_string(ENOSPC));
    o.env->push_back("ZELTO_TEST_FAULT_UNDER=" + full.string());
  }
  o.env->insert(o.env->end(), env.begin(), env.end());
  const auto r = subprocess::run(
      {ZELTO_CLI_PROGRAM, "export", "--data", data.string(), "--format", format, "--name", name, "--folder", "/"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out.empty() ? std::string("null") : r.out, nullptr, false);
}

// The playlists of a djay library copy, read only if it passes SQLite's
// integrity check (an empty or cut-off file does not).
std::optional<std::vector<std::string>> djay_playlists(const fs::path& db) {
  sqlite3* c = nullptr;
  const std::string uri = "file:" + db.string() + "?mode=ro&immutable=1";
  std::optional<std::vector<std::string>> out;
  if (sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok")
      out.emplace();
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(c);
  if (out) out = dfx::playlist_names(db);
  return out;
}

// The root playlists of a rekordbox copy, read with the project's own
// decryption only if the database passes its integrity check.
std::optional<std::vector<std::string>> rekordbox_playlists(const fs::path& db) {
  try {
    if (!rfx::integrity_ok(db)) return std::nullopt;
    return rfx::root_playlists(db);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Writer {
  const char* format;
  const char* disk;      // the folder of the home on the small disk
  const char* library;   // the library's folder, below it
  const char* backups;   // the backup root, below it
  const char* database;  // the database file's name
  std::optional<std::vector<std::string>> (*playlists)(const fs::path&);
};

const Writer kWriters[] = {
    {"djay-playlist", "Music/djay", "djay Media Library.djayMediaLibrary", "zelto-backups", "MediaLibrary.db",
     djay_playlists},
    {"rekordbox-playlist", "Library/Pioneer", "rekordbox", "zelto-rekordbox-backups", "master.db",
     rekordbox_playlists},
};

// Five good exports, six refused on the full disk and one good one once
// there is room again: the five newest good backups remain, each a whole
// library (integrity check passed, the playlists it held then), and nothing
// else is in the backup folder.
TEST(BackupsOnAFullDisk, AFailedBackupNeverPushesOutAGoodOne) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.format);
    rfx::ScopedKey key;
    TempDir dir;
    const fs::path home = dir.file("home");
    SmallDisk disk(home / w.disk, 48u << 20);
    const bool shim = !disk.mounted();
    if (shim) std::cerr << "no tmpfs may be mounted here: the fault shim makes the disk full\n";
    const fs::path library = home / w.disk / w.library;
    const fs::path root = home / w.disk / w.backups;
    const fs::path db = std::string(w.format) == "djay-playlist" ? dfx::make_library(library, 400).db
                                                                  : rfx::make_library(library, 400);
    const std::uintmax_t db_size = fs::file_size(db);
    ASSERT_GT(db_size, 64u << 10);

    std::vector<std::string> names = {"Existing 1"};
    std::vector<std::pair<fs::path, std::vector<std::string>>> good;  // backup folder, playlists it holds
    auto export_good = [&](int n) {
      const json answer = run_export(home, w.format, "Set " + std::to_string(n));
      ASSERT_EQ(answer.value("success", false), true) << answer.dump();
      good.emplace_back(answer.value("backup_dir", ""), names);
      names.push_back("Set " + std::to_string(n));
    };
    for (int n = 1; n <= 5; ++n) export_good(n);

    if (!shim) disk.fill(db_size / 2);  // the copy of the database fails part-way
    const auto library_before = folder_bytes(library);
    for (int n = 0; n < 6; ++n) {
      const json answer = run_export(home, w.format, "Refused", shim ? root : fs::path());
      EXPECT_FALSE(answer.contains("success")) << answer.dump();
      EXPECT_EQ(answer.value("code", ""), "disk_full") << answer.dump();
      const std::string error = answer.value("error", "");
      EXPECT_NE(error.find("No se pudo hacer la copia de seguridad de la biblioteca de "), std::string::npos) << error;
      EXPECT_NE(error.find("no queda espacio en el disco de la carpeta \"" + root.string() + "\""), std::string::npos)
          << error;
      EXPECT_NE(error.find("no se modificó nada."), std::string::npos) << error;
    }
    EXPECT_TRUE(folder_bytes(library) == library_before) << "a refused export changed the library";
    disk.make_room();
    export_good(6);

    std::set<std::string> left, wanted;
    for (const auto& e : fs::directory_iterator(root)) left.insert(e.path().filename().string());
    for (std::size_t i = 1; i < good.size(); ++i) wanted.insert(good[i].first.filename().string());
    EXPECT_EQ(left, wanted) << "the five newest good backups, and nothing else";
    for (std::size_t i = 1; i < good.size(); ++i) {
      SCOPED_TRACE(good[i].first.string());
      EXPECT_EQ(w.playlists(good[i].first / w.database), good[i].second);
    }
  }
}

// A small library of the writer's below the home (djay Pro's in write-ahead-log mode, as djay keeps it).
void make_small_library(const Writer& w, const fs::path& home) {
  const fs::path library = home / w.disk / w.library;
  if (std::string_view(w.format) == "djay-playlist") dfx::make_library(library, 4, 1, dfx::Journal::wal);
  else rfx::make_library(library, 4);
}

using Files = std::map<std::string, std::string>;

// The entries of the backup root that carry a backup's name.
std::set<std::string> named_backups(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (listwright_backup::is_backup_name(name)) out.insert(name);
  }
  return out;
}

TEST(BackupOrder, TheFiveNewestExportsBackupsAreKeptWhateverTheClockSays) {
  const std::string held = std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM;
  const struct {
    const char* what;
    std::function<std::vector<std::string>(int)> env;  // of export n (from 1)
  } clocks[] = {
      // 2026-12-19 11:14:35 UTC, for every export.
      {"a clock held in one second", [&](int) { return std::vector<std::string>{held, "ZELTO_TEST_CLOCK_AT=1797678875"}; }},
      // Local time three hours ahead of UTC for seven exports, then UTC.
      {"a clock moved back by a change of time zone",
       [](int n) { return std::vector<std::string>{n <= 7 ? "TZ=UTC-3" : "TZ=UTC0"}; }},
  };
  constexpr int kExports = 14;
  for (const Writer& w : kWriters) {
    for (const auto& clock : clocks) {
      SCOPED_TRACE(std::string(w.format) + ", " + clock.what);
      rfx::ScopedKey key;
      TempDir dir;
      const fs::path home = dir.file("home");
      make_small_library(w, home);
      const fs::path library = home / w.disk / w.library;
      const fs::path root = home / w.disk / w.backups;
      // Each export's backup holds the library as it was before that export.
      std::vector<std::string> names;
      std::vector<Files> before;
      for (int n = 1; n <= kExports; ++n) {
        before.push_back(dfx::backed_up_files(library));
        const json answer = run_export(home, w.format, "Set " + std::to_string(n), {}, clock.env(n));
        ASSERT_EQ(answer.value("success", false), true) << answer.dump();
        const fs::path made = answer.value("backup_dir", "");
        EXPECT_EQ(made.parent_path(), root);
        EXPECT_TRUE(dfx::backed_up_files(made) == before.back()) << made;
        names.push_back(made.filename().string());
      }
      // Every backup got a name of its own, and the newest five are the ones left.
      EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
      EXPECT_EQ(named_backups(root), std::set<std::string>(names.end() - 5, names.end()));
      for (int n = kExports - 5; n < kExports; ++n) {
        const fs::path kept = root / names[static_cast<std::size_t>(n)];
        EXPECT_TRUE(fs::is_directory(kept) && dfx::backed_up_files(kept) == before[static_cast<std::size_t>(n)]) << kept;
      }
    }
  }
}

// A backup folder made by hand beside the writers' own, whose order record
// is at the edge of what a record holds or past it: every backup made after
// it records a place that is read back as written (never one that would
// read as the oldest), and pruning keeps the five newest the writers made.
TEST(BackupOrder, PlacesStayReadableBesideAHandMadeRecordAtTheEdge) {
  const struct {
    const char* what;
    const char* record;  // the hand-made folder's
    const char* first;   // the place the next backup records
  } rows[] = {
      {"the highest place a record holds", "999999999999999999\n", "999999999999999999\n"},
      {"one below it", "999999999999999998\n", "999999999999999999\n"},
      {"one digit more than a record holds", "1000000000000000000\n", "1\n"},
      {"no number", "newest\n", "1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path root = dir.file("backups");
    fs::create_directories(root / "20240101-000000");
    audio_fixtures::write_file(root / "20240101-000000" / listwright_backup::kOrderFile, row.record);
    int second = 0;
    const listwright_backup::Clock clock = [&] {
      std::tm t{};
      t.tm_year = 126;
      t.tm_mon = 11;
      t.tm_mday = 27;
      t.tm_hour = 10;
      t.tm_sec = second++;
      return t;
    };
    std::vector<std::string> made;
    for (int n = 0; n < 7; ++n) {
      const fs::path backup = listwright_backup::make_backup(root, clock, [&](const fs::path& into) {
        audio_fixtures::write_file(into / "master.db", "copy " + std::to_string(n));
      });
      listwright_backup::prune_backups(root, {backup});
      made.push_back(backup.filename().string());
      const std::string place = dfx::file_bytes(backup / listwright_backup::kOrderFile);
      if (n == 0) {
        EXPECT_EQ(place, row.first);
      }
      // At most 18 digits and a line end: what a record holds.
      EXPECT_TRUE(std::regex_match(place, std::regex("[1-9][0-9]{0,17}\n"))) << place;
    }
    EXPECT_EQ(named_backups(root), std::set<std::string>(made.end() - 5, made.end()));
  }
}

// The backup a writer names for a damaged library is the newest by the
// order the backups took their names, whatever their stamps say, and one
// that holds the library's database; none in a root without such a backup.
TEST(BackupOrder, TheNewestBackupIsTheLastMadeThatHoldsTheDatabase) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, bool>> made;  // (stamp, holds the database), in the order made
    const char* newest;                              // its name, or "" for none
  } rows[] = {
      {"a clock moved back", {{"20261227-100000", true}, {"20261227-090000", true}}, "20261227-090000"},
      {"a clock held in one second", {{"20261227-100000", true}, {"20261227-100000", true}}, "20261227-100000-2"},
      {"the last without the database", {{"20261227-100000", true}, {"20261227-110000", false}}, "20261227-100000"},
      {"none holds the database", {{"20261227-100000", false}}, ""},
      {"no backup", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path root = dir.file("backups");
    for (const auto& [stamp, holds] : row.made) {
      const listwright_backup::Clock clock = [stamp = stamp] {
        std::tm t{};
        strptime(stamp.c_str(), listwright_backup::kStampFormat, &t);
        return t;
      };
      listwright_backup::make_backup(root, clock, [holds = holds](const fs::path& into) {
        audio_fixtures::write_file(into / (holds ? "master.db" : "masterPlaylists6.xml"), "copy");
      });
    }
    const auto newest = listwright_backup::newest_backup(root, "master.db");
    EXPECT_EQ(newest ? newest->filename().string() : "", row.newest);
    if (newest) {
      EXPECT_EQ(newest->parent_path(), root);
    }
  }
}

// Runs SQL on a rekordbox library through SQLCipher, as another program.
void rekordbox_exec(const fs::path& db, const std::string& sql) {
  cipherdb::OpenOptions o;
  o.access = cipherdb::Access::read_write;
  cipherdb::Connection c = cipherdb::Connection::open(db, rfx::kTestPassphrase, rfx::settings(), o);
  c.exec(sql);
}

const char* const kDjayDamaged =
    "La biblioteca de djay Pro está dañada: su base de datos o su índice de búsqueda no pasa la comprobación de "
    "integridad. No se modificó nada ni se hizo una copia de seguridad. Exporta el set como crate, o devuelve a la "
    "biblioteca su copia de seguridad más reciente, que la guarda como estaba antes de la última exportación que la "
    "cambió: cierra djay Pro y todos los programas que usen su biblioteca; después, sin abrir djay Pro, copia los "
    "archivos de la biblioteca que guarda la copia de seguridad (\"MediaLibrary.db\", \"MediaLibrary.db-wal\" y "
    "\"MediaLibrary.db-shm\"), también los vacíos (sustituyen a los de la biblioteca), en \"{library}\": {backup}";
const char* const kRekordboxDamaged =
    "La biblioteca de Rekordbox está dañada: su base de datos (master.db) no pasa la comprobación de integridad; no "
    "se modificó nada. Exporta el set como archivo .m3u8, o devuelve a la biblioteca su copia de seguridad más "
    "reciente, que la guarda como estaba antes de la última exportación que la cambió: cierra Rekordbox y todos los "
    "programas que usen su biblioteca, también su proceso en segundo plano (rekordboxAgent); después, sin abrir "
    "Rekordbox, copia los archivos de la biblioteca que guarda la copia de seguridad (\"master.db\" y "
    "\"masterPlaylists6.xml\"), también los vacíos (sustituyen a los de la biblioteca), en \"{library}\": {backup}";
const char* const kDjayUnsupported =
    "Esta versión de la biblioteca de djay Pro no es compatible; no se modificó nada. Exporta el set como crate.";
const char* const kRekordboxUnsupported =
    "Esta biblioteca de Rekordbox no es compatible; no se modificó nada. Exporta el set como archivo .m3u8.";

// A djay Pro library whose full-text index is damaged or of a form the
// write would leave inconsistent, or which holds view rows at the row ids
// its new records would take; a rekordbox library whose index no longer
// matches its table, whose playlist file cannot take an entry, or whose
// change counter is a view the write cannot change: refused, again and
// again, before any backup, so the backups of the library as it was before
// the damage stay. A damaged library's answer names the newest of them,
// the one the last export made, and what to copy back; done as it says, the
// library is as that backup holds it, and the next export writes.
TEST(BackupOrder, ALibraryTheWriterWouldRefuseAfterItsWriteIsRefusedBeforeAnyBackup) {
  const struct {
    const Writer& writer;
    std::function<void(const fs::path& library)> damage;
    const char* code;
    const char* message;
  } rows[] = {
      {kWriters[0],
       [](const fs::path& library) {
         // The index loses its terms; the indexed texts stay, so every row still reads as before.
         dfx::exec(library / "MediaLibrary.db", "DELETE FROM fts_searchIndex_segdir");
       },
       "library_damaged", kDjayDamaged},
      {kWriters[0],
       [](const fs::path& library) {
         // Rows of the playlists' view at the row ids of records not yet made.
         dfx::exec(library / "MediaLibrary.db",
                   "INSERT INTO view_mediaItemPlaylistsView_map (rowid, pageKey) "
                   "SELECT max(rowid) + 1, 'stray' FROM database2");
       },
       "unsupported_schema", kDjayUnsupported},
      {kWriters[0],
       [](const fs::path& library) {
         // The index kept over a table of its own (external content): sound
         // as it is, inconsistent once a row is added to the index alone.
         dfx::exec(library / "MediaLibrary.db",
                   "CREATE TABLE searchTexts (playlist TEXT);"
                   "INSERT INTO searchTexts (rowid, playlist) SELECT docid, playlist FROM fts_searchIndex;"
                   "DROP TABLE fts_searchIndex;"
                   "CREATE VIRTUAL TABLE fts_searchIndex USING fts4(playlist, content='searchTexts');"
                   "INSERT INTO fts_searchIndex(fts_searchIndex) VALUES('rebuild')");
       },
       "unsupported_schema", kDjayUnsupported},
      {kWriters[1], [](const fs::path& library) { rfx::break_an_index(library / "master.db"); }, "library_damaged",
       kRekordboxDamaged},
      {kWriters[1],
       [](const fs::path& library) { audio_fixtures::write_file(library / "masterPlaylists6.xml", "<MASTER_PLAYLIST"); },
       "unsupported_library", kRekordboxUnsupported},
      {kWriters[1],
       [](const fs::path& library) {
         rekordbox_exec(library / "master.db",
                        "ALTER TABLE agentRegistry RENAME TO agentRegistryRows;"
                        "CREATE VIEW agentRegistry AS SELECT * FROM agentRegistryRows");
       },
       "unsupported_library", kRekordboxUnsupported},
  };
  for (const auto& row : rows) {
    const Writer& w = row.writer;
    SCOPED_TRACE(std::string(w.format) + ", row " + std::to_string(&row - rows));
    rfx::ScopedKey key;
    TempDir dir;
    const fs::path home = dir.file("home");
    make_small_library(w, home);
    const fs::path library = home / w.disk / w.library;
    const fs::path root = home / w.disk / w.backups;
    std::map<std::string, Files> good;
    fs::path last;
    for (int n = 1; n <= 2; ++n) {
      const Files files = dfx::backed_up_files(library);
      const json answer = run_export(home, w.format, "Good " + std::to_string(n));
      ASSERT_EQ(answer.value("success", false), true) << answer.dump();
      last = answer.value("backup_dir", "");
      good[last.filename().string()] = files;
    }
    // Read in a copy: a reader may change the files it reads (fold a log in).
    fs::copy(last, dir.file("last"));
    const auto before_last = w.playlists(dir.file("last") / w.database);
    row.damage(library);
    const Files damaged = dfx::backed_up_files(library);
    std::string message = row.message;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{library}", library.string()},
                                     std::pair<std::string, std::string>{"{backup}", last.string()}})
      if (const auto at = message.find(key); at != std::string::npos) message.replace(at, key.size(), value);
    for (int n = 1; n <= 6; ++n) {
      SCOPED_TRACE("attempt " + std::to_string(n));
      EXPECT_EQ(run_export(home, w.format, "Set"), json({{"error", message}, {"code", row.code}}));
      EXPECT_TRUE(dfx::backed_up_files(library) == damaged);
    }
    std::set<std::string> names;
    for (const auto& [name, files] : good) {
      names.insert(name);
      EXPECT_TRUE(fs::is_directory(root / name) && dfx::backed_up_files(root / name) == files) << name;
    }
    EXPECT_EQ(named_backups(root), names);
    if (std::string_view(row.code) != "library_damaged") continue;
    EXPECT_EQ(dfx::copy_back_as_told(message), last);
    ASSERT_TRUE(before_last.has_value());
    EXPECT_EQ(w.playlists(library / w.database), before_last) << "the library as the named backup holds it";
    EXPECT_EQ(run_export(home, w.format, "Set").value("success", false), true);
  }
}


// An export whose journal the disk fails to remove after a good write, in
// each writer: the write stands, said with a warning that the journal
// stays and the list is not to be exported again; the journal stays beside
// the library, naming that export's backup, and each later export fails its
// removal again, so that more than five backups are made while it is there. The backup it names is never
// pruned: when the library is found damaged later, the answer names that
// backup, and it holds the library as it was before that write.
TEST(BackupOrder, ABackupAJournalBesideTheLibraryNamesIsNeverPruned) {
  const struct {
    const Writer& writer;
    const char* journal;                              // the journal's name
    std::function<void(const fs::path& db)> damage;  // an index that no longer matches its table
  } rows[] = {
      {kWriters[0], "MediaLibrary.db.zelto-journal",
       [](const fs::path& db) {
         dfx::exec(db,
                   "PRAGMA writable_schema=ON;"
                   "UPDATE sqlite_master SET sql='CREATE UNIQUE INDEX true_primary_key ON database2 (key, collection)' "
                   "WHERE name='true_primary_key';"
                   "PRAGMA writable_schema=OFF;");
       }},
      {kWriters[1], "master.db.zelto-journal", rfx::break_an_index},
  };
  for (const auto& row : rows) {
    const Writer& w = row.writer;
    SCOPED_TRACE(w.format);
    rfx::ScopedKey key;
    TempDir dir;
    const fs::path home = dir.file("home");
    make_small_library(w, home);
    const fs::path library = home / w.disk / w.library, db = library / w.database;
    const std::vector<std::string> journal_removal_fails = {std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM,
                                                            "ZELTO_TEST_FAULT_ERRNO=5",
                                                            std::string("ZELTO_TEST_FAULT_REMOVE_OF=") + row.journal};
    const Files first_found = dfx::backed_up_files(library);
    const json first = run_export(home, w.format, "Set 1", {}, journal_removal_fails);
    ASSERT_EQ(first.value("success", false), true) << first.dump();
    const bool djay = std::string_view(w.format) == "djay-playlist";
    EXPECT_EQ(first.value("warnings", json::array()),
              json::array({std::string("La lista se guardó en la ") +
                           (djay ? "biblioteca de djay Pro" : "colección de Rekordbox") +
                           ", pero no se pudo borrar el registro que la exportación deja junto a la biblioteca "
                           "mientras guarda: el disco de la carpeta \"" + fs::canonical(library).string() +
                           "\" dio un error de lectura o escritura. La próxima exportación a esta biblioteca lo "
                           "retirará; no vuelvas a exportar esta lista."}))
        << first.dump();
    const fs::path named = first.value("backup_dir", "");
    for (int n = 2; n <= 7; ++n) {
      const json answer = run_export(home, w.format, "Set " + std::to_string(n), {}, journal_removal_fails);
      ASSERT_EQ(answer.value("success", false), true) << answer.dump();
    }
    const fs::path root = home / w.disk / w.backups;
    EXPECT_EQ(named_backups(root).size(), 6u) << "the five newest and the one the journal names";
    ASSERT_TRUE(fs::is_directory(named)) << named;
    EXPECT_TRUE(dfx::backed_up_files(named) == first_found);
    row.damage(db);
    const json damaged = run_export(home, w.format, "Set 8");
    EXPECT_EQ(damaged.value("code", ""), "restore_failed") << damaged.dump();
    EXPECT_TRUE(damaged.value("error", "").ends_with(": " + named.string())) << damaged.dump();
    EXPECT_TRUE(dfx::backed_up_files(named) == first_found);
  }
}

// Five good exports, then six whose write the library's own disk refuses
// after the backup (full while the write lands in the library's folder),
// then a good one: a refused export that wrote nothing keeps no backup and
// prunes none, so the five good backups stay, each the library as it was;
// only the next good export prunes, down to the newest five.
TEST(BackupOrder, AnExportRefusedAfterItsBackupKeepsNoBackupAndPrunesNone) {
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.format);
    rfx::ScopedKey key;
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path library = home / w.disk / w.library;
    const fs::path root = home / w.disk / w.backups;
    if (std::string_view(w.format) == "djay-playlist") dfx::make_library(library, 4, 1);
    else rfx::make_library(library, 4);
    std::vector<std::string> made;
    std::map<std::string, Files> held;
    const auto export_good = [&](int n) {
      const Files files = dfx::backed_up_files(library);
      const json answer = run_export(home, w.format, "Good " + std::to_string(n));
      ASSERT_EQ(answer.value("success", false), true) << answer.dump();
      made.push_back(fs::path(answer.value("backup_dir", "")).filename().string());
      held[made.back()] = files;
    };
    for (int n = 1; n <= 5; ++n) export_good(n);
    const Files before = dfx::backed_up_files(library);
    for (int n = 1; n <= 6; ++n) {
      SCOPED_TRACE("refused " + std::to_string(n));
      const json answer = run_export(home, w.format, "Refused", library);
      EXPECT_EQ(answer.value("code", ""), "disk_full") << answer.dump();
      EXPECT_NE(answer.value("error", "").find("No se modificó nada."), std::string::npos) << answer.dump();
      EXPECT_TRUE(dfx::backed_up_files(library) == before) << "a refused export changed the library";
      EXPECT_EQ(named_backups(root), std::set<std::string>(made.begin(), made.end()));
    }
    for (const auto& e : fs::directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().rfind(listwright_backup::kPartialPrefix, 0), std::string::npos) << e.path();
    for (const auto& [name, files] : held) EXPECT_TRUE(dfx::backed_up_files(root / name) == files) << name;
    export_good(6);
    EXPECT_EQ(named_backups(root), std::set<std::string>(made.begin() + 1, made.end()));
  }
}

// ---- Another program with the library open ----------------------------------------------------

// A row another program writes into the library, into the table that
// holds the export's new playlist (so that pages either side wrote are the
// same pages): a playlist of its own in rekordbox's collection, a record of
// a collection of its own in djay Pro's; and whether an ordinary open of the
// library finds it.
std::string peer_row(const Writer& w, const std::string& tag) {
  if (std::string_view(w.format) == "djay-playlist")
    return "INSERT INTO database2 (collection,key,data) VALUES('peerNotes','" + tag + "',x'00')";
  return "INSERT INTO djmdPlaylist (ID,Seq,Name,Attribute,ParentID,UUID,rb_local_usn,created_at,updated_at) "
         "VALUES('peer-" + tag + "',90,'Peer " + tag + "',0,'root','uuid-" + tag +
         "',9000,'2024-05-01 10:00:00.000 +00:00','2024-05-01 10:00:00.000 +00:00')";
}

bool has_peer_row(const Writer& w, const fs::path& db, const std::string& tag) {
  if (std::string_view(w.format) != "djay-playlist") {
    auto c = cipherdb::Connection::open(db, rfx::kTestPassphrase, rfx::settings());
    cipherdb::Stmt st(c, "SELECT count(*) FROM djmdPlaylist WHERE ID=?");
    st.bind(1, "peer-" + tag);
    return st.step() && st.int64(0) == 1;
  }
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(("file:" + db.string() + "?mode=ro").c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(c);
    return false;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT count(*) FROM database2 WHERE collection='peerNotes' AND key=?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, tag.c_str(), -1, SQLITE_TRANSIENT);
  const bool found = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
  sqlite3_finalize(st);
  sqlite3_close_v2(c);
  return found;
}

// The library's playlists as an ordinary open finds them while other
// connections may have it open (djay Pro's through SQLite, log and all),
// only when the database passes its integrity check.
std::optional<std::vector<std::string>> playlists_now(const Writer& w, const fs::path& db) {
  if (std::string_view(w.format) != "djay-playlist") return rekordbox_playlists(db);
  sqlite3* c = nullptr;
  bool ok = false;
  if (sqlite3_open_v2(("file:" + db.string() + "?mode=ro").c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    ok = sqlite3_prepare_v2(c, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW && std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(c);
  if (!ok) return std::nullopt;
  return dfx::playlist_names(db);
}

// Another program's SQLite connection (a real one, in a process of its own:
// SQLCipher itself for rekordbox's library) has the library open while the
// export runs: opened but not read yet (such a connection holds no lock),
// idle, in a read transaction, in a write transaction, idle with a commit
// of its own in the log, or holding it in exclusive locking mode after a
// write of its own, in write-ahead-log and in rollback-journal mode.
// The export either writes its playlist or answers "library_busy" having
// changed nothing and made no backup; after it the other program commits
// once more, reads and closes; an ordinary open then finds the library whole
// and every row either side was told is written, and an export with the
// library closed writes beside them. Both writers write through SQLite, in
// place, which only another writer, or a reader in the middle of a read in
// rollback mode, or a connection that holds it in exclusive locking mode,
// keeps out.
TEST(OpenLibrary, AnotherProgramsConnectionLosesNothingAndARefusalIsLibraryBusy) {
  enum Hold { unread, idle, reading, writing, logged, exclusive };
  const char* hold_names[] = {"opened but not read yet", "idle", "in a read transaction", "in a write transaction",
                              "with a commit in the log", "in exclusive locking mode"};
  const struct {
    bool wal;
    Hold hold;
    bool refused;
  } rows[] = {
      {true, unread, false},  {true, idle, false},     {true, reading, false},  {true, writing, true},
      {true, logged, false},  {true, exclusive, true}, {false, unread, false},  {false, idle, false},
      {false, reading, true}, {false, writing, true},  {false, logged, false},  {false, exclusive, true},
  };
  for (const Writer& w : kWriters) {
    const bool djay = std::string_view(w.format) == "djay-playlist";
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(w.format) + (row.wal ? ", write-ahead log, " : ", rollback journal, ") +
                   hold_names[row.hold]);
      rfx::ScopedKey key;
      const auto cipher =
          djay ? std::nullopt : std::optional<killed_writer::Cipher>({rfx::kTestPassphrase, rfx::settings()});
      TempDir dir;
      const fs::path home = dir.file("home");
      const fs::path library = home / w.disk / w.library;
      const fs::path root = home / w.disk / w.backups;
      if (djay) dfx::make_library(library, 4, 1, row.wal ? dfx::Journal::wal : dfx::Journal::rollback);
      else rfx::make_library(library, 4);
      const fs::path db = library / w.database;
      {
        peer_connection::Peer setup(db, cipher);
        ASSERT_EQ(setup.run(row.wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"), "");
      }

      std::vector<std::string> told;  // the other program's rows that SQLite told it are committed
      auto written = [&](std::vector<std::string> more = {}) {
        if (!row.refused) more.insert(more.begin(), "Set");
        return more;
      };
      auto check = [&](const std::vector<std::string>& playlists, const char* when) {
        SCOPED_TRACE(when);
        const auto found = playlists_now(w, db);
        ASSERT_TRUE(found.has_value()) << "the library fails its integrity check";
        for (const auto& name : playlists) {
          EXPECT_NE(std::find(found->begin(), found->end(), name), found->end()) << name;
        }
        if (row.refused) {
          EXPECT_EQ(std::find(found->begin(), found->end(), "Set"), found->end());
        }
        for (const auto& tag : told) {
          EXPECT_TRUE(has_peer_row(w, db, tag)) << tag;
        }
      };
      {
        peer_connection::Peer other(db, cipher);
        if (row.hold != unread) {
          ASSERT_EQ(other.run("SELECT count(*) FROM sqlite_master"), "");
          const std::string opened = row.hold == reading   ? "BEGIN; SELECT count(*) FROM sqlite_master"
                                     : row.hold == writing ? "BEGIN IMMEDIATE; " + peer_row(w, "held")
                                                           : "SELECT 1";
          ASSERT_EQ(other.run(opened), "");
        }
        if (row.hold == logged) {
          ASSERT_EQ(other.run(peer_row(w, "logged")), "");
          told.push_back("logged");
        }
        if (row.hold == exclusive) {
          ASSERT_EQ(other.run("PRAGMA locking_mode=EXCLUSIVE"), "");
          ASSERT_EQ(other.run(peer_row(w, "exclusive")), "");
          told.push_back("exclusive");
        }

        const json answer = run_export(home, w.format, "Set");
        if (row.refused) {
          EXPECT_FALSE(answer.contains("success")) << answer.dump();
          EXPECT_EQ(answer.value("code", ""), "library_busy") << answer.dump();
          // True of whichever program it is, not only of the DJ program.
          EXPECT_EQ(answer.value("error", "").rfind(djay ? "Otro programa tiene abierta la biblioteca de djay Pro"
                                                         : "La biblioteca de Rekordbox está ocupada: otro programa",
                                                    0),
                    0u)
              << answer.dump();
          EXPECT_TRUE(!fs::exists(root) || named_backups(root).empty()) << "a refusal made a backup";
        } else {
          EXPECT_EQ(answer.value("success", false), true) << answer.dump();
        }

        if (row.hold == reading || row.hold == writing) {
          const std::string committed = other.run("COMMIT");
          if (row.hold == writing && committed.empty()) told.push_back("held");
        }
        if (other.run(peer_row(w, "next")).empty()) told.push_back("next");
        EXPECT_EQ(other.run("SELECT count(*) FROM sqlite_master"), "") << "the other program reads on";
        // A library held in exclusive locking mode is read by its holder alone.
        if (row.hold != exclusive) check(written(), "while the other program still has the library open");
      }
      check(written(), "once the other program has closed it");
      // With the library closed, an export writes beside what is there.
      const json again = run_export(home, w.format, "Again");
      EXPECT_EQ(again.value("success", false), true) << again.dump();
      check(written({"Again"}), "after an export into the closed library");
    }
  }
}

// Another program (SQLCipher itself, in a process of its own) opens
// rekordbox's library, reads, commits a row of its own and closes, again and
// again with pauses at random, while 100 exports run one after the other,
// in each journal mode: every export either writes its playlist or is
// refused "library_busy"; at the end an ordinary open finds the library
// whole, every playlist an export answered as written and every row the
// other program was told is committed.
TEST(OpenLibrary, ExportsBesideAProgramThatKeepsOpeningTheLibraryLoseNothing) {
  const Writer& w = kWriters[1];
  for (const bool wal : {true, false}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    rfx::ScopedKey key;
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path library = home / w.disk / w.library;
    rfx::make_library(library, 4);
    const fs::path db = library / w.database;
    {
      peer_connection::Peer setup(db, killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()});
      ASSERT_EQ(setup.run(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"), "");
    }
    // The other program: a child that loops until its pipe closes, writing
    // the tag of every row SQLite told it is committed to its report.
    const fs::path report = dir.file("told");
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t loop = ::fork();
    ASSERT_GE(loop, 0);
    if (loop == 0) {
      ::close(stop[1]);
      std::ofstream told(report);
      std::mt19937 random(static_cast<unsigned>(::getpid()));
      for (int round = 0;; ++round) {
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;
        const std::string tag = "loop-" + std::to_string(round);
        sqlcipher_client::Client c(db, rfx::kTestPassphrase, rfx::settings(), 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));  // opened, not read yet
        if (c.exec("SELECT count(*) FROM djmdPlaylist").empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
          if (c.exec(peer_row(w, tag)).empty()) told << tag << "\n" << std::flush;
        }
        c.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
      }
      ::_exit(0);
    }
    ::close(stop[0]);
    std::vector<std::string> written = {"Existing 1"};
    int refused = 0;
    for (int n = 0; n < 100; ++n) {
      const std::string name = "Set " + std::to_string(n);
      const json answer = run_export(home, w.format, name);
      if (answer.value("success", false)) {
        written.push_back(answer.value("playlist_name", name));
      } else {
        EXPECT_EQ(answer.value("code", ""), "library_busy") << answer.dump();
        ++refused;
      }
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(loop, &status, 0), loop);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto found = playlists_now(w, db);
    ASSERT_TRUE(found.has_value()) << "the library fails its integrity check";
    for (const auto& name : written) EXPECT_NE(std::find(found->begin(), found->end(), name), found->end()) << name;
    std::ifstream in(report);
    int rows = 0;
    for (std::string tag; std::getline(in, tag);) {
      ++rows;
      EXPECT_TRUE(has_peer_row(w, db, tag)) << tag;
    }
    EXPECT_GT(rows, 0) << "the other program never committed";
    EXPECT_GT(written.size(), 50u) << refused << " of 100 exports were refused";
    RecordProperty(wal ? "refused_wal" : "refused_rollback", refused);
    RecordProperty(wal ? "committed_by_the_other_wal" : "committed_by_the_other_rollback", rows);
  }
}

// ---- A backup put back by hand ---------------------------------------------------------------

// What a library holds, as SQLite reads it, its log included.
std::string library_content(const Writer& w, const fs::path& db) {
  if (std::string_view(w.format) != "djay-playlist") {
    auto c = cipherdb::Connection::open(db, rfx::kTestPassphrase, rfx::settings());
    return cipherdb::content_digest(c);
  }
  sqlite3* c = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const std::string digest = listwright_sql::content_digest(c);
  sqlite3_close_v2(c);
  return digest;
}

// Another program's commit that stays in the library's log: its connection
// closes without folding the log into the database.
void commit_left_in_the_log(const Writer& w, const fs::path& db) {
  if (std::string_view(w.format) != "djay-playlist") {
    cipherdb::OpenOptions o;
    o.access = cipherdb::Access::read_write;
    auto c = cipherdb::Connection::open(db, rfx::kTestPassphrase, rfx::settings(), o);
    c.exec(peer_row(w, "logged"));
    return;
  }
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  ASSERT_EQ(sqlite3_exec(c, peer_row(w, "logged").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(c);
}

// The put-back a failed restore tells the DJ to make: every program closed,
// every file of the export's backup copied into the library's folder, over
// the files there. It gives the library as it was before the export, in
// write-ahead-log mode too, where the library's live log (which holds the
// export's commit, after another program's that is still in it) would replay
// the export over a copied database.
TEST(HandPutBack, CopyingABackupsFilesIntoTheLibraryGivesTheLibraryAsItWas) {
  for (const Writer& w : kWriters) {
    const bool djay = std::string_view(w.format) == "djay-playlist";
    for (const bool wal : {true, false}) {
      SCOPED_TRACE(std::string(w.format) + (wal ? ", write-ahead log" : ", rollback journal"));
      rfx::ScopedKey key;
      TempDir dir;
      const fs::path home = dir.file("home");
      const fs::path library = home / w.disk / w.library;
      if (djay) dfx::make_library(library, 4, 1, wal ? dfx::Journal::wal : dfx::Journal::rollback);
      else rfx::make_library(library, 4);
      const fs::path db = library / w.database;
      if (!djay) {
        peer_connection::Peer setup(db, killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()});
        ASSERT_EQ(setup.run(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"), "");
      }
      if (wal) {
        commit_left_in_the_log(w, db);
        ASSERT_GT(fs::file_size(db.string() + "-wal"), 0u);
      }
      const std::string before = library_content(w, db);
      const json answer = run_export(home, w.format, "Set");
      ASSERT_EQ(answer.value("success", false), true) << answer.dump();
      ASSERT_NE(library_content(w, db), before);

      const fs::path backup = answer.value("backup_dir", "");
      for (const auto& e : fs::directory_iterator(backup)) {
        if (!e.is_regular_file() || e.path().filename().string().front() == '.') continue;
        fs::copy_file(e.path(), library / e.path().filename(), fs::copy_options::overwrite_existing);
      }
      EXPECT_EQ(library_content(w, db), before);
      const auto found = playlists_now(w, db);
      ASSERT_TRUE(found.has_value()) << "the library fails its integrity check";
      EXPECT_EQ(std::find(found->begin(), found->end(), "Set"), found->end());
      if (wal) {
        EXPECT_TRUE(has_peer_row(w, db, "logged"));
      }
    }
  }
}

// Another program (SQLite itself, in a process of its own) keeps djay Pro's
// library in write-ahead-log mode busy with commits of a few dozen pages,
// each followed a moment later by a passive checkpoint, which moves the
// log's pages into the database file also while the export holds its write
// lock and copies the library (the other program never waits for a lock). A
// checkpoint is no change of what the library holds: no export is refused
// "backup_failed" (a refusal can only be "library_busy", while the other
// program writes), and each backup holds the library as it was right before
// its export: whole, with every playlist written before it and not its own.
TEST(OpenLibrary, DjayExportsBesideAnotherProgramsCheckpointsMakeProvedBackups) {
  const Writer& w = kWriters[0];
  TempDir dir;
  const fs::path home = dir.file("home");
  const fs::path library = home / w.disk / w.library;
  dfx::make_library(library, 4, 1, dfx::Journal::wal);
  const fs::path db = library / w.database;
  const fs::path report = dir.file("checkpoints");
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(stop[1]);
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) ::_exit(1);
    // It never waits: a commit while the export holds the write lock is
    // skipped, and its checkpoints go on meanwhile.
    sqlite3_busy_timeout(c, 0);
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    long checkpoints = 0;
    sqlite3_exec(c, peer_row(w, "bulk").c_str(), nullptr, nullptr, nullptr);
    for (;;) {
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
      // A commit of some pages, then a checkpoint of them a moment later.
      sqlite3_exec(c, "UPDATE database2 SET data=randomblob(200000) WHERE collection='peerNotes' AND key='bulk'",
                   nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
      if (sqlite3_exec(c, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr) == SQLITE_OK) ++checkpoints;
    }
    sqlite3_close_v2(c);
    std::ofstream(report) << checkpoints;
    ::_exit(0);
  }
  ::close(stop[0]);
  std::vector<std::string> written = {"Existing 1"};
  std::vector<std::pair<fs::path, std::vector<std::string>>> backups;  // each with what it must hold
  for (int n = 0; n < 20; ++n) {
    const std::string name = "Set " + std::to_string(n);
    const json answer = run_export(home, w.format, name);
    if (answer.value("success", false)) {
      backups.emplace_back(answer.value("backup_dir", ""), written);
      written.push_back(answer.value("playlist_name", name));
    } else {
      EXPECT_EQ(answer.value("code", ""), "library_busy") << answer.dump();
    }
  }
  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  long checkpoints = 0;
  std::ifstream(report) >> checkpoints;
  EXPECT_GT(checkpoints, 0) << "the other program made no checkpoint";
  EXPECT_GE(backups.size(), 10u) << "of 20 exports";
  // The five newest backups are kept.
  std::size_t kept = 0;
  for (const auto& [backup, held] : backups) {
    if (!fs::exists(backup)) continue;
    SCOPED_TRACE(backup.string());
    ++kept;
    EXPECT_EQ(djay_playlists(backup / w.database), std::optional<std::vector<std::string>>(held));
  }
  EXPECT_EQ(kept, std::min<std::size_t>(backups.size(), 5));
  RecordProperty("written", static_cast<int>(backups.size()));
  RecordProperty("checkpoints", static_cast<int>(checkpoints));
}

// Every entry below a folder: its path from there, and a file's bytes (a
// folder's name alone, marked by a trailing "/").
std::map<std::string, std::string> backup_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(e.path(), root).string();
    if (e.is_directory()) out[name + "/"] = "";
    else out[name] = dfx::file_bytes(e.path());
  }
  return out;
}

// Another program keeps djay Pro's library busy (a read transaction in
// rollback-journal mode, which keeps a commit out; a write transaction in
// write-ahead-log mode): export after export is refused "library_busy"
// before anything is copied, so the backups of the DJ's earlier exports stay
// exactly as they were, names and bytes, none pushed out. Once the other
// program has committed and closed, an export writes beside every row
// either side was told is written, and its backup prunes only the oldest.
TEST(OpenLibrary, DjayRefusalsForABusyLibraryMakeNoBackupAndPruneNone) {
  const Writer& w = kWriters[0];
  const struct {
    bool wal;
    const char* what;
    std::string hold;
  } rows[] = {
      {false, "rollback journal, a read transaction", "BEGIN; SELECT count(*) FROM database2"},
      {true, "write-ahead log, a write transaction", "BEGIN IMMEDIATE; " + peer_row(w, "held")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path library = home / w.disk / w.library;
    const fs::path root = home / w.disk / w.backups;
    const fs::path db = library / w.database;
    dfx::make_library(library, 4, 1, row.wal ? dfx::Journal::wal : dfx::Journal::rollback);

    std::vector<std::string> playlists = {"Existing 1"}, made;
    for (int n = 1; n <= 5; ++n) {
      const std::string name = "Set " + std::to_string(n);
      const json answer = run_export(home, w.format, name);
      ASSERT_EQ(answer.value("success", false), true) << answer.dump();
      playlists.push_back(name);
      made.push_back(fs::path(answer.value("backup_dir", "")).filename().string());
    }
    ASSERT_EQ(named_backups(root), std::set<std::string>(made.begin(), made.end()));
    const auto backups = backup_tree(root);

    std::vector<std::string> told;  // the other program's rows that SQLite told it are committed
    {
      peer_connection::Peer other(db);
      ASSERT_EQ(other.run(row.wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"), "");
      ASSERT_EQ(other.run(peer_row(w, "before")), "");
      told.push_back("before");
      ASSERT_EQ(other.run(row.hold), "");
      for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE("refused export " + std::to_string(n));
        const json answer = run_export(home, w.format, "Refused");
        EXPECT_FALSE(answer.contains("success")) << answer.dump();
        EXPECT_EQ(answer.value("code", ""), "library_busy") << answer.dump();
        EXPECT_TRUE(backup_tree(root) == backups) << "a refusal changed the backups";
      }
      if (other.run("COMMIT").empty() && row.wal) told.push_back("held");
      if (other.run(peer_row(w, "after")).empty()) told.push_back("after");
    }

    const json answer = run_export(home, w.format, "Last");
    ASSERT_EQ(answer.value("success", false), true) << answer.dump();
    playlists.push_back("Last");
    made.push_back(fs::path(answer.value("backup_dir", "")).filename().string());
    EXPECT_EQ(named_backups(root), std::set<std::string>(made.begin() + 1, made.end()));
    const auto now = backup_tree(root);
    for (const auto& [name, bytes] : backups) {
      if (name.rfind(made.front(), 0) == 0) continue;  // the oldest, pruned
      EXPECT_TRUE(now.count(name) && now.at(name) == bytes) << name;
    }
    EXPECT_EQ(playlists_now(w, db), std::optional<std::vector<std::string>>(playlists));
    for (const auto& tag : told) {
      EXPECT_TRUE(has_peer_row(w, db, tag)) << tag;
    }
    EXPECT_EQ(told.size(), row.wal ? 3u : 2u);
  }
}

}  // namespace
