// Export names, the number test, the folder anchor and the publishing step.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <dirent.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dj_permissions.hpp"
#include "core/folder_walk.hpp"
#include "core/system_words.hpp"
#include "core/textfmt.hpp"
#include "core/unique_fd.hpp"
#include "writers/exports.hpp"

namespace exports {

namespace fs = std::filesystem;

// ---- Errors ----------------------------------------------------------------------

ValueError::ValueError(std::string message, std::string code, std::exception_ptr cause)
    : errors::Error(code.empty() ? "value_error" : code, std::move(message), std::move(cause)),
      public_code_(std::move(code)) {}

OsError::OsError(int err, std::string message)
    : std::system_error(err, std::generic_category(), message), message_(std::move(message)) {}

std::string write_failure_reason(int err, const std::string& folder) {
  if (folder.empty()) return system_words::cause(err);
  return system_words::cause_in(err, "\"" + folder + "\"", system_words::Doing::writing, folder);
}

OsError write_failure(int err, const std::string& what, const std::string& folder, std::string_view tail) {
  return OsError(err, "No se pudo guardar " + what + ": " + write_failure_reason(err, folder) + "." + std::string(tail));
}

OsError library_write_failure(int err, const std::string& what, const fs::path& db, std::string_view tail) {
  const fs::path folder = db.parent_path();
  const auto writable = [](const fs::path& p) { return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0; };
  if ((err == EACCES || err == EPERM) && writable(folder)) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::path file = db;
      file += suffix;
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || writable(file)) continue;
      return OsError(err, "No se pudo guardar " + what + ": no hay permiso para escribir en el archivo \"" +
                              file.string() + "\"." + std::string(tail));
    }
  }
  return write_failure(err, what, folder.string(), tail);
}

OsError file_step_failure(int err, const std::string& path, bool reading) {
  return OsError(err, std::string(reading ? "No se pudo leer \"" : "No se pudo borrar \"") + path + "\": " +
                          system_words::cause(err, reading ? system_words::Doing::reading : system_words::Doing::writing) +
                          ".");
}

std::string read_failure_reason(const fs::path& file) {
  return "el disco dio un error al leer \"" + file.string() + "\"";
}

OsError read_failure(const std::string& what, const fs::path& file) {
  return read_failure_in("No se pudo guardar " + what, file);
}

OsError read_failure_in(const std::string& text, const fs::path& file) {
  return OsError(EIO, text + ": " + read_failure_reason(file) + ". No se modificó nada. Vuelve a intentarlo.");
}

std::string failure_message(const std::system_error& error) {
  if (dynamic_cast<const OsError*>(&error) != nullptr) return error.what();
  // A failure of the system that no step of the export put in words: the
  // folder it names, when it names one, and why.
  std::string folder;
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error)) {
    folder = fs_error->path1().parent_path().string();
  }
  return "No se pudo exportar: " + write_failure_reason(error.code().value(), folder) + ".";
}

std::string failure_code(const std::system_error& error) {
  if (error.code().category() != std::generic_category() && error.code().category() != std::system_category()) {
    return "io_error";
  }
  switch (error.code().value()) {
    case ENOSPC:
    case EDQUOT:
      return "disk_full";
    case EROFS:
      return "read_only";
    case EACCES:
    case EPERM:
      return "permission_denied";
    default:
      return "io_error";
  }
}

void refuse_track_paths(const std::vector<Record>& tracks, const std::function<bool(std::string_view)>& holds,
                        std::string_view what, std::string_view feature, std::string_view why) {
  std::size_t count = 0;
  std::string first;
  for (const Record& t : tracks) {
    if (!t.is_object() || !t.contains("path") || !t["path"].is_string()) continue;
    const std::string& path = t["path"].get_ref<const std::string&>();
    if (!holds(path)) continue;
    if (count++ == 0) first = path;
  }
  if (count == 0) return;
  const bool one = count == 1;
  throw ValueError("No se exportó " + std::string(what) + ": " + std::to_string(count) +
                   (one ? " canción tiene " : " canciones tienen ") + std::string(feature) + " en su ruta, " +
                   std::string(why) + " (" + (one ? "" : "por ejemplo ") + textfmt::shown_text(first) +
                   (one ? "). Cámbiale el nombre o quítala del set y vuelve a exportar."
                        : "). Cámbiales el nombre o quítalas del set y vuelve a exportar."));
}

