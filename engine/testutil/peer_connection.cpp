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

namespace peer_connection {

namespace {

// ---- The encrypting VFS (in the child only) ---------------------------------------------------

constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrameHeader = 24;

struct PeerKeys {
  killed_writer::Cipher cipher;
  std::unique_ptr<cipherdb::DerivedKeys> keys;
  std::string salt;
};
PeerKeys* g_peer = nullptr;
sqlite3_vfs* g_base = nullptr;
sqlite3_vfs g_peer_vfs;

enum class Kind { other, database, log };

struct PeerFileState {
  Kind kind = Kind::other;
  std::string plain;              // what SQLite reads and wrote
  std::vector<std::string> sealed;  // the log: each whole frame's page, encrypted
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sums;  // the log: each frame's checksums on disk
};

struct PeerFile {
  sqlite3_file base;
  PeerFileState* state;
  static constexpr std::size_t kRealOffset = (sizeof(sqlite3_file) + sizeof(PeerFileState*) + 15) / 16 * 16;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kRealOffset); }
};

PeerFile* peer(sqlite3_file* f) { return reinterpret_cast<PeerFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return peer(f)->real(); }
const sqlite3_io_methods* base_methods(sqlite3_file* f) { return real_of(f)->pMethods; }
std::size_t page_size() { return static_cast<std::size_t>(g_peer->cipher.settings.page_size); }

