/*
 * Replaces personal or secret content in text and JSON with fixed marks. Free text is decoded to
 * code points, passed through the email, token and path passes in that order, then split into
 * words that are each checked for slashes and audio or playlist file extensions. JSON is walked
 * recursively: a sensitive key hides its whole value, other strings go through the text route, and
 * depth, entry count and string length are capped. The functions keep no state between calls.
 */
#include "support/privacy.hpp"

#include <array>
#include <vector>

#include "support/unitext.hpp"

namespace privacy {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool ends_with(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.substr(s.size() - end.size()) == end; }

// Matched anywhere in the lower-cased key, unlike the two lists below: "auth" also hides "author",
// while "track" hides "current_track" but not "track_count".
constexpr std::array<std::string_view, 13> kKeyFragments = {
    "secret", "token", "license", "password", "authorization", "activation", "checkout",
    "session", "auth", "stripe", "resend", "cloudflare", "api_key"};
constexpr std::array<std::string_view, 3> kKeyExact = {"email", "key", "title"};
constexpr std::array<std::string_view, 6> kKeyEndings = {"path", "folder", "file", "filename", "track", "trackname"};
constexpr std::array<std::string_view, 12> kFileExtensions = {
    ".mp3", ".wav", ".aif", ".aiff", ".flac", ".m4a", ".aac", ".ogg", ".m3u", ".m3u8", ".crate", ".jsonl"};

bool is_address_char(char32_t c) {
  return unitext::is_ascii_alnum(c) || c == U'%' || c == U'+' || c == U'-' || c == U'.' || c == U'_';
}

// Spans are collected first by growing left and right from each "@", then replaced in one copy. A
// span needs a character on both sides and a dot after the "@"; a full stop that ends the sentence
// is taken in as well.
std::u32string redact_emails(const std::u32string& t) {
  struct Span { std::size_t begin, end; };
  std::vector<Span> found;
  for (std::size_t at = 0; at < t.size(); ++at) {
    if (t[at] != U'@') continue;
    std::size_t a = at;
    while (a > 0 && is_address_char(t[a - 1])) --a;
    std::size_t b = at + 1;
    bool dot = false;
    for (; b < t.size() && is_address_char(t[b]); ++b)
      if (t[b] == U'.') dot = true;
    if (a < at && b > at + 1 && dot) found.push_back({a, b});
  }
  if (found.empty()) return t;
  std::u32string out;
  std::size_t pos = 0;
  for (const auto& s : found) {
    if (s.begin < pos) continue;  // overlaps the previous address; its tail is copied as text
    out.append(t, pos, s.begin - pos);
    out += U"[REDACTED_EMAIL]";
    pos = s.end;
  }
  out.append(t, pos);
  return out;
}

// Compares exactly six characters, folding A to Z only, so each entry of kTokenPrefixes must be
// lower case and at least six long. redact_tokens skips the same six.
bool token_prefix_at(const std::u32string& t, std::size_t i) {
  if (i + 6 > t.size()) return false;
  for (auto prefix : kTokenPrefixes) {
    bool same = true;
    for (std::size_t k = 0; k < 6 && same; ++k) {
      char32_t c = t[i + k];
      if (c >= U'A' && c <= U'Z') c += 32;
      same = c == static_cast<char32_t>(prefix[k]);
    }
    if (same) return true;
  }
  return false;
}

std::u32string redact_tokens(const std::u32string& t) {
  std::u32string out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (token_prefix_at(t, i)) {
      i += 6;
      while (i < t.size() && (unitext::is_ascii_alnum(t[i]) || t[i] == U'-')) ++i;
      out += U"[REDACTED_TOKEN]";
    } else {
      out.push_back(t[i++]);
    }
  }
  return out;
}

bool is_path_terminator(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\r': case U' ': case U'"': case U'\'': case U',': case U';':
    case U'<': case U'>': case U'[': case U']': case U'{': case U'|': case U'}':
      return true;
    default:
      return false;
  }
}

// Needs i <= t.size(), or the unsigned subtraction would wrap.
bool starts_with_at(const std::u32string& t, std::size_t i, std::u32string_view s) {
  return t.size() - i >= s.size() && std::u32string_view(t).substr(i, s.size()) == s;
}

