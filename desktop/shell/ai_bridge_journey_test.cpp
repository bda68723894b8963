// An AI client of a window whose bridge file cannot be written, on the real
// programs: the window in its real WebKitGTK page and `zelto-key --mcp`
// driven by the npm MCP client. With the data folder read-only (a mount
// namespace of the test's, for the window and the client alike) or the
// superuser's (as a start with `sudo` leaves it), both run as the DJ: the
// client's call is answered by the open window, found through its instance
// socket, and the program is not started again. With a window whose bridge
// cannot listen on the loopback address at all (the engine tests' fault
// shim preloaded into it), the client is told at once that the program is
// open and cannot be reached, and why, and the window says so too.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ai/mcp_client_test_support.hpp"
#include "shell/bridge_status.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "support/scratch_dir.hpp"

// Its own namespace: the unity build puts it beside other journeys.
namespace ai_bridge_journey {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

constexpr uid_t kDj = 4242;

// Runs a command in a mount namespace of its own in which the folder $1 is
// read-only ($2 "read-only") or as it is ($2 "as-is").
constexpr const char* kDataFolder = R"sh(set -e
dir=$1 mode=$2
shift 2
if [ "$mode" = read-only ]; then mount --bind "$dir" "$dir"; mount -o remount,bind,ro "$dir"; fi
exec "$@"
)sh";

enum class Data { read_only, roots, usable };

struct BridgeSetup {
  const char* name;
  Data data;
  bool loopback_fails;  // the window's bridge cannot listen
};
void PrintTo(const BridgeSetup& setup, std::ostream* out) { *out << setup.name; }

// Every toast the page shows from now on, those already shown included,
// each as often as it is shown.
const char* const kWatchToasts =
    "const done = arguments[arguments.length - 1];"
    "window.zkToasts = [];"
    "const seen = new WeakSet();"
    "const look = () => {"
    "  for (const t of document.querySelectorAll('.toast-msg'))"
    "    if (!seen.has(t)) { seen.add(t); window.zkToasts.push(t.textContent); }"
    "};"
    "look();"
    "new MutationObserver(look).observe(document.body, {childList: true, subtree: true, characterData: true});"
    "done(true);";

class JourneyAiBridge : public testing::TestWithParam<BridgeSetup> {};

TEST_P(JourneyAiBridge, AnAiClientOfTheOpenWindowIsAnsweredAtOnce) {
  const BridgeSetup& setup = GetParam();
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
#ifndef ZELTO_TEST_FAULT_SHIM
  if (setup.loopback_fails) GTEST_SKIP() << "built without the engine tests' fault shim";
  const std::string shim;
#else
  const std::string shim = ZELTO_TEST_FAULT_SHIM;
#endif
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));  // the DJ passes through; only the system changes it
  const fs::path home = tmp.path() / "home" / "dj";
  const fs::path data = home / ".local/share/com.dorvik.zeltokey";
  fs::create_directories(data);
  for (const auto& e : fs::recursive_directory_iterator(home.parent_path()))
    ASSERT_EQ(::lchown(e.path().c_str(), kDj, kDj), 0) << e.path();
  fs::permissions(home, fs::perms(0700));
  fs::permissions(data, fs::perms(0700));
  if (setup.data == Data::roots) {
    ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
    fs::permissions(data, fs::perms(0755));
  }
  const std::string id = std::to_string(kDj);
  const std::vector<std::string> in_namespace{"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                              "/bin/sh", "-c", kDataFolder, "sh", data.string(),
                                              setup.data == Data::read_only ? "read-only" : "as-is"};
  std::vector<std::string> window = in_namespace;
  window.insert(window.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                               "/usr/bin/env", "HOME=" + home.string()});
  if (setup.loopback_fails)
    window.insert(window.end(), {"LD_PRELOAD=" + shim, "ZELTO_TEST_FAULT_LOOPBACK_ERRNO=" + std::to_string(EADDRNOTAVAIL)});

  gui_harness::Xvfb xvfb;
  fs::create_directory(tmp.path() / "driver-home");
  ProgramEnv env(tmp.path() / "driver-home", xvfb.display());
  const fs::path log = tmp.path() / "window.log";
  gui_harness::Driver driver(log);
  std::optional<Page> started;
  try {
    started.emplace(driver, ZELTO_KEY_PROGRAM, window);
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << gui_harness::read_text(log);
  }
  Page& page = *started;
  ASSERT_TRUE(front_end_shown(page, log)) << "the stand-in page is embedded: build the front end before configuring";
  page.script(kWatchToasts);

  const fs::path calls = tmp.path() / "calls.json";
  std::ofstream(calls) << Json::array({Json{{"name", "zelto_status"}, {"arguments", Json::object()}}}).dump();
  const auto r = mcp_client_test::run_client("tool_calls.mjs", home, {calls.string()}, std::chrono::seconds(120), kDj,
                                             in_namespace);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json results = Json::parse(r.out);
  ASSERT_EQ(results.size(), 1u) << r.out;
  // The open window answers (or says why it cannot), never the answer after
  // the wait for a program that was not open ("app_unavailable").
  if (setup.loopback_fails) {
    const std::string why = bridge_status::cannot_listen_message(EADDRNOTAVAIL);
    EXPECT_EQ(results[0]["isError"], true) << results[0];
    EXPECT_EQ(results[0]["text"], "app_unreachable: " + why) << results[0];
    ASSERT_TRUE(gui_harness::poll_until(
        [&] { return page.text("window.zkToasts.join('\\n')").find(why) != std::string::npos; }, std::chrono::seconds(10)))
        << page.text("JSON.stringify(window.zkToasts)");
    const Json toasts = Json::parse(page.text("JSON.stringify(window.zkToasts)"));
    EXPECT_EQ(std::count(toasts.begin(), toasts.end(), Json(why)), 1) << toasts;
  } else {
    ASSERT_EQ(results[0]["isError"], false) << results[0];
    const Json status = Json::parse(results[0]["text"].get<std::string>());
    EXPECT_EQ(status.value("say", "").rfind("Conectado a Zelto Key, versión ", 0), 0u) << status;
    EXPECT_FALSE(fs::exists(data / "mcp-bridge.json"));
  }
  // The client never started the program: no launch handed over to the window.
  EXPECT_EQ(gui_harness::read_text(log).find("second instance"), std::string::npos);
  EXPECT_EQ(page.close(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Setups, JourneyAiBridge,
    testing::Values(BridgeSetup{"DataFolderReadOnly", Data::read_only, false},
                    BridgeSetup{"DataFolderOfTheSuperuser", Data::roots, false},
                    BridgeSetup{"LoopbackCannotListen", Data::usable, true}),
    [](const testing::TestParamInfo<BridgeSetup>& info) { return std::string(info.param.name); });

}  // namespace ai_bridge_journey
