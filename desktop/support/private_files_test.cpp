#include "support/private_files.hpp"

#include <fstream>

#include <gtest/gtest.h>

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

}  // namespace
