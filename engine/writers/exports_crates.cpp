// The Serato crate export and the djay crate export (a Serato crate
// registered in Serato's crate order file, which djay Pro lists).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connectors/deckshelf.hpp"
#include "core/digest.hpp"
#include "core/dj_permissions.hpp"
#include "core/platform.hpp"
#include "core/textfmt.hpp"
#include "writers/exports.hpp"

namespace exports {

namespace fs = std::filesystem;

namespace {

// A write of the djay crate export in the Serato folder failed (its lock,
// the record of its crate, the new order file, its rename): named as the
// crate the DJ asked for (`crate`: "Set.crate" in quotes) and that folder,
// never by Serato's order file or our hidden names, which the DJ never chose.
OsError order_write_failure(int err, const std::string& crate, const std::string& serato_dir) {
  return write_failure(err, crate, serato_dir);
}

// UTF-8 -> UTF-16 code units; ValueError for bytes that are not UTF-8.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 3;
    } else {
      throw ValueError("'utf-16-be' codec can't encode the text: invalid UTF-8");
    }
    if (i + n >= s.size()) {
      throw ValueError("'utf-16-be' codec can't encode the text: truncated UTF-8");
    }
    for (std::size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (cp >= 0xD800 && cp <= 0xDFFF) throw ValueError("'utf-16-be' codec can't encode character: surrogates not allowed");
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n + 1;
  }
  return out;
}

std::string utf16_be_bytes(const std::u16string& text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t u : text) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  }
  return out;
}

void put_u32(std::string& out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::string tag(std::string_view name, std::string_view payload) {
  std::string out(name);
  put_u32(out, payload.size());
  out += payload;
  return out;
}

std::string text_bytes(std::string_view text) { return utf16_be_bytes(utf16(text)); }

std::string column(std::string_view name, std::string_view width = "250") {
  return tag("ovct", tag("tvcn", text_bytes(name)) + tag("tvcw", text_bytes(width)));
}

const std::string& crate_header() {
  static const std::string header = [] {
    std::string h = tag("vrsn", text_bytes("1.0/Serato ScratchLive Crate"));
    h += column("song");
    h += column("artist");
    h += column("bpm", "30");
    h += column("key", "30");
    h += column("album");
    h += column("length");
    h += column("comment");
    return h;
  }();
  return header;
}

// Lexical normalisation: POSIX rules, or Windows rules (backslashes) for "win32".
std::string normalise(const std::string& path, bool windows) {
  std::string p = path;
  std::string prefix;
  char sep = '/';
  if (windows) {
    std::replace(p.begin(), p.end(), '/', '\\');
    sep = '\\';
    if (p.size() >= 2 && p[1] == ':') {
      prefix = p.substr(0, 2);
      p = p.substr(2);
    }
  }
  const bool absolute = !p.empty() && p[0] == sep;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t end = p.find(sep, i);
    if (end == std::string::npos) end = p.size();
    std::string seg = p.substr(i, end - i);
    i = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    parts.push_back(seg);
  }
  std::string out = prefix + (absolute ? std::string(1, sep) : std::string());
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? std::string(1, sep) : std::string()) + parts[k];
  return out.empty() ? "." : out;
}

std::string join(const std::string& base, std::initializer_list<std::string_view> parts, bool windows) {
  std::string out = base;
  const char sep = windows ? '\\' : '/';
  for (auto part : parts) {
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += sep;
    out += part;
  }
  return out;
}

std::string user_store() {
  const bool windows = platform::is_windows();
  return join(deckshelf::_home_dir().string(), {"Music", "_Serato_", "Subcrates"}, windows);
}

bool exists_no_follow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string _serato_volume_root(const std::string& raw) {
  std::string p = raw;
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string prefix;
  if (p.size() >= 2 && p[1] == ':') {
    prefix = p.substr(0, 2);
  } else if (p.size() > 2 && p[0] == '/' && p[1] == '/' && p[2] != '/') {
    prefix = "//";
  }
  if (!prefix.empty()) {
    const std::string rest = p.substr(prefix.size());
    if (prefix == "//" || rest.empty() || rest[0] != '/') {
      throw ValueError("Serato requiere archivos locales con ruta absoluta.");
    }
    std::string upper = prefix;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    return upper + "/";
  }
  if (p.rfind("/Volumes/", 0) == 0) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (true) {
      std::size_t end = p.find('/', i);
      parts.push_back(p.substr(i, end == std::string::npos ? std::string::npos : end - i));
      if (end == std::string::npos) break;
      i = end + 1;
    }
    if (parts.size() < 4) throw ValueError("Ruta de volumen incompleta.");
    return "/Volumes/" + parts[2] + "/";
  }
  if (!p.empty() && p[0] == '/') return "/";
  throw ValueError("Serato requiere archivos con ruta absoluta.");
}

