// Enters the engine layer into the shell: its hooks (the child registry's
// exit handling, the engine's location) and the bodies of the commands it
// serves.
#pragma once

namespace engine_bindings {

void register_engine_services();

}  // namespace engine_bindings
