// The real program under a private X server, driven through WebDriver.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "core/dj_mask_test_support.hpp"
#include "core/pending_signal_test_support.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "shell/bridge_file.hpp"
#include "shell/file_drag_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "shell/own_entries.hpp"
#include "shell/startup_watch_test_support.hpp"
#include "shell/x_window_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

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

  // The media backend's plugin registry is made ready at start, in the
  // user's cache, where the web view's media backend reads it.
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(log).find(" media backend ready\n") != std::string::npos; },
      std::chrono::seconds(30)))
      << gui_harness::read_text(log);
  if (!std::getenv("GST_REGISTRY")) {
    std::error_code ec;
    std::vector<std::string> registry;
    for (const auto& e : fs::directory_iterator(tmp.path() / ".cache/gstreamer-1.0", ec))
      if (e.path().filename().string().rfind("registry.", 0) == 0) registry.push_back(e.path().filename().string());
    EXPECT_EQ(registry.size(), 1u) << ec.message();
  }

  // A screenshot, polled until the page has drawn: the front end's accent
  // colour, or the stand-in page's mark when the front end was not built.
  std::string png, refused;
  long mark = 0;
  long accent = 0;
  const bool drawn = gui_harness::poll_until(
      [&] {
        const gui_harness::Picture picture = driver->screenshot(s);
        if (picture.png.empty()) {
          refused = picture.error;
          return false;
        }
        png = picture.png;
        mark = gui_harness::count_colour(png, 0x1E, 0xD2, 0xA0);
        accent = gui_harness::count_colour(png, 0x00, 0xE6, 0x76);
        return mark >= 160 * 160 || accent >= 1500;
      },
      std::chrono::seconds(20));
  if (const char* keep = std::getenv("ZELTO_GUI_SCREENSHOT")) std::ofstream(keep, std::ios::binary) << png;
  ASSERT_TRUE(drawn) << "mark pixels: " << mark << ", accent pixels: " << accent << ", screenshot bytes: " << png.size()
                     << (refused.empty() ? "" : ", last screenshot refused: " + refused);

  // A command through the real bridge: the stand-in's button, or the front
  // end's own bridge object called from the page.
  const bool standin = driver->command("POST", s + "/execute/sync",
                                       {{"script", "return !!document.getElementById('channel')"}, {"args", Json::array()}})
                           .get<bool>();
  if (standin) {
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
  } else {
    const Json reply = driver->command(
        "POST", s + "/execute/async",
        {{"script",
          "const done = arguments[arguments.length - 1];"
          "window.webkit.messageHandlers.zeltoKey.postMessage({cmd: 'get_distribution_channel', args: {}})"
          ".then((r) => done(JSON.stringify(r)), (e) => done(String(e)));"},
         {"args", Json::array()}});
    EXPECT_EQ(reply.get<std::string>(), R"({"ok":"direct"})");
  }

  // Messages from the page are outside JSON: nested deeper than the one
  // limit they are refused like text that does not parse, and the window
  // answers the next message as before.
  const Json deep = driver->command(
      "POST", s + "/execute/async",
      {{"script",
        "const done = arguments[arguments.length - 1];"
        "const nest = (n) => { let v = 1; for (let i = 0; i < n; i++) v = {a: v}; return v; };"
        "const post = (m) => window.webkit.messageHandlers.zeltoKey.postMessage(m)"
        "  .then((r) => JSON.stringify(r), (e) => 'refused in the page: ' + String(e));"
        "(async () => done([await post({cmd: 'get_distribution_channel', args: nest(600)}),"
        "                   await post({cmd: 'get_distribution_channel', args: nest(5000)}),"
        "                   await post({cmd: 'get_distribution_channel', args: {}})]))();"},
       {"args", Json::array()}});
  ASSERT_TRUE(deep.is_array() && deep.size() == 3) << deep.dump();
  for (std::size_t i : {0, 1})
    EXPECT_NE(deep[i].get<std::string>().find("invalid invocation: nesting deeper than 512 arrays and objects"),
              std::string::npos)
        << deep[i];
  EXPECT_EQ(deep[2], R"({"ok":"direct"})");

  // A second launch hands over to the running instance and ends with 0.
  subprocess::Options o;
  o.timeout = std::chrono::seconds(120);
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
  EXPECT_EQ(driver->unclean_end(), "") << gui_harness::read_text(log);
  // A picture of the window that is gone is refused, with WebDriver's reason.
  const gui_harness::Picture gone = driver->screenshot(s);
  EXPECT_EQ(gone.png, "");
  EXPECT_EQ(gone.error, "WebDriver refused it: \"invalid session id\"");
  driver.reset();
  EXPECT_TRUE(gui_harness::poll_until([&] { return gui_harness::processes_with_env(env.marker()).empty(); },
                                      std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(data / "analysis-sessions"));
  EXPECT_FALSE(fs::exists(data / std::string(bridge_file::kFileName)));
}

// The system asks the program to end (kill -TERM) at every stage of its
// start and while it runs: it ends with 0 through its exit handling, and the
// toolkit reports nothing (no loop ended that was not running).
TEST(DesktopProgram, ATerminationRequestEndsItCleanlyAtAnyMoment) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  int run = 0;
  for (const char* moment : {"termination requests caught", "gtk ready", "setup done", "window main shown", "main drawn"}) {
    SCOPED_TRACE(moment);
    const fs::path log = tmp.path() / ("program-" + std::to_string(++run) + ".log");
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const pid_t pid = subprocess::spawn({{ZELTO_KEY_PROGRAM}, {{2, err}}, true, {}});
    ::close(err);
    const std::string line = std::string(" ") + moment + "\n";
    const bool reached = gui_harness::poll_until(
        [&] { return gui_harness::read_text(log).find(line) != std::string::npos; }, std::chrono::seconds(30));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(gui_harness::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)))
        << gui_harness::read_text(log);
    const std::string text = gui_harness::read_text(log);
    EXPECT_TRUE(reached) << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text;
    EXPECT_EQ(text.find("-CRITICAL"), std::string::npos) << text;
    EXPECT_NE(text.find(" exit\n"), std::string::npos) << text;
  }
}

