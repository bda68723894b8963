/*
 * Opens, reads, copies and digests databases encrypted with SQLCipher, and can check and decrypt
 * single pages by itself through OpenSSL. A passphrase and the 16-byte salt at the start of the
 * database file go through derive_keys; the resulting keys serve both the connection and the page
 * decryption handed to the journal guard and to the rollback journal code. Statements run on a
 * connection's handle, and fail_sql turns failing SQLite results into exceptions that tell a wrong
 * key from damage, file system trouble and other SQLite errors. The kept keys, the file layer's
 * name and the file writer are process-wide, each behind its own mutex. Small files are replaced
 * by writing a temporary one and renaming it over the old.
 */
#include "connectors/cipherdb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <random>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>  // SHA256_DIGEST_LENGTH

#include "connectors/deckbridge.hpp"
#include "core/digest.hpp"
#include "core/held_files.hpp"
#include "core/rollback_journal.hpp"
#include "core/textfmt.hpp"
#include "connectors/journal_guard.hpp"

// SQLCipher's interface, last: its names are macros for the prefixed symbols.
#include "zelto_sqlcipher.h"

namespace cipherdb {

namespace {

constexpr char kSqliteHeader[] = "SQLite format 3";  // 16 bytes with its NUL

// A value outside the enumerators counts as SHA-512, here as in digest_name, hmac_pragma and
// kdf_pragma, so key derivation, page check and SQLCipher stay on one algorithm.
const EVP_MD* digest_of(HmacAlgorithm a) {
  switch (a) {
    case HmacAlgorithm::sha1: return EVP_sha1();
    case HmacAlgorithm::sha256: return EVP_sha256();
    case HmacAlgorithm::sha512: return EVP_sha512();
  }
  return EVP_sha512();
}

const char* digest_name(HmacAlgorithm a) {
  switch (a) {
    case HmacAlgorithm::sha1: return "SHA1";
    case HmacAlgorithm::sha256: return "SHA256";
    case HmacAlgorithm::sha512: return "SHA512";
  }
  return "SHA512";
}

// The code is what callers branch on: Connection::open, for one, treats "unlock_failed"
// differently from the rest. The message is for people.
[[noreturn]] void fail(const char* code, const std::string& message) { throw CipherError(code, message); }

struct CipherCtx {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
  CipherCtx() {
    if (!ctx) fail("malformed", "cipher context unavailable");
  }
};

// The context can be made only once the fetched algorithm is known to exist, so `ctx` starts empty
// and the constructor body fills it. Members are destroyed in reverse order, the context before
// the algorithm.
struct MacCtx {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free};
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx{nullptr, &EVP_MAC_CTX_free};
  MacCtx() {
    if (!mac) fail("malformed", "HMAC unavailable");
    ctx.reset(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) fail("malformed", "HMAC unavailable");
  }
};

// The page number goes into the HMAC after the data, so an intact page lying at another page's
// place fails its check. `out` must have room for EVP_MAX_MD_SIZE bytes, whatever the algorithm.
// The init call sets the key anew, which lets one MacCtx serve many pages.
void compute_page_hmac(MacCtx& m, const DerivedKeys& keys, HmacAlgorithm algorithm, std::uint32_t pgno,
                       const unsigned char* data, std::size_t size, unsigned char* out) {
  OSSL_PARAM params[2];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(algorithm)), 0);
  params[1] = OSSL_PARAM_construct_end();
  // Little-endian on every machine: page 258 (0x102) gives the bytes 02 01 00 00.
  unsigned char pg[4] = {static_cast<unsigned char>(pgno), static_cast<unsigned char>(pgno >> 8),
                         static_cast<unsigned char>(pgno >> 16), static_cast<unsigned char>(pgno >> 24)};
  std::size_t len = 0;
  if (EVP_MAC_init(m.ctx.get(), keys.hmac.data(), keys.hmac.size(), params) != 1 ||
      EVP_MAC_update(m.ctx.get(), data, size) != 1 || EVP_MAC_update(m.ctx.get(), pg, 4) != 1 ||
      EVP_MAC_final(m.ctx.get(), out, &len, EVP_MAX_MD_SIZE) != 1) {
    fail("malformed", "HMAC computation failed");
  }
}

// Checks one page's HMAC, then decrypts it into `out` (page_size bytes).
void decrypt_page(CipherCtx& c, MacCtx& m, const DerivedKeys& keys, const Settings& s, int reserve, std::uint32_t pgno,
                  const unsigned char* in, unsigned char* out) {
  // Page 1 begins with the salt in the clear. It is neither encrypted nor covered by the HMAC, so
  // work on that page starts 16 bytes in.
  const std::size_t offset = pgno == 1 ? kSaltSize : 0;
  // With 4096-byte pages and SHA-512 the reserve is 80: usable is 4016, the IV lies at 4016 and
  // the HMAC at 4032 to 4095. Page 1 then holds 4000 encrypted bytes, any other page 4016.
  const std::size_t usable = static_cast<std::size_t>(s.page_size - reserve);
  const std::size_t size = usable - offset;
  const unsigned char* iv = in + usable;
  const unsigned char* stored = iv + kIvSize;
  unsigned char mac[EVP_MAX_MD_SIZE];
  // The HMAC covers the encrypted bytes and the IV right behind them, so both are proved before
  // anything is decrypted.
  compute_page_hmac(m, keys, s.hmac, pgno, in + offset, size + kIvSize, mac);
  // Just the digest's own length is compared. SHA-1 leaves 12 bytes of its 48-byte reserve behind
  // the HMAC, and those are not checked.
  if (CRYPTO_memcmp(mac, stored, hmac_size(s.hmac)) != 0) {
    // A wrong key already shows on page 1, so a failure there is reported as the key's. On a later
    // page it is reported as damage.
    if (pgno == 1) fail("unlock_failed", "the configured key does not open the encrypted database");
    fail("damaged", "page " + std::to_string(pgno) + " failed its integrity check");
  }
  int n1 = 0, n2 = 0;
  // The encrypted part is a whole number of AES blocks and carries no padding. With padding left
  // on, the final call would take the last plain bytes for padding and reject or shorten the page.
  // Padding is set after the init, as OpenSSL asks.
  if (EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_256_cbc(), nullptr, keys.cipher.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(c.ctx.get(), out + offset, &n1, in + offset, static_cast<int>(size)) != 1 ||
      EVP_DecryptFinal_ex(c.ctx.get(), out + offset + n1, &n2) != 1 || static_cast<std::size_t>(n1 + n2) != size) {
    fail("damaged", "page " + std::to_string(pgno) + " could not be decrypted");
  }
  // The salt took the place of SQLite's header string, so the string is put back to make a plain
  // first page.
  if (pgno == 1) std::memcpy(out, kSqliteHeader, kSaltSize);
  // The IV and the HMAC change with each encryption. Zeroing their place makes the plain page
  // depend on its content alone.
  std::memset(out + usable, 0, static_cast<std::size_t>(reserve));
}


}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
// released. Kept keys are wiped through this destructor too, when they leave the list.
DerivedKeys::~DerivedKeys() {
  OPENSSL_cleanse(cipher.data(), cipher.size());
  OPENSSL_cleanse(hmac.data(), hmac.size());
}

