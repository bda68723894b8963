// The real engine exporting into rekordbox's library on a disk that fails
// the same reads every time from one moment on (a bad sector under one page
// of the database, or a log the disk reads no more): before the write, from
// the commit on, and at the next export, which settles a write cut off
// right after its commit; a library really damaged at the commit, its
// put-back met by the disk's failure; a library damaged after a write, said
// as damaged and not as a wrong key. The failures come from the fault
// library preloaded into the engine (stop_fixture/fault_shim.cpp, its read
// counter and its failing page), the stops from the stop library
// (stop_fixture/stop_shim.cpp). What the library holds is judged after each
// row by another program's reading, through SQLCipher itself
// (testutil/sqlcipher_client), of a copy of its files.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/cipherdb.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/engine_process.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/page_damage.hpp"
#include "testutil/peer_connection.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "testutil/sqlcipher_client.hpp"
#include "writers/rekordbox_masterdb.hpp"

// A namespace of its own: the tests of this folder compile together.
namespace rekordbox_bad_sector_test {

namespace fs = std::filesystem;
namespace rfx = rekordbox_library_fixtures;
using audio_fixtures::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string bytes_of(const fs::path& p) {
  return fs::exists(p) ? djay_library_fixtures::file_bytes(p) : std::string();
}

// A DJ's home with a rekordbox library (in write-ahead-log mode with a
// commit of another program's left in its log, or in rollback-journal
// mode), made once and laid out afresh before each row, always at the same
// place, so that the reads one run counts are those of the next.
class Home {
 public:
  explicit Home(bool with_log) {
    rfx::Options o;
    o.tracks = 4;
    o.with_log = with_log;
    rfx::make_library(made_ / kFolder, o);
    json tracks = json::array();
    for (int i = 1; i <= 2; ++i)
      tracks.push_back({{"path", djay_library_fixtures::track_path(i)}, {"title", "Track " + std::to_string(i)}});
    std::ofstream(set_) << tracks.dump();
    lay_out();
    db_ = fs::canonical(library() / "master.db");
  }

  void lay_out() const {
    fs::remove_all(home_);
    fs::copy(made_, home_, fs::copy_options::recursive);
  }

  fs::path library() const { return home_ / kFolder; }
  const fs::path& db() const { return db_; }
  fs::path backups() const { return library().parent_path() / "zelto-rekordbox-backups"; }
  fs::path scratch(const std::string& name) const { return dir_.file(name); }

  std::vector<std::string> env(const std::vector<std::string>& more, const std::string& key = rfx::kTestPassphrase) const {
    std::vector<std::string> out = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home_.string(),
                                    std::string(cipherdb::kKeyEnv) + "=" + key,
                                    std::string(cipherdb::kKdfIterationsEnv) + "=2",
                                    // A preloaded library comes before the sanitizer's runtime.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  std::vector<std::string> argv() const {
    return {ZELTO_CLI_PROGRAM, "export", "--data", set_.string(), "--format", "rekordbox-playlist",
            "--name",          "Set",    "--folder", dir_.path().string()};
  }

  // The engine's answer to one export, `more` added to its environment
  // (or to another command line).
  json run(const std::vector<std::string>& more = {}, const std::string& key = rfx::kTestPassphrase,
           const std::vector<std::string>& command = {}) const {
    subprocess::Options o;
    o.timeout = 120s;
    o.env = env(more, key);
    const auto r = subprocess::run(command.empty() ? argv() : command, o);
    EXPECT_FALSE(r.timed_out);
    const json line = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    return line.is_object() ? line : json::object();
  }

  // rekordbox's status record, as connector-status reads the library.
  json status() const {
    const fs::path request = dir_.file("status.json");
    std::ofstream(request) << json{{"schema", "zelto.connector-status-request@1"}, {"brands", {"rekordbox"}}}.dump();
    return run({}, rfx::kTestPassphrase, {ZELTO_CLI_PROGRAM, "connector-status", "--request-file", request.string()})
        .value("status", json::object());
  }

