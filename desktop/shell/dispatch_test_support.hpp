// For tests of the real program's commands: one `zelto-key --dispatch`
// spoken to a line at a time, as the page's messages reach it, with the
// user's home folder given and its error output kept in a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "support/private_files.hpp"

namespace dispatch_test {

// One `zelto-key --dispatch` with `home` as the DJ's home (as the user `as`
// when one is given, with no other group); its error output kept in `log`.
// `wrapper`, when given, runs first and ends by running the rest of its
// arguments (a mount namespace made ready for it, say).
class Dispatch {
 public:
  Dispatch(const std::filesystem::path& home, const std::filesystem::path& log, std::optional<uid_t> as = std::nullopt,
           const std::vector<std::string>& wrapper = {})
      : log_(log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv{ZELTO_KEY_PROGRAM, "--dispatch"};
    if (as) {
      const std::string id = std::to_string(*as);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
    pid_ = subprocess::spawn({argv,
                              {{0, in[0]}, {1, out[1]}, {2, err}},
                              true,
                              std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"}});
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    to_ = in[1];
    from_ = out[0];
  }
  ~Dispatch() { end(); }
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // The reply to one command, or {"err": "<no reply>"} after `limit`.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args,
                      std::chrono::seconds limit = std::chrono::seconds(180)) {
    private_files::write_all(to_, nlohmann::json{{"cmd", cmd}, {"args", args}}.dump() + "\n");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        const std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return nlohmann::json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return nlohmann::json{{"err", "<no reply>"}};
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return nlohmann::json{{"err", "<no reply>"}};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The program's process (the wrapper's, which ends by becoming it): its
  // mount namespace is reached through /proc/<pid>/root.
  pid_t pid() const { return pid_; }

  // Closes its input and waits for its end; its error output.
  std::string end() {
    if (pid_ > 0) {
      ::close(to_);
      if (!gui_harness::poll_until([&] { return subprocess::has_exited(pid_); }, std::chrono::seconds(60)))
        ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      ::close(from_);
      pid_ = -1;
    }
    return gui_harness::read_text(log_);
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

}  // namespace dispatch_test
