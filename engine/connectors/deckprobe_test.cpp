// Installed versions: Info.plist files written with libplist in both stored
// forms under a temporary folder, and the Windows sources over a fake
// registry and a fake version library.
#include "connectors/deckprobe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>

#include <plist/plist.h>

#include "testutil/audio_fixtures.hpp"

namespace deckprobe {
namespace {

namespace fs = std::filesystem;

// Info.plist bytes of a dictionary of strings, or of any node given.
std::string plist_bytes(plist_t node, bool binary) {
  // Takes over the node and frees it, so a caller that still needs its tree must pass a copy.
  char* out = nullptr;
  std::uint32_t len = 0;
  if (binary) {
    plist_to_bin(node, &out, &len);
  } else {
    plist_to_xml(node, &out, &len);
  }
  // Built with an explicit length because the binary form holds NUL bytes. The library's buffer
  // can be released once the string has its own copy.
  std::string s(out, len);
  std::free(out);
  plist_free(node);
  return s;
}

std::string info_plist(const std::map<std::string, std::string>& keys, bool binary) {
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of each new string, so freeing it in plist_bytes releases them
  // all.
  for (const auto& [k, v] : keys) plist_dict_set_item(dict, k.c_str(), plist_new_string(v.c_str()));
  return plist_bytes(dict, binary);
}

void bundle(const fs::path& app, const std::string& plist) {
  fs::create_directories(app / "Contents");
  audio_fixtures::write_file(app / "Contents" / "Info.plist", plist);
}

TEST(NormalizeTest, VersionTextRules) {
  // "1234567.1" fails on a group of seven digits, while three groups of six fill the 20-character
  // limit exactly. "V7" passes although the pattern spells a small v.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"7.2.18", "7.2.18"},
      {"  v7.02.018 ", "7.2.18"},
      {"V7", "7"},
      {"7.2.18.4", "7.2.18"},
      {"7.2.18 beta", std::nullopt},
      {"7..2", std::nullopt},
      {"7.", std::nullopt},
      {"1234567.1", std::nullopt},
      {"123456.123456.123456", "123456.123456.123456"},
      {"", std::nullopt},
      {"\xEF\xBC\x97.\xEF\xBC\x92", "7.2"},  // full-width digits count by value
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw);
    const auto v = normalize("rekordbox", RawValue(raw));
    EXPECT_EQ(v ? std::optional<std::string>(format(*v)) : std::nullopt, expected);
  }
  // The number 7 could be read as a version, yet only text is accepted.
  EXPECT_FALSE(normalize("serato", RawValue(std::int64_t{7})));
  EXPECT_FALSE(normalize("serato", RawValue(OtherValue{"data"})));
  EXPECT_FALSE(normalize("serato", RawValue(std::monostate{})));
}

TEST(NormalizeTest, VirtualDjBuildRule) {
  // 1989 and 2100 lie just outside the excluded years and so count as builds. "123456" gives
  // nothing, because a run of six digits must not be cut into a shorter one. The two rows holding
  // both 9729 and 12345 show that position decides, not size.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"8.5.9729.0", "9729"},
      {"VirtualDJ 2026 b9729", "9729"},
      {"2026", std::nullopt},
      {"b1989", "1989"},
      {"b2100", "2100"},
      {"123456", std::nullopt},
      {"9729 and 12345", "12345"},
      {"12345 and 9729", "9729"},
      {"x" + std::string(59, ' ') + "9729", "9729"},   // 64 characters
      {"x" + std::string(60, ' ') + "9729", std::nullopt},  // 65 characters
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw);
    const auto v = normalize("virtualdj", RawValue(raw));
    EXPECT_EQ(v ? std::optional<std::string>(format(*v)) : std::nullopt, expected);
  }
}

