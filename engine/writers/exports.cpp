// The M3U8 export, the DJ program running guard, the VirtualDJ list, the
// playlist hand-offs and the small utilities.
#include "writers/exports.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "analysis/keyhub.hpp"
#include "connectors/deckshelf.hpp"
#include "connectors/deckshelf_rekordbox.hpp"
#include "core/platform.hpp"
#include "core/textfmt.hpp"
#include "writers/djay_listwright.hpp"
#include "writers/rekordbox_listwright.hpp"

namespace exports {

namespace fs = std::filesystem;

// ---- Running guard ---------------------------------------------------------------

namespace {

// One row of the guard's table: the key callers pass, then the process names to look for on each
// platform. The views point at string literals, so a row may be kept for the life of the process.
struct ProgramNames {
  std::string_view program;
  std::vector<std::string_view> win32;
  std::vector<std::string_view> darwin;
};

// Built on the first call and shared from then on; callers get a const reference, so rows can be
// pointed to without copying.
const std::vector<ProgramNames>& dj_program_processes() {
  static const std::vector<ProgramNames> table{
      {"serato", {"Serato DJ Pro.exe", "Serato DJ Lite.exe"}, {"Serato DJ Pro", "Serato DJ Lite"}},
      {"virtualdj", {"VirtualDJ.exe"}, {"VirtualDJ"}},
      {"rekordbox", {"rekordbox.exe"}, {"rekordbox"}},
  };
  return table;
}

// The codes are a program key plus "_running" or "_check_failed", as require_dj_program_closed
// joins them. A program the guard is to refuse for needs both entries here, and rekordbox has
// none.
constexpr std::pair<std::string_view, std::string_view> kDjProgramMessages[] = {
    {"serato_running", "Cierra Serato para guardar el crate en su biblioteca."},
    {"serato_check_failed", "No se pudo comprobar si Serato está abierto. Ciérralo y vuelve a intentarlo."},
    {"virtualdj_running", "Cierra VirtualDJ para guardar la lista en su biblioteca."},
    {"virtualdj_check_failed", "No se pudo comprobar si VirtualDJ está abierto. Ciérralo y vuelve a intentarlo."},
};

// Guards every use of default_runner(), which hands out a reference to shared, replaceable state.
std::mutex& runner_mutex() {
  static std::mutex m;
  return m;
}
ProcessRunner& default_runner() {
  static ProcessRunner r = standard_runner();
  return r;
}

// A runner passed by the caller wins. Otherwise the shared one is copied under the lock and the
// lock is released on return, so a process query that takes seconds never holds up a
// ScopedProcessRunner.
ProcessRunner runner_or_default(const ProcessRunner& run) {
  if (run) return run;
  std::lock_guard lock(runner_mutex());
  return default_runner();
}

std::string lower_ascii(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F are where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The first field of every CSV row of `tasklist`, lower-cased.
std::vector<std::string> tasklist_names(const std::string& out) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i < out.size()) {
    // Either CR or LF ends a row, so a CR LF pair yields an extra empty row between its two
    // characters; the empty-row test below drops it.
    std::size_t end = out.find_first_of("\r\n", i);
    if (end == std::string::npos) end = out.size();
    const std::string_view row(out.data() + i, end - i);
    i = end + 1;
    if (row.empty()) continue;
    std::string field;
    if (row.front() == '"') {
      for (std::size_t k = 1; k < row.size(); ++k) {
        // Inside a quoted field a doubled quote stands for one quote and a single quote closes the
        // field: "a""b","12" gives a"b. Commas inside the quotes therefore stay part of the name.
        if (row[k] == '"') {
          if (k + 1 < row.size() && row[k + 1] == '"') {
            field += '"';
            ++k;
            continue;
          }
          break;
        }
        field += row[k];
      }
    } else {
      // An unquoted field runs to the first comma; with no comma, find gives npos and the whole
      // row is the name.
      field = std::string(row.substr(0, row.find(',')));
    }
    names.push_back(lower_ascii(field));
  }
  return names;
}

}  // namespace

