#include "shell/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_input.hpp"
#include "support/private_files.hpp"
#include "support/secure_random.hpp"

namespace single_instance {
namespace fs = std::filesystem;
std::optional<Address> path_address(const std::string& path) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.addr.sun_path) return std::nullopt;
  std::memcpy(a.addr.sun_path, path.c_str(), path.size() + 1);
  a.len = sizeof a.addr;
  return a;
}

Address abstract_address(const std::string& name) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof a.addr.sun_path - 1);
  std::memcpy(a.addr.sun_path + 1, name.data(), n);  // sun_path[0] stays 0
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

namespace {

std::string sys(const std::string& what) { return what + ": " + std::strerror(errno); }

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

// Who listens at an address: nobody, a process of this user (its
// connection in `fd`), a listener whose queue is full (it cannot tell who
// it is), or a listener that is not this user's.
enum class Listener { None, Ours, Busy, NotOurs };

Listener reach(const Address& a, int& fd) {
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Listener::None;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    const int err = errno;
    ::close(fd);
    fd = -1;
    return err == EAGAIN ? Listener::Busy : Listener::None;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    ::close(fd);
    fd = -1;
    return Listener::NotOurs;
  }
  return Listener::Ours;
}

// Sends the hand-over on a connection to the running instance and waits for
// "ok", all within the deadline; closes the connection.
bool send_on(int fd, const Handover& self, Clock::time_point deadline) {
  bool ok = false;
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
  ::close(fd);
  return ok;
}

// Hands over to a process of this user listening at `a`. The socket does
// not block: a running instance with a full queue of connections is tried
// again rather than waited for.
bool hand_over(const Address& a, const Handover& self, Clock::time_point deadline) {
  int fd = -1;
  if (reach(a, fd) != Listener::Ours) return false;
  return send_on(fd, self, deadline);
}

// Hands over to an instance of this user listening under `prefix` in the
// abstract namespace. `found` tells whether one is there that may yet take
// it: a process of this user that did not (yet), or a listener of this
// user's whose queue is full.
bool hand_over_by_name(const std::string& prefix, const Handover& self, Clock::time_point deadline, bool& found) {
  found = false;
  for (const auto& name : own_listeners(prefix)) {
    int fd = -1;
    const Listener who = reach(abstract_address(name), fd);
    if (who == Listener::Ours && send_on(fd, self, deadline)) return true;
    found = found || who == Listener::Ours || who == Listener::Busy;
  }
  return false;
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

// The runtime folder by the rule of private_files, owner-only through its
// handle (an older build may have left it open). Something another user
// left at its name in the DJ's own folder that holds it is moved aside
// there first; a refusal is FolderRefused.
void open_private(const fs::path& dir, private_files::Folder& out) {
  auto failure = private_files::open_folder(dir, out, true, true);
  const auto placed_by_another_user = [&](const private_files::Failure& f) {
    return (f.problem == private_files::Problem::other_owner ||
            f.problem == private_files::Problem::link_in_shared_folder) &&
           f.where == dir;
  };
  if (failure && placed_by_another_user(*failure)) {
    private_files::Folder parent;
    if (!private_files::open_folder(dir.parent_path(), parent, false, false)) {
      const std::string name = dir.filename().string();
      const std::string aside = "." + name + ".another-user-" + secure_random::hex_lower(8);
      if (::renameat(parent.fd(), name.c_str(), parent.fd(), aside.c_str()) == 0)
        failure = private_files::open_folder(dir, out, true, true);
    }
  }
  if (failure) throw FolderRefused(dir, *failure);
}

std::string handover_failed_text() {
  return "the running instance did not take the hand-over within " + std::to_string(kHandoverSeconds.count()) + " s";
}

}  // namespace

std::string abstract_name(const fs::path& dir) {
  return "zelto-key-instance/" + std::to_string(::geteuid()) + "/" + digest::sha256_hex(dir.string()).substr(0, 32);
}

std::vector<std::string> own_listeners(const std::string& prefix) {
  std::vector<std::string> found;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return found;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << 10;  // listening (TCP_LISTEN)
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // The answer is read with a time limit, so a kernel that never ends it
  // costs a launch a second at most.
  timeval limit{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask) {
    ::close(nl);
    return found;
  }
  const uid_t me = ::geteuid();
  alignas(nlmsghdr) char buf[32768];
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      std::optional<std::string> name;
      std::optional<uid_t> owner;
      for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs)) {
        const auto* data = static_cast<const char*>(RTA_DATA(a));
        const std::size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == UNIX_DIAG_NAME && size > 1 && data[0] == '\0') name = std::string(data + 1, size - 1);
        if (a->rta_type == UNIX_DIAG_UID && size >= sizeof(std::uint32_t)) {
          std::uint32_t uid;
          std::memcpy(&uid, data, sizeof uid);
          owner = static_cast<uid_t>(uid);
        }
      }
      if (name && owner == me && name->compare(0, prefix.size(), prefix) == 0 && found.size() < 64)
        found.push_back(*name);
    }
  }
  ::close(nl);
  return found;
}

