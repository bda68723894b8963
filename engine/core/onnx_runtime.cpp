/*
 * Opens the ONNX Runtime library on first use, builds sessions on it and runs them with a time
 * limit. runtime() loads the library and its environment once, under a mutex, and each session
 * keeps a shared reference to the result. make_session() turns options into runtime settings, has
 * the runtime build the model, then copies names, types, shapes and metadata into Session::Impl,
 * which the checks and accessors read afterwards. Session::run() wraps the caller's buffers as
 * tensors, lets a Watchdog thread end a run that overstays, and copies the outputs out as doubles.
 * Runtime exceptions met while loading, building or running become OnnxError kinds.
 */
#include "core/onnx_runtime.hpp"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <atomic>
#include <thread>

#include <onnxruntime_cxx_api.h>

#include "core/resources.hpp"

namespace onnx_runtime {

namespace fs = std::filesystem;

// ---- The runtime --------------------------------------------------------------

// The library stays loaded for the life of the process and one environment
// serves every session. Named outside the anonymous namespace, since
// Session::Impl holds one.
struct Runtime {
  // Filled by runtime() before the object is published, so a session never meets a null
  // environment.
  std::unique_ptr<Ort::Env> env;
};

namespace {

// The runtime's own telemetry (a device id and an event database under
// ~/.cache/Microsoft/DeveloperTools) is created with the environment;
// the runtime reads this setting then and makes neither. It is set while
// the library is loaded, before any thread of the process exists, so no
// thread reads the environment while it changes.
[[maybe_unused]] const bool kRuntimeTelemetryOff = [] { return ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0; }();

// The mutex guards both other fields. The runtime stays null until a load has fully succeeded and
// is not reset after that, so the override matters only before then.
struct RuntimeState {
  std::mutex mutex;
  std::optional<fs::path> library_override;
  std::shared_ptr<Runtime> runtime;
};

RuntimeState& runtime_state() {
  static RuntimeState s;
  return s;
}

// The lock is held through the whole load, so two threads making their first sessions at once
// cannot load the library twice; the second waits and gets the first one's runtime.
std::shared_ptr<Runtime> runtime() {
  RuntimeState& s = runtime_state();
  std::lock_guard lock(s.mutex);
  if (s.runtime) return s.runtime;
  const fs::path library = s.library_override ? *s.library_override : resources::onnxruntime_library();
  // RTLD_NOW resolves the library's function references here, so an unresolved one is a failed
  // open and not a crash in the middle of a run. RTLD_LOCAL keeps its symbols out of the lookups
  // of libraries loaded later.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror() clears its message when read, so it is called once and the result kept.
    const char* why = dlerror();
    throw OnnxError(kRuntimeMissing, why != nullptr ? why : "cannot open " + library.string());
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  // GetApi() gives null when the library does not know the API version these headers were built
  // for. A library without the entry point ends in the same null, so both cases share one error.
  const OrtApi* api = get_api_base != nullptr ? get_api_base()->GetApi(ORT_API_VERSION) : nullptr;
  if (api == nullptr) {
    dlclose(handle);
    throw OnnxError(kRuntimeUnusable, library.string() + " does not offer ONNX Runtime API version " +
                                          std::to_string(ORT_API_VERSION));
  }
  // The C++ wrapper classes call through this global table, so it must be set before the
  // environment, or another Ort object, is made.
  Ort::InitApi(api);
  auto rt = std::make_shared<Runtime>();
  try {
    rt->env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "zelto-key");
  } catch (const Ort::Exception& e) {
    throw OnnxError(kRuntimeUnusable, e.what());
  }
  // Stored last: a throw above leaves the field null, and the next call starts the load afresh.
  s.runtime = rt;
  return rt;
}

// ---- Types --------------------------------------------------------------------

ElementType element_type(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ElementType::kFloat;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return ElementType::kDouble;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return ElementType::kInt64;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return ElementType::kInt32;
    default: return ElementType::kOther;
  }
}

// Sequences and maps have no tensor shape to ask for, so they keep the defaults: kOther and an
// empty shape.
TensorInfo tensor_info(std::string name, const Ort::TypeInfo& type) {
  TensorInfo info;
  info.name = std::move(name);
  info.is_tensor = type.GetONNXType() == ONNX_TYPE_TENSOR;
  if (info.is_tensor) {
    const auto t = type.GetTensorTypeAndShapeInfo();
    info.type = element_type(t.GetElementType());
    info.shape = t.GetShape();
    // All negative sizes become ANY_DIM, so check_against() and shape_text() have one value to
    // test for.
    for (int64_t& d : info.shape) d = d < 0 ? ANY_DIM : d;
  }
  return info;
}

