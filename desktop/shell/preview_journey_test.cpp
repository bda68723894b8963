// A DJ listens to the tracks of a set in the real program's window: every
// kind of file the preview accepts plays from the deck, a long mix seeks to
// its middle, previous/next go on playing, and the preview panel of the
// tracks outside the set plays too; a paused track keeps its place, and a
// track that cannot play says truly why.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "core/dj_mask_test_support.hpp"
#include "core/subprocess.hpp"
#include "shell/file_drag_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

// A kick at `bpm` over a tone, `seconds` long, written by the system's ffmpeg
// with the given output options.
void tone_track(const fs::path& file, int bpm, int seconds, const std::vector<std::string>& output) {
  const std::string beat = std::to_string(60.0 / bpm);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "aevalsrc='0.9*sin(2*PI*55*t)*exp(-18*mod(t," + beat +
                                       "))+0.15*sin(2*PI*220*t)':d=" + std::to_string(seconds) + ":s=44100"};
  argv.insert(argv.end(), output.begin(), output.end());
  argv.push_back(file.string());
  subprocess::Options o;
  o.timeout = std::chrono::seconds(120);
  const auto r = subprocess::run(argv, o);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg " + file.filename().string() + ": " + r.err);
}

// Presses a button of a player (its label or text, under `scope`) as a
// pointer does, through WebDriver, `times` times in a row; an error text,
// empty when it was pressed.
std::string pointer_press(Page& page, gui_harness::Driver& driver, const std::string& scope, const std::string& button,
                          int times = 1) {
  const std::string marked = page.text(
      "(() => { document.querySelectorAll('[data-journey-target]').forEach((e) => e.removeAttribute('data-journey-target'));"
      " const root = document.querySelector(" + Json(scope).dump() + ");"
      " const b = root && [...root.querySelectorAll('button')].find((x) =>"
      "  (x.getAttribute('aria-label') || x.textContent.trim()) === " + Json(button).dump() + " && !x.disabled);"
      " if (!b) return ''; b.setAttribute('data-journey-target', '1'); b.scrollIntoView({block: 'center'}); return 'marked'; })()");
  if (marked != "marked") return "no button " + button + " in " + scope;
  const Json found =
      driver.command("POST", page.session() + "/element", {{"using", "css selector"}, {"value", "[data-journey-target]"}});
  if (!found.is_object() || found.empty()) return found.dump();
  for (int i = 0; i < times; ++i)
    driver.command("POST", page.session() + "/element/" + found.begin().value().get<std::string>() + "/click",
                   Json::object());
  return "";
}

// Notes the toasts the page shows now, so that `watch_position` counts only
// those that appear later (an error toast stays for seconds, past the press
// that caused it).
void note_toasts(Page& page) {
  page.text("(() => { window.__journeyToastsBefore = new Set(document.querySelectorAll('.toast-msg')); return 'noted'; })()");
}

// Waits in the page until the position of the player under `scope` passes
// `past` seconds, a toast shows that was not there at the last
// `note_toasts`, or 8 s have gone by. The answer: the last and the lowest
// position seen meanwhile, those new toasts, and "failed" when the position
// never passed.
Json watch_position(Page& page, const std::string& scope, double past) {
  return page.script(
      "const [scope, past] = [" + Json(scope).dump() + ", " + std::to_string(past) + "];"
      "const done = arguments[arguments.length - 1];"
      "const t0 = performance.now();"
      "const position = () => Number(document.querySelector(scope + ' input[aria-label=\"Posición de reproducción\"]')?.value ?? 0);"
      "const before = window.__journeyToastsBefore ?? new Set();"
      "let lowest = Infinity;"
      "const tick = () => {"
      "  const v = position(); lowest = Math.min(lowest, v);"
      "  const toast = [...document.querySelectorAll('.toast-msg')].filter((t) => !before.has(t)).map((t) => t.textContent).join(' | ');"
      "  if (v > past) return done({position: v, lowest});"
      "  if (toast || performance.now() - t0 > 8000) return done({position: v, lowest, failed: true, toast});"
      "  setTimeout(tick, 20);"
      "};"
      "tick();");
}

