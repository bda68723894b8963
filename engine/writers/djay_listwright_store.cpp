// djay's library store: the layout check in front of every write, the
// invariants of every playlist's derived rows, track resolution and naming,
// view pages, the insertion itself and the check after the commit.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "connectors/connector_text.hpp"
#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf.hpp"
#include "core/held_files.hpp"
#include "core/rollback_journal.hpp"
#include "core/textfmt.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/listwright_sql.hpp"

namespace djay_listwright {

using deckbridge::ConnectorProbeFailure;
using listwright_sql::Stmt;
using listwright_sql::Value;
using json = nlohmann::ordered_json;

namespace {

// These four are values of the collection column in database2. The two view names below are not
// collections: they become part of table names, as in view_mediaItemPlaylistsView_map.
constexpr const char* kPlaylists = "mediaItemPlaylists";
constexpr const char* kItems = "mediaItemPlaylistItems";
constexpr const char* kMedia = "mediaItems";
constexpr const char* kLocations = "localMediaItemLocations";
// The two view names differ by one letter. The first view pages playlists, grouped by the key of
// their parent; the second pages one playlist's items in order, grouped by that playlist's own
// key.
constexpr const char* kPlaylistsView = "mediaItemPlaylistsView";
constexpr const char* kPlaylistView = "mediaItemPlaylistView";

// One kind of row in relationship_relationship. The insertion and check_invariants take name and
// rules from the same constants, so a value changed here alters both what is written and what is
// accepted in rows already stored.
struct EdgeRule {
  const char* name;
  std::int64_t rules;
};
// EDGE_RULES
constexpr EdgeRule kParent{"mediaItemPlaylistParent", 4};
// Direction matters as much as the name: this edge runs from the parent's row to the child's,
// while kParent runs from the child to its parent. kItem runs from playlist to item, and the last
// two start at the item.
constexpr EdgeRule kChild{"mediaItemPlaylistChild", 2};
constexpr EdgeRule kItem{"mediaItemPlaylistItem", 2};
constexpr EdgeRule kItemMedia{"mediaItemPlaylistItemMediaItem", 4};
constexpr EdgeRule kItemPlaylist{"mediaItemPlaylistItemPlaylist", 4};

// The tables and columns _check_store insists on. This is a minimum: further columns are accepted,
// a missing one refuses the store. A column that new SQL below relies on belongs here too, so that
// its absence shows before the write.
const std::vector<std::pair<std::string, std::vector<std::string>>>& required_columns() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> cols = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> v = {
        {"yap2", {"extension", "key", "data"}},
        {"database2", {"rowid", "collection", "key", "data", "metadata"}},
        {"relationship_relationship", {"rowid", "name", "src", "dst", "rules", "manual"}},
        {"secondaryIndex_mediaItemPlaylistIndex", {"rowid", "name"}},
        {"fts_searchIndex", {"playlist"}},
    };
    for (const char* view : {kPlaylistsView, kPlaylistView}) {
      v.push_back({std::string("view_") + view + "_map", {"rowid", "pageKey"}});
      v.push_back({std::string("view_") + view + "_page", {"pageKey", "group", "prevPageKey", "count", "data"}});
    }
    return v;
  }();
  return cols;
}

using Expected = std::variant<std::string, std::int64_t>;
// What each library extension must have recorded about itself in yap2. Another class or version
// could keep its derived rows differently from the way they are written here, so any difference,
// or a missing key, refuses the store. Keys not listed are ignored.
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, Expected>>>>& expected_yap2() {
  static const std::vector<std::pair<std::string, std::vector<std::pair<std::string, Expected>>>> v = {
      {"mediaItemPlaylistsView", {{"class", "YapDatabaseAutoView"}, {"classVersion", 3}, {"versionTag", "1"}}},
      {"mediaItemPlaylistView", {{"class", "YapDatabaseAutoView"}, {"classVersion", 3}, {"versionTag", "1"}}},
      {"mediaItemPlaylistIndex", {{"class", "YapDatabaseSecondaryIndex"}, {"classVersion", 1}, {"versionTag", ""}}},
      {"searchIndex",
       {{"class", "YapDatabaseFullTextSearch"}, {"classVersion", 1}, {"versionTag", "7"}, {"ftsVersion", "fts4"}}},
      {"relationship", {{"class", "YapDatabaseRelationship"}, {"classVersion", 4}, {"versionTag", ""}}},
  };
  return v;
}

// Text matches only equal text. A wanted number matches an integer or a real of the same value, so
// 3 accepts 3 and 3.0 but not the text "3"; null and blobs never match.
bool matches(const Expected& want, const Value& got) {
  if (const auto* s = std::get_if<std::string>(&want)) {
    const auto* g = std::get_if<std::string>(&got);
    return g && *g == *s;
  }
  const std::int64_t n = std::get<std::int64_t>(want);
  if (const auto* i = std::get_if<std::int64_t>(&got)) return *i == n;
  if (const auto* d = std::get_if<double>(&got)) return *d == static_cast<double>(n);
  return false;
}

// The cause, when there is one, travels with the failure, so the first error is still there for
// whoever reports it.
[[noreturn]] void refuse(std::exception_ptr cause = nullptr) { throw ConnectorProbeFailure("unsupported_schema", cause); }

// The reference points into `v`. Called on a temporary, as in _read_record(blob_of(s.value(0)),
// ...), it lives only to the end of that statement; keep a copy if the bytes are needed longer.
// Anything but a blob counts as a malformed record.
const std::string& blob_of(const Value& v) {
  if (const auto* b = std::get_if<deckshelf::Blob>(&v)) return b->bytes;
  throw ConnectorProbeFailure("malformed");
}

// A row id with no row is treated like an unreadable record: both end in ConnectorProbeFailure,
// which check_invariants turns into a problem text.
json read_row_record(sqlite3* c, std::int64_t rowid, const std::string& cls) {
  Stmt s(c, "SELECT data FROM database2 WHERE rowid=?");
  s.bind(1, rowid);
  if (!s.step()) throw ConnectorProbeFailure("malformed");
  return _read_record(blob_of(s.value(0)), cls);
}

