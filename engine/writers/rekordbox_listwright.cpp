#include "writers/rekordbox_listwright.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>
#include <thread>

#include "connectors/connector_text.hpp"
#include "connectors/deckshelf.hpp"
#include "connectors/deckshelf_rekordbox.hpp"
#include "core/digest.hpp"
#include "core/held_files.hpp"
#include "writers/library_lock.hpp"
#include "writers/listwright_backup.hpp"
#include "writers/listwright_sql.hpp"
#include "core/rollback_journal.hpp"
#include "core/snapshot_folder.hpp"

namespace rekordbox_listwright {

using json = nlohmann::ordered_json;

namespace {

// What "library_damaged" says of the library, before what to do about it.
constexpr const char* kDamaged =
    "La biblioteca de Rekordbox está dañada: su base de datos (master.db) no pasa la comprobación de integridad; no "
    "se modificó nada.";

}  // namespace

const std::vector<std::pair<std::string, std::string>>& messages() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"rekordbox_running", "Cierra Rekordbox para guardar la lista en su biblioteca."},
      {"rekordbox_check_failed", "No se pudo comprobar si Rekordbox está abierto. Ciérralo y vuelve a intentarlo."},
      {"no_known_tracks",
       "Ninguna canción del set está en tu colección de Rekordbox; no se modificó nada. Exporta como archivo .m3u8 "
       "para que Rekordbox las añada."},
      {"unsupported_library",
       "Esta biblioteca de Rekordbox no es compatible; no se modificó nada. Exporta el set como archivo .m3u8."},
      // Said right after rekordbox itself was found closed: of another
      // program that is changing the library (or, in rollback-journal mode,
      // reading it), most likely rekordbox's background process or a sync
      // tool, and of library files that could not be read.
      {"library_busy",
       "La biblioteca de Rekordbox está ocupada: otro programa la está cambiando o leyendo en este momento (lo "
       "más probable, el proceso en segundo plano de Rekordbox, rekordboxAgent, o una herramienta de "
       "sincronización), o no se pudo leer; no se modificó nada. Vuelve a intentarlo cuando ese programa "
       "termine, o ciérralo antes."},
      // {cause}: what failed, in the DJ's words (listwright_backup::failure_cause).
      {"backup_failed",
       "No se pudo hacer la copia de seguridad de la biblioteca de Rekordbox: {cause}; no se modificó nada."},
      {"verify_failed", "Rekordbox no aceptaría la lista; se restauró la copia de seguridad de su biblioteca."},
      // Also after a put-back refused because a program had the library
      // open: every one of them is closed before the files are copied back.
      // Every file of the backup goes back, the empty ones too: a library in
      // write-ahead-log mode gets an empty log in place of its own, which
      // would otherwise replay the write over the copied database.
      // Only the library's own files: never the backup's bookkeeping.
      {"restore_failed",
       "No se pudo restaurar la biblioteca de Rekordbox. Cierra Rekordbox y todos los programas que usen su "
       "biblioteca, también su proceso en segundo plano (rekordboxAgent); después, sin abrir Rekordbox, copia "
       "los archivos de la biblioteca que guarda la copia de seguridad ({files}), también los vacíos (sustituyen "
       "a los de la biblioteca), en \"{library}\": {backup}"},
      {"invalid_request", "La lista no tiene un nombre o canciones válidos."},
      // The library's key, the DJ's own setting, is missing or is not the
      // one the library was encrypted with: where it is read from (never
      // the key itself).
      {"unlock_failed",
       "No se pudo desbloquear la biblioteca de Rekordbox: falta su clave o la clave indicada no es la de esta "
       "biblioteca; no se modificó nada. La clave se lee, por este orden, de la variable de entorno "
       "ZELTO_REKORDBOX_KEY, de la primera línea del archivo que indique ZELTO_REKORDBOX_KEY_FILE o de la "
       "primera línea de ~/.config/zelto-key/rekordbox.key (de $XDG_CONFIG_HOME/zelto-key/rekordbox.key si "
       "XDG_CONFIG_HOME está definida). Pon allí la clave de tu biblioteca y vuelve a intentarlo."},
      {"export_in_progress",
       "Otra exportación está guardando una lista en esta biblioteca de Rekordbox. Espera a que termine y vuelve a "
       "intentarlo."},
      // A rollback journal of a write cut off in the middle that cannot be
      // finished safely here (_recover_journal).
      {"journal_not_recovered",
       "La biblioteca de Rekordbox tiene un guardado que quedó a medias (el archivo \"master.db-journal\" junto a "
       "ella) y no se pudo completar con seguridad; no se modificó nada. Abre Rekordbox para que termine de "
       "recuperarla, ciérralo y vuelve a exportar."},
      // Its database fails SQLite's integrity check, or a page of it no
      // longer reads (_classify, the dry run). The write flow says instead
      // which backup to copy back, or that there is none (_damaged_texts);
      // this text stays where that cannot be told.
      {"library_damaged",
       std::string(kDamaged) + " Restaura una copia de seguridad de la biblioteca o exporta el set como archivo .m3u8."},
      // Something that is not a file at a name beside the library that the
      // writer or SQLite opens (djay_listwright::_unusable_file): no retry helps.
      {"unusable_file",
       "No se puede guardar la lista en la biblioteca de Rekordbox: junto a ella, \"{file}\" es {what}, no un "
       "archivo. No se modificó nada. Apártalo de la carpeta de la biblioteca y vuelve a exportar."},
  };
  return table;
}

const std::vector<std::pair<std::string, std::string>>& _damaged_texts() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      // As "restore_failed" says it: the backup's library files, and where.
      {"backup",
       std::string(kDamaged) +
           " Exporta el set como archivo .m3u8, o devuelve a la biblioteca su copia de seguridad más reciente, que la "
           "guarda como estaba antes de la última exportación que la cambió: cierra Rekordbox y todos los programas "
           "que usen su biblioteca, también su proceso en segundo plano (rekordboxAgent); después, sin abrir "
           "Rekordbox, copia los archivos de la biblioteca que guarda la copia de seguridad ({files}), también los "
           "vacíos (sustituyen a los de la biblioteca), en \"{library}\": {backup}"},
      {"no_backup",
       std::string(kDamaged) +
           " No hay ninguna copia de seguridad de la biblioteca en \"{backups}\": restaura una copia que tengas de "
           "ella o exporta el set como archivo .m3u8."},
      // The backup of the last write that changed the library no longer
      // holds what it held when it was made.
      {"backup_changed",
       std::string(kDamaged) +
           " La copia de seguridad que hizo la última exportación que la cambió, \"{backup}\", ya no guarda lo que "
           "guardaba al hacerse: no la copies en la biblioteca. Restaura una copia que tengas de ella o exporta el "
           "set como archivo .m3u8."},
  };
  return table;
}

RekordboxPlaylistError::RekordboxPlaylistError(const std::string& code, std::exception_ptr cause,
                                               const std::map<std::string, std::string>& details)
    : exports::ValueError(djay_listwright::_format_message(messages(), code, details), code, std::move(cause)) {}

RekordboxPlaylistError::RekordboxPlaylistError(const RekordboxPlaylistError& error, std::string text)
    : exports::ValueError(std::move(text), error.public_code(), error.cause()) {}

std::vector<std::string> _check_request(const std::string& playlist_name, const std::vector<std::string>& track_paths) {
  std::vector<std::string> paths = track_paths;
  if (!djay_listwright::_request_ok(playlist_name, paths)) throw RekordboxPlaylistError("invalid_request");
  return paths;
}

json WriteResult::to_json() const {
  json out = json::object();
  out["name"] = name;
  out["playlist_id"] = playlist_id;
  out["tracks_written"] = tracks_written;
  out["tracks_skipped"] = tracks_skipped;
  out["backup_dir"] = backup_dir;
  out["verified"] = verified;
  if (!journal_backup_dir.empty()) out["journal_backup_dir"] = journal_backup_dir;
  if (!warnings.empty()) out["warnings"] = warnings;
  return out;
}

// ---- Running check, sessions --------------------------------------------------------------

bool rekordbox_is_running(std::string_view platform, const djay_listwright::Runner& run) {
  // Only the application counts: its resident sync agent has another name.
  return djay_listwright::_process_running(platform, run, "rekordbox.exe", {"rekordbox"});
}

void _require_closed(const Detector& is_rekordbox_running) {
  std::optional<bool> answer;
  try {
    answer = is_rekordbox_running();
  } catch (...) {
    throw RekordboxPlaylistError("rekordbox_check_failed", std::current_exception());
  }
  if (answer == true) throw RekordboxPlaylistError("rekordbox_running");
  if (answer != false) throw RekordboxPlaylistError("rekordbox_check_failed");
}

std::unique_ptr<Session> _open_master(const fs::path& path) { return rekordbox_masterdb::open(path); }

void _close(std::unique_ptr<Session>& library) noexcept {
  if (!library) return;
  try {
    library->close();
  } catch (...) {
  }
  library.reset();
}

RekordboxPlaylistError _classify(std::exception_ptr error, const fs::path& db) {
  // A library's file that is not a regular file: the database file itself a
  // library this writer cannot use, another file beside it said as what it is.
  if (const auto file = djay_listwright::_unusable_file(error, db))
    return file->database ? RekordboxPlaylistError("unsupported_library", error)
                          : RekordboxPlaylistError("unusable_file", error, file->details);
  try {
    std::rethrow_exception(error);
  } catch (const RekordboxPlaylistError& e) {
    return e;
  } catch (const rekordbox_masterdb::UnfinishedJournal&) {
    return RekordboxPlaylistError("journal_not_recovered", error);
  } catch (const std::exception& e) {
    // A key that does not open the library (or no key), a damaged library
    // and a journal that cannot be finished are not an unsupported library.
    if (const auto* cipher = dynamic_cast<const cipherdb::CipherError*>(&e)) {
      if (cipher->code() == "unlock_failed") return RekordboxPlaylistError("unlock_failed", error);
      if (cipher->code() == "damaged") return RekordboxPlaylistError("library_damaged", error);
      if (cipher->code() == "unfinished_journal") return RekordboxPlaylistError("journal_not_recovered", error);
    }
    const std::string text = connector_text::lower(e.what());
    const bool busy = text.find("locked") != std::string::npos || text.find("busy") != std::string::npos;
    return RekordboxPlaylistError(busy ? "library_busy" : "unsupported_library", error);
  } catch (...) {
    return RekordboxPlaylistError("unsupported_library", error);
  }
}

