// The real program under a private X server, driven through WebDriver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/subprocess.hpp"
#include "shell/bridge_file.hpp"
#include "shell/gui_harness.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The environment of the programs started here: a fresh home, no session
// bus, traces on, and a marker that finds every process they leave.
class ProgramEnv {
 public:
  explicit ProgramEnv(const fs::path& home, const std::string& display) : marker_("zk-gui-" + std::to_string(::getpid())) {
    for (const char* name : {"HOME", "DISPLAY", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "DBUS_SESSION_BUS_ADDRESS", "ZELTO_KEY_TRACE", "ZELTO_GUI_MARKER", "NO_AT_BRIDGE"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("ZELTO_KEY_TRACE", "1", 1);
    ::setenv("ZELTO_GUI_MARKER", marker_.c_str(), 1);
  }
  ~ProgramEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  std::string marker() const { return "ZELTO_GUI_MARKER=" + marker_; }

 private:
  std::string marker_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DesktopWindow, StartsDrawsAnswersThroughTheBridgeAndClosesCleanly) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;  // started before the marker exists, so it is not counted
  ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path data = tmp.path() / ".local/share/com.dorvik.zeltokey";
  fs::create_directories(data / "analysis-sessions" / "left-over");
  const fs::path log = tmp.path() / "program.log";
  std::optional<gui_harness::Driver> driver;
  driver.emplace(log);
  const std::string sid = driver->start_session(ZELTO_KEY_PROGRAM);
  const std::string s = "/session/" + sid;

  // The splash shows first and gives way to the main window.
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(log).find("window splash closed") != std::string::npos; },
      std::chrono::seconds(30)))
      << gui_harness::read_text(log);
  const std::string trace = gui_harness::read_text(log);
  EXPECT_LT(trace.find("window splash shown"), trace.find("window main shown"));
  EXPECT_LT(trace.find("window main shown"), trace.find("window splash closed"));

  // A screenshot, polled until the page's mark has been drawn.
  std::string png;
  long mark = 0;
  const bool drawn = gui_harness::poll_until(
      [&] {
        png = gui_harness::base64_decode(driver->command("GET", s + "/screenshot").get<std::string>());
        mark = gui_harness::count_colour(png, 0x1E, 0xD2, 0xA0);
        return mark >= 160 * 160;
      },
      std::chrono::seconds(20));
  if (const char* keep = std::getenv("ZELTO_GUI_SCREENSHOT")) std::ofstream(keep, std::ios::binary) << png;
  ASSERT_TRUE(drawn) << "mark pixels: " << mark << ", screenshot bytes: " << png.size();

  // A click whose command goes through the real bridge.
  const Json found = driver->command("POST", s + "/element", {{"using", "css selector"}, {"value", "#channel"}});
  ASSERT_TRUE(found.is_object()) << found.dump();
  const std::string element = found.begin().value().get<std::string>();
  driver->command("POST", s + "/element/" + element + "/click", Json::object());
  std::string shown;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] {
        shown = driver->command("POST", s + "/execute/sync",
                                {{"script", "return document.getElementById('result').textContent"},
                                 {"args", Json::array()}})
                    .get<std::string>();
        return shown == "Canal: direct";
      },
      std::chrono::seconds(10)))
      << shown;

  // A second launch hands over to the running instance and ends with 0.
  subprocess::Options o;
  o.timeout = std::chrono::seconds(20);
  const auto second = subprocess::run({ZELTO_KEY_PROGRAM, "--minimized"}, o);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(log).find("second instance") != std::string::npos; },
      std::chrono::seconds(5)));

  // Closing the window ends the program and everything it started, and
  // leaves no session folder behind.
  driver->command("DELETE", s + "/window");
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(log).find("trace") != std::string::npos &&
                   gui_harness::read_text(log).find(" exit\n") != std::string::npos; },
      std::chrono::seconds(15)))
      << gui_harness::read_text(log);
  driver.reset();
  EXPECT_TRUE(gui_harness::poll_until([&] { return gui_harness::processes_with_env(env.marker()).empty(); },
                                      std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(data / "analysis-sessions"));
  EXPECT_FALSE(fs::exists(data / std::string(bridge_file::kFileName)));
}

TEST(DesktopProgram, McpModeNeedsAHomeFolder) {
  subprocess::Options o;
  o.env = {"PATH=/usr/bin:/bin"};
  const auto r = subprocess::run({ZELTO_KEY_PROGRAM, "--minimized", "--mcp", "--uninstall-cleanup"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "zelto-key --mcp: no app data directory\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
