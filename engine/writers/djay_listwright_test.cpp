// The djay writer's parts: archives byte for byte, the request and running
// checks, view pages, the store check and the invariants.
#include "writers/djay_listwright.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "connectors/deckbridge.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "writers/listwright_sql.hpp"
#include "writers/rekordbox_listwright.hpp"

namespace dl = djay_listwright;
namespace fx = djay_library_fixtures;
using audio_fixtures::TempDir;

namespace {

// Goes through unsigned char so that a byte such as 0xC3 gives the indexes 12 and 3 and prints as
// "c3"; with a signed char the shift could yield a negative index. Comparing hex keeps a failure
// readable when the archives hold zero bytes.
std::string hex_of(const std::string& bytes) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

// Builds the 20 bytes in front of an archive's value: the magic, a four-byte constant, then three
// 32-bit numbers with the lowest byte first. header(2, 11) ends in 02 00 00 00, 00 00 00 00, 0b 00
// 00 00. The text count therefore sits at offset 16.
std::string header(std::uint32_t containers, std::uint32_t texts) {
  std::string h = "TSAF";
  // The length is given because the literal holds zero bytes; built from the bare pointer, the
  // string would stop after the first byte.
  h += std::string("\x03\x00\x03\x00", 4);
  for (std::uint32_t v : {containers, 0u, texts})
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  return h;
}

// A text written out in full: tag 8, its bytes, and a closing zero. It costs two bytes more than
// the text itself, which is how the archive sizes below add up.
std::string inline_text(const std::string& t) { return std::string(1, '\x08') + t + std::string(1, '\0'); }

// Owns one SQLite handle for a scope. Statements prepared on it are declared after it, so they are
// destroyed before it closes.
struct Conn {
  sqlite3* c = nullptr;
  explicit Conn(const std::filesystem::path& db) {
    // Without SQLITE_OPEN_CREATE a wrong path is not turned into a new, empty database.
    sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr);
    // Skips the disk syncs: these tests read data back in the same process and do not depend on it
    // surviving a power loss.
    sqlite3_exec(c, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  }
  ~Conn() { sqlite3_close_v2(c); }
};

}  // namespace

// ---- Archives -------------------------------------------------------------------------------

TEST(DjayArchive, WritesRecordsByteForByte) {
  const std::string playlist = dl::playlist_archive("P1", "Set", {"I1", "I2"});
  // Within an object the value comes before its field's name, so "P1" precedes "uuid". The two
  // containers are the object and its item list; the eleven texts are the class, the values, the
  // two items and the field names. The padding depends on the offset: the list's tag lies at 118,
  // so one zero byte brings its count to 120, a multiple of four.
  std::string want = header(2, 11) + "\x2b" + inline_text("ADCMediaItemPlaylist") + inline_text("P1") +
                     inline_text("uuid") + inline_text("Set") + inline_text("name") +
                     inline_text("mediaItemPlaylist-root") + inline_text("parentUUID") + std::string("\x14\0\0\0", 4) +
                     std::string(8, '\0') + inline_text("type") + std::string("\x1b\0\x02\0\0\0", 6) +
                     inline_text("I1") + inline_text("I2") + inline_text("itemUUIDs") + std::string(1, '\0');
  ASSERT_EQ(playlist.size(), 144u);
  EXPECT_EQ(hex_of(playlist), hex_of(want));

  const std::string item = dl::item_archive("K1", "P1", "M1");
  want = header(1, 7) + "\x2b" + inline_text("ADCMediaItemPlaylistItem") + inline_text("K1") + inline_text("uuid") +
         inline_text("P1") + inline_text("playlistUUID") + inline_text("M1") + inline_text("mediaItemUUID") +
         std::string(1, '\0');
  ASSERT_EQ(item.size(), 95u);
  EXPECT_EQ(hex_of(item), hex_of(want));
  // Three generated keys in place of the two-character ones add 102 bytes, 34 each, so a key is 36
  // characters long. The keys must also differ from each other, since a repeated one would shrink
  // to a two-byte reference.
  EXPECT_EQ(dl::item_archive(dl::_new_key(), dl::_new_key(), dl::_new_key()).size(), 197u);

  // A name equal to an earlier text is a reference to its first position.
  const std::string named_uuid = dl::playlist_archive("P1", "uuid", {});
  // The class is text 0, "P1" is text 1 and the field name "uuid" is text 2, so the playlist's
  // name is written as tag 5 with index 2.
  EXPECT_NE(named_uuid.find(std::string("\x05\x02", 2)), std::string::npos);
  // An empty item list: tag 27, padding to four, a zero count.
  EXPECT_NE(named_uuid.find(std::string("\x1b\0\0\0\0\0", 6) ), std::string::npos);
}

