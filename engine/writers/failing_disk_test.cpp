// The real engine exporting into rekordbox's and djay Pro's libraries on a
// disk that fails several calls in a row from one step of the commit on, or
// one read of a cut-off write's journal; a library damaged between the
// commit point and the read-back; a read-only database file beside a
// cut-off write's journal. The failures come from the fault library
// preloaded into the engine (stop_fixture/fault_shim.cpp), the stops from
// the stop library (stop_fixture/stop_shim.cpp). What the library holds is
// judged by another program's connection, through SQLCipher itself
// (testutil/sqlcipher_client), as the DJ's programs read it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "connectors/cipherdb.hpp"
#include "core/rollback_journal.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/engine_process.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/page_damage.hpp"
#include "testutil/peer_connection.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "testutil/sqlcipher_client.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/rekordbox_listwright.hpp"
#include "writers/rekordbox_masterdb.hpp"

// A namespace of its own: the tests of this folder compile together.
namespace failing_disk_test {

namespace fs = std::filesystem;
namespace rfx = rekordbox_library_fixtures;
using audio_fixtures::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) { return fs::exists(p) ? djay_library_fixtures::file_bytes(p) : std::string(); }

// A DJ's home with a rekordbox library and a djay Pro library, both in
// rollback-journal mode or both in write-ahead-log mode with another
// program's commit left in the log.
struct Home {
  TempDir dir;
  fs::path home = dir.file("home");
  fs::path rekordbox = home / "Library/Pioneer/rekordbox";
  fs::path db = rekordbox / "master.db";
  fs::path djay = home / "Music/djay/djay Media Library.djayMediaLibrary";
  fs::path djay_db = djay / "MediaLibrary.db";
  fs::path set = dir.file("set.json");

