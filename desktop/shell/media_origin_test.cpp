// The media origin against a real HTTP client (libcurl).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <curl/curl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "shell/hostile_peer_test_support.hpp"
#include "shell/media_origin.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Answer {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-cased names
  CURLcode code = CURLE_OK;
};

struct Request {
  std::string method = "GET";
  std::string range;
  std::size_t stop_after = 0;  // bytes; 0 reads the whole body
  long timeout_s = 20;
};

// One request with the path sent as written (no dot-segment clean-up).
Answer fetch(const std::string& url, const Request& r = {}) {
  Answer a;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, r.timeout_s);
  if (r.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  else if (r.method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (!r.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, r.range.c_str());
  struct Sink {
    Answer* a;
    std::size_t stop;
  } sink{&a, r.stop_after};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* d) -> size_t {
    auto* k = static_cast<Sink*>(d);
    k->a->body.append(p, s * n);
    if (k->stop && k->a->body.size() >= k->stop) return 0;  // hang up
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* d) -> size_t {
    const std::string line(p, s * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      value.erase(value.find_last_not_of("\r\n") + 1);
      static_cast<Answer*>(d)->headers[name] = value;
    }
    return s * n;
  });
  a.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(curl);
  return a;
}

// A raw TCP connection to 127.0.0.1:port, closed with the object.
struct Peer {
  int fd = -1;
  explicit Peer(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  Peer(Peer&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Peer(const Peer&) = delete;

  bool send(const std::string& text) const {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads what comes within `wait`; true when the server closed the
  // connection (end of stream or reset) meanwhile.
  bool closed_within(std::chrono::milliseconds wait, std::string* got = nullptr) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got) got->append(buf, static_cast<std::size_t>(n));
    }
  }
  // One response: its head and exactly Content-Length bytes of body, read
  // within `wait`; empty when the connection ends or the time runs out.
  std::string response(std::chrono::milliseconds wait, std::string* body, std::size_t pause_after = 0,
                       std::chrono::milliseconds pause = {}) const {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t head_end = std::string::npos, length = 0;
    bool paused = false;
    char buf[16384];
    for (;;) {
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        head_end += 4;
        const auto at = in.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) return {};
        length = std::stoul(in.substr(at + 16));
      }
      if (head_end != std::string::npos) {
        if (!paused && pause_after && in.size() - head_end >= pause_after) {
          paused = true;
          std::this_thread::sleep_for(pause);
        }
        if (in.size() - head_end >= length) {
          *body = in.substr(head_end, length);
          return in.substr(0, head_end);
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      // Small reads, so that a pause leaves most of a long body unsent.
      const ssize_t n = ::recv(fd, buf, paused ? sizeof buf : 1024, 0);
      if (n <= 0) return {};
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Descriptors this process holds now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

class MediaOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = tmp.path() / "playback-cache";
    fs::create_directories(cache);
    fs::create_directories(tmp.path() / "private");
    std::ofstream(cache / "0123456789abcdef.mp3", std::ios::binary) << content;
    std::ofstream(cache / "fedcba9876543210.flac", std::ios::binary) << "fLaC";
    std::ofstream(tmp.path() / "private" / "secret.txt") << "private";
    std::ofstream(tmp.path() / "outside.mp3") << "outside";
    fs::create_directories(cache / "sub");
    std::ofstream(cache / "sub" / "deep.mp3") << "deep";
    fs::create_symlink(tmp.path() / "private" / "secret.txt", cache / "link.mp3");
    fs::create_symlink(cache / "0123456789abcdef.mp3", cache / "inner-link.mp3");
    server = std::make_unique<media_origin::Server>(cache);
    base = server->base_url();
    secret = base.substr(server->origin().size() + 1);
  }

  scratch_dir::ScratchDir tmp;
  fs::path cache;
  const std::string content = pattern(700'001);
  std::unique_ptr<media_origin::Server> server;
  std::string base, secret;
};

TEST(MediaOriginName, TakesOnlyAPlainFileNameAfterTheSecret) {
  const std::string s(64, 'a');
  const struct {
    std::string path;
    std::optional<std::string> name;
  } rows[] = {
      {"/" + s + "/0123456789abcdef.mp3", "0123456789abcdef.mp3"},
      {"/" + s + "/with%20space.mp3", "with space.mp3"},
      {"/" + s + "/%2E%2E", std::nullopt},
      {"/" + s + "/..", std::nullopt},
      {"/" + s + "/.", std::nullopt},
      {"/" + s + "/..%2Fsecret.txt", std::nullopt},
      {"/" + s + "/%2Fetc%2Fpasswd", std::nullopt},
      {"/" + s + "/a%00.mp3", std::nullopt},
      {"/" + s + "/bad%zz.mp3", std::nullopt},
      {"/" + s + "/sub/deep.mp3", std::nullopt},
      {"/" + s + "/", std::nullopt},
      {"/" + s, std::nullopt},
      {"/" + s + "b/x.mp3", std::nullopt},
      {"/" + std::string(63, 'a') + "b/x.mp3", std::nullopt},
      {"/" + std::string(63, 'a') + "/x.mp3", std::nullopt},
      {"//x.mp3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(media_origin::requested_name(row.path, s), row.name);
  }
  EXPECT_EQ(media_origin::requested_name("/x/y.mp3", ""), std::nullopt);
}

TEST_F(MediaOriginTest, ListensOnLoopbackOnlyWithAFreshSecretPerRun) {
  EXPECT_EQ(server->origin(), "http://127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(secret.size(), 2 * media_origin::kSecretBytes);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  media_origin::Server other(cache);
  EXPECT_NE(other.base_url().substr(other.origin().size()), "/" + secret);
  // Bound to 127.0.0.1 itself, not to every address.
  Answer elsewhere = fetch("http://127.0.0.2:" + std::to_string(server->port()) + "/" + secret +
                                 "/0123456789abcdef.mp3");
  EXPECT_EQ(elsewhere.code, CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(elsewhere.body.empty());
}

TEST_F(MediaOriginTest, ServesACacheFileWholeAndByRanges) {
  const std::string url = base + "/0123456789abcdef.mp3";
  Answer whole = fetch(url);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == content);
  EXPECT_EQ(whole.headers["content-type"], "audio/mpeg");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-length"], std::to_string(content.size()));
  EXPECT_EQ(fetch(base + "/fedcba9876543210.flac").headers["content-type"], "audio/flac");

  const std::string n = std::to_string(content.size());
  const std::size_t all = content.size();
  // 206 serves [start, start + length); 416 names the length and sends
  // nothing; 200 is a range ignored as malformed: the whole file.
  const struct {
    std::string range;
    long status;
    std::size_t start, length;
  } rows[] = {
      {"0-0", 206, 0, 1},
      {"100-199", 206, 100, 100},
      {"300000-", 206, 300000, all - 300000},
      {"-10", 206, all - 10, 10},
      {"699990-9999999", 206, 699990, all - 699990},  // the end is clamped
      {n + "-", 416, 0, 0},
      {"-0", 416, 0, 0},
      // Numbers past 64 bits, or past 63 (negative as signed), are as far
      // past the end as they say, not wrapped round to the start.
      {"99999999999999999999-", 416, 0, 0},
      {"18446744073709551616-", 416, 0, 0},
      {"9223372036854775808-", 416, 0, 0},
      {"99999999999999999999-99999999999999999999", 416, 0, 0},
      {"0-99999999999999999999", 206, 0, all},
      {"10-18446744073709551616", 206, 10, all - 10},
      {"-99999999999999999999", 206, 0, all},  // a suffix longer than the file is the file
      {"-5-10", 200, 0, all},
      {"5-3", 200, 0, all},
      {"x-3", 200, 0, all},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range);
    Answer part = fetch(url, {.range = row.range});
    EXPECT_EQ(part.status, row.status);
    EXPECT_EQ(part.headers["accept-ranges"], "bytes");
    if (row.status == 416) {
      EXPECT_EQ(part.headers["content-range"], "bytes */" + n);
      EXPECT_TRUE(part.body.empty()) << part.body.size();
      continue;
    }
    EXPECT_TRUE(part.body == content.substr(row.start, row.length)) << part.body.size();
    if (row.status == 206)
      EXPECT_EQ(part.headers["content-range"], "bytes " + std::to_string(row.start) + "-" +
                                                   std::to_string(row.start + row.length - 1) + "/" + n);
    else
      EXPECT_EQ(part.headers.count("content-range"), 0u);
  }
  // HEAD: the length without the bytes.
  Answer head = fetch(url, {.method = "HEAD", .range = {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], n);
  EXPECT_TRUE(head.body.empty());
  Answer post = fetch(url, {.method = "POST", .range = {}});
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(post.body.empty());
}

TEST_F(MediaOriginTest, RefusesAWrongSecretAPathOutsideTheCacheAndLinks) {
  std::string wrong = secret;
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  const std::string origin = server->origin();
  std::string encoded_outside;
  for (char c : (tmp.path() / "outside.mp3").string()) encoded_outside += c == '/' ? std::string("%2F") : std::string(1, c);
  const struct {
    std::string url;
    long status;
  } rows[] = {
      {origin + "/" + wrong + "/0123456789abcdef.mp3", 403},
      {origin + "/0123456789abcdef.mp3", 403},
      {origin + "/" + secret.substr(0, 32) + "/0123456789abcdef.mp3", 403},
      {origin + "/" + secret + "x/0123456789abcdef.mp3", 403},
      {base + "/..%2Fprivate%2Fsecret.txt", 0},  // 0: refused before this server's own check (400)
      {base + "/..%2F..%2Foutside.mp3", 0},
      {base + "/" + encoded_outside, 403},  // the absolute path, "/" encoded
      {base + "/../outside.mp3", 403},
      {base + "/sub/deep.mp3", 403},
      {base + "/0123456789abcdef.mp3?x=1", 403},
      {base + "/link.mp3", 404},        // a link out of the cache
      {base + "/inner-link.mp3", 404},  // any link, even to a cache file
      {base + "/sub", 404},
      {base + "/missing.mp3", 404},
  };
  for (const auto& row : rows) {
    std::string shown = row.url.substr(origin.size());
    if (const auto at = shown.find(secret); at != std::string::npos) shown.replace(at, secret.size(), "<secret>");
    SCOPED_TRACE(shown);
    Answer a = fetch(row.url);
    if (row.status)
      EXPECT_EQ(a.status, row.status) << curl_easy_strerror(a.code);
    else
      EXPECT_TRUE(a.status >= 400 && a.status < 500) << a.status;
    EXPECT_TRUE(a.body.empty()) << a.body;
    EXPECT_EQ(a.body.find("private"), std::string::npos);
  }
}

// A long mix: the first bytes come at once and a seek to its end reads only
// the end. The file is sparse, 6 GiB long; reading it whole would not end
// within the client's time limit.
TEST_F(MediaOriginTest, StartsAndSeeksALongFileWithoutReadingItWhole) {
  const fs::path mix = cache / "00000000000000aa.wav";
  const std::uintmax_t size = 6ULL << 30;
  {
    std::ofstream(mix, std::ios::binary) << "RIFF";
  }
  fs::resize_file(mix, size);
  {
    std::fstream f(mix, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size - 4));
    f << "END!";
  }
  const std::string url = base + "/00000000000000aa.wav";
  // The element asks for everything from the start and hangs up after a little.
  Answer start = fetch(url, {.range = "0-", .stop_after = 1 << 20});
  EXPECT_EQ(start.status, 206) << curl_easy_strerror(start.code);
  EXPECT_EQ(start.body.substr(0, 4), "RIFF");
  EXPECT_EQ(start.headers["content-length"], std::to_string(size));
  EXPECT_EQ(start.headers["content-type"], "audio/wav");
  Answer end = fetch(url, {.range = std::to_string(size - 4) + "-"});
  EXPECT_EQ(end.status, 206);
  EXPECT_EQ(end.body, "END!");
  // The server is still there for the next request.
  EXPECT_EQ(fetch(url, {.range = "0-3"}).body, "RIFF");
}

// Connections that never deliver a request with the secret are closed after
// the short limit (one that says nothing, one that sends half a request) or
// at once when answered (a request with a wrong secret), and the server
// gives back their descriptors.
TEST_F(MediaOriginTest, ClosesAConnectionThatDoesNotProveItselfWithinTheLimit) {
  std::string wrong = secret;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const struct {
    const char* what;
    std::string sends;
  } rows[] = {
      {"silent", ""},
      {"half a request", "GET /" + secret + "/0123456789abcdef.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"wrong secret", "GET /" + wrong + "/0123456789abcdef.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
  };
  const std::size_t before = open_descriptors();
  std::vector<Peer> peers;
  for (const auto& row : rows) {
    peers.emplace_back(server->port());
    ASSERT_GE(peers.back().fd, 0);
    if (!row.sends.empty()) {
      ASSERT_TRUE(peers.back().send(row.sends));
    }
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    std::string got;
    EXPECT_TRUE(peers[i].closed_within(std::chrono::seconds(5), &got));
    if (i == 2) {
      EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;
    }
  }
  peers.clear();
  std::size_t after = open_descriptors();
  for (int i = 0; i < 50 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = open_descriptors();
  }
  EXPECT_LE(after, before);
}

// A flood of silent connections, more than may wait at once: the oldest are
// closed as new ones come, the server's descriptors stay near the bound, a
// request with the secret is still answered at once, and once the flood ends
// every descriptor is given back.
TEST_F(MediaOriginTest, AFloodOfSilentConnectionsStaysBoundedAndLeavesTheWayOpen) {
  const std::string url = base + "/0123456789abcdef.mp3";
  ASSERT_EQ(fetch(url, {.range = "0-0"}).status, 206);  // the client's own set-up is done
  const std::size_t before = open_descriptors();
  constexpr std::size_t kFlood = 300;
  std::vector<Peer> flood;
  for (std::size_t i = 0; i < kFlood; ++i) {
    flood.emplace_back(server->port());
    ASSERT_GE(flood.back().fd, 0) << i;
  }
  // Accepted in order: when this is answered, the flood has been accepted.
  Answer answer = fetch(url, {.range = "100-199", .timeout_s = 3});
  EXPECT_EQ(answer.status, 206);
  EXPECT_TRUE(answer.body == content.substr(100, 100));
  const std::size_t during = open_descriptors();
  const std::size_t held_by_server = during - before - kFlood;
  EXPECT_LE(held_by_server, media_origin::kMaxUnproven + 8) << before << " before, " << during << " during";
  // The oldest gave way to the newest.
  EXPECT_TRUE(flood.front().closed_within(std::chrono::milliseconds(500)));
  EXPECT_FALSE(flood.back().closed_within(std::chrono::milliseconds(0)));

  flood.clear();
  std::size_t after = open_descriptors();
  for (int i = 0; i < 50 && after > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = open_descriptors();
  }
  EXPECT_LE(after, before);
}

// A connection that delivered a request with the secret keeps its place
// past the short limit while its client reads a long body slowly (a paused
// media element). A silent connection opened beside it is cut meanwhile, so
// the limit was in force. Each response closes its connection, and says so.
TEST_F(MediaOriginTest, AProvenConnectionIsNotCutByTheShortLimit) {
  const std::chrono::milliseconds limit(300);
  media_origin::Server quick(cache, {.unproven = limit, .max_unproven = media_origin::kMaxUnproven});
  const std::string secret_path = quick.base_url().substr(quick.origin().size());
  Peer silent(quick.port()), slow(quick.port());
  // The whole file, of which the client reads a little, then nothing for
  // several limits, then the rest.
  ASSERT_TRUE(slow.send("GET " + secret_path + "/0123456789abcdef.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string whole;
  const std::string head = slow.response(std::chrono::seconds(10), &whole, 1024, 4 * limit);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_TRUE(whole == content) << whole.size();
  EXPECT_TRUE(slow.closed_within(std::chrono::seconds(1)));
  EXPECT_TRUE(silent.closed_within(std::chrono::milliseconds(0)));
}

// Requests with bodies, sent by another user as fast as the connection
// takes them: each is answered from its headers alone and its connection
// closed while the client is still sending, so the server takes no more
// than the sockets' buffers hold, its memory stays where it was, and a good
// request is served during and after.
TEST_F(MediaOriginTest, ReadsNoRequestBodyAndClosesTheConnectionAtOnce) {
  const std::string url = base + "/0123456789abcdef.mp3";
  ASSERT_EQ(fetch(url, {.range = "0-0"}).status, 206);  // the client's own set-up is done
  const auto rows = hostile_peer::requests_with_bodies("/" + secret + "/0123456789abcdef.mp3");
  const std::uint64_t before = hostile_peer::resident_bytes(::getpid());
  std::vector<std::unique_ptr<hostile_peer::Sender>> senders;
  for (const auto& row : rows) senders.push_back(std::make_unique<hostile_peer::Sender>(server->port(), row.plan));
  Answer during = fetch(url, {.range = "100-199"});
  EXPECT_EQ(during.status, 206);
  EXPECT_TRUE(during.body == content.substr(100, 100));
  std::uint64_t most_taken = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const hostile_peer::Outcome o = senders[i]->wait();
    most_taken = std::max(most_taken, o.sent);
    ASSERT_EQ(o.failure, "");
    EXPECT_EQ(o.other_user, ::geteuid() == 0);
    EXPECT_TRUE(o.ended_by_server) << o.sent << " bytes sent";
    EXPECT_LT(o.sent, 32u << 20);
    EXPECT_EQ(o.answer.rfind(rows[i].answer, 0), 0u) << o.answer.substr(0, 200);
    if (rows[i].answer == "HTTP/1.1 413") {
      EXPECT_NE(o.answer.find("\r\nConnection: close\r\n"), std::string::npos) << o.answer;
    }
  }
  const std::uint64_t after = hostile_peer::resident_bytes(::getpid());
  std::cout << "resident " << before / 1024 << " KiB before, " << after / 1024 << " KiB after; at most "
            << most_taken / 1024 << " KiB taken by one connection\n";
  EXPECT_LT(after, before + (8u << 20)) << before / 1024 << " KiB before, " << after / 1024 << " KiB after";
  Answer later = fetch(url);
  EXPECT_EQ(later.status, 200);
  EXPECT_TRUE(later.body == content);
}

}  // namespace