TEST(DesktopProgram, McpModeNeedsAHomeFolder) {
  subprocess::Options o;
  o.env = {"PATH=/usr/bin:/bin"};
  const auto r = subprocess::run({ZELTO_KEY_PROGRAM, "--minimized", "--mcp", "--uninstall-cleanup"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "zelto-key --mcp: no app data directory\n");
  EXPECT_EQ(r.out, "");
}

// Audio files whose tags carry tempo, key and energy, as a DJ library has them.
std::vector<fs::path> tagged_tracks(const fs::path& dir) {
  struct Spec {
    const char* name;
    const char* bpm;
    const char* key;
    const char* energy;
    int hz;
  };
  const Spec specs[] = {{"Abre", "122", "8A", "5", 330},
                        {"Sube", "124", "9A", "6", 392},
                        {"Pico", "125", "9B", "8", 440},
                        {"Baja", "123", "8B", "6", 494}};
  std::vector<fs::path> out;
  for (const auto& s : specs) {
    const fs::path p = dir / (std::string(s.name) + ".mp3");
    subprocess::Options o;
    o.timeout = std::chrono::seconds(60);
    const auto r = subprocess::run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=" + std::to_string(s.hz) + ":duration=12", "-metadata",
                                    std::string("TBPM=") + s.bpm, "-metadata", std::string("TKEY=") + s.key,
                                    "-metadata", std::string("comment=Energy: ") + s.energy, "-metadata",
                                    std::string("title=") + s.name, p.string()},
                                   o);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg: " + r.err);
    out.push_back(p);
  }
  return out;
}

// The track records of the real engine's analysis of those files (values from their tags).
Json analysed_tracks(const std::vector<fs::path>& files) {
  std::vector<std::string> argv = {ZELTO_CLI_PROGRAM, "analyze", "--trust-tags", "--bpm-source", "mixedinkey",
                                   "--key-source", "mixedinkey", "--energy-source", "mixedinkey", "--paths"};
  for (const auto& f : files) argv.push_back(f.string());
  subprocess::Options o;
  o.timeout = std::chrono::seconds(180);
  const auto r = subprocess::run(argv, o);
  Json tracks = Json::array();
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "progress" && j.contains("track")) tracks.push_back(j["track"]);
  }
  if (tracks.size() != files.size()) throw std::runtime_error("engine analysis: " + r.out + r.err);
  return tracks;
}

// Whether the real front end's main page shows in the session within `limit`.
bool main_page_shown(gui_harness::Driver& driver, const std::string& session, std::chrono::milliseconds limit) {
  return gui_harness::poll_until(
      [&] {
        const Json r = driver.command("POST", session + "/execute/sync",
                                      {{"script", "return !!document.querySelector('[aria-label=\"Etapas del proyecto\"]')"},
                                       {"args", Json::array()}});
        return r.is_boolean() && r.get<bool>();
      },
      limit);
}

TEST(DesktopSetRoad, GeneratesASetFromAnalysedTracksAndExportsItAsM3u8) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path music = tmp.path() / "Música";
  const fs::path out = tmp.path() / "sets";
  fs::create_directories(music);
  fs::create_directories(out);
  const Json tracks = analysed_tracks(tagged_tracks(music));
  for (const auto& t : tracks) ASSERT_TRUE(t.contains("energy") && t["bpm"].is_number()) << t.dump();

  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path() / "home", xvfb.display());
  fs::create_directories(tmp.path() / "home");
  std::optional<gui_harness::Driver> driver;
  driver.emplace(tmp.path() / "program.log");
  const std::string s = "/session/" + driver->start_session(ZELTO_KEY_PROGRAM);

  // The real front end is on screen.
  ASSERT_TRUE(main_page_shown(*driver, s, std::chrono::seconds(30))) << gui_harness::read_text(tmp.path() / "program.log");

  // One command through the page's bridge; {ok} or {err}.
  auto call = [&](const std::string& cmd, const Json& args) {
    return driver->command(
        "POST", s + "/execute/async",
        {{"script",
          "const done = arguments[arguments.length - 1];"
          "window.webkit.messageHandlers.zeltoKey.postMessage({cmd: arguments[0], args: arguments[1]})"
          ".then(done, (e) => done({err: String(e)}));"},
         {"args", Json::array({cmd, args})}});
  };
  const Json config = {{"zoneLimit", 6},      {"bpmTolerance", "normal"},     {"modulationType", "soft"},
                       {"maxEnergyDrop", 3.5}, {"excludeOutliers", false},     {"useCrowdPsychology", true},
                       {"orderSignal", "energy"}};
  const Json preview = call("preview_set", {{"tracksJson", Json{{"tracks", tracks}}.dump()}, {"mode", "full"}, {"config", config}});
  if (preview.contains("err") && preview["err"].get<std::string>().find("not available in this build") != std::string::npos)
    GTEST_SKIP() << "preview_set: " << preview["err"].get<std::string>();
  ASSERT_TRUE(preview.contains("ok")) << preview.dump();
  const Json summary = Json::parse(preview["ok"].get<std::string>());
  ASSERT_EQ(summary.value("total", 0), 4) << summary.dump();

  const Json kept = call("get_set_preview_result", {{"previewId", summary["preview_id"]}});
  ASSERT_TRUE(kept.contains("ok")) << kept.dump();
  const Json ordered = Json::parse(kept["ok"].get<std::string>())["result"]["ordered"];
  ASSERT_EQ(ordered.size(), 4u);

  const Json exported = call("export_set", {{"tracksJson", Json{{"ordered", ordered}}.dump()},
                                            {"format", "m3u8"},
                                            {"name", "Zelto - Música - Full"},
                                            {"folder", out.string()}});
  if (exported.contains("err") && exported["err"].get<std::string>().find("not available in this build") != std::string::npos)
    GTEST_SKIP() << "export_set: " << exported["err"].get<std::string>();
  ASSERT_TRUE(exported.contains("ok")) << exported.dump();
  const Json reply = Json::parse(exported["ok"].get<std::string>());
  const fs::path written = reply.value("path", "");
  ASSERT_EQ(written.parent_path(), out) << reply.dump();

  // The playlist lists the four files in the set's order.
  const std::string m3u = gui_harness::read_text(written);
  EXPECT_EQ(m3u.rfind("#EXTM3U", 0), 0u) << m3u;
  std::size_t at = 0;
  for (const auto& entry : ordered) {
    const std::string path = entry["path"].get<std::string>();
    const std::size_t found = m3u.find(path, at);
    ASSERT_NE(found, std::string::npos) << path << " in\n" << m3u;
    at = found + path.size();
  }
  driver->command("DELETE", s + "/window");
  EXPECT_EQ(driver->unclean_end(), "") << gui_harness::read_text(tmp.path() / "program.log");
  driver.reset();
}


// One line of /proc/<pid>/stat read into its state and parent, false when
// the process is gone (reaped).
bool process_state(pid_t pid, char& state, long& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  return static_cast<bool>(rest >> state >> parent);
}