  explicit Home(bool with_log = false) {
    rfx::Options o;
    o.tracks = 4;
    o.with_log = with_log;
    rfx::make_library(rekordbox, o);
    djay_library_fixtures::make_library(djay, 4, 1,
                                        with_log ? djay_library_fixtures::Journal::wal : djay_library_fixtures::Journal::rollback);
    if (with_log) {
      sqlite3* c = nullptr;
      EXPECT_EQ(sqlite3_open_v2(djay_db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      EXPECT_EQ(sqlite3_exec(c, "INSERT INTO database2 (collection,key,data) VALUES('peerNotes','logged',x'00')", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close_v2(c);
    }
    json tracks = json::array();
    for (int i = 1; i <= 2; ++i) {
      const std::string path = djay_library_fixtures::track_path(i);
      tracks.push_back({{"path", path}, {"title", fs::path(path).stem().string()}, {"bpm", 124.0}, {"camelot", "8A"},
                        {"energy", 6}});
    }
    std::ofstream(set) << tracks.dump();
    db = fs::canonical(db);
    djay_db = fs::canonical(djay_db);
  }
};

std::vector<std::string> engine_env(const Home& h, const std::vector<std::string>& more) {
  std::vector<std::string> env = {"HOME=" + h.home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + h.home.string(),
                                  std::string(cipherdb::kKeyEnv) + "=" + rfx::kTestPassphrase,
                                  std::string(cipherdb::kKdfIterationsEnv) + "=2",
                                  // A preloaded library comes before the sanitizer's runtime.
                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

std::vector<std::string> export_argv(const Home& h, const std::string& format) {
  return {ZELTO_CLI_PROGRAM, "export", "--data", h.set.string(), "--format", format,
          "--name", "Set", "--folder", h.dir.path().string()};
}

// The engine's answer to one export, `env` added to its environment.
json run_export(const Home& h, const std::string& format, const std::vector<std::string>& env = {}) {
  subprocess::Options o;
  o.timeout = std::chrono::seconds(120);
  o.env = engine_env(h, env);
  const auto r = subprocess::run(export_argv(h, format), o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out.empty() ? std::string("null") : r.out, nullptr, false);
}

// The fault library failing `in_row` calls in a row from the n-th call of
// `kind` on `file`, each noted in `note`.
std::vector<std::string> failing(const std::string& kind, int n, const fs::path& file, int in_row, const fs::path& note) {
  return {std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM, "ZELTO_TEST_FAULT_ERRNO=5",
          "ZELTO_TEST_FAULT_AT_CALL=" + kind + " " + std::to_string(n) + " " + file.string(),
          "ZELTO_TEST_FAULT_IN_ROW=" + std::to_string(in_row), "ZELTO_TEST_FAULT_NOTE=" + note.string()};
}

// What another program's connection finds in rekordbox's library: its
// integrity check, the live root playlists by name and ID (table order).
struct Found {
  std::string integrity;
  std::vector<std::string> names, ids;
};
Found open_as_another_program(const fs::path& db) {
  sqlcipher_client::Client c(db, rfx::kTestPassphrase, rfx::settings(), 5000);
  Found out;
  for (const auto& row : c.rows("PRAGMA integrity_check")) out.integrity += row.at(0) + ";";
  for (const auto& row :
       c.rows("SELECT Name, CAST(ID AS TEXT) FROM djmdPlaylist WHERE ParentID='root' AND rb_local_deleted=0 ORDER BY rowid")) {
    out.names.push_back(row.at(0));
    out.ids.push_back(row.at(1));
  }
  return out;
}

// The playlist IDs masterPlaylists6.xml names, sorted.
std::vector<std::string> named_in_playlist_file(const fs::path& library) {
  auto ids = rekordbox_masterdb::playlist_file_ids(read_file(library / rekordbox_masterdb::kPlaylistFile));
  EXPECT_TRUE(ids.has_value());
  std::vector<std::string> out = ids.value_or(std::vector<std::string>{});
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<std::string> names_beginning(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How the engine answered an export whose commit met the failing disk.
enum class Said { written, unchanged, playlist_file_left, may_be_written };

// Two and three failed calls in a row from each write, sync and removal of
// the files of a library's commit on (its rollback journal and database in
// rollback-journal mode, its log in write-ahead-log mode), the answer judged
// by what another program then finds: written (the playlist there once and,
// in rekordbox's library, named in masterPlaylists6.xml), nothing changed
// (neither; or, where the disk failed putting masterPlaylists6.xml back too,
// said so), or "may have been saved" with its disk failure and what to
// check. Then the next export, on a disk that works, settles what the first
// left and writes its own playlist: the library holds the set once or twice
// (the first write stood), masterPlaylists6.xml names exactly its
// playlists, and no journal is left.
void expect_every_failure_in_a_row_answered_by_what_the_library_holds(bool rekordbox, bool with_log) {
  rfx::ScopedKey key;
  struct Step {
    const char* file;  // the library file, as a suffix of the database's path
    const char* kind;
  };
  const std::vector<Step> steps =
      with_log ? std::vector<Step>{{"-wal", "write"}, {"-wal", "sync"}}
               : std::vector<Step>{{"-journal", "write"}, {"-journal", "sync"}, {"", "write"}, {"", "sync"},
                                   {"-journal", "remove"}};
  const std::string format = rekordbox ? "rekordbox-playlist" : "djay-playlist";
  const std::string product = rekordbox ? "Rekordbox" : "djay Pro";
  std::map<Said, int> answers;
  for (const auto& step : steps) {
    for (int n = 1;; ++n) {
      bool reached = false;
      for (const int in_row : {2, 3}) {
        SCOPED_TRACE(std::string(step.kind) + " " + std::to_string(n) + " of the database" + step.file + ", " +
                     std::to_string(in_row) + " failures in a row");
        Home h(with_log);
        const fs::path db = rekordbox ? h.db : h.djay_db;
        const auto names = [&] {
          return rekordbox ? open_as_another_program(db).names : djay_library_fixtures::playlist_names(db);
        };
        const std::string playlist_file_before = read_file(h.rekordbox / rekordbox_masterdb::kPlaylistFile);
        const fs::path note = h.dir.file("failed.txt");
        fs::path file = db;
        file += step.file;
        const json answer = run_export(h, format, failing(step.kind, n, file, in_row, note));
        ASSERT_TRUE(answer.is_object()) << answer.dump();
        reached = fs::exists(note);
        if (!reached) {
          // The commit makes no such call: the export went through untouched.
          EXPECT_EQ(answer.value("success", false), true) << answer.dump();
          break;
        }
        const std::string error = answer.value("error", "");
        Said said;
        if (answer.value("success", false)) {
          said = Said::written;
        } else {
          EXPECT_EQ(answer.value("code", ""), "io_error") << answer.dump() << "\n" << read_file(note);
          EXPECT_TRUE(contains(error, "dio un error de lectura o escritura")) << error;
          said = contains(error, "Puede que se haya guardado") ? Said::may_be_written
                 : contains(error, "masterPlaylists6.xml quedó nombrándola") ? Said::playlist_file_left
                                                                           : Said::unchanged;
          if (said == Said::may_be_written) { EXPECT_TRUE(contains(error, "mira en " + product + " si está")) << error; }
          EXPECT_EQ(contains(error, "No se modificó nada"), said == Said::unchanged) << error;
        }
        ++answers[said];
        const std::vector<std::string> before = {"Existing 1"}, with_set = {"Existing 1", "Set"},
                                       twice = {"Existing 1", "Set", "Set (2)"};
        if (said != Said::may_be_written) {
          // Judged before the next export: what the DJ's programs find.
          if (rekordbox) { EXPECT_EQ(open_as_another_program(db).integrity, "ok;"); }
          EXPECT_EQ(names(), said == Said::written ? with_set : before) << error << "\n" << read_file(note);
          if (rekordbox && said == Said::written) {
            EXPECT_EQ(named_in_playlist_file(h.rekordbox), sorted(open_as_another_program(db).ids));
          } else if (said == Said::unchanged) {
            EXPECT_EQ(read_file(h.rekordbox / rekordbox_masterdb::kPlaylistFile), playlist_file_before);
          } else if (said == Said::playlist_file_left) {
            EXPECT_EQ(named_in_playlist_file(h.rekordbox).size(), 2u) << "the playlist file names it";
          }
        }
        const json next = run_export(h, format);
        ASSERT_EQ(next.value("success", false), true) << next.dump();
        const auto settled = names();
        const bool stood = settled.size() == 3;
        if (said != Said::may_be_written) { EXPECT_EQ(stood, said == Said::written); }
        EXPECT_EQ(settled, stood ? twice : with_set);
        EXPECT_EQ(next.value("playlist_name", ""), stood ? "Set (2)" : "Set");
        EXPECT_EQ(next.value("warnings", json::array()), json::array()) << next.dump();
        EXPECT_EQ(rollback_journal::inspect(db), rollback_journal::State::absent);
        if (!rekordbox) continue;
        const Found found = open_as_another_program(db);
        EXPECT_EQ(found.integrity, "ok;");
        EXPECT_EQ(named_in_playlist_file(h.rekordbox), sorted(found.ids));
        EXPECT_EQ(names_beginning(h.rekordbox, rekordbox_listwright::kJournalFile), std::vector<std::string>{});
      }
      if (!reached) break;
    }
  }
  // The rows met the disk: in rollback-journal mode the journal keeps every
  // failed commit from standing; in write-ahead-log mode the write meant to
  // overwrite a failed commit's frames fails too.
  EXPECT_GT(answers[with_log ? Said::may_be_written : Said::unchanged], 0);
}

TEST(FailingDisk, FailuresInARowFromTheCommitOnInRollbackModeAreAnsweredByWhatTheLibraryHolds) {
  for (const bool rekordbox : {true, false}) {
    SCOPED_TRACE(rekordbox ? "rekordbox" : "djay Pro");
    expect_every_failure_in_a_row_answered_by_what_the_library_holds(rekordbox, false);
  }
}

TEST(FailingDisk, FailuresInARowFromTheCommitOnInLogModeAreAnsweredByWhatTheLibraryHolds) {
  for (const bool rekordbox : {true, false}) {
    SCOPED_TRACE(rekordbox ? "rekordbox" : "djay Pro");
    expect_every_failure_in_a_row_answered_by_what_the_library_holds(rekordbox, true);
  }
}

// ---- Runs the engine is stopped in -----------------------------------------------------------

// The environment of an export run with the stop library loaded; with
// `failing`, the fault library after it, so that a stop after a call sees
// the call failed.
std::vector<std::string> stopping(const Home& h, const std::vector<std::string>& env, bool failing) {
  std::vector<std::string> full = engine_env(h, env);
  full.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM + (failing ? std::string(":") + ZELTO_TEST_FAULT_SHIM : ""));
  return full;
}

// One export run of the engine, its answer in a file, stopped (SIGSTOP) by
// the stop library where `env` says.
class StoppedEngine : public engine_process::Run {
 public:
  StoppedEngine(const Home& h, const std::string& format, const std::vector<std::string>& env, bool failing = false)
      : Run(export_argv(h, format), stopping(h, env, failing), h.dir.file("answer.json")) {}
};

using page_damage::damage_page;

// The root playlists of a library of either writer, as another program reads
// them (rekordbox's through SQCipher itself, djay Pro's through the system's
// SQLite).
std::vector<std::string> playlists_of(bool rekordbox, const fs::path& db) {
  return rekordbox ? open_as_another_program(db).names : djay_library_fixtures::playlist_names(db);
}

// Whether a library of either writer passes SQLite's integrity check, read so.
bool is_sound(bool rekordbox, const fs::path& db) {
  if (rekordbox) return open_as_another_program(db).integrity == "ok;";
  return djay_library_fixtures::integrity_ok(db);
}

// The stop right after the commit point of an export's commit into the
// library `db`: in rollback-journal mode its journal's removal, in
// write-ahead-log mode its log's sync (the library's log holds another
// program's commit already, so the commit's is the first).
std::string stop_after_commit(const fs::path& db, bool with_log) {
  return with_log ? "ZELTO_TEST_STOP_AT_CALL=after sync 1 " + db.string() + "-wal"
                  : "ZELTO_TEST_STOP_AFTER_REMOVE=" + db.string() + "-journal";
}

// The library damaged right after the commit point of the export's commit
// (in rollback-journal mode its journal removed, in write-ahead-log mode its
// log synced), before the check after the write: 64 bytes of its first page
// overwritten (the library no longer opens) or of its last (a page that
// fails its check; in djay Pro's unencrypted library its page header, since
// SQLite looks at no unused byte), where its readers read that page. Both writers check the
// library through a reading of their own, not their own connection's cache:
// they find it no database they can take, and the backup made right before
// the write goes back, answered as "verify_failed"; the library then holds
// what the backup holds, as it was before the export, as another program
// reads it, and the next export writes into it.
TEST(FailingDisk, ALibraryDamagedAfterTheCommitIsPutBackFromItsBackup) {
  rfx::ScopedKey key;
  const struct {
    bool rekordbox, with_log;
    std::uint32_t page;
  } rows[] = {{true, false, 1}, {true, false, 0}, {true, true, 1},
              {false, false, 1}, {false, false, 0}, {false, true, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.rekordbox ? "rekordbox" : "djay Pro") + (row.with_log ? ", log" : ", rollback") +
                 (row.page == 1 ? ", its first page" : ", its last page"));
    Home h(row.with_log);
    const fs::path db = row.rekordbox ? h.db : h.djay_db;
    const std::string format = row.rekordbox ? "rekordbox-playlist" : "djay-playlist";
    const std::string playlist_file_before = read_file(h.rekordbox / rekordbox_masterdb::kPlaylistFile);
    const auto names = [&](const fs::path& of) { return playlists_of(row.rekordbox, of); };
    const auto sound = [&](const fs::path& of) { return is_sound(row.rekordbox, of); };
    StoppedEngine run(h, format, {stop_after_commit(db, row.with_log)});
    ASSERT_TRUE(run.stopped());
    damage_page(db, row.rekordbox ? static_cast<std::uintmax_t>(rfx::settings().page_size) : 4096, row.page,
                row.page == 1 || row.rekordbox ? 1000 : 0);
    {
      // The library as the write left it, damaged: its files copied alone
      // (the engine, stopped, holds its lock).
      const fs::path alone = h.dir.file("alone") / db.filename();
      fs::create_directories(alone.parent_path());
      fs::copy_file(db, alone);
      if (row.with_log) fs::copy_file(db.string() + "-wal", alone.string() + "-wal");
      EXPECT_FALSE(sound(alone));
    }
    const json answer = run.answer();
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.value("code", ""), "verify_failed") << answer.dump();
    EXPECT_EQ(answer.value("error", ""), row.rekordbox ? "Rekordbox no aceptaría la lista; se restauró la copia de "
                                                         "seguridad de su biblioteca."
                                                       : "djay Pro no aceptaría la lista; se restauró la copia de "
                                                         "seguridad de su biblioteca.");
    const fs::path backups = db.parent_path().parent_path() / (row.rekordbox ? "zelto-rekordbox-backups" : "zelto-backups");
    const auto made = names_beginning(backups, "2");
    ASSERT_EQ(made.size(), 1u);
    const fs::path backup = backups / made.front();
    EXPECT_TRUE(sound(backup / db.filename()));
    EXPECT_EQ(names(backup / db.filename()), std::vector<std::string>{"Existing 1"});
    EXPECT_TRUE(read_file(db) == read_file(backup / db.filename())) << "the backup's database in place of the damaged one";
    EXPECT_EQ(fs::exists(db.string() + "-wal") ? fs::file_size(db.string() + "-wal") : 0u, 0u) << "no log of the write";
    EXPECT_TRUE(sound(db));
    EXPECT_EQ(names(db), std::vector<std::string>{"Existing 1"});
    EXPECT_EQ(read_file(h.rekordbox / rekordbox_masterdb::kPlaylistFile), playlist_file_before);
    EXPECT_EQ(names_beginning(db.parent_path(), db.filename().string() + ".zelto-"), std::vector<std::string>{});
    const json next = run_export(h, format);
    EXPECT_EQ(next.value("success", false), true) << next.dump();
    EXPECT_EQ(names(db), (std::vector<std::string>{"Existing 1", "Set"}));
  }
}

// What a "restore_failed" answer tells the DJ to do, done: the files it
// names, and only those, copied from the backup it names into the
// library's folder.
void follow_the_steps(const std::string& error, const fs::path& lib, const fs::path& backup) {
  const std::string lead = "que guarda la copia de seguridad (";
  const auto at = error.find(lead);
  ASSERT_NE(at, std::string::npos) << error;
  const auto end = error.find(')', at);
  ASSERT_NE(end, std::string::npos) << error;
  const std::string list = error.substr(at + lead.size(), end - at - lead.size());
  std::vector<std::string> files;
  for (auto open = list.find('"'); open != std::string::npos; open = list.find('"', list.find('"', open + 1) + 1)) {
    const auto close = list.find('"', open + 1);
    ASSERT_NE(close, std::string::npos) << list;
    files.push_back(list.substr(open + 1, close - open - 1));
  }
  ASSERT_FALSE(files.empty()) << error;
  for (const auto& name : files)
    fs::copy_file(backup / name, lib / name, fs::copy_options::overwrite_existing);
}

// The library's folder as it lies, by name: its files and journals; not the
// exports' lock file, a cut-off write's temporary files (which hold nothing
// the library needs), the log's index (which every reader rewrites) nor an
// empty log (which a reader makes where there was none).
std::map<std::string, std::string> library_folder(const fs::path& lib) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(lib)) {
    const std::string name = e.path().filename().string();
    if (contains(name, ".zelto-lock") || contains(name, ".zelto-tmp-") || name.ends_with("-shm")) continue;
    if (name.ends_with("-wal") && fs::file_size(e.path()) == 0) continue;
    out[name] = read_file(e.path());
  }
  return out;
}

// The database's user version, as another program reads it.
std::string user_version(bool rekordbox, const fs::path& db) {
  if (rekordbox) {
    sqlcipher_client::Client c(db, rfx::kTestPassphrase, rfx::settings(), 5000);
    const auto rows = c.rows("PRAGMA user_version");
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
  }
  sqlite3* c = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close_v2(c);
  return out;
}

// "{lib}" in a shim's setting: the library's folder; "{db}": its database's name.
std::string shim_setting(std::string setting, const fs::path& db) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{lib}", db.parent_path().string()},
                                   std::pair<std::string, std::string>{"{db}", db.filename().string()}})
    for (auto at = setting.find(key); at != std::string::npos; at = setting.find(key)) setting.replace(at, key.size(), value);
  return setting;
}

