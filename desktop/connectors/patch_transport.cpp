#include "connectors/patch_transport.hpp"

#include "connectors/connector_http.hpp"

namespace patch_transport {

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ManifestReply HttpPatchTransport::fetch_patch_manifest(const patch_ids::PatchTarget& target) {
  connector_http::Request r;
  r.url = connector_http::settings().base_url + std::string(kManifestPath) + "?app_version=" +
          form_encode(target.app_version) + "&platform=" + form_encode(target.platform) +
          "&arch=" + form_encode(target.arch);
  r.headers = {"Accept: application/json"};
  r.total_timeout = limits_.manifest_total;
  r.connect_timeout = limits_.connect;
  r.stall_timeout = limits_.stall;
  r.body_limit = kMaxManifestBytes;
  r.read_from = r.read_to = 200;
  const auto result = connector_http::get(r);
  if (!result.reply)
    return result.failure == connector_http::Failure::too_large ? ManifestFailure::too_large : ManifestFailure::unreachable;
  if (result.reply->status == 204) return NoPatch{};
  if (result.reply->status != 200) return ManifestFailure::unreachable;
  try {
    return nlohmann::json::parse(result.reply->body);
  } catch (const std::exception&) {
    return ManifestFailure::invalid_json;
  }
}

DownloadReply HttpPatchTransport::download_patch_file(const std::string& service_path, std::size_t limit) {
  connector_http::Request r;
  r.url = connector_http::settings().base_url + service_path;
  r.total_timeout = limits_.download_total;
  r.connect_timeout = limits_.connect;
  r.stall_timeout = limits_.stall;
  r.body_limit = limit;
  r.read_from = r.read_to = 200;
  auto result = connector_http::get(r);
  if (!result.reply)
    return result.failure == connector_http::Failure::too_large ? DownloadFailure::too_large : DownloadFailure::unreachable;
  if (result.reply->status != 200) return DownloadFailure::bad_status;
  return std::move(result.reply->body);
}

}  // namespace patch_transport
