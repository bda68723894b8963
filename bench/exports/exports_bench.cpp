// Two jobs for bench/exports/run.sh:
//   exports_bench make <folder>   writes tracks-2000.json (2,000 analysed
//       tracks whose files exist under <folder>/music) and tracks-20000.json
//       (20,000 tracks with duplicate groups, for dedup);
//   exports_bench time <folder>   times every export of the 2,000-track set
//       in this process (M3U8, Serato crate, djay crate, VirtualDJ list,
//       rekordbox XML), five runs each, and prints the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "writers/exports.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Stepping through the 24 codes by five visits each one once in any 24 consecutive tracks, since 5
// and 24 share no factor: tracks 0, 1, 2 and 3 get 1A, 6A, 11A and 4B.
const char* kCodes[] = {"1A", "2A", "3A", "4A", "5A", "6A", "7A", "8A", "9A", "10A", "11A", "12A",
                        "1B", "2B", "3B", "4B", "5B", "6B", "7B", "8B", "9B", "10B", "11B", "12B"};

// Every value follows from the index alone, so repeated runs build identical sets. The tempo takes
// two values, 118 for even and 125 for odd indexes (i = 3: 21 % 14 = 7), and energy cycles through
// 1, 4 and 7.
json make_track(std::size_t i, const std::string& path, const std::string& title) {
  return json{{"path", path},
              {"title", title},
              {"bpm", 118.0 + static_cast<double>((i * 7) % 14)},
              {"key", "Am"},
              {"camelot", kCodes[(i * 5) % 24]},
              {"energy", 1.0 + static_cast<double>((i * 3) % 9)},
              {"danceability", 3.0 + static_cast<double>((i * 11) % 7)},
              {"first_beat", 0.1 * static_cast<double>(i % 5)},
              {"bpm_source", "audio"},
              {"key_source", "audio"}};
}

int make(const fs::path& folder) {
  fs::create_directories(folder / "music");
  json set = json::array();
  for (std::size_t i = 0; i < 2000; ++i) {
    const fs::path p = folder / "music" / ("Artist " + std::to_string(i % 97) + " - Track " + std::to_string(i) + ".mp3");
    // One byte is enough for the path to exist; the content is not audio. Files left by an earlier
    // run are kept.
    if (!fs::exists(p)) std::ofstream(p) << "x";
    set.push_back(make_track(i, p.string(), "Track " + std::to_string(i) + " (Original Mix)"));
  }
  std::ofstream(folder / "tracks-2000.json") << set.dump();
  // Titles of two or three words from a small vocabulary (so keys share
  // words as real libraries do); every song comes twice, as two variants.
  const char* words[] = {"night", "fire", "dream", "river", "light", "shadow", "dance", "heart", "storm", "gold",
                         "echo", "summer", "velvet", "neon", "ocean", "silence", "rhythm", "city", "moon", "signal",
                         "glass", "wild", "paradise", "machine", "desert", "crystal", "fever", "horizon", "spirit",
                         "thunder", "garden", "mirror", "voyage", "pulse", "orbit", "sugar", "frozen", "electric",
                         "lost", "forever", "sunrise", "midnight", "wave", "falling", "rising", "secret", "magic",
                         "dust", "blue", "red"};
  const std::size_t nw = sizeof words / sizeof words[0];
  const char* variants[] = {"", " (Extended Mix)", " (Radio Edit)", " - Remastered 2019"};
  json big = json::array();
  for (std::size_t i = 0; i < 20000; ++i) {
    // Tracks 2k and 2k + 1 share a song number, and everything in the title up to the variant
    // suffix depends on that number alone.
    const std::size_t song = i / 2;
    // Deterministic mixing in unsigned arithmetic, where overflow wraps harmlessly. Song 0 starts
    // at 12345: 12345 % 50 = 45 picks "secret", then h becomes 246 and 246 % 50 = 46 picks
    // "magic".
    std::size_t h = song * 2654435761u + 12345;
    std::string title;
    const int count = 2 + static_cast<int>(song % 2);
    for (int w = 0; w < count; ++w) {
      title += (w ? " " : "") + std::string(words[h % nw]);
      // The division drops the part already used to pick a word; the added terms make the next
      // pick depend on song and position too.
      h = h / nw + song * 40503u + static_cast<std::size_t>(w) * 977;
    }
    // Works because every vocabulary word starts with a lowercase ASCII letter.
    title[0] = static_cast<char>(title[0] - 'a' + 'A');
    title += " " + std::to_string(song % 997);  // a catalogue number keeps most songs apart
    // The even track of a pair takes the empty variant and the odd one an entry from 1 to 3, so
    // the two titles always differ: "Secret magic 0" and "Secret magic 0 (Extended Mix)". These
    // paths are only names; no files are created for them.
    big.push_back(make_track(i, "/music/big/" + std::to_string(i) + ".mp3", title + variants[(i % 2) * (1 + song % 3)]));
  }
  std::ofstream(folder / "tracks-20000.json") << big.dump();
  return 0;
}

double median_ms(const std::function<void()>& run) {
  std::vector<double> ms;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // The middle of the sorted times; this index is tied to the five runs above.
  return ms[2];
}

// Needs an earlier "make" on the same folder, because parsing throws if the track file is absent.
// Loading happens before any clock starts.
int time_exports(const fs::path& folder) {
  std::ifstream in(folder / "tracks-2000.json");
  const std::vector<json> tracks = json::parse(in).get<std::vector<json>>();
  const fs::path out = folder / "out";
  // Clears the playlist, list and XML output of earlier runs; the crate folder lies under music
  // and is not touched.
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string home = (folder / "music").string();  // tracks and crates on one volume
  const std::string subcrates = (folder / "music" / "_Serato_" / "Subcrates").string();
  const std::string mylists = (out / "VirtualDJ" / "MyLists").string();
  int n = 0;
  // The shared counter gives each timed run its own name, so no run reuses one from this process:
  // the first export gets Set 0 to Set 4, the next Set 5 to Set 9.
  auto name = [&n] { return "Set " + std::to_string(n++); };
  std::printf("in-process exports of %zu tracks (median of 5 runs; target < 200 ms each):\n", tracks.size());
  std::printf("  m3u8 / rekordbox   %8.1f ms\n", median_ms([&] { exports::export_m3u8(tracks, out.string(), name()); }));
  std::printf("  serato crate       %8.1f ms\n",
              median_ms([&] { exports::export_serato_crate(tracks, name(), subcrates); }));
  // Goes to the same folder as the Serato crates; the running counter keeps the names apart.
  std::printf("  djay crate         %8.1f ms\n", median_ms([&] { exports::export_djay_crate(tracks, name(), subcrates); }));
  std::printf("  virtualdj list     %8.1f ms\n",
              median_ms([&] { exports::export_virtualdj_list(tracks, name(), mylists); }));
  std::printf("  rekordbox XML      %8.1f ms\n",
              median_ms([&] { exports::export_rekordbox_xml(tracks, out.string(), name()); }));
  (void)home;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") return make(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "time") return time_exports(argv[2]);
  std::fprintf(stderr, "usage: exports_bench make|time <folder>\n");
  return 2;
}
