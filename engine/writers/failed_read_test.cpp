// One read of a DJ library's file that the disk fails, the next read fine (a
// USB disk, an SD card, a network share), at every read the real engine
// makes: each export of both writers (djay Pro's library in rollback-journal
// and write-ahead-log mode, its database and its log; rekordbox's, the dry
// run's copy of it included) and each reading of the readers
// (connector-status and dj-playlists, of djay Pro, rekordbox and Serato). A
// first run of the fault library counts the reads of the file
// (stop_fixture/fault_shim.cpp), then each one is failed alone. An export's
// answer is the disk's failure, said as such and to be tried again, with the
// library as it was and no backup left, and the next try succeeds; or the
// write stands, never undone, said as not checked when the disk failed its
// check; never a damaged library. A reader reads again and answers the
// library as it is, whatever error the system gave the read; one that
// meets a bad sector (one page failing every read) answers the disk's
// failure, never damage. And the two rules of the check after a
// djay Pro commit: a library SQLite can no longer read is put back whoever
// has committed since, and a check kept from the library's log index by
// another program is made again.
#include <fnmatch.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/cipherdb.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/engine_process.hpp"
#include "testutil/library_fixtures.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "testutil/sqlcipher_client.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/rekordbox_masterdb.hpp"

// A namespace of its own: the tests of this folder compile together.
namespace failed_read_test {

namespace fs = std::filesystem;
namespace dfx = djay_library_fixtures;
namespace rfx = rekordbox_library_fixtures;
using audio_fixtures::TempDir;
using json = nlohmann::json;

enum class Brand { djay, rekordbox, serato };

struct Library {
  Brand brand;
  bool with_log;
  bool pages_in_log = false;  // djay Pro in log mode: every page of its database in its log
};

const char* folder_of(Brand b) {
  switch (b) {
    case Brand::djay: return "Music/djay/djay Media Library.djayMediaLibrary";
    case Brand::rekordbox: return "Library/Pioneer/rekordbox";
    case Brand::serato: return "Library/Application Support/Serato/Library";
  }
  return "";
}

const char* database_of(Brand b) {
  return b == Brand::djay ? "MediaLibrary.db" : b == Brand::rekordbox ? "master.db" : "master.sqlite";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Rewrites a library in write-ahead-log mode into its log, every page of it,
// and leaves the log there (no checkpoint, none at the close), as a DJ
// program that has not folded its log in leaves it.
void rewrite_into_log(const fs::path& db) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_db_config(c, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(c, "PRAGMA wal_autocheckpoint=0; VACUUM", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(c);
  sqlite3_close_v2(c);
}

// A DJ's home with one library, made once and laid out afresh before each
// run, always at the same place, so that every run reads the same files.
class Home {
 public:
  explicit Home(Library lib) : lib_(lib) {
    const fs::path made = made_ / folder_of(lib.brand);
    switch (lib.brand) {
      case Brand::djay:
        dfx::make_library(made, 4, 1, lib.with_log ? dfx::Journal::wal : dfx::Journal::rollback);
        if (lib.pages_in_log) rewrite_into_log(made / database_of(lib.brand));
        break;
      case Brand::rekordbox: {
        rfx::Options o;
        o.tracks = 4;
        o.with_log = lib.with_log;
        rfx::make_library(made, o);
        break;
      }
      case Brand::serato:
        fs::create_directories(made);
        library_fixtures::make_serato_library(made / database_of(lib.brand), {{"Crate", {dfx::track_path(1)}}});
        // The values its status counts the tracks by.
        dfx::exec(made / database_of(lib.brand), "ALTER TABLE asset ADD COLUMN bpm REAL; ALTER TABLE asset ADD COLUMN key TEXT");
        break;
    }
    json tracks = json::array();
    for (int i = 1; i <= 2; ++i) tracks.push_back({{"path", dfx::track_path(i)}, {"title", "Track " + std::to_string(i)}});
    std::ofstream(set_) << tracks.dump();
    lay_out();
    db_ = fs::canonical(library() / database_of(lib.brand));
  }

  // The library as it was made, in place of whatever a run left.
  void lay_out() const {
    fs::remove_all(home_);
    fs::copy(made_, home_, fs::copy_options::recursive);
  }

  const fs::path& home() const { return home_; }
  fs::path library() const { return home_ / folder_of(lib_.brand); }
  const fs::path& db() const { return db_; }
  fs::path backups() const {
    return library().parent_path() / (lib_.brand == Brand::djay ? "zelto-backups" : "zelto-rekordbox-backups");
  }
  std::string product() const { return lib_.brand == Brand::djay ? "djay Pro" : "Rekordbox"; }

  // The engine's first line of output, `env` added to its environment.
  json run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) const {
    subprocess::Options o;
    o.timeout = std::chrono::seconds(120);
    o.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home_.string(),
                                     std::string(cipherdb::kKeyEnv) + "=" + rfx::kTestPassphrase,
                                     std::string(cipherdb::kKdfIterationsEnv) + "=2",
                                     // A preloaded library comes before the sanitizer's runtime.
                                     "ASAN_OPTIONS=verify_asan_link_order=0"};
    o.env->insert(o.env->end(), env.begin(), env.end());
    const auto r = subprocess::run(argv, o);
    EXPECT_FALSE(r.timed_out);
    const json line = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    return line.is_object() ? line : json::object();
  }

  json export_answer(const std::vector<std::string>& env = {}) const {
    return run({ZELTO_CLI_PROGRAM, "export", "--data", set_.string(), "--format",
                lib_.brand == Brand::djay ? "djay-playlist" : "rekordbox-playlist", "--name", "Set", "--folder",
                dir_.path().string()},
               env);
  }

  // The brand's status record (connector-status) or playlists line (dj-playlists).
  json reader_answer(const std::string& command, const std::vector<std::string>& env = {}) const {
    const fs::path request = dir_.file(command + ".json");
    const char* brand = lib_.brand == Brand::djay ? "djay" : lib_.brand == Brand::rekordbox ? "rekordbox" : "serato";
    std::ofstream(request) << json{{"schema", "zelto." + command + "-request@1"}, {"brands", {brand}}}.dump();
    const json line = run({ZELTO_CLI_PROGRAM, command, "--request-file", request.string()}, env);
    return command == "connector-status" ? line.value("status", json::object()) : line;
  }

  // The status of the brand's library in the prepared analysis of a set
  // whose values come from that library: read through the load that feeds
  // the analysis, after the status probe.
  json prepared_status(const std::vector<std::string>& env = {}) const {
    const char* brand = lib_.brand == Brand::djay ? "djay" : lib_.brand == Brand::rekordbox ? "rekordbox" : "serato";
    const fs::path request = dir_.file("prepare.json");
    std::ofstream(request) << json{{"schema", "zelto.prepare-request@1"},
                                   {"session_id", "s1"},
                                   {"request_key", "k1"},
                                   {"inventory", {{{"path", dfx::track_path(1)}, {"size_bytes", 10}, {"mtime_ns", 20}}}},
                                   {"policy",
                                    {{"trust_tags", true},
                                     {"analysis_policy", "smart"},
                                     {"force_reanalyze", false},
                                     {"bpm_source", brand},
                                     {"key_source", brand},
                                     {"energy_source", "audio"}}},
                                   {"field_versions", {{"bpm", 7}, {"key", 6}, {"energy", 6}}},
                                   {"match_policy", 1},
                                   {"cache_candidates", json::array()},
                                   {"audio_field_versions", {{"bpm", 7}, {"key", 6}, {"energy", 3}}}}
                                  .dump();
    const json line = run({ZELTO_CLI_PROGRAM, "prepare-analysis", "--request-file", request.string(), "--output-file",
                           dir_.file("prepared.json").string()},
                          env);
    return line.value("status", json::object());
  }

  // The library's playlists as another program reads them.
  std::vector<std::string> playlists() const {
    return lib_.brand == Brand::rekordbox ? rfx::root_playlists(db_) : dfx::playlist_names(db_);
  }

  // Whether the library passes SQLite's integrity check, as another program reads it.
  bool sound() const {
    return lib_.brand == Brand::rekordbox ? rfx::integrity_ok(db_) : dfx::integrity_ok(db_);
  }

  // The backups made and kept (complete ones take a time stamp's name).
  std::vector<fs::path> backups_kept() const { return engine_process::backups_kept(backups()); }

  // The playlists rekordbox's playlist file names.
  std::size_t named_in_playlist_file() const {
    const auto ids = rekordbox_masterdb::playlist_file_ids(dfx::file_bytes(library() / rekordbox_masterdb::kPlaylistFile));
    return ids ? ids->size() : 0;
  }

 private:
  Library lib_;
  TempDir dir_;
  fs::path made_ = dir_.file("made");
  fs::path home_ = dir_.file("home");
  fs::path set_ = dir_.file("set.json");
  fs::path db_;
};

// The fault library counting the reads of the files that `pattern` matches
// in `counter`, and with `nth`, failing that read alone (noted in `note`)
// with the system's error `err`.
std::vector<std::string> counting(const fs::path& counter, const std::string& pattern, long nth = 0,
                                  const fs::path& note = {}, int err = EIO) {
  std::vector<std::string> env = engine_process::counted_reads(counter, pattern, {.from = nth, .note = note, .err = err});
  env.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM);
  return env;
}

