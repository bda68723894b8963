/*
 * Turns the service's answer about a patch into a single outcome. check_for_patch has the manifest
 * validated, compares it with the bad list, the sequence floor and the installed patch, and only
 * then downloads, verifies and installs; revoke takes over when the service has no patch.
 * run_connector_patch_check supplies the real transport, self-check and key, then writes the
 * result into a mutex-guarded text that last_patch_result copies out. Downloaded bytes reach
 * installation only after size, digest and signature hold, in that order.
 */
#include "connectors/patch_check.hpp"

#include <algorithm>
#include <mutex>

#include "connectors/connector_files.hpp"
#include "connectors/patch_reverify.hpp"
#include "connectors/patch_store.hpp"
#include "core/digest.hpp"
#include "support/diagnostics_log.hpp"

namespace patch_check {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::mutex g_result_mu;
std::string g_result;

PatchCheckOutcome rejected(std::string reason, std::optional<std::string> id = std::nullopt,
                           std::optional<std::uint64_t> seq = std::nullopt) {
  return {"rejected", std::move(reason), std::move(id), seq};
}

// Returns a pointer into the object, so it is valid only while the object lives unchanged. Null
// stands for an absent key, which lets callers test presence and type in one condition.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Built only at the end of check_manifest, so code holding one may rely on the id fitting the
// target, the digest's form and the size limits.
struct Manifest {
  std::string patch_id;
  std::uint64_t seq = 0;
  std::string sha256;
  std::uint64_t size = 0;
};

// The accepted manifest, or nothing.
std::optional<Manifest> check_manifest(const Json& m, const patch_ids::PatchTarget& target) {
  if (!m.is_object() || m.empty()) return std::nullopt;
  const Json* schema = member(m, "schema");
  if (!schema || !schema->is_string() || *schema != kManifestSchema) return std::nullopt;
  const Json* id = member(m, "patch_id");
  if (!id || !id->is_string()) return std::nullopt;
  const auto match = patch_ids::patch_id_matches_target(id->get<std::string>(), target);
  if (!match.matches) return std::nullopt;
  const Json* seq = member(m, "seq");
  if (!seq || !seq->is_number_unsigned()) return std::nullopt;
  // A wrong value sets this flag and checking continues, whereas a missing or mistyped member
  // returns at once. Both give the caller the same empty result.
  bool failing = false;
  auto text_is = [&](const char* key, const std::string& want) {
    const Json* v = member(m, key);
    return v && v->is_string() && *v == want;
  };
  // The manifest's number must equal the one obtained from the patch id; otherwise the roll-back
  // test could judge a different number than the id carries.
  if (seq->get<std::uint64_t>() != match.seq || !text_is("app_version", target.app_version) ||
      !text_is("platform", target.platform) || !text_is("arch", target.arch))
    failing = true;
  const Json* sha = member(m, "sha256");
  if (!sha || !sha->is_string()) return std::nullopt;
  const std::string digest = sha->get<std::string>();
  // The digest is later compared as text with the computed lower-case one, so upper-case hex is
  // refused here instead of surfacing as a mismatch after the download.
  if (digest.size() != 64 ||
      !std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    failing = true;
  const Json* size = member(m, "size");
  const Json* published = member(m, "published_at");
  const Json* zip_url = member(m, "zip_url");
  const Json* sig_url = member(m, "sig_url");
  // The manifest's paths must equal the ones built from the id. The download later builds them
  // again the same way and never follows a path taken from the manifest.
  const std::string base = std::string(kPatchPathPrefix) + id->get<std::string>();
  if (!size || !size->is_number_unsigned() || !published || !published->is_string() || !zip_url ||
      !zip_url->is_string() || *zip_url != base + ".zip" || !sig_url || !sig_url->is_string())
    return std::nullopt;
  const std::uint64_t n = size->get<std::uint64_t>();
  if (failing || n < 1 || n > patch_archive::kMaxArchiveBytes || *sig_url != base + ".sig") return std::nullopt;
  return Manifest{id->get<std::string>(), match.seq, digest, n};
}

// Reads the record before deleting the active file, because the outcome still has to name the
// patch. Reading, deleting and pruning share one hold of the patch lock, and refresh is called
// after it is released.
PatchCheckOutcome revoke(const PatchCheckContext& c) {
  std::optional<patch_store::ActivePatchRecord> record;
  bool had_active = false;
  {
    std::lock_guard lock(patch_store::connector_patch_lock());
    record = patch_store::read_active_patch_record(c.patches_folder, c.target);
    const fs::path version_folder = c.patches_folder / c.target.app_version;
    const fs::path active = version_folder / patch_store::kActiveFile;
    if (connector_files::exists_no_follow(active)) {
      std::error_code ec;
      // remove returns false without an error when the file has vanished meanwhile, so both
      // results are tested. On failure the pruning is skipped and the patch is not reported as
      // revoked.
      if (!fs::remove(active, ec) || ec) return rejected("io_error");
      had_active = true;
    }
    // Passing no id means no patch is kept. This also runs when there was no active file, so
    // leftover patch folders are cleared then too.
    patch_store::prune_version_folder(version_folder, std::nullopt);
  }
  if (!had_active) return {"none", std::nullopt, std::nullopt, std::nullopt};
  if (c.refresh) c.refresh();
  PatchCheckOutcome out{"revoked", std::nullopt, std::nullopt, std::nullopt};
  // The active file may exist without yielding a record; the outcome is then still revoked, only
  // without id and number.
  if (record) {
    out.patch_id = record->patch_id;
    out.seq = record->seq;
  }
  return out;
}

}  // namespace

std::string PatchCheckOutcome::slot_text() const { return result == "rejected" ? "rejected:" + reason.value_or("") : result; }

Json PatchCheckOutcome::details() const {
  Json d = {{"result", result}};
  if (reason) d["reason"] = *reason;
  if (patch_id) d["patch_id"] = *patch_id;
  if (seq) d["seq"] = *seq;
  return d;
}

PatchCheckOutcome check_for_patch(const PatchCheckContext& c) {
  try {
    patch_store::remove_other_version_folders(c.patches_folder, c.target.app_version);
    const auto reply = c.transport->fetch_patch_manifest(c.target);
    if (std::holds_alternative<patch_transport::NoPatch>(reply)) return revoke(c);
    if (const auto* failure = std::get_if<patch_transport::ManifestFailure>(&reply))
      return *failure == patch_transport::ManifestFailure::unreachable
                 ? PatchCheckOutcome{"offline", std::nullopt, std::nullopt, std::nullopt}
                 : rejected("manifest_invalid");
    const auto manifest = check_manifest(std::get<Json>(reply), c.target);
    if (!manifest) return rejected("manifest_invalid");
    const auto fail = [&](std::string reason) { return rejected(std::move(reason), manifest->patch_id, manifest->seq); };
    const auto bad = patch_store::read_bad_patch_ids(c.patches_folder, c.target.app_version);
    if (std::find(bad.begin(), bad.end(), manifest->patch_id) != bad.end()) return fail("marked_bad");
    // An equal number passes: with a floor of 5, patch 5 can be installed again after damage or
    // revocation, while 4 is refused.
    if (manifest->seq < patch_store::read_max_seq(c.patches_folder, c.target.app_version)) return fail("seq_rollback");
    // A matching id is not enough for up_to_date: the installed files must verify again. If they
    // don't, or there is no key, the check goes on to the download.
    if (c.public_key) {
      const auto active = patch_reverify::verify_installed_patch(c.patches_folder, c.target, c.public_key);
      if (active && active->patch_id == manifest->patch_id)
        return {"up_to_date", std::nullopt, manifest->patch_id, manifest->seq};
    }
    const std::string base = std::string(kPatchPathPrefix) + manifest->patch_id;
    // The bytes, or the failure's reason.
    struct Download {
      std::string bytes;
      std::optional<std::string> failure;
    };
    const auto download = [&](const std::string& path, std::size_t limit) {
      auto got = c.transport->download_patch_file(path, limit);
      if (auto* bytes = std::get_if<std::string>(&got)) return Download{std::move(*bytes), std::nullopt};
      return Download{{}, std::get<patch_transport::DownloadFailure>(got) == patch_transport::DownloadFailure::too_large
                              ? "too_large"
                              : "download_failed"};
    };
    const Download archive = download(base + ".zip", patch_archive::kMaxArchiveBytes);
    if (archive.failure) return fail(*archive.failure);
    const Download signature = download(base + ".sig", patch_archive::kMaxSignatureBytes);
    if (signature.failure) return fail(*signature.failure);
    const std::string& zip = archive.bytes;
    if (zip.size() != manifest->size) return fail("size_mismatch");
    if (digest::sha256_hex(zip) != manifest->sha256) return fail("sha256_mismatch");
    // A missing key counts as a bad signature. This test comes before the staging folder is
    // created, so unverified bytes are not written there.
    if (!c.public_key || !patch_archive::verify_patch_signature(zip, signature.bytes, *c.public_key))
      return fail("signature_invalid");
    std::error_code ec;
    const fs::path staging = patch_install::create_staging_folder(c.patches_folder, ec);
    if (ec) return fail("io_error");
    patch_install::InstallContext ic{{zip, signature.bytes}, staging, {manifest->patch_id, manifest->seq},
                                     c.patches_folder, c.target, c.selfcheck, c.refresh};
    // A returned code means failure. The staging folder is then removed, and an error while
    // removing it is ignored so that the installation's own code is reported.
    if (auto code = patch_install::install_connector_patch(ic)) {
      fs::remove_all(staging, ec);
      return fail(*code);
    }
    return {"installed", std::nullopt, manifest->patch_id, manifest->seq};
  } catch (const std::exception&) {
    // The manifest is out of scope here, so an exception's outcome carries no patch id or number.
    return rejected("io_error");
  }
}

std::string last_patch_result() {
  std::lock_guard lock(g_result_mu);
  return g_result;
}

void reset_last_result_for_tests() {
  std::lock_guard lock(g_result_mu);
  g_result.clear();
}

void run_connector_patch_check(app_handle::AppHandle& app) {
  const auto root = patch_store::connector_patches_dir(app);
  const auto target = patch_store::current_patch_target();
  if (!root || !target) return;
  patch_transport::HttpPatchTransport transport;
  PatchCheckContext c{*root,
                      *target,
                      &transport,
                      [&app](const patch_install::PatchBytes& bytes) { return patch_install::run_connector_selfcheck(app, bytes); },
                      [&app] { patch_store::refresh_active_connector_patch(app); },
                      patch_store::patch_public_key()};
  const PatchCheckOutcome outcome = check_for_patch(c);
  // Runs after every outcome, including offline and rejected, where check_for_patch may have
  // returned without calling refresh.
  patch_store::refresh_active_connector_patch(app);
  {
    std::lock_guard lock(g_result_mu);
    g_result = outcome.slot_text();
  }
  const Json details = outcome.details();
  // The outcome is already stored at this point, so a missing data folder or a failed log write
  // loses only the event.
  try {
    diagnostics_log::record_diagnostic_event(app.app_data_dir(), "connector", "connector_patch_result", &details);
  } catch (const std::exception&) {
  }
}

}  // namespace patch_check
