// Playlist records shared by every importer, rekordbox playlists and Serato crates.
#include "connectors/deckshelf_playlists.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf_rekordbox.hpp"
#include "connectors/deckshelf_serato.hpp"
#include "core/textfmt.hpp"

namespace deckshelf {

using deckbridge::ConnectorProbeFailure;

namespace {

// Both separators count on every platform, because a library may hold Windows paths whichever
// system wrote it.
bool sep(char c) { return c == '/' || c == '\\'; }
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Absolute under the rules of the platform the engine runs on.
bool platform_absolute(const std::string& p) {
  // Off Windows only a leading "/" counts, so "C:\Music\a.mp3" is not absolute there and ends up
  // as "not_local".
  if (_dj_platform() != "win32") return !p.empty() && p[0] == '/';
  // The separator after the colon is required: "C:\a.mp3" passes, while "C:a.mp3" depends on the
  // drive's current folder and is refused. The next line accepts two leading separators, which
  // covers network and device paths.
  if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && sep(p[2])) return true;
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

// Only the path is lower-cased, so an entry of PLAYLIST_AUDIO_EXTENSIONS can match only if it is
// lower-case itself. The size test comes first because the subtraction would wrap round for a path
// shorter than the extension.
bool ends_with_audio_extension(const std::string& path) {
  const std::string lower = textfmt::to_lower(path);
  for (std::string_view ext : PLAYLIST_AUDIO_EXTENSIONS) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}

// An existing regular file (links followed); any failure counts as missing.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A null pointer stands for a column the row lacks and counts as false, so a table without
// "rb_local_deleted" has no deleted rows. Any text that is not empty is true, even "0".
bool truthy(const Value* v) {
  if (!v) return false;
  if (const auto* b = std::get_if<bool>(v)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(v)) return *i != 0;
  if (const auto* d = std::get_if<double>(v)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(v)) return !s->empty();
  if (const auto* b = std::get_if<Blob>(v)) return !b->bytes.empty();
  return false;
}

// A field read without a default: its absence means the rows are not what
// the importer knows.
const Value& field(const Row& row, std::string_view name) {
  const Value* v = row.get(name);
  if (!v) throw ConnectorProbeFailure("unsupported_schema");
  return *v;
}

// A stored value as a map key, numbers by value (1 and 1.0 are one key).
std::string value_key(const Value& v) {
  // The prefix keeps types apart: the integer 12 gives "i12" and the text "12" gives "s12".
  // serato_playlists looks up the literal keys "n" and "i0", so a change of these forms must be
  // made there too.
  if (std::holds_alternative<std::monostate>(v)) return "n";
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "i1" : "i0";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return "i" + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    // The bound lies just under the largest 64-bit integer (about 9.22e18), which keeps the cast
    // defined. Infinity fails the bound and NaN fails the comparison with itself, so both take the
    // "d" form below.
    if (std::trunc(*d) == *d && std::abs(*d) < 9.2e18) return "i" + std::to_string(static_cast<std::int64_t>(*d));
    return "d" + textfmt::format_double(*d);
  }
  if (const auto* s = std::get_if<std::string>(&v)) return "s" + *s;
  return "b" + std::get<Blob>(v).bytes;
}

// Flags, texts and NULL equal no number here, so a row whose type column holds the text "0" is not
// taken for type 0.
bool numeric_equals(const Value& v, std::int64_t n) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i == n;
  if (const auto* d = std::get_if<double>(&v)) return *d == static_cast<double>(n);
  return false;
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------------

nlohmann::ordered_json PlaylistRecord::to_json() const {
  // The ordered object writes its keys in the order they are set, so moving these lines changes
  // the output. "missing_items" appears only when something is missing, and an item's "count" only
  // when it was given.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["brand"] = brand;
  out["id"] = id;
  out["name"] = name;
  out["folder"] = folder;
  out["tracks"] = tracks;
  out["missing"] = missing;
  if (missing != 0) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const MissingItem& m : missing_items) {
      nlohmann::ordered_json item = nlohmann::ordered_json::object();
      item["name"] = m.name;
      item["reason"] = m.reason;
      if (m.count) item["count"] = *m.count;
      items.push_back(std::move(item));
    }
    out["missing_items"] = std::move(items);
  }
  return out;
}

