/*
 * Checks the tag metadata functions against tables of inputs and expected values. The text rules
 * (file names, numbers, Base64, labels) are called directly on strings. For the rest, a table row
 * describes an audio file; make_files builds the files of a table in a temporary folder, and
 * check_table then calls the reader on each path and compares the result with the row. Building
 * runs in a fixed order: audio first, then TagLib edits, then the rename. Expected values spell
 * the source labels out as text, so a changed label constant fails here. No test leaves state for
 * another.
 */
#include "tags/tagscope.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <ostream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil/tag_fixtures.hpp"

namespace tagscope {
// Readable failure messages.
void PrintTo(const MetadataTriple& t, std::ostream* os) {
  *os << "(" << (t.bpm ? std::to_string(*t.bpm) : "-") << ", " << t.camelot.value_or("-") << ", "
      << t.source.value_or("-") << ")";
}
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stay in namespace
// tagscope with their types; in the unnamed namespace below they would not be found.
// std::to_string writes six decimals, so a level of 7.2 is printed as 7.200000.
void PrintTo(const EnergyReading& r, std::ostream* os) {
  *os << "(" << (r.level ? std::to_string(*r.level) : "-") << ", " << r.source.value_or("-") << ")";
}
}  // namespace tagscope

namespace {

namespace fs = std::filesystem;
using tagfixtures::TempDir;
using tagscope::EnergyReading;
using tagscope::MetadataTriple;
using tagscope::TagSnapshot;
using Id3 = TagLib::ID3v2::Tag;

// Stands for an absent value in the tables. EXPECT_EQ against it passes only for an empty
// optional, so a result of 0 or "" would still fail.
constexpr auto kNone = std::nullopt;

// The label is set even when bpm is absent, because a code alone is a valid result. A name that
// yields nothing is written as {} in the tables, with no label either.
MetadataTriple from_name(std::optional<int> bpm, std::optional<std::string> code) {
  return {bpm, std::move(code), "nombre"};
}
// Unlike a file name, tags may give a tempo without a key, so either argument may be absent here.
MetadataTriple from_tags(std::optional<int> bpm, std::optional<std::string> code) {
  return {bpm, std::move(code), "tags"};
}
// Level and label are always set together; rows that expect no energy use an empty EnergyReading
// instead.
EnergyReading energy(double level, std::string source) { return {level, std::move(source)}; }

// Turns a tempo text into a case name: "127.5" becomes "127_5".
std::string name_of(std::string s) {
  for (char& c : s) {
    // std::isalnum is undefined for negative values, which a plain char can hold, hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

// ---- file names ------------------------------------------------------------------------

struct NameCase {
  // Passed to the function as it stands: no folder or extension is removed first.
  std::string stem;
  MetadataTriple expected;
};

TEST(FileNameTest, Examples) {
  // A tempo outside 60..200 is dropped but the code stays: "50 - 8A" gives only 8A. A code is
  // needed for any result, so "Artist - Title 128" gives nothing. Underscore and É count as word
  // characters, so neither "Track_8A_128" nor "É8A 124" holds 8A as a word of its own. In "8A - 99
  // Problems 128" the tempo right after the code wins over the later one. The "\xff" literal is
  // split from "128" because a hex escape would otherwise take in the digits after it.
  const std::vector<NameCase> cases = {
      {"128 - 8A - Artist - Title", from_name(128, "8A")},
      {"8a \u2013 124 \u2013 Title", from_name(124, "8A")},
      {"12B-200-Title", from_name(200, "12B")},
      {"  095 - 3b - x", from_name(95, "3B")},
      {"50 - 8A - Title", from_name(kNone, "8A")},
      {"201 - 8A - Title", from_name(kNone, "8A")},
      {"Artist - Title (8A) 126", from_name(126, "8A")},
      {"128.5 - 8A - Title", from_name(128, "8A")},
      {"8A - 99 Problems 128", from_name(99, "8A")},
      {"Track_8A_128", {}},
      {"Artist - Title 128", {}},
      {"13A - 128 - Title", {}},
      {"Artist 1999 - 8A", from_name(kNone, "8A")},
      {"Remix Part 2b", from_name(kNone, "2B")},
      {"Artist - Title (Am)", {}},
      {"", {}},
      // Unicode digits, white space and word characters.
      {"\u0661\u0662\u0668 - 8A - Title", from_name(128, "8A")},
      {"\u3000128\u00a0-\u00a08A - Title", from_name(128, "8A")},
      {"Caf\u00e9 del Mar 8A 124", from_name(124, "8A")},
      {"\u00c98A 124", {}},
      {"Stra\u00dfe 124 8a", from_name(124, "8A")},
      {"12A", from_name(kNone, "12A")},
      // Bytes that are not UTF-8 are neither words nor digits.
      {"\xff" "128 - 8A - x", from_name(128, "8A")},
  };
  for (const auto& c : cases) {
    // The stem goes into the message because all rows share this one line, and it tells which row
    // failed.
    EXPECT_EQ(tagscope::extract_from_filename(c.stem), c.expected) << "stem: '" << c.stem << "'";
  }
}

TEST(FileNameTest, UnpacksIntoThreeValues) {
  // Structured bindings follow declaration order, so moving a member of MetadataTriple breaks this
  // test and the callers that unpack it.
  auto [bpm, code, source] = tagscope::extract_from_filename("8A - 128 - Title");
  EXPECT_EQ(bpm, 128);
  EXPECT_EQ(code, "8A");
  EXPECT_EQ(source, "nombre");
}

// ---- number and text rules ----------------------------------------------------------------

TEST(ParseTest, StandardAndRekordboxEnergy) {
  struct Case {
    std::string raw;
    std::optional<double> standard, rekordbox;
  };
  // The scale limits apply before rounding: 0.99 and 10.01 are refused although they would round
  // to 1.0 and 10.0. Exact ties go to the even digit (7.25 to 7.2, 7.75 to 7.8). 7.35 and 7.45 are
  // no ties: the nearest double lies just below 7.35 and just above 7.45, giving 7.3 and 7.5. The
  // rekordbox limit of 5 applies before doubling, so 5.5 has no value there, while 2.25 is doubled
  // first and gives exactly 4.5.
  const std::vector<Case> cases = {
      {" 7.25 ", 7.2, kNone}, {"7.75", 7.8, kNone},  {"10", 10.0, kNone},  {"10.01", kNone, kNone},
      {"0.99", kNone, kNone}, {"1", 1.0, 2.0},       {"7,5", kNone, kNone}, {"abc", kNone, kNone},
      {"7.35", 7.3, kNone},   {"7.45", 7.5, kNone},  {"1e1", 10.0, kNone}, {".5e1", 5.0, 10.0},
      {"nan", kNone, kNone},  {"inf", kNone, kNone}, {"", kNone, kNone},   {"5", 5.0, 10.0},
      {"5.5", 5.5, kNone},    {"2.25", 2.2, 4.5},    {"1.05", 1.1, 2.1},   {"0", kNone, kNone},
      {"\u0667", 7.0, kNone}, {"7 7", kNone, kNone}, {"0x7", kNone, kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagscope::parse_standard_energy(c.raw), c.standard) << "'" << c.raw << "'";
    EXPECT_EQ(tagscope::parse_rekordbox_energy(c.raw), c.rekordbox) << "'" << c.raw << "'";
  }
  // A number picks the double overload, which has to keep the same limits and rounding as the text
  // one. NaN needs a row because it compares false with both limits, so a test written as "below 1
  // or above 10" would let it through.
  EXPECT_EQ(tagscope::parse_standard_energy(7), 7.0);
  EXPECT_EQ(tagscope::parse_standard_energy(7.25), 7.2);
  EXPECT_EQ(tagscope::parse_standard_energy(std::nan("")), kNone);
  EXPECT_EQ(tagscope::parse_rekordbox_energy(2.5), 5.0);
}

TEST(ParseTest, BpmTextDurationAndBase64) {
  // Only the rounding is checked here; the accepted range belongs to the callers. 127.5 and 128.5
  // both become 128 because ties go to the even number. 59.5 becomes 60 and 200.5 becomes 200,
  // which brings both inside 60..200 once they are rounded.
  const std::vector<std::pair<std::string, std::optional<double>>> bpms = {
      {"127.5", 128.0}, {"128.5", 128.0}, {" 126 ", 126.0}, {"59.5", 60.0}, {"200.5", 200.0},
      {"128,0", kNone}, {"abc", kNone},   {"inf", kNone},   {"nan", kNone}, {"1e2", 100.0}};
  for (const auto& [text, expected] : bpms) EXPECT_EQ(tagscope::detail::parse_bpm_text(text), expected) << text;

  using tagscope::detail::duration_ms_from_seconds;
  // 215.3125 is exact in binary, so the product is exactly 215312.5 ms and the tie goes to the
  // even 215312. Rounding half up would give 215313.
  EXPECT_EQ(duration_ms_from_seconds(215.3125), 215312);
  EXPECT_EQ(duration_ms_from_seconds(180.0), 180000);
  EXPECT_EQ(duration_ms_from_seconds(0.0), kNone);
  EXPECT_EQ(duration_ms_from_seconds(-1.0), kNone);
  EXPECT_EQ(duration_ms_from_seconds(std::nan("")), kNone);
  EXPECT_EQ(duration_ms_from_seconds(INFINITY), kNone);

  using tagscope::detail::decode_base64_lenient;
  EXPECT_EQ(decode_base64_lenient("eyJrZXkiOiJHbSJ9"), R"({"key":"Gm"})");
  EXPECT_EQ(decode_base64_lenient("ey J\nrZXk*iOiJHbSJ9\n"), R"({"key":"Gm"})");  // stray characters dropped
  EXPECT_EQ(decode_base64_lenient("QQ=="), "A");
  EXPECT_EQ(decode_base64_lenient("QQ==QUJD"), "A");  // padding ends the data
  EXPECT_EQ(decode_base64_lenient("QUJD"), "ABC");
  // Four-character groups must be complete. "QQ" lacks both padding signs, "QQ=" lacks one, and
  // "QUJDQ" has a single character left after a full group, which cannot make up a byte.
  EXPECT_EQ(decode_base64_lenient("QQ"), kNone);
  EXPECT_EQ(decode_base64_lenient("QQ="), kNone);
  EXPECT_EQ(decode_base64_lenient("QUJDQ"), kNone);
}

TEST(ParseTest, EnergyLabelSource) {
  using tagscope::detail::energy_tag_source;
  // The label is searched for the words rather than compared whole, so the long MP4 item name
  // matches too. One space decides between the two conventions, and with them the scale:
  // "EnergyLevel" is the doubled 1..5 scale, "Energy Level" the plain 1..10 one. An underscore
  // matches neither and gives the plain "tag".
  EXPECT_EQ(energy_tag_source("EnergyLevel"), "rekordbox-tag");
  EXPECT_EQ(energy_tag_source("----:com.apple.iTunes:ENERGYLEVEL"), "rekordbox-tag");
  EXPECT_EQ(energy_tag_source("Energy Level"), "mixedinkey");
  EXPECT_EQ(energy_tag_source("ENERGY"), "tag");
  EXPECT_EQ(energy_tag_source("energy_level"), "tag");
}

// ---- files with tags ---------------------------------------------------------------------

using Writer = std::function<void(const fs::path&)>;

// A test file: made by ffmpeg (with its own tags when `ffmpeg` is not empty,
// else a tag-free copy), then tagged with TagLib when `taglib` is set, and
// stored under `name` (which may carry another extension than the content).
struct FixtureFile {
  // Holds the leading dot, as it is appended directly to "made". The tables fill this struct by
  // position, so the order of the members must not change.
  std::string ext;
  tagfixtures::Metadata ffmpeg;
  Writer taglib;
  // Extra arguments are used only when the ffmpeg metadata is not empty; a plain copy ignores
  // them.
  std::vector<std::string> ffmpeg_args;
  std::string name;
};

// Makes every file of a table in a folder of its own under `dir`, with one
// ffmpeg run for all the files that carry ffmpeg tags.
std::vector<fs::path> make_files(const TempDir& dir, const std::vector<const FixtureFile*>& plans) {
  // Result i belongs to plan i, and check_table relies on that to pair files with cases. A folder
  // named after the index keeps files apart that would otherwise share a name, such as two ".mp3"
  // rows.
  std::vector<fs::path> made;
  std::vector<tagfixtures::AudioOut> by_ffmpeg;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    const fs::path folder = dir.file(std::to_string(i));
    fs::create_directory(folder);
    made.push_back(folder / ("made" + plans[i]->ext));
    if (plans[i]->ffmpeg.empty()) {
      tagfixtures::copy_plain_audio(plans[i]->ext, made.back());
    } else {
      by_ffmpeg.push_back({made.back(), plans[i]->ffmpeg, plans[i]->ffmpeg_args});
    }
  }
  // The files queued above do not exist until this call returns, so tagging has to wait for a
  // second loop.
  tagfixtures::make_audio(by_ffmpeg);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i]->taglib) plans[i]->taglib(made[i]);
    // Renaming comes last, so that the TagLib writer still works on a path whose extension fits
    // the content.
    if (!plans[i]->name.empty()) {
      const fs::path renamed = made[i].parent_path() / plans[i]->name;
      fs::rename(made[i], renamed);
      made[i] = renamed;
    }
  }
  return made;
}

