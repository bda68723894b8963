#include "shell/update_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/unique_fd.hpp"
#include "support/private_files.hpp"

namespace update_package {
namespace {

constexpr std::size_t kInputBytes = 256 * 1024;  // bytes read from the package's file at once
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxDepth = 64;

[[noreturn]] void invalid(const std::string& why) { throw UnpackError("package_invalid", why); }
[[noreturn]] void refused(const std::string& why) { throw UnpackError("entry_refused", why); }
[[noreturn]] void write_failed(const std::string& what, int error) {
  throw UnpackError("write_failed", what + ": " + std::strerror(error));
}

using unique_fd::Fd;

// libarchive turns a pax header's names (UTF-8) into the character set of
// the thread's locale, in Unicode's composed form. Under the C locale, for
// the length of the unpack, it cannot for any name beyond ASCII, and gives
// the name as the archive holds it (with a warning of its own, below): so
// names are the archive's bytes whatever the DJ's locale is.
class NamesAsBytes {
 public:
  NamesAsBytes() : c_(::newlocale(LC_ALL_MASK, "C", locale_t{})) {
    if (c_ == locale_t{}) write_failed("prepare the reading of the package's names", errno);
    previous_ = ::uselocale(c_);
  }
  ~NamesAsBytes() {
    ::uselocale(previous_);
    ::freelocale(c_);
  }
  NamesAsBytes(const NamesAsBytes&) = delete;
  NamesAsBytes& operator=(const NamesAsBytes&) = delete;

 private:
  locale_t c_;
  locale_t previous_{};
};

// The package read by libarchive: a gzip-compressed tar archive and nothing
// else, read from the descriptor's offset on.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), input_(kInputBytes), a_(archive_read_new(), &archive_read_free) {
    if (a_ == nullptr) write_failed("prepare the reading of the package", ENOMEM);
    if (archive_read_support_filter_gzip(get()) != ARCHIVE_OK || archive_read_support_format_tar(get()) != ARCHIVE_OK)
      throw UnpackError("write_failed", std::string("cannot prepare the reading of the package: ") + text());
    if (archive_read_open(get(), this, nullptr, &Reader::read_input, nullptr) != ARCHIVE_OK) fail();
    // Input that no filter takes is read as it is: only one gzip layer is the package.
    if (archive_filter_count(get()) != 2 || archive_filter_code(get(), 0) != ARCHIVE_FILTER_GZIP)
      invalid("the package is not gzip-compressed or is damaged");
  }

  archive* get() const { return a_.get(); }

  // After a libarchive call failed: the package's file could not be read,
  // or what it holds is not a whole archive (libarchive says why).
  [[noreturn]] void fail() const {
    if (read_error_ != 0) invalid(std::string("cannot read the package: ") + std::strerror(read_error_));
    invalid(std::string("the package is damaged or cut short: ") + text());
  }

 private:
  const char* text() const {
    const char* why = archive_error_string(get());
    return why != nullptr ? why : "no reason given";
  }

  static la_ssize_t read_input(archive* a, void* self, const void** out) {
    auto* r = static_cast<Reader*>(self);
    for (;;) {
      const ssize_t n = ::read(r->fd_, r->input_.data(), r->input_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r->read_error_ = errno;
        archive_set_error(a, errno, "cannot read the package");
        return -1;
      }
      *out = r->input_.data();
      return n;
    }
  }

  int fd_;
  std::vector<char> input_;
  int read_error_ = 0;
  std::unique_ptr<archive, int (*)(archive*)> a_;
};

// Counts the entry at `path` (its components joined by "/") in the tally.
void count(Tally& t, const std::string& path, bool folder, std::uint64_t size) {
  ++t.entries;
  t.bytes += size;
  std::string identity = path;
  identity += '\0';
  identity += folder ? "folder" : "file";
  identity += '\0';
  identity += std::to_string(size);
  const std::string hex = digest::sha256_hex(identity);
  for (std::size_t lane = 0; lane < t.names.size(); ++lane) {
    std::uint64_t v = 0;
    std::from_chars(hex.data() + 16 * lane, hex.data() + 16 * (lane + 1), v, 16);
    t.names[lane] += v;
  }
}

std::string joined(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) (out += i ? "/" : "") += parts[i];
  return out;
}

// The name's components inside the folder; a name that would leave it is refused.
std::vector<std::string> components_of(const std::string& name) {
  if (name.size() > kMaxNameBytes) refused("the package holds a name of more than " + std::to_string(kMaxNameBytes) + " bytes");
  if (name.starts_with('/')) refused("the package holds a name outside its folder: " + name);
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= name.size();) {
    const auto slash = std::min(name.find('/', at), name.size());
    const std::string part = name.substr(at, slash - at);
    if (part == "..") refused("the package holds a name outside its folder: " + name);
    if (!part.empty() && part != ".") out.push_back(part);
    at = slash + 1;
  }
  if (out.size() > kMaxDepth) refused("the package nests folders more than " + std::to_string(kMaxDepth) + " deep");
  return out;
}

// The folder that holds the entry `parts`, its missing folders made on the
// way (and counted in `made`).
Fd open_parent(int root, const std::vector<std::string>& parts, const std::string& name, Tally& made) {
  Fd held(::dup(root));
  if (held.get() < 0) write_failed("open the new program folder", errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* part = parts[i].c_str();
    int fd = ::openat(held.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(held.get(), part, 0755) == 0)
        count(made, joined(parts, i + 1), true, 0);
      else if (errno != EEXIST)
        write_failed("make a folder for " + name, errno);
      fd = ::openat(held.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP))
      refused("the package holds both a file and a folder at the name of " + name);
    if (fd < 0) write_failed("open the folder of " + name, errno);
    held = Fd(fd);
  }
  return held;
}