// ---- Resolution and naming ----------------------------------------------------------------

std::string _match_key(const std::string& path) { return djay_listwright::_match_key(path); }

std::map<std::string, std::string> _content_ids(Session& db) {
  const auto rows = db.content(kMaxRecords + 1);
  if (rows.size() > kMaxRecords) throw RekordboxPlaylistError("unsupported_library");
  std::unordered_map<std::string, std::vector<std::string>> by_key;
  for (const auto& r : rows) {
    if (!r.folder_path) continue;
    const auto path = deckshelf::_local_library_path(deckshelf::Value(*r.folder_path));
    if (!path || r.deleted) continue;
    by_key[_match_key(*path)].push_back(r.id);
  }
  std::map<std::string, std::string> out;
  for (auto& [k, ids] : by_key)
    if (ids.size() == 1) out.emplace(k, ids.front());
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> _resolve_tracks(Session& db,
                                                                              const std::vector<std::string>& track_paths) {
  const auto index = _content_ids(db);
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const auto& p : track_paths) {
    auto it = index.find(_match_key(p));
    if (it != index.end()) out.first.push_back(it->second);
    else out.second.push_back(p);
  }
  return out;
}

std::string _free_name(Session& db, const std::string& name) {
  std::set<std::string> used;
  for (const auto& p : db.playlists()) {
    if (p.parent_id != "root" || p.deleted) continue;
    used.insert(connector_text::casefold(connector_text::nfc(p.name.value_or(std::string()))));
  }
  std::string candidate = name;
  for (long long counter = 2; used.count(connector_text::casefold(connector_text::nfc(candidate))); ++counter)
    candidate = name + " (" + std::to_string(counter) + ")";
  return candidate;
}

// ---- Backups ------------------------------------------------------------------------------

std::string _sha256(const fs::path& path) { return listwright_backup::sha256(path); }
bool _is_plain_dir(const fs::path& path) { return listwright_backup::is_plain_dir(path); }

Hashes _copy_library(const fs::path& source_dir, const fs::path& target_dir) {
  Hashes out;
  for (const char* name : kLibraryFiles) {
    const fs::path src = source_dir / name;
    if (!fs::exists(fs::symlink_status(src))) continue;
    out.emplace_back(name, listwright_backup::copy_verified(src, target_dir / name, "library copy differs"));
  }
  if (out.empty() || out.front().first != "master.db") listwright_backup::fail("no database file", source_dir);
  return out;
}

namespace {

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// `backup` and every backup a journal beside the library in `library_dir`
// names; none when one cannot be read (listwright_backup::kept_beside).
std::optional<std::vector<fs::path>> kept_beside(const fs::path& library_dir, const fs::path& backup);

// One backup of the library (`library_db`) into a new backup folder, `fill`
// making its copies; a disk that refuses it, or fails a read, is said as
// such, any other failure is "backup_failed" with its cause; with `prune`,
// the older backups are pruned then.
std::pair<fs::path, Hashes> make_library_backup(const fs::path& library_db, const fs::path& backup_root,
                                                const djay_listwright::Clock& now,
                                                bool prune, const std::function<Hashes(const fs::path& dir)>& fill) {
  std::pair<fs::path, Hashes> out;
  try {
    out.first = listwright_backup::make_backup(backup_root,
                                               now ? now : listwright_backup::Clock(listwright_backup::local_now),
                                               [&](const fs::path& dir) { out.second = fill(dir); });
  } catch (const held_files::ReadFailure& e) {
    // A read the disk failed, of the library or of a copy: the disk's failure.
    throw exports::read_failure_in("No se pudo hacer la copia de seguridad de la biblioteca de Rekordbox", e.path1());
  } catch (const fs::filesystem_error& e) {
    if (const int err = listwright_backup::refused_by_disk(e, backup_root))
      throw listwright_backup::refused_backup(err, "la biblioteca de Rekordbox", backup_root);
    throw RekordboxPlaylistError("backup_failed", std::current_exception(),
                                 {{"cause", listwright_backup::failure_cause(std::current_exception(), backup_root)}});
  } catch (const RekordboxPlaylistError&) {
    throw;
  } catch (const exports::OsError&) {
    throw;
  } catch (...) {
    // The library was found sound by the dry run a moment ago: what SQLite
    // answers as damage while it is copied is a read the disk failed.
    if (deckbridge::looks_damaged(std::current_exception()))
      throw exports::read_failure_in("No se pudo hacer la copia de seguridad de la biblioteca de Rekordbox",
                                     held_files::refused_file(library_db));
    throw RekordboxPlaylistError("backup_failed", std::current_exception(),
                                 {{"cause", listwright_backup::failure_cause(std::current_exception(), backup_root)}});
  }
  if (prune) {
    if (const auto kept = kept_beside(library_db.parent_path(), out.first))
      listwright_backup::prune_backups(backup_root, *kept);
  }
  return out;
}

}  // namespace

