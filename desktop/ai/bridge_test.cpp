#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ai/bridge.hpp"
#include "core/json_input.hpp"
#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "shell/app_paths.hpp"
#include "shell/bridge_file.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

int listen_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_line(int fd, const std::string& s) { private_files::write_all(fd, s + "\n"); }

std::string read_line(int fd) {
  auto l = bridge::read_request_line(fd, 30s, 1 << 24);
  return l.ok ? l.bytes : "<" + l.error + ">";
}

// A running listener with its bridge file, and a handler whose calls can be
// held until the test releases them.
class Bridge {
 public:
  explicit Bridge(bridge::Limits limits = {}) {
    fd_ = listen_loopback(&port_);
    token_ = bridge_file::random_hex_token();
    bridge_file::BridgeFile f{2, port_, token_, ::getpid(), "2.6.0"};
    EXPECT_FALSE(bridge_file::write(dir_.path(), f).has_value());
    thread_ = std::thread([this, limits] {
      bridge::run_bridge_listener(fd_, token_, [this](const std::string& tool, const Json& args, const std::string& who) {
        std::unique_lock lock(mu_);
        calls_.push_back({tool, args, who});
        ++running_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
        --running_;
        if (tool == "fail") tool_error::fail("set_not_found", "No encuentro ese set.");
        if (tool == "crash") throw std::runtime_error("boom");
        return Json{{"echo", args}, {"who", who}};
      }, limits);
    });
  }
  ~Bridge() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool wait_running(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_ == n; });
  }
  std::size_t calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  const fs::path& dir() const { return dir_.path(); }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }

  struct Call {
    std::string tool;
    Json args;
    std::string who;
  };
  std::vector<Call> calls_;

 private:
  scratch_dir::ScratchDir dir_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string token_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::size_t running_ = 0;
};

// Callers that never prove themselves, as any local user without the token
// can keep them up: `held` connections kept open (every other one sends a
// hello and then nothing), each opened again as soon as the application
// drops it, and a trickle of new silent connections, one a millisecond, of
// which the newest 192 stay open.
class SilentFlood {
 public:
  explicit SilentFlood(std::uint16_t port, std::size_t held = 64) : port_(port) {
    holder_ = std::thread([this, held] { hold(held); });
    trickle_ = std::thread([this] { trickle(); });
  }
  ~SilentFlood() {
    stop_ = true;
    holder_.join();
    trickle_.join();
  }
  std::size_t opened() const { return opened_; }

 private:
  int open(bool greet) {
    const int fd = connect_port(port_);
    if (fd < 0) return -1;
    ++opened_;
    if (greet) send_line(fd, Json{{"hello", bridge_file::random_hex_token()}}.dump());
    return fd;
  }
  void hold(std::size_t n) {
    std::vector<pollfd> fds(n);
    for (std::size_t i = 0; i < n; ++i) fds[i] = {open(i % 2 == 1), POLLIN, 0};
    while (!stop_) {
      ::poll(fds.data(), fds.size(), 20);
      for (std::size_t i = 0; i < n; ++i) {
        pollfd& p = fds[i];
        if (p.fd >= 0 && !p.revents) continue;
        char buf[4096];
        const ssize_t r = p.fd < 0 ? 0 : ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0 || (r < 0 && errno == EAGAIN)) continue;  // a hello reply: hold on
        if (p.fd >= 0) ::close(p.fd);
        p.fd = open(i % 2 == 1);
        p.revents = 0;
      }
    }
    for (const auto& p : fds)
      if (p.fd >= 0) ::close(p.fd);
  }
  void trickle() {
    std::deque<int> kept;
    while (!stop_) {
      if (const int fd = open(false); fd >= 0) kept.push_back(fd);
      if (kept.size() > 192) {
        ::close(kept.front());
        kept.pop_front();
      }
      std::this_thread::sleep_for(1ms);
    }
    for (int fd : kept) ::close(fd);
  }

  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::thread holder_, trickle_;
};

