// The AI job the DJ sees while an AI client works through the application:
// one current job (who asked, what, how far), its stored result, the
// request that repeats it, and the job that was current before, kept so
// that a request refused for an argument or consent reason can put it back.
// One lock guards all of it, held only for copies and field updates; the
// event "ai-job" carries a full copy of the job after every change.
//
// The author is the name the AI client declares for itself, which nothing
// proves, so it is shown marked as declared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/tool_args.hpp"
#include "ai/tool_error.hpp"
#include "shell/app_handle.hpp"

namespace ai_jobs {

struct RecentTrack {
  std::string title;
  std::optional<std::string> camelot;
  std::optional<double> bpm;
};

struct AiJob {
  std::uint64_t id = 0;
  std::string who;
  std::string kind;   // "analysis", "set", "export"
  std::string state;  // "working", "done", "failed"
  std::uint64_t done = 0, total = 0;
  std::optional<std::uint64_t> percent;
  std::optional<std::string> label, folder, current_track;
  std::vector<RecentTrack> recent;  // newest first, at most 3
  std::optional<std::string> mode, format;
  std::optional<std::uint64_t> tracks;
  std::optional<std::string> error, result_path;
  bool has_result = false, can_retry = false;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at;
};

// The member `recent`: one {title, camelot, bpm} per entry in list order,
// an absent camelot or BPM (or a BPM that is not finite) as null.
nlohmann::ordered_json recent_analysis_jobs(const std::vector<RecentTrack>& recent);
// The job as the front end reads it, keys in the record's order.
nlohmann::ordered_json to_json(const AiJob& job);
// "null" or the job's JSON text.
std::string ai_job_to_json(const std::optional<AiJob>& job);

// The author as shown: the declared name marked as such.
std::string declared_who(const std::string& display_name);

struct LabelRecord {
  std::optional<std::uint64_t> tracks;
  std::optional<std::string> label, folder, mode, format;
};
LabelRecord ai_job_input_label(const tool_args::AnalysisInput& input, const std::optional<std::string>& mode);
std::optional<nlohmann::json> analysis_retry_request(const tool_args::AnalysisInput& input,
                                                     const tool_args::AnalysisSources& sources);

struct Outcome {
  std::optional<std::uint64_t> tracks;
  std::optional<std::string> label, result_path;
  std::optional<nlohmann::json> result;
};

// The job of one tool call. When the call ends without finishing or
// failing it, the job is failed with "internal_error".
class JobHandle {
 public:
  JobHandle(app_handle::AppHandle& app, std::uint64_t id) : app_(&app), id_(id) {}
  ~JobHandle();
  JobHandle(const JobHandle&) = delete;
  JobHandle& operator=(const JobHandle&) = delete;
  std::uint64_t id() const { return id_; }
  app_handle::AppHandle& app() const { return *app_; }

 private:
  app_handle::AppHandle* app_;
  std::uint64_t id_;
};

std::unique_ptr<JobHandle> begin_ai_job(app_handle::AppHandle& app, const std::string& who, const std::string& kind,
                                        const LabelRecord& label);
void set_ai_job_retry(const JobHandle& job, nlohmann::json request);
void finish_ai_job(const JobHandle& job, const Outcome& outcome);
void fail_ai_job(const JobHandle& job, const tool_error::ToolError& error);
// The set phase of build_set: kind "set", no percent or current track.
void enter_set_phase(const JobHandle& job);
// An engine progress event of an AI analysis ("ai_job" names the job).
void ai_job_progress(app_handle::AppHandle& app, const nlohmann::json& event);

void publish_ai_job(app_handle::AppHandle& app);
std::optional<AiJob> current_ai_job();

// The texts of the end notification (title, body), or nothing while the
// job works or is not current.
std::optional<std::pair<std::string, std::string>> ai_job_notification(std::uint64_t id);

// The front end's commands.
nlohmann::json get_ai_job();
nlohmann::json get_ai_job_result(std::uint64_t id);
nlohmann::json get_ai_job_retry(std::uint64_t id);
bool dismiss_ai_job(app_handle::AppHandle& app, std::uint64_t id);

// Empties the registry and sets the next id to 1 (tests).
void reset_for_tests();

}  // namespace ai_jobs
