/*
 * Runs the two steps of a prepared analysis. The first checks a request, settles the engine
 * options, runs phase A, writes the manifest to disk and only then emits the connector lines and a
 * summary of what is still missing. The second reads a manifest back with a consent checked
 * against its session and hands both to the runner. The manifest file is the link between the
 * steps, so it is built under a partial name and renamed into place once complete. The function
 * that writes its bytes sits in a process-wide slot behind a mutex, where a scoped object can
 * replace it.
 */
#include "cli/prepared_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "analysis/keyhub.hpp"
#include "core/textfmt.hpp"
#include "cli/connector_plans.hpp"
#include "cli/contract_checks.hpp"
#include "cli/contracts.hpp"
#include "cli/engine_options.hpp"
#include "cli/phase_calls.hpp"
#include "cli/prepared_heartbeats.hpp"
#include "cli/prepared_runner.hpp"

namespace prepared_commands {

namespace {

const Json& member(const Json& object, const char* key) { return contract_checks::member(object, key); }

// The field names a prepared track may carry; any other name makes the summary throw.
constexpr std::array<const char*, 3> kFields{"bpm", "key", "energy"};

// Starts each field at 0, so the summary lists a field without holes too and the increments find a
// number to read.
Json zero_counts() {
  Json counts = Json::object();
  for (const char* f : kFields) counts[f] = 0;
  return counts;
}

// A count from the metrics' per-brand maps: 0 when absent; a value that is
// no number fails.
long long brand_count(const Json& metrics, const char* map, const std::string& brand) {
  const Json& counts = member(metrics, map);
  if (!counts.is_object() || !counts.contains(brand) || counts.at(brand).is_null()) return 0;
  const Json& v = counts.at(brand);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Fractions are cut toward zero: 2.9 counts as 2.
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  throw std::invalid_argument("connector skip count is not a number");
}

}  // namespace

ManifestWriteError::ManifestWriteError(const std::string& detail)
    : errors::Error("manifest_write_failed", "manifest_write_failed: " + detail) {}

// ---- Summary ---------------------------------------------------------------------------

Json _prepared_summary(const Json& manifest, const Json& policy) {
  // `at` throws when one of these members is absent, so such a manifest gets no summary.
  const Json& tracks = manifest.at("tracks");
  const Json& connectors = manifest.at("connectors");
  const Json& metrics = manifest.at("metrics");

  std::vector<std::string> unavailable;
  for (const auto& [brand, entry] : connectors.items()) {
    const Json& state = member(entry.at("status"), "state");
    if (state != "ready") unavailable.push_back(brand);
  }
  const auto is_unavailable = [&](const Json& source) {
    return source.is_string() &&
           std::find(unavailable.begin(), unavailable.end(), source.get<std::string>()) != unavailable.end();
  };

  // `holes` counts each missing value, `audio_holes` leaves out those a fallback candidate could
  // fill. Three bpm holes whose source is a brand that is not ready, two of them with a bpm
  // candidate, give 3 and 1.
  Json holes = zero_counts();
  Json audio_holes = zero_counts();
  for (const auto& track : tracks) {
    const Json& candidates = member(track, "fallback_candidates");
    for (const auto& [name, record] : track.at("fields").items()) {
      // Checked ahead of the state, so an unknown name throws even when its field is no hole.
      if (std::find_if(kFields.begin(), kFields.end(), [&](const char* f) { return name == f; }) == kFields.end()) {
        throw std::invalid_argument("unknown field in a prepared track: " + name);
      }
      if (member(record, "state") != "hole") continue;
      holes[name] = holes[name].get<long long>() + 1;
      // A candidate helps only when the selected source is a brand that is not ready; under a
      // ready source the hole still counts as one for audio.
      const bool fallback = is_unavailable(member(record, "selected_source")) && candidates.is_object() &&
                            candidates.contains(name);
      if (!fallback) audio_holes[name] = audio_holes[name].get<long long>() + 1;
    }
  }

  Json blocks = Json::array();
  for (const auto& [brand, entry] : connectors.items()) {
    const Json& status = entry.at("status");
    if (member(status, "state") == "ready") continue;
    Json fields = Json::array();
    for (const char* f : {"bpm", "key"}) {
      bool chosen = false;
      // With a policy, its `bpm_source` and `key_source` alone decide; without one, a single track
      // that selected the brand is enough.
      if (!policy.is_null()) {
        chosen = member(policy, (std::string(f) + "_source").c_str()) == brand;
      } else {
        for (const auto& track : tracks) {
          if (member(member(track.at("fields"), f), "selected_source") == brand) chosen = true;
        }
      }
      if (chosen) fields.push_back(f);
    }
    // A brand chosen for neither field still gets a block, with an empty `fields`, and so still
    // makes consent required.
    Json block = Json::object();
    block["brand"] = brand;
    block["state"] = member(status, "state");
    block["code"] = member(status, "code");
    block["fields"] = std::move(fields);
    blocks.push_back(std::move(block));
  }

  Json skipped = Json::object();
  for (const auto& [brand, entry] : connectors.items()) {
    const long long undecodable = brand_count(metrics, "records_undecodable", brand);
    const long long conflicting = brand_count(metrics, "records_conflicting", brand);
    // Brands with both counts at zero are left out, and `connector_skipped` is itself absent when
    // no brand remains.
    if (undecodable != 0 || conflicting != 0) {
      skipped[brand] = Json{{"undecodable", undecodable}, {"conflicting", conflicting}};
    }
  }

  // Summed now, because `holes` is moved into the summary below.
  long long hole_sum = 0;
  for (const char* f : kFields) hole_sum += holes[f].get<long long>();
  Json statuses = Json::array();
  for (const auto& [brand, entry] : connectors.items()) statuses.push_back(entry.at("status"));

  Json summary = Json::object();
  summary["schema"] = PREPARED_SUMMARY_SCHEMA;
  summary["session_id"] = manifest.at("session_id");
  summary["total"] = tracks.size();
  summary["connectors"] = std::move(statuses);
  summary["holes"] = std::move(holes);
  summary["audio_holes_if_fallback_approved"] = std::move(audio_holes);
  // Taken before `blocks` is moved away, after which it could no longer tell.
  const bool blocked = !blocks.empty();
  summary["connector_blocks"] = std::move(blocks);
  summary["cache_field_hits"] = metrics.contains("cache_field_hits") ? metrics.at("cache_field_hits") : Json::object();
  // One hole is enough, even if a fallback could fill it.
  summary["requires_consent"] = hole_sum > 0 || blocked;
  if (!skipped.empty()) summary["connector_skipped"] = std::move(skipped);
  const Json& engine = member(manifest, "audio_engine");
  if (engine == "categorical") {
    summary["audio_engine"] = "categorical";
    summary["model_identity"] = member(manifest, "model_identity");
    summary["runtime_revision"] = member(manifest, "runtime_revision");
  } else if (engine == analyze::WENDRA_AUDIO_ENGINE) {
    summary["audio_engine"] = analyze::WENDRA_AUDIO_ENGINE;
  }
  return summary;
}

// ---- Manifest file ----------------------------------------------------------------------------

namespace {

std::mutex g_writer_lock;
// Hold g_writer_lock while reading or replacing the slot.
WriteFn& writer_slot() {
  static WriteFn fn = [](int fd, const char* data, std::size_t size) { return ::write(fd, data, size); };
  return fn;
}

std::size_t connector_rank(const std::string& brand) {
  const auto& brands = contract_checks::CONNECTOR_BRANDS;
  auto it = std::find(brands.begin(), brands.end(), brand);
  return static_cast<std::size_t>(it - brands.begin());  // unknown names: brands.size()
}

}  // namespace

// Keeps the writer it replaces for the destructor to put back, so nested instances must end in
// reverse order or a stale writer returns.
ScopedManifestWriter::ScopedManifestWriter(WriteFn writer) {
  std::lock_guard lock(g_writer_lock);
  saved_ = std::exchange(writer_slot(), std::move(writer));
}

ScopedManifestWriter::~ScopedManifestWriter() {
  std::lock_guard lock(g_writer_lock);
  writer_slot() = std::move(saved_);
}

Json sort_connectors(const Json& connectors) {
  std::vector<std::string> names;
  for (const auto& [brand, entry] : connectors.items()) names.push_back(brand);
  // Known brands come first, in the order of CONNECTOR_BRANDS. Unknown ones share the last rank
  // and are ordered by name, so the result does not depend on the input order.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const auto ra = connector_rank(a), rb = connector_rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  Json sorted = Json::object();
  for (const auto& n : names) sorted[n] = connectors.at(n);
  return sorted;
}

// Writes, syncs and closes the partial, then renames it, so `output_path` never shows a
// half-written manifest. A failed system call throws ManifestWriteError, and once the partial has
// been made it is removed first.
void write_manifest(const std::string& output_path, const Json& manifest) {
  const std::string partial = output_path + std::string(PARTIAL_SUFFIX);
  const std::string text = event_output::encode_event(manifest);
  WriteFn write;
  {
    std::lock_guard lock(g_writer_lock);
    // Copied under the lock and called outside it: a slow write holds up no swap, and a swap
    // cannot change the writer midway through a file.
    write = writer_slot();
  }
  // The partial name is the engine's own: what is left there (the partial of
  // a run cut off, a link, a pipe, a second name of some file) is removed,
  // never written through, and the file is made anew there exclusively, so
  // no link is followed and no pipe waited on.
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) throw ManifestWriteError(partial + ": " + std::strerror(errno));
  // The manifest lists the DJ's tracks and what was found in them: owner-only,
  // whatever the file-creation mask (the desktop program keeps the DJ's).
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw ManifestWriteError(partial + ": " + std::strerror(errno));
  // A fast exit while the file is being written removes it too.
  zelto_cli::register_temp_path(partial);
  // Takes the error number as an argument because `close` and `unlink` may overwrite errno. It
  // ends in a throw, so the code after a call to it does not run on.
  auto fail = [&](int err, const char* step) {
    ::close(fd);
    ::unlink(partial.c_str());
    zelto_cli::unregister_temp_path(partial);
    throw ManifestWriteError(std::string(step) + " " + partial + ": " + std::strerror(err));
  };
  // The mask can take bits away from the mode given to `open`: 0600 under a mask of 0277 becomes
  // 0400. This sets the mode exactly.
  if (::fchmod(fd, 0600) != 0) fail(errno, "chmod");
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the data: if 4 of 10 bytes go out, `done` is 4 and the next
    // call offers the other 6.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "write");
    // Zero bytes would repeat the loop without end and sets no errno, so it is reported as a full
    // disk.
    if (n == 0) fail(ENOSPC, "write");
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the final name is not given to data that has yet to reach the
  // disk.
  if (::fsync(fd) != 0) fail(errno, "fsync");
  // Not routed through `fail`, which would close the descriptor a second time when its number may
  // already belong to another file.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    zelto_cli::unregister_temp_path(partial);
    throw ManifestWriteError("close " + partial + ": " + std::strerror(err));
  }
  // Replaces an existing output in one step; on failure whatever stood there stays.
  if (::rename(partial.c_str(), output_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    zelto_cli::unregister_temp_path(partial);
    throw ManifestWriteError("rename " + partial + ": " + std::strerror(err));
  }
  // Unregistered only after the rename, since until then a fast exit still has a partial to
  // remove.
  zelto_cli::unregister_temp_path(partial);
}