using engine_process::reads_counted;

// A library's files as they are judged unchanged: byte for byte, but for
// SQLite's change counter in a plain database's header, which moves when a
// write into a library in write-ahead-log mode fails at its commit and the
// export settles it with a write of its own that changes nothing; and an
// inert rollback journal (its header zeroed), which holds nothing, as SQLite
// leaves one beside the library when a read fails in the middle of a write
// transaction.
std::map<std::string, std::string> as_they_were(std::map<std::string, std::string> files) {
  for (auto it = files.begin(); it != files.end();) {
    std::string& bytes = it->second;
    if (it->first.ends_with("-journal") && bytes.size() >= 8 && bytes.compare(0, 8, std::string(8, '\0')) == 0) {
      it = files.erase(it);
      continue;
    }
    if (bytes.size() >= 100 && bytes.compare(0, 16, std::string("SQLite format 3\0", 16)) == 0)
      for (const std::size_t at : {24u, 92u}) bytes.replace(at, 4, 4, '\0');
    ++it;
  }
  return files;
}

using engine_process::file_named;

// One file of a library whose every read an export fails in turn: the
// library's own file (its suffix beside the database: "" or "-wal"), or, with
// `copy`, the rekordbox dry run's copy of the database. Whether the export
// reads it before the write and in the check after it.
struct Road {
  const char* what;
  Library lib;
  const char* suffix;
  bool copy = false;
  bool before = true, after = true;
};

