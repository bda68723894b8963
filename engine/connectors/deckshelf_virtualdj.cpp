/*
 * Finds the VirtualDJ databases on a machine and streams each one through expat, to build
 * connector records or to count songs with a usable location. Discovery lists candidate paths from
 * the home folders and from drives or volumes, then keeps the existing ones, once per lexical key.
 * Both readers go through stream_songs, which hands each finished song to a callback, so a whole
 * library is not held as a tree. The expat handlers share one ParseState through the user data
 * pointer. An exception raised inside a handler is parked there and rethrown once XML_Parse has
 * returned, because it must not unwind through the C parser.
 */
#include "connectors/deckshelf_virtualdj.hpp"

// The library is built with DTD support; its entity-expansion guard is declared under this name.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "core/subprocess.hpp"
#include "core/textfmt.hpp"

namespace deckshelf {

namespace {

// The cast to unsigned char matters: std::tolower has undefined behaviour for negative values, and
// bytes of UTF-8 text beyond ASCII are negative where char is signed.
std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// PurePosixPath-style parts: the root ("/" or "//") then the non-empty,
// non-"." components.
std::vector<std::string> posix_parts(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t slashes = 0;
  while (slashes < text.size() && text[slashes] == '/') ++slashes;
  // POSIX gives a root of exactly two slashes its own meaning, while three or more equal one.
  // "//Volumes/X" therefore starts with "//" and does not match the "/Volumes" test in
  // _virtualdj_database_candidates.
  if (slashes == 2) parts.push_back("//");
  else if (slashes > 0) parts.push_back("/");
  std::size_t i = slashes;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    std::string piece = text.substr(i, j - i);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    i = j + 1;
  }
  return parts;
}

// The drive part of a Windows path: "X:" or "\\server\share" (either separator).
std::string windows_drive(const std::string& p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return p.substr(0, 2);
  // A third separator rules out a share. "\\srv\music\a.mp3" gives "\\srv\music"; a server without
  // a share, or with an empty share name, gives an empty drive.
  if (p.size() >= 2 && sep(p[0]) && sep(p[1]) && (p.size() == 2 || !sep(p[2]))) {
    std::size_t server_end = p.find_first_of("/\\", 2);
    if (server_end == std::string::npos) return {};
    std::size_t share_end = p.find_first_of("/\\", server_end + 1);
    if (share_end == server_end + 1) return {};
    return p.substr(0, share_end == std::string::npos ? p.size() : share_end);
  }
  return {};
}

// Lexical key under which two candidates name one database.
std::string discovery_key(const fs::path& p, bool windows) {
  // Purely lexical apart from adding the current folder: links are not resolved, so two links to
  // one database keep different keys. If the current folder can't be read, the path is normalised
  // as it stands.
  if (!windows) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    return (ec ? p : abs).lexically_normal().string();
  }
  // Windows paths are normalised by hand, so the result doesn't depend on the host's path rules.
  // "C:/Music/../VirtualDJ/database.xml" becomes "c:\virtualdj\database.xml". Relative paths stay
  // relative.
  std::string t = p.string();
  std::replace(t.begin(), t.end(), '/', '\\');
  std::string drive = windows_drive(t);
  std::string rest = t.substr(drive.size());
  bool rooted = !rest.empty() && rest[0] == '\\';
  std::vector<std::string> kept;
  std::size_t i = 0;
  // The bound is inclusive so that the piece after the last separator is handled; an empty rest
  // yields one empty piece, which is skipped.
  while (i <= rest.size()) {
    std::size_t j = rest.find('\\', i);
    if (j == std::string::npos) j = rest.size();
    std::string piece = rest.substr(i, j - i);
    if (piece == "..") {
      // At the root there is nothing above, so a surplus ".." is dropped; in a relative path it
      // has to stay, or the key would name another folder.
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!rooted) kept.push_back(piece);
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    i = j + 1;
  }
  std::string out = drive + (rooted ? "\\" : "");
  for (std::size_t k = 0; k < kept.size(); ++k) out += (k ? "\\" : "") + kept[k];
  return textfmt::to_lower(out);
}

// Existence for discovery: missing, a non-folder on the way, a link loop, a
// name too long count as absent; anything else (permission) is thrown.
bool store_exists(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a link whose target is gone reports ENOENT and counts as absent.
  if (::stat(p.c_str(), &st) == 0) return true;
  int e = errno;
  if (e == ENOENT || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG || e == EBADF || e == EINVAL) return false;
  throw fs::filesystem_error("stat", p, std::error_code(e, std::generic_category()));
}

// ---- Streaming parse ---------------------------------------------------------------------

