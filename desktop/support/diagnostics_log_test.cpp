/*
 * Drives the log through its public functions in scratch folders and reads the resulting file
 * back, checking line shape, redaction, error texts, trimming and file modes. Small LogLimits make
 * trims happen after a few lines, and one test runs eight writers against a log that keeps
 * trimming. The last two tests follow an event beyond the file, into the telemetry queue and the
 * job tracking, and through the stricter front-end command. Those two reset the recent jobs state
 * before and after, so that jobs from one test do not show up in another.
 */
#include "support/diagnostics_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/private_files.hpp"
#include "support/recent_jobs.hpp"
#include "support/scratch_dir.hpp"
#include "support/telemetry_state.hpp"
#include "support/consent.hpp"

namespace {

using nlohmann::json;

// Splits at line feeds and marks an unterminated last piece, so a half-written line fails a text
// comparison or the JSON parse instead of passing as whole. Text that ends in a line feed gives no
// extra empty entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(DiagnosticsLog, LineShapeRedactionAndCuts) {
  scratch_dir::ScratchDir dir;
  // Two kinds of redaction are covered: the folder value is replaced whole, while in the error
  // text only the path inside the sentence is.
  const json details = {{"arch", "x86_64"}, {"logical_cpus", 8}, {"folder", "/Users/ana/M\u00fasica"},
                        {"error", "open /home/ana/x.wav failed"}};
  ASSERT_FALSE(diagnostics_log::record_diagnostic_event(dir.path(), "startup", "app_started", &details));
  // One character over each limit, 80 for the category and 120 for the event, so a cut that is off
  // by one shows up.
  ASSERT_FALSE(diagnostics_log::record_diagnostic_event(dir.path(), std::string(81, 'c'), std::string(121, 'e'), nullptr));
  const auto log_dir = dir.path() / "diagnostics";
  const auto text = private_files::read_file(log_dir / "zelto-key-diagnostics.jsonl");
  ASSERT_TRUE(text.has_value());
  const auto lines = lines_of(*text);
  ASSERT_EQ(lines.size(), 2u);

  // Ends just before the time stamp, the one part of the line that changes from run to run. The
  // fixed text also pins the key order.
  const std::string head = R"({"category":"startup","details":{"arch":"x86_64","error":"open [REDACTED_PATH] failed",)"
                           R"("folder":"[redacted]","logical_cpus":8},"event":"app_started","timestamp_unix_ms":)";
  ASSERT_EQ(lines[0].substr(0, head.size()), head);
  const auto first = json::parse(lines[0]);
  // The bound is a moment in 2020 in milliseconds; a stamp written in seconds would be far below
  // it.
  EXPECT_GT(first["timestamp_unix_ms"].get<std::int64_t>(), 1'600'000'000'000);

  const auto second = json::parse(lines[1]);
  EXPECT_EQ(second["category"], std::string(80, 'c'));
  EXPECT_EQ(second["event"], std::string(120, 'e'));
  EXPECT_TRUE(second["details"].is_null());
  // The caller's details are not changed.
  EXPECT_EQ(details["folder"], "/Users/ana/M\u00fasica");