TEST(Bridge, CallRoundTripAndToolOutcomes) {
  Bridge b;
  auto r = bridge::call_bridge_tool(b.dir(), "zelto_status", Json{{"x", 1}}, std::string("Claude Desktop"));
  ASSERT_EQ(r.kind, bridge::CallResult::Answered);
  EXPECT_EQ(r.value, Json::parse(R"({"echo":{"x":1},"who":"Claude"})"));
  // No client name: shown as "Una IA"; arguments null stay null.
  r = bridge::call_bridge_tool(b.dir(), "t", nullptr, std::nullopt);
  EXPECT_EQ(r.value, Json::parse(R"({"echo":null,"who":"Una IA"})"));
  r = bridge::call_bridge_tool(b.dir(), "fail", Json::object(), std::nullopt);
  ASSERT_EQ(r.kind, bridge::CallResult::Failed);
  EXPECT_EQ(r.error, (tool_error::ToolError{"set_not_found", "No encuentro ese set."}));
  r = bridge::call_bridge_tool(b.dir(), "crash", Json::object(), std::nullopt);
  EXPECT_EQ(r.error, (tool_error::ToolError{"internal_error", std::string(bridge::kInternalErrorMessage)}));
  // The listener survives an abnormal end.
  EXPECT_EQ(bridge::call_bridge_tool(b.dir(), "t", 1, std::nullopt).kind, bridge::CallResult::Answered);
}

TEST(Bridge, ForgedPeersAreRefused) {
  Bridge b;
  // A client holding the wrong key: the application's proof does not check
  // out, so it never sends its request.
  scratch_dir::ScratchDir other;
  bridge_file::BridgeFile forged{2, b.port(), bridge_file::random_hex_token(), 1, "2.6.0"};
  ASSERT_FALSE(bridge_file::write(other.path(), forged).has_value());
  EXPECT_EQ(bridge::call_bridge_tool(other.path(), "t", 1, std::nullopt).kind, bridge::CallResult::Unavailable);

  // A client that knows no key and guesses a proof.
  const std::string nonce(64, 'a');
  int fd = connect_port(b.port());
  send_line(fd, Json{{"hello", nonce}}.dump());
  const Json hello = Json::parse(read_line(fd));
  EXPECT_EQ(hello["proof"], bridge::bridge_proof(b.token(), bridge::kAppLabel, nonce));
  send_line(fd, Json{{"proof", std::string(64, '0')}, {"tool", "t"}}.dump());
  EXPECT_EQ(read_line(fd), R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})");
  ::close(fd);

  // A request replayed from an earlier, genuine exchange: its proof covers
  // the earlier server nonce, not the new one.
  fd = connect_port(b.port());
  send_line(fd, Json{{"hello", nonce}}.dump());
  const Json first = Json::parse(read_line(fd));
  const std::string genuine =
      Json{{"proof", bridge::bridge_proof(b.token(), bridge::kClientLabel, first["nonce"].get<std::string>())},
           {"tool", "t"}, {"arguments", 1}}.dump();
  send_line(fd, genuine);
  EXPECT_NE(read_line(fd).find("\"ok\":true"), std::string::npos);
  ::close(fd);
  fd = connect_port(b.port());
  send_line(fd, Json{{"hello", nonce}}.dump());
  read_line(fd);
  send_line(fd, genuine);
  EXPECT_EQ(read_line(fd), R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})");
  ::close(fd);
  EXPECT_EQ(b.calls(), 1u);

  // Malformed hellos and requests.
  const struct {
    std::string hello, request, answer;
  } rows[] = {
      {"not json", "", R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})"},
      {Json{{"hello", std::string(64, 'A')}}.dump(), "", R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})"},
      {Json{{"hello", std::string(63, 'a')}}.dump(), "", R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})"},
      {Json{{"hello", nonce}}.dump(), R"({"proof":5,"tool":"t"})", R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})"},
      {Json{{"hello", nonce}}.dump(), "PROOF", R"({"error":{"code":"bad_request","message":"bad_request"},"ok":false})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.hello + " / " + r.request);
    fd = connect_port(b.port());
    send_line(fd, r.hello);
    std::string got = read_line(fd);
    if (!r.request.empty()) {
      std::string req = r.request;
      if (req == "PROOF")  // a genuine proof with a tool name that is a number
        req = Json{{"proof", bridge::bridge_proof(b.token(), bridge::kClientLabel, Json::parse(got)["nonce"].get<std::string>())},
                   {"tool", 5}}.dump();
      send_line(fd, req);
      got = read_line(fd);
    }
    EXPECT_EQ(got, r.answer);
    ::close(fd);
  }
}

