#include "ai/bridge.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ai/client_name.hpp"
#include "core/json_input.hpp"
#include "shell/bridge_file.hpp"
#include "support/private_files.hpp"

namespace bridge {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string dump(const Json& v) { return tool_error::compact(v); }

void set_timeout(int fd, int option, std::chrono::nanoseconds t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
  if (us < 1) us = 1;
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Json failure(std::string_view code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}}, {"ok", false}};
}

// Parses one JSON value; nothing when the bytes are not exactly one value.
std::optional<Json> parse_one(std::string_view bytes) {
  try {
    return json_input::parse_with_bytes(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_member(const Json& v, const char* key) {
  if (v.is_object()) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Gathers one line from the chunks a socket delivers: the first line feed
// ends it and the rest of that chunk is dropped; the end of the stream (an
// empty chunk) ends it too. Lines over `limit` bytes, line feed included,
// fail with "request_too_large".
class LineGatherer {
 public:
  explicit LineGatherer(std::size_t limit) : limit_(limit) {}
  // The line once it is complete, else nothing.
  std::optional<Line> feed(std::string_view chunk) {
    const auto lf = chunk.find('\n');
    bytes_.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
    if (bytes_.size() > limit_) {
      bytes_.clear();
      return Line{false, {}, "request_too_large"};
    }
    if (!chunk.empty() && lf == std::string_view::npos) return std::nullopt;
    if (!bytes_.empty() && bytes_.back() == '\n') bytes_.pop_back();
    return Line{true, std::exchange(bytes_, {}), {}};
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::size_t limit_;
  std::string bytes_;
};

// Shared by the listener and the threads of proven calls, which may outlive it.
struct ServerContext {
  std::string token;
  ToolHandler handler;
  Limits limits;
  std::atomic<std::size_t> active_calls{0};  // proven connections running a tool
  bool full() const { return active_calls.load() >= kMaxActiveCalls; }
};

// A proven call on a thread of its own, holding the call slot that the
// listener took for it until the tool has ended.
void run_call(const std::shared_ptr<ServerContext>& ctx, int fd, const Json& request) {
  const std::string tool = request["tool"].get<std::string>();
  const Json arguments = request.contains("arguments") ? request["arguments"] : Json::object();
  std::optional<std::string> client;
  if (request.contains("client") && request["client"].is_string()) client = request["client"].get<std::string>();
  const std::string who = client_name::client_display_name(client);
  Json answer;
  try {
    answer = Json{{"ok", true}, {"result", ctx->handler(tool, arguments, who)}};
  } catch (const tool_error::ToolFailure& e) {
    answer = failure(e.error().code, e.error().message);
  } catch (...) {
    answer = failure("internal_error", kInternalErrorMessage);
  }
  ctx->active_calls.fetch_sub(1);
  write_json_line(fd, answer, ctx->limits.send);
  ::close(fd);
}

bool loopback_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  return false;
}

// The listener: accepts connections and carries every one through its
// handshake on this one thread, with non-blocking sockets. A connection that
// has not proved itself costs a descriptor and the bytes it has sent, never
// a thread, so no number of them keeps the listener from the next
// connection, whose caller may hold the token. At kMaxUnproven such
// connections a new one takes the place of the oldest that has not sent a
// valid hello, or of the oldest of all when every one has; past
// kMaxUnprovenBytes buffered between them, the one holding the most is
// dropped. Dropped connections are closed without a word. A connection
// whose request proves it gets a call slot and a thread of its own.
class Handshakes {
 public:
  Handshakes(int listen_fd, std::shared_ptr<ServerContext> ctx) : listen_fd_(listen_fd), ctx_(std::move(ctx)) {}
  // Until the listening socket is shut down, or no thread can be started.
  void run();

 private:
  struct Pending {
    int fd;
    Clock::time_point hello_due, request_due;
    LineGatherer line{kMaxLineBytes};
    std::string server_nonce;  // set once the hello has been answered
    bool greeted() const { return !server_nonce.empty(); }
    Clock::time_point due() const { return greeted() ? request_due : hello_due; }
  };

  bool accept_some(Clock::time_point& paused_until);
  void receive(Pending& p);
  void on_hello(Pending& p, const Line& hello);
  bool on_request(Pending& p, const Line& request);
  void expire(Clock::time_point now);
  void finish(Pending& p, const Json& answer);
  void drop(Pending& p);
  void evict_one();
  void drop_largest();

  int listen_fd_;
  std::shared_ptr<ServerContext> ctx_;
  std::list<Pending> pending_;  // in order of arrival; closed ones (fd -1) until the next sweep
  std::size_t live_ = 0;
  std::size_t buffered_ = 0;
  bool ended_ = false;  // no thread could be started
};

// Connections accepted per turn of the loop, so that a flood of new ones
// never keeps the loop from reading the ones it holds.
constexpr int kAcceptBatch = 16;
// How long the listener stops accepting when the process has no descriptor
// left and holds no unproven connection it could give up.
constexpr auto kNoDescriptorPause = std::chrono::milliseconds(100);

void Handshakes::run() {
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL, 0) | O_NONBLOCK);
  std::vector<pollfd> fds;
  std::vector<std::list<Pending>::iterator> held;
  Clock::time_point paused_until{};
  while (!ended_) {
    const auto now = Clock::now();
    const bool paused = now < paused_until;
    fds.assign(1, pollfd{listen_fd_, static_cast<short>(paused ? 0 : POLLIN), 0});
    held.clear();
    auto next = paused ? paused_until : Clock::time_point::max();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      fds.push_back({it->fd, POLLIN, 0});
      held.push_back(it);
      next = std::min(next, it->due());
    }
    int timeout = -1;
    if (next != Clock::time_point::max())
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero())).count());
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Bytes first, so that a hello that has arrived counts before new
    // connections push anyone out.
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents && held[i - 1]->fd >= 0) receive(*held[i - 1]);
    expire(Clock::now());
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;  // shut down
    if ((fds[0].revents & POLLIN) && !accept_some(paused_until)) break;
    pending_.remove_if([](const Pending& p) { return p.fd < 0; });
  }
  for (auto& p : pending_)
    if (p.fd >= 0) ::close(p.fd);
  ::close(listen_fd_);
}