using textfmt::truthy;

// A canonical text of a stored value, for set and map keys (numbers by value).
std::string repr(const Value& v) {
  // The first letter keeps the types apart: integer 5 gives "i5", real 5.0 also "i5", text "5"
  // gives "t5". Null is the bare "n", which no text can produce, and the page chains in
  // check_invariants start from it.
  if (std::holds_alternative<std::monostate>(v)) return "n";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return "i" + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    // The bound keeps the cast inside the range of a signed 64-bit integer, whose largest value is
    // about 9.22e18; a cast beyond it would be undefined. Whole numbers past the bound take the
    // "r" form below.
    if (std::floor(*d) == *d && std::fabs(*d) < 9.2e18) return "i" + std::to_string(static_cast<std::int64_t>(*d));
    char b[40];
    // Seventeen significant digits are enough to tell any two different doubles apart.
    std::snprintf(b, sizeof b, "r%.17g", *d);
    return b;
  }
  if (const auto* s = std::get_if<std::string>(&v)) return "t" + *s;
  if (const auto* b = std::get_if<deckshelf::Blob>(&v)) return "b" + b->bytes;
  return "f" + std::to_string(std::get<bool>(v));
}

// For messages and edge names, where the type may be lost: text "5" and integer 5 look alike here.
// Use repr for keys. A real borrows repr's text without its leading letter.
std::string shown(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (std::holds_alternative<double>(v)) return repr(v).substr(1);
  if (std::holds_alternative<std::monostate>(v)) return "None";
  return "?";
}

// Each row id takes eight bytes, lowest byte first, whatever the machine's own byte order: 258
// becomes 02 01 00 00 00 00 00 00.
std::string encode_rowids(const std::vector<std::int64_t>& ids) {
  std::string out(ids.size() * 8, '\0');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto u = static_cast<std::uint64_t>(ids[i]);
    for (int b = 0; b < 8; ++b) out[i * 8 + b] = static_cast<char>((u >> (8 * b)) & 0xFF);
  }
  return out;
}

// The inverse of encode_rowids. Bytes beyond the last full eight would be dropped silently, so
// check_invariants tests the length before it calls this.
std::vector<std::int64_t> decode_rowids(const std::string& data) {
  std::vector<std::int64_t> out(data.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t u = 0;
    for (int b = 7; b >= 0; --b) u = (u << 8) | static_cast<unsigned char>(data[i * 8 + b]);
    out[i] = static_cast<std::int64_t>(u);
  }
  return out;
}

// Thrown by the lookups inside check_invariants and caught there: MissingKey for a reference to a
// record that does not exist, WrongKind for a reference that is not text or a key list that is not
// an array.
struct MissingKey {};
struct WrongKind {};

// The tables the full-text index made by `create` (the library's own
// statement) keeps its data in, as SQLite makes them for it: made on an
// empty in-memory database of its own. A statement SQLite does not take
// there is refused.
std::set<std::string> fts_shadow_tables(const std::string& create) {
  sqlite3* m = nullptr;
  // Holds the pointer by reference because the handle is filled in only afterwards. SQLite may
  // hand back a handle even when opening fails, so the guard stands before the open; closing a
  // null handle does nothing.
  struct Close {
    sqlite3*& m;
    ~Close() { sqlite3_close_v2(m); }
  } close{m};
  if (sqlite3_open_v2(":memory:", &m, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) refuse();
  std::set<std::string> out;
  try {
    Stmt(m, create).run();
    // The database was empty before `create` ran, so every table besides the index itself was made
    // for the index.
    Stmt s(m, "SELECT name FROM sqlite_master WHERE type='table' AND name<>'fts_searchIndex'");
    while (s.step()) out.insert(s.text(0));
  } catch (const std::exception&) {
    refuse(std::current_exception());
  }
  return out;
}

}  // namespace

