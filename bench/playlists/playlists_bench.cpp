// The playlist importers on libraries built here under a temporary HOME:
// 20,000 audio files (empty files; every entry passes the existence check)
// and, for each DJ program, a library of 200 playlists of 100 tracks each
// plus one playlist of 2,000 tracks: rekordbox's encrypted master.db (256,000
// key-derivation rounds, as shipped), Serato's master.sqlite, djay Pro's
// MediaLibrary.db with archived records, and VirtualDJ's .vdjfolder lists.
//
// Reported, median of the runs: the time to list every playlist of each
// library (for rekordbox including the snapshot copy, key derivation and
// decryption), and the time to read one playlist of 2,000 tracks: building
// its record from 2,000 library entries (shared by every importer), and
// reading and building one 2,000-song VirtualDJ list file.
//
// Targets: listing < 1 s per library; one 2,000-track playlist < 100 ms.
//
// Usage: playlists [runs]   (default 5)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "connectors/deckshelf_playlists.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/djay_fixtures.hpp"
#include "testutil/library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace df = djay_fixtures;
using Clock = std::chrono::steady_clock;

// kPlaylists times kPerPlaylist equals kTracks, so the small playlists use each audio file exactly
// once: entry 17 of playlist 3 is track 317. Playlist number 200 is the big one; stepping by 7
// keeps its 2,000 entries distinct, from track 0 to track 13993, instead of taking neighbouring
// files. A change to one of these counts has to keep every track number below kTracks.
constexpr int kPlaylists = 200, kPerPlaylist = 100, kBig = 2000, kTracks = 20000;
constexpr char kKey[] = "bench playlist key";

