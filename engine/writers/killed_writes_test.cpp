// The real engine in the middle of a write: killed at the worst moment of an
// export or of a commit into rekordbox's library, meeting a library or a file
// name it cannot write, or exporting into a library while another run does,
// and the runs after it. What the DJ's folders hold is read back with the
// project's own readers.
//
// The engine is stopped at an exact point by a small library preloaded into
// it (stop_fixture/stop_shim.cpp), which stops it before the first rename or
// link to a chosen name, right after the first removal of a chosen entry, or
// at one write, sync or removal of a file (a step of SQLite's own commit).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "connectors/deckshelf_playlists.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/engine_process.hpp"
#include "testutil/held_folder.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/peer_connection.hpp"
#include "testutil/playlist_readers.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "testutil/sqlcipher_client.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/listwright_backup.hpp"
#include "writers/rekordbox_listwright.hpp"
#include "core/rollback_journal.hpp"
#include "core/snapshot_folder.hpp"

namespace {

namespace fs = std::filesystem;
namespace rfx = rekordbox_library_fixtures;
namespace rm = rekordbox_masterdb;
using audio_fixtures::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) { return djay_library_fixtures::file_bytes(p); }

// One run of the engine's export command, its output in files.
struct EngineOptions {
  fs::path home;
  std::string stop_before = {};  // stop before the first rename or link to a name ending so
  bool as_other_user = false;
  std::vector<std::string> env = {};  // added to the engine's environment
};

std::vector<std::string> engine_run_argv(const fs::path& data, const std::vector<std::string>& args, const EngineOptions& o) {
  std::vector<std::string> argv;
  if (o.as_other_user) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  argv.push_back(ZELTO_CLI_PROGRAM);
  argv.insert(argv.end(), {"export", "--data", data.string()});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> engine_run_env(const EngineOptions& o) {
  std::vector<std::string> env = {"HOME=" + o.home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + o.home.string(),
                                  std::string(cipherdb::kKeyEnv) + "=" + rfx::kTestPassphrase,
                                  std::string(cipherdb::kKdfIterationsEnv) + "=2",
                                  // A preloaded library comes before the sanitizer's runtime.
                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (!o.stop_before.empty()) {
    env.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM);
    env.push_back("ZELTO_TEST_STOP_BEFORE=" + o.stop_before);
  }
  env.insert(env.end(), o.env.begin(), o.env.end());
  return env;
}

class Engine : public engine_process::Run {
 public:
  using Options = EngineOptions;
  Engine(const fs::path& data, const std::vector<std::string>& args, const Options& o)
      : Run(engine_run_argv(data, args, o), engine_run_env(o), data.string() + ".out", data.string() + ".out.err") {}
};

fs::path set_file(const TempDir& dir, const std::string& name, const std::vector<std::string>& paths) {
  json set = json::array();
  for (const auto& p : paths) set.push_back(json{{"path", p}, {"title", fs::path(p).stem().string()}, {"bpm", 124.0},
                                                 {"camelot", "8A"}, {"energy", 6}});
  const fs::path file = dir.file(name);
  std::ofstream(file) << set.dump();
  return file;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- rekordbox's library ----------------------------------------------------------------------

fs::path rekordbox_home(const TempDir& dir, bool with_log = false) {
  const fs::path home = dir.file("home");
  rfx::Options o;
  o.tracks = 4;
  o.with_log = with_log;  // the commit then first folds the log into master.db
  rfx::make_library(home / "Library/Pioneer/rekordbox", o);
  return home;
}

// The root playlists as the project's playlist reader lists them, each
// checked for its entry in masterPlaylists6.xml (no entry: a half-written
// library). Beside a hot journal, what the reader reads (the committed state,
// the journal played back in its snapshot) alone: any connection of SQLite's
// would meet the journal, which a read-only one cannot play back.
struct Library {
  std::vector<std::string> names;
  std::vector<std::string> without_entry;
};
Library read_library(const fs::path& home) {
  const fs::path db = home / "Library/Pioneer/rekordbox/master.db";
  Library out;
  for (const auto& p : deckshelf::rekordbox_playlists(db)) {
    if (!p.folder.empty()) continue;
    out.names.push_back(p.name);
  }
  if (rollback_journal::inspect(db) == rollback_journal::State::hot) return out;
  rm::OpenOptions closed;
  closed.is_running = [] { return false; };
  auto session = rm::open(db, closed);
  for (const auto& row : session->playlists())
    if (row.parent_id == "root" && !row.deleted && !session->playlist_file_entry(row.id))
      out.without_entry.push_back(row.name.value_or(""));
  EXPECT_TRUE(rfx::integrity_ok(db));
  return out;
}

// What the engine's readers say of the rekordbox library under `home`, each
// line's warnings: its connector status's and its playlists line's (none
// when the line has no "warnings").
struct ReaderWarnings {
  json status, playlists;
};
ReaderWarnings reader_warnings(const fs::path& home) {
  ReaderWarnings out;
  subprocess::Options o;
  o.timeout = std::chrono::seconds(120);
  o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.string(),
                                   std::string(cipherdb::kKeyEnv) + "=" + rfx::kTestPassphrase,
                                   std::string(cipherdb::kKdfIterationsEnv) + "=2"};
  const fs::path request = home / "request.json";
  for (const char* command : {"connector-status", "dj-playlists"}) {
    const bool status = std::string_view(command) == "connector-status";
    std::ofstream(request) << "{\"schema\":\"zelto." << command << "-request@1\",\"brands\":[\"rekordbox\"]}";
    const auto r = subprocess::run({ZELTO_CLI_PROGRAM, command, "--request-file", request.string()}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const json line = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    const json& record = status ? line["status"] : line;
    EXPECT_EQ(record.value("state", ""), "ready") << line.dump();
    (status ? out.status : out.playlists) = record.contains("warnings") ? record["warnings"] : json::array();
  }
  fs::remove(request);
  return out;
}

// The engine killed at each moment of its commit (the playlist file
// replaced, then the database's transaction committed): before the playlist
// file takes its new bytes, after it has and before the commit, at each step
// of SQLite's commit in rollback-journal mode from its journal's last sync to
// the journal's removal (the commit point: SQLite's hot journal left beside
// the database with the engine's own journal), and right after the commit.
// The next export settles the cut-off write (SQLite's journal finished as
// SQLite finishes it, the write taken back before the commit point, standing
// after it) and writes its own playlist; the library is whole at every step,
// holds one of the two states, and no playlist lacks its entry in the
// playlist file.
TEST(KilledWrites, ARekordboxCommitKilledAtAnyMomentIsSettledByTheNextRun) {
  rfx::ScopedKey key;
  const struct {
    const char* what;
    std::vector<std::string> stop;  // the stop shim's setting; "{db}": the database's full path
    bool committed;
    bool disagree;  // the playlist file names the playlist, the database does not hold it
    bool rollback_only;  // a step of the commit in rollback-journal mode
  } points[] = {
      {"before the playlist file is replaced", {"ZELTO_TEST_STOP_BEFORE=rekordbox/masterPlaylists6.xml"}, false, false, false},
      {"after the playlist file is replaced", {"ZELTO_TEST_STOP_AFTER=rekordbox/masterPlaylists6.xml"}, false, true, false},
      {"with SQLite's journal synced, before the database is written",
       {"ZELTO_TEST_STOP_AT_CALL=before write 1 {db}"}, false, true, true},
      {"after the first page written into the database", {"ZELTO_TEST_STOP_AT_CALL=after write 1 {db}"}, false,
       true, true},
      {"with every page written, before the database's sync", {"ZELTO_TEST_STOP_AT_CALL=before sync 1 {db}"}, false,
       true, true},
      {"after the database's sync, right before the journal's removal",
       {"ZELTO_TEST_STOP_AT_CALL=after sync 1 {db}"}, false, true, true},
      {"right after the commit", {"ZELTO_TEST_STOP_AFTER_REMOVE=rekordbox/master.db-journal"}, true, false, true},
  };
  for (const bool with_log : {false, true}) {
    for (const auto& point : points) {
      // In write-ahead-log mode the commit has none of rollback mode's steps.
      if (with_log && point.rollback_only) continue;
      SCOPED_TRACE(std::string(with_log ? "a library in write-ahead-log mode, " : "a library in rollback mode, ") +
                   "killed " + point.what);
      TempDir dir;
      const fs::path home = rekordbox_home(dir, with_log);
      const fs::path lib = home / "Library/Pioneer/rekordbox";
      const std::string playlist_file_before = read_file(lib / "masterPlaylists6.xml");
      const fs::path set =
          set_file(dir, "set.json", {djay_library_fixtures::track_path(1), djay_library_fixtures::track_path(2)});
      const std::vector<std::string> args = {"--format", "rekordbox-playlist", "--name", "Set",
                                             "--folder", dir.path().string()};
      {
        Engine::Options o{home};
        for (std::string setting : point.stop) {
          if (const auto at = setting.find("{db}"); at != std::string::npos)
            setting.replace(at, 4, fs::canonical(lib / "master.db").string());
          o.env.push_back(setting);
        }
        o.env.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM);
        Engine killed(set, args, o);
        ASSERT_TRUE(killed.stopped()) << killed.errors();
        killed.kill();
      }
      // Cut off inside SQLite's commit, its hot journal stays.
      EXPECT_EQ(rollback_journal::inspect(lib / "master.db") == rollback_journal::State::hot,
                point.rollback_only && !point.committed);
      // The cut-off write's journal names the backup; the database holds the
      // playlist only once it was committed.
      const std::vector<std::string> cut_names = names_in(lib);
      const std::string journal = std::string(rekordbox_listwright::kJournalFile) + "-";
      EXPECT_EQ(std::count_if(cut_names.begin(), cut_names.end(),
                              [&](const std::string& name) { return name.rfind(journal, 0) == 0; }),
                1);
      const Library cut = read_library(home);
      EXPECT_EQ(cut.names, point.committed ? (std::vector<std::string>{"Existing 1", "Set"})
                                           : std::vector<std::string>{"Existing 1"});
      EXPECT_TRUE(cut.without_entry.empty());
      // The readers say when the playlist file names a playlist the
      // database lacks (the write cut off between the two).
      EXPECT_EQ(read_file(lib / "masterPlaylists6.xml") != playlist_file_before, point.disagree || point.committed);
      const json noted = point.disagree ? json::array({"playlist_file_disagrees"}) : json::array();
      const ReaderWarnings said = reader_warnings(home);
      EXPECT_EQ(said.status, noted);
      EXPECT_EQ(said.playlists, noted);

      if (point.rollback_only && !point.committed) {
        // An export whose disk fails the removal of that journal once it has
        // played it back says so, and that the library keeps its data (the
        // journal is still there to play back), not that another program
        // holds the library.
        Engine failing(set, args,
                       {home, "", false,
                        {std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM, "ZELTO_TEST_FAULT_ERRNO=5",
                         "ZELTO_TEST_FAULT_REMOVE_OF=rekordbox/master.db-journal"}});
        const json refused = failing.answer();
        EXPECT_EQ(refused.value("code", ""), "io_error") << refused.dump() << failing.errors();
        EXPECT_NE(refused.value("error", "").find("la biblioteca conserva sus datos"), std::string::npos)
            << refused.dump();
        EXPECT_EQ(read_library(home).names, std::vector<std::string>{"Existing 1"});
      }
      // The next export settles it, then writes its own.
      Engine next(set, args, {home});
      const json answer = next.answer();
      ASSERT_EQ(answer.value("success", false), true) << answer.dump() << next.errors();
      const std::string written = point.committed ? "Set (2)" : "Set";
      EXPECT_EQ(answer["playlist_name"], written);
      const Library after = read_library(home);
      EXPECT_EQ(after.names, point.committed ? (std::vector<std::string>{"Existing 1", "Set", "Set (2)"})
                                             : (std::vector<std::string>{"Existing 1", "Set"}));
      EXPECT_TRUE(after.without_entry.empty());
      const ReaderWarnings mended = reader_warnings(home);
      EXPECT_EQ(mended.status, json::array());
      EXPECT_EQ(mended.playlists, json::array());
      for (const auto& name : names_in(lib)) EXPECT_EQ(name.rfind(journal, 0), std::string::npos) << name;
      EXPECT_FALSE(fs::exists(lib / "master.db-journal"));
      // The killed write's backup holds the library as it was.
      const fs::path backups = home / "Library/Pioneer/zelto-rekordbox-backups";
      const fs::path first = backups / names_in(backups).front();
      EXPECT_EQ(read_file(first / "masterPlaylists6.xml"), playlist_file_before);
      EXPECT_EQ(rfx::root_playlists(first / "master.db"), std::vector<std::string>{"Existing 1"});
    }
  }
}

// A library the engine may not write: its folder (so no journal, log or lock
// file can be made beside the database), or its database file alone in a
// folder the DJ may write. Both writers refuse with nothing changed and name
// what refused: the folder, or the file.
TEST(KilledWrites, ALibraryThatCannotBeWrittenNamesTheFolderOrTheFileThatRefused) {
  rfx::ScopedKey key;
  const struct {
    const char* format;
    const char* library;   // below the home
    const char* database;
    bool file_only;        // the database file read-only, its folder writable
  } rows[] = {
      {"rekordbox-playlist", "Library/Pioneer/rekordbox", "master.db", false},
      {"rekordbox-playlist", "Library/Pioneer/rekordbox", "master.db", true},
      {"djay-playlist", "Music/djay/djay Media Library.djayMediaLibrary", "MediaLibrary.db", false},
      {"djay-playlist", "Music/djay/djay Media Library.djayMediaLibrary", "MediaLibrary.db", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.format) + (row.file_only ? ", the database file read-only" : ", the folder read-only"));
    const bool djay = std::string_view(row.format) == "djay-playlist";
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path lib = home / row.library;
    const fs::path db = lib / row.database;
    if (djay) djay_library_fixtures::make_library(lib, 4);
    else rekordbox_home(dir);
    const bool root = ::geteuid() == 0;
    if (root) {
      // The engine runs as another user, who owns the tree but for write access to what refuses.
      fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
      for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);
    }
    const fs::path refused = row.file_only ? db : lib;
    ::chmod(refused.c_str(), row.file_only ? 0444 : 0555);
    std::map<std::string, std::string> before;
    for (const auto& name : names_in(lib)) before[name] = read_file(lib / name);
    const fs::path set = set_file(dir, "set.json", {djay_library_fixtures::track_path(1)});
    ::chmod(set.c_str(), 0644);
    Engine run(set, {"--format", row.format, "--name", "Set", "--folder", dir.path().string()}, {home, "", root});
    const json answer = run.answer();
    ::chmod(refused.c_str(), row.file_only ? 0644 : 0755);
    ASSERT_TRUE(answer.is_object()) << run.errors();
    EXPECT_FALSE(answer.contains("success")) << answer.dump();
    EXPECT_EQ(answer.value("code", ""), "permission_denied") << answer.dump();
    const std::string error = answer.value("error", "");
    const std::string named = std::string("no hay permiso para escribir en ") + (row.file_only ? "el archivo" : "la carpeta") +
                              " \"" + refused.string() + "\"";
    EXPECT_NE(error.find(named), std::string::npos) << error;
    EXPECT_NE(error.find("No se modificó nada."), std::string::npos) << error;
    EXPECT_EQ(error.find("archivos de la copia de seguridad"), std::string::npos) << error;
    std::map<std::string, std::string> after;
    for (const auto& name : names_in(lib)) after[name] = read_file(lib / name);
    EXPECT_TRUE(after == before);
    const std::vector<std::string> names = djay ? djay_library_fixtures::playlist_names(db) : read_library(home).names;
    EXPECT_EQ(names, std::vector<std::string>{"Existing 1"});
  }
}