// "Mostrar en carpeta" hands the folder to the desktop's opener, here one
// that runs its handler in the foreground and waits for it (as xdg-open does
// on most desktops but GNOME, KDE and XFCE), or one that executes its
// handler (a wrapper that becomes the file manager). At its limit (shortened
// here) the program only stops waiting: the opener and the handler (the DJ's
// file manager) go on running in the opener's session, on no pipe of the
// program's; an opener that ends later is reaped (no zombie under the
// program), and once the program has ended the others still run and no
// signal was sent to them.
TEST(DesktopWindow, WhatItsOpenerStartsOutlivesTheWaitForTheOpener) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path bin = tmp.path() / "bin";
  const fs::path marks = tmp.path() / "opened";
  const struct Row {
    const char* what;
    fs::path folder;
    bool executes;
    bool ends_before_the_program;  // its handler is closed while the program runs
  } rows[] = {{"an opener that waits for its handler", tmp.path() / "home/Music/Sets", false, false},
              {"an opener that executes its handler", tmp.path() / "home/Music/Exec", true, false},
              {"an opener whose handler is closed later", tmp.path() / "home/Music/Later", false, true}};
  fs::create_directories(bin);
  fs::create_directories(marks);
  for (const Row& row : rows) fs::create_directories(row.folder);
  {
    // Records "<opener> <its parent> <handler>" and the folder it was given,
    // in a file named after that folder.
    std::ofstream stub(bin / "xdg-open");
    stub << "#!/bin/sh\n"
            "mark='" << marks.string() << "'/$(basename \"$1\")\n"
            "case \"$1\" in\n"
            "  */Exec) printf '%s %s %s\\n%s\\n' \"$$\" \"$PPID\" \"$$\" \"$1\" > \"$mark.tmp\"\n"
            "          mv \"$mark.tmp\" \"$mark\"; exec sleep 100003 ;;\n"
            "esac\n"
            "sleep 100000 &\n"
            "printf '%s %s %s\\n%s\\n' \"$$\" \"$PPID\" \"$!\" \"$1\" > \"$mark.tmp\"\n"
            "mv \"$mark.tmp\" \"$mark\"\n"
            "wait\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path() / "home", xvfb.display());
  EnvFor path({{"PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
               {"ZELTO_KEY_OPENER_LIMIT_MS", "500"}});
  const fs::path log = tmp.path() / "program.log";
  std::optional<gui_harness::Driver> driver;
  driver.emplace(log);
  const std::string s = "/session/" + driver->start_session(ZELTO_KEY_PROGRAM);
  // The main page is on screen (the splash's may not open anything).
  ASSERT_TRUE(main_page_shown(*driver, s, std::chrono::minutes(2))) << gui_harness::read_text(log);
  struct Opened {
    pid_t opener = -1, handler = -1;
    bool ends_before_the_program = false;
  };
  std::vector<Opened> opened;
  pid_t program = -1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Json reply = driver->command(
        "POST", s + "/execute/async",
        {{"script",
          "const done = arguments[arguments.length - 1];"
          "window.webkit.messageHandlers.zeltoKey.postMessage({cmd: 'plugin:opener|reveal_item_in_dir', "
          "args: {path: arguments[0]}}).then(done, (e) => done({err: String(e)}));"},
         {"args", Json::array({(row.folder / "Set.m3u8").string()})}});
    ASSERT_TRUE(reply.is_object() && reply.contains("ok")) << reply.dump() << gui_harness::read_text(log);
    const fs::path mark = marks / row.folder.filename();
    ASSERT_TRUE(gui_harness::poll_until([&] { return fs::exists(mark); }, std::chrono::minutes(3)))
        << gui_harness::read_text(log);
    std::ifstream in(mark);
    Opened o;
    o.ends_before_the_program = row.ends_before_the_program;
    std::string folder;
    in >> o.opener >> program >> o.handler;
    in.ignore();
    std::getline(in, folder);
    EXPECT_EQ(folder, row.folder.string());
    EXPECT_EQ(o.handler == o.opener, row.executes);
    // The program stops waiting at its limit, and ends nothing.
    const std::string at_limit = "opener " + std::to_string(o.opener) + " still running at the limit";
    EXPECT_TRUE(gui_harness::poll_until(
        [&] { return gui_harness::read_text(log).find(at_limit) != std::string::npos; }, std::chrono::minutes(1)))
        << gui_harness::read_text(log);
    char state = 0;
    long parent = 0;
    for (pid_t pid : {o.opener, o.handler}) {
      ASSERT_TRUE(process_state(pid, state, parent)) << pid << " was ended at the limit";
      EXPECT_NE(state, 'Z') << pid;
      if (pid == o.opener) {
        EXPECT_EQ(parent, program);  // the program's child, which it reaps
      }
      EXPECT_EQ(::getsid(pid), o.opener);
      for (int fd : {0, 1, 2}) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec), "/dev/null");
      }
    }
    opened.push_back(o);
  }
  // An opener that ends after the limit is reaped: gone, not a zombie of the program's.
  char state = 0;
  long parent = 0;
  for (const Opened& o : opened)
    if (o.ends_before_the_program) {
      ::kill(o.handler, SIGKILL);
      EXPECT_TRUE(gui_harness::poll_until([&] { return !process_state(o.opener, state, parent); }, std::chrono::minutes(1)))
          << "the opener is still there (state " << state << ", parent " << parent << ")";
    }
  driver->command("DELETE", s + "/window");
  EXPECT_EQ(driver->unclean_end(), "") << gui_harness::read_text(log);
  driver.reset();
  // The program has ended (a signal to its children would have been sent
  // before it could be reaped): what the openers run is left as it was.
  for (const Opened& o : opened)
    for (pid_t pid : {o.opener, o.handler}) {
      if (o.ends_before_the_program) continue;
      EXPECT_TRUE(process_state(pid, state, parent) && state != 'Z') << pid << " ended with the program";
      EXPECT_FALSE(pending_signal_test::pending(pid, SIGTERM)) << pid;
      EXPECT_FALSE(pending_signal_test::pending(pid, SIGKILL)) << pid;
    }
  for (const Opened& o : opened)
    for (pid_t pid : {o.handler, o.opener}) ::kill(pid, SIGKILL);
}