std::string_view dj_program_message(std::string_view code) {
  for (const auto& [c, m] : kDjProgramMessages) {
    if (c == code) return m;
  }
  throw std::out_of_range("no message for " + std::string(code));
}

// The message is looked up while the base class is being built, so a code without a message ends
// in std::out_of_range and no guard error is created.
DjProgramRunningError::DjProgramRunningError(const std::string& code, std::exception_ptr cause)
    : ValueError(std::string(dj_program_message(code)), code, std::move(cause)) {}

ProcessRunner standard_runner() {
  return [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    subprocess::Options o;
    o.timeout = timeout;
    subprocess::Result r = subprocess::run(argv, o);
    // A query that ran out of time says nothing about what runs, so it becomes an exception
    // instead of a result whose partial output could be read as "not running".
    if (r.timed_out) throw OsError(ETIMEDOUT, "process query timed out: " + argv.front());
    return r;
  };
}

// Swaps the shared runner and keeps the one before it for the destructor. Nested scopes must end
// in reverse order, as local objects do, or an outer runner is put back at the wrong time.
ScopedProcessRunner::ScopedProcessRunner(ProcessRunner runner) {
  std::lock_guard lock(runner_mutex());
  previous_ = std::move(default_runner());
  default_runner() = std::move(runner);
}

ScopedProcessRunner::~ScopedProcessRunner() {
  std::lock_guard lock(runner_mutex());
  default_runner() = std::move(previous_);
}

// Answers true or false only when the process list was really read; each other outcome throws, so
// that callers can tell "closed" from "unknown". An empty platform token means the current
// platform.
bool _dj_program_is_running(const std::string& program, const std::string& platform_token, const ProcessRunner& run) {
  const std::string platform = platform_token.empty() ? platform::current() : platform_token;
  const ProgramNames* names = nullptr;
  for (const auto& entry : dj_program_processes()) {
    if (entry.program == program) names = &entry;
  }
  if (names == nullptr) throw std::out_of_range("unknown DJ program: " + program);
  const ProcessRunner runner = runner_or_default(run);
  if (platform == "win32") {
    subprocess::Result r = runner({"tasklist", "/FO", "CSV", "/NH"}, PROCESS_QUERY_TIMEOUT);
    // The output of a failed tasklist could be empty, which would look like a list without the
    // program.
    if (r.exit_code != 0) throw OsError(ECHILD, "tasklist failed");
    const std::vector<std::string> running = tasklist_names(r.out);
    for (auto wanted : names->win32) {
      // The whole name must match, both sides in lower case: "VirtualDJ.exe" matches a row
      // "virtualdj.exe" but not "virtualdj helper.exe".
      if (std::find(running.begin(), running.end(), lower_ascii(std::string(wanted))) != running.end()) return true;
    }
    return false;
  }
  if (platform == "darwin") {
    for (auto wanted : names->darwin) {
      // One query per name, matched exactly (-x), stopping at the first one found.
      subprocess::Result r = runner({"pgrep", "-x", std::string(wanted)}, PROCESS_QUERY_TIMEOUT);
      if (r.exit_code == 0) return true;
      // pgrep exits with 0 for a match and 1 for none; higher codes are errors and must not count
      // as "closed".
      if (r.exit_code != 1) throw OsError(ECHILD, "pgrep failed");
    }
    return false;
  }
  // On any other platform the question has no answer, which require_dj_program_closed turns into
  // its "_check_failed" refusal.
  throw OsError(ENOSYS, "unsupported platform " + platform);
}

bool serato_is_running(const std::string& platform, const ProcessRunner& run) {
  return _dj_program_is_running("serato", platform, run);
}
bool virtualdj_is_running(const std::string& platform, const ProcessRunner& run) {
  return _dj_program_is_running("virtualdj", platform, run);
}
bool rekordbox_is_running(const std::string& platform, const ProcessRunner& run) {
  return _dj_program_is_running("rekordbox", platform, run);
}