  struct stat st {};
  ASSERT_EQ(::stat(log_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((log_dir / "zelto-key-diagnostics.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DiagnosticsLog, Errors) {
  // value_or("") makes a missing error fail the check too, since an empty text does not start with
  // the prefix.
  EXPECT_EQ(diagnostics_log::record_diagnostic_event({}, "a", "b", nullptr).value_or("").rfind("diagnostics_dir: ", 0), 0u);
  scratch_dir::ScratchDir dir;
  std::ofstream(dir.path() / "blocker") << "x";  // a file where a folder must go
  // The data folder is itself a regular file here, so no folder can be created beneath it, and the
  // error must carry the prefix of that step.
  const auto err = diagnostics_log::record_diagnostic_event(dir.path() / "blocker", "a", "b", nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("create diagnostics dir: ", 0), 0u) << *err;
}

TEST(DiagnosticsLog, SurvivingTail) {
  struct Row { std::string log; std::uint64_t tail; std::string out; };
  const Row rows[] = {
      {"aa\nbb\ncc\n", 20, "aa\nbb\ncc\n"},  // short enough: everything survives
      {"aa\nbb\ncc\n", 6, "bb\ncc\n"},       // the byte before the start is a line feed: exactly the tail
      {"aa\nbb\ncc\n", 5, "cc\n"},           // start inside a line: from the next line on
      {"aaaaaaaa", 3, ""},                   // no line feed: nothing survives
  };
  // In the last row the tail would start at index 5 and the search at 4; with no line feed from
  // there on, the result is empty rather than part of a line.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.log + "/" + std::to_string(r.tail));
    EXPECT_EQ(diagnostics_log::surviving_tail(r.log, r.tail), r.out);
  }
}

TEST(DiagnosticsLog, TrimThresholdIsInclusive) {
  scratch_dir::ScratchDir dir;
  const auto log = dir.path() / "log.jsonl";
  // Trim when the log would pass 100 bytes, and keep at most 40.
  const diagnostics_log::LogLimits limits{100, 40};
  std::ofstream(log) << std::string(89, 'x') << "\n";         // 90 bytes
  diagnostics_log::append_line(log, std::string(9, 'y'), limits);  // 90 + 9 + 1 = 100: no trim
  EXPECT_EQ(private_files::read_file(log)->size(), 100u);

  std::ofstream(log, std::ios::trunc) << std::string(29, 'p') << "\n" << std::string(59, 'q') << "\n";  // 90 bytes
  // The 40-byte tail would start at index 50, inside the run of q, and the next line feed is the
  // last byte, so nothing of the old log survives and only the new line is left.
  diagnostics_log::append_line(log, std::string(10, 'z'), limits);  // 90 + 10 + 1 = 101: trim first
  EXPECT_EQ(*private_files::read_file(log), std::string(10, 'z') + "\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"log.jsonl"});  // no temporary left

  // A line longer than the threshold on a short log: the log is kept whole.
  std::ofstream(log, std::ios::trunc) << "ab\n";
  // 3 + 120 + 1 = 124 passes the threshold, but the old 3 bytes fit in the 40-byte tail and stay.
  // The file ends above the threshold, because a line is never cut to fit.
  diagnostics_log::append_line(log, std::string(120, 'L'), limits);
  EXPECT_EQ(*private_files::read_file(log), "ab\n" + std::string(120, 'L') + "\n");
}

// Many writers while the log trims over and over: every line stays whole, and
// what survives of each writer is an unbroken run ending with its last line.
TEST(DiagnosticsLog, ConcurrentWritersLoseNoLine) {
  scratch_dir::ScratchDir dir;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1250;  // 10,000 events in all
  // The 10,000 lines come to more than a megabyte, many times the 64 KiB threshold, so the log is
  // trimmed repeatedly while the threads are writing.
  const diagnostics_log::LogLimits limits{64 * 1024, 32 * 1024};
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The padding varies the line length, so the cut falls at different places within a line.
        const json details = {{"thread", t}, {"seq", i}, {"pad", std::string(static_cast<std::size_t>(i % 50), 'p')}};
        if (diagnostics_log::record_diagnostic_event(dir.path(), "test", "tick", &details, limits)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  const auto text = private_files::read_file(dir.path() / "diagnostics" / "zelto-key-diagnostics.jsonl");
  ASSERT_TRUE(text.has_value());
  // Holds because a trim leaves at most 32 KiB and a single line here is far shorter than the
  // other 32 KiB.
  EXPECT_LE(text->size(), limits.trim_threshold);
  // Sequence numbers by writer, in file order. Each thread appends its own in ascending order and
  // a trim removes only the oldest lines, so a gap means a lost line and a repeat means one
  // written twice.
  std::vector<std::vector<int>> seen(kThreads);
  for (const auto& line : lines_of(*text)) {
    json v;
    ASSERT_NO_THROW(v = json::parse(line)) << line;
    seen[v["details"]["thread"].get<std::size_t>()].push_back(v["details"]["seq"].get<int>());
  }
  std::size_t surviving = 0;
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    surviving += seen[t].size();
    if (seen[t].empty()) continue;  // a writer that finished early may be trimmed away whole
    EXPECT_EQ(seen[t].back(), kPerThread - 1);
    for (std::size_t k = 1; k < seen[t].size(); ++k) ASSERT_EQ(seen[t][k], seen[t][k - 1] + 1);
  }
  // Keeps the checks above from passing on a nearly empty log, since writers without lines are
  // skipped. Lines here are under 200 bytes, so a trimmed log of about 32 KiB still holds more
  // than 150.
  EXPECT_GT(surviving, 100u);
}

// One event feeds the telemetry queue (its shaped copy), the job tracking
// (the caller's details) and the log (the redacted details), in that order.
TEST(DiagnosticsLog, TelemetryCopyJobTrackingAndLog) {
  recent_jobs::reset_state_for_tests();
  scratch_dir::ScratchDir dir;
  const json failed = {{"format", "m3u8"}, {"error", "engine_crashed"}, {"operation_id", "op-77"}};
  ASSERT_FALSE(diagnostics_log::record_diagnostic_event(dir.path(), "export", "export_set_failed", &failed));
  ASSERT_FALSE(diagnostics_log::record_diagnostic_event(dir.path(), "updates", "update_opened", nullptr));
  const json with_email = {{"email", "ana@example.com"}};
  ASSERT_FALSE(diagnostics_log::record_diagnostic_event(dir.path(), "mcp", "mcp_bridge_start_failed", &with_email));

  auto s = telemetry_state::snapshot_telemetry_state(dir.path());
  // Three events were recorded but two are queued: the one with the email detail is absent here,
  // though it is the third line of the log below.
  ASSERT_EQ(s.diagnostic_events.size(), 2u);
  EXPECT_EQ(s.diagnostic_events[0].kind, "diagnostic");
  EXPECT_EQ(s.diagnostic_events[0].name, "export_set_failed");
  // operation_id is gone from the queued copy only; the log line checked below still has it.
  EXPECT_EQ(s.diagnostic_events[0].details, (json{{"error", "engine_crashed"}, {"format", "m3u8"}}));
  EXPECT_EQ(s.diagnostic_events[1].details, json::object());
  EXPECT_EQ(s.diagnostic_events[1].seq, 2u);
  {
    // Held only within this block, because record_diagnostic_event takes the same state again
    // further down.
    recent_jobs::LockedState state(dir.path());
    ASSERT_EQ(state->recent.size(), 1u);
    EXPECT_EQ(state->recent[0].code, "OP77");  // the job still saw operation_id
  }
  const auto lines = lines_of(*private_files::read_file(dir.path() / "diagnostics" / "zelto-key-diagnostics.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["details"]["operation_id"], "op-77");
  EXPECT_EQ(json::parse(lines[2])["details"]["email"], "[redacted]");

  // With diagnostics off the line is written and nothing is queued.
  consent::set_diagnostics_consent(dir.path(), false);
  ASSERT_FALSE(diagnostics_log::record_diagnostic_event(dir.path(), "updates", "update_opened", nullptr));
  s = telemetry_state::snapshot_telemetry_state(dir.path());
  EXPECT_TRUE(s.diagnostic_events.empty());
  // The queue is empty but the total is still 2: the events queued earlier were dropped when
  // consent was withdrawn, and the new one was not counted.
  EXPECT_EQ(s.diagnostic_events_total, 2u);
  recent_jobs::reset_state_for_tests();
}

TEST(DiagnosticsLog, FrontEndCommandRecordsOnlyShapedEvents) {
  recent_jobs::reset_state_for_tests();
  scratch_dir::ScratchDir dir;
  const auto log = dir.path() / "diagnostics" / "zelto-key-diagnostics.jsonl";
  const json bad = {{"path", "/Users/ana"}};
  EXPECT_EQ(diagnostics_log::write_diagnostic_event(dir.path(), "mcp", "x", nullptr),
            "unknown diagnostic event: mcp/x (must be whitelisted)");
  EXPECT_EQ(diagnostics_log::write_diagnostic_event(dir.path(), "folder", "folder_selected", &bad).value_or("").rfind(
                "unknown detail key 'path'", 0),
            0u);
  // Neither refused event left a trace: no log and no telemetry store were created.
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "telemetry.enc"));

  const json long_error = {{"error", std::string(400, 'e')}};
  // A JSON null behind a valid pointer, unlike the null pointer passed earlier; it must count as
  // no details.
  const json null_details = nullptr;
  ASSERT_FALSE(diagnostics_log::write_diagnostic_event(dir.path(), "analysis", "analysis_failed", &long_error));
  ASSERT_FALSE(diagnostics_log::write_diagnostic_event(dir.path(), "updates", "update_opened", &null_details));
  const auto lines = lines_of(*private_files::read_file(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["details"]["error"], std::string(300, 'e'));  // the shaped details are logged
  // Shaping turns absent details into an empty object, so the line holds {} where
  // record_diagnostic_event called directly would log null.
  EXPECT_EQ(json::parse(lines[1])["details"], json::object());
  recent_jobs::reset_state_for_tests();
}

}  // namespace