namespace {

// The characters XML 1.0 forbids that valid UTF-8 can hold: the controls
// but tab, line feed and carriage return, and U+FFFE, U+FFFF.
bool xml_forbidden_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
  return c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' && (text[i + 2] == '\xBE' || text[i + 2] == '\xBF');
}

bool holds_xml_forbidden(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (xml_forbidden_at(text, i)) return true;
  }
  return false;
}

}  // namespace

bool xml_can_hold(std::string_view text) { return textfmt::valid_utf8(text) && !holds_xml_forbidden(text); }

std::string xml_shown_text(std::string_view text) {
  const std::string shown = textfmt::shown_text(text);
  if (!holds_xml_forbidden(shown)) return shown;
  std::string out;
  out.reserve(shown.size() + 8);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (!xml_forbidden_at(shown, i)) {
      out += shown[i];
      continue;
    }
    out += "\xEF\xBF\xBD";  // U+FFFD
    if (static_cast<unsigned char>(shown[i]) >= 0x20) i += 2;  // U+FFFE, U+FFFF: three bytes
  }
  return out;
}

void refuse_paths_xml_cannot_hold(const std::vector<Record>& tracks, std::string_view what, std::string_view why) {
  refuse_track_paths(
      tracks, [](std::string_view path) { return !textfmt::valid_utf8(path); }, what, "letras que no están en UTF-8",
      why);
  refuse_track_paths(tracks, holds_xml_forbidden, what, "caracteres que XML no admite", why);
}

namespace {

// ---- UTF-8 ----

using textfmt::valid_utf8;

bool is_reserved_char(unsigned char c) {
  return c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
         c == '|' || c == '?' || c == '*';
}

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
WarningFn& sink() {
  static WarningFn s;
  return s;
}

PublishFaults& faults() {
  static PublishFaults f;
  return f;
}

// The destination a caller checked (ScopedCheckedFolder), by its folder text.
struct CheckedFolder {
  std::string folder;
  folder_identity::Checked checked;
  int held_fd = -1;  // the folder itself, handed over open
};
std::mutex& checked_mutex() {
  static std::mutex m;
  return m;
}
std::optional<CheckedFolder>& checked_folder() {
  static std::optional<CheckedFolder> c;
  return c;
}

}  // namespace

// ---- Names and numbers ----------------------------------------------------------

std::string validate_export_name(std::string_view name) {
  const ValueError invalid{std::string(MSG_INVALID_NAME)};
  if (name.empty() || !valid_utf8(name) || textfmt::strip(name).size() != name.size()) throw invalid;
  if (textfmt::codepoint_count(name) > MAX_NAME_CODEPOINTS || name.size() > MAX_NAME_BYTES) throw invalid;
  if (name == "." || name == ".." || name.back() == '.') throw invalid;
  for (char c : name) {
    if (is_reserved_char(static_cast<unsigned char>(c))) throw invalid;
  }
  std::string_view device = name.substr(0, name.find('.'));
  while (!device.empty() && device.back() == ' ') device.remove_suffix(1);
  const std::string upper = textfmt::to_upper(device);
  for (std::string_view reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == reserved) throw ValueError(std::string(MSG_RESERVED_NAME));
  }
  if (textfmt::codepoint_count(upper) == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0)) {
    const std::string_view last = std::string_view(upper).substr(3);
    for (std::string_view digit : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "\u00B9", "\u00B2", "\u00B3"}) {
      if (last == digit) throw ValueError(std::string(MSG_RESERVED_NAME));
    }
  }
  return std::string(name);
}

