/*
 * Checks the playlist importers for rekordbox, Serato, djay Pro and VirtualDJ against libraries
 * built in temporary folders, along with the PlaylistRecord values they return. A typical test
 * writes a small library, reads it through a deckshelf function and compares names, tracks and
 * missing items; names_of flattens a listing to one text per playlist, and playlist_code_of turns
 * a failure into a comparable code. Two tests fork a process that writes to the encrypted database
 * during a read, and they depend on the order in which both sides signal and close their pipes.
 * The tree tests describe a tree once as data and let list_tree store it in three library formats,
 * so the same limits are checked against each. Environment and platform changes are scoped objects
 * that last until their block ends.
 */
#include "connectors/deckshelf_playlists.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "connectors/deckshelf_rekordbox.hpp"
#include "core/platform.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/djay_fixtures.hpp"
#include "testutil/library_fixtures.hpp"
#include "testutil/sqlcipher_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace df = djay_fixtures;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;
using deckshelf::MissingItem;
using deckshelf::PlaylistRecord;
using deckshelf::Row;
using deckshelf::Value;
using library_fixtures::LibraryGuard;
using library_fixtures::make_sqlite;

// Runs fn and answers how it ended as text: the code of a ConnectorProbeFailure, "sqlite" for a
// StoreSqliteError, or "ok" when nothing was thrown. Other exceptions pass through, which is why
// the missing rekordbox file is checked with EXPECT_THROW instead.
std::string playlist_code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const deckbridge::ConnectorProbeFailure& e) {
    return e.code();
  } catch (const deckbridge::StoreSqliteError&) {
    return "sqlite";
  }
  return "ok";
}

// Short builders for column values, so that a row or entry list reads as a table: s makes text, i
// makes a 64-bit integer, and none is the empty Value that stands for SQL NULL.
Value s(const std::string& t) { return Value(t); }
Value i(std::int64_t n) { return Value(n); }
const Value none{};

// Builds a Row from name and value pairs. The names and values are two parallel lists, so both are
// appended in the same loop step to keep equal positions. A column left out of cells is absent
// from the row, which is different from one present with none.
Row playlist_row(std::vector<std::pair<std::string, Value>> cells) {
  auto names = std::make_shared<std::vector<std::string>>();
  Row row;
  for (auto& [n, v] : cells) {
    names->push_back(n);
    row.values.push_back(v);
  }
  row.names = names;
  return row;
}

// Makes a one-byte file and its parent folders, and hands the path back so that it can be used
// inside an expression. The content is no real audio, so the tests that expect such a file as a
// track also show that it is accepted without being decoded.
fs::path touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  audio_fixtures::write_file(p, "x");
  return p;
}

// Joins folder and name with " / ", or gives the name alone when the folder is empty. A nameless
// playlist in "House" therefore appears as "House / ", with the trailing separator kept.
std::vector<std::string> names_of(const std::vector<PlaylistRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.folder.empty() ? r.name : r.folder + " / " + r.name);
  return out;
}

// ---- Records ----------------------------------------------------------------------------------

TEST(PlaylistRecords, EntriesBecomeTracksOrMissingItems) {
  TempDir dir;
  // The three files exist, so what becomes of them depends on the extension: B.MP3 is accepted in
  // capitals, while v.mp4 is refused as unsupported_format.
  const fs::path a = touch(dir.file("a.mp3")), caps = touch(dir.file("B.MP3")), video = touch(dir.file("v.mp4"));
  const std::string ctl = dir.file("bad\n\x01\xff.mp3").string();
  // Fourteen entries in, two tracks and twelve missing items out. The entries cover a repeat,
  // absent files, web and service addresses, a relative path, file URLs, empty text, NULL, and a
  // name with control and non-UTF-8 bytes.
  const std::vector<Value> entries = {
      s(a.string()), s(a.string()), s(dir.file("gone.mp3").string()), s(dir.file("gone.mp3").string()),
      s("https://stream.example/t/1"), s("spotify:track:1"), s("relative/a.mp3"), s(caps.string()),
      s(video.string()), s("file://" + a.string()), s(""), none, s(ctl),
      s("file://" + dir.path().string() + "/My%20Song.mp3")};
  // An integer id becomes the text "42", and a NULL name becomes empty text rather than a failure.
  const PlaylistRecord r = deckshelf::_playlist("serato", i(42), none, "Sets", entries);
  EXPECT_EQ(r.id, "42");
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.tracks, (std::vector<std::string>{a.string(), caps.string()}));
  EXPECT_EQ(r.missing, 12);
  // Items keep the order of the entries. A repeat counts as "duplicate" when its first occurrence
  // was accepted as a track, so a.mp3 is one but the second gone.mp3 is again "not_found". The
  // file URL of a.mp3 is decoded before the comparison and so is a duplicate too. Entries that are
  // not local paths carry an empty name.
  const std::vector<MissingItem> want = {
      {"a.mp3", "duplicate"},         {"gone.mp3", "not_found"}, {"gone.mp3", "not_found"}, {"", "not_local"},
      {"", "not_local"},              {"", "not_local"},         {"v.mp4", "unsupported_format"},
      {"a.mp3", "duplicate"},         {"", "not_local"},         {"", "not_local"},
      {"bad\n\x01\xff.mp3", "not_found"}, {"My Song.mp3", "not_found"}};
  EXPECT_EQ(r.missing_items, want);
  // Control characters and invalid UTF-8 still make one event line.
  const std::string line = textfmt::dump_json(r.to_json(), textfmt::JsonStyle{",", ":", false, false, -1});
  EXPECT_NE(line.find("\"missing_items\""), std::string::npos);
  // With nothing missing, the JSON still has "missing":0 but leaves the missing_items key out
  // altogether.
  const auto empty = deckshelf::_playlist("djay", s("k"), s("Empty"), "", {}).to_json();
  EXPECT_EQ(empty.dump(), R"({"brand":"djay","id":"k","name":"Empty","folder":"","tracks":[],"missing":0})");
}

TEST(PlaylistRecords, Limits) {
  TempDir dir;
  std::vector<Value> files;
  // One file more than a record takes, each of them really on disk, so the last one can be refused
  // for the limit alone.
  for (int n = 0; n < 20001; ++n) files.push_back(s(touch(dir.file(std::to_string(n) + ".mp3")).string()));
  PlaylistRecord r = deckshelf::_playlist("rekordbox", i(1), s("Big"), "", files);
  EXPECT_EQ(r.tracks.size(), 20000u);
  EXPECT_EQ(r.missing, 1);
  // Entries past the limit are folded into one item without a name, whose third field is how many
  // were cut, here 1.
  EXPECT_EQ(r.missing_items, (std::vector<MissingItem>{{"", "over_limit", 1}}));

  std::vector<Value> some_missing;
  // Every fourth entry is absent: 0, 4, 8 and so on up to 996, which gives 250 missing out of
  // 1,000.
  for (int n = 0; n < 1000; ++n) some_missing.push_back(n % 4 == 0 ? s("/nowhere/" + std::to_string(n) + ".mp3") : files[n]);
  r = deckshelf::_playlist("rekordbox", i(1), s("x"), "", some_missing);
  EXPECT_EQ(r.missing, 250);
  // The count and the list have different bounds: missing counts all 250, but the list stops at
  // 200 items. The 200th absent file has index 199 * 4 = 796, which shows that the first ones are
  // kept.
  ASSERT_EQ(r.missing_items.size(), 200u);
  EXPECT_EQ(r.missing_items.back().name, "796.mp3");

  // Combines both bounds. The list holds 20,001 files plus 99 repeats, and its first 200 entries
  // are replaced by an absent path.
  std::vector<Value> over(files.begin(), files.end());
  for (int n = 0; n < 200; ++n) over[n] = s("/nowhere/x.mp3");
  for (int n = 0; n < 99; ++n) over.push_back(files[0]);
  r = deckshelf::_playlist("rekordbox", i(1), s("x"), "", over);  // 20,100 entries
  // 200 absent files plus the 100 entries after position 20,000 make 300. The limit applies to
  // entries read, not to tracks accepted: the 200 absent ones use up room without making space for
  // later files.
  EXPECT_EQ(r.missing, 300);
  EXPECT_EQ(r.missing_items.size(), 200u);
  // The absent files already fill the 200 places, so the over_limit item finds no room in the list
  // and shows up in the count alone.
  EXPECT_EQ(r.missing_items.back().reason, "not_found");
}

