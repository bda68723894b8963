/*
 * Reads the tags and stream details of an audio file through TagLib and returns them in two views:
 * normalised, with common lower-case names, and raw, with the format's own keys. read_file drives
 * the work: it opens one stream, picks the format from the leading bytes, and hands the same
 * stream to the matching TagLib reader. The normalised view is filled first, because the MP4 and
 * ASF raw builders may still add an initial key to it. Helpers that move the stream leave its
 * position changed, so read_file rewinds before each next stage.
 */
#include "tags/tag_reader.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>

#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/asftag.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/popularimeterframe.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

namespace tagreader {

namespace {

// Large enough for ogg_codec in the worst case: a 27-byte page header, a 255-byte segment table
// and 8 payload bytes make 290.
constexpr std::size_t kHeadBytes = 512;

// Touches only A to Z and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The true argument asks TagLib for UTF-8; without it characters outside Latin-1 would be lost.
std::string utf8(const TagLib::String& s) { return s.to8Bit(true); }

Bytes bytes_of(const TagLib::ByteVector& v) { return Bytes(v.data(), v.size()); }

// The view borrows the vector's memory. A view of a temporary must be copied within the same
// expression, as the callers here do by building a std::string from it.
std::string_view view_of(const TagLib::ByteVector& v) { return {v.data(), v.size()}; }

std::vector<Value> text_values(const TagLib::StringList& list) {
  std::vector<Value> out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(utf8(s));
  return out;
}

// ---- container recognition -------------------------------------------------

// Total size of an ID3v2 tag at the start of `head` (header, body and
// footer), or 0 when there is none.
std::size_t id3v2_size(std::string_view head) {
  // The fixed header is 10 bytes: the "ID3" mark, two version bytes, a flag byte at index 5 and
  // four size bytes at 6 to 9.
  if (head.size() < 10 || head.substr(0, 3) != "ID3") return 0;
  std::size_t body = 0;
  for (int i = 6; i < 10; ++i) {
    const auto b = static_cast<unsigned char>(head[i]);
    if (b & 0x80) return 0;  // not a synch-safe size
    // Each size byte carries seven bits. Size bytes 00 00 02 01 give 2 * 128 + 1 = 257, so without
    // a footer the function returns 267.
    body = (body << 7) | b;
  }
  const bool footer = (static_cast<unsigned char>(head[5]) & 0x10) != 0;
  return 10 + body + (footer ? 10 : 0);
}

// Tests four bytes only, so chance matches in other data are possible; has_mpeg_frame_pair asks
// for a second header for that reason. Passing also guarantees what mpeg_frame_length needs for
// its table lookups: a layer from 1 to 3, a bitrate index below 15 and a sample rate index below
// 3.
bool mpeg_frame_header(std::string_view h) {
  if (h.size() < 4) return false;
  const auto b0 = static_cast<unsigned char>(h[0]);
  const auto b1 = static_cast<unsigned char>(h[1]);
  const auto b2 = static_cast<unsigned char>(h[2]);
  // A header starts with eleven set bits, eight in the first byte and three in the second.
  if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  if (((b1 >> 3) & 0x03) == 0x01) return false;  // reserved version
  if (((b1 >> 1) & 0x03) == 0x00) return false;  // reserved layer (also ADTS)
  if ((b2 >> 4) == 0x0F) return false;           // bad bitrate index
  if (((b2 >> 2) & 0x03) == 0x03) return false;  // reserved sample rate
  return true;
}

// Length in bytes of the MPEG audio frame whose header starts `h`, or 0
// when `h` holds no valid header.
std::size_t mpeg_frame_length(std::string_view h) {
  if (!mpeg_frame_header(h)) return 0;
  const auto b1 = static_cast<unsigned char>(h[1]);
  const auto b2 = static_cast<unsigned char>(h[2]);
  const int version = (b1 >> 3) & 0x03;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  // The field counts backwards: 3 is layer I, 2 is layer II and 1 is layer III. The value 0 was
  // already refused, so layer - 1 stays within the table.
  const int layer = 4 - ((b1 >> 1) & 0x03);
  const int bitrate_index = b2 >> 4;
  if (bitrate_index == 0) return 0;  // free format: no fixed frame length
  // Kilobits per second, indexed by MPEG-1 or the later versions, then by layer, then by the
  // header's bitrate index. Column 0 is the free format, which has returned by now.
  static constexpr int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  const bool v1 = version == 3;
  const long bitrate = kBitrates[v1 ? 0 : 1][layer - 1][bitrate_index] * 1000L;
  // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them, so index 0 means 44100, 22050 or
  // 11025 Hz.
  const long rate = kRates[(b2 >> 2) & 0x03] / (v1 ? 1 : version == 2 ? 2 : 4);
  const long padding = (b2 >> 1) & 0x01;
  if (layer == 1) return static_cast<std::size_t>((12 * bitrate / rate + padding) * 4);
  // A frame of 1152 samples gives the factor 1152 / 8 = 144; layer III after MPEG-1 has 576
  // samples and so 72. Header FF FB 90 00 is MPEG-1 layer III, 128 kbit/s, 44100 Hz: 144 * 128000
  // / 44100 rounds down to 417 bytes.
  const long per_frame = (layer == 3 && !v1) ? 72 : 144;
  return static_cast<std::size_t>(per_frame * bitrate / rate + padding);
}

// Whether `bytes` hold two consecutive MPEG audio frames (a header, and
// another where the first frame ends).
bool has_mpeg_frame_pair(std::string_view bytes) {
  // Tries every offset, since the window may begin in the middle of a frame.
  for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) continue;
    const std::size_t length = mpeg_frame_length(bytes.substr(i));
    // The second frame need not lie wholly inside the window, only its four header bytes.
    // Free-format frames have length 0 here and so count neither as the first nor as the second.
    if (length >= 4 && i + length + 4 <= bytes.size() && mpeg_frame_length(bytes.substr(i + length)) > 0) return true;
  }
  return false;
}

