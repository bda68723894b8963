// For tests of the single-instance hand-over: a client of the instance
// socket that connects and sends nothing, as a hostile process of the
// user's own may, and processes of another user (nobody; the tests run as
// root to be able to become them) that hold or listen on sockets and
// report what reaches them.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "shell/single_instance.hpp"

namespace instance_socket_test {

inline constexpr uid_t kNobody = 65534;

// The connection's descriptor, or -1 when it cannot connect.
inline int silent_client(const std::filesystem::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Drops this process (a fresh child) to user nobody; only system calls.
inline bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

// A process of another user's, forked now, running `body` (system calls
// only: the test process has threads) until it is killed.
class TheirProcess {
 public:
  template <class Body>
  explicit TheirProcess(Body body) {
    pid_ = ::fork();
    if (pid_ == 0) body();  // never returns
  }
  ~TheirProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  // Whether it still runs (it ends at once when it cannot become its user).
  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// A listener of another user's: listening sockets `fds` (bound before the
// fork, listening as that user) and sockets that user binds itself at the
// abstract names `names` (listening on them when `listening`, else only
// holding them), whose every byte received is reported as one byte on
// `report`.
[[noreturn]] inline void listen_as_nobody(std::vector<int> fds, const std::vector<std::string>& names, bool listening,
                                   int report) {
  if (!become_nobody()) ::_exit(3);
  for (const auto& name : names) {
    const auto a = single_instance::abstract_address(name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) ::_exit(4);
    if (listening) fds.push_back(fd);
  }
  for (int fd : fds) ::listen(fd, 64);
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  for (;;) {
    ::poll(polled.data(), polled.size(), -1);
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      if (i < fds.size()) {
        const int c = ::accept4(polled[i].fd, nullptr, nullptr, SOCK_NONBLOCK);
        if (c >= 0) polled.push_back({c, POLLIN, 0});
        continue;
      }
      char buf[4096];
      const ssize_t n = ::read(polled[i].fd, buf, sizeof buf);
      if (n > 0) (void)!::write(report, "!", 1);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ::close(polled[i].fd);
        polled[i].fd = -1;  // poll ignores it from now on
      }
    }
  }
}

}  // namespace instance_socket_test
