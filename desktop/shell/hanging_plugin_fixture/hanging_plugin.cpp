// A media backend plugin that never finishes loading, for the tests of the
// media backend's preparation: its start notes the process that loads it
// (the backend's plugin scanner) in the file named by ZELTO_TEST_HANG_MARK
// and then waits for ever, as a broken plugin on a DJ's system may.
// The plugin definition names its package.
#define PACKAGE "zelto-key-tests"

#include <fcntl.h>
#include <gst/gst.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace {

gboolean hang(GstPlugin*) {
  if (const char* mark = ::getenv("ZELTO_TEST_HANG_MARK")) {
    const std::string text = std::to_string(::getpid()) + "\n";
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  for (;;) ::pause();
  return TRUE;
}

}  // namespace

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, zeltohang, "Never finishes loading", hang, "1.0", "LGPL",
                  "zelto-key-tests", "https://zelto-key.invalid")
