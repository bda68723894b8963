#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ai/client_config.hpp"
#include "ai/uninstall.hpp"
#include "core/subprocess.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  ASSERT_FALSE(private_files::replace_file(p, text).has_value());
}

TEST(Uninstall, CleanupListNames) {
  for (const char* yes : {"analysis-sessions", "EBWebView", "mcp-bridge.json", "artwork_cache.db-journal",
                          "analysis_cache.db.broken-17", ".tmpAb12Z9", "danceability_cache.db-wal"})
    EXPECT_TRUE(uninstall::in_cleanup_list(yes)) << yes;
  for (const char* no : {"support-errors.json", "analysis_cache.db.broken-", "analysis_cache.db.broken-1x", ".tmpAb12Z",
                         ".tmpAb-2Z9", "Analysis-sessions", "music"})
    EXPECT_FALSE(uninstall::in_cleanup_list(no)) << no;
}

TEST(Uninstall, FolderCleanupKeepsTheUsersFilesAndNeverFollowsLinks) {
  scratch_dir::ScratchDir tmp;
  const fs::path music = tmp.path() / "music";
  touch(music / "song.mp3");
  const fs::path data = tmp.path() / "data";
  touch(data / "waveforms" / "a.json");
  fs::create_symlink(music, data / "waveforms" / "link-to-music");
  touch(data / "analysis_cache.db");
  touch(data / "support-errors.json");
  EXPECT_TRUE(uninstall::clean_app_data_folder(data).empty());
  EXPECT_FALSE(fs::exists(data / "waveforms"));
  EXPECT_FALSE(fs::exists(data / "analysis_cache.db"));
  EXPECT_TRUE(fs::exists(data / "support-errors.json"));
  EXPECT_TRUE(fs::exists(music / "song.mp3"));
  // Only the program's items: the folder goes with them.
  fs::remove(data / "support-errors.json");
  touch(data / "telemetry.enc");
  EXPECT_TRUE(uninstall::clean_app_data_folder(data).empty());
  EXPECT_FALSE(fs::exists(data));
  // A data folder that is a link is left alone.
  fs::create_symlink(music, data);
  EXPECT_EQ(uninstall::clean_app_data_folder(data),
            std::vector<std::string>{"No se limpió " + data.string() + ": es un enlace a otra carpeta"});
  EXPECT_TRUE(fs::exists(music / "song.mp3"));
}

TEST(Uninstall, ProgramRemovesItsTracesAndEndsWithZero) {
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path();
  touch(home / ".local/share/com.dorvik.zeltokey/mcp-bridge.json");
  touch(home / ".local/share/com.dorvik.zeltokey/diagnostics/zelto-key-diagnostics.jsonl");
  const std::string codex = "# mine\n[mcp_servers.zelto-key]\ncommand = \"x\"\nargs = [\"--mcp\"]\n\n[other]\nk = 1\n";
  touch(home / ".codex/config.toml", codex);
  touch(home / "Library/Application Support/Claude/claude_desktop_config.json", "{\"mcpServers\": {\"zelto-key\": {},}}");
  subprocess::Options o;
  o.timeout = std::chrono::seconds(30);
  o.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  const auto r = subprocess::run({ZELTO_KEY_PROGRAM, "--uninstall-cleanup"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(home / ".local/share/com.dorvik.zeltokey"));
  EXPECT_EQ(private_files::read_file(home / ".codex/config.toml").value_or(""), "# mine\n[other]\nk = 1\n");
  // The Claude file that is not valid JSON is reported and left as it was.
  EXPECT_EQ(r.err, "No se cambió nada: " + home.string() +
                       "/Library/Application Support/Claude/claude_desktop_config.json tiene un error de formato. "
                       "Corrígelo o bórralo y vuelve a intentarlo.\n");
}

// The real program run as `home`'s owner: `zelto-key` with `args`, the
// lines of `input` on its standard input. As root, it runs as another user
// than root (who may write anything), the owner of `home`.
subprocess::Result run_as_dj(const fs::path& home, const std::vector<std::string>& args, const std::string& input = "") {
  const fs::path in = home.parent_path() / "input.jsonl";
  std::ofstream(in, std::ios::binary) << input;
  std::string command = "exec ";
  if (::geteuid() == 0) command += "setpriv --reuid=65534 --regid=65534 --clear-groups -- ";
  command += "\"$0\"";
  for (std::size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 2) + "\"";
  command += " < \"$1\"";
  std::vector<std::string> argv{"/bin/sh", "-c", command, ZELTO_KEY_PROGRAM, in.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  subprocess::Options o;
  o.timeout = std::chrono::minutes(3);
  o.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  return subprocess::run(argv, o);
}

std::string link_text(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec)) ? fs::read_symlink(p, ec).string() : "<not a link>";
}

unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An AI client's configuration that is the DJ's link into a folder of
// settings (as dotfile managers keep them: relative, absolute, a chain)
// stays that link through `connect_ai_client` and `--uninstall-cleanup`:
// the file it leads to gets the entry and loses it again, byte for byte,
// keeps its mode, and its folder gets nothing else; the backups lie beside
// the link. A link that leads nowhere is refused with its reason, and
// nothing is made where it points.
TEST(AiClientConfig, ALinkedConfigurationStaysALinkThroughConnectAndCleanUp) {
  struct Link {
    const char* at;      // under the home folder
    const char* target;  // as the link holds it; "~" stands for the home folder
  };
  const struct Row {
    const char* name;
    const char* client;
    const char* config;  // under the home folder
    std::vector<Link> links;
    const char* content;  // under the home folder, the file the last link leads to; "" when it is missing
    const char* text;
  } rows[] = {
      {"Codex, relative", "chatgpt", ".codex/config.toml", {{".codex/config.toml", "../dotfiles/codex.toml"}},
       "dotfiles/codex.toml", "# mine\nmodel = \"o4\"\n\n[profiles.fast]\nmodel = \"m\"\n"},
      {"Claude, absolute then relative",
       "claude",
       "Library/Application Support/Claude/claude_desktop_config.json",
       {{"Library/Application Support/Claude/claude_desktop_config.json", "~/dotfiles/claude-current.json"},
        {"dotfiles/claude-current.json", "claude/desktop.json"}},
       "dotfiles/claude/desktop.json",
       "{\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  }\n}\n"},
      {"Codex, leading nowhere", "chatgpt", ".codex/config.toml", {{".codex/config.toml", "../dotfiles/gone.toml"}}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scratch_dir::ScratchDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path home = tmp.path() / "home";
    const auto expand = [&](std::string t) { return t.rfind("~/", 0) == 0 ? (home / t.substr(2)).string() : t; };
    fs::create_directories(home / "dotfiles/claude");
    for (const Link& l : row.links) {
      fs::create_directories((home / l.at).parent_path());
      fs::create_symlink(expand(l.target), home / l.at);
    }
    const bool dangling = *row.content == '\0';
    const fs::path content = home / row.content;
    if (!dangling) {
      touch(content, row.text);
      fs::permissions(content, fs::perms(0640));
    }
    if (::geteuid() == 0)
      for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    const fs::path config = home / row.config;
    const auto links_kept = [&] {
      for (const Link& l : row.links) EXPECT_EQ(link_text(home / l.at), expand(l.target)) << l.at;
    };
    const fs::path settings_folder = dangling ? home / "dotfiles" : content.parent_path();
    const std::vector<std::string> settings = names_in(settings_folder);

    const nlohmann::json call = {{"cmd", "connect_ai_client"}, {"args", {{"client", row.client}}}};
    const nlohmann::json status = {{"cmd", "ai_clients_connected"}, {"args", nlohmann::json::object()}};
    const auto connected = run_as_dj(home, {"--dispatch"}, call.dump() + "\n" + status.dump() + "\n");
    ASSERT_EQ(connected.exit_code, 0) << connected.err;
    std::istringstream replies(connected.out);
    std::string reply, state;
    std::getline(replies, reply);
    std::getline(replies, state);
    links_kept();
    EXPECT_EQ(names_in(settings_folder), settings) << "nothing but the file itself changes there";
    if (dangling) {
      const std::string d = client_config::display(config);
      EXPECT_EQ(nlohmann::json::parse(reply),
                (nlohmann::json{{"err", client_config::dangling_link_message(d, config.parent_path() / "../dotfiles/gone.toml")}}));
      EXPECT_FALSE(fs::exists(fs::symlink_status(home / "dotfiles/gone.toml")));
      EXPECT_EQ(nlohmann::json::parse(state)["ok"][row.client], "not_connected");
    } else {
      const auto ok = nlohmann::json::parse(reply).value("ok", nlohmann::json());
      ASSERT_TRUE(ok.is_object()) << reply;
      EXPECT_EQ(ok["config_path"], config.string());
      // The backup of what the file held lies beside the link, named after it.
      const fs::path backup = ok["backup_path"].get<std::string>();
      EXPECT_EQ(backup.parent_path(), config.parent_path());
      EXPECT_EQ(backup.filename().string().rfind(config.filename().string() + ".zelto-key-", 0), 0u) << backup;
      EXPECT_EQ(private_files::read_file(backup).value_or("<none>"), row.text);
      const std::string with_entry = private_files::read_file(content).value_or("");
      EXPECT_NE(with_entry.find(std::string(row.client) == "claude" ? "\"theme\": \"dark\"" : "# mine"), std::string::npos)
          << with_entry;
      EXPECT_EQ(mode_bits(content), 0640u);
      EXPECT_EQ(nlohmann::json::parse(state)["ok"][row.client], "configured") << state;
    }

    const auto cleaned = run_as_dj(home, {"--uninstall-cleanup"});
    EXPECT_EQ(cleaned.exit_code, 0);
    EXPECT_EQ(cleaned.err, "");
    links_kept();
    EXPECT_EQ(names_in(settings_folder), settings);
    if (!dangling) {
      EXPECT_EQ(private_files::read_file(content).value_or("<none>"), row.text);
      EXPECT_EQ(mode_bits(content), 0640u);
    }
  }
}

}  // namespace
