// Store revisions and dependency fingerprints: what a library read covered,
// as opaque digests of canonical JSON documents, taken under stable reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <openssl/evp.h>

#include "connectors/connector_text.hpp"
#include "connectors/deckbridge.hpp"
#include "core/digest.hpp"
#include "core/held_files.hpp"
#include "core/platform.hpp"
#include "core/textfmt.hpp"

namespace deckbridge {

namespace {

// Reads stores and side files through descriptors and digests their content together with their
// file identity, so that a later change shows as a different digest. The marker and fingerprint
// functions hand a callback to stable_file_read, which accepts the result only if the file's
// identity is the same before, at and after the read. connector_revision_v1 gathers the markers in
// store order and hashes two documents, one naming the stores and one that also covers their
// state. Most failures leave as ConnectorProbeFailure codes; system errors in helpers are raised
// from errno and translated in stable_file_read.
std::system_error os_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

StatIdentity identity_of(const struct stat& st) {
  StatIdentity id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  // Widened to 64 bits before multiplying: 1700000000 s and 123456789 ns become
  // 1700000000123456789.
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return id;
}

// Reads up to `limit` bytes at `offset` (fewer at the end of the file).
std::string read_at(int fd, std::size_t limit, off_t offset) {
  std::string out(limit, '\0');
  std::size_t got = 0;
  // pread may return less than asked, so the loop goes on from what it has until the limit or the
  // end of the file. It leaves the descriptor's own position alone.
  while (got < limit) {
    const ssize_t n = ::pread(fd, out.data() + got, limit - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      // A signal interrupted the call before any byte was read, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      throw os_error("read failed");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// SHA-256 of everything from the descriptor's start, streamed.
struct StreamDigest {
  std::string hex;
  // Callers refuse a file when this is zero; the digest alone would look valid for an empty file.
  std::uint64_t bytes = 0;
};

StreamDigest hash_whole(int fd) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // EVP_MD_CTX_free accepts null, so this covers both a failed allocation and a failed start.
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("SHA-256 unavailable");
  }
  StreamDigest out;
  std::string buf(digest::kReadChunk, '\0');
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because freeing the context may overwrite errno.
      const int saved = errno;
      EVP_MD_CTX_free(ctx);
      throw std::system_error(saved, std::generic_category(), "read failed");
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    offset += n;
    out.bytes += static_cast<std::uint64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first, so the byte 0x5c gives "5c"; 32 digest bytes become 64 characters.
    out.hex.push_back(kHex[md[i] >> 4]);
    out.hex.push_back(kHex[md[i] & 15]);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json StatIdentity::to_json() const {
  nlohmann::ordered_json j;
  // An absent device or inode is written as null, so the document has the same keys in either
  // case.
  j["dev"] = dev ? nlohmann::ordered_json(*dev) : nlohmann::ordered_json();
  j["ino"] = ino ? nlohmann::ordered_json(*ino) : nlohmann::ordered_json();
  j["size"] = size;
  j["mtime_ns"] = mtime_ns;
  return j;
}

std::string opaque_hash(const nlohmann::ordered_json& payload) {
  // The canonical style sorts object keys, so the order in which a payload's fields were set does
  // not affect the digest. Array order does.
  return std::string(kDigestPrefix) + digest::sha256_hex(textfmt::dump_json(payload, textfmt::kCanonicalStyle));
}

std::string store_path_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) abs = path;
  // Resolves links in the part of the path that exists and normalises the rest, so a missing file
  // still gets a key. If resolving fails, the key comes from the path's text alone.
  std::filesystem::path real = std::filesystem::weakly_canonical(abs, ec);
  if (ec) real = abs.lexically_normal();
  std::string key = real.string();
  if (platform::is_windows()) {
    // Letter case and slash direction must not give one Windows file two keys.
    key = connector_text::lower(key);
    for (char& c : key) {
      if (c == '\\') c = '/';
    }
  }
  return key;
}

// Runs `read` on an open descriptor and returns the identity the file had throughout. The
// callback's results count only if this returns; on a throw they may be partial. System errors,
// the callback's included, become "io_error" with their cause, while unrelated exceptions pass
// through unchanged.
StatIdentity stable_file_read(const std::filesystem::path& path, const std::function<void(int fd)>& read) {
  StatIdentity before;
  try {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw os_error("cannot inspect connector store");
    // Only regular files are read: a FIFO would block, a device never ends.
    if (!S_ISREG(st.st_mode)) throw ConnectorProbeFailure("unreadable");
    before = identity_of(st);
    // The store may be open in one of this process's SQLite connections.
    const held_files::File fd = held_files::File::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // The name may have been pointed at another file since the first stat, so the type is checked
    // again on what was really opened. O_NONBLOCK keeps the open from waiting if that is a FIFO.
    struct stat opened {};
    if (::fstat(fd.fd(), &opened) != 0) throw os_error("cannot inspect connector store");
    if (!S_ISREG(opened.st_mode)) throw ConnectorProbeFailure("unreadable");
    read(fd.fd());
    struct stat after {};
    // Inspected by name, not descriptor: after a rename over the path, the descriptor would still
    // show the old file.
    if (::stat(path.c_str(), &after) != 0) throw os_error("cannot inspect connector store");
    if (!(identity_of(opened) == before) || !(identity_of(after) == before)) {
      throw ConnectorProbeFailure("changed_during_read");
    }
  } catch (const std::system_error&) {
    throw ConnectorProbeFailure("io_error", std::current_exception());
  }
  return before;
}

// In write-ahead mode commits go to the "-wal" file first and can leave the database file
// untouched, so the marker covers the log as well.
nlohmann::ordered_json sqlite_marker(const std::filesystem::path& path) {
  std::string head;
  const StatIdentity id = stable_file_read(path, [&](int fd) { head = read_at(fd, kSqliteMarkerBytes, 0); });
  if (head.empty()) throw ConnectorProbeFailure("unreadable");
  nlohmann::ordered_json marker;
  marker["stat"] = id.to_json();
  marker["first_4k"] = digest::sha256_hex(head);

  const std::filesystem::path wal = path.string() + "-wal";
  // Judged as every name beside a library is: a link there is never followed.
  try {
    // Has to come before the stat below, which follows links and would report on the target
    // instead.
    held_files::refuse_unless_regular_beside(wal);
  } catch (const held_files::NotRegularFile&) {
    throw ConnectorProbeFailure("unreadable", std::current_exception());
  }
  struct stat st {};
  if (::stat(wal.c_str(), &st) != 0) {
    // Having no log is normal and leaves the "wal" key out. Other errors are thrown as
    // filesystem_error, not as a probe failure.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return marker;
    throw std::filesystem::filesystem_error("cannot inspect write-ahead log", wal,
                                            std::error_code(errno, std::generic_category()));
  }
  std::string data;
  const StatIdentity wal_id = stable_file_read(wal, [&](int fd) {
    // The header holds salts that change when SQLite restarts the log, and the tail changes as
    // frames are appended.
    std::string header = read_at(fd, kWalHeaderBytes, 0);
    struct stat now {};
    if (::fstat(fd, &now) != 0) throw os_error("cannot inspect write-ahead log");
    const off_t size = now.st_size;
    // A 9000-byte log with a 4096-byte limit is read from 4904. A 100-byte log is read from 0, so
    // its header bytes enter the digest twice.
    const off_t tail_at = size > static_cast<off_t>(kSqliteMarkerBytes) ? size - static_cast<off_t>(kSqliteMarkerBytes) : 0;
    data = header + read_at(fd, kSqliteMarkerBytes, tail_at);
  });
  nlohmann::ordered_json w;
  w["stat"] = wal_id.to_json();
  w["header_tail"] = digest::sha256_hex(data);
  marker["wal"] = std::move(w);
  return marker;
}

nlohmann::ordered_json xml_marker(const std::filesystem::path& path) {
  StreamDigest d;
  // An edit can fall anywhere in the text, so the whole file is hashed.
  const StatIdentity id = stable_file_read(path, [&](int fd) { d = hash_whole(fd); });
  if (d.bytes == 0) throw ConnectorProbeFailure("unreadable");
  nlohmann::ordered_json marker;
  marker["stat"] = id.to_json();
  marker["full"] = d.hex;
  return marker;
}

ConnectorRevision connector_revision_v1(std::string_view brand, const std::vector<RevisionStore>& stores) {
  nlohmann::ordered_json identity_entries = nlohmann::ordered_json::array();
  for (const auto& s : stores) {
    nlohmann::ordered_json e;
    e["role"] = s.role;
    e["path"] = store_path_key(s.path);
    identity_entries.push_back(std::move(e));
  }
  nlohmann::ordered_json markers = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < stores.size(); ++i) {
    const auto& s = stores[i];
    nlohmann::ordered_json m;
    m["role"] = identity_entries[i]["role"];
    if (s.kind == "sqlite") {
      m["marker"] = sqlite_marker(s.path);
    } else if (s.kind == "xml") {
      m["marker"] = xml_marker(s.path);
    } else {
      // Reached in store order, so stores listed earlier have already been read by then.
      throw ConnectorProbeFailure("unsupported_schema");
    }
    markers.push_back(std::move(m));
  }
  nlohmann::ordered_json identity;
  identity["brand"] = brand;
  // Copied here and moved only into the revision below; moving it first would leave the store id
  // without its stores.
  identity["stores"] = identity_entries;
  nlohmann::ordered_json revision;
  revision["brand"] = brand;
  revision["schema"] = kRevisionSchema;
  // Part of the revision only: a new reader version changes catalog_revision and leaves store_id
  // as it was.
  revision["reader_version"] = kReaderVersion;
  revision["stores"] = std::move(identity_entries);
  revision["markers"] = std::move(markers);

  ConnectorRevision out;
  out.store_id = opaque_hash(identity);
  out.catalog_revision = opaque_hash(revision);
  return out;
}

ConnectorDependency fingerprint_dependency_v1(const std::filesystem::path& path, std::string_view role) {
  StreamDigest d;
  const StatIdentity id = stable_file_read(path, [&](int fd) { d = hash_whole(fd); });
  if (d.bytes == 0) throw ConnectorProbeFailure("unreadable");
  ConnectorDependency dep;
  dep.path = path.string();
  // Size and time come from the identity that held during hashing, so they describe the same state
  // as the digest.
  dep.size_bytes = id.size;
  dep.mtime_ns = id.mtime_ns;
  dep.sha256 = std::string(kDigestPrefix) + d.hex;
  dep.role = std::string(role);
  return dep;
}

}  // namespace deckbridge