TEST(Bridge, StallingClientTimesOutWithoutBlockingOthers) {
  {
    bridge::Limits limits;
    limits.hello = 6000ms;
    limits.handshake = 6000ms;
    Bridge b(limits);
    const int stalled = connect_port(b.port());
    EXPECT_EQ(bridge::call_bridge_tool(b.dir(), "t", 1, std::nullopt).kind, bridge::CallResult::Answered);
    pollfd p{stalled, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // answered while the other one still stalls
    EXPECT_EQ(read_line(stalled), R"({"error":{"code":"request_timeout","message":"request_timeout"},"ok":false})");
    ::close(stalled);
  }
  // The hello in time, the request too late.
  bridge::Limits limits;
  limits.handshake = 1500ms;
  Bridge b(limits);
  const int slow = connect_port(b.port());
  send_line(slow, Json{{"hello", std::string(64, 'b')}}.dump());
  read_line(slow);
  std::this_thread::sleep_for(1600ms);
  send_line(slow, "{}");
  EXPECT_EQ(read_line(slow), R"({"error":{"code":"request_timeout","message":"request_timeout"},"ok":false})");
  ::close(slow);
}

TEST(Bridge, NinthParallelCallIsBusyAndBeyondIsClosed) {
  bridge::Limits limits;
  limits.hello = 2000ms;
  Bridge b(limits);
  b.hold();
  std::vector<std::thread> callers;
  std::vector<bridge::CallResult> results(8);
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&, i] { results[i] = bridge::call_bridge_tool(b.dir(), "t", i, std::nullopt); });
  ASSERT_TRUE(b.wait_running(8));
  const auto ninth = bridge::call_bridge_tool(b.dir(), "t", 9, std::nullopt);
  ASSERT_EQ(ninth.kind, bridge::CallResult::Failed);
  EXPECT_EQ(ninth.error, (tool_error::ToolError{"busy", std::string(bridge::kBusyMessage)}));
  // The busy path refuses a bad hello and one that comes too late.
  int fd = connect_port(b.port());
  send_line(fd, "{}");
  EXPECT_EQ(read_line(fd), R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})");
  ::close(fd);
  fd = connect_port(b.port());
  EXPECT_EQ(read_line(fd), R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})");
  ::close(fd);
  // Silent callers beyond the connections the application holds before
  // their proof: each new one takes the place of the oldest, which is closed
  // without a byte, and a caller that greets still gets its refusal.
  std::vector<int> silent;
  for (std::size_t i = 0; i <= bridge::kMaxUnproven; ++i) silent.push_back(connect_port(b.port()));
  char c;
  EXPECT_EQ(::recv(silent[0], &c, 1, 0), 0);  // closed without a byte
  EXPECT_EQ(bridge::call_bridge_tool(b.dir(), "t", 10, std::nullopt).error.code, "busy");
  for (int s : silent) ::close(s);
  b.release();
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(r.kind, bridge::CallResult::Answered);
  EXPECT_EQ(b.calls(), 8u);
}