using AttrMap = std::map<std::string, std::string>;

// Attributes of one song element and of its direct children tags, scan and infos. A child that
// doesn't occur leaves its map empty, which reads the same as a child without attributes.
struct Song {
  AttrMap attrs, tags, scan, infos;
};

// The parser is created with '}' as namespace separator, so a name in a namespace arrives as
// "uri}Song". Cutting through the last brace and lowering the case gives "song", with or without a
// namespace.
std::string local_name(const XML_Char* name) {
  std::string n(name);
  std::size_t brace = n.rfind('}');
  if (brace != std::string::npos) n.erase(0, brace + 1);
  return lower_ascii(n);
}

// expat passes names and values alternately and ends the array with a null name, hence the step of
// two. Names are lowered, so lookups must use lower case; of two names that differ only in case
// the later one wins.
AttrMap attr_map(const XML_Char** atts) {
  AttrMap m;
  for (std::size_t i = 0; atts[i]; i += 2) m[lower_ascii(atts[i])] = atts[i + 1];
  return m;
}

struct ParseState {
  XML_Parser parser = nullptr;
  bool root_seen = false;
  // One entry per open element: whether it is a song, and its song data.
  std::vector<std::optional<Song>> stack;
  std::function<void(const Song&)> on_song;
  std::exception_ptr error;
  std::uint64_t events = 0;  // element starts and ends seen
};

// Keeps the first error, since expat may still deliver some callbacks after a stop. XML_FALSE
// makes the stop final, and XML_Parse then reports an error to stream_songs.
void stop_with(ParseState& st, std::exception_ptr e) {
  if (!st.error) st.error = e;
  XML_StopParser(st.parser, XML_FALSE);
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& st = *static_cast<ParseState*>(data);
  ++st.events;
  try {
    const std::string local = local_name(name);
    // Only the first element is tested, which refuses a foreign XML file before any song is
    // reported.
    if (!st.root_seen) {
      st.root_seen = true;
      if (local != "virtualdj_database") throw deckbridge::ConnectorProbeFailure("unsupported_schema");
    }
    // The top of the stack is the parent here, as this element isn't pushed yet; a tags element
    // nested deeper than a direct child is ignored. The reference must not be used after the
    // emplace_back below, which can move the entries.
    if (!st.stack.empty() && st.stack.back()) {
      Song& parent = *st.stack.back();
      if (local == "tags") parent.tags = attr_map(atts);
      else if (local == "scan") parent.scan = attr_map(atts);
      else if (local == "infos") parent.infos = attr_map(atts);
    }
    // Every element gets an entry, song or not, so that on_end pops the one belonging to its own
    // start.
    if (local == "song") st.stack.emplace_back(Song{attr_map(atts), {}, {}, {}});
    else st.stack.emplace_back(std::nullopt);
  } catch (...) {
    stop_with(st, std::current_exception());
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& st = *static_cast<ParseState*>(data);
  ++st.events;
  try {
    // For an empty root element that on_start refused, expat can still call this handler although
    // nothing was pushed; pop_back on an empty vector would be undefined.
    if (st.stack.empty()) return;
    std::optional<Song> song = std::move(st.stack.back());
    st.stack.pop_back();
    if (song) st.on_song(*song);  // then dropped: one song held at a time
  } catch (...) {
    stop_with(st, std::current_exception());
  }
}

int XMLCALL refuse_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  // This value is zero, which makes expat fail the parse, so a reference to an external entity
  // surfaces as StoreXmlError instead of leaving a silent gap in the data.
  return XML_STATUS_ERROR;  // external entities are never loaded
}

