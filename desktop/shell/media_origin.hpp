// The media origin: a loopback HTTP server, owned by the window shell, from
// which the page's audio element plays the playback cache. WebKitGTK's
// media backend reads only addresses it can fetch itself, not the shell's
// own schemes, so the audio goes over http://127.0.0.1:<port>.
//
// It listens on 127.0.0.1 only, on a port the system picks, and answers
// only requests whose first path segment is the run's secret (32 random
// bytes in hex, compared in constant time), so another local user who
// cannot read the page cannot read the cache. The second segment names one
// file directly inside the cache folder: a plain name (no "/", "." or "..",
// no NUL, nothing after it), opened without following a symbolic link, and
// served only when it is a regular file. GET and HEAD only; one byte range
// per request (206 with Content-Range, 416 when it starts past the end,
// however many digits its numbers have; several ranges or a malformed one
// get the whole file), and the body is read in chunks as it is sent, so a
// long mix starts at once and a seek reads only what it plays. The secret
// never goes to a log.
//
// No request body is ever read: GET and HEAD carry none, so a request whose
// headers announce one (a length above 0, or chunks) is answered 413 and its
// connection closed, with or without the secret, as soon as its line and
// headers are in and before libsoup would gather the body in memory
// (libsoup reads at most 64 KiB of headers and drops a connection that sends
// more).
//
// The server accepts its connections itself, so that connections which never
// prove themselves cannot hold the program's descriptors: until it has
// delivered the headers of a request carrying the secret, a connection is
// closed after a short limit, and of at most kMaxUnproven such connections
// at once a new one takes the place of the oldest. So an unproven connection
// costs at most its headers, for at most the limit. Closing takes the
// connection from libsoup, which frees what it held for it there and then,
// and closes the socket: nothing more is read from the peer. A connection
// that has proven itself stays as long as its client keeps it (a paused
// media element keeps its).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace media_origin {

inline constexpr std::size_t kSecretBytes = 32;        // random bytes, 64 hex digits in the URL
inline constexpr std::size_t kChunkBytes = 256 * 1024;  // bytes read from the file per write
inline constexpr std::size_t kMaxUnproven = 64;        // connections before their first request with the secret

// Bounds on connections that have not proven themselves; tests shorten them.
struct Limits {
  std::chrono::milliseconds unproven{2'000};  // from accept to the headers of a request with the secret
  std::size_t max_unproven = kMaxUnproven;
};

// Whether a request path starts with "/<secret>/" (constant time).
bool carries_secret(std::string_view request_path, std::string_view secret);

// The file name a request path names, or nothing when the path is refused:
// "/<secret>/<percent-encoded plain file name>" exactly.
std::optional<std::string> requested_name(std::string_view request_path, std::string_view secret);

class Server {
 public:
  // Listens and serves `folder` from a thread of its own. Throws
  // std::runtime_error when it cannot listen.
  explicit Server(std::filesystem::path folder, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>", for the page's content security policy.
  std::string origin() const;
  // origin() + "/" + the secret: a cache file plays at base_url() + "/" + its name.
  std::string base_url() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace media_origin
