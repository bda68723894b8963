// The engine's set export writes only into the folder that was checked: the
// folder a caller checked (`--folder-identity`) or handed over open
// (`--folder-fd`), and the folder its own path still leads to when the file
// would take its name (for a folder handed over, without a link of another
// user's). The engine is stopped
// right after it made its temporary file (the stop shim), the folder is
// changed there, and the export is refused with nothing left anywhere.
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/folder_identity.hpp"
#include "core/subprocess.hpp"
#include "writers/exports.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct DestinationScratch {
  fs::path path;
  DestinationScratch() {
    std::string p = (fs::temp_directory_path() / "zelto-destination-XXXXXX").string();
    if (!::mkdtemp(p.data())) throw std::runtime_error("mkdtemp");
    path = p;
  }
  ~DestinationScratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<std::string> entries_in_folder(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Waits for the child to stop (true) or end (false).
bool stopped_after_creating(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + 5min; std::chrono::steady_clock::now() < until;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (r == pid) return WIFSTOPPED(status);
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ExportDestination, AFolderOtherThanTheCheckedOneGetsNothing) {
  // The chosen folder moved out of where it was and its old name made a
  // link to it, by the DJ or by another user.
  enum class Change { none, above_exchanged, moved_away, moved_out_own_link, moved_out_their_link };
  const struct Row {
    const char* name;
    const char* identity;  // "checked": the chosen folder's own; "handed": the folder itself, open; "" for none
    Change change;         // made while the engine stands after creating its temporary file
    bool refused;
  } rows[] = {
      {"nothing changed", "checked", Change::none, false},
      {"no check named", "", Change::none, false},
      {"a folder above exchanged for a link", "", Change::above_exchanged, true},
      {"the chosen folder moved away", "checked", Change::moved_away, true},
      {"checked where no folder was", "absent", Change::none, true},
      {"checked as another folder", "other", Change::none, true},
      {"handed over, nothing changed", "handed", Change::none, false},
      {"handed over, a folder above exchanged for a link", "handed", Change::above_exchanged, true},
      {"handed over, moved away", "handed", Change::moved_away, true},
      {"handed over, moved out behind the DJ's link", "handed", Change::moved_out_own_link, false},
      {"handed over, moved out behind another user's link", "handed", Change::moved_out_their_link, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the superuser can make a link another user's.
    if (row.change == Change::moved_out_their_link && ::geteuid() != 0) continue;
    DestinationScratch tmp;
    const fs::path shared = tmp.path / "shared";
    const fs::path chosen = shared / "Sets";
    const fs::path elsewhere = tmp.path / "elsewhere";
    fs::create_directories(chosen);
    fs::create_directories(elsewhere / "Sets");
    const fs::path data = tmp.path / "set.json";
    std::ofstream(data) << R"({"ordered": [{"path": "/m/uno.mp3", "title": "Uno", "bpm": 120, "camelot": "8A", "energy": 5}]})";
    std::vector<std::string> argv{ZELTO_CLI_PROGRAM, "export", "--data", data.string(), "--format", "m3u8",
                                  "--name",          "Noche",  "--folder", chosen.string()};
    const std::string identity = row.identity;
    if (identity == "checked") {
      argv.insert(argv.end(), {"--folder-identity", folder_identity::to_text(folder_identity::of_path(chosen))});
    } else if (identity == "absent") {
      argv.insert(argv.end(), {"--folder-identity", "absent"});
    } else if (identity == "other") {
      argv.insert(argv.end(), {"--folder-identity", folder_identity::to_text(folder_identity::of_path(elsewhere))});
    } else if (identity == "handed") {
      argv.insert(argv.end(), {"--folder-fd", "3"});
    }
    const int held = ::open(chosen.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const fs::path out = tmp.path / "answer";
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    const bool stop = row.change != Change::none;
    std::vector<std::string> env{"HOME=" + tmp.path.string(), "PATH=/usr/bin:/bin",
                                 "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (stop) {
      env.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM);
      env.push_back("ZELTO_TEST_STOP_AFTER_CREATE=.tmp");
    }
    std::vector<std::pair<int, int>> fds{{1, out_fd}};
    if (identity == "handed") fds.emplace_back(3, held);
    const pid_t pid = subprocess::spawn({argv, fds, true, env});
    ::close(out_fd);
    ::close(held);
    const fs::path outside = tmp.path / "outside";
    if (stop) {
      ASSERT_TRUE(stopped_after_creating(pid)) << "the engine did not stop after making its temporary file";
      EXPECT_EQ(entries_in_folder(chosen).size(), 1u);  // the temporary file, made through the folder's handle
      if (row.change == Change::above_exchanged) {
        fs::rename(shared, tmp.path / "shared.old");
        fs::create_symlink(elsewhere, shared);
      } else if (row.change == Change::moved_away) {
        fs::rename(chosen, shared / "Sets.old");
      } else {
        fs::rename(chosen, outside);
        fs::create_directory_symlink(outside, chosen);
        if (row.change == Change::moved_out_their_link) { ASSERT_EQ(::lchown(chosen.c_str(), 65534, 65534), 0); }
      }
      ::kill(pid, SIGCONT);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::ifstream in(out);
    const nlohmann::json answer = nlohmann::json::parse(in);
    const bool moved_out = row.change == Change::moved_out_own_link || row.change == Change::moved_out_their_link;
    if (!row.refused) {
      EXPECT_EQ(answer.value("success", false), true) << answer.dump();
      EXPECT_EQ(answer.value("path", ""), (chosen / "Noche.m3u8").string());
      EXPECT_EQ(entries_in_folder(moved_out ? outside : chosen), std::vector<std::string>{"Noche.m3u8"});
      continue;
    }
    EXPECT_EQ(answer, (nlohmann::json{{"error", std::string(exports::MSG_FOLDER_CHANGED)}}));
    const fs::path written_into = row.change == Change::above_exchanged ? tmp.path / "shared.old/Sets"
                                  : row.change == Change::moved_away   ? shared / "Sets.old"
                                  : moved_out                          ? outside
                                                                       : chosen;
    EXPECT_EQ(entries_in_folder(written_into), std::vector<std::string>{});
    EXPECT_EQ(entries_in_folder(elsewhere / "Sets"), std::vector<std::string>{});
  }
}

}  // namespace
