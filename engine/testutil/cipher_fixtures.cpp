/*
 * Writes encrypted databases for tests, either whole through cipherdb or one page at a time with
 * OpenSSL. write_database can add SQL meant to stay in the write-ahead log, while encrypt_page
 * builds a page by hand from given keys.
 */
#include "testutil/cipher_fixtures.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace cipher_fixtures {

cipherdb::Settings fast_settings() {
  cipherdb::Settings s;
  // Few rounds make key derivation quick; a reader needs the same count to get the same keys.
  s.kdf_iterations = 2;
  return s;
}

void write_database(const fs::path& path, const std::string& sql, std::string_view passphrase,
                    const cipherdb::Settings& settings, const std::optional<std::string>& logged_sql) {
  fs::create_directories(path.parent_path());
  // A leftover log or journal could be applied to the new database. Removing an absent file is no
  // error.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = path;
    p += suffix;
    fs::remove(p);
  }
  cipherdb::OpenOptions o;
  o.access = cipherdb::Access::create;
  cipherdb::Connection c = cipherdb::Connection::open(path, passphrase, settings, o);
  c.exec(sql);
  if (logged_sql) {
    // The log keeps what follows: no automatic checkpoint, none at the close.
    c.exec("PRAGMA journal_mode=WAL");
    c.exec("PRAGMA wal_autocheckpoint=0");
    c.exec(*logged_sql);
  }
  c.close();
}

void encrypt_page(const cipherdb::DerivedKeys& keys, const cipherdb::Settings& s, std::uint32_t pgno,
                  const unsigned char* salt, const unsigned char* in, unsigned char* out) {
  const int reserve = cipherdb::effective_reserve(s);
  const std::size_t offset = pgno == 1 ? cipherdb::kSaltSize : 0;
  const std::size_t usable = static_cast<std::size_t>(s.page_size - reserve);
  const std::size_t size = usable - offset;
  // The reserve holds the IV, then the HMAC. With 4096-byte pages, 80 reserved and a 16-byte salt,
  // page 1 encrypts 4096 - 80 - 16 = 4000 bytes.
  unsigned char* iv = out + usable;
  if (RAND_bytes(iv, reserve) != 1) throw std::runtime_error("no random bytes for a page IV");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n1 = 0, n2 = 0;
  // Padding is off so the ciphertext is as long as the input; a size that is not a multiple of 16
  // fails and throws.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, keys.cipher.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + offset, &n1, in + offset, static_cast<int>(size)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + offset + n1, &n2) != 1 || static_cast<std::size_t>(n1 + n2) != size)
    throw std::runtime_error("page " + std::to_string(pgno) + " could not be encrypted");
  // Must follow the encryption, since it covers the ciphertext and the IV directly behind it.
  cipherdb::page_hmac(keys, s.hmac, pgno, out + offset, size + cipherdb::kIvSize, iv + cipherdb::kIvSize);
  if (pgno == 1) std::memcpy(out, salt, cipherdb::kSaltSize);
}

}  // namespace cipher_fixtures