// Tells trouble with reaching or writing the file (a lock, the disk, permissions) from an error
// about its content. The mask reduces an extended code to its primary one: SQLITE_IOERR_READ, 266,
// becomes 10, SQLITE_IOERR. Exceptions of another type are not operational.
bool _is_operational(const std::exception& e) {
  const auto* s = dynamic_cast<const deckbridge::StoreSqliteError*>(&e);
  if (!s) return false;
  switch (s->result_code() & 0xff) {
    case SQLITE_BUSY: case SQLITE_LOCKED: case SQLITE_CANTOPEN: case SQLITE_IOERR: case SQLITE_FULL:
    case SQLITE_READONLY: case SQLITE_PERM: case SQLITE_PROTOCOL: case SQLITE_INTERRUPT: case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

// Narrower than _is_operational; the full result code is passed on here, with no mask.
bool _is_busy(const std::exception& e) {
  const auto* s = dynamic_cast<const deckbridge::StoreSqliteError*>(&e);
  return s && deckbridge::library_held(s->result_code());
}

// ---- Store check --------------------------------------------------------------------------

std::pair<std::int64_t, std::shared_ptr<Obj>> _check_store(sqlite3* c) {
  // Everything here only reads, and the first mismatch throws. The cheap layout checks come first,
  // since the later queries name these tables and columns. The result is the root playlist's row
  // id and its decoded tree, the two things _insert_playlist needs to rewrite that record.
  std::set<std::string> tables;
  {
    Stmt s(c, "SELECT name FROM sqlite_master WHERE type='table'");
    while (s.step()) tables.insert(s.text(0));
  }
  for (const auto& [table, cols] : required_columns()) {
    // Only real tables are in the set, so a view under a required name is refused as well.
    if (!tables.count(table)) refuse();
    std::set<std::string> have;
    std::string quoted = "\"";
    for (char ch : table) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    Stmt s(c, "PRAGMA table_info(" + quoted + "\")");
    while (s.step()) have.insert(s.text(1));
    for (const auto& col : cols)
      if (!have.count(col)) refuse();
  }
  // The full-text index keeps its own texts: one kept over another table
  // (external content) or none (contentless) would not match its texts once
  // the write adds a row to the index alone.
  if (!tables.count("fts_searchIndex_content")) refuse();
  // Adding the new playlist's row to the index writes every table it keeps
  // its data in: one missing, or its name taken by something else (a view),
  // would refuse the write only after the backup.
  {
    Stmt s(c, "SELECT sql FROM sqlite_master WHERE type='table' AND name='fts_searchIndex'");
    // SQLite's own record of the statement that made the index is replayed in memory, so the list
    // of tables follows from the options of this library's index rather than from a fixed list.
    if (!s.step()) refuse();
    for (const std::string& shadow : fts_shadow_tables(s.text(0)))
      if (!tables.count(shadow)) refuse();
  }
  for (const auto& [ext, keys] : expected_yap2()) {
    std::map<std::string, Value> got;
    Stmt s(c, "SELECT key, data FROM yap2 WHERE extension=?");
    s.bind(1, ext);
    while (s.step()) got[s.text(0)] = s.value(1);
    for (const auto& [key, want] : keys) {
      auto it = got.find(key);
      if (it == got.end() || !matches(want, it->second)) refuse();
    }
  }
  {
    // The insertion ends with data=data+1 on this row. That needs an integer: null plus one stays
    // null, and text would be turned into a number.
    Stmt s(c, "SELECT data FROM yap2 WHERE extension='' AND key='snapshot' LIMIT 1");
    if (!s.step() || !std::holds_alternative<std::int64_t>(s.value(0))) refuse();
  }
  {
    Stmt s(c,
           "SELECT collection, COUNT(*) FROM database2 WHERE collection IN "
           "('mediaItemPlaylists','mediaItemPlaylistItems','mediaItems','localMediaItemLocations') GROUP BY collection");
    // _resolve_tracks and _free_name stop reading at kMaxRecords + 1 rows, so with this cap held
    // they see the whole collection.
    while (s.step())
      if (s.int64(1) > kMaxRecords) refuse();
  }
  {
    // The write's new records take the row ids after the last one; a derived
    // row keyed by a record's row id already there (the secondary index, the
    // full-text index, a view's map) would refuse the write after its backup.
    Stmt last(c, "SELECT coalesce(max(rowid), 0) FROM database2");
    last.step();
    const std::int64_t records = last.int64(0);
    for (const std::string& table : {std::string("secondaryIndex_mediaItemPlaylistIndex"), std::string("fts_searchIndex"),
                                     "view_" + std::string(kPlaylistsView) + "_map", "view_" + std::string(kPlaylistView) + "_map"}) {
      Stmt s(c, "SELECT coalesce(max(rowid), 0) FROM \"" + table + "\"");
      // An example: with 500 as the last record, the new playlist becomes row 501. An index row
      // numbered 501 would collide with it, while one numbered 500 or below leaves the way free.
      // An empty table counts as 0.
      if (s.step() && s.int64(0) > records) refuse();
    }
  }
  std::int64_t root_rowid = 0;
  std::string blob;
  {
    Stmt s(c, "SELECT rowid, data FROM database2 WHERE collection='mediaItemPlaylists' AND key=? LIMIT 1");
    s.bind(1, std::string_view(kRoot));
    if (!s.step()) refuse();
    root_rowid = s.int64(0);
    blob = blob_of(s.value(1));
  }
  // The record is read twice: as JSON for the simple field tests, and as a typed tree that can be
  // encoded back into an archive.
  const json rec = _read_record(blob, "ADCMediaItemPlaylist");
  std::shared_ptr<Obj> root;
  try {
    TypedValue v = decode_typed(blob);
    auto* o = std::get_if<std::shared_ptr<Obj>>(&v);
    if (!o) refuse();
    root = *o;
  } catch (const ConnectorProbeFailure&) {
    // Failures that already carry a reason pass through unchanged, the refuse() just above among
    // them; any other decoding error becomes unsupported_schema.
    throw;
  } catch (const std::exception&) {
    refuse(std::current_exception());
  }
  const TypedValue* children = nullptr;
  // Should the field occur twice, the last one counts, and _insert_playlist follows the same rule.
  // The pointer leads into root->fields, so it is good only while `root` is alive and unchanged.
  for (const auto& [name, value] : root->fields) {
    const auto* n = std::get_if<std::string>(&name);
    if (n && *n == "childUUIDs") children = &value;
  }
  const auto uuid = rec.find("uuid");
  // The record found under the root key must name itself by that key and have no parent.
  if (uuid == rec.end() || !uuid->is_string() || uuid->get<std::string>() != kRoot) refuse();
  if (auto parent = rec.find("parentUUID"); parent != rec.end() && truthy(*parent)) refuse();
  const auto* list = children ? std::get_if<std::shared_ptr<TList>>(children) : nullptr;
  if (!list || (*list)->tag != 12) refuse();
  // Encoding the untouched tree must give back the very same bytes. Otherwise rewriting the root
  // for one more child could alter other parts of the record as well.
  if (encode_archive(root) != blob) refuse();
  // Comes last, as the costliest test and one that relies on the layout proven above. Derived rows
  // that already disagree refuse the store, so a problem found after the commit was not there at
  // this point.
  if (!check_invariants(c).empty()) refuse();
  return {root_rowid, root};
}

// ---- Invariants -----------------------------------------------------------------------------

std::vector<std::string> check_invariants(sqlite3* c) {
  // The records in database2 are taken as the truth. From them the method works out which edges,
  // index names and view entries must exist, then compares these with the stored ones. An empty
  // result means they agree; SQLite errors are thrown, not listed.
  std::vector<std::string> problems;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> entries;
  std::unordered_map<std::string, std::int64_t> rowid;
  // The unit separator keeps the two parts apart, so that "a" with "bc" and "ab" with "c" give
  // different keys.
  auto id_key = [](const std::string& coll, const std::string& key) { return coll + '\x1f' + key; };
  {
    Stmt s(c, "SELECT rowid, collection, key FROM database2 WHERE collection IN "
              "('mediaItemPlaylists','mediaItemPlaylistItems','mediaItems')");
    while (s.step()) {
      const std::string coll = s.text(1), key = s.text(2);
      entries.emplace_back(coll, key, s.int64(0));
      rowid.emplace(id_key(coll, key), s.int64(0));
    }
  }
  // Must spell an edge exactly as the loop below spells a stored row, because the two sets are
  // compared as text.
  auto edge_text = [](const std::string& name, std::int64_t src, std::int64_t dst, const Value& rules,
                      const Value& manual) {
    return name + '\x1f' + std::to_string(src) + '\x1f' + std::to_string(dst) + '\x1f' + repr(rules) + '\x1f' +
           repr(manual);
  };
  std::set<std::string> edges, want;
  {
    Stmt s(c, "SELECT name, src, dst, rules, manual FROM relationship_relationship WHERE name LIKE 'mediaItemPlaylist%'");
    while (s.step()) {
      // Dropping repr's leading letter leaves the bare number: source 7 is "i7" and becomes "7",
      // as std::to_string gives it above. A null leaves an empty text, which equals no wanted edge
      // and so shows up as an extra one.
      edges.insert(shown(s.value(0)) + '\x1f' + repr(s.value(1)).substr(1) + '\x1f' + repr(s.value(2)).substr(1) +
                   '\x1f' + repr(s.value(3)) + '\x1f' + repr(s.value(4)));
    }
  }
  auto add_want = [&](const EdgeRule& e, std::int64_t src, std::int64_t dst) {
    want.insert(edge_text(e.name, src, dst, Value(e.rules), Value(std::int64_t{0})));
  };

  // Filled by the page walk below: for each view and group, the row ids in page order. The group
  // is in repr form, so lookups must pass it through repr too.
  std::map<std::pair<std::string, std::string>, std::vector<std::int64_t>> pages;
  for (const char* view : {kPlaylistsView, kPlaylistView}) {
    const std::string V = view;
    struct Page {
      Value key;
      Value count;
      std::string data;
    };
    std::vector<std::string> group_order;
    std::map<std::string, std::map<std::string, Page>> by_group;
    {
      Stmt s(c, "SELECT pageKey, \"group\", prevPageKey, count, data FROM view_" + V + "_page");
      while (s.step()) {
        const std::string g = repr(s.value(1));
        if (!by_group.count(g)) group_order.push_back(g);
        auto& m = by_group[g];
        // Pages are filed under the key of the page before them, with "n" for a first page. Two
        // pages that claim the same predecessor would fork the chain, so the second is reported as
        // malformed.
        const std::string prev = repr(s.value(2));
        const Value data = s.value(4);
        const auto* blob = std::get_if<deckshelf::Blob>(&data);
        if (m.count(prev) || !blob || blob->bytes.size() % 8 != 0) {
          problems.push_back(V + " page " + shown(s.value(0)) + " malformed");
          continue;
        }
        m[prev] = Page{s.value(0), s.value(3), blob->bytes};
      }
    }
    Stmt map_q(c, "SELECT pageKey FROM view_" + V + "_map WHERE rowid=? LIMIT 1");
    for (const auto& g : group_order) {
      auto& m = by_group[g];
      std::vector<std::int64_t> list;
      std::string prev = "n";
      // Follows the chain from the page without a predecessor. Pages A (none before), B (after A)
      // and C (after B) are found under "n", "tA" and "tB"; nothing is under "tC", which ends the
      // walk. Each visited page is removed, so a loop in the keys cannot hold the walk forever.
      for (auto it = m.find(prev); it != m.end(); it = m.find(prev)) {
        Page page = std::move(it->second);
        m.erase(it);
        const auto ids = decode_rowids(page.data);
        const auto n = static_cast<std::int64_t>(ids.size());
        const auto* cnt = std::get_if<std::int64_t>(&page.count);
        // The message gives the stored count, then the real one: a page with 32 bytes of data and
        // a count of 5 reports 5/4.
        if (!cnt || *cnt != n || *cnt > static_cast<std::int64_t>(kMaxPageSize))
          problems.push_back(V + " page " + shown(page.key) + " count " + shown(page.count) + "/" + std::to_string(n));
        for (std::int64_t r : ids) {
          map_q.bind(1, r);
          // The map must lead from each row id back to the page that lists it; a missing map row
          // fails as well.
          const bool ok = map_q.step() && repr(map_q.value(0)) == repr(page.key);
          // SQLite refuses new bindings on a statement that has been stepped and not reset.
          map_q.reset();
          if (!ok) problems.push_back(V + " map rowid " + std::to_string(r));
        }
        list.insert(list.end(), ids.begin(), ids.end());
        prev = repr(page.key);
      }
      // Pages left over were never reached: their predecessor is missing, or they point at each
      // other.
      if (!m.empty()) problems.push_back(V + " broken page chain");
      pages[{V, g}] = std::move(list);
    }
  }

  Stmt index_q(c, "SELECT name FROM secondaryIndex_mediaItemPlaylistIndex WHERE rowid=? LIMIT 1");
  Stmt fts_q(c, "SELECT playlist FROM fts_searchIndex WHERE docid=? LIMIT 1");
  // Turns a record key into its row id. It throws instead of adding a problem, so the first bad
  // reference ends the walk over the playlists.
  auto lookup = [&](const std::string& coll, const json& key) -> std::int64_t {
    if (!key.is_string()) throw WrongKind{};
    auto it = rowid.find(id_key(coll, key.get<std::string>()));
    if (it == rowid.end()) throw MissingKey{};
    return it->second;
  };
  // An absent list is an empty one; a value of another kind is an error.
  auto keys_of = [](const json& rec, const char* field) -> json {
    auto it = rec.find(field);
    if (it == rec.end()) return json::array();
    if (!it->is_array()) throw WrongKind{};
    return *it;
  };
  // Playlists after a bad reference are not visited and add nothing to `want`. One dangling
  // reference can therefore bring a run of "extra edge" problems with it.
  try {
    for (const auto& [coll, k, r] : entries) {
      if (coll != kPlaylists) continue;
      const json rec = read_row_record(c, r, "ADCMediaItemPlaylist");
      const auto name = rec.find("name");
      auto same_name = [&, rowid = r](Stmt& q) {  // a copy: older clang cannot capture a binding
        q.bind(1, rowid);
        bool ok = false;
        // A row must exist even for a playlist without a name; its column then has to be null. A
        // record with a name needs exactly the same text, with no case folding.
        if (q.step()) {
          const Value v = q.value(0);
          if (name == rec.end()) ok = std::holds_alternative<std::monostate>(v);
          else if (const auto* t = std::get_if<std::string>(&v)) ok = name->is_string() && name->get<std::string>() == *t;
        }
        q.reset();
        return ok;
      };
      if (!same_name(index_q) || !same_name(fts_q)) problems.push_back("index/fts for playlist rowid " + std::to_string(r));
      std::vector<std::int64_t> child_ids, item_ids;
      for (const auto& key : keys_of(rec, "childUUIDs")) child_ids.push_back(lookup(kPlaylists, key));
      for (const auto& key : keys_of(rec, "itemUUIDs")) item_ids.push_back(lookup(kItems, key));
      for (auto ch : child_ids) add_want(kChild, r, ch);
      for (auto it : item_ids) add_want(kItem, r, it);
      // A playlist without a parent, the root record among them, is looked for in the group called
      // root; any other in the group named by its parent's key.
      std::string group = "root";
      if (auto parent = rec.find("parentUUID"); parent != rec.end() && truthy(*parent)) {
        add_want(kParent, r, lookup(kPlaylists, *parent));
        if (!parent->is_string()) throw WrongKind{};
        group = parent->get<std::string>();
      }
      auto in_view = pages.find({kPlaylistsView, repr(Value(group))});
      // Only membership is tested in this view. For the items below, the order has to match as
      // well.
      if (in_view == pages.end() || std::find(in_view->second.begin(), in_view->second.end(), r) == in_view->second.end())
        problems.push_back("playlistsView misses playlist rowid " + std::to_string(r));
      // An empty playlist needs no page in the view, and _append_view_page creates none for an
      // empty list.
      if (!item_ids.empty()) {
        auto order = pages.find({kPlaylistView, repr(Value(k))});
        if (order == pages.end() || order->second != item_ids)
          problems.push_back("playlistView order differs for playlist rowid " + std::to_string(r));
      }
      for (auto i : item_ids) {
        const json item = read_row_record(c, i, "ADCMediaItemPlaylistItem");
        add_want(kItemPlaylist, i, r);
        auto media = item.find("mediaItemUUID");
        if (media == item.end()) throw MissingKey{};
        add_want(kItemMedia, i, lookup(kMedia, *media));
      }
    }
  } catch (const MissingKey&) {
    problems.push_back("dangling playlist reference (missing_key)");
  } catch (const WrongKind&) {
    problems.push_back("dangling playlist reference (wrong_kind)");
  } catch (const ConnectorProbeFailure&) {
    problems.push_back("dangling playlist reference (ConnectorProbeFailure)");
  }
  auto name_of = [](const std::string& e) { return e.substr(0, e.find('\x1f')); };
  // Compared in both directions: an edge the records call for but the table lacks, then an edge
  // the table has without a record behind it.
  for (const auto& e : want)
    if (!edges.count(e)) problems.push_back("missing edge " + name_of(e));
  for (const auto& e : edges)
    if (!want.count(e)) problems.push_back("extra edge " + name_of(e));
  return problems;
}

// ---- Resolution and naming --------------------------------------------------------------------

std::string _match_key(const std::string& path) {
  // The form of the path decides which rules apply, not the system this runs on. C:\Music\a.mp3 is
  // a Windows path, /Users/x/a.mp3 is not, and C:a.mp3 is not either, for want of a separator
  // after the colon.
  auto sep = [](char ch) { return ch == '/' || ch == '\\'; };
  bool windows = false;
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && sep(path[2])) {
    windows = true;
  } else if (path.size() >= 5 && sep(path[0]) && sep(path[1]) && !sep(path[2])) {
    // A network path: two separators, a server, a separator and a share name.
    const auto server_end = path.find_first_of("/\\", 2);
    // In \\nas\music the server ends at position 5 and the share starts at 6, so it counts as a
    // Windows path. With //nas alone no separator follows the server, and the path is treated as
    // an ordinary one.
    windows = server_end != std::string::npos && server_end + 1 < path.size() && !sep(path[server_end + 1]);
  }
  return deckbridge::canonical_match_path_v1(path, windows ? "win32" : "darwin");
}

// Builds a table from match key to location keys, then looks up each wanted path in it. Both sides
// pass through _match_key, so spellings it treats as equal meet. The media list keeps the order of
// `track_paths`, repeats included, and what does not resolve goes to `skipped`.
Resolution _resolve_tracks(sqlite3* c, const std::vector<std::string>& track_paths) {
  std::unordered_map<std::string, std::set<std::string>> index;
  {
    Stmt s(c, "SELECT key, data FROM database2 WHERE collection='localMediaItemLocations' ORDER BY rowid LIMIT ?");
    s.bind(1, kMaxRecords + 1);
    while (s.step()) {
      const std::string key = s.text(0);
      const json rec = _read_record(blob_of(s.value(1)), "ADCMediaItemLocation");
      const auto uuid = rec.find("uuid");
      const auto uris_it = rec.find("sourceURIs");
      const json uris = uris_it == rec.end() ? json::array() : *uris_it;
      // One damaged location record fails the whole call. Passing over it could make a path look
      // unique, or unknown, when it is not.
      if (uuid == rec.end() || !uuid->is_string() || uuid->get<std::string>() != key || !uris.is_array())
        throw ConnectorProbeFailure("malformed");
      for (const auto& uri : uris) {
        const auto path = _file_path(uri);
        // A source that yields no file path is simply left out of the table.
        if (!path || path->empty()) continue;
        // A set, so one location that names the same file twice still counts once.
        index[_match_key(*path)].insert(key);
      }
    }
  }
  Resolution out;
  Stmt media_q(c, "SELECT rowid FROM database2 WHERE collection='mediaItems' AND key=? LIMIT 1");
  for (const auto& path : track_paths) {
    auto it = index.find(_match_key(path));
    bool resolved = false;
    // Two locations for the same path leave open which one is meant, so the track is skipped
    // rather than guessed.
    if (it != index.end() && it->second.size() == 1) {
      const std::string& uuid = *it->second.begin();
      // The location's key doubles as the key of its media item. Without such a record the track
      // is skipped, since the item edge needs a media row to point at.
      media_q.bind(1, uuid);
      if (media_q.step()) {
        out.media.push_back({uuid, media_q.int64(0)});
        resolved = true;
      }
      media_q.reset();
    }
    if (!resolved) out.skipped.push_back(path);
  }
  return out;
}

// Names are compared after normalisation and case folding, but the result keeps the caller's
// spelling. With "Warmup" and "warmup (2)" in the library, a wanted "Warmup" becomes "Warmup (3)".
std::string _free_name(sqlite3* c, const std::string& name) {
  std::unordered_set<std::string> used;
  Stmt s(c, "SELECT data FROM database2 WHERE collection='mediaItemPlaylists' LIMIT ?");
  s.bind(1, kMaxRecords + 1);
  while (s.step()) {
    const json rec = _read_record(blob_of(s.value(0)), "ADCMediaItemPlaylist");
    auto it = rec.find("name");
    std::string n;
    // A missing or null name counts as empty text, and a value that is not text by its JSON form.
    if (it != rec.end() && it->is_string()) n = it->get<std::string>();
    else if (it != rec.end() && !it->is_null()) n = it->dump();
    used.insert(connector_text::casefold(connector_text::nfc(n)));
  }
  std::string candidate = name;
  // Every candidate is built from the original name, so suffixes never pile up. The loop ends
  // because the used names are finite.
  for (long long counter = 2; used.count(connector_text::casefold(connector_text::nfc(candidate))); ++counter)
    candidate = name + " (" + std::to_string(counter) + ")";
  return candidate;
}

// ---- View pages and insertion ---------------------------------------------------------------

void _append_view_page(sqlite3* c, const std::string& view, const std::string& group,
                       const std::vector<std::int64_t>& rowids) {
  // The group's pages are all read before anything is changed. The previous key stays a Value,
  // because null marks the first page.
  struct Row {
    std::string key;
    Value prev;
    std::int64_t count;
    std::string data;
  };
  // Adds row ids at the end of one group: the last page is filled first, and what remains goes to
  // new pages chained behind it. Each id also gets its map row, so check_invariants finds page and
  // map in agreement.
  const std::string page_table = "view_" + view + "_page", map_table = "view_" + view + "_map";
  std::vector<Row> rows;
  std::set<std::string> prevs;
  {
    Stmt s(c, "SELECT pageKey, prevPageKey, count, data FROM " + page_table + " WHERE \"group\"=?");
    s.bind(1, group);
    while (s.step()) {
      const Value data = s.value(3);
      const auto* blob = std::get_if<deckshelf::Blob>(&data);
      if (!blob) throw deckbridge::StoreSqliteError(SQLITE_MISMATCH, "view page data is not a blob");
      rows.push_back({s.text(0), s.value(1), s.int64(2), blob->bytes});
      prevs.insert(repr(rows.back().prev));
    }
  }
  const Row* last = nullptr;
  // The last page is the one no other page names as its predecessor. With A first and B after A,
  // only A is named, so B is last. A group without pages leaves `last` null, and the first new
  // page then starts the chain.
  for (const auto& r : rows)
    if (!prevs.count(repr(Value(r.key)))) {
      last = &r;
      break;
    }
  std::vector<std::int64_t> rest = rowids;
  Stmt map_ins(c, "INSERT INTO " + map_table + " (rowid, pageKey) VALUES (?,?)");
  if (last && last->count < static_cast<std::int64_t>(kMaxPageSize)) {
    // Were the limit 4, a last page of 3 and 6 new ids would put 1 id here and leave 5, which make
    // new pages of 4 and 1.
    const std::size_t n = std::min<std::size_t>(kMaxPageSize - static_cast<std::size_t>(last->count), rest.size());
    std::vector<std::int64_t> take(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    Stmt up(c, "UPDATE " + page_table + " SET count=?, data=? WHERE pageKey=?");
    up.bind(1, last->count + static_cast<std::int64_t>(take.size())).bind_blob(2, last->data + encode_rowids(take)).bind(3, last->key);
    up.run();
    for (auto r : take) {
      map_ins.bind(1, r).bind(2, last->key);
      map_ins.run();
    }
  }
  // Empty only when the group had no pages; the first new page then gets a null predecessor.
  std::optional<std::string> prev;
  if (last) prev = last->key;
  Stmt page_ins(c, "INSERT INTO " + page_table + " (pageKey, \"group\", prevPageKey, count, data) VALUES (?,?,?,?,?)");
  for (std::size_t at = 0; at < rest.size(); at += kMaxPageSize) {
    std::vector<std::int64_t> chunk(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                    rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), at + kMaxPageSize)));
    const std::string key = _new_key();
    page_ins.bind(1, key).bind(2, group);
    if (prev) page_ins.bind(3, *prev);
    else page_ins.bind_null(3);
    page_ins.bind(4, static_cast<std::int64_t>(chunk.size())).bind_blob(5, encode_rowids(chunk));
    page_ins.run();
    for (auto r : chunk) {
      map_ins.bind(1, r).bind(2, key);
      map_ins.run();
    }
    // The next page hangs behind this one. Without this step two new pages would name the same
    // predecessor and fork the chain.
    prev = key;
  }
}

