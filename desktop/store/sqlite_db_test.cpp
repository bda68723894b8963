#include "store/sqlite_db.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/store_test_support.hpp"
#include "support/child_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using store_test::TempDir;

// What tells a change of a file: its type, mode, owner, links and content.
std::string state_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  std::string out = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_nlink);
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(p, std::ios::binary);
    out += " " + std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

constexpr uid_t kDj = 4242;

// The values of table t in order, joined by commas, as a read-only
// connection in a process of `reader`'s own answers them; or "error <SQLite's
// primary result code>: <why>".
std::string read_rows(const fs::path& database, uid_t reader) {
  return child_test::in_a_child(
      [&]() -> std::string {
        try {
          sqlite_db::Connection db(database.string(), 0, sqlite_db::Connection::Mode::read_only);
          sqlite_db::Statement st(db, "SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)");
          return st.step() ? st.column_text(0) : "no row";
        } catch (const sqlite_db::DbError& e) {
          return "error " + std::to_string(e.result_code() & 0xff) + ": " + e.what();
        } catch (const std::exception& e) {
          return std::string("error: ") + e.what();
        }
      },
      [&] { return reader == ::geteuid() || child_test::become(reader); }, "not the reader");
}

// A connection opens only a database the DJ alone has (a table of what lies
// at the database's name or at one of SQLite's companions beside it): a
// link, a pipe, a folder, a second name of another file, another user's
// file is refused with the file and the reason, before SQLite reads or
// writes it; what was there is as it was, the DJ's other file included. A
// database of the DJ's that an older version left open to others is made
// owner-only and opened.
TEST(SqliteDb, OnlyADatabaseOfTheDjsOwnIsOpened) {
  const bool other_users = ::geteuid() == 0;  // only the superuser can give a file away
  struct Row {
    const char* name;
    const char* at;  // "cache.db", or a companion of it
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    const char* refusal;  // nothing: opened
  };
  const auto file_of = [](uid_t owner) {
    return [owner](const fs::path& at, const fs::path&) {
      store_test::write_file(at, "");
      fs::permissions(at, fs::perms(0666));
      ASSERT_EQ(::chown(at.c_str(), owner, owner), 0);
    };
  };
  const auto second_name = [](const fs::path& at, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, at); };
  const auto link = [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); };
  std::vector<Row> rows{
      {"the DJ's database left open to others", "cache.db", file_of(::geteuid()), nullptr},
      {"a link to a file of the DJ's", "cache.db", link, "it is a link"},
      {"a second name of a file of the DJ's", "cache.db", second_name, "another name reaches it"},
      {"a pipe", "cache.db", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "it is no plain file"},
      {"a folder", "cache.db", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, nullptr},
      {"a second name of a file of the DJ's as its log", "cache.db-wal", second_name, "another name reaches it"},
      {"a link as its journal", "cache.db-journal", link, "it is a link"},
  };
  if (other_users) {
    rows.push_back({"another user's file", "cache.db", file_of(65534), "it belongs to another user"});
    rows.push_back({"another user's file as its log index", "cache.db-shm", file_of(65534), "it belongs to another user"});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const fs::path elsewhere = dir / "notes.txt";
    store_test::write_file(elsewhere, "the DJ's");
    fs::permissions(elsewhere, fs::perms(0644));
    const fs::path at = dir / r.at;
    r.make(at, elsewhere);
    const std::string before = state_of(at), elsewhere_before = state_of(elsewhere);
    const std::string database = (dir / "cache.db").string();
    if (std::string(r.name) == "a folder") {
      // The system's own refusal, named with the file.
      try {
        sqlite_db::Connection db(database, 0);
        ADD_FAILURE() << "a folder was opened";
      } catch (const sqlite_db::DbError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(database + ": ", 0), 0u) << e.what();
      }
      continue;
    }
    if (!r.refusal) {
      sqlite_db::Connection db(database, 0);
      db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
      EXPECT_EQ(fs::status(at).permissions() & fs::perms::all, fs::perms(0600));
      continue;
    }
    try {
      sqlite_db::Connection db(database, 0);
      ADD_FAILURE() << "opened";
    } catch (const sqlite_db::DbError& e) {
      EXPECT_EQ(std::string(e.what()), at.string() + " is not a database file of the program's own: " + r.refusal);
    }
    EXPECT_EQ(state_of(at), before);
    EXPECT_EQ(state_of(elsewhere), elsewhere_before);
  }
}

