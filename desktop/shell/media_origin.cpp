#include "shell/media_origin.hpp"

#include <algorithm>
#include <cerrno>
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

  // Ends the connection both ways; libsoup reads the end, drops the
  // connection and with it the descriptor.
  void cut(Peer& p) {
    release_from_limit(p);
    g_socket_shutdown(g_socket_connection_get_socket(p.connection), TRUE, TRUE, nullptr);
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

  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    static_cast<State*>(data)->accept(connection);
    return TRUE;
  }

  void forget(Peer& p) {
    release_from_limit(p);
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

  // The connection a request came on has proven itself when the request
  // carries the secret.
  void note_request(SoupServerMessage* msg, const char* path) {
    if (!path || !carries_secret(path, secret)) return;
    const auto it = by_key.find(peer_key(soup_server_message_get_remote_address(msg)));
    if (it != by_key.end()) release_from_limit(*it->second);
  }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
    static_cast<State*>(data)->serve(msg);
  }

  void serve(SoupServerMessage* msg) {
    {
      GUri* uri = soup_server_message_get_uri(msg);
      note_request(msg, uri ? g_uri_get_path(uri) : nullptr);
    }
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
    SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
    if (soup_message_headers_get_one(in, "Range")) {
      SoupRange* ranges = nullptr;
      int count = 0;
      bool past_end = false;
      if (soup_message_headers_get_ranges(in, total, &ranges, &count)) {
        // One range is what a media element asks for; several get the whole
        // file. The parser leaves the range as written: it is fitted to the
        // file here.
        if (count == 1) {
          const goffset first = std::max<goffset>(0, ranges[0].start);
          const goffset last = std::min<goffset>(ranges[0].end < 0 ? total - 1 : ranges[0].end, total - 1);
          if (first >= total || last < first) {
            past_end = true;
          } else {
            status = SOUP_STATUS_PARTIAL_CONTENT;
            start = first;
            length = last - first + 1;
            soup_message_headers_set_content_range(out, first, last, total);
          }
        }
        soup_message_headers_free_ranges(in, ranges);
      } else if (soup_message_headers_get_ranges(in, G_MAXINT64 / 2, &ranges, &count)) {
        soup_message_headers_free_ranges(in, ranges);
        past_end = true;  // well-formed, but past the end of this file
      }
      if (past_end) {
        soup_message_headers_replace(out, "Content-Range", ("bytes */" + std::to_string(total)).c_str());
        soup_message_headers_remove(out, "Content-Type");
        return refuse(msg, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE);
      }
      // A malformed range is ignored: the whole file.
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
