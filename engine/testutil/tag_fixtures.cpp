/*
 * Builds audio files on disk for tests and puts chosen tags in them. Files come from one ffmpeg
 * run, from copies of a lazily built tag-free set, or, for silence, from bytes written by hand.
 * The edit functions then open a file with TagLib, hand its tag to a callback and save when the
 * callback returns; the add and set helpers are meant to be called inside that callback. Errors
 * these functions detect end in one helper that both records a test failure and throws.
 */
#include "testutil/tag_fixtures.hpp"

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/popularimeterframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include "core/subprocess.hpp"

namespace tagfixtures {

namespace fs = std::filesystem;

namespace {

// Keeps the dot, so "Song.FLAC" gives ".flac". The cast to unsigned char is needed because tolower
// is undefined for negative char values.
std::string extension_of(const fs::path& p) {
  std::string e = p.extension().string();
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// The recorded failure stays even if a caller catches the exception; the throw stops the test from
// going on with a broken fixture.
[[noreturn]] void fail(const std::string& what) {
  ADD_FAILURE() << what;
  throw std::runtime_error(what);
}

void save_or_fail(TagLib::File& f, const fs::path& file) {
  if (!f.save()) fail("TagLib could not save " + file.string());
}

// Tag-free files made once per test program, removed at exit.
struct PlainAudioCache {
  std::mutex mutex;
  // Null until the whole set has been made.
  std::unique_ptr<TempDir> dir;
  // Keyed by lower-case extension with its dot, such as ".mp3".
  std::map<std::string, fs::path> files;
};

PlainAudioCache& plain_cache() {
  static PlainAudioCache cache;
  return cache;
}

}  // namespace

void make_audio(const std::vector<AudioOut>& files) {
  // ffmpeg refuses to run without an output file.
  if (files.empty()) return;
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=440:duration=0.5"};
  for (const auto& f : files) {
    const std::string ext = extension_of(f.out);
    // ffmpeg applies output options to the next output path only, so every file needs its own set,
    // placed before its path.
    argv.insert(argv.end(), {"-ac", "1", "-ar", "48000"});
    if (ext == ".aiff") argv.insert(argv.end(), {"-write_id3v2", "1"});
    if (ext == ".m4a" || ext == ".mp4") argv.insert(argv.end(), {"-c:a", "aac"});
    for (const auto& [k, v] : f.metadata) {
      argv.push_back("-metadata");
      argv.push_back(k + "=" + v);
    }
    // Placed after the defaults, so a repeated option such as "-ar" takes the caller's value.
    argv.insert(argv.end(), f.extra_args.begin(), f.extra_args.end());
    argv.push_back(f.out.string());
  }
  subprocess::Options options;
  options.timeout = std::chrono::seconds(60);
  const auto r = subprocess::run(argv, options);
  // One run makes all the files, so the path named here is just the first and may not be the one
  // that failed.
  if (!r.ok()) fail("ffmpeg failed for " + files.front().out.string() + ": " + r.err);
}

void make_audio(const fs::path& out, const Metadata& metadata, const std::vector<std::string>& extra_args) {
  make_audio(std::vector<AudioOut>{{out, metadata, extra_args}});
}

void copy_plain_audio(const std::string& extension, const fs::path& out) {
  static const std::vector<std::string> kExtensions = {".mp3", ".aiff", ".wav", ".flac", ".ogg", ".opus", ".m4a", ".wma"};
  auto& cache = plain_cache();
  fs::path source;
  {
    // Held while ffmpeg runs, so that threads asking at the same time wait for one set instead of
    // each making their own.
    std::lock_guard lock(cache.mutex);
    if (!cache.dir) {
      auto dir = std::make_unique<TempDir>();
      std::vector<AudioOut> plans;
      for (const auto& ext : kExtensions) {
        // Drops input metadata and keeps the muxer from writing its own version string, which
        // would otherwise show up as a tag.
        plans.push_back({dir->file("plain" + ext), {}, {"-map_metadata", "-1", "-fflags", "+bitexact"}});
      }
      make_audio(plans);
      for (const auto& s : plans) cache.files.emplace(extension_of(s.out), s.out);
      // Stored last: if make_audio throws, the local folder is removed, the cache stays unset and
      // the next call tries again.
      cache.dir = std::move(dir);
    }
    // The match is exact: "mp3" or ".MP3" is not found.
    auto it = cache.files.find(extension);
    if (it == cache.files.end()) fail("no tag-free file for " + extension);
    source = it->second;
  }
  fs::copy_file(source, out, fs::copy_options::overwrite_existing);
}

void write_silent_wav(const fs::path& out, std::uint32_t rate, std::uint32_t frames) {
  std::ofstream f(out, std::ios::binary);
  // Writes the lowest byte first, as RIFF requires, whatever the byte order of the host.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    f.put(static_cast<char>(v & 0xFF));
    f.put(static_cast<char>(v >> 8));
  };
  f.write("RIFF", 4);
  // 36 is 4 bytes for "WAVE", 24 for the format chunk with its header and 8 for the data chunk's
  // header; 100 frames give 136.
  u32(36 + frames);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  // Equal to the rate because a frame is one byte; for the same reason the data size below is the
  // frame count.
  u32(rate);  // bytes per second
  u16(1);     // block align
  u16(8);     // bits per sample
  f.write("data", 4);
  u32(frames);
  // 8-bit PCM is unsigned, so silence is the middle value 0x80, not zero.
  const std::string silence(frames, static_cast<char>(0x80));
  f.write(silence.data(), static_cast<std::streamsize>(silence.size()));
  if (frames % 2 == 1) f.put('\0');  // chunks are padded to an even size
  if (!f) fail("cannot write " + out.string());
}

void edit_id3v2(const fs::path& file, const std::function<void(TagLib::ID3v2::Tag&)>& edit) {
  const std::string ext = extension_of(file);
  if (ext == ".mp3") {
    TagLib::MPEG::File f(file.c_str());
    edit(*f.ID3v2Tag(true));
    // Writes just the ID3v2 tag and leaves other tags already in the file, such as ID3v1, in
    // place.
    if (!f.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone)) fail("TagLib could not save " + file.string());
  } else if (ext == ".wav") {
    TagLib::RIFF::WAV::File f(file.c_str());
    edit(*f.ID3v2Tag());
    save_or_fail(f, file);
  } else if (ext == ".aiff") {
    TagLib::RIFF::AIFF::File f(file.c_str());
    edit(*f.tag());
    save_or_fail(f, file);
  } else {
    fail("no ID3v2 tag in " + file.string());
  }
}

