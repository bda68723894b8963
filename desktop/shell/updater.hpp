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
// is installed through a new folder beside the program's folder and one
// atomic exchange of the two, so the old program stays whole until the
// exchange and a failed install changes nothing. Nothing is written before
// the signature verified.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/binding_slot.hpp"
#include "core/errors.hpp"

namespace updater {

inline constexpr std::string_view kProgramName = "zelto-key";
inline constexpr std::size_t kMaxManifestBytes = 65536;
inline constexpr std::size_t kMaxPackageBytes = 512u * 1024 * 1024;  // bytes held in memory until verified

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
// not the one the manifest announced), "install_failed".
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

// The package's bytes, downloaded and verified with the configured key,
// after its signed release was found to be the update (nothing is
// downloaded otherwise). `cancel` set stops the download. Throws
// UpdaterError.
std::string download(const Update& update, const DownloadEvents& events, const std::atomic<bool>* cancel = nullptr);

// Installs a verified package in place of the program's folder. Throws
// UpdaterError("install_failed", ...); the old folder is then unchanged.
void install(const std::string& package);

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
// the connector patch check's) ends within about a second, and no later
// command downloads or installs. It cannot be undone.
void cancel_running();

// Forgets the checked update and the downloaded package (tests).
void reset_state();

}  // namespace updater