std::string _serato_track_volume(const std::vector<Record>& tracks) {
  // A crate names its tracks with "/" or "\\" between folders, and Serato
  // reads both as separators; on POSIX systems a backslash is an ordinary
  // character of a file name, which a crate cannot tell from a separator:
  // such a track would be written as another file's path.
  if (!platform::is_windows()) {
    refuse_track_paths(
        tracks, [](std::string_view path) { return path.find('\\') != std::string_view::npos; }, "el crate",
        "una barra invertida (\\)", "que Serato lee como separador de carpetas");
  }
  // A crate names its tracks in UTF-16: a name written in another encoding
  // (Latin-1) has no such form.
  refuse_track_paths(
      tracks, [](std::string_view path) { return !textfmt::valid_utf8(path); }, "el crate",
      "letras que no están en UTF-8", "que un crate de Serato no puede guardar");
  std::vector<std::string> roots;
  for (const Record& t : tracks) {
    if (!t.is_object() || !t.contains("path") || !t["path"].is_string()) {
      throw ValueError("Serato requiere archivos con ruta absoluta.");
    }
    std::string root = _serato_volume_root(t["path"].get<std::string>());
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
  }
  if (roots.size() != 1) throw ValueError("Para exportar este crate, selecciona canciones de un mismo disco.");
  return roots.front();
}

std::optional<std::string> find_serato_subcrates(const std::vector<Record>& tracks) {
  const bool windows = platform::is_windows();
  const std::string home_store = user_store();
  if (!tracks.empty()) {
    const std::string root = _serato_track_volume(tracks);
    std::string home_root;
    try {
      home_root = _serato_volume_root(home_store);
    } catch (const ValueError&) {
    }
    if (home_root == root) return home_store;
    return join(root, {"_Serato_", "Subcrates"}, windows);
  }
  if (windows) {
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const std::string candidate = std::string(1, letter) + ":\\_Serato_\\Subcrates";
      if (exists_no_follow(candidate)) return candidate;
    }
  }
  if (exists_no_follow(home_store)) return home_store;
  return std::nullopt;
}

std::string serato_crate_bytes(const std::vector<Record>& tracks, const std::string& volume) {
  const bool windows = platform::is_windows();
  std::string out = crate_header();
  out.reserve(out.size() + tracks.size() * 140);
  for (const Record& t : tracks) {
    std::string path = normalise(t["path"].get<std::string>(), windows);
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string crate_path = path.size() >= volume.size() ? path.substr(volume.size()) : std::string();
    out += tag("otrk", tag("ptrk", text_bytes(crate_path)));
  }
  return out;
}

std::string export_serato_crate(const std::vector<Record>& tracks, const std::string& playlist_name,
                                const std::string& subcrates_dir, const BeforePublish& before_publish) {
  validate_export_name(playlist_name);
  const std::string volume = _serato_track_volume(tracks);
  std::string dir = subcrates_dir;
  if (dir.empty() || dir[0] != '/') {
    std::error_code ec;
    dir = fs::current_path(ec).string() + "/" + dir;
  }
  if (_serato_volume_root(normalise(dir, platform::is_windows())) != volume) {
    throw ValueError("El crate debe guardarse en el mismo disco que sus canciones.");
  }
  std::size_t missing = 0;
  for (const Record& t : tracks) {
    const std::string& path = t["path"].get_ref<const std::string&>();
    if (regular_file(path)) continue;
    // Only a track the system says is not there is missing: a disk that
    // fails the look (pulled out, failing) is said as such.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR) throw file_step_failure(errno, path, true);
    ++missing;
  }
  if (missing > 0) {
    throw OsError(ENOENT, "No se exportó el crate: " + std::to_string(missing) +
                              " canciones ya no están en su ubicación. Vuelve a analizar la carpeta actual.");
  }
  return _write_export_bytes(subcrates_dir, playlist_name, ".crate", serato_crate_bytes(tracks, volume), true,
                             before_publish);
}

// ---- djay crate ---------------------------------------------------------------------------------