std::optional<std::string> ensure_private_dir(const fs::path& dir) {
  try {
    private_files::Folder folder;
    open_private(dir, folder);
  } catch (const FolderRefused& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::unique_ptr<Primary>> acquire_in(const fs::path& dir, const Handover& self, Callback cb,
                                                   std::string* error) {
  auto fail = [&](const std::string& text) -> std::optional<std::unique_ptr<Primary>> {
    if (error) *error = text;
    throw std::runtime_error(text);
  };
  auto handover_failed = [&]() -> std::optional<std::unique_ptr<Primary>> {
    const std::string text = handover_failed_text();
    if (error) *error = text;
    throw HandoverFailed(text);
  };
  std::unique_ptr<Primary> p(new Primary());
  try {
    open_private(dir, p->folder_);
  } catch (const FolderRefused& e) {
    if (error) *error = e.what();
    throw;
  }
  const private_files::Folder& folder = p->folder_;
  const fs::path lock_path = dir / std::string(kLockName);
  const fs::path socket_path = dir / std::string(kSocketName);
  // Through the folder's handle: short whatever the folder's path, and no
  // swap of a folder on the way can send it elsewhere.
  const auto socket_address = path_address(folder.entry_path(kSocketName));
  if (!socket_address) return fail("socket path too long: " + folder.entry_path(kSocketName));
  const std::string names = abstract_name(dir) + "/";

  p->lock_fd_ = ::openat(folder.fd(), std::string(kLockName).c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, private_files::kFileMode);
  if (p->lock_fd_ < 0) return fail(sys("open " + lock_path.string()));
  struct stat st {};
  if (::fstat(p->lock_fd_, &st) != 0) return fail(sys("stat " + lock_path.string()));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(lock_path.string() + " is not a plain file of this user");
  if (::flock(p->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(sys("lock " + lock_path.string()));
    // Another instance runs; its socket may not be listening yet, and it may
    // end meanwhile, leaving the lock to this launch.
    const auto deadline = Clock::now() + kHandoverSeconds;
    for (;;) {
      bool found = false;
      if (hand_over(*socket_address, self, deadline) || hand_over_by_name(names, self, deadline, found))
        return std::nullopt;
      if (::flock(p->lock_fd_, LOCK_EX | LOCK_NB) == 0) break;
      if (Clock::now() >= deadline) return handover_failed();
      ::usleep(50'000);
    }
  }
  // The lock is ours. An instance of the DJ's that still runs while its lock
  // file or runtime folder was removed or replaced listens under this
  // folder's names: this launch hands over to it instead of running beside
  // it. Only sockets of the DJ's count, so nothing of another user's is
  // waited for or spoken to.
  {
    const auto deadline = Clock::now() + kHandoverSeconds;
    for (;;) {
      bool found = false;
      if (hand_over_by_name(names, self, deadline, found)) return std::nullopt;
      if (!found) break;
      if (Clock::now() >= deadline) return handover_failed();
      ::usleep(50'000);
    }
  }
  // This instance's own name: a random part no one could have taken before.
  for (int attempt = 0; attempt < 4 && p->abstract_fd_ < 0; ++attempt) {
    const Address own = abstract_address(names + secure_random::hex_lower(16));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(sys("socket"));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&own.addr), own.len) == 0 && ::listen(fd, 64) == 0)
      p->abstract_fd_ = fd;
    else
      ::close(fd);
  }
  // The socket file, left by an instance that did not exit cleanly, is
  // replaced; anything else under its name is not this program's to remove.
  const std::string socket_name(kSocketName);
  if (::fstatat(folder.fd(), socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(socket_path.string() + " is not a socket");
    if (::unlinkat(folder.fd(), socket_name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(sys("remove " + socket_path.string()));
  } else if (errno != ENOENT) {
    return fail(sys("stat " + socket_path.string()));
  }
  p->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p->listen_fd_ < 0) return fail(sys("socket"));
  if (::bind(p->listen_fd_, reinterpret_cast<const sockaddr*>(&socket_address->addr), socket_address->len) != 0)
    return fail(sys("bind " + socket_path.string()));
  if (::fstatat(folder.fd(), socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    p->socket_dev_ = st.st_dev;
    p->socket_ino_ = st.st_ino;
  }
  if (::listen(p->listen_fd_, 64) != 0) return fail(sys("listen"));
  p->callback_ = std::move(cb);
  Primary* raw = p.get();
  p->thread_ = std::thread([raw] { raw->serve(); });
  return p;
}

std::optional<std::unique_ptr<Primary>> acquire(const fs::path& dir, const Handover& self, Callback cb,
                                                std::string* error) {
  return acquire_in(dir, self, std::move(cb), error);
}

std::optional<std::unique_ptr<Primary>> acquire(const std::vector<fs::path>& dirs, const Handover& self, Callback cb,
                                                std::string* error) {
  for (std::size_t i = 0;; ++i) {
    try {
      return acquire_in(dirs.at(i), self, cb, error);
    } catch (const FolderRefused& e) {
      // Another user's entry at the folder's own name, or a link there, in a
      // folder they may add to: this launch goes on in the next folder.
      const auto& f = e.failure();
      const bool theirs = (f.problem == private_files::Problem::other_owner ||
                           f.problem == private_files::Problem::link_in_shared_folder) &&
                          f.where == dirs[i];
      if (!theirs || i + 1 >= dirs.size()) throw;
    }
  }
}

// One poll loop for the listening sockets and every connection: a
// connection that stays silent costs only its own time, and a hand-over
// that arrives meanwhile is answered as soon as it is complete.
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
    fds.push_back({abstract_fd_, POLLIN, 0});  // ignored by poll when -1
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
    std::vector<Handover> arrived;
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (fds[i + 2].revents == 0) continue;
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
    for (std::size_t l = 0; l < 2; ++l) {
      if (fds[l].fd < 0 || fds[l].revents == 0) continue;
      for (;;) {
        const int fd = ::accept4(fds[l].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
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
    // Only the socket file this process bound, found through its folder.
    struct stat st {};
    const std::string name(kSocketName);
    if (::fstatat(folder_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == socket_dev_ && st.st_ino == socket_ino_)
      ::unlinkat(folder_.fd(), name.c_str(), 0);
  }
  if (abstract_fd_ >= 0) ::close(abstract_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
  listen_fd_ = abstract_fd_ = lock_fd_ = -1;
}

Primary::~Primary() { stop(); }

}  // namespace single_instance
