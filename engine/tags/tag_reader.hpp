// The audio tag reader: one read of a file's tags through TagLib, presented
// in two views and with the audio stream's length.
//
// The container is recognised from the file's content (an MP3 named ".m4a"
// is read as MP3), never from its name alone.
//
// Normalised view: TagLib's common property names in lower case ("bpm",
// "initialkey", "title", ...), each with its list of texts. The MP4 freeform
// item "----:com.apple.iTunes:initialkey" and the ASF attribute
// "WM/InitialKey" also appear as "initialkey". Comments are not part of this
// view. Names are matched without regard to ASCII case.
//
// Raw view: the format's own entries, under these keys:
//   ID3v2 (MP3, AIFF, WAV)  text frames by frame id ("TBPM"); user text
//                           frames as "TXXX:<description>"; encapsulated
//                           objects as "GEOB:<description>"; ratings as
//                           "POPM:<e-mail>"; comments as
//                           "COMM:<description>:<language>", and looked up
//                           also as "COMM:<language>" and "COMM" (the first
//                           comment without a description); other frames by
//                           frame id.
//   Vorbis comments         field names (FLAC, Ogg Vorbis, Opus, Ogg FLAC,
//   (FLAC, OGG, Opus)       Speex), matched without regard to ASCII case.
//   MP4 (M4A, AAC, MP4)     item names ("tmpo", "©nam",
//                           "----:com.apple.iTunes:<name>"), exact.
//   ASF (WMA)               attribute names, matched without regard to ASCII
//                           case.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.hpp"

namespace tagreader {

enum class Format { mpeg, flac, ogg_vorbis, ogg_opus, ogg_flac, ogg_speex, mp4, asf, wav, aiff };

std::string_view format_name(Format format);

// Raw bytes, as found in encapsulated objects and binary MP4/ASF values.
using Bytes = std::string;

struct BytesValue {
  Bytes bytes;
  bool operator==(const BytesValue&) const = default;
};

// One value of a raw entry: a text (UTF-8), raw bytes or a whole number.
using Value = std::variant<std::string, BytesValue, std::int64_t>;

// Text form of a value: a text as is, a number in decimal; raw bytes have
// none.
std::optional<std::string> text_of(const Value& value);

struct Entry {
  std::vector<Value> values;   // in the order stored
  std::optional<int> rating;   // popularimeter frames: 0..255
  std::optional<Bytes> data;   // encapsulated objects: the payload

  bool empty() const { return values.empty() && !rating && !data; }
  // Text form of the first value; no value when there is none or it has none.
  std::optional<std::string> first_text() const;
  bool operator==(const Entry&) const = default;
};

// The format's own entries in the reader's order.
class RawTags {
 public:
  explicit RawTags(bool ignore_case = false) : ignore_case_(ignore_case) {}

  void add(std::string key, Entry entry);
  // A further key under which an entry added earlier is found (first wins).
  void add_alias(std::string key, std::size_t index);

  // The entry stored under `key`, or null.
  const Entry* find(std::string_view key) const;
  std::vector<std::string> keys() const;
  const std::vector<std::pair<std::string, Entry>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  bool same_key(std::string_view a, std::string_view b) const;

  bool ignore_case_;
  std::vector<std::pair<std::string, Entry>> entries_;
  std::vector<std::pair<std::string, std::size_t>> aliases_;
};

// Common field names (lower case) with their texts, in the reader's order.
class NormalisedTags {
 public:
  void add(std::string name, std::vector<std::string> values);
  // The texts stored under `name` (ASCII case ignored), or null.
  const std::vector<std::string>* find(std::string_view name) const;
  std::vector<std::string> names() const;
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> fields_;
};

struct TagFile {
  Format format = Format::mpeg;
  NormalisedTags normalised;
  std::optional<RawTags> raw;            // no value: the file has no tag block
  std::optional<double> length_seconds;  // stream length, when read and known
  std::optional<int> bitrate_kbps;       // stream bit rate in kbit/s, when read and known
  std::optional<int> sample_rate;        // stream sample rate in Hz, when read and known
};

// The file exists but cannot be read (permissions, a folder, I/O error).
class TagReadError : public errors::Error {
 public:
  explicit TagReadError(const std::string& message) : errors::Error("unreadable", message) {}
};

// Bytes searched for MPEG audio frames at each end of a file before TagLib's
// MPEG reader is given it (its own search has no bound).
inline constexpr std::size_t MPEG_SCAN_LIMIT = std::size_t{1} << 20;

struct ReadOptions {
  // Also read the stream information (length); costs a little more.
  bool read_length = false;
};

// Reads a file's tags. No value when the content is not a supported audio
// format (an MPEG stream must show frames within MPEG_SCAN_LIMIT bytes of
// both ends of the file; tags in front of anything else are read without a
// length). Throws TagReadError when the file cannot be opened or read, and
// for anything but a regular file, which is never opened.
std::optional<TagFile> read_file(const std::filesystem::path& path, ReadOptions options = {});

// The container found in the first bytes of a file (after any ID3v2 tag in
// front), or no value. `head` holds the start of the file, at least 64 bytes
// when the file is that long; `after_id3` the bytes that follow a leading
// ID3v2 tag (empty when there is none).
std::optional<Format> detect_format(std::string_view head, std::string_view after_id3);

}  // namespace tagreader