// The decoder has to keep what plain values would lose: float against double, a URL against a
// text, a list's tag, and fields in order with repeated names. Any of these dropped would change
// the bytes when the value is encoded again.
TEST(DjayArchive, DecodeKeepsKindsAndReencodesExactly) {
  auto inner = std::make_shared<dl::Obj>();
  inner->cls = std::string("Inner");
  auto list = std::make_shared<dl::TList>();
  list->tag = 11;
  list->items = {std::string("a"), dl::Url{"file:///x.mp3"}, 2.5, dl::F32{0.1}};
  auto root = std::make_shared<dl::Obj>();
  root->cls = std::string("Root");
  root->fields = {{std::string("f32"), dl::F32{1.0}}, {std::string("f64"), 1.0},         {std::string("list"), list},
                  {std::string("obj"), inner},        {std::string("dup"), std::string("x")}, {std::string("dup"), std::string("y")},
                  {std::string("empty"), std::string("")}};
  const std::string bytes = dl::encode_archive(root);
  const dl::TypedValue back = dl::decode_typed(bytes);
  const auto& obj = *std::get<std::shared_ptr<dl::Obj>>(back);
  ASSERT_EQ(obj.fields.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<dl::F32>(obj.fields[0].second));
  EXPECT_TRUE(std::holds_alternative<double>(obj.fields[1].second));
  const auto& l = *std::get<std::shared_ptr<dl::TList>>(obj.fields[2].second);
  EXPECT_EQ(l.tag, 11);
  EXPECT_EQ(std::get<dl::Url>(l.items[1]).text, "file:///x.mp3");
  // 0.1 has no exact float form, so the decoded value is the rounded float widened to double, not
  // the 0.1 put in. The 1.0 fields are exact in both widths, which is why only their type is
  // checked.
  EXPECT_EQ(std::get<dl::F32>(l.items[3]).value, static_cast<double>(0.1f));
  // Index 5 is the second "dup" field: a repeated name neither replaces the earlier field nor is
  // merged with it.
  EXPECT_EQ(std::get<std::string>(obj.fields[5].second), "y");
  EXPECT_EQ(dl::encode_archive(back), bytes);
}

TEST(DjayArchive, DecoderFailures) {
  // The smallest valid object: tag 0x2b, a class name and the closing zero. It has to decode
  // first, so that the trailing-byte case below can fail only because of its extra "x".
  const std::string obj = header(1, 1) + "\x2b" + inline_text("C") + std::string(1, '\0');
  ASSERT_NO_THROW(dl::decode_typed(obj));
  std::string deep = dl::encode_archive(std::string("leaf"));
  struct Case {
    const char* name;
    std::string data;
    // The exact message expected, or null where only the exception's type matters.
    const char* text;
  } cases[] = {
      {"header only", header(0, 0), nullptr},
      {"trailing byte", obj + "x", "trailing bytes"},
      {"unknown tag", header(0, 0) + "\x07", "tag 7"},
      {"reference before any text", header(0, 0) + std::string("\x05\x00", 2), nullptr},
      {"text without end", header(0, 0) + "\x08" "abc", nullptr},
      {"invalid UTF-8", header(0, 0) + "\x08\xc3\x28" + std::string(1, '\0'), nullptr},
  };
  // Another exception type is not caught here and fails the test, so damaged input has to surface
  // as ArchiveFormatError. In the invalid UTF-8 case, c3 announces a two-byte character but 28
  // cannot be its second byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      dl::decode_typed(c.data);
      ADD_FAILURE() << "decoded";
    } catch (const dl::ArchiveFormatError& e) {
      if (c.text) {
        EXPECT_STREQ(e.what(), c.text);
      }
    }
  }
  // Depth: a value at depth 16 decodes, one more level fails.
  auto nest = [](int levels) {
    // Built from the inside out: each pass wraps the value so far in a new list. With 16 passes
    // the outermost list is at depth 0 and the leaf at depth 16.
    dl::TypedValue v = std::string("leaf");
    for (int i = 0; i < levels; ++i) {
      auto l = std::make_shared<dl::TList>();
      l->items.push_back(v);
      v = l;
    }
    return dl::encode_archive(v);
  };
  EXPECT_NO_THROW(dl::decode_typed(nest(16)));
  try {
    dl::decode_typed(nest(17));
    ADD_FAILURE();
  } catch (const dl::ArchiveFormatError& e) {
    EXPECT_STREQ(e.what(), "depth");
  }
}