bool Handshakes::accept_some(Clock::time_point& paused_until) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return false;  // the socket was shut down
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (live_ > 0) {
          evict_one();  // its descriptor serves the next accept
          continue;
        }
        paused_until = Clock::now() + kNoDescriptorPause;
      }
      return true;  // nothing more waiting, or a failed accept: ignored
    }
    if (!loopback_peer(fd)) {
      ::close(fd);
      continue;
    }
    if (live_ >= kMaxUnproven) evict_one();
    const auto now = Clock::now();
    pending_.push_back(Pending{fd, now + std::min<Clock::duration>(ctx_->limits.hello, ctx_->limits.handshake),
                               now + ctx_->limits.handshake, LineGatherer(kMaxLineBytes), {}});
    ++live_;
  }
  return true;
}

void Handshakes::receive(Pending& p) {
  char buf[8192];
  const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  const std::size_t before = p.line.size();
  const auto line = n < 0 ? std::optional<Line>(Line{false, {}, "bad_request"})
                          : p.line.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  buffered_ = buffered_ - before + p.line.size();
  if (line && p.greeted()) {
    if (!on_request(p, *line)) ended_ = true;
  } else if (line) {
    on_hello(p, *line);
  } else if (buffered_ > kMaxUnprovenBytes) {
    drop_largest();
  }
}

// The hello: its reply, or the busy refusal while every call slot is taken
// ("unauthorized" there for any problem with the hello).
void Handshakes::on_hello(Pending& p, const Line& hello) {
  const auto reply = hello.ok ? answer_hello(hello.bytes, ctx_->token) : std::nullopt;
  if (ctx_->full()) {
    finish(p, reply ? Json{{"error", {{"code", "busy"}, {"message", kBusyMessage}}}, {"proof", reply->reply["proof"]}}
                    : failure("unauthorized", "unauthorized"));
  } else if (!hello.ok) {
    finish(p, failure(hello.error, hello.error));
  } else if (!reply) {
    finish(p, failure("unauthorized", "unauthorized"));
  } else if (!send_all(p.fd, dump(reply->reply) + "\n")) {
    drop(p);  // a short line into an empty send buffer: the peer is gone
  } else {
    p.server_nonce = reply->server_nonce;
  }
}

