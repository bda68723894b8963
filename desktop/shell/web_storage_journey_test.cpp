// The page's storage on a disk that cannot keep it, in the real window as
// the DJ (not the superuser): the web view's data folder is a small file
// system of its own, in a mount namespace of the test's, filled to its last
// block or mounted read-only. The data-source guide's mark cannot be stored
// there, and WebKitGTK does not say so to the page: it takes the write and
// drops it a moment later. The DJ completes the guide once, presses
// "ANALIZAR CARPETA" and the analysis runs; the page says once that what
// the DJ sets will not be kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/file_drag_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"

// Its own namespace: the unity build puts it beside other journeys.
namespace web_storage_journey {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

constexpr uid_t kDj = 4242;

// Runs a command in a mount namespace of its own in which the folder $1 is
// a small file system of the DJ's holding the web view's two folders, full
// to its last block ($2 "full") or read-only ($2 "read-only").
constexpr const char* kStorageDisk = R"sh(set -e
dir=$1 mode=$2
shift 2
mount -t tmpfs -o size=1m,mode=0700,uid=4242,gid=4242 zelto-web-storage "$dir"
for sub in data cache; do mkdir -m 0700 "$dir/$sub"; chown 4242:4242 "$dir/$sub"; done
case "$mode" in
  full)
    mkdir "$dir/filler"
    dd if=/dev/zero of="$dir/filler/blocks" bs=4096 2>/dev/null || true
    chown -R 4242:4242 "$dir/filler" ;;
  read-only) mount -o remount,ro "$dir" ;;
esac
exec "$@"
)sh";

struct StorageDisk {
  const char* name;
  const char* mode;
};
void PrintTo(const StorageDisk& disk, std::ostream* out) { *out << disk.name; }

// Every data-source guide taken to its last question (one that another
// start-up popup replaces before is not), and every toast the page shows.
const char* const kWatchPage =
    "const done = arguments[arguments.length - 1];"
    "window.zkGuides = 0; window.zkToasts = [];"
    "const seen = new WeakSet();"
    "new MutationObserver(() => {"
    "  for (const p of document.querySelectorAll('.modal-panel'))"
    "    if (!seen.has(p) && p.textContent.includes('Hola, DJ') && p.textContent.includes('3 / 3'))"
    "      { seen.add(p); window.zkGuides += 1; }"
    "  for (const t of document.querySelectorAll('.toast-msg'))"
    "    if (!seen.has(t)) { seen.add(t); window.zkToasts.push(t.textContent); }"
    "}).observe(document.body, {childList: true, subtree: true, characterData: true});"
    "done(true);";

class JourneyWebStorage : public testing::TestWithParam<StorageDisk> {};

TEST_P(JourneyWebStorage, TheGuideIsCompletedOnceAndTheAnalysisRuns) {
  const StorageDisk& disk = GetParam();
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));  // the DJ passes through; only the system changes it
  const fs::path home = tmp.path() / "home" / "dj";
  const fs::path music = home / "Music" / "Fiesta";
  const fs::path web = home / ".local/share/com.dorvik.zeltokey/webview";
  fs::create_directories(music);
  fs::create_directories(web);
  const std::pair<double, int> pieces[] = {{120, 0}, {122, 7}, {124, 5}};
  for (std::size_t i = 0; i < std::size(pieces); ++i)
    audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                       audio_fixtures::pulse_and_minor_chord(pieces[i].first,
                                                                                             pieces[i].second, 12.0)),
                            music, "Tema " + std::to_string(i + 1) + ".mp3");
  give_to(home, kDj);
  fs::permissions(home, fs::perms(0700));
  const std::string id = std::to_string(kDj);
  const std::vector<std::string> runner{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                                        "-c", kStorageDisk, "sh", web.string(), disk.mode, "/usr/bin/setpriv",
                                        "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", "/usr/bin/env",
                                        "HOME=" + home.string()};

  gui_harness::Xvfb xvfb;
  fs::create_directory(tmp.path() / "driver-home");
  ProgramEnv env(tmp.path() / "driver-home", xvfb.display());
  const fs::path log = tmp.path() / "window.log";
  gui_harness::Driver driver(log);
  std::optional<Page> started;
  try {
    started.emplace(driver, ZELTO_KEY_PROGRAM, runner);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << gui_harness::read_text(log);
  }
  Page& page = *started;
  ASSERT_TRUE(front_end_shown(page, log)) << "the stand-in page is embedded: build the front end before configuring";
  page.script(kWatchPage);
  ASSERT_TRUE(page.wait_for(kDropTitle, "Arrastra aquí tu carpeta de música", std::chrono::seconds(30)));
  file_drag::FileDrag drag(xvfb.display(), {music});
  ASSERT_TRUE(drag_over(page, drag)) << drag.why() << "\n" << gui_harness::read_text(log);
  ASSERT_TRUE(drag.drop(std::chrono::seconds(10)));
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return page.text("document.querySelector('.btn-analyze')?.textContent").find("de 3 tracks") != std::string::npos; },
      std::chrono::seconds(30)))
      << page.text("document.body.innerText") << "\n" << gui_harness::read_text(log);

  // The guide, completed with every value from the audio, then the analyze
  // button again: the analysis runs to the set configuration. A guide taken
  // to its end a second time ends the run at once.
  const auto guides = [&] { return page.text("window.zkGuides"); };
  const AnalysisEnd end = analyse_answering_dialogs(page, {}, [&] { return guides() != "0" && guides() != "1"; });
  EXPECT_EQ(guides(), "1") << page.text("document.body.innerText");
  ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
  ASSERT_TRUE(end.failure.empty()) << end.failure << "\n" << gui_harness::read_text(log);
  EXPECT_EQ(end.heading, "Configura el set") << page.text("document.body.innerText");
  // The DJ is told once that what they set lasts only while the program runs.
  const std::string told =
      "No se pudieron guardar tus ajustes en este equipo: solo duran mientras Zelto Key siga abierto. Si el disco "
      "está lleno, libera espacio y vuelve a abrir Zelto Key.";
  ASSERT_TRUE(gui_harness::poll_until([&] { return page.text("window.zkToasts.join('\\n')").find(told) != std::string::npos; },
                                      std::chrono::seconds(10)))
      << page.text("JSON.stringify(window.zkToasts)");
  const Json toasts = Json::parse(page.text("JSON.stringify(window.zkToasts)"));
  EXPECT_EQ(std::count(toasts.begin(), toasts.end(), Json(told)), 1) << toasts;
  EXPECT_EQ(page.close(), "");
}

INSTANTIATE_TEST_SUITE_P(Disks, JourneyWebStorage,
                         testing::Values(StorageDisk{"Full", "full"}, StorageDisk{"ReadOnly", "read-only"}),
                         [](const testing::TestParamInfo<StorageDisk>& info) { return std::string(info.param.name); });

}  // namespace web_storage_journey