TEST(InstalledVersionTest, BundlesInEveryFormAndFolder) {
  audio_fixtures::TempDir home;
  const fs::path sys = home.file("Applications-system"), user = home.file("Applications");
  // Three rekordbox bundles compete: 6.8.5, 7.9.3 and 7.10.0. The 9.0 one would win, but its
  // folder starts with a capital R and the pattern is case-sensitive.
  bundle(sys / "rekordbox 6" / "rekordbox.app", info_plist({{"CFBundleShortVersionString", "6.8.5"}}, false));
  bundle(user / "rekordbox 7" / "rekordbox.app", info_plist({{"CFBundleShortVersionString", "7.9.3"}}, true));
  bundle(user / "rekordbox.app", info_plist({{"CFBundleShortVersionString", "7.10.0"}}, false));
  bundle(user / "Rekordbox 9" / "rekordbox.app", info_plist({{"CFBundleShortVersionString", "9.0"}}, true));  // case
  bundle(sys / "Serato DJ Lite.app", info_plist({{"CFBundleShortVersionString", "3.1"}}, true));
  // The broken Pro bundle must be skipped without hiding the Lite version beside it.
  bundle(sys / "Serato DJ Pro.app", "<plist>not really");
  // The short version is a year and is passed over, so the answer has to come from the bundle
  // version.
  bundle(user / "VirtualDJ.app",
         info_plist({{"CFBundleShortVersionString", "2026"}, {"CFBundleVersion", "8.5.9729.0"}}, true));
  bundle(user / "djay Pro.app", plist_bytes(plist_new_array(), false));  // top level is a list
  bundle(user / "djay.app", info_plist({{"CFBundleShortVersionString", "5.1"}}, false));
  fs::create_directories(user / "djay Old.app" / "Contents");  // no Info.plist
  // Nothing ever writes to this FIFO, so a blocking open would hang the test. The probe opens it
  // without waiting and then rejects it as not a regular file.
  ASSERT_EQ(::mkfifo((user / "djay Old.app" / "Contents" / "Info.plist").c_str(), 0600), 0);  // not a file

  ProbeOptions opt;
  opt.app_dirs = std::vector<fs::path>{sys, user};
  EXPECT_EQ(installed_version("rekordbox", opt), "7.10.0");
  EXPECT_EQ(installed_version("serato", opt), "3.1");
  EXPECT_EQ(installed_version("virtualdj", opt), "9729");
  EXPECT_EQ(installed_version("djay", opt), "5.1");
  // Brands are matched exactly, capitals included.
  EXPECT_EQ(installed_version("Serato", opt), std::nullopt);
  EXPECT_EQ(installed_version("traktor", opt), std::nullopt);
  EXPECT_EQ(installed_version("", opt), std::nullopt);
  // Only "darwin" and "win32" are known platform names. A given name is taken literally, so the
  // macOS rules do not apply here.
  opt.platform = "linux";
  EXPECT_EQ(installed_version("rekordbox", opt), std::nullopt);
  opt.platform.reset();
  // An empty list counts as given, so the default folders are not searched in its place.
  opt.app_dirs = std::vector<fs::path>{};
  EXPECT_EQ(installed_version("rekordbox", opt), std::nullopt);

  // The default folders are relative to HOME: a clean home has nothing.
  audio_fixtures::ScopedEnv env("HOME", home.file("clean").string());
  // HOME is read on each call, so the override takes effect at once. The folder need not exist, as
  // only the path is compared.
  EXPECT_EQ(default_app_dirs().back(), home.file("clean") / "Applications");
}

TEST(InfoPlistValuesTest, OnlyTextValuesCanBeVersions) {
  plist_t dict = plist_new_dict();
  // Bytes that spell a version still have the wrong type: a data node becomes OtherValue, and the
  // integer below stays a number, which normalize refuses.
  plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_data("7.2", 3));
  plist_dict_set_item(dict, "CFBundleVersion", plist_new_uint(9729));
  for (bool binary : {false, true}) {
    // plist_bytes frees what it is given, so each round passes a copy and the original is freed
    // after the loop.
    const auto values = info_plist_values(plist_bytes(plist_copy(dict), binary), true);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 2u);
    EXPECT_TRUE(std::holds_alternative<OtherValue>((*values)[0]));
    EXPECT_EQ(normalize("virtualdj", (*values)[1]), std::nullopt);
  }
  plist_free(dict);

  // A binary string holding a NUL byte is read as text up to that byte
  // (the library's copying accessor would abort the process instead).
  std::string with_nul = info_plist({{"CFBundleShortVersionString", "7.2.18"}}, true);
  const auto at = with_nul.find("7.2.18");
  ASSERT_NE(at, std::string::npos);
  // Overwriting one byte keeps the length, so the offsets inside the binary form still hold. It
  // replaces the first character, so no text is left before the NUL.
  with_nul[at] = '\0';
  const auto nul = info_plist_values(with_nul, false);
  ASSERT_TRUE(nul);
  EXPECT_EQ(std::get<std::string>((*nul)[0]), "");
  EXPECT_EQ(normalize("rekordbox", (*nul)[0]), std::nullopt);

  EXPECT_FALSE(info_plist_values("", false));
  // The start looks like the binary form, but the rest does not parse, so there is no root node.
  EXPECT_FALSE(info_plist_values("bplist00garbage", false));
  // A dictionary without the key still counts as parsed: the result is one absent value, not an
  // empty optional.
  const auto absent = info_plist_values(info_plist({}, true), false);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(std::holds_alternative<std::monostate>((*absent)[0]));
}

