// GET requests of connector maintenance to the maker's service (the policy,
// the patch manifest, patch archives and signatures), over libcurl. Every
// address, the first one and every redirect target, must be an HTTPS URL;
// plain HTTP is accepted only for a loopback host and only when a test has
// switched that on. Redirects are followed here, one hop at a time, so that
// each target is checked before it is requested (a redirect to "http:" or
// "file:" ends the request as a failure). Every body is read under a hard
// byte limit: a declared length over the limit is refused before reading,
// and an undeclared body stops as soon as it passes the limit.
//
// A transfer can always be stopped: besides its total time limit it may have
// a connect limit and a stall limit (no byte for that long ends it), and it
// ends within about a second of its cancel flag being set or of
// `stop_all_transfers`, whether or not bytes arrive (libcurl calls the
// progress hook that reads both at least once a second).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace connector_http {

#ifndef ZELTO_SERVICE_BASE_URL
#define ZELTO_SERVICE_BASE_URL "https://service.zelto-key.invalid"
#endif

struct Settings {
  // The service's origin without a trailing slash (a build setting).
  std::string base_url = ZELTO_SERVICE_BASE_URL;
  // Test-only: lets "http://127.0.0.1:<port>" (and localhost, [::1]) through.
  bool allow_loopback_http = false;
};

Settings settings();

// Replaces the settings for its lifetime (tests point them at a loopback stub).
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings replacement);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  Settings previous_;
};

struct Request {
  std::string url;
  std::vector<std::string> headers;          // "Name: value"
  std::chrono::milliseconds total_timeout{5000};
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: bounded by the total only
  // No byte received (nor sent) for this long ends the transfer, also while
  // waiting for the answer's first byte; whole seconds (the transfer
  // layer's unit), none: bounded by the total only.
  std::optional<std::chrono::seconds> stall_timeout;
  // Set: the transfer ends within about a second, as `stopped`.
  const std::atomic<bool>* cancel = nullptr;
  int max_redirects = 0;                     // 0: a redirect status is returned as it is
  std::size_t body_limit = 0;                // bytes
  // The status range whose body is read; other bodies are not read.
  int read_from = 200, read_to = 299;
  // Progress of a body that is read (both optional): `on_start` once, before
  // its first bytes, with the declared length (0 when none was declared),
  // then `on_chunk` with each piece's length. Either returning false stops
  // the request, which then ends as unreachable.
  std::function<bool(std::uint64_t)> on_start;
  std::function<bool(std::size_t)> on_chunk;
  // Set: each piece of the body goes here, in order, instead of into the
  // reply (whose body then stays empty), so a large body is never held
  // whole; the limit still counts every byte. Returning false stops the
  // request as above.
  std::function<bool(std::string_view)> on_body;
};

enum class Failure {
  unreachable,  // no client, bad or refused address, network error, time-out, body broke off
  too_large,    // the body passed the limit
  stopped,      // cancelled, or every transfer was stopped (the program is closing)
};

struct Reply {
  long status = 0;
  std::string body;  // empty unless the status lies in the read range
};

struct Result {
  std::optional<Reply> reply;
  Failure failure = Failure::unreachable;  // meaningful when there is no reply
};

// Whether `url` may be requested under the current settings.
bool address_allowed(std::string_view url, const Settings& s);

// Runs one GET (and the redirects it may follow) to its end.
Result get(const Request& request);

// The program is closing: every running transfer ends within about a second
// and every later one ends at once, all as `stopped`. It cannot be undone.
void stop_all_transfers();

}  // namespace connector_http
