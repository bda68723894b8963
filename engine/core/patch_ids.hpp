// Connector patch identifiers and the build's patch target. A patch id names
// the build a patch was made for: "<seq>-<arch>-<platform>-<app version>",
// for example 12-x86_64-macos-2.6.0. The desktop program and the engine
// both test an id, a manifest or a descriptor against the running build's
// target before they trust it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace patch_ids {

inline constexpr std::size_t kMaxPatchIdBytes = 64;
inline constexpr std::size_t kMaxVersionBytes = 32;
inline constexpr std::size_t kMaxSeqDigits = 6;

// The program's configured version (the application configuration's field).
std::string_view build_app_version();

// The parsed id; `app_version` points into the parsed text.
struct PatchId {
  std::uint64_t seq = 0;
  std::string_view arch;
  std::string_view platform;
  std::string_view app_version;
};

struct PatchTarget {
  std::string app_version;
  std::string platform;  // "macos" or "windows"
  std::string arch;      // "x86_64" or "aarch64": the processor the build is for
};

std::optional<PatchId> parse_patch_id(std::string_view text);
bool parse_version_triplet(std::string_view text);

// The target of a build of `app_version`; none when the version is not a
// plain three-part version.
std::optional<PatchTarget> patch_target_for(std::string_view app_version);
// The running build's target (this build's version, platform and processor).
std::optional<PatchTarget> build_patch_target();

struct TargetMatch {
  bool matches = false;
  std::uint64_t seq = 0;  // the id's number (0 when it does not parse)
};
TargetMatch patch_id_matches_target(std::string_view id, const PatchTarget& target);

}  // namespace patch_ids
