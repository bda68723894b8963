// The journal guard under the engine's SQLCipher connections, met by another
// program's writer cut off in the middle of its transaction (its own
// process, killed): a hot journal in each form, found by a connection at its
// open and by one that was waiting for the writer's lock in SQLite's busy
// handler when the writer died.
#include "connectors/journal_guard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "connectors/cipherdb.hpp"
#include "core/rollback_journal.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/sqlcipher_client.hpp"

namespace {

namespace fs = std::filesystem;
using audio_fixtures::TempDir;
using namespace std::chrono_literals;

constexpr char kGuardPass[] = "guard passphrase";
const char kGuardLibrary[] =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, bpm INTEGER);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400)"
    " INSERT INTO t SELECT i, printf('track %04d with a longer name to fill pages', i), 12000+i FROM n;";
// Spills into the database file long before it could commit.
const char kGuardCutOff[] =
    "UPDATE t SET name=name||' (renamed)', bpm=0;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
    "INSERT INTO t SELECT 1000+i, hex(randomblob(200)), i FROM n;";

std::string guard_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

enum class Form { sqlcipher, plain_page, damaged, past_the_database, super_journal };

// The journal the killed writer leaves (still alive or not), made into `form`.
void shape_journal(Form form, const fs::path& db, const cipherdb::Settings& s) {
  const fs::path path = rollback_journal::journal_of(db);
  if (form == Form::damaged || form == Form::past_the_database) {
    std::string journal = guard_bytes(path);
    const auto playback = rollback_journal::read_playback(journal, cipherdb::journal_plain_pages(db, kGuardPass, s));
    ASSERT_FALSE(playback.records.empty());
    const std::size_t page = playback.records.front().offset;
    if (form == Form::damaged) {
      // A record of a synced segment that passes its checksum in no form.
      journal[page + static_cast<std::size_t>(s.page_size) - 200] ^= 0x5a;
    } else {
      // A synced record's page number past the database, which SQLite's
      // playback would skip, its page left as the writer wrote it.
      const std::uint32_t past = playback.original_pages + 1;
      for (int i = 0; i < 4; ++i) journal[page - 4 + i] = static_cast<char>(past >> (24 - 8 * i));
    }
    audio_fixtures::write_file(path, journal);
  } else if (form == Form::super_journal) {
    const std::string super = db.string() + "-mj1A2B3C4D";
    std::ofstream(path, std::ios::app | std::ios::binary)
        << killed_writer::super_journal_record(super, static_cast<std::uint32_t>(s.page_size));
    audio_fixtures::write_file(super, "the super-journal, its other databases elsewhere");
  }
}

TEST(JournalGuard, EveryHotJournalIsPlayedBackInItsOwnFormOrRefusedUnchanged) {
  const auto s = cipher_fixtures::fast_settings();
  const struct {
    const char* what;
    Form form;
    killed_writer::JournalSums sums;
  } forms[] = {
      {"summed as SQLCipher sums it", Form::sqlcipher, killed_writer::JournalSums::as_journaled},
      {"summed over the plain page", Form::plain_page, killed_writer::JournalSums::plain_page},
      {"a synced record damaged in every form", Form::damaged, killed_writer::JournalSums::plain_page},
      {"a synced record of a page past the database", Form::past_the_database,
       killed_writer::JournalSums::as_journaled},
      {"naming a super-journal", Form::super_journal, killed_writer::JournalSums::as_journaled},
  };
  for (const auto& f : forms) {
    for (const bool waiting : {false, true}) {
      SCOPED_TRACE(std::string(f.what) + (waiting ? ", met after the busy handler's wait" : ", met at the open"));
      TempDir dir;
      const fs::path db = dir.file("master.db");
      cipher_fixtures::write_database(db, kGuardLibrary, kGuardPass, s);
      cipherdb::OpenOptions o;
      o.access = cipherdb::Access::read_write;
      o.busy_wait = 60s;
      killed_writer::Tables committed;
      {
        auto c = cipherdb::Connection::open(db, kGuardPass, s, o);
        committed = killed_writer::tables_of(c);
      }
      const bool settles = f.form == Form::sqlcipher || f.form == Form::plain_page;
      const auto before = journal_guard::counts();
      std::string refusal;
      std::string left, journal;  // the files as the writer left them
      if (!waiting) {
        killed_writer::Writer(db, kGuardCutOff, killed_writer::Cipher{kGuardPass, s, f.sums}).kill();
        shape_journal(f.form, db, s);
        ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
        left = guard_bytes(db);
        journal = guard_bytes(rollback_journal::journal_of(db));
        try {
          auto c = cipherdb::Connection::open(db, kGuardPass, s, o);
          EXPECT_TRUE(killed_writer::tables_of(c) == committed) << "the committed state, table for table";
        } catch (const cipherdb::CipherError& e) {
          refusal = e.code();
        } catch (const std::exception& e) {
          refusal = std::string("another failure: ") + e.what();
        }
      } else {
        // The connection waits for the writer's lock; the writer dies.
        const cipherdb::ScopedVfs counting(sqlcipher_client::busy_counting_vfs());
        auto c = cipherdb::Connection::open(db, kGuardPass, s, o);
        killed_writer::Writer writer(db, kGuardCutOff, killed_writer::Cipher{kGuardPass, s, f.sums});
        const int refused_before = sqlcipher_client::refused_locks();
        std::thread reader([&] {
          try {
            cipherdb::query_rows(c, "SELECT count(*) FROM t");
          } catch (const cipherdb::CipherError& e) {
            refusal = e.code();
          } catch (const std::exception& e) {
            refusal = std::string("another failure: ") + e.what();
          }
        });
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             sqlcipher_client::refused_locks() == refused_before && std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(2ms);
        EXPECT_GT(sqlcipher_client::refused_locks(), refused_before) << "the connection never waited for the lock";
        shape_journal(f.form, db, s);
        left = guard_bytes(db);
        journal = guard_bytes(rollback_journal::journal_of(db));
        writer.kill();
        reader.join();
        if (settles) {
          EXPECT_TRUE(killed_writer::tables_of(c) == committed) << "the committed state, table for table";
        }
      }
      const auto after = journal_guard::counts();
      if (settles) {
        EXPECT_EQ(refusal, "");
        EXPECT_FALSE(fs::exists(rollback_journal::journal_of(db))) << "the journal finished";
        EXPECT_EQ(after.settled - before.settled, f.form == Form::plain_page ? 1u : 0u);
        EXPECT_EQ(after.left_to_sqlcipher - before.left_to_sqlcipher, f.form == Form::sqlcipher ? 1u : 0u);
        auto reopened = cipherdb::Connection::open(db, kGuardPass, s);
        EXPECT_EQ(cipherdb::query_rows(reopened, "PRAGMA integrity_check").at(0).values.at(0),
                  deckshelf::Value(std::string("ok")));
      } else {
        EXPECT_EQ(refusal, "unfinished_journal");
        EXPECT_EQ(after.refused - before.refused, 1u);
        EXPECT_TRUE(guard_bytes(db) == left) << "the library as it was";
        EXPECT_TRUE(guard_bytes(rollback_journal::journal_of(db)) == journal) << "the journal as it was";
      }
    }
  }
}