std::string pattern_of(const Home& h, const Road& road) {
  return road.copy ? h.home().string() + "/zelto-rb-*/master.db*" : h.db().string() + road.suffix;
}

// Every read of the road's file failed alone, one export each: refused as
// the disk's failure, naming the file, the library as it was, no backup
// kept, and the next export writes; or written, the playlist in the library
// once and the library sound, its check said as not made when the disk
// failed it. The table reaches both sides of the commit.
void expect_every_failed_read_of_an_export_said_as_such(const Road& road) {
  SCOPED_TRACE(road.what);
  Home h(road.lib);
  const TempDir scratch;
  const fs::path counter = scratch.file("reads"), note = scratch.file("failed");
  const std::string pattern = pattern_of(h, road);
  ASSERT_EQ(h.export_answer(counting(counter, pattern)).value("success", false), true);
  const long reads = reads_counted(counter);
  ASSERT_GT(reads, 0) << "the export never read " << pattern;
  const std::vector<std::string> before = {"Existing 1"}, with_set = {"Existing 1", "Set"};
  int refused = 0, unchecked = 0;
  for (long n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads));
    h.lay_out();
    const auto files = dfx::backed_up_files(h.library());
    fs::remove(counter);
    fs::remove(note);
    const json answer = h.export_answer(counting(counter, pattern, n, note));
    if (!fs::exists(note)) {
      // This run made fewer reads: nothing failed.
      EXPECT_EQ(answer.value("success", false), true) << answer.dump();
      continue;
    }
    const std::string error = answer.value("error", "");
    if (answer.value("success", false)) {
      EXPECT_EQ(h.playlists(), with_set) << answer.dump();
      EXPECT_TRUE(h.sound());
      if (road.lib.brand == Brand::rekordbox) { EXPECT_EQ(h.named_in_playlist_file(), 2u); }
      for (const auto& w : answer.value("warnings", json::array())) {
        EXPECT_TRUE(contains(w.get<std::string>(), "pero no se pudo comprobar después: el disco dio un error al leer \""))
            << w;
        ++unchecked;
      }
      continue;
    }
    ++refused;
    EXPECT_EQ(answer.value("code", ""), "io_error") << answer.dump();
    EXPECT_TRUE(error.rfind("No se pudo guardar la lista en la biblioteca de " + h.product() + ": ", 0) == 0 ||
                error.rfind("No se pudo hacer la copia de seguridad de la biblioteca de " + h.product() + ": ", 0) == 0)
        << error;
    EXPECT_TRUE(error.ends_with(". No se modificó nada. Vuelve a intentarlo.")) << error;
    const std::string file = file_named(error);
    EXPECT_TRUE(file == h.db().string() || fnmatch(pattern.c_str(), file.c_str(), 0) == 0) << error;
    EXPECT_TRUE(as_they_were(dfx::backed_up_files(h.library())) == as_they_were(files)) << "the library as it was";
    EXPECT_TRUE(h.backups_kept().empty()) << "no backup kept";
    const json again = h.export_answer();
    EXPECT_EQ(again.value("success", false), true) << again.dump();
    EXPECT_EQ(h.playlists(), with_set);
  }
  EXPECT_EQ(refused > 0, road.before) << refused << " refused";
  EXPECT_EQ(unchecked > 0, road.after) << unchecked << " not checked";
}