void edit_xiph(const fs::path& file, const std::function<void(TagLib::Ogg::XiphComment&)>& edit) {
  const std::string ext = extension_of(file);
  if (ext == ".flac") {
    TagLib::FLAC::File f(file.c_str());
    edit(*f.xiphComment(true));
    save_or_fail(f, file);
  } else if (ext == ".ogg") {
    TagLib::Ogg::Vorbis::File f(file.c_str());
    edit(*f.tag());
    save_or_fail(f, file);
  } else if (ext == ".opus") {
    TagLib::Ogg::Opus::File f(file.c_str());
    edit(*f.tag());
    save_or_fail(f, file);
  } else {
    fail("no Xiph comment in " + file.string());
  }
}

void edit_mp4(const fs::path& file, const std::function<void(TagLib::MP4::Tag&)>& edit) {
  TagLib::MP4::File f(file.c_str());
  // A file that TagLib cannot parse has no tag object to pass to the callback.
  if (!f.isValid()) fail("not an MP4 file: " + file.string());
  edit(*f.tag());
  save_or_fail(f, file);
}

void edit_asf(const fs::path& file, const std::function<void(TagLib::ASF::Tag&)>& edit) {
  TagLib::ASF::File f(file.c_str());
  if (!f.isValid()) fail("not an ASF file: " + file.string());
  edit(*f.tag());
  save_or_fail(f, file);
}

// Without the encoding TagLib would read the bytes as Latin-1 and turn "é" into two characters.
TagLib::String u8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

// All values go into one frame. The ID must have four characters, such as "TPE1".
void add_text_frame(TagLib::ID3v2::Tag& tag, const std::string& frame_id, const std::vector<std::string>& values) {
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(TagLib::ByteVector(frame_id.c_str(), 4), TagLib::String::UTF8);
  TagLib::StringList list;
  for (const auto& v : values) list.append(u8(v));
  frame->setText(list);
  // The tag takes ownership of the frame, so nothing here deletes it; the other frame builders
  // rely on this too.
  tag.addFrame(frame);
}

void add_user_text(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& value) {
  auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::UTF8);
  frame->setDescription(u8(description));
  frame->setText(u8(value));
  tag.addFrame(frame);
}

void add_comment(TagLib::ID3v2::Tag& tag, const std::string& text, const std::string& language,
                 const std::string& description) {
  auto* frame = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
  frame->setLanguage(TagLib::ByteVector(language.c_str(), 3));
  frame->setDescription(u8(description));
  frame->setText(u8(text));
  tag.addFrame(frame);
}

void add_object(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& payload) {
  auto* frame = new TagLib::ID3v2::GeneralEncapsulatedObjectFrame();
  frame->setTextEncoding(TagLib::String::Latin1);
  frame->setMimeType("application/octet-stream");
  frame->setDescription(u8(description));
  // Passing the size keeps zero bytes inside the payload.
  frame->setObject(TagLib::ByteVector(payload.data(), static_cast<unsigned int>(payload.size())));
  tag.addFrame(frame);
}

void add_rating(TagLib::ID3v2::Tag& tag, const std::string& email, int rating) {
  auto* frame = new TagLib::ID3v2::PopularimeterFrame();
  frame->setEmail(u8(email));
  frame->setRating(rating);
  frame->setCounter(0);
  tag.addFrame(frame);
}

void set_freeform_text(TagLib::MP4::Tag& tag, const std::string& name, const std::string& text) {
  // Replaces an item of the same name, unlike the frame builders, which add another frame.
  tag.setItem(u8("----:com.apple.iTunes:" + name), TagLib::MP4::Item(TagLib::StringList(u8(text))));
}

void set_freeform_bytes(TagLib::MP4::Tag& tag, const std::string& name, const std::string& bytes) {
  TagLib::ByteVectorList list;
  list.append(TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())));
  TagLib::MP4::Item item(list);
  item.setAtomDataType(TagLib::MP4::TypeImplicit);
  tag.setItem(u8("----:com.apple.iTunes:" + name), item);
}

std::string base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus the terminating zero that
  // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8, and the resize
  // drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tagfixtures
