// What the window journeys share: the programs' environment, the real
// program's page driven through WebDriver, generated tracks, and the steps
// every journey takes (the settings a DJ chooses, a folder dropped on the
// window, an analysis with its dialogs answered).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "shell/file_drag_test_support.hpp"
#include "shell/gui_harness.hpp"

namespace gui_journey {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Sets environment variables for the programs started here and puts the
// previous values back at the end.
class EnvFor {
 public:
  explicit EnvFor(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ~EnvFor() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The environment of the programs started here: a fresh home, no session
// bus, traces on, and a marker that finds every process they leave.
class ProgramEnv {
 public:
  explicit ProgramEnv(const fs::path& home, const std::string& display)
      : marker_("zk-gui-" + std::to_string(::getpid())),
        env_({{"HOME", home.string()},
              {"DISPLAY", display},
              {"XDG_RUNTIME_DIR", std::nullopt},
              {"XDG_DATA_HOME", std::nullopt},
              {"XDG_CACHE_HOME", std::nullopt},
              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
              {"NO_AT_BRIDGE", "1"},
              {"ZELTO_KEY_TRACE", "1"},
              {"ZELTO_GUI_MARKER", marker_}}) {}
  std::string marker() const { return "ZELTO_GUI_MARKER=" + marker_; }

 private:
  std::string marker_;
  EnvFor env_;
};

// Gives `root`, and everything under it when it is a folder, to the user
// `uid`, links included (never followed).
inline void give_to(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

// Runs one script in the page; its answer (execute/async, the last argument
// is the callback).
inline Json page_script(gui_harness::Driver& driver, const std::string& session, const std::string& script) {
  return driver.command("POST", session + "/execute/async", {{"script", script}, {"args", Json::array()}});
}

inline std::string page_text(gui_harness::Driver& driver, const std::string& session, const std::string& expression) {
  const Json v = driver.command("POST", session + "/execute/sync",
                                {{"script", "try { return String(" + expression + " ?? ''); } catch (e) { return ''; }"},
                                 {"args", Json::array()}});
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Short tracks of one pulse each (a 55 Hz kick with a 220 Hz tone), the
// kick at the given tempo.
inline void pulse_tracks(const fs::path& dir, const std::vector<std::pair<std::string, int>>& tracks) {
  fs::create_directories(dir);
  for (const auto& [name, bpm] : tracks) {
    const std::string beat = std::to_string(60.0 / bpm);
    const auto r = subprocess::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                    "aevalsrc='0.9*sin(2*PI*55*t)*exp(-18*mod(t," + beat +
                                        "))+0.15*sin(2*PI*220*t)':d=20:s=44100",
                                    "-c:a", "libmp3lame", "-b:a", "128k", (dir / (name + ".mp3")).string()});
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg: " + r.err);
  }
}

// The real program's page, as a DJ meets it: scripts run in it and what it
// shows read back.
class Page {
 public:
  Page(gui_harness::Driver& driver, const std::string& program, const std::vector<std::string>& runner = {})
      : driver_(driver) {
    session_ = "/session/" + driver.start_session(program, runner);
  }
  // The value of an expression as text ('' when it fails or is empty).
  std::string text(const std::string& expression) {
    return page_text(driver_, session_, expression);
  }
  Json script(const std::string& body) { return page_script(driver_, session_, body); }
  const std::string& session() const { return session_; }
  // One command through the page's bridge; the reply as JSON text.
  std::string call(const Json& message) {
    return script("const done = arguments[arguments.length - 1];"
                  "window.webkit.messageHandlers.zeltoKey.postMessage(" + message.dump() +
                  ").then((r) => done(JSON.stringify(r)), (e) => done(String(e)));")
        .get<std::string>();
  }
  bool wait_for(const std::string& expression, const std::string& expected, std::chrono::seconds limit,
                std::string* last = nullptr) {
    std::string seen;
    const bool ok = gui_harness::poll_until([&] { return (seen = text(expression)) == expected; }, limit);
    if (last) *last = seen;
    return ok;
  }
  // Clicks the first element matching `selector` whose text is `label`; false when none.
  bool click(const std::string& selector, const std::string& label) {
    return text("(() => { const e = [...document.querySelectorAll(" + Json(selector).dump() +
                ")].find((b) => b.textContent.trim() === " + Json(label).dump() +
                " && !b.disabled); if (!e) return ''; e.click(); return 'clicked'; })()") == "clicked";
  }
  // Clicks as click() does once the script `ready` reads "ready", looking
  // again until a click finds the element: a render between the look and
  // the click can take it away for a moment on a loaded machine.
  bool click_when_ready(const std::string& ready, const std::string& selector, const std::string& label,
                        std::chrono::seconds limit) {
    return gui_harness::poll_until([&] { return text(ready) == "ready" && click(selector, label); }, limit);
  }
  // Keeps a picture of the window as journey-screenshots/<name>.png. No
  // test reads these pictures, so one that cannot be taken is reported
  // with its reason and the journey goes on.
  void screenshot(const std::string& name) {
    const gui_harness::Picture picture = driver_.screenshot(session_);
    if (picture.png.empty()) {
      std::cerr << "screenshot " << name << " not taken: " << picture.error << "\n";
      return;
    }
    const fs::path dir = fs::current_path() / "journey-screenshots";
    fs::create_directories(dir);
    std::ofstream(dir / (name + ".png"), std::ios::binary) << picture.png;
  }
  // Closes the window; what the program's end showed that was not clean.
  [[nodiscard]] std::string close() {
    driver_.command("DELETE", session_ + "/window");
    return driver_.unclean_end();
  }

 private:
  gui_harness::Driver& driver_;
  std::string session_;
};

// Waits for the front end; false when the stand-in page is embedded instead.
inline bool front_end_shown(Page& page, const fs::path& log) {
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return !page.text("document.querySelector('[data-workflow-heading]')?.textContent").empty() ||
                   !page.text("document.getElementById('channel')?.id").empty(); },
      std::chrono::seconds(30)))
      << gui_harness::read_text(log);
  return page.text("document.getElementById('channel')?.id").empty();
}

