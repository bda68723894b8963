// The updater plug-in: finds a newer version of the program in the update
// manifest at the configured endpoint, downloads this platform's package
// with progress, checks its minisign signature with the configured public
// key (the same key that signs connector patches) and installs it in place
// of the running program's folder.
//
// The manifest is a JSON object: `version` (major.minor.patch with an
// optional pre-release), optional `notes` and `pub_date` texts, and
// `platforms`, an object from platform key ("linux-x86_64", ...) to
// {`url`, `signature`}; the signature is the Base64 text of a minisign
// signature file over the package. A 204 answer means no update.
//
// The signature's trusted comment names the release the package carries, as
// a field "version:<version>" beside minisign's own fields (for example
// "timestamp:1767225600\tfile:zelto-key-2.7.0.tar.gz\tversion:2.7.0"). The
// key signs the comment together with the signature, so that version is
// bound to the package's bytes: a package is installed only when its signed
// version is newer than the running one and is the version the manifest
// announced (the manifest itself is not signed). This is read before the
// package is downloaded and the whole signature verified after.
//
// Every transfer has a connect limit, a stall limit (no byte for that long)
// and a total limit, and ends within about a second of `cancel_running`.
//
// The package of this platform is a gzip-compressed tar archive of the
// program's folder (the folder that holds the `zelto-key` executable). It
// is downloaded into a private file in a new folder beside the program's
// folder (".<folder>.update-" and six letters or digits, owner-only, with
// a mark of the updater's and held by a lock while the update runs), never
// held whole in memory, its signature checked as it arrives; once it
// verified, it is unpacked there within its bounds and the unpacked folder,
// once found whole, trades places with the program's folder in one atomic
// exchange, so the old program stays whole until the exchange and a failed
// install changes nothing. An update is refused before its download where
// it could not end in place or its old copy could not be removed after (a
// folder it must change is not writable, a file or folder in it is
// protected or another user's, a mount point, a disk without the exchange;
// see updater_place.hpp).
// Closing the program stops an unpack within one piece and leaves the old
// program as it was; what an update cut off by a crash leaves there is
// removed at the next start and before the next download.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/binding_slot.hpp"
#include "core/errors.hpp"

namespace updater {

inline constexpr std::string_view kProgramName = "zelto-key";
inline constexpr std::size_t kMaxManifestBytes = 65536;
inline constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;  // bytes of the package's file
inline constexpr std::uint64_t kMaxUnpackedBytes = 2048ull * 1024 * 1024;  // sum of the unpacked files' sizes
inline constexpr std::uint64_t kMaxUnpackedEntries = 100000;              // files and folders of a package

struct Settings {
  std::string endpoint;                   // address of the update manifest
  std::optional<std::string> public_key;  // Base64 of a minisign public-key file
  std::string current_version;
  std::string platform;                   // "linux-x86_64", "linux-aarch64"
  std::filesystem::path program_file;     // the running program's executable
  std::chrono::milliseconds manifest_timeout{30000};
  std::chrono::milliseconds download_timeout{30 * 60 * 1000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::seconds stall_timeout{30};  // no byte for this long ends a transfer
  // Tests: called after each entry of the package is unpacked (its name in
  // the package), where a test holds the unpack to close or kill the
  // program during it. None in the shipped program.
  std::function<void(const std::string& entry)> unpacked_entry;
  // Tests: called once the new program is unpacked and checked, right
  // before it is put in place, where a test begins the program's closing.
  // None in the shipped program.
  std::function<void()> before_exchange;
  // Tests: called at each step of making and removing the update's folder
  // beside the program, where a test kills the program: "made" (before its
  // lock), "locked" (before its mark), "marking" (the mark's file made,
  // before its bytes), "probing" (the two folders of the exchange's trial
  // made) and "unmarked" (the mark removed, before the folder). None in the
  // shipped program.
  using Step = std::function<void(std::string_view step)>;
  Step staging_step;
};

// The configuration's endpoint (or the build setting that overrides it),
// the one signing key, the configuration's version, this platform and the
// running executable.
Settings default_settings();

// The settings in force: the defaults unless a scope replaced them (tests
// point them at a loopback server, a key of their own and a copy of a
// program folder).
binding_slot::Slot<Settings>& settings_slot();
inline Settings settings() { return settings_slot().get(); }
using ScopedSettings = binding_slot::Scoped<Settings, settings_slot>;

// A failed step; the code is one of "manifest_unavailable" (no answer, or a
// status other than 200 and 204), "manifest_invalid", "platform_missing",
// "no_update" (nothing checked or downloaded to act on), "busy" (another
// download or install is running), "cancelled" (the program is closing),
// "download_failed", "too_large", "signature_invalid", "version_unsigned"
// (the signature names no release), "not_newer" (the signed release is not
// newer than the running one), "version_mismatch" (the signed release is
// not the one the manifest announced), the refusals of a place that could
// not take the update ("folder_not_writable", "entry_protected",
// "folder_of_another_user", "folder_is_mount_point",
// "exchange_unsupported"; each detail begins with the path it names, see
// updater_place::Refusal), "install_failed".
class UpdaterError : public errors::Error {
 public:
  UpdaterError(const std::string& code, const std::string& detail);
};

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
  std::string url;
  std::string signature;