// The page's local storage (settings, BPM corrections) outlives the program.
TEST(DesktopWindow, KeepsThePageStorageAcrossStarts) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  const std::string read = "return String(localStorage.getItem('zelto_storage_probe'))";
  for (int start = 0; start < 2; ++start) {
    const fs::path log = tmp.path() / ("program-" + std::to_string(start) + ".log");
    gui_harness::Driver driver(log);
    const std::string s = "/session/" + driver.start_session(ZELTO_KEY_PROGRAM);
    Json value;
    ASSERT_TRUE(gui_harness::poll_until(
        [&] {
          value = driver.command("POST", s + "/execute/sync", {{"script", read}, {"args", Json::array()}});
          return value.is_string();
        },
        std::chrono::seconds(30)));
    if (start == 0) {
      EXPECT_EQ(value.get<std::string>(), "null");
      driver.command("POST", s + "/execute/sync",
                     {{"script", "localStorage.setItem('zelto_storage_probe', 'kept'); return true"}, {"args", Json::array()}});
      // The web view writes its storage a moment after the change: wait until
      // the value (UTF-16 text) is in its database or the database's log.
      const fs::path stored = tmp.path() / ".local/share/com.dorvik.zeltokey/webview/data/localstorage";
      const std::string kept("k\0e\0p\0t\0", 8);
      ASSERT_TRUE(gui_harness::poll_until(
          [&] {
            std::error_code ec;
            for (const auto& f : fs::directory_iterator(stored, ec))
              if (f.path().string().find(".localstorage") != std::string::npos &&
                  gui_harness::read_text(f.path()).find(kept) != std::string::npos)
                return true;
            return false;
          },
          std::chrono::seconds(10)));
    } else {
      EXPECT_EQ(value.get<std::string>(), "kept");
    }
    driver.command("DELETE", s + "/window");
    ASSERT_TRUE(gui_harness::poll_until(
        [&] { return gui_harness::read_text(log).find(" exit\n") != std::string::npos; }, std::chrono::seconds(20)))
        << gui_harness::read_text(log);
    EXPECT_EQ(driver.unclean_end(), "") << gui_harness::read_text(log);
  }
}

// Every folder under `root` 0700 and every file 0600; the paths that are not.
std::vector<std::string> open_paths(const fs::path& root, std::size_t* files) {
  std::vector<std::string> wrong;
  const auto check = [&](const fs::path& p) {
    const auto st = fs::symlink_status(p);
    const auto mode = st.permissions() & fs::perms::all;
    if (fs::is_directory(st) && mode != fs::perms(0700)) wrong.push_back(p.string() + " (folder)");
    if (fs::is_regular_file(st)) {
      ++*files;
      if (mode != fs::perms(0600)) wrong.push_back(p.string());
    }
  };
  check(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) check(e.path());
  return wrong;
}

// The data folder and the web view's storage in it are the user's alone,
// also when an earlier run left them open to others, and under the DJ's
// ordinary file-creation mask (022), which the program keeps.
TEST(DesktopWindow, KeepsItsFilesPrivate) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  dj_mask_test::ScopedMasks masks(022, std::nullopt);
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path data = tmp.path() / ".local/share/com.dorvik.zeltokey";
  fs::create_directories(data / "webview/data");
  std::ofstream(data / "support-errors.json") << "{}";
  for (const fs::path& p : {data, data / "webview", data / "webview/data"}) fs::permissions(p, fs::perms(0755));
  fs::permissions(data / "support-errors.json", fs::perms(0644));

  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  const std::string s = "/session/" + driver.start_session(ZELTO_KEY_PROGRAM);
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        return driver.command("POST", s + "/execute/sync",
                              {{"script", "localStorage.setItem('zelto_private_probe', 'x'); return true"},
                               {"args", Json::array()}}) == Json(true);
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        std::error_code ec;
        return fs::exists(data / "webview/data/localstorage", ec) && fs::exists(data / "mcp-bridge.json", ec);
      },
      std::chrono::seconds(10)));
  driver.command("DELETE", s + "/window");
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(log).find(" exit\n") != std::string::npos; }, std::chrono::seconds(20)))
      << gui_harness::read_text(log);
  EXPECT_EQ(driver.unclean_end(), "") << gui_harness::read_text(log);
  std::size_t files = 0;
  for (const fs::path& root : {data, tmp.path() / ".cache/com.dorvik.zeltokey"}) {
    if (!fs::exists(root)) continue;
    EXPECT_EQ(open_paths(root, &files), std::vector<std::string>{}) << root;
  }
  EXPECT_GE(files, 2u);  // at least the earlier file and the web view's storage
  // All the window made goes by the program's own names, which the start narrows.
  for (const auto& [root, own] : {std::pair{data, &own_entries::in_data_folder},
                                  std::pair{tmp.path() / ".cache/com.dorvik.zeltokey", &own_entries::in_cache_folder}})
    if (fs::exists(root)) {
      for (const auto& e : fs::directory_iterator(root)) EXPECT_TRUE(own(e.path().filename().string())) << e.path();
    }
}

// The web view's folder cannot be used (its data folder is a link of the
// DJ's into a folder that everyone may change, as a disk without
// permissions shows its folders): the web view keeps its data in memory for
// the run, and the page says so where the DJ looks, naming the folder and
// what to do, until the DJ closes the notice.
TEST(DesktopWindow, TellsTheDjWhenItsSettingsCannotOutliveTheRun) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path open = tmp.path() / "open-to-everyone";
  fs::create_directories(open / "web-data");
  fs::permissions(open, fs::perms::all);
  const fs::path web = tmp.path() / ".local/share/com.dorvik.zeltokey/webview";
  fs::create_directories(web);
  fs::create_directory_symlink(open / "web-data", web / "data");
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log)) GTEST_SKIP() << "the stand-in page is embedded";
  std::string notice;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return !(notice = page.text("document.querySelector('.storage-notice')?.innerText")).empty(); },
      std::chrono::seconds(30)))
      << gui_harness::read_text(log);
  EXPECT_NE(notice.find("«" + open.string() + "»"), std::string::npos) << notice;
  EXPECT_NE(notice.find("se perderán al cerrarlo"), std::string::npos) << notice;
  EXPECT_NE(notice.find("chmod go-w"), std::string::npos) << notice;
  EXPECT_TRUE(page.click(".storage-notice button", "×"));
  EXPECT_TRUE(page.wait_for("String(!!document.querySelector('.storage-notice'))", "false", std::chrono::seconds(10)));
  EXPECT_EQ(dj_mask_test::mode_of(open.string()), 0777);  // not the program's to change: told, left as it is
  driver.command("DELETE", page.session() + "/window");
  EXPECT_EQ(driver.unclean_end(), "") << gui_harness::read_text(log);
}

