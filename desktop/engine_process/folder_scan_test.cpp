/*
 * Runs the folder scan against single path strings and against real folders made in a scratch
 * directory. The name checks need no files, while the walks run over trees of ordinary files,
 * links and nested folders built by touch, and compare the full sorted list of paths. The failure
 * cases look at the text of the thrown error, and at the difference between a top-level listing,
 * which throws, and a recursive walk, which returns nothing.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "engine_process/folder_scan.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using folder_scan::AudioFileEntry;
using nlohmann::json;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::vector<std::string> paths_of(const std::vector<AudioFileEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.path);
  return out;
}

TEST(FolderScan, NamesAndExtensions) {
  // A leading dot starts the name, not an extension, so ".mp3" alone gives nothing while
  // "._take.mp3" counts. A trailing separator stays in the path but not in the filename. The byte
  // FF is no valid UTF-8 and comes back as EF BF BD in both fields. The dot after each escape also
  // ends it, since a hex digit there would be read as part of the escape.
  const std::pair<const char*, std::optional<AudioFileEntry>> cases[] = {
      {"/m/A.MP3", AudioFileEntry{"/m/A.MP3", "A.MP3", ".mp3"}},
      {"/m/live.set.Flac", AudioFileEntry{"/m/live.set.Flac", "live.set.Flac", ".flac"}},
      {"/m/._take.mp3", AudioFileEntry{"/m/._take.mp3", "._take.mp3", ".mp3"}},
      {"/m/.mp3", std::nullopt},
      {"/m/d.aac", std::nullopt},
      {"/m/v.mp4", std::nullopt},
      {"/m/..", std::nullopt},
      {"/", std::nullopt},
      {"/m/x.wma/", AudioFileEntry{"/m/x.wma/", "x.wma", ".wma"}},
      {"/m/bad\xff.aif", AudioFileEntry{"/m/bad\xEF\xBF\xBD.aif", "bad\xEF\xBF\xBD.aif", ".aif"}},
      {"/m/x.\xff", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(folder_scan::is_supported_audio_path(path), want) << path;
  EXPECT_EQ(folder_scan::last_name("/x/Sets/"), "Sets");
  EXPECT_EQ(folder_scan::last_name("/x/Sets/."), "Sets");
  EXPECT_EQ(folder_scan::last_name("."), std::nullopt);
  EXPECT_EQ(folder_scan::last_name("/x/.."), std::nullopt);
}

TEST(FolderScan, WalksTopLevelOrTreeSortedByPath) {
  scratch_dir::ScratchDir tmp;
  const fs::path root = tmp.path() / "Sets";
  // A sub-folder named like a song is walked, never listed itself.
  for (const char* n : {"A.MP3", "b.flac", "c.txt", "d.aac", "a/z.mp3", ".hidden/h.ogg", "set.mp3/in.wav"})
    touch(root / n);
  fs::create_directories(tmp.path() / "elsewhere");
  touch(tmp.path() / "elsewhere" / "deep.mp3");
  // The link to a folder must not be entered, so deep.mp3 never shows up under "linked". The link
  // to a file is listed under its own name, and the broken one is left out.
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "linked");
  fs::create_symlink(tmp.path() / "elsewhere" / "deep.mp3", root / "link.mp3");
  fs::create_symlink(tmp.path() / "nowhere.mp3", root / "broken.mp3");

  const std::string r = root.string();
  EXPECT_EQ(paths_of(folder_scan::walk_audio_files(r, false)),
            (std::vector<std::string>{r + "/A.MP3", r + "/b.flac", r + "/link.mp3"}));
  // The order is by byte, so "." comes before "A" and "A" before "a". The trailing slash of the
  // folder must not be doubled in the paths.
  EXPECT_EQ(paths_of(folder_scan::walk_audio_files(r + "/", true)),
            (std::vector<std::string>{r + "/.hidden/h.ogg", r + "/A.MP3", r + "/a/z.mp3", r + "/b.flac",
                                      r + "/link.mp3", r + "/set.mp3/in.wav"}));
  const json reply = json::parse(folder_scan::scan_folder(r + "/", false));
  EXPECT_EQ(reply["count"], 3);
  EXPECT_EQ(reply["folder"], r + "/");
  EXPECT_EQ(reply["folder_name"], "Sets");
  EXPECT_EQ(reply["recursive"], false);
  EXPECT_EQ(reply["files"][0].dump(), R"({"ext":".mp3","filename":"A.MP3","path":")" + r + R"(/A.MP3"})");
  // The root has no last component, so the folder text itself serves as the name.
  EXPECT_EQ(json::parse(folder_scan::scan_folder("/", false))["folder_name"], "/");
}

TEST(FolderScan, DepthLimitAndFailures) {
  scratch_dir::ScratchDir tmp;
  fs::path deep = tmp.path();
  for (int i = 0; i < 65; ++i) {
    deep /= "d";
    // At i == 63 the path holds 64 "d" folders, the deepest level still read. The last round adds
    // the 65th, whose file must be missing from the result.
    if (i == 63) touch(deep / "level64.mp3");
  }
  touch(deep / "level65.mp3");
  const auto found = folder_scan::walk_audio_files(tmp.path().string(), true);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename, "level64.mp3");

  const std::string missing = (tmp.path() / "missing").string();
  // A plain file given as the folder fails with the same text as a missing one.
  const std::string file = (tmp.path() / "f.mp3").string();
  touch(file);
  for (const std::string& bad : {missing, file}) {
    try {
      folder_scan::walk_audio_files(bad, false);
      ADD_FAILURE() << bad;
    } catch (const folder_scan::ScanError& e) {
      EXPECT_EQ(std::string(e.what()), "Carpeta no encontrada: " + bad);
    }
  }
  // A folder that cannot be listed: an error at the top level, nothing in a walk.
  if (::geteuid() != 0) {
    // Root can list a folder whatever its mode, so this case only works for another user.
    const fs::path closed = tmp.path() / "closed";
    fs::create_directories(closed);
    ::chmod(closed.c_str(), 0);
    EXPECT_THROW(folder_scan::walk_audio_files(closed.string(), false), folder_scan::ScanError);
    EXPECT_TRUE(folder_scan::walk_audio_files(closed.string(), true).empty());
    ::chmod(closed.c_str(), 0700);
  }
}

}  // namespace
