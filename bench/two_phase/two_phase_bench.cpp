// The two-phase analysis on its two costs.
//
// Phase A: 20,000 tracks under a temporary HOME, each a file of its own (hard
// links of one tagged MP3), BPM and key from a Serato library of the same
// 20,000 rows (exact paths), energy from the files' tags; connector plans
// made by the connector layer as the command line makes them. Reports the
// median wall time of the manifest over the runs, the decoder runs it caused
// (every decoder start is counted by a wrapper put first on PATH) and the
// manifest's own counters. Targets: under 5 s, no decode.
//
// Phase B: a 5-minute track (clicks at 124 BPM over pink noise, MP3), all
// three fields holes, BPM, key and energy asked for. Reports the decoder runs
// per track and the CPU seconds per track (this process and the decoder
// children), median over the runs. Targets: exactly 1 decode, under 2.5 s.
//
// Usage: two_phase [tracks] [runs]   (default 20000 3)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "analysis/analyze_phases.hpp"
#include "connectors/deckbridge.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/library_fixtures.hpp"
#include "testutil/tag_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using analyze::Record;

const char* const kKeys[] = {"1A", "2A", "3A", "4A", "5A", "6A", "7A", "8A", "9A", "10A", "11A", "12A",
                             "1B", "2B", "3B", "4B", "5B", "6B", "7B", "8B", "9B", "10B", "11B", "12B"};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9 + children.ru_utime.tv_sec +
         children.ru_utime.tv_usec / 1e6 + children.ru_stime.tv_sec + children.ru_stime.tv_usec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string fmt(double x) { return textfmt::format_double(textfmt::round_to(x, 3)); }


analyze::ConnectorPlan serato_plan(const std::vector<std::string>& paths) {
  analyze::ConnectorPlan plan;
  plan.brand = "serato";
  plan.status = deckbridge::connector_status("serato", paths);
  deckbridge::SeratoAdapter adapter;
  const auto lease = adapter.discover();
  plan.adapter = adapter;
  if (lease) {
    plan.lease = *lease;
    const auto rev = deckbridge::connector_revision_for_lease(*lease);
    plan.revision = Record{{"schema", rev.schema}, {"store_id", rev.store_id}, {"catalog_revision", rev.catalog_revision}};
  }
  return plan;
}