// front() is copied into the returned path before the temporary vector goes away. The plan is only
// pointed to during the call, so callers may pass a temporary.
fs::path make_file(const TempDir& dir, const FixtureFile& plan) { return make_files(dir, {&plan}).front(); }

// The edit is captured by value because it runs much later, in make_files, when the function that
// built the table has already returned.
Writer id3(std::function<void(Id3&)> edit) {
  return [edit](const fs::path& p) { tagfixtures::edit_id3v2(p, edit); };
}

Writer xiph(std::vector<std::pair<std::string, std::string>> fields) {
  return [fields](const fs::path& p) {
    tagfixtures::edit_xiph(p, [&](TagLib::Ogg::XiphComment& x) {
      // The last argument, false, tells TagLib to add the value beside those already there.
      // Replacing would leave a single COMMENT value, and the case with two of them could no
      // longer be built.
      for (const auto& [k, v] : fields) x.addField(k, tagfixtures::u8(v), false);
    });
  };
}

Writer mp4(std::function<void(TagLib::MP4::Tag&)> edit) {
  return [edit](const fs::path& p) { tagfixtures::edit_mp4(p, edit); };
}

FixtureFile mp3(std::function<void(Id3&)> edit) { return {".mp3", {}, id3(std::move(edit)), {}, {}}; }

