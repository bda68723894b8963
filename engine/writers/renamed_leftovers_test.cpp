// The real engine's sweeps beside folders another user renamed. In a folder
// that others may change without the sticky bit (open to all, or to a group
// both users are in), a second user (uid 65534, for real) gives a private
// folder of the DJ's the name of a leftover of a killed run: the engine's
// start and its next backup leave the DJ's folder whole, and still remove
// what a killed run of the engine really left there (stopped by the stop
// library where its folder exists, then killed).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/cipherdb.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/engine_process.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "writers/listwright_backup.hpp"

// A namespace of its own: the tests of this folder compile together.
namespace renamed_leftovers_test {

namespace fs = std::filesystem;
namespace dfx = djay_library_fixtures;
namespace rfx = rekordbox_library_fixtures;
using audio_fixtures::TempDir;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr gid_t kShared = 4343;  // a group both users are in

// A folder others may change, and how the other user is started to change it.
const struct Place {
  const char* what;
  mode_t mode;
  const char* groups;  // setpriv's option for the other user's groups
} kPlaces[] = {
    {"open to all", 0777, "--clear-groups"},
    {"open to a group both users are in", 02775, "--groups=4343"},
};

// `folder` made for the place, with the mode and group it names.
void make_place(const fs::path& folder, const Place& place) {
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 0, kShared), 0);
  ASSERT_EQ(::chmod(folder.c_str(), place.mode), 0);
}

// Renames `from` to `to` as the other user.
void rename_as_other(const Place& place, const fs::path& from, const fs::path& to) {
  const auto r = subprocess::run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", place.groups, "--", "/bin/mv", "-T", from, to});
  ASSERT_TRUE(r.ok()) << r.err;
}

// A private folder of the DJ's (0700) holding `files`, by name and content.
void make_private(const fs::path& folder, const std::map<std::string, std::string>& files) {
  fs::create_directory(folder);
  for (const auto& [name, text] : files) std::ofstream(folder / name, std::ios::binary) << text;
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
}

// What a folder holds, by name and content.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out[it->path().filename().string()] = dfx::file_bytes(it->path());
  return out;
}