TEST(PlaylistRecords, NetworkPathsAreNeverOpened) {
  {
    // Makes path handling follow Windows rules until the end of this block. The expectations after
    // the block rely on the override having ended.
    platform::ScopedOverride win("win32");
    const std::vector<Value> entries = {s("\\\\nas\\share\\a.mp3"), s("//nas/share/b.mp3"), s("\\\\?\\C:\\m\\c.mp3"),
                                        s("C:\\m\\d.mp3"), s("/m/e.mp3")};
    const PlaylistRecord r = deckshelf::_playlist("djay", s("k"), s("n"), "", entries);
    EXPECT_EQ(r.missing_items, (std::vector<MissingItem>{{"a.mp3", "network_path"},
                                                         {"b.mp3", "network_path"},
                                                         {"c.mp3", "not_found"},
                                                         {"d.mp3", "not_found"},
                                                         {"", "not_local"}}));
  }
  // Under the host's own rules a leading double slash is an ordinary absolute path, so the same
  // text is now just a file that does not exist.
  EXPECT_FALSE(deckshelf::_is_network_path(std::string("//nas/share/a.mp3")));
  EXPECT_EQ(deckshelf::_missing_reason(std::string("//nas/share/a.mp3"), {}), "not_found");
}

// ---- rekordbox ----------------------------------------------------------------------------------

Row pl(std::int64_t id, std::int64_t parent, const std::string& name, std::int64_t attribute, bool deleted = false) {
  // ID is an integer while ParentID is text, so the reader has to match ids across column types.
  // Attribute 0 is a playlist and 1 a folder; the test below also uses 4 for a smart playlist.
  return playlist_row({{"ID", i(id)}, {"ParentID", s(std::to_string(parent))}, {"Name", s(name)},
                   {"Attribute", i(attribute)}, {"rb_local_deleted", i(deleted)}});
}
Row song(std::int64_t playlist, std::int64_t content, Value track_no, bool deleted = false) {
  // Here PlaylistID is text and ContentID an integer, the opposite of the types used for the rows
  // they point to.
  return playlist_row({{"PlaylistID", s(std::to_string(playlist))}, {"ContentID", i(content)}, {"TrackNo", track_no},
                   {"rb_local_deleted", i(deleted)}});
}

TEST(RekordboxPlaylists, RowsBecomeRecords) {
  TempDir dir;
  std::vector<Row> contents;
  for (int n = 1; n <= 5; ++n) contents.push_back(playlist_row({{"ID", s(std::to_string(n))}, {"FolderPath", s(touch(dir.file(std::to_string(n) + ".mp3")).string())}}));
  // Such a row has an id but no location, so an entry that refers to it must end as a missing item
  // instead of failing the whole read.
  contents.push_back(playlist_row({{"ID", i(6)}}));  // no FolderPath
  // The tree covers a nested folder path, a playlist in a deleted folder (14), two folders that
  // are each other's parent (20 and 21), and a playlist below a smart one (13).
  const std::vector<Row> playlists = {
      pl(10, 0, "House", 1),      pl(11, 10, "2024", 1),   pl(12, 11, "Friday", 0), pl(13, 0, "Smart", 4),
      pl(14, 99, "Deleted", 1, true), pl(15, 14, "Orphan", 0), pl(20, 21, "LoopA", 1), pl(21, 20, "LoopB", 1),
      pl(22, 20, "InLoop", 0),    pl(23, 13, "UnderSmart", 0), pl(24, 0, "Empty", 0)};
  // Playlist 12 has its songs out of order, with track number 2 used twice, one without a number,
  // and a deleted row for content 1 that would come first if it were counted.
  const std::vector<Row> songs = {song(12, 3, i(3)), song(12, 1, i(1)), song(12, 5, none), song(12, 2, i(2)),
                                  song(12, 4, i(2)), song(12, 1, i(0), true), song(15, 6, i(1)), song(15, 77, i(2))};
  const auto got = deckshelf::rekordbox_playlists_from_rows(playlists, songs, contents);
  // Only plain playlists are listed; folders and the smart playlist lend their names to the path.
  // The deleted folder leaves Orphan at the top. For InLoop the climb goes from LoopA to LoopB and
  // stops when it would meet LoopA again, which gives "LoopB / LoopA / InLoop".
  EXPECT_EQ(names_of(got), (std::vector<std::string>{"House / 2024 / Friday", "Orphan", "LoopB / LoopA / InLoop",
                                                      "Smart / UnderSmart", "Empty"}));
  // Sorted by track number: 1, then 2 and 4, which share number 2 and keep their row order, then
  // 3, and last the song whose number is NULL.
  EXPECT_EQ(got[0].tracks, (std::vector<std::string>{dir.file("1.mp3").string(), dir.file("2.mp3").string(),
                                                      dir.file("4.mp3").string(), dir.file("3.mp3").string(),
                                                      dir.file("5.mp3").string()}));
  // Zero also proves that the deleted row was skipped, because a second entry for content 1 would
  // have been reported as a duplicate.
  EXPECT_EQ(got[0].missing, 0);
  // One entry points to the content without a path and the other to content 77, which has no row.
  // Both give the same nameless item.
  EXPECT_EQ(got[1].missing_items, (std::vector<MissingItem>{{"", "not_local"}, {"", "not_local"}}));
  EXPECT_EQ(got[0].id, "12");

  std::vector<Row> many;
  for (int n = 0; n < 2500; ++n) many.push_back(pl(1000 + n, 0, "p" + std::to_string(n), 0));
  const auto capped = deckshelf::rekordbox_playlists_from_rows(many, {}, {});
  ASSERT_EQ(capped.size(), 2000u);  // the newest rows
  // With 2,500 rows and a limit of 2,000, the first 500 are dropped and p500 becomes the first one
  // listed.
  EXPECT_EQ(capped.front().name, "p500");
  EXPECT_EQ(capped.back().name, "p2499");
  // A row that lacks the needed columns is a schema failure, not a playlist with empty fields.
  EXPECT_EQ(playlist_code_of([] { deckshelf::rekordbox_playlists_from_rows({playlist_row({{"ID", i(1)}})}, {}, {}); }),
            "unsupported_schema");
}

constexpr char kPlaylistKey[] = "test-only playlist key";

// A temporary home for an encrypted rekordbox library. The two folders are declared first because
// the environment members take their paths, and since members are destroyed in reverse order, the
// variables are put back before the folders go away.
struct PlaylistRekordboxHome {
  TempDir home, tmp;
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv t{"TMPDIR", tmp.path().string()};
  // Unset for the test, so a key file configured on the machine cannot unlock the library and hide
  // a failure that the test expects.
  ScopedEnv key_file{"ZELTO_REKORDBOX_KEY_FILE", std::nullopt};
  // Read by the importer, while write encrypts with fast_settings. Both sides have to derive the
  // key the same way, or even the right key could not open the file.
  ScopedEnv iter{"ZELTO_REKORDBOX_KDF_ITER", std::string("2")};
  fs::path master = home.path() / "Library" / "Pioneer" / "rekordbox" / "master.db";
  PlaylistRekordboxHome() { fs::create_directories(master.parent_path()); }
  void write(const std::string& sql) const {
    cipher_fixtures::write_database(master, sql, kPlaylistKey, cipher_fixtures::fast_settings());
  }
  // Counts snapshot entries left in the temporary folder. This works because TMPDIR points to this
  // object's own folder, so zero means that the read removed its copy, whether it succeeded or
  // failed.
  int snapshots() const { return library_fixtures::count_entries_with_prefix(tmp.path(), "zelto-rb-"); }
};