// ---- A library beside an unfinished write's journal ------------------------------------------

// Every file of a folder, by name; anything but a regular file by its type
// alone (a read of a FIFO would wait for a writer).
std::map<std::string, std::string> library_folder_bytes(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& name : names_in(folder)) {
    const fs::file_type type = fs::status(folder / name).type();
    out[name] = type == fs::file_type::regular ? read_file(folder / name) : "type " + std::to_string(int(type));
  }
  return out;
}

// The DJ program's start, for the test: SQLite's ordinary read-write open of
// the database, whose first read plays any hot journal beside it back onto
// the file (SQLite unaware of rekordbox's encryption journals and plays the
// same bytes, then finds no database it can read itself).
void open_as_the_dj_program_does(const fs::path& db) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_exec(c, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  sqlite3_close(c);
}

// A writer of the library (the DJ program itself, or any other) cut off in
// the middle of its transaction, its pages already in the database file:
// while it lives its journal is its own and the export stays away; once it
// is gone, the exports finish the library as SQLite would (the library and
// its journal backed up first) and write into the committed library, and the
// DJ program's next open finds it whole with every playlist.
TEST(KilledWrites, ALibraryLeftWithAHotJournalIsFinishedBeforeTheExportsWriteIt) {
  rfx::ScopedKey key;
  const struct {
    const char* format;
    const char* library;  // below the home
    const char* db;
    const char* backups;  // below the home
    bool encrypted;
    const char* sql;  // the cut-off transaction
  } writers[] = {
      {"djay-playlist", "Music/djay/djay Media Library.djayMediaLibrary", "MediaLibrary.db", "Music/djay/zelto-backups",
       false, killed_writer::kDjayCutOff},
      {"rekordbox-playlist", "Library/Pioneer/rekordbox", "master.db", "Library/Pioneer/zelto-rekordbox-backups", true,
       killed_writer::kRekordboxCutOff},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.format);
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path lib = home / w.library;
    const fs::path db = lib / w.db;
    const fs::path journal = rollback_journal::journal_of(db);
    std::optional<killed_writer::Cipher> cipher;
    if (w.encrypted) {
      rfx::make_library(lib, 4);
      cipher = killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()};
    } else {
      djay_library_fixtures::make_library(lib, 4);
    }
    const fs::path set =
        set_file(dir, "set.json", {djay_library_fixtures::track_path(1), djay_library_fixtures::track_path(2)});
    auto args = [&](const std::string& name) {
      return std::vector<std::string>{"--format", w.format, "--name", name, "--folder", dir.path().string()};
    };

    killed_writer::Writer writer(db, w.sql, cipher);
    {
      const auto during = library_folder_bytes(lib);
      ASSERT_TRUE(during.count(journal.filename().string()));
      Engine run(set, args("While"), {home});
      const json answer = run.answer();
      EXPECT_EQ(answer.value("code", ""), "library_busy") << answer.dump() << run.errors();
      EXPECT_TRUE(library_folder_bytes(lib) == during);
      EXPECT_FALSE(fs::exists(home / w.backups)) << "nothing backed up, nothing touched";
    }
    writer.kill();
    ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
    const std::string hot = read_file(journal);

    std::vector<json> warnings;
    for (const std::string name : {"A", "B"}) {
      Engine run(set, args(name), {home});
      const json answer = run.answer();
      ASSERT_EQ(answer.value("success", false), true) << answer.dump() << run.errors();
      EXPECT_EQ(answer.value("playlist_name", ""), name);
      warnings.push_back(answer.value("warnings", json::array()));
    }
    EXPECT_FALSE(fs::exists(journal)) << "no journal beside the database the exports wrote";

    open_as_the_dj_program_does(db);
    const std::vector<std::string> want = {"Existing 1", "A", "B"};
    if (w.encrypted) {
      const Library after = read_library(home);  // integrity_check included
      EXPECT_EQ(after.names, want);
      EXPECT_TRUE(after.without_entry.empty());
    } else {
      EXPECT_TRUE(djay_library_fixtures::integrity_ok(db));
      EXPECT_EQ(djay_library_fixtures::playlist_names(db), want);
    }
    // The first backup holds the library as it was found, journal and all;
    // then one backup per export.
    const auto backups = names_in(home / w.backups);
    ASSERT_EQ(backups.size(), 3u);
    const fs::path found = home / w.backups / backups.front();
    ASSERT_TRUE(fs::exists(found / journal.filename()));
    EXPECT_EQ(read_file(found / journal.filename()), hot);
    // The export that finished the journal says so, and where the library as it was went.
    const std::string_view said = w.encrypted ? exports::MSG_REKORDBOX_JOURNAL_FINISHED : exports::MSG_DJAY_JOURNAL_FINISHED;
    EXPECT_EQ(warnings[0], json::array({std::string(said) + "\"" + found.string() + "\"."}));
    EXPECT_EQ(warnings[1], json::array());
  }
}

