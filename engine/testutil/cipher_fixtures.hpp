// Test-side encrypted databases: libraries made through SQLCipher itself
// (the engine's copy), so that the readers' tests and benchmarks read files
// of the real format, and the page encryption that the tests' encrypting
// SQLite layers need (a writer that encrypts below SQLite's pager, which no
// SQLCipher interface does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/cipherdb.hpp"

namespace cipher_fixtures {

namespace fs = std::filesystem;

// Writes an encrypted database at `path` (replacing what is there, its
// folder made when missing) made by
// running `sql` through SQLCipher with the passphrase and settings; when
// `logged_sql` is given it runs afterwards in write-ahead-log mode and stays
// in "<path>-wal", committed and never folded into the database file.
void write_database(const fs::path& path, const std::string& sql, std::string_view passphrase,
                    const cipherdb::Settings& settings, const std::optional<std::string>& logged_sql = std::nullopt);

// Encrypts one plain page as SQLCipher 4 lays it on disk: a fresh random IV
// in the page's reserve, AES-256-CBC over the page (past the salt on page
// 1), the HMAC of cipher text, IV and page number after the IV; page 1
// starts with `salt`.
void encrypt_page(const cipherdb::DerivedKeys& keys, const cipherdb::Settings& settings, std::uint32_t pgno,
                  const unsigned char* salt, const unsigned char* in, unsigned char* out);

// Settings that make tests fast: few key-derivation rounds, defaults otherwise.
cipherdb::Settings fast_settings();

}  // namespace cipher_fixtures
