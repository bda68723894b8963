// The support subsystem's front-end commands and start-up services: the two
// consents, the diagnostics event and status, the diagnostics export, the
// code of the last failed job, feedback with its preview, and the telemetry
// upload pass that the start-up hook repeats in the background.
// `register_support_commands` enters them into the dispatcher and the
// shell's service hooks.
#pragma once

namespace support_commands {

void register_support_commands();

}  // namespace support_commands