bool path_starts(const std::u32string& t, std::size_t i) {
  const char32_t c = t[i];
  const bool ascii_letter = (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  if (ascii_letter && i + 2 < t.size() && t[i + 1] == U':' && (t[i + 2] == U'/' || t[i + 2] == U'\\')) return true;
  if (c == U'\\' && i + 1 < t.size() && t[i + 1] == U'\\') return true;
  return starts_with_at(t, i, U"/Users/") || starts_with_at(t, i, U"/home/");
}

// Each match must consume something or the loop would never advance. It does, because a path
// starts with a letter, a slash or a backslash, and is_path_terminator accepts none of these.
std::u32string redact_paths(const std::u32string& t) {
  std::u32string out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (path_starts(t, i)) {
      while (i < t.size() && !is_path_terminator(t[i])) ++i;
      out += U"[REDACTED_PATH]";
    } else {
      out.push_back(t[i++]);
    }
  }
  return out;
}

bool is_ascii_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x2F) || (u >= 0x3A && u <= 0x40) || (u >= 0x5B && u <= 0x60) || (u >= 0x7B && u <= 0x7E);
}

// Counts code points, not bytes, so a cut cannot split a UTF-8 sequence.
std::string cut_chars(const std::string& s, std::size_t max) {
  std::u32string u = unitext::decode(s);
  if (u.size() <= max) return s;
  u.resize(max);
  return unitext::encode(u);
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  const std::string k = unitext::ascii_lower(key);
  for (auto f : kKeyFragments)
    if (contains(k, f)) return true;
  for (auto e : kKeyExact)
    if (k == e) return true;
  for (auto e : kKeyEndings)
    if (ends_with(k, e)) return true;
  return contains(k, "playlist");
}

nlohmann::json redact_json_details(nlohmann::json value, std::size_t depth) {
  // Applies to any value at this depth, numbers included, and bounds the recursion.
  if (depth >= kMaxDepthLevel) return std::string(kMaxDepth);
  // Redacted before it is cut; the other way round, a cut could shorten a token or address until
  // its pattern no longer matched.
  if (value.is_string()) return cut_chars(redact_text(value.get_ref<const std::string&>()), kMaxStringChars);
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    std::size_t n = 0;
    for (auto& element : value) {
      if (n++ == kMaxEntries) break;
      out.push_back(redact_json_details(std::move(element), depth + 1));
    }
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    std::size_t n = 0;
    for (auto& [key, child] : value.items()) {  // std::map: ascending byte order
      if (n++ == kMaxEntries) break;
      // A sensitive key replaces its child whole, whatever its type, without descending into it.
      out[key] = is_sensitive_key(key) ? nlohmann::json(std::string(kRedacted))
                                       : redact_json_details(std::move(child), depth + 1);
    }
    return out;
  }
  return value;
}

// Surrounding punctuation is ignored for the extension test, but a match replaces the entire word:
// "(Song.MP3)," is tested as "song.mp3". A bare ".mp3" loses its dot, is too short and stays as it
// is.
std::string redact_word(std::string_view word) {
  if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos)
    return std::string(kRedactedPath);
  std::size_t a = 0, b = word.size();
  while (a < b && is_ascii_punct(word[a])) ++a;
  while (b > a && is_ascii_punct(word[b - 1])) --b;
  const std::string core = unitext::ascii_lower(word.substr(a, b - a));
  if (core.size() >= 4)
    for (auto ext : kFileExtensions)
      if (ends_with(core, ext)) return std::string(kRedactedPath);
  return std::string(word);
}

// The path pass runs before the word check so that text in front of a path survives:
// "file=/home/u/x" becomes "file=[REDACTED_PATH]", whereas redact_word would replace all of it for
// its slash. Runs of white space, line breaks included, come out as one space.
std::string redact_text(std::string_view text) {
  std::u32string t(unitext::trim(unitext::decode(text)));
  if (t.empty()) return {};
  t = redact_paths(redact_tokens(redact_emails(t)));
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && unitext::is_space(t[i])) ++i;
    std::size_t j = i;
    while (j < t.size() && !unitext::is_space(t[j])) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out += redact_word(unitext::encode(std::u32string_view(t).substr(i, j - i)));
    }
    i = j;
  }
  return out;
}

}  // namespace privacy
