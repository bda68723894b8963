/*
 * Overwrites part of one database page in the copy that a reader would get. The write-ahead log is
 * walked frame by frame to find the page's last committed copy, and the database file is the
 * target when the log has none.
 */
#include "testutil/page_damage.hpp"

#include <fstream>
#include <map>
#include <string>

#include "testutil/djay_library_fixtures.hpp"

namespace page_damage {

namespace fs = std::filesystem;

namespace {

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

void overwrite(const fs::path& file, std::uintmax_t at, std::size_t n) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f << std::string(n, '\x5a');
}

void damage_page(const fs::path& db, std::uintmax_t page_size, std::uint32_t page, std::uintmax_t offset) {
  const fs::path wal = fs::path(db.string() + "-wal");
  const std::string log = fs::exists(wal) ? djay_library_fixtures::file_bytes(wal) : std::string();
  std::uintmax_t frame_at = 0;
  std::uint32_t pages = static_cast<std::uint32_t>(fs::file_size(db) / page_size);
  if (log.size() >= 32) {
    // A frame is a 24-byte header plus one page, whose size is at byte 8 of the log header. With
    // 4096-byte pages, frames start at 32, 4152 and so on.
    const std::uintmax_t frame = 24 + big_endian(log, 8);
    std::map<std::uint32_t, std::uintmax_t> pending, committed;
    for (std::uintmax_t at = 32; at + frame <= log.size(); at += frame) {
      // Frames of the current log repeat the salts at bytes 16 to 23 of its header.
      if (log.compare(at + 8, 8, log, 16, 8) != 0) break;  // a frame of an earlier log
      pending[big_endian(log, at)] = at;
      // A nonzero size marks a commit frame and gives the database's length in pages. Only then do
      // the pending frames count; frames after the last commit are ignored.
      if (const std::uint32_t size = big_endian(log, at + 4)) {
        for (const auto& [p, where] : pending) committed[p] = where;
        pending.clear();
        pages = size;
      }
    }
    if (const auto it = committed.find(page == 0 ? pages : page); it != committed.end()) frame_at = it->second;
  }
  // Zero can stand for "not in the log", since no frame starts before byte 32.
  if (frame_at) overwrite(wal, frame_at + 24 + offset, 64);
  else overwrite(db, ((page == 0 ? pages : page) - 1) * page_size + offset, 64);
}

}  // namespace page_damage
