/*
 * Takes a patch id apart and compares its processor, platform and version with a target. An id is
 * accepted only when each part passes its own check, and the comparison starts from that parse, so
 * malformed text cannot match. The target's version goes through the same triplet check. Versions
 * are compared as text: 01.2.3 is valid but does not equal 1.2.3.
 */
#include "core/patch_ids.hpp"

#include "core/platform.hpp"

namespace patch_ids {
namespace {

// Empty text fails, which is what refuses a version with a missing piece, such as 1..3 or a
// trailing dot.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view build_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

}  // namespace

bool parse_version_triplet(std::string_view text) {
  if (text.size() > kMaxVersionBytes) return false;
  int pieces = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(piece)) return false;
    ++pieces;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces == 3;
}

std::optional<PatchId> parse_patch_id(std::string_view text) {
  if (text.size() > kMaxPatchIdBytes) return std::nullopt;
  std::string_view parts[3];
  std::string_view rest = text;
  // Only the first three dashes separate parts. Later ones stay in `rest`, so 1.2.3-beta fails the
  // version check on its piece "3-beta".
  for (auto& part : parts) {
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    part = rest.substr(0, dash);
    rest = rest.substr(dash + 1);
  }
  const std::string_view seq = parts[0], arch = parts[1], platform = parts[2];
  if (platform != "macos" && platform != "windows") return std::nullopt;
  if (arch != "x86_64" && arch != "aarch64") return std::nullopt;
  // A first digit of 1 to 9 rules out 0 and leading zeros, and the length limit keeps the number
  // built below under 1,000,000.
  if (seq.empty() || seq.size() > kMaxSeqDigits || seq[0] < '1' || seq[0] > '9' || !all_digits(seq)) return std::nullopt;
  if (!parse_version_triplet(rest)) return std::nullopt;
  PatchId id;
  for (char c : seq) id.seq = id.seq * 10 + static_cast<unsigned>(c - '0');
  // These are views into `text`, so the caller must keep that text alive while it uses the result.
  id.arch = arch;
  id.platform = platform;
  id.app_version = rest;
  return id;
}

std::optional<PatchTarget> patch_target_for(std::string_view app_version) {
  if (!parse_version_triplet(app_version)) return std::nullopt;
  return PatchTarget{std::string(app_version), platform::is_windows() ? "windows" : "macos", std::string(build_arch())};
}

#ifndef ZELTO_APP_VERSION
#define ZELTO_APP_VERSION "0.0.0"
#endif

std::string_view build_app_version() { return ZELTO_APP_VERSION; }

std::optional<PatchTarget> build_patch_target() { return patch_target_for(build_app_version()); }

TargetMatch patch_id_matches_target(std::string_view id, const PatchTarget& target) {
  const auto parsed = parse_patch_id(id);
  if (!parsed) return {};
  return {parsed->app_version == target.app_version && parsed->platform == target.platform && parsed->arch == target.arch,
          parsed->seq};
}

}  // namespace patch_ids