void require_dj_program_closed(const std::string& program) {
  // Checked first because the codes built below exist only for these two programs; "rekordbox",
  // though known to the process table, is refused here.
  if (program != "serato" && program != "virtualdj") throw std::out_of_range("unknown DJ program: " + program);
  bool running = false;
  try {
    running = program == "serato" ? serato_is_running() : virtualdj_is_running();
  } catch (...) {
    // Whatever the check threw, an unknown process state blocks the write just as a running
    // program does. The original exception travels along as the cause.
    throw DjProgramRunningError(program + "_check_failed", std::current_exception());
  }
  // Thrown outside the try block: inside it, the catch-all would turn "_running" into
  // "_check_failed".
  if (running) throw DjProgramRunningError(program + "_running");
}

// ---- M3U8 -----------------------------------------------------------------------------

std::string value_text(const Record& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return textfmt::format_double(value.get<double>());
  // Unsigned is tested before integer because is_number_integer is also true for unsigned values,
  // and one above the signed 64-bit maximum would come out negative.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  // Arrays and objects are left at this point and are written as JSON text.
  return textfmt::dump_json(value, textfmt::JsonStyle{", ", ": ", false, false, -1});
}

namespace {

// Line ends a reader of a line-based list may honour: CR, LF, VT, FF, FS, GS,
// RS, U+0085, U+2028, U+2029.
std::size_t line_break_at(std::string_view s, std::size_t i) {
  // Returns the length in bytes of the line break starting at i, or 0 for none: 1 for the ASCII
  // ones, 2 for U+0085 (C2 85), 3 for U+2028 and U+2029 (E2 80 A8, E2 80 A9). The caller must pass
  // i below s.size(); the longer forms check their own bounds, so a text cut inside a sequence is
  // not read past its end.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

// The text with every line break (CR LF counting as one) replaced by a blank.
std::string single_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = line_break_at(s, i);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    // Steps over the CR so that the advance by n below passes the LF: "a\r\nb" becomes "a b",
    // while "a\n\nb" keeps two blanks.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    out += ' ';
    i += n;
  }
  return out;
}

bool has_line_break(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (line_break_at(s, i) != 0) return true;
  }
  return false;
}

// Returns a reference into the track, valid as long as the track is. Only presence is checked: a
// field holding null passes and is later written as "None".
const Record& required(const Record& track, const char* key) {
  if (!track.is_object()) throw ValueError("Una canción del set no es un registro válido.");
  auto it = track.find(key);
  if (it == track.end()) throw ValueError(std::string("Falta el dato ") + key + " en una canción del set.");
  return *it;
}

// An absolute, lexically normalised path: "." and repeated separators
// dropped, ".." applied to the segment before it; links are not resolved.
std::string absolute_normal(const std::string& path) {
  std::string full = path;
  if (full.empty() || full.front() != '/') {
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();
    full = cwd + "/" + full;
  }
  // Exactly two leading slashes are kept as a distinct root, and any other number counts as one:
  // "//a" stays "//a", "///a" becomes "/a".
  const bool two_slashes = full.size() >= 2 && full[0] == '/' && full[1] == '/' && (full.size() == 2 || full[2] != '/');
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= full.size()) {
    std::size_t end = full.find('/', i);
    if (end == std::string::npos) end = full.size();
    const std::string seg = full.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    // At the root there is nothing to go up from, so ".." is dropped: "/../a" gives "/a", and
    // "/a/b/../c" gives "/a/c".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = two_slashes ? "/" : "";
  for (const auto& p : parts) out += "/" + p;
  // With no segments left the result is the bare root, "//" or "/", never an empty path.
  return out.empty() || out == "/" ? (two_slashes ? "//" : "/") : out;
}