bool _export_number(const Record& value, std::optional<double> minimum, std::optional<double> maximum) {
  if (!value.is_number()) return false;  // booleans are not numbers in JSON values
  const double v = value.get<double>();
  if (!std::isfinite(v)) return false;
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto i = value.get<std::int64_t>();
    if (minimum && static_cast<long double>(i) < static_cast<long double>(*minimum)) return false;
    if (maximum) return static_cast<long double>(i) <= static_cast<long double>(*maximum);
    return true;
  }
  if (minimum && v < *minimum) return false;
  if (maximum) return v <= *maximum;
  return true;
}

// ---- Warnings and random names ---------------------------------------------------------

ScopedWarningSink::ScopedWarningSink(WarningFn s) {
  std::lock_guard lock(sink_mutex());
  previous_ = std::move(sink());
  sink() = std::move(s);
}

ScopedWarningSink::~ScopedWarningSink() {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(previous_);
}

void warn(const std::string& message) {
  WarningFn s;
  {
    std::lock_guard lock(sink_mutex());
    s = sink();
  }
  if (s) {
    s(message);
  } else {
    std::cerr << "zelto_cli: warning: " << message << "\n" << std::flush;
  }
}

std::string uuid4_hex() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw OsError(EIO, "no random bytes for a temporary name");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

ScopedPublishFaults::ScopedPublishFaults(PublishFaults f) : previous_(faults()) { faults() = f; }
ScopedPublishFaults::~ScopedPublishFaults() { faults() = previous_; }

ScopedCheckedFolder::ScopedCheckedFolder(std::string folder, folder_identity::Checked checked) {
  std::lock_guard lock(checked_mutex());
  checked_folder() = CheckedFolder{std::move(folder), checked};
}
ScopedCheckedFolder::ScopedCheckedFolder(std::string folder, int held_fd) {
  std::lock_guard lock(checked_mutex());
  checked_folder() = CheckedFolder{std::move(folder), std::nullopt, held_fd};
}
ScopedCheckedFolder::~ScopedCheckedFolder() {
  std::lock_guard lock(checked_mutex());
  checked_folder().reset();
}

// ---- Folder anchor ----------------------------------------------------------------------------

ExportDirectory::ExportDirectory(const std::string& folder, bool create_missing) {
  if (folder.empty() || folder.front() != '/') throw ValueError(std::string(MSG_FOLDER_NOT_ABSOLUTE));
  // A folder that cannot be reached or made is named as the DJ chose it.
  auto unusable = [&](int err, const std::string& path) {
    return OsError(err, "No se pudo exportar: " + write_failure_reason(err, path) + ".");
  };
  {
    // A folder handed over open is written into as it is held.
    std::lock_guard lock(checked_mutex());
    if (const auto& c = checked_folder(); c && c->folder == folder && c->held_fd >= 0) {
      const int fd = ::fcntl(c->held_fd, F_DUPFD_CLOEXEC, 3);
      struct stat held {};
      if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISDIR(held.st_mode)) {
        const int err = fd < 0 ? errno : ENOTDIR;
        if (fd >= 0) ::close(fd);
        throw unusable(err, folder);
      }
      fd_ = fd;
      handed_ = true;
      root_ = fs::path(folder).lexically_normal().string();
      if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
      return;
    }
  }
  struct stat st {};
  // The folder as first seen; the descriptor must end up holding it.
  std::optional<folder_identity::Identity> seen;
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT || !create_missing) throw unusable(err, folder);
  } else if (S_ISLNK(st.st_mode)) {
    throw ValueError(std::string(MSG_FOLDER_IS_LINK));
  } else {
    seen = folder_identity::Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }
  std::error_code ec;
  const fs::path root = create_missing ? fs::weakly_canonical(folder, ec) : fs::canonical(folder, ec);
  if (ec) throw unusable(ec.value(), folder);
  root_ = root.lexically_normal().string();
  if (root_.size() > 1 && root_.back() == '/') root_.pop_back();

  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw unusable(errno, "/");
  for (const auto& part : fs::path(root_).relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    bool made = false;
    if (create_missing) {
      made = ::mkdirat(fd, name.c_str(), dj_permissions::kFolderDefault) == 0;
      if (!made && errno != EEXIST) {
        const int err = errno;
        ::close(fd);
        throw unusable(err, root_);
      }
    }
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    if (next < 0) throw unusable(err, root_);
    // A folder made for the DJ's files has the DJ's permissions.
    if (made && (err = dj_permissions::set_mode(next, dj_permissions::folder_mode())) != 0) {
      ::close(next);
      throw unusable(err, root_);
    }
    fd = next;
  }
  fd_ = fd;
  // The chosen folder exchanged for a link or another folder after it was
  // first looked at (the canonical path then leads elsewhere), or, for a
  // destination a caller checked, another folder than that check's.
  const auto held = folder_identity::of_fd(fd_);
  bool changed = !held || (seen && *held != *seen);
  {
    std::lock_guard lock(checked_mutex());
    if (const auto& c = checked_folder(); c && c->folder == folder) changed = changed || held != c->checked;
  }
  if (changed) {
    ::close(fd_);
    fd_ = -1;
    throw ValueError(std::string(MSG_FOLDER_CHANGED));
  }
}

