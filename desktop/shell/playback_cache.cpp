#include "shell/playback_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/textfmt.hpp"
#include "support/unitext.hpp"
#include "support/private_files.hpp"

namespace playback_cache {
namespace fs = std::filesystem;

AssetError::AssetError(const std::string& code, const std::string& reason)
    : errors::Error(code, reason.empty() ? code : code + ": " + reason) {}

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t h) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

// The source's extension as written, or nothing (no dot, or only a leading
// dot, or not valid UTF-8).
std::optional<std::string> raw_extension(const fs::path& source) {
  const std::string name = source.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (unitext::encode(unitext::decode(ext)) != ext) return std::nullopt;
  return unitext::ascii_lower(std::string_view(ext));
}

bool is_accepted(std::string_view ext) {
  for (std::string_view e : {"mp3", "wav", "m4a", "aif", "ogg", "flac", "aiff"})
    if (e == ext) return true;
  return false;
}

std::uint64_t mtime_ms_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000ULL + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000ULL;
}

// A file this account may not read, or in a folder it may not enter, is
// there all the same: it is told apart from one that is gone.
bool permission_refused(int error) { return error == EACCES || error == EPERM; }

struct stat stat_or_throw(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    const int error = errno;
    throw AssetError(std::string(permission_refused(error) ? kPermissionDenied : "audio_metadata"), std::strerror(error));
  }
  return st;
}

std::atomic<std::uint64_t> g_tmp_counter{0};

}  // namespace

std::string cache_extension(const fs::path& source) {
  auto ext = raw_extension(source);
  return ext ? *ext : std::string("audio");
}

bool signature_matches(std::string_view ext, std::string_view h) {
  const auto n = h.size();
  auto at = [&](std::size_t i, std::string_view s) { return n >= i + s.size() && h.substr(i, s.size()) == s; };
  if (ext == "mp3")
    return at(0, "ID3") || (n >= 2 && static_cast<unsigned char>(h[0]) == 0xFF && static_cast<unsigned char>(h[1]) >= 0xE0);
  if (ext == "wav") return n >= 12 && at(0, "RIFF") && at(8, "WAVE");
  if (ext == "m4a") return n >= 12 && at(4, "ftyp");
  if (ext == "flac") return at(0, "fLaC");
  if (ext == "ogg") return at(0, "OggS");
  if (ext == "aif" || ext == "aiff") return n >= 12 && at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"));
  return false;
}

std::string cache_file_name(std::string_view source_path, std::uint64_t size, std::uint64_t mtime_ms,
                            const fs::path& source) {
  const std::string lowered = textfmt::to_lower(unitext::encode(unitext::decode(source_path)));
  std::string bytes = lowered;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((size >> (8 * i)) & 0xFF);
  for (int i = 0; i < 16; ++i) bytes += static_cast<char>(i < 8 ? (mtime_ms >> (8 * i)) & 0xFF : 0);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(bytes)));
  return std::string(hex) + "." + cache_extension(source);
}

namespace {

// Copies the file `source` to the new file `to` (0600); 0 or the errno.
int copy_owner_only(const fs::path& source, const fs::path& to) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if (!private_files::write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
      err = errno;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

void copy_into_playback_cache(const fs::path& source, const fs::path& cache_path) {
  const struct stat src = stat_or_throw(source);
  struct stat existing {};
  if (::lstat(cache_path.c_str(), &existing) == 0) {
    // Only a plain file is a copy: a link there (left by an older version)
    // is replaced, since the media origin serves no links.
    if (S_ISREG(existing.st_mode) && existing.st_size == src.st_size) return;
    if (::unlink(cache_path.c_str()) != 0 && errno != ENOENT)
      throw AssetError("prepare_audio_asset", std::strerror(errno));
  }
  // The track itself, also when the path the DJ gave is a symbolic link to it
  // (a plain link() would link the symbolic link).
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, cache_path.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
  const std::string tmp_name = cache_path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                               std::to_string(g_tmp_counter.fetch_add(1)) + ".tmp";
  const fs::path tmp = cache_path.parent_path() / tmp_name;
  // A copy is the program's own file: owner-only, whatever the track's mode
  // and the process's file-creation mask.
  int err = copy_owner_only(source, tmp);
  if (err == 0 && ::rename(tmp.c_str(), cache_path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw AssetError("prepare_audio_asset", std::strerror(err));
  }
}

fs::path prepare_audio_asset(const std::string& audio_path, const fs::path& local_data_dir) {
  const fs::path source(audio_path);
  const struct stat st = stat_or_throw(source);
  if (!S_ISREG(st.st_mode)) throw AssetError("unsupported_audio_path");
  const auto ext = raw_extension(source);
  if (!ext || !is_accepted(*ext)) throw AssetError("unsupported_audio_path");
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw AssetError(std::string(permission_refused(error) ? kPermissionDenied : "audio_open"), std::strerror(error));
  }
  char head[kSignatureBytes];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  const int read_err = errno;
  ::close(fd);
  if (n < 0) throw AssetError("audio_read", std::strerror(read_err));
  if (!signature_matches(*ext, std::string_view(head, static_cast<std::size_t>(n))))
    throw AssetError("unsupported_audio_path");

  const struct stat again = stat_or_throw(source);
  if (local_data_dir.empty()) throw AssetError("app_local_data_dir", "not available");
  const fs::path folder = local_data_dir / std::string(kCacheDirName);
  const fs::path cache_path = folder / cache_file_name(audio_path, static_cast<std::uint64_t>(again.st_size),
                                                       mtime_ms_of(again), source);
  if (auto err = private_files::ensure_dir(folder)) throw AssetError("playback_cache_dir", *err);
  copy_into_playback_cache(source, cache_path);
  return cache_path;
}

std::vector<FileInfo> list_regular_files(const fs::path& folder) {
  std::vector<FileInfo> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    const auto status = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(status)) continue;
    const auto size = it->file_size(e2);
    if (e2) continue;
    const auto mtime = it->last_write_time(e2);
    if (e2) continue;
    out.push_back({it->path(), size, mtime});
  }
  return out;
}

