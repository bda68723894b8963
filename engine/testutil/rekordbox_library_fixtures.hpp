// rekordbox libraries built by tests and benchmarks: an encrypted master.db
// (our own encryptor, a test passphrase set in the environment while a
// ScopedKey lives), optionally a log and masterPlaylists6.xml.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

struct Options {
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

// Bytes of every library file present (name -> bytes).
std::map<std::string, std::string> library_bytes(const fs::path& library_dir);

}  // namespace rekordbox_library_fixtures
