#include "writers/rekordbox_listwright.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include <sqlite3.h>

#include "connectors/connector_text.hpp"
#include "connectors/deckshelf.hpp"
#include "core/held_files.hpp"
#include "writers/library_lock.hpp"
#include "writers/listwright_backup.hpp"
#include "core/rollback_journal.hpp"

namespace rekordbox_listwright {

using json = nlohmann::ordered_json;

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
      {"backup_failed", "No se pudo hacer la copia de seguridad de la biblioteca de Rekordbox; no se modificó nada."},
      {"verify_failed", "Rekordbox no aceptaría la lista; se restauró la copia de seguridad de su biblioteca."},
      // Also after a put-back refused because a program had the library
      // open: every one of them is closed before the files are copied back.
      {"restore_failed",
       "No se pudo restaurar la biblioteca de Rekordbox. Cierra Rekordbox y todos los programas que usen su "
       "biblioteca, también su proceso en segundo plano (rekordboxAgent); después, sin abrir Rekordbox, copia "
       "los archivos de la copia de seguridad en \"{library}\": {backup}"},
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

RekordboxPlaylistError _classify(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const RekordboxPlaylistError& e) {
    return e;
  } catch (const rekordbox_masterdb::UnfinishedJournal&) {
    return RekordboxPlaylistError("journal_not_recovered", error);
  } catch (const std::exception& e) {
    // A key that does not open the library (or no key) is not an
    // unsupported library.
    if (const auto* cipher = dynamic_cast<const cipherdb::CipherError*>(&e); cipher && cipher->code() == "unlock_failed")
      return RekordboxPlaylistError("unlock_failed", error);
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

std::pair<fs::path, Hashes> _backup(const fs::path& library_dir, const fs::path& backup_root,
                                    const djay_listwright::Clock& now) {
  std::pair<fs::path, Hashes> out;
  try {
    out.first = listwright_backup::make_backup(backup_root,
                                               now ? now : listwright_backup::Clock(listwright_backup::local_now),
                                               [&](const fs::path& dir) { out.second = _copy_library(library_dir, dir); });
  } catch (const fs::filesystem_error& e) {
    // A full or read-only disk, or no permission, is said as such.
    if (const int err = listwright_backup::refused_by_disk(e, backup_root))
      throw listwright_backup::refused_backup(err, "la biblioteca de Rekordbox", backup_root);
    throw RekordboxPlaylistError("backup_failed", std::current_exception());
  }
  listwright_backup::prune_backups(backup_root, out.first);
  return out;
}

void _restore(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes) {
  for (const char* name : kLibraryFiles) {
    const fs::path live = library_dir / name;
    const bool backed = std::any_of(hashes.begin(), hashes.end(), [&](const auto& h) { return h.first == name; });
    if (backed) listwright_backup::replace_from(backup_dir / name, live, true, library_dir / "master.db");
    else if (fs::exists(fs::symlink_status(live))) fs::remove(live);
  }
  for (const auto& [name, digest] : hashes)
    if (_sha256(library_dir / name) != digest) listwright_backup::fail("restored copy differs", library_dir / name);
}

bool _matches_backup(const fs::path& library_dir, const Hashes& hashes) {
  std::set<std::string> present, backed;
  for (const char* name : kLibraryFiles)
    if (fs::exists(fs::symlink_status(library_dir / name))) present.insert(name);
  for (const auto& h : hashes) backed.insert(h.first);
  if (present != backed) return false;
  for (const auto& [name, digest] : hashes)
    if (_sha256(library_dir / name) != digest) return false;
  return true;
}

bool _put_back(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes, const Detector& detector,
               const std::optional<FileState>& written) {
  const std::map<std::string, std::string> where = {{"library", library_dir.string()}, {"backup", backup_dir.string()}};
  try {
    // Nothing to put back when the files hold what the backup holds (a
    // commit that failed before it replaced anything): no restore, so no
    // restore that could fail and send the user to copy files by hand.
    if (_matches_backup(library_dir, hashes)) return false;
    _require_closed(detector);
    const FileState live = rekordbox_masterdb::library_state(library_dir);
    // Only this run's own write is taken back: files that someone else has
    // changed since stay as they are, and the backup stays beside them. When
    // this run replaced nothing, the change is theirs alone and the library
    // was only in use; when it did, the library holds both and is in doubt.
    if (!written || written->empty()) throw RekordboxPlaylistError("library_busy");
    if (live != *written) listwright_backup::fail("library changed since this write", library_dir);
    // Files put back under a connection that has the library open would be
    // lost to it as the commit's would: the backup stays for the DJ.
    if (library_lock::opened_by_a_connection(library_dir / "master.db"))
      listwright_backup::fail("the library is open in another program", library_dir);
    _restore(library_dir, backup_dir, hashes);
    return true;
  } catch (const RekordboxPlaylistError& e) {
    if (e.code() == "library_busy") throw;
    throw RekordboxPlaylistError("restore_failed", std::current_exception(), where);
  } catch (const fs::filesystem_error&) {
    throw RekordboxPlaylistError("restore_failed", std::current_exception(), where);
  }
}

// ---- Journal of a commit --------------------------------------------------------------------

namespace {

constexpr std::uintmax_t kMaxJournalBytes = 1 << 20;

bool is_digest(const json& v) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool is_library_file(const std::string& name) {
  return std::any_of(kLibraryFiles.begin(), kLibraryFiles.end(), [&](const char* n) { return name == n; });
}

struct Journal {
  fs::path backup_dir;
  Hashes hashes;                                          // LIBRARY_FILES order
  std::map<std::string, std::set<std::string>> may_hold;  // "" for an absent file
};

// The journal as this writer writes it, or no value for anything else.
std::optional<Journal> read_journal(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxJournalBytes)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const json doc = json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("backup_dir") || !doc["backup_dir"].is_string() || !doc.contains("backup") ||
      !doc["backup"].is_object() || !doc.contains("may_hold") || !doc["may_hold"].is_object())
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
  for (const auto& [name, states] : doc["may_hold"].items()) {
    if (!is_library_file(name) || !states.is_array()) return std::nullopt;
    for (const auto& state : states) {
      const bool absent = state.is_string() && state.get_ref<const std::string&>().empty();
      if (!absent && !is_digest(state)) return std::nullopt;
      out.may_hold[name].insert(state.get<std::string>());
    }
  }
  // A journal of a version that guarded fewer files: the files it did not
  // name were absent from every state its write could leave.
  for (const char* name : kLibraryFiles) out.may_hold.try_emplace(name, std::set<std::string>{std::string()});
  return out;
}

}  // namespace

