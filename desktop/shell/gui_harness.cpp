/*
 * Runs a program in a private X display under WebKitWebDriver and judges from its log whether it
 * ended well. A Driver starts the service on a free port and asks it over plain loopback HTTP for
 * a session, whose program is launched through a generated shell script. That script adds the exit
 * status to the program's standard error, which ends up in the Driver's log, so the log is the
 * shared record that start_session and unclean_end read. Both helper processes are ended by the
 * same stop routine when their owner is destroyed.
 */
#include "shell/gui_harness.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/subprocess.hpp"
#include "support/private_files.hpp"

namespace gui_harness {
namespace fs = std::filesystem;

namespace {

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

// Binding with port 0 makes the kernel pick an unused port, and getsockname reads back which one.
// The socket is closed before returning, so the number is not reserved: callers hold a StartLock
// until the new owner has bound it.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Journeys run side by side. WebKitWebDriver is given a free port for
// itself, and at each new session takes another for the program's
// inspector; both are found free and let go before their user binds them,
// so two journeys starting at once can be handed the same port, and a driver
// then joins the other journey's program and drives its window. One start at
// a time on the machine, from the choice of a port until it is bound, rules
// that out. Without the lock file (another user's), starts are not ordered.
class StartLock {
 public:
  // flock waits as long as another holder exists and is retried when a signal interrupts it. The
  // lock belongs to this one open of the file, so a second StartLock taken in the same process
  // while the first lives would wait for ever. O_CLOEXEC keeps a spawned service from inheriting
  // the descriptor and holding the lock for its whole life.
  StartLock() {
    fd_ = ::open((fs::temp_directory_path() / "zelto-key-webdriver-start.lock").c_str(),
                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StartLock() {
    // Closing the descriptor gives up the lock. The file itself stays: if it were removed, a
    // waiter and a newcomer could lock two different files of the same name.
    if (fd_ >= 0) ::close(fd_);
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_ = -1;
};

// The negative pid addresses a process group, so the child must lead a group of its own, and its
// helpers get the signal too. The guard matters because 0 would signal the caller's own group and
// -1 would turn into process 1. The child has about one second (50 waits of 20 ms) to end on
// SIGTERM before SIGKILL; waitpid also reaps it, so no zombie is left.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::optional<std::string> unavailable_reason() {
  if (!executable("/usr/bin/Xvfb")) return "no X server: /usr/bin/Xvfb is not installed";
  if (!executable("/usr/bin/WebKitWebDriver")) return "no WebDriver service: /usr/bin/WebKitWebDriver is not installed";
  return std::nullopt;
}

// "Connection: close" makes the server's end of stream mark the end of the response, so the read
// loop needs no Content-Length. The 60 seconds apply to each wait for data, not to the whole
// request. The status code is not examined: the body of an error answer is returned like that of a
// success.
std::string http(int port, const std::string& method, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to the WebDriver service failed");
  }
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  private_files::write_all(fd, req);
  std::string resp;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const std::size_t head = resp.find("\r\n\r\n");
  if (head == std::string::npos) throw std::runtime_error("no HTTP response");
  std::string payload = resp.substr(head + 4);
  // Chunks are a hexadecimal length, a line break, the data and another line break. With
  // "5\r\nhello\r\n0\r\n\r\n", eol is 1 and n is 5, the data is taken from offset 3, and pos
  // becomes 1 + 2 + 5 + 2 = 10, where the length 0 ends the loop.
  if (resp.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string out;
    std::size_t pos = 0;
    while (pos < payload.size()) {
      const std::size_t eol = payload.find("\r\n", pos);
      const std::size_t n = std::stoul(payload.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      out += payload.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
    payload = out;
  }
  return payload;
}

Xvfb::Xvfb() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Xvfb picks a free display itself and writes its number and a line break to descriptor 3, the
  // write end of the pipe, once it accepts clients. The parent closes its own copy of that end, so
  // an Xvfb that dies early shows as end of file rather than a full wait of 10 seconds.
  pid_ = subprocess::spawn({{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                            {{3, p[1]}},
                            true});
  ::close(p[1]);
  std::string number;
  char c;
  pollfd pf{p[0], POLLIN, 0};
  while (::poll(&pf, 1, 10'000) > 0 && ::read(p[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(p[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
}

Xvfb::~Xvfb() { stop(pid_); }

namespace {

// Must stay the same text as the script's final echo, trailing space included: the end of a
// program is found by searching the log for it.
constexpr std::string_view kEnded = "program ended with status ";

// Standard input is handed on explicitly: a background command of a shell
// without job control would otherwise read /dev/null.
constexpr std::string_view kEndRecorder = R"(#!/bin/sh
child=
pending=
# A signal that comes before the child's number is known is passed on as
# soon as it is (traps run between commands, so none is lost).
trap 'if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null; else pending=1; fi' TERM INT HUP
exec 3<&0
"$@" <&3 3<&- &
child=$!
[ -n "$pending" ] && kill -TERM "$child" 2>/dev/null
exec 3<&-
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
# A wait cut short by a forwarded signal says 128 + its number; when the
# child ended meanwhile, the shell still holds the child's own status.
if [ "$status" -gt 128 ]; then
  wait "$child" 2>/dev/null
  own=$?
  [ "$own" -ne 127 ] && status=$own
fi
echo "program ended with status $status" >&2
exit "$status"
)";

}  // namespace

// The script lies in the test's own folder, which is none of the program's:
// written whole under a fresh name and renamed into place, so a script
// never runs half written.
void write_end_recorder(const fs::path& script) {
  const fs::path partial = script.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << kEndRecorder;
    // A stream may hold the text back until it is flushed, so a full disk can show up here first.
    // Checking before the rename keeps a truncated script from taking the final name.
    if (!out.flush()) throw std::runtime_error("cannot write " + partial.string());
  }
  // Set before the rename, so the script is already executable when it appears under its final
  // name.
  fs::permissions(partial, fs::perms::owner_all);
  fs::rename(partial, script);
}

std::string unclean_end_in(const std::string& log) {
  std::string problems;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + pos, end - pos);
    // A line that carries several marks is reported once, because the inner loop stops at the
    // first match.
    for (const std::string_view mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: "})
      if (line.find(mark) != std::string_view::npos) {
        problems.append(line).append("\n");
        break;
      }
    pos = end + 1;
  }
  // The last record counts. For "program ended with status 139\n" at offset 0, the prefix is 26
  // long and the line break is at 29, so 3 characters, "139", are cut out. Without a line break
  // the length is huge and substr stops at the end of the log.
  const std::size_t at = log.rfind(kEnded);
  if (at == std::string::npos) return problems + "the program did not end\n";
  const std::string status = log.substr(at + kEnded.size(), log.find('\n', at) - at - kEnded.size());
  if (status != "0") problems += "the program ended with status " + status + "\n";
  return problems;
}

Driver::Driver(const fs::path& log_path) : log_path_(log_path) {
  // Held to the end of the constructor, past the poll below, because an answer to /status is what
  // shows that the port is bound. It is released before start_session takes its own.
  const StartLock one_at_a_time;
  port_ = free_port();
  // Truncated so that an end recorded by an earlier run in the same file is not taken for this
  // one's.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = subprocess::spawn(
      {{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_)}, {{1, null}, {2, log}}, true});
  ::close(log);
  ::close(null);
  // A refused connection makes http throw, which here means "not up yet" and leads to another try.
  const bool up = poll_until(
      [&] {
        try {
          return !http(port_, "GET", "/status").empty();
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(10));
  if (!up) throw std::runtime_error("WebKitWebDriver did not start");
}

Driver::~Driver() { stop(pid_); }

std::string Driver::start_session(const std::string& program, const std::vector<std::string>& runner) {
  const fs::path recorder = log_path_.string() + ".run.sh";
  write_end_recorder(recorder);
  std::vector<std::string> args = runner;
  // The recorder is the binary the service launches, and it runs its arguments as a command. With
  // runner {"env", "A=1"} the script gets: env A=1 program --automation.
  args.insert(args.end(), {program, "--automation"});
  const nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", recorder.string()}, {"args", args}}}}}}}};
  nlohmann::json r;
  {
    // The program binds its inspector's port before the session answers.
    const StartLock one_at_a_time;
    r = nlohmann::json::parse(http(port_, "POST", "/session", caps.dump()));
  }
  if (!r.contains("value") || !r["value"].contains("sessionId")) throw std::runtime_error("no session: " + r.dump());
  // A port taken meanwhile by some other socket: whatever the driver joined
  // is not this program.
  const std::string log = read_text(log_path_);
  if (const auto at = log.find("Failed to start remote inspector server"); at != std::string::npos)
    throw std::runtime_error("the program could not bind its inspector's port, so the session is not its own: " +
                             log.substr(at, log.find('\n', at) - at));
  return r["value"]["sessionId"].get<std::string>();
}

// A POST without a body sends "{}", since WebDriver expects a JSON object there. The "value"
// wrapper is taken off for errors too, so a refused command returns an object with "error" instead
// of throwing; callers must look for it.
nlohmann::json Driver::command(const std::string& method, const std::string& path, const nlohmann::json& body) {
  const std::string text = http(port_, method, path, body.is_null() ? (method == "POST" ? "{}" : "") : body.dump());
  const auto r = nlohmann::json::parse(text);
  return r.contains("value") ? r["value"] : r;
}

Picture Driver::screenshot(const std::string& session) {
  nlohmann::json answer;
  try {
    answer = command("GET", session + "/screenshot");
  } catch (const std::exception& e) {
    return {"", std::string("no answer from the WebDriver service: ") + e.what()};
  }
  if (answer.is_string()) {
    std::string png = base64_decode(answer.get<std::string>());
    // The signature is checked because the decoder reports no error for text that is not base64.
    if (png.rfind("\x89PNG", 0) == 0) return {std::move(png), ""};
    return {"", "the answer is not a PNG picture (" + std::to_string(png.size()) + " bytes)"};
  }
  if (answer.is_object() && answer.contains("error")) {
    const std::string message = answer.value("message", std::string());
    return {"", "WebDriver refused it: " + answer["error"].dump() + (message.empty() ? "" : ", " + message)};
  }
  return {"", "unexpected answer: " + answer.dump()};
}

std::string Driver::unclean_end(std::chrono::milliseconds limit) const {
  // The poll's result is not needed: if time runs out, the log has no end record and
  // unclean_end_in says so.
  poll_until([&] { return read_text(log_path_).find(kEnded) != std::string::npos; }, limit);
  return unclean_end_in(read_text(log_path_));
}

// The final call after the loop catches a condition that came true during the last sleep, and
// means `done` runs at least once even with a limit of 0. The limit is not checked while `done`
// itself runs, so a slow `done` can overrun it.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

long count_colour(const std::string& png, int r, int g, int b) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  // The loader owns this pixbuf, so the loader may be released only after the pixels have been
  // read.
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  long count = -1;
  if (pb) {
    count = 0;
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb), n = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Rows may be padded, so they are stepped by stride, not by w * n. A channel matches when
        // it differs by at most 7: for r = 100, values 93 to 107 count. Alpha is ignored.
        const guchar* p = px + y * stride + x * n;
        if (std::abs(p[0] - r) < 8 && std::abs(p[1] - g) < 8 && std::abs(p[2] - b) < 8) ++count;
      }
  }
  g_object_unref(loader);
  return count;
}

// A file that cannot be read gives empty text, which lets callers poll a log without handling that
// case.
std::string read_text(const fs::path& path) { return private_files::read_file(path).value_or(""); }

std::string base64_decode(const std::string& text) {
  gsize len = 0;
  guchar* data = g_base64_decode(text.c_str(), &len);
  // Built with the decoded length, since binary data such as a PNG contains zero bytes that would
  // cut a C string short.
  std::string out(reinterpret_cast<char*>(data), len);
  g_free(data);
  return out;
}

// Entries in /proc/<pid>/environ are separated by NUL and compared whole, so "A=1" does not match
// "A=10". The kernel shows the environment the process was started with, not later setenv calls.
// Processes that have gone or whose environment may not be read are skipped.
std::vector<pid_t> processes_with_env(const std::string& name_value) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto env = private_files::read_file(e.path() / "environ");
    if (!env) continue;
    std::size_t pos = 0;
    while (pos < env->size()) {
      const std::size_t end = env->find('\0', pos);
      if (env->compare(pos, (end == std::string::npos ? env->size() : end) - pos, name_value) == 0) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        // Stops at the first match, so a process is listed once even if the entry is repeated.
        break;
      }
      if (end == std::string::npos) break;
      pos = end + 1;
    }
  }
  return out;
}

}  // namespace gui_harness
