// Files beside a DJ library that are not what its readers and writers find
// there: a FIFO, a socket, a link of any kind or a folder at the name of the
// database's rollback journal, log or log index, at rekordbox's playlist
// file, or at the writers' lock, put-back journal or temporary files. The
// real engine answers each at once (every run has a deadline, so a run that
// waits fails the test instead of holding the suite), says what is there,
// and leaves the library as it was; with the thing taken away, the next
// export writes, as another program's connection (SQLCipher's own, the
// system's SQLite) finds. And the true cause of two
// answers: a log-mode library whose index another program is opening, and a
// read-only database file beside a killed export's journal.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/cipherdb.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/library_fixtures.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "testutil/sqlcipher_client.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/library_lock.hpp"
#include "writers/listwright_backup.hpp"
#include "writers/rekordbox_listwright.hpp"
#include "writers/rekordbox_masterdb.hpp"

// A namespace of its own: the tests of this folder compile together.
namespace beside_library_test {

namespace fs = std::filesystem;
namespace dfx = djay_library_fixtures;
namespace rfx = rekordbox_library_fixtures;
using audio_fixtures::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Far beyond an answer given at once, far below the suite's limit.
constexpr auto kDeadline = 30s;

struct Brand {
  const char* name;    // as the readers' requests name it
  const char* format;  // its export format; null: none writes it
  const char* folder;  // the library's folder below the home
  const char* db;      // its database file
};
const Brand kRekordbox{"rekordbox", "rekordbox-playlist", "Library/Pioneer/rekordbox", "master.db"};
const Brand kDjay{"djay", "djay-playlist", "Music/djay/djay Media Library.djayMediaLibrary", "MediaLibrary.db"};
const Brand kSerato{"serato", nullptr, "Library/Application Support/Serato/Library", "master.sqlite"};

// A DJ's home holding one library of `brand`, in rollback-journal or
// write-ahead-log mode, and a set of two of its tracks.
struct Home {
  TempDir dir;
  fs::path home = dir.file("home");
  fs::path set = dir.file("set.json");
  const Brand& brand;
  fs::path library = home / brand.folder;
  fs::path db;

  explicit Home(const Brand& b, bool with_log = false) : brand(b) {
    if (&b == &kRekordbox) {
      rfx::Options o;
      o.tracks = 4;
      o.with_log = with_log;
      rfx::make_library(library, o);
    } else if (&b == &kDjay) {
      dfx::make_library(library, 4, 1, with_log ? dfx::Journal::wal : dfx::Journal::rollback);
    } else {
      fs::create_directories(library);
      library_fixtures::make_serato_library(library / b.db, {{"Crate", {dfx::track_path(1), dfx::track_path(2)}}});
    }
    db = fs::canonical(library / b.db);
    json tracks = json::array();
    for (int i = 1; i <= 2; ++i)
      tracks.push_back({{"path", dfx::track_path(i)}, {"title", "Track " + std::to_string(i)}, {"bpm", 124.0},
                        {"camelot", "8A"}, {"energy", 6}});
    std::ofstream(set) << tracks.dump();
  }

  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> out = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.string(),
                                    std::string(cipherdb::kKeyEnv) + "=" + rfx::kTestPassphrase,
                                    std::string(cipherdb::kKdfIterationsEnv) + "=2",
                                    // A preloaded library comes before the sanitizer's runtime.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  std::vector<std::string> export_argv() const {
    return {ZELTO_CLI_PROGRAM, "export", "--data",   set.string(),       "--format",
            brand.format,      "--name", "Set",      "--folder",         dir.path().string()};
  }

  // The first line the engine prints, run under the deadline.
  json run(const std::vector<std::string>& argv) const {
    subprocess::Options o;
    o.timeout = kDeadline;
    o.env = env();
    const auto r = subprocess::run(argv, o);
    std::string command;
    for (const auto& a : argv) command += " " + a;
    EXPECT_FALSE(r.timed_out) << command << ": no answer in " << kDeadline.count() << " s";
    const json line = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    return line.is_object() ? line : json::object();
  }

  json export_answer() const { return run(export_argv()); }

