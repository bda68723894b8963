// A disk that fails the same reads every time (a bad sector under one page
// of djay Pro's library, or a log that no longer reads), through the real
// engine's export: the fault library (stop_fixture/fault_shim.cpp) fails
// every read that touches the page from one read on. From the first read,
// the checks before the write meet it; from the commit point on, the check
// after the write, and, every read of the export's backup failing, the
// put-back of a library found damaged after its commit. Both journal modes. Each answer is judged by what the
// library then holds, read by the system's own sqlite3 program in a process
// of its own: refused as the disk's failure with nothing changed, or written
// once and sound, never a library said to be damaged, never a write put
// back or said to be undone. A library damaged at the commit names the
// backup of its last write.

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/engine_process.hpp"

// A namespace of its own: the tests of this folder compile together.
namespace bad_sector_test {

namespace fs = std::filesystem;
namespace dfx = djay_library_fixtures;
using audio_fixtures::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPageSize = 4096;  // bytes, the fixture's page size

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What the system's sqlite3 program finds in a copy of the library's
// database and log (never the library itself, whose files it may change):
// its integrity check's answer and the playlists' names in row order.
struct Found {
  std::string integrity;
  std::vector<std::string> playlists;
};

// The sqlite3 program's run of `sql` on a copy of the library `db` in the
// folder `scratch`.
subprocess::Result sqlite3_on_a_copy(const fs::path& db, const fs::path& scratch, const std::string& sql) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  const fs::path copy = scratch / db.filename();
  fs::copy_file(db, copy);
  for (const char* suffix : {"-wal", "-journal"})
    if (fs::exists(db.string() + suffix)) fs::copy_file(db.string() + suffix, copy.string() + suffix);
  subprocess::Options o;
  o.timeout = std::chrono::seconds(60);
  return subprocess::run({"sqlite3", "-batch", "-noheader", copy.string(), sql}, o);
}

Found read_by_sqlite3(const fs::path& db, const fs::path& scratch) {
  const auto r = sqlite3_on_a_copy(db, scratch,
                                   "PRAGMA integrity_check; SELECT '--';"
                                   "SELECT name FROM secondaryIndex_mediaItemPlaylistIndex "
                                   "WHERE name <> '' ORDER BY rowid;");
  Found out;
  std::istringstream lines(r.out);
  bool names = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "--") names = true;
    else if (names) out.playlists.push_back(line);
    else out.integrity += line + ";";
  }
  if (r.exit_code != 0) out.integrity += "exit " + std::to_string(r.exit_code) + ": " + r.err;
  return out;
}