// The DJ's links above the program's folder are the DJ's set-up and are
// followed (a home given through a link, /home a link to var/home, the data
// folder the DJ's link to another disk); the database, kept in write-ahead
// log mode, lies in the folder the links lead to and is found there again.
// A link at the database's own name is refused there as anywhere else.
TEST(SqliteDb, TheDjsLinksAboveTheFolderAreFollowedTheOneAtItsNameNever) {
  struct Row {
    const char* name;
    const char* folder;   // the folder as the program names it
    const char* real;     // where it really is
    std::vector<std::pair<const char*, const char*>> links;  // at, to
    bool name_is_link = false;
  };
  const std::vector<Row> rows{
      {"the home given through a link", "link/.local/share/app", "home/.local/share/app", {{"link", "home"}}},
      {"a system folder a link to var/home", "root/home/dj/.local/share/app", "root/var/home/dj/.local/share/app",
       {{"root/home", "var/home"}}},
      {"the data folder on another disk", "home/.local/share/app", "disk/share/app",
       {{"home/.local/share", "../../disk/share"}}},
      {"two links on the way", "link/.local/share/app", "disk/share/app",
       {{"link", "home"}, {"home/.local/share", "../../disk/share"}}},
      {"the database's name a link, the folder through a link", "link/app", "home/app", {{"link", "home"}}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    fs::create_directories(dir / r.real);
    for (const auto& [at, to] : r.links) {
      fs::create_directories((dir / at).parent_path());
      fs::create_directory_symlink(to, dir / at);
    }
    const fs::path database = dir / r.folder / "cache.db";
    if (r.name_is_link) {
      store_test::write_file(dir / "notes.db", "the DJ's");
      fs::create_symlink(dir / "notes.db", dir / r.real / "cache.db");
      try {
        sqlite_db::Connection db(database.string(), 0);
        ADD_FAILURE() << "opened";
      } catch (const sqlite_db::DbError& e) {
        EXPECT_EQ(std::string(e.what()), database.string() + " is not a database file of the program's own: it is a link");
      }
      std::ifstream notes(dir / "notes.db", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "the DJ's");
      continue;
    }
    {
      sqlite_db::Connection db(database.string(), 0);
      db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (7)");
      EXPECT_TRUE(fs::exists(dir / r.real / "cache.db-wal"));
    }
    sqlite_db::Connection again(database.string(), 0);
    sqlite_db::Statement st(again, "SELECT x FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int(0), 7);
    for (const auto& [at, to] : r.links) EXPECT_TRUE(fs::is_symlink(dir / at)) << at;
  }
}

// A cache of the superuser's (as a start with sudo leaves it) is read by
// the DJ with what its log holds: the results another instance still
// writes, or left in the log when it was killed. Where no log index can be
// made beside it (the superuser's folder, the log gone with a clean end),
// it is read as it is.
TEST(SqliteDb, TheDjReadsTheSuperusersCacheWithWhatItsLogHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  enum class Writer { still_writing, killed, ended };
  const struct {
    const char* name;
    Writer writer;
  } rows[] = {
      {"another instance still writing", Writer::still_writing},
      {"an instance killed with results in its log", Writer::killed},
      {"an instance that ended, its log checkpointed and gone", Writer::ended},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));  // the superuser's, readable by the DJ
    const fs::path database = dir / "analysis_cache.db";
    const auto write = [&](sqlite_db::Connection& db) {
      db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (x)");
      sqlite_db::Connection(database.string(), 0).exec("PRAGMA wal_checkpoint(TRUNCATE)");
      db.exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");  // in the log alone
    };
    std::optional<sqlite_db::Connection> writer;
    if (row.writer == Writer::killed) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        sqlite_db::Connection db(database.string(), 0);
        write(db);
        ::kill(::getpid(), SIGKILL);
      }
      ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    } else {
      writer.emplace(database.string(), 0);
      write(*writer);
      if (row.writer == Writer::ended) writer.reset();
    }
    EXPECT_EQ(fs::exists(dir / "analysis_cache.db-shm"), row.writer != Writer::ended);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::permissions(e.path(), fs::perms(0644));
    EXPECT_EQ(read_rows(database, kDj), "1,2");
  }
}

