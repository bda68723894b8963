/*
 * Turns a declared client name into one short display line: control and invisible characters
 * become spaces, runs of spaces shrink to one, and a recognised name wins over the cleaned text.
 */
#include "ai/client_name.hpp"

#include "support/unitext.hpp"

namespace client_name {

std::string client_display_name(const std::optional<std::string>& client) {
  std::u32string text = unitext::decode(client.value_or(""));
  for (char32_t& c : text) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF)
      c = U' ';
  }
  std::u32string cleaned;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!cleaned.empty()) cleaned += U' ';
    cleaned += piece;
    piece.clear();
  };
  for (char32_t c : text) {
    if (unitext::is_space(c))
      flush();
    else
      piece += c;
  }
  flush();
  // The search covers the whole cleaned name before the cut, so a match past character 32 still
  // counts.
  const std::string lower = unitext::encode(unitext::lower(cleaned));
  if (lower.find("claude") != std::string::npos) return "Claude";
  if (lower.find("chatgpt") != std::string::npos || lower.find("openai") != std::string::npos ||
      lower.find("codex") != std::string::npos)
    return "ChatGPT";
  const std::u32string cut = cleaned.substr(0, kMaxChars);
  // A cut can end on a space, as after a 31-letter first word, so the end is trimmed again.
  const std::string out = unitext::encode(unitext::trim(cut));
  return out.empty() ? "Una IA" : out;
}

}  // namespace client_name