  // The brand's status record (connector-status) or playlists line
  // (dj-playlists); `as` goes before the engine's command line.
  json reader_answer(const std::string& command, std::vector<std::string> as = {}) const {
    const fs::path request = dir.file(command + ".json");
    std::ofstream(request) << "{\"schema\":\"zelto." << command << "-request@1\",\"brands\":[\"" << brand.name
                           << "\"]}";
    as.insert(as.end(), {ZELTO_CLI_PROGRAM, command, "--request-file", request.string()});
    const json line = run(as);
    return command == "connector-status" ? line.value("status", json::object()) : line;
  }

  // Both readers refuse the library at once as one that cannot be read
  // safely (`refuse`), or read it as usual, with nothing to warn of.
  void expect_readers(bool refuse) const {
    for (const char* command : {"connector-status", "dj-playlists"}) {
      const json a = reader_answer(command);
      if (refuse) {
        EXPECT_EQ(a.value("state", ""), "error") << command << ": " << a.dump();
        EXPECT_EQ(a.value("code", json()), "unreadable") << command << ": " << a.dump();
      } else {
        EXPECT_EQ(a.value("state", ""), "ready") << command << ": " << a.dump();
        EXPECT_EQ(a.value("warnings", json::array()), json::array()) << command << ": " << a.dump();
      }
    }
  }

  // Every entry of the library's folder: a regular file by its bytes,
  // anything else by its type alone (a read of a FIFO would wait).
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(library)) {
      const fs::file_type type = fs::symlink_status(e.path()).type();
      out[e.path().filename().string()] =
          type == fs::file_type::regular ? dfx::file_bytes(e.path()) : "type " + std::to_string(int(type));
    }
    return out;
  }

  // files() but for what a reader may leave changed: the log's index, which
  // every reader rewrites, and an empty log where there was none.
  std::map<std::string, std::string> files_as_read() const {
    auto out = files();
    std::erase_if(out, [&](const auto& entry) {
      const fs::path p = library / entry.first;
      if (!fs::is_regular_file(fs::symlink_status(p))) return false;
      return entry.first.ends_with("-shm") || (entry.first.ends_with("-wal") && entry.second.empty());
    });
    return out;
  }

  // How many backups the writers have made of the library.
  std::size_t backups() const {
    const fs::path root = library.parent_path() / (&brand == &kRekordbox ? "zelto-rekordbox-backups" : "zelto-backups");
    if (!fs::exists(root)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(root), fs::directory_iterator()));
  }

  // The library's playlists as another program finds them: SQLCipher's own
  // client for rekordbox's, the system's SQLite for djay Pro's.
  std::vector<std::string> playlists() const {
    if (&brand != &kRekordbox) return dfx::playlist_names(db);
    sqlcipher_client::Client c(db, rfx::kTestPassphrase, rfx::settings(), 5000);
    std::vector<std::string> out;
    for (const auto& row : c.rows("SELECT Name FROM djmdPlaylist WHERE ParentID='root' ORDER BY rowid"))
      out.push_back(row.at(0));
    return out;
  }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

enum class Thing { fifo, zero_link, folder, socket };

// Puts the thing at `path`, in place of the file there.
void place(Thing thing, const fs::path& path) {
  fs::remove(path);
  switch (thing) {
    case Thing::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    case Thing::zero_link: fs::create_symlink("/dev/zero", path); break;
    case Thing::folder: fs::create_directory(path); break;
    // A socket's node (no program listens on it; its path is too long to bind).
    case Thing::socket: ASSERT_EQ(::mknod(path.c_str(), S_IFSOCK | 0644, 0), 0); break;
  }
}

