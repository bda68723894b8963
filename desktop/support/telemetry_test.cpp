/*
 * Runs the telemetry upload against a loopback HTTP server and checks the request, what is left in
 * the sealed queue and the reported delivery status; the last test drives the background task with
 * a replaced wait. The usual path is seed, flush, then state and delivery_status. The clock and
 * the upload module's state are shared by the whole process, so the fixture resets both around
 * each test. An empty result from flush means no error for the caller, not that anything was
 * delivered.
 */
#include "support/telemetry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/consent.hpp"
#include "support/loopback_server.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"
#include "support/telemetry_state.hpp"

namespace {

using nlohmann::json;
using telemetry_state::Consent;
using telemetry_state::QueuedEvent;
using telemetry_state::TelemetryState;
using loopback_server::LoopbackServer;
using loopback_server::Reply;
using loopback_server::Request;

constexpr std::uint64_t kNow = 1'750'000'000'000;
// Atomic because the overlap test flushes and queues events from several threads, which all read
// this clock.
std::atomic<std::uint64_t> g_now{kNow};
std::uint64_t fake_clock() { return g_now.load(); }

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = kNow;
    // With a fixed clock, event timestamps and the attempt time can be compared exactly with kNow.
    telemetry_state::set_clock_for_tests(&fake_clock);
    telemetry::reset_for_tests();
  }
  void TearDown() override {
    // Takes the fake clock out again, so that later tests in the same process do not run on it.
    telemetry_state::set_clock_for_tests(nullptr);
    telemetry::reset_for_tests();
  }

  // A record with `diag` diagnostic and `usage` usage events of one version.
  void seed(Consent consent, bool diagnostics, int diag, int usage) {
    // Starts from the stored record, so a second call in one test adds events to those still
    // queued and goes on with their numbers. The consent values are replaced.
    TelemetryState s = telemetry_state::load_telemetry_state(app());
    s.consent = consent;
    s.diagnostics_enabled = diagnostics;
    for (int i = 0; i < diag; ++i) {
      auto e = telemetry_state::make_event(s, "diagnostic", "app_started", json::object());
      // The numbers are set here from the running total, so the first diagnostic event gets 1.
      // Usage events below count separately.
      e.seq = ++s.diagnostic_events_total;
      s.diagnostic_events.push_back(e);
    }
    for (int i = 0; i < usage; ++i) {
      auto e = telemetry_state::make_event(s, "usage", "export_started", json{{"format", "m3u8"}});
      e.seq = ++s.events_total;
      s.events.push_back(e);
    }
    telemetry_state::save_telemetry_state(app(), s);
  }

  TelemetryState state() { return telemetry_state::load_telemetry_state(app()); }
  std::string sealed() { return *private_files::read_file(app() / "telemetry.enc"); }

  // The default identity has all three parts filled in, so a test can see which of them are held
  // back.
  std::optional<std::string> flush(const LoopbackServer& server, telemetry::Identity id = {"ana@example.com", "DJ Ana", "fp-1"}) {
    return telemetry::flush_telemetry(app(), id, service_http::Endpoint{server.base_url()});
  }

  const std::filesystem::path& app() const { return dir_->path(); }
  // Held by pointer so that a test can swap in a new empty directory halfway, as the receipt table
  // does for each row.
  std::unique_ptr<scratch_dir::ScratchDir> dir_ = std::make_unique<scratch_dir::ScratchDir>();
};

// A receipt without id lists, which acknowledges the whole batch.
Reply ok_only(const Request&) { return {200, R"({"ok":true})"}; }