std::string windows_form(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace

std::string export_m3u8(const std::vector<Record>& tracks, const std::string& folder, const std::string& playlist_name) {
  // Name, paths and fields are all checked while the text is built in memory; the file is written
  // by the last statement, so a refusal for any track leaves nothing on disk.
  validate_export_name(playlist_name);
  const bool windows = platform::is_windows();
  const std::string eol = windows ? "\r\n" : "\n";
  // A path is one line of the list: one holding a line break cannot be written.
  refuse_track_paths(tracks, has_line_break, "la lista", "un salto de línea",
                     "que una lista M3U8 no puede guardar");
  std::string text = "#EXTM3U" + eol;
  text.reserve(tracks.size() * 160);
  for (const Record& track : tracks) {
    const Record& path = required(track, "path");
    const Record& bpm = required(track, "bpm");
    const Record& camelot = required(track, "camelot");
    const Record& energy = required(track, "energy");
    const Record& title = required(track, "title");
    if (!path.is_string()) throw ValueError("La ruta de una canción del set no es un texto.");
    const std::string raw_path = path.get<std::string>();
    // Each value goes through single_line, which keeps a track at exactly two lines, this one and
    // its path. A title "A\nB" with 128.0, 8A and 7 gives "BPM:128.0 Camelot:8A E:7 - A B".
    text += "#EXTINF:-1,BPM:" + single_line(value_text(bpm)) + " Camelot:" + single_line(value_text(camelot)) +
            " E:" + single_line(value_text(energy)) + " - " + single_line(value_text(title)) + eol;
    // On Windows only the separators change and the path is otherwise written as given; elsewhere
    // it is made absolute, because a relative entry would be resolved from the place of the list.
    const std::string line = windows ? windows_form(raw_path) : absolute_normal(raw_path);
    text += line + eol;
  }
  return _write_export_bytes(folder, playlist_name, ".m3u8", text, false);
}

// ---- VirtualDJ ------------------------------------------------------------------------------

namespace {

std::string home_dir() { return deckshelf::_home_dir().string(); }

// A variable that is set but empty counts as unset; otherwise the folder names built from it would
// start at the root.
std::string env_or(const char* name, const std::string& fallback) {
  auto v = textfmt::env(name);
  return v && !v->empty() ? *v : fallback;
}

bool is_dir(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // These errors mean that nothing usable is at the path, which is a plain "no". Others, such as
    // a denied permission, are thrown, so that a folder that cannot be looked at is not taken for
    // a missing one.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
    throw file_step_failure(errno, p, true);
  }
  return S_ISDIR(st.st_mode);
}

// Same rules as is_dir. stat follows links, so a link to a regular file counts as one.
bool is_regular(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return false;
    throw file_step_failure(errno, p, true);
  }
  return S_ISREG(st.st_mode);
}

bool absolute_for_platform(const std::string& p) {
  if (platform::is_windows()) {
    // A leading separator is enough here, which covers network paths too. A drive letter needs a
    // separator after the colon: "D:\a" passes, while "D:a" is relative to the drive's current
    // folder and does not.
    if (!p.empty() && (p[0] == '\\' || p[0] == '/')) return true;
    return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  }
  return !p.empty() && p[0] == '/';
}

// Works character by character, so the "&" of an entity it has just written is not escaped again.
// Apostrophes stay as they are because the attributes are delimited by double quotes.
std::string xml_attr_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The drive anchor of a Windows path ("D:\", "\\server\share\"), or empty.
std::string windows_anchor(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  // "D:/Music/a.mp3" gives "D:\", and "D:a" gives "D:" without a separator, which
  // _virtualdj_drive_dir then adds.
  if (p.size() >= 2 && p[1] == ':') return p.substr(0, 2) + (p.size() >= 3 && p[2] == '\\' ? "\\" : "");
  if (p.rfind("\\\\", 0) == 0) {
    // The search starts after the two leading backslashes. For "\\server\share\x" the server ends
    // at 8 and the share at 14, so the first 14 characters plus a backslash are the anchor. An
    // empty server or share name gives no anchor.
    const std::size_t server_end = p.find('\\', 2);
    if (server_end == std::string::npos || server_end == 2) return {};
    const std::size_t share_end = p.find('\\', server_end + 1);
    if (share_end == server_end + 1) return {};
    return p.substr(0, share_end == std::string::npos ? p.size() : share_end) + "\\";
  }
  if (!p.empty() && p[0] == '\\') return "\\";
  return {};
}

}  // namespace