// A read-only connection hands SQLite a URI of the file's path: a folder
// whose name holds what a URI would read as the start of its query or of a
// fragment, or as an escape ("DJ #1", "¿Qué?", "mix%20final"), is read
// where it is, with its log index beside it and, where none can be made
// (the DJ reading the superuser's cache), as a file nobody changes.
TEST(SqliteDb, AReadOnlyCacheIsReadWhateverItsFolderIsCalled) {
  std::vector<uid_t> readers{::geteuid()};
  if (::geteuid() == 0) readers.insert(readers.begin(), kDj);  // the DJ first: it finds no log index
  for (const char* name : {"DJ #1", "¿Qué?", "mix%20final"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path folder = dir / name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path database = folder / "cache.db";
    sqlite_db::Connection(database.string(), 0)
        .exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (3); INSERT INTO t VALUES (4)");
    ASSERT_FALSE(fs::exists(folder / "cache.db-shm"));
    fs::permissions(database, fs::perms(0644));
    for (const uid_t reader : readers) {
      SCOPED_TRACE("read by uid " + std::to_string(reader));
      EXPECT_EQ(read_rows(database, reader), "3,4");
    }
  }
}

// A read-only connection refuses, before SQLite reads anything, a cache, a
// log or a log index that another name reaches (a link at its name to a
// database that would read well, a second name of one) with the file and
// why; what was there is as it was.
TEST(SqliteDb, AReadOnlyCacheThatAnotherNameReachesIsRefused) {
  const auto second_name = [](const fs::path& at, const fs::path& elsewhere) { fs::create_hard_link(elsewhere, at); };
  const auto link = [](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); };
  const struct {
    const char* name;
    const char* at;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
    const char* refusal;
  } rows[] = {
      {"a link to a database", "cache.db", link, "it is a link"},
      {"a second name of a database", "cache.db", second_name, "another name reaches it"},
      {"a second name as its log", "cache.db-wal", second_name, "another name reaches it"},
      {"a link as its log index", "cache.db-shm", link, "it is a link"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const fs::path elsewhere = dir / "notes.db";
    sqlite_db::Connection(elsewhere.string(), 0).exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)");
    const fs::path database = dir / "cache.db";
    if (std::string(r.at) != "cache.db")
      sqlite_db::Connection(database.string(), 0).exec("CREATE TABLE t (x); INSERT INTO t VALUES (2)");
    const fs::path at = dir / r.at;
    r.make(at, elsewhere);
    const std::string before = state_of(at), elsewhere_before = state_of(elsewhere);
    EXPECT_EQ(read_rows(database, ::geteuid()),
              "error 14: " + at.string() + " is not a database file of the program's own: " + r.refusal);
    EXPECT_EQ(state_of(at), before);
    EXPECT_EQ(state_of(elsewhere), elsewhere_before);
  }
}

// A cache that another instance holds locked while it writes (its log kept
// in that instance's own memory from the start, or locked after the cache
// was read by others) is never read as a file nobody changes, without what
// its log holds: the reader is told it is locked.
TEST(SqliteDb, ACacheItsWriterHoldsLockedIsNeverReadWithoutItsLog) {
  const struct {
    const char* name;
    const char* writes;
  } rows[] = {
      {"locked from the start", "PRAGMA locking_mode=EXCLUSIVE; PRAGMA journal_mode=WAL; CREATE TABLE t (x);"
                                " INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"},
      {"locked after a checkpoint",
       "PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1); PRAGMA wal_checkpoint(TRUNCATE);"
       " PRAGMA locking_mode=EXCLUSIVE; PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (2)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path database = dir / "cache.db";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    struct Writer {
      pid_t pid;
      ~Writer() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } writer{::fork()};
    if (writer.pid == 0) {
      try {
        sqlite_db::Connection db(database.string(), 0);
        db.exec(row.writes);
        (void)!::write(ready[1], "!", 1);
        for (;;) ::pause();
      } catch (...) {
        ::_exit(1);
      }
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer did not write";
    ::close(ready[0]);
    EXPECT_EQ(read_rows(database, ::geteuid()), "error 5: database is locked");
  }
}

}  // namespace