std::size_t hmac_size(HmacAlgorithm algorithm) { return static_cast<std::size_t>(EVP_MD_get_size(digest_of(algorithm))); }

// Works out the bytes reserved at the end of a page and checks the settings on the way. Some
// callers want just the checks and ignore the result.
int effective_reserve(const Settings& s) {
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1000 & 999 is
  // 992 and is refused.
  if (s.page_size < 512 || s.page_size > 65536 || (s.page_size & (s.page_size - 1)) != 0)
    fail("malformed", "page size must be a power of two from 512 to 65536");
  // SQLCipher reserves the IV and the HMAC, rounded up to the AES block.
  const int reserve = (kIvSize + static_cast<int>(hmac_size(s.hmac)) + 15) / 16 * 16;
  // SHA-1 needs 16 + 20 = 36 bytes, rounded up to 48; SHA-256 needs exactly 48 and SHA-512 exactly
  // 80. A configured 0 means the computed value, and any other number has to equal it.
  if (s.reserve_size != 0 && s.reserve_size != reserve)
    fail("malformed", std::string(kReserveEnv) + " must be 0 or " + std::to_string(reserve) + " with this HMAC");
  if (reserve >= s.page_size / 2) fail("malformed", "page reserve cannot hold the IV and the HMAC");
  if (s.kdf_iterations < 1) fail("malformed", "key derivation needs at least one iteration");
  return reserve;
}

// A variable that is unset or blank leaves the default in place. One that is set but unusable
// throws instead of being ignored.
Settings settings_from_environment() {
  Settings s;
  auto number = [](const char* name, int& field, std::int64_t lo, std::int64_t hi) {
    auto text = textfmt::env(name);
    if (!text || textfmt::strip(*text).empty()) return;
    auto v = textfmt::parse_int(*text);
    if (!v || *v < lo || *v > hi) fail("malformed", std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    // The range check has already kept the value within an int, so the cast loses nothing.
    field = static_cast<int>(*v);
  };
  number(kKdfIterationsEnv, s.kdf_iterations, 1, 100000000);
  number(kPageSizeEnv, s.page_size, 512, 65536);
  number(kReserveEnv, s.reserve_size, 0, 255);
  if (auto h = textfmt::env(kHmacEnv); h && !textfmt::strip(*h).empty()) {
    std::string v(textfmt::strip(*h));
    // The cast to unsigned char matters: std::tolower is undefined for a negative char, which a
    // byte above 127 can be.
    for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (v == "sha1") s.hmac = HmacAlgorithm::sha1;
    else if (v == "sha256") s.hmac = HmacAlgorithm::sha256;
    else if (v == "sha512") s.hmac = HmacAlgorithm::sha512;
    else fail("malformed", std::string(kHmacEnv) + " must be sha1, sha256 or sha512");
  }
  // Called for its checks. The ranges above let through a page size of 1000 or a reserve of 50,
  // and this call refuses both.
  effective_reserve(s);
  return s;
}

// The key itself in the environment wins over a key file. Among the file locations the first
// variable that is set decides alone: if its file is missing, the later ones are not tried.
std::optional<std::string> key_from_environment() {
  if (auto k = textfmt::env(kKeyEnv); k && !k->empty()) return k;
  fs::path file;
  if (auto f = textfmt::env(kKeyFileEnv); f && !f->empty()) {
    file = *f;
  } else if (auto x = textfmt::env("XDG_CONFIG_HOME"); x && !x->empty()) {
    file = fs::path(*x) / "zelto-key" / "rekordbox.key";
  } else if (auto home = textfmt::env("HOME"); home && !home->empty()) {
    file = fs::path(*home) / ".config" / "zelto-key" / "rekordbox.key";
  } else {
    return std::nullopt;
  }
  // A key file that cannot be opened counts as no key, not as an error.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  // Just the first line is the key. getline takes off the newline, the loop below the carriage
  // return that a CRLF file leaves. Spaces stay part of the key.
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

namespace {

// Keys derived in this process: what identifies them (a digest of the
// passphrase, the salt and the settings) and the keys, in memory only.
struct KeptKeys {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> id{};
  DerivedKeys keys;
};
// A hit moves its entry to the front and additions push out the back, so the entries dropped are
// those unused the longest.
constexpr std::size_t kKeptKeys = 4;
// Guards g_kept, both its order and the keys in it.
std::mutex g_kept_mutex;
std::list<KeptKeys> g_kept;  // newest first

// The length goes in before the passphrase, so bytes cannot shift between passphrase and salt and
// give the same digest. Page size and reserve are left out because the derived keys do not depend
// on them. The numbers go in as they lie in memory, which is enough for an id compared within one
// process.
std::array<unsigned char, SHA256_DIGEST_LENGTH> key_id(std::string_view passphrase, const unsigned char* salt,
                                                       const Settings& s) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::uint64_t n = passphrase.size();
  const int params[2] = {s.kdf_iterations, static_cast<int>(s.hmac)};
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), &n, sizeof n) != 1 ||
      EVP_DigestUpdate(ctx.get(), passphrase.data(), passphrase.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt, kSaltSize) != 1 || EVP_DigestUpdate(ctx.get(), params, sizeof params) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1)
    fail("malformed", "key derivation failed");
  return out;
}