// ---- Commands ------------------------------------------------------------------------------

void cmd_prepare_analysis(const zelto_cli::Args& args, const event_output::EmitFn& emit) {
  // 1. The request.
  Json request = contracts::_read_contract(args.text("request_file").value_or(""), contracts::PREPARE_REQUEST_SCHEMA);
  contracts::_validate_prepare_request(request);
  // 2. Engine options over the request's policy.
  const Json options = engine_options::_engine_options_from_args(engine_options::engine_args(args), request["policy"]);
  // 3. The engine and its field versions.
  const Json& engine = options.at("audio_engine");
  const bool categorical = engine == "categorical";
  const bool wendra = engine == analyze::WENDRA_AUDIO_ENGINE;
  if (categorical || wendra) {
    // Options win over the request's policy, so phase A works with the settings chosen here. For
    // other engines the policy stays as it came.
    for (const auto& [k, v] : options.items()) request["policy"][k] = v;
    if (!request.contains("audio_field_versions") || !request["audio_field_versions"].is_object()) {
      request["audio_field_versions"] = Json::object();
    }
    Json& versions = request["audio_field_versions"];
    // The categorical engine sets only the bpm version, and a key version already in the request
    // stays; the other branch sets both.
    if (categorical) {
      versions["bpm"] = analyze::CATEGORICAL_BPM_FIELD_VERSION;
    } else {
      versions["bpm"] = keyhub::WENDRA_BPM_FIELD_VERSION;
      versions["key"] = keyhub::KEYNET_KEY_FIELD_VERSION;
    }
  }
  // 4. Creation time, before phase A.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long created_at = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // 5. Plans and phase A under the preparation heartbeat.
  Json phase_a;
  {
    // Scoped to this block, so the heartbeat is destroyed before the manifest is written and the
    // final lines go out.
    prepared_runner::PreparationHeartbeat heartbeat([&emit](const Json& event) { emit(event_output::one(event)); });
    const auto plans = connector_plans::_build_connector_plans(request);
    phase_a = phase_calls::prepare_phase_a(request, plans);
  }
  // 6-7. The manifest.
  Json manifest = Json::object();
  // ordered_json keeps members in a vector, and growing it would relocate those already stored.
  // The sum is an upper bound: with three members from phase A and four options, 5 + 3 + 4 + 1 =
  // 13.
  textfmt::reserve_members(manifest, 5 + phase_a.size() + options.size() + 1);  // phase A's tracks are not copied
  manifest["schema"] = contracts::PREPARED_ANALYSIS_SCHEMA;
  manifest["session_id"] = request.at("session_id");
  manifest["request_key"] = request.at("request_key");
  manifest["created_at_unix_ms"] = created_at;
  manifest["inventory"] = request.at("inventory");
  // Later writes win: a member from phase A replaces one set above under the same name, and an
  // option below replaces either.
  for (auto& [k, v] : phase_a.items()) manifest[k] = std::move(v);  // phase A's tracks, moved
  if (categorical || wendra) {
    for (const auto& [k, v] : options.items()) manifest[k] = v;
    manifest["audio_field_versions"] = request["audio_field_versions"];
  }
  if (manifest.contains("connectors") && manifest["connectors"].is_object()) {
    // Sorted before the write, so the file, the status lines and the summary list the connectors
    // in one order.
    manifest["connectors"] = sort_connectors(manifest["connectors"]);
  }
  // 8. Written atomically.
  write_manifest(args.text("output_file").value_or(""), manifest);
  // 9-10. Connector lines and the summary, in one batch.
  std::vector<Json> events;
  if (manifest.contains("connectors") && manifest["connectors"].is_object()) {
    for (const auto& [brand, entry] : manifest["connectors"].items()) {
      Json line = Json::object();
      line["event"] = "connector_status";
      line["schema"] = contracts::CONNECTOR_STATUS_SCHEMA;
      line["status"] = entry.at("status");
      events.push_back(std::move(line));
    }
  }
  Json prepared = Json::object();
  prepared["event"] = "prepared";
  prepared["schema"] = PREPARED_SUMMARY_SCHEMA;
  prepared["summary"] = _prepared_summary(manifest, request["policy"]);
  events.push_back(std::move(prepared));
  // A failed manifest write throws before this point, so a `prepared` line means the file is in
  // place.
  emit(events);
}

void cmd_analyze_prepared(const zelto_cli::Args& args, const event_output::EmitFn& emit) {
  Json manifest =
      contracts::_read_contract(args.text("prepared_file").value_or(""), contracts::PREPARED_ANALYSIS_SCHEMA);
  Json consent = contracts::_read_contract(args.text("consent_file").value_or(""), contracts::ANALYSIS_CONSENT_SCHEMA);
  // Checked before options are resolved or work starts.
  contracts::_validate_consent(consent, manifest.at("session_id"));
  const auto eargs = engine_options::engine_args(args);
  // The manifest stands where the prepare command passes the policy; for two of the engines that
  // command stored the options at its top level.
  const Json options = engine_options::_engine_options_from_args(eargs, manifest);
  const auto cancelled = engine_options::_cancelled_from_args(eargs);
  // The manifest can be moved now, as the session check and the options have already read it.
  prepared_runner::_execute_prepared(
      std::move(manifest), consent, [&emit](const Json& event) { emit(event_output::one(event)); }, options,
      cancelled);
}

}  // namespace prepared_commands
