#include "core/input_file.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string t = (fs::temp_directory_path() / "input-file-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A path is read whole up to the limit, through a link too; anything that is
// no regular file is refused before a byte is read, a pipe without a writer
// included, and so is a file that holds one byte more than the limit.
TEST(InputFile, ReadsRegularFilesUpToTheLimitAndRefusesTheRest) {
  Folder dir;
  const fs::path text = dir.path / "set.json", link = dir.path / "link.json", fifo = dir.path / "no-writer";
  std::ofstream(text, std::ios::binary) << std::string("[1,\0 2]", 7);
  fs::create_symlink(text, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    fs::path path;
    std::uint64_t limit;
    std::string code;  // empty: read
  } rows[] = {
      {text, 7, ""},
      {link, 7, ""},
      {text, 6, input_file::TOO_LARGE},
      {fifo, 100, input_file::NOT_A_FILE},
      {"/dev/zero", 100, input_file::NOT_A_FILE},
      {dir.path, 100, input_file::NOT_A_FILE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.string() + " within " + std::to_string(r.limit));
    if (r.code.empty()) {
      EXPECT_EQ(input_file::read(r.path.string(), r.limit), std::string("[1,\0 2]", 7));
      continue;
    }
    try {
      input_file::read(r.path.string(), r.limit);
      ADD_FAILURE() << "read";
    } catch (const input_file::Refused& e) {
      EXPECT_EQ(e.code(), r.code);
    }
  }
  EXPECT_THROW(input_file::read((dir.path / "missing").string()), std::system_error);
}

}  // namespace
