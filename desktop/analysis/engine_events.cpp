/*
 * Runs the engine for a prepared analysis, turns its output lines into stored tracks and progress
 * events, and ends with a done record of its own. A reader thread parses each line and writes the
 * page's text, while the calling thread stores tracks, tallies fallbacks and failures and forwards
 * events. After a successful exit the delivered tracks pass through de-duplication into the done
 * record, whose text is also returned. A failed run throws an error code, whereas a cache that
 * cannot be used only adds a notice. A table under a mutex links runs to AI jobs and decides where
 * events go.
 */
#include "analysis/engine_events.hpp"

#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "analysis/analysis_control.hpp"
#include "analysis/analysis_hooks.hpp"
#include "analysis/engine_stream.hpp"
#include "analysis/event_stream.hpp"
#include "analysis/prepare_request.hpp"
#include "engine_process/danceability_cache.hpp"
#include "engine_process/engine_jobs.hpp"
#include "store/analysis_cache.hpp"
#include "store/track_payload.hpp"
#include "support/diagnostics_log.hpp"

namespace engine_events {

using Json = nlohmann::json;

namespace {

// Guards g_runs, whose pairs hold the run number first and the AI job second.
std::mutex g_runs_mu;
std::vector<std::pair<std::uint64_t, std::uint64_t>> g_runs;

[[noreturn]] void fail(const std::string& code) { throw errors::Error(code); }

// Also false for a value that is not an object, since find then gives end().
bool is_event(const Json& o, const char* name) {
  auto it = o.find("event");
  return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

// A track the engine could not finish, as the done record names it: its
// path (the file's name when the line carries no track), why, and the
// engine's words for it.
Json failure_of(const Json& line) {
  // Gives an empty JSON string for a missing or non-string field, so the get_ref to a string below
  // always finds a string.
  auto text = [&](const Json& o, const char* key) {
    return o.is_object() && o.contains(key) && o[key].is_string() ? o[key] : Json("");
  };
  const Json path = text(line.contains("track") ? line["track"] : Json(), "path");
  return Json{{"path", path.get_ref<const std::string&>().empty() ? text(line, "file") : path},
              {"reason", text(line, "reason")},
              {"message", text(line, "message")}};
}

// Overwrites `sum` instead of adding to it, so one variable can serve several maps: counts of 2
// and 1 give 3, whatever it held before.
Json counts_json(const std::map<std::string, std::uint32_t>& m, std::uint64_t& sum) {
  Json o = Json::object();
  sum = 0;
  for (const auto& [k, v] : m) o[k] = v, sum += v;
  return o;
}

}  // namespace

// Belongs before read_engine_events for the same run, which looks the job up once for rendering
// and again for each line it forwards; events forwarded before the pair exists go to the page. The
// pair stays until remove_ai_job_runs.
void add_ai_job_run(std::uint64_t run, std::uint64_t ai_job) {
  std::lock_guard lock(g_runs_mu);
  g_runs.emplace_back(run, ai_job);
}

// Drops every pair of the run; a run that was not added changes nothing.
void remove_ai_job_runs(std::uint64_t run) {
  std::lock_guard lock(g_runs_mu);
  std::erase_if(g_runs, [&](const auto& p) { return p.first == run; });
}

// If a run was added twice, the pair added first wins.
std::optional<std::uint64_t> ai_job_for_run(std::uint64_t run) {
  std::lock_guard lock(g_runs_mu);
  for (const auto& [r, j] : g_runs)
    if (r == run) return j;
  return std::nullopt;
}

// Answers only for a track whose key_fallback is "v4". A missing reason, or one outside the four
// codes below, becomes "error", so the tally built from these has a closed set of keys.
std::optional<std::string> key_fallback_reason_of(const Json& track) {
  if (!track.is_object() || !track.contains("key_fallback") || track["key_fallback"] != "v4") return std::nullopt;
  if (track.contains("key_fallback_reason") && track["key_fallback_reason"].is_string()) {
    const std::string r = track["key_fallback_reason"].get<std::string>();
    if (r == "error" || r == "unsupported" || r == "model_missing" || r == "model_unavailable") return r;
  }
  return std::string("error");
}

std::string exclusion_reason(const Json& reason) { return prepared_manifest::token_or_other(reason); }

void emit_analysis_progress(app_handle::AppHandle& app, const Json& payload) {
  emit_analysis_progress(app, payload, nullptr);
}

// Advances the operation's count first, so that an AI tool's events count as well, and then gives
// the event to one receiver. `text` is sent as it stands and has to say the same as `payload`;
// with null the text is written here.
void emit_analysis_progress(app_handle::AppHandle& app, const Json& payload, const std::string* text) {
  // The running analysis operation counts the tracks as they finish.
  engine_jobs::advance_newest_operation(engine_jobs::OperationKind::Analysis,
                                        [&](std::uint64_t& done, std::uint64_t& total) {
                                          return track_payload::track_event_payload(done, total, payload);
                                        });
  // A non-negative integer job number keeps the event from the page, even when no hook is set. A
  // std::exception from the hook is dropped, so a failed job update does not stop the analysis.
  if (payload.is_object() && payload.contains("ai_job") &&
      (payload["ai_job"].is_number_unsigned() ||
       (payload["ai_job"].is_number_integer() && payload["ai_job"].get<std::int64_t>() >= 0))) {
    const auto hooks = analysis_hooks::current();
    if (hooks.update_ai_job) {
      try {
        hooks.update_ai_job(app, payload["ai_job"].get<std::uint64_t>(), payload);
      } catch (const std::exception&) {
      }
    }
    return;
  }
  analysis_hooks::emit_text(app, "analysis-progress", text ? *text : prepare_request::compact_sorted(payload));
}

// Joins up to three parts: what happened and where, what it costs the DJ, and a remedy if there is
// one. `loss` picks the opening for both caches, but the cost only for the analysis cache;
// danceability has one wording for either loss.
std::string cache_notice(bool danceability, CacheLoss loss, const dj_words::Unkept& unkept) {
  const std::string what = danceability ? "la caché de bailabilidad" : "la caché de análisis";
  std::string text = (loss == CacheLoss::not_opened ? "No se pudo abrir " : "No se puede guardar en ") + what + " (" +
                     dj_words::place_and_cause(unkept) + "): ";
  if (danceability)
    text += "la bailabilidad que se mida ahora no se guardará y se medirá de nuevo la próxima vez.";
  else if (loss == CacheLoss::not_opened)
    text += "los resultados de este análisis no se guardarán y la próxima vez estas canciones se analizarán de nuevo "
            "desde el audio.";
  else
    text += "lo que este análisis saque del audio no se guardará y la próxima vez se analizará de nuevo.";
  if (const std::string remedy = dj_words::remedy(unkept); !remedy.empty()) text += " " + remedy;
  return text;
}

// `total` comes from the caller, while `analyzed` counts the tracks that came through, duplicates
// included: 8 kept and 2 removed give 10. After a skipped de-duplication removed is 0, so
// `analyzed` is simply the number of tracks handed in.
std::string emit_done_unified(app_handle::AppHandle& app, const dedup_step::DedupOutcome& outcome, std::uint64_t total,
                              std::uint64_t run, const Json& failed, const std::optional<std::string>& notice) {
  const std::size_t groups = outcome.groups.is_array() ? outcome.groups.size() : 0;
  std::cerr << "[emit_done_unified] tracks=" << outcome.tracks.size() << " total=" << total
            << " removed=" << outcome.removed << " groups=" << groups << "\n";
  Json record = {{"event", "done"},
                 {"tracks", nullptr},
                 {"total", total},
                 {"analyzed", outcome.tracks.size() + outcome.removed},
                 {"removed", outcome.removed},
                 {"dedup_groups", outcome.groups},
                 {"from_cache", 0},
                 {"failed", failed},
                 {"run_id", run}};
  // Moved in: an initializer list would copy every track.
  record["tracks"] = Json(track_summary::track_summaries_json(outcome.tracks));
  // A de-duplication that did not run is named, so the caller knows the
  // tracks are delivered as analysed.
  if (outcome.skipped) record["dedup_skipped"] = *outcome.skipped;
  if (notice) record["cache_notice"] = *notice;
  // With the job number in it, the record goes to the AI job instead of the page; the returned
  // text carries the number too.
  if (auto j = ai_job_for_run(run)) record["ai_job"] = *j;
  // One text for the page and the caller.
  const std::string text = prepare_request::compact_sorted_split(record, "tracks");
  emit_analysis_progress(app, record, &text);
  analysis_hooks::record_event(app, "analyze_tracks_completed",
                               {{"total", total},
                                {"analyzed_count", record["analyzed"]},
                                {"removed", outcome.removed},
                                {"from_cache", 0},
                                {"dedup_group_count", groups},
                                {"run_id", run}});
  analysis_hooks::record_event(app, "analysis_decode_summary",
                               {{"run_id", run},
                                {"total", total},
                                {"analyzed_count", record["analyzed"]},
                                {"from_cache", 0},
                                {"removed", outcome.removed},
                                {"dedup_group_count", groups},
                                {"extensions", Json::object()},
                                {"decoder", Json::object()},
                                {"error_class", Json::object()},
                                {"timeout_bucket", "none"}});
  analysis_hooks::record_usage(app, "analyze_completed", {{"total", total}});
  return text;
}

// Blocks until the engine has exited and returns the done record's text, or throws the code of
// what failed. It also changes `ctx`: the analysis cache pointer becomes null once a write is
// refused, `progress` is set by the first line that shows work, and an empty cache notice may be
// filled.
std::string read_engine_events(RunContext& ctx) {
  const std::string& session_id = ctx.manifest.session_id;
  const event_stream::PumpCodes codes{"analysis_inactivity_timeout", true, std::nullopt, true, {}};
  // The reader thread parses each line and writes the page's text of it
  // (with the run number), so that this thread only stores and forwards.
  // Lines after the done line are not forwarded; an AI tool's run forwards
  // the value, not a text.
  event_stream::Render render = [run = ctx.run, ai_job = ai_job_for_run(ctx.run),
                                 after_done = false](Json& o) mutable -> std::string {
    // The empty text makes the forwarding side write its own, or goes unused after the done line.
    // after_done is the reader thread's own flag and done_seen below is the other thread's, so
    // neither needs a lock.
    if (after_done || !o.is_object()) return {};
    if (is_event(o, "done")) {
      after_done = true;
      return {};
    }
    o["run_id"] = run;
    if (ai_job) return {};
    return prepare_request::compact_sorted(o);
  };
  std::unique_ptr<engine_stream::EngineStream> stream;
  try {
    stream = std::make_unique<engine_stream::EngineStream>(ctx.command, engine_stream::kKillGrace,
                                                           event_stream::parse_on_reader(codes, std::move(render)));
  } catch (const std::exception& e) {
    engine_link::record_start_failure(ctx.app, session_id, e.what());
    fail("spawn_failed");
  }
  const pid_t pid = stream->pid();
  // The child is already running when registration is refused, so it is stopped, waited for and
  // reaped here before the code is thrown.
  if (auto code = analysis_control::register_engine_child(ctx.run, pid)) {
    stream->terminate();
    stream->wait_exited();
    stream->reap_and_join();
    fail(*code);
  }
  // This cache is optional: when it does not open, tracks are stored with null in its place. An
  // empty data folder is thrown as an error so that it ends in the same notice as a failed open.
  std::optional<sqlite_db::Connection> dance;
  try {
    if (ctx.data_dir.empty()) throw std::runtime_error("no data folder");
    dance.emplace(danceability_cache::open_danceability_cache((ctx.data_dir / "danceability_cache.db").string()));
  } catch (const std::exception& e) {
    std::cerr << "[cache] danceability cache not opened: " << e.what() << "\n";
    const auto* db = dynamic_cast<const sqlite_db::DbError*>(&e);
    // A notice already set is kept, so the DJ reads about the first loss and not the latest.
    if (!ctx.cache_notice)
      ctx.cache_notice = cache_notice(true, CacheLoss::not_opened,
                                      db ? analysis_cache::unkept_of(*db, ctx.data_dir) : dj_words::diagnose(ctx.data_dir, 0));
  }
  bool done_seen = false;
  std::map<std::string, std::uint32_t> fallbacks, exclusions;
  std::vector<track_summary::TrackSummary> delivered;
  Json failures = Json::array();
  // Tracks stored while more lines wait share a commit; the batch commits
  // whenever the reader would wait for the engine, and after the read.
  std::optional<track_store::WriteBatch> batch;
  if (ctx.analysis_cache) batch.emplace(*ctx.analysis_cache);
  // The cache is the program's own: a write it refuses (a full disk) stops
  // no analysis. The DJ is told once, and the run goes on without it.
  auto cache_refused = [&](const sqlite_db::DbError& e) {
    std::cerr << "[cache] analysis cache write failed: " << e.what() << " \u2014 the run goes on without it\n";
    if (!ctx.cache_notice)
      ctx.cache_notice = cache_notice(false, CacheLoss::not_kept, analysis_cache::unkept_of(e, ctx.data_dir));
    // The batch was built on the cache, so the two are given up together; later tracks are stored
    // with null for both.
    batch.reset();
    ctx.analysis_cache = nullptr;
  };
  // A refused cache write counts as success here, because cache_refused has dealt with it and the
  // run can go on. Another error's code is returned and fails the run.
  auto commit = [&]() -> std::optional<std::string> {
    try {
      if (batch) batch->commit();
    } catch (const sqlite_db::DbError& e) {
      cache_refused(e);
    } catch (const errors::Error& e) {
      return e.code();
    }
    return std::nullopt;
  };
  event_stream::PumpCodes pump_codes = codes;
  // Set on a copy, after the reader was given the plain codes, so the commit stays with the pump
  // on this thread, where the batch is filled.
  pump_codes.before_wait = commit;
  auto error = event_stream::pump(*stream, pump_codes, [&](Json& o, std::string& text) {
    event_stream::LineResult r;
    if (done_seen) {
      r.may_count = false;
      return r;
    }
    // The engine's own done line is not forwarded: the receiver gets the unified record instead,
    // built once de-duplication is over.
    if (is_event(o, "done")) {
      done_seen = true;
      return r;
    }
    // Without an index this timeout concerns the whole run and ends it. An error that carries an
    // index concerns one track: it is tallied below and the run goes on.
    if (is_event(o, "error") && !o.contains("index") && o.contains("code") && o["code"] == "analysis_tracks_timeout") {
      r.error = "analysis_tracks_timeout";
      return r;
    }
    // Heartbeats and the start line arrive without any track being worked on, so they do not count
    // as progress.
    if (!is_event(o, "heartbeat") && !is_event(o, "start")) ctx.progress = true;
    if (is_event(o, "progress")) {
      static const Json no_track;
      const Json& track = o.contains("track") ? o["track"] : no_track;  // a reference, not a copy
      if (auto reason = key_fallback_reason_of(track)) ++fallbacks[*reason];
    }
    if (is_event(o, "error") && o.contains("index")) {
      ++exclusions[exclusion_reason(o.contains("reason") ? o["reason"] : Json())];
      failures.push_back(failure_of(o));
    }
    try {
      track_store::store_track_result({o, ctx.inventory, dance ? &*dance : nullptr, ctx.trust_tags, ctx.source_policy,
                                       ctx.analysis_cache, delivered, batch ? &*batch : nullptr});
      // Kept inside the try, so a full disk met by this commit also costs only the cache, and the
      // track's event is still forwarded.
      if (batch && batch->due()) batch->commit();
    } catch (const sqlite_db::DbError& e) {
      cache_refused(e);
    } catch (const errors::Error& e) {
      r.error = e.code();
      return r;
    }
    // Stored above; the line itself becomes the page's event (no copy).
    o["run_id"] = ctx.run;
    // Makes emit_analysis_progress hand the event to the AI job and not to the page.
    if (auto j = ai_job_for_run(ctx.run)) o["ai_job"] = *j;
    emit_analysis_progress(ctx.app, o, text.empty() ? nullptr : &text);
    return r;
  });
  // What was stored before an error is kept, as each track was before.
  if (auto failed = commit(); failed && !error) error = failed;
  const auto status = stream->wait_exited();
  // Done before the child is reaped, because the system may give its process number to another
  // process afterwards.
  analysis_control::unregister_engine_child(ctx.run, pid);
  const std::string err_text = stream->reap_and_join();
  // The first cause that applies is the one reported. Cancellation is tested before the exit
  // status, so a run whose engine was ended by the cancelling is not reported as an engine
  // failure.
  if (!status.waited) fail("engine_crashed");
  if (error) fail(*error);
  if (analysis_control::run_was_cancelled(ctx.run)) fail("analysis_cancelled");
  // The done line alone is not enough: an engine that prints it and then crashes or exits with
  // another code than 0 still fails the run.
  if (!done_seen || !status.exited || status.exit_code != 0)
    fail(engine_link::engine_failure_message(ctx.app, "analysis", session_id, err_text, status.exited,
                                             status.exit_code, stream->ended_by_program()));
  // Counts the tracks asked for, so those the engine could not finish are included.
  const std::uint64_t total = ctx.manifest.inventory.size();
  std::uint64_t sum = 0;
  if (!fallbacks.empty()) {
    // Has to run before the event is recorded, since the event reads the `sum` filled here.
    Json reasons = counts_json(fallbacks, sum);
    analysis_hooks::record_event(ctx.app, "analysis_key_fallback",
                                 {{"run_id", ctx.run}, {"total", total}, {"key_fallback_count", sum}, {"reasons", reasons}});
  }
  if (!exclusions.empty()) {
    Json reasons = counts_json(exclusions, sum);
    analysis_hooks::record_event(ctx.app, "analysis_exclusions",
                                 {{"run_id", ctx.run}, {"total", total}, {"excluded_count", sum}, {"reasons", reasons}});
  }
  // A skipped de-duplication does not fail the run; its reason travels in `outcome` to the done
  // record. `delivered` is spent from here on.
  auto outcome = dedup_step::dedup_analysis_results(ctx.app, std::move(delivered), ctx.trust_tags);
  return emit_done_unified(ctx.app, outcome, total, ctx.run, failures, ctx.cache_notice);
}

}  // namespace engine_events
