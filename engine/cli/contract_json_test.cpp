/*
 * Pins the dialect by giving parse small texts in memory, then pins the file rules by writing real
 * files and opening them with read_file and read_document. Refusals must arrive as
 * ContractJsonError, so an exception of an unrelated type fails the test as surely as no
 * exception. The tests share no state: the two that need files make their own TempDir and fill it
 * through write_contract_file.
 */
#include "cli/contract_json.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testutil/audio_fixtures.hpp"

namespace {

using contract_json::ContractJsonError;
using contract_json::parse;
using Json = nlohmann::ordered_json;

// Binary mode keeps the bytes as given. The stream is a temporary, so it is flushed and closed at
// the end of the statement, before a test opens the file.
void write_contract_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(ContractJson, AcceptsTheDialectAndKeepsKinds) {
  const Json doc = parse(" {\"i\": 5, \"r\": 5.0, \"e\": 5e0, \"neg\": -0, \"big\": 18446744073709551615,"
                         " \"min\": -9223372036854775808, \"t\": true, \"n\": null, \"s\": \"a\\u00e9\\ud83c\\udfb5\","
                         " \"nan\": NaN, \"inf\": Infinity, \"ninf\": -Infinity, \"huge\": 1e400, \"tiny\": 1e-400,"
                         " \"arr\": [[], {}, [1, [2]]]}\r\n\t");
  // The spelling picks the kind, not the value: 5 is an integer, while 5.0 and 5e0 are reals
  // although all three are equal.
  EXPECT_TRUE(doc["i"].is_number_integer());
  EXPECT_TRUE(doc["r"].is_number_float());
  EXPECT_TRUE(doc["e"].is_number_float());
  EXPECT_TRUE(doc["neg"].is_number_integer());
  // 2^64 - 1 fits just the unsigned type; one more is refused in the table of the refusal test.
  EXPECT_EQ(doc["big"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(doc["min"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(doc["t"].is_boolean());
  // The pair d83c dfb5 joins to 0x10000 + (0x3c << 10) + 0x3b5 = 0x1f3b5, which is the four bytes
  // f0 9f 8e b5.
  EXPECT_EQ(doc["s"].get<std::string>(), "a\xc3\xa9\xf0\x9f\x8e\xb5");
  EXPECT_TRUE(std::isnan(doc["nan"].get<double>()));
  EXPECT_EQ(doc["inf"].get<double>(), INFINITY);
  EXPECT_EQ(doc["ninf"].get<double>(), -INFINITY);
  EXPECT_EQ(doc["huge"].get<double>(), INFINITY);
  // A number too small for a double becomes zero and is not an error.
  EXPECT_EQ(doc["tiny"].get<double>(), 0.0);
  EXPECT_EQ(doc["arr"].dump(), "[[],{},[1,[2]]]");
  // Member order is the file's order.
  EXPECT_EQ(doc.begin().key(), "i");
  EXPECT_EQ(parse("7"), Json(7));
  EXPECT_EQ(parse("\"x\""), Json("x"));
}

TEST(ContractJson, LoneSurrogates) {
  // \udc80..\udcff are the raw bytes the engine's writer escapes; other lone
  // surrogates read as U+FFFD; a lone high surrogate before another escape
  // leaves that escape intact.
  EXPECT_EQ(parse("\"a\\udcff\"").get<std::string>(), "a\xff");
  EXPECT_EQ(parse("\"\\ud800\"").get<std::string>(), "\xef\xbf\xbd");
  // The expected literal is split because a hex escape takes in every hex digit that follows, and
  // A is one.
  EXPECT_EQ(parse("\"\\ud800\\u0041\"").get<std::string>(), "\xef\xbf\xbd" "A");
}

TEST(ContractJson, RefusesEverythingOutsideTheDialect) {
  // The text is a std::string so that the last row can carry a nul byte; built from a plain
  // literal it would end at "{}", which is valid.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blanks only", "  \n"},
      {"second value", "{} {}"},
      {"comma after", "{},"},
      {"trailing comma", "[1,]"},
      {"member trailing comma", "{\"a\":1,}"},
      {"duplicate member", "{\"a\":1,\"b\":2,\"a\":3}"},
      {"duplicate in a large object",
       "{\"a0\":0,\"a1\":1,\"a2\":2,\"a3\":3,\"a4\":4,\"a5\":5,\"a6\":6,\"a7\":7,\"a8\":8,\"a9\":9,\"a3\":0}"},
      {"byte-order mark", "\xef\xbb\xbf{}"},
      {"invalid UTF-8", "{\"a\":\"\xff\"}"},
      {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}"},
      {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}"},
      {"truncated UTF-8", "\"\xe2\x82\""},
      {"raw control character", "\"a\tb\""},
      {"bad escape", "\"\\x\""},
      {"short unicode escape", "\"\\u12\""},
      {"leading zero", "01"},
      {"plus sign", "+1"},
      {"bare fraction", ".5"},
      {"empty fraction", "1."},
      {"empty exponent", "1e"},
      {"integer above 64 bits", "18446744073709551616"},
      {"integer below 64 bits", "-9223372036854775809"},
      {"minus NaN", "-NaN"},
      {"lower-case nan", "nan"},
      {"single quotes", "{'a':1}"},
      {"comment", "{} // x"},
      {"unterminated", "{\"a\":[1,2"},
      {"unterminated text", "\"abc"},
      {"unquoted name", "{a:1}"},
      {"missing colon", "{\"a\" 1}"},
      {"form feed blank", "\f{}"},
      {"nul outside text", std::string("{}\0", 3)},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one EXPECT_THROW.
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parse(c.text), ContractJsonError);
  }
}

TEST(ContractJson, DepthLimitEndsInAnErrorNotACrash) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: MAX_DEPTH nested arrays pass and one more is refused.
  EXPECT_NO_THROW(parse(nested(contract_json::MAX_DEPTH)));
  EXPECT_THROW(parse(nested(contract_json::MAX_DEPTH + 1)), ContractJsonError);
  EXPECT_THROW(parse(nested(10000)), ContractJsonError);
  EXPECT_THROW(parse(std::string(100000, '[')), ContractJsonError);
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  EXPECT_THROW(parse(objects), ContractJsonError);
}

TEST(ContractJson, FileRules) {
  audio_fixtures::TempDir dir;
  const auto valid = dir.file("ok.json");
  write_contract_file(valid, "{\"schema\":\"x\"}");
  EXPECT_EQ(contract_json::read_document(valid.string())["schema"], "x");

  EXPECT_THROW(contract_json::read_file(dir.file("missing.json").string()), ContractJsonError);
  EXPECT_THROW(contract_json::read_file(dir.path().string()), ContractJsonError);

  const auto link = dir.file("link.json");
  std::filesystem::create_symlink(valid, link);
  // The link points at the file that was just read successfully, so the refusal can come from
  // nothing but the link.
  EXPECT_THROW(contract_json::read_file(link.string()), ContractJsonError);

  const auto fifo = dir.file("fifo.json");
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
  // that blocks would hang this test. The ASSERT matters because a FIFO that was not created would
  // be refused merely as missing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(contract_json::read_file(fifo.string()), ContractJsonError);

  // Root can read a file despite its permission bits, so the check would fail there.
  if (::geteuid() != 0) {
    const auto locked = dir.file("locked.json");
    write_contract_file(locked, "{}");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    EXPECT_THROW(contract_json::read_file(locked.string()), ContractJsonError);
  }
}

TEST(ContractJson, SizeLimitIsInclusive) {
  audio_fixtures::TempDir dir;
  const std::size_t limit = contract_json::MAX_CONTRACT_FILE_BYTES;
  // A valid document padded with blanks to exactly the limit is read...
  std::string doc = "{\"schema\":\"x\"}";
  doc.resize(limit, ' ');
  write_contract_file(dir.file("at.json"), doc);
  EXPECT_EQ(contract_json::read_document(dir.file("at.json").string())["schema"], "x");
  // ...and one byte more is refused (before parsing: the text stays valid).
  doc.push_back(' ');
  write_contract_file(dir.file("over.json"), doc);
  // Uses read_file, which does not parse, so the error must come from the size.
  EXPECT_THROW(contract_json::read_file(dir.file("over.json").string()), ContractJsonError);
  // The limit is also applied to what is actually read.
  write_contract_file(dir.file("small.json"), "{}  ");
  EXPECT_THROW(contract_json::read_file(dir.file("small.json").string(), 3), ContractJsonError);
  // The text comes back with its trailing blanks, byte for byte.
  EXPECT_EQ(contract_json::read_file(dir.file("small.json").string(), 4), "{}  ");
}

}  // namespace
