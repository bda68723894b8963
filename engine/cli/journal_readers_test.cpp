// The engine's readers of the DJ libraries (connector-status, dj-playlists
// and the per-track values that holes counts) on a library that a writer cut
// off in the middle of its transaction left with its rollback journal: they
// read the library's last committed state, never the half-written file, and
// leave the library, its journal and the temporary folder as they found them.
// A journal whose writer is still at work, or one that cannot be settled, is
// refused with the code of a library being changed or of one that cannot be
// read safely. A library whose database is a link (a DJ who moved it) is
// read where the link leads; one that another program holds in exclusive
// locking mode is answered as busy. A writer cut off while a reader (or an
// export's dry run) is on its way to its lock on the library, the engine
// stopped there by the stop shim, is met under that lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli/cli_test_support.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/library_fixtures.hpp"
#include "testutil/peer_connection.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "core/rollback_journal.hpp"
#include "writers/djay_listwright.hpp"

namespace {

namespace fs = std::filesystem;
namespace dfx = djay_library_fixtures;
namespace rfx = rekordbox_library_fixtures;
using Json = nlohmann::ordered_json;

std::string hex_of(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

struct Brand {
  const char* name;
  const char* library;  // below the home
  const char* db;
  bool encrypted;
  // The transaction the writer is cut off in: a playlist "Killed" added and
  // every track's BPM taken away, before the program's own changes.
  std::string cut_off;
  // How the writer sums its journal's records (an encrypted library's).
  killed_writer::JournalSums sums = killed_writer::JournalSums::as_journaled;
};

const std::string kRekordboxCutOff = std::string(killed_writer::kRekordboxCutOff) +
                                     "UPDATE djmdContent SET BPM=NULL;"
                                     "INSERT INTO djmdPlaylist (ID,Seq,Name,Attribute,ParentID,UUID,created_at,updated_at) "
                                     "VALUES ('999001',2,'Killed',0,'root','7d1c2b3a-0e4f-4a5b-9c6d-7e8f9a0b1c2d',"
                                     "'2024-05-01 10:00:00.000 +00:00','2024-05-01 10:00:00.000 +00:00');"
                                     "UPDATE agentRegistry SET int_1=int_1+1;";

const Brand kBrands[] = {
    {"djay", "Music/djay/djay Media Library.djayMediaLibrary", "MediaLibrary.db", false,
     "INSERT INTO database2 (collection,key,data) VALUES ('mediaItemPlaylists','KILLED-PLAYLIST',X'" +
         hex_of(djay_listwright::playlist_archive("KILLED-PLAYLIST", "Killed", {})) +
         "');UPDATE secondaryIndex_mediaItemAnalyzedDataIndex SET bpm=NULL, keySignatureIndex=NULL;" +
         killed_writer::kDjayCutOff},
    {"rekordbox", "Library/Pioneer/rekordbox", "master.db", true, kRekordboxCutOff},
    // Another writer of the library, an encrypting layer below SQLite's
    // pager, whose journal records are summed over the plain page.
    {"rekordbox", "Library/Pioneer/rekordbox", "master.db", true, kRekordboxCutOff,
     killed_writer::JournalSums::plain_page},
};

std::string trace(const Brand& b) {
  return std::string(b.name) + (b.sums == killed_writer::JournalSums::plain_page ? ", summed over the plain page" : "");
}

// A home with the brand's library (four tracks, the playlist "Existing 1"),
// the rekordbox key in the environment and a temporary folder of its own for
// the readers' snapshots.
class Home {
 public:
  explicit Home(const Brand& b)
      : brand_(b), home_("HOME", dir_.path().string()), tmp_("TMPDIR", (dir_.path() / "tmp").string()) {
    fs::create_directories(dir_.path() / "tmp");
    if (b.encrypted) rfx::make_library(library(), 4);
    else dfx::make_library(library(), 4);
    std::ofstream(dir_.file("tracks.json")) << Json::array({dfx::track_path(1), dfx::track_path(2)}).dump();
  }

  fs::path library() const { return dir_.path() / brand_.library; }
  fs::path db() const { return library() / brand_.db; }
  fs::path journal() const { return db().string() + "-journal"; }
  std::optional<killed_writer::Cipher> cipher() const {
    if (!brand_.encrypted) return std::nullopt;
    return killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings(), brand_.sums};
  }

  // What the DJ gets from each reader: the brand's connector status, its
  // playlists line and the holes of two of its tracks with the library as
  // the source of BPM and key.
  struct Answers {
    Json status, playlists, holes;
  };
  Answers read(bool with_holes = true) const {
    Answers out;
    out.status = answer("connector-status");
    out.playlists = answer("dj-playlists");
    if (!with_holes) return out;
    const auto holes = cli_test::run_engine({"holes", "--paths-file", dir_.file("tracks.json").string(), "--bpm-source",
                                             brand_.name, "--key-source", brand_.name});
    EXPECT_EQ(holes.exit_code, 0) << holes.err;
    const auto lines = cli_test::json_lines(holes.out);
    if (!lines.empty()) out.holes = lines.back();
    return out;
  }

  // The arguments of a connector command ("connector-status",
  // "dj-playlists") for the brand alone, its request file written.
  std::vector<std::string> command(const std::string& name) const {
    const fs::path request = dir_.file(name + "-request.json");
    std::ofstream(request) << R"({"schema":"zelto.)" << name << R"(-request@1","brands":[")" << brand_.name << "\"]}";
    return {name, "--request-file", request.string()};
  }
  // What the DJ gets from a connector command: the brand's status record,
  // or its playlists line.
  static Json answer_in(const std::string& name, const subprocess::Result& r) {
    const Json line = only_line(r, 0);
    return name == "connector-status" ? line["status"] : line;
  }
  Json answer(const std::string& name) const { return answer_in(name, cli_test::run_engine(command(name))); }

