/*
 * Verifies minisign signatures with libsodium, reads ZIP archives from memory with libzip, and
 * decides which entries and which descriptor a connector patch may have. Signature and archive
 * code are independent: open_patch and walk_entries check no signature, so a caller that needs a
 * signed archive runs verify_patch_signature or SignedDigest over the same bytes itself.
 * open_patch limits the entry count and parses the descriptor, whose declared files become the
 * EntryRules that walk_entries takes. validate_descriptor then compares that descriptor with the
 * expected patch and with digests supplied by a callback. The signature side answers a refusal
 * with false or an empty result, the archive side with a PatchError code.
 */
#include "core/patch_archive.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>

#include "core/digest.hpp"
#include "core/textfmt.hpp"

namespace patch_archive {
namespace {

using Json = nlohmann::json;

using textfmt::valid_utf8;

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters give at most three bytes, and the extra 3 covers the rounding down: 56
  // characters get a 45-byte buffer, of which 42 are used.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, so a blank inside the text is refused. Because an end pointer is
  // passed, libsodium does not itself fail on unparsed trailing characters; the comparison with
  // the end of the text does that.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a minisign file (a final line feed allowed, "\r" dropped).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, so the decoded string must outlive them. Empty lines in the
  // middle are kept, because the callers pick lines by position.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this stop, nl + 1 would wrap to 0 on the last line, nothing would be removed and the
    // loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A Base64 text (blanks around it) whose decoded bytes are UTF-8.
std::optional<std::string> decoded_text(std::string_view outer) {
  if (!valid_utf8(outer)) return std::nullopt;
  auto decoded = base64_decode(trim_blanks(outer));
  if (!decoded || !valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

// The trailing space belongs to the prefix, so cutting off the prefix's length leaves exactly the
// comment text that was signed.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. O_NOFOLLOW refuses a link
  // only in the last path component; links in parent folders are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // The type and size come from the open descriptor rather than the path, so they describe the
  // very file that is read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
    std::string bytes;
    char buf[65536];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal has consumed nothing and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the end of the file and a negative value a failed read; after a failure the
        // bytes gathered so far are dropped, never returned as a short file.
        ok = n == 0;
        break;
      }
      bytes.append(buf, static_cast<std::size_t>(n));
      if (bytes.size() > limit) {  // grew while read
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

#ifndef ZELTO_SIGNING_PUBKEY
#define ZELTO_SIGNING_PUBKEY ""
#endif

std::optional<std::string> build_patch_public_key() {
  const std::string_view key = ZELTO_SIGNING_PUBKEY;
  // A key made only of blanks counts as no key. Otherwise the text is returned untrimmed, since
  // decoded_text trims it before decoding.
  if (trim_blanks(key).empty()) return std::nullopt;
  return std::string(key);
}

namespace {

// A signature file read against a key: the key, the signature over the
// data's digest and the trusted comment whose global signature verified.
struct CheckedSignature {
  std::string key;  // "Ed", key id, public key
  std::string sig;  // "ED", key id, signature
  std::string trusted_comment;
};

// Both inputs are Base64 twice over: the outer layer gives the minisign file, and the key and
// signature lines inside it are Base64 again. This proves only that the key signed the trusted
// comment together with the signature bytes; the caller still has to verify `sig` against the
// data's digest, as SignedDigest::verify does.
std::optional<CheckedSignature> check_signature_file(std::string_view signature_text, std::string_view key_text) {
  if (sodium_init() < 0) return std::nullopt;
  const auto key_file = decoded_text(key_text);
  const auto sig_file = decoded_text(signature_text);
  if (!key_file || !sig_file) return std::nullopt;
  const auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2 || !key_lines[0].starts_with(kUntrusted)) return std::nullopt;
  auto key = base64_decode(key_lines[1]);
  // The layout is 2 algorithm bytes, 8 key id bytes and the 32-byte Ed25519 key, 42 in total. The
  // signature line has the same 10-byte head before its 64 bytes, 74 in total. The exact size
  // checks are what make the fixed offsets below valid.
  if (!key || key->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key->compare(0, 2, "Ed") != 0) return std::nullopt;
  const auto sig_lines = lines_of(*sig_file);
  if (sig_lines.size() < 4 || !sig_lines[0].starts_with(kUntrusted) || !sig_lines[2].starts_with(kTrusted))
    return std::nullopt;
  auto sig = base64_decode(sig_lines[1]);
  const auto global = base64_decode(sig_lines[3]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES)
    return std::nullopt;
  // Only the pre-hashed algorithm ("ED"); the legacy "Ed" form is refused.
  if (sig->compare(0, 2, "ED") != 0 || sig->compare(2, 8, *key, 2, 8) != 0) return std::nullopt;
  // Offset 10 skips the algorithm and the key id. The ids were just compared, so a signature made
  // with another key is refused before any cryptographic work.
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  // The trusted comment is signed together with the signature.
  const std::string comment(sig_lines[2].substr(kTrusted.size()));
  // The global signature covers the 64 raw signature bytes followed directly by the comment,
  // without the algorithm, the key id or the comment's prefix. Changing the order or leaving the
  // prefix in would make every valid file fail.
  const std::string signed_comment = sig->substr(10) + comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk) != 0)
    return std::nullopt;
  return CheckedSignature{std::move(*key), std::move(*sig), comment};
}

}  // namespace

struct SignedDigest::State {
  crypto_generichash_state hash;
  // Set when the hash could not be started or was already finalized; either way the hash state
  // must not be touched again.
  bool ended = false;
};

SignedDigest::SignedDigest() : state_(std::make_unique<State>()) {
  // A failed start is not thrown: add then does nothing and verify returns false. sodium_init
  // returns 1 when the library is already initialized, so only a negative value is an error. The
  // hash is unkeyed BLAKE2b with 64 bytes of output, the form minisign signs in its pre-hashed
  // mode.
  if (sodium_init() < 0 || crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX) != 0)
    state_->ended = true;
}

