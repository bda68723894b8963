#include "writers/djay_listwright.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "connectors/cipherdb.hpp"
#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf.hpp"
#include "connectors/djay_vault.hpp"
#include "core/held_files.hpp"
#include "core/platform.hpp"
#include "core/textfmt.hpp"
#include "writers/library_lock.hpp"
#include "writers/listwright_backup.hpp"
#include "writers/listwright_sql.hpp"
#include "core/rollback_journal.hpp"

namespace djay_listwright {

using deckbridge::ConnectorProbeFailure;
using deckbridge::StoreSqliteError;
using json = nlohmann::ordered_json;

// ---- Errors, request, result ------------------------------------------------------------

namespace {

// How the DJ puts a backup back by hand ("{files}", "{library}", "{backup}"
// as "restore_failed" fills them), after a clause that leads to it.
constexpr const char* kCopyBack =
    "cierra djay Pro y todos los programas que usen su biblioteca; después, sin abrir djay Pro, copia los archivos "
    "de la biblioteca que guarda la copia de seguridad ({files}), también los vacíos (sustituyen a los de la "
    "biblioteca), en \"{library}\": {backup}";

// What "library_damaged" says of the library, before what to do about it.
constexpr const char* kDamaged =
    "La biblioteca de djay Pro está dañada: su base de datos o su índice de búsqueda no pasa la comprobación de "
    "integridad. No se modificó nada ni se hizo una copia de seguridad.";

}  // namespace

const std::vector<std::pair<std::string, std::string>>& messages() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"djay_running", "Cierra djay Pro para guardar la lista en su biblioteca."},
      {"djay_check_failed", "No se pudo comprobar si djay Pro está abierto. Ciérralo y vuelve a intentarlo."},
      {"no_known_tracks",
       "Ninguna canción del set está en la biblioteca de djay Pro. Añádelas a djay Pro y vuelve a exportar."},
      {"unsupported_schema",
       "Esta versión de la biblioteca de djay Pro no es compatible; no se modificó nada. Exporta el set como crate."},
      // Said of every program that has the library open or is changing it
      // (djay Pro itself or any other), and of a library that could not be
      // opened.
      {"library_busy",
       "Otro programa tiene abierta la biblioteca de djay Pro o la está cambiando, o no se pudo abrir; no se modificó "
       "nada. Cierra djay Pro y cualquier otro programa que la use, y vuelve a intentarlo."},
      // {cause}: what failed, in the DJ's words (listwright_backup::failure_cause).
      {"backup_failed",
       "No se pudo hacer la copia de seguridad de la biblioteca de djay Pro: {cause}; no se modificó nada."},
      {"verify_failed", "djay Pro no aceptaría la lista; se restauró la copia de seguridad de su biblioteca."},
      // Also after a put-back refused because a program had the library
      // open: every one of them is closed before the files are copied back.
      // Every file of the backup goes back, the empty ones too: a library in
      // write-ahead-log mode gets an empty log in place of its own, which
      // would otherwise replay the write over the copied database.
      // Only the library's own files: never the backup's bookkeeping.
      {"restore_failed",
       "No se pudo restaurar la biblioteca de djay Pro. Cierra djay Pro y todos los programas que usen su "
       "biblioteca; después, sin abrir djay Pro, copia los archivos de la biblioteca que guarda la copia de "
       "seguridad ({files}), también los vacíos (sustituyen a los de la biblioteca), en \"{library}\": {backup}"},
      {"invalid_request", "La lista no tiene un nombre o canciones válidos."},
      {"export_in_progress",
       "Otra exportación está guardando una lista en esta biblioteca de djay Pro. Espera a que termine y vuelve a "
       "intentarlo."},
      // The write flow says instead which backup to copy back, or that there
      // is none (_damaged_texts); this text stays where that cannot be told.
      {"library_damaged",
       std::string(kDamaged) + " Restaura una copia de seguridad de la biblioteca o exporta el set como crate."},
      // A rollback journal of a write cut off in the middle that cannot be
      // finished safely here (_recover_journal).
      {"journal_not_recovered",
       "La biblioteca de djay Pro tiene un guardado que quedó a medias (el archivo \"MediaLibrary.db-journal\" junto "
       "a ella) y no se pudo completar con seguridad; no se modificó nada. Abre djay Pro para que termine de "
       "recuperarla, ciérralo y vuelve a exportar."},
      // Something that is not a file at a name beside the library that the
      // writer or SQLite opens (_unusable_file): no retry helps.
      {"unusable_file",
       "No se puede guardar la lista en la biblioteca de djay Pro: junto a ella, \"{file}\" es {what}, no un "
       "archivo. No se modificó nada. Apártalo de la carpeta de la biblioteca y vuelve a exportar."},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& _damaged_texts() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      // As "restore_failed" says it: the backup's library files, and where.
      {"backup",
       std::string(kDamaged) +
           " Exporta el set como crate, o devuelve a la biblioteca su copia de seguridad más reciente, que la guarda "
           "como estaba antes de la última exportación que la cambió: " + kCopyBack},
      {"no_backup",
       std::string(kDamaged) +
           " No hay ninguna copia de seguridad de la biblioteca en \"{backups}\": restaura una copia que tengas de "
           "ella o exporta el set como crate."},
  };
  return table;
}

std::string _format_message(const std::vector<std::pair<std::string, std::string>>& table, const std::string& code,
                            const std::map<std::string, std::string>& details) {
  for (const auto& [c, text] : table) {
    if (c != code) continue;
    std::string out = text;
    for (const char* key : {"library", "backup", "backups", "files", "file", "what", "cause"}) {
      const std::string ph = std::string("{") + key + "}";
      const auto at = out.find(ph);
      if (at == std::string::npos) continue;
      auto it = details.find(key);
      if (it == details.end()) throw std::invalid_argument("message detail missing: " + std::string(key));
      out.replace(at, ph.size(), it->second);
    }
    return out;
  }
  throw std::invalid_argument("unknown writer error code: " + code);
}

DjayPlaylistError::DjayPlaylistError(const std::string& code, std::exception_ptr cause,
                                     const std::map<std::string, std::string>& details)
    : exports::ValueError(_format_message(messages(), code, details), code, std::move(cause)) {}

DjayPlaylistError::DjayPlaylistError(const DjayPlaylistError& error, std::string text)
    : exports::ValueError(std::move(text), error.public_code(), error.cause()) {}

std::string _after_recovery(const std::string& text, const std::string& journal, const fs::path& found) {
  return _saying_also(text, "se terminó el guardado que había quedado a medias en la biblioteca (el archivo \"" +
                                journal + "\"), y la biblioteca tal como estaba quedó en la copia de seguridad \"" +
                                found.string() + "\"");
}

std::string _saying_also(const std::string& text, const std::string& what) {
  for (const auto& [claim, instead] :
       {std::pair<std::string, std::string>{"No se modificó nada ni se hizo una copia de seguridad", "Solo " + what},
        std::pair<std::string, std::string>{"no se modificó nada", "solo " + what},
        std::pair<std::string, std::string>{"No se modificó nada", "Solo " + what}}) {
    const auto at = text.find(claim);
    if (at != std::string::npos) return text.substr(0, at) + instead + text.substr(at + claim.size());
  }
  return text + " Antes " + what + ".";
}

std::optional<UnusableFile> _unusable_file(std::exception_ptr error, const fs::path& db) {
  const auto file = deckshelf::_not_regular_file(error);
  if (!file) return std::nullopt;
  UnusableFile out;
  out.database = file->path1() == db;
  const char* what = "un archivo especial";
  switch (file->kind()) {
    case held_files::Kind::fifo: what = "una tubería con nombre (FIFO)"; break;
    case held_files::Kind::folder: what = "una carpeta"; break;
    case held_files::Kind::device: what = "un dispositivo"; break;
    case held_files::Kind::socket: what = "un socket"; break;
    case held_files::Kind::link: what = "un enlace"; break;
    case held_files::Kind::other: break;
  }
  out.details = {{"file", file->path1().string()}, {"what", what}};
  return out;
}

