// The desktop side of the DJ-program connectors: the connector status probe
// (`probe_dj_connectors`) and the DJ playlist listing (`list_dj_playlists`),
// each one engine job on a request file, with the connector patch fallback
// they share: a patched run that fails, or that reports as broken a program
// the built-in connectors read fine, is repeated without the patch, and the
// patch is marked bad. Request files are private (see engine_link).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"

namespace connector_jobs {

// A job's outcome: its records, or an error code.
using Outcome = std::variant<std::vector<nlohmann::json>, std::string>;
using Job = std::function<Outcome(const std::optional<std::filesystem::path>& patch_dir)>;

// Splits an engine's output into lines and parses each as one JSON value;
// nothing when a line (a blank one included) is not JSON.
std::optional<std::vector<nlohmann::json>> read_engine_json_lines(std::string_view text);

struct BrandFlag {
  std::string brand;
  bool error = false;
};
std::vector<BrandFlag> brand_error_flags(const std::vector<nlohmann::json>& records);

std::string patch_failure_reason(const std::string& code);

Outcome run_with_patch_fallback(app_handle::AppHandle& app, const Job& job);

// The two commands' bodies: the reply text, or throws errors::Error.
std::string probe_dj_connectors(app_handle::AppHandle& app, const nlohmann::json& bound);
std::string run_list_dj_playlists(app_handle::AppHandle& app, const std::vector<std::string>& brands);

}  // namespace connector_jobs