// Presses a button of a player as a pointer does (`times` times) and waits
// as `watch_position` does for the toasts that appear after the press; its
// answer with the milliseconds from the press (-1 when the position never
// passed).
Json press_and_time(Page& page, gui_harness::Driver& driver, const std::string& scope, const std::string& button,
                    double past, int times = 1) {
  note_toasts(page);
  const auto t0 = std::chrono::steady_clock::now();
  if (const std::string error = pointer_press(page, driver, scope, button, times); !error.empty())
    return Json{{"ms", -1}, {"error", error}};
  Json seen = watch_position(page, scope, past);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!seen.is_object()) return Json{{"ms", -1}, {"error", seen.dump()}};
  seen["ms"] = seen.value("failed", false) ? -1.0 : ms;
  return seen;
}

// Moves a player's position control to `seconds` as a drag of it does, and
// waits until the position has passed `past`; the same answer.
Json seek_and_time(Page& page, const std::string& scope, double seconds, double past) {
  return page.script(
      "const [scope, to, past] = [" + Json(scope).dump() + ", " + std::to_string(seconds) + ", " +
      std::to_string(past) + "];"
      "const done = arguments[arguments.length - 1];"
      "const input = document.querySelector(scope + ' input[aria-label=\"Posición de reproducción\"]');"
      "if (!input) return done({ms: -1, error: 'no position control'});"
      "const t0 = performance.now();"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, String(to));"
      "input.dispatchEvent(new Event('input', {bubbles: true}));"
      "const tick = () => {"
      "  const v = Number(input.value); const ms = performance.now() - t0;"
      "  if (v > past) return done({ms, position: v});"
      "  if (ms > 8000) return done({ms: -1, position: v});"
      "  setTimeout(tick, 20);"
      "};"
      "tick();");
}

// Drops the folder on the window, analyses it with every value from the
// audio and generates a set; the set's paths in order (empty on failure,
// with the test failed).
std::vector<std::string> make_a_set(Page& page, gui_harness::Xvfb& xvfb, const fs::path& music, std::size_t files,
                                    const fs::path& log) {
  std::vector<std::string> order;
  EXPECT_TRUE(use_audio_for_every_value(page)) << page.text(kDropTitle);
  file_drag::FileDrag drag(xvfb.display(), {music});
  if (!drag_over(page, drag)) {
    ADD_FAILURE() << "the drop zone did not take the dragged folder in: " << drag.why() << ": " << page.text(kDropTitle)
                  << "\n" << gui_harness::read_text(log);
    return order;
  }
  if (!drag.drop(std::chrono::seconds(10))) {
    ADD_FAILURE() << "the window did not take the dropped folder\n" << gui_harness::read_text(log);
    return order;
  }
  const std::string count = "de " + std::to_string(files) + " tracks";
  if (!gui_harness::poll_until(
          [&] { return page.text("document.querySelector('.btn-analyze')?.textContent").find(count) != std::string::npos; },
          std::chrono::seconds(20))) {
    ADD_FAILURE() << page.text("document.body.innerText");
    return order;
  }
  const AnalysisEnd end = analyse_answering_dialogs(page);
  if (!end.unknown_dialog.empty() || !end.failure.empty() || end.heading != "Configura el set") {
    ADD_FAILURE() << end.unknown_dialog << end.failure << end.heading << "\n" << gui_harness::read_text(log);
    return order;
  }
  const std::string generate_ready =
      "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Generar set');"
      " return b && !b.disabled && !document.querySelector('.progress-overlay, [role=alertdialog]') ? 'ready' : ''; })()";
  if (!page.click_when_ready(generate_ready, "button", "Generar set", std::chrono::seconds(60)) ||
      !page.wait_for("document.querySelector('[data-workflow-heading]')?.textContent.startsWith('Tu set') ? 'set' : ''",
                     "set", std::chrono::seconds(60))) {
    ADD_FAILURE() << page.text("document.body.innerText");
    return order;
  }
  const Json rows = Json::parse(page.text(
      "JSON.stringify([...document.querySelectorAll('tbody tr[data-row-path]')].map((tr) => tr.getAttribute('data-row-path')))"));
  for (const auto& r : rows) order.push_back(r.get<std::string>());
  return order;
}

// Selects the set's row at `i` as a click on it does.
bool select_row(Page& page, int i) {
  return page.text("(() => { const r = document.querySelectorAll('tbody tr[data-row-path]')[" + std::to_string(i) +
                   "]; if (!r) return ''; r.click(); return 'selected'; })()") == "selected";
}

// Selects the set's row of `track` in `order` (the set's paths).
bool select_track(Page& page, const std::vector<std::string>& order, const fs::path& track) {
  const auto i = std::find(order.begin(), order.end(), track.string()) - order.begin();
  return i < static_cast<long>(order.size()) && select_row(page, static_cast<int>(i));
}

