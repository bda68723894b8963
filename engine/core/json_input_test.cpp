#include "core/json_input.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/textfmt.hpp"

namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonInput, NestingDepthCountsBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"42", 0},
      {"[]", 1},
      {"{\"a\":[1,{\"b\":[]}]}", 4},
      {"[\"[[[[\"]", 1},                 // brackets inside a text
      {"[\"\\\"[[\",[]]", 2},            // an escaped quote does not end the text
      {"[\"\\\\\",[[]]]", 3},            // an escaped backslash does
      {"]]]][[", 2},                     // stray closers never go below zero
      {"[[[[", 4},                       // unclosed, as a truncated document
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_input::nesting_depth(c.text, 100), c.depth);
  }
  EXPECT_EQ(json_input::nesting_depth(arrays(100'000), 10), 11u);  // stops once past the bound
}

TEST(JsonInput, ParseRefusesOnlyWhatIsDeeperThanTheLimit) {
  const std::size_t limit = json_input::MAX_DEPTH;
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {arrays(limit - 1), true},
      {arrays(limit), true},
      {"{\"k\":" + arrays(limit - 1) + "}", true},
      {arrays(limit + 1), false},
      {"{\"k\":" + arrays(limit) + "}", false},
      {std::string(100'000, '['), false},            // far beyond, unclosed
      {std::string(100'000, '{'), false},
      {"[" + std::string(200'000, '[') + "1", false},  // far beyond, then a syntax error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    EXPECT_EQ(json_input::within_depth(c.text), c.accepted);
    if (c.accepted) {
      EXPECT_NO_THROW(json_input::parse(c.text));
      EXPECT_NO_THROW(json_input::parse_ordered(c.text));
    } else {
      EXPECT_THROW(json_input::parse(c.text), nlohmann::json::parse_error);
      EXPECT_THROW(json_input::parse_ordered(c.text), nlohmann::json::parse_error);
    }
  }
  // Ordinary syntax errors stay parse errors; so does a number no double holds.
  EXPECT_THROW(json_input::parse("{not json"), nlohmann::json::parse_error);
  EXPECT_THROW(json_input::parse("{\"id\":1e400}"), nlohmann::json::parse_error);
  EXPECT_THROW(json_input::parse_ordered("[-4444488e848]"), nlohmann::json::parse_error);
  EXPECT_EQ(json_input::parse_ordered("{\"b\":1,\"a\":[true]}").begin().key(), "b");
}

// Values built in memory can be as deep as a program makes them; the text
// writer must not recurse on them.
TEST(JsonInput, WriterHandlesAnyDepth) {
  const std::size_t depth = 200'000;
  nlohmann::ordered_json v = nlohmann::ordered_json::array();
  for (std::size_t i = 1; i < depth; ++i) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::object();
    outer.emplace("k", std::move(v));
    v = nlohmann::ordered_json::array();
    v.push_back(std::move(outer));
  }
  const std::string text = textfmt::dump_json(v, textfmt::kCompactStyle);
  EXPECT_EQ(json_input::nesting_depth(text, depth * 2), 2 * depth - 1);
  EXPECT_EQ(text.substr(0, 12), "[{\"k\":[{\"k\":");
  const std::string indented = textfmt::dump_json(nlohmann::ordered_json::parse("[[1,{\"a\":[]}],2]"), textfmt::kIndentedStyle);
  EXPECT_EQ(indented, "[\n  [\n    1,\n    {\n      \"a\": []\n    }\n  ],\n  2\n]");
}

// Each member named a second time in its object is noted with its place,
// in the order of the text; the value is the plain parse's (the last wins),
// and the depth limit and syntax errors stay as they are.
TEST(JsonInput, MembersGivenTwiceAreNotedWithTheirPlace) {
  using Paths = std::vector<json_input::MemberPath>;
  const struct {
    std::string text;
    Paths repeated;
  } cases[] = {
      {R"({"a":1,"b":2})", {}},
      {R"({"a":1,"a":2})", {{"a"}}},
      {R"({"a":{"x":1},"b":{"x":2}})", {}},  // the same name in two objects
      {R"({"args":{"config":{"zoneLimit":6,"zoneLimit":7}}})", {{"args", "config", "zoneLimit"}}},
      {R"({"l":[{"k":1},{"k":1,"k":2}]})", {{"l", "1", "k"}}},
      {R"([[1,2,{"a":0}],{"b":0,"b":1,"c":[],"c":[]}])", {{"1", "b"}, {"1", "c"}}},
      {R"({"a":1,"a":2,"a":3})", {{"a"}, {"a"}}},
      {R"({"t":[1,[2,3],"x"],"u":{"v":0,"v":1}})", {{"u", "v"}}},
      {R"("{\"a\":1,\"a\":2}")", {}},  // inside a text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Paths repeated;
    const auto value = json_input::parse(c.text, repeated);
    EXPECT_EQ(repeated, c.repeated);
    EXPECT_EQ(value, json_input::parse(c.text));
  }
  Paths repeated;
  EXPECT_THROW(json_input::parse(arrays(json_input::MAX_DEPTH + 1), repeated), nlohmann::json::parse_error);
  EXPECT_THROW(json_input::parse(R"({"a":1,"a":)", repeated), nlohmann::json::parse_error);
  EXPECT_THROW(json_input::parse("[1e999]", repeated), nlohmann::json::parse_error);
  EXPECT_THROW(json_input::parse("{} x", repeated), nlohmann::json::parse_error);
}

// Bytes that are not UTF-8 in the programs' JSON: written by textfmt as
// lone escaped low surrogates, read back to the same bytes, in values and
// member names, and nothing else changes.
TEST(JsonInput, ByteEscapesReadBackToTheirBytes) {
  using Json = nlohmann::json;
  const struct {
    std::string text;
    Json value;
  } cases[] = {
      {R"(["/m/Canci\udcf3n.mp3"])", Json::array({"/m/Canci\xf3n.mp3"})},
      {R"({"Warm\udce9up":{"p":"a\udcc0\udcff"}})", Json{{"Warm\xe9up", {{"p", "a\xc0\xff"}}}}},
      {R"(["\udcF3", "\uDCF3"])", Json::array({"\xf3", "\xf3"})},           // either case of hex digits
      {R"(["\ud83c\udfb5 \udcf3"])", Json::array({"\xf0\x9f\x8e\xb5 \xf3"})},  // a pair stays one character
      {R"(["\udc41", "\ud800x", "\udfff"])", Json::array({"\xef\xbf\xbd", "\xef\xbf\xbdx", "\xef\xbf\xbd"})},
      {R"(["\u0000abc", "\u0000\udcf3", "x\u0000"])",
       Json::array({std::string("\0abc", 4), std::string("\0\xf3", 2), std::string("x\0", 2)})},
      {R"({"q":"say \"\udcf3\" \\ \/ \n\t"})", Json{{"q", "say \"\xf3\" \\ / \n\t"}}},
      {R"({"b":1,"\udce1":2,"a":3})", Json{{"a", 3}, {"b", 1}, {"\xe1", 2}}},
      {R"({"plain":"caf\u00e9"})", Json{{"plain", "caf\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json value = json_input::parse_with_bytes(c.text);
    EXPECT_EQ(value, c.value);
    // What the engine's writer makes of the bytes reads back the same.
    EXPECT_EQ(json_input::parse_with_bytes(textfmt::dump_json(value, textfmt::kCompactStyle)), c.value);
  }
  // Refused as before: bad escapes, raw control characters, bad nesting.
  for (const std::string bad : {R"(["\udcf3)", R"(["\udcg3"])", "[\"\x01\\udcf3\"]", R"(["\udcf3"] x)", R"({"\udcf3"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(json_input::parse_with_bytes(bad), nlohmann::json::parse_error);
  }
  EXPECT_THROW(json_input::parse_with_bytes("[\"\\udcf3\"," + arrays(json_input::MAX_DEPTH) + "]"),
               nlohmann::json::parse_error);
  // The strict reader still refuses a lone surrogate.
  EXPECT_THROW(json_input::parse(R"(["\udcf3"])"), nlohmann::json::parse_error);
}

TEST(JsonInput, ByteEscapesInEveryReading) {
  using Json = nlohmann::json;
  std::vector<json_input::MemberPath> repeated;
  const Json twice = json_input::parse_with_bytes(R"({"d\udcf3":{"k":1,"k":2}})", repeated);
  EXPECT_EQ(twice, (Json{{"d\xf3", {{"k", 2}}}}));
  EXPECT_EQ(repeated, (std::vector<json_input::MemberPath>{{"d\xf3", "k"}}));
  // A parser callback that leaves a member out still leaves it out.
  const Json kept = json_input::parse_with_bytes(
      R"({"event":"done","tracks":[{"path":"/a\udcf3"}],"path":"/b\udcf3"})",
      [](int depth, Json::parse_event_t event, Json& parsed) {
        return !(depth == 1 && event == Json::parse_event_t::key && parsed == "tracks");
      });
  EXPECT_EQ(kept, (Json{{"event", "done"}, {"path", "/b\xf3"}}));
  const auto ordered = json_input::parse_ordered_with_bytes(R"({"z":"\udcf3","a":["\udce9"]})");
  EXPECT_EQ(ordered.dump(-1, ' ', false, Json::error_handler_t::replace), "{\"z\":\"\xef\xbf\xbd\",\"a\":[\"\xef\xbf\xbd\"]}");
  EXPECT_EQ(ordered["z"], "\xf3");
}

}  // namespace
