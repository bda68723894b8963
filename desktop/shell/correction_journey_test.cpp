// A DJ closes the window in the middle of an analysis, opens the program
// again and analyses the same folder: the progress screen counts the tracks
// the analysis cache held as "Desde caché" and only the others as newly
// analysed. Then, in that same window, the tempo corrections the DJ makes
// after the set was generated reach the set: the rows, their transitions and
// the exported playlist show them, a hard link of a corrected file put into
// the set keeps the correction, a restore takes back what it restores (a
// track whose typed tempo is restored leaves the set), the results list the
// corrected file at its correction under both its names, and the
// algorithm's report adds up after each of them. Last, an AI client builds a
// set through `zelto-key --mcp` after two corrections, of a list of files
// that names the corrected linked file by its other name: the set opened
// from the window's notice shows both corrections, in its rows, in the BPM
// review and in its export.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/file_drag_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "store/sqlite_db.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

// One 20 s pulse track repeated `times` over, without encoding it again.
void repeated_pulse(const fs::path& dir, const std::string& name, int bpm, int times) {
  const fs::path one = dir / ".one.mp3";
  pulse_tracks(dir, {{".one", bpm}});
  const auto r = subprocess::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-stream_loop", std::to_string(times - 1),
                                  "-i", one.string(), "-c", "copy", (dir / (name + ".mp3")).string()});
  fs::remove(one);
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg: " + r.err);
}

// A chord without any beat: the audio engine finds no tempo in it.
void chord(const fs::path& file) {
  const auto r = subprocess::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "aevalsrc='0.3*sin(2*PI*220*t)+0.3*sin(2*PI*261.63*t)+0.3*sin(2*PI*329.63*t)':d=20:s=44100",
                                  "-c:a", "libmp3lame", "-b:a", "128k", file.string()});
  if (r.exit_code != 0) throw std::runtime_error("ffmpeg: " + r.err);
}

// The finished tracks the analysis cache holds.
long cached_tracks(const fs::path& home) {
  sqlite_db::Connection db((home / ".local/share/com.dorvik.zeltokey/analysis_cache.db").string(), 2000);
  sqlite_db::Statement count(db, "SELECT count(*) FROM track_analysis");
  return count.step() ? static_cast<long>(count.column_int(0)) : -1;
}

// What the progress screen's counters show, kept in the page as it shows
// them: the first figures with a track and the last ones before the screen
// goes away.
const char* const kWatchFigures =
    "const done = arguments[arguments.length - 1];"
    "window.zkFirstFigures = null; window.zkFigures = null;"
    "new MutationObserver(() => {"
    "  const card = [...document.querySelectorAll('.card.figures')].find((c) => c.textContent.includes('Nuevos analizados'));"
    "  if (!card) return;"
    "  const value = (label) => [...card.children].find((d) => d.querySelector('.muted')?.textContent === label)"
    "    ?.querySelector('strong')?.textContent ?? '0';"
    "  const now = {fresh: value('Nuevos analizados'), cached: value('Desde caché')};"
    "  window.zkFigures = now;"
    "  if (!window.zkFirstFigures && (now.fresh !== '0' || now.cached !== '0')) window.zkFirstFigures = now;"
    "}).observe(document.body, {childList: true, subtree: true, characterData: true});"
    "done(true);";

// The set's rows as the DJ sees them: path, BPM and the mix chip.
struct Row {
  std::string path, bpm, chip;
};
std::vector<Row> set_rows(Page& page) {
  const Json rows = Json::parse(page.text(
      "JSON.stringify([...document.querySelectorAll('.set-table tbody tr[data-row-path]')].map((tr) =>"
      " [tr.getAttribute('data-row-path'), tr.children[4].textContent, tr.children[7].textContent]))"));
  std::vector<Row> out;
  for (const Json& r : rows) out.push_back({r[0].get<std::string>(), r[1].get<std::string>(), r[2].get<std::string>()});
  return out;
}
const Row* row_of(const std::vector<Row>& rows, const fs::path& file) {
  for (const Row& r : rows)
    if (r.path == file.string()) return &r;
  return nullptr;
}
std::string dump(const std::vector<Row>& rows) {
  std::string s;
  for (const Row& r : rows) s += fs::path(r.path).filename().string() + " " + r.bpm + " " + r.chip + "\n";
  return s;
}

