/*
 * Exercises the sealed telemetry record through real files: consent changes, queueing, the
 * encrypted format, the accepted plaintext layouts and the recovery from a bad key. Tests act
 * through the consent calls or the telemetry_state functions, then read back a snapshot or the raw
 * bytes on disk. A test that touches files makes its own scratch directory, so no record passes
 * from one test to another. Inside a test the order of steps matters, because sequence numbers and
 * totals carry on from step to step.
 */
#include "support/telemetry_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "support/consent.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

using nlohmann::json;
using telemetry_state::Consent;
using telemetry_state::TelemetryError;
using telemetry_state::TelemetryState;

// Keeps only the permission bits, so the result compares directly with values such as 0600. A
// failed stat is reported but does not stop the test; the zeroed struct then yields 0, which no
// check here expects.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Turns the outcome of `f` into text, so that a missing error shows up as an ordinary mismatch
// with the marker string. Only TelemetryError is caught; another exception type escapes and fails
// the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const TelemetryError& e) {
    return e.what();
  }
  return "<no error>";
}

// Matches on the start of the name only, because the part after ".bad-" is not fixed for the
// tests.
std::vector<std::filesystem::path> moved_aside(const std::filesystem::path& dir, const std::string& stem) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(stem + ".bad-", 0) == 0) out.push_back(e.path());
  return out;
}

TEST(TelemetryState, FreshInstallationAndConsentCommands) {
  scratch_dir::ScratchDir dir;
  // These two reads are the only calls before the file checks below, so reading a consent must
  // itself create the key and the sealed record. Unanswered usage consent reads as null, while
  // diagnostics start out on.
  EXPECT_EQ(consent::get_telemetry_consent(dir.path()), json(nullptr));
  EXPECT_EQ(consent::get_diagnostics_consent(dir.path()), json(true));
  const auto key = dir.path() / "device_key.bin";
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "telemetry.enc"), 0600u);
  // No temporary file is left beside them.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();

  // Unset consent: usage events are not queued and the file is not rewritten.
  const std::string sealed = *private_files::read_file(dir.path() / "telemetry.enc");
  // The result is an optional error, so false means "no error" and does not tell whether an event
  // was queued.
  EXPECT_FALSE(telemetry_state::record_usage_event(dir.path(), "usage", "analyze_completed", json::object()));
  // Each write takes a new nonce, so equal bytes prove that no write took place, not merely that
  // the content stayed the same.
  EXPECT_EQ(*private_files::read_file(dir.path() / "telemetry.enc"), sealed);

  // Withdrawing usage consent empties its queue only; numbering goes on.
  consent::set_telemetry_consent(dir.path(), true);
  for (int i = 0; i < 12; ++i)
    ASSERT_FALSE(telemetry_state::record_usage_event(dir.path(), "usage", "export_started",
                                                    json{{"format", "m3u8"}, {"path", "/home/ana/x.m3u8"}}));
  // A second queue with its own counter, to show later that withdrawing one consent leaves the
  // other queue alone.
  for (int i = 0; i < 3; ++i) telemetry_state::queue_diagnostic_event(dir.path(), "app_started", json::object());
  auto s = telemetry_state::snapshot_telemetry_state(dir.path());
  ASSERT_EQ(s.events.size(), 12u);
  EXPECT_EQ(s.events[0].seq, 1u);
  EXPECT_EQ(s.events[0].details["path"], "[redacted]");
  EXPECT_EQ(s.events[0].anonymous_id, s.analytics_id);
  consent::set_telemetry_consent(dir.path(), false);
  s = telemetry_state::snapshot_telemetry_state(dir.path());
  EXPECT_EQ(s.consent, Consent::Denied);
  EXPECT_TRUE(s.events.empty());
  // The total counts the events numbered so far, not those still queued, so it stays at 12 with an
  // empty queue.
  EXPECT_EQ(s.events_total, 12u);
  EXPECT_EQ(s.diagnostic_events.size(), 3u);
  consent::set_telemetry_consent(dir.path(), true);
  // The "error" kind shares the usage queue and its numbering: twelve events came before, so this
  // one gets 13.
  ASSERT_FALSE(telemetry_state::record_usage_event(dir.path(), "error", "generate_failed", json::object()));
  s = telemetry_state::snapshot_telemetry_state(dir.path());
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].seq, 13u);

  // The mirror case: the three diagnostic events go, while event 13 and the granted usage consent
  // stay.
  consent::set_diagnostics_consent(dir.path(), false);
  s = telemetry_state::snapshot_telemetry_state(dir.path());
  EXPECT_FALSE(s.diagnostics_enabled);
  EXPECT_TRUE(s.diagnostic_events.empty());
  EXPECT_EQ(s.diagnostic_events_total, 3u);
  EXPECT_EQ(s.events.size(), 1u);
  EXPECT_EQ(consent::get_telemetry_consent(dir.path()), json(true));
}

