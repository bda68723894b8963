// The tempo ranker's inputs for one track, computed as the ranked entry
// computes them (the evidence rows and the attack grid on the body), for the
// corpus tool and the held-out evaluation; and the tempo the ranker's fixed
// selection rules would give with a perfect ranker.
#pragma once

#include <optional>
#include <span>

#include "tempo/zelto_bpm_rank.hpp"

namespace ranker_inputs {

struct Inputs {
  std::optional<zelto_bpm_rank::Evidence> evidence;  // nothing when the estimator finds no tempo
  std::optional<zelto_bpm_rank::AttackGrid> grid;
};

Inputs compute(std::span<const float> samples, double sr);

// Whether `estimate` lies within 4 % of `truth`.
bool within(double estimate, double truth);

// The ranked tempo when every candidate within 4 % of `truth` scores 1 and
// every other scores 0, the selection rules (attack grid first, score
// threshold, pulse stability) unchanged; nothing where the entry gives no
// tempo. The accuracy of these tempos is the ceiling the rules leave.
std::optional<double> ceiling_bpm(const Inputs& in, double truth);

}  // namespace ranker_inputs