// Callers that never prove themselves (no token, or no bytes at all) must
// not keep a real call waiting: they take no call slot, and a new caller
// takes the place of the oldest of them.
TEST(Bridge, SilentConnectionsDoNotTakeCallSlots) {
  bridge::Limits limits;
  limits.hello = 8000ms;
  limits.handshake = 10000ms;
  Bridge b(limits);
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(connect_port(b.port()));
  std::this_thread::sleep_for(200ms);  // the listener has taken them all
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge::call_bridge_tool(b.dir(), "t", 1, std::nullopt).kind, bridge::CallResult::Answered);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6000ms);  // not only once the silent ones were dropped
  for (int s : silent) ::close(s);
  silent.clear();
  std::this_thread::sleep_for(300ms);

  // Silent connections in every place the application holds: a caller still
  // gets through at once, in the place of the oldest, which is closed
  // without a byte; the others get "request_timeout" once their hello is
  // overdue.
  for (std::size_t i = 0; i < bridge::kMaxUnproven; ++i) silent.push_back(connect_port(b.port()));
  std::this_thread::sleep_for(300ms);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge::call_bridge_tool(b.dir(), "t", 2, std::nullopt).kind, bridge::CallResult::Answered);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 6000ms);
  EXPECT_EQ(read_line(silent[0]), "");
  for (std::size_t i = 1; i < silent.size(); ++i)
    EXPECT_EQ(read_line(silent[i]), R"({"error":{"code":"request_timeout","message":"request_timeout"},"ok":false})") << i;
  for (int s : silent) ::close(s);
  EXPECT_EQ(b.calls(), 2u);
}

// Bytes sent before a proof are bounded in total: past the bound, the
// connection holding the most is closed without a word, and the others and
// a real call go on. The time limits are far beyond the test's own time, so
// that no connection runs out of time while the others are still sending.
TEST(Bridge, UnprovenBytesAreBounded) {
  bridge::Limits limits;
  limits.hello = 300s;
  limits.handshake = 300s;
  Bridge b(limits);
  const std::size_t each = bridge::kMaxUnprovenBytes / 32 - 1;  // a hello just under the line limit
  std::vector<int> fds;
  for (int i = 0; i < 33; ++i) {
    fds.push_back(connect_port(b.port()));
    private_files::write_all(fds.back(), std::string(i == 0 ? each : each - 1, 'x'));
  }
  EXPECT_EQ(read_line(fds[0]), "");  // the largest: closed without a byte
  // The others are still held: each one's line, once ended, is read and
  // answered as the hello it is.
  for (std::size_t i = 1; i < fds.size(); ++i) {
    send_line(fds[i], "");
    EXPECT_EQ(read_line(fds[i]), R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})") << i;
  }
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(bridge::call_bridge_tool(b.dir(), "t", 1, std::nullopt).kind, bridge::CallResult::Answered);
}

