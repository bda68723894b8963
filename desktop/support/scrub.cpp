/*
 * Strips personal data from log text in a chain of passes whose sequence scrub_log_text sets: tag
 * values, traceback paths, other paths, media file names, track titles, credentials and ids, and
 * last, line by line, the privacy redaction, quotations and e-mail words. Each pass rewrites the
 * full text the one before produced, usually leaving a marker such as [path] for what it removed.
 * Between the passes the text is UTF-32, so an index is a code point. They share nothing but the
 * constant tables.
 */
#include "support/scrub.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "support/privacy.hpp"
#include "support/unitext.hpp"

namespace scrub {
namespace {

using unitext::is_alnum;
using unitext::is_ascii_alnum;
using unitext::is_space;
using unitext::is_word;
using U = std::u32string;
using UV = std::u32string_view;

// Entries are lower case because the key is lowered before the lookup; one with a capital would
// never match. The same goes for the path prefixes, media extensions, title keywords and
// credential keys, while the dump openers and exception words are compared as written.
constexpr std::array<UV, 33> kTagNames = {
    U"title", U"artist", U"album", U"album_artist", U"albumartist", U"composer", U"genre", U"comment",
    U"lyrics", U"publisher", U"copyright", U"encoded_by", U"performer", U"track", U"date", U"tit2",
    U"tpe1", U"tpe2", U"talb", U"tcon", U"tcom", U"description", U"\u00a9nam", U"\u00a9art",
    U"\u00a9alb", U"inam", U"iart", U"iprd", U"tit3", U"tope", U"remixer", U"label", U"grouping"};
constexpr std::array<UV, 3> kTagDumpOpeners = {U"] ", U"Metadata:", U"; "};
constexpr std::array<UV, 10> kPathPrefixes = {
    U"/users/", U"/home/", U"/volumes/", U"/mnt/", U"\\/users\\/", U"\\/home\\/", U"\\/volumes\\/",
    U"%2fusers%2f", U"%2fhome%2f", U"file://"};
constexpr std::array<UV, 19> kMediaExtensions = {
    U"mp3", U"wav", U"aif", U"m4a", U"mp4", U"aac", U"ogg", U"wma", U"m3u", U"nml",
    U"xml", U"aiff", U"aifc", U"flac", U"alac", U"opus", U"m3u8", U"crate", U"vdjfolder"};
constexpr std::array<UV, 3> kExceptionWords = {U"Error", U"Exception", U"Warning"};
constexpr std::array<UV, 6> kTitleKeywords = {U"song", U"tema", U"track", U"pista", U"cancion", U"canci\u00f3n"};
constexpr std::array<UV, 20> kCredentialKeys = {
    U"key", U"code", U"token", U"state", U"ticket", U"secret", U"passwd", U"apikey", U"api_key",
    U"session", U"id_token", U"verifier", U"password", U"challenge", U"signature", U"access_token",
    U"refresh_token", U"code_verifier", U"authorization", U"code_challenge"};
constexpr std::array<std::pair<char32_t, char32_t>, 5> kQuotePairs = {{
    {U'"', U'"'}, {U'\'', U'\''}, {U'\u00ab', U'\u00bb'}, {U'\u2018', U'\u2019'}, {U'\u201c', U'\u201d'}}};

template <std::size_t N>
bool one_of(const std::array<UV, N>& table, UV value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

bool ends_with(UV s, UV end) { return s.size() >= end.size() && s.substr(s.size() - end.size()) == end; }

// Applies `f` to every line (split at line feeds) and joins with line feeds.
U per_line(const U& text, const std::function<U(UV)>& f) {
  U out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find(U'\n', start);
    const UV line = UV(text).substr(start, nl == U::npos ? U::npos : nl - start);
    out += f(line);
    if (nl == U::npos) break;
    out += U'\n';
    start = nl + 1;
  }
  return out;
}

// Index of the separator of a tag pair in `text`, if it holds one.
std::optional<std::size_t> tag_pair(UV text) {
  const std::size_t sep = text.find_first_of(U":=");
  if (sep == UV::npos) return std::nullopt;
  const U key = unitext::lower(unitext::trim(text.substr(0, sep)));
  if (!one_of(kTagNames, key)) return std::nullopt;
  if (unitext::trim(text.substr(sep + 1)).empty()) return std::nullopt;
  return sep;
}

// Cuts at a pair at the line start or, failing that, at the leftmost pair behind a dump opener,
// and drops the rest of the line because a value has no known end. In "[mp3] title=Foo" the pair
// begins after "] "; its separator is at 5 in the trimmed part and at (15 - 9) + 5 = 11 in the
// line, which gives "[mp3] title= [tag]".
U tag_values(UV line) {
  const UV rest = unitext::trim_start(line);
  if (auto sep = tag_pair(rest)) {
    const std::size_t at = (line.size() - rest.size()) + *sep;
    return U(line.substr(0, at + 1)) + U" [tag]";
  }
  std::optional<std::size_t> earliest;
  for (UV opener : kTagDumpOpeners) {
    for (std::size_t q = line.find(opener); q != UV::npos; q = line.find(opener, q + 1)) {
      const UV after = unitext::trim_start(line.substr(q + opener.size()));
      if (auto sep = tag_pair(after)) {
        const std::size_t at = (line.size() - after.size()) + *sep;
        if (!earliest || at < *earliest) earliest = at;
      }
    }
  }
  if (earliest) return U(line.substr(0, *earliest + 1)) + U" [tag]";
  return U(line);
}

bool is_program_source(UV name) {
  const std::size_t bytes = unitext::utf8_size(name);
  const bool suffix = (bytes >= 3 && (ends_with(name, U".py") || ends_with(name, U".so"))) ||
                      (bytes >= 4 && (ends_with(name, U".pyd") || ends_with(name, U".pyx")));
  if (!suffix) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char32_t c) { return is_ascii_alnum(c) || c == U'-' || c == U'.' || c == U'_'; });
}

