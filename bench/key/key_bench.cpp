// Key detection: accuracy on a held-out synthesised set, and cost.
//
//   key accuracy <manifest.tsv> [--threads N] [--verbose] [--v6-only] [--label TEXT]
//   key perf <file> [--repeats N]
//   key measure <v4|v4-excerpts|v6|v6-decode> <file>     (one measured run)
//
// accuracy: every track of the manifest (columns: file, camelot, seconds,
// drums, description) goes through the profile estimator v4 over the
// standard 90-second decode, v4 over the key excerpts, and the network
// estimator v6 over the file; prints exact-key accuracy, the MIREX weighted
// score (1.0 exact, 0.5 fifth, 0.3 relative, 0.2 parallel) and the errors by
// type, overall and for the tracks with and without drums. --v6-only skips
// the profile estimator; --label names the network's row (bench/key/run.sh
// runs this program once more beside the model that shipped before).
//
// perf: each operation runs in a fresh child process of this program
// ("measure"), which reports its own CPU time (user + system, the decoder
// children included), wall time and peak resident memory; the median of the
// repeats is printed, with CPU seconds per minute of audio.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcmgate.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "key/camelot.hpp"
#include "key/zelto_key.hpp"
#include "key/zelto_key_v6.hpp"

namespace {

namespace fs = std::filesystem;

// ---- Scoring -------------------------------------------------------------------

enum class Outcome { exact, fifth, relative, parallel, other, none };
// Sets the order in which print_tally lists the error types. Exact is in the array too, but the
// loop there skips it because the row already opens with it.
constexpr Outcome kOutcomes[] = {Outcome::exact, Outcome::fifth, Outcome::relative,
                                 Outcome::parallel, Outcome::other, Outcome::none};

const char* name_of(Outcome o) {
  switch (o) {
    case Outcome::exact: return "exact";
    case Outcome::fifth: return "fifth";
    case Outcome::relative: return "relative";
    case Outcome::parallel: return "parallel";
    case Outcome::other: return "other";
    case Outcome::none: return "no result";
  }
  // The switch has no default, so a compiler can warn when an enumerator is added; this return
  // covers a value outside the enum.
  return "";
}

// A wrong key and a missing result both fall into the default and score 0, so an estimator gains
// nothing by declining to answer.
double mirex_weight(Outcome o) {
  switch (o) {
    case Outcome::exact: return 1.0;
    case Outcome::fifth: return 0.5;
    case Outcome::relative: return 0.3;
    case Outcome::parallel: return 0.2;
    default: return 0.0;
  }
}

struct Code {
  int number;
  char letter;
};

// Splits off the last character as the letter and reads the rest as the number: "11B" gives 11 and
// 'B'. The code must be digits followed by one letter; std::stoi throws when no digits lead.
Code parse_code(const std::string& c) { return {std::stoi(c.substr(0, c.size() - 1)), c.back()}; }

// Tonic pitch class of a Camelot code.
int tonic_of(const std::string& code) {
  // The code is turned into a root name, and the position of that name in KEY_NAMES is the pitch
  // class. Both tables must therefore spell roots alike, otherwise the search ends at -1.
  const std::string_view root = camelot::CAMELOT_TO_OPENKEY.at(code);
  for (int pc = 0; pc < 12; ++pc) {
    if (zelto_key::KEY_NAMES[static_cast<std::size_t>(pc)] == root) return pc;
  }
  return -1;
}

// Classifies one estimate; the order of the tests matters, since the first match wins. With truth
// 8A (A minor), 9A is a fifth, 8B relative, 11B (A major) parallel and 3A other. The estimate is
// checked against the valid codes, but the truth from the manifest is parsed as it stands.
Outcome outcome(const std::string& truth, const std::optional<std::string>& estimate) {
  if (!estimate || !camelot::VALID_CAMELOT.contains(*estimate)) return Outcome::none;
  if (*estimate == truth) return Outcome::exact;
  const Code t = parse_code(truth);
  const Code e = parse_code(*estimate);
  // Neighbours on the wheel in the same mode are a fifth apart.
  if (t.letter == e.letter && (std::abs(t.number - e.number) == 1 || std::abs(t.number - e.number) == 11)) {
    // The difference of 11 closes the circle: 12A against 1A gives |12 - 1| = 11, and they are
    // neighbours just as 8A and 9A are.
    return Outcome::fifth;
  }
  // Equal codes have already returned as exact, so an equal number here means the other letter: 8A
  // against 8B.
  if (t.number == e.number) return Outcome::relative;
  if (tonic_of(truth) == tonic_of(*estimate)) return Outcome::parallel;
  return Outcome::other;
}

// Counts outcomes for one estimator over one subset of tracks. Tracks without a result raise n as
// well, so they lower both the accuracy and the weighted score.
struct Tally {
  std::map<Outcome, int> counts;
  int n = 0;
  void add(Outcome o) {
    ++counts[o];
    ++n;
  }
  int count(Outcome o) const {
    // Looks the outcome up with find because operator[] would insert a missing entry and could not
    // be used in a const method.
    auto it = counts.find(o);
    return it == counts.end() ? 0 : it->second;
  }
  // Weighted mean over the tally. Ten tracks with 7 exact, 1 fifth, 1 relative and 1 other give (7
  // + 0.5 + 0.3 + 0) / 10 = 0.78; an empty tally gives 0 instead of dividing by zero.
  double mirex() const {
    double s = 0.0;
    for (const auto& [o, c] : counts) s += mirex_weight(o) * c;
    return n > 0 ? s / n : 0.0;
  }
};

// ---- Accuracy --------------------------------------------------------------------

struct Track {
  fs::path file;
  std::string camelot;
  double seconds = 0.0;
  bool drums = false;
  std::string description;
};

// The results for one track. An empty optional is scored as "no result"; v6_error keeps the reason
// when the network could not run, so that case can be reported apart from a run that found no key.
struct Estimates {
  std::optional<std::string> v4;
  std::optional<std::string> v4_excerpts;
  std::optional<std::string> v6;
  std::string v6_error;
};

std::vector<Track> read_manifest(const fs::path& manifest) {
  std::ifstream in(manifest);
  if (!in) throw std::runtime_error("cannot read " + manifest.string());
  std::vector<Track> tracks;
  std::string line;
  // The first line is dropped unread, so a manifest without a header would lose its first track.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    // Splitting with getline yields no column after a final tab, so a line whose description is
    // empty has four columns and is rejected. Columns past the fifth are ignored.
    if (cols.size() < 5) throw std::runtime_error("bad manifest line: " + line);
    Track t;
    // File names are taken relative to the manifest's folder, not the working directory; an
    // absolute path in the column replaces that folder.
    t.file = manifest.parent_path() / cols[0];
    t.camelot = cols[1];
    t.seconds = std::stod(cols[2]);
    // Exactly "1" means drums; other text, such as "true" or "yes", counts as without.
    t.drums = cols[3] == "1";
    t.description = cols[4];
    tracks.push_back(std::move(t));
  }
  return tracks;
}

