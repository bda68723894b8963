// The embedded front end: every page, script, style sheet, font and image
// of the front end's build output, compiled into the program as a read-only
// table of Brotli-compressed entries. At run time no front-end file exists
// on disk; the web view of both windows loads every page from this table
// through the "zeltokey" scheme, and each HTML page is sent with the content
// security policy whose script sources are the digests of the table's
// scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

struct StoredEntry {
  std::string_view path;    // "/index.html"
  std::string_view stored;  // Brotli bytes
};

// A page or file as the scheme answers it.
struct Response {
  std::string path;       // the table entry served ("/index.html")
  std::string bytes;      // decompressed
  std::string mime_type;  // "text/html", "text/javascript", ...
  std::string csp;        // Content-Security-Policy, only for HTML pages
};

// A freshly decompressed copy of the entry with exactly this path, or
// nothing. An entry that does not decode counts as absent.
std::optional<std::string> lookup(std::string_view path);

// The (path, stored bytes) pairs in table order.
std::vector<StoredEntry> entries();

// The digest of every script of the table, followed by the digests of the
// page's own inline scripts.
std::vector<std::string> script_sources(std::string_view page_path);

// The MIME type by the path's extension ("application/octet-stream" when
// unknown).
std::string mime_type(std::string_view path);

// Answers a request for a page of the program's own origin. `request_path`
// is the URL's path (query and fragment are cut here). Tries the path, the
// path + ".html", the path + "/index.html" and finally "index.html": a path
// that matches nothing serves the main page. Nothing only when the table has
// no main page. A page's policy lets its media come from `media_origin`
// too (the shell's media origin; empty: none).
std::optional<Response> serve(std::string_view request_path, std::string_view media_origin = {});

}  // namespace assets