void phase_a(int tracks, int runs) {
  audio_fixtures::TempDir home;
  audio_fixtures::ScopedEnv home_env("HOME", home.path().string());
  const fs::path music = home.path() / "Music";
  const fs::path lib = home.path() / "Library/Application Support/Serato/Library";
  fs::create_directories(music);
  fs::create_directories(lib);
  const fs::path tagged = home.file("tagged.mp3");
  fs::copy_file(audio_fixtures::make_audio(audio_fixtures::Container::mp3, audio_fixtures::sine(440.0, 1.0)), tagged);
  tagfixtures::edit_id3v2(tagged, [](TagLib::ID3v2::Tag& tag) { tagfixtures::add_user_text(tag, "Energy Level", "7"); });

  std::vector<std::string> paths;
  std::string sql = "CREATE TABLE asset(file_path, bpm, key, file_size);";
  const auto size = fs::file_size(tagged);
  for (int i = 0; i < tracks; ++i) {
    const fs::path p = music / ("Artist " + std::to_string(i) + " - Title.mp3");
    fs::create_hard_link(tagged, p);
    paths.push_back(p.string());
    sql += std::string(i % 500 == 0 ? ";INSERT INTO asset VALUES " : ",") + "('" + p.string() + "', " +
           std::to_string(100 + i % 60) + "." + std::to_string(i % 10) + ", '" + kKeys[i % 24] + "', " +
           std::to_string(size) + ")";
  }
  sql.erase(sql.find(";INSERT"), 1);  // the first INSERT follows the CREATE's own ';'
  library_fixtures::make_sqlite(lib / "master.sqlite", sql + ";");

  Record request = Record::object();
  request["inventory"] = Record::array();
  for (const auto& p : paths) {
    request["inventory"].push_back(Record{{"path", p}, {"size_bytes", size}, {"mtime_ns", 1}});
  }
  request["policy"] = Record{{"bpm_source", "serato"}, {"key_source", "serato"}, {"energy_source", "mixedinkey"}};

  audio_fixtures::DecoderRunCounter decoder;
  std::vector<double> times;
  Record last;
  std::vector<double> tag_times;
  for (int r = 0; r < runs; ++r) {
    analyze::ConnectorPlans plans{{"serato", serato_plan(paths)}};
    // The default tag reader, timed.
    double tag_seconds = 0.0;
    const analyze::TagReader timed_tags = [&](const std::string& path, bool include_duration) {
      const auto t = Clock::now();
      auto snapshot = tagscope::read_tag_snapshot(path, {include_duration});
      tag_seconds += std::chrono::duration<double>(Clock::now() - t).count();
      return snapshot;
    };
    const auto t0 = Clock::now();
    last = analyze::prepare_phase_a(request, plans, timed_tags);
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    tag_times.push_back(tag_seconds);
  }
  std::int64_t resolved = 0, holes = 0;
  for (const Record& t : last["tracks"]) {
    for (const auto& [name, f] : t["fields"].items()) (f["state"] == "resolved" ? resolved : holes) += 1;
  }
  const Record& m = last["metrics"];
  std::printf("phase A: %d tracks, median %s s over %d runs (target < 5 s: %s), decoder runs %d (target 0: %s)\n",
              tracks, fmt(median(times)).c_str(), runs, median(times) < 5.0 ? "met" : "MISSED", decoder.runs(),
              decoder.runs() == 0 ? "met" : "MISSED");
  std::printf("phase A: of which tag reads %s s (median)\n", fmt(median(tag_times)).c_str());
  std::printf("phase A: fields resolved %lld, holes %lld, library loads %s, lookups %s, tag reads %s, pcmgates %s\n",
              static_cast<long long>(resolved), static_cast<long long>(holes),
              m["connector_full_loads"]["serato"].dump().c_str(), m["connector_lookups"]["serato"].dump().c_str(),
              m["tag_snapshot_reads"].dump().c_str(), m["pcmgates"].dump().c_str());
}

void phase_b(int runs) {
  const fs::path track = audio_fixtures::make_audio(
      audio_fixtures::Container::mp3,
      audio_fixtures::expression("0.6*exp(-40*mod(t,60/124))*sin(2*PI*880*t)+0.05*sin(2*PI*220*t)", 300.0));
  audio_fixtures::DecoderRunCounter decoder;
  const Record hole = Record{{"state", "hole"}, {"reason", "audio_required"}, {"selected_source", "audio"}};
  const Record prepared = Record{{"path", track.string()}, {"title", "track"}, {"is_extended", false},
                                 {"identity", Record::object()},
                                 {"fields", Record{{"bpm", hole}, {"key", hole}, {"energy", hole}}},
                                 {"fallback_candidates", Record::object()}, {"matches", Record::object()}};
  const analyze::PreparedWorkItem item{0, prepared, {"bpm", "key", "energy"}};
  std::vector<double> cpu;
  Record last;
  for (int r = 0; r < runs; ++r) {
    const double c0 = cpu_seconds();
    last = analyze::analyze_prepared_track(item);
    cpu.push_back(cpu_seconds() - c0);
  }
  const double per_track_decodes = static_cast<double>(decoder.runs()) / runs;
  std::printf("phase B: 5-minute track, decoder runs per track %s (target 1: %s), CPU per track median %s s "
              "over %d runs (target < 2.5 s: %s)\n",
              fmt(per_track_decodes).c_str(), per_track_decodes == 1.0 ? "met" : "MISSED", fmt(median(cpu)).c_str(),
              runs, median(cpu) < 2.5 ? "met" : "MISSED");
  std::printf("phase B: bpm %s, camelot %s, energy %s, remaining holes %s\n", last.value("bpm", Record()).dump().c_str(),
              last.value("camelot", Record()).dump().c_str(), last.value("energy", Record()).dump().c_str(),
              last.value("remaining_holes", Record::array()).dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int tracks = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  phase_a(tracks, runs);
  phase_b(runs);
  return 0;
}