TEST(RekordboxPlaylists, EncryptedLibraryThroughSnapshot) {
  PlaylistRekordboxHome rb;
  const fs::path track = touch(rb.home.path() / "Music" / "a.mp3");
  // The smallest library that lists something: one playlist, one entry and one content row.
  // ParentID is the word 'root' here, where the row tests use 0; both mean the top level.
  rb.write("CREATE TABLE DjmdPlaylist(ID TEXT, ParentID TEXT, Name TEXT, Attribute INTEGER, rb_local_deleted INTEGER);"
           "CREATE TABLE DjmdSongPlaylist(ID TEXT, PlaylistID TEXT, ContentID TEXT, TrackNo INTEGER, rb_local_deleted INTEGER);"
           "CREATE TABLE DjmdContent(ID TEXT, FolderPath TEXT);"
           "INSERT INTO DjmdPlaylist VALUES ('1', 'root', 'Warmup', 0, 0);"
           "INSERT INTO DjmdSongPlaylist VALUES ('s', '1', '7', 1, 0);"
           "INSERT INTO DjmdContent VALUES ('7', '" + track.string() + "');");
  LibraryGuard guard(rb.master.parent_path());
  {
    // The key is a setting; without it the library stays locked.
    ScopedEnv no_key("ZELTO_REKORDBOX_KEY", std::nullopt);
    // A missing key and a wrong one answer with the same code, so a caller cannot tell the two
    // cases apart by it.
    EXPECT_EQ(playlist_code_of([&] { deckshelf::rekordbox_playlists(rb.master); }), "unlock_failed");
    ScopedEnv wrong("ZELTO_REKORDBOX_KEY", std::string("wrong"));
    EXPECT_EQ(playlist_code_of([&] { deckshelf::rekordbox_playlists(rb.master); }), "unlock_failed");
  }
  ScopedEnv key("ZELTO_REKORDBOX_KEY", std::string(kPlaylistKey));
  const auto got = deckshelf::rekordbox_playlists(rb.master);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "Warmup");
  EXPECT_EQ(got[0].tracks, (std::vector<std::string>{track.string()}));
  // Compared before the next write, which changes the library on purpose.
  guard.expect_unchanged();
  EXPECT_EQ(rb.snapshots(), 0);
  // The database now has the content table but no playlist tables. It still unlocks with the key,
  // so the failure comes from the schema check and not from the decryption.
  rb.write("CREATE TABLE DjmdContent(ID TEXT, FolderPath TEXT);");
  EXPECT_EQ(playlist_code_of([&] { deckshelf::rekordbox_playlists(rb.master); }), "unsupported_schema");
  // A missing file is reported as a filesystem error and not as a probe failure with a code.
  EXPECT_THROW(deckshelf::rekordbox_playlists(rb.master.parent_path() / "missing.db"), fs::filesystem_error);
  EXPECT_EQ(rb.snapshots(), 0);
  // The snapshot folder is private to the user while it exists.
  deckshelf::ScopedMasterApi spy([&] {
    deckshelf::MasterApi api;
    // Stands in for the database reader and receives the path of the copy, which is the one moment
    // when the snapshot folder can be looked at. The exception it then throws also tests the
    // failure path: the caller sees "unlock_failed" and the snapshot must still be removed.
    api.open = [](const fs::path& copy, bool) -> std::unique_ptr<deckshelf::MasterHandle> {
      // Starts zeroed, so if stat fails the mode stays 0 and the check on 0700 fails as well.
      struct stat st {};
      ::stat(copy.parent_path().c_str(), &st);
      // The mask drops the file type bits and leaves the permissions: full access for the owner,
      // none for group and others.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      throw std::runtime_error("reader failed");
    };
    return api;
  });
  EXPECT_EQ(playlist_code_of([&] { deckshelf::rekordbox_playlists(rb.master); }), "unlock_failed");
  EXPECT_EQ(rb.snapshots(), 0);
}

// Enough playlists for their pages to outgrow a writer's cache of two.
void write_committed_playlists(PlaylistRekordboxHome& rb) {
  // Fills in 400 playlists named "Committed 0001" to "Committed 0400" and no songs. The fixed
  // prefix and the known count let a reader tell a clean listing from one that holds rows of an
  // unfinished transaction.
  rb.write("CREATE TABLE DjmdPlaylist(ID TEXT, ParentID TEXT, Name TEXT, Attribute INTEGER, rb_local_deleted INTEGER);"
           "CREATE TABLE DjmdSongPlaylist(ID TEXT, PlaylistID TEXT, ContentID TEXT, TrackNo INTEGER, rb_local_deleted INTEGER);"
           "CREATE TABLE DjmdContent(ID TEXT, FolderPath TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400) "
           "INSERT INTO DjmdPlaylist SELECT i, 'root', printf('Committed %04d', i), 0, 0 FROM n;");
}

// Another program writes the library in rollback-journal mode, its
// transactions large enough to spill their pages into the file before they
// end, and rolls each back: every read answers the committed playlists
// alone, or that the library changed while it was read, never a playlist of
// a transaction that was rolled back (and never fails on a journal that its
// writer removed while the read looked at it).
TEST(RekordboxPlaylists, ReadsBesideAWriterThatSpillsListOnlyCommittedPlaylists) {
  PlaylistRekordboxHome rb;
  ScopedEnv key("ZELTO_REKORDBOX_KEY", std::string(kPlaylistKey));
  write_committed_playlists(rb);
  // The pipe carries no data. The parent closes its write end to tell the child to stop.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(stop[1]);
    // The database is opened after the fork, since a SQLite connection must not be carried into a
    // child process. The child has also closed its copy of the pipe's write end; with that copy
    // open, the parent's close would not end the pipe and the loop would run for ever.
    sqlcipher_client::Client c(rb.master, kPlaylistKey, cipher_fixtures::fast_settings(), 5000);
    c.exec("PRAGMA journal_mode=DELETE; PRAGMA cache_size=2");
    // A fixed seed gives the same series of pauses on each run, although how they fall against the
    // reads still depends on scheduling.
    std::mt19937 random(7);
    for (;;) {
      // A timeout of 0 only looks and does not wait. Once the parent has closed its end, poll
      // reports a hang-up, which is returned even though only POLLIN was asked for.
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
      // Every playlist renamed, the pages spilling into the file, then rolled back.
      c.exec("BEGIN; UPDATE DjmdPlaylist SET Name='Rolled back '||ID||' '||hex(randomblob(60))");
      // Holds the transaction open for 0 to 4 ms; the pause after the rollback lasts 0 to 9 ms.
      // Reads can therefore start inside a transaction as well as between two of them.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 5));
      c.exec("ROLLBACK");
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
    }
    ::_exit(0);
  }
  ::close(stop[0]);
  int answered = 0, busy = 0;
  // Each read must end in one of two ways: a full listing of the 400 committed names, or
  // changed_during_read. Another exception type, such as a SQLite error, is not caught here and
  // fails the test.
  for (int n = 0; n < 100; ++n) {
    try {
      const auto got = deckshelf::rekordbox_playlists(rb.master);
      ++answered;
      ASSERT_EQ(got.size(), 400u) << "read " << n;
      for (const auto& p : got) ASSERT_EQ(p.name.rfind("Committed ", 0), 0u) << "read " << n << ": " << p.name;
    } catch (const deckbridge::ConnectorProbeFailure& e) {
      EXPECT_EQ(e.code(), "changed_during_read");
      ++busy;
    }
  }
  ::close(stop[1]);
  // The wait has to follow the closing of stop[1]. That close is the child's signal to leave its
  // loop, so in the other order waitpid would block.
  int status = 0;
  ::waitpid(writer, &status, 0);
  // Without this check the test would also pass if each of the 100 reads gave up, and no listing
  // would have been compared at all.
  EXPECT_GT(answered, 0) << busy << " reads found the library changing";
  RecordProperty("answered", answered);
  EXPECT_EQ(rb.snapshots(), 0);
}