TEST(OneFailedRead, DjayProsWriterInRollbackModeSaysEveryFailedReadAsTheDisksAndNeverUndoesAWrite) {
  expect_every_failed_read_of_an_export_said_as_such({"djay Pro, rollback, its database", {Brand::djay, false}, ""});
}

// The fixture's log is folded into its database: the export's own log is
// read only after its commit.
TEST(OneFailedRead, DjayProsWriterInLogModeSaysEveryFailedReadAsTheDisksAndNeverUndoesAWrite) {
  const Road roads[] = {{"djay Pro, log, its database", {Brand::djay, true}, ""},
                        {"djay Pro, log, its log", {Brand::djay, true}, "-wal", false, false, true}};
  for (const Road& road : roads) expect_every_failed_read_of_an_export_said_as_such(road);
}

TEST(OneFailedRead, RekordboxsWriterSaysEveryFailedReadAsTheDisksAndNeverUndoesAWrite) {
  rfx::ScopedKey key;
  const Road roads[] = {{"rekordbox, rollback, its database", {Brand::rekordbox, false}, ""},
                        {"rekordbox, rollback, the dry run's copy", {Brand::rekordbox, false}, "", true, true, false},
                        {"rekordbox, log, its database", {Brand::rekordbox, true}, ""},
                        {"rekordbox, log, its log", {Brand::rekordbox, true}, "-wal"},
                        {"rekordbox, log, the dry run's copy", {Brand::rekordbox, true}, "", true, true, false}};
  for (const Road& road : roads) expect_every_failed_read_of_an_export_said_as_such(road);
}

