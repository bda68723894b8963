#include "connectors/cipherdb.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "connectors/deckshelf_rekordbox.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/library_fixtures.hpp"
#include "testutil/peer_connection.hpp"

namespace {

namespace fs = std::filesystem;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;

constexpr char kPass[] = "fixture passphrase \xc3\xa9";

std::string query_text(cipherdb::Connection& db, const std::string& sql) {
  std::string out;
  for (const auto& row : cipherdb::query_rows(db, sql)) {
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      const auto& v = row.values[i];
      if (const auto* n = std::get_if<std::int64_t>(&v)) out += std::to_string(*n);
      else if (const auto* t = std::get_if<std::string>(&v)) out += *t;
      else out += "NULL";
      out += i + 1 < row.values.size() ? "|" : ";";
    }
  }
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

cipherdb::Connection open_ro(const fs::path& db, std::string_view pass, const cipherdb::Settings& s) {
  return cipherdb::Connection::open(db, pass, s);
}

const char kSql[] =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, bpm INTEGER);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400)"
    " INSERT INTO t SELECT i, printf('track %04d with a longer name to fill pages', i), 12000+i FROM n;";

// Databases that SQLCipher writes under each setting read back through the
// engine's connection, and their pages are what the engine's own page check
// (the rollback journal's plain form) takes for this library's.
TEST(Cipherdb, RoundTripsUnderEverySupportedSetting) {
  struct Row {
    const char* name;
    int page_size;
    cipherdb::HmacAlgorithm hmac;
  };
  const Row rows[] = {
      {"defaults", 4096, cipherdb::HmacAlgorithm::sha512},
      {"sha256 small pages", 1024, cipherdb::HmacAlgorithm::sha256},
      {"sha1", 4096, cipherdb::HmacAlgorithm::sha1},
      {"large pages", 16384, cipherdb::HmacAlgorithm::sha512},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    cipherdb::Settings s = cipher_fixtures::fast_settings();
    s.page_size = r.page_size;
    s.hmac = r.hmac;
    const fs::path db = dir.file("master.db");
    cipher_fixtures::write_database(db, kSql, kPass, s);
    const std::string enc = read_all(db);
    // No page is stored in the clear.
    EXPECT_EQ(enc.find("track 0001"), std::string::npos);
    EXPECT_NE(enc.substr(0, 16), std::string("SQLite format 3\0", 16));
    ASSERT_EQ(enc.size() % static_cast<std::size_t>(r.page_size), 0u);
    {
      auto c = open_ro(db, kPass, s);
      EXPECT_EQ(query_text(c, "SELECT count(*), sum(bpm), max(name) FROM t"),
                "400|4880200|track 0400 with a longer name to fill pages;");
    }
    cipherdb::DerivedKeys keys;
    cipherdb::derive_keys(kPass, reinterpret_cast<const unsigned char*>(enc.data()), s, keys);
    const auto first = cipherdb::decrypt_page(keys, s, 1, std::string_view(enc).substr(0, r.page_size));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_FALSE(cipherdb::decrypt_page(keys, s, 2, std::string_view(enc).substr(0, r.page_size)))
        << "a page checked under another page number";
    EXPECT_EQ(read_all(db), enc) << "a read changed the file";
  }
}

TEST(Cipherdb, ReadOnlyConnectionRefusesWrites) {
  TempDir dir;
  const auto s = cipher_fixtures::fast_settings();
  const fs::path db = dir.file("master.db");
  cipher_fixtures::write_database(db, kSql, kPass, s);
  const std::string before = read_all(db);
  auto c = open_ro(db, kPass, s);
  for (const char* sql : {"INSERT INTO t(name) VALUES('x')", "CREATE TABLE u(a)", "DELETE FROM t"}) {
    SCOPED_TRACE(sql);
    EXPECT_ANY_THROW(c.exec(sql));
  }
  EXPECT_EQ(query_text(c, "SELECT count(*) FROM t"), "400;");
  c.close();
  EXPECT_EQ(read_all(db), before);
}