// The DJ program's own writer of `db` cut off in the middle of its
// transaction: its hot journal beside the library.
void leave_hot_journal(const fs::path& db, bool encrypted) {
  if (encrypted) {
    killed_writer::Writer(db, killed_writer::kRekordboxCutOff, killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()})
        .kill();
  } else {
    killed_writer::Writer(db, killed_writer::kDjayCutOff).kill();
  }
}

// A refusal after the journal was finished (the export's own backup
// refused, or another program at work on the library right after the
// playback, or cut off there in the middle of its own write) does not say
// that nothing was changed: it says what was, with its code, and names the
// backup of the library as found, which exists. The other program's journal
// left meanwhile is that of a library being changed, not one the export
// could not finish: the next export finishes it.
TEST(KilledWrites, ARefusalAfterTheJournalWasFinishedSaysSo) {
  rfx::ScopedKey key;
  const struct {
    bool encrypted;
    const char* refusal;  // "backup_failed" or "library_busy"
    bool cut_off = false;  // the other program's writer killed in the middle of its transaction
  } rows[] = {{false, "backup_failed"}, {true, "backup_failed"}, {false, "library_busy"}, {true, "library_busy"},
              {false, "library_busy", true}, {true, "library_busy", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.encrypted ? "rekordbox, " : "djay Pro, ") + row.refusal +
                 (row.cut_off ? ", the other program's writer cut off" : ""));
    const bool busy = std::string_view(row.refusal) == "library_busy";
    TempDir dir;
    const fs::path lib = dir.file("library");
    const fs::path db = row.encrypted ? rfx::make_library(lib, 4) : djay_library_fixtures::make_library(lib, 4).db;
    const auto made = row.encrypted ? rfx::root_playlists(db) : djay_library_fixtures::playlist_names(db);
    leave_hot_journal(db, row.encrypted);
    ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
    const fs::path root = dir.file("backups");
    // The backup of the library as found is made; the export's own backup
    // then fails.
    const int failing_copy = busy ? 0 : 2;
    int database_copies = 0;
    listwright_backup::ScopedCopy failing([&](const fs::path& from, const fs::path& to) {
      if (from == db && ++database_copies == failing_copy)
        throw fs::filesystem_error("read", from, std::make_error_code(std::errc::io_error));
      audio_fixtures::write_file(to, read_file(from));
    });
    // Or another program begins a write of its own once the journal is finished.
    std::optional<peer_connection::Peer> other;
    const auto cipher = row.encrypted ? std::optional<killed_writer::Cipher>({rfx::kTestPassphrase, rfx::settings()})
                                      : std::nullopt;
    const auto at_step = [&](std::string_view step) {
      if (!busy || step != "journal_finished") return;
      if (row.cut_off) {
        leave_hot_journal(db, row.encrypted);
        return;
      }
      other.emplace(db, cipher);
      ASSERT_EQ(other->run(std::string("BEGIN IMMEDIATE; ") +
                           (row.encrypted ? "UPDATE djmdContent SET Title='theirs'"
                                          : "INSERT INTO database2 (collection,key,data) VALUES('peerNotes','held',x'00')")),
                "");
    };
    const auto closed = [] { return std::optional<bool>(false); };
    std::string code, text;
    try {
      if (row.encrypted) {
        rekordbox_listwright::WriteOptions o;
        o.is_rekordbox_running = closed;
        o.backup_root = root.string();
        o.step_hook = at_step;
        rekordbox_listwright::write_rekordbox_playlist(db, "Set", {djay_library_fixtures::track_path(1)}, o);
      } else {
        djay_listwright::WriteOptions o;
        o.is_djay_running = closed;
        o.backup_root = root.string();
        o.step_hook = [&](std::string_view step, sqlite3*) { at_step(step); };
        djay_listwright::write_djay_playlist(db, "Set", {djay_library_fixtures::track_path(1)}, o);
      }
    } catch (const exports::ValueError& e) {
      code = e.public_code();
      text = e.what();
    }
    other.reset();
    EXPECT_EQ(code, row.refusal) << text;
    ASSERT_EQ(names_in(root).size(), 1u) << "the library as found, and no other backup";
    const std::string product = row.encrypted ? "Rekordbox" : "djay Pro";
    const std::string what = "se terminó el guardado que había quedado a medias en la biblioteca (el archivo \"" +
                             rollback_journal::journal_of(db).filename().string() +
                             "\"), y la biblioteca tal como estaba quedó en la copia de seguridad \"" +
                             (root / names_in(root).front()).string() + "\"";
    if (!busy) {
      // The backup's failure named: the disk failing the copy's read of the library.
      EXPECT_EQ(text, "No se pudo hacer la copia de seguridad de la biblioteca de " + product + ": el disco de la carpeta \"" +
                          lib.string() + "\" dio un error de lectura o escritura; solo " + what + ".");
    } else {
      EXPECT_NE(text.find("; solo " + what), std::string::npos) << text;
      EXPECT_EQ(text.find("no se modificó nada"), std::string::npos) << text;
    }
    EXPECT_TRUE(fs::is_directory(root / names_in(root).front()));
    EXPECT_EQ(rollback_journal::inspect(db) == rollback_journal::State::hot, row.cut_off)
        << "the journal found was finished; only the other program's since stays";
    if (!row.cut_off) continue;
    // The next export finishes the other program's journal and writes: the
    // library holds what it was made with, and the set.
    auto expected = made;
    expected.push_back("Set");
    if (row.encrypted) {
      rekordbox_listwright::WriteOptions o;
      o.is_rekordbox_running = closed;
      o.backup_root = root.string();
      rekordbox_listwright::write_rekordbox_playlist(db, "Set", {djay_library_fixtures::track_path(1)}, o);
    } else {
      djay_listwright::WriteOptions o;
      o.is_djay_running = closed;
      o.backup_root = root.string();
      djay_listwright::write_djay_playlist(db, "Set", {djay_library_fixtures::track_path(1)}, o);
    }
    EXPECT_EQ(rollback_journal::inspect(db), rollback_journal::State::absent);
    EXPECT_EQ(row.encrypted ? rfx::root_playlists(db) : djay_library_fixtures::playlist_names(db), expected);
  }
}