bool _request_ok(const std::string& playlist_name, const std::vector<std::string>& track_paths) {
  if (textfmt::strip(playlist_name).empty()) return false;
  if (textfmt::codepoint_count(playlist_name) > kMaxNameChars) return false;
  for (unsigned char ch : playlist_name)
    if (ch < 0x20 || ch == 0x7f) return false;
  if (track_paths.empty() || track_paths.size() > kMaxTracks) return false;
  for (const auto& p : track_paths)
    if (p.empty()) return false;
  return true;
}

std::vector<std::string> _check_request(const std::string& playlist_name, const std::vector<std::string>& track_paths) {
  std::vector<std::string> paths = track_paths;
  if (!_request_ok(playlist_name, paths)) throw DjayPlaylistError("invalid_request");
  return paths;
}

json WriteResult::to_json() const {
  json out = json::object();
  out["name"] = name;
  out["playlist_key"] = playlist_key;
  out["tracks_written"] = tracks_written;
  out["tracks_skipped"] = tracks_skipped;
  out["backup_dir"] = backup_dir;
  out["verified"] = verified;
  if (!journal_backup_dir.empty()) out["journal_backup_dir"] = journal_backup_dir;
  if (!warnings.empty()) out["warnings"] = warnings;
  return out;
}

// ---- Running check ----------------------------------------------------------------------

bool _process_running(std::string_view platform_name, const Runner& run, const std::string& windows_image,
                      const std::vector<std::string>& mac_names) {
  const std::string p = platform_name.empty() ? platform::current() : std::string(platform_name);
  const Runner runner = run ? run : [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    subprocess::Options o;
    o.timeout = timeout;
    return subprocess::run(argv, o);
  };
  auto call = [&](const std::vector<std::string>& argv) {
    subprocess::Result r = runner(argv, std::chrono::duration_cast<std::chrono::milliseconds>(kCheckTimeout));
    if (r.timed_out) throw RunningCheckError(argv[0] + " timed out");
    return r;
  };
  if (p == "win32") {
    auto r = call({"tasklist", "/FI", "IMAGENAME eq " + windows_image, "/FO", "CSV", "/NH"});
    if (r.exit_code != 0) throw RunningCheckError("tasklist failed");
    // Invalid UTF-8 cannot form the quoted ASCII name, so a byte-wise search
    // after lower-casing gives the same answer as decoding with replacement.
    std::string out = r.out;
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string image = windows_image;
    for (char& ch : image) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out.find("\"" + image + "\"") != std::string::npos;
  }
  if (p == "darwin") {
    for (const auto& name : mac_names) {
      auto r = call({"pgrep", "-x", name});
      if (r.exit_code == 0) return true;
      if (r.exit_code != 1) throw RunningCheckError("pgrep failed");
    }
    return false;
  }
  throw RunningCheckError("unsupported platform " + p);
}

bool djay_is_running(std::string_view platform_name, const Runner& run) {
  return _process_running(platform_name, run, "djayApp.exe", {"djay Pro", "djay Pro AI", "djay"});
}

void _require_closed(const Detector& is_djay_running) {
  std::optional<bool> answer;
  try {
    answer = is_djay_running();
  } catch (...) {
    throw DjayPlaylistError("djay_check_failed", std::current_exception());
  }
  if (answer == true) throw DjayPlaylistError("djay_running");
  if (answer != false) throw DjayPlaylistError("djay_check_failed");
}

// ---- The library reader's view of a record ------------------------------------------------

namespace {

json plain(const djay_vault::ArchiveValue& v);

json plain_object(const djay_vault::ArchiveObject& o) {
  json out = json::object();
  for (const auto& [k, v] : o.entries) out[k] = plain(v);
  return out;
}

json plain(const djay_vault::ArchiveValue& v) {
  if (const auto* t = v.text()) return *t;
  if (const auto* d = v.number()) return *d;
  if (const auto* l = v.list()) {
    json out = json::array();
    for (const auto& e : *l) out.push_back(plain(e));
    return out;
  }
  return plain_object(*v.object());
}

}  // namespace

json _read_record(std::string_view blob, const std::string& expected_class) {
  return plain_object(djay_vault::read_djay_archive(blob, expected_class));
}

std::optional<std::string> _file_path(const json& uri) {
  if (!uri.is_string()) return std::nullopt;
  return djay_vault::_file_path(uri.get_ref<const std::string&>());
}

// ---- Backups ------------------------------------------------------------------------------

std::string _sha256(const fs::path& path) { return listwright_backup::sha256(path); }
bool _is_plain_dir(const fs::path& path) { return listwright_backup::is_plain_dir(path); }

namespace {
fs::path with_suffix(const fs::path& db, const char* suffix) {
  fs::path p = db;
  p += suffix;
  return p;
}
}  // namespace

namespace {

// One backup of the library into a new backup folder, `fill` making
// its copies (and their digests); a disk that refuses it is said as such,
// any other failure is "backup_failed".
Backup make_library_backup(const fs::path& backup_root, const Clock& now,
                           const std::function<void(const fs::path& dir, Hashes& hashes)>& fill) {
  Backup out;
  try {
    out.dir = listwright_backup::make_backup(backup_root, now ? now : listwright_backup::Clock(listwright_backup::local_now),
                                             [&](const fs::path& dir) { fill(dir, out.hashes); });
  } catch (const DjayPlaylistError&) {
    throw;
  } catch (const held_files::ReadFailure& e) {
    // A read the disk failed, of the library or of a copy: the disk's failure.
    throw exports::read_failure_in("No se pudo hacer la copia de seguridad de la biblioteca de djay Pro", e.path1());
  } catch (const fs::filesystem_error& e) {
    // A full or read-only disk, or no permission, is said as such.
    if (const int err = listwright_backup::refused_by_disk(e, backup_root))
      throw listwright_backup::refused_backup(err, "la biblioteca de djay Pro", backup_root);
    throw DjayPlaylistError("backup_failed", std::current_exception(),
                            {{"cause", listwright_backup::failure_cause(std::current_exception(), backup_root)}});
  } catch (const std::exception&) {
    throw DjayPlaylistError("backup_failed", std::current_exception(),
                            {{"cause", listwright_backup::failure_cause(std::current_exception(), backup_root)}});
  }
  return out;
}

// The library's journal mode as SQLite names it ("wal", "delete", ...).
std::string journal_mode(sqlite3* c) {
  listwright_sql::Stmt s(c, "PRAGMA journal_mode");
  return s.step() ? s.text(0) : std::string();
}

// What the library holds after a COMMIT that failed, as every reader from
// now on will find it.
enum class Outcome { written, unwritten, unknown };

// After a COMMIT that failed: whether the library holds the playlist `key`
// (a transaction SQLite left open is rolled back first). In rollback-journal
// mode a hot journal beside the database is played back by its next reader:
// nothing changed; without one the file holds what it holds. In
// write-ahead-log mode a failed commit may have written its frames, its
// commit frame among them, past what the log's index holds (a sync of the
// log that failed after the writes): no connection reads them now, but once
// every connection has closed, the next one recovers the log from the file
// and would find the write committed, unless some connection writes the log
// first, which overwrites them (or starts the log again). One write of this
// connection's that changes nothing (the database's user version set to
// itself) is that first write, so that what the index holds now is what the
// library holds from now on; when only its own sync fails, its frame has
// still overwritten the first of theirs, past which no recovery reads. When
// its write fails too (a failing disk fails several calls in a row), their
// frames may still lie there whole: unknown.
Outcome outcome_after_failed_commit(sqlite3* c, const fs::path& db, const std::string& key) {
  if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
  if (journal_mode(c) == "wal") {
    try {
      listwright_sql::exec(c, "BEGIN IMMEDIATE");
      std::int64_t version = 0;
      {
        listwright_sql::Stmt s(c, "PRAGMA user_version");
        if (s.step()) version = s.int64(0);
      }
      listwright_sql::exec(c, "PRAGMA user_version=" + std::to_string(version));
      listwright_sql::exec(c, "COMMIT");
    } catch (const std::exception&) {
      const bool written = sqlite3_extended_errcode(c) == SQLITE_IOERR_FSYNC;
      if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
      if (!written) return Outcome::unknown;
    }
  } else {
    const auto journal = rollback_journal::inspect(db);
    if (journal == rollback_journal::State::hot) return Outcome::unwritten;
    if (journal == rollback_journal::State::unusual) return Outcome::unknown;
  }
  listwright_sql::Stmt s(c, "SELECT 1 FROM database2 WHERE collection='mediaItemPlaylists' AND key=?");
  s.bind(1, key);
  return s.step() ? Outcome::written : Outcome::unwritten;
}

// A commit that failed where the library may hold the playlist `name` all
// the same: the disk's failure (`err`), that the playlist may have been
// saved, and what the DJ checks before exporting it again.
exports::OsError commit_in_doubt(int err, const fs::path& db, const std::string& name) {
  return exports::OsError(err, "No se pudo confirmar si la lista \"" + name + "\" se guardó en la biblioteca de djay Pro: " +
                                   exports::write_failure_reason(err, db.parent_path().string()) +
                                   ". Puede que se haya guardado: antes de volver a exportarla, mira en djay Pro si está.");
}

// Opens the database file `db` by itself, read-write ("rw") or, its log
// folded in, as a file nothing else changes ("ro", immutable).
sqlite3* open_copy(const fs::path& db, bool read_write) {
  sqlite3* k = nullptr;
  const std::string uri = deckshelf::_sqlite_file_uri(db.string(), "darwin") + (read_write ? "?mode=rw" : "?mode=ro&immutable=1");
  const int rc =
      sqlite3_open_v2(uri.c_str(), &k, (read_write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    const std::string msg = k ? sqlite3_errmsg(k) : sqlite3_errstr(rc);
    sqlite3_close_v2(k);
    throw StoreSqliteError(rc, msg);
  }
  return k;
}

}  // namespace

Backup _backup_as_found(const fs::path& db, const fs::path& backup_root, const Clock& now) {
  // Finishing the journal changes the library: its backup prunes at once.
  Backup out = make_library_backup(backup_root, now, [&](const fs::path& dir, Hashes& hashes) {
    for (const char* suffix : kSidecars) {
      const fs::path src = with_suffix(db, suffix);
      if (!fs::exists(fs::symlink_status(src))) continue;
      hashes.emplace_back(suffix, listwright_backup::copy_verified(src, with_suffix(dir / db.filename(), suffix),
                                                                   "backup copy differs"));
    }
    if (hashes.empty() || !hashes.front().first.empty()) listwright_backup::fail("no database file", db);
  });
  if (const auto kept = _kept_beside(db, out.dir)) listwright_backup::prune_backups(backup_root, *kept);
  return out;
}

namespace {

// Runs `read` of the database `file` (the library, judged sound a moment
// ago, or a backup's copy of it): what SQLite answers for a read the disk
// failed (its read failure, or "malformed", which such a read gives too)
// is that file's ReadFailure.
template <class Read>
auto reading(const fs::path& file, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const StoreSqliteError& e) {
    if (deckbridge::read_failed(e.result_code()) || deckbridge::looks_damaged(std::current_exception()))
      throw held_files::ReadFailure(file, EIO);
    throw;
  }
}

}  // namespace