  std::vector<std::string> playlist_names(const Json& line) const {
    std::vector<std::string> names;
    for (const auto& p : line["playlists"]) names.push_back(p["name"].get<std::string>());
    return names;
  }

  // No snapshot of a reader is left in the temporary folder.
  void expect_no_snapshot_left() const {
    EXPECT_EQ(library_fixtures::count_entries_with_prefix(dir_.path() / "tmp", "zelto-rb-"), 0);
    EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
  }

 private:
  // The brand's line of a connector command that lists one brand, then "done".
  static Json only_line(const subprocess::Result& r, std::size_t index) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto lines = cli_test::json_lines(r.out);
    EXPECT_EQ(lines.size(), 2u) << r.out;
    return lines.size() > index ? lines[index] : Json();
  }

  const Brand& brand_;
  audio_fixtures::TempDir dir_;
  audio_fixtures::ScopedEnv home_, tmp_;
};

// The writer's pages reach the library, the writer is killed: every reader
// answers exactly what it answered before the transaction began.
TEST(LibraryBesideAJournal, AHotJournalIsReadAsTheLastCommittedLibrary) {
  rfx::ScopedKey key;
  for (const Brand& b : kBrands) {
    SCOPED_TRACE(trace(b));
    Home home(b);
    const Home::Answers committed = home.read();
    ASSERT_EQ(committed.status["state"], "ready") << committed.status.dump();
    ASSERT_EQ(committed.playlists["state"], "ready") << committed.playlists.dump();
    ASSERT_EQ(home.playlist_names(committed.playlists), std::vector<std::string>{"Existing 1"});
    ASSERT_EQ(committed.holes["bpm"], 0) << "the library holds both tracks' BPM";

    const std::string before = dfx::file_bytes(home.db());
    killed_writer::Writer(home.db(), b.cut_off, home.cipher()).kill();
    ASSERT_GT(fs::file_size(home.journal()), 0u);
    ASSERT_NE(dfx::file_bytes(home.db()), before) << "the killed transaction's pages are in the file";
    library_fixtures::LibraryGuard guard(home.library());

    const Home::Answers after = home.read();
    EXPECT_EQ(after.status, committed.status);
    EXPECT_EQ(after.playlists, committed.playlists);
    EXPECT_EQ(home.playlist_names(after.playlists), std::vector<std::string>{"Existing 1"});
    EXPECT_EQ(after.holes, committed.holes);
    guard.expect_unchanged();  // the database and its journal, byte for byte
    home.expect_no_snapshot_left();
  }
}

