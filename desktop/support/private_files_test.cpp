#include "support/private_files.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <sys/stat.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>

#include <sys/acl.h>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "core/dj_mask_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

fs::perms mode(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

const std::vector<std::string> kNoProblem;

// Makes the folder and gives it the access list `text` (as setfacl would).
void with_access_list(const fs::path& dir, const char* text) {
  fs::create_directories(dir);
  acl_t acl = ::acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  const int set = ::acl_set_file(dir.c_str(), ACL_TYPE_ACCESS, acl);
  ::acl_free(acl);
  ASSERT_EQ(set, 0) << dir << ": " << std::strerror(errno);
}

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

// Where the program's own files may go. Each row names a folder (made by
// the row), and whether a file may be written into it; a refusal names why
// and writes nothing anywhere. Folders of another user need the superuser.
TEST(PrivateFiles, OwnFilesGoOnlyIntoFoldersOnlyTheDjAndTheSystemMayChange) {
  scratch_dir::ScratchDir tmp;
  const fs::path base = tmp.path();
  const bool other_users = ::geteuid() == 0;
  const auto theirs = [&](const fs::path& p, unsigned m) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms(m));
    if (other_users) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
  };
  fs::create_directories(base / "djs-elsewhere");
  fs::create_directories(base / "open");
  fs::permissions(base / "open", fs::perms::all);
  fs::create_directories(base / "shared");
  fs::permissions(base / "shared", fs::perms(01777));
  // A folder the DJ's group may write: the DJ's alone when that group is the
  // DJ's private group (a file-creation mask of 002 makes such folders).
  fs::create_directories(base / "group-own");
  fs::permissions(base / "group-own", fs::perms(0775));
  fs::create_directories(base / "group-other");
  fs::permissions(base / "group-other", fs::perms(0775));
  if (other_users) {
    ASSERT_EQ(::chown((base / "group-other").c_str(), static_cast<uid_t>(-1), 65534), 0);
  }
  theirs(base / "theirs", 0777);
  theirs(base / "shared" / "theirs-in-shared", 0755);
  fs::create_directory_symlink(base / "djs-elsewhere", base / "link-to-djs");
  fs::create_directory_symlink(base / "theirs", base / "link-to-theirs");
  fs::create_directory_symlink("open/x", base / "relative-link-to-open");
  // Folders with access lists, whose group bits show the list's mask: one
  // another user may change (shown 0775 of the DJ's private group), one
  // another user may only read, one whose mask takes another user's write
  // away.
  with_access_list(base / "acl-writable", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx");
  with_access_list(base / "acl-readable", "u::rwx,g::r-x,o::r-x,u:65534:r-x,m::r-x");
  with_access_list(base / "acl-masked", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::r-x");
  // A second name of the DJ's own link made in a shared sticky folder (as
  // another user may where hard links are not protected), and a link there.
  ASSERT_EQ(::link((base / "link-to-djs").c_str(), (base / "shared" / "second-name").c_str()), 0);
  fs::create_directory_symlink(base / "djs-elsewhere", base / "shared" / "djs-link");
  const struct {
    const char* name;
    fs::path folder;
    const char* refusal;  // nothing: written
  } rows[] = {
      {"a new folder of the DJ's", base / "data" / "diagnostics", nullptr},
      {"a link of the DJ's to a folder of the DJ's", base / "link-to-djs" / "data", nullptr},
      {"the DJ's folder in a shared sticky folder", base / "shared" / "mine", nullptr},
      // As root (the tests' CI), whose group is root's own.
      {"a folder the DJ's private group may write", other_users ? base / "group-own" / "data" : base / "data2",
       nullptr},
      {"a folder another group may write", other_users ? base / "group-other" / "data" : base / "open" / "data",
       other_users ? "/group-other is open to other users" : "/open is open to other users"},
      {"a folder open to others", base / "open" / "data", "/open is open to other users"},
      {"a link into a folder open to others", base / "relative-link-to-open",
       "/open (reached through the link " },
      {"a folder of another user", base / "theirs" / "diagnostics",
       other_users ? "/theirs belongs to another user" : "/theirs is open to other users"},
      {"a link into a folder of another user", base / "link-to-theirs" / "data",
       other_users ? "(reached through the link " : "is open to other users"},
      {"another user's folder in a shared sticky folder", base / "shared" / "theirs-in-shared",
       other_users ? "/theirs-in-shared belongs to another user" : nullptr},
      {"a relative path", fs::path("data"), "is not an absolute path"},
      {"a folder whose access list lets another user change it", base / "acl-writable" / "data",
       "/acl-writable is open to other users"},
      {"a folder whose access list lets another user read it", base / "acl-readable" / "data", nullptr},
      {"a folder whose access list's mask takes another user's write away", base / "acl-masked" / "data", nullptr},
      {"a second name of the DJ's link in a shared sticky folder", base / "shared" / "second-name" / "via-shared",
       "/shared/second-name is a link in " },
      {"the DJ's link in a shared sticky folder", base / "shared" / "djs-link" / "via-shared",
       "/shared/djs-link is a link in "},
      // Others may add to it: refused, never narrowed by a writer.
      {"a shared sticky folder of the DJ's itself", base / "shared", "/shared is open to other users"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto before = fs::exists(base / "theirs") ? std::distance(fs::directory_iterator(base / "theirs"), {}) : 0;
    // A folder made for the file is owner-only; one that was there keeps its mode.
    const fs::perms found = fs::exists(r.folder) ? mode(r.folder) : fs::perms(0700);
    const auto failure = private_files::write_file(r.folder / "recent-jobs.json", "{}");
    if (!r.refusal) {
      ASSERT_EQ(failure, std::nullopt) << failure->text;
      EXPECT_EQ(private_files::read_own_file(r.folder / "recent-jobs.json"), "{}");
      EXPECT_EQ(mode(r.folder / "recent-jobs.json"), fs::perms(0600));
      EXPECT_EQ(mode(r.folder), found);
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(std::string(failure->step), "folder");
    EXPECT_NE(failure->text.find(r.refusal), std::string::npos) << failure->text;
    EXPECT_EQ(private_files::ensure_dir(r.folder), failure->text);
    EXPECT_EQ(std::distance(fs::directory_iterator(base / "theirs"), {}), before);
    EXPECT_FALSE(fs::exists(base / "open" / "data"));
    EXPECT_FALSE(fs::exists(base / "open" / "x"));
    EXPECT_FALSE(fs::exists(base / "djs-elsewhere" / "via-shared"));
    EXPECT_FALSE(fs::exists(base / "acl-writable" / "data"));
  }
  EXPECT_EQ(mode(base / "acl-writable"), fs::perms(0775));  // what the mode bits alone would have let through
}

// The program's names in the folders of the start's pass below, with what
// it makes there.
private_files::Made own_name(std::string_view name) {
  if (name == "cache.db") return private_files::own_file;
  if (name == "diagnostics" || name == "run") return private_files::own_folder;
  return private_files::is_set_aside(name) ? private_files::own_any : private_files::not_own;
}

// What tells a change of an entry: its type, mode, owner, links and change
// time (a new mode or name gives a new one).
std::string state_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_nlink) + " " +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The start's pass over one of the program's folders, as an older version
// left it or as the DJ keeps it. The program's own entries (by name) become
// owner-only; the folder itself only when it holds nothing else. A folder
// holding the DJ's files keeps its mode, and so do those files, folders and
// scripts; one of them that others may change is refused and left as it
// was, as is a folder behind a folder others may change, or another
// user's. The DJ's folder that holds only folders (Artist/Album, as music is
// kept) is the DJ's as much: the DJ's link to it is never narrowed, open to
// everyone or to a group of others. In the program's own folder found open,
// a folder of the DJ's at another name may be the program's own renamed by
// another user: it does not keep the folder from being narrowed.
TEST(PrivateFiles, TheStartNarrowsOnlyWhatIsTheProgramsOwn) {
  scratch_dir::ScratchDir tmp;
  const fs::path base = tmp.path();
  const bool other_users = ::geteuid() == 0;
  // An older version's files: a database and a folder with a log in it.
  const auto programs = [](const fs::path& dir) {
    fs::create_directories(dir / "diagnostics");
    std::ofstream(dir / "cache.db") << "db";
    std::ofstream(dir / "diagnostics" / "log.jsonl") << "{}";
    fs::permissions(dir / "cache.db", fs::perms(0644));
    fs::permissions(dir / "diagnostics" / "log.jsonl", fs::perms(0644));
    fs::permissions(dir / "diagnostics", fs::perms(0755));
  };
  // The DJ's: a playlist, a script and a folder of music.
  const std::vector<std::string> djs{"Noche.m3u8", "mezcla.sh", "Techno", "Techno/a.mp3"};
  const auto djs_files = [&](const fs::path& dir) {
    fs::create_directories(dir / "Techno");
    for (const char* f : {"Noche.m3u8", "mezcla.sh", "Techno/a.mp3"}) std::ofstream(dir / f) << f;
    fs::permissions(dir / "Noche.m3u8", fs::perms(0644));
    fs::permissions(dir / "mezcla.sh", fs::perms(0755));
    fs::permissions(dir / "Techno/a.mp3", fs::perms(0644));
    fs::permissions(dir / "Techno", fs::perms(0755));
    return djs;
  };
  // The DJ's music as it is kept: folders of artists holding folders of albums.
  const auto djs_folders = [](const fs::path& dir) {
    const std::vector<std::string> folders{"Artista", "Artista/Album", "Otra", "Otra/Directo"};
    for (const auto& f : folders) {
      fs::create_directories(dir / f);
      fs::permissions(dir / f, fs::perms(0755));
    }
    return folders;
  };
  // An entry of the DJ's own that another user renamed away from "run".
  const auto renamed_away = [](const fs::path& dir) {
    fs::create_directories(dir / "run-x");
    fs::permissions(dir / "run-x", fs::perms(0700));
    return std::vector<std::string>{};
  };
  struct Row {
    const char* name;
    fs::path dir, real;
    unsigned real_mode;
    std::function<std::vector<std::string>(const fs::path&)> djs;  // makes the DJ's entries, kept as they are
    const char* refusal;  // nothing: used, the program's entries narrowed
    unsigned expected_mode;
  };
  std::vector<Row> rows{
      {"an older version's folder open to everyone", base / "open", base / "open", 0777, nullptr, nullptr, 0700},
      {"the same behind a link of the DJ's", base / "djs-link", base / "behind-link", 0777, nullptr, nullptr, 0700},
      {"one another user may change through its access list", base / "acl", base / "acl", 0755, nullptr, nullptr, 0700},
      {"the DJ's folder", base / "music-link", base / "Music", 0755, djs_files, nullptr, 0755},
      {"the DJ's folder only the DJ may enter", base / "private", base / "private", 0700, djs_files, nullptr, 0700},
      {"the DJ's folder that others may change", base / "shared-link", base / "Shared", 0777, djs_files,
       "/Shared (reached through the link ", 0777},
      {"a folder behind one others may change", base / "on-the-way" / "data", base / "on-the-way" / "data", 0755,
       nullptr, "/on-the-way is open to other users", 0755},
      {"the DJ's folder of folders open to everyone", base / "folders-link", base / "Musica", 0777, djs_folders,
       "/Musica (reached through the link ", 0777},
      {"the DJ's folder of folders only the DJ may change", base / "closed-folders-link", base / "Albums", 0755,
       djs_folders, nullptr, 0755},
      {"the program's folder open to everyone, its folder renamed away", base / "renamed", base / "renamed", 0777,
       renamed_away, nullptr, 0700},
  };
  if (other_users) {
    rows.push_back({"another user's", base / "theirs", base / "theirs", 0777, nullptr, "/theirs belongs to another user", 0777});
    // Group-shared with a group of others (nogroup is no private group of the DJ's).
    rows.push_back({"the DJ's folder of folders shared with a group of others", base / "group-link", base / "Grupo",
                    0775, djs_folders, "/Grupo (reached through the link ", 0775});
  }
  std::map<std::string, std::vector<std::string>> djs_of;
  for (const Row& r : rows) {
    fs::create_directories(r.real);
    programs(r.real);
    if (r.djs) djs_of[r.name] = r.djs(r.real);
    if (r.dir != r.real && r.dir.parent_path() == base) fs::create_directory_symlink(r.real, r.dir);
  }
  with_access_list(base / "acl", "u::rwx,g::r-x,o::r-x,u:65534:rwx,m::rwx");
  fs::permissions(base / "on-the-way", fs::perms::all);
  if (other_users) {
    ASSERT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((base / "Grupo").c_str(), static_cast<uid_t>(-1), 65534), 0);
  }
  for (const Row& r : rows)
    if (std::string(r.name) != "one another user may change through its access list")
      fs::permissions(r.real, fs::perms(r.real_mode));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::map<std::string, std::string> before;
    for (const auto& f : djs_of[r.name]) before[f] = state_of(r.real / f);
    const std::string folder_before = state_of(r.real);
    const auto problems = private_files::keep_private(r.dir, own_name);
    EXPECT_EQ(problems, kNoProblem);
    EXPECT_EQ(mode(r.real), fs::perms(r.expected_mode));
    if (r.expected_mode == r.real_mode) { EXPECT_EQ(state_of(r.real), folder_before); }
    for (const auto& f : djs_of[r.name]) EXPECT_EQ(state_of(r.real / f), before[f]) << f;
    private_files::Folder folder;
    const auto failure = private_files::open_folder(r.dir, folder, false);
    if (r.refusal) {
      ASSERT_TRUE(failure.has_value());
      EXPECT_NE(failure->text.find(r.refusal), std::string::npos) << failure->text;
      EXPECT_EQ(mode(r.real / "cache.db"), fs::perms(0644));
      continue;
    }
    ASSERT_EQ(failure, std::nullopt) << failure->text;
    EXPECT_EQ(mode(r.real / "cache.db"), fs::perms(0600));
    EXPECT_EQ(mode(r.real / "diagnostics"), fs::perms(0700));
    EXPECT_EQ(mode(r.real / "diagnostics" / "log.jsonl"), fs::perms(0600));
  }
  EXPECT_EQ(private_files::keep_private(base / "missing", own_name), kNoProblem);
}

