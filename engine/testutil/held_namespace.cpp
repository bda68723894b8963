/*
 * Starts a shell script under unshare, with pipes as its input and output, and uses the open input
 * pipe as the lease on its mounts. The constructor returns only once the script has said "ready";
 * from then on the holder's pid identifies the namespace for here() and runner(). The destructor
 * closes the pipe, which ends the script's wait, and reaps the process.
 */
#include "testutil/held_namespace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "core/subprocess.hpp"

namespace held_namespace {
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits up to `limit` for the holder's line; what it read.
std::string read_line(int fd, std::chrono::seconds limit) {
  // One deadline for the whole line, so that interrupted polls and partial reads do not extend the
  // wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string got;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // May be empty, cut short, or longer than a line; the caller compares it exactly, so each of
  // these counts as a failure to start.
  return got;
}

// Reaps the holder once it has ended, waiting up to `limit`.
bool reap(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!subprocess::has_exited(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) continue;
  return true;
}

}  // namespace

Holder::Holder(const std::string& script, const std::vector<std::string>& args, const fs::path& said,
               std::chrono::seconds limit) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::to_string(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe: " + std::to_string(errno));
  }
  const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  subprocess::SpawnRequest request;
  // unshare replaces itself with the shell, so the spawned pid is a process inside the namespace.
  // The last "sh" becomes $0, which makes the first of `args` $1.
  request.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.fds = {{0, in[0]}, {1, out[1]}};
  if (err >= 0) request.fds.emplace_back(2, err);
  try {
    holder_ = subprocess::spawn(request);
  } catch (...) {
    // `err` may be -1 here; closing that merely fails with EBADF.
    for (int fd : {in[0], in[1], out[0], out[1], err}) ::close(fd);
    throw;
  }
  ::close(in[0]);
  ::close(out[1]);
  if (err >= 0) ::close(err);
  // The script sees the end of its input only when every copy of this end is closed; O_CLOEXEC
  // keeps it out of programs started later.
  to_holder_ = in[1];
  const std::string line = read_line(out[0], limit);
  ::close(out[0]);
  if (line != "ready\n") {
    ::close(to_holder_);
    to_holder_ = -1;
    // The input is closed already, so a script that is merely slow gets time to undo its mounts
    // before it is killed. This cleanup is done here because a destructor does not run for a
    // constructor that throws.
    if (!reap(holder_, std::chrono::seconds(30))) {
      ::kill(holder_, SIGKILL);
      reap(holder_, std::chrono::seconds(30));
    }
    holder_ = -1;
    throw std::runtime_error(read_all(said));
  }
}

Holder::~Holder() {
  if (holder_ < 0) return;
  ::close(to_holder_);
  // Mounts a process still holds stay with the namespace until it ends;
  // nothing else is left. A holder that does not end is not killed (a FUSE
  // driver left last in its namespace never ends), but the test says so.
  if (!reap(holder_, std::chrono::seconds(60)))
    ADD_FAILURE() << "the mount namespace's holder " << holder_ << " did not end within a minute";
}

fs::path Holder::here(const fs::path& named) const {
  // Joining an absolute path would replace the left side, so the leading slash is dropped: for
  // holder 42, /tmp/a becomes /proc/42/root/tmp/a.
  return fs::path("/proc/" + std::to_string(holder_) + "/root") / named.relative_path();
}

std::vector<std::string> Holder::runner() const {
  return {"/usr/bin/nsenter", "--target", std::to_string(holder_), "--mount", "--"};
}

}  // namespace held_namespace
