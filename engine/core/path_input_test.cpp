/*
 * Pins down which paths count as holding a NUL, and which list element is reported first.
 */
#include "core/path_input.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::string_literals;

TEST(PathInput, NulIsTheOnlyByteRefused) {
  // The `s` suffix keeps the literal's full length; a plain C string would end at the NUL and hide
  // it from the check.
  EXPECT_TRUE(path_input::holds_nul("/music\0/x"s));
  EXPECT_TRUE(path_input::holds_nul("\0"s));
  for (const std::string ok : {"/music/a\\b.mp3", "/music/line\nbreak.mp3", "/m/\r\t\x01.mp3", "/m/ñ.mp3", ""})
    EXPECT_FALSE(path_input::holds_nul(ok)) << ok;
}

TEST(PathInput, FirstTrackWithANulPath) {
  // The first row has two offending paths, at 1 and 2, and expects the lower index.
  const struct {
    const char* list;  // JSON text; \u0000 is the NUL
    std::optional<std::size_t> found;
  } rows[] = {
      {R"([{"path":"/a.mp3"},{"path":"/b\u0000/c.mp3"},{"path":"/\u0000"}])", 1},
      {R"([{"path":"/a\\b.mp3"},{"path":"/a\nb.mp3"}])", std::nullopt},
      {R"([{"title":"x\u0000y"},{"path":42},"/\u0000",null])", std::nullopt},  // not a path member
      {R"({"path":"/\u0000"})", std::nullopt},                                 // not a list
      {"[]", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.list);
    EXPECT_EQ(path_input::first_nul_member(nlohmann::json::parse(r.list), "path"), r.found);
    // The helper is a template over the JSON type, so both object layouts are run.
    EXPECT_EQ(path_input::first_nul_member(nlohmann::ordered_json::parse(r.list), "path"), r.found);
  }
}

}  // namespace
