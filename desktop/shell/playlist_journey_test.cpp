// A DJ chooses a VirtualDJ list in the real window and, before the analysis
// starts, moves one of its songs away: the real program and engine analyse
// the others, and the window names the song that could not be used, with
// why, in the run's notice and the results; it is never left out without a
// word. A list of the program that cannot be read is shown as such, and a
// listing cut at its bound says how many lists it left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

// Clicks the first element `selector` finds whose text holds `part`; "clicked" or ''.
std::string click_holding(Page& page, const std::string& selector, const std::string& part) {
  return page.text("(() => { const e = [...document.querySelectorAll(" + Json(selector).dump() +
                   ")].find((b) => b.textContent.includes(" + Json(part).dump() +
                   ") && !b.disabled); if (!e) return ''; e.click(); return 'clicked'; })()");
}

TEST(JourneyWindow, ASongOfTheChosenPlaylistThatIsGoneIsNamedWithWhy) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Noche";
  pulse_tracks(music, {{"Alba 120", 120}, {"Brisa 122", 122}, {"Cima 124", 124}, {"Duna 126", 126}});
  const fs::path vdj = home / "Library/Application Support/VirtualDJ";
  fs::create_directories(vdj / "MyLists");
  audio_fixtures::write_file(vdj / "database.xml",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualDJ_Database Version=\"2024\">\n"
                             "</VirtualDJ_Database>\n");
  std::string list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder noDuplicates=\"no\">\n";
  int idx = 0;
  for (const char* name : {"Alba 120", "Brisa 122", "Cima 124", "Duna 126"})
    list += "\t<song path=\"" + (music / (std::string(name) + ".mp3")).string() + "\" idx=\"" + std::to_string(idx++) + "\" />\n";
  audio_fixtures::write_file(vdj / "MyLists" / "Noche.vdjfolder", list + "</VirtualFolder>\n");
  // A list holding a Latin-1 path under its UTF-8 declaration is not XML: the picker shows it as unreadable.
  audio_fixtures::write_file(vdj / "MyLists" / "Roto.vdjfolder",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder noDuplicates=\"no\">\n"
                             "\t<song path=\"" + (music / "Canci\xf3n.mp3").string() + "\" idx=\"0\" />\n</VirtualFolder>\n");
  // More lists than a listing takes, in a folder after those two: the last
  // one is left out, and the picker says so.
  fs::create_directories(vdj / "MyLists" / "Viejas");
  for (int n = 0; n < 2000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "Vieja %04d.vdjfolder", n);
    audio_fixtures::write_file(vdj / "MyLists" / "Viejas" / name, "<VirtualFolder noDuplicates=\"no\"></VirtualFolder>\n");
  }

  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
  ASSERT_TRUE(use_audio_for_every_value(page));
  page.script(kWatchToasts);

  // The list, chosen in the picker as a DJ does.
  ASSERT_TRUE(page.click("button", "Desde tu programa DJ"));
  ASSERT_TRUE(gui_harness::poll_until([&] { return click_holding(page, "button.program-card", "VirtualDJ") == "clicked"; },
                                      std::chrono::seconds(60)))
      << page.text("document.body.innerText");
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        if (page.text("document.querySelector('.pl-row input') ? 'ready' : ''") != "ready")
          click_holding(page, "button.pl-group-head", "");
        return page.text("(() => { const r = [...document.querySelectorAll('.pl-row')].find((l) => l.textContent.includes('Noche'));"
                         " const i = r?.querySelector('input'); if (!i || i.disabled) return ''; if (!i.checked) i.click();"
                         " return i.checked ? 'checked' : ''; })()") == "checked";
      },
      std::chrono::seconds(30)))
      << page.text("document.body.innerText");
  EXPECT_EQ(page.text("document.querySelector('.playlist-area .notice-warning')?.textContent ?? ''"),
            "Hay 1 playlist más en esta biblioteca que no se muestra: se muestran las 2.000 primeras.")
      << page.text("document.body.innerText");
  EXPECT_NE(page.text("document.body.innerText").find("2000 de 2001 playlists"), std::string::npos)
      << page.text("document.body.innerText");
  EXPECT_EQ(page.text("(() => { const r = [...document.querySelectorAll('.pl-row')].find((l) => l.textContent.includes('Roto'));"
                      " return r ? r.querySelector('.muted').textContent + (r.querySelector('input').disabled ? ' (disabled)' : '') : ''; })()"),
            "No se puede leer esta lista (disabled)")
      << page.text("document.body.innerText");
  ASSERT_TRUE(page.click_when_ready("'ready'", "button", "Usar playlist", std::chrono::seconds(10)));
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return page.text("document.querySelector('.btn-analyze')?.textContent").find("4") != std::string::npos; },
      std::chrono::seconds(20)))
      << page.text("document.body.innerText");

  // The DJ moves one song away before pressing analyse.
  fs::rename(music / "Duna 126.mp3", tmp.path() / "Duna 126.mp3");
  const AnalysisEnd end = analyse_answering_dialogs(page);
  ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
  ASSERT_TRUE(end.failure.empty()) << end.failure << "\n" << gui_harness::read_text(log);
  ASSERT_EQ(end.heading, "Configura el set");

  // The run says one file could not be analysed.
  std::string toasts;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] {
        return (toasts = page.text("JSON.stringify(window.zkToasts)")).find("1 archivo no se pudieron analizar") !=
               std::string::npos;
      },
      std::chrono::seconds(10)))
      << toasts;

  // The results name it, with why; the other three are analysed.
  const Json rows = results_rows(page);
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  std::map<std::string, std::string> status;
  for (const Json& row : rows) status[row[0].get<std::string>()] = row[5].get<std::string>();
  for (const char* file : {"Alba 120", "Brisa 122", "Cima 124"}) {
    EXPECT_EQ(status[file], "Analizado") << rows.dump();
  }
  EXPECT_EQ(status["Duna 126.mp3"].rfind("Fuera del set", 0), 0u) << rows.dump();
  EXPECT_NE(status["Duna 126.mp3"].find("No hay ningún archivo en esa ruta"), std::string::npos) << rows.dump();
  const std::string unclean = page.close();
  EXPECT_TRUE(unclean.empty()) << unclean;
}

}  // namespace
