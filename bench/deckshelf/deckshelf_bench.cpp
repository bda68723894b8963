// The DJ library readers on libraries of 20,000 tracks, built here under a
// temporary HOME: Serato's SQLite database, rekordbox's encrypted master.db
// (256,000 key-derivation rounds, as shipped) with its analysis catalogue and
// analysis files for one track in twenty, and a VirtualDJ database.xml.
//
// For each library: the time to load every record (median of the runs; for
// rekordbox this includes the copy into a private snapshot, key derivation,
// HMAC check and decryption of every page), the peak resident memory of a
// process that does one load (from a fresh child, so the libraries do not
// share a high-water mark), and a one-track lookup through the public
// query: every lookup reading the whole library again, then with reads kept
// while the library is unchanged.
//
// Targets: rekordbox load < 1.5 s, Serato and VirtualDJ < 1 s, a lookup
// once loaded < 1 ms.
//
// Usage: deckshelf [tracks] [runs]   (default 20000 5)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "connectors/deckshelf_queries.hpp"
#include "connectors/deckshelf_rekordbox.hpp"
#include "connectors/deckshelf_serato.hpp"
#include "connectors/deckshelf_virtualdj.hpp"
#include "testutil/anlz_fixtures.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Encrypts the fixture master.db and is exported as ZELTO_REKORDBOX_KEY in main. Both uses must
// stay the same string, or the rekordbox reader cannot open the database.
constexpr char kKey[] = "bench library key";
// Mixes Camelot codes with musical key names, so the readers meet both spellings.
const char* const kKeys[] = {"1A", "2A", "3A", "4A", "5A", "6A", "7A", "8A", "9A", "10A", "11A", "12A",
                             "Am", "Bbm", "C", "F#m", "Ebm", "G", "D", "E", "1B", "5B", "8B", "12B"};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes a copy, so the caller's samples keep their order. Needs at least one sample; for an even
// count it returns the upper of the two middle values, so of 2 samples the larger.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Quotes a string as an SQL literal by doubling each single quote: O'Neil becomes 'O''Neil'.
std::string sql_text(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Creates the parent folders first, because ofstream does not. The temporary stream is flushed and
// closed at the end of its statement, so the file can be read as soon as this returns.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct Track {
  std::string path;
  // Tempo times 100, so 12345 is 123.45 BPM. Each builder converts it to its library's own unit:
  // unchanged for rekordbox, BPM for Serato, seconds per beat for VirtualDJ.
  int bpm_hundredths;
  const char* key;
  long size;
  int seconds;
};

// The fixed seed gives the same artists, tempos, keys and sizes on every run of one build; only
// the temporary folder in the paths changes. The audio files themselves are not created.
std::vector<Track> tracks_of(std::size_t n, const fs::path& music) {
  std::mt19937 rng(20261216);
  std::vector<Track> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string artist = "Artist " + std::to_string(rng() % 2000);
    // The index i in the file name keeps every path unique even when artist and album repeat. The
    // draws span 70.00 to 179.99 BPM, 3,000,000 to 11,999,999 bytes and 120 to 519 seconds.
    out.push_back({(music / artist / ("Album " + std::to_string(rng() % 50)) /
                    ("Track " + std::to_string(i) + " - Title number " + std::to_string(rng() % 100000) + ".mp3"))
                       .string(),
                   static_cast<int>(7000 + rng() % 11000), kKeys[rng() % std::size(kKeys)],
                   static_cast<long>(3000000 + rng() % 9000000), static_cast<int>(120 + rng() % 400)});
  }
  return out;
}

