/*
 * Accepts the manifest the engine wrote and moves the control slot from Preparing to Prepared. The
 * file is read from the session's folder, parsed into typed fields, checked as a whole and
 * compared with the session id and the request key. The slot takes the manifest only after the
 * last check; a refusal removes the session folder and resets the slot. Separately, the engine's
 * summary is cut down to counts and short tokens for the event record.
 */
#include "analysis/prepared_manifest.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "analysis/analysis_control.hpp"
#include "core/json_input.hpp"
#include "sources/manifest_checks.hpp"

namespace prepared_manifest {

using Json = nlohmann::json;

namespace {

// The JSON library stores integers as signed or unsigned, and both are taken as long as the value
// is not negative. So 5 passes, while -1, 5.0 and "5" throw.
std::uint64_t unsigned_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  throw ManifestError();
}

// The reference points into `obj` and lives only as long as it does. A member that is null counts
// as present here; its type is left to the caller.
const Json& required(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ManifestError();
  return *it;
}

std::string text_of(const Json& v) {
  if (!v.is_string()) throw ManifestError();
  return v.get<std::string>();
}

}  // namespace

// Faults of shape come out as ManifestError, the parser's own exceptions included, so the caller
// has one type to catch. Members not named here are ignored.
PreparedManifest parse_prepared_manifest(std::string_view bytes) {
  Json doc;
  try {
    doc = json_input::parse_with_bytes(bytes);
  } catch (const std::exception&) {
    throw ManifestError();
  }
  if (!doc.is_object()) throw ManifestError();
  auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_string() || schema->get<std::string>() != kSchema) throw ManifestError();
  PreparedManifest m;
  m.session_id = text_of(required(doc, "session_id"));
  m.request_key = text_of(required(doc, "request_key"));
  m.created_at_unix_ms = unsigned_of(required(doc, "created_at_unix_ms"));
  // For this member and the next, null means absent, but a value of the wrong type still refuses
  // the manifest. model_identity is taken as it stands, null included.
  if (auto it = doc.find("audio_engine"); it != doc.end() && !it->is_null()) m.audio_engine = text_of(*it);
  if (auto it = doc.find("runtime_revision"); it != doc.end() && !it->is_null()) m.runtime_revision = unsigned_of(*it);
  if (auto it = doc.find("model_identity"); it != doc.end()) m.model_identity = *it;
  const Json& inv = required(doc, "inventory");
  if (!inv.is_array()) throw ManifestError();
  m.inventory.reserve(inv.size());
  // One bad entry refuses the whole manifest; none is skipped.
  for (const Json& e : inv) {
    if (!e.is_object()) throw ManifestError();
    audio_inventory::AudioIdentity id;
    id.path = text_of(required(e, "path"));
    id.size_bytes = unsigned_of(required(e, "size_bytes"));
    id.mtime_ns = unsigned_of(required(e, "mtime_ns"));
    m.inventory.push_back(std::move(id));
  }
  m.connectors = required(doc, "connectors");
  if (!m.connectors.is_object()) throw ManifestError();
  // Taken over from the parsed document (nearly all of it), not copied.
  const auto tracks = doc.find("tracks");
  if (tracks == doc.end()) throw ManifestError();
  // Leaves the "tracks" value in `doc` moved from, so it must not be read there again. The other
  // members are untouched, and metrics can still be taken afterwards.
  m.tracks = std::move(*tracks);
  if (!m.tracks.is_array()) throw ManifestError();
  m.metrics = required(doc, "metrics");
  return m;
}

