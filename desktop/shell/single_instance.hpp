// One running application per user. The first launch takes an exclusive
// lock on "instance.lock" and listens on the socket "instance.sock", both
// in the private runtime folder (0700, the DJ's, reached by the rule of
// private_files; the system's runtime folder may be unset), and on an
// address of the abstract socket namespace named after that folder. A
// later launch finds the lock taken, sends its arguments and working folder
// to the running instance over the socket, waits for the acknowledgement
// and ends with exit code 0.
//
// Everything is done through a handle of the runtime folder: its owner and
// mode are checked and narrowed on the handle, the lock is opened relative
// to it, the socket is bound and reached through the handle's own name
// (/proc/self/fd/N/instance.sock), so no swap of a folder on the way can
// redirect it and any home path length works. The abstract address lets a
// launch find a running instance whose lock or runtime folder was removed
// or replaced meanwhile; each side checks that the other is a process of
// the same user, so another user's listener is never handed anything.
//
// The running instance serves up to kMaxClients connections at once, each
// for kClientSeconds at most from its acceptance, so clients that connect
// and stay silent cannot keep a hand-over waiting. A launch that cannot
// hand over to the running instance does not run beside it
// (HandoverFailed), nor does one whose lock or socket cannot be set up or
// checked (std::runtime_error); one that finds the lock free and no
// instance answering takes over what an instance that is gone left behind.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/private_files.hpp"

namespace single_instance {

inline constexpr std::string_view kLockName = "instance.lock";
inline constexpr std::string_view kSocketName = "instance.sock";
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;
// Connections the running instance serves at once; a new one beyond them
// takes the place of the one that has waited longest.
inline constexpr std::size_t kMaxClients = 16;
// How long the running instance gives one connection, from its acceptance.
inline constexpr std::chrono::seconds kClientSeconds{5};
// How long a later launch tries to hand over before it gives up.
inline constexpr std::chrono::seconds kHandoverSeconds{5};

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

using Callback = std::function<void(Handover)>;

// A running instance holds the lock and did not take the hand-over in time;
// the text says so. The launch must end rather than run beside it.
class HandoverFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The running instance's side: holds the lock and serves the sockets on a
// thread of its own; the callback runs on that thread.
class Primary {
 public:
  ~Primary();
  void stop();

 private:
  friend std::optional<std::unique_ptr<Primary>> acquire(const std::filesystem::path&, const Handover&, Callback,
                                                         std::string*);
  Primary() = default;
  void serve();
  private_files::Folder folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;    // instance.sock
  int abstract_fd_ = -1;  // the abstract address, when this process holds it
  dev_t socket_dev_ = 0;  // the socket file this process bound
  ino_t socket_ino_ = 0;
  Callback callback_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Opens the private folder `dir` (created when needed) by the rule of
// private_files and narrows it to 0700 through its handle (error text in
// `error`). Returns the Primary when this process is the first; nothing
// after a successful hand-over to the running instance. Throws
// HandoverFailed when a running instance did not take the hand-over within
// kHandoverSeconds, and std::runtime_error when the folder, the lock or the
// socket cannot be set up or checked; either way the caller must not run.
std::optional<std::unique_ptr<Primary>> acquire(const std::filesystem::path& dir, const Handover& self,
                                                Callback on_second_instance, std::string* error = nullptr);

// The private folder's check alone: the error text, or nothing when usable.
std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir);

// The abstract socket name of the instance whose runtime folder is `dir`
// (without the leading zero byte): per user and per folder path.
std::string abstract_name(const std::filesystem::path& dir);

// A socket address and its length (an abstract name has no closing zero):
// a path's (none when it is too long for one), or an abstract name's.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};
std::optional<Address> path_address(const std::string& path);
Address abstract_address(const std::string& name);

}  // namespace single_instance
