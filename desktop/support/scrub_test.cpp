/*
 * Exercises the scrubber from the outside against exact expected strings. The table feeds whole
 * texts through all passes, so a row shows their combined result and not that of a single pass;
 * near misses that must come through unchanged stand beside texts that are replaced. The report
 * variant is then checked for its empty result and for its cut, which is measured in code points
 * and compared with the uncut scrubbed text.
 */
#include "support/scrub.hpp"

#include <gtest/gtest.h>

#include "core/textfmt.hpp"

namespace {

// The order of the passes shows in rows such as "Error reading /Users/ana/Music/a.mp3: denied":
// the path takes the rest of the line, so neither the audio name nor ": denied" is left for a
// later pass. A change of order can therefore break rows of other groups.
TEST(ScrubLogText, Table) {
  // Two runs of hexadecimal digits on either side of a length limit: 40 become [id], 31 stay as
  // they are.
  const std::string hex40(40, 'a');
  const std::string hex31 = std::string(31, 'b');
  struct Row { std::string in, out; };
  const Row rows[] = {
      {"", ""},
      {"  \n \n\t ", ""},
      // Tag dumps.
      {"Title : Noche de Verano", "Title : [tag]"},
      {"[ffmpeg] Metadata: artist=Luna", "[ffmpeg] Metadata: artist= [tag]"},
      {"Metadata: title: Noche; artist: Luna", "Metadata: title: [tag]"},
      {"  \u00a9nam=Sol", "\u00a9nam= [tag]"},
      {"genre:", "genre:"},
      // Tracebacks.
      {"  File \"/Users/ana/app/analyze.py\", line 12, in run", "File <analyze.py>, line 12, in run"},
      {"  File \"/opt/x/_speedups.cpython-311-darwin.so\", line 12, in run",
       "File <_speedups.cpython-311-darwin.so>, line 12, in run"},
      {"File \"C:\\lib\\mod.pyd\" failed", "File <mod.pyd> failed"},
      {"File \"notes.txt\" missing", "File \"[redacted]\" missing"},
      // Paths to the end of the line, and slash tokens.
      {"Error reading /Users/ana/Music/a.mp3: denied", "Error reading [path]"},
      {"open ~/Music/x now", "open [path]"},
      {"copy \\\\server\\share done", "copy [path]"},
      {"got %2FUsers%2Fana%2Fx ok\nnext", "got [path]\nnext"},
      {"at D:\\Mix\\a.wav\nsecond line", "at [path]\nsecond line"},
      {"see a/b for details", "see [path]"},
      {"tmp/x y.log: failed", "[path]: failed"},
      {"(cfg/a.json), then", "([path]), then"},
      // Audio and playlist file names.
      {"Error: cannot open Mi Tema.mp3", "Error: [file]"},
      {"Warning: cannot read Tema.wav here", "Warning: [file] here"},
      {"file=Mi Tema.flac ok", "file=[file] ok"},
      {"foo.mp3 bar.flac", "[file] [file]"},
      {"x.MP3 gone", "[file] gone"},
      {"version 1.2.mp3x", "version 1.2.mp3x"},
      // Track titles.
      {"Loading track Foo Bar", "Loading track [redacted]"},
      {"Cargando canci\u00f3n \u00c9l", "Cargando canci\u00f3n [redacted]"},
      {"track 01 done", "track 01 done"},
      {"TEMA Luz", "TEMA [redacted]"},
      // Credentials and identifiers.
      {"hash " + hex40, "hash [id]"},
      {"id 123e4567-e89b-12d3-a456-426614174000 end", "id [id] end"},
      {hex31, hex31},
      {"2024-01-01", "2024-01-01"},
      {"a=1&token=abc123&x=y", "a=1&token=[token]&x=y"},
      {"Bearer  abc.def", "Bearer [token]"},
      {"bearer\nsecretvalue next", "bearer\n[token] next"},
      {"tok eyJhbGci.eyJzdWIi.sig", "tok [token]"},
      {"password=hunter2;rest", "password=[token];rest"},
      {"key= empty", "key= empty"},
      // Line redaction.
      {"He said \"hello\" ok", "He said \"[redacted]\" ok"},
      {"it's fine", "it'[redacted]"},
      {"empty \"\" quote", "empty \"[redacted]\" quote"},
      {"\u00abhola\u00bb mundo", "\u00ab[redacted]\u00bb mundo"},
      {"ping ana@host now", "ping [REDACTED_EMAIL] now"},
      {"@start end@", "@start end@"},
      {"line1\n\n\nline2", "line1\nline2"},
      {"mail ana@example.com   twice", "mail [REDACTED_EMAIL] twice"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(scrub::scrub_log_text(r.in), r.out);
  }
}

TEST(ScrubReportText, EmptyAndCut) {
  EXPECT_FALSE(scrub::scrub_report_text("").has_value());
  EXPECT_FALSE(scrub::scrub_report_text(" \n\n ").has_value());
  // A quotation that scrubs to a marker still leaves text.
  EXPECT_EQ(scrub::scrub_report_text("\"x\""), "\"[redacted]\"");
  // The word and its space are six code points in eight bytes, so the loop ends at 504 and the cut
  // falls after 50 words, at 300 code points but 400 bytes. A limit counted in bytes would fail
  // here.
  std::string words;
  while (textfmt::codepoint_count(words) < 500) words += "\u00f1and\u00fa ";
  const auto cut = scrub::scrub_report_text(words);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(textfmt::codepoint_count(*cut), 300u);
  // substr counts bytes, as cut->size() does, so equal stretches are compared.
  EXPECT_EQ(*cut, scrub::scrub_log_text(words).substr(0, cut->size()));
}

}  // namespace
