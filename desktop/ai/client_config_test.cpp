/*
 * Checks, on real files in scratch folders, that the "zelto-key" entry can be added to and cut
 * from JSON and TOML configurations without disturbing anything else. The table-driven tests write
 * a text, run the writer or the remover on it and compare the bytes left on disk, the backup and
 * the messages with what the row expects. The remaining tests cover entry matching, path lookup,
 * setup texts, client state and TOML header parsing. Environment and installed applications are
 * faked through the function parameters, so results don't depend on the machine. Stamps are fixed
 * small numbers, which makes backup names predictable.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sys/stat.h>

#include "ai/client_config.hpp"
#include "ai/config_removal.hpp"
#include "ai/toml_text.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using client_config::AiClient;

// The space in the folder name is deliberate input: the path must land in the entry as one string,
// not split into command and argument.
const std::string kCmd = "/opt/Zelto Key/zelto-key";

// A file that can't be read gives "<missing>", which differs from the "" of an existing empty
// file, so a comparison also tells deletion from emptying.
std::string read(const fs::path& p) { return private_files::read_file(p).value_or("<missing>"); }

// Returns void because the ASSERT macros need it. A failed ASSERT here leaves only this helper;
// the calling test carries on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_FALSE(private_files::replace_file(p, text).has_value());
}

// Permission bits only, without the file type. The zeroed struct makes a path that can't be
// examined report 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Files with comments and unusual formatting: adding the entry and removing
// it again gives back every byte.
TEST(ClientConfig, AddThenRemoveIsByteIdentical) {
  const struct {
    AiClient client;
    std::string text;
  } rows[] = {
      {AiClient::ChatGpt,
       "# Codex settings\nmodel   =  'o4'   # inline comment\n\n[mcp_servers.other]\n  command=\"x\"\n  args = [\n    \"a\",  # first\n  ]\n\n# trailing notes\n[profiles.fast]\nmodel = \"m\"\n"},
      {AiClient::ChatGpt, "model = \"x\"\r\n[mcp_servers]\r\n# none yet\r\n"},
      {AiClient::ChatGpt, "a = 1\n"},
      {AiClient::ChatGpt, ""},
      {AiClient::Claude, "{\n    \"theme\" :\"dark\",\n\t\"mcpServers\": {\n\t\t\"other\": {\"command\": \"x\",   \"args\": []}\n\t}\n}\n"},
      {AiClient::Claude, "\xEF\xBB\xBF{\"mcpServers\":{\"a\":{\"command\":\"b\"}},\"z\":[1, 2.50, {}]}"},
      {AiClient::Claude, "{\"mcpServers\":{}}"},
  };
  // The ASSERT in the loop ends the whole test at the first row that can't be written to, while
  // the EXPECTs let later rows run. The trace prints the row's text with a failure.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    scratch_dir::ScratchDir tmp;
    const fs::path file = tmp.path() / "cfg" / (r.client == AiClient::Claude ? "c.json" : "config.toml");
    write(file, r.text);
    const auto w = client_config::upsert_server_entry(r.client, file, kCmd, 1700000000);
    // The streamed std::get runs only when the assertion fails, that is, when the variant does
    // hold the message; otherwise it would throw.
    ASSERT_TRUE(std::holds_alternative<client_config::WriteReply>(w)) << std::get<std::string>(w);
    const std::string added = read(file);
    EXPECT_TRUE(r.client == AiClient::Claude ? client_config::claude_entry_matches(added, kCmd)
                                             : client_config::codex_entry_matches(added, kCmd))
        << added;
    // Each row's file exists before the call, even the empty one, so there is a backup path to
    // dereference. The backup must hold the bytes from before the addition.
    EXPECT_EQ(read(*std::get<client_config::WriteReply>(w).backup_path), r.text);
    // The remover takes a list of Claude files and at most one Codex file; filling just one of
    // them limits the removal to the format under test.
    std::vector<fs::path> claude;
    std::optional<fs::path> codex;
    if (r.client == AiClient::Claude)
      claude.push_back(file);
    else
      codex = file;
    EXPECT_TRUE(config_removal::remove_ai_client_entries(claude, codex, 1700000001).empty());
    // Both branches compare with the original text; only the failure note differs. For the empty
    // row, "" rather than "<missing>" shows that the file is emptied and not deleted.
    if (r.text.empty())
      EXPECT_EQ(read(file), "") << "a file that held only the entry becomes empty";
    else
      EXPECT_EQ(read(file), r.text) << "after adding:\n" << added;
  }
}

// The steps build on one another: the Claude calls share one file and the stamp 42. The first
// makes no backup because the file is missing, so the second gets the plain name "…-42.bak" and
// the third finds it taken and gets "…-42-2.bak".
TEST(ClientConfig, WritingTheEntry) {
  scratch_dir::ScratchDir tmp;
  // A missing Claude file is created with its folder, 0600, without backup.
  const fs::path claude = tmp.path() / "Library/Application Support/Claude/claude_desktop_config.json";
  auto w = client_config::upsert_server_entry(AiClient::Claude, claude, kCmd, 42);
  ASSERT_TRUE(std::holds_alternative<client_config::WriteReply>(w));
  EXPECT_FALSE(std::get<client_config::WriteReply>(w).backup_path);
  // Pins the layout: two-space indentation, a final newline, and "args" before "command" because
  // nlohmann::json keeps members sorted by key.
  EXPECT_EQ(read(claude), "{\n  \"mcpServers\": {\n    \"zelto-key\": {\n      \"args\": [\n        \"--mcp\"\n      ],\n"
                          "      \"command\": \"/opt/Zelto Key/zelto-key\"\n    }\n  }\n}\n");
  EXPECT_EQ(mode_of(claude), 0600u);
  // An existing entry with more members is replaced whole; the file keeps
  // its mode, its backup is the DJ's alone; a second write in the same
  // second gets "-2".
  write(claude, "{\"mcpServers\":{\"zelto-key\":{\"command\":\"old\",\"args\":[],\"env\":{\"A\":\"1\"}}}}");
  ::chmod(claude.c_str(), 0640);
  w = client_config::upsert_server_entry(AiClient::Claude, claude, kCmd, 42);
  const auto backup = *std::get<client_config::WriteReply>(w).backup_path;
  EXPECT_EQ(fs::path(backup).filename(), "claude_desktop_config.json.zelto-key-42.bak");
  // The replacement starts as a 0600 temporary file, so 0640 here proves that the target's own
  // mode was carried over.
  EXPECT_EQ(mode_of(claude), 0640u);
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_TRUE(client_config::claude_entry_matches(read(claude), kCmd));
  // The old "env" member goes with the old entry, unlike in the TOML case below, where the user's
  // extra keys survive.
  EXPECT_EQ(read(claude).find("env"), std::string::npos);
  w = client_config::upsert_server_entry(AiClient::Claude, claude, kCmd, 42);
  EXPECT_EQ(fs::path(*std::get<client_config::WriteReply>(w).backup_path).filename(),
            "claude_desktop_config.json.zelto-key-42-2.bak");

  // Codex: other keys of the entry stay where they are; an inline
  // `mcp_servers` gets the entry inside.
  const fs::path codex = tmp.path() / "codex/config.toml";
  write(codex, "[mcp_servers.zelto-key]\n# mine\ncommand = \"old\" # was here\nstartup_timeout_sec = 20\n[mcp_servers.zelto-key.env]\nA = \"1\"\n");
  ASSERT_TRUE(std::holds_alternative<client_config::WriteReply>(
      client_config::upsert_server_entry(AiClient::ChatGpt, codex, kCmd, 1)));
  // `command` changes its value in place and keeps its trailing comment. `args` is new and has to
  // go before the `env` header: a key written after that header would belong to the `env` table.
  EXPECT_EQ(read(codex), "[mcp_servers.zelto-key]\n# mine\ncommand = \"/opt/Zelto Key/zelto-key\" # was here\n"
                         "startup_timeout_sec = 20\nargs = [\"--mcp\"]\n[mcp_servers.zelto-key.env]\nA = \"1\"\n");
  // TOML forbids extending an inline table with a later `[mcp_servers.zelto-key]` header, so the
  // entry must go inside the braces. The test checks the parsed entry and the untouched neighbour,
  // not the exact spacing.
  write(codex, "mcp_servers = { other = { command = \"x\" } }\n");
  ASSERT_TRUE(std::holds_alternative<client_config::WriteReply>(
      client_config::upsert_server_entry(AiClient::ChatGpt, codex, kCmd, 1)));
  EXPECT_TRUE(client_config::codex_entry_matches(read(codex), kCmd)) << read(codex);
  EXPECT_NE(read(codex).find("other = { command = \"x\" }"), std::string::npos);
}

// The rows fall into two groups: documents that parse but have the wrong shape (a string, number
// or array where a table or object is needed, or an array at the root), and texts that the format
// rejects (comments or trailing commas in JSON, invalid UTF-8, extreme nesting). Both give the
// same format message.
TEST(ClientConfig, FilesThatCannotTakeTheEntryStayUnchanged) {
  const struct {
    AiClient client;
    std::string text;
  } rows[] = {
      {AiClient::ChatGpt, "[mcp_servers]\nzelto-key = \"oops\"\n"},
      {AiClient::ChatGpt, "mcp_servers = 3\n"},
      {AiClient::ChatGpt, "not toml ===\n"},
      {AiClient::Claude, "{\"mcpServers\": [] }"},
      {AiClient::Claude, "// comment\n{}"},
      {AiClient::Claude, "[1]"},
      {AiClient::Claude, "{\"a\":1,}"},
      {AiClient::Claude, "{\"a\":\"\xff\"}"},
      // Nested far deeper than any configuration: refused like text that
      // does not parse, never copied.
      {AiClient::Claude, "{\"a\":" + std::string(60'000, '[') + std::string(60'000, ']') + "}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    scratch_dir::ScratchDir tmp;
    const fs::path file = tmp.path() / "f";
    write(file, r.text);
    const auto w = client_config::upsert_server_entry(r.client, file, kCmd, 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(w));
    EXPECT_EQ(std::get<std::string>(w), client_config::format_message(client_config::display(file)));
    EXPECT_EQ(read(file), r.text);
    // One directory entry means the refusal came before any backup was made and left no temporary
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  }
}

TEST(ClientConfig, RemovalRefusesWhatItCannotProve) {
  // Dotted keys and an inline table are left in place by the line edit, so
  // the proof fails and the user gets the format message.
  const struct {
    bool claude;
    std::string text;
    // True where the entry can't be cut or the text doesn't parse. False rows simply hold no
    // entry, and that is success without a message; a file of blanks only counts as such, not as
    // broken JSON.
    bool message;
  } rows[] = {
      {false, "mcp_servers.zelto-key.command = \"x\"\nmcp_servers.zelto-key.args = [\"--mcp\"]\n", true},
      {false, "[mcp_servers]\nzelto-key = { command = \"x\" }\n", true},
      {false, "mcp_servers = { zelto-key = { command = \"x\" } }\n", true},
      {false, "[mcp_servers.other]\ncommand = \"x\"\n", false},
      {false, "title = 1\n", false},
      {true, "{\"mcpServers\": {\"zelto-key\": {}},}", true},
      {true, "{\"mcpServers\": {\"zelto-key\": {}}, \"a\": " + std::string(60'000, '[') + std::string(60'000, ']') + "}",
       true},
      {true, "{\"other\": 1}", false},
      {true, "  \n", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    scratch_dir::ScratchDir tmp;
    const fs::path file = tmp.path() / "f";
    write(file, r.text);
    std::vector<fs::path> claude;
    std::optional<fs::path> codex;
    if (r.claude)
      claude.push_back(file);
    else
      codex = file;
    const auto messages = config_removal::remove_ai_client_entries(claude, codex, 9);
    if (r.message)
      EXPECT_EQ(messages, std::vector<std::string>{client_config::format_message(client_config::display(file))});
    else
      EXPECT_TRUE(messages.empty());
    // Holds for both kinds of row: with or without a message, the bytes stay the same.
    EXPECT_EQ(read(file), r.text);
  }
}

// The expected texts fix what goes along with the entry. In JSON, one separating comma goes too,
// and an object left without members closes up to `{}`. In TOML, the table's own comments and its
// `env` subtable go, however the header is spaced or quoted, but the blank line and comment
// leading to the next table stay. When the entry ends the file, the blank lines around it go as
// well, leaving "a = 1\n".
TEST(ClientConfig, RemovalCutsOnlyTheEntry) {
  const struct {
    bool claude;
    std::string before, after;
  } rows[] = {
      {true, "{\n  \"mcpServers\": {\n    \"zelto-key\": {\"command\": \"x\"}\n  },\n  \"a\": 1\n}",
       "{\n  \"mcpServers\": {},\n  \"a\": 1\n}"},
      {true, "{\"mcpServers\": {\"zelto-key\": {}, \"b\": 2}}", "{\"mcpServers\": {\"b\": 2}}"},
      {true, "\xEF\xBB\xBF\xEF\xBB\xBF{\"mcpServers\": {\"a\": 1,\n \"zelto-key\": {}}}", "\xEF\xBB\xBF{\"mcpServers\": {\"a\": 1}}"},
      {false,
       "[mcp_servers.zelto-key]\n# about it\ncommand = \"x\"\nargs = [\"--mcp\"]\n\n# next table\n[other]\nk = 1\n",
       "\n# next table\n[other]\nk = 1\n"},
      {false, "a = 1\n\n[mcp_servers.zelto-key]\ncommand = \"x\"\n[mcp_servers . \"zelto-key\" . env]\nB = \"2\"\n\n\n",
       "a = 1\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.before);
    scratch_dir::ScratchDir tmp;
    const fs::path file = tmp.path() / "f";
    write(file, r.before);
    std::vector<fs::path> claude;
    std::optional<fs::path> codex;
    if (r.claude)
      claude.push_back(file);
    else
      codex = file;
    EXPECT_TRUE(config_removal::remove_ai_client_entries(claude, codex, 9).empty());
    EXPECT_EQ(read(file), r.after);
    // Removal also leaves a backup, named from the stamp 9 passed above and holding the text from
    // before the cut.
    EXPECT_EQ(read(tmp.path() / "f.zelto-key-9.bak"), r.before);
  }
}

// The two formats are matched with different strictness. The Claude entry must equal the expected
// object, so an extra member or argument fails. The Codex entry may carry other keys and further
// arguments, since writing it keeps the user's keys, but `command` must be equal and `args` must
// be an array.
TEST(ClientConfig, EntryMatching) {
  EXPECT_TRUE(client_config::claude_entry_matches(R"({"mcpServers":{"zelto-key":{"args":["--mcp"],"command":"/p"}}})", "/p"));
  EXPECT_FALSE(client_config::claude_entry_matches(R"({"mcpServers":{"zelto-key":{"args":["--mcp"],"command":"/p","x":1}}})", "/p"));
  EXPECT_FALSE(client_config::claude_entry_matches(R"({"mcpServers":{"zelto-key":{"args":["--mcp","x"],"command":"/p"}}})", "/p"));
  EXPECT_TRUE(client_config::codex_entry_matches("[mcp_servers.zelto-key]\ncommand = '/p'\nargs = [\"--mcp\", 3]\nx = 1\n", "/p"));
  EXPECT_FALSE(client_config::codex_entry_matches("[mcp_servers.zelto-key]\ncommand = '/p'\nargs = \"--mcp\"\n", "/p"));
  EXPECT_FALSE(client_config::codex_entry_matches("[mcp_servers.zelto-key]\ncommand = '/q'\nargs = [\"--mcp\"]\n", "/p"));
}

TEST(ClientConfig, LocationsCommandPathAndSetupTexts) {
  // Builds a fake environment reader. The map is captured by value, so the reader stays valid
  // after `env_of` returns. A blank value counts as unset, as in process_env.
  auto env_of = [](std::map<std::string, std::string> vars) {
    return [vars](const char* n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end() || it->second.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
      return it->second;
    };
  };
  // The blank CODEX_HOME is ignored, so the path falls back to ".codex" under HOME.
  EXPECT_EQ(*client_config::ai_client_config_path(AiClient::ChatGpt, env_of({{"HOME", "/h"}, {"CODEX_HOME", "  "}})),
            fs::path("/h/.codex/config.toml"));
  // A set CODEX_HOME is enough without HOME, and the file sits directly in it. The next line shows
  // that Claude doesn't use it and has no path without HOME.
  EXPECT_EQ(*client_config::ai_client_config_path(AiClient::ChatGpt, env_of({{"CODEX_HOME", "/c"}})), fs::path("/c/config.toml"));
  EXPECT_FALSE(client_config::ai_client_config_path(AiClient::Claude, env_of({{"CODEX_HOME", "/c"}})));
  EXPECT_EQ(*client_config::ai_client_config_path(AiClient::Claude, env_of({{"HOME", "/h"}})),
            fs::path("/h/Library/Application Support/Claude/claude_desktop_config.json"));
  EXPECT_FALSE(client_config::parse_client("Claude"));

  auto never = [](const fs::path&) { return false; };
  auto always = [](const fs::path&) { return true; };
  // Both alternatives of the result are std::string, so they can be told apart only by index: 0 is
  // the path. A path outside WindowsApps comes back as given, even though `never` reports that
  // nothing exists.
  EXPECT_EQ(std::get<0>(client_config::ai_server_command_path("/opt/z", env_of({}), never)), "/opt/z");
  // The store folder is recognised despite upper case and forward slashes. LOCALAPPDATA loses its
  // three trailing separators, then "\Microsoft\WindowsApps\" and the executable's file name are
  // appended.
  EXPECT_EQ(std::get<0>(client_config::ai_server_command_path("C:/Program Files/WINDOWSAPPS/Z/zelto-key.exe",
                                                              env_of({{"LOCALAPPDATA", "C:\\Users\\dj\\AppData\\Local\\\\/"}}), always)),
            "C:\\Users\\dj\\AppData\\Local\\Microsoft\\WindowsApps\\zelto-key.exe");
  // Here the alias doesn't exist, so the result is a message rather than a path that couldn't be
  // started.
  EXPECT_FALSE(client_config::is_command_path(
      client_config::ai_server_command_path("C:\\WindowsApps\\z.exe", env_of({{"LOCALAPPDATA", "C:\\L"}}), never)));

  // The setup texts: a path with a quote and a "$" stays one argument.
  const auto setup = client_config::ai_other_app_setup("/Apps/it's $HOME/zelto-key");
  // The single quotes keep `$HOME` literal. The apostrophe closes the quoting, appears escaped,
  // and opens it again: `it'\''s`.
  EXPECT_EQ(setup["command"], "'/Apps/it'\\''s $HOME/zelto-key' --mcp");
  // Here "command" precedes "args", the reverse of the sorted order written to the file, so this
  // text needs a JSON type that keeps insertion order.
  EXPECT_EQ(setup["config"], R"({"mcpServers":{"zelto-key":{"command":"/Apps/it's $HOME/zelto-key","args":["--mcp"]}}})");
  EXPECT_EQ(setup["path"], "/Apps/it's $HOME/zelto-key");
}

TEST(ClientConfig, ClientStateAndInstallDetection) {
  scratch_dir::ScratchDir tmp;
  const std::string home = tmp.path().string();
  // With CODEX_HOME unset and HOME pointing at the scratch folder, the configuration paths of both
  // clients fall inside it.
  auto env = [&](const char* n) -> std::optional<std::string> {
    if (std::string(n) == "HOME") return home;
    if (std::string(n) == "PATH") return "/nonexistent:" + home + "/bin";
    return std::nullopt;
  };
  // `exists` captures this set by reference, so each insert below "installs" something for the
  // calls after it. The configuration files themselves are really on disk.
  std::set<fs::path> present;
  auto exists = [&](const fs::path& p) { return present.count(p) > 0; };
  EXPECT_EQ(client_config::ai_client_state(AiClient::Claude, kCmd, env, exists), "not_connected");
  const fs::path claude = tmp.path() / "Library/Application Support/Claude/claude_desktop_config.json";
  client_config::upsert_server_entry(AiClient::Claude, claude, kCmd, 1);
  EXPECT_EQ(client_config::ai_client_state(AiClient::Claude, kCmd, env, exists), "configured");
  present.insert(tmp.path() / "Applications/Claude.app");
  // "connected" needs both a matching entry and an installed application; with the entry alone the
  // state was "configured". The next line keeps the application but asks about another command
  // path, and the stale entry then counts as "not_connected".
  EXPECT_EQ(client_config::ai_client_state(AiClient::Claude, kCmd, env, exists), "connected");
  EXPECT_EQ(client_config::ai_client_state(AiClient::Claude, "/moved/zelto-key", env, exists), "not_connected");
  // Claude.app being present says nothing about the other client. Adding the standalone `codex`
  // binary under HOME is enough to turn the answer around.
  EXPECT_FALSE(client_config::ai_client_installed(AiClient::ChatGpt, env, exists));
  present.insert(tmp.path() / ".codex/packages/standalone/current/bin/codex");
  EXPECT_TRUE(client_config::ai_client_installed(AiClient::ChatGpt, env, exists));
}

// Spacing, quotes and a trailing comment disappear and the parts are joined with dots, so
// differently written headers compare equal. Array-of-tables headers are accepted too, while a key
// line gives nothing although its value contains brackets.
TEST(ClientConfig, TomlHeaderPaths) {
  EXPECT_EQ(*toml_text::header_path("  [ mcp_servers . \"zelto-key\" ]  # c\n"), "mcp_servers.zelto-key");
  EXPECT_EQ(*toml_text::header_path("[[a.'b']]"), "a.b");
  EXPECT_FALSE(toml_text::header_path("a = [1]"));
}

}  // namespace