// A writer at work when a read begins that then ends its transaction but
// keeps the library locked (SQLite's exclusive locking mode) for the rest of
// the read's wait: the library changed while it was read, whatever the last
// refusal met; "busy" is only a library that nothing changed for the whole
// wait.
TEST(RekordboxPlaylists, ALibraryAWriterChangedDuringTheWaitChangedEvenIfItIsHeldAtItsEnd) {
  PlaylistRekordboxHome rb;
  ScopedEnv key("ZELTO_REKORDBOX_KEY", std::string(kPlaylistKey));
  write_committed_playlists(rb);
  // One pipe for each direction makes the two processes take turns: 'w' says the transaction is
  // open and spilled, the parent's byte allows the rollback, and 'r' says that it is done.
  int to_writer[2], from_writer[2];
  ASSERT_EQ(::pipe(to_writer), 0);
  ASSERT_EQ(::pipe(from_writer), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(to_writer[1]);
    ::close(from_writer[0]);
    // The ends this process does not use are closed above. If it kept its copy of to_writer[1],
    // its last read would not see the end of the pipe when the parent closes its own end.
    char step = 0;
    sqlcipher_client::Client c(rb.master, kPlaylistKey, cipher_fixtures::fast_settings(), 5000);
    c.exec("PRAGMA journal_mode=DELETE; PRAGMA locking_mode=EXCLUSIVE; PRAGMA cache_size=2");
    // Its pages spill into the file: the journal holds its transaction.
    c.exec("BEGIN; UPDATE DjmdPlaylist SET Name='Rolled back '||ID||' '||hex(randomblob(60))");
    // The order matters: the write announces the open transaction, then the read blocks until the
    // parent allows the rollback. If either step fails, exit status 1 carries the failure to the
    // parent.
    if (::write(from_writer[1], "w", 1) != 1 || ::read(to_writer[0], &step, 1) != 1) ::_exit(1);
    // Rolled back, the file put back, the lock kept.
    c.exec("ROLLBACK");
    if (::write(from_writer[1], "r", 1) != 1) ::_exit(1);
    // Waits here with the exclusive lock still held. The parent closes its end after the listing
    // has finished, and the end of the pipe, a result of 0, counts as a normal exit.
    const ssize_t ended = ::read(to_writer[0], &step, 1);
    ::_exit(ended >= 0 ? 0 : 1);
  }
  ::close(to_writer[0]);
  ::close(from_writer[1]);
  char step = 0;
  // Blocks until the writer has announced its transaction. From then on the journal file exists,
  // which the watch below needs, because inotify can only watch a path that is there.
  ASSERT_EQ(::read(from_writer[0], &step, 1), 1);
  ASSERT_EQ(step, 'w');
  // The read's first look at the journal is what lets the writer end.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is set before the reading thread starts; otherwise the journal could be opened
  // before anyone listened, and the event would be lost.
  ASSERT_GE(::inotify_add_watch(watch, (rb.master.string() + "-journal").c_str(), IN_OPEN), 0);
  std::string code;
  // The listing runs in its own thread because this one has to release the writer while the read
  // is still waiting. The result goes to code by reference and may be looked at only after the
  // join.
  std::thread read([&] { code = playlist_code_of([&] { deckshelf::rekordbox_playlists(rb.master); }); });
  pollfd opened{watch, POLLIN, 0};
  // Waits up to two minutes for the importer to open the journal. The importer has then seen a
  // transaction in progress, which is the state the test wants it to start from.
  EXPECT_EQ(::poll(&opened, 1, 120'000), 1) << "the read never looked at the journal";
  ASSERT_EQ(::write(to_writer[1], "r", 1), 1);
  EXPECT_EQ(::read(from_writer[0], &step, 1), 1);
  EXPECT_EQ(step, 'r');
  read.join();
  ::close(watch);
  // The lock is still held when the read gives up, but the rollback in between has changed the
  // library, so the answer must be this code and not "busy".
  EXPECT_EQ(code, "changed_during_read");
  ::close(to_writer[1]);
  int status = 0;
  ::waitpid(writer, &status, 0);
  // Status 0 means that each pipe step in the child succeeded; checking WIFEXITED as well keeps a
  // child ended by a signal from counting as success.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(from_writer[0]);
  EXPECT_EQ(rb.snapshots(), 0);
}

// ---- Serato ------------------------------------------------------------------------------------

const std::string kSeratoSchema =
    std::string(library_fixtures::kSeratoTables) +
    "CREATE TABLE connection(location_id INTEGER, database_uri TEXT);"
    "INSERT INTO space VALUES (1, 'Serato Library'), (2, 'Other');";

TEST(SeratoPlaylists, CrateTreeAndEntries) {
  TempDir dir;
  // Plays the part of an external drive. The connection row's URI lies below this folder, and the
  // part before _Serato_ is what entries of location 5 are resolved against.
  const fs::path vol = dir.path() / "Volumes" / "DJ";
  const fs::path a = touch(vol / "Music" / "a.mp3"), b = touch(dir.path() / "b.mp3");
  const fs::path db = dir.path() / "master.sqlite";
  // The rows are stored out of order on purpose, so that the result must come from the list order
  // column. They include two roots, a smart crate with a child, a nameless crate, and a second
  // space whose crates must not appear. An entry leads to its crate through location_container:
  // 100 belongs to House and 101 to Deep.
  make_sqlite(db, std::string(kSeratoSchema) +
                      "INSERT INTO container VALUES (1, NULL, 'root', 0, 0, 1), (2, 0, 'root2', 0, 0, 1),"
                      " (10, 1, 'Techno', 1, 2, 1), (11, 1, 'House', 1, 1, 1), (12, 11, 'Deep', 1, 1, 1),"
                      " (13, 12, 'Minimal', 1, 1, 1), (14, 1, 'Smart', 5, 3, 1), (15, 14, 'Hidden', 1, 1, 1),"
                      " (16, 11, NULL, 1, 5, 1), (17, 16, 'X', 1, 1, 1), (20, 2, 'Zero', 1, 0, 1),"
                      " (30, NULL, 'elsewhere', 0, 0, 2), (31, 30, 'NotListed', 1, 0, 2);"
                      "INSERT INTO location_container VALUES (100, 11), (101, 12), (102, 31);"
                      "INSERT INTO asset VALUES (1, 5, 'Music/a.mp3', NULL), (2, NULL, '" + b.string() + "', NULL),"
                      " (3, 5, '', '\\Music\\a.mp3'), (4, 5, '../x.mp3', NULL);"
                      "INSERT INTO container_asset VALUES (1, 2, 100, 2), (2, 1, 100, 1), (3, 99, 100, 3),"
                      " (4, 3, 101, 1), (5, 4, 101, 2), (6, 1, 102, 1);"
                      "INSERT INTO connection VALUES (5, 'file://" + vol.string() + "/_Serato_/Library/location.sqlite');");
  LibraryGuard guard(dir.path());
  const auto got = deckshelf::serato_playlists(db);
  guard.expect_unchanged();
  // Each crate comes before its children, and siblings follow their list order: House (1) before
  // Techno (2), though Techno has the lower id. Smart is left out together with Hidden below it,
  // unlike in rekordbox, where a smart playlist still serves as a folder. Zero comes last because
  // it hangs under the second root.
  EXPECT_EQ(names_of(got), (std::vector<std::string>{"House", "House / Deep", "House / Deep / Minimal", "House / ",
                                                      "House /  / X", "Techno", "Zero"}));
  // House stores b.mp3 first but gives a.mp3 the lower position. The first path is relative to the
  // drive of location 5; the second is absolute and has no location.
  EXPECT_EQ(got[0].tracks, (std::vector<std::string>{a.string(), b.string()}));
  EXPECT_EQ(got[0].missing_items, (std::vector<MissingItem>{{"", "not_local"}}));  // the asset row is missing
  EXPECT_EQ(got[1].tracks, (std::vector<std::string>{a.string()}));                // "\Music\a.mp3" on the volume
  EXPECT_EQ(got[1].missing_items, (std::vector<MissingItem>{{"", "not_local"}}));  // ".." stays relative
  EXPECT_EQ(got[3].name, "");          // an unnamed crate
  EXPECT_EQ(got[4].folder, "House / ");  // lends the empty text to the folder below it
}

TEST(SeratoPlaylists, SchemaAndLimits) {
  TempDir dir;
  const fs::path db = dir.path() / "master.sqlite";
  // A space table alone is not enough: without the crate tables the library is refused instead of
  // being listed as empty.
  make_sqlite(db, "CREATE TABLE space(id, name);");
  EXPECT_EQ(playlist_code_of([&] { deckshelf::serato_playlists(db); }), "unsupported_schema");
  // Swaps both path columns for one of another name. The 32 is the length of the searched text, so
  // the rest of the table definition stays as it was.
  make_sqlite(db, std::string(kSeratoSchema).replace(std::string(kSeratoSchema).find("file_path TEXT, portable_id TEXT"),
                                                     32, "other TEXT"));
  EXPECT_EQ(playlist_code_of([&] { deckshelf::serato_playlists(db); }), "unsupported_schema");
  // A crate reached twice (its id under two parents, a cycle) is listed once.
  std::string cyclic = kSeratoSchema;
  // Drops the primary key, again 32 characters, because the cycle needs two rows with id 2, which
  // SQLite would otherwise refuse.
  cyclic.replace(cyclic.find("container(id INTEGER PRIMARY KEY"), 32, "container(id INTEGER");
  make_sqlite(db, cyclic + "INSERT INTO container VALUES (1, NULL, 'root', 0, 0, 1), (2, 1, 'A', 1, 0, 1),"
                           " (3, 2, 'B', 1, 0, 1), (2, 3, 'A', 1, 0, 1), (5, 1, 'C', 1, 1, 1);");
  // The walk goes from A to B and meets id 2 again below B. It skips that second visit and goes on
  // to C, so the cycle neither loops nor hides later siblings.
  EXPECT_EQ(names_of(deckshelf::serato_playlists(db)), (std::vector<std::string>{"A", "A / B", "C"}));
  std::string sql;
  // The recursive query makes the ids 10 to 2010, which is 2,001 crates and one more than a
  // listing takes. The oldest, c10, is the one left out.
  sql = std::string(kSeratoSchema) + "INSERT INTO container VALUES (1, NULL, 'root', 0, 0, 1);WITH RECURSIVE n(x) AS"
        " (SELECT 10 UNION ALL SELECT x + 1 FROM n WHERE x < 2010) INSERT INTO container SELECT x, 1, 'c' || x, 1, x, 1 FROM n;";
  make_sqlite(db, sql);
  const auto capped = deckshelf::serato_playlists(db);
  ASSERT_EQ(capped.size(), 2000u);  // the newest crates
  EXPECT_EQ(capped.front().name, "c11");
  EXPECT_EQ(capped.back().name, "c2010");
  // Crates the DJ ordered newest first: the newest are still those of the
  // highest ids (Serato numbers a new crate after the others), listed in
  // the library's order.
  make_sqlite(db, std::string(kSeratoSchema) + "INSERT INTO container VALUES (1, NULL, 'root', 0, 0, 1);WITH RECURSIVE n(x) AS"
                  " (SELECT 10 UNION ALL SELECT x + 1 FROM n WHERE x < 2010) INSERT INTO container SELECT x, 1, 'c' || x, 1,"
                  " 3000 - x, 1 FROM n;");
  const auto reordered = deckshelf::serato_playlists(db);
  ASSERT_EQ(reordered.size(), 2000u);
  // The order value is 3000 - x, so c2010 gets 990 and comes first. The dropped crate is still
  // c10, which shows that age decides what is kept and the order column only how it is listed.
  EXPECT_EQ(reordered.front().name, "c2010");
  EXPECT_EQ(reordered.back().name, "c11");
  // A missing Serato database surfaces as a SQLite error, unlike the missing rekordbox file, which
  // gives a filesystem error.
  EXPECT_EQ(playlist_code_of([&] { deckshelf::serato_playlists(dir.path() / "none.sqlite"); }), "sqlite");
}

// ---- djay Pro ----------------------------------------------------------------------------------

TEST(DjayPlaylists, TreeWalkAndEntries) {
  TempDir dir;
  const fs::path db = dir.path() / "MediaLibrary.db";
  const fs::path a = touch(dir.path() / "m" / "a.mp3"), c = touch(dir.path() / "m" / "c.mp3");
  const std::string root = deckshelf::_DJAY_ROOT_PLAYLIST;
  {
    // The writer lives in its own block, so it is gone before the guard is set up and the importer
    // opens the database.
    df::Library lib(db);
    // The root names its children in an order of its own. It also names "elsewhere", whose own
    // record says that its parent is p1.
    lib.add("mediaItemPlaylists", root, df::playlist(root, std::nullopt, "ROOT", {"p2", "sets", "p1", "elsewhere"}, {}));
    lib.add("mediaItemPlaylists", "p1", df::playlist("p1", root, "First", {}, {"i1", "i2", "i3", "i4", "i5", "i1"}));
    lib.add("mediaItemPlaylists", "p2", df::playlist("p2", root, "Second", {"p2c"}, {"i6"}));
    lib.add("mediaItemPlaylists", "p2c", df::playlist("p2c", "p2", "Child", {}, {}));
    lib.add("mediaItemPlaylists", "sets", df::playlist("sets", root, "Sets", {"y2024"}, {}));
    lib.add("mediaItemPlaylists", "y2024", df::playlist("y2024", "sets", "2024", {"fri"}, {}));
    lib.add("mediaItemPlaylists", "fri", df::playlist("fri", "y2024", "Friday", {}, {}));
    lib.add("mediaItemPlaylists", "elsewhere", df::playlist("elsewhere", "p1", "Moved", {}, {}));
    lib.add("mediaItemPlaylists", "late", df::playlist("late", root, "Late", {}, {}));
    lib.add("mediaItemPlaylists", "orphan", df::playlist("orphan", "gone", "Orphan", {}, {}));
    // A record without a parent is a container: Box is not listed, and InBox below it appears
    // without a folder.
    lib.add("mediaItemPlaylists", "box", df::playlist("box", std::nullopt, "Box", {"inbox"}, {}));
    lib.add("mediaItemPlaylists", "inbox", df::playlist("inbox", "box", "InBox", {}, {}));
    // Two records that are each other's parent cannot be reached from the root, and neither is
    // listed.
    lib.add("mediaItemPlaylists", "l1", df::playlist("l1", "l2", "Loop1", {}, {}));
    lib.add("mediaItemPlaylists", "l2", df::playlist("l2", "l1", "Loop2", {}, {}));
    lib.add("mediaItemPlaylistItems", "i1", df::playlist_item("i1", "p1", "t1"));
    lib.add("mediaItemPlaylistItems", "i2", df::playlist_item("i2", "p2", "t1"));  // another playlist's item
    lib.add("mediaItemPlaylistItems", "i3", df::playlist_item("i3", "p1", "t2"));  // best local file
    lib.add("mediaItemPlaylistItems", "i4", df::playlist_item("i4", "p1", "t3"));  // no location row
    // i5: no item row
    lib.add("mediaItemPlaylistItems", "i6", df::playlist_item("i6", "p2", "t1"));
    lib.add("localMediaItemLocations", "t1", df::location("t1", {"file://" + a.string()}));
    lib.add("localMediaItemLocations", "t2", df::location("t2", {"file:///m/none.mp3", "file://" + c.string()}));
  }
  LibraryGuard guard(dir.path());
  const auto got = deckshelf::djay_playlists(db);
  guard.expect_unchanged();
  // Children follow the order in their parent's record, and the child's own parent decides where
  // it hangs, so Moved appears below First. Late names the root as parent but is missing from its
  // list, so it comes after the named ones. Sets and 2024 have children but no items and act as
  // folders, while Second has both and is listed itself.
  EXPECT_EQ(names_of(got), (std::vector<std::string>{"Second", "Second / Child", "Sets / 2024 / Friday", "First",
                                                      "First / Moved", "Late", "InBox", "Orphan"}));
  const PlaylistRecord& first = got[3];
  EXPECT_EQ(first.id, "p1");
  EXPECT_EQ(first.tracks, (std::vector<std::string>{a.string(), c.string()}));
  // Six entries give two tracks. Missing are i2, which belongs to another playlist, i4 without a
  // location, i5 without a record, and the repeated i1. For i3 the first location does not exist,
  // so the second one is used.
  EXPECT_EQ(first.missing, 4);
  EXPECT_EQ(first.missing_items, (std::vector<MissingItem>{
                                     {"", "not_local"}, {"", "not_local"}, {"", "not_local"}, {"a.mp3", "duplicate"}}));
}

TEST(DjayPlaylists, DamagedLibrariesFailWhole) {
  TempDir dir;
  const fs::path db = dir.path() / "MediaLibrary.db";
  const std::string root = deckshelf::_DJAY_ROOT_PLAYLIST;
  // Builds a library whose root names one child, "p", lets fill add the records under test, and
  // answers the code of the read. The inner block ends the writer before the importer starts.
  auto with = [&](const std::function<void(df::Library&)>& fill) {
    {
      df::Library lib(db);
      lib.add("mediaItemPlaylists", root, df::playlist(root, std::nullopt, "", {"p"}, {}));
      fill(lib);
    }
    return playlist_code_of([&] { deckshelf::djay_playlists(db); });
  };
  // The record is stored under the key "p" but says inside that it is "other". Key and content
  // must agree, or the whole read fails.
  EXPECT_EQ(with([](df::Library& l) { l.add("mediaItemPlaylists", "p", df::playlist("other", std::nullopt, "", {}, {})); }),
            "malformed");
  // The child list is a plain text where a list is expected. The wrong type is refused and not
  // treated as a playlist without children.
  EXPECT_EQ(with([&](df::Library& l) {
              l.add("mediaItemPlaylists", "p",
                    df::archive(df::object("ADCMediaItemPlaylist", {{"uuid", df::text("p")}, {"parentUUID", df::text(root)},
                                                                    {"childUUIDs", df::text("x")}})));
            }),
            "malformed");
  EXPECT_EQ(with([&](df::Library& l) {
              l.add("mediaItemPlaylists", "p", df::playlist("p", root, "P", {}, {"i"}));
              l.add("mediaItemPlaylistItems", "i", df::playlist_item("j", "p", "t"));
            }),
            "malformed");
  // Cutting the location record to 30 bytes leaves an archive that ends too early. Damage in a
  // single track's location is enough to fail the listing.
  EXPECT_EQ(with([&](df::Library& l) {
              l.add("mediaItemPlaylists", "p", df::playlist("p", root, "P", {}, {"i"}));
              l.add("mediaItemPlaylistItems", "i", df::playlist_item("i", "p", "t"));
              l.add("localMediaItemLocations", "t", df::location("t", {}).substr(0, 30));
            }),
            "malformed");
  // Changing one byte at offset 6 gives unsupported_schema instead of malformed, so the reader
  // keeps an unknown format apart from a damaged record.
  EXPECT_EQ(with([&](df::Library& l) {
              std::string v2 = df::playlist("p", root, "P", {}, {});
              v2[6] = 2;
              l.add("mediaItemPlaylists", "p", v2);
            }),
            "unsupported_schema");
  // Nothing is added, so the root names a child that has no record. That gap is tolerated and is
  // not counted as damage.
  EXPECT_EQ(with([&](df::Library&) {}), "ok");
  make_sqlite(db, "CREATE TABLE database2(collection, key);");
  EXPECT_EQ(playlist_code_of([&] { deckshelf::djay_playlists(db); }), "unsupported_schema");
}

TEST(DjayPlaylists, RowLimit) {
  TempDir dir;
  const fs::path db = dir.path() / "MediaLibrary.db";
  {
    df::Library lib(db);
    // Exactly as many records as the reader accepts, so this pass must succeed and the next record
    // must tip it over.
    for (int n = 0; n < 200000; ++n) {
      const std::string key = "k" + std::to_string(n);
      lib.add("mediaItemPlaylists", key, df::playlist(key, std::nullopt, "P", {}, {}));
    }
  }
  EXPECT_TRUE(deckshelf::djay_playlists(db).empty());  // parentless records: containers, never listed
  { df::Library(db, true, true).add("mediaItemPlaylists", "more", std::string("never decoded")); }
  // The added value is no valid archive, yet the answer is unsupported_schema and not malformed:
  // the rows are counted before their content is decoded.
  EXPECT_EQ(playlist_code_of([&] { deckshelf::djay_playlists(db); }), "unsupported_schema");
}

// ---- Deep and wide trees -----------------------------------------------------------------------

// One playlist tree, in the order a walk lists it (each node after its
// parent); every node is a playlist that holds an entry.
struct TreeNode {
  std::string name;
  int parent;  // index of the parent node, -1 at the top
};

// Works out the expected texts from the tree itself. It climbs from each listed node to the top,
// putting each name in front, and joins them as names_of does: for c0 > c1, node 1 gives "c0 /
// c1".
std::vector<std::string> listed_names_of(const std::vector<TreeNode>& tree, const std::vector<int>& listed) {
  std::vector<std::string> out;
  for (int n : listed) {
    std::vector<std::string> path;
    for (int at = n; at >= 0; at = tree[at].parent) path.insert(path.begin(), tree[at].name);
    std::string text;
    for (std::size_t k = 0; k < path.size(); ++k) text += (k ? " / " : "") + path[k];
    out.push_back(text);
  }
  return out;
}

// The tree as each importer's library holds it, listed by that importer.
std::vector<PlaylistRecord> list_tree(const std::string& brand, const std::vector<TreeNode>& tree, const TempDir& dir) {
  if (brand == "rekordbox") {
    std::vector<Row> rows;
    for (std::size_t n = 0; n < tree.size(); ++n) {
      // Ids are the index plus 10, which leaves 0 free to mean the top level. Without the shift,
      // node 0 would share its id with the root.
      rows.push_back(pl(static_cast<std::int64_t>(n) + 10, tree[n].parent < 0 ? 0 : tree[n].parent + 10, tree[n].name, 0));
    }
    return deckshelf::rekordbox_playlists_from_rows(rows, {}, {});
  }
  if (brand == "serato") {
    // Container 1 is the root, so nodes start at id 10 here as well. The index also serves as list
    // order, which makes the expected listing the order of the tree. Names go into the SQL
    // unquoted, so they must not contain an apostrophe.
    std::string sql = std::string(kSeratoSchema) + "INSERT INTO container VALUES (1, NULL, 'root', 0, 0, 1);";
    for (std::size_t n = 0; n < tree.size(); ++n) {
      sql += "INSERT INTO container VALUES (" + std::to_string(n + 10) + ", " +
             std::to_string(tree[n].parent < 0 ? 1 : tree[n].parent + 10) + ", '" + tree[n].name + "', 1, " +
             std::to_string(n) + ", 1);";
    }
    const fs::path db = dir.path() / "master.sqlite";
    make_sqlite(db, sql);
    return deckshelf::serato_playlists(db);
  }
  const fs::path db = dir.path() / "MediaLibrary.db";
  {
    const std::string root = deckshelf::_DJAY_ROOT_PLAYLIST;
    auto key = [](std::size_t n) { return "p" + std::to_string(n); };
    std::vector<std::vector<std::string>> children(tree.size());
    std::vector<std::string> top;
    // A djay record holds the ids of its children, so these lists have to be complete before the
    // first record is written. Nodes without a parent go into the root's list.
    for (std::size_t n = 0; n < tree.size(); ++n) (tree[n].parent < 0 ? top : children[tree[n].parent]).push_back(key(n));
    df::Library lib(db);
    lib.add("mediaItemPlaylists", root, df::playlist(root, std::nullopt, "", top, {}));
    for (std::size_t n = 0; n < tree.size(); ++n) {
      // Each record gets one item id although no such item exists. The entry is what makes a node
      // with children a playlist of its own; without it, the node would act as a folder and not be
      // listed.
      lib.add("mediaItemPlaylists", key(n),
              df::playlist(key(n), tree[n].parent < 0 ? root : key(tree[n].parent), tree[n].name, children[n],
                           {"item" + std::to_string(n)}));
    }
  }
  return deckshelf::djay_playlists(db);
}

// A tree is listed to 64 folders and 4,096 bytes of folder text: a playlist
// deeper, and everything below it, is left out and the read says so; a tree
// within the limits is listed whole and says nothing.
TEST(PlaylistTrees, ListedToTheDepthLimitAndTheRestNamed) {
  struct Case {
    const char* what;
    int chain;               // nested playlists c0 > c1 > ...
    std::size_t long_name;   // a top-level playlist of this many letters holding one playlist (0: none)
    std::vector<int> listed; // node indexes, in listing order
    bool too_deep;
  };
  std::vector<int> chain_65(65), chain_65_and_long(65);
  // Nodes 0 to 64 are the part of the chain that fits: c64 has the 64 folders c0 to c63 above it.
  // In the chain of 70, c65 to c69 are past the limit.
  for (int n = 0; n < 65; ++n) chain_65[n] = chain_65_and_long[n] = n;
  chain_65_and_long.push_back(70);  // the long-named playlist itself; its child is past the limit
  std::vector<int> within = chain_65;
  // With a chain of 65, the long-named playlist is node 65 and its child node 66. With 70 they are
  // 70 and 71, and 71 is missing from the expectation because its folder text has 4,097 bytes.
  within.push_back(65);
  within.push_back(66);
  const Case cases[] = {
      {"a chain 65 deep, a folder text of 4,096 bytes", 65, 4096, within, false},
      {"a chain 70 deep, a folder text of 4,097 bytes", 70, 4097, chain_65_and_long, true},
  };
  for (const char* brand : {"serato", "djay", "rekordbox"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(brand) + ": " + c.what);
      std::vector<TreeNode> tree;
      for (int n = 0; n < c.chain; ++n) tree.push_back({"c" + std::to_string(n), n - 1});
      tree.push_back({std::string(c.long_name, 'w'), -1});
      // The size is read before the new node is added, so size minus 1 is the index of the
      // long-named playlist, which becomes the parent.
      tree.push_back({"kid", static_cast<int>(tree.size()) - 1});
      TempDir dir;
      // It is not handed to the listing, which still reports into it, so it has to exist before
      // list_tree is called. The same holds for the other tests that use Notes.
      deckbridge::Notes notes;
      const auto got = list_tree(brand, tree, dir);
      EXPECT_EQ(names_of(got), listed_names_of(tree, c.listed));
      // The second case is cut in two places, by depth and by text length, and still gives a
      // single note.
      EXPECT_EQ(notes.taken(), c.too_deep ? std::vector<std::string>{"playlists_too_deep"} : std::vector<std::string>{});
    }
  }
}

// A library of as many playlists as a listing takes is listed whole and says
// nothing; one of more keeps the newest (the library's record order, where a
// new playlist comes last), listed in its order, and says how many it left
// out. VirtualDJ's lists, files that keep no age, are kept in the folders'
// order; a file that is not a list is no playlist left out.
TEST(PlaylistTrees, PastTheBoundTheNewestAreListedAndTheRestCounted) {
  // The zero-padded number makes name order equal to number order, which the VirtualDJ files
  // depend on because they are listed by name.
  const auto name = [](std::size_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "p%04zu", n);
    return std::string(text);
  };
  for (const std::size_t count : {deckshelf::MAX_PLAYLISTS, deckshelf::MAX_PLAYLISTS + 3}) {
    const std::size_t left_out = count - deckshelf::MAX_PLAYLISTS;
    for (const char* brand : {"serato", "djay", "rekordbox", "virtualdj"}) {
      SCOPED_TRACE(std::string(brand) + ", " + std::to_string(count) + " playlists");
      const bool kept_in_order = std::string_view(brand) == "virtualdj";
      std::vector<std::string> want;
      // The expected names start at the first one kept. With three too many, the database brands
      // start at p0003, while VirtualDJ starts at p0000 and loses the last three.
      for (std::size_t n = kept_in_order ? 0 : left_out; want.size() < deckshelf::MAX_PLAYLISTS; ++n) want.push_back(name(n));
      TempDir dir;
      deckbridge::Notes notes;
      std::vector<PlaylistRecord> got;
      if (kept_in_order) {
        const fs::path lists = dir.path() / "VirtualDJ" / "MyLists";
        fs::create_directories(lists);
        for (std::size_t n = 0; n < count; ++n) audio_fixtures::write_file(lists / (name(n) + ".vdjfolder"), "<VirtualFolder/>");
        // Sorts after the numbered lists and is not a playlist. If it were counted, the number
        // left out would be one too high.
        audio_fixtures::write_file(lists / "zz.vdjfolder", "<FilterFolder filter=\"x\"/>");
        got = deckshelf::virtualdj_lists({dir.path() / "VirtualDJ"});
      } else {
        std::vector<TreeNode> tree;
        for (std::size_t n = 0; n < count; ++n) tree.push_back({name(n), -1});
        got = list_tree(brand, tree, dir);
      }
      EXPECT_EQ(names_of(got), want);
      EXPECT_EQ(notes.taken(), left_out ? std::vector<std::string>{"playlists_over_limit"} : std::vector<std::string>{});
      EXPECT_EQ(notes.left_out(), left_out);
    }
  }
}

