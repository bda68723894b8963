// A folder in which one track cannot be analysed, through the real program
// and the real engine in the window: the results list every file once with
// its true status, the run counts the failure and says so, and the
// catalogue statistics are not lost to that track.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/file_drag_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

// Every toast the page shows, and every "analysis-progress" event it gets,
// kept in the page from now on (toasts go away after a few seconds).
const char* const kWatchPage =
    "const done = arguments[arguments.length - 1];"
    "window.zkToasts = []; window.zkEvents = [];"
    "new MutationObserver(() => {"
    "  for (const t of document.querySelectorAll('.toast')) {"
    "    const text = t.textContent.trim();"
    "    if (text && !window.zkToasts.includes(text)) window.zkToasts.push(text);"
    "  }"
    "}).observe(document.body, {childList: true, subtree: true, characterData: true});"
    "const wrap = (sink) => (name, payload) => {"
    "  if (name === 'analysis-progress') window.zkEvents.push(payload);"
    "  return sink(name, payload);"
    "};"
    "if (window.__ZELTO_EVENT__) { window.__ZELTO_EVENT__ = wrap(window.__ZELTO_EVENT__); }"
    "else { let sink; Object.defineProperty(window, '__ZELTO_EVENT__', {configurable: true,"
    "  get: () => sink, set: (f) => { sink = wrap(f); }}); }"
    "done(true);";

TEST(JourneyWindow, ATrackThatCannotBeAnalysedIsListedOnceCountedAndTold) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Corto";
  pulse_tracks(music, {{"Alba 120", 120}, {"Brisa 124", 124}, {"Cima 128", 128}});
  // Two seconds of a plain tone: too short for the audio engine to find a tempo.
  audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3, audio_fixtures::sine(440.0, 2.0)),
                          music, "Tono corto.mp3");
  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
  ASSERT_TRUE(use_audio_for_every_value(page));
  page.script(kWatchPage);

  file_drag::FileDrag drag(xvfb.display(), {music});
  ASSERT_TRUE(drag_over(page, drag)) << gui_harness::read_text(log);
  ASSERT_TRUE(drag.drop(std::chrono::seconds(10)));
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return page.text("document.querySelector('.btn-analyze')?.textContent").find("de 4 tracks") != std::string::npos; },
      std::chrono::seconds(20)))
      << page.text("document.body.innerText");

  const AnalysisEnd end = analyse_answering_dialogs(page);
  ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
  ASSERT_TRUE(end.failure.empty()) << end.failure << "\n" << gui_harness::read_text(log);
  ASSERT_EQ(end.heading, "Configura el set");

  // What the engine said of the short track, as the page got it: a failed
  // track without a tempo, kept for the BPM review.
  const Json events = Json::parse(page.text("JSON.stringify(window.zkEvents)"));
  std::vector<Json> failures;
  for (const Json& e : events) {
    const Json line = Json::parse(e.get<std::string>());
    if (line.value("event", "") == "error") failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 1u) << events.dump().substr(0, 2000);
  EXPECT_EQ(failures[0]["file"], "Tono corto.mp3");
  EXPECT_EQ(failures[0]["reason"], "wendra_bpm_unresolved");
  EXPECT_TRUE(failures[0]["track"]["bpm"].is_null()) << failures[0]["track"].dump().substr(0, 400);
  EXPECT_EQ(failures[0]["track"]["bpm_source"], "audio");

  // The run tells the pending tempo, and the catalogue statistics came from
  // the engine (no fallback warning).
  const std::string pending = "1 pista tiene el BPM pendiente. Puedes revisarlo en Configuración.";
  std::string toasts;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return (toasts = page.text("JSON.stringify(window.zkToasts)")).find(pending) != std::string::npos; },
      std::chrono::seconds(10)))
      << toasts;
  EXPECT_EQ(toasts.find("Stats avanzadas no disponibles"), std::string::npos) << toasts;
  // The library panel (shown beside the configuration in a wide window)
  // counts the tracks the statistics cover.
  const std::string library = page.text("document.querySelector('aside.side-panel h3')?.textContent");
  if (!library.empty()) {
    EXPECT_EQ(library, "3 tracks");
  }

  // The results: each of the four files once, the short one out of the set
  // with the engine's reason, its path and the key that was found.
  ASSERT_TRUE(page.click("button", "Ver resultados"));
  std::string shown;
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        shown = page.text("JSON.stringify([...document.querySelectorAll('.results-table tbody tr')].map((tr) =>"
                          " [...tr.querySelectorAll('td')].map((td) => td.innerText.trim())))");
        return shown.size() > 2;
      },
      std::chrono::seconds(10)));
  const Json rows = Json::parse(shown);
  ASSERT_EQ(rows.size(), 4u) << shown;
  int analysed = 0;
  for (const Json& row : rows) {
    const std::string file = row[0].get<std::string>(), status = row[5].get<std::string>();
    if (file == "Tono corto.mp3") {
      EXPECT_EQ(status.rfind("Fuera del set", 0), 0u) << shown;
      EXPECT_NE(status.find("No se pudo analizar (wendra_bpm_unresolved)"), std::string::npos) << shown;
      EXPECT_EQ(row[1], "—") << shown;
    } else {
      EXPECT_EQ(status, "Analizado") << shown;
      ++analysed;
    }
  }
  EXPECT_EQ(analysed, 3) << shown;
  EXPECT_EQ(page.text("document.querySelector('.results-table tbody tr:last-child td')?.title"),
            (music / "Tono corto.mp3").string());
  ASSERT_TRUE(page.click("button", "Cerrar"));

  // The set, without the short track: the algorithm's report counts it.
  ASSERT_TRUE(page.click("button", "Omitir tracks")) << page.text("document.body.innerText");
  const std::string generate_ready =
      "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Generar set');"
      " return b && !b.disabled && !document.querySelector('.progress-overlay, [role=alertdialog]') ? 'ready' : ''; })()";
  ASSERT_TRUE(page.wait_for(generate_ready, "ready", std::chrono::seconds(60))) << page.text("document.body.innerText");
  ASSERT_TRUE(page.click("button", "Generar set"));
  const std::string scan =
      "(() => { const dt = [...document.querySelectorAll('.summary-grid dt')].find((d) => d.textContent === 'Escaneo');"
      " return dt ? dt.nextElementSibling.textContent + ' · ' + dt.nextElementSibling.nextElementSibling.textContent : ''; })()";
  std::string report;
  EXPECT_TRUE(page.wait_for(scan, "4 · 3 OK + 1 incidencia", std::chrono::seconds(60), &report))
      << report << "\n" << page.text("document.body.innerText");
  EXPECT_EQ(page.close(), "");
}

}  // namespace
