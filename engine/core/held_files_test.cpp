// The rule for reading a file this process also holds through SQLite: a read
// beside a live connection leaves the connection's locks in place (another
// process still cannot take them), and the descriptors it keeps for that are
// reused and closed once the connection has closed.
#include "core/held_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>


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