// Whether TagLib's MPEG reader may be given the stream: it searches forward
// from the tag for the first frame and backward from the end for the last,
// byte by byte, so a file without frames near both ends (a download
// pre-filled with zeros, any other large file named ".mp3") would be read
// end to end. Both ends are checked within MPEG_SCAN_LIMIT bytes.
bool mpeg_frames_near_both_ends(TagLib::FileStream& stream, std::size_t start) {
  constexpr std::size_t kStep = std::size_t{1} << 16;
  const auto length = static_cast<std::size_t>(std::max<long>(0, stream.length()));
  // A tag can claim a size that reaches to or past the end of the file. Returning here also keeps
  // the unsigned subtractions below from wrapping.
  if (start >= length) return false;
  // Growing windows: a real stream shows its frames within the first few
  // kilobytes, so the whole limit is read only for files that have none.
  const auto found_within = [&](std::size_t from, std::size_t to, bool from_end) {
    std::string window;
    // The window starts at 64 KiB and doubles until it covers the range; a 200 KiB range is read
    // as 64, 128 and then 200 KiB. Each round reads the whole window again, so a frame pair that
    // crosses an earlier window's edge is still found.
    for (std::size_t size = std::min(kStep, to - from);; size = std::min(size * 2, to - from)) {
      // At the tail the window's end stays fixed at `to` and its start moves backward; at the head
      // it is the other way round.
      const std::size_t at = from_end ? to - size : from;
      stream.seek(static_cast<long>(at));
      window = std::string(view_of(stream.readBlock(size)));
      if (has_mpeg_frame_pair(window)) return true;
      if (size == to - from) return false;
    }
  };
  const std::size_t head_end = std::min(length, start + MPEG_SCAN_LIMIT);
  if (!found_within(start, head_end, false)) return false;
  // The head range already reached the end of the file, so there is no separate tail to check.
  if (length <= head_end) return true;
  // The length is greater than start + MPEG_SCAN_LIMIT here, so the subtraction cannot wrap.
  return found_within(std::max(start, length - MPEG_SCAN_LIMIT), length, true);
}

