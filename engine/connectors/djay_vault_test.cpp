/*
 * Checks the djay library reader from single bytes up to the connector layer. The decoder tests
 * feed hand-built blobs to read_djay_archive and compare failure codes, so the offsets worked out
 * in them depend on a 20-byte header. The value tests call the key, BPM, path and title rules
 * directly. The library tests write a database in an inner block, let the fixture object go out of
 * scope, and only then load or probe the file. Expected failures are compared by code through
 * code_of, which lets other exceptions escape and fail the test.
 */
#include "connectors/djay_vault.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/platform.hpp"
#include "testutil/djay_fixtures.hpp"
#include "testutil/library_fixtures.hpp"
#include "testutil/tag_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace df = djay_fixtures;
using audio_fixtures::TempDir;
using deckbridge::ConnectorProbeFailure;
using deckshelf::Blob;
using deckshelf::Value;
using djay_vault::ArchiveObject;
using djay_vault::read_djay_archive;
using library_fixtures::LibraryGuard;

// Returns "ok" when fn finishes and the failure's code when it throws ConnectorProbeFailure.
// Another exception type is not caught, so it fails the test instead of passing for a refusal.
std::string code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ConnectorProbeFailure& e) {
    return e.code();
  }
  return "ok";
}

// A root of another class is malformed too, so "ok" means that the blob was read to its end and
// its class is cls.
std::string decode_code(const std::string& blob, std::string_view cls = "C") {
  return code_of([&] { read_djay_archive(blob, cls); });
}

// Header plus hand-written value bytes.
std::string with_header(const std::string& body) { return df::archive(df::raw(body)); }
// Writes an object tag, a text tag, the name C and its zero byte at offsets 20 to 23, so the
// caller's bytes start at 24 and must include the object's closing zero. The literal is split
// because C is a hex digit and would be taken into \x08; the length 4 keeps the embedded zero
// byte.
std::string obj(const std::string& fields_and_end) { return with_header(std::string("\x2b\x08" "C\0", 4) + fields_and_end); }

// ---- Archive decoder -----------------------------------------------------------------------------

TEST(DjayArchive, SizeMagicAndRoot) {
  // Later tests place padding and tags by absolute offset, so a header of another length would
  // invalidate their numbers.
  const std::string header = df::archive(df::raw(""));
  ASSERT_EQ(header.size(), 20u);
  // The smallest whole object here is 25 bytes: header, class name and end byte. Its one entry is
  // _class.
  const std::string minimal = obj(std::string(1, '\0'));
  const ArchiveObject o = read_djay_archive(minimal, "C");
  ASSERT_EQ(o.entries.size(), 1u);
  EXPECT_EQ(o.class_name(), "C");

  std::string other_words = minimal;
  // Overwrites offsets 8 to 19 with 0xA8 to 0xB3. The blob must still decode, since the decoder
  // compares the magic and then starts at the end of the header.
  for (int i = 8; i < 20; ++i) other_words[i] = static_cast<char>(0xA0 + i);
  EXPECT_EQ(decode_code(other_words), "ok");

  std::string bad_magic = minimal;
  bad_magic[6] = 2;
  std::string huge(djay_vault::MAX_BLOB_BYTES + 1, '\0');  // wrong magic too: size first
  std::string max_size = df::archive(df::raw(std::string("\x2b\x08" "C\0", 4)));
  max_size.resize(djay_vault::MAX_BLOB_BYTES, '\0');  // object ends early, trailing zeros left

  // Two kinds of refusal are kept apart. A magic or tag the decoder does not know is
  // unsupported_schema, while a known structure that is cut short, has bytes left over or has the
  // wrong type at its root is malformed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {header, "malformed"},
      {header + "\x2b", "malformed"},  // 21 bytes, class name missing
      {huge, "malformed"},
      {bad_magic, "unsupported_schema"},
      {max_size, "malformed"},  // passes the size check, fails on the bytes left after the root
      {minimal + std::string(1, '\0'), "malformed"},
      {with_header(std::string("\x08" "x\0", 3)), "malformed"},  // root is a text
      {with_header(std::string("\x0b\0\0\0\0\0\0\0", 8)), "malformed"},  // root is a list
      {with_header(std::string("\x00", 1) + "xxxx"), "unsupported_schema"},
      {with_header("\x01xxxx"), "unsupported_schema"},
      {with_header("\xffxxxx"), "unsupported_schema"},
  };
  for (const auto& [blob, code] : cases) EXPECT_EQ(decode_code(blob), code) << blob.size();
  EXPECT_EQ(decode_code(minimal, "D"), "malformed");
  EXPECT_EQ(code_of([] { read_djay_archive(Value(std::monostate{}), "C"); }), "malformed");
  EXPECT_EQ(code_of([&] { read_djay_archive(Value(minimal), "C"); }), "malformed");  // text, not bytes
  EXPECT_EQ(code_of([&] { read_djay_archive(Value(Blob{minimal}), "C"); }), "ok");
}

TEST(DjayArchive, StringsAndReferences) {
  const std::string max_text(djay_vault::kMaxInlineStringBytes, 'a');
  // Wraps one value as the only field of an object: the value, then its key k as an inline text,
  // then the end byte. The value goes first because the decoder reads a field before its key.
  auto field = [](const std::string& value_bytes) { return obj(value_bytes + std::string("\x08k\0\0", 4)); };
  const ArchiveObject o = read_djay_archive(field("\x08" + max_text + std::string(1, '\0')), "C");
  EXPECT_EQ(*o.find("k")->text(), max_text);
  // One byte longer puts the terminator just outside the window that inline_string searches, so
  // the text is refused although a zero byte follows.
  EXPECT_EQ(decode_code(field("\x08" + max_text + "a" + std::string(1, '\0'))), "malformed");
  EXPECT_EQ(decode_code(field(std::string("\x08\0", 2))), "ok");  // empty text
  // The class name is string 0; index 1 does not exist yet.
  EXPECT_EQ(*read_djay_archive(field(std::string("\x05\x00", 2)), "C").find("k")->text(), "C");
  EXPECT_EQ(decode_code(field(std::string("\x05\x01", 2))), "malformed");
  EXPECT_EQ(decode_code(with_header(std::string("\x2b\x05\x00\x00", 4))), "malformed");  // class by reference, empty table
  // An empty text still takes a place in the table.
  EXPECT_EQ(*read_djay_archive(obj(std::string("\x08\0\x05\x01\x00", 5)), "C").find("")->text(), "");
  // Ill-formed UTF-8: overlong, surrogate, above U+10FFFF, stray continuation.
  for (const std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80"}) {
    EXPECT_EQ(decode_code(field("\x08" + bad + std::string(1, '\0'))), "malformed");
  }
  // The search reaches the end of the blob without a zero byte, so the text has no end.
  EXPECT_EQ(decode_code(obj(std::string("\x08", 1) + "unterminated")), "malformed");
  // URL values yield their text; one wrapping a number or missing its end byte is refused.
  EXPECT_EQ(*read_djay_archive(field(std::string("\x21\x05\x00\x00", 4)), "C").find("k")->text(), "C");
  EXPECT_EQ(decode_code(field(std::string("\x21\x08u\0\x01", 5))), "malformed");
  // The bare URL tag brings no text of its own, so the key after it is read as the inner value and
  // the next field's tag stands where the zero end byte must be.
  EXPECT_EQ(decode_code(df::archive(df::object("C", {{"k", df::raw(std::string("\x21", 1))}, {"j", df::f32(1)}}))),
            "malformed");
}

