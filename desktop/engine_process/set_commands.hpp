// The set commands that run short engine jobs: `preview_set` (the engine's
// `build` over the analysed tracks, answered as a preview and kept in the
// preview store), `export_set` (the engine's `export` to a playlist file or
// a DJ program's library, after checking the name, format and folder) and
// `analyze_catalog` (the engine's catalogue statistics, passed through).
// The AI tools run the same operations with their own arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "shell/app_handle.hpp"
#include "shell/own_folders.hpp"

namespace set_commands {

// A command failure; what() is the command's error text.
class CommandError : public errors::Error {
 public:
  explicit CommandError(const std::string& text) : errors::Error(text) {}
  CommandError(const std::string& code, const std::string& text) : errors::Error(code, text) {}
};

// The set configuration: every field optional; only given fields become
// engine options.
struct VexloModeConfig {
  std::optional<std::uint32_t> zoneLimit;
  std::optional<std::string> bpmTolerance;
  std::optional<std::string> modulationType;
  std::optional<float> maxEnergyDrop;
  std::optional<bool> excludeOutliers;
  std::optional<bool> useCrowdPsychology;
  std::optional<std::string> orderSignal;
};

// Reads the record from its JSON object (or the array of its seven values
// in declaration order); absent and null fields stay unset. Throws
// CommandError with the command layer's argument text for a wrong type.
VexloModeConfig parse_config(const nlohmann::json& value);

// The engine options of a configuration, in the engine's fixed order.
std::vector<std::string> config_arguments(const VexloModeConfig& config);

// The `tracksJson` argument of `command` ("preview_set", "export_set",
// "analyze_catalog") read as outside JSON: the one nesting limit, an array or
// an object, and no track (in the array, or in the object's "tracks" or
// "ordered") whose `path` holds a NUL. The engine then gets these bytes
// unchanged. Throws CommandError "invalid_args" with the command layer's
// argument text ("invalid args `tracksJson` for command `…`: <reason>"):
// the caller's bad input, never an engine failure.
nlohmann::json read_tracks_json(std::string_view command, std::string_view tracks_json);

// The set settings with fixed choices, as the engine's `build` takes them.
inline constexpr std::string_view kSetModes[] = {"warmup", "full", "peak", "closing", "libre"};
inline constexpr std::string_view kBpmTolerances[] = {"strict", "normal", "flexible"};
inline constexpr std::string_view kModulationTypes[] = {"soft", "moderate", "drastic"};

// The one check of the settings with fixed choices before any engine runs:
// `mode`, then the configuration's `bpmTolerance` and `modulationType` when
// given, each compared exactly with its choices. Throws CommandError
// "invalid_args" in the command layer's words ("invalid args `mode` for
// command `…`: unknown variant `…`, expected one of `warmup`, …"; a field of
// the configuration is named as `config.bpmTolerance`). `orderSignal` is not
// refused: a text outside its choices passes no option (config_arguments).
void check_set_choices(std::string_view command, std::string_view mode, const std::optional<VexloModeConfig>& config);

// The track count of the tracks JSON (an array, or an object whose `tracks`
// is an array), or nothing.
std::optional<std::uint64_t> count_tracks(std::string_view tracks_json);

// The float as the shortest decimal that reads back to it, no ".0".
std::string float_text(float value);

// The preview reply as compact JSON text. Throws CommandError.
std::string preview_set(app_handle::AppHandle& app, const std::string& tracks_json, const std::string& mode,
                        const std::optional<VexloModeConfig>& config);

inline constexpr std::string_view kUnsupportedFormat = "Formato de exportación no admitido.";
inline constexpr std::string_view kInvalidName =
    "Nombre de exportación no válido: usa un título sin rutas ni caracteres reservados (máximo 120 caracteres y 180 "
    "bytes UTF-8).";
inline constexpr std::string_view kNeedsAbsoluteFolder = "Elige una carpeta de destino con ruta absoluta.";
inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxNameBytes = 180;

// Nothing for a usable export name, else the message for the user.
std::optional<std::string> validate_export_name(std::string_view name, std::string_view format);

// The engine's answer as text. Throws CommandError.
std::string export_set(app_handle::AppHandle& app, const std::string& tracks_json, const std::string& format,
                       const std::string& name, const std::string& folder);
// The engine's descriptor of a destination handed to it open (`export --folder-fd`).
inline constexpr int kHandedFolderFd = 3;
// The same into a destination its caller reached through handles (an AI
// client's): judged on the folder held, which the engine gets open and
// writes into; nothing stood there yet: no folder found there later is
// written into.
std::string export_set(app_handle::AppHandle& app, const std::string& tracks_json, const std::string& format,
                       const std::string& name, const own_folders::Reached& destination);

// The engine's statistics as trimmed text. Throws CommandError.
std::string analyze_catalog(app_handle::AppHandle& app, const std::string& tracks_json);

}  // namespace set_commands