// The request: a call slot and a thread once its proof checks out. False
// when no thread could be started.
bool Handshakes::on_request(Pending& p, const Line& request) {
  if (!request.ok) {
    finish(p, failure(request.error, request.error));
    return true;
  }
  const auto parsed = parse_one(request.bytes);
  if (!parsed ||
      !proofs_match(text_member(*parsed, "proof"), bridge_proof(ctx_->token, kClientLabel, p.server_nonce))) {
    finish(p, failure("unauthorized", "unauthorized"));
    return true;
  }
  if (ctx_->active_calls.fetch_add(1) >= kMaxActiveCalls) {
    // The slots filled up during the handshake.
    ctx_->active_calls.fetch_sub(1);
    finish(p, failure("busy", kBusyMessage));
    return true;
  }
  if (!parsed->is_object() || !parsed->contains("tool") || !(*parsed)["tool"].is_string()) {
    ctx_->active_calls.fetch_sub(1);
    finish(p, failure("bad_request", "bad_request"));
    return true;
  }
  const int fd = p.fd;
  p.fd = -1;
  --live_;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
  try {
    std::thread([ctx = ctx_, fd, request = *parsed] { run_call(ctx, fd, request); }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread for this call: the listener ends; clients then find the
    // port closed and treat the bridge as unavailable.
    ctx_->active_calls.fetch_sub(1);
    ::close(fd);
    return false;
  }
}

// Overdue hellos and requests: "request_timeout", or "unauthorized" for a
// hello while every call slot is taken.
void Handshakes::expire(Clock::time_point now) {
  for (auto& p : pending_) {
    if (p.fd < 0 || now < p.due()) continue;
    const bool refused = !p.greeted() && ctx_->full();
    finish(p, refused ? failure("unauthorized", "unauthorized") : failure("request_timeout", "request_timeout"));
  }
}

// Writes the answer if the socket takes it at once (a short line into an
// empty send buffer always fits) and closes the connection.
void Handshakes::finish(Pending& p, const Json& answer) {
  send_all(p.fd, dump(answer) + "\n");
  drop(p);
}

void Handshakes::drop(Pending& p) {
  ::close(p.fd);
  p.fd = -1;
  buffered_ -= p.line.size();
  --live_;
}

void Handshakes::evict_one() {
  Pending* oldest = nullptr;
  for (auto& p : pending_) {
    if (p.fd < 0) continue;
    if (!oldest) oldest = &p;
    if (!p.greeted()) {
      drop(p);
      return;
    }
  }
  if (oldest) drop(*oldest);
}

void Handshakes::drop_largest() {
  Pending* largest = nullptr;
  for (auto& p : pending_)
    if (p.fd >= 0 && (!largest || p.line.size() > largest->line.size())) largest = &p;
  if (largest) drop(*largest);
}

}  // namespace

bool valid_nonce(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string bridge_proof(std::string_view token, std::string_view label, std::string_view nonce) {
  const std::string message = std::string(label) + std::string(nonce);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return hex(mac, len);
}

bool proofs_match(std::string_view a, std::string_view b) { return bridge_file::tokens_match(a, b); }

Line read_request_line(int fd, std::chrono::nanoseconds timeout, std::size_t limit) {
  const auto deadline = Clock::now() + timeout;
  LineGatherer line(limit);
  char buf[8192];
  for (;;) {
    const auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return {false, {}, "request_timeout"};
    set_timeout(fd, SO_RCVTIMEO, remaining);
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return {false, {}, "request_timeout"};
      return {false, {}, "bad_request"};
    }
    if (auto done = line.feed(std::string_view(buf, static_cast<std::size_t>(n)))) return *done;
  }
}

void write_json_line(int fd, const Json& value, std::chrono::milliseconds send_timeout) {
  set_timeout(fd, SO_SNDTIMEO, send_timeout);
  send_all(fd, dump(value) + "\n");
}

