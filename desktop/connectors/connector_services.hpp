// Connector maintenance enters the desktop program here: the front-end
// command `get_connector_policy`, and the shell's hooks for the cached
// policy's time-outs, the once-per-start patch check and the patch status.
#pragma once

namespace connector_services {

// Binds the command body and fills the shell's connector hooks.
void register_connector_services();

}  // namespace connector_services
