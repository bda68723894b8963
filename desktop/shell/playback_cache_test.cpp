#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dj_mask_test_support.hpp"
#include "shell/playback_cache.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// A folder on another file system than `beside`, where no hard link into
// `beside` can be made (even by root): a tmpfs mounted at `at` in this test
// process's own mount namespace, or, where mounting is not permitted, a new
// folder in /dev/shm when that is another file system. Empty when neither.
class OtherDisk {
 public:
  OtherDisk(const fs::path& at, const fs::path& beside) {
    fs::create_directories(at);
    static const bool own_namespace =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (own_namespace && ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0) {
      mounted_ = at;
      folder_ = at;
    } else if (std::string shm = "/dev/shm/zelto-playback-XXXXXX"; ::mkdtemp(shm.data())) {
      made_ = shm;
      if (device_of(shm) != device_of(beside)) folder_ = shm;
    }
  }
  ~OtherDisk() {
    std::error_code ec;
    if (!made_.empty()) fs::remove_all(made_, ec);
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  OtherDisk(const OtherDisk&) = delete;
  OtherDisk& operator=(const OtherDisk&) = delete;

  const fs::path& folder() const { return folder_; }

 private:
  fs::path mounted_, made_, folder_;
};

std::string wav_head() { return std::string("RIFF\x24\0\0\0WAVEfmt ", 16); }

TEST(PlaybackCache, AcceptsAudioByExtensionAndSignature) {
  scratch_dir::ScratchDir tmp;
  const fs::path data = tmp.path() / "data";
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } rows[] = {
      {"Track.MP3", "ID3\x04" + std::string(20, 'x'), true},
      {"sync.mp3", std::string("\xFF\xFB\x90\x00", 4), true},
      {"low-sync.mp3", std::string("\xFF\xDF\x90\x00", 4), false},
      {"riff.mp3", wav_head(), false},
      {"empty.mp3", "", false},
      {"a.wav", wav_head(), true},
      {"short.wav", std::string("RIFF\0\0\0\0WAV", 11), false},
      {"a.flac", "fLaC\0\0\0\x22", true},
      {"a.ogg", "OggS\0\x02", true},
      {"a.m4a", std::string("\0\0\0\x20" "ftypM4A \0\0\0\0", 16), true},
      {"a.aiff", std::string("FORM\0\0\0\x10" "AIFF", 12), true},
      {"a.aif", std::string("FORM\0\0\0\x10" "AIFC", 12), true},
      {"a.opus", "OggS\0\x02", false},
      {"noext", "ID3\x04", false},
      {".mp3", "ID3\x04", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path src = tmp.path() / r.name;
    write(src, r.bytes);
    if (r.accepted) {
      const fs::path got = playback_cache::prepare_audio_asset(src.string(), data);
      EXPECT_EQ(got.parent_path(), data / "playback-cache");
      EXPECT_EQ(got.filename().string().size(), 16u + 1 + playback_cache::cache_extension(src).size());
      std::ifstream in(got, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), r.bytes);
    } else {
      try {
        playback_cache::prepare_audio_asset(src.string(), data);
        ADD_FAILURE() << "accepted";
      } catch (const playback_cache::AssetError& e) {
        EXPECT_STREQ(e.what(), "unsupported_audio_path");
      }
    }
  }
  EXPECT_EQ(playback_cache::cache_extension("Track.MP3"), "mp3");
  try {
    playback_cache::prepare_audio_asset((tmp.path() / "missing.mp3").string(), data);
    ADD_FAILURE();
  } catch (const playback_cache::AssetError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("audio_metadata: ", 0), 0u) << e.what();
  }
  EXPECT_THROW(playback_cache::prepare_audio_asset(tmp.path().string(), data), playback_cache::AssetError);
}