// ---- VirtualDJ ---------------------------------------------------------------------------------

std::string list_xml(const std::vector<std::pair<std::string, std::string>>& songs) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder noDuplicates=\"no\">\n";
  for (const auto& [path, idx] : songs) {
    // An empty idx leaves the attribute out completely instead of writing an empty one. Paths are
    // inserted as they are, without XML escaping, which lets a test place raw bytes in the file.
    x += "\t<song path=\"" + path + "\"" + (idx.empty() ? "" : " idx=\"" + idx + "\"") + " />\n";
  }
  return x + "</VirtualFolder>\n";
}

TEST(VirtualDjLists, FilesOrderAndFolders) {
  TempDir dir;
  const fs::path vdj = dir.path() / "VirtualDJ", lists = vdj / "MyLists";
  const fs::path a = touch(dir.path() / "a.mp3");
  // touch is used here for the folders it creates; its one-byte content is overwritten at once.
  audio_fixtures::write_file(touch(lists / "B.vdjfolder"), list_xml({{a.string(), ""}}));
  audio_fixtures::write_file(touch(lists / "a.vdjfolder"), list_xml({}));
  audio_fixtures::write_file(touch(lists / "Sub" / "c.vdjfolder"), list_xml({}));
  audio_fixtures::write_file(touch(lists / "Sets" / "2024" / "Club.2024.vdjfolder"), list_xml({}));
  audio_fixtures::write_file(touch(lists / ".vdjfolder"), list_xml({}));
  audio_fixtures::write_file(touch(lists / "filter.vdjfolder"), "<FilterFolder filter=\"x\"/>");
  audio_fixtures::write_file(touch(lists / "junk.vdjfolder"), "not xml at all");
  // Holds a valid list under another extension, so it shows that the file name decides whether a
  // file is looked at.
  audio_fixtures::write_file(touch(lists / "notes.txt"), list_xml({}));
  // A folder whose name ends like a list file must be walked as a folder, and it keeps its full
  // name in the path.
  fs::create_directories(lists / "dir.vdjfolder");
  audio_fixtures::write_file(touch(lists / "dir.vdjfolder" / "inner.vdjfolder"), list_xml({}));
  // A link to a folder is not followed; a second route to the same MyLists is read once.
  const fs::path outside = dir.path() / "outside";
  audio_fixtures::write_file(touch(outside / "linked.vdjfolder"), list_xml({}));
  fs::create_directory_symlink(outside, lists / "link");
  fs::create_directory_symlink(vdj, dir.path() / "again");
  // A list that is not XML is named as unreadable, never left out silently:
  // one holding a path in Latin-1 under a UTF-8 declaration is such a list.
  audio_fixtures::write_file(touch(lists / "Sets" / "Latin.vdjfolder"), list_xml({{"/m/Canci\xf3n.mp3", "0"}}));
  LibraryGuard guard(dir.path());
  deckbridge::Notes notes;
  // The second folder leads to the same lists through a link, and the third does not exist.
  // Neither adds a playlist or an error.
  const auto got = deckshelf::virtualdj_lists({vdj, dir.path() / "again", dir.path() / "missing"});
  guard.expect_unchanged();
  // Order is by byte value, so the capitals B and S come before a. Only the last extension is cut
  // off, which leaves "Club.2024", and a file named just ".vdjfolder" keeps that as its name.
  EXPECT_EQ(names_of(got), (std::vector<std::string>{".vdjfolder", "B", "Sets / 2024 / Club.2024", "Sub / c", "a",
                                                      "dir.vdjfolder / inner"}));
  EXPECT_EQ(got[1].id, (lists / "B.vdjfolder").string());
  EXPECT_EQ(got[1].tracks, (std::vector<std::string>{a.string()}));
  EXPECT_EQ(notes.taken(), (std::vector<std::string>{"unreadable_playlists"}));
  // Reported with path, name and folder, in walk order. The filter file is not here: it is
  // well-formed but no list, so it is passed over without a note.
  EXPECT_EQ(notes.unreadable(), (std::vector<deckbridge::UnreadablePlaylist>{
                                    {(lists / "Sets" / "Latin.vdjfolder").string(), "Latin", "Sets"},
                                    {(lists / "junk.vdjfolder").string(), "junk", ""}}));
}