// The library damaged right after the export's commit (64 bytes of its first
// page or its last, as above), and its put-back cut off at each of its
// calls: each call of writing the journal that says the put-back began and
// what it replaces (its temporary file's write, its sync, its rename: the
// second journal the export writes, after its write's own from before the
// commit), killed or failed by the disk, and the steps after (the put-back's
// first temporary copy made, the backup's database about to take the
// library's name or just given it). Killed right after the commit too, where
// nothing of the put-back began. The next export finishes what the journal
// recorded (the library as the backup holds it, then its own playlist, said
// in its warnings), or, where the put-back had recorded nothing yet (its
// journal's temporary file still empty, the disk failing its journal, no
// put-back begun), names the backup and the library's files in it to copy
// back ("restore_failed"), changing nothing; done as it says (only those
// files: never the backup's own bookkeeping), the export after it writes.
// For both writers.
TEST(FailingDisk, APutBackCutAtAnyOfItsCallsIsSettledByTheNextExport) {
  rfx::ScopedKey key;
  const std::string temp = "{lib}/{db}.zelto-journal-*.zelto-tmp-*", journal = "{lib}/{db}.zelto-journal-*";
  enum class Next { finished, named };
  struct Row {
    bool rekordbox, with_log;
    std::uint32_t page;
    std::string cut;  // the stop (or, with `fails`, the failure) after the commit; empty: killed right after it
    bool fails;
    Next next;
  };
  std::vector<Row> rows;
  for (const bool rekordbox : {true, false}) {
    const std::string db = rekordbox ? "master.db" : "MediaLibrary.db";
    rows.push_back({rekordbox, false, 1, "ZELTO_TEST_STOP_AT_CALL=before write 2 " + temp, false, Next::named});
    rows.push_back({rekordbox, false, 1, "ZELTO_TEST_STOP_AT_CALL=before sync 2 " + temp, false, Next::finished});
    rows.push_back({rekordbox, false, 0, "ZELTO_TEST_STOP_AT_CALL=before rename 2 " + journal, false, Next::finished});
    rows.push_back({rekordbox, false, 1, "ZELTO_TEST_STOP_AT_CALL=after rename 2 " + journal, false, Next::finished});
    rows.push_back({rekordbox, false, 1, "ZELTO_TEST_FAULT_AT_CALL=write 2 " + temp, true, Next::named});
    rows.push_back({rekordbox, true, 1, "ZELTO_TEST_FAULT_AT_CALL=sync 2 " + temp, true, Next::named});
    rows.push_back({rekordbox, false, 0, "ZELTO_TEST_FAULT_AT_CALL=rename 2 " + journal, true, Next::named});
    rows.push_back({rekordbox, false, 1, "ZELTO_TEST_STOP_AFTER_CREATE=.zelto-restore", false, Next::finished});
    rows.push_back({rekordbox, true, 1, "ZELTO_TEST_STOP_AFTER_CREATE=.zelto-restore", false, Next::finished});
    rows.push_back({rekordbox, true, 1, "ZELTO_TEST_STOP_BEFORE={lib}/" + db, false, Next::finished});
    rows.push_back({rekordbox, true, 1, "ZELTO_TEST_STOP_AFTER={lib}/" + db, false, Next::finished});
    rows.push_back({rekordbox, false, 1, "", false, Next::named});
    rows.push_back({rekordbox, true, 1, "", false, Next::named});
  }
  rows.push_back({true, false, 0, "ZELTO_TEST_STOP_AFTER_CREATE=.zelto-restore", false, Next::finished});
  rows.push_back({true, false, 0, "", false, Next::named});
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.rekordbox ? "rekordbox" : "djay Pro") + (row.with_log ? ", log" : ", rollback") +
                 (row.page == 1 ? ", its first page" : ", its last page") + ", cut " +
                 (row.cut.empty() ? "right after the commit" : row.cut));
    Home h(row.with_log);
    const fs::path db = row.rekordbox ? h.db : h.djay_db;
    const fs::path lib = db.parent_path();
    const std::string format = row.rekordbox ? "rekordbox-playlist" : "djay-playlist";
    const std::string product = row.rekordbox ? "Rekordbox" : "djay Pro";
    const std::string playlist_file_before = read_file(h.rekordbox / rekordbox_masterdb::kPlaylistFile);
    const fs::path backups = lib.parent_path() / (row.rekordbox ? "zelto-rekordbox-backups" : "zelto-backups");
    const std::string journals = db.filename().string() + ".zelto-journal-";
    {
      std::vector<std::string> env = {stop_after_commit(db, row.with_log)};
      if (row.fails) {
        env.push_back("ZELTO_TEST_FAULT_ERRNO=5");
        env.push_back(shim_setting(row.cut, db));
      } else if (!row.cut.empty()) {
        env.push_back(shim_setting(row.cut, db));
      }
      StoppedEngine run(h, format, env, row.fails);
      ASSERT_TRUE(run.stopped());
      damage_page(db, row.rekordbox ? static_cast<std::uintmax_t>(rfx::settings().page_size) : 4096, row.page,
                  row.page == 1 || row.rekordbox ? 1000 : 0);
      if (row.fails) {
        // The export itself, its put-back's journal failed by the disk:
        // nothing of the put-back done, the backup named.
        const json answer = run.answer();
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer.value("code", ""), "restore_failed") << answer.dump();
      } else {
        if (!row.cut.empty()) {
          run.resume();
          ASSERT_TRUE(run.stopped()) << "never reached the put-back's call";
        }
        run.kill();
      }
    }
    const auto made = names_beginning(backups, "2");
    ASSERT_EQ(made.size(), 1u);
    const fs::path backup = backups / made.front();
    const auto journals_left = names_beginning(lib, journals);
    ASSERT_EQ(std::count_if(journals_left.begin(), journals_left.end(),
                            [](const std::string& n) { return !contains(n, ".zelto-tmp-"); }),
              1)
        << "the write's journal, or the put-back's";
    if (contains(row.cut, "STOP_AFTER=")) {
      // Killed once the backup's database has taken the library's name: the
      // log and index were put back before it, so the library already reads
      // as the backup, never as its database under a log of the write.
      EXPECT_TRUE(is_sound(row.rekordbox, db));
      EXPECT_EQ(playlists_of(row.rekordbox, db), std::vector<std::string>{"Existing 1"});
    }
    const auto left = library_folder(lib);
    const json next = run_export(h, format);
    ASSERT_TRUE(next.is_object());
    if (row.next == Next::named) {
      EXPECT_EQ(next.value("code", ""), "restore_failed") << next.dump();
      const std::string error = next.value("error", "");
      EXPECT_TRUE(contains(error, "\"" + lib.string() + "\": " + backup.string())) << error;
      EXPECT_FALSE(contains(error, "zelto-order")) << error;
      EXPECT_TRUE(library_folder(lib) == left) << "the library and the journal as they were";
      follow_the_steps(error, lib, backup);
      const json after = run_export(h, format);
      EXPECT_EQ(after.value("success", false), true) << after.dump();
    } else {
      EXPECT_EQ(next.value("success", false), true) << next.dump();
      const json warnings = next.value("warnings", json::array());
      ASSERT_FALSE(warnings.empty()) << next.dump();
      EXPECT_TRUE(contains(warnings[0].get<std::string>(), "Se terminó de devolver a la biblioteca de " + product +
                                                               " la copia de seguridad \"" + backup.string() + "\""))
          << next.dump();
    }
    EXPECT_TRUE(is_sound(row.rekordbox, db));
    EXPECT_EQ(playlists_of(row.rekordbox, db), (std::vector<std::string>{"Existing 1", "Set"}));
    for (const auto& e : fs::directory_iterator(lib))
      EXPECT_FALSE(contains(e.path().filename().string(), ".zelto-")) << e.path();
    EXPECT_TRUE(is_sound(row.rekordbox, backup / db.filename()));
    EXPECT_EQ(playlists_of(row.rekordbox, backup / db.filename()), std::vector<std::string>{"Existing 1"});
    if (row.rekordbox) {
      EXPECT_EQ(named_in_playlist_file(h.rekordbox), sorted(open_as_another_program(db).ids));
      EXPECT_EQ(read_file(backup / rekordbox_masterdb::kPlaylistFile), playlist_file_before);
    }
  }
}

