// The desktop program's record of one analysed track, as stored in the
// analysis cache's summary table and delivered to the front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/rhythm_records.hpp"

namespace track_summary {

struct TrackSummary {
  std::string path;
  std::string title;
  double bpm = 0;
  std::string camelot;
  std::string key;
  std::optional<double> energy;
  std::string bpm_source;
  std::string key_source;
  bool conflict = false;
  bool is_extended = false;
  std::optional<double> first_beat;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  // The modification time in nanoseconds: with `size`, the file's identity,
  // by which the page tells that a file changed under a correction.
  std::int64_t mtime_ns = 0;
  bool trust_tags = false;
  std::string source_policy;
  std::optional<std::string> energy_src;
  std::optional<double> bpm_alt;
  std::optional<std::string> camelot_alt;
  std::optional<double> bpm_conf;
  std::optional<double> key_conf;
  std::optional<double> energy_conf;
  std::optional<std::vector<double>> energy_profile;
  std::optional<rhythm_records::RhythmAnalysis> rhythm;
  std::optional<nlohmann::json> categorical;
  std::optional<std::pair<double, double>> tempo_change;
  std::int64_t bpm_ver = 0;
  std::int64_t key_ver = 0;
  std::int64_t energy_ver = 0;
  // The file the path leads to, links followed ("<device>:<inode>", as the
  // duplicate grouping names it): every name of one file (a link, a hard
  // link) has the same, so that what the DJ sets for the file (a corrected
  // tempo) follows it under any name a set gives it. Read when the record is
  // made, never stored.
  std::optional<std::string> file_id;
};

// The file identity text of a path's status.
std::string file_id_of(const struct ::stat& st);

// All 30 members, absent ones and non-finite floats as null.
nlohmann::ordered_json track_summary_json(const TrackSummary& record);
nlohmann::ordered_json track_summaries_json(const std::vector<TrackSummary>& records);

}  // namespace track_summary
