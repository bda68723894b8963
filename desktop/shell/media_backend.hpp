// The web view's media backend (GStreamer), made ready by the shell. The
// backend's first start in a user account scans every installed plugin
// (about a second, several on a busy machine) and keeps the result in the
// user's cache (~/.cache/gstreamer-1.0); the web process would make that
// scan at the first preview, inside the DJ's wait for the sound. The shell
// brings the registry up to date at start instead, on a thread of its own,
// so the web process finds it ready. Later starts only check the plugins'
// dates (a few milliseconds).
#pragma once

#include <functional>
#include <string>

namespace media_backend {

// Starts bringing the plugin registry up to date and returns at once;
// `done` runs on the preparing thread with an empty text once the registry
// is ready, else with the reason it is not.
void prepare_in_background(std::function<void(const std::string& error)> done);

}  // namespace media_backend
