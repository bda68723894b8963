// The updater as the DJ (not the superuser) runs it, in real processes of
// the program (its test build, run without a window, each with a HOME of
// its own and no runtime folder, as a second instance is): updates cut off
// by a kill leave their folders, a sweep removes those and nothing of the
// DJ's beside them, also where other users may change the folder that holds
// the program; a live update of another instance is never swept; an update
// that could not end in place is refused before its download; and nothing
// is put in place once the program's closing has begun.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/patch_fixture.hpp"

// Its own namespace: the unity build puts it beside the updater's other tests.
namespace updater_instances {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using gui_harness::poll_until;
using gui_harness::read_text;

constexpr uid_t kDj = 4242;
constexpr uid_t kOther = 4243;  // another user of the machine

void put(const fs::path& p, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Gives `root` and everything under it (links included) to `uid`.
void give(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

// How long a step of the program's is waited for.
constexpr std::chrono::seconds kWait{60};

// Every file and folder under `dir`, with each file's bytes ("nothing
// there" for a folder that is gone).
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code gone;
  if (!fs::is_directory(fs::symlink_status(dir, gone))) return {{"", "nothing there"}};
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[fs::relative(e.path(), dir).string()] = e.is_directory() ? "/" : read_text(e.path());
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A program folder whose `zelto-key` prints its version, with `files` more
// in three folders.
void make_program(const fs::path& dir, const std::string& version, int files = 3) {
  for (const char* sub : {"resources", "lib", "models"}) fs::create_directories(dir / sub);
  put(dir / "zelto-key", "#!/bin/sh\necho " + version + "\n", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  for (int i = 0; i < files; ++i)
    put(dir / (i % 3 == 0 ? "resources" : i % 3 == 1 ? "lib" : "models") / ("part-" + std::to_string(i) + ".txt"),
        "part " + std::to_string(i) + " of " + version + "\n");
}

// The update service on loopback, offering release 2.7.0 of a program of
// 40 files, signed by a key of its own; and the programs that the DJ runs.
struct Instances {
  scratch_dir::ScratchDir tmp;
  patch_fixture::KeyPair key = patch_fixture::make_key_pair();
  fs::path release = tmp.path() / "release";
  std::string package;
  std::string manifest;
  loopback_server::LoopbackServer service{[this](const loopback_server::Request& r) {
    return r.path == "/pkg.tar.gz" ? loopback_server::Reply{200, package} : loopback_server::Reply{200, manifest};
  }};

  Instances() {
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    make_program(release, "2.7.0", 40);
    const fs::path archive = tmp.path() / "zelto-key-2.7.0.tar.gz";
    if (!subprocess::run({"tar", "--create", "--gzip", "--file", archive.string(), "--directory", release.string(), "."}).ok())
      throw std::runtime_error("tar");
    package = read_text(archive);
    manifest = Json{{"version", "2.7.0"},
                    {"platforms", {{"linux-x86_64", {{"url", service.base_url() + "/pkg.tar.gz"},
                                                     {"signature", patch_fixture::sign(key, package, false,
                                                                                       patch_fixture::release_comment("2.7.0"))}}}}}}
                   .dump();
  }

  // A folder of the DJ's under the scratch folder, made with `mode`.
  fs::path dj_folder(const std::string& name, fs::perms mode = fs::perms::owner_all | fs::perms::group_read |
                                                               fs::perms::group_exec | fs::perms::others_read |
                                                               fs::perms::others_exec) {
    const fs::path p = tmp.path() / name;
    fs::create_directories(p);
    give(p, kDj);
    fs::permissions(p, mode);
    return p;
  }

  // The DJ's installed program 2.6.0 in `holder`; its file.
  fs::path install(const fs::path& holder) {
    const fs::path app = holder / "zelto-key-app";
    make_program(app, "2.6.0");
    give(app, kDj);
    return app / "zelto-key";
  }

  int package_downloads() const {
    int n = 0;
    for (const auto& r : service.requests()) n += r.path == "/pkg.tar.gz";
    return n;
  }

  // The program's updater as the DJ, for `program`: "update" or "sweep",
  // with a HOME of its own and no runtime folder; `hold` a folder where it
  // holds (see the fixture), `at` where. Its pid; what it prints goes to `out`.
  pid_t start(const std::string& what, const fs::path& program, const fs::path& out, const fs::path& hold = {},
              const std::string& at = "") {
    static int homes = 0;
    const fs::path home = dj_folder("home-" + std::to_string(++homes));
    std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                 "ZELTO_TEST_UPDATE_ENDPOINT=" + service.base_url() + "/app-update/latest.json",
                                 "ZELTO_TEST_UPDATE_PUBKEY=" + key.public_key_text, "ZELTO_TEST_UPDATER_ONLY=" + what,
                                 "ZELTO_TEST_UPDATE_PROGRAM=" + program.string()};
    if (!hold.empty()) env.push_back("ZELTO_TEST_UPDATE_HOLD=" + hold.string());
    if (!at.empty()) env.push_back("ZELTO_TEST_UPDATE_HOLD_AT=" + at);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + out.string());
    const std::string id = std::to_string(kDj);
    const pid_t pid = subprocess::spawn({{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                          ZELTO_KEY_UPDATE_FIXTURE},
                                         {{1, fd}, {2, fd}},
                                         true,
                                         env});
    ::close(fd);
    return pid;
  }

  // Runs it to its end; what it printed.
  std::string run(const std::string& what, const fs::path& program) {
    const fs::path out = tmp.path() / ("out-" + std::to_string(::time(nullptr)) + "-" + std::to_string(++runs));
    const pid_t pid = start(what, program, out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return read_text(out);
  }

  // A folder for the hold's files, that the DJ writes.
  fs::path hold_folder() { return dj_folder("hold-" + std::to_string(++runs)); }

  // An update of `program` killed during its unpack, as a crash or a forced
  // quit ends it: what it leaves beside the program's folder.
  fs::path killed_update(const fs::path& program) {
    const fs::path hold = hold_folder();
    const auto before = names_in(program.parent_path().parent_path());
    const pid_t pid = start("update", program, hold / "out", hold);
    const bool held = poll_until([&] { return read_text(hold / "written").ends_with("\n"); }, kWait);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!held) throw std::runtime_error("the update never unpacked: " + read_text(hold / "out"));
    for (const auto& name : names_in(program.parent_path().parent_path()))
      if (std::find(before.begin(), before.end(), name) == before.end()) return program.parent_path().parent_path() / name;
    throw std::runtime_error("the killed update left nothing");
  }

  int runs = 0;
};

enum class Holder { the_djs, open_to_others, sticky };

// Beside the program, in a folder of the DJ's, in one open to every user
// and in a sticky one such as a shared /opt/apps: a sweep removes what
// killed updates left (also folders in it without write permission) and
// none of the DJ's folders at the updater's names, nor one that another
// user renamed to such a name where they may, nor one of another user's
// with the updater's mark copied in.
TEST(UpdaterInstances, ASweepRemovesWhatUpdatesLeftAndNothingOfTheDJs) {
  if (::geteuid() != 0) GTEST_SKIP() << "the DJ and another user are played by the superuser's setpriv";
  const struct {
    const char* name;
    Holder holder;
  } cases[] = {{"the DJ's folder", Holder::the_djs},
               {"a folder open to others", Holder::open_to_others},
               {"a sticky folder", Holder::sticky}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instances u;
    const fs::perms open = fs::perms::all;
    const fs::path holder = u.dj_folder("apps", c.holder == Holder::the_djs ? fs::perms::owner_all | fs::perms::group_read |
                                                                               fs::perms::group_exec | fs::perms::others_read |
                                                                               fs::perms::others_exec
                                                : c.holder == Holder::open_to_others ? open
                                                                                     : open | fs::perms::sticky_bit);
    const fs::path program = u.install(holder);
    const fs::path left = u.killed_update(program);
    ASSERT_EQ(fs::status(left).permissions(), fs::perms::owner_all);
    // The same left with its folders read-only (a read-only program folder
    // the exchange moved in there).
    const fs::path read_only = holder / ".zelto-key-app.update-R0nly1";
    ASSERT_TRUE(subprocess::run({"cp", "-a", left.string(), read_only.string()}).ok());
    fs::create_directories(read_only / "program" / "resources");
    put(read_only / "program" / "resources" / "kept.txt", "old\n");
    give(read_only, kDj);
    for (const fs::path& p : {read_only / "program" / "resources", read_only / "program"})
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::others_read);

    // The DJ's own folders at the updater's names, and one with the form of
    // an update's folder (owner-only, a package and a program) but no mark.
    std::vector<fs::path> djs;
    for (const char* name : {".zelto-key-app.update-backup", ".zelto-key-app.update-2024Q4", ".zelto-key-app.update-N0mark"}) {
      const fs::path p = holder / name;
      fs::create_directories(p / "program");
      put(p / "package.tar.gz", "the DJ's\n");
      put(p / "program" / "set.m3u8", "#EXTM3U\n");
      give(p, kDj);
      if (std::string_view(name).ends_with("N0mark")) fs::permissions(p, fs::perms::owner_all);
      djs.push_back(p);
    }
    // Another user renames a folder of the DJ's to such a name: the system
    // lets them where the folder is open to them, not where it is sticky.
    const fs::path photos = holder / "photos";
    fs::create_directories(photos);
    put(photos / "gig.jpg", "a photo\n");
    give(photos, kDj);
    const fs::path renamed = holder / ".zelto-key-app.update-Ph0t0s";
    const std::string as_other = std::to_string(kOther);
    const auto moved = subprocess::run({"/usr/bin/setpriv", "--reuid=" + as_other, "--regid=" + as_other, "--clear-groups",
                                        "--", "/bin/mv", photos.string(), renamed.string()});
    EXPECT_EQ(moved.ok(), c.holder == Holder::open_to_others) << moved.err;
    djs.push_back(moved.ok() ? renamed : photos);
    // A folder of another user's, with the updater's own mark copied in.
    std::vector<fs::path> theirs;
    if (c.holder != Holder::the_djs) {
      const fs::path p = holder / ".zelto-key-app.update-Th31rs";
      ASSERT_TRUE(subprocess::run({"cp", "-a", left.string(), p.string()}).ok());
      give(p, kOther);
      theirs.push_back(p);
    }
    std::map<fs::path, std::map<std::string, std::string>> before;
    for (const auto& p : djs) before[p] = tree_of(p);
    for (const auto& p : theirs) before[p] = tree_of(p);

    EXPECT_EQ(u.run("sweep", program), "ok\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(read_only)));
    for (const auto& [p, tree] : before) {
      SCOPED_TRACE(p.filename().string());
      EXPECT_EQ(tree_of(p), tree);
    }
    EXPECT_EQ(read_text(program), "#!/bin/sh\necho 2.6.0\n");
  }
}

// Two instances of the program, each with its own HOME and no runtime
// folder: while one unpacks an update, the other's sweep (at its start, or
// before its own update) leaves that update's folder alone; the update then
// puts the whole new program in place.
TEST(UpdaterInstances, ASecondInstancesSweepLeavesALiveUpdateWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "the DJ is played by the superuser's setpriv";
  Instances u;
  const fs::path holder = u.dj_folder("apps");
  const fs::path program = u.install(holder);
  const fs::path hold = u.hold_folder();
  const pid_t first = u.start("update", program, hold / "out", hold);
  ASSERT_TRUE(poll_until([&] { return read_text(hold / "written").ends_with("\n"); }, kWait)) << read_text(hold / "out");
  ASSERT_EQ(names_in(holder).size(), 2u);
  EXPECT_EQ(u.run("sweep", program), "ok\n");
  EXPECT_EQ(names_in(holder).size(), 2u);
  put(hold / "release", "go\n");
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_EQ(read_text(hold / "out"), "ok\n");
  EXPECT_EQ(tree_of(program.parent_path()), tree_of(u.release));
  EXPECT_EQ(names_in(holder), std::vector<std::string>{"zelto-key-app"});
}

// A folder the update must change that the DJ may not write: the one that
// holds the program, the program's folder, a folder in it. The update is
// refused before anything is downloaded, naming that folder, and nothing
// is left beside the program.
TEST(UpdaterInstances, AnUpdateThatCouldNotEndInPlaceIsRefusedBeforeItsDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "the DJ is played by the superuser's setpriv";
  const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  const struct {
    const char* name;
    std::function<fs::path(const fs::path& program)> folder;  // the one made read-only
  } cases[] = {
      {"the folder that holds the program", [](const fs::path& p) { return p.parent_path().parent_path(); }},
      {"the program's folder", [](const fs::path& p) { return p.parent_path(); }},
      {"a folder in it", [](const fs::path& p) { return p.parent_path() / "lib"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instances u;
    const fs::path holder = u.dj_folder("apps");
    const fs::path program = u.install(holder);
    const auto was = tree_of(program.parent_path());
    const fs::path folder = c.folder(program);
    fs::permissions(folder, read_only);
    EXPECT_EQ(u.run("update", program),
              "folder_not_writable: " + folder.string() + " cannot be changed by this user (Permission denied)\n");
    EXPECT_EQ(u.package_downloads(), 0);
    EXPECT_EQ(tree_of(program.parent_path()), was);
    EXPECT_EQ(names_in(holder), std::vector<std::string>{"zelto-key-app"});
  }
}

// The program's closing begins once the new program is unpacked whole and
// before it is put in place: nothing is put in place, the old program
// stays, and nothing is left beside it.
TEST(UpdaterInstances, NothingIsPutInPlaceOnceTheClosingHasBegun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the DJ is played by the superuser's setpriv";
  Instances u;
  const fs::path holder = u.dj_folder("apps");
  const fs::path program = u.install(holder);
  const auto was = tree_of(program.parent_path());
  const fs::path hold = u.hold_folder();
  const pid_t pid = u.start("update", program, hold / "out", hold, "exchange");
  ASSERT_TRUE(poll_until([&] { return fs::exists(hold / "complete"); }, kWait)) << read_text(hold / "out");
  put(hold / "close", "close\n");
  EXPECT_TRUE(poll_until([&] { return fs::exists(hold / "closed"); }, kWait));
  put(hold / "release", "go\n");
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(read_text(hold / "out"), "cancelled: the program is closing\n");
  EXPECT_EQ(tree_of(program.parent_path()), was);
  EXPECT_EQ(names_in(holder), std::vector<std::string>{"zelto-key-app"});
}

}  // namespace updater_instances
