// Store revisions, stable reads and dependency fingerprints.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "connectors/deckbridge.hpp"
#include "core/digest.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"

namespace deckbridge {
namespace {

namespace fs = std::filesystem;
using audio_fixtures::write_file;

// Checks revisions, markers and fingerprints against values built separately from known bytes and
// JSON documents. Each test writes its files into a temporary directory, changes one thing, such
// as a timestamp, an order or a path, and looks at which digests follow. Failures are compared by
// code through code_of, and set_mtime_ns pins timestamps so that time differences are deliberate.
// File content comes from short literals or from a repeatable byte pattern.
std::string bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

// Catches only ConnectorProbeFailure, so another exception type still fails the test. The fallback
// text makes a missing throw show up as a mismatch.
std::string code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ConnectorProbeFailure& e) {
    return e.code();
  }
  return "no failure";
}

void set_mtime_ns(const fs::path& p, std::int64_t ns) {
  struct timespec times[2];
  // Sets access and modification time alike: 1700000000123456789 splits into 1700000000 s and
  // 123456789 ns.
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  // A fatal assertion needs a function returning void, and it leaves only this helper, not the
  // calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(OpaqueHashTest, CanonicalTextIsSortedCompactAndAscii) {
  nlohmann::ordered_json doc;
  doc["b"] = "caf\xC3\xA9 \xF0\x9F\x8E\xB5/\"\t\x01";
  doc["a"] = nlohmann::ordered_json::array({1, nullptr});
  const std::string text = R"({"a":[1,null],"b":"caf\u00e9 \ud83c\udfb5/\"\t\u0001"})";
  EXPECT_EQ(textfmt::dump_json(doc, textfmt::kCanonicalStyle), text);
  EXPECT_EQ(opaque_hash(doc), "sha256:" + digest::sha256_hex(text));
  // 7 characters of prefix plus 64 hex digits.
  EXPECT_EQ(opaque_hash(doc).size(), 71u);
}

TEST(SqliteMarkerTest, CoversTheFirstPageAndTheLogHeaderAndTail) {
  audio_fixtures::TempDir dir;
  const fs::path db = dir.file("master.sqlite");
  const std::string small = bytes(1000, 'a');
  write_file(db, small);
  auto m = sqlite_marker(db);
  EXPECT_EQ(m["first_4k"], digest::sha256_hex(small));
  EXPECT_FALSE(m.contains("wal"));
  EXPECT_EQ(m["stat"]["size"], 1000);
  // Just "stat" and "first_4k": without a log there is no "wal" key, not even a null one.
  EXPECT_EQ(m.size(), 2u);

  const std::string big = bytes(10000, 'b');
  write_file(db, big);
  EXPECT_EQ(sqlite_marker(db)["first_4k"], digest::sha256_hex(big.substr(0, 4096)));

  const std::string wal100 = bytes(100, 'c');
  write_file(dir.file("master.sqlite-wal"), wal100);
  m = sqlite_marker(db);
  // The log is shorter than the tail limit, so the digest covers 32 + 100 = 132 bytes, the header
  // twice.
  EXPECT_EQ(m["wal"]["header_tail"], digest::sha256_hex(wal100.substr(0, 32) + wal100));

  const std::string wal_big = bytes(9000, 'd');
  write_file(dir.file("master.sqlite-wal"), wal_big);
  // The tail starts at 9000 - 4096 = 4904.
  EXPECT_EQ(sqlite_marker(db)["wal"]["header_tail"], digest::sha256_hex(wal_big.substr(0, 32) + wal_big.substr(4904)));

  write_file(dir.file("master.sqlite-wal"), "");
  // An empty log still gets an entry, with the digest of no bytes, unlike an absent log or an
  // empty database.
  EXPECT_EQ(sqlite_marker(db)["wal"]["header_tail"], digest::sha256_hex(""));

  // A link at the log's name is not followed, to a file or nowhere.
  fs::remove(dir.file("master.sqlite-wal"));
  fs::create_symlink(dir.file("elsewhere"), dir.file("master.sqlite-wal"));
  // The link's target does not exist yet. A check that followed links would find nothing and
  // report the log as absent.
  EXPECT_EQ(code_of([&] { sqlite_marker(db); }), "unreadable");
  write_file(dir.file("elsewhere"), wal100);
  EXPECT_EQ(code_of([&] { sqlite_marker(db); }), "unreadable");
  fs::remove(dir.file("master.sqlite-wal"));

  write_file(db, "");
  // The link is already gone, so the empty database alone causes this code.
  EXPECT_EQ(code_of([&] { sqlite_marker(db); }), "unreadable");
}