TEST_F(Telemetry, SixtyDiagnosticAndTenUsageEventsGoOutAsOneBatchOfFifty) {
  seed(Consent::Granted, true, 60, 10);
  const auto before = state();
  LoopbackServer server(ok_only);
  EXPECT_FALSE(flush(server).has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/telemetry");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  const json body = json::parse(requests[0].body);
  // A batch holds at most 50 events. The 60 diagnostic events fill it alone, so no usage event
  // goes along.
  ASSERT_EQ(body["events"].size(), 50u);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(body["events"][i]["event_type"], "diagnostic");
    // The batch takes the oldest events first, in queue order.
    EXPECT_EQ(body["events"][i]["id"], before.diagnostic_events[i].event_id);
  }
  EXPECT_EQ(body["app_version"], "2.6.0");
  EXPECT_EQ(body["platform"], "macos");
  // Both totals travel with the batch, even though it has no usage event in it.
  EXPECT_EQ(body["events_total"], 10);
  EXPECT_EQ(body["diagnostic_events_total"], 60);
  // Keys of the request and of each event in their fixed order.
  EXPECT_EQ(requests[0].body.rfind(R"({"email":"ana@example.com","dj_name":"DJ Ana","device_fingerprint":"fp-1",)"
                                   R"("app_version":"2.6.0","platform":"macos","events_total":10,)", 0), 0u);
  // Compared as text because json::parse into nlohmann::json sorts the keys and would hide their
  // order on the wire.
  EXPECT_NE(requests[0].body.find(R"({"id":")" + before.diagnostic_events[0].event_id +
                                  R"(","seq":1,"event_type":"diagnostic","event_name":"app_started","timestamp_unix_ms":)" +
                                  std::to_string(kNow) + R"(,"details":{},"analytics_id":")"),
            std::string::npos);

  const auto after = state();
  ASSERT_EQ(after.diagnostic_events.size(), 10u);
  // 60 queued less 50 acknowledged leaves 10, and the first one left is number 51.
  EXPECT_EQ(after.diagnostic_events[0].seq, 51u);
  EXPECT_EQ(after.diagnostic_flushed_seq, 50u);
  EXPECT_EQ(after.events.size(), 10u);
  const auto status = telemetry::delivery_status();
  EXPECT_EQ(status.status, "delivered");
  EXPECT_EQ(status.acknowledged, 50u);
  EXPECT_EQ(status.http_status, 200);
  EXPECT_EQ(status.attempted_at_unix_ms, kNow);
}

TEST_F(Telemetry, UsagePartFillsWhatTheDiagnosticPartLeaves) {
  seed(Consent::Granted, true, 20, 40);
  LoopbackServer server(ok_only);
  ASSERT_FALSE(flush(server));
  const json body = json::parse(server.requests().at(0).body);
  // The 20 diagnostic events leave room for 30 of the 40 usage events. Usage comes first in the
  // body, at 0 to 29, and diagnostics follow at 30 to 49.
  ASSERT_EQ(body["events"].size(), 50u);
  EXPECT_EQ(body["events"][0]["event_type"], "usage");
  EXPECT_EQ(body["events"][29]["event_type"], "usage");
  EXPECT_EQ(body["events"][30]["event_type"], "diagnostic");
  const auto after = state();
  EXPECT_EQ(after.events.size(), 10u);
  EXPECT_TRUE(after.diagnostic_events.empty());
  // Numbers 1 to 30 were sent, so the ten usage events still queued are 31 to 40.
  EXPECT_EQ(after.flushed_seq, 30u);
}

TEST_F(Telemetry, WithoutConsentNothingLeavesTheProcess) {
  seed(Consent::Unset, false, 0, 0);
  {
    // Usage events are not even queued, diagnostic events neither.
    ASSERT_FALSE(telemetry_state::record_usage_event(app(), "usage", "export_started", json::object()));
    telemetry_state::queue_diagnostic_event(app(), "app_started", json::object());
  }
  LoopbackServer server(ok_only);
  EXPECT_FALSE(flush(server));
  EXPECT_TRUE(server.requests().empty());
  // With nothing to send, flush returns before it records an attempt, so the status keeps its
  // initial value.
  EXPECT_EQ(telemetry::delivery_status().status, "not_attempted");

  // Events queued before a consent was withdrawn do not leave either.
  seed(Consent::Granted, true, 3, 3);
  // Both consents are withdrawn after seeding, so the events were queued while sending them was
  // still allowed.
  consent::set_telemetry_consent(app(), false);
  consent::set_diagnostics_consent(app(), false);
  EXPECT_FALSE(flush(server));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Telemetry, IdentityTravelsOnlyAfterExplicitConsent) {
  seed(Consent::Unset, true, 2, 0);  // diagnostics on by default, usage never answered
  LoopbackServer server(ok_only);
  ASSERT_FALSE(flush(server));
  json body = json::parse(server.requests().at(0).body);
  // The fields stay in the request as empty strings; they are not left out. Diagnostics alone are
  // enough to send the fingerprint.
  EXPECT_EQ(body["email"], "");
  EXPECT_EQ(body["dj_name"], "");
  EXPECT_EQ(body["device_fingerprint"], "fp-1");

  consent::set_telemetry_consent(app(), true);
  // The first flush emptied the queue, so without a new event there would be no second request to
  // look at.
  telemetry_state::queue_diagnostic_event(app(), "app_started", json::object());
  ASSERT_FALSE(flush(server));
  body = json::parse(server.requests().at(1).body);
  EXPECT_EQ(body["email"], "ana@example.com");
  EXPECT_EQ(body["dj_name"], "DJ Ana");
}

