// What a test has a child process of its own find out and tell back: the
// child first becomes what the test asks (another user, a mount namespace
// of its own), then answers in text through a pipe, which the test reads
// to its end before it waits for the child. A child whose process has
// other threads may take a lock one of them held at the fork: tests that
// fork beside running threads use system calls alone in the child instead.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>

namespace child_test {

// Becomes the user `uid`, with the group of the same number and no other
// groups; whether it did (only the superuser can).
inline bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// What `said` answers in a child of this process once `ready` (run first
// in the child) holds; `not_ready` when it does not. An exception `said`
// throws is answered as "failed: " and its text.
inline std::string in_a_child(const std::function<std::string()>& said, const std::function<bool()>& ready = {},
                              const std::string& not_ready = "not run") {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "no child";
  }
  if (pid == 0) {
    ::close(out[0]);
    std::string text = not_ready;
    try {
      if (!ready || ready()) text = said();
    } catch (const std::exception& e) {
      text = std::string("failed: ") + e.what();
    }
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(out[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string told;
  char buf[1024];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return told;
}

}  // namespace child_test
