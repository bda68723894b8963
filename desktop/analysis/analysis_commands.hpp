// The command bodies of the analysis and its sources: `prepare_analysis`,
// `execute_prepared_analysis`, `probe_dj_connectors` and `list_dj_playlists`
// (the shell answers `cancel_analysis` and `discard_prepared_analysis`
// itself on the same control slot).
#pragma once

#include "shell/dispatcher.hpp"

namespace analysis_commands {

void register_analysis_commands(dispatcher::Bindings& bindings);

}  // namespace analysis_commands