// A connection that has not proved itself never stands in the way of one
// that has: with 64 silent callers held open and new ones arriving all the
// time, every proven call is answered at once, over several rounds of the
// silent callers' own time limits.
TEST(Bridge, ProvenCallsGetThroughAFloodOfSilentConnections) {
  Bridge b;  // the application's own time limits
  SilentFlood flood(b.port());
  std::this_thread::sleep_for(300ms);  // the flood is under way
  for (int i = 0; i < 25; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = bridge::call_bridge_tool(b.dir(), "t", i, std::nullopt);
    ASSERT_EQ(r.kind, bridge::CallResult::Answered) << "call " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "call " << i;
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(b.calls(), 25u);
  EXPECT_GT(flood.opened(), 1000u);
}

// The same flood against the real application, called through the real
// `zelto-key --mcp`: every call is answered at once, and the MCP server
// never takes the running application for gone (it would start it again,
// which the running one notes as a second instance).
TEST(BridgeProgram, McpCallsGetThroughAFloodOfSilentConnections) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir home;
  gui_harness::Xvfb xvfb;
  const std::string marker = "ZELTO_BRIDGE_FLOOD=" + std::to_string(::getpid());
  const std::vector<std::string> env{"HOME=" + home.path().string(), "DISPLAY=" + xvfb.display(),
                                     "DBUS_SESSION_BUS_ADDRESS=disabled:", "NO_AT_BRIDGE=1", "PATH=/usr/bin:/bin",
                                     "ZELTO_KEY_TRACE=1", marker};
  const fs::path log = home.path() / "app.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t app = subprocess::spawn({{ZELTO_KEY_PROGRAM, "--minimized"}, {{1, null_fd}, {2, log_fd}}, true, env});
  const auto end_app = [&] {
    ::kill(app, SIGTERM);
    gui_harness::poll_until([&] { return subprocess::has_exited(app); }, 20s);
    for (pid_t pid : gui_harness::processes_with_env(marker)) ::kill(pid, SIGKILL);
    ::waitpid(app, nullptr, 0);
    ::close(log_fd);
    ::close(null_fd);
  };
  const fs::path data = home.path() / ".local/share" / std::string(app_paths::kIdentifier);
  if (!gui_harness::poll_until([&] { return bridge_file::read(data).has_value(); }, 60s)) {
    end_app();
    FAIL() << "the application wrote no bridge file\n" << gui_harness::read_text(log);
  }
  int io[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, io), 0);
  const pid_t mcp = subprocess::spawn({{ZELTO_KEY_PROGRAM, "--mcp"}, {{0, io[1]}, {1, io[1]}, {2, null_fd}}, true, env});
  ::close(io[1]);
  {
    SilentFlood flood(bridge_file::read(data)->port);
    std::this_thread::sleep_for(300ms);  // the flood is under way
    for (int i = 1; i <= 15; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      send_line(io[0], Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                            {"params", {{"name", "zelto_status"}, {"arguments", Json::object()}}}}.dump());
      const auto line = bridge::read_request_line(io[0], 45s, 1 << 20);
      ASSERT_TRUE(line.ok) << "call " << i << ": " << line.error;
      const Json result = Json::parse(line.bytes)["result"];
      ASSERT_FALSE(result.contains("isError")) << "call " << i << ": " << result.dump();
      EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>())["connected"], true);
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "call " << i;
      std::this_thread::sleep_for(400ms);
    }
    EXPECT_GT(flood.opened(), 1000u);
  }
  ::close(io[0]);  // the MCP server ends at the end of its input
  EXPECT_TRUE(gui_harness::poll_until([&] { return subprocess::has_exited(mcp); }, 10s));
  ::kill(mcp, SIGKILL);
  ::waitpid(mcp, nullptr, 0);
  end_app();
  const std::string trace = gui_harness::read_text(log);
  EXPECT_NE(trace.find("gtk ready"), std::string::npos) << trace;  // the trace is on
  EXPECT_EQ(trace.find("second instance"), std::string::npos) << trace;
}

// The server's two streams as a client holds them: [0] the server's end,
// [1] the client's; through pipes, or one socket pair for both ways.
struct McpStreams {
  int in[2];
  int out[2];  // out[1] is the server's end, out[0] the client's
  explicit McpStreams(bool socket_pair) {
    if (socket_pair) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in), 0);
      out[0] = ::fcntl(in[1], F_DUPFD_CLOEXEC, 0);
      out[1] = ::fcntl(in[0], F_DUPFD_CLOEXEC, 0);
    } else {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    }
  }
  pid_t start(const std::vector<std::string>& env) {
    const pid_t pid = subprocess::spawn({{ZELTO_KEY_PROGRAM, "--mcp"}, {{0, in[0]}, {1, out[1]}}, true, env});
    ::close(in[0]);
    ::close(out[1]);
    return pid;
  }
};

// Everything the other end writes until it closes, within the limit.
std::string read_to_end(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the output never ended; read so far: " << text;
      return text;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::string tool_call_line(int id) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
              {"params", {{"name", "zelto_status"}, {"arguments", {{"n", id}}}}}}.dump();
}

