// Test fixtures for tag reading: short audio files made by ffmpeg (with its
// own -metadata tags), tags written afterwards with TagLib, and a temporary
// folder per test that is removed with everything in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <taglib/asftag.h>
#include <taglib/id3v2tag.h>
#include "testutil/audio_fixtures.hpp"

#include <taglib/mp4tag.h>
#include <taglib/xiphcomment.h>

namespace tagfixtures {

// A fresh folder under the temporary folder, removed with everything in it.
using TempDir = audio_fixtures::TempDir;

using Metadata = std::vector<std::pair<std::string, std::string>>;

// One audio file to make: where, its ffmpeg tags, and further output options.
struct AudioOut {
  std::filesystem::path out;
  Metadata metadata;
  std::vector<std::string> extra_args;
};

// Writes half a second of a sine tone to each `out` in one ffmpeg run; the
// container and codec follow the extension (.mp3, .aiff, .wav, .flac, .ogg,
// .opus, .m4a, .mp4, .wma). Each metadata pair becomes `-metadata key=value`
// of that file; AIFF files get an ID3v2 chunk. Fails the current test (and
// throws) when ffmpeg fails.
void make_audio(const std::vector<AudioOut>& files);
void make_audio(const std::filesystem::path& out, const Metadata& metadata = {},
                const std::vector<std::string>& extra_args = {});

// A copy of a tag-free file of the given extension, placed at `out`. The
// tag-free files of every extension are made together once per test program.
void copy_plain_audio(const std::string& extension, const std::filesystem::path& out);

// A silent mono 8-bit PCM WAV file with exactly `frames` samples at `rate`.
void write_silent_wav(const std::filesystem::path& out, std::uint32_t rate, std::uint32_t frames);

// Opens the file with TagLib, lets `edit` change its tag (created when
// missing) and saves it. ID3v2 works on MP3, WAV and AIFF files; Xiph
// comments on FLAC, Ogg Vorbis and Opus files. Throws when saving fails.
void edit_id3v2(const std::filesystem::path& file, const std::function<void(TagLib::ID3v2::Tag&)>& edit);
void edit_xiph(const std::filesystem::path& file, const std::function<void(TagLib::Ogg::XiphComment&)>& edit);
void edit_mp4(const std::filesystem::path& file, const std::function<void(TagLib::MP4::Tag&)>& edit);
void edit_asf(const std::filesystem::path& file, const std::function<void(TagLib::ASF::Tag&)>& edit);

// Frame builders for edit_id3v2 (texts are UTF-8).
void add_text_frame(TagLib::ID3v2::Tag& tag, const std::string& frame_id, const std::vector<std::string>& values);
void add_user_text(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& value);
void add_comment(TagLib::ID3v2::Tag& tag, const std::string& text, const std::string& language = "eng",
                 const std::string& description = "");
void add_object(TagLib::ID3v2::Tag& tag, const std::string& description, const std::string& payload);
void add_rating(TagLib::ID3v2::Tag& tag, const std::string& email, int rating);

// MP4 freeform item "----:com.apple.iTunes:<name>" holding text, or raw
// bytes (implicit data type).
void set_freeform_text(TagLib::MP4::Tag& tag, const std::string& name, const std::string& text);
void set_freeform_bytes(TagLib::MP4::Tag& tag, const std::string& name, const std::string& bytes);

// Standard Base64 of raw bytes, with padding.
std::string base64(const std::string& bytes);

// Text of a TagLib string (UTF-8).
TagLib::String u8(const std::string& s);

}  // namespace tagfixtures
