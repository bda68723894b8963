// rekordbox libraries built by tests and benchmarks: an encrypted master.db
// (made through SQLCipher, a test passphrase set in the environment while a
// ScopedKey lives), optionally a log and masterPlaylists6.xml. The tables,
// their constraints, the existing rows and the playlist file follow the
// layout of rekordbox 6 and 7 libraries (writers/rekordbox_library_layout.md).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors/cipherdb.hpp"
#include "testutil/audio_fixtures.hpp"

namespace rekordbox_library_fixtures {

namespace fs = std::filesystem;

// A passphrase for fixtures only; the product's key is always a setting.
inline constexpr const char* kTestPassphrase = "fixture-passphrase";

// Sets the key (and, unless `kdf_iterations` is 0, the key-derivation
// rounds) in the environment while it lives.
class ScopedKey {
 public:
  explicit ScopedKey(int kdf_iterations = 2);

 private:
  audio_fixtures::ScopedEnv key_, iterations_;
};

// Content row i has this ID; existing playlist p (from 0) that one.
std::string content_id(int i);
std::string existing_playlist_id(int p);

struct Options {
  int version = 7;         // 6 or 7: 7 adds the cloud filter table and writes its own product version
  int tracks = 5;
  int playlists = 1;       // "Existing 1", ... of two tracks each, at the root
  bool playlist_file = true;
  bool with_log = false;   // one more track, "/music/logged.mp3", only in master.db-wal
};

// Writes <dir>/master.db (and its companions) and returns its path. Track i
// lives at djay_library_fixtures::track_path(i)'s path.
fs::path make_library(const fs::path& dir, const Options& options);
fs::path make_library(const fs::path& dir, int tracks = 5);

// The settings the fixtures encrypt with (the environment's rounds).
cipherdb::Settings settings();

// Names of the live playlists at the root, in table order, read from the
// files with the test key; and whether the database passes integrity_check.
std::vector<std::string> root_playlists(const fs::path& master_db);
bool integrity_ok(const fs::path& master_db);

// Another program's change to the schema that leaves an index no longer
// matching its table, through its own SQLCipher connection: the library then
// fails the integrity check (every row still reads). Throws
// std::runtime_error with SQLite's words when the change fails.
void break_an_index(const fs::path& master_db);

// master.db decrypted and read by an implementation of the cipher page format
// that is not ours (testutil/sqlcipher4_dump.py, on Python's cryptography and
// sqlite3): the JSON it prints, or a test failure with its error text.
// It holds "integrity", "counter" (agentRegistry's localUpdateCount),
// "max_usn" (the highest rb_local_usn of any table), "notnull" (per table,
// the columns declared NOT NULL), and the rows of `playlist_id` in
// "playlist" and "songs" (every column by name) and of its cloud filter.
nlohmann::json independent_dump(const fs::path& master_db, const std::string& playlist_id);

// Bytes of every library file present (name -> bytes).
std::map<std::string, std::string> library_bytes(const fs::path& library_dir);

}  // namespace rekordbox_library_fixtures