// Runs the estimators on one track; several worker threads call it at once on different tracks. An
// unavailable network is recorded and does not stop the v4 estimates that follow.
Estimates estimate(const Track& t, bool v6_only) {
  Estimates e;
  try {
    if (auto r = zelto_key_v6::compute_zelto_key_v6(t.file)) e.v6 = r->camelot;
  } catch (const zelto_key_v6::KeyV6Unavailable& ex) {
    e.v6_error = ex.kind();
  }
  // Returning here also saves both v4 decodes, not just their key estimation.
  if (v6_only) return e;
  const pcmgate::MonoAudio audio = pcmgate::load_audio(t.file);
  if (auto r = zelto_key::compute_zelto_key(audio.samples, audio.sample_rate)) e.v4 = r->camelot;
  if (auto segs = pcmgate::load_key_segments(t.file)) {
    if (auto r = zelto_key::compute_zelto_key_multisegment(segs->segments, segs->sample_rate)) e.v4_excerpts = r->camelot;
  }
  return e;
}

void print_tally(const char* label, const Tally& t) {
  // A subset can be empty, for example when no track has drums; returning early keeps the
  // percentages below from dividing by zero.
  if (t.n == 0) {
    std::printf("  %-22s no tracks\n", label);
    return;
  }
  const int exact = t.count(Outcome::exact);
  std::printf("  %-22s exact %3d/%d = %5.1f%%   MIREX %.4f   |", label, exact, t.n, 100.0 * exact / t.n, t.mirex());
  for (Outcome o : kOutcomes) {
    if (o != Outcome::exact) std::printf(" %s %d", name_of(o), t.count(o));
  }
  std::printf("  relative %.1f%%\n", 100.0 * t.count(Outcome::relative) / t.n);
}

