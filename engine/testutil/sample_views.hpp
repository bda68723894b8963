// Test helpers: audio::SampleView over plain vectors, as a one-dimensional
// series or as row-major frames x channels.
#pragma once

#include <span>
#include <vector>

#include "audio/sample_view.hpp"

namespace sample_views {

template <class T>
audio::SampleView mono_view(std::span<const T> x) {
  return audio::SampleView(x);
}

template <class T>
audio::SampleView mono_view(const std::vector<T>& x) {
  return audio::SampleView(std::span<const T>(x));
}

template <class T>
audio::SampleView frames_view(std::span<const T> x, std::size_t channels) {
  return audio::SampleView(x.data(), x.size() / channels, channels, static_cast<std::ptrdiff_t>(channels), 1);
}

template <class T>
audio::SampleView frames_view(const std::vector<T>& x, std::size_t channels) {
  return frames_view(std::span<const T>(x), channels);
}

}  // namespace sample_views
