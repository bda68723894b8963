// A read-only view of decoded samples in any of the forms the analysis code
// is handed: mono arrays of 32- or 64-bit floats, or a samples x channels
// matrix (one row per sample instant, e.g. the stereo decode). The onset,
// grid and trim functions take this view so that callers pass what they hold
// without converting first; each function converts as its own rules say.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

// Declared only: the constructor from an Eigen matrix is a template, used
// where the caller already has Eigen, so this header does not pull it in.
namespace Eigen {
template <typename Derived>
class PlainObjectBase;
}  // namespace Eigen

namespace audio {

class SampleView {
 public:
  enum class Type { f32, f64 };

  SampleView() = default;
  SampleView(std::span<const float> mono) : SampleView(mono.data(), Type::f32, mono.size()) {}
  SampleView(std::span<const double> mono) : SampleView(mono.data(), Type::f64, mono.size()) {}
  SampleView(const std::vector<float>& mono) : SampleView(std::span<const float>(mono)) {}
  SampleView(const std::vector<double>& mono) : SampleView(std::span<const double>(mono)) {}

  // A samples x channels matrix with explicit strides (in elements).
  SampleView(const float* data, std::size_t rows, std::size_t channels, std::ptrdiff_t row_stride,
             std::ptrdiff_t col_stride)
      : data_(data), type_(Type::f32), rows_(rows), cols_(channels), row_stride_(row_stride),
        col_stride_(col_stride), two_d_(true) {}
  SampleView(const double* data, std::size_t rows, std::size_t channels, std::ptrdiff_t row_stride,
             std::ptrdiff_t col_stride)
      : data_(data), type_(Type::f64), rows_(rows), cols_(channels), row_stride_(row_stride),
        col_stride_(col_stride), two_d_(true) {}

  // Any dense Eigen matrix of floats or doubles, read as samples x channels
  // whatever its storage order (e.g. zelto_energy_v5::StereoMatrix).
  template <class Derived>
    requires(std::is_same_v<typename Derived::Scalar, float> || std::is_same_v<typename Derived::Scalar, double>)
  SampleView(const Eigen::PlainObjectBase<Derived>& m)
      : SampleView(m.data(), static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols()),
                   static_cast<std::ptrdiff_t>(m.rowStride()), static_cast<std::ptrdiff_t>(m.colStride())) {}

  bool two_dimensional() const { return two_d_; }
  std::size_t rows() const { return rows_; }      // samples (frames for 2-D)
  std::size_t channels() const { return cols_; }  // 1 for mono
  std::size_t size() const { return rows_ * cols_; }
  bool empty() const { return size() == 0; }
  Type type() const { return type_; }

  // The same samples cut to their first `n` rows (all of them when fewer).
  SampleView first_rows(std::size_t n) const {
    SampleView out = *this;
    out.rows_ = std::min(n, rows_);
    return out;
  }
  // Element (row, channel) widened to double.
  double at(std::size_t row, std::size_t channel = 0) const {
    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(row) * row_stride_ +
                               static_cast<std::ptrdiff_t>(channel) * col_stride_;
    return type_ == Type::f32 ? static_cast<double>(static_cast<const float*>(data_)[off])
                              : static_cast<const double*>(data_)[off];
  }

  // All values as 32-bit floats in row-major order (rows, then channels).
  std::vector<float> flat_f32() const;

  // Mono as 32-bit floats: a 1-D view converted; a 2-D one mixed to the mean
  // of its channels in 32-bit arithmetic.
  std::vector<float> mono_f32() const;

  // The samples themselves when the view is mono 32-bit floats stored
  // contiguously (nothing to convert), else nullptr.
  const float* contiguous_f32() const {
    const bool mono = !two_d_ || (cols_ == 1 && row_stride_ == 1);
    return mono && type_ == Type::f32 ? static_cast<const float*>(data_) : nullptr;
  }

  // mono_f32() written to out[0 .. rows()).
  void mono_f32_into(float* out) const;

  // Mono as 64-bit floats: a 1-D view widened; a 2-D one mixed by dividing
  // every value by the channel count and summing across the channels.
  std::vector<double> mono_f64() const;

 private:
  SampleView(const void* data, Type type, std::size_t n)
      : data_(data), type_(type), rows_(n), cols_(1), row_stride_(1), col_stride_(1), two_d_(false) {}

  const void* data_ = nullptr;
  Type type_ = Type::f32;
  std::size_t rows_ = 0;
  std::size_t cols_ = 1;
  std::ptrdiff_t row_stride_ = 1;
  std::ptrdiff_t col_stride_ = 1;
  bool two_d_ = false;
};

}  // namespace audio
