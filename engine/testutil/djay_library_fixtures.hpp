// djay media libraries built by tests and benchmarks: the database layout,
// extension registrations, root playlist record and one location record per
// track, written with our own archive encoder; playlists added the way djay
// stores them. Rollback-journal mode, so the library is one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace djay_library_fixtures {

namespace fs = std::filesystem;

// The set path of fixture track i ("/music/track-00042.mp3").
std::string track_path(int i);

struct Library {
  fs::path db;                           // <dir>/MediaLibrary.db
  std::vector<std::string> media_uuids;  // per track
};

// A library of `tracks` located tracks and `playlists` existing playlists of
// three tracks each (named "Existing 1", ...).
Library make_library(const fs::path& dir, int tracks, int playlists = 1);

// Runs SQL on the library through a plain read-write connection (to stand
// for djay itself changing it).
void exec(const fs::path& db, const std::string& sql);

// The names of the library's playlists in database order (root excluded).
std::vector<std::string> playlist_names(const fs::path& db);

// The whole file's bytes.
std::string file_bytes(const fs::path& path);

}  // namespace djay_library_fixtures