U traceback_files(const U& t) {
  U out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = t.find(U"File \"", pos);
    const std::size_t close = at == U::npos ? U::npos : t.find(U'"', at + 6);
    if (close == U::npos) {
      out.append(t, pos);
      return out;
    }
    out.append(t, pos, at - pos);
    const UV path = UV(t).substr(at + 6, close - at - 6);
    const std::size_t slash = path.find_last_of(U"/\\");
    const UV name = slash == UV::npos ? path : path.substr(slash + 1);
    if (is_program_source(name)) {
      out += U"File <";
      out += name;
      out += U'>';
    } else {
      out.append(t, at, close + 1 - at);
    }
    pos = close + 1;
  }
}

bool path_begins(const U& t, std::size_t i) {
  const char32_t c = t[i];
  const bool boundary = i == 0 || !is_alnum(t[i - 1]);
  const bool ascii_letter = (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
  if (ascii_letter && boundary && i + 2 < t.size() && t[i + 1] == U':' && (t[i + 2] == U'/' || t[i + 2] == U'\\'))
    return true;
  if (c == U'\\' && i + 1 < t.size() && t[i + 1] == U'\\' && (i == 0 || t[i - 1] != U'\\')) return true;
  if (c == U'~' && boundary && i + 1 < t.size() && t[i + 1] == U'/') return true;
  for (UV prefix : kPathPrefixes) {
    if (t.size() - i < prefix.size()) continue;
    if (unitext::lower(UV(t).substr(i, prefix.size())) == prefix) return true;
  }
  return false;
}

// A path may contain spaces and its end cannot be told, so everything up to the line feed goes:
// "open /home/u/x failed" becomes "open [path]".
U paths_to_line_end(const U& t) {
  U out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] != U'\n' && path_begins(t, i)) {
      out += U"[path]";
      while (i < t.size() && t[i] != U'\n') ++i;
    } else {
      out.push_back(t[i++]);
    }
  }
  return out;
}

