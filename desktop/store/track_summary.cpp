/*
 * Turns summary records into JSON for the front end. Each optional member goes through a null
 * fallback, so a record yields the same keys whatever it lacks, and the ordered JSON type keeps
 * them in the order of assignment. The list form applies the same conversion to each record in
 * turn.
 */
#include "store/track_summary.hpp"

namespace track_summary {

namespace {
using oj = nlohmann::ordered_json;
using rhythm_records::finite_or_null;

oj opt_float(const std::optional<double>& v) { return v ? finite_or_null(*v) : oj(nullptr); }
oj opt_text(const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); }
}  // namespace

oj track_summary_json(const TrackSummary& r) {
  oj o = oj::object();
  o["path"] = r.path;
  o["title"] = r.title;
  o["bpm"] = finite_or_null(r.bpm);
  o["camelot"] = r.camelot;
  o["key"] = r.key;
  o["energy"] = opt_float(r.energy);
  o["bpm_source"] = r.bpm_source;
  o["key_source"] = r.key_source;
  o["conflict"] = r.conflict;
  o["is_extended"] = r.is_extended;
  o["first_beat"] = opt_float(r.first_beat);
  o["mtime"] = r.mtime;
  o["size"] = r.size;
  o["trust_tags"] = r.trust_tags;
  o["source_policy"] = r.source_policy;
  o["energy_src"] = opt_text(r.energy_src);
  o["bpm_alt"] = opt_float(r.bpm_alt);
  o["camelot_alt"] = opt_text(r.camelot_alt);
  o["bpm_conf"] = opt_float(r.bpm_conf);
  o["key_conf"] = opt_float(r.key_conf);
  o["energy_conf"] = opt_float(r.energy_conf);
  if (r.energy_profile) {
    oj list = oj::array();
    // A non-finite entry becomes null in its place, so the list keeps its length and positions.
    for (double x : *r.energy_profile) list.push_back(finite_or_null(x));
    o["energy_profile"] = std::move(list);
  } else {
    o["energy_profile"] = nullptr;
  }
  o["rhythm"] = r.rhythm ? rhythm_records::rhythm_json(*r.rhythm) : oj(nullptr);
  o["categorical"] = r.categorical ? oj(*r.categorical) : oj(nullptr);
  if (r.tempo_change) {
    o["tempo_change"] = oj::array({finite_or_null(r.tempo_change->first), finite_or_null(r.tempo_change->second)});
  } else {
    o["tempo_change"] = nullptr;
  }
  o["bpm_ver"] = r.bpm_ver;
  o["key_ver"] = r.key_ver;
  o["energy_ver"] = r.energy_ver;
  o["file_id"] = opt_text(r.file_id);
  // Here the time is in nanoseconds, unlike the separate `mtime` member.
  o["identity"] = oj{{"size_bytes", r.size}, {"mtime_ns", r.mtime_ns}};
  return o;
}

// An inode number is unique only within its device, so both are needed: device 2049 and inode 131
// give "2049:131". The casts give one unsigned width whatever the platform's types.
std::string file_id_of(const struct ::stat& st) {
  return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" + std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

oj track_summaries_json(const std::vector<TrackSummary>& records) {
  // Starts as an array, so no records give [] and not null.
  oj list = oj::array();
  for (const auto& r : records) list.push_back(track_summary_json(r));
  return list;
}

}  // namespace track_summary