// Returns nothing on success and a code on refusal. A slot that is not preparing this run is left
// alone, because it may belong to another one.
std::optional<std::string> read_prepared_manifest(analysis_control::Slot& slot, std::uint64_t run,
                                                  const std::string& request_key, std::uint64_t now) {
  using analysis_control::Phase;
  if (slot.phase != Phase::Preparing || slot.run_token != run || !slot.session)
    return std::string("analysis_session_stale");
  // Kept as a copy, since `fail` below still needs the folder while it wipes the slot.
  const auto paths = analysis_control::session_paths(slot.session->folder.parent_path(), slot.session->id);
  // The folder goes first: if it cannot be removed, that error is returned and the slot keeps its
  // session. Otherwise the slot is emptied, except that it stays initialised and keeps its root.
  auto fail = [&](std::string code = "prepared_contract_invalid") -> std::optional<std::string> {
    if (auto err = analysis_control::remove_dir_if_present(paths.folder)) return err;
    const auto root = slot.sessions_root;
    slot = analysis_control::Slot{};
    slot.initialised = true;
    slot.sessions_root = root;
    return code;
  };
  struct stat st {};
  // Only ENOENT proves that there is no partial file. One that exists, even as a dangling link, or
  // any other error refuses the manifest.
  if (::lstat(paths.prepared_partial.c_str(), &st) == 0 || errno != ENOENT) return fail();
  // Written by the engine, read back as the program's own file: a link, a
  // pipe or a file of someone else's there is refused with its cause.
  if (::lstat(paths.prepared.c_str(), &st) != 0 && errno == ENOENT) return fail();
  std::string bytes;
  try {
    // Reads at most what kMaxBytes allows. A refusal here keeps its own code, unlike the general
    // one that the other checks give.
    bytes = analysis_control::read_session_file(paths.prepared, kMaxBytes);
  } catch (const analysis_control::ControlError& e) {
    return fail(e.what());
  }
  PreparedManifest m;
  try {
    m = parse_prepared_manifest(bytes);
  } catch (const ManifestError&) {
    return fail();
  }
  if (!manifest_checks::is_valid_prepared_manifest(m)) return fail();
  // The id ties the manifest to this session, the key to this inventory and policy: a manifest
  // made for other settings carries another key.
  if (m.session_id != slot.session->id || m.request_key != request_key) return fail();
  // No check follows, so the slot is never left half prepared by a refusal.
  slot.phase = Phase::Prepared;
  slot.child = child_handle::ChildHandle();
  slot.session->consent_expires_at_ms = analysis_control::expiry_after(now);
  slot.prepared_at_ms = now;
  slot.request_key = request_key;
  // Shared and const, so a holder can go on reading it after the slot has been reset.
  slot.manifest = std::make_shared<const PreparedManifest>(std::move(m));
  return std::nullopt;
}

// Keeps free text out of the diagnostics: "read_failed" passes, while a message with spaces,
// capitals or a path, or one of 41 characters, becomes "other".
std::string token_or_other(const Json& value) {
  if (!value.is_string()) return "other";
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > 40) return "other";
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return "other";
  return s;
}

Json prepared_summary_diagnostics(const Json& summary) {
  // The lenient counterpart of unsigned_of: what is missing, negative or no integer counts as 0,
  // because diagnostics must not fail a finished preparation.
  auto count = [](const Json& obj, const char* key) -> std::uint64_t {
    if (!obj.is_object()) return 0;
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
  };
  const auto is_brand = [](const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s == "rekordbox" || s == "virtualdj" || s == "serato" || s == "djay";
  };
  const Json empty = Json::object();
  // On a const value, operator[] needs the key to exist, so `contains` is asked first. Both
  // branches are lvalues, and nothing is copied.
  const Json& holes = summary.is_object() && summary.contains("holes") ? summary["holes"] : empty;
  nlohmann::ordered_json out;
  out["total"] = count(summary, "total");
  out["holes"] = {{"bpm", count(holes, "bpm")}, {"key", count(holes, "key")}, {"energy", count(holes, "energy")}};
  nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
  if (summary.is_object() && summary.contains("connector_blocks") && summary["connector_blocks"].is_array()) {
    for (const Json& b : summary["connector_blocks"]) {
      if (!b.is_object() || !b.contains("brand") || !is_brand(b["brand"])) continue;
      nlohmann::ordered_json e;
      e["brand"] = b["brand"];
      // Null means the engine gave no text here; "other" means it gave one that is not a plain
      // token. The code below follows the same rule.
      e["state"] = b.contains("state") && b["state"].is_string() ? nlohmann::ordered_json(token_or_other(b["state"]))
                                                                 : nlohmann::ordered_json(nullptr);
      e["code"] = b.contains("code") && b["code"].is_string() ? nlohmann::ordered_json(token_or_other(b["code"]))
                                                              : nlohmann::ordered_json(nullptr);
      blocks.push_back(std::move(e));
    }
  }
  out["connector_blocks"] = std::move(blocks);
  nlohmann::ordered_json skipped = nlohmann::ordered_json::object();
  if (summary.is_object() && summary.contains("connector_skipped") && summary["connector_skipped"].is_object()) {
    for (const auto& [brand, v] : summary["connector_skipped"].items()) {
      // The names come from the engine's summary too, so unknown ones are dropped instead of being
      // recorded.
      if (!is_brand(Json(brand))) continue;
      skipped[brand] = {{"undecodable", count(v, "undecodable")}, {"conflicting", count(v, "conflicting")}};
    }
  }
  out["connector_skipped"] = std::move(skipped);
  // Written and parsed again to turn the ordered object into the plain JSON type that is returned,
  // which sorts its members by name.
  return json_input::parse_with_bytes(textfmt::dump_json(out, textfmt::kCompactStyle));
}

}  // namespace prepared_manifest