namespace {

constexpr std::string_view MSG_ORDER_NOT_FILE = "El registro de playlists de Serato no es un archivo compatible.";
constexpr std::string_view MSG_ORDER_FORMAT = "El registro de playlists de Serato tiene un formato no compatible.";
constexpr std::string_view MSG_LOCK_LINK = "El registro de playlists contiene un enlace no permitido.";
constexpr std::string_view MSG_ORDER_DRIFT =
    "Serato cambió sus playlists durante la exportación. Cierra Serato y vuelve a intentarlo.";
constexpr std::u16string_view kBegin = u"[begin record]";
constexpr std::u16string_view kEnd = u"[end record]";
constexpr std::u16string_view kCrate = u"[crate]";

bool is_line_end(char16_t c) {
  return c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

std::vector<std::u16string_view> split_lines(std::u16string_view text) {
  std::vector<std::u16string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_line_end(text[i])) continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Strict UTF-16BE decoding; no value for an odd length or an unpaired surrogate.
std::optional<std::u16string> decode_utf16_be(const std::string& bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    out += static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] >= 0xD800 && out[i] <= 0xDBFF) {
      if (i + 1 >= out.size() || out[i + 1] < 0xDC00 || out[i + 1] > 0xDFFF) return std::nullopt;
      ++i;
    } else if (out[i] >= 0xDC00 && out[i] <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return out;
}

bool has_djay_line_end(std::string_view name) {
  return name.find("\xC2\x85") != std::string_view::npos || name.find("\xE2\x80\xA8") != std::string_view::npos ||
         name.find("\xE2\x80\xA9") != std::string_view::npos;
}

// Whether the order text (byte-order mark and all) holds `line` as a whole line.
bool has_line(std::u16string_view text, std::u16string_view line) {
  if (!text.empty() && text.front() == 0xFEFF) text.remove_prefix(1);
  for (auto l : split_lines(text))
    if (l == line) return true;
  return false;
}

// Every byte of an open file; no value when it holds more than `limit`.
std::optional<std::string> read_whole(int fd, std::uintmax_t limit, const std::string& path) {
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw file_step_failure(errno, path, true);
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return std::nullopt;
  }
}

// Creates `name` (which must not exist) in the Serato folder `dir_fd` with
// `bytes` and the permissions `mode` (whatever this process's mask),
// synced to storage. A failure is named as the export's `crate`: both files
// written here serve its registration. A file that could not be written
// whole and synced is removed again.
void write_new_synced(int dir_fd, const std::string& root, const std::string& name, std::string_view bytes,
                      mode_t mode, const std::string& crate) {
  const int out = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) throw order_write_failure(errno, crate, root);
  int err = dj_permissions::set_mode(out, mode);
  std::size_t done = 0;
  while (err == 0 && done < bytes.size()) {
    const ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir_fd, name.c_str(), 0);
    throw order_write_failure(err, crate, root);
  }
}

// ---- The record of a crate published and not yet registered ----

constexpr std::uintmax_t kMaxPendingBytes = 8192;

// "<device> <inode> <SHA-256 of the bytes>", a line end, then the crate
// folder's canonical path as it is (a path holds any byte but NUL).
struct Pending {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string sha256;
  fs::path folder;
};

std::optional<Pending> parse_pending(const std::string& text) {
  const auto eol = text.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  Pending out;
  char digest[65] = {};
  unsigned long long device = 0, inode = 0;
  int used = 0;
  const std::string head = text.substr(0, eol);
  if (std::sscanf(head.c_str(), "%llu %llu %64[0-9a-f]%n", &device, &inode, digest, &used) != 3 ||
      static_cast<std::size_t>(used) != head.size() || std::strlen(digest) != 64)
    return std::nullopt;
  out.device = device;
  out.inode = inode;
  out.sha256 = digest;
  out.folder = text.substr(eol + 1);
  return out;
}

