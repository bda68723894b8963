/*
 * Gives the engine its own read-only tree in the temporary directory, unpacked from verified bytes
 * instead of shared with the installed folder. The PrivatePatchCopy object owns that tree and
 * deletes it when destroyed, so whoever starts the engine must keep the RunPatch alive until the
 * process ends.
 */
#include "connectors/patch_run_copy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "connectors/patch_reverify.hpp"

namespace patch_run_copy {
namespace fs = std::filesystem;

namespace {

// Folders get 0500 or 0700 and files 0400 or 0600. Links are passed over because chmod would
// change their target. Even 0500 keeps read and search rights, so a later walk can still enter.
void set_modes(const fs::path& folder, bool read_only) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (type == fs::file_type::directory)
      ::chmod(it->path().c_str(), read_only ? 0500 : 0700);
    else if (type == fs::file_type::regular)
      ::chmod(it->path().c_str(), read_only ? 0400 : 0600);
  }
  ::chmod(folder.c_str(), read_only ? 0500 : 0700);
}

fs::path new_private_folder() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "zelto-patch-XXXXXX").string();
  // mkdtemp fills in the X characters in place and creates the folder for the owner only, so the
  // string must be writable and holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) throw patch_archive::PatchError("io_error");
  return pattern;
}

}  // namespace

PrivatePatchCopy::~PrivatePatchCopy() {
  // Write permission has to return first, since items cannot normally be deleted from a 0500
  // folder.
  set_modes(folder_, false);
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::unique_ptr<PrivatePatchCopy> make_private_copy(const patch_install::PatchBytes& bytes,
                                                    const patch_archive::ExpectedPatch& expected,
                                                    const patch_ids::PatchTarget& target, const std::string& key) {
  if (!patch_archive::verify_patch_signature(bytes.archive, bytes.signature, key))
    throw patch_archive::PatchError("signature_invalid");
  const auto opened = patch_archive::open_patch(bytes.archive);
  // Owned before anything is unpacked, so a throw in any later step deletes the half-filled
  // folder.
  auto copy = std::make_unique<PrivatePatchCopy>(new_private_folder());
  patch_install::extract_archive(opened, copy->folder());
  patch_reverify::validate_patch_json(copy->folder(), expected, target);
  // Both files must be written before the modes change, as the read-only folder would refuse new
  // ones.
  if (patch_store::write_file_atomic(copy->folder() / kArchiveName, bytes.archive) ||
      patch_store::write_file_atomic(copy->folder() / kSignatureName, bytes.signature))
    throw patch_archive::PatchError("io_error");
  set_modes(copy->folder(), true);
  return copy;
}

std::optional<RunPatch> prepare_engine_patch_dir(app_handle::AppHandle& app) {
  const auto active = patch_store::current_connector_patch(app);
  if (!active) return std::nullopt;
  const auto root = patch_store::connector_patches_dir(app);
  const auto target = patch_store::current_patch_target();
  const auto key = patch_store::patch_public_key();
  if (!root || !target || !key) return std::nullopt;
  patch_reverify::VerifiedBytes bytes;
  const auto verified = patch_reverify::verify_installed_patch(*root, *target, key, &bytes);
  // The active id was read before the verification took the lock, so the record may name another
  // patch by now.
  if (!verified || verified->patch_id != active->patch_id) {
    // Changed since it was activated: the verification has deactivated it.
    patch_store::refresh_active_connector_patch(app);
    return std::nullopt;
  }
  try {
    RunPatch run{*verified, make_private_copy({bytes.archive, bytes.signature}, {verified->patch_id, verified->seq},
                                              *target, *key)};
    return run;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Without a request the result is empty, and a path outside the store passes through with no
// owner. A path inside it is replaced by a private copy.
EngineRunPatch patch_for_engine_run(app_handle::AppHandle& app, const std::optional<std::string>& requested) {
  if (!requested) return {};
  const auto root = patch_store::connector_patches_dir(app);
  const fs::path wanted = fs::path(*requested).lexically_normal();
  // Compares whole components: for root /s/patches, /s/patches/1/p counts as inside, while
  // /s/patches2/p differs at the second name. Normalising first resolves ".." parts.
  const auto [end, _] = root ? std::mismatch(root->begin(), root->end(), wanted.begin(), wanted.end())
                             : std::pair{fs::path::iterator(), fs::path::iterator()};
  if (!root || end != root->end()) return {requested, nullptr};
  auto run = prepare_engine_patch_dir(app);
  // On failure the engine gets no patch at all, never the installed folder that was asked for.
  if (!run || !run->copy) return {};
  auto kept = std::make_shared<RunPatch>(std::move(*run));
  return {kept->copy->folder().string(), kept};
}

void apply_patch_env(std::vector<std::string>& env, const std::optional<RunPatch>& run) {
  const std::string prefix = std::string(kEnvName) + "=";
  // An inherited value is dropped even when there is no patch to set. The "=" in the prefix spares
  // variables whose names merely start the same way.
  std::erase_if(env, [&](const std::string& item) { return item.starts_with(prefix); });
  if (run && run->copy) env.push_back(prefix + run->copy->folder().string());
}

}  // namespace patch_run_copy
