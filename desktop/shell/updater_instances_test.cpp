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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "support/loopback_server.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/held_namespace.hpp"
#include "testutil/patch_fixture.hpp"
#include "testutil/usb_stick.hpp"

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
    out[e.path().lexically_relative(dir).string()] = e.is_directory() ? "/" : read_text(e.path());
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
  // `through` is the start of the argument list that runs it (a mount
  // namespace's runner), none for this test's own.
  pid_t start(const std::string& what, const fs::path& program, const fs::path& out, const fs::path& hold = {},
              const std::string& at = "", const std::vector<std::string>& through = {}) {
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
    std::vector<std::string> argv = through;
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                             ZELTO_KEY_UPDATE_FIXTURE});
    const pid_t pid = subprocess::spawn({argv, {{1, fd}, {2, fd}}, true, env});
    ::close(fd);
    return pid;
  }

  // Runs it to its end; what it printed.
  std::string run(const std::string& what, const fs::path& program, const std::vector<std::string>& through = {}) {
    const fs::path out = tmp.path() / ("out-" + std::to_string(::time(nullptr)) + "-" + std::to_string(++runs));
    const pid_t pid = start(what, program, out, {}, "", through);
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
    // Another user renames folders of the DJ's to such names (one with
    // photos, one empty and owner-only, as an update's folder is before its
    // mark): the system lets them where the folder is open to them, not
    // where it is sticky.
    const fs::path photos = holder / "photos";
    fs::create_directories(photos);
    put(photos / "gig.jpg", "a photo\n");
    const fs::path empty = holder / "empty";
    fs::create_directories(empty);
    fs::permissions(empty, fs::perms::owner_all);
    const std::string as_other = std::to_string(kOther);
    for (const auto& [folder, renamed] : {std::pair{photos, holder / ".zelto-key-app.update-Ph0t0s"},
                                          std::pair{empty, holder / ".zelto-key-app.update-Empty0"}}) {
      give(folder, kDj);
      const auto moved = subprocess::run({"/usr/bin/setpriv", "--reuid=" + as_other, "--regid=" + as_other,
                                          "--clear-groups", "--", "/bin/mv", folder.string(), renamed.string()});
      EXPECT_EQ(moved.ok(), c.holder == Holder::open_to_others) << moved.err;
      djs.push_back(moved.ok() ? renamed : folder);
    }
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
// before its own update) leaves that update's folder alone; where the sweep
// meets the folder just made, before its lock and mark, it may remove it
// (it holds nothing), and the update makes another. Either way the update
// then puts the whole new program in place.
TEST(UpdaterInstances, ASecondInstancesSweepLeavesALiveUpdateWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "the DJ is played by the superuser's setpriv";
  const struct {
    const char* name;
    const char* at;         // where the update holds ("": during its unpack)
    std::size_t beside;     // entries beside the program's folder after the sweep, the program's included
  } cases[] = {{"during the unpack", "", 2}, {"its folder just made", "made", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instances u;
    const fs::path holder = u.dj_folder("apps");
    const fs::path program = u.install(holder);
    const fs::path hold = u.hold_folder();
    const pid_t first = u.start("update", program, hold / "out", hold, c.at);
    ASSERT_TRUE(poll_until([&] { return *c.at ? fs::exists(hold / "complete") : read_text(hold / "written").ends_with("\n"); },
                           kWait))
        << read_text(hold / "out");
    ASSERT_EQ(names_in(holder).size(), 2u);
    EXPECT_EQ(u.run("sweep", program), "ok\n");
    EXPECT_EQ(names_in(holder).size(), c.beside);
    put(hold / "release", "go\n");
    int status = 0;
    ::waitpid(first, &status, 0);
    EXPECT_EQ(read_text(hold / "out"), "ok\n");
    EXPECT_EQ(tree_of(program.parent_path()), tree_of(u.release));
    EXPECT_EQ(names_in(holder), std::vector<std::string>{"zelto-key-app"});
  }
}

// A place of the program's for one case: in this test's scratch folder, in
// a mount namespace the case holds, or on a stick; the attributes set in it
// are taken away again at the end, before anything is unmounted.
struct Place {
  std::unique_ptr<usb_stick::Stick> stick;
  std::unique_ptr<held_namespace::Holder> mounts;
  std::vector<fs::path> protected_entries;  // with chattr's +i or +a, undone at the end
  fs::path holder;                          // the folder that holds the program's, as the program names it
  fs::path program;                         // the program's file, as the program names it

  ~Place() {
    for (const auto& p : protected_entries) (void)subprocess::run({"/usr/bin/chattr", "-ia", here(p).string()});
  }
  fs::path here(const fs::path& named) const {
    return stick ? stick->here(named) : mounts ? mounts->here(named) : named;
  }
  std::vector<std::string> through() const { return stick ? stick->runner() : mounts ? mounts->runner() : std::vector<std::string>{}; }
  // Sets chattr's `flag` ("+i", "+a") on `named`; why it could not.
  std::optional<std::string> protect(const fs::path& named, const std::string& flag) {
    const auto r = subprocess::run({"/usr/bin/chattr", flag, here(named).string()});
    if (!r.ok()) return "chattr " + flag + " is refused on this file system: " + r.err;
    protected_entries.push_back(named);
    return std::nullopt;
  }
};

// A tmpfs of the DJ's mounted at `at` (made when missing) in a namespace the
// place holds.
void mount_tmpfs(Place& place, const fs::path& at, const fs::path& said) {
  fs::create_directories(at);
  place.mounts = std::make_unique<held_namespace::Holder>(
      "mount -t tmpfs -o size=8m,mode=0755,uid=" + std::to_string(kDj) + ",gid=" + std::to_string(kDj) +
          " zelto-test \"$1\" && echo ready && read -r _ || true",
      std::vector<std::string>{at.string()}, said);
}

// The folder `at` (made when missing) a disk of layers (overlay) in a
// namespace the place holds, the layers' disks mounted under `layers`: its
// lower layer on one tmpfs, its upper one, the DJ's, on another, without inode numbers of its own (xino=off), as a live
// system's persistent home is laid out. Its folders show the overlay's disk
// and its files the disk of the layer each lies on.
void mount_layers(Place& place, const fs::path& at, const fs::path& layers, const fs::path& said) {
  fs::create_directories(at);
  fs::create_directories(layers);
  const std::string dj = std::to_string(kDj);
  place.mounts = std::make_unique<held_namespace::Holder>(
      "set -e; layers=$2; mkdir \"$layers/lower\" \"$layers/upper\";"
      " mount -t tmpfs -o size=8m zelto-lower \"$layers/lower\"; mount -t tmpfs -o size=8m zelto-upper \"$layers/upper\";"
      " mkdir \"$layers/upper/data\" \"$layers/upper/work\"; chown " + dj + ":" + dj + " \"$layers/upper/data\";"
      " mount -t overlay -o lowerdir=\"$layers/lower\",upperdir=\"$layers/upper/data\",workdir=\"$layers/upper/work\","
      "xino=off zelto-layers \"$1\"; echo ready; read -r _ || true",
      std::vector<std::string>{at.string(), layers.string()}, said);
}

// An update the program's folder cannot take: a folder it must change that
// the DJ may not write, a file or folder in it that the DJ could not remove
// after the exchange (one the system protects, another user's folder), a
// mount point, or a disk that cannot exchange two folders (a stick). It is
// refused before anything is downloaded, naming why, and nothing is left
// beside the program. A file of another user's that the DJ may remove, and
// a protected file beside the program's folder, hold no update back, nor
// files on a disk of layers that show another disk than their folder's.
TEST(UpdaterInstances, AnUpdateThePlaceCannotTakeIsRefusedBeforeItsDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "the DJ is played by the superuser's setpriv";
  const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  struct Case {
    const char* name;
    // Makes the place and the program in it; the refusal it expects (""
    // when the update installs), or why this machine cannot make it.
    std::function<std::string(Instances&, Place&, std::optional<std::string>& not_here)> make;
  };
  const auto in_scratch = [](Instances& u, Place& place) {
    place.holder = u.dj_folder("apps");
    place.program = u.install(place.holder);
  };
  const auto lib = [](const Place& place) { return place.program.parent_path() / "lib"; };
  const Case cases[] = {
      {"the folder that holds the program is read-only",
       [&](Instances& u, Place& place, auto&) {
         in_scratch(u, place);
         fs::permissions(place.holder, read_only);
         return "folder_not_writable: " + place.holder.string() + " cannot be changed by this user (Permission denied)";
       }},
      {"the program's folder is read-only",
       [&](Instances& u, Place& place, auto&) {
         in_scratch(u, place);
         fs::permissions(place.program.parent_path(), read_only);
         return "folder_not_writable: " + place.program.parent_path().string() +
                " cannot be changed by this user (Permission denied)";
       }},
      {"a folder in it is read-only",
       [&](Instances& u, Place& place, auto&) {
         in_scratch(u, place);
         fs::permissions(lib(place), read_only);
         return "folder_not_writable: " + lib(place).string() + " cannot be changed by this user (Permission denied)";
       }},
      {"an immutable file in it",
       [&](Instances& u, Place& place, auto& not_here) {
         in_scratch(u, place);
         const fs::path file = lib(place) / "part-1.txt";
         not_here = place.protect(file, "+i");
         return "entry_protected: " + file.string() + " is protected against changes (immutable)";
       }},
      {"an append-only file in it",
       [&](Instances& u, Place& place, auto& not_here) {
         in_scratch(u, place);
         const fs::path file = place.program.parent_path() / "models" / "part-2.txt";
         not_here = place.protect(file, "+a");
         return "entry_protected: " + file.string() + " is protected against changes (append-only)";
       }},
      {"an immutable folder in it",
       [&](Instances& u, Place& place, auto& not_here) {
         in_scratch(u, place);
         not_here = place.protect(lib(place), "+i");
         return "entry_protected: " + lib(place).string() + " is protected against changes (immutable)";
       }},
      {"another user's folder in it, open to everyone",
       [&](Instances& u, Place& place, auto&) {
         in_scratch(u, place);
         const fs::path theirs = lib(place) / "theirs";
         fs::create_directories(theirs);
         put(theirs / "cache.bin", "theirs\n");
         give(theirs, kOther);
         fs::permissions(theirs, fs::perms::all);
         return "folder_of_another_user: " + theirs.string() + " belongs to another user";
       }},
      {"the program's folder is a mount point",
       [&](Instances& u, Place& place, auto&) {
         place.holder = u.dj_folder("apps");
         const fs::path app = place.holder / "zelto-key-app";
         mount_tmpfs(place, app, u.tmp.path() / "mounts.err");
         make_program(place.here(app), "2.6.0");
         give(place.here(app), kDj);
         place.program = app / "zelto-key";
         return "folder_is_mount_point: " + app.string() + " is a mount point";
       }},
      {"a folder in it is a mount point",
       [&](Instances& u, Place& place, auto&) {
         in_scratch(u, place);
         mount_tmpfs(place, lib(place), u.tmp.path() / "mounts.err");
         put(place.here(lib(place)) / "part-1.txt", "part 1 of 2.6.0\n");
         give(place.here(lib(place)), kDj);
         return "folder_is_mount_point: " + lib(place).string() + " is a mount point";
       }},
      {"an exFAT stick through FUSE",
       [&](Instances& u, Place& place, auto& not_here) {
         if ((not_here = usb_stick::unavailable(usb_stick::Kind::exfat_fuse))) return std::string();
         place.stick = std::make_unique<usb_stick::Stick>(usb_stick::Kind::exfat_fuse, u.tmp.path(),
                                                          u.tmp.path() / "stick", usb_stick::Owner{kDj, kDj});
         place.holder = place.stick->mount_point() / "Apps";
         fs::create_directories(place.here(place.holder));
         make_program(place.here(place.holder / "zelto-key-app"), "2.6.0");
         place.program = place.holder / "zelto-key-app" / "zelto-key";
         return "exchange_unsupported: " + place.program.parent_path().string() +
                " is on a disk that cannot exchange two folders at once (Invalid argument)";
       }},
      {"the folder that holds the program a link to a folder on another disk",
       [&](Instances& u, Place& place, auto&) {
         const fs::path disk = u.dj_folder("disk");
         mount_tmpfs(place, disk, u.tmp.path() / "mounts.err");
         fs::create_directories(place.here(disk / "apps"));
         give(place.here(disk / "apps"), kDj);
         // Relative, so that the test reaches it through the namespace too.
         place.holder = u.tmp.path() / "apps-link";
         fs::create_directory_symlink("disk/apps", place.holder);
         EXPECT_EQ(::lchown(place.holder.c_str(), kDj, kDj), 0);
         const fs::path app = disk / "apps" / "zelto-key-app";
         make_program(place.here(app), "2.6.0");
         give(place.here(app), kDj);
         place.program = place.holder / "zelto-key-app" / "zelto-key";
         return std::string();
       }},
      {"the program on a disk of layers",
       [&](Instances& u, Place& place, auto&) {
         place.holder = u.dj_folder("apps");
         mount_layers(place, place.holder, u.tmp.path() / "layers", u.tmp.path() / "mounts.err");
         const fs::path app = place.holder / "zelto-key-app";
         make_program(place.here(app), "2.6.0");
         give(place.here(app), kDj);
         place.program = app / "zelto-key";
         struct stat folder {}, file {};
         EXPECT_EQ(::stat(place.here(app).c_str(), &folder), 0);
         EXPECT_EQ(::stat(place.here(place.program).c_str(), &file), 0);
         EXPECT_NE(folder.st_dev, file.st_dev) << "the layers' files show the overlay's disk here";
         return std::string();
       }},
      {"another user's file the DJ may remove, a protected file beside the program's folder",
       [&](Instances& u, Place& place, auto& not_here) {
         in_scratch(u, place);
         const fs::path theirs = lib(place) / "theirs.txt";
         put(theirs, "theirs\n");
         give(theirs, kOther);
         put(place.holder / "notes.txt", "the DJ's\n");
         give(place.holder / "notes.txt", kDj);
         not_here = place.protect(place.holder / "notes.txt", "+i");
         return std::string();
       }},
  };
  std::vector<std::string> not_run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instances u;
    Place place;
    std::optional<std::string> not_here;
    const std::string refusal = c.make(u, place, not_here);
    if (not_here) {
      not_run.push_back(std::string(c.name) + ": " + *not_here);
      continue;
    }
    const auto holder_before = names_in(place.here(place.holder));
    const auto was = tree_of(place.here(place.program.parent_path()));
    const std::string answer = u.run("update", place.program, place.through());
    if (!refusal.empty()) {
      EXPECT_EQ(answer, refusal + "\n");
      EXPECT_EQ(u.package_downloads(), 0);
      EXPECT_EQ(tree_of(place.here(place.program.parent_path())), was);
    } else {
      EXPECT_EQ(answer, "ok\n");
      EXPECT_EQ(tree_of(place.here(place.program.parent_path())), tree_of(u.release));
    }
    EXPECT_EQ(names_in(place.here(place.holder)), holder_before);
  }
  if (!not_run.empty()) GTEST_SKIP() << "cases this machine cannot make: " << ::testing::PrintToString(not_run);
}

// An update killed (as a crash or a forced quit ends it) at each step of
// making or removing its folder beside the program's, in a folder of the
// DJ's and on an exFAT stick, a disk that keeps no modes: the next launch's
// sweep removes what it left once the mark is whole, on either disk. Before
// the mark is whole and once it is removed, the folder holds nothing (or
// the start of the mark): in the DJ's folder, owner-only, it goes too; on
// the stick nothing shows it the updater's, and it stays. None of the DJ's
// folders at the updater's names goes, on either disk: one without the
// mark, one whose mark holds other text, one with the mark and a file of
// the DJ's beside the program.
TEST(UpdaterInstances, WhatAnUpdateKilledAtAnyStepLeftGoesAtTheNextLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "the DJ is played by the superuser's setpriv";
  const char* steps[] = {"made", "locked", "marking", "probing", "unmarked"};
  std::vector<std::string> not_run;
  for (const bool on_stick : {false, true}) {
    SCOPED_TRACE(on_stick ? "on an exFAT stick" : "in a folder of the DJ's");
    Instances u;
    Place place;
    if (!on_stick) {
      place.holder = u.dj_folder("apps");
      place.program = u.install(place.holder);
    } else if (auto why = usb_stick::unavailable(usb_stick::Kind::exfat_fuse)) {
      not_run.push_back("exFAT through FUSE: " + *why);
      continue;
    } else {
      place.stick = std::make_unique<usb_stick::Stick>(usb_stick::Kind::exfat_fuse, u.tmp.path(), u.tmp.path() / "stick",
                                                       usb_stick::Owner{kDj, kDj});
      place.holder = place.stick->mount_point() / "Apps";
      fs::create_directories(place.here(place.holder));
      make_program(place.here(place.holder / "zelto-key-app"), "2.6.0");
      place.program = place.holder / "zelto-key-app" / "zelto-key";
    }
    const fs::path beside = place.here(place.holder);
    const std::string mark = "zelto-key update folder 1\n";
    const struct {
      const char* name;
      std::optional<std::string> mark;
      bool file_beside;
    } djs[] = {{".zelto-key-app.update-N0mark", std::nullopt, false},
               {".zelto-key-app.update-0therM", std::string(mark.size(), 'x'), false},
               {".zelto-key-app.update-Extra1", mark, true}};
    std::map<std::string, std::map<std::string, std::string>> kept;
    for (const auto& d : djs) {
      const fs::path p = beside / d.name;
      fs::create_directories(p / "program");
      put(p / "program" / "zelto-key", "#!/bin/sh\necho 2.5.0\n");
      put(p / "package.tar.gz", "the DJ's\n");
      if (d.mark) put(p / ".zelto-key-update", *d.mark);
      if (d.file_beside) put(p / "set.m3u8", "#EXTM3U\n");
      if (!on_stick) {
        give(p, kDj);
        fs::permissions(p, fs::perms::owner_all);
      }
      kept[d.name] = tree_of(p);
    }
    const auto before = names_in(beside);
    const auto was = tree_of(place.here(place.program.parent_path()));
    for (const char* step : steps) {
      SCOPED_TRACE(step);
      const fs::path hold = u.hold_folder();
      const pid_t pid = u.start("update", place.program, hold / "out", hold, step, place.through());
      const bool held = poll_until([&] { return fs::exists(hold / "complete") || subprocess::has_exited(pid); }, kWait) &&
                        fs::exists(hold / "complete");
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(held) << "the update never came to " << step << ": " << read_text(hold / "out");
      std::vector<std::string> left;
      for (const auto& name : names_in(beside))
        if (std::find(before.begin(), before.end(), name) == before.end()) left.push_back(name);
      ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
      EXPECT_EQ(u.run("sweep", place.program, place.through()), "ok\n");
      if (on_stick && std::string_view(step) != "probing") {
        const auto stays = tree_of(beside / left.front());
        EXPECT_TRUE(stays.empty() || (stays.size() == 1 && stays.count(".zelto-key-update") &&
                                      mark.starts_with(stays.at(".zelto-key-update")) &&
                                      stays.at(".zelto-key-update") != mark))
            << ::testing::PrintToString(stays);
        fs::remove_all(beside / left.front());  // by hand, as the pages say
      }
      EXPECT_EQ(names_in(beside), before);
      // Only an update that ended in place removes its folder on this disk.
      const bool installed = !on_stick && std::string_view(step) == "unmarked";
      EXPECT_EQ(tree_of(place.here(place.program.parent_path())), installed ? tree_of(u.release) : was);
    }
    for (const auto& [name, tree] : kept) {
      SCOPED_TRACE(name);
      EXPECT_EQ(tree_of(beside / name), tree);
    }
  }
  if (!not_run.empty()) GTEST_SKIP() << "cases this machine cannot make: " << ::testing::PrintToString(not_run);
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