// The folder chooser of the real window, under the DJ's file-creation mask
// of 022: a folder the DJ makes there by typing a new name is the DJ's, 0755
// as any program of theirs makes it (the chooser makes it when the name is
// accepted), and a name typed and then given up leaves nothing behind.
TEST(DesktopWindow, AFolderMadeInItsFolderChooserHasTheDjsPermissions) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  dj_mask_test::ScopedMasks masks(022, std::nullopt);
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path music = tmp.path() / "Music";
  fs::create_directories(music);
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  (void)front_end_shown(page, log);  // the program's own page, whichever is embedded
  x_window::Screen screen(xvfb.display());
  // Opens the chooser as the page does, in the folder `music`; the chooser's window.
  const auto open_chooser = [&](const std::string& title) {
    const std::string asked = page.text(
        "(() => { window.zeltoChosen = ''; window.webkit.messageHandlers.zeltoKey.postMessage({cmd: 'plugin:dialog|open',"
        " args: {directory: true, multiple: false, title: " + Json(title).dump() + ", defaultPath: " + Json(music.string()).dump() +
        "}}).then((r) => { window.zeltoChosen = JSON.stringify(r); }, (e) => { window.zeltoChosen = 'failed: ' + e; });"
        " return 'asked'; })()");
    EXPECT_EQ(asked, "asked");
    return screen.wait_for(title, std::chrono::seconds(30));
  };
  const auto chosen = [&] {
    std::string got;
    gui_harness::poll_until([&] { return !(got = page.text("window.zeltoChosen")).empty(); }, std::chrono::seconds(30));
    return got;
  };

  const auto chooser = open_chooser("Elige una carpeta nueva");
  ASSERT_TRUE(chooser.has_value()) << gui_harness::read_text(log) << page.text("window.zeltoChosen");
  screen.focus(chooser->first);
  ASSERT_TRUE(screen.key(XK_l, true));  // the location field
  ASSERT_TRUE(screen.type("nueva-carpeta"));
  ASSERT_TRUE(screen.key(XK_Return));
  EXPECT_EQ(chosen(), Json({{"ok", (music / "nueva-carpeta").string()}}).dump()) << gui_harness::read_text(log);
  EXPECT_EQ(dj_mask_test::mode_of((music / "nueva-carpeta").string()), 0755);

  const auto again = open_chooser("Elige otra carpeta");
  ASSERT_TRUE(again.has_value()) << gui_harness::read_text(log);
  screen.focus(again->first);
  ASSERT_TRUE(screen.key(XK_l, true));
  ASSERT_TRUE(screen.type("mal-escrita"));
  screen.close(again->first);
  EXPECT_EQ(chosen(), R"({"ok":null})");
  EXPECT_FALSE(fs::exists(music / "mal-escrita"));

  driver.command("DELETE", page.session() + "/window");
  EXPECT_EQ(driver.unclean_end(), "") << gui_harness::read_text(log);
}

// A folder of four generated tracks dropped on the window from outside, as
// a file manager drops it; the front end analyses it with the real engine
// and lists the tracks in its results table. One is named in Latin-1, as
// files ripped on older systems are: analysed like the others, its name
// shown with U+FFFD.
TEST(DesktopWindow, AnalysesADroppedFolderWithTheRealEngineAndShowsTheResults) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path music = tmp.path() / "music";
  const std::vector<std::pair<std::string, int>> files = {
      {"Uno 120", 120}, {"Dos 128", 128}, {"Tres 100", 100}, {"Canci\xf3n 110", 110}};
  pulse_tracks(music, files);
  // The names as the results table shows them.
  const std::vector<std::pair<std::string, int>> tracks = {
      {"Uno 120", 120}, {"Dos 128", 128}, {"Tres 100", 100}, {"Canci\xef\xbf\xbdn 110", 110}};
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";

  // The engine's commands this needs; a build without them says so.
  const std::string scan = page.call({{"cmd", "scan_folder"}, {"args", {{"folder", music.string()}, {"recursive", false}}}});
  if (scan.find("not available in this build") != std::string::npos) GTEST_SKIP() << "scan_folder: " << scan;

  ASSERT_TRUE(use_audio_for_every_value(page)) << page.text(kDropTitle);

  // Over, out again, back in, and dropped.
  file_drag::FileDrag drag(xvfb.display(), {music});
  ASSERT_TRUE(drag_over(page, drag)) << drag.why() << ": " << page.text(kDropTitle) << "\n" << gui_harness::read_text(log);
  drag.leave();
  ASSERT_TRUE(page.wait_for(kDropTitle, "Arrastra aquí tu carpeta de música", std::chrono::seconds(10)));
  ASSERT_TRUE(drag_over(page, drag)) << drag.why() << ": " << page.text(kDropTitle);
  ASSERT_TRUE(drag.drop(std::chrono::seconds(10))) << "the window did not take the dropped folder";
  std::string help;
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        help = page.text("document.querySelector('.btn-analyze')?.textContent");
        return help.find("Comenzar análisis de 4 tracks") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << help << "\n" << page.text("document.body.innerText");
  EXPECT_NE(page.text("document.body.innerText").find(music.string()), std::string::npos);

  const AnalysisEnd end = analyse_answering_dialogs(page);
  ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
  if (end.failure.find("not available in this build") != std::string::npos) GTEST_SKIP() << end.failure;
  ASSERT_TRUE(end.failure.empty()) << end.failure << "\n" << gui_harness::read_text(log);
  ASSERT_EQ(end.heading, "Configura el set") << gui_harness::read_text(log);

  // The results table: the three tracks, analysed, each with the tempo its
  // beats were made with.
  page.text("[...document.querySelectorAll('button')].find((b) => b.textContent === 'Ver resultados').click()");
  std::string rows;
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        rows = page.text("JSON.stringify([...document.querySelectorAll('.results-table tbody tr')].map((tr) =>"
                         " [...tr.querySelectorAll('td')].map((td) => td.firstChild?.textContent ?? '')))");
        return rows.size() > 2;
      },
      std::chrono::seconds(10)));
  const Json table = Json::parse(rows);
  ASSERT_EQ(table.size(), tracks.size()) << rows;
  std::map<std::string, double> bpm;
  for (const auto& row : table) {
    std::string shown = row[1].get<std::string>();
    std::replace(shown.begin(), shown.end(), ',', '.');
    bpm[row[0].get<std::string>()] = std::strtod(shown.c_str(), nullptr);
    EXPECT_EQ(row[5].get<std::string>(), "Analizado") << rows;
  }
  ASSERT_EQ(bpm.size(), tracks.size()) << rows;
  for (const auto& [name, tempo] : tracks) EXPECT_NEAR(bpm[name], tempo, 1.0) << name << " in " << rows;
  // The page holds that name's bytes as lone surrogates and hands them back
  // in its messages: the program opens the real file.
  const Json waveform = {{"cmd", "get_waveform"},
                         {"args", {{"audioPath", (music / "Canci\xf3n 110.mp3").string()}, {"points", 16}}}};
  const std::string drawn =
      page.script("const done = arguments[arguments.length - 1];"
                  "window.webkit.messageHandlers.zeltoKey.postMessage(" + textfmt::dump_json(waveform, textfmt::kCompactStyle) +
                  ").then((r) => done(JSON.stringify(r)), (e) => done(String(e)));")
          .get<std::string>();
  EXPECT_EQ(drawn.rfind("{\"ok\":", 0), 0u) << drawn;
  EXPECT_EQ(page.close(), "");
}

