#include "connectors/rekordbox_gridfile.hpp"

namespace rekordbox_gridfile {

namespace {

std::uint64_t be32(std::string_view d, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
  return (std::uint64_t{p[0]} << 24) | (std::uint64_t{p[1]} << 16) | (std::uint64_t{p[2]} << 8) | p[3];
}

unsigned be16(std::string_view d, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(d.data() + at);
  return (unsigned{p[0]} << 8) | p[1];
}

// What one beat-grid tag gives: a fault ends the whole file; otherwise the
// grid's tempo, or none when it is empty or variable.
struct GridOutcome {
  bool fault = false;
  std::optional<double> bpm;
};

// Walks `n` beat entries starting at `at` inside `chunk` (bounds already
// checked by the caller's length rule).
GridOutcome judge_entries(std::string_view chunk, std::uint64_t at, std::uint64_t n) {
  GridOutcome out;
  if (n == 0) return out;
  unsigned first_tempo = 0;
  bool constant = true;
  std::uint64_t previous_time = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t e = at + i * kBeatEntrySize;
    const unsigned beat = be16(chunk, e);
    const unsigned tempo = be16(chunk, e + 2);
    const std::uint64_t time = be32(chunk, e + 4);
    if (beat < static_cast<unsigned>(kMinBeat) || beat > static_cast<unsigned>(kMaxBeat) ||
        tempo < static_cast<unsigned>(kMinTempo) || tempo > static_cast<unsigned>(kMaxTempo)) {
      out.fault = true;
      return out;
    }
    if (i == 0) {
      first_tempo = tempo;
    } else {
      if (time < previous_time) {
        out.fault = true;
        return out;
      }
      constant = constant && tempo == first_tempo;
    }
    previous_time = time;
  }
  if (constant) out.bpm = static_cast<double>(first_tempo) / 100.0;
  return out;
}

}  // namespace

std::optional<double> read_anlz_bpm(std::string_view data) {
  const std::uint64_t size = data.size();
  if (size < kMinFileHeader || data.substr(0, 4) != kMagic) return std::nullopt;
  const std::uint64_t header = be32(data, 4);
  const std::uint64_t total = be32(data, 8);
  if (header < kMinFileHeader || header > total || total != size) return std::nullopt;

  bool have_pqtz = false, have_pqt2 = false;
  std::optional<double> pqtz, pqt2;
  std::uint64_t offset = header;
  while (offset < total) {
    if (total - offset < kTagHeader) return std::nullopt;
    const std::string_view tag = data.substr(offset, 4);
    const std::uint64_t tag_header = be32(data, offset + 4);
    const std::uint64_t length = be32(data, offset + 8);
    if (tag_header < kTagHeader || tag_header > length || length > total - offset) return std::nullopt;
    const std::string_view chunk = data.substr(offset, length);

    const GridTagShape* shape = tag == kPqtz.kind ? &kPqtz : (tag == kPqt2.kind ? &kPqt2 : nullptr);
    if (shape != nullptr) {
      if (tag_header != shape->expected_header) return std::nullopt;
      const std::uint64_t count = be32(chunk, shape->count_offset);
      // count < 2^32 and entry_size <= 8, so the product stays below 2^35.
      bool& seen = shape == &kPqtz ? have_pqtz : have_pqt2;
      if (length != tag_header + count * shape->entry_size || seen) return std::nullopt;
      seen = true;
      GridOutcome g;
      if (count != 0) {
        // "PQTZ": its `count` beat entries; "PQT2": its two beat entries.
        g = shape == &kPqtz ? judge_entries(chunk, kPqtz.expected_header, count)
                            : judge_entries(chunk, kPqt2BeatEntries, 2);
      }
      if (g.fault) return std::nullopt;
      (shape == &kPqtz ? pqtz : pqt2) = g.bpm;
    }
    offset += length;  // length >= 12: the walk always advances
  }
  if (have_pqtz) return pqtz;
  if (have_pqt2) return pqt2;
  return std::nullopt;
}

}  // namespace rekordbox_gridfile