void _write_journal(const fs::path& journal, const fs::path& backup_dir, const Hashes& hashes,
                    const rekordbox_masterdb::ReplacePlan& plan) {
  json doc = json::object();
  doc["backup_dir"] = backup_dir.string();
  json backed = json::object();
  for (const auto& [name, digest] : hashes) backed[name] = digest;
  doc["backup"] = std::move(backed);
  json states = json::object();
  for (const auto& [name, digests] : plan) states[name] = std::vector<std::string>(digests.begin(), digests.end());
  doc["may_hold"] = std::move(states);
  cipherdb::write_file_atomic(journal, doc.dump());
}

void _drop_journal(const fs::path& journal) {
  if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
    throw fs::filesystem_error("cannot remove the write journal", journal,
                               std::error_code(errno, std::generic_category()));
  }
  // The removal is made durable before the write is reported.
  const int dir = ::open(journal.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ::fsync(dir);
  ::close(dir);
}

namespace {

// A journal of this writer: its owned name, or the single name an earlier
// version used.
bool is_journal_name(std::string_view name) {
  return name == kJournalFile || cipherdb::is_owned_name(name, kJournalFile);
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

// One interrupted write's journal: see _finish_interrupted.
bool finish_journal(const fs::path& library_dir, const fs::path& path, const Detector& detector) {
  const auto journal = read_journal(path);
  if (!journal) return false;
  FileState live;
  try {
    live = rekordbox_masterdb::library_state(library_dir);
  } catch (const fs::filesystem_error&) {
    throw RekordboxPlaylistError("library_busy", std::current_exception());
  }
  bool cut_off = live != FileState(journal->hashes.begin(), journal->hashes.end());
  for (const char* name : kLibraryFiles) {
    const auto now = live.find(name);
    const auto allowed = journal->may_hold.find(name);
    if (allowed == journal->may_hold.end() || !allowed->second.count(now == live.end() ? std::string() : now->second)) {
      cut_off = false;  // not a state that write could leave: someone else's since
      break;
    }
  }
  if (cut_off) _put_back(library_dir, journal->backup_dir, journal->hashes, detector, live);
  try {
    _drop_journal(path);
  } catch (const fs::filesystem_error&) {
    // Met again by the next run, which then finds the files as backed up.
  }
  return cut_off;
}

}  // namespace

bool _finish_interrupted(const fs::path& library_dir, const Detector& detector) {
  bool restored = false;
  for (const fs::path& journal : entries_named(library_dir, is_journal_name))
    restored = finish_journal(library_dir, journal, detector) || restored;
  return restored;
}

int _remove_leftovers(const fs::path& library_dir) {
  int removed = 0;
  for (const fs::path& leftover : entries_named(library_dir, is_temp_name)) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(leftover, ec)) && fs::remove(leftover, ec)) ++removed;
  }
  return removed;
}