// A put-back cut off once its journal was in place, and the library changed
// by another program before the next export: no export puts the old backup
// over it. Changed and still sound (a write of the other program's own, the
// backup's database already in place or not yet): left to it, the journal
// dropped, the next export's playlist written beside what the other program
// wrote. Changed and no longer sound: "restore_failed", naming the backup,
// nothing changed. Beside another writer's rollback journal (djay Pro; for
// rekordbox the flow meets such a journal before): "restore_failed",
// nothing put back under it. For both writers.
TEST(FailingDisk, ACutOffPutBackNeverPutsTheBackupOverALibraryChangedSince) {
  rfx::ScopedKey key;
  enum class Meanwhile { their_write, their_write_then_damage, a_journal_beside };
  const struct {
    bool rekordbox;
    const char* cut;
    Meanwhile meanwhile;
  } rows[] = {
      {true, "ZELTO_TEST_STOP_AFTER={lib}/{db}", Meanwhile::their_write},
      {true, "ZELTO_TEST_STOP_AFTER={lib}/{db}", Meanwhile::their_write_then_damage},
      {false, "ZELTO_TEST_STOP_AFTER={lib}/{db}", Meanwhile::their_write},
      {false, "ZELTO_TEST_STOP_AFTER={lib}/{db}", Meanwhile::their_write_then_damage},
      {false, "ZELTO_TEST_STOP_AT_CALL=after rename 2 {lib}/{db}.zelto-journal-*", Meanwhile::a_journal_beside},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.rekordbox ? "rekordbox" : "djay Pro") + ", cut " + row.cut + ", then " +
                 (row.meanwhile == Meanwhile::their_write               ? "another program's write"
                  : row.meanwhile == Meanwhile::their_write_then_damage ? "another program's write and damage"
                                                                        : "another writer's journal beside"));
    Home h;
    const fs::path db = row.rekordbox ? h.db : h.djay_db;
    const fs::path lib = db.parent_path();
    const std::string format = row.rekordbox ? "rekordbox-playlist" : "djay-playlist";
    const std::uintmax_t page_size = row.rekordbox ? static_cast<std::uintmax_t>(rfx::settings().page_size) : 4096;
    {
      StoppedEngine run(h, format, {stop_after_commit(db, false), shim_setting(row.cut, db)});
      ASSERT_TRUE(run.stopped());
      damage_page(db, page_size, 1, 1000);
      run.resume();
      ASSERT_TRUE(run.stopped()) << "never reached the put-back";
      run.kill();
    }
    const fs::path backups = lib.parent_path() / (row.rekordbox ? "zelto-rekordbox-backups" : "zelto-backups");
    const auto made = names_beginning(backups, "2");
    ASSERT_EQ(made.size(), 1u);
    const fs::path backup = backups / made.front();
    // The other program's own write: its mark in the database's header.
    const auto their_mark = [&] { return user_version(row.rekordbox, db); };
    if (row.meanwhile == Meanwhile::a_journal_beside) {
      audio_fixtures::write_file(rollback_journal::journal_of(db), std::string(512, '\x7f'));
    } else {
      if (row.rekordbox) {
        sqlcipher_client::Client c(db, rfx::kTestPassphrase, rfx::settings(), 5000);
        ASSERT_EQ(c.exec("PRAGMA user_version=7"), "");
      } else {
        sqlite3* c = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(c, "PRAGMA user_version=7", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close_v2(c);
      }
      ASSERT_EQ(their_mark(), "7");
      if (row.meanwhile == Meanwhile::their_write_then_damage) damage_page(db, page_size, 0, row.rekordbox ? 1000 : 0);
    }
    const auto left = library_folder(lib);
    const json next = run_export(h, format);
    ASSERT_TRUE(next.is_object());
    if (row.meanwhile == Meanwhile::their_write) {
      EXPECT_EQ(next.value("success", false), true) << next.dump();
      EXPECT_EQ(next.value("warnings", json::array()), json::array()) << "nothing was put back";
      EXPECT_EQ(their_mark(), "7");
      EXPECT_EQ(playlists_of(row.rekordbox, db), (std::vector<std::string>{"Existing 1", "Set"}));
      EXPECT_EQ(names_beginning(lib, db.filename().string() + ".zelto-journal-"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(next.value("code", ""), "restore_failed") << next.dump();
      EXPECT_TRUE(contains(next.value("error", ""), "\"" + lib.string() + "\": " + backup.string())) << next.dump();
      EXPECT_TRUE(library_folder(lib) == left) << "nothing put back";
    }
  }
}

// An export killed inside its commit (every page of its transaction written
// into the database, before the database's sync) leaves its journals beside
// the library; the next export meets a disk that fails its first read of
// SQLite's journal, or a database file the DJ may not write (its folder
// writable). Either is answered as what it is, the disk's failure or the
// write refusal that names the file, with nothing changed, never as another
// program holding the library or a journal that cannot be finished; the
// export after it, on a disk that works, settles the killed write and
// writes. For both writers.
TEST(FailingDisk, BesideAKilledExportsJournalADiskErrorOrAReadOnlyFileIsSaidAsSuch) {
  rfx::ScopedKey key;
  const struct {
    const char* format;
    bool rekordbox;
    bool read_only;  // the database file read-only; else one read error
  } rows[] = {{"rekordbox-playlist", true, false}, {"rekordbox-playlist", true, true},
              {"djay-playlist", false, false},     {"djay-playlist", false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.format) + (row.read_only ? ", the database file read-only" : ", a read error"));
    Home h;
    const fs::path db = row.rekordbox ? h.db : h.djay_db;
    {
      StoppedEngine killed(h, row.format, {"ZELTO_TEST_STOP_AT_CALL=before sync 1 " + db.string()});
      ASSERT_TRUE(killed.stopped());
      killed.kill();
    }
    ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
    const fs::path library = db.parent_path();
    // Every file of the library folder but the exports' own lock file.
    const auto files = [&] {
      std::map<std::string, std::string> out;
      for (const auto& e : fs::directory_iterator(library))
        if (!contains(e.path().filename().string(), ".zelto-lock")) out[e.path().filename().string()] = read_file(e.path());
      return out;
    };
    const auto before = files();
    json answer;
    if (row.read_only) {
      // As the DJ (not root), who owns the library but may not write the file.
      std::vector<std::string> argv;
      if (::geteuid() == 0) {
        fs::permissions(h.dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        for (const auto& e : fs::recursive_directory_iterator(h.dir.path()))
          ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
        argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
      }
      ::chmod(db.c_str(), 0444);
      subprocess::Options o;
      o.timeout = std::chrono::seconds(120);
      o.env = engine_env(h, {});
      const auto program = export_argv(h, row.format);
      argv.insert(argv.end(), program.begin(), program.end());
      const auto r = subprocess::run(argv, o);
      ::chmod(db.c_str(), 0644);
      answer = json::parse(r.out.empty() ? std::string("null") : r.out, nullptr, false);
      ASSERT_TRUE(answer.is_object()) << r.err;
      EXPECT_EQ(answer.value("code", ""), "permission_denied") << answer.dump();
      EXPECT_TRUE(contains(answer.value("error", ""), "no hay permiso para escribir en el archivo \"" + db.string() + "\""))
          << answer.dump();
    } else {
      const fs::path note = h.dir.file("failed.txt");
      answer = run_export(h, row.format, failing("read", 1, rollback_journal::journal_of(db), 1, note));
      EXPECT_TRUE(fs::exists(note)) << "the journal was never read";
      EXPECT_EQ(answer.value("code", ""), "io_error") << answer.dump();
      EXPECT_TRUE(contains(answer.value("error", ""), "dio un error de lectura o escritura")) << answer.dump();
    }
    EXPECT_TRUE(contains(answer.value("error", ""), "No se modificó nada.")) << answer.dump();
    EXPECT_TRUE(files() == before) << "the library and its journals as they were";
    const json next = run_export(h, row.format);
    EXPECT_EQ(next.value("success", false), true) << next.dump();
    EXPECT_EQ(rollback_journal::inspect(db), rollback_journal::State::absent);
    const std::vector<std::string> want = {"Existing 1", "Set"};
    if (row.rekordbox) {
      EXPECT_EQ(open_as_another_program(db).names, want);
      EXPECT_EQ(names_beginning(library, rekordbox_listwright::kJournalFile), std::vector<std::string>{});
    } else {
      EXPECT_EQ(djay_library_fixtures::playlist_names(db), want);
    }
  }
}

}  // namespace failing_disk_test

