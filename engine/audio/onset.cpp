#include "audio/onset.hpp"

#include <stdexcept>

namespace onset {

namespace {
[[noreturn]] void todo() { throw std::logic_error("not implemented"); }
}  // namespace

double hz_to_mel(double) { todo(); }
double mel_to_hz(double) { todo(); }
FloatMatrix _frame(const audio::SampleView&, int, int) { todo(); }
FloatMatrix _mel_filters(double, int, int, double, std::optional<double>) { todo(); }
std::vector<double> onset_strength(const audio::SampleView&, double, const StrengthOptions&) { todo(); }
BandEnvelopes onset_strengths(const audio::SampleView&, double, const StrengthsOptions&) { todo(); }

}  // namespace onset
