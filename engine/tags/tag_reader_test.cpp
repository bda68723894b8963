/*
 * Runs the tag reader against real audio files that the tagfixtures helpers create in a temporary
 * folder, one folder per test. The usual path is to make or copy a short audio file, edit its tags
 * through TagLib, read it back with read_ok and compare the raw and normalised views.
 * Parameterised suites repeat the same checks for containers that share a tag system, so a case
 * added to a values list runs through the whole test body. Other tests cover what read_file
 * refuses, either by giving no value or by throwing TagReadError, and call detect_format directly
 * on a few bytes. Lookups are guarded by an ASSERT where a null or empty result would otherwise be
 * dereferenced in a later check.
 */
#include "tags/tag_reader.hpp"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/tag_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using tagfixtures::TempDir;
using tagreader::BytesValue;
using tagreader::Format;
using tagreader::Value;
using testing::ElementsAre;

// Binary mode keeps zero bytes and line ends exactly as given, which the junk and corrupt cases
// depend on. The stream closes on return, so the content is flushed before the reader opens the
// file.
void write_text(const fs::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

// Turns "no value" into an exception, so a test that expects a readable file stops there instead
// of dereferencing an empty optional. A TagReadError from read_file passes through unchanged.
tagreader::TagFile read_ok(const fs::path& p, tagreader::ReadOptions options = {}) {
  auto file = tagreader::read_file(p, options);
  if (!file) throw std::runtime_error("not recognised: " + p.string());
  return std::move(*file);
}

// A null entry gives an empty list, so a lookup that failed shows up as an ElementsAre mismatch
// and not as a crash. Raw bytes have no text form and appear as "<bytes>", which keeps the number
// and order of the values visible.
std::vector<std::string> texts(const tagreader::Entry* e) {
  std::vector<std::string> out;
  if (e == nullptr) return out;
  for (const auto& v : e->values) out.push_back(tagreader::text_of(v).value_or("<bytes>"));
  return out;
}

// ---- container recognition --------------------------------------------------------

struct ContainerCase {
  std::string ext;
  Format format;
};

class ContainerTest : public testing::TestWithParam<ContainerCase> {};

// The content decides the reader, whatever the name says.
TEST_P(ContainerTest, RecognisedByContentUnderAnyName) {
  const auto& c = GetParam();
  TempDir dir;
  const fs::path original = dir.file("a" + c.ext);
  tagfixtures::copy_plain_audio(c.ext, original);
  for (const std::string& name : std::vector<std::string>{"a" + c.ext, "wrong.mp3", "wrong.m4a", "no_extension"}) {
    const fs::path p = dir.file(name);
    // The first name is the original itself and is read in place; copy_file reports an error when
    // source and target are the same file.
    if (p != original) fs::copy_file(original, p, fs::copy_options::overwrite_existing);
    auto file = tagreader::read_file(p, {.read_length = true});
    ASSERT_TRUE(file.has_value()) << name;
    // Comparing the names makes a failure print readable text in place of an enum number.
    EXPECT_EQ(tagreader::format_name(file->format), tagreader::format_name(c.format)) << name;
    ASSERT_TRUE(file->length_seconds.has_value()) << name;
    // The window of 0.4 to 0.6 s leaves room for the padding that lossy encoders add to a clip.
    EXPECT_NEAR(*file->length_seconds, 0.5, 0.1) << name;
  }
}

// The suffix drops the leading dot (".mp3" becomes "mp3") because GoogleTest accepts only letters,
// digits and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(Containers, ContainerTest,
                         testing::Values(ContainerCase{".mp3", Format::mpeg}, ContainerCase{".aiff", Format::aiff},
                                         ContainerCase{".wav", Format::wav}, ContainerCase{".flac", Format::flac},
                                         ContainerCase{".ogg", Format::ogg_vorbis},
                                         ContainerCase{".opus", Format::ogg_opus}, ContainerCase{".m4a", Format::mp4},
                                         ContainerCase{".wma", Format::asf}),
                         [](const auto& info) { return info.param.ext.substr(1); });

