// Removing the program's server entry "zelto-key" from AI clients'
// configuration files when the program is uninstalled. Nothing is rendered
// anew: the entry's bytes (JSON) or the lines of its table (TOML) are cut
// out of the text, and the cut is proven by parsing the result and
// comparing it with the parsed document minus the entry. An edit that
// cannot be proven is not written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config_removal {

// One member of a scanned JSON object; byte indices into the text.
struct JsonMember {
  std::string key;
  std::size_t key_start = 0, value_start = 0, value_end = 0;
};
struct JsonObjectScan {
  std::vector<JsonMember> members;
  std::size_t closing_brace = 0;
};
std::optional<JsonObjectScan> scan_json_object_members(std::string_view text, std::size_t start);

// The outcome of cutting the entry out of a text.
struct Cut {
  enum Kind { NoEntry, Edited, Refused } kind = NoEntry;
  std::string text;  // Edited
};
Cut remove_from_claude_text(std::string_view text);  // text after the byte-order marks
Cut remove_from_codex_text(std::string_view text);

// Removes the entry from the first Claude Desktop path and from the Codex
// path; the Spanish messages of what went wrong, in order.
std::vector<std::string> remove_ai_client_entries(const std::vector<std::filesystem::path>& claude_paths,
                                                  const std::optional<std::filesystem::path>& codex_path,
                                                  std::uint64_t stamp);

}  // namespace config_removal
