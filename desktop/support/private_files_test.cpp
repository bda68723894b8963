#include "support/private_files.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/dj_mask_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

fs::perms mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

const std::vector<std::string> kNoProblem;

// An earlier run left its folder open to others; a link inside points at a
// file of someone else's that must keep its mode.
TEST(PrivateFiles, TightenTreeMakesFoldersAndFilesOwnerOnlyAndLeavesLinksAlone) {
  scratch_dir::ScratchDir tmp;
  const fs::path root = tmp.path() / "data";
  fs::create_directories(root / "webview/data/localstorage");
  std::ofstream(root / "cache.db") << "x";
  std::ofstream(root / "webview/data/localstorage/a.localstorage") << "y";
  std::ofstream(tmp.path() / "outside.txt") << "z";
  fs::create_symlink(tmp.path() / "outside.txt", root / "link-to-file");
  fs::create_directory_symlink(tmp.path(), root / "webview/link-to-folder");
  for (const fs::path& p : {root, root / "webview", root / "webview/data", root / "webview/data/localstorage"})
    fs::permissions(p, fs::perms(0755));
  for (const fs::path& p : {root / "cache.db", root / "webview/data/localstorage/a.localstorage", tmp.path() / "outside.txt"})
    fs::permissions(p, fs::perms(0644));
  fs::permissions(tmp.path(), fs::perms(0755));

  EXPECT_EQ(private_files::tighten_tree(root), kNoProblem);
  for (const fs::path& p : {root, root / "webview", root / "webview/data", root / "webview/data/localstorage"})
    EXPECT_EQ(mode(p), fs::perms(0700)) << p;
  for (const fs::path& p : {root / "cache.db", root / "webview/data/localstorage/a.localstorage"})
    EXPECT_EQ(mode(p), fs::perms(0600)) << p;
  EXPECT_EQ(mode(tmp.path() / "outside.txt"), fs::perms(0644));  // not followed
  EXPECT_EQ(mode(tmp.path()), fs::perms(0755));

  // A root that is a link, or that does not exist, is left alone.
  fs::create_directory_symlink(root, tmp.path() / "root-link");
  fs::permissions(root, fs::perms(0755));
  EXPECT_EQ(private_files::tighten_tree(tmp.path() / "root-link"), kNoProblem);
  EXPECT_EQ(mode(root), fs::perms(0755));
  EXPECT_EQ(private_files::tighten_tree(tmp.path() / "missing"), kNoProblem);
}

// What is also someone else's is never changed: a second name of a file (the
// playback cache links the DJ's tracks), a file or folder of another user.
// The program's own files are still tightened, and a file already private
// is not touched again.
TEST(PrivateFiles, TightenTreeNeverChangesAFileThatIsAlsoSomeoneElses) {
  scratch_dir::ScratchDir tmp;
  const fs::path root = tmp.path() / "data";
  const fs::path music = tmp.path() / "Music";
  fs::create_directories(root / "playback-cache");
  fs::create_directories(music);
  std::ofstream(music / "Alba.mp3") << "ID3 track";
  fs::permissions(music / "Alba.mp3", fs::perms(0644));
  fs::create_hard_link(music / "Alba.mp3", root / "playback-cache" / "0123456789abcdef.mp3");
  std::ofstream(root / "copy.mp3") << "a copy";
  fs::permissions(root / "copy.mp3", fs::perms(0644));
  std::ofstream(root / "already.json") << "{}";
  fs::permissions(root / "already.json", fs::perms(0600));
  const bool other_users = ::geteuid() == 0;  // only the superuser can give a file away
  if (other_users) {
    std::ofstream(root / "theirs.txt") << "theirs";
    fs::create_directory(root / "their-folder");
    // A file of ours in their folder: the walk does not enter their folder.
    std::ofstream(root / "their-folder" / "ours.txt") << "ours";
    fs::permissions(root / "their-folder" / "ours.txt", fs::perms(0644));
    for (const fs::path& p : {root / "theirs.txt", root / "their-folder"}) {
      fs::permissions(p, fs::perms(0755));
      ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    }
  }
  const timespec track_changed = dj_mask_test::change_time(music / "Alba.mp3");
  const timespec already_changed = dj_mask_test::change_time(root / "already.json");

  EXPECT_EQ(private_files::tighten_tree(root), kNoProblem);
  EXPECT_EQ(mode(music / "Alba.mp3"), fs::perms(0644));
  EXPECT_TRUE(dj_mask_test::same_time(dj_mask_test::change_time(music / "Alba.mp3"), track_changed));
  EXPECT_EQ(mode(root / "copy.mp3"), fs::perms(0600));
  EXPECT_EQ(mode(root / "playback-cache"), fs::perms(0700));
  EXPECT_TRUE(dj_mask_test::same_time(dj_mask_test::change_time(root / "already.json"), already_changed));
  if (other_users) {
    for (const fs::path& p : {root / "theirs.txt", root / "their-folder"}) EXPECT_EQ(mode(p), fs::perms(0755)) << p;
    EXPECT_EQ(mode(root / "their-folder" / "ours.txt"), fs::perms(0644));
  }
}

