// The DJ's USB stick pulled out in the middle of an export: the real engine
// exports a set onto an exFAT stick mounted through FUSE whose driver ends
// (the system then answers ENOTCONN for every call there), before the export
// starts or once its file is made and not yet written. Every format is
// refused with the cause the DJ can act on, the disk gone, in Spanish;
// never as a number the system refused.
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/usb_stick.hpp"

// Its own namespace: the unity build puts it beside other tests.
namespace pulled_stick {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uid_t kDj = 4242;

// Waits for the engine to stop (true) or end (false).
bool stopped(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5); std::chrono::steady_clock::now() < until;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (r == pid) return WIFSTOPPED(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(PulledStick, AnExportOntoAStickPulledOutSaysTheDiskIsGone) {
  constexpr auto kind = usb_stick::Kind::exfat_fuse;
  if (auto why = usb_stick::unavailable(kind)) GTEST_SKIP() << usb_stick::name_of(kind) << ": " << *why;
  const struct {
    const char* format;
    bool during;  // pulled once the export's file is made; else before the export
  } rows[] = {
      {"m3u8", false}, {"rekordbox", false}, {"virtualdj", false}, {"serato", false},
      {"m3u8", true},  {"virtualdj", true},  {"serato", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.format) + (row.during ? ", pulled during the export" : ", pulled before"));
    audio_fixtures::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));  // the DJ passes through
    usb_stick::Stick stick(kind, dir.path(), dir.file("stick"), usb_stick::Owner{kDj, kDj});
    // The DJ's home on the stick, with VirtualDJ's and the playlists' folders.
    const fs::path home = stick.mount_point() / "home";
    const fs::path sets = stick.mount_point() / "Sets";
    fs::create_directories(stick.here(sets));
    fs::create_directories(stick.here(home / "Documents/VirtualDJ"));
    // The set lies on the DJ's own disk; its tracks on the stick.
    const fs::path data = dir.file("set.json");
    json set = json::array();
    for (const char* name : {"Alba.mp3", "Brisa.mp3"}) {
      const fs::path track = home / "Music" / name;
      fs::create_directories(stick.here(track.parent_path()));
      std::ofstream(stick.here(track)) << "audio";
      set.push_back({{"path", track.string()}, {"title", name}, {"bpm", 124.0}, {"camelot", "8A"}, {"energy", 6}});
    }
    std::ofstream(data) << set.dump();
    fs::permissions(data, fs::perms(0644));
    if (!row.during) stick.pull();

    std::vector<std::string> argv = stick.runner();
    const std::string id = std::to_string(kDj);
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                             ZELTO_CLI_PROGRAM, "export", "--data", data.string(), "--format", row.format, "--name",
                             "Set", "--folder", sets.string()});
    std::vector<std::string> env{"HOME=" + home.string(), "TMPDIR=" + dir.path().string(), "PATH=/usr/bin:/bin",
                                 "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (row.during) {
      env.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM);
      env.push_back("ZELTO_TEST_STOP_AFTER_CREATE=.tmp");  // the export's temporary file
    }
    const fs::path out = dir.file("answer");
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    const pid_t pid = subprocess::spawn({argv, {{1, out_fd}}, true, env});
    ::close(out_fd);
    if (row.during) {
      ASSERT_TRUE(stopped(pid)) << "the engine did not stop once its file was made: " << [&] {
        std::ifstream in(out);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }();
      stick.pull();
      ::kill(pid, SIGCONT);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const json answer = json::parse(text, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << text;
    EXPECT_EQ(answer.value("code", ""), "io_error") << text;
    const std::string said = answer.value("error", "");
    EXPECT_NE(said.find("se desconectó o dejó de responder"), std::string::npos) << said;
    EXPECT_EQ(said.find("rechazó"), std::string::npos) << said;
  }
}

}  // namespace pulled_stick
