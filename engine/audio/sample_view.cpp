/*
 * Copies viewed samples into plain buffers, keeping the channels interleaved or mixing them to
 * mono. Both 32-bit mono routes end in mono_f32_into, which fills storage its caller has sized;
 * the 64-bit mix has its own arithmetic. The viewed samples are only read.
 */
#include "audio/sample_view.hpp"

#include <algorithm>

namespace audio {

std::vector<float> SampleView::flat_f32() const {
  std::vector<float> out(size());
  if (!two_d_) {
    mono_f32_into(out.data());
    return out;
  }
  // at() applies both strides, so a column-major matrix with rows (1, 2) and (3, 4) still gives 1,
  // 2, 3, 4.
  std::size_t i = 0;
  for (std::size_t r = 0; r < rows_; ++r)
    for (std::size_t c = 0; c < cols_; ++c) out[i++] = static_cast<float>(at(r, c));
  return out;
}

void SampleView::mono_f32_into(float* out) const {
  if (!two_d_ || cols_ == 1) {
    const std::ptrdiff_t stride = two_d_ ? row_stride_ : 1;
    if (type_ == Type::f32) {
      const auto* p = static_cast<const float*>(data_);
      if (stride == 1) {
        std::copy_n(p, rows_, out);
      } else {
        for (std::size_t r = 0; r < rows_; ++r) out[r] = p[static_cast<std::ptrdiff_t>(r) * stride];
      }
    } else {
      const auto* p = static_cast<const double*>(data_);
      for (std::size_t r = 0; r < rows_; ++r) out[r] = static_cast<float>(p[static_cast<std::ptrdiff_t>(r) * stride]);
    }
    return;
  }
  // Without this exit, zero channels would divide 0 by 0 and fill the output with NaN.
  if (cols_ == 0) {
    std::fill_n(out, rows_, 0.0f);
    return;
  }
  const float n = static_cast<float>(cols_);
  for (std::size_t r = 0; r < rows_; ++r) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < cols_; ++c) sum += static_cast<float>(at(r, c));
    out[r] = sum / n;
  }
}

std::vector<float> SampleView::mono_f32() const {
  std::vector<float> out(rows_);
  mono_f32_into(out.data());
  return out;
}

std::vector<double> SampleView::mono_f64() const {
  std::vector<double> out(rows_);
  if (!two_d_ || cols_ == 1) {
    for (std::size_t r = 0; r < rows_; ++r) out[r] = at(r);
    return out;
  }
  if (cols_ == 0) return out;
  const double n = static_cast<double>(cols_);
  for (std::size_t r = 0; r < rows_; ++r) {
    double sum = 0.0;
    // Dividing before adding can round differently from sum / n, so keep this order; channels 1
    // and 3 give 0.5 + 1.5 = 2.
    for (std::size_t c = 0; c < cols_; ++c) sum += at(r, c) / n;
    out[r] = sum;
  }
  return out;
}

}  // namespace audio