nlohmann::ordered_json to_json(const std::vector<PlaylistRecord>& records) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PlaylistRecord& r : records) out.push_back(r.to_json());
  return out;
}

// Adds one folder name below `parent` and returns the index of the new path. Paths share their
// ancestors through parent indexes, so a deep tree stores each name once. When either limit would
// be passed nothing is added and no value comes back; the caller then leaves out what lies below.
std::optional<std::size_t> FolderPaths::extend(std::size_t parent, std::string name) {
  const bool top = parent == kTop;
  const std::size_t depth = top ? 1 : nodes_[parent].depth + 1;
  // Counts the bytes of the finished text, 3 being the length of " / ". "Sets" at the top has 4
  // bytes; "House" below it has 4 + 3 + 5 = 12, the length of "Sets / House".
  const std::size_t bytes = top ? name.size() : nodes_[parent].bytes + 3 + name.size();
  if (depth > MAX_FOLDER_DEPTH || bytes > MAX_FOLDER_TEXT_BYTES) return std::nullopt;
  nodes_.push_back({parent, std::move(name), depth, bytes});
  return nodes_.size() - 1;
}

// Climbs from the last folder to the top, collecting names, then joins them in reverse so that the
// outermost comes first. The top itself gives the empty text.
std::string FolderPaths::text(std::size_t path) const {
  if (path == kTop) return "";
  std::vector<const std::string*> names;
  for (std::size_t at = path; at != kTop; at = nodes_[at].parent) names.push_back(&nodes_[at].name);
  std::string out;
  out.reserve(nodes_[path].bytes);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) out += " / ";
    out += **it;
  }
  return out;
}

// Also serves as the rekordbox join key: an ID stored as the integer 12 in one table and as the
// text "12" in another gives the same text, so the rows still meet. NULL gives the empty text.
std::string _playlist_text(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return textfmt::format_double(*d);
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const auto* b = std::get_if<Blob>(&value)) return b->bytes;
  return "";
}

// True only on Windows, for a path with two leading separators that is not a drive's device form.
// "\\nas\music\a.mp3" is a network path, and so is "\\?\UNC\nas\music", since "UN" is not a drive
// letter and a colon.
bool _is_network_path(const std::optional<std::string>& path) {
  if (_dj_platform() != "win32") return false;
  const std::string p = path.value_or("");
  if (p.size() < 2 || !sep(p[0]) || !sep(p[1])) return false;
  // "\\?\C:" and "\\.\C:" are device forms of a local drive.
  const bool device = p.size() >= 6 && (p[2] == '?' || p[2] == '.') && sep(p[3]) && letter(p[4]) && p[5] == ':';
  return !device;
}

// Gives the first reason that applies, or no value for a playable file. The order matters: the
// tests on the text come before the one that touches the disk, so a network path is answered
// without a stat that could wait on a remote host.
std::optional<std::string> _missing_reason(const std::optional<std::string>& path, const std::set<std::string>& seen) {
  if (!path || path->empty()) return "not_local";
  if (_is_network_path(path)) return "network_path";
  if (!platform_absolute(*path)) return "not_local";
  if (!ends_with_audio_extension(*path)) return "unsupported_format";
  // `seen` holds accepted paths only, compared letter by letter. A file that does not exist and is
  // listed twice is therefore "not_found" both times, not a duplicate.
  if (seen.count(*path)) return "duplicate";
  if (!regular_file(*path)) return "not_found";
  return std::nullopt;
}

