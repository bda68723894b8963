#include "shell/media_origin.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <list>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "context/assets.hpp"

namespace media_origin {

bool carries_secret(std::string_view request_path, std::string_view secret) {
  if (secret.empty() || request_path.size() < secret.size() + 2 || request_path.front() != '/') return false;
  const std::string_view given = request_path.substr(1, secret.size());
  // Same length always: the comparison takes the same time wherever they differ.
  if (CRYPTO_memcmp(given.data(), secret.data(), secret.size()) != 0) return false;
  return request_path[secret.size() + 1] == '/';
}

std::optional<std::string> requested_name(std::string_view request_path, std::string_view secret) {
  if (request_path.size() < secret.size() + 3 || !carries_secret(request_path, secret)) return std::nullopt;
  const std::string encoded(request_path.substr(secret.size() + 2));
  if (encoded.empty() || encoded.find('/') != std::string::npos) return std::nullopt;
  // An encoded "/" is refused here; an encoded NUL never decodes.
  gchar* decoded = g_uri_unescape_string(encoded.c_str(), "/");
  if (!decoded) return std::nullopt;
  std::string name(decoded);
  g_free(decoded);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

namespace {

std::string random_secret() {
  unsigned char bytes[kSecretBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("media origin: no random bytes for the secret");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

// One response body being sent: the open file and what is left of its range.
struct Transfer {
  int fd = -1;
  goffset next = 0;       // offset of the next chunk
  goffset remaining = 0;  // bytes still to send
  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }
};

// Appends the next chunk of the range, or completes the body. A file that
// became shorter meanwhile ends the body early, and with it the connection.
void append_next_chunk(SoupServerMessage* msg, Transfer* t) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (t->remaining <= 0) {
    soup_message_body_complete(body);
    return;
  }
  const std::size_t want = static_cast<std::size_t>(std::min<goffset>(t->remaining, kChunkBytes));
  auto* buffer = static_cast<char*>(g_malloc(want));
  ssize_t got;
  do {
    got = ::pread(t->fd, buffer, want, t->next);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    g_free(buffer);
    t->remaining = 0;
    soup_message_body_complete(body);
    return;
  }
  t->next += got;
  t->remaining -= got;
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buffer), static_cast<gsize>(got));
}

void refuse(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_headers_set_content_length(soup_server_message_get_response_headers(msg), 0);
}

// The key of a connection among the open ones: its client's address and port.
std::string peer_key(GSocketAddress* address) {
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return {};
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  std::string key = std::string(host ? host : "") + " " + std::to_string(g_inet_socket_address_get_port(inet));
  g_free(host);
  return key;
}

// A decimal number of one digit or more. Past 2^64 - 1 it stays at that,
// which lies as far past the end of any file as the number itself.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What a Range header asks of a file: all of it, the bytes first..last, or
// nothing it has.
struct Range {
  enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
  std::uint64_t first = 0, last = 0;
};

// The one range of "bytes=first-last", "bytes=first-" or "bytes=-suffix",
// fitted to a file of `total` bytes. A header this server does not take
// (another unit, several ranges, bad syntax, an end before its start) is
// ignored: the whole file.
Range fit_range(std::string_view header, std::uint64_t total) {
  constexpr std::string_view kUnit = "bytes=";
  header = trimmed(header);
  if (header.size() < kUnit.size() || g_ascii_strncasecmp(header.data(), kUnit.data(), kUnit.size()) != 0) return {};
  const std::string_view asked = trimmed(header.substr(kUnit.size()));
  const std::size_t dash = asked.find('-');
  if (dash == std::string_view::npos || asked.find(',') != std::string_view::npos) return {};
  const std::string_view last_text = asked.substr(dash + 1);
  const auto last = last_text.empty() ? std::optional<std::uint64_t>(UINT64_MAX) : decimal(last_text);
  if (!last) return {};
  Range r;
  if (dash == 0) {
    // The last `suffix` bytes; a suffix longer than the file is the file.
    if (last_text.empty()) return {};
    if (*last == 0 || total == 0) return {Range::Kind::unsatisfiable};
    r.first = *last >= total ? 0 : total - *last;
    r.last = total - 1;
  } else {
    const auto first = decimal(asked.substr(0, dash));
    if (!first || *last < *first) return {};
    if (*first >= total) return {Range::Kind::unsatisfiable};
    r.first = *first;
    r.last = std::min(*last, total - 1);
  }
  r.kind = Range::Kind::part;
  return r;
}

// Whether a request announces a body: a length above 0, or chunks.
bool announces_body(SoupMessageHeaders* in) {
  switch (soup_message_headers_get_encoding(in)) {
    case SOUP_ENCODING_NONE:
      return false;
    case SOUP_ENCODING_CONTENT_LENGTH:
      return soup_message_headers_get_content_length(in) > 0;
    default:
      return true;
  }
}

// The whole answer to a request with a body, sent by this server itself on
// a connection it has taken from libsoup.
constexpr std::string_view kBodyRefused =
    "HTTP/1.1 413 Payload Too Large\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "\r\n";

}  // namespace

