// The outcomes of an engine run that say how the run was controlled rather
// than how the engine fared; a run that ends with one is never repeated
// without the connector patch.
#pragma once

#include <string_view>

namespace run_outcomes {

inline bool is_run_control_outcome(std::string_view code) {
  return code == "analysis_cancelled" || code == "analysis_session_stale" || code == "analysis_tracks_timeout" ||
         code == "analysis_inactivity_timeout" || code == "analysis_control_unavailable" ||
         code == "analysis_prepare_inactivity_timeout";
}

}  // namespace run_outcomes
