#include "connectors/patch_store.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "connectors/connector_files.hpp"
#include "connectors/patch_reverify.hpp"
#include "context/app_config.hpp"
#include "core/patch_archive.hpp"
#include "core/patch_ids.hpp"
#include "core/textfmt.hpp"
#include "support/diagnostics_log.hpp"
#include "support/private_files.hpp"

namespace patch_store {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::mutex g_key_mu;
std::optional<std::optional<std::string>> g_key_override;

struct Slot {
  std::mutex mu;
  bool loaded = false;
  std::optional<ActiveConnectorPatch> patch;
  std::function<void(const std::optional<ActiveConnectorPatch>&)> listener;
};

Slot& slot() {
  // Never destroyed: the program's threads may still reach it once its
  // exit has begun destroying static objects.
  static Slot& s = *new Slot;
  return s;
}

void notify(const std::optional<ActiveConnectorPatch>& patch) {
  std::function<void(const std::optional<ActiveConnectorPatch>&)> listener;
  {
    std::lock_guard lock(slot().mu);
    listener = slot().listener;
  }
  if (listener) listener(patch);
}

std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::mutex& connector_patch_lock() {
  static std::mutex mu;
  return mu;
}

std::optional<fs::path> connector_patches_dir(app_handle::AppHandle& app) {
  try {
    return app.app_data_dir() / kPatchesFolderName;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<patch_ids::PatchTarget> current_patch_target() {
  try {
    return patch_ids::patch_target_for(app_config::embedded().version);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> patch_public_key() {
  {
    std::lock_guard lock(g_key_mu);
    if (g_key_override) return *g_key_override;
  }
  static const std::optional<std::string> key = app_config::signing_public_key();
  return key;
}

ScopedPatchKey::ScopedPatchKey(std::optional<std::string> key) {
  std::lock_guard lock(g_key_mu);
  previous_ = g_key_override;
  g_key_override = std::move(key);
}

ScopedPatchKey::~ScopedPatchKey() {
  std::lock_guard lock(g_key_mu);
  g_key_override = previous_ ? *previous_ : std::optional<std::optional<std::string>>();
}

// ---- Files ---------------------------------------------------------------------

std::optional<std::error_code> write_json_atomic(const fs::path& folder, std::string_view name,
                                                 const nlohmann::ordered_json& value) {
  if (private_files::ensure_dir(folder)) return std::error_code(errno ? errno : EPERM, std::generic_category());
  return connector_files::write_file_atomic(folder / name, textfmt::dump_json(value, textfmt::kCompactStyle));
}

std::optional<std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes) {
  return connector_files::write_file_atomic(path, bytes);
}

std::vector<std::string> read_bad_patch_ids(const fs::path& root, std::string_view app_version) {
  std::vector<std::string> ids;
  const auto doc = connector_files::read_small_json_file(root / app_version / kBadFile);
  if (!doc || !doc->is_object()) return ids;
  if (auto list = doc->find("patch_ids"); list != doc->end() && list->is_array()) {
    for (const Json& item : *list)
      if (item.is_string()) ids.push_back(item.get<std::string>());
  } else if (auto one = doc->find("patch_id"); one != doc->end() && one->is_string()) {
    ids.push_back(one->get<std::string>());
  }
  return ids;
}

std::uint64_t read_max_seq(const fs::path& root, std::string_view app_version) {
  const auto doc = connector_files::read_small_json_file(root / app_version / kMaxSeqFile);
  if (!doc || !doc->is_object()) return 0;
  return unsigned_member(*doc, "seq").value_or(0);
}

std::optional<ActivePatchRecord> read_active_patch_record(const fs::path& root, const patch_ids::PatchTarget& target) {
  const auto doc = connector_files::read_small_json_file(root / target.app_version / kActiveFile);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = doc->find("patch_id");
  const auto seq = unsigned_member(*doc, "seq");
  if (id == doc->end() || !id->is_string() || !seq) return std::nullopt;
  const auto match = patch_ids::patch_id_matches_target(id->get<std::string>(), target);
  if (!match.matches || match.seq != *seq) return std::nullopt;
  return ActivePatchRecord{id->get<std::string>(), *seq};
}

std::optional<std::error_code> write_max_seq(const fs::path& version_folder, std::uint64_t seq) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["seq"] = seq;
  return write_json_atomic(version_folder, kMaxSeqFile, doc);
}

std::optional<std::error_code> write_active_record(const fs::path& version_folder, const std::string& patch_id,
                                                   std::uint64_t seq) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["patch_id"] = patch_id;
  doc["seq"] = seq;
  return write_json_atomic(version_folder, kActiveFile, doc);
}

namespace {

// What the program puts in a version folder besides its state files: a
// patch's folder, archive and signature (by the patch's id), and the
// temporaries they are written under (".tmp" and 6 letters or digits).
bool is_installed_entry(std::string_view name) {
  for (const std::string_view suffix : {std::string_view(".zip.sig"), std::string_view(".zip"), std::string_view()})
    if (name.ends_with(suffix) && patch_ids::parse_patch_id(name.substr(0, name.size() - suffix.size()))) return true;
  return private_files::is_temporary_name(name);
}

// A staging folder (patch_install::create_staging_folder): "staging-" and a number.
bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || name.size() == kStagingPrefix.size()) return false;
  name.remove_prefix(kStagingPrefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Longer than an install leaves its staging folder unchanged (the archive's
// extraction, then the engine's self-check): one older is a leftover.
constexpr auto kStagingMaxAge = std::chrono::hours(1);

}  // namespace

void prune_version_folder(const fs::path& version_folder, const std::optional<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(version_folder, ec), end;
  if (ec) return;
  std::vector<fs::path> doomed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_installed_entry(name)) continue;  // the state files, and anything not the program's
    if (keep && (name == *keep || name == *keep + ".zip" || name == *keep + ".zip.sig")) continue;
    doomed.push_back(it->path());
  }
  // Housekeeping: no link followed; what cannot be removed is left and said once.
  for (const auto& p : doomed) private_files::remove_leftover(p);
}

void remove_other_version_folders(const fs::path& root, std::string_view app_version) {
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return;
  std::vector<fs::path> doomed;
  const auto now = fs::file_time_type::clock::now();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (fs::symlink_status(it->path(), type_ec).type() != fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    if (patch_ids::parse_version_triplet(name) ? name == app_version : !is_staging_name(name)) continue;
    // A staging folder an install still fills (of another instance of the
    // program) is left to it.
    if (is_staging_name(name)) {
      const auto changed = fs::last_write_time(it->path(), type_ec);
      if (type_ec || changed > now || now - changed <= kStagingMaxAge) continue;
    }
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) private_files::remove_leftover(p);
}

// ---- The active-patch slot -----------------------------------------------------

std::optional<ActiveConnectorPatch> load_active_connector_patch(app_handle::AppHandle& app) {
  const auto root = connector_patches_dir(app);
  const auto target = current_patch_target();
  if (!root || !target) return std::nullopt;
  const auto key = patch_public_key();
  if (!key) return std::nullopt;
  return patch_reverify::verify_installed_patch(*root, *target, key);
}

void refresh_active_connector_patch(app_handle::AppHandle& app) {
  auto loaded = load_active_connector_patch(app);
  {
    std::lock_guard lock(slot().mu);
    slot().patch = loaded;
    slot().loaded = true;
  }
  notify(loaded);
}

std::optional<ActiveConnectorPatch> current_connector_patch(app_handle::AppHandle& app) {
  std::lock_guard lock(slot().mu);
  if (!slot().loaded) {
    slot().patch = load_active_connector_patch(app);
    slot().loaded = true;
  }
  return slot().patch;
}

void mark_connector_patch_bad(app_handle::AppHandle& app, const ActiveConnectorPatch& patch, const std::string& reason) {
  const auto root = connector_patches_dir(app);
  const auto target = current_patch_target();
  if (root && target) {
    std::lock_guard lock(connector_patch_lock());
    auto ids = read_bad_patch_ids(*root, target->app_version);
    ids.erase(std::remove(ids.begin(), ids.end(), patch.patch_id), ids.end());
    ids.push_back(patch.patch_id);
    while (ids.size() > kMaxBadIds) ids.erase(ids.begin());
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["patch_id"] = patch.patch_id;
    doc["patch_ids"] = ids;
    const fs::path version_folder = *root / target->app_version;
    if (!write_json_atomic(version_folder, kBadFile, doc)) {
      const auto record = read_active_patch_record(*root, *target);
      if (record && record->patch_id == patch.patch_id) {
        std::error_code ec;
        fs::remove(version_folder / kActiveFile, ec);
        prune_version_folder(version_folder, std::nullopt);
      }
    }
  }
  refresh_active_connector_patch(app);
  std::optional<ActiveConnectorPatch> after;
  {
    std::lock_guard lock(slot().mu);
    if (slot().patch && slot().patch->patch_id == patch.patch_id) slot().patch.reset();
    after = slot().patch;
  }
  notify(after);
  Json details = {{"result", "marked_bad"}, {"reason", reason}, {"patch_id", patch.patch_id}, {"seq", patch.seq}};
  try {
    diagnostics_log::record_diagnostic_event(app.app_data_dir(), "connector", "connector_patch_result", &details);
  } catch (const std::exception&) {
  }
}

std::optional<ActiveConnectorPatch> loaded_connector_patch() {
  std::lock_guard lock(slot().mu);
  return slot().patch;
}

void set_slot_listener(std::function<void(const std::optional<ActiveConnectorPatch>&)> listener) {
  std::lock_guard lock(slot().mu);
  slot().listener = std::move(listener);
}

void reset_slot_for_tests() {
  std::lock_guard lock(slot().mu);
  slot().loaded = false;
  slot().patch.reset();
}

}  // namespace patch_store
