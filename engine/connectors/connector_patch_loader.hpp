// The engine's connector patch loader. When ZELTO_CONNECTOR_PATCH_DIR names
// a patch folder, the loader checks it again itself before anything is
// loaded: the folder's "patch.zip" must carry a valid signature by this
// build's patch key ("patch.zip.sig"), pass the archive and descriptor
// rules, and be made for this build; every declared module is taken from the
// verified archive bytes in memory, its SHA-256 compared with the
// descriptor, and loaded from a sealed in-memory file, so nothing that
// another process can write between check and load is ever loaded. Only
// when every module loads and offers a table of this build's version are
// the tables bound in place of the built-in modules. `ACTIVE` names the
// modules served from the patch; it is empty without a patch or when the
// patch was refused (the refusal is written to standard error).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/patch_archive.hpp"
#include "core/patch_ids.hpp"

namespace connector_patch_loader {

inline constexpr const char* kEnvName = "ZELTO_CONNECTOR_PATCH_DIR";
inline constexpr std::string_view kArchiveName = "patch.zip";
inline constexpr std::string_view kSignatureName = "patch.zip.sig";

// A refused patch: the archive rules' codes, "signature_invalid",
// "no_patch_key", "unreadable" (archive or signature missing, too large or
// not a regular file) or "load_failed".
using LoadError = patch_archive::PatchError;

struct LoadedPatch {
  std::string patch_id;
  std::uint64_t seq = 0;
  std::vector<std::string> modules;  // in the descriptor's order
};

// Checks and loads the patch in `folder` with `key` for `target`, binding
// its tables. Throws LoadError; nothing is loaded or bound on failure.
LoadedPatch load_patch_folder(const std::filesystem::path& folder, const std::optional<std::string>& key,
                              const patch_ids::PatchTarget& target);

// Loads the patch that ZELTO_CONNECTOR_PATCH_DIR names with this build's
// key, once per process; later calls do nothing.
void activate_from_environment();

// The module names served from the active patch (activates on first use).
std::vector<std::string> ACTIVE();

}  // namespace connector_patch_loader