// Returns the middle of the sorted times; for an even number of runs that is the upper of the two
// middle ones, so 20 runs give the eleventh smallest. At least one run is needed, or the vector is
// empty when it is indexed. count keeps the result of the last run.
double median_ms(int runs, const std::function<std::size_t()>& fn, std::size_t& count) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    count = fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before any reader opens it.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Track of entry `e` of playlist `p` (the big playlist is number kPlaylists).
int track_of(int p, int e) { return p < kPlaylists ? p * kPerPlaylist + e : (e * 7) % kTracks; }
int entries_of(int p) { return p < kPlaylists ? kPerPlaylist : kBig; }

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max turns that into the one run median_ms
  // needs.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array, not
  // a pointer to a literal.
  char templ[] = "/tmp/zelto-playlists-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path root = templ;
  ::setenv("HOME", root.c_str(), 1);
  // The index in this vector is the track's identity in all four libraries; their rows refer to a
  // file by that number or by the path stored here.
  std::vector<std::string> tracks;
  for (int i = 0; i < kTracks; ++i) {
    tracks.push_back((root / "Music" / ("d" + std::to_string(i / 1000)) / ("track " + std::to_string(i) + ".mp3")).string());
    write_file(tracks.back(), "");
  }

  // rekordbox
  const fs::path master = root / "rekordbox" / "master.db";
  {
    std::string sql =
        "CREATE TABLE DjmdPlaylist(ID TEXT, ParentID TEXT, Name TEXT, Attribute INTEGER, rb_local_deleted INTEGER);"
        "CREATE TABLE DjmdSongPlaylist(ID TEXT, PlaylistID TEXT, ContentID TEXT, TrackNo INTEGER, rb_local_deleted INTEGER);"
        "CREATE TABLE DjmdContent(ID TEXT, FolderPath TEXT);BEGIN;"
        "INSERT INTO DjmdPlaylist VALUES ('f', 'root', 'Sets', 1, 0);";
    // The inclusive bound adds the big playlist, number kPlaylists, after the 200 small ones.
    for (int p = 0; p <= kPlaylists; ++p) {
      sql += "INSERT INTO DjmdPlaylist VALUES ('" + std::to_string(p) + "', 'f', 'List " + std::to_string(p) + "', 0, 0);";
      for (int e = 0; e < entries_of(p); ++e) {
        // TrackNo runs against the insertion order: in a list of 100 the first row gets 100 and
        // the last gets 1. Row order and playing order therefore differ.
        sql += "INSERT INTO DjmdSongPlaylist VALUES ('" + std::to_string(p) + "-" + std::to_string(e) + "', '" +
               std::to_string(p) + "', '" + std::to_string(track_of(p, e)) + "', " + std::to_string(entries_of(p) - e) +
               ", 0);";
      }
    }
    for (int i = 0; i < kTracks; ++i) {
      // The ID is the bare track index, matching the ContentID written above. Paths go into the
      // SQL without escaping, which works because the names built here contain no quote character.
      sql += "INSERT INTO DjmdContent VALUES ('" + std::to_string(i) + "', '" + tracks[i] + "');";
    }
    sql += "COMMIT;";
    cipherdb::Settings settings;  // as shipped: 256,000 rounds
    // The same key is exported just below, so that the reader can open what is encrypted here.
    cipher_fixtures::write_database(master, sql, kKey, settings);
    ::setenv("ZELTO_REKORDBOX_KEY", kKey, 1);
  }

  // Serato
  const fs::path serato = root / "Serato" / "master.sqlite";
  {
    std::string sql =
        "CREATE TABLE space(id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE container(id INTEGER PRIMARY KEY, parent_id INTEGER, name TEXT, type INTEGER, list_order INTEGER,"
        " space_id INTEGER);"
        "CREATE TABLE location_container(id INTEGER PRIMARY KEY, container_id INTEGER);"
        "CREATE TABLE container_asset(id INTEGER PRIMARY KEY, asset_id INTEGER, location_container_id INTEGER,"
        " list_order INTEGER);"
        "CREATE TABLE asset(id INTEGER PRIMARY KEY, location_id INTEGER, file_path TEXT);BEGIN;"
        "INSERT INTO space VALUES (1, 'Serato Library');INSERT INTO container VALUES (1, NULL, 'root', 0, 0, 1);";
    for (int p = 0; p <= kPlaylists; ++p) {
      // Starting at 10 keeps the crates clear of the root container, which has id 1. The same
      // number serves as the location_container id, so one value links a crate to its entries.
      const int id = 10 + p;
      sql += "INSERT INTO container VALUES (" + std::to_string(id) + ", 1, 'Crate " + std::to_string(p) + "', 1, " +
             std::to_string(p) + ", 1);INSERT INTO location_container VALUES (" + std::to_string(id) + ", " +
             std::to_string(id) + ");";
      for (int e = 0; e < entries_of(p); ++e) {
        // Asset ids are the track index plus one, here and in the asset rows below; the two must
        // shift together. The entry's own id is left out, so SQLite assigns it.
        sql += "INSERT INTO container_asset(asset_id, location_container_id, list_order) VALUES (" +
               std::to_string(track_of(p, e) + 1) + ", " + std::to_string(id) + ", " + std::to_string(e) + ");";
      }
    }
    for (int i = 0; i < kTracks; ++i) {
      sql += "INSERT INTO asset VALUES (" + std::to_string(i + 1) + ", 1, '" + tracks[i] + "');";
    }
    fs::create_directories(serato.parent_path());
    library_fixtures::make_sqlite(serato, sql + "COMMIT;");
  }

  // djay Pro
  const fs::path djay = root / "djay" / "MediaLibrary.db";
  {
    fs::create_directories(djay.parent_path());
    // The block ends the life of this writer before any listing is timed.
    df::Library lib(djay);
    const std::string rootkey = deckshelf::_DJAY_ROOT_PLAYLIST;
    std::vector<std::string> top;
    for (int p = 0; p <= kPlaylists; ++p) top.push_back("pl" + std::to_string(p));
    // The root record names all 201 playlists as its children, and each of them names the root as
    // its parent, so the tree is linked in both directions.
    lib.add("mediaItemPlaylists", rootkey, df::playlist(rootkey, std::nullopt, "", top, {}));
    for (int p = 0; p <= kPlaylists; ++p) {
      std::vector<std::string> items;
      for (int e = 0; e < entries_of(p); ++e) {
        // The key joins playlist and entry number, which keeps it unique even though the big
        // playlist repeats tracks of the small ones: it3-17 points to track t317.
        const std::string item = "it" + std::to_string(p) + "-" + std::to_string(e);
        items.push_back(item);
        lib.add("mediaItemPlaylistItems", item, df::playlist_item(item, top[p], "t" + std::to_string(track_of(p, e))));
      }
      lib.add("mediaItemPlaylists", top[p], df::playlist(top[p], rootkey, "List " + std::to_string(p), {}, items));
    }
    for (int i = 0; i < kTracks; ++i) {
      lib.add("localMediaItemLocations", "t" + std::to_string(i), df::location("t" + std::to_string(i), {"file://" + tracks[i]}));
    }
  }

  // VirtualDJ
  const fs::path vdj = root / "VirtualDJ";
  // Remembers the 2,000-song file, which is read on its own in the last measurement.
  fs::path big_list;
  for (int p = 0; p <= kPlaylists; ++p) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder noDuplicates=\"no\">\n";
    for (int e = 0; e < entries_of(p); ++e) {
      x += "\t<song path=\"" + tracks[track_of(p, e)] + "\" size=\"0\" idx=\"" + std::to_string(e) + "\" />\n";
    }
    // Fifty lists share a folder, so the small ones fill Sets 0 to Sets 3 and the big one, 200 /
    // 50, sits alone in Sets 4.
    const fs::path file = vdj / "MyLists" / ("Sets " + std::to_string(p / 50)) / ("List " + std::to_string(p) + ".vdjfolder");
    write_file(file, x + "</VirtualFolder>\n");
    if (p == kPlaylists) big_list = file;
  }

  std::printf("libraries: %d playlists of %d tracks plus one of %d; %d audio files; median of %d runs\n", kPlaylists,
              kPerPlaylist, kBig, kTracks, runs);
  // median_ms fills n while the arguments of report are evaluated, and report reads it by
  // reference afterwards, so each line shows the count of its own library.
  std::size_t n = 0;
  auto report = [&](const char* what, double ms, const char* unit_target) {
    std::printf("%-44s %9.1f ms  (%zu playlists)  target %s\n", what, ms, n, unit_target);
  };
  report("list rekordbox (snapshot, 256,000 rounds)",
         median_ms(runs, [&] { return deckshelf::rekordbox_playlists(master).size(); }, n), "< 1000 ms");
  report("list Serato crates", median_ms(runs, [&] { return deckshelf::serato_playlists(serato).size(); }, n),
         "< 1000 ms");
  report("list djay Pro playlists", median_ms(runs, [&] { return deckshelf::djay_playlists(djay).size(); }, n),
         "< 1000 ms");
  report("list VirtualDJ lists", median_ms(runs, [&] { return deckshelf::virtualdj_lists({vdj}).size(); }, n),
         "< 1000 ms");

  std::vector<deckshelf::Value> entries;
  // The values are made before the clock starts, so the next measurement covers building the
  // record and not this conversion.
  for (int e = 0; e < kBig; ++e) entries.push_back(deckshelf::Value(tracks[track_of(kPlaylists, e)]));
  std::size_t t = 0;
  // One playlist takes far less work than a whole library, so it is repeated four times as often,
  // 20 times by default. The track count goes to t and leaves n alone.
  const double build = median_ms(runs * 4, [&] {
    return deckshelf::_playlist("rekordbox", deckshelf::Value(std::string("1")), deckshelf::Value(std::string("Big")), "",
                                entries).tracks.size();
  }, t);
  std::printf("%-44s %9.2f ms  (%zu tracks)  target < 100 ms\n", "read one 2,000-track playlist (record)", build, t);
  // Reading the list file is inside the timed function here, unlike the entries above. The result
  // is dereferenced directly, which relies on big_list having been written by the VirtualDJ step.
  const double vdj_one = median_ms(runs * 4, [&] {
    auto e = deckshelf::_virtualdj_list_entries(big_list);
    return deckshelf::_playlist("virtualdj", deckshelf::Value(big_list.string()), deckshelf::Value(std::string("Big")),
                                "", *e).tracks.size();
  }, t);
  std::printf("%-44s %9.2f ms  (%zu tracks)  target < 100 ms\n", "read one 2,000-song VirtualDJ list file", vdj_one, t);
  // The overload with an error code does not throw on a file system error, so a failed cleanup
  // leaves the printed results and the exit status as they are.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