namespace failing_disk_test {

// One read of the library's database that the disk fails, among the first
// the export makes (the dry run's or read-only pass's copy, the damage
// check, whose integrity check then cannot read a page): the disk's failure
// with nothing changed and no backup made, never another program holding
// the library nor a damaged library; the next export writes. (Every read of
// every export, failed alone: failed_read_test.)
TEST(FailingDisk, AReadOfTheLibraryTheDiskFailsBeforeTheWriteIsSaidAsSuch) {
  rfx::ScopedKey key;
  // djay Pro's 24th read lies in the damage check's integrity check, which
  // answers it as a page it could not get.
  const struct {
    bool rekordbox;
    int n;
  } rows[] = {{true, 1}, {true, 2}, {true, 3}, {false, 1}, {false, 2}, {false, 24}};
  for (const auto& [rekordbox, n] : rows) {
    {
      SCOPED_TRACE(std::string(rekordbox ? "rekordbox" : "djay Pro") + ", read " + std::to_string(n));
      Home h;
      const fs::path db = rekordbox ? h.db : h.djay_db;
      const std::string format = rekordbox ? "rekordbox-playlist" : "djay-playlist";
      const std::string before = read_file(db);
      const fs::path note = h.dir.file("failed.txt");
      const json answer = run_export(h, format, failing("read", n, db, 1, note));
      ASSERT_TRUE(fs::exists(note)) << "the database was never read so";
      EXPECT_EQ(answer.value("code", ""), "io_error") << answer.dump();
      EXPECT_TRUE(contains(answer.value("error", ""), "el disco dio un error al leer \"" + db.string() +
                                                          "\". No se modificó nada. Vuelve a intentarlo."))
          << answer.dump();
      EXPECT_EQ(read_file(db), before);
      EXPECT_FALSE(fs::exists(db.parent_path().parent_path() / (rekordbox ? "zelto-rekordbox-backups" : "zelto-backups")))
          << "no backup";
      EXPECT_EQ(run_export(h, format).value("success", false), true);
    }
  }
}

// A rekordbox commit in write-ahead-log mode whose log's sync fails, and
// so do the calls after it, while another program keeps the library open
// (so the log's index stays as it was): the commit's frames lie in the log
// past what the index holds, and the answer is that the playlist may have
// been saved. The next export settles it before anything else (here it is
// then refused: none of its tracks is in the library, so it writes nothing
// of its own): its settling overwrites those frames before it asks what
// the library holds, so that when the other program dies and the log is
// recovered from the file, the library holds what the settling found (the
// playlist file put back to match), never a playlist the playlist file
// does not name.
TEST(FailingDisk, TheSettlingOfACutOffCommitOverwritesItsFramesPastTheLogsIndex) {
  rfx::ScopedKey key;
  Home h(true);
  peer_connection::Peer other(h.db, killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()});
  ASSERT_EQ(other.run("SELECT count(*) FROM djmdPlaylist"), "");
  const fs::path note = h.dir.file("failed.txt");
  const json first = run_export(h, "rekordbox-playlist", failing("sync", 1, h.db.string() + "-wal", 3, note));
  ASSERT_TRUE(contains(first.value("error", ""), "Puede que se haya guardado")) << first.dump() << read_file(note);
  std::ofstream(h.set) << json::array({{{"path", "/music/not-in-the-library.mp3"}, {"title", "x"}}}).dump();
  const json next = run_export(h, "rekordbox-playlist");
  EXPECT_EQ(next.value("code", ""), "no_known_tracks") << next.dump();
  EXPECT_EQ(names_beginning(h.rekordbox, rekordbox_listwright::kJournalFile), std::vector<std::string>{});
  other.kill();
  const Found found = open_as_another_program(h.db);
  EXPECT_EQ(found.integrity, "ok;");
  EXPECT_EQ(found.names, std::vector<std::string>{"Existing 1"});
  EXPECT_EQ(named_in_playlist_file(h.rekordbox), sorted(found.ids));
}

