// Job tracking from diagnostics events: analyses and exports report their
// progress as events; this follows an analysis from the choice of its
// sources to its last stage and an export from its start to its end, makes
// one recent job of each finished or failed job, and keeps the last probe
// result of each DJ program. Runs inside record_diagnostic_event with the
// diagnostics lock held, so events are tracked one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/recent_jobs.hpp"

namespace job_tracking {

inline constexpr std::size_t kEventLabelChars = 64;
inline constexpr std::size_t kDetailLabelChars = 24;
inline constexpr std::size_t kVersionBytes = 20;

// The text itself when it is 1 to 64 of [a-z0-9._-], else "other".
std::string event_label_or_other(std::string_view text);
// Trimmed and ASCII-lower-cased; itself when 1 to 24 of [a-z0-9._-], else "other".
std::string detail_label_or_other(std::string_view text);
// At most 20 bytes: one to four runs of ASCII digits joined by single dots.
bool is_version_text(std::string_view text);

// The label of a failure: event_label_or_other of the text `error`, or of
// "unknown" when absent.
std::string job_error_code(const nlohmann::json& details);
// The engine failure recorded for the operation (taken out of the state), or
// the scrubbed `error` text unless it is a plain label.
std::optional<std::string> job_error_detail(recent_jobs::DiagnosticsState& state,
                                            const std::optional<std::string>& operation_id,
                                            const nlohmann::json& details);

// Follows one event. `details` is JSON null when the event had none; the
// caller holds the diagnostics lock. Saves "recent-jobs.json" only when a
// job was added or a connector entry changed.
void track_job_event(recent_jobs::DiagnosticsState& state, std::string_view category, std::string_view event,
                     const nlohmann::json& details, std::uint64_t now_ms);

}  // namespace job_tracking