  // The write journals left in the library folder (not their temporary files).
  std::vector<std::string> journals() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(library())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("master.db.zelto-journal-") && !contains(name, ".zelto-tmp")) out.push_back(name);
    }
    return out;
  }

  // The backups kept (complete ones take a time stamp's name), oldest first.
  std::vector<fs::path> backups_kept() const { return engine_process::backups_kept(backups()); }

  // How many playlists masterPlaylists6.xml names.
  std::size_t named_in_playlist_file() const {
    const auto ids = rekordbox_masterdb::playlist_file_ids(bytes_of(library() / rekordbox_masterdb::kPlaylistFile));
    return ids ? ids->size() : 0;
  }

 private:
  static constexpr const char* kFolder = "Library/Pioneer/rekordbox";
  TempDir dir_;
  fs::path made_ = dir_.file("made");
  fs::path home_ = dir_.file("home");
  fs::path set_ = dir_.file("set.json");
  fs::path db_;
};

// What another program reads in the library `db`: its integrity check and
// its live root playlists, read through SQLCipher from a copy of its
// database and log (so that the reading, whose close folds the log in,
// leaves the library as it lies).
struct Found {
  std::string integrity;
  std::vector<std::string> names;
};
Found read_as_another_program(const fs::path& db) {
  const TempDir copy;
  const fs::path at = copy.file("master.db");
  fs::copy_file(db, at);
  if (fs::exists(db.string() + "-wal")) fs::copy_file(db.string() + "-wal", at.string() + "-wal");
  sqlcipher_client::Client c(at, rfx::kTestPassphrase, rfx::settings(), 5000);
  Found out;
  for (const auto& row : c.rows("PRAGMA integrity_check")) out.integrity += row.at(0) + ";";
  for (const auto& row : c.rows("SELECT Name FROM djmdPlaylist WHERE ParentID='root' AND rb_local_deleted=0 ORDER BY rowid"))
    out.names.push_back(row.at(0));
  return out;
}

// The library's files as they lie, by name, but for its log's index, which
// every reader rewrites.
std::map<std::string, std::string> as_it_lies(const fs::path& library) {
  auto files = rfx::library_bytes(library);
  files.erase("master.db-shm");
  return files;
}

// The page of the library's database where the table or index `name` begins.
int root_page(const fs::path& db, const std::string& name) {
  const TempDir copy;
  fs::copy_file(db, copy.file("master.db"));
  sqlcipher_client::Client c(copy.file("master.db"), rfx::kTestPassphrase, rfx::settings(), 5000);
  const auto rows = c.rows("SELECT rootpage FROM sqlite_master WHERE name='" + name + "'");
  EXPECT_EQ(rows.size(), 1u) << name;
  return rows.empty() ? 0 : std::stoi(rows[0].at(0));
}

// The fault library's settings that fail, with EIO, every read of `file`
// from the `from`-th counted in `counter` on (only that one when not
// `every_time`), only those touching page `page` of it when `page` is not 0
// (a bad sector under that page).
std::vector<std::string> reads_failing(const fs::path& counter, const fs::path& file, long from, int page = 0,
                                       bool every_time = true) {
  return engine_process::counted_reads(
      counter, file.string(),
      {.from = from, .every_time = every_time, .page_size = rfx::settings().page_size, .page = page, .note = {}});
}

// The same with the fault library loaded, for a run of its own.
std::vector<std::string> failing_reads(const fs::path& counter, const fs::path& file, long from, int page = 0) {
  std::vector<std::string> env = reads_failing(counter, file, from, page);
  env.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM);
  return env;
}

// The stop right after the commit point of the export's commit: in
// rollback-journal mode its journal's removal, in write-ahead-log mode its
// log's sync (the fixture's log holds another program's commit already).
std::string stop_after_commit(const Home& h, bool with_log) {
  return with_log ? "ZELTO_TEST_STOP_AT_CALL=after sync 1 " + h.db().string() + "-wal"
                  : "ZELTO_TEST_STOP_AFTER_REMOVE=" + h.db().string() + "-journal";
}

// One export run of the engine with the stop library and the fault library
// loaded (the stop library first, so that a stop after a call sees it
// failed), its answer in a file.
std::vector<std::string> stopping(const Home& h, const std::vector<std::string>& more) {
  std::vector<std::string> env = h.env(more);
  env.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM + ":" + ZELTO_TEST_FAULT_SHIM);
  return env;
}
class StoppedEngine : public engine_process::Run {
 public:
  StoppedEngine(const Home& h, const std::vector<std::string>& more)
      : Run(h.argv(), stopping(h, more), h.scratch("answer.json")) {}
  // Resumes it and returns its answer line once it has ended (within two minutes).
  json answer() {
    const std::string out = output();
    const json line = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    return line.is_object() ? line : json::object();
  }
};

