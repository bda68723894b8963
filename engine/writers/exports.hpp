// Set exports: an ordered set written as an M3U8 playlist, a Serato crate, a
// VirtualDJ list, a Serato crate registered for djay Pro, a rekordbox XML
// collection, or handed to the native djay Pro and rekordbox playlist
// writers.
//
// Every export file is built whole in memory and published through one step
// (`_write_export_bytes`): the destination folder is anchored without
// following links, the bytes go to a private temporary file in that folder,
// are flushed to storage, and the file then takes its final name without
// ever replacing an existing one (a taken name gets the next numbered
// variant, up to MAX_EXPORT_ATTEMPTS), on every file system DJs carry: by an
// exclusive rename, by a second name where there is no such rename, or by a
// claimed name where there is neither (FAT and exFAT through FUSE).
//
// Failures: a refusal of the input or of the destination is a ValueError
// (Spanish message, and a stable code where one exists); a failure of the
// file system is an OsError or any std::system_error. The export command
// reports both; any other error is a fault of the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/errors.hpp"
#include "core/folder_identity.hpp"
#include "core/subprocess.hpp"

namespace exports {

using Record = nlohmann::ordered_json;

// ---- Constants -----------------------------------------------------------------

inline constexpr std::size_t MAX_NAME_CODEPOINTS = 120;
inline constexpr std::size_t MAX_NAME_BYTES = 180;
inline constexpr int MAX_EXPORT_ATTEMPTS = 10000;
inline constexpr std::string_view EXPORT_TEMP_PREFIX = ".zelto-export-";
inline constexpr std::string_view DJAY_TEMP_PREFIX = ".zelto-djay-";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";
inline constexpr std::string_view DJAY_ORDER_FILE = "neworder.pref";
inline constexpr std::string_view DJAY_LOCK_FILE = ".zelto-djay-order.lock";
// The record of a djay crate published and not yet registered (export_djay_crate).
inline constexpr std::string_view DJAY_PENDING_FILE = ".zelto-djay-pending";
inline constexpr std::uintmax_t MAX_DJAY_ORDER_BYTES = 4194304;
inline constexpr std::chrono::seconds PROCESS_QUERY_TIMEOUT{15};

inline constexpr std::string_view MSG_INVALID_NAME =
    "Nombre de exportación no válido: usa un título sin rutas ni caracteres reservados (máximo 120 caracteres y 180 "
    "bytes UTF-8).";
inline constexpr std::string_view MSG_RESERVED_NAME = "Nombre de exportación reservado por el sistema. Elige otro título.";
inline constexpr std::string_view MSG_UNSUPPORTED_FORMAT = "Formato de exportación no admitido.";
inline constexpr std::string_view MSG_FOLDER_NOT_ABSOLUTE = "Elige una carpeta de destino con ruta absoluta.";
inline constexpr std::string_view MSG_FOLDER_IS_LINK =
    "Elige una carpeta real para exportar, no un enlace o unión de carpetas.";
inline constexpr std::string_view MSG_FOLDER_CHANGED = folder_identity::kChangedMessage;
inline constexpr std::string_view MSG_TOO_MANY_EXPORTS =
    "Ya existen demasiadas exportaciones con ese nombre. Elige otro título.";
// A name holding a character that djay Pro's crate order file reads as a line end.
inline constexpr std::string_view MSG_DJAY_NAME_LINE_BREAK =
    "Elige un nombre sin saltos de línea para evitar dañar el registro de playlists de djay Pro.";

// ---- Errors ----------------------------------------------------------------------

// A refusal of the input or the destination, reported to the user with its
// message and, when it has one, a stable code.
class ValueError : public errors::Error {
 public:
  explicit ValueError(std::string message, std::string code = {}, std::exception_ptr cause = nullptr);
  // The public code, empty when the error carries none.
  const std::string& public_code() const noexcept { return public_code_; }