// A commit that fails at its commit point (the disk fails the removal of
// SQLite's journal), after which something other than a plain file lies
// under the journal's name (here a folder in its place): what the library
// holds cannot be told from it, so the answer is that the playlist may have
// been saved, never that nothing changed. For both writers.
TEST(FailingDisk, AnUnusualJournalAfterAFailedCommitIsNeverTakenForNothingWritten) {
  rfx::ScopedKey key;
  for (const bool rekordbox : {true, false}) {
    SCOPED_TRACE(rekordbox ? "rekordbox" : "djay Pro");
    Home h;
    const fs::path db = rekordbox ? h.db : h.djay_db;
    const fs::path journal = rollback_journal::journal_of(db);
    StoppedEngine run(h, rekordbox ? "rekordbox-playlist" : "djay-playlist",
                      {"ZELTO_TEST_FAULT_ERRNO=5", "ZELTO_TEST_FAULT_REMOVE_OF=" + journal.string(),
                       "ZELTO_TEST_STOP_AT_CALL=after remove 1 " + journal.string()},
                      true);
    ASSERT_TRUE(run.stopped());
    ASSERT_TRUE(fs::is_regular_file(journal)) << "the removal failed";
    fs::rename(journal, h.dir.file("journal-moved"));
    fs::create_directory(journal);
    const json answer = run.answer();
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.value("code", ""), "io_error") << answer.dump();
    const std::string error = answer.value("error", "");
    EXPECT_TRUE(contains(error, "No se pudo confirmar si la lista \"Set\" se guardó")) << error;
    EXPECT_FALSE(contains(error, "No se modificó nada")) << error;
  }
}