Backup _backup(const fs::path& db, const fs::path& backup_root, const Clock& now, sqlite3* c) {
  // Pruned only once the write stands (_prune_after_write).
  return make_library_backup(backup_root, now, [&](const fs::path& dir, Hashes& hashes) {
    // Under the write lock nothing commits: the database file and its log,
    // copied as they lie (a checkpoint of another connection meanwhile
    // writes into the file only pages the log holds), are the library the
    // write transaction reads.
    const fs::path copy = dir / db.filename();
    if (!fs::exists(fs::symlink_status(db))) listwright_backup::fail("no database file", db);
    listwright_backup::copy_contents(db, copy);
    const fs::path wal = with_suffix(db, "-wal");
    const bool logged = journal_mode(c) == "wal";
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(wal)) && fs::file_size(wal, ec) > 0) {
      listwright_backup::copy_contents(wal, with_suffix(copy, "-wal"));
      // The log folded into the copy, which keeps the library's journal mode.
      sqlite3* k = reading(copy, [&] { return open_copy(copy, true); });
      try {
        reading(copy, [&] {
          listwright_sql::exec(k, "PRAGMA journal_mode=DELETE");
          if (logged) listwright_sql::exec(k, "PRAGMA journal_mode=WAL");
        });
      } catch (...) {
        sqlite3_close_v2(k);
        throw;
      }
      sqlite3_close_v2(k);
    }
    // Proved by what it holds: the library's content as the write reads it.
    {
      sqlite3* k = reading(copy, [&] { return open_copy(copy, false); });
      std::string held;
      try {
        held = reading(copy, [&] { return listwright_sql::content_digest(k); });
      } catch (...) {
        sqlite3_close_v2(k);
        throw;
      }
      sqlite3_close_v2(k);
      if (held != reading(db, [&] { return listwright_sql::content_digest(c); }))
        listwright_backup::fail("backup copy differs", copy);
    }
    for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(with_suffix(copy, suffix));
    if (logged) listwright_backup::leave_empty_log(copy);
    for (const char* suffix : kSidecars) {
      const fs::path p = with_suffix(copy, suffix);
      if (fs::exists(fs::symlink_status(p))) hashes.emplace_back(suffix, _sha256(p));
    }
  });
}

void _restore(const fs::path& db, const fs::path& backup_dir, const Hashes& hashes) {
  for (const char* suffix : {"-wal", "-shm", "-journal", ""}) {
    const fs::path live = with_suffix(db, suffix);
    bool backed = false;
    for (const auto& [s, h] : hashes) backed = backed || s == suffix;
    if (backed) {
      fs::path copy = backup_dir / db.filename();
      copy += suffix;
      listwright_backup::replace_from(copy, live, false, db);
    } else if (fs::exists(fs::symlink_status(live))) {
      fs::remove(live);
    }
  }
  for (const auto& [suffix, digest] : hashes)
    if (_sha256(with_suffix(db, suffix.c_str())) != digest) listwright_backup::fail("restored copy differs", db);
}

// ---- An interrupted put-back --------------------------------------------------------------

namespace {

std::string journal_base(const fs::path& db) { return db.filename().string() + kPutBackJournal; }

struct PutBack {
  fs::path backup_dir;
  Hashes hashes;
  // What the put-back found, once it began; none in a write's journal.
  std::optional<Hashes> found;
};

// A suffix -> digest map of a journal's (the database and its log alone
// with `database_only`), in the order of kSidecars; no value for anything
// else.
std::optional<Hashes> read_hashes(const json& doc, bool database_only) {
  if (!doc.is_object()) return std::nullopt;
  Hashes out;
  for (const char* suffix : kSidecars) {
    if (!doc.contains(suffix)) continue;
    const std::string_view s(suffix);
    const json& digest = doc[suffix];
    if (!digest.is_string() || !listwright_backup::is_digest(digest.get_ref<const std::string&>()) ||
        (database_only && s != "" && s != "-wal"))
      return std::nullopt;
    out.emplace_back(suffix, doc[suffix].get<std::string>());
  }
  if (out.size() != doc.size()) return std::nullopt;
  return out;
}

std::optional<PutBack> parse_put_back_journal(const std::string& text) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("backup_dir") || !doc["backup_dir"].is_string() || !doc.contains("backup"))
    return std::nullopt;
  PutBack out;
  out.backup_dir = doc["backup_dir"].get<std::string>();
  const auto hashes = read_hashes(doc["backup"], false);
  if (!out.backup_dir.is_absolute() || !hashes || hashes->empty() || !hashes->front().first.empty())
    return std::nullopt;
  out.hashes = *hashes;
  if (doc.contains("put_back")) {
    if (!doc["put_back"].is_object() || !doc["put_back"].contains("found")) return std::nullopt;
    out.found = read_hashes(doc["put_back"]["found"], true);
    if (!out.found) return std::nullopt;
  }
  return out;
}

