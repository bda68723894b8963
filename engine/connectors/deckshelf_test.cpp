/*
 * Tests the helpers that the library connectors share: reading loosely typed database values,
 * turning locations into paths, opening SQLite read-only, normalizing names and keys, and finding
 * the djay library. Many tests run a table of inputs and expected results through one function.
 * The file and database tests work on real files in temporary folders, and some use a guard to
 * check that a read changed nothing.
 */
#include "connectors/deckshelf.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/library_fixtures.hpp"
#include "core/platform.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using deckshelf::Value;
using library_fixtures::LibraryGuard;
using library_fixtures::make_sqlite;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;

const Value kNone = std::monostate{};
// These three helpers fix which type the Value holds, so that 245 as an integer, 245.0 as a double
// and "245" as text can be separate cases.
Value txt(const char* s) { return std::string(s); }
Value num(double d) { return d; }
Value integer(std::int64_t i) { return i; }

// Booleans count as 0 and 1, and spaces around a number are ignored. Text such as "inf" does parse
// as a number elsewhere, so it must be refused here by value. A blob is refused even when its
// bytes are digits.
TEST(DeckshelfValues, FiniteOrNone) {
  const std::vector<std::pair<Value, std::optional<double>>> rows = {
      {kNone, std::nullopt},   {txt("120.5"), 120.5},     {txt(" 7 "), 7.0},          {true, 1.0},
      {false, 0.0},            {integer(3), 3.0},         {txt("1e3"), 1000.0},       {txt("nan"), std::nullopt},
      {txt("inf"), std::nullopt}, {txt("-inf"), std::nullopt}, {txt(""), std::nullopt}, {txt("abc"), std::nullopt},
      {num(NAN), std::nullopt}, {deckshelf::Blob{"12"}, std::nullopt}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deckshelf::finite_or_none(rows[i].first), rows[i].second);
  }
}

// A double passes when it is whole, but text must be written as an integer: 245.0 is accepted and
// "245.0" is not. Zero, negatives and numbers beyond 64 bits, such as 1e30 or twenty nines, give
// no value.
TEST(DeckshelfValues, PositiveIntegral) {
  const std::vector<std::pair<Value, std::optional<std::int64_t>>> rows = {
      {integer(245), 245}, {num(245.0), 245},  {txt("245"), 245},          {txt(" +245 "), 245},
      {true, 1},           {num(245.5), std::nullopt}, {integer(0), std::nullopt}, {integer(-3), std::nullopt},
      {txt("245.0"), std::nullopt}, {txt("1e3"), std::nullopt}, {kNone, std::nullopt}, {txt("true"), std::nullopt},
      {num(INFINITY), std::nullopt}, {num(1e30), std::nullopt}, {txt("99999999999999999999"), std::nullopt}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deckshelf::_positive_integral(rows[i].first), rows[i].second);
  }
}

// Only file URIs are percent-decoded and lose their query and fragment; in a plain path "#1?" is
// part of the name. The slash before a drive letter goes, and a host other than localhost becomes
// a "//nas/share" path. Web and tidal addresses with "://" are refused, while "spotify:track:123"
// passes through as text. Integer 12 becomes "12", but 0 and false count as no path.
TEST(DeckshelfValues, LocalLibraryPath) {
  const std::vector<std::pair<Value, std::optional<std::string>>> rows = {
      {txt("file:///Users/dj/My%20Music/a.mp3"), "/Users/dj/My Music/a.mp3"},
      {txt("file://localhost/C:/Music/a.mp3"), "C:/Music/a.mp3"},
      {txt("FILE:///C:/Music/a.mp3"), "C:/Music/a.mp3"},
      {txt("file://nas/share/a.mp3"), "//nas/share/a.mp3"},
      {txt("file:///a/b.mp3?x=1#frag"), "/a/b.mp3"},
      {txt("file:///a/%FF.mp3"), "/a/\xFF.mp3"},  // the bytes the location percent-encodes
      {txt("file:///a/100%25.mp3"), "/a/100%.mp3"},
      {txt("file:///"), "/"},
      {txt("file://"), std::nullopt},
      {txt("C:\\Music\\a.mp3"), "C:\\Music\\a.mp3"},
      {txt("  /m/a #1?.mp3 "), "/m/a #1?.mp3"},
      {txt("spotify:track:123"), "spotify:track:123"},
      {txt("https://example.com/a.mp3"), std::nullopt},
      {txt("tidal://track/1"), std::nullopt},
      {txt("   "), std::nullopt},
      {kNone, std::nullopt},
      {integer(0), std::nullopt},
      {false, std::nullopt},
      {integer(12), "12"},
      {deckshelf::Blob{"/a.mp3"}, std::nullopt},
      {txt("/m/line\nbreak.mp3"), "/m/line\nbreak.mp3"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deckshelf::_local_library_path(rows[i].first), rows[i].second);
  }
}

