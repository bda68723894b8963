#include "shell/single_instance.hpp"

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll (0 when it has passed).
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// The second launch: sends the hand-over and waits for "ok", all within the
// deadline. The socket does not block: a running instance with a full
// queue of connections is tried again rather than waited for.
bool send_handover(const fs::path& socket_path, const Handover& self, Clock::time_point deadline) {
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string msg = nlohmann::json{{"args", self.args}, {"cwd", self.cwd}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string_view rest = msg;
    bool sent = true;
    while (sent && !rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0)
        rest.remove_prefix(static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR)
        continue;
      else
        sent = n < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, deadline);
    }
    if (sent && ::shutdown(fd, SHUT_WR) == 0) {
      std::string reply;
      char buf[16];
      while (reply.size() <= 2) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          reply.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
          break;
        } else if (errno != EINTR && !(errno == EAGAIN && wait_for(fd, POLLIN, deadline))) {
          break;
        }
      }
      ok = reply == "ok";
    }
  }
  ::close(fd);
  return ok;
}

// One connection of the running instance: what it sent so far and when its
// time is up.
struct Client {
  int fd = -1;
  Clock::time_point deadline;
  std::string data;
};

// The hand-over in a complete message, or nothing when it is not one.
std::optional<Handover> parse_handover(const std::string& msg) {
  try {
    const auto j = json_input::parse(msg);
    Handover got;
    got.args = j.at("args").get<std::vector<std::string>>();
    got.cwd = j.at("cwd").get<std::string>();
    return got;
  } catch (const std::exception&) {
    return std::nullopt;
  }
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
    if (errno != EWOULDBLOCK) {
      const std::string text = sys("lock " + lock_path.string());
      ::close(lock_fd);
      return fail(text);
    }
    // Another instance runs; its socket may not be listening yet, and it may
    // end meanwhile, leaving the lock to this launch.
    const auto deadline = Clock::now() + kHandoverSeconds;
    for (;;) {
      if (send_handover(socket_path, self, deadline)) {
        ::close(lock_fd);
        return std::nullopt;
      }
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
      if (Clock::now() >= deadline) {
        ::close(lock_fd);
        const std::string text = "the running instance did not take the hand-over within " +
                                 std::to_string(kHandoverSeconds.count()) + " s";
        if (error) *error = text;
        throw HandoverFailed(text);
      }
      ::usleep(50'000);
    }
  }
  std::unique_ptr<Primary> p(new Primary());
  p->lock_fd_ = lock_fd;
  p->socket_path_ = socket_path;
  p->callback_ = std::move(cb);
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) return fail("socket path too long: " + socket_path.string());
  ::unlink(socket_path.c_str());  // left by an instance that did not exit cleanly; we hold the lock
  p->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p->listen_fd_ < 0) return fail(sys("socket"));
  if (::bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(sys("bind"));
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(p->listen_fd_, 64) != 0) return fail(sys("listen"));
  Primary* raw = p.get();
  p->thread_ = std::thread([raw] { raw->serve(); });
  return p;
}

// One poll loop for the listening socket and every connection: a connection
// that stays silent costs only its own time, and a hand-over that arrives
// meanwhile is answered as soon as it is complete.
void Primary::serve() {
  std::vector<Client> clients;
  auto drop = [&](std::size_t i) {
    ::close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stopping_) {
    const auto now = Clock::now();
    for (std::size_t i = clients.size(); i-- > 0;)
      if (clients[i].deadline <= now) drop(i);
    int wait_ms = 200;  // the stop is looked at this often
    for (const auto& c : clients) wait_ms = std::min(wait_ms, ms_left(c.deadline) + 1);
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
    std::vector<Handover> arrived;
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      Client& c = clients[i];
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c.fd, buf, sizeof buf)) > 0 && c.data.size() <= kMaxMessageBytes)
        c.data.append(buf, static_cast<std::size_t>(n));
      if (n < 0 && (errno == EAGAIN || errno == EINTR) && c.data.size() <= kMaxMessageBytes) continue;
      // The peer's half-close ends the message; an error or too much data ends the connection.
      if (n == 0 && c.data.size() <= kMaxMessageBytes) {
        if (auto h = parse_handover(c.data)) {
          (void)!::send(c.fd, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
          arrived.push_back(std::move(*h));
        }
      }
      done.push_back(i);
    }
    for (std::size_t k = done.size(); k-- > 0;) drop(done[k]);
    if (fds[0].revents != 0) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
          ::close(fd);
          continue;
        }
        if (clients.size() >= kMaxClients) drop(0);  // the one that has waited longest
        clients.push_back({fd, Clock::now() + kClientSeconds, {}});
      }
    }
    if (callback_)
      for (auto& h : arrived) callback_(std::move(h));
  }
  for (const auto& c : clients) ::close(c.fd);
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