// Two steps in a fixed order: the passphrase and the salt give the cipher key, then the cipher key
// and a masked salt give the HMAC key. The scheme has to match SQLCipher's byte for byte, or its
// pages fail their check here.
void derive_fresh(std::string_view passphrase, const unsigned char* salt, const Settings& s, DerivedKeys& out) {
  const EVP_MD* md = digest_of(s.hmac);
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, kSaltSize, s.kdf_iterations, md,
                        kKeySize, out.cipher.data()) != 1) {
    fail("malformed", "key derivation failed");
  }
  unsigned char hmac_salt[kSaltSize];
  // Changing each salt byte by the mask gives the second derivation a salt of its own, so the two
  // keys differ.
  for (int i = 0; i < kSaltSize; ++i) hmac_salt[i] = salt[i] ^ kHmacSaltMask;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(out.cipher.data()), kKeySize, hmac_salt, kSaltSize,
                        kHmacKeyIterations, md, kKeySize, out.hmac.data()) != 1) {
    fail("malformed", "key derivation failed");
  }
}

}  // namespace

// Fills `out` from the kept keys if the same passphrase, salt, iteration count and algorithm were
// used lately, and derives otherwise. The iterations make a derivation slow by design, so a hit
// spares real time.
void derive_keys(std::string_view passphrase, const unsigned char* salt, const Settings& s, DerivedKeys& out) {
  const auto id = key_id(passphrase, salt, s);
  {
    std::lock_guard lock(g_kept_mutex);
    for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
      if (CRYPTO_memcmp(it->id.data(), id.data(), id.size()) != 0) continue;
      out.cipher = it->keys.cipher;
      out.hmac = it->keys.hmac;
      // splice relinks the entry without copying it, so no further copy of the keys comes into
      // being.
      g_kept.splice(g_kept.begin(), g_kept, it);
      return;
    }
  }
  // Derived outside the lock: another library's derivation need not wait.
  derive_fresh(passphrase, salt, s, out);
  // The lock was released meanwhile, so another thread may have added the same id. The second
  // entry holds equal keys and merely takes up a slot until it is pushed out.
  std::lock_guard lock(g_kept_mutex);
  // The entry is created first and filled in place, so the keys never pass through a temporary
  // one.
  g_kept.emplace_front();
  g_kept.front().id = id;
  g_kept.front().keys.cipher = out.cipher;
  g_kept.front().keys.hmac = out.hmac;
  while (g_kept.size() > kKeptKeys) g_kept.pop_back();
}

// Clearing the list destroys the entries, and the destructor of their keys wipes the memory.
void forget_derived_keys() {
  std::lock_guard lock(g_kept_mutex);
  g_kept.clear();
}

// For single use, with an HMAC context made for this call. `out` must hold EVP_MAX_MD_SIZE bytes
// even when the digest is shorter.
void page_hmac(const DerivedKeys& keys, HmacAlgorithm algorithm, std::uint32_t pgno, const unsigned char* data,
               std::size_t size, unsigned char* out) {
  MacCtx m;
  compute_page_hmac(m, keys, algorithm, pgno, data, size, out);
}


// ---- Connections through SQLCipher -------------------------------------------------------------

struct Connection::Handle {
  held_files::Hold hold;  // ends after the connection has closed
  // SQLite usually gives a handle even when an open fails. Storing it here lets fail_sql read the
  // error from it and the destructor close it.
  sqlite3* db = nullptr;
  fs::path path;
  // The 16 raw bytes, not their hex form.
  std::string salt;
  explicit Handle(const fs::path& p) : hold(p), path(p) {}
  // The destructor's body runs before the members are destroyed, which is what puts the close
  // ahead of the end of `hold`.
  ~Handle() {
    if (db) sqlite3_close_v2(db);
  }
};

namespace {

// The first page of the database that fails its HMAC, as SQLCipher's own
// check of every page of the file tells it; none when every page passes.
// SQLCipher answers a read of such a page with SQLite's bare "SQL logic
// error", which says nothing of its own.
std::optional<std::string> page_failing_check(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  // When the check itself cannot be prepared there is no answer, and fail_sql goes on with
  // SQLite's own error. Finalizing a null statement does nothing.
  if (sqlite3_prepare_v2(db, "PRAGMA cipher_integrity_check", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  std::optional<std::string> out;
  while (!out && sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::string line = text ? text : "";
    // Two kinds of line tell of damage: one beginning with the HMAC text, and one that mentions an
    // invalid size anywhere. The first of either ends the loop.
    if (line.rfind("HMAC verification failed for page", 0) == 0 ||
        line.find("has an invalid size") != std::string::npos)
      out = line;
  }
  sqlite3_finalize(st);
  return out;
}

// What a failure of SQLite on `db` is to the callers: the key's, the file
// system's, another connection's lock, or SQLite's own.
[[noreturn]] void fail_sql(sqlite3* db, int rc, const fs::path& path) {
  // A hot journal that the file layer refused to let SQLCipher play back.
  if (auto why = journal_guard::take_refusal(db))
    fail("unfinished_journal", "the rollback journal beside the database cannot be finished safely: " + *why);
  // The error's details are read here, before page_failing_check runs a statement of its own on
  // this connection and replaces them.
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's extended code is used only if it belongs to the same error. With rc 10
  // (SQLITE_IOERR) and 266 (SQLITE_IOERR_READ), 266 & 0xff is 10, so 266 is taken; a code left by
  // some other error is passed over for rc.
  const int code = (ext & 0xff) == (rc & 0xff) ? ext : rc;
  const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int err = db ? sqlite3_system_errno(db) : 0;
  // The costly check of the whole file runs just for SQLite's bare generic message. A message with
  // words of its own, such as a syntax error, goes straight on.
  if ((code & 0xff) == SQLITE_ERROR && db && msg == sqlite3_errstr(SQLITE_ERROR)) {
    if (auto page = page_failing_check(db)) fail("damaged", "the encrypted database is damaged: " + *page);
  }
  switch (code & 0xff) {
    case SQLITE_NOTADB: fail("unlock_failed", "the configured key does not open the encrypted database");
    case SQLITE_CORRUPT: fail("damaged", "the encrypted database is damaged: " + msg);
    case SQLITE_FULL:
      // The system's own error number is preferred. Where SQLite has none, a number fitting the
      // case stands in, here ENOSPC.
      throw fs::filesystem_error(msg, path, std::error_code(err ? err : ENOSPC, std::generic_category()));
    case SQLITE_READONLY:
      // Plain SQLITE_READONLY, or any variant with a system error, is the file system's. An
      // extended variant without one, such as SQLITE_READONLY_DBMOVED, goes on to the end with its
      // code intact.
      if ((code & 0xff) == code || err)
        throw fs::filesystem_error(msg, path, std::error_code(err ? err : EACCES, std::generic_category()));
      break;
    case SQLITE_CANTOPEN:
      throw fs::filesystem_error(msg, path, std::error_code(err ? err : ENOENT, std::generic_category()));
    case SQLITE_IOERR:
      // A read the disk failed says nothing of what the library holds. SQLite
      // does not say which of the database's files it was reading: the one
      // the disk itself refuses (its log, say), when it refuses one.
      if (deckbridge::read_failed(code)) throw held_files::ReadFailure(held_files::refused_file(path), err ? err : EIO);
      [[fallthrough]];
    case SQLITE_PERM:
      throw fs::filesystem_error(msg, path, std::error_code(err ? err : EIO, std::generic_category()));
    default: break;
  }
  // Locks held by others (SQLITE_BUSY, SQLITE_LOCKED) end here, along with the results not handled
  // above, and keep their SQLite code so that callers can tell them apart.
  throw deckbridge::StoreSqliteError(code, msg);
}

// Anything but SQLITE_OK throws, SQLITE_ROW and SQLITE_DONE included, so step results must not
// pass through here.
void check(Connection::Handle& h, int rc) {
  if (rc != SQLITE_OK) fail_sql(h.db, rc, h.path);
}

std::string hex_of(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x3F becomes "3F".
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0F]);
  }
  return out;
}