TEST(TelemetryState, QueueKeepsTheNewestFiveHundred) {
  scratch_dir::ScratchDir dir;
  TelemetryState s = telemetry_state::load_telemetry_state(dir.path());
  s.consent = Consent::Granted;
  for (int i = 0; i < 500; ++i) {
    // The queue is filled in memory and saved once, which spares 500 encrypted writes.
    auto e = telemetry_state::make_event(s, "usage", "analyze_completed", json::object());
    // The increment comes first, so the events get 1 to 500 and the total equals the last number
    // given out.
    e.seq = ++s.events_total;
    s.events.push_back(e);
  }
  telemetry_state::save_telemetry_state(dir.path(), s);
  // Event 501 goes over the limit and pushes out the oldest one, leaving numbers 2 to 501.
  ASSERT_FALSE(telemetry_state::record_usage_event(dir.path(), "usage", "analyze_completed", json::object()));
  s = telemetry_state::snapshot_telemetry_state(dir.path());
  ASSERT_EQ(s.events.size(), 500u);
  EXPECT_EQ(s.events.front().seq, 2u);
  EXPECT_EQ(s.events.back().seq, 501u);
  EXPECT_EQ(s.events_total, 501u);
}

TEST(TelemetryState, SealedFileFormatAndTampering) {
  scratch_dir::ScratchDir dir;
  const auto path = dir.path() / "telemetry.enc";
  const auto key = telemetry_state::load_device_key(dir.path());
  TelemetryState s = telemetry_state::fresh_state(true);
  telemetry_state::write_telemetry_file(path, key, s);
  const std::string one = *private_files::read_file(path);
  telemetry_state::write_telemetry_file(path, key, s);
  const std::string two = *private_files::read_file(path);
  EXPECT_NE(one, two);  // a new nonce for every write
  // The file is 28 bytes longer than the plaintext: 12 bytes ahead of the body and a 16-byte tag
  // at its end.
  EXPECT_EQ(one.size(), 12 + telemetry_state::serialize_state(s).size() + 16);
  EXPECT_EQ(telemetry_state::read_telemetry_file(path, key).analytics_id, s.analytics_id);

  // Replaces the file with the given bytes and returns the error name that reading it gives.
  auto decrypt_error = [&](const std::string& bytes, const telemetry_state::DeviceKey& k) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return error_of([&] { telemetry_state::read_telemetry_file(path, k); });
  };
  std::string flipped_tag = two;
  flipped_tag.back() ^= 0x01;
  std::string flipped_body = two;
  // Index 20 lies past the 12 leading bytes, so this changes the encrypted body and not the nonce.
  flipped_body[20] ^= 0x40;
  telemetry_state::DeviceKey other = key;
  other[0] ^= 0xFF;
  EXPECT_EQ(decrypt_error(flipped_tag, key), "telemetry_decrypt");
  EXPECT_EQ(decrypt_error(flipped_body, key), "telemetry_decrypt");
  // 27 bytes are one short of 12 + 16 = 28, the size of a sealed file with an empty body.
  EXPECT_EQ(decrypt_error(std::string(27, 'x'), key), "telemetry_decrypt");
  EXPECT_EQ(decrypt_error(two, other), "telemetry_decrypt");
  // A tampered queue keeps failing and is left as it is.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << flipped_tag;
  EXPECT_EQ(error_of([&] { consent::get_diagnostics_consent(dir.path()); }), "telemetry_decrypt");
  // Setting a consent fails as well instead of writing a new record over the unreadable one, as
  // the byte comparison below confirms.
  EXPECT_EQ(error_of([&] { consent::set_telemetry_consent(dir.path(), true); }), "telemetry_decrypt");
  EXPECT_EQ(*private_files::read_file(path), flipped_tag);
  // Here the failure comes back in the optional, where the consent calls throw.
  EXPECT_TRUE(telemetry_state::record_usage_event(dir.path(), "usage", "x", json::object()).has_value());
}

