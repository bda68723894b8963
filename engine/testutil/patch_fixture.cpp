/*
 * Makes signed connector patches for tests, from key to finished archive. Signatures come either
 * from libsodium in memory, laid out as minisign's text files, or from the minisign program
 * working on real files; both routes return the file's text wrapped once more in Base64. A
 * well-formed patch is built from the inside out: the module's hash goes into the descriptor, both
 * go into the ZIP, and the signature covers the finished ZIP bytes. Failing tools and libzip calls
 * that are checked throw, which stops the test.
 */
#include "testutil/patch_fixture.hpp"

#include <memory>
#include <sodium.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/digest.hpp"
#include "core/subprocess.hpp"

namespace patch_fixture {
namespace {

std::string b64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes a terminating NUL, which must not stay in the string: three bytes
  // reserve five characters and keep four.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string bytes_of(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

}  // namespace

KeyPair make_key_pair() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is an
  // error and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  KeyPair k;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_keypair(pk, k.secret.data());
  randombytes_buf(k.key_id.data(), k.key_id.size());
  // The key line holds 42 bytes: the two-letter algorithm, the 8-byte key id and the 32-byte
  // public key. It is encoded on its own, then again with the whole file.
  const std::string line = "Ed" + bytes_of(k.key_id.data(), 8) + bytes_of(pk, sizeof pk);
  k.public_key_text = b64("untrusted comment: minisign public key test\n" + b64(line) + "\n");
  return k;
}

std::string sign(const KeyPair& key, const std::string& data, bool legacy, const std::string& trusted) {
  std::string message = data;
  // The pre-hashed form signs the 64-byte BLAKE2b hash of the data, the legacy form the data
  // itself. The tag written below, "ED" or "Ed", has to match this choice, as it tells a verifier
  // which one to check.
  if (!legacy) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message = bytes_of(hash, sizeof hash);
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.secret.data());
  // The second signature covers the first one followed by the trusted comment, so neither can be
  // swapped without breaking it.
  std::string global_input = bytes_of(sig, sizeof sig) + trusted;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), key.secret.data());
  const std::string file = "untrusted comment: signature from test key\n" +
                           b64(std::string(legacy ? "Ed" : "ED") + bytes_of(key.key_id.data(), 8) +
                               bytes_of(sig, sizeof sig)) +
                           "\ntrusted comment: " + trusted + "\n" + b64(bytes_of(global, sizeof global)) + "\n";
  return b64(file) + "\n";
}

std::string release_comment(const std::string& version) {
  return "timestamp:1767225600\tfile:zelto-key-" + version + ".tar.gz\tversion:" + version;
}

// Needs the minisign program to be installed. The key files stay in the folder, because signing
// later reads the secret key by its path; with -f, a second call for the same folder replaces the
// pair.
MinisignKey minisign_key(const std::filesystem::path& folder) {
  MinisignKey k{folder / "release.key", {}};
  const auto pub = folder / "release.pub";
  const auto r = subprocess::run({"minisign", "-G", "-W", "-f", "-p", pub.string(), "-s", k.secret_file.string()});
  if (!r.ok()) throw std::runtime_error("minisign -G: " + r.err);
  std::ifstream in(pub, std::ios::binary);
  k.public_key_text = b64(std::string(std::istreambuf_iterator<char>(in), {}));
  return k;
}

std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& data_file,
                          const std::string& trusted_comment) {
  // The signature file is left beside the data file, so a test that lists that folder will see it.
  const auto sig = data_file.string() + ".minisig";
  const auto r = subprocess::run(
      {"minisign", "-S", "-s", key.secret_file.string(), "-m", data_file.string(), "-x", sig, "-t", trusted_comment});
  if (!r.ok()) throw std::runtime_error("minisign -S: " + r.err);
  std::ifstream in(sig, std::ios::binary);
  return b64(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Writes the archive into a growable memory buffer and reads it back once libzip has closed it.
// Two entries of the same name make the add fail, and so throw.
std::string make_zip(const std::vector<Entry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  if (!z) throw std::runtime_error("zip_open_from_source");
  // zip_close gives up the archive's reference to the buffer. This extra one keeps the bytes
  // readable afterwards and is released by zip_source_free at the end.
  zip_source_keep(src);
  // libzip reads the entry data only in zip_close and doesn't copy it when it is added. Holding
  // each string through a pointer keeps its address fixed while the vector grows.
  std::vector<std::unique_ptr<std::string>> contents;  // alive until the archive is written
  for (const auto& e : entries) {
    zip_int64_t idx;
    // A trailing slash makes a directory entry, for which content and store are ignored; a mode is
    // still applied.
    if (!e.name.empty() && e.name.back() == '/') {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      contents.push_back(std::make_unique<std::string>(e.content));
      zip_source_t* s = zip_source_buffer(z, contents.back()->data(), contents.back()->size(), 0);
      idx = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_RAW);
      if (idx >= 0) zip_set_file_compression(z, idx, e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    // Unix modes occupy the upper 16 bits of the attributes: 0100644 is 0x81A4 and is stored as
    // 0x81A40000.
    if (e.unix_mode) zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  std::string out(static_cast<std::size_t>(size), '\0');
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

std::string test_module_bytes() {
#ifdef ZELTO_TEST_PATCH_MODULE
  std::ifstream in(ZELTO_TEST_PATCH_MODULE, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that can't be opened also reads as empty, so this catches both cases.
  if (ss.str().empty()) throw std::runtime_error("test module missing");
  return ss.str();
#else
  throw std::runtime_error("test module not built for this test program");
#endif
}

nlohmann::json descriptor(const std::string& id, std::uint64_t seq, const patch_ids::PatchTarget& target,
                          const nlohmann::json& modules) {
  return {{"schema", "zelto.connector-patch@1"}, {"patch_id", id},           {"seq", seq},
          {"app_version", target.app_version},  {"platform", target.platform}, {"arch", target.arch},
          {"modules", modules}};
}

std::string patch_id(std::uint64_t seq, const patch_ids::PatchTarget& target) {
  // Sequence 7 for arch x86_64, platform linux and app version 1.2.0 gives "7-x86_64-linux-1.2.0".
  return std::to_string(seq) + "-" + target.arch + "-" + target.platform + "-" + target.app_version;
}

std::vector<Entry> good_entries(const std::string& id, std::uint64_t seq, const patch_ids::PatchTarget& target) {
  const std::string module = test_module_bytes();
  // The hash is taken from the same bytes that are packed below. A variation that changes the
  // module must also update it, unless a mismatch is what the test wants.
  const nlohmann::json modules = nlohmann::json::array(
      {{{"name", "deckprobe"}, {"file", "deckprobe.so"}, {"sha256", digest::sha256_hex(module)}}});
  return {{"patch.json", descriptor(id, seq, target, modules).dump(), 0100644},
          {"deckprobe.so", module, 0100755}};
}

Patch good_patch(const KeyPair& key, std::uint64_t seq, const patch_ids::PatchTarget& target) {
  Patch p;
  p.id = patch_id(seq, target);
  p.seq = seq;
  p.archive = make_zip(good_entries(p.id, seq, target));
  // Signed last, over the exact archive bytes, in the pre-hashed form with the default comment.
  // Changing the archive afterwards calls for a new signature.
  p.signature = sign(key, p.archive);
  return p;
}

int patch_code_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line))
    if (line.find("memfd:zelto-patch-") != std::string::npos) ++n;
  return n;
}

}  // namespace patch_fixture
