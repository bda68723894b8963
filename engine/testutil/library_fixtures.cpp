/*
 * Builds throwaway SQLite databases for the library readers' tests and watches a library folder
 * for side effects. A Serato fixture is first assembled as one SQL string and then handed to the
 * general database builder, so both kinds are created and fail in the same way. The guard scans
 * the folder once when constructed and again at each check, and compares the two maps. It must
 * therefore be made after the fixtures are written and before the reader runs.
 */
#include "testutil/library_fixtures.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace library_fixtures {

namespace fs = std::filesystem;

// The error code swallows the failure when there is no old file to remove. The journal mode is set
// ahead of the caller's SQL, and any SQL error throws, so a test can't go on with a half-filled
// database.
void make_sqlite(const fs::path& db, const std::string& sql) {
  std::error_code ec;
  fs::remove(db, ec);
  sqlite3* raw = nullptr;
  if (sqlite3_open(db.c_str(), &raw) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and that handle still has to be
    // closed.
    sqlite3_close(raw);
    throw std::runtime_error("cannot create fixture database " + db.string());
  }
  char* err = nullptr;
  int rc = sqlite3_exec(raw, ("PRAGMA journal_mode=DELETE;" + sql).c_str(), nullptr, nullptr, &err);
  // The message is copied before sqlite3_free releases SQLite's buffer.
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("fixture SQL failed: " + msg);
}

namespace {

// SQLite's text of some bytes, whatever they are.
std::string sql_text(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Hex digits need no quoting, so quotes, NULs and invalid UTF-8 get through unchanged: the bytes
  // A' become CAST(X'4127' AS TEXT).
  std::string out = "CAST(X'";
  for (const char c : bytes) {
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out + "' AS TEXT)";
}

}  // namespace

void make_serato_library(const fs::path& db, const std::vector<SeratoCrate>& crates) {
  std::string sql = std::string(kSeratoTables) +
                    "INSERT INTO space VALUES (1, 'Serato Library');"
                    "INSERT INTO container VALUES (1, NULL, 'root', 0, 0, 1);";
  // The asset counter runs on across crates, keeping primary keys unique: crates of two and one
  // files get assets 1, 2 and 3. A path listed in two crates gets two asset rows.
  int asset = 0;
  for (std::size_t c = 0; c < crates.size(); ++c) {
    // Crate ids start at 10, clear of the root container's id 1, and the location_container row
    // reuses the same id.
    const std::string id = std::to_string(10 + c);
    sql += "INSERT INTO container VALUES (" + id + ", 1, " + sql_text(crates[c].name) + ", 1, " + std::to_string(c + 1) +
           ", 1);INSERT INTO location_container VALUES (" + id + ", " + id + ");";
    for (std::size_t f = 0; f < crates[c].files.size(); ++f) {
      const std::string a = std::to_string(++asset);
      sql += "INSERT INTO asset VALUES (" + a + ", NULL, " + sql_text(crates[c].files[f]) + ", NULL);"
             "INSERT INTO container_asset VALUES (" + a + ", " + a + ", " + id + ", " + std::to_string(f + 1) + ");";
    }
  }
  make_sqlite(db, sql);
}

// files_ is scanned from root_, which works because root_ is declared first in the class and so is
// initialised first.
LibraryGuard::LibraryGuard(fs::path root) : root_(std::move(root)), files_(scan(root_)) {}

std::map<std::string, std::string> LibraryGuard::scan(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Links are tested first because is_regular_file and is_directory follow them. Only the link's
    // target path is recorded.
    if (it->is_symlink(ec)) {
      out[p.string()] = "link:" + fs::read_symlink(p, ec).string();
    } else if (it->is_regular_file(ec)) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[p.string()] = ss.str();
    } else if (it->is_directory(ec)) {
      // The trailing slash gives folders a key of their own, so a folder replaced by a file shows
      // up as one removal and one creation.
      out[p.string() + "/"] = "dir";
    }
  }
  return out;
}

void LibraryGuard::expect_unchanged() const {
  auto now = scan(root_);
  for (const auto& [path, bytes] : files_) {
    auto it = now.find(path);
    if (it == now.end()) ADD_FAILURE() << "library file removed: " << path;
    else if (it->second != bytes) ADD_FAILURE() << "library file changed: " << path;
  }
  for (const auto& [path, bytes] : now) {
    if (!files_.count(path)) ADD_FAILURE() << "file created in the library: " << path;
  }
}

int count_entries_with_prefix(const fs::path& dir, const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // rfind starting at position 0 can match only at the beginning of the name. Entries of any
    // kind count, and a folder that can't be opened gives 0.
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace library_fixtures
