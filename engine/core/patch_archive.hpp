// Connector patch archives: the minisign (Ed25519) signature over an
// archive, the in-memory ZIP reader, the rules for the archive's entries and
// its descriptor `patch.json`. Both the desktop program (installation and
// re-verification) and the engine (right before it loads a patched module)
// apply the same rules through this module, so a patch is judged the same
// way on both sides.
//
// A patched module is a shared library `<module>.so` (".dll" under the
// Windows rules). Source modules of another language (".py") and the
// other language's reader package have no meaning in this engine: a
// descriptor that declares them is refused as an entry that is not allowed.
// Nothing here trusts a size, count or name from the archive before it is
// checked against a limit; decompressed content is streamed and bounded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "core/patch_ids.hpp"

namespace patch_archive {

inline constexpr std::size_t kMaxArchiveBytes = 5242880;
inline constexpr std::size_t kMaxSignatureBytes = 4096;
inline constexpr std::uint64_t kMaxEntries = 2000;
inline constexpr std::uint64_t kExtractBudget = 20971520;  // decompressed bytes of one archive
inline constexpr std::size_t kMaxPatchJsonBytes = 65536;
inline constexpr std::size_t kMaxEntryNameBytes = 260;
inline constexpr std::size_t kMaxComponentBytes = 128;
inline constexpr std::string_view kPatchSchema = "zelto.connector-patch@1";
inline constexpr std::string_view kDescriptorName = "patch.json";
// The engine's connector modules that a patch may replace.
inline constexpr std::array<std::string_view, 5> kModuleNames{"deckbridge", "deckshelf", "djay_vault",
                                                              "rekordbox_gridfile", "deckprobe"};

// The public key of this build (Base64 of a minisign public-key file) that
// signs connector patches and the program's own updates: the application
// configuration's "/plugins/updater/pubkey", read when the program is built,
// unless a build setting overrides it; nothing when the build carries none,
// in which case no patch is ever accepted.
std::optional<std::string> build_patch_public_key();

// A refused archive or descriptor; the code is one of "zip_invalid",
// "too_many_entries", "entry_disallowed", "extract_too_large",
// "patch_json_invalid", "patch_mismatch", "module_invalid".
class PatchError : public errors::Error {
 public:
  explicit PatchError(const std::string& code) : errors::Error(code) {}
};

// The whole content of a regular file (a link is not followed) of at most
// `limit` bytes; nothing otherwise.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit);

// ---- Signature ---------------------------------------------------------------

// True when `signature_text` (Base64 of a minisign signature file, blanks
// around it allowed) is a valid pre-hashed signature of `data` by the key
// in `key_text` (Base64 of a minisign public-key file), trusted comment
// included. The legacy non-pre-hashed form is refused.
bool verify_patch_signature(std::string_view data, std::string_view signature_text, std::string_view key_text);

// The same check over data given piece by piece (a package streamed to a
// file is never held whole): `add` each piece in order, then `verify`.
class SignedDigest {
 public:
  SignedDigest();
  ~SignedDigest();
  SignedDigest(const SignedDigest&) = delete;
  SignedDigest& operator=(const SignedDigest&) = delete;
  void add(std::string_view piece);
  // As verify_patch_signature over everything added; ends the digest.
  bool verify(std::string_view signature_text, std::string_view key_text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The trusted comment of a signature file (Base64, as above) when the key
// signed it, pre-hashed form only; this proves who wrote the comment, not
// which bytes the signature covers (`verify_patch_signature` does both).
std::optional<std::string> signed_trusted_comment(std::string_view signature_text, std::string_view key_text);

// The value of the field `name` in a trusted comment made of "name:value"
// fields separated by blanks or tabs (minisign's own "timestamp:..
// file:.."); nothing when it is absent, empty or named more than once.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

// ---- The archive -------------------------------------------------------------

struct EntryInfo {
  std::uint64_t index = 0;
  std::string name;      // decoded
  std::string raw_name;  // as stored
  bool encrypted = false;
  std::uint16_t compression = 0;
  std::uint8_t host = 0;  // host system of the entry
  std::uint32_t attributes = 0;  // external attributes
  std::uint64_t size = 0;        // declared uncompressed size
};

// Decompressed content of one entry; a read error (a failed checksum
// included) throws PatchError("zip_invalid").
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Up to `n` bytes; 0 at the end.
  virtual std::size_t read(char* out, std::size_t n) = 0;
};

class Archive {
 public:
  // Opens a copy of `bytes`; throws PatchError("zip_invalid").
  explicit Archive(std::string_view bytes);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  std::uint64_t entry_count() const;
  std::optional<std::uint64_t> find(std::string_view exact_name) const;
  // Throws PatchError("zip_invalid") when the entry cannot be read.
  EntryInfo info(std::uint64_t index) const;
  std::unique_ptr<ContentReader> open(std::uint64_t index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Entry rules ---------------------------------------------------------------

struct EntryRules {
  std::set<std::string> declared_files;  // module files plus "patch.json"
  bool reader_package_allowed = false;   // never in this engine
};

// The module file suffix of a platform: ".dll" for "windows", else ".so".
std::string native_module_suffix(std::string_view platform);

// The descriptor read from the archive and the rules it sets; throws
// PatchError ("patch_json_invalid", "zip_invalid", "entry_disallowed" for
// a declared ".py" module or reader package).
struct ArchiveDescriptor {
  nlohmann::json descriptor;
  EntryRules rules;
};
ArchiveDescriptor read_archive_patch_json(const Archive& archive);

bool is_safe_path_component(std::string_view text);
// The name's components, or nothing when the name is not allowed.
std::optional<std::vector<std::string>> check_archive_entry_path(std::string_view name, bool folder,
                                                                 const EntryRules& rules);

// The entry walk: every entry in index order under the rules, the folder
// action for folders, the file action for files (it reads the content and
// returns the number of bytes it read). Throws PatchError with the walk's
// code, and passes on what an action throws.
using FolderAction = std::function<void(const std::vector<std::string>& components)>;
using FileAction = std::function<std::uint64_t(const std::vector<std::string>& components, ContentReader& content)>;
void walk_entries(const Archive& archive, const EntryRules& rules, const FolderAction& on_folder,
                  const FileAction& on_file);

// Opens `bytes`, refuses more than 2000 entries and reads the descriptor.
// Throws PatchError.
struct OpenedPatch {
  std::unique_ptr<Archive> archive;
  ArchiveDescriptor descriptor;
};
OpenedPatch open_patch(std::string_view bytes);

// ---- Descriptor ----------------------------------------------------------------

struct ExpectedPatch {
  std::string patch_id;
  std::uint64_t seq = 0;
};

// One declared module: its name, its file name and its lower-case digest.
struct DeclaredModule {
  std::string name;
  std::string file;
  std::string sha256;
};

// Checks a descriptor against the expected patch and the target, and every
// module against `file_digest` (the lower-case SHA-256 of the named file,
// or nothing when it is missing, not a regular file or unreadable). Returns
// the modules in order; throws PatchError ("patch_json_invalid",
// "patch_mismatch", "module_invalid", "entry_disallowed").
std::vector<DeclaredModule> validate_descriptor(
    const nlohmann::json& descriptor, const ExpectedPatch& expected, const patch_ids::PatchTarget& target,
    const std::function<std::optional<std::string>(const std::string& file)>& file_digest);

}  // namespace patch_archive
