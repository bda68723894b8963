// Reading and validating a prepared analysis manifest at the contract size
// limit: about 20,000 tracks in 32 MiB, each track shaped as phase A writes
// it (a tempo from a DJ library with its origin and dependencies, a key with
// a fallback candidate, an energy hole, path matches for two programs).
//
//   contracts --write FILE   writes the manifest (just under 32 MiB)
//   contracts --read FILE [runs]   reads and validates it `runs` times
//                            (default 5); prints the best and median time
//                            and the peak memory above the start, both as
//                            figures and as ratios to the targets (1 s and
//                            5x the file size); memory is that of the first
//                            read, as in the engine, which reads once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/contract_json.hpp"
#include "cli/contracts.hpp"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

std::string track(int i) {
  const std::string n = std::to_string(i);
  const std::string path = "/Users/dj/Music/Library/Artist " + std::to_string(i % 977) + "/Album " +
                           std::to_string(i % 131) + "/" + n + " - Track Title Number " + n + " (Extended Mix).mp3";
  const std::string size = std::to_string(4000000 + i * 37);
  const std::string mtime = std::to_string(1700000000000000000LL + i * 1000003LL);
  const double bpm = 90.0 + (i % 700) / 10.0;
  const int camelot = 1 + i % 12;
  return std::string("{\"path\":\"") + path + "\",\"title\":\"" + n + " - Track Title Number " + n +
         " (Extended Mix)\",\"is_extended\":true,\"identity\":{\"size_bytes\":" + size + ",\"mtime_ns\":" + mtime +
         "},\"fields\":{\"bpm\":{\"state\":\"resolved\",\"value\":" + std::to_string(bpm) +
         ",\"source\":\"serato\",\"version\":7,\"confidence\":0.92,\"first_beat\":0.118,"
         "\"origin\":{\"kind\":\"connector\",\"brand\":\"serato\",\"store_id\":\"serato-3f9a2c71\","
         "\"catalog_revision\":\"rev-9d1c4e2b7a\",\"match_policy\":1,\"dependencies\":[{\"kind\":\"file\",\"path\":\"" +
         path + ".overview\",\"size\":2048,\"mtime_ns\":" + mtime + "}]}},"
         "\"key\":{\"state\":\"resolved\",\"value\":\"" + std::to_string(camelot) + (i % 2 ? "A" : "B") +
         "\",\"source\":\"rekordbox\",\"version\":6,\"display\":\"Am\",\"alternate\":\"9A\","
         "\"origin\":{\"kind\":\"connector\",\"brand\":\"rekordbox\",\"store_id\":\"rekordbox-81be04\","
         "\"catalog_revision\":\"rev-44aa01\",\"match_policy\":1}},"
         "\"energy\":{\"state\":\"hole\",\"reason\":\"missing_metadata\",\"selected_source\":\"audio\"}},"
         "\"fallback_candidates\":{\"key\":{\"state\":\"resolved\",\"value\":\"8A\",\"source\":\"tag\",\"version\":6,"
         "\"origin\":{\"kind\":\"tag\"}}},"
         "\"matches\":{\"serato\":{\"kind\":\"exact\",\"reason\":\"path\",\"candidate_count\":1,\"corroborated_by\":[]},"
         "\"rekordbox\":{\"kind\":\"fallback\",\"reason\":\"basename_size\",\"candidate_count\":2,"
         "\"corroborated_by\":[\"size_bytes\"]}}}";
}

std::string inventory_entry(int i) {
  const std::string n = std::to_string(i);
  return "{\"path\":\"/Users/dj/Music/Library/Artist " + std::to_string(i % 977) + "/Album " +
         std::to_string(i % 131) + "/" + n + " - Track Title Number " + n + " (Extended Mix).mp3\",\"size_bytes\":" +
         std::to_string(4000000 + i * 37) + ",\"mtime_ns\":" + std::to_string(1700000000000000000LL + i * 1000003LL) +
         "}";
}

int write_manifest(const char* path) {
  const std::string head =
      "{\"schema\":\"zelto.prepared-analysis@1\",\"session_id\":\"session-1\",\"request_key\":\"request-1\","
      "\"created_at_unix_ms\":1765843200000,";
  const std::string tail =
      ",\"connectors\":{\"serato\":{\"status\":{\"schema\":\"zelto.connector-status@1\",\"brand\":\"serato\","
      "\"state\":\"ready\",\"code\":null,\"message\":null,\"capabilities\":{\"bpm\":true,\"key\":true,"
      "\"energy\":false,\"bpm_alt\":false},\"store\":{\"label\":\"master.sqlite\"},\"track_count\":20000,"
      "\"retryable\":false,\"warnings\":[],\"software_version\":\"3.2.1\"},\"store_id\":\"serato-3f9a2c71\","
      "\"catalog_revision\":\"rev-9d1c4e2b7a\"}},\"metrics\":{\"cache_field_hits\":{\"bpm\":0,\"key\":0,"
      "\"energy\":0},\"pcmgates\":0}}";
  // As many tracks as fit under the limit.
  std::string inventory, tracks;
  int count = 0;
  for (;;) {
    std::string entry = (count ? "," : "") + inventory_entry(count);
    std::string t = (count ? "," : "") + track(count);
    if (head.size() + tail.size() + inventory.size() + tracks.size() + entry.size() + t.size() + 32 >
        contract_json::MAX_CONTRACT_FILE_BYTES) {
      break;
    }
    inventory += entry;
    tracks += t;
    ++count;
  }
  std::ofstream out(path, std::ios::binary);
  out << head << "\"inventory\":[" << inventory << "],\"tracks\":[" << tracks << "]" << tail;
  out.close();
  std::printf("manifest: %d tracks, %zu bytes\n", count,
              head.size() + tail.size() + inventory.size() + tracks.size() + 28);
  return 0;
}

int read_manifest(const char* path, int runs) {
  const long base_kib = status_kib("VmRSS");
  std::vector<double> seconds;
  std::size_t tracks = 0;
  long peak_kib = 0;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const auto manifest = contracts::_read_contract(path, contracts::PREPARED_ANALYSIS_SCHEMA);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    tracks = manifest["tracks"].size();
    // Memory is taken from the first read, as the engine reads a manifest
    // once per process (later reads reuse heap the first one left behind).
    if (r == 0) peak_kib = status_kib("VmHWM");
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const double file_mib = static_cast<double>(in.tellg()) / (1024.0 * 1024.0);
  std::sort(seconds.begin(), seconds.end());
  const double best = seconds.front(), median = seconds[seconds.size() / 2];
  const double peak_mib = static_cast<double>(peak_kib - base_kib) / 1024.0;
  std::printf("read and validate %.1f MiB, %zu tracks, %d runs: best %.3f s, median %.3f s (target < 1 s: %s)\n",
              file_mib, tracks, runs, best, median, median < 1.0 ? "met" : "MISSED");
  std::printf("peak memory above start: %.1f MiB = %.2fx the file (target < 5x: %s)\n", peak_mib,
              peak_mib / file_mib, peak_mib / file_mib < 5.0 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--write") return write_manifest(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "--read") return read_manifest(argv[2], argc >= 4 ? std::atoi(argv[3]) : 5);
  std::fprintf(stderr, "usage: contracts --write FILE | --read FILE [runs]\n");
  return 2;
}