TEST(DjayArchive, RepeatedReferencesShareOneText) {
  // One 32 KiB text referred to 1,000,000 times in a 2 MB blob: decoding must
  // not copy the text each time.
  std::vector<df::Node> refs;
  // Index 1 is the long text: the class name is string 0, and the value of "big" is read before
  // the key "big" itself.
  for (int i = 0; i < 1000; ++i) refs.push_back(df::raw(std::string("\x05\x01", 2)));
  std::vector<df::Node> outer;
  for (int i = 0; i < 1000; ++i) outer.push_back(df::list(refs, 12));
  const std::string blob = df::archive(
      df::object("C", {{"big", df::text(std::string(32768, 'z'))}, {"refs", df::list(outer, 12)}}), false);
  const ArchiveObject o = read_djay_archive(blob, "C");
  const auto& lists = *o.find("refs")->list();
  ASSERT_EQ(lists.size(), 1000u);
  EXPECT_EQ(lists[999].list()->size(), 1000u);
  // text() returns a pointer, so this compares addresses and proves that the first and last
  // references share one string. A copy for each reference would need about 32 GB.
  EXPECT_EQ((*lists[999].list())[999].text(), (*lists[0].list())[0].text());
  EXPECT_EQ(lists[0].list()->front().text()->size(), 32768u);
}

TEST(DjayArchive, NumbersAndPadding) {
  // Tag at offset 24: seven zero bytes, then the binary64 at 32.
  std::string body = std::string("\x2b\x08" "C\0", 4);  // offsets 20..23
  std::string d(8, '\0');
  const double v = 127.5;
  std::memcpy(d.data(), &v, 8);
  const std::string good = with_header(body + "\x14" + std::string(7, '\0') + d + std::string("\x08k\0\0", 4));
  EXPECT_EQ(*read_djay_archive(good, "C").find("k")->number(), 127.5);
  std::string bad = good;
  // The tag is at 24 and the number at 32, so offset 27 lies in the padding. A nonzero byte there
  // must be refused, not skipped.
  bad[27] = 1;
  EXPECT_EQ(decode_code(bad), "malformed");
  // A 32-bit float whose tag stands at 23 needs no padding.
  std::string f(4, '\0');
  const float fv = 0.5f;
  std::memcpy(f.data(), &fv, 4);
  // The empty class name is what puts the float's tag at 23: object tag at 20, text tag at 21,
  // zero byte at 22. The four value bytes then start at 24, already a multiple of 4. It is also
  // why the expected class below is empty.
  const std::string f32 = with_header(std::string("\x2b\x08\0", 3) + "\x13" + f + std::string("\x08k\0\0", 4));
  EXPECT_EQ(*read_djay_archive(f32, "").find("k")->number(), 0.5);
  // NaN and infinities pass as they are; a truncated float is refused.
  const ArchiveObject nan = read_djay_archive(
      df::archive(df::object("C", {{"n", df::f64(std::nan(""))}, {"i", df::f32(-INFINITY)}})), "C");
  // NaN is not equal to itself, so EXPECT_EQ could not check this value.
  EXPECT_TRUE(std::isnan(*nan.find("n")->number()));
  EXPECT_EQ(*nan.find("i")->number(), -INFINITY);
  // The padding is complete but only two of the eight value bytes follow it.
  EXPECT_EQ(decode_code(with_header(body + "\x14" + std::string(7, '\0') + "\x01\x02")), "malformed");
}