// An entry the walk cannot handle (here a folder nested deeper than it
// goes) is named and skipped; everything else is still tightened.
TEST(PrivateFiles, TightenTreeSkipsWhatItCannotHandleAndGoesOn) {
  scratch_dir::ScratchDir tmp;
  const fs::path root = tmp.path() / "data";
  fs::path deep = root / "deep";
  for (int i = 0; i < 140; ++i) deep /= "d";
  fs::create_directories(deep);
  std::vector<fs::path> files;
  for (const char* name : {"a.json", "z.json", "deep/d/file.txt"}) files.push_back(root / name);
  fs::create_directories(root / "m" / "n");
  files.push_back(root / "m" / "n" / "cache.db");
  for (const fs::path& p : files) {
    std::ofstream(p) << "x";
    fs::permissions(p, fs::perms(0644));
  }
  fs::permissions(root / "m", fs::perms(0755));
  const auto problems = private_files::tighten_tree(root);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(": nested too deep"), std::string::npos) << problems[0];
  EXPECT_EQ(problems[0].rfind((root / "deep").string(), 0), 0u) << problems[0];
  for (const fs::path& p : files) EXPECT_EQ(mode(p), fs::perms(0600)) << p;
  EXPECT_EQ(mode(root / "m"), fs::perms(0700));
}

// A process of the user's own swaps a folder of the tree for a link to a
// folder outside it, again and again, while the tree is tightened: nothing
// outside changes, and the files of the tree are tightened each time.
TEST(PrivateFiles, TightenTreeNeverFollowsAFolderSwappedForALink) {
  scratch_dir::ScratchDir tmp;
  const fs::path root = tmp.path() / "data";
  const fs::path outside = tmp.path() / "Music";
  fs::create_directories(root / "webview" / "cache");
  fs::create_directories(outside);
  std::ofstream(root / "webview" / "cache" / "entry") << "x";
  std::ofstream(outside / "entry") << "the DJ's";
  std::ofstream(root / "z.json") << "{}";
  fs::permissions(outside / "entry", fs::perms(0644));
  fs::permissions(outside, fs::perms(0755));
  fs::create_directory_symlink(outside, root / "webview" / "swap");
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  const std::string a = (root / "webview" / "cache").string(), b = (root / "webview" / "swap").string();
  std::thread swapper([&] {
    while (!stop)
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  std::vector<std::string> problems;
  for (int round = 0; round < 300 && problems.empty(); ++round) {
    fs::permissions(root / "z.json", fs::perms(0644), fs::perm_options::replace);
    problems = private_files::tighten_tree(root);
    EXPECT_EQ(mode(root / "z.json"), fs::perms(0600));
    if (mode(outside / "entry") != fs::perms(0644) || mode(outside) != fs::perms(0755)) break;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  EXPECT_EQ(problems, kNoProblem);
  EXPECT_EQ(mode(outside / "entry"), fs::perms(0644));
  EXPECT_EQ(mode(outside), fs::perms(0755));
}

}  // namespace
