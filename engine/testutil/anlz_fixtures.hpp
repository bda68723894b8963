// A small writer of rekordbox analysis files ("PMAI" container) for tests:
// the file header, tags of any kind, and the two beat-grid tags "PQTZ" and
// "PQT2", all big-endian, following the documented layout. Parameters let a
// test write exactly the faulty shape it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace anlz_fixtures {

struct Beat {
  unsigned beat;   // 1 to 4 within the bar
  unsigned tempo;  // 1/100 BPM
  std::uint32_t time;  // ms
};

inline std::string be32(std::uint64_t v) {
  return {static_cast<char>((v >> 24) & 0xFF), static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>(v & 0xFF)};
}

inline std::string be16(unsigned v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

inline std::string beat_entry(const Beat& b) { return be16(b.beat) + be16(b.tempo) + be32(b.time); }

// A tag: kind, its header-length word, its length word (by default the real
// length) and `payload` after the 12 bytes of tag header.
inline std::string tag(const std::string& kind, std::uint32_t tag_header, const std::string& payload,
                       std::optional<std::uint32_t> length = std::nullopt) {
  const auto real = static_cast<std::uint32_t>(12 + payload.size());
  return kind.substr(0, 4) + be32(tag_header) + be32(length.value_or(real)) + payload;
}

// A "PQTZ" beat grid: 24-byte header then 8-byte beat entries. `extra_bytes`
// are appended (and counted in the length), `count` overrides the counted
// number of entries.
inline std::string pqtz(const std::vector<Beat>& beats, std::uint32_t extra_bytes = 0, std::uint32_t tag_header = 24,
                        std::optional<std::uint32_t> count = std::nullopt) {
  std::string entries;
  for (const auto& b : beats) entries += beat_entry(b);
  entries.append(extra_bytes, '\0');
  const std::string body = be32(0) + be32(0x80000) + be32(count.value_or(static_cast<std::uint32_t>(beats.size())));
  return tag("PQTZ", tag_header, body + entries);
}

// A "PQT2" grid: 56-byte header holding two beat entries at byte 24 and the
// count at byte 40, then `count` two-byte entries.
inline std::string pqt2(std::vector<Beat> beats, std::uint32_t count) {
  beats.resize(2, Beat{1, 12000, 0});
  std::string body = be32(0) + be32(0x01000002) + be32(0);
  body += beat_entry(beats[0]) + beat_entry(beats[1]);
  body += be32(count) + be32(0) + be32(0) + be32(0);
  body.append(std::size_t{2} * count, '\x01');
  return tag("PQT2", 56, body);
}

// The whole file: "PMAI", header length 28, total length, the rest of the
// header, the tags back to back and `trailer` bytes inside the total.
inline std::string file(const std::vector<std::string>& tags, const std::string& trailer = "") {
  std::string body;
  for (const auto& t : tags) body += t;
  body += trailer;
  const std::uint64_t total = 28 + body.size();
  return "PMAI" + be32(28) + be32(total) + std::string(16, '\0') + body;
}

}  // namespace anlz_fixtures