TEST(DjayArchive, ArrayAndObjectBounds) {
  // Builds an object whose one field is an array. The tag is at 24, three zero bytes pad to 28,
  // and the count fills 28 to 31. count is what the blob claims and present is how many two-byte
  // references to the class name are written, so the two can disagree. With key false, the blob
  // stops after the items.
  auto array = [](unsigned char tag, std::uint32_t count, std::size_t present, bool key = true) {
    std::string items;
    for (std::size_t i = 0; i < present; ++i) items += std::string("\x05\x00", 2);
    return with_header(std::string("\x2b\x08" "C\0", 4) + std::string(1, char(tag)) + std::string(3, '\0') +
                       std::string(reinterpret_cast<const char*>(&count), 4) + items +
                       (key ? std::string("\x08k\0\0", 4) : std::string()));
  };
  // Tag 11 has the lower limit of 1024 items, whereas tags 12 and 27 go up to 200000.
  EXPECT_EQ(read_djay_archive(array(11, 1024, 1024), "C").find("k")->list()->size(), 1024u);
  EXPECT_EQ(decode_code(array(11, 1025, 1025)), "malformed");
  EXPECT_EQ(read_djay_archive(array(12, 0, 0), "C").find("k")->list()->size(), 0u);
  // A huge count in a short blob fails at the end of the blob, without
  // reserving anything for it.
  for (unsigned char tag : {12, 27}) {
    // 200000 is within the limit, so the refusal comes from reading a fourth item that is not
    // there. In the next two lines the count itself is too high, and it is refused before an item
    // is read, whether or not the items exist.
    EXPECT_EQ(decode_code(array(tag, 200000, 3, false)), "malformed");
    EXPECT_EQ(decode_code(array(tag, 200001, 200001)), "malformed");
    EXPECT_EQ(decode_code(array(tag, 0xffffffffu, 3)), "malformed");
  }
  EXPECT_EQ(read_djay_archive(array(27, 200000, 200000), "C").find("k")->list()->size(), 200000u);

  // Builds n fields with distinct keys. The decoded object has one entry more than that, because
  // the class name is stored as _class.
  auto fields = [](int n) {
    std::vector<std::pair<std::string, df::Node>> f;
    for (int i = 0; i < n; ++i) f.emplace_back("k" + std::to_string(i), df::f32(i));
    return df::archive(df::object("C", f));
  };
  EXPECT_EQ(read_djay_archive(fields(1023), "C").entries.size(), 1024u);
  // The 1024 fields use up all the rounds of the object loop, so none is left to read the end
  // byte.
  EXPECT_EQ(decode_code(fields(1024)), "malformed");
  EXPECT_EQ(decode_code(df::archive(df::object("C", {{"k", df::f32(1)}, {"k", df::f32(2)}}))), "malformed");
  // The key set starts out holding _class, so a field of that name counts as a duplicate.
  EXPECT_EQ(decode_code(df::archive(df::object("C", {{"_class", df::f32(1)}}))), "malformed");
  // The first float runs from 24 to 31 and is the value. The second, from 32 to 39, stands where
  // the key must be, and a key has to be a text.
  EXPECT_EQ(decode_code(obj(std::string("\x13\0\0\0\0\0\0\0\x13\0\0\0\0\0\0\0\0", 17))), "malformed");  // float key
  EXPECT_EQ(decode_code(obj("")), "malformed");  // ends before its terminator
}

TEST(DjayArchive, NestingDepth) {
  // Each level puts the previous object into a new one. With 15 levels the innermost object is at
  // depth 15 and its class name and float are at depth 16, the deepest accepted. One more level
  // puts them at 17.
  auto nested = [](int levels) {
    df::Node n = df::object("C", {{"v", df::f32(1)}});
    for (int i = 0; i < levels; ++i) n = df::object("C", {{"child", n}});
    return df::archive(n);
  };
  EXPECT_EQ(decode_code(nested(15)), "ok");  // root and 15 nested objects
  EXPECT_EQ(decode_code(nested(16)), "malformed");
}

// Every prefix and thousands of bit flips of valid records fail only with
// a connector failure (never a crash or another error).
TEST(DjayArchive, DamagedRecordsFailCleanly) {
  const std::vector<std::string> seeds = {
      df::location("k1", {"file:///Music/a.mp3", "file://nas/share/b.mp3"}),
      df::title_id("id", "Song", "DJ X", 215.4),
      df::playlist("p", "mediaItemPlaylist-root", "Friday", {"c1", "c2"}, {"i1", "i2", "i3"}),
  };
  // The fixed seed makes the flips the same on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  int decoded = 0;
  for (const std::string& seed : seeds) {
    for (std::size_t n = 0; n < seed.size(); ++n) {
      EXPECT_EQ(decode_code(seed.substr(0, n), "x"), n < 8 ? "malformed" : decode_code(seed.substr(0, n), "x"));
      EXPECT_NE(decode_code(seed.substr(0, n), "x"), "ok");
    }
    for (int i = 0; i < 3000; ++i) {
      std::string m = seed;
      // Flips one bit of one byte, so the length stays the same and damage can land in the header,
      // a tag, a count, padding or text.
      m[rng() % m.size()] ^= static_cast<char>(1u << (rng() % 8));
      try {
        read_djay_archive(m, std::string_view("ADCMediaItemLocation"));
        // A flip is counted only if the whole blob still reads and its root class is still
        // ADCMediaItemLocation. An exception other than ConnectorProbeFailure leaves the loop and
        // fails the test.
        ++decoded;
      } catch (const ConnectorProbeFailure& e) {
        EXPECT_TRUE(e.code() == "malformed" || e.code() == "unsupported_schema") << e.code();
      }
    }
  }
  EXPECT_GT(decoded, 0);  // some flips land in header words or text bytes
}

// ---- Value rules --------------------------------------------------------------------------------

TEST(DjayValues, KeysAndBpms) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = INFINITY;
  // The accepted indexes are 0 to 23, as integers or as whole doubles such as 3.0. A fraction is
  // not rounded, true is not taken for 1, and the text "3" is not parsed.
  const std::vector<std::pair<Value, std::optional<std::string>>> keys = {
      {Value(std::int64_t{0}), "8B"}, {Value(std::int64_t{1}), "8A"},  {Value(std::int64_t{22}), "1B"},
      {Value(std::int64_t{23}), "1A"}, {Value(3.0), "3A"},             {Value(std::int64_t{24}), std::nullopt},
      {Value(std::int64_t{-1}), std::nullopt}, {Value(2.5), std::nullopt}, {Value(true), std::nullopt},
      {Value(nan), std::nullopt},      {Value(inf), std::nullopt},     {Value(std::string("3")), std::nullopt},
      {Value(std::monostate{}), std::nullopt}};
  for (const auto& [v, want] : keys) EXPECT_EQ(djay_vault::djay_key_to_camelot(v), want);
  // Both ends of the range, 20 and 300, are accepted, and a value outside it is dropped, not
  // clamped. As with keys, true and texts are no numbers.
  const std::vector<std::pair<Value, std::optional<double>>> bpms = {
      {Value(std::int64_t{20}), 20.0}, {Value(300.0), 300.0},        {Value(std::int64_t{128}), 128.0},
      {Value(127.96), 127.96},         {Value(19.999), std::nullopt}, {Value(300.5), std::nullopt},
      {Value(std::int64_t{0}), std::nullopt}, {Value(-120.0), std::nullopt}, {Value(nan), std::nullopt},
      {Value(inf), std::nullopt},      {Value(true), std::nullopt},  {Value(std::string("128")), std::nullopt},
      {Value(std::monostate{}), std::nullopt}};
  for (const auto& [v, want] : bpms) EXPECT_EQ(djay_vault::_bpm(v), want);
}

