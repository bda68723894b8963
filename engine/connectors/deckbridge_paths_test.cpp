// Exact-path keys and basename keys.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "connectors/deckbridge.hpp"
#include "testutil/audio_fixtures.hpp"

namespace deckbridge {
namespace {

namespace fs = std::filesystem;

// Checks how canonical_match_path_v1 and basename_match_keys turn file paths into comparison keys.
// The win32 cases work on text alone, while the darwin cases may also resolve links on disk,
// unless the mount table marks the folder as remote. Tables of input and expected key run in
// loops, with SCOPED_TRACE naming the path of a failing case. Tests that need links, a loop or a
// FIFO build them in a temporary directory. Expected keys are compared byte for byte.
struct KeyCase {
  std::string path;
  std::string expected;
};

TEST(CanonicalMatchPathTest, WindowsRulesAreLexicalAndFolded) {
  // A ".." cannot climb above a drive or a UNC share, but a relative path keeps the surplus: in
  // "a\..\..\b" the first ".." cancels "a" and the second stays, giving "../b". Folding turns "ß"
  // into "ss", and "e" plus U+0301 is composed to U+00E9, so both spellings of "Café" give one
  // key.
  const KeyCase cases[] = {
      {"C:/Music/Artist/../Track.MP3", "c:/music/track.mp3"},
      {"C:\\Music\\.\\Sub\\\\x.mp3", "c:/music/sub/x.mp3"},
      {"C:\\..\\x.mp3", "c:/x.mp3"},
      {"..\\x.mp3", "../x.mp3"},
      {"a\\..\\..\\b", "../b"},
      {"\\\\?\\C:\\Music\\x.mp3", "c:/music/x.mp3"},
      {"\\\\?\\UNC\\Server\\Share\\Music\\x.mp3", "//server/share/music/x.mp3"},
      {"\\\\Server\\Share\\Music\\x.mp3", "//server/share/music/x.mp3"},
      {"\\\\Server\\Share\\..\\x.mp3", "//server/share/x.mp3"},
      // A lower-case "unc" is no UNC prefix: only the four characters go.
      {"\\\\?\\unc\\Server\\Share\\x.mp3", "unc/server/share/x.mp3"},
      {"C:\\Musik\\Straße.mp3", "c:/musik/strasse.mp3"},
      {"C:\\M\\Caf\xC3\xA9.mp3", "c:/m/caf\xC3\xA9.mp3"},
      {"C:\\M\\Cafe\xCC\x81.mp3", "c:/m/caf\xC3\xA9.mp3"},
      {"", "."},
      {"C:", "c:"},
      // Bytes that are not UTF-8 stay as they are.
      {"C:\\M\\A\xFF.mp3", "c:/m/a\xFF.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(canonical_match_path_v1(c.path, "win32"), c.expected);
  }
}

TEST(CanonicalMatchPathTest, MacRulesKeepCaseAndResolveExistingPaths) {
  // Exactly two leading slashes are kept, as in "//srv/y", while three collapse to one.
  // Backslashes become slashes and accents are composed here too, but letter case stays.
  const KeyCase cases[] = {
      {"/Users/dj/Music/../Music/Track.mp3", "/Users/dj/Music/Track.mp3"},
      {"C:\\Music\\x.mp3", "C:/Music/x.mp3"},
      {"///a//b/./c/", "/a/b/c"},
      {"//srv/x/../y", "//srv/y"},
      {"/../a", "/a"},
      {"/m/Cafe\xCC\x81.mp3", "/m/Caf\xC3\xA9.mp3"},
      {"/m/line\nbreak.mp3", "/m/line\nbreak.mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(canonical_match_path_v1(c.path, "darwin"), c.expected);
  }

  audio_fixtures::TempDir dir;
  // The temporary directory may itself lie behind a link, so expected paths start from its
  // canonical form to match resolved keys.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "target");
  audio_fixtures::write_file(real / "target" / "Song.mp3", "x");
  fs::create_directory_symlink(real / "target", real / "link");
  EXPECT_EQ(canonical_match_path_v1((real / "link" / "Song.mp3").string(), "darwin"),
            (real / "target" / "Song.mp3").string());
  // A symbolic-link loop, a FIFO and an unreadable folder neither hang nor fail.
  fs::create_symlink(real / "loop", real / "loop");
  // A loop cannot be resolved, so the key is the path's own text.
  EXPECT_EQ(canonical_match_path_v1((real / "loop" / "x.mp3").string(), "darwin"), (real / "loop/x.mp3").string());
  ASSERT_EQ(::mkfifo((real / "fifo.mp3").c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer, so a key that needed the file opened would hang
  // here.
  EXPECT_EQ(canonical_match_path_v1((real / "fifo.mp3").string(), "darwin"), (real / "fifo.mp3").string());

  // The empty path is the working directory, which exists.
  EXPECT_EQ(canonical_match_path_v1("", "darwin"), fs::canonical(fs::current_path()).string());
  // The running system's rules are the macOS ones here.
  EXPECT_EQ(canonical_match_path_v1("/A/./B"), "/A/B");
}

TEST(CanonicalMatchPathTest, RemoteVolumesStayLexical) {
  audio_fixtures::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "target");
  audio_fixtures::write_file(real / "target" / "Song.mp3", "x");
  fs::create_directory_symlink(real / "target", real / "link");
  const std::string through_link = (real / "link" / "Song.mp3").string();
  {
    // The folder is declared a network mount: its paths are never touched.
    ScopedMountTable nfs({{"/", "ext4"}, {real.string(), "nfs4"}});
    // Both "/" and the folder cover this path, and the deeper nfs4 entry decides, so the link
    // stays unresolved.
    EXPECT_EQ(canonical_match_path_v1(through_link, "darwin"), through_link);
  }
  {
    // Same mount points with a local type: the type decides, not the presence of an entry for the
    // folder.
    ScopedMountTable local({{"/", "ext4"}, {real.string(), "ext4"}});
    EXPECT_EQ(canonical_match_path_v1(through_link, "darwin"), (real / "target" / "Song.mp3").string());
  }
  // A sibling folder whose name merely starts like the mount point is local.
  ScopedMountTable nfs({{(real / "lin").string(), "cifs"}});
  // "lin" is a text prefix of "link", so mount points must match whole path components. The table
  // has no "/" entry either, so a path under no listed mount counts as local.
  EXPECT_EQ(canonical_match_path_v1(through_link, "darwin"), (real / "target" / "Song.mp3").string());
}

TEST(CanonicalMatchPathTest, MountInfoIsParsedWithEscapes) {
  // The number of optional fields before the lone "-" varies (one in the first line, two in the
  // third), so the type cannot be read from a fixed column. "\040" is an octal escape for a space,
  // and the line without a separator is dropped, leaving three entries.
  const auto entries = parse_mountinfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /mnt/my\\040share rw,relatime shared:20 - cifs //srv/share rw,vers=3.0\n"
      "41 22 0:36 / /net rw master:3 optional:4 - autofs systemd-1 rw\n"
      "garbage line\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].mount_point, "/mnt/my share");
  EXPECT_EQ(entries[1].fs_type, "cifs");
  EXPECT_EQ(entries[2].fs_type, "autofs");
  EXPECT_TRUE(is_remote_fs_type("nfs4"));
  EXPECT_TRUE(is_remote_fs_type("fuse.sshfs"));
  EXPECT_FALSE(is_remote_fs_type("ext4"));
  EXPECT_FALSE(is_remote_fs_type("tmpfs"));
}

TEST(CanonicalMatchPathTest, OtherPlatformsFail) {
  try {
    canonical_match_path_v1("/x", "linux");
    // Without this, a call that returned normally would pass the test.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported connector platform: linux");
  }
}

TEST(BasenameMatchKeysTest, FileNameAndNameWithoutCamelotSuffix) {
  using Keys = std::vector<std::string>;
  // The first key is the folded file name; a second follows only when stripping changes it. One
  // suffix goes at most, so "X - 8A - 9B.mp3" keeps "- 8a". 12B is accepted but 13A and 0A are
  // not, the dash is required, and "- 8A.mp3" keeps one key because nothing would be left before
  // the extension.
  const std::pair<std::string, Keys> cases[] = {
      {"/m/Artist - Title - 8A.mp3", {"artist - title - 8a.mp3", "artist - title.mp3"}},
      {"C:\\m\\Track \xE2\x80\x93 12B.MP3", {"track \xE2\x80\x93 12b.mp3", "track.mp3"}},
      {"Track-10a.flac", {"track-10a.flac", "track.flac"}},
      {"Track -11A", {"track -11a", "track"}},
      {"X - 8A - 9B.mp3", {"x - 8a - 9b.mp3", "x - 8a.mp3"}},
      {"Track - 8A .mp3", {"track - 8a .mp3", "track.mp3"}},
      {"Track - 13A.mp3", {"track - 13a.mp3"}},
      {"Track - 0A.mp3", {"track - 0a.mp3"}},
      {"Track 8A.mp3", {"track 8a.mp3"}},
      {"- 8A.mp3", {"- 8a.mp3"}},
      {".mp3", {".mp3"}},
      {"..mp3", {"..mp3"}},
      {"song.", {"song."}},
      {"a.b - 3B.mp3", {"a.b - 3b.mp3", "a.b.mp3"}},
      {" Track.mp3", {" track.mp3", "track.mp3"}},
      {"dir/", {""}},
      {"/m/Straße - 1A.mp3", {"strasse - 1a.mp3", "strasse.mp3"}},
      {"/m/Cafe\xCC\x81 - 2B.mp3", {"caf\xC3\xA9 - 2b.mp3", "caf\xC3\xA9.mp3"}},
      {"/m/\xFF\xFE - 4A.mp3", {"\xFF\xFE - 4a.mp3", "\xFF\xFE.mp3"}},
      {"/m/new\nline - 5A.mp3", {"new\nline - 5a.mp3", "new\nline.mp3"}},
  };
  for (const auto& [path, keys] : cases) {
    SCOPED_TRACE(path);
    // Comparing whole vectors also checks order and count, so a repeated key fails.
    EXPECT_EQ(basename_match_keys(path), keys);
  }
}

}  // namespace
}  // namespace deckbridge
