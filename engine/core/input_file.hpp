// Whole-file reads of the command line's input files (--data, --paths-file):
// one bounded reader, so that a pipe without a writer, a device that never
// ends or a file larger than anything real is refused instead of holding the
// command or filling the memory.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors.hpp"

namespace input_file {

// The most one input file may hold: some five times a set of a million
// tracks (about 230 MB, which takes about 1 GB of memory once parsed).
inline constexpr std::uint64_t MAX_BYTES = std::uint64_t{1} << 30;  // 1 GiB, inclusive

// Codes of Refused.
inline constexpr const char* NOT_A_FILE = "not_a_file";  // a pipe, a device or a folder
inline constexpr const char* TOO_LARGE = "too_large";    // more than the limit

// A read refused before the text was taken. A file that cannot be opened or
// read throws std::system_error instead.
class Refused : public errors::Error {
 public:
  using errors::Error::Error;
};

// The whole text of `path`, or of standard input for "-": at most
// `max_bytes`. A named path must be a regular file (followed through links);
// it is opened without waiting, so a pipe without a writer is refused at once.
std::string read(const std::string& path, std::uint64_t max_bytes = MAX_BYTES);

}  // namespace input_file