// Turns one playlist's entries, in playing order, into a record. An entry becomes a track or
// counts as missing, so nothing drops out silently. Both importers pass NULL for an entry whose
// path they could not find, which is reported as "not_local".
PlaylistRecord _playlist(std::string_view brand, const Value& playlist_id, const Value& name, const std::string& folder,
                         const std::vector<Value>& entries) {
  PlaylistRecord rec;
  rec.brand = std::string(brand);
  rec.id = _playlist_text(playlist_id);
  rec.name = _playlist_text(name);
  rec.folder = folder;
  std::set<std::string> seen;
  // Each examined entry may cost a look at the disk, so the bound limits the work for a huge
  // playlist. The entries past it are not checked, only counted in one "over_limit" item.
  const std::size_t examined = std::min(entries.size(), MAX_PLAYLIST_ENTRIES);
  for (std::size_t i = 0; i < examined; ++i) {
    const Value& entry = entries[i];
    const bool empty = std::holds_alternative<std::monostate>(entry) ||
                       (std::holds_alternative<std::string>(entry) && std::get<std::string>(entry).empty());
    const std::optional<std::string> path = empty ? std::nullopt : _local_library_path(entry);
    const auto reason = _missing_reason(path, seen);
    if (!reason) {
      seen.insert(*path);
      rec.tracks.push_back(*path);
      continue;
    }
    if (rec.missing_items.size() < MAX_MISSING_ITEMS) {
      // A name is given only for a full path; for a relative path or a streaming entry it stays
      // empty and the reason alone is reported.
      const bool named = path && !path->empty() && (platform_absolute(*path) || _is_network_path(path));
      rec.missing_items.push_back({named ? windows_safe_basename(*path) : std::string(), *reason});
    }
  }
  if (entries.size() > MAX_PLAYLIST_ENTRIES && rec.missing_items.size() < MAX_MISSING_ITEMS) {
    rec.missing_items.push_back(
        {"", "over_limit", static_cast<std::int64_t>(entries.size() - MAX_PLAYLIST_ENTRIES)});
  }
  // Taken from the sizes rather than from the item list, so the number stays exact when that list
  // is cut at MAX_MISSING_ITEMS. With 10 entries, one a duplicate and two not found, there are 7
  // tracks and 3 missing.
  rec.missing = static_cast<std::int64_t>(entries.size() - rec.tracks.size());
  if (rec.missing == 0) rec.missing_items.clear();
  return rec;
}

// Chooses which playlists stay when there are more than MAX_PLAYLISTS and returns their indexes in
// ascending order, so the listing keeps its order. If the bound were 2, ages 5, 9 and 7 would give
// indexes 1 and 2. `age` is called many times for one index and must give the same answer each
// time.
std::vector<std::size_t> _newest_listed(std::size_t count, const std::function<std::int64_t(std::size_t)>& age) {
  std::vector<std::size_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = i;
  if (count <= MAX_PLAYLISTS) return out;
  const auto newer = [&](std::size_t a, std::size_t b) {
    const std::int64_t x = age(a), y = age(b);
    // Of two equal ages the later index counts as newer, which makes the choice definite although
    // nth_element is not stable.
    return x != y ? x > y : a > b;
  };
  std::nth_element(out.begin(), out.begin() + MAX_PLAYLISTS, out.end(), newer);
  out.resize(MAX_PLAYLISTS);
  std::sort(out.begin(), out.end());
  deckbridge::note_left_out(count - MAX_PLAYLISTS);
  return out;
}

// ---- rekordbox ----------------------------------------------------------------------------------

