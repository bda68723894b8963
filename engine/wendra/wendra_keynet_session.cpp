#include "wendra/wendra_keynet_session.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "core/resources.hpp"

namespace wendra_keynet {

namespace {

// The runtime library stays loaded for the life of the process; one
// environment serves every session.
Ort::Env& runtime_env() {
  static std::mutex mutex;
  static std::unique_ptr<Ort::Env> env;
  std::lock_guard lock(mutex);
  if (env) return *env;
  const std::filesystem::path library = resources::onnxruntime_library();
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw errors::Error("runtime_missing", why != nullptr ? why : library.string());
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApi* api = get_api_base != nullptr ? get_api_base()->GetApi(ORT_API_VERSION) : nullptr;
  if (api == nullptr) {
    dlclose(handle);
    throw errors::Error("runtime_unusable", "the ONNX Runtime library does not offer API version " +
                                                std::to_string(ORT_API_VERSION));
  }
  Ort::InitApi(api);
  env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "zelto-wendra-keynet");
  return *env;
}

class OnnxSession final : public Session {
 public:
  OnnxSession(const std::filesystem::path& path, int threads) {
    Ort::Env& env = runtime_env();
    try {
      Ort::SessionOptions options;
      options.SetIntraOpNumThreads(threads);
      options.SetInterOpNumThreads(1);
      session_ = std::make_unique<Ort::Session>(env, path.c_str(), options);
      Ort::AllocatorWithDefaultOptions allocator;
      input_name_ = session_->GetInputNameAllocated(0, allocator).get();
      for (std::size_t i = 0; i < session_->GetOutputCount(); ++i)
        output_names_.emplace_back(session_->GetOutputNameAllocated(i, allocator).get());
    } catch (const Ort::Exception& e) {
      throw errors::Error("model_unavailable", e.what());
    }
    for (const auto& n : output_names_) output_ptrs_.push_back(n.c_str());
  }

  std::vector<double> run(const Features& input) const override {
    try {
      const std::array<int64_t, 4> shape{1, 1, input.bins, input.frames};
      const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      Ort::Value x = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.values.data()),
                                                     input.values.size(), shape.data(), shape.size());
      const char* names[] = {input_name_.c_str()};
      std::vector<Ort::Value> outputs = session_->Run(Ort::RunOptions{nullptr}, names, &x, 1, output_ptrs_.data(),
                                                      output_ptrs_.size());
      const auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
      const std::vector<int64_t> dims = info.GetShape();
      if (dims.empty() || dims[0] < 1 || info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw errors::Error("invalid_model_output", "the checkpoint's first output is not a batch of float scores");
      std::size_t per_item = 1;
      for (std::size_t d = 1; d < dims.size(); ++d) per_item *= static_cast<std::size_t>(dims[d]);
      const float* p = outputs[0].GetTensorData<float>();
      return std::vector<double>(p, p + per_item);
    } catch (const Ort::Exception& e) {
      throw errors::Error("model_failed", e.what());
    }
  }

  const std::string& input_name() const override { return input_name_; }

 private:
  std::unique_ptr<Ort::Session> session_;
  std::string input_name_;
  std::vector<std::string> output_names_;
  std::vector<const char*> output_ptrs_;
};

}  // namespace

std::unique_ptr<Session> open_onnx_session(const std::filesystem::path& path, int threads) {
  return std::make_unique<OnnxSession>(path, threads);
}

}  // namespace wendra_keynet
