/*
 * Takes a prepared session from its last checks to the engine's result.
 * run_execute_prepared_analysis checks the session and moves the slot to Executing in one
 * with_slot call, runs the engine without holding the slot, then takes the slot again to remove
 * the session. In between, run_prepared_analysis compares the stored request with the manifest,
 * turns its policy into engine options and fills the context the engine is read with. The run
 * number links the steps: kept in the slot as its token, it lets the closing step see whether the
 * slot still belongs to this run.
 */
#include "analysis/execute_task.hpp"

#include "analysis/analysis_hooks.hpp"
#include "analysis/audio_inventory.hpp"
#include "analysis/categorical_model.hpp"
#include "analysis/engine_events.hpp"
#include "analysis/event_stream.hpp"
#include "analysis/json_skim.hpp"
#include "analysis/prepare_task.hpp"
#include "analysis/run_outcomes.hpp"
#include "analysis/stage_diagnostics.hpp"
#include "connectors/connector_policy.hpp"
#include "engine_process/engine_jobs.hpp"
#include "store/analysis_cache.hpp"
#include "support/unitext.hpp"

namespace execute_task {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using analysis_control::ControlError;
using analysis_control::Phase;
using analysis_control::Slot;

namespace {

[[noreturn]] void fail(const std::string& code) { throw errors::Error(code); }

// Both letter cases pass, but model_identity_matches then compares the texts as they are, so
// digests that differ only in case do not match.
bool hex64(const Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().size() != 64) return false;
  for (char c : v.get_ref<const std::string&>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The result refers into `obj`, or to one shared null when `obj` is no object or lacks the key, so
// lookups can be nested without checks between them. It is valid only as long as `obj` is.
const Json& member_or_null(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Step 12 of the checks: the connector library files still as prepared.
bool connector_inputs_unchanged(const Json& connectors) {
  for (const auto& [brand, record] : connectors.items()) {
    const Json& inputs = member_or_null(record, "revision_inputs");
    if (!inputs.is_array()) continue;
    for (const Json& e : inputs) {
      const Json& path = member_or_null(e, "path");
      const Json& size = member_or_null(e, "size_bytes");
      const Json& mtime = member_or_null(e, "mtime_ns");
      // nlohmann::json may hold a positive integer as signed, so both kinds are taken. The sign
      // test comes before any conversion: -1 read as unsigned would become 18446744073709551615.
      auto is_u = [](const Json& v) {
        return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
      };
      // An entry that cannot be compared is passed over and does not make the session stale.
      if (!path.is_string() || !is_u(size) || !is_u(mtime)) continue;
      auto id = audio_inventory::file_identity(path.get<std::string>());
      // A file that can no longer be identified counts as changed, like one with another size or
      // time.
      if (!id || id->size_bytes != size.get<std::uint64_t>() || id->mtime_ns != mtime.get<std::uint64_t>()) return false;
    }
  }
  return true;
}

// One engine run, with the patch folder or without. The command is assigned afresh each time, so
// run_prepared_analysis can call this twice with the same context and the arguments of the first
// attempt do not pile up.
std::string start_analyze_prepared(engine_events::RunContext& ctx, const analysis_control::SessionPaths& paths,
                                   const std::vector<std::string>& options,
                                   const std::optional<fs::path>& patch_dir) {
  try {
    ctx.command = engine_link::engine_command(ctx.app, patch_dir);
  } catch (const engine_link::LocateError& e) {
    // Recorded for the session first, then thrown on as errors::Error, the type on which
    // run_prepared_analysis decides about its second attempt.
    engine_link::record_start_failure(ctx.app, ctx.manifest.session_id, e.what());
    throw errors::Error(e.what());
  }
  for (const std::string& a : {std::string("analyze-prepared"), std::string("--prepared-file"), paths.prepared.string(),
                               std::string("--consent-file"), paths.consent.string()})
    ctx.command.argv.push_back(a);
  ctx.command.argv.insert(ctx.command.argv.end(), options.begin(), options.end());
  if (const auto track_s = connector_policy::prepared_track_timeout_seconds())
    ctx.command.set_env("ZELTO_PREPARED_TRACK_TIMEOUT_SECONDS", std::to_string(*track_s));
  return engine_events::read_engine_events(ctx);
}

}  // namespace

// The name is the last component of the trimmed label: "C:\Music\Set 1\" loses its trailing
// separator, then everything up to the last one, and gives "Set 1". A label made of separators
// only, such as "/", would leave nothing and is used as it stands.
std::optional<Notification> analysis_notification(const std::string& session_id) {
  const auto label = prepare_task::session_label();
  // Without the test for an empty id, an unset label would match an empty `session_id`.
  if (label.session_id.empty() || label.session_id != session_id) return std::nullopt;
  const std::u32string wide = unitext::decode(label.label);
  const std::string trimmed = unitext::encode(std::u32string(unitext::trim(wide)));
  std::string name = trimmed;
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  if (name.empty()) name = trimmed;
  return Notification{"Zelto Key terminó de analizar «" + name + "»", "Ábrelo en Zelto Key."};
}

// An exception while asking the window counts as not shown, so the question cannot make a finished
// run fail.
bool is_main_window_active(app_handle::AppHandle& app, const Notification&) {
  try {
    if (auto* main = app.window("main")) return main->is_visible();
  } catch (const std::exception&) {
  }
  return false;
}

void notify_analysis_finished(app_handle::AppHandle& app, const std::string& session_id) {
  // Nothing is shown beyond the hand-over: this desktop has no notifier,
  // and the window shows the delivered results itself.
  if (const auto n = analysis_notification(session_id)) (void)is_main_window_active(app, *n);
}

// Missing members read as null, so the type checks are what keeps two absent digests from passing
// as equal.
bool model_identity_matches(const prepared_manifest::PreparedManifest& m, const Json& policy) {
  for (const char* name : {"model_sha256", "manifest_sha256"}) {
    const Json& ours = member_or_null(m.model_identity, name);
    if (!m.model_identity.is_object() || !hex64(ours)) return false;
    const Json& theirs = member_or_null(member_or_null(policy, "model_identity"), name);
    if (!member_or_null(policy, "model_identity").is_object() || !theirs.is_string() || theirs != ours) return false;
  }
  return true;
}

// The engine starts only after all checks of request, policy, model and session files have passed.
// It runs once, or a second time without the patch.
std::string run_prepared_analysis(app_handle::AppHandle& app, const analysis_control::SessionPaths& paths,
                                  const prepared_manifest::PreparedManifest& manifest, std::uint64_t run) {
  Json request;
  {
    // The session's own file, never followed through a link nor waited on.
    const std::string text = analysis_control::read_session_file(paths.request, prepared_manifest::kMaxBytes);
    // Reading the file stays outside this block, so its own error passes on unchanged; only text
    // that does not parse becomes prepared_contract_invalid.
    try {
      // Only these members are read; the cache candidates and the inventory
      // (nearly all of the file) are checked and passed over.
      request = json_skim::parse_members(text, {"schema", "session_id", "policy"});
    } catch (const std::exception&) {
      fail("prepared_contract_invalid");
    }
  }
  const Json& policy = member_or_null(request, "policy");
  // These type checks also permit the direct policy["..."] reads further down: on a const Json,
  // operator[] with a missing key is undefined behaviour. A member read that way must be checked
  // here first.
  if (!request.is_object() || member_or_null(request, "schema") != "zelto.prepare-request@1" ||
      member_or_null(request, "session_id") != paths.session_id || !policy.is_object() ||
      !member_or_null(policy, "trust_tags").is_boolean() || !member_or_null(policy, "bpm_source").is_string() ||
      !member_or_null(policy, "key_source").is_string() || !member_or_null(policy, "energy_source").is_string())
    fail("prepared_contract_invalid");
  // With the sources "a", "b" and "c" this gives "bpm=a;key=b;energy=c".
  const std::string source_policy = "bpm=" + policy["bpm_source"].get<std::string>() +
                                    ";key=" + policy["key_source"].get<std::string>() +
                                    ";energy=" + policy["energy_source"].get<std::string>();
  // Without its cache, or with one it can only read, the analysis still
  // runs; the DJ is told in its done record.
  std::optional<sqlite_db::Connection> cache;
  std::optional<std::string> cache_notice;
  const fs::path data_dir = analysis_hooks::data_dir(app);
  try {
    std::optional<dj_words::Unkept> read_only;
    cache.emplace(analysis_cache::open_analysis_cache([&] { return app.app_data_dir(); }, &read_only));
    if (read_only) {
      // The open succeeded here, but a connection that cannot store is dropped again, so the run
      // goes on with a null cache just as after a failed open. Only the notice tells the cases
      // apart.
      cache_notice = engine_events::cache_notice(false, engine_events::CacheLoss::not_kept, *read_only);
      cache.reset();
    }
  } catch (const analysis_cache::CacheOpenError& e) {
    cache_notice = engine_events::cache_notice(false, engine_events::CacheLoss::not_opened, e.unkept());
  } catch (const std::exception&) {
    // This exception brings no cause of its own, so one is worked out from the data folder.
    cache_notice = engine_events::cache_notice(false, engine_events::CacheLoss::not_opened, dj_words::diagnose(data_dir, 0));
  }
  track_store::Inventory inventory;
  for (const auto& e : manifest.inventory)
    inventory.emplace(e.path, track_store::AudioIdentity{e.path, e.size_bytes, static_cast<std::int64_t>(e.mtime_ns)});
  // An absent engine means "auto" on both sides, so a request without the member agrees with a
  // manifest that says "auto", and the other way round.
  const std::string engine =
      member_or_null(policy, "audio_engine").is_string() ? policy["audio_engine"].get<std::string>() : "auto";
  if (engine != manifest.audio_engine.value_or("auto")) fail("prepared_contract_invalid");
  std::vector<std::string> options;
  if (engine == "categorical") {
    // The number is read only after its type is known, so a text or a negative value makes
    // `rev_ok` false instead of throwing or wrapping. Manifest and request must both say 7, the
    // value also handed to the engine below.
    const Json& rev = member_or_null(policy, "runtime_revision");
    const bool rev_ok = (rev.is_number_unsigned() || (rev.is_number_integer() && rev.get<std::int64_t>() >= 0)) &&
                        rev.get<std::uint64_t>() == 7;
    if (!manifest.runtime_revision || *manifest.runtime_revision != 7 || !rev_ok ||
        !model_identity_matches(manifest, policy))
      fail("prepared_contract_invalid");
    const Json& dir = member_or_null(policy, "model_directory");
    if (!dir.is_string()) fail("prepared_contract_invalid");
    // The model folder is checked again now. model_identity_matches has only tied the request to
    // the manifest; comparing the digests reported here with the request's is what notices a model
    // replaced since the preparation.
    categorical_model::Checked now;
    try {
      now = categorical_model::check_categorical_model(dir.get<std::string>());
    } catch (const categorical_model::ModelError& e) {
      fail(e.what());
    }
    const Json& want = member_or_null(policy, "model_identity");
    if (Json(now.identity["model_sha256"]) != member_or_null(want, "model_sha256") ||
        Json(now.identity["manifest_sha256"]) != member_or_null(want, "manifest_sha256"))
      fail("zelto_categorical_model_changed");
    options = {"--audio-engine", "categorical", "--model-directory", dir.get<std::string>(), "--model-sha256",
               now.identity["model_sha256"].get<std::string>(), "--manifest-sha256",
               now.identity["manifest_sha256"].get<std::string>(), "--runtime-revision", "7"};
  } else if (engine == "wendra" || engine == "auto") {
    // A runtime revision belongs to the categorical engine alone. `contains` asks for the key, so
    // even a null revision in the request is refused.
    if (manifest.runtime_revision || policy.contains("runtime_revision")) fail("prepared_contract_invalid");
    // "auto" adds no options: the engine is then started without --audio-engine.
    if (engine == "wendra") options = {"--audio-engine", "wendra"};
  } else {
    fail("prepared_contract_invalid");
  }
  // The engine reads these by path: judged as the program's own first, so
  // that what is at their names is refused with its cause, not as the
  // engine's failure.
  analysis_control::check_session_file(paths.prepared);
  analysis_control::check_session_file(paths.consent);
  // The context only borrows the cache by pointer, so `cache` must stay alive and in place until
  // the last engine run has returned.
  engine_events::RunContext ctx{app,      run,  manifest, {}, cache ? &*cache : nullptr,
                                inventory, policy["trust_tags"].get<bool>(), source_policy, false, cache_notice,
                                data_dir};
  const auto patch = analysis_hooks::active_patch(app);
  if (!patch) return start_analyze_prepared(ctx, paths, options, std::nullopt);
  // The first attempt uses the patch. Only an errors::Error leads on to the second attempt; any
  // other exception leaves at once and the patch stays unmarked.
  try {
    return start_analyze_prepared(ctx, paths, options, patch->folder);
  } catch (const errors::Error& e) {
    // The run counts as stopped when the slot has left Executing, is cancelled or cannot be taken.
    // Without this question a cancelled run would be started again without the patch.
    bool stop = false;
    try {
      analysis_control::with_slot([&](Slot& s) { stop = s.phase != Phase::Executing || s.cancelled; });
    } catch (const ControlError&) {
      stop = true;
    }
    if (stop || run_outcomes::is_run_control_outcome(e.code())) throw;
    // A run that has made progress is not repeated: the patch is marked and the failure passed on.
    if (ctx.progress) {
      analysis_hooks::mark_patch_bad(app, *patch, "analysis_failed");
      throw;
    }
  }
  // If this attempt fails too, its exception leaves before the patch is marked, since the patch
  // was then not what made the difference. Only a success here puts the blame on it.
  std::string out = start_analyze_prepared(ctx, paths, options, std::nullopt);
  analysis_hooks::mark_patch_bad(app, *patch, "analysis_failed");
  return out;
}

std::string run_execute_prepared_analysis(std::optional<std::uint64_t> ai_job, app_handle::AppHandle& app,
                                          const std::string& session_id,
                                          const analysis_consent::AnalysisConsent& consent) {
  // Declared outside the try block so that both handlers at the end can still record the failure
  // on it.
  stage_diagnostics::Stage stage(analysis_hooks::data_dir(app), session_id, "execution");
  try {
    const std::uint64_t run = analysis_control::next_run_number();
    analysis_control::SessionPaths paths;
    std::shared_ptr<const prepared_manifest::PreparedManifest> manifest;
    // Checks and the change to Executing share one with_slot call, so that nothing else using the
    // slot can change the session between them.
    analysis_control::with_slot([&](Slot& s) {
      if (!s.initialised) throw ControlError("prepared_session_stale");
      const std::uint64_t now = analysis_control::now_ms();
      if (!analysis_control::is_session_id(session_id)) throw ControlError("prepared_contract_invalid");
      // Expiry is asked before the phase, so an expired session is removed and reported as
      // expired, not as stale. If the removal fails, its error is reported instead.
      if (analysis_control::prepared_and_expired(s, now)) {
        if (auto err = analysis_control::remove_prepared_session(s)) throw ControlError(*err);
        throw ControlError("prepared_session_expired");
      }
      if (s.phase != Phase::Prepared || !s.session || s.session->id != session_id || !s.manifest)
        throw ControlError("prepared_session_stale");
      if (!s.session->folder.has_parent_path()) throw ControlError("prepared_contract_invalid");
      paths = analysis_control::session_paths(s.session->folder.parent_path(), session_id);
      // Sharing ownership keeps the manifest valid through the engine run, whatever the slot does
      // with its own pointer.
      manifest = s.manifest;
      // A refusal from here on discards the prepared session.
      auto refuse = [&](const std::string& code) {
        // The refusal's code is reported even when the removal returns an error.
        analysis_control::remove_prepared_session(s);
        throw ControlError(code);
      };
      if (auto code = analysis_consent::validate(session_id, consent, *manifest)) refuse(*code);
      for (const auto& e : manifest->inventory) {
        auto id = audio_inventory::file_identity(e.path);
        if (!id || id->size_bytes != e.size_bytes || id->mtime_ns != e.mtime_ns) refuse("prepared_session_stale");
      }
      if (!connector_inputs_unchanged(manifest->connectors)) refuse("prepared_session_stale");
      // Written only after the file checks, so no consent is stored for a session already found
      // stale.
      if (auto code = analysis_consent::write_consent(paths.consent, consent)) refuse(*code);
      // Take the session.
      if (analysis_control::prepared_and_expired(s, analysis_control::now_ms())) {
        if (auto err = analysis_control::remove_prepared_session(s)) throw ControlError(*err);
        throw ControlError("prepared_session_expired");
      }
      // From here the closing step recognises the run by phase and token. The new child handle and
      // the cleared flag keep a cancel meant for an earlier run from stopping this one.
      s.phase = Phase::Executing;
      s.session->consent_expires_at_ms.reset();
      s.child = child_handle::ChildHandle();
      s.run_token = run;
      s.cancelled = false;
    });
    // Registered without the slot's lock; ended however the run ends.
    struct Operation {
      std::uint64_t id;
      ~Operation() { engine_jobs::end_operation(id); }
    } operation{engine_jobs::begin_operation(engine_jobs::OperationKind::Analysis, manifest->inventory.size())};
    // `run` is set only after the registration has returned, so the destructor removes nothing
    // that was never added.
    struct AiJobRun {
      std::optional<std::uint64_t> run;
      ~AiJobRun() {
        if (run) engine_events::remove_ai_job_runs(*run);
      }
    } ai_job_run;
    if (ai_job) {
      engine_events::add_ai_job_run(run, *ai_job);
      ai_job_run.run = run;
    }
    // The run's error is kept instead of thrown, because the slot must first be given back and the
    // session removed.
    std::optional<std::string> run_error;
    std::string output;
    try {
      output = run_prepared_analysis(app, paths, *manifest, run);
    } catch (const errors::Error& e) {
      run_error = e.what();
    } catch (const std::exception&) {
      run_error = "analysis_task_failed";
    }
    std::optional<std::string> end_error;
    try {
      // Idle is no error: no session is left to remove. Another phase or another token means the
      // slot has moved on to something else, which is left untouched and reported as stale.
      analysis_control::with_slot([&](Slot& s) {
        if (!s.initialised) {
          end_error = "analysis_session_stale";
        } else if (s.phase == Phase::Idle) {
        } else if (s.phase == Phase::Executing && s.run_token == run) {
          end_error = analysis_control::remove_prepared_session(s);
        } else {
          end_error = "analysis_session_stale";
        }
      });
    } catch (const ControlError& e) {
      end_error = e.what();
    }
    // The run's own error goes before the closing step's. A closing error alone still makes the
    // run fail, and its output is not returned.
    if (run_error) fail(*run_error);
    if (end_error) fail(*end_error);
    if (!ai_job) notify_analysis_finished(app, session_id);
    stage.complete();
    return output;
  } catch (const errors::Error& e) {
    stage.fail(e.what());
    throw;
  } catch (const std::exception&) {
    stage.fail("analysis_task_failed");
    throw errors::Error("analysis_task_failed");
  }
}

}  // namespace execute_task