// Collects all rows in one script between BEGIN and COMMIT. Without that transaction SQLite would
// commit each INSERT on its own, and building 20,000 rows would take far longer.
void build_serato(const std::vector<Track>& tracks, const fs::path& db) {
  std::string sql =
      "CREATE TABLE asset(id INTEGER PRIMARY KEY, file_name TEXT, file_path TEXT, portable_id TEXT, title TEXT,"
      " artist TEXT, bpm REAL, key TEXT, file_size INTEGER, location_id INTEGER, length_ms INTEGER, length_sec REAL);"
      "CREATE TABLE connection(location_id INTEGER, database_uri TEXT);BEGIN;";
  for (const auto& t : tracks) {
    // portable_id is the path without its leading slash. location_id is NULL in every row, which
    // matches the connection table being left empty.
    sql += "INSERT INTO asset(file_name, file_path, portable_id, title, artist, bpm, key, file_size, location_id,"
           " length_ms, length_sec) VALUES (" +
           sql_text(fs::path(t.path).filename().string()) + "," + sql_text(t.path) + "," + sql_text(t.path.substr(1)) +
           ",'A title','An artist'," + std::to_string(t.bpm_hundredths / 100.0) + "," + sql_text(t.key) + "," +
           std::to_string(t.size) + ",NULL," + std::to_string(t.seconds * 1000) + "," + std::to_string(t.seconds) + ");";
  }
  fs::create_directories(db.parent_path());
  library_fixtures::make_sqlite(db, sql + "COMMIT;");
}

void build_rekordbox(const std::vector<Track>& tracks, const fs::path& folder) {
  std::string sql =
      "CREATE TABLE DjmdKey(ID INTEGER PRIMARY KEY, ScaleName TEXT);"
      "CREATE TABLE DjmdContent(ID INTEGER PRIMARY KEY, FolderPath TEXT, FileNameL TEXT, Title TEXT, ArtistName TEXT,"
      " AlbumName TEXT, Commnt TEXT, BPM INTEGER, KeyID INTEGER, FileSize INTEGER, Length INTEGER, SampleRate INTEGER,"
      " BitRate INTEGER, AnalysisDataPath TEXT, UUID TEXT, created_at TEXT, updated_at TEXT);BEGIN;";
  // IDs start at 1, and the track rows below use 1 + i % 24, so every KeyID has a row here: track
  // 25 gets KeyID 2, which is "2A". The key thus follows the row number, not Track::key as in the
  // other two libraries.
  for (std::size_t k = 0; k < std::size(kKeys); ++k) {
    sql += "INSERT INTO DjmdKey VALUES (" + std::to_string(k + 1) + "," + sql_text(kKeys[k]) + ");";
  }
  std::string manage = "CREATE TABLE manage_tbl(ID INTEGER PRIMARY KEY, SongFilePath TEXT, AnalyzeFilePath TEXT);BEGIN;";
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    // One track in twenty has no tempo in the database, only in its analysis file.
    const bool from_file = i % 20 == 0;
    // Every track names an analysis file in both databases, but only those with from_file set get
    // one on disk; for the other nineteen in twenty the path leads nowhere.
    const std::string anlz = (folder / "share" / "PIONEER" / "USBANLZ" / (std::to_string(i) + ".DAT")).string();
    sql += "INSERT INTO DjmdContent(FolderPath, FileNameL, Title, ArtistName, AlbumName, Commnt, BPM, KeyID, FileSize,"
           " Length, SampleRate, BitRate, AnalysisDataPath, UUID, created_at, updated_at) VALUES (" +
           sql_text(t.path) + "," + sql_text(fs::path(t.path).filename().string()) +
           ",'A reasonably long track title','Some Artist Name','Some Album Title','a comment'," +
           (from_file ? std::string("0") : std::to_string(t.bpm_hundredths)) + "," +
           std::to_string(1 + (i % std::size(kKeys))) + "," + std::to_string(t.size) + "," + std::to_string(t.seconds) +
           ",44100,320," + sql_text(anlz) + ",'0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0','2026-01-01 10:00:00',"
           "'2026-01-01 10:00:00');";
    manage += "INSERT INTO manage_tbl(SongFilePath, AnalyzeFilePath) VALUES (" + sql_text(t.path) + "," + sql_text(anlz) + ");";
    if (from_file) {
      // The middle field of each beat entry carries the track's tempo in hundredths. With BPM
      // stored as 0 in the database, this is the one place the tempo can be found.
      write_file(anlz, anlz_fixtures::file({anlz_fixtures::pqtz(
                           {{1, static_cast<unsigned>(t.bpm_hundredths), 0}, {2, static_cast<unsigned>(t.bpm_hundredths), 500},
                            {3, static_cast<unsigned>(t.bpm_hundredths), 1000}})}));
    }
  }
  cipherdb::Settings s;  // the format's defaults: 256,000 rounds
  cipher_fixtures::write_database(folder / "master.db", sql + "COMMIT;", kKey, s);
  // The catalogue is plain SQLite; only master.db is encrypted.
  library_fixtures::make_sqlite(folder / "networkAnalyze6.db", manage + "COMMIT;");
}