// An MP3 with a title (so that its normalised view is not empty) and the
// frames `edit` adds.
FixtureFile titled_mp3(std::function<void(Id3&)> edit) {
  // The title goes in before the edit runs. It is neither a tempo, a key nor an energy, so it adds
  // nothing to the expected values.
  return mp3([edit](Id3& t) {
    tagfixtures::add_text_frame(t, "TIT2", {"\u00d1and\u00fa \u2603"});
    edit(t);
  });
}

// Builds the payload of an attached object: JSON text in Base64.
std::string mik_object(const std::string& json) { return tagfixtures::base64(json); }

// ---- BPM and key from tags -------------------------------------------------------------------

struct TagsCase {
  std::string name;
  FixtureFile file;
  MetadataTriple expected;
};

// Makes the files of a table of cases (each with `name`, `file` and
// `expected`) and checks each through `check(path, case)`.
template <class Case, class Check>
void check_table(const std::vector<Case>& cases, Check check) {
  TempDir dir;
  // These pointers refer into `cases`, which must stay alive and unchanged until make_files
  // returns.
  std::vector<const FixtureFile*> plans;
  for (const auto& c : cases) plans.push_back(&c.file);
  const auto files = make_files(dir, plans);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // All the rows run inside one test, so the case name is added to each failure message.
    SCOPED_TRACE(cases[i].name);
    check(files[i], cases[i]);
  }
}

