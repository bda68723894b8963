// Unpacks the program's update package, a gzip-compressed tar archive of the
// program's folder, into a folder the updater made for it. libarchive reads
// the package as a stream from its file and says what each entry is; this
// module decides what is made and writes it: what is held in memory is a
// few buffers of fixed size (the file's, the decompression's, one piece of
// a file), whatever the package's size.
//
// Only plain folders and regular files are made, each by name relative to
// the handle of the folder it goes into, never through a link (none can be
// in a folder this made) and never over an entry already there, so nothing
// lands outside the folder. A name that leaves the folder ("..", "/" first)
// and any other kind of entry (links, devices, pipes, sparse files) are
// refused. The bounds are checked as each entry's header is read, before
// anything of it is written: the sum of the files' sizes (bytes) and the
// number of entries. The stop check is asked before each entry and between
// the pieces of a file, so a stop ends the unpack within one piece.
//
// Formats: the tar of POSIX (ustar, with pax extended headers for long
// names and large sizes) and GNU tar's own (long names in records of their
// own, sizes in base 256), as `tar --create --gzip` writes them; gzip
// members one after the other are one stream. Names are the archive's
// bytes, whatever the program's locale.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "core/errors.hpp"

namespace update_package {

inline constexpr std::size_t kPieceBytes = 1u << 20;  // bytes written between two stop checks

struct Limits {
  std::uint64_t max_bytes = 0;    // sum of the files' sizes
  std::uint64_t max_entries = 0;  // files and folders
};

struct Hooks {
  std::function<bool()> stop;                            // true: end the unpack now
  std::function<void(const std::string& name)> written;  // after each entry is complete (tests)
};

// Why an unpack ended: the code is "package_invalid" (not a gzip-compressed
// tar archive, broken or cut short), "entry_refused" (a name or a kind of
// entry that is not allowed), "too_large" (a bound), "stopped", or
// "write_failed" (the system refused what the unpack needed: a folder, a
// write, the reader's memory; the text says why and where).
class UnpackError : public errors::Error {
 public:
  UnpackError(const std::string& code, const std::string& detail) : errors::Error(code, detail) {}
};

// What a folder holds: its files and folders below it, the files' bytes,
// and a digest of every entry's name, kind and size that does not depend on
// the order they are met in. The unpack counts what it made; a folder
// counted again after it must give the same, or something took an entry
// away (or put one in) meanwhile.
struct Tally {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  std::array<std::uint64_t, 4> names{};  // sum of the entries' SHA-256, in four lanes
  bool operator==(const Tally&) const = default;
};

// Unpacks the archive read from `archive_fd` (from its current offset) into
// the folder open at `folder_fd`; the tally of what it made. Throws
// UnpackError; what was made before the error stays, for the caller to
// remove with its folder.
Tally unpack(int archive_fd, int folder_fd, const Limits& limits, const Hooks& hooks);

// The tally of what the folder open at `folder_fd` holds now, no link
// followed: a link or any entry but a folder or a regular file counts as
// one the unpack never makes. Throws UnpackError ("write_failed") when a
// folder cannot be read.
Tally tally(int folder_fd);

}  // namespace update_package
