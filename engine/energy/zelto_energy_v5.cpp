#include "energy/zelto_energy_v5.hpp"

#include <stdexcept>

namespace zelto_energy_v5 {

LoaderTimeout::LoaderTimeout() : errors::Error("timeout", "decoder timed out") {}

StereoAudio load_audio_stereo(const std::filesystem::path&, const std::optional<std::filesystem::path>&, int) {
  throw std::logic_error("not implemented");
}

}  // namespace zelto_energy_v5