// Free sizes print as a question mark: {1, ANY_DIM} gives "[1, ?]", and a scalar's empty shape
// gives "[]".
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += shape[i] == ANY_DIM ? std::string("?") : std::to_string(shape[i]);
  }
  return out + "]";
}

// Tests run from position to name, type and shape, and the first difference is the one reported.
// The position must be tested first, since the rest index the list with it.
void check_against(std::string_view what, std::size_t position, const std::vector<TensorInfo>& have,
                   const TensorSpec& required) {
  const std::string where = std::string(what) + " " + std::to_string(position);
  if (position >= have.size()) {
    throw OnnxError(kSignatureMismatch, "the model has no " + where + " (it has " + std::to_string(have.size()) + ")");
  }
  const TensorInfo& t = have[position];
  if (t.name != required.name) {
    throw OnnxError(kSignatureMismatch, where + " is named \"" + t.name + "\", not \"" + required.name + "\"");
  }
  if (!t.is_tensor || t.type != required.type) {
    throw OnnxError(kSignatureMismatch, where + " \"" + t.name + "\" holds " +
                                            (t.is_tensor ? std::string(element_type_name(t.type)) : "no tensor") +
                                            ", not " + std::string(element_type_name(required.type)));
  }
  // Ranks are compared first, which also keeps the loop inside both vectors. A model shape {1,
  // ANY_DIM} fits a required {1, 330750}, but not {2, 330750}, where 1 meets 2, nor {330750},
  // whose rank is 1 and not 2.
  bool fits = t.shape.size() == required.shape.size();
  for (std::size_t i = 0; fits && i < t.shape.size(); ++i) {
    fits = t.shape[i] == ANY_DIM || required.shape[i] == ANY_DIM || t.shape[i] == required.shape[i];
  }
  if (!fits) {
    throw OnnxError(kSignatureMismatch, where + " \"" + t.name + "\" has shape " + shape_text(t.shape) + ", not " +
                                            shape_text(required.shape));
  }
}

// The tensor uses the caller's buffer without copying it, so the data must stay in place until the
// run is over. The const_cast is there because CreateTensor takes a mutable pointer even for
// inputs.
template <class T>
Ort::Value make_tensor(const Ort::MemoryInfo& memory, std::span<const T> data, const std::vector<int64_t>& shape) {
  return Ort::Value::CreateTensor<T>(memory, const_cast<T*>(data.data()), data.size(), shape.data(), shape.size());
}

template <class T>
void copy_values(const Ort::Value& v, std::size_t n, std::vector<double>& out) {
  const T* p = v.GetTensorData<T>();
  // assign() converts element by element from T to double.
  out.assign(p, p + n);
}

Output read_output(std::string name, const Ort::Value& v) {
  Output out;
  out.name = std::move(name);
  out.is_tensor = v.IsTensor();
  if (!out.is_tensor) return out;
  const auto info = v.GetTensorTypeAndShapeInfo();
  out.type = element_type(info.GetElementType());
  out.shape = info.GetShape();
  // The element count is the product of the sizes, so a scalar with an empty shape still has one
  // value to copy.
  const std::size_t n = info.GetElementCount();
  switch (out.type) {
    case ElementType::kFloat: copy_values<float>(v, n, out.values); break;
    case ElementType::kDouble: copy_values<double>(v, n, out.values); break;
    case ElementType::kInt64: copy_values<int64_t>(v, n, out.values); break;
    case ElementType::kInt32: copy_values<int32_t>(v, n, out.values); break;
    case ElementType::kOther: break;
  }
  return out;
}

// Terminates a run through its options when the time limit passes first.
class Watchdog {
 public:
  // The thread starts inside the constructor and holds references to this object and to the
  // options, so both must outlive it; the destructor joins it for that reason.
  Watchdog(Ort::RunOptions& options, std::chrono::milliseconds limit)
      : thread_([this, &options, limit] {
          std::unique_lock lock(mutex_);
          // The predicate covers a stop() that comes before this thread reaches the wait, when the
          // notification would be missed, and also spurious wake-ups. It is false only if the
          // limit passed with the run still going.
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            options.SetTerminate();
          }
        }) {}
  ~Watchdog() { stop(); }

  // Ends the watch; true when the run was terminated.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    // Read without the lock because the join has already ordered the thread's write before this
    // line. A second call, as from the destructor after an explicit stop(), skips the join and
    // gives the same answer.
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last because members are initialised in order: the thread uses the mutex, the
  // condition variable and both flags as soon as it starts.
  std::thread thread_;
};

}  // namespace