std::vector<PlaylistRecord> rekordbox_playlists_from_rows(const std::vector<Row>& playlists,
                                                          const std::vector<Row>& songs,
                                                          const std::vector<Row>& contents) {
  // Holds pointers into `playlists`, and the indexes used below are positions in this vector, not
  // in the table.
  std::vector<const Row*> live;
  std::unordered_map<std::string, std::size_t> by_id;  // the last live row of each ID
  for (const Row& r : playlists) {
    if (truthy(r.get("rb_local_deleted"))) continue;
    live.push_back(&r);
    by_id[_playlist_text(field(r, "ID"))] = live.size() - 1;
  }
  std::unordered_map<std::string, Value> path_by_content;
  for (const Row& r : contents) {
    const Value* folder_path = r.get("FolderPath");
    // A content row without a FolderPath still gets an entry, with NULL, so its songs count as
    // missing.
    path_by_content[_playlist_text(field(r, "ID"))] = folder_path ? *folder_path : Value();
  }
  // Numbered entries first in ascending order, unnumbered ones after them;
  // equal keys keep the reader's order.
  struct Keyed {
    bool absent;
    double number;
    const Row* row;
  };
  std::vector<Keyed> order;
  for (const Row& r : songs) {
    if (truthy(r.get("rb_local_deleted"))) continue;
    const Value& track_no = field(r, "TrackNo");
    double n = 0;
    // A number stored as text is parsed, so "10" sorts after "9" instead of before it.
    if (const auto* i = std::get_if<std::int64_t>(&track_no)) n = static_cast<double>(*i);
    else if (const auto* d = std::get_if<double>(&track_no)) n = *d;
    else if (const auto* s = std::get_if<std::string>(&track_no)) n = std::strtod(s->c_str(), nullptr);
    order.push_back({std::holds_alternative<std::monostate>(track_no), n, &r});
  }
  // Unnumbered rows all carry 0 as their number and so compare equal, and the stable sort leaves
  // them in table order. Track numbers 2, NULL, 1 come out as 1, 2, NULL.
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    if (a.absent != b.absent) return !a.absent;
    return a.number < b.number;
  });
  std::unordered_map<std::string, std::vector<Value>> entries;
  for (const Keyed& k : order) {
    const std::string playlist = _playlist_text(field(*k.row, "PlaylistID"));
    const std::string content = _playlist_text(field(*k.row, "ContentID"));
    auto it = path_by_content.find(content);
    // A song whose content row is gone is kept as NULL, so that it is counted as missing and the
    // playlist's total stays right.
    entries[playlist].push_back(it == path_by_content.end() ? Value() : it->second);
  }

  // Each live row's parent among the live rows and its name, looked up once,
  // when a walk first needs them; a walk follows the chain of parents only as
  // far as a listing goes, so that each playlist costs at most its depth.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // A parent that is deleted or not in the table gives kNone, which ends the walk. A playlist
  // inside a deleted folder is thus listed as if that folder were the top.
  auto parent_index = [&](const Row& row) {
    auto it = by_id.find(_playlist_text(field(row, "ParentID")));
    return it == by_id.end() ? kNone : it->second;
  };
  std::vector<std::optional<std::size_t>> parent_of(live.size());
  std::vector<std::optional<std::string>> name_of(live.size());
  // Guards against folders that are each other's parents. The walk's own number is the mark, so
  // nothing needs clearing between walks. If A lies in B and B in A, a playlist in A meets A, then
  // B, then A again and stops with the folder "B / A".
  std::vector<std::size_t> walked_by(live.size(), kNone);  // the last walk that met the row
  // The listed rows, in row order, with their folder texts; past the bound,
  // the newest rows (the table's order: a new playlist comes last).
  std::vector<std::pair<std::size_t, std::string>> listed;
  for (std::size_t walk = 0; walk < live.size(); ++walk) {
    const Row* r = live[walk];
    // Only rows with Attribute 0 are listed; the others still take part as parents in the walks.
    if (!numeric_equals(field(*r, "Attribute"), 0)) continue;
    // These views point into `name_of`, which got its full size beforehand and never grows, so the
    // strings do not move while the views are in use.
    std::vector<std::string_view> names;
    std::size_t bytes = 0;
    bool too_deep = false;
    for (std::size_t at = parent_index(*r); at != kNone && walked_by[at] != walk; at = *parent_of[at]) {
      walked_by[at] = walk;
      if (!name_of[at]) name_of[at] = _playlist_text(field(*live[at], "Name"));
      names.push_back(*name_of[at]);
      bytes += names.back().size() + (names.size() > 1 ? 3 : 0);
      if (names.size() > MAX_FOLDER_DEPTH || bytes > MAX_FOLDER_TEXT_BYTES) {
        too_deep = true;
        break;
      }
      // Must be filled before the loop goes on, because its step dereferences parent_of[at].
      if (!parent_of[at]) parent_of[at] = parent_index(*live[at]);
    }
    // A playlist nested too deep is left out whole rather than shown with a shortened folder, and
    // a note records it. It takes no place among the newest, as the bound is applied afterwards.
    if (too_deep) {
      deckbridge::note(deckbridge::kPlaylistsTooDeep);
      continue;
    }
    std::reverse(names.begin(), names.end());
    std::string folder;
    for (std::size_t i = 0; i < names.size(); ++i) (folder += i ? " / " : "") += names[i];
    listed.emplace_back(walk, std::move(folder));
  }
  std::vector<PlaylistRecord> out;
  for (const std::size_t at : _newest_listed(listed.size(), [&](std::size_t i) { return static_cast<std::int64_t>(i); })) {
    const Row* r = live[listed[at].first];
    auto e = entries.find(_playlist_text(field(*r, "ID")));
    // A playlist without songs is still listed, with no tracks and nothing missing.
    out.push_back(_playlist("rekordbox", field(*r, "ID"), field(*r, "Name"), listed[at].second,
                            e == entries.end() ? std::vector<Value>{} : e->second));
  }
  return out;
}