// The order is a priority: find_virtualdj_mylists takes the first folder that holds a
// database.xml, else the first that exists.
std::vector<std::string> _virtualdj_home_dirs() {
  const std::string home = home_dir();
  if (platform::is_macos()) {
    return {home + "/Library/Application Support/VirtualDJ", home + "/Documents/VirtualDJ",
            home + "/Library/Containers/com.atomixproductions.virtualdj/Data/Library/Application Support/VirtualDJ"};
  }
  return {env_or("LOCALAPPDATA", home + "\\AppData\\Local") + "\\VirtualDJ",
          env_or("USERPROFILE", home) + "\\Documents\\VirtualDJ"};
}

std::optional<std::string> _virtualdj_drive_dir(const std::string& path, const std::string& platform_token) {
  const std::string platform = platform_token.empty() ? platform::current() : platform_token;
  if (platform == "darwin") {
    // A path outside /Volumes/ has no drive folder, and the caller falls back to the home folders.
    // The 9 below is the length of this prefix.
    if (path.rfind("/Volumes/", 0) != 0) return std::nullopt;
    const std::string rest = path.substr(9);
    std::vector<std::string> parts;
    for (const auto& part : fs::path(rest)) {
      // A trailing slash makes the path iterator yield an empty last part, which must not count as
      // something inside the volume: "/Volumes/USB/" gives no value, "/Volumes/USB/a.mp3" gives
      // "/Volumes/USB/VirtualDJ".
      if (!part.empty()) parts.push_back(part.string());
    }
    if (parts.size() < 2) return std::nullopt;  // "/" + "Volumes" + volume + one more
    return "/Volumes/" + parts[0] + "/VirtualDJ";
  }
  const std::string anchor = windows_anchor(path);
  if (anchor.empty()) return std::nullopt;
  return anchor + (anchor.back() == '\\' ? "" : "\\") + "VirtualDJ";
}

// Returns one path per track in set order, duplicates included, or throws at the first track that
// does not qualify; there is no partial result.
std::vector<std::string> _virtualdj_audio_paths(const std::vector<Record>& tracks) {
  if (tracks.empty()) throw ValueError("No hay canciones para exportar a VirtualDJ.");
  std::vector<std::string> paths;
  for (const Record& track : tracks) {
    if (!track.is_object()) throw ValueError("Una canción del set no es un registro válido.");
    auto it = track.find("path");
    bool ok = it != track.end() && it->is_string();
    std::string p = ok ? it->get<std::string>() : std::string();
    // The cast to unsigned char matters: bytes of accented letters in UTF-8 are negative in a
    // signed char and would be refused as control characters.
    ok = ok && absolute_for_platform(p) &&
         std::none_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (!ok) throw ValueError("VirtualDJ necesita rutas de audio locales y absolutas, sin saltos de línea.");
    if (!is_regular(p)) throw OsError(ENOENT, "No existe el audio para VirtualDJ: " + p);
    paths.push_back(std::move(p));
  }
  // A list is XML that names each track by its path as it is.
  refuse_paths_xml_cannot_hold(tracks, "la lista", "que una lista de VirtualDJ no puede guardar");
  return paths;
}

