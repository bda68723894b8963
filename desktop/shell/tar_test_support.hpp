// Update packages for the updater's tests, written entry by entry by
// libarchive's tar writer: what the system's tar would not write (names that
// leave the folder, an entry twice, links, devices and pipes made up on the
// spot, a sparse file whatever the disk does with holes), a file's header
// whose content is cut off after it, a hard link with a body, and pax
// records of the test's choosing. gzip-compressed by libarchive
// too, apart, so a test can damage the archive before or after.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tar_test {

namespace detail {

// What a writer writes, in one string; once sealed, every write fails.
struct Sink {
  std::string bytes;
  bool sealed = false;
};

inline la_ssize_t append(archive*, void* sink, const void* buffer, size_t length) {
  auto* s = static_cast<Sink*>(sink);
  if (s->sealed) return -1;
  s->bytes.append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

// The checksum of a POSIX header, written into it: its bytes summed with
// the checksum's own field as blanks.
inline void seal_header(char* h) {
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
  std::snprintf(h + 148, 8, "%06o", sum);
}

inline void check(archive* a, int rc) {
  if (rc < ARCHIVE_OK) throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
}

// A writer whose every byte reaches `sink` as it is written (no blocking,
// no padding of the last block).
inline archive* open_writer(Sink& sink, int (*format)(archive*), bool gzip) {
  archive* a = archive_write_new();
  if (gzip) check(a, archive_write_add_filter_gzip(a));
  check(a, format(a));
  check(a, archive_write_set_bytes_per_block(a, 0));
  check(a, archive_write_open(a, &sink, nullptr, &append, nullptr));
  return a;
}

}  // namespace detail

// `bytes` in one gzip member.
inline std::string gzip(const std::string& bytes) {
  detail::Sink sink;
  archive* a = detail::open_writer(sink, archive_write_set_format_raw, true);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  detail::check(a, archive_write_header(a, e));
  if (archive_write_data(a, bytes.data(), bytes.size()) < 0) detail::check(a, ARCHIVE_FATAL);
  detail::check(a, archive_write_close(a));
  archive_entry_free(e);
  archive_write_free(a);
  return sink.bytes;
}

// A tar archive (POSIX headers, pax records where they cannot hold a name
// or size) with whatever names and kinds the case needs.
class Tar {
 public:
  Tar() : a_(detail::open_writer(sink_, archive_write_set_format_pax_restricted, false)) {}
  ~Tar() {
    sink_.sealed = true;  // what the close would still write goes nowhere
    archive_write_free(a_);
  }
  Tar(const Tar&) = delete;
  Tar& operator=(const Tar&) = delete;

  Tar& file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    header(name, AE_IFREG, mode, content.size());
    return data(content);
  }
  Tar& folder(const std::string& name, unsigned mode = 0755) { return header(name, AE_IFDIR, mode, 0); }
  Tar& symlink(const std::string& name, const std::string& target) {
    return header(name, AE_IFLNK, 0777, 0, [&](archive_entry* e) { archive_entry_set_symlink(e, target.c_str()); });
  }
  Tar& hardlink(const std::string& name, const std::string& target) {
    return header(name, AE_IFREG, 0644, 0, [&](archive_entry* e) { archive_entry_set_hardlink(e, target.c_str()); });
  }
  // A hard link that carries a body, as a pax archive may: libarchive's
  // writer leaves a hard link's body off, so its header's size is set here
  // (and its checksum again) and the body follows.
  Tar& hardlink_with_body(const std::string& name, const std::string& target, const std::string& body) {
    hardlink(name, target);
    detail::check(a_, archive_write_finish_entry(a_));
    char* h = sink_.bytes.data() + sink_.bytes.size() - 512;
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(body.size()));
    detail::seal_header(h);
    sink_.bytes += padded(body);
    return *this;
  }
  // A pax extended header for the entry that follows, with `records`
  // ("key=value" each), made here: libarchive's writer writes only the
  // records it needs itself.
  Tar& pax_header(const std::vector<std::string>& records) {
    detail::check(a_, archive_write_finish_entry(a_));
    std::string body;
    for (const std::string& record : records) {
      // "<length> key=value\n", the length counting its own digits.
      std::size_t length = record.size() + 2;
      while (std::to_string(length).size() + record.size() + 2 != length) ++length;
      body += std::to_string(length) + " " + record + "\n";
    }
    std::string h(512, '\0');
    std::memcpy(h.data(), "PaxHeader", 9);
    std::snprintf(h.data() + 100, 8, "%07o", 0644u);
    std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(body.size()));
    std::snprintf(h.data() + 136, 12, "%011o", 0u);
    h[156] = 'x';
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    detail::seal_header(h.data());
    sink_.bytes += h + padded(body);
    return *this;
  }
  // A pipe (AE_IFIFO) or a device (AE_IFCHR, AE_IFBLK).
  Tar& special(const std::string& name, unsigned kind) {
    return header(name, kind, 0644, 0, [](archive_entry* e) { archive_entry_set_rdev(e, 0x0801); });
  }
  // A file of `hole + data.size()` bytes: a hole, then `data`.
  Tar& sparse(const std::string& name, std::uint64_t hole, const std::string& data) {
    header(name, AE_IFREG, 0644, hole + data.size(), [&](archive_entry* e) {
      archive_entry_sparse_add_entry(e, static_cast<la_int64_t>(hole), static_cast<la_int64_t>(data.size()));
    });
    return this->data(std::string(hole, '\0') + data);
  }

  // The archive's bytes, with its end or without it (its last entry whole).
  // The archive is finished by the call.
  std::string bytes(bool ended = true) {
    detail::check(a_, ended ? archive_write_close(a_) : archive_write_finish_entry(a_));
    return sink_.bytes;
  }
  // The archive so far, then the header of a file of `size` bytes and
  // nothing of its content.
  std::string cut_off(const std::string& name, std::uint64_t size) {
    header(name, AE_IFREG, 0644, size);
    sink_.sealed = true;
    return sink_.bytes;
  }

 private:
  template <typename Extra = void (*)(archive_entry*)>
  Tar& header(const std::string& name, unsigned kind, unsigned mode, std::uint64_t size,
              Extra extra = [](archive_entry*) {}) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_filetype(e, kind);
    archive_entry_set_perm(e, mode);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(e, 1767225600, 0);
    extra(e);
    const int rc = archive_write_header(a_, e);
    archive_entry_free(e);
    detail::check(a_, rc);
    return *this;
  }
  Tar& data(const std::string& content) {
    if (archive_write_data(a_, content.data(), content.size()) < 0) detail::check(a_, ARCHIVE_FATAL);
    return *this;
  }

  static std::string padded(const std::string& body) {
    return body + std::string((512 - body.size() % 512) % 512, '\0');
  }

  detail::Sink sink_;
  archive* a_;
};

}  // namespace tar_test
