// A DJ library found damaged, exported into through the real engine: both
// writers answer it as damaged ("library_damaged", with its text), never as
// a library they do not support, before anything is written or backed up.
// The damage is of two kinds: a page that no longer reads (a malformed or,
// encrypted, a page that fails its check), and an index that no longer
// matches its table, which every page reads past and only the integrity
// check finds.
#include <sqlite3.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"
#include "testutil/sqlcipher_client.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/rekordbox_listwright.hpp"

namespace {

namespace fs = std::filesystem;
using audio_fixtures::TempDir;
using json = nlohmann::json;

// How the engine runs here: the library's key given, its rounds few.
subprocess::Options engine_options(const fs::path& home) {
  subprocess::Options o;
  o.timeout = std::chrono::seconds(120);
  o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.string(),
                                   std::string(cipherdb::kKeyEnv) + "=" + rekordbox_library_fixtures::kTestPassphrase,
                                   std::string(cipherdb::kKdfIterationsEnv) + "=2",
                                   "ASAN_OPTIONS=verify_asan_link_order=0"};
  return o;
}

// The export of one track into the library below `home`, through the engine.
json export_into_damaged(const fs::path& home, const std::string& format) {
  const fs::path data = home.parent_path() / "set.json";
  std::ofstream(data) << json::array({{{"path", djay_library_fixtures::track_path(1)},
                                       {"title", "t"},
                                       {"bpm", 124.0},
                                       {"camelot", "8A"},
                                       {"energy", 6}}})
                             .dump();
  const subprocess::Options o = engine_options(home);
  const auto r = subprocess::run(
      {ZELTO_CLI_PROGRAM, "export", "--data", data.string(), "--format", format, "--name", "Set", "--folder", "/"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out.empty() ? std::string("null") : r.out, nullptr, false);
}

// The connector status of `brand` read by the engine (the readers' view).
json status_of_damaged(const fs::path& home, const std::string& brand) {
  const fs::path request = home.parent_path() / "request.json";
  std::ofstream(request) << json{{"schema", "zelto.connector-status-request@1"}, {"brands", {brand}}}.dump();
  const subprocess::Options o = engine_options(home);
  const auto r = subprocess::run({ZELTO_CLI_PROGRAM, "connector-status", "--request-file", request.string()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto line = r.out.substr(0, r.out.find('\n'));
  return json::parse(line.empty() ? std::string("null") : line, nullptr, false).value("status", json());
}

// Every byte of every file of a folder.
std::map<std::string, std::string> damaged_folder_bytes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = djay_library_fixtures::file_bytes(e.path());
  return out;
}

// The page at which a table's tree starts, and that page's bytes broken.
void break_page(const fs::path& db, int root, std::size_t page_size, bool whole_header) {
  std::string bytes = djay_library_fixtures::file_bytes(db);
  const std::size_t at = static_cast<std::size_t>(root - 1) * page_size;
  ASSERT_LT(at + page_size, bytes.size() + 1);
  if (whole_header) {
    for (std::size_t i = 0; i < 12; ++i) bytes[at + i] = '\xff';  // no b-tree page type
  } else {
    bytes[at + page_size / 3] ^= 0x5a;  // the page's cipher text: its check fails
  }
  audio_fixtures::write_file(db, bytes);
}

int plain_root(const fs::path& db, const std::string& table) {
  sqlite3* c = nullptr;
  sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, ("SELECT rootpage FROM sqlite_master WHERE name='" + table + "'").c_str(), -1, &st, nullptr);
  const int root = st && sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : 0;
  sqlite3_finalize(st);
  sqlite3_close(c);
  return root;
}

TEST(DamagedLibrary, BothWritersAnswerADamagedLibraryAsDamagedWithNothingChanged) {
  namespace rfx = rekordbox_library_fixtures;
  rfx::ScopedKey key;
  const std::string rekordbox = "Library/Pioneer/rekordbox", djay = "Music/djay/djay Media Library.djayMediaLibrary";
  const struct {
    const char* what;
    bool encrypted;
    bool page;  // the readers read the damaged page
    std::function<void(const fs::path& db)> damage;
  } rows[] = {
      {"rekordbox, a page that fails its check", true, true,
       [](const fs::path& db) {
         sqlcipher_client::Client c(db, rfx::kTestPassphrase, rfx::settings());
         const auto root = c.rows("SELECT rootpage FROM sqlite_master WHERE name='djmdContent'");
         c.close();
         ASSERT_EQ(root.size(), 1u);
         break_page(db, std::stoi(root[0][0]), 4096, false);
       }},
      {"rekordbox, an index that no longer matches its table", true, false, rfx::break_an_index},
      {"djay Pro, a page that no longer reads", false, true,
       [](const fs::path& db) { break_page(db, plain_root(db, "database2"), 4096, true); }},
      {"djay Pro, an index that no longer matches its table", false, false,
       [](const fs::path& db) {
         djay_library_fixtures::exec(db,
                                     "PRAGMA writable_schema=ON;"
                                     "UPDATE sqlite_master SET sql='CREATE UNIQUE INDEX true_primary_key ON database2 "
                                     "(key, collection)' WHERE name='true_primary_key';"
                                     "PRAGMA writable_schema=OFF;");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const fs::path home = dir.file("home");
    const fs::path lib = home / (row.encrypted ? rekordbox : djay);
    const fs::path db = row.encrypted ? rfx::make_library(lib, 4) : djay_library_fixtures::make_library(lib, 4).db;
    row.damage(db);
    const auto before = damaged_folder_bytes(lib);
    const json answer = export_into_damaged(home, row.encrypted ? "rekordbox-playlist" : "djay-playlist");
    EXPECT_EQ(answer.value("code", ""), "library_damaged") << answer.dump();
    // No backup was ever made: the answer says so, and where it looked.
    const fs::path backups = lib.parent_path() / (row.encrypted ? "zelto-rekordbox-backups" : "zelto-backups");
    EXPECT_EQ(answer.value("error", ""),
              row.encrypted ? "La biblioteca de Rekordbox está dañada: su base de datos (master.db) no pasa la "
                              "comprobación de integridad; no se modificó nada. No hay ninguna copia de seguridad de "
                              "la biblioteca en \"" + backups.string() + "\": restaura una copia que tengas de ella o "
                              "exporta el set como archivo .m3u8."
                            : "La biblioteca de djay Pro está dañada: su base de datos o su índice de búsqueda no pasa "
                              "la comprobación de integridad. No se modificó nada ni se hizo una copia de seguridad. No "
                              "hay ninguna copia de seguridad de la biblioteca en \"" + backups.string() + "\": "
                              "restaura una copia que tengas de ella o exporta el set como crate.");
    EXPECT_TRUE(damaged_folder_bytes(lib) == before) << "the library as it was";
    if (row.page) {
      // The readers that meet the damaged page say so too.
      const json status = status_of_damaged(home, row.encrypted ? "rekordbox" : "djay");
      EXPECT_EQ(status.value("code", ""), "malformed") << status.dump();
      EXPECT_TRUE(damaged_folder_bytes(lib) == before) << "the library as it was";
    }
    EXPECT_FALSE(fs::exists(backups)) << "no backup of a damaged library";
  }
}

}  // namespace
