#include "testutil/held_folder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/snapshot_folder.hpp"

namespace held_folder {

namespace fs = std::filesystem;

HeldElsewhere::HeldElsewhere(const Hold& hold) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    try {
      fs::path path;
      const std::shared_ptr<const void> held = hold(path);
      if (held && !path.empty()) {
        const std::string line = path.string() + "\n";
        (void)!::write(ready[1], line.data(), line.size());
        for (;;) ::pause();  // holds it until killed
      }
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  // A child that never answers (stuck after the fork) fails the test that
  // asked for it rather than hanging it: an empty path after a minute.
  std::string path;
  char c = 0;
  pollfd wait_for{ready[0], POLLIN, 0};
  while (pid_ > 0 && ::poll(&wait_for, 1, 60'000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') path += c;
  ::close(ready[0]);
  if (c == '\n') path_ = path;
}

HeldElsewhere::HeldElsewhere(const fs::path& dir, const std::string& prefix, const std::vector<std::string>& files)
    : HeldElsewhere([&](fs::path& path) -> std::shared_ptr<const void> {
        auto held = std::make_shared<snapshot_folder::Held>(dir, prefix + std::to_string(::getpid()) + "-");
        for (const std::string& f : files) std::ofstream(held->path() / f) << "a copy";
        path = held->path();
        return held;
      }) {}

HeldElsewhere::~HeldElsewhere() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace held_folder
