#include "connectors/cipherdb.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/held_files.hpp"
#include "core/rollback_journal.hpp"
#include "core/textfmt.hpp"

namespace cipherdb {

namespace fs = std::filesystem;

namespace {

constexpr char kSqliteHeader[] = "SQLite format 3";  // 16 bytes with its NUL
constexpr std::uint32_t kWalMagic = 0x377f0682;     // low bit: big-endian checksums
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kWalFrameHeaderSize = 24;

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

std::uint32_t get_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::uint32_t get_le32(const unsigned char* p) {
  return (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | std::uint32_t(p[0]);
}

[[noreturn]] void fail(const char* code, const std::string& message) { throw CipherError(code, message); }

// The write-ahead log's running checksum over 8-byte steps.
void wal_checksum(bool big_endian, const unsigned char* p, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint32_t x0 = big_endian ? get_be32(p + i) : get_le32(p + i);
    std::uint32_t x1 = big_endian ? get_be32(p + i + 4) : get_le32(p + i + 4);
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
}

struct WalPages {
  std::unordered_map<std::uint32_t, const unsigned char*> latest;  // page number -> encrypted page
  std::uint32_t page_count = 0;                                    // database size after the last commit
};

// The committed frames of a log, the latest one per page. Frames after the
// last commit, or from the first frame whose salt or checksum is wrong on,
// are not part of the database (as the database engine itself reads a log).
WalPages committed_wal_pages(std::string_view wal, int page_size) {
  WalPages out;
  if (wal.size() < kWalHeaderSize) return out;  // an empty or unborn log holds nothing
  const auto* h = reinterpret_cast<const unsigned char*>(wal.data());
  std::uint32_t magic = get_be32(h);
  if ((magic & 0xFFFFFFFEu) != kWalMagic) fail("malformed", "write-ahead log header is damaged");
  bool big_endian = (magic & 1u) != 0;
  if (get_be32(h + 8) != static_cast<std::uint32_t>(page_size)) fail("malformed", "write-ahead log page size differs from the database's");
  std::uint32_t s0 = 0, s1 = 0;
  wal_checksum(big_endian, h, 24, s0, s1);
  if (s0 != get_be32(h + 24) || s1 != get_be32(h + 28)) fail("malformed", "write-ahead log header checksum is wrong");
  const std::uint32_t salt1 = get_be32(h + 16), salt2 = get_be32(h + 20);

  std::unordered_map<std::uint32_t, const unsigned char*> pending;
  const std::size_t frame_size = kWalFrameHeaderSize + static_cast<std::size_t>(page_size);
  for (std::size_t off = kWalHeaderSize; off + frame_size <= wal.size(); off += frame_size) {
    const unsigned char* f = h + off;
    std::uint32_t pgno = get_be32(f);
    std::uint32_t commit = get_be32(f + 4);
    if (pgno == 0 || get_be32(f + 8) != salt1 || get_be32(f + 12) != salt2) break;
    wal_checksum(big_endian, f, 8, s0, s1);
    wal_checksum(big_endian, f + kWalFrameHeaderSize, static_cast<std::size_t>(page_size), s0, s1);
    if (s0 != get_be32(f + 16) || s1 != get_be32(f + 20)) break;
    pending[pgno] = f + kWalFrameHeaderSize;
    if (commit != 0) {
      for (const auto& [p, data] : pending) out.latest[p] = data;
      pending.clear();
      out.page_count = commit;
    }
  }
  return out;
}

struct CipherCtx {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free};
  CipherCtx() {
    if (!ctx) fail("malformed", "cipher context unavailable");
  }
};

struct MacCtx {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac{EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free};
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx{nullptr, &EVP_MAC_CTX_free};
  MacCtx() {
    if (!mac) fail("malformed", "HMAC unavailable");
    ctx.reset(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) fail("malformed", "HMAC unavailable");
  }
};

void compute_page_hmac(MacCtx& m, const DerivedKeys& keys, HmacAlgorithm algorithm, std::uint32_t pgno,
                       const unsigned char* data, std::size_t size, unsigned char* out) {
  OSSL_PARAM params[2];
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name(algorithm)), 0);
  params[1] = OSSL_PARAM_construct_end();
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
  const std::size_t offset = pgno == 1 ? kSaltSize : 0;
  const std::size_t usable = static_cast<std::size_t>(s.page_size - reserve);
  const std::size_t size = usable - offset;
  const unsigned char* iv = in + usable;
  const unsigned char* stored = iv + kIvSize;
  unsigned char mac[EVP_MAX_MD_SIZE];
  compute_page_hmac(m, keys, s.hmac, pgno, in + offset, size + kIvSize, mac);
  if (CRYPTO_memcmp(mac, stored, hmac_size(s.hmac)) != 0) {
    if (pgno == 1) fail("unlock_failed", "the configured key does not open the encrypted database");
    fail("malformed", "page " + std::to_string(pgno) + " failed its integrity check");
  }
  int n1 = 0, n2 = 0;
  if (EVP_DecryptInit_ex(c.ctx.get(), EVP_aes_256_cbc(), nullptr, keys.cipher.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(c.ctx.get(), out + offset, &n1, in + offset, static_cast<int>(size)) != 1 ||
      EVP_DecryptFinal_ex(c.ctx.get(), out + offset + n1, &n2) != 1 || static_cast<std::size_t>(n1 + n2) != size) {
    fail("malformed", "page " + std::to_string(pgno) + " could not be decrypted");
  }
  if (pgno == 1) std::memcpy(out, kSqliteHeader, kSaltSize);
  std::memset(out + usable, 0, static_cast<std::size_t>(reserve));
}

void encrypt_page_with(CipherCtx& c, MacCtx& m, const DerivedKeys& keys, const Settings& s, int reserve,
                       std::uint32_t pgno, const unsigned char* salt, const unsigned char* in, unsigned char* out) {
  const std::size_t offset = pgno == 1 ? kSaltSize : 0;
  const std::size_t usable = static_cast<std::size_t>(s.page_size - reserve);
  const std::size_t size = usable - offset;
  unsigned char* iv = out + usable;
  // A fresh random IV (and random fill of the rest of the reserve) for every page written.
  if (RAND_bytes(iv, reserve) != 1) fail("malformed", "no random bytes for a page IV");
  int n1 = 0, n2 = 0;
  if (EVP_EncryptInit_ex(c.ctx.get(), EVP_aes_256_cbc(), nullptr, keys.cipher.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(c.ctx.get(), out + offset, &n1, in + offset, static_cast<int>(size)) != 1 ||
      EVP_EncryptFinal_ex(c.ctx.get(), out + offset + n1, &n2) != 1 || static_cast<std::size_t>(n1 + n2) != size) {
    fail("malformed", "page " + std::to_string(pgno) + " could not be encrypted");
  }
  compute_page_hmac(m, keys, s.hmac, pgno, out + offset, size + kIvSize, iv + kIvSize);
  if (pgno == 1) std::memcpy(out, salt, kSaltSize);
}

}  // namespace

DerivedKeys::~DerivedKeys() {
  OPENSSL_cleanse(cipher.data(), cipher.size());
  OPENSSL_cleanse(hmac.data(), hmac.size());
}

std::size_t hmac_size(HmacAlgorithm algorithm) { return static_cast<std::size_t>(EVP_MD_get_size(digest_of(algorithm))); }

int effective_reserve(const Settings& s) {
  if (s.page_size < 512 || s.page_size > 65536 || (s.page_size & (s.page_size - 1)) != 0)
    fail("malformed", "page size must be a power of two from 512 to 65536");
  const int needed = kIvSize + static_cast<int>(hmac_size(s.hmac));
  int reserve = s.reserve_size == 0 ? (needed + 15) / 16 * 16 : s.reserve_size;
  if (reserve < needed || reserve % 16 != 0 || reserve > 255 || reserve >= s.page_size / 2)
    fail("malformed", "page reserve cannot hold the IV and the HMAC");
  if (s.kdf_iterations < 1) fail("malformed", "key derivation needs at least one iteration");
  return reserve;
}

Settings settings_from_environment() {
  Settings s;
  auto number = [](const char* name, int& field, std::int64_t lo, std::int64_t hi) {
    auto text = textfmt::env(name);
    if (!text || textfmt::strip(*text).empty()) return;
    auto v = textfmt::parse_int(*text);
    if (!v || *v < lo || *v > hi) fail("malformed", std::string(name) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
    field = static_cast<int>(*v);
  };
  number(kKdfIterationsEnv, s.kdf_iterations, 1, 100000000);
  number(kPageSizeEnv, s.page_size, 512, 65536);
  number(kReserveEnv, s.reserve_size, 0, 255);
  if (auto h = textfmt::env(kHmacEnv); h && !textfmt::strip(*h).empty()) {
    std::string v(textfmt::strip(*h));
    for (char& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (v == "sha1") s.hmac = HmacAlgorithm::sha1;
    else if (v == "sha256") s.hmac = HmacAlgorithm::sha256;
    else if (v == "sha512") s.hmac = HmacAlgorithm::sha512;
    else fail("malformed", std::string(kHmacEnv) + " must be sha1, sha256 or sha512");
  }
  effective_reserve(s);
  return s;
}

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
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

void derive_keys(std::string_view passphrase, const unsigned char* salt, const Settings& s, DerivedKeys& out) {
  const EVP_MD* md = digest_of(s.hmac);
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt, kSaltSize, s.kdf_iterations, md,
                        kKeySize, out.cipher.data()) != 1) {
    fail("malformed", "key derivation failed");
  }
  unsigned char hmac_salt[kSaltSize];
  for (int i = 0; i < kSaltSize; ++i) hmac_salt[i] = salt[i] ^ kHmacSaltMask;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(out.cipher.data()), kKeySize, hmac_salt, kSaltSize,
                        kHmacKeyIterations, md, kKeySize, out.hmac.data()) != 1) {
    fail("malformed", "key derivation failed");
  }
}

