// The updater in the real program's window: a copy of the program installed
// in a folder of its own checks a loopback update service, is refused a
// package with a bad signature and keeps running, then downloads a signed
// package with progress events, installs it and restarts as the new version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "support/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/patch_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls commands from the page through the program's bridge, recording the
// updater's progress events; the reply as the page receives it.
Json page_call(gui_harness::Driver& driver, const std::string& session, const std::string& cmd) {
  const std::string script =
      "const done = arguments[arguments.length - 1];"
      "if (!window.__updaterEvents) {"
      "  window.__updaterEvents = [];"
      "  const previous = window.__ZELTO_EVENT__;"
      "  window.__ZELTO_EVENT__ = (name, payload) => {"
      "    if (name === 'updater-progress') window.__updaterEvents.push(payload);"
      "    if (previous) previous(name, payload);"
      "  };"
      "}"
      "window.webkit.messageHandlers.zeltoKey.postMessage({cmd: arguments[0], args: {}})"
      ".then((r) => done(JSON.stringify(r)), (e) => done(JSON.stringify({err: String(e)})));";
  const Json r = driver.command("POST", "/session/" + session + "/execute/async", {{"script", script}, {"args", {cmd}}});
  if (!r.is_string()) return r;
  return Json::parse(r.get<std::string>());
}

Json page_events(gui_harness::Driver& driver, const std::string& session) {
  const Json r = driver.command("POST", "/session/" + session + "/execute/sync",
                                {{"script", "return JSON.stringify(window.__updaterEvents || [])"}, {"args", Json::array()}});
  return Json::parse(r.get<std::string>());
}

TEST(UpdaterWindow, RefusesABadSignatureThenInstallsWithProgressAndRestartsAsTheNewVersion) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;

  // The installed program, and the new version: a program that records
  // that it ran and with which arguments.
  const fs::path app = tmp.path() / "install" / "zelto-key-app";
  fs::create_directories(app);
  fs::copy_file(ZELTO_KEY_UPDATE_FIXTURE, app / "zelto-key");
  const std::string old_program = bytes_of(app / "zelto-key");
  const fs::path marker = tmp.path() / "new-version-ran";
  const fs::path src = tmp.path() / "new";
  fs::create_directories(src);
  std::ofstream(src / "zelto-key") << "#!/bin/sh\necho \"2.7.0 $*\" > '" << marker.string() << "'\n";
  fs::permissions(src / "zelto-key", fs::perms::owner_all);
  const fs::path archive = tmp.path() / "zelto-key-2.7.0.tar.gz";
  ASSERT_TRUE(subprocess::run({"tar", "--create", "--gzip", "--file", archive.string(), "--directory", src.string(), "."}).ok());
  const std::string package = bytes_of(archive);

  const auto key = patch_fixture::make_key_pair();
  std::mutex mu;
  std::string base;  // the service's own address, once it listens
  std::string signature = patch_fixture::sign(patch_fixture::make_key_pair(), package);  // another key first
  loopback_server::LoopbackServer service([&](const loopback_server::Request& r) {
    std::lock_guard lock(mu);
    if (r.path == "/pkg.tar.gz") return loopback_server::Reply{200, package};
    if (r.path != "/app-update/latest.json") return loopback_server::Reply{404, "{}"};
    const Json manifest{{"version", "2.7.0"},
                        {"notes", "### Novedades\n- listas más rápidas"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", base + "/pkg.tar.gz"},
                                                         {"signature", signature}}}}}};
    return loopback_server::Reply{200, manifest.dump()};
  });
  {
    std::lock_guard lock(mu);
    base = service.base_url();
  }

  gui_journey::ProgramEnv env(tmp.path(), xvfb.display());
  gui_journey::EnvFor update_env({{"ZELTO_TEST_UPDATE_ENDPOINT", service.base_url() + "/app-update/latest.json"},
                                  {"ZELTO_TEST_UPDATE_PUBKEY", key.public_key_text}});
  const fs::path log = tmp.path() / "program.log";
  std::optional<gui_harness::Driver> driver;
  driver.emplace(log);
  const std::string sid = driver->start_session((app / "zelto-key").string());
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(log).find("window main shown") != std::string::npos; },
      std::chrono::seconds(30)))
      << gui_harness::read_text(log);

  // A check finds the newer version; a package the key did not sign is
  // refused, and the program goes on answering from its old files.
  const Json found = page_call(*driver, sid, "plugin:updater|check");
  ASSERT_TRUE(found.contains("ok")) << found.dump();
  EXPECT_EQ(found["ok"]["version"], "2.7.0");
  EXPECT_EQ(found["ok"]["currentVersion"], "2.6.0");
  const Json refused = page_call(*driver, sid, "plugin:updater|download_and_install");
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("signature_invalid")) << refused.dump();
  EXPECT_EQ(page_call(*driver, sid, "get_distribution_channel"), Json::parse(R"({"ok":"direct"})"));
  EXPECT_TRUE(bytes_of(app / "zelto-key") == old_program);

  // Signed with the configured key: downloaded with progress and installed.
  {
    std::lock_guard lock(mu);
    signature = patch_fixture::sign(key, package);
  }
  ASSERT_TRUE(page_call(*driver, sid, "plugin:updater|check").contains("ok"));
  driver->command("POST", "/session/" + sid + "/execute/sync",
                  {{"script", "window.__updaterEvents = window.__updaterEvents ? [] : undefined"}, {"args", Json::array()}});
  const Json installed = page_call(*driver, sid, "plugin:updater|download_and_install");
  EXPECT_EQ(installed, Json::parse(R"({"ok":null})"));
  // Events are posted to the page from the download; wait for the last one.
  Json events;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] {
        events = page_events(*driver, sid);
        return !events.empty() && events.back() == Json{{"event", "Finished"}};
      },
      std::chrono::seconds(10)))
      << events.dump();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  std::size_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) received += events[i]["data"]["chunkLength"].get<std::size_t>();
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(bytes_of(app / "zelto-key").substr(0, 9), "#!/bin/sh");

  // The restart runs the installed program: the new version.
  driver->command("POST", "/session/" + sid + "/execute/sync",
                  {{"script", "window.webkit.messageHandlers.zeltoKey.postMessage({cmd: 'plugin:process|restart', args: {}}); return 1"},
                   {"args", Json::array()}});
  // The shell creates the file before it writes the line: wait for the line.
  EXPECT_TRUE(gui_harness::poll_until([&] { return fs::exists(marker) && bytes_of(marker).ends_with("\n"); },
                                      std::chrono::seconds(20)))
      << gui_harness::read_text(log);
  const std::string ran = bytes_of(marker);
  EXPECT_TRUE(ran.starts_with("2.7.0 ")) << ran;
  EXPECT_NE(ran.find("--automation"), std::string::npos) << ran;
  EXPECT_EQ(driver->unclean_end(), "") << gui_harness::read_text(log);
  driver.reset();
  // Only the program's folder is beside it: the old copy was removed.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(app.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"zelto-key-app"});
}

}  // namespace