// A folder an older version left open to everyone holds, at the program's
// names, a second name of the DJ's link to a folder of theirs (another user
// may give it one where hard links are not protected) and a second name of
// a file of the DJ's: the start narrows the folder, then sets both aside
// (kept, never followed) before anything of the program's goes there, and
// nothing changes in the DJ's folder. The same link in a folder only the DJ
// may change is the DJ's own: kept, neither followed nor changed.
TEST(PrivateFiles, WhatAnotherUserMayHavePlacedIsJudgedAsTheFolderWasFound) {
  scratch_dir::ScratchDir tmp;
  const fs::path base = tmp.path();
  const fs::path music = base / "Music";
  fs::create_directories(music);
  std::ofstream(music / "notes.txt") << "the DJ's";
  fs::permissions(music / "notes.txt", fs::perms(0644));
  fs::permissions(music, fs::perms(0755));
  fs::create_directory_symlink(music, base / "music-link");
  for (const char* name : {"open", "closed"}) {
    const fs::path dir = base / name;
    const bool open = std::string(name) == "open";
    fs::create_directories(dir / "diagnostics");
    fs::permissions(dir / "diagnostics", fs::perms(open ? 0777 : 0700));
    // The link's own second name, not the folder it leads to.
    ASSERT_EQ(::linkat(AT_FDCWD, (base / "music-link").c_str(), AT_FDCWD, (dir / "run").c_str(), 0), 0);
    ASSERT_EQ(::link((music / "notes.txt").c_str(), (dir / "cache.db").c_str()), 0);
    ASSERT_EQ(::linkat(AT_FDCWD, (base / "music-link").c_str(), AT_FDCWD, (dir / "diagnostics" / "folder").c_str(), 0), 0);
    fs::permissions(dir, fs::perms(open ? 0777 : 0700));
  }
  // A new name of the file changes its change time, so its mode and content tell.
  const auto music_now = [&] {
    return state_of(music) + " " + std::to_string(static_cast<int>(mode(music / "notes.txt"))) + " " +
           private_files::read_file(music / "notes.txt").value_or("");
  };
  const std::string music_before = music_now();

  const auto problems = private_files::keep_private(base / "open", own_name);
  ASSERT_EQ(problems.size(), 3u);
  for (const auto& p : problems) EXPECT_NE(p.find("found in a folder open to other users: set aside as ."), std::string::npos) << p;
  EXPECT_EQ(mode(base / "open"), fs::perms(0700));
  EXPECT_EQ(mode(base / "open" / "diagnostics"), fs::perms(0700));
  std::vector<std::string> aside;
  for (const fs::path& dir : {base / "open", base / "open" / "diagnostics"})
    for (const auto& e : fs::directory_iterator(dir))
      if (private_files::is_set_aside(e.path().filename().string())) aside.push_back(e.path().lexically_relative(base / "open"));
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 3u);
  EXPECT_EQ(aside[0].rfind(".cache.db.found-open-", 0), 0u) << aside[0];
  EXPECT_EQ(aside[1].rfind(".run.found-open-", 0), 0u) << aside[1];
  EXPECT_EQ(aside[2].rfind("diagnostics/.folder.found-open-", 0), 0u) << aside[2];
  EXPECT_FALSE(fs::exists(fs::symlink_status(base / "open" / "run")));
  EXPECT_FALSE(fs::exists(base / "open" / "cache.db"));
  // The runtime folder is then made anew, inside the program's folder.
  private_files::Folder run;
  ASSERT_EQ(private_files::open_folder(base / "open" / "run", run, true), std::nullopt);
  EXPECT_EQ(music_now(), music_before);
  EXPECT_EQ(std::distance(fs::directory_iterator(music), {}), 1);

  EXPECT_EQ(private_files::keep_private(base / "closed", own_name), kNoProblem);
  EXPECT_TRUE(fs::is_symlink(base / "closed" / "run"));
  EXPECT_TRUE(fs::is_symlink(base / "closed" / "diagnostics" / "folder"));
  EXPECT_EQ(mode(base / "closed" / "diagnostics"), fs::perms(0700));
  EXPECT_EQ(music_now(), music_before);
}

