// The playlist importers of Serato, djay Pro and rekordbox on libraries built
// here, each of the same number of playlist rows in four shapes:
//   plain      one folder "Sets" holding every other playlist;
//   wide       the same under a folder whose name is 20,000 letters long;
//   deep       every playlist inside the one before it;
//   deep-long  the same with names of 200 letters.
// (rekordbox's rows are written deepest first, so that the listed playlists
// are the deepest ones.) Each read runs in a process of its own (this
// program, started again with --read), which lists the library and writes
// its answer's JSON as the engine does; its wall time and peak resident
// memory are reported, and their ratio to the plain shape of the same brand.
// The aim: a ratio near 1 whatever the shape.
//
// Usage: playlist_shapes [rows]   (default 20000)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connectors/deckshelf_playlists.hpp"
#include "testutil/cipher_fixtures.hpp"
#include "testutil/library_fixtures.hpp"
#include "testutil/djay_fixtures.hpp"
#include "testutil/library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace df = djay_fixtures;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "bench shapes key";
const char* const kShapes[] = {"plain", "wide", "deep", "deep-long"};

std::string name_of(const std::string& shape, int i) {
  if (shape == "deep-long") return std::string(200 - std::to_string(i).size(), 'n') + std::to_string(i);
  return "List " + std::to_string(i);
}
std::string folder_name(const std::string& shape) { return shape == "wide" ? std::string(20000, 'w') : "Sets"; }
bool deep(const std::string& shape) { return shape.rfind("deep", 0) == 0; }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

void make_serato(const fs::path& db, const std::string& shape, int rows) {
  std::string sql = std::string(library_fixtures::kSeratoTables) + "BEGIN;"
      "INSERT INTO space VALUES (1, 'Serato Library');INSERT INTO container VALUES (1, NULL, 'root', 0, 0, 1);";
  // Crate 2 is the folder (or the top of the chain); crates 3.. the others.
  sql += "INSERT INTO container VALUES (2, 1, " + quoted(deep(shape) ? name_of(shape, 0) : folder_name(shape)) +
         ", 1, 0, 1);";
  for (int i = 1; i < rows; ++i) {
    const int parent = deep(shape) ? i + 1 : 2;
    sql += "INSERT INTO container VALUES (" + std::to_string(i + 2) + ", " + std::to_string(parent) + ", " +
           quoted(name_of(shape, i)) + ", 1, " + std::to_string(i) + ", 1);";
  }
  fs::create_directories(db.parent_path());
  library_fixtures::make_sqlite(db, sql + "COMMIT;");
}

void make_djay(const fs::path& db, const std::string& shape, int rows) {
  fs::create_directories(db.parent_path());
  df::Library lib(db);
  const std::string root = deckshelf::_DJAY_ROOT_PLAYLIST;
  auto key = [](int i) { return "pl" + std::to_string(i); };
  // Every playlist holds one item (with no record: an entry without a file).
  auto item = [](int i) { return std::vector<std::string>{"it" + std::to_string(i)}; };
  lib.add("mediaItemPlaylists", root, df::playlist(root, std::nullopt, "", {key(0)}, {}));
  if (deep(shape)) {
    for (int i = 0; i < rows; ++i) {
      const std::vector<std::string> children = i + 1 < rows ? std::vector<std::string>{key(i + 1)}
                                                             : std::vector<std::string>{};
      lib.add("mediaItemPlaylists", key(i),
              df::playlist(key(i), i == 0 ? root : key(i - 1), name_of(shape, i), children, item(i)));
    }
    return;
  }
  std::vector<std::string> children;
  for (int i = 1; i < rows; ++i) children.push_back(key(i));
  lib.add("mediaItemPlaylists", key(0), df::playlist(key(0), root, folder_name(shape), children, {}));
  for (int i = 1; i < rows; ++i) {
    lib.add("mediaItemPlaylists", key(i), df::playlist(key(i), key(0), name_of(shape, i), {}, item(i)));
  }
}