// Closes every toast the page shows.
void dismiss_toasts(Page& page) { page.text("document.querySelectorAll('.toast-close').forEach((b) => b.click())"); }

// From the set view back to the configuration screen, and its BPM review
// opened; false when either does not come.
bool open_bpm_review(Page& page) {
  return page.click("button", "Editar configuración") &&
         page.wait_for("document.querySelector('[data-workflow-heading]')?.textContent", "Configura el set",
                       std::chrono::seconds(20)) &&
         page.click("button", "Revisar BPM");
}

const char* const kReviewError = "document.querySelector('dialog[open] .preview-bar .field-error')?.textContent";

// The program prepares the web view's media backend at start, in the
// background (the scan of the system's plugins in a new user account); a
// press is timed as the DJ meets it once that has ended, as it long has
// after an analysis. False, with the log, when it never ends.
::testing::AssertionResult media_backend_ready(const fs::path& log) {
  if (gui_harness::poll_until([&] { return gui_harness::read_text(log).find(" media backend ready\n") != std::string::npos; },
                              std::chrono::seconds(60)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the media backend was not made ready\n" << gui_harness::read_text(log);
}

const char* const kDeck = "section.deck";
const char* const kSetHeader = "document.querySelector('.set-toolbar')?.textContent";

std::string shown_name(const fs::path& p) { return p.stem().string(); }

TEST(JourneyPreview, EveryKindOfFilePlaysInTheWindowAndALongMixSeeks) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Preescucha";
  fs::create_directories(music);
  // One file of each kind the preview accepts, a 25-minute mix, and a track
  // with its extended version (a duplicate group outside the set).
  const std::map<std::string, std::vector<std::string>> kinds = {
      {"Alba.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"Brisa.wav", {"-c:a", "pcm_s16le"}},
      {"Cima.m4a", {"-c:a", "aac", "-b:a", "128k"}},
      {"Duna.flac", {"-c:a", "flac"}},
      {"Estela.ogg", {"-c:a", "libvorbis", "-q:a", "4"}},
      {"Faro.aiff", {"-c:a", "pcm_s16be"}},
  };
  int bpm = 122;
  for (const auto& [name, options] : kinds) tone_track(music / name, bpm++, 20, options);
  const fs::path mix = music / "Sesión larga.mp3";
  tone_track(mix, 124, 25 * 60, {"-ac", "1", "-ar", "22050", "-c:a", "libmp3lame", "-b:a", "32k"});
  tone_track(music / "Marea.mp3", 125, 20, {"-c:a", "libmp3lame", "-b:a", "128k"});
  tone_track(music / "Marea (Extended Mix).mp3", 125, 30, {"-c:a", "libmp3lame", "-b:a", "128k"});

  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
  const std::vector<std::string> order = make_a_set(page, xvfb, music, 9, log);
  ASSERT_FALSE(order.empty());
  ASSERT_TRUE(media_backend_ready(log));
  Json rows = order;
  const auto index_of = [&](const fs::path& p) {
    return static_cast<int>(std::find(order.begin(), order.end(), p.string()) - order.begin());
  };
  const std::string deck = kDeck;
  const std::string set_header = kSetHeader;

  // Each kind plays from the deck: past 1 s within 3 s of the click.
  for (const auto& [name, options] : kinds) {
    SCOPED_TRACE(name);
    const int i = index_of(music / name);
    ASSERT_LT(i, static_cast<int>(order.size())) << name << " is not in the set: " << rows.dump();
    ASSERT_TRUE(select_row(page, i));
    const Json played = press_and_time(page, driver, deck, "Reproducir", 1.0);
    std::cout << "press to 1 s played, " << name << ": " << played.value("ms", -1.0) << " ms\n";
    EXPECT_GE(played.value("ms", -1.0), 0) << played.dump() << "\n" << gui_harness::read_text(log);
    EXPECT_LE(played.value("ms", 1e9), 3000) << played.dump();
    EXPECT_NE(page.text(set_header).find("Reproduciendo"), std::string::npos) << page.text(set_header);
  }

  // The long mix: it starts at once, knows its length, and a seek to its
  // middle moves the position there and on.
  const int m = index_of(mix);
  ASSERT_LT(m, static_cast<int>(order.size())) << rows.dump();
  ASSERT_TRUE(select_row(page, m));
  const Json started = press_and_time(page, driver, deck, "Reproducir", 1.0);
  EXPECT_GE(started.value("ms", -1.0), 0) << started.dump();
  EXPECT_LE(started.value("ms", 1e9), 3000) << started.dump();
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return page.text("document.querySelector('section.deck .player-buttons')?.textContent").find("/ 25:00") !=
                   std::string::npos; },
      std::chrono::seconds(5)))
      << page.text("document.querySelector('section.deck')?.textContent");
  std::cout << "press to 1 s played, 25-minute mix: " << started.value("ms", -1.0) << " ms\n";
  const Json sought = seek_and_time(page, deck, 750, 751);
  std::cout << "seek to 12:30 and 1 s on: " << sought.value("ms", -1.0) << " ms\n";
  EXPECT_GE(sought.value("ms", -1.0), 0) << sought.dump();
  EXPECT_LE(sought.value("ms", 1e9), 3000) << sought.dump();
  const std::string clock = "document.querySelector('section.deck .player-buttons')?.textContent";
  EXPECT_TRUE(gui_harness::poll_until([&] { return page.text(clock).find("12:3") != std::string::npos; },
                                      std::chrono::seconds(5)))
      << page.text(clock);

  // Previous and next select the neighbour and play it.
  const int last = static_cast<int>(order.size()) - 1;
  ASSERT_GE(last, 1);
  for (const auto& [label, from, to] : {std::tuple<std::string, int, int>{"Pista siguiente", 0, 1},
                                        {"Pista anterior", last, last - 1}}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(select_row(page, from));
    const Json played = press_and_time(page, driver, deck, label, 1.0);
    EXPECT_GE(played.value("ms", -1.0), 0) << played.dump();
    EXPECT_LE(played.value("ms", 1e9), 3000) << played.dump();
    EXPECT_NE(page.text(set_header).find("Reproduciendo " + shown_name(order[to])), std::string::npos)
        << page.text(set_header);
  }

  // The preview panel of the duplicates outside the set: the version left
  // out plays, and next within the group plays the other one.
  ASSERT_EQ(page.text("(() => { const b = document.querySelector('button[title^=\"Revisar duplicados\"]');"
                      " if (!b || b.disabled) return ''; b.click(); return 'opened'; })()"),
            "opened");
  const std::string panel = "section.preview-panel[aria-label=\"PREESCUCHA\"]";
  ASSERT_TRUE(gui_harness::poll_until([&] { return !page.text("document.querySelector('" + std::string("section.preview-panel") +
                                                              "')?.textContent").empty(); },
                                      std::chrono::seconds(10)))
      << page.text("document.body.innerText");
  EXPECT_NE(page.text("document.querySelector('section.preview-panel')?.textContent").find("Marea"), std::string::npos)
      << page.text("document.querySelector('section.preview-panel')?.textContent");
  const Json variant = press_and_time(page, driver, panel, "Reproducir", 1.0);
  EXPECT_GE(variant.value("ms", -1.0), 0) << variant.dump();
  EXPECT_LE(variant.value("ms", 1e9), 3000) << variant.dump();
  const std::string panel_step =
      page.text("[...document.querySelectorAll('section.preview-panel button')].find((b) =>"
                " (b.getAttribute('aria-label') === 'Pista siguiente' || b.getAttribute('aria-label') === 'Pista anterior')"
                " && !b.disabled)?.getAttribute('aria-label')");
  ASSERT_FALSE(panel_step.empty());
  const Json other = press_and_time(page, driver, panel, panel_step, 1.0);
  EXPECT_GE(other.value("ms", -1.0), 0) << other.dump();
  EXPECT_LE(other.value("ms", 1e9), 3000) << other.dump();

  // The page plays from the loopback origin; the run's secret in its
  // addresses never reaches the program's output.
  const std::string base = page.text("window.__ZELTO_MEDIA_BASE__");
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  const std::string secret = base.substr(base.rfind('/') + 1);
  ASSERT_EQ(secret.size(), 64u) << base;
  EXPECT_EQ(page.close(), "");
  EXPECT_EQ(gui_harness::read_text(log).find(secret), std::string::npos);
}

