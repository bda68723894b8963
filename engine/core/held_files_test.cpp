// The rule for reading a file this process also holds through SQLite: a read
// beside a live connection leaves the connection's locks in place (another
// process still cannot take them), and the descriptors it keeps for that are
// reused and closed once the connection has closed.
#include "core/held_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/lock_probe_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using lock_probe::another_process_can_lock;
using lock_probe::kReservedByte;
using lock_probe::kSharedFirst;
using lock_probe::kSharedSize;

struct Dir {
  fs::path path;
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "zelto-held-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void exec(sqlite3* c, const char* sql) { ASSERT_EQ(sqlite3_exec(c, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

TEST(HeldFiles, AReadBesideALiveConnectionLeavesItsLocksInPlace) {
  struct Case {
    const char* name;
    const char* journal_mode;
    const char* hold;  // what the connection does, then keeps
    off_t start, size;  // the lock it stands in
  };
  const Case cases[] = {
      {"rollback journal: the write reservation", "DELETE", "BEGIN IMMEDIATE", kReservedByte, 1},
      {"write-ahead log: the shared lock a connection keeps", "WAL", "SELECT count(*) FROM t", kSharedFirst,
       kSharedSize},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Dir dir;
    const fs::path db = dir.path / "library.db";
    const std::size_t before = open_descriptors();
    {
      held_files::Hold hold(db);
      sqlite3* c = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
      exec(c, (std::string("PRAGMA journal_mode=") + k.journal_mode).c_str());
      exec(c, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
      exec(c, k.hold);
      ASSERT_FALSE(another_process_can_lock(db, k.start, k.size));

      // Digests, copies and content checks read the database and its log
      // index beside the connection: its lock stays.
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(held_files::read_all(db).empty());
      EXPECT_EQ(held_files::kept_descriptors(), 1u) << "each read takes the kept descriptor up again";
      held_files::copy_file(db, dir.path / "copy.db", {});
      if (fs::exists(db.string() + "-shm")) held_files::read_all(db.string() + "-shm");
      EXPECT_FALSE(another_process_can_lock(db, k.start, k.size));

      // The same read by a plain open and close gives the lock away.
      ::close(::open(db.c_str(), O_RDONLY));
      EXPECT_TRUE(another_process_can_lock(db, k.start, k.size));

      sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(c);
    }
    // The connection and its registration are gone: so are the kept descriptors.
    EXPECT_EQ(held_files::kept_descriptors(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    // A file no connection holds is closed as soon as its read ends.
    EXPECT_FALSE(held_files::read_all(db).empty());
    EXPECT_EQ(held_files::kept_descriptors(), 0u);
  }
}

// Only regular files are read, and a read never waits: a FIFO, a folder or
// a link to a device where a file belongs is refused at once, saying what it
// is, before a byte is read (a read of /dev/zero would never end); a read
// stops one byte past its bound; a database and the names SQLite opens
// beside it are judged together.
TEST(HeldFiles, OnlyRegularFilesAreReadAndAReadHasItsBound) {
  Dir dir;
  const fs::path fifo = dir.path / "fifo", folder = dir.path / "folder", zero = dir.path / "zero";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  fs::create_symlink("/dev/zero", zero);
  const struct {
    fs::path path;
    held_files::Kind kind;
  } things[] = {{fifo, held_files::Kind::fifo}, {folder, held_files::Kind::folder}, {zero, held_files::Kind::device}};
  for (const auto& t : things) {
    SCOPED_TRACE(t.path.filename().string());
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { held_files::read_all(t.path); },
             [&] { held_files::copy_file(t.path, dir.path / "copy", {.follow_from = true}); },
             [&] { held_files::refuse_unless_regular(t.path); }}) {
      try {
        read();
        ADD_FAILURE() << "read as a file";
      } catch (const held_files::NotRegularFile& e) {
        EXPECT_EQ(e.kind(), t.kind);
        EXPECT_EQ(e.path1(), t.path);
      }
    }
    EXPECT_FALSE(fs::exists(dir.path / "copy")) << "no copy made";
  }
  // A link is refused as one where none may be followed.
  try {
    held_files::refuse_unless_regular(zero, false);
    ADD_FAILURE() << "a link taken for a file";
  } catch (const held_files::NotRegularFile& e) {
    EXPECT_EQ(e.kind(), held_files::Kind::link);
  }

  const fs::path file = dir.path / "data";
  { std::ofstream(file) << std::string(3000, 'x'); }
  EXPECT_EQ(held_files::read_all(file, 3000).size(), 3000u);
  try {
    held_files::read_all(file, 2999);
    ADD_FAILURE() << "read past its bound";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::file_too_large);
  }

  const fs::path db = dir.path / "library.db";
  { std::ofstream(db) << "x"; }
  EXPECT_NO_THROW(held_files::refuse_unless_regular_database(db)) << "absent companions pass";
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    fs::path companion = db;
    companion += suffix;
    ASSERT_EQ(::mkfifo(companion.c_str(), 0600), 0);
    EXPECT_THROW(held_files::refuse_unless_regular_database(db), held_files::NotRegularFile);
    fs::remove(companion);
  }
}

TEST(HeldFiles, TheReadTheSystemRefusesIsFoundAmongADatabasesFiles) {
  Dir dir;
  const fs::path db = dir.path / "library.db";
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  exec(c, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(randomblob(70000));");
  // The log stays while the connection is open: both files read whole.
  EXPECT_FALSE(held_files::refused_read(db).has_value());
  sqlite3_close(c);
  EXPECT_FALSE(held_files::refused_read(dir.path / "missing.db").has_value());

  // The system answers EIO for a read of a process's memory at address 0:
  // a file whose every read the system refuses, as a dying disk does.
  const auto refused = held_files::refused_read("/proc/self/mem");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->path, fs::path("/proc/self/mem"));
  EXPECT_EQ(refused->err, EIO);
}
