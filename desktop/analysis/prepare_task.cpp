/*
 * Carries a preparation from the command's arguments to the accepted manifest. Control passes from
 * the flow through the request step to the engine run, and the summary comes back the same way.
 * The shared state is the analysis control slot, claimed under one run number; a cancel shows as a
 * slot that no longer prepares that number. The session is claimed before the scan, the request is
 * written before the engine starts, and the manifest is read only after the engine has ended.
 * Failures travel as short codes, and the outermost function turns other exceptions into one fixed
 * code.
 */
#include "analysis/prepare_task.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>

#include "analysis/analysis_hooks.hpp"
#include "analysis/categorical_model.hpp"
#include "analysis/engine_link.hpp"
#include "analysis/engine_stream.hpp"
#include "analysis/event_stream.hpp"
#include "analysis/prepare_request.hpp"
#include "analysis/run_outcomes.hpp"
#include "analysis/stage_diagnostics.hpp"
#include "core/resources.hpp"
#include "shell/app_paths.hpp"
#include "store/cache_lookup.hpp"
#include "support/private_files.hpp"

namespace prepare_task {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using analysis_control::ControlError;
using analysis_control::Slot;

namespace {

// Guards g_label, so that a reader gets the session id and the label of the same session.
std::mutex g_label_mu;
SessionLabel g_label;

// Being noreturn, it can stand as the last statement of a function that returns a value, as in
// run_prepare_command.
[[noreturn]] void fail(const std::string& code) { throw errors::Error(code); }

// Only a missing member or a JSON null counts as absent. A value of the wrong type makes `get`
// throw instead of falling back to a default.
template <typename T>
std::optional<T> opt(const Json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Phase and run number are both compared, as the phase alone would take a later run's preparation
// for this one. When the slot cannot be had, the answer stays false, which run_prepare_engine
// reads as cancelled.
bool still_preparing(std::uint64_t run) {
  bool ours = false;
  try {
    analysis_control::with_slot([&](Slot& s) {
      ours = s.phase == analysis_control::Phase::Preparing && s.run_token == run;
    });
  } catch (const ControlError&) {
  }
  return ours;
}

}  // namespace

// The folder is the one required argument: `at` throws when it is missing, and also when `a` is
// not an object.
PrepareArgs args_from_json(const Json& a) {
  PrepareArgs p;
  p.folder = a.at("folder").get<std::string>();
  p.recursive = opt<bool>(a, "recursive");
  p.paths = opt<std::vector<std::string>>(a, "paths");
  p.trust_tags = opt<bool>(a, "trustTags");
  p.bpm_source = opt<std::string>(a, "bpmSource");
  p.key_source = opt<std::string>(a, "keySource");
  p.energy_source = opt<std::string>(a, "energySource");
  p.force_reanalyze = opt<bool>(a, "forceReanalyze");
  p.audio_engine = opt<std::string>(a, "audioEngine");
  p.model_directory = opt<std::string>(a, "modelDirectory");
  return p;
}

void note_session_label(const std::string& session_id, const std::string& label) {
  std::lock_guard lock(g_label_mu);
  g_label = SessionLabel{session_id, label};
}

SessionLabel session_label() {
  std::lock_guard lock(g_label_mu);
  return g_label;
}

fs::path sessions_root(app_handle::AppHandle& app) {
  try {
    return app.app_data_dir() / std::string(analysis_control::kSessionsDirName);
  } catch (const std::exception&) {
    fail("app_data_dir");
  }
}

// Gives the control module the further places a session can move to when its folder cannot take
// the request. Without a runtime folder, an empty path is passed for it.
void note_other_places() {
  fs::path runtime;
  try {
    runtime = app_paths::runtime_dir() / std::string(analysis_control::kSessionsDirName);
  } catch (const std::exception&) {
    // No runtime folder to fall back on.
  }
  // TMPDIR counts only as an absolute path; unset, empty or relative, it gives way to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  analysis_control::set_other_places(runtime, tmp && *tmp == '/' ? fs::path(tmp) : fs::path("/tmp"));
}

// Starts the engine, reads its lines until the stream ends, and then takes the process down in a
// fixed order: exit seen, slot told, process reaped. The outcome is judged only after that, and
// the first that applies wins: wait failed, cancelled, stream error, bad exit, no valid summary.
Json run_prepare_command(app_handle::AppHandle& app, engine_link::EngineCommand cmd, const PrepareFiles& files,
                         const EngineRunControl& control, const EngineRunOptions& options) {
  for (const std::string& a : {std::string("prepare-analysis"), std::string("--request-file"), files.request.string(),
                               std::string("--output-file"), files.prepared.string()})
    cmd.argv.push_back(a);
  std::unique_ptr<engine_stream::EngineStream> stream;
  try {
    stream = std::make_unique<engine_stream::EngineStream>(cmd, options.kill_grace);
  } catch (const std::exception& e) {
    engine_link::record_start_failure(app, files.session_id, e.what());
    fail("spawn_failed");
  }
  const pid_t pid = stream->pid();
  std::optional<std::string> refused;
  try {
    refused = control.attach(pid);
  } catch (const std::exception&) {
    // A child the slot does not hold could not be reached by a cancel, so a failed registration is
    // treated like a refusal.
    refused = "analysis_control_unavailable";
  }
  if (refused) {
    // Stopped, waited for and reaped before the code is thrown, so that a refused engine is not
    // left behind as a running process or a zombie.
    stream->terminate();
    stream->wait_exited();
    stream->reap_and_join();
    fail(*refused);
  }
  std::vector<Json> lines;
  event_stream::PumpCodes codes{"analysis_prepare_inactivity_timeout", false, std::nullopt, false, {}};
  // Without this override the limit stays empty, and the wait after the pump falls back to
  // event_stream::inactivity_limit().
  if (options.inactivity) codes.limit = *options.inactivity;
  auto error = event_stream::pump(*stream, codes, [&](const Json& v) {
    if (v.is_object() && v.contains("event") && v["event"].is_string()) {
      const auto& e = v["event"].get_ref<const std::string&>();
      // Only these four events are forwarded to the window; lines of another kind are still kept
      // below.
      if (e == "connector_status" || e == "prepare_progress" || e == "phase_a_progress" || e == "prepared")
        analysis_hooks::emit_text(app, "analysis-preparation-progress", prepare_request::compact_sorted(v));
    }
    // Kept whatever its kind, because the summary is looked for only once the engine is known to
    // have ended well.
    lines.push_back(v);
    return event_stream::LineResult{};
  });
  // An engine that closed its output but keeps running gets the limit to
  // end before it is stopped.
  if (!error && !stream->wait_exited_until(std::chrono::steady_clock::now() +
                                            (codes.limit ? *codes.limit : event_stream::inactivity_limit())))
    stream->terminate();
  const auto status = stream->wait_exited();
  // Forgotten by the slot before it is reaped: a cancel cannot reach a
  // recycled pid.
  try {
    control.detach(pid);
  } catch (const std::exception&) {
  }
  // Reached even when `detach` threw, so the process is still reaped. The text it returns goes
  // into the failure message further down.
  const std::string err_text = stream->reap_and_join();
  if (!status.waited) fail("analysis_prepare_failed");
  // A cancel is the user's, whatever the engine did when it was stopped.
  bool cancelled = false;
  // When the question itself fails, the run counts as not cancelled and is judged by its error and
  // exit status.
  try {
    cancelled = control.cancelled();
  } catch (const std::exception&) {
  }
  if (cancelled) fail("analysis_cancelled");
  // The pump's code names the cause, such as the inactivity timeout, so it goes ahead of the exit
  // status, which tells only how the process ended.
  if (error) fail(*error);
  if (!status.exited || status.exit_code != 0)
    fail(engine_link::engine_failure_message(app, "analysis", files.session_id, err_text, status.exited,
                                             status.exit_code, stream->ended_by_program()));
  // Searched from the end, so that the last "prepared" line decides. If its summary is missing or
  // has another schema, the run fails, even where an earlier line held a good one.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!it->is_object() || !it->contains("event") || (*it)["event"] != "prepared") continue;
    // One branch is a temporary, so the expression yields a new value, which the reference keeps
    // alive for the loop body. A missing summary becomes null and is refused as a non-object.
    const Json& summary = (*it).contains("summary") ? (*it)["summary"] : Json();
    if (!summary.is_object() || !summary.contains("schema") || summary["schema"] != prepared_manifest::kSummarySchema)
      fail("prepared_contract_invalid");
    Json out = summary;
    out.erase("tracks");
    return out;
  }
  fail("prepared_contract_invalid");
}

// Ties an engine run to the control slot: the three callbacks carry the run number by value and
// translate between run_prepare_command, which knows nothing of the slot, and the slot's
// functions.
Json run_prepare_engine(app_handle::AppHandle& app, std::uint64_t run, const analysis_control::SessionPaths& paths,
                        const std::optional<fs::path>& patch_dir) {
  engine_link::EngineCommand cmd;
  try {
    cmd = engine_link::engine_command(app, patch_dir);
  } catch (const engine_link::LocateError& e) {
    engine_link::record_start_failure(app, paths.session_id, e.what());
    throw errors::Error(e.what());
  }
  EngineRunControl control;
  control.attach = [run](pid_t pid) { return analysis_control::register_engine_child(run, pid); };
  control.detach = [run](pid_t pid) { analysis_control::unregister_engine_child(run, pid); };
  // A cancel removes this run's session while the engine runs.
  control.cancelled = [run] { return !still_preparing(run); };
  return run_prepare_command(app, std::move(cmd), {paths.session_id, paths.request, paths.prepared}, control);
}

// `paths` is this function's own copy. When the session moves on, the request file and the engine
// follow the new places, while the caller's copy stays as it was. A failed scan ends the run; a
// failed cache lookup does not.
Json run_prepare_request(app_handle::AppHandle& app, analysis_control::SessionPaths paths, const Json& policy,
                         const PrepareArgs& args, std::uint64_t run, std::string& request_key) {
  const fs::path dir = analysis_hooks::data_dir(app);
  // Scan.
  audio_inventory::Inventory inv;
  {
    stage_diagnostics::Stage stage(dir, paths.session_id, "scan");
    try {
      inv = audio_inventory::collect_audio_inventory(args.folder, args.recursive.value_or(false), args.paths);
    } catch (const std::exception& e) {
      stage.fail(e.what());
      throw errors::Error(e.what());
    }
    Json details = {{"operation_id", paths.session_id},
                    {"track_count", inv.files.size()},
                    {"recursive", args.recursive.value_or(false)},
                    {"run_id", run},
                    {"source", args.paths ? "playlist" : "folder"}};
    analysis_hooks::record_event(app, "scan_completed", details);
    stage.complete();
  }
  // Cache.
  Json candidates = Json::array();
  // Only a real JSON true forces a new analysis. The lookup is then skipped and the request
  // carries an empty candidate list.
  const bool forced = policy.contains("force_reanalyze") && policy["force_reanalyze"].is_boolean() &&
                      policy["force_reanalyze"].get<bool>();
  if (!forced) {
    stage_diagnostics::Stage stage(dir, paths.session_id, "cache");
    try {
      std::vector<track_store::AudioIdentity> ids;
      ids.reserve(inv.files.size());
      for (const auto& f : inv.files)
        ids.push_back({f.path, f.size_bytes, static_cast<std::int64_t>(f.mtime_ns)});
      std::optional<fs::path> engine;
      // An engine that cannot be located is no reason to give up here: the model identity is then
      // asked for without an engine path.
      try {
        engine = engine_link::locate_engine(app);
      } catch (const std::exception&) {
      }
      const auto digests = categorical_model::default_model_identity(engine);
      candidates = cache_lookup::lookup_request_candidates([&] { return app.app_data_dir(); }, ids, policy, digests);
      stage.complete();
    } catch (const std::exception& e) {
      // A failed lookup costs only the reuse of earlier values: the list is emptied and the run
      // goes on, with this stage marked as failed.
      candidates = Json::array();
      stage.fail(e.what());
    }
  }
  // Taken over the same inventory and policy that the request carries, because the manifest must
  // later bring back this very key. The candidates are not part of it, so a changed cache leaves
  // the key as it is.
  request_key = prepare_request::request_key(inv.files, policy);
  const Json request = prepare_request::build_request(paths.session_id, policy, inv.files, std::move(candidates), request_key);
  // Metadata: request file and engine run.
  stage_diagnostics::Stage stage(dir, paths.session_id, "metadata");
  try {
    // Where the request cannot be written (a full, read-only or foreign
    // folder), the session moves on to the next place that keeps it.
    const std::string request_text = prepare_request::compact_sorted_split(request, "cache_candidates");
    // write_file gives an error to pass on, or nothing once the file is written. Apart from
    // success, only an exception from the slot or from move_session_on ends the loop. The request
    // text names the session by its id, so it is built once and used again at each place.
    while (const auto f = private_files::write_file(paths.request, request_text, false)) {
      analysis_control::with_slot([&](Slot& s) {
        paths = analysis_control::move_session_on(s, run, *f);
      });
    }
    Json summary;
    const auto patch = analysis_hooks::active_patch(app);
    if (!patch) {
      summary = run_prepare_engine(app, run, paths, std::nullopt);
    } else {
      try {
        summary = run_prepare_engine(app, run, paths, patch->folder);
      } catch (const errors::Error& e) {
        // Outcomes of the run control are not the patch's doing, so they are passed on without a
        // second run.
        if (run_outcomes::is_run_control_outcome(e.code())) throw;
        summary = run_prepare_engine(app, run, paths, std::nullopt);
        // Reached only when the run without the patch succeeded. If both runs fail, the second
        // error is thrown and the patch is not marked.
        analysis_hooks::mark_patch_bad(app, *patch, "prepare_failed");
      }
    }
    // The paths asked for that the analysis cannot take, each with why,
    // so that every road names them.
    if (args.paths) {
      // Present, though perhaps empty, whenever paths were given; a folder scan leaves the member
      // out.
      Json skipped = Json::array();
      for (const auto& s : inv.skipped) skipped.push_back({{"path", s.path}, {"reason", s.reason}});
      summary["skipped_paths"] = std::move(skipped);
    }
    stage.complete();
    return summary;
  } catch (const std::exception& e) {
    stage.fail(e.what());
    throw;
  }
}

namespace {

// Whatever can refuse the engine choice comes before the slot is claimed, so an unknown engine or
// a missing model leaves no session to give up. After the claim, a failed request step or a
// summary for another session abandons the session before the error goes on.
std::string prepare_analysis_flow(app_handle::AppHandle& app, const PrepareArgs& args) {
  // Audio engine.
  const std::string engine = args.audio_engine.value_or("auto");
  Json engine_members = Json::object();
  if (engine == "auto" || engine == "wendra") {
    engine_members["audio_engine"] = engine;
  } else if (engine == "categorical") {
    fs::path folder;
    // An empty directory text counts as not given and leads to the model in the resources.
    if (args.model_directory && !args.model_directory->empty()) {
      folder = *args.model_directory;
    } else {
      // The model ships in the application's resources: without a resources
      // folder there is no default.
      try {
        folder = resources::categorical_model_dir(app.resource_dir());
      } catch (const std::exception&) {
        fail("zelto_categorical_model_missing");
      }
    }
    categorical_model::Checked checked;
    try {
      checked = categorical_model::check_categorical_model(folder);
    } catch (const categorical_model::ModelError& e) {
      fail(e.what());
    }
    engine_members["audio_engine"] = "categorical";
    // A file path may hold bytes that are not UTF-8, so it is converted before it enters the JSON
    // policy.
    engine_members["model_directory"] = engine_link::lossy_utf8(checked.folder.string());
    engine_members["runtime_revision"] = 7;
    engine_members["model_identity"] = {{"model_sha256", checked.identity["model_sha256"]},
                                        {"manifest_sha256", checked.identity["manifest_sha256"]}};
  } else {
    fail("unsupported_audio_engine");
  }
  const std::uint64_t run = analysis_control::next_run_number();
  const fs::path root = sessions_root(app);
  note_other_places();
  analysis_control::SessionPaths paths;
  analysis_control::with_slot([&](Slot& s) {
    analysis_control::init_analysis_control(s, root);
    paths = analysis_control::begin_prepared_session(s, run);
  });
  note_session_label(paths.session_id, args.folder);
  Json policy = engine_members;
  // Arguments left out get their defaults here. Leaving out trust_tags and passing false thus give
  // the same policy, and with the same files the same request key.
  policy["trust_tags"] = args.trust_tags.value_or(false);
  policy["analysis_policy"] = "smart";
  policy["bpm_source"] = prepare_request::parse_source_brand(args.bpm_source, "audio");
  policy["key_source"] = prepare_request::parse_source_brand(args.key_source, "audio");
  policy["energy_source"] = prepare_request::parse_source_brand(args.energy_source, "audio");
  policy["force_reanalyze"] = args.force_reanalyze.value_or(false);
  analysis_hooks::record_event(app, "analysis_sources_selected",
                               {{"operation_id", paths.session_id},
                                {"bpm_source", policy["bpm_source"]},
                                {"key_source", policy["key_source"]},
                                {"energy_source", policy["energy_source"]},
                                {"trust_tags", policy["trust_tags"]},
                                {"force_reanalyze", policy["force_reanalyze"]},
                                {"recursive", args.recursive.value_or(false)}});
  Json summary;
  std::string key;
  try {
    summary = run_prepare_request(app, paths, policy, args, run, key);
  } catch (const errors::Error& e) {
    // A ControlError while the session is given up is dropped, so that the caller gets the error
    // that ended the run.
    try {
      analysis_control::with_slot([&](Slot& s) { analysis_control::abandon_session(s, run, true); });
    } catch (const ControlError&) {
    }
    throw;
  }
  // An answer for another session is refused before the manifest is looked at.
  if (!summary.contains("session_id") || !summary["session_id"].is_string() || summary["session_id"] != paths.session_id) {
    try {
      analysis_control::with_slot([&](Slot& s) { analysis_control::abandon_session(s, run, false); });
    } catch (const ControlError&) {
    }
    fail("prepared_contract_invalid");
  }
  // read_prepared_manifest does its own clearing up when it refuses a manifest, so no
  // abandon_session follows here as in the two cases above. Its success moves the slot to
  // Prepared.
  analysis_control::with_slot([&](Slot& s) {
    if (!s.initialised) throw ControlError("analysis_session_stale");
    if (auto err = prepared_manifest::read_prepared_manifest(s, run, key, analysis_control::now_ms()))
      throw ControlError(*err);
  });
  summary["expires_at_unix_ms"] = analysis_control::expiry_after(analysis_control::now_ms());
  analysis_hooks::record_event(app, "analysis_prepare_summary", prepared_manifest::prepared_summary_diagnostics(summary));
  return prepare_request::compact_sorted(summary);
}

}  // namespace

// Codes pass through unchanged. Any other standard exception, such as a JSON type error, is
// reported under one general code and its own text is not passed on.
std::string run_prepare_analysis(app_handle::AppHandle& app, const PrepareArgs& args) {
  stage_diagnostics::Stage stage(analysis_hooks::data_dir(app), stage_diagnostics::new_operation_id(), "preparation");
  try {
    std::string out = prepare_analysis_flow(app, args);
    stage.complete();
    return out;
  } catch (const errors::Error& e) {
    stage.fail(e.what());
    throw;
  } catch (const std::exception& e) {
    stage.fail("analysis_task_failed");
    throw errors::Error("analysis_task_failed");
  }
}

}  // namespace prepare_task