// A row's "Transición" as its details disclosure shows it.
std::string transition_of(Page& page, const std::string& path) {
  const std::string toggle = "(() => { const tr = [...document.querySelectorAll('.set-table tbody tr[data-row-path]')]"
                             ".find((r) => r.getAttribute('data-row-path') === " + Json(path).dump() + ");"
                             " const b = tr && [...tr.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Detalles');"
                             " if (!b) return ''; b.click(); return 'ok'; })()";
  if (page.text(toggle) != "ok") return "no row " + path;
  std::string text;
  gui_harness::poll_until([&] { return !(text = page.text("document.querySelectorAll('.details-pop dd')[1]?.textContent")).empty(); },
                          std::chrono::seconds(5));
  page.text(toggle);
  return text;
}

// A BPM as the set shows it ("124,00") read as a number; -1 when it is not one.
double shown_bpm(std::string text) {
  for (char& c : text)
    if (c == ',') c = '.';
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    return -1;
  }
}

// The report's three lines, and whether each adds up: the scan's files are
// its OK and failed ones, the base tracks and duplicates are the OK ones, and
// the set, the generation's left-outs and the mode's are the base tracks.
struct Report {
  std::string scan, dedup, set;
  bool adds_up = false;
  std::string text() const { return scan + " | " + dedup + " | " + set; }
};
Report report(Page& page) {
  Report r{report_line(page, "Escaneo"), report_line(page, "Dedup"), report_line(page, "Set")};
  int files = -1, ok = -1, failed = -1, base = -1, base2 = -1, dupes = -1, ok2 = -1;
  int entries = -1, in_set = -1, rejected = -1, mode = -1, total = -1;
  r.adds_up = std::sscanf(r.scan.c_str(), "%d · %d OK + %d incidencia", &files, &ok, &failed) == 3 &&
              std::sscanf(r.dedup.c_str(), "%d · %d base + %d duplicados = %d", &base, &base2, &dupes, &ok2) == 4 &&
              std::sscanf(r.set.c_str(), "%d · %d set + %d criterio + %d modo = %d", &entries, &in_set, &rejected, &mode, &total) == 5 &&
              files == ok + failed && base == base2 && base + dupes == ok2 && ok2 == ok && entries == in_set &&
              in_set + rejected + mode == total && total == base;
  return r;
}

// The BPM of each path of an M3U8 playlist.
std::map<std::string, double> playlist_bpms(const fs::path& file) {
  std::ifstream in(file);
  std::map<std::string, double> out;
  std::string line, info;
  while (std::getline(in, line)) {
    if (line.rfind("#EXTINF", 0) == 0) {
      info = line;
    } else if (!line.empty() && line[0] != '#') {
      const auto at = info.find("BPM:");
      out[line] = at == std::string::npos ? -1 : std::stod(info.substr(at + 4));
    }
  }
  return out;
}

const std::string kHeading = "document.querySelector('[data-workflow-heading]')?.textContent";
const std::string kGenerateReady =
    "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Generar set');"
    " return b && !b.disabled && !document.querySelector('.progress-overlay, [role=alertdialog]') ? 'ready' : ''; })()";
const std::string kStatus = "document.querySelector('dialog [role=status]')?.textContent";

// Types a tempo into a track's BPM field of the review and presses Enter,
// again when the field has not shown it applied within 10 s (a field drawn
// anew while the keys went in loses them).
bool type_tempo(Page& page, gui_harness::Driver& driver, const std::string& input, const std::string& typed,
                const std::string& applied, std::string* last) {
  return gui_harness::poll_until(
      [&] {
        *last = type_and_enter(page, driver, input, typed);
        return last->empty() && page.wait_for("document.querySelector(" + Json(input).dump() + ")?.value", applied,
                                              std::chrono::seconds(10), last);
      },
      std::chrono::seconds(40));
}