// A session file found replaced by a link between the preparation and the
// execution (the DJ's copy of the very request behind it): the analysis
// stops, and the page says which file and why, as the program words it,
// not that the folder could not be analysed.
TEST(DesktopWindow, SaysWhichSessionFileStoppedAnAnalysisAndWhy) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path music = tmp.path() / "music";
  pulse_tracks(music, {{"Uno 120", 120}});
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
  // The energy from Mixed In Key's tags, which these tracks lack: the page
  // asks whether to measure it once the session is prepared.
  ASSERT_TRUE(choose_sources(page, "mixedInKey")) << page.text(kDropTitle);
  file_drag::FileDrag drag(xvfb.display(), {music});
  ASSERT_TRUE(drag_over(page, drag)) << drag.why() << ": " << page.text(kDropTitle) << "\n" << gui_harness::read_text(log);
  ASSERT_TRUE(drag.drop(std::chrono::seconds(10))) << "the window did not take the dropped folder";
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return page.text("document.querySelector('.btn-analyze')?.textContent").find("Comenzar") != std::string::npos; },
      std::chrono::seconds(20)))
      << page.text("document.body.innerText");

  // Between the preparation and the execution, while the page asks; once
  // that dialog is answered the analysis button is not pressed again (a
  // second analysis would prepare a session of its own).
  const fs::path sessions = tmp.path() / ".local/share/com.dorvik.zeltokey/analysis-sessions";
  fs::path replaced;
  const AnalysisEnd end = analyse_answering_dialogs(
      page,
      [&](const std::string&) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(sessions, ec)) {
          if (!replaced.empty() || !fs::exists(e.path() / "prepared.json")) continue;
          replaced = e.path() / "request.json";
          fs::rename(replaced, tmp.path() / "request.json");
          fs::create_symlink(tmp.path() / "request.json", replaced);
        }
      },
      [&] { return !replaced.empty() && page.text("document.querySelector('.modal-panel') ? 'shown' : ''").empty(); });
  ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
  ASSERT_FALSE(replaced.empty()) << "no dialog came between the preparation and the execution: " << end.failure;
  const std::string said = "Zelto Key no usó «" + replaced.string() +
                           "», un archivo de su sesión de análisis: es un enlace. Vuelve a analizar la carpeta.";
  std::string shown;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] {
        shown = page.text("document.querySelector('.notice-error p')?.textContent");
        return !shown.empty();
      },
      std::chrono::seconds(120)));
  EXPECT_EQ(shown.substr(0, said.size()), said) << shown << "\n" << page.text("document.body.innerText");
  EXPECT_EQ(page.close(), "");
}

// The paths of a Serato crate's tracks, in the crate's order: tags of four
// letters and a 32-bit big-endian length; each "otrk" holds a "ptrk" with
// the path (UTF-16 big-endian, without the leading "/").
std::vector<std::string> crate_paths(const std::string& bytes) {
  auto u32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
  };
  std::vector<std::string> out;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const std::string name = bytes.substr(at, 4);
    const std::size_t len = u32(at + 4);
    if (at + 8 + len > bytes.size()) throw std::runtime_error("crate cut short");
    if (name == "otrk") {
      const std::string inner = bytes.substr(at + 8, len);
      if (inner.substr(0, 4) != "ptrk") throw std::runtime_error("track without path");
      const std::size_t n = u32(at + 12);
      std::u16string text;
      for (std::size_t k = 8; k + 1 < 8 + n; k += 2)
        text += static_cast<char16_t>((static_cast<unsigned char>(inner[k]) << 8) | static_cast<unsigned char>(inner[k + 1]));
      gchar* utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text.data()), static_cast<glong>(text.size()),
                                    nullptr, nullptr, nullptr);
      out.push_back("/" + std::string(utf8 ? utf8 : ""));
      g_free(utf8);
    }
    at += 8 + len;
  }
  return out;
}

// The files of `dir` whose name ends with `ext`.
std::vector<fs::path> files_ending(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().string().size() > ext.size() && e.path().string().ends_with(ext)) out.push_back(e.path());
  return out;
}

// A DJ asks for an update in the about window while no update service can
// be reached (the version service and the release host answer nothing): the
// window says that the check failed, never that this is the latest version.
TEST(DesktopWindow, AnUpdateCheckThatReachesNoServiceSaysSo) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
  // Ajustes, then its "Acerca de Zelto Key". A start-up notice (the usage
  // statistics question) may come up at any moment and take the settings'
  // place: it is answered as a DJ would, and the road taken again.
  const std::string toward_about =
      "(() => {"
      " const named = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);"
      " if (named('Buscar actualización')) return 'about';"
      " const next = ['No, gracias', 'Acerca de Zelto Key', 'Ajustes'].map(named).find(Boolean);"
      " next?.click();"
      " return '';"
      "})()";
  ASSERT_TRUE(gui_harness::poll_until([&] { return page.text(toward_about) == "about"; }, std::chrono::seconds(20)))
      << page.text("(document.querySelector('.modal-panel') ?? document.body)?.innerText.slice(0, 600)") << "\n"
      << gui_harness::read_text(tmp.path() / ".local/share/com.dorvik.zeltokey/diagnostics/zelto-key-diagnostics.jsonl")
      << gui_harness::read_text(log);
  ASSERT_TRUE(gui_harness::poll_until([&] { return page.click("button", "Buscar actualización"); }, std::chrono::seconds(10)));
  const std::string toasts = "[...document.querySelectorAll('.toast')].map((t) => t.className + ': ' + t.querySelector('.toast-msg').textContent).join('\\n')";
  std::string shown;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return !(shown = page.text(toasts)).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(shown, "toast toast-error: No se pudo buscar la actualización. Revisa tu conexión e inténtalo de nuevo.");
  EXPECT_EQ(page.text("document.querySelector('[role=alertdialog]')?.textContent"), "");
  EXPECT_EQ(page.close(), "") << gui_harness::read_text(log);
}