ExportDirectory::~ExportDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

bool ExportDirectory::still_at_root() const {
  return handed_ ? folder_walk::still_reached(root_, fd_) : folder_identity::leads_to(root_, fd_);
}

// ---- Leftovers of interrupted exports ------------------------------------------------------------

namespace {

// prefix, 32 lower-case hexadecimal digits, ".tmp".
bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 32 + TEMP_SUFFIX.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - TEMP_SUFFIX.size()) != TEMP_SUFFIX) {
    return false;
  }
  for (char c : name.substr(prefix.size(), 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

int remove_leftover_temps(int dir_fd, std::string_view prefix, bool folder_locked) {
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return 0;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return 0;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temp_name(entry->d_name, prefix)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  int removed = 0;
  for (const std::string& name : names) {
    // A writer holds its file's lock until the name is gone: a lock that can
    // be taken means that no writer is left.
    if (remove_own_file(dir_fd, name, [&](int fd) { return folder_locked || ::flock(fd, LOCK_EX | LOCK_NB) == 0; }))
      ++removed;
  }
  return removed;
}

bool remove_own_file(int dir_fd, const std::string& name, const std::function<bool(int fd)>& unheld) {
  // Never a link, a device or a pipe (O_NONBLOCK: opening a pipe would wait),
  // and only files of this user.
  const unique_fd::Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat held {}, named {};
  if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) return false;
  if (unheld && !unheld(fd.get())) return false;
  return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino && ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

bool remove_own_file(const fs::path& path) {
  const unique_fd::Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && remove_own_file(dir.get(), path.filename().string());
}

// ---- Publishing ----------------------------------------------------------------------------------

namespace {

// The ways a written file can take a name without replacing anything, in
// the order they are tried; a file system that lacks one is told by its
// answer, and the next is taken for that name and every later one.
enum class Road {
  // renameat2 with RENAME_NOREPLACE: one step, refused on a taken name (the
  // kernel's own file systems, FAT and exFAT among them).
  exclusive_rename,
  // A second name (a hard link), refused on a taken name; the temporary
  // name is then removed (file systems without that rename).
  second_name,
  // Neither (exFAT and FAT through FUSE): the name is claimed first, then
  // the file moved onto the claim (claim_and_move).
  claimed_name,
};

// How a file system says it has no exclusive rename: FUSE answers EINVAL
// for a driver without it, a kernel without the call ENOSYS.
bool lacks_exclusive_rename(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }
// And no hard links: EPERM, as FAT and exFAT answer.
bool lacks_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Publishes the complete temporary file `temp` under `filename` in the
// folder `dir` where neither an exclusive rename nor a second name exists.
// The name is claimed with an empty file created exclusively, so a name that
// is taken stays as it is (EEXIST) and no other writer that creates its
// files exclusively can take it meanwhile; the plain rename then moves the
// file, written and synced whole, onto that claim in one step, once the
// entry at the name is seen to be still the empty file made here (compared
// by device and inode through the claim's own descriptor). So the name holds
// either nothing of the export or all of it; only a program that removes
// another's file could slip its own in between the look and the rename. An
// export cut off between the claim and the rename leaves an empty file at
// the name (never a part of the set) besides its temporary file, which the
// next export into the folder removes; that export leaves the empty file as
// it is and says so (see the warning of _write_export_bytes). On a failed
// rename the claim is removed again, if it is still the one made here.
// 0 when published, EEXIST for a taken name, or the system's error.
int claim_and_move(int dir, const std::string& temp, const std::string& filename) {
  const int claim = ::openat(dir, filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim < 0) return errno;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{claim};
  const auto still_ours = [&] {
    struct stat made {}, named {};
    return ::fstat(claim, &made) == 0 && ::fstatat(dir, filename.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           made.st_dev == named.st_dev && made.st_ino == named.st_ino && S_ISREG(named.st_mode) && named.st_size == 0;
  };
  // Another program's file now: the name is taken.
  if (!still_ours()) return EEXIST;
  if (::renameat(dir, temp.c_str(), dir, filename.c_str()) == 0) return 0;
  const int err = errno;
  if (still_ours()) ::unlinkat(dir, filename.c_str(), 0);
  return err;
}

// Gives the written file `temp` the name `filename` by the first road the
// file system has, from `road` on (which it moves on when the file system
// lacks one). 0 when published, EEXIST for a taken name, or the system's error.
int publish_as(int dir, const std::string& temp, const std::string& filename, Road& road) {
  if (road == Road::exclusive_rename) {
    if (::renameat2(dir, temp.c_str(), dir, filename.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (!lacks_exclusive_rename(err)) return err;
    road = Road::second_name;
  }
  if (road == Road::second_name) {
    if (::linkat(dir, temp.c_str(), dir, filename.c_str(), 0) == 0) return 0;
    const int err = errno;
    if (!lacks_links(err)) return err;
    road = Road::claimed_name;
  }
  return claim_and_move(dir, temp, filename);
}

// Whether the entry `name` in `dir` is an empty regular file (not followed).
bool empty_file_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

}  // namespace

std::string _write_export_bytes(const std::string& folder, std::string_view name, std::string_view extension,
                                std::string_view payload, bool create_missing, const BeforePublish& before_publish) {
  validate_export_name(name);
  bool known = false;
  for (std::string_view ext : {".m3u8", ".xml", ".crate", ".json", ".txt", ".vdjfolder"}) known = known || ext == extension;
  if (!known) throw ValueError(std::string(MSG_UNSUPPORTED_FORMAT));

  ExportDirectory dir(folder, create_missing);
  // Every failure names the file by the name the DJ asked for, and its
  // folder; never the hidden temporary name.
  const std::string wanted = "\"" + std::string(name) + std::string(extension) + "\"";
  auto failed = [&](int err) { return write_failure(err, wanted, dir.root()); };
  // Temporary files of exports into this folder that were killed before they
  // could remove them.
  remove_leftover_temps(dir.fd(), EXPORT_TEMP_PREFIX, false);
  const PublishFaults injected = faults();
  std::string temp;
  int out = -1;
  // The file is locked for as long as its temporary name exists. A sweep in
  // another process can take the name between its creation and the lock:
  // the name is then drawn again. (A file system without locks leaves the
  // file unlocked; a sweep there removes nothing, since it takes no lock either.)
  for (int attempt = 1; out < 0; ++attempt) {
    temp = std::string(EXPORT_TEMP_PREFIX) + uuid4_hex() + std::string(TEMP_SUFFIX);
    out = ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) throw failed(errno);
    while (::flock(out, LOCK_EX) != 0 && errno == EINTR) continue;
    struct stat created {}, named {};
    int err = 0;
    if (::fstat(out, &created) != 0 || ::fstatat(dir.fd(), temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
    } else if (created.st_dev != named.st_dev || created.st_ino != named.st_ino) {
      err = ENOENT;
    }
    if (err == 0) break;
    ::close(out);
    out = -1;
    if (err != ENOENT || attempt == 10) throw failed(err);
  }

  // From here on the temporary name is removed on every way out, and the
  // file (with its lock) is closed after that.
  struct Held {
    int fd;
    ~Held() { ::close(fd); }
  } held{out};
  auto remove_temp = [&]() {
    const int err = ::unlinkat(dir.fd(), temp.c_str(), 0) == 0 ? 0 : errno;
    if (err == 0 || err == ENOENT) return;
    // The export itself stands; only a stray hidden file is left behind.
    const std::string what =
        "no se pudo borrar el archivo temporal " + dir.root() + "/" + temp + ": " + write_failure_reason(err, "");
    warn(what);
  };

  // The file is the DJ's: the DJ's own permissions, whatever mask this
  // process runs with (the desktop program's is owner-only).
  int write_err = injected.on_write;
  if (write_err == 0) write_err = dj_permissions::set_mode(out, dj_permissions::file_mode());
  std::size_t done = 0;
  while (write_err == 0 && done < payload.size()) {
    const ssize_t n = ::write(out, payload.data() + done, payload.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (write_err == 0 && ::fsync(out) != 0) write_err = errno;
  if (write_err != 0) {
    remove_temp();
    throw failed(write_err);
  }
  if (before_publish) {
    try {
      struct stat written {};
      if (::fstat(out, &written) != 0) throw failed(errno);
      before_publish(Unpublished{dir.root(), static_cast<std::uint64_t>(written.st_dev),
                                 static_cast<std::uint64_t>(written.st_ino), payload});
    } catch (...) {
      remove_temp();
      throw;
    }
  }

  // The file is answered by its path: a folder that path no longer leads to
  // (moved, or exchanged for a link) while the file was written gets nothing.
  if (!dir.still_at_root()) {
    remove_temp();
    throw ValueError(std::string(MSG_FOLDER_CHANGED));
  }
  // The file takes the first free name. A taken name that holds an empty
  // file may be the claim of an export cut off on a disk without exclusive
  // renames or links (claim_and_move): it is left as it is, and said.
  Road road = Road::exclusive_rename;
  std::string empty_taken;
  for (int n = 1; n <= MAX_EXPORT_ATTEMPTS; ++n) {
    const std::string filename =
        std::string(name) + (n == 1 ? std::string() : "_" + std::to_string(n)) + std::string(extension);
    const int err = publish_as(dir.fd(), temp, filename, road);
    if (err == EEXIST) {
      if (empty_taken.empty() && empty_file_at(dir.fd(), filename)) empty_taken = filename;
      continue;
    }
    // Renamed, the temporary name is gone; a second name leaves it to remove.
    if (err == 0 && road == Road::second_name) remove_temp();
    if (err != 0) {
      remove_temp();
      throw failed(err);
    }
    if (!empty_taken.empty()) {
      warn("\"" + empty_taken + "\" ya existía vacío en la carpeta \"" + dir.root() +
           "\" (puede ser de una exportación que se interrumpió) y se dejó como estaba; esta exportación se guardó "
           "como \"" + filename + "\".");
    }
    return (dir.root() == "/" ? std::string() : dir.root()) + "/" + filename;
  }
  remove_temp();
  throw OsError(EEXIST, std::string(MSG_TOO_MANY_EXPORTS));
}

}  // namespace exports