TEST(DjayValues, FileUris) {
  // The scheme and the host localhost match in any case, another host becomes a leading //host,
  // and a drive letter loses the slash before it. Percent escapes turn into raw bytes that need
  // not be UTF-8. A query, a fragment, an encoded zero byte, a relative path, a broken host or
  // another scheme gives no path.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///Users/dj/My%20Song.mp3", "/Users/dj/My Song.mp3"},
      {"FILE:///x.mp3", "/x.mp3"},
      {"file://LOCALHOST/Users/a.mp3", "/Users/a.mp3"},
      {"file:///C:/Music/a.mp3", "C:/Music/a.mp3"},
      {"file:///c:%5CMusic%5Ca.mp3", "c:\\Music\\a.mp3"},
      {"file://nas/music/a.mp3", "//nas/music/a.mp3"},
      {"file:///a%3Fb.mp3", "/a?b.mp3"},
      {"file:///a%FFb.mp3", "/a\xFF" "b.mp3"},  // the bytes the location percent-encodes
      {"file:///Canci%F3n.mp3", "/Canci\xF3n.mp3"},
      {"file:///Canci%C3%B3n.mp3", "/Canci\u00f3n.mp3"},
      {"file:///a.mp3?x=1", std::nullopt},
      {"file:///a.mp3#t", std::nullopt},
      {"file:///a%00b.mp3", std::nullopt},
      {"file:relative/a.mp3", std::nullopt},
      {"file:", std::nullopt},
      {"file://[nas/a.mp3", std::nullopt},
      {"smb://nas/music/a.mp3", std::nullopt},
      {"/Users/a.mp3", std::nullopt},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(djay_vault::_file_path(uri), want) << uri;
  // A value that is not a text gives no path and does not throw.
  EXPECT_EQ(djay_vault::_file_path(djay_vault::ArchiveValue{1.0}), std::nullopt);
}

TEST(DjayValues, SkippedCountsAndRecords) {
  djay_vault::_SkippedRecords s;
  EXPECT_EQ(s.decoded, 0);
  s.note("malformed");
  s.note("malformed");
  s.note("unsupported_schema");
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(s.reasons, (Counts{{"malformed", 2}, {"unsupported_schema", 1}}));
  djay_vault::DjayRecords r({deckbridge::ConnectorRecord{"/a.mp3"}}, s.reasons);
  // The records were built from the counts as they stood before this call, so the new reason must
  // not appear in r.skipped().
  s.note("x");
  EXPECT_EQ(r.skipped(), (Counts{{"malformed", 2}, {"unsupported_schema", 1}}));
  EXPECT_EQ(r.size(), 1u);
  // With equal counts the entry listed first wins, although malformed comes first in the alphabet.
  EXPECT_EQ(djay_vault::most_frequent_code({{"unsupported_schema", 2}, {"malformed", 2}}), "unsupported_schema");
  EXPECT_EQ(djay_vault::most_frequent_code({{"unsupported_schema", 1}, {"malformed", 3}}), "malformed");
}

TEST(DjayValues, TitleIdentity) {
  const std::string song = df::title_identity("song", "dj x", 215);
  // All three durations become 215 seconds: adding 0.5 and rounding down takes 215.4, 215.0 and
  // 214.5 to 215. In the next check 214.49 becomes 214.99 and so 214.
  for (double d : {215.4, 215.0, 214.5}) EXPECT_EQ(djay_vault::djay_title_id("Song", "DJ X", d), song);
  EXPECT_EQ(djay_vault::djay_title_id("Song", "DJ X", 214.49), df::title_identity("song", "dj x", 214));
  EXPECT_EQ(djay_vault::djay_title_id("SONG", "dj X", 215), song);
  // Case is ignored but spaces are not trimmed, so a trailing space makes another identity.
  EXPECT_NE(djay_vault::djay_title_id("Song ", "DJ X", 215), song);
  // Lower-casing, not folding: sharp s stays; NFD differs from NFC.
  EXPECT_EQ(djay_vault::djay_title_id("STRAẞE", "", 1), djay_vault::djay_title_id("straße", "", 1));
  EXPECT_NE(djay_vault::djay_title_id("caf\xC3\xA9", "", 1), djay_vault::djay_title_id("cafe\xCC\x81", "", 1));
  // 0.3 is above zero and so accepted, although it rounds to 0 seconds. The zero test applies to
  // the duration before rounding, as the next line shows with 0.0 itself.
  EXPECT_EQ(djay_vault::djay_title_id("Song", "", 0.3), df::title_identity("song", "", 0));
  for (double bad : {0.0, -1.0, std::nan(""), double(INFINITY)}) EXPECT_EQ(djay_vault::djay_title_id("Song", "A", bad), std::nullopt);
  EXPECT_EQ(djay_vault::djay_title_id("", "A", 10), std::nullopt);
  // The zero byte is built with a count because a string made from the literal "\0" would be empty
  // and would test nothing.
  for (const std::string& c : std::vector<std::string>{"\t", "\n", "\r", std::string(1, '\0')}) {
    EXPECT_EQ(djay_vault::djay_title_id("a" + c, "A", 10), std::nullopt);
    EXPECT_EQ(djay_vault::djay_title_id("a", "A" + c, 10), std::nullopt);
  }
  EXPECT_EQ(djay_vault::djay_title_id("a\xff", "A", 10), std::nullopt);
  const djay_vault::ArchiveValue num{1.0}, txt{std::make_shared<const std::string>("215")};
  EXPECT_EQ(djay_vault::djay_title_id(&txt, &txt, &txt), std::nullopt);  // a text is no duration
  EXPECT_EQ(djay_vault::djay_title_id(&num, &txt, &num), std::nullopt);
}

// ---- Library reading ------------------------------------------------------------------------------

struct DjayHome {
  // dir has to stay above db: members are initialised in the order of declaration, and the path of
  // db is built from dir.
  TempDir dir;
  fs::path db = dir.path() / "djay Media Library.djayMediaLibrary" / "MediaLibrary.db";
  DjayHome() { fs::create_directories(db.parent_path()); }
  // Creates a real file of one byte, so that its path exists when the library is read. The /m/
  // paths used in other rows are only names.
  fs::path music(const std::string& name) const {
    const fs::path p = dir.path() / "Music" / name;
    fs::create_directories(p.parent_path());
    audio_fixtures::write_file(p, "x");
    return p;
  }
  // Nothing is percent-encoded, so this suits only paths without characters such as %, ? or #,
  // which have a meaning in a URI.
  std::string uri(const fs::path& p) const { return "file://" + p.string(); }
};