// Works in two phases: the pool fills results, then, after the join, this thread alone tallies and
// prints them. Every table comes from the same results, so no track is estimated again for a
// subset.
int accuracy(const fs::path& manifest, int threads, bool verbose, bool v6_only, const std::string& label) {
  const std::vector<Track> tracks = read_manifest(manifest);
  // Sized in full before the threads start: each worker writes only the slot of the index it
  // claimed, so no lock is needed. Growing the vector while they run would break that.
  std::vector<Estimates> results(tracks.size());
  std::atomic<std::size_t> next{0};
  std::mutex print_mutex;
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back([&] {
      // next++ hands out each index once, so a worker that gets short tracks simply takes more of
      // them. Each worker stops at its first index past the end.
      for (std::size_t i = next++; i < tracks.size(); i = next++) {
        results[i] = estimate(tracks[i], v6_only);
        if (verbose) {
          // Rows appear in the order tracks finish, not in manifest order; the lock lets one
          // worker print at a time.
          std::lock_guard lock(print_mutex);
          std::printf("%-28s truth %-4s v4 %-4s excerpts %-4s v6 %-4s %s %s\n", tracks[i].file.filename().c_str(),
                      tracks[i].camelot.c_str(), results[i].v4.value_or("-").c_str(),
                      results[i].v4_excerpts.value_or("-").c_str(), results[i].v6.value_or("-").c_str(),
                      results[i].v6_error.c_str(), tracks[i].description.c_str());
        }
      }
    });
  }
  // The workers hold references to this function's locals, and results is complete only once all
  // of them have ended.
  for (auto& t : pool) t.join();

  // One printed row: its label and a pointer to the Estimates member it scores, so the same tally
  // loop serves all estimators. The label is borrowed, which is why v6_label below has to outlive
  // rows.
  struct Row {
    const char* label;
    std::optional<std::string> Estimates::*field;
  };
  const std::string v6_label = label.empty() ? "v6 (network)" : label;
  std::vector<Row> rows = {{v6_label.c_str(), &Estimates::v6}};
  if (!v6_only) {
    rows.push_back({"v4 (90 s decode)", &Estimates::v4});
    rows.push_back({"v4 (key excerpts)", &Estimates::v4_excerpts});
  }
  int with_drums = 0;
  std::map<std::string, int> per_key;
  for (const auto& t : tracks) {
    with_drums += t.drums ? 1 : 0;
    ++per_key[t.camelot];
  }
  std::printf("Held-out set: %zu tracks, %zu keys, %d with drums, %.0f-%.0f s\n", tracks.size(), per_key.size(),
              with_drums,
              std::min_element(tracks.begin(), tracks.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; })->seconds,
              std::max_element(tracks.begin(), tracks.end(), [](auto& a, auto& b) { return a.seconds < b.seconds; })->seconds);
  for (const char* subset : {"all tracks", "with drums", "without drums"}) {
    std::printf("%s:\n", subset);
    for (const auto& row : rows) {
      Tally tally;
      for (std::size_t i = 0; i < tracks.size(); ++i) {
        // The conversion to std::string makes this a comparison of text; comparing the bare
        // pointers would test addresses.
        if (std::string(subset) == "with drums" && !tracks[i].drums) continue;
        if (std::string(subset) == "without drums" && tracks[i].drums) continue;
        tally.add(outcome(tracks[i].camelot, results[i].*(row.field)));
      }
      print_tally(row.label, tally);
    }
  }
  // Groups failures by kind, so that a network which could not be loaded is not mistaken for one
  // that detects badly.
  std::map<std::string, int> errors;
  for (const auto& r : results) {
    if (!r.v6_error.empty()) ++errors[r.v6_error];
  }
  for (const auto& [kind, n] : errors) std::printf("v6 unavailable (%s): %d tracks\n", kind.c_str(), n);
  return 0;
}