// How many reads of `file` the export makes up to where `stop` stops it.
long reads_before(const Home& h, const std::string& stop, const fs::path& file) {
  const fs::path counter = h.scratch("counted");
  fs::remove(counter);
  std::vector<std::string> env = engine_process::counted_reads(counter, file.string());
  env.push_back(stop);
  StoppedEngine run(h, env);
  EXPECT_TRUE(run.stopped()) << "never reached " << stop;
  const long n = engine_process::reads_counted(counter);
  run.kill();
  h.lay_out();
  return n;
}

// The stop right after the export opens the library itself to write it
// (its first connection that may write; the dry run's is on its copy).
std::string stop_at_the_writes_open() { return "ZELTO_TEST_STOP_AFTER_OPEN=rekordbox/master.db"; }

// Overwrites 64 bytes in the middle of the library's first page where its
// readers read it: the newest committed frame of that page in its log, when
// the log holds one, else the database file.
void damage_first_page(const fs::path& db) {
  page_damage::damage_page(db, static_cast<std::uintmax_t>(rfx::settings().page_size), 1, 1000);
}

// Where the disk fails the same reads every time, and from when.
enum class From {
  first_read,   // the export's first read of the file: the checks before the write meet it
  writes_open,  // the export's open of the library to write it
  backup,       // the export's last read before its commit, its backup's
  commit,       // the export's commit on: the check after the commit meets it
  settling,     // the next export, settling this one cut off right after its commit
};

struct Row {
  const char* what;
  bool with_log;
  const char* suffix;  // the failing file beside the database's name: "" or "-wal"
  const char* page;    // the table or index whose first page fails; null: the whole file
  From from;
};

