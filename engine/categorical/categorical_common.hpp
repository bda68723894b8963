// What every stage of the categorical rhythm chain shares: the three kinds of
// failure (each carrying its lower-case code as its whole message), the
// optional cancellation and progress callbacks, the explicit narrowing of a
// double to a 32-bit float, and a small row-major float matrix.
//
// Several stages compare floats exactly downstream, so narrowing is never a
// plain cast: a finite double beyond the float range must become an infinity
// (a cast would be undefined behaviour), which the callers' finiteness checks
// then refuse.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace categorical_common {

// Bad input or settings ("invalid_categorical_...").
class InvalidArgument : public errors::Error {
 public:
  explicit InvalidArgument(const std::string& code) : errors::Error(code) {}
};

// A fit or search that cannot be completed ("categorical_tempo_fit_...").
class RuntimeFailure : public errors::Error {
 public:
  explicit RuntimeFailure(const std::string& code) : errors::Error(code) {}
};

// A stop requested through a cancellation predicate.
class Interrupted : public errors::Error {
 public:
  explicit Interrupted(const std::string& code) : errors::Error(code) {}
};

// Optional callbacks: empty std::function means "not given".
using Cancelled = std::function<bool()>;
using Progress = std::function<void(double)>;

// Round a double to the nearest 32-bit float, ties to even. Finite values at or
// beyond the midpoint between FLT_MAX and 2^128 become infinities of their sign
// (what IEEE rounding gives), never undefined behaviour.
inline float to_float32(double x) {
  constexpr double overflow = 0x1.ffffffp127;  // FLT_MAX + half an ulp
  if (std::isfinite(x) && std::fabs(x) >= overflow) {
    return x > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(x);
}

// A double rounded through a 32-bit float and widened back.
inline double through_float32(double x) { return static_cast<double>(to_float32(x)); }

// Median of a non-empty list; the mean of the two middle values for an even count.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Dense row-major matrix of 32-bit floats.
struct FloatMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;

  FloatMatrix() = default;
  FloatMatrix(std::size_t r, std::size_t c, float fill = 0.0f) : rows(r), cols(c), data(r * c, fill) {}
  float& operator()(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  float operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  const float* row(std::size_t r) const { return data.data() + r * cols; }
  float* row(std::size_t r) { return data.data() + r * cols; }
};

// A read-only view of a network output with its shape, for example
// {64, frames} or {1, 64, frames}; `data` holds the product of the shape.
struct FloatArrayView {
  std::vector<std::size_t> shape;
  const float* data = nullptr;

  static FloatArrayView of(const FloatMatrix& m) { return {{m.rows, m.cols}, m.data.data()}; }
};

// A float field of a record written into the categorical result: results
// never carry NaN or infinities, so such a value is refused.
inline nlohmann::ordered_json json_number(double x) {
  if (!std::isfinite(x)) throw InvalidArgument("invalid_categorical_result_payload");
  return nlohmann::ordered_json(x);
}

}  // namespace categorical_common
