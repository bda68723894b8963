/*
 * Checks the error log through real files in scratch folders: the text helpers on their own, then
 * recording, the limits on lines and length, tolerance of damaged files, and the second scrubbing
 * on reading. Several tests write the JSON by hand to reach states that recording would not
 * produce, such as duplicate keys, thirty lines or a detail of bare line breaks. Stored lines and
 * displayed lines are read by different functions, and the tests compare the two where they
 * differ.
 */
#include "support/support_errors.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "core/textfmt.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

using support_errors::format_utc_timestamp;
using support_errors::read_support_errors;
using support_errors::record_support_error;
using support_errors::rescrub_support_line;

TEST(SupportErrors, Timestamps) {
  struct Row { std::int64_t secs; const char* text; };
  // The rows cover the epoch, an ordinary date, the leap day of a century year divisible by 400, a
  // time before the epoch, which needs floored division, and the last second with a four-digit
  // year.
  const Row rows[] = {{0, "1970-01-01 00:00:00Z"},
                      {1'700'000'000, "2023-11-14 22:13:20Z"},
                      {951'782'400, "2000-02-29 00:00:00Z"},
                      {-1, "1969-12-31 23:59:59Z"},
                      {253'402'300'799, "9999-12-31 23:59:59Z"}};
  for (const auto& r : rows) EXPECT_EQ(format_utc_timestamp(r.secs), r.text) << r.secs;
}

TEST(SupportErrors, SanitizeKeepsLastCharacters) {
  EXPECT_EQ(support_errors::sanitize_error_detail("abcdef", 3), "def");
  EXPECT_EQ(support_errors::sanitize_error_detail("abc", 3), "abc");
  // Three characters of two bytes each; a cut counted in bytes would leave just the last one.
  EXPECT_EQ(support_errors::sanitize_error_detail("\u00e9\u00e8\u00ea", 2), "\u00e8\u00ea");
}

TEST(SupportErrors, RecordKeepsLastTwentyScrubbedLines) {
  scratch_dir::ScratchDir dir;
  const auto path = dir.path() / "support-errors.json";
  // One more than the limit, so "failed 1" falls out and the list runs from "failed 2" to "failed
  // 21".
  for (int i = 1; i <= 21; ++i) record_support_error(dir.path(), "export", "failed " + std::to_string(i));
  auto lines = read_support_errors(path);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_NE(lines.front().find("] export: failed 2"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("] export: failed 21"), std::string::npos);
  EXPECT_EQ(lines.back().substr(0, 1), "[");
  EXPECT_EQ(lines.back().find("] "), 21u);  // "[" + 20-character timestamp

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds failure details from the user's
  // machine.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Scrubbed before storing; blank or fully scrubbed details record nothing.
  const auto before = private_files::read_file(path);
  record_support_error(dir.path(), "analysis", "   \n\t ");
  record_support_error(dir.path(), "analysis", "\n\n");
  // Equal contents show that blank details add no line and leave the stored text as it was.
  EXPECT_EQ(private_files::read_file(path), before);
  record_support_error(dir.path(), "analysis", "cannot open /Users/ana/Music/x.mp3");
  lines = read_support_errors(path);
  // The stored file is read here without the second scrubbing, so this proves that the path was
  // removed before writing.
  EXPECT_NE(lines.back().find("] analysis: cannot open [path]"), std::string::npos) << lines.back();

  // No application data folder: nothing recorded, nothing read.
  record_support_error({}, "set", "boom");
  EXPECT_TRUE(support_errors::recent_support_errors({}).empty());
}

TEST(SupportErrors, LongDetailFillsExactlyOneThousandCharacters) {
  scratch_dir::ScratchDir dir;
  // The detail has 5003 characters without spaces. The prefix for "set" takes 28 of the 1000, so
  // the last 972 stay: 969 letters and "END", which shows that the cut is made at the start.
  std::string detail;
  for (int i = 0; i < 5000; ++i) detail += static_cast<char>('a' + i % 26);
  detail += "END";
  record_support_error(dir.path(), "set", detail);
  const auto lines = read_support_errors(dir.path() / "support-errors.json");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(textfmt::codepoint_count(lines[0]), 1000u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "END");
}

TEST(SupportErrors, InvalidFilesReadAsEmpty) {
  scratch_dir::ScratchDir dir;
  const auto path = dir.path() / "support-errors.json";
  struct Row { const char* text; std::size_t lines; };
  // The first two rows are the accepted shapes, an object with other keys allowed and a
  // one-element array. An object without "lines" is valid but empty. The rest fail as a whole, so
  // a good "a" beside a wrong element, a repeated key or trailing text is not salvaged.
  const Row rows[] = {{R"({"lines":["a","b"],"other":1})", 2},
                      {R"([["a"]])", 1},
                      {R"({})", 0},
                      {R"({"lines":3})", 0},
                      {R"({"lines":["a",1]})", 0},
                      {R"({"lines":["a"],"lines":["b"]})", 0},
                      {R"({"lines":["a")", 0},
                      {R"({"lines":["a"]} x)", 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(path, std::ios::trunc) << r.text;
    EXPECT_EQ(read_support_errors(path).size(), r.lines);
  }
  // A truncated file is replaced by the next recorded error.
  std::ofstream(path, std::ios::trunc) << R"({"lines":["a")";
  record_support_error(dir.path(), "set", "boom");
  // Exactly one line: the unreadable text counts as an empty list, and recording writes a complete
  // new file over it.
  EXPECT_EQ(read_support_errors(path).size(), 1u);
}

TEST(SupportErrors, ThirtyStoredLinesAllReadThenCutToTwenty) {
  scratch_dir::ScratchDir dir;
  const auto path = dir.path() / "support-errors.json";
  nlohmann::json doc = {{"lines", nlohmann::json::array()}};
  for (int i = 0; i < 30; ++i) doc["lines"].push_back("[2024-01-01 00:00:00Z] set: line " + std::to_string(i));
  std::ofstream(path) << doc.dump();
  // The limit applies when writing, not when reading, so a longer file is shown in full until the
  // next recorded error cuts it.
  EXPECT_EQ(support_errors::recent_support_errors(dir.path()).size(), 30u);
  record_support_error(dir.path(), "set", "new");
  EXPECT_EQ(read_support_errors(path).size(), 20u);
}

TEST(SupportErrors, RescrubTable) {
  struct Row { const char* in; const char* out; };
  // The first four rows have the stored prefix, which stays while the detail is scrubbed; an empty
  // stamp still counts, and a blank detail empties the line. In the later rows the "T" in the
  // stamp, the capital in "Set2" and the digit in "s3t" break the form.
  const Row rows[] = {
      {"[2024-01-01 10:00:00Z] export: open /home/a/x ok", "[2024-01-01 10:00:00Z] export: open [path]"},
      {"[] ai_bridge: Loading track Foo", "[] ai_bridge: Loading track [redacted]"},
      {"[2024-01-01 10:00:00Z] export: \"\u00a0\"", "[2024-01-01 10:00:00Z] export: \"[redacted]\""},
      {"[2024-01-01 10:00:00Z] set:   ", ""},
      // Not the stored form: the whole line is scrubbed (the bracket opens no quotation).
      {"[2024-01-01T10:00:00Z] set: Loading track Foo", "[2024-01-01T10:00:00Z] set: Loading track [redacted]"},
      {"[2024-01-01 10:00:00Z] Set2: it's", "[2024-01-01 10:00:00Z] Set2: it'[redacted]"},
      {"[2024-01-01 10:00:00Z] s3t: x", "[2024-01-01 10:00:00Z] s3t: x"},
      {"plain text", "plain text"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(rescrub_support_line(r.in), r.out);
  }
}

TEST(SupportErrors, RecentLeavesOutLinesThatScrubToNothing) {
  scratch_dir::ScratchDir dir;
  // Inside the raw string \n is a JSON escape, so the second stored line ends in two real line
  // breaks and its detail scrubs to nothing.
  std::ofstream(dir.path() / "support-errors.json")
      << R"({"lines":["[2024-01-01 00:00:00Z] set: kept","[2024-01-01 00:00:00Z] set: \n\n"]})";
  const auto lines = support_errors::recent_support_errors(dir.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[2024-01-01 00:00:00Z] set: kept");
  // The dropped line is still in the file: reading for display filters its result and writes
  // nothing back.
  EXPECT_EQ(read_support_errors(dir.path() / "support-errors.json").size(), 2u);
}

}  // namespace