// While the writer lives its journal is its own: every reader refuses the
// library as one being changed, and reads nothing of the writer's pages.
TEST(LibraryBesideAJournal, ALiveJournalIsALibraryBeingChanged) {
  rfx::ScopedKey key;
  for (const Brand& b : kBrands) {
    SCOPED_TRACE(trace(b));
    Home home(b);
    killed_writer::Writer writer(home.db(), b.cut_off, home.cipher());
    library_fixtures::LibraryGuard guard(home.library());
    const Home::Answers during = home.read();
    EXPECT_EQ(during.status["state"], "error");
    EXPECT_EQ(during.status["code"], "changed_during_read");
    EXPECT_EQ(during.status["retryable"], true);
    EXPECT_EQ(during.playlists["state"], "error");
    EXPECT_EQ(during.playlists["code"], "changed_during_read");
    EXPECT_EQ(during.playlists["playlists"], Json::array());
    EXPECT_EQ(during.holes["bpm"], 2) << "no value of the library";
    guard.expect_unchanged();
    home.expect_no_snapshot_left();
  }
}

// A journal the rules cannot settle (a transaction over several databases,
// something other than a file under the journal's name) is refused as a
// library that cannot be read safely; nothing is read of the file as it lies.
TEST(LibraryBesideAJournal, AJournalThatCannotBeSettledIsRefusedAsUnreadable) {
  rfx::ScopedKey key;
  for (const Brand& b : kBrands) {
    for (const bool super_journal : {true, false}) {
      SCOPED_TRACE(trace(b) + (super_journal ? ", a super-journal" : ", a link under the journal's name"));
      Home home(b);
      killed_writer::Writer(home.db(), b.cut_off, home.cipher()).kill();
      if (super_journal) {
        // The record that closes a transaction over attached databases.
        std::ofstream(home.journal(), std::ios::app | std::ios::binary)
            << killed_writer::super_journal_record((home.library() / "lib.db-mj1A2B3C4D").string(), 4096);
      } else {
        fs::rename(home.journal(), home.library().parent_path() / "elsewhere");
        fs::create_symlink(home.library().parent_path() / "elsewhere", home.journal());
      }
      library_fixtures::LibraryGuard guard(home.library());
      const Home::Answers found = home.read();
      EXPECT_EQ(found.status["code"], "unreadable") << found.status.dump();
      EXPECT_EQ(found.playlists["code"], "unreadable") << found.playlists.dump();
      EXPECT_EQ(found.playlists["playlists"], Json::array());
      EXPECT_EQ(found.holes["bpm"], 2) << "no value of the library";
      guard.expect_unchanged();
      home.expect_no_snapshot_left();
    }
  }
}

}  // namespace