// A DJ's whole road in the real window: drops a folder of generated music,
// analyses it with consent, corrects one BPM in the review, generates a set
// and exports it as an M3U8 playlist and a Serato crate. Both files, read
// back, hold the set's order, and the playlist the corrected BPM; under the
// DJ's mask 022 both have the DJ's permissions, while the program's data
// folder stays its own. One screenshot per screen goes to journey-screenshots/.
TEST(JourneyWindow, AnalyseCorrectOneBpmGenerateAndExportM3u8AndSeratoCrate) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  dj_mask_test::ScopedMasks masks(022, std::nullopt);
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Journey";
  pulse_tracks(music, {{"Alba 120", 120}, {"Brisa 122", 122}, {"Cima 124", 124}, {"Duna 121", 121}});
  fs::create_directories(home / "Music" / "_Serato_");  // Serato is installed
  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
  ASSERT_TRUE(use_audio_for_every_value(page));
  page.screenshot("1-landing");

  // Choose the folder.
  file_drag::FileDrag drag(xvfb.display(), {music});
  ASSERT_TRUE(drag_over(page, drag)) << drag.why() << ": " << page.text(kDropTitle) << "\n" << gui_harness::read_text(log);
  ASSERT_TRUE(drag.drop(std::chrono::seconds(10)));
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return page.text("document.querySelector('.btn-analyze')?.textContent").find("de 4 tracks") != std::string::npos; },
      std::chrono::seconds(20)))
      << page.text("document.body.innerText");
  page.screenshot("2-folder");

  // Analyse, answering the consent.
  bool consent_shot = false;
  const AnalysisEnd end = analyse_answering_dialogs(page, [&](const std::string&) {
    if (!consent_shot) page.screenshot("3-consent");
    consent_shot = true;
  });
  ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
  ASSERT_TRUE(end.failure.empty()) << end.failure << "\n" << gui_harness::read_text(log);
  ASSERT_EQ(end.heading, "Configura el set");
  const std::string generate_ready =
      "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Generar set');"
      " return b && !b.disabled && !document.querySelector('.progress-overlay, [role=alertdialog]') ? 'ready' : ''; })()";
  ASSERT_TRUE(page.wait_for(generate_ready, "ready", std::chrono::seconds(60))) << page.text("document.body.innerText");

  // Correct one BPM in the review: the DJ types the tempo the track really has.
  ASSERT_TRUE(page.click("button", "Revisar BPM"));
  const std::string row = "[...document.querySelectorAll('tr')].find((tr) => tr.textContent.includes('Cima 124'))";
  const std::string row_input = row + "?.querySelector('input:not([type])')";
  ASSERT_FALSE(page.text(row_input + "?.value").empty()) << page.text("document.body.innerText");
  const std::string original = page.text(row_input + "?.value");
  page.text("(() => { const i = " + row_input + ";"
            " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '123,5');"
            " i.dispatchEvent(new Event('input', {bubbles: true})); return 'typed'; })()");
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return page.text(row + "?.textContent").find("Sin aplicar") != std::string::npos; }, std::chrono::seconds(5)));
  page.text(row + "?.querySelector('button[aria-label=\"Aplicar BPM\"]').click()");
  const std::string corrected_tag = "Corregido por ti · Original " + original;
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        return page.text(row + "?.textContent").find(corrected_tag) != std::string::npos;
      },
      std::chrono::seconds(10)))
      << page.text("document.querySelector('[role=dialog], dialog')?.innerText");
  page.screenshot("4-bpm-review");
  ASSERT_TRUE(page.click("button", "Listo · volver al set"));

  // The preview of these settings, then the set generated from them.
  ASSERT_TRUE(page.wait_for(generate_ready, "ready", std::chrono::seconds(60)));
  const std::string promised = page.text(
      "[...document.querySelectorAll('.figure')].find((f) => f.textContent.includes('DURACIÓN ESTIMADA'))?.querySelector('.small')?.textContent");
  page.screenshot("5-configure");
  ASSERT_TRUE(page.click("button", "Generar set"));
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-workflow-heading]')?.textContent.startsWith('Tu set') ? 'set' : ''",
                            "set", std::chrono::seconds(60)))
      << page.text("document.body.innerText");
  const Json rows = Json::parse(page.text(
      "JSON.stringify([...document.querySelectorAll('tbody tr[data-row-path]')].map((tr) => tr.getAttribute('data-row-path')))"));
  ASSERT_GE(rows.size(), 3u) << rows.dump();
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.get<std::string>());
  const std::string cima = (music / "Cima 124.mp3").string();
  ASSERT_NE(std::find(order.begin(), order.end(), cima), order.end()) << rows.dump();
  // What the configuration promised is what the set holds.
  EXPECT_EQ(promised, std::to_string(order.size()) + " tracks · 4 min por track");
  page.screenshot("6-set");

  // Export: the universal playlist into the music folder, then a Serato crate.
  auto export_as = [&](const std::string& card, const std::string& shot) {
    ASSERT_TRUE(page.click("button", "EXPORTAR SET"));
    ASSERT_TRUE(page.wait_for("document.getElementById('export-title')?.textContent", "Exporta tu set para cabina",
                              std::chrono::seconds(10)));
    ASSERT_EQ(page.text("(() => { const l = [...document.querySelectorAll('.format-card')].find((c) =>"
                        " c.querySelector('strong')?.textContent === " + Json(card).dump() + ");"
                        " l?.querySelector('input').click(); return l ? 'chosen' : ''; })()"),
              "chosen");
    ASSERT_TRUE(page.click("button", "Exportar a " + card));
    ASSERT_TRUE(page.wait_for("(document.querySelector('.modal-panel')?.textContent ?? '').includes('Exportación completa') ? 'done' : ''",
                              "done", std::chrono::seconds(60)))
        << page.text("document.body.innerText");
    page.screenshot(shot);
  };
  const std::string heading = "document.querySelector('[data-workflow-heading]')?.textContent";
  export_as("Universal", "7-export-m3u8");
  // Back to the same set for the second export, as the success window offers.
  ASSERT_TRUE(page.click("button", "Otro set con esta biblioteca"));
  ASSERT_TRUE(page.wait_for(heading, "Configura el set", std::chrono::seconds(10)));
  ASSERT_TRUE(page.click("button", "Volver a tu set"));
  ASSERT_TRUE(page.wait_for(heading + ".startsWith('Tu set') ? 'set' : ''", "set", std::chrono::seconds(10)));
  export_as("Serato DJ Pro", "8-export-serato");
  EXPECT_EQ(page.close(), "");

  // The playlist, read back: every track of the set in its order, the
  // corrected track with the tempo the DJ gave it.
  const auto playlists = files_ending(music, ".m3u8");
  ASSERT_EQ(playlists.size(), 1u);
  std::istringstream m3u(gui_harness::read_text(playlists[0]));
  std::vector<std::string> listed;
  std::map<std::string, std::string> info;
  std::string line, last_info;
  std::getline(m3u, line);
  EXPECT_EQ(line, "#EXTM3U");
  while (std::getline(m3u, line)) {
    if (line.rfind("#EXTINF", 0) == 0) {
      last_info = line;
    } else if (!line.empty()) {
      listed.push_back(line);
      info[line] = last_info;
    }
  }
  EXPECT_EQ(listed, order);
  EXPECT_EQ(info[cima].rfind("#EXTINF:-1,BPM:123.5 ", 0), 0u) << info[cima];

  // The crate, read back: the same order.
  const auto crates = files_ending(home / "Music" / "_Serato_" / "Subcrates", ".crate");
  ASSERT_EQ(crates.size(), 1u);
  EXPECT_EQ(crate_paths(gui_harness::read_text(crates[0])), order);

  // The DJ's files have the DJ's permissions, the folder made for the crate
  // too; the program's own folder is private.
  EXPECT_EQ(dj_mask_test::mode_of(playlists[0].string()), 0644);
  EXPECT_EQ(dj_mask_test::mode_of(crates[0].string()), 0644);
  EXPECT_EQ(dj_mask_test::mode_of((home / "Music" / "_Serato_" / "Subcrates").string()), 0755);
  EXPECT_EQ(dj_mask_test::mode_of((home / ".local/share/com.dorvik.zeltokey").string()), 0700);
}

