// The engine's track commands: `scan` (list a folder's audio files),
// `waveform` (peaks of one file for the player), `danceability` (levels of
// many files), `holes` (fields that only audio could fill, without
// decoding) and `analyze` (a folder or explicit paths through the worker
// pool, one JSON line per track and a summary).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/zelto_cli.hpp"

namespace track_commands {

using json = nlohmann::ordered_json;

inline constexpr int MAX_WAVEFORM_POINTS = 4096;
inline constexpr int DEFAULT_WAVEFORM_POINTS = 1024;
inline constexpr double WAVEFORM_SILENCE_PEAK = 1e-06;  // peaks at or below: all zeros
inline constexpr int MAX_DANCEABILITY_THREADS = 4;

// ---- Folder listing --------------------------------------------------------------

// The extension of a file name: from its last dot, dot included; leading
// dots do not start one. Lower-cased (ASCII). Empty when there is none.
std::string lower_extension(const std::string& name);

// A folder text joined with a name: one separator between them.
std::string join_path(const std::string& folder, const std::string& name);

struct FolderEntry {
  std::string name;
  std::string path;
  std::string ext;
};

// The entries of one folder whose names have an audio extension (the
// folder's own entries: sub-folders are not entered), sorted by name in
// code-point order. A sub-folder with such a name is listed like a file;
// FIFOs, sockets and devices are not, since opening one may block a reader.
// Throws when the folder cannot be listed.
std::vector<FolderEntry> list_audio_files(const std::string& folder);

// ---- Commands ------------------------------------------------------------------------

std::optional<int> cmd_scan(const zelto_cli::Args& args);
std::optional<int> cmd_waveform(const zelto_cli::Args& args);
std::optional<int> cmd_danceability(const zelto_cli::Args& args);
std::optional<int> cmd_holes(const zelto_cli::Args& args);
std::optional<int> cmd_analyze(const zelto_cli::Args& args);

// The waveform record of one file: path, duration, sample_rate, points,
// mtime_ms, size, peaks. Throws on failure ("Audio no encontrado: <path>",
// the decoder's failure kind, the status read's error).
json extract_waveform_peaks(const std::string& path, long long points = DEFAULT_WAVEFORM_POINTS);

// The peaks of samples: `points` windows of ceil(n / points) samples (the
// last padded with zeros), each window's absolute maximum divided by the
// loudest, rounded to 4 decimals; all zeros for silence.
std::vector<double> waveform_peaks(const std::vector<float>& samples, int points);

// Danceability of one file: the level (two decimals are applied by the
// command), no value when the audio is too short or silent, or the code of
// the failure when the file could not be decoded or analysed.
struct DanceOutcome {
  std::optional<double> level;
  std::optional<std::string> failure;
};
DanceOutcome danceability_one(const std::string& path);

// Threads of the danceability command for a processor count (2 when unknown).
int danceability_threads(std::optional<long> cpus);

}  // namespace track_commands