 private:
  std::string public_code_;
};

// A file-system failure whose text is exactly `message` (no errno suffix).
class OsError : public std::system_error {
 public:
  OsError(int err, std::string message);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Why writing into `folder` failed, as the DJ reads it: "no queda espacio en
// el disco de la carpeta "F"", "la carpeta "F" está en un disco de solo
// lectura", "no hay permiso para escribir en la carpeta "F"", "el disco dio
// un error de lectura o escritura ...", ...; for a failure of another kind,
// that the system refused with its error number (never the system's own
// English text). An empty `folder` names none.
std::string write_failure_reason(int err, const std::string& folder);
// A failed write of `what` (the DJ's file by the name asked for, never a
// temporary name; or the list of a library) into `folder`:
// "No se pudo guardar <what>: <reason>." followed by `tail`.
OsError write_failure(int err, const std::string& what, const std::string& folder, std::string_view tail = {});
// A failed write of `what` into a DJ library whose database file is `db`
// (its log, index and journal beside it): as write_failure, naming the file
// when the system refused it for want of permission on one of the library's
// files itself (a read-only database in a folder the DJ may write), and the
// database's folder otherwise.
OsError library_write_failure(int err, const std::string& what, const std::filesystem::path& db,
                              std::string_view tail = {});
// A step on the file `path` that the system refused, in the DJ's words:
// "No se pudo leer "P": <cause>." (`reading`), else "No se pudo borrar ...".
OsError file_step_failure(int err, const std::string& path, bool reading);
// A read of `file` that the disk failed, as the DJ reads it: "el disco dio
// un error al leer "F"". Such a read says nothing about what the file holds,
// and the next try may read it.
std::string read_failure_reason(const std::filesystem::path& file);
// A read of `file` that the disk failed while `what` (the list of a library,
// or its backup) was being saved, before anything was changed:
// "No se pudo guardar <what>: <reason>. No se modificó nada. Vuelve a
// intentarlo." (EIO: code "io_error").
OsError read_failure(const std::string& what, const std::filesystem::path& file);
// The same after another beginning: "<text>: <reason>. No se modificó nada.
// Vuelve a intentarlo."
OsError read_failure_in(const std::string& text, const std::filesystem::path& file);
// How the export command reports a file-system failure of any format or
// writer: its message (a raw system error becomes a Spanish one) and its
// public code: "disk_full" (ENOSPC, EDQUOT), "read_only" (EROFS),
// "permission_denied" (EACCES, EPERM), "io_error" for a failure of any
// other kind (a disk that fails to read or write, EIO, among them).
std::string failure_message(const std::system_error& error);
std::string failure_code(const std::system_error& error);

// The running guard's refusal: code "serato_running", "serato_check_failed",
// "virtualdj_running" or "virtualdj_check_failed" with its message.
class DjProgramRunningError : public ValueError {
 public:
  explicit DjProgramRunningError(const std::string& code, std::exception_ptr cause = nullptr);
};

// The message of a guard code; std::out_of_range for any other code.
std::string_view dj_program_message(std::string_view code);

// Refuses, before anything is written, a set whose tracks have paths that
// `what` (the file being exported: "la lista", "el crate") cannot hold: the
// message gives how many tracks, why (`feature` in their path, `why` it
// cannot be written) and the path of the first, so the DJ can find them.
void refuse_track_paths(const std::vector<Record>& tracks, const std::function<bool(std::string_view)>& holds,
                        std::string_view what, std::string_view feature, std::string_view why);

// Whether an XML 1.0 document in UTF-8 holds `text` as it is: valid UTF-8
// of characters XML allows (no control character but tab, line feed and
// carriage return; no U+FFFE or U+FFFF). A character reference cannot
// stand for a byte, so a name written in another encoding (Latin-1) has no
// form in such a document.
bool xml_can_hold(std::string_view text);

// `text` as such a document holds it, for a text that is only shown (a
// title): each byte that is not UTF-8, and each character XML does not
// allow, becomes U+FFFD.
std::string xml_shown_text(std::string_view text);

// Refuses, as refuse_track_paths does, a set whose tracks have paths that
// an XML document cannot hold (xml_can_hold).
void refuse_paths_xml_cannot_hold(const std::vector<Record>& tracks, std::string_view what, std::string_view why);

// ---- Names and numbers ----------------------------------------------------------

// The name unchanged when it is one portable file-name component; ValueError
// MSG_INVALID_NAME or MSG_RESERVED_NAME otherwise.
std::string validate_export_name(std::string_view name);

// An integer or real (never a boolean), finite, within the inclusive bounds given.
bool _export_number(const Record& value, std::optional<double> minimum = std::nullopt,
                    std::optional<double> maximum = std::nullopt);

// ---- Publishing -------------------------------------------------------------------

// The destination folder held open for the length of an export: `root` is
// its canonical path, `fd` a descriptor reached from "/" without following
// any link. ValueError for a relative folder or a folder that is itself a
// link; OsError for a missing folder (without `create_missing`) or a
// component that cannot be created or opened. The descriptor must hold the
// folder that was looked at first (the chosen folder's own status) and, for
// a folder a caller checked (ScopedCheckedFolder), the folder of that
// check: a folder exchanged in between is refused with MSG_FOLDER_CHANGED.
// A folder the caller handed over open (ScopedCheckedFolder with a held
// descriptor) is that very folder, `root` the path the caller reached it by.
class ExportDirectory {
 public:
  ExportDirectory(const std::string& folder, bool create_missing = false);
  ~ExportDirectory();
  ExportDirectory(const ExportDirectory&) = delete;
  ExportDirectory& operator=(const ExportDirectory&) = delete;
  const std::string& root() const { return root_; }
  int fd() const { return fd_; }
  // Whether `root` still leads to the folder held: links followed as the
  // system follows them, or, for a folder handed over open, walked as the
  // DJ's destinations are (folder_walk::still_reached: no link of another
  // user's followed).
  bool still_at_root() const;