TEST(TelemetryState, PlaintextLayouts) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // With `error_prefix` set, the parse must throw a message that starts so, and the remaining
  // columns are not looked at.
  struct Row {
    std::string plain;
    std::optional<std::string> error_prefix;
    Consent consent;
    bool diagnostics;
    std::uint64_t events_total;
  };
  // Leaves the event object open, so that a row can close it with or without "details".
  const std::string ev = R"({"event_id":"e","seq":1,"kind":"usage","name":"n","app_version":"2.6.0","platform":"macos",)"
                         R"("anonymous_id":"a","timestamp_unix_ms":1)";
  // Boolean consent is accepted without "events" or "flushed_seq", but true maps to Unset, so only
  // false keeps its meaning, and it turns diagnostics off too. With consent as text, a missing
  // "events", an event without "details" or a repeated key is an error. An unknown key such as
  // "extra" is ignored.
  const Row rows[] = {
      {R"({"consent":true,"analytics_id":")" + id + R"(","events_total":7})", std::nullopt, Consent::Unset, true, 7},
      {R"({"consent":false,"analytics_id":")" + id + R"(","events_total":7})", std::nullopt, Consent::Denied, false, 7},
      {R"({"analytics_id":")" + id + R"(","events":[],"events_total":4,"flushed_seq":2,"extra":1})", std::nullopt,
       Consent::Unset, true, 4},
      {R"({"consent":"granted","analytics_id":")" + id + R"(","events_total":4,"flushed_seq":2})", "parse telemetry: ",
       Consent::Unset, true, 0},
      {R"({"consent":"granted","analytics_id":")" + id + R"(","events":[)" + ev + R"(}],"events_total":1,"flushed_seq":0})",
       "parse telemetry: ", Consent::Unset, true, 0},
      {R"({"consent":"granted","analytics_id":")" + id + R"(","events":[)" + ev +
           R"(,"details":{}}],"events_total":1,"flushed_seq":0})",
       std::nullopt, Consent::Granted, true, 1},
      {R"({"consent":"granted","consent":"granted","analytics_id":")" + id + R"(","events":[],"events_total":1,"flushed_seq":0})",
       "parse telemetry: ", Consent::Unset, true, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.plain);
    if (r.error_prefix) {
      const std::string err = error_of([&] { telemetry_state::parse_telemetry_state(r.plain); });
      EXPECT_EQ(err.rfind(*r.error_prefix, 0), 0u) << err;
      continue;
    }
    const auto s = telemetry_state::parse_telemetry_state(r.plain);
    EXPECT_EQ(s.consent, r.consent);
    EXPECT_EQ(s.diagnostics_enabled, r.diagnostics);
    EXPECT_EQ(s.events_total, r.events_total);
    EXPECT_EQ(s.analytics_id, id);
    // No row holds diagnostic fields, so the parser has to fill in an empty queue and a zero
    // total.
    EXPECT_TRUE(s.diagnostic_events.empty());
    EXPECT_EQ(s.diagnostic_events_total, 0u);
  }
}

TEST(TelemetryState, BadKeyFileIsMovedAsideAndTheRecordStartsOverSilent) {
  // Empty, one byte short and one byte long, against the required 32.
  for (std::size_t bad_size : {0u, 31u, 33u}) {
    SCOPED_TRACE(bad_size);
    scratch_dir::ScratchDir dir;
    consent::set_telemetry_consent(dir.path(), true);
    telemetry_state::queue_diagnostic_event(dir.path(), "app_started", json::object());
    const auto key_path = dir.path() / "device_key.bin";
    std::ofstream(key_path, std::ios::binary | std::ios::trunc) << std::string(bad_size, 'k');

    // This load does the whole recovery: it sets the bad key aside, creates a new one and starts a
    // new record, as the old one cannot be opened with the new key.
    const auto s = telemetry_state::snapshot_telemetry_state(dir.path());
    EXPECT_EQ(s.consent, Consent::Unset);
    EXPECT_FALSE(s.diagnostics_enabled);  // nothing is sent until the user answers again
    EXPECT_TRUE(s.diagnostic_events.empty());
    EXPECT_EQ(std::filesystem::file_size(key_path), 32u);
    EXPECT_EQ(mode_of(key_path), 0600u);
    const auto old_keys = moved_aside(dir.path(), "device_key.bin");
    ASSERT_EQ(old_keys.size(), 1u);
    // The unchanged size shows that the old key file was renamed with its content, not emptied.
    EXPECT_EQ(std::filesystem::file_size(old_keys[0]), bad_size);
    EXPECT_EQ(moved_aside(dir.path(), "telemetry.enc").size(), 1u);
    // Later loads work with the new key: no lasting failure.
    EXPECT_FALSE(consent::diagnostics_consent_value(dir.path()));
    consent::set_diagnostics_consent(dir.path(), true);
    EXPECT_TRUE(consent::diagnostics_consent_value(dir.path()));
  }
  // A lost key while a sealed queue exists is the same dead end.
  scratch_dir::ScratchDir dir;
  // Creates the key and the sealed record, so that the next line can take away the key alone.
  telemetry_state::snapshot_telemetry_state(dir.path());
  std::filesystem::remove(dir.path() / "device_key.bin");
  // A fresh directory would give true here. The sealed file left without its key is what tells
  // this case from a first start, and diagnostics stay off.
  EXPECT_FALSE(consent::diagnostics_consent_value(dir.path()));
  EXPECT_EQ(moved_aside(dir.path(), "telemetry.enc").size(), 1u);
}

}  // namespace
