#include "shell/media_backend.hpp"

#include <thread>
#include <utility>

#include <gst/gst.h>

namespace media_backend {

void prepare_in_background(std::function<void(const std::string& error)> done) {
  // Detached: the process may end while the scan runs; the scan's helper
  // program then sees its pipe close and ends too.
  std::thread([done = std::move(done)] {
    GError* error = nullptr;
    const bool ready = gst_init_check(nullptr, nullptr, &error);
    const std::string reason = ready ? "" : (error ? error->message : "the media backend did not start");
    if (error) g_error_free(error);
    if (done) done(reason);
  }).detach();
}

}  // namespace media_backend