// Works on a copy of the library in a snapshot folder. Failures are held in `failure` instead of
// leaving at once, so that the handle is closed and the folder removed on every path; the first
// failure is then thrown and the rows are returned only if there was none.
std::vector<PlaylistRecord> rekordbox_playlists(const fs::path& master_path) {
  const MasterApi api = rekordbox_master_api();
  if (api.playlist_table.empty() || api.song_playlist_table.empty()) throw ConnectorProbeFailure("unsupported_schema");
  snapshot_folder::Held snapshot = _make_snapshot_folder();
  const fs::path folder = snapshot.path();
  std::vector<PlaylistRecord> out;
  std::exception_ptr failure;
  // Declared outside the try block so that it outlives a failure and can be closed before the
  // snapshot is removed.
  std::unique_ptr<MasterHandle> handle;
  try {
    // Made before the library is copied and compared only after the playlists were read from that
    // copy; the order of these steps is part of the check.
    const PlaylistFileCheck playlist_file(master_path);
    const fs::path copy = _copy_library_into(master_path, folder);
    try {
      // The key comes from the reader's setting; nothing is built in.
      handle = api.open(copy, true);
    } catch (const fs::filesystem_error&) {
      throw;
    } catch (const std::system_error&) {
      throw;
    } catch (const deckbridge::ModuleLoadError&) {
      throw;
    } catch (const ConnectorProbeFailure&) {
      throw;  // the opener's own code (a damaged library: "malformed")
    } catch (...) {
      // Only failures of no known kind become "unlock_failed", with the original as the cause.
      // File, system and module errors and the opener's own codes pass unchanged, so that they are
      // not mistaken for a wrong key.
      throw ConnectorProbeFailure("unlock_failed", std::current_exception());
    }
    auto playlists = handle->table_rows(api.playlist_table);
    auto songs = handle->table_rows(api.song_playlist_table);
    auto contents = handle->table_rows(api.content_table);
    if (!playlists || !songs || !contents) throw ConnectorProbeFailure("unsupported_schema");
    out = rekordbox_playlists_from_rows(*playlists, *songs, *contents);
    playlist_file.compare(handle->playlist_ids());
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (handle) handle->close();
  } catch (...) {
    // A failure to close is reported only when nothing failed earlier, so it cannot hide the real
    // cause.
    if (!failure) failure = std::current_exception();
  }
  // Runs while the snapshot folder still exists, hence before the removal. `failure` may be empty
  // here.
  failure = _as_the_disk_answers_for_snapshot(failure, folder);
  std::error_code ec;
  snapshot.remove(ec);  // the snapshot goes on every path; a failed removal is left to the sweep
  if (failure) std::rethrow_exception(failure);
  return out;
}

// ---- Serato ---------------------------------------------------------------------------------------

