#include "support/private_files.hpp"

#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/dj_mask_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

fs::perms mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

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

  EXPECT_EQ(private_files::tighten_tree(root), std::nullopt);
  for (const fs::path& p : {root, root / "webview", root / "webview/data", root / "webview/data/localstorage"})
    EXPECT_EQ(mode(p), fs::perms(0700)) << p;
  for (const fs::path& p : {root / "cache.db", root / "webview/data/localstorage/a.localstorage"})
    EXPECT_EQ(mode(p), fs::perms(0600)) << p;
  EXPECT_EQ(mode(tmp.path() / "outside.txt"), fs::perms(0644));  // not followed
  EXPECT_EQ(mode(tmp.path()), fs::perms(0755));

  // A root that is a link, or that does not exist, is left alone.
  fs::create_directory_symlink(root, tmp.path() / "root-link");
  fs::permissions(root, fs::perms(0755));
  EXPECT_EQ(private_files::tighten_tree(tmp.path() / "root-link"), std::nullopt);
  EXPECT_EQ(mode(root), fs::perms(0755));
  EXPECT_EQ(private_files::tighten_tree(tmp.path() / "missing"), std::nullopt);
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
    for (const fs::path& p : {root / "theirs.txt", root / "their-folder"}) {
      fs::permissions(p, fs::perms(0755));
      ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    }
  }
  const timespec track_changed = dj_mask_test::change_time(music / "Alba.mp3");
  const timespec already_changed = dj_mask_test::change_time(root / "already.json");

  EXPECT_EQ(private_files::tighten_tree(root), std::nullopt);
  EXPECT_EQ(mode(music / "Alba.mp3"), fs::perms(0644));
  EXPECT_TRUE(dj_mask_test::same_time(dj_mask_test::change_time(music / "Alba.mp3"), track_changed));
  EXPECT_EQ(mode(root / "copy.mp3"), fs::perms(0600));
  EXPECT_EQ(mode(root / "playback-cache"), fs::perms(0700));
  EXPECT_TRUE(dj_mask_test::same_time(dj_mask_test::change_time(root / "already.json"), already_changed));
  if (other_users) {
    for (const fs::path& p : {root / "theirs.txt", root / "their-folder"}) EXPECT_EQ(mode(p), fs::perms(0755)) << p;
  }
}

}  // namespace
