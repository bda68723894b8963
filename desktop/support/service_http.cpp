/*
 * Sends one JSON POST over a fresh libcurl handle and sorts the outcome three ways: a refused
 * address or an unusable library throws, an exchange without a status gives nothing, and a
 * received status gives an answer. The address is checked before the handle is made, and smart
 * pointers free the handle and the header list on all paths out.
 */
#include "support/service_http.hpp"

#include <memory>

#include <curl/curl.h>

namespace service_http {
namespace {

// libcurl hands over the body in pieces, so they are appended. Returning a count other than size *
// n would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

bool curl_ready() {
  // A static local is initialised once even when threads arrive together; a failure is remembered
  // and not retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool is_loopback_http(std::string_view url) {
  for (std::string_view origin : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url.starts_with(origin)) {
      const std::string_view rest = url.substr(origin.size());
      if (rest.empty() || rest[0] == ':' || rest[0] == '/') return true;
    }
  }
  return false;
}

void check_client(const Endpoint& endpoint) {
  if (!curl_ready()) throw ClientError("libcurl could not be initialised");
  const std::string_view url = endpoint.base_url;
  if (!url.starts_with("https://") && !is_loopback_http(url))
    throw ClientError("service address must be an https origin: " + endpoint.base_url);
  if (url.size() <= 8 || url.find_first_of(" \t\r\n") != std::string_view::npos)
    throw ClientError("invalid service address");
}

std::optional<Answer> post_json(const Endpoint& endpoint, std::string_view path, std::string_view json_body,
                                std::chrono::milliseconds timeout) {
  check_client(endpoint);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw ClientError("cannot create an HTTP handle");
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Accept: application/json");
  raw = curl_slist_append(raw, "Content-Type: application/json");
  raw = curl_slist_append(raw, "Expect:");  // send the body at once, no 100-continue round
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);
  const std::string url = endpoint.base_url + std::string(path);
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so json_body must stay alive until the
  // transfer ends. The explicit size on the next line is needed because a string_view need not end
  // in a zero byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    // A status line that arrived before the failure still counts as an
    // answer whose body could not be read in full.
    if (status == 0) return std::nullopt;
    return Answer{static_cast<int>(status), std::string()};
  }
  return Answer{static_cast<int>(status), std::move(body)};
}

}  // namespace service_http
