// Exact-path keys and basename keys: the texts under which a requested audio
// file and a library record are matched. Every reader and writer of a DJ
// library computes its keys here, so they all agree.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "connectors/connector_text.hpp"
#include "connectors/deckbridge.hpp"
#include "core/platform.hpp"
#include "core/textfmt.hpp"

namespace deckbridge {

namespace {

// ---- Lexical normalisation ------------------------------------------------------------------

// Appends the components of `rest` (split at `sep`) to `out`, whose first
// `base` bytes are the prefix: empty components and "." are dropped, ".."
// removes the component retained before it (or stays, in a relative path,
// when there is none).
void append_components(std::string& out, std::size_t base, std::string_view rest, char sep, bool rooted) {
  std::size_t normal = 0;  // retained components other than ".."
  std::size_t i = 0;
  // Uses <= so that an empty rest still makes one pass, with an empty component that is dropped.
  // After the last component i is size + 1, which ends the loop.
  while (i <= rest.size()) {
    std::size_t j = rest.find(sep, i);
    if (j == std::string_view::npos) j = rest.size();
    const std::string_view c = rest.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // Only an ordinary component can be cancelled. In the relative path "a/../../b" the first
      // ".." removes "a", the second is kept, and the result is "../b".
      if (normal > 0) {
        // Cuts at the last separator, but never into the prefix. "/a/b/.." cuts at 2 and leaves
        // "/a"; for "/a/.." the separator found is the root itself, so the text shrinks to the
        // base and stays "/".
        const std::size_t cut = out.rfind(sep);
        out.resize(cut == std::string::npos || cut < base ? base : cut);
        --normal;
        continue;
      }
      // There is nothing above a root, so "/../a" becomes "/a".
      if (rooted) continue;
    } else {
      ++normal;
    }
    // No separator is added straight after the prefix. That keeps "C:a", which is relative to the
    // drive's current directory, from turning into the rooted "C:\a".
    if (out.size() > base) out.push_back(sep);
    out.append(c);
  }
  // Reached with nothing left only when there is no prefix, as for "a/..".
  if (out.empty()) out = ".";
}

// Windows rules; separators are backslashes here.
std::string windows_normpath(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 1);
  std::string_view rest = s;
  // The share is part of the prefix, so ".." cannot climb out of it: "\\srv\share\..\b" becomes
  // "\\srv\share\b".
  if (s.size() >= 3 && s[0] == '\\' && s[1] == '\\' && s[2] != '\\') {
    // UNC root: two separators, server, separator, share.
    const std::size_t server_end = s.find('\\', 2);
    const std::size_t share_end =
        server_end == std::string_view::npos ? std::string_view::npos : s.find('\\', server_end + 1);
    // If no separator follows the share, or there is no share at all, the whole text is prefix and
    // nothing remains to normalise.
    const std::size_t cut = share_end == std::string_view::npos ? s.size() : share_end;
    out.append(s.substr(0, cut));
    rest = s.substr(cut);
  } else if (s.size() >= 2 && s[1] == ':') {
    out.append(s.substr(0, 2));
    rest = s.substr(2);
  }
  bool rooted = false;
  // A separator after the drive or share makes the path rooted. One is kept and any further ones
  // are skipped.
  if (!rest.empty() && rest.front() == '\\') {
    out.push_back('\\');
    rooted = true;
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  }
  append_components(out, out.size(), rest, '\\', rooted);
  return out;
}

// POSIX rules.
std::string posix_normpath(std::string_view s) {
  if (s.empty()) return ".";
  std::size_t slashes = 0;
  while (slashes < s.size() && s[slashes] == '/') ++slashes;
  std::string out;
  out.reserve(s.size() + 1);
  // POSIX leaves the meaning of exactly two leading slashes to the system, so "//a" keeps both,
  // while "/a" and "///a" both become "/a".
  out = slashes == 2 ? "//" : (slashes > 0 ? "/" : "");
  append_components(out, out.size(), s.substr(slashes), '/', slashes > 0);
  return out;
}

void replace_all(std::string& s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
}

// ---- Mount table ----------------------------------------------------------------------------

struct MountTable {
  std::vector<MountEntry> remote;  // remote and automounted mount points only
  // Steady time, so that a change of the wall clock neither prolongs nor shortens the life of the
  // cache.
  std::chrono::steady_clock::time_point read_at;
};

// Guards both pointers below. The tables themselves are never changed once published, so readers
// can use one without the lock.
std::mutex g_mount_mutex;
std::shared_ptr<const MountTable> g_mounts;          // the system's, cached
std::shared_ptr<const MountTable> g_mounts_override;  // a test's