// Each row's disk fails every read of the library's file (or of one page
// of it) from one moment on. Before the write: refused as the disk's
// failure, nothing changed and no backup kept. From the commit on: the
// write stands, answered as written with a warning that the disk failed
// the check's reads of that file, never put back nor answered as one to
// undo; the journal goes. Settling a write cut off right after its commit:
// the disk's failure, the library and the journal as they were. Each time
// the library is sound as another program reads it, the next export with
// the disk still failing is again the disk's failure, to be tried again,
// changing nothing, and the one after it, the disk sound, settles what is
// left and writes.
TEST(RekordboxBadSector, ALibraryWhoseDiskRefusesTheSameReadsIsNeverUndoneNorSaidAsDamaged) {
  rfx::ScopedKey key;
  const Row rows[] = {
      {"rollback, the whole database, before the write", false, "", nullptr, From::first_read},
      {"log, the whole log, before the write", true, "-wal", nullptr, From::first_read},
      {"log, the whole log, from the write's open of the library on", true, "-wal", nullptr, From::writes_open},
      {"log, the whole log, from the backup's last read of it on", true, "-wal", nullptr, From::backup},
      {"rollback, the playlists' table, from the commit on", false, "", "djmdPlaylist", From::commit},
      {"log, the whole log, from the commit on", true, "-wal", nullptr, From::commit},
      {"rollback, the playlists' index, settling a write cut off", false, "", "sqlite_autoindex_djmdPlaylist_1",
       From::settling},
      {"log, the whole log, settling a write cut off", true, "-wal", nullptr, From::settling},
  };
  std::map<bool, std::unique_ptr<Home>> homes;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto& home = homes[row.with_log];
    if (!home) home = std::make_unique<Home>(row.with_log);
    const Home& h = *home;
    h.lay_out();
    const fs::path file = h.db().string() + row.suffix;
    const int page = row.page == nullptr ? 0 : root_page(h.db(), row.page);
    const fs::path counter = h.scratch("reads");
    fs::remove(counter);
    const std::vector<std::string> before = {"Existing 1"}, with_set = {"Existing 1", "Set"};
    std::vector<std::string> held = before;  // what the library holds after the first export
    json first;
    if (row.from == From::settling) {
      StoppedEngine cut(h, {stop_after_commit(h, row.with_log)});
      ASSERT_TRUE(cut.stopped());
      cut.kill();
      ASSERT_EQ(h.journals().size(), 1u) << "the cut-off write's journal";
      held = with_set;
      first = h.run(failing_reads(counter, file, 1, page));
    } else {
      const long from = row.from == From::first_read  ? 1
                        : row.from == From::writes_open ? reads_before(h, stop_at_the_writes_open(), file) + 1
                        : row.from == From::backup      ? reads_before(h, stop_after_commit(h, row.with_log), file)
                                                        : reads_before(h, stop_after_commit(h, row.with_log), file) + 1;
      first = h.run(failing_reads(counter, file, from, page));
      if (row.from == From::commit) held = with_set;
    }
    ASSERT_GT(engine_process::reads_counted(counter), 0) << "the export never read " << file;
    const std::string said = first.value("error", "");
    if (row.from == From::commit) {
      EXPECT_EQ(first.value("success", false), true) << first.dump();
      EXPECT_EQ(first.value("warnings", json::array()),
                json::array({"La lista se guardó en la colección de Rekordbox, pero no se pudo comprobar después: el "
                             "disco dio un error al leer \"" + file.string() + "\". Revísala al abrir Rekordbox."}))
          << first.dump();
      EXPECT_EQ(h.journals(), std::vector<std::string>{}) << "the write stands: its journal goes";
      EXPECT_EQ(h.backups_kept().size(), 1u);
    } else {
      EXPECT_EQ(first.value("code", ""), "io_error") << first.dump();
      EXPECT_TRUE(said.starts_with(row.from == From::backup
                                       ? "No se pudo hacer la copia de seguridad de la biblioteca de Rekordbox: "
                                       : "No se pudo guardar la lista en la biblioteca de Rekordbox: "))
          << said;
      EXPECT_EQ(engine_process::file_named(said), file.string()) << said;
      EXPECT_TRUE(said.ends_with(". No se modificó nada. Vuelve a intentarlo.")) << said;
      // Settling: the cut-off write's journal and backup stay for the next export.
      EXPECT_EQ(h.journals().size(), row.from == From::settling ? 1u : 0u);
      EXPECT_EQ(h.backups_kept().size(), row.from == From::settling ? 1u : 0u) << "no backup of this export kept";
    }
    const Found found = read_as_another_program(h.db());
    EXPECT_EQ(found.integrity, "ok;");
    EXPECT_EQ(found.names, held);
    EXPECT_EQ(h.named_in_playlist_file(), held.size());

    // The disk still failing: the disk's failure again, nothing changed.
    const auto journals = h.journals();
    fs::remove(counter);
    const json again = h.run(failing_reads(counter, file, 1, page));
    EXPECT_EQ(again.value("code", ""), "io_error") << again.dump();
    EXPECT_EQ(engine_process::file_named(again.value("error", "")), file.string()) << again.dump();
    EXPECT_TRUE(again.value("error", "").ends_with(" Vuelve a intentarlo.")) << again.dump();
    EXPECT_EQ(h.journals(), journals);
    EXPECT_EQ(read_as_another_program(h.db()).names, held);

    // The disk sound: what was left is settled, and the set written once more.
    const json sound = h.run();
    EXPECT_EQ(sound.value("success", false), true) << sound.dump();
    EXPECT_EQ(sound.value("warnings", json::array()), json::array()) << sound.dump();
    std::vector<std::string> after = held;
    after.push_back(held.size() == 1 ? "Set" : "Set (2)");
    const Found written = read_as_another_program(h.db());
    EXPECT_EQ(written.integrity, "ok;");
    EXPECT_EQ(written.names, after);
    EXPECT_EQ(h.named_in_playlist_file(), after.size());
    EXPECT_EQ(h.journals(), std::vector<std::string>{});
  }
}

