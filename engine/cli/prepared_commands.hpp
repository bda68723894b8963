// The engine's two runs of a prepared analysis. `prepare-analysis` checks
// the prepare request, settles the audio engine with its field versions,
// resolves every field it can without decoding (phase A, under the
// preparation heartbeat), writes the prepared manifest atomically (a
// ".partial" file forced to disk, then renamed) and reports the consulted
// DJ programs and the summary of what phase B would have to do.
// `analyze-prepared` checks the manifest and the consent of the same
// session and runs phase B (see prepared_runner).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "cli/event_output.hpp"
#include "cli/zelto_cli.hpp"

namespace prepared_commands {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view PREPARED_SUMMARY_SCHEMA = "zelto.prepared-summary@1";
inline constexpr std::string_view PARTIAL_SUFFIX = ".partial";

// The manifest could not be written; nothing of it is left on disk and the
// output path is as it was. Code "manifest_write_failed".
class ManifestWriteError : public errors::Error {
 public:
  explicit ManifestWriteError(const std::string& detail);
};

// The summary "zelto.prepared-summary@1" of a manifest; `policy` (the
// request's source policy, or null) decides which fields a blocked DJ
// program stands for. Throws when the manifest lacks what the prepare
// command always writes.
Json _prepared_summary(const Json& manifest, const Json& policy = nullptr);

// Connector entries ordered serato, rekordbox, virtualdj, djay, then other
// names in text order.
Json sort_connectors(const Json& connectors);

// Writes the manifest as one compact document to `output_path` through
// `output_path` + ".partial": made anew there (whatever was at that name
// removed, never written through), written, forced to disk, renamed over
// the output in one step. On any failure the partial file is removed and
// ManifestWriteError is thrown.
void write_manifest(const std::string& output_path, const Json& manifest);

// The write call used for the manifest (tests simulate a full disk).
using WriteFn = std::function<ssize_t(int fd, const char* data, std::size_t size)>;
class ScopedManifestWriter {
 public:
  explicit ScopedManifestWriter(WriteFn writer);
  ~ScopedManifestWriter();
  ScopedManifestWriter(const ScopedManifestWriter&) = delete;
  ScopedManifestWriter& operator=(const ScopedManifestWriter&) = delete;

 private:
  WriteFn saved_;
};

void cmd_prepare_analysis(const zelto_cli::Args& args, const event_output::EmitFn& emit);
void cmd_analyze_prepared(const zelto_cli::Args& args, const event_output::EmitFn& emit);

}  // namespace prepared_commands