TEST_F(Telemetry, AgeLimitAndNoRewriteWhenNothingChanged) {
  seed(Consent::Granted, true, 3, 0);
  {
    auto s = state();
    s.diagnostic_events[0].timestamp_unix_ms = kNow - telemetry::kAgeLimitMs;      // exactly 7 days: dropped
    s.diagnostic_events[1].timestamp_unix_ms = kNow - telemetry::kAgeLimitMs + 1;  // a ms younger: kept
    s.diagnostic_events[2].timestamp_unix_ms = kNow + 5'000;                       // in the future: kept
    // The return value tells whether anything was removed. It works on this local copy, so the
    // stored record stays as seeded.
    EXPECT_TRUE(telemetry::prune_expired_events(s, kNow));
    ASSERT_EQ(s.diagnostic_events.size(), 2u);
    EXPECT_EQ(s.diagnostic_events[0].seq, 2u);
    // A second pass finds nothing more to drop and reports false, the case in which a rewrite is
    // not needed.
    EXPECT_FALSE(telemetry::prune_expired_events(s, kNow));
  }
  // Nothing to prune and nothing to send: the sealed file stays byte for byte.
  seed(Consent::Denied, false, 0, 0);
  // A rewrite would change the bytes even with equal content, because each write has its own
  // nonce.
  const std::string before = sealed();
  LoopbackServer server(ok_only);
  ASSERT_FALSE(flush(server));
  EXPECT_EQ(sealed(), before);
  // A failed upload with nothing expired does not touch the file either.
  seed(Consent::Granted, true, 1, 0);
  const std::string queued = sealed();
  LoopbackServer failing([](const Request&) { return Reply{503, "busy"}; });
  // An HTTP failure is not an error for the caller; only the delivery status shows it, and the
  // queue is kept for a later try.
  ASSERT_FALSE(flush(failing));
  EXPECT_EQ(sealed(), queued);
  EXPECT_EQ(telemetry::delivery_status().status, "http_error");
  EXPECT_EQ(telemetry::delivery_status().http_status, 503);
}

TEST_F(Telemetry, ReceiptsDecideWhatIsRemoved) {
  struct Row {
    const char* name;
    int status;
    std::string body;  // "$A", "$B" stand for the ids of the first two events
    const char* outcome;
    std::optional<std::string> error;
    std::size_t left;  // of three queued usage events
    std::uint64_t acknowledged;
    std::uint64_t rejected;
  };
  // Without id lists, "ok" removes the whole batch; once lists are given, only the named events
  // go. In the third row "$A" and "$B" are both settled, hence acknowledged 2 and one event left.
  // "nope" matches no event and removes nothing, but it still counts towards rejected 2. A body
  // that breaks the receipt format removes nothing, and with status 500 the "ok" in the body has
  // no effect.
  const Row rows[] = {
      {"ok only", 200, R"({"ok":true})", "delivered", std::nullopt, 0, 3, 0},
      {"two empty lists", 200, R"({"ok":true,"accepted_ids":[],"rejected_ids":[]})", "delivered", std::nullopt, 3, 0, 0},
      {"accepted and rejected", 200, R"({"ok":true,"accepted_ids":["$A"],"rejected_ids":["$B","nope"]})", "delivered",
       std::nullopt, 1, 2, 2},
      {"ok false", 200, R"({"ok":false})", "missing_receipt", "telemetry_missing_receipt", 3, 0, 0},
      {"empty object", 200, "{}", "missing_receipt", "telemetry_missing_receipt", 3, 0, 0},
      {"rejected null", 200, R"({"ok":true,"rejected_ids":null})", "invalid_receipt", "telemetry_invalid_receipt", 3, 0, 0},
      {"empty body", 200, "", "invalid_receipt", "telemetry_invalid_receipt", 3, 0, 0},
      {"ok as text", 200, R"({"ok":"true"})", "invalid_receipt", "telemetry_invalid_receipt", 3, 0, 0},
      {"ok twice", 200, R"({"ok":true,"ok":true})", "invalid_receipt", "telemetry_invalid_receipt", 3, 0, 0},
      {"trailing text", 200, R"({"ok":true} x)", "invalid_receipt", "telemetry_invalid_receipt", 3, 0, 0},
      {"http error", 500, R"({"ok":true})", "http_error", std::nullopt, 3, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows need a new directory and a reset, because seed would otherwise add to the events that
    // the row before left queued.
    dir_ = std::make_unique<scratch_dir::ScratchDir>();
    telemetry::reset_for_tests();
    seed(Consent::Granted, false, 0, 3);
    const auto before = state();
    std::string body = r.body;
    // Puts the real event ids, known only after seeding, in place of the two-character marks.
    for (auto [mark, id] : {std::pair{"$A", before.events[0].event_id}, std::pair{"$B", before.events[1].event_id}})
      if (auto p = body.find(mark); p != std::string::npos) body.replace(p, 2, id);
    LoopbackServer server([&](const Request&) { return Reply{r.status, body}; });
    EXPECT_EQ(flush(server), r.error);
    const auto after = state();
    EXPECT_EQ(after.events.size(), r.left);
    const auto status = telemetry::delivery_status();
    EXPECT_EQ(status.status, r.outcome);
    EXPECT_EQ(status.acknowledged, r.acknowledged);
    EXPECT_EQ(status.rejected, r.rejected);
    if (std::string(r.name) == "accepted and rejected") {
      // The first two events are settled, so the third is the one left and the flushed number is
      // 2.
      EXPECT_EQ(after.events[0].event_id, before.events[2].event_id);
      EXPECT_EQ(after.flushed_seq, 2u);
    }
  }
}

TEST_F(Telemetry, ServerSwitchOffAndNetworkFailure) {
  seed(Consent::Granted, true, 2, 0);
  LoopbackServer server([](const Request&) { return Reply{200, R"({"ok":true,"telemetry_disabled":true})"}; });
  ASSERT_FALSE(flush(server));
  EXPECT_EQ(telemetry::delivery_status().status, "server_disabled");
  // A switched-off server acknowledges nothing, so both events stay queued.
  EXPECT_EQ(state().diagnostic_events.size(), 2u);
  ASSERT_FALSE(flush(server));  // switched off for the rest of the run
  // Still one request: the second flush returned without contacting the server.
  EXPECT_EQ(server.requests().size(), 1u);

  // Clears the remembered switch-off; without this the next flush would not try to connect.
  telemetry::reset_for_tests();
  // The address outlives the server in the inner block, which gives a well-formed URL with no
  // listener behind it.
  std::string closed_url;
  {
    LoopbackServer gone(ok_only);
    closed_url = gone.base_url();
  }  // nothing listens there any more
  EXPECT_FALSE(telemetry::flush_telemetry(app(), {}, service_http::Endpoint{closed_url}));
  EXPECT_EQ(telemetry::delivery_status().status, "network_error");
  // No response arrived, so there is no status code to report.
  EXPECT_FALSE(telemetry::delivery_status().http_status.has_value());

  // A plain-HTTP address off this machine is refused before anything is sent.
  const auto err = telemetry::flush_telemetry(app(), {}, service_http::Endpoint{"http://example.com"});
  // Unlike a failed connection, a refused address comes back to the caller as an error.
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("http client: ", 0), 0u);
}

