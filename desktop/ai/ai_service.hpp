// Enters the AI client integration into the desktop program: the two
// command-line modes ("--mcp", "--uninstall-cleanup"), the loopback bridge's
// listener, and the front end's commands for AI jobs and AI clients.
#pragma once

namespace ai_service {

// Fills the shell's service hooks and the command bodies; harmless to repeat.
void install();

}  // namespace ai_service
