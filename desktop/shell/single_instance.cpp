#include "shell/single_instance.hpp"

#include "support/dj_words.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <iostream>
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

// A step on an entry of the runtime folder that the system refused (errno).
EntryFailed entry_failed(const fs::path& dir, const std::string& what) {
  const int err = errno;
  return EntryFailed(dir, what + ": " + std::strerror(err), dj_words::cause(err));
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

// What the running instance answered a hand-over: nothing (or no
// instance), that it took it, or that it is closing.
enum class Answer { none, taken, closing };

constexpr std::string_view kClosingReply = "closing";

// Sends `message` whole on `fd` and half-closes it, then reads the answer
// until the peer closes, more than `max_reply` bytes have come or the
// deadline passes; nothing when the message could not be sent. Closes `fd`.
std::optional<std::string> exchange(int fd, std::string_view message, Clock::time_point deadline,
                                    std::size_t max_reply) {
  std::string_view rest = message;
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
  std::optional<std::string> reply;
  if (sent && ::shutdown(fd, SHUT_WR) == 0) {
    reply.emplace();
    char buf[4096];
    while (reply->size() <= max_reply) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        reply->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR && !(errno == EAGAIN && wait_for(fd, POLLIN, deadline))) {
        break;
      }
    }
  }
  ::close(fd);
  return reply;
}