TEST_F(Telemetry, OverlappingCallsSendOnceAndLateEventsSurvive) {
  seed(Consent::Granted, true, 2, 0);
  // Holds the handler's reply back, so that the first upload is surely still running when the
  // second flush is called.
  std::atomic<bool> release{false};
  LoopbackServer server([&](const Request&) {
    // An event queued while the request is under way.
    telemetry_state::queue_diagnostic_event(app(), "app_started", json::object());
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Reply{200, R"({"ok":true})"};
  });
  std::thread first([&] { EXPECT_FALSE(flush(server)); });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // If this call waited for the first upload, `release` would never be set and the test would
  // hang.
  EXPECT_FALSE(flush(server));  // returns at once: another upload runs
  release = true;
  first.join();
  EXPECT_EQ(server.requests().size(), 1u);
  const auto after = state();
  // The batch held numbers 1 and 2. Event 3 was queued after it had been put together, so the
  // receipt must not remove it although it names no ids.
  ASSERT_EQ(after.diagnostic_events.size(), 1u);
  EXPECT_EQ(after.diagnostic_events[0].seq, 3u);
}

TEST(TelemetryTask, WaitsFiveSecondsThenSixtyFiveAfterEachCall) {
  std::vector<std::chrono::milliseconds> waits;
  std::atomic<int> calls{0};
  // Guards `waits`, which the task's wait function fills while the test thread reads it.
  std::mutex m;
  // The first function stands in for the upload. The second replaces the real sleep: it notes the
  // duration and returns at once, so the test does not take minutes.
  telemetry::TelemetryTask task([&] { ++calls; },
                                [&](std::chrono::milliseconds d, const std::atomic<bool>& stop) {
                                  {
                                    std::lock_guard<std::mutex> lock(m);
                                    waits.push_back(d);
                                  }
                                  // After the third call the wait blocks until stop, which keeps a
                                  // fourth call from happening and makes the count of 3 exact.
                                  while (calls.load() >= 3 && !stop.load())
                                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                });
  while (calls.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Stop comes before the lock is taken, because the wait function needs the same mutex to get
  // through.
  task.stop();
  std::lock_guard<std::mutex> lock(m);
  // A fourth wait may or may not have been noted before the stop, so the check asks for at least
  // three.
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], std::chrono::milliseconds(5'000));
  EXPECT_EQ(waits[1], std::chrono::milliseconds(65'000));
  EXPECT_EQ(waits[2], std::chrono::milliseconds(65'000));
  EXPECT_EQ(calls.load(), 3);
}

}  // namespace