// A kind of file whose demuxer the media backend lacks (GStreamer's AIFF
// demuxers switched off for this run) gets a toast that says so, and the
// other tracks still play.
TEST(JourneyPreview, AFileWithoutADecoderSaysSoAndTheOthersStillPlay) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Sin decodificador";
  fs::create_directories(music);
  tone_track(music / "Faro.aiff", 123, 20, {"-c:a", "pcm_s16be"});
  tone_track(music / "Alba.mp3", 124, 20, {"-c:a", "libmp3lame", "-b:a", "128k"});
  tone_track(music / "Brisa.wav", 125, 20, {"-c:a", "pcm_s16le"});
  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());
  // The web view's media process reads this when it starts.
  ::setenv("GST_PLUGIN_FEATURE_RANK", "aiffparse:NONE,avdemux_aiff:NONE", 1);
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  ::unsetenv("GST_PLUGIN_FEATURE_RANK");
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
  const std::vector<std::string> order = make_a_set(page, xvfb, music, 3, log);
  ASSERT_EQ(order.size(), 3u);
  ASSERT_TRUE(media_backend_ready(log));
  const int faro = static_cast<int>(std::find(order.begin(), order.end(), (music / "Faro.aiff").string()) - order.begin());
  ASSERT_LT(faro, 3);

  ASSERT_TRUE(select_row(page, faro));
  const Json refused = press_and_time(page, driver, kDeck, "Reproducir", 1.0);
  EXPECT_LT(refused.value("ms", 0.0), 0) << refused.dump();
  EXPECT_EQ(refused.value("toast", ""),
            "No se pudo reproducir \"Faro\": la vista previa no tiene un decodificador para los archivos AIFF.")
      << refused.dump();
  // The toast goes before the next try.
  page.text("document.querySelectorAll('.toast-close').forEach((b) => b.click())");

  ASSERT_TRUE(select_row(page, faro == 0 ? 1 : 0));
  const Json played = press_and_time(page, driver, kDeck, "Reproducir", 1.0);
  EXPECT_GE(played.value("ms", -1.0), 0) << played.dump();
  EXPECT_LE(played.value("ms", 1e9), 3000) << played.dump();
  EXPECT_EQ(page.close(), "");
}