std::optional<PutBack> read_put_back_journal(const fs::path& path) {
  const auto text = listwright_backup::read_small_file(path, listwright_backup::kMaxJournalBytes);
  if (!text) return std::nullopt;
  return parse_put_back_journal(*text);
}

std::vector<fs::path> entries_of(const fs::path& dir, const std::function<bool(std::string_view)>& match) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (match(it->path().filename().string())) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string digest_of(const Hashes& state, std::string_view suffix) {
  for (const auto& [s, digest] : state)
    if (s == suffix) return digest;
  return {};
}

// Whether a rollback journal lies beside the library that a put-back must
// not go past: one with a transaction in it (hot, or its writer still at
// work) or anything but a plain file. An inert one holds nothing to play
// back; the put-back removes it with the other files the backup lacks.
bool journal_in_the_way(const fs::path& db) {
  const auto state = rollback_journal::inspect(db);
  return state != rollback_journal::State::absent && state != rollback_journal::State::inert;
}

// Whether the library passes SQLite's checks as it is (a check that cannot
// be made says no).
bool passes_checks(const fs::path& db) {
  try {
    return _damage_problems(db).empty();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Hashes _database_state(const fs::path& db) {
  Hashes out;
  for (const char* suffix : {"", "-wal"}) {
    const fs::path p = with_suffix(db, suffix);
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (!fs::exists(st)) continue;
    if (*suffix && fs::is_regular_file(st) && fs::file_size(p, ec) == 0 && !ec) continue;
    out.emplace_back(suffix, _sha256(p));
  }
  return out;
}

void _write_put_back_journal(const fs::path& journal, const fs::path& backup_dir, const Hashes& hashes,
                             const std::optional<Hashes>& found) {
  json backed = json::object();
  for (const auto& [suffix, digest] : hashes) backed[suffix] = digest;
  json doc = json::object();
  doc["backup_dir"] = backup_dir.string();
  doc["backup"] = std::move(backed);
  if (found) {
    json was = json::object();
    for (const auto& [suffix, digest] : *found) was[suffix] = digest;
    doc["put_back"] = json{{"found", std::move(was)}};
  }
  cipherdb::write_file_atomic(journal, doc.dump());
}

std::map<std::string, std::string> _restore_failed_details(const fs::path& db, const fs::path& backup_dir) {
  std::vector<std::string> names;
  for (const char* suffix : kSidecars) names.push_back(db.filename().string() + suffix);
  return {{"library", db.parent_path().string()},
          {"backup", backup_dir.string()},
          {"files", listwright_backup::library_files_text(backup_dir, names)}};
}

DjayPlaylistError _put_back_failed(std::exception_ptr failure, const fs::path& db, const fs::path& backup_dir,
                                   bool recorded) {
  const auto details = _restore_failed_details(db, backup_dir);
  const auto unread = recorded ? deckbridge::failed_read(failure, db) : std::nullopt;
  if (!unread) return DjayPlaylistError("restore_failed", failure, details);
  const DjayPlaylistError plain("restore_failed", failure, details);
  return DjayPlaylistError(plain, "No se pudo restaurar la biblioteca de djay Pro: " +
                                      exports::read_failure_reason(*unread) +
                                      ". Vuelve a exportar sin abrir djay Pro: la próxima exportación termina de "
                                      "restaurarla antes de guardar la lista. Si el disco sigue fallando, " +
                                      _format_message({{"restore_failed", kCopyBack}}, "restore_failed", details));
}

void _finish_put_backs(const fs::path& db, const Detector& detector, std::vector<fs::path>& finished) {
  const std::string base = journal_base(db);
  const auto named = [&](std::string_view n) { return cipherdb::is_owned_name(n, base); };
  for (const fs::path& path : entries_of(db.parent_path(), named)) {
    const auto put_back = read_put_back_journal(path);
    if (!put_back) continue;
    try {
      // A write's journal alone is judged by the write flow's own checks
      // of the library (_cut_off_writes).
      if (!put_back->found) continue;
      const Hashes now = _database_state(db);
      const Hashes backup = _database_state(put_back->backup_dir / db.filename());
      bool ours = true;
      for (const char* suffix : {"", "-wal"}) {
        const std::string held = digest_of(now, suffix);
        ours = ours && (held == digest_of(*put_back->found, suffix) || held == digest_of(backup, suffix));
      }
      if (!ours) {
        // Someone else's library since: left to them while it is sound.
        if (!passes_checks(db)) listwright_backup::fail("the library changed since the put-back began", db);
        listwright_backup::remove_durably(path);
        continue;
      }
      _require_closed(detector);
      for (const auto& [suffix, digest] : put_back->hashes)
        if (_sha256(with_suffix(put_back->backup_dir / db.filename(), suffix.c_str())) != digest)
          listwright_backup::fail("backup copy differs", put_back->backup_dir);
      // Files replaced under a connection that has the library open would
      // be lost to it, and a journal beside them would be played over them.
      if (library_lock::opened_by_a_connection(db)) listwright_backup::fail("the library is open in another program", db);
      if (journal_in_the_way(db)) listwright_backup::fail("a rollback journal lies beside the library", db);
      _restore(db, put_back->backup_dir, put_back->hashes);
      listwright_backup::remove_durably(path);
    } catch (...) {
      throw _put_back_failed(std::current_exception(), db, put_back->backup_dir, true);
    }
    finished.push_back(put_back->backup_dir);
  }
}

std::vector<std::pair<fs::path, fs::path>> _cut_off_writes(const fs::path& db) {
  const std::string base = journal_base(db);
  std::vector<std::pair<fs::path, fs::path>> out;
  for (const fs::path& path : entries_of(db.parent_path(), [&](std::string_view n) { return cipherdb::is_owned_name(n, base); })) {
    const auto journal = read_put_back_journal(path);
    if (journal && !journal->found) out.emplace_back(path, journal->backup_dir);
  }
  return out;
}

int _remove_leftovers(const fs::path& db) {
  const std::string name = db.filename().string(), base = journal_base(db);
  const std::string_view temp(cipherdb::kTempSuffix);
  const auto leftover_name = [&](std::string_view n) {
    for (const char* suffix : kSidecars)
      if (n == name + suffix + listwright_backup::kRestoreSuffix) return true;
    // A journal's temporary file: the journal's own name, then write_file_atomic's.
    const auto at = n.rfind(temp);
    return at != std::string_view::npos && cipherdb::is_owned_name(n.substr(0, at), base) &&
           cipherdb::is_owned_name(n, n.substr(0, at + temp.size()));
  };
  int removed = 0;
  for (const fs::path& leftover : entries_of(db.parent_path(), leftover_name)) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(leftover, ec))) continue;
    // A put-back's journal written whole, its rename cut off: the put-back
    // had changed nothing yet, and what it found is recorded; it takes its
    // journal's name, to be finished as any put-back is.
    const std::string n = leftover.filename().string();
    const auto at = n.rfind(temp);
    if (at != std::string::npos) {
      std::optional<PutBack> whole;
      try {
        if (const auto text = listwright_backup::read_small_file(leftover, listwright_backup::kMaxJournalBytes))
          whole = parse_put_back_journal(*text);
      } catch (const fs::filesystem_error&) {
      }
      if (whole && whole->found) {
        try {
          listwright_backup::rename_into_place(leftover, db.parent_path() / n.substr(0, at));
        } catch (const fs::filesystem_error&) {
          // Kept for the next run: the record is all there is of that put-back.
        }
        continue;
      }
    }
    if (exports::remove_own_file(leftover)) ++removed;
  }
  return removed;
}

void _refuse_unless_files_beside(const fs::path& db) {
  held_files::refuse_unless_regular_database(db);
  held_files::refuse_unless_regular_beside(library_lock::lock_path(db));
  for (const char* suffix : kSidecars) {
    fs::path restore = with_suffix(db, suffix);
    restore += listwright_backup::kRestoreSuffix;
    held_files::refuse_unless_regular_beside(restore);
  }
  const std::string base = journal_base(db);
  const auto journal_named = [&](std::string_view n) { return cipherdb::is_owned_name(n, base); };
  for (const fs::path& journal : entries_of(db.parent_path(), journal_named))
    held_files::refuse_unless_regular_beside(journal);
}

