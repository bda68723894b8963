// Drives the real desktop program for tests and benchmarks: a private X
// server (Xvfb), a WebDriver service (WebKitWebDriver) that starts the
// program with --automation, and a small WebDriver client. Used only by the
// shell's window tests and the desktop benchmark.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace gui_harness {

// Why the window tests cannot run here, or nothing when they can.
std::optional<std::string> unavailable_reason();

// One blocking HTTP request to 127.0.0.1:<port>; the response body.
std::string http(int port, const std::string& method, const std::string& path, const std::string& body = "");

class Xvfb {
 public:
  Xvfb();  // throws std::runtime_error
  ~Xvfb();
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Writes a shell script that runs its arguments as a child and then writes
// "program ended with status N" to its standard error (128 + the signal for
// a program killed by one), since the WebDriver service reports no exit
// status. A TERM, INT or HUP it gets is passed on to the child.
void write_end_recorder(const std::filesystem::path& script);

// What a program's error output shows of an unclean end: each sanitizer
// report line, a status other than 0, or that no end was recorded; empty
// when the program ended with 0 and reported nothing.
std::string unclean_end_in(const std::string& log);

// A picture of a window as WebDriver took it: the PNG's bytes, or empty
// bytes and why there are none.
struct Picture {
  std::string png;
  std::string error;
};

// A WebDriver service on a free port; its standard error (and the
// program's, which it passes on) goes to `log_path`.
class Driver {
 public:
  explicit Driver(const std::filesystem::path& log_path);
  ~Driver();
  int port() const { return port_; }
  // Starts a session that launches `program --automation` through the end
  // recorder, behind the command `runner` when one is given (another user,
  // a mount namespace of its own); its id.
  std::string start_session(const std::string& program, const std::vector<std::string>& runner = {});
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  // A screenshot of the window of `session` ("/session/<id>"); a refusal
  // names WebDriver's error and message.
  Picture screenshot(const std::string& session);
  // Waits up to `limit` for the program to end; `unclean_end_in` its log.
  std::string unclean_end(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::filesystem::path log_path_;
};

// Waits until `done` is true or the time runs out; the last answer.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Pixels of a PNG close to the colour (r, g, b); -1 when it does not decode.
long count_colour(const std::string& png, int r, int g, int b);

std::string read_text(const std::filesystem::path& path);
std::string base64_decode(const std::string& text);

// Processes whose environment holds NAME=VALUE.
std::vector<pid_t> processes_with_env(const std::string& name_value);

}  // namespace gui_harness
