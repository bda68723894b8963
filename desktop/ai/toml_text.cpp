/*
 * Scans TOML text by position, without building a tree, so that a caller can find a header, a key
 * or a value as byte offsets into its own text. A key/value scan reads the key path, then hands
 * the position after "=" to the value scanner, which shares one string scanner with it; npos or an
 * empty optional passes back up when something is not closed. The functions keep no state between
 * calls. Parsing proper is left to toml++, whose tree can be flattened into comparable lines.
 */
#include "ai/toml_text.hpp"

#include <sstream>

#include "ai/tool_error.hpp"

namespace toml_text {

// The pieces are views into `text`, so they live only as long as its buffer, and joined they give
// it back byte for byte. "a\nb" gives "a\n" and "b"; "a\n" gives one piece, and empty text none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

bool blank_line(std::string_view line) { return tool_error::trim(line).empty(); }

bool comment_line(std::string_view line) {
  const std::string t = tool_error::trim(line);
  return !t.empty() && t[0] == '#';
}

namespace {

std::string strip_quotes(std::string piece) {
  piece = tool_error::trim(piece);
  for (char q : {'"', '\''}) {
    std::size_t a = 0, b = piece.size();
    while (a < b && piece[a] == q) ++a;
    while (b > a && piece[b - 1] == q) --b;
    piece = piece.substr(a, b - a);
  }
  return piece;
}

bool bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t skip_blanks(std::string_view t, std::size_t p) {
  while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
  return p;
}

// The end of a quoted string starting at p (t[p] is the quote), or npos.
std::size_t string_end(std::string_view t, std::size_t p) {
  const char q = t[p];
  // An empty string `""` fails this test, and the loop below then ends it at its second quote.
  const bool multi = t.substr(p, 3) == std::string(3, q);
  if (multi) {
    std::size_t i = p + 3;
    while (i < t.size()) {
      // Only double-quoted strings have escapes; in single quotes a backslash is plain content.
      // The step of two may pass the end of the text, which the loop condition catches.
      if (q == '"' && t[i] == '\\') {
        i += 2;
        continue;
      }
      if (t.substr(i, 3) == std::string(3, q)) {
        i += 3;
        // A multi-line string may end with one or two quotes of its own before the closing three,
        // so `"""a"""""` ends at 9, not at 7.
        for (int extra = 0; extra < 2 && i < t.size() && t[i] == q; ++extra) ++i;  // quotes of the content
        return i;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  for (std::size_t i = p + 1; i < t.size(); ++i) {
    if (t[i] == '\n') return std::string_view::npos;
    if (q == '"' && t[i] == '\\') {
      ++i;
      continue;
    }
    if (t[i] == q) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> header_path(std::string_view line) {
  const std::string t = tool_error::trim(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  std::string content;
  if (t.rfind("[[", 0) == 0) {
    const auto end = t.find("]]", 2);
    content = t.substr(2, end == std::string::npos ? std::string::npos : end - 2);
  } else {
    const auto end = t.find(']', 1);
    content = t.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = content.find('.', start);
    // Testing `start` as well keeps the separator when the first piece came out empty.
    if (!out.empty() || start > 0) out += '.';
    out += strip_quotes(content.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

std::size_t value_end(std::string_view t, std::size_t p) {
  if (p >= t.size()) return std::string_view::npos;
  const char c = t[p];
  if (c == '"' || c == '\'') return string_end(t, p);
  if (c == '[' || c == '{') {
    // One depth serves both kinds of bracket, without checking that they pair up. For `[1, [2]]`
    // it goes 1, 2, 1, 0 and the result is 8.
    int depth = 0;
    for (std::size_t i = p; i < t.size(); ++i) {
      const char d = t[i];
      if (d == '"' || d == '\'') {
        const auto e = string_end(t, i);
        if (e == std::string_view::npos) return e;
        // The loop's own increment then lands just after the string, so brackets inside strings
        // are not counted.
        i = e - 1;
      } else if (d == '#') {
        // Brackets and quotes in a comment must not count either. A comment that runs to the end
        // of the text leaves the value unclosed.
        const auto lf = t.find('\n', i);
        if (lf == std::string_view::npos) return lf;
        i = lf;
      } else if (d == '[' || d == '{') {
        ++depth;
      } else if (d == ']' || d == '}') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  std::size_t i = p;
  while (i < t.size() && t[i] != ' ' && t[i] != '\t' && t[i] != '\r' && t[i] != '\n' && t[i] != '#' && t[i] != ',' &&
         t[i] != ']' && t[i] != '}')
    ++i;
  // An empty bare value counts as none, so `key =` gives no pair.
  return i == p ? std::string_view::npos : i;
}

std::optional<KeyValue> key_value_at(std::string_view t, std::size_t pos) {
  std::size_t p = skip_blanks(t, pos);
  KeyValue kv;
  for (;;) {
    std::string piece;
    if (p < t.size() && (t[p] == '"' || t[p] == '\'')) {
      const auto e = string_end(t, p);
      if (e == std::string_view::npos) return std::nullopt;
      // `e` is just past the closing quote: for `"ab"` at 0 it is 4, and the piece is the 2
      // characters from 1. Escapes stay as written.
      piece = std::string(t.substr(p + 1, e - p - 2));
      p = e;
    } else {
      const std::size_t s = p;
      while (p < t.size() && bare_key_char(t[p])) ++p;
      if (p == s) return std::nullopt;
      piece = std::string(t.substr(s, p - s));
    }
    if (!kv.key.empty()) kv.key += '.';
    kv.key += piece;
    p = skip_blanks(t, p);
    if (p < t.size() && t[p] == '.') {
      p = skip_blanks(t, p + 1);
      continue;
    }
    break;
  }
  if (p >= t.size() || t[p] != '=') return std::nullopt;
  p = skip_blanks(t, p + 1);
  kv.value_start = p;
  kv.value_end = value_end(t, p);
  if (kv.value_end == std::string_view::npos) return std::nullopt;
  return kv;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and send them to
  // the escape branch; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// `prefix` must already end with its dot. toml++ keeps a table's keys sorted, so the lines follow
// key order. An element with x = 1 under `[[a]]` gives "[[a#0]]" and "a#0.x = 1".
std::vector<std::string> structure_listing(const toml::table& table, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& [key, node] : table) {
    const std::string path = prefix + std::string(key.str());
    // An inline table is printed whole as a value, while other tables are walked, so an empty one
    // of those adds no line.
    if (const auto* sub = node.as_table(); sub && !sub->is_inline()) {
      for (auto& line : structure_listing(*sub, path + ".")) out.push_back(std::move(line));
    } else if (const auto* arr = node.as_array(); arr && arr->is_array_of_tables()) {
      for (std::size_t j = 0; j < arr->size(); ++j) {
        out.push_back("[[" + path + "#" + std::to_string(j) + "]]");
        for (auto& line : structure_listing(*(*arr)[j].as_table(), path + "#" + std::to_string(j) + "."))
          out.push_back(std::move(line));
      }
    } else {
      std::ostringstream os;
      node.visit([&os](const auto& n) { os << n; });
      out.push_back(path + " = " + os.str());
    }
  }
  return out;
}

std::vector<std::string> comment_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : split_lines(text)) {
    // Only whole comment lines count; a comment that follows a value on its line is left out.
    if (!comment_line(line)) continue;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

}  // namespace toml_text
