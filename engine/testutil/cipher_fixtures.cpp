#include "testutil/cipher_fixtures.hpp"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace cipher_fixtures {

namespace {

void put_be32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

std::uint32_t get_be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Encrypts one plain page the way the reader expects it.
void encrypt_page(const cipherdb::DerivedKeys& keys, const cipherdb::Settings& s, int /*reserve*/, std::uint32_t pgno,
                  const unsigned char* salt, const unsigned char* in, unsigned char* out) {
  cipherdb::encrypt_page(keys, s, pgno, salt, in, out);
}

void wal_checksum(const unsigned char* p, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    s0 += get_be32(p + i) + s1;
    s1 += get_be32(p + i + 4) + s0;
  }
}

}  // namespace

cipherdb::Settings fast_settings() {
  cipherdb::Settings s;
  s.kdf_iterations = 2;
  return s;
}

std::string plain_image(const std::string& sql, const cipherdb::Settings& settings) {
  const int reserve = cipherdb::effective_reserve(settings);
  sqlite3* raw = nullptr;
  if (sqlite3_open(":memory:", &raw) != SQLITE_OK) throw std::runtime_error("sqlite open failed");
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  std::string pragma = "PRAGMA page_size=" + std::to_string(settings.page_size);
  int r = reserve;
  if (sqlite3_exec(raw, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_file_control(raw, "main", SQLITE_FCNTL_RESERVE_BYTES, &r) != SQLITE_OK) {
    throw std::runtime_error("page settings refused");
  }
  char* err = nullptr;
  if (sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error("fixture SQL failed: " + m);
  }
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(raw, "main", &size, 0);
  if (!bytes) throw std::runtime_error("serialize failed");
  std::string out(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(size));
  sqlite3_free(bytes);
  if (static_cast<unsigned char>(out[20]) != reserve) throw std::runtime_error("page reserve not applied");
  return out;
}

std::string encrypt_image(std::string_view plain, std::string_view passphrase, const cipherdb::Settings& s,
                          std::string salt) {
  const int reserve = cipherdb::effective_reserve(s);
  const std::size_t page = static_cast<std::size_t>(s.page_size);
  if (plain.size() % page != 0 || plain.empty()) throw std::invalid_argument("image is not whole pages");
  if (salt.empty()) {
    salt.resize(cipherdb::kSaltSize);
    RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), cipherdb::kSaltSize);
  }
  const auto* salt_bytes = reinterpret_cast<const unsigned char*>(salt.data());
  cipherdb::DerivedKeys keys;
  cipherdb::derive_keys(passphrase, salt_bytes, s, keys);
  std::string out(plain.size(), '\0');
  for (std::size_t i = 0; i < plain.size() / page; ++i) {
    encrypt_page(keys, s, reserve, static_cast<std::uint32_t>(i + 1), salt_bytes,
                 reinterpret_cast<const unsigned char*>(plain.data()) + i * page,
                 reinterpret_cast<unsigned char*>(out.data()) + i * page);
  }
  return out;
}

std::string encrypt_wal(std::string_view encrypted_db, const std::vector<std::pair<std::uint32_t, std::string>>& frames,
                        std::uint32_t commit_pages, std::string_view passphrase, const cipherdb::Settings& s) {
  const int reserve = cipherdb::effective_reserve(s);
  const std::size_t page = static_cast<std::size_t>(s.page_size);
  const auto* salt = reinterpret_cast<const unsigned char*>(encrypted_db.data());
  cipherdb::DerivedKeys keys;
  cipherdb::derive_keys(passphrase, salt, s, keys);

  std::string out(32, '\0');
  auto* h = reinterpret_cast<unsigned char*>(out.data());
  put_be32(h, 0x377f0683);  // big-endian checksums
  put_be32(h + 4, 3007000);
  put_be32(h + 8, static_cast<std::uint32_t>(s.page_size));
  put_be32(h + 12, 0);
  put_be32(h + 16, 0x1234abcd);
  put_be32(h + 20, 0x5678ef01);
  std::uint32_t s0 = 0, s1 = 0;
  wal_checksum(h, 24, s0, s1);
  put_be32(h + 24, s0);
  put_be32(h + 28, s1);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& [pgno, plain] = frames[i];
    if (plain.size() != page) throw std::invalid_argument("frame is not one page");
    std::string frame(24 + page, '\0');
    auto* f = reinterpret_cast<unsigned char*>(frame.data());
    put_be32(f, pgno);
    put_be32(f + 4, i + 1 == frames.size() ? commit_pages : 0);
    put_be32(f + 8, 0x1234abcd);
    put_be32(f + 12, 0x5678ef01);
    encrypt_page(keys, s, reserve, pgno, salt, reinterpret_cast<const unsigned char*>(plain.data()), f + 24);
    wal_checksum(f, 8, s0, s1);
    wal_checksum(f + 24, page, s0, s1);
    put_be32(f + 16, s0);
    put_be32(f + 20, s1);
    out += frame;
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::string>> changed_pages(std::string_view before, std::string_view after,
                                                                  int page_size) {
  std::vector<std::pair<std::uint32_t, std::string>> out;
  const std::size_t page = static_cast<std::size_t>(page_size);
  for (std::size_t i = 0; i * page < after.size(); ++i) {
    std::string_view a = after.substr(i * page, page);
    if ((i + 1) * page > before.size() || before.substr(i * page, page) != a) {
      out.emplace_back(static_cast<std::uint32_t>(i + 1), std::string(a));
    }
  }
  return out;
}

}  // namespace cipher_fixtures
