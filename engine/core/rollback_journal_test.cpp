// Rollback journals as SQLite leaves and finishes them: a writer killed in
// the middle of a transaction leaves one, and this module's playback must put
// the database in exactly the state SQLite's own recovery gives the same
// files, for the journal as it was left and for every way a journal is torn;
// a segment that was synced whole and is damaged since is refused instead.
#include "core/rollback_journal.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/killed_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace rj = rollback_journal;
using audio_fixtures::TempDir;
using djay_library_fixtures::file_bytes;

void run_sql(sqlite3* c, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// A database of some hundred pages of 1 KiB, in rollback mode.
void make_database(const fs::path& db) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  run_sql(c,
       "PRAGMA page_size=1024; PRAGMA journal_mode=DELETE; CREATE TABLE t(id INTEGER PRIMARY KEY, x BLOB);"
       "CREATE INDEX tx ON t(x);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
       "INSERT INTO t(x) SELECT randomblob(150) FROM n;");
  sqlite3_close(c);
}

// What SQLite's own recovery does with the files: the first read of a
// read-write connection plays a hot journal back.
void recover_with_sqlite(const fs::path& db) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_exec(c, "PRAGMA schema_version", nullptr, nullptr, nullptr);  // a database torn too badly may then fail to read
  sqlite3_close(c);
}

// Gives the journal record whose page starts at `page_offset` another page number.
void set_page_number(std::string& journal, std::size_t page_offset, std::uint32_t pgno) {
  for (int i = 0; i < 4; ++i) journal[page_offset - 4 + i] = static_cast<char>(pgno >> (24 - 8 * i));
}

std::size_t headers_in(const std::string& journal) {
  std::size_t n = 0;
  for (std::size_t at = 0; at + 8 <= journal.size(); at += 512)
    n += std::memcmp(journal.data() + at, rj::kMagic.data(), 8) == 0;
  return n;
}