void _raise_unwritten(std::exception_ptr cause, const fs::path& library_dir) {
  try {
    std::rethrow_exception(cause);
  } catch (const RekordboxPlaylistError&) {
    throw;
  } catch (const std::system_error& e) {
    throw exports::write_failure(e.code().value(), "la lista en la biblioteca de Rekordbox", library_dir.string(),
                                 " No se modificó nada.");
  } catch (...) {
    throw _classify(cause);
  }
}

void _refuse_while_open(const fs::path& db) {
  bool open = false;
  try {
    open = library_lock::opened_by_a_connection(db);
  } catch (const fs::filesystem_error&) {
    _raise_unwritten(std::current_exception(), db.parent_path());
  }
  if (open) throw RekordboxPlaylistError("library_busy");
}

// ---- An unfinished write's rollback journal --------------------------------------------------

namespace {

// Whether the database opens with the key and passes SQLite's integrity check.
void check_recovered(std::string_view image, const fs::path& db, const std::string& passphrase,
                     const cipherdb::Settings& settings) {
  fs::path wal = db;
  wal += "-wal";
  const std::string log = fs::exists(fs::symlink_status(wal)) ? held_files::read_all(wal) : std::string();
  const cipherdb::Database conn = cipherdb::open_bytes(image, log, passphrase, settings);
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(conn.get(), "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr &&
            std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok" &&
            sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  if (!ok) throw rollback_journal::Unrecoverable("the rolled-back database fails its integrity check");
}

}  // namespace

std::optional<std::pair<fs::path, Hashes>> _recover_journal(const fs::path& db, const fs::path& backup_root,
                                                            const djay_listwright::Clock& now) {
  using rollback_journal::State;
  const fs::path library_dir = db.parent_path();
  State found = State::absent;
  try {
    found = rollback_journal::inspect(db);
  } catch (const fs::filesystem_error&) {
    throw RekordboxPlaylistError("library_busy", std::current_exception());
  }
  if (found == State::absent || found == State::inert) return std::nullopt;
  if (found == State::live) throw RekordboxPlaylistError("library_busy");  // its writer is still at work
  if (found == State::unusual) throw RekordboxPlaylistError("journal_not_recovered");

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
    steps.before = [&] { as_found = _backup(library_dir, backup_root, now); };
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
    // A step the disk failed (reading, writing or syncing the database,
    // removing the journal): the journal stays hot, and playing it back
    // again gives the same database, so the library keeps its data.
    throw exports::OsError(e.code().value(),
                           "No se pudo terminar de recuperar la biblioteca de Rekordbox, que tiene un guardado que "
                           "quedó a medias (el archivo \"master.db-journal\" junto a ella): " +
                               exports::write_failure_reason(e.code().value(), library_dir.string()) +
                               ". No se guardó la lista y la biblioteca conserva sus datos. Abre Rekordbox para que "
                               "termine de recuperarla, ciérralo y vuelve a exportar.");
  }
  return as_found;
}

// ---- Dry run, staging, commit, read-back ------------------------------------------------------

