// The connector patch check, once per start of the application: asks the
// maker's service whether a patch is published for exactly this build,
// checks the manifest ("zelto.connector-patch-manifest@1") field by field,
// downloads the archive and its signature within their limits, verifies
// size, SHA-256 and signature, and hands a verified archive to installation;
// a "no patch" answer revokes the active patch of this version. Every run
// ends with one outcome, kept for the status command and logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "connectors/patch_install.hpp"
#include "connectors/patch_transport.hpp"
#include "core/patch_ids.hpp"
#include "shell/app_handle.hpp"

namespace patch_check {

inline constexpr std::string_view kManifestSchema = "zelto.connector-patch-manifest@1";
inline constexpr std::string_view kPatchPathPrefix = "/connectors/patch/";

struct PatchCheckContext {
  std::filesystem::path patches_folder;
  patch_ids::PatchTarget target;
  patch_transport::PatchTransport* transport = nullptr;
  patch_install::SelfcheckRunner selfcheck;
  std::function<void()> refresh;
  std::optional<std::string> public_key;
};

struct PatchCheckOutcome {
  std::string result;  // installed, up_to_date, revoked, none, offline, rejected
  std::optional<std::string> reason;  // exactly when rejected
  std::optional<std::string> patch_id;
  std::optional<std::uint64_t> seq;
  // "rejected:<reason>" or the result alone.
  std::string slot_text() const;
  // The diagnostics event's details.
  nlohmann::json details() const;
};

// Steps 2 to 7 of a check (everything but resolving the context and the
// finish); never throws.
PatchCheckOutcome check_for_patch(const PatchCheckContext& context);

// The outcome slot's text; empty until the first check ends.
std::string last_patch_result();
void reset_last_result_for_tests();

// The whole check for the application: resolves the context, runs it,
// refreshes the active patch, stores the outcome and records the event.
// Ends at once (nothing stored) without an application data folder or a
// plain three-part program version.
void run_connector_patch_check(app_handle::AppHandle& app);

}  // namespace patch_check
