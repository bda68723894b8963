#include "core/json_input.hpp"

#include <set>
#include <string>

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

}  // namespace json_input
