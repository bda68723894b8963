// Where the engine finds its shipped files at run time. An installed engine
// keeps them beside its program (`zelto_key_core/models`, the ONNX Runtime
// library); a development build falls back to the source tree and the
// set-up script's folder.
#pragma once

#include <filesystem>

namespace resources {

// Folder of the running program.
std::filesystem::path program_dir();

// The engine's core folder: `<program dir>/zelto_key_core` when it exists,
// else the source tree's `resources/binaries/zelto_key_core`.
std::filesystem::path core_dir();

// `<core dir>/models`.
std::filesystem::path models_dir();

// The ONNX Runtime library: `<program dir>/libonnxruntime.so.1` when it
// exists, else the one the set-up script unpacked.
std::filesystem::path onnxruntime_library();

}  // namespace resources
