#include "shell/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json_input.hpp"
#include "support/private_files.hpp"

namespace single_instance {
namespace fs = std::filesystem;
namespace {

std::string sys(const std::string& what) { return what + ": " + std::strerror(errno); }

bool make_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads until the peer's half-close or the limit.
std::optional<std::string> read_message(int fd) {
  std::string data;
  char buf[4096];
  while (data.size() <= kMaxMessageBytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// The second launch: sends the hand-over and waits for "ok".
bool send_handover(const fs::path& socket_path, const Handover& self) {
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string msg = nlohmann::json{{"args", self.args}, {"cwd", self.cwd}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (private_files::write_all(fd, msg) && ::shutdown(fd, SHUT_WR) == 0) {
      auto reply = read_message(fd);
      ok = reply && *reply == "ok";
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> ensure_private_dir(const fs::path& dir) {
  if (auto err = private_files::ensure_dir(dir)) return "create " + dir.string() + ": " + *err;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return sys("stat " + dir.string());
  if (!S_ISDIR(st.st_mode)) return dir.string() + " is not a folder";
  if (st.st_uid != ::getuid()) return dir.string() + " belongs to another user";
  if ((st.st_mode & 077) != 0) return dir.string() + " is open to other users";
  return std::nullopt;
}

std::optional<std::unique_ptr<Primary>> acquire(const fs::path& dir, const Handover& self, Callback cb,
                                                std::string* error) {
  auto fail = [&](const std::string& text) -> std::optional<std::unique_ptr<Primary>> {
    if (error) *error = text;
    throw std::runtime_error(text);
  };
  if (auto err = ensure_private_dir(dir)) return fail(*err);
  const fs::path lock_path = dir / std::string(kLockName);
  const fs::path socket_path = dir / std::string(kSocketName);
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return fail(sys("open " + lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return fail(sys("lock " + lock_path.string()));
    // Another instance runs; its socket may not be listening yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (send_handover(socket_path, self)) return std::nullopt;
      ::usleep(50'000);
    }
    return fail("the running instance did not answer");
  }
  std::unique_ptr<Primary> p(new Primary());
  p->lock_fd_ = lock_fd;
  p->socket_path_ = socket_path;
  p->callback_ = std::move(cb);
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) return fail("socket path too long: " + socket_path.string());
  ::unlink(socket_path.c_str());  // left by an instance that did not exit cleanly; we hold the lock
  p->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->listen_fd_ < 0) return fail(sys("socket"));
  if (::bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(sys("bind"));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(p->listen_fd_, 8) != 0) return fail(sys("listen"));
  Primary* raw = p.get();
  p->thread_ = std::thread([raw] { raw->serve(); });
  return p;
}

void Primary::serve() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    const int r = ::poll(&pfd, 1, 200);
    if (r <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::optional<Handover> h;
    if (same_user) {
      if (auto msg = read_message(fd)) {
        try {
          const auto j = json_input::parse(*msg);
          Handover got;
          got.args = j.at("args").get<std::vector<std::string>>();
          got.cwd = j.at("cwd").get<std::string>();
          h = std::move(got);
        } catch (const std::exception&) {
        }
      }
    }
    if (h) private_files::write_all(fd, "ok");
    ::close(fd);
    if (h && callback_) callback_(std::move(*h));
  }
}

void Primary::stop() {
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  listen_fd_ = lock_fd_ = -1;
}

Primary::~Primary() { stop(); }

}  // namespace single_instance
