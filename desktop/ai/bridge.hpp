// The loopback bridge between the short-lived `zelto-key --mcp` process and
// the running application: one TCP connection on 127.0.0.1 per tool call,
// found through "mcp-bridge.json" (or, where that file could not be
// written, through what the running window tells over its instance socket,
// shell/bridge_status.hpp). Both sides prove that they hold the
// bridge token without sending it: the client greets with a fresh nonce, the
// application answers with its own nonce and an HMAC-SHA-256 proof over the
// client's, and the request carries the client's proof over the
// application's nonce. A request replayed from an earlier connection carries
// a proof over a nonce that no longer exists and is refused.
//
// The application admits 8 tool calls at once. A connection takes a call
// slot only once its request's proof checks out. Until then the listener
// thread carries it through the handshake on a non-blocking socket, with no
// thread of its own, and it must prove itself within a few seconds; up to
// 128 such connections are held, and a new one takes the place of the
// oldest that has not sent a valid hello (of the oldest of all when every
// one has). So callers without the token, however many and however often
// they connect, cannot keep a real call from its proof. While every call
// slot is taken, a hello gets an authenticated "busy". Messages nested
// deeper than the common JSON input limit are refused like any unreadable
// message.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/tool_error.hpp"
#include "shell/bridge_file.hpp"

namespace bridge {

// Keys of the two proofs; they differ so that one side's proof is never
// accepted as the other's.
inline constexpr std::string_view kAppLabel = "zelto-key bridge app\n";    // 21 bytes
inline constexpr std::string_view kClientLabel = "zelto-key bridge call\n";  // 22 bytes

inline constexpr std::size_t kMaxLineBytes = 1'048'576;  // server reads, line feed included
inline constexpr std::size_t kMaxHelloReplyBytes = 4'096;
inline constexpr std::size_t kMaxActiveCalls = 8;
inline constexpr std::size_t kMaxUnproven = 128;  // connections before their proof
inline constexpr std::size_t kMaxUnprovenBytes = 32 * kMaxLineBytes;  // buffered by all of them
inline constexpr std::string_view kBusyMessage =
    "Zelto Key está ocupada con otras peticiones. Inténtalo de nuevo en un momento.";
inline constexpr std::string_view kInternalErrorMessage = "Zelto Key tuvo un error interno con esta petición.";
inline constexpr std::string_view kNoAnswerMessage =
    "Zelto Key recibió la petición pero no respondió. Revisa la app antes de repetirla.";
inline constexpr std::string_view kBadAnswerMessage = "Zelto Key devolvió una respuesta no válida.";

// Time limits of both ends; tests shorten them.
struct Limits {
  std::chrono::milliseconds handshake{5'000};     // server: from accept to the proven request
  std::chrono::milliseconds hello{2'000};         // server: the hello
  std::chrono::milliseconds send{10'000};         // server: each write
  std::chrono::milliseconds connect{2'000};       // client: TCP connect
  std::chrono::milliseconds hello_reply{10'000};  // client: hello reply
  std::chrono::seconds answer{900};               // client: each wait for the answer
};

// A nonce on the wire: exactly 64 characters 0-9 / a-f.
bool valid_nonce(std::string_view text);

// HMAC-SHA-256 keyed with the token's text over label + nonce, as 64
// lower-case hexadecimal digits.
std::string bridge_proof(std::string_view token, std::string_view label, std::string_view nonce);

// Equal non-zero lengths, every byte compared.
bool proofs_match(std::string_view a, std::string_view b);

// One line read from a socket within `timeout` and `limit` bytes (line feed
// included); the bytes without the line feed, or the failure code
// "request_timeout", "bad_request" or "request_too_large".
struct Line {
  bool ok = false;
  std::string bytes;
  std::string error;
};
Line read_request_line(int fd, std::chrono::nanoseconds timeout, std::size_t limit);

// Compact JSON plus a line feed, with a send time-out; errors ignored.
void write_json_line(int fd, const nlohmann::json& value, std::chrono::milliseconds send_timeout = Limits{}.send);

// ---- Application side ----

// Runs one tool call: the reply value, or throws tool_error::ToolFailure.
// Any other exception is an abnormal end ("internal_error").
using ToolHandler =
    std::function<nlohmann::json(const std::string& tool, const nlohmann::json& arguments, const std::string& who)>;

// The hello reply {"nonce","proof"} and the server nonce, or nothing for an
// invalid hello.
struct HelloReply {
  nlohmann::json reply;
  std::string server_nonce;
};
std::optional<HelloReply> answer_hello(std::string_view line, std::string_view token);

// Accepts connections on `listen_fd` (owned) until the socket is shut down;
// in the application that never happens.
void run_bridge_listener(int listen_fd, std::string token, ToolHandler handler, Limits limits = {});

// ---- Client side (the --mcp process) ----

struct Connection {
  std::string token;
  std::string server_nonce;
  int fd = -1;
};

struct ConnectResult {
  enum Kind { Connected, Refused, Unavailable } kind = Unavailable;
  Connection connection;        // Connected: the caller closes fd
  tool_error::ToolError error;  // Refused
};
ConnectResult connect_bridge(const std::filesystem::path& app_data_dir, const Limits& limits = {});
// The same at the port and with the token of `at` (a bridge file's, or what
// the running window told).
ConnectResult connect_bridge(const bridge_file::BridgeFile& at, const Limits& limits = {});

struct CallResult {
  enum Kind { Answered, Failed, Unavailable } kind = Unavailable;
  nlohmann::json value;         // Answered
  tool_error::ToolError error;  // Failed
};
CallResult call_bridge_tool(const std::filesystem::path& app_data_dir, const std::string& tool,
                            nlohmann::json arguments, const std::optional<std::string>& client,
                            const Limits& limits = {});
CallResult call_bridge_tool(const bridge_file::BridgeFile& at, const std::string& tool, nlohmann::json arguments,
                            const std::optional<std::string>& client, const Limits& limits = {});

// {"code","message"} of a failure object; "unknown" for what is missing.
tool_error::ToolError tool_error_from_json(const nlohmann::json& value);

}  // namespace bridge
