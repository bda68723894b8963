/*
 * Checks id parsing and target matching, then the path rules for archive entries. Both use tables
 * whose rows carry the expected verdict, and SCOPED_TRACE names the row that failed.
 */
#include "core/patch_ids.hpp"

#include <gtest/gtest.h>

#include "core/patch_archive.hpp"

namespace patch_ids {
namespace {

TEST(PatchIds, ParsesOnlyWellFormedIds) {
  // Its three pieces are all digits, and the id built from it is 48 bytes long, within the id
  // limit. Only the 32-byte version limit can refuse it.
  const std::string v33 = "1234567890.1234567890.12345678901";  // 33 bytes
  // The longest valid id is 55 bytes; any text past 64 bytes is refused first.
  const std::string long_ok = "123456-aarch64-windows-1.2." + std::string(28, '3');
  struct Case {
    std::string id;
    bool ok;
  };
  // Refusals cover a number of seven digits, upper case in the platform, and an extra dash:
  // 1-x86-64-macos-2.6.0 yields the platform "64". The last row has two dashes where three are
  // needed.
  const Case cases[] = {
      {"12-x86_64-macos-2.6.0", true},   {"999999-aarch64-windows-2.6.0", true}, {long_ok, true},
      {long_ok + std::string(10, '3'), false},            {"0-x86_64-macos-2.6.0", false},        {"012-x86_64-macos-2.6.0", false},
      {"1000000-x86_64-macos-2.6.0", false}, {"1-x86_64-MacOS-2.6.0", false},    {"1-x86-64-macos-2.6.0", false},
      {"1-arm64-macos-2.6.0", false},    {"1-x86_64-macos-1.2.3-beta", false},   {"1-x86_64-macos-1.2", false},
      {"1-x86_64-macos-1..3", false},    {"1-x86_64-macos-01.002.3", true},      {"1-x86_64-macos-" + v33, false},
      {"1-x86_64-macos", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_patch_id(c.id).has_value(), c.ok);
  }
  EXPECT_EQ(parse_patch_id("999999-aarch64-windows-2.6.0")->seq, 999999u);
  const PatchTarget t{"2.6.0", "macos", "x86_64"};
  EXPECT_TRUE(patch_id_matches_target("12-x86_64-macos-2.6.0", t).matches);
  // Each id differs from the target in exactly one part. The number is still reported, since the
  // id itself parses.
  for (const char* other : {"12-x86_64-macos-2.6.1", "12-x86_64-windows-2.6.0", "12-aarch64-macos-2.6.0"}) {
    const auto m = patch_id_matches_target(other, t);
    EXPECT_FALSE(m.matches) << other;
    EXPECT_EQ(m.seq, 12u);
  }
}

TEST(PatchArchive, EntryNamesFollowTheRules) {
  patch_archive::EntryRules rules;
  // A plain file name passes here only when it is declared, so other.so is refused although it is
  // well formed.
  rules.declared_files = {"patch.json", "deckprobe.so", ".hidden"};
  struct Case {
    std::string name;
    bool folder;
    bool ok;
  };
  const Case cases[] = {
      {"deckprobe.so", false, true}, {"patch.json", false, true},   {".hidden", false, true},
      {"other.so", false, false},    {"../deckprobe.so", false, false}, {"/deckprobe.so", false, false},
      {"a\\b", false, false},        {"site/", true, false},        {"site/pyrekordbox/x.py", false, false},
      {"con.py", false, false},      {"LPT1.txt", false, false},    {std::string(129, 'a'), false, false},
      {"dir/", true, false},         {"deckprobe.so.", false, false}, {"a//b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(patch_archive::check_archive_entry_path(c.name, c.folder, rules).has_value(), c.ok);
  }
  EXPECT_TRUE(patch_archive::is_safe_path_component(".hidden"));
  // Windows reserves COM1 to COM9, in any letter case and also with an extension, so com10 is an
  // ordinary name while Com1.log is not.
  EXPECT_TRUE(patch_archive::is_safe_path_component("com10"));
  EXPECT_FALSE(patch_archive::is_safe_path_component("Com1.log"));
  EXPECT_EQ(patch_archive::native_module_suffix("macos"), ".so");
}

}  // namespace
}  // namespace patch_ids
