/*
 * Joins the analysis to the rest of the program from two sides: one registration binds command
 * names to the bodies that run them, the other fills the hooks through which the analysis reaches
 * the patch store and the AI jobs. For an execution, the job id, consent and session id are all
 * read before the body starts, so a malformed one throws with nothing run. Payloads forwarded for
 * an AI job come back through a hook and become that job's progress.
 */
#include "analysis/analysis_commands.hpp"

#include "ai/ai_jobs.hpp"
#include "analysis/analysis_consent.hpp"
#include "analysis/analysis_hooks.hpp"
#include "analysis/execute_task.hpp"
#include "analysis/prepare_task.hpp"
#include "connectors/patch_store.hpp"
#include "sources/connector_jobs.hpp"
#include "store/track_payload.hpp"

namespace analysis_commands {

using Json = nlohmann::json;
using app_handle::AppHandle;

namespace {

// The AI job id the AI tools pass; the command table never lets the front
// end's calls carry it.
std::optional<std::uint64_t> ai_job_argument(const Json& a) {
  const auto it = a.find("aiJobId");
  if (it == a.end() || it->is_null()) return std::nullopt;
  // A number built in code from a signed type is stored as signed even when positive, so 5 passes
  // in either form, while -1, 5.0 and "5" are refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    throw errors::Error("invalid args `aiJobId` for command `execute_prepared_analysis`: expected u64");
  return it->get<std::uint64_t>();
}

}  // namespace

void advance_ai_job(AppHandle& app, std::uint64_t id, const Json& payload) {
  // The job's own counters advance by the line, as the operation's do.
  const auto job = ai_jobs::current_ai_job();
  // A payload that arrives after the job has ended or another has taken its place is dropped, so
  // it cannot move the wrong job's counts.
  if (!job || job->id != id || job->kind != "analysis" || job->state != "working") return;
  std::uint64_t done = job->done, total = job->total;
  if (!track_payload::track_event_payload(done, total, payload)) return;
  Json event = payload;
  // From here the job's id and counts replace any the payload carried under these names.
  event["ai_job"] = id;
  event["done"] = done;
  event["total"] = total;
  ai_jobs::ai_job_progress(app, event);
}

void register_analysis_services() {
  analysis_hooks::update([](analysis_hooks::Hooks& h) {
    h.active_patch = [](AppHandle& app) -> std::optional<analysis_hooks::ActivePatch> {
      const auto p = patch_store::current_connector_patch(app);
      if (!p) return std::nullopt;
      return analysis_hooks::ActivePatch{p->patch_id, p->folder, p->seq};
    };
    h.mark_patch_bad = [](AppHandle& app, const analysis_hooks::ActivePatch& p, const std::string& reason) {
      // Marks the patch passed in, not whichever one is active by now.
      patch_store::mark_connector_patch_bad(app, patch_store::ActiveConnectorPatch{p.patch_id, p.folder, p.seq}, reason);
    };
    h.update_ai_job = advance_ai_job;
  });
}

void register_analysis_commands(dispatcher::Bindings& b) {
  b.set("prepare_analysis", [](AppHandle& app, const Json& a) -> Json {
    return prepare_task::run_prepare_analysis(app, prepare_task::args_from_json(a));
  });
  b.set("execute_prepared_analysis", [](AppHandle& app, const Json& a) -> Json {
    const auto ai_job = ai_job_argument(a);
    const auto consent = analysis_consent::read_consent(a.at("consent"));
    return execute_task::run_execute_prepared_analysis(ai_job, app, a.at("sessionId").get<std::string>(), consent);
  });
  b.set("probe_dj_connectors",
        [](AppHandle& app, const Json& a) -> Json { return connector_jobs::probe_dj_connectors(app, a); });
  b.set("list_dj_playlists", [](AppHandle& app, const Json& a) -> Json {
    return connector_jobs::run_list_dj_playlists(app, a.at("brands").get<std::vector<std::string>>());
  });
}

}  // namespace analysis_commands
