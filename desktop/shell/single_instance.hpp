// One running application per user. The first launch takes an exclusive
// lock on "instance.lock" and listens on the socket "instance.sock", both
// in the private runtime folder (0700, owned by the user; the system's
// runtime folder may be unset). A later launch finds the lock taken, sends
// its arguments and working folder to the running instance over the socket,
// waits for the acknowledgement and ends with exit code 0. The running
// instance accepts hand-overs only from processes of the same user, serves
// up to kMaxClients connections at once, each for kClientSeconds at most
// from its acceptance, so clients that connect and stay silent cannot keep
// a hand-over waiting. A launch that cannot hand over to the running
// instance does not run beside it (HandoverFailed); one that finds the lock
// free takes over what an instance that is gone left behind.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// The running instance's side: holds the lock and serves the socket on a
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
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  Callback callback_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Creates the private folder `dir` when needed and refuses one that is not a
// real folder owned by this user with mode 0700 (error text in `error`).
// Returns the Primary when this process is the first; nothing after a
// successful hand-over to the running instance. Throws HandoverFailed when
// a running instance holds the lock but did not take the hand-over within
// kHandoverSeconds, and std::runtime_error when the lock or the socket
// cannot be set up at all (the caller then runs without the hand-over).
std::optional<std::unique_ptr<Primary>> acquire(const std::filesystem::path& dir, const Handover& self,
                                                Callback on_second_instance, std::string* error = nullptr);

// The private folder's check alone: the error text, or nothing when usable.
std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace single_instance