// Sends the hand-over on a connection to the running instance and waits for
// its answer, all within the deadline; closes the connection.
Answer send_on(int fd, const Handover& self, Clock::time_point deadline) {
  const std::string msg = nlohmann::json{{"args", self.args}, {"cwd", self.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto reply = exchange(fd, msg, deadline, kClosingReply.size());
  if (!reply) return Answer::none;
  return *reply == "ok" ? Answer::taken : (*reply == kClosingReply ? Answer::closing : Answer::none);
}

// Hands over to a process of this user listening at `a`. The socket does
// not block: a running instance with a full queue of connections is tried
// again rather than waited for.
// `reached`: a process of this user listens there, or a listener whose
// queue is full.
Answer hand_over(const Address& a, const Handover& self, Clock::time_point deadline, bool& reached) {
  int fd = -1;
  const Listener who = reach(a, fd);
  reached = reached || who == Listener::Ours || who == Listener::Busy;
  if (who != Listener::Ours) return Answer::none;
  return send_on(fd, self, deadline);
}

// Hands over to an instance of this user listening under `prefix` in the
// abstract namespace. `found` tells whether one is there that may yet take
// it: a process of this user that did not (yet), or a listener of this
// user's whose queue is full.
Answer hand_over_by_name(const std::string& prefix, const Handover& self, Clock::time_point deadline, bool& found) {
  found = false;
  Answer answer = Answer::none;
  for (const auto& name : own_listeners(prefix)) {
    int fd = -1;
    const Listener who = reach(abstract_address(name), fd);
    if (who == Listener::Ours) {
      const Answer got = send_on(fd, self, deadline);
      if (got == Answer::taken) return got;
      if (got == Answer::closing) answer = got;
    }
    found = found || who == Listener::Ours || who == Listener::Busy;
  }
  return answer;
}

// A running instance answered that it is closing: the launch says so once
// and waits for it until a new deadline.
void wait_for_closing(bool& closing, Clock::time_point& deadline) {
  if (closing) return;
  closing = true;
  deadline = Clock::now() + kClosingSeconds;
  std::cerr << "single instance: the running instance is closing; this launch waits for it to end\n";
}

std::string closing_too_long_text() {
  return "the running instance was closing and did not end within " + std::to_string(kClosingSeconds.count()) + " s";
}

// One connection of the running instance: what it sent so far and when its
// time is up.
struct Client {
  int fd = -1;
  Clock::time_point deadline;
  std::string data;
  bool by_file = false;  // came through the socket file, not the abstract name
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

// Whether others may add entries to the folder `dir` (a sticky shared
// folder, as a system runtime folder shared by all users is).
bool others_may_add_to(const fs::path& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether a refusal of the runtime folder `dir` is something that the DJ's
// launch did not make there as its folder: another user's entry, or a link,
// at its own name; and in a folder others may add to, anything at that name
// but a folder of the DJ's (a file of the DJ's given a second name there by
// another user included). In the DJ's folder that holds it, it is moved
// aside; in a folder others may add to (a sticky shared system runtime
// folder), the launch goes on in the next runtime folder.
bool placed_by_another_user(const private_files::Failure& f, const fs::path& dir) {
  if ((f.problem == private_files::Problem::other_owner || f.problem == private_files::Problem::link_in_shared_folder) &&
      f.where == dir)
    return true;
  struct stat st {};
  return others_may_add_to(dir.parent_path()) && ::lstat(dir.c_str(), &st) == 0 &&
         !(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid());
}

// The runtime folder by the rule of private_files (the start's pass has
// narrowed what an older build left open). Something another user
// left at its name in the DJ's own folder that holds it is moved aside
// there first; a refusal is FolderRefused.
void open_private(const fs::path& dir, private_files::Folder& out) {
  auto failure = private_files::open_folder(dir, out, true);
  if (failure && placed_by_another_user(*failure, dir)) {
    private_files::Folder parent;
    if (!private_files::open_folder(dir.parent_path(), parent, false)) {
      const std::string name = dir.filename().string();
      const std::string aside = "." + name + ".another-user-" + secure_random::hex_lower(8);
      if (::renameat(parent.fd(), name.c_str(), parent.fd(), aside.c_str()) == 0)
        failure = private_files::open_folder(dir, out, true);
    }
  }
  if (failure) throw FolderRefused(dir, *failure);
}

std::string handover_failed_text() {
  return "the running instance did not take the hand-over within " + std::to_string(kHandoverSeconds.count()) + " s";
}

// What a launch says when the running instance, which holds the lock in
// `dir`, was never reached at all in the time given.
std::string unreachable_text(const fs::path& dir, const std::vector<fs::path>& looked_at) {
  std::string at;
  for (const auto& p : looked_at) at += (at.empty() ? "" : " or ") + p.string();
  return "the running instance could not be reached within " + std::to_string(kHandoverSeconds.count()) +
         " s: it holds the lock in " + dir.string() + ", but nothing of this user's listens at " + at +
         ", and none of its names in the abstract socket namespace is seen from this launch (they are seen only "
         "in the running instance's network namespace); it runs with another runtime folder or network namespace "
         "than this launch, or does not listen yet";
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

std::optional<std::string> ask(const std::vector<fs::path>& dirs, std::string_view question,
                               std::chrono::milliseconds limit, std::size_t max_bytes) {
  const auto deadline = Clock::now() + limit;
  for (const auto& dir : dirs) {
    private_files::Folder folder;
    if (private_files::open_folder(dir, folder, false)) continue;
    const auto address = path_address(folder.entry_path(kSocketName));
    int fd = -1;
    if (!address || reach(*address, fd) != Listener::Ours) continue;
    const auto reply = exchange(fd, question, deadline, max_bytes);
    if (reply && !reply->empty() && reply->size() <= max_bytes) return reply;
  }
  return std::nullopt;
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

namespace {

// Opens the lock file in `folder` (`dir` by name) and takes its lock; the
// descriptor goes into `held`. While a running instance holds the lock,
// hands over to it, at one of `sockets` (the files `looked_at`) or under the
// abstract `names`, and says so; one that ends meanwhile leaves the lock to
// this launch.
bool lock_or_hand_over(const private_files::Folder& folder, const fs::path& dir, const std::vector<Address>& sockets,
                       const std::vector<fs::path>& looked_at, const std::string& names, const Handover& self,
                       std::vector<int>& held) {
  const fs::path lock_path = dir / std::string(kLockName);
  const int fd = ::openat(folder.fd(), std::string(kLockName).c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, private_files::kFileMode);
  if (fd < 0) throw entry_failed(dir, "open " + lock_path.string());
  held.push_back(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw entry_failed(dir, "stat " + lock_path.string());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    throw EntryFailed(dir, lock_path.string() + " is not a plain file of this user",
                      "«" + lock_path.string() + "» no es un archivo normal tuyo");
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
  if (errno != EWOULDBLOCK) throw entry_failed(dir, "lock " + lock_path.string());
  // Another instance runs; its socket may not be listening yet, and it may
  // end meanwhile, leaving the lock to this launch.
  auto deadline = Clock::now() + kHandoverSeconds;
  bool reached = false;
  bool closing = false;
  for (;;) {
    // While one closes, the hand-over is still offered on each pass (another
    // launch may have become the program meanwhile), each answer awaited
    // briefly: a closing instance may no longer read its connections.
    const auto answer_by = closing ? std::min(deadline, Clock::now() + kClosingAnswerSeconds) : deadline;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      const Answer got = hand_over(sockets[i], self, answer_by, reached);
      if (got == Answer::taken) return true;
      if (got == Answer::closing) wait_for_closing(closing, deadline);
    }
    bool found = false;
    const Answer got = hand_over_by_name(names, self, answer_by, found);
    reached = reached || found;
    if (got == Answer::taken) return true;
    if (got == Answer::closing) wait_for_closing(closing, deadline);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return false;
    if (Clock::now() >= deadline)
      throw HandoverFailed(closing   ? closing_too_long_text()
                           : reached ? handover_failed_text()
                                     : unreachable_text(dir, looked_at));
    ::usleep(50'000);
  }
}

}  // namespace

std::optional<std::unique_ptr<Primary>> acquire_in(const std::vector<fs::path>& dirs, const Handover& self, Callback cb) {
  if (dirs.empty()) throw std::invalid_argument("no runtime folder");
  std::unique_ptr<Primary> p(new Primary());
  // The folder this instance serves in: the first of `dirs` it can use.
  std::size_t in_use = 0;
  for (;; ++in_use) {
    try {
      open_private(dirs[in_use], p->folder_);
      break;
    } catch (const FolderRefused& e) {
      if (!placed_by_another_user(e.failure(), dirs[in_use]) || in_use + 1 >= dirs.size()) throw;
    }
  }
  const fs::path& dir = dirs[in_use];
  // The last folder is the DJ's own wherever the others lie (under the cache
  // folder, where nothing another user adds takes its place). Its lock is
  // taken first by every launch and decides which is the instance, so a
  // launch that what another user added or removed sent to another folder
  // than the running instance's still meets it there. One the DJ's own
  // set-up makes unusable leaves the decision to the folder in use, which
  // is the same for every launch.
  const fs::path& fixed = dirs.back();
  private_files::Folder fixed_folder;
  if (in_use + 1 < dirs.size()) {
    try {
      open_private(fixed, fixed_folder);
    } catch (const FolderRefused&) {
      // The folder in use decides alone.
    }
  }
  const auto socket_address = path_address(p->folder_.entry_path(kSocketName));
  if (!socket_address)
    throw EntryFailed(dir, "socket path too long: " + p->folder_.entry_path(kSocketName), dj_words::cause(ENAMETOOLONG));
  // While the lock is taken, the running instance is looked for at both
  // folders' sockets and under the DJ's abstract names, whichever folder it
  // runs in.
  std::vector<Address> sockets{*socket_address};
  std::vector<fs::path> looked_at{dir / std::string(kSocketName)};
  if (fixed_folder.is_open())
    if (const auto a = path_address(fixed_folder.entry_path(kSocketName))) {
      sockets.push_back(*a);
      looked_at.push_back(fixed / std::string(kSocketName));
    }
  const std::string names = abstract_name(fixed) + "/";
  if (fixed_folder.is_open() &&
      lock_or_hand_over(fixed_folder, fixed, sockets, looked_at, names, self, p->lock_fds_))
    return std::nullopt;
  if (lock_or_hand_over(p->folder_, dir, sockets, looked_at, names, self, p->lock_fds_)) return std::nullopt;
  // The locks are ours. An instance of the DJ's that still runs while its
  // lock files or runtime folders were removed or replaced listens under the
  // DJ's names: this launch hands over to it instead of running beside it.
  // Only sockets of the DJ's count, so nothing of another user's is waited
  // for or spoken to.
  {
    auto deadline = Clock::now() + kHandoverSeconds;
    bool closing = false;
    for (;;) {
      bool found = false;
      const Answer got = hand_over_by_name(names, self, deadline, found);
      if (got == Answer::taken) return std::nullopt;
      if (got == Answer::closing) wait_for_closing(closing, deadline);
      if (!found) break;
      if (Clock::now() >= deadline) throw HandoverFailed(closing ? closing_too_long_text() : handover_failed_text());
      ::usleep(50'000);
    }
  }
  // This instance's own name: a random part no one could have taken before.
  for (int attempt = 0; attempt < 4 && p->abstract_fd_ < 0; ++attempt) {
    const Address own = abstract_address(names + secure_random::hex_lower(16));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw entry_failed(dir, "socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&own.addr), own.len) == 0 && ::listen(fd, 64) == 0)
      p->abstract_fd_ = fd;
    else
      ::close(fd);
  }
  // The socket file, left by an instance that did not exit cleanly, is
  // replaced; anything else under its name is not this program's to remove.
  const private_files::Folder& folder = p->folder_;
  const fs::path socket_path = dir / std::string(kSocketName);
  const std::string socket_name(kSocketName);
  struct stat st {};
  if (::fstatat(folder.fd(), socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw EntryFailed(dir, socket_path.string() + " is not a socket",
                                                   "«" + socket_path.string() + "» no es lo que Zelto Key deja ahí");
    if (::unlinkat(folder.fd(), socket_name.c_str(), 0) != 0 && errno != ENOENT)
      throw entry_failed(dir, "remove " + socket_path.string());
  } else if (errno != ENOENT) {
    throw entry_failed(dir, "stat " + socket_path.string());
  }
  p->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p->listen_fd_ < 0) throw entry_failed(dir, "socket");
  if (::bind(p->listen_fd_, reinterpret_cast<const sockaddr*>(&socket_address->addr), socket_address->len) != 0)
    throw entry_failed(dir, "bind " + socket_path.string());
  if (::fstatat(folder.fd(), socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    p->socket_dev_ = st.st_dev;
    p->socket_ino_ = st.st_ino;
  }
  if (::listen(p->listen_fd_, 64) != 0) throw entry_failed(dir, "listen");
  p->callback_ = std::move(cb);
  Primary* raw = p.get();
  p->thread_ = std::thread([raw] { raw->serve(); });
  return p;
}

std::optional<std::unique_ptr<Primary>> acquire(const std::vector<fs::path>& dirs, const Handover& self, Callback cb,
                                                std::string* error) {
  try {
    return acquire_in(dirs, self, std::move(cb));
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    throw;
  }
}

std::optional<std::unique_ptr<Primary>> acquire(const fs::path& dir, const Handover& self, Callback cb,
                                                std::string* error) {
  return acquire(std::vector<fs::path>{dir}, self, std::move(cb), error);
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
          // A closing instance takes nothing: the launch waits for its end.
          if (closing_) {
            (void)!::send(c.fd, kClosingReply.data(), kClosingReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          } else {
            (void)!::send(c.fd, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
            arrived.push_back(std::move(*h));
          }
        } else if (c.by_file) {
          Answerer answer;
          {
            std::lock_guard lock(answerer_mu_);
            answer = answerer_;
          }
          std::optional<std::string> reply;
          if (answer) {
            try {
              reply = answer(c.data);
            } catch (const std::exception&) {
            }
          }
          // A short answer into a new connection's empty buffer.
          if (reply) (void)!::send(c.fd, reply->data(), reply->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
        clients.push_back({fd, Clock::now() + kClientSeconds, {}, l == 0});
      }
    }
    if (callback_)
      for (auto& h : arrived) callback_(std::move(h));
  }
  for (const auto& c : clients) ::close(c.fd);
}

void Primary::answer_questions(Answerer answer) {
  std::lock_guard lock(answerer_mu_);
  answerer_ = std::move(answer);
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
  for (int fd : lock_fds_) ::close(fd);
  lock_fds_.clear();
  listen_fd_ = abstract_fd_ = -1;
}

Primary::~Primary() { stop(); }

}  // namespace single_instance
