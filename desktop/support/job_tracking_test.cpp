/*
 * Feeds event sequences to the tracker and checks the resulting jobs, connector entries and file,
 * then tests the label helpers and the recent-jobs store directly. The diagnostics state outlives
 * a single test, so it is reset around each one, and a scratch directory holds the file. Times are
 * passed in as numbers, which makes starts, durations and time windows exact without waiting.
 */
#include "support/job_tracking.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "support/private_files.hpp"
#include "support/recent_jobs.hpp"
#include "support/scratch_dir.hpp"

namespace {

using nlohmann::json;
using recent_jobs::DiagnosticsState;
using recent_jobs::RecentJob;

constexpr std::uint64_t kJobsNow = 1'750'000'000'000;
const std::string kOp = "0123456789abcdef0123456789abcdef";

// Each helper call takes the state lock for its own duration only. Tests that already hold a
// LockedState call track_job_event on it directly.
class JobTracking : public ::testing::Test {
 protected:
  void SetUp() override { recent_jobs::reset_state_for_tests(); }
  void TearDown() override { recent_jobs::reset_state_for_tests(); }

  void track(std::string_view category, std::string_view event, const json& details, std::uint64_t now = kJobsNow) {
    recent_jobs::LockedState state(dir.path());
    job_tracking::track_job_event(*state, category, event, details, now);
  }
  // Returns a copy made under the lock. It does not follow later events, so tests call this again
  // after tracking more.
  std::vector<RecentJob> jobs() {
    recent_jobs::LockedState state(dir.path());
    return state->recent;
  }
  std::filesystem::path file() const { return dir.path() / "diagnostics" / "recent-jobs.json"; }