// The salt at the start of an existing database file, read by the rule of
// held_files; no value for a file too short to hold one.
std::optional<std::string> salt_of(const fs::path& db) {
  const held_files::File f = held_files::File::open(db, O_RDONLY);
  std::string salt(kSaltSize, '\0');
  ssize_t n;
  do {
    n = ::pread(f.fd(), salt.data(), salt.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw held_files::ReadFailure(db, errno);
  // An empty file, which reads as 0 bytes, falls under this case as well.
  if (n != kSaltSize) return std::nullopt;
  return salt;
}

// Whether the first page as it lies in the database file passes its check
// with `keys` (SQLCipher's page check, done here on that page alone); false
// as well when it cannot be read whole.
bool first_page_opens(const fs::path& db, const DerivedKeys& keys, const Settings& settings) {
  std::string page(static_cast<std::size_t>(settings.page_size), '\0');
  try {
    const held_files::File f = held_files::File::open(db, O_RDONLY);
    ssize_t n;
    do {
      n = ::pread(f.fd(), page.data(), page.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A file shorter than one page has no first page to check.
    if (n != static_cast<ssize_t>(page.size())) return false;
  } catch (const fs::filesystem_error&) {
    return false;
  }
  // The overload that gives no value when the check fails, where the helper of the same name
  // throws.
  auto plain = cipherdb::decrypt_page(keys, settings, 1, page);
  if (!plain) return false;
  // Only the proof was wanted, so the decrypted page is wiped at once.
  OPENSSL_cleanse(plain->data(), plain->size());
  return true;
}

const char* hmac_pragma(HmacAlgorithm a) {
  switch (a) {
    case HmacAlgorithm::sha1: return "HMAC_SHA1";
    case HmacAlgorithm::sha256: return "HMAC_SHA256";
    case HmacAlgorithm::sha512: return "HMAC_SHA512";
  }
  return "HMAC_SHA512";
}

// SQLCipher sets the digest of its key derivation apart from that of its page check. Both follow
// the one algorithm in the settings here, as derive_fresh does.
const char* kdf_pragma(HmacAlgorithm a) {
  switch (a) {
    case HmacAlgorithm::sha1: return "PBKDF2_HMAC_SHA1";
    case HmacAlgorithm::sha256: return "PBKDF2_HMAC_SHA256";
    case HmacAlgorithm::sha512: return "PBKDF2_HMAC_SHA512";
  }
  return "PBKDF2_HMAC_SHA512";
}

void exec_on(Connection::Handle& h, std::string_view sql) {
  // sqlite3_exec needs text ending in a NUL, which a string_view does not promise. The text may
  // hold several statements; rows they give are discarded.
  const std::string text(sql);
  check(h, sqlite3_exec(h.db, text.c_str(), nullptr, nullptr, nullptr));
}

// The file layer the connections open through; empty: the journal guard
// over SQLite's unix layer.
std::mutex g_vfs_mutex;
std::string g_vfs;

// Returns a copy, so the name stays valid after the lock is released, even if a ScopedVfs changes
// it.
std::string vfs_in_use() {
  std::lock_guard lock(g_vfs_mutex);
  return g_vfs.empty() ? std::string(journal_guard::vfs_name()) : g_vfs;
}

// What the journal guard checks a hot journal of a database keyed with
// `keys` against: its page size and the plain form of its pages.
std::shared_ptr<const journal_guard::Context> guard_context(const DerivedKeys& keys, const Settings& settings) {
  // The callback can outlive the caller's keys, so it owns a copy. That copy is wiped when the
  // last holder of the context lets go.
  auto kept = std::make_shared<DerivedKeys>();
  kept->cipher = keys.cipher;
  kept->hmac = keys.hmac;
  auto context = std::make_shared<journal_guard::Context>();
  context->page_size = static_cast<std::uint32_t>(settings.page_size);
  context->plain_page = [kept, settings](std::uint32_t pgno, std::string_view page) {
    return decrypt_page(*kept, settings, pgno, page);
  };
  return context;
}

}  // namespace

// Switches the file layer for later opens in the whole process, on other threads too; connections
// already open keep theirs. Nested scopes must end in reverse order, because each puts back the
// name it found.
ScopedVfs::ScopedVfs(std::string name) {
  std::lock_guard lock(g_vfs_mutex);
  saved_ = std::exchange(g_vfs, std::move(name));
}

ScopedVfs::~ScopedVfs() {
  std::lock_guard lock(g_vfs_mutex);
  g_vfs = std::move(saved_);
}

// An in-memory database is enough to ask, with no file and no key. Any failure gives an empty
// string.
std::string sqlcipher_version() {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// These members are defined here because Handle is complete only in this place, and unique_ptr
// needs the complete type to destroy it.
Connection::Connection() = default;
Connection::Connection(std::unique_ptr<Handle> handle) : h_(std::move(handle)) {}
Connection::~Connection() = default;
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
// False for a connection that was default-constructed, moved from or closed.
Connection::operator bool() const noexcept { return h_ && h_->db; }

// The order matters: settings and file types are checked, the salt is found, keys are derived, the
// database is opened, the key and cipher settings are given, and only then is a page read. A throw
// on the way destroys the handle, which closes what was opened.
Connection Connection::open(const fs::path& db, std::string_view passphrase, const Settings& settings,
                            const OpenOptions& options) {
  // Called for its checks, so bad settings are refused before the file is touched.
  effective_reserve(settings);
  if (passphrase.empty()) fail("unlock_failed", "no key is configured for the encrypted database");
  const fs::path path = fs::absolute(db);
  // Nothing but a regular file at the database's name or at the names
  // SQLite opens beside it, its log and log index, whose opens would wait
  // on a FIFO, read a device or follow a link: judged right before the open. The journal
  // guard judges every open of its journal itself.
  std::error_code unresolved;
  // The log and its index lie beside the real file, so links are resolved before their names are
  // built. If that fails, the path is used as given.
  const fs::path real = fs::weakly_canonical(path, unresolved);
  const fs::path database = unresolved ? path : real;
  held_files::refuse_unless_regular(database);
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path name = database;
    name += suffix;
    held_files::refuse_unless_regular_beside(name);
  }
  auto h = std::make_unique<Handle>(path);
  std::string salt;
  // A new database takes the caller's salt or a random one. An existing one must use the salt in
  // its file, since another salt would give other keys.
  if (options.access == Access::create) {
    salt = options.salt;
    if (salt.empty()) {
      salt.assign(kSaltSize, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltSize) != 1) fail("malformed", "no random salt");
    }
    if (salt.size() != static_cast<std::size_t>(kSaltSize)) fail("malformed", "a salt is 16 bytes");
  } else {
    auto found = salt_of(path);
    if (!found) fail("unlock_failed", "the file is not an encrypted database of this format");
    salt = std::move(*found);
  }
  h->salt = salt;
  DerivedKeys keys;
  derive_keys(passphrase, reinterpret_cast<const unsigned char*>(salt.data()), settings, keys);
  // The raw key with its salt: SQLCipher skips its own derivation.
  std::string raw = "x'" + hex_of(keys.cipher.data(), keys.cipher.size()) +
                    hex_of(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + "'";

  // The mode has to agree with the flags below: SQLite refuses a URI that asks for more access
  // than the flags allow.
  const char* mode = options.access == Access::read_only ? "ro" : options.access == Access::read_write ? "rw" : "rwc";
  // The journal guard keeps what it needs of this database's keys while its file is open.
  const journal_guard::Registration guarded(guard_context(keys, settings));
  const std::string uri =
      deckshelf::_sqlite_file_uri(path.string(), "darwin") + "?mode=" + mode + "&" + guarded.uri_parameter();
  const int flags = SQLITE_OPEN_URI | SQLITE_OPEN_EXRESCODE |
                    (options.access == Access::read_only
                         ? SQLITE_OPEN_READONLY
                         : SQLITE_OPEN_READWRITE | (options.access == Access::create ? SQLITE_OPEN_CREATE : 0));
  const std::string vfs = vfs_in_use();
  const int rc = sqlite3_open_v2(uri.c_str(), &h->db, flags, vfs.c_str());
  if (rc != SQLITE_OK) {
    OPENSSL_cleanse(raw.data(), raw.size());
    fail_sql(h->db, rc, path);
  }
  // The key is passed as text: x' then 64 hex digits of key, 32 of salt and a closing quote, 99
  // characters in all. The HMAC key is not passed, as SQLCipher derives it from this one.
  const int keyed = sqlite3_key_v2(h->db, "main", raw.data(), static_cast<int>(raw.size()));
  // Wiped before the result is checked, because the check may throw and skip whatever follows it.
  OPENSSL_cleanse(raw.data(), raw.size());
  check(*h, keyed);
  // These have to come after the key and before the first read, since SQLCipher needs them to
  // decrypt page 1.
  exec_on(*h, "PRAGMA cipher_page_size=" + std::to_string(settings.page_size) + ";PRAGMA cipher_hmac_algorithm=" +
                  hmac_pragma(settings.hmac) + ";PRAGMA cipher_kdf_algorithm=" + kdf_pragma(settings.hmac) +
                  ";PRAGMA kdf_iter=" + std::to_string(settings.kdf_iterations));
  // Its log stays for whoever reads the library next: never folded in and
  // removed by a close of ours.
  check(*h, sqlite3_db_config(h->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
  sqlite3_busy_timeout(h->db, static_cast<int>(options.busy_wait.count()));
  // The first read decrypts page 1: a missing or wrong key shows here.
  try {
    exec_on(*h, "SELECT count(*) FROM sqlite_master");
  } catch (const CipherError& e) {
    // SQLCipher answers a first page that fails its check as a key that does
    // not open the database. The first page as it lies in the database file
    // passing its check with this key says the key is the library's: the
    // page read (the log's newer copy of it) is damaged.
    if (e.code() == "unlock_failed" && first_page_opens(path, keys, settings))
      fail("damaged", "the encrypted database is damaged: its first page fails its check");
    throw;
  }
  if (options.access == Access::read_only) exec_on(*h, "PRAGMA query_only=ON");
  return Connection(std::move(h));
}

void Connection::exec(std::string_view sql) {
  if (!*this) throw std::logic_error("the connection is closed");
  exec_on(*h_, sql);
}

// SQLite turns autocommit off for the length of an explicit transaction. A closed connection is in
// none.
bool Connection::in_transaction() const { return *this && sqlite3_get_autocommit(h_->db) == 0; }

int Connection::last_result() const { return *this ? sqlite3_extended_errcode(h_->db) : 0; }

// The number changes when another connection commits to the database, not when this one does. It
// means something only compared with an earlier value from this same connection.
std::int64_t Connection::data_version() {
  Stmt s(*this, "PRAGMA data_version");
  s.step();
  return s.int64(0);
}

// The reference is good as long as the connection stays open. A closed connection answers with a
// static empty path, so there is always something to refer to; salt() works the same way.
const fs::path& Connection::path() const {
  static const fs::path none;
  return h_ ? h_->path : none;
}

const std::string& Connection::salt() const {
  static const std::string none;
  return h_ ? h_->salt : none;
}

void Connection::close() noexcept { h_.reset(); }

// The statement keeps a bare pointer to the handle, so it must be gone before the connection
// closes. Moving the connection is fine, as the handle stays at its address.
Stmt::Stmt(Connection& c, std::string_view sql) : h_(c.h_.get()) {
  if (!c) throw std::logic_error("the connection is closed");
  sqlite3_stmt* st = nullptr;
  // The length is passed, so the text needs no closing NUL. Just the first statement in it is
  // compiled; exec takes several.
  const int rc = sqlite3_prepare_v2(h_->db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) fail_sql(h_->db, rc, h_->path);
  s_ = st;
}

Stmt::~Stmt() { sqlite3_finalize(static_cast<sqlite3_stmt*>(s_)); }

#define ZELTO_STMT static_cast<sqlite3_stmt*>(s_)

// Parameters count from 1, columns from 0. Returning the statement lets binds be chained.
Stmt& Stmt::bind(int i, std::int64_t v) {
  check(*h_, sqlite3_bind_int64(ZELTO_STMT, i, v));
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view t) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller may change or wipe
  // it right after, as attach does with the key.
  check(*h_, sqlite3_bind_text(ZELTO_STMT, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::bind_null(int i) {
  check(*h_, sqlite3_bind_null(ZELTO_STMT, i));
  return *this;
}

bool Stmt::step() {
  const int rc = sqlite3_step(ZELTO_STMT);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Ends the failed run first, so the statement holds no read open while the error is reported.
  sqlite3_reset(ZELTO_STMT);
  fail_sql(h_->db, rc, h_->path);
}

// Runs to the end and discards the rows. When step throws, the final reset is not reached and the
// bindings stay.
void Stmt::run() {
  while (step()) {
  }
  reset();
}

// Clearing makes every parameter NULL, so values must be bound again before the next run.
void Stmt::reset() {
  sqlite3_reset(ZELTO_STMT);
  sqlite3_clear_bindings(ZELTO_STMT);
}

int Stmt::columns() const { return sqlite3_column_count(ZELTO_STMT); }

std::string Stmt::column_name(int col) const {
  const char* n = sqlite3_column_name(ZELTO_STMT, col);
  return n ? n : "";
}

deckshelf::Value Stmt::value(int col) const {
  switch (sqlite3_column_type(ZELTO_STMT, col)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(ZELTO_STMT, col));
    case SQLITE_FLOAT: return sqlite3_column_double(ZELTO_STMT, col);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(ZELTO_STMT, col));
      // The text is fetched before its length, because fetching may convert the value and change
      // the length. Taking the length from SQLite keeps NUL bytes inside the text.
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(ZELTO_STMT, col)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(ZELTO_STMT, col));
      // SQLite gives a null pointer for an empty blob, so an empty string takes its place.
      return deckshelf::Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(ZELTO_STMT, col)))};
    }
    default: return std::monostate{};
  }
}