// The readers the same way: each read of the library's files (the database,
// its log, rekordbox's snapshot copy) failed alone is read again, and the
// library is answered as it is, its playlists or its status the same as
// when no read fails, its notes said once; a disk that fails every read from
// one on is the library that could not be read this time ("io_error", to be
// tried again), never a damaged one ("malformed"). The library is as it was,
// and the next reading reads it.
TEST(OneFailedRead, TheReadersReadALibraryAgainAfterAFailedReadAndAnswerADiskThatReadsNoMoreAsTheDisks) {
  rfx::ScopedKey key;
  const Road roads[] = {{"djay Pro, rollback, its database", {Brand::djay, false}, ""},
                        {"djay Pro, log, its database", {Brand::djay, true}, ""},
                        {"rekordbox, its database", {Brand::rekordbox, true}, ""},
                        {"rekordbox, its snapshot", {Brand::rekordbox, true}, "", true},
                        {"Serato, its database", {Brand::serato, false}, ""}};
  for (const Road& road : roads) {
    Home h(road.lib);
    const TempDir scratch;
    const fs::path counter = scratch.file("reads"), note = scratch.file("failed");
    const std::string pattern = pattern_of(h, road);
    const auto files = dfx::backed_up_files(h.library());
    for (const char* command : {"connector-status", "dj-playlists"}) {
      SCOPED_TRACE(std::string(road.what) + ", " + command);
      fs::remove(counter);
      const json sound = h.reader_answer(command, counting(counter, pattern));
      ASSERT_EQ(sound.value("state", ""), "ready") << sound.dump();
      const long reads = reads_counted(counter);
      ASSERT_GT(reads, 0) << "the reader never read " << pattern;
      int failed = 0;
      for (long n = 1; n <= reads; ++n) {
        SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads));
        fs::remove(counter);
        fs::remove(note);
        EXPECT_EQ(h.reader_answer(command, counting(counter, pattern, n, note)), sound);
        failed += fs::exists(note);
        EXPECT_TRUE(dfx::backed_up_files(h.library()) == files) << "the library as it was";
      }
      EXPECT_GT(failed, 0);
      for (const long from : {1L, reads}) {
        SCOPED_TRACE("every read from " + std::to_string(from) + " on failed");
        fs::remove(counter);
        std::vector<std::string> env = counting(counter, pattern, from);
        env.push_back("ZELTO_TEST_FAULT_READ_ON=1");
        const json answer = h.reader_answer(command, env);
        EXPECT_EQ(answer.value("state", ""), "error") << answer.dump();
        EXPECT_EQ(answer.value("code", json()), "io_error") << answer.dump();
        if (std::string_view(command) == "connector-status") { EXPECT_EQ(answer.value("retryable", false), true); }
        EXPECT_TRUE(dfx::backed_up_files(h.library()) == files) << "the library as it was";
        EXPECT_EQ(h.reader_answer(command), sound);
      }
    }
  }
}

// A read the system fails with another error than EIO is the disk's failure
// too: a disk pulled, gone or no longer answering says ENXIO, ENODEV or
// ENOTCONN. Each read failed alone, the readers read again and answer the
// library as it is; every read from the first on failed, "io_error", to be
// tried again. The readers' own reads (rekordbox's library, copied into its
// snapshot) and SQLite's (djay Pro's).
TEST(OneFailedRead, AReadTheSystemFailsWithAnotherErrorIsTheDisksToo) {
  rfx::ScopedKey key;
  const Road roads[] = {{"djay Pro, its database", {Brand::djay, false}, ""},
                        {"rekordbox, its database", {Brand::rekordbox, true}, ""}};
  for (const Road& road : roads) {
    Home h(road.lib);
    const TempDir scratch;
    const fs::path counter = scratch.file("reads"), note = scratch.file("failed");
    const std::string pattern = pattern_of(h, road);
    for (const char* command : {"connector-status", "dj-playlists"}) {
      fs::remove(counter);
      const json sound = h.reader_answer(command, counting(counter, pattern));
      ASSERT_EQ(sound.value("state", ""), "ready") << sound.dump();
      const long reads = reads_counted(counter);
      for (const int err : {ENXIO, ENODEV, ENOTCONN}) {
        SCOPED_TRACE(std::string(road.what) + ", " + command + ", " + std::strerror(err));
        int failed = 0;
        for (long n = 1; n <= reads; ++n) {
          SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads));
          fs::remove(counter);
          fs::remove(note);
          EXPECT_EQ(h.reader_answer(command, counting(counter, pattern, n, note, err)), sound);
          failed += fs::exists(note);
        }
        EXPECT_GT(failed, 0);
        fs::remove(counter);
        std::vector<std::string> env = counting(counter, pattern, 1, {}, err);
        env.push_back("ZELTO_TEST_FAULT_READ_ON=1");
        const json answer = h.reader_answer(command, env);
        EXPECT_EQ(answer.value("code", json()), "io_error") << answer.dump();
        if (std::string_view(command) == "connector-status") { EXPECT_EQ(answer.value("retryable", false), true); }
      }
    }
  }
}

// ---- A bad sector ----------------------------------------------------------------------------

// Whether the library reads sound through another program's connection:
// SQLite's own for djay Pro and Serato, SQLCipher's for rekordbox (neither
// through the engine's layer).
bool read_sound_by_another_program(const Home& h, Brand brand) {
  if (brand != Brand::rekordbox) return dfx::integrity_ok(h.db());
  sqlcipher_client::Client other(h.db(), rfx::kTestPassphrase, rfx::settings());
  const auto rows = other.rows("PRAGMA integrity_check");
  return other.open_error().empty() && rows == std::vector<std::vector<std::string>>{{"ok"}};
}