std::optional<Format> ogg_codec(std::string_view head) {
  if (head.size() < 27) return std::nullopt;
  // Byte 26 holds the number of segment table entries, one byte each, and the first packet follows
  // the table. With one segment the payload starts at 28, and `head` must hold at least 36 bytes.
  const std::size_t payload = 27 + static_cast<unsigned char>(head[26]);
  if (head.size() < payload + 8) return std::nullopt;
  const std::string_view p = head.substr(payload);
  if (p.substr(0, 7) == std::string_view("\x01vorbis", 7)) return Format::ogg_vorbis;
  if (p.substr(0, 8) == "OpusHead") return Format::ogg_opus;
  // The literal is split because the F of "FLAC" is a hex digit and would otherwise be taken into
  // the \x7f escape.
  if (p.substr(0, 5) == "\x7f" "FLAC") return Format::ogg_flac;
  if (p.substr(0, 8) == "Speex   ") return Format::ogg_speex;
  return std::nullopt;
}

constexpr std::array<unsigned char, 16> kAsfHeaderGuid = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// ---- normalised view ---------------------------------------------------------

bool is_comment_property(const std::string& key) { return key == "COMMENT" || key.rfind("COMMENT:", 0) == 0; }

NormalisedTags normalised_from(const TagLib::PropertyMap& map) {
  NormalisedTags out;
  for (const auto& [key, values] : map) {
    const std::string name = utf8(key);
    // Comments are reachable through the raw view only. This skips "COMMENT" and names such as
    // "COMMENT:abc", but not a longer word such as "COMMENTARY".
    if (is_comment_property(name)) continue;
    std::vector<std::string> texts;
    for (const auto& v : values) texts.push_back(utf8(v));
    out.add(lower(name), std::move(texts));
  }
  return out;
}

// The texts of a format's own initial-key entry under the common name.
void add_initialkey(NormalisedTags& tags, const Entry& entry) {
  std::vector<std::string> texts;
  for (const auto& v : entry.values) {
    // Byte values have no text form and are dropped; numbers become decimal text.
    if (auto t = text_of(v)) texts.push_back(*t);
  }
  // A key that TagLib's property map already supplied wins, and an entry without any text adds
  // nothing. This is why the normalised view must be filled before the raw builders run.
  if (!texts.empty() && !tags.find("initialkey")) tags.add("initialkey", std::move(texts));
}

// ---- raw views ---------------------------------------------------------------

RawTags raw_from_id3v2(const TagLib::ID3v2::Tag& tag) {
  RawTags raw;
  // Aliases wait here until the loop ends, because add_alias ignores an index whose entry has not
  // been added yet.
  std::vector<std::pair<std::string, std::size_t>> comment_aliases;
  for (const TagLib::ID3v2::Frame* frame : tag.frameList()) {
    const std::string id(frame->frameID().data(), frame->frameID().size());
    Entry entry;
    std::string key = id;
    // This type derives from TextIdentificationFrame, so it must be tested first; otherwise TXXX
    // frames would take the plain text branch and lose their description key.
    if (auto* user = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*>(frame)) {
      key = "TXXX:" + utf8(user->description());
      // TagLib keeps the description as the first field.
      TagLib::StringList fields = user->fieldList();
      // Works on the local list, so the frame keeps its description. The check matters because
      // erasing from an empty list is invalid.
      if (!fields.isEmpty()) fields.erase(fields.begin());
      entry.values = text_values(fields);
    } else if (auto* text = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(frame)) {
      entry.values = text_values(text->fieldList());
    } else if (auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame)) {
      const std::string description = utf8(comment->description());
      const std::string language = std::string(view_of(comment->language()));
      // With an empty description and language "eng" the key is "COMM::eng"; the aliases below let
      // "COMM:eng" and "COMM" reach the same entry.
      key = "COMM:" + description + ":" + language;
      entry.values.emplace_back(utf8(comment->text()));
      if (description.empty()) {
        // raw.size() is the index this entry will get, since exactly one add follows at the end of
        // the iteration. With several such comments, "COMM" resolves to the first, because lookup
        // stops at the first match.
        comment_aliases.emplace_back("COMM:" + language, raw.size());
        comment_aliases.emplace_back("COMM", raw.size());
      }
    } else if (auto* object = dynamic_cast<const TagLib::ID3v2::GeneralEncapsulatedObjectFrame*>(frame)) {
      key = "GEOB:" + utf8(object->description());
      entry.data = bytes_of(object->object());
    } else if (auto* popm = dynamic_cast<const TagLib::ID3v2::PopularimeterFrame*>(frame)) {
      key = "POPM:" + utf8(popm->email());
      // The rating goes in its own field and `values` stays empty, so first_text returns nothing
      // for this entry.
      entry.rating = popm->rating();
    } else {
      // Other frame types keep the bare frame ID as key and TagLib's text rendering as the single
      // value, so several frames of one type share a key.
      entry.values.emplace_back(utf8(frame->toString()));
    }
    raw.add(std::move(key), std::move(entry));
  }
  for (auto& [alias, index] : comment_aliases) raw.add_alias(std::move(alias), index);
  return raw;
}