 private:
  std::string root_;
  int fd_ = -1;
  bool handed_ = false;
};

// For the length of a scope, the destination a caller checked before the
// export (the desktop program refuses its own folders as destinations, by
// their real location, and hands the identity of the folder it checked to
// the engine, `export --folder-identity`): an export into `folder` (as the
// caller names it) goes only into the folder of `checked`, and is refused
// with MSG_FOLDER_CHANGED when the folder it opens is another one.
//
// With a held descriptor instead (`export --folder-fd`: the desktop program
// walked an AI client's destination from the DJ's folders through handles
// and hands the folder over open), an export into `folder` writes into the
// folder held, and is refused with MSG_FOLDER_CHANGED when, just before the
// file takes its name, `folder` no longer leads there without a link of
// another user's.
class ScopedCheckedFolder {
 public:
  ScopedCheckedFolder(std::string folder, folder_identity::Checked checked);
  ScopedCheckedFolder(std::string folder, int held_fd);
  ~ScopedCheckedFolder();
  ScopedCheckedFolder(const ScopedCheckedFolder&) = delete;
  ScopedCheckedFolder& operator=(const ScopedCheckedFolder&) = delete;
};

// The written file as the publishing step tells a caller before the file
// takes its first name: the canonical folder it goes into, its identity
// (device and inode, which every name it then takes shares) and its bytes.
struct Unpublished {
  std::string_view folder;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string_view payload;
};
// A throw from it ends the export with nothing published.
using BeforePublish = std::function<void(const Unpublished& file)>;

// Publishes `payload` as `name` + `extension` (or name_N + extension) in
// `folder` and returns the published path. Never replaces or truncates an
// existing file, and never leaves a part of the file at a name. When the file
// is published but its temporary name cannot be removed, the export still
// succeeds and the failure is reported through the warning sink; so is a
// name passed over that holds an empty file (what an export cut off on a
// file system without exclusive renames or links can leave). `before_publish` is called once, with the file written
// and synced, before any name is tried. A folder whose path no longer leads
// to the folder written into by the time the file would take its name is
// refused with MSG_FOLDER_CHANGED, nothing published.
std::string _write_export_bytes(const std::string& folder, std::string_view name, std::string_view extension,
                                std::string_view payload, bool create_missing = false,
                                const BeforePublish& before_publish = {});

// Removes the temporary files (`prefix`, 32 hexadecimal digits, ".tmp") of
// this user's exports into the folder `dir_fd` whose writer is gone: a
// publishing step holds an exclusive lock on its temporary file until the
// name is removed, so a file whose lock can be taken is a leftover of a
// killed export. `folder_locked`: the caller holds the lock under which
// every writer of such files works (the djay order lock), so each one left
// is a leftover. Links, other kinds of files and other users' files stay.
// Returns how many it removed; never fails.
int remove_leftover_temps(int dir_fd, std::string_view prefix, bool folder_locked);
// Removes the file `name` of the folder `dir_fd` that a run of the program
// left there: only a plain file of this user's (opened without following a
// link or waiting on a pipe), where the name still reaches it, and, with
// `unheld`, only when it agrees, given the file's handle (no writer holds
// it). Whether it went; never fails. The path form goes through the handle
// of the file's folder.
bool remove_own_file(int dir_fd, const std::string& name, const std::function<bool(int fd)>& unheld = {});
bool remove_own_file(const std::filesystem::path& path);

// Receives warnings of exports that succeeded (default: standard error).
using WarningFn = std::function<void(const std::string&)>;
class ScopedWarningSink {
 public:
  explicit ScopedWarningSink(WarningFn sink);
  ~ScopedWarningSink();
  ScopedWarningSink(const ScopedWarningSink&) = delete;
  ScopedWarningSink& operator=(const ScopedWarningSink&) = delete;

