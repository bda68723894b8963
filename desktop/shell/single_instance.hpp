// One running application per user. The first launch takes an exclusive
// lock on "instance.lock" and listens on the socket "instance.sock" in the
// private runtime folder (0700, the DJ's, reached by the rule of
// private_files; the system's runtime folder may be unset). A later launch
// finds the lock taken, sends its arguments and working folder to the
// running instance over the socket, waits for the acknowledgement and ends
// with exit code 0. A running instance that is closing answers so instead:
// the launch says it waits, waits for that process to end (kClosingSeconds
// at most) and then runs as the instance.
//
// Under a system runtime folder that others may add to, a launch that finds
// anything at the runtime folder's name there that is not a folder of the
// DJ's (another user's entry or link, or a file of the DJ's given a second
// name there) uses the runtime folder under the cache folder instead, so the
// runtime folder in use can differ from one launch to the next as that user
// adds and removes entries. The lock that decides who is the instance therefore lies in the
// folder that does not move: every launch takes the lock of the runtime
// folder under the cache folder first (the DJ's own wherever the system's
// runtime folder lies), then the one of the folder it uses, and looks for
// the running instance at the sockets of both.
//
// Everything is done through handles of the runtime folders: their owner
// and mode are checked and narrowed on the handle, the locks are opened
// relative to it, the socket is bound and reached through the handle's own
// name (/proc/self/fd/N/instance.sock), so no swap of a folder on the way
// can redirect it and any home path length works.
//
// The running instance also listens on a name of the abstract socket
// namespace made of a prefix per user and per the DJ's fixed runtime folder
// (whichever folder the instance uses) and a random part drawn at each
// start. It serves one purpose: a launch that took the locks of runtime
// folders made anew (the running instance's lock files or whole folders
// were removed or replaced, or a clean-up of the shared folder removed the
// instance's folder there) finds the running instance and hands over rather
// than opening a second window. Such a launch looks only at listening
// sockets the kernel names as the DJ's (their owner read from its socket
// table), and speaks to one only once the connection's peer is a process of
// the DJ's (SO_PEERCRED); since the random part cannot be known before the
// instance listens, nothing another user binds or listens on beforehand
// takes its place, and nothing at an address others can take decides or
// delays anything.
//
// Something another user left at the runtime folder's own name, in the
// program's folder that holds it (an older build left that folder open to
// them), is moved aside there and the folder made anew.
//
// Over the socket file, and only there, the running instance also answers
// questions of the DJ's other programs (`Primary::answer_questions`, `ask`):
// a message that is not a hand-over gets the answer its question has.
//
// The running instance serves up to kMaxClients connections at once, each
// for kClientSeconds at most from its acceptance, so clients that connect
// and stay silent cannot keep a hand-over waiting. A launch that cannot
// hand over to the running instance does not run beside it
// (HandoverFailed), nor does one whose runtime folder the rule refuses
// (FolderRefused) or whose lock or socket cannot be set up or checked
// (EntryFailed); one that finds the locks free and no instance answering
// takes over what an instance that is gone left behind.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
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
// How long a later launch waits for a running instance that is closing.
inline constexpr std::chrono::seconds kClosingSeconds{60};
// Meanwhile, how long it waits for an answer each time it offers the hand-over.
inline constexpr std::chrono::seconds kClosingAnswerSeconds{1};

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

using Callback = std::function<void(Handover)>;
// The answer to a message that is not a hand-over, or nothing for none.
using Answerer = std::function<std::optional<std::string>(std::string_view message)>;

// A running instance holds the lock and did not take the hand-over in time,
// or could not be reached at all (it runs with another runtime folder or in
// another network namespace than this launch); the text says which. The
// launch must end rather than run beside it.
class HandoverFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The runtime folder is refused by the rule of the program's own folders
// (`failure` says why and where); the text says so too.
class FolderRefused : public std::runtime_error {
 public:
  FolderRefused(const std::filesystem::path& dir, private_files::Failure failure)
      : std::runtime_error("runtime folder " + dir.string() + ": " + failure.text), dir_(dir),
        failure_(std::move(failure)) {}
  // The runtime folder that was asked for.
  const std::filesystem::path& dir() const { return dir_; }
  const private_files::Failure& failure() const { return failure_; }