// Written whole and synced (with the folder) before the crate takes a name.
void record_pending(const ExportDirectory& serato, const Unpublished& file, const std::string& crate) {
  const std::string text = std::to_string(file.device) + " " + std::to_string(file.inode) + " " +
                           digest::sha256_hex(file.payload) + "\n" + std::string(file.folder);
  const std::string temp = std::string(DJAY_TEMP_PREFIX) + uuid4_hex() + std::string(TEMP_SUFFIX);
  write_new_synced(serato.fd(), serato.root(), temp, text, 0600, crate);
  const std::string pending(DJAY_PENDING_FILE);
  if (::renameat(serato.fd(), temp.c_str(), serato.fd(), pending.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(serato.fd(), temp.c_str(), 0);
    throw order_write_failure(err, crate, serato.root());
  }
  if (::fsync(serato.fd()) != 0) throw order_write_failure(errno, crate, serato.root());
}

// Once the crate is registered or deleted again. A record that cannot be
// removed names a crate that is registered or gone, which the next export
// leaves alone.
void drop_pending(const ExportDirectory& serato) {
  ::unlinkat(serato.fd(), std::string(DJAY_PENDING_FILE).c_str(), 0);
}

// The crate of an export killed between publishing and registering it, if
// its record is there: found in its folder by identity (device, inode, an
// own regular file) and bytes, under any name; deleted unless the order file
// names it. Then the record goes. A refused order file ends the export as
// it would anyway, with the record kept.
void settle_pending(const ExportDirectory& serato, const std::string& order_path) {
  const std::string pending(DJAY_PENDING_FILE);
  const int fd = ::openat(serato.fd(), pending.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  std::optional<std::string> text;
  struct stat st {};
  try {
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text = read_whole(fd, kMaxPendingBytes, serato.root());
  } catch (const OsError&) {
  }
  ::close(fd);
  const std::optional<Pending> record = text ? parse_pending(*text) : std::nullopt;
  const fs::path folder = record ? record->folder : fs::path();
  const std::string crates = folder.filename().string();
  // Only a folder directly in the Serato folder, reached without a link.
  const int crates_fd = record && folder.parent_path() == fs::path(serato.root()) && !crates.empty() &&
                                crates != "." && crates != ".."
                            ? ::openat(serato.fd(), crates.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
  if (crates_fd >= 0) {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{crates_fd};
    const auto [order_bytes, order_text] = _read_djay_order(order_path);
    std::vector<std::string> names;
    const int list_fd = ::openat(crates_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* listing = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr) {
      while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > 6 && name[0] != '.' && name.substr(name.size() - 6) == ".crate") names.push_back(name);
      }
      ::closedir(listing);
    } else if (list_fd >= 0) {
      ::close(list_fd);
    }
    for (const std::string& name : names) {
      struct stat crate {};
      if (::fstatat(crates_fd, name.c_str(), &crate, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(crate.st_mode) ||
          crate.st_uid != ::geteuid() || static_cast<std::uint64_t>(crate.st_dev) != record->device ||
          static_cast<std::uint64_t>(crate.st_ino) != record->inode)
        continue;
      const int in = ::openat(crates_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (in < 0) continue;
      std::optional<std::string> bytes;
      try {
        bytes = read_whole(in, static_cast<std::uintmax_t>(crate.st_size), folder.string() + "/" + name);
      } catch (const OsError&) {
      }
      ::close(in);
      if (!bytes || digest::sha256_hex(*bytes) != record->sha256) continue;
      const std::u16string entry = std::u16string(kCrate) + utf16(fs::path(name).stem().string());
      if (!has_line(order_text, entry) && ::unlinkat(crates_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        throw file_step_failure(errno, folder.string() + "/" + name, false);  // the record stays for the next export
      }
    }
  }
  drop_pending(serato);
}

// The exclusive lock of the Serato folder, held while it lives.
class OrderLock {
 public:
  OrderLock(const std::string& root, int dir_fd, const std::string& crate) {
    const std::string name(DJAY_LOCK_FILE);
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      throw ValueError(std::string(MSG_LOCK_LINK));
    }
    fd_ = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw order_write_failure(errno, crate, root);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw order_write_failure(err, crate, root);
    }
  }
  ~OrderLock() { ::close(fd_); }
  OrderLock(const OrderLock&) = delete;
  OrderLock& operator=(const OrderLock&) = delete;

 private:
  int fd_ = -1;
};

std::function<void()>& order_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

ScopedDjayOrderHook::ScopedDjayOrderHook(std::function<void()> hook) : previous_(std::move(order_hook())) {
  order_hook() = std::move(hook);
}
ScopedDjayOrderHook::~ScopedDjayOrderHook() { order_hook() = std::move(previous_); }

std::pair<std::optional<std::string>, std::u16string> _read_djay_order(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {std::nullopt, std::u16string(kBegin) + u"\n" + std::u16string(kEnd) + u"\n"};
    throw file_step_failure(errno, path, true);
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > MAX_DJAY_ORDER_BYTES) {
    throw ValueError(std::string(MSG_ORDER_NOT_FILE));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw file_step_failure(errno, path, true);
  std::optional<std::string> read;
  try {
    read = read_whole(fd, MAX_DJAY_ORDER_BYTES, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (!read) throw ValueError(std::string(MSG_ORDER_NOT_FILE));
  std::string bytes = std::move(*read);
  std::optional<std::u16string> text = decode_utf16_be(bytes);
  if (!text) throw ValueError(std::string(MSG_ORDER_FORMAT));
  std::u16string_view body(*text);
  if (!body.empty() && body.front() == 0xFEFF) body.remove_prefix(1);
  const std::vector<std::u16string_view> lines = split_lines(body);
  bool ok = lines.size() >= 2 && lines.front() == kBegin && lines.back() == kEnd;
  for (std::size_t i = 1; ok && i + 1 < lines.size(); ++i) {
    ok = lines[i].substr(0, kCrate.size()) == kCrate;
  }
  if (!ok) throw ValueError(std::string(MSG_ORDER_FORMAT));
  return {std::move(bytes), std::move(*text)};
}

std::string export_djay_crate(const std::vector<Record>& tracks, const std::string& playlist_name,
                              const std::string& subcrates_dir) {
  validate_export_name(playlist_name);
  if (playlist_name.find("%%") != std::string::npos) {
    throw ValueError("Elige un nombre sin %% para evitar crear subcarpetas en djay Pro.");
  }
  // The order file reads these as line ends: such a name would write one
  // entry and read back as two.
  if (has_djay_line_end(playlist_name)) throw ValueError(std::string(MSG_DJAY_NAME_LINE_BREAK));
  const std::string serato_dir = fs::path(subcrates_dir).parent_path().string();
  ExportDirectory dir(serato_dir, true);
  // Every failure to write names the crate as the DJ asked for it.
  const std::string crate = "\"" + playlist_name + ".crate\"";
  OrderLock lock(dir.root(), dir.fd(), crate);
  // Every djay export writes its temporary file under this lock: one that is
  // there now was left by an export that was killed.
  remove_leftover_temps(dir.fd(), DJAY_TEMP_PREFIX, true);
  const std::string order_path = dir.root() + "/" + std::string(DJAY_ORDER_FILE);
  // An export killed between publishing its crate and registering it left its record.
  settle_pending(dir, order_path);
  const auto [previous_bytes, previous_text] = _read_djay_order(order_path);
  std::string crate_path;
  try {
    crate_path = export_serato_crate(tracks, playlist_name, subcrates_dir,
                                     [&](const Unpublished& file) { record_pending(dir, file, crate); });
  } catch (...) {
    drop_pending(dir);  // nothing was published
    throw;
  }
  const std::string temp = std::string(DJAY_TEMP_PREFIX) + uuid4_hex() + std::string(TEMP_SUFFIX);

  auto remove_temp = [&] {
    if (::unlinkat(dir.fd(), temp.c_str(), 0) != 0 && errno != ENOENT) {
      warn("no se pudo borrar el archivo temporal " + dir.root() + "/" + temp + ": " + write_failure_reason(errno, ""));
    }
  };
  try {
    const std::u16string entry = std::u16string(kCrate) + utf16(fs::path(crate_path).stem().string());
    if (has_line(previous_text, entry)) {
      remove_temp();
      drop_pending(dir);
      return crate_path;
    }
    const std::u16string eol = previous_text.find(u"\r\n") != std::u16string::npos ? u"\r\n" : u"\n";
    const std::size_t at = previous_text.rfind(kEnd);
    const std::u16string updated = previous_text.substr(0, at) + entry + eol + previous_text.substr(at);
    // Serato's own file: it keeps the permissions it has; a new one gets the DJ's.
    struct stat order {};
    const mode_t order_mode =
        ::fstatat(dir.fd(), std::string(DJAY_ORDER_FILE).c_str(), &order, AT_SYMLINK_NOFOLLOW) == 0
            ? static_cast<mode_t>(order.st_mode & 07777)
            : dj_permissions::file_mode();
    write_new_synced(dir.fd(), dir.root(), temp, utf16_be_bytes(updated), order_mode, crate);

    if (order_hook()) order_hook()();
    const auto [current_bytes, current_text] = _read_djay_order(order_path);
    if (current_bytes != previous_bytes) throw ValueError(std::string(MSG_ORDER_DRIFT));
    if (::renameat(dir.fd(), temp.c_str(), dir.fd(), std::string(DJAY_ORDER_FILE).c_str()) != 0) {
      throw order_write_failure(errno, crate, dir.root());
    }
  } catch (...) {
    remove_temp();
    // A crate that cannot be deleted keeps its record: the next export deletes it.
    if (::unlink(crate_path.c_str()) != 0 && errno != ENOENT) throw file_step_failure(errno, crate_path, false);
    drop_pending(dir);
    throw;
  }
  remove_temp();
  drop_pending(dir);
  return crate_path;
}

}  // namespace exports