using Counts = std::vector<std::pair<std::string, std::int64_t>>;

TEST(DjaySchema, RequiredTablesAndColumns) {
  DjayHome h;
  const std::string good =
      "CREATE TABLE database2(rowid INTEGER PRIMARY KEY, collection, key, data, extra);"
      "CREATE TABLE secondaryIndex_mediaItemAnalyzedDataIndex(rowid INTEGER PRIMARY KEY, bpm, manualBPM,"
      " keySignatureIndex);CREATE TABLE other(x);";
  // Extra tables and columns are accepted. Refused are a missing table or column, a table name in
  // another case, a rowid that is only implicit, and a view in place of the table.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good, "ok"},
      {"", "unsupported_schema"},
      {"CREATE TABLE database2(rowid INTEGER PRIMARY KEY, collection, key, data);", "unsupported_schema"},
      {"CREATE TABLE database2(rowid INTEGER PRIMARY KEY, collection, key);"
       "CREATE TABLE secondaryIndex_mediaItemAnalyzedDataIndex(rowid, bpm, manualBPM, keySignatureIndex);",
       "unsupported_schema"},
      {"CREATE TABLE database2(rowid INTEGER PRIMARY KEY, collection, key, data);"
       "CREATE TABLE secondaryIndex_mediaItemAnalyzedDataIndex(rowid, bpm, manualBPM);",
       "unsupported_schema"},
      {"CREATE TABLE Database2(rowid INTEGER PRIMARY KEY, collection, key, data);"
       "CREATE TABLE secondaryIndex_mediaItemAnalyzedDataIndex(rowid, bpm, manualBPM, keySignatureIndex);",
       "unsupported_schema"},
      {"CREATE TABLE database2(collection, key, data);"  // implicit rowid only
       "CREATE TABLE secondaryIndex_mediaItemAnalyzedDataIndex(rowid, bpm, manualBPM, keySignatureIndex);",
       "unsupported_schema"},
      {"CREATE TABLE t(rowid, collection, key, data); CREATE VIEW database2 AS SELECT * FROM t;"
       "CREATE TABLE secondaryIndex_mediaItemAnalyzedDataIndex(rowid, bpm, manualBPM, keySignatureIndex);",
       "unsupported_schema"},
  };
  for (const auto& [sql, want] : cases) {
    library_fixtures::make_sqlite(h.db, sql + "SELECT 1;");
    auto db = deckshelf::open_readonly_sqlite(h.db);
    std::set<std::string> tables;
    EXPECT_EQ(code_of([&] { tables = djay_vault::_validate_schema(db.get()); }), want) << sql;
    if (want == "ok") {
      // The set that comes back also names tables the reader does not require.
      EXPECT_TRUE(tables.count("other"));
    }
    // The loader and the probe must give the same code as the schema check, including "ok" when
    // the tables are there but hold no rows.
    EXPECT_EQ(code_of([&] { djay_vault::load_djay_records(h.db); }), want);
    EXPECT_EQ(code_of([&] { djay_vault::probe_djay_readiness(h.db); }), want);
  }
}

TEST(DjayRecords, LoadsValuesPathsAndCounts) {
  DjayHome h;
  const fs::path a = h.music("a.mp3"), b = h.music("b.mp3");
  {
    // The arguments of track after the key are the analysed BPM, the analysed manual BPM, the key
    // index and the location blob.
    df::Library lib(h.db);
    // BPM from the user's manual value, then the analysed manual value, then the analysed value.
    lib.track("t1", df::real(125), df::real(126), df::integer(0), df::location("t1", {h.uri(a)}));
    // t1 now has all three BPMs, 128, 126 and 125, and must load with 128. t2 has no user value
    // and loads with 126.
    lib.user_bpm("t1", df::real(128));
    lib.track("t2", df::real(125), df::real(126), df::null(), df::location("t2", {h.uri(b)}));
    lib.track("t3", df::real(125), df::null(), df::integer(23), df::location("t3", {"file:///m/c.mp3", "https://x/y"}));
    // A user manual BPM of 0 leaves no BPM but the key stays.
    lib.track("t4", df::real(125), df::null(), df::integer(5), df::location("t4", {"file:///m/d.mp3"}));
    // The 0 is still the user's value, so it hides the analysed 125 instead of falling back to it.
    // The record is kept for its key alone.
    lib.user_bpm("t4", df::integer(0));
    // Neither BPM nor key: decoded, no record, nothing counted.
    lib.track("t5", df::real(5), df::null(), df::null(), df::location("t5", {"file:///m/e.mp3"}));
    // Refused rows: undecodable, wrong uuid, text URIs, NULL data.
    lib.track("t6", df::real(120), df::null(), df::null(), std::string("TSAF garbage"));
    lib.track("t7", df::real(120), df::null(), df::null(), df::location("other", {"file:///m/f.mp3"}));
    lib.track("t8", df::real(120), df::null(), df::null(),
              df::archive(df::object("ADCMediaItemLocation", {{"uuid", df::text("t8")}, {"sourceURIs", df::text("x")}})));
    lib.add("localMediaItemLocations", "t9", std::nullopt);
    lib.track("t9", df::real(120), df::null(), df::null(), std::nullopt);
    // A location without sourceURIs, and one without analysed data.
    lib.track("t10", df::real(120), df::null(), df::null(),
              df::archive(df::object("ADCMediaItemLocation", {{"uuid", df::text("t10")}})));
    // Without analysed data this location gives no record and is not counted as skipped.
    lib.add("localMediaItemLocations", "t11", df::location("t11", {"file:///m/g.mp3"}));
    // Two URIs resolving to one file give one record.
    lib.track("t12", df::real(100), df::null(), df::null(),
              df::location("t12", {"file:///m/h.mp3", "file://localhost/m/h.mp3"}));
  }
  // Taken after the database is written and checked after the load, so that a change to the
  // library folder made by reading it fails the test.
  LibraryGuard guard(h.db.parent_path());
  const djay_vault::DjayRecords got = djay_vault::load_djay_records(h.db);
  guard.expect_unchanged();
  // The five are t1, t2, t3, t4 and t12, in the order they were added. t3 gives one record, since
  // its https address is no file path.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].path, a.string());
  EXPECT_EQ(got[0].bpm, 128.0);
  EXPECT_EQ(got[0].camelot, "8B");
  EXPECT_EQ(got[0].bpm_source, "djay-vault");
  EXPECT_EQ(got[0].key_source, "djay-vault");
  EXPECT_EQ(got[1].bpm, 126.0);
  EXPECT_EQ(got[1].camelot, std::nullopt);
  EXPECT_EQ(got[1].key_source, std::nullopt);
  EXPECT_EQ(got[2].path, "/m/c.mp3");
  EXPECT_EQ(got[2].bpm, 125.0);
  EXPECT_EQ(got[3].path, "/m/d.mp3");
  EXPECT_EQ(got[3].bpm, std::nullopt);
  EXPECT_EQ(got[3].bpm_source, std::nullopt);
  EXPECT_EQ(got[3].camelot, "10A");
  EXPECT_EQ(got[4].path, "/m/h.mp3");
  // The four are t6 to t9. t10, which has no sourceURIs, is not among them: here that counts as
  // having no path, not as damage.
  EXPECT_EQ(got.skipped(), (Counts{{"malformed", 4}}));
  EXPECT_FALSE(got[0].size_bytes || got[0].duration_ms || got[0].bpm_alt || !got[0].bpm_dependencies.empty());
}

