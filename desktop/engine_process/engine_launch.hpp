// Starting engine children and keeping track of them. `engine_command`
// prepares the command of one engine run (program, first argument and the
// environment changes) without starting it; the child registry holds the
// process ids of the engine children that are running, so that the exit
// handling and cancellation reach every one of them; `terminate_process`
// ends one child and its process group; `engine_stderr_reader` drains a
// child's standard error and keeps its tail.
//
// Every engine child leads its own process group. Code that reaps a
// registered child calls `release_child_pid` first (instead of a bare
// unregister): it removes the pid and waits for any termination pass that
// may still be signalling it, so no pid is ever signalled after the kernel
// may have given it to another process.
//
// The registry also knows which children the program ended itself (the
// window's close or the exit, which end every child, and a cancel):
// `release_child_pid` tells, and a run that ends so is no engine failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_handle.hpp"

namespace engine_launch {

inline constexpr std::size_t kStderrTailBytes = 8192;
inline constexpr std::size_t kStderrReadChunk = 4096;
inline constexpr std::string_view kPatchDirVariable = "ZELTO_CONNECTOR_PATCH_DIR";
inline constexpr std::string_view kPythonVariable = "ZELTO_PYTHON";

// An engine run that is not started yet: program, arguments, and changes to
// the desktop program's own environment (a value sets, nothing removes).
struct EngineCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  // The private copy of the connector patch that the run gets; removed when
  // the last copy of the command goes, so keep the command until the run ends.
  std::shared_ptr<const void> patch_copy;
  // Descriptors handed to the run open: {the engine's fd, this process's fd}.
  std::vector<std::pair<int, int>> handed_fds;

  EngineCommand& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  // program followed by the arguments
  std::vector<std::string> argv() const;
  // The child's whole environment ("NAME=value"): this process's own with
  // the changes applied.
  std::vector<std::string> environment() const;
};

// How a located engine path is run: a ".py" script (extension compared
// without regard to ASCII case) through $ZELTO_PYTHON (when not blank) or
// "python3" with the script as first argument; anything else directly.
EngineCommand command_for_program(const std::filesystem::path& program);

// The command for the engine program of `app`, with PYTHONIOENCODING,
// ZELTO_CONNECTOR_PATCH_DIR (set to `patch_folder`, or removed; an
// installed patch is verified again now and replaced by a private
// read-only copy, see patch_run_copy) and PATH
// (the resources' tools/ffmpeg folder first, when it exists). Throws
// engine_location::LocationError unchanged.
EngineCommand engine_command(app_handle::AppHandle& app, const std::optional<std::string>& patch_folder);
// The same for an engine program located already.
EngineCommand engine_command(app_handle::AppHandle& app, const std::filesystem::path& program,
                             const std::optional<std::string>& patch_folder);
// The same from an already located program and resource folder.
EngineCommand engine_command_for(const std::filesystem::path& program,
                                 const std::optional<std::filesystem::path>& resource_dir,
                                 const std::optional<std::string>& patch_folder);

// ---- Child registry ------------------------------------------------------------

void register_child_pid(std::uint32_t pid);
void unregister_child_pid(std::uint32_t pid);
// Unregisters, then waits until no termination pass still holds the pid.
// Call it right before reaping a registered child. True when the program
// itself ended the child (kill_registered_children, end_by_program).
bool release_child_pid(std::uint32_t pid);
// The registered pids, in registration order.
std::vector<std::uint32_t> registered_children();
// Empties the registry and terminates every pid that was in it; each of
// them counts as ended by the program.
void kill_registered_children();
// Notes that the program is ending this registered child itself (a cancel
// that signals it another way). Nothing for a pid that is not registered.
void end_by_program(std::uint32_t pid);

// SIGTERM to the process and then to its process group, each through the
// system's `kill` command (the signal itself when the command cannot be
// started). Does nothing for pid 0.
void terminate_process(std::uint32_t pid);

// Runs one `kill` command (tests record them instead).
using KillRunner = std::function<void(const std::vector<std::string>& argv)>;
void set_kill_runner_for_tests(KillRunner runner);

// Thread body: reads `fd` (owned, closed at the end) to its end and returns
// the last 8,192 bytes as text, invalid UTF-8 replaced.
std::string engine_stderr_reader(int fd);

// Takes every complete line out of `pending` (each ended by "\n"; the "\n"
// and a "\r" before it removed) and hands it to `on_line`, in order, until
// `on_line` returns false. A caller passes what is left at the end of the
// stream as the last line, without its "\n". The search for line ends
// starts at `scanned`: a reader that appends to `pending` passes its size
// before the append, so a long line is not searched again for every chunk.
// A line of `kMovedLineBytes` or more at the start of `pending`, longer than
// what follows it (a run's last line carries every track), is handed over
// in `pending`'s own buffer rather than copied.
inline constexpr std::size_t kMovedLineBytes = std::size_t{1} << 20;
void take_lines(std::string& pending, const std::function<bool(std::string)>& on_line, std::size_t scanned = 0);

// True when the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

// Bytes as text, each invalid UTF-8 byte replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace engine_launch
