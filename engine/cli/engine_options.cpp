/*
 * Turns parsed command-line values and recorded options into one validated engine record.
 * engine_args collects the values, _engine_options_from_args merges them over the recorded ones
 * after checking that they agree, and _validate_engine_options builds the result from scratch, so
 * stray members do not travel on. Cancellation is separate: _cancelled_from_args returns a check
 * that the caller polls.
 */
#include "cli/engine_options.hpp"

#include <sys/stat.h>

#include "cli/contract_checks.hpp"

namespace engine_options {

using namespace contract_checks;

namespace {

constexpr std::string_view kOptionNames[] = {"audio_engine", "model_directory", "model_identity", "runtime_revision"};

}  // namespace

EngineArgs engine_args(const zelto_cli::Args& args) {
  EngineArgs out;
  out.audio_engine = args.text("audio_engine");
  out.model_directory = args.text("model_directory");
  out.model_sha256 = args.text("model_sha256");
  out.manifest_sha256 = args.text("manifest_sha256");
  if (const auto revision = args.integer("runtime_revision")) out.runtime_revision = *revision;
  out.cancel_file = args.text("cancel_file");
  return out;
}

Json _validate_engine_options(const Json& value, bool require_current, bool require_revision) {
  // Only an absent member defaults to "auto"; an explicit null stays null, matches no engine name
  // and is refused below.
  const Json engine = has_member(value, "audio_engine") ? member(value, "audio_engine") : Json("auto");
  const Json& directory = member(value, "model_directory");
  const Json& identity = member(value, "model_identity");
  const Json& revision_in = member(value, "runtime_revision");

  if (!(text_equals(engine, "auto") || text_equals(engine, "categorical") || text_equals(engine, "wendra"))) {
    _contract_invalid();
  }
  Json out = Json::object();
  out["audio_engine"] = engine;
  if (!text_equals(engine, "categorical")) {
    if (!directory.is_null() || !identity.is_null() || !revision_in.is_null()) _contract_invalid();
    return out;
  }

  _bounded_string(directory);
  // get_ref needs a string, which _bounded_string has to establish first. The cast matters where
  // char is signed: a UTF-8 byte such as 0xC3 would be negative and count as a control character.
  for (char c : directory.get_ref<const std::string&>()) {
    if (static_cast<unsigned char>(c) < 0x20) _contract_invalid();
  }
  if (!identity.is_null()) {
    if (!identity.is_object() || !_sha256_identity(member(identity, "model_sha256")) ||
        !_sha256_identity(member(identity, "manifest_sha256"))) {
      _contract_invalid();
    }
  }
  Json revision = revision_in;
  if (revision.is_null()) {
    if (require_revision) _contract_invalid();
    revision = RUNTIME_REVISION;
  }
  _contract_int(revision, 1);
  if (revision.is_number_unsigned() || revision.get<std::int64_t>() > RUNTIME_REVISION) _contract_invalid();
  // With a current revision of 7, 8 is already refused above, while 6 is refused only when the
  // caller requires the current one.
  if (require_current && revision.get<std::int64_t>() != RUNTIME_REVISION) _contract_invalid();

  out["model_directory"] = directory;
  out["model_identity"] = identity;  // a copy of its own
  out["runtime_revision"] = revision;
  return out;
}

Json _engine_options_from_args(const EngineArgs& args, const Json& base_in) {
  static const Json no_base = Json::object();
  const Json& base = base_in.is_object() ? base_in : no_base;  // the manifest itself: read in place, not copied
  Json working = Json::object();
  for (auto name : kOptionNames) {
    if (has_member(base, name)) working[std::string(name)] = member(base, name);
  }
  if (args.model_sha256.has_value() != args.manifest_sha256.has_value()) _contract_invalid();

  Json supplied = Json::object();
  if (args.audio_engine) supplied["audio_engine"] = *args.audio_engine;
  if (args.model_directory) supplied["model_directory"] = *args.model_directory;
  if (args.model_sha256) {
    supplied["model_identity"] = Json::object();
    supplied["model_identity"]["model_sha256"] = *args.model_sha256;
    supplied["model_identity"]["manifest_sha256"] = *args.manifest_sha256;
  }
  if (args.runtime_revision) supplied["runtime_revision"] = *args.runtime_revision;

  for (auto it = supplied.begin(); it != supplied.end(); ++it) {
    const std::string& name = it.key();
    if (has_member(base, name)) {
      const Json& recorded = member(base, name);
      bool agrees = recorded == it.value();
      // A recorded identity may hold further members, which the command line cannot give, so equal
      // digests are enough to agree.
      if (!agrees && name == "model_identity" && recorded.is_object()) {
        agrees = member(recorded, "model_sha256") == member(it.value(), "model_sha256") &&
                 member(recorded, "manifest_sha256") == member(it.value(), "manifest_sha256");
      }
      if (!agrees) _contract_invalid();
    }
    // A supplied identity replaces the recorded one whole, so such further members are then lost
    // from the result.
    working[name] = it.value();
  }

  // The manifest must stand on its own: if it lacks a revision, one from the command line would
  // complete the merged record, yet this check still refuses it.
  if (text_equals(member(base, "schema"), "zelto.prepared-analysis@1")) {
    _validate_engine_options(base, /*require_current=*/true, /*require_revision=*/true);
  }
  return _validate_engine_options(working);
}

std::function<bool()> _cancelled_from_args(const EngineArgs& args) {
  if (!args.cancel_file) return {};
  _bounded_string(Json(*args.cancel_file));
  // The path is captured by copy, so the check may outlive args.
  return [path = *args.cancel_file]() {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
}

}  // namespace engine_options
