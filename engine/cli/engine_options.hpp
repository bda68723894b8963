// The engine options record that carries the chosen audio engine ("auto",
// "wendra" or "categorical", the last with its model folder, optional model
// digests and processing revision) through a run; its one validation; how
// it is built from the command line merged with options already recorded in
// a request or a prepared manifest (the command line may add or repeat, never
// contradict); and the cancel check of `--cancel-file`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/zelto_cli.hpp"

namespace engine_options {

using Json = nlohmann::ordered_json;

// What the command line gave for the engine options. Absent means the option
// was not given (or the command does not define it) and has no default.
struct EngineArgs {
  std::optional<std::string> audio_engine;  // "auto", "categorical" or "wendra" (the parser checks the word)
  std::optional<std::string> model_directory;
  std::optional<std::string> model_sha256;
  std::optional<std::string> manifest_sha256;
  std::optional<std::int64_t> runtime_revision;
  std::optional<std::string> cancel_file;
};

// The engine options of a parsed command line (options the command does not
// define read as absent).
EngineArgs engine_args(const zelto_cli::Args& args);

// Returns a new record: {"audio_engine"} for "auto" and "wendra", or
// {"audio_engine", "model_directory", "model_identity", "runtime_revision"}
// for "categorical". Members of `value` other than those four are ignored.
// Throws the contract error on any broken rule.
Json _validate_engine_options(const Json& value, bool require_current = true, bool require_revision = false);

// The options for a command: `base` (a request's policy, a prepared manifest,
// or null) merged with what the command line gave.
Json _engine_options_from_args(const EngineArgs& args, const Json& base = nullptr);

// A check that answers, at every call, whether the cancel file exists now
// (any kind of object; a dangling link or a path that cannot be examined
// counts as absent); empty when no cancel file was named. Throws the contract
// error when the named path is not a non-empty text of at most 32768
// characters.
std::function<bool()> _cancelled_from_args(const EngineArgs& args);

}  // namespace engine_options
