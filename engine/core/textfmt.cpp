/*
 * Turns doubles, strings and JSON trees into one fixed text form, and reads numbers and flags back
 * from text. dump_json hands its tree to write_json, which sends strings to append_quoted and
 * floats to append_json_double; every finite double ends up in append_finite, whichever function
 * it came in by. Quoting, trimming, counting and splitting share decode_utf8, which reports a bad
 * byte as length 0, and its callers then treat that byte as a unit of its own. The functions keep
 * no state between calls.
 */
#include "core/textfmt.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace textfmt {

namespace {

// Appends the shortest round-trip text of a finite x, always with a
// fraction or an exponent. Written straight into `out` from the digits of
// std::to_chars' scientific form, without temporary strings: event lines and
// contract files carry hundreds of thousands of numbers.
void append_finite(std::string& out, double x) {
  if (x == 0.0) {
    // -0.0 compares equal to 0.0, so only the sign bit tells the two zeros apart.
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  if (std::signbit(x)) {
    out.push_back('-');
    x = -x;
  }
  char buf[64];
  // The sign is already gone and the shortest form needs at most 17 digits, so both buffers have
  // room to spare. 1234.5678 arrives here as "1.2345678e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  // Mantissa digits without the point, trailing zeros dropped.
  char digits[32];
  int n = 0;
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') digits[n++] = c;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp10 = 0;
  // from_chars reads a leading '-' but refuses a '+', so a plus is stepped over: "e+03" gives 3
  // and "e-05" gives -5.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
  const std::string_view d(digits, static_cast<std::size_t>(n));
  // exp10 is the power of ten of the first digit. 1e16 has the digits "1" and exp10 16 and becomes
  // "1e+16"; 0.0001 has exp10 -4 and is still written plainly.
  if (exp10 < -4 || exp10 >= 16) {
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.substr(1));
    }
    char eb[8];
    const int ae = std::abs(exp10);
    int k = 0;
    eb[k++] = 'e';
    eb[k++] = exp10 < 0 ? '-' : '+';
    // Two exponent digits are the minimum (1e-05); the third appears only when needed, as in
    // 1e+100.
    if (ae >= 100) eb[k++] = static_cast<char>('0' + ae / 100);
    eb[k++] = static_cast<char>('0' + ae / 10 % 10);
    eb[k++] = static_cast<char>('0' + ae % 10);
    out.append(eb, static_cast<std::size_t>(k));
  } else if (exp10 < 0) {
    out += "0.";
    // 0.00012 has the digits "12" and exp10 -4, so three zeros stand between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out.append(d);
  } else if (exp10 + 1 >= n) {
    // A whole number. 120.0 has the digits "12" and exp10 2, so one zero fills the units place
    // before ".0" is added.
    out.append(d);
    out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 1234.5678 with exp10 3 keeps four of them in front of it.
    out.append(d.substr(0, static_cast<std::size_t>(exp10 + 1)));
    out.push_back('.');
    out.append(d.substr(static_cast<std::size_t>(exp10 + 1)));
  }
}