// Something other than a plain file under the journal's name (a FIFO, which
// SQLite's open would wait on for a writer that never comes), met by the
// pager's first look at the journal, a read-only one for its first byte: a
// read-only and a read-write connection both fail at once with the guard's
// refusal, and the library and what lies under the journal's name stay as
// they were.
TEST(JournalGuard, SomethingOtherThanAFileUnderTheJournalsNameIsRefusedAtTheFirstLook) {
  const auto s = cipher_fixtures::fast_settings();
  for (const auto access : {cipherdb::Access::read_only, cipherdb::Access::read_write}) {
    SCOPED_TRACE(access == cipherdb::Access::read_only ? "read-only" : "read-write");
    TempDir dir;
    const fs::path db = dir.file("master.db");
    cipher_fixtures::write_database(db, kGuardLibrary, kGuardPass, s);
    const std::string left = guard_bytes(db);
    const fs::path journal = rollback_journal::journal_of(db);
    ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0);
    const auto before = journal_guard::counts();
    auto opening = std::async(std::launch::async, [&]() -> std::string {
      try {
        cipherdb::OpenOptions o;
        o.access = access;
        cipherdb::Connection::open(db, kGuardPass, s, o);
        return "opened";
      } catch (const cipherdb::CipherError& e) {
        return e.code();
      } catch (const std::exception& e) {
        return std::string("another failure: ") + e.what();
      }
    });
    if (opening.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits on the FIFO";
      // A writer of the FIFO lets the waiting open go on.
      const int writer = ::open(journal.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      opening.wait();
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(opening.get(), "unfinished_journal");
    EXPECT_EQ(journal_guard::counts().refused - before.refused, 1u);
    EXPECT_TRUE(guard_bytes(db) == left) << "the library as it was";
    EXPECT_TRUE(fs::is_fifo(journal));
  }
}

// The guard over another layer (here one more guard, where a test's
// fault-injecting layer would sit) still meets the journal first and settles
// it once; a name that is no layer is refused.
TEST(JournalGuard, StacksOverAnyLayerByName) {
  EXPECT_STREQ(journal_guard::vfs_name(), journal_guard::kVfsName);
  const std::string over_guard = journal_guard::vfs_name(journal_guard::kVfsName);
  EXPECT_EQ(over_guard, std::string(journal_guard::kVfsName) + "/" + journal_guard::kVfsName);
  EXPECT_EQ(journal_guard::vfs_name(journal_guard::kVfsName), over_guard) << "registered once";
  EXPECT_THROW(journal_guard::vfs_name("no-such-layer"), std::runtime_error);

  const auto s = cipher_fixtures::fast_settings();
  TempDir dir;
  const fs::path db = dir.file("master.db");
  cipher_fixtures::write_database(db, kGuardLibrary, kGuardPass, s);
  killed_writer::Tables committed;
  {
    auto c = cipherdb::Connection::open(db, kGuardPass, s);
    committed = killed_writer::tables_of(c);
  }
  killed_writer::Writer(db, kGuardCutOff,
                        killed_writer::Cipher{kGuardPass, s, killed_writer::JournalSums::plain_page})
      .kill();
  const cipherdb::ScopedVfs stacked(over_guard);
  const auto before = journal_guard::counts();
  cipherdb::OpenOptions o;
  o.access = cipherdb::Access::read_write;
  auto c = cipherdb::Connection::open(db, kGuardPass, s, o);
  EXPECT_TRUE(killed_writer::tables_of(c) == committed);
  EXPECT_EQ(journal_guard::counts().settled - before.settled, 1u);
  EXPECT_FALSE(fs::exists(rollback_journal::journal_of(db)));
}

}  // namespace
