// The constant tempo of a rekordbox analysis file ("PMAI" container).
//
// The DJ library readers pass the bytes of a track's analysis file here and
// use the answer only as the fallback of a track whose collection tempo is
// missing or invalid. A tempo comes only from a structurally valid file whose
// beat grid is constant (every beat entry carries the same tempo).
//
// Rule: the file is outside input. Every read lies inside bounds checked
// first (64-bit offsets, bounded by the file's size); no count read from the
// file sizes an allocation or a loop by itself; the tag walk always advances.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rekordbox_gridfile {

inline constexpr std::string_view kMagic = "PMAI";
inline constexpr std::uint64_t kMinFileHeader = 28;  // bytes
inline constexpr std::uint64_t kTagHeader = 12;      // bytes of every tag's own header

// The two beat-grid tags and the constants that fix their shape (bytes).
struct GridTagShape {
  std::string_view kind;
  std::uint64_t expected_header;
  std::uint64_t count_offset;
  std::uint64_t entry_size;
};
inline constexpr GridTagShape kPqtz{"PQTZ", 24, 20, 8};
inline constexpr GridTagShape kPqt2{"PQT2", 56, 40, 2};

// Beat entries: big-endian {beat u16, tempo u16 (1/100 BPM), time u32 (ms)};
// "PQTZ" holds `count` of them after its header, "PQT2" two of them at byte 24.
inline constexpr std::uint64_t kBeatEntrySize = 8;
inline constexpr std::uint64_t kPqt2BeatEntries = 24;  // offset of its two entries
inline constexpr int kMinBeat = 1, kMaxBeat = 4;
inline constexpr int kMinTempo = 2000, kMaxTempo = 30000;  // 1/100 BPM

// The tempo in BPM (exactly tempo / 100), or none for any malformed or
// unsuitable file. Never throws for any input.
std::optional<double> read_anlz_bpm(std::string_view data);

}  // namespace rekordbox_gridfile
