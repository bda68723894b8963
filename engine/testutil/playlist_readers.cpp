/*
 * Turns the bytes of playlist files into lists of entries or paths, and throws on malformed input
 * instead of returning the part read so far. The line reader carries an info text forward to the
 * next path; the crate reader splits records twice, outer then inner, and decodes the inner
 * payloads; both XML functions share one expat wrapper. No state outlives a call.
 */
#include "testutil/playlist_readers.hpp"

#include <expat.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <sstream>
#include <stdexcept>

namespace playlist_readers {

std::vector<M3uEntry> read_m3u8(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::vector<M3uEntry> entries;
  bool header = false;
  std::string info;
  while (std::getline(in, line)) {
    // std::getline drops the LF alone, so the CR of a CRLF line would end up in the path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!header) {
      // A byte order mark is accepted on the first line and removed before the comparison.
      if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
      if (line != "#EXTM3U") throw std::runtime_error("not an M3U8 playlist: " + line);
      header = true;
      continue;
    }
    if (line.empty()) continue;
    if (line.rfind("#EXTINF:", 0) == 0) {
      // 8 is the length of "#EXTINF:", so "#EXTINF:300,Song" leaves "300,Song", kept until the
      // next path line.
      info = line.substr(8);
    } else if (line[0] != '#') {
      entries.push_back({info, line});
      // Cleared so that a path without its own #EXTINF line gets an empty info, not the previous
      // one's. Other lines starting with # leave it alone.
      info.clear();
    }
  }
  if (!header) throw std::runtime_error("empty playlist");
  return entries;
}

std::vector<std::string> m3u8_paths(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& e : read_m3u8(text)) out.push_back(e.path);
  return out;
}

std::string utf16be_to_utf8(const std::string& bytes) {
  if (bytes.size() % 2) throw std::runtime_error("odd UTF-16 length");
  std::string out;
  auto unit = [&](std::size_t i) {
    // Through unsigned char, since a plain char of 0x80 or more could be sign-extended and spoil
    // the upper bits.
    return static_cast<std::uint32_t>((static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]));
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      // i + 3 is the last byte of the second unit; testing it first keeps unit() inside the text.
      if (i + 3 >= bytes.size() || unit(i + 2) < 0xDC00 || unit(i + 2) > 0xDFFF) throw std::runtime_error("lone surrogate");
      // D83D DE00, for example, gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written
      // below as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      throw std::runtime_error("lone surrogate");
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace {

struct Record {
  std::string tag;
  std::string payload;
};

std::vector<Record> records(const std::string& bytes) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // `at` never passes the size, so these subtractions cannot wrap, where adding an untrusted
    // length to `at` might.
    if (bytes.size() - at < 8) throw std::runtime_error("truncated record header");
    std::uint32_t length = 0;
    // Big-endian: 00 00 01 02 gives 258.
    for (int k = 0; k < 4; ++k) length = (length << 8) | static_cast<unsigned char>(bytes[at + 4 + k]);
    if (bytes.size() - at - 8 < length) throw std::runtime_error("record runs past the end");
    out.push_back({bytes.substr(at, 4), bytes.substr(at + 8, length)});
    at += 8 + length;
  }
  return out;
}

}  // namespace

std::vector<std::string> read_crate(const std::string& bytes) {
  std::vector<std::string> paths;
  for (const auto& r : records(bytes)) {
    if (r.tag != "otrk") continue;
    // An otrk payload is itself a run of records in the same form; records with other tags are
    // skipped whole.
    for (const auto& inner : records(r.payload))
      if (inner.tag == "ptrk") paths.push_back(utf16be_to_utf8(inner.payload));
  }
  return paths;
}

namespace {

// Parses `text` with expat, strictly, calling the handlers given.
void parse_strict_xml(const std::string& text, void* user, XML_StartElementHandler start, XML_EndElementHandler end) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                    &XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  XML_SetUserData(parser.get(), user);
  XML_SetElementHandler(parser.get(), start, end);
  // XML_TRUE marks the text as complete, so an element left open at its end is an error too.
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_ERROR) {
    throw std::runtime_error(std::string("not well-formed XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) +
                             " at line " + std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
}

}  // namespace

void require_well_formed_xml(const std::string& text) { parse_strict_xml(text, nullptr, nullptr, nullptr); }

std::vector<std::string> read_vdjfolder(const std::string& text) {
  // Strictly, as VirtualDJ reads its lists: a list that is not well-formed
  // is no list.
  struct State {
    int depth = 0;
    std::vector<std::string> paths;
  } st;
  parse_strict_xml(
      text, &st,
      [](void* data, const XML_Char* name, const XML_Char** atts) {
        auto& s = *static_cast<State*>(data);
        // The root is depth 1, so a song counts only as its direct child. The depth is raised
        // before the early return because the end handler lowers it for each element.
        if (++s.depth != 2 || std::string_view(name) != "song") return;
        for (std::size_t i = 0; atts[i]; i += 2) {
          if (std::string_view(atts[i]) == "path") s.paths.emplace_back(atts[i + 1]);
        }
      },
      [](void* data, const XML_Char*) { --static_cast<State*>(data)->depth; });
  return st.paths;
}

}  // namespace playlist_readers