// Streams one database through expat, calling `on_song` at the end of every song.
void stream_songs(const fs::path& xml_path, const std::function<void(const Song&)>& on_song) {
  const LibraryFile file = _open_library_file(xml_path);
  std::FILE* f = file.get();
  // The separator has to match the one local_name cuts at.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, '}'),
                                                                                         &XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  ParseState st;
  st.parser = parser.get();
  st.on_song = on_song;
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(parser.get(), refuse_external_entity);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), kXmlMaxAmplification);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), kXmlAmplificationThreshold);

  // The parser rescans an unfinished token from its start on every call, so a
  // huge token (a 100 MB attribute) read in small pieces would cost quadratic
  // time: while a piece completes no element, the next piece is four times as big.
  std::vector<char> buf;
  std::size_t chunk = kXmlReadChunk;
  for (;;) {
    buf.resize(chunk);
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    const std::uint64_t events_before = st.events;
    // A short read means either end of file or a failure. Without this test a read error would
    // pass for the end and be reported as malformed XML.
    if (n < buf.size() && std::ferror(f)) {
      throw fs::filesystem_error("read", xml_path, std::error_code(EIO, std::generic_category()));
    }
    // If the size is an exact multiple of the piece, one more read returns 0 bytes and still makes
    // the final call. That call is what lets expat reject a document cut off before its root
    // closes.
    const bool last = n < buf.size();
    // The cast can't overflow: the largest piece is 1 << 26 bytes.
    if (XML_Parse(parser.get(), buf.data(), static_cast<int>(n), last) == XML_STATUS_ERROR) {
      // A stop from a handler also shows up as a parser error, so the parked exception goes first;
      // otherwise its cause would be lost behind expat's generic abort message.
      if (st.error) std::rethrow_exception(st.error);
      throw deckbridge::StoreXmlError(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + ": line " +
                                      std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
                                      std::to_string(XML_GetCurrentColumnNumber(parser.get())));
    }
    if (st.error) std::rethrow_exception(st.error);
    if (last) break;
    // Without an element start or end the size goes 64 KiB, 256 KiB, 1 MiB, 4 MiB, 16 MiB, 64 MiB
    // and stays there; the first event brings it back to 64 KiB.
    chunk = st.events == events_before ? std::min(chunk * 4, kXmlMaxReadChunk) : kXmlReadChunk;
  }
}

// The pointer refers into the map and is valid only as long as that entry. Null means the
// attribute is missing, which differs from an empty value.
const std::string* attr(const AttrMap& m, const char* name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

Value attr_value(const AttrMap& m, const char* name) {
  const std::string* v = attr(m, name);
  return v ? Value(*v) : Value(std::monostate{});
}

// Listed by priority. load_virtualdj_records settles on the first non-empty one, while the
// readiness probe tries them in turn until one converts to a local path.
constexpr const char* kLocationAttrs[] = {"filepath", "file", "path", "filename", "name"};

}  // namespace

// ---- Value converters ------------------------------------------------------------------------

std::optional<double> _virtualdj_scan_bpm(const Value& raw) {
  // The value is the length of one beat in seconds, not a tempo: 0.5 gives 60 / 0.5 = 120 BPM.
  std::optional<double> seconds;
  if (auto s = std::get_if<std::string>(&raw)) seconds = textfmt::parse_double(*s);
  else if (auto d = std::get_if<double>(&raw)) seconds = *d;
  else if (auto i = std::get_if<std::int64_t>(&raw)) seconds = static_cast<double>(*i);
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!seconds || !(*seconds > 0.0)) return std::nullopt;
  return _valid_bpm(Value(60.0 / *seconds));
}

std::optional<std::int64_t> _virtualdj_duration_ms(const Value& raw) {
  auto seconds = finite_or_none(raw);
  // Only lengths above zero and under one day pass, which also keeps the conversion to an integer
  // in range. "215.5" becomes 215500 ms.
  if (!seconds || !(*seconds > 0.0 && *seconds < 86400.0)) return std::nullopt;
  return static_cast<std::int64_t>(textfmt::round_half_even(*seconds * 1000.0));
}

// ---- Database hunt ------------------------------------------------------------------------------

std::vector<fs::path> _virtualdj_database_candidates(const std::optional<std::string>& file_path) {
  const fs::path home = _home_dir();
  std::vector<fs::path> out;
  if (_dj_platform() == "darwin") {
    out.push_back(home / "Library" / "Application Support" / "VirtualDJ" / "database.xml");
    out.push_back(home / "Documents" / "VirtualDJ" / "database.xml");
    out.push_back(home / "Library" / "Containers" / "com.atomixproductions.virtualdj" / "Data" / "Library" /
                  "Application Support" / "VirtualDJ" / "database.xml");
    // "/Volumes/USB/Music/a.mp3" adds "/Volumes/USB/VirtualDJ/database.xml". Three parts are
    // needed, since the third is the volume's name.
    if (file_path && !file_path->empty()) {
      std::string t = *file_path;
      std::replace(t.begin(), t.end(), '\\', '/');
      auto parts = posix_parts(t);
      if (parts.size() >= 3 && parts[0] == "/" && parts[1] == "Volumes") {
        out.push_back(fs::path("/Volumes") / parts[2] / "VirtualDJ" / "database.xml");
      }
    }
    return out;
  }
  // Every platform other than "darwin" gets the Windows layout. An empty environment variable
  // counts as unset, as it would otherwise produce a relative path.
  auto local = textfmt::env("LOCALAPPDATA");
  fs::path local_dir = local && !local->empty() ? fs::path(*local) : home / "AppData" / "Local";
  out.push_back(local_dir / "VirtualDJ" / "database.xml");
  auto profile = textfmt::env("USERPROFILE");
  fs::path profile_dir = profile && !profile->empty() ? fs::path(*profile) : home;
  out.push_back(profile_dir / "Documents" / "VirtualDJ" / "database.xml");
  if (file_path && !file_path->empty()) {
    std::string drive = windows_drive(*file_path);
    // "D:\Music\a.mp3" adds "D:\VirtualDJ\database.xml"; a network path leads to the root of its
    // share, and a path without a drive adds nothing.
    if (!drive.empty()) out.push_back(fs::path(drive + "\\VirtualDJ\\database.xml"));
  }
  return out;
}