struct Server::State {
  std::filesystem::path folder;
  std::string secret;
  Limits limits;
  int port = 0;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // One accepted connection, from accept until libsoup lets it go (its
  // GSocketConnection is finalized, and with it the descriptor closed). All
  // of this is touched only on the server's thread.
  struct Peer {
    State* state = nullptr;
    GSocketConnection* connection = nullptr;  // not owned: libsoup holds it
    SoupServerMessage* message = nullptr;     // the request on it; not owned
    std::string key;
    GSource* timer = nullptr;                  // the short limit, while unproven
    bool unproven = true;
    std::list<Peer>::iterator self;
    std::list<Peer*>::iterator in_unproven;
  };
  std::list<Peer> peers;
  std::list<Peer*> unproven;  // oldest first
  std::unordered_map<std::string, Peer*> by_key;
  SoupServer* server = nullptr;

  // No longer bound by the short limit (proven, or being closed).
  void release_from_limit(Peer& p) {
    if (p.timer) {
      g_source_destroy(p.timer);
      g_source_unref(p.timer);
      p.timer = nullptr;
    }
    if (p.unproven) {
      unproven.erase(p.in_unproven);
      p.unproven = false;
    }
  }

  // Closes the connection at once, whatever state its request is in:
  // libsoup lets go of it first (its buffers and the request with them are
  // freed there and then), so nothing more is read from the peer. `answer`
  // goes out first when the socket takes it without waiting. The peer may
  // be forgotten (and `p` gone) by the time this returns.
  void cut(Peer& p, std::string_view answer = {}) {
    release_from_limit(p);
    GIOStream* taken = p.message ? soup_server_message_steal_connection(p.message) : nullptr;
    GSocket* socket = g_socket_connection_get_socket(p.connection);
    if (!answer.empty()) {
      g_socket_send_with_blocking(socket, answer.data(), answer.size(), FALSE, nullptr, nullptr);
      g_socket_shutdown(socket, FALSE, TRUE, nullptr);
    }
    // Closing the stream closes the socket (and its descriptor) now, not
    // when the last reference to it goes.
    g_io_stream_close(G_IO_STREAM(p.connection), nullptr, nullptr);
    if (taken) {
      g_io_stream_close(taken, nullptr, nullptr);
      g_object_unref(taken);
    }
  }

  static gboolean on_limit(gpointer data) {
    auto* p = static_cast<Peer*>(data);
    p->state->cut(*p);
    return G_SOURCE_REMOVE;
  }

  static void on_finalized(gpointer data, GObject*) {
    auto* p = static_cast<Peer*>(data);
    p->state->forget(*p);
  }