// A journal that cannot be finished safely here, or a FIFO under the
// library's file name (a journal beside it or not): the export says what it
// found and what to do, at once (an open of the FIFO would wait for a writer
// for ever), and touches nothing (no backup either).
TEST(KilledWrites, AJournalThatCannotBeFinishedOrALibraryFileThatIsAFifoIsRefusedWithNothingChanged) {
  rfx::ScopedKey key;
  const std::string rekordbox_says =
      "La biblioteca de Rekordbox tiene un guardado que quedó a medias (el archivo \"master.db-journal\" junto a "
      "ella) y no se pudo completar con seguridad; no se modificó nada. Abre Rekordbox para que termine de "
      "recuperarla, ciérralo y vuelve a exportar.";
  const std::string djay_unusable =
      "Esta versión de la biblioteca de djay Pro no es compatible; no se modificó nada. Exporta el set como crate.";
  const std::string rekordbox_unusable =
      "Esta biblioteca de Rekordbox no es compatible; no se modificó nada. Exporta el set como archivo .m3u8.";
  // A FIFO where the library's file belongs, and, when `journal`, a journal
  // of a write cut off in the middle beside it.
  const auto fifo_at = [](const char* file, bool journal) {
    return [=](const TempDir&, const fs::path& lib) {
      fs::create_directories(lib);
      ASSERT_EQ(::mkfifo((lib / file).c_str(), 0644), 0);
      if (journal) audio_fixtures::write_file(rollback_journal::journal_of(lib / file), std::string(4096, '\xd9'));
    };
  };
  const auto killed_rekordbox_writer = [](const fs::path& db, killed_writer::JournalSums sums) {
    killed_writer::Writer(db, killed_writer::kRekordboxCutOff,
                          killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings(), sums})
        .kill();
  };
  const struct {
    const char* what;
    const char* format;
    const char* library;  // below the home
    std::function<void(const TempDir& dir, const fs::path& library)> leave;
    const char* code;
    const std::string& message;
  } writers[] = {
      // It names its super-journal, and the other databases are not here to settle it.
      {"the journal of a transaction over several databases", "rekordbox-playlist", "Library/Pioneer/rekordbox",
       [&](const TempDir&, const fs::path& lib) {
         const fs::path db = rfx::make_library(lib, 4);
         killed_rekordbox_writer(db, killed_writer::JournalSums::as_journaled);
         const std::string name = (lib / "master.db-mj1A2B3C4D").string();
         std::ofstream(rollback_journal::journal_of(db), std::ios::app | std::ios::binary)
             << killed_writer::super_journal_record(name, 4096);
         audio_fixtures::write_file(name, "the super-journal, its other databases elsewhere");
       },
       "journal_not_recovered", rekordbox_says},
      // A record of a synced segment whose page no longer decrypts: it passes
      // its checksum in neither form, damage and no torn end.
      {"a synced record damaged in both forms", "rekordbox-playlist", "Library/Pioneer/rekordbox",
       [&](const TempDir&, const fs::path& lib) {
         const fs::path db = rfx::make_library(lib, 4);
         killed_rekordbox_writer(db, killed_writer::JournalSums::plain_page);
         const fs::path path = rollback_journal::journal_of(db);
         std::string journal = read_file(path);
         const auto records = rollback_journal::read_playback(
             journal, cipherdb::journal_plain_pages(db, rfx::kTestPassphrase, rfx::settings())).records;
         ASSERT_FALSE(records.empty());
         journal[records.front().offset + 4096 - 200] ^= 0x5a;
         audio_fixtures::write_file(path, journal);
       },
       "journal_not_recovered", rekordbox_says},
      {"a FIFO at the library's file name", "djay-playlist", "Music/djay/djay Media Library.djayMediaLibrary",
       fifo_at("MediaLibrary.db", false), "unsupported_schema", djay_unusable},
      {"a FIFO at the library's file name, a journal beside it", "djay-playlist",
       "Music/djay/djay Media Library.djayMediaLibrary", fifo_at("MediaLibrary.db", true), "unsupported_schema",
       djay_unusable},
      {"a FIFO at the library's file name", "rekordbox-playlist", "Library/Pioneer/rekordbox",
       fifo_at("master.db", false), "unsupported_library", rekordbox_unusable},
      {"a FIFO at the library's file name, a journal beside it", "rekordbox-playlist", "Library/Pioneer/rekordbox",
       fifo_at("master.db", true), "unsupported_library", rekordbox_unusable},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(std::string(w.format) + ", " + w.what);
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path lib = home / w.library;
    w.leave(dir, lib);
    const auto before = library_folder_bytes(lib);
    const fs::path set = set_file(dir, "set.json", {djay_library_fixtures::track_path(1)});
    Engine run(set, {"--format", w.format, "--name", "Set", "--folder", dir.path().string()}, {home});
    const json answer = run.answer();
    EXPECT_EQ(answer.value("code", ""), w.code) << answer.dump() << run.errors();
    EXPECT_EQ(answer.value("error", ""), w.message);
    EXPECT_TRUE(library_folder_bytes(lib) == before);
    EXPECT_FALSE(fs::exists(lib.parent_path() / (std::string(w.format) == "djay-playlist" ? "zelto-backups"
                                                                                           : "zelto-rekordbox-backups")));
  }
}

// A library left with a hot journal whose committed state the export must
// refuse (a layout it does not write, none of the set's tracks, damage):
// every check that can refuse reads the committed state before the journal
// is finished, so the refusal that says nothing was changed changed
// nothing: no backup, the library and its journal byte for byte as they
// were.
TEST(KilledWrites, ARefusalBesideAHotJournalChangesNothingAndMakesNoBackup) {
  rfx::ScopedKey key;
  const std::string djay_lib = "Music/djay/djay Media Library.djayMediaLibrary";
  const std::string rekordbox_lib = "Library/Pioneer/rekordbox";
  const struct {
    const char* what;
    const char* format;
    bool encrypted;
    std::function<void(const fs::path& library)> make;  // the committed state
    bool known_tracks;
    const char* code;
  } rows[] = {
      {"djay Pro, a newer layout", "djay-playlist", false,
       [](const fs::path& library) {
         djay_library_fixtures::exec(library / "MediaLibrary.db",
                                     "UPDATE yap2 SET data='3' WHERE extension='relationship' AND key='classVersion'");
       },
       true, "unsupported_schema"},
      {"djay Pro, none of the tracks", "djay-playlist", false, [](const fs::path&) {}, false, "no_known_tracks"},
      {"djay Pro, its index damaged", "djay-playlist", false,
       [](const fs::path& library) {
         djay_library_fixtures::exec(library / "MediaLibrary.db", "DELETE FROM fts_searchIndex_segdir");
       },
       true, "library_damaged"},
      {"rekordbox, a playlist file it cannot take", "rekordbox-playlist", true,
       [](const fs::path& library) { audio_fixtures::write_file(library / "masterPlaylists6.xml", "<MASTER_PLAYLIST"); },
       true, "unsupported_library"},
      {"rekordbox, none of the tracks", "rekordbox-playlist", true, [](const fs::path&) {}, false, "no_known_tracks"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path lib = home / (row.encrypted ? rekordbox_lib : djay_lib);
    const fs::path db = lib / (row.encrypted ? "master.db" : "MediaLibrary.db");
    if (row.encrypted) rfx::make_library(lib, 4);
    else djay_library_fixtures::make_library(lib, 4);
    row.make(lib);
    leave_hot_journal(db, row.encrypted);
    ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
    const auto before = library_folder_bytes(lib);
    const fs::path set = set_file(dir, "set.json",
                                  {row.known_tracks ? djay_library_fixtures::track_path(1) : "/music/nowhere.mp3"});
    Engine run(set, {"--format", row.format, "--name", "Set", "--folder", dir.path().string()}, {home});
    const json answer = run.answer();
    EXPECT_EQ(answer.value("code", ""), row.code) << answer.dump() << run.errors();
    const fs::path backups = lib.parent_path() / (row.encrypted ? "zelto-rekordbox-backups" : "zelto-backups");
    const auto& table = row.encrypted ? rekordbox_listwright::messages() : djay_listwright::messages();
    for (const auto& [code, text] : table) {
      if (code != row.code) continue;
      if (code == "library_damaged") {
        // A damaged library's answer says which backup to copy back: here, none.
        EXPECT_NE(answer.value("error", "").find("No hay ninguna copia de seguridad de la biblioteca en \"" +
                                                 backups.string() + "\""),
                  std::string::npos)
            << answer.dump();
      } else {
        EXPECT_EQ(answer.value("error", ""), text);
      }
    }
    EXPECT_TRUE(library_folder_bytes(lib) == before) << "the library and its journal as they were";
    EXPECT_FALSE(fs::exists(backups)) << "no backup for a refusal";
  }
}

// Another writer of the encrypted library, whose journal records are summed
// over the plain page (an encrypting layer below SQLite's pager), killed at
// a table of points: the export finishes the journal in that form and
// writes into the committed library. The backup it makes right before its
// write holds, table for table, what SQLite's own recovery makes of a plain
// copy of the library with the same transaction killed at the same point;
// the library then holds its playlists and the new one, nothing of the
// killed transaction.
TEST(KilledWrites, AJournalSummedOverThePlainPageIsFinishedAsItsWriterWouldHave) {
  rfx::ScopedKey key;
  const std::optional<int> points[] = {1, 20, 80, std::nullopt};  // page writes into master.db; none: all of it
  for (const auto point : points) {
    SCOPED_TRACE(point ? "killed after " + std::to_string(*point) + " page writes" : std::string("killed at the end"));
    TempDir dir;
    const fs::path home = rekordbox_home(dir);
    const fs::path lib = home / "Library/Pioneer/rekordbox";
    const fs::path db = lib / "master.db";
    // The plain copy: the same pages, reserve and all, in a file SQLite reads itself.
    const fs::path copy = dir.file("plain.db");
    {
      const std::string enc = read_file(db);
      const auto settings = rfx::settings();
      const std::size_t page = static_cast<std::size_t>(settings.page_size);
      cipherdb::DerivedKeys keys;
      cipherdb::derive_keys(rfx::kTestPassphrase, reinterpret_cast<const unsigned char*>(enc.data()), settings, keys);
      std::string plain;
      for (std::size_t at = 0; at < enc.size(); at += page) {
        const auto one = cipherdb::decrypt_page(keys, settings, static_cast<std::uint32_t>(at / page + 1),
                                                std::string_view(enc).substr(at, page));
        ASSERT_TRUE(one.has_value());
        plain += *one;
      }
      plain[18] = plain[19] = 1;
      audio_fixtures::write_file(copy, plain);
    }
    killed_writer::Writer(db, killed_writer::kRekordboxCutOff,
                          killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings(),
                                                killed_writer::JournalSums::plain_page},
                          point)
        .kill();
    killed_writer::Writer(copy, killed_writer::kRekordboxCutOff, std::nullopt, point).kill();
    ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
    const killed_writer::Tables committed = killed_writer::tables_recovered_by_sqlite(copy);

    const fs::path set =
        set_file(dir, "set.json", {djay_library_fixtures::track_path(1), djay_library_fixtures::track_path(2)});
    Engine run(set, {"--format", "rekordbox-playlist", "--name", "Set", "--folder", dir.path().string()}, {home});
    const json answer = run.answer();
    ASSERT_EQ(answer.value("success", false), true) << answer.dump() << run.errors();
    const fs::path before_write = answer.value("backup_dir", "");
    {
      auto opened = cipherdb::Connection::open(before_write / "master.db", rfx::kTestPassphrase, rfx::settings());
      EXPECT_TRUE(killed_writer::tables_of(opened) == committed) << "the committed state, table for table";
    }
    const Library after = read_library(home);  // integrity_check included
    EXPECT_EQ(after.names, (std::vector<std::string>{"Existing 1", "Set"}));
    EXPECT_FALSE(fs::exists(rollback_journal::journal_of(db)));
  }
}