// A reference's index is a single byte, so positions 0 to 255 can be named and later texts have to
// be written again. Both sides of that edge are checked, in the encoder and in the decoder.
TEST(DjayArchive, OnlyTheFirst256TextsAreReferenced) {
  auto root = std::make_shared<dl::Obj>();
  root->cls = std::string("C");  // text 0
  auto list = std::make_shared<dl::TList>();
  for (int i = 1; i <= 300; ++i) list->items.push_back("t" + std::to_string(i));  // texts 1..300
  list->items.push_back(std::string("t255"));  // position 255: a reference
  list->items.push_back(std::string("t256"));  // position 256: inline again
  root->fields = {{std::string("l"), list}};
  const std::string bytes = dl::encode_archive(root);
  std::uint32_t texts;
  // Offset 16 follows the magic, the constant, the container count and the zero number, four bytes
  // each.
  std::memcpy(&texts, bytes.data() + 16, 4);
  // The repeated "t255" is a reference and adds nothing to the count, while the repeated "t256"
  // takes a new position, 301. The name "l" comes last, at 302, because a field's value is written
  // before its name.
  EXPECT_EQ(texts, 303u);  // C, 300 texts, t256 again, the name "l"
  // 0xff is index 255, the highest a reference can carry.
  EXPECT_NE(bytes.find(std::string("\x05\xff", 2)), std::string::npos);
  EXPECT_EQ(dl::encode_archive(dl::decode_typed(bytes)), bytes);
}

// ---- Request and running checks -------------------------------------------------------------