TEST(DjayRecords, DuplicatePathsFold) {
  DjayHome h;
  {
    df::Library lib(h.db);
    // w1 and w2 name one Windows path, since drive paths are compared without regard to case or
    // slash direction. Their BPMs, 120 and 121, disagree, so neither gives a record.
    lib.track("w1", df::real(120), df::null(), df::null(), df::location("w1", {"file:///C:/Music/A.mp3"}));
    lib.track("w2", df::real(121), df::null(), df::null(), df::location("w2", {"file:///c:%5Cmusic%5Ca.mp3"}));
    lib.track("s1", df::real(100), df::null(), df::null(), df::location("s1", {"file:///C:/Set/x.mp3"}));
    lib.track("p1", df::real(90), df::null(), df::null(), df::location("p1", {"file:///m/Case.mp3"}));
    // Same path and same BPM as s1, so the two fold into one record without a conflict.
    lib.track("s2", df::real(100), df::null(), df::null(), df::location("s2", {"file:///c:/set/X.mp3"}));
    lib.track("p2", df::real(91), df::null(), df::null(), df::location("p2", {"file:///m/case.mp3"}));
  }
  const auto got = djay_vault::load_djay_records(h.db);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "c:/set/X.mp3");  // the later text, at the earlier place
  EXPECT_EQ(got[1].path, "/m/Case.mp3");   // POSIX case counts
  EXPECT_EQ(got[2].path, "/m/case.mp3");
  // The pair w1 and w2 counts once, not once for each row.
  EXPECT_EQ(got.skipped(), (Counts{{"conflicting_duplicate", 1}}));
}

TEST(DjayRecords, AllRowsRefusedFailsWithMostCountedCode) {
  DjayHome h;
  {
    df::Library lib(h.db);
    std::string wrong_magic = df::location("x", {});
    // Changes a byte of the magic, so that these rows are unsupported_schema, whereas the
    // three-byte "bad" is too short and is malformed.
    wrong_magic[6] = 2;
    for (int i = 0; i < 3; ++i) lib.track("m" + std::to_string(i), df::real(120), df::null(), df::null(), std::string("bad"));
    for (int i = 0; i < 3; ++i) lib.track("u" + std::to_string(i), df::real(120), df::null(), df::null(), wrong_magic);
  }
  // Both codes occur three times, and malformed wins because its rows come first.
  EXPECT_EQ(code_of([&] { djay_vault::load_djay_records(h.db); }), "malformed");
  EXPECT_EQ(code_of([&] { djay_vault::probe_djay_readiness(h.db); }), "malformed");
  // One accepted row (even one without values) keeps the load going.
  {
    df::Library lib(h.db);
    // This row decodes but has a BPM below 20 and no URIs. It gives no record, yet being accepted
    // is enough for the load to return instead of throwing.
    lib.track("ok", df::real(1), df::null(), df::null(), df::location("ok", {}));
    for (int i = 0; i < 3; ++i) lib.track("m" + std::to_string(i), df::real(120), df::null(), df::null(), std::string("bad"));
  }
  const auto got = djay_vault::load_djay_records(h.db);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(got.skipped(), (Counts{{"malformed", 3}}));
  // The probe's count includes the refused rows: one accepted and three bad make four.
  EXPECT_EQ(djay_vault::probe_djay_readiness(h.db), (std::pair<std::int64_t, bool>{4, true}));
}

TEST(DjayRecords, UserIndexVariants) {
  DjayHome h;
  {
    df::Library lib(h.db, false);
    lib.track("t", df::real(120), df::null(), df::integer(2), df::location("t", {"file:///m/a.mp3"}));
  }
  // The library has no table of user values here, and the analysed BPM is used.
  EXPECT_EQ(djay_vault::load_djay_records(h.db)[0].bpm, 120.0);
  {
    df::Library lib(h.db, false);
    // A user table that exists without the columns the reader needs is an error, unlike a table
    // that is absent.
    lib.exec("CREATE TABLE secondaryIndex_mediaItemUserDataIndex(rowid INTEGER PRIMARY KEY, other REAL);");
  }
  EXPECT_EQ(code_of([&] { djay_vault::load_djay_records(h.db); }), "unsupported_schema");
  // An empty library gives nothing and counts nothing.
  { df::Library lib(h.db); }
  const auto empty = djay_vault::load_djay_records(h.db);
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.skipped().empty());
  EXPECT_EQ(djay_vault::probe_djay_readiness(h.db), (std::pair<std::int64_t, bool>{0, false}));
}

