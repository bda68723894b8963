/*
 * Drives the support commands by name through the dispatcher, as the front end does, with a
 * headless application whose data folder lies in a scratch directory. Registration runs before
 * each test, and replies are checked together with the files the commands leave behind. Refusals
 * are covered beside successes, so a command that is missing can be told from one that ran and
 * said no.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/dispatcher.hpp"
#include "shell/headless_app.hpp"
#include "support/recent_jobs.hpp"
#include "support/scratch_dir.hpp"
#include "support/support_commands.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// An unknown name yields no reply at all, which fails the test here; the substitute reply lets the
// caller's own checks go on instead of reading an empty optional.
dispatcher::Reply call(app_handle::AppHandle& app, const std::string& name, const Json& args = Json::object()) {
  auto r = dispatcher::call(app, name, args);
  EXPECT_TRUE(r.has_value()) << name;
  return r.value_or(dispatcher::Reply{false, nullptr, "no such command"});
}

class SupportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The job state outlives a single test, so it is cleared on both sides: a failure recorded by
    // one test must not show up as the last failed job of another.
    recent_jobs::reset_state_for_tests();
    support_commands::register_support_commands();
  }
  void TearDown() override { recent_jobs::reset_state_for_tests(); }
  // Must stay above `app`, whose initialiser uses tmp.path(). Members are destroyed in reverse
  // order, so the application also goes before the folder.
  scratch_dir::ScratchDir tmp;
  headless_app::HeadlessApp app{tmp.path() / "data"};
};

TEST_F(SupportCommands, ConsentsRoundTripThroughTheDispatcher) {
  EXPECT_TRUE(call(app, "get_telemetry_consent").value.is_null());  // unset until the user answers
  EXPECT_TRUE(call(app, "set_telemetry_consent", {{"enabled", true}}).ok);
  EXPECT_TRUE(call(app, "set_diagnostics_consent", {{"enabled", false}}).ok);
  const auto t = call(app, "get_telemetry_consent");
  const auto d = call(app, "get_diagnostics_consent");
  ASSERT_TRUE(t.ok) << t.error;
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(t.value, true);
  EXPECT_EQ(d.value, false);
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "telemetry.enc"));
}

TEST_F(SupportCommands, DiagnosticsEventsStatusAndExport) {
  // An event outside the whitelist is refused and nothing is logged.
  const auto refused = call(app, "write_diagnostic_event", {{"category", "mcp"}, {"event", "x"}});
  EXPECT_FALSE(refused.ok);
  // The error must be the command's own refusal and not the dispatcher's text for an unavailable
  // command, which would also give ok == false.
  EXPECT_NE(refused.error, dispatcher::not_available_text("write_diagnostic_event"));
  const fs::path log = tmp.path() / "data" / "diagnostics" / "zelto-key-diagnostics.jsonl";
  EXPECT_FALSE(fs::exists(log));

  const auto ok = call(app, "write_diagnostic_event",
                       {{"category", "analysis"}, {"event", "analysis_cancel_requested"}, {"details", {{"had_child", false}}}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.value.is_null());
  std::ifstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("analysis_cancel_requested"), std::string::npos) << line;

  const auto info = call(app, "get_diagnostics_info");
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.value.at("log_exists"), true);
  // Compared with the real file size, which holds because nothing is logged between the two reads.
  EXPECT_EQ(info.value.at("log_size_bytes"), fs::file_size(log));

  const fs::path target = tmp.path() / "out";
  fs::create_directories(target);
  const auto exported = call(app, "export_diagnostics", {{"targetFolder", target.string()}});
  ASSERT_TRUE(exported.ok) << exported.error;
  const fs::path written = exported.value.at("path").get<std::string>();
  EXPECT_EQ(written.parent_path(), target);
  EXPECT_TRUE(fs::is_regular_file(written));
}

TEST_F(SupportCommands, FailedJobCodeAndFeedback) {
  EXPECT_TRUE(call(app, "last_failed_job_code", {{"kind", "analysis"}}).value.is_null());
  const auto preview = call(app, "feedback_preview", {{"attachSystemReport", false}});
  ASSERT_TRUE(preview.ok) << preview.error;
  // Without the attachment both keys are still present, as null. The extra parentheses keep the
  // commas of the braces from splitting the macro's arguments.
  EXPECT_EQ(preview.value, (Json{{"recent_errors", nullptr}, {"system_report", nullptr}}));
  // A type the service does not know is refused before anything is sent.
  const auto sent = call(app, "send_feedback", {{"feedbackType", "praise"}, {"message", "hola"}});
  EXPECT_FALSE(sent.ok);
  EXPECT_EQ(sent.error, "invalid_type");
}

}  // namespace
