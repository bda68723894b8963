// The folder an engine run gets through ZELTO_CONNECTOR_PATCH_DIR. Before
// every engine run that gets a patch, the installed patch is verified again
// and a private copy is made from exactly the archive bytes that passed:
// a new 0700 folder holding the extracted patch plus the archive and its
// signature ("patch.zip", "patch.zip.sig", which the engine checks once more
// itself before it loads anything), every file and folder then made
// read-only. The copy is removed when the run's handle goes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "connectors/patch_install.hpp"
#include "connectors/patch_store.hpp"

namespace patch_run_copy {

inline constexpr std::string_view kEnvName = "ZELTO_CONNECTOR_PATCH_DIR";
inline constexpr std::string_view kArchiveName = "patch.zip";
inline constexpr std::string_view kSignatureName = "patch.zip.sig";

class PrivatePatchCopy {
 public:
  explicit PrivatePatchCopy(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~PrivatePatchCopy();
  PrivatePatchCopy(const PrivatePatchCopy&) = delete;
  PrivatePatchCopy& operator=(const PrivatePatchCopy&) = delete;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// The private copy of a signed archive, checked against the expected patch
// and the target. Throws patch_archive::PatchError (a bad signature is
// "signature_invalid").
std::unique_ptr<PrivatePatchCopy> make_private_copy(const patch_install::PatchBytes& bytes,
                                                    const patch_archive::ExpectedPatch& expected,
                                                    const patch_ids::PatchTarget& target, const std::string& key);

// One engine run's patch: the active patch verified now (a failure
// deactivates it) and copied; nullptr when there is none or it failed.
struct RunPatch {
  patch_store::ActiveConnectorPatch patch;  // what a failed run reports as bad
  std::unique_ptr<PrivatePatchCopy> copy;
};
std::optional<RunPatch> prepare_engine_patch_dir(app_handle::AppHandle& app);

// The folder an engine command names in ZELTO_CONNECTOR_PATCH_DIR for a
// requested patch folder: a folder of the patch store (the installed active
// patch) becomes the verified private copy, kept as long as `keep_alive`
// lives, or no folder at all when the verification fails; any other folder
// is passed on as it is (the engine checks it itself); none stays none.
struct EngineRunPatch {
  std::optional<std::string> folder;
  std::shared_ptr<const void> keep_alive;
};
EngineRunPatch patch_for_engine_run(app_handle::AppHandle& app, const std::optional<std::string>& requested);

// Sets or removes ZELTO_CONNECTOR_PATCH_DIR in an environment list
// ("NAME=value" items).
void apply_patch_env(std::vector<std::string>& env, const std::optional<RunPatch>& run);

}  // namespace patch_run_copy