// Bpm is written as seconds per beat: 12000 hundredths gives 6000 / 12000 = 0.5. AltBpm is twice
// that period, 1.0, which is half the tempo. Values go in without XML escaping, which works
// because the generated paths and keys hold no ampersand, angle bracket or double quote.
void build_virtualdj(const std::vector<Track>& tracks, const fs::path& db) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualDJ_Database Version=\"2024\">\n";
  for (const auto& t : tracks) {
    xml += " <Song FilePath=\"" + t.path + "\" FileSize=\"" + std::to_string(t.size) +
           "\">\n  <Tags Author=\"Some Artist Name\" Title=\"A reasonably long track title\" Genre=\"House\" Album=\"Album\""
           " Year=\"2020\" Bpm=\"" + std::to_string(6000.0 / t.bpm_hundredths) + "\" Key=\"" + t.key +
           "\" Flag=\"1\" />\n  <Infos SongLength=\"" + std::to_string(t.seconds) +
           ".5\" FirstSeen=\"1700000000\" FirstPlay=\"1700000000\" PlayCount=\"3\" Bitrate=\"320\" />\n"
           "  <Scan Version=\"801\" Bpm=\"" + std::to_string(6000.0 / t.bpm_hundredths) + "\" AltBpm=\"" +
           std::to_string(12000.0 / t.bpm_hundredths) + "\" Volume=\"1.1\" Key=\"" + t.key + "\" Flag=\"32768\" />\n"
           "  <Poi Pos=\"0.1\" Type=\"beatgrid\" />\n </Song>\n";
  }
  write_file(db, xml + "</VirtualDJ_Database>\n");
}

// Peak resident memory (kB) of a child process that runs `work` once.
long child_peak_kb(const std::function<void()>& work) {
  // The pipe carries one long from the child back to the parent.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  // The child leaves through _exit, which skips the flush of stdio buffers; otherwise table lines
  // still buffered in the parent at the fork would be printed twice.
  if (pid == 0) {
    ::close(fds[0]);
    // Must run before the status file is read. VmHWM is a high-water mark, so memory that the work
    // has already freed still counts.
    work();
    std::ifstream status("/proc/self/status");
    std::string line;
    long hwm = -1;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
    }
    (void)!::write(fds[1], &hwm, sizeof hwm);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now, so if the child dies before writing, the read
  // meets end of file instead of blocking and the result stays -1.
  long hwm = -1;
  (void)!::read(fds[0], &hwm, sizeof hwm);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return hwm;
}

// A forked child starts out with the parent's pages, so an empty job measures what is there before
// any load.
long baseline_peak_kb() {
  return child_peak_kb([] {});
}

struct Row {
  std::string name;
  std::size_t records;
  double load_s;
  long peak_kb;
  double target_s;
  std::string store_size;
};

}  // namespace

