// The loopback bridge's address file "mcp-bridge.json" in the application
// data folder: one compact JSON object {"v":2,"port","token","pid",
// "app_version"} through which the MCP server process finds the running
// application. It is written whole (a temporary file in the same folder,
// flushed to the device, renamed over the final name), readable by its owner
// only, in a folder only its owner can enter, and removed at the final exit
// only while it still carries this process's token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge_file {

inline constexpr std::string_view kFileName = "mcp-bridge.json";
inline constexpr int kVersion = 2;

struct BridgeFile {
  int v = kVersion;
  std::uint16_t port = 0;
  std::string token;  // 64 lower-case hexadecimal digits
  std::int64_t pid = 0;
  std::string app_version;
};

// 32 bytes of the system's random source as 64 lower-case hex digits.
std::string random_hex_token();

// The compact JSON text, keys in the order v, port, token, pid, app_version.
std::string to_json_text(const BridgeFile& file);

// Creates the folder (0700 where it is new) and checks it by the rule of
// private_files, writes ".tmp" + 6 random characters (0600), flushes it,
// renames it to "mcp-bridge.json". The error text on failure (errno set to
// its number), the temporary file removed.
std::optional<std::string> write(const std::filesystem::path& app_data_dir, const BridgeFile& file);

// The file's record, or nothing when missing, unreadable or malformed. The
// folder and the file are read by the rule of private_files.
std::optional<BridgeFile> read(const std::filesystem::path& app_data_dir);
// The record in the file's text, or nothing when malformed.
std::optional<BridgeFile> parse(const std::string& text);

// Equal only when both have the same non-zero length; every byte compared.
bool tokens_match(std::string_view a, std::string_view b);

// Deletes the file when it carries `token`; otherwise leaves it alone.
// Returns whether it was deleted.
bool remove_if_owned(const std::filesystem::path& app_data_dir, std::string_view token);

// The process-wide owner slot: (data folder, token) of the file this
// process wrote.
void set_owner(const std::filesystem::path& app_data_dir, const std::string& token);
// Takes the owner out (leaving the slot empty) and removes the file when it
// still carries that token. Harmless to repeat.
void remove_owned_file();
bool has_owner();

}  // namespace bridge_file
