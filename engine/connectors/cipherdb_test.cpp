#include "connectors/cipherdb.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testutil/audio_fixtures.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/killed_writer.hpp"

namespace {

namespace fs = std::filesystem;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;

constexpr char kPass[] = "fixture passphrase \xc3\xa9";

std::string query_text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::string("ERR ") + sqlite3_errmsg(db);
  std::string out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      out += t ? reinterpret_cast<const char*>(t) : "NULL";
      out += i + 1 < sqlite3_column_count(st) ? "|" : ";";
    }
  }
  sqlite3_finalize(st);
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string expect_cipher_error(const std::string& code, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const cipherdb::CipherError& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "expected CipherError " << code;
  return {};
}

const char kSql[] =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, bpm INTEGER);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400)"
    " INSERT INTO t SELECT i, printf('track %04d with a longer name to fill pages', i), 12000+i FROM n;";

TEST(Cipherdb, RoundTripsUnderEverySupportedSetting) {
  struct Row {
    const char* name;
    int page_size;
    int reserve;
    cipherdb::HmacAlgorithm hmac;
  };
  const Row rows[] = {
      {"defaults", 4096, 0, cipherdb::HmacAlgorithm::sha512},
      {"sha256 small pages", 1024, 0, cipherdb::HmacAlgorithm::sha256},
      {"sha1 wide reserve", 4096, 64, cipherdb::HmacAlgorithm::sha1},
      {"large pages", 16384, 0, cipherdb::HmacAlgorithm::sha512},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cipherdb::Settings s = cipher_fixtures::fast_settings();
    s.page_size = r.page_size;
    s.reserve_size = r.reserve;
    s.hmac = r.hmac;
    std::string plain = cipher_fixtures::plain_image(kSql, s);
    std::string enc = cipher_fixtures::encrypt_image(plain, kPass, s);
    ASSERT_EQ(enc.size(), plain.size());
    // No page is stored in the clear.
    EXPECT_EQ(enc.find("track 0001"), std::string::npos);
    EXPECT_NE(enc.substr(0, 16), std::string("SQLite format 3\0", 16));
    auto db = cipherdb::open_bytes(enc, {}, kPass, s);
    EXPECT_EQ(query_text(db.get(), "SELECT count(*), sum(bpm), max(name) FROM t"),
              "400|4880200|track 0400 with a longer name to fill pages;");
  }
}