// What an ordinary open of rekordbox's library finds (SQLCipher, as any
// program opens it): its integrity check, and the rows of the given query.
struct OrdinaryOpen {
  std::string integrity;
  std::vector<std::string> rows;
};
OrdinaryOpen open_ordinarily(const fs::path& db, const std::string& query) {
  sqlcipher_client::Client c(db, rfx::kTestPassphrase, rfx::settings(), 5000);
  OrdinaryOpen out;
  for (const auto& row : c.rows("PRAGMA integrity_check")) out.integrity += row.at(0) + ";";
  for (const auto& row : c.rows(query)) out.rows.push_back(row.at(0));
  return out;
}

// Another program's writer of rekordbox's library (SQLCipher itself, or a
// layer below its pager that sums its journal's records over the plain page)
// takes the library's lock right after the export's own SQLCipher connection
// has opened it, past every journal check the export makes itself, and is
// killed while that connection waits for the lock in SQLite's busy handler:
// the connection meets the hot journal, which is played back in its own
// form, and the export writes into the committed library. After each export
// an ordinary open finds the library whole: every row the other program was
// told is committed, every playlist an export answered as written, and
// nothing of the killed transactions.
TEST(KilledWrites, AWriterKilledWhileTheExportWaitsForItsLockLosesNothing) {
  rfx::ScopedKey key;
  std::mt19937 random(20240501);
  for (const auto sums : {killed_writer::JournalSums::as_journaled, killed_writer::JournalSums::plain_page}) {
    SCOPED_TRACE(sums == killed_writer::JournalSums::plain_page ? "summed over the plain page" : "SQLCipher's");
    TempDir dir;
    const fs::path home = rekordbox_home(dir);
    const fs::path db = home / "Library/Pioneer/rekordbox/master.db";
    const fs::path set = set_file(dir, "set.json", {djay_library_fixtures::track_path(1)});
    peer_connection::Peer other(db, killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()});
    std::vector<std::string> told, written = {"Existing 1"};
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string tag = "told-" + std::to_string(round);
      if (other.run("INSERT INTO djmdContent (ID,FolderPath,Title,UUID,rb_local_usn,created_at,updated_at) VALUES ('" +
                    tag + "','/music/" + tag + ".mp3','told',lower(hex(randomblob(16))),9000,"
                    "'2024-05-01 10:00:00.000 +00:00','2024-05-01 10:00:00.000 +00:00')")
              .empty())
        told.push_back(tag);
      const std::string name = "Set " + std::to_string(round);
      Engine run(set, {"--format", "rekordbox-playlist", "--name", name, "--folder", dir.path().string()},
                 {home, {}, false,
                  {std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM, "ZELTO_TEST_STOP_AFTER_OPEN=" + db.string()}});
      ASSERT_TRUE(run.stopped()) << "the export's connection never opened the library" << run.errors();
      {
        killed_writer::Writer writer(db, killed_writer::kRekordboxCutOff,
                                     killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings(), sums});
        run.resume();
        // The connection reads, meets the writer's lock and waits for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
      }  // killed
      const json answer = run.answer();
      ASSERT_EQ(answer.value("success", false), true) << answer.dump() << run.errors();
      written.push_back(answer.value("playlist_name", name));
      EXPECT_FALSE(fs::exists(rollback_journal::journal_of(db))) << "the journal finished";
      const OrdinaryOpen found = open_ordinarily(
          db, "SELECT 'content '||ID FROM djmdContent WHERE ID LIKE 'told-%' OR ID LIKE 'killed-%' OR Title LIKE "
              "'% (edited)' UNION ALL SELECT 'playlist '||Name FROM djmdPlaylist WHERE rb_local_deleted=0");
      EXPECT_EQ(found.integrity, "ok;");
      std::vector<std::string> expected;
      for (const auto& t : told) expected.push_back("content " + t);
      for (const auto& w : written) expected.push_back("playlist " + w);
      std::vector<std::string> rows = found.rows;
      std::sort(rows.begin(), rows.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(rows, expected) << "every committed row, nothing of a killed transaction";
    }
  }
}

// Right after the export's commit, another program's writer is killed in the
// middle of a transaction over several databases (its journal names a
// super-journal, which no one database settles): the read-back cannot read
// the library, which says nothing against the write. The write stands,
// answered as written but not verified; nothing is put back, and the
// library and the journal stay as the other program left them.
TEST(KilledWrites, AJournalLeftAfterTheCommitThatCannotBeFinishedLeavesTheWriteUnverified) {
  rfx::ScopedKey key;
  TempDir dir;
  const fs::path home = rekordbox_home(dir);
  const fs::path db = home / "Library/Pioneer/rekordbox/master.db";
  const fs::path journal = rollback_journal::journal_of(db);
  std::string left_db, left_journal;
  rekordbox_listwright::WriteOptions o;
  o.is_rekordbox_running = [] { return std::optional<bool>(false); };
  o.backup_root = dir.file("backups").string();
  o.step_hook = [&](std::string_view step) {
    if (step != "commit") return;
    killed_writer::Writer(db, killed_writer::kRekordboxCutOff,
                          killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()})
        .kill();
    const std::string super = db.string() + "-mj0F1E2D3C";
    std::ofstream(journal, std::ios::app | std::ios::binary) << killed_writer::super_journal_record(super, 4096);
    audio_fixtures::write_file(super, "the super-journal, its other databases elsewhere");
    left_db = read_file(db);
    left_journal = read_file(journal);
  };
  const auto r = rekordbox_listwright::write_rekordbox_playlist(db, "Set", {djay_library_fixtures::track_path(1)}, o);
  EXPECT_FALSE(r.verified);
  EXPECT_EQ(r.name, "Set");
  EXPECT_TRUE(read_file(db) == left_db) << "the library as the other program left it";
  EXPECT_TRUE(read_file(journal) == left_journal) << "its journal as it was";
}

// ---- Two writers at once ----------------------------------------------------------------------

// What the one of two exports into a library that cannot wait for the other hears.
constexpr const char* kRekordboxOtherExport =
    "Otra exportación está guardando una lista en esta biblioteca de Rekordbox. Espera a que termine y vuelve a "
    "intentarlo.";