inline const char* const kDropTitle = "document.querySelector('.drop-title')?.textContent";

// Every value from the audio (the energy from `energy_source`: 'mixedInKey'
// reads it from the tags), no guides: the settings a DJ would choose, then a
// reload; true once the reloaded page is back at its empty drop zone.
[[nodiscard]] inline bool choose_sources(Page& page, const std::string& energy_source) {
  page.script("const done = arguments[arguments.length - 1];"
              "localStorage.setItem('zelto_app_settings', JSON.stringify({defaultPreparationSource: 'audio',"
              " defaultBpmSource: 'audio', defaultKeySource: 'audio', defaultEnergySource: " + Json(energy_source).dump() +
              ", trustTagsByDefault: false}));"
              "localStorage.setItem('zelto_crowd_psychology_on', '1');"
              "localStorage.setItem('zelto_genre_guide_seen', '1');"
              "localStorage.setItem('zelto_analysis_source_guide_version', document.querySelector('.version').textContent.slice(1));"
              "window.zeltoBeforeReload = true; location.reload(); done(true);");
  return gui_harness::poll_until(
      [&] {
        return page.text("window.zeltoBeforeReload").empty() && page.text(kDropTitle) == "Arrastra aquí tu carpeta de música";
      },
      std::chrono::seconds(20));
}

[[nodiscard]] inline bool use_audio_for_every_value(Page& page) { return choose_sources(page, "audio"); }

// A file manager drags the folder over the window until the drop zone
// shows that it takes it. The main window comes on the screen only once
// its page has drawn, and the page enters its drag listeners a moment after
// it shows: the drag waits for the window on the screen and moves on until
// the page answers; a loaded machine gets a minute.
inline bool drag_over(Page& page, file_drag::FileDrag& drag) {
  return drag.over("Zelto Key", std::chrono::seconds(60),
                   [&] { return page.text(kDropTitle) == "Suelta la carpeta aquí"; });
}

struct AnalysisEnd {
  std::string heading, failure, unknown_dialog;
};