// Makes the folder; whether it was made now (not there already).
bool make_folder(int parent, const std::string& last, unsigned mode, const std::string& name) {
  if (::mkdirat(parent, last.c_str(), (mode | 0700) & 0777) == 0) return true;
  if (errno != EEXIST) write_failed("make the folder " + name, errno);
  struct stat st {};
  if (::fstatat(parent, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
    refused("the package holds both a file and a folder at the name of " + name);
  return false;
}

// Counts what the folder open at `dir` (at `path` inside the unpacked one,
// `depth` folders down) holds.
void tally_folder(int dir, const std::string& path, std::size_t depth, Tally& t) {
  Fd listing_fd(::dup(dir));
  DIR* listing = listing_fd.valid() ? ::fdopendir(listing_fd.get()) : nullptr;
  if (listing == nullptr) write_failed("read the new program folder " + path, errno);
  listing_fd.release();  // the listing's now
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
  for (const dirent* e; (errno = 0, e = ::readdir(listing)) != nullptr;) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string at = path.empty() ? name : path + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) write_failed("examine " + at, errno);
    if (S_ISREG(st.st_mode)) {
      count(t, at, false, static_cast<std::uint64_t>(st.st_size));
    } else if (S_ISDIR(st.st_mode) && depth < kMaxDepth) {
      count(t, at, true, 0);
      const Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) write_failed("read the new program folder " + at, errno);
      tally_folder(sub.get(), at, depth + 1, t);
    } else {
      count(t, at, false, ~std::uint64_t{0});  // nothing the unpack makes
    }
  }
  if (errno != 0) write_failed("read the new program folder " + path, errno);
}

}  // namespace

Tally tally(int folder_fd) {
  Tally t;
  tally_folder(folder_fd, "", 0, t);
  return t;
}

Tally unpack(int archive_fd, int folder_fd, const Limits& limits, const Hooks& hooks) {
  const auto check_stop = [&] {
    if (hooks.stop && hooks.stop()) throw UnpackError("stopped", "the unpack was stopped");
  };
  const NamesAsBytes names;
  Reader in(archive_fd);
  std::vector<char> piece(kPieceBytes);
  std::uint64_t bytes = 0, entries = 0;
  Tally made;
  for (;;) {
    check_stop();
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      if (entries == 0) invalid("the package holds nothing");
      return made;
    }
    // A warning is an entry libarchive read only in part (a pax header it
    // could not read whole, too many records before an entry, a sparse map
    // it does not know), but for a name of a pax header it did not convert
    // (see NamesAsBytes; or one that is not UTF-8, as GNU tar writes the
    // bytes it has there): libarchive tells it with its code for a format
    // fault (EILSEQ here) and gives the name's bytes.
    if (rc != ARCHIVE_OK && !(rc == ARCHIVE_WARN && archive_errno(in.get()) == EILSEQ)) in.fail();
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto kind = archive_entry_filetype(entry);
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    // Old writers mark a folder by the slash that ends its name alone
    // (libarchive reads it so too, but for an entry it warned about).
    const bool folder = kind == AE_IFDIR || (kind == AE_IFREG && name.ends_with('/'));
    if (archive_entry_sparse_count(entry) > 0) refused("the package holds a sparse file: " + name);
    if (archive_entry_hardlink(entry) != nullptr || (kind != AE_IFREG && !folder))
      refused("the package holds an entry that is neither a file nor a folder: " + name);
    if (folder && size != 0) invalid("the package has a folder with content: " + name);
    const auto parts = components_of(name);
    if (parts.empty()) {
      if (!folder) refused("the package holds a file without a name");
      continue;  // the package's folder itself
    }
    if (++entries > limits.max_entries)
      throw UnpackError("too_large", "the package holds more than " + std::to_string(limits.max_entries) + " entries");
    if (size > limits.max_bytes - bytes)
      throw UnpackError("too_large", "the package unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
    bytes += size;
    const unsigned mode = static_cast<unsigned>(archive_entry_perm(entry) & 0777);
    const Fd parent = open_parent(folder_fd, parts, name, made);
    if (folder) {
      if (make_folder(parent.get(), parts.back(), mode, name)) count(made, joined(parts, parts.size()), true, 0);
    } else {
      Fd out(::openat(parent.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (out.get() < 0 && errno == EEXIST) refused("the package holds " + name + " twice");
      if (out.get() < 0) write_failed("create " + name, errno);
      for (std::uint64_t left = size; left > 0;) {
        check_stop();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        const la_ssize_t got = archive_read_data(in.get(), piece.data(), n);
        if (got < 0) in.fail();
        if (static_cast<std::size_t>(got) != n) invalid("the package holds less of " + name + " than its header says");
        if (!private_files::write_all(out.get(), std::string_view(piece.data(), n))) write_failed("write " + name, errno);
        left -= n;
      }
      if (const int error = out.close()) write_failed("write " + name, error);
      count(made, joined(parts, parts.size()), false, size);
    }
    if (hooks.written) hooks.written(name);
  }
}

}  // namespace update_package