// The killed writer's files, once.
struct Left {
  std::string original, db, journal;
};
const Left& left_by_a_killed_writer() {
  static const Left left = [] {
    TempDir dir;
    const fs::path db = dir.file("lib.db");
    make_database(db);
    Left out;
    out.original = file_bytes(db);
    {
      // Every page changed, and the database grown, in one transaction.
      killed_writer::Writer w(db,
                              "UPDATE t SET x=randomblob(160);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                              "INSERT INTO t(x) SELECT randomblob(300) FROM n;");
      w.kill();
    }
    out.db = file_bytes(db);
    out.journal = file_bytes(rj::journal_of(db));
    return out;
  }();
  return left;
}

struct JournalFiles {
  std::string db;
  std::optional<std::string> journal;
  bool operator==(const JournalFiles&) const = default;
};
JournalFiles files_of(const fs::path& db) {
  JournalFiles f{file_bytes(db), std::nullopt};
  if (fs::exists(rj::journal_of(db))) f.journal = file_bytes(rj::journal_of(db));
  return f;
}

void place_files(const fs::path& db, const std::string& bytes, const std::string& journal) {
  audio_fixtures::write_file(db, bytes);
  audio_fixtures::write_file(rj::journal_of(db), journal);
}

TEST(RollbackJournal, PlaysEveryJournalBackAsSQLiteItselfDoes) {
  const Left& left = left_by_a_killed_writer();
  ASSERT_FALSE(left.journal.empty());
  ASSERT_NE(left.db, left.original) << "the killed writer's pages reached the database file";
  ASSERT_GE(headers_in(left.journal), 2u) << "each spill began a segment of its own";
  // Where the journal's middle record lies, to tear it.
  const auto playback = rj::read_playback(left.journal);
  const auto& records = playback.records;
  ASSERT_GE(records.size(), 4u);
  // A record near the middle whose page reached the database file changed,
  // so that leaving it out shows: which pages the writer still held in its
  // cache when it was killed depends on the random rows it wrote.
  const std::size_t middle = [&] {
    const auto reached = [&](const rj::Playback::Record& r) {
      const std::size_t at = std::size_t{r.pgno - 1} * 1024;
      return r.pgno <= playback.original_pages &&
             left.db.compare(at, 1024, left.journal, r.offset, 1024) != 0;
    };
    for (std::size_t k = 0; k < records.size(); ++k) {
      const std::size_t i = (records.size() / 2 + k) % records.size();
      if (i > 0 && reached(records[i])) return records[i].offset;  // of its page, after its page number
    }
    return std::size_t{0};
  }();
  ASSERT_NE(middle, 0u) << "no journaled page reached the database file changed";
  const std::size_t second = [&] {
    for (std::size_t at = 512; at < left.journal.size(); at += 512)
      if (std::memcmp(left.journal.data() + at, rj::kMagic.data(), 8) == 0) return at;
    return std::size_t{0};
  }();
  // What the playback leaves: the database as before the transaction, part
  // of the way there, or the file untouched; or the journal is refused, the
  // files left as they lie.
  enum class Ends { original, partway, untouched, refused };
  struct Case {
    const char* what;
    std::function<void(std::string& journal)> change;
    bool hot;
    Ends ends;
  };
  const Case cases[] = {
      {"as the kill left it", [](std::string&) {}, true, Ends::original},
      // A byte of the middle record's page that its checksum samples. Its
      // segment's header gives the record count: it was synced whole before
      // its pages reached the database, so this is damage, not a tear, and
      // finishing it part-way would leave a half-written database. (SQLite
      // itself ends its playback there.)
      {"a record of a synced segment damaged", [&](std::string& j) { j[middle + 1024 - 200] ^= 0x5a; }, true,
       Ends::refused},
      {"cut inside a synced segment", [&](std::string& j) { j.resize(middle + 100); }, true, Ends::refused},
      // A no-sync journal (record count 0xffffffff: records to its end) may
      // be torn anywhere: its playback ends at the torn record.
      {"a no-sync journal torn in its first record", [&](std::string& j) {
         for (int i = 8; i < 12; ++i) j[i] = '\xff';
         j[records.front().offset + 1024 - 200] ^= 0x5a;
       }, true, Ends::partway},
      {"a later segment's header damaged", [&](std::string& j) { j[second] ^= 0x01; }, true, Ends::partway},
      // A synced record's page number damaged: SQLite never journals page 0,
      // the lock page or a page past the database's original size (its
      // playback would skip the last, and leave that page half written).
      {"a synced record of page 0", [&](std::string& j) { set_page_number(j, middle, 0); }, true, Ends::refused},
      {"a synced record of a page far past the database", [&](std::string& j) { j[middle - 4] = 0x7f; }, true,
       Ends::refused},
      {"a synced record of the page right past the database",
       [&](std::string& j) { set_page_number(j, middle, playback.original_pages + 1); }, true, Ends::refused},
      // A no-sync journal's record past the database is skipped, as SQLite skips it.
      {"a no-sync journal's record of a page past the database", [&](std::string& j) {
         for (int i = 8; i < 12; ++i) j[i] = '\xff';
         set_page_number(j, records.front().offset, playback.original_pages + 1);
       }, true, Ends::partway},
      {"the first header's page size out of range", [](std::string& j) { j[26] = 0x7f; }, true, Ends::untouched},
      {"the first header's magic damaged", [](std::string& j) { j[5] = 0; }, true, Ends::untouched},
      {"a zero first byte", [](std::string& j) { j[0] = 0; }, false, Ends::untouched},
      {"empty", [](std::string& j) { j.clear(); }, false, Ends::untouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string journal = left.journal;
    c.change(journal);
    TempDir dir;
    const fs::path by_sqlite = dir.file("a.db"), by_us = dir.file("b.db");
    place_files(by_sqlite, left.db, journal);
    place_files(by_us, left.db, journal);
    EXPECT_EQ(rj::inspect(by_us), c.hot ? rj::State::hot : rj::State::inert);
    if (c.ends == Ends::refused) {
      EXPECT_THROW(rj::committed_image(by_us), rj::Unrecoverable);
      EXPECT_THROW(rj::roll_back(by_us), rj::Unrecoverable);
      EXPECT_TRUE(files_of(by_us) == (JournalFiles{left.db, journal}));
      continue;
    }
    // A reader's committed state, in memory, with the files left as they lie.
    const std::optional<std::string> image = rj::committed_image(by_us);
    EXPECT_EQ(image.has_value(), c.hot);
    EXPECT_TRUE(files_of(by_us) == (JournalFiles{left.db, journal}));
    recover_with_sqlite(by_sqlite);
    EXPECT_EQ(rj::roll_back(by_us), c.hot);
    const JournalFiles theirs = files_of(by_sqlite), ours = files_of(by_us);
    if (image) {
      EXPECT_TRUE(*image == theirs.db) << "the reader's image is the database SQLite's recovery leaves";
    }
    EXPECT_TRUE(ours == theirs) << "database " << (ours.db == theirs.db ? "same" : "differs") << ", journal "
                                << (ours.journal ? "left" : "gone") << " here, " << (theirs.journal ? "left" : "gone")
                                << " by SQLite";
    const Ends ends = ours.db == left.original ? Ends::original : ours.db == left.db ? Ends::untouched : Ends::partway;
    EXPECT_EQ(ends, c.ends);
  }
}

TEST(RollbackJournal, RefusesWhatItCannotSettleAndChangesNothing) {
  const Left& left = left_by_a_killed_writer();
  // A super-journal record closing the journal, as a transaction over two
  // attached databases writes it.
  const auto with_super = [](std::string j) {
    return j + killed_writer::super_journal_record("/music/lib.db-mjABCDEF12", 1024);
  };
  struct Case {
    const char* what;
    std::string journal;
    rj::Steps steps;
  };
  rj::Steps other_page_size;
  other_page_size.page_size = 4096;
  rj::Steps refused_check;
  refused_check.check = [](std::string_view) { throw std::runtime_error("not this image"); };
  bool backed_up = false;
  for (Case& c : std::vector<Case>{{"a super-journal", with_super(left.journal), {}},
                                   {"another page size", left.journal, other_page_size},
                                   {"the check refuses", left.journal, refused_check}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path db = dir.file("lib.db");
    place_files(db, left.db, c.journal);
    if (!c.steps.check) {
      EXPECT_THROW(rj::committed_image(db, c.steps.page_size), rj::Unrecoverable);
    }
    c.steps.before = [&] { backed_up = true; };
    EXPECT_ANY_THROW(rj::roll_back(db, c.steps));
    EXPECT_TRUE(files_of(db) == (JournalFiles{left.db, c.journal}));
    EXPECT_FALSE(backed_up) << "nothing to back up for a refusal";
  }
}

TEST(RollbackJournal, AJournalWhoseWriterStillHoldsItsLockIsItsOwn) {
  TempDir dir;
  const fs::path db = dir.file("lib.db");
  make_database(db);
  killed_writer::Writer alive(db, "UPDATE t SET x=randomblob(170);");
  const JournalFiles during = files_of(db);
  ASSERT_TRUE(during.journal);
  EXPECT_EQ(rj::inspect(db), rj::State::live);
  EXPECT_THROW(rj::roll_back(db), rj::Busy);
  EXPECT_THROW(rj::committed_image(db), rj::Busy);
  EXPECT_TRUE(files_of(db) == during);
  alive.kill();
  EXPECT_EQ(rj::inspect(db), rj::State::hot);
  EXPECT_TRUE(rj::roll_back(db));
  EXPECT_EQ(rj::inspect(db), rj::State::absent);
}

// A reader takes no lock: what it read beside a hot journal counts only
// when the same journal was hot before and after. One that another process
// played back, wrote on or replaced meanwhile refuses the read.
TEST(RollbackJournal, AReaderRefusesAJournalThatChangedWhileItRead) {
  const Left& left = left_by_a_killed_writer();
  struct Case {
    const char* what;
    std::function<void(const fs::path& db)> meanwhile;
    bool refused;
  };
  const Case cases[] = {
      {"left alone", [](const fs::path&) {}, false},
      {"played back by another process", [](const fs::path& db) { rj::roll_back(db); }, true},
      {"written on by its writer", [](const fs::path& db) {
         std::ofstream(rj::journal_of(db), std::ios::app | std::ios::binary) << std::string(1032, 'x');
       }, true},
      {"replaced by a journal of the same bytes", [](const fs::path& db) {
         const fs::path other = db.string() + ".other";
         audio_fixtures::write_file(other, file_bytes(rj::journal_of(db)));
         fs::rename(other, rj::journal_of(db));
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path db = dir.file("lib.db");
    place_files(db, left.db, left.journal);
    bool refused = false;
    try {
      rj::read_while_hot(db, [&] { c.meanwhile(db); });
    } catch (const rj::Busy&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused);
  }
  // A journal that is not hot to begin with is no journal to read beside.
  TempDir dir;
  const fs::path db = dir.file("lib.db");
  place_files(db, left.db, std::string(512, '\0'));
  EXPECT_THROW(rj::read_while_hot(db, [] {}), rj::Busy);
}

}  // namespace
