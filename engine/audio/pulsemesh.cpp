#include "audio/pulsemesh.hpp"

#include <stdexcept>

namespace pulsemesh {

namespace {
[[noreturn]] void todo() { throw std::logic_error("not implemented"); }
}  // namespace

ScopedOutboardLoader::ScopedOutboardLoader(OutboardLoader) { todo(); }
ScopedOutboardLoader::~ScopedOutboardLoader() = default;
std::optional<std::vector<double>> _prepare(const audio::SampleView&, double) { todo(); }
std::vector<double> _low_pass(std::span<const double>, double, double) { todo(); }
Envelope _onset_envelope(std::span<const double>, double, bool, int, std::string_view) { todo(); }
bool _has_outboard() { todo(); }
double _onset_center(std::string_view) { todo(); }
std::optional<EnvelopeSet> _envelopes(std::span<const double>, double, int, std::string_view, bool) { todo(); }
std::vector<double> _normalise(std::span<const double>) { todo(); }
double _comb_score(std::span<const double>, double, double, double, double) { todo(); }
std::optional<double> refine_phase(const audio::SampleView&, double, double, const PhaseOptions&) { todo(); }
int choose_bar_phase(const audio::SampleView&, double, double, double, const BarOptions&) { todo(); }
nlohmann::ordered_json to_json(const GridRecord&) { todo(); }
std::optional<GridRecord> apply_grid(const audio::SampleView&, double, double, const GridOptions&) { todo(); }

}  // namespace pulsemesh