bool is_path_delimiter(const U& t, std::size_t i) {
  switch (t[i]) {
    case U'\t': case U'\n': case U'\r': case U'"': case U'\'': case U'(': case U')': case U',': case U';':
    case U'[': case U']': case U'{': case U'|': case U'}': case U'\u201c': case U'\u201d': case U'\u00ab':
    case U'\u00bb':
      return true;
    case U'.':
      return i + 1 == t.size() || is_space(t[i + 1]);
    default:
      return false;
  }
}

// Handles the paths that path_begins does not know, around any slash. The start goes back to a
// space or delimiter, but the end runs across spaces to a delimiter and is then pulled back to the
// first short extension after the last slash. "saved sets/my mix.wav ok" gives "saved [path] ok";
// with no extension, as in "read a/b now", the words after it go as well.
U slash_tokens(const U& t) {
  U out;
  std::size_t p = 0;
  while (true) {
    const std::size_t slash = t.find_first_of(U"/\\", p);
    if (slash == U::npos) {
      out.append(t, p);
      return out;
    }
    std::size_t start = slash;
    while (start > p && !is_space(t[start - 1]) && !is_path_delimiter(t, start - 1)) --start;
    std::size_t end = slash;
    while (end < t.size() && !is_path_delimiter(t, end)) ++end;
    std::size_t last_slash = slash;
    for (std::size_t k = slash; k < end; ++k)
      if (t[k] == U'/' || t[k] == U'\\') last_slash = k;
    for (std::size_t d = last_slash + 1; d < end; ++d) {
      if (t[d] != U'.') continue;
      std::size_t c = d + 1;
      while (c < end && is_ascii_alnum(t[c])) ++c;
      const std::size_t k = c - (d + 1);
      if (k >= 1 && k <= 5 && (c == end || !is_alnum(t[c]))) {
        end = c;
        break;
      }
    }
    out.append(t, p, start - p);
    out += U"[path]";
    p = end;
  }
}

// A file name may hold spaces, so once a known extension is found the name is taken to begin at
// the line start or behind the previous match. An "=" or tab in between moves the start up to it,
// and a leading exception name is kept: "ValueError: my mix.mp3 bad" becomes "ValueError: [file]
// bad".
U media_file_names(const U& t) {
  U out;
  std::size_t emitted = 0;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t i = t.find(U'.', pos);
    if (i == U::npos) break;
    std::size_t r = i + 1;
    while (r < t.size() && is_ascii_alnum(t[r])) ++r;
    const U ext = unitext::ascii_lower(UV(t).substr(i + 1, r - i - 1));
    if (!ext.empty() && one_of(kMediaExtensions, ext) && (r == t.size() || !is_alnum(t[r]))) {
      // At i = 0 the index i - 1 would wrap round and rfind would search the whole text.
      const std::size_t nl = i == 0 ? U::npos : t.rfind(U'\n', i - 1);
      const std::size_t line_start = nl == U::npos ? 0 : nl + 1;
      const std::size_t b = std::max(emitted, line_start);
      std::size_t start = b;
      bool after_separator = false;
      for (std::size_t k = i; k > b; --k) {
        if (t[k - 1] == U'=' || t[k - 1] == U'\t') {
          start = k;
          after_separator = true;
          break;
        }
      }
      if (!after_separator && b == line_start) {
        std::size_t w = line_start;
        while (w < i && (is_word(t[w]) || t[w] == U'.')) ++w;
        const UV word = UV(t).substr(line_start, w - line_start);
        const bool exception = std::any_of(kExceptionWords.begin(), kExceptionWords.end(),
                                           [&](UV e) { return ends_with(word, e); });
        if (exception && w < i && t[w] == U':' && w + 1 < i && t[w + 1] == U' ') start = w + 2;
      }
      while (start < i && is_space(t[start])) ++start;
      out.append(t, emitted, start - emitted);
      out += U"[file]";
      emitted = r;
    }
    pos = r;
  }
  out.append(t, emitted);
  return out;
}