  scratch_dir::ScratchDir dir;
};

TEST_F(JobTracking, AnalysisStagesBecomeOneJob) {
  track("analysis", "analysis_sources_selected", {{"operation_id", kOp}}, kJobsNow - 40'000);
  // No operation id is given, so this is matched as the single pending analysis. It also supplies
  // the run id that the next event relies on.
  track("analysis", "scan_completed", {{"source", " Rekordbox "}, {"track_count", 24}, {"run_id", 7}});
  // Matched by run id 7 alone.
  track("analysis", "analyze_tracks_completed", {{"run_id", 7}, {"total", 22}});
  track("analysis", "analysis_stage_completed", {{"operation_id", kOp}, {"stage", "scan"}, {"elapsed_ms", 1200}});
  EXPECT_TRUE(jobs().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));  // nothing saved before a job exists
  track("analysis", "analysis_stage_completed", {{"operation_id", kOp}, {"stage", "execution"}, {"elapsed_ms", 30000}});
  const auto list = jobs();
  ASSERT_EQ(list.size(), 1u);
  const auto& j = list[0];
  EXPECT_EQ(j.kind, "analysis");
  EXPECT_TRUE(j.ok);
  // 1,200 + 30,000 from the two stages, although the analysis began 40,000 ms before the end.
  EXPECT_EQ(j.duration_ms, 31'200u);
  ASSERT_EQ(j.stages.size(), 2u);
  EXPECT_EQ(j.stages[1].name, "execution");
  // " Rekordbox " arrives trimmed and lowered.
  EXPECT_EQ(j.mode, "rekordbox");
  // The later total of 22 replaces the scan's 24.
  EXPECT_EQ(j.tracks, 22u);
  // The job is dated by the choice of sources, in seconds, not by its end.
  EXPECT_EQ(j.at, (kJobsNow - 40'000) / 1000);
  ASSERT_TRUE(j.code.has_value());
  EXPECT_EQ(j.code->size(), 8u);
  EXPECT_EQ(j.code->find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The file holds the job, keys in their fixed order, the memory-only end left out.
  const std::string text = *private_files::read_file(file());
  // rfind with position 0 tests for a prefix, so the key order and the explicit nulls are pinned
  // as well as the values.
  EXPECT_EQ(text.rfind(R"({"recent":[{"code":")" + *j.code + R"(","at":)" + std::to_string(j.at) +
                           R"(,"kind":"analysis","mode":"rekordbox","stems":null,"tracks":22,"device":null,)"
                           R"("duration_ms":31200,"stages":[{"name":"scan","ms":1200},{"name":"execution","ms":30000}],)"
                           R"("ok":true,"error_code":null,"error_detail":null}],"connectors":{}})",
                       0),
            0u)
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(JobTracking, StageRulesAndFailureFlag) {
  // Nine stages: the ninth is not kept but still ends the job. "Execution"
  // with a capital E is "other" and completes nothing.
  track("analysis", "analysis_sources_selected", {{"operation_id", kOp}});
  // These eight fill the stage list to its limit.
  for (int i = 0; i < 8; ++i)
    track("analysis", "analysis_stage_completed", {{"operation_id", kOp}, {"stage", "Execution"}, {"elapsed_ms", 1}});
  EXPECT_TRUE(jobs().empty());
  track("analysis", "analysis_stage_failed", {{"operation_id", kOp}, {"stage", "execution"}, {"error", "engine_crashed"}});
  auto list = jobs();
  ASSERT_EQ(list.size(), 1u);
  // The failing stage was the ninth, so it ended the job without being listed.
  EXPECT_EQ(list[0].stages.size(), 8u);
  EXPECT_EQ(list[0].stages[0].name, "other");
  EXPECT_FALSE(list[0].ok);
  EXPECT_EQ(list[0].error_code, "engine_crashed");
  // "engine_crashed" is a plain label and already the error code, so there is no detail.
  EXPECT_FALSE(list[0].error_detail.has_value());

  // After a failure in execution, a stray failure makes a stand-alone job.
  track("analysis", "analysis_stage_failed", {{"operation_id", "x"}, {"stage", "scan"}, {"elapsed_ms", 9},
                                               {"error", "Disk Gone!"}});
  list = jobs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].duration_ms, 9u);
  // The capitals and the space make "Disk Gone!" no label: the code becomes "other" and the text
  // is kept as detail.
  EXPECT_EQ(list[0].error_code, "other");
  EXPECT_EQ(list[0].error_detail, "Disk Gone!");

  // A failure in "scan" swallows the next stray failure, then the flag is gone.
  track("analysis", "analysis_sources_selected", {{"operation_id", kOp}});
  track("analysis", "analysis_stage_failed", {{"operation_id", kOp}, {"stage", "scan"}});
  // Belongs to no pending analysis and directly follows a recorded failure, so it only clears the
  // flag.
  track("analysis", "analysis_stage_failed", {{"operation_id", "other-op"}, {"stage", "scan"}});
  // Two failures have added one job to the earlier two.
  EXPECT_EQ(jobs().size(), 3u);
  track("analysis", "analysis_stage_failed", {{"operation_id", "other-op"}, {"stage", "scan"}});
  // The same event again finds the flag cleared and makes a job of its own.
  EXPECT_EQ(jobs().size(), 4u);
}

TEST_F(JobTracking, PendingAnalysesAreBounded) {
  // Six starts against a limit of four push out op0 and op1.
  for (int i = 0; i < 6; ++i) track("analysis", "analysis_sources_selected", {{"operation_id", "op" + std::to_string(i)}});
  recent_jobs::LockedState state(dir.path());
  ASSERT_EQ(state->pending_analyses.size(), 4u);
  EXPECT_EQ(state->pending_analyses.front().operation_id, "op2");
  // scan_completed without an operation id needs exactly one pending analysis.
  job_tracking::track_job_event(*state, "analysis", "scan_completed", {{"track_count", 5}}, kJobsNow);
  // Four analyses are pending, so the count could belong to several and is given to none.
  for (const auto& p : state->pending_analyses) EXPECT_FALSE(p.tracks.has_value());
}

TEST_F(JobTracking, ExportsAndEngineFailures) {
  // The format is written differently from the one at the end, and the start lies 2,500 ms
  // earlier.
  track("export", "export_set_started", {{"format", "M3U8"}, {"operation_id", "op-a"}}, kJobsNow - 2'500);
  track("export", "export_set_completed", {{"format", "m3u8"}, {"operation_id", "op-a"}});
  auto list = jobs();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].duration_ms, 2'500u);
  EXPECT_EQ(list[0].mode, "m3u8");
  // "op-a" without its hyphen, in capitals.
  EXPECT_EQ(list[0].code, "OPA");

  // A start for another operation does not time this one, and is cleared.
  track("export", "export_set_started", {{"format", "serato"}, {"operation_id", "op-b"}}, kJobsNow - 9'000);
  // The job takes this stored detail as it is, so the "[path]" expected below shows that the path
  // was replaced when the failure was recorded.
  recent_jobs::record_engine_failure(dir.path(), "op-c", "boom at /home/ana/Music/x.mp3");
  track("export", "export_set_failed", {{"format", "serato"}, {"operation_id", "op-c"}, {"error", "engine_crashed"}});
  list = jobs();
  // The pending start belonged to op-b, so op-c counts as starting and ending now.
  EXPECT_EQ(list[0].duration_ms, 0u);
  EXPECT_EQ(list[0].at, kJobsNow / 1000);
  EXPECT_EQ(list[0].error_detail, "boom at [path]");
  {
    recent_jobs::LockedState state(dir.path());
    // The start that did not match is removed all the same.
    EXPECT_FALSE(state->pending_export.has_value());
    EXPECT_TRUE(state->engine_failures.empty());  // taken by the job
  }
  // The same operation failing again falls back to the event's error.
  track("export", "export_set_failed", {{"format", "serato"}, {"operation_id", "op-c"}, {"error", "Bad thing"}});
  EXPECT_EQ(jobs()[0].error_detail, "Bad thing");
  // An operation id without letters or digits gives no code.
  track("export", "export_set_failed", {{"format", "serato"}, {"operation_id", "--"}, {"error", "x"}});
  EXPECT_FALSE(jobs()[0].code.has_value());
}

TEST_F(JobTracking, ConnectorEntriesAreWrittenOnlyOnChange) {
  const json probe = {{"brand", "serato"}, {"state", "ready"}, {"code", "none"}, {"software_version", "3.1.2"}};
  track("connector", "connector_probe_result", probe);
  ASSERT_TRUE(std::filesystem::exists(file()));
  // With the file gone, any later write would show as the file coming back.
  std::filesystem::remove(file());
  track("connector", "connector_probe_result", probe);
  EXPECT_FALSE(std::filesystem::exists(file()));  // same result: no write
  {
    recent_jobs::LockedState state(dir.path());
    const auto& seen = state->connectors.at("serato");
    // The code "none" is stored as no code at all.
    EXPECT_FALSE(seen.code.has_value());
    EXPECT_EQ(seen.version, "3.1.2");
  }
  // Brands are compared exactly, so "Serato" with a capital is ignored, and so is the unknown
  // state "checking" after it. Only the serato and rekordbox entries exist at the end.
  track("connector", "connector_probe_result", {{"brand", "Serato"}, {"state", "ready"}});
  track("connector", "connector_probe_result", {{"brand", "djay"}, {"state", "checking"}});
  track("connector", "connector_probe_result",
        {{"brand", "rekordbox"}, {"state", "error"}, {"code", "unlock_failed"}, {"software_version", "1.2.3.4.5"}});
  recent_jobs::LockedState state(dir.path());
  EXPECT_EQ(state->connectors.size(), 2u);
  EXPECT_EQ(state->connectors.at("rekordbox").code, "unlock_failed");
  // Five runs of digits are one too many. The version is left out, but the rest of the entry is
  // kept.
  EXPECT_FALSE(state->connectors.at("rekordbox").version.has_value());
}

TEST(JobLabels, Table) {
  EXPECT_EQ(job_tracking::event_label_or_other("engine_crashed"), "engine_crashed");
  EXPECT_EQ(job_tracking::event_label_or_other("Engine"), "other");
  // One character over the limit of 64.
  EXPECT_EQ(job_tracking::event_label_or_other(std::string(65, 'a')), "other");
  // Trimming removes the outer spaces only; the one inside "Serato DJ" still makes it no label.
  EXPECT_EQ(job_tracking::detail_label_or_other("  Serato DJ "), "other");
  EXPECT_EQ(job_tracking::detail_label_or_other("  VirtualDJ "), "virtualdj");
  // The last text has only three runs but 21 bytes, one over the limit of 20.
  for (auto [text, ok] : {std::pair{"1", true}, {"1.2.3.4", true}, {"1.2.3.4.5", false}, {"a12", false},
                          {"1..2", false}, {"1.", false}, {"", false}, {"123456789.123456789.1", false}})
    EXPECT_EQ(job_tracking::is_version_text(text), ok) << text;
}

// Covers the recent-jobs store itself: reading tolerant and broken files, finding the last failed
// job, the limit of ten and the short codes. The steps share one state and directory, so the order
// of the pushes matters.
TEST(RecentJobs, ReadingAndLastFailedCode) {
  recent_jobs::reset_state_for_tests();
  scratch_dir::ScratchDir dir;
  const auto path = dir.path() / "diagnostics" / "recent-jobs.json";
  // Leaves out optional keys such as "mode" and adds an unknown one; the reader has to accept
  // both.
  auto job = [](int i) {
    return R"({"code":"C)" + std::to_string(i) +
           R"(","at":100,"kind":"analysis","duration_ms":5,"stages":[],"ok":true,"extra":[1]})";
  };
  std::string fifteen = R"({"recent":[)";
  for (int i = 0; i < 15; ++i) fifteen += (i ? "," : "") + job(i);
  fifteen += "]}";
  // Fifteen valid jobs are read as ten.
  EXPECT_EQ(recent_jobs::parse_recent_jobs(fifteen).recent.size(), 10u);
  EXPECT_TRUE(recent_jobs::parse_recent_jobs("{}").recent.empty());
  // The positional form is read too: the list of jobs comes first, the connectors second.
  EXPECT_EQ(recent_jobs::parse_recent_jobs(R"([[{"at":1,"kind":"set","duration_ms":0,"stages":[],"ok":true}],{}])").recent.size(), 1u);
  // This job has no "duration_ms", which is required, so nothing is read.
  EXPECT_TRUE(recent_jobs::parse_recent_jobs(R"({"recent":[{"at":1,"kind":"set","stages":[],"ok":true}]})").recent.empty());
  EXPECT_TRUE(recent_jobs::parse_recent_jobs(R"({"recent":[],"recent":[]})").recent.empty());

  // Failed jobs: newest cancelled ones are skipped, ten minutes is the window.
  const std::uint64_t now = 2'000'000'000'000;
  // Builds a failed job that ends at end_ms. Its start is one second earlier and its duration
  // 1,000 ms, so start plus duration gives the same end when finished_ms is not set.
  auto failed = [&](std::string code, std::string error, std::uint64_t end_ms, bool in_memory) {
    RecentJob j;
    j.code = code;
    j.kind = "analysis";
    j.error_code = error;
    j.at = (end_ms - 1000) / 1000;
    j.duration_ms = 1000;
    if (in_memory) j.finished_ms = end_ms;
    return j;
  };
  recent_jobs::push_recent_job(dir.path(), failed("OLD", "disk_full", now - 11 * 60'000, false));
  // Eleven minutes is outside the window of ten.
  EXPECT_EQ(recent_jobs::last_failed_job_code(dir.path(), "analysis", now), json(nullptr));
  recent_jobs::push_recent_job(dir.path(), failed("OK9", "disk_full", now - 9 * 60'000, false));
  RecentJob good;
  good.kind = "analysis";
  good.ok = true;
  good.code = "GOOD";
  recent_jobs::push_recent_job(dir.path(), good);
  recent_jobs::push_recent_job(dir.path(), failed("CAN", "analysis_cancelled", now, true));
  recent_jobs::push_recent_job(dir.path(), failed("CA2", "cancelled", now, true));
  // Newer than OK9 are a successful job and two cancelled ones; the search passes over all three.
  EXPECT_EQ(recent_jobs::last_failed_job_code(dir.path(), "analysis", now), json("OK9"));
  EXPECT_EQ(recent_jobs::last_failed_job_code(dir.path(), "export", now), json(nullptr));
  // No job of kind "set" was pushed.
  EXPECT_EQ(recent_jobs::last_failed_job_code(dir.path(), "set", now), json(nullptr));
  // The in-memory end counts over `at`; after a restart only `at` does.
  RecentJob late = failed("MEM", "disk_full", now - 30 * 60'000, true);
  // By its start this job ended 30 minutes ago, by finished_ms only nine, so finding it shows that
  // finished_ms takes precedence.
  late.finished_ms = now - 9 * 60'000;
  recent_jobs::push_recent_job(dir.path(), late);
  EXPECT_EQ(recent_jobs::last_failed_job_code(dir.path(), "analysis", now), json("MEM"));
  // The reset stands for a restart: the jobs are read back from the file, which does not hold
  // finished_ms. MEM then counts as 30 minutes old, and OK9 is found again.
  recent_jobs::reset_state_for_tests();
  EXPECT_EQ(recent_jobs::last_failed_job_code(dir.path(), "analysis", now), json("OK9"));

  for (int i = 0; i < 11; ++i) recent_jobs::push_recent_job(dir.path(), failed("N" + std::to_string(i), "x", now, true));
  const auto on_disk = recent_jobs::read_recent_jobs(path).recent;
  ASSERT_EQ(on_disk.size(), 10u);
  // The newest job comes first. Eleven pushes into ten places drop N0 and all the older jobs,
  // which leaves N10 to N1.
  EXPECT_EQ(on_disk.front().code, "N10");
  EXPECT_EQ(on_disk.back().code, "N1");
  recent_jobs::reset_state_for_tests();

  // Without hyphens and in capitals this is AB12CD34EF56, of which the last eight characters are
  // kept.
  EXPECT_EQ(recent_jobs::short_reference_code("ab-12-cd-34-ef-56"), "CD34EF56");
  EXPECT_EQ(recent_jobs::short_reference_code("a1b2c"), "A1B2C");
  EXPECT_FALSE(recent_jobs::short_reference_code("--").has_value());
}

}  // namespace