std::optional<HelloReply> answer_hello(std::string_view line, std::string_view token) {
  const auto parsed = parse_one(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("hello");
  if (it == parsed->end() || !it->is_string() || !valid_nonce(it->get<std::string>())) return std::nullopt;
  HelloReply r;
  r.server_nonce = bridge_file::random_hex_token();
  r.reply = Json{{"nonce", r.server_nonce}, {"proof", bridge_proof(token, kAppLabel, it->get<std::string>())}};
  return r;
}

void run_bridge_listener(int listen_fd, std::string token, ToolHandler handler, Limits limits) {
  auto ctx = std::make_shared<ServerContext>();
  ctx->token = std::move(token);
  ctx->handler = std::move(handler);
  ctx->limits = limits;
  Handshakes(listen_fd, std::move(ctx)).run();
}

// ---- Client side ----

tool_error::ToolError tool_error_from_json(const Json& v) {
  tool_error::ToolError e{"unknown", "unknown"};
  if (v.is_object()) {
    if (auto it = v.find("code"); it != v.end() && it->is_string()) e.code = it->get<std::string>();
    if (auto it = v.find("message"); it != v.end() && it->is_string()) e.message = it->get<std::string>();
  }
  return e;
}

namespace {

int connect_within(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const auto deadline = Clock::now() + limit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        return -1;
      }
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        ::close(fd);
        return -1;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if ((p.revents & (POLLERR | POLLHUP)) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        return -1;
      }
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

ConnectResult connect_bridge(const std::filesystem::path& dir, const Limits& limits) {
  const auto file = bridge_file::read(dir);
  return file ? connect_bridge(*file, limits) : ConnectResult{};
}

ConnectResult connect_bridge(const bridge_file::BridgeFile& file, const Limits& limits) {
  ConnectResult out;
  const int fd = connect_within(file.port, limits.connect);
  if (fd < 0) return out;
  const std::string nonce = bridge_file::random_hex_token();
  const Line reply = send_all(fd, dump(Json{{"hello", nonce}}) + "\n")
                         ? read_request_line(fd, limits.hello_reply, kMaxHelloReplyBytes)
                         : Line{};
  const auto parsed = reply.ok ? parse_one(reply.bytes) : std::nullopt;
  if (!parsed || !proofs_match(text_member(*parsed, "proof"), bridge_proof(file.token, kAppLabel, nonce))) {
    ::close(fd);
    return out;
  }
  if (parsed->is_object() && parsed->contains("error")) {
    ::close(fd);
    out.kind = ConnectResult::Refused;
    out.error = tool_error_from_json((*parsed)["error"]);
    return out;
  }
  const std::string server_nonce = text_member(*parsed, "nonce");
  if (!valid_nonce(server_nonce)) {
    ::close(fd);
    return out;
  }
  out.kind = ConnectResult::Connected;
  out.connection = Connection{file.token, server_nonce, fd};
  return out;
}

CallResult call_bridge_tool(const std::filesystem::path& dir, const std::string& tool, Json arguments,
                            const std::optional<std::string>& client, const Limits& limits) {
  const auto file = bridge_file::read(dir);
  return file ? call_bridge_tool(*file, tool, std::move(arguments), client, limits) : CallResult{};
}

CallResult call_bridge_tool(const bridge_file::BridgeFile& file, const std::string& tool, Json arguments,
                            const std::optional<std::string>& client, const Limits& limits) {
  CallResult out;
  const ConnectResult c = connect_bridge(file, limits);
  if (c.kind == ConnectResult::Unavailable) return out;
  if (c.kind == ConnectResult::Refused) {
    out.kind = CallResult::Failed;
    out.error = c.error;
    return out;
  }
  const int fd = c.connection.fd;
  auto failed = [&](std::string_view code, std::string_view message) {
    out.kind = CallResult::Failed;
    out.error = tool_error::make(code, message);
    return out;
  };
  Json request{{"arguments", std::move(arguments)},
               {"proof", bridge_proof(c.connection.token, kClientLabel, c.connection.server_nonce)},
               {"tool", tool}};
  if (client) request["client"] = *client;
  if (!send_all(fd, dump(request) + "\n")) {
    ::close(fd);
    return failed("no_answer", kNoAnswerMessage);
  }
  timeval tv{static_cast<time_t>(limits.answer.count()), 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    ::close(fd);
    return failed("no_answer", kNoAnswerMessage);
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return failed("no_answer", kNoAnswerMessage);
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto lf = chunk.find('\n');
    answer.append(chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1));
    if (lf != std::string_view::npos) break;
  }
  ::close(fd);
  if (!tool_error::valid_utf8(answer)) return failed("no_answer", kNoAnswerMessage);
  const std::string trimmed = tool_error::trim(answer);
  if (trimmed.empty()) return failed("no_answer", kNoAnswerMessage);
  const auto parsed = parse_one(trimmed);
  if (!parsed) return failed("bad_answer", kBadAnswerMessage);
  if (parsed->is_object() && parsed->contains("ok") && (*parsed)["ok"].is_boolean() && (*parsed)["ok"].get<bool>()) {
    out.kind = CallResult::Answered;
    out.value = parsed->contains("result") ? (*parsed)["result"] : Json(nullptr);
    return out;
  }
  const Json error = parsed->is_object() && parsed->contains("error") ? (*parsed)["error"] : Json(nullptr);
  out.kind = CallResult::Failed;
  out.error = tool_error_from_json(error);
  return out;
}

}  // namespace bridge
