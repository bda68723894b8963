// One long engine run read as a stream of lines: the child leads its own
// process group; its standard output is split into lines on a reader thread
// and handed over through an unbounded channel (so the engine never waits
// for us), its standard error is drained on a second thread that keeps the
// last 8,192 bytes. The caller waits for lines with a deadline (the
// inactivity watchdog), stops the child when it must, and ends the run.
// Work that each line needs whatever its handler does (parsing it, say) may
// be given to the stream: it runs on the reader thread, line by line in
// order, while the caller's thread handles the lines before. It runs at most
// `kPrepareAhead` lines ahead of the caller, so that a caller slower than the
// engine holds raw lines in the channel, not what the work made of them (a
// parsed record is several times its line); a line the caller reaches before
// the reader has worked on it is handed over as it came.
//
// The end of a run never reaps before the caller has unregistered the
// child: `wait_exited` waits without reaping (the process stays a zombie,
// so its pid and group id cannot be reused), the caller unregisters, and
// only `reap` collects it. A cancel can therefore never signal a pid that
// already names another process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <any>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

#include "analysis/engine_link.hpp"
#include "engine_process/child_handle.hpp"

namespace engine_stream {

inline constexpr std::chrono::milliseconds kKillGrace{3000};
// Lines the reader thread prepares ahead of the caller (see above).
inline constexpr std::size_t kPrepareAhead = 64;

struct Item {
  enum Kind { Line, ReadError, Closed, Timeout } kind = Closed;
  std::string line;
  // What the stream's line work made of `line` (empty without line work, or
  // when the caller reached the line before the reader thread did).
  std::any prepared;
};

// Runs on the reader thread for Line items in the order they came, skipping
// any the caller has already taken; it may fill `prepared` and must not
// throw.
using LineWork = std::function<void(Item&)>;

struct ExitStatus {
  bool waited = false;   // false when waiting failed
  bool exited = false;   // exited normally
  int exit_code = -1;
};

class EngineStream {
 public:
  // Starts the child. Throws subprocess::SpawnError. After a terminate,
  // the group is killed once `kill_grace` has passed.
  explicit EngineStream(const engine_link::EngineCommand& cmd, std::chrono::milliseconds kill_grace = kKillGrace,
                        LineWork line_work = {});
  ~EngineStream();
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;

  pid_t pid() const { return pid_; }

  // The next item: a line, a line that is not UTF-8, the end of output, or
  // nothing before `deadline` (a line already waiting is always taken).
  Item next(std::chrono::steady_clock::time_point deadline);
  // True when `next` would not wait for the child: a line is queued or the
  // output has ended.
  bool ready();

  // SIGTERM to the child and its group; SIGKILL to the group if it has not
  // ended after a grace period. Safe before or after the child ended.
  void terminate();

  // Waits until the child has ended, without reaping it.
  ExitStatus wait_exited();
  // The same with a deadline: true once the child has ended, false when it
  // still runs at `deadline`.
  bool wait_exited_until(std::chrono::steady_clock::time_point deadline);
  // Reaps the child and joins both reader threads; returns the error tail.
  std::string reap_and_join();
  // After reap_and_join: whether the program itself ended the child (the
  // window closed, the program quit, a cancel), see engine_launch.
  bool ended_by_program() const { return ended_by_program_; }

 private:
  // A queued item; `raw` until the reader thread takes it up for its line
  // work (`working`), and the caller waits for a line under work.
  struct Slot {
    Item item;
    bool raw = false;
    bool working = false;
  };
  void push(Item item);
  // Runs the line work on queued lines, front first, while fewer than
  // `kPrepareAhead` are prepared; with `until_done`, waits for the caller to
  // take prepared lines until every queued line is prepared or the stream
  // is stopping.
  void prepare_ahead(bool until_done);

  pid_t pid_ = -1;
  child_handle::ChildHandle handle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slot> queue_;
  LineWork work_;
  // The queue's first `prepared_` slots are not raw (prepared, or under
  // work); raw slots all lie behind them.
  std::size_t prepared_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
  bool reaped_ = false;
  bool ended_by_program_ = false;
  bool terminating_ = false;
  std::thread out_thread_, err_thread_;
  std::string err_tail_;
  std::chrono::steady_clock::time_point term_at_{};
  std::chrono::milliseconds kill_grace_;
};

}  // namespace engine_stream
