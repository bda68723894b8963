// Installation of a downloaded, signature-checked connector patch: the
// archive is extracted into a private staging folder under the entry rules,
// its descriptor is validated, the engine proves with `selfcheck-connectors`
// that it loads its connectors with the patch in place, and only then,
// under the store lock, the patch is moved into the version folder and made
// active. The engine never sees the staging folder itself: it gets a
// private read-only copy made from the verified archive (patch_run_copy).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/patch_archive.hpp"
#include "core/patch_ids.hpp"
#include "shell/app_handle.hpp"

namespace patch_install {

inline constexpr std::size_t kCopyBufferBytes = 8192;
inline constexpr int kSelfcheckTimeoutSeconds = 60;
inline constexpr std::string_view kSelfcheckCommand = "selfcheck-connectors";

struct SelfcheckOutput {
  std::string output;  // the engine's standard output
  bool success = false;  // exited normally with status 0
};

// The archive and signature as downloaded and verified.
struct PatchBytes {
  std::string archive;
  std::string signature;
};

// Runs the engine's self-check on a patch; nothing when it could not run
// or ran too long.
using SelfcheckRunner = std::function<std::optional<SelfcheckOutput>(const PatchBytes& patch)>;

struct InstallContext {
  PatchBytes bytes;
  std::filesystem::path staging;
  patch_archive::ExpectedPatch expected;
  std::filesystem::path patches_folder;
  patch_ids::PatchTarget target;
  SelfcheckRunner selfcheck;
  std::function<void()> refresh;
};

// A new empty "staging-<random>" folder in the store; the error otherwise.
std::filesystem::path create_staging_folder(const std::filesystem::path& patches_folder, std::error_code& error);

// Nothing when installed, else the refusal code.
std::optional<std::string> install_connector_patch(const InstallContext& context);

// Writes one entry below `root`; the bytes written. Throws PatchError
// ("io_error", "zip_invalid").
std::uint64_t extract_archive_entry(const std::filesystem::path& root, const std::vector<std::string>& components,
                                    bool folder, patch_archive::ContentReader* content);

// Extracts a whole archive under the entry rules into `root` (which must
// exist). Throws PatchError.
void extract_archive(const patch_archive::OpenedPatch& opened, const std::filesystem::path& root);

// Whether the engine's output holds an accepted "selfcheck_connectors" line
// naming only the descriptor's `modules`.
bool selfcheck_accepted(const std::string& output, const std::vector<std::string>& modules);

// The engine's self-check over a private copy of the patch, 60 s at most.
std::optional<SelfcheckOutput> run_connector_selfcheck(app_handle::AppHandle& app, const PatchBytes& patch);

}  // namespace patch_install