// Each of them at each name beside a library: the readers refuse the
// database's companions (SQLite would open them) at once as a library that
// cannot be read safely and read past the others; the writers refuse every
// one of them at once, naming it and saying what it is, with nothing changed
// and no backup made. With the thing gone, the next export writes.
TEST(BesideALibrary, WhatIsNoFileAtANameBesideALibraryIsRefusedAtOnce) {
  rfx::ScopedKey key;
  struct Case {
    const Brand* brand;
    std::string name;  // beside the database file
    Thing thing;
    const char* said;            // what the writer's answer says is there
    bool readers_refuse;         // else the readers read the library as usual
  };
  std::vector<Case> cases;
  // A link is said as a link, wherever it leads (see the next test).
  const std::pair<Thing, const char*> device_or_fifo[] = {{Thing::fifo, "una tubería con nombre (FIFO)"},
                                                          {Thing::zero_link, "un enlace"}};
  for (const Brand* b : {&kRekordbox, &kDjay, &kSerato})
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      for (const auto& [thing, said] : device_or_fifo) cases.push_back({b, std::string(b->db) + suffix, thing, said, true});
  for (const auto& [thing, said] : device_or_fifo)
    cases.push_back({&kRekordbox, rekordbox_masterdb::kPlaylistFile, thing, said, false});
  for (const Brand* b : {&kRekordbox, &kDjay})
    for (const auto& [thing, said] : {std::pair<Thing, const char*>{Thing::folder, "una carpeta"},
                                      {Thing::fifo, "una tubería con nombre (FIFO)"},
                                      {Thing::zero_link, "un enlace"}})
      cases.push_back({b, std::string(b->db) + library_lock::kLockSuffix, thing, said, false});
  // A put-back journal's name is read by the writer before anything else.
  for (const Brand* b : {&kRekordbox, &kDjay}) {
    const std::string journal =
        b == &kRekordbox ? rekordbox_listwright::kJournalFile : std::string(b->db) + djay_listwright::kPutBackJournal;
    for (const auto& [thing, said] : {std::pair<Thing, const char*>{Thing::socket, "un socket"},
                                      {Thing::fifo, "una tubería con nombre (FIFO)"}})
      cases.push_back({b, cipherdb::owned_name(journal), thing, said, false});
  }

  for (const Case& c : cases) {
    const char* kinds[] = {"a FIFO", "a link to /dev/zero", "a folder", "a socket"};
    SCOPED_TRACE(std::string(c.brand->name) + ", " + kinds[int(c.thing)] + " at " + c.name);
    Home h(*c.brand);
    const fs::path at = h.db.parent_path() / c.name;
    place(c.thing, at);
    ASSERT_FALSE(fs::is_regular_file(fs::symlink_status(at)));
    const auto before = h.files();
    h.expect_readers(c.readers_refuse);
    EXPECT_TRUE(h.files() == before) << "the readers changed nothing";
    if (!c.brand->format) continue;
    const json refused = h.export_answer();
    EXPECT_EQ(refused.value("code", ""), "unusable_file") << refused.dump();
    const std::string error = refused.value("error", "");
    EXPECT_TRUE(contains(error, "\"" + at.string() + "\"")) << error;
    EXPECT_TRUE(contains(error, std::string(c.said) + ", no un archivo")) << error;
    EXPECT_TRUE(contains(error, "No se modificó nada.")) << error;
    EXPECT_TRUE(h.files() == before) << "the library as it was";
    EXPECT_EQ(h.backups(), 0u);
    fs::remove_all(at);
    const json written = h.export_answer();
    EXPECT_EQ(written.value("success", false), true) << written.dump();
    EXPECT_EQ(h.playlists(), (std::vector<std::string>{"Existing 1", "Set"}));
  }
}

enum class Link { dangling, to_itself, to_file, to_folder };