TEST(Cipherdb, RefusesWrongKeysForeignFilesAndDamage) {
  TempDir dir;
  const auto s = cipher_fixtures::fast_settings();
  const fs::path db = dir.file("master.db");
  cipher_fixtures::write_database(db, kSql, kPass, s);
  const std::string enc = read_all(db);

  // Key problems and foreign files are "unlock_failed"; the key never shows in the message.
  std::string msg = expect_cipher_error("unlock_failed", [&] { open_ro(db, "wrong key", s); });
  EXPECT_EQ(msg.find("wrong key"), std::string::npos);
  expect_cipher_error("unlock_failed", [&] { open_ro(db, "", s); });
  library_fixtures::make_sqlite(dir.file("plain.db"), kSql);
  expect_cipher_error("unlock_failed", [&] { open_ro(dir.file("plain.db"), kPass, s); });
  audio_fixtures::write_file(dir.file("text.db"), "not a database");
  expect_cipher_error("unlock_failed", [&] { open_ro(dir.file("text.db"), kPass, s); });
  audio_fixtures::write_file(dir.file("empty.db"), "");
  expect_cipher_error("unlock_failed", [&] { open_ro(dir.file("empty.db"), kPass, s); });
  EXPECT_THROW(open_ro(dir.file("missing.db"), kPass, s), fs::filesystem_error);
  // Other settings than the file was written with.
  cipherdb::Settings other = s;
  other.kdf_iterations = 3;
  expect_cipher_error("unlock_failed", [&] { open_ro(db, kPass, other); });
  other = s;
  other.hmac = cipherdb::HmacAlgorithm::sha256;
  expect_cipher_error("unlock_failed", [&] { open_ro(db, kPass, other); });

  // One flipped bit in a later page, or in its IV, is damage, found when the page is read.
  for (const std::size_t at : {std::size_t{5 * 4096 + 100}, std::size_t{2 * 4096 - 70}}) {
    SCOPED_TRACE(at);
    std::string flipped = enc;
    flipped[at] ^= 0x01;
    audio_fixtures::write_file(db, flipped);
    auto c = open_ro(db, kPass, s);
    expect_cipher_error("damaged", [&] { query_text(c, "SELECT count(*), max(name) FROM t"); });
  }
}

// The log of a library in write-ahead-log mode is part of it; a connection
// of the engine's reads it, writes into it in place and never folds it into
// the database file or removes it when it closes.
TEST(Cipherdb, WritesInPlaceAndLeavesTheLogToWhoeverReadsNext) {
  TempDir dir;
  const auto s = cipher_fixtures::fast_settings();
  const fs::path db = dir.file("master.db");
  cipher_fixtures::write_database(db, kSql, kPass, s, std::string("DELETE FROM t WHERE id>100;"));
  const fs::path wal = dir.file("master.db-wal");
  ASSERT_TRUE(fs::exists(wal));
  {
    auto c = open_ro(db, kPass, s);
    EXPECT_EQ(query_text(c, "SELECT count(*) FROM t"), "100;");
  }
  const std::string file_before = read_all(db);
  {
    cipherdb::OpenOptions o;
    o.access = cipherdb::Access::read_write;
    auto c = cipherdb::Connection::open(db, kPass, s, o);
    c.exec("INSERT INTO t(id, name, bpm) VALUES(500, 'in place', 1)");
  }
  EXPECT_TRUE(fs::exists(wal));
  EXPECT_EQ(read_all(db), file_before) << "the log was folded into the database file";
  auto c = open_ro(db, kPass, s);
  EXPECT_EQ(query_text(c, "SELECT count(*), max(id) FROM t"), "101|500;");
}

// A copy taken through SQLite's backup API holds what the library holds
// committed, never another program's open transaction; it is its own file
// (fresh IVs, the library's salt, no log), and its content digest is the
// library's.
TEST(Cipherdb, CopiesHoldOnlyCommittedPages) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    TempDir dir;
    auto s = cipher_fixtures::fast_settings();
    const fs::path db = dir.file("master.db");
    cipher_fixtures::write_database(db, kSql, kPass, s);
    std::string committed_digest;
    peer_connection::Peer other(db, killed_writer::Cipher{kPass, s});
    ASSERT_EQ(other.run(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"), "");
    ASSERT_EQ(other.run("INSERT INTO t(id, name, bpm) VALUES(600, 'committed', 1)"), "");
    {
      auto c = open_ro(db, kPass, s);
      committed_digest = cipherdb::content_digest(c);
    }
    // Uncommitted, and (in rollback mode) spilled into the file: a cache of
    // two pages and more rows than they hold.
    ASSERT_EQ(other.run("PRAGMA cache_size=2; BEGIN; UPDATE t SET name=hex(randomblob(300));"), "");
    cipherdb::OpenOptions live_options;
    live_options.busy_wait = std::chrono::milliseconds(200);
    cipherdb::OpenOptions copy_options;
    copy_options.access = cipherdb::Access::create;
    if (wal) {
      auto live = cipherdb::Connection::open(db, kPass, s, live_options);
      copy_options.salt = live.salt();
      auto copy = cipherdb::Connection::open(dir.file("copy.db"), kPass, s, copy_options);
      cipherdb::copy_database(live, copy);
      EXPECT_EQ(cipherdb::content_digest(copy), committed_digest);
    } else {
      // A writer that holds the file for its spill keeps the copy out; it is
      // refused as busy, never made of the half-written file.
      EXPECT_THROW(
          {
            auto live = cipherdb::Connection::open(db, kPass, s, live_options);
            copy_options.salt = live.salt();
            auto copy = cipherdb::Connection::open(dir.file("copy.db"), kPass, s, copy_options);
            cipherdb::copy_database(live, copy);
          },
          deckbridge::StoreSqliteError);
    }
    ASSERT_EQ(other.run("ROLLBACK"), "");
    if (!wal) {
      fs::remove(dir.file("copy.db"));
      auto live = cipherdb::Connection::open(db, kPass, s, live_options);
      copy_options.salt = live.salt();
      auto copy = cipherdb::Connection::open(dir.file("copy.db"), kPass, s, copy_options);
      cipherdb::copy_database(live, copy);
      EXPECT_EQ(cipherdb::content_digest(copy), committed_digest);
    }
    other.close();
    EXPECT_FALSE(fs::exists(dir.file("copy.db-wal")));
    const std::string copy_bytes = read_all(dir.file("copy.db"));
    EXPECT_EQ(copy_bytes.substr(0, 16), read_all(db).substr(0, 16)) << "the library's salt";
    EXPECT_EQ(copy_bytes.find("committed"), std::string::npos);
    auto reopened = open_ro(dir.file("copy.db"), kPass, s);
    EXPECT_EQ(query_text(reopened, "SELECT name FROM t WHERE id=600"), "committed;");
    EXPECT_EQ(cipherdb::content_digest(reopened), committed_digest);
  }
}