TEST(OverlappingWrites, TwoRekordboxExportsIntoOneLibraryAreSerialised) {
  rfx::ScopedKey key;
  struct Layout {
    const char* what;
    int version;
    bool with_log;
  };
  const Layout layouts[] = {{"rekordbox 6", 6, false}, {"rekordbox 7 with a log", 7, true}};
  constexpr int kPairs = 25;  // per layout
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path lib = home / "Library/Pioneer/rekordbox";
    rfx::Options o;
    o.version = layout.version;
    o.tracks = 4;
    o.with_log = layout.with_log;
    rfx::make_library(lib, o);
    const std::vector<std::string> tracks = {djay_library_fixtures::track_path(1),
                                             djay_library_fixtures::track_path(2)};
    const fs::path sets[] = {set_file(dir, "a.json", tracks), set_file(dir, "b.json", tracks)};
    std::vector<std::string> written = {"Existing 1"};
    for (int pair = 0; pair < kPairs; ++pair) {
      SCOPED_TRACE("pair " + std::to_string(pair));
      const std::string names[] = {"A" + std::to_string(pair), "B" + std::to_string(pair)};
      std::vector<std::unique_ptr<Engine>> runs;
      for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> args = {"--format", "rekordbox-playlist", "--name",
                                               names[i],   "--folder",           dir.path().string()};
        runs.push_back(std::make_unique<Engine>(sets[i], args, Engine::Options{home}));
      }
      for (int i = 0; i < 2; ++i) {
        const json answer = runs[i]->answer();
        ASSERT_TRUE(answer.is_object()) << runs[i]->errors();
        if (answer.value("success", false)) {
          EXPECT_EQ(answer.value("playlist_name", ""), names[i]);
          written.push_back(names[i]);
        } else {
          // A refusal is only ever the other export's turn, with nothing written.
          EXPECT_EQ(answer.value("code", ""), "export_in_progress") << answer.dump();
          EXPECT_EQ(answer.value("error", ""), kRekordboxOtherExport);
        }
      }
      Library now = read_library(home);
      std::sort(now.names.begin(), now.names.end());
      std::vector<std::string> want = written;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(now.names, want);
      EXPECT_TRUE(now.without_entry.empty());
      // Neither writer left a file of its own in the library folder (the
      // log and its index are SQLite's, and stay for the library's next reader).
      for (const std::string& name : names_in(lib)) {
        EXPECT_TRUE(name == "master.db" || name == "masterPlaylists6.xml" ||
                    (layout.with_log && (name == "master.db-wal" || name == "master.db-shm")))
            << name;
      }
      if (HasFailure()) return;
    }
  }
}

// ---- File exports ---------------------------------------------------------------------------

std::vector<std::string> export_temps(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& name : names_in(folder))
    if (name.rfind(".zelto-export-", 0) == 0) out.push_back(name);
  return out;
}

TEST(KilledWrites, AKilledFileExportsTemporaryFileGoesWithTheNextExportButALiveOnesStays) {
  TempDir dir;
  const fs::path home = dir.file("home");
  const fs::path out = dir.file("sets");
  fs::create_directories(home);
  fs::create_directories(out);
  const fs::path set = set_file(dir, "set.json", {"/music/a.mp3", "/music/b.mp3"});
  auto args = [&](const std::string& name) {
    return std::vector<std::string>{"--format", "m3u8", "--name", name, "--folder", out.string()};
  };
  // One export stands still with its file written and not yet published;
  // another is killed at the same point.
  Engine alive(set, args("Saturday"), {home, "Saturday.m3u8"});
  ASSERT_TRUE(alive.stopped()) << alive.errors();
  const auto alive_temp = export_temps(out);
  ASSERT_EQ(alive_temp.size(), 1u);
  EXPECT_EQ(alive_temp.front().size(), 50u);
  {
    Engine killed(set, args("Friday"), {home, "Friday.m3u8"});
    ASSERT_TRUE(killed.stopped()) << killed.errors();
    killed.kill();
  }
  ASSERT_EQ(export_temps(out).size(), 2u) << "the killed export left its file, the live one's stayed";

  // A third sweeps the killed one's file, not the live one's.
  Engine third(set, args("Sunday"), {home});
  EXPECT_EQ(third.answer().value("path", ""), (fs::canonical(out) / "Sunday.m3u8").string());
  EXPECT_EQ(export_temps(out), alive_temp);

  alive.resume();
  EXPECT_EQ(alive.answer().value("path", ""), (fs::canonical(out) / "Saturday.m3u8").string());
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"Saturday.m3u8", "Sunday.m3u8"}));
  const auto entries = playlist_readers::read_m3u8(read_file(out / "Saturday.m3u8"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].path, "/music/b.mp3");
}

using playlist_readers::m3u8_paths;

// The three ways a file export takes its name, each on a disk that has it
// (the fault library answers as the file systems do: through FUSE, exFAT and
// FAT have neither an exclusive rename, EINVAL, nor links, EPERM, which the
// stick exports' test checks on the real ones), cut at each step of the
// write by a kill or by the disk failing that call (EIO). The DJ's file of
// the name asked for keeps its bytes, so the export goes for the next name,
// which then holds nothing of it, all of it, or (the claim of the last way,
// cut before the file is moved onto it) an empty file: never a part of it.
// A failure is answered in Spanish with nothing left behind. The next export
// removes what a killed one left, takes the next free name, and says so of
// an empty file it passed over.
TEST(KilledWrites, EachWayOfPublishingLeavesTheWholeFileOrNothingOfItAtItsName) {
  enum Outcome { none, empty, whole, failed, warned };
  const struct {
    const char* what;
    std::vector<std::string> disk;  // the fault library's settings
  } roads[] = {
      {"an exclusive rename", {}},
      {"a second name", {"ZELTO_TEST_FAULT_NO_EXCLUSIVE_RENAME=1"}},
      {"a claimed name", {"ZELTO_TEST_FAULT_NO_EXCLUSIVE_RENAME=1", "ZELTO_TEST_FAULT_NO_LINKS=1"}},
  };
  const std::string temp = "{dir}/.zelto-export-*", name = "{dir}/Set_2.m3u8";
  const struct {
    const char* what;
    std::vector<std::string> cut;  // "{dir}": the folder
    Outcome by_road[3];            // what the name holds after it, or how the export ends
  } cuts[] = {
      {"killed once the temporary file is made", {"ZELTO_TEST_STOP_AFTER_CREATE=.tmp"}, {none, none, none}},
      {"killed before the temporary file is synced", {"ZELTO_TEST_STOP_AT_CALL=before sync 1 " + temp}, {none, none, none}},
      {"killed once the name is claimed", {"ZELTO_TEST_STOP_AFTER_CREATE=Set_2.m3u8"}, {whole, whole, empty}},
      {"killed before the file takes its name", {"ZELTO_TEST_STOP_BEFORE=Set_2.m3u8"}, {none, none, empty}},
      {"killed once the file has its name", {"ZELTO_TEST_STOP_AFTER=Set_2.m3u8"}, {whole, whole, whole}},
      {"the temporary file cannot be made", {"ZELTO_TEST_FAULT_AT_CALL=create 1 " + temp}, {failed, failed, failed}},
      {"a write fails", {"ZELTO_TEST_FAULT_AT_CALL=write 1 " + temp}, {failed, failed, failed}},
      {"the sync fails", {"ZELTO_TEST_FAULT_AT_CALL=sync 1 " + temp}, {failed, failed, failed}},
      {"the rename fails", {"ZELTO_TEST_FAULT_AT_CALL=rename 1 " + name}, {failed, whole, failed}},
      {"the second name fails", {"ZELTO_TEST_FAULT_AT_CALL=link 1 " + name}, {whole, failed, whole}},
      {"the claim fails", {"ZELTO_TEST_FAULT_AT_CALL=create 1 " + name}, {whole, whole, failed}},
      {"the temporary name cannot be removed", {"ZELTO_TEST_FAULT_AT_CALL=remove 1 " + temp}, {whole, warned, whole}},
  };
  const std::string mine = "#EXTM3U\n/music/the-djs-own.mp3\n";
  for (std::size_t r = 0; r < std::size(roads); ++r) {
    for (const auto& c : cuts) {
      SCOPED_TRACE(std::string(roads[r].what) + ", " + c.what);
      const Outcome expected = c.by_road[r];
      TempDir dir;
      const fs::path home = dir.file("home"), out = dir.file("sets");
      fs::create_directories(home);
      fs::create_directories(out);
      const std::string folder = fs::canonical(out).string();
      std::ofstream(out / "Set.m3u8") << mine;
      const fs::path set = set_file(dir, "set.json", {"/music/a.mp3", "/music/b.mp3"});
      const std::vector<std::string> args = {"--format", "m3u8", "--name", "Set", "--folder", out.string()};
      const auto with = [&](const std::vector<std::string>& more) {
        std::vector<std::string> env = {std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM + " " + ZELTO_TEST_STOP_SHIM,
                                        "ZELTO_TEST_FAULT_ERRNO=" + std::to_string(EIO)};
        if (!roads[r].disk.empty()) env.push_back("ZELTO_TEST_FAULT_UNDER=" + folder);
        for (std::string e : roads[r].disk) env.push_back(e);
        for (std::string e : more) {
          for (auto at = e.find("{dir}"); at != std::string::npos; at = e.find("{dir}")) e.replace(at, 5, folder);
          env.push_back(e);
        }
        return Engine::Options{home, {}, false, env};
      };

      json answer;
      bool killed = false;
      {
        Engine cut(set, args, with(c.cut));
        killed = c.cut.front().rfind("ZELTO_TEST_STOP_", 0) == 0 && cut.stopped();
        if (killed) {
          cut.kill();
        } else {
          answer = cut.answer();
        }
        // A point this way never comes to lets the export run through.
        if (expected == none || expected == empty) {
          ASSERT_TRUE(killed) << answer.dump() << cut.errors();
          // Cut before the file was moved: its temporary file, for the next export to remove.
          EXPECT_EQ(export_temps(out).size(), 1u);
        }
      }
      EXPECT_EQ(djay_library_fixtures::file_bytes(out / "Set.m3u8"), mine);
      const fs::path second = out / "Set_2.m3u8";
      switch (expected) {
        case none:
          EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
          break;
        case empty:
          EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(second)));
          EXPECT_EQ(fs::file_size(second), 0u);
          break;
        case failed:
          EXPECT_EQ(answer, json({{"error", "No se pudo guardar \"Set.m3u8\": el disco de la carpeta \"" + folder +
                                                 "\" dio un error de lectura o escritura."},
                                  {"code", "io_error"}}));
          EXPECT_EQ(names_in(out), std::vector<std::string>{"Set.m3u8"});
          break;
        case whole:
        case warned:
          EXPECT_EQ(m3u8_paths(djay_library_fixtures::file_bytes(second)),
                    (std::vector<std::string>{"/music/a.mp3", "/music/b.mp3"}));
          break;
      }
      if (!killed && expected != failed) {
        ASSERT_TRUE(answer.is_object()) << "a run through without an answer: " << answer.dump();
        EXPECT_EQ(answer.value("path", ""), folder + "/Set_2.m3u8") << answer.dump();
        if (expected == warned) {
          ASSERT_EQ(answer["warnings"].size(), 1u) << answer.dump();
          const std::string warning = answer["warnings"][0];
          EXPECT_EQ(warning.rfind("no se pudo borrar el archivo temporal " + folder + "/.zelto-export-", 0), 0u) << warning;
          EXPECT_NE(warning.find(": el disco dio un error de lectura o escritura"), std::string::npos) << warning;
        } else {
          EXPECT_FALSE(answer.contains("warnings")) << answer.dump();
        }
      }

      // The next export, on the same disk: the leftovers of a killed one go,
      // every file there stays, and the export takes the next free name.
      const bool second_held = fs::exists(fs::symlink_status(second));
      Engine next(set, args, with({}));
      const json again = next.answer();
      const std::string third = second_held ? "Set_3.m3u8" : "Set_2.m3u8";
      EXPECT_EQ(again.value("path", ""), folder + "/" + third) << again.dump();
      if (expected == empty) {
        EXPECT_EQ(again["warnings"], json::array({"\"Set_2.m3u8\" ya existía vacío en la carpeta \"" + folder +
                                                  "\" (puede ser de una exportación que se interrumpió) y se dejó como "
                                                  "estaba; esta exportación se guardó como \"Set_3.m3u8\"."}))
            << again.dump();
        EXPECT_EQ(fs::file_size(second), 0u);
      } else {
        EXPECT_FALSE(again.contains("warnings")) << again.dump();
      }
      std::vector<std::string> held = {"Set.m3u8", third};
      if (second_held && third != "Set_2.m3u8") held.insert(held.begin() + 1, "Set_2.m3u8");
      EXPECT_EQ(names_in(out), held);
      EXPECT_EQ(m3u8_paths(djay_library_fixtures::file_bytes(out / third)),
                (std::vector<std::string>{"/music/a.mp3", "/music/b.mp3"}));
      if (HasFailure()) return;
    }
  }
}

