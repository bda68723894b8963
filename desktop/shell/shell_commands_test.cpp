/*
 * Runs the commands by name through the dispatcher on a headless app, then checks the replies
 * together with what they left behind: the window log, the events, the session folders and the
 * diagnostics file. The readiness flag, the patch state and the analysis slot belong to the
 * process, not to the app object, so the fixture resets what one test could pass on to the next.
 * Session tests fill the slot directly instead of preparing an analysis.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>

#include "analysis/analysis_control.hpp"
#include "core/subprocess.hpp"
#include "shell/dispatcher.hpp"
#include "shell/headless_app.hpp"
#include "shell/shell_commands.hpp"
#include "support/scratch_dir.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// An unknown command fails the test but still gives back a failed reply, so the caller's own
// checks run on without reading an empty optional.
dispatcher::Reply call(app_handle::AppHandle& app, const std::string& name, const Json& args = Json::object()) {
  auto r = dispatcher::call(app, name, args);
  EXPECT_TRUE(r.has_value()) << name;
  return r.value_or(dispatcher::Reply{false, nullptr, "no such command"});
}

class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_commands::register_shell_commands();
    shell_commands::app_ready().store(false);
    shell_commands::reset_patch_state_for_tests();
    analysis_control::poison_for_tests(false);
  }
  // Undone here as well as in `SetUp`, so a fixed clock or a poisoned control does not reach tests
  // outside this fixture.
  void TearDown() override {
    analysis_control::set_clock_for_tests(nullptr);
    analysis_control::poison_for_tests(false);
  }
  // Declared before `app`, whose data folder lies inside it: members are destroyed in reverse
  // order, so the folder outlives the app.
  scratch_dir::ScratchDir tmp;
  headless_app::HeadlessApp app{tmp.path() / "data"};
};

TEST_F(ShellCommands, ReadinessHandshakeAndMainWindow) {
  EXPECT_EQ(call(app, "is_app_ready").value, false);
  EXPECT_TRUE(call(app, "signal_app_ready").value.is_null());
  EXPECT_EQ(call(app, "is_app_ready").value, true);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "splash");
  EXPECT_EQ(events[0].name, "app-ready");

  EXPECT_TRUE(call(app, "show_main_window").value.is_null());
  // The order matters as much as the set: focus has to come between always-on-top going on and
  // off.
  EXPECT_EQ(app.recording("main")->log, (std::vector<std::string>{"unminimize", "show", "maximize", "always_on_top_on",
                                                                   "set_focus", "always_on_top_off"}));
  EXPECT_TRUE(app.recording("splash")->closed);
  // With the splash already closed the main window is still brought forward.
  app.recording("main")->log.clear();
  const auto r = call(app, "show_main_window");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(app.recording("main")->log.size(), 6u);
  EXPECT_EQ(call(app, "signal_app_ready").ok, true);  // the event to a closed splash is dropped
}

TEST_F(ShellCommands, DistributionChannelAndStatus) {
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call(app, "get_distribution_channel").value, "direct");
  EXPECT_TRUE(call(app, "find_web_install").value.is_null());
  const auto r = call(app, "remove_web_install");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "not_store_channel");
  EXPECT_EQ(call(app, "get_connector_patch_status").value, (Json{{"active", nullptr}, {"last_result", "none"}}));
  shell_commands::set_last_patch_result("up_to_date");
  // The status call above has already read the slot; this shows that a later set still replaces
  // it.
  shell_commands::set_active_patch(service_hooks::ActivePatch{"p-7", 7});
  // Compared as text, which works because nlohmann::json keeps object keys sorted: "active" comes
  // before "last_result".
  EXPECT_EQ(call(app, "get_connector_patch_status").value.dump(),
            R"({"active":{"patch_id":"p-7","seq":7},"last_result":"up_to_date"})");
  // The engine layer answers the frozen engine's place in the resources, or
  // the build tree's engine program in a development build.
  const std::string cli = call(app, "get_cli_path").value.get<std::string>();
  EXPECT_TRUE(cli.ends_with("/zelto_cli")) << cli;
}

TEST_F(ShellCommands, DiscardPreparedSession) {
  const fs::path folder = tmp.path() / "data" / "analysis-sessions" / std::string(32, 'a');
  // Fills the slot and makes the folder together, so that each discard can be judged by its reply
  // and by whether the folder is gone.
  auto put_session = [&](std::int64_t expiry) {
    fs::create_directories(folder);
    analysis_control::with_slot([&](analysis_control::Slot& s) {
      s.session = analysis_control::Session{std::string(32, 'a'), folder, expiry};
    });
  };
  // With the clock held at 1'000'000, an expiry of 2'000'000 is still ahead and 999'999 has passed
  // by one.
  analysis_control::set_clock_for_tests([] { return std::int64_t{1'000'000}; });
  EXPECT_EQ(call(app, "discard_prepared_analysis", {{"sessionId", std::string(32, 'a')}}).error, "prepared_session_stale");
  put_session(2'000'000);
  // Capital letters make the id malformed, while 32 times "b" is well formed but names no prepared
  // session; the codes differ, and neither call may delete the folder.
  EXPECT_EQ(call(app, "discard_prepared_analysis", {{"sessionId", std::string(32, 'A')}}).error,
            "prepared_contract_invalid");
  EXPECT_EQ(call(app, "discard_prepared_analysis", {{"sessionId", std::string(32, 'b')}}).error, "prepared_session_stale");
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_EQ(call(app, "discard_prepared_analysis", {{"sessionId", std::string(32, 'a')}}).value, true);
  EXPECT_FALSE(fs::exists(folder));
  // One millisecond past the expiry: discarded and refused.
  put_session(999'999);
  EXPECT_EQ(call(app, "discard_prepared_analysis", {{"sessionId", std::string(32, 'a')}}).error,
            "prepared_session_expired");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(call(app, "cancel_analysis").value, false);
  // From here the control is unusable; both commands must answer with its code as a failed reply
  // instead of letting the exception out.
  analysis_control::poison_for_tests(true);
  EXPECT_EQ(call(app, "cancel_analysis").error, "analysis_control_unavailable");
  EXPECT_EQ(call(app, "discard_prepared_analysis", {{"sessionId", std::string(32, 'a')}}).error,
            "analysis_control_unavailable");
}

TEST_F(ShellCommands, CancelStopsTheChildGroupAndDeletesTheSession) {
  const fs::path folder = tmp.path() / "data" / "analysis-sessions" / std::string(32, 'c');
  fs::create_directories(folder);
  // An engine stand-in that leads its group and has a child of its own.
  const pid_t pid = subprocess::spawn({{"/bin/sh", "-c", "sleep 30 & exec sleep 30"}, {}, true});
  analysis_control::with_slot([&](analysis_control::Slot& s) {
    s.session = analysis_control::Session{std::string(32, 'c'), folder, std::nullopt};
    s.child = child_handle::ChildHandle(pid);
  });
  // True because there was something to cancel; the same command on an empty slot answers false.
  EXPECT_EQ(call(app, "cancel_analysis").value, true);
  int status = 0;
  // The test reaps the child itself. Had the cancel already done so, waitpid would return -1 and
  // not the pid.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Any fatal signal passes, but a normal exit, such as the sleep running out, does not.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(folder));
  bool cancelled = false;
  // Copied out inside `with_slot`, so the flag is read only while the slot is held.
  analysis_control::with_slot([&](analysis_control::Slot& s) { cancelled = s.cancelled; });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(call(app, "cancel_analysis").value, false);
  // The diagnostics event was recorded for both calls.
  std::ifstream log(tmp.path() / "data" / "diagnostics" / "zelto-key-diagnostics.jsonl");
  std::string line;
  int seen = 0;
  while (std::getline(log, line)) seen += line.find("analysis_cancel_requested") != std::string::npos;
  // Two, although the second cancel found nothing to stop: the event is written before the outcome
  // is known. The scratch folder is this test's own, so no other test adds lines.
  EXPECT_EQ(seen, 2);
}

}  // namespace