// A writer of the library cut off in the middle of its transaction, its
// journal in either form its writers use (each record summed over the page
// as it lies in the journal, SQLCipher's own, or over the plain page), killed
// at a table of points: the reader's snapshot holds, table for table, what
// SQLite's own recovery makes of a plain copy of the library with the same
// transaction killed at the same point; the live files stay as they lie.
TEST(Cipherdb, TheSnapshotHoldsTheCommittedStateBesideAJournalOfEitherForm) {
  const auto s = cipher_fixtures::fast_settings();
  ScopedEnv key("ZELTO_REKORDBOX_KEY", std::string(kPass));
  ScopedEnv key_file("ZELTO_REKORDBOX_KEY_FILE", std::nullopt);
  ScopedEnv iter("ZELTO_REKORDBOX_KDF_ITER", std::to_string(s.kdf_iterations));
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
      const fs::path db = dir.file("lib/master.db"), copy = dir.file("plain.db");
      fs::create_directories(db.parent_path());
      cipher_fixtures::write_database(db, kSql, kPass, s);
      library_fixtures::make_sqlite(copy, kSql);
      killed_writer::Writer(db, cut_off, killed_writer::Cipher{kPass, s, sums}, point).kill();
      killed_writer::Writer(copy, cut_off, std::nullopt, point).kill();
      ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
      const std::string left = read_all(db), journal = read_all(rollback_journal::journal_of(db));

      const killed_writer::Tables theirs = killed_writer::tables_recovered_by_sqlite(copy);
      ASSERT_EQ(theirs.at("t").size(), 400u);
      fs::create_directories(dir.file("snap"));
      const fs::path snapshot = deckshelf::_copy_library_into(db, dir.file("snap"));
      {
        auto opened = open_ro(snapshot, kPass, s);
        EXPECT_TRUE(killed_writer::tables_of(opened) == theirs);
      }
      EXPECT_EQ(read_all(db), left);
      EXPECT_EQ(read_all(rollback_journal::journal_of(db)), journal);
    }
  }
}

// A synced segment's record damaged: it passes its checksum in neither form
// (its page no longer decrypts either), so it is no torn end: the snapshot
// is refused, the files as they lie.
TEST(Cipherdb, TheSnapshotRefusesAJournalDamagedInBothForms) {
  const auto s = cipher_fixtures::fast_settings();
  ScopedEnv key("ZELTO_REKORDBOX_KEY", std::string(kPass));
  ScopedEnv key_file("ZELTO_REKORDBOX_KEY_FILE", std::nullopt);
  ScopedEnv iter("ZELTO_REKORDBOX_KDF_ITER", std::to_string(s.kdf_iterations));
  TempDir dir;
  const fs::path db = dir.file("lib/master.db");
  fs::create_directories(db.parent_path());
  cipher_fixtures::write_database(db, kSql, kPass, s);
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
  fs::create_directories(dir.file("snap"));
  try {
    deckshelf::_copy_library_into(db, dir.file("snap"));
    ADD_FAILURE() << "a damaged journal was played back";
  } catch (const deckbridge::ConnectorProbeFailure& e) {
    EXPECT_EQ(e.code(), "unreadable");
  }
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
    ScopedEnv r("ZELTO_REKORDBOX_RESERVE", "48");
    s = cipherdb::settings_from_environment();
    EXPECT_EQ(s.kdf_iterations, 64000);
    EXPECT_EQ(cipherdb::effective_reserve(s), 48);
  }
  for (auto [name, value] : std::vector<std::pair<const char*, const char*>>{{"ZELTO_REKORDBOX_KDF_ITER", "0"},
                                                                             {"ZELTO_REKORDBOX_KDF_ITER", "12x"},
                                                                             {"ZELTO_REKORDBOX_PAGE_SIZE", "3000"},
                                                                             {"ZELTO_REKORDBOX_RESERVE", "32"},
                                                                             {"ZELTO_REKORDBOX_RESERVE", "96"},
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
