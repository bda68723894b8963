/*
 * Pins the redaction rules to exact results: free text and key names run through tables of inputs,
 * while JSON details are built in place and checked by compact text or by size. Comparing text
 * makes the key order part of the expectation. The JSON cases start at depth 0, as callers must,
 * except one that passes the limit itself. The tests share no state.
 */
#include "support/privacy.hpp"

#include <gtest/gtest.h>

#include "core/textfmt.hpp"

namespace {

using nlohmann::json;

std::string compact(const json& v) { return textfmt::dump_json(v, textfmt::kCompactStyle); }

TEST(RedactText, Table) {
  const std::string long_email = "dj.ana+set@mail.example.co";
  struct Row { std::string in, out; };
  // Text is judged word by word: `/Users/dj/Music/set 1.mp3:` holds a space, so each half gives
  // its own marker, and the colon goes with the second. Near misses such as `user@localhost`, with
  // no dot after the `@`, must come out unchanged.
  const Row rows[] = {
      {"Failed to open /Users/dj/Music/set 1.mp3: denied", "Failed to open [REDACTED_PATH] [REDACTED_PATH] denied"},
      {"C:\\Music\\a b.flac", "[REDACTED_PATH] [REDACTED_PATH]"},
      {"see https://example.com/x now", "see http[REDACTED_PATH] now"},
      {"mail " + long_email + " ok", "mail [REDACTED_EMAIL] ok"},
      {"user@localhost", "user@localhost"},
      {"@start and end@", "@start and end@"},
      {"a@b.com@c.org", "[REDACTED_EMAIL]@c.org"},
      {"key ZkLiC-AB12-cd.", "key [REDACTED_TOKEN]."},
      {"xzkact-99 tail", "x[REDACTED_TOKEN] tail"},
      {"a\n\n  b", "a b"},
      {"", ""},
      {" \t\n\u3000", ""},
      {"!!! ok.", "!!! ok."},
      {"a.mp3", "[REDACTED_PATH]"},
      {"mix.JSONL,", "[REDACTED_PATH]"},
      {"word/with/slash", "[REDACTED_PATH]"},
      {"\\\\server\\share x", "[REDACTED_PATH] x"},
      {"/home/ana/x.txt:12 (y)", "[REDACTED_PATH] (y)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(privacy::redact_text(r.in), r.out);
  }
}

TEST(SensitiveKey, Table) {
  for (const char* key : {"profile", "sessionId", "trackName", "playlistId", "author", "email", "EMAIL", "Title",
                          "key", "api_key", "stripe_customer", "outputFolder", "filename", "licenseKey"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(privacy::is_sensitive_key(key));
  }
  // Near misses guard against matching too much: `api_key` is sensitive but `apiKey` is not, and
  // `Title` is while `titles` is not.
  for (const char* key : {"file_count", "key_source", "apiKey", "bpm", "titles", "format", "paths"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(privacy::is_sensitive_key(key));
  }
}

TEST(RedactJsonDetails, KeysRedactedSortedAndCaseKept) {
  json in = {{"path", "/Users/a/b.mp3"}, {"Title", "Song"}, {"bpm", 128}};
  // `T` (0x54) sorts before `b` (0x62) in byte order, so the capitalised key comes first.
  EXPECT_EQ(compact(privacy::redact_json_details(in, 0)), R"({"Title":"[redacted]","bpm":128,"path":"[redacted]"})");
  // The caller's value is consumed by copy; nested texts are redacted too.
  json nested = {{"error", "cannot open C:\\x\\y.wav"}, {"list", {"ok", "a@b.co", nullptr, true, 1.5}}};
  EXPECT_EQ(compact(privacy::redact_json_details(nested, 0)),
            R"({"error":"cannot open [REDACTED_PATH]","list":["ok","[REDACTED_EMAIL]",null,true,1.5]})");
}

TEST(RedactJsonDetails, DepthLimit) {
  // Root at depth 0; the value under "e" sits at depth 5.
  struct Row { json leaf; std::string out; };
  // An object, a number and a string give the same marker, so the limit does not depend on the
  // kind of value.
  const Row rows[] = {
      {json{{"x", 1}}, R"({"a":{"b":{"c":{"d":{"e":"[max_depth]"}}}}})"},
      {json(7), R"({"a":{"b":{"c":{"d":{"e":"[max_depth]"}}}}})"},
      {json("text"), R"({"a":{"b":{"c":{"d":{"e":"[max_depth]"}}}}})"},
  };
  for (const auto& r : rows) {
    json v = {{"a", {{"b", {{"c", {{"d", json::object()}}}}}}}};
    v["a"]["b"]["c"]["d"]["e"] = r.leaf;
    EXPECT_EQ(compact(privacy::redact_json_details(v, 0)), r.out);
  }
  // A number at depth 4 is kept.
  json shallow = {{"a", {{"b", {{"c", {{"d", 42}}}}}}}};
  EXPECT_EQ(compact(privacy::redact_json_details(shallow, 0)), R"({"a":{"b":{"c":{"d":42}}}})");
  // The key test runs in the parent: a sensitive key in the object at depth 4
  // gives "[redacted]", not "[max_depth]".
  json sensitive = {{"a", {{"b", {{"c", {{"d", json::object()}}}}}}}};
  sensitive["a"]["b"]["c"]["d"]["email"] = {{"x", 1}};
  EXPECT_EQ(compact(privacy::redact_json_details(sensitive, 0)),
            R"({"a":{"b":{"c":{"d":{"email":"[redacted]"}}}}})");
  // The limit also holds for the value passed in, even a bare number with nothing nested.
  EXPECT_EQ(privacy::redact_json_details(json(3), 5), json("[max_depth]"));
}

TEST(RedactJsonDetails, SizeLimits) {
  json arr = json::array();
  for (int i = 0; i < 100; ++i) arr.push_back(i);
  const json a = privacy::redact_json_details(arr, 0);
  // Ends the test on a wrong size, because `back()` on an empty array is undefined.
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.back(), 63);

  json obj = json::object();
  // Counting from 100 gives every key three digits, so byte order equals number order and the 64
  // kept are k100 to k163.
  for (int i = 0; i < 100; ++i) obj["k" + std::to_string(100 + i)] = i;
  const json o = privacy::redact_json_details(obj, 0);
  ASSERT_EQ(o.size(), 64u);
  EXPECT_TRUE(o.contains("k100"));
  EXPECT_TRUE(o.contains("k163"));
  EXPECT_FALSE(o.contains("k164"));

  // 5,000 two-byte characters: the cut counts characters, not bytes.
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\u00e9";
  const json s = privacy::redact_json_details(json(long_text), 0);
  EXPECT_EQ(textfmt::codepoint_count(s.get<std::string>()), 1200u);
  const json inner = privacy::redact_json_details(json{{"msg", long_text}}, 0);
  // 1,200 characters of two bytes each: the cut applies inside an object too, and adds nothing to
  // mark itself.
  EXPECT_EQ(inner["msg"].get<std::string>().size(), 2400u);
}

}  // namespace
