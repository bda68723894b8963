/*
 * Connects the shell to the engine layer by filling the service hooks and the dispatcher's command
 * table. Each command reads its arguments from a JSON object, passes them to the module that does
 * the work and returns that module's answer as JSON. Missing or wrongly typed arguments make the
 * JSON accessors throw before the work is called.
 */
#include "engine_bindings.hpp"

#include "core/textfmt.hpp"
#include "engine_process/danceability_cache.hpp"
#include "engine_process/engine_jobs.hpp"
#include "engine_process/engine_launch.hpp"
#include "engine_process/engine_location.hpp"
#include "engine_process/folder_scan.hpp"
#include "engine_process/preview_store.hpp"
#include "engine_process/results_csv.hpp"
#include "engine_process/set_commands.hpp"
#include "engine_process/waveform_cache.hpp"
#include "shell/dispatcher.hpp"
#include "shell/service_hooks.hpp"

namespace engine_bindings {

using Json = nlohmann::json;
using app_handle::AppHandle;

namespace {

// For required arguments: at throws on a missing key and get on a value that is not a string, so a
// missing argument is not taken for an empty text.
std::string text(const Json& args, const char* key) { return args.at(key).get<std::string>(); }

}  // namespace

void register_engine_services() {
  service_hooks::update([](service_hooks::Hooks& h) {
    h.kill_registered_children = [] { engine_launch::kill_registered_children(); };
    h.locate_engine_program = [](AppHandle& app) { return engine_location::locate_engine_program(app); };
  });
  auto& b = dispatcher::bindings();
  b.set("scan_folder", [](AppHandle&, const Json& a) -> Json {
    // A missing "recursive" counts as false.
    return folder_scan::scan_folder(text(a, "folder"), a.value("recursive", false));
  });
  b.set("analyze_catalog", [](AppHandle& app, const Json& a) -> Json {
    return set_commands::analyze_catalog(app, text(a, "tracksJson"));
  });
  b.set("preview_set", [](AppHandle& app, const Json& a) -> Json {
    std::optional<set_commands::VexloModeConfig> config;
    // A config of JSON null is present all the same and goes to parse_config; just a missing key
    // leaves the optional empty.
    if (a.contains("config")) config = set_commands::parse_config(a.at("config"));
    return set_commands::preview_set(app, text(a, "tracksJson"), text(a, "mode"), config);
  });
  // The complete result kept under a preview id, as JSON text {result}.
  b.set("get_set_preview_result", [](AppHandle&, const Json& a) -> Json {
    return textfmt::dump_json(Json{{"result", preview_store::stored_set_result(text(a, "previewId"))}},
                              textfmt::kCompactStyle);
  });
  b.set("export_set", [](AppHandle& app, const Json& a) -> Json {
    return set_commands::export_set(app, text(a, "tracksJson"), text(a, "format"), text(a, "name"), text(a, "folder"));
  });
  b.set("get_waveform", [](AppHandle& app, const Json& a) -> Json {
    std::optional<std::uint64_t> points;
    // Without the key get_waveform receives an empty optional, while a null makes get throw.
    if (a.contains("points")) points = a.at("points").get<std::uint64_t>();
    return waveform_cache::get_waveform(app, text(a, "audioPath"), points);
  });
  b.set("compute_danceability", [](AppHandle& app, const Json& a) -> Json {
    // The answer is one JSON string that holds the map as text, so the receiver has to parse it.
    return danceability_cache::scores_json(
        danceability_cache::danceability_for_paths(app, a.at("paths").get<std::vector<std::string>>()));
  });
  b.set("export_analysis_results", [](AppHandle& app, const Json& a) -> Json {
    // If the data folder cannot be had, the export is still called, with an empty path.
    return results_csv::export_analysis_results(text(a, "folder"), text(a, "name"), text(a, "csv"),
                                                engine_jobs::data_dir_or_empty(app));
  });
}

}  // namespace engine_bindings