 private:
  WarningFn previous_;
};
void warn(const std::string& message);

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string uuid4_hex();

// ---- Tests of file-system faults (tests only) ------------------------------------

// Makes the next operations of the publishing step fail with `err`.
struct PublishFaults {
  int on_write = 0;  // writing or syncing the temporary file (ENOSPC: a full disk)
};
class ScopedPublishFaults {
 public:
  explicit ScopedPublishFaults(PublishFaults faults);
  ~ScopedPublishFaults();

 private:
  PublishFaults previous_;
};

// ---- M3U8 -------------------------------------------------------------------------

// Text form of a record value on an export line: text as is, integers in
// decimal, reals in their shortest form (128.0), True/False, None.
std::string value_text(const Record& value);

// Writes the set as an extended M3U8 playlist in `folder` (which must exist).
// No tag text can add a line: line breaks in tag texts become blanks, and a
// path holding a line break is refused.
std::string export_m3u8(const std::vector<Record>& tracks, const std::string& folder, const std::string& playlist_name);

// ---- Running guard ----------------------------------------------------------------

// Runs a process query: argument list and time-out in, result out.
using ProcessRunner =
    std::function<subprocess::Result(const std::vector<std::string>& argv, std::chrono::milliseconds timeout)>;
ProcessRunner standard_runner();
// Replaces the runner that the guard's defaults use (tests).
class ScopedProcessRunner {
 public:
  explicit ScopedProcessRunner(ProcessRunner runner);
  ~ScopedProcessRunner();