void page_hmac(const DerivedKeys& keys, HmacAlgorithm algorithm, std::uint32_t pgno, const unsigned char* data,
               std::size_t size, unsigned char* out) {
  MacCtx m;
  compute_page_hmac(m, keys, algorithm, pgno, data, size, out);
}

void SqliteCloser::operator()(sqlite3* db) const noexcept {
  if (!db) return;
  // The in-memory image is the plaintext database: wipe it before it is freed.
  sqlite3_int64 size = 0;
  unsigned char* image = sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  if (image && size > 0) OPENSSL_cleanse(image, static_cast<std::size_t>(size));
  sqlite3_close_v2(db);
}

namespace {

// The plain image of an encrypted database with its log applied, in SQLite's
// memory (the caller owns it), and its page count.
std::pair<unsigned char*, std::uint32_t> decrypt_all(std::string_view db_bytes, std::string_view wal_bytes,
                                                     std::string_view passphrase, const Settings& s, DerivedKeys& keys) {
  const int reserve = effective_reserve(s);
  const std::size_t page = static_cast<std::size_t>(s.page_size);
  if (passphrase.empty()) fail("unlock_failed", "no key is configured for the encrypted database");
  if (db_bytes.size() < page) fail("unlock_failed", "the file is not an encrypted database of this format");
  const auto* base = reinterpret_cast<const unsigned char*>(db_bytes.data());

  derive_keys(passphrase, base, s, keys);
  CipherCtx cipher;
  MacCtx mac;

  // Page 1 first: a wrong key or a foreign file fails here, before the log is read.
  std::vector<unsigned char> first(page);
  decrypt_page(cipher, mac, keys, s, reserve, 1, base, first.data());
  const unsigned stored_page = (unsigned(first[16]) << 8) | first[17];
  const bool header_ok = (stored_page == 1 ? 65536u : stored_page) == page && first[20] == reserve;
  OPENSSL_cleanse(first.data(), first.size());
  if (!header_ok) fail("malformed", "database header does not match the page settings");
  if (db_bytes.size() % page != 0) fail("malformed", "database file is not a whole number of pages");

  const WalPages wal = committed_wal_pages(wal_bytes, s.page_size);
  const std::uint32_t file_pages = static_cast<std::uint32_t>(db_bytes.size() / page);
  const std::uint32_t pages = wal.page_count != 0 ? wal.page_count : file_pages;

  auto* image = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(pages) * page));
  if (!image) throw std::bad_alloc();
  try {
    for (std::uint32_t pgno = 1; pgno <= pages; ++pgno) {
      const unsigned char* src = nullptr;
      if (auto it = wal.latest.find(pgno); it != wal.latest.end()) src = it->second;
      else if (pgno <= file_pages) src = base + static_cast<std::size_t>(pgno - 1) * page;
      else fail("malformed", "page " + std::to_string(pgno) + " is missing from the database and its log");
      decrypt_page(cipher, mac, keys, s, reserve, pgno, src, image + static_cast<std::size_t>(pgno - 1) * page);
    }
  } catch (...) {
    OPENSSL_cleanse(image, static_cast<std::size_t>(pages) * page);
    sqlite3_free(image);
    throw;
  }
  return {image, pages};
}

