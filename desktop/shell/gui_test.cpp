// The real program under a private X server, driven through WebDriver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/subprocess.hpp"
#include "shell/bridge_file.hpp"
#include "shell/file_drag_test_support.hpp"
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

  // A screenshot, polled until the page has drawn: the front end's accent
  // colour, or the stand-in page's mark when the front end was not built.
  std::string png;
  long mark = 0;
  long accent = 0;
  const bool drawn = gui_harness::poll_until(
      [&] {
        png = gui_harness::base64_decode(driver->command("GET", s + "/screenshot").get<std::string>());
        mark = gui_harness::count_colour(png, 0x1E, 0xD2, 0xA0);
        accent = gui_harness::count_colour(png, 0x00, 0xE6, 0x76);
        return mark >= 160 * 160 || accent >= 1500;
      },
      std::chrono::seconds(20));
  if (const char* keep = std::getenv("ZELTO_GUI_SCREENSHOT")) std::ofstream(keep, std::ios::binary) << png;
  ASSERT_TRUE(drawn) << "mark pixels: " << mark << ", accent pixels: " << accent << ", screenshot bytes: " << png.size();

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
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        const Json r = driver->command("POST", s + "/execute/sync",
                                       {{"script", "return !!document.querySelector('[aria-label=\"Etapas del proyecto\"]')"},
                                        {"args", Json::array()}});
        return r.is_boolean() && r.get<bool>();
      },
      std::chrono::seconds(30)))
      << gui_harness::read_text(tmp.path() / "program.log");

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
  driver.reset();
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
// also when an earlier run left them open to others.
TEST(DesktopWindow, KeepsItsFilesPrivate) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path data = tmp.path() / ".local/share/com.dorvik.zeltokey";
  fs::create_directories(data / "webview/data");
  std::ofstream(data / "ui-state.json") << "{}";
  for (const fs::path& p : {data, data / "webview", data / "webview/data"}) fs::permissions(p, fs::perms(0755));
  fs::permissions(data / "ui-state.json", fs::perms(0644));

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
  std::size_t files = 0;
  for (const fs::path& root : {data, tmp.path() / ".cache/com.dorvik.zeltokey"}) {
    if (!fs::exists(root)) continue;
    EXPECT_EQ(open_paths(root, &files), std::vector<std::string>{}) << root;
  }
  EXPECT_GE(files, 2u);  // at least the earlier file and the web view's storage
}

// Runs one script in the page; its answer (execute/async, the last argument
// is the callback).
Json page_script(gui_harness::Driver& driver, const std::string& session, const std::string& script) {
  return driver.command("POST", session + "/execute/async", {{"script", script}, {"args", Json::array()}});
}

