// What the analysis and sources commands take from subsystems built apart
// from them, entered here by those subsystems (read at each call under a
// lock, replaced for the length of a test by ScopedHooks): the active
// connector patch and marking it bad (connector maintenance), and the AI
// job that a run of an AI tool advances (AI client integration). A hook
// left empty means that service is absent: no patch is active, and progress
// of an AI tool's run reaches no AI job. Also the small helpers every step
// uses to write diagnostics and to send events to the pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/binding_slot.hpp"
#include "shell/app_handle.hpp"

namespace analysis_hooks {

struct ActivePatch {
  std::string patch_id;
  std::filesystem::path folder;
  std::uint64_t seq = 0;
};

struct Hooks {
  std::function<std::optional<ActivePatch>(app_handle::AppHandle&)> active_patch;
  std::function<void(app_handle::AppHandle&, const ActivePatch&, const std::string& reason)> mark_patch_bad;
  // Advances AI job `id` with one forwarded payload (and publishes it).
  std::function<void(app_handle::AppHandle&, std::uint64_t id, const nlohmann::json& payload)> update_ai_job;
};

// The table the hooks live in.
binding_slot::Slot<Hooks>& table();
Hooks current();
void update(const std::function<void(Hooks&)>& change);

using ScopedHooks = binding_slot::ScopedChange<Hooks, table>;

std::optional<ActivePatch> active_patch(app_handle::AppHandle& app);
void mark_patch_bad(app_handle::AppHandle& app, const ActivePatch& patch, const std::string& reason);

// The application data folder, or empty when it cannot be named.
std::filesystem::path data_dir(app_handle::AppHandle& app);
// A diagnostics event of category "analysis"; never fails.
void record_event(app_handle::AppHandle& app, const char* event, const nlohmann::json& details);
// A usage event (kind "usage") for the usage statistics, queued only under
// the DJ's consent; never fails.
void record_usage(app_handle::AppHandle& app, const char* name, const nlohmann::json& properties);
// An application event whose payload is a JSON text; never fails.
void emit_text(app_handle::AppHandle& app, const char* event, const std::string& text);

}  // namespace analysis_hooks