void check_tags(const std::vector<TagsCase>& cases) {
  check_table(cases, [](const fs::path& p, const TagsCase& c) { EXPECT_EQ(tagscope::extract_from_tags(p), c.expected); });
}

// Note names and Camelot codes are both accepted as a key: "Abm" becomes 1A, "G" becomes 9B. The
// MP3 stored as "track.m4a" must still be read as an MP3, so the content decides the format and
// not the extension. A file without tags gives a triple without a label.
std::vector<TagsCase> id3_container_cases() {
  return {
      {"ffmpeg_mp3", {".mp3", {{"TBPM", "128"}, {"TKEY", "8A"}}, {}, {}, {}}, from_tags(128, "8A")},
      {"ffmpeg_mp3_id3v23", {".mp3", {{"TBPM", "127"}, {"TKEY", "Abm"}}, {}, {"-id3v2_version", "3"}, {}},
       from_tags(127, "1A")},
      {"ffmpeg_aiff", {".aiff", {{"TBPM", "126"}, {"TKEY", "Fm"}}, {}, {}, {}}, from_tags(126, "4A")},
      {"taglib_wav", {".wav", {}, id3([](Id3& t) {
                                 tagfixtures::add_text_frame(t, "TBPM", {"124"});
                                 tagfixtures::add_text_frame(t, "TKEY", {"11B"});
                               }), {}, {}},
       from_tags(124, "11B")},
      {"mp3_named_m4a", {".mp3", {{"TBPM", "119"}, {"TKEY", "G"}}, {}, {}, "track.m4a"}, from_tags(119, "9B")},
      {"plain_mp3", {".mp3", {}, {}, {}, {}}, {}},
  };
}

// Each container has field names of its own for the same two values, and all must end in the same
// triple. Lower-case codes come out in upper case ("10b" to 10B). The FLAC stored as "track.mp3"
// is again told by its content.
std::vector<TagsCase> other_container_cases() {
  return {
      {"ffmpeg_flac", {".flac", {{"BPM", "123"}, {"INITIALKEY", "F#m"}}, {}, {}, {}}, from_tags(123, "11A")},
      {"ffmpeg_ogg", {".ogg", {{"bpm", "122"}, {"key", "10b"}}, {}, {}, {}}, from_tags(122, "10B")},
      // Both normalised tempo fields are above 200; the raw TBPM field gives 250.
      {"ffmpeg_opus_raw_tempo", {".opus", {{"BPM", "250"}, {"TBPM", "250"}, {"initialkey", "1A"}}, {}, {}, {}},
       from_tags(250, "1A")},
      {"m4a_tempo_and_freeform_key", {".m4a", {{"tmpo", "125"}}, mp4([](TagLib::MP4::Tag& t) {
                                         tagfixtures::set_freeform_text(t, "initialkey", "3A");
                                       }), {}, {}},
       from_tags(125, "3A")},
      {"ffmpeg_wma", {".wma", {{"WM/BeatsPerMinute", "121"}, {"WM/InitialKey", "Dm"}}, {}, {}, {}},
       from_tags(121, "7A")},
      {"flac_named_mp3", {".flac", {{"BPM", "120"}, {"INITIALKEY", "C"}}, {}, {}, "track.mp3"}, from_tags(120, "8B")},
      {"plain_flac", {".flac", {}, {}, {}, {}}, {}},
      {"plain_m4a", {".m4a", {}, {}, {}, {}}, {}},
  };
}

TEST(TagsTest, Id3Containers) { check_tags(id3_container_cases()); }
TEST(TagsTest, OtherContainers) { check_tags(other_container_cases()); }

std::vector<TagsCase> tempo_cases() {
  // TBPM text with TKEY '8A': the normalised pass takes 60..200, the raw frame 20..300.
  const std::vector<std::pair<std::string, std::optional<int>>> tempos = {
      {"127.5", 128}, {"128.5", 128}, {"59.5", 60}, {"200.5", 200}, {"200.6", 201},
      {"250", 250},   {"45", 45},     {"350", kNone}, {"128,0", kNone}, {"19", kNone}};
  std::vector<TagsCase> out;
  for (const auto& [text, bpm] : tempos) {
    // `text` refers into the local table, which is gone once this function returns, while the
    // lambda runs later. It therefore captures a copy.
    const std::string t = text;
    out.push_back({"tbpm_" + name_of(text), mp3([t](Id3& tag) {
                     tagfixtures::add_text_frame(tag, "TBPM", {t});
                     tagfixtures::add_text_frame(tag, "TKEY", {"8a"});
                   }),
                   from_tags(bpm, "8A")});
  }
  return out;
}

