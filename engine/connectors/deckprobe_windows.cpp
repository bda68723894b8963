// The Windows version sources: uninstall entries of the registry, and the
// product version of djay's Store package executable. Both only read; every
// operating-system error of the registry is handled where it occurs.
#include <cstring>
#include <memory>

#include "connectors/connector_text.hpp"
#include "connectors/deckprobe.hpp"
#include "core/textfmt.hpp"

namespace deckprobe {

namespace {

// An open registry key, released however the block ends.
class OpenKey {
 public:
  OpenKey(RegistryAccess& reg, RegistryAccess::Key key) : reg_(reg), key_(key) {}
  ~OpenKey() { reg_.close_key(key_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  RegistryAccess::Key get() const { return key_; }

 private:
  RegistryAccess& reg_;
  RegistryAccess::Key key_;
};

const connector_text::Regex* display_name_pattern(std::string_view brand) {
  static const auto* patterns = [] {
    auto* list = new std::vector<std::pair<std::string_view, std::unique_ptr<connector_text::Regex>>>();
    for (const auto& [b, p] : kDisplayNames) list->emplace_back(b, std::make_unique<connector_text::Regex>(p, true));
    return list;
  }();
  for (const auto& [b, re] : *patterns) {
    if (b == brand) return re.get();
  }
  return nullptr;
}

// Joins a Windows folder and a file name with one backslash.
std::string windows_join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  const char last = folder.back();
  if (last == '\\' || last == '/' || (folder.size() == 2 && folder[1] == ':')) return folder + std::string(name);
  return folder + "\\" + std::string(name);
}

std::u16string utf16(const std::string& s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 15u) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 31u) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// The version library of this system. Windows alone has one.
const VersionApi& system_version_api() {
  throw std::runtime_error("the Windows version library is not available on this system");
}

}  // namespace

std::vector<RawValue> registry_versions(std::string_view brand, RegistryAccess& registry) {
  std::vector<RawValue> out;
  const connector_text::Regex* pattern = display_name_pattern(brand);
  if (pattern == nullptr) return out;
  for (const auto& [root_name, path] : kUninstallKeys) {
    const RegistryAccess::Key root = registry.root(root_name);
    std::unique_ptr<OpenKey> uninstall;
    try {
      uninstall = std::make_unique<OpenKey>(registry, registry.open_key(root, path));
    } catch (const RegistryError&) {
      continue;
    }
    for (std::uint32_t index = 0; index < kMaxUninstallEntries; ++index) {
      std::string name;
      try {
        name = registry.enum_key(uninstall->get(), index);
      } catch (const RegistryError&) {
        break;
      }
      try {
        OpenKey sub(registry, registry.open_key(uninstall->get(), name));
        const RawValue display = registry.query_value(sub.get(), "DisplayName");
        const auto* text = std::get_if<std::string>(&display);
        if (text == nullptr || !pattern->full_match(textfmt::strip(*text))) continue;
        out.push_back(registry.query_value(sub.get(), "DisplayVersion"));
      } catch (const RegistryError&) {
        continue;
      }
    }
  }
  return out;
}

std::vector<RawValue> store_versions(std::string_view brand, RegistryAccess& registry,
                                     const FileVersionReader& file_version) {
  std::vector<RawValue> out;
  const StoreApp* app = nullptr;
  for (const auto& a : kStoreApps) {
    if (a.brand == brand) app = &a;
  }
  if (app == nullptr) return out;
  const RegistryAccess::Key root = registry.root("HKEY_CURRENT_USER");
  std::unique_ptr<OpenKey> packages;
  try {
    packages = std::make_unique<OpenKey>(registry, registry.open_key(root, kStorePackages));
  } catch (const RegistryError&) {
    return out;
  }
  for (std::uint32_t index = 0; index < kMaxStoreEntries; ++index) {
    std::string name;
    try {
      name = registry.enum_key(packages->get(), index);
    } catch (const RegistryError&) {
      break;
    }
    if (name.compare(0, app->package_prefix.size(), app->package_prefix) != 0) continue;
    RawValue folder;
    try {
      OpenKey sub(registry, registry.open_key(packages->get(), name));
      folder = registry.query_value(sub.get(), "PackageRootFolder");
    } catch (const RegistryError&) {
      continue;
    }
    const auto* text = std::get_if<std::string>(&folder);
    if (text == nullptr) continue;
    try {
      const auto version = file_version(windows_join(*text, app->exe));
      out.push_back(version ? RawValue(*version) : RawValue(std::monostate{}));
    } catch (...) {
      continue;  // a reader failing for one package leaves the others
    }
  }
  return out;
}

std::optional<std::string> exe_product_version(const std::string& path, const VersionApi* api) {
  const VersionApi& v = api != nullptr ? *api : system_version_api();
  const std::u16string wide = utf16(path);
  const std::uint32_t size = v.get_size(wide);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (!v.get_info(wide, size, buffer.data())) return std::nullopt;
  const unsigned char* data = nullptr;
  std::uint32_t length = 0;
  if (!v.query_value(buffer.data(), u"\\", &data, &length) || data == nullptr || length < kFixedFileInfoBytes) {
    return std::nullopt;
  }
  std::uint32_t words[13];
  std::memcpy(words, data, sizeof words);
  if (words[0] != kFixedFileInfoSignature) return std::nullopt;
  const std::uint32_t high = words[4], low = words[5];
  return std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." + std::to_string(low >> 16) + "." +
         std::to_string(low & 0xFFFF);
}

}  // namespace deckprobe
