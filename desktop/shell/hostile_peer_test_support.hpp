// A hostile local client of the media origin, for its tests: a child
// process that runs as user nobody when this process may become it (it runs
// as root), else as this user, opens a connection, sends a request head and
// then one piece of bytes again and again, as fast as the connection takes
// them, until the server ends the connection, a byte limit or a deadline.
// It reports how many bytes the connection took and the first bytes the
// server answered. The child uses system calls only (the test process has
// threads of its own when it forks).
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace hostile_peer {

inline constexpr uid_t kNobody = 65534;

struct Plan {
  std::string head;    // sent first
  std::string repeat;  // then sent again and again
  std::uint64_t limit = 128ull << 20;  // bytes at most, head included
  std::chrono::milliseconds deadline{30'000};
};

struct Outcome {
  std::uint64_t sent = 0;  // bytes the connection took
  bool ended_by_server = false;  // the server closed it before the limit
  bool other_user = false;       // the client ran as nobody
  std::string answer;            // the first bytes the server sent
  std::string failure;           // the client could not run
};

namespace detail {

struct Report {
  std::uint64_t sent;
  int ended_by_server;
  int other_user;
  int failure;  // errno of the step that failed, 0 when none
  char step[32];
  std::uint32_t answer_size;
  char answer[512];
};

inline long long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

inline void keep_answer(Report& r, const char* data, ssize_t n) {
  const std::size_t room = sizeof r.answer - r.answer_size;
  const std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
  std::memcpy(r.answer + r.answer_size, data, take);
  r.answer_size += static_cast<std::uint32_t>(take);
}

[[noreturn]] inline void child(int port, const Plan& plan, int out) {
  Report r{};
  auto fail = [&](const char* step) {
    r.failure = errno ? errno : -1;
    std::strncpy(r.step, step, sizeof r.step - 1);
    (void)!::write(out, &r, sizeof r);
    ::_exit(1);
  };
  if (::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      fail("become nobody");
  }
  r.other_user = ::geteuid() == kNobody;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
  const long long end = now_ms() + plan.deadline.count();
  const char* piece = plan.head.data();
  std::size_t piece_left = plan.head.size();
  char in[16384];
  for (;;) {
    if (r.sent >= plan.limit) break;
    const long long left = end - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (p.revents & POLLIN) {
      const ssize_t n = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
      if (n > 0) {
        keep_answer(r, in, n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        r.ended_by_server = 1;
        break;
      }
    }
    if (p.revents & (POLLHUP | POLLERR)) {
      r.ended_by_server = 1;
      break;
    }
    if (p.revents & POLLOUT) {
      if (piece_left == 0) {
        piece = plan.repeat.data();
        piece_left = plan.repeat.size();
      }
      const ssize_t n = ::send(fd, piece, piece_left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) {
        r.ended_by_server = 1;
        break;
      }
      r.sent += static_cast<std::uint64_t>(n);
      piece += n;
      piece_left -= static_cast<std::size_t>(n);
    }
  }
  // What the server answered before it closed is still there to read.
  if (r.ended_by_server) {
    for (;;) {
      const ssize_t n = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
      if (n <= 0) break;
      keep_answer(r, in, n);
    }
  }
  ::close(fd);
  (void)!::write(out, &r, sizeof r);
  ::_exit(0);
}

}  // namespace detail

// One hostile client, running from construction; wait() collects it.
class Sender {
 public:
  Sender(int port, const Plan& plan) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(p[0]);
      detail::child(port, plan, p[1]);
    }
    ::close(p[1]);
    pipe_ = p[0];
  }
  ~Sender() {
    if (pid_ > 0) wait();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  Outcome wait() {
    Outcome o;
    detail::Report r{};
    std::size_t got = 0;
    while (got < sizeof r) {
      const ssize_t n = ::read(pipe_, reinterpret_cast<char*>(&r) + got, sizeof r - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(pipe_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (got != sizeof r) {
      o.failure = "the client ended without a report";
      return o;
    }
    if (r.failure) {
      o.failure = std::string(r.step) + ": " + std::strerror(r.failure > 0 ? r.failure : EIO);
      return o;
    }
    o.sent = r.sent;
    o.ended_by_server = r.ended_by_server != 0;
    o.other_user = r.other_user != 0;
    o.answer.assign(r.answer, r.answer_size);
    return o;
  }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
};

// The memory a process holds for what it has read and made, in bytes: its
// resident anonymous pages (0 when they cannot be read). Pages of mapped
// files (libraries, fonts) are left out: the system drops and reloads them
// as it likes, which on a busy machine moves the whole resident size by
// megabytes, while what a client's bytes cost the program is anonymous.
inline std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  return 0;
}

// Requests that carry, or pretend to carry, more than their headers: each
// with what the server should answer first ("" when it may close without an
// answer). `file` is "/<secret>/<name>" of a file the origin serves.
struct Row {
  const char* what;
  Plan plan;
  std::string answer;
};

inline std::vector<Row> requests_with_bodies(const std::string& file) {
  const std::string zeros(64 * 1024, '\0');
  const std::string chunk = "10000\r\n" + zeros + "\r\n";  // 64 KiB chunks, forever
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string huge = "Content-Length: 50000000000\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string good = "GET " + file + " HTTP/1.1\r\n" + host + "\r\n";
  return {
      {"a huge Content-Length without the secret", {"GET /x/y HTTP/1.1\r\n" + host + huge + "\r\n", zeros}, "HTTP/1.1 413"},
      {"a chunked body without the secret", {"GET /x/y HTTP/1.1\r\n" + host + chunked + "\r\n", chunk}, "HTTP/1.1 413"},
      {"a huge Content-Length with the secret", {"GET " + file + " HTTP/1.1\r\n" + host + huge + "\r\n", zeros}, "HTTP/1.1 413"},
      {"a chunked body with the secret", {"GET " + file + " HTTP/1.1\r\n" + host + chunked + "\r\n", chunk}, "HTTP/1.1 413"},
      {"a body sent without waiting for 100-continue",
       {"GET " + file + " HTTP/1.1\r\n" + host + huge + "Expect: 100-continue\r\n\r\n", zeros}, "HTTP/1.1 413"},
      {"a POST with a body", {"POST " + file + " HTTP/1.1\r\n" + host + huge + "\r\n", zeros}, "HTTP/1.1 413"},
      {"a body after a request with the secret", {good + "GET " + file + " HTTP/1.1\r\n" + host + huge + "\r\n", zeros},
       "HTTP/1.1 200"},
      {"headers without end", {"GET " + file + " HTTP/1.1\r\n" + host + "X-Pad: ", std::string(64 * 1024, 'a')}, ""},
  };
}

}  // namespace hostile_peer
