// The short name under which an AI client's work is shown to the DJ,
// made from the name the client declares for itself ("clientInfo.name" of
// the MCP handshake). The name is the client's own claim and proves
// nothing; the AI job marks it as declared.
#pragma once

#include <optional>
#include <string>

namespace client_name {

inline constexpr std::size_t kMaxChars = 32;  // Unicode scalar values

// "Claude", "ChatGPT", the cleaned name cut to 32 characters, or "Una IA".
std::string client_display_name(const std::optional<std::string>& client);

}  // namespace client_name