std::string page_text(gui_harness::Driver& driver, const std::string& session, const std::string& expression) {
  const Json v = driver.command("POST", session + "/execute/sync",
                                {{"script", "try { return String(" + expression + " ?? ''); } catch (e) { return ''; }"},
                                 {"args", Json::array()}});
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A folder of three generated tracks dropped on the window from outside, as
// a file manager drops it; the front end analyses it with the real engine
// and lists the tracks in its results table.
TEST(DesktopWindow, AnalysesADroppedFolderWithTheRealEngineAndShowsTheResults) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path music = tmp.path() / "music";
  fs::create_directories(music);
  const std::vector<std::pair<std::string, int>> tracks = {{"Uno 120", 120}, {"Dos 128", 128}, {"Tres 100", 100}};
  for (const auto& [name, bpm] : tracks) {
    const std::string beat = std::to_string(60.0 / bpm);
    const auto r = subprocess::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "aevalsrc='0.9*sin(2*PI*55*t)*exp(-18*mod(t," + beat +
                                        "))+0.15*sin(2*PI*220*t)':d=20:s=44100",
                                    "-c:a", "libmp3lame", "-b:a", "128k", (music / (name + ".mp3")).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  gui_harness::Xvfb xvfb;
  ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  const std::string s = "/session/" + driver.start_session(ZELTO_KEY_PROGRAM);

  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return !page_text(driver, s, "document.querySelector('[data-workflow-heading]')?.textContent").empty() ||
                   !page_text(driver, s, "document.getElementById('channel')?.id").empty(); },
      std::chrono::seconds(30)))
      << gui_harness::read_text(log);
  if (!page_text(driver, s, "document.getElementById('channel')?.id").empty())
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";

  // The engine's commands this needs; a build without them says so.
  const std::string bridge =
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.zeltoKey.postMessage(%CALL%).then((r) => done(JSON.stringify(r)), (e) => done(String(e)));";
  auto call = [&](const Json& message) {
    std::string script = bridge;
    script.replace(script.find("%CALL%"), 6, message.dump());
    return page_script(driver, s, script).get<std::string>();
  };
  const std::string scan = call({{"cmd", "scan_folder"}, {"args", {{"folder", music.string()}, {"recursive", false}}}});
  if (scan.find("not available in this build") != std::string::npos) GTEST_SKIP() << "scan_folder: " << scan;

  // Every value from the audio, no guides: set the settings and reload.
  page_script(driver, s,
              "const done = arguments[arguments.length - 1];"
              "localStorage.setItem('zelto_app_settings', JSON.stringify({defaultPreparationSource: 'audio',"
              " defaultBpmSource: 'audio', defaultKeySource: 'audio', defaultEnergySource: 'audio', trustTagsByDefault: false}));"
              "localStorage.setItem('zelto_crowd_psychology_on', '1');"
              "localStorage.setItem('zelto_genre_guide_seen', '1');"
              "localStorage.setItem('zelto_analysis_source_guide_version', document.querySelector('.version').textContent.slice(1));"
              "window.zeltoBeforeReload = true; location.reload(); done(true);");
  auto drop_title = [&] { return page_text(driver, s, "document.querySelector('.drop-title')?.textContent"); };
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        return page_text(driver, s, "window.zeltoBeforeReload").empty() &&
               drop_title() == "Arrastra aquí tu carpeta de música";
      },
      std::chrono::seconds(20)))
      << drop_title();

  // A file manager drags the folder over the window, out again, back in, and
  // drops it. The page enters its drag listeners a moment after it shows, so
  // the pointer moves on until the drop zone answers.
  file_drag::FileDrag drag(xvfb.display(), {music});
  auto drag_over = [&] {
    for (int attempt = 0; attempt < 30; ++attempt) {
      if (!drag.over("Zelto Key", std::chrono::seconds(10))) return false;
      if (gui_harness::poll_until([&] { return drop_title() == "Suelta la carpeta aquí"; }, std::chrono::seconds(1)))
        return true;
    }
    return false;
  };
  ASSERT_TRUE(drag_over()) << drop_title() << "\n" << gui_harness::read_text(log);
  drag.leave();
  ASSERT_TRUE(gui_harness::poll_until([&] { return drop_title() == "Arrastra aquí tu carpeta de música"; },
                                      std::chrono::seconds(10)))
      << drop_title();
  ASSERT_TRUE(drag_over()) << drop_title();
  ASSERT_TRUE(drag.drop(std::chrono::seconds(10))) << "the window did not take the dropped folder";
  std::string help;
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        help = page_text(driver, s, "document.querySelector('.btn-analyze')?.textContent");
        return help.find("Comenzar análisis de 3 tracks") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << help << "\n" << page_text(driver, s, "document.body.innerText");
  EXPECT_NE(page_text(driver, s, "document.body.innerText").find(music.string()), std::string::npos);

  // Analyse: press the analyze button once, and answer each dialog the way a
  // user would (no usage statistics, every value from the audio). A dialog
  // this test does not know fails it at once, with its text.
  const std::string answer =
      "(() => {"
      " const panel = document.querySelector('.modal-panel');"
      " if (!panel) return '';"
      " const buttons = [...panel.querySelectorAll('button')];"
      " const named = (name) => buttons.find((b) => b.textContent.trim() === name);"
      " named('Zelto')?.click();"
      " const next = ['No, gracias', 'Siguiente', 'Empezar', 'Empezar análisis', 'Analizar', 'Analizar con Zelto']"
      "  .map(named).find(Boolean);"
      " if (next) { next.click(); return 'answered'; }"
      " return 'unknown dialog: ' + panel.innerText;"
      "})()";
  const std::string press_analyze =
      "(() => {"
      " const analyze = document.querySelector('.btn-analyze');"
      " if (document.querySelector('.modal-panel') || !analyze || analyze.disabled) return '';"
      " analyze.click(); return 'pressed';"
      "})()";
  std::string heading;
  std::string failure;
  std::string dialog;
  bool pressed = false;
  int unknown_polls = 0;
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        heading = page_text(driver, s, "document.querySelector('[data-workflow-heading]')?.textContent");
        failure = page_text(driver, s, "document.querySelector('.notice-error')?.textContent");
        if (heading == "Configura el set" || !failure.empty()) return true;
        dialog = page_text(driver, s, answer);
        unknown_polls = dialog.rfind("unknown dialog", 0) == 0 ? unknown_polls + 1 : 0;
        if (dialog == "answered") pressed = false;  // a dialog that came first may have held the start back
        if (unknown_polls > 100) return true;
        if (!pressed && dialog.empty()) pressed = page_text(driver, s, press_analyze) == "pressed";
        return false;
      },
      std::chrono::seconds(300)))
      << heading << "\n" << gui_harness::read_text(log);
  ASSERT_LE(unknown_polls, 100) << dialog;
  if (failure.find("not available in this build") != std::string::npos) GTEST_SKIP() << failure;
  ASSERT_TRUE(failure.empty()) << failure << "\n" << gui_harness::read_text(log);

  // The results table: the three tracks, analysed, each with the tempo its
  // beats were made with.
  page_text(driver, s, "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Ver resultados').click()");
  std::string rows;
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        rows = page_text(driver, s,
                         "JSON.stringify([...document.querySelectorAll('.results-table tbody tr')].map((tr) =>"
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
  driver.command("DELETE", s + "/window");
}

}  // namespace