std::shared_ptr<const MountTable> make_table(const std::vector<MountEntry>& entries) {
  auto table = std::make_shared<MountTable>();
  for (const auto& e : entries) {
    if (is_remote_fs_type(e.fs_type)) table->remote.push_back(e);
  }
  table->read_at = std::chrono::steady_clock::now();
  return table;
}

// Returns shared ownership, so a caller can go on walking its table while another thread replaces
// the cached one. An override wins and is not subject to the one-second refresh.
std::shared_ptr<const MountTable> mount_table() {
  std::lock_guard lock(g_mount_mutex);
  if (g_mounts_override) return g_mounts_override;
  const auto now = std::chrono::steady_clock::now();
  if (!g_mounts || now - g_mounts->read_at > std::chrono::seconds(1)) {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    // If the file cannot be opened the text stays empty, which gives an empty table in which no
    // path counts as remote.
    if (in) text << in.rdbuf();
    g_mounts = make_table(parse_mountinfo(text.str()));
  }
  return g_mounts;
}

// Whether an absolute, normalised path lies on a remote or automounted volume.
bool on_remote_volume(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  const auto table = mount_table();
  for (const auto& m : table->remote) {
    const std::string& mp = m.mount_point;
    // The root needs its own case: the boundary test below looks for a slash after the mount
    // point, and in "/a" the next character is "a".
    if (mp == "/") return true;
    // The match must end at a component boundary: "/mnt/nas" covers "/mnt/nas" and "/mnt/nas/a"
    // but not "/mnt/nas2".
    if (path.size() >= mp.size() && path.compare(0, mp.size(), mp) == 0 &&
        (path.size() == mp.size() || path[mp.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// Relative paths are judged by where they lead from the working directory.
bool may_touch(const std::string& normalised) {
  if (!normalised.empty() && normalised.front() == '/') return !on_remote_volume(normalised);
  char buf[PATH_MAX];
  // With the working directory unknown, the place a relative path leads to is unknown too, so the
  // file system is left alone.
  if (::getcwd(buf, sizeof buf) == nullptr) return false;
  // The joined path is normalised before the check, because a ".." could lead into or out of a
  // remote mount.
  return !on_remote_volume(posix_normpath(std::string(buf) + "/" + normalised));
}

std::string unescape_mount_field(std::string_view f) {
  // Blanks, tabs, newlines and backslashes are written as \ooo octal escapes.
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // The first digit is limited to 3 so that the value fits in one byte. "\040" gives 0 * 64 + 4
    // * 8 + 0 = 32, a blank; a backslash without three such digits is copied as it is.
    if (f[i] == '\\' && i + 3 < f.size() && f[i + 1] >= '0' && f[i + 1] <= '3' && f[i + 2] >= '0' && f[i + 2] <= '7' && f[i + 3] >= '0' &&
        f[i + 3] <= '7') {
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') ++i;
      std::size_t j = line.find(' ', i);
      if (j == std::string_view::npos) j = line.size();
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    std::size_t dash = 0;
    // Six fixed fields come first, then any number of optional ones up to a lone "-", so the type
    // has no fixed index. In the example above the dash is field 7 and "ext3" field 8, while the
    // mount point is always field 4.
    for (std::size_t k = 6; k < fields.size(); ++k) {
      if (fields[k] == "-") {
        dash = k;
        break;
      }
    }
    // A dash of 0 means none was found. Such a line, or one that ends at the dash, is skipped
    // without giving up the rest of the table.
    if (fields.size() < 5 || dash == 0 || dash + 1 >= fields.size()) continue;
    out.push_back({unescape_mount_field(fields[4]), std::string(fields[dash + 1])});
  }
  return out;
}

bool is_remote_fs_type(std::string_view t) {
  static constexpr std::string_view kRemote[] = {
      "nfs",         "nfs4",           "cifs",        "smb3",      "smbfs",       "ncpfs",
      "afs",         "9p",             "ceph",        "glusterfs", "lustre",      "coda",
      "davfs",       "autofs",         "fuse.sshfs",  "fuse.rclone", "fuse.glusterfs", "fuse.davfs2",
      "fuse.s3fs",   "fuse.cephfs",    "fuse.smbnetfs", "fuse.gvfsd-fuse"};
  // Whole names are compared, case included, so a type that merely starts like one in the list
  // does not match.
  for (auto r : kRemote) {
    if (t == r) return true;
  }
  return false;
}

ScopedMountTable::ScopedMountTable(std::vector<MountEntry> entries) {
  // Built before the lock is taken and filtered like the system's table, so local entries passed
  // in have no effect.
  auto table = make_table(entries);
  std::lock_guard lock(g_mount_mutex);
  g_mounts_override = std::move(table);
}

ScopedMountTable::~ScopedMountTable() {
  std::lock_guard lock(g_mount_mutex);
  // Clears the override and does not bring back an earlier one, so these scopes are not meant to
  // be nested.
  g_mounts_override.reset();
}

// Builds the key under which two spellings of a path compare equal. The win32 branch works on the
// text alone; the darwin branch may also ask the file system, so its result can depend on what
// exists there.
std::string canonical_match_path_v1(std::string_view path, std::string_view platform_id) {
  const std::string plat = platform_id.empty() ? platform::current() : std::string(platform_id);
  std::string text(path);
  if (plat == "win32") {
    // The longer prefix must be tested first, since the shorter one matches it too.
    // "\\?\UNC\srv\share\a" becomes "\\srv\share\a", and "\\?\C:\a" becomes "C:\a".
    if (text.rfind("\\\\?\\UNC\\", 0) == 0) {
      text = "\\\\" + text.substr(8);
    } else if (text.rfind("\\\\?\\", 0) == 0) {
      text = text.substr(4);
    }
    replace_all(text, '/', '\\');
    text = windows_normpath(text);
    // Keys use forward slashes on both platforms. With the folding below, "C:/Music/../A.MP3" ends
    // as "c:/a.mp3".
    replace_all(text, '\\', '/');
    return connector_text::casefold(connector_text::nfc(text));
  }
  if (plat == "darwin") {
    replace_all(text, '\\', '/');
    text = posix_normpath(text);
    struct stat st {};
    // The mount check has to come before stat, because touching a remote or automounted path can
    // block or trigger a mount. A path that is refused or missing keeps its normalised text, with
    // symbolic links unresolved.
    if (may_touch(text) && ::stat(text.c_str(), &st) == 0) {
      char resolved[PATH_MAX];
      if (::realpath(text.c_str(), resolved) != nullptr) {
        text = resolved;
        replace_all(text, '\\', '/');
      }
    }
    // ASCII text is already in NFC, so the conversion can be skipped.
    if (connector_text::is_ascii(text)) return text;
    return connector_text::nfc(text);
  }
  // Any platform other than win32 and darwin ends here, whether it was passed in or taken from the
  // running system.
  throw std::invalid_argument("unsupported connector platform: " + plat);
}

// Returns one or two keys: first the whole file name, folded, then the name without its matched
// suffix and outer blanks if that differs. The first key is always present, even for an empty
// name.
std::vector<std::string> basename_match_keys(std::string_view path) {
  static const connector_text::Regex suffix(kMixedInKeySuffix, true);
  // Both separators count on every platform, since a library may hold paths written on another
  // system.
  const std::size_t cut = path.find_last_of("/\\");
  const std::string name = connector_text::nfc(cut == std::string_view::npos ? path : path.substr(cut + 1));

  // Extension from the last ".", unless only dots precede it.
  std::string_view stem = name, ext;
  const std::size_t dot = name.rfind('.');
  // For "a.b.mp3" the extension is ".mp3". In ".hidden" nothing but dots comes before the last
  // dot, so the whole name is the stem.
  if (dot != std::string::npos && name.find_first_not_of('.') < dot) {
    stem = std::string_view(name).substr(0, dot);
    ext = std::string_view(name).substr(dot);
  }

  std::vector<std::string> keys{connector_text::casefold(name)};

  // Quick refusal before the pattern: a suffix ends in the letter A or B
  // followed by nothing but blanks.
  std::size_t end = stem.size();
  while (end > 0 && (stem[end - 1] == ' ' || (stem[end - 1] >= 0x09 && stem[end - 1] <= 0x0D) ||
                     (stem[end - 1] >= 0x1C && stem[end - 1] <= 0x1F))) {
    --end;
  }
  const unsigned char last = end == 0 ? 0 : static_cast<unsigned char>(stem[end - 1]);
  std::string_view kept = stem;
  // A byte of 0x80 or above belongs to a multi-byte character that this byte-wise scan cannot
  // judge, so the pattern has to decide.
  if (end > 0 && (last >= 0x80 || last == 'a' || last == 'A' || last == 'b' || last == 'B')) {
    if (const auto at = suffix.search(stem)) kept = stem.substr(0, *at);
  }
  const std::string_view stripped = textfmt::strip(kept);
  // If nothing but the suffix was there, a second key would consist of the extension alone and
  // match unrelated files.
  if (stripped.empty()) return keys;
  std::string second = connector_text::casefold(stripped);
  second.append(connector_text::casefold(ext));
  // "song.mp3" yields the same text twice and keeps one key, while "song .mp3" gets "song.mp3" as
  // its second, because the stem is stripped of blanks even without a suffix.
  if (second != keys.front()) keys.push_back(std::move(second));
  return keys;
}

}  // namespace deckbridge
