/*
 * Drives the preview and the sending against a loopback HTTP server and checks both the posted
 * text and the way answers become references or errors. The fixture owns a scratch directory and
 * builds a context that points at the server of the running test. A fixed stub stands in for the
 * system report, so whole JSON texts can be compared.
 */
#include "support/feedback.hpp"

#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/recent_jobs.hpp"
#include "support/scratch_dir.hpp"
#include "support/support_errors.hpp"

namespace {

using loopback_server::LoopbackServer;
using loopback_server::Reply;
using loopback_server::Request;
using nlohmann::json;

class Feedback : public ::testing::Test {
 protected:
  feedback::Context context(const LoopbackServer& server) {
    feedback::Context c;
    c.email = "ana@example.com";
    c.dj_name = "DJ Ana";
    c.device_fp = "fp-9";
    c.endpoint.base_url = server.base_url();
    c.collect_report = [](const std::filesystem::path&) { return json{{"v", 1}}; };
    return c;
  }
  // Gives the error text of a send without attachment. The "<no error>" result makes an unexpected
  // success show up in the comparison.
  std::string send_error(const LoopbackServer& server, std::string_view type = "bug") {
    try {
      feedback::send_feedback(dir.path(), type, "hola", false, context(server));
    } catch (const feedback::FeedbackError& e) {
      return e.what();
    }
    return "<no error>";
  }
  scratch_dir::ScratchDir dir;
};

TEST_F(Feedback, PreviewAndRequestBody) {
  LoopbackServer server([](const Request&) { return Reply{200, R"({"reference":"  AB12CD34 "})"}; });
  // Comparing the dumped text pins the key order and shows that both keys stay present as null.
  EXPECT_EQ(feedback::feedback_preview(dir.path(), false, context(server)).dump(),
            R"({"recent_errors":null,"system_report":null})");
  EXPECT_EQ(feedback::feedback_preview(dir.path(), true, context(server)).dump(),
            R"({"recent_errors":null,"system_report":{"v":1}})");

  // Lines joined with line feeds, then the last 2,000 characters.
  for (int i = 0; i < 25; ++i) support_errors::record_support_error(dir.path(), "analysis", std::string(100, 'a' + i % 26));
  const auto preview = feedback::feedback_preview(dir.path(), true, context(server));
  const std::string recent = preview["recent_errors"].get<std::string>();
  // 25 details of 100 characters exceed the limit, so the text is cut to exactly 2,000.
  EXPECT_EQ(recent.size(), 2'000u);
  // The last record is made of 'a' + 24 = 'y', so this ending shows that the cut removes the
  // oldest text.
  EXPECT_TRUE(recent.ends_with(std::string(100, 'y')));

  const json ok = feedback::send_feedback(dir.path(), "help", " two  spaces ", true, context(server));
  EXPECT_EQ(ok, (json{{"reference", "AB12CD34"}}));
  // The previews above posted nothing; only the send reached the server.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.path, "/feedback");
  EXPECT_EQ(req.headers.at("accept"), "application/json");
  // rfind with position 0 is a prefix test. The raw text is compared because parsing would hide
  // the key order and the untouched spaces in the message.
  EXPECT_EQ(req.body.rfind(R"({"email":"ana@example.com","dj_name":"DJ Ana","device_fp":"fp-9","type":"help",)"
                           R"("message":" two  spaces ","app_version":"2.6.0","os":"macos","recent_errors":")",
                           0),
            0u)
      << req.body;
  EXPECT_TRUE(req.body.ends_with(R"(","system_report":{"v":1}})"));

  feedback::send_feedback(dir.path(), "suggestion", "hola", false, context(server));
  // Index 1 is the second post. Without an attachment the keys are absent rather than null, unlike
  // in the preview.
  const json plain = json::parse(server.requests()[1].body);
  EXPECT_FALSE(plain.contains("recent_errors"));
  EXPECT_FALSE(plain.contains("system_report"));
}

TEST_F(Feedback, AnswersAndErrors) {
  struct Row {
    int status;
    std::string body;
    std::string outcome;  // the reference (or "null") or "error: ..."
  };
  // A 2xx answer counts as sent even when its reference is unusable: 40 characters exceed the
  // limit of 32, and "_" and "É" are outside the allowed set. Other statuses give the service's
  // text or "unknown".
  const Row rows[] = {
      {201, R"({"reference":")" + std::string(40, 'A') + R"("})", "null"},
      {200, R"({"reference":"AB_12"})", "null"},
      {200, R"({"reference":"\u00c9T\u00c9"})", "null"},
      {200, "", "null"},
      {200, "<html>", "null"},
      {429, R"({"error":"rate_limited"})", "error: rate_limited"},
      {500, "<html><body>oops</body></html>", "error: unknown"},
      {400, R"({"error":""})", "error: unknown"},
      {400, R"({"error":null})", "error: unknown"},
      // Text only: markup, controls and direction overrides are taken out.
      {400, R"({"error":"<a href=\"x\">Too</a>\n many\u202e requests"})", "error: Too many requests"},
      {400, R"({"error":")" + std::string(300, 'e') + R"("})", "error: " + std::string(200, 'e')},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    // Each row gets its own server; the handler refers to the row, which outlives it.
    LoopbackServer server([&](const Request&) { return Reply{r.status, r.body}; });
    std::string outcome;
    try {
      const json result = feedback::send_feedback(dir.path(), "bug", "hola", false, context(server));
      outcome = result["reference"].is_null() ? "null" : result["reference"].get<std::string>();
    } catch (const feedback::FeedbackError& e) {
      outcome = std::string("error: ") + e.what();
    }
    EXPECT_EQ(outcome, r.outcome);
  }

  LoopbackServer server([](const Request&) { return Reply{200, "{}"}; });
  EXPECT_EQ(send_error(server, "Bug"), "invalid_type");
  EXPECT_EQ(send_error(server, "bug "), "invalid_type");
  // A refused type never reaches the network.
  EXPECT_TRUE(server.requests().empty());
  std::string closed;
  {
    LoopbackServer gone([](const Request&) { return Reply{200, "{}"}; });
    // The server ends with this block, so its address is left with nothing listening.
    closed = gone.base_url();
  }
  feedback::Context c = context(server);
  c.endpoint.base_url = closed;
  // The inner catch checks the text and rethrows, since EXPECT_THROW has to see the exception
  // itself.
  EXPECT_THROW(
      {
        try {
          feedback::send_feedback(dir.path(), "bug", "x", false, c);
        } catch (const feedback::FeedbackError& e) {
          EXPECT_STREQ(e.what(), "network");
          throw;
        }
      },
      feedback::FeedbackError);
}

}  // namespace
