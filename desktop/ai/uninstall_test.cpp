#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <tuple>
#include <fstream>
#include <sstream>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <nlohmann/json.hpp>

#include "ai/client_config.hpp"
#include "ai/uninstall.hpp"
#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "support/dj_files.hpp"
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
subprocess::Result run_as_dj(const fs::path& home, const std::vector<std::string>& args, const std::string& input = "",
                             std::chrono::seconds deadline = std::chrono::minutes(3)) {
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
  o.timeout = deadline;
  o.env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  return subprocess::run(argv, o);
}

// Gives everything under `root` (and `root`) to the DJ, links included,
// when the tests run as root.
void give_to_dj(const fs::path& root) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(root.c_str(), 65534, 65534), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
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
    give_to_dj(tmp.path());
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

const char* const kClaudeConfig = "Library/Application Support/Claude/claude_desktop_config.json";

// What stands at an AI client's configuration, or at the end of its link,
// is the DJ's and may be a named pipe that nobody writes to (as a read from
// a stalled network folder behaves), which a plain read waits on forever:
// connect, the status and the clean-up each answer at once, connect and the
// clean-up refusing it with what it is, and nothing there changes.
TEST(AiClientConfig, APipeAtAConfigurationIsRefusedWithoutWaiting) {
  const struct Row {
    const char* name;
    const char* client;
    const char* config;  // under the home folder
    const char* pipe;    // under the home folder: the config itself, or where its link leads
  } rows[] = {
      {"Codex, a pipe", "chatgpt", ".codex/config.toml", ".codex/config.toml"},
      {"Codex, a link to a pipe", "chatgpt", ".codex/config.toml", "dotfiles/codex.toml"},
      {"Claude, a pipe", "claude", kClaudeConfig, kClaudeConfig},
      {"Claude, a link to a pipe", "claude", kClaudeConfig, "dotfiles/claude.json"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scratch_dir::ScratchDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path home = tmp.path() / "home";
    const fs::path config = home / row.config, pipe = home / row.pipe;
    fs::create_directories(config.parent_path());
    fs::create_directories(pipe.parent_path());
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    if (config != pipe) fs::create_symlink(pipe, config);
    give_to_dj(tmp.path());
    const std::vector<std::string> beside = names_in(config.parent_path());
    const std::string refusal =
        client_config::not_a_file_message(client_config::display(config), config, pipe, dj_files::Kind::fifo);

    const nlohmann::json call = {{"cmd", "connect_ai_client"}, {"args", {{"client", row.client}}}};
    const nlohmann::json status = {{"cmd", "ai_clients_connected"}, {"args", nlohmann::json::object()}};
    const auto connected =
        run_as_dj(home, {"--dispatch"}, call.dump() + "\n" + status.dump() + "\n", std::chrono::seconds(60));
    ASSERT_FALSE(connected.timed_out) << "the program waited on the pipe";
    std::istringstream replies(connected.out);
    std::string reply, state;
    std::getline(replies, reply);
    std::getline(replies, state);
    EXPECT_EQ(reply, (nlohmann::json{{"err", refusal}}).dump());
    EXPECT_EQ(nlohmann::json::parse(state)["ok"][row.client], "not_connected") << state;

    const auto cleaned = run_as_dj(home, {"--uninstall-cleanup"}, "", std::chrono::seconds(60));
    ASSERT_FALSE(cleaned.timed_out) << "the clean-up waited on the pipe";
    EXPECT_EQ(cleaned.exit_code, 0);
    EXPECT_EQ(cleaned.err, refusal + "\n");

    struct stat st {};
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (config != pipe) { EXPECT_EQ(link_text(config), pipe.string()); }
    EXPECT_EQ(names_in(config.parent_path()), beside) << "no backup, no temporary file";
  }
}

// The access list of a file as text, numeric ids ("<none>" without one).
std::string access_list(const fs::path& p) {
  acl_t acl = ::acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "<none>";
  char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string out = text ? text : "<none>";
  ::acl_free(text);
  ::acl_free(acl);
  return out;
}

// A backup holds the whole configuration (its tokens included) and lies
// beside the name the DJ knows it by, in a folder others may read, while
// the file itself may be kept where they cannot: every backup is the DJ's
// alone. The rewritten file stays open to exactly whom it was: its mode,
// and its access list, through connect and clean-up.
TEST(AiClientConfig, BackupsAreTheDjsAloneAndTheFileKeepsWhomItIsOpenTo) {
  const struct Row {
    const char* name;
    const char* client;
    const char* config;   // under the home folder
    const char* content;  // under the home folder: the config itself, or where its link leads
    unsigned mode;
    const char* access;   // an access list given to the file, or none
  } rows[] = {
      {"Codex, linked into a private folder", "chatgpt", ".codex/config.toml", "private/codex.toml", 0644, nullptr},
      {"Claude, linked into a private folder", "claude", kClaudeConfig, "private/claude.json", 0644, nullptr},
      {"Codex, with a named user", "chatgpt", ".codex/config.toml", ".codex/config.toml", 0640,
       "user::rw-,user:1:rw-,group::---,mask::rw-,other::---"},
      {"Claude, with a named user", "claude", kClaudeConfig, kClaudeConfig, 0600,
       "user::rw-,user:1:r--,group::r--,mask::r--,other::---"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scratch_dir::ScratchDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path home = tmp.path() / "home";
    const fs::path config = home / row.config, content = home / row.content;
    const std::string text = std::string(row.client) == "claude"
                                 ? "{\n  \"mcpServers\": {\n    \"other\": {\"command\": \"x\"}\n  }\n}\n"
                                 : "model = \"o4\"\n";
    touch(content, text);
    fs::create_directories(config.parent_path());
    if (config != content) {
      fs::create_symlink(content, config);
      fs::permissions(content.parent_path(), fs::perms(0700));
    }
    fs::permissions(config.parent_path(), fs::perms(0755));
    ASSERT_EQ(::chmod(content.c_str(), row.mode), 0);
    if (row.access) {
      acl_t acl = ::acl_from_text(row.access);
      ASSERT_NE(acl, nullptr);
      ASSERT_EQ(::acl_set_file(content.c_str(), ACL_TYPE_ACCESS, acl), 0);
      ::acl_free(acl);
    }
    give_to_dj(tmp.path());
    const std::string access = access_list(content);
    const unsigned mode = mode_bits(content);
    const auto backups_are_owner_only = [&] {
      int seen = 0;
      for (const auto& name : names_in(config.parent_path())) {
        if (name.find(".zelto-key-") == std::string::npos) continue;
        ++seen;
        EXPECT_EQ(mode_bits(config.parent_path() / name), 0600u) << name;
        EXPECT_EQ(access_list(config.parent_path() / name), "user::rw-,group::---,other::---") << name;
      }
      return seen;
    };

    const nlohmann::json call = {{"cmd", "connect_ai_client"}, {"args", {{"client", row.client}}}};
    const auto connected = run_as_dj(home, {"--dispatch"}, call.dump() + "\n");
    ASSERT_NE(connected.out.find("\"backup_path\""), std::string::npos) << connected.out << connected.err;
    EXPECT_EQ(backups_are_owner_only(), 1);
    EXPECT_EQ(mode_bits(content), mode);
    EXPECT_EQ(access_list(content), access);

    const auto cleaned = run_as_dj(home, {"--uninstall-cleanup"});
    EXPECT_EQ(cleaned.err, "");
    EXPECT_EQ(backups_are_owner_only(), 2);
    EXPECT_EQ(private_files::read_file(content).value_or("<none>"), text);
    EXPECT_EQ(mode_bits(content), mode);
    EXPECT_EQ(access_list(content), access);
  }
}

// Ends whatever still runs with the programs' marker once the window's
// test is over (a program held on a pipe, when the window did not answer),
// so that a failing run leaves nothing behind.
struct LeftoversEnded {
  std::string marker;
  ~LeftoversEnded() {
    for (pid_t pid : gui_harness::processes_with_env(marker)) ::kill(pid, SIGKILL);
  }
};

// The window, started by the DJ, with a pipe at one client's configuration
// and a link to a pipe at the other's: the AI screen's status and both
// connects answer (the connects with their refusals), and meanwhile the
// window runs a script as ever.
TEST(AiClientConfig, APipeAtAConfigurationNeverHoldsTheWindow) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  const struct Row {
    const char* name;
    const char* codex_pipe;   // under the home folder: where Codex's configuration is a pipe or leads to one
    const char* claude_pipe;  // the same for Claude's
  } rows[] = {
      {"a pipe at Codex's, a link to one at Claude's", ".codex/config.toml", "dotfiles/claude.json"},
      {"a link to a pipe at Codex's, a pipe at Claude's", "dotfiles/codex.toml", kClaudeConfig},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    scratch_dir::ScratchDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path home = tmp.path() / "home";
    std::vector<fs::path> pipes;
    std::map<std::string, std::string> refusals;
    for (const auto& [client, config_name, pipe_name] :
         {std::tuple{"chatgpt", ".codex/config.toml", row.codex_pipe}, {"claude", kClaudeConfig, row.claude_pipe}}) {
      const fs::path config = home / config_name, pipe = home / pipe_name;
      fs::create_directories(config.parent_path());
      fs::create_directories(pipe.parent_path());
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
      pipes.push_back(pipe);
      if (config != pipe) fs::create_symlink(pipe, config);
      refusals[client] =
          client_config::not_a_file_message(client_config::display(config), config, pipe, dj_files::Kind::fifo);
    }
    // The folders of the DJ's home that the root-run services beside the
    // program would otherwise make for themselves.
    for (const char* folder : {".cache", ".local/share", ".config"}) fs::create_directories(home / folder);
    give_to_dj(tmp.path());
    // The program as the DJ: the WebDriver service starts this in its place.
    const fs::path as_dj = tmp.path() / "as-dj";
    std::ofstream(as_dj) << "#!/bin/sh\nexec "
                         << (::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups -- " : "")
                         << "\"" << ZELTO_KEY_PROGRAM << "\" \"$@\"\n";
    fs::permissions(as_dj, fs::perms(0755));
    gui_harness::Xvfb xvfb;
    gui_journey::ProgramEnv env(home, xvfb.display());
    const LeftoversEnded leftovers{env.marker()};
    const fs::path log = tmp.path() / "program.log";
    gui_harness::Driver driver(log);
    gui_journey::Page page(driver, as_dj.string());
    (void)gui_journey::front_end_shown(page, log);  // the program's own page, whichever is embedded

    // A script's answer as JSON text, or why there is none (a window that
    // does not answer leaves WebDriver without a reply).
    const auto run = [&](const std::string& script) -> std::string {
      try {
        return page.script(script).dump();
      } catch (const std::exception& e) {
        return e.what();
      }
    };
    ASSERT_EQ(run("const done = arguments[arguments.length - 1]; window.zkAnswers = {};"
                  "for (const [key, message] of [['status', {cmd: 'ai_clients_connected', args: {}}],"
                  " ['chatgpt', {cmd: 'connect_ai_client', args: {client: 'chatgpt'}}],"
                  " ['claude', {cmd: 'connect_ai_client', args: {client: 'claude'}}]])"
                  " window.webkit.messageHandlers.zeltoKey.postMessage(message).then("
                  "  (r) => { window.zkAnswers[key] = JSON.stringify(r); }, (e) => { window.zkAnswers[key] = String(e); });"
                  "done('sent');"),
              "\"sent\"")
        << "the window does not answer";
    ASSERT_EQ(run("arguments[arguments.length - 1](1 + 1);"), "2") << "the window does not answer";
    for (const char* key : {"status", "chatgpt", "claude"})
      EXPECT_TRUE(page.wait_for("window.zkAnswers['" + std::string(key) + "'] ? 'answered' : ''", "answered",
                                std::chrono::seconds(60)))
          << key << " never answered\n" << gui_harness::read_text(log);
    const auto answer = [&](const std::string& key) {
      return nlohmann::json::parse(page.text("window.zkAnswers['" + key + "']"), nullptr, false);
    };
    EXPECT_EQ(answer("status"), (nlohmann::json{{"ok", {{"claude", "not_connected"}, {"chatgpt", "not_connected"}}}}));
    for (const char* client : {"chatgpt", "claude"})
      EXPECT_EQ(answer(client), (nlohmann::json{{"err", refusals[client]}}));
    for (const auto& pipe : pipes) {
      struct stat st {};
      EXPECT_TRUE(::lstat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << pipe;
    }
    EXPECT_EQ(page.close(), "") << gui_harness::read_text(log);
    struct stat data {};
    ASSERT_EQ(::stat((home / ".local/share/com.dorvik.zeltokey").c_str(), &data), 0);
    EXPECT_EQ(data.st_uid, ::geteuid() == 0 ? 65534u : ::geteuid()) << "the window ran as the DJ";
  }
}

}  // namespace