Database open_image(unsigned char* image, std::uint32_t pages, const Settings& s, bool writable) {
  const std::size_t page = static_cast<std::size_t>(s.page_size);
  // The image is read as a plain database: no log beside it.
  image[18] = 1;
  image[19] = 1;
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    OPENSSL_cleanse(image, static_cast<std::size_t>(pages) * page);
    sqlite3_free(image);
    throw std::bad_alloc();
  }
  Database db(raw);
  const sqlite3_int64 size = static_cast<sqlite3_int64>(pages) * static_cast<sqlite3_int64>(page);
  const unsigned flags = SQLITE_DESERIALIZE_FREEONCLOSE |
                         (writable ? SQLITE_DESERIALIZE_RESIZEABLE : SQLITE_DESERIALIZE_READONLY);
  if (sqlite3_deserialize(raw, "main", image, size, size, flags) != SQLITE_OK)
    fail("malformed", "decrypted database could not be opened");
  char* err = nullptr;
  if (!writable && sqlite3_exec(raw, "PRAGMA query_only=ON", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "query_only failed";
    sqlite3_free(err);
    fail("malformed", m);
  }
  // A damaged schema shows here rather than at the first query.
  if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "schema unreadable";
    sqlite3_free(err);
    fail("malformed", "decrypted database is damaged: " + m);
  }
  return db;
}

}  // namespace