// The time of the first trace line that ends in `what`.
std::optional<double> traced_at(const std::string& trace, const std::string& what) {
  const std::size_t end = trace.find(" " + what + "\n");
  if (end == std::string::npos) return std::nullopt;
  const std::size_t line = trace.rfind('\n', end);
  std::istringstream in(trace.substr(line == std::string::npos ? 0 : line + 1, end - line));
  std::string word;
  double ms = 0;
  if (!(in >> word >> ms) || word != "trace") return std::nullopt;
  return ms;
}

// The splash's content is on the screen this soon after launch. Measured:
// 0.35-0.6 s on an idle machine and 0.8-1.4 s on two cores shared with
// four busy processes, with and without a compositing manager (a slower
// machine took up to 2.2 s without one); the bound leaves room for a loaded
// machine and still catches a splash that comes 3.8 s late or later.
constexpr double kSplashContentWithinMs = 3000;

// A DJ starts the program: the splash shows its card soon after launch and
// stays on the screen, without going away in between, at least its minimum
// time counted from when its window shows, and until the main window can
// show its page; the main window opens with the dark interface already
// drawn, never as an empty or light grey window first. Its opening time is
// printed, not judged here (the desktop benchmark measures it).
void start_and_watch_the_screen(bool composited) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  std::optional<startup_watch::CompositingManager> compositor;
  if (composited) {
    ASSERT_EQ(::access(startup_watch::CompositingManager::kProgram, X_OK), 0)
        << startup_watch::CompositingManager::kProgram << " is missing: run scripts/setup.sh";
    compositor.emplace(xvfb.display());
  }
  const fs::path log = tmp.path() / "program.log";
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = subprocess::spawn({{ZELTO_KEY_PROGRAM}, {{2, err}}, true, {}});
  ::close(err);
  const startup_watch::Seen seen = startup_watch::watch(xvfb.display(), start, std::chrono::seconds(30));
  const std::string trace = gui_harness::read_text(log);
  // A termination request ends the program in order, with 0.
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(gui_harness::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20)))
      << trace;
  const int ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  EXPECT_EQ(gui_harness::unclean_end_in(gui_harness::read_text(log) + "program ended with status " +
                                        std::to_string(ended) + "\n"),
            "");

  ASSERT_TRUE(seen.splash_mapped_ms) << trace;
  ASSERT_TRUE(seen.splash_painted_ms) << "the splash stayed black over " << seen.splash_frames << " captures";
  ASSERT_TRUE(seen.main_painted_ms) << "the main window never showed the interface\n" << trace;
  EXPECT_LE(*seen.splash_painted_ms, kSplashContentWithinMs) << trace;
  EXPECT_EQ(seen.splash_missing_rounds, 0) << "the splash went away before the main window came\n" << trace;
  EXPECT_EQ(seen.splash_returns, 0) << "the splash's content went away and came back\n" << trace;
  EXPECT_GE(*seen.main_painted_ms - *seen.splash_painted_ms, 1200.0) << trace;
  // The page's minimum time and its fade-out count from its window on the
  // screen, not from an earlier moment of its start.
  const auto splash_on_screen = traced_at(trace, "window splash map event");
  const auto main_shown = traced_at(trace, "window main shown");
  ASSERT_TRUE(splash_on_screen && main_shown) << trace;
  EXPECT_GE(*main_shown - *splash_on_screen, 1200.0 + 300.0) << trace;
  EXPECT_EQ(seen.empty_main_frames, 0) << "the main window showed without its interface from "
                                       << seen.first_empty_main_ms.value_or(-1) << " ms (" << seen.grey_frames
                                       << " of those captures light grey)\n"
                                       << trace;
  // The splash heard that the page was ready, and the page was drawn,
  // before the main window showed; the splash closed after it.
  const std::size_t ready = trace.find(" event app-ready to splash\n");
  ASSERT_NE(ready, std::string::npos) << trace;
  const std::size_t shown = trace.find(" window main shown\n");
  EXPECT_LT(ready, shown) << trace;
  EXPECT_LT(trace.find(" page main drawn\n"), shown) << trace;
  EXPECT_LT(shown, trace.find(" window splash closed\n")) << trace;
  std::printf("[ journey  ] splash content at %.0f ms (on screen until %.0f ms), main window mapped at %.0f ms, "
              "interface painted at %.0f ms; screen read every %.0f ms; %ld captures of the main window before the "
              "screen drew it\n",
              *seen.splash_painted_ms, seen.splash_last_painted_ms.value_or(-1), seen.main_mapped_ms.value_or(-1),
              *seen.main_painted_ms,
              seen.watched_ms / static_cast<double>(std::max(seen.rounds, 1L)), seen.unsettled_main_frames);
}

TEST(JourneyStartUp, WithoutACompositingManagerTheMainWindowOpensPainted) { start_and_watch_the_screen(false); }

TEST(JourneyStartUp, WithACompositingManagerTheMainWindowOpensPainted) { start_and_watch_the_screen(true); }

}  // namespace