TEST(TagsTest, TempoInBothPasses) { check_tags(tempo_cases()); }

std::vector<TagsCase> key_cases() {
  using namespace tagfixtures;
  // The rows fix which source wins. A valid key frame beats the comment, an invalid one lets the
  // comment supply the code, and an object whose "key" is a number is passed over in the same way.
  // Comments count only for Camelot codes: "Key Am" gives nothing. The Vorbis row has no tempo, so
  // the raw pass runs as well and its COMM value 2A replaces the 5A already found. The row with
  // only a comment and an object has no title, and gives nothing although both hold a key.
  return {
      {"note_name", mp3([](Id3& t) { add_text_frame(t, "TBPM", {"120"}); add_text_frame(t, "TKEY", {"Am"}); }),
       from_tags(120, "8A")},
      {"key_without_tempo", mp3([](Id3& t) { add_text_frame(t, "TKEY", {"Ebm"}); }), from_tags(kNone, "2A")},
      {"tempo_without_key", mp3([](Id3& t) { add_text_frame(t, "TBPM", {"99"}); }), from_tags(99, kNone)},
      {"not_a_key", titled_mp3([](Id3& t) { add_text_frame(t, "TKEY", {"13A"}); }), {}},
      {"spaces_around_key", mp3([](Id3& t) { add_text_frame(t, "TKEY", {" 9b "}); }), from_tags(kNone, "9B")},
      {"mik_key_object", titled_mp3([](Id3& t) { add_object(t, "Key", mik_object(R"({"algorithm":94,"key":"Gm"})")); }),
       from_tags(kNone, "6A")},
      {"mik_key_object_with_tempo",
       titled_mp3([](Id3& t) {
         add_text_frame(t, "TBPM", {"128"});
         add_object(t, "Key", mik_object(R"({"key":"11b"})"));
       }),
       from_tags(128, "11B")},
      {"mik_key_object_short", titled_mp3([](Id3& t) { add_object(t, "Key", "eyJrZXki"); }), {}},
      {"mik_key_object_not_base64", titled_mp3([](Id3& t) { add_object(t, "Key", "%%%% not json at all %%%%"); }), {}},
      {"mik_key_not_text_then_comment",
       titled_mp3([](Id3& t) {
         add_object(t, "Key", mik_object(R"({"key":5,"pad":"xxxx"})"));
         add_comment(t, "3A");
       }),
       from_tags(kNone, "3A")},
      {"comment_code", titled_mp3([](Id3& t) { add_comment(t, "8A - 7"); }), from_tags(kNone, "8A")},
      {"comment_note_name", titled_mp3([](Id3& t) { add_comment(t, "Key Am"); }), {}},
      {"comment_non_ascii", titled_mp3([](Id3& t) { add_comment(t, "\u00dcn\u00efc\u00f6d\u00e9 8A \u2603"); }),
       from_tags(kNone, "8A")},
      {"comment_code_inside_word", titled_mp3([](Id3& t) { add_comment(t, "\u00c98A"); }), {}},
      {"key_frame_before_comment", mp3([](Id3& t) { add_text_frame(t, "TKEY", {"8A"}); add_comment(t, "3A"); }),
       from_tags(kNone, "8A")},
      {"bad_key_frame_then_comment",
       mp3([](Id3& t) { add_text_frame(t, "TKEY", {"xyz"}); add_comment(t, "4B - 6", "XXX"); }),
       from_tags(kNone, "4B")},
      {"vorbis_comment_field_replaces_key", {".flac", {}, xiph({{"initialkey", "5A"}, {"COMM", "2A"}}), {}, {}},
       from_tags(kNone, "2A")},
      {"only_comment_and_object", mp3([](Id3& t) {
         add_comment(t, "8A - 7");
         add_object(t, "Key", mik_object(R"({"key":"Gm"})"));
       }),
       {}},
      {"title_only", titled_mp3([](Id3&) {}), {}},
  };
}

TEST(TagsTest, KeysFromFramesObjectsAndComments) { check_tags(key_cases()); }

// ---- energy from tags --------------------------------------------------------------------------

struct EnergyCase {
  std::string name;
  FixtureFile file;
  EnergyReading expected;
};

void check_energy(const std::vector<EnergyCase>& cases) {
  check_table(cases, [](const fs::path& p, const EnergyCase& c) {
    // Both overloads are checked on the same file, so the one without a label cannot drift from
    // the other.
    EXPECT_EQ(tagscope::extract_energy_from_tags(p, tagscope::with_source), c.expected);
    EXPECT_EQ(tagscope::extract_energy_from_tags(p), c.expected.level);
  });
}

// Frames are added in the order given, which lets a row put the less preferred label first.
Writer user_texts(std::vector<std::pair<std::string, std::string>> frames) {
  return id3([frames](Id3& t) {
    for (const auto& [d, v] : frames) tagfixtures::add_user_text(t, d, v);
  });
}

