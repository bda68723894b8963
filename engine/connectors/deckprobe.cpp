// Front door of the version probe, version normalisation and the bundle
// source (Info.plist of each application bundle).
#include "connectors/deckprobe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <plist/plist.h>

#include "connectors/connector_text.hpp"
#include "core/platform.hpp"
#include "core/textfmt.hpp"

namespace deckprobe {

namespace {

// The result points into the constant table, so it stays valid for the whole run. Brands compare
// exactly, and an unknown one gives null, which callers must test.
const BrandRule* rule_of(std::string_view brand) {
  for (const auto& r : kBrandRules) {
    if (r.brand == brand) return &r;
  }
  return nullptr;
}

// Null for anything but text, which is how absent values, numbers and other kinds drop out of both
// version rules. The pointer is good only as long as `raw` lives.
const std::string* text_of(const RawValue& raw) { return std::get_if<std::string>(&raw); }

// Whether a name matches a pattern in which "*" stands for any run of
// characters (case-sensitive).
bool wildcard_match(std::string_view pattern, std::string_view name) {
  // `star` is the place of the latest "*" and `mark` the point in the name where its run currently
  // ends. On a mismatch the run grows by one character and matching resumes after the star.
  // "VirtualDJ*.app" against "VirtualDJ 8.app" sets both to 9, tries "." against " " and "8", then
  // matches from position 11.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up here, so the match holds only if nothing but stars was left in the
  // pattern.
  return p == pattern.size();
}

// Entries of `dir` matching one pattern component. A folder that does not
// exist gives none; any other listing failure ends the probe.
std::vector<std::filesystem::path> expand(const std::filesystem::path& dir, std::string_view component) {
  std::vector<std::filesystem::path> out;
  // A plain name needs no listing, just a check that it exists. Unlike the listing below, a failed
  // check counts as no match and does not throw. The link itself is examined, so a dangling link
  // passes here and is dropped when its Info.plist cannot be read.
  if (component.find('*') == std::string_view::npos) {
    std::error_code ec;
    const auto p = dir / std::string(component);
    if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec) {
      out.push_back(p);
    }
    return out;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    // This leaves bundle_versions as well and is turned into an empty answer by installed_version,
    // even if another folder had already given a version.
    throw std::filesystem::filesystem_error("cannot list application folder", dir, ec);
  }
  for (const auto& entry : it) {
    if (wildcard_match(component, entry.path().filename().string())) out.push_back(entry.path());
  }
  return out;
}

// The bytes of a small regular file, or none when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type is
  // checked only afterwards, on the open descriptor, so the file examined is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxInfoPlistBytes) {
    std::string data;
    char buf[65536];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      // The size from fstat is only a first check: a file that grows while it is read would pass
      // it, so the limit is applied again to the bytes received.
      if (data.size() > kMaxInfoPlistBytes) {
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(data);
  }
  ::close(fd);
  return out;
}

RawValue plist_value(plist_t node) {
  // A key missing from the dictionary arrives here as a null node and becomes the absent value.
  if (node == nullptr) return std::monostate{};
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      // By pointer: a string holding a NUL byte (possible in the binary
      // form) makes the copying accessor abort the process. The text then
      // ends at that byte.
      std::uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      return s != nullptr ? std::string(s, static_cast<std::size_t>(length)) : std::string();
    }
    case PLIST_UINT: {
      std::uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return static_cast<std::int64_t>(v);
    }
    default:
      // The kind is kept only as a description; normalize refuses every OtherValue.
      return OtherValue{"plist node " + std::to_string(static_cast<int>(plist_get_node_type(node)))};
  }
}

}  // namespace

std::optional<std::vector<RawValue>> info_plist_values(std::string_view bytes, bool with_bundle_version) {
  // The upper limit of 16 MiB also makes the narrowing to 32 bits below lossless.
  if (bytes.empty() || bytes.size() > kMaxInfoPlistBytes) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  // The guard frees the tree on each return from here on. The dictionary items are borrowed from
  // it, so their values must be copied out by plist_value before the function ends.
  std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  // The first slot is filled even when the key is missing, so a parsed dictionary always yields
  // one value, or two with the bundle version.
  std::vector<RawValue> values{plist_value(plist_dict_get_item(root, "CFBundleShortVersionString"))};
  if (with_bundle_version) values.push_back(plist_value(plist_dict_get_item(root, "CFBundleVersion")));
  return values;
}

std::vector<std::filesystem::path> default_app_dirs() {
  std::vector<std::filesystem::path> dirs{"/Applications"};
  const auto home = textfmt::env("HOME");
  dirs.push_back(std::filesystem::path(home.value_or("~")) / "Applications");
  return dirs;
}

