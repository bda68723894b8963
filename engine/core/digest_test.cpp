/*
 * Checks in-memory digests against known values, then uses that function as the reference for
 * files of several sizes, and ends with the code for a missing file.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/errors.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Digest, KnownVectorsAndFilesAcrossChunkBoundaries) {
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const fs::path dir = fs::temp_directory_path() / ("zelto_digest_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Sizes around the 1 MiB piece size.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, digest::kReadChunk - 1, digest::kReadChunk,
                           digest::kReadChunk + 1, 3 * digest::kReadChunk + 17}) {
    std::string bytes(size, '\0');
    // 131 is odd, so the bytes run through all 256 values before repeating: 7, 138, 13 and so on.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    const fs::path p = dir / ("f" + std::to_string(size));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(digest::sha256_file(p), digest::sha256_hex(bytes)) << size;
  }
  try {
    digest::sha256_file(dir / "missing");
    FAIL() << "expected an error";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.code(), "not_found");
  }
  fs::remove_all(dir);
}

}  // namespace