 private:
  ProcessRunner previous_;
};

// Whether the program ("serato" or "virtualdj") runs; std::out_of_range for
// any other program, OsError when the process list cannot be read.
bool _dj_program_is_running(const std::string& program, const std::string& platform = {},
                            const ProcessRunner& run = {});
bool serato_is_running(const std::string& platform = {}, const ProcessRunner& run = {});
bool virtualdj_is_running(const std::string& platform = {}, const ProcessRunner& run = {});
// Returns when the program is confirmed closed; DjProgramRunningError otherwise.
void require_dj_program_closed(const std::string& program);

// ---- VirtualDJ ------------------------------------------------------------------------

std::vector<std::string> _virtualdj_home_dirs();
std::optional<std::string> _virtualdj_drive_dir(const std::string& path, const std::string& platform = {});
std::vector<std::string> _virtualdj_audio_paths(const std::vector<Record>& tracks);
std::optional<std::string> find_virtualdj_mylists(const std::vector<Record>& tracks);
std::string export_virtualdj_list(const std::vector<Record>& tracks, const std::string& playlist_name,
                                  const std::string& mylists_dir);

// ---- Serato crate and djay crate --------------------------------------------------------

std::string _serato_volume_root(const std::string& path);
std::string _serato_track_volume(const std::vector<Record>& tracks);
// Empty `tracks`: the first existing crate folder, or no value.
std::optional<std::string> find_serato_subcrates(const std::vector<Record>& tracks = {});
// The crate bytes for the tracks on `volume`.
std::string serato_crate_bytes(const std::vector<Record>& tracks, const std::string& volume);
std::string export_serato_crate(const std::vector<Record>& tracks, const std::string& playlist_name,
                                const std::string& subcrates_dir, const BeforePublish& before_publish = {});

// (previous bytes or no value for a missing file, decoded text with its
// byte-order mark). ValueError for a file that is refused.
std::pair<std::optional<std::string>, std::u16string> _read_djay_order(const std::string& path);
// Publishes the crate and registers it in the order file under the Serato
// folder's lock. From just before the crate takes its name until it is
// registered (or deleted again after a failure), DJAY_PENDING_FILE in the
// Serato folder identifies it (folder, device, inode, SHA-256 of its bytes):
// an export killed in between leaves the record, and the next djay crate
// export into that folder deletes that crate, found by its identity and
// bytes, unless it was registered after all. After any ending a crate of
// this export is registered or gone.
std::string export_djay_crate(const std::vector<Record>& tracks, const std::string& playlist_name,
                              const std::string& subcrates_dir);
// Runs `hook` inside every djay crate export right before the order file is
// read again for the drift check (tests: another program writing it).
class ScopedDjayOrderHook {
 public:
  explicit ScopedDjayOrderHook(std::function<void()> hook);
  ~ScopedDjayOrderHook();

 private:
  std::function<void()> previous_;
};

// ---- Playlist hand-offs -------------------------------------------------------------------

// The native library writers and their library discovery, bound by the
// modules that write djay Pro's and rekordbox's libraries. The result record
// of a writer holds name, playlist_key (djay) or playlist_id (rekordbox),
// tracks_written, tracks_skipped (the given paths it skipped, in order),
// backup_dir and verified (false: written, but the check after the commit
// could not be made; the hand-off passes that on as a warning). A writer's
// refusal is a ValueError carrying the writer's code.
using PlaylistWriterFn = std::function<Record(const std::string& db_path, const std::string& playlist_name,
                                              const std::vector<std::string>& track_paths)>;
using StoreFinderFn = std::function<std::optional<std::string>()>;
struct PlaylistWriters {
  PlaylistWriterFn write_djay_playlist;
  PlaylistWriterFn write_rekordbox_playlist;
  StoreFinderFn discover_djay_store;
  StoreFinderFn discover_rekordbox_store;
};
PlaylistWriters playlist_writers();
void install_playlist_writers(PlaylistWriters writers);
// The shipped table: library discovery from the DJ library readers, the
// writers djay_listwright and rekordbox_listwright with their defaults.
PlaylistWriters default_playlist_writers();
class ScopedPlaylistWriters {
 public:
  explicit ScopedPlaylistWriters(PlaylistWriters writers);
  ~ScopedPlaylistWriters();