std::optional<std::vector<fs::path>> _kept_beside(const fs::path& db, const fs::path& backup) {
  const std::string base = journal_base(db);
  return listwright_backup::kept_beside(
      db.parent_path(), backup, [&](std::string_view n) { return cipherdb::is_owned_name(n, base); },
      [](const fs::path& journal) -> std::optional<fs::path> {
        if (const auto put_back = read_put_back_journal(journal)) return put_back->backup_dir;
        return std::nullopt;
      });
}

void _prune_after_write(const fs::path& backup_root, const std::optional<std::vector<fs::path>>& kept) noexcept {
  if (!kept) return;
  try {
    listwright_backup::prune_backups(backup_root, *kept);
  } catch (...) {
    // The write stands; the next backup prunes.
  }
}

// ---- The write flow -------------------------------------------------------------------------

const std::vector<std::string>& flow_steps() {
  static const std::vector<std::string> steps = {"running_check", "read_only_pass",       "journal_finished", "open_write",
                                                 "begin",         "backup",               "store_check",      "insert",
                                                 "second_running_check", "journal",       "commit",           "verify",
                                                 "close"};
  return steps;
}

namespace {

// The write connection, registered with held_files for as long as it is
// open: the flow reads the library's files beside it.
struct Conn {
  std::optional<held_files::Hold> hold;
  sqlite3* c = nullptr;
  explicit Conn(const fs::path& db) : hold(std::in_place, db) {}
  ~Conn() { close(); }
  void close() {
    if (c) sqlite3_close_v2(c);
    c = nullptr;
    hold.reset();
  }
};

// A disk or permission refusal of a write.
bool is_disk_refusal(int err) { return err == ENOSPC || err == EDQUOT || err == EROFS || err == EACCES || err == EPERM; }

// The answer to a write into the library `db` that the disk refused with `err`.
exports::OsError refused_by_disk(int err, const fs::path& db) {
  return exports::library_write_failure(err, "la lista en la biblioteca de djay Pro", db, " No se modificó nada.");
}

// The answer to a read of `file` (the library's database or log) that the
// disk failed before anything was written: to be tried again.
exports::OsError unread(const fs::path& file) {
  return exports::read_failure("la lista en la biblioteca de djay Pro", file);
}

// What a second reading of the library, of its own, finds damaged: what
// its database or its full-text index fails of SQLite's checks (a library
// SQLite cannot read at all counts as failing its integrity check). One
// read the disk failed makes SQLite answer as damage does; a second reading
// that finds nothing, or that cannot be made for another cause, says the
// first was no damage.
std::vector<std::string> damage_read_again(const fs::path& db) {
  try {
    return _damage_problems(db);
  } catch (const std::exception&) {
    if (deckbridge::looks_damaged(std::current_exception())) return {"integrity_check"};
    return {};
  }
}

bool damage_stands(const fs::path& db) { return !damage_read_again(db).empty(); }

// The system's reason when the disk refused a write into the library (full,
// read-only, no permission) or failed it (a read or write error), else 0.
// SQLite reports these as operational failures, which would read as a
// library in use; a read-only file gives no reason of its own, so the file
// and its folder are asked.
int disk_refusal(const StoreSqliteError& e, sqlite3* c, const fs::path& db) {
  const int primary = e.result_code() & 0xff;
  const int sys = sqlite3_system_errno(c);
  if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL) && is_disk_refusal(sys))
    return sys;
  if (primary == SQLITE_FULL) return ENOSPC;
  if (primary == SQLITE_IOERR) return sys != 0 ? sys : EIO;
  if (primary != SQLITE_READONLY) return 0;
  for (const fs::path& p : {db, db.parent_path()}) {
    const int err = ::access(p.c_str(), W_OK) == 0 ? 0 : errno;
    if (is_disk_refusal(err)) return err;
  }
  return 0;
}