std::string_view element_type_name(ElementType type) {
  switch (type) {
    case ElementType::kFloat: return "float";
    case ElementType::kDouble: return "double";
    case ElementType::kInt64: return "int64";
    case ElementType::kInt32: return "int32";
    case ElementType::kOther: break;
  }
  return "other";
}

// ---- Session ------------------------------------------------------------------

struct Session::Impl {
  // Declared before the session, so it is destroyed after it.
  std::shared_ptr<Runtime> runtime;  // keeps the environment alive while the session lives
  std::unique_ptr<Ort::Session> session;
  std::vector<TensorInfo> inputs;
  std::vector<TensorInfo> outputs;
  std::map<std::string, std::string> metadata;

  // Fills the descriptions once, so that later reads need no runtime call.
  void describe() {
    Ort::AllocatorWithDefaultOptions allocator;
    for (std::size_t i = 0; i < session->GetInputCount(); ++i) {
      // The name returned by the runtime is freed at the end of this statement; tensor_info() has
      // copied it into a std::string by then.
      inputs.push_back(tensor_info(session->GetInputNameAllocated(i, allocator).get(), session->GetInputTypeInfo(i)));
    }
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i) {
      outputs.push_back(
          tensor_info(session->GetOutputNameAllocated(i, allocator).get(), session->GetOutputTypeInfo(i)));
    }
    const Ort::ModelMetadata meta = session->GetModelMetadata();
    for (const auto& key : meta.GetCustomMetadataMapKeysAllocated(allocator)) {
      const auto value = meta.LookupCustomMetadataMapAllocated(key.get(), allocator);
      metadata.emplace(key.get(), value ? value.get() : "");
    }
  }
};

namespace {

// Read when a session is made, so a change does not touch the threads of sessions already open.
std::atomic<bool> g_single_threaded{false};

// Fills `impl` with a runtime, a session made by `make` and its descriptions.
template <class Make>
void make_session(const SessionOptions& options, Make&& make, Session::Impl& impl) {
  // Must come before the SessionOptions below, whose constructor already calls through the API
  // table.
  impl.runtime = runtime();
  try {
    Ort::SessionOptions ort_options;
    ort_options.SetIntraOpNumThreads(effective_intra_op_threads(options.intra_op_threads));
    if (g_single_threaded.load()) {
      ort_options.SetInterOpNumThreads(1);
    } else if (options.inter_op_threads > 0) {
      ort_options.SetInterOpNumThreads(options.inter_op_threads);
    }
    impl.session = make(*impl.runtime->env, ort_options);
    impl.describe();
  } catch (const Ort::Exception& e) {
    throw OnnxError(kModelInvalid, e.what());
  }
}

}  // namespace

void set_single_threaded_sessions(bool on) noexcept { g_single_threaded.store(on); }

int effective_intra_op_threads(int requested) noexcept { return g_single_threaded.load() ? 1 : requested; }

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
Session::~Session() = default;

std::shared_ptr<const Session> Session::from_bytes(std::string_view bytes, const SessionOptions& options) {
  auto impl = std::make_unique<Impl>();
  make_session(
      options,
      [&](const Ort::Env& env, const Ort::SessionOptions& o) {
        return std::make_unique<Ort::Session>(env, bytes.data(), bytes.size(), o);
      },
      *impl);
  // The constructor is private, so make_shared could not reach it.
  return std::shared_ptr<const Session>(new Session(std::move(impl)));
}

std::shared_ptr<const Session> Session::from_file(const fs::path& file, const SessionOptions& options) {
  std::error_code ec;
  // With the error_code overload a failed lookup gives false and does not throw a filesystem
  // error, so callers still receive an OnnxError. A folder is refused here too.
  if (!fs::is_regular_file(file, ec)) throw OnnxError(kModelUnreadable, "no regular file " + file.string());
  auto impl = std::make_unique<Impl>();
  make_session(
      options,
      [&](const Ort::Env& env, const Ort::SessionOptions& o) {
        // The runtime gets the path and not the bytes, since it needs the folder to find external
        // weights.
        return std::make_unique<Ort::Session>(env, file.c_str(), o);
      },
      *impl);
  return std::shared_ptr<const Session>(new Session(std::move(impl)));
}

const std::vector<TensorInfo>& Session::inputs() const { return impl_->inputs; }
const std::vector<TensorInfo>& Session::outputs() const { return impl_->outputs; }