TEST(DjayRequest, Limits) {
  const std::vector<std::string> one = {"/a.mp3"};
  struct Case {
    const char* name;
    std::string playlist;
    std::vector<std::string> paths;
    bool ok;
  } cases[] = {
      {"120 code points", std::string(118, 'a') + "é", one, true},
      {"121 characters", std::string(121, 'a'), one, false},
      {"blank name", " \t\n", one, false},
      {"empty name", "", one, false},
      {"blanks kept", " Set ", one, true},
      {"tab inside", "a\tb", one, false},
      {"DEL inside", "a\x7f" "b", one, false},
      {"NEL and NBSP", "a\xc2\x85\xc2\xa0" "b", one, true},
      {"no paths", "Set", {}, false},
      {"20000 paths", "Set", std::vector<std::string>(20000, "/a"), true},
      {"20001 paths", "Set", std::vector<std::string>(20001, "/a"), false},
      {"an empty path", "Set", {"/a", ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ok) {
      // The paths come back unchanged and in the same order. In the 20000 case they are all the
      // same path, so duplicates are neither dropped nor refused, and the limit itself is still
      // allowed.
      EXPECT_EQ(dl::_check_request(c.playlist, c.paths), c.paths);
    } else {
      try {
        dl::_check_request(c.playlist, c.paths);
        ADD_FAILURE();
      } catch (const dl::DjayPlaylistError& e) {
        EXPECT_EQ(e.code(), "invalid_request");
        // One text serves for a bad name and for bad paths, so a caller cannot tell from it which
        // of the two was refused.
        EXPECT_STREQ(e.what(), "La lista no tiene un nombre o canciones válidos.");
      }
    }
  }
  // The files to copy are the library's that the backup holds, never its
  // own bookkeeping beside them.
  TempDir dir;
  const fs::path backup = dir.file("B/1");
  fs::create_directories(backup);
  for (const char* name : {"MediaLibrary.db", "MediaLibrary.db-wal", "MediaLibrary.db-shm", ".zelto-order"})
    audio_fixtures::write_file(backup / name, "x");
  // This code's text has places for the files and folders, so the details must be passed in. The
  // target named in the message is the folder that holds the database, not the database path given
  // here.
  const dl::DjayPlaylistError restore("restore_failed", nullptr,
                                      dl::_restore_failed_details(dir.file("L/MediaLibrary.db"), backup));
  EXPECT_EQ(std::string(restore.what()),
            "No se pudo restaurar la biblioteca de djay Pro. Cierra djay Pro y todos los programas que usen su "
            "biblioteca; después, sin abrir djay Pro, copia los archivos de la biblioteca que guarda la copia de "
            "seguridad (\"MediaLibrary.db\", \"MediaLibrary.db-wal\" y \"MediaLibrary.db-shm\"), también los vacíos "
            "(sustituyen a los de la biblioteca), en \"" + dir.file("L").string() + "\": " + backup.string());
  fs::remove(backup / "MediaLibrary.db-wal");
  fs::remove(backup / "MediaLibrary.db-shm");
  // The list is made from what the backup folder holds at the moment of the call. With one file
  // left, the commas and the closing "y" go too.
  EXPECT_EQ(dl::_restore_failed_details(dir.file("L/MediaLibrary.db"), backup).at("files"), "\"MediaLibrary.db\"");
  // A code whose text needs details is refused without them, and so is an unknown code. Both throw
  // std::invalid_argument while the error is being built, so a half-filled message cannot reach
  // the user.
  EXPECT_THROW(dl::DjayPlaylistError("restore_failed"), std::invalid_argument);
  EXPECT_THROW(dl::DjayPlaylistError("nope"), std::invalid_argument);
}

// The rekordbox writer's texts that tell the DJ what to do: a failed
// put-back names both folders after saying to close every program that uses
// the library; a busy library is not said to be rekordbox itself (just found
// closed) but its likely holder, with nothing changed.
TEST(WriterTexts, RekordboxSaysWhatToCloseAndWhatWasChanged) {
  TempDir dir;
  const fs::path backup = dir.file("B/1");
  fs::create_directories(backup);
  // The bookkeeping file is put beside the library's files to show that it stays out of the
  // message.
  for (const char* name : {"master.db", "masterPlaylists6.xml", ".zelto-order"}) audio_fixtures::write_file(backup / name, "x");
  // Here the details take the library's folder itself, "/L", whereas the djay function takes the
  // path of the database file.
  const rekordbox_listwright::RekordboxPlaylistError restore(
      "restore_failed", nullptr, rekordbox_listwright::_restore_failed_details(fs::path("/L"), backup));
  EXPECT_EQ(std::string(restore.what()),
            "No se pudo restaurar la biblioteca de Rekordbox. Cierra Rekordbox y todos los programas que usen su "
            "biblioteca, también su proceso en segundo plano (rekordboxAgent); después, sin abrir Rekordbox, copia "
            "los archivos de la biblioteca que guarda la copia de seguridad (\"master.db\" y "
            "\"masterPlaylists6.xml\"), también los vacíos (sustituyen a los de la biblioteca), en \"/L\": " +
                backup.string());
  EXPECT_THROW(rekordbox_listwright::RekordboxPlaylistError("restore_failed"), std::invalid_argument);
  const std::string busy = rekordbox_listwright::RekordboxPlaylistError("library_busy").what();
  EXPECT_EQ(busy, "La biblioteca de Rekordbox está ocupada: otro programa la está cambiando o leyendo en este "
                "momento (lo más probable, el proceso en segundo plano de Rekordbox, rekordboxAgent, o una "
                "herramienta de sincronización), o no se pudo leer; no se modificó nada. Vuelve a intentarlo "
                "cuando ese programa termine, o ciérralo antes.");
}

TEST(DjayRunning, ProcessListAnswers) {
  std::vector<std::vector<std::string>> calls;
  auto runner = [&](std::vector<int> codes, std::string out = {}) {
    // Plays back one exit code per call and records each command. The position is part of the
    // closure, so each new runner starts at its first code, and a call beyond the script throws
    // from at().
    return [&calls, codes, out, n = std::size_t{0}](const std::vector<std::string>& argv, std::chrono::milliseconds t) mutable {
      EXPECT_EQ(t, std::chrono::milliseconds(15000));
      calls.push_back(argv);
      subprocess::Result r;
      r.exit_code = codes.at(n++);
      r.out = out;
      return r;
    };
  };
  // pgrep exits with 0 when a process matches and with 1 when none does. Two misses must not end
  // the search: the third name, "djay", is the one that answers here.
  EXPECT_TRUE(dl::djay_is_running("darwin", runner({1, 1, 0})));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"pgrep", "-x", "djay"}));
  calls.clear();
  // "Not running" needs a miss for each of the three names, hence three calls.
  EXPECT_FALSE(dl::djay_is_running("darwin", runner({1, 1, 1})));
  EXPECT_EQ(calls.size(), 3u);
  // An exit code of 2 is an error in pgrep, not a miss. Reading it as "closed" would let a write
  // start while djay might be open.
  EXPECT_THROW(dl::djay_is_running("darwin", runner({2, 0})), dl::RunningCheckError);
  // The name is compared without regard to case: the output has it in capitals, the filter in
  // mixed case.
  EXPECT_TRUE(dl::djay_is_running("win32", runner({0}, "\"DJAYAPP.EXE\",\"42\"")));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"tasklist", "/FI", "IMAGENAME eq djayApp.exe", "/FO", "CSV", "/NH"}));
  // Exit code 0 alone proves nothing, so the output is read. A longer name that merely starts with
  // the program's does not count, nor does the bare name later in the line, and the invalid byte
  // at the end does not upset the parsing.
  EXPECT_FALSE(dl::djay_is_running("win32", runner({0}, "\"djayapp.exe.bak\",\"1\" djayapp.exe \xff")));
  EXPECT_THROW(dl::djay_is_running("win32", runner({1})), dl::RunningCheckError);
  try {
    // The script is empty, so a command run here would throw from at(0) instead: the platform is
    // refused before anything is started.
    dl::djay_is_running("linux", runner({}));
    ADD_FAILURE();
  } catch (const dl::RunningCheckError& e) {
    EXPECT_STREQ(e.what(), "unsupported platform linux");
  }
  auto timeout = [](const std::vector<std::string>&, std::chrono::milliseconds) {
    subprocess::Result r;
    // A command that ran out of time gave no answer, so it must raise the error rather than count
    // as "not running".
    r.timed_out = true;
    return r;
  };
  EXPECT_THROW(dl::djay_is_running("darwin", timeout), dl::RunningCheckError);

  struct Gate {
    const char* name;
    dl::Detector detector;
    // The error code expected, or null where the gate must let the caller through.
    const char* code;
  } gates[] = {
      {"closed", [] { return std::optional<bool>(false); }, nullptr},
      {"running", [] { return std::optional<bool>(true); }, "djay_running"},
      {"no answer", [] { return std::optional<bool>(); }, "djay_check_failed"},
      {"fails", []() -> std::optional<bool> { throw dl::RunningCheckError("pgrep failed"); }, "djay_check_failed"},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.name);
    try {
      dl::_require_closed(g.detector);
      // Reached only when the gate returned, which is right just for the detector that answered
      // false. An empty answer and an exception both block, since neither shows that djay is
      // closed.
      EXPECT_EQ(g.code, nullptr);
    } catch (const dl::DjayPlaylistError& e) {
      ASSERT_NE(g.code, nullptr);
      EXPECT_EQ(e.code(), g.code);
      // The original error is kept as the cause, so the reason the check failed is not lost behind
      // the general code.
      if (std::string(g.name) == "fails") {
        EXPECT_TRUE(e.cause());
      }
    }
  }
}

