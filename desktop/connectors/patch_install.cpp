/*
 * Turns archive bytes held in memory into an active patch folder and stops at the first refusal.
 * The staging folder must exist before the install starts; its unpacked tree is later renamed into
 * place, while run_connector_selfcheck unpacks the same bytes again for the engine. Module names
 * found by descriptor validation are carried forward to judge what the engine printed. Unpacking
 * and the self-check happen without the store lock, and the final checks, the rename and the
 * record writes share one hold of it.
 */
#include "connectors/patch_install.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "connectors/connector_files.hpp"
#include "connectors/patch_reverify.hpp"
#include "connectors/patch_run_copy.hpp"
#include "connectors/patch_store.hpp"
#include "core/json_input.hpp"
#include "core/subprocess.hpp"
#include "engine_process/engine_launch.hpp"
#include "support/private_files.hpp"
#include "support/secure_random.hpp"

namespace patch_install {
namespace fs = std::filesystem;
using patch_archive::PatchError;

fs::path create_staging_folder(const fs::path& patches_folder, std::error_code& error) {
  // The patches live in the program's own folder, checked by the one rule;
  // what is made below it is reached through that checked folder.
  if (auto err = private_files::ensure_dir(patches_folder)) {
    error = std::error_code(EPERM, std::generic_category());
    return {};
  }
  // mkdir tests for the name and takes it in one step, so two callers can never get the same
  // folder. Only a taken name leads to another draw; any other error ends the loop, which would
  // otherwise spin on a full or read-only disk.
  for (;;) {
    std::uint64_t n = 0;
    secure_random::fill(&n, sizeof n);
    const fs::path folder = patches_folder / (std::string(patch_store::kStagingPrefix) + std::to_string(n));
    if (::mkdir(folder.c_str(), private_files::kDirMode) == 0) return folder;
    if (errno != EEXIST) {
      error = std::error_code(errno, std::generic_category());
      return {};
    }
  }
}

namespace {

// Makes the folders of `components` below `root` that are missing, owner-only
// (a patch is the program's own file, whatever the file-creation mask).
void make_patch_folders(fs::path folder, const std::vector<std::string>& components, std::size_t count) {
  // Parents come before children: {"a", "b", "c.txt"} with count 2 makes root/a, then root/a/b.
  // EEXIST is accepted because entries often share parents.
  for (std::size_t i = 0; i < count; ++i) {
    folder /= components[i];
    if (::mkdir(folder.c_str(), private_files::kDirMode) != 0 && errno != EEXIST) throw PatchError("io_error");
  }
}

}  // namespace

std::uint64_t extract_archive_entry(const fs::path& root, const std::vector<std::string>& components, bool folder,
                                    patch_archive::ContentReader* content) {
  fs::path target = root;
  for (const auto& c : components) target /= c;
  if (folder) {
    make_patch_folders(root, components, components.size());
    return 0;
  }
  // The last component is the file itself and must not become a folder. The size test also keeps
  // size() - 1 from wrapping on an empty list.
  if (components.size() > 1) make_patch_folders(root, components, components.size() - 1);
  // O_EXCL makes a second entry with the same path fail instead of overwriting the first, and a
  // link already at that name is not followed.
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, private_files::kFileMode);
  if (fd < 0) throw PatchError("io_error");
  std::uint64_t written = 0;
  char buf[kCopyBufferBytes];
  // Closes the descriptor when reading or writing throws. The partly written file stays, so
  // removing the tree is up to whoever owns root.
  try {
    for (;;) {
      const std::size_t n = content->read(buf, sizeof buf);
      if (n == 0) break;
      if (!private_files::write_all(fd, std::string_view(buf, n))) throw PatchError("zip_invalid");
      written += n;
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return written;
}

void extract_archive(const patch_archive::OpenedPatch& opened, const fs::path& root) {
  patch_archive::walk_entries(
      *opened.archive, opened.descriptor.rules,
      [&](const std::vector<std::string>& parts) { extract_archive_entry(root, parts, true, nullptr); },
      [&](const std::vector<std::string>& parts, patch_archive::ContentReader& content) {
        return extract_archive_entry(root, parts, false, &content);
      });
}

bool selfcheck_accepted(const std::string& output, const std::vector<std::string>& modules) {
  std::size_t start = 0;
  // The bound is inclusive and the last line sets start to size() + 1 to finish. For "a\nb" (size
  // 3) start goes 0, 2, 4.
  while (start <= output.size()) {
    const std::size_t nl = output.find('\n', start);
    std::string line = output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? output.size() + 1 : nl + 1;
    const auto first = line.find_first_not_of(" \t\r\f\v");
    if (first == std::string::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r\f\v") - first + 1);
    nlohmann::json v;
    try {
      v = json_input::parse_with_bytes(line);
    } catch (const std::exception&) {
      continue;
    }
    // The object test must come first, since value() throws on any other JSON type. Lines that
    // fail a test are skipped, so ordinary log output around the wanted line does no harm.
    if (!v.is_object() || v.value("event", nlohmann::json()) != "selfcheck_connectors") continue;
    const auto ok = v.find("ok");
    const auto patched = v.find("patched");
    // The comparison is with a JSON boolean, so 1 or "true" does not count. An empty list is
    // refused here because all_of would accept it.
    if (ok == v.end() || *ok != true || patched == v.end() || !patched->is_array() || patched->empty()) continue;
    // A subset is enough: with modules a and b, ["a"] passes and ["a", "c"] does not.
    const bool all_known = std::all_of(patched->begin(), patched->end(), [&](const nlohmann::json& m) {
      return m.is_string() && std::find(modules.begin(), modules.end(), m.get<std::string>()) != modules.end();
    });
    if (all_known) return true;
  }
  return false;
}

std::optional<SelfcheckOutput> run_connector_selfcheck(app_handle::AppHandle& app, const PatchBytes& patch) {
  const auto target = patch_store::current_patch_target();
  const auto key = patch_store::patch_public_key();
  if (!target || !key) return std::nullopt;
  try {
    const auto opened = patch_archive::open_patch(patch.archive);
    const auto& d = opened.descriptor.descriptor;
    // These values come from the archive's own descriptor, so the copy's check compares the
    // archive with itself. The caller's expected values are checked in install_connector_patch.
    const patch_archive::ExpectedPatch expected{d.value("patch_id", std::string()), d.value("seq", std::uint64_t{0})};
    // Owns the private copy until this scope ends, so the folder outlives the engine process and
    // is deleted on every way out, exceptions included.
    std::optional<patch_run_copy::RunPatch> run(patch_run_copy::RunPatch{
        {expected.patch_id, {}, expected.seq}, patch_run_copy::make_private_copy(patch, expected, *target, *key)});
    engine_launch::EngineCommand cmd = engine_launch::engine_command(app, run->copy->folder().string());
    cmd.arg(std::string(kSelfcheckCommand));
    subprocess::Options options;
    options.timeout = std::chrono::seconds(kSelfcheckTimeoutSeconds);
    options.env = cmd.environment();
    const auto result = subprocess::run(cmd.argv(), options);
    if (result.timed_out) return std::nullopt;
    return SelfcheckOutput{result.out, result.exit_code == 0 && result.term_signal == 0};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> install_connector_patch(const InstallContext& c) {
  std::vector<std::string> modules;
  try {
    const auto opened = patch_archive::open_patch(c.bytes.archive);
    extract_archive(opened, c.staging);
    modules = patch_reverify::validate_patch_json(c.staging, c.expected, c.target);
  } catch (const PatchError& e) {
    return e.code();
  }
  // A missing runner, a timeout and a failed start all arrive here as an empty result and refuse
  // the patch.
  const auto selfcheck = c.selfcheck ? c.selfcheck(c.bytes) : std::nullopt;
  if (!selfcheck || !selfcheck->success || !selfcheck_accepted(selfcheck->output, modules)) return "selfcheck_failed";
  {
    // The bad list and highest sequence are read under the same lock hold that later writes the
    // records, so another holder cannot change them in between.
    std::lock_guard lock(patch_store::connector_patch_lock());
    const auto bad = patch_store::read_bad_patch_ids(c.patches_folder, c.target.app_version);
    if (std::find(bad.begin(), bad.end(), c.expected.patch_id) != bad.end()) return "marked_bad";
    // An equal sequence passes: with a stored maximum of 7, patch 7 can be installed again and 6
    // is refused.
    if (c.expected.seq < patch_store::read_max_seq(c.patches_folder, c.target.app_version)) return "seq_rollback";
    const fs::path version_folder = c.patches_folder / c.target.app_version;
    std::error_code ec;
    if (private_files::ensure_dir(version_folder)) return "io_error";
    const fs::path final_folder = version_folder / c.expected.patch_id;
    // A rename cannot replace a folder that has content, so an earlier copy of the same patch goes
    // first.
    if (connector_files::exists_no_follow(final_folder)) {
      fs::remove_all(final_folder, ec);
      if (ec) return "io_error";
    }
    fs::rename(c.staging, final_folder, ec);
    if (ec) return "io_error";
    const fs::path archive = version_folder / (c.expected.patch_id + ".zip");
    const fs::path signature = version_folder / (c.expected.patch_id + ".zip.sig");
    // The active record is written last, so it is not written unless the archive and signature are
    // stored. The chain stops at the first error. If only the last write fails, the maximum is
    // already raised, yet a retry still passes because equal sequences are allowed.
    if (patch_store::write_file_atomic(archive, c.bytes.archive) ||
        patch_store::write_file_atomic(signature, c.bytes.signature) ||
        patch_store::write_max_seq(version_folder, c.expected.seq) ||
        patch_store::write_active_record(version_folder, c.expected.patch_id, c.expected.seq)) {
      fs::remove_all(final_folder, ec);
      fs::remove(archive, ec);
      fs::remove(signature, ec);
      return "io_error";
    }
    patch_store::prune_version_folder(version_folder, c.expected.patch_id);
    patch_store::remove_other_version_folders(c.patches_folder, c.target.app_version);
  }
  // Runs after the lock scope has closed, because a refresh that reaches verify_installed_patch
  // would take the same lock.
  if (c.refresh) c.refresh();
  return std::nullopt;
}

}  // namespace patch_install