TEST(StableReadTest, ClassifiesMissingChangedAndNonRegularFiles) {
  audio_fixtures::TempDir dir;
  // A missing file fails in stat and gives "io_error"; an empty one reads without error but is
  // refused for having no bytes.
  EXPECT_EQ(code_of([&] { xml_marker(dir.file("missing.xml")); }), "io_error");
  write_file(dir.file("empty.xml"), "");
  EXPECT_EQ(code_of([&] { xml_marker(dir.file("empty.xml")); }), "unreadable");
  EXPECT_EQ(code_of([&] { fingerprint_dependency_v1(dir.file("empty.xml")); }), "unreadable");

  // A store reached through a symbolic-link loop: an I/O failure, and its
  // path key is still made without hanging.
  fs::create_symlink(dir.file("loop"), dir.file("loop"));
  // The path key is made before the store is read, so this call goes through both steps on the
  // loop.
  EXPECT_EQ(code_of([&] { connector_revision_v1("serato", {{"master", dir.file("loop") / "m.sqlite", "sqlite"}}); }),
            "io_error");
  EXPECT_EQ(store_path_key(dir.file("loop") / "m.sqlite"), (fs::canonical(dir.path()) / "loop/m.sqlite").string());

  // A FIFO and a folder are refused without blocking.
  ASSERT_EQ(::mkfifo(dir.file("database.xml").c_str(), 0600), 0);
  // Nothing writes to this FIFO, so a plain open for reading would wait forever; the type check
  // refuses it beforehand.
  EXPECT_EQ(code_of([&] { xml_marker(dir.file("database.xml")); }), "unreadable");
  EXPECT_EQ(code_of([&] { sqlite_marker(dir.path()); }), "unreadable");

  // A file that grows during the read.
  write_file(dir.file("grow.db"), "abc");
  // The append runs inside the callback, after the first stat, so the size goes from 3 to 7 bytes
  // between the two checks by name.
  EXPECT_EQ(code_of([&] {
              stable_file_read(dir.file("grow.db"), [&](int) {
                std::ofstream(dir.file("grow.db"), std::ios::app) << "more";
              });
            }),
            "changed_during_read");
  // A file replaced by another during the read.
  EXPECT_EQ(code_of([&] {
              // The replacement holds the same 7 bytes that grow.db has by now, so size and
              // content cannot reveal the swap; the file's identity must.
              stable_file_read(dir.file("grow.db"), [&](int) {
                write_file(dir.file("other.db"), "abcmore");
                fs::rename(dir.file("other.db"), dir.file("grow.db"));
              });
            }),
            "changed_during_read");
  // Failures of the reader that are not system errors pass unchanged.
  EXPECT_THROW(stable_file_read(dir.file("grow.db"), [](int) { throw std::logic_error("bug"); }), std::logic_error);

  // An operating-system error carries its cause.
  try {
    xml_marker(dir.file("missing.xml"));
  } catch (const ConnectorProbeFailure& e) {
    EXPECT_TRUE(e.cause() != nullptr);
  }
  // A log that cannot be inspected for a reason other than absence is not translated.
  if (::geteuid() != 0) {
    // Root is not held back by permission bits, so this part needs an ordinary user.
    fs::create_directories(dir.file("locked"));
    write_file(dir.file("locked") / "m.db", "x");
    fs::permissions(dir.file("locked"), fs::perms::owner_write, fs::perm_options::remove);
    // Without execute permission on the folder, names inside it cannot be inspected, so the stat
    // of the database itself already fails.
    fs::permissions(dir.file("locked"), fs::perms::owner_exec, fs::perm_options::remove);
    EXPECT_EQ(code_of([&] { sqlite_marker(dir.file("locked") / "m.db"); }), "io_error");
    // Given back so that the folder's content can be deleted afterwards.
    fs::permissions(dir.file("locked"), fs::perms::owner_all, fs::perm_options::add);
  }
}