 private:
  PlaylistWriters previous_;
};

inline constexpr std::string_view MSG_NO_DJAY_LIBRARY =
    "No se encontró la biblioteca de djay Pro. Abre djay Pro una vez y vuelve a exportar.";
inline constexpr std::string_view MSG_NO_REKORDBOX_LIBRARY =
    "No se encontró la biblioteca de Rekordbox. Abre Rekordbox una vez y vuelve a exportar.";
inline constexpr std::string_view MSG_DJAY_NO_KNOWN_TRACKS =
    "Ninguna canción del set está en la biblioteca de djay Pro. Añádelas a djay Pro y vuelve a exportar.";
inline constexpr std::string_view MSG_REKORDBOX_NO_KNOWN_TRACKS =
    "Ninguna canción del set está en tu colección de Rekordbox; no se modificó nada. Exporta como archivo .m3u8 para "
    "que Rekordbox las añada.";
inline constexpr std::string_view MSG_DJAY_UNVERIFIED =
    "La lista se guardó en la biblioteca de djay Pro, pero no se pudo comprobar después porque otro programa estaba "
    "usando la biblioteca. Revísala al abrir djay Pro.";
// A write into a library that an unfinished write had left with its journal,
// finished first; followed by the quoted folder of the backup of the library
// as it was found, and a full stop.
inline constexpr std::string_view MSG_DJAY_JOURNAL_FINISHED =
    "La biblioteca de djay Pro tenía un guardado que quedó a medias (el archivo \"MediaLibrary.db-journal\"): se "
    "terminó antes de guardar la lista, y la biblioteca tal como estaba quedó en la copia de seguridad ";
inline constexpr std::string_view MSG_REKORDBOX_JOURNAL_FINISHED =
    "La biblioteca de Rekordbox tenía un guardado que quedó a medias (el archivo \"master.db-journal\"): se terminó "
    "antes de guardar la lista, y la biblioteca tal como estaba quedó en la copia de seguridad ";
inline constexpr std::string_view MSG_REKORDBOX_UNVERIFIED =
    "La lista se guardó en la colección de Rekordbox, pero no se pudo comprobar después porque otro programa estaba "
    "usando la biblioteca. Revísala al abrir Rekordbox.";

// (library path, the writer's record with tracks_skipped as the set's
// skipped tracks, one text each, in set order).
std::pair<std::string, Record> export_djay_playlist(const std::vector<Record>& tracks, const std::string& playlist_name,
                                                    const std::optional<std::string>& store = std::nullopt);
std::pair<std::string, Record> export_rekordbox_playlist(const std::vector<Record>& tracks,
                                                         const std::string& playlist_name,
                                                         const std::optional<std::string>& store = std::nullopt);

// ---- Utilities -------------------------------------------------------------------------------

// Lays an element tree out in place: every element on its own line, two
// spaces per level; text that carries content is never touched.
void indent_xml(pugi::xml_node elem, int level = 0);
// Shows a folder or file in the system's file manager (not waited for).
void open_folder(const std::string& path);

// ---- rekordbox XML collection ----------------------------------------------------------------

// One TEMPO element: attribute name -> text, in order ("Inizio", "Bpm",
// then optionally "Metro" and "Battito").
using TempoEntry = std::vector<std::pair<std::string, std::string>>;

std::string export_rekordbox_xml(const std::vector<Record>& tracks, const std::string& folder,
                                 const std::string& playlist_name);
std::vector<TempoEntry> _rekordbox_tempo_entries(const Record& track);
std::vector<TempoEntry> _categorical_export_tempos(const Record& track);
std::vector<TempoEntry> _selected_curve_export_tempos(const Record& curve, const Record& bpm, const Record& duration);
// The meter phase at `observed` over a record's annotated beats ("Metro",
// "Battito" where known); an empty entry when nothing is known there.
TempoEntry categorical_phase_at(const Record& native, double observed);
// The file URL that rekordbox reads as a track's location.
std::string rekordbox_location(const std::string& path);
// Fixed-point text with `decimals` digits, rounded on the exact binary value.
std::string fixed_text(double value, int decimals);

// What the imported-library setting update did.
struct SettingsUpdate {
  std::string status;  // "updated", "no_settings_file", "no_setting", "refused", "failed"
  std::string message;  // why, for "refused" and "failed"
  std::string settings_path;
  bool operator==(const SettingsUpdate&) const = default;
};
// Points rekordbox's imported-library setting at `xml_path`. Refuses while
// rekordbox runs or cannot be checked, and for a path that is not absolute;
// rewrites the settings file through a temporary file and a rename.
SettingsUpdate _update_rekordbox_settings(const std::string& xml_path);
// Whether rekordbox runs (same rules as the other guards).
bool rekordbox_is_running(const std::string& platform = {}, const ProcessRunner& run = {});

}  // namespace exports
