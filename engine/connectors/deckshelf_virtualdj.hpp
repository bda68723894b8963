// VirtualDJ's libraries: the `database.xml` files in the home folders and at
// the root of each local drive or volume, streamed with expat into records
// (one song held at a time), and a readiness count that proves every file
// well-formed to its end.
//
// The files are outside input: no DTD or external entity is loaded, entity
// expansion is bounded by expat's amplification guard, and a parse failure
// is deckbridge::StoreXmlError.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf.hpp"

namespace deckshelf {

inline constexpr auto kMountTableTimeout = std::chrono::seconds(5);
inline constexpr const char* kMountProgram = "/sbin/mount";
inline constexpr unsigned kDriveFixed = 3;  // GetDriveTypeW: DRIVE_FIXED

// Entity expansion guard: output may grow at most this factor over input once
// it passes the activation threshold (bytes).
inline constexpr float kXmlMaxAmplification = 100.0f;
inline constexpr unsigned long long kXmlAmplificationThreshold = 1ull << 20;
// Bytes read per parser call; grown fourfold up to the maximum while a token is unfinished.
inline constexpr std::size_t kXmlReadChunk = 1 << 16;
inline constexpr std::size_t kXmlMaxReadChunk = 1 << 26;

// The two Windows drive functions, injectable; empty on this host (no kernel32).
struct Kernel32 {
  std::function<std::uint32_t()> GetLogicalDrives;
  std::function<unsigned(const std::string& root)> GetDriveTypeW;
};

// Home candidates in order, plus the database on the given file's drive or volume.
std::vector<fs::path> _virtualdj_database_candidates(const std::optional<std::string>& file_path = std::nullopt);

// Roots of the local fixed drives (Windows) or local volumes under /Volumes
// (macOS). Never fails: any error gives no roots.
std::vector<fs::path> _virtualdj_volume_roots(const std::optional<std::string>& platform = std::nullopt,
                                              const std::optional<Kernel32>& kernel32 = std::nullopt,
                                              const std::optional<std::string>& mount_output = std::nullopt);

// The output of /sbin/mount (5 s limit). Throws on a missing program, a
// time-out or a failing exit status.
std::string _mount_table();

// The existing databases, each once, in candidate order.
std::vector<fs::path> discover_virtualdj_stores(
    const std::vector<std::string>& file_paths = {},
    const std::optional<std::vector<fs::path>>& candidates = std::nullopt,
    const std::optional<std::vector<fs::path>>& volume_roots = std::nullopt);

// Records of one database, in document order of the songs.
std::vector<deckbridge::ConnectorRecord> load_virtualdj_records(const fs::path& xml_path);

// (songs with a usable location over all databases, whether any song was seen).
std::pair<std::int64_t, bool> probe_virtualdj_readiness(const std::vector<fs::path>& store_paths);

}  // namespace deckshelf
