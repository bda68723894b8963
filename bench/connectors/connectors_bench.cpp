// Connector snapshot over a large library: time to build the indexes, time
// per lookup (median and 99th percentile, by outcome), and heap memory per
// record held by the snapshot. Paths follow a plausible library layout
// (artist and album folders, some names with a Camelot suffix) and do not
// exist, so every exact-path key costs what it costs for a library on an
// unplugged drive: one failed status call.
//
// Goal: median lookup under 2 us.
// Usage: connectors [records]   (default 100000)

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "connectors/deckbridge.hpp"

namespace {

using deckbridge::ConnectorRecord;
using deckbridge::MatchTarget;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  std::mt19937 rng(14);
  std::vector<ConnectorRecord> records;
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ConnectorRecord r;
    const std::size_t artist = i / 40, album = i / 10;
    r.path = "/Volumes/Music Library/Artist " + std::to_string(artist) + "/Album " + std::to_string(album) +
             "/Track " + std::to_string(i) + (i % 3 == 0 ? " - " + std::to_string(i % 12 + 1) + "A" : "") + ".mp3";
    r.bpm = 90.0 + static_cast<double>(i % 80);
    r.camelot = std::to_string(i % 12 + 1) + "B";
    r.size_bytes = 5000000 + static_cast<std::int64_t>(i);
    r.duration_ms = 180000 + static_cast<std::int64_t>(i % 60000);
    records.push_back(std::move(r));
  }

  const std::size_t heap_before = heap_in_use();
  const auto t0 = std::chrono::steady_clock::now();
  auto snap = deckbridge::build_connector_snapshot("serato", records, "darwin");
  const double build_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const std::size_t heap_after = heap_in_use();

  // Targets: a third exact, a third found by file name on another drive
  // (corroborated by size), a third absent from the library.
  std::vector<MatchTarget> targets;
  std::vector<int> kinds;
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  for (int k = 0; k < 30000; ++k) {
    const std::size_t i = pick(rng);
    const auto& r = records[i];
    MatchTarget t;
    const int kind = k % 3;
    if (kind == 0) {
      t.path = r.path;
    } else if (kind == 1) {
      t.path = "/Users/dj/Music/" + r.path.substr(r.path.rfind('/') + 1);
      t.size_bytes = r.size_bytes;
    } else {
      t.path = "/Users/dj/Music/Unknown " + std::to_string(i) + ".mp3";
    }
    targets.push_back(std::move(t));
    kinds.push_back(kind);
  }
  std::vector<double> all, by_kind[3];
  std::size_t expected = 0;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    const auto a = std::chrono::steady_clock::now();
    const auto r = snap.lookup(targets[k]);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count();
    all.push_back(us);
    by_kind[kinds[k]].push_back(us);
    const char* want = kinds[k] == 0 ? "exact" : (kinds[k] == 1 ? "fallback" : "none");
    if (r.kind == want) ++expected;
  }

  // The floor on the macOS rules: one failed status call per target key,
  // measured now, on the same machine and load.
  std::vector<double> floor;
  for (const auto& t : targets) {
    struct stat st {};
    const auto a = std::chrono::steady_clock::now();
    ::stat(t.path.c_str(), &st);
    floor.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }

  // The same library under the Windows rules: keys are lexical, so this is
  // the cost of the indexes and the matching alone.
  auto win = deckbridge::build_connector_snapshot("serato", records, "win32");
  std::vector<double> lexical;
  for (const auto& t : targets) {
    const auto a = std::chrono::steady_clock::now();
    const auto r = win.lookup(t);
    lexical.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
  }

  const double per_record = static_cast<double>(heap_after - heap_before) / static_cast<double>(n);
  std::printf("records                 %zu (kept %lld)\n", n, static_cast<long long>(snap.performance().records_loaded));
  std::printf("build                   %.1f ms (%.2f us per record)\n", build_ms, build_ms * 1000.0 / n);
  std::printf("lookup median           %.3f us (goal < 2 us: %s)\n", median(all), median(all) < 2.0 ? "met" : "MISSED");
  std::printf("lookup p99              %.3f us\n", percentile(all, 0.99));
  std::printf("  exact median          %.3f us\n", median(by_kind[0]));
  std::printf("  by file name median   %.3f us\n", median(by_kind[1]));
  std::printf("  absent median         %.3f us\n", median(by_kind[2]));
  std::printf("floor: one failed stat  %.3f us median (lookup / floor %.2f)\n", median(floor),
              median(all) / median(floor));
  std::printf("lexical rules (win32)   %.3f us median lookup\n", median(lexical));
  std::printf("expected outcomes       %zu of %zu\n", expected, targets.size());
  std::printf("snapshot heap           %.1f MiB, %.0f bytes per record\n",
              static_cast<double>(heap_after - heap_before) / (1024.0 * 1024.0), per_record);
  std::printf("counters                %s\n", snap.performance().as_dict().dump().c_str());
  return expected == targets.size() ? 0 : 1;
}