RawTags raw_from_xiph(const TagLib::Ogg::XiphComment& xiph) {
  // Field names in Vorbis comments are case-insensitive, so lookups must be as well.
  RawTags raw(/*ignore_case=*/true);
  for (const auto& [name, values] : xiph.fieldListMap()) {
    Entry entry;
    entry.values = text_values(values);
    raw.add(utf8(name), std::move(entry));
  }
  return raw;
}

// MP4 items that TagLib keeps as numbers or flags, by the accessor that
// reads each kind back; the others hold texts, raw bytes, a pair or pictures.
enum class Mp4Number { none, boolean, byte, integer, unsigned_integer, long_integer };

// Names are compared exactly, with case. A numeric item missing from these lists is not read as a
// number, except for "rate", which raw_from_mp4 handles itself.
Mp4Number mp4_number_kind(const std::string& name) {
  auto in = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (in({"cpil", "pgap", "pcst", "hdvd", "shwm"})) return Mp4Number::boolean;
  if (in({"stik", "rtng", "akID"})) return Mp4Number::byte;
  if (in({"tmpo", "\xC2\xA9mvi", "\xC2\xA9mvc"})) return Mp4Number::integer;
  if (in({"tvsn", "tves", "cnID", "sfID", "atID", "geID", "cmID"})) return Mp4Number::unsigned_integer;
  if (in({"plID"})) return Mp4Number::long_integer;
  return Mp4Number::none;
}