int sweep_snapshots(const fs::path& temp_dir) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kSnapshotPrefix, 0) != 0) continue;
    const std::string rest = name.substr(std::string_view(kSnapshotPrefix).size());
    struct stat st {};
    // Only our own real folders: never a link, never someone else's.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    bool stale = listwright_backup::left_by_gone_process(it->path(), kSnapshotPrefix);
    if (!stale && rest.size() == 6 && rest.find('-') == std::string::npos) {
      stale = ::time(nullptr) - st.st_mtime > 24 * 3600;  // a dry run never takes a day
    }
    if (!stale) continue;
    std::error_code rec;
    if (fs::remove_all(it->path(), rec) != static_cast<std::uintmax_t>(-1) && !rec) ++removed;
  }
  return removed;
}

namespace {

// The snapshot's committed state: a rollback journal copied with the
// library is played back in the snapshot alone, by the rules the live
// library's recovery follows once the checks have passed. One these rules
// cannot settle is refused, the live library untouched.
void finish_snapshot_journal(const fs::path& snap_db) {
  try {
    const cipherdb::Settings settings = cipherdb::settings_from_environment();
    const std::string passphrase = cipherdb::key_from_environment().value_or(std::string());
    rollback_journal::Steps steps;
    steps.page_size = static_cast<std::uint32_t>(settings.page_size);
    steps.plain_page = cipherdb::journal_plain_pages(snap_db, passphrase, settings);
    // The check the live recovery makes (without a key the session refuses).
    if (!passphrase.empty())
      steps.check = [&](std::string_view image) { check_recovered(image, snap_db, passphrase, settings); };
    rollback_journal::roll_back(snap_db, steps);
  } catch (const rollback_journal::Unrecoverable&) {
    throw RekordboxPlaylistError("journal_not_recovered", std::current_exception());
  } catch (const cipherdb::CipherError&) {
    throw _classify(std::current_exception());
  } catch (const std::system_error&) {
    throw RekordboxPlaylistError("library_busy", std::current_exception());
  } catch (const rollback_journal::Busy&) {
    throw RekordboxPlaylistError("library_busy", std::current_exception());
  }
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> _dry_run(const fs::path& db, const Opener& open_db,
                                                                       const std::vector<std::string>& track_paths) {
  const fs::path temp_dir = fs::temp_directory_path();
  sweep_snapshots(temp_dir);
  // The owner's process id in the name lets a later run tell a leftover.
  std::string tmpl =
      (temp_dir / (std::string(kSnapshotPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    throw fs::filesystem_error("cannot create snapshot folder", tmpl, std::error_code(errno, std::generic_category()));
  const fs::path snap = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{snap};
  try {
    _copy_library(db.parent_path(), snap);
  } catch (const fs::filesystem_error&) {
    throw RekordboxPlaylistError("library_busy", std::current_exception());
  }
  finish_snapshot_journal(snap / "master.db");
  std::unique_ptr<Session> session;
  try {
    session = open_db(snap / "master.db");
    auto out = _resolve_tracks(*session, track_paths);
    // A playlist file the commit would refuse is refused now, before the
    // library is backed up: every try would otherwise back it up in vain and
    // push one more good backup out.
    rekordbox_masterdb::check_playlist_file(snap);
    _close(session);
    return out;
  } catch (...) {
    _close(session);
    const auto err = std::current_exception();
    RekordboxPlaylistError e = _classify(err);
    throw e;
  }
}

void _tidy_after_refusal(const fs::path& library_dir, const fs::path& backup_dir, const Hashes& hashes,
                         const Detector& detector, const std::optional<FileState>& written) {
  try {
    if (_matches_backup(library_dir, hashes)) return;
    // Files that differ from the backup while this run wrote nothing were
    // changed by someone else: they are not ours to put back.
    if (!written || written->empty()) return;
    if (detector() != false) return;
  } catch (...) {
    return;
  }
  try {
    _put_back(library_dir, backup_dir, hashes, detector, written);
  } catch (const RekordboxPlaylistError& e) {
    if (e.code() == "library_busy") return;  // changed since by someone else: left alone
    throw;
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

void _commit(Session& library) {
  auto refuse = [&](const char* code) {
    const auto cause = std::current_exception();
    try {
      library.rollback();
    } catch (...) {
    }
    throw RekordboxPlaylistError(code, cause);
  };
  try {
    library.commit();
  } catch (const rekordbox_masterdb::LibraryChanged&) {
    refuse("library_busy");
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()).find(rekordbox_masterdb::kRunningText) == std::string_view::npos) throw;
    refuse("rekordbox_running");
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
  static const std::vector<std::string> steps = {"running_check", "dry_run", "backup",  "open",
                                                 "stage",         "commit",  "close",   "read_back"};
  return steps;
}

namespace {

// Whether the library files no longer hold what this run's commit left
// (unreadable files count as unchanged: the caller's own checks meet them).
bool changed_since(const fs::path& library_dir, const FileState& written) {
  try {
    return rekordbox_masterdb::library_state(library_dir) != written;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

// Refuses a rollback journal beside `db` that is not to be finished here:
// one whose writer is still at work, or anything but a plain file.
void refuse_unsettled_journal(const fs::path& db) {
  using rollback_journal::State;
  State found = State::absent;
  try {
    found = rollback_journal::inspect(db);
  } catch (const fs::filesystem_error&) {
    throw RekordboxPlaylistError("library_busy", std::current_exception());
  }
  if (found == State::live) throw RekordboxPlaylistError("library_busy");  // its writer is still at work
  if (found == State::unusual) throw RekordboxPlaylistError("journal_not_recovered");
}

// The write flow; `found` is set to the backup of the library as it was
// found once its unfinished write has been finished.
WriteResult write_flow(const fs::path& db_path, const std::string& playlist_name,
                       const std::vector<std::string>& track_paths, const WriteOptions& options,
                       std::optional<fs::path>& found) {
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
  // One writer at a time in this library, from here to the end of the write
  // (verified or put back). Under this lock every journal or temporary file
  // of a writer found in the library folder was left by a run that is gone.
  const library_lock::Held held = [&] {
    try {
      return library_lock::take(db);
    } catch (const library_lock::Busy&) {
      throw RekordboxPlaylistError("export_in_progress", std::current_exception());
    } catch (const fs::filesystem_error&) {
      _raise_unwritten(std::current_exception(), library_dir);  // a folder that cannot be written
    }
  }();
  // Another program that has the library open (in write-ahead-log mode
  // even an idle connection) would lose by any file replaced under it: its
  // next commit goes into a log that no longer belongs to the file it reads.
  // Tested again right before the commit replaces anything.
  _refuse_while_open(db);
  // A write killed in the middle of its commit left its journal: the library
  // goes back to that write's backup first.
  _finish_interrupted(library_dir, detector);
  // A write killed while it replaced or put back a file left its temporary
  // file beside the library: it holds nothing the library needs.
  _remove_leftovers(library_dir);
  const fs::path backup_root =
      options.backup_root.empty() ? library_dir.parent_path() / kBackupFolder : fs::path(options.backup_root);
  refuse_unsettled_journal(db);
  // The dry run reads the library's committed state (a journal beside it
  // played back in its snapshot), so that its refusals leave the library,
  // its journal and the backups as they were.
  const auto dry = _dry_run(db, open_db, paths);
  step("dry_run");
  if (dry.first.empty()) throw RekordboxPlaylistError("no_known_tracks");
  // A writer cut off in the middle of a transaction left its rollback
  // journal: the library is finished as SQLite finishes it (backed up first,
  // journal and all) before anything writes it.
  if (const auto as_found = _recover_journal(db, backup_root, options.now)) found = as_found->first;

  const auto [backup_dir, hashes] = _backup(library_dir, backup_root, options.now);
  step("backup");

  // This write's own journal, written right before its commit replaces a file.
  const fs::path journal = library_dir / cipherdb::owned_name(kJournalFile);
  std::unique_ptr<Session> library;
  bool committing = false;
  std::optional<FileState> written;
  bool verified = true;
  Staged staged;
  std::vector<std::string> problems;
  // After a failure the journal goes once the files are back in the old
  // state, or left to someone who changed them since; after a failed restore
  // it stays for the next run. (One that cannot be removed is met again by
  // the next run, which finds the files as backed up or not its own.)
  auto settle = [&](const std::function<void()>& put_back) {
    auto drop = [&] {
      try {
        _drop_journal(journal);
      } catch (const fs::filesystem_error&) {
      }
    };
    try {
      put_back();
    } catch (const RekordboxPlaylistError& e) {
      if (e.code() != "restore_failed") drop();
      throw;
    }
    drop();
  };
  try {
    try {
      library = open_db(db);
      library->before_replace([&](const rekordbox_masterdb::ReplacePlan& plan) {
        _write_journal(journal, backup_dir, hashes, plan);
      });
      step("open");
      // The session holds what the files held when it opened: when that is no
      // longer what the backup holds, a restore could take back someone else's work.
      if (!_matches_backup(library_dir, hashes)) throw RekordboxPlaylistError("library_busy");
      staged = _stage(*library, playlist_name, paths, detector);
      step("stage");
    } catch (...) {
      const auto cause = std::current_exception();
      if (library) {
        try {
          library->rollback();
        } catch (...) {
        }
      }
      throw _classify(cause);
    }
    committing = true;
    try {
      _commit(*library);
    } catch (const RekordboxPlaylistError&) {
      committing = false;
      throw;
    } catch (...) {
      written = library->written_state();
      throw;
    }
    written = library->written_state();
    step("commit");
    _close(library);
    step("close");
    std::exception_ptr unread;
    try {
      std::unique_ptr<Session> checker = open_db(db);
      try {
        problems = read_back_problems(*checker, staged.playlist_id, staged.name, staged.content_ids);
      } catch (...) {
        _close(checker);
        throw;
      }
      _close(checker);
    } catch (...) {
      unread = std::current_exception();
    }
    // A read-back that failed or found problems on files someone else has
    // changed since the commit says nothing of this write: it stands, not
    // verified, and nothing is put back.
    if ((unread || !problems.empty()) && changed_since(library_dir, *written)) {
      verified = false;
      problems.clear();
      // The files hold no state this write's journal names any more: the
      // next run leaves them alone whether or not the journal goes now.
      try {
        _drop_journal(journal);
      } catch (const fs::filesystem_error&) {
      }
    } else if (unread) {
      std::rethrow_exception(unread);
    }
    step("read_back");
    // The write stands only once its journal is gone.
    if (verified && problems.empty()) _drop_journal(journal);
  } catch (const RekordboxPlaylistError&) {
    _close(library);
    settle([&] { _tidy_after_refusal(library_dir, backup_dir, hashes, detector, written); });
    throw;
  } catch (...) {
    _close(library);
    if (!committing) {
      settle([&] { _tidy_after_refusal(library_dir, backup_dir, hashes, detector, written); });
      throw;
    }
    const auto cause = std::current_exception();
    bool restored = false;
    settle([&] { restored = _put_back(library_dir, backup_dir, hashes, detector, written); });
    // A commit that failed before it replaced anything changed nothing: its
    // own failure is what the user reads, not a restore.
    if (!restored) _raise_unwritten(cause, library_dir);
    throw RekordboxPlaylistError("verify_failed", cause);
  }
  if (!problems.empty()) {
    settle([&] { _put_back(library_dir, backup_dir, hashes, detector, written); });
    throw RekordboxPlaylistError("verify_failed");
  }
  WriteResult out;
  out.name = staged.name;
  out.playlist_id = staged.playlist_id;
  out.tracks_written = static_cast<std::int64_t>(staged.content_ids.size());
  out.tracks_skipped = staged.skipped;
  out.backup_dir = backup_dir.string();
  out.verified = verified;
  return out;
}

}  // namespace

WriteResult write_rekordbox_playlist(const fs::path& db_path, const std::string& playlist_name,
                                     const std::vector<std::string>& track_paths, const WriteOptions& options) {
  return djay_listwright::_saying_what_recovery_did<RekordboxPlaylistError, WriteResult>(
      db_path, [&](std::optional<fs::path>& found) {
        return write_flow(db_path, playlist_name, track_paths, options, found);
      });
}

}  // namespace rekordbox_listwright
