// The one ONNX Runtime loader of the engine, shared by every network it runs
// (the key network, the second engine's checkpoints, the categorical model).
//
// The runtime library is opened with dlopen from beside the program (see
// core/resources) only when the first session is made, so a missing or
// unusable runtime is an ordinary failure of that session, never a start-up
// crash. One runtime environment serves every session for the life of the
// process. Sessions are made from model bytes or from a model file; a file
// may keep its weights in ONNX external data beside it (`<name>.data`), which
// the runtime finds relative to the file's folder.
//
// Every failure is an OnnxError carrying one of the kinds below; callers
// turn them into their own documented errors and keep their own session
// caches. No ONNX Runtime header is needed to use this one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.hpp"

namespace onnx_runtime {

inline constexpr int DEFAULT_INTRA_OP_THREADS = 2;
// A dimension that a TensorSpec accepts at any size, and the size the
// runtime reports for a dimension the model leaves free.
inline constexpr int64_t ANY_DIM = -1;

// Failure kinds.
inline constexpr std::string_view kRuntimeMissing = "runtime_missing";        // the library cannot be opened
inline constexpr std::string_view kRuntimeUnusable = "runtime_unusable";      // wrong API version, no environment
inline constexpr std::string_view kModelUnreadable = "model_unreadable";      // the model file cannot be read
inline constexpr std::string_view kModelInvalid = "model_invalid";            // the runtime refuses the model
inline constexpr std::string_view kSignatureMismatch = "signature_mismatch";  // inputs/outputs not as required
inline constexpr std::string_view kRunFailed = "run_failed";                  // an inference run failed
inline constexpr std::string_view kRunTimedOut = "run_timed_out";             // a run passed its time limit

class OnnxError : public errors::Error {
 public:
  OnnxError(std::string_view kind, std::string message) : errors::Error(std::string(kind), std::move(message)) {}
  const std::string& kind() const noexcept { return code(); }
};

enum class ElementType { kFloat, kDouble, kInt64, kInt32, kOther };

std::string_view element_type_name(ElementType type);

// One input or output of a loaded model.
struct TensorInfo {
  std::string name;
  bool is_tensor = false;  // false for sequences and maps
  ElementType type = ElementType::kOther;
  std::vector<int64_t> shape;  // ANY_DIM where the model leaves a size free
};

// What a caller needs of one input or output. A model dimension that is
// free satisfies any required size; a fixed one must equal the required
// size unless that is ANY_DIM. The rank must always match.
struct TensorSpec {
  std::string name;
  ElementType type = ElementType::kFloat;
  std::vector<int64_t> shape;
};

// Input data for a run; the buffers belong to the caller and must hold
// exactly the product of `shape` elements.
struct Input {
  std::string name;
  std::vector<int64_t> shape;
  std::variant<std::span<const float>, std::span<const double>, std::span<const int64_t>> data;
};

// One output of a run. Numeric tensors are copied out as doubles (int64
// values beyond 2^53 lose precision); any other output has no values.
struct Output {
  std::string name;
  bool is_tensor = false;
  ElementType type = ElementType::kOther;
  std::vector<int64_t> shape;
  std::vector<double> values;
};

struct SessionOptions {
  int intra_op_threads = DEFAULT_INTRA_OP_THREADS;
  int inter_op_threads = 0;  // 0: the runtime's default
};

// Inside a worker process the engine's parallelism comes from its several
// workers: sessions opened while this is on use one intra-op and one
// inter-op thread whatever their options ask, so that the workers do not
// over-book the cores. Process-wide; off by default.
void set_single_threaded_sessions(bool on) noexcept;
// The intra-op thread count a session opened now gets for `requested`
// (0 meaning the runtime's default, one per core).
int effective_intra_op_threads(int requested) noexcept;

class Session {
 public:
  // Throws OnnxError: kRuntimeMissing or kRuntimeUnusable when the runtime
  // cannot be loaded, kModelInvalid when it refuses the model,
  // kModelUnreadable (from_file only) when the file is not a readable
  // regular file.
  static std::shared_ptr<const Session> from_bytes(std::string_view bytes, const SessionOptions& options = {});
  static std::shared_ptr<const Session> from_file(const std::filesystem::path& file,
                                                  const SessionOptions& options = {});

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<TensorInfo>& inputs() const;
  const std::vector<TensorInfo>& outputs() const;

  // Checks the input or output at `position` against `required`; throws
  // kSignatureMismatch naming what differs.
  void require_input(std::size_t position, const TensorSpec& required) const;
  void require_output(std::size_t position, const TensorSpec& required) const;

  // The model's custom metadata map, and one value of it.
  const std::map<std::string, std::string>& metadata() const;
  std::optional<std::string> metadata(std::string_view key) const;

  // Runs the model once and returns the requested outputs in the order asked
  // (every output, in the model's order, when `output_names` is empty). A
  // run still going after `time_limit` is terminated. Throws kRunFailed
  // (bad inputs included) or kRunTimedOut. Safe to call from several threads.
  std::vector<Output> run(std::span<const Input> inputs, std::chrono::milliseconds time_limit,
                          std::span<const std::string> output_names = {}) const;

  struct Impl;  // the runtime's session and its descriptions

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The whole of a model file, for callers that take a digest of the very
// bytes a session is made from. Throws kModelUnreadable.
std::string read_model_bytes(const std::filesystem::path& file);

// Loads the runtime now if it is not loaded yet. Throws kRuntimeMissing or
// kRuntimeUnusable; a failure is not remembered, so a later call tries again.
void load_runtime();

namespace testing {
// Points the loader at another runtime library file while no runtime is
// loaded yet (tests of a missing runtime run in a fresh process).
class ScopedRuntimeLibrary {
 public:
  explicit ScopedRuntimeLibrary(std::filesystem::path library);
  ~ScopedRuntimeLibrary();
  ScopedRuntimeLibrary(const ScopedRuntimeLibrary&) = delete;
  ScopedRuntimeLibrary& operator=(const ScopedRuntimeLibrary&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};
}  // namespace testing

}  // namespace onnx_runtime