// ---- Performance -----------------------------------------------------------------

double cpu_seconds(int who) {
  // Seconds and microseconds are summed separately and then joined: user 1.7 s and system 0.5 s
  // give 1 + 1,200,000 / 1e6 = 2.2 s. With RUSAGE_CHILDREN the kernel counts only children that
  // have ended and been waited for.
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kb() {
  rusage u{};
  // ru_maxrss is a high-water mark in kilobytes on Linux that does not fall when memory is freed,
  // so operations sharing a process would hide each other's peaks. RUSAGE_SELF leaves the memory
  // of child processes out.
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// One measured operation in this process; prints "cpu wall peak_kb [extra]".
int measure(const std::string& what, const fs::path& file) {
  // The peak before any work, printed as the baseline that the program itself accounts for.
  const long start_rss = peak_rss_kb();
  const auto t0 = std::chrono::steady_clock::now();
  std::string extra;
  std::string warm;
  if (what == "v4") {
    const auto audio = pcmgate::load_audio(file);
    const auto r = zelto_key::compute_zelto_key(audio.samples, audio.sample_rate);
    // The "-" keeps a field in this place when no key was found; without it, perf would read the
    // first warm timing of v6 as the key.
    extra = r ? r->camelot : "-";
  } else if (what == "v4-excerpts") {
    const auto segs = pcmgate::load_key_segments(file);
    const auto r = segs ? zelto_key::compute_zelto_key_multisegment(segs->segments, segs->sample_rate) : std::nullopt;
    extra = r ? r->camelot : "-";
  } else if (what == "v6-decode") {
    // Decoding alone, without the network; perf subtracts its peak from that of v6.
    extra = std::to_string(zelto_key_v6::decode_full_track(file).size());
  } else if (what == "v6") {
    const auto r = zelto_key_v6::compute_zelto_key_v6(file);
    extra = r ? r->camelot : "-";
  } else {
    std::fprintf(stderr, "unknown operation %s\n", what.c_str());
    return 2;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // CPU time counts from the start of the process, whereas wall counts from t0, so start-up shows
  // in the first figure and not in the second.
  const double cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
  if (what == "v6") {
    // A second track in the same process reuses the session.
    const auto t1 = std::chrono::steady_clock::now();
    zelto_key_v6::compute_zelto_key_v6(file);
    // The counters are cumulative, so subtracting the total taken after the first run leaves the
    // cost of the second alone.
    const double cpu_second = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu;
    const double wall_second = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    warm = " " + textfmt::format_double(cpu_second) + " " + textfmt::format_double(wall_second);
  }
  // The order of the fields is a contract with the extraction in perf: CPU, wall, peak, starting
  // peak, extra, then for v6 the warm CPU and wall. Extra must contain no space. The peak is read
  // here, so for v6 it covers both runs.
  std::printf("%s %s %ld %ld %s%s\n", textfmt::format_double(cpu).c_str(), textfmt::format_double(wall).c_str(),
              peak_rss_kb(), start_rss, extra.c_str(), warm.c_str());
  return 0;
}

// Sorts its own copy, leaving the caller's order alone. An even count averages the middle pair:
// {1, 2, 4, 10} gives 3. The input must not be empty; main ensures at least one repeat.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

int perf(const fs::path& self, const fs::path& file, int repeats) {
  const auto duration = pcmgate::stream_length_seconds(file);
  if (!duration) throw std::runtime_error("no stream length for " + file.string());
  // Divisor for the CPU cost per minute: 2 s of CPU on a 240 s track is 2 / 4 = 0.5 s per minute.
  const double minutes = *duration / 60.0;
  std::printf("Track: %s, %.1f s; %d runs per operation, each in a fresh process; medians\n",
              file.filename().c_str(), *duration, repeats);
  std::map<std::string, double> peaks;
  for (const std::string what : {"v4", "v4-excerpts", "v6-decode", "v6"}) {
    std::vector<double> cpu, wall, peak, base, cpu2, wall2;
    // Overwritten by each repeat, so the line printed shows the value of the last run, while the
    // timings are medians.
    std::string key;
    for (int i = 0; i < repeats; ++i) {
      const auto r = subprocess::run({self.string(), "measure", what, file.string()});
      // One failed run ends the whole comparison, since a median over fewer runs would not match
      // the heading.
      if (r.exit_code != 0) throw std::runtime_error("measure " + what + " failed: " + r.err);
      std::istringstream in(r.out);
      // c2 and w2 stay 0 for operations without a warm run; those zeros are stored but printed for
      // v6 alone.
      double c, w, c2 = 0, w2 = 0;
      long p, b;
      in >> c >> w >> p >> b >> key;
      if (what == "v6") in >> c2 >> w2;
      cpu.push_back(c);
      wall.push_back(w);
      peak.push_back(static_cast<double>(p) / 1024.0);
      base.push_back(static_cast<double>(b) / 1024.0);
      cpu2.push_back(c2);
      wall2.push_back(w2);
    }
    peaks[what] = median(peak);
    std::printf("  %-12s CPU %.3f s (%.3f s per minute of audio), wall %.3f s, peak RSS %.1f MB (%.1f MB at start)",
                what.c_str(), median(cpu), median(cpu) / minutes, median(wall), median(peak), median(base));
    if (what == "v6") {
      std::printf("\n  %-12s CPU %.3f s (%.3f s per minute of audio), wall %.3f s: second track, session reused",
                  "v6 (warm)", median(cpu2), median(cpu2) / minutes, median(wall2));
    }
    std::printf("%s%s\n", key.empty() ? "" : "  key ", key.c_str());
  }
  // A difference of two medians from separate processes, so it needs both operations to have run
  // in the loop above.
  std::printf("  v6 peak memory beyond its decode: %.1f MB (v6 %.1f MB - decode only %.1f MB)\n",
              peaks["v6"] - peaks["v6-decode"], peaks["v6"], peaks["v6-decode"]);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: key accuracy <manifest.tsv> [--threads N] [--verbose] [--v6-only] [--label TEXT]\n"
               "       key perf <file> [--repeats N]\n"
               "       key measure <v4|v4-excerpts|v6|v6-decode> <file>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Each command needs at least its name and one argument, so args[1] is valid in all the branches
  // below.
  if (args.size() < 2) return usage();
  try {
    if (args[0] == "accuracy") {
      int threads = 4;
      bool verbose = false;
      bool v6_only = false;
      std::string label;
      for (std::size_t i = 2; i < args.size(); ++i) {
        // ++i consumes the value, so it is not read as an option itself. An option missing its
        // value at the end of the line is ignored, as are unknown words.
        if (args[i] == "--threads" && i + 1 < args.size()) threads = std::stoi(args[++i]);
        if (args[i] == "--label" && i + 1 < args.size()) label = args[++i];
        if (args[i] == "--verbose") verbose = true;
        if (args[i] == "--v6-only") v6_only = true;
      }
      // With zero threads no worker would start and every track would score as "no result", hence
      // the minimum of 1.
      return accuracy(args[1], std::max(1, threads), verbose, v6_only, label);
    }
    if (args[0] == "perf") {
      int repeats = 3;
      for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--repeats" && i + 1 < args.size()) repeats = std::stoi(args[++i]);
      }
      // Resolving the link gives the path of the running binary, so the children are this same
      // program whatever the working directory or PATH.
      return perf(fs::canonical("/proc/self/exe"), args[1], std::max(1, repeats));
    }
    if (args[0] == "measure" && args.size() == 3) return measure(args[1], args[2]);
  } catch (const std::exception& e) {
    // In a measure child this text goes to stderr, which perf quotes in its own error; the exit
    // status 1 differs from the 2 of a usage mistake.
    std::fprintf(stderr, "key: %s\n", e.what());
    return 1;
  }
  return usage();
}