void Session::require_input(std::size_t position, const TensorSpec& required) const {
  check_against("input", position, impl_->inputs, required);
}

void Session::require_output(std::size_t position, const TensorSpec& required) const {
  check_against("output", position, impl_->outputs, required);
}

const std::map<std::string, std::string>& Session::metadata() const { return impl_->metadata; }

std::optional<std::string> Session::metadata(std::string_view key) const {
  // The map's default ordering has no lookup by string_view, hence the temporary string.
  const auto it = impl_->metadata.find(std::string(key));
  if (it == impl_->metadata.end()) return std::nullopt;
  return it->second;
}

std::vector<Output> Session::run(std::span<const Input> inputs, std::chrono::milliseconds time_limit,
                                 std::span<const std::string> output_names) const {
  std::vector<const char*> input_names;
  std::vector<Ort::Value> values;
  std::vector<std::string> names;
  if (output_names.empty()) {
    for (const auto& o : impl_->outputs) names.push_back(o.name);
  } else {
    names.assign(output_names.begin(), output_names.end());
  }
  // Built only once names is final: the pointers lead into its strings, and a growing vector could
  // move them.
  std::vector<const char*> name_ptrs;
  for (const auto& n : names) name_ptrs.push_back(n.c_str());

  std::vector<Ort::Value> outputs;
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    for (const Input& in : inputs) {
      // The product starts at 1, so {1, 3} asks for 3 values and a scalar's empty shape for one.
      // The check matters because the runtime is handed a bare pointer and a count.
      std::size_t count = 1;
      for (int64_t d : in.shape) {
        if (d < 0 || __builtin_mul_overflow(count, static_cast<std::size_t>(d), &count)) count = SIZE_MAX;
      }
      const std::size_t size = std::visit([](auto data) { return data.size(); }, in.data);
      if (count != size) {
        throw OnnxError(kRunFailed, "input \"" + in.name + "\" holds " + std::to_string(size) +
                                        " values for the shape " + shape_text(in.shape));
      }
      input_names.push_back(in.name.c_str());
      values.push_back(std::visit([&](auto data) { return make_tensor(memory, data, in.shape); }, in.data));
    }
    Ort::RunOptions run_options;
    // Started after the inputs are prepared, so the limit covers the run alone. Declared after the
    // options, so its thread is joined before they are destroyed.
    Watchdog watchdog(run_options, time_limit);
    try {
      outputs = impl_->session->Run(run_options, input_names.data(), values.data(), values.size(), name_ptrs.data(),
                                    name_ptrs.size());
    } catch (const Ort::Exception& e) {
      // A terminated run comes back as an ordinary runtime exception; stop() tells it from a real
      // failure. A run that finishes just as the limit passes throws nothing, and its outputs are
      // returned.
      if (watchdog.stop()) {
        throw OnnxError(kRunTimedOut, "the run did not finish within " + std::to_string(time_limit.count()) + " ms");
      }
      // Caught by the outer handler, which makes it kRunFailed. The OnnxErrors thrown above are
      // not Ort exceptions and pass through with their own kinds.
      throw;
    }
  } catch (const Ort::Exception& e) {
    throw OnnxError(kRunFailed, e.what());
  }

  std::vector<Output> result;
  result.reserve(outputs.size());
  // The runtime returns outputs in the order of the names it was given, so one index serves both
  // lists.
  for (std::size_t i = 0; i < outputs.size(); ++i) result.push_back(read_output(names[i], outputs[i]));
  return result;
}

std::string read_model_bytes(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) throw OnnxError(kModelUnreadable, "no regular file " + file.string());
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OnnxError(kModelUnreadable, "cannot open " + file.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators stop in the same way at the end of the file and at a read error; bad() separates
  // a short read from a whole file.
  if (in.bad()) throw OnnxError(kModelUnreadable, "cannot read " + file.string());
  return bytes;
}

void load_runtime() { runtime(); }

namespace testing {

ScopedRuntimeLibrary::ScopedRuntimeLibrary(fs::path library) {
  RuntimeState& s = runtime_state();
  std::lock_guard lock(s.mutex);
  // Kept so that nested overrides unwind to the one outside them, and to none at the outermost.
  previous_ = s.library_override;
  s.library_override = std::move(library);
}

ScopedRuntimeLibrary::~ScopedRuntimeLibrary() {
  RuntimeState& s = runtime_state();
  std::lock_guard lock(s.mutex);
  s.library_override = previous_;
}

}  // namespace testing

}  // namespace onnx_runtime
