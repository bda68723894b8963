// What the real engine says when the disk under an export stops taking it
// for a reason its number alone does not tell. The DJ's USB stick pulled out
// in the middle of an export: an exFAT stick mounted through FUSE whose
// driver ends (the system then answers ENOTCONN for every call there),
// before the export starts or once its file is made and not yet written.
// A disk with bytes to spare but no inode left. Every format is refused with
// the cause the DJ can act on, in Spanish: the disk gone, no inode left;
// never a number the system refused, nor a disk without space.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/engine_process.hpp"
#include "testutil/held_namespace.hpp"
#include "testutil/usb_stick.hpp"

// Its own namespace: the unity build puts it beside other tests.
namespace disk_causes {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr uid_t kDj = 4242;

TEST(PulledStick, AnExportOntoAStickPulledOutSaysTheDiskIsGone) {
  constexpr auto kind = usb_stick::Kind::exfat_fuse;
  if (auto why = usb_stick::unavailable(kind)) GTEST_SKIP() << usb_stick::name_of(kind) << ": " << *why;
  const struct {
    const char* format;
    bool during;  // pulled once the export's file is made; else before the export
  } rows[] = {
      {"m3u8", false}, {"rekordbox", false}, {"virtualdj", false}, {"serato", false},
      {"m3u8", true},  {"virtualdj", true},  {"serato", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.format) + (row.during ? ", pulled during the export" : ", pulled before"));
    audio_fixtures::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));  // the DJ passes through
    usb_stick::Stick stick(kind, dir.path(), dir.file("stick"), usb_stick::Owner{kDj, kDj});
    // The DJ's home on the stick, with VirtualDJ's and the playlists' folders.
    const fs::path home = stick.mount_point() / "home";
    const fs::path sets = stick.mount_point() / "Sets";
    fs::create_directories(stick.here(sets));
    fs::create_directories(stick.here(home / "Documents/VirtualDJ"));
    // The set lies on the DJ's own disk; its tracks on the stick.
    const fs::path data = dir.file("set.json");
    json set = json::array();
    for (const char* name : {"Alba.mp3", "Brisa.mp3"}) {
      const fs::path track = home / "Music" / name;
      fs::create_directories(stick.here(track.parent_path()));
      std::ofstream(stick.here(track)) << "audio";
      set.push_back({{"path", track.string()}, {"title", name}, {"bpm", 124.0}, {"camelot", "8A"}, {"energy", 6}});
    }
    std::ofstream(data) << set.dump();
    fs::permissions(data, fs::perms(0644));
    if (!row.during) stick.pull();

    std::vector<std::string> argv = stick.runner();
    const std::string id = std::to_string(kDj);
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                             ZELTO_CLI_PROGRAM, "export", "--data", data.string(), "--format", row.format, "--name",
                             "Set", "--folder", sets.string()});
    std::vector<std::string> env{"HOME=" + home.string(), "TMPDIR=" + dir.path().string(), "PATH=/usr/bin:/bin",
                                 "ASAN_OPTIONS=verify_asan_link_order=0"};
    if (row.during) {
      env.push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM);
      env.push_back("ZELTO_TEST_STOP_AFTER_CREATE=.tmp");  // the export's temporary file
    }
    engine_process::Run run(argv, env, dir.file("answer"));
    if (row.during) {
      ASSERT_TRUE(run.stopped()) << "the engine did not stop once its file was made";
      stick.pull();
    }
    const std::string text = run.output();
    const json answer = json::parse(text, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << text;
    EXPECT_EQ(answer.value("code", ""), "io_error") << text;
    const std::string said = answer.value("error", "");
    EXPECT_NE(said.find("se desconectó o dejó de responder"), std::string::npos) << said;
    EXPECT_EQ(said.find("rechazó"), std::string::npos) << said;
  }
}

// The set's folder on a disk of 64 MiB whose inodes are all taken (in a mount
// namespace the test holds): the export's file cannot be made there, and the
// DJ is told that no inode is left, and where; never that the disk has no
// space.
TEST(DiskOutOfInodes, AnExportOntoItSaysNoInodeIsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount the test's disk";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  audio_fixtures::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));  // the DJ passes through
  const fs::path disk = dir.file("disk");
  fs::create_directories(disk);
  held_namespace::Holder held(R"sh(set -e
mount -t tmpfs -o size=64m,nr_inodes=16,mode=0755,uid=4242,gid=4242 inodes "$1"
mkdir "$1/Sets"; chown 4242:4242 "$1/Sets"
i=0; while touch "$1/f$i" 2>/dev/null; do i=$((i+1)); done
echo ready
read -r _ || true
)sh",
                              {disk.string()}, dir.file("holder.err"));
  const fs::path data = dir.file("set.json");
  std::ofstream(data) << R"([{"path": "/m/Alba.mp3", "title": "Alba", "bpm": 124.0, "camelot": "8A", "energy": 6}])";
  fs::permissions(data, fs::perms(0644));
  std::vector<std::string> argv = held.runner();
  const std::string id = std::to_string(kDj);
  argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                           ZELTO_CLI_PROGRAM, "export", "--data", data.string(), "--format", "m3u8", "--name", "Set",
                           "--folder", (disk / "Sets").string()});
  subprocess::Options o;
  o.timeout = std::chrono::seconds(120);
  o.env = std::vector<std::string>{"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
  const auto r = subprocess::run(argv, o);
  const json answer = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r.out << r.err;
  EXPECT_EQ(answer.value("code", ""), "disk_full") << r.out;
  EXPECT_EQ(answer.value("error", ""), "No se pudo guardar \"Set.m3u8\": no quedan inodos libres en el disco de la carpeta \"" +
                                          (disk / "Sets").string() +
                                          "\": no caben más archivos aunque quede espacio.")
      << r.out;
}

}  // namespace disk_causes