// Writes over the start of page `page` (from 1) of `file`, its header
// among it: bytes that read but are wrong.
void damage_page(const fs::path& file, long page, long page_size = 4096) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * page_size);
  f << std::string(64, '\x5a');
}

// A disk that fails every read of one page of a library's file from a
// given read on (a bad sector), or every read of the whole file: however
// often the readers read it, each answers the disk's failure, "io_error",
// to be tried again, and never a damaged library ("malformed", never to be
// tried again), though SQLite answers such a read as damage and a second
// reading meets the same sector. The readers are connector-status,
// dj-playlists and the load of the library that feeds the prepared
// analysis, past the status probe's reads. The library is as it was,
// another program reads it sound, and once the disk reads again the
// readers read it. The pages are ones the readings read: those SQLite
// answered as damage, the first page, a page of the log, and of
// rekordbox's snapshot; bytes that read but are wrong stay damage.
TEST(ABadSector, EveryReaderSaysTheDisksFailureToBeTriedAgainAndRealDamageAsDamage) {
  rfx::ScopedKey key;
  enum class Reader { status_and_playlists, prepared_load };
  struct Row {
    const char* what;
    Library lib;
    const char* suffix;  // the file beside the database ("" or "-wal")
    bool copy;           // rekordbox's snapshot instead
    long page;           // 0: the whole file
    Reader reader = Reader::status_and_playlists;
    bool damaged = false;  // the page's bytes are wrong instead, the disk sound
  } rows[] = {
      {"djay Pro, rollback, its first page", {Brand::djay, false}, "", false, 1},
      {"djay Pro, rollback, a page SQLite answers as damage", {Brand::djay, false}, "", false, 4},
      {"djay Pro, rollback, the whole database", {Brand::djay, false}, "", false, 0},
      {"djay Pro, log mode, a page SQLite answers as damage", {Brand::djay, true}, "", false, 5},
      {"djay Pro, a page of its log", {Brand::djay, true, true}, "-wal", false, 5},
      {"Serato, a page SQLite answers as damage", {Brand::serato, false}, "", false, 6},
      {"rekordbox, a page of its database", {Brand::rekordbox, true}, "", false, 5},
      {"rekordbox, its whole log", {Brand::rekordbox, true}, "-wal", false, 0},
      {"rekordbox, rollback, a page of its snapshot", {Brand::rekordbox, false}, "", true, 2},
      {"rekordbox, log mode, a page of its snapshot", {Brand::rekordbox, true}, "", true, 5},
      {"djay Pro, its load for the analysis", {Brand::djay, false}, "", false, 4, Reader::prepared_load},
      {"Serato, its load for the analysis", {Brand::serato, false}, "", false, 6, Reader::prepared_load},
      {"rekordbox, its snapshot's load for the analysis", {Brand::rekordbox, false}, "", true, 2, Reader::prepared_load},
      {"djay Pro, damage", {Brand::djay, false}, "", false, 4, Reader::status_and_playlists, true},
      {"rekordbox, damage", {Brand::rekordbox, false}, "", false, 5, Reader::status_and_playlists, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Home h(row.lib);
    if (row.damaged) damage_page(h.db(), row.page);
    const TempDir scratch;
    const fs::path counter = scratch.file("reads");
    const std::string pattern = pattern_of(h, {row.what, row.lib, row.suffix, row.copy});
    const auto files = dfx::backed_up_files(h.library());
    struct Answer {
      const char* command;
      std::function<json(const std::vector<std::string>&)> of;
    };
    std::vector<Answer> answers;
    if (row.reader == Reader::status_and_playlists) {
      for (const char* command : {"connector-status", "dj-playlists"})
        answers.push_back({command, [&h, command](const auto& env) { return h.reader_answer(command, env); }});
    } else {
      answers.push_back({"prepare-analysis", [&h](const auto& env) { return h.prepared_status(env); }});
    }
    for (const Answer& answer : answers) {
      SCOPED_TRACE(answer.command);
      // The reads before the load: those of a status probe.
      fs::remove(counter);
      const json probe = h.reader_answer("connector-status", counting(counter, pattern));
      const long from = row.reader == Reader::prepared_load ? reads_counted(counter) + 1 : 1;
      std::vector<std::string> env = counting(counter, pattern, row.damaged ? 0 : from);
      env.push_back("ZELTO_TEST_FAULT_READ_ON=1");
      if (row.page > 0) env.push_back("ZELTO_TEST_FAULT_READ_PAGE=4096 " + std::to_string(row.page));
      fs::remove(counter);
      const json got = answer.of(env);
      EXPECT_EQ(got.value("state", ""), "error") << got.dump();
      EXPECT_EQ(got.value("code", json()), row.damaged ? "malformed" : "io_error") << got.dump();
      if (got.contains("retryable")) { EXPECT_EQ(got["retryable"], !row.damaged) << got.dump(); }
      EXPECT_TRUE(dfx::backed_up_files(h.library()) == files) << "the library as it was";
      EXPECT_EQ(read_sound_by_another_program(h, row.lib.brand), !row.damaged);
      if (row.damaged) continue;
      EXPECT_EQ(probe.value("state", ""), "ready") << probe.dump();
      EXPECT_EQ(answer.of({}).value("state", ""), "ready");
      h.lay_out();
    }
  }
}

// ---- The check after a djay Pro commit ---------------------------------------------------------

djay_listwright::WriteOptions closed_djay(const fs::path& backups) {
  djay_listwright::WriteOptions o;
  o.is_djay_running = [] { return std::optional<bool>(false); };
  o.backup_root = backups.string();
  return o;
}

// Right after the commit, another program commits a row of its own into the
// library, and then the library's first page is damaged, so that SQLite can
// read it no more: the check finds it so on a second reading too, and the
// backup made right before the write goes back, though another connection
// has committed since (no reader can take the library as it is); answered
// "verify_failed", the library as its backup holds it.
TEST(AfterTheCommit, ADjayLibrarySQLiteCannotReadIsPutBackThoughAnotherProgramCommittedSince) {
  TempDir dir;
  const dfx::Library lib = dfx::make_library(dir.file("library"), 4);
  djay_listwright::WriteOptions o = closed_djay(dir.file("backups"));
  o.step_hook = [&](std::string_view step, sqlite3*) {
    if (step != "commit") return;
    dfx::exec(lib.db, "INSERT INTO database2 (collection,key,data) VALUES('peerNotes','theirs',x'00')");
    std::fstream f(lib.db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f << std::string(64, '\x5a');
  };
  std::string code;
  try {
    djay_listwright::write_djay_playlist(lib.db, "Set", {dfx::track_path(1)}, o);
  } catch (const exports::ValueError& e) {
    code = e.public_code();
  }
  EXPECT_EQ(code, "verify_failed");
  ASSERT_EQ(fs::exists(dir.file("backups")) ? std::distance(fs::directory_iterator(dir.file("backups")), {}) : 0, 1);
  const fs::path backup = *fs::directory_iterator(dir.file("backups"));
  EXPECT_EQ(dfx::file_bytes(lib.db), dfx::file_bytes(backup / "MediaLibrary.db"));
  EXPECT_EQ(dfx::playlist_names(lib.db), std::vector<std::string>{"Existing 1"});
}

// While it lives, the default file layer of the system's SQLite is one of
// its own over the one that was, through which the first connection opened
// on `database` is kept from the library's log index: mapping the index
// answers SQLITE_BUSY, as the unix layer answers while another program
// holds the index to set it up; and SQLite's pauses between its tries take
// no time, so that connection's first read ends in SQLite's "locking
// protocol" at once instead of after seconds. Later connections go through.
class ScopedIndexKeptFromFirstReader {
 public:
  explicit ScopedIndexKeptFromFirstReader(const fs::path& database) {
    database_ = database.string();
    opened_ = kept_ = 0;
    below_ = sqlite3_vfs_find(nullptr);
    layer_ = *below_;
    layer_.zName = "zelto-index-kept";
    layer_.szOsFile = static_cast<int>(kBelow) + below_->szOsFile;
    layer_.pNext = nullptr;
    layer_.xOpen = open;
    layer_.xSleep = [](sqlite3_vfs*, int us) { return us; };
    EXPECT_EQ(sqlite3_vfs_register(&layer_, 1), SQLITE_OK);
  }
  ~ScopedIndexKeptFromFirstReader() {
    sqlite3_vfs_register(below_, 1);
    sqlite3_vfs_unregister(&layer_);
  }
  ScopedIndexKeptFromFirstReader(const ScopedIndexKeptFromFirstReader&) = delete;
  ScopedIndexKeptFromFirstReader& operator=(const ScopedIndexKeptFromFirstReader&) = delete;

  // How many times the index was kept from a connection.
  static int kept() { return kept_; }

 private:
  struct File {
    sqlite3_file base;
    bool kept;
  };
  static constexpr std::size_t kBelow = (sizeof(File) + 15) / 16 * 16;
  static sqlite3_file* below(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kBelow); }
  static const sqlite3_io_methods* m(sqlite3_file* f) { return below(f)->pMethods; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = reinterpret_cast<File*>(file);
    f->base.pMethods = nullptr;
    f->kept = (flags & SQLITE_OPEN_MAIN_DB) && name && database_ == name && !opened_++;
    const int rc = below_->xOpen(below_, name, below(file), flags, out_flags);
    if (rc == SQLITE_OK) f->base.pMethods = &methods_;
    return rc;
  }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    if (reinterpret_cast<File*>(f)->kept) {
      ++kept_;
      *out = nullptr;
      return SQLITE_BUSY;
    }
    return m(f)->xShmMap(below(f), region, size, extend, out);
  }

  static inline std::string database_;
  static inline int opened_ = 0, kept_ = 0;
  static inline sqlite3_vfs* below_ = nullptr;
  static inline sqlite3_vfs layer_{};
  static inline const sqlite3_io_methods methods_ = {
      3,
      [](sqlite3_file* f) { return m(f)->xClose(below(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return m(f)->xRead(below(f), b, n, at); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) { return m(f)->xWrite(below(f), b, n, at); },
      [](sqlite3_file* f, sqlite3_int64 n) { return m(f)->xTruncate(below(f), n); },
      [](sqlite3_file* f, int flags) { return m(f)->xSync(below(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* n) { return m(f)->xFileSize(below(f), n); },
      [](sqlite3_file* f, int lock) { return m(f)->xLock(below(f), lock); },
      [](sqlite3_file* f, int lock) { return m(f)->xUnlock(below(f), lock); },
      [](sqlite3_file* f, int* out) { return m(f)->xCheckReservedLock(below(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return m(f)->xFileControl(below(f), op, arg); },
      [](sqlite3_file* f) { return m(f)->xSectorSize(below(f)); },
      [](sqlite3_file* f) { return m(f)->xDeviceCharacteristics(below(f)); },
      shm_map,
      [](sqlite3_file* f, int at, int n, int flags) { return m(f)->xShmLock(below(f), at, n, flags); },
      [](sqlite3_file* f) { m(f)->xShmBarrier(below(f)); },
      [](sqlite3_file* f, int remove) { return m(f)->xShmUnmap(below(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return m(f)->xFetch(below(f), at, n, out); },
      [](sqlite3_file* f, sqlite3_int64 at, void* p) { return m(f)->xUnfetch(below(f), at, p); },
  };
};

// Right after the commit of a write into a library in write-ahead-log mode,
// the check's reading is kept from the log's index by another program (one
// setting the index up holds it, and SQLite answers "locking protocol"):
// another program holding the library, as every reader counts it, so the
// check is made again; once the index is free it finds the write sound,
// which stands, checked, never put back.
TEST(AfterTheCommit, ADjayCheckKeptFromTheLogsIndexIsMadeAgain) {
  TempDir dir;
  const dfx::Library lib = dfx::make_library(dir.file("library"), 4, 1, dfx::Journal::wal);
  std::optional<ScopedIndexKeptFromFirstReader> kept;
  djay_listwright::WriteOptions o = closed_djay(dir.file("backups"));
  o.step_hook = [&](std::string_view step, sqlite3*) {
    if (step == "commit") kept.emplace(fs::canonical(lib.db));
  };
  const djay_listwright::WriteResult written =
      djay_listwright::write_djay_playlist(lib.db, "Set", {dfx::track_path(1)}, o);
  EXPECT_GT(ScopedIndexKeptFromFirstReader::kept(), 0) << "the check was never kept from the index";
  kept.reset();
  EXPECT_TRUE(written.verified);
  EXPECT_EQ(dfx::playlist_names(lib.db), (std::vector<std::string>{"Existing 1", "Set"}));
}

}  // namespace failed_read_test
