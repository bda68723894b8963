// Damage laid into a SQLite database's page where its readers read it, for
// the tests of libraries found damaged: the newest committed copy of the
// page in the database's write-ahead log, when the log holds one, else the
// page in the database file.
#pragma once

#include <cstdint>
#include <filesystem>

namespace page_damage {

// Overwrites `n` bytes of `file` from `at` (with 0x5a).
void overwrite(const std::filesystem::path& file, std::uintmax_t at, std::size_t n);

// Overwrites 64 bytes from `offset` of page `page` (1: the first; 0: the
// last the database holds, by its log's newest commit when it has one) of
// the database `db` of pages of `page_size` bytes, where its readers read it.
void damage_page(const std::filesystem::path& db, std::uintmax_t page_size, std::uint32_t page, std::uintmax_t offset);

}  // namespace page_damage