std::vector<EnergyCase> text_frame_cases() {
  // The label decides, not the frame order: "Energy Level" 7 wins although "EnergyLevel" 3 was
  // added before it. A rekordbox value of 7 is above its scale of 5, so it is skipped rather than
  // doubled or cut down, and the plain "Energy" frame supplies the 7. Text that is no number lets
  // the search go on to the rating.
  return {
      {"rekordbox_level", {".mp3", {}, user_texts({{"EnergyLevel", "3"}}), {}, {}}, energy(6.0, "rekordbox-tag")},
      {"mik_before_rekordbox", {".mp3", {}, user_texts({{"EnergyLevel", "3"}, {"Energy Level", "7"}}), {}, {}},
       energy(7.0, "mixedinkey")},
      {"rekordbox_out_of_scale", {".mp3", {}, user_texts({{"EnergyLevel", "7"}, {"Energy", "7"}}), {}, {}},
       energy(7.0, "tag")},
      {"ffmpeg_mp3", {".mp3", {{"EnergyLevel", "4"}}, {}, {}, {}}, energy(8.0, "rekordbox-tag")},
      {"ffmpeg_aiff", {".aiff", {{"Energy Level", "5"}}, {}, {}, {}}, energy(5.0, "mixedinkey")},
      {"taglib_wav", {".wav", {}, user_texts({{"ENERGY", "9"}}), {}, {}}, energy(9.0, "tag")},
      {"unreadable_text_then_rating",
       {".mp3", {}, id3([](Id3& t) {
          tagfixtures::add_user_text(t, "Energy", "high");
          tagfixtures::add_rating(t, "x", 128);
        }), {}, {}},
       energy(5.0, "tag")},
  };
}

TEST(EnergyTest, TextFrames) { check_energy(text_frame_cases()); }

std::vector<EnergyCase> rating_cases() {
  // The levels follow rating / 255 * 10, rounded to one decimal: 196 gives 7.686, so 7.7. Rating 1
  // would give 0.0 and is lifted to the lowest level, 1.0. Rating 0 counts as no rating, so {0,
  // 128} gives 5.0. The first rating above zero wins, not the highest: {64, 255} gives 2.5.
  const std::vector<std::pair<std::vector<int>, std::optional<double>>> ratings = {
      {{0}, kNone}, {{1}, 1.0},   {{26}, 1.0},         {{64}, 2.5},        {{128}, 5.0},
      {{191}, 7.5}, {{196}, 7.7}, {{255}, 10.0},       {{0, 128}, 5.0},    {{64, 255}, 2.5}};
  std::vector<EnergyCase> out;
  for (const auto& [list, level] : ratings) {
    std::string name = "popm";
    for (int r : list) name += "_" + std::to_string(r);
    const std::vector<int> values = list;
    EnergyCase c{name, {".mp3", {}, id3([values](Id3& t) {
                          int i = 0;
                          // Each rating gets a user name of its own, so that one file can carry
                          // several.
                          for (int r : values) tagfixtures::add_rating(t, "user" + std::to_string(i++), r);
                        }), {}, {}},
                 {}};
    if (level) c.expected = energy(*level, "tag");
    out.push_back(c);
  }
  return out;
}

TEST(EnergyTest, Ratings) { check_energy(rating_cases()); }

std::vector<EnergyCase> field_cases() {
  using tagfixtures::set_freeform_bytes;
  using tagfixtures::set_freeform_text;
  // With several comment values, a later one is searched when the first holds no level. An MP4
  // item that is not valid UTF-8 is skipped whole: the "4" after the two bad bytes must not be
  // read as a level, and the next item still gets its turn. Levels found in comments carry the
  // Mixed In Key label, whatever the container.
  return {
      {"vorbis_mik_level", {".flac", {}, xiph({{"ENERGY LEVEL", "6"}}), {}, {}}, energy(6.0, "mixedinkey")},
      {"vorbis_energy", {".flac", {{"ENERGY", "8"}}, {}, {}, {}}, energy(8.0, "tag")},
      {"vorbis_comment", {".flac", {}, xiph({{"COMMENT", "8A - 7"}}), {}, {}}, energy(7.0, "mixedinkey")},
      {"ogg_rekordbox_level", {".ogg", {{"energylevel", "2"}}, {}, {}, {}}, energy(4.0, "rekordbox-tag")},
      {"opus_second_comment_value", {".opus", {}, xiph({{"COMMENT", "no level"}, {"COMMENT", "Energy 9"}}), {}, {}},
       energy(9.0, "mixedinkey")},
      {"mp4_rekordbox_bytes", {".m4a", {}, mp4([](auto& t) { set_freeform_bytes(t, "EnergyLevel", "4"); }), {}, {}},
       energy(8.0, "rekordbox-tag")},
      {"mp4_invalid_utf8", {".m4a", {}, mp4([](auto& t) { set_freeform_bytes(t, "EnergyLevel", "\xff\xfe" "4"); }), {}, {}},
       {}},
      {"mp4_invalid_then_next_item", {".m4a", {}, mp4([](auto& t) {
                                        set_freeform_bytes(t, "EnergyLevel", "\xc3");
                                        set_freeform_text(t, "ENERGY", " 9 ");
                                      }), {}, {}},
       energy(9.0, "tag")},
      {"mp4_mik_text", {".m4a", {}, mp4([](auto& t) { set_freeform_text(t, "Energy Level", "6.5"); }), {}, {}},
       energy(6.5, "mixedinkey")},
      {"ffmpeg_wma", {".wma", {{"EnergyLevel", "4"}}, {}, {}, {}}, energy(8.0, "rekordbox-tag")},
      {"plain_wav", {".wav", {}, {}, {}, {}}, {}},
      {"plain_mp3", {".mp3", {}, {}, {}, {}}, {}},
  };
}

