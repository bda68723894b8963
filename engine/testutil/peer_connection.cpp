/*
 * Forks a child process that holds one SQLite connection and drives it over two pipes in lockstep:
 * the parent writes a statement, the child runs it and writes back one answer, empty for success.
 * The constructor reads the first answer, which reports the open, so that later answers pair with
 * their statements. Closing the parent's write end tells the child to close its connection and
 * exit with 0, while kill() leaves it no chance to.
 */
#include "testutil/peer_connection.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "testutil/sqlcipher_client.hpp"

namespace peer_connection {

namespace {

// ---- The pipe: each message ends with a NUL ------------------------------------------------

bool send_message(int fd, const std::string& text) {
  // The NUL is sent with the text, so an empty answer still travels as one byte and cannot be
  // taken for the end of the pipe.
  const std::string bytes = text + '\0';
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take part of the bytes; the loop goes on from `done` until the NUL is out too.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One message; no value at the end of the pipe (or, with `bounded`, after a minute).
std::optional<std::string> receive_message(int fd, bool bounded) {
  std::string out;
  // The deadline is fixed before the loop, so the minute covers the whole message and not each
  // byte.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    }
    char ch;
    // Read byte by byte, so nothing of a following message is taken from the pipe and lost.
    const ssize_t n = ::read(fd, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    if (ch == '\0') return out;
    out += ch;
  }
}

// The child: opens, answers "" or why not, then runs each statement sent
// and answers its result, until the pipe ends; then closes as SQLite does.
[[noreturn]] void run_peer(const fs::path& db, const std::optional<killed_writer::Cipher>& cipher, int in, int out) {
  if (cipher) {
    // An encrypted library: SQLCipher, as any other program opens it.
    sqlcipher_client::Client client(db, cipher->passphrase, cipher->settings);
    send_message(out, client.open_error());
    while (const auto sql = receive_message(in, false)) send_message(out, client.exec(*sql));
    client.close();
    ::_exit(0);
  }
  sqlite3* c = nullptr;
  std::string opened;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    opened = std::string("open: ") + sqlite3_errmsg(c);
  } else {
    sqlite3_busy_timeout(c, 30000);
  }
  send_message(out, opened);
  while (const auto sql = receive_message(in, false)) {
    char* err = nullptr;
    std::string answer;
    if (sqlite3_exec(c, sql->c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      answer = err ? err : sqlite3_errmsg(c);
      // An empty answer means success, so a failure without text needs a word of its own.
      if (answer.empty()) answer = "error";
    }
    sqlite3_free(err);
    send_message(out, answer);
  }
  sqlite3_close_v2(c);
  ::_exit(0);
}

}  // namespace

Peer::Peer(const fs::path& db, const std::optional<killed_writer::Cipher>& cipher) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) {
    ADD_FAILURE() << "no pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(down[1]);
    ::close(up[0]);
    // Does not return, so the child cannot run on into the parent's half below.
    run_peer(db, cipher, down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  to_ = down[1];
  from_ = up[0];
  const auto opened = receive_message(from_, true);
  EXPECT_EQ(opened, std::optional<std::string>("")) << "the other connection's open";
}

Peer::~Peer() { close(); }

std::string Peer::run(const std::string& sql) {
  if (to_ < 0 || !send_message(to_, sql)) return "the other connection is gone";
  const auto answer = receive_message(from_, true);
  if (!answer) {
    ADD_FAILURE() << "no answer from the other connection to " << sql;
    return "no answer";
  }
  return *answer;
}

void Peer::close() {
  // The write end is closed before waiting: the child leaves its loop when the pipe ends, and
  // waitpid would otherwise block.
  if (pid_ <= 0) return;
  ::close(to_);
  // The child closes its connection once the pipe ends, then exits.
  const auto rest = receive_message(from_, true);
  (void)rest;
  ::close(from_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other connection's close";
  pid_ = -1;
  to_ = from_ = -1;
}

void Peer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(to_);
  ::close(from_);
  // With no pid left, the destructor's close() returns at once.
  pid_ = -1;
  to_ = from_ = -1;
}

}  // namespace peer_connection
