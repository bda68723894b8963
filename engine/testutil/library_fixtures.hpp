// Fixtures for the DJ library readers: plain SQLite databases made from SQL,
// and a guard that records every file under a library folder and checks that
// a reader left all of them byte for byte as they were and created nothing.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace library_fixtures {

// Creates (or replaces) a database file by running `sql`; rollback journal,
// so nothing is left beside it.
void make_sqlite(const std::filesystem::path& db, const std::string& sql);

// A Serato library database (master.sqlite) in the shape its reader reads:
// crates under the root of the "Serato Library" space, in the given order,
// each holding files by absolute path. Names and paths go in as bytes, so
// they need not be UTF-8 (as crates named on older systems are not).
struct SeratoCrate {
  std::string name;
  std::vector<std::string> files;
};
void make_serato_library(const std::filesystem::path& db, const std::vector<SeratoCrate>& crates);

// The tables of a Serato library that its reader reads, empty.
inline constexpr char kSeratoTables[] =
    "CREATE TABLE space(id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE TABLE container(id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT, type INTEGER, list_order INTEGER,"
    " space_id INTEGER);"
    "CREATE TABLE location_container(id INTEGER PRIMARY KEY, container_id INTEGER);"
    "CREATE TABLE container_asset(id INTEGER PRIMARY KEY, asset_id INTEGER, location_container_id INTEGER,"
    " list_order INTEGER);"
    "CREATE TABLE asset(id INTEGER PRIMARY KEY, location_id INTEGER, file_path TEXT, portable_id TEXT);";

// Records the bytes of every file below `root` (links not followed) when made;
// expect_unchanged() fails the current test for any file changed, added or
// removed since.
class LibraryGuard {
 public:
  explicit LibraryGuard(std::filesystem::path root);
  void expect_unchanged() const;

 private:
  static std::map<std::string, std::string> scan(const std::filesystem::path& root);
  std::filesystem::path root_;
  std::map<std::string, std::string> files_;
};

// Folders directly under `dir` whose names begin with `prefix`.
int count_entries_with_prefix(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace library_fixtures