// The temporary folder, where the rekordbox dry run copies the library, on
// a disk that is full or fails to write: the disk's failure, naming the
// folder it refused, with nothing changed and no backup made, never another
// program holding the library; the next export, with room there, writes.
TEST(FailingDisk, TheDryRunsCopyOnAFailingTemporaryDiskIsSaidAsSuch) {
  rfx::ScopedKey key;
  const struct {
    int err;
    const char* code;
    const char* said;
  } rows[] = {{ENOSPC, "disk_full", "no queda espacio en el disco de la carpeta"},
              {EIO, "io_error", "dio un error de lectura o escritura"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    Home h;
    const fs::path tmp = h.dir.file("tmp");
    fs::create_directories(tmp);
    const std::string before = read_file(h.db);
    subprocess::Options o;
    o.timeout = std::chrono::seconds(120);
    o.env = engine_env(h, {std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM,
                           "ZELTO_TEST_FAULT_ERRNO=" + std::to_string(row.err), "ZELTO_TEST_FAULT_UNDER=" + tmp.string()});
    for (auto& e : *o.env)
      if (e.rfind("TMPDIR=", 0) == 0) e = "TMPDIR=" + tmp.string();
    const auto r = subprocess::run(export_argv(h, "rekordbox-playlist"), o);
    const json answer = json::parse(r.out.empty() ? std::string("null") : r.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.err;
    EXPECT_EQ(answer.value("code", ""), row.code) << answer.dump();
    const std::string error = answer.value("error", "");
    EXPECT_TRUE(contains(error, row.said)) << error;
    EXPECT_TRUE(contains(error, "disco de la carpeta \"" + tmp.string() + "/zelto-rb-write-")) << error;
    EXPECT_TRUE(contains(error, "No se modificó nada.")) << error;
    EXPECT_EQ(read_file(h.db), before);
    EXPECT_FALSE(fs::exists(h.home / "Library/Pioneer/zelto-rekordbox-backups")) << "no backup";
    EXPECT_EQ(run_export(h, "rekordbox-playlist").value("success", false), true);
  }
}

}  // namespace failing_disk_test
