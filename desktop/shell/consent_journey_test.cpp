// The DJ's answers about what the program sends, in the real window as the
// DJ (not the superuser), with ~/.local/share a small disk of the DJ's full
// to its last block: the DJ withdraws the usage statistics given before and
// grants the technical diagnostics. Neither answer can be kept on disk. The
// DJ reads once, for each, which folder could not keep it and why and what
// holds meanwhile; the switches show what holds in the program (the
// withdrawal, and not the grant), also once the page is loaded again. Once
// the disk has room again, the next answer that is kept keeps the
// withdrawal with it, as the next start shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "support/telemetry_state.hpp"
#include "testutil/held_namespace.hpp"

// Its own namespace: the unity build puts it beside other journeys.
namespace consent_journey {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

constexpr uid_t kDj = 4242;

// Keeps, in a mount namespace of its own, the folder $1 a small file system
// of the DJ's holding what $2 holds, filled to its last block, until its
// input ends.
constexpr const char* kFullShare = R"sh(set -e
mount -t tmpfs -o size=1m,mode=0755,uid=4242,gid=4242 zelto-full "$1"
cp -a "$2"/. "$1"/
dd if=/dev/zero of="$1/filler" bs=4096 2>/dev/null || true
chown 4242:4242 "$1/filler"
echo ready
read -r _ || true
)sh";

// Every toast the page shows from now on, each time it shows.
const char* const kWatchToasts =
    "const done = arguments[arguments.length - 1];"
    "window.zkToasts = [];"
    "const seen = new WeakSet();"
    "new MutationObserver(() => {"
    "  for (const t of document.querySelectorAll('.toast-msg'))"
    "    if (!seen.has(t)) { seen.add(t); window.zkToasts.push(t.textContent); }"
    "}).observe(document.body, {childList: true, subtree: true, characterData: true});"
    "done(true);";

constexpr const char* kUsage = "Compartir estadísticas de uso";
constexpr const char* kDiagnostics = "Enviar diagnósticos técnicos operativos";

// The switch named `label` in the settings: "on", "off", or '' when it is
// not shown.
std::string the_switch(const char* label) {
  return "document.querySelector(" + Json("input[role=switch][aria-label=\"" + std::string(label) + "\"]").dump() + ")";
}
std::string switch_of(Page& page, const char* label) {
  return page.text("(() => { const s = " + the_switch(label) + "; return s ? (s.checked ? 'on' : 'off') : ''; })()");
}

// Opens the settings at their advanced tab; true once both switches show.
bool open_advanced_settings(Page& page) {
  return gui_harness::poll_until(
      [&] {
        if (switch_of(page, kUsage).empty()) {
          page.text("document.querySelector('.modal-panel') ? '' : document.querySelector('button[title=Ajustes]')?.click()");
          page.text("[...document.querySelectorAll('.settings-nav button')].find((b) =>"
                    " b.querySelector('strong')?.textContent === 'Avanzado')?.click()");
        }
        return !switch_of(page, kUsage).empty() && !switch_of(page, kDiagnostics).empty();
      },
      std::chrono::seconds(30));
}

// Turns the switch named `label` as the DJ's click does.
bool flip(Page& page, const char* label) {
  return page.text("(() => { const s = " + the_switch(label) + "; if (!s) return ''; s.click(); return 'clicked'; })()") ==
         "clicked";
}

// The program's window, started by `driver` behind `runner`, in `page`
// once its front end shows.
void open_window(gui_harness::Driver& driver, const std::vector<std::string>& runner, const fs::path& log,
                 std::optional<Page>& page) {
  try {
    page.emplace(driver, ZELTO_KEY_PROGRAM, runner);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << gui_harness::read_text(log);
  }
  ASSERT_TRUE(front_end_shown(*page, log)) << "the stand-in page is embedded: build the front end before configuring";
}

std::size_t shown_times(Page& page, const std::string& toast) {
  const Json toasts = Json::parse(page.text("JSON.stringify(window.zkToasts)"));
  return static_cast<std::size_t>(std::count(toasts.begin(), toasts.end(), Json(toast)));
}

