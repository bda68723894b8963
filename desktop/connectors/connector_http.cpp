/*
 * Performs a blocking GET through libcurl and follows redirects itself, one fresh handle per hop.
 * get() takes a snapshot of the shared settings, then checks cancellation, address and remaining
 * time before each hop. During a transfer, collect() receives the body and on_progress() watches
 * for cancellation; both leave their verdict in a Sink, which get() reads afterwards to tell a
 * deliberate stop from a network error. A reply is set once a hop ends without such a stop or
 * error.
 */
#include "connectors/connector_http.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "support/service_http.hpp"

namespace connector_http {
namespace {

std::mutex g_mu;
Settings g_settings;
std::atomic<bool> g_stopping{false};

using service_http::curl_ready;
using service_http::is_loopback_http;

// State of a single hop, shared between get() and the libcurl callbacks. The flags record why a
// callback ended the transfer, since libcurl's own code for a refused write is the same for each
// reason.
struct Sink {
  CURL* curl = nullptr;
  std::size_t limit = 0;
  int read_from = 200, read_to = 299;
  std::string body;
  std::size_t received = 0;  // bytes of the body, kept or handed on
  bool too_large = false;
  bool skipped = false;  // a status whose body is not read
  bool started = false;
  bool stopped = false;  // a progress hook asked to stop
  bool cancelled = false;  // the cancel flag or the program's closing
  const Request* request = nullptr;
};

bool cancel_requested(const Request& r) { return g_stopping.load() || (r.cancel && r.cancel->load()); }

// Called by libcurl at least once a second, also while no byte arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (!cancel_requested(*sink->request)) return 0;
  sink->cancelled = true;
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

// Returning fewer bytes than were offered makes libcurl fail with CURLE_WRITE_ERROR, so each early
// exit sets its flag first.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < sink->read_from || status > sink->read_to) {
    sink->skipped = true;
    return 0;  // stop: this body is not wanted
  }
  // Checked before anything is kept: with a limit of 100 and 60 received, a chunk of 40 passes,
  // while one of 50 is refused whole.
  if (sink->received + bytes > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  if (!sink->started) {
    sink->started = true;
    curl_off_t declared = -1;
    curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // The start hook runs once, before the first wanted bytes are handed on, and gets 0 when the
    // server declared no length.
    if (sink->request->on_start && !sink->request->on_start(declared > 0 ? static_cast<std::uint64_t>(declared) : 0)) {
      sink->stopped = true;
      return 0;
    }
  }
  sink->received += bytes;
  // With a body hook the bytes are streamed and the reply's body stays empty; otherwise they
  // accumulate in memory.
  if (sink->request->on_body) {
    if (!sink->request->on_body(std::string_view(data, bytes))) {
      sink->stopped = true;
      return 0;
    }
  } else {
    sink->body.append(data, bytes);
  }
  if (sink->request->on_chunk && !sink->request->on_chunk(bytes)) {
    sink->stopped = true;
    return 0;
  }
  return bytes;
}

}  // namespace

Settings settings() {
  std::lock_guard lock(g_mu);
  return g_settings;
}

// settings() takes and releases the mutex in the initializer, before the body locks it again; the
// mutex isn't recursive, so calling it under the lock would deadlock. Nested scopes must end in
// reverse order to restore the right values.
ScopedSettings::ScopedSettings(Settings replacement) : previous_(settings()) {
  std::lock_guard lock(g_mu);
  g_settings = std::move(replacement);
}

ScopedSettings::~ScopedSettings() {
  std::lock_guard lock(g_mu);
  g_settings = previous_;
}

// Whitespace is refused anywhere in the address. The https prefix is matched in lower case and
// needs at least one character after its 8; plain http passes just for loopback, and when the
// settings allow it.
bool address_allowed(std::string_view url, const Settings& s) {
  if (url.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  if (url.starts_with("https://") && url.size() > 8) return true;
  return s.allow_loopback_http && is_loopback_http(url);
}

Result get(const Request& request) {
  Result result;
  const Settings s = settings();
  if (!curl_ready()) return result;
  // One deadline covers the whole redirect chain: with 30 s in total and 12 s spent on the first
  // hop, the second gets at most 18 s.
  const auto deadline = std::chrono::steady_clock::now() + request.total_timeout;
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    if (cancel_requested(request)) {
      result.failure = Failure::stopped;
      return result;
    }
    if (!address_allowed(url, s)) return result;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return result;
    CURL* c = handle.get();
    curl_slist* raw = nullptr;
    for (const auto& h : request.headers) raw = curl_slist_append(raw, h.c_str());
    // libcurl doesn't copy this list, so it has to outlive the perform call below.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);
    Sink sink;
    sink.curl = c;
    sink.limit = request.body_limit;
    sink.read_from = request.read_from;
    sink.read_to = request.read_to;
    sink.request = &request;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Automatic following is off so that each redirect target comes back through address_allowed()
    // at the top of the loop.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (request.connect_timeout)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
    if (request.stall_timeout) {
      // Less than one byte a second over the whole stall time: nothing came.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // A zero would switch the stall check off, hence the minimum of one second.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(request.stall_timeout->count())));
    }
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
    // A declared length over the limit is refused before any byte is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(c);
    // Tested before the transfer's code, because a cancelled transfer also reports an error and
    // would otherwise return without the stopped reason.
    if (sink.cancelled) {
      result.failure = Failure::stopped;
      return result;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_FILESIZE_EXCEEDED || sink.too_large) {
      // Only a body that is read can be too large.
      if (status >= request.read_from && status <= request.read_to) {
        result.failure = Failure::too_large;
        return result;
      }
    }
    if (sink.stopped) return result;
    // Two errors still count as an answer: a body skipped for its status, and an oversized one
    // outside the read range. A 404 with the default range thus yields a reply with status 404 and
    // an empty body.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.skipped) &&
        !(rc == CURLE_FILESIZE_EXCEEDED && (status < request.read_from || status > request.read_to)))
      return result;
    // With max_redirects at 2, hops 0 and 1 may redirect; a third redirect is returned as the
    // reply itself.
    if (status >= 300 && status < 400 && hop < request.max_redirects) {
      char* location = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (!location) return result;
      // Copied into the string now, as libcurl owns the pointer and frees it with this hop's
      // handle.
      url = location;
      continue;
    }
    result.reply = Reply{status, std::move(sink.body)};
    return result;
  }
}

// The flag is process-wide and nothing here clears it: running transfers end at their next
// progress call, and later get() calls stop before connecting.
void stop_all_transfers() { g_stopping.store(true); }

}  // namespace connector_http
