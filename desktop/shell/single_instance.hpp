// One running application per user. The first launch takes an exclusive
// lock on "instance.lock" and listens on the socket "instance.sock", both
// in the private runtime folder (0700, owned by the user; the system's
// runtime folder may be unset). A later launch finds the lock taken, sends
// its arguments and working folder to the running instance over the socket,
// waits for the acknowledgement and ends with exit code 0. The running
// instance accepts hand-overs only from processes of the same user.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace single_instance {

inline constexpr std::string_view kLockName = "instance.lock";
inline constexpr std::string_view kSocketName = "instance.sock";
inline constexpr std::size_t kMaxMessageBytes = 1 << 20;

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

using Callback = std::function<void(Handover)>;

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
// successful hand-over to the running instance. Throws std::runtime_error
// when neither works (the caller then runs without the hand-over).
std::optional<std::unique_ptr<Primary>> acquire(const std::filesystem::path& dir, const Handover& self,
                                                Callback on_second_instance, std::string* error = nullptr);

// The private folder's check alone: the error text, or nothing when usable.
std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace single_instance
