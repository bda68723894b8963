#include "core/json_input.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/textfmt.hpp"

namespace json_input {

std::size_t nesting_depth(std::string_view text, std::size_t stop_above) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

bool within_depth(std::string_view text) { return nesting_depth(text) <= MAX_DEPTH; }

namespace {

using Json = nlohmann::json;

// The plain parser's value builder, noting each member named a second time
// in its object with its place. Events go straight to the builder, with no
// callback per value.
class RepeatNoter {
 public:
  RepeatNoter(Json& out, std::vector<MemberPath>& repeated) : dom_(out, true), repeated_(repeated) {}

  bool null() { return done(dom_.null()); }
  bool boolean(bool v) { return done(dom_.boolean(v)); }
  bool number_integer(Json::number_integer_t v) { return done(dom_.number_integer(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return done(dom_.number_unsigned(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& t) { return done(dom_.number_float(v, t)); }
  bool string(Json::string_t& v) { return done(dom_.string(v)); }
  bool binary(Json::binary_t& v) { return done(dom_.binary(v)); }
  bool start_object(std::size_t n) {
    open_.push_back({true, {}, {}, 0});
    return dom_.start_object(n);
  }
  bool key(Json::string_t& name) {
    Open& o = open_.back();
    o.key = name;
    if (!o.names.insert(name).second) {
      MemberPath path;
      for (const Open& level : open_) path.push_back(level.object ? level.key : std::to_string(level.index));
      repeated_.push_back(std::move(path));
    }
    return dom_.key(name);
  }
  bool end_object() {
    open_.pop_back();
    return done(dom_.end_object());
  }
  bool start_array(std::size_t n) {
    open_.push_back({false, {}, {}, 0});
    return dom_.start_array(n);
  }
  bool end_array() {
    open_.pop_back();
    return done(dom_.end_array());
  }
  // Thrown with its own type (the builder's own handler would throw a copy
  // of the base class); a number beyond a double's range is a parse error.
  [[noreturn]] bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (const auto* syntax = dynamic_cast<const Json::parse_error*>(&e)) throw *syntax;
    throw Json::parse_error::create(101, position, e.what(), nullptr);
  }

 private:
  struct Open {
    bool object;
    std::set<std::string> names;  // an object's member names so far
    std::string key;              // an object's current member
    std::size_t index;            // an array's current position
  };
  // A value ended: in an array, the next one takes the next position.
  bool done(bool ok) {
    if (!open_.empty() && !open_.back().object) ++open_.back().index;
    return ok;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<MemberPath>& repeated_;
  std::vector<Open> open_;
};

void check_depth(std::string_view text) {
  if (!within_depth(text)) {
    throw nlohmann::json::parse_error::create(
        101, 0, "nesting deeper than " + std::to_string(MAX_DEPTH) + " arrays and objects", nullptr);
  }
}

template <class Json, class Parse>
Json parse_checked(std::string_view text, Parse&& parse) {
  check_depth(text);
  try {
    return parse();
  } catch (const nlohmann::json::out_of_range& e) {
    // A number beyond a double's range: bad input like any syntax error.
    throw nlohmann::json::parse_error::create(101, 0, e.what(), nullptr);
  }
}

template <class Json>
Json parse_checked(std::string_view text) {
  return parse_checked<Json>(text, [&] { return Json::parse(text); });
}

}  // namespace

nlohmann::json parse(std::string_view text) { return parse_checked<nlohmann::json>(text); }

nlohmann::json parse(std::string_view text, std::vector<MemberPath>& repeated) {
  return parse_checked<Json>(text, [&] {
    Json value;
    RepeatNoter builder(value, repeated);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return value;
  });
}

nlohmann::ordered_json parse_ordered(std::string_view text) { return parse_checked<nlohmann::ordered_json>(text); }

namespace {

// The byte escapes are read in two steps around nlohmann's parser, which
// refuses lone surrogates: a JSON string that holds one is rewritten, before
// parsing, as U+0000 followed by the hexadecimal digits of its bytes, and
// every string starting with U+0000 is turned back into its bytes after.
// A string of the text that itself starts with U+0000 is rewritten the same
// way, so none is taken for another. Texts without a \ud.. escape or a
// \u0000 (nearly all) are parsed as they are.

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits after "\u" at `at` (the backslash), or -1.
long unit_at(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hex_value(s[at + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Whether the body of a JSON string (between its quotes) must be rewritten:
// it holds a lone escaped surrogate or starts with an escaped U+0000.
bool needs_rewrite(std::string_view body) {
  if (unit_at(body, 0) == 0) return true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    const long u = unit_at(body, i);
    if (u < 0) {
      ++i;  // a two-character escape (or a bad one, for the parser to refuse)
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      const long low = unit_at(body, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
      return true;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return true;
    i += 5;
  }
  return false;
}

// The bytes of a JSON string's body; nothing when an escape is malformed or
// a raw control character appears (left for the parser to refuse).
std::optional<std::string> decode_body(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      default: break;
    }
    if (simple) {
      out.push_back(*simple);
      i += 2;
      continue;
    }
    const long u = unit_at(body, i);
    if (u < 0) return std::nullopt;
    i += 6;
    if (u >= 0xD800 && u <= 0xDBFF) {
      const long low = unit_at(body, i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        textfmt::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
        i += 6;
      } else {
        textfmt::append_utf8(out, 0xFFFD);
      }
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out.push_back(static_cast<char>(u & 0xFF));  // the byte it stands for
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      textfmt::append_utf8(out, 0xFFFD);
    } else {
      textfmt::append_utf8(out, static_cast<char32_t>(u));
    }
  }
  return out;
}

// The text with every string that needs it rewritten; nothing when none does.
std::optional<std::string> rewritten(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) break;  // an unclosed string: the parser refuses it
    const std::string_view body = text.substr(i + 1, end - i - 1);
    if (needs_rewrite(body)) {
      if (auto bytes = decode_body(body)) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out.append(text.substr(copied, i - copied));
        out += "\"\\u0000";
        for (const char b : *bytes) {
          out.push_back(kDigits[static_cast<unsigned char>(b) >> 4]);
          out.push_back(kDigits[static_cast<unsigned char>(b) & 0xF]);
        }
        out.push_back('"');
        copied = end + 1;
        changed = true;
      }
    }
    i = end;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

bool is_rewritten(const std::string& s) { return !s.empty() && s.front() == '\0'; }

std::string bytes_of(const std::string& s) {
  std::string out;
  out.reserve((s.size() - 1) / 2);
  for (std::size_t i = 1; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(hex_value(s[i]) * 16 + hex_value(s[i + 1])));
  return out;
}

// Turns every rewritten string of `root`, member names included, back into
// its bytes; without recursion.
template <class Json>
void restore_bytes(Json& root) {
  std::vector<Json*> todo{&root};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      auto& s = v->template get_ref<std::string&>();
      if (is_rewritten(s)) s = bytes_of(s);
    } else if (v->is_array()) {
      for (auto& item : *v) todo.push_back(&item);
    } else if (v->is_object()) {
      bool renamed = false;
      for (auto it = v->begin(); it != v->end() && !renamed; ++it) renamed = is_rewritten(it.key());
      if (renamed) {
        Json object = Json::object();
        for (auto it = v->begin(); it != v->end(); ++it)
          object[is_rewritten(it.key()) ? bytes_of(it.key()) : it.key()] = std::move(it.value());
        *v = std::move(object);
      }
      for (auto it = v->begin(); it != v->end(); ++it) todo.push_back(&it.value());
    }
  }
}

template <class Json, class Parse>
Json parse_bytes(std::string_view text, Parse&& parse) {
  const auto changed = rewritten(text);
  if (!changed) return parse(text);
  Json value = parse(std::string_view(*changed));
  restore_bytes(value);
  return value;
}

}  // namespace

nlohmann::json parse_with_bytes(std::string_view text) {
  return parse_bytes<nlohmann::json>(text, [](std::string_view t) { return parse(t); });
}

nlohmann::json parse_with_bytes(std::string_view text, std::vector<MemberPath>& repeated) {
  // A member named twice is noted under the name the text gave it.
  std::vector<MemberPath> noted;
  auto value = parse_bytes<nlohmann::json>(text, [&](std::string_view t) { return parse(t, noted); });
  for (auto& path : noted) {
    for (auto& name : path)
      if (is_rewritten(name)) name = bytes_of(name);
    repeated.push_back(std::move(path));
  }
  return value;
}

nlohmann::json parse_with_bytes(std::string_view text, const nlohmann::json::parser_callback_t& keep) {
  return parse_bytes<nlohmann::json>(text, [&](std::string_view t) {
    return parse_checked<nlohmann::json>(t, [&] { return nlohmann::json::parse(t, keep); });
  });
}

nlohmann::ordered_json parse_ordered_with_bytes(std::string_view text) {
  return parse_bytes<nlohmann::ordered_json>(text, [](std::string_view t) { return parse_ordered(t); });
}

}  // namespace json_input
