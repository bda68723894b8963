#include "ai/bridge.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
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
    return json_input::parse(bytes);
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

// Shared by the listener and its connection threads, which may outlive it.
struct ServerContext {
  std::string token;
  ToolHandler handler;
  Limits limits;
  std::atomic<std::size_t> active_calls{0};  // proven connections running a tool
  std::atomic<std::size_t> unproven{0};      // connections before their proof
};

// One connection from accept to close. It holds an unproven slot until the
// request's proof checks out, and a call slot only from then on, so callers
// that know no token can never take the place of a real call. An unproven
// connection has `limits.hello` for its hello and `limits.handshake` from
// the accept for its request.
void serve_connection(const std::shared_ptr<ServerContext>& ctx, int fd) {
  const auto deadline = Clock::now() + ctx->limits.handshake;
  auto left = [&] { return std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero()); };
  bool unproven = true, holds_call = false;
  auto end_unproven = [&] {
    if (unproven) ctx->unproven.fetch_sub(1);
    unproven = false;
  };
  auto full = [&] { return ctx->active_calls.load() >= kMaxActiveCalls; };
  Json answer;
  [&] {
    const Line hello = read_request_line(fd, std::min<Clock::duration>(ctx->limits.hello, left()), kMaxLineBytes);
    const auto reply = hello.ok ? answer_hello(hello.bytes, ctx->token) : std::nullopt;
    if (full()) {
      // Every call slot is taken: the authenticated refusal right after the
      // hello, or "unauthorized" for any problem with the hello.
      answer = reply ? Json{{"error", {{"code", "busy"}, {"message", kBusyMessage}}}, {"proof", reply->reply["proof"]}}
                     : failure("unauthorized", "unauthorized");
      return;
    }
    if (!hello.ok) {
      answer = failure(hello.error, hello.error);
      return;
    }
    if (!reply) {
      answer = failure("unauthorized", "unauthorized");
      return;
    }
    write_json_line(fd, reply->reply, ctx->limits.send);
    const Line request = read_request_line(fd, left(), kMaxLineBytes);
    if (!request.ok) {
      answer = failure(request.error, request.error);
      return;
    }
    const auto parsed = parse_one(request.bytes);
    if (!parsed ||
        !proofs_match(text_member(*parsed, "proof"), bridge_proof(ctx->token, kClientLabel, reply->server_nonce))) {
      answer = failure("unauthorized", "unauthorized");
      return;
    }
    end_unproven();
    if (ctx->active_calls.fetch_add(1) >= kMaxActiveCalls) {
      // The slots filled up during the handshake.
      ctx->active_calls.fetch_sub(1);
      answer = failure("busy", kBusyMessage);
      return;
    }
    holds_call = true;
    if (!parsed->is_object() || !parsed->contains("tool") || !(*parsed)["tool"].is_string()) {
      answer = failure("bad_request", "bad_request");
      return;
    }
    const std::string tool = (*parsed)["tool"].get<std::string>();
    const Json arguments = parsed->contains("arguments") ? (*parsed)["arguments"] : Json::object();
    std::optional<std::string> client;
    if (parsed->contains("client") && (*parsed)["client"].is_string()) client = (*parsed)["client"].get<std::string>();
    const std::string who = client_name::client_display_name(client);
    try {
      answer = Json{{"ok", true}, {"result", ctx->handler(tool, arguments, who)}};
    } catch (const tool_error::ToolFailure& e) {
      answer = failure(e.error().code, e.error().message);
    } catch (...) {
      answer = failure("internal_error", kInternalErrorMessage);
    }
  }();
  if (holds_call) ctx->active_calls.fetch_sub(1);
  end_unproven();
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
  std::string gathered;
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
    if (n == 0) {
      if (gathered.size() > limit) return {false, {}, "request_too_large"};
      if (!gathered.empty() && gathered.back() == '\n') gathered.pop_back();
      return {true, gathered, {}};
    }
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto lf = chunk.find('\n');
    if (lf != std::string_view::npos) {
      gathered.append(chunk.substr(0, lf + 1));
      if (gathered.size() > limit) return {false, {}, "request_too_large"};
      gathered.pop_back();
      return {true, gathered, {}};
    }
    gathered.append(chunk);
    if (gathered.size() > limit) return {false, {}, "request_too_large"};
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
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) break;  // the socket was shut down
      continue;
    }
    if (!loopback_peer(fd)) {
      ::close(fd);
      continue;
    }
    try {
      if (ctx->unproven.fetch_add(1) < kMaxUnproven) {
        std::thread([ctx, fd] { serve_connection(ctx, fd); }).detach();
        continue;
      }
      ctx->unproven.fetch_sub(1);
      ::close(fd);
    } catch (const std::system_error&) {
      // No thread for this connection: the listener ends; clients then find
      // the port closed and treat the bridge as unavailable.
      ::close(fd);
      break;
    }
  }
  ::close(listen_fd);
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
  ConnectResult out;
  const auto file = bridge_file::read(dir);
  if (!file) return out;
  const int fd = connect_within(file->port, limits.connect);
  if (fd < 0) return out;
  const std::string nonce = bridge_file::random_hex_token();
  const Line reply = send_all(fd, dump(Json{{"hello", nonce}}) + "\n")
                         ? read_request_line(fd, limits.hello_reply, kMaxHelloReplyBytes)
                         : Line{};
  const auto parsed = reply.ok ? parse_one(reply.bytes) : std::nullopt;
  if (!parsed || !proofs_match(text_member(*parsed, "proof"), bridge_proof(file->token, kAppLabel, nonce))) {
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
  out.connection = Connection{file->token, server_nonce, fd};
  return out;
}

CallResult call_bridge_tool(const std::filesystem::path& dir, const std::string& tool, Json arguments,
                            const std::optional<std::string>& client, const Limits& limits) {
  CallResult out;
  const ConnectResult c = connect_bridge(dir, limits);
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