Database open_bytes(std::string_view db_bytes, std::string_view wal_bytes, std::string_view passphrase,
                    const Settings& s) {
  DerivedKeys keys;
  auto [image, pages] = decrypt_all(db_bytes, wal_bytes, passphrase, s, keys);
  return open_image(image, pages, s, false);
}

WritableDatabase open_bytes_writable(std::string_view db_bytes, std::string_view wal_bytes,
                                     std::string_view passphrase, const Settings& s) {
  WritableDatabase out;
  out.settings = s;
  out.keys = std::make_unique<DerivedKeys>();
  auto [image, pages] = decrypt_all(db_bytes, wal_bytes, passphrase, s, *out.keys);
  out.salt.assign(db_bytes.data(), kSaltSize);
  out.journal_bytes[0] = image[18];
  out.journal_bytes[1] = image[19];
  out.db = open_image(image, pages, s, true);
  return out;
}

std::string serialize_plain(sqlite3* db) {
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(db, "main", &size, 0);
  if (!bytes) fail("malformed", "database could not be serialised");
  std::string out(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(size));
  OPENSSL_cleanse(bytes, static_cast<std::size_t>(size));
  sqlite3_free(bytes);
  return out;
}

std::string encrypt_image(std::string_view plain, const DerivedKeys& keys, std::string_view salt, const Settings& s) {
  const int reserve = effective_reserve(s);
  const std::size_t page = static_cast<std::size_t>(s.page_size);
  if (plain.empty() || plain.size() % page != 0) fail("malformed", "image is not a whole number of pages");
  if (salt.size() != static_cast<std::size_t>(kSaltSize)) fail("malformed", "salt must be 16 bytes");
  if (static_cast<unsigned char>(plain[20]) != reserve) fail("malformed", "image page reserve does not match the settings");
  CipherCtx cipher;
  MacCtx mac;
  std::string out(plain.size(), '\0');
  for (std::size_t i = 0; i < plain.size() / page; ++i) {
    encrypt_page_with(cipher, mac, keys, s, reserve, static_cast<std::uint32_t>(i + 1),
                      reinterpret_cast<const unsigned char*>(salt.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()) + i * page,
                      reinterpret_cast<unsigned char*>(out.data()) + i * page);
  }
  return out;
}

void encrypt_page(const DerivedKeys& keys, const Settings& s, std::uint32_t pgno, const unsigned char* salt,
                  const unsigned char* in, unsigned char* out) {
  CipherCtx cipher;
  MacCtx mac;
  encrypt_page_with(cipher, mac, keys, s, effective_reserve(s), pgno, salt, in, out);
}

namespace {
FileWriter g_writer;  // empty: the default
std::mutex g_writer_mutex;

void default_write(const fs::path& path, std::string_view bytes) {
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
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) throw fs::filesystem_error("write", path, std::error_code(err, std::generic_category()));
}
}  // namespace