// ---- Crates -------------------------------------------------------------------------------------

TEST(KilledWrites, ACrateCannotNameATrackWithABackslashInItsPath) {
  TempDir dir;
  const fs::path home = dir.file("home");
  const fs::path music = home / "music";
  fs::create_directories(music / "back");
  // The track, and the other file that its path would name with the
  // backslash read as a separator.
  for (const fs::path& f : {music / "back\\slash.mp3", music / "back/slash.mp3", music / "plain.mp3"})
    audio_fixtures::write_file(f, "audio");
  const fs::path set = set_file(dir, "set.json", {(music / "plain.mp3").string(), (music / "back\\slash.mp3").string()});
  for (const std::string format : {"serato", "djay"}) {
    SCOPED_TRACE(format);
    Engine run(set, {"--format", format, "--name", "Set", "--folder", dir.path().string()}, {home});
    const json answer = run.answer();
    ASSERT_TRUE(answer.is_object()) << run.errors();
    EXPECT_FALSE(answer.contains("success")) << answer.dump();
    EXPECT_EQ(answer.value("error", ""),
              "No se exportó el crate: 1 canción tiene una barra invertida (\\) en su ruta, que Serato lee como "
              "separador de carpetas (" +
                  (music / "back\\slash.mp3").string() + "). Cámbiale el nombre o quítala del set y vuelve a exportar.");
    // Nothing was written: no crate, no order file, no folder.
    EXPECT_FALSE(fs::exists(home / "Music")) << format;
  }
  // Without that track the crate names every track by its real path.
  const fs::path plain = set_file(dir, "plain.json", {(music / "plain.mp3").string(), (music / "back/slash.mp3").string()});
  Engine run(plain, {"--format", "serato", "--name", "Set", "--folder", dir.path().string()}, {home});
  const json answer = run.answer();
  ASSERT_EQ(answer.value("success", false), true) << answer.dump() << run.errors();
  const std::string rel = music.relative_path().string();
  EXPECT_EQ(playlist_readers::read_crate(read_file(answer["path"].get<std::string>())),
            (std::vector<std::string>{rel + "/plain.mp3", rel + "/back/slash.mp3"}));
}

// A djay crate export whose crate has its name while the order file is not
// replaced yet (the rename held back, then the kill): the next djay crate
// export leaves that crate registered or gone, and the order file whole. A
// crate with the same bytes that is not that export's stays.
TEST(KilledWrites, ADjayCrateKilledBeforeItsRegistrationIsGoneAfterTheNextExport) {
  TempDir dir;
  const fs::path home = dir.file("home");
  const fs::path music = home / "music";
  fs::create_directories(music);
  for (const char* f : {"a.mp3", "b.mp3"}) audio_fixtures::write_file(music / f, "audio");
  const fs::path serato = home / "Music/_Serato_";
  const std::vector<std::string> tracks = {(music / "a.mp3").string(), (music / "b.mp3").string()};
  auto args = [&](const std::string& format, const std::string& name) {
    return std::vector<std::string>{"--format", format, "--name", name, "--folder", dir.path().string()};
  };
  {
    // A plain Serato crate of the same set and name: Serato lists it, djay's order file does not.
    Engine plain(set_file(dir, "plain.json", tracks), args("serato", "Set"), {home});
    ASSERT_EQ(plain.answer().value("success", false), true) << plain.errors();
  }
  {
    Engine killed(set_file(dir, "killed.json", tracks), args("djay", "Set"), {home, "neworder.pref"});
    ASSERT_TRUE(killed.stopped()) << killed.errors();
    killed.kill();
  }
  // The half state: the killed export's crate has its name, the order file does not exist yet.
  ASSERT_EQ(names_in(serato / "Subcrates"), (std::vector<std::string>{"Set.crate", "Set_2.crate"}));
  ASSERT_FALSE(fs::exists(serato / "neworder.pref"));

  Engine next(set_file(dir, "next.json", tracks), args("djay", "Next"), {home});
  const json answer = next.answer();
  ASSERT_EQ(answer.value("success", false), true) << answer.dump() << next.errors();
  EXPECT_EQ(answer.value("path", ""), (serato / "Subcrates/Next.crate").string());
  EXPECT_EQ(names_in(serato / "Subcrates"), (std::vector<std::string>{"Next.crate", "Set.crate"}));
  EXPECT_EQ(playlist_readers::utf16be_to_utf8(read_file(serato / "neworder.pref")),
            "[begin record]\n[crate]Next\n[end record]\n");
  // Nothing of either export left beside the order file but the lock file.
  EXPECT_EQ(names_in(serato), (std::vector<std::string>{".zelto-djay-order.lock", "Subcrates", "neworder.pref"}));
}

// ---- Backups -----------------------------------------------------------------------------------

// The library writers, as the engine's export reaches them.
const struct BackupWriter {
  const char* format;
  const char* library;  // below the home
  const char* backups;  // below the home
} kBackupWriters[] = {
    {"djay-playlist", "Music/djay/djay Media Library.djayMediaLibrary", "Music/djay/zelto-backups"},
    {"rekordbox-playlist", "Library/Pioneer/rekordbox", "Library/Pioneer/zelto-rekordbox-backups"},
};

// The backups being made or removed in `root`, one at least: each held by
// its run, so that no sweep of any process takes it while the run lives.
void expect_partials_held(const fs::path& root) {
  int partials = 0;
  for (const std::string& name : names_in(root)) {
    if (!name.starts_with(listwright_backup::kPartialPrefix)) continue;
    ++partials;
    EXPECT_FALSE(snapshot_folder::hold(root / name).valid()) << name << " is not held by its run";
  }
  EXPECT_GT(partials, 0);
}