TEST(EnergyTest, PlainAndFreeformFields) { check_energy(field_cases()); }

std::vector<EnergyCase> comment_and_object_cases() {
  std::vector<EnergyCase> out;
  // "energy" must be a word of its own: "highenergy 7" and "Energía 7" give nothing. A level after
  // a Camelot code needs no such word, so "8A - 7" gives 7.0, with a hyphen or an en dash. 12 is
  // above the scale and is refused, not shortened to 1 or 2.
  const std::vector<std::pair<std::string, std::optional<double>>> comments = {
      {"Energy: 6", 6.0},  {"8A - 7", 7.0},         {"8A \u2013 7", 7.0}, {"energy 12", kNone},
      {"highenergy 7", kNone}, {"ENERGY-8", 8.0},  {"5A - 7  ", 7.0},    {"Energ\u00eda 7", kNone},
      {"\u00c9nergie \u2603 energy 3.5", 3.5}};
  int i = 0;
  for (const auto& [text, level] : comments) {
    const std::string t = text;
    EnergyCase c{"comment_" + std::to_string(i++), {".mp3", {}, id3([t](Id3& tag) { tagfixtures::add_comment(tag, t); }), {}, {}}, {}};
    if (level) c.expected = energy(*level, "mixedinkey");
    out.push_back(c);
  }
  // The level may be a JSON number or a text holding one. Null, or JSON that is not an object,
  // gives no level and must not throw.
  const std::vector<std::pair<std::string, std::optional<double>>> objects = {
      {mik_object(R"({"energyLevel":6})"), 6.0},
      {mik_object(R"({"energyLevel":"7.5","source":"mixedinkey"})"), 7.5},
      {mik_object(R"({"energyLevel":null,"x":"yyyyy"})"), kNone},
      {mik_object("[6, 6, 6, 6, 6]"), kNone},
      {"e30=", kNone},  // short: "{}"
      {mik_object(R"({"energyLevel":6})").substr(1), kNone},  // wrong length
  };
  i = 0;
  for (const auto& [payload, level] : objects) {
    const std::string p = payload;
    EnergyCase c{"object_" + std::to_string(i++),
                 {".mp3", {}, id3([p](Id3& tag) { tagfixtures::add_object(tag, "Energy", p); }), {}, {}}, {}};
    if (level) c.expected = energy(*level, "mixedinkey");
    out.push_back(c);
  }
  return out;
}

TEST(EnergyTest, CommentsAndObjects) { check_energy(comment_and_object_cases()); }

// ---- files that cannot be read ------------------------------------------------------------------

TEST(UnreadableTest, EveryReaderGivesNothingWithoutThrowing) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is on disk before any
  // reader opens the file.
  std::ofstream(dir.file("text.mp3")) << "ID3 is not enough: this is text.\n";
  std::ofstream(dir.file("random.flac")) << "fLaC" << std::string(100, '\xff');
  fs::create_directory(dir.file("folder.mp3"));
  // Opening a named pipe for reading blocks until someone writes to it. A reader that opens this
  // path in the usual way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(dir.file("pipe.mp3").c_str(), 0600), 0);
  std::vector<fs::path> paths = {dir.file("missing.mp3"), dir.file("text.mp3"), dir.file("random.flac"),
                                 dir.file("folder.mp3"), dir.file("pipe.mp3")};
  // Root may read a file whatever its permissions, so the locked file would give its tempo and
  // fail the checks below.
  if (::geteuid() != 0) {
    tagfixtures::copy_plain_audio(".mp3", dir.file("locked.mp3"));
    tagfixtures::edit_id3v2(dir.file("locked.mp3"), [](Id3& t) { tagfixtures::add_text_frame(t, "TBPM", {"128"}); });
    // Permissions go last, since the tag could not be written afterwards. The file carries a valid
    // tempo on purpose: if a reader did get in, the result would not be empty.
    fs::permissions(dir.file("locked.mp3"), fs::perms::none);
    paths.push_back(dir.file("locked.mp3"));
  }
  for (const auto& p : paths) {
    EXPECT_EQ(tagscope::extract_from_tags(p), MetadataTriple{}) << p;
    EXPECT_EQ(tagscope::extract_energy_from_tags(p, tagscope::with_source), EnergyReading{}) << p;
    EXPECT_EQ(tagscope::read_tag_snapshot(p, {.include_duration = true}), TagSnapshot{}) << p;
  }
}