RawTags raw_from_mp4(const TagLib::MP4::Tag& tag, NormalisedTags& normalised) {
  RawTags raw;
  for (const auto& [key, item] : tag.itemMap()) {
    const std::string name = utf8(key);
    Entry entry;
    // The name selects the accessor, which must match how TagLib stored the item; all kinds end up
    // as a 64-bit integer.
    if (const Mp4Number kind = mp4_number_kind(name); kind != Mp4Number::none) {
      std::int64_t n = 0;
      switch (kind) {
        case Mp4Number::boolean: n = item.toBool() ? 1 : 0; break;
        case Mp4Number::byte: n = item.toByte(); break;
        case Mp4Number::integer: n = item.toInt(); break;
        case Mp4Number::unsigned_integer: n = item.toUInt(); break;
        default: n = item.toLongLong(); break;
      }
      // An item "rate" is read as a number only when it holds no texts; otherwise it falls through
      // to the text branch below.
      entry.values.emplace_back(n);
    } else if (name == "rate" && item.toStringList().isEmpty()) {
      entry.values.emplace_back(static_cast<std::int64_t>(item.toInt()));
    } else if (name == "trkn" || name == "disk") {
      const auto pair = item.toIntPair();
      // Both halves are written even when one is zero: the pair 3 and 12 gives "3/12", and 3 and 0
      // gives "3/0".
      entry.values.emplace_back(std::to_string(pair.first) + "/" + std::to_string(pair.second));
    } else if (name == "covr") {
      // One value per picture, in order, holding only the image bytes.
      for (const auto& art : item.toCoverArtList()) entry.values.emplace_back(BytesValue{bytes_of(art.data())});
    } else if (!item.toStringList().isEmpty()) {
      entry.values = text_values(item.toStringList());
    } else {
      // Last resort for items without texts. If there are no byte vectors either, the entry is
      // still added, with no values.
      for (const auto& b : item.toByteVectorList()) entry.values.emplace_back(BytesValue{bytes_of(b)});
    }
    static constexpr std::string_view kFreeform = "----:com.apple.iTunes:";
    // The prefix must match exactly, while the name after it may be in any case, so both
    // "initialkey" and "INITIALKEY" are accepted.
    if (name.size() > kFreeform.size() && name.compare(0, kFreeform.size(), kFreeform) == 0 &&
        equal_ignore_case(std::string_view(name).substr(kFreeform.size()), "initialkey")) {
      // Must come before the entry is moved into `raw` below, which leaves its values unusable.
      add_initialkey(normalised, entry);
    }
    raw.add(name, std::move(entry));
  }
  return raw;
}

// Booleans become 0 or 1 and the integer widths all become int64, so callers handle one number
// type. The default branch keeps byte arrays and GUIDs as bytes.
Value asf_value(const TagLib::ASF::Attribute& a) {
  switch (a.type()) {
    case TagLib::ASF::Attribute::UnicodeType: return utf8(a.toString());
    case TagLib::ASF::Attribute::BoolType: return static_cast<std::int64_t>(a.toBool() ? 1 : 0);
    case TagLib::ASF::Attribute::DWordType: return static_cast<std::int64_t>(a.toUInt());
    case TagLib::ASF::Attribute::QWordType: return static_cast<std::int64_t>(a.toULongLong());
    case TagLib::ASF::Attribute::WordType: return static_cast<std::int64_t>(a.toUShort());
    default: return BytesValue{bytes_of(a.toByteVector())};
  }
}

RawTags raw_from_asf(const TagLib::ASF::Tag& tag, NormalisedTags& normalised) {
  RawTags raw(/*ignore_case=*/true);
  for (const auto& [key, list] : tag.attributeListMap()) {
    const std::string name = utf8(key);
    Entry entry;
    for (const auto& a : list) entry.values.push_back(asf_value(a));
    // Unlike lookups in `raw`, this comparison is case-sensitive. It reads the entry before the
    // move on the next line.
    if (name == "WM/InitialKey") add_initialkey(normalised, entry);
    raw.add(name, std::move(entry));
  }
  return raw;
}

// ---- stream length -------------------------------------------------------------

// Seconds from the exact sample count where the format gives one, else from
// TagLib's whole milliseconds.
std::optional<double> length_from(const TagLib::AudioProperties* props, unsigned long long frames) {
  if (props == nullptr) return std::nullopt;
  const int rate = props->sampleRate();
  // A count of 0 means that the caller has none. 441000 frames at 44100 Hz give exactly 10.0
  // seconds.
  if (frames > 0 && rate > 0) return static_cast<double>(frames) / static_cast<double>(rate);
  return static_cast<double>(props->lengthInMilliseconds()) / 1000.0;
}

template <class F>
std::optional<double> generic_length(const F& file) {
  return length_from(file.audioProperties(), 0);
}

// Length, bit rate and sample rate of the stream.
void stream_info(TagFile& out, const TagLib::AudioProperties* props, unsigned long long frames) {
  // Without properties the length becomes empty and the other two fields are left alone.
  out.length_seconds = length_from(props, frames);
  if (props == nullptr) return;
  // TagLib reports 0 for an unknown value, so the field stays unset instead of showing a false
  // zero.
  if (props->bitrate() > 0) out.bitrate_kbps = props->bitrate();
  if (props->sampleRate() > 0) out.sample_rate = props->sampleRate();
}

}  // namespace

