// The data that the build embeds into the program: the front end's files
// (Brotli-compressed, sorted by path), the script digests for the content
// security policy and the configuration document's text. Written by the
// build step desktop/context/embed/embed_assets.cpp; read through `assets`
// and `app_config`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace asset_data {

struct Entry {
  const char* path;             // "/index.html": leading "/", case-sensitive
  const unsigned char* stored;  // Brotli stream
  std::size_t stored_size;      // bytes
};

struct PageDigests {
  std::string page;                  // "/index.html"
  std::vector<std::string> digests;  // of the page's inline scripts
};

// Sorted by path in byte order.
const std::vector<Entry>& entries();
// "'sha256-<base64>'" per ".js" entry, in table order.
const std::vector<std::string>& script_digests();
const std::vector<PageDigests>& page_digests();
// The configuration document, byte for byte.
std::string_view config_text();

}  // namespace asset_data
