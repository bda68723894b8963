#include "testutil/held_folder.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "writers/snapshot_folder.hpp"

namespace held_folder {

namespace fs = std::filesystem;

HeldElsewhere::HeldElsewhere(const fs::path& dir, const std::string& prefix, bool pid_in_name,
                             const std::vector<std::string>& files) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    try {
      const snapshot_folder::Held held(dir, pid_in_name ? prefix + std::to_string(::getpid()) + "-" : prefix);
      for (const std::string& f : files) std::ofstream(held.path() / f) << "a copy";
      const std::string path = held.path().string() + "\n";
      (void)!::write(ready[1], path.data(), path.size());
      for (;;) ::pause();  // holds it until killed
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(ready[1]);
  std::string path;
  char c = 0;
  while (pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') path += c;
  ::close(ready[0]);
  if (c == '\n') path_ = path;
}

HeldElsewhere::~HeldElsewhere() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace held_folder
