/*
 * Turns a request path into a decompressed front-end file with its MIME type and, for HTML, its
 * content security policy. A request runs through serve, which tries candidate paths in turn;
 * lookup finds each by binary search and unpacks it into a fresh string. The policy then combines
 * the table's script digests with those of the page served. No decompressed copy is kept, so each
 * request decodes its entry again.
 */
#include "context/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "context/app_config.hpp"
#include "context/asset_data.hpp"

namespace assets {
namespace {

const asset_data::Entry* find(std::string_view path) {
  const auto& table = asset_data::entries();
  // The binary search relies on the table's byte order. It yields the first entry not less than
  // the path, which may be a different one, hence the equality test below.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const asset_data::Entry& e, std::string_view p) { return std::string_view(e.path) < p; });
  if (it == table.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const asset_data::Entry& e) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = e.stored_size;
  const uint8_t* next_in = e.stored;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  char buf[65536];
  // Each round empties the 64 KiB buffer into the result: 150000 bytes arrive as 65536, 65536 and
  // 18928. A truncated stream ends the loop by asking for more input.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  }
  // Bytes left over after the end of the stream also make the entry count as undecodable.
  const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(st);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> lookup(std::string_view path) {
  const asset_data::Entry* e = find(path);
  if (!e) return std::nullopt;
  return decompress(*e);
}

std::vector<StoredEntry> entries() {
  std::vector<StoredEntry> out;
  for (const auto& e : asset_data::entries())
    out.push_back({e.path, std::string_view(reinterpret_cast<const char*>(e.stored), e.stored_size)});
  return out;
}

std::vector<std::string> script_sources(std::string_view page_path) {
  std::vector<std::string> out = asset_data::script_digests();
  for (const auto& p : asset_data::page_digests())
    if (p.page == page_path) out.insert(out.end(), p.digests.begin(), p.digests.end());
  return out;
}

std::string mime_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"}, {".ttf", "font/ttf"}, {".otf", "font/otf"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".wasm", "application/wasm"},
      // The playback cache's audio (its names have lower-case extensions).
      {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".m4a", "audio/mp4"}, {".flac", "audio/flac"},
      {".ogg", "audio/ogg"}, {".aif", "audio/aiff"}, {".aiff", "audio/aiff"},
  };
  // The leading dot keeps similar endings apart: "a.aiff" does not end with ".aif". The comparison
  // is case-sensitive, so "a.PNG" gets the fallback type.
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return std::string(type);
  return "application/octet-stream";
}

std::optional<Response> serve(std::string_view request_path, std::string_view media_origin) {
  std::string_view p = request_path;
  const std::size_t cut = p.find_first_of("?#");
  if (cut != std::string_view::npos) p = p.substr(0, cut);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  const std::string path = p.empty() ? std::string("index.html") : std::string(p);
  // "/splash?x=1" is cut to "splash", misses "/splash" and hits "/splash.html". An entry that
  // fails to decode is skipped like a missing one.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const auto& c : candidates) {
    auto bytes = lookup(c);
    if (!bytes) continue;
    Response r{c, std::move(*bytes), mime_type(c), {}};
    // Type and digests follow the entry served, not the request; the digests are keyed by table
    // paths such as "/splash.html".
    if (c.ends_with(".html"))
      r.csp = app_config::content_security_policy(app_config::embedded(), script_sources(c), media_origin);
    return r;
  }
  return std::nullopt;
}

}  // namespace assets