// The library found damaged by the check after the commit (64 bytes of its
// first page overwritten right after the commit point, in rollback-journal
// mode), its backup put back file for file. Where the disk reads, the
// put-back is answered as done ("verify_failed"), the library as its
// backup holds it, a read the disk failed once in the put-back's check of
// what it put back included (read again, it proves the put-back). Where
// the disk fails the put-back's reads (of the backup's copy, or of the
// database put back, every time), the disk's failure, naming the file,
// never a backup for the DJ to copy by hand from a disk that does not
// read: the journal stays, and the next export, the disk sound, says what
// to do (nothing of the put-back done: "restore_failed", naming the
// backup) or finishes the put-back and says so.
TEST(RekordboxBadSector, APutBackIsAnsweredByWhatTheDiskReadsOfIt) {
  rfx::ScopedKey key;
  Home h(false);
  const fs::path counter = h.scratch("reads"), db = h.db();
  enum class Fails { nothing, backup_copy, check_once, check_every_time };
  const struct {
    const char* what;
    Fails fails;
  } rows[] = {{"the disk sound", Fails::nothing},
              {"every read of the backup's copy", Fails::backup_copy},
              {"the check of the database put back, once", Fails::check_once},
              {"the check of the database put back, every time", Fails::check_every_time}};
  long reads = 0;  // of the library's database, in the whole export of the first row
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    h.lay_out();
    fs::remove(counter);
    // The last two reads of the database are the check's of the one put
    // back (its bytes, then the end of the file).
    std::vector<std::string> env =
        row.fails == Fails::nothing       ? engine_process::counted_reads(counter, db.string())
        : row.fails == Fails::backup_copy ? reads_failing(counter, h.backups() / "2*" / "master.db", 1)
                                          : reads_failing(counter, db, reads - 1, 0, row.fails == Fails::check_every_time);
    env.push_back(stop_after_commit(h, false));
    const fs::path note = h.scratch("failed");
    fs::remove(note);
    env.push_back("ZELTO_TEST_FAULT_NOTE=" + note.string());
    StoppedEngine run(h, env);
    ASSERT_TRUE(run.stopped());
    damage_first_page(db);
    const std::string damaged = bytes_of(db);
    const json answer = run.answer();
    if (row.fails == Fails::nothing) reads = engine_process::reads_counted(counter);
    ASSERT_GT(reads, 2);
    EXPECT_EQ(fs::exists(note), row.fails != Fails::nothing) << "the disk failed a read";
    const auto made = h.backups_kept();
    ASSERT_EQ(made.size(), 1u);
    const fs::path backup = made.front();
    if (row.fails == Fails::nothing || row.fails == Fails::check_once) {
      EXPECT_EQ(answer.value("code", ""), "verify_failed") << answer.dump();
      EXPECT_TRUE(bytes_of(db) == bytes_of(backup / "master.db")) << "the backup's database in place of the damaged one";
      EXPECT_EQ(read_as_another_program(db).names, std::vector<std::string>{"Existing 1"});
      EXPECT_EQ(h.named_in_playlist_file(), 1u);
      EXPECT_EQ(h.journals(), std::vector<std::string>{});
      const json next = h.run();
      EXPECT_EQ(next.value("success", false), true) << next.dump();
      EXPECT_EQ(next.value("warnings", json::array()), json::array()) << next.dump();
      EXPECT_EQ(read_as_another_program(db).names, (std::vector<std::string>{"Existing 1", "Set"}));
      continue;
    }
    const fs::path unread = row.fails == Fails::backup_copy ? backup / "master.db" : db;
    EXPECT_EQ(answer.value("code", ""), "io_error") << answer.dump();
    EXPECT_EQ(answer.value("error", ""),
              "No se pudo devolver a la biblioteca de Rekordbox la copia de seguridad \"" + backup.string() +
                  "\", que necesita porque quedó dañada tras guardar la lista: el disco dio un error al leer \"" +
                  unread.string() +
                  "\". No abras Rekordbox; cuando el disco vuelva a leer bien, exporta de nuevo: la exportación "
                  "terminará de devolverla o te dirá qué hacer.");
    EXPECT_EQ(h.journals().size(), 1u) << "the journal stays for the next export";
    const json next = h.run();
    if (row.fails == Fails::backup_copy) {
      // Nothing of the put-back done: the library as the write left it.
      EXPECT_TRUE(bytes_of(db) == damaged);
      EXPECT_EQ(next.value("code", ""), "restore_failed") << next.dump();
      EXPECT_TRUE(contains(next.value("error", ""), "\"" + h.library().string() + "\": " + backup.string())) << next.dump();
      EXPECT_TRUE(bytes_of(db) == damaged) << "nothing put back over it";
    } else {
      EXPECT_EQ(next.value("success", false), true) << next.dump();
      const json warnings = next.value("warnings", json::array());
      ASSERT_EQ(warnings.size(), 1u) << next.dump();
      EXPECT_TRUE(warnings[0].get<std::string>().starts_with(
          "Se terminó de devolver a la biblioteca de Rekordbox la copia de seguridad \"" + backup.string() + "\""))
          << warnings[0];
      const Found found = read_as_another_program(db);
      EXPECT_EQ(found.integrity, "ok;");
      EXPECT_EQ(found.names, (std::vector<std::string>{"Existing 1", "Set"}));
      EXPECT_EQ(h.named_in_playlist_file(), 2u);
      EXPECT_EQ(h.journals(), std::vector<std::string>{});
    }
  }
}

