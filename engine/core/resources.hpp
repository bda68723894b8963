// Where the engine finds its shipped files at run time. An installed engine
// keeps its own beside its program (`zelto_key_core/models`, the ONNX Runtime
// library); the application's resources folder, which holds the frozen
// engine under `binaries/dist`, also holds `tools/ffmpeg` and the
// application's `models` (the categorical model). A development build falls
// back to the source tree and the set-up script's folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace resources {

// The categorical engine's default model folder, in the application's
// models folder (not the engine's core folder).
inline constexpr std::string_view kCategoricalModelFolder = "categorical-r11";

// Folder of the running program.
std::filesystem::path program_dir();

// The core folder of an engine program that lives in `program_dir`:
// `_internal/zelto_key_core` there (a frozen engine's layout), else
// `zelto_key_core` there, else the source tree's
// `resources/binaries/zelto_key_core` (a development build). The engine finds
// its own models with it, and the desktop program finds the digests of the
// engine's default models with it, so both read the same files.
std::filesystem::path core_dir_of(const std::filesystem::path& program_dir);

// The running engine's core folder: core_dir_of(program_dir()).
std::filesystem::path core_dir();

// `<core dir>/models`: the engine's own models.
std::filesystem::path models_dir();

// The application's resources folder of an engine program that lives in
// `program_dir`: three levels up from a frozen engine
// (`<resources>/binaries/dist/<engine folder>`), else the source tree's
// `resources` (a development build).
std::filesystem::path resource_dir_of(const std::filesystem::path& program_dir);

// The running engine's resources folder: resource_dir_of(program_dir()).
std::filesystem::path resource_dir();

// `models` in the resources folder `resource_dir`, beside `binaries`: the
// application's models. The desktop program passes its own resources folder.
std::filesystem::path app_models_dir(const std::filesystem::path& resource_dir);

// The default categorical model folder of the resources folder
// `resource_dir`: kCategoricalModelFolder in its app_models_dir.
std::filesystem::path categorical_model_dir(const std::filesystem::path& resource_dir);

// The ONNX Runtime library: `<program dir>/libonnxruntime.so.1` when it
// exists, else the one the set-up script unpacked.
std::filesystem::path onnxruntime_library();

}  // namespace resources