std::optional<std::string> find_virtualdj_mylists(const std::vector<Record>& tracks) {
  const std::vector<std::string> paths = _virtualdj_audio_paths(tracks);
  const bool windows = platform::is_windows();
  // The distinct drive folders of the set. A track without one counts as an entry of its own, so a
  // set on a USB volume and the startup disk has two entries and goes to the home folders.
  std::vector<std::optional<std::string>> drives;
  for (const auto& p : paths) {
    std::optional<std::string> d = _virtualdj_drive_dir(p);
    // Folded to lower case because "D:\" and "d:\" are the same drive on Windows.
    if (d && windows) d = lower_ascii(*d);
    if (std::find(drives.begin(), drives.end(), d) == drives.end()) drives.push_back(d);
  }
  const std::string sep = windows ? "\\" : "/";
  if (drives.size() == 1 && drives.front()) {
    // Computed again from the first path, since the entry in drives may be in lower case. The
    // drive is used only when a database.xml is already there.
    const std::string drive = *_virtualdj_drive_dir(paths.front());
    if (is_regular(drive + sep + "database.xml")) return drive + sep + "MyLists";
  }
  std::optional<std::string> first_existing;
  for (const auto& home : _virtualdj_home_dirs()) {
    if (!is_dir(home)) continue;
    if (is_regular(home + sep + "database.xml")) return home + sep + "MyLists";
    if (!first_existing) first_existing = home;
  }
  // No home folder holds a database, so the first existing one serves. MyLists itself may be
  // missing, as export_virtualdj_list lets the publishing step create it.
  if (first_existing) return *first_existing + sep + "MyLists";
  return std::nullopt;
}

std::string export_virtualdj_list(const std::vector<Record>& tracks, const std::string& playlist_name,
                                  const std::string& mylists_dir) {
  validate_export_name(playlist_name);
  const std::vector<std::string> paths = _virtualdj_audio_paths(tracks);
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder noDuplicates=\"no\">\n\t";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The size attribute needs the file's current length, so each file is looked up again; one
    // that vanished since the path check ends the export before anything is written.
    struct stat st {};
    if (::stat(paths[i].c_str(), &st) != 0) {
      throw file_step_failure(errno, paths[i], true);
    }
    text += "<song path=\"" + xml_attr_escape(paths[i]) + "\" size=\"" + std::to_string(st.st_size) + "\" idx=\"" +
            std::to_string(i) + "\" />";
    // The tab for the next song is written here, so the last song gets only a line feed and the
    // closing tag starts at the margin.
    text += i + 1 < paths.size() ? "\n\t" : "\n";
  }
  text += "</VirtualFolder>\n";
  return _write_export_bytes(mylists_dir, playlist_name, ".vdjfolder", text, true);
}

// ---- Playlist hand-offs ----------------------------------------------------------------------------

namespace {

std::mutex& writers_mutex() {
  static std::mutex m;
  return m;
}
// The table shared by the whole process, holding the shipped writers until one is installed.
// Callers must hold writers_mutex while they use the reference.
PlaylistWriters& writers() {
  static PlaylistWriters w = default_playlist_writers();
  return w;
}

// The text that reports a track the writer never saw: its path, else its
// title, else the empty text.
std::string skipped_text(const Record& row) {
  for (const char* key : {"path", "title"}) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) continue;
    std::string text = value_text(*it);
    if (!text.empty() && !(it->is_string() && it->get<std::string>().empty())) return text;
  }
  return {};
}

