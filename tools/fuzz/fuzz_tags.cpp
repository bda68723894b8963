// Any bytes as an audio file under each name the tag reader knows: it must
// answer with tags, no value, or TagReadError, and nothing else.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tags/tag_reader.hpp"

namespace {

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "zelto-fuzz-tags-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) abort();
    return std::filesystem::path(templ);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<const char*, 9> kNames = {".mp3", ".flac", ".m4a", ".ogg", ".opus",
                                                        ".wav", ".aiff", ".wma", ".bin"};
  const std::filesystem::path file = scratch_dir() / (std::string("input") + kNames[size % kNames.size()]);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const auto tags = tagreader::read_file(file, {.read_length = true});
    if (tags && tags->raw) {
      for (const auto& key : tags->raw->keys()) (void)tags->raw->find(key);
    }
  } catch (const tagreader::TagReadError&) {
  }
  std::filesystem::remove(file);
  return 0;
}
