// Any bytes as the BPM tree model: a model, or RankError, and nothing else;
// a model that loads scores a row without leaving its arrays.
#include <cstdint>
#include <string_view>
#include <vector>

#include "tempo/zelto_bpm_rank.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto model = zelto_bpm_rank::parse_model(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::vector<std::vector<double>> rows{std::vector<double>(model.feature_names.size(), 0.5)};
    (void)zelto_bpm_rank::forest_scores(rows, model);
  } catch (const zelto_bpm_rank::RankError&) {
  }
  return 0;
}
