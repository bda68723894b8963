/*
 * Compares an installed patch with its signed archive in both directions. The archive walk hashes
 * each file entry against its counterpart on disk and records the paths in WalkState, which finds
 * missing or changed files. The disk walk then accepts only recorded paths, which finds extras, so
 * it must come second. One hold of the store lock covers everything from reading the active record
 * to deactivating a patch that fails.
 */
#include "connectors/patch_reverify.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "connectors/connector_files.hpp"

namespace patch_reverify {
namespace fs = std::filesystem;

namespace {

// One digest per object: hex() finalises the context, so call it once, after the last update().
// Construction throws when no context can be set up.
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256");
  }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High half first: byte 0xA3 gives "a" then "3", so 32 digest bytes become 64 characters.
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }
};

// Joins the first `count` parts: {"a", "b", "c"} with 2 gives "a/b". check_tree_matches builds its
// paths in the same form, and the set lookups depend on that.
std::string join(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Derives from runtime_error so that the catch in verify_installed_patch turns it into a failed
// verification.
struct Mismatch : std::runtime_error {
  Mismatch() : std::runtime_error("installed patch differs from its archive") {}
};

}  // namespace

std::optional<std::string> sha256_regular_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from waiting when the path is a pipe with no writer. The type is
  // then tested on the open descriptor, so the file tested is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Sha256 sha;
    std::vector<char> buf(kChunkBytes);
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      // An interrupted read is repeated. Any other error leaves the result empty, so the hash of a
      // partly read file is never returned.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) { ok = false; break; }
      if (n == 0) break;
      sha.update(buf.data(), static_cast<std::size_t>(n));
    }
    if (ok) out = sha.hex();
  }
  ::close(fd);
  return out;
}

std::vector<std::string> validate_patch_json(const fs::path& folder, const patch_archive::ExpectedPatch& expected,
                                             const patch_ids::PatchTarget& target) {
  const auto descriptor = connector_files::read_small_json_file(folder / patch_archive::kDescriptorName);
  if (!descriptor) throw patch_archive::PatchError("patch_json_invalid");
  // The lambda supplies hashes taken from disk, or nothing for a file that is missing, unreadable
  // or not regular.
  const auto modules = patch_archive::validate_descriptor(
      *descriptor, expected, target, [&](const std::string& file) { return sha256_regular_file(folder / file); });
  std::vector<std::string> names;
  for (const auto& m : modules) names.push_back(m.name);
  return names;
}

std::uint64_t compare_entry_with_disk(WalkState& state, const fs::path& patch_folder,
                                      const std::vector<std::string>& components, bool folder,
                                      patch_archive::ContentReader* content) {
  const std::string rel = join(components, components.size());
  // Records every parent: a/b/c.txt adds "a" and "a/b". Extraction creates these folders even when
  // the archive has no entries for them, and the disk walk would otherwise refuse them as extras.
  for (std::size_t i = 1; i < components.size(); ++i) state.expected_folders.insert(join(components, i));
  if (folder) {
    state.expected_folders.insert(rel);
    return 0;
  }
  // Content is hashed as it streams, so memory use stays at one chunk whatever the entry's size.
  Sha256 from_archive;
  std::vector<char> buf(kChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = content->read(buf.data(), buf.size());
    if (n == 0) break;
    from_archive.update(buf.data(), n);
    total += n;
  }
  fs::path on_disk = patch_folder;
  for (const auto& c : components) on_disk /= c;
  const auto disk = sha256_regular_file(on_disk);
  if (!disk || *disk != from_archive.hex()) throw Mismatch();
  // Reached only after the hashes agree, so each path in this set stands for a file already
  // compared.
  state.expected_files.insert(rel);
  return total;
}

bool check_tree_matches(const fs::path& folder, const std::string& prefix, const WalkState& state) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    std::error_code type_ec;
    // symlink_status describes the link itself, so links, pipes and other special items fall to
    // the last branch and fail the check.
    const auto type = fs::symlink_status(it->path(), type_ec).type();
    if (type_ec) return false;
    if (type == fs::file_type::regular) {
      if (!state.expected_files.count(rel)) return false;
    } else if (type == fs::file_type::directory) {
      // Recursion enters only recorded folders, passing the relative path on: inside "a", the item
      // "b.py" is looked up as "a/b.py".
      if (!state.expected_folders.count(rel) || !check_tree_matches(it->path(), rel, state)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<patch_store::ActiveConnectorPatch> verify_installed_patch(const fs::path& root,
                                                                         const patch_ids::PatchTarget& target,
                                                                         const std::optional<std::string>& key,
                                                                         VerifiedBytes* verified_bytes) {
  // Without a key nothing can be judged, so the patch is reported as absent but its files and
  // record stay. A patch on the bad list below is treated the same way.
  if (!key) return std::nullopt;
  std::lock_guard lock(patch_store::connector_patch_lock());
  const auto record = patch_store::read_active_patch_record(root, target);
  if (!record) return std::nullopt;
  const auto bad = patch_store::read_bad_patch_ids(root, target.app_version);
  if (std::find(bad.begin(), bad.end(), record->patch_id) != bad.end()) return std::nullopt;
  const fs::path version_folder = root / target.app_version;
  const fs::path patch_folder = version_folder / record->patch_id;
  // Collects the outcome in one value so that every failure inside, exceptions included, leads to
  // the same deactivation below.
  const auto verified = [&]() -> bool {
    const auto archive = connector_files::read_regular_file(version_folder / (record->patch_id + ".zip"),
                                                            patch_archive::kMaxArchiveBytes);
    const auto signature = connector_files::read_regular_file(version_folder / (record->patch_id + ".zip.sig"),
                                                              patch_archive::kMaxSignatureBytes);
    if (!archive || !signature) return false;
    std::error_code ec;
    if (fs::symlink_status(patch_folder, ec).type() != fs::file_type::directory) return false;
    // The signature is checked on the bytes in memory before they are parsed, and the same bytes
    // are used from here on without reading the file again.
    if (!patch_archive::verify_patch_signature(*archive, *signature, *key)) return false;
    try {
      const auto opened = patch_archive::open_patch(*archive);
      WalkState state;
      patch_archive::walk_entries(
          *opened.archive, opened.descriptor.rules,
          [&](const std::vector<std::string>& parts) { compare_entry_with_disk(state, patch_folder, parts, true, nullptr); },
          [&](const std::vector<std::string>& parts, patch_archive::ContentReader& content) {
            return compare_entry_with_disk(state, patch_folder, parts, false, &content);
          });
      if (!check_tree_matches(patch_folder, "", state)) return false;
      // Ties the content to the active record: a correctly signed archive of another patch stored
      // under this id fails here.
      validate_patch_json(patch_folder, {record->patch_id, record->seq}, target);
      // Filled only on success; after a failure the caller's object is unchanged.
      if (verified_bytes) *verified_bytes = VerifiedBytes{*archive, *signature};
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  if (verified) return patch_store::ActiveConnectorPatch{record->patch_id, patch_folder, record->seq};
  std::error_code ec;
  // The record goes before the files, so it does not name a patch whose files are already being
  // removed.
  fs::remove(version_folder / patch_store::kActiveFile, ec);
  patch_store::prune_version_folder(version_folder, std::nullopt);
  return std::nullopt;
}

}  // namespace patch_reverify
