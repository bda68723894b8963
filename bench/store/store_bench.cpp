// The analysis cache at the size of a large DJ library: stores N finished
// tracks (one transaction each, as an analysis run does), looks up the cache
// candidates for the same N files, and reports the database size per track.
// Goals at 20,000 tracks: storing under 3 s, the lookup under 1 s.
//
// Usage: store [tracks] [folder]   (default 20000, the system's temp folder;
// the folder's file system decides the cost of each commit's sync)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/analysis_cache.hpp"
#include "store/cache_lookup.hpp"
#include "store/track_store.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The same two digests go into the stored lines and into the lookup's arguments, so both sides of
// the benchmark name the same models.
const std::string kKeyDigest(64, '1');
const std::string kEnergyDigest(64, '2');

// Builds the event for track i with values that follow from i alone: i = 13 gives 103 BPM, key
// "2A" and energy 4. Tempo, key and energy appear twice, as flat members and as detailed entries
// under "fields".
json progress_line(const std::string& path, int i) {
  const double bpm = 90.0 + (i % 80);
  const std::string camelot = std::to_string(i % 12 + 1) + (i % 2 ? "A" : "B");
  json fields{
      {"bpm", {{"state", "resolved"}, {"value", bpm}, {"version", 7}, {"source", "audio"},
               {"confidence", 0.8}, {"first_beat", 0.12}, {"origin", {{"kind", "audio"}}}}},
      {"key", {{"state", "resolved"}, {"value", camelot}, {"version", 6}, {"source", "audio"},
               {"display", "Am"}, {"confidence", 0.7},
               {"origin", {{"kind", "audio"}, {"engine", "zelto-key-v6"}, {"model_sha256", kKeyDigest}}}}},
      {"energy", {{"state", "resolved"}, {"value", 1 + i % 10}, {"version", 7}, {"source", "audio"},
                  {"origin", {{"kind", "audio"}, {"engine", "zelto-energy-v6"}, {"model_sha256", kEnergyDigest}}}}}};
  return {{"event", "progress"},
          {"track",
           {{"path", path}, {"title", "Track " + std::to_string(i)}, {"bpm", bpm}, {"camelot", camelot},
            {"key", "Am"}, {"energy", 1 + i % 10}, {"energy_src", "audio"}, {"bpm_source", "audio"},
            {"key_source", "audio"}, {"bpm_conf", 0.8}, {"key_conf", 0.7}, {"energy_profile", {4, 6, 8}},
            {"fields", fields}}}};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::filesystem::path base = argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  // mkdtemp overwrites the six X's in place, so the template must end in them and sit in a
  // writable string; afterwards tmpl holds the real folder name.
  std::string tmpl = (base / "zelto-store-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "music");

  track_store::Inventory inventory;
  std::vector<track_store::AudioIdentity> files;
  std::vector<json> lines;
  for (int i = 0; i < n; ++i) {
    const std::string p = (dir / "music" / ("track-" + std::to_string(i) + ".mp3")).string();
    std::ofstream(p) << "x";
    // The identity is made of fixed numbers and the index, not read back from the disk, so a run
    // does not depend on the files' real timestamps.
    track_store::AudioIdentity id{p, 1, 1700000000000000000LL + i};
    inventory[p] = id;
    files.push_back(id);
    // The JSON is built ahead of the clock, so the store time leaves out the cost of making the
    // input.
    lines.push_back(progress_line(p, i));
  }

  const auto app = [&] { return dir / "app"; };
  std::vector<track_summary::TrackSummary> finished;
  auto t0 = Clock::now();
  {
    // The handle lives only in this block: opening it and its destructor both count towards the
    // store time, and it is gone before the lookup opens the folder by itself.
    auto db = analysis_cache::open_analysis_cache(app);
    for (const auto& line : lines) {
      // One context per track, all with the same database and the same finished list, whose length
      // is checked at the end.
      track_store::StoreContext ctx{line, inventory, nullptr, false, "bpm=audio;key=audio;energy=audio", &db, finished};
      track_store::store_track_result(ctx);
    }
  }
  const double store_s = seconds_since(t0);

  const json policy{{"audio_engine", "auto"}, {"trust_tags", false}};
  t0 = Clock::now();
  const auto candidates =
      cache_lookup::lookup_cached_tracks(app, files, policy, {kKeyDigest, kEnergyDigest, std::nullopt});
  const double lookup_s = seconds_since(t0);

  std::size_t with_all = 0;
  // A file counts only if its candidate carries all three fields: tempo, key and energy.
  for (const auto& c : candidates) with_all += c["fields"].size() == 3 ? 1 : 0;
  // Must be read before the folder is removed; it measures the main database file alone.
  const auto bytes = std::filesystem::file_size(dir / "app" / analysis_cache::kFileName);

  std::printf("folder: %s\n", base.c_str());
  std::printf("store %d tracks: %.3f s (%.1f us/track; goal < 3 s at 20000)\n", n, store_s, store_s * 1e6 / n);
  std::printf("lookup %d files: %.3f s (%zu files with all three candidates; goal < 1 s at 20000)\n", n, lookup_s,
              with_all);
  std::printf("database: %ju bytes, %.0f bytes per track\n", static_cast<std::uintmax_t>(bytes),
              static_cast<double>(bytes) / n);
  std::filesystem::remove_all(dir);
  // The exit code reports completeness, not speed: every track must be stored and found with three
  // fields, while a missed time goal shows only in the printout.
  return with_all == static_cast<std::size_t>(n) && finished.size() == static_cast<std::size_t>(n) ? 0 : 1;
}