std::string _mount_table() {
  subprocess::Options opts;
  opts.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMountTableTimeout);
  auto result = subprocess::run({kMountProgram}, opts);
  if (result.timed_out) throw std::runtime_error("the mount table did not answer in time");
  if (result.exit_code != 0) throw std::runtime_error("the mount program failed");
  return result.out;
}

std::vector<fs::path> _virtualdj_volume_roots(const std::optional<std::string>& platform,
                                              const std::optional<Kernel32>& kernel32,
                                              const std::optional<std::string>& mount_output) {
  const std::string plat = platform && !platform->empty() ? *platform : _dj_platform();
  std::vector<fs::path> roots;
  try {
    if (plat != "darwin") {
      // No kernel32 on this host unless one is given.
      if (!kernel32 || !kernel32->GetLogicalDrives || !kernel32->GetDriveTypeW) return {};
      // Bit 0 stands for A:, bit 1 for B: and so on, so a mask of 12 means C: and D:.
      const std::uint32_t mask = kernel32->GetLogicalDrives();
      for (int i = 0; i < 26; ++i) {
        if (!(mask & (1u << i))) continue;
        std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
        if (kernel32->GetDriveTypeW(root) == kDriveFixed) roots.emplace_back(root);
      }
      return roots;
    }
    const std::string text = mount_output ? *mount_output : _mount_table();
    // Mount points are kept as parts so that they sort component by component: "/Volumes/A/x"
    // comes before "/Volumes/A b", which a plain string sort would reverse.
    std::vector<std::vector<std::string>> kept;
    std::size_t line_start = 0;
    while (line_start <= text.size()) {
      std::size_t line_end = text.find('\n', line_start);
      if (line_end == std::string::npos) line_end = text.size();
      const std::string line = text.substr(line_start, line_end - line_start);
      line_start = line_end + 1;
      // " on (/Volumes/[^\n]+?) \(([^)]*)\)$": the leftmost " on /Volumes/",
      // the shortest mount point after which " (" opens the line's last
      // parenthesis, which closes the line.
      if (line.empty() || line.back() != ')') continue;
      const std::size_t close = line.size() - 1;
      const std::size_t on = line.find(" on /Volumes/");
      if (on == std::string::npos) continue;
      const std::size_t mp_start = on + 4;
      // The extra 1 demands at least one character of volume name before the options can begin.
      const std::size_t min_end = mp_start + std::string_view("/Volumes/").size() + 1;
      // Volume names may hold parentheses themselves. In "/dev/disk4s1 on /Volumes/My Disk (2)
      // (apfs, local)" the first " (" is closed before the end of the line, so the search moves on
      // and finds "/Volumes/My Disk (2)" with options "apfs, local".
      std::size_t candidate = line.find(" (", min_end);
      while (candidate != std::string::npos && line.find(')', candidate + 2) != close) candidate = line.find(" (", candidate + 1);
      if (candidate == std::string::npos) continue;
      const std::string mount_point = line.substr(mp_start, candidate - mp_start);
      const std::string options = line.substr(candidate + 2, close - candidate - 2);
      bool local = false;
      std::size_t i = 0;
      while (i <= options.size()) {
        std::size_t j = options.find(',', i);
        if (j == std::string::npos) j = options.size();
        // The whole option must match once blanks are stripped; a longer word that merely contains
        // "local" doesn't count.
        if (textfmt::strip(std::string_view(options).substr(i, j - i)) == "local") local = true;
        i = j + 1;
      }
      if (local) kept.push_back(posix_parts(mount_point));
    }
    std::sort(kept.begin(), kept.end());
    for (const auto& parts : kept) {
      fs::path p;
      for (const auto& part : parts) p /= part;
      roots.push_back(p);
    }
    return roots;
  } catch (const std::exception&) {
    // Volume roots only add candidates, so after a failed mount call discovery still goes on with
    // the home folders.
    return {};
  }
}