SignedDigest::~SignedDigest() = default;

void SignedDigest::add(std::string_view piece) {
  if (!state_->ended)
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

bool SignedDigest::verify(std::string_view signature_text, std::string_view key_text) {
  if (state_->ended) return false;
  // Marked before any step that can fail, so an object gives one answer only: a second verify
  // returns false even after a successful first one.
  state_->ended = true;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  if (crypto_generichash_final(&state_->hash, hash, sizeof hash) != 0) return false;
  const auto checked = check_signature_file(signature_text, key_text);
  if (!checked) return false;
  // The signed message is the 64-byte digest itself, not the data. Both pointers skip the 10-byte
  // head, whose presence check_signature_file has established through its size checks.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(checked->sig.data() + 10), hash,
                                     sizeof hash,
                                     reinterpret_cast<const unsigned char*>(checked->key.data() + 10)) == 0;
}

bool verify_patch_signature(std::string_view data, std::string_view signature_text, std::string_view key_text) {
  SignedDigest digest;
  digest.add(data);
  return digest.verify(signature_text, key_text);
}

std::optional<std::string> signed_trusted_comment(std::string_view signature_text, std::string_view key_text) {
  auto checked = check_signature_file(signature_text, key_text);
  if (!checked) return std::nullopt;
  return std::move(checked->trusted_comment);
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
  // Scans to the end even after a match, so that a repeated name is noticed. With the name "file",
  // "timestamp:1 file:a:b" gives "a:b", since only the first colon separates.
  std::optional<std::string> found;
  while (!comment.empty()) {
    const std::size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    // The strict size comparison guarantees that the character after the name exists before it is
    // read. It also skips the empty fields that consecutive separators produce.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      if (found) return std::nullopt;  // named twice: neither counts
      found = std::string(field.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end + 1);
  }
  // Emptiness is judged after the scan, so "file: file:x" counts as named twice rather than
  // falling back to the second value.
  if (found && found->empty()) return std::nullopt;
  return found;
}

// ---- The archive -------------------------------------------------------------

