// Both playlist writers take their library's lock before they read it: a
// second export waits for the one that holds it, and is refused when it
// does not end in time, with nothing read, copied or written. (Two real
// engines exporting into one library at once: killed_writes_test.cpp.)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/library_lock.hpp"
#include "writers/rekordbox_listwright.hpp"

namespace {

namespace fs = std::filesystem;
namespace rfx = rekordbox_library_fixtures;
using audio_fixtures::TempDir;
using namespace std::chrono_literals;

// One writer under test: its database, a write of one track into it, and
// the library's playlists as read back.
struct LockedWriter {
  const char* what;
  fs::path db;
  // Empty, or the refusal's code and message.
  std::function<std::pair<std::string, std::string>(const std::string& name, const fs::path& backups)> write;
  std::function<std::vector<std::string>()> playlists;
  std::string other_export;  // the refusal's message
};

std::vector<LockedWriter> locked_writers(const TempDir& dir) {
  const fs::path djay = djay_library_fixtures::make_library(dir.file("djay/lib"), 4, 0).db;
  const fs::path rekordbox = rfx::make_library(dir.file("rb/lib"), 4);
  const std::vector<std::string> track = {djay_library_fixtures::track_path(1)};
  auto refusal = [](const std::function<void()>& write) -> std::pair<std::string, std::string> {
    try {
      write();
      return {};
    } catch (const exports::ValueError& e) {
      return {e.public_code(), e.what()};
    }
  };
  return {
      {"djay Pro", djay,
       [=](const std::string& name, const fs::path& backups) {
         djay_listwright::WriteOptions o;
         o.is_djay_running = [] { return std::optional<bool>(false); };
         o.backup_root = backups.string();
         return refusal([&] { djay_listwright::write_djay_playlist(djay, name, track, o); });
       },
       [=] { return djay_library_fixtures::playlist_names(djay); },
       "Otra exportación está guardando una lista en esta biblioteca de djay Pro. Espera a que termine y vuelve a "
       "intentarlo."},
      {"rekordbox", rekordbox,
       [=](const std::string& name, const fs::path& backups) {
         rekordbox_listwright::WriteOptions o;
         o.is_rekordbox_running = [] { return std::optional<bool>(false); };
         o.backup_root = backups.string();
         return refusal([&] { rekordbox_listwright::write_rekordbox_playlist(rekordbox, name, track, o); });
       },
       [=] { return rfx::root_playlists(rekordbox); },
       "Otra exportación está guardando una lista en esta biblioteca de Rekordbox. Espera a que termine y vuelve a "
       "intentarlo."},
  };
}

// The library's bytes, lock file aside.
std::map<std::string, std::string> library_files(const fs::path& db) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(db.parent_path())) {
    if (e.path() != library_lock::lock_path(db))
      out[e.path().filename().string()] = djay_library_fixtures::file_bytes(e.path());
  }
  return out;
}

}  // namespace

TEST(LibraryLock, ASecondWriterWaitsForTheOneThatHoldsTheLibraryThenIsRefused) {
  rfx::ScopedKey key;
  TempDir dir;
  for (const LockedWriter& writer : locked_writers(dir)) {
    SCOPED_TRACE(writer.what);
    const fs::path lock = library_lock::lock_path(writer.db);
    const auto before = library_files(writer.db);
    const auto names = writer.playlists();
    const fs::path backups = dir.file(std::string(writer.what) + " backups");
    // Another export holds the library, as every writer does: its lock file, locked.
    const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    {
      library_lock::ScopedWaitLimit limit(300ms);
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(writer.write("Late", backups), std::make_pair(std::string("export_in_progress"), writer.other_export));
      EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "it did not wait";
      EXPECT_TRUE(library_files(writer.db) == before) << "library touched";
      EXPECT_FALSE(fs::exists(backups)) << "a backup made without the lock";
      EXPECT_TRUE(fs::exists(lock)) << "the holder's lock file removed";
    }
    // The holder ends (removing its lock file, then letting go) while the next one waits.
    library_lock::ScopedWaitLimit limit(20s);
    std::thread ends([&] {
      std::this_thread::sleep_for(200ms);
      ::unlink(lock.c_str());
      ::close(holder);
    });
    EXPECT_EQ(writer.write("Next", backups).first, "");
    ends.join();
    auto want = names;
    want.push_back("Next");
    EXPECT_EQ(writer.playlists(), want);
    EXPECT_FALSE(fs::exists(lock)) << "the lock file outlived the write";
  }
}

TEST(LibraryLock, ALinkInTheLockFilesPlaceIsNeitherFollowedNorTakenForTheLock) {
  TempDir dir;
  const fs::path db = dir.file("lib/master.db");
  fs::create_directories(db.parent_path());
  fs::create_symlink(dir.file("elsewhere"), library_lock::lock_path(db));
  EXPECT_THROW(library_lock::take(db), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
  fs::remove(library_lock::lock_path(db));
  fs::create_directory(library_lock::lock_path(db));
  EXPECT_THROW(library_lock::take(db), fs::filesystem_error);
  // A plain file left by a killed writer is taken over, and goes with the write.
  fs::remove(library_lock::lock_path(db));
  audio_fixtures::write_file(library_lock::lock_path(db), "");
  { const library_lock::Held held = library_lock::take(db); }
  EXPECT_FALSE(fs::exists(library_lock::lock_path(db)));
}
