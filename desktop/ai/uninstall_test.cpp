#include <gtest/gtest.h>

#include <sstream>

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

}  // namespace