std::pair<std::string, Record> hand_off(const std::vector<Record>& tracks, const std::string& playlist_name,
                                        const std::optional<std::string>& store, bool djay) {
  // A copy taken once, so that discovery and writing use the same table even if another is
  // installed meanwhile, and no lock is held during library work.
  const PlaylistWriters w = playlist_writers();
  validate_export_name(playlist_name);
  std::vector<Record> rows;
  std::vector<bool> usable;
  for (const Record& t : tracks) {
    // A track that is not an object becomes an empty one, which keeps rows and usable aligned with
    // the set by index; it ends up reported as an empty text.
    rows.push_back(t.is_object() ? t : Record::object());
    auto it = rows.back().find("path");
    usable.push_back(it != rows.back().end() && it->is_string() && absolute_for_platform(it->get<std::string>()));
  }
  // An empty store counts as none given; discovery runs only in that case.
  std::optional<std::string> library = store && !store->empty() ? store : (djay ? w.discover_djay_store()
                                                                                 : w.discover_rekordbox_store());
  if (!library) throw ValueError(std::string(djay ? MSG_NO_DJAY_LIBRARY : MSG_NO_REKORDBOX_LIBRARY));
  // With no absolute path to offer, the writer is not called at all and the library stays
  // untouched.
  if (std::find(usable.begin(), usable.end(), true) == usable.end()) {
    throw ValueError(std::string(djay ? MSG_DJAY_NO_KNOWN_TRACKS : MSG_REKORDBOX_NO_KNOWN_TRACKS), "no_known_tracks");
  }
  std::vector<std::string> offered;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (usable[i]) offered.push_back(rows[i]["path"].get<std::string>());
  }
  Record result = djay ? w.write_djay_playlist(*library, playlist_name, offered)
                       : w.write_rekordbox_playlist(*library, playlist_name, offered);
  if (result.contains("journal_backup_dir") && result["journal_backup_dir"].is_string()) {
    warn(std::string(djay ? MSG_DJAY_JOURNAL_FINISHED : MSG_REKORDBOX_JOURNAL_FINISHED) + "\"" +
         result["journal_backup_dir"].get<std::string>() + "\".");
  }
  // What the writer says itself of a write that stands, else, for one it
  // could not check, that another program was using the library.
  bool said = false;
  if (result.contains("warnings") && result["warnings"].is_array()) {
    for (const auto& w : result["warnings"]) {
      if (!w.is_string()) continue;
      warn(w.get<std::string>());
      said = true;
    }
  }
  // Only an explicit false leads to this warning; a record without the field is accepted silently.
  if (!said && result.contains("verified") && result["verified"] == false) {
    warn(std::string(djay ? MSG_DJAY_UNVERIFIED : MSG_REKORDBOX_UNVERIFIED));
  }
  std::vector<Record> skipped;
  if (result.contains("tracks_skipped") && result["tracks_skipped"].is_array()) {
    for (const auto& s : result["tracks_skipped"]) skipped.push_back(s);
  }
  std::size_t head = 0;
  Record reported = Record::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Merges two sources in set order: tracks never offered, and those the writer skipped, which
    // it must list in the order offered. With A lacking a path, B written and C skipped, the
    // writer returns [C] and the result is [title of A, C]. Comparing only with the head of the
    // list lets a path that occurs twice and was skipped twice be reported twice.
    if (!usable[i]) {
      reported.push_back(skipped_text(rows[i]));
    } else if (head < skipped.size() && skipped[head] == rows[i]["path"]) {
      reported.push_back(skipped[head++]);
    }
  }
  result["tracks_skipped"] = reported;
  return {*library, result};
}

}  // namespace

// Adapts the native writers and finders to one common shape, results as JSON records and paths as
// strings, so that hand_off works the same with substitutes.
PlaylistWriters default_playlist_writers() {
  PlaylistWriters w;
  w.write_djay_playlist = [](const std::string& db, const std::string& name,
                              const std::vector<std::string>& paths) -> Record {
    return djay_listwright::write_djay_playlist(db, name, paths).to_json();
  };
  w.write_rekordbox_playlist = [](const std::string& db, const std::string& name,
                                  const std::vector<std::string>& paths) -> Record {
    return rekordbox_listwright::write_rekordbox_playlist(db, name, paths).to_json();
  };
  w.discover_djay_store = []() -> std::optional<std::string> {
    auto p = deckshelf::discover_djay_store();
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  };
  w.discover_rekordbox_store = []() -> std::optional<std::string> {
    auto p = deckshelf::discover_rekordbox_store();
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
  };
  return w;
}

PlaylistWriters playlist_writers() {
  std::lock_guard lock(writers_mutex());
  return writers();
}

void install_playlist_writers(PlaylistWriters w) {
  std::lock_guard lock(writers_mutex());
  writers() = std::move(w);
}

// Moves the current table aside and restores it in the destructor, so nested scopes must end in
// reverse order.
ScopedPlaylistWriters::ScopedPlaylistWriters(PlaylistWriters w) {
  std::lock_guard lock(writers_mutex());
  previous_ = std::move(writers());
  writers() = std::move(w);
}

ScopedPlaylistWriters::~ScopedPlaylistWriters() {
  std::lock_guard lock(writers_mutex());
  writers() = std::move(previous_);
}