std::pair<fs::path, Hashes> _backup(const fs::path& library_dir, const fs::path& backup_root,
                                    const djay_listwright::Clock& now, Session& library) {
  return make_library_backup(library_dir / "master.db", backup_root, now, false, [&](const fs::path& dir) {
    Hashes out;
    const fs::path copy = dir / "master.db";
    library.copy_database_to(copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    out.emplace_back("master.db", _sha256(copy));
    // The empty log of a library in write-ahead-log mode; its index beside
    // it is not recorded, since every reader of the copy rewrites it.
    if (fs::exists(fs::symlink_status(dir / "master.db-wal")))
      out.emplace_back("master.db-wal", _sha256(dir / "master.db-wal"));
    const fs::path xml = library_dir / rekordbox_masterdb::kPlaylistFile;
    if (fs::exists(fs::symlink_status(xml)))
      out.emplace_back(rekordbox_masterdb::kPlaylistFile,
                       listwright_backup::copy_verified(xml, dir / rekordbox_masterdb::kPlaylistFile,
                                                        "library copy differs"));
    return out;
  });
}

std::pair<fs::path, Hashes> _backup_as_found(const fs::path& library_dir, const fs::path& backup_root,
                                             const djay_listwright::Clock& now) {
  // Finishing the journal changes the library: its backup prunes at once.
  return make_library_backup(library_dir / "master.db", backup_root, now, true,
                             [&](const fs::path& dir) { return _copy_library(library_dir, dir); });
}

std::map<std::string, std::string> _restore_failed_details(const fs::path& library_dir, const fs::path& backup_dir) {
  return {{"library", library_dir.string()},
          {"backup", backup_dir.string()},
          {"files", listwright_backup::library_files_text(
                        backup_dir, std::vector<std::string>(kLibraryFiles.begin(), kLibraryFiles.end()))}};
}

namespace {

bool is_library_file(const std::string& name) {
  return std::any_of(kLibraryFiles.begin(), kLibraryFiles.end(), [&](const char* n) { return name == n; });
}

std::string digest_or_absent(const fs::path& path) {
  return fs::exists(fs::symlink_status(path)) ? _sha256(path) : std::string();
}

std::optional<std::string> hash_of(const Hashes& hashes, const std::string& name) {
  for (const auto& [n, digest] : hashes)
    if (n == name) return digest;
  return std::nullopt;
}

// Puts the backup's playlist file in place of the live one (or removes the
// live one when the backup holds none).
void put_playlist_file_back(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes) {
  const fs::path live = library_dir / rekordbox_masterdb::kPlaylistFile;
  if (hash_of(hashes, rekordbox_masterdb::kPlaylistFile))
    listwright_backup::replace_from(backup_dir / rekordbox_masterdb::kPlaylistFile, live, true,
                                    library_dir / "master.db");
  else if (fs::exists(fs::symlink_status(live)))
    fs::remove(live);
}

// The backup's copies still hold what was backed up.
void check_backup(const fs::path& backup_dir, const Hashes& hashes) {
  for (const auto& [name, digest] : hashes)
    if (_sha256(backup_dir / name) != digest) listwright_backup::fail("backup copy differs", backup_dir / name);
}

// A step of a hot journal's playback that the disk failed (reading,
// writing or syncing the database, removing the journal): the journal stays
// hot, and playing it back again gives the same database, so the library
// keeps its data.
exports::OsError unfinished_playback(int err, const fs::path& library_dir) {
  return exports::OsError(err,
                          "No se pudo terminar de recuperar la biblioteca de Rekordbox, que tiene un guardado que "
                          "quedó a medias (el archivo \"master.db-journal\" junto a ella): " +
                              exports::write_failure_reason(err, library_dir.string()) +
                              ". No se guardó la lista y la biblioteca conserva sus datos. Abre Rekordbox para que "
                              "termine de recuperarla, ciérralo y vuelve a exportar.");
}

// Why the library's files may not be written (its database file, then its
// folder), asked of the files themselves: the system's refusal, else 0.
int library_not_writable(const fs::path& library_dir) {
  for (const fs::path& p : {library_dir / "master.db", library_dir}) {
    if (::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0) continue;
    if (errno == EACCES || errno == EPERM || errno == EROFS) return errno;
  }
  return 0;
}

// The system's reason when SQLite refused to write the library because its
// files may not be written (a read-only database file, or folder, or disk),
// asked of the files themselves; else 0. SQLite's "read-only" answers carry
// no system error of their own (some come with one of an earlier call), so
// neither they nor a refusal of the library's own files that SQLCipher's
// layer words as a file-system error say which file refused.
int refused_as_read_only(std::exception_ptr cause, const fs::path& library_dir) {
  try {
    std::rethrow_exception(cause);
  } catch (const deckbridge::StoreSqliteError& e) {
    if ((e.result_code() & 0xff) != SQLITE_READONLY) return 0;
  } catch (const exports::OsError&) {
    return 0;  // already said
  } catch (const fs::filesystem_error& e) {
    const int err = e.code().category() == std::generic_category() ? e.code().value() : 0;
    if (err != EACCES && err != EPERM && err != EROFS) return 0;
    if (!e.path1().empty() && e.path1().parent_path() != library_dir) return 0;
  } catch (...) {
    return 0;
  }
  return library_not_writable(library_dir);
}

RekordboxPlaylistError restore_failed(const fs::path& library_dir, const fs::path& backup_dir) {
  return RekordboxPlaylistError("restore_failed", std::current_exception(), _restore_failed_details(library_dir, backup_dir));
}

// A put-back of the backup file for file that a read the disk failed kept
// from finishing or from being proved (`file`, the library's or the
// backup's): the disk's failure, never a backup for the DJ to copy by hand
// from a disk that does not read. The write's journal stays, so the next
// export, once the disk reads, finishes the put-back or says what to do.
exports::OsError put_back_unread(const fs::path& backup_dir, const fs::path& file) {
  return exports::OsError(EIO, "No se pudo devolver a la biblioteca de Rekordbox la copia de seguridad \"" +
                                   backup_dir.string() +
                                   "\", que necesita porque quedó dañada tras guardar la lista: " +
                                   exports::read_failure_reason(file) +
                                   ". No abras Rekordbox; cuando el disco vuelva a leer bien, exporta de nuevo: la "
                                   "exportación terminará de devolverla o te dirá qué hacer.");
}

}  // namespace

void _put_back(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes, const Detector& detector,
               Session& library, const std::string& written_playlist_file) {
  try {
    _require_closed(detector);
    check_backup(backup_dir, hashes);
    library.put_back(backup_dir / "master.db");
    // The playlist file goes back while it holds what this write left.
    const fs::path live = library_dir / rekordbox_masterdb::kPlaylistFile;
    if (digest_or_absent(live) == written_playlist_file && hash_of(hashes, rekordbox_masterdb::kPlaylistFile) !=
                                                               std::optional<std::string>(written_playlist_file))
      put_playlist_file_back(library_dir, backup_dir, hashes);
  } catch (const rekordbox_masterdb::LibraryChanged&) {
    throw;
  } catch (...) {
    throw restore_failed(library_dir, backup_dir);
  }
}

void _put_back_files(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes,
                     const Detector& detector, const std::string& written_playlist_file,
                     const std::function<void(const FileState& found)>& before_change) {
  const fs::path db = library_dir / "master.db";
  try {
    _require_closed(detector);
    check_backup(backup_dir, hashes);
    // Files replaced under a connection that has the library open would be
    // lost to it, and a journal beside them would be played back over them.
    if (library_lock::opened_by_a_connection(db)) listwright_backup::fail("the library is open in another program", db);
    if (rollback_journal::inspect(db) != rollback_journal::State::absent)
      listwright_backup::fail("a rollback journal lies beside the library", db);
    // What the put-back replaces, told before it changes anything (the
    // write's journal records it, so that a run cut off in the middle is
    // finished by the next one).
    if (before_change) before_change(_database_state(library_dir));
    // The log and its index first, the database last: a run cut off in
    // between leaves the damaged database beside an empty log, never the
    // backup's database beside a log of later writes.
    for (const char* name : {"master.db-wal", "master.db-shm"}) {
      const fs::path live = library_dir / name;
      if (fs::exists(fs::symlink_status(backup_dir / name))) listwright_backup::replace_from(backup_dir / name, live, false, db);
      else if (fs::exists(fs::symlink_status(live))) fs::remove(live);
    }
    listwright_backup::replace_from(backup_dir / "master.db", db, false, db);
    // Each file put back proved by its digest, then the playlist file.
    const auto finish = [&] {
      for (const auto& [name, digest] : hashes) {
        if (name == rekordbox_masterdb::kPlaylistFile) continue;
        if (_sha256(library_dir / name) != digest) listwright_backup::fail("restored copy differs", library_dir / name);
      }
      const fs::path live = library_dir / rekordbox_masterdb::kPlaylistFile;
      if (digest_or_absent(live) == written_playlist_file && hash_of(hashes, rekordbox_masterdb::kPlaylistFile) !=
                                                                 std::optional<std::string>(written_playlist_file))
        put_playlist_file_back(library_dir, backup_dir, hashes);
    };
    try {
      finish();
    } catch (...) {
      // A read the disk failed once: read again, which proves the files
      // put back (and puts the playlist file back) or meets the disk's
      // failure again.
      if (!deckbridge::failed_read(std::current_exception(), db)) throw;
      finish();
    }
  } catch (...) {
    if (const auto unread = deckbridge::failed_read(std::current_exception(), db)) throw put_back_unread(backup_dir, *unread);
    throw restore_failed(library_dir, backup_dir);
  }
}

FileState _database_state(const fs::path& library_dir) {
  return listwright_backup::file_state(
      {{"master.db", library_dir / "master.db"}, {"master.db-wal", library_dir / "master.db-wal"}});
}

// ---- Journal of a commit --------------------------------------------------------------------

namespace {

using listwright_backup::kMaxJournalBytes;

bool is_digest(const json& v) { return v.is_string() && listwright_backup::is_digest(v.get_ref<const std::string&>()); }

bool is_digest_or_absent(const json& v) {
  return is_digest(v) || (v.is_string() && v.get_ref<const std::string&>().empty());
}

struct Journal {
  fs::path backup_dir;
  Hashes hashes;  // LIBRARY_FILES order
  // This version's: the playlists the commit adds, the playlist file before and after.
  std::vector<std::string> playlists;
  std::string playlist_file_before, playlist_file_after;
  // The earlier version's: every state its commit could leave each file in ("" for an absent file).
  bool earlier = false;
  std::map<std::string, std::set<std::string>> may_hold;
  // This version's, once the write's backup is being put back file for
  // file: the library's database and log as the put-back found them.
  std::optional<FileState> put_back_found;
};

// The journal as this writer (or its earlier version) writes it, or no
// value for anything else (what cannot be read included). Opened as what
// it is: a link or a FIFO put at its name is never followed nor waited on.
std::optional<Journal> parse_journal(const std::string& text) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("backup_dir") || !doc["backup_dir"].is_string() || !doc.contains("backup") ||
      !doc["backup"].is_object())
    return std::nullopt;
  Journal out;
  out.backup_dir = doc["backup_dir"].get<std::string>();
  if (!out.backup_dir.is_absolute()) return std::nullopt;
  for (const char* name : kLibraryFiles) {
    if (!doc["backup"].contains(name)) continue;
    if (!is_digest(doc["backup"][name])) return std::nullopt;
    out.hashes.emplace_back(name, doc["backup"][name].get<std::string>());
  }
  if (out.hashes.size() != doc["backup"].size() || out.hashes.empty() || out.hashes.front().first != "master.db")
    return std::nullopt;
  if (doc.contains("playlists") && doc["playlists"].is_array() && doc.contains("playlist_file") &&
      doc["playlist_file"].is_object()) {
    for (const auto& id : doc["playlists"]) {
      if (!id.is_string() || !rekordbox_masterdb::playlist_file_id(id.get<std::string>())) return std::nullopt;
      out.playlists.push_back(id.get<std::string>());
    }
    const json& file = doc["playlist_file"];
    if (!file.contains("before") || !file.contains("after") || !is_digest_or_absent(file["before"]) ||
        !is_digest_or_absent(file["after"]))
      return std::nullopt;
    out.playlist_file_before = file["before"].get<std::string>();
    out.playlist_file_after = file["after"].get<std::string>();
    if (doc.contains("put_back")) {
      const json& put_back = doc["put_back"];
      if (!put_back.is_object() || !put_back.contains("found") || !put_back["found"].is_object()) return std::nullopt;
      FileState found;
      for (const auto& [name, digest] : put_back["found"].items()) {
        if ((name != "master.db" && name != "master.db-wal") || !is_digest(digest)) return std::nullopt;
        found[name] = digest.get<std::string>();
      }
      out.put_back_found = std::move(found);
    }
    return out;
  }
  if (!doc.contains("may_hold") || !doc["may_hold"].is_object()) return std::nullopt;
  out.earlier = true;
  for (const auto& [name, states] : doc["may_hold"].items()) {
    if (!is_library_file(name) || !states.is_array()) return std::nullopt;
    for (const auto& state : states) {
      if (!is_digest_or_absent(state)) return std::nullopt;
      out.may_hold[name].insert(state.get<std::string>());
    }
  }
  // A journal of a version that guarded fewer files: the files it did not
  // name were absent from every state its write could leave.
  for (const char* name : kLibraryFiles) out.may_hold.try_emplace(name, std::set<std::string>{std::string()});
  return out;
}

std::optional<Journal> read_journal(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = listwright_backup::read_small_file(path, kMaxJournalBytes);
  } catch (const fs::filesystem_error&) {
  }
  if (!text) return std::nullopt;
  return parse_journal(*text);
}

}  // namespace