// SQLite converts other types and gives 0 for NULL, so is_null is needed to tell NULL from a
// stored 0.
std::int64_t Stmt::int64(int col) const { return sqlite3_column_int64(ZELTO_STMT, col); }

std::string Stmt::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(ZELTO_STMT, col));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(ZELTO_STMT, col)));
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(ZELTO_STMT, col) == SQLITE_NULL; }

#undef ZELTO_STMT

std::vector<std::string> table_names(Connection& c) {
  std::vector<std::string> out;
  Stmt s(c, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  while (s.step()) out.push_back(s.text(0));
  return out;
}

std::vector<std::string> column_names(Connection& c, const std::string& table, const std::string& schema) {
  std::vector<std::string> out;
  Stmt s(c, "SELECT name FROM pragma_table_info(?1, ?2)");
  s.bind(1, table);
  s.bind(2, schema);
  while (s.step()) out.push_back(s.text(0));
  return out;
}

bool has_rowids(Connection& c, const std::string& table, const std::string& schema) {
  Stmt s(c, "SELECT wr FROM pragma_table_list WHERE schema=?1 AND name=?2 COLLATE NOCASE");
  s.bind(1, schema);
  s.bind(2, table);
  // `wr` is 1 for a WITHOUT ROWID table. A table that is not found counts as having rowids.
  return !s.step() || s.int64(0) == 0;
}

// `schema` goes into the SQL between double quotes as it stands, so it must hold no double quote
// itself.
void attach(Connection& c, const fs::path& db, const std::string& schema, std::string_view passphrase,
            const Settings& settings) {
  if (!c) throw std::logic_error("the connection is closed");
  if (passphrase.empty()) fail("unlock_failed", "no key is configured for the encrypted database");
  const fs::path path = fs::absolute(db);
  // The attached file has a salt of its own, so its keys differ from the main database's even
  // under the same passphrase.
  const auto salt = salt_of(path);
  if (!salt) fail("unlock_failed", "the file is not an encrypted database of this format");
  DerivedKeys keys;
  derive_keys(passphrase, reinterpret_cast<const unsigned char*>(salt->data()), settings, keys);
  std::string raw = "x'" + hex_of(keys.cipher.data(), keys.cipher.size()) +
                    hex_of(reinterpret_cast<const unsigned char*>(salt->data()), salt->size()) + "'";
  {
    // Through the connection's own file layer, the journal guard knowing its keys.
    const journal_guard::Registration guarded(guard_context(keys, settings));
    Stmt s(c, "ATTACH ?1 AS \"" + schema + "\" KEY ?2");
    s.bind(1, deckshelf::_sqlite_file_uri(path.string(), "darwin") + "?mode=ro&" + guarded.uri_parameter());
    s.bind(2, raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    s.run();
  }
  // An attached database takes the main one's cipher settings.
  exec_on(*c.h_, "SELECT count(*) FROM \"" + schema + "\".sqlite_master");
}

// Does nothing on a closed connection and ignores SQLite's answer, so cleanup code can call it
// without a throw. A schema still in use stays attached.
void detach(Connection& c, const std::string& schema) noexcept {
  if (!c) return;
  sqlite3_exec(c.h_->db, ("DETACH \"" + schema + "\"").c_str(), nullptr, nullptr, nullptr);
}

std::vector<deckshelf::Row> query_rows(Connection& c, const std::string& sql) {
  Stmt s(c, sql);
  // One list of names shared by all rows, instead of a copy in each.
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < s.columns(); ++i) names->push_back(s.column_name(i));
  std::vector<deckshelf::Row> out;
  while (s.step()) {
    deckshelf::Row r;
    r.names = names;
    for (int i = 0; i < s.columns(); ++i) r.values.push_back(s.value(i));
    out.push_back(std::move(r));
  }
  return out;
}

void copy_database(Connection& from, Connection& to) {
  if (!from || !to) throw std::logic_error("the connection is closed");
  // Failures of the backup's setup are recorded on the destination's handle, which is why the next
  // line reads them there.
  sqlite3_backup* b = sqlite3_backup_init(to.h_->db, "main", from.h_->db, "main");
  if (!b) fail_sql(to.h_->db, sqlite3_errcode(to.h_->db), to.h_->path);
  // -1 copies all pages in one call. Anything but SQLITE_DONE, a lock included, is a failure;
  // there is no retry.
  const int stepped = sqlite3_backup_step(b, -1);
  // Finishing comes before any check, since it frees the backup and both reports below may throw.
  const int finished = sqlite3_backup_finish(b);
  if (stepped != SQLITE_DONE) {
    // A failure to read the source is the source's; the rest the copy's.
    if (sqlite3_errcode(from.h_->db) != SQLITE_OK && (stepped & 0xff) != SQLITE_FULL) fail_sql(from.h_->db, stepped, from.h_->path);
    fail_sql(to.h_->db, stepped, to.h_->path);
  }
  if (finished != SQLITE_OK) fail_sql(to.h_->db, finished, to.h_->path);
  // The pages say how the source was journaled; the copy stands alone.
  exec_on(*to.h_, "PRAGMA journal_mode=DELETE");
}

// Hashes the schema and the rows rather than the file, so page layout, salt and key have no part
// in the result. Equal content gives an equal digest if rowids are equal too.
std::string content_digest(Connection& c, const std::string& schema) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("malformed", "no digest");
  auto feed = [&](const void* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx.get(), p, n) != 1) fail("malformed", "no digest");
  };
  auto feed_value = [&](Stmt& s, int col) {
    const deckshelf::Value v = s.value(col);
    // The type's index goes in first, so the number 1 and the text "1" differ, and NULL is this
    // byte alone. The order of the types in deckshelf::Value is thereby part of the digest.
    const unsigned char kind = static_cast<unsigned char>(v.index());
    feed(&kind, 1);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            const std::uint64_t n = x.size();
            // The length goes ahead of the bytes, so "ab" then "c" differs from "a" then "bc".
            feed(&n, sizeof n);
            feed(x.data(), x.size());
          } else if constexpr (std::is_same_v<T, deckshelf::Blob>) {
            const std::uint64_t n = x.bytes.size();
            feed(&n, sizeof n);
            feed(x.bytes.data(), x.bytes.size());
          } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
            feed(&x, sizeof x);
          }
        },
        v);
  };
  // One read of the whole database, unless the caller's transaction holds it.
  const bool own = !c.in_transaction();
  if (own) c.exec("BEGIN");
  try {
    struct Table {
      std::string name;
      bool rowid;
    };
    std::vector<Table> tables;
    {
      // Sorted, so the order of creation does not count. The root page is left out because it
      // depends on the file's layout.
      Stmt s(c, "SELECT type, name, tbl_name, sql FROM \"" + schema + "\".sqlite_master ORDER BY type, name");
      while (s.step()) {
        for (int i = 0; i < 4; ++i) feed_value(s, i);
      }
    }
    {
      // The type filter leaves out views and virtual tables. The list is read to its end before
      // any table's rows are.
      Stmt s(c, "SELECT name, wr FROM pragma_table_list WHERE schema=?1 AND type='table' ORDER BY name");
      s.bind(1, schema);
      while (s.step()) tables.push_back({s.text(0), s.int64(1) == 0});
    }
    for (const auto& t : tables) {
      std::string quoted = "\"";
      // A double quote inside a name is doubled: a"b becomes "a""b".
      for (char ch : t.name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      quoted += '"';
      const std::string from = "\"" + schema + "\"." + quoted;
      // The rowid is part of the digest where there is one, and it fixes the order of the rows.
      Stmt s(c, t.rowid ? "SELECT rowid, * FROM " + from + " ORDER BY rowid" : "SELECT * FROM " + from);
      const std::uint64_t n = t.name.size();
      feed(&n, sizeof n);
      feed(t.name.data(), t.name.size());
      while (s.step()) {
        // Marks the start of a row, so row boundaries count as well as the values.
        const unsigned char row = 0xff;
        feed(&row, 1);
        for (int i = 0; i < s.columns(); ++i) feed_value(s, i);
      }
    }
  } catch (...) {
    if (own) {
      try {
        // A failing rollback is swallowed so that the first error is the one that reaches the
        // caller.
        c.exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
  // Nothing was written; this just ends the read.
  if (own) c.exec("COMMIT");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) fail("malformed", "no digest");
  std::string text;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    text.push_back(kHex[out[i] >> 4]);
    text.push_back(kHex[out[i] & 0x0F]);
  }
  return text;
}

// ---- Rollback journals summed over the plain page ---------------------------------------------

rollback_journal::PlainPage journal_plain_pages(const fs::path& db_path, std::string passphrase, const Settings& settings) {
  struct Keys {
    bool derived = false;
    std::unique_ptr<DerivedKeys> keys;  // none: no key, or no salt to derive it with
  };
  // Shared, so copies of the callback use one set of keys, derived when the first page of the
  // right size is asked for. No lock guards it, so calls must not overlap.
  auto state = std::make_shared<Keys>();
  return [state, db_path, passphrase = std::move(passphrase), settings](
             std::uint32_t pgno, std::string_view page) -> std::optional<std::string> {
    if (page.size() != static_cast<std::size_t>(settings.page_size)) return std::nullopt;
    if (!state->derived) {
      // Set before the attempt, so a failed one is not repeated: the first call throws, and later
      // ones give no value.
      state->derived = true;
      unsigned char salt[kSaltSize];
      const held_files::File f = held_files::File::open(db_path, O_RDONLY);
      ssize_t n;
      do {
        n = ::pread(f.fd(), salt, sizeof salt, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw held_files::ReadFailure(db_path, errno);
      if (n == kSaltSize && !passphrase.empty()) {
        state->keys = std::make_unique<DerivedKeys>();
        derive_keys(passphrase, salt, settings, *state->keys);
      }
    }
    if (!state->keys) return std::nullopt;
    return decrypt_page(*state->keys, settings, pgno, page);  // none: not this page of this library, in this form
  };
}

std::optional<std::string> decrypt_page(const DerivedKeys& keys, const Settings& settings, std::uint32_t pgno,
                                        std::string_view page) {
  if (page.size() != static_cast<std::size_t>(settings.page_size)) return std::nullopt;
  // New contexts per call, so calls share no OpenSSL state. Failing to make one throws to the
  // caller, while failures inside the try give no value.
  CipherCtx cipher;
  MacCtx mac;
  std::string out(page.size(), '\0');
  try {
    decrypt_page(cipher, mac, keys, settings, effective_reserve(settings), pgno,
                 reinterpret_cast<const unsigned char*>(page.data()), reinterpret_cast<unsigned char*>(out.data()));
  } catch (const CipherError&) {
    // A decryption that failed partway may have left plain bytes behind.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// ---- Files replaced beside a library ------------------------------------------------------------

namespace {
FileWriter g_writer;  // empty: the default
std::mutex g_writer_mutex;

}  // namespace

// Writes the bytes to a new file and syncs it to disk. On failure the file stays behind, and
// write_file_atomic removes it.
void write_private_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL refuses a name that already exists, links included, and 0600 keeps the file to its
  // owner from its first moment.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw fs::filesystem_error("create", path, std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  // Closed whatever happened before, and the first error is the one kept.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) throw fs::filesystem_error("write", path, std::error_code(err, std::generic_category()));
}

// Replaces the writer for the whole process until the destructor puts the former one back, so
// nested scopes must end in reverse order.
ScopedFileWriter::ScopedFileWriter(FileWriter writer) {
  std::lock_guard lock(g_writer_mutex);
  saved_ = std::move(g_writer);
  g_writer = std::move(writer);
}

ScopedFileWriter::~ScopedFileWriter() {
  std::lock_guard lock(g_writer_mutex);
  g_writer = std::move(saved_);
}

// Gives the base, the process id and 16 hex digits, for instance "base-4321-00000000000000ff". The
// random part keeps names made by one process apart.
std::string owned_name(std::string_view base) {
  std::random_device random;
  const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) | random();
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(tag));
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" + digits;
}

// The counterpart of owned_name. With base "a.tmp" and name "a.tmp-123-0123456789abcdef" the tail
// has 20 characters and its dash is at 3, so 20 - 3 - 1 = 16 digits follow. It judges the form
// alone, not whether the process still runs.
bool is_owned_name(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '-') return false;
  const std::string_view tail = name.substr(base.size() + 1);
  const auto dash = tail.find('-');
  return dash != std::string_view::npos && dash > 0 &&
         tail.substr(0, dash).find_first_not_of("0123456789") == std::string_view::npos &&
         tail.size() - dash - 1 == 16 &&
         tail.substr(dash + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// In the target's own folder, because a rename cannot cross file systems.
fs::path temp_name_for(const fs::path& path) {
  return path.parent_path() / owned_name(path.filename().string() + kTempSuffix);
}

// A reader finds either the old file or the whole new one. `like` names a file to take owner and
// permissions from when `path` does not exist yet.
void write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& like) {
  const fs::path tmp = temp_name_for(path);
  std::error_code ec;
  FileWriter writer;
  {
    std::lock_guard lock(g_writer_mutex);
    // Copied out, so the lock is not held while the file is written.
    writer = g_writer;
  }
  try {
    if (writer) writer(tmp, bytes);
    else write_private_file(tmp, bytes);
    // The new file is the DJ's as the one it replaces was: owner and group
    // first (a change of owner clears set-id bits), then the permissions.
    struct stat st {};
    // With neither file to copy from, the new one keeps the mode its writer gave it.
    if (::stat(path.c_str(), &st) == 0 || (!like.empty() && ::stat(like.c_str(), &st) == 0)) {
      // Only a privileged process may give a file away; any process may
      // pass it to a group it belongs to. What it may not do stays its own.
      if (::chown(tmp.c_str(), st.st_uid, st.st_gid) != 0) (void)::chown(tmp.c_str(), static_cast<uid_t>(-1), st.st_gid);
      if (::chmod(tmp.c_str(), st.st_mode & 07777) != 0)
        throw fs::filesystem_error("cannot set permissions", tmp, std::error_code(errno, std::generic_category()));
    }
    // Comes last, so the new name never shows a file with missing bytes or the wrong permissions.
    fs::rename(tmp, path);
  } catch (...) {
    // The form that takes an error code does not throw, so the first error goes on to the caller.
    fs::remove(tmp, ec);
    throw;
  }
  // The rename itself is made durable with the folder.
  const int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place here, so a folder that cannot be opened or synced raises no
  // error.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}


}  // namespace cipherdb