  // What the plug-in's check answers: version, currentVersion, date, body.
  nlohmann::ordered_json to_json() const;
};

// -1, 0 or 1; nothing when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The update the manifest offers when its version is newer than the
// current one; nothing otherwise. Throws UpdaterError.
std::optional<Update> check();

struct DownloadEvents {
  std::function<void(std::uint64_t content_length)> started;  // 0 when not known
  std::function<void(std::size_t chunk_length)> progress;
  std::function<void()> finished;
};

// A downloaded package whose signature verified: its private file, in its
// own folder beside the program's folder, both removed when the package is
// dropped.
class Package {
 public:
  struct Held;
  explicit Package(std::unique_ptr<Held> held);
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();
  Held& held() const { return *held_; }

 private:
  std::unique_ptr<Held> held_;
};

// The package, downloaded and verified with the configured key, after its
// signed release was found to be the update and the program's place was
// found to take it, the exchange tried there (nothing is downloaded
// otherwise). `cancel`
// set stops the download. Throws UpdaterError ("install_failed" when the
// file beside the program cannot be written).
Package download(const Update& update, const DownloadEvents& events, const std::atomic<bool>* cancel = nullptr);

// Installs a verified package in place of the program's folder, only once
// every file and folder it unpacked is still there as it was written.
// Throws UpdaterError: "too_large" for a package that unpacks past its
// bounds, "cancelled" when the program closes meanwhile, "install_failed"
// otherwise; the old folder is then unchanged.
void install(Package package);

// Removes what updates cut off (a crash, a forced quit) left beside the
// folder of `program_file` (the settings' program file): only folders this
// updater made, each opened once without following a link and judged by
// its handle, and only one that no update holds, of this process or of
// another instance (its lock, taken without waiting). A folder is the
// updater's by its name, its owner (this user), the whole mark the updater
// writes in it, beside which it holds only what the updater puts there,
// and its mode: owner-only, or any on a disk that keeps no modes (exFAT,
// FAT), where the mark's content alone proves it. What an update cut off
// before its mark was whole, or after it removed it, leaves (an empty
// folder, or one holding the mark's start) goes only where it is
// owner-only and no other user may rename a folder of the DJ's beside the
// program's. Folders inside that lack the owner's access get it back
// first. What cannot be removed is said once on the error output and left.
// Reads nothing but its argument, so it may run on a thread of its own
// while the process ends.
void remove_leftovers(const std::filesystem::path& program_file);

// The plug-in's commands ("check", "download", "install",
// "download_and_install") with the state between them: the update found by
// the last check and the package downloaded for it. Progress goes to
// `emit` as {"event": "Started", "data": {"contentLength"}},
// {"event": "Progress", "data": {"chunkLength"}}, {"event": "Finished"}.
// A check never waits for a download; a download or install while another
// one runs is refused as "busy". Throws UpdaterError; an unknown command
// throws errors::Error.
nlohmann::json run_command(std::string_view command, const std::function<void(const nlohmann::json&)>& emit);

// The program is closing: every transfer of the program (the updater's and
// the connector patch check's) ends within about a second, a running
// unpack ends within one piece, no later command downloads or installs and
// nothing is put in place from now on. It cannot be undone.
void cancel_running();

// Forgets the checked update and drops the downloaded package (at exit, and
// in tests).
void reset_state();

}  // namespace updater