// Presses the analyze button once and answers each dialog the way a user
// would (no usage statistics, every value from the audio), until the
// configuration screen or an error shows, or `until` holds (the run is then
// still going). A dialog this does not know ends it with its text.
// `on_dialog` sees each dialog before it is answered.
inline AnalysisEnd analyse_answering_dialogs(Page& page, const std::function<void(const std::string&)>& on_dialog = {},
                                             const std::function<bool()>& until = {}) {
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
  AnalysisEnd end;
  std::string dialog;
  bool pressed = false;
  int unknown_polls = 0;
  gui_harness::poll_until(
      [&] {
        end.heading = page.text("document.querySelector('[data-workflow-heading]')?.textContent");
        end.failure = page.text("document.querySelector('.notice-error')?.textContent");
        if (end.heading == "Configura el set" || !end.failure.empty()) return true;
        if (until && until()) return true;
        if (on_dialog) {
          const std::string shown = page.text("document.querySelector('.modal-panel')?.innerText");
          if (!shown.empty()) on_dialog(shown);
        }
        dialog = page.text(answer);
        unknown_polls = dialog.rfind("unknown dialog", 0) == 0 ? unknown_polls + 1 : 0;
        if (dialog == "answered") pressed = false;  // a dialog that came first may have held the start back
        if (unknown_polls > 100) return true;
        if (!pressed && dialog.empty()) pressed = page.text(press_analyze) == "pressed";
        return false;
      },
      std::chrono::seconds(300));
  if (unknown_polls > 100) end.unknown_dialog = dialog;
  return end;
}

// Types `text` into the input that `selector` finds, as a keyboard does
// (through WebDriver), and presses Enter; WebDriver's refusal, empty when
// typed. The field is emptied first as the page sees an edit (an input
// event), not with WebDriver's clear, which empties it behind the page's
// back: a page that draws the field again before the keys arrive would put
// its old text back in front of them. An input that is not interactable yet
// (its dialog still opening) is refused before any key reaches it.
inline std::string type_and_enter(Page& page, gui_harness::Driver& driver, const std::string& selector, const std::string& text) {
  const Json found = driver.command("POST", page.session() + "/element", {{"using", "css selector"}, {"value", selector}});
  if (!found.is_object() || found.empty() || !found.begin().value().is_string()) return "no input " + selector + ": " + found.dump();
  const std::string element = page.session() + "/element/" + found.begin().value().get<std::string>();
  if (page.text("(() => { const i = document.querySelector(" + Json(selector).dump() + "); if (!i) return '';"
                " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, '');"
                " i.dispatchEvent(new Event('input', {bubbles: true})); return 'emptied'; })()") != "emptied")
    return "no input " + selector;
  const Json answer = driver.command("POST", element + "/value", {{"text", text + "\xEE\x80\x87"}});  // U+E007: Enter
  if (answer.is_object() && answer.contains("error")) return answer.dump();
  return "";
}

// One line of the algorithm's report: "<figure> · <detail>", or '' before it shows.
inline std::string report_line(Page& page, const std::string& name) {
  return page.text("(() => { const dt = [...document.querySelectorAll('.summary-grid dt')].find((d) => d.textContent === " +
                   Json(name).dump() +
                   "); return dt ? dt.nextElementSibling.textContent + ' · ' + dt.nextElementSibling.nextElementSibling.textContent"
                   " : ''; })()");
}

// Keeps every toast the page shows in window.zkToasts from now on (toasts
// go away after a few seconds); run it with Page::script.
inline const char* const kWatchToasts =
    "const done = arguments[arguments.length - 1];"
    "window.zkToasts = [];"
    "new MutationObserver(() => {"
    "  for (const t of document.querySelectorAll('.toast')) {"
    "    const text = t.textContent.trim();"
    "    if (text && !window.zkToasts.includes(text)) window.zkToasts.push(text);"
    "  }"
    "}).observe(document.body, {childList: true, subtree: true, characterData: true});"
    "done(true);";

// Opens the results and gives their rows, each the cells' text as shown;
// an empty list when none shows within 10 s.
inline Json results_rows(Page& page) {
  if (!page.click("button", "Ver resultados")) return Json::array();
  std::string shown;
  gui_harness::poll_until(
      [&] {
        shown = page.text("JSON.stringify([...document.querySelectorAll('.results-table tbody tr')].map((tr) =>"
                          " [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())))");
        return shown.size() > 2;
      },
      std::chrono::seconds(10));
  return shown.empty() ? Json::array() : Json::parse(shown);
}

}  // namespace gui_journey