// Writes the playlist together with every derived row that check_invariants expects for it.
// `root_rowid` and `root` must come from _check_store on the same unchanged store. No transaction
// is opened here, so the caller's has to span the whole call, or a failure midway would leave a
// partial playlist.
std::string _insert_playlist(sqlite3* c, const std::string& name, const std::vector<MediaRef>& media,
                             std::int64_t root_rowid, const Obj& root) {
  const std::string pl_key = _new_key();
  std::vector<std::string> item_keys;
  item_keys.reserve(media.size());
  // All keys are made before the first insert, because the playlist record lists its items while
  // each item record names the playlist.
  for (std::size_t i = 0; i < media.size(); ++i) item_keys.push_back(_new_key());

  Stmt pl(c, "INSERT INTO database2 (collection,key,data,metadata) VALUES ('mediaItemPlaylists',?,?,NULL)");
  pl.bind(1, pl_key).bind_blob(2, playlist_archive(pl_key, name, item_keys));
  pl.run();
  // Read directly after its own insert, since the next insert replaces it. The edges, the indexes
  // and the views all refer to the record by this number.
  const std::int64_t pl_rowid = listwright_sql::last_rowid(c);

  std::vector<std::int64_t> item_rowids;
  item_rowids.reserve(media.size());
  Stmt it(c, "INSERT INTO database2 (collection,key,data,metadata) VALUES ('mediaItemPlaylistItems',?,?,NULL)");
  for (std::size_t i = 0; i < media.size(); ++i) {
    it.bind(1, item_keys[i]).bind_blob(2, item_archive(item_keys[i], pl_key, media[i].uuid));
    it.run();
    item_rowids.push_back(listwright_sql::last_rowid(c));
  }

  std::vector<std::string> children;
  for (const auto& [fname, value] : root.fields) {
    const auto* n = std::get_if<std::string>(&fname);
    if (!n || *n != "childUUIDs") continue;
    const auto* list = std::get_if<std::shared_ptr<TList>>(&value);
    // Throwing matters here: to carry on with a partial list would write a root record that has
    // lost some of its children.
    if (!list) throw std::runtime_error("root child list is not a list");
    children.clear();
    for (const auto& v : (*list)->items) {
      const auto* s = std::get_if<std::string>(&v);
      if (!s) throw std::runtime_error("root child key is not a text");
      children.push_back(*s);
    }
  }
  // The new key goes last, and post_commit_problems looks for it exactly there.
  children.push_back(pl_key);
  Stmt up(c, "UPDATE database2 SET data=? WHERE rowid=?");
  up.bind_blob(1, root_archive(root, children)).bind(2, root_rowid);
  up.run();

  Stmt edge(c, "INSERT INTO relationship_relationship (name,src,dst,rules,manual) VALUES (?,?,?,?,0)");
  auto add = [&](const EdgeRule& e, std::int64_t src, std::int64_t dst) {
    edge.bind(1, std::string_view(e.name)).bind(2, src).bind(3, dst).bind(4, e.rules);
    edge.run();
  };
  // Two edges tie the playlist to the root, and each track adds three more: 10 tracks give 2 + 30
  // = 32 rows. The manual column is 0, as check_invariants expects.
  add(kParent, pl_rowid, root_rowid);
  add(kChild, root_rowid, pl_rowid);
  for (auto i : item_rowids) add(kItem, pl_rowid, i);
  for (std::size_t i = 0; i < media.size(); ++i) {
    add(kItemMedia, item_rowids[i], media[i].rowid);
    add(kItemPlaylist, item_rowids[i], pl_rowid);
  }
  Stmt idx(c, "INSERT INTO secondaryIndex_mediaItemPlaylistIndex (rowid, name) VALUES (?,?)");
  // Both index rows carry the playlist's own row id, which is how check_invariants finds them, and
  // the same name text as the record.
  idx.bind(1, pl_rowid).bind(2, name);
  idx.run();
  Stmt fts(c, "INSERT INTO fts_searchIndex (rowid, playlist) VALUES (?,?)");
  fts.bind(1, pl_rowid).bind(2, name);
  fts.run();
  // The playlist joins the end of its parent's group. The items then open a group under the new
  // playlist's key, in track order.
  _append_view_page(c, kPlaylistsView, kRoot, {pl_rowid});
  _append_view_page(c, kPlaylistView, pl_key, item_rowids);
  // _check_store has made sure that this value is an integer.
  listwright_sql::exec(c, "UPDATE yap2 SET data=data+1 WHERE extension='' AND key='snapshot'");
  return pl_key;
}

