#include "shell/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <mutex>
#include <vector>

#include "connectors/connector_http.hpp"
#include "context/app_config.hpp"
#include "core/patch_archive.hpp"
#include "core/patch_ids.hpp"
#include "core/unique_fd.hpp"
#include "shell/app_paths.hpp"
#include "shell/update_package.hpp"
#include "shell/updater_place.hpp"
#include "support/private_files.hpp"
#include "support/secure_random.hpp"

namespace updater {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

#ifndef ZELTO_UPDATER_ENDPOINT
#define ZELTO_UPDATER_ENDPOINT ""
#endif

using unique_fd::Fd;

// The update found by the last check, and the package downloaded with the
// update it was verified for.
struct Downloaded {
  Update update;
  Package package;
};
std::mutex g_state_mu;
std::optional<Update> g_checked;
std::optional<Downloaded> g_package;
// A download and an install never overlap; a check takes no part in this.
std::mutex g_run_mu;
// The closing and the exchange that puts a new program in place happen one
// after the other, never together: nothing is put in place once the
// program closes.
std::mutex g_exchange_mu;
std::atomic<bool> g_closing{false};

// A staging folder: "." + the program folder's name + ".update-" + six
// letters or digits (the form earlier builds made with mkdtemp too). What
// makes one the updater's is inside it: owner-only (where the disk keeps
// modes), this user's, holding the mark the updater writes first and
// nothing but what the updater puts there (the package, the unpacked
// program, the exchange's trial folders); while an update uses it, the
// update holds a lock on it, which
// every sweep (of this process or of another instance) must take without
// waiting before it removes anything.
constexpr std::string_view kStagingInfix = ".update-";
constexpr std::size_t kStagingRandomChars = 6;
constexpr const char* kMarkFile = ".zelto-key-update";
constexpr std::string_view kMark = "zelto-key update folder 1\n";
constexpr const char* kPackageFile = "package.tar.gz";
constexpr const char* kUnpackedFolder = "program";
constexpr unsigned kStagingMode = 0700;

std::string staging_prefix(const fs::path& program_dir) {
  return "." + program_dir.filename().string() + std::string(kStagingInfix);
}

bool is_staging_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kStagingRandomChars || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::string system_text(int error) { return std::strerror(error); }

// "linux-" and the processor the build is for.
std::string this_platform() {
  const auto target = patch_ids::patch_target_for("0.0.0");
  return "linux-" + (target ? target->arch : std::string("x86_64"));
}

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  if (!all_digits(s)) return std::nullopt;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// major.minor.patch with an optional "-" and pre-release identifiers made of
// letters, digits and hyphens; blanks around it and a leading "v" allowed.
std::optional<Version> parse_version(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::string_view core = text, pre;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  while (!pre.empty()) {
    const auto dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                          std::string_view::npos)
      return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

int sign_of(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

int compare(const Version& x, const Version& y) {
  for (auto [a, b] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}})
    if (a != b) return a < b ? -1 : 1;
  if (x.pre.empty() || y.pre.empty()) return x.pre.size() == y.pre.size() ? 0 : (x.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(x.pre.size(), y.pre.size()); ++i) {
    const bool an = all_digits(x.pre[i]), bn = all_digits(y.pre[i]);
    int c = 0;
    if (an && bn) {
      const auto a = number(x.pre[i]), b = number(y.pre[i]);
      c = a && b ? (*a < *b ? -1 : (*a > *b ? 1 : 0)) : sign_of(x.pre[i].size() < y.pre[i].size() ? -1 : 1);
    } else if (an != bn) {
      c = an ? -1 : 1;
    } else {
      c = sign_of(x.pre[i].compare(y.pre[i]));
    }
    if (c != 0) return c;
  }
  return x.pre.size() == y.pre.size() ? 0 : (x.pre.size() < y.pre.size() ? -1 : 1);
}

std::optional<std::string> text_field(const Json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw UpdaterError("manifest_invalid", std::string(key) + " is not a text");
  return it->get<std::string>();
}

// Takes the staging folder's lock without waiting: false while an update
// (of this process or another) holds it.
bool take_lock(int folder) {
  while (::flock(folder, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return false;
  return true;
}

// What a folder at the updater's name (this user's, its lock held, so
// never one an update is writing) holds: the updater's whole mark, a plain
// file of the program's own, and beside it only what the updater puts there
// (the package, the unpacked program, the exchange's trial folders); or only
// what an update cut off in its first or last instant leaves (nothing, or
// the mark's file with the start of its text); or anything else. `mark` is
// then the mark's file, when there is one, and `mark_st` its status.
enum class Holds { other, marked, begun };

Holds what_it_holds(int folder, Fd& mark, struct stat& mark_st) {
  mark = Fd(::openat(folder, kMarkFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  bool whole = false;
  if (mark.valid()) {
    if (::fstat(mark.get(), &mark_st) != 0 || private_files::own_file_problem(mark_st) ||
        static_cast<std::size_t>(mark_st.st_size) > kMark.size())
      return Holds::other;
    char text[64];
    const ssize_t n = ::read(mark.get(), text, sizeof text);
    if (n < 0 || n != mark_st.st_size || kMark.substr(0, static_cast<std::size_t>(n)) != std::string_view(text, n))
      return Holds::other;
    whole = static_cast<std::size_t>(n) == kMark.size();
  } else if (errno != ENOENT) {
    return Holds::other;
  }
  const std::vector<std::string> names = private_files::names_in(folder);
  const bool only_the_updaters = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    struct stat entry {};
    if (name == kMarkFile) return true;
    if (!whole || ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (name == kPackageFile) return S_ISREG(entry.st_mode);
    return (name == kUnpackedFolder || name == updater_place::kTrialFolders[0] ||
            name == updater_place::kTrialFolders[1]) &&
           S_ISDIR(entry.st_mode);
  });
  if (!only_the_updaters) return Holds::other;
  return whole ? Holds::marked : Holds::begun;
}

// Whether the entry open at `fd` (this user's; `st` its status) has the
// mode the updater gave it, or lies on a disk that keeps no modes (exFAT,
// FAT: every entry shows the mode the mount gives all), where that mode,
// given to it, does not take. A mode that takes is given back at once: the
// entry is then not the updater's.
bool has_the_updaters_mode(int fd, const struct stat& st, unsigned made) {
  const unsigned had = st.st_mode & 07777;
  if (had == made) return true;
  if (::fchmod(fd, made) != 0)
    // FAT and exFAT by the kernel refuse a mode they cannot hold.
    return errno == EPERM && !updater_place::is_protected(fd);
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_mode & 07777) != made) return true;
  (void)::fchmod(fd, had);
  return false;
}

// Empties the staging folder open at `folder` (at `shown`), the mark last,
// then removes it from `parent` where its name still reaches it; whoever
// calls holds its lock. Folders inside that lack the owner's access (a
// program folder without write permission, moved in by the exchange) get
// it back first. The first entry left, with why.
std::optional<std::string> remove_staging(int parent, const std::string& name, int folder, const fs::path& shown,
                                          const Settings::Step& step = {}) {
  for (const char* entry : {kPackageFile, kUnpackedFolder, updater_place::kTrialFolders[0], updater_place::kTrialFolders[1]})
    if (auto why = private_files::remove_own_tree_at(folder, entry, shown / entry)) return why;
  if (::unlinkat(folder, kMarkFile, 0) != 0 && errno != ENOENT)
    return (shown / kMarkFile).string() + ": " + system_text(errno);
  if (step) step("unmarked");
  struct stat held {}, named {};
  if (::fstat(folder, &held) == 0 && ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 &&
      errno != ENOENT)
    return shown.string() + ": " + system_text(errno);
  return std::nullopt;
}

// A new staging folder beside the program's folder (owner-only), removed
// with everything in it, no link followed, on every path out. It holds its
// lock from before its mark is written until it is gone.
class StagingFolder {
 public:
  StagingFolder(const fs::path& program_dir, Settings::Step step)
      : parent_path_(program_dir.parent_path()), step_(std::move(step)) {
    parent_ = Fd(::open(parent_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_.valid())
      throw UpdaterError("install_failed", "cannot open the folder that holds the program: " + system_text(errno));
    for (int attempt = 0;; ++attempt) {
      std::string name = staging_prefix(program_dir) + secure_random::hex_lower(kStagingRandomChars / 2);
      if (::mkdirat(parent_.get(), name.c_str(), kStagingMode) != 0) {
        if (errno != EEXIST || attempt >= 16)
          throw UpdaterError("install_failed", "cannot create a folder beside the program: " + system_text(errno));
        continue;
      }
      if (step_) step_("made");
      self_ = Fd(::openat(parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!self_.valid() && errno != ENOENT) {
        const int error = errno;
        (void)::unlinkat(parent_.get(), name.c_str(), AT_REMOVEDIR);
        throw UpdaterError("install_failed", "cannot open the folder beside the program: " + system_text(error));
      }
      // A sweep that met the folder before its mark lets go of it at once,
      // or removes it while it is empty: then another one is made.
      while (self_.valid() && ::flock(self_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      struct stat held {}, named {};
      if (self_.valid() && ::fstat(self_.get(), &held) == 0 &&
          ::fstatat(parent_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        name_ = std::move(name);
        break;
      }
      self_ = Fd();
      if (attempt >= 16)
        throw UpdaterError("install_failed", "cannot create a folder beside the program: it was removed meanwhile");
    }
    if (step_) step_("locked");
    const Fd mark(self_.valid() ? ::openat(self_.get(), kMarkFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           private_files::kFileMode)
                                : -1);
    if (mark.valid() && step_) step_("marking");
    if (!mark.valid() || !private_files::write_all(mark.get(), kMark)) {
      const int error = errno;
      remove();
      throw UpdaterError("install_failed", "cannot prepare the folder beside the program: " + system_text(error));
    }
  }
  ~StagingFolder() { remove(); }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  int fd() const { return self_.get(); }
  int parent_fd() const { return parent_.get(); }

 private:
  // What cannot be removed now is left to the next sweep.
  void remove() {
    if (name_.empty()) return;
    if (self_.valid())
      (void)remove_staging(parent_.get(), name_, self_.get(), parent_path_ / name_, step_);
    else
      (void)::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
    self_ = Fd();  // the lock goes with it
    name_.clear();
  }

  fs::path parent_path_;
  Settings::Step step_;
  Fd parent_;
  Fd self_;
  std::string name_;
};

// The unpacked folder holds the program's executable, a regular file.
void check_program(int unpacked, const std::string& program_name) {
  struct stat st {};
  if (::fstatat(unpacked, program_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      !(st.st_mode & S_IXUSR))
    throw UpdaterError("install_failed", "the package holds no executable " + program_name);
}

}  // namespace

UpdaterError::UpdaterError(const std::string& code, const std::string& detail)
    : errors::Error(code, detail.empty() ? code : code + ": " + detail) {}

nlohmann::ordered_json Update::to_json() const {
  nlohmann::ordered_json j;
  j["version"] = version;
  j["currentVersion"] = current_version;
  j["date"] = date ? nlohmann::ordered_json(*date) : nlohmann::ordered_json(nullptr);
  j["body"] = body ? nlohmann::ordered_json(*body) : nlohmann::ordered_json(nullptr);
  return j;
}

Settings default_settings() {
  static const Settings defaults = [] {
    Settings s;
    s.endpoint = ZELTO_UPDATER_ENDPOINT;
    if (s.endpoint.empty()) {
      const auto& endpoints = app_config::embedded().plugins.value("updater", nlohmann::ordered_json::object())
                                  .value("endpoints", nlohmann::ordered_json::array());
      if (endpoints.is_array() && !endpoints.empty() && endpoints[0].is_string())
        s.endpoint = endpoints[0].get<std::string>();
    }
    s.public_key = app_config::signing_public_key();
    s.current_version = app_config::embedded().version;
    s.platform = this_platform();
    try {
      s.program_file = app_paths::own_executable();
    } catch (const std::exception&) {
    }
    return s;
  }();
  return defaults;
}

binding_slot::Slot<Settings>& settings_slot() {
  static binding_slot::Slot<Settings> slot(default_settings());
  return slot;
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  return compare(*x, *y);
}

std::optional<Update> check() {
  const Settings s = settings();
  connector_http::Request request;
  request.url = s.endpoint;
  request.headers = {"Accept: application/json"};
  request.total_timeout = s.manifest_timeout;
  request.connect_timeout = s.connect_timeout;
  request.stall_timeout = s.stall_timeout;
  request.body_limit = kMaxManifestBytes;
  const auto got = connector_http::get(request);
  if (!got.reply) {
    if (got.failure == connector_http::Failure::stopped) throw UpdaterError("cancelled", "the check was stopped");
    if (got.failure == connector_http::Failure::too_large)
      throw UpdaterError("manifest_invalid", "the manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    throw UpdaterError("manifest_unavailable", "no answer from " + s.endpoint);
  }
  if (got.reply->status == 204) return std::nullopt;
  if (got.reply->status != 200)
    throw UpdaterError("manifest_unavailable", "the update service answered " + std::to_string(got.reply->status));
  Json manifest;
  try {
    manifest = Json::parse(got.reply->body);
  } catch (const std::exception&) {
    throw UpdaterError("manifest_invalid", "the manifest is not JSON");
  }
  if (!manifest.is_object()) throw UpdaterError("manifest_invalid", "the manifest is not an object");
  const auto version = text_field(manifest, "version");
  if (!version) throw UpdaterError("manifest_invalid", "the manifest has no version");
  const auto order = compare_versions(*version, s.current_version);
  if (!order) throw UpdaterError("manifest_invalid", "not a version: " + *version);
  if (*order <= 0) return std::nullopt;
  Update u;
  u.version = *version;
  if (u.version.starts_with('v') || u.version.starts_with('V')) u.version.erase(0, 1);
  u.current_version = s.current_version;
  u.date = text_field(manifest, "pub_date");
  u.body = text_field(manifest, "notes");
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object())
    throw UpdaterError("manifest_invalid", "the manifest has no platforms");
  const auto entry = platforms->find(s.platform);
  if (entry == platforms->end()) throw UpdaterError("platform_missing", "no package for " + s.platform);
  if (!entry->is_object()) throw UpdaterError("manifest_invalid", "the entry of " + s.platform + " is not an object");
  const auto url = text_field(*entry, "url");
  const auto signature = text_field(*entry, "signature");
  if (!url || url->empty() || !signature || signature->empty())
    throw UpdaterError("manifest_invalid", "the entry of " + s.platform + " lacks its url or signature");
  if (!connector_http::address_allowed(*url, connector_http::settings()))
    throw UpdaterError("manifest_invalid", "the package address is not an https address");
  u.url = *url;
  u.signature = *signature;
  return u;
}

namespace {

// The release the signature names, checked against the running version and
// the manifest's promise before anything is downloaded. The whole signature
// (bytes and comment) is verified once the package is there.
void check_signed_release(const Update& update, const Settings& s) {
  const auto comment = s.public_key ? patch_archive::signed_trusted_comment(update.signature, *s.public_key)
                                    : std::nullopt;
  if (!comment)
    throw UpdaterError("signature_invalid", "the package's signature does not verify with the configured key");
  const auto release = patch_archive::trusted_comment_field(*comment, "version");
  const auto newer = release ? compare_versions(*release, s.current_version) : std::nullopt;
  if (!newer)
    throw UpdaterError("version_unsigned", "the signature's trusted comment names no release (\"version:\" field)");
  if (*newer <= 0)
    throw UpdaterError("not_newer", "the package is release " + *release + ", not newer than the running " +
                                        s.current_version);
  if (compare_versions(*release, update.version) != 0)
    throw UpdaterError("version_mismatch", "the package is release " + *release + ", the manifest announced " +
                                               update.version);
}

}  // namespace

struct Package::Held {
  Held(const fs::path& program_dir, Settings::Step step) : staging(program_dir, std::move(step)) {}
  StagingFolder staging;
  Fd file;  // the package's bytes, written and read through this handle only
};

Package::Package(std::unique_ptr<Held> held) : held_(std::move(held)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Package download(const Update& update, const DownloadEvents& events, const std::atomic<bool>* cancel) {
  const Settings s = settings();
  check_signed_release(update, s);
  if (s.program_file.empty()) throw UpdaterError("install_failed", "the program's own file is not known");
  // An update that could not end in place, or whose old copy could not be
  // removed after, is not downloaded.
  const fs::path program_dir = s.program_file.parent_path();
  if (const auto refused = updater_place::refusal(program_dir)) throw UpdaterError(refused->code, refused->detail);
  remove_leftovers(s.program_file);
  auto held = std::make_unique<Package::Held>(program_dir, s.staging_step);
  if (const auto refused = updater_place::exchange_refusal(held->staging.fd(), program_dir, [&] {
        if (s.staging_step) s.staging_step("probing");
      }))
    throw UpdaterError(refused->code, refused->detail);
  held->file = Fd(::openat(held->staging.fd(), kPackageFile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!held->file.valid()) throw UpdaterError("install_failed", "cannot write the package: " + system_text(errno));
  // The package goes to its file as it arrives and is checked as it goes:
  // it is never held whole in memory.
  patch_archive::SignedDigest digest;
  int write_error = 0;
  connector_http::Request request;
  request.url = update.url;
  request.headers = {"Accept: application/octet-stream"};
  request.total_timeout = s.download_timeout;
  request.connect_timeout = s.connect_timeout;
  request.stall_timeout = s.stall_timeout;
  request.cancel = cancel;
  request.max_redirects = 5;
  request.body_limit = kMaxPackageBytes;
  request.on_start = [&](std::uint64_t length) {
    if (events.started) events.started(length);
    return true;
  };
  request.on_chunk = [&](std::size_t n) {
    if (events.progress) events.progress(n);
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    if (!private_files::write_all(held->file.get(), piece)) {
      write_error = errno != 0 ? errno : EIO;
      return false;
    }
    digest.add(piece);
    return true;
  };
  const auto got = connector_http::get(request);
  if (write_error != 0)
    throw UpdaterError("install_failed", "cannot write the package beside the program: " + system_text(write_error));
  if (!got.reply) {
    if (got.failure == connector_http::Failure::stopped) throw UpdaterError("cancelled", "the download was stopped");
    if (got.failure == connector_http::Failure::too_large)
      throw UpdaterError("too_large", "the package is larger than " + std::to_string(kMaxPackageBytes) + " bytes");
    throw UpdaterError("download_failed", "the package could not be downloaded in full");
  }
  if (got.reply->status != 200)
    throw UpdaterError("download_failed", "the package address answered " + std::to_string(got.reply->status));
  if (events.finished) events.finished();
  // Nothing is unpacked or kept unless the configured key signed it.
  if (!s.public_key || !digest.verify(update.signature, *s.public_key))
    throw UpdaterError("signature_invalid", "the package's signature does not verify with the configured key");
  return Package(std::move(held));
}

void install(Package package) {
  const Settings s = settings();
  if (s.program_file.empty()) throw UpdaterError("install_failed", "the program's own file is not known");
  const fs::path program_dir = s.program_file.parent_path();
  const std::string program_name = s.program_file.filename().string();
  struct stat old_dir {};
  if (::stat(program_dir.c_str(), &old_dir) != 0 || !S_ISDIR(old_dir.st_mode))
    throw UpdaterError("install_failed", "the program's folder is not there: " + program_dir.string());
  if (g_closing.load()) throw UpdaterError("cancelled", "the program is closing");
  Package::Held& held = package.held();
  if (::mkdirat(held.staging.fd(), kUnpackedFolder, 0700) != 0)
    throw UpdaterError("install_failed", "cannot create the new program folder: " + system_text(errno));
  const Fd unpacked(::openat(held.staging.fd(), kUnpackedFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!unpacked.valid() || ::lseek(held.file.get(), 0, SEEK_SET) != 0)
    throw UpdaterError("install_failed", "cannot open the new program folder: " + system_text(errno));
  update_package::Hooks hooks;
  hooks.stop = [] { return g_closing.load(); };
  hooks.written = s.unpacked_entry;
  update_package::Tally made;
  try {
    made = update_package::unpack(held.file.get(), unpacked.get(), {kMaxUnpackedBytes, kMaxUnpackedEntries}, hooks);
  } catch (const update_package::UnpackError& e) {
    if (e.code() == "too_large") throw UpdaterError("too_large", e.what());
    if (e.code() == "stopped") throw UpdaterError("cancelled", "the program is closing: the unpack was stopped");
    throw UpdaterError("install_failed", e.what());
  }
  // The package's space is given back before the new program goes in.
  held.file = Fd();
  ::unlinkat(held.staging.fd(), kPackageFile, 0);
  check_program(unpacked.get(), program_name);
  ::fchmod(unpacked.get(), old_dir.st_mode & 07777);
  if (s.before_exchange) s.before_exchange();
  // The one step that changes the installed program: the two folders swap
  // places at once, so the program's folder is always whole; never once
  // the program is closing, and only with every file the package holds.
  std::lock_guard lock(g_exchange_mu);
  if (g_closing.load()) throw UpdaterError("cancelled", "the program is closing");
  try {
    if (update_package::tally(unpacked.get()) != made)
      throw UpdaterError("install_failed", "the new program lost files after they were unpacked");
  } catch (const update_package::UnpackError& e) {
    throw UpdaterError("install_failed", e.what());
  }
  if (::renameat2(held.staging.fd(), kUnpackedFolder, held.staging.parent_fd(), program_dir.filename().c_str(),
                  RENAME_EXCHANGE) != 0)
    throw UpdaterError("install_failed", "cannot put the new program in place: " + system_text(errno));
  // The staging folder now holds the old program and goes with the package.
}

void remove_leftovers(const fs::path& program_file) {
  const fs::path program_dir = program_file.parent_path();
  if (program_file.empty() || program_dir.filename().empty()) return;
  const fs::path parent = program_dir.parent_path();
  const std::string prefix = staging_prefix(program_dir);
  const Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat holder {};
  if (!dir.valid() || ::fstat(dir.get(), &holder) != 0) return;
  // Where no other user may rename a folder of the DJ's to the updater's
  // names: a folder closed to them, or a sticky one.
  const bool no_one_else_renames = (holder.st_mode & S_ISVTX) != 0 || !private_files::others_may_change(dir.get());
  for (const std::string& name : private_files::names_in(dir.get())) {
    if (!is_staging_name(name, prefix)) continue;
    // Opened once and judged by its handle: a folder of this user's, no
    // link, that no update holds.
    const Fd folder(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() || !take_lock(folder.get()))
      continue;
    Fd mark;
    struct stat mark_st {};
    const Holds holds = what_it_holds(folder.get(), mark, mark_st);
    // The whole mark proves the folder the updater's, owner-only as the
    // updater made it, or on a disk that keeps no modes. What an update
    // left before its mark was whole, or after it was removed, is known by
    // its form alone: only where it is owner-only and no other user could
    // have put a folder of the DJ's at its name.
    const bool updaters =
        holds == Holds::marked
            ? has_the_updaters_mode(folder.get(), st, kStagingMode) &&
                  has_the_updaters_mode(mark.get(), mark_st, private_files::kFileMode)
            : holds == Holds::begun && no_one_else_renames && (st.st_mode & 07777) == kStagingMode &&
                  (!mark.valid() || (mark_st.st_mode & 07777) == private_files::kFileMode);
    if (!updaters) continue;
    // Closed before it is removed: a FUSE disk keeps a file removed while
    // open under another name, and the folder with it.
    mark = Fd();
    if (const auto why = remove_staging(dir.get(), name, folder.get(), parent / name))
      private_files::say_once("cannot remove what an update cut off left: " + *why);
  }
}

Json run_command(std::string_view command, const std::function<void(const Json&)>& emit) {
  const auto exclusive = [] {
    std::unique_lock run(g_run_mu, std::try_to_lock);
    if (!run.owns_lock()) throw UpdaterError("busy", "another update is being downloaded or installed");
    if (g_closing.load()) throw UpdaterError("cancelled", "the program is closing");
    return run;
  };
  const auto fetch = [&] {
    std::optional<Update> u;
    {
      std::lock_guard lock(g_state_mu);
      u = g_checked;
    }
    if (!u) throw UpdaterError("no_update", "no update was found by a check");
    DownloadEvents events;
    events.started = [&](std::uint64_t length) {
      emit(Json{{"event", "Started"}, {"data", {{"contentLength", length}}}});
    };
    events.progress = [&](std::size_t n) { emit(Json{{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
    events.finished = [&] { emit(Json{{"event", "Finished"}}); };
    Package package = download(*u, events);
    std::optional<Downloaded> previous;  // dropped once the lock is let go
    std::lock_guard lock(g_state_mu);
    previous = std::move(g_package);
    g_package.emplace(Downloaded{*u, std::move(package)});
  };
  const auto put_in_place = [&] {
    std::optional<Downloaded> got;
    {
      std::lock_guard lock(g_state_mu);
      got = std::move(g_package);
      g_package.reset();
    }
    if (!got) throw UpdaterError("no_update", "no package was downloaded");
    install(std::move(got->package));
    std::lock_guard lock(g_state_mu);
    if (g_checked && compare_versions(g_checked->version, got->update.version) == 0) g_checked.reset();
  };
  if (command == "check") {
    auto u = check();
    std::optional<Downloaded> stale;  // dropped once the lock is let go
    std::lock_guard lock(g_state_mu);
    g_checked = u;
    // A package downloaded for another release than the one now offered is
    // not installed.
    if (g_package && (!u || compare_versions(g_package->update.version, u->version) != 0)) {
      stale = std::move(g_package);
      g_package.reset();
    }
    return u ? Json(u->to_json()) : Json(nullptr);
  }
  if (command == "download") {
    const auto run = exclusive();
    return fetch(), Json(nullptr);
  }
  if (command == "install") {
    const auto run = exclusive();
    return put_in_place(), Json(nullptr);
  }
  if (command == "download_and_install") {
    const auto run = exclusive();
    fetch();
    put_in_place();
    return nullptr;
  }
  throw errors::Error("not_available", "plugin command plugin:updater|" + std::string(command) + " is not available");
}

void cancel_running() {
  {
    std::lock_guard lock(g_exchange_mu);
    g_closing.store(true);
  }
  connector_http::stop_all_transfers();
}

void reset_state() {
  std::optional<Downloaded> dropped;  // its folder is removed once the lock is let go
  std::lock_guard lock(g_state_mu);
  g_checked.reset();
  dropped = std::move(g_package);
  g_package.reset();
}

}  // namespace updater