// A registry in memory: keys by full path, subkeys in insertion order.
class FakeRegistry : public RegistryAccess {
 public:
  struct Node {
    // Names relative to this key; the position in the list is the index that enum_key takes.
    std::vector<std::string> children;
    std::map<std::string, RawValue> values;
  };
  // Creates each missing key along the path. "A\B\C" visits "A", "A\B" and "A\B\C", and a key is
  // listed under its parent only when first created, so adding siblings never repeats the parent.
  void add(const std::string& path, std::map<std::string, RawValue> values = {}) {
    std::string parent;
    std::size_t start = 0;
    while (true) {
      const std::size_t cut = path.find('\\', start);
      const std::string here = path.substr(0, cut);
      if (!nodes.count(here)) {
        // The subscript alone inserts an empty node, which is enough for open_key to find the key.
        nodes[here];
        if (!parent.empty()) nodes[parent].children.push_back(here.substr(parent.size() + 1));
      }
      if (cut == std::string::npos) break;
      parent = here;
      start = cut + 1;
    }
    // Values are merged: a second add to the same path replaces equal names and keeps the rest.
    for (auto& [k, v] : values) nodes[path].values[k] = v;
  }
  Key root(std::string_view name) override { return intern(std::string(name)); }
  Key open_key(Key parent, std::string_view sub) override {
    // Names are compared with their case here, so "SOFTWARE" and "Software" under
    // HKEY_CURRENT_USER are two separate branches.
    const std::string path = paths.at(parent) + "\\" + std::string(sub);
    if (!nodes.count(path)) throw RegistryError(std::make_error_code(std::errc::no_such_file_or_directory));
    // Counted only after the lookup succeeds, as a failed open leaves nothing to close.
    ++open;
    return intern(path);
  }
  void close_key(Key key) noexcept override {
    // Root keys have no backslash in their path. root() does not count them as open, so closing
    // one must not lower the count.
    if (paths[key].find('\\') != std::string::npos) --open;
  }
  std::string enum_key(Key key, std::uint32_t index) override {
    // Counted before the range check, so the call that runs past the last subkey is included.
    ++enumerated;
    const auto& c = nodes[paths.at(key)].children;
    if (index >= c.size()) throw RegistryError(std::make_error_code(std::errc::no_such_file_or_directory));
    return c[index];
  }
  RawValue query_value(Key key, std::string_view name) override {
    const auto& v = nodes[paths.at(key)].values;
    auto it = v.find(std::string(name));
    if (it == v.end()) throw RegistryError(std::make_error_code(std::errc::no_such_file_or_directory));
    return it->second;
  }

  std::map<std::string, Node> nodes;
  int open = 0;
  int enumerated = 0;

 private:
  // Gives equal paths the same key number and never forgets one, so a number stays usable after
  // close_key. Numbers start at 0, which is thus a valid key.
  Key intern(const std::string& path) {
    for (const auto& [k, p] : paths) {
      if (p == path) return k;
    }
    paths[paths.size()] = path;
    return paths.size() - 1;
  }
  std::map<Key, std::string> paths;
};

const std::string kHklm = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kWow = "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kHkcu = "HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kPackages =
    "HKEY_CURRENT_USER\\Software\\Classes\\Local Settings\\Software\\Microsoft\\Windows\\CurrentVersion\\AppModel\\"
    "Repository\\Packages";

// Flattens raw values for comparison: "#" sets the number 42 apart from the text "42", and "-"
// stands for absent and for other kinds alike.
std::vector<std::string> texts(const std::vector<RawValue>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      out.push_back(*s);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      out.push_back("#" + std::to_string(*n));
    } else {
      out.push_back("-");
    }
  }
  return out;
}