std::vector<fs::path> discover_virtualdj_stores(const std::vector<std::string>& file_paths,
                                                const std::optional<std::vector<fs::path>>& candidates,
                                                const std::optional<std::vector<fs::path>>& volume_roots) {
  std::vector<fs::path> list;
  if (candidates) {
    // An explicit list replaces the whole hunt; file_paths and volume_roots are then not
    // consulted.
    list = *candidates;
  } else {
    list = _virtualdj_database_candidates();
    for (const auto& fp : file_paths) {
      // Each call returns the home candidates again; the key check below removes the repeats.
      auto more = _virtualdj_database_candidates(fp);
      list.insert(list.end(), more.begin(), more.end());
    }
    // Volumes are scanned only when no file paths point to particular drives.
    if (file_paths.empty()) {
      const auto roots = volume_roots ? *volume_roots : _virtualdj_volume_roots();
      for (const auto& root : roots) list.push_back(root / "VirtualDJ" / "database.xml");
    }
  }
  const bool windows = _dj_platform() == "win32";
  std::set<std::string> seen;
  std::vector<fs::path> out;
  for (const auto& p : list) {
    std::string key = discovery_key(p, windows);
    // The key is recorded only for a path that exists, and the first spelling found is the one
    // returned. A permission error from store_exists ends the whole discovery.
    if (seen.count(key) || !store_exists(p)) continue;
    seen.insert(key);
    out.push_back(p);
  }
  return out;
}

// ---- Records and readiness --------------------------------------------------------------------

std::vector<deckbridge::ConnectorRecord> load_virtualdj_records(const fs::path& xml_path) {
  std::vector<deckbridge::ConnectorRecord> records;
  stream_songs(xml_path, [&](const Song& song) {
    const std::string* location = nullptr;
    for (const char* name : kLocationAttrs) {
      const std::string* v = attr(song.attrs, name);
      if (v && !v->empty()) {
        location = v;
        break;
      }
    }
    if (!location) return;
    auto path = _local_library_path(Value(*location));
    if (!path) return;
    // Both elements are first read as seconds per beat, and only then is the tags value tried as a
    // plain tempo. A tags value of "128" would give 60 / 128 = 0.47 BPM, so its plain reading is
    // reached only if _valid_bpm turns that down.
    std::optional<double> bpm = _virtualdj_scan_bpm(attr_value(song.scan, "bpm"));
    if (!bpm) bpm = _virtualdj_scan_bpm(attr_value(song.tags, "bpm"));
    if (!bpm) bpm = _valid_bpm(attr_value(song.tags, "bpm"));
    std::optional<std::string> camelot;
    // A key in tags takes precedence over one in scan, and the scan pitch is the last resort.
    for (const auto* source : {&song.tags, &song.scan}) {
      if (camelot) break;
      camelot = _valid_camelot(attr_value(*source, "key"));
    }
    if (!camelot) camelot = _valid_camelot(attr_value(song.scan, "pitch"));
    // A record needs a tempo or a key; size, duration or an alternative tempo alone don't keep a
    // song.
    if (!bpm && !camelot) return;
    deckbridge::ConnectorRecord rec;
    rec.path = std::move(*path);
    rec.bpm = bpm;
    rec.camelot = camelot;
    rec.size_bytes = _positive_integral(attr_value(song.attrs, "filesize"));
    rec.duration_ms = _virtualdj_duration_ms(attr_value(song.infos, "songlength"));
    // The alternative tempo is also stored as seconds per beat.
    rec.bpm_alt = _virtualdj_scan_bpm(attr_value(song.scan, "altbpm"));
    if (bpm) rec.bpm_source = kVirtualdjSource;
    if (camelot) rec.key_source = kVirtualdjSource;
    records.push_back(std::move(rec));
  });
  return records;
}

std::pair<std::int64_t, bool> probe_virtualdj_readiness(const std::vector<fs::path>& store_paths) {
  std::int64_t usable = 0;
  bool saw_song = false;
  for (const auto& path : store_paths) {
    // There is no early exit once a usable song is found, and an exception from any database
    // discards the count of those before it.
    stream_songs(path, [&](const Song& song) {
      // Set before the location test, so the caller can tell a library without songs from one
      // whose songs have no usable path.
      saw_song = true;
      for (const char* name : kLocationAttrs) {
        if (_local_library_path(attr_value(song.attrs, name))) {
          ++usable;
          // Leaves the loop so that a song with several usable locations counts once.
          break;
        }
      }
    });
  }
  return {usable, saw_song};
}

}  // namespace deckshelf