// Values come out by folder, then by pattern, then by sorted path, and are left raw: picking the
// newest is up to installed_version. A bundle that cannot be read or parsed is skipped without
// affecting the others.
std::vector<RawValue> bundle_versions(std::string_view brand, const std::vector<std::filesystem::path>& app_dirs) {
  std::vector<RawValue> out;
  const BrandRule* rule = rule_of(brand);
  if (rule == nullptr) return out;
  for (const auto& dir : app_dirs) {
    for (std::string_view pattern : rule->bundles) {
      if (pattern.empty()) continue;
      // One or two names: expand the first, then the second below each match.
      const std::size_t slash = pattern.find('/');
      std::vector<std::filesystem::path> matches = expand(dir, pattern.substr(0, slash));
      if (slash != std::string_view::npos) {
        std::vector<std::filesystem::path> deeper;
        for (const auto& m : matches) {
          for (auto& d : expand(m, pattern.substr(slash + 1))) deeper.push_back(std::move(d));
        }
        matches = std::move(deeper);
      }
      // Directory iteration has no defined order; sorting makes the result repeatable.
      std::sort(matches.begin(), matches.end());
      for (const auto& bundle : matches) {
        const auto bytes = read_small_file(bundle / "Contents" / "Info.plist");
        if (!bytes) continue;
        // Only VirtualDJ needs the bundle version too, as its short version may be just a year
        // such as "2026", which can never be a build.
        auto values = info_plist_values(*bytes, brand == "virtualdj");
        if (!values) continue;
        for (auto& v : *values) out.push_back(std::move(v));
      }
    }
  }
  return out;
}

std::optional<Version> virtualdj_build(const RawValue& raw) {
  static const connector_text::Regex build(kVirtualDjBuildPattern);
  const std::string* text = text_of(raw);
  // The length is checked before the search, in characters and not bytes, so longer text is
  // refused whole and not cut.
  if (text == nullptr || textfmt::codepoint_count(*text) > kMaxRawLen) return std::nullopt;
  std::optional<Version> last;
  for (const auto& [at, len] : build.find_all(*text)) {
    const auto value = connector_text::digits_value(std::string_view(*text).substr(at, len));
    // Four digits can also be a year, so 1990 to 2099 are passed over. "VirtualDJ 2026 b9729"
    // therefore gives 9729.
    if (!value || (*value >= kFirstYear && *value <= kLastYear)) continue;
    // Each later candidate replaces the earlier one: the last build in the text wins, not the
    // greatest.
    last = Version{*value};
  }
  return last;
}

std::optional<Version> normalize(std::string_view brand, const RawValue& raw) {
  // VirtualDJ must branch off before the loop below, since its max_parts of 0 would end that loop
  // at once with an empty version.
  if (brand == "virtualdj") return virtualdj_build(raw);
  static const connector_text::Regex version(kVersionPattern, true);
  const BrandRule* rule = rule_of(brand);
  const std::string* text = text_of(raw);
  if (rule == nullptr || text == nullptr) return std::nullopt;
  // The whole stripped text has to match, so "7.2.18 beta" is refused and not shortened to its
  // leading digits.
  const auto dotted = version.full_match_group1(textfmt::strip(*text));
  if (!dotted) return std::nullopt;
  Version parts;
  std::size_t start = 0;
  while (parts.size() < rule->max_parts && start <= dotted->size()) {
    std::size_t dot = dotted->find('.', start);
    if (dot == std::string::npos) dot = dotted->size();
    const auto v = connector_text::digits_value(std::string_view(*dotted).substr(start, dot - start));
    if (!v) return std::nullopt;
    parts.push_back(*v);
    start = dot + 1;
  }
  // Three groups of six digits with two dots make exactly 20 characters, the longest result the
  // present rules can reach.
  if (format(parts).size() > kMaxVersionLen) return std::nullopt;
  return parts;
}

std::string format(const Version& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += std::to_string(parts[i]);
  }
  return out;
}

std::optional<std::string> installed_version(std::string_view brand, const ProbeOptions& options) noexcept {
  try {
    if (std::find(kBrands.begin(), kBrands.end(), brand) == kBrands.end()) return std::nullopt;
    const std::string plat = options.platform.value_or(platform::current());
    std::vector<RawValue> raws;
    if (plat == "win32") {
      RegistryAccess* registry = options.registry;
      // Caught below like any other failure, so a missing registry reads as no version found.
      if (registry == nullptr) throw std::runtime_error("no registry on this system");
      raws = registry_versions(brand, *registry);
      FileVersionReader reader = options.file_version;
      // exe_product_version takes a second, defaulted parameter, which std::function cannot
      // supply; the lambda does.
      if (!reader) reader = [](const std::string& path) { return exe_product_version(path); };
      for (auto& v : store_versions(brand, *registry, reader)) raws.push_back(std::move(v));
    } else if (plat == "darwin") {
      // A list that is given but empty searches nowhere; only an absent one falls back to the
      // default folders.
      raws = bundle_versions(brand, options.app_dirs.value_or(default_app_dirs()));
    } else {
      return std::nullopt;
    }
    std::optional<Version> best;
    for (const auto& raw : raws) {
      auto v = normalize(brand, raw);
      // Versions compare part by part as numbers, so 7.10.0 beats 7.9.3, which text order would
      // reverse. When one is the start of the other, the longer is greater.
      if (v && (!best || *best < *v)) best = std::move(v);
    }
    if (!best) return std::nullopt;
    return format(*best);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace deckprobe