std::pair<std::string, Record> export_djay_playlist(const std::vector<Record>& tracks, const std::string& playlist_name,
                                                    const std::optional<std::string>& store) {
  return hand_off(tracks, playlist_name, store, true);
}

std::pair<std::string, Record> export_rekordbox_playlist(const std::vector<Record>& tracks,
                                                         const std::string& playlist_name,
                                                         const std::optional<std::string>& store) {
  return hand_off(tracks, playlist_name, store, false);
}

// ---- Utilities ------------------------------------------------------------------------------------

namespace {

bool blank(const char* text) {
  // A null pointer counts as blank text.
  return textfmt::strip(text == nullptr ? "" : text).empty();
}

// The character data right after an element (its tail), created when missing.
pugi::xml_node tail_of(pugi::xml_node elem) {
  pugi::xml_node next = elem.next_sibling();
  if (next && next.type() == pugi::node_pcdata) return next;
  // The new text node starts empty, so callers see it as blank and fill it.
  return elem.parent().insert_child_after(pugi::node_pcdata, elem);
}

}  // namespace

void indent_xml(pugi::xml_node elem, int level) {
  // The line break and indent that put a tag at this level; level 2 gives a line feed and four
  // blanks.
  const std::string pad = "\n" + std::string(static_cast<std::size_t>(2 * level), ' ');
  // The tail of the root element would be text directly under the document, so none is made there.
  const bool at_root = elem.parent().type() == pugi::node_document;
  pugi::xml_node first_child_elem = elem.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
  if (first_child_elem) {
    pugi::xml_node text = elem.first_child();
    if (text.type() != pugi::node_pcdata) text = elem.insert_child_before(pugi::node_pcdata, elem.first_child());
    // Whitespace is replaced and anything else is kept, here and at each tail, so running the
    // layout again gives the same result.
    if (blank(text.value())) text.set_value((pad + "  ").c_str());
    if (!at_root) {
      pugi::xml_node tail = tail_of(elem);
      if (blank(tail.value())) tail.set_value(pad.c_str());
    }
    pugi::xml_node last;
    for (pugi::xml_node child = first_child_elem; child; child = child.next_sibling()) {
      // The recursion adds tail nodes between the elements while this loop runs; they are met as
      // next siblings and skipped here.
      if (child.type() != pugi::node_element) continue;
      indent_xml(child, level + 1);
      last = child;
    }
    // The recursion gave the last child a tail at the children's level, but what follows it is the
    // parent's closing tag, so the indent is set one level back. For a root with a and b, the tail
    // of a ends in two blanks and that of b is a bare line feed. A child element exists in this
    // branch, so last is set.
    pugi::xml_node last_tail = tail_of(last);
    if (blank(last_tail.value())) last_tail.set_value(pad.c_str());
  } else if (level != 0 && !at_root) {
    pugi::xml_node tail = tail_of(elem);
    if (blank(tail.value())) tail.set_value(pad.c_str());
  }
}

void open_folder(const std::string& path) {
  if (platform::is_windows()) throw OsError(ENOSYS, "no Windows shell in this build");
#ifdef __APPLE__
  const std::string program = "open";
#else
  const std::string program = "xdg-open";
#endif
  // Opened close-on-exec so that this descriptor itself does not stay open in the viewer, which
  // gets it only as its standard output and error.
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) throw OsError(errno, "cannot open /dev/null");
  subprocess::SpawnRequest request;
  request.argv = {program, path};
  // The engine's standard output carries its JSON lines: the viewer gets none.
  request.fds = {{1, devnull}, {2, devnull}};
  pid_t pid = -1;
  try {
    pid = subprocess::spawn(request);
  } catch (const subprocess::SpawnError& e) {
    ::close(devnull);
    // The descriptor is closed on this path too, then the failure is passed on in the error type
    // that callers of this module expect.
    throw OsError(e.sys_errno(), std::string(e.what()));
  }
  ::close(devnull);
  // Reaped in the background; the caller does not wait for the viewer.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other error ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace exports