TEST(DeckshelfValues, FirstExisting) {
  TempDir dir;
  audio_fixtures::write_file(dir.file("b"), "x");
  fs::create_directory(dir.file("c"));
  // The link itself is there but its target is not, so it has to be passed over like the missing
  // "a".
  fs::create_symlink(dir.file("nowhere"), dir.file("broken"));
  EXPECT_EQ(deckshelf::_first_existing({dir.file("a"), dir.file("broken"), dir.file("b"), dir.file("c")}), dir.file("b"));
  // A directory counts as existing too; only its later position kept it from being chosen above.
  EXPECT_EQ(deckshelf::_first_existing({dir.file("a"), dir.file("c")}), dir.file("c"));
  EXPECT_EQ(deckshelf::_first_existing({}), std::nullopt);
  // A path running through a file counts as missing.
  EXPECT_EQ(deckshelf::_first_existing({dir.file("b") / "inside"}), std::nullopt);
}

// Left as they are, "?" would begin the URI's parameters and "#" its fragment, so the opened name
// would be cut short. "&" and "=" are encoded as well, which keeps "mode=rw" part of the file
// name. The percent sign is itself encoded, so "d%e" becomes "d%25e" and decodes back to the same
// name.
TEST(DeckshelfSqlite, FileUriEncodesEveryByteThatCouldChangeTheOpen) {
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"/m/a b#c?d%e.db", "darwin", "file:///m/a%20b%23c%3Fd%25e.db"},
      {"/m/caf\xC3\xA9\n.db", "darwin", "file:///m/caf%C3%A9%0A.db"},
      {"/m/x&mode=rw.db", "darwin", "file:///m/x%26mode%3Drw.db"},
      {"C:\\Music\\a b.db", "win32", "file:///C:/Music/a%20b.db"},
      {"\\\\nas\\share\\a.db", "win32", "file://nas/share/a.db"},
  };
  // The platform is passed in, so Windows paths can be checked on another system: backslashes
  // become slashes, and a share's server takes the host position.
  for (const auto& [path, plat, uri] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(deckshelf::_sqlite_file_uri(path, plat), uri);
  }
}

