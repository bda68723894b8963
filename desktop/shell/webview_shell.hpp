// The desktop web-view shell on GTK 3 and WebKitGTK: the two windows of the
// configuration, the "zeltokey" scheme that serves the embedded front end,
// the "asset" scheme that serves files below the playback cache and the
// resource folder only, the promise bridge (pages post {cmd, args} to the
// "zeltoKey" message handler and get one reply), events sent to the pages,
// the shell's plug-in commands (window, event, dialog, opener, updater,
// process, app) behind the per-window access table, window events, exit and
// restart. Everything here runs on the GTK main thread; window operations
// asked from other threads are carried over to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webview_shell {

struct Options {
  bool automation = false;  // allow a WebDriver session to drive the main view
};

// Builds the application and runs the event loop until exit. Returns the
// process exit code (101 when the application cannot be built).
int run(const std::vector<std::string>& args, const Options& options);

}  // namespace webview_shell