TEST(RegistryVersionsTest, UninstallEntriesByDisplayName) {
  FakeRegistry reg;
  // The trailing space does not prevent a match, whereas the "3" in the next entry does, because
  // the whole name has to fit the pattern.
  reg.add(kHklm + "\\{A}", {{"DisplayName", "Serato DJ Pro "}, {"DisplayVersion", "3.2.1"}});
  reg.add(kHklm + "\\{B}", {{"DisplayName", "Serato DJ Pro 3"}, {"DisplayVersion", "9.9"}});
  reg.add(kHklm + "\\{C}", {{"DisplayName", std::int64_t{5}}, {"DisplayVersion", "9.9"}});
  reg.add(kHklm + "\\{D}", {{"DisplayName", "SERATO DJ LITE"}});  // no version: passed over
  // The numeric version is kept as a raw value here and drops out only later, in normalize.
  reg.add(kHklm + "\\{E}", {{"DisplayName", "serato dj lite"}, {"DisplayVersion", std::int64_t{42}}});
  reg.add(kHkcu + "\\{F}", {{"DisplayName", "Serato DJ Pro"}, {"DisplayVersion", "3.3"}});
  reg.add(kHkcu + "\\{G}", {{"DisplayName", "rekordbox 6.8.5 64bit"}, {"DisplayVersion", "6.8.5"}});
  reg.add(kHkcu + "\\{H}", {{"DisplayName", "rekordbox Agent"}, {"DisplayVersion", "9.0"}});
  reg.add(kHkcu + "\\{I}", {{"DisplayName", "Rekordbox 5.8.7 32 bit"}, {"DisplayVersion", "5.8.7"}});
  reg.add(kHkcu + "\\{J}", {{"DisplayName", "VirtualDJ 2024"}, {"DisplayVersion", "8.5.8000.0"}});
  reg.add(kHkcu + "\\{K}", {{"DisplayName", "VirtualDJ Home"}, {"DisplayVersion", "8.5.9000.0"}});
  reg.add(kHkcu + "\\{L}", {{"DisplayName", "djay Pro AI"}, {"DisplayVersion", "5.0"}});
  // The djay pattern allows "Pro" and "AI" after the name but no number, so this entry is left
  // out.
  reg.add(kHkcu + "\\{M}", {{"DisplayName", "djay Pro 2"}, {"DisplayVersion", "2.0"}});
  // No WOW6432Node key: the other two rows still count.
  EXPECT_EQ(texts(registry_versions("serato", reg)), (std::vector<std::string>{"3.2.1", "#42", "3.3"}));
  EXPECT_EQ(texts(registry_versions("rekordbox", reg)), (std::vector<std::string>{"6.8.5", "5.8.7"}));
  EXPECT_EQ(texts(registry_versions("virtualdj", reg)), (std::vector<std::string>{"8.5.8000.0"}));
  EXPECT_EQ(texts(registry_versions("djay", reg)), (std::vector<std::string>{"5.0"}));
  EXPECT_EQ(reg.open, 0);  // every key released

  ProbeOptions opt;
  opt.platform = "win32";
  opt.registry = &reg;
  // A supplied reader keeps the system's version library out of this test.
  opt.file_version = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  // 3.3 beats 3.2.1, and the numeric 42 does not take part because it is not text.
  EXPECT_EQ(installed_version("serato", opt), "3.3");
  EXPECT_EQ(installed_version("virtualdj", opt), "8000");
  // No registry on this system: nothing.
  opt.registry = nullptr;
  EXPECT_EQ(installed_version("serato", opt), std::nullopt);
}

TEST(RegistryVersionsTest, EnumerationStopsAtTheLimit) {
  FakeRegistry reg;
  // The only djay entry has index 5000, one past the last index that kMaxUninstallEntries lets the
  // search reach.
  for (int i = 0; i < 5001; ++i) {
    reg.add(kWow + "\\k" + std::to_string(100000 + i),
            i == 5000 ? std::map<std::string, RawValue>{{"DisplayName", "djay"}, {"DisplayVersion", "1.0"}}
                      : std::map<std::string, RawValue>{});
  }
  EXPECT_TRUE(registry_versions("djay", reg).empty());
  // The other two uninstall keys do not exist in this registry, so all 5000 calls belong to this
  // one.
  EXPECT_EQ(reg.enumerated, 5000);
}

