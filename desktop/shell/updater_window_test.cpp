// The updater in the real program's window: a copy of the program installed
// in a folder of its own checks a loopback update service, is refused a
// package with a bad signature and keeps running, then downloads a signed
// package with progress events, installs it and restarts as the new version.
// A package host that stalls never keeps the program from closing, a
// signed release that is not newer is refused with nothing changed, and an
// update cut off during its unpack leaves the old program whole and nothing
// beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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
    signature = patch_fixture::sign(key, package, false, patch_fixture::release_comment("2.7.0"));
  }
  const Json checked = page_call(*driver, sid, "plugin:updater|check");
  ASSERT_TRUE(checked.contains("ok")) << checked.dump();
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

// The program installed in a folder of its own under `root`; its file.
fs::path install_program(const fs::path& root) {
  const fs::path app = root / "install" / "zelto-key-app";
  fs::create_directories(app);
  fs::copy_file(ZELTO_KEY_UPDATE_FIXTURE, app / "zelto-key");
  return app / "zelto-key";
}

// The program started through WebDriver once its main window shows; the
// session's id.
std::string launch(gui_harness::Driver& driver, const fs::path& program, const fs::path& log) {
  const std::string sid = driver.start_session(program.string());
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(log).find("window main shown") != std::string::npos; },
      std::chrono::seconds(30)))
      << gui_harness::read_text(log);
  return sid;
}

// A manifest that announces `version` with the package at `url`.
std::string manifest_text(const std::string& version, const std::string& url, const std::string& signature) {
  return Json{{"version", version},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

// The DJ closes the window while the package host accepts and never answers, or sends a few bytes and goes silent,
// as a captive portal, a dead mirror or a dropped network does: the program
// is gone within seconds, its exit clean, and the next launch opens its
// window. The program's own limits hold (minutes); only the close ends the
// transfers.
TEST(UpdaterWindow, ClosingTheWindowDuringAStalledDownloadEndsTheProgramAndTheNextLaunchOpens) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  const struct {
    const char* name;
    bool few_bytes;
  } cases[] = {{"never answers", false}, {"a few bytes, then silence", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir::ScratchDir tmp;
    gui_harness::Xvfb xvfb;
    const fs::path program = install_program(tmp.path());
    const std::string old_program = bytes_of(program);
    const auto key = patch_fixture::make_key_pair();
    const std::string package(4 << 20, 'p');
    const loopback_server::Reply whole{200, package};
    loopback_server::LoopbackServer packages([&](const loopback_server::Request&) {
      loopback_server::Reply r = whole;
      r.stall_after = c.few_bytes ? loopback_server::LoopbackServer::head_of(whole).size() + 100 : 0;
      return r;
    });
    const std::string manifest = manifest_text("2.7.0", packages.base_url() + "/pkg.tar.gz",
                                               patch_fixture::sign(key, package, false, patch_fixture::release_comment("2.7.0")));
    loopback_server::LoopbackServer service(
        [&](const loopback_server::Request&) { return loopback_server::Reply{200, manifest}; });

    gui_journey::ProgramEnv env(tmp.path(), xvfb.display());
    gui_journey::EnvFor update_env({{"ZELTO_TEST_UPDATE_ENDPOINT", service.base_url() + "/app-update/latest.json"},
                                    {"ZELTO_TEST_UPDATE_PUBKEY", key.public_key_text}});
    const fs::path log = tmp.path() / "program.log";
    {
      gui_harness::Driver driver(log);
      const std::string sid = launch(driver, program, log);
      const Json checked = page_call(driver, sid, "plugin:updater|check");
      ASSERT_TRUE(checked.contains("ok")) << checked.dump();
      // The page asks for the download and waits for its answer, which does not come.
      driver.command("POST", "/session/" + sid + "/execute/sync",
                     {{"script", "window.webkit.messageHandlers.zeltoKey.postMessage({cmd: 'plugin:updater|download_and_install', args: {}}); return 1"},
                      {"args", Json::array()}});
      ASSERT_TRUE(gui_harness::poll_until([&] { return packages.holding(); }, std::chrono::seconds(30)));
      if (c.few_bytes) {
        // The first bytes reached the page as the download's start.
        Json events;
        EXPECT_TRUE(gui_harness::poll_until(
            [&] {
              events = page_events(driver, sid);
              return !events.empty();
            },
            std::chrono::seconds(10)));
        EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
      }
      try {
        driver.command("DELETE", "/session/" + sid + "/window");
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the window did not close: " << e.what();
      }
      EXPECT_TRUE(gui_harness::poll_until(
          [&] { return gui_harness::read_text(log).find(" exit\n") != std::string::npos; }, std::chrono::seconds(15)))
          << gui_harness::read_text(log);
      EXPECT_EQ(driver.unclean_end(std::chrono::seconds(10)), "") << gui_harness::read_text(log);
      // The transfer hung up.
      EXPECT_TRUE(gui_harness::poll_until([&] { return !packages.holding(); }, std::chrono::seconds(5)));
    }
    EXPECT_TRUE(bytes_of(program) == old_program);

    // The next launch is the program itself, not a hand-over to one that lingers.
    const fs::path again_log = tmp.path() / "again.log";
    gui_harness::Driver again(again_log);
    const std::string sid = launch(again, program, again_log);
    EXPECT_EQ(gui_harness::read_text(again_log).find("second instance"), std::string::npos);
    again.command("DELETE", "/session/" + sid + "/window");
    EXPECT_EQ(again.unclean_end(), "") << gui_harness::read_text(again_log);
  }
}

// The running program among the processes of the test's environment: the
// one whose executable is `program`; -1 when there is none.
pid_t updating_program_pid(const std::string& marker, const fs::path& program) {
  for (pid_t pid : gui_harness::processes_with_env(marker)) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) return pid;
  }
  return -1;
}