// An export killed while its backup was being made left a half-made backup
// folder: it is no backup (the five good ones stay), and an export an hour
// later removes it, whatever process has the id in its name by now; only
// such a folder: one of an export still at work (another process, holding
// it however old), one of a moment ago, and anything of the DJ's or another
// user's of such a name stay.
TEST(KilledWrites, ABackupKilledHalfMadeIsNeverCountedAndGoesWithTheNextBackup) {
  rfx::ScopedKey key;
  for (const auto& w : kBackupWriters) {
    SCOPED_TRACE(w.format);
    TempDir dir;
    const fs::path home = dir.file("home");
    if (std::string(w.format) == "djay-playlist") djay_library_fixtures::make_library(home / w.library, 4);
    else rfx::make_library(home / w.library, 4);
    const fs::path root = home / w.backups;
    const fs::path set =
        set_file(dir, "set.json", {djay_library_fixtures::track_path(1), djay_library_fixtures::track_path(2)});
    const std::vector<std::string> args = {"--format", w.format, "--name", "Set", "--folder", dir.path().string()};
    std::vector<std::string> good;
    for (int n = 0; n < 5; ++n) {
      Engine run(set, args, {home});
      const json answer = run.answer();
      ASSERT_EQ(answer.value("success", false), true) << answer.dump() << run.errors();
      good.push_back(fs::path(answer.value("backup_dir", "")).filename().string());
    }
    {
      // Killed with every copy made, right before the backup takes its name.
      Engine killed(set, args, {home, std::string(w.backups).substr(std::string(w.backups).rfind('/') + 1) + "/"});
      ASSERT_TRUE(killed.stopped()) << killed.errors();
      expect_partials_held(root);
      killed.kill();
    }
    std::vector<std::string> half = names_in(root);
    std::erase_if(half, [&](const std::string& n) { return std::find(good.begin(), good.end(), n) != good.end(); });
    ASSERT_EQ(half.size(), 1u);
    const fs::path killed = root / half[0];
    EXPECT_EQ(half[0].rfind(listwright_backup::kPartialPrefix, 0), 0u) << half[0];
    EXPECT_EQ(fs::status(killed).permissions() & fs::perms::all, fs::perms::owner_all);

    const std::string prefix = listwright_backup::kPartialPrefix;
    const auto copy_of_killed = [&](const std::string& name) {
      EXPECT_TRUE(subprocess::run({"cp", "-a", killed.string(), (root / name).string()}).ok());
      return root / name;
    };
    const auto folder = [&](const std::string& name, fs::perms mode, const std::vector<std::string>& files) {
      fs::create_directories(root / name);
      for (const std::string& f : files) audio_fixtures::write_file(root / name / f, "the DJ's");
      fs::permissions(root / name, mode);
      return root / name;
    };
    // Another export still copying its backup (a process that holds it).
    const held_folder::HeldElsewhere live(root, prefix, {"MediaLibrary.db"});
    ASSERT_FALSE(live.path().empty());
    TempDir outside;
    fs::create_directories(outside.file("target"));
    audio_fixtures::write_file(outside.file("target") / "master.db", "the DJ's");
    fs::create_directory_symlink(outside.file("target"), root / (prefix + "9-Link01"));
    const struct {
      const char* what;
      fs::path path;
      bool removed;
    } rows[] = {
        {"the killed export's", killed, true},
        {"one whose process id is taken again", copy_of_killed(prefix + std::to_string(::getppid()) + "-Re5sed"), true},
        {"one of a moment ago", copy_of_killed(prefix + "1-Fresh1"), false},
        {"one of an export still at work", live.path(), false},
        {"the DJ's folder, open to reading", folder(prefix + "7-Mine01", fs::perms::owner_all | fs::perms::group_read |
                                                                        fs::perms::group_exec | fs::perms::others_read |
                                                                        fs::perms::others_exec,
                                                   {"notes.txt"}),
         false},
        {"the DJ's folder, holding a folder", folder(prefix + "7-Mine02", fs::perms::owner_all, {}), false},
        {"another user's folder", folder(prefix + "8-Them01", fs::perms::owner_all, {"master.db"}), false},
        {"a link", root / (prefix + "9-Link01"), false},
    };
    fs::create_directories(root / (prefix + "7-Mine02") / "inner");
    ASSERT_EQ(::lchown((root / (prefix + "8-Them01") / "master.db").c_str(), 4242, 4242), 0);
    ASSERT_EQ(::lchown((root / (prefix + "8-Them01")).c_str(), 4242, 4242), 0);
    for (const auto& row : rows) {
      if (row.path.filename() == prefix + "1-Fresh1" || fs::is_symlink(row.path)) continue;
      const int hours = row.path == killed ? 2 : 72;
      fs::last_write_time(row.path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
    }
    fs::last_write_time(outside.file("target"), fs::file_time_type::clock::now() - 72h);

    Engine next(set, args, {home});
    const json answer = next.answer();
    ASSERT_EQ(answer.value("success", false), true) << answer.dump() << next.errors();
    for (const auto& row : rows) EXPECT_EQ(fs::exists(fs::symlink_status(row.path)), !row.removed) << row.what;
    EXPECT_TRUE(fs::exists(root / (prefix + "7-Mine01") / "notes.txt"));
    EXPECT_TRUE(fs::exists(outside.file("target") / "master.db"));  // links are never followed
    std::vector<std::string> backups = names_in(root);
    std::erase_if(backups, [&](const std::string& n) { return n.starts_with(prefix); });
    std::vector<std::string> wanted = {good[1], good[2], good[3], good[4],
                                       fs::path(answer.value("backup_dir", "")).filename().string()};
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(backups, wanted);
  }
}

// An export killed while its pruning removes the oldest backup, right after
// the first of the library's files it removed: every folder that carries a backup's name still
// holds a whole backup (the five newest), and an export an hour later
// removes what is left of the pruned one, also from a backups folder that
// others may change (what is left bears the program's mark).
TEST(KilledWrites, APruningKilledAtItsFirstRemovalLeavesNoIncompleteBackup) {
  rfx::ScopedKey key;
  for (const auto& w : kBackupWriters)
  for (const bool shared_root : {false, true}) {
    SCOPED_TRACE(std::string(w.format) + (shared_root ? ", backups folder open to a group" : ""));
    if (shared_root && ::geteuid() != 0) continue;  // the folder's group is another's
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path lib = home / w.library;
    namespace dfx = djay_library_fixtures;
    if (std::string(w.format) == "djay-playlist") dfx::make_library(lib, 4, 1, dfx::Journal::wal);
    else rfx::make_library(lib, 4);
    const fs::path root = home / w.backups;
    if (shared_root) {
      fs::create_directories(root);
      ASSERT_EQ(::chown(root.c_str(), 0, 4343), 0);
      ASSERT_EQ(::chmod(root.c_str(), 02775), 0);
    }
    const fs::path set = set_file(dir, "set.json", {dfx::track_path(1), dfx::track_path(2)});
    const std::vector<std::string> args = {"--format", w.format, "--name", "Set", "--folder", dir.path().string()};
    // The library as each backup holds it.
    std::vector<std::map<std::string, std::string>> states;
    for (int n = 0; n < 5; ++n) {
      states.push_back(dfx::backed_up_files(lib));
      Engine run(set, args, {home});
      const json answer = run.answer();
      ASSERT_EQ(answer.value("success", false), true) << answer.dump() << run.errors();
    }
    states.push_back(dfx::backed_up_files(lib));
    {
      Engine killed(set, args,
                    {home, "", false,
                     {std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM,
                      // The first of the library's files removed from a folder taken out of the
                      // backups' names (no file of the program's own, whose names begin with a dot).
                      "ZELTO_TEST_STOP_AT_CALL=after remove 1 " + root.string() + "/" +
                          listwright_backup::kPartialPrefix + "*/[!.]*"}});
      ASSERT_TRUE(killed.stopped()) << killed.errors();
      expect_partials_held(root);
      killed.kill();
    }
    std::vector<std::string> named;
    for (const std::string& name : names_in(root)) {
      if (!listwright_backup::is_backup_name(name)) {
        EXPECT_EQ(name.rfind(".zelto-backup-", 0), 0u) << name;
        fs::last_write_time(root / name, fs::file_time_type::clock::now() - 2h);
        continue;
      }
      named.push_back(name);
      EXPECT_TRUE(std::find(states.begin(), states.end(), dfx::backed_up_files(root / name)) != states.end())
          << name << " is not a whole backup";
    }
    EXPECT_EQ(named.size(), 5u);

    Engine next(set, args, {home});
    const json answer = next.answer();
    ASSERT_EQ(answer.value("success", false), true) << answer.dump() << next.errors();
    const std::vector<std::string> left = names_in(root);
    EXPECT_EQ(left.size(), 5u);
    for (const std::string& name : left) EXPECT_TRUE(listwright_backup::is_backup_name(name)) << name;
  }
}

}  // namespace
