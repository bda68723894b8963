// djay Pro's playlists: the playlist tree rebuilt from parent links and the
// archived child order, walked depth first without recursion, every item
// resolved to the best local file of its track. One read-only connection,
// one read transaction.
#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf_playlists.hpp"
#include "connectors/djay_vault.hpp"

namespace deckshelf {

using deckbridge::ConnectorProbeFailure;
using djay_vault::ArchiveObject;
using djay_vault::ArchiveValue;

namespace {

constexpr const char* kPlaylistClass = "ADCMediaItemPlaylist";
constexpr const char* kItemClass = "ADCMediaItemPlaylistItem";

// Throws for the whole read, not for one record. Because it never returns, callers can dereference
// a pointer right after checking it.
[[noreturn]] void malformed() { throw ConnectorProbeFailure("malformed"); }

// Null both when the field is absent and when its value is not text, so callers that must tell the
// two apart need find() instead.
const std::string* text_field(const ArchiveObject& o, std::string_view key) {
  const ArchiveValue* v = o.find(key);
  return v ? v->text() : nullptr;
}

// Cross-checks a row's key against the uuid inside its archive; an archive without a uuid fails as
// a mismatch does.
bool uuid_is(const ArchiveObject& o, const std::string& key) {
  const std::string* uuid = text_field(o, "uuid");
  return uuid && *uuid == key;
}

// A list of texts, empty when the field is absent; anything else is malformed.
std::vector<std::string> strings(const ArchiveObject& o, std::string_view key) {
  std::vector<std::string> out;
  const ArchiveValue* v = o.find(key);
  if (!v) return out;
  const auto* list = v->list();
  if (!list) malformed();
  for (const ArchiveValue& item : *list) {
    const std::string* t = item.text();
    if (!t) malformed();
    out.push_back(*t);
  }
  return out;
}

// The stored name: texts as they are, numbers by their text, anything else none.
Value name_value(const ArchiveObject& o) {
  const ArchiveValue* v = o.find("name");
  if (!v) return Value();
  if (const std::string* t = v->text()) return Value(*t);
  if (const double* d = v->number()) return Value(*d);
  return Value();
}

// The name as it appears in the folder text of descendants: absent, empty and zero give "".
std::string folder_name(const ArchiveObject& o) {
  const Value v = name_value(o);
  // Only a numeric zero is blanked here, since _playlist_text would turn it into decimal text; a
  // name stored as the text "0" stays.
  if (const double* d = std::get_if<double>(&v); d && *d == 0) return "";
  return _playlist_text(v);
}

// stat follows symbolic links, so a link to a regular file counts; any stat failure reads as no
// file.
bool is_regular_path(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks up items and track locations through one prepared statement and remembers each track's
// result. It must not outlive the connection it was built on.
class DjayLibrary {
 public:
  explicit DjayLibrary(sqlite3* db) : db_(db), one_(db, "SELECT data FROM database2 WHERE collection=? AND key=? LIMIT 1") {}

  // No value means either no such row or a NULL in data; callers treat both alike.
  std::optional<Value> row(const std::string& collection, const std::string& key) {
    one_.bind(1, collection).bind(2, key);
    std::optional<Value> out;
    if (one_.step()) {
      Value v = one_.column(0);
      if (!std::holds_alternative<std::monostate>(v)) out = std::move(v);
    }
    // The statement is shared by every lookup, and SQLite refuses to bind one that is still
    // stepping, so it is reset before returning. That lets entry() call local_path(), which comes
    // back here.
    one_.reset();
    return out;
  }

  // The path to report for a track: the first local URI naming an existing
  // file, else its first URI, else none. Each track is resolved once per call.
  Value local_path(const std::string& media) {
    if (auto it = locations_.find(media); it != locations_.end()) return it->second;
    std::vector<std::string> paths;
    if (auto blob = row("localMediaItemLocations", media)) {
      const ArchiveObject location = djay_vault::read_djay_archive(*blob, djay_vault::kLocationClass);
      const ArchiveValue* uris = location.find("sourceURIs");
      // An absent sourceURIs is accepted and leaves the track without a path; one that is present
      // but not a list is malformed.
      if (!uuid_is(location, media) || (uris && !uris->list())) malformed();
      if (uris) {
        for (const ArchiveValue& uri : *uris->list()) {
          auto p = djay_vault::_file_path(uri);
          if (p && !p->empty()) paths.push_back(std::move(*p));
        }
      }
    }
    Value found;
    for (const std::string& p : paths) {
      // The network test must stay first: the short circuit keeps stat from touching such a path.
      if (!_is_network_path(p) && is_regular_path(p)) {
        found = Value(p);
        break;
      }
    }
    // With paths A and B where only B exists, B was chosen above; where neither does, A is kept so
    // the missing entry still has a path to show.
    if (std::holds_alternative<std::monostate>(found) && !paths.empty()) found = Value(paths.front());
    // Absent results are stored too, so a track without a location is not queried again.
    locations_.emplace(media, found);
    return found;
  }

  // An item with no row, owned by another playlist or naming no track gives an absent value, which
  // still takes its place among the entries. Only a bad archive or a uuid mismatch fails the read.
  Value entry(const std::string& playlist_key, const std::string& item_key) {
    auto blob = row("mediaItemPlaylistItems", item_key);
    if (!blob) return Value();
    const ArchiveObject item = djay_vault::read_djay_archive(*blob, kItemClass);
    if (!uuid_is(item, item_key)) malformed();
    const std::string* owner = text_field(item, "playlistUUID");
    const std::string* media = text_field(item, "mediaItemUUID");
    if (!owner || *owner != playlist_key || !media || media->empty()) return Value();
    return local_path(*media);
  }

 private:
  sqlite3* db_;
  Statement one_;
  std::unordered_map<std::string, Value> locations_;
};

}  // namespace

std::vector<PlaylistRecord> djay_playlists(const fs::path& db_path) {
  ReadonlyDb db = open_readonly_sqlite(db_path);
  sqlite3* c = db.get();
  // Keeps the schema check, the playlist scan and the later item lookups on one state of the
  // database, even if another process writes meanwhile.
  execute(c, "BEGIN");
  const std::vector<std::string> tables = table_names(c);
  std::vector<std::string> columns;
  // Without the table, columns stays empty and the check below rejects the library.
  if (std::find(tables.begin(), tables.end(), "database2") != tables.end()) columns = column_names(c, "database2");
  for (const char* col : {"collection", "key", "data"}) {
    if (std::find(columns.begin(), columns.end(), col) == columns.end()) throw ConnectorProbeFailure("unsupported_schema");
  }

  // Playlist records in row order, and who names whom as parent.
  std::vector<std::string> order;
  std::unordered_map<std::string, ArchiveObject> playlists;
  std::vector<std::string> parent_order;
  std::unordered_map<std::string, std::vector<std::string>> by_parent;
  {
    Statement st(c, "SELECT key, data FROM database2 WHERE collection='mediaItemPlaylists' ORDER BY rowid LIMIT ?");
    // One row more than allowed is requested so that an oversized library is detected and refused,
    // not silently cut.
    st.bind(1, djay_vault::MAX_RECORDS + 1);
    std::int64_t count = 0;
    while (st.step()) {
      if (count++ >= djay_vault::MAX_RECORDS) throw ConnectorProbeFailure("unsupported_schema");
      const Value key_value = st.column(0);
      const std::string key = _playlist_text(key_value);
      ArchiveObject record = djay_vault::read_djay_archive(st.column(1), kPlaylistClass);
      // The key's type is tested separately because _playlist_text also turns numbers into text.
      if (!std::holds_alternative<std::string>(key_value) || !uuid_is(record, key)) malformed();
      const std::string* parent = text_field(record, "parentUUID");
      // The root is never filed as a child, even if its record names a parent. The pointer leads
      // into record, so it is used before the move below.
      if (parent && !parent->empty() && key != _DJAY_ROOT_PLAYLIST) {
        auto [it, fresh] = by_parent.try_emplace(*parent);
        if (fresh) parent_order.push_back(*parent);
        it->second.push_back(key);
      }
      // A repeated key keeps its first position but takes its last record.
      if (playlists.find(key) == playlists.end()) order.push_back(key);
      playlists.insert_or_assign(key, std::move(record));
    }
  }

  // The archived child order first, then children that only name their parent.
  auto children = [&](const std::string& key) {
    std::vector<std::string> out;
    auto stored_it = by_parent.find(key);
    const std::vector<std::string> empty;
    const std::vector<std::string>& stored = stored_it == by_parent.end() ? empty : stored_it->second;
    const std::unordered_set<std::string> stored_set(stored.begin(), stored.end());
    std::unordered_set<std::string> taken;
    for (const std::string& child : strings(playlists.at(key), "childUUIDs")) {
      if (stored_set.count(child) && taken.insert(child).second) out.push_back(child);
    }
    for (const std::string& child : stored) {
      if (taken.insert(child).second) out.push_back(child);
    }
    return out;
  };
  std::unordered_set<std::string> nested;
  for (const auto& [parent, kids] : by_parent) nested.insert(kids.begin(), kids.end());
  std::vector<std::string> top;
  for (const std::string& key : order) {
    // A record that names no parent acts like the root: its children start the walk, and it is not
    // listed itself.
    if (key == _DJAY_ROOT_PLAYLIST || !nested.count(key)) {
      for (std::string& child : children(key)) top.push_back(std::move(child));
    }
  }
  // Parents that are named but have no record have no archived order, so their children follow in
  // row order. parent_order keeps this repeatable, as the map's iteration order is unspecified.
  for (const std::string& parent : parent_order) {
    if (playlists.count(parent)) continue;
    for (const std::string& child : by_parent.at(parent)) top.push_back(child);
  }

  struct Selected {
    std::string key;
    std::size_t folder;  // its path in `paths`
  };
  std::vector<Selected> selected;
  // Each pending key holds its parents' path, shared.
  FolderPaths paths;
  std::vector<std::pair<std::string, std::size_t>> stack;
  // Pushed in reverse so that the first playlist is popped first; a folder's children then come
  // out before its next sibling.
  for (auto it = top.rbegin(); it != top.rend(); ++it) stack.emplace_back(*it, FolderPaths::kTop);
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    auto [key, path] = std::move(stack.back());
    stack.pop_back();
    // Repeated rows can file one key under two parents; the first visit decides its folder, and
    // its children are pushed only once.
    if (!visited.insert(key).second) continue;
    const ArchiveObject& record = playlists.at(key);
    // A record with items is listed even if it also has children, and an empty one is listed if it
    // archives no children. The raw childUUIDs decide, not the filtered result of children().
    if (!strings(record, "itemUUIDs").empty() || strings(record, "childUUIDs").empty()) {
      selected.push_back({key, path});
    }
    std::vector<std::string> kids = children(key);
    if (kids.empty()) continue;
    // The record itself was selected under its parents' path; its own name is added only for what
    // lies below.
    const auto below = paths.extend(path, folder_name(record));
    if (!below) {
      deckbridge::note(deckbridge::kPlaylistsTooDeep);
      // Only this subtree is dropped; the playlists still on the stack are walked as usual.
      continue;
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(std::move(*it), *below);
  }

  // Past the bound, the newest playlists: the library's records in row
  // order, where djay Pro (and an export) adds a new playlist last.
  std::unordered_map<std::string, std::int64_t> age;
  for (std::size_t i = 0; i < order.size(); ++i) age.emplace(order[i], static_cast<std::int64_t>(i));
  DjayLibrary library(c);
  std::vector<PlaylistRecord> out;
  // The choice is made before any item is resolved, so playlists left out cost no item lookups or
  // file checks.
  for (const std::size_t at : _newest_listed(selected.size(), [&](std::size_t i) { return age.at(selected[i].key); })) {
    const Selected& s = selected[at];
    const ArchiveObject& record = playlists.at(s.key);
    std::vector<Value> entries;
    for (const std::string& item : strings(record, "itemUUIDs")) entries.push_back(library.entry(s.key, item));
    out.push_back(_playlist("djay", Value(s.key), name_value(record), paths.text(s.folder), entries));
  }
  return out;
}

}  // namespace deckshelf
