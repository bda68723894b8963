#include "writers/listwright_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>

#include <openssl/evp.h>

#include "core/held_files.hpp"

namespace listwright_backup {

namespace {

std::mutex g_copy_mutex;
CopyFn g_copy;  // empty: the default copy

[[noreturn]] void fail_errno(const std::string& what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// A library file may be open in this process's own SQLite connection:
// it is read by the rule of held_files, which never gives that connection's
// locks away.
void default_copy(const fs::path& from, const fs::path& to) {
  held_files::copy_file(from, to, {.mode = 0600, .sync = true, .follow_from = false});
}

// (stamp, number) ordering key of a backup folder name.
std::pair<std::string, long long> sort_key(const std::string& name) {
  long long n = 1;
  if (name.size() > 16) {
    n = 0;
    for (std::size_t i = 16; i < name.size(); ++i) {
      n = std::min<long long>(n * 10 + (name[i] - '0'), 1'000'000'000'000LL);
    }
  }
  return {name.substr(0, 15), n};
}

}  // namespace

std::tm local_now() {
  std::time_t t = std::time(nullptr);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

void fail(const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::make_error_code(std::errc::io_error));
}

std::string sha256(const fs::path& path) {
  const held_files::File in = held_files::File::open(path, O_RDONLY);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("digest unavailable", path);
  held_files::read_pieces(in, path, [&](const char* data, std::size_t size) { EVP_DigestUpdate(ctx.get(), data, size); });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool is_plain_dir(const fs::path& path) {
  // symlink_status throws filesystem_error when the entry cannot be examined
  // (a missing entry included); no file attributes exist here to test.
  const fs::file_status st = fs::symlink_status(path);
  if (st.type() == fs::file_type::not_found) fail_errno("cannot examine", path, ENOENT);
  return st.type() == fs::file_type::directory;
}

bool is_backup_name(const std::string& name) {
  auto digits = [&](std::size_t from, std::size_t n) {
    if (name.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i)
      if (name[i] < '0' || name[i] > '9') return false;
    return true;
  };
  if (!digits(0, 8) || name.size() < 15 || name[8] != '-' || !digits(9, 6)) return false;
  if (name.size() == 15) return true;
  return name[15] == '-' && name.size() > 16 && digits(16, name.size() - 16);
}

fs::path claim_backup_folder(const fs::path& backup_root, const Clock& now) {
  const bool existed = fs::exists(fs::symlink_status(backup_root));
  fs::create_directories(backup_root);
  if (!is_plain_dir(backup_root)) fail("backup root is a link", backup_root);
  if (!existed) fs::permissions(backup_root, fs::perms::owner_all);
  std::tm t = now();
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, kStampFormat, &t) == 0) fail("bad time stamp", backup_root);
  for (long n = 1;; ++n) {
    fs::path dir = backup_root / (n == 1 ? std::string(stamp) : std::string(stamp) + "-" + std::to_string(n));
    if (::mkdir(dir.c_str(), 0700) == 0) {
      if (::chmod(dir.c_str(), 0700) != 0) fail_errno("cannot set folder permissions", dir, errno);
      return dir;
    }
    if (errno != EEXIST) fail_errno("cannot create backup folder", dir, errno);
  }
}

void prune_backups(const fs::path& backup_root, const fs::path& keep) {
  std::vector<std::pair<std::pair<std::string, long long>, fs::path>> candidates;
  for (const auto& entry : fs::directory_iterator(backup_root)) {
    const std::string name = entry.path().filename().string();
    if (!is_backup_name(name)) continue;
    // A folder that another writer's pruning removed since the listing is no
    // candidate any more, not a failure of this backup.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(entry.path(), ec);
    if (st.type() == fs::file_type::not_found) continue;
    if (ec) throw fs::filesystem_error("cannot examine", entry.path(), ec);
    if (st.type() == fs::file_type::directory) candidates.emplace_back(sort_key(name), entry.path());
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (candidates.size() <= static_cast<std::size_t>(kBackupsKept)) return;
  const std::size_t drop = candidates.size() - kBackupsKept;
  for (std::size_t i = 0; i < drop; ++i) {
    const fs::path& p = candidates[i].second;
    if (p == keep || p.parent_path() != backup_root) continue;
    std::error_code ec;
    fs::remove_all(p, ec);
  }
}

void copy_contents(const fs::path& from, const fs::path& to) {
  CopyFn hook;
  {
    std::lock_guard lock(g_copy_mutex);
    hook = g_copy;
  }
  if (hook) hook(from, to);
  else default_copy(from, to);
}

ScopedCopy::ScopedCopy(CopyFn copy) {
  std::lock_guard lock(g_copy_mutex);
  saved_ = std::move(g_copy);
  g_copy = std::move(copy);
}

ScopedCopy::~ScopedCopy() {
  std::lock_guard lock(g_copy_mutex);
  g_copy = std::move(saved_);
}

std::string copy_verified(const fs::path& from, const fs::path& to, const std::string& what) {
  copy_contents(from, to);
  if (fs::file_size(to) != fs::file_size(from)) fail(what, to);
  const std::string copied = sha256(to);
  if (copied != sha256(from)) fail(what, to);
  return copied;
}

void replace_from(const fs::path& backup, const fs::path& live, bool always_clean) {
  fs::path tmp = live;
  tmp += kRestoreSuffix;
  try {
    copy_contents(backup, tmp);
    // The restored file keeps the live file's permissions, not the backup's.
    std::error_code ec;
    const fs::file_status st = fs::status(live, ec);
    if (!ec && fs::exists(st)) fs::permissions(tmp, st.permissions());
    fs::rename(tmp, live);
  } catch (...) {
    if (always_clean) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    throw;
  }
}

FileState file_state(const std::vector<std::pair<std::string, fs::path>>& paths) {
  FileState out;
  for (const auto& [name, path] : paths) {
    if (fs::exists(fs::symlink_status(path))) out[name] = sha256(path);
  }
  return out;
}

}  // namespace listwright_backup