  static void on_message_finalized(gpointer data, GObject*) { static_cast<Peer*>(data)->message = nullptr; }

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    static_cast<State*>(data)->accept(connection);
    return TRUE;
  }

  void watch_message(Peer& p, SoupServerMessage* msg) {
    if (p.message) g_object_weak_unref(G_OBJECT(p.message), &State::on_message_finalized, &p);
    p.message = msg;
    if (msg) g_object_weak_ref(G_OBJECT(msg), &State::on_message_finalized, &p);
  }

  void forget(Peer& p) {
    release_from_limit(p);
    watch_message(p, nullptr);
    if (auto it = by_key.find(p.key); it != by_key.end() && it->second == &p) by_key.erase(it);
    peers.erase(p.self);
  }

  void accept(GSocketConnection* connection) {
    GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
    GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
    std::string key = peer_key(remote);
    bool taken = false;
    if (local && remote && !key.empty()) {
      while (unproven.size() >= std::max<std::size_t>(limits.max_unproven, 1)) cut(*unproven.front());
      // Known before libsoup has it: libsoup may read and answer a request
      // that has already arrived before it returns.
      Peer& p = peers.emplace_back();
      p.state = this;
      p.connection = connection;
      p.key = std::move(key);
      p.self = std::prev(peers.end());
      p.in_unproven = unproven.insert(unproven.end(), &p);
      by_key[p.key] = &p;
      p.timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(limits.unproven.count(), 1)));
      g_source_set_callback(p.timer, &State::on_limit, &p, nullptr);
      g_source_attach(p.timer, context);
      g_object_weak_ref(G_OBJECT(connection), &State::on_finalized, &p);
      taken = soup_server_accept_iostream(server, G_IO_STREAM(connection), local, remote, nullptr);
      if (!taken) {
        g_object_weak_unref(G_OBJECT(connection), &State::on_finalized, &p);
        forget(p);
      }
    }
    if (!taken) g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_clear_object(&local);
    g_clear_object(&remote);
  }

  Peer* peer_of(SoupServerMessage* msg) {
    const auto it = by_key.find(peer_key(soup_server_message_get_remote_address(msg)));
    return it == by_key.end() ? nullptr : it->second;
  }

  // A request begins on a connection: from here on it can be cut whatever
  // libsoup is doing with it.
  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (Peer* p = s->peer_of(msg)) s->watch_message(*p, msg);
    g_signal_connect(msg, "got-headers", G_CALLBACK(&State::on_got_headers), s);
  }

  // The request line and headers are read, the body (if any) not yet: the
  // earliest point at which to decide. GET and HEAD carry no body, so a
  // request that announces one is answered from its headers and its
  // connection closed without reading a byte of it; libsoup would otherwise
  // gather the whole body in memory before any handler runs. Otherwise a
  // request with the secret proves its connection, which then keeps its
  // place past the short limit.
  static void on_got_headers(SoupServerMessage* msg, gpointer data) {
    auto* s = static_cast<State*>(data);
    Peer* p = s->peer_of(msg);
    if (!p) return;  // every connection is known from its accept on
    if (announces_body(soup_server_message_get_request_headers(msg))) return s->cut(*p, kBodyRefused);
    GUri* uri = soup_server_message_get_uri(msg);
    const char* path = uri ? g_uri_get_path(uri) : nullptr;
    if (path && carries_secret(path, s->secret)) s->release_from_limit(*p);
  }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    static_cast<State*>(data)->serve(msg);
  }

  void serve(SoupServerMessage* msg) {
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(out, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(out, "Cache-Control", "no-store");
    // One request per connection: libsoup does not notice a client that
    // closes a connection kept open between requests, and would hold its
    // descriptor for good. (Without a listener of its own it closes after
    // each response anyway; this tells the client so.)
    soup_message_headers_replace(out, "Connection", "close");
    const char* method = soup_server_message_get_method(msg);
    const bool head = method == SOUP_METHOD_HEAD;
    if (method != SOUP_METHOD_GET && !head) {
      soup_message_headers_replace(out, "Allow", "GET, HEAD");
      return refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    }
    GUri* uri = soup_server_message_get_uri(msg);
    const char* path = uri ? g_uri_get_path(uri) : nullptr;
    if (!path || (uri && g_uri_get_query(uri))) return refuse(msg, SOUP_STATUS_FORBIDDEN);
    const auto name = requested_name(path, secret);
    if (!name) return refuse(msg, SOUP_STATUS_FORBIDDEN);

    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return refuse(msg, SOUP_STATUS_NOT_FOUND);
    auto transfer = std::make_unique<Transfer>();
    transfer->fd = ::openat(dir, name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    ::close(dir);
    struct stat st {};
    if (transfer->fd < 0 || ::fstat(transfer->fd, &st) != 0 || !S_ISREG(st.st_mode))
      return refuse(msg, SOUP_STATUS_NOT_FOUND);
    const goffset total = st.st_size;

    soup_message_headers_replace(out, "Accept-Ranges", "bytes");
    soup_message_headers_set_content_type(out, assets::mime_type(*name).c_str(), nullptr);
    goffset start = 0, length = total;
    guint status = SOUP_STATUS_OK;
    if (const char* asked = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Range")) {
      const Range range = fit_range(asked, static_cast<std::uint64_t>(total));
      if (range.kind == Range::Kind::unsatisfiable) {
        soup_message_headers_replace(out, "Content-Range", ("bytes */" + std::to_string(total)).c_str());
        soup_message_headers_remove(out, "Content-Type");
        return refuse(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
      }
      if (range.kind == Range::Kind::part) {
        status = SOUP_STATUS_PARTIAL_CONTENT;
        start = static_cast<goffset>(range.first);
        length = static_cast<goffset>(range.last - range.first + 1);
        soup_message_headers_set_content_range(out, start, static_cast<goffset>(range.last), total);
      }
    }
    soup_server_message_set_status(msg, status, nullptr);
    soup_message_headers_set_content_length(out, length);
    if (head || length == 0) return;

    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    soup_message_body_set_accumulate(body, FALSE);  // each chunk is freed once written
    transfer->next = start;
    transfer->remaining = length;
    Transfer* t = transfer.release();
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer p) {
                       append_next_chunk(m, static_cast<Transfer*>(p));
                     }),
                     t);
    g_object_set_data_full(G_OBJECT(msg), "zelto-media-transfer", t,
                           [](gpointer p) { delete static_cast<Transfer*>(p); });
    append_next_chunk(msg, t);
  }
};