namespace {

// A DJ who moved the library elsewhere and left a link to its database in
// the program's folder: the readers read the library the link leads to, with
// the log beside the real file (where SQLite and the writers find it), as
// they read it in place.
TEST(LinkedLibrary, ADatabaseThatIsALinkIsReadWhereItLeads) {
  rfx::ScopedKey key;
  const struct {
    const Brand& brand;
    bool log;  // a commit (one more track) still in the log beside the real file
  } rows[] = {{kBrands[0], false}, {kBrands[1], false}, {kBrands[1], true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(trace(row.brand) + (row.log ? ", a commit in the log" : ""));
    Home home(row.brand);
    const Home::Answers in_place = home.read();
    const fs::path moved = home.library().parent_path() / "moved";
    fs::create_directories(moved);
    if (row.log) {
      rfx::Options o;
      o.tracks = 4;
      o.with_log = true;
      rfx::make_library(moved, o);
      fs::remove(home.db());
    } else {
      fs::rename(home.db(), moved / row.brand.db);
    }
    fs::create_symlink(moved / row.brand.db, home.db());
    library_fixtures::LibraryGuard guard(moved);

    const Home::Answers found = home.read();
    EXPECT_EQ(found.status["state"], "ready") << found.status.dump();
    EXPECT_EQ(found.status["track_count"], row.log ? 5 : 4) << found.status.dump();
    EXPECT_EQ(found.playlists, in_place.playlists);
    EXPECT_EQ(home.playlist_names(found.playlists), std::vector<std::string>{"Existing 1"});
    guard.expect_unchanged();
    home.expect_no_snapshot_left();
  }
}

}  // namespace

namespace {

// Another program holds the library in SQLite's exclusive locking mode (its
// lock kept after a write of its own), in either journal mode: nothing is
// changing, the library is in use. Both readers answer it as busy
// ("library_busy", to be tried again), not as a library that changed, read
// nothing of it and leave it as it is.
TEST(HeldLibrary, ALibraryHeldInExclusiveLockingModeIsBusy) {
  rfx::ScopedKey key;
  for (const Brand& b : {kBrands[0], kBrands[1]}) {
    for (const bool wal : {false, true}) {
      SCOPED_TRACE(trace(b) + (wal ? ", write-ahead log" : ", rollback journal"));
      Home home(b);
      peer_connection::Peer other(home.db(), home.cipher());
      ASSERT_EQ(other.run(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"), "");
      ASSERT_EQ(other.run("PRAGMA locking_mode=EXCLUSIVE"), "");
      ASSERT_EQ(other.run(b.encrypted ? "UPDATE djmdContent SET Title='held'"
                                      : "INSERT INTO database2 (collection,key,data) VALUES('peerNotes','held',x'00')"),
                "");
      library_fixtures::LibraryGuard guard(home.library());
      const Home::Answers held = home.read(false);
      EXPECT_EQ(held.status["state"], "error");
      EXPECT_EQ(held.status["code"], "library_busy") << held.status.dump();
      EXPECT_EQ(held.status["message"], "Connector store is in use by another program.");
      EXPECT_EQ(held.status["retryable"], true);
      EXPECT_EQ(held.playlists["state"], "error");
      EXPECT_EQ(held.playlists["code"], "library_busy") << held.playlists.dump();
      EXPECT_EQ(held.playlists["playlists"], Json::array());
      guard.expect_unchanged();
      home.expect_no_snapshot_left();
    }
  }
}

}  // namespace

namespace {

// One run of the engine that the stop shim stops right before its first lock
// on the library's database, the files it reads already opened, until the
// test resumes it; its output kept in a file.
class StoppedRun {
 public:
  StoppedRun(const std::vector<std::string>& args, const fs::path& db, const fs::path& out) : out_(out) {
    // The additions first: the first of two entries of a name is the one read.
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM,
                                    "ZELTO_TEST_STOP_BEFORE_LOCK=" + db.string(),
                                    // A preloaded library comes before the sanitizer's runtime.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {cli_test::engine_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = subprocess::spawn({argv, {{1, fd}}, true, env});
    ::close(fd);
  }
  ~StoppedRun() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StoppedRun(const StoppedRun&) = delete;
  StoppedRun& operator=(const StoppedRun&) = delete;

  // Whether the engine stopped there (it has until minutes have passed).
  bool stopped() { return wait_for(WUNTRACED, [](int status) { return WIFSTOPPED(status); }); }

  // Resumes the engine and returns its output once it has ended by itself
  // (within minutes; a test failure otherwise).
  subprocess::Result finish() {
    ::kill(pid_, SIGCONT);
    subprocess::Result r;
    EXPECT_TRUE(wait_for(0, [&](int status) {
      r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    })) << "the engine did not end";
    r.out = cli_test::read_text(out_);
    return r;
  }

 private:
  // Waits for a change of the child's state that `wanted` takes (it ended,
  // or `flags` asks for more).
  template <typename Wanted>
  bool wait_for(int flags, Wanted&& wanted) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
         pid_ > 0 && std::chrono::steady_clock::now() < until;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG | flags);
      if (r == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
        pid_ = -1;
        return wanted(status);
      }
      if (r == pid_ && wanted(status)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  fs::path out_;
  pid_t pid_ = -1;
};

// Another program's writer cut off in the middle of its transaction while a
// reader has opened the library but not yet taken its lock on it: the
// reader looks for the journal only under that lock, as SQLite's pager
// does, and answers exactly the library's committed state, changing
// nothing. Both roads of the rekordbox snapshot: its own shared lock (no
// other connection on the library at its first look), and a read-only
// SQLCipher connection (another program held the write lock at that look
// and let it go before the writer began), stopped after its key was
// derived; each met by SQLCipher's own writer and by the plain-page writer.
// djay's library, read by SQLite itself, answers its committed state too.
// Something other than a file left under the journal's name (a FIFO) is
// answered at once as a library that cannot be read safely.
TEST(LibraryBesideAJournal, AJournalLeftOnTheReadersWayToItsLockIsMetUnderIt) {
  rfx::ScopedKey key;
  const struct {
    const char* what;
    const Brand& brand;
    bool other_connection;  // another program holds the write lock at the reader's first look
    const char* command;
    bool fifo;  // a FIFO left under the journal's name instead of a writer's journal
  } rows[] = {
      {"djay's library, SQLite's own reader", kBrands[0], false, "dj-playlists", false},
      {"its own lock, SQLCipher's writer", kBrands[1], false, "connector-status", false},
      {"its own lock, the plain-page writer", kBrands[2], false, "dj-playlists", false},
      {"through SQLCipher, SQLCipher's writer", kBrands[1], true, "dj-playlists", false},
      {"through SQLCipher, the plain-page writer", kBrands[2], true, "connector-status", false},
      {"through SQLCipher, a FIFO under the journal's name", kBrands[1], true, "dj-playlists", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Home home(row.brand);
    const Json committed = home.answer(row.command);
    ASSERT_EQ(committed["state"], "ready") << committed.dump();
    std::optional<peer_connection::Peer> other;
    if (row.other_connection) {
      other.emplace(home.db(), home.cipher());
      ASSERT_EQ(other->run("BEGIN IMMEDIATE"), "");
    }
    StoppedRun run(home.command(row.command), home.db(), home.library().parent_path() / "answer.out");
    ASSERT_TRUE(run.stopped()) << "the reader never went for its lock";
    if (other) {
      ASSERT_EQ(other->run("ROLLBACK"), "");
    }
    if (row.fifo) {
      ASSERT_EQ(::mkfifo(home.journal().c_str(), 0600), 0);
    } else {
      killed_writer::Writer(home.db(), row.brand.cut_off, home.cipher()).kill();
      ASSERT_EQ(rollback_journal::inspect(home.db()), rollback_journal::State::hot);
    }
    library_fixtures::LibraryGuard guard(home.library());
    const Json found = Home::answer_in(row.command, run.finish());
    if (row.fifo) {
      EXPECT_EQ(found["code"], "unreadable") << found.dump();
    } else {
      EXPECT_EQ(found, committed);
    }
    guard.expect_unchanged();
    home.expect_no_snapshot_left();
  }
}


// The rekordbox writer's dry run reads the same snapshot: another program's
// writer cut off while the export is on its way to the snapshot's lock is
// met under it, and the export writes into the committed library (the
// journal finished first), never refusing a sound library as damaged.
TEST(LibraryBesideAJournal, AnExportMeetsAJournalLeftOnTheWayToItsDryRunsLock) {
  rfx::ScopedKey key;
  Home home(kBrands[1]);
  const fs::path folder = home.library().parent_path();
  const fs::path set = folder / "set.json";
  std::ofstream(set) << Json::array({Json{{"path", dfx::track_path(1)}, {"title", "One"}, {"bpm", 124.0},
                                          {"camelot", "8A"}, {"energy", 6}}})
                            .dump();
  StoppedRun run({"export", "--data", set.string(), "--format", "rekordbox-playlist", "--name", "Set", "--folder",
                  folder.string()},
                 home.db(), folder / "export.out");
  ASSERT_TRUE(run.stopped()) << "the export never went for a lock on the library";
  killed_writer::Writer(home.db(), kBrands[1].cut_off, home.cipher()).kill();
  const subprocess::Result r = run.finish();
  const auto lines = cli_test::json_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("success", false), true) << r.out;
  EXPECT_EQ(rfx::root_playlists(home.db()), (std::vector<std::string>{"Existing 1", "Set"}));
  EXPECT_TRUE(rfx::integrity_ok(home.db()));
  EXPECT_FALSE(fs::exists(home.journal())) << "the journal finished";
  home.expect_no_snapshot_left();
}
}  // namespace