std::string format_finite(double x) {
  std::string out;
  append_finite(out, x);
  return out;
}

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// Decodes one UTF-8 code point at `i`; returns its length, or 0 when the
// bytes there are not valid UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // `i` must be below s.size(). After a failure cp may hold a half-built value, so callers look at
  // the returned length first.
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` refuses overlong forms: C0 AF decodes to 0x2F, which fits in one byte and is below the
  // 0x80 a two-byte form must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// strip asks this only for code points from 0x80 up; ASCII goes to is_ascii_space. U+200B, the
// zero-width space, lies just past the U+2000 range and does not count.
bool is_unicode_space(char32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

void append_u_escape(std::string& out, unsigned v) {
  char buf[16];
  // Four digits are a minimum width, not a limit, so v must not exceed 0xFFFF; larger code points
  // have to be split into a surrogate pair first.
  std::snprintf(buf, sizeof buf, "\\u%04x", v);
  out += buf;
}

// `s` as a JSON string appended to `out`.
void append_quoted(std::string& out, std::string_view s, bool ensure_ascii, bool replace_invalid = false) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (ensure_ascii && c == 0x7F)) {
            append_u_escape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = decode_utf8(s, i, cp);
    // Encoded surrogates fail in decode_utf8 as well, so valid text never produces a lone
    // surrogate escape, and the byte escapes below cannot be confused with it.
    if (len == 0) {
      // Not UTF-8: keep the byte as a lone low surrogate escape, or, for a
      // reader that must get strict text, show it as U+FFFD.
      if (!replace_invalid)
        append_u_escape(out, 0xDC00u + c);
      else if (ensure_ascii)
        append_u_escape(out, 0xFFFDu);
      else
        out += kReplacementUtf8;
      ++i;
      continue;
    }
    if (ensure_ascii) {
      if (cp >= 0x10000) {
        // U+1D11E leaves v = 0xD11E; its upper ten bits give 0xD834 and its lower ten give 0xDD1E.
        char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800u + static_cast<unsigned>(v >> 10));
        append_u_escape(out, 0xDC00u + static_cast<unsigned>(v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(cp));
      }
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Writes `root` without recursion: open arrays and objects wait on an
// explicit stack, so no nesting depth can exhaust the call stack. The stack's
// entries are kept when a container closes, so a long list of small objects
// (beats of a rhythm) reuses their item lists instead of allocating anew.
static_assert(std::is_same_v<nlohmann::json::object_t,
                             std::map<std::string, nlohmann::json, std::less<>, nlohmann::json::object_t::allocator_type>>,
              "nlohmann::json keeps its members sorted by name");

template <class Json>
void write_json(std::string& out, const Json& root, const JsonStyle& st) {
  using T = nlohmann::detail::value_t;
  // One container being written. `items` holds addresses into the caller's tree, not copies, so
  // the tree must stay unchanged until the writer returns; `next` is the index of the item to
  // write next.
  struct Open {
    bool is_array = false;
    std::vector<std::pair<const std::string*, const Json*>> items;  // key is null in arrays
    std::size_t next = 0;
  };
  std::vector<Open> open;
  std::size_t depth_open = 0;  // entries of `open` in use
  auto newline = [&](std::size_t d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(st.indent) * d, ' ');
  };
  // With indentation the item separator loses its trailing blank.
  std::string_view item_sep = st.item_separator;
  if (st.indent >= 0 && !item_sep.empty() && item_sep.back() == ' ') item_sep.remove_suffix(1);
  auto push_open = [&](bool is_array) -> Open& {
    if (depth_open == open.size()) open.emplace_back();
    Open& o = open[depth_open++];
    o.is_array = is_array;
    // clear() keeps the vector's capacity, which is what makes a reused entry cheap. `next` has to
    // go back to 0 as well, because the entry's last user left it at the end of its own list.
    o.items.clear();
    o.next = 0;
    return o;
  };

  // Writes a scalar or an empty container whole; opens any other container.
  auto begin = [&](const Json& v) {
    switch (v.type()) {
      case T::null:
      case T::discarded:
        out += "null";
        return;
      case T::boolean:
        out += v.template get<bool>() ? "true" : "false";
        return;
      case T::number_integer: {
        char buf[24];
        // 24 characters are enough for both integer kinds: the longest texts, those of INT64_MIN
        // and UINT64_MAX, have 20.
        const auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::int64_t>());
        out.append(buf, r.ptr);
        return;
      }
      case T::number_unsigned: {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v.template get<std::uint64_t>());
        out.append(buf, r.ptr);
        return;
      }
      case T::number_float:
        if (st.non_finite_as_null && !std::isfinite(v.template get<double>()))
          out += "null";
        else
          append_json_double(out, v.template get<double>());
        return;
      case T::string:
        append_quoted(out, v.template get_ref<const std::string&>(), st.ensure_ascii, st.replace_invalid);
        return;
      case T::binary: {
        // Raw JSON text (raw_json), spliced as it is.
        const auto& bytes = v.get_binary();
        // The bytes are neither parsed, escaped nor indented again, so they must already be a
        // complete JSON value in the style of the text around them.
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return;
      }
      case T::array: {
        if (v.empty()) {
          out += "[]";
          return;
        }
        Open& o = push_open(true);
        o.items.reserve(v.size());
        for (const auto& item : v) o.items.emplace_back(nullptr, &item);
        out.push_back('[');
        return;
      }
      case T::object: {
        if (v.empty()) {
          out += "{}";
          return;
        }
        Open& o = push_open(false);
        o.items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) o.items.emplace_back(&it.key(), &it.value());
        // Code point order equals UTF-8 byte order. nlohmann::json keeps its
        // members in a std::map, already in that order; the names of an
        // object are unique, so an unstable sort (no buffer to allocate, as
        // stable_sort's has) gives the same order.
        constexpr bool map_ordered =
            std::is_same_v<typename Json::object_t,
                           std::map<std::string, Json, std::less<>, typename Json::object_t::allocator_type>>;
        if (st.sort_keys && !map_ordered) {
          std::sort(o.items.begin(), o.items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out.push_back('{');
        return;
      }
    }
  };

  // A scalar or empty root is finished by this call and leaves the stack empty, so the loop does
  // not run.
  begin(root);
  while (depth_open > 0) {
    const std::size_t depth = depth_open - 1;  // of the innermost open container
    Open& top = open[depth];
    // The container has no items left. Its closing bracket lines up with the line that opened it,
    // one level to the left of its items.
    if (top.next == top.items.size()) {
      if (st.indent >= 0) newline(depth);
      out.push_back(top.is_array ? ']' : '}');
      --depth_open;
      continue;
    }
    // The pair is copied out and `next` moved on before begin runs, since a nested container can
    // make `open` reallocate. `next` already counts this item, so a value above 1 means another
    // came before it.
    const auto [key, value] = top.items[top.next++];
    if (top.next > 1) out += item_sep;
    if (st.indent >= 0) newline(depth + 1);
    if (key) {
      append_quoted(out, *key, st.ensure_ascii, st.replace_invalid);
      out += st.key_separator;
    }
    begin(*value);  // may grow `open`; `top` is not used after this
  }
}

}  // namespace

std::string format_double(double x) {
  // Non-finite values must be caught before format_finite: to_chars writes them without the 'e'
  // that append_finite searches for. The sign of a NaN is dropped.
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return format_finite(x);
}

void append_json_double(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
  } else if (std::isinf(x)) {
    out += x > 0 ? "Infinity" : "-Infinity";
  } else {
    append_finite(out, x);
  }
}

std::string format_json_double(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return format_finite(x);
}

double round_to(double x, int ndigits) {
  if (ndigits < 0) throw std::invalid_argument("round_to: negative number of decimals");
  // Neighbouring doubles are at least about 4.9e-324 apart, so rounding at more than 330 decimals
  // would read back as the same x.
  if (!std::isfinite(x) || ndigits > 330) return x;
  // glibc's printf rounds the exact binary value, ties to even.
  std::vector<char> buf(static_cast<std::size_t>(ndigits) + 400);
  // The largest doubles have 309 digits before the point; the 400 extra characters hold those, the
  // sign, the point and the terminator.
  std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, x);
  double r = std::strtod(buf.data(), nullptr);
  // A result that rounds to zero keeps the sign of x: -0.001 at two decimals gives -0.0.
  if (r == 0.0) r = std::copysign(0.0, x);
  return r;
}

double round_half_even(double x) {
  // The default floating-point environment rounds to nearest, ties to even.
  return std::nearbyint(x);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  if (b == 0) throw std::domain_error("floor_div: division by zero");
  std::int64_t q = a / b;
  // C++ division cuts towards zero, so an inexact quotient of operands with different signs is one
  // too high: -7 / 2 gives -3 and becomes -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  if (b == 0) throw std::domain_error("floor_mod: division by zero");
  std::int64_t r = a % b;
  // The remainder of % takes the sign of a, and adding b moves it to the sign of b: -7 % 2 gives
  // -1 and becomes 1. This matches floor_div, so a == b * q + r holds.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double floor_mod(double a, double b) {
  if (b == 0.0) throw std::domain_error("floor_mod: division by zero");
  double r = std::fmod(a, b);
  if (r != 0.0) {
    if ((r < 0) != (b < 0)) r += b;
  } else {
    // fmod gives a zero the sign of a; here it takes the divisor's, so -4.0 by 2.0 gives 0.0 and
    // not -0.0.
    r = std::copysign(0.0, b);
  }
  return r;
}

std::string quote_json_string(std::string_view s, bool ensure_ascii) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(s.size() + 2);
  append_quoted(out, s, ensure_ascii);
  return out;
}

std::string dump_json(const nlohmann::json& value, const JsonStyle& style) {
  std::string out;
  write_json(out, value, style);
  return out;
}

// An ordered_json keeps insertion order, so style.sort_keys changes the result here, while a plain
// json comes out sorted by name either way.
std::string dump_json(const nlohmann::ordered_json& value, const JsonStyle& style) {
  std::string out;
  write_json(out, value, style);
  return out;
}


std::string_view strip(std::string_view s) {
  auto space_at = [&](std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      len = 1;
      return is_ascii_space(c);
    }
    char32_t cp = 0;
    len = decode_utf8(s, i, cp);
    // A byte that is not UTF-8 is not white space, so trimming stops at it and the byte is kept.
    if (len == 0) {
      len = 1;
      return false;
    }
    return is_unicode_space(cp);
  };
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && space_at(begin, len)) begin += len;
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The code point found must end exactly at `end`. In "x \x80" the step back from the stray
    // byte lands on the blank, whose length 1 does not reach `end`; without this test the stray
    // byte would be cut off with it.
    if (!space_at(start, len) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string_view t = strip(text);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With mag
    // 1844674407370955161 a next digit 5 still fits and 6 does not.
    if (mag > (UINT64_MAX - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  // The negative range reaches one further than the positive. That last magnitude, 2^63, does not
  // fit in int64_t, so it is returned as INT64_MIN and never negated.
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  if (mag > limit) return std::nullopt;
  if (neg) return mag == limit ? INT64_MIN : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

std::optional<double> parse_double(std::string_view text) {
  std::string t(strip(text));
  if (t.empty()) return std::nullopt;
  std::string_view body = t;
  // The sign comes off first so that "-inf" and "+Infinity" match the same words; the sign itself
  // is read from t[0].
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  std::string lower;
  for (char c : body) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const bool neg = t[0] == '-';
  if (lower == "inf" || lower == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  // Only digits, one point and an exponent: no hex, no blanks inside.
  for (char c : body) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  double v = 0.0;
  auto res = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), v);
  // from_chars leaves v untouched here and reports too large and too small with the same code, so
  // strtod decides which it was.
  if (res.ec == std::errc::result_out_of_range) {
    // Python-like: overflow gives infinity, underflow gives zero.
    errno = 0;
    return std::strtod(t.c_str(), nullptr);
  }
  // The whole text must be used up: "1.2.3" passes the character check, but parsing stops at the
  // second point.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_flag(std::string_view text) {
  std::string t;
  for (char c : strip(text)) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  // Text made only of blanks is empty after strip and so counts as false, not as unknown.
  if (t.empty() || t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty gives an empty string, not an absent value.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::size_t codepoint_count(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = decode_utf8(s, i, cp);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

std::pair<std::string_view, std::string_view> split_last_codepoint(std::string_view s) {
  if (s.empty()) return {s, s};
  std::size_t i = 0, last = 0;
  // Walks from the front so that the cut falls on the same boundaries codepoint_count counts. For
  // "12é" the starts are 0, 1 and 2, and the cut is at 2. Both results are views into `s`.
  while (i < s.size()) {
    char32_t cp;
    std::size_t len = decode_utf8(s, i, cp);
    last = i;
    i += len == 0 ? 1 : len;
  }
  return {s.substr(0, last), s.substr(last)};
}

std::string to_upper(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "i" into a dotted capital. The text can change its length, so it is rebuilt and not edited in
  // place.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, whatever the byte order. The
      // bytes before it are then taken singly below.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong forms and are refused outright. Other overlong forms
    // show in the second byte, so `lo` is raised: E0 80 AF fails because 80 is below A0.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // Must come before the reads at i + 1 and beyond, which would otherwise run past the end of a
    // cut-off sequence.
    if (n - i < len) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // The range of cp is not checked here. U+20AC takes the three-byte branch and gives E2 82 AC.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string shown_text(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(bytes, i, cp);
    if (len == 0) {
      out += kReplacementUtf8;
      // Only one byte is skipped, so good text after a broken lead byte survives: in "Canci\xf3n"
      // the F3 is replaced and the "n" stays.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace textfmt