void _write_journal(const fs::path& journal, const fs::path& backup_dir, const Hashes& hashes,
                    const rekordbox_masterdb::CommitPlan& plan, const FileState* put_back_found) {
  json doc = json::object();
  doc["backup_dir"] = backup_dir.string();
  json backed = json::object();
  for (const auto& [name, digest] : hashes) backed[name] = digest;
  doc["backup"] = std::move(backed);
  doc["playlists"] = plan.playlist_ids;
  doc["playlist_file"] = json{{"before", plan.playlist_file_before}, {"after", plan.playlist_file_after}};
  if (put_back_found) doc["put_back"] = json{{"found", *put_back_found}};
  cipherdb::write_file_atomic(journal, doc.dump());
}

void _drop_journal(const fs::path& journal) {
  // The removal is made durable before the write is reported.
  listwright_backup::remove_durably(journal);
}

namespace {

// A journal of this writer: its owned name, or the single name an earlier
// version used.
bool is_journal_name(std::string_view name) {
  return name == kJournalFile || cipherdb::is_owned_name(name, kJournalFile);
}

std::optional<std::vector<fs::path>> kept_beside(const fs::path& library_dir, const fs::path& backup) {
  return listwright_backup::kept_beside(library_dir, backup, is_journal_name,
                                        [](const fs::path& path) -> std::optional<fs::path> {
                                          const auto text = listwright_backup::read_small_file(path, kMaxJournalBytes);
                                          const auto journal = text ? parse_journal(*text) : std::nullopt;
                                          if (journal) return journal->backup_dir;
                                          return std::nullopt;
                                        });
}

// A temporary file that a writer of this library makes beside a library
// file or a journal: one of write_file_atomic's, the fixed one an earlier
// version used, or a restore's.
bool is_temp_name(std::string_view name) {
  const std::string_view temp(cipherdb::kTempSuffix);
  const auto at = name.rfind(temp);
  if (at != std::string_view::npos) {
    const std::string_view of = name.substr(0, at);
    if (!is_library_file(std::string(of)) && !is_journal_name(of)) return false;
    return at + temp.size() == name.size() || cipherdb::is_owned_name(name, name.substr(0, at + temp.size()));
  }
  const std::string_view restore(listwright_backup::kRestoreSuffix);
  return name.size() > restore.size() && name.substr(name.size() - restore.size()) == restore &&
         is_library_file(std::string(name.substr(0, name.size() - restore.size())));
}

std::vector<fs::path> entries_named(const fs::path& library_dir, bool (*match)(std::string_view)) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(library_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (match(it->path().filename().string())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What an interrupted write's settling reads of the library: whether it
// holds one of the write's playlists, and whether it passes SQLite's
// integrity check.
struct SettlingReading {
  bool holds = false;
  bool sound = true;
};

// What the library holds, as every reader from now on finds it, read
// through SQLCipher with the key and settings of the engine. The connection
// may write: beside a hot journal (most likely the cut-off write's own,
// killed inside SQLite's commit) its first read finishes the journal as
// SQLite finishes it, under SQLite's exclusive lock and through the journal
// guard, which refuses one these rules cannot settle; a read-only connection
// would only refuse to play it back.
SettlingReading read_for_settling(const fs::path& db, const std::vector<std::string>& ids) {
  cipherdb::OpenOptions o;
  o.access = cipherdb::Access::read_write;
  o.busy_wait = rekordbox_masterdb::kBusyWait;
  cipherdb::Connection c = cipherdb::Connection::open(db, cipherdb::key_from_environment().value_or(std::string()),
                                                      cipherdb::settings_from_environment(), o);
  // In write-ahead-log mode the cut-off write's frames, its commit frame
  // among them, may lie past what the log's index holds (its log's sync
  // failed, and so did what was meant to overwrite them, or another
  // program's connection keeps the index as it was): overwritten first, so
  // that what this connection reads is what the library holds from now on.
  rekordbox_masterdb::overwrite_frames_past_index(c);
  SettlingReading out;
  {
    cipherdb::Stmt s(c, std::string("SELECT 1 FROM ") + rekordbox_masterdb::kPlaylistTable + " WHERE CAST(ID AS TEXT)=?");
    for (const auto& id : ids) {
      s.bind(1, id);
      if (s.step()) {
        out.holds = true;
        break;
      }
      s.reset();
    }
  }
  // The write was cut off before its own check: made here.
  cipherdb::Stmt check(c, "PRAGMA integrity_check");
  while (check.step()) {
    const std::string row = check.text(0);
    // A page the disk failed to read is the disk's failure, not damage.
    listwright_sql::throw_if_integrity_row_failed_read(row, db);
    if (row != "ok") out.sound = false;
  }
  return out;
}

// Whether a failure to read the library says that it is no longer a
// database its key opens or that its pages fail their checks.
bool found_damaged(std::exception_ptr unread) {
  try {
    std::rethrow_exception(unread);
  } catch (const cipherdb::CipherError& e) {
    return e.code() == "damaged" || e.code() == "unlock_failed";
  } catch (const deckbridge::StoreSqliteError& e) {
    const int primary = e.result_code() & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  } catch (...) {
    return false;
  }
}

// Throws the read the disk refuses of the library's files (its database,
// log or journal; held_files::refused_read), as held_files::ReadFailure;
// returns when every byte of them reads.
void refuse_if_the_disk_refuses(const fs::path& db) {
  if (const auto refused = held_files::refused_read(db)) throw held_files::ReadFailure(refused->path, refused->err);
}

// "library_damaged" already saying which backup not to copy back: passed on
// as it is, never given the newest backup's name (_naming_newest_backup).
class DamagedAndTold : public RekordboxPlaylistError {
 public:
  using RekordboxPlaylistError::RekordboxPlaylistError;
};

// Whether an interrupted write's backup still holds what it recorded and
// its database opens with the engine's key: a library that no longer does,
// beside that write's journal, is damaged, not opened with a wrong key.
bool backup_opens(const Journal& journal) {
  try {
    check_backup(journal.backup_dir, journal.hashes);
    cipherdb::Connection::open(journal.backup_dir / "master.db",
                               cipherdb::key_from_environment().value_or(std::string()),
                               cipherdb::settings_from_environment());
    return true;
  } catch (...) {
    return false;
  }
}

// A put-back of the backup file for file, cut off in the middle (the
// journal's mark): finished, as the write would have finished it, while the
// library's database and log each hold what the put-back found or what the
// backup holds (an empty log reads as none), so nothing but that put-back
// has changed them. False, nothing done, when they hold anything else.
// A put-back that cannot be made here: "restore_failed", naming the backup.
bool finish_put_back(const fs::path& library_dir, const Journal& journal, const Detector& detector) {
  const auto as_read = [](FileState state, const fs::path& dir) {
    std::error_code ec;
    if (state.count("master.db-wal") && fs::file_size(dir / "master.db-wal", ec) == 0 && !ec) state.erase("master.db-wal");
    return state;
  };
  const FileState now = as_read(_database_state(library_dir), library_dir);
  FileState found = *journal.put_back_found;
  if (found.count("master.db-wal") && found["master.db-wal"] == digest::sha256_hex("")) found.erase("master.db-wal");
  const FileState backup = as_read(_database_state(journal.backup_dir), journal.backup_dir);
  for (const char* name : {"master.db", "master.db-wal"}) {
    const auto of = [&](const FileState& state) {
      const auto it = state.find(name);
      return it == state.end() ? std::string() : it->second;
    };
    if (of(now) != of(found) && of(now) != of(backup)) return false;
  }
  _put_back_files(library_dir, journal.backup_dir, journal.hashes, detector, journal.playlist_file_after, {});
  return true;
}

// The earlier version's journal: whether every library file holds a state
// its commit could leave, and not all of them the backup's.
bool cut_off_by_earlier_version(const Journal& journal, const FileState& live) {
  if (live == FileState(journal.hashes.begin(), journal.hashes.end())) return false;
  for (const char* name : kLibraryFiles) {
    const auto now = live.find(name);
    const auto allowed = journal.may_hold.find(name);
    if (allowed == journal.may_hold.end() || !allowed->second.count(now == live.end() ? std::string() : now->second))
      return false;  // not a state that write could leave: someone else's since
  }
  return true;
}

// A failure to settle an interrupted write, as the DJ reads it: as every
// failure before anything is written (_raise_unwritten), except beside
// SQLite's hot journal, where a step the disk failed is the finishing of that
// journal (which keeps the library's data) and what is not known otherwise
// is a journal that could not be finished.
[[noreturn]] void settling_failed(std::exception_ptr error, const fs::path& library_dir, bool hot) {
  // A library file that may not be written is that, journal or not.
  if (hot && !refused_as_read_only(error, library_dir)) {
    try {
      std::rethrow_exception(error);
    } catch (const RekordboxPlaylistError&) {
    } catch (const exports::OsError&) {
    } catch (const std::system_error& e) {
      throw unfinished_playback(e.code().value(), library_dir);
    } catch (...) {
      if (_classify(error).code() == "unsupported_library")
        throw RekordboxPlaylistError("journal_not_recovered", error);
    }
  }
  _raise_unwritten(error, library_dir);
}

// One interrupted write's journal: see _finish_interrupted.
bool finish_journal(const fs::path& library_dir, const fs::path& path, const Detector& detector,
                    std::vector<fs::path>* put_back_finished) {
  const auto journal = read_journal(path);
  if (!journal) return false;
  const fs::path db = library_dir / "master.db";
  // Whether SQLite's journal of a write cut off in its commit lies there
  // too, for the words of a failure to finish it.
  bool hot = false;
  try {
    hot = rollback_journal::inspect(db) == rollback_journal::State::hot;
  } catch (const fs::filesystem_error&) {
  }
  bool put_back = false;
  try {
    if (journal->put_back_found && finish_put_back(library_dir, *journal, detector)) {
      // The write found the library damaged and was putting its backup back.
      put_back = true;
      if (put_back_finished) put_back_finished->push_back(journal->backup_dir);
    } else if (!journal->earlier) {
      // Committed: the write stands. Not: the playlist file goes back while
      // it holds what that write left. A library that no longer opens with
      // the key that opened it for that write a moment before, or fails
      // SQLite's integrity check, was damaged after it: the backup made
      // right before it is named, never a wrong key. But what SQLite
      // answers as damage is a read the disk refused when the disk itself
      // refuses one of the library's files: the disk's failure, to be tried
      // again, the journal kept.
      SettlingReading reading;
      try {
        reading = read_for_settling(db, journal->playlists);
      } catch (...) {
        if (found_damaged(std::current_exception())) {
          refuse_if_the_disk_refuses(db);
          if (backup_opens(*journal)) throw restore_failed(library_dir, journal->backup_dir);
        }
        throw;
      }
      if (!reading.sound) {
        refuse_if_the_disk_refuses(db);
        if (backup_opens(*journal)) throw restore_failed(library_dir, journal->backup_dir);
        // That write's backup, the newest, no longer holds what it held (or
        // its disk refuses to read it): never one for the DJ to copy back.
        refuse_if_the_disk_refuses(journal->backup_dir / "master.db");
        throw DamagedAndTold(RekordboxPlaylistError("library_damaged"),
                             djay_listwright::_format_message(_damaged_texts(), "backup_changed",
                                                              {{"backup", journal->backup_dir.string()}}));
      }
      const bool committed = reading.holds;
      const fs::path xml = library_dir / rekordbox_masterdb::kPlaylistFile;
      if (!committed && journal->playlist_file_after != journal->playlist_file_before &&
          digest_or_absent(xml) == journal->playlist_file_after) {
        try {
          _require_closed(detector);
          put_playlist_file_back(library_dir, journal->backup_dir, journal->hashes);
        } catch (...) {
          throw restore_failed(library_dir, journal->backup_dir);
        }
        put_back = true;
      }
    } else {
      const FileState live = rekordbox_masterdb::library_state(library_dir);
      if (cut_off_by_earlier_version(*journal, live)) {
        try {
          _require_closed(detector);
          check_backup(journal->backup_dir, journal->hashes);
          const std::string key = cipherdb::key_from_environment().value_or(std::string());
          const cipherdb::Settings settings = cipherdb::settings_from_environment();
          cipherdb::OpenOptions o;
          o.access = cipherdb::Access::read_write;
          o.busy_wait = rekordbox_masterdb::kBusyWait;
          cipherdb::Connection c = cipherdb::Connection::open(db, key, settings, o);
          // Inside the transaction: master.db itself still as that write left it.
          const FileState at_start = live;
          rekordbox_masterdb::put_back_database(c, journal->backup_dir / "master.db", key, settings, [&] {
            const auto allowed = journal->may_hold.find("master.db");
            return allowed != journal->may_hold.end() && allowed->second.count(digest_or_absent(db)) &&
                   at_start.count("master.db") && at_start.at("master.db") == digest_or_absent(db);
          });
          c.close();
          put_playlist_file_back(library_dir, journal->backup_dir, journal->hashes);
        } catch (...) {
          throw restore_failed(library_dir, journal->backup_dir);
        }
        put_back = true;
      }
    }
  } catch (...) {
    settling_failed(std::current_exception(), library_dir, hot);
  }
  try {
    _drop_journal(path);
  } catch (const fs::filesystem_error&) {
    // Met again by the next run, which then settles it the same way.
  }
  return put_back;
}

}  // namespace

bool _finish_interrupted(const fs::path& library_dir, const Detector& detector,
                         std::vector<fs::path>* put_back_finished) {
  bool restored = false;
  for (const fs::path& journal : entries_named(library_dir, is_journal_name))
    restored = finish_journal(library_dir, journal, detector, put_back_finished) || restored;
  return restored;
}

void _refuse_unless_files_beside(const fs::path& db) {
  const fs::path library_dir = db.parent_path();
  held_files::refuse_unless_regular_database(db);
  held_files::refuse_unless_regular_beside(library_dir / rekordbox_masterdb::kPlaylistFile);
  held_files::refuse_unless_regular_beside(library_lock::lock_path(db));
  for (const char* name : kLibraryFiles)
    held_files::refuse_unless_regular_beside(library_dir / (std::string(name) + listwright_backup::kRestoreSuffix));
  for (const fs::path& journal : entries_named(library_dir, is_journal_name))
    held_files::refuse_unless_regular_beside(journal);
}

int _remove_leftovers(const fs::path& library_dir) {
  int removed = 0;
  for (const fs::path& leftover : entries_named(library_dir, is_temp_name)) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(leftover, ec))) continue;
    // A put-back's journal written whole, its rename cut off: the put-back
    // had changed nothing yet, and what it found is recorded; it takes its
    // journal's name (in place of the write's), to be finished as any
    // put-back is.
    const std::string n = leftover.filename().string();
    const auto at = n.rfind(cipherdb::kTempSuffix);
    if (at != std::string::npos && is_journal_name(std::string_view(n).substr(0, at))) {
      const auto journal = read_journal(leftover);
      if (journal && journal->put_back_found) {
        try {
          listwright_backup::rename_into_place(leftover, library_dir / n.substr(0, at));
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

void _raise_unwritten(std::exception_ptr cause, const fs::path& library_dir) {
  const fs::path db = library_dir / "master.db";
  if (djay_listwright::_unusable_file(cause, db)) throw _classify(cause, db);
  if (const int err = refused_as_read_only(cause, library_dir))
    throw exports::library_write_failure(err, "la lista en la biblioteca de Rekordbox", db, " No se modificó nada.");
  try {
    std::rethrow_exception(cause);
  } catch (const RekordboxPlaylistError&) {
    throw;
  } catch (const exports::OsError&) {
    throw;
  } catch (const held_files::ReadFailure& e) {
    throw exports::read_failure("la lista en la biblioteca de Rekordbox", e.path1().empty() ? db : e.path1());
  } catch (const std::system_error& e) {
    throw exports::library_write_failure(e.code().value(), "la lista en la biblioteca de Rekordbox", db,
                                         " No se modificó nada.");
  } catch (...) {
    throw _classify(cause, db);
  }
}

// ---- Snapshot folders ------------------------------------------------------------------------

namespace {

// A private folder of the temporary folder for one look at a copy of the
// library, held while it is used and removed with everything in it when
// this ends. The process id in its name says which run made it; the sweep
// does not go by it.
using Snapshot = snapshot_folder::Held;

Snapshot make_snapshot_folder() {
  return Snapshot(fs::temp_directory_path(), std::string(kSnapshotPrefix) + std::to_string(::getpid()) + "-");
}

// A snapshot folder's name: the prefix, the run's process id and "-" (none
// in an older form), then mkdtemp's six letters or digits.
bool is_snapshot_name(std::string_view name) {
  if (!name.starts_with(kSnapshotPrefix)) return false;
  name.remove_prefix(std::string_view(kSnapshotPrefix).size());
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name.size() < 6 || !std::all_of(name.end() - 6, name.end(), alnum)) return false;
  name.remove_suffix(6);
  if (name.empty()) return true;
  return name.size() >= 2 && name.size() <= 11 && name.back() == '-' &&
         std::all_of(name.begin(), name.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- An unfinished write's rollback journal --------------------------------------------------

namespace {

// Whether the database image (encrypted, as the playback leaves the file)
// opens with the key and passes SQLite's integrity check: opened through
// SQLCipher from a private folder of the temporary folder, which holds it
// encrypted, as the library does, and goes at once.
void check_recovered(std::string_view image, const fs::path& db, const std::string& passphrase,
                     const cipherdb::Settings& settings) {
  const Snapshot check = make_snapshot_folder();
  const fs::path copy = check.path() / "master.db";
  cipherdb::write_private_file(copy, image);
  const fs::path wal = with_suffix(db, "-wal");
  if (fs::exists(fs::symlink_status(wal))) cipherdb::write_private_file(with_suffix(copy, "-wal"), held_files::read_all(wal));
  cipherdb::Connection conn = cipherdb::Connection::open(copy, passphrase, settings);
  cipherdb::Stmt st(conn, "PRAGMA integrity_check");
  const bool ok = st.step() && st.text(0) == "ok" && !st.step();
  if (!ok) throw rollback_journal::Unrecoverable("the rolled-back database fails its integrity check");
}

// The state of SQLite's rollback journal beside `db`, once a writer still at
// work on it has had the session's busy wait to end. Files the disk fails to
// examine or read are said as the disk's failure, with nothing changed:
// only a writer at work (State::live) is another program holding the library.
rollback_journal::State journal_beside(const fs::path& db) {
  try {
    return rollback_journal::inspect_waiting(db, rekordbox_masterdb::kBusyWait);
  } catch (const fs::filesystem_error&) {
    _raise_unwritten(std::current_exception(), db.parent_path());
  }
}

}  // namespace

std::optional<std::pair<fs::path, Hashes>> _recover_journal(const fs::path& db, const fs::path& backup_root,
                                                            const djay_listwright::Clock& now) {
  using rollback_journal::State;
  const fs::path library_dir = db.parent_path();
  const State found = journal_beside(db);
  if (found == State::absent || found == State::inert) return std::nullopt;
  if (found == State::live) throw RekordboxPlaylistError("library_busy");  // its writer is still at work
  if (found == State::unusual) throw RekordboxPlaylistError("journal_not_recovered");
  // A database file (or folder) that may not be written cannot take the
  // playback: said as that, naming what refused, as without a journal,
  // before anything is backed up.
  if (const int err = library_not_writable(library_dir))
    throw exports::library_write_failure(err, "la lista en la biblioteca de Rekordbox", db, " No se modificó nada.");

  const auto passphrase = cipherdb::key_from_environment();
  if (!passphrase) throw RekordboxPlaylistError("unlock_failed");
  std::optional<std::pair<fs::path, Hashes>> as_found;
  try {
    const cipherdb::Settings settings = cipherdb::settings_from_environment();
    rollback_journal::Steps steps;
    steps.page_size = static_cast<std::uint32_t>(settings.page_size);
    steps.plain_page = cipherdb::journal_plain_pages(db, *passphrase, settings);
    steps.check = [&](std::string_view image) { check_recovered(image, db, *passphrase, settings); };
    // The library as it was found, journal included, before anything changes.
    steps.before = [&] { as_found = _backup_as_found(library_dir, backup_root, now); };
    rollback_journal::roll_back(db, steps);
  } catch (const rollback_journal::Busy&) {
    throw RekordboxPlaylistError("library_busy", std::current_exception());
  } catch (const rollback_journal::Unrecoverable&) {
    throw RekordboxPlaylistError("journal_not_recovered", std::current_exception());
  } catch (const cipherdb::CipherError& e) {
    if (e.code() == "unlock_failed") throw RekordboxPlaylistError("unlock_failed", std::current_exception());
    throw RekordboxPlaylistError("journal_not_recovered", std::current_exception());
  } catch (const RekordboxPlaylistError&) {
    throw;
  } catch (const exports::OsError&) {
    throw;  // the backup refused by the disk, said as such
  } catch (const std::system_error& e) {
    throw unfinished_playback(e.code().value(), library_dir);
  }
  return as_found;
}

// ---- Dry run, staging, commit, read-back ------------------------------------------------------

int sweep_snapshots(const fs::path& temp_dir) {
  return snapshot_folder::sweep(temp_dir, {is_snapshot_name, kSnapshotMaxAge});
}

namespace {

// What SQLite's integrity check finds wrong with a copy of the library (a
// page that fails its own check is one such finding), through SQLCipher
// with the library's key and settings.
std::vector<std::string> damage_in(const fs::path& copy) {
  std::vector<std::string> problems;
  try {
    cipherdb::Connection c = cipherdb::Connection::open(
        copy, cipherdb::key_from_environment().value_or(std::string()), cipherdb::settings_from_environment());
    cipherdb::Stmt s(c, "PRAGMA integrity_check");
    while (s.step()) {
      const std::string row = s.text(0);
      // A page the disk failed to read is the disk's failure, not damage.
      listwright_sql::throw_if_integrity_row_failed_read(row, copy);
      if (row != "ok") problems.push_back(row);
    }
  } catch (const cipherdb::CipherError& e) {
    if (e.code() != "damaged") throw;
    problems.push_back(e.what());
  }
  return problems;
}

// Whether damage stands on a second reading of the library `db`: a new
// snapshot of it, checked as the dry run checks its own. A reading that
// cannot be made, or fails otherwise than on damage, says no.
bool damage_stands(const fs::path& db) {
  try {
    const Snapshot again = make_snapshot_folder();
    return !damage_in(deckshelf::_copy_library_into(db, again.path())).empty();
  } catch (...) {
    return deckbridge::looks_damaged(std::current_exception());
  }
}

}  // namespace

namespace {

// Throws the disk's failure, with nothing changed, when `error` is a
// file-system error (reading the library, or writing the snapshot: its path
// names the folder); returns otherwise.
void disk_failure_of(std::exception_ptr error, const fs::path& library_dir) {
  try {
    std::rethrow_exception(error);
  } catch (const held_files::ReadFailure& e) {
    // A read the disk failed, of the library or of the snapshot's copy.
    throw exports::read_failure("la lista en la biblioteca de Rekordbox",
                                e.path1().empty() ? library_dir / "master.db" : e.path1());
  } catch (const fs::filesystem_error& e) {
    const fs::path at = e.path1().empty() ? library_dir / "master.db" : e.path1();
    if (at.parent_path() == library_dir) _raise_unwritten(error, library_dir);
    throw exports::write_failure(e.code().value(), "la lista en la biblioteca de Rekordbox", at.parent_path().string(),
                                 " No se modificó nada.");
  } catch (...) {
  }
}

// The dry run's snapshot folder: one the temporary folder's disk refuses
// (its mark cannot be written there, say) is said as that disk's failure,
// with nothing changed, as a copy into it that fails is.
Snapshot snapshot_for_dry_run(const fs::path& db) {
  try {
    return make_snapshot_folder();
  } catch (const fs::filesystem_error&) {
    disk_failure_of(std::current_exception(), db.parent_path());
    throw;
  }
}

}  // namespace

namespace {

// The write made on the dry run's snapshot first, with a copy of the
// playlist file beside it: a library that would refuse it (a table the
// write changes that cannot be changed, such as a view in a table's place,
// or a constraint it breaks) or read it back wrong is refused now, before
// the library is backed up: every try would otherwise back it up in vain
// and push one more good backup out.
void write_on_snapshot(Session& snapshot, const fs::path& snapshot_dir, const fs::path& library_dir,
                       const std::string& playlist_name, const std::vector<std::string>& ids) {
  const fs::path xml = library_dir / rekordbox_masterdb::kPlaylistFile;
  if (fs::exists(fs::symlink_status(xml)))
    cipherdb::write_private_file(snapshot_dir / rekordbox_masterdb::kPlaylistFile,
                                 rekordbox_masterdb::read_playlist_file(xml));
  const std::string name = _free_name(snapshot, playlist_name);
  const auto row = snapshot.create_playlist(name);
  for (const auto& id : ids) snapshot.add_track(row.id, id);
  try {
    snapshot.commit();
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()).find(rekordbox_masterdb::kRunningText) != std::string_view::npos)
      throw RekordboxPlaylistError("rekordbox_running", std::current_exception());
    throw;
  }
  if (!read_back_problems(snapshot, row.id, name, ids).empty()) throw RekordboxPlaylistError("unsupported_library");
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> _dry_run(const fs::path& db, const Opener& open_db,
                                                                       const std::vector<std::string>& track_paths,
                                                                       const std::string& playlist_name) {
  sweep_snapshots(fs::temp_directory_path());
  const Snapshot snap = snapshot_for_dry_run(db);
  fs::path copy;
  try {
    copy = deckshelf::_copy_library_into(db, snap.path());
  } catch (const deckbridge::ConnectorProbeFailure& e) {
    // The reader's codes, as the writer says them: a journal these rules
    // cannot settle, a key that does not open the library, a library that
    // could not be copied consistently; a library's file that is not a
    // regular file is a library it cannot use, or, beside it, what it is.
    if (deckshelf::_refused_as_not_regular_file(e)) throw _classify(std::current_exception(), db);
    if (e.code() == "unreadable") throw RekordboxPlaylistError("journal_not_recovered", std::current_exception());
    if (e.code() == "unlock_failed") throw RekordboxPlaylistError("unlock_failed", std::current_exception());
    // A disk that failed reading the library is that, not a library in use.
    if (e.cause()) disk_failure_of(e.cause(), db.parent_path());
    if (e.code() == "malformed") {
      // The cipher layer's failure behind it: a damaged page is damage, once
      // a second reading meets it too (one read the disk failed looks the same).
      if (deckbridge::looks_damaged(e.cause()) && !damage_stands(db))
        throw exports::read_failure("la lista en la biblioteca de Rekordbox", db);
      if (e.cause()) throw _classify(e.cause());
      throw RekordboxPlaylistError("unsupported_library", std::current_exception());
    }
    throw RekordboxPlaylistError("library_busy", std::current_exception());
  } catch (const fs::filesystem_error&) {
    if (djay_listwright::_unusable_file(std::current_exception(), db)) throw _classify(std::current_exception(), db);
    disk_failure_of(std::current_exception(), db.parent_path());
    throw RekordboxPlaylistError("library_busy", std::current_exception());
  } catch (const RekordboxPlaylistError&) {
    throw;
  } catch (...) {
    throw _classify(std::current_exception(), db);
  }
  // A damaged library is refused before it is backed up: every try would
  // otherwise back it up, and push one more good backup out. One read the
  // disk failed makes the check find damage too: it is damage when a second
  // reading of the library finds it again, else that read's failure.
  bool damaged = false;
  try {
    damaged = !damage_in(copy).empty();
  } catch (...) {
    if (!deckbridge::looks_damaged(std::current_exception())) {
      disk_failure_of(std::current_exception(), db.parent_path());
      throw _classify(std::current_exception(), db);
    }
    damaged = true;
  }
  if (damaged) {
    if (damage_stands(db)) throw RekordboxPlaylistError("library_damaged");
    throw exports::read_failure("la lista en la biblioteca de Rekordbox", copy);
  }
  std::unique_ptr<Session> session;
  try {
    // The copy is this run's own, written by the write made on it below
    // whatever the library's own mode.
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    session = open_db(copy);
    auto out = _resolve_tracks(*session, track_paths);
    // A playlist file the commit would refuse is refused now, before the
    // library is backed up: every try would otherwise back it up in vain and
    // push one more good backup out.
    rekordbox_masterdb::check_playlist_file(db.parent_path());
    if (!out.first.empty()) write_on_snapshot(*session, snap.path(), db.parent_path(), playlist_name, out.first);
    _close(session);
    return out;
  } catch (...) {
    _close(session);
    disk_failure_of(std::current_exception(), db.parent_path());
    // The copy was found sound just now: what SQLite answers as damage in it
    // is a read the disk failed.
    if (deckbridge::looks_damaged(std::current_exception()))
      throw exports::read_failure("la lista en la biblioteca de Rekordbox", copy);
    throw _classify(std::current_exception(), db);
  }
}

Staged _stage(Session& library, const std::string& playlist_name, const std::vector<std::string>& track_paths,
              const Detector& detector) {
  auto [ids, skipped] = _resolve_tracks(library, track_paths);
  if (ids.empty()) throw RekordboxPlaylistError("no_known_tracks");
  const std::string name = _free_name(library, playlist_name);
  const auto row = library.create_playlist(name);
  for (const auto& id : ids) library.add_track(row.id, id);
  _require_closed(detector);
  return Staged{name, row.id, std::move(ids), std::move(skipped)};
}

void _commit(Session& library, const fs::path& library_dir) {
  try {
    library.commit();
  } catch (const rekordbox_masterdb::CommitInDoubt&) {
    throw;
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()).find(rekordbox_masterdb::kRunningText) == std::string_view::npos)
      _raise_unwritten(std::current_exception(), library_dir);
    const auto cause = std::current_exception();
    try {
      library.rollback();
    } catch (...) {
    }
    throw RekordboxPlaylistError("rekordbox_running", cause);
  } catch (...) {
    _raise_unwritten(std::current_exception(), library_dir);
  }
}

std::vector<std::string> read_back_problems(Session& library, const std::string& playlist_id, const std::string& name,
                                            const std::vector<std::string>& content_ids) {
  const auto row = library.find_playlist(playlist_id);
  if (!row || row->deleted) return {"new playlist not readable"};
  std::vector<std::string> problems;
  if (row->name != name || row->parent_id != "root" || row->attribute != 0) problems.push_back("playlist attributes differ");
  std::vector<rekordbox_masterdb::SongEntry> songs;
  for (const auto& s : row->songs)
    if (!s.deleted) songs.push_back(s);
  std::stable_sort(songs.begin(), songs.end(),
                   [](const auto& a, const auto& b) { return a.track_no.value_or(0) < b.track_no.value_or(0); });
  std::vector<std::string> got;
  for (const auto& s : songs) got.push_back(s.content_id);
  if (got != content_ids) problems.push_back("track order differs");
  for (std::size_t i = 0; i < songs.size(); ++i) {
    if (songs[i].track_no != static_cast<std::int64_t>(i + 1)) {
      problems.push_back("track numbers differ");
      break;
    }
  }
  if (!library.has_playlist_file() || !library.playlist_file_entry(row->id))
    problems.push_back("playlist missing from masterPlaylists6.xml");
  return problems;
}

// ---- The write flow -------------------------------------------------------------------------

const std::vector<std::string>& flow_steps() {
  static const std::vector<std::string> steps = {"running_check", "dry_run", "journal_finished", "open",
                                                 "backup",        "stage",   "commit",           "read_back"};
  return steps;
}

namespace {

// A committed write whose read-back could not read the library: why, in
// the DJ's words.
std::string unread_warning(std::exception_ptr unread, const fs::path& library_dir) {
  std::string why = "no se pudo volver a leer la biblioteca";
  try {
    std::rethrow_exception(unread);
  } catch (const held_files::ReadFailure& e) {
    why = exports::read_failure_reason(e.path1());
  } catch (const std::system_error& e) {
    why = exports::write_failure_reason(e.code().value(), library_dir.string());
  } catch (...) {
  }
  return "La lista se guardó en la colección de Rekordbox, pero no se pudo comprobar después: " + why +
         ". Revísala al abrir Rekordbox.";
}

// A committed write whose own journal beside the library could not be
// removed: the next export removes it; exporting this list again would add
// it twice.
std::string journal_left_warning(int err, const fs::path& library_dir) {
  return "La lista se guardó en la colección de Rekordbox, pero no se pudo borrar el registro que la exportación "
         "deja junto a la biblioteca mientras guarda: " +
         exports::write_failure_reason(err, library_dir.string()) +
         ". La próxima exportación a esta biblioteca lo retirará; no vuelvas a exportar esta lista.";
}

// A commit that failed where the library may hold the playlist all the
// same: the disk's failure, that the playlist may have been saved, and what
// the DJ checks before exporting it again.
exports::OsError commit_in_doubt(const rekordbox_masterdb::CommitInDoubt& doubt, const fs::path& library_dir,
                                 const std::string& name) {
  int err = EIO;
  try {
    std::rethrow_exception(doubt.failure());
  } catch (const std::system_error& e) {
    err = e.code().value();
  } catch (...) {
  }
  return exports::OsError(
      err, "No se pudo confirmar si la lista \"" + name + "\" se guardó en la colección de Rekordbox: " +
               exports::write_failure_reason(err, library_dir.string()) +
               ". Puede que se haya guardado: antes de volver a exportarla, mira en Rekordbox si está. La próxima "
               "exportación a esta biblioteca lo comprueba y deja la lista guardada una sola vez o ninguna, y "
               "masterPlaylists6.xml de acuerdo con ella.");
}

// A failure before anything is written, once the dry run has found the
// library sound: as _raise_unwritten says it, but what SQLite answers as
// damage is a read the disk failed. The library is not read a second time
// here: this export's own connection holds its locks, which another
// reading in this process would change.
[[noreturn]] void raise_unwritten_once_checked(std::exception_ptr cause, const fs::path& library_dir) {
  if (deckbridge::looks_damaged(cause))
    throw exports::read_failure("la lista en la biblioteca de Rekordbox", library_dir / "master.db");
  _raise_unwritten(cause, library_dir);
}

// Whether the newest backup of the library in `backup_root` (the one the
// last export that changed it made) opens with the engine's key.
bool newest_backup_opens(const fs::path& backup_root) {
  const auto key = cipherdb::key_from_environment();
  if (!key) return false;
  try {
    const auto newest = listwright_backup::newest_backup(backup_root, "master.db");
    if (!newest) return false;
    cipherdb::Connection::open(*newest / "master.db", *key, cipherdb::settings_from_environment());
    return true;
  } catch (...) {
    return false;
  }
}

// Refuses a rollback journal beside `db` that is not to be finished here:
// one whose writer is still at work after the session's busy wait, or
// anything but a plain file.
void refuse_unsettled_journal(const fs::path& db) {
  using rollback_journal::State;
  const State found = journal_beside(db);
  if (found == State::live) throw RekordboxPlaylistError("library_busy");  // its writer is still at work
  if (found == State::unusual) throw RekordboxPlaylistError("journal_not_recovered");
}

// The write flow; `found` is set to the backup of the library as it was
// found once its unfinished write has been finished.
WriteResult write_flow(const fs::path& db_path, const std::string& playlist_name,
                       const std::vector<std::string>& track_paths, const WriteOptions& options,
                       std::optional<fs::path>& found, std::vector<std::string>& done) {
  const std::vector<std::string> paths = _check_request(playlist_name, track_paths);
  const fs::path db = fs::weakly_canonical(fs::absolute(db_path));
  const Opener open_db = options.open_db ? options.open_db : Opener(_open_master);
  const Detector detector = options.is_rekordbox_running ? options.is_rekordbox_running
                                                         : Detector([] { return rekordbox_is_running(); });
  auto step = [&](std::string_view name) {
    if (options.step_hook) options.step_hook(name);
  };
  const fs::path library_dir = db.parent_path();

  _require_closed(detector);
  step("running_check");
  if (!fs::is_regular_file(db)) throw RekordboxPlaylistError("unsupported_library");
  // Anything but a regular file at a name beside the library that SQLite or
  // this writer opens (a FIFO, a folder, a device, a link of any kind) is
  // refused before anything opens it: an open could block for ever, a read
  // never end, a link lead anywhere.
  try {
    _refuse_unless_files_beside(db);
  } catch (const held_files::NotRegularFile&) {
    throw _classify(std::current_exception(), db);
  }
  // One writer of ours at a time in this library, from here to the end of
  // the write (verified or put back). Under this lock every journal or
  // temporary file of a writer found in the library folder was left by a
  // run that is gone.
  const library_lock::Held held = [&] {
    try {
      return library_lock::take(db);
    } catch (const library_lock::Busy&) {
      throw RekordboxPlaylistError("export_in_progress", std::current_exception());
    } catch (const fs::filesystem_error&) {
      _raise_unwritten(std::current_exception(), library_dir);  // a folder that cannot be written
    }
  }();
  // A journal whose writer is still at work, or something other than a
  // file under its name, is met before anything reads beside it.
  refuse_unsettled_journal(db);
  // A write killed while it replaced or put back a file left its temporary
  // file beside the library: it holds nothing the library needs.
  _remove_leftovers(library_dir);
  // A write killed in the middle of its commit, or of putting its backup
  // back, left its journal (and, killed inside SQLite's commit, SQLite's hot
  // journal beside it): settled first.
  std::vector<fs::path> put_back_finished;
  _finish_interrupted(library_dir, detector, &put_back_finished);
  for (const fs::path& backup : put_back_finished)
    done.push_back("se terminó de devolver a la biblioteca de Rekordbox la copia de seguridad \"" + backup.string() +
                   "\", que una exportación anterior, interrumpida, estaba devolviendo porque la biblioteca quedó "
                   "dañada tras su guardado (la lista de aquella exportación no quedó guardada)");
  const fs::path backup_root =
      options.backup_root.empty() ? library_dir.parent_path() / kBackupFolder : fs::path(options.backup_root);
  // The dry run reads the library's committed state (a journal beside it
  // played back in its snapshot), so that its refusals leave the library,
  // its journal and the backups as they were.
  const auto dry = [&] {
    try {
      return _dry_run(db, open_db, paths, playlist_name);
    } catch (const RekordboxPlaylistError& e) {
      // The key opens the backup of the last write that changed this
      // library: its first page, which the key is checked against, is
      // damaged, not opened with a wrong key.
      if (e.public_code() == "unlock_failed" && newest_backup_opens(backup_root))
        throw RekordboxPlaylistError("library_damaged", std::current_exception());
      throw;
    }
  }();
  step("dry_run");
  if (dry.first.empty()) throw RekordboxPlaylistError("no_known_tracks");
  // A writer cut off in the middle of a transaction left its rollback
  // journal: the library is finished as SQLite finishes it (backed up first,
  // journal and all) before anything writes it.
  if (const auto as_found = _recover_journal(db, backup_root, options.now)) {
    found = as_found->first;
    step("journal_finished");
  }

  // The library's write lock, SQLite's, before anything is backed up: a
  // library that another program is changing is refused with nothing
  // changed and no backup made.
  std::unique_ptr<Session> library;
  struct CloseAtEnd {
    std::unique_ptr<Session>& library;
    ~CloseAtEnd() { _close(library); }
  } close_at_end{library};
  try {
    library = open_db(db);
    library->begin_write();
  } catch (const rekordbox_masterdb::UnfinishedJournal& e) {
    // A journal found here appeared since the start's settling: another
    // program's transaction, cut off while this export ran. The library was
    // being changed; the next export finishes that journal at its start.
    _close(library);
    if (e.hot()) throw RekordboxPlaylistError("library_busy", std::current_exception());
    _raise_unwritten(std::current_exception(), library_dir);
  } catch (...) {
    _close(library);
    raise_unwritten_once_checked(std::current_exception(), library_dir);
  }
  step("open");

  // This write's own journal, written right before its commit changes anything.
  const fs::path journal = library_dir / cipherdb::owned_name(kJournalFile);
  const auto [backup_dir, hashes] = _backup(library_dir, backup_root, options.now, *library);
  step("backup");
  Staged staged;
  try {
    staged = _stage(*library, playlist_name, paths, detector);
  } catch (...) {
    // Nothing written: the library holds what its backup holds, which goes.
    listwright_backup::discard_backup(backup_root, backup_dir);
    raise_unwritten_once_checked(std::current_exception(), library_dir);  // a full disk is said as such
  }
  step("stage");
  std::string written_playlist_file;
  rekordbox_masterdb::CommitPlan committing;
  library->before_commit([&](const rekordbox_masterdb::CommitPlan& plan) {
    written_playlist_file = plan.playlist_file_after;
    committing = plan;
    _write_journal(journal, backup_dir, hashes, plan);
  });
  try {
    _commit(*library, library_dir);
  } catch (const rekordbox_masterdb::CommitInDoubt& doubt) {
    // The library may hold the write: its journal and the playlist file as
    // the commit wrote it stay for the next run, which settles the write by
    // what the library then holds.
    throw commit_in_doubt(doubt, library_dir, staged.name);
  } catch (...) {
    // Nothing was written (the database's transaction went back): the
    // journal names nothing that happened, unless the playlist file still
    // holds what this write left (its put-back failed), which the next run
    // puts back by it.
    bool playlist_file_left = !written_playlist_file.empty();
    try {
      playlist_file_left =
          playlist_file_left && digest_or_absent(library_dir / rekordbox_masterdb::kPlaylistFile) == written_playlist_file;
    } catch (const fs::filesystem_error&) {
      // Not known: the journal stays, and the next run judges the file.
    }
    if (!playlist_file_left) {
      bool dropped = false;
      try {
        _drop_journal(journal);
        dropped = true;
      } catch (const fs::filesystem_error&) {
      }
      // Nothing written, and no journal names the backup any more: it holds
      // what the library holds, and goes.
      if (dropped) listwright_backup::discard_backup(backup_root, backup_dir);
      throw;
    }
    // The disk failed that put-back too: the collection holds nothing of
    // this write, the playlist file still names the playlist until then.
    try {
      throw;
    } catch (const std::system_error& e) {
      throw exports::library_write_failure(
          e.code().value(), "la lista en la biblioteca de Rekordbox", db,
          " No se guardó en la colección, pero masterPlaylists6.xml quedó nombrándola; la próxima exportación a esta "
          "biblioteca lo devuelve a como estaba.");
    }
  }
  step("commit");

  // From here the write is in the library: every answer says so, unless the
  // read-back finds it wrong and it is taken back.
  std::vector<std::string> problems;
  std::exception_ptr unread;
  bool damaged = false;
  {
    std::unique_ptr<Session> checker;
    try {
      checker = open_db(db);
      damaged = !checker->integrity_problems().empty();
      if (!damaged) problems = read_back_problems(*checker, staged.playlist_id, staged.name, staged.content_ids);
    } catch (...) {
      unread = std::current_exception();
      damaged = found_damaged(unread);
    }
    _close(checker);
  }
  if (damaged) {
    // One read the disk failed makes the check find damage too: it stands
    // when a second reading, through a connection of its own, finds it
    // again. Else that read's failure is all there was: the write stands.
    std::unique_ptr<Session> again;
    try {
      again = open_db(db);
      damaged = !again->integrity_problems().empty();
    } catch (...) {
      damaged = found_damaged(std::current_exception());
    }
    _close(again);
    if (!damaged) {
      unread = std::make_exception_ptr(held_files::ReadFailure(db, EIO));
      problems.clear();
    } else if (const auto refused = held_files::refused_read(db)) {
      // A disk that fails the same reads every time (a bad sector, a dying
      // stick) fails the second reading too: the disk itself refuses a read
      // of the library's files, so what SQLite answered as damage is that
      // read. The write, which SQLite committed, stands.
      damaged = false;
      unread = std::make_exception_ptr(held_files::ReadFailure(refused->path, refused->err));
      problems.clear();
    }
  }
  if (damaged) {
    // The library no longer opens as a database, or fails SQLite's
    // integrity check: no reader can take it as it is, so the backup made
    // right before this write goes back, file for file.
    _close(library);
    // The journal says that the backup is being put back, and what it
    // replaces: a run cut off in the middle is finished by the next one.
    _put_back_files(library_dir, backup_dir, hashes, detector, written_playlist_file, [&](const FileState& found) {
      _write_journal(journal, backup_dir, hashes, committing, &found);
    });
    try {
      _drop_journal(journal);
    } catch (const fs::filesystem_error&) {
    }
    throw RekordboxPlaylistError("verify_failed");
  }
  bool verified = true;
  std::vector<std::string> warnings;
  if (unread) {
    // The read-back could not read the library: another program held it
    // through the wait, or left a journal beside it since the commit that
    // cannot be finished here, or the disk failed the read. That says
    // nothing against the write, which SQLite committed: it stands, not
    // verified, and a failure of the read is said as such.
    verified = false;
    const std::string code = _classify(unread).code();
    if (code != "library_busy" && code != "journal_not_recovered") warnings.push_back(unread_warning(unread, library_dir));
  }
  if (!problems.empty()) {
    try {
      _put_back(library_dir, backup_dir, hashes, detector, *library, written_playlist_file);
    } catch (const rekordbox_masterdb::LibraryChanged&) {
      // Someone else has changed the library since the commit (or it cannot
      // be told): the read-back says nothing of this write alone. It
      // stands, not verified, and nothing is put back.
      verified = false;
    }
    if (verified) {
      _close(library);
      // Taken back: a journal left is met by the next run, which finds
      // nothing of this write.
      try {
        _drop_journal(journal);
      } catch (const fs::filesystem_error&) {
      }
      throw RekordboxPlaylistError("verify_failed");
    }
  }
  step("read_back");
  _close(library);
  // The write stands once its journal is gone. A journal that cannot be
  // removed is met by the next run, which finds the write committed and
  // lets it stand: the write is answered as written, and the DJ told not to
  // export it again.
  try {
    _drop_journal(journal);
  } catch (const fs::filesystem_error& e) {
    warnings.push_back(journal_left_warning(e.code().value(), library_dir));
  }
  djay_listwright::_prune_after_write(backup_root, kept_beside(library_dir, backup_dir));
  WriteResult out;
  out.name = staged.name;
  out.playlist_id = staged.playlist_id;
  out.tracks_written = static_cast<std::int64_t>(staged.content_ids.size());
  out.tracks_skipped = staged.skipped;
  out.backup_dir = backup_dir.string();
  out.verified = verified;
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace

RekordboxPlaylistError _naming_newest_backup(const RekordboxPlaylistError& damaged, const fs::path& library_dir,
                                             const fs::path& backup_root) {
  std::optional<fs::path> newest;
  try {
    newest = listwright_backup::newest_backup(backup_root, "master.db");
  } catch (const fs::filesystem_error&) {
    return damaged;  // which backups there are cannot be told
  }
  const auto text = [&](const std::string& key, const std::map<std::string, std::string>& details) {
    return RekordboxPlaylistError(damaged, djay_listwright::_format_message(_damaged_texts(), key, details));
  };
  if (newest) return text("backup", _restore_failed_details(library_dir, *newest));
  return text("no_backup", {{"backups", backup_root.string()}});
}

WriteResult write_rekordbox_playlist(const fs::path& db_path, const std::string& playlist_name,
                                     const std::vector<std::string>& track_paths, const WriteOptions& options) {
  return djay_listwright::_saying_what_settling_did<RekordboxPlaylistError, WriteResult>(
      [&](std::vector<std::string>& done) {
        return djay_listwright::_saying_what_recovery_did<RekordboxPlaylistError, WriteResult>(
            db_path, [&](std::optional<fs::path>& found) {
              try {
                return write_flow(db_path, playlist_name, track_paths, options, found, done);
              } catch (const DamagedAndTold&) {
                throw;
              } catch (const RekordboxPlaylistError& e) {
                // Found damaged before anything was written: the answer
                // names the backup to copy back.
                if (e.public_code() != "library_damaged") throw;
                const fs::path library_dir = fs::weakly_canonical(fs::absolute(db_path)).parent_path();
                throw _naming_newest_backup(e, library_dir,
                                            options.backup_root.empty() ? library_dir.parent_path() / kBackupFolder
                                                                        : fs::path(options.backup_root));
              }
            });
      },
      exports::MSG_REKORDBOX_UNVERIFIED);
}

}  // namespace rekordbox_listwright
