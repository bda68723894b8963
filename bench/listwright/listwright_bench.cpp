// Times write_djay_playlist and write_rekordbox_playlist: a 500-track set into
// a library of 30,000 tracks, each run on a fresh copy of the library (the
// copy is not timed). Prints the median of the runs and the floor of the
// same library read once (a full read of the files it must digest; for
// rekordbox, one full read of the library through SQLCipher).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/listwright_backup.hpp"
#include "writers/rekordbox_listwright.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 30000;
constexpr int kSet = 500;
// An odd count, so median below returns a true middle value.
constexpr int kRuns = 5;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Works on a copy and needs at least one value. For an even count it would return the upper of the
// middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::string> set_paths() {
  std::vector<std::string> out;
  // The step of 37 spreads the set over the library instead of taking neighbouring tracks. The
  // last index is 499 * 37 = 18463, below 30,000, so nothing wraps and all 500 paths differ. Both
  // libraries are given the same paths.
  for (int i = 0; i < kSet; ++i) out.push_back(djay_library_fixtures::track_path((i * 37) % kTracks));
  return out;
}

// Empties the target first, so a run does not find the playlist written by the one before. Only
// regular files directly in the folder are copied; subfolders are not.
void copy_folder_files(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename());
}

}  // namespace

int main() {
  audio_fixtures::TempDir dir;
  const auto paths = set_paths();

  // djay Pro
  const auto lib = djay_library_fixtures::make_library(dir.file("djay-master"), kTracks, 20);
  std::printf("djay library: %d tracks, %.1f MB\n", kTracks, fs::file_size(lib.db) / 1e6);
  std::vector<double> djay;
  for (int r = 0; r < kRuns; ++r) {
    const fs::path run = dir.file("djay-run/lib");
    // Copies the whole folder rather than the database alone, so files stored beside it come
    // along. The master stays unwritten and serves the floor measurement later.
    copy_folder_files(lib.db.parent_path(), run);
    djay_listwright::WriteOptions o;
    // Answers "not running" in place of a real process check, so the result does not depend on
    // what is open on this machine.
    o.is_djay_running = [] { return std::optional<bool>(false); };
    o.backup_root = dir.file("djay-backups").string();
    const auto t0 = std::chrono::steady_clock::now();
    const auto res = djay_listwright::write_djay_playlist(run / "MediaLibrary.db", "Bench", paths, o);
    djay.push_back(seconds_since(t0));
    // A wrong count is reported but does not stop the benchmark; the time is already recorded and
    // still enters the median.
    if (res.tracks_written != kSet) std::printf("unexpected tracks_written %lld\n", static_cast<long long>(res.tracks_written));
  }
  auto t0 = std::chrono::steady_clock::now();
  // The digest itself is discarded; only the time of reading the whole file matters.
  listwright_backup::sha256(lib.db);
  const double djay_floor = seconds_since(t0);
  // The verdict is text only: a missed target does not change the exit status.
  std::printf("djay write of %d tracks: median %.3f s over %d runs (min %.3f, max %.3f); target < 2 s: %s\n", kSet,
              median(djay), kRuns, *std::min_element(djay.begin(), djay.end()),
              *std::max_element(djay.begin(), djay.end()), median(djay) < 2.0 ? "met" : "MISSED");
  std::printf("  floor: one digest of the library %.3f s (ratio %.1f)\n", djay_floor, median(djay) / djay_floor);

  // rekordbox, with the format's default key derivation (256,000 rounds)
  rekordbox_library_fixtures::ScopedKey key(0);
  rekordbox_library_fixtures::Options ro;
  ro.tracks = kTracks;
  ro.playlists = 20;
  const fs::path master = rekordbox_library_fixtures::make_library(dir.file("rb-master"), ro);
  std::printf("rekordbox library: %d tracks, %.1f MB\n", kTracks, fs::file_size(master) / 1e6);
  std::vector<double> rb;
  for (int r = 0; r < kRuns; ++r) {
    const fs::path run = dir.file("rb-run/lib");
    copy_folder_files(master.parent_path(), run);
    rekordbox_listwright::WriteOptions o;
    o.is_rekordbox_running = [] { return std::optional<bool>(false); };
    o.backup_root = dir.file("rb-backups").string();
    // Without this, the first run alone would pay for the key derivation, and the median of five
    // would hide its cost.
    cipherdb::forget_derived_keys();  // each export is an engine process of its own
    const auto t1 = std::chrono::steady_clock::now();
    const auto res = rekordbox_listwright::write_rekordbox_playlist(run / "master.db", "Bench", paths, o);
    rb.push_back(seconds_since(t1));
    if (res.tracks_written != kSet) std::printf("unexpected tracks_written %lld\n", static_cast<long long>(res.tracks_written));
  }
  // Cleared once more, so that the floor also includes a full unlock rather than reusing the key
  // of the last run.
  cipherdb::forget_derived_keys();
  t0 = std::chrono::steady_clock::now();
  {
    // The inner block ends the connection's life before the clock is read, so closing it is part
    // of the floor.
    auto c = cipherdb::Connection::open(master, rekordbox_library_fixtures::kTestPassphrase,
                                        rekordbox_library_fixtures::settings());
    cipherdb::content_digest(c);
  }
  const double rb_floor = seconds_since(t0);
  std::printf("rekordbox write of %d tracks: median %.3f s over %d runs (min %.3f, max %.3f); target < 3 s: %s\n", kSet,
              median(rb), kRuns, *std::min_element(rb.begin(), rb.end()), *std::max_element(rb.begin(), rb.end()),
              median(rb) < 3.0 ? "met" : "MISSED");
  std::printf("  floor: one unlock and full read of the library through SQLCipher %.3f s (ratio %.1f; the write reads it about "
              "four times: the snapshot, the backup's proof on both sides, the read-back)\n",
              rb_floor, median(rb) / rb_floor);
  return 0;
}