std::string_view format_name(Format format) {
  switch (format) {
    case Format::mpeg: return "mpeg";
    case Format::flac: return "flac";
    case Format::ogg_vorbis: return "ogg_vorbis";
    case Format::ogg_opus: return "ogg_opus";
    case Format::ogg_flac: return "ogg_flac";
    case Format::ogg_speex: return "ogg_speex";
    case Format::mp4: return "mp4";
    case Format::asf: return "asf";
    case Format::wav: return "wav";
    case Format::aiff: return "aiff";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new format lacks a case.
  return "unknown";
}

std::optional<std::string> text_of(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  return std::nullopt;
}

// Looks at the first value only: if that is bytes, the result is empty even when a later value is
// text.
std::optional<std::string> Entry::first_text() const {
  if (values.empty()) return std::nullopt;
  return text_of(values.front());
}

// Appends without looking for duplicates, so repeated keys all stay, in order, and find returns
// the first.
void RawTags::add(std::string key, Entry entry) { entries_.emplace_back(std::move(key), std::move(entry)); }

// The entry must already have been added; an index out of range is silently ignored. Storing an
// index keeps the alias correct as more entries are appended.
void RawTags::add_alias(std::string key, std::size_t index) {
  if (index < entries_.size()) aliases_.emplace_back(std::move(key), index);
}

bool RawTags::same_key(std::string_view a, std::string_view b) const {
  return ignore_case_ ? equal_ignore_case(a, b) : a == b;
}

// All real keys are tried before any alias, so an alias never hides an entry of the same name. The
// pointer refers into this object and must not outlive it.
const Entry* RawTags::find(std::string_view key) const {
  for (const auto& [k, e] : entries_) {
    if (same_key(k, key)) return &e;
  }
  for (const auto& [k, i] : aliases_) {
    if (same_key(k, key)) return &entries_[i].second;
  }
  return nullptr;
}

// Lists real keys only, without aliases; a key stored twice appears twice.
std::vector<std::string> RawTags::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& kv : entries_) out.push_back(kv.first);
  return out;
}

void NormalisedTags::add(std::string name, std::vector<std::string> values) {
  fields_.emplace_back(std::move(name), std::move(values));
}

// Ignores ASCII case whatever the stored spelling, and returns the first of several equal names.
const std::vector<std::string>* NormalisedTags::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equal_ignore_case(n, name)) return &v;
  }
  return nullptr;
}

std::vector<std::string> NormalisedTags::names() const {
  std::vector<std::string> out;
  for (const auto& kv : fields_) out.push_back(kv.first);
  return out;
}

// The tests run from firm marks to weak ones, and the bare MPEG header comes last because a few
// bits of unrelated data can imitate it. `after_id3` matters only when `head` starts with "ID3",
// and may be empty.
std::optional<Format> detect_format(std::string_view head, std::string_view after_id3) {
  if (head.substr(0, 3) == "ID3") {
    // A stream behind an ID3v2 tag: FLAC when it says so, MPEG audio otherwise.
    if (after_id3.substr(0, 4) == "fLaC") return Format::flac;
    return Format::mpeg;
  }
  if (head.substr(0, 4) == "fLaC") return Format::flac;
  if (head.substr(0, 4) == "OggS") return ogg_codec(head);
  // The size check must come first: substr throws when its start lies beyond the end of a short
  // head.
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE") return Format::wav;
  if (head.size() >= 12 && head.substr(0, 4) == "FORM" && (head.substr(8, 4) == "AIFF" || head.substr(8, 4) == "AIFC")) {
    return Format::aiff;
  }
  // An MP4 file opens with a box whose first four bytes are its size, so the type is found at
  // offset 4.
  if (head.size() >= 8 && head.substr(4, 4) == "ftyp") return Format::mp4;
  if (head.size() >= kAsfHeaderGuid.size() &&
      std::equal(kAsfHeaderGuid.begin(), kAsfHeaderGuid.end(), head.begin(),
                 [](unsigned char g, char h) { return g == static_cast<unsigned char>(h); })) {
    return Format::asf;
  }
  if (mpeg_frame_header(head)) return Format::mpeg;
  return std::nullopt;
}

