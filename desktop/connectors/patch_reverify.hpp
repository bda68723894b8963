// Re-verification of the installed patch: before a patch folder is trusted,
// the stored archive and its signature are checked again, the archive's
// entries must pass the entry rules, every archive file must be on disk
// with the same content and nothing else may be there. A patch that fails
// is deactivated and its files are deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "connectors/patch_store.hpp"
#include "core/patch_archive.hpp"

namespace patch_reverify {

inline constexpr std::size_t kChunkBytes = 65536;

struct WalkState {
  std::set<std::string> expected_files;
  std::set<std::string> expected_folders;
};

// The archive and signature bytes that a verification accepted.
struct VerifiedBytes {
  std::string archive;
  std::string signature;
};

// Takes the store lock itself; callers must not hold it. With `verified`,
// the checked archive and signature are handed out, so that a caller can
// work from exactly the bytes that were verified.
std::optional<patch_store::ActiveConnectorPatch> verify_installed_patch(const std::filesystem::path& root,
                                                                         const patch_ids::PatchTarget& target,
                                                                         const std::optional<std::string>& key,
                                                                         VerifiedBytes* verified = nullptr);

// Compares one archive entry with the file on disk; the bytes read from the
// archive. Throws on a difference or a read error.
std::uint64_t compare_entry_with_disk(WalkState& state, const std::filesystem::path& patch_folder,
                                      const std::vector<std::string>& components, bool folder,
                                      patch_archive::ContentReader* content);

// True when every item below `folder` is expected (no links, no extras).
bool check_tree_matches(const std::filesystem::path& folder, const std::string& prefix, const WalkState& state);

}  // namespace patch_reverify

namespace patch_reverify {

// The extracted descriptor of `folder` checked against the expected patch
// and the target, every module file hashed from disk (regular files only).
// The module names in order; throws patch_archive::PatchError.
std::vector<std::string> validate_patch_json(const std::filesystem::path& folder,
                                             const patch_archive::ExpectedPatch& expected,
                                             const patch_ids::PatchTarget& target);

// Lower-case SHA-256 of a regular file (not a link), read in 64 KiB chunks.
std::optional<std::string> sha256_regular_file(const std::filesystem::path& path);

}  // namespace patch_reverify