std::uint32_t get32(const unsigned char* p, bool big) {
  return big ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3]
             : (std::uint32_t(p[3]) << 24) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
}
void put32(unsigned char* p, std::uint32_t v, bool big) {
  for (int i = 0; i < 4; ++i) p[big ? i : 3 - i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// SQLite's log checksum over `n` bytes (a multiple of 8), continuing (s0, s1).
void log_checksum(bool big, const unsigned char* p, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
  for (std::size_t i = 0; i < n; i += 8) {
    s0 += get32(p + i, big) + s1;
    s1 += get32(p + i + 4, big) + s0;
  }
}

std::string seal(std::uint32_t pgno, const char* plain) {
  std::string out(page_size(), '\0');
  cipherdb::encrypt_page(*g_peer->keys, g_peer->cipher.settings, pgno,
                         reinterpret_cast<const unsigned char*>(g_peer->salt.data()),
                         reinterpret_cast<const unsigned char*>(plain), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Puts the log's whole frames from `first` on, as SQLite wrote them in
// memory, on disk encrypted, each checksum chained over the encrypted pages.
int write_log_frames(sqlite3_file* f, std::size_t first, std::size_t touched_end) {
  PeerFileState& s = *peer(f)->state;
  if (s.plain.size() < kWalHeader) return SQLITE_OK;
  const auto* head = reinterpret_cast<const unsigned char*>(s.plain.data());
  const bool big = (get32(head, true) & 1u) != 0;
  const std::size_t frame = kFrameHeader + page_size();
  const std::size_t whole = (s.plain.size() - kWalHeader) / frame;
  s.sealed.resize(whole);
  s.sums.resize(whole);
  for (std::size_t j = first; j < whole; ++j) {
    const std::size_t at = kWalHeader + j * frame;
    const char* header = s.plain.data() + at;
    // Frames from `first` up to the end of the write changed; later ones keep
    // their pages and take new checksums only.
    if (at < touched_end || s.sealed[j].empty())
      s.sealed[j] = seal(get32(reinterpret_cast<const unsigned char*>(header), true), header + kFrameHeader);
    std::uint32_t s0 = j == 0 ? get32(head + 24, true) : s.sums[j - 1].first;
    std::uint32_t s1 = j == 0 ? get32(head + 28, true) : s.sums[j - 1].second;
    std::string disk(header, kFrameHeader);
    log_checksum(big, reinterpret_cast<const unsigned char*>(disk.data()), 8, s0, s1);
    log_checksum(big, reinterpret_cast<const unsigned char*>(s.sealed[j].data()), page_size(), s0, s1);
    put32(reinterpret_cast<unsigned char*>(disk.data()) + 16, s0, true);
    put32(reinterpret_cast<unsigned char*>(disk.data()) + 20, s1, true);
    s.sums[j] = {s0, s1};
    disk += s.sealed[j];
    const int rc = base_methods(f)->xWrite(real_of(f), disk.data(), static_cast<int>(disk.size()),
                                           static_cast<sqlite3_int64>(at));
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int p_close(sqlite3_file* f) {
  const int rc = base_methods(f)->xClose(real_of(f));
  delete peer(f)->state;
  peer(f)->state = nullptr;
  return rc;
}

int p_read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  PeerFileState& s = *peer(f)->state;
  if (s.kind == Kind::other) return base_methods(f)->xRead(real_of(f), buf, amt, off);
  return killed_writer::read_kept(s.plain, buf, amt, off);
}

int p_write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  PeerFileState& s = *peer(f)->state;
  if (s.kind == Kind::other) return base_methods(f)->xWrite(real_of(f), buf, amt, off);
  const auto end = static_cast<std::size_t>(off + amt);
  if (s.plain.size() < end) s.plain.resize(end);
  std::memcpy(s.plain.data() + off, buf, static_cast<std::size_t>(amt));
  if (s.kind == Kind::database) {
    const std::size_t page = page_size();
    if (static_cast<std::size_t>(amt) != page || off % static_cast<sqlite3_int64>(page) != 0) return SQLITE_IOERR_WRITE;
    const std::string sealed = seal(static_cast<std::uint32_t>(off / static_cast<sqlite3_int64>(page) + 1),
                                    static_cast<const char*>(buf));
    return base_methods(f)->xWrite(real_of(f), sealed.data(), amt, off);
  }
  // The log: its header as it is; frames once whole, from the one written.
  if (static_cast<std::size_t>(off) < kWalHeader) {
    const int rc = base_methods(f)->xWrite(real_of(f), s.plain.data(), static_cast<int>(kWalHeader), 0);
    if (rc != SQLITE_OK) return rc;
    s.sealed.clear();
    s.sums.clear();
    return write_log_frames(f, 0, end);
  }
  const std::size_t frame = kFrameHeader + page_size();
  return write_log_frames(f, (static_cast<std::size_t>(off) - kWalHeader) / frame, end);
}

int p_truncate(sqlite3_file* f, sqlite3_int64 size) {
  PeerFileState& s = *peer(f)->state;
  if (s.kind != Kind::other) {
    s.plain.resize(static_cast<std::size_t>(size));
    if (s.kind == Kind::log) {
      const std::size_t whole =
          s.plain.size() < kWalHeader ? 0 : (s.plain.size() - kWalHeader) / (kFrameHeader + page_size());
      if (s.sealed.size() > whole) s.sealed.resize(whole);
      if (s.sums.size() > whole) s.sums.resize(whole);
    }
  }
  return base_methods(f)->xTruncate(real_of(f), size);
}
int p_sync(sqlite3_file* f, int flags) { return base_methods(f)->xSync(real_of(f), flags); }
int p_file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (peer(f)->state->kind == Kind::other) return base_methods(f)->xFileSize(real_of(f), size);
  *size = static_cast<sqlite3_int64>(peer(f)->state->plain.size());
  return SQLITE_OK;
}
int p_lock(sqlite3_file* f, int lock) { return base_methods(f)->xLock(real_of(f), lock); }
int p_unlock(sqlite3_file* f, int lock) { return base_methods(f)->xUnlock(real_of(f), lock); }
int p_check_reserved(sqlite3_file* f, int* out) { return base_methods(f)->xCheckReservedLock(real_of(f), out); }
int p_file_control(sqlite3_file* f, int op, void* arg) { return base_methods(f)->xFileControl(real_of(f), op, arg); }
int p_sector_size(sqlite3_file* f) { return base_methods(f)->xSectorSize(real_of(f)); }
int p_device(sqlite3_file* f) { return base_methods(f)->xDeviceCharacteristics(real_of(f)); }
int p_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return base_methods(f)->xShmMap(real_of(f), page, size, extend, out);
}
int p_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return base_methods(f)->xShmLock(real_of(f), offset, n, flags);
}
void p_shm_barrier(sqlite3_file* f) { base_methods(f)->xShmBarrier(real_of(f)); }
int p_shm_unmap(sqlite3_file* f, int remove) { return base_methods(f)->xShmUnmap(real_of(f), remove); }

// Version 2: the log index in shared memory (SQLite's own, on the real
// "-shm" file), no memory mapping, so every page goes through p_read and p_write.
const sqlite3_io_methods g_peer_methods = {2,           p_close,       p_read,         p_write,    p_truncate,
                                           p_sync,      p_file_size,   p_lock,         p_unlock,   p_check_reserved,
                                           p_file_control, p_sector_size, p_device,    p_shm_map,  p_shm_lock,
                                           p_shm_barrier,  p_shm_unmap,   nullptr,     nullptr};

int p_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  PeerFile* f = peer(file);
  f->base.pMethods = nullptr;
  f->state = nullptr;
  const int rc = g_base->xOpen(g_base, name, f->real(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  auto state = std::make_unique<PeerFileState>();
  sqlite3_int64 size = 0;
  f->real()->pMethods->xFileSize(f->real(), &size);
  if (flags & SQLITE_OPEN_MAIN_DB) {
    state->kind = Kind::database;
    killed_writer::PlainDatabase loaded;
    if (const int loaded_rc = killed_writer::load_plain_database(f->real(), g_peer->cipher, loaded); loaded_rc != SQLITE_OK) {
      f->real()->pMethods->xClose(f->real());
      return loaded_rc;
    }
    state->plain = std::move(loaded.plain);
    g_peer->keys = std::move(loaded.keys);
    g_peer->salt = std::move(loaded.salt);
  } else if (flags & SQLITE_OPEN_WAL) {
    // Only a log this connection writes from its start is read back.
    if (size > 0) {
      f->real()->pMethods->xClose(f->real());
      return SQLITE_CANTOPEN;
    }
    state->kind = Kind::log;
  }
  f->state = state.release();
  f->base.pMethods = &g_peer_methods;
  return SQLITE_OK;
}

void register_peer_vfs(const killed_writer::Cipher& cipher) {
  g_peer = new PeerKeys{cipher, nullptr, {}};
  g_base = sqlite3_vfs_find(nullptr);
  g_peer_vfs = *g_base;
  g_peer_vfs.zName = "zelto-peer";
  g_peer_vfs.szOsFile = static_cast<int>(PeerFile::kRealOffset) + g_base->szOsFile;
  g_peer_vfs.pNext = nullptr;
  g_peer_vfs.xOpen = p_open;
  sqlite3_vfs_register(&g_peer_vfs, 0);
}

// ---- The pipe: each message ends with a NUL ------------------------------------------------

bool send_message(int fd, const std::string& text) {
  const std::string bytes = text + '\0';
  std::size_t done = 0;
  while (done < bytes.size()) {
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
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    if (bounded) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    }
    char ch;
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
  if (cipher) register_peer_vfs(*cipher);
  sqlite3* c = nullptr;
  std::string opened;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, cipher ? g_peer_vfs.zName : nullptr) != SQLITE_OK) {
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

}  // namespace peer_connection