TEST(DeckshelfSqlite, OpensReadOnlyWithAwkwardNamesAndCreatesNothing) {
  TempDir dir;
  // Names that need care on the way to SQLite: URI characters, a newline, a byte that is not
  // UTF-8, and one that looks like an open mode.
  for (const char* name : {"plain.db", "a b#c?d%e.db", "new\nline.db", "bad\xFFutf8.db", "x?mode=rwc.db"}) {
    SCOPED_TRACE(name);
    fs::path db = dir.file(name);
    make_sqlite(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1),(2);");
    LibraryGuard guard(dir.path());
    {
      // The inner block closes the connection before the guard is checked, so the comparison is
      // made with nothing open.
      auto conn = deckshelf::open_readonly_sqlite(db);
      EXPECT_EQ(deckshelf::query_rows(conn.get(), "SELECT count(*) FROM t").at(0).values.at(0), Value(integer(2)));
      EXPECT_NE(sqlite3_exec(conn.get(), "INSERT INTO t VALUES (3)", nullptr, nullptr, nullptr), SQLITE_OK);
      EXPECT_NE(sqlite3_exec(conn.get(), "PRAGMA query_only=OFF; INSERT INTO t VALUES (3)", nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    guard.expect_unchanged();
  }
  // A missing file fails and is not created.
  LibraryGuard guard(dir.path());
  // A normal SQLite open would create the missing file, so the test checks both the exception and
  // that no file appears.
  EXPECT_THROW(deckshelf::open_readonly_sqlite(dir.file("missing.db")), deckbridge::StoreSqliteError);
  EXPECT_FALSE(fs::exists(dir.file("missing.db")));
  guard.expect_unchanged();
  // A file that is not a database: the first read says so.
  audio_fixtures::write_file(dir.file("text.db"), std::string(5000, 'x'));
  // The open and the first read share one try block, because SQLite may accept the open and notice
  // the bad header only when it reads.
  try {
    auto conn = deckshelf::open_readonly_sqlite(dir.file("text.db"));
    deckshelf::table_names(conn.get());
    ADD_FAILURE() << "read of a non-database succeeded";
  } catch (const deckbridge::StoreSqliteError& e) {
    EXPECT_EQ(e.result_code() & 0xFF, SQLITE_NOTADB);
  }
}

TEST(DeckshelfSqlite, ThroughASymlinkTheTargetIsOpened) {
  TempDir dir;
  make_sqlite(dir.file("real.db"), "CREATE TABLE t(a);");
  fs::create_symlink(dir.file("real.db"), dir.file("link.db"));
  auto conn = deckshelf::open_readonly_sqlite(dir.file("link.db"));
  // The link has no tables of its own, so seeing "t" shows that the target was read.
  EXPECT_EQ(deckshelf::table_names(conn.get()), std::vector<std::string>{"t"});
}

// Case, outer spaces, "-" and "_" do not matter, but a space inside does: "djay-pro" gives "djay"
// while "djay pro" gives "audio". That is also the result for NULL, numbers and other names that
// are not known.
TEST(DeckshelfNames, NormalizeMetadataSource) {
  const std::vector<std::pair<Value, std::string>> rows = {
      {txt(" Serato "), "serato"}, {txt("virtualDj"), "virtualdj"}, {txt("Virtual-DJ"), "virtualdj"},
      {txt("virtual_dj"), "virtualdj"}, {txt("DJAYPRO"), "djay"}, {txt("djay-pro"), "djay"},
      {txt("djay_pro"), "djay"}, {txt("mixedInKey"), "mixedinkey"}, {txt("rekordbox"), "rekordbox"},
      {txt("djay pro"), "audio"}, {txt("tags"), "audio"}, {kNone, "audio"}, {txt(""), "audio"}, {integer(0), "audio"}};
  for (const auto& [v, token] : rows) EXPECT_EQ(deckshelf::_normalize_metadata_source(v), token);
}

// The range of 20 to 300 is tested before rounding to two decimals: 300.004 is refused although it
// would round to 300. The value 120.125 is exact in binary and lies midway, so it goes to the even
// digit, 120.12.
TEST(DeckshelfNames, ValidBpm) {
  const std::vector<std::pair<Value, std::optional<double>>> rows = {
      {integer(20), 20.0},      {integer(300), 300.0},  {num(19.999), std::nullopt}, {num(300.004), std::nullopt},
      {txt("128"), 128.0},      {num(120.125), 120.12}, {num(127.995), 128.0},       {num(NAN), std::nullopt},
      {kNone, std::nullopt},    {txt("fast"), std::nullopt}, {num(1e308), std::nullopt}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deckshelf::_valid_bpm(rows[i].first), rows[i].second);
  }
}

// Letter case is ignored in codes like "8a" but decides the mode in note names: "Am" is minor and
// gives "8A", "AM" is major and gives "11B". A bare "A" is taken as major. Codes run from 1 to 12
// without a leading zero, so "01A" and "13A" fail. The escaped bytes are the sharp and flat signs.
TEST(DeckshelfNames, ValidCamelot) {
  const std::vector<std::pair<Value, std::optional<std::string>>> rows = {
      {txt("8a"), "8A"},       {txt(" 12b "), "12B"},     {txt("01A"), std::nullopt}, {txt("13A"), std::nullopt},
      {txt("8 A"), std::nullopt}, {txt("Am"), "8A"},      {txt("A minor"), "8A"},     {txt("AM"), "11B"},
      {txt("A"), "11B"},       {txt("F\xE2\x99\xAFm"), "11A"}, {txt("B\xE2\x99\xADm"), "3A"}, {txt("Cb"), std::nullopt},
      {txt("1d"), std::nullopt}, {txt("6m"), std::nullopt}, {kNone, std::nullopt},  {txt(""), std::nullopt},
      {txt("C major"), "8B"},  {txt("Ebmin"), "2A"},      {txt("H"), std::nullopt},   {integer(8), std::nullopt}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deckshelf::_valid_camelot(rows[i].first), rows[i].second);
  }
}

TEST(DeckshelfNames, BasenameAndFilenameVariants) {
  // Both separators are recognized on every system, because a library may hold paths written on
  // another one. A path ending in a separator has an empty base name.
  EXPECT_EQ(deckshelf::windows_safe_basename("C:\\Music\\Set\\a.mp3"), "a.mp3");
  EXPECT_EQ(deckshelf::windows_safe_basename("/m\\x/b.mp3"), "b.mp3");
  EXPECT_EQ(deckshelf::windows_safe_basename("/m/"), "");
  EXPECT_EQ(deckshelf::windows_safe_basename("a.mp3"), "a.mp3");
  using V = std::vector<std::string>;
  // The first variant is the lowercase file name; a second without the key follows when the name
  // ends in a valid code. "- 5A.mp3" has nothing left once the key is removed, so it gets one
  // variant, and "13A" and "05A" are not valid codes. The literals are split after \x93 because
  // the compiler would otherwise read "5a" as more hex digits.
  const std::vector<std::pair<std::string, V>> rows = {
      {"/m/Artist - Title - 5A.mp3", {"artist - title - 5a.mp3", "artist - title.mp3"}},
      {"C:\\m\\Track\xE2\x80\x93" "5a.MP3", {"track\xE2\x80\x93" "5a.mp3", "track.mp3"}},
      {"Track - 12B   .flac", {"track - 12b   .flac", "track.flac"}},
      {"- 5A.mp3", {"- 5a.mp3"}},
      {"Track - 13A.mp3", {"track - 13a.mp3"}},
      {"Track - 05A.mp3", {"track - 05a.mp3"}},
      {"Track - 11A", {"track - 11a", "track"}},
      {"..mp3", {"..mp3"}},
      {"\xC3\x89T\xC3\x89 - 8A.mp3", {"\xC3\xA9t\xC3\xA9 - 8a.mp3", "\xC3\xA9t\xC3\xA9.mp3"}},
  };
  for (const auto& [path, variants] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(deckshelf::_filename_match_variants(path), variants);
  }
}

TEST(DeckshelfNames, CanonicalMatchPath) {
  TempDir dir;
  fs::create_directories(dir.file("Real"));
  audio_fixtures::write_file(dir.file("Real") / "Track.MP3", "x");
  fs::create_symlink(dir.file("Real"), dir.file("Link"));
  const std::string base = dir.path().string();
  // Applied to the whole expected path, since the temporary folder's own name may contain
  // capitals.
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The symlinked folder resolves to its target, so both spellings of a track's path compare
  // equal.
  EXPECT_EQ(deckshelf::_canonical_match_path(base + "/Link/Track.MP3"), lower(base + "/real/track.mp3"));
  // The file does not exist, yet ".." is still resolved and the case lowered, so paths of absent
  // tracks can be matched.
  EXPECT_EQ(deckshelf::_canonical_match_path(base + "/Real/../Real/Missing.MP3"), lower(base + "/real/missing.mp3"));
  EXPECT_EQ(deckshelf::_canonical_match_path(std::nullopt), "");
  EXPECT_EQ(deckshelf::_canonical_match_path("C:\\Music\\A.mp3").substr(0, 1), "/");  // resolved as a relative name here
  EXPECT_NE(deckshelf::_canonical_match_path("C:\\Music\\A.mp3").find("c:/music/a.mp3"), std::string::npos);
  // The explicit length of 4 keeps the zero byte and the "b" after it; built from the bare
  // literal, the string would end at "/a".
  EXPECT_EQ(deckshelf::_canonical_match_path(std::string("/a\0b", 4)), std::string("/a\0b", 4));
}

TEST(DeckshelfDjay, CandidatesAndDiscovery) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  const fs::path music = home.path() / "Music" / "djay";
  const fs::path package = music / "djay Media Library.djayMediaLibrary" / "MediaLibrary.db";
  const fs::path plain = music / "djay Media Library" / "MediaLibrary.db";
  // The package folder is listed first, so it is preferred once both libraries exist, as the steps
  // below show.
  EXPECT_EQ(deckshelf::_djay_vault_candidates(), (std::vector<fs::path>{package, plain}));
  EXPECT_EQ(deckshelf::discover_djay_store(), std::nullopt);
  fs::create_directories(plain.parent_path());
  audio_fixtures::write_file(plain, "x");
  EXPECT_EQ(deckshelf::discover_djay_store(), plain);
  fs::create_directories(package.parent_path());
  audio_fixtures::write_file(package, "x");
  EXPECT_EQ(deckshelf::discover_djay_store(), package);
  // An empty list here means that there is nothing to try, unlike discover_serato_store, which
  // falls back to its defaults.
  EXPECT_EQ(deckshelf::discover_djay_store(std::vector<fs::path>{}), std::nullopt);
  EXPECT_EQ(deckshelf::discover_djay_store(std::vector<fs::path>{home.file("none"), plain}), plain);

  // Holds until the end of the test. Under it the package folder is no longer among the
  // candidates.
  platform::ScopedOverride win("win32");
  {
    // No registry service: only the home Music folder.
    deckshelf::ScopedPlatformSeams seams({});
    EXPECT_EQ(deckshelf::_djay_vault_candidates(), std::vector<fs::path>{plain});
  }
  {
    // Stands in for the system's answer about a moved Music folder, which is tried before the one
    // under home.
    deckshelf::ScopedPlatformSeams seams({[] { return std::optional<std::string>("D:/Redirected"); }});
    EXPECT_EQ(deckshelf::_djay_vault_candidates(),
              (std::vector<fs::path>{fs::path("D:/Redirected") / "djay" / "djay Media Library" / "MediaLibrary.db", plain}));
  }
  {
    const std::string same = (home.path() / "Music").string();
    deckshelf::ScopedPlatformSeams seams({[same] { return std::optional<std::string>(same); }});
    // When the system names the home Music folder itself, the candidate is listed once and not
    // twice.
    EXPECT_EQ(deckshelf::_djay_vault_candidates(), std::vector<fs::path>{plain});
  }
}

TEST(DeckshelfCapabilities, TableRowsAndCopies) {
  EXPECT_EQ(deckshelf::dj_capabilities(txt("Virtual_DJ")), (deckshelf::Capabilities{true, true, false, true}));
  EXPECT_EQ(deckshelf::dj_capabilities(txt("djaypro")), (deckshelf::Capabilities{true, true, false, false}));
  // Names without a table entry get the default capabilities and cause no error.
  for (const char* other : {"mixedinkey", "audio", "", "winamp"}) {
    EXPECT_EQ(deckshelf::dj_capabilities(txt(other)), deckshelf::Capabilities{}) << other;
  }
  auto caps = deckshelf::dj_capabilities(txt("serato"));
  // Changes the caller's copy only: a fresh lookup must still report bpm as available.
  caps.bpm = false;
  EXPECT_NE(caps, deckshelf::dj_capabilities(txt("serato")));
  EXPECT_TRUE(deckshelf::dj_capabilities(txt("serato")).bpm);
  // Compared as text, so the order of the fields counts as well as their values.
  EXPECT_EQ(deckshelf::dj_capabilities(txt("rekordbox")).to_json().dump(),
            R"({"bpm":true,"key":true,"energy":false,"bpm_alt":false})");
}

}  // namespace
