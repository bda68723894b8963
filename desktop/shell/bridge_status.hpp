// What the running window tells an MCP server of the DJ's about its loopback
// bridge when the bridge file does not lead there (the data folder full,
// read-only or another user's kept the file from being written, or holds a
// file an earlier run left): the bridge's port and token, that the bridge is
// still starting, or that it could not start and why, in Spanish. The MCP
// server asks over the instance socket in the private runtime folder, whose
// peers are the DJ's own processes, so the token reaches no one the bridge
// file would not have reached; the socket's abstract name, which processes
// kept out of the DJ's folders may still reach, answers nothing of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bridge_status {

// The question, sent whole before the asker's half-close.
inline constexpr std::string_view kQuery = "{\"bridge\":\"ask\"}";
// The longest answer an asker reads.
inline constexpr std::size_t kMaxAnswerBytes = 4096;

struct Status {
  enum Kind { Unknown, Starting, Ready, Failed } kind = Unknown;
  std::uint16_t port = 0;   // Ready
  std::string token;        // Ready
  std::string message;      // Failed: what the DJ and an AI client are told
  bool operator==(const Status&) const = default;
};

// This process's bridge: starting until one of the others is set.
void set_starting();
void set_ready(std::uint16_t port, const std::string& token);
void set_failed(const std::string& message);
Status current();

// Whether a message on the instance socket is the question.
bool is_query(std::string_view message);
// The compact JSON answer to the question: {"state":"starting"},
// {"port","state":"ready","token"} or {"message","state":"failed"}.
std::string answer_text(const Status& status);
// What the instance socket answers a message: the answer to the question
// with this process's status, nothing for any other message.
std::optional<std::string> answer(std::string_view message);
// An answer read back; Unknown for anything else.
Status parse_answer(std::string_view text);

// What the DJ and an AI client are told when the bridge cannot listen on
// the loopback address: the program is open, AI clients cannot reach it,
// why (the system's error `err`), and what to do.
std::string cannot_listen_message(int err);

}  // namespace bridge_status
