// The DJ's USB stick: the real engine exports a set in every format that
// writes a file onto a real FAT or exFAT file system, mounted through FUSE
// (as a system without the kernel's drivers mounts one) or by the kernel,
// with the DJ's home on it (Serato's, VirtualDJ's and the playlists'
// folders). Each file lands there whole, readable as its DJ program reads
// it, and a file of the same name already there keeps its bytes: the
// export takes the next free name. The engine runs as the DJ, while the
// stick shows its files as the superuser's (a stick mounted for every user),
// so the DJ's permissions cannot be set on what the export makes.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/playlist_readers.hpp"
#include "testutil/usb_stick.hpp"

// Its own namespace: the unity build puts it beside other tests.
namespace stick_exports {

namespace fs = std::filesystem;
using audio_fixtures::TempDir;
using json = nlohmann::json;
using usb_stick::Kind;

constexpr uid_t kDj = 4242;

using djay_library_fixtures::file_bytes;

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  audio_fixtures::write_file(p, bytes);
}

using playlist_readers::m3u8_paths;

std::vector<std::string> crate_paths(const std::string& bytes) {
  std::vector<std::string> out;
  for (const auto& p : playlist_readers::read_crate(bytes)) out.push_back("/" + p);
  return out;
}

// The errors of the calls that publish a file elsewhere, as the stick
// answers them for a new name: 0 where the call works.
struct Answers {
  int exclusive_rename = 0;
  int link = 0;
};
Answers answers_of(const fs::path& folder) {
  Answers out;
  const fs::path from = folder / "probe-from", to = folder / "probe-to";
  write_bytes(from, "x");
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) out.exclusive_rename = errno;
  const fs::path& source = out.exclusive_rename == 0 ? to : from;
  if (::link(source.c_str(), (folder / "probe-link").c_str()) != 0) out.link = errno;
  for (const char* name : {"probe-from", "probe-to", "probe-link"}) fs::remove(folder / name);
  return out;
}

}  // namespace stick_exports

namespace usb_stick {
void PrintTo(Kind kind, std::ostream* out) { *out << name_of(kind); }
}  // namespace usb_stick

namespace stick_exports {

class StickExports : public testing::TestWithParam<Kind> {};

TEST_P(StickExports, EveryFileFormatLandsWholeOnTheStickAndNoFileThereIsReplaced) {
  const Kind kind = GetParam();
  if (auto why = usb_stick::unavailable(kind)) GTEST_SKIP() << usb_stick::name_of(kind) << ": " << *why;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));  // the DJ passes through
  usb_stick::Stick stick(kind, dir.path(), dir.file("stick"));
  const fs::path home = stick.mount_point() / "home";
  const auto on_stick = [&](const fs::path& named) { return stick.here(named); };

  // The calls the stick has, as the publishing roads' table fakes them with
  // the same errors: a stick through FUSE has neither an exclusive rename
  // nor links; the kernel's drivers have the rename.
  const Answers answers = answers_of(on_stick(stick.mount_point()));
  const bool fuse = kind == Kind::exfat_fuse || kind == Kind::fat_fuse;
  EXPECT_EQ(answers.exclusive_rename, fuse ? EINVAL : 0);
  EXPECT_EQ(answers.link, EPERM);

  std::vector<std::string> tracks;
  json set = json::array();
  for (const char* name : {"Alba.mp3", "Brisa.mp3"}) {
    const fs::path track = home / "Music" / name;
    write_bytes(on_stick(track), "audio");
    tracks.push_back(track.string());
    set.push_back({{"path", track.string()}, {"title", fs::path(name).stem().string()}, {"bpm", 124.0},
                   {"camelot", "8A"}, {"energy", 6}});
  }
  const fs::path data = stick.mount_point() / "set.json";
  write_bytes(on_stick(data), set.dump());
  const fs::path sets = stick.mount_point() / "Sets";
  const fs::path mylists = home / "Documents/VirtualDJ/MyLists";
  const fs::path crates = home / "Music/_Serato_/Subcrates";
  fs::create_directories(on_stick(sets));
  fs::create_directories(on_stick(mylists.parent_path()));

  const struct {
    const char* format;
    fs::path folder;
    const char* extension;
    const char* published;  // the name it takes beside the DJ's file named as it asked
    std::vector<std::string> (*read)(const std::string&);
  } formats[] = {
      {"m3u8", sets, ".m3u8", "Set_2.m3u8", m3u8_paths},
      {"rekordbox", sets, ".m3u8", "Set_3.m3u8", m3u8_paths},
      {"virtualdj", mylists, ".vdjfolder", "Set_2.vdjfolder", playlist_readers::read_vdjfolder},
      {"serato", crates, ".crate", "Set_2.crate", crate_paths},
      {"djay", crates, ".crate", "Set_3.crate", crate_paths},
  };
  const std::string mine = "the DJ's own file";
  for (const auto& f : formats) {
    SCOPED_TRACE(std::string(usb_stick::name_of(kind)) + " " + f.format);
    const fs::path taken = f.folder / (std::string("Set") + f.extension);
    if (!fs::exists(on_stick(taken))) write_bytes(on_stick(taken), mine);
    std::vector<std::string> argv = stick.runner();
    const std::string id = std::to_string(kDj);
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                             ZELTO_CLI_PROGRAM, "export", "--data", data.string(), "--format", f.format, "--name",
                             "Set", "--folder", sets.string()});
    subprocess::Options o;
    o.timeout = std::chrono::seconds(120);
    o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.string()};
    const auto r = subprocess::run(argv, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json answer = json::parse(r.out, nullptr, false);
    ASSERT_EQ(answer.value("success", false), true) << r.out;
    const fs::path published = f.folder / f.published;
    EXPECT_EQ(answer.value("path", ""), published.string());
    EXPECT_EQ(f.read(file_bytes(on_stick(published))), tracks);
    EXPECT_EQ(file_bytes(on_stick(taken)), mine);
    for (const auto& e : fs::directory_iterator(on_stick(f.folder)))
      EXPECT_EQ(e.path().filename().string().rfind(".zelto-export-", 0), std::string::npos) << e.path();
  }
  // The djay crate is registered in Serato's order file.
  const std::string order = playlist_readers::utf16be_to_utf8(file_bytes(on_stick(crates.parent_path() / "neworder.pref")));
  EXPECT_NE(order.find("[crate]Set_3"), std::string::npos) << order;
}

INSTANTIATE_TEST_SUITE_P(Sticks, StickExports,
                         testing::Values(Kind::exfat_fuse, Kind::fat_fuse, Kind::exfat_kernel, Kind::fat_kernel),
                         [](const testing::TestParamInfo<Kind>& info) {
                           std::string name;
                           for (char c : usb_stick::name_of(info.param))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

}  // namespace stick_exports