// Throws TagReadError when the path cannot be opened or is not a regular file. Returns an empty
// result when the format is not recognised or TagLib finds the file invalid.
std::optional<TagFile> read_file(const std::filesystem::path& path, ReadOptions options) {
  // Only regular files: opening a named pipe or a device could block or
  // read without end.
  std::error_code ec;
  // status follows symbolic links, so a link to a regular file is accepted.
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) throw TagReadError("cannot open: " + path.string());
  if (!std::filesystem::is_regular_file(status)) throw TagReadError("not a regular file: " + path.string());
  // The TagLib file objects below only borrow this stream. It is declared before them so that it
  // is destroyed after them.
  TagLib::FileStream stream(path.c_str(), /*openReadOnly=*/true);
  if (!stream.isOpen()) throw TagReadError("cannot open: " + path.string());

  const TagLib::ByteVector head_bytes = stream.readBlock(kHeadBytes);
  const std::string head(view_of(head_bytes));
  std::string after_id3;
  if (const std::size_t skip = id3v2_size(head); skip > 0) {
    stream.seek(static_cast<long>(skip));
    // If the claimed tag size runs past the end, this reads nothing and detect_format settles on
    // MPEG.
    after_id3 = std::string(view_of(stream.readBlock(16)));
  }
  stream.seek(0);

  std::optional<Format> format = detect_format(head, after_id3);
  const std::string ext = lower(path.extension().string());
  // An MPEG stream with something else in front: accepted only under an MPEG
  // name, and only when frames lie near both ends of the file.
  const bool mpeg_by_name = !format && (ext == ".mp3" || ext == ".mp2" || ext == ".mpga");
  if (!format && !mpeg_by_name) return std::nullopt;
  // Under mpeg_by_name the head does not start with "ID3", so this is 0 and the scan begins at the
  // start of the file.
  const std::size_t tag_end = id3v2_size(head);
  bool props = options.read_length;
  // For a stream already recognised as MPEG, the scan is needed only when the length is wanted;
  // reading tags alone skips it.
  if (format.value_or(Format::mpeg) == Format::mpeg && (mpeg_by_name || props)) {
    const bool frames = mpeg_frames_near_both_ends(stream, tag_end);
    stream.seek(0);
    if (mpeg_by_name && !frames) return std::nullopt;
    // Tags in front of something that is not an MPEG stream stay readable;
    // the stream has no length.
    if (!frames) props = false;
  }

  const auto style = TagLib::AudioProperties::Average;
  TagFile out;
  out.format = format.value_or(Format::mpeg);

  switch (out.format) {
    case Format::mpeg: {
      TagLib::MPEG::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), props, style);
      if (!f.isValid()) return std::nullopt;
      if (mpeg_by_name && f.firstFrameOffset() < 0) return std::nullopt;
      // Properties can also come from an ID3v1 or APE tag, so the normalised view may have fields
      // while the raw view, built from ID3v2 alone, stays empty.
      out.normalised = normalised_from(f.properties());
      if (f.hasID3v2Tag()) out.raw = raw_from_id3v2(*f.ID3v2Tag());
      // The 0 says there is no exact sample count, so the length comes from TagLib's milliseconds.
      if (props) stream_info(out, f.audioProperties(), 0);
      break;
    }
    case Format::flac: {
      TagLib::FLAC::File f(&stream, TagLib::ID3v2::FrameFactory::instance(), props, style);
      if (!f.isValid()) return std::nullopt;
      out.normalised = normalised_from(f.properties());
      if (f.hasXiphComment()) out.raw = raw_from_xiph(*f.xiphComment());
      // The pointer is checked here and not left to stream_info, because the sampleFrames argument
      // already dereferences it.
      if (props && f.audioProperties()) stream_info(out, f.audioProperties(), f.audioProperties()->sampleFrames());
      break;
    }
    case Format::ogg_vorbis:
    case Format::ogg_opus:
    case Format::ogg_flac:
    case Format::ogg_speex: {
      // The concrete types are needed for their tag() calls, which return a XiphComment. `xiph`
      // points into the object that `f` owns, so `f` must stay alive until raw_from_xiph is done.
      std::unique_ptr<TagLib::File> f;
      TagLib::Ogg::XiphComment* xiph = nullptr;
      if (out.format == Format::ogg_vorbis) {
        auto* v = new TagLib::Ogg::Vorbis::File(&stream, props, style);
        f.reset(v);
        xiph = v->tag();
      } else if (out.format == Format::ogg_opus) {
        auto* v = new TagLib::Ogg::Opus::File(&stream, props, style);
        f.reset(v);
        xiph = v->tag();
      } else if (out.format == Format::ogg_flac) {
        auto* v = new TagLib::Ogg::FLAC::File(&stream, props, style);
        f.reset(v);
        // Unlike the other three branches, this one checks that a comment exists, and a null
        // pointer leaves the raw view empty.
        xiph = v->hasXiphComment() ? v->tag() : nullptr;
      } else {
        auto* v = new TagLib::Ogg::Speex::File(&stream, props, style);
        f.reset(v);
        xiph = v->tag();
      }
      if (!f->isValid()) return std::nullopt;
      out.normalised = normalised_from(f->properties());
      if (xiph != nullptr) out.raw = raw_from_xiph(*xiph);
      if (props) stream_info(out, f->audioProperties(), 0);
      break;
    }
    case Format::mp4: {
      TagLib::MP4::File f(&stream, props, style);
      if (!f.isValid()) return std::nullopt;
      out.normalised = normalised_from(f.properties());
      // Passes the normalised view by reference so that a freeform initial key can be added.
      // Swapping this with the line above would overwrite that addition.
      if (f.hasMP4Tag()) out.raw = raw_from_mp4(*f.tag(), out.normalised);
      if (props) stream_info(out, f.audioProperties(), 0);
      break;
    }
    case Format::asf: {
      TagLib::ASF::File f(&stream, props, style);
      if (!f.isValid()) return std::nullopt;
      out.normalised = normalised_from(f.properties());
      // Same order as for MP4: the normalised view is assigned first, then completed from the raw
      // attributes.
      if (f.tag() != nullptr) out.raw = raw_from_asf(*f.tag(), out.normalised);
      if (props) stream_info(out, f.audioProperties(), 0);
      break;
    }
    case Format::wav: {
      TagLib::RIFF::WAV::File f(&stream, props, style);
      if (!f.isValid()) return std::nullopt;
      out.normalised = normalised_from(f.properties());
      // The raw view covers the ID3v2 chunk only; RIFF INFO fields can appear just in the
      // normalised view.
      if (f.hasID3v2Tag()) out.raw = raw_from_id3v2(*f.ID3v2Tag());
      if (props && f.audioProperties()) stream_info(out, f.audioProperties(), f.audioProperties()->sampleFrames());
      break;
    }
    case Format::aiff: {
      TagLib::RIFF::AIFF::File f(&stream, props, style);
      if (!f.isValid()) return std::nullopt;
      out.normalised = normalised_from(f.properties());
      // For AIFF the file's tag() is itself the ID3v2 tag, so the same raw builder serves it.
      if (f.hasID3v2Tag()) out.raw = raw_from_id3v2(*f.tag());
      if (props && f.audioProperties()) stream_info(out, f.audioProperties(), f.audioProperties()->sampleFrames());
      break;
    }
  }
  return out;
}

}  // namespace tagreader