// An AI client's session with the real `zelto-key --mcp`: it writes all its
// requests, closes its input at once and reads every answer until the server
// ends (which it must, with 0, once they are written).
std::vector<Json> mcp_session(const fs::path& home, const std::vector<Json>& requests, std::string* why) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string lines;
  for (const Json& r : requests) lines += r.dump() + "\n";
  const pid_t mcp = subprocess::spawn({{ZELTO_KEY_PROGRAM, "--mcp"}, {{0, in[0]}, {1, out[1]}}, true,
                                      std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"}});
  ::close(in[0]);
  ::close(out[1]);
  if (::write(in[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) *why = "the requests were not all written";
  ::close(in[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (char buf[8192];;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      *why = "no end of the answers within 300 s";
      break;
    }
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!gui_harness::poll_until([&] { return subprocess::has_exited(mcp); }, std::chrono::seconds(20))) {
    ::kill(mcp, SIGKILL);
    *why = "the MCP server went on after its answers";
  }
  int status = 0;
  ::waitpid(mcp, &status, 0);
  if (why->empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) *why = "exit status " + std::to_string(status);
  std::vector<Json> replies;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) replies.push_back(Json::parse(line));
  return replies;
}

// The results dialog's rows: path -> [BPM, status].
std::map<std::string, std::pair<std::string, std::string>> result_rows(Page& page) {
  const Json rows = Json::parse(page.text(
      "JSON.stringify([...document.querySelectorAll('.results-table tbody tr')].map((tr) =>"
      " [tr.children[0]?.title ?? '', tr.children[1]?.textContent ?? '', tr.children[5]?.firstChild?.textContent ?? '']))"));
  std::map<std::string, std::pair<std::string, std::string>> out;
  for (const Json& r : rows) out[r[0].get<std::string>()] = {r[1].get<std::string>(), r[2].get<std::string>()};
  return out;
}

// Drops the folder on the window and waits for its count of files.
// Exports the set as M3U8 ("Universal") into the music folder, as the DJ
// does, and gives the playlist written (empty when none is there).
void export_universal(Page& page, const fs::path& music, fs::path& playlist) {
  ASSERT_TRUE(page.click("button", "EXPORTAR SET"));
  ASSERT_TRUE(page.wait_for("document.getElementById('export-title')?.textContent", "Exporta tu set para cabina", std::chrono::seconds(10)));
  ASSERT_EQ(page.text("(() => { const l = [...document.querySelectorAll('.format-card')].find((c) =>"
                      " c.querySelector('strong')?.textContent === 'Universal'); l?.querySelector('input').click(); return l ? 'chosen' : ''; })()"),
            "chosen");
  ASSERT_TRUE(page.click("button", "Exportar a Universal"));
  ASSERT_TRUE(page.wait_for("(document.querySelector('.modal-panel')?.textContent ?? '').includes('Exportación completa') ? 'done' : ''",
                            "done", std::chrono::seconds(60)))
      << page.text("document.body.innerText");
  playlist.clear();
  for (const auto& e : fs::directory_iterator(music))
    if (e.path().extension() == ".m3u8") playlist = e.path();
}

void choose_folder(Page& page, gui_harness::Xvfb& xvfb, const fs::path& music, const fs::path& log) {
  file_drag::FileDrag drag(xvfb.display(), {music});
  ASSERT_TRUE(drag_over(page, drag)) << drag.why() << "\n" << gui_harness::read_text(log);
  ASSERT_TRUE(drag.drop(std::chrono::seconds(10)));
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return page.text("document.querySelector('.btn-analyze')?.textContent").find("de 6 tracks") != std::string::npos; },
      std::chrono::seconds(20)))
      << page.text("document.body.innerText");
}

