// Duplicate grouping over large synthetic libraries: prints the time at
// several sizes and how it grows. The fuzzy pass compares every pair of
// exact groups, so the work grows with the square of the library: doubling
// the library should cost about four times as long, no more.
//
// Two libraries per size, both generated from a fixed seed:
//  - "library": a plausible collection (titles of one to five words from a
//    large vocabulary, numbering and tempo prefixes, remix and edit markers,
//    copies and typo variants of about a tenth of the songs, BPMs 70-175);
//  - "dense": every title has two words and every BPM is within the
//    tolerance, so every pair of groups reaches the word-by-word typo test.
//
// Usage: dedup [sizes...]   (default 5000 10000 20000)

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sets/dedup.hpp"

namespace {

using nlohmann::ordered_json;

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {
    static const char* const onsets[] = {"b", "br", "c", "ch", "d", "f", "g", "gr", "k", "l", "m", "n",
                                         "p", "r", "s", "st", "t", "tr", "v", "z", "",  "j", "h", "y"};
    static const char* const vowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ee", "ia", "io"};
    static const char* const codas[] = {"", "n", "r", "s", "l", "m", "x", "nd", "rt", "ng"};
    // A vocabulary of pseudo-words of one to three syllables.
    while (words_.size() < 4000) {
      std::string w;
      const int syllables = 1 + pick(3);
      for (int s = 0; s < syllables; ++s) {
        w += onsets[pick(std::size(onsets))];
        w += vowels[pick(std::size(vowels))];
        w += codas[pick(std::size(codas))];
      }
      if (w.size() >= 2) words_.push_back(w);
    }
  }

  std::vector<ordered_json> library(std::size_t n) {
    static const char* const markers[] = {" (Extended Mix)", " - Radio Edit", " (Club Mix)", " [VIP]", " (Original Mix)",
                                          " (Dub)", " (Intro)", " feat. Someone", " (Remix)", " + 16"};
    std::vector<ordered_json> out;
    std::vector<std::pair<std::string, double>> songs;
    while (out.size() < n) {
      std::string title;
      double bpm;
      if (!songs.empty() && pick(10) == 0) {
        // Another version of an earlier song.
        const auto& [base, base_bpm] = songs[pick(songs.size())];
        title = base;
        bpm = base_bpm + static_cast<double>(pick(5)) - 2.0;
        switch (pick(4)) {
          case 0: title += markers[pick(std::size(markers))]; break;
          case 1: title += " copy"; break;
          case 2: title = typo(title); break;
          default: title = std::to_string(10 + pick(90)) + " - " + title; break;
        }
      } else {
        const int count = 1 + pick(5);
        for (int w = 0; w < count; ++w) {
          if (w) title += ' ';
          std::string word = words_[pick(words_.size())];
          if (pick(2)) word[0] = static_cast<char>(word[0] - 'a' + 'A');
          title += word;
        }
        bpm = 70.0 + static_cast<double>(pick(1050)) / 10.0;
        songs.emplace_back(title, bpm);
        if (pick(5) == 0) title += markers[pick(std::size(markers))];
      }
      out.push_back(track(out.size(), title, bpm));
    }
    return out;
  }

  std::vector<ordered_json> dense(std::size_t n) {
    std::vector<ordered_json> out;
    while (out.size() < n) {
      const std::string title = words_[pick(words_.size())] + " " + words_[pick(words_.size())];
      out.push_back(track(out.size(), title, 120.0 + static_cast<double>(pick(120)) / 10.0));
    }
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Swaps two neighbouring letters of a random word of four or more letters.
  std::string typo(std::string title) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::size_t at = pick(title.size());
      if (at + 1 < title.size() && std::isalpha(static_cast<unsigned char>(title[at])) &&
          std::isalpha(static_cast<unsigned char>(title[at + 1]))) {
        std::swap(title[at], title[at + 1]);
        break;
      }
    }
    return title;
  }

  ordered_json track(std::size_t i, const std::string& title, double bpm) {
    static const char* const keys[] = {"1A", "2A", "3A", "4A", "5A", "6A", "7A", "8A", "9A", "10A", "11A", "12A",
                                       "1B", "2B", "3B", "4B", "5B", "6B", "7B", "8B", "9B", "10B", "11B", "12B"};
    ordered_json t = ordered_json::object();
    t["path"] = "/music/track" + std::to_string(i) + ".mp3";
    t["title"] = title;
    t["bpm"] = bpm;
    t["camelot"] = keys[pick(std::size(keys))];
    t["energy"] = static_cast<int>(1 + pick(10));
    t["is_extended"] = title.find("Extended") != std::string::npos;
    return t;
  }

  std::mt19937 rng_;
  std::vector<std::string> words_;
};

struct Run {
  double seconds = 0;
  std::size_t selected = 0;
  std::size_t groups = 0;
};

Run measure(const std::vector<ordered_json>& tracks, int repeats) {
  std::vector<double> times;
  Run run;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto result = dedup::deduplicate(tracks);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    run.selected = result.selected.size();
    run.groups = result.groups_info.size();
  }
  // The fastest run: the least disturbed by other work on the machine.
  run.seconds = *std::min_element(times.begin(), times.end());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {5000, 10000, 20000};
  constexpr int kRepeats = 5;

  std::printf("duplicate grouping, fastest of %d runs per size\n", kRepeats);
  std::printf("%-8s %7s %9s %7s %10s %12s %14s\n", "library", "tracks", "selected", "groups", "seconds",
              "growth", "n^2 predicts");
  for (const char* kind : {"library", "dense"}) {
    double previous_seconds = 0;
    std::size_t previous_n = 0;
    for (std::size_t n : sizes) {
      Generator gen(20240611);
      const auto tracks = std::string(kind) == "library" ? gen.library(n) : gen.dense(n);
      const Run run = measure(tracks, kRepeats);
      char growth[32] = "-", predicted[32] = "-";
      if (previous_n) {
        std::snprintf(growth, sizeof growth, "x%.2f", run.seconds / previous_seconds);
        const double ratio = static_cast<double>(n) / static_cast<double>(previous_n);
        std::snprintf(predicted, sizeof predicted, "x%.2f", ratio * ratio);
      }
      std::printf("%-8s %7zu %9zu %7zu %10.3f %12s %14s\n", kind, n, run.selected, run.groups, run.seconds, growth,
                  predicted);
      std::fflush(stdout);
      previous_seconds = run.seconds;
      previous_n = n;
    }
  }
  return 0;
}
