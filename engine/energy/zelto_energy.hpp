// Energy of a track on the DJ scale 1.0..10.0. The production front door,
// `compute_zelto_energy`, takes its value from the v6 tree model. The rest of
// the module is the older reference-free v4 scorer (loudness, onset drive, low
// end, contrast and bass share of a window), kept to reproduce evaluations.
// Only the samples and their rate are inputs: never BPM, tags or libraries.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/sample_view.hpp"
#include "energy/zelto_energy_v6.hpp"

namespace zelto_energy {

// Field version of energies computed from audio by the front door, and of
// energies read from file tags.
inline constexpr int ENERGY_FIELD_VERSION = 7;
inline constexpr int TAG_ENERGY_FIELD_VERSION = 6;

// ---- v4 constants ----
inline constexpr double SKIP_INTRO_SEC = 15.0;
inline constexpr double BODY_WINDOW_SEC = 30.0;
inline constexpr double FALLBACK_START_SEC = 3.0;
inline constexpr double MIN_BODY_SEC = 8.0;
inline constexpr double LOUDNESS_FRAME_SEC = 0.4;
inline constexpr double LOUDNESS_HOP_SEC = 0.2;
inline constexpr double LOUDNESS_DB_LO = -24.0;
inline constexpr double LOUDNESS_DB_HI = -1.0;
inline constexpr double ONSET_PER_SEC_LO = 0.5;
inline constexpr double ONSET_PER_SEC_HI = 8.0;
inline constexpr double LOW_HZ = 20.0;
inline constexpr double LOW_BAND_HI_HZ = 150.0;
inline constexpr double FULL_BAND_HI_HZ = 8000.0;
inline constexpr double LOW_END_FRAME_SEC = 0.4;
inline constexpr double LOW_END_HOP_SEC = 0.2;
inline constexpr double LOW_END_DB_LO = 20.0;
inline constexpr double LOW_END_DB_HI = 78.0;
inline constexpr double CONTRAST_DB_LO = 0.0;
inline constexpr double CONTRAST_DB_HI = 18.0;
inline constexpr double KICK_ONSET_PER_SEC_LO = 0.2;
inline constexpr double KICK_ONSET_PER_SEC_HI = 6.0;
inline constexpr double KICK_MIN_BAND_SHARE = 0.25;
inline constexpr double WEIGHT_L = 0.15;
inline constexpr double WEIGHT_D = 0.35;
inline constexpr double WEIGHT_B = 0.10;
inline constexpr double WEIGHT_C = 0.15;
inline constexpr double WEIGHT_R = 0.25;
inline constexpr double BASS_SHARE_LO = 0.05;
inline constexpr double BASS_SHARE_HI = 0.45;
inline constexpr std::array<double, 3> PROFILE_FRACTIONS{0.2, 0.5, 0.8};
inline constexpr double DRIVE_BROADBAND_SHARE = 0.5;
inline constexpr double AFFINE_SCALE = 1.0;
inline constexpr double AFFINE_OFFSET = 0.0;
inline constexpr double CONF_FULL = 0.55;
inline constexpr double CONF_SHORT = 0.40;
inline constexpr double CONF_PIN_PENALTY = 0.10;
inline constexpr double CONF_FLOOR = 0.25;

// ---- Front door ----

struct V6EnergyResult {
  double energy = 0.0;
  std::string energy_src = "audio";
  int energy_ver = ENERGY_FIELD_VERSION;
  zelto_energy_v6::ModelOrigin origin;
  // "energy_conf" is always null on the v6 path.
  std::optional<std::array<double, 3>> energy_profile;
  nlohmann::ordered_json to_json() const;
};

// The energy record of one track (mono [n] or frames x channels), or no value
// when the audio cannot be scored or the model is unavailable.
std::optional<V6EnergyResult> compute_zelto_energy(const audio::SampleView& y, double sr);

// ---- v4 scorer ----

// (x - lo) / (hi - lo) clipped to 0..1; 0.0 for an empty range; NaN stays NaN.
double norm(double x, double lo, double hi);
// Weighted signals mapped to 1..10, one decimal.
double score_from_signals(double loudness, double onset_density, double low_end, double contrast, double bass_share);
// 0.55 (full window) or 0.40, less 0.10 per signal pinned at 0 or 1, at least 0.25.
double energy_confidence(double window_sec, double loudness, double onset_density, double low_end, double contrast,
                         std::optional<double> bass_share = std::nullopt);

// Mono mixdown in 64-bit floats (the mean over the channels).
std::vector<double> _as_mono(const audio::SampleView& y);
// The scored stretch of a mono track: 15 s..45 s, else from 3 s to the end;
// no value when that is under 8 s or `sr` is not positive.
std::optional<std::span<const double>> select_body_window(std::span<const double> mono, double sr);

std::vector<double> _framed_rms(std::span<const double> y, double sr);
double _short_loudness_db(std::span<const double> y, double sr);
double _contrast_db(std::span<const double> y, double sr);

// Spectral-flux peaks per second; optionally in the band lo_hz <= f < hi_hz,
// counted only where the band holds at least `band_share_floor` of the power.
double _onset_density(std::span<const double> y, double sr, std::optional<double> lo_hz = std::nullopt,
                      std::optional<double> hi_hz = std::nullopt,
                      std::optional<double> band_share_floor = std::nullopt);
double _kick_onset_density(std::span<const double> y, double sr);
double drive_signal(double onset_ps, double kick_ps);

double _framed_low_end(std::span<const double> y, double sr);
double _band_energy_db(std::span<const double> y, double sr);
double _bass_power_share(std::span<const double> y, double sr);

struct WindowScore {
  double energy = 0.0;
  double confidence = 0.0;
};
WindowScore _score_window(std::span<const double> body, double sr);

struct V4EnergyResult {
  double energy = 0.0;
  std::vector<double> energy_profile;
  std::string energy_src = "audio";
  double energy_conf = 0.0;
  int energy_ver = 4;
  nlohmann::ordered_json to_json() const;
};

// Median energy of the excerpts, their energies in order and the lowest
// confidence; no value for an unusable rate or any unusable excerpt.
std::optional<V4EnergyResult> compute_zelto_energy_segments(std::span<const std::span<const double>> segments,
                                                            double sr);
std::optional<V4EnergyResult> compute_zelto_energy_segments(const std::vector<std::vector<float>>& segments,
                                                            double sr);
// First samples of the three 30 s windows of a track of `n` mono samples:
// centred on 20, 50 and 80 % of the track and moved inside it.
std::array<std::size_t, 3> profile_window_starts(std::size_t n, double sr);
// The v4 energy of a whole track: the body window under 90 s, else three
// 30 s windows centred at 20, 50 and 80 % of the track.
std::optional<V4EnergyResult> compute_zelto_energy_v4(const audio::SampleView& y, double sr);

}  // namespace zelto_energy