// A link of each kind at each name beside a library that SQLite, a writer or
// a reader reads or writes there (the database's companions, rekordbox's
// playlist file, the writers' lock, put-back journal and put-back temporary
// file), in either journal mode: the export refuses it at once as a link,
// naming it, with the library, the link and what it leads to as they were
// and no backup made (never a write answered as failed, another program at
// work, a missing folder or a journal left half-done); the readers refuse a
// link at a companion as they refuse a FIFO there, and read past the others.
// With the link gone, the next export writes.
TEST(BesideALibrary, ALinkAtANameBesideALibraryIsRefusedAsALink) {
  rfx::ScopedKey key;
  struct Case {
    const Brand* brand;
    bool with_log;
    std::string name;  // beside the database file
    bool readers_refuse;
  };
  std::vector<Case> cases;
  for (const Brand* b : {&kRekordbox, &kDjay})
    for (bool with_log : {false, true}) {
      const std::string db = b->db;
      for (const char* suffix : {"-journal", "-wal", "-shm"}) cases.push_back({b, with_log, db + suffix, true});
      if (b == &kRekordbox) cases.push_back({b, with_log, rekordbox_masterdb::kPlaylistFile, false});
      const std::string journal =
          b == &kRekordbox ? rekordbox_listwright::kJournalFile : db + djay_listwright::kPutBackJournal;
      for (const std::string& own : {db + library_lock::kLockSuffix, cipherdb::owned_name(journal),
                                     db + listwright_backup::kRestoreSuffix})
        cases.push_back({b, with_log, own, false});
    }
  const char* kinds[] = {"a dangling link", "a link to itself", "a link to a file", "a link to a folder"};
  for (const Case& c : cases)
    for (const Link link : {Link::dangling, Link::to_itself, Link::to_file, Link::to_folder}) {
      SCOPED_TRACE(std::string(c.brand->name) + (c.with_log ? " in log mode, " : ", ") + kinds[int(link)] + " at " +
                   c.name);
      Home h(*c.brand, c.with_log);
      const fs::path at = h.db.parent_path() / c.name;
      const fs::path file = h.dir.file("elsewhere.bin"), folder = h.dir.file("elsewhere"), nowhere = h.dir.file("nowhere");
      // At the playlist file's name, a link to another library's, which names
      // a playlist this library lacks: read, it would be said to disagree.
      std::string elsewhere = "the DJ's own file";
      if (c.name == rekordbox_masterdb::kPlaylistFile) {
        rfx::Options other;
        other.playlists = 2;
        elsewhere = dfx::file_bytes(rfx::make_library(h.dir.file("other"), other).parent_path() / c.name);
      }
      audio_fixtures::write_file(file, elsewhere);
      fs::create_directory(folder);
      fs::remove(at);
      switch (link) {
        case Link::dangling: fs::create_symlink(nowhere, at); break;
        case Link::to_itself: fs::create_symlink(at.filename(), at); break;
        case Link::to_file: fs::create_symlink(file, at); break;
        case Link::to_folder: fs::create_directory_symlink(folder, at); break;
      }
      const auto library = h.files_as_read();
      h.expect_readers(c.readers_refuse);
      EXPECT_TRUE(h.files_as_read() == library) << "the readers changed nothing";
      const auto before = h.files();
      const json refused = h.export_answer();
      EXPECT_EQ(refused.value("code", ""), "unusable_file") << refused.dump();
      const std::string error = refused.value("error", "");
      EXPECT_TRUE(contains(error, "\"" + at.string() + "\" es un enlace, no un archivo")) << error;
      EXPECT_TRUE(contains(error, "No se modificó nada.")) << error;
      EXPECT_TRUE(h.files() == before) << "the library as it was";
      EXPECT_FALSE(fs::exists(h.library.parent_path() /
                              (c.brand == &kRekordbox ? rekordbox_listwright::kBackupFolder : djay_listwright::kBackupFolder)))
          << "no backup folder made";
      EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere))) << "nothing written through the link";
      EXPECT_EQ(dfx::file_bytes(file), elsewhere);
      EXPECT_TRUE(fs::is_empty(folder));
      fs::remove(at);
      const json written = h.export_answer();
      EXPECT_EQ(written.value("success", false), true) << written.dump();
      EXPECT_EQ(h.playlists(), (std::vector<std::string>{"Existing 1", "Set"}));
    }
}

// An export of the engine's stopped by the stop shim where `stop` (its
// setting) says, its output dropped; killed when it goes.
class StoppedExport {
 public:
  StoppedExport(const Home& h, const std::string& stop) {
    pid_ = subprocess::spawn({h.export_argv(), {}, true, h.env({std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM, stop})});
  }
  ~StoppedExport() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StoppedExport(const StoppedExport&) = delete;
  StoppedExport& operator=(const StoppedExport&) = delete;