struct Archive::Impl {
  // libzip reads straight from this buffer without copying it, so it must stay unchanged for as
  // long as `zip` is open.
  std::string bytes;
  zip_t* zip = nullptr;
};

namespace {

// Owns the libzip file handle and closes it on destruction. It draws on the buffer held by the
// Archive, so it must not be used after that Archive is gone.
class ZipContent : public ContentReader {
 public:
  explicit ZipContent(zip_file_t* f) : f_(f) {}
  ~ZipContent() override { zip_fclose(f_); }
  std::size_t read(char* out, std::size_t n) override {
    const zip_int64_t got = zip_fread(f_, out, n);
    // libzip compares the checksum when the end of the data is reached, so content that is not
    // read to its end has not been checked against it.
    if (got < 0) throw PatchError("zip_invalid");
    return static_cast<std::size_t>(got);
  }

 private:
  zip_file_t* f_;
};

}  // namespace

Archive::Archive(std::string_view bytes) : impl_(std::make_unique<Impl>()) {
  impl_->bytes.assign(bytes);
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which belongs to impl_.
  zip_source_t* src = zip_source_buffer_create(impl_->bytes.data(), impl_->bytes.size(), 0, &error);
  if (src) {
    impl_->zip = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    // A successful open hands the source over to the archive; after a failed one it is still ours
    // and would leak without this call.
    if (!impl_->zip) zip_source_free(src);
  }
  zip_error_fini(&error);
  // Throwing from the constructor means ~Archive does not run, so zip_discard is never called with
  // a null archive; impl_ is released as a finished member.
  if (!impl_->zip) throw PatchError("zip_invalid");
}

// Discarding closes the archive without trying to write anything back.
Archive::~Archive() { zip_discard(impl_->zip); }