void days_ago(const fs::path& p, int days) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// The entries of `folder` whose names begin with `prefix`.
std::vector<fs::path> beginning(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// A DJ's home with a rekordbox and a djay Pro library, a set of two tracks,
// and the engine's temporary folder `tmp` beside it; every folder on the
// way may be passed through by the other user.
struct Home {
  TempDir dir;
  fs::path home = dir.file("home");
  fs::path tmp = dir.file("tmp");
  fs::path set = dir.file("set.json");

  Home() {
    rfx::make_library(home / "Library/Pioneer/rekordbox", 4);
    dfx::make_library(home / "Music/djay/djay Media Library.djayMediaLibrary", 4);
    fs::create_directories(tmp);
    json tracks = json::array();
    for (int i = 1; i <= 2; ++i)
      tracks.push_back({{"path", dfx::track_path(i)}, {"title", "Track " + std::to_string(i)}, {"bpm", 124.0},
                        {"camelot", "8A"}, {"energy", 6}});
    std::ofstream(set) << tracks.dump();
    std::ofstream(dir.file("dj-playlists.json")) << R"({"schema":"zelto.dj-playlists-request@1","brands":["rekordbox"]})";
    for (const fs::path& p : {dir.path(), home, home / "Music", home / "Music/djay"}) ::chmod(p.c_str(), 0711);
  }

  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> out = {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + tmp.string(),
                                    std::string(cipherdb::kKeyEnv) + "=" + rfx::kTestPassphrase,
                                    std::string(cipherdb::kKdfIterationsEnv) + "=2",
                                    // A preloaded library comes before the sanitizer's runtime.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  std::vector<std::string> export_argv(const std::string& format) const {
    return {ZELTO_CLI_PROGRAM, "export", "--data", set.string(), "--format", format, "--name", "Set",
            "--folder",        dir.path().string()};
  }
  std::vector<std::string> read_argv() const {
    return {ZELTO_CLI_PROGRAM, "dj-playlists", "--request-file", dir.file("dj-playlists.json").string()};
  }

  // The first line the engine prints.
  json run(const std::vector<std::string>& argv) const {
    subprocess::Options o;
    o.timeout = 120s;
    o.env = env();
    const auto r = subprocess::run(argv, o);
    EXPECT_FALSE(r.timed_out);
    const json line = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    EXPECT_TRUE(line.is_object()) << r.out << r.err;
    return line.is_object() ? line : json::object();
  }

  // A run of the engine stopped by the stop library where `stop` says,
  // then killed: what it leaves is what a killed run leaves.
  void run_killed(const std::vector<std::string>& argv, const std::string& stop) const {
    engine_process::Run run(argv, env({std::string("LD_PRELOAD=") + ZELTO_TEST_STOP_SHIM, stop}), dir.file("killed.out"));
    ASSERT_TRUE(run.stopped()) << stop;
    run.kill();
  }
};

// The rekordbox writer's snapshots in the temporary folder, which the
// engine's start sweeps (whatever the command): beside what a killed dry
// run left there, the DJ's folder another user gave that name form stays
// whole.
TEST(RenamedLeftovers, TheEnginesStartLeavesAFolderAnotherUserRenamedAndTakesAKilledRunsSnapshot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start a second user";
  rfx::ScopedKey key;
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.what);
    Home h;
    make_place(h.tmp, place);
    // A dry run killed while its snapshot holds the copy.
    h.run_killed(h.export_argv("rekordbox-playlist"), "ZELTO_TEST_STOP_AFTER_CREATE=/master.db");
    const std::vector<fs::path> killed = beginning(h.tmp, "zelto-rb-write-");
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_TRUE(fs::exists(killed[0] / "master.db"));

    // The DJ's own private folder, renamed by the other user.
    const std::map<std::string, std::string> notes = {{"notes.txt", "the DJ's notes"}, {"set.m3u", "#EXTM3U\n"}};
    make_private(h.tmp / "notes", notes);
    const fs::path renamed = h.tmp / "zelto-rb-write-a1b2c3";
    rename_as_other(place, h.tmp / "notes", renamed);
    for (const fs::path& p : {killed[0], renamed}) days_ago(p, 3);

    const json read = h.run(h.read_argv());
    EXPECT_EQ(read.value("state", ""), "ready") << read.dump();
    EXPECT_FALSE(fs::exists(killed[0])) << "the killed dry run's snapshot";
    EXPECT_EQ(files_of(renamed), notes);
  }
}

// A backups folder others may change: a whole backup that the other user
// gave the name of a half-made one stays (a whole backup bears no
// leftover's mark), and the half-made one a killed export left goes with
// the next backup.
TEST(RenamedLeftovers, ABackupAnotherUserRenamedStaysBesideAHalfMadeOneThatGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start a second user";
  rfx::ScopedKey key;
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.what);
    Home h;
    const fs::path root = h.home / "Music/djay/zelto-backups";
    make_place(root, place);
    const json first = h.run(h.export_argv("djay-playlist"));
    ASSERT_EQ(first.value("success", false), true) << first.dump();
    const fs::path whole = first.value("backup_dir", "");
    ASSERT_FALSE(whole.empty());
    const auto backed_up = files_of(whole);
    // Killed once the first copy of its backup is on the disk.
    h.run_killed(h.export_argv("djay-playlist"),
                 "ZELTO_TEST_STOP_AT_CALL=after sync 1 " + root.string() + "/" + listwright_backup::kPartialPrefix + "*");
    const std::vector<fs::path> half = beginning(root, listwright_backup::kPartialPrefix);
    ASSERT_EQ(half.size(), 1u);
    const fs::path renamed = root / (std::string(listwright_backup::kPartialPrefix) + "4242-a1b2c3");
    rename_as_other(place, whole, renamed);
    for (const fs::path& p : {half[0], renamed}) fs::last_write_time(p, fs::file_time_type::clock::now() - 2h);

    const json next = h.run(h.export_argv("djay-playlist"));
    EXPECT_EQ(next.value("success", false), true) << next.dump();
    EXPECT_FALSE(fs::exists(half[0])) << "the killed export's half-made backup";
    EXPECT_EQ(files_of(renamed), backed_up);
  }
}

}  // namespace renamed_leftovers_test