 private:
  std::filesystem::path dir_;
  private_files::Failure failure_;
};

// An entry of the runtime folder `dir` (its lock or its socket) could not
// be taken or checked; the text says which and why.
class EntryFailed : public std::runtime_error {
 public:
  // `text` for the error output, `why` the cause in the DJ's words.
  EntryFailed(const std::filesystem::path& dir, const std::string& text, std::string why)
      : std::runtime_error(text), dir_(dir), why_(std::move(why)) {}
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path dir_;
  std::string why_;
};

// The running instance's side: holds the locks and serves the sockets on a
// thread of its own; the callback runs on that thread.
class Primary {
 public:
  ~Primary();
  // The instance is closing: a hand-over is answered "closing" from now on,
  // and the launch waits for this process to end.
  void closing() { closing_.store(true); }
  void stop();
  // Answers the questions that arrive over the socket file from now on;
  // `answer` runs on the instance's thread. Set it once, before anyone asks.
  void answer_questions(Answerer answer);

 private:
  friend std::optional<std::unique_ptr<Primary>> acquire_in(const std::vector<std::filesystem::path>&,
                                                            const Handover&, Callback);
  Primary() = default;
  void serve();
  private_files::Folder folder_;  // the runtime folder in use, which holds instance.sock
  std::vector<int> lock_fds_;     // the locks taken, the deciding one first
  int listen_fd_ = -1;    // instance.sock
  int abstract_fd_ = -1;  // this instance's name in the abstract namespace, when it has one
  dev_t socket_dev_ = 0;  // the socket file this process bound
  ino_t socket_ino_ = 0;
  Callback callback_;
  Answerer answerer_;
  std::mutex answerer_mu_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

// Over the runtime folders `dirs` in order of preference: the instance uses
// the first one it can, a folder that something not made by the DJ's
// launch, in a folder others may change, makes unusable giving way to the
// next. The last of `dirs` is the DJ's fixed runtime folder (under the
// cache folder): its lock is taken first and decides, unless the DJ's own
// set-up makes it unusable while an earlier folder is usable. Each folder is opened (created when
// needed) by the rule of private_files and narrowed to 0700 through its
// handle. Returns the Primary when this process is the first; nothing after
// a successful hand-over to the running instance. Throws HandoverFailed
// when a running instance could not be reached or did not take the
// hand-over within kHandoverSeconds, FolderRefused when the rule refuses the folder, and
// EntryFailed when a lock or the socket cannot be set up or checked; either
// way the caller must not run. The error text also goes to `error`.
std::optional<std::unique_ptr<Primary>> acquire(const std::vector<std::filesystem::path>& dirs, const Handover& self,
                                                Callback on_second_instance, std::string* error = nullptr);
// The same with the one runtime folder `dir`.
std::optional<std::unique_ptr<Primary>> acquire(const std::filesystem::path& dir, const Handover& self,
                                                Callback on_second_instance, std::string* error = nullptr);

// Asks the running instance `question` at its socket file in one of the
// runtime folders `dirs` (each reached by the rule of private_files, the
// listener only when it is a process of this user), within `limit`; its
// answer (at most `max_bytes`), or nothing when none answered.
std::optional<std::string> ask(const std::vector<std::filesystem::path>& dirs, std::string_view question,
                               std::chrono::milliseconds limit, std::size_t max_bytes);

// The private folder's check alone: the error text, or nothing when usable.
std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir);

// The prefix of the abstract socket names of the DJ's instances whose fixed
// runtime folder (the last a launch may use) is `dir`, whichever folder
// they run in (without the leading zero byte): per user and per that
// folder's path. An instance's own name adds "/" and a random part to it.
std::string abstract_name(const std::filesystem::path& dir);

// The abstract names (without the leading zero byte) of the sockets that
// listen now, belong to this user as the kernel's socket table says, and
// begin with `prefix`; empty when the table cannot be read.
std::vector<std::string> own_listeners(const std::string& prefix);

// A socket address and its length (an abstract name has no closing zero):
// a path's (none when it is too long for one), or an abstract name's.
struct Address {
  sockaddr_un addr{};
  socklen_t len = 0;
};
std::optional<Address> path_address(const std::string& path);
Address abstract_address(const std::string& name);

}  // namespace single_instance
