/*
 * Builds a scratch folder tree holding both roots and files beside them, derives the roots with
 * asset_scope::roots, and runs a table of request paths through asset_scope::resolve. Each row
 * pairs a request with whether it must be served. A second test calls percent_decode directly,
 * since a refused row alone does not tell which check refused it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/asset_scope.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(AssetScope, ServesOnlyFilesInsideTheRoots) {
  scratch_dir::ScratchDir tmp;
  const fs::path local = tmp.path() / "data";
  const fs::path cache = local / "playback-cache";
  const fs::path resources = tmp.path() / "res";
  fs::create_directories(cache);
  fs::create_directories(resources / "models");
  fs::create_directories(local / "secret");
  fs::create_directories(tmp.path() / "playback-cache-evil");
  std::ofstream(cache / "0123456789abcdef.mp3") << "ID3";
  std::ofstream(cache / "with space.mp3") << "ID3";
  std::ofstream(resources / "models" / "m.json") << "{}";
  std::ofstream(local / "secret" / "mcp-bridge.json") << "{}";
  std::ofstream(tmp.path() / "playback-cache-evil" / "x.mp3") << "x";
  // The targets of these links exist, so a request through link.mp3 or dirlink has to be refused
  // for where it leads and not because the file is missing. The third link stays below the cache
  // and shows that links as such are allowed.
  fs::create_symlink(local / "secret" / "mcp-bridge.json", cache / "link.mp3");
  fs::create_symlink(local / "secret", cache / "dirlink");
  fs::create_symlink(cache / "0123456789abcdef.mp3", cache / "inner-link.mp3");
  const auto roots = asset_scope::roots(local, resources);
  const std::string c = cache.string();

  const struct {
    std::string request;
    bool served;
  } rows[] = {
      {c + "/0123456789abcdef.mp3", true},
      {c + "/with%20space.mp3", true},
      {(resources / "models" / "m.json").string(), true},
      {c + "/inner-link.mp3", true},                      // a link that stays inside
      {c + "/../secret/mcp-bridge.json", false},          // dot-dot
      {c + "/%2e%2e/secret/mcp-bridge.json", false},      // encoded dot-dot
      {c + "%2F..%2Fsecret%2Fmcp-bridge.json", false},    // encoded separators
      {c + "/link.mp3", false},                           // link out of the scope
      {c + "/dirlink/mcp-bridge.json", false},            // folder link out of the scope
      {(local / "secret" / "mcp-bridge.json").string(), false},
      {(tmp.path() / "playback-cache-evil" / "x.mp3").string(), false},  // prefix of a root is not inside it
      {c, false},                                         // the root itself
      {c + "/", false},
      {c + "/missing.mp3", false},
      {"relative/path.mp3", false},
      {"", false},
      {c + "/0123456789abcdef.mp3%00.txt", false},        // encoded NUL
      {c + "/bad%zzescape.mp3", false},
      {c + "/trailing%2", false},
      {"/etc/passwd", false},
      {"/proc/self/environ", false},
  };
  for (const auto& r : rows) {
    // Names the request in a failure message, as the loop's expectation reads the same for every
    // row.
    SCOPED_TRACE(r.request);
    const auto got = asset_scope::resolve(r.request, roots);
    EXPECT_EQ(got.has_value(), r.served);
  }
  // The table only checks that something is returned. This checks which path: the link's target,
  // not the link's own name. fs::canonical on the expected side allows for a scratch folder that
  // itself lies behind a link.
  EXPECT_EQ(*asset_scope::resolve(c + "/inner-link.mp3", roots), fs::canonical(cache / "0123456789abcdef.mp3"));
}

TEST(AssetScope, PercentDecoding) {
  EXPECT_EQ(*asset_scope::percent_decode("/a%20b%2Fc"), "/a b/c");
  // Escapes decode byte by byte: two of them give the two UTF-8 bytes of one "é". Lower-case hex
  // digits count here, as the upper-case "%2F" does above.
  EXPECT_EQ(*asset_scope::percent_decode("%c3%a9"), "\xc3\xa9");
  EXPECT_FALSE(asset_scope::percent_decode("%"));
  EXPECT_FALSE(asset_scope::percent_decode("%4"));
  // Unlike the two broken escapes above, this one is well formed and is refused for the NUL it
  // decodes to.
  EXPECT_FALSE(asset_scope::percent_decode("%00"));
}

}  // namespace