// An entry at one of the program's names in a folder found open to others
// (a table: what lies at which name). It is the program's only when it is
// the DJ's, of the kind the program makes there, no link and with one name
// (a folder aside): anything else is set aside under a name of its own,
// itself unchanged (the same file, its mode, owner and content), and
// nothing is left at the name for the program to open. The same entries in
// a folder only the DJ may change stay where they are: only the DJ (or the
// system) can have put them there.
TEST(PrivateFiles, WhatIsNotTheProgramsAtItsNamesInAnOpenFolderIsSetAside) {
  const bool other_users = ::geteuid() == 0;  // only the superuser can give an entry away
  constexpr uid_t kOther = 4242;
  struct Row {
    const char* name;
    const char* at;  // below the folder
    std::function<void(const fs::path&)> make;
    bool theirs;       // given to another user
    bool programs;     // kept at its name in the open folder
  };
  const auto file = [](const fs::path& p) {
    std::ofstream(p) << "bytes of " << p.filename().string();
    fs::permissions(p, fs::perms(0666));
  };
  const auto folder = [](const fs::path& p) {
    fs::create_directories(p);
    std::ofstream(p / "inside") << "kept";
    fs::permissions(p, fs::perms::all);
  };
  const auto pipe = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); };
  std::vector<Row> rows{
      {"the DJ's file at a file's name", "cache.db", file, false, true},
      {"the DJ's folder at a folder's name", "diagnostics", folder, false, true},
      {"the DJ's folder at a file's name", "cache.db", folder, false, false},
      {"the DJ's file at a folder's name", "run", file, false, false},
      {"the DJ's pipe at a file's name", "cache.db", pipe, false, false},
  };
  if (other_users) {
    rows.push_back({"another user's file at a file's name", "cache.db", file, true, false});
    rows.push_back({"another user's folder at a folder's name", "diagnostics", folder, true, false});
    rows.push_back({"another user's file at a folder's name", "run", file, true, false});
    rows.push_back({"another user's file inside the program's folder", "diagnostics/log.jsonl", file, true, false});
    rows.push_back({"another user's entry set aside before", ".cache.db.found-open-AbC123", file, true, true});
  }
  for (const Row& r : rows) {
    for (const bool open : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (open ? ", folder found open" : ", folder only the DJ may change"));
      scratch_dir::ScratchDir tmp;
      const fs::path dir = tmp.path() / "data";
      const fs::path at = dir / r.at;
      fs::create_directories(at.parent_path());
      r.make(at);
      if (r.theirs) { ASSERT_EQ(::lchown(at.c_str(), kOther, kOther), 0); }
      if (at.parent_path() != dir) fs::permissions(at.parent_path(), fs::perms(open ? 0777 : 0700));
      fs::permissions(dir, fs::perms(open ? 0777 : 0700));
      struct stat found {};
      ASSERT_EQ(::lstat(at.c_str(), &found), 0);
      const std::string content = fs::is_regular_file(at) ? private_files::read_file(at).value_or("") : "";

      const auto problems = private_files::keep_private(dir, own_name);
      // Another user's entry at one of the program's names is set aside
      // even where the folder is closed now (an earlier build narrowed it).
      const bool top = at.parent_path() == dir;
      const bool set_aside = !r.programs && (open || (r.theirs && top));
      struct stat now {};
      if (!set_aside) {
        EXPECT_EQ(problems, kNoProblem);
        ASSERT_EQ(::lstat(at.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, found.st_ino);
        continue;
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
      std::vector<fs::path> aside;
      for (const auto& e : fs::directory_iterator(at.parent_path()))
        if (private_files::is_set_aside(e.path().filename().string())) aside.push_back(e.path());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside[0].filename().string().rfind("." + at.filename().string() + ".found-open-", 0), 0u) << aside[0];
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0], at.string() +
                                 (open ? ": found in a folder open to other users"
                                       : ": another user's entry at one of the program's names") +
                                 ": set aside as " + aside[0].filename().string());
      ASSERT_EQ(::lstat(aside[0].c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, found.st_ino);
      EXPECT_EQ(now.st_mode, found.st_mode);
      EXPECT_EQ(now.st_uid, found.st_uid);
      if (S_ISREG(now.st_mode)) { EXPECT_EQ(private_files::read_file(aside[0]), content); }
      if (S_ISDIR(now.st_mode)) { EXPECT_EQ(private_files::read_file(aside[0] / "inside"), "kept"); }
    }
  }
}