U track_titles(UV line) {
  std::vector<std::pair<std::size_t, std::size_t>> words;  // start, length
  std::size_t start = 0;
  while (true) {
    const std::size_t sp = line.find(U' ', start);
    words.emplace_back(start, (sp == UV::npos ? line.size() : sp) - start);
    if (sp == UV::npos) break;
    start = sp + 1;
  }
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    const auto [at, len] = words[k];
    if (!one_of(kTitleKeywords, unitext::lower(line.substr(at, len)))) continue;
    // An empty next word, left by a double or trailing space, has no first character to read; at
    // the end of the line the index would be out of range.
    const char32_t next = words[k + 1].second == 0 ? U' ' : line[words[k + 1].first];
    // A capital marks a title, so "track Blue Sky" becomes "track [redacted]" while "track 5
    // loaded" stays. Beyond ASCII a letter of either case counts, as many scripts have no
    // capitals.
    const bool title = (next >= U'A' && next <= U'Z') ||
                       (next >= 0x80 && (unitext::is_upper(next) || unitext::is_alphabetic(next)));
    if (title) return U(line.substr(0, at + len)) + U" [redacted]";
  }
  return U(line);
}

bool is_hex_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'F') || (c >= U'a' && c <= U'f') || c == U'-';
}

// Without hyphens a run needs 32 characters; with them it needs the UUID shape 8-4-4-4-12. A date
// such as 2024-05-01 fails at its first part, 4 against 8.
bool is_identifier(UV run) {
  if (run.find(U'-') == UV::npos) return run.size() >= 32;
  constexpr std::array<std::size_t, 5> kUuidParts = {8, 4, 4, 4, 12};
  std::size_t part = 0, start = 0;
  while (true) {
    const std::size_t dash = run.find(U'-', start);
    const std::size_t len = (dash == UV::npos ? run.size() : dash) - start;
    if (part >= kUuidParts.size() || len != kUuidParts[part]) return false;
    ++part;
    if (dash == UV::npos) break;
    start = dash + 1;
  }
  return part == kUuidParts.size();
}