void make_rekordbox(const fs::path& db, const std::string& shape, int rows) {
  std::string sql =
      "CREATE TABLE DjmdPlaylist(ID TEXT, ParentID TEXT, Name TEXT, Attribute INTEGER, rb_local_deleted INTEGER);"
      "CREATE TABLE DjmdSongPlaylist(ID TEXT, PlaylistID TEXT, ContentID TEXT, TrackNo INTEGER, rb_local_deleted "
      "INTEGER);CREATE TABLE DjmdContent(ID TEXT, FolderPath TEXT);BEGIN;";
  if (deep(shape)) {
    for (int i = rows - 1; i >= 0; --i) {
      sql += "INSERT INTO DjmdPlaylist VALUES ('" + std::to_string(i) + "', " +
             quoted(i == 0 ? "root" : std::to_string(i - 1)) + ", " + quoted(name_of(shape, i)) + ", 0, 0);";
    }
  } else {
    sql += "INSERT INTO DjmdPlaylist VALUES ('f', 'root', " + quoted(folder_name(shape)) + ", 1, 0);";
    for (int i = 1; i < rows; ++i) {
      sql += "INSERT INTO DjmdPlaylist VALUES ('" + std::to_string(i) + "', 'f', " + quoted(name_of(shape, i)) +
             ", 0, 0);";
    }
  }
  cipherdb::Settings settings;
  settings.kdf_iterations = 2;  // the walk is measured, not the key derivation
  cipher_fixtures::write_database(db, sql + "COMMIT;", kKey, settings);
}

int read_one(const std::string& brand, const fs::path& library) {
  std::vector<deckshelf::PlaylistRecord> records;
  if (brand == "serato") records = deckshelf::serato_playlists(library);
  else if (brand == "djay") records = deckshelf::djay_playlists(library);
  else records = deckshelf::rekordbox_playlists(library);
  const std::string answer = deckshelf::to_json(records).dump();
  std::printf("%zu %zu\n", records.size(), answer.size());
  return 0;
}

struct Measure {
  double seconds = 0;
  double peak_mb = 0;
  std::string out;
};

Measure measure(const char* self, const std::string& brand, const fs::path& library) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) std::exit(1);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDOUT_FILENO);
    ::close(pipefd[0]);
    ::execl(self, self, "--read", brand.c_str(), library.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(pipefd[1]);
  Measure m;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) m.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m.out = "failed";
  while (!m.out.empty() && m.out.back() == '\n') m.out.pop_back();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--read") {
    ::setenv("ZELTO_REKORDBOX_KEY", kKey, 1);
    ::setenv("ZELTO_REKORDBOX_KDF_ITER", "2", 1);
    return read_one(argv[2], argv[3]);
  }
  const int rows = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20000;
  char templ[] = "/tmp/zelto-playlist-shapes-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const fs::path root = templ;
  ::setenv("TMPDIR", root.c_str(), 1);  // the rekordbox reader's snapshots
  std::printf("%d playlist rows per library; each read in a process of its own\n", rows);
  std::printf("%-10s %-10s %9s %9s %8s %8s  %s\n", "brand", "shape", "time s", "peak MB", "time x", "memory x",
              "listed, answer bytes");
  for (const char* brand : {"serato", "djay", "rekordbox"}) {
    Measure plain;
    for (const char* shape : kShapes) {
      const fs::path lib = root / brand / shape / (std::string(brand) == "serato" ? "master.sqlite"
                                                   : std::string(brand) == "djay" ? "MediaLibrary.db"
                                                                                  : "master.db");
      if (std::string(brand) == "serato") make_serato(lib, shape, rows);
      else if (std::string(brand) == "djay") make_djay(lib, shape, rows);
      else make_rekordbox(lib, shape, rows);
      const Measure m = measure(argv[0], brand, lib);
      if (std::string(shape) == "plain") plain = m;
      std::printf("%-10s %-10s %9.3f %9.1f %8.2f %8.2f  %s\n", brand, shape, m.seconds, m.peak_mb,
                  m.seconds / plain.seconds, m.peak_mb / plain.peak_mb, m.out.c_str());
      std::fflush(stdout);
      std::error_code ec;
      fs::remove_all(lib.parent_path(), ec);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