// ---- View pages -----------------------------------------------------------------------------

TEST(DjayViewPages, AppendFillsTheLastPageThenChainsNewOnes) {
  TempDir dir;
  const auto lib = fx::make_library(dir.path(), 0, 0);
  Conn conn(lib.db);
  struct Page {
    std::string key;
    std::optional<std::string> prev;
    std::int64_t count;
    std::size_t bytes;
  };
  auto pages = [&](const std::string& group) {
    std::vector<Page> out;
    // Ordering by rowid gives the pages as they were inserted, so the chain of prevPageKey can be
    // checked against the positions. The word group is an SQL keyword and has to be quoted.
    listwright_sql::Stmt s(conn.c, "SELECT pageKey, prevPageKey, count, length(data) FROM view_mediaItemPlaylistView_page WHERE \"group\"=? ORDER BY rowid");
    s.bind(1, group);
    while (s.step()) out.push_back({s.text(0), s.is_null(1) ? std::nullopt : std::optional(s.text(1)), s.int64(2), static_cast<std::size_t>(s.int64(3))});
    return out;
  };
  // The appends stay in one transaction that is not committed. The queries see them because they
  // use the same connection.
  listwright_sql::exec(conn.c, "BEGIN");
  std::vector<std::int64_t> ids(101);
  for (int i = 0; i < 101; ++i) ids[i] = 1000 + i;
  // A page holds 50 entries, so 101 ids make pages of 50, 50 and 1. The first has no previous page
  // and each later one names the page before it.
  dl::_append_view_page(conn.c, "mediaItemPlaylistView", "G", ids);
  auto p = pages("G");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].count, 50);
  EXPECT_FALSE(p[0].prev);
  EXPECT_EQ(p[1].prev, p[0].key);
  EXPECT_EQ(p[2].prev, p[1].key);
  EXPECT_EQ(p[2].count, 1);
  // One entry is one 8-byte row id, so a page's data length is eight times its count.
  EXPECT_EQ(p[2].bytes, 8u);
  EXPECT_EQ(dl::check_invariants(conn.c).size(), 0u) << "pages of a group no playlist owns are not checked against one";

  // 49 entries, then three more: one fills the page, two start a chained page.
  std::vector<std::int64_t> h(49);
  for (int i = 0; i < 49; ++i) h[i] = 5000 + i;
  dl::_append_view_page(conn.c, "mediaItemPlaylistView", "H", h);
  // The first id, 2^62, does not fit in 32 bits, so it would be damaged by any narrowing on its
  // way into the page or the map.
  dl::_append_view_page(conn.c, "mediaItemPlaylistView", "H", {(std::int64_t{1} << 62), 2, 3});
  p = pages("H");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].count, 50);
  EXPECT_EQ(p[0].bytes, 400u);
  EXPECT_EQ(p[1].count, 2);
  EXPECT_EQ(p[1].prev, p[0].key);
  // The map must name the page where an id really landed: the first of the three went into the old
  // page, not the new one.
  listwright_sql::Stmt m(conn.c, "SELECT pageKey FROM view_mediaItemPlaylistView_map WHERE rowid=?");
  m.bind(1, std::int64_t{1} << 62);
  ASSERT_TRUE(m.step());
  EXPECT_EQ(m.text(0), p[0].key);
  // A full last page is left alone.
  dl::_append_view_page(conn.c, "mediaItemPlaylistView", "G", {6000});
  // G's last page held a single id, so 6000 joins it: still three pages, and the last count goes
  // from 1 to 2.
  EXPECT_EQ(pages("G").size(), 3u);
  EXPECT_EQ(pages("G")[2].count, 2);
}

