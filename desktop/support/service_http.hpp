// JSON POST requests to the maker's back-end service (telemetry upload and
// feedback), over libcurl. The service's base address is a setting: the
// build's ZELTO_SERVICE_BASE_URL unless a caller passes another one (tests
// pass a loopback server). Plain HTTP is accepted only for loopback hosts, so
// the user's data never crosses a network unencrypted. Redirects are not
// followed and only HTTP(S) is spoken.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace service_http {

#ifndef ZELTO_SERVICE_BASE_URL
#define ZELTO_SERVICE_BASE_URL "https://service.zelto-key.invalid"
#endif
inline constexpr std::string_view kDefaultBaseUrl = ZELTO_SERVICE_BASE_URL;

struct Endpoint {
  std::string base_url = std::string(kDefaultBaseUrl);  // an origin without a trailing slash
};

struct Answer {
  int status = 0;
  std::string body;
};

// Thrown when no client can be made for the address (bad address, libcurl
// unavailable); what() is the client's message.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Initialises libcurl once per process; false when it cannot be.
bool curl_ready();

// True for a plain-HTTP address on a loopback host (127.0.0.1, localhost, [::1]).
bool is_loopback_http(std::string_view url);

// Checks the address and prepares a client. Throws ClientError.
void check_client(const Endpoint& endpoint);

// POSTs `json_body` to base + path with "Accept: application/json" and the
// JSON content type, the whole exchange bounded by `timeout`. Nothing when no
// answer arrived (connection failure, time-out, TLS failure). Throws
// ClientError when the client cannot be built.
std::optional<Answer> post_json(const Endpoint& endpoint, std::string_view path, std::string_view json_body,
                                std::chrono::milliseconds timeout);

}  // namespace service_http