// The system's error behind SQLite's I/O failure of a first reading of the
// library `db` (the log's index that a reading connection makes, on a full
// or read-only disk) through a read-only connection of its own, taken right
// at that failure; 0 when that reading succeeds or fails otherwise. Where
// another layer's connection met SQLite's I/O failure and is closed, its
// system error gone, what the disk answers this reading tells the cause.
int reading_refused(const fs::path& db) {
  const held_files::Hold hold(db);
  const std::string uri = deckshelf::_sqlite_file_uri(db.string(), "darwin") + "?mode=ro";
  sqlite3* c = nullptr;
  int err = 0;
  if (sqlite3_open_v2(uri.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK &&
      sqlite3_exec(c, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK &&
      (sqlite3_errcode(c) & 0xff) == SQLITE_IOERR)
    err = sqlite3_system_errno(c);
  sqlite3_close_v2(c);
  return err;
}

// The answer to a library's file that is not a regular file, when the
// failure being handled is that refusal: a file beside the library said as
// what it is, the database file itself as a library the writer cannot use.
void refuse_if_unusable(const fs::path& db) {
  const auto file = _unusable_file(std::current_exception(), db);
  if (!file) return;
  if (file->database) throw DjayPlaylistError("unsupported_schema", std::current_exception());
  throw DjayPlaylistError("unusable_file", std::current_exception(), file->details);
}

// Database failures in the writer's codes; other failures as `other`. While
// writing (`writing`, on the library `db`), a write the disk refused is
// reported as that, naming the library's folder.
[[noreturn]] void map_db_failure(bool other_to_schema, sqlite3* writing = nullptr, const fs::path& db = {}) {
  refuse_if_unusable(db);
  try {
    throw;
  } catch (const DjayPlaylistError&) {
    throw;
  } catch (const ConnectorProbeFailure& e) {
    // The committed state beside a hot journal could not be read: the
    // journal changed meanwhile (another process at work on the library),
    // or these rules cannot settle it.
    if (e.code() == "changed_during_read") throw DjayPlaylistError("library_busy", std::current_exception());
    if (e.code() == "unreadable") throw DjayPlaylistError("journal_not_recovered", std::current_exception());
    throw DjayPlaylistError("unsupported_schema", std::current_exception());
  } catch (const held_files::ReadFailure& e) {
    throw unread(e.path1());
  } catch (const StoreSqliteError& e) {
    if (!db.empty() && deckbridge::read_failed(e.result_code())) throw unread(held_files::refused_file(db));
    if (writing) {
      if (const int err = disk_refusal(e, writing, db)) throw refused_by_disk(err, db);
    } else if (!db.empty() && (e.result_code() & 0xff) == SQLITE_IOERR) {
      // A disk that failed reading the library, or refused a reading
      // connection the log's index it makes (full, read-only), is that, not
      // a library in use. The connection that failed is closed, its system
      // error gone: a reading of the writer's own asks the disk again.
      const int err = reading_refused(db);
      throw refused_by_disk(is_disk_refusal(err) ? err : EIO, db);
    }
    // A hot journal met by a read-only connection, which may not play it
    // back: one that appeared since the export looked (a journal there at
    // the start is read in its committed state, then finished), left by
    // another program's writer cut off while the export read. The library
    // was being changed meanwhile: nothing changed, and the next export
    // finishes that journal at its start, its checks made on the library's
    // committed state and the library backed up first.
    if (e.result_code() == SQLITE_READONLY_ROLLBACK)
      throw DjayPlaylistError("library_busy", std::current_exception());
    // A database SQLite finds damaged is said to be so, never a layout it
    // does not write; but a read the disk failed looks the same to SQLite,
    // so it is damage only when a second reading finds it too.
    if ((e.result_code() & 0xff) == SQLITE_CORRUPT) {
      if (!db.empty() && !damage_stands(db)) throw unread(held_files::refused_file(db));
      throw DjayPlaylistError("library_damaged", std::current_exception());
    }
    throw DjayPlaylistError(_is_operational(e) ? "library_busy" : "unsupported_schema", std::current_exception());
  } catch (const std::exception&) {
    if (other_to_schema) throw DjayPlaylistError("unsupported_schema", std::current_exception());
    throw;
  }
}

// The library's change counter as this connection sees it: it moves when
// another connection commits, never for this connection's own commits.
std::int64_t data_version(sqlite3* c) {
  listwright_sql::Stmt s(c, "PRAGMA data_version");
  if (!s.step()) throw std::runtime_error("no data version");
  return s.int64(0);
}

// The contents of the database and its log (an absent log reads as empty):
// what the library holds, whatever the shared-memory index says.
std::pair<std::string, std::string> content_state(const fs::path& db) {
  const fs::path wal = with_suffix(db, "-wal");
  std::string wal_digest;
  if (fs::exists(fs::symlink_status(wal)) && fs::file_size(wal) > 0) wal_digest = _sha256(wal);
  return {_sha256(db), wal_digest};
}

// A read-write connection on the library, in autocommit mode, waiting up to
// kBusyTimeoutMs for another's lock; its failure is StoreSqliteError.
void open_write(Conn& conn, const fs::path& db) {
  // Nothing but regular files where SQLite opens the library, its journal,
  // log and log index, judged right before it opens them.
  try {
    held_files::refuse_unless_regular_database(db);
  } catch (const held_files::NotRegularFile&) {
    refuse_if_unusable(db);
    throw;
  }
  // A percent-encoded URI, so no character of the path can change the open mode.
  const std::string uri = deckshelf::_sqlite_file_uri(db.string(), "darwin") + "?mode=rw";
  const int rc = sqlite3_open_v2(uri.c_str(), &conn.c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    const std::string msg = conn.c ? sqlite3_errmsg(conn.c) : sqlite3_errstr(rc);
    throw StoreSqliteError(conn.c ? sqlite3_extended_errcode(conn.c) : rc, msg);
  }
  sqlite3_busy_timeout(conn.c, kBusyTimeoutMs);
  sqlite3_extended_result_codes(conn.c, 1);
}

// Whether the library's database fails SQLite's integrity check (a check
// that cannot be made finds nothing; a library without djay's full-text
// index is no damaged one).
bool found_damaged(const fs::path& db) {
  try {
    const auto problems = _damage_problems(db);
    return std::find(problems.begin(), problems.end(), "integrity_check") != problems.end();
  } catch (const std::exception&) {
    return false;
  }
}

rollback_journal::State journal_state(const fs::path& db) {
  try {
    return rollback_journal::inspect(db);
  } catch (const fs::filesystem_error& e) {
    // Files the disk fails to examine or read (or may not be read): the
    // disk's failure, with nothing changed, not another program at work.
    throw refused_by_disk(e.code().value(), db);
  }
}

// Refuses a journal that is not to be finished here: one whose writer is
// still at work, or anything but a plain file under its name.
void refuse_unsettled(rollback_journal::State state) {
  using rollback_journal::State;
  if (state == State::live) throw DjayPlaylistError("library_busy");  // its writer is still at work
  if (state != State::absent && state != State::inert && state != State::hot)
    throw DjayPlaylistError("journal_not_recovered");
}

// Whether a failure of the verification's reading is another program
// keeping the library (locked or busy, or changing it meanwhile), for
// which the reading is made again.
bool kept_out(const std::exception& e) {
  if (_is_busy(e)) return true;
  const auto* probe = dynamic_cast<const ConnectorProbeFailure*>(&e);
  return probe && probe->code() == "changed_during_read";
}

// A committed write whose check the disk failed a read of (the library's
// file `file`): it stands, said as not checked and why.
std::string unread_warning(const fs::path& file) {
  return "La lista se guardó en la biblioteca de djay Pro, pero no se pudo comprobar después: " +
         exports::read_failure_reason(file) + ". Revísala al abrir djay Pro.";
}

// A committed write whose own journal beside the library `db` could not be
// removed (the system's error `err`): the next export removes it; exporting
// this list again would add it twice.
std::string journal_left_warning(int err, const fs::path& db) {
  return "La lista se guardó en la biblioteca de djay Pro, pero no se pudo borrar el registro que la exportación "
         "deja junto a la biblioteca mientras guarda: " +
         exports::write_failure_reason(err, db.parent_path().string()) +
         ". La próxima exportación a esta biblioteca lo retirará; no vuelvas a exportar esta lista.";
}

bool has(const std::vector<std::string>& problems, std::string_view problem) {
  return std::find(problems.begin(), problems.end(), problem) != problems.end();
}

}  // namespace

std::optional<Backup> _recover_journal(const fs::path& db, const fs::path& backup_root, const Clock& now,
                                       const std::function<void(const Backup& as_found)>& finished) {
  using rollback_journal::State;
  // A journal hot after SQLite has finished the one found is another
  // program's writer's, cut off since: the library was being changed, as a
  // live journal says (the next export finishes it at its start).
  const auto refuse_unless_finished = [](State state) {
    refuse_unsettled(state);
    if (state == State::hot) throw DjayPlaylistError("library_busy");
  };
  const State found = journal_state(db);
  if (found != State::hot) {
    refuse_unless_finished(found);
    return std::nullopt;
  }
  // The library as it was found, journal included, before SQLite finishes it.
  Backup as_found = _backup_as_found(db, backup_root, now);
  {
    Conn conn(db);
    try {
      open_write(conn, db);
      // The first read takes SQLite's shared lock, which plays a hot journal back.
      listwright_sql::exec(conn.c, "PRAGMA schema_version");
    } catch (const StoreSqliteError& e) {
      if (conn.c) {
        if (const int err = disk_refusal(e, conn.c, db)) throw refused_by_disk(err, db);
      }
      if (_is_busy(e)) throw DjayPlaylistError("library_busy", std::current_exception());
      // A journal finished, then a database SQLite cannot read: the library's
      // own fault, reported as the read-only pass reports it.
      const State after = journal_state(db);
      if (after == State::absent || after == State::inert)
        throw DjayPlaylistError("unsupported_schema", std::current_exception());
      throw DjayPlaylistError("journal_not_recovered", std::current_exception());
    }
  }
  // SQLite has finished the journal: a refusal from here on comes after it.
  if (finished) finished(as_found);
  refuse_unless_finished(journal_state(db));
  return as_found;
}

namespace {

// The library's database file a request names: absolute, links resolved.
fs::path library_path(const fs::path& db_path) { return fs::weakly_canonical(fs::absolute(db_path)); }

fs::path backup_root_of(const fs::path& db, const WriteOptions& options) {
  return options.backup_root.empty() ? db.parent_path().parent_path() / kBackupFolder : fs::path(options.backup_root);
}

// The write flow; `found` is set to the backup of the library as it was
// found once its unfinished write has been finished.
WriteResult write_flow(const fs::path& db_path, const std::string& playlist_name,
                       const std::vector<std::string>& track_paths, const WriteOptions& options,
                       std::optional<fs::path>& found, std::vector<std::string>& done) {
  const std::vector<std::string> paths = _check_request(playlist_name, track_paths);
  const fs::path db = library_path(db_path);
  const Detector detector = options.is_djay_running ? options.is_djay_running : Detector([] { return djay_is_running(); });
  auto step = [&](std::string_view name, sqlite3* c = nullptr) {
    if (options.step_hook) options.step_hook(name, c);
  };

  _require_closed(detector);
  step("running_check");
  // Anything but a regular file under the library's name or a name beside
  // it that SQLite or this writer opens (a FIFO, a folder, a device, a link
  // of any kind) is refused before anything opens it: an open could block
  // for ever, or read or write wherever a link leads.
  try {
    _refuse_unless_files_beside(db);
  } catch (...) {
    map_db_failure(false, nullptr, db);
  }
  // One writer at a time in this library, from its first read to the end of
  // the write (verified or put back).
  const library_lock::Held held = [&] {
    try {
      return library_lock::take(db);
    } catch (const library_lock::Busy&) {
      throw DjayPlaylistError("export_in_progress", std::current_exception());
    } catch (const held_files::NotRegularFile&) {
      // Something else at the lock's name: no lock, and no retry helps.
      refuse_if_unusable(db);
      throw;
    } catch (const fs::filesystem_error& e) {
      // The lock file could not be made beside the library: a full or
      // read-only disk, or no permission, is said as such, not as djay Pro
      // running; anything else as a library that cannot be opened.
      const int err = e.code().value();
      if (is_disk_refusal(err)) throw refused_by_disk(err, db);
      throw DjayPlaylistError("library_busy", std::current_exception());
    }
  }();
  // A put-back of an export killed in the middle left its journal and
  // temporary files: the temporary files hold nothing the library needs,
  // and the put-back is finished before anything reads the library.
  _remove_leftovers(db);
  std::vector<fs::path> put_back_finished;
  _finish_put_backs(db, detector, put_back_finished);
  for (const fs::path& backup : put_back_finished)
    done.push_back("se terminó de devolver a la biblioteca de djay Pro la copia de seguridad \"" + backup.string() +
                   "\", que una exportación anterior, interrumpida, estaba devolviendo porque su lista no pasó la "
                   "comprobación después de guardarla (la lista de aquella exportación no quedó guardada)");
  refuse_unsettled(journal_state(db));
  // A write cut off after its commit, before its put-back recorded what it
  // found: the library holds what that write left, what its backup holds,
  // or what someone has made of it since, and nothing says which. A library
  // that passes the checks below stands as it is; one found damaged names
  // that write's backup, for the DJ to copy back.
  const auto cut_off = _cut_off_writes(db);
  const auto damage_answer = [&](std::exception_ptr cause) {
    if (cut_off.empty()) return DjayPlaylistError("library_damaged", cause);
    return DjayPlaylistError("restore_failed", cause, _restore_failed_details(db, cut_off.back().second));
  };

  // Every check that can refuse reads the library's committed state (beside
  // a hot journal, the journal played back in memory) before anything is
  // changed or backed up, so that a refusal leaves the library, its journal
  // and the backups as they were.
  std::vector<MediaRef> media;
  try {
    deckshelf::ReadonlyDb reader = deckshelf::open_readonly_sqlite(db);
    listwright_sql::exec(reader.get(), "BEGIN");
    _check_store(reader.get());
    media = _resolve_tracks(reader.get(), paths).media;
  } catch (...) {
    try {
      map_db_failure(false, nullptr, db);
    } catch (const DjayPlaylistError& e) {
      // A layout that reads wrong because the database is damaged is damage.
      if (e.public_code() == "unsupported_schema" && found_damaged(db)) throw damage_answer(std::current_exception());
      if (e.public_code() == "library_damaged") throw damage_answer(std::current_exception());
      throw;
    }
  }
  step("read_only_pass");
  if (media.empty()) throw DjayPlaylistError("no_known_tracks");

  // A library that the check after the write would refuse as it already is
  // (its database or its full-text index damaged) is refused before it is
  // backed up: every try would otherwise back up the damaged library, be
  // put back, and push one more good backup out.
  std::vector<std::string> damage;
  try {
    damage = _damage_problems(db);
  } catch (...) {
    try {
      map_db_failure(false, nullptr, db);
    } catch (const DjayPlaylistError& e) {
      if (e.public_code() == "library_damaged") throw damage_answer(std::current_exception());
      throw;
    }
  }
  if (!damage.empty()) {
    if (!damage_stands(db)) throw unread(held_files::refused_file(db));  // a page the disk failed to read, not damage
    throw damage_answer(nullptr);
  }

  const fs::path backup_root = backup_root_of(db, options);
  // A write cut off in the middle of its transaction left its journal: the
  // library is finished as SQLite finishes it (backed up first, journal and
  // all) before anything writes it.
  _recover_journal(db, backup_root, options.now, [&](const Backup& as_found) {
    found = as_found.dir;
    step("journal_finished");
  });

  // The write lock is taken before the backup and held through the backup
  // and the write: nothing commits between the two, and a library that
  // another program keeps busy is refused before anything is copied, so a
  // refusal costs no backup and prunes none. BEGIN EXCLUSIVE, because in
  // rollback-journal mode a reader in the middle of a read keeps the commit
  // out, which BEGIN IMMEDIATE would only meet at its COMMIT, after the
  // backup; EXCLUSIVE waits for such readers (the bounded busy wait) and
  // keeps new ones out until the commit. In write-ahead-log mode SQLite
  // takes it as IMMEDIATE: readers go on, only another writer keeps it out.
  Conn conn(db);
  try {
    open_write(conn, db);
  } catch (const StoreSqliteError& e) {
    // Opening reads the database's header: a read the disk failed is that.
    if (deckbridge::read_failed(e.result_code())) throw unread(held_files::refused_file(db));
    throw DjayPlaylistError("library_busy", std::current_exception());
  }
  step("open_write", conn.c);
  sqlite3* c = conn.c;
  const auto rollback = [c] {
    // SQLite has already rolled back after some failures (a full disk,
    // for one); a ROLLBACK then would only report that no transaction is open.
    if (!sqlite3_get_autocommit(c)) listwright_sql::exec(c, "ROLLBACK");
  };
  try {
    listwright_sql::exec(c, "BEGIN EXCLUSIVE");
    try {
      step("begin", c);
    } catch (...) {
      rollback();
      throw;
    }
  } catch (...) {
    map_db_failure(true, c, db);
  }

  // A failed backup passes as it is; closing the connection on the way out
  // ends the transaction, which has written nothing. The backup holds what
  // this transaction reads, under its write lock: nobody commits from here
  // to the write.
  const Backup backup = _backup(db, backup_root, options.now, c);
  step("backup");
  const std::map<std::string, std::string> where = _restore_failed_details(db, backup.dir);
  // The write's journal names its backup from right before the commit until
  // the write ends: a run cut off after its commit, or in its put-back
  // before that has recorded what it found, is settled by the next one.
  const fs::path journal = db.parent_path() / cipherdb::owned_name(journal_base(db));
  // The system's error when the journal could not be removed, else 0.
  const auto journal_removal = [&] {
    try {
      listwright_backup::remove_durably(journal);
      return 0;
    } catch (const fs::filesystem_error& e) {
      return e.code().value() ? e.code().value() : EIO;  // the next run meets it, and drops it while the library passes its checks
    }
  };
  const auto drop_journal = [&] { return journal_removal() == 0; };

  WriteResult out;
  // The write stands: its journal goes, then the older backups (never one a
  // journal left beside the library names). A journal that stays is met by
  // the next export, which finds the library holding the write and lets it
  // stand: the DJ is told, and told not to export the list again.
  const auto write_stands = [&] {
    if (const int err = journal_removal()) out.warnings.push_back(journal_left_warning(err, db));
    _prune_after_write(backup_root, _kept_beside(db, backup.dir));
  };

  std::string name, pl_key;
  Resolution final;
  std::int64_t version = 0;
  bool in_doubt = false;
  try {
    try {
      auto [root_rowid, root] = _check_store(c);
      step("store_check", c);
      final = _resolve_tracks(c, paths);
      if (final.media.empty()) throw DjayPlaylistError("no_known_tracks");
      name = _free_name(c, playlist_name);
      pl_key = _insert_playlist(c, name, final.media, root_rowid, *root);
      step("insert", c);
      _require_closed(detector);
      step("second_running_check", c);
      try {
        _write_put_back_journal(journal, backup.dir, backup.hashes, std::nullopt);
      } catch (const fs::filesystem_error& e) {
        // The disk refused it or failed it: nothing is written.
        throw refused_by_disk(e.code().value() ? e.code().value() : EIO, db);
      }
      // The library passed the checks: a cut-off write's journal has nothing
      // more to say (that write stands, or never reached it), and this
      // write's own names the backup of the library as it is.
      for (const auto& [left, named] : cut_off) {
        try {
          listwright_backup::remove_durably(left);
        } catch (const fs::filesystem_error&) {
          // Met again by the next run, which judges the library the same way.
        }
      }
      step("journal", c);
      version = data_version(c);
      try {
        listwright_sql::exec(c, "COMMIT");
      } catch (const std::exception& failed) {
        // A commit that failed on its way may still have reached the
        // library: the write stands when the library holds it. When that
        // cannot be told, the answer says so.
        Outcome outcome = Outcome::unknown;
        try {
          outcome = outcome_after_failed_commit(c, db, pl_key);
        } catch (...) {
        }
        if (outcome == Outcome::unknown) {
          int err = EIO;
          if (const auto* sql = dynamic_cast<const StoreSqliteError*>(&failed)) {
            if (const int refused = disk_refusal(*sql, c, db)) err = refused;
          }
          in_doubt = true;
          throw commit_in_doubt(err, db, name);
        }
        if (outcome == Outcome::unwritten) throw;
      }
    } catch (...) {
      rollback();
      throw;
    }
  } catch (const exports::OsError&) {
    if (in_doubt) throw;  // a commit whose outcome cannot be told: its backup and journal stay
    if (drop_journal()) listwright_backup::discard_backup(backup_root, backup.dir);
    throw;
  } catch (...) {
    // Nothing of the write reached the library (rolled back, or a commit
    // that the library does not hold): the library holds what its backup
    // holds, which goes (once no journal names it), so that a refused
    // export costs no backup.
    if (drop_journal()) listwright_backup::discard_backup(backup_root, backup.dir);
    map_db_failure(true, c, db);
  }

  out.name = name;
  out.playlist_key = pl_key;
  out.tracks_written = static_cast<std::int64_t>(final.media.size());
  out.tracks_skipped = final.skipped;
  out.backup_dir = backup.dir.string();

  // From here the playlist is in the library. It is answered as written
  // unless a verification of this write alone finds a problem: then the
  // backup goes back ("verify_failed"), or cannot ("restore_failed"). The
  // verification reads the library through a connection of its own, so that
  // what it judges is what the disk holds, not this connection's cache. A
  // library no longer sound (SQLite cannot read it, or it fails the
  // integrity check) is put back whoever committed since: no reader can take
  // it as it is. When the verification cannot be made on this write alone
  // (the library busy, or changed by someone else since the commit),
  // nothing is put back and the write is answered as written but not
  // verified.
  std::vector<std::string> problems;
  bool busy = false, damaged = false;
  std::optional<fs::path> unread_file;  // a read of the check that the disk failed
  try {
    step("commit", c);
    for (int attempt = 1;; ++attempt) {
      try {
        problems = post_commit_problems(db, pl_key, name, static_cast<std::int64_t>(final.media.size()));
        break;
      } catch (const std::exception& e) {
        if (!kept_out(e)) throw;
        if (attempt >= kVerifyAttempts) {
          busy = true;
          break;
        }
      }
    }
    step("verify", c);
  } catch (...) {
    // A read the disk failed says nothing against the write; a library
    // SQLite no longer reads (a damaged page, a header that is not a
    // database's) is damage, once a second reading finds it too.
    const std::exception_ptr failure = std::current_exception();
    unread_file = deckbridge::failed_read(failure, db);
    if (unread_file == db) unread_file = held_files::refused_file(db);  // SQLite's answer names no file
    damaged = !unread_file && deckbridge::looks_damaged(failure);
    if (!unread_file && !damaged) problems.push_back("verification failed");
  }
  // What SQLite's checks find wrong, one read the disk failed makes them
  // find too: it stands only when a second reading, of its own, finds damage
  // again. The library unreadable (above) counts as damage then, whoever
  // has committed since.
  if (damaged || has(problems, "integrity_check") || has(problems, "fts integrity-check")) {
    const std::vector<std::string> again = damage_read_again(db);
    if (again.empty()) {
      unread_file = held_files::refused_file(db);
      damaged = false;
      std::erase_if(problems, [](const std::string& p) { return p == "integrity_check" || p == "fts integrity-check"; });
    } else {
      if (damaged && problems.empty()) problems.push_back("verification failed");
      damaged = damaged || has(again, "integrity_check");
    }
  }
  bool others_committed = true;
  try {
    others_committed = data_version(c) != version;
  } catch (...) {
  }
  conn.close();
  // What this run left behind: a restore may only replace exactly this.
  std::optional<std::pair<std::string, std::string>> written;
  try {
    written = content_state(db);
    step("close");
  } catch (const held_files::ReadFailure&) {
    // Needed only to put the backup back, which the check asks for or not.
  } catch (...) {
    if (problems.empty() && !busy && !unread_file) problems.push_back("library unreadable after the write");
  }
  // A write that stands unchecked, its check kept from the library by
  // another program: said so when a warning of its own (its journal left)
  // would otherwise be all the export says.
  const auto unverified = [&] {
    out.verified = false;
    write_stands();
    if (!out.warnings.empty()) out.warnings.insert(out.warnings.begin(), std::string(exports::MSG_DJAY_UNVERIFIED));
    return out;
  };
  if (unread_file && problems.empty()) {
    out.verified = false;
    out.warnings.push_back(unread_warning(*unread_file));
    write_stands();
    return out;
  }
  if (busy || (others_committed && !damaged && !problems.empty())) return unverified();

  if (!problems.empty()) {
    bool recorded = false;  // the journal says what the put-back replaces
    try {
      _require_closed(detector);
      if (!written) listwright_backup::fail("library unreadable after the write", db);
      if (content_state(db) != *written) return unverified();  // someone else's change since: both copies stay
      // Files replaced under a connection that has the library open would be
      // lost to it (its next commit goes into a log that is no longer the
      // file's): the backup stays for the DJ.
      if (library_lock::opened_by_a_connection(db)) listwright_backup::fail("the library is open in another program", db);
      // Nor beside another writer's journal, which the next reader would
      // play back over the files put back.
      if (journal_in_the_way(db)) listwright_backup::fail("a rollback journal lies beside the library", db);
      step("restore");
      // The journal now says what the put-back replaces too: a run cut off
      // in the middle is finished by the next one. It stays when the
      // put-back fails, for the next run to finish it (or, when this record
      // could not be written, to name the backup).
      _write_put_back_journal(journal, backup.dir, backup.hashes, _database_state(db));
      recorded = true;
      _restore(db, backup.dir, backup.hashes);
      drop_journal();  // one left: the next run finds the library holding the backup, and drops it
    } catch (const DjayPlaylistError&) {
      throw DjayPlaylistError("restore_failed", std::current_exception(), where);
    } catch (const fs::filesystem_error&) {
      throw _put_back_failed(std::current_exception(), db, backup.dir, recorded);
    } catch (const std::system_error&) {
      throw DjayPlaylistError("restore_failed", std::current_exception(), where);
    }
    throw DjayPlaylistError("verify_failed");
  }
  write_stands();
  return out;
}

}  // namespace

DjayPlaylistError _naming_newest_backup(const DjayPlaylistError& damaged, const fs::path& db, const fs::path& backup_root) {
  std::optional<fs::path> newest;
  try {
    newest = listwright_backup::newest_backup(backup_root, db.filename().string());
  } catch (const fs::filesystem_error&) {
    return damaged;  // which backups there are cannot be told
  }
  if (newest) return DjayPlaylistError(damaged, _format_message(_damaged_texts(), "backup", _restore_failed_details(db, *newest)));
  return DjayPlaylistError(damaged, _format_message(_damaged_texts(), "no_backup", {{"backups", backup_root.string()}}));
}

WriteResult write_djay_playlist(const fs::path& db_path, const std::string& playlist_name,
                                const std::vector<std::string>& track_paths, const WriteOptions& options) {
  return _saying_what_settling_did<DjayPlaylistError, WriteResult>([&](std::vector<std::string>& done) {
    return _saying_what_recovery_did<DjayPlaylistError, WriteResult>(db_path, [&](std::optional<fs::path>& found) {
      try {
        return write_flow(db_path, playlist_name, track_paths, options, found, done);
      } catch (const DjayPlaylistError& e) {
        // Found damaged before anything was written: the answer names the
        // backup to copy back.
        if (e.public_code() != "library_damaged") throw;
        const fs::path db = library_path(db_path);
        throw _naming_newest_backup(e, db, backup_root_of(db, options));
      }
    });
  }, exports::MSG_DJAY_UNVERIFIED);
}

}  // namespace djay_listwright
