// Any bytes as the energy tree model: a model, or EnergyV6Unavailable, and
// nothing else; a model that loads gives a finite prediction.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "energy/zelto_energy_v6.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto model = zelto_energy_v6::parse_model(std::string_view(reinterpret_cast<const char*>(data), size));
    zelto_energy_v6::FeatureRecord record;
    if (!std::isfinite(zelto_energy_v6::raw_prediction(*model, record))) abort();
  } catch (const zelto_energy_v6::EnergyV6Unavailable&) {
  }
  return 0;
}
