// VirtualDJ's lists: ".vdjfolder" files below the "MyLists" folder of every
// VirtualDJ folder, found by a walk that follows no link and read with a
// streaming parser that loads no DTD or external entity. A list that cannot
// be read is noted by its name (deckbridge::note_unreadable), never left
// out in silence; a file of another kind (a filter folder) is no list.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "connectors/deckshelf_playlists.hpp"
#include "connectors/deckshelf_virtualdj.hpp"
#include "core/textfmt.hpp"

namespace deckshelf {

namespace {

constexpr std::string_view kListSuffix = ".vdjfolder";

struct ListState {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool depth_reached = false;  // a root element was met
  bool root_ok = false;
  bool failed = false;
  // (idx, path) of every direct child "song" of the root, in document order.
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> songs;
};

void XMLCALL on_list_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto& st = *static_cast<ListState*>(data);
  ++st.depth;
  const std::string_view n(name);
  if (st.depth == 1) {
    st.depth_reached = true;
    st.root_ok = n == "VirtualFolder";
    if (!st.root_ok) XML_StopParser(st.parser, XML_FALSE);  // not a list: no need to read on
    return;
  }
  if (st.depth != 2 || n != "song") return;
  std::optional<std::string> idx, path;
  for (std::size_t i = 0; atts[i]; i += 2) {
    const std::string_view a(atts[i]);
    if (a == "idx") idx = atts[i + 1];
    else if (a == "path") path = atts[i + 1];
  }
  st.songs.emplace_back(std::move(idx), std::move(path));
}

void XMLCALL on_list_end(void* data, const XML_Char*) { --static_cast<ListState*>(data)->depth; }

int XMLCALL refuse_list_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

bool all_digits(const std::optional<std::string>& s) {
  return s && !s->empty() && std::all_of(s->begin(), s->end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric order of digit strings of any length: leading zeros dropped, then
// shorter is smaller, then text order.
bool digits_less(const std::string& a, const std::string& b) {
  const std::string_view x = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view y = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
  if (x.size() != y.size()) return x.size() < y.size();
  return x < y;
}

std::string list_name(const std::string& file) {
  const std::size_t dot = file.rfind('.');
  if (dot == 0 || dot == std::string::npos) return file;  // ".vdjfolder" keeps its whole name
  return file.substr(0, dot);
}

bool matches_list_name(const std::string& name, bool windows) {
  const std::string n = windows ? textfmt::to_lower(name) : name;
  return n.size() >= kListSuffix.size() && n.compare(n.size() - kListSuffix.size(), kListSuffix.size(), kListSuffix) == 0;
}

std::vector<std::string> components(const fs::path& p, bool windows) {
  std::vector<std::string> out;
  for (const fs::path& part : p) out.push_back(windows ? textfmt::to_lower(part.string()) : part.string());
  return out;
}

}  // namespace

ListFile _virtualdj_list_entries(const fs::path& path) {
  const ListFile unreadable{ListFile::Kind::unreadable, {}};
  // A list that cannot be opened, or is no regular file (never opened
  // then), cannot be read.
  LibraryFile file(nullptr, &std::fclose);
  try {
    file = _open_library_file(path);
  } catch (const fs::filesystem_error&) {
    return unreadable;
  } catch (const deckbridge::ConnectorProbeFailure&) {
    return unreadable;
  }
  std::FILE* f = file.get();
  struct stat info {};
  if (::fstat(::fileno(f), &info) != 0) return unreadable;
  if (static_cast<std::uintmax_t>(info.st_size) > MAX_LIST_FILE_BYTES) return unreadable;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, '}'), &XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  ListState st;
  st.parser = parser.get();
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), on_list_start, on_list_end);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetExternalEntityRefHandler(parser.get(), refuse_list_external_entity);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), kXmlMaxAmplification);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), kXmlAmplificationThreshold);
  // The file is parsed whole in one call: a list is at most 32 MiB, and a
  // token cut across pieces (a huge comment or attribute) would be rescanned
  // from its start on every piece.
  std::string bytes;
  std::vector<char> buf(kXmlReadChunk);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n < buf.size() && std::ferror(f)) return unreadable;
    bytes.append(buf.data(), n);
    if (bytes.size() > MAX_LIST_FILE_BYTES) return unreadable;  // grew while read
    if (n < buf.size()) break;
  }
  const bool parsed = XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) != XML_STATUS_ERROR;
  // Another root (a filter folder, which shares the extension) is no list,
  // whether or not the rest is well-formed: the parse stops there.
  if (st.depth_reached && !st.root_ok) return ListFile{ListFile::Kind::not_a_list, {}};
  if (!parsed) return unreadable;
  std::vector<std::size_t> order(st.songs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const bool numbered = std::all_of(st.songs.begin(), st.songs.end(), [](const auto& s) { return all_digits(s.first); });
  if (numbered) {
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return digits_less(*st.songs[a].first, *st.songs[b].first); });
  }
  ListFile out{ListFile::Kind::list, {}};
  out.entries.reserve(order.size());
  for (std::size_t i : order) out.entries.push_back(st.songs[i].second ? Value(*st.songs[i].second) : Value());
  return out;
}

