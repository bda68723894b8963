#include "wendra/wendra_keynet_session.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "core/onnx_runtime.hpp"

namespace wendra_keynet {

namespace {

// No forward pass over a whole track takes anywhere near this long; the
// limit only keeps a broken checkpoint from hanging an analysis worker.
constexpr std::chrono::milliseconds kRunLimit{60'000};

class OnnxSession final : public Session {
 public:
  OnnxSession(const std::filesystem::path& path, int threads)
      : session_(onnx_runtime::Session::from_file(path, {.intra_op_threads = threads})),
        input_name_(session_->inputs().at(0).name) {}

  std::vector<double> run(const Features& input) const override {
    const onnx_runtime::Input x{input_name_, {1, 1, input.bins, input.frames}, std::span<const float>(input.values)};
    std::vector<onnx_runtime::Output> outputs = session_->run(std::span(&x, 1), kRunLimit);
    const onnx_runtime::Output& first = outputs.at(0);
    if (!first.is_tensor || first.shape.empty() || first.shape[0] < 1)
      throw onnx_runtime::OnnxError(onnx_runtime::kRunFailed, "the checkpoint's first output holds no batch of scores");
    // The first element along the batch axis.
    std::size_t per_item = 1;
    for (std::size_t d = 1; d < first.shape.size(); ++d) per_item *= static_cast<std::size_t>(first.shape[d]);
    return std::vector<double>(first.values.begin(), first.values.begin() + static_cast<std::ptrdiff_t>(per_item));
  }

  const std::string& input_name() const override { return input_name_; }

 private:
  std::shared_ptr<const onnx_runtime::Session> session_;
  std::string input_name_;
};

}  // namespace

std::unique_ptr<Session> open_onnx_session(const std::filesystem::path& path, int threads) {
  return std::make_unique<OnnxSession>(path, threads);
}

}  // namespace wendra_keynet
