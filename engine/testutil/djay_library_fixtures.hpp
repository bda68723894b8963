// djay media libraries built by tests and benchmarks: the database layout,
// extension registrations, root playlist record and one location record per
// track, written with our own archive encoder; playlists added the way djay
// stores them. Rollback-journal mode by default, so the library is one file;
// djay itself keeps its library in write-ahead-log mode, which a fixture can
// take too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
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

enum class Journal { rollback, wal };

// A library of `tracks` located tracks and `playlists` existing playlists of
// three tracks each (named "Existing 1", ...). In WAL mode the log is folded
// into the database when the fixture's connection closes; the mode stays.
Library make_library(const fs::path& dir, int tracks, int playlists = 1, Journal journal = Journal::rollback);

// Gives track `media_uuid` the location `uri` (as djay writes it: a file
// URI whose path is percent-encoded).
void relocate(const fs::path& db, const std::string& media_uuid, const std::string& uri);

// Runs SQL on the library through a plain read-write connection (to stand
// for djay itself changing it).
void exec(const fs::path& db, const std::string& sql);

// The names of the library's playlists in database order (root excluded).
std::vector<std::string> playlist_names(const fs::path& db);

// Whether the library passes SQLite's integrity check, read through a
// read-only connection of its own, as another program reads it.
bool integrity_ok(const fs::path& db);

// The whole file's bytes.
std::string file_bytes(const fs::path& path);

// The files of a library folder or of a library writer's backup folder (name
// -> bytes), as a backup must hold them: the writers' own hidden files left
// out, and SQLite's shared-memory index, which every reader of a library
// rewrites, and an empty log, which a reader may leave where there was none.
std::map<std::string, std::string> backed_up_files(const fs::path& folder);

// What a writer's answer that names a backup tells the DJ to do, done by
// hand: the files it lists in parentheses after "que guarda la copia de
// seguridad", copied from the backup folder it names at its end (after the
// last ": ") into the library's folder it names in double quotes before
// that. Returns the backup folder; empty, with nothing copied, when the
// answer names none.
fs::path copy_back_as_told(const std::string& answer);

}  // namespace djay_library_fixtures
