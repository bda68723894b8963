#include "audio/sample_view.hpp"

namespace audio {

std::vector<float> SampleView::flat_f32() const {
  std::vector<float> out;
  out.reserve(size());
  for (std::size_t r = 0; r < rows_; ++r)
    for (std::size_t c = 0; c < cols_; ++c) out.push_back(static_cast<float>(at(r, c)));
  return out;
}

std::vector<float> SampleView::mono_f32() const {
  if (!two_d_ || cols_ == 1) return flat_f32();
  std::vector<float> out(rows_);
  if (cols_ == 0) return out;
  const float n = static_cast<float>(cols_);
  for (std::size_t r = 0; r < rows_; ++r) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < cols_; ++c) sum += static_cast<float>(at(r, c));
    out[r] = sum / n;
  }
  return out;
}

std::vector<double> SampleView::mono_f64() const {
  std::vector<double> out(rows_);
  if (!two_d_) {
    for (std::size_t r = 0; r < rows_; ++r) out[r] = at(r);
    return out;
  }
  if (cols_ == 0) return out;
  const double n = static_cast<double>(cols_);
  for (std::size_t r = 0; r < rows_; ++r) {
    double sum = 0.0;
    for (std::size_t c = 0; c < cols_; ++c) sum += at(r, c) / n;
    out[r] = sum;
  }
  return out;
}

}  // namespace audio
