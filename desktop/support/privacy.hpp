// Privacy guards for everything the program writes about itself for support:
// the details of diagnostic events (`redact_json_details`) and free texts
// (`redact_text`). They remove values under sensitive keys, e-mail addresses,
// our licence and activation tokens, file-system paths and names of audio and
// playlist files, and bound the size of what remains. Pure, never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace privacy {

inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kMaxDepth = "[max_depth]";
inline constexpr std::string_view kRedactedEmail = "[REDACTED_EMAIL]";
inline constexpr std::string_view kRedactedToken = "[REDACTED_TOKEN]";
inline constexpr std::string_view kRedactedPath = "[REDACTED_PATH]";

// Prefixes of the licence keys and activation tokens the program issues
// (five ASCII letters and a hyphen, matched without regard to case).
inline constexpr std::string_view kTokenPrefixes[] = {"zklic-", "zkact-"};

inline constexpr std::size_t kMaxDepthLevel = 5;   // the value passed in has depth 0
inline constexpr std::size_t kMaxEntries = 64;     // per object and per array
inline constexpr std::size_t kMaxStringChars = 1200;  // code points, after redaction

// True when the value under `key` must never be written (case of ASCII
// letters ignored): secrets, tokens, e-mail, titles, paths, playlists.
bool is_sensitive_key(std::string_view key);

// Redacted copy of an event's details; callers pass depth 0. Object keys come
// out in ascending byte order.
nlohmann::json redact_json_details(nlohmann::json value, std::size_t depth);

// Redacted free text: trimmed, e-mails, tokens and paths replaced, white
// space runs collapsed to single spaces.
std::string redact_text(std::string_view text);

// What stands for one white-space-free word in `redact_text`.
std::string redact_word(std::string_view word);

}  // namespace privacy