ScopedFileWriter::ScopedFileWriter(FileWriter writer) {
  std::lock_guard lock(g_writer_mutex);
  saved_ = std::move(g_writer);
  g_writer = std::move(writer);
}

ScopedFileWriter::~ScopedFileWriter() {
  std::lock_guard lock(g_writer_mutex);
  g_writer = std::move(saved_);
}

std::string owned_name(std::string_view base) {
  std::random_device random;
  const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) | random();
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(tag));
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" + digits;
}

bool is_owned_name(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base || name[base.size()] != '-') return false;
  const std::string_view tail = name.substr(base.size() + 1);
  const auto dash = tail.find('-');
  return dash != std::string_view::npos && dash > 0 &&
         tail.substr(0, dash).find_first_not_of("0123456789") == std::string_view::npos &&
         tail.size() - dash - 1 == 16 &&
         tail.substr(dash + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

fs::path temp_name_for(const fs::path& path) {
  return path.parent_path() / owned_name(path.filename().string() + kTempSuffix);
}

void write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& like) {
  const fs::path tmp = temp_name_for(path);
  std::error_code ec;
  FileWriter writer;
  {
    std::lock_guard lock(g_writer_mutex);
    writer = g_writer;
  }
  try {
    if (writer) writer(tmp, bytes);
    else default_write(tmp, bytes);
    // The new file is the DJ's as the one it replaces was: owner and group
    // first (a change of owner clears set-id bits), then the permissions.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || (!like.empty() && ::stat(like.c_str(), &st) == 0)) {
      // Only a privileged process may give a file away; any process may
      // pass it to a group it belongs to. What it may not do stays its own.
      if (::chown(tmp.c_str(), st.st_uid, st.st_gid) != 0) (void)::chown(tmp.c_str(), static_cast<uid_t>(-1), st.st_gid);
      if (::chmod(tmp.c_str(), st.st_mode & 07777) != 0)
        throw fs::filesystem_error("cannot set permissions", tmp, std::error_code(errno, std::generic_category()));
    }
    fs::rename(tmp, path);
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  // The rename itself is made durable with the folder.
  const int dfd = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

rollback_journal::PlainPage journal_plain_pages(const fs::path& db_path, std::string passphrase, const Settings& settings) {
  struct Keys {
    bool derived = false;
    std::unique_ptr<DerivedKeys> keys;  // none: no key, or no salt to derive it with
  };
  auto state = std::make_shared<Keys>();
  return [state, db_path, passphrase = std::move(passphrase), settings](
             std::uint32_t pgno, std::string_view page) -> std::optional<std::string> {
    if (page.size() != static_cast<std::size_t>(settings.page_size)) return std::nullopt;
    if (!state->derived) {
      state->derived = true;
      unsigned char salt[kSaltSize];
      const held_files::File f = held_files::File::open(db_path, O_RDONLY);
      ssize_t n;
      do {
        n = ::pread(f.fd(), salt, sizeof salt, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw fs::filesystem_error("cannot read", db_path, std::error_code(errno, std::generic_category()));
      if (n == kSaltSize && !passphrase.empty()) {
        state->keys = std::make_unique<DerivedKeys>();
        derive_keys(passphrase, salt, settings, *state->keys);
      }
    }
    if (!state->keys) return std::nullopt;
    CipherCtx cipher;
    MacCtx mac;
    std::string out(page.size(), '\0');
    try {
      decrypt_page(cipher, mac, *state->keys, settings, effective_reserve(settings), pgno,
                   reinterpret_cast<const unsigned char*>(page.data()), reinterpret_cast<unsigned char*>(out.data()));
    } catch (const CipherError&) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::nullopt;  // not this page of this library, in this form
    }
    return out;
  };
}

Database open_file(const fs::path& db_path, std::string_view passphrase, const Settings& settings) {
  // Read by the rule of held_files, like every library file; beside a hot
  // journal, its encrypted pages are put back before anything is decrypted.
  auto committed = rollback_journal::committed_image(db_path, static_cast<std::uint32_t>(settings.page_size),
                                                     journal_plain_pages(db_path, std::string(passphrase), settings));
  std::string db = committed ? std::move(*committed) : held_files::read_all(db_path);
  std::string wal;
  fs::path wal_path = db_path;
  wal_path += "-wal";
  std::error_code ec;
  if (fs::exists(wal_path, ec)) wal = held_files::read_all(wal_path);
  return open_bytes(db, wal, passphrase, settings);
}

}  // namespace cipherdb