TEST(DjayRecords, RowLimits) {
  DjayHome h;
  {
    df::Library lib(h.db);
    // Fills the library to exactly the limit. The rows decode, but their URI lists are empty, so
    // even those with a user BPM give no record and the load returns an empty result.
    for (std::int64_t i = 0; i < djay_vault::MAX_RECORDS; ++i) {
      const std::string key = std::to_string(i);
      lib.track(key, df::null(), df::null(), df::null(), df::location(key, {}));
      if (i < djay_vault::MAX_RECORDS / 2) lib.user_bpm(key, df::real(120));
    }
  }
  EXPECT_TRUE(djay_vault::load_djay_records(h.db).empty());
  EXPECT_EQ(djay_vault::probe_djay_readiness(h.db), (std::pair<std::int64_t, bool>{djay_vault::MAX_RECORDS, true}));
  {
    // The rows written above stay in the file, so this adds the one row that goes over the limit.
    df::Library lib(h.db, true, true);
    lib.track("last", df::null(), df::null(), df::null(), df::location("last", {}));
  }
  EXPECT_EQ(code_of([&] { djay_vault::load_djay_records(h.db); }), "unsupported_schema");
  EXPECT_EQ(code_of([&] { djay_vault::probe_djay_readiness(h.db); }), "unsupported_schema");
}

TEST(DjayRecords, ManualBpmLimit) {
  DjayHome h;
  {
    df::Library lib(h.db);
    lib.track("t", df::real(120), df::null(), df::null(), df::location("t", {"file:///m/a.mp3"}));
    // Writes MAX_RECORDS + 1 user values beside a single track. None of their keys matches it, so
    // the limit must hold for the user rows by themselves.
    for (std::int64_t i = 0; i <= djay_vault::MAX_RECORDS; ++i) lib.user_bpm(std::to_string(i), df::real(120));
  }
  EXPECT_EQ(code_of([&] { djay_vault::load_djay_records(h.db); }), "unsupported_schema");
}

// A WAV file of exact length with a title and, optionally, an artist tag.
fs::path tagged_wav(const fs::path& file, double seconds, const std::string& title,
                    const std::optional<std::string>& artist) {
  fs::create_directories(file.parent_path());
  // The length is given in samples at 8000 per second, so 3.2 seconds are 25600. Rounding keeps a
  // product just below a whole number from losing a sample.
  tagfixtures::write_silent_wav(file, 8000, static_cast<std::uint32_t>(std::lround(seconds * 8000)));
  tagfixtures::edit_id3v2(file, [&](TagLib::ID3v2::Tag& tag) {
    tagfixtures::add_text_frame(tag, "TIT2", {title});
    // Without an artist the frame is left out altogether, which is not the same as writing an
    // empty one.
    if (artist) tagfixtures::add_text_frame(tag, "TPE1", {*artist});
  });
  return file;
}

TEST(DjayTitleIdentity, MatchesUnlocatedTracks) {
  DjayHome h;
  const fs::path music = h.dir.path() / "Music";
  const fs::path a = tagged_wav(music / "a.wav", 3.2, "Song", std::string("DJ X"));
  const fs::path b = tagged_wav(music / "b.wav", 4.0, "Untitled", std::nullopt);
  const fs::path c1 = tagged_wav(music / "c1.wav", 5.0, "Twin", std::string("Y"));
  const fs::path c2 = tagged_wav(music / "c2.wav", 5.0, "Twin", std::string("Y"));
  const fs::path far = tagged_wav(music / "far.wav", 6.3, "Far", std::string("Z"));
  const fs::path bad = tagged_wav(music / "bad.wav", 7.0, "Bad", std::string("Z"));
  const fs::path notag = music / "plain.wav";
  tagfixtures::write_silent_wav(notag, 8000, 8000);
  const std::string ida = df::title_identity("song", "dj x", 3.2), idb = df::title_identity("untitled", "", 4.0),
                    idc = df::title_identity("twin", "y", 5.0), idf = df::title_identity("far", "z", 6.3),
                    idbad = df::title_identity("bad", "z", 7.0);
  {
    df::Library lib(h.db);
    lib.track(ida, df::real(125), df::real(126), df::integer(8), std::nullopt);
    lib.user_bpm(ida, df::real(128));
    // The stored 3.3 and the file's 3.2 seconds both round to 3, so the identities agree, and they
    // are 0.1 apart, within the tolerance.
    lib.add("mediaItemTitleIDs", ida, df::title_id(ida, "Song", "DJ X", 3.3));
    lib.track(idb, df::null(), df::null(), df::integer(1), std::nullopt);
    lib.add("mediaItemTitleIDs", idb, df::title_id(idb, "Untitled", std::nullopt, 3.75));  // exactly 0.25 off
    lib.track(idc, df::real(100), df::null(), df::null(), std::nullopt);
    // c1.wav and c2.wav have the same title, artist and length. The item could be either file, so
    // neither gets a record.
    lib.add("mediaItemTitleIDs", idc, df::title_id(idc, "Twin", "Y", 5.0));
    lib.track(idf, df::real(100), df::null(), df::null(), std::nullopt);
    // Both 6.0 and 6.3 round to 6, so the identity matches and only the comparison of the
    // unrounded durations refuses it.
    lib.add("mediaItemTitleIDs", idf, df::title_id(idf, "Far", "Z", 6.0));  // 0.3 off
    lib.track(idbad, df::real(100), df::null(), df::null(), std::nullopt);
    lib.add("mediaItemTitleIDs", idbad, std::string("not an archive"));
  }
  LibraryGuard guard(h.db.parent_path());
  // a.wav is listed in two spellings. They must count as one file, not as two candidates like the
  // twins.
  const std::vector<std::string> files = {a.string(), (music / "." / "a.wav").string(), b.string(), c1.string(),
                                          c2.string(), far.string(), bad.string(), notag.string(),
                                          (music / "missing.wav").string()};
  const auto got = djay_vault::load_djay_records(h.db, files);
  guard.expect_unchanged();
  ASSERT_EQ(got.size(), 2u);
  // The test does not rely on the order of the two records. It tells them apart by key: index 8 of
  // a.wav reads as 12B.
  const bool a_first = got[0].camelot == "12B";
  const auto& ra = got[a_first ? 0 : 1];
  const auto& rb = got[a_first ? 1 : 0];
  EXPECT_EQ(ra.path, (music / "." / "a.wav").string());  // the form given last
  EXPECT_EQ(ra.bpm, 128.0);
  EXPECT_EQ(ra.camelot, "12B");
  EXPECT_EQ(rb.path, b.string());
  EXPECT_EQ(rb.bpm, std::nullopt);
  EXPECT_EQ(rb.camelot, "8A");
  EXPECT_EQ(rb.key_source, "djay-vault");
  // Only the undecodable record is counted. The twins and the file that is 0.3 seconds off are
  // left out without a count.
  EXPECT_EQ(got.skipped(), (Counts{{"malformed", 1}}));
  EXPECT_TRUE(djay_vault::load_djay_records(h.db).empty());  // no requested files, no identity query

  // A file without a title, a missing file and a directory all give no identity instead of an
  // error.
  EXPECT_EQ(djay_vault::_read_file_identity(notag.string()), std::nullopt);
  EXPECT_EQ(djay_vault::_read_file_identity((music / "missing.wav").string()), std::nullopt);
  EXPECT_EQ(djay_vault::_read_file_identity(music.string()), std::nullopt);
}