// A client writes its requests and closes its input (the pipe's writing
// end, or the socket's writing side alone) while it goes on reading: every
// line read is answered, in order, the call in flight included, and the
// server ends with 0 once the answers are written.
TEST(BridgeProgram, McpAnswersEveryLineReadBeforeItsInputEnded) {
  Bridge b;
  scratch_dir::ScratchDir home;
  const fs::path data = home.path() / ".local/share" / std::string(app_paths::kIdentifier);
  ASSERT_FALSE(bridge_file::write(data, {2, b.port(), b.token(), ::getpid(), "2.6.0"}).has_value());
  const std::vector<std::string> env{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  const std::string initialize =
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":{"name":"claude-code"}}})";
  for (const bool socket_pair : {false, true}) {
    SCOPED_TRACE(socket_pair ? "socket pair, writing side shut" : "pipes, input closed");
    McpStreams io(socket_pair);
    b.hold();
    const std::size_t before = b.calls();
    // Everything is written and the input ended before the server starts.
    send_line(io.in[1], initialize + "\n" + tool_call_line(2) + "\n" + tool_call_line(3) + "\n" +
                            R"({"id":4,"jsonrpc":"2.0","method":"ping"})");
    if (socket_pair)
      ::shutdown(io.in[1], SHUT_WR);
    else
      ::close(io.in[1]);
    const pid_t mcp = io.start(env);
    ASSERT_TRUE(gui_harness::poll_until([&] { return b.calls() == before + 1; }, 20s))
        << "the call never reached the application";
    EXPECT_FALSE(subprocess::has_exited(mcp)) << "ended with a call it had read unanswered";
    b.release();
    std::vector<Json> replies;
    std::istringstream lines(read_to_end(io.out[0], 20s));
    for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line));
    ASSERT_EQ(replies.size(), 4u);
    for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i]["id"], i + 1);
    for (const int id : {2, 3}) {
      const Json& result = replies[id - 1]["result"];
      EXPECT_FALSE(result.contains("isError")) << result.dump();
      const Json answer = Json::parse(result["content"][0]["text"].get<std::string>());
      EXPECT_EQ(answer["echo"], Json({{"n", id}}));
      EXPECT_EQ(answer["who"], "Claude");
    }
    EXPECT_EQ(replies[3]["result"], Json::object());
    const bool ended = gui_harness::poll_until([&] { return subprocess::has_exited(mcp); }, 20s);
    EXPECT_TRUE(ended) << "still running after its input ended and every answer was written";
    int status = 0;
    if (!ended) ::kill(mcp, SIGKILL);
    ::waitpid(mcp, &status, 0);
    if (ended) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ::close(io.out[0]);
    if (socket_pair) ::close(io.in[1]);
  }
  EXPECT_EQ(b.calls(), 4u);
}

// An AI client goes away while a call waits for the application's answer:
// its socket closed whole, both its pipes closed, or only the pipe it reads
// from. The real `zelto-key --mcp` ends within seconds, with 0, not when the
// answer comes; the call goes on in the application.
TEST(BridgeProgram, McpEndsSoonAfterItsClientGoesAwayMidCall) {
  Bridge b;
  scratch_dir::ScratchDir home;
  const fs::path data = home.path() / ".local/share" / std::string(app_paths::kIdentifier);
  ASSERT_FALSE(bridge_file::write(data, {2, b.port(), b.token(), ::getpid(), "2.6.0"}).has_value());
  const std::vector<std::string> env{"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  const struct {
    const char* how;
    bool socket_pair;
    bool close_input;
  } rows[] = {
      {"socket pair closed whole", true, true},
      {"both pipes closed", false, true},
      {"only the pipe it reads from closed", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.how);
    McpStreams io(r.socket_pair);
    b.hold();
    const pid_t mcp = io.start(env);
    const std::size_t before = b.calls();
    send_line(io.in[1], tool_call_line(1));
    ASSERT_TRUE(gui_harness::poll_until([&] { return b.calls() == before + 1; }, 20s))
        << "the call never reached the application";
    if (r.close_input) ::close(io.in[1]);
    ::close(io.out[0]);  // the client's reading end
    const auto t0 = std::chrono::steady_clock::now();
    const bool ended = gui_harness::poll_until([&] { return subprocess::has_exited(mcp); }, 20s);
    EXPECT_TRUE(ended) << "still running with the call in flight";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    int status = 0;
    if (!ended) ::kill(mcp, SIGKILL);
    ::waitpid(mcp, &status, 0);
    if (ended) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (!r.close_input) ::close(io.in[1]);
    b.release();
  }
  EXPECT_EQ(b.calls(), 3u);
}

