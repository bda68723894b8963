/*
 * Pins the exact texts and values of the textfmt functions, mostly with tables of inputs and
 * wanted results that a loop checks row by row. Number text, rounding and floor arithmetic come
 * first, then JSON writing and quoting, then parsing and Unicode text. The tests share no state
 * and can run in any order. A changed expectation here means changed output for whatever reads
 * these texts.
 */
#include "core/textfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(FormatDouble, ShortestRoundTripText) {
  // Both edges of the exponent form are covered: 0.0001 and 9999999999999998.0 stay plain, while
  // 1e-05 and 1e16 switch. The comparison is between strings, so 0.0 and -0.0 are told apart.
  const std::vector<std::pair<double, std::string>> cases = {
      {120.0, "120.0"},   {0.1, "0.1"},         {1e-05, "1e-05"},    {1e16, "1e+16"},
      {-0.0, "-0.0"},     {0.0, "0.0"},         {0.0001, "0.0001"},  {1.5e-05, "1.5e-05"},
      {123456789012345678.0, "1.2345678901234568e+17"}, {9999999999999998.0, "9999999999999998.0"},
      {1.0 / 3.0, "0.3333333333333333"}, {2.675, "2.675"}, {-7.35, "-7.35"}, {1e22, "1e+22"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {100.5, "100.5"},
      {std::nan(""), "nan"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"},
      {1.5e-100, "1.5e-100"}, {1e100, "1e+100"}, {-2.5e-05, "-2.5e-05"}, {0.00012, "0.00012"},
      {1234.5678, "1234.5678"}, {1e15, "1000000000000000.0"}, {123.0, "123.0"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(textfmt::format_double(x), want);
  EXPECT_EQ(textfmt::format_json_double(std::nan("")), "NaN");
  EXPECT_EQ(textfmt::format_json_double(-HUGE_VAL), "-Infinity");
}

TEST(RoundTo, ExactBinaryValueTiesToEven) {
  struct Case { double x; int n; double want; };
  // 7.35, 2.675 and 1.005 are stored slightly below their decimal text and so round down. 0.125
  // and 0.375 are exact ties and go to the even digit, 0.12 and 0.38. 1e300 prints 301 digits
  // before the point and tries the buffer's size.
  const std::vector<Case> cases = {
      {7.35, 1, 7.3},   {2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.5, 0, 2.0},
      {3.5, 0, 4.0},    {-2.5, 0, -2.0},  {1.005, 2, 1.0},  {123.456, 1, 123.5}, {0.5, 3, 0.5},
      {1e300, 2, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(textfmt::round_to(c.x, c.n), c.want) << c.x << " to " << c.n;
  // -0.0 equals 0.0 and NaN equals nothing, so these two results need signbit and isnan instead of
  // EXPECT_EQ.
  EXPECT_TRUE(std::signbit(textfmt::round_to(-0.001, 2)));
  EXPECT_TRUE(std::isnan(textfmt::round_to(std::nan(""), 2)));
  EXPECT_THROW(textfmt::round_to(1.0, -1), std::invalid_argument);
  EXPECT_EQ(textfmt::round_half_even(0.5), 0.0);
  EXPECT_EQ(textfmt::round_half_even(1.5), 2.0);
  EXPECT_EQ(textfmt::round_half_even(-1.5), -2.0);
}

TEST(FloorArithmetic, Cases) {
  struct Case { std::int64_t a, b, q, r; };
  // Each row satisfies a = b * q + r, with r taking the sign of b: -7 = 2 * -4 + 1 and 7 = -2 * -4
  // - 1.
  for (const auto& c : std::vector<Case>{{7, 2, 3, 1}, {-7, 2, -4, 1}, {-1, 12, -1, 11}, {12, 12, 1, 0},
                                         {-12, 12, -1, 0}, {7, -2, -4, -1}, {0, 5, 0, 0}}) {
    EXPECT_EQ(textfmt::floor_div(c.a, c.b), c.q) << c.a << "/" << c.b;
    EXPECT_EQ(textfmt::floor_mod(c.a, c.b), c.r) << c.a << "%" << c.b;
  }
  EXPECT_DOUBLE_EQ(textfmt::floor_mod(-0.5, 2.0), 1.5);
  EXPECT_DOUBLE_EQ(textfmt::floor_mod(5.5, 2.0), 1.5);
  // The explicit types choose the integer overload; plain int arguments would convert equally well
  // to int64_t and double, and the call would be ambiguous.
  EXPECT_THROW(textfmt::floor_mod(std::int64_t{1}, std::int64_t{0}), std::domain_error);
}

TEST(DumpJson, Styles) {
  // "b" stands before "a" so that insertion order and sorted order differ; only the canonical
  // style may swap them.
  nlohmann::ordered_json v = {{"b", 1}, {"a", {1.0, "é", nullptr, true}}, {"c", {{"x", 0.1}}}};
  EXPECT_EQ(textfmt::dump_json(v), R"({"b": 1, "a": [1.0, "\u00e9", null, true], "c": {"x": 0.1}})");
  EXPECT_EQ(textfmt::dump_json(v, textfmt::kCompactStyle), "{\"b\":1,\"a\":[1.0,\"é\",null,true],\"c\":{\"x\":0.1}}");
  EXPECT_EQ(textfmt::dump_json(v, textfmt::kCanonicalStyle), R"({"a":[1.0,"\u00e9",null,true],"b":1,"c":{"x":0.1}})");
  EXPECT_EQ(textfmt::dump_json(v, textfmt::kIndentedStyle),
            "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    \"é\",\n    null,\n    true\n  ],\n  \"c\": {\n    \"x\": 0.1\n  }\n}");
  // Empty containers are written whole, with no line break inside even when the style indents.
  EXPECT_EQ(textfmt::dump_json(nlohmann::ordered_json::array()), "[]");
  EXPECT_EQ(textfmt::dump_json(nlohmann::ordered_json::object(), textfmt::kIndentedStyle), "{}");
  EXPECT_EQ(textfmt::dump_json(nlohmann::json(std::nan(""))), "NaN");
  EXPECT_EQ(textfmt::dump_json(nlohmann::json(-3)), "-3");
  // The largest uint64_t has to go through the unsigned branch, as it does not fit in int64_t.
  EXPECT_EQ(textfmt::dump_json(nlohmann::json(18446744073709551615ull)), "18446744073709551615");
}

TEST(DumpJson, SortedKeysAreInByteOrderForBothObjectKinds) {
  const char* text = R"({"b":1,"B":2,"\u00e9":3,"a":{"z":1,"y":[{"d":1,"c":2}]},"_":0})";
  // Names are ordered by byte value: "B" (0x42), "_" (0x5F), "a" (0x61), "b" (0x62), then "é",
  // which starts with 0xC3. The objects inside the array are sorted too.
  const std::string want = R"({"B":2,"_":0,"a":{"y":[{"c":2,"d":1}],"z":1},"b":1,"\u00e9":3})";
  EXPECT_EQ(textfmt::dump_json(nlohmann::json::parse(text), textfmt::kCanonicalStyle), want);
  EXPECT_EQ(textfmt::dump_json(nlohmann::ordered_json::parse(text), textfmt::kCanonicalStyle), want);
}

TEST(DumpJson, RawTextIsSplicedAsWritten) {
  // A record written once and carried as its text gives the same line as the
  // record itself, in every place it is carried.
  const nlohmann::ordered_json record = {{"t", 0.1}, {"s", "é"}, {"n", {1, nullptr}}};
  // Made in the same style as the lines it is put into. The writer does not touch spliced text, so
  // a text made in the default style would keep its blanks and its escaped "é" and the comparison
  // would fail.
  const std::string text = textfmt::dump_json(record, textfmt::kCompactStyle);
  nlohmann::ordered_json as_tree = {{"event", "progress"}, {"track", record}};
  nlohmann::ordered_json as_text = {{"event", "progress"}, {"track", textfmt::raw_json<nlohmann::ordered_json>(text)}};
  EXPECT_EQ(textfmt::dump_json(as_text, textfmt::kCompactStyle), textfmt::dump_json(as_tree, textfmt::kCompactStyle));
  nlohmann::ordered_json list = {{"tracks", {as_text["track"], as_text["track"]}}};
  EXPECT_EQ(textfmt::dump_json(list, textfmt::kCompactStyle),
            "{\"tracks\":[" + text + "," + text + "]}");
}

TEST(QuoteJsonString, Escapes) {
  struct Case { std::string in; bool ascii; std::string want; };
  const std::vector<Case> cases = {
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"\n\r\t\b\f", true, R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), false, R"("\u0001\u001f")"},
      {"\x7f", true, R"("\u007f")"},
      {"\x7f", false, "\"\x7f\""},
      {"ñ€", true, R"("\u00f1\u20ac")"},
      {"ñ€", false, "\"ñ€\""},
      {"𝄞", true, R"("\ud834\udd1e")"},
      {"a\xff" "b", true, R"("a\udcffb")"},
      {"a\xc3", false, R"("a\udcc3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(textfmt::quote_json_string(c.in, c.ascii), c.want) << c.in;
}

// Text that is not UTF-8 shown, or written for a reader that needs strict
// UTF-8: each such byte one visible U+FFFD, valid text untouched.
TEST(QuoteJsonString, BytesShownAsReplacement) {
  struct Case { std::string in; std::string shown; };
  const std::vector<Case> cases = {
      {"Canci\xf3n.mp3", "Canci\xef\xbf\xbdn.mp3"},
      {"Warm\xe9up", "Warm\xef\xbf\xbdup"},
      {"\xc3", "\xef\xbf\xbd"},                             // a cut-off sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
      {"ñ𝄞", "ñ𝄞"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(textfmt::shown_text(c.in), c.shown);
    EXPECT_TRUE(textfmt::valid_utf8(textfmt::shown_text(c.in)));
    // The text is used both as name and as value, since the writer quotes the two in separate
    // places.
    const nlohmann::json value = {{c.in, c.in}};
    textfmt::JsonStyle strict = textfmt::kCompactStyle;
    strict.replace_invalid = true;
    // The library's own dump can serve as reference here: for an object with a single string
    // member its spacing is the same as the compact style's.
    EXPECT_EQ(textfmt::dump_json(value, strict), (nlohmann::json{{c.shown, c.shown}}.dump()));
    strict.ensure_ascii = true;
    EXPECT_EQ(nlohmann::json::parse(textfmt::dump_json(value, strict)), (nlohmann::json{{c.shown, c.shown}}));
  }
  // The page's style keeps the bytes' escapes and writes no NaN.
  const nlohmann::json page = {{"p", "Canci\xf3n"}, {"x", std::nan("")}, {"y", 1.5}};
  EXPECT_EQ(textfmt::dump_json(page, textfmt::kPageStyle), R"({"p":"Canci\udcf3n","x":null,"y":1.5})");
}

TEST(Parsing, IntsDoublesFlags) {
  // "08" is read as decimal, not octal. The twenty nines already overflow while digits are being
  // gathered, whereas INT64_MIN passes only through the special case for the negative limit.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> ints = {
      {"8", 8}, {" 8 ", 8}, {"+8", 8}, {"-12", -12}, {"08", 8}, {"\t7\n", 7},
      {"", std::nullopt}, {"8A", std::nullopt}, {"1_0", std::nullopt}, {"+", std::nullopt},
      {"- 1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"1.0", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [in, want] : ints) EXPECT_EQ(textfmt::parse_int(in), want) << "'" << in << "'";

  // "0x10" fails on its "x", before any number is parsed. "1e999" is well formed but too large and
  // gives infinity, not an absent value.
  const std::vector<std::pair<std::string, std::optional<double>>> doubles = {
      {"1.5", 1.5}, {" -2e3 ", -2000.0}, {"7", 7.0}, {".5", 0.5}, {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL},
      {"1e999", HUGE_VAL}, {"", std::nullopt}, {"abc", std::nullopt}, {"0x10", std::nullopt}, {"1.5x", std::nullopt},
  };
  for (const auto& [in, want] : doubles) EXPECT_EQ(textfmt::parse_double(in), want) << "'" << in << "'";
  EXPECT_TRUE(std::isnan(*textfmt::parse_double("nan")));

  const std::vector<std::pair<std::string, std::optional<bool>>> flags = {
      {"1", true}, {"TRUE", true}, {" yes ", true}, {"on", true}, {"0", false}, {"false", false},
      {"", false}, {"Off", false}, {"maybe", std::nullopt}, {"2", std::nullopt},
  };
  for (const auto& [in, want] : flags) EXPECT_EQ(textfmt::parse_flag(in), want) << "'" << in << "'";
}

TEST(UnicodeText, StripCountSplitUpper) {
  EXPECT_EQ(textfmt::strip("  a b \n"), "a b");
  // Both ends carry spaces of two or three bytes, so trimming has to move by whole code points in
  // either direction.
  EXPECT_EQ(textfmt::strip("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(textfmt::strip("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(textfmt::strip("   "), "");
  // After the blank is gone, the step back must find the lead byte of "é" and keep both of its
  // bytes.
  EXPECT_EQ(textfmt::strip("é "), "é");
  EXPECT_EQ(textfmt::codepoint_count("8é"), 2u);
  EXPECT_EQ(textfmt::codepoint_count("\xff"), 1u);
  auto [head, last] = textfmt::split_last_codepoint("12é");
  EXPECT_EQ(head, "12");
  EXPECT_EQ(last, "é");
  // One letter becomes two, so the result has more letters than the input.
  EXPECT_EQ(textfmt::to_upper("aß"), "ASS");
  EXPECT_EQ(textfmt::to_upper("é"), "É");
}

TEST(UnicodeText, StrictUtf8Check) {
  // The rows mix both paths of the check: the long ASCII row runs through the eight-byte loop, the
  // "caf" row leaves it at once because its first word holds C3, and "abcdefgh\xc3" passes one
  // full word and then fails on a sequence that lacks its second byte.
  const struct {
    std::string bytes;
    bool valid;
  } rows[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", true},  // é, €, a four-byte note
      {"\xf4\x8f\xbf\xbf", true},                              // U+10FFFF
      {"\xc0\xaf", false},                                       // overlong "/"
      {"\xe0\x80\xaf", false},                                  // overlong three-byte form
      {"\xed\xa0\x80", false},                                  // encoded surrogate
      {"\xf4\x90\x80\x80", false},                              // above U+10FFFF
      {"abcdefgh\xc3", false},                                    // cut after the fast ASCII run
      {"\xff", false},
      {"\xe2\x82", false},
  };
  for (const auto& r : rows) EXPECT_EQ(textfmt::valid_utf8(r.bytes), r.valid) << r.bytes;
}

}  // namespace
