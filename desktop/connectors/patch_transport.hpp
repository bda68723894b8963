// What the patch check needs of the maker's service: the patch manifest for
// the build's target (GET /connectors/patch?app_version=..&platform=..&arch=..)
// and the bytes of a file by its service path (the archive and its
// signature). Each request builds its own client, follows no redirect, and
// reads its body into memory under a hard limit; every failure is one of a
// few kinds that the check turns into outcome codes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/patch_ids.hpp"

namespace patch_transport {

inline constexpr std::size_t kMaxManifestBytes = 16384;
inline constexpr int kManifestTimeoutSeconds = 10;
inline constexpr int kDownloadTimeoutSeconds = 60;
inline constexpr int kConnectTimeoutSeconds = 10;
inline constexpr int kStallTimeoutSeconds = 10;  // no byte for this long ends a request
inline constexpr std::string_view kManifestPath = "/connectors/patch";

enum class ManifestFailure { unreachable, too_large, invalid_json };
enum class DownloadFailure { unreachable, too_large, bad_status };

struct NoPatch {};
// No patch (204), the parsed document of a 200 answer, or a failure.
using ManifestReply = std::variant<NoPatch, nlohmann::json, ManifestFailure>;
using DownloadReply = std::variant<std::string, DownloadFailure>;

class PatchTransport {
 public:
  virtual ~PatchTransport() = default;
  virtual ManifestReply fetch_patch_manifest(const patch_ids::PatchTarget& target) = 0;
  virtual DownloadReply download_patch_file(const std::string& service_path, std::size_t limit) = 0;
};

// The time limits of the requests (tests shorten them).
struct Limits {
  std::chrono::milliseconds manifest_total{std::chrono::seconds(kManifestTimeoutSeconds)};
  std::chrono::milliseconds download_total{std::chrono::seconds(kDownloadTimeoutSeconds)};
  std::chrono::milliseconds connect{std::chrono::seconds(kConnectTimeoutSeconds)};
  std::chrono::seconds stall{kStallTimeoutSeconds};
};

class HttpPatchTransport : public PatchTransport {
 public:
  explicit HttpPatchTransport(Limits limits = {}) : limits_(limits) {}
  ManifestReply fetch_patch_manifest(const patch_ids::PatchTarget& target) override;
  DownloadReply download_patch_file(const std::string& service_path, std::size_t limit) override;

 private:
  Limits limits_;
};

// application/x-www-form-urlencoded form of one value.
std::string form_encode(std::string_view value);

}  // namespace patch_transport
