// The web view's media backend (GStreamer), made ready by the shell. The
// backend's first start in a user account scans every installed plugin
// (about a second, several on a busy machine) and keeps the result in the
// user's cache (~/.cache/gstreamer-1.0); the web process would make that
// scan at the first preview, inside the DJ's wait for the sound. Once the
// main window shows, the shell brings the registry up to date instead, so
// the web process finds it ready; later starts only check the plugins'
// dates (a few milliseconds).
//
// The scan runs in a child process of its own (this program started again
// with kPrepareArgument), never on a thread of the shell: the backend starts
// a helper program for the scan and waits for it through pipes, and a
// program that the web view starts meanwhile from another thread inherits
// those pipes and holds them open for as long as it lives, so the scan would
// wait until the program ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace media_backend {

// The hidden argument that makes the program run `prepare_here` and end;
// the limit in seconds may follow it (the program's path, the argument, the
// limit; kPrepareLimitSeconds without one).
inline constexpr std::string_view kPrepareArgument = "--prepare-media-backend";

// A preparation that has not ended after this long is ended by the child
// itself, with the plugin scanner it started. The child also ends, with the
// scanner, as soon as the program that started it is gone, however it ended.
inline constexpr unsigned kPrepareLimitSeconds = 300;

// The limit given on the command line: a whole number of seconds from 1 to
// kPrepareLimitSeconds, else nothing.
std::optional<unsigned> parse_limit(std::string_view text);

// The child's work: brings the registry up to date within `limit_seconds`.
// The exit code: 0 when it is ready, else 1 with the reason on standard
// error; at the limit, or when the program that started it ends, it ends
// its whole process group (itself and the scanner) at once.
int prepare_here(unsigned limit_seconds);

// Starts the child (once per process) from the main loop's thread and
// returns at once; `done` runs on that thread when the child has ended, with
// an empty text when the registry is ready, else with the reason it is not.
void prepare_in_background(std::function<void(const std::string& error)> done);

// Ends a preparation that still runs (the program's exit).
void stop();

}  // namespace media_backend
