// The set tools of the AI clients: `build_set` orders the analysed tracks
// into one to three alternative harmonic sets through the set builder and
// keeps each for `export_set`, which writes a kept set to a DJ program or a
// playlist file in a folder the DJ chose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"

namespace set_tools {

inline constexpr std::size_t kKeptSets = 16;
// `export_set` writes only inside the home folder or a folder the DJ chose
// in the window (a music folder scanned or analysed there, or an export
// folder); the refusal names those, and no folder that an AI client names.
inline constexpr std::string_view kDestinationOutsideDjFolders =
    "`destination` debe ser una carpeta dentro de tu carpeta de usuario o de una carpeta que elegiste en la ventana "
    "de Zelto Key (una carpeta de música que analizaste o una carpeta a la que exportaste).";

// A destination that steps up with "..": refused as such, whatever folder it
// would end in.
inline constexpr std::string_view kDestinationParentStep =
    "`destination` no puede contener \"..\": escribe la ruta completa de la carpeta, sin pasos a la carpeta de "
    "arriba.";

struct SetOptions {
  std::optional<std::string> bpm_tolerance, modulation_type, order_signal;
  std::optional<float> max_energy_drop;
  bool exclude_outliers = false;
  std::optional<bool> crowd_psychology;
};
SetOptions parse_set_options(const nlohmann::json& arguments);
// The builder's configuration, camel-case keys.
nlohmann::json set_config_from_options(const SetOptions& options);
// One set's description for the AI client (without option, settings, groups).
nlohmann::json set_option_summary(const std::string& set_id, const nlohmann::json& built);
// Runs of neighbouring tracks that may swap places.
nlohmann::json interchangeable_groups(const nlohmann::json& ordered, const SetOptions& options);

void keep_built_set(const std::string& set_id, const nlohmann::json& ordered);
std::optional<nlohmann::json> find_kept_set(const std::string& set_id);
void reset_store_for_tests();

nlohmann::json build_set_tool(app_handle::AppHandle& app, const nlohmann::json& arguments, const std::string& who);
nlohmann::json export_set_tool(app_handle::AppHandle& app, const nlohmann::json& arguments, const std::string& who);

}  // namespace set_tools