TEST(JourneyConsent, AnAnswerTheDiskCannotKeepIsToldOnceAndTheSwitchesShowWhatHolds) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));  // the DJ passes through; only the system changes it
  const fs::path home = tmp.path() / "home" / "dj";
  const fs::path share = home / ".local/share";
  const fs::path data = share / "com.dorvik.zeltokey";
  fs::create_directories(share);
  fs::create_directories(home / ".cache");
  // The record as an earlier start left it: usage statistics given,
  // diagnostics refused.
  const fs::path seeded = tmp.path() / "seeded";
  {
    telemetry_state::TelemetryState s = telemetry_state::load_telemetry_state(seeded / data.filename());
    s.consent = telemetry_state::Consent::Granted;
    s.diagnostics_enabled = false;
    telemetry_state::save_telemetry_state(seeded / data.filename(), s);
  }
  give_to(seeded, kDj);
  give_to(tmp.path() / "home", kDj);
  fs::permissions(home, fs::perms(0700));
  held_namespace::Holder held(kFullShare, {share.string(), seeded.string()}, tmp.path() / "share-disk.err");
  std::vector<std::string> as_dj = held.runner();
  const std::string id = std::to_string(kDj);
  as_dj.insert(as_dj.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                             "/usr/bin/env", "HOME=" + home.string()});

  gui_harness::Xvfb xvfb;
  fs::create_directory(tmp.path() / "driver-home");
  ProgramEnv env(tmp.path() / "driver-home", xvfb.display());
  const std::string where = "(«" + data.string() + "»: no queda espacio en el disco)";
  const std::string withdrawal_told =
      "Zelto Key no pudo guardar que no quieres compartir estadísticas de uso " + where +
      ". Mientras siga abierto no enviará ninguna, y lo guardará en cuanto pueda; si lo cierras antes, al volver a "
      "abrirlo revisa este ajuste en Ajustes › Avanzado. Libera espacio en ese disco.";
  const std::string grant_told = "Zelto Key no pudo guardar que quieres enviar diagnósticos técnicos " + where +
                                 ", así que no se envían. Libera espacio en ese disco.";
  {
    const fs::path log = tmp.path() / "window-1.log";
    gui_harness::Driver driver(log);
    std::optional<Page> started;
    ASSERT_NO_FATAL_FAILURE(open_window(driver, as_dj, log, started));
    Page& page = *started;
    ASSERT_TRUE(page.wait_for(kDropTitle, "Arrastra aquí tu carpeta de música", std::chrono::seconds(30)));
    page.script(kWatchToasts);
    ASSERT_TRUE(open_advanced_settings(page)) << page.text("document.body.innerText");
    std::string seen;
    ASSERT_TRUE(gui_harness::poll_until([&] { return (seen = switch_of(page, kUsage)) == "on"; }, std::chrono::seconds(30)))
        << "the usage statistics given before show as " << seen;
    ASSERT_EQ(switch_of(page, kDiagnostics), "off");

    // The withdrawal: told once, and it holds.
    ASSERT_TRUE(flip(page, kUsage));
    EXPECT_TRUE(gui_harness::poll_until([&] { return shown_times(page, withdrawal_told) > 0; }, std::chrono::seconds(30)))
        << page.text("JSON.stringify(window.zkToasts)") << "\n" << gui_harness::read_text(log);
    EXPECT_EQ(page.call({{"cmd", "get_telemetry_consent"}, {"args", Json::object()}}), R"({"ok":false})");
    EXPECT_EQ(switch_of(page, kUsage), "off");
    // The grant: told once, and the switch goes back to what holds.
    ASSERT_TRUE(flip(page, kDiagnostics));
    EXPECT_TRUE(gui_harness::poll_until([&] { return shown_times(page, grant_told) > 0; }, std::chrono::seconds(30)))
        << page.text("JSON.stringify(window.zkToasts)") << "\n" << gui_harness::read_text(log);
    EXPECT_TRUE(gui_harness::poll_until([&] { return switch_of(page, kDiagnostics) == "off"; }, std::chrono::seconds(10)));
    EXPECT_EQ(shown_times(page, withdrawal_told), 1u) << page.text("JSON.stringify(window.zkToasts)");
    EXPECT_EQ(shown_times(page, grant_told), 1u) << page.text("JSON.stringify(window.zkToasts)");
    page.screenshot("consent-not-kept");

    // The page loaded again reads what holds from the program.
    page.script("const done = arguments[arguments.length - 1]; window.zeltoBeforeReload = true; location.reload(); done(true);");
    ASSERT_TRUE(gui_harness::poll_until(
        [&] { return page.text("window.zeltoBeforeReload").empty() && page.text(kDropTitle) == "Arrastra aquí tu carpeta de música"; },
        std::chrono::seconds(30)));
    EXPECT_EQ(page.call({{"cmd", "get_telemetry_consent"}, {"args", Json::object()}}), R"({"ok":false})");
    EXPECT_EQ(page.call({{"cmd", "get_diagnostics_consent"}, {"args", Json::object()}}), R"({"ok":false})");
    ASSERT_TRUE(open_advanced_settings(page)) << page.text("document.body.innerText");
    EXPECT_EQ(switch_of(page, kUsage), "off");
    EXPECT_EQ(switch_of(page, kDiagnostics), "off");

    // Room on the disk again: the grant given now is kept, and is told nothing.
    fs::remove(held.here(share / "filler"));
    page.script(kWatchToasts);
    ASSERT_TRUE(flip(page, kDiagnostics));
    std::string kept;
    EXPECT_TRUE(gui_harness::poll_until(
        [&] { return (kept = page.call({{"cmd", "get_diagnostics_consent"}, {"args", Json::object()}})) == R"({"ok":true})"; },
        std::chrono::seconds(10)))
        << kept;
    EXPECT_EQ(switch_of(page, kDiagnostics), "on");
    EXPECT_EQ(page.text("window.zkToasts.join('\\n')"), "");
    EXPECT_EQ(page.close(), "") << gui_harness::read_text(log);
  }

  // The next start reads the withdrawal and the grant from the disk.
  const fs::path log = tmp.path() / "window-2.log";
  gui_harness::Driver driver(log);
  std::optional<Page> started;
  ASSERT_NO_FATAL_FAILURE(open_window(driver, as_dj, log, started));
  Page& page = *started;
  ASSERT_TRUE(open_advanced_settings(page)) << page.text("document.body.innerText");
  EXPECT_TRUE(gui_harness::poll_until([&] { return switch_of(page, kDiagnostics) == "on"; }, std::chrono::seconds(30)));
  EXPECT_EQ(switch_of(page, kUsage), "off");
  EXPECT_EQ(page.call({{"cmd", "get_telemetry_consent"}, {"args", Json::object()}}), R"({"ok":false})");
  EXPECT_EQ(page.close(), "") << gui_harness::read_text(log);
}

}  // namespace consent_journey