TEST(PlaybackCache, NamesFollowPathSizeAndTime) {
  scratch_dir::ScratchDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path src = tmp.path() / "Song.mp3";
  write(src, "ID3\x04 first");
  const fs::path a = playback_cache::prepare_audio_asset(src.string(), data);
  const fs::path b = playback_cache::prepare_audio_asset(src.string(), data);
  EXPECT_EQ(a, b);
  // The same path in another letter case hashes to the same name.
  EXPECT_EQ(playback_cache::cache_file_name("/M/Song.mp3", 10, 5, "Song.mp3"),
            playback_cache::cache_file_name("/m/SONG.MP3", 10, 5, "SONG.MP3"));
  EXPECT_NE(playback_cache::cache_file_name("/m/song.mp3", 10, 5, "song.mp3"),
            playback_cache::cache_file_name("/m/song.mp3", 10, 6, "song.mp3"));
  // A new modification time gives a new name; the old copy stays.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  const fs::path c = playback_cache::prepare_audio_asset(src.string(), data);
  EXPECT_NE(c, a);
  EXPECT_TRUE(fs::exists(a));
  // FNV-1a of the empty input is the offset basis; of "a", the known value.
  EXPECT_EQ(playback_cache::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(playback_cache::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

// A track reached through a symbolic link (relative or absolute) is cached
// as the file it leads to, a plain file the media origin serves; a link
// that leads nowhere is the missing file's error. A link left in the cache
// by an older version is replaced.
TEST(PlaybackCache, LinkedTracksAreCachedAsTheFilesTheyLeadTo) {
  scratch_dir::ScratchDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path music = tmp.path() / "Music";
  fs::create_directories(music / "Links");
  write(music / "Alba.mp3", "ID3\x04 alba");
  write(music / "Brisa.wav", wav_head() + "brisa");
  fs::create_symlink("../Alba.mp3", music / "Links" / "Alba.mp3");
  fs::create_symlink(music / "Brisa.wav", music / "Links" / "Brisa.wav");
  fs::create_symlink("Alba.mp3", music / "Links" / "Again.mp3");  // a link to a link
  fs::create_symlink("../Gone.mp3", music / "Links" / "Gone.mp3");
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  const struct {
    const char* link;
    fs::path target;
  } rows[] = {{"Alba.mp3", music / "Alba.mp3"}, {"Brisa.wav", music / "Brisa.wav"}, {"Again.mp3", music / "Alba.mp3"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.link);
    const fs::path cached = playback_cache::prepare_audio_asset((music / "Links" / r.link).string(), data);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cached)));
    EXPECT_EQ(inode(cached), inode(r.target));
  }
  try {
    playback_cache::prepare_audio_asset((music / "Links" / "Gone.mp3").string(), data);
    ADD_FAILURE() << "accepted";
  } catch (const playback_cache::AssetError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("audio_metadata: ", 0), 0u) << e.what();
  }

  const fs::path cached = playback_cache::prepare_audio_asset((music / "Alba.mp3").string(), data);
  fs::remove(cached);
  fs::create_symlink(music / "Alba.mp3", cached);
  EXPECT_EQ(playback_cache::prepare_audio_asset((music / "Alba.mp3").string(), data), cached);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cached)));
  EXPECT_EQ(inode(cached), inode(music / "Alba.mp3"));
}