// The names the program's temporaries and private folders are made under,
// by which its sweeps know them: the prefix and exactly six ASCII letters
// or digits.
TEST(PrivateFiles, ATemporaryNameIsItsPrefixAndSixLettersOrDigits) {
  const struct {
    const char* name;
    const char* prefix;
    bool temporary;
  } rows[] = {
      {".tmpAb12Cd", ".tmp", true},
      {".tmpAb12C", ".tmp", false},
      {".tmpAb12Cd3", ".tmp", false},
      {".tmpAb-2Cd", ".tmp", false},
      {".tmpAb\xc3\xa9" "2C", ".tmp", false},
      {"xtmpAb12Cd", ".tmp", false},
      {"zelto-key-sessions-a1B2c3", "zelto-key-sessions-", true},
      {"zelto-key-sessions-a1B2c3", ".tmp", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(private_files::is_temporary_name(row.name, row.prefix), row.temporary) << row.name << " " << row.prefix;
}

// In a folder of the program's own, names the DJ's own processes (or an
// older version) left there are never followed: a link at the final name
// is replaced, not written through; a link or a pipe where the log is
// appended to is refused at once; a file with a second name is refused for
// appending; a link, a pipe, a folder, a file with a second name or another
// user's file is refused for reading before a byte is read, each with its
// reason; no temporary is left. A tree is removed without following a
// link in it; a folder of another user in it is not entered, and the rest
// of the tree goes.
TEST(PrivateFiles, NamesInTheProgramsFoldersAreNeverFollowed) {
  scratch_dir::ScratchDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path djs = tmp.path() / "Music" / "set.m3u8";
  fs::create_directories(data);
  fs::create_directories(djs.parent_path());
  std::ofstream(djs) << "the DJ's";
  fs::permissions(djs, fs::perms(0644));
  fs::create_symlink(djs, data / "recent-jobs.json");
  fs::create_symlink(djs, data / "log.jsonl");
  ASSERT_EQ(::mkfifo((data / "pipe.jsonl").c_str(), 0600), 0);
  fs::create_hard_link(djs, data / "second-name.jsonl");
  private_files::Folder folder;
  ASSERT_EQ(private_files::open_folder(data, folder, false), std::nullopt);

  EXPECT_EQ(private_files::replace_in(folder, "recent-jobs.json", "{}"), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "recent-jobs.json")));
  for (const char* name : {"log.jsonl", "pipe.jsonl", "second-name.jsonl"}) {
    SCOPED_TRACE(name);
    const auto failure = private_files::append_in(folder, name, "line\n");
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->text.find("is not a plain file of the program's own"), std::string::npos) << failure->text;
  }
  const std::vector<std::pair<const char*, const char*>> unread{
      {"log.jsonl", "it is a link"},
      {"pipe.jsonl", "it is no plain file"},
      {"second-name.jsonl", "another name reaches it"},
      {"sessions", "it is no plain file"},
      {"theirs.json", "it belongs to another user"}};
  fs::create_directories(data / "sessions");
  std::ofstream(data / "theirs.json") << "theirs";
  const bool other_users = ::geteuid() == 0;
  if (other_users) { ASSERT_EQ(::chown((data / "theirs.json").c_str(), 65534, 65534), 0); }
  for (const auto& [name, why] : unread) {
    if (std::string(name) == "theirs.json" && !other_users) continue;
    SCOPED_TRACE(name);
    std::string out = "untouched";
    const auto failure = private_files::read_whole(folder, name, out);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, (data / name).string() + " is not a plain file of the program's own: " + why);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(private_files::read_in(folder, name), std::nullopt);
  }
  fs::remove(data / "sessions");
  fs::remove(data / "theirs.json");
  EXPECT_EQ(private_files::append_in(folder, "new.jsonl", "one\n"), std::nullopt);
  EXPECT_EQ(private_files::append_in(folder, "new.jsonl", "two\n"), std::nullopt);
  EXPECT_EQ(private_files::read_in(folder, "new.jsonl"), "one\ntwo\n");
  EXPECT_EQ(private_files::read_in(folder, "log.jsonl"), std::nullopt);  // a link is not read through
  EXPECT_EQ(private_files::read_file(djs), "the DJ's");
  EXPECT_EQ(mode(djs), fs::perms(0644));
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();

  fs::create_directories(data / "sessions" / "a" / "b");
  std::ofstream(data / "sessions" / "a" / "b" / "request.json") << "{}";
  fs::create_directory_symlink(djs.parent_path(), data / "sessions" / "a" / "music");
  EXPECT_EQ(private_files::remove_tree(data / "sessions"), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "sessions")));
  EXPECT_EQ(private_files::read_file(djs), "the DJ's");
  EXPECT_EQ(private_files::remove_tree(data / "sessions"), std::nullopt);  // nothing there: nothing to do
  if (::geteuid() == 0) {
    fs::create_directories(data / "sessions" / "theirs");
    std::ofstream(data / "sessions" / "theirs" / "kept") << "theirs";
    ASSERT_EQ(::chown((data / "sessions" / "theirs").c_str(), 65534, 65534), 0);
    for (const char* mine : {"a", "z"}) {
      fs::create_directories(data / "sessions" / mine);
      std::ofstream(data / "sessions" / mine / "request.json") << "{}";
    }
    const auto failure = private_files::remove_tree(data / "sessions");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text, (data / "sessions" / "theirs").string() + ": it belongs to another user");
    EXPECT_TRUE(fs::exists(data / "sessions" / "theirs" / "kept"));
    // What it cannot remove is left, and the rest goes.
    EXPECT_FALSE(fs::exists(data / "sessions" / "a"));
    EXPECT_FALSE(fs::exists(data / "sessions" / "z"));
  }
}

}  // namespace