namespace {

bool is_hex16(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A copy of the playback cache: "<16 hex>.<extension>" (cache_file_name).
bool is_cached_copy(std::string_view name) {
  if (name.size() < 18 || !is_hex16(name.substr(0, 16)) || name[16] != '.') return false;
  const std::string_view ext = name.substr(17);
  return ext == "audio" || is_accepted(ext);
}

// A copy's temporary name: the copy's, ".", a process id, "-", a count, ".tmp".
bool is_copy_temporary(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || !is_cached_copy(name.substr(0, dot))) return false;
  const std::string_view tag = name.substr(dot + 1);
  const auto dash = tag.find('-');
  const auto digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dash != std::string_view::npos && digits(tag.substr(0, dash)) && digits(tag.substr(dash + 1));
}

// A waveform file: "<16 hex>.json" (waveform_cache::cache_file_name), or
// the temporary name it is written under (".tmp" and 6 letters or digits).
bool is_waveform_file(std::string_view name) {
  if (name.size() == 21 && is_hex16(name.substr(0, 16)) && name.substr(16) == ".json") return true;
  return private_files::is_temporary_name(name);
}

// The files of `folder` (opened by the rule of the program's own folders)
// that the program made there: of its names (`named`), plain files of this
// user's, judged through the folder's handle; links never followed.
struct OwnFiles {
  private_files::Folder folder;
  std::vector<std::pair<std::string, FileInfo>> files;  // name, what it is
};
OwnFiles own_files(const fs::path& dir, bool (*named)(std::string_view)) {
  OwnFiles out;
  if (private_files::open_folder(dir, out.folder, false)) return out;
  for (const FileInfo& f : list_regular_files(dir)) {
    const std::string name = f.path.filename().string();
    struct stat st {};
    if (!named(name) || ::fstatat(out.folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    out.files.push_back({name, f});
  }
  return out;
}

// Removes the file `name` of `own` (what cannot be removed is left and said once).
void remove_own(const OwnFiles& own, const std::string& name, const fs::path& path) {
  if (!private_files::remove_in(own.folder, name) && errno != ENOENT)
    private_files::say_once("cannot remove " + path.string() + ": " + std::strerror(errno) + "; left in place");
}

}  // namespace

void sweep_app_caches(const fs::path& data_dir, const fs::path& local_data_dir, fs::file_time_type now) {
  // Housekeeping: only what the program made is removed; what cannot be
  // removed is left and said once.
  if (data_dir.lexically_normal() != local_data_dir.lexically_normal())
    private_files::remove_leftover(data_dir / std::string(kCacheDirName));
  const OwnFiles cached = own_files(local_data_dir / std::string(kCacheDirName), [](std::string_view n) {
    return is_cached_copy(n) || is_copy_temporary(n);
  });
  std::uint64_t total = 0;
  for (const auto& [name, f] : cached.files) total += f.size;
  if (total > kMaxCacheBytes) {
    // A copy being made (its temporary name, written a moment ago) is left
    // to the run that makes it.
    for (const auto& [name, f] : cached.files)
      if (is_cached_copy(name) || (f.mtime <= now && now - f.mtime > std::chrono::hours(1))) remove_own(cached, name, f.path);
  }
  const auto max_age = std::chrono::seconds(kWaveformMaxAgeSeconds);
  const OwnFiles waves = own_files(data_dir / std::string(kWaveformDirName), is_waveform_file);
  for (const auto& [name, f] : waves.files) {
    if (f.mtime > now) continue;
    if (now - f.mtime > max_age) remove_own(waves, name, f.path);
  }
}

}  // namespace playback_cache