// A DJ whose tracks are partly symbolic links (one relative, one absolute)
// plays each of them from the deck, and starts the program again. Every
// track plays, and none is changed: each keeps its permissions (0644 under
// the DJ's mask 022) and its change time across the second start.
TEST(JourneyPreview, LinkedTracksPlayAndNoTrackIsChangedByTheNextStart) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  dj_mask_test::ScopedMasks masks(022, std::nullopt);
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Enlazadas";
  const fs::path library = home / "Music" / "Biblioteca";
  fs::create_directories(music);
  fs::create_directories(library);
  tone_track(music / "Alba.mp3", 122, 20, {"-c:a", "libmp3lame", "-b:a", "128k"});
  tone_track(library / "Brisa.mp3", 124, 20, {"-c:a", "libmp3lame", "-b:a", "128k"});
  tone_track(library / "Cima.wav", 126, 20, {"-c:a", "pcm_s16le"});
  fs::create_symlink("../Biblioteca/Brisa.mp3", music / "Brisa.mp3");
  fs::create_symlink(library / "Cima.wav", music / "Cima.wav");
  const fs::path tracks[] = {music / "Alba.mp3", library / "Brisa.mp3", library / "Cima.wav"};
  for (const fs::path& t : tracks) ASSERT_EQ(dj_mask_test::mode_of(t.string()), 0644) << t;

  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());
  {
    const fs::path log = tmp.path() / "program.log";
    gui_harness::Driver driver(log);
    Page page(driver, ZELTO_KEY_PROGRAM);
    if (!front_end_shown(page, log))
      GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
    const std::vector<std::string> order = make_a_set(page, xvfb, music, 3, log);
    ASSERT_EQ(order.size(), 3u);
    for (const char* name : {"Alba.mp3", "Brisa.mp3", "Cima.wav"}) {
      SCOPED_TRACE(name);
      const int i = static_cast<int>(std::find(order.begin(), order.end(), (music / name).string()) - order.begin());
      ASSERT_LT(i, 3) << Json(order).dump();
      ASSERT_TRUE(select_row(page, i));
      const Json played = press_and_time(page, driver, kDeck, "Reproducir", 1.0);
      EXPECT_GE(played.value("ms", -1.0), 0) << played.dump() << "\n" << gui_harness::read_text(log);
      EXPECT_LE(played.value("ms", 1e9), 3000) << played.dump();
    }
    EXPECT_EQ(page.close(), "");
  }

  std::vector<timespec> changed;
  for (const fs::path& t : tracks) changed.push_back(dj_mask_test::change_time(t));
  {
    const fs::path log = tmp.path() / "second-start.log";
    gui_harness::Driver driver(log);
    Page page(driver, ZELTO_KEY_PROGRAM);
    EXPECT_TRUE(front_end_shown(page, log));
    EXPECT_EQ(page.close(), "");
  }
  for (std::size_t i = 0; i < std::size(tracks); ++i) {
    SCOPED_TRACE(tracks[i].string());
    EXPECT_EQ(dj_mask_test::mode_of(tracks[i].string()), 0644);
    EXPECT_TRUE(dj_mask_test::same_time(dj_mask_test::change_time(tracks[i]), changed[i]));
  }
  EXPECT_EQ(dj_mask_test::mode_of((home / ".local/share/com.dorvik.zeltokey").string()), 0700);
}