TEST(DjayTitleIdentity, StoredRecordMustReproduceItsKey) {
  DjayHome h;
  const fs::path a = tagged_wav(h.dir.path() / "a.wav", 3.0, "Song", std::string("A"));
  const std::string id = df::title_identity("song", "a", 3.0);
  // The first record names another item. The second has artist B, so the identity worked out from
  // its fields is not the key it is stored under. Both are passed over without being counted.
  for (const std::string& record : {df::title_id("other", "Song", "A", 3.0), df::title_id(id, "Song", "B", 3.0)}) {
    {
      df::Library lib(h.db);
      lib.track(id, df::real(120), df::null(), df::null(), std::nullopt);
      lib.add("mediaItemTitleIDs", id, record);
    }
    const auto got = djay_vault::load_djay_records(h.db, {a.string()});
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(got.skipped().empty());
  }
  // A title identity whose item also has a stored location is not matched here.
  {
    df::Library lib(h.db);
    lib.track(id, df::real(120), df::null(), df::null(), std::nullopt);
    lib.add("mediaItemTitleIDs", id, df::title_id(id, "Song", "A", 3.0));
    // The location does not have to be readable: a row under this key is enough to keep the title
    // match from being used.
    lib.add("globalMediaItemLocations", id, std::string("x"));
  }
  EXPECT_TRUE(djay_vault::load_djay_records(h.db, {a.string()}).empty());
}

TEST(DjayProbe, SampleRules) {
  DjayHome h;
  {
    df::Library lib(h.db);
    lib.track("u1", df::real(120), df::null(), df::null(), df::location("other", {}));
    lib.track("u2", df::real(120), df::null(), df::null(),
              df::archive(df::object("ADCMediaItemLocation", {{"uuid", df::text("u2")}})));  // no sourceURIs
    lib.track("n1", df::real(120), df::null(), df::null(), std::nullopt);  // analysed, never sampled
    lib.add("localMediaItemLocations", "x", std::string("bad"));  // no analysed data: never sampled
  }
  // Only u1 and u2 are sampled and both are refused. The probe does not accept a location without
  // sourceURIs, although the loader does not count one as skipped.
  EXPECT_EQ(code_of([&] { djay_vault::probe_djay_readiness(h.db); }), "malformed");
  // 63 refused and one accepted sample pass; rows after the 64th are never decoded.
  {
    df::Library lib(h.db);
    for (int i = 0; i < 63; ++i) lib.track("r" + std::to_string(i), df::null(), df::null(), df::null(), std::string("bad"));
    lib.track("good", df::null(), df::null(), df::null(), df::location("good", {}));
    lib.track("late", df::null(), df::null(), df::null(), std::string("bad"));
  }
  LibraryGuard guard(h.db.parent_path());
  // The accepted row is the 64th, the last one sampled. The count of 65 still includes the row
  // after it.
  EXPECT_EQ(djay_vault::probe_djay_readiness(h.db), (std::pair<std::int64_t, bool>{65, true}));
  guard.expect_unchanged();
  // Ties go to the code seen first.
  std::string wrong_magic = df::location("x", {});
  wrong_magic[6] = 2;
  // The first list has two of each code, so the earlier unsupported_schema wins. In the second
  // malformed leads by three to one, although it comes later.
  for (const auto& [blobs, want] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{wrong_magic, "bad", "bad", wrong_magic}, "unsupported_schema"},
           {{wrong_magic, "bad", "bad", "bad"}, "malformed"}}) {
    {
      df::Library lib(h.db);
      for (std::size_t i = 0; i < blobs.size(); ++i) {
        lib.track("k" + std::to_string(i), df::null(), df::null(), df::null(), blobs[i]);
      }
    }
    EXPECT_EQ(code_of([&] { djay_vault::probe_djay_readiness(h.db); }), want);
  }
}

TEST(DjayVault, BoundIntoConnectorLayer) {
  DjayHome h;
  {
    df::Library lib(h.db);
    lib.track("t", df::real(120), df::null(), df::null(), df::location("t", {"file:///m/a.mp3"}));
    lib.track("u", df::real(120), df::null(), df::null(), std::string("bad"));
  }
  const auto r = deckbridge::readers();
  // Both functions must be set before they are called below, so the test stops here if one is
  // empty.
  ASSERT_TRUE(r.load_djay_records && r.probe_djay_readiness);
  const auto got = r.load_djay_records(h.db, {});
  ASSERT_EQ(got.records.size(), 1u);
  // In the connector layer the counts are a map, so the order in which the codes were seen is no
  // longer kept.
  EXPECT_EQ(got.skipped, (std::map<std::string, std::int64_t>{{"malformed", 1}}));
  const auto snap = deckbridge::DjayAdapter().load(deckbridge::Lease(deckbridge::ConnectorLease{"djay", h.db}));
  EXPECT_EQ(snap.records().size(), 1u);
  // The row that could not be decoded does not fail the load; it shows up as a number in the
  // snapshot.
  EXPECT_EQ(snap.performance().records_undecodable, 1);
  const auto status = deckbridge::connector_status("djay", {}, std::vector<fs::path>{h.db});
  EXPECT_EQ(status["state"], "ready");
  // track_count comes to 2 because it includes the bad row, while the load gives one record.
  EXPECT_EQ(status["track_count"], 2);
}

}  // namespace
