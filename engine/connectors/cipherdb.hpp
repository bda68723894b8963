// Reading of page-encrypted SQLite databases (the format rekordbox keeps its
// library in): every page is AES-256-CBC encrypted with its own IV and carries
// an HMAC over its cipher text, IV and page number; the first 16 bytes of the
// file are the key-derivation salt. The database and the frames of its
// write-ahead log are checked and decrypted into memory only, and the image is
// opened with sqlite3_deserialize, read-only: no plaintext byte ever reaches a
// disk, not even in a temporary file.
//
// The passphrase is a setting, never part of the program: the environment
// variable ZELTO_REKORDBOX_KEY, else the first line of the file named by
// ZELTO_REKORDBOX_KEY_FILE, else of $XDG_CONFIG_HOME/zelto-key/rekordbox.key
// (~/.config/zelto-key/rekordbox.key). It is never logged nor put into an
// error message. The cipher parameters are settings as well, with the
// format's defaults (see Settings).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/rollback_journal.hpp"

struct sqlite3;

namespace cipherdb {

inline constexpr int kDefaultKdfIterations = 256000;
inline constexpr int kDefaultPageSize = 4096;  // bytes
inline constexpr int kSaltSize = 16;           // bytes at the start of page 1
inline constexpr int kIvSize = 16;             // bytes, AES block
inline constexpr int kKeySize = 32;            // bytes, AES-256
inline constexpr int kHmacKeyIterations = 2;   // PBKDF2 rounds for the HMAC key
inline constexpr unsigned char kHmacSaltMask = 0x3a;

inline constexpr const char* kKeyEnv = "ZELTO_REKORDBOX_KEY";
inline constexpr const char* kKeyFileEnv = "ZELTO_REKORDBOX_KEY_FILE";
inline constexpr const char* kKdfIterationsEnv = "ZELTO_REKORDBOX_KDF_ITER";
inline constexpr const char* kPageSizeEnv = "ZELTO_REKORDBOX_PAGE_SIZE";
inline constexpr const char* kReserveEnv = "ZELTO_REKORDBOX_RESERVE";
inline constexpr const char* kHmacEnv = "ZELTO_REKORDBOX_HMAC";  // sha1, sha256, sha512

enum class HmacAlgorithm { sha1, sha256, sha512 };

struct Settings {
  int kdf_iterations = kDefaultKdfIterations;
  int page_size = kDefaultPageSize;
  // Bytes at the end of each page for the IV and the HMAC; 0 derives it
  // (IV plus HMAC length, rounded up to the AES block).
  int reserve_size = 0;
  HmacAlgorithm hmac = HmacAlgorithm::sha512;
};

// Codes: "unlock_failed" (no key, wrong key, not an encrypted database of this
// format), "malformed" (a damaged page, a truncated file or log, bad settings).
class CipherError : public errors::Error {
 public:
  CipherError(std::string code, std::string message) : errors::Error(std::move(code), std::move(message)) {}
};

std::size_t hmac_size(HmacAlgorithm algorithm);
// The reserve actually used for `settings`; throws CipherError "malformed"
// when the page size or reserve cannot hold the IV and the HMAC.
int effective_reserve(const Settings& settings);

// Settings from the environment (the variables above), defaults where unset.
// Throws CipherError "malformed" for a value that does not parse or is out of
// range.
Settings settings_from_environment();

// The passphrase from the environment or the key file, or no value.
std::optional<std::string> key_from_environment();

struct DerivedKeys {
  std::array<unsigned char, kKeySize> cipher{};
  std::array<unsigned char, kKeySize> hmac{};
  ~DerivedKeys();
};

// PBKDF2-HMAC-<hmac> of the passphrase and the salt for the cipher key; the
// HMAC key is PBKDF2 of the cipher key with the salt XOR 0x3a, two rounds.
void derive_keys(std::string_view passphrase, const unsigned char* salt, const Settings& settings, DerivedKeys& out);

// HMAC of one page: over `data` (cipher text and IV) followed by the page
// number as 4 little-endian bytes. Writes hmac_size() bytes to `out`.
void page_hmac(const DerivedKeys& keys, HmacAlgorithm algorithm, std::uint32_t pgno, const unsigned char* data,
               std::size_t size, unsigned char* out);

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept;
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;

// Decrypts the database bytes, with the committed frames of its write-ahead
// log applied in order (an empty `wal` for none), into one plain image and
// opens it in memory, read-only and query-only. The plain image is wiped
// when the connection is closed.
Database open_bytes(std::string_view db_bytes, std::string_view wal_bytes, std::string_view passphrase,
                    const Settings& settings);

// The same for a file, reading `<db_path>-wal` when it exists, and beside a
// hot rollback journal the database with the journal's pages played back in
// memory (rollback_journal::committed_image, whose Busy and Unrecoverable it
// throws: a journal that is live or that these rules cannot settle). File
// failures throw std::filesystem::filesystem_error with the system's error
// code.
// A journal record's pages follow either form its writers use (SQLCipher
// sums each record over the page as it lies in the journal, an encrypting
// layer below SQLite's pager over the plain page; journal_plain_pages).
Database open_file(const std::filesystem::path& db_path, std::string_view passphrase, const Settings& settings);

// The plain form of the pages a rollback journal beside `db_path` holds, for
// rollback_journal: each page, as it lies in the journal (encrypted in both
// forms), checked and decrypted under its page number with the keys of the
// database's salt and `passphrase`, derived once at the first page asked
// for; no value for a page that fails its check, or when there is no key or
// the database has no salt.
rollback_journal::PlainPage journal_plain_pages(const std::filesystem::path& db_path, std::string passphrase,
                                                const Settings& settings);

// ---- Writing ---------------------------------------------------------------------------------

// A decrypted copy opened for changes in memory, with what is needed to
// encrypt it again under the same key: the file's salt and the derived keys.
struct WritableDatabase {
  Database db;
  std::string salt;
  std::unique_ptr<DerivedKeys> keys;
  Settings settings;
  // Header bytes 18 and 19 (the journal mode) as the file had them.
  std::array<unsigned char, 2> journal_bytes{1, 1};
};
WritableDatabase open_bytes_writable(std::string_view db_bytes, std::string_view wal_bytes, std::string_view passphrase,
                                     const Settings& settings);

// The plain image of an open database (the caller wipes what it no longer needs).
std::string serialize_plain(sqlite3* db);

// Encrypts a plain image page by page: every page gets a fresh random IV
// and its HMAC; page 1 starts with `salt`.
std::string encrypt_image(std::string_view plain, const DerivedKeys& keys, std::string_view salt,
                          const Settings& settings);
// One page of the same (for log frames).
void encrypt_page(const DerivedKeys& keys, const Settings& settings, std::uint32_t pgno, const unsigned char* salt,
                  const unsigned char* in, unsigned char* out);

// Replaces `path` with `bytes` in one step: written to a temporary file of
// this call's own in the same folder (temp_name_for), synced, then renamed
// over it. The new file keeps the replaced file's permissions and, where
// this process may set them, its owner and group; a file that did not exist
// takes those of `like` when given (a sibling of the DJ's library), else
// stays the process's own (0600). On failure the old file is untouched and
// the temporary file removed. Throws filesystem_error. Temporary files of
// writers that were killed are the callers' to remove (the rekordbox writer
// does, under its library's lock); this never touches a name it did not make.
inline constexpr const char* kTempSuffix = ".zelto-tmp";
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       const std::filesystem::path& like = {});

// A name no other writer shares: `base`, "-", this process's id, "-" and 16
// random lower-case hexadecimal digits. The temporary file of `path` is
// `path`'s name + kTempSuffix made such a name, beside it.
std::string owned_name(std::string_view base);
// Whether `name` is one of owned_name's names for `base`.
bool is_owned_name(std::string_view name, std::string_view base);
std::filesystem::path temp_name_for(const std::filesystem::path& path);

// Test seam: the primitive that writes the temporary file (a full disk is
// simulated by a writer that fails part-way).
using FileWriter = std::function<void(const std::filesystem::path& path, std::string_view bytes)>;
class ScopedFileWriter {
 public:
  explicit ScopedFileWriter(FileWriter writer);
  ~ScopedFileWriter();
  ScopedFileWriter(const ScopedFileWriter&) = delete;
  ScopedFileWriter& operator=(const ScopedFileWriter&) = delete;

 private:
  FileWriter saved_;
};

}  // namespace cipherdb