std::uint64_t Archive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(impl_->zip, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> Archive::find(std::string_view exact_name) const {
  const std::string name(exact_name);
  // The raw flag compares the name with the bytes stored in the archive, without decoding, and the
  // match is case-sensitive.
  const zip_int64_t i = zip_name_locate(impl_->zip, name.c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

EntryInfo Archive::info(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // libzip flags which fields it filled in, and a name or size without its flag would be
  // meaningless.
  if (zip_stat_index(impl_->zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
    throw PatchError("zip_invalid");
  EntryInfo e;
  e.index = index;
  e.name = st.name;
  // The stored name is fetched beside the decoded one so that walk_entries can refuse an entry for
  // which the two differ.
  const char* raw = zip_get_name(impl_->zip, index, ZIP_FL_ENC_RAW);
  if (!raw) throw PatchError("zip_invalid");
  e.raw_name = raw;
  e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  // 0xFFFF stands for a method that was not reported; walk_entries refuses it because it is
  // neither store nor deflate.
  e.compression = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0xFFFF;
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(impl_->zip, index, 0, &host, &attributes) != 0) throw PatchError("zip_invalid");
  e.host = host;
  e.attributes = attributes;
  e.size = st.size;
  return e;
}

std::unique_ptr<ContentReader> Archive::open(std::uint64_t index) const {
  zip_file_t* f = zip_fopen_index(impl_->zip, index, 0);
  if (!f) throw PatchError("zip_invalid");
  return std::make_unique<ZipContent>(f);
}

// ---- Entry rules ---------------------------------------------------------------

std::string native_module_suffix(std::string_view platform) { return platform == "windows" ? ".dll" : ".so"; }

namespace {

// The result points into `object` and is valid only while that value lives unchanged; null means
// that the key is absent.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A trailing backslash also marks a folder here, but check_archive_entry_path accepts only "/" at
// the end of one, so "a\" ends up refused rather than being taken for a file.
bool ends_with_slash(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// A module file or a reader package of another language: meaningless here.
bool foreign_declaration(const Json& descriptor) {
  if (const Json* packages = member(descriptor, "packages"); packages && packages->is_array() && !packages->empty())
    return true;
  // Elements that are not objects or lack a string "file" are passed over here;
  // validate_descriptor refuses them later as "module_invalid".
  if (const Json* modules = member(descriptor, "modules"); modules && modules->is_array())
    for (const Json& m : *modules)
      if (const Json* file = m.is_object() ? member(m, "file") : nullptr; file && file->is_string())
        if (file->get_ref<const std::string&>().ends_with(".py")) return true;
  return false;
}

}  // namespace

ArchiveDescriptor read_archive_patch_json(const Archive& archive) {
  const auto index = archive.find(kDescriptorName);
  if (!index) throw PatchError("patch_json_invalid");
  std::unique_ptr<ContentReader> content;
  try {
    // Only a failure to open is turned into a descriptor error. A failure while the content is
    // read below keeps its code "zip_invalid".
    content = archive.open(*index);
  } catch (const PatchError&) {
    throw PatchError("patch_json_invalid");
  }
  std::string text;
  char buf[8192];
  while (text.size() <= kMaxPatchJsonBytes) {
    // Reading may go one byte past the limit so that an overlong descriptor shows itself: 65536
    // bytes pass, while byte 65537 ends the loop and is refused. The declared size is not relied
    // on.
    const std::size_t n = content->read(buf, std::min(sizeof buf, kMaxPatchJsonBytes + 1 - text.size()));
    if (n == 0) break;
    text.append(buf, n);
  }
  if (text.size() > kMaxPatchJsonBytes) throw PatchError("patch_json_invalid");
  ArchiveDescriptor out;
  try {
    out.descriptor = Json::parse(text);
  } catch (const std::exception&) {
    throw PatchError("patch_json_invalid");
  }
  const Json& d = out.descriptor;
  if (!d.is_object()) throw PatchError("patch_json_invalid");
  const Json* modules = member(d, "modules");
  const Json* packages = member(d, "packages");
  if ((modules && !modules->is_array()) || (packages && !packages->is_array())) throw PatchError("patch_json_invalid");
  if (foreign_declaration(d)) throw PatchError("entry_disallowed");
  // These names are not checked for form here. An unsuitable one, such as "../x", never matches an
  // entry, because check_archive_entry_path tests each component before it looks at this set.
  out.rules.declared_files.insert(std::string(kDescriptorName));
  if (modules)
    for (const Json& m : *modules)
      if (const Json* file = m.is_object() ? member(m, "file") : nullptr; file && file->is_string())
        out.rules.declared_files.insert(file->get<std::string>());
  return out;
}

bool is_safe_path_component(std::string_view text) {
  // Windows drops a trailing dot, so "a." and "a" could name the same file there; hence the
  // refusal on every platform.
  if (text.empty() || text.size() > kMaxComponentBytes || text == "." || text == ".." || text.back() == '.') return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  // Windows reserves device names whatever extension follows, so the part before the first dot is
  // compared in lower case: "NUL.txt" and "aux.tar.gz" are refused.
  std::string stem(text.substr(0, text.find('.')));
  for (char& c : stem)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
  // Exactly four characters are needed, so "com1.so" is refused while "com10.so" passes.
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9')
    return false;
  return true;
}

std::optional<std::vector<std::string>> check_archive_entry_path(std::string_view name, bool folder,
                                                                 const EntryRules& rules) {
  if (name.size() > kMaxEntryNameBytes) return std::nullopt;
  if (folder) {
    if (name.empty() || name.back() != '/') return std::nullopt;
    // Just one slash is removed; "site//" leaves an empty last component, which is refused. A
    // leading or doubled slash fails the same way.
    name.remove_suffix(1);
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!is_safe_path_component(part)) return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const bool in_reader_package = rules.reader_package_allowed && parts[0] == "site";
  // Folders are accepted only for the reader package. While reader_package_allowed is false, an
  // archive with any folder entry is refused, even if the folder is empty.
  if (folder) {
    if (in_reader_package && (parts.size() == 1 || parts[1] == "pyrekordbox")) return parts;
    return std::nullopt;
  }
  // Declared files match at the top level only, so "sub/patch.json" is refused.
  if (parts.size() == 1 && rules.declared_files.count(parts[0])) return parts;
  if (parts.size() >= 3 && in_reader_package && parts[1] == "pyrekordbox") return parts;
  return std::nullopt;
}

namespace {

// The entry's mode from its host system and external attributes; 0 when it has none.
std::uint32_t entry_mode(const EntryInfo& e) {
  if (e.attributes == 0) return 0;
  // Unix hosts keep the file mode in the upper 16 bits: 0x81A40000 gives 0x81A4, octal 100644, a
  // regular file.
  if (e.host == ZIP_OPSYS_UNIX) return e.attributes >> 16;
  if (e.host == ZIP_OPSYS_DOS) {
    if (e.attributes & 0x01) return 0;  // read-only: judged by its name only
    return (e.attributes & 0x10) ? S_IFDIR : S_IFREG;
  }
  return 0;
}

// Caps what an action reads at `limit` bytes (it sees the end there).
class LimitedContent : public ContentReader {
 public:
  LimitedContent(ContentReader& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  std::size_t read(char* out, std::size_t n) override {
    if (left_ == 0) return 0;
    // Asking for no more than what is left keeps `got` within `left_`, so the subtraction cannot
    // wrap around.
    const std::size_t got = inner_.read(out, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)));
    left_ -= got;
    return got;
  }

 private:
  ContentReader& inner_;
  std::uint64_t left_;
};

}  // namespace

// Entries are checked one at a time, so the actions for earlier entries have already run when a
// later one is refused. A caller that writes files must discard them when this throws.
void walk_entries(const Archive& archive, const EntryRules& rules, const FolderAction& on_folder,
                  const FileAction& on_file) {
  std::set<std::string> seen;
  // One budget covers the whole archive, so many small entries are bounded just like a single
  // large one.
  std::uint64_t left = kExtractBudget;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    const EntryInfo e = archive.info(i);
    if (e.encrypted || (e.compression != ZIP_CM_STORE && e.compression != ZIP_CM_DEFLATE)) throw PatchError("zip_invalid");
    const bool folder = ends_with_slash(e.name);
    const std::uint32_t mode = entry_mode(e);
    if (const std::uint32_t type = mode & S_IFMT; type != 0) {
      // A known type must agree with the name: a directory needs the trailing slash and a regular
      // file must lack it. Links, devices and other types are refused. A type of 0 leaves the
      // decision to the name.
      if (type == S_IFDIR ? !folder : type == S_IFREG ? folder : true) throw PatchError("entry_disallowed");
    }
    if (e.name != e.raw_name) throw PatchError("entry_disallowed");
    if ((mode & 0xA000) == 0xA000) throw PatchError("entry_disallowed");
    const auto parts = check_archive_entry_path(e.name, folder, rules);
    if (!parts) throw PatchError("entry_disallowed");
    // Names are compared without trailing slashes and with ASCII letters in lower case, so "A.so"
    // and "a.so", or a file and a folder of one name, count as duplicates. On a case-insensitive
    // file system they would land on the same path.
    std::string folded = e.name;
    while (!folded.empty() && folded.back() == '/') folded.pop_back();
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!seen.insert(folded).second) throw PatchError("entry_disallowed");
    if (folder) {
      on_folder(*parts);
      continue;
    }
    // The declared size gives an early refusal before anything is decompressed; it is not the
    // final word, since the bytes actually read are counted below.
    if (e.size > left) throw PatchError("extract_too_large");
    const auto content = archive.open(i);
    // The extra byte makes an overrun visible: with 100 bytes left, an entry that expands to 150
    // yields 101 and is refused, while one of exactly 100 passes. This relies on on_file returning
    // the true number of bytes it read.
    LimitedContent limited(*content, left + 1);
    const std::uint64_t read = on_file(*parts, limited);
    if (read > left) throw PatchError("extract_too_large");
    left -= read;
  }
}

OpenedPatch open_patch(std::string_view bytes) {
  OpenedPatch out;
  out.archive = std::make_unique<Archive>(bytes);
  // Exactly 2000 entries pass. The check comes before the descriptor is searched for and
  // decompressed.
  if (out.archive->entry_count() > kMaxEntries) throw PatchError("too_many_entries");
  out.descriptor = read_archive_patch_json(*out.archive);
  return out;
}

// ---- Descriptor ----------------------------------------------------------------

std::vector<DeclaredModule> validate_descriptor(
    const Json& d, const ExpectedPatch& expected, const patch_ids::PatchTarget& target,
    const std::function<std::optional<std::string>(const std::string& file)>& file_digest) {
  // The shape checks are repeated so that a descriptor obtained in some other way than through
  // read_archive_patch_json is held to the same form.
  if (!d.is_object()) throw PatchError("patch_json_invalid");
  const Json* modules = member(d, "modules");
  const Json* packages = member(d, "packages");
  if ((modules && !modules->is_array()) || (packages && !packages->is_array())) throw PatchError("patch_json_invalid");
  const Json* schema = member(d, "schema");
  if (!schema || !schema->is_string() || schema->get_ref<const std::string&>() != kPatchSchema)
    throw PatchError("patch_json_invalid");
  // A missing key, a value that is not a string and a different text all count as unequal, so each
  // of them becomes "patch_mismatch".
  auto text_equals = [&](const char* key, std::string_view want) {
    const Json* v = member(d, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == want;
  };
  // The sequence must be stored as a non-negative integer: -1 and 3.0 are both refused before the
  // value is converted.
  const Json* seq = member(d, "seq");
  if (!text_equals("patch_id", expected.patch_id) || !seq || !seq->is_number_unsigned() ||
      seq->get<std::uint64_t>() != expected.seq || !text_equals("app_version", target.app_version) ||
      !text_equals("platform", target.platform) || !text_equals("arch", target.arch))
    throw PatchError("patch_mismatch");
  if (foreign_declaration(d)) throw PatchError("entry_disallowed");
  const std::string suffix = native_module_suffix(target.platform);
  std::vector<DeclaredModule> out;
  if (modules) {
    for (const Json& m : *modules) {
      const Json* name = m.is_object() ? member(m, "name") : nullptr;
      const Json* file = m.is_object() ? member(m, "file") : nullptr;
      const Json* sha = m.is_object() ? member(m, "sha256") : nullptr;
      if (!name || !file || !sha || !name->is_string() || !file->is_string() || !sha->is_string())
        throw PatchError("module_invalid");
      // The file name is fully determined by the module name: for the platform "windows",
      // "djay_vault" must come with "djay_vault.dll".
      DeclaredModule dm{name->get<std::string>(), file->get<std::string>(), sha->get<std::string>()};
      if (!is_safe_path_component(dm.file) ||
          std::find(kModuleNames.begin(), kModuleNames.end(), dm.name) == kModuleNames.end() ||
          dm.file != dm.name + suffix || dm.sha256.size() != 64 ||
          !std::all_of(dm.sha256.begin(), dm.sha256.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        throw PatchError("module_invalid");
      // The descriptor may write its digest in upper case, but file_digest returns lower case and
      // the comparison below is exact.
      std::transform(dm.sha256.begin(), dm.sha256.end(), dm.sha256.begin(),
                     [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
      // The callback runs only after the file name has passed the checks above, so it is never
      // asked for a path outside the fixed set of module names.
      const auto actual = file_digest(dm.file);
      if (!actual || *actual != dm.sha256) throw PatchError("module_invalid");
      // Comparing names is enough to catch a repeated file too, since the file name follows from
      // the name.
      if (std::any_of(out.begin(), out.end(), [&](const DeclaredModule& o) { return o.name == dm.name; }))
        throw PatchError("module_invalid");
      out.push_back(std::move(dm));
    }
  }
  // A missing or empty "modules" list gets through read_archive_patch_json but is refused here, so
  // a returned list has at least one module.
  if (out.empty()) throw PatchError("module_invalid");
  return out;
}

}  // namespace patch_archive