TEST(VirtualDjLists, SongOrderAndBadFiles) {
  TempDir dir;
  const fs::path f = dir.file("l.vdjfolder");
  // Overwrites the same file on each call, so the cases below do not affect one another.
  auto entries = [&](const std::string& xml) {
    audio_fixtures::write_file(f, xml);
    return deckshelf::_virtualdj_list_entries(f);
  };
  // Turns entries into comparable texts, with "-" for an entry that has no path. It also checks
  // the kind, so an unreadable file cannot pass as an empty list.
  auto paths = [](const deckshelf::ListFile& e) {
    EXPECT_EQ(e.kind, deckshelf::ListFile::Kind::list);
    std::vector<std::string> out;
    for (const Value& v : e.entries) out.push_back(std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "-");
    return out;
  };
  using Kind = deckshelf::ListFile::Kind;
  auto kind = [&](const std::string& xml) { return entries(xml).kind; };
  using P = std::vector<std::string>;
  EXPECT_EQ(paths(entries(list_xml({{"c", "2"}, {"a", "0"}, {"b", "1"}}))), (P{"a", "b", "c"}));
  // Positions are compared as numbers: 007 is 7 and comes before 9 and 10, where a text comparison
  // would put "10" before "9".
  EXPECT_EQ(paths(entries(list_xml({{"ten", "10"}, {"nine", "9"}, {"seven", "007"}}))), (P{"seven", "nine", "ten"}));
  // z has the lowest position and comes first; x and y share a position and keep their order in
  // the file.
  EXPECT_EQ(paths(entries(list_xml({{"x", "1"}, {"y", "1"}, {"z", "0"}}))), (P{"z", "x", "y"}));
  // A missing position, one with trailing letters and a negative one all leave "a" behind "b". In
  // particular, -1 is not taken as a number below 1.
  for (const std::string bad : {"", "1a", "-1"}) {
    EXPECT_EQ(paths(entries(list_xml({{"b", "1"}, {"a", bad}}))), (P{"b", "a"}));
  }
  // Too large for a 64-bit integer. It must not wrap round or fail the file, and it still sorts
  // after 1.
  EXPECT_EQ(paths(entries(list_xml({{"b", "99999999999999999999999999"}, {"a", "1"}}))), (P{"a", "b"}));
  // A song without a path stays in the list as an empty entry, so it can later be counted as
  // missing. A song nested in another element is ignored, because only direct children of the root
  // are read.
  EXPECT_EQ(paths(entries("<VirtualFolder><song idx=\"0\"/><x><song path=\"nested\"/></x><song path=\"p\"/></VirtualFolder>")),
            (P{"-", "p"}));
  EXPECT_EQ(kind("<v:VirtualFolder xmlns:v=\"urn:x\"/>"), Kind::not_a_list);
  // The closing tag is missing, but the root element already settles that this is no list. In the
  // next case the root does match, so the same defect makes the file unreadable instead of giving
  // a partial list.
  EXPECT_EQ(kind("<FilterFolder filter=\"x\"><song path=\"a\"/>"), Kind::not_a_list);
  EXPECT_EQ(kind("<VirtualFolder><song path=\"a\"/>"), Kind::unreadable);
  EXPECT_EQ(kind(list_xml({{"/m/Canci\xf3n.mp3", "0"}})), Kind::unreadable);  // bytes that are not UTF-8
  EXPECT_EQ(kind("not xml at all"), Kind::unreadable);
  // Entity amplification and external entities never expand.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"lollollollollollollollollollol\">";
  // Each entity from b to k refers ten times to the one before it, so &k; would stand for ten
  // billion copies of the first text.
  for (char c = 'b'; c <= 'k'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int n = 0; n < 10; ++n) laughs += std::string("&") + char(c - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><VirtualFolder><song path=\"&k;\"/></VirtualFolder>";
  // Timed as well as checked for its result, because a parser that expanded the text before
  // refusing it would give the same kind much later.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kind(laughs), Kind::unreadable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  audio_fixtures::write_file(dir.file("secret.txt"), "secret");
  const auto ext = entries("<?xml version=\"1.0\"?><!DOCTYPE v [<!ENTITY x SYSTEM \"file://" + dir.file("secret.txt").string() +
                           "\">]><VirtualFolder><song path=\"&x;\"/></VirtualFolder>");
  // Refusing the file and reading it without the entity's content are both accepted; the text of
  // the other file must not turn up as a path.
  EXPECT_TRUE(ext.kind != Kind::list || paths(ext) != (P{"secret"}));
  // Size limit: exactly 32 MiB is read, one byte more is not.
  std::string big = list_xml({{"a", "0"}});
  const std::string tail = "</VirtualFolder>\n";
  big.resize(big.size() - tail.size());
  // Fills the file up to the exact limit with a comment placed before the closing tag. The 7 is
  // the length of the comment marks, four characters to open and three to close.
  big += "<!--" + std::string(deckshelf::MAX_LIST_FILE_BYTES - big.size() - 7 - tail.size(), 'x') + "-->" + tail;
  ASSERT_EQ(big.size(), deckshelf::MAX_LIST_FILE_BYTES);
  EXPECT_EQ(paths(entries(big)), (P{"a"}));
  // A trailing space is allowed in XML, so only the size can be the reason for this refusal.
  EXPECT_EQ(kind(big + " "), Kind::unreadable);
}

TEST(VirtualDjLists, ListingStopsAtTheLimit) {
  TempDir dir;
  const fs::path lists = dir.path() / "VirtualDJ" / "MyLists";
  fs::create_directories(lists);
  const std::string empty = list_xml({});
  // The files are numbered 0000 to 2000, one more than the limit. The first 2,000 by name are
  // kept, so the last one listed is 1999 and file 2000 is dropped.
  for (int n = 0; n < 2001; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.vdjfolder", n);
    audio_fixtures::write_file(lists / name, empty);
  }
  const auto got = deckshelf::virtualdj_lists({dir.path() / "VirtualDJ"});
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(got.back().name, "1999");
}

TEST(VirtualDjLists, HomeFolders) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  // The folders are built from HOME and returned even though none has been created here, so a
  // caller must cope with folders that do not exist, as virtualdj_lists does.
  const auto dirs = deckshelf::virtualdj_list_dirs();
  ASSERT_GE(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], home.path() / "Library" / "Application Support" / "VirtualDJ");
  EXPECT_EQ(dirs[1], home.path() / "Documents" / "VirtualDJ");
}

}  // namespace