// ---- After the commit ---------------------------------------------------------------------

namespace {

// SQLite's own check of the whole database file: exactly one row, "ok".
bool integrity_ok(sqlite3* c) {
  Stmt s(c, "PRAGMA integrity_check");
  std::vector<std::string> rows;
  // Every row is read before the answer, so a read failure reported in a later row still surfaces
  // as an error instead of counting as damage.
  while (s.step()) {
    rows.push_back(s.text(0));
    // A page the disk failed to read is the disk's failure, not damage.
    if (const int code = listwright_sql::integrity_row_failed_read(rows.back()))
      throw deckbridge::StoreSqliteError(code, rows.back());
  }
  return rows.size() == 1 && rows[0] == "ok";
}

// Closes the connection on every way out, exceptions included.
struct MemoryDb {
  sqlite3* c = nullptr;
  ~MemoryDb() { sqlite3_close_v2(c); }
};

// FTS4's integrity command on the full-text index of the library `db`, run
// on a private in-memory copy of the index's tables: the command is an
// INSERT (that writes nothing), which a read-only connection refuses. False
// when the index is inconsistent or cannot be copied (a table of it missing);
// a library that cannot be read (busy, locked, unopenable) or a lack of
// memory is a failure that passes on, never an answer.
bool fts_index_ok(const fs::path& db) {
  const held_files::Hold hold(db);  // a connection of this process is open on the library
  // Declared after `hold` and so destroyed before it: the connection, with the library attached to
  // it, is closed while the hold still stands.
  MemoryDb m;
  // The URI flag lets the ATTACH below read its "?mode=ro"; without it the text would be taken as
  // a plain file name.
  const int rc = sqlite3_open_v2(":memory:", &m.c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  // The handle can be null when SQLite had no memory for it, and then the message has to come from
  // the code alone.
  if (rc != SQLITE_OK) throw deckbridge::StoreSqliteError(rc, m.c ? sqlite3_errmsg(m.c) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(m.c, 1);
  sqlite3_busy_timeout(m.c, kBusyTimeoutMs);
  // Beside a hot journal the library's committed state is the journal
  // played back, in memory (a read-only open of the file would refuse it).
  if (auto image = deckshelf::reading_beside_journal([&] { return rollback_journal::committed_image(db); })) {
    // An empty in-memory database is attached first, so that the image can take its place under
    // the name lib. The queries below then work the same for both branches.
    listwright_sql::exec(m.c, "ATTACH DATABASE ':memory:' AS lib");
    // The buffer has to come from SQLite's allocator, because FREEONCLOSE hands it over to SQLite.
    // That holds even when sqlite3_deserialize fails, so the error branch must not free it. One
    // byte is requested for an empty image, since a request for zero returns null.
    auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(image->size() ? image->size() : 1));
    if (!bytes) throw std::bad_alloc();
    std::memcpy(bytes, image->data(), image->size());
    const auto size = static_cast<sqlite3_int64>(image->size());
    const int drc = sqlite3_deserialize(m.c, "lib", bytes, size, size,
                                        SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    if (drc != SQLITE_OK) throw deckbridge::StoreSqliteError(drc, sqlite3_errmsg(m.c));
  } else {
    // The library read-only, by a percent-encoded URI, like every reader of it.
    Stmt attach(m.c, "ATTACH DATABASE ? AS lib");
    attach.bind(1, deckshelf::_sqlite_file_uri(db.string(), "darwin") + "?mode=ro");
    attach.run();
  }
  // Opening and attaching stay outside this block, so their failures always pass on; only errors
  // from here down can turn into the answer false.
  try {
    std::string create;
    {
      Stmt s(m.c, "SELECT sql FROM lib.sqlite_master WHERE type='table' AND name='fts_searchIndex'");
      if (!s.step()) return false;
      create = s.text(0);
    }
    // The same table (its tokenizer and options), then its shadow tables' rows.
    listwright_sql::exec(m.c, create);
    std::vector<std::string> shadows;
    {
      // An underscore is a wildcard in LIKE, so it is escaped to match only names that really
      // begin with fts_searchIndex_.
      Stmt s(m.c,
             "SELECT name FROM main.sqlite_master WHERE type='table' AND name LIKE 'fts\\_searchIndex\\_%' ESCAPE '\\'");
      while (s.step()) shadows.push_back(s.text(0));
    }
    for (const std::string& table : shadows)
      listwright_sql::exec(m.c, "INSERT INTO main.\"" + table + "\" SELECT * FROM lib.\"" + table + "\"");
    // SQLite reports an index that does not match its stored texts as an error of this statement,
    // and the handler below turns that into false.
    listwright_sql::exec(m.c, "INSERT INTO main.fts_searchIndex(fts_searchIndex) VALUES('integrity-check')");
    return true;
  } catch (const deckbridge::StoreSqliteError& e) {
    // Locks, disk trouble and lack of memory say nothing about the index and are thrown again.
    // Other errors, such as a shadow table missing from the library, give false.
    if (_is_operational(e) || (e.result_code() & 0xff) == SQLITE_NOMEM) throw;
    return false;
  }
}

}  // namespace

// Looks only for damage to the file and the full-text index, not at playlists and their derived
// rows. The inner block closes its reader before the index check opens a connection of its own.
std::vector<std::string> _damage_problems(const fs::path& db) {
  std::vector<std::string> problems;
  {
    deckshelf::ReadonlyDb reader = deckshelf::open_readonly_sqlite(db);
    if (!integrity_ok(reader.get())) problems.push_back("integrity_check");
  }
  if (!fts_index_ok(db)) problems.push_back("fts integrity-check");
  return problems;
}

std::vector<std::string> post_commit_problems(const fs::path& db, const std::string& playlist_key,
                                              const std::string& name, std::int64_t item_count) {
  // A connection of its own, never the writer's: the writer's cached pages
  // would show what it wrote, not what the disk now holds.
  deckshelf::ReadonlyDb reader = deckshelf::open_readonly_sqlite(db);
  // Problems are collected instead of stopping at the first, so the caller gets the whole picture.
  // A store that cannot be read, or has no root record, still throws.
  sqlite3* c = reader.get();
  std::vector<std::string> problems;
  if (!integrity_ok(c)) problems.push_back("integrity_check");
  if (!fts_index_ok(db)) problems.push_back("fts integrity-check");
  for (auto& p : check_invariants(c)) problems.push_back(std::move(p));
  json root;
  {
    Stmt s(c, "SELECT data FROM database2 WHERE collection='mediaItemPlaylists' AND key=? LIMIT 1");
    s.bind(1, std::string_view(kRoot));
    if (!s.step()) throw std::runtime_error("root playlist record is missing");
    root = _read_record(blob_of(s.value(0)), "ADCMediaItemPlaylist");
  }
  // Stays an empty object when the new record is not found; the test at the end then reports a
  // problem instead of throwing.
  json playlist = json::object();
  {
    Stmt s(c, "SELECT data FROM database2 WHERE collection='mediaItemPlaylists' AND key=? LIMIT 1");
    s.bind(1, playlist_key);
    if (s.step()) playlist = _read_record(blob_of(s.value(0)), "ADCMediaItemPlaylist");
  }
  auto list_of = [](const json& rec, const char* field) {
    auto it = rec.find(field);
    return it == rec.end() ? json::array() : *it;
  };
  const json children = list_of(root, "childUUIDs");
  const json items = list_of(playlist, "itemUUIDs");
  const auto pname = playlist.find("name");
  // The order counts: back() on an empty array is undefined, so emptiness is tested first. The new
  // key must be the last child, the name must be equal to the letter, and the number of items must
  // be exactly `item_count`.
  const bool ok = children.is_array() && !children.empty() && children.back() == playlist_key &&
                  pname != playlist.end() && *pname == name && items.is_array() &&
                  static_cast<std::int64_t>(items.size()) == item_count;
  if (!ok) problems.push_back("new playlist not readable");
  return problems;
}

}  // namespace djay_listwright