TEST(Cipherdb, ConnectionIsReadOnly) {
  auto s = cipher_fixtures::fast_settings();
  auto enc = cipher_fixtures::encrypt_image(cipher_fixtures::plain_image(kSql, s), kPass, s);
  auto db = cipherdb::open_bytes(enc, {}, kPass, s);
  for (const char* sql : {"INSERT INTO t(name) VALUES('x')", "CREATE TABLE u(a)", "DELETE FROM t"}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_EQ(query_text(db.get(), "SELECT count(*) FROM t"), "400;");
}

TEST(Cipherdb, RefusesWrongKeysForeignFilesAndDamage) {
  auto s = cipher_fixtures::fast_settings();
  std::string plain = cipher_fixtures::plain_image(kSql, s);
  std::string enc = cipher_fixtures::encrypt_image(plain, kPass, s);

  // Key problems and foreign files are "unlock_failed"; the key never shows in the message.
  std::string msg = expect_cipher_error("unlock_failed", [&] { cipherdb::open_bytes(enc, {}, "wrong key", s); });
  EXPECT_EQ(msg.find("wrong key"), std::string::npos);
  msg = expect_cipher_error("unlock_failed", [&] { cipherdb::open_bytes(enc, {}, "", s); });
  expect_cipher_error("unlock_failed", [&] { cipherdb::open_bytes(plain, {}, kPass, s); });
  expect_cipher_error("unlock_failed", [&] { cipherdb::open_bytes("not a database", {}, kPass, s); });
  expect_cipher_error("unlock_failed", [&] { cipherdb::open_bytes({}, {}, kPass, s); });
  // Other settings than the file was written with.
  cipherdb::Settings other = s;
  other.kdf_iterations = 3;
  expect_cipher_error("unlock_failed", [&] { cipherdb::open_bytes(enc, {}, kPass, other); });
  other = s;
  other.hmac = cipherdb::HmacAlgorithm::sha256;
  expect_cipher_error("unlock_failed", [&] { cipherdb::open_bytes(enc, {}, kPass, other); });

  // One flipped bit in a later page, or a cut file, is damage.
  std::string flipped = enc;
  flipped[5 * 4096 + 100] ^= 0x01;
  msg = expect_cipher_error("malformed", [&] { cipherdb::open_bytes(flipped, {}, kPass, s); });
  EXPECT_NE(msg.find("page 6"), std::string::npos) << msg;
  expect_cipher_error("malformed", [&] { cipherdb::open_bytes(enc.substr(0, enc.size() - 10), {}, kPass, s); });
  // A flipped IV byte fails the HMAC as well.
  flipped = enc;
  flipped[2 * 4096 - 70] ^= 0x80;
  expect_cipher_error("malformed", [&] { cipherdb::open_bytes(flipped, {}, kPass, s); });
}

TEST(Cipherdb, AppliesCommittedLogFramesInOrder) {
  auto s = cipher_fixtures::fast_settings();
  const std::string v1 = cipher_fixtures::plain_image(kSql, s);
  const std::string v2 = cipher_fixtures::plain_image(std::string(kSql) + "UPDATE t SET bpm=1 WHERE id=7;", s);
  const std::string v3 = cipher_fixtures::plain_image(
      std::string(kSql) +
          "UPDATE t SET bpm=2 WHERE id=7;"
          "WITH RECURSIVE n(i) AS (SELECT 401 UNION ALL SELECT i+1 FROM n WHERE i<700)"
          " INSERT INTO t SELECT i, printf('added %04d padded out to a longer name', i), 1 FROM n;",
      s);
  ASSERT_GT(v3.size(), v1.size());
  const std::string enc = cipher_fixtures::encrypt_image(v1, kPass, s);
  const auto pages = [&](const std::string& img) { return static_cast<std::uint32_t>(img.size() / 4096); };

  // Two commits touching the same page: the later frame wins; the log grows the database.
  auto frames = cipher_fixtures::changed_pages(v1, v2, 4096);
  std::string wal = cipher_fixtures::encrypt_wal(enc, frames, pages(v2), kPass, s);
  std::string wal2 = cipher_fixtures::encrypt_wal(enc, cipher_fixtures::changed_pages(v1, v3, 4096), pages(v3), kPass, s);
  // One log holding both changes, committed by its last frame only.
  std::string both = cipher_fixtures::encrypt_wal(enc, [&] {
    auto all = frames;
    auto more = cipher_fixtures::changed_pages(v1, v3, 4096);
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }(), pages(v3), kPass, s);
  {
    auto db = cipherdb::open_bytes(enc, wal, kPass, s);
    EXPECT_EQ(query_text(db.get(), "SELECT bpm FROM t WHERE id=7"), "1;");
  }
  {
    auto db = cipherdb::open_bytes(enc, both, kPass, s);
    EXPECT_EQ(query_text(db.get(), "SELECT bpm, (SELECT count(*) FROM t) FROM t WHERE id=7"), "2|700;");
  }
  // Frames after the last commit are not part of the database: without its
  // committing last frame, nothing of the log applies.
  {
    const std::size_t frame = 24 + 4096;
    std::string torn = both.substr(0, both.size() - frame);
    auto db = cipherdb::open_bytes(enc, torn, kPass, s);
    EXPECT_EQ(query_text(db.get(), "SELECT bpm, (SELECT count(*) FROM t) FROM t WHERE id=7"), "12007|400;");
  }
  // A frame whose checksum does not chain on ends the log there.
  {
    std::string broken = wal + wal2.substr(32);
    auto db = cipherdb::open_bytes(enc, broken, kPass, s);
    EXPECT_EQ(query_text(db.get(), "SELECT bpm FROM t WHERE id=7"), "1;");
  }
  // A log with a damaged header is damage, an empty log is none.
  std::string bad = wal;
  bad[0] = 0;
  expect_cipher_error("malformed", [&] { cipherdb::open_bytes(enc, bad, kPass, s); });
  auto db = cipherdb::open_bytes(enc, "", kPass, s);
  EXPECT_EQ(query_text(db.get(), "SELECT bpm FROM t WHERE id=7"), "12007;");
}

TEST(Cipherdb, OpenFileReadsTheLogAndLeavesFilesUnchanged) {
  TempDir dir;
  auto s = cipher_fixtures::fast_settings();
  const std::string v1 = cipher_fixtures::plain_image(kSql, s);
  const std::string v2 = cipher_fixtures::plain_image(std::string(kSql) + "DELETE FROM t WHERE id>100;", s);
  const std::string enc = cipher_fixtures::encrypt_image(v1, kPass, s);
  const std::string wal = cipher_fixtures::encrypt_wal(enc, cipher_fixtures::changed_pages(v1, v2, 4096),
                                                       static_cast<std::uint32_t>(v2.size() / 4096), kPass, s);
  audio_fixtures::write_file(dir.file("master.db"), enc);
  audio_fixtures::write_file(dir.file("master.db-wal"), wal);
  {
    auto db = cipherdb::open_file(dir.file("master.db"), kPass, s);
    EXPECT_EQ(query_text(db.get(), "SELECT count(*) FROM t"), "100;");
  }
  EXPECT_EQ(read_all(dir.file("master.db")), enc);
  EXPECT_EQ(read_all(dir.file("master.db-wal")), wal);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_THROW(cipherdb::open_file(dir.file("missing.db"), kPass, s), fs::filesystem_error);
}

// A writer of the library cut off in the middle of its transaction, its
// journal in either form its writers use (each record summed over the page
// as it lies in the journal, or over the plain page), killed at a table of
// points: the committed state read beside the journal is, table for table,
// what SQLite's own recovery makes of a plain copy of the library with the
// same transaction killed at the same point; the files stay as they lie.
TEST(Cipherdb, OpenFileReadsTheCommittedStateBesideAJournalOfEitherForm) {
  const auto s = cipher_fixtures::fast_settings();
  const std::string plain = cipher_fixtures::plain_image(kSql, s);
  const std::string enc = cipher_fixtures::encrypt_image(plain, kPass, s);
  const std::string cut_off =
      "UPDATE t SET name=name||' (renamed)', bpm=0;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
      "INSERT INTO t SELECT 1000+i, hex(randomblob(200)), i FROM n;";
  const std::optional<int> points[] = {1, 12, 40, std::nullopt};  // page writes into the database; none: all of it
  for (const auto sums : {killed_writer::JournalSums::as_journaled, killed_writer::JournalSums::plain_page}) {
    for (const auto point : points) {
      SCOPED_TRACE(std::string(sums == killed_writer::JournalSums::plain_page ? "summed over the plain page"
                                                                               : "summed as journaled") +
                   ", killed after " + (point ? std::to_string(*point) + " page writes" : std::string("the transaction")));
      TempDir dir;
      const fs::path db = dir.file("master.db"), copy = dir.file("plain.db");
      audio_fixtures::write_file(db, enc);
      audio_fixtures::write_file(copy, plain);
      killed_writer::Writer(db, cut_off, killed_writer::Cipher{kPass, s, sums}, point).kill();
      killed_writer::Writer(copy, cut_off, std::nullopt, point).kill();
      ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
      const std::string left = read_all(db), journal = read_all(rollback_journal::journal_of(db));
      ASSERT_NE(left, enc) << "the killed transaction's pages are in the file";

      const killed_writer::Tables theirs = killed_writer::tables_recovered_by_sqlite(copy);
      ASSERT_EQ(theirs.at("t").size(), 400u);
      {
        auto opened = cipherdb::open_file(db, kPass, s);
        EXPECT_TRUE(killed_writer::tables_of(opened.get()) == theirs);
      }
      EXPECT_EQ(read_all(db), left);
      EXPECT_EQ(read_all(rollback_journal::journal_of(db)), journal);
    }
  }
}

// A synced segment's record damaged: it passes its checksum in neither form
// (its page no longer decrypts either), so it is no torn end: refused, the
// files as they lie.
TEST(Cipherdb, OpenFileRefusesAJournalDamagedInBothForms) {
  const auto s = cipher_fixtures::fast_settings();
  TempDir dir;
  const fs::path db = dir.file("master.db");
  audio_fixtures::write_file(db, cipher_fixtures::encrypt_image(cipher_fixtures::plain_image(kSql, s), kPass, s));
  killed_writer::Writer(db, "UPDATE t SET name=name||' (renamed)';",
                        killed_writer::Cipher{kPass, s, killed_writer::JournalSums::plain_page})
      .kill();
  const fs::path journal_path = rollback_journal::journal_of(db);
  std::string journal = read_all(journal_path);
  const auto records =
      rollback_journal::read_playback(journal, cipherdb::journal_plain_pages(db, kPass, s)).records;
  ASSERT_FALSE(records.empty());
  journal[records.back().offset + 4096 - 200] ^= 0x5a;
  audio_fixtures::write_file(journal_path, journal);
  const std::string left = read_all(db);
  EXPECT_THROW(cipherdb::open_file(db, kPass, s), rollback_journal::Unrecoverable);
  EXPECT_EQ(read_all(db), left);
  EXPECT_EQ(read_all(journal_path), journal);
}

TEST(Cipherdb, SettingsAndKeyComeFromTheEnvironment) {
  TempDir dir;
  ScopedEnv key("ZELTO_REKORDBOX_KEY", std::nullopt);
  ScopedEnv key_file("ZELTO_REKORDBOX_KEY_FILE", std::nullopt);
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  ScopedEnv iter("ZELTO_REKORDBOX_KDF_ITER", std::nullopt);
  ScopedEnv page("ZELTO_REKORDBOX_PAGE_SIZE", std::nullopt);
  ScopedEnv hmac("ZELTO_REKORDBOX_HMAC", std::nullopt);
  ScopedEnv reserve("ZELTO_REKORDBOX_RESERVE", std::nullopt);

  auto s = cipherdb::settings_from_environment();
  EXPECT_EQ(s.kdf_iterations, 256000);
  EXPECT_EQ(s.page_size, 4096);
  EXPECT_EQ(cipherdb::effective_reserve(s), 80);
  EXPECT_EQ(s.hmac, cipherdb::HmacAlgorithm::sha512);
  {
    ScopedEnv i("ZELTO_REKORDBOX_KDF_ITER", "64000");
    ScopedEnv h("ZELTO_REKORDBOX_HMAC", " SHA1 ");
    s = cipherdb::settings_from_environment();
    EXPECT_EQ(s.kdf_iterations, 64000);
    EXPECT_EQ(cipherdb::effective_reserve(s), 48);
  }
  for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{{"ZELTO_REKORDBOX_KDF_ITER", "0"},
                                                                             {"ZELTO_REKORDBOX_KDF_ITER", "12x"},
                                                                             {"ZELTO_REKORDBOX_PAGE_SIZE", "3000"},
                                                                             {"ZELTO_REKORDBOX_RESERVE", "32"},
                                                                             {"ZELTO_REKORDBOX_HMAC", "md5"}}) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    ScopedEnv bad(name, value);
    expect_cipher_error("malformed", [] { cipherdb::settings_from_environment(); });
  }

  // Key: none configured, then the default configuration file, the named file, the variable.
  EXPECT_FALSE(cipherdb::key_from_environment());
  fs::create_directories(dir.path() / "zelto-key");
  audio_fixtures::write_file(dir.path() / "zelto-key" / "rekordbox.key", "from config\r\nsecond line\n");
  EXPECT_EQ(cipherdb::key_from_environment(), "from config");
  audio_fixtures::write_file(dir.file("other.key"), "from named file\n");
  {
    ScopedEnv f("ZELTO_REKORDBOX_KEY_FILE", dir.file("other.key").string());
    EXPECT_EQ(cipherdb::key_from_environment(), "from named file");
    ScopedEnv k("ZELTO_REKORDBOX_KEY", "from variable");
    EXPECT_EQ(cipherdb::key_from_environment(), "from variable");
  }
  {
    ScopedEnv f("ZELTO_REKORDBOX_KEY_FILE", dir.file("absent.key").string());
    EXPECT_FALSE(cipherdb::key_from_environment());
  }
}

}  // namespace