std::vector<fs::path> virtualdj_list_dirs() {
  std::vector<fs::path> out;
  for (const fs::path& db : _virtualdj_database_candidates()) out.push_back(db.parent_path());
  const bool windows = _dj_platform() == "win32";
  for (const fs::path& root : _virtualdj_volume_roots()) {
    out.push_back(windows ? fs::path(root.string() + "VirtualDJ") : root / "VirtualDJ");
  }
  return out;
}

std::vector<PlaylistRecord> virtualdj_lists(const std::vector<fs::path>& dirs) {
  const bool windows = _dj_platform() == "win32";
  std::vector<PlaylistRecord> out;
  std::unordered_set<std::string> keys;
  for (const fs::path& dir : dirs) {
    const fs::path my_lists = dir / "MyLists";
    std::vector<fs::path> found;
    try {
      std::string key = fs::weakly_canonical(fs::absolute(my_lists)).string();
      if (windows) {
        key = textfmt::to_lower(key);
        std::replace(key.begin(), key.end(), '/', '\\');
      }
      if (keys.count(key) || !fs::is_directory(my_lists)) continue;
      keys.insert(key);
      // Links to folders are not followed; unreadable subfolders are left
      // out. A folder named as a list is a folder (the lists in it are found).
      fs::recursive_directory_iterator it(my_lists, fs::directory_options::skip_permission_denied), end;
      for (; it != end; ++it) {
        std::error_code kind_error;
        if (matches_list_name(it->path().filename().string(), windows) && !it->is_directory(kind_error)) {
          found.push_back(it->path());
        }
      }
    } catch (const fs::filesystem_error&) {
      continue;  // this folder is skipped; the others are still read
    }
    std::vector<std::pair<std::vector<std::string>, fs::path>> sorted;
    for (const fs::path& p : found) sorted.emplace_back(components(p.lexically_relative(my_lists), windows), p);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [parts, path] : sorted) {
      const ListFile list = _virtualdj_list_entries(path);
      if (list.kind == ListFile::Kind::not_a_list) continue;
      // Past the bound, lists are only counted (its files keep no order of age).
      if (list.kind == ListFile::Kind::list && out.size() >= MAX_PLAYLISTS) {
        deckbridge::note_left_out(1);
        continue;
      }
      std::string folder;
      const fs::path rel = path.lexically_relative(my_lists).parent_path();
      for (const fs::path& part : rel) folder += (folder.empty() ? "" : " / ") + part.string();
      const std::string name = list_name(path.filename().string());
      if (list.kind == ListFile::Kind::unreadable) {
        deckbridge::note_unreadable({path.string(), name, folder});
        continue;
      }
      out.push_back(_playlist("virtualdj", Value(path.string()), Value(name), folder, list.entries));
    }
  }
  return out;
}

}  // namespace deckshelf
