// Test-side writer of page-encrypted databases: builds a plain database from
// SQL in memory (with room reserved on every page for the IV and the HMAC),
// encrypts it page by page, and writes write-ahead log frames, so that the
// readers' tests and benchmarks make their own encrypted libraries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/cipherdb.hpp"

namespace cipher_fixtures {

// The plain image of a database made by running `sql` on an empty database
// with the settings' page size and page reserve.
std::string plain_image(const std::string& sql, const cipherdb::Settings& settings);

// Encrypts a plain image page by page with fresh random IVs; `salt` is 16
// bytes (random when empty).
std::string encrypt_image(std::string_view plain, std::string_view passphrase, const cipherdb::Settings& settings,
                          std::string salt = {});

// A write-ahead log holding `frames` (page number, plain page) encrypted with
// the key of `encrypted_db` (whose salt it reads); the last frame commits a
// database of `commit_pages` pages.
std::string encrypt_wal(std::string_view encrypted_db, const std::vector<std::pair<std::uint32_t, std::string>>& frames,
                        std::uint32_t commit_pages, std::string_view passphrase, const cipherdb::Settings& settings);

// The pages that differ between two plain images of one page size (and every
// page of `after` beyond the end of `before`), as log frames.
std::vector<std::pair<std::uint32_t, std::string>> changed_pages(std::string_view before, std::string_view after,
                                                                  int page_size);

// Settings that make tests fast: few key-derivation rounds, defaults otherwise.
cipherdb::Settings fast_settings();

}  // namespace cipher_fixtures
