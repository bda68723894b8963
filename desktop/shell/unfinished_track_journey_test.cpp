// A folder with a track that cannot be analysed, a broken file and a link
// to one of its tracks, through the real program and the real engine in the
// window: the results list every file once with its true status, the run
// counts the failures and says so, the catalogue statistics are not lost to
// the short track, a tempo typed in the BPM review is confirmed, the link is
// found as a duplicate of the file it leads to so that the set holds that
// file once, and the algorithm's report adds up.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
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

TEST(JourneyWindow, ShortBrokenAndLinkedTracksAreCountedOnceAndTheSetHoldsEachFileOnce) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Corto";
  pulse_tracks(music, {{"Alba 120", 120}, {"Brisa 124", 124}, {"Cima 128", 128}});
  // One second of a plain tone: too short for the audio engine to find a tempo.
  audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3, audio_fixtures::sine(440.0, 1.0)),
                          music, "Tono corto.mp3");
  audio_fixtures::write_file(music / "Roto.mp3", "not audio at all, only text under an audio file's name\n");
  fs::create_symlink("Alba 120.mp3", music / "Enlace.mp3");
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
      [&] { return page.text("document.querySelector('.btn-analyze')?.textContent").find("de 6 tracks") != std::string::npos; },
      std::chrono::seconds(20)))
      << page.text("document.body.innerText");

  const AnalysisEnd end = analyse_answering_dialogs(page);
  ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
  ASSERT_TRUE(end.failure.empty()) << end.failure << "\n" << gui_harness::read_text(log);
  ASSERT_EQ(end.heading, "Configura el set");

  // What the engine said of the short track and the broken file, as the page
  // got it: the short one failed without a tempo, kept for the BPM review.
  const Json events = Json::parse(page.text("JSON.stringify(window.zkEvents)"));
  std::map<std::string, Json> failures;
  for (const Json& e : events) {
    const Json line = Json::parse(e.get<std::string>());
    if (line.value("event", "") == "error") failures[line.value("file", "")] = line;
  }
  ASSERT_EQ(failures.size(), 2u) << events.dump().substr(0, 3000);
  ASSERT_EQ(failures.count("Tono corto.mp3"), 1u) << events.dump().substr(0, 3000);
  ASSERT_EQ(failures.count("Roto.mp3"), 1u) << events.dump().substr(0, 3000);
  const Json& short_track = failures["Tono corto.mp3"];
  EXPECT_EQ(short_track["reason"], "wendra_bpm_unresolved");
  EXPECT_TRUE(short_track["track"]["bpm"].is_null()) << short_track["track"].dump().substr(0, 400);
  EXPECT_EQ(short_track["track"]["bpm_source"], "audio");
  // The broken one, with why in words.
  EXPECT_EQ(failures["Roto.mp3"]["reason"], "corrupt_media");
  EXPECT_EQ(failures["Roto.mp3"]["message"], "El archivo de audio parece estar corrupto. Prueba con otra copia.");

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
  // counts the tracks the statistics cover: the link is not one of them.
  const std::string library = page.text("document.querySelector('aside.side-panel h3')?.textContent");
  if (!library.empty()) {
    EXPECT_EQ(library, "3 tracks");
  }

  // The results: each of the six files once; the link as a duplicate of the
  // file it leads to (or that file as the link's: they are equal), the short
  // one and the broken one out of the set with their reasons.
  ASSERT_TRUE(page.click("button", "Ver resultados"));
  std::string shown;
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        shown = page.text("JSON.stringify([...document.querySelectorAll('.results-table tbody tr')].map((tr) =>"
                          " [...tr.querySelectorAll('td')].map((td) => td.innerText.trim()).concat(tr.querySelector('td')?.title ?? '')))");
        return shown.size() > 2;
      },
      std::chrono::seconds(10)));
  const Json rows = Json::parse(shown);
  ASSERT_EQ(rows.size(), 6u) << shown;
  std::map<std::string, std::string> status;
  for (const Json& row : rows) status[row[0].get<std::string>()] = row[5].get<std::string>();
  for (const char* file : {"Brisa 124", "Cima 128"}) EXPECT_EQ(status[file], "Analizado") << shown;
  const bool link_kept = status["Enlace"] == "Analizado";
  const std::string kept = link_kept ? "Enlace" : "Alba 120", dropped = link_kept ? "Alba 120" : "Enlace";
  EXPECT_EQ(status[kept], "Analizado") << shown;
  EXPECT_EQ(status[dropped].rfind("Duplicado", 0), 0u) << shown;
  EXPECT_NE(status[dropped].find("Duplicado de " + kept), std::string::npos) << shown;
  EXPECT_EQ(status["Tono corto.mp3"].rfind("Fuera del set", 0), 0u) << shown;
  EXPECT_NE(status["Tono corto.mp3"].find("Análisis incompleto: falta el BPM, la tonalidad o la energía."), std::string::npos)
      << shown;
  EXPECT_EQ(status["Roto.mp3"].rfind("Fuera del set", 0), 0u) << shown;
  EXPECT_NE(status["Roto.mp3"].find("El archivo de audio parece estar corrupto. Prueba con otra copia."), std::string::npos)
      << shown;
  for (const Json& row : rows) {
    if (row[0] == "Tono corto.mp3") {
      EXPECT_EQ(row[1], "—") << shown;
      EXPECT_EQ(row.back(), (music / "Tono corto.mp3").string()) << shown;
    }
  }
  ASSERT_TRUE(page.click("button", "Cerrar"));

  // A tempo typed in the BPM review, as a keyboard types it: applied and told
  // like the buttons' changes.
  ASSERT_TRUE(page.click("button", "Revisar BPM"));
  const std::string brisa = (music / "Brisa 124.mp3").string();
  const std::string input = "input[id=" + Json("bpm-" + brisa).dump() + "]";
  ASSERT_TRUE(gui_harness::poll_until([&] { return page.text("document.querySelector(" + Json(input).dump() + ")?.id") != ""; },
                                      std::chrono::seconds(10)))
      << page.text("document.body.innerText");
  std::string refused;
  ASSERT_TRUE(gui_harness::poll_until([&] { return (refused = type_and_enter(page, driver, input, "126,5")).empty(); },
                                      std::chrono::seconds(20)))
      << refused;
  std::string line;
  EXPECT_TRUE(page.wait_for("document.querySelector('dialog [role=status]')?.textContent",
                            "1 canción actualizada. La simulación del set se recalcula.", std::chrono::seconds(10), &line))
      << line;
  EXPECT_EQ(page.text("document.querySelector(" + Json(input).dump() + ")?.value"), "126,50");
  EXPECT_NE(page.text("document.querySelector('dialog')?.innerText").find("Corregido por ti · Original"), std::string::npos);
  ASSERT_TRUE(page.click("button", "Listo · volver al set"));

  // The set, without the short track.
  ASSERT_TRUE(page.click("button", "Omitir tracks")) << page.text("document.body.innerText");
  const std::string generate_ready =
      "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Generar set');"
      " return b && !b.disabled && !document.querySelector('.progress-overlay, [role=alertdialog]') ? 'ready' : ''; })()";
  ASSERT_TRUE(page.click_when_ready(generate_ready, "button", "Generar set", std::chrono::seconds(60)))
      << page.text("document.body.innerText");

  // The report adds up: six files, four analysed (the link among them) and
  // two failures; the link removed as a duplicate; the three tracks left
  // are the set, the generation's left-outs and the mode's.
  std::string report;
  EXPECT_TRUE(gui_harness::poll_until([&] { return !(report = report_line(page, "Escaneo")).empty(); }, std::chrono::seconds(60)))
      << page.text("document.body.innerText");
  EXPECT_EQ(report, "6 · 4 OK + 2 incidencia");
  EXPECT_EQ(report_line(page, "Dedup"), "3 · 3 base + 1 duplicados = 4");
  const std::string set_line = report_line(page, "Set");
  int entries = -1, in_set = -1, rejected = -1, mode = -1, total = -1;
  ASSERT_EQ(std::sscanf(set_line.c_str(), "%d · %d set + %d criterio + %d modo = %d", &entries, &in_set, &rejected, &mode, &total), 5)
      << set_line;
  EXPECT_EQ(entries, in_set) << set_line;
  EXPECT_EQ(total, 3) << set_line;
  EXPECT_EQ(in_set + rejected + mode, total) << set_line;
  EXPECT_EQ(page.text("document.querySelector('button[title^=\"Revisar duplicados\"] .badge')?.textContent"),
            std::to_string(1 + rejected + mode));

  // The set holds the linked file once, under the path that was kept.
  const Json set_paths = Json::parse(page.text("JSON.stringify([...document.querySelectorAll('.set-table tbody td.name')].map((td) => td.title))"));
  EXPECT_EQ(static_cast<int>(set_paths.size()), entries) << set_paths.dump();
  int linked = 0;
  for (const Json& p : set_paths) {
    const std::string path = p.get<std::string>();
    if (path == (music / "Enlace.mp3").string() || path == (music / "Alba 120.mp3").string()) {
      ++linked;
      EXPECT_EQ(path, (music / (kept + ".mp3")).string());
    }
  }
  EXPECT_LE(linked, 1) << set_paths.dump();
  EXPECT_EQ(page.close(), "");
}

}  // namespace