int main(int argc, char** argv) {
  // Needs at least 1 track, since the probe below is tracks[n / 2], and at least 1 run, since the
  // median needs a sample.
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // A writable array, because mkdtemp replaces the X characters in place.
  char templ[] = "/tmp/zelto-deckshelf-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  // The environment is set before any reader runs. The public queries receive only a track path,
  // so they depend on HOME to find the libraries; forked children inherit the same settings.
  const fs::path home = templ;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
  ::setenv("ZELTO_REKORDBOX_KEY", kKey, 1);
  fs::create_directories(home / "tmp");

  const auto tracks = tracks_of(n, home / "Music");
  // The loaders get these paths directly but the queries do not, so the fixtures must stay where
  // the queries look under HOME.
  const fs::path serato_db = home / "Library/Application Support/Serato/Library/master.sqlite";
  const fs::path rb_folder = home / "Library/Pioneer/rekordbox";
  const fs::path vdj_db = home / "Documents/VirtualDJ/database.xml";
  auto t0 = Clock::now();
  build_serato(tracks, serato_db);
  build_rekordbox(tracks, rb_folder);
  build_virtualdj(tracks, vdj_db);
  std::printf("fixtures: %zu tracks each, built in %.1f s under %s\n", n, seconds_since(t0), templ);
  // Decimal megabytes, unlike the peak memory column, which divides kB by 1024. file_size throws
  // if the file is missing, so this is called only after the fixtures are built.
  auto mb = [](const fs::path& p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(fs::file_size(p)) / 1e6);
    return std::string(buf);
  };

  struct Reader {
    std::string name;
    std::function<std::size_t()> load;
    double target_s;
    std::string size;
  };
  const std::vector<Reader> readers = {
      {"serato", [&] { return deckshelf::load_serato_records(serato_db).size(); }, 1.0, mb(serato_db)},
      {"rekordbox", [&] {
         return deckshelf::load_rekordbox_records(rb_folder / "master.db", rb_folder / "networkAnalyze6.db", "darwin").size();
       }, 1.5, mb(rb_folder / "master.db")},
      {"virtualdj", [&] { return deckshelf::load_virtualdj_records(vdj_db).size(); }, 1.0, mb(vdj_db)},
  };
  const long base_kb = baseline_peak_kb();
  std::printf("\nload of every record (median of %d runs), peak memory of one load in a fresh process\n", runs);
  std::printf("%-10s %8s %10s %10s %12s %14s %8s\n", "library", "records", "store", "load s", "target s", "peak MB (+base)", "result");
  for (const auto& r : readers) {
    std::vector<double> times;
    std::size_t count = 0;
    for (int i = 0; i < runs; ++i) {
      auto t = Clock::now();
      count = r.load();
      times.push_back(seconds_since(t));
    }
    // One more load, outside the timed runs. The table shows the peak less the baseline, with the
    // baseline in brackets: 153600 kB over 51200 kB prints as 100.0 (+50.0).
    const long peak = child_peak_kb([&] { r.load(); });
    const double load = median(times);
    std::printf("%-10s %8zu %10s %10.3f %12.1f %8.1f (+%.1f) %8s\n", r.name.c_str(), count, r.size.c_str(), load,
                r.target_s, (peak - base_kb) / 1024.0, base_kb / 1024.0, load < r.target_s ? "met" : "MISSED");
  }

  // One-track lookups through the public queries.
  const std::string probe_track = tracks[n / 2].path;
  struct Query {
    std::string name;
    std::function<deckshelf::LibraryResult()> run;
  };
  const std::vector<Query> queries = {
      {"serato", [&] { return deckshelf::_query_serato_library(probe_track); }},
      {"rekordbox", [&] { return deckshelf::_query_rekordbox_library(probe_track); }},
      {"virtualdj", [&] { return deckshelf::_query_virtualdj_library(probe_track); }},
  };
  std::printf("\none-track lookup (ms): every lookup reads the library | reads kept: first lookup, then median of 1000\n");
  std::printf("%-10s %14s %14s %16s %8s\n", "library", "unkept", "kept first", "kept, loaded", "result");
  for (const auto& q : queries) {
    std::vector<double> unkept;
    {
      // The inner block ends this setting before the one that keeps reads is created.
      deckshelf::ScopedQueryMemo off(false);
      // Half the runs, as each lookup reads the whole library: 5 runs give 2 lookups, and 1 run
      // still gives 1.
      for (int i = 0; i < std::max(1, runs / 2); ++i) {
        auto t = Clock::now();
        auto r = q.run();
        unkept.push_back(seconds_since(t) * 1e3);
        // Shows that a lookup missed its track, in which case its time does not stand for a
        // successful match.
        if (!r.bpm) std::printf("  (%s: no tempo found for the probe track)\n", q.name.c_str());
      }
    }
    deckshelf::ScopedQueryMemo on(true);
    auto t = Clock::now();
    // Timed apart, because this call pays for the read that the 1,000 lookups after it reuse.
    q.run();
    const double first = seconds_since(t) * 1e3;
    std::vector<double> kept;
    for (int i = 0; i < 1000; ++i) {
      auto ti = Clock::now();
      q.run();
      kept.push_back(seconds_since(ti) * 1e3);
    }
    const double warm = median(kept);
    std::printf("%-10s %14.1f %14.1f %16.3f %8s\n", q.name.c_str(), median(unkept), first, warm, warm < 1.0 ? "met" : "MISSED");
  }
  // The error code overload keeps a failed clean-up from throwing. The exit status is 0 even when
  // a target is missed; the result columns alone tell.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
