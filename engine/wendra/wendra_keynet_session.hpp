// The ONNX Runtime side of the key network: one inference session per
// checkpoint file, on the CPU execution provider alone. The checkpoint is
// opened from its path so that its weights file (external data beside it)
// is found by the runtime.
#pragma once

#include <filesystem>
#include <memory>

#include "wendra/wendra_keynet.hpp"

namespace wendra_keynet {

// Opens `path` with `threads` intra-operation threads (0: the runtime's
// choice) through the engine's one runtime loader; its failures
// (onnx_runtime::OnnxError) reach the caller unchanged.
std::unique_ptr<Session> open_onnx_session(const std::filesystem::path& path, int threads);

}  // namespace wendra_keynet
