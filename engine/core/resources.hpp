// Where the engine finds its shipped files at run time. An installed engine
// keeps them beside its program (`zelto_key_core/models`, the ONNX Runtime
// library); a development build falls back to the source tree and the
// set-up script's folder.
#pragma once

#include <filesystem>

namespace resources {

// Folder of the running program.
std::filesystem::path program_dir();

// The core folder of an engine program that lives in `program_dir`:
// `_internal/zelto_key_core` there (a frozen engine's layout), else
// `zelto_key_core` there, else the source tree's
// `resources/binaries/zelto_key_core` (a development build). The engine finds
// its own models with it, and the desktop program finds the engine's models
// (the categorical model among them) with it, so both read the same files.
std::filesystem::path core_dir_of(const std::filesystem::path& program_dir);

// The running engine's core folder: core_dir_of(program_dir()).
std::filesystem::path core_dir();

// `<core dir>/models`.
std::filesystem::path models_dir();

// The ONNX Runtime library: `<program dir>/libonnxruntime.so.1` when it
// exists, else the one the set-up script unpacked.
std::filesystem::path onnxruntime_library();

}  // namespace resources