// Messages nested beyond the common limit are refused like unreadable ones;
// the application stays up and answers the next call.
TEST(Bridge, DeepRequestsAreRefused) {
  Bridge b;
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::size_t limit = json_input::MAX_DEPTH;
  const struct {
    std::string arguments;  // raw JSON text, inside the request object
    bool accepted;
  } rows[] = {
      {arrays(limit - 1), true},
      {arrays(limit), false},
      {arrays(100'000), false},            // about 200 KB, under the line limit
      {std::string(400'000, '{'), false},  // unclosed
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.arguments.size());
    const int fd = connect_port(b.port());
    const std::string nonce(64, 'c');
    send_line(fd, Json{{"hello", nonce}}.dump());
    const Json hello = Json::parse(read_line(fd));
    const std::string proof = bridge::bridge_proof(b.token(), bridge::kClientLabel, hello["nonce"].get<std::string>());
    send_line(fd, R"({"arguments":)" + r.arguments + R"(,"proof":")" + proof + R"(","tool":"t"})");
    const std::string answer = read_line(fd);
    if (r.accepted)
      EXPECT_EQ(answer.substr(0, 28), R"({"ok":true,"result":{"echo":)");
    else
      EXPECT_EQ(answer, R"({"error":{"code":"unauthorized","message":"unauthorized"},"ok":false})");
    ::close(fd);
  }
  EXPECT_EQ(bridge::call_bridge_tool(b.dir(), "t", 1, std::nullopt).kind, bridge::CallResult::Answered);
  EXPECT_EQ(b.calls(), 2u);
}

TEST(Bridge, LineReaderLimits) {
  const struct {
    std::string sent;
    bool close_after;
    std::size_t limit;
    std::string expect;
  } rows[] = {
      {std::string(9, 'x') + "\n", false, 10, std::string(9, 'x')},
      {std::string(10, 'x') + "\n", false, 10, "<request_too_large>"},
      {"abc\ndef", false, 10, "abc"},
      {"abc", true, 10, "abc"},
      {std::string(11, 'x'), true, 10, "<request_too_large>"},
  };
  for (const auto& r : rows) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    private_files::write_all(sv[0], r.sent);
    if (r.close_after) ::shutdown(sv[0], SHUT_WR);
    const auto l = bridge::read_request_line(sv[1], 200ms, r.limit);
    EXPECT_EQ(l.ok ? l.bytes : "<" + l.error + ">", r.expect) << r.sent;
    ::close(sv[0]);
    ::close(sv[1]);
  }
}

TEST(Bridge, BridgeFileReaderIsStrict) {
  scratch_dir::ScratchDir tmp;
  const std::string t = std::string(64, 'c');
  const struct {
    std::string text;
    bool usable;
  } rows[] = {
      {R"({"v":2,"port":4000,"token":")" + t + R"(","pid":1,"app_version":"2.6.0"})", true},
      {R"({"v":2,"port":4000,"token":")" + t + R"(","pid":1,"app_version":"2.6.0","extra":[1]})", true},
      {R"({"v":1,"port":4000,"token":")" + t + R"(","pid":1,"app_version":"2.6.0"})", false},
      {R"({"v":2,"port":0,"token":")" + t + R"(","pid":1,"app_version":"2.6.0"})", false},
      {R"({"v":2,"port":70000,"token":")" + t + R"(","pid":1,"app_version":"2.6.0"})", false},
      {R"({"v":2,"port":4000,"token":"","pid":1,"app_version":"2.6.0"})", false},
      {R"({"v":2,"port":4000,"token":")" + t + R"(","app_version":"2.6.0"})", false},
      {R"({"v":2,"port":4000.5,"token":")" + t + R"(","pid":1,"app_version":"2.6.0"})", false},
      {R"({"v":2,"port":4000,"token":")" + t + R"(","pid":-1,"app_version":"2.6.0"})", false},
      {R"({"v":2,"v":2,"port":4000,"token":")" + t + R"(","pid":1,"app_version":"2.6.0"})", false},
      {R"([2])", false},
  };
  for (const auto& r : rows) {
    ASSERT_FALSE(private_files::replace_file(tmp.path() / "mcp-bridge.json", r.text).has_value());
    EXPECT_EQ(bridge_file::read(tmp.path()).has_value(), r.usable) << r.text;
  }
}

// A fake application that does the handshake right and then answers with
// whatever the test gives it.
TEST(Bridge, ClientReadsEveryKindOfAnswer) {
  std::uint16_t port = 0;
  const int lfd = listen_loopback(&port);
  scratch_dir::ScratchDir tmp;
  const std::string token = bridge_file::random_hex_token();
  ASSERT_FALSE(bridge_file::write(tmp.path(), {2, port, token, 1, "x"}).has_value());
  const std::string big(3 << 20, 'm');
  const struct {
    std::string answer;
    bridge::CallResult::Kind kind;
    std::string value_or_error;
  } rows[] = {
      {R"({"ok":true})", bridge::CallResult::Answered, "null"},
      {R"({"ok":true,"result":"t"})", bridge::CallResult::Answered, "\"t\""},
      {R"({"ok":false})", bridge::CallResult::Failed, "unknown/unknown"},
      {R"({"ok":"true","result":1})", bridge::CallResult::Failed, "unknown/unknown"},
      {"  \t", bridge::CallResult::Failed, "no_answer/" + std::string(bridge::kNoAnswerMessage)},
      {"nope", bridge::CallResult::Failed, "bad_answer/" + std::string(bridge::kBadAnswerMessage)},
      {R"({"ok":true,"result":")" + big + "\"}", bridge::CallResult::Answered, "\"" + big + "\""},
      // Nested far beyond the input limit: refused unparsed, never a crash.
      {R"({"ok":true,"result":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       bridge::CallResult::Failed, "bad_answer/" + std::string(bridge::kBadAnswerMessage)},
  };
  for (const auto& r : rows) {
    std::thread server([&] {
      const int fd = ::accept(lfd, nullptr, nullptr);
      const auto hello = bridge::answer_hello(bridge::read_request_line(fd, 5s, 1 << 20).bytes, token);
      bridge::write_json_line(fd, hello->reply);
      bridge::read_request_line(fd, 5s, 1 << 20);
      private_files::write_all(fd, r.answer + "\n");
      ::close(fd);
    });
    const auto got = bridge::call_bridge_tool(tmp.path(), "t", 1, std::nullopt);
    server.join();
    EXPECT_EQ(got.kind, r.kind);
    if (got.kind == bridge::CallResult::Answered)
      EXPECT_TRUE(got.value.dump() == r.value_or_error);
    else
      EXPECT_EQ(got.error.code + "/" + got.error.message, r.value_or_error);
  }
  // A refusal whose proof does not check out counts as no application.
  std::thread server([&] {
    const int fd = ::accept(lfd, nullptr, nullptr);
    bridge::read_request_line(fd, 5s, 1 << 20);
    private_files::write_all(fd, R"({"error":{"code":"busy","message":"m"},"proof":"00"})" "\n");
    ::close(fd);
  });
  EXPECT_EQ(bridge::call_bridge_tool(tmp.path(), "t", 1, std::nullopt).kind, bridge::CallResult::Unavailable);
  server.join();
  ::close(lfd);
  // No file, or a port with no listener: unavailable at once.
  EXPECT_EQ(bridge::connect_bridge(tmp.path() / "none").kind, bridge::ConnectResult::Unavailable);
  bridge::Limits long_connect;
  long_connect.connect = 60s;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge::connect_bridge(tmp.path(), long_connect).kind, bridge::ConnectResult::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // refused, not waited out
}

}  // namespace
