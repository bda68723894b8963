// Small readers of the playlist files the exports write, kept apart from the
// writers so that a test reads a file back the way a DJ program would: an
// M3U8 playlist's entries, the track paths of a Serato crate (records of a
// four-letter tag, a big-endian length and a payload; texts in UTF-16BE) and
// the song paths of a VirtualDJ list.
#pragma once

#include <string>
#include <vector>

namespace playlist_readers {

struct M3uEntry {
  std::string info;  // the text after "#EXTINF:", empty when the entry has none
  std::string path;
};

// Entries of an M3U8 text in order; throws std::runtime_error when the text
// does not begin with "#EXTM3U".
std::vector<M3uEntry> read_m3u8(const std::string& text);

// The paths of an M3U8 text's entries in order (read_m3u8).
std::vector<std::string> m3u8_paths(const std::string& text);

// Track paths of a crate in order, as the crate stores them (relative to
// the volume); throws std::runtime_error for a record that runs past the end.
std::vector<std::string> read_crate(const std::string& bytes);

// The `path` attributes of the <song> elements of a VirtualDJ list, in
// order, read by a strict XML parser (expat); std::runtime_error for a text
// that is not well-formed XML.
std::vector<std::string> read_vdjfolder(const std::string& text);

// Returns when `text` is well-formed XML (expat, strictly: the encoding it
// declares included); std::runtime_error naming the fault otherwise.
void require_well_formed_xml(const std::string& text);

// UTF-16BE bytes as UTF-8 text; throws std::runtime_error for an odd length
// or an unpaired surrogate.
std::string utf16be_to_utf8(const std::string& bytes);

}  // namespace playlist_readers