// A DJ's home with djay Pro's library (four tracks, one playlist of its
// own), made once and laid out afresh before each run at the same place;
// in write-ahead-log mode with another program's commit left in its log, as
// djay Pro leaves its library.
class Home {
 public:
  explicit Home(bool with_log) : with_log_(with_log) {
    const fs::path made = made_ / kFolder / "MediaLibrary.db";
    dfx::make_library(made.parent_path(), 4, 1, with_log ? dfx::Journal::wal : dfx::Journal::rollback);
    if (with_log) {
      sqlite3* c = nullptr;
      EXPECT_EQ(sqlite3_open_v2(made.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      EXPECT_EQ(sqlite3_exec(c, "INSERT INTO database2 (collection,key,data) VALUES('peerNotes','logged',x'00')",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close_v2(c);
      EXPECT_GT(fs::file_size(made.string() + "-wal"), 0u);
    }
    json tracks = json::array();
    for (int i = 1; i <= 2; ++i) tracks.push_back({{"path", dfx::track_path(i)}, {"title", "Track " + std::to_string(i)}});
    std::ofstream(set_) << tracks.dump();
    lay_out();
    db_ = fs::canonical(home_ / kFolder / "MediaLibrary.db");
  }

  void lay_out() const {
    fs::remove_all(home_);
    fs::copy(made_, home_, fs::copy_options::recursive);
  }
  bool with_log() const { return with_log_; }
  const fs::path& db() const { return db_; }
  fs::path backups() const { return db_.parent_path().parent_path() / "zelto-backups"; }
  int pages() const { return static_cast<int>(fs::file_size(made_ / kFolder / "MediaLibrary.db") / kPageSize); }
  fs::path scratch(const std::string& name) const { return dir_.file(name); }

  std::vector<std::string> env(const std::vector<std::string>& more) const {
    std::vector<std::string> out = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home_.string(),
                                    // A preloaded library comes before the sanitizer's runtime.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  std::vector<std::string> argv() const {
    return {ZELTO_CLI_PROGRAM, "export", "--data", set_.string(), "--format", "djay-playlist", "--name", "Set",
            "--folder", dir_.path().string()};
  }

  json export_answer(const std::vector<std::string>& more = {}) const {
    subprocess::Options o;
    o.timeout = std::chrono::seconds(120);
    o.env = env(more);
    const auto r = subprocess::run(argv(), o);
    EXPECT_FALSE(r.timed_out);
    return json::parse(r.out.empty() ? std::string("null") : r.out, nullptr, false);
  }

  std::vector<fs::path> backups_kept() const { return engine_process::backups_kept(backups()); }

 private:
  static constexpr const char* kFolder = "Music/djay/djay Media Library.djayMediaLibrary";
  bool with_log_;
  TempDir dir_;
  fs::path made_ = dir_.file("made");
  fs::path home_ = dir_.file("home");
  fs::path set_ = dir_.file("set.json");
  fs::path db_;
};

// The fault library counting the reads of the files `pattern` matches in
// `counter`; with `from`, every read from the from-th on that touches page
// `page` fails (every read of those files when `page` is 0), each noted
// in `note`.
std::vector<std::string> bad_sector(const fs::path& counter, const std::string& pattern, long from = 0, int page = 0,
                                    const fs::path& note = {}) {
  std::vector<std::string> env = engine_process::counted_reads(
      counter, pattern, {.from = from, .every_time = true, .page_size = kPageSize, .page = page, .note = note});
  env.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM);
  return env;
}

// The environment of an export run with the stop library loaded after the
// fault library (stop_fixture/stop_shim.cpp), which stops it (SIGSTOP) at
// its commit point: in rollback-journal mode the removal of SQLite's
// journal, in write-ahead-log mode the log's first sync.
std::vector<std::string> stopping_at_the_commit(const Home& h, const std::vector<std::string>& faults) {
  std::vector<std::string> env = h.env(faults);
  for (auto& e : env)
    if (e.starts_with("LD_PRELOAD=")) e += std::string(":") + ZELTO_TEST_STOP_SHIM;
  env.push_back(h.with_log() ? "ZELTO_TEST_STOP_AT_CALL=after sync 1 " + h.db().string() + "-wal"
                             : "ZELTO_TEST_STOP_AFTER_REMOVE=" + h.db().string() + "-journal");
  return env;
}

// One export run of the engine stopped at its commit point, its answer in a file.
class StoppedAtTheCommit : public engine_process::Run {
 public:
  StoppedAtTheCommit(const Home& h, const std::vector<std::string>& faults)
      : Run(h.argv(), stopping_at_the_commit(h, faults), h.scratch("answer.json")) {}
};

// How many reads of the files `pattern` matches an export makes before its
// commit point; -1 when it never gets there.
long reads_before_the_commit(const Home& h, const std::string& pattern) {
  const fs::path counter = h.scratch("count-to-commit");
  fs::remove(counter);
  h.lay_out();
  StoppedAtTheCommit run(h, bad_sector(counter, pattern));
  return run.stopped() ? engine_process::reads_counted(counter) : -1;
}

// One row: the file whose reads fail (the database, or its log), the page
// (0: every read of the file), and from where: the first read, or the
// commit point on.
struct Row {
  bool with_log;
  const char* file;  // suffix beside the database: "" or "-wal"
  int page;
  bool from_commit;
};

std::string describe(const Row& row) {
  return std::string(row.with_log ? "log mode, " : "rollback mode, ") + (row.file[0] ? "its log" : "its database") +
         (row.page ? ", page " + std::to_string(row.page) : ", every read") +
         (row.from_commit ? ", from the commit on" : ", from the first read");
}

// Runs one row's export and judges it by what sqlite3 then finds: refused
// before anything is written as the disk's failure, naming the file whose
// reads failed, to be tried again, the library as it was and no backup
// kept; or written, the playlist there once and the library sound, its
// check said as not made because the disk failed reads of that file. Then
// the next export, the disk sound again, writes.
void expect_the_disks_failure(const Home& h, const Row& row, long from) {
  SCOPED_TRACE(describe(row));
  const TempDir scratch;
  const fs::path counter = scratch.file("reads"), note = scratch.file("failed");
  const fs::path file = h.db().string() + row.file;
  h.lay_out();
  const auto files = dfx::backed_up_files(h.db().parent_path());
  const json answer = h.export_answer(bad_sector(counter, file.string(), from, row.page, note));
  ASSERT_TRUE(fs::exists(note)) << "no read failed: " << answer.dump();
  const std::string error = answer.value("error", "");
  const Found found = read_by_sqlite3(h.db(), scratch.file("read"));
  EXPECT_EQ(found.integrity, "ok;");
  if (answer.value("success", false)) {
    EXPECT_TRUE(row.from_commit) << answer.dump();
    EXPECT_EQ(found.playlists, (std::vector<std::string>{"Existing 1", "Set"})) << answer.dump();
    // Said as not checked when the check met the failing reads (in
    // write-ahead-log mode the write's pages are read from its log, and the
    // check may read around the page).
    const json warnings = answer.value("warnings", json::array());
    EXPECT_LE(warnings.size(), 1u) << answer.dump();
    for (const auto& w : warnings)
      EXPECT_EQ(w.get<std::string>(),
                "La lista se guardó en la biblioteca de djay Pro, pero no se pudo comprobar después: el disco dio un "
                "error al leer \"" + file.string() + "\". Revísala al abrir djay Pro.");
    EXPECT_EQ(h.backups_kept().size(), 1u);
  } else {
    EXPECT_FALSE(row.from_commit) << answer.dump();
    EXPECT_EQ(answer.value("code", ""), "io_error") << answer.dump();
    EXPECT_TRUE(contains(error, "el disco dio un error al leer \"" + file.string() + "\"")) << error;
    EXPECT_TRUE(error.ends_with(" No se modificó nada. Vuelve a intentarlo.")) << error;
    EXPECT_EQ(found.playlists, std::vector<std::string>{"Existing 1"});
    EXPECT_TRUE(dfx::backed_up_files(h.db().parent_path()) == files) << "the library as it was";
    EXPECT_TRUE(h.backups_kept().empty()) << "no backup kept";
  }
  const json again = h.export_answer();
  EXPECT_EQ(again.value("success", false), true) << again.dump();
  EXPECT_EQ(read_by_sqlite3(h.db(), scratch.file("again")).playlists.back(), answer.value("success", false) ? "Set (2)" : "Set");
}

// The database's first page (its header), the second, one in the middle and
// the last, and in write-ahead-log mode the whole log, each from the first
// read and from the commit on.
TEST(BadSector, DjayProsWriterSaysAPageThatFailsEveryReadAsTheDisksFailure) {
  for (const bool with_log : {false, true}) {
    Home h(with_log);
    const long to_commit = reads_before_the_commit(h, h.db().string());
    ASSERT_GT(to_commit, 0) << "the export never reached its commit";
    for (const int page : {1, 2, h.pages() / 2, h.pages()}) {
      expect_the_disks_failure(h, {with_log, "", page, false}, 1);
      expect_the_disks_failure(h, {with_log, "", page, true}, to_commit + 1);
    }
    if (!with_log) continue;
    const long log_to_commit = reads_before_the_commit(h, h.db().string() + "-wal");
    ASSERT_GT(log_to_commit, 0) << "the export never read the log before its commit";
    expect_the_disks_failure(h, {with_log, "-wal", 0, false}, 1);
    expect_the_disks_failure(h, {with_log, "-wal", 0, true}, log_to_commit + 1);
  }
}

// The first page of the library's records (its table database2).
int records_page(const Home& h, const fs::path& scratch) {
  const auto root = sqlite3_on_a_copy(h.db(), scratch, "SELECT rootpage FROM sqlite_master WHERE name='database2'");
  EXPECT_EQ(root.exit_code, 0) << root.err;
  return root.exit_code == 0 ? std::stoi(root.out) : 0;
}

// One export whose commit leaves page `page` of the library damaged (its
// b-tree header broken right at the commit point), on a disk that fails
// every read of the files `failing` matches from the commit on (only those
// of that page with `page_only`), each noted in `note`: its answer; null
// when it never reached its commit.
json damaged_at_the_commit(const Home& h, int page, const std::string& failing, bool page_only, const fs::path& counter,
                           const fs::path& note) {
  const long to_commit = reads_before_the_commit(h, failing);
  EXPECT_GT(to_commit, 0) << "the export never read " << failing << " before its commit";
  if (to_commit <= 0) return nullptr;
  h.lay_out();
  StoppedAtTheCommit run(h, bad_sector(counter, failing, to_commit + 1, page_only ? page : 0, note));
  EXPECT_TRUE(run.stopped()) << "it never reached its commit";
  std::fstream f(h.db(), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(page - 1) * kPageSize);
  f << std::string(12, '\xff');  // no b-tree page type
  f.close();
  return run.answer();
}

// A page of the library's records damaged at the commit (its b-tree header
// broken right after the commit point), on a disk that from then on fails
// every read of that page: the check after the write cannot read it, so the
// write stands, said as not checked, and the library is left damaged. The
// next export, the disk sound again, finds the damage before anything is
// written and names the backup the first export made; done as it says, the
// library is as it was before the first export, and the next export writes.
TEST(BadSector, ADjayLibraryDamagedWhereItsCheckCouldNotReadNamesTheBackupOfItsLastWrite) {
  Home h(false);
  const TempDir scratch;
  const int page = records_page(h, scratch.file("root"));
  ASSERT_GT(page, 0);
  const json first = damaged_at_the_commit(h, page, h.db().string(), true, scratch.file("reads"), scratch.file("failed"));
  ASSERT_TRUE(fs::exists(scratch.file("failed"))) << "the check never met the failing page";
  ASSERT_EQ(first.value("success", false), true) << first.dump();
  EXPECT_EQ(first.value("warnings", json::array()),
            json::array({"La lista se guardó en la biblioteca de djay Pro, pero no se pudo comprobar después: el disco "
                         "dio un error al leer \"" + h.db().string() + "\". Revísala al abrir djay Pro."}));
  EXPECT_NE(read_by_sqlite3(h.db(), scratch.file("damaged")).integrity, "ok;") << "the library left damaged";
  const fs::path backup = first.value("backup_dir", "");

  const json second = h.export_answer();
  EXPECT_EQ(second.value("code", ""), "library_damaged") << second.dump();
  const std::string error = second.value("error", "");
  EXPECT_TRUE(error.ends_with("copia los archivos de la biblioteca que guarda la copia de seguridad "
                              "(\"MediaLibrary.db\"), también los vacíos (sustituyen a los de la biblioteca), en \"" +
                              h.db().parent_path().string() + "\": " + backup.string()))
      << error;
  EXPECT_EQ(dfx::copy_back_as_told(error), backup);
  const Found put_back = read_by_sqlite3(h.db(), scratch.file("put-back"));
  EXPECT_EQ(put_back.integrity, "ok;");
  EXPECT_EQ(put_back.playlists, std::vector<std::string>{"Existing 1"});
  EXPECT_EQ(h.export_answer().value("success", false), true);
  EXPECT_EQ(read_by_sqlite3(h.db(), scratch.file("written")).playlists, (std::vector<std::string>{"Existing 1", "Set"}));
}

// A page of the library's records damaged at the commit (as above), on a
// disk that from then on fails every read of the backup the export made: the
// check after the write finds the damage, and the put-back of that backup
// cannot read it. Answered "restore_failed" as the disk's failure, naming the
// backup's file, to be tried again, with the library as the write left it
// and the journal that records the put-back beside it; the next export, the
// disk failing still, says the same and changes nothing; the one after, the
// disk sound again, finishes the put-back, says so, and writes.
TEST(BadSector, APutBackWhoseBackupTheDiskFailsToReadIsTriedAgainByTheNextExport) {
  Home h(false);
  const TempDir scratch;
  const int page = records_page(h, scratch.file("root"));
  ASSERT_GT(page, 0);
  const std::string copies = h.backups().string() + "/*/MediaLibrary.db";
  const json first = damaged_at_the_commit(h, page, copies, false, scratch.file("reads"), scratch.file("failed"));
  const auto made = h.backups_kept();
  ASSERT_EQ(made.size(), 1u);
  const fs::path backup = made.front();
  const std::string said = "No se pudo restaurar la biblioteca de djay Pro: el disco dio un error al leer \"" +
                           (backup / "MediaLibrary.db").string() +
                           "\". Vuelve a exportar sin abrir djay Pro: la próxima exportación termina de restaurarla "
                           "antes de guardar la lista. Si el disco sigue fallando, cierra djay Pro y todos los "
                           "programas que usen su biblioteca; después, sin abrir djay Pro, copia los archivos de la "
                           "biblioteca que guarda la copia de seguridad (\"MediaLibrary.db\"), también los vacíos "
                           "(sustituyen a los de la biblioteca), en \"" + h.db().parent_path().string() + "\": " +
                           backup.string();
  EXPECT_EQ(first, json({{"error", said}, {"code", "restore_failed"}}));
  const auto left = dfx::file_bytes(h.db());
  EXPECT_NE(read_by_sqlite3(h.db(), scratch.file("left")).integrity, "ok;") << "the library as the write left it";

  fs::remove(scratch.file("reads"));
  EXPECT_EQ(h.export_answer(bad_sector(scratch.file("reads"), copies, 1, 0, scratch.file("failed"))),
            json({{"error", said}, {"code", "restore_failed"}}));
  EXPECT_EQ(dfx::file_bytes(h.db()), left) << "nothing put back, nothing written";

  const json third = h.export_answer();
  EXPECT_EQ(third.value("success", false), true) << third.dump();
  const json warnings = third.value("warnings", json::array());
  ASSERT_EQ(warnings.size(), 1u) << third.dump();
  EXPECT_TRUE(warnings[0].get<std::string>().starts_with(
      "Se terminó de devolver a la biblioteca de djay Pro la copia de seguridad \"" + backup.string() + "\""))
      << warnings[0];
  const Found found = read_by_sqlite3(h.db(), scratch.file("third"));
  EXPECT_EQ(found.integrity, "ok;");
  EXPECT_EQ(found.playlists, (std::vector<std::string>{"Existing 1", "Set"}));
}

}  // namespace bad_sector_test