// A write cut off right after its commit, its library then damaged (an
// index that no longer matches its table): the next export, the disk
// failing every read of the backup that write made, says the disk's
// failure, naming the backup's database, to be tried again, with nothing
// changed and the journal kept; once the disk reads again but that backup
// has changed since it was made, the answer names it as one not to copy
// back.
TEST(RekordboxBadSector, ADamagedLibraryBesideACutOffWriteIsAnsweredByWhatItsBackupHolds) {
  rfx::ScopedKey key;
  Home h(false);
  {
    StoppedEngine cut(h, {stop_after_commit(h, false)});
    ASSERT_TRUE(cut.stopped());
    cut.kill();
  }
  ASSERT_EQ(h.journals().size(), 1u) << "the cut-off write's journal";
  const auto made = h.backups_kept();
  ASSERT_EQ(made.size(), 1u);
  rfx::break_an_index(h.db());
  const auto files = as_it_lies(h.library());
  const fs::path backup_db = made[0] / "master.db";
  const json refused = h.run(failing_reads(h.scratch("reads"), backup_db, 1));
  EXPECT_EQ(refused.value("code", ""), "io_error") << refused.dump();
  EXPECT_EQ(engine_process::file_named(refused.value("error", "")), backup_db.string()) << refused.dump();
  EXPECT_TRUE(as_it_lies(h.library()) == files) << "nothing changed";
  EXPECT_EQ(h.journals().size(), 1u) << "the journal kept";

  audio_fixtures::write_file(made[0] / rekordbox_masterdb::kPlaylistFile, "changed since");
  const json told = h.run();
  EXPECT_EQ(told.value("code", ""), "library_damaged") << told.dump();
  EXPECT_TRUE(contains(told.value("error", ""), "\"" + made[0].string() +
                                                    "\", ya no guarda lo que guardaba al hacerse: no la copies"))
      << told.dump();
  EXPECT_TRUE(as_it_lies(h.library()) == files) << "nothing changed";
}

// A library damaged after a write that stood (its first page overwritten),
// met by the next export with the key that opened it for that write: said
// as damaged ("library_damaged", never "unlock_failed", which tells the DJ
// the key is missing or wrong), with nothing changed, where the key opens
// the backup that write made, or the first page as it lies in the database
// file while the page read (its newer copy in the log, which another
// program holding the library keeps in use) fails its check. A key that
// opens neither is still said as one that does not open the library.
TEST(DamagedFirstPage, IsSaidAsDamageWhereTheKeyOpensTheLibraryOrItsLastBackup) {
  rfx::ScopedKey key;
  const struct {
    const char* what;
    bool with_log;
    bool backup_kept;
    const char* key;
    const char* code;
  } rows[] = {{"the database file's first page, its backup kept", false, true, rfx::kTestPassphrase, "library_damaged"},
              {"the log's copy of the first page, no backup", true, false, rfx::kTestPassphrase, "library_damaged"},
              {"another key, the backup kept", false, true, "another passphrase", "unlock_failed"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Home h(row.with_log);
    const fs::path db = h.db();
    ASSERT_EQ(h.run().value("success", false), true);
    ASSERT_EQ(h.backups_kept().size(), 1u);
    if (!row.backup_kept) fs::remove_all(h.backups());
    std::optional<peer_connection::Peer> peer;
    if (row.with_log) {
      // Another program keeps the library open, its log's index with it,
      // and commits a change of the schema, which writes the first page.
      peer.emplace(db, killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()});
      ASSERT_EQ(peer->run("CREATE TABLE peerNotes(x)"), "");
    }
    damage_first_page(db);
    const auto files = as_it_lies(h.library());
    const json answer = h.run({}, row.key);
    EXPECT_EQ(answer.value("code", ""), row.code) << answer.dump();
    EXPECT_EQ(contains(answer.value("error", ""), "falta su clave"), std::string(row.code) == "unlock_failed")
        << answer.dump();
    EXPECT_TRUE(as_it_lies(h.library()) == files) << "nothing changed";
    EXPECT_EQ(h.backups_kept().size(), row.backup_kept ? 1u : 0u);
    if (!row.backup_kept) {
      // The readers, which the database file's first page tells, say it too.
      const json status = h.status();
      EXPECT_EQ(status.value("code", ""), "malformed") << status.dump();
    }
  }
}

}  // namespace rekordbox_bad_sector_test
