// The connector patch store in the application data folder and the one
// answer the rest of the program asks of it: which patch is active for this
// build, and where it lies.
//
//   connector-patches/
//     staging-<random>/              extraction in progress (installation)
//     <app version>/                 only the running version's folder stays
//       active.json, bad.json, max_seq.json
//       <patch id>/                  the extracted patch
//       <patch id>.zip, <patch id>.zip.sig
//
// Every file is replaced atomically and read only as a regular file (no
// links) of bounded size; a file that fails to read counts as absent. One
// process-wide lock serialises every change and every verification; the
// active-patch slot has its own lock, which may be held while the store
// lock is taken, never the other way round.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/patch_ids.hpp"
#include "shell/app_handle.hpp"

namespace patch_store {

inline constexpr std::string_view kPatchesFolderName = "connector-patches";
inline constexpr std::string_view kActiveFile = "active.json";
inline constexpr std::string_view kBadFile = "bad.json";
inline constexpr std::string_view kMaxSeqFile = "max_seq.json";
inline constexpr std::size_t kMaxBadIds = 32;
// An installation's staging folder: this and a number.
inline constexpr std::string_view kStagingPrefix = "staging-";

struct ActivePatchRecord {
  std::string patch_id;
  std::uint64_t seq = 0;
};

struct ActiveConnectorPatch {
  std::string patch_id;
  std::filesystem::path folder;  // <version folder>/<patch id>
  std::uint64_t seq = 0;
  bool operator==(const ActiveConnectorPatch&) const = default;
};

// Serialises every change of the store and every verification.
std::mutex& connector_patch_lock();

// <application data folder>/connector-patches, or nothing without one.
std::optional<std::filesystem::path> connector_patches_dir(app_handle::AppHandle& app);
// The running build's target (the configured version, platform, processor).
std::optional<patch_ids::PatchTarget> current_patch_target();

// The patch key: the one signing key of app_config::signing_public_key(),
// or nothing when the build has none.
std::optional<std::string> patch_public_key();
// Replaces the key for its lifetime (tests sign with a key made at test time).
class ScopedPatchKey {
 public:
  explicit ScopedPatchKey(std::optional<std::string> key);
  ~ScopedPatchKey();
  ScopedPatchKey(const ScopedPatchKey&) = delete;
  ScopedPatchKey& operator=(const ScopedPatchKey&) = delete;

 private:
  std::optional<std::optional<std::string>> previous_;
};

// ---- Files ---------------------------------------------------------------------

std::optional<std::error_code> write_json_atomic(const std::filesystem::path& folder, std::string_view name,
                                                 const nlohmann::ordered_json& value);
std::optional<std::error_code> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

std::vector<std::string> read_bad_patch_ids(const std::filesystem::path& root, std::string_view app_version);
std::uint64_t read_max_seq(const std::filesystem::path& root, std::string_view app_version);
std::optional<ActivePatchRecord> read_active_patch_record(const std::filesystem::path& root,
                                                          const patch_ids::PatchTarget& target);
std::optional<std::error_code> write_max_seq(const std::filesystem::path& version_folder, std::uint64_t seq);
std::optional<std::error_code> write_active_record(const std::filesystem::path& version_folder,
                                                   const std::string& patch_id, std::uint64_t seq);

// Deletes what the program installed in the version folder (patches'
// folders, archives and signatures, by their ids, and temporaries) but the
// three state files (and, with `keep`, that patch's folder, archive and
// signature); anything else there stays. Never fails.
void prune_version_folder(const std::filesystem::path& version_folder, const std::optional<std::string>& keep);
// Deletes the folders of other versions (named by a version) and staging
// folders that nothing changed in for an hour; anything else stays.
void remove_other_version_folders(const std::filesystem::path& root, std::string_view app_version);

// ---- The active-patch slot -----------------------------------------------------

// Re-verifies the installed patch (see patch_reverify) for the application.
std::optional<ActiveConnectorPatch> load_active_connector_patch(app_handle::AppHandle& app);
// Recomputes the slot.
void refresh_active_connector_patch(app_handle::AppHandle& app);
// A copy of the slot; loads it on first use.
std::optional<ActiveConnectorPatch> current_connector_patch(app_handle::AppHandle& app);
// Marks a patch bad after a failed engine run; drops it when it is active.
void mark_connector_patch_bad(app_handle::AppHandle& app, const ActiveConnectorPatch& patch, const std::string& reason);

// The slot's patch as last loaded, without loading it (the system report).
std::optional<ActiveConnectorPatch> loaded_connector_patch();

// Called with the slot's new content after every change (the shell's status).
void set_slot_listener(std::function<void(const std::optional<ActiveConnectorPatch>&)> listener);
// Back to "not loaded" (tests).
void reset_slot_for_tests();

}  // namespace patch_store