// ---- Store check and invariants -------------------------------------------------------------

TEST(DjayStore, AcceptsTheProvenLayoutOnly) {
  TempDir dir;
  const auto lib = fx::make_library(dir.path() / "good", 6, 2);
  {
    Conn conn(lib.db);
    // Returns the root's row id together with its decoded record, the two values that
    // _insert_playlist is given later.
    auto [rowid, root] = dl::_check_store(conn.c);
    EXPECT_EQ(rowid, 1);
    EXPECT_TRUE(dl::check_invariants(conn.c).empty());
  }
  // Each case breaks one thing in an otherwise good library. Together they cover columns, the
  // storage type of version values, missing records, rows that disagree with each other and the
  // parts of the full-text index.
  struct Case {
    const char* name;
    std::string sql;
  } cases[] = {
      {"missing column", "ALTER TABLE view_mediaItemPlaylistView_page RENAME COLUMN prevPageKey TO prev"},
      {"classVersion as text", "UPDATE yap2 SET data='3' WHERE extension='mediaItemPlaylistView' AND key='classVersion'"},
      {"versionTag NULL", "UPDATE yap2 SET data=NULL WHERE extension='relationship' AND key='versionTag'"},
      {"snapshot as text", "UPDATE yap2 SET data='12' WHERE extension='' AND key='snapshot'"},
      {"no snapshot", "DELETE FROM yap2 WHERE extension='' AND key='snapshot'"},
      {"no root", "DELETE FROM database2 WHERE key='mediaItemPlaylist-root'"},
      {"missing map row", "DELETE FROM view_mediaItemPlaylistView_map WHERE rowid=(SELECT MAX(rowid) FROM view_mediaItemPlaylistView_map)"},
      {"stale index name", "UPDATE secondaryIndex_mediaItemPlaylistIndex SET name='Renamed' WHERE rowid=(SELECT MIN(rowid) FROM secondaryIndex_mediaItemPlaylistIndex)"},
      {"manual edge", "UPDATE relationship_relationship SET manual=1 WHERE rowid=1"},
      // Rows at the row id the write's new playlist would take.
      {"a view's map row past the last record",
       "INSERT INTO view_mediaItemPlaylistsView_map (rowid, pageKey) SELECT max(rowid) + 1, 'stray' FROM database2"},
      {"an index row past the last record",
       "INSERT INTO secondaryIndex_mediaItemPlaylistIndex (rowid, name) SELECT max(rowid) + 1, 'stray' FROM database2"},
      {"a full-text row past the last record",
       "INSERT INTO fts_searchIndex (rowid, playlist) SELECT max(rowid) + 1, 'stray' FROM database2"},
      // A full-text index over another table's texts, or over none.
      {"an index with external content",
       "CREATE TABLE texts (playlist TEXT); INSERT INTO texts (rowid, playlist) SELECT docid, playlist FROM fts_searchIndex;"
       "DROP TABLE fts_searchIndex; CREATE VIRTUAL TABLE fts_searchIndex USING fts4(playlist, content='texts');"
       "INSERT INTO fts_searchIndex(fts_searchIndex) VALUES('rebuild')"},
      // A table the index keeps its data in missing, or a view in its place.
      {"an index without its statistics", "DROP TABLE fts_searchIndex_stat"},
      {"an index whose sizes are a view",
       "ALTER TABLE fts_searchIndex_docsize RENAME TO sizes; CREATE VIEW fts_searchIndex_docsize AS SELECT * FROM sizes"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case, so one case's damage cannot be the reason that another is
    // refused.
    const auto bad = fx::make_library(dir.path() / ("bad" + std::to_string(n++)), 3, 1);
    fx::exec(bad.db, c.sql);
    Conn conn(bad.db);
    try {
      dl::_check_store(conn.c);
      ADD_FAILURE() << "accepted";
    } catch (const deckbridge::ConnectorProbeFailure& e) {
      EXPECT_EQ(e.code(), "unsupported_schema");
    }
  }
  // Roots the encoder would not write the same way are refused; an extra
  // table and column are fine.
  auto with_root = [&](const std::string& name, const dl::TypedValue& children, bool repeat_inline) {
    // Swaps in a root record with the given children and reports "accepted" or the error code.
    // With repeat_inline the record also carries a text in a form the encoder would not choose.
    const auto l = fx::make_library(dir.path() / name, 3, 0);
    auto root = std::make_shared<dl::Obj>();
    root->cls = std::string("ADCMediaItemPlaylist");
    root->fields = {{std::string("uuid"), std::string(dl::kRoot)},
                    {std::string("name"), std::string("")},
                    {std::string("childUUIDs"), children}};
    std::string bytes = dl::encode_archive(root);
    if (repeat_inline) {
      // "uuid" again, inline where the encoder writes a reference.
      root->fields.emplace_back(std::string("uuid2"), std::string("uuid"));
      bytes = dl::encode_archive(root);
      // The class is text 0, the root's key text 1 and "uuid" text 2, so its repetition is encoded
      // as 05 02. Searching from the end finds the value of "uuid2", the field added last.
      const auto at = bytes.rfind(std::string("\x05\x02", 2));
      bytes.replace(at, 2, inline_text("uuid"));
    }
    Conn conn(l.db);
    listwright_sql::Stmt s(conn.c, "UPDATE database2 SET data=? WHERE key='mediaItemPlaylist-root'");
    s.bind_blob(1, bytes);
    s.run();
    // Added for each root, so the accepted one also proves that unknown tables and columns do not
    // count as a wrong schema.
    listwright_sql::exec(conn.c, "CREATE TABLE extra(x); ALTER TABLE database2 ADD COLUMN more");
    try {
      dl::_check_store(conn.c);
      return std::string("accepted");
    } catch (const deckbridge::ConnectorProbeFailure& e) {
      return e.code();
    }
  };
  auto list = [](std::uint8_t tag) {
    auto l = std::make_shared<dl::TList>();
    l->tag = tag;
    return dl::TypedValue(l);
  };
  // The list's tag alone decides between these two: both lists are empty, yet 12 is accepted and
  // 11 refused. A text in place of the list is refused as well, and so is the right list beside a
  // text that is not in the encoder's form.
  EXPECT_EQ(with_root("tag12", list(12), false), "accepted");
  EXPECT_EQ(with_root("tag11", list(11), false), "unsupported_schema");
  EXPECT_EQ(with_root("nolist", std::string("x"), false), "unsupported_schema");
  EXPECT_EQ(with_root("inline", list(12), true), "unsupported_schema");
}

TEST(DjayStore, InvariantProblemsAreListed) {
  TempDir dir;
  // A manual edge is expected to raise two problems: it does not count as the edge the records
  // call for, which is then missing, and it is itself one too many.
  struct Case {
    const char* name;
    std::string sql;
    std::vector<std::string> expected;  // problems that must be reported (prefixes)
  } cases[] = {
      {"count off", "UPDATE view_mediaItemPlaylistView_page SET count=50", {"mediaItemPlaylistView page "}},
      {"12-byte page", "UPDATE view_mediaItemPlaylistView_page SET data=zeroblob(12)", {"mediaItemPlaylistView page "}},
      {"index missing", "DELETE FROM secondaryIndex_mediaItemPlaylistIndex", {"index/fts for playlist rowid "}},
      {"extra edge", "INSERT INTO relationship_relationship (name,src,dst,rules,manual) VALUES ('mediaItemPlaylistItem',1,2,2,0)",
       {"extra edge mediaItemPlaylistItem"}},
      {"manual edge", "UPDATE relationship_relationship SET manual=1 WHERE name='mediaItemPlaylistChild'",
       {"missing edge mediaItemPlaylistChild", "extra edge mediaItemPlaylistChild"}},
      {"not in root group", "DELETE FROM view_mediaItemPlaylistsView_map; DELETE FROM view_mediaItemPlaylistsView_page",
       {"playlistsView misses playlist rowid "}},
      {"media gone", "DELETE FROM database2 WHERE collection='mediaItems'", {"dangling playlist reference (missing_key)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lib = fx::make_library(dir.path() / std::to_string(n++), 3, 1);
    fx::exec(lib.db, c.sql);
    Conn conn(lib.db);
    const auto problems = dl::check_invariants(conn.c);
    for (const auto& want : c.expected) {
      bool found = false;
      // Finding the wanted text at position 0 makes this a prefix test, so row ids and keys at the
      // end may vary. Further problems are allowed, because one change can break several rules.
      for (const auto& p : problems) found = found || p.rfind(want, 0) == 0;
      EXPECT_TRUE(found) << want << " not among " << problems.size() << " problems";
    }
  }
}

TEST(DjayResolve, TracksAndNames) {
  TempDir dir;
  const auto lib = fx::make_library(dir.path(), 5, 1);
  // Track 3's file is also claimed by a second location record: ambiguous.
  {
    Conn conn(lib.db);
    auto loc = std::make_shared<dl::Obj>();
    loc->cls = std::string("ADCMediaItemLocation");
    auto uris = std::make_shared<dl::TList>();
    uris->tag = 11;
    // The same file stands twice within one record. What makes track 3 ambiguous is the other
    // record that claims it as well.
    uris->items = {dl::Url{"file://" + fx::track_path(3)}, dl::Url{"file://" + fx::track_path(3)}};
    const std::string other = dl::_new_key();
    loc->fields = {{std::string("uuid"), other}, {std::string("sourceURIs"), uris}};
    listwright_sql::Stmt s(conn.c, "INSERT INTO database2 (collection,key,data) VALUES ('localMediaItemLocations',?,?)");
    s.bind(1, other).bind_blob(2, dl::encode_archive(loc));
    s.run();
    // Track 4 keeps its location but loses its media item, so its path is known and still leads to
    // nothing that a playlist could hold.
    listwright_sql::exec(conn.c, "DELETE FROM database2 WHERE collection='mediaItems' AND key='" + lib.media_uuids[4] + "'");
    // The second path needs its double slash and "." removed before it matches track 0, and track
    // 1 is asked for twice.
    const auto r = dl::_resolve_tracks(conn.c, {fx::track_path(1), "/music//./track-00000.mp3", fx::track_path(3),
                                                fx::track_path(4), "/nowhere.mp3", fx::track_path(1)});
    // The result follows the order of the request and keeps repetitions: tracks 1, 0 and 1 again.
    // Paths that match nothing, or more than one record, are returned as skipped instead of
    // stopping the rest.
    ASSERT_EQ(r.media.size(), 3u);
    EXPECT_EQ(r.media[0].uuid, lib.media_uuids[1]);
    EXPECT_EQ(r.media[1].uuid, lib.media_uuids[0]);
    EXPECT_EQ(r.media[2], r.media[0]);
    EXPECT_EQ(r.skipped, (std::vector<std::string>{fx::track_path(3), fx::track_path(4), "/nowhere.mp3"}));

    EXPECT_EQ(dl::_free_name(conn.c, "New"), "New");
    // A taken name gets a number, added to the spelling that was asked for.
    EXPECT_EQ(dl::_free_name(conn.c, "existing 1"), "existing 1 (2)");
  }
  // Case folding (ß = ss) and composition (é = e + combining accent).
  {
    const auto lib2 = fx::make_library(dir.path() / "names", 3, 0);
    Conn conn(lib2.db);
    for (const char* name : {"Straße", "Cafe\xcc\x81", "Cafe\xcc\x81 (2)"}) {
      // Read again on each pass, so that each insert starts from the root as the previous one left
      // it.
      auto [rowid, root] = dl::_check_store(conn.c);
      dl::_insert_playlist(conn.c, name, {{lib2.media_uuids[0], 2}}, rowid, *root);
    }
    EXPECT_EQ(dl::_free_name(conn.c, "STRASSE"), "STRASSE (2)");
    // The name and its "(2)" are both taken in decomposed form, so the next free number is 3. The
    // result keeps the composed spelling of the request.
    EXPECT_EQ(dl::_free_name(conn.c, "Caf\xc3\xa9"), "Caf\xc3\xa9 (3)");
    // The number is added to the whole name, even one that already ends in a number; "(2)" is not
    // counted up to "(3)".
    EXPECT_EQ(dl::_free_name(conn.c, "Caf\xc3\xa9 (2)"), "Caf\xc3\xa9 (2) (2)");
  }
  // A path with a drive letter is matched without regard to case or to the kind of slash; one that
  // starts with a slash keeps its case, so there two spellings stay two files.
  EXPECT_EQ(dl::_match_key("C:\\Music\\A.mp3"), dl::_match_key("c:/music/a.MP3"));
  EXPECT_NE(dl::_match_key("/Music/A.mp3"), dl::_match_key("/music/a.mp3"));
}
