// Entry and exit tempo of tracks that change tempo (DJ edits, live
// recordings). The ranked tempo estimator reads five windows at the start
// and five 12-second windows ending 10 s before the end; octave-tolerant
// majorities give the entry and the exit. A change must exceed 5 %, must not
// be a 3:2 or 4:3 relative (usually an estimator error) unless the raw
// readings show that rise, and the intro must really pulse at the entry
// tempo.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/sample_view.hpp"
#include "core/errors.hpp"

namespace wendra_tempo_change {

inline constexpr int MIN_SECONDS = 80;
inline constexpr std::array<std::pair<double, double>, 5> ENTRY_WINDOWS{{{0, 12}, {4, 12}, {8, 12}, {0, 20}, {10, 20}}};
inline constexpr double EXIT_LEN = 12.0;
inline constexpr int EXIT_WINDOWS = 5;
inline constexpr double EXIT_END_GAP = 10.0;  // the exit windows end this long before the end
inline constexpr double AGREE = 0.03;
inline constexpr double MIN_CHANGE = 0.05;
inline constexpr std::array<double, 4> FAMILY{4.0 / 3.0, 0.75, 1.5, 2.0 / 3.0};
inline constexpr double FAMILY_TOL = 0.025;
inline constexpr std::array<double, 2> RISES{1.5, 4.0 / 3.0};
inline constexpr double MIN_PULSE = 0.4;
inline constexpr int ENTRY_VOTES = 2;
inline constexpr int EXIT_VOTES = 3;
inline constexpr int RAW_ENTRY_VOTES = 2;
inline constexpr int RAW_EXIT_VOTES = 4;
inline constexpr double PULSE_WINDOW = 12.0;
inline constexpr double PULSE_MIN_BPM = 40.0;
inline constexpr double PULSE_MAX_BPM = 220.0;

// A computation the decision cannot make: a sample rate of 0, or a pulse
// tempo with no candidate within 40 to 220 BPM. Codes "division_by_zero" and
// "value_error".
class TempoChangeError : public errors::Error {
 public:
  using errors::Error::Error;
};

using Reading = std::optional<double>;

// The ranked estimator's tempo of the window [start, start + length) s, or
// no value when the window leaves the signal or the estimator finds none.
Reading _window_bpm(const audio::SampleView& y, double sr, double start, double length);

// Mean multiband autocorrelation at the lag of one beat of bpm, bpm / 2 or
// bpm x 2 (each within 40..220 BPM), the largest; 0.0 for a silent window.
double _pulse(const audio::SampleView& y, double sr, double start, double length, double bpm);

// The one of v, v / 2, v x 2 nearest ref (the earlier on a tie).
double _fold(double v, double ref);
// _fold(a, b) within AGREE of b, relative to b.
bool _same(double a, double b);
Reading _majority(std::span<const Reading> values, int need);
Reading _raw_majority(std::span<const Reading> values, int need);

// (entry, exit) rounded to 2 decimals, or no value when the track does not
// change tempo. Errors of the estimator reach the caller.
std::optional<std::pair<double, double>> entry_exit(const audio::SampleView& y, double sr);

// The decision over readings already taken (entries in ENTRY_WINDOWS order,
// exits from the one nearest the end); `pulse` measures the intro at the
// entry tempo for a window start in seconds. For tests and entry_exit.
std::optional<std::pair<double, double>> _decide(std::span<const Reading> entries, std::span<const Reading> exits,
                                                 const std::function<double(double start, double bpm)>& pulse);

}  // namespace wendra_tempo_change