// A track the cache cannot hard-link (on another disk than the program's
// data folder) is copied: a plain file of the program's own with the track's
// bytes, owner-only under the DJ's usual mask whatever the track's mode; the
// track keeps its own mode and nothing else is left in the cache.
TEST(PlaybackCache, ATrackItCannotLinkIsCopiedOwnerOnly) {
  scratch_dir::ScratchDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  OtherDisk disk(tmp.path() / "disk", data);
  ASSERT_FALSE(disk.folder().empty())
      << "no other file system for the track: no tmpfs may be mounted here and /dev/shm is missing or on the same one";
  dj_mask_test::ScopedMasks masks(022, "022");
  const fs::path track = disk.folder() / "Alba.mp3";
  write(track, "ID3\x04 alba");
  fs::permissions(track, fs::perms(0644));
  const fs::path cached = playback_cache::prepare_audio_asset(track.string(), data);
  ASSERT_NE(device_of(cached), device_of(track));
  struct stat st {};
  ASSERT_EQ(::lstat(cached.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(cached, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ID3\x04 alba");
  EXPECT_EQ(dj_mask_test::mode_of(track), 0644);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(cached.parent_path())) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{cached});
}

// The cache is emptied once it holds more than its bound, and waveforms go
// once older than theirs; only what the program made there, by its names:
// a file of another name, another user's file, a link, a folder, and a copy
// still being made stay, and count for nothing.
TEST(PlaybackCache, HousekeepingThresholds) {
  scratch_dir::ScratchDir tmp;
  const fs::path data = tmp.path();
  const fs::path cache = data / "playback-cache";
  const fs::path waves = data / "waveforms";
  fs::create_directories(cache / "0123456789abcdef.mp3");  // a folder at a copy's name
  fs::create_directories(waves);
  auto sparse = [](const fs::path& p, std::uint64_t size) {
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
  };
  const auto now = fs::file_time_type::clock::now();
  const auto aged = [&](const fs::path& p, fs::file_time_type::duration age) {
    fs::last_write_time(p, now - age);
    return p;
  };
  // Exactly 2 GiB of copies (sparse files): nothing is deleted.
  const fs::path a = sparse(cache / "00000000000000aa.mp3", 1ULL << 30);
  const fs::path b = sparse(cache / "00000000000000bb.audio", 1ULL << 30);
  const fs::path old_temp = aged(sparse(cache / "00000000000000cc.wav.77-0.tmp", 0), std::chrono::hours(2));
  struct Row {
    const char* what;
    fs::path path;
  };
  const std::vector<Row> kept = {
      {"a file of another name", sparse(cache / "notes.mp3", 1ULL << 30)},
      {"another user's file", sparse(cache / "00000000000000dd.mp3", 1ULL << 30)},
      {"a copy being made", sparse(cache / "00000000000000ee.flac.78-1.tmp", 0)},
      {"a link", cache / "00000000000000ff.mp3"},
      {"a folder", cache / "0123456789abcdef.mp3"},
      {"an old waveform of another name", aged(sparse(waves / "old.json", 2), std::chrono::hours(24 * 100))},
      {"another user's old waveform", aged(sparse(waves / "00000000000000dd.json", 2), std::chrono::hours(24 * 100))},
  };
  fs::create_symlink(a, cache / "00000000000000ff.mp3");
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((cache / "00000000000000dd.mp3").c_str(), 4242, 4242), 0);
    ASSERT_EQ(::lchown((waves / "00000000000000dd.json").c_str(), 4242, 4242), 0);
  }
  const auto age = std::chrono::seconds(playback_cache::kWaveformMaxAgeSeconds);
  const fs::path exact = aged(sparse(waves / "00000000000000a1.json", 2), age);
  const fs::path old = aged(sparse(waves / "00000000000000a2.json", 2), age + std::chrono::seconds(1));
  const fs::path old_written = aged(sparse(waves / ".tmpAb12Cd", 2), age + std::chrono::seconds(1));
  const fs::path future = sparse(waves / "00000000000000a3.json", 2);
  fs::last_write_time(future, now + std::chrono::hours(1));
  playback_cache::sweep_app_caches(data, data, now);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(old_written));
  EXPECT_TRUE(fs::exists(future));
  // One byte more empties the cache of its copies.
  fs::resize_file(b, (1ULL << 30) + 1);
  playback_cache::sweep_app_caches(data, data, now);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(old_temp));
  for (const Row& row : kept) {
    if (std::string_view(row.what).starts_with("another user's") && ::geteuid() != 0) continue;
    EXPECT_TRUE(fs::exists(fs::symlink_status(row.path))) << row.what;
  }
}

}  // namespace