  // Whether it stopped there (it has a minute; it ends on its own otherwise).
  bool stopped() {
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
      if (r == pid_) return WIFSTOPPED(status);
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

// Another program that is opening the log index of a library in
// write-ahead-log mode (the first to open it since every connection closed,
// it holds the index's lock exclusively while it sets the index up; here an
// export's own connection, stopped right after it took that lock) keeps the
// readers out of the log: both readers answer the library busy, to be tried
// again, as they answer a library in rollback-journal mode whose writer
// keeps them out; never damaged. Once it is gone they read it.
TEST(BesideALibrary, ALogModeLibraryWhoseIndexAnotherProgramIsOpeningIsBusy) {
  rfx::ScopedKey key;
  for (const Brand* b : {&kRekordbox, &kDjay}) {
    SCOPED_TRACE(b->name);
    Home h(*b, true);
    fs::path index = h.db;
    index += "-shm";
    // The library's files, its index (rewritten by every first opener) and
    // an empty log a reader may leave aside.
    const auto before = dfx::backed_up_files(h.library);
    {
      StoppedExport opening(h, "ZELTO_TEST_STOP_AT_CALL=after lock 1 " + index.string());
      ASSERT_TRUE(opening.stopped()) << "the export never locked the index";
      for (const char* command : {"connector-status", "dj-playlists"}) {
        const json a = h.reader_answer(command);
        EXPECT_EQ(a.value("state", ""), "error") << command << ": " << a.dump();
        EXPECT_EQ(a.value("code", json()), "library_busy") << command << ": " << a.dump();
        if (std::string_view(command) == "connector-status") {
          EXPECT_EQ(a.value("retryable", false), true) << a.dump();
        }
      }
    }
    for (const char* command : {"connector-status", "dj-playlists"}) {
      EXPECT_EQ(h.reader_answer(command).value("state", ""), "ready") << command;
    }
    EXPECT_TRUE(dfx::backed_up_files(h.library) == before) << "the library as it was";
  }
}

// A database file the DJ may not write, in a folder the DJ may write, beside
// a journal: an export's own, left by one killed in the middle of its
// commit, or SQLite's hot journal of a writer cut off in its transaction.
// The export is answered as that file may not be written, naming it, as it
// is without a journal (never a folder, the snapshot's or a read-only
// disk's), with the library as it was (beside a hot journal, before the
// library as found is backed up); the readers read its committed state. Once the DJ may write it again, the next export
// settles what was cut off and writes. Run as another user (root may write
// any file).
TEST(BesideALibrary, AReadOnlyDatabaseBesideAJournalIsSaidAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the engine as another user";
  rfx::ScopedKey key;
  const struct {
    const char* what;
    bool with_log;
    const char* stop;  // where an export is killed; null: SQLite's writer cut off
  } rows[] = {
      {"an export's journal, killed before it replaced the playlist file", false,
       "ZELTO_TEST_STOP_BEFORE=masterPlaylists6.xml"},
      {"an export's journal, killed after it replaced the playlist file, in write-ahead-log mode", true,
       "ZELTO_TEST_STOP_AFTER=masterPlaylists6.xml"},
      {"SQLite's hot journal", false, nullptr},
  };
  const std::vector<std::string> as_the_dj = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                              "--"};
  const auto run_as_the_dj = [&](const Home& h, std::vector<std::string> argv) {
    argv.insert(argv.begin(), as_the_dj.begin(), as_the_dj.end());
    return h.run(argv);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Home h(kRekordbox, row.with_log);
    if (row.stop) {
      StoppedExport killed(h, row.stop);
      ASSERT_TRUE(killed.stopped());
    } else {
      killed_writer::Writer(h.db, killed_writer::kRekordboxCutOff,
                            killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()})
          .kill();
    }
    // The DJ's home and library, the database file read-only.
    for (const auto& e : fs::recursive_directory_iterator(h.dir.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(h.dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(h.db.c_str(), 0444), 0);
    const auto before = dfx::backed_up_files(h.library);
    const std::size_t backups = h.backups();
    const json answer = run_as_the_dj(h, h.export_argv());
    EXPECT_EQ(answer.value("code", ""), "permission_denied") << answer.dump();
    EXPECT_TRUE(contains(answer.value("error", ""),
                         "no hay permiso para escribir en el archivo \"" + h.db.string() + "\". No se modificó nada."))
        << answer.dump();
    EXPECT_TRUE(dfx::backed_up_files(h.library) == before) << "the library as it was";
    EXPECT_EQ(h.backups(), backups) << "no backup made";
    for (const char* command : {"connector-status", "dj-playlists"}) {
      EXPECT_EQ(h.reader_answer(command, as_the_dj).value("state", ""), "ready") << command;
    }
    ASSERT_EQ(::chmod(h.db.c_str(), 0644), 0);
    const json written = run_as_the_dj(h, h.export_argv());
    EXPECT_EQ(written.value("success", false), true) << written.dump();
    EXPECT_EQ(h.playlists(), (std::vector<std::string>{"Existing 1", "Set"}));
  }
}

}  // namespace beside_library_test