// An MPEG stream behind bytes that no container starts with is read only
// under an MPEG name.
TEST(TagReaderTest, MpegAfterLeadingJunkOnlyUnderMpegName) {
  TempDir dir;
  tagfixtures::copy_plain_audio(".mp3", dir.file("plain.mp3"));
  std::ifstream in(dir.file("plain.mp3"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The size calculation below reads bytes 6 to 9 as an ID3v2 size field, which holds only if the
  // file really starts with such a tag.
  ASSERT_EQ(bytes.substr(0, 3), "ID3");
  std::size_t tag_size = 10;
  // The size is stored in four bytes of 7 bits each, shifted by 21, 14, 7 and 0. Bytes 00 00 02 01
  // give 2 * 128 + 1 = 257, and with the 10 header bytes the audio starts at 267. The top bit of
  // each byte is clear in a valid tag, so a signed char does not turn negative here.
  for (int i = 6; i < 10; ++i) tag_size += static_cast<std::size_t>(bytes[i]) << (7 * (9 - i));
  // The tag is cut off as well as replaced by zeros, so the audio frames start at byte 300 and no
  // leading tag can identify the file. This is also why the raw view is expected to be absent.
  const std::string junk_first = std::string(300, '\0') + bytes.substr(tag_size);
  write_text(dir.file("junk.mp3"), junk_first);
  write_text(dir.file("junk.bin"), junk_first);
  const auto as_mp3 = tagreader::read_file(dir.file("junk.mp3"), {.read_length = true});
  ASSERT_TRUE(as_mp3.has_value());
  EXPECT_EQ(as_mp3->format, Format::mpeg);
  EXPECT_FALSE(as_mp3->raw.has_value());
  EXPECT_FALSE(tagreader::read_file(dir.file("junk.bin")).has_value());
}

// The cases differ in how far they get: plain text, no bytes at all, a FLAC marker followed by
// bytes that form no stream, and four bytes of an Ogg page header. The last two show that a
// matching marker alone is not enough to give a result.
TEST(TagReaderTest, FilesThatAreNotAudioGiveNothing) {
  TempDir dir;
  write_text(dir.file("text.mp3"), "This is a text file, not audio at all.\n");
  write_text(dir.file("empty.flac"), "");
  write_text(dir.file("corrupt.flac"), std::string("fLaC") + std::string(200, '\x11'));
  write_text(dir.file("short.ogg"), "OggS");
  for (const char* name : {"text.mp3", "empty.flac", "corrupt.flac", "short.ogg"}) {
    EXPECT_FALSE(tagreader::read_file(dir.file(name)).has_value()) << name;
  }
}

TEST(TagReaderTest, PathsThatCannotBeReadThrow) {
  TempDir dir;
  fs::create_directory(dir.file("folder.mp3"));
  // A regular file used as a parent folder in the list below, which makes opening
  // "plain/child.mp3" fail for a different reason than a missing name does.
  write_text(dir.file("plain"), "x");
  ASSERT_EQ(::mkfifo(dir.file("pipe.mp3").c_str(), 0600), 0);
  // A named pipe would block a reader that opened it; it is refused unopened.
  for (const fs::path& p : {dir.file("missing.mp3"), dir.file("folder.mp3"), dir.file("plain") / "child.mp3",
                            dir.file("pipe.mp3")}) {
    EXPECT_THROW(tagreader::read_file(p), tagreader::TagReadError) << p;
  }
  // Root can read a file whatever its permission bits say, so this check would fail when the tests
  // run as root.
  if (::geteuid() != 0) {
    tagfixtures::copy_plain_audio(".flac", dir.file("locked.flac"));
    fs::permissions(dir.file("locked.flac"), fs::perms::none);
    EXPECT_THROW(tagreader::read_file(dir.file("locked.flac")), tagreader::TagReadError);
  }
}

TEST(TagReaderTest, DetectFormatFromFirstBytes) {
  using tagreader::detect_format;
  // With a tag in front, the bytes after it decide the format: the same "ID3" start gives FLAC
  // here and MPEG in the next check.
  EXPECT_EQ(detect_format("ID3\x04", "fLaC"), Format::flac);
  // The view is built from a C string and ends at the zero byte, so detect_format sees three
  // bytes: FF FB 90.
  EXPECT_EQ(detect_format("ID3\x04", "\xFF\xFB\x90\x00"), Format::mpeg);
  EXPECT_EQ(detect_format("\xFF\xFB\x90\x64", ""), Format::mpeg);
  // The explicit length of 12 is needed because the literal contains zero bytes; without it the
  // string would end after "RIFF".
  EXPECT_EQ(detect_format(std::string("RIFF\0\0\0\0WAVE", 12), ""), Format::wav);
  EXPECT_EQ(detect_format(std::string("FORM\0\0\0\0AIFC", 12), ""), Format::aiff);
  // The literal is split after \x20 because a hex escape takes every hex digit that follows, and
  // the "f" of "ftyp" is one.
  EXPECT_EQ(detect_format(std::string("\0\0\0\x20" "ftypM4A ", 12), ""), Format::mp4);
  // Not audio: a JPEG, an ADTS stream (layer bits 00), RIFF that is not WAVE, too short.
  EXPECT_FALSE(detect_format("\xFF\xD8\xFF\xE0", ""));
  EXPECT_FALSE(detect_format("\xFF\xF1\x50\x80", ""));
  EXPECT_FALSE(detect_format(std::string("RIFF\0\0\0\0AVI ", 12), ""));
  EXPECT_FALSE(detect_format("RIF", ""));
}

// ---- ID3v2 in MP3, AIFF and WAV ------------------------------------------------------------

class Id3Test : public testing::TestWithParam<std::string> {};

TEST_P(Id3Test, RawAndNormalisedViews) {
  TempDir dir;
  const fs::path p = dir.file("t" + GetParam());
  tagfixtures::copy_plain_audio(GetParam(), p);
  tagfixtures::edit_id3v2(p, [](TagLib::ID3v2::Tag& tag) {
    tagfixtures::add_text_frame(tag, "TIT2", {"Ça va ☃"});
    tagfixtures::add_text_frame(tag, "TBPM", {"128", "64"});
    tagfixtures::add_text_frame(tag, "TKEY", {"8A"});
    tagfixtures::add_user_text(tag, "EnergyLevel", "4");
    // The described comment is stored first on purpose: a lookup of "COMM" or "COMM:eng" that
    // simply took the first comment would return "iTunes data".
    tagfixtures::add_comment(tag, "iTunes data", "eng", "iTunNORM");
    // This is the first comment without a description, so "COMM" must find it, while "COMM:eng"
    // must pass over it and find "english".
    tagfixtures::add_comment(tag, "8A - 7", "XXX");
    tagfixtures::add_comment(tag, "english", "eng");
    // Seven letters, a zero byte and FF make nine bytes. A reader that treated the payload as a C
    // string would return only "payload".
    tagfixtures::add_object(tag, "Key", std::string("payload\x00\xff", 9));
    // A rating of 0 must still produce an entry, which the check of the POPM keys below relies on.
    tagfixtures::add_rating(tag, "a@b", 0);
    tagfixtures::add_rating(tag, "c@d", 196);
  });
  const auto file = read_ok(p);
  ASSERT_TRUE(file.raw.has_value());
  const auto& raw = *file.raw;
  EXPECT_THAT(texts(raw.find("TIT2")), ElementsAre("Ça va ☃"));
  EXPECT_THAT(texts(raw.find("TBPM")), ElementsAre("128", "64"));
  EXPECT_THAT(texts(raw.find("TXXX:EnergyLevel")), ElementsAre("4"));
  EXPECT_EQ(raw.find("TXXX:energylevel"), nullptr);  // exact keys
  // Comments: full key, language key and plain key; described comments only by full key.
  EXPECT_THAT(texts(raw.find("COMM:iTunNORM:eng")), ElementsAre("iTunes data"));
  EXPECT_THAT(texts(raw.find("COMM")), ElementsAre("8A - 7"));
  EXPECT_THAT(texts(raw.find("COMM:eng")), ElementsAre("english"));
  ASSERT_NE(raw.find("GEOB:Key"), nullptr);
  EXPECT_EQ(raw.find("GEOB:Key")->data, std::string("payload\x00\xff", 9));
  ASSERT_NE(raw.find("POPM:c@d"), nullptr);
  EXPECT_EQ(raw.find("POPM:c@d")->rating, 196);
  std::vector<std::string> popm;
  for (const auto& k : raw.keys()) {
    if (k.rfind("POPM", 0) == 0) popm.push_back(k);
  }
  EXPECT_THAT(popm, ElementsAre("POPM:a@b", "POPM:c@d"));  // stored order

  ASSERT_NE(file.normalised.find("BPM"), nullptr);
  // The frame holds "128" and "64"; the first stored value has to stay first, since users of this
  // view take front().
  EXPECT_EQ(file.normalised.find("bpm")->front(), "128");
  ASSERT_NE(file.normalised.find("initialkey"), nullptr);
  EXPECT_EQ(file.normalised.find("initialkey")->front(), "8A");
  EXPECT_EQ(file.normalised.find("comment"), nullptr);
}

TEST_P(Id3Test, NoTagBlockAndEmptyViews) {
  TempDir dir;
  const fs::path p = dir.file("t" + GetParam());
  tagfixtures::copy_plain_audio(GetParam(), p);
  const auto file = read_ok(p);
  EXPECT_TRUE(file.normalised.empty());
  // Containers may differ in whether an untagged file has an empty tag block or none, so both
  // results pass.
  EXPECT_TRUE(!file.raw || file.raw->empty());
  // Only a comment and an object frame: the normalised view stays empty.
  tagfixtures::edit_id3v2(p, [](TagLib::ID3v2::Tag& tag) {
    tagfixtures::add_comment(tag, "8A - 7");
    tagfixtures::add_object(tag, "Key", "abc");
  });
  const auto tagged = read_ok(p);
  EXPECT_TRUE(tagged.normalised.empty());
  ASSERT_TRUE(tagged.raw.has_value());
  // The comment can be found under several keys, but aliases do not count in size(): one comment
  // and one object make two entries.
  EXPECT_EQ(tagged.raw->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Id3Containers, Id3Test, testing::Values(".mp3", ".aiff", ".wav"),
                         [](const auto& info) { return info.param.substr(1); });

// The same fields are written as ID3v2.3 and ID3v2.4 and must read alike. "Energy Level" is no
// frame id, so it is expected back as a user text frame.
TEST(TagReaderTest, Id3FramesWrittenByFfmpeg) {
  TempDir dir;
  for (const std::string version : {"3", "4"}) {
    const fs::path p = dir.file("v" + version + ".mp3");
    tagfixtures::make_audio(p, {{"title", "Über"}, {"TBPM", "126"}, {"TKEY", "Fm"}, {"Energy Level", "7"}},
                            {"-id3v2_version", version});
    const auto file = read_ok(p);
    ASSERT_TRUE(file.raw.has_value());
    EXPECT_THAT(texts(file.raw->find("TBPM")), ElementsAre("126")) << version;
    EXPECT_THAT(texts(file.raw->find("TKEY")), ElementsAre("Fm")) << version;
    EXPECT_THAT(texts(file.raw->find("TXXX:Energy Level")), ElementsAre("7")) << version;
    EXPECT_EQ(file.normalised.find("title")->front(), "Über");
  }
}

// ---- Vorbis comments ------------------------------------------------------------------------

class XiphTest : public testing::TestWithParam<std::string> {};

TEST_P(XiphTest, FieldsMatchWithoutCase) {
  TempDir dir;
  const fs::path p = dir.file("t" + GetParam());
  tagfixtures::make_audio(p, {{"BPM", "124"}, {"initialkey", "Am"}, {"Energy Level", "6"}});
  tagfixtures::edit_xiph(p, [](TagLib::Ogg::XiphComment& x) {
    // The last argument is false so that the field is added beside any of the same name instead of
    // replacing them.
    x.addField("Mood", tagfixtures::u8("Ruhig"), false);
    x.addField("COMMENT", tagfixtures::u8("Énergie"), false);
  });
  const auto file = read_ok(p);
  ASSERT_TRUE(file.raw.has_value());
  EXPECT_THAT(texts(file.raw->find("energy level")), ElementsAre("6"));
  EXPECT_THAT(texts(file.raw->find("ENERGY LEVEL")), ElementsAre("6"));
  EXPECT_THAT(texts(file.raw->find("comment")), ElementsAre("Énergie"));
  EXPECT_THAT(texts(file.raw->find("mood")), ElementsAre("Ruhig"));
  EXPECT_EQ(file.normalised.find("bpm")->front(), "124");
  EXPECT_EQ(file.normalised.find("initialkey")->front(), "Am");
}

TEST(TagReaderTest, OggFlacStream) {
  TempDir dir;
  const fs::path p = dir.file("t.oga");
  // FLAC audio inside an Ogg container: the file starts like any other Ogg stream, so its format
  // has to come from the codec within.
  tagfixtures::make_audio(p, {{"BPM", "121"}}, {"-c:a", "flac", "-f", "ogg"});
  const auto file = read_ok(p);
  EXPECT_EQ(file.format, Format::ogg_flac);
  EXPECT_EQ(file.normalised.find("bpm")->front(), "121");
  ASSERT_TRUE(file.raw.has_value());
  EXPECT_THAT(texts(file.raw->find("bpm")), ElementsAre("121"));
}

INSTANTIATE_TEST_SUITE_P(XiphContainers, XiphTest, testing::Values(".flac", ".ogg", ".opus"),
                         [](const auto& info) { return info.param.substr(1); });

// ---- MP4 and ASF ------------------------------------------------------------------------------

TEST(TagReaderTest, Mp4ItemsAndFreeformValues) {
  TempDir dir;
  const fs::path p = dir.file("t.m4a");
  tagfixtures::make_audio(p, {{"title", "Tëst"}, {"tmpo", "125"}, {"comment", "8A - 7"}});
  tagfixtures::edit_mp4(p, [](TagLib::MP4::Tag& tag) {
    tagfixtures::set_freeform_text(tag, "initialkey", "3A");
    // The two freeform items differ in stored type: the first is read back as text, this one as
    // BytesValue, and the raw view must keep them apart.
    tagfixtures::set_freeform_bytes(tag, "EnergyLevel", "4");
  });
  const auto file = read_ok(p);
  ASSERT_TRUE(file.raw.has_value());
  const auto& raw = *file.raw;
  ASSERT_NE(raw.find("tmpo"), nullptr);
  // The tempo item is a whole number in MP4, so the raw view holds an integer; the normalised view
  // offers the same value as the text "125".
  EXPECT_EQ(raw.find("tmpo")->values, std::vector<Value>{std::int64_t{125}});
  EXPECT_THAT(texts(raw.find("\xC2\xA9" "cmt")), ElementsAre("8A - 7"));
  EXPECT_THAT(texts(raw.find("----:com.apple.iTunes:initialkey")), ElementsAre("3A"));
  ASSERT_NE(raw.find("----:com.apple.iTunes:EnergyLevel"), nullptr);
  EXPECT_EQ(raw.find("----:com.apple.iTunes:EnergyLevel")->values, std::vector<Value>{BytesValue{"4"}});
  EXPECT_EQ(raw.find("----:com.apple.iTunes:energylevel"), nullptr);  // exact names
  EXPECT_EQ(file.normalised.find("bpm")->front(), "125");
  EXPECT_EQ(file.normalised.find("initialkey")->front(), "3A");
  EXPECT_EQ(file.normalised.find("title")->front(), "Tëst");
}

TEST(TagReaderTest, AsfAttributes) {
  TempDir dir;
  const fs::path p = dir.file("t.wma");
  tagfixtures::make_audio(p, {{"WM/BeatsPerMinute", "122"}, {"WM/InitialKey", "Dm"}, {"EnergyLevel", "4"}});
  tagfixtures::edit_asf(p, [](TagLib::ASF::Tag& tag) {
    // The cast selects the attribute constructor for an unsigned number, so this checks that a
    // numeric attribute gets the text form "50".
    tag.setAttribute("WM/SharedUserRating", TagLib::ASF::Attribute(static_cast<unsigned int>(50)));
  });
  const auto file = read_ok(p);
  ASSERT_TRUE(file.raw.has_value());
  EXPECT_THAT(texts(file.raw->find("energylevel")), ElementsAre("4"));
  EXPECT_THAT(texts(file.raw->find("WM/SharedUserRating")), ElementsAre("50"));
  EXPECT_EQ(file.normalised.find("bpm")->front(), "122");
  EXPECT_EQ(file.normalised.find("initialkey")->front(), "Dm");
}

// ---- stream length ------------------------------------------------------------------------------

TEST(TagReaderTest, LengthFromExactSampleCount) {
  TempDir dir;
  tagfixtures::write_silent_wav(dir.file("a.wav"), 1600, 344500);  // 215.3125 s
  const auto file = read_ok(dir.file("a.wav"), {.read_length = true});
  ASSERT_TRUE(file.length_seconds.has_value());
  // 344500 / 1600 is 215.3125, which a double holds exactly, so the comparison needs no tolerance
  // and any rounding in the reader would show.
  EXPECT_EQ(*file.length_seconds, 215.3125);
  EXPECT_FALSE(read_ok(dir.file("a.wav")).length_seconds.has_value());  // not asked for
}

}  // namespace