TEST(StoreVersionsTest, DjayPackagesThroughTheVersionReader) {
  FakeRegistry reg;
  reg.add(kPackages + "\\59BEBC1A.djay_5.1_x64", {{"PackageRootFolder", "C:\\Apps\\djay"}});
  // The package prefix is case-sensitive, so this entry is never passed to the reader.
  reg.add(kPackages + "\\59bebc1a.djay_9.9_x64", {{"PackageRootFolder", "C:\\Apps\\lower"}});
  reg.add(kPackages + "\\59BEBC1A.djay_broken", {{"PackageRootFolder", "C:\\Apps\\broken"}});
  // The trailing backslash must not be doubled when the program name is appended, as the expected
  // path below shows.
  reg.add(kPackages + "\\59BEBC1A.djay_none", {{"PackageRootFolder", "C:\\Apps\\none\\"}});
  reg.add(kPackages + "\\59BEBC1A.djay_number", {{"PackageRootFolder", std::int64_t{1}}});
  std::vector<std::string> asked;
  const FileVersionReader reader = [&](const std::string& path) -> std::optional<std::string> {
    asked.push_back(path);
    // A reader that throws costs only its own package, with no value added. A reader that returns
    // nothing leaves an absent value, the "-" in the expected list.
    if (path.find("broken") != std::string::npos) throw std::runtime_error("unreadable");
    if (path.find("none") != std::string::npos) return std::nullopt;
    return "7.2.18.0";
  };
  EXPECT_EQ(texts(store_versions("djay", reg, reader)), (std::vector<std::string>{"7.2.18.0", "-"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"C:\\Apps\\djay\\djayApp.exe", "C:\\Apps\\broken\\djayApp.exe",
                                             "C:\\Apps\\none\\djayApp.exe"}));
  reg.enumerated = 0;
  EXPECT_TRUE(store_versions("serato", reg, reader).empty());
  // kStoreApps has no entry for Serato, so the package list is not even enumerated.
  EXPECT_EQ(reg.enumerated, 0);

  // The Store version counts, and the greater of both sources wins.
  reg.add(kHklm + "\\{A}", {{"DisplayName", "djay Pro"}, {"DisplayVersion", "5.0"}});
  ProbeOptions opt;
  opt.platform = "win32";
  opt.registry = &reg;
  opt.file_version = reader;
  EXPECT_EQ(installed_version("djay", opt), "7.2.18");
  // Without a version library (this system) every package is passed over.
  opt.file_version = nullptr;
  // An empty reader selects exe_product_version, which throws here for each package, so the
  // uninstall entry alone decides.
  EXPECT_EQ(installed_version("djay", opt), "5.0");
}

TEST(ExeProductVersionTest, FixedFileInfoBlock) {
  std::uint32_t block[13] = {kFixedFileInfoSignature, 0, 0, 0, (7u << 16) | 2u, (18u << 16) | 0u};
  std::uint32_t report_len = 52;
  std::uint32_t size = 200;
  VersionApi api;
  // Matches only if the UTF-8 path was converted to UTF-16 correctly, accented letter included. A
  // size of 0 means the file has no version data.
  api.get_size = [&](const std::u16string& p) { return p == u"C:\\x\\\u00e9.exe" ? size : 0u; };
  api.get_info = [&](const std::u16string&, std::uint32_t n, unsigned char* buf) {
    std::memset(buf, 0, n);
    return true;
  };
  api.query_value = [&](const unsigned char*, const std::u16string& sub, const unsigned char** data,
                        std::uint32_t* len) {
    // A single backslash asks for the root block, which holds the fixed file information.
    if (sub != u"\\") return false;
    *data = reinterpret_cast<const unsigned char*>(block);
    *len = report_len;
    return true;
  };
  EXPECT_EQ(exe_product_version("C:\\x\\\xC3\xA9.exe", &api), "7.2.18.0");
  EXPECT_EQ(exe_product_version("C:\\other.exe", &api), std::nullopt);
  // One byte short of the fixed block, so its fields must not be used.
  report_len = 51;
  EXPECT_EQ(exe_product_version("C:\\x\\\xC3\xA9.exe", &api), std::nullopt);
  report_len = 52;
  // The length is right again, so the wrong signature alone causes the refusal.
  block[0] = 0;
  EXPECT_EQ(exe_product_version("C:\\x\\\xC3\xA9.exe", &api), std::nullopt);
  block[0] = kFixedFileInfoSignature;
  // Zero is a valid number in each position and is not taken to mean that the version is missing.
  block[4] = block[5] = 0;
  EXPECT_EQ(exe_product_version("C:\\x\\\xC3\xA9.exe", &api), "0.0.0.0");
  // No version library on this system.
  EXPECT_THROW(exe_product_version("C:\\x.exe"), std::runtime_error);
}

}  // namespace
}  // namespace deckprobe
