// Audio samples as the energy modules take them: either one series of
// samples (one-dimensional) or a row-major matrix with one row per sample
// instant and one column per channel (frames x channels). A matrix laid out
// channels first therefore reads as very few rows, as the estimators expect.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>

namespace sample_view {

template <class T>
struct View {
  std::span<const T> data;   // row-major samples
  std::size_t channels = 0;  // 0: one-dimensional; otherwise the column count

  bool two_d() const { return channels != 0; }
  std::size_t width() const { return channels == 0 ? 1 : channels; }
  std::size_t rows() const { return data.size() / width(); }

  // Rows [start, start + count) as a view of the same storage.
  View slice_rows(std::size_t start, std::size_t count) const {
    if (start + count > rows()) throw std::out_of_range("slice_rows");
    return View{data.subspan(start * width(), count * width()), channels};
  }
};

// A one-dimensional series.
template <class T>
View<T> series(std::span<const T> samples) {
  return View<T>{samples, 0};
}

// A frames x channels matrix; `samples.size()` must be a multiple of `channels`.
template <class T>
View<T> matrix(std::span<const T> samples, std::size_t channels) {
  if (channels == 0 || samples.size() % channels != 0) throw std::invalid_argument("matrix shape");
  return View<T>{samples, channels};
}

}  // namespace sample_view