namespace {

// Code-point order of two UTF-8 texts: byte order, a proper prefix first.
int serato_compare(void*, int n1, const void* a, int n2, const void* b) {
  // memcmp compares unsigned bytes, which is why UTF-8 comes out in code-point order: "é" (C3 A9)
  // sorts after "z" (7A). When the shared part is equal the shorter text comes first, "ab" before
  // "abc".
  const int c = std::memcmp(a, b, static_cast<std::size_t>(std::min(n1, n2)));
  if (c != 0) return c < 0 ? -1 : 1;
  return n1 < n2 ? -1 : (n1 > n2 ? 1 : 0);
}

std::vector<Row> rows_of(sqlite3* db, const std::string& sql) { return query_rows(db, sql); }

}  // namespace

// Checks the schema, builds the container tree in memory, walks it to list the crates with their
// folders, cuts the list to the bound, then streams the tracks and files them under the crates
// that remain.
std::vector<PlaylistRecord> serato_playlists(const fs::path& db_path) {
  ReadonlyDb db = open_readonly_sqlite(db_path);
  sqlite3* c = db.get();
  // Registered before the first query, because SQLite fails a statement that needs a collation the
  // connection does not know. It belongs to this connection only and changes nothing in the
  // library.
  if (sqlite3_create_collation_v2(c, kSeratoCollation, SQLITE_UTF8, nullptr, serato_compare, nullptr) != SQLITE_OK) {
    throw deckbridge::StoreSqliteError(sqlite3_extended_errcode(c), sqlite3_errmsg(c));
  }
  const std::vector<std::string> tables = table_names(c);
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (const auto& [table, required] : _SERATO_CRATE_COLUMNS) {
    // A table that is absent gets an empty column list, so its first required column already fails
    // the check.
    const std::vector<std::string> columns = has(tables, table) ? column_names(c, table) : std::vector<std::string>{};
    for (const std::string& col : required) {
      if (!has(columns, col)) throw ConnectorProbeFailure("unsupported_schema");
    }
  }
  std::vector<std::string> path_columns;
  const std::vector<std::string> asset_columns = column_names(c, "asset");
  // Keeps the order of the fixed list, and only names from that list are joined into the track
  // query below.
  for (const std::string& col : kSeratoPathColumns) {
    if (has(asset_columns, col)) path_columns.push_back(col);
  }
  if (path_columns.empty()) throw ConnectorProbeFailure("unsupported_schema");
  const LocationRoots roots = _serato_location_roots(c, tables);

  // Containers grouped by parent, each group in the query's order. The walk keeps pointers to
  // these rows, so the map must be complete before it starts and stay unchanged until the records
  // are built. Row values are read by position: 0 id, 1 parent_id, 2 name, 3 type.
  std::unordered_map<std::string, std::vector<Row>> children;
  for (Row& r : rows_of(c,
                        "SELECT container.id, container.parent_id, container.name, container.type FROM container "
                        "JOIN space ON space.id = container.space_id WHERE space.name = 'Serato Library' "
                        "ORDER BY container.list_order, container.id")) {
    children[value_key(r.values[1])].push_back(std::move(r));
  }
  std::vector<const Row*> library_roots;
  // A root has either NULL or 0 as its parent; these are the keys value_key gives for them.
  for (const char* parent : {"n", "i0"}) {
    auto it = children.find(parent);
    if (it == children.end()) continue;
    for (const Row& r : it->second) {
      if (numeric_equals(r.values[3], _SERATO_ROOT)) library_roots.push_back(&r);
    }
  }
  // Depth first, each crate before its subcrates; a crate reached twice is
  // listed once. Each pending crate holds its parents' path, shared.
  FolderPaths paths;
  std::vector<std::pair<const Row*, std::size_t>> stack;
  auto children_of = [&](const Row& parent) -> const std::vector<Row>* {
    auto it = children.find(value_key(parent.values[0]));
    return it == children.end() ? nullptr : &it->second;
  };
  auto push_children = [&](const std::vector<Row>& rows, std::size_t path) {
    // Pushed in reverse because the stack gives back the last one first. For siblings A and B, A
    // is taken first and its subcrates are pushed above B, so they come out before B does.
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) stack.emplace_back(&*r, path);
  };
  for (auto r = library_roots.rbegin(); r != library_roots.rend(); ++r) {
    // The roots are not listed and their names do not enter the folder texts; their crates start
    // at the top.
    if (const auto* rows = children_of(**r)) push_children(*rows, FolderPaths::kTop);
  }
  std::vector<std::pair<const Row*, std::string>> crates;
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    const auto [row, path] = stack.back();
    stack.pop_back();
    // A container of another type is skipped together with all that lies below it.
    if (!numeric_equals(row->values[3], _SERATO_CRATE)) continue;
    if (!visited.insert(value_key(row->values[0])).second) continue;
    // The folder text names the crate's parents, not the crate itself, whose name goes into the
    // record separately.
    crates.emplace_back(row, paths.text(path));
    const auto* rows = children_of(*row);
    if (!rows) continue;
    const auto below = paths.extend(path, _playlist_text(row->values[2]));
    if (below) {
      push_children(*rows, *below);
    } else if (std::any_of(rows->begin(), rows->end(),
                           [](const Row& r) { return numeric_equals(r.values[3], _SERATO_CRATE); })) {
      deckbridge::note(deckbridge::kPlaylistsTooDeep);
    }
  }

  // Past the bound, the newest crates: the highest ids (Serato numbers a new
  // crate after the others).
  {
    std::vector<std::pair<const Row*, std::string>> kept;
    for (const std::size_t at : _newest_listed(crates.size(), [&](std::size_t i) {
           const Value& id = crates[i].first->values[0];
           const auto* n = std::get_if<std::int64_t>(&id);
           // A crate whose id is not an integer counts as the oldest and is the first to go.
           return n ? *n : std::numeric_limits<std::int64_t>::min();
         }))
      kept.push_back(std::move(crates[at]));
    crates = std::move(kept);
  }
  std::unordered_map<std::string, std::vector<Value>> entries;
  // Every listed crate gets a list in advance, even an empty one. The keys then serve as the
  // filter for the rows streamed below, and the final lookup with at() always finds its crate.
  for (const auto& [row, folder] : crates) entries.emplace(value_key(row->values[0]), std::vector<Value>{});
  std::string selected = "asset.location_id";
  for (const std::string& col : path_columns) selected += ", asset." + col;
  // The LEFT JOIN keeps entries whose asset row is gone, with a NULL asset_id, so that they count
  // as missing. The sort order puts each crate's tracks into its list in playing order.
  Statement st(c, "SELECT location_container.container_id AS crate_id, asset.id AS asset_id, " + selected +
                      " FROM container_asset JOIN location_container ON location_container.id = "
                      "container_asset.location_container_id LEFT JOIN asset ON asset.id = container_asset.asset_id "
                      "ORDER BY location_container.container_id, container_asset.list_order, container_asset.id");
  // Must follow the order of the selected columns, since values are matched to names by position:
  // the three fixed ones first, then the path columns from 3 on. All rows share this one list.
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"crate_id", "asset_id", "location_id"});
  for (const std::string& col : path_columns) names->push_back(col);
  while (st.step()) {
    auto it = entries.find(value_key(st.column(0)));
    if (it == entries.end()) continue;
    Row row{names, {}};
    for (std::size_t i = 0; i < names->size(); ++i) row.values.push_back(st.column(static_cast<int>(i)));
    if (std::holds_alternative<std::monostate>(row.values[1])) {
      it->second.emplace_back();
      continue;
    }
    const auto path = _serato_record_path(row, roots);
    // A record that yields no path is kept as NULL, so it is reported as missing and does not
    // vanish from the crate.
    it->second.push_back(path ? Value(*path) : Value());
  }
  std::vector<PlaylistRecord> out;
  for (const auto& [row, folder] : crates) {
    out.push_back(_playlist("serato", row->values[0], row->values[2], folder, entries.at(value_key(row->values[0]))));
  }
  return out;
}

}  // namespace deckshelf