U identifiers(UV word) {
  U out;
  std::size_t i = 0;
  while (i < word.size()) {
    if (!is_hex_char(word[i])) {
      out.push_back(word[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < word.size() && is_hex_char(word[j])) ++j;
    const UV run = word.substr(i, j - i);
    if (is_identifier(run)) out += U"[id]";
    else out += run;
    i = j;
  }
  return out;
}

bool is_value_terminator(char32_t c) { return c == U'"' || c == U'&' || c == U'\'' || c == U',' || c == U';'; }

// Goes from one "=" to the next: "code=abc&x=1" becomes "code=[token]&x=1". After a key that is
// not listed only the "=" is passed, so its value is searched too and "url=token=abc" ends as
// "url=token=[token]".
U credentials(UV word) {
  U out;
  std::size_t handled = 0;
  while (true) {
    const std::size_t eq = word.find(U'=', handled);
    if (eq == UV::npos) break;
    std::size_t key_start = eq;
    while (key_start > handled && is_word(word[key_start - 1])) --key_start;
    const U key = unitext::ascii_lower(word.substr(key_start, eq - key_start));
    out += word.substr(handled, eq + 1 - handled);
    std::size_t value_end = eq + 1;
    while (value_end < word.size() && !is_value_terminator(word[value_end])) ++value_end;
    if (one_of(kCredentialKeys, key) && value_end > eq + 1) {
      out += U"[token]";
      handled = value_end;
    } else {
      handled = eq + 1;
    }
  }
  out += word.substr(handled);
  return out;
}

U credentials_and_ids(const U& t) {
  U out;
  // Set by the word "bearer" alone and applied to the next word, across tabs and line feeds too,
  // so a token wrapped to the next line is replaced as well.
  bool bearer = false;
  std::size_t i = 0;
  auto is_sep = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\n'; };
  while (i < t.size()) {
    std::size_t w = i;
    while (w < t.size() && !is_sep(t[w])) ++w;
    std::size_t s = w;
    while (s < t.size() && is_sep(t[s])) ++s;
    const UV word = UV(t).substr(i, w - i);
    if (bearer && !word.empty()) {
      out += U"[token]";
    } else if (unitext::utf8_size(word) > 2 && word.substr(0, 3) == U"eyJ" &&
               std::count(word.begin(), word.end(), U'.') >= 2) {
      out += U"[token]";
    } else {
      // Ids go first, and credentials still sees the key: "token=" with 32 hex digits becomes
      // "token=[id]" and then "token=[token]".
      out += credentials(identifiers(word));
    }
    out.append(t, w, s - w);
    if (!word.empty()) bearer = unitext::utf8_size(word) == 6 && unitext::ascii_lower(word) == U"bearer";
    i = s;
  }
  return out;
}

// Keeps the quote marks and drops what is between them. Only the partner of the opening mark
// closes, so other quote marks inside go too. A quote left open takes the rest of its line but no
// more, since redact_lines passes lines singly.
U quotations(UV line) {
  U out;
  char32_t closing = 0;
  bool inside = false;
  for (char32_t c : line) {
    if (!inside) {
      out.push_back(c);
      for (const auto& [open, close] : kQuotePairs) {
        if (c == open) {
          inside = true;
          closing = close;
          break;
        }
      }
    } else if (c == closing) {
      out += U"[redacted]";
      out.push_back(c);
      inside = false;
    }
  }
  if (inside) out += U"[redacted]";
  return out;
}

U email_words(UV line) {
  U out;
  std::size_t start = 0;
  while (true) {
    const std::size_t sp = line.find(U' ', start);
    const UV word = line.substr(start, sp == UV::npos ? UV::npos : sp - start);
    // The search starts at 1 so that something stands before the "@", and a character must follow
    // it: "@home" and "a@" stay.
    const std::size_t at = word.find(U'@', 1);
    const bool email = at != UV::npos && at + 1 < word.size();
    out += email ? UV(U"[REDACTED_EMAIL]") : word;
    if (sp == UV::npos) break;
    out += U' ';
    start = sp + 1;
  }
  return out;
}

U redact_lines(const U& t) {
  U out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = t.find(U'\n', start);
    const UV line = UV(t).substr(start, nl == U::npos ? U::npos : nl - start);
    const U redacted = unitext::decode(privacy::redact_text(unitext::encode(line)));
    const U result = email_words(quotations(redacted));
    // Lines left blank are dropped, and the line feed is added only before a later line, so the
    // result has no empty lines.
    if (!unitext::trim(result).empty()) {
      if (!out.empty()) out += U'\n';
      out += result;
    }
    if (nl == U::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string scrub_log_text(std::string_view text) {
  // The order matters. Traceback entries must be rewritten before paths_to_line_end, which would
  // remove the line number after them. slash_tokens comes before media_file_names, which reaches
  // back to the line start: run first, it would turn "saved sets/my mix.wav ok" into "[file] ok"
  // and lose "saved".
  U t(unitext::trim(unitext::decode(text)));
  t = per_line(t, tag_values);
  t = traceback_files(t);
  t = paths_to_line_end(t);
  t = slash_tokens(t);
  t = media_file_names(t);
  t = per_line(t, track_titles);
  t = credentials_and_ids(t);
  return unitext::encode(redact_lines(t));
}

std::optional<std::string> scrub_report_text(std::string_view text) {
  // The cut comes after scrubbing, as a shortened id could fall below the 32 characters its rule
  // needs. It counts code points, so no character is split in UTF-8.
  U t = unitext::decode(scrub_log_text(text));
  if (t.empty()) return std::nullopt;
  if (t.size() > kReportTextChars) t.resize(kReportTextChars);
  return unitext::encode(t);
}

}  // namespace scrub
