// Installed versions of the DJ programs (rekordbox, Serato DJ, VirtualDJ,
// djay), for the connector status records.
//
// `installed_version` reports the newest installed version of a brand as
// bounded dotted digits ("7.2.18"; VirtualDJ as its build number, "9729"),
// or nothing. It never returns a path or free text and never fails. On
// macOS (and on Linux, which takes the macOS rules) the values come from the
// Info.plist of each application bundle, read with libplist in either stored
// form; on Windows from the registry's uninstall entries and, for djay's
// Store package, the product version of its executable. The Windows sources
// sit behind small interfaces (registry, version library) so that their rules
// are exercised with fakes; on this system both interfaces are unavailable,
// which makes the Windows path answer nothing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace deckprobe {

inline constexpr std::array<std::string_view, 4> kBrands{"rekordbox", "serato", "virtualdj", "djay"};

// A version: optional letter v, then groups of 1 to 6 digits joined by dots.
inline constexpr std::string_view kVersionPattern = R"(v?(\d{1,6}(?:\.\d{1,6})*))";
inline constexpr std::size_t kMaxVersionLen = 20;  // characters
// A VirtualDJ build: a maximal run of 4 or 5 digits.
inline constexpr std::string_view kVirtualDjBuildPattern = R"((?<!\d)\d{4,5}(?!\d))";
inline constexpr std::size_t kMaxRawLen = 64;  // characters of raw VirtualDJ text examined
inline constexpr std::int64_t kFirstYear = 1990, kLastYear = 2099;  // never a build

// Bundle patterns per brand, searched in each application folder, and how
// many leading version parts count (0: the VirtualDJ build rule).
struct BrandRule {
  std::string_view brand;
  std::array<std::string_view, 2> bundles;  // empty entries unused
  std::size_t max_parts;
};
inline constexpr std::array<BrandRule, 4> kBrandRules{{
    {"rekordbox", {"rekordbox*/rekordbox.app", "rekordbox.app"}, 3},
    {"serato", {"Serato DJ Pro.app", "Serato DJ Lite.app"}, 3},
    {"virtualdj", {"VirtualDJ*.app", ""}, 0},
    {"djay", {"djay*.app", ""}, 3},
}};

inline constexpr std::size_t kMaxInfoPlistBytes = 16u << 20;  // larger files are skipped

// ---- Windows sources --------------------------------------------------------------------------

inline constexpr std::string_view kUninstall = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kUninstallKeys{{
    {"HKEY_LOCAL_MACHINE", kUninstall},
    {"HKEY_LOCAL_MACHINE", R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall)"},
    {"HKEY_CURRENT_USER", kUninstall},
}};
inline constexpr std::uint32_t kMaxUninstallEntries = 5000;
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDisplayNames{{
    {"rekordbox", R"(rekordbox(?: \d+(?:\.\d+)*)?(?: (?:32|64) ?bit)?)"},
    {"serato", R"(serato dj (?:pro|lite))"},
    {"virtualdj", R"(virtual ?dj(?: \d+)?)"},
    {"djay", R"(djay(?: pro)?(?: ai)?)"},
}};
inline constexpr std::string_view kStorePackages =
    R"(Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\AppModel\Repository\Packages)";
struct StoreApp {
  std::string_view brand, package_prefix, exe;
};
inline constexpr std::array<StoreApp, 1> kStoreApps{{{"djay", "59BEBC1A.djay_", "djayApp.exe"}}};
inline constexpr std::uint32_t kMaxStoreEntries = 5000;
inline constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
inline constexpr std::uint32_t kFixedFileInfoBytes = 52;

// A raw value as a source produced it: absent, text, a number, or another
// kind (bytes, a date, a list) that can never be a version.
struct OtherValue {
  std::string kind;
  bool operator==(const OtherValue&) const = default;
};
using RawValue = std::variant<std::monostate, std::string, std::int64_t, OtherValue>;

// An operating-system error of the registry (no such key or value, access
// denied, no more subkeys). Other failures of an accessor pass through.
class RegistryError : public std::system_error {
 public:
  using std::system_error::system_error;
};

// Read-only registry access, as the Windows sources use it. Keys are opaque
// numbers handed out by the accessor and released through close_key.
class RegistryAccess {
 public:
  using Key = std::uint64_t;
  virtual ~RegistryAccess() = default;
  // The root key of a name ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER").
  virtual Key root(std::string_view name) = 0;
  virtual Key open_key(Key parent, std::string_view subpath) = 0;
  virtual void close_key(Key key) noexcept = 0;
  // The name of the subkey at `index`; RegistryError past the last one.
  virtual std::string enum_key(Key key, std::uint32_t index) = 0;
  // A value as stored (strings as text, environment references unexpanded).
  virtual RawValue query_value(Key key, std::string_view name) = 0;
};

// The three functions of the Windows library "version" that the product
// version needs (paths as UTF-16).
struct VersionApi {
  std::function<std::uint32_t(const std::u16string& path)> get_size;
  std::function<bool(const std::u16string& path, std::uint32_t size, unsigned char* buffer)> get_info;
  std::function<bool(const unsigned char* buffer, const std::u16string& sub_block, const unsigned char** data,
                     std::uint32_t* length)>
      query_value;
};

using FileVersionReader = std::function<std::optional<std::string>(const std::string& path)>;

// Facilities a caller may supply in place of the system's own.
struct ProbeOptions {
  std::optional<std::string> platform;  // "darwin" or "win32"; absent: the running system
  RegistryAccess* registry = nullptr;   // absent: the system registry (none here)
  std::optional<std::vector<std::filesystem::path>> app_dirs;  // absent: default_app_dirs()
  FileVersionReader file_version;       // absent: exe_product_version
};

// The newest installed version of `brand`, or nothing. Never throws.
std::optional<std::string> installed_version(std::string_view brand, const ProbeOptions& options = {}) noexcept;

// ---- Steps, exposed for tests ------------------------------------------------------------------

using Version = std::vector<std::int64_t>;
std::optional<Version> normalize(std::string_view brand, const RawValue& raw);
std::optional<Version> virtualdj_build(const RawValue& raw);
std::string format(const Version& parts);

// Raw values of every matching application bundle (macOS rules).
std::vector<RawValue> bundle_versions(std::string_view brand, const std::vector<std::filesystem::path>& app_dirs);
// "/Applications", then "Applications" in the home folder.
std::vector<std::filesystem::path> default_app_dirs();
// The version values of one Info.plist's bytes (XML or binary): the short
// version string, and for VirtualDJ also the bundle version. None when the
// bytes do not parse or the top level is not a dictionary.
std::optional<std::vector<RawValue>> info_plist_values(std::string_view bytes, bool with_bundle_version);

std::vector<RawValue> registry_versions(std::string_view brand, RegistryAccess& registry);
std::vector<RawValue> store_versions(std::string_view brand, RegistryAccess& registry,
                                     const FileVersionReader& file_version);
// The product version of an executable as four numbers ("5.6.10.0"), or
// none. Throws when the version library cannot be loaded (every system but
// Windows) or a call fails.
std::optional<std::string> exe_product_version(const std::string& path, const VersionApi* api = nullptr);

}  // namespace deckprobe