// ---- tag snapshot ----------------------------------------------------------------------------------

TEST(SnapshotTest, TempoKeyAndEnergyFromOneRead) {
  TempDir dir;
  const fs::path p = make_file(dir, mp3([](Id3& t) {
                                 tagfixtures::add_text_frame(t, "TBPM", {"128"});
                                 tagfixtures::add_text_frame(t, "TKEY", {"8A"});
                                 tagfixtures::add_user_text(t, "EnergyLevel", "4");
                               }));
  // Filled by position in the member order of TagSnapshot. The energy is the rekordbox 4 doubled
  // to 8.0, and the duration is absent because it was not asked for.
  const TagSnapshot expected{128, "tag", "8A", "tag", 8.0, "rekordbox-tag", kNone};
  EXPECT_EQ(tagscope::read_tag_snapshot(p), expected);
  const TagSnapshot with_duration = tagscope::read_tag_snapshot(p, {.include_duration = true});
  ASSERT_TRUE(with_duration.duration_ms.has_value());
  // A tolerance is used because the length of an MP3 stream need not match the length of the sound
  // exactly.
  EXPECT_NEAR(static_cast<double>(*with_duration.duration_ms), 500.0, 100.0);
  // With the duration taken out, the rest must equal the plain snapshot: asking for the length may
  // not change any tag value.
  TagSnapshot without = with_duration;
  without.duration_ms.reset();
  EXPECT_EQ(without, expected);
}

TEST(SnapshotTest, DurationFromStreamLength) {
  TempDir dir;
  struct Case {
    std::uint32_t frames;
    std::optional<std::int64_t> ms;
  };
  // At 1600 frames a second, 344500 frames last 215.3125 s, or 215312.5 ms, and the tie goes to
  // the even 215312; 288000 frames last 180 s. A stream with no frames has length zero, which
  // counts as unknown and not as 0 ms.
  for (const Case& c : {Case{344500, 215312}, Case{288000, 180000}, Case{0, kNone}}) {
    const fs::path p = dir.file("silence" + std::to_string(c.frames) + ".wav");
    tagfixtures::write_silent_wav(p, 1600, c.frames);
    tagfixtures::edit_id3v2(p, [](Id3& t) { tagfixtures::add_text_frame(t, "TKEY", {"5B"}); });
    const TagSnapshot snap = tagscope::read_tag_snapshot(p, {.include_duration = true});
    EXPECT_EQ(snap.duration_ms, c.ms) << c.frames;
    // The key must be found in the empty stream as well, so a missing length does not discard the
    // tags.
    EXPECT_EQ(snap.camelot, "5B") << c.frames;
    EXPECT_EQ(tagscope::read_tag_snapshot(p).duration_ms, kNone) << c.frames;
  }
}

TEST(SnapshotTest, UntaggedFileStillGivesItsDuration) {
  TempDir dir;
  tagfixtures::write_silent_wav(dir.file("a.wav"), 1600, 288000);
  // The length comes from the stream and not from a tag, so it is the only value present: 288000
  // frames at 1600 a second are 180000 ms.
  const TagSnapshot expected{kNone, kNone, kNone, kNone, kNone, kNone, 180000};
  EXPECT_EQ(tagscope::read_tag_snapshot(dir.file("a.wav"), {.include_duration = true}), expected);
}

TEST(SnapshotTest, EnergyWithoutTempoOrKey) {
  TempDir dir;
  const fs::path p = make_file(dir, {".flac", {{"ENERGY", "5"}}, {}, {}, {}});
  // Each source label goes with its own value: an energy found alone leaves the labels of tempo
  // and key absent.
  const TagSnapshot expected{kNone, kNone, kNone, kNone, 5.0, "tag", kNone};
  EXPECT_EQ(tagscope::read_tag_snapshot(p), expected);
}

TEST(SnapshotTest, SameFileGivesEqualSnapshotsFromManyThreads) {
  TempDir dir;
  const fs::path p = make_file(dir, titled_mp3([](Id3& t) {
                                 tagfixtures::add_text_frame(t, "TBPM", {"126"});
                                 tagfixtures::add_comment(t, "3B - Energy 6");
                               }));
  // This first read sets the value the threads compare with, so its main fields are checked on
  // their own below. Otherwise the threads could all agree on a wrong or empty snapshot.
  const TagSnapshot first = tagscope::read_tag_snapshot(p, {.include_duration = true});
  EXPECT_EQ(first.bpm, 126);
  EXPECT_EQ(first.camelot, "3B");
  EXPECT_EQ(first.energy, 6.0);
  std::vector<std::thread> threads;
  // One counter per thread, and the vector keeps its size, so the threads write to separate
  // elements and need no lock.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes t while the threads run; by
    // reference, they could count into the wrong element.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (tagscope::read_tag_snapshot(p, {.include_duration = true}) != first) ++mismatches[t];
        if (tagscope::extract_from_filename("126 - 3B - Title") != from_name(126, "3B")) ++mismatches[t];
      }
    });
  }
  // Joining first makes the counts final and visible to this thread before they are read.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
