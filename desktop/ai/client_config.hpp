// The program's server entry "zelto-key" in AI clients' own configuration
// files: Claude Desktop's JSON file (member "mcpServers") and Codex's TOML
// file (table `mcp_servers`), which also serves the ChatGPT application.
// Writing the entry keeps a backup of the previous bytes beside the file and
// replaces the file whole (temporary file, flushed with its folder, rename).
// The TOML file is edited as text so that the user's comments, order and
// spacing stay; every edit is proven by parsing the result with a real TOML
// parser before anything is written. Messages are Spanish texts for the DJ.
//
// Also the three front-end commands of the AI client settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/dj_files.hpp"

namespace client_config {

inline constexpr std::string_view kServerName = "zelto-key";
inline constexpr std::string_view kHelpAddress = "https://zeltokey.example/ia";
inline constexpr std::string_view kMakerSiteName = "zeltokey.example";

// "claude" (Claude Desktop, JSON) or "chatgpt" (Codex, TOML); exact.
enum class AiClient { Claude, ChatGpt };
std::optional<AiClient> parse_client(std::string_view text);

using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// The process environment: set, valid UTF-8 and not blank.
std::optional<std::string> process_env(const char* name);

std::optional<std::filesystem::path> ai_client_config_path(AiClient client, const EnvReader& env = process_env);

// Display text of a path (invalid UTF-8 replaced).
std::string display(const std::filesystem::path& path);

std::string format_message(const std::string& d);  // "No se cambió nada: … tiene un error de formato. …"

struct WriteReply {
  std::string config_path;
  std::optional<std::string> backup_path;
};

// Adds or replaces the entry; the reply or a Spanish message.
std::variant<WriteReply, std::string> upsert_server_entry(AiClient client, const std::filesystem::path& config_path,
                                                          const std::string& command_path, std::uint64_t stamp);

// The new text of each format, or nothing when the document cannot take
// the entry (the format message).
std::optional<std::string> upsert_claude_text(std::string_view bytes, const std::string& command_path);
std::optional<std::string> upsert_codex_text(std::string_view text, const std::string& command_path);

nlohmann::json expected_claude_entry(const std::string& command_path);
bool claude_entry_matches(std::string_view text, const std::string& command_path);
bool codex_entry_matches(std::string_view text, const std::string& command_path);

// "<name>.zelto-key-<stamp><suffix>.bak" beside the file, created
// exclusively, owner-only (0600, no named entries in its access list),
// flushed. Errno on failure.
std::variant<std::filesystem::path, int> write_backup_copy(const std::filesystem::path& config_path,
                                                           const std::filesystem::path& folder, std::uint64_t stamp,
                                                           std::string_view previous);
// Temporary file (0600, then the target's mode and access list), written,
// flushed to the device with its folder, renamed over the target. Errno on
// failure.
std::optional<int> replace_file_atomically(const std::filesystem::path& target, const std::filesystem::path& folder,
                                           std::string_view bytes);

// Where the text of a configuration file lives: the path itself, or, when
// it is a symbolic link (a chain of them, relative or absolute, as dotfile
// managers keep them), the path the last link leads to, which may not
// exist. ELOOP for a chain of more than 40 links.
std::variant<std::filesystem::path, int> link_destination(const std::filesystem::path& config_path);

// A configuration file that is a link whose end does not exist: "No se
// cambió nada: … es un enlace a …, que no existe. …".
std::string dangling_link_message(const std::string& d, const std::filesystem::path& destination);

// What a configuration path holds: the file the path leads to
// (link_destination) and its bytes, none when nothing is there.
struct ConfigFile {
  std::filesystem::path content;
  std::optional<std::string> bytes;
};
// Reads the configuration `config_path` (display text `d`) for every
// command: its links followed to their end, and what stands there opened
// without waiting and read only when it is a regular file. A pipe, a
// folder or a device there is refused with what it is
// (not_a_file_message); any other failure gives "No se pudo leer …".
std::variant<ConfigFile, std::string> read_config_file(const std::filesystem::path& config_path, const std::string& d);

// "No se cambió nada: … no es un archivo, sino una tubería con nombre
// (FIFO). …", or, where a link leads there, "… es un enlace a …, que no es
// un archivo, sino …".
std::string not_a_file_message(const std::string& d, const std::filesystem::path& config_path,
                               const std::filesystem::path& content, dj_files::Kind kind);

// Writes `text` as the configuration `config_path` (display text `d`): a
// backup of `previous` (when the file existed) beside `config_path`, then
// the replacement of `content`, the file the path leads to
// (link_destination), in that file's own folder, so that a link stays a
// link and its target gets the text with its own mode. The backup's path,
// or the Spanish message of the step that failed.
std::variant<std::optional<std::filesystem::path>, std::string> back_up_and_replace(
    const std::filesystem::path& config_path, const std::filesystem::path& content, const std::string& d,
    std::uint64_t stamp, const std::optional<std::string>& previous, std::string_view text);

// Whole seconds since the epoch, 0 before it.
std::uint64_t now_stamp();

// ---- Commands ----

using ExistsTest = std::function<bool(const std::filesystem::path&)>;
// The path that goes into entries: the executable, or on a store install
// of the Windows build its execution alias. A Spanish message on failure.
std::variant<std::string, std::string> ai_server_command_path(const std::string& executable, const EnvReader& env,
                                                              const ExistsTest& exists);
bool is_command_path(const std::variant<std::string, std::string>& r);

bool app_installed(const std::optional<std::string>& home, std::string_view bundle, const ExistsTest& exists);
bool ai_client_installed(AiClient client, const EnvReader& env = process_env, const ExistsTest& exists = {});
// "connected", "configured" or "not_connected".
std::string ai_client_state(AiClient client, const std::string& command_path, const EnvReader& env = process_env,
                            const ExistsTest& exists = {});

// The command bodies; they throw std::runtime_error with the Spanish text.
nlohmann::ordered_json connect_ai_client(const std::string& client, const std::string& executable);
nlohmann::ordered_json ai_clients_connected(const std::string& executable);
nlohmann::ordered_json ai_other_app_setup(const std::string& executable);

// A text quoted for the POSIX shell: '…' with each ' written as '\''.
std::string shell_quote(std::string_view text);

}  // namespace client_config