Server::Server(std::filesystem::path folder, Limits limits) : state_(std::make_unique<State>()) {
  state_->folder = std::move(folder);
  state_->secret = random_secret();
  state_->limits = limits;
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  // The thread tells how its start went through a promise: the constructor
  // may return as soon as it is told, so the thread keeps nothing of the
  // constructor's frame after that.
  std::promise<std::string> started;
  std::future<std::string> outcome = started.get_future();
  State* s = state_.get();
  s->thread = std::thread([s, started = std::move(started)]() mutable {
    pthread_setname_np(pthread_self(), "media-origin");
    g_main_context_push_thread_default(s->context);
    s->server = soup_server_new("server-header", nullptr, nullptr);
    g_signal_connect(s->server, "request-started", G_CALLBACK(&State::on_request_started), s);
    soup_server_add_handler(s->server, nullptr, &State::on_request, s, nullptr);
    // Accepted here, on this thread's context, and handed to libsoup one by one.
    GSocketService* service = g_socket_service_new();
    // A burst of connections waits in the kernel for its turn instead of
    // being dropped and retried by its clients.
    g_socket_listener_set_backlog(G_SOCKET_LISTENER(service), 512);
    g_signal_connect(service, "incoming", G_CALLBACK(&State::on_incoming), s);
    GError* err = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* where = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    GSocketAddress* bound = nullptr;
    const bool listening = g_socket_listener_add_address(G_SOCKET_LISTENER(service), where, G_SOCKET_TYPE_STREAM,
                                                         G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &err);
    g_object_unref(where);
    std::string error;
    if (listening) {
      if (bound && G_IS_INET_SOCKET_ADDRESS(bound)) s->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
      if (s->port <= 0) error = "no port";
    } else {
      error = err ? err->message : "cannot listen";
    }
    g_clear_object(&bound);
    if (err) g_error_free(err);
    const bool serve = error.empty();
    started.set_value(std::move(error));
    if (serve) g_main_loop_run(s->loop);
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    g_signal_handlers_disconnect_by_data(service, s);
    g_object_unref(service);
    soup_server_disconnect(s->server);
    g_object_unref(s->server);
    s->server = nullptr;
    // Connections still closing release their messages (and files) here.
    while (g_main_context_iteration(s->context, FALSE)) {
    }
    // Whatever is left is no longer watched.
    for (auto& p : s->peers) {
      g_object_weak_unref(G_OBJECT(p.connection), &State::on_finalized, &p);
      s->watch_message(p, nullptr);
      s->release_from_limit(p);
    }
    s->peers.clear();
    s->by_key.clear();
    g_main_context_pop_thread_default(s->context);
  });
  if (const std::string error = outcome.get(); !error.empty()) {
    s->thread.join();
    g_main_loop_unref(s->loop);
    g_main_context_unref(s->context);
    throw std::runtime_error("media origin: " + error);
  }
}

Server::~Server() {
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
  OPENSSL_cleanse(state_->secret.data(), state_->secret.size());
}

int Server::port() const { return state_->port; }

std::string Server::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::string Server::base_url() const { return origin() + "/" + state_->secret; }

}  // namespace media_origin