// A figure of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); -1 without it.
long long process_status_bytes(pid_t pid, const std::string& name) {
  const std::string status = gui_harness::read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\n" + name + ":");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + name.size() + 2)) * 1024;
}

// The entries beside the program's folder.
std::vector<std::string> entries_beside(const fs::path& program) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(program.parent_path().parent_path()))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The DJ's program is cut off while it unpacks an update (held there by the
// test build's hook): killed, as a crash or a forced quit does, or closed.
// Killed, it leaves its folder beside the program's; the next launch removes
// it and opens its window. Closed, the unpack stops, nothing is installed,
// and two launches meanwhile say that they wait for the closing program;
// once it has ended, one opens its window and the other hands over to it. Either way the old program stays
// whole and, in the end, nothing is beside it. The package (a large file
// that does not compress) is never held in the program's memory: its peak
// grows by far less than the package while it is downloaded.
TEST(UpdaterWindow, AnUpdateCutOffDuringItsUnpackLeavesTheOldProgramWholeAndNothingBeside) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir work;
  const fs::path src = work.path() / "new";
  fs::create_directories(src / "resources");
  std::ofstream(src / "zelto-key") << "#!/bin/sh\necho 2.7.0\n";
  fs::permissions(src / "zelto-key", fs::perms::owner_all);
  const fs::path big = src / "resources" / "models.bin";
  ASSERT_TRUE(subprocess::run({"sh", "-c", "head -c 50331648 /dev/urandom > '" + big.string() + "'"}).ok());
  const fs::path archive = work.path() / "zelto-key-2.7.0.tar.gz";
  ASSERT_TRUE(subprocess::run({"tar", "--create", "--gzip", "--file", archive.string(), "--directory", src.string(), "."}).ok());
  const std::string package = bytes_of(archive);
  const auto key = patch_fixture::make_key_pair();
  std::mutex mu;
  std::string manifest;  // once the service listens
  loopback_server::LoopbackServer service([&](const loopback_server::Request& r) {
    std::lock_guard lock(mu);
    return r.path == "/pkg.tar.gz" ? loopback_server::Reply{200, package} : loopback_server::Reply{200, manifest};
  });
  {
    std::lock_guard lock(mu);
    manifest = manifest_text("2.7.0", service.base_url() + "/pkg.tar.gz",
                             patch_fixture::sign(key, package, false, patch_fixture::release_comment("2.7.0")));
  }

  const struct {
    const char* name;
    bool killed;
  } cases[] = {{"killed", true}, {"closed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir::ScratchDir tmp;
    gui_harness::Xvfb xvfb;
    const fs::path program = fs::canonical(install_program(tmp.path()));
    const std::string old_program = bytes_of(program);
    const fs::path hold = tmp.path() / "hold";
    fs::create_directories(hold);
    gui_journey::ProgramEnv env(tmp.path(), xvfb.display());
    gui_journey::EnvFor update_env({{"ZELTO_TEST_UPDATE_ENDPOINT", service.base_url() + "/app-update/latest.json"},
                                    {"ZELTO_TEST_UPDATE_PUBKEY", key.public_key_text},
                                    {"ZELTO_TEST_UPDATE_HOLD", hold.string()}});
    const fs::path log = tmp.path() / "program.log";
    auto driver = std::make_unique<gui_harness::Driver>(log);
    const std::string sid = launch(*driver, program, log);
    const pid_t pid = updating_program_pid(env.marker(), program);
    ASSERT_GT(pid, 0);
    const Json checked = page_call(*driver, sid, "plugin:updater|check");
    ASSERT_TRUE(checked.contains("ok")) << checked.dump() << "\n" << gui_harness::read_text(log);

    // The peak from here on; the page asks for the update and the unpack is
    // held after its first entry.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const long long before = process_status_bytes(pid, "VmHWM");
    driver->command("POST", "/session/" + sid + "/execute/sync",
                    {{"script", "window.webkit.messageHandlers.zeltoKey.postMessage({cmd: 'plugin:updater|download_and_install', args: {}}); return 1"},
                     {"args", Json::array()}});
    ASSERT_TRUE(gui_harness::poll_until(
        [&] { return gui_harness::read_text(hold / "written").ends_with("\n"); }, std::chrono::seconds(120)))
        << gui_harness::read_text(log);
    const long long peak = process_status_bytes(pid, "VmHWM");
    ASSERT_GT(before, 0);
    RecordProperty(std::string("peak_growth_bytes_") + c.name, std::to_string(peak - before));
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer keeps freed memory resident for a while
    EXPECT_LT(peak - before, static_cast<long long>(package.size() / 3))
        << "peak " << peak << " bytes, " << before << " before the download";
#endif
    ASSERT_EQ(entries_beside(program).size(), 2u);  // the program's folder and the update's

    if (c.killed) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      EXPECT_TRUE(gui_harness::poll_until([&] { return updating_program_pid(env.marker(), program) < 0; }, std::chrono::seconds(20)));
      driver.reset();
      EXPECT_EQ(entries_beside(program).size(), 2u);  // what it left
      // The next launch removes it and opens its window.
      const fs::path again_log = tmp.path() / "again.log";
      gui_harness::Driver again(again_log);
      const std::string again_sid = launch(again, program, again_log);
      EXPECT_TRUE(gui_harness::poll_until([&] { return entries_beside(program).size() == 1; }, std::chrono::seconds(30)))
          << gui_harness::read_text(again_log);
      again.command("DELETE", "/session/" + again_sid + "/window");
      EXPECT_EQ(again.unclean_end(), "") << gui_harness::read_text(again_log);
    } else {
      auto closed = std::async(std::launch::async, [&] {
        try {
          driver->command("DELETE", "/session/" + sid + "/window");
        } catch (const std::exception&) {
        }
      });
      ASSERT_TRUE(gui_harness::poll_until(
          [&] { return gui_harness::read_text(log).find(" closing\n") != std::string::npos; }, std::chrono::seconds(30)))
          << gui_harness::read_text(log);
      // Two launches while the program closes wait for it, and say so.
      fs::path logs[2];
      pid_t launches[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        logs[i] = tmp.path() / ("again-" + std::to_string(i) + ".log");
        const int err = ::open(logs[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(err, 0);
        launches[i] = subprocess::spawn({{program.string()}, {{2, err}}, true, {}});
        ::close(err);
      }
      for (const fs::path& again_log : logs) {
        EXPECT_TRUE(gui_harness::poll_until(
            [&] {
              return gui_harness::read_text(again_log).find(
                         "the running instance is closing; this launch waits for it to end") != std::string::npos;
            },
            std::chrono::seconds(30)))
            << gui_harness::read_text(again_log);
        EXPECT_EQ(gui_harness::read_text(again_log).find("window main shown"), std::string::npos);
      }
      std::ofstream(hold / "release") << "go\n";
      // The unpack stops: the program ends cleanly with nothing installed.
      EXPECT_TRUE(gui_harness::poll_until(
          [&] { return gui_harness::read_text(log).find(" exit\n") != std::string::npos; }, std::chrono::seconds(30)))
          << gui_harness::read_text(log);
      EXPECT_EQ(driver->unclean_end(std::chrono::seconds(20)), "") << gui_harness::read_text(log);
      const std::string written = gui_harness::read_text(hold / "written");
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << "unpacked after the close:\n" << written;
      closed.wait();
      driver.reset();
      EXPECT_TRUE(bytes_of(program) == old_program);
      EXPECT_EQ(entries_beside(program).size(), 1u);
      // Then one launch that waited is the program, with its window, and
      // the other hands over to it and ends.
      int shown = -1;
      EXPECT_TRUE(gui_harness::poll_until(
          [&] {
            for (int i = 0; i < 2; ++i)
              if (gui_harness::read_text(logs[i]).find("window main shown") != std::string::npos) shown = i;
            return shown >= 0;
          },
          std::chrono::seconds(60)))
          << gui_harness::read_text(logs[0]) << gui_harness::read_text(logs[1]);
      bool reaped[2] = {false, false};
      if (shown >= 0) {
        const int other = 1 - shown;
        int status = 0;
        reaped[other] = gui_harness::poll_until(
            [&] { return ::waitpid(launches[other], &status, WNOHANG) == launches[other]; }, std::chrono::seconds(30));
        EXPECT_TRUE(reaped[other]) << gui_harness::read_text(logs[other]);
        EXPECT_TRUE(reaped[other] && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << gui_harness::read_text(logs[other]);
        EXPECT_EQ(gui_harness::read_text(logs[other]).find("window main shown"), std::string::npos);
        EXPECT_TRUE(gui_harness::poll_until(
            [&] { return gui_harness::read_text(logs[shown]).find("second instance") != std::string::npos; },
            std::chrono::seconds(10)))
            << gui_harness::read_text(logs[shown]);
      }
      for (int i = 0; i < 2; ++i) {
        if (reaped[i]) continue;
        ::kill(launches[i], SIGTERM);
        int status = 0;
        EXPECT_TRUE(gui_harness::poll_until([&] { return ::waitpid(launches[i], &status, WNOHANG) == launches[i]; },
                                            std::chrono::seconds(30)));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << gui_harness::read_text(logs[i]);
      }
    }
    EXPECT_TRUE(bytes_of(program) == old_program);
    EXPECT_EQ(entries_beside(program), std::vector<std::string>{"zelto-key-app"});
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
  }
}

// A mirror serves an older signed release, or the running one, under a
// manifest that announces a newer one. The DJ asks for an update in the
// about window; the maker's version service (a remote one, answered in the
// page as it answers: {"latest_version"}) names the newer version, the
// update notice installs through the program's updater, and the notice says
// that nothing was installed and why. The same for the announced release
// once the program's folder holds a file the system protects, and then a
// folder of another user's, which the update could not remove. Nothing is
// downloaded and the program's folder keeps its files.
TEST(UpdaterWindow, RefusesAnOlderOrTheSameSignedReleaseUnderANewerManifest) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  const fs::path program = install_program(tmp.path());
  const std::string old_program = bytes_of(program);
  const auto key = patch_fixture::make_key_pair();
  std::mutex mu;
  std::string manifest;
  loopback_server::LoopbackServer service([&](const loopback_server::Request& r) {
    std::lock_guard lock(mu);
    return r.path == "/app-update/latest.json" ? loopback_server::Reply{200, manifest} : loopback_server::Reply{200, "package"};
  });
  gui_journey::ProgramEnv env(tmp.path(), xvfb.display());
  gui_journey::EnvFor update_env({{"ZELTO_TEST_UPDATE_ENDPOINT", service.base_url() + "/app-update/latest.json"},
                                  {"ZELTO_TEST_UPDATE_PUBKEY", key.public_key_text}});
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  gui_journey::Page page(driver, program.string());
  if (!gui_journey::front_end_shown(page, log)) GTEST_SKIP() << "the front end is not built into this program";
  // The page's own check at its start reaches no version service here; it
  // has ended once its failure is in the diagnostics log.
  const fs::path diagnostics = tmp.path() / ".local/share/com.dorvik.zeltokey/diagnostics/zelto-key-diagnostics.jsonl";
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(diagnostics).find("update_check_failed") != std::string::npos; },
      std::chrono::seconds(30)))
      << gui_harness::read_text(diagnostics);
  page.text("(() => { window.fetch = async (url) => String(url).endsWith('/app-version')"
            " ? new Response(JSON.stringify({latest_version: '2.7.0'}), {status: 200, headers: {'Content-Type': 'application/json'}})"
            " : new Response('', {status: 404}); return 'ok'; })()");
  const char* const kRefusal =
      "[...document.querySelectorAll('[role=alertdialog] [role=alert] p')].map((p) => p.textContent).join('\\n')";
  const fs::path protected_file = program.parent_path() / "resources" / "notes.txt";
  fs::create_directories(protected_file.parent_path());
  std::ofstream(protected_file) << "notes of 2.6.0\n";
  const fs::path theirs = program.parent_path() / "lib" / "plugins-of-theirs";
  enum class Place { as_installed, protected_file, their_folder };
  const struct {
    const char* release;
    Place place;  // the file above gets chattr's +i first; or it loses it and their folder is made
    std::string says;
  } cases[] = {
      {"2.5.0", Place::as_installed,
       "No se pudo instalar la actualización. Prueba de nuevo o descárgala a mano.\n"
       "El paquete que llegó es la versión 2.5.0, que no es más nueva que la tuya (2.6.0); "
       "puede venir de un servidor desactualizado. Tu versión sigue como estaba."},
      {"2.6.0", Place::as_installed,
       "No se pudo instalar la actualización. Prueba de nuevo o descárgala a mano.\n"
       "El paquete que llegó es la versión 2.6.0, que no es más nueva que la tuya (2.6.0); "
       "puede venir de un servidor desactualizado. Tu versión sigue como estaba."},
      {"2.7.0", Place::protected_file,
       "No se pudo instalar la actualización. Prueba de nuevo o descárgala a mano.\n"
       "No se puede cambiar ni borrar «" + protected_file.string() + "»: el sistema lo protege con el atributo "
       "inmutable, así que la actualización no podría ponerse en su sitio; no se descargó nada. Pide a quien "
       "administra el equipo que se lo quite (chattr -i) o descarga la versión a mano. Tu versión sigue como estaba."},
      {"2.7.0", Place::their_folder,
       "No se pudo instalar la actualización. Prueba de nuevo o descárgala a mano.\n"
       "La carpeta «" + theirs.string() + "» pertenece a otro usuario de este equipo, así que la versión anterior no "
       "podría borrarse después; no se descargó nada. Pide a quien administra el equipo que la haga tuya o la borre, "
       "o descarga la versión a mano. Tu versión sigue como estaba."},
  };
  // The attribute goes again before the scratch folder does.
  struct Unprotect {
    fs::path file;
    ~Unprotect() {
      if (!file.empty()) (void)subprocess::run({"/usr/bin/chattr", "-i", file.string()});
    }
  } unprotect;
  std::vector<std::string> not_run;
  bool first = true;
  int checks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    if (c.place == Place::protected_file) {
      const auto set = subprocess::run({"/usr/bin/chattr", "+i", protected_file.string()});
      if (!set.ok()) {
        not_run.push_back("the protected file's: chattr +i is refused on this file system: " + set.err);
        continue;
      }
      unprotect.file = protected_file;
    } else if (c.place == Place::their_folder) {
      if (!unprotect.file.empty()) {
        ASSERT_TRUE(subprocess::run({"/usr/bin/chattr", "-i", protected_file.string()}).ok());
      }
      unprotect.file.clear();
      fs::create_directories(theirs);
      if (::chown(theirs.c_str(), 4343, 4343) != 0) {
        not_run.push_back("their folder's: only the superuser can give a folder to another user");
        continue;
      }
    }
    ++checks;
    const std::string package = std::string("release ") + c.release;
    {
      std::lock_guard lock(mu);
      manifest = manifest_text("2.7.0", service.base_url() + "/pkg.tar.gz",
                               patch_fixture::sign(key, package, false, patch_fixture::release_comment(c.release)));
    }
    if (first) {
      // Ajustes, Acerca de Zelto Key, Buscar actualización (a start-up
      // notice may take the window's place first: then again).
      ASSERT_TRUE(gui_harness::poll_until(
          [&] {
            if (page.click("button", "Buscar actualización")) return true;
            if (!page.click("button", "Acerca de Zelto Key")) page.click("button", "Ajustes");
            return false;
          },
          std::chrono::seconds(20)))
          << page.text("document.body.innerText");
      first = false;
    } else {
      ASSERT_TRUE(page.click("[role=alertdialog] button", "Reintentar"));
    }
    std::string seen;
    EXPECT_TRUE(page.wait_for(kRefusal, c.says, std::chrono::seconds(20), &seen)) << seen;
    EXPECT_EQ(page.text("document.querySelector('[role=alertdialog] h2')?.textContent"), "Zelto Key 2.7.0");
  }
  std::vector<std::string> asked;
  for (const auto& r : service.requests()) asked.push_back(r.path);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/app-update/latest.json"), checks);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "/pkg.tar.gz"), 0);
  EXPECT_TRUE(bytes_of(program) == old_program);
  EXPECT_EQ(gui_harness::read_text(protected_file), "notes of 2.6.0\n");
  page.screenshot("update-refused");
  EXPECT_EQ(page.close(), "") << gui_harness::read_text(log);
  if (!not_run.empty()) GTEST_SKIP() << "cases not run: " << ::testing::PrintToString(not_run);
}

}  // namespace
