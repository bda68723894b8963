// Scrubbing of free texts kept for support: engine error output, failure
// messages, error details of diagnostic events, support error lines and
// report lines. Nine passes in a fixed order remove tag values, source paths
// of tracebacks, paths, file names of the user's music, track titles,
// credentials and identifiers, then the privacy guards run line by line.
// Pure; never fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace scrub {

inline constexpr std::size_t kReportTextChars = 300;  // code points kept by scrub_report_text

// The scrubbed text; empty for an empty or all-white-space text. The result
// never holds an empty line.
std::string scrub_log_text(std::string_view text);

// The first 300 code points of the scrubbed text, or nothing when it is empty.
std::optional<std::string> scrub_report_text(std::string_view text);

}  // namespace scrub