// The deck keeps the DJ's place and says truly why a track cannot play: a
// second quick press on "Reproducir" does not silence the start, a long
// track paused after a seek keeps its place and resumes from it, a file
// moved away after the analysis is told as such, and an AIFF that is
// damaged (the media backend plays AIFF) is told as damaged, not as a
// missing decoder (the journey above has the decoder missing).
TEST(JourneyPreview, TheDeckKeepsItsPlaceAndSaysWhyATrackCannotPlay) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Cabina";
  fs::create_directories(music);
  const fs::path long_track = music / "Cierre de la noche.mp3";
  tone_track(long_track, 124, 6 * 60, {"-ac", "1", "-ar", "22050", "-c:a", "libmp3lame", "-b:a", "32k"});
  const fs::path moved = music / "Brisa Lejana.wav";
  tone_track(moved, 122, 20, {"-c:a", "pcm_s16le"});
  const fs::path aiff = music / "Faro.aiff";
  tone_track(aiff, 123, 20, {"-c:a", "pcm_s16be"});
  tone_track(music / "Alba.mp3", 125, 20, {"-c:a", "libmp3lame", "-b:a", "128k"});

  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
  const std::vector<std::string> order = make_a_set(page, xvfb, music, 4, log);
  ASSERT_EQ(order.size(), 4u);
  const auto select = [&](const fs::path& p) { return select_track(page, order, p); };
  const std::string clock = "document.querySelector('section.deck .player-buttons')?.textContent";
  const std::string slider = "document.querySelector('section.deck input[aria-label=\"Posición de reproducción\"]')?.value";
  const std::string toasts = "[...document.querySelectorAll('.toast-msg')].map((t) => t.textContent).join(' | ')";

  // Two quick presses on "Reproducir": the second lands while the track
  // loads (it goes on) or once it plays (it pauses), never silencing the
  // start; the deck comes to know the track's length either way.
  ASSERT_TRUE(select(music / "Alba.mp3"));
  ASSERT_EQ(pointer_press(page, driver, kDeck, "Reproducir", 2), "");
  EXPECT_TRUE(gui_harness::poll_until([&] { return page.text(clock).find("/ 0:20") != std::string::npos; },
                                      std::chrono::seconds(10)))
      << page.text(clock) << " " << page.text(toasts);
  EXPECT_EQ(page.text(toasts), "");

  // The long track, sought to 3:18 and paused there: the clock and the
  // slider stay at the place, and "Reproducir" goes on from it.
  ASSERT_TRUE(select(long_track));
  const Json started = press_and_time(page, driver, kDeck, "Reproducir", 1.0);
  ASSERT_GE(started.value("ms", -1.0), 0) << started.dump();
  const Json sought = seek_and_time(page, kDeck, 198, 199);
  ASSERT_GE(sought.value("ms", -1.0), 0) << sought.dump();
  ASSERT_EQ(pointer_press(page, driver, kDeck, "Pausar"), "");
  ASSERT_TRUE(page.wait_for("document.querySelector('section.deck .player-buttons button:not([aria-label])')?.textContent",
                            "Reproducir", std::chrono::seconds(10)))
      << page.text(clock);
  EXPECT_NE(page.text(kSetHeader).find("· Listo"), std::string::npos) << page.text(kSetHeader);
  const std::string paused_clock = page.text(clock);
  EXPECT_NE(paused_clock.find("3:1"), std::string::npos) << paused_clock;
  EXPECT_NE(paused_clock.find("/ 6:00"), std::string::npos) << paused_clock;
  const double paused_at = std::stod("0" + page.text(slider));
  EXPECT_GE(paused_at, 199.0) << paused_clock;
  const Json resumed = press_and_time(page, driver, kDeck, "Reproducir", paused_at + 1.0);
  EXPECT_GE(resumed.value("ms", -1.0), 0) << resumed.dump();
  EXPECT_GE(resumed.value("lowest", 0.0), paused_at - 0.5) << resumed.dump();
  EXPECT_NE(page.text(kSetHeader).find("Reproduciendo"), std::string::npos) << page.text(kSetHeader);

  // Moved away after the analysis: the toast says the file is not found.
  fs::rename(moved, music / "Brisa Lejana (vieja).wav");
  ASSERT_TRUE(select(moved));
  const Json gone = press_and_time(page, driver, kDeck, "Reproducir", 1.0);
  EXPECT_EQ(gone.value("toast", ""),
            "No se pudo reproducir \"Brisa Lejana\": no se encuentra el archivo. Comprueba que sigue en su carpeta.")
      << gone.dump();
  dismiss_toasts(page);

  // The AIFF cut short after its first 12 bytes ("FORM", a size, "AIFF"):
  // the backend plays AIFF, so the file itself is at fault.
  fs::resize_file(aiff, 12);
  ASSERT_TRUE(select(aiff));
  const Json damaged = press_and_time(page, driver, kDeck, "Reproducir", 1.0);
  EXPECT_EQ(damaged.value("toast", ""),
            "No se pudo reproducir \"Faro\". El archivo puede estar dañado o en un formato que la vista previa no soporta.")
      << damaged.dump();
  EXPECT_EQ(page.text(toasts), damaged.value("toast", "")) << "one toast per failure";
  dismiss_toasts(page);

  // The BPM review's own player, back on the configuration screen: the
  // long track (it starts at 0:15) paused after a seek resumes from its
  // place and shows that it plays; the moved file is told to check its
  // folder, the damaged AIFF that it cannot play.
  ASSERT_TRUE(open_bpm_review(page));
  const std::string bar = "dialog[open] .preview-bar";
  const auto listen = [&](const fs::path& p) {
    const std::string marked = page.text(
        "(() => { document.querySelectorAll('[data-journey-row]').forEach((e) => e.removeAttribute('data-journey-row'));"
        " const row = [...document.querySelectorAll('dialog[open] tbody tr')].find((tr) =>"
        "  tr.querySelector('strong')?.textContent === " + Json(p.stem().string()).dump() + ");"
        " if (!row) return ''; row.setAttribute('data-journey-row', '1'); return 'marked'; })()");
    return marked == "marked" && pointer_press(page, driver, "[data-journey-row]", "Escuchar").empty();
  };
  const std::string review_toggle =
      "document.querySelector('dialog[open] .preview-bar .player-buttons button:not([aria-label])')?.textContent";
  note_toasts(page);
  ASSERT_TRUE(gui_harness::poll_until([&] { return listen(long_track); }, std::chrono::seconds(20)))
      << page.text("document.querySelector('dialog[open]')?.innerText");
  const Json from_15 = watch_position(page, bar, 16.0);
  ASSERT_FALSE(from_15.value("failed", false)) << from_15.dump();
  ASSERT_GE(seek_and_time(page, bar, 198, 199).value("ms", -1.0), 0);
  ASSERT_EQ(pointer_press(page, driver, bar, "Pausar"), "");
  ASSERT_TRUE(page.wait_for(review_toggle, "Reproducir", std::chrono::seconds(10)));
  const double review_paused_at =
      std::stod("0" + page.text("document.querySelector('dialog[open] .preview-bar input[aria-label=\"Posición de reproducción\"]')?.value"));
  EXPECT_GE(review_paused_at, 199.0);
  const Json review_resumed = press_and_time(page, driver, bar, "Reproducir", review_paused_at + 1.0);
  EXPECT_GE(review_resumed.value("ms", -1.0), 0) << review_resumed.dump();
  EXPECT_GE(review_resumed.value("lowest", 0.0), review_paused_at - 0.5) << review_resumed.dump();
  EXPECT_TRUE(page.wait_for(review_toggle, "Pausar", std::chrono::seconds(10))) << "it plays, and the player says so";

  for (const auto& [file, text] : {std::pair<fs::path, std::string>{moved, "No se pudo reproducir este archivo. Comprueba que sigue en su carpeta."},
                                   {aiff, "No se pudo reproducir este archivo. Puedes corregir su BPM igualmente."}}) {
    SCOPED_TRACE(file.filename().string());
    ASSERT_TRUE(listen(file));
    std::string shown;
    EXPECT_TRUE(gui_harness::poll_until([&] { return !(shown = page.text(kReviewError)).empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(shown, text);
  }
  EXPECT_EQ(page.close(), "");
}

// A DJ's account that may not read a track, or enter the folder that holds
// it, is told so in the window, in the deck and in the BPM review's player:
// the file is there, neither gone nor damaged. The program runs as another
// user than root (who may read anything); a track it may read still plays.
TEST(JourneyPreview, AFileTheAccountMayNotReadIsToldSo) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Permisos";
  fs::create_directories(music);
  const fs::path brisa = music / "Brisa Lejana.wav";
  tone_track(brisa, 122, 20, {"-c:a", "pcm_s16le"});
  tone_track(music / "Alba.mp3", 124, 20, {"-c:a", "libmp3lame", "-b:a", "128k"});
  tone_track(music / "Cima.mp3", 126, 20, {"-c:a", "libmp3lame", "-b:a", "128k"});
  std::string program = ZELTO_KEY_PROGRAM;
  if (::geteuid() == 0) {
    // The DJ is user nobody, who owns the home folder, its music and its
    // cache folder (where the web driver, run as root, keeps its settings
    // cache, and the program its runtime folder).
    fs::create_directories(home / ".cache");
    fs::permissions(tmp.path(), fs::perms(0755));
    for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);
    program = (tmp.path() / "as-the-dj.sh").string();
    std::ofstream(program) << "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups -- \"" << ZELTO_KEY_PROGRAM
                           << "\" \"$@\"\n";
    fs::permissions(program, fs::perms(0755));
  }
  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, program);
  if (!front_end_shown(page, log))
    GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
  const std::vector<std::string> order = make_a_set(page, xvfb, music, 3, log);
  ASSERT_EQ(order.size(), 3u);
  ASSERT_TRUE(media_backend_ready(log));
  const auto not_permitted = [](const std::string& name) {
    return "No se pudo reproducir \"" + name +
           "\": tu cuenta no tiene permiso para leer el archivo. Comprueba los permisos del archivo y de su carpeta.";
  };

  // What the account may read plays.
  ASSERT_TRUE(select_track(page, order, music / "Alba.mp3"));
  const Json played = press_and_time(page, driver, kDeck, "Reproducir", 1.0);
  EXPECT_GE(played.value("ms", -1.0), 0) << played.dump() << "\n" << gui_harness::read_text(log);

  // The file closed to every account (mode 000) in its open folder.
  fs::permissions(brisa, fs::perms::none);
  ASSERT_TRUE(select_track(page, order, brisa));
  const Json closed_file = press_and_time(page, driver, kDeck, "Reproducir", 1.0);
  EXPECT_EQ(closed_file.value("toast", ""), not_permitted("Brisa Lejana")) << closed_file.dump();
  dismiss_toasts(page);

  // The folder closed: its tracks are there, behind it.
  fs::permissions(music, fs::perms::none);
  ASSERT_TRUE(select_track(page, order, music / "Cima.mp3"));
  const Json closed_folder = press_and_time(page, driver, kDeck, "Reproducir", 1.0);
  EXPECT_EQ(closed_folder.value("toast", ""), not_permitted("Cima")) << closed_folder.dump();
  dismiss_toasts(page);

  // The BPM review's own player says the same in its words.
  ASSERT_TRUE(open_bpm_review(page));
  const std::string mark_alba =
      "(() => { const row = [...document.querySelectorAll('dialog[open] tbody tr')].find((tr) =>"
      "  tr.querySelector('strong')?.textContent === 'Alba');"
      " if (!row) return ''; row.setAttribute('data-journey-row', '1'); return 'marked'; })()";
  ASSERT_TRUE(page.wait_for(mark_alba, "marked", std::chrono::seconds(20)))
      << page.text("document.querySelector('dialog[open]')?.innerText");
  ASSERT_EQ(pointer_press(page, driver, "[data-journey-row]", "Escuchar"), "");
  std::string shown;
  EXPECT_TRUE(gui_harness::poll_until([&] { return !(shown = page.text(kReviewError)).empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(shown,
            "No se pudo reproducir este archivo: tu cuenta no tiene permiso para leerlo. Comprueba los permisos del "
            "archivo y de su carpeta.");
  fs::permissions(music, fs::perms(0755));
  EXPECT_EQ(page.close(), "");
  // The program ran as the DJ, not as root.
  struct stat data {};
  ASSERT_EQ(::stat((home / ".local/share/com.dorvik.zeltokey").c_str(), &data), 0);
  EXPECT_EQ(data.st_uid, ::geteuid() == 0 ? 65534u : ::geteuid());
}

}  // namespace