TEST(JourneyWindow, TheCacheIsCountedAndTheSetFollowsTheTemposTheDjCorrects) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music" / "Fuego";
  pulse_tracks(music, {{"Alba 120", 120}, {"Brisa 124", 124}, {"Cima 128", 128}});
  fs::create_hard_link(music / "Brisa 124.mp3", music / "Marea.mp3");  // one file under two names
  chord(music / "Acorde.mp3");
  // Ten minutes of pulse: still being analysed when the short tracks are done.
  repeated_pulse(music, "Zona larga", 120, 30);
  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());

  // The first run, closed once the short tracks are done.
  long cached = 0;
  {
    const fs::path log = tmp.path() / "program-1.log";
    gui_harness::Driver driver(log);
    Page page(driver, ZELTO_KEY_PROGRAM);
    if (!front_end_shown(page, log))
      GTEST_SKIP() << "the stand-in page is embedded: the front end was not built before CMake configured";
    ASSERT_TRUE(use_audio_for_every_value(page));
    choose_folder(page, xvfb, music, log);
    if (HasFatalFailure()) return;
    const std::string finished = "JSON.stringify([...document.querySelectorAll('.progress-log .log-title')].map((t) => t.textContent))";
    std::string seen;
    const AnalysisEnd end = analyse_answering_dialogs(page, {}, [&] {
      seen = page.text(finished);
      for (const char* title : {"Alba 120", "Brisa 124", "Cima 128", "Marea"})
        if (seen.find(title) == std::string::npos) return false;
      return true;
    });
    ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
    ASSERT_TRUE(end.failure.empty()) << end.failure << "\n" << gui_harness::read_text(log);
    ASSERT_EQ(seen.find("Zona larga"), std::string::npos) << "the long track was done before the window closed: " << seen;
    EXPECT_EQ(page.close(), "");
    cached = cached_tracks(home);
  }
  ASSERT_GE(cached, 1);
  ASSERT_LT(cached, 5) << "every track was finished before the window closed";

  // The program again, the same folder: what the cache held comes back from it.
  const fs::path log = tmp.path() / "program-2.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  ASSERT_TRUE(front_end_shown(page, log));
  ASSERT_TRUE(page.wait_for(kDropTitle, "Arrastra aquí tu carpeta de música", std::chrono::seconds(20)));
  page.script(kWatchFigures);
  choose_folder(page, xvfb, music, log);
  if (HasFatalFailure()) return;
  const AnalysisEnd end = analyse_answering_dialogs(page);
  ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
  ASSERT_TRUE(end.failure.empty()) << end.failure << "\n" << gui_harness::read_text(log);
  ASSERT_EQ(end.heading, "Configura el set");
  // Five files give a track (the chord none); the cached ones come first.
  const Json first = Json::parse(page.text("JSON.stringify(window.zkFirstFigures)"));
  const Json last = Json::parse(page.text("JSON.stringify(window.zkFigures)"));
  EXPECT_EQ(first.value("fresh", ""), "0") << first.dump();
  EXPECT_EQ(last, (Json{{"fresh", std::to_string(5 - cached)}, {"cached", std::to_string(cached)}})) << last.dump();

  // The review lists the one of the file's two names that was kept. (The
  // generation waits until the chord has a tempo or is left out.)
  ASSERT_TRUE(gui_harness::poll_until([&] { return page.click("button", "Revisar BPM"); }, std::chrono::seconds(60)))
      << page.text("document.body.innerText");
  const auto input_of = [](const fs::path& file) { return "input[id=" + Json("bpm-" + file.string()).dump() + "]"; };
  const auto listed = [&](const fs::path& file) { return page.text("document.querySelector(" + Json(input_of(file)).dump() + ")?.id") != ""; };
  ASSERT_TRUE(gui_harness::poll_until([&] { return listed(music / "Acorde.mp3"); }, std::chrono::seconds(10)))
      << page.text("document.body.innerText");
  const bool brisa_kept = listed(music / "Brisa 124.mp3");
  const fs::path kept = music / (brisa_kept ? "Brisa 124.mp3" : "Marea.mp3");
  const fs::path link = music / (brisa_kept ? "Marea.mp3" : "Brisa 124.mp3");
  ASSERT_NE(brisa_kept, listed(music / "Marea.mp3"));
  // The DJ types the chord's tempo, which it waits for.
  std::string refused;
  ASSERT_TRUE(type_tempo(page, driver, input_of(music / "Acorde.mp3"), "125", "125,00", &refused)) << refused;
  ASSERT_TRUE(page.click("button", "Listo · volver al set"));

  // The set, with the chord in it (put at the end by hand when the
  // generation left it out).
  ASSERT_TRUE(page.wait_for(kGenerateReady, "ready", std::chrono::seconds(60))) << page.text("document.body.innerText");
  ASSERT_TRUE(page.click("button", "Generar set"));
  ASSERT_TRUE(page.wait_for(kHeading + ".startsWith('Tu set') ? 'set' : ''", "set", std::chrono::seconds(60)))
      << page.text("document.body.innerText");
  if (!row_of(set_rows(page), music / "Acorde.mp3")) {
    ASSERT_TRUE(page.text("(() => { const b = document.querySelector('button[title^=\"Revisar duplicados\"]'); if (!b || b.disabled) return ''; b.click(); return 'ok'; })()") == "ok");
    ASSERT_TRUE(gui_harness::poll_until([&] { return page.text("(() => { const t = [...document.querySelectorAll('[role=tab]')]"
                                                                ".find((b) => b.textContent.startsWith('No entraron')); t?.click(); return t ? 'ok' : ''; })()") == "ok"; },
                                        std::chrono::seconds(10)));
    ASSERT_EQ(page.text("(() => { const li = [...document.querySelectorAll('.out-row')].find((r) => r.textContent.includes('Acorde'));"
                        " const b = li && [...li.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Al set');"
                        " b?.click(); return b ? 'ok' : ''; })()"),
              "ok");
    // Appended at once, or after its fit warning.
    EXPECT_TRUE(gui_harness::poll_until(
        [&] { return row_of(set_rows(page), music / "Acorde.mp3") || page.click("button", "Añadir al final igualmente"); },
        std::chrono::seconds(10)));
    page.text("document.querySelector('.modal-close')?.click()");
  }
  std::vector<Row> rows;
  ASSERT_TRUE(gui_harness::poll_until([&] { return row_of(rows = set_rows(page), music / "Acorde.mp3") != nullptr; },
                                      std::chrono::seconds(10)))
      << dump(rows);
  Report r = report(page);
  EXPECT_TRUE(r.adds_up) << r.text();
  EXPECT_EQ(r.scan, "6 · 6 OK + 0 incidencia");
  const fs::path alba = music / "Alba 120.mp3";
  ASSERT_NE(row_of(rows, alba), nullptr) << dump(rows);
  const double alba_bpm = shown_bpm(row_of(rows, alba)->bpm);
  ASSERT_GT(alba_bpm, 100) << dump(rows);
  // The transition into Alba, or out of it when it opens the set.
  std::size_t at = 0;
  while (rows[at].path != alba.string()) ++at;
  const std::string probe = at > 0 ? alba.string() : rows.at(1).path;
  const std::string before = transition_of(page, probe);
  EXPECT_EQ(before.find("salto BPM"), std::string::npos) << before;

  // After the set was made: x2 on Alba, the chord's typed tempo restored, and
  // the kept name of the linked file corrected.
  ASSERT_TRUE(page.click("button", "Editar configuración"));
  ASSERT_TRUE(page.wait_for(kHeading, "Configura el set", std::chrono::seconds(10)));
  ASSERT_TRUE(page.click("button", "Revisar BPM"));
  ASSERT_TRUE(gui_harness::poll_until([&] { return listed(music / "Alba 120.mp3"); }, std::chrono::seconds(10)));
  ASSERT_EQ(page.text("(() => { const b = document.querySelector('button[aria-label=\"Doble · Alba 120\"]'); b?.click(); return b ? 'ok' : ''; })()"), "ok");
  std::string line;
  EXPECT_TRUE(page.wait_for(kStatus, "1 canción actualizada. La simulación del set se recalcula.", std::chrono::seconds(10), &line)) << line;
  ASSERT_EQ(page.text("(() => { const b = document.querySelector('button[aria-label=\"Restaurar BPM original · Acorde\"]');"
                      " if (!b || b.disabled) return ''; b.click(); return 'ok'; })()"),
            "ok")
      << page.text("document.querySelector('dialog')?.innerText");
  ASSERT_TRUE(page.wait_for("document.querySelector(" + Json(input_of(music / "Acorde.mp3")).dump() + ")?.value", "", std::chrono::seconds(10)));
  ASSERT_TRUE(type_tempo(page, driver, input_of(kept), "126,5", "126,50", &refused)) << refused;
  ASSERT_TRUE(page.click("button", "Listo · volver al set"));

  // The results list the file at its correction under both its names: the
  // kept one analysed, the other one its duplicate.
  ASSERT_TRUE(page.click("button", "Ver resultados"));
  std::map<std::string, std::pair<std::string, std::string>> results;
  EXPECT_TRUE(gui_harness::poll_until([&] { return (results = result_rows(page)).count(link.string()) == 1; }, std::chrono::seconds(10)))
      << page.text("document.querySelector('dialog')?.innerText");
  EXPECT_EQ(results[kept.string()], std::make_pair(std::string("126,50"), std::string("Analizado")));
  EXPECT_EQ(results[link.string()], std::make_pair(std::string("126,50"), std::string("Duplicado")));
  ASSERT_TRUE(page.click("dialog button", "Cerrar"));
  ASSERT_TRUE(page.click("button", "Volver a tu set"));
  ASSERT_TRUE(page.wait_for(kHeading + ".startsWith('Tu set') ? 'set' : ''", "set", std::chrono::seconds(10)));

  // The row shows the doubled tempo and its transition the jump; the chord,
  // waiting for its tempo again, is out of the set, and the report adds up.
  rows = set_rows(page);
  ASSERT_NE(row_of(rows, alba), nullptr) << dump(rows);
  EXPECT_NEAR(shown_bpm(row_of(rows, alba)->bpm), alba_bpm * 2, 0.011) << dump(rows);
  EXPECT_EQ(row_of(rows, music / "Acorde.mp3"), nullptr) << dump(rows);
  const std::string after = transition_of(page, at > 0 ? alba.string() : rows.at(1).path);
  EXPECT_NE(after.find("salto BPM"), std::string::npos) << after;
  r = report(page);
  EXPECT_TRUE(r.adds_up) << r.text();
  EXPECT_EQ(r.scan, "6 · 5 OK + 1 incidencia");

  // "Usar esta" on the other name of the corrected file: the same file, so
  // the same correction.
  ASSERT_TRUE(page.text("(() => { const b = document.querySelector('button[title^=\"Revisar duplicados\"]'); if (!b || b.disabled) return ''; b.click(); return 'ok'; })()") == "ok");
  const std::string link_row = "[...document.querySelectorAll('.out-row')].find((r) => r.querySelector('.name')?.textContent === " +
                               Json(link.stem().string()).dump() + ")";
  ASSERT_TRUE(gui_harness::poll_until([&] { return !page.text(link_row + "?.textContent").empty(); }, std::chrono::seconds(10)))
      << page.text("document.querySelector('.modal-panel')?.innerText");
  EXPECT_NE(page.text(link_row + "?.textContent").find("126,50"), std::string::npos) << page.text(link_row + "?.textContent");
  ASSERT_EQ(page.text("(() => { const b = [...(" + link_row + ")?.querySelectorAll('button') ?? []]"
                      ".find((x) => x.textContent.trim() === 'Usar esta'); b?.click(); return b ? 'ok' : ''; })()"),
            "ok");
  page.text("document.querySelector('.modal-close').click()");
  ASSERT_TRUE(gui_harness::poll_until([&] { return row_of(rows = set_rows(page), link) != nullptr; }, std::chrono::seconds(10)))
      << dump(rows);
  EXPECT_EQ(row_of(rows, link)->bpm, "126,50") << dump(rows);
  EXPECT_EQ(row_of(rows, kept), nullptr) << dump(rows);
  r = report(page);
  EXPECT_TRUE(r.adds_up) << r.text();

  // The exported playlist holds the set as it shows.
  fs::path playlist;
  ASSERT_NO_FATAL_FAILURE(export_universal(page, music, playlist));
  ASSERT_FALSE(playlist.empty());
  const auto exported = playlist_bpms(playlist);
  ASSERT_EQ(exported.size(), rows.size()) << gui_harness::read_text(playlist);
  for (const Row& row : rows) {
    ASSERT_EQ(exported.count(row.path), 1u) << row.path << "\n" << gui_harness::read_text(playlist);
    EXPECT_NEAR(exported.at(row.path), shown_bpm(row.bpm), 0.006) << row.path;
  }
  EXPECT_NEAR(exported.at(alba.string()), alba_bpm * 2, 0.011);
  EXPECT_EQ(exported.at(link.string()), 126.5);

  // Restoring both corrections takes them back from the set, the other name
  // of the file included.
  ASSERT_TRUE(page.click("button", "Otro set con esta biblioteca"));
  ASSERT_TRUE(page.wait_for(kHeading, "Configura el set", std::chrono::seconds(10)));
  ASSERT_TRUE(page.click("button", "Revisar BPM"));
  ASSERT_TRUE(gui_harness::poll_until([&] { return listed(music / "Alba 120.mp3"); }, std::chrono::seconds(10)));
  for (const std::string& name : {std::string("Alba 120"), kept.stem().string()}) {
    ASSERT_EQ(page.text("(() => { const b = document.querySelector('button[aria-label=" + Json("Restaurar BPM original · " + name).dump() +
                        "]'); if (!b || b.disabled) return ''; b.click(); return 'ok'; })()"),
              "ok")
        << name;
  }
  ASSERT_TRUE(page.click("button", "Listo · volver al set"));
  ASSERT_TRUE(page.click("button", "Volver a tu set"));
  ASSERT_TRUE(page.wait_for(kHeading + ".startsWith('Tu set') ? 'set' : ''", "set", std::chrono::seconds(10)));
  rows = set_rows(page);
  ASSERT_NE(row_of(rows, alba), nullptr) << dump(rows);
  ASSERT_NE(row_of(rows, link), nullptr) << dump(rows);
  EXPECT_NEAR(shown_bpm(row_of(rows, alba)->bpm), alba_bpm, 0.006) << dump(rows);
  EXPECT_NE(row_of(rows, link)->bpm, "126,50") << dump(rows);
  r = report(page);
  EXPECT_TRUE(r.adds_up) << r.text();

  // x2 on Alba again and 126,5 on the kept name of the linked file; then an
  // AI client builds a set of a list of files that names that file by its
  // other name, which the application makes from the analysis, without the
  // window's corrections.
  ASSERT_TRUE(page.click("button", "Editar configuración"));
  ASSERT_TRUE(page.wait_for(kHeading, "Configura el set", std::chrono::seconds(10)));
  ASSERT_TRUE(page.click("button", "Revisar BPM"));
  ASSERT_TRUE(gui_harness::poll_until([&] { return listed(alba); }, std::chrono::seconds(10)));
  ASSERT_EQ(page.text("(() => { const b = document.querySelector('button[aria-label=\"Doble · Alba 120\"]'); b?.click(); return b ? 'ok' : ''; })()"), "ok");
  EXPECT_TRUE(page.wait_for(kStatus, "1 canción actualizada. La simulación del set se recalcula.", std::chrono::seconds(10), &line)) << line;
  ASSERT_TRUE(type_tempo(page, driver, input_of(kept), "126,5", "126,50", &refused)) << refused;
  ASSERT_TRUE(page.click("button", "Listo · volver al set"));
  const fs::path cima = music / "Cima 128.mp3";
  std::string why;
  const std::vector<Json> replies = mcp_session(
      home, {Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"clientInfo", {{"name", "claude-ai"}}}}}},
             Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                  {"params", {{"name", "build_set"},
                              {"arguments", {{"tracks", {alba.string(), link.string(), cima.string()}}, {"bpm_source", "audio"},
                                             {"key_source", "audio"}, {"energy_source", "audio"}, {"mode", "full"}}}}}}},
      &why);
  EXPECT_EQ(why, "");
  ASSERT_EQ(replies.size(), 2u);
  const Json& built = replies[1]["result"];
  ASSERT_FALSE(built.contains("isError")) << built.dump();
  const Json ai_set = Json::parse(built["content"][0]["text"].get<std::string>())["sets"][0];
  std::map<std::string, double> ai_bpm;
  for (const Json& t : ai_set["tracks"]) ai_bpm[t.value("path", "")] = t.value("bpm", -1.0);
  ASSERT_NEAR(ai_bpm[alba.string()], alba_bpm, 0.006) << built.dump();
  ASSERT_EQ(ai_bpm.count(link.string()), 1u) << built.dump();
  ASSERT_GT(std::fabs(ai_bpm[link.string()] - 126.5), 0.5) << built.dump();
  ASSERT_EQ(ai_bpm.count(kept.string()), 0u) << built.dump();

  // Opened from the window's notice, in place of the DJ's set: the rows, the
  // transitions, the review and the export show both corrections, the linked
  // file's under the name the set gives it.
  ASSERT_TRUE(gui_harness::poll_until([&] { return page.click("button", "Abrir el set"); }, std::chrono::seconds(30)))
      << page.text("document.body.innerText");
  ASSERT_TRUE(gui_harness::poll_until([&] { return page.click("dialog button", "Reemplazar y abrir"); }, std::chrono::seconds(10)));
  ASSERT_TRUE(page.wait_for(kHeading + ".startsWith('Tu set') ? 'set' : ''", "set", std::chrono::seconds(20)));
  ASSERT_TRUE(gui_harness::poll_until([&] { return row_of(rows = set_rows(page), alba) != nullptr; }, std::chrono::seconds(10)))
      << dump(rows);
  EXPECT_NEAR(shown_bpm(row_of(rows, alba)->bpm), alba_bpm * 2, 0.011) << dump(rows);
  ASSERT_NE(row_of(rows, link), nullptr) << dump(rows);
  EXPECT_EQ(row_of(rows, link)->bpm, "126,50") << dump(rows);
  for (at = 0; rows[at].path != alba.string();) ++at;
  const std::string opened = transition_of(page, at > 0 ? alba.string() : rows.at(1).path);
  EXPECT_NE(opened.find("salto BPM"), std::string::npos) << opened << "\n" << dump(rows);
  fs::remove(playlist);
  ASSERT_NO_FATAL_FAILURE(export_universal(page, music, playlist));
  ASSERT_FALSE(playlist.empty());
  const auto from_ai = playlist_bpms(playlist);
  ASSERT_EQ(from_ai.count(alba.string()), 1u) << gui_harness::read_text(playlist);
  EXPECT_NEAR(from_ai.at(alba.string()), alba_bpm * 2, 0.011) << gui_harness::read_text(playlist);
  ASSERT_EQ(from_ai.count(link.string()), 1u) << gui_harness::read_text(playlist);
  EXPECT_EQ(from_ai.at(link.string()), 126.5) << gui_harness::read_text(playlist);
  // The review lists the set's tracks, the file under its other name as
  // corrected by the DJ.
  ASSERT_TRUE(page.click("button", "Otro set con esta biblioteca"));
  ASSERT_TRUE(page.wait_for(kHeading, "Configura el set", std::chrono::seconds(10)));
  ASSERT_TRUE(page.click("button", "Revisar BPM"));
  ASSERT_TRUE(gui_harness::poll_until([&] { return listed(link); }, std::chrono::seconds(10)))
      << page.text("document.querySelector('dialog')?.innerText");
  EXPECT_EQ(page.text("document.querySelector(" + Json(input_of(link)).dump() + ")?.value"), "126,50");
  const std::string tag = page.text("document.querySelector(" + Json(input_of(link)).dump() +
                                    ")?.closest('tr')?.querySelector('.cell-name .block')?.textContent");
  EXPECT_EQ(tag.rfind("✓ Corregido por ti · Original ", 0), 0u) << tag;
  EXPECT_EQ(page.close(), "");
}

}  // namespace