TEST(ConnectorRevisionTest, DigestsFollowRolesPathsOrderAndContent) {
  audio_fixtures::TempDir dir;
  const fs::path master = dir.file("master.db"), anlz = dir.file("networkAnalyze6.db");
  write_file(master, bytes(5000, 'm'));
  write_file(anlz, bytes(300, 'n'));
  set_mtime_ns(master, 1700000000123456789);
  const std::vector<RevisionStore> stores{{"master", master, "sqlite"}, {"anlz-catalog", anlz, "sqlite"}};
  const auto r1 = connector_revision_v1("rekordbox", stores);
  EXPECT_EQ(r1.schema, "revision-v1");
  // Nothing changed between the two calls, so reading the stores must not affect their own
  // revision.
  EXPECT_EQ(r1, connector_revision_v1("rekordbox", stores));

  // The store identity document, exactly.
  nlohmann::ordered_json identity = {{"brand", "rekordbox"},
                                     {"stores",
                                      {{{"role", "master"}, {"path", fs::canonical(master).string()}},
                                       {{"role", "anlz-catalog"}, {"path", fs::canonical(anlz).string()}}}}};
  // The expected paths are canonical because store_path_key resolves links, which matters if the
  // temporary directory lies behind one.
  EXPECT_EQ(r1.store_id, opaque_hash(identity));

  // One nanosecond later with the same bytes. The revision must notice, which fails if times are
  // rounded, while the store id holds no file state and stays.
  set_mtime_ns(master, 1700000000123456790);
  const auto touched = connector_revision_v1("rekordbox", stores);
  EXPECT_EQ(touched.store_id, r1.store_id);
  EXPECT_NE(touched.catalog_revision, r1.catalog_revision);

  // Same files in reverse order: stores are hashed as an array, so position counts in both
  // digests.
  const auto swapped = connector_revision_v1("rekordbox", {stores[1], stores[0]});
  EXPECT_NE(swapped.store_id, r1.store_id);
  EXPECT_NE(swapped.catalog_revision, r1.catalog_revision);

  fs::create_directories(dir.file("moved"));
  fs::copy_file(master, dir.file("moved") / "master.db");
  const auto moved = connector_revision_v1("rekordbox", {{"master", dir.file("moved") / "master.db", "sqlite"}});
  // Compared with a revision of the master store alone, so that only the path differs and not the
  // number of stores.
  EXPECT_NE(moved.store_id, connector_revision_v1("rekordbox", {stores[0]}).store_id);

  // The second store's file exists and the first is valid, so only the kind "csv" can cause the
  // failure.
  EXPECT_EQ(code_of([&] { connector_revision_v1("serato", {stores[0], {"x", anlz, "csv"}}); }),
            "unsupported_schema");
}

TEST(FingerprintDependencyTest, RevisionIgnoresThePathAndEnvelopeHoldsNoPath) {
  audio_fixtures::TempDir dir;
  write_file(dir.file("a.DAT"), "PMAI-content");
  write_file(dir.file("b.DAT"), "PMAI-content");
  // With equal content and equal times, the path is the only thing left that differs between the
  // two files.
  set_mtime_ns(dir.file("a.DAT"), 1600000000000000001);
  set_mtime_ns(dir.file("b.DAT"), 1600000000000000001);
  const auto a = fingerprint_dependency_v1(dir.file("a.DAT"));
  const auto b = fingerprint_dependency_v1(dir.file("b.DAT"));
  EXPECT_EQ(a.path, dir.file("a.DAT").string());
  EXPECT_EQ(a.size_bytes, 12);
  EXPECT_EQ(a.mtime_ns, 1600000000000000001);
  EXPECT_EQ(a.sha256, "sha256:" + digest::sha256_hex("PMAI-content"));
  EXPECT_EQ(a.role, "anlz-bpm");
  // Comparing the whole records includes the path, while revision() leaves it out.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.revision(), b.revision());
  nlohmann::ordered_json doc = {{"schema", "revision-v1"},
                                {"role", "anlz-bpm"},
                                {"size", 12},
                                {"mtime_ns", 1600000000000000001},
                                {"content", a.sha256}};
  // Pins the exact document behind a revision: adding, renaming or dropping a field would change
  // the revision of every unchanged file.
  EXPECT_EQ(a.revision(), opaque_hash(doc));
  const auto env = a.public_envelope();
  // The compact style keeps insertion order, with "schema" before "role", unlike the sorted
  // canonical style used for hashing.
  EXPECT_EQ(textfmt::dump_json(env, textfmt::kCompactStyle),
            R"({"schema":"revision-v1","role":"anlz-bpm","revision":")" + a.revision() + "\"}");
  EXPECT_EQ(fingerprint_dependency_v1(dir.file("a.DAT"), "other").role, "other");
}

}  // namespace
}  // namespace deckbridge
