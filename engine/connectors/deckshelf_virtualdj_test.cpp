#include "connectors/deckshelf_virtualdj.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "core/platform.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using deckbridge::ConnectorRecord;
using audio_fixtures::ScopedEnv;
using audio_fixtures::TempDir;
using library_fixtures::LibraryGuard;

std::string database(const std::string& songs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualDJ_Database Version=\"2024\">\n" + songs +
         "</VirtualDJ_Database>\n";
}

std::string failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const deckbridge::ConnectorProbeFailure& e) {
    return e.code();
  } catch (const deckbridge::StoreXmlError&) {
    return "xml";
  } catch (const fs::filesystem_error&) {
    return "os";
  }
  return "none";
}

TEST(VirtualDjHunt, CandidatesOnBothPlatforms) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  const fs::path hp = home.path();
  const std::vector<fs::path> mac_home = {
      hp / "Library/Application Support/VirtualDJ/database.xml", hp / "Documents/VirtualDJ/database.xml",
      hp / "Library/Containers/com.atomixproductions.virtualdj/Data/Library/Application Support/VirtualDJ/database.xml"};
  EXPECT_EQ(deckshelf::_virtualdj_database_candidates(), mac_home);
  auto with = [&](const std::string& file) {
    auto c = deckshelf::_virtualdj_database_candidates(file);
    return c.size() == 4 ? std::optional<fs::path>(c[3]) : std::nullopt;
  };
  EXPECT_EQ(with("/Volumes/Music/Set/a.mp3"), fs::path("/Volumes/Music/VirtualDJ/database.xml"));
  EXPECT_EQ(with("\\Volumes\\Music\\a.mp3"), fs::path("/Volumes/Music/VirtualDJ/database.xml"));
  EXPECT_EQ(with("/Volumes/Music"), fs::path("/Volumes/Music/VirtualDJ/database.xml"));
  for (const char* none : {"/Users/me/a.mp3", "Volumes/Music/a.mp3", "/volumes/Music/a.mp3", "", "//Volumes/M/a.mp3"}) {
    EXPECT_EQ(with(none), std::nullopt) << none;
  }
  platform::ScopedOverride win("win32");
  ScopedEnv local("LOCALAPPDATA", "");
  ScopedEnv profile("USERPROFILE", "C:\\Users\\dj");
  auto c = deckshelf::_virtualdj_database_candidates("X:\\Music\\a.mp3");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], hp / "AppData/Local/VirtualDJ/database.xml");
  EXPECT_EQ(c[1], fs::path("C:\\Users\\dj") / "Documents/VirtualDJ/database.xml");
  EXPECT_EQ(c[2], fs::path("X:\\VirtualDJ\\database.xml"));
  EXPECT_EQ(deckshelf::_virtualdj_database_candidates("\\\\nas\\share\\a.mp3").at(2),
            fs::path("\\\\nas\\share\\VirtualDJ\\database.xml"));
  EXPECT_EQ(deckshelf::_virtualdj_database_candidates("Music\\a.mp3").size(), 2u);
}

TEST(VirtualDjHunt, VolumeRoots) {
  const std::string mounts =
      "/dev/disk3s1s1 on / (apfs, sealed, local, read-only, journaled)\n"
      "/dev/disk4s1 on /Volumes/USB STICK (msdos, local, nodev, nosuid, noowners)\n"
      "//dj@nas/share on /Volumes/share (smbfs, nodev, nosuid, mounted by dj)\n"
      "/dev/disk5s1 on /Volumes/My (Old) Disk (apfs, local, journaled)\n"
      "/dev/disk6s1 on /Volumes/alpha (hfs, local)\n"
      "/dev/disk7s1 on /Volumes/Beta (hfs,local)\n"
      "/dev/disk8s1 on /Volumes/Fake (hfs, nolocal)\n"
      "/dev/disk1s4 on /System/Volumes/VM (apfs, local, noexec)\n";
  EXPECT_EQ(deckshelf::_virtualdj_volume_roots("darwin", std::nullopt, mounts),
            (std::vector<fs::path>{"/Volumes/Beta", "/Volumes/My (Old) Disk", "/Volumes/USB STICK", "/Volumes/alpha"}));
  EXPECT_TRUE(deckshelf::_virtualdj_volume_roots("darwin", std::nullopt, "nothing here\n").empty());

  deckshelf::Kernel32 k;
  k.GetLogicalDrives = [] { return (1u << 0) | (1u << 2) | (1u << 3) | (1u << 27); };
  k.GetDriveTypeW = [](const std::string& root) { return root == "C:\\" || root == "D:\\" ? 3u : 2u; };
  EXPECT_EQ(deckshelf::_virtualdj_volume_roots("win32", k), (std::vector<fs::path>{"C:\\", "D:\\"}));
  k.GetLogicalDrives = [] { return 0u; };
  EXPECT_TRUE(deckshelf::_virtualdj_volume_roots("win32", k).empty());
  k.GetLogicalDrives = []() -> std::uint32_t { throw std::runtime_error("drive call failed"); };
  EXPECT_TRUE(deckshelf::_virtualdj_volume_roots("win32", k).empty());
  // No kernel32 on this host.
  EXPECT_TRUE(deckshelf::_virtualdj_volume_roots("win32").empty());
}

TEST(VirtualDjHunt, DiscoveryOrderAndDuplicates) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  const fs::path docs = home.path() / "Documents/VirtualDJ/database.xml";
  fs::create_directories(docs.parent_path());
  audio_fixtures::write_file(docs, "<x/>");
  const fs::path vol = home.path() / "vol";
  fs::create_directories(vol / "VirtualDJ");
  audio_fixtures::write_file(vol / "VirtualDJ" / "database.xml", "<x/>");
  // No file paths: home stores, then every root's database.
  EXPECT_EQ(deckshelf::discover_virtualdj_stores({}, std::nullopt, std::vector<fs::path>{vol, vol / "."}),
            (std::vector<fs::path>{docs, vol / "VirtualDJ" / "database.xml"}));
  // With file paths the roots are not consulted.
  EXPECT_EQ(deckshelf::discover_virtualdj_stores({"/Users/x/a.mp3"}, std::nullopt, std::vector<fs::path>{vol}),
            std::vector<fs::path>{docs});
  // Given candidates: those that exist, each once, in order.
  const fs::path other = home.file("other.xml");
  audio_fixtures::write_file(other, "<x/>");
  EXPECT_EQ(deckshelf::discover_virtualdj_stores({}, std::vector<fs::path>{home.file("no.xml"), other,
                                                                           home.path() / "." / "other.xml", docs}),
            (std::vector<fs::path>{other, docs}));
  EXPECT_TRUE(deckshelf::discover_virtualdj_stores({}, std::vector<fs::path>{}).empty());
}

TEST(VirtualDjRecords, ReadsSongsAsTheFormatSays) {
  TempDir dir;
  const fs::path db = dir.file("database.xml");
  audio_fixtures::write_file(
      db, database(R"(<Song FilePath="/m/a.mp3" FileSize="1048576">
  <Tags Author="x" Bpm="0.5" Key="5A"/>
  <Infos SongLength="245.5"/>
  <Scan Version="801" Bpm="0.5" AltBpm="0.25" Key="Am"/>
</Song>
<Song FilePath="/m/b.mp3" FileSize="12.5"><Tags Bpm="0.46875"/><Infos SongLength="86400"/></Song>
<Song FilePath="/m/c.mp3" FileSize="0"><Tags Bpm="128" Key="nonsense"/><Scan Key="" Pitch="Am"/></Song>
<Song FilePath="" File="file:///m/d%20e.mp3"><Scan Key="F#m" AltBpm="0.5"/></Song>
<Song FilePath="   " Name="/m/f.mp3"><Scan Bpm="0.5"/></Song>
<Song FilePath="netsearch://dz123" Name="/m/g.mp3"><Scan Bpm="0.5"/></Song>
<Song FilePath="/m/h.mp3"><Scan Bpm="0" AltBpm="-1"/><Tags Bpm="abc"/></Song>
<SONG FILEPATH="/m/i.mp3" filepath="/m/i2.mp3"><SCAN BPM="0.4"/><Tags Key="1A"/><Tags Key="2B"/></SONG>
<Song FilePath="/m/a.mp3"><Scan Bpm="0.6" Key="8a"/></Song>
<vdj:Song xmlns:vdj="urn:x" FilePath="/m/ns.mp3"><vdj:Scan Bpm="0.5"/></vdj:Song>
<Folder><Song FilePath="/m/deep.mp3"><Tags Key="Ebm"/><Infos SongLength="inf"/></Song></Folder>
)"));
  LibraryGuard guard(dir.path());
  const auto records = deckshelf::load_virtualdj_records(db);
  const std::string s = deckshelf::kVirtualdjSource;
  const std::optional<std::string> no;
  const std::vector<ConnectorRecord> expected = {
      {"/m/a.mp3", 120.0, "5A", 1048576, 245500, 240.0, s, s, {}},
      {"/m/b.mp3", 128.0, no, std::nullopt, std::nullopt, std::nullopt, s, no, {}},
      {"/m/c.mp3", 128.0, "8A", std::nullopt, std::nullopt, std::nullopt, s, s, {}},
      {"/m/d e.mp3", std::nullopt, "11A", std::nullopt, std::nullopt, 120.0, no, s, {}},
      {"/m/i2.mp3", 150.0, "2B", std::nullopt, std::nullopt, std::nullopt, s, s, {}},
      {"/m/a.mp3", 100.0, "8A", std::nullopt, std::nullopt, std::nullopt, s, s, {}},
      {"/m/ns.mp3", 120.0, no, std::nullopt, std::nullopt, std::nullopt, s, no, {}},
      {"/m/deep.mp3", std::nullopt, "2A", std::nullopt, std::nullopt, std::nullopt, no, s, {}},
  };
  EXPECT_EQ(records, expected);
  // Readiness counts any usable location attribute, whatever the values.
  EXPECT_EQ(deckshelf::probe_virtualdj_readiness({db}), (std::pair<std::int64_t, bool>{11, true}));
  EXPECT_EQ(deckshelf::probe_virtualdj_readiness({db, db}), (std::pair<std::int64_t, bool>{22, true}));
  EXPECT_EQ(deckshelf::probe_virtualdj_readiness({}), (std::pair<std::int64_t, bool>{0, false}));
  guard.expect_unchanged();
}

TEST(VirtualDjRecords, Converters) {
  using deckshelf::Value;
  const std::vector<std::pair<Value, std::optional<double>>> bpm = {
      {std::string("0.5"), 120.0}, {std::string(" 0.5 "), 120.0}, {std::string("0"), std::nullopt},
      {std::string("-0.5"), std::nullopt}, {std::string(""), std::nullopt}, {std::string("x"), std::nullopt},
      {std::monostate{}, std::nullopt}, {std::string("inf"), std::nullopt}, {std::string("nan"), std::nullopt},
      {std::string("1e-300"), std::nullopt}};
  for (const auto& [v, want] : bpm) EXPECT_EQ(deckshelf::_virtualdj_scan_bpm(v), want);
  const std::vector<std::pair<Value, std::optional<std::int64_t>>> ms = {
      {245.5, 245500}, {std::string("215"), 215000}, {0.0005, 0}, {0.0, std::nullopt}, {86400.0, std::nullopt},
      {-1.0, std::nullopt}, {std::string("inf"), std::nullopt}, {std::string("x"), std::nullopt}};
  for (std::size_t i = 0; i < ms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(deckshelf::_virtualdj_duration_ms(ms[i].first), ms[i].second);
  }
}

TEST(VirtualDjRecords, HostileAndBrokenDocuments) {
  TempDir dir;
  audio_fixtures::write_file(dir.file("secret.txt"), "TOPSECRET");
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lololololololololololololololololololol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
      "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
      "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
      "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
      "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
      "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>"
      "<VirtualDJ_Database><Song FilePath=\"&lol9;\"><Scan Bpm=\"0.5\"/></Song></VirtualDJ_Database>";
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY xxe SYSTEM \"file://" +
                               dir.file("secret.txt").string() +
                               "\">]><VirtualDJ_Database><Song FilePath=\"/m/&xxe;.mp3\"><Scan Bpm=\"0.5\"/></Song>"
                               "<Song FilePath=\"/m/x.mp3\">&xxe;<Scan Bpm=\"0.5\"/></Song></VirtualDJ_Database>";
  const std::string good = database("<Song FilePath=\"/m/a.mp3\"><Scan Bpm=\"0.5\"/></Song>\n");
  struct Case {
    const char* name;
    std::string text;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"billion laughs", laughs, "xml"},
      {"external entity", external, "xml"},
      {"truncated after last song", good.substr(0, good.size() - 10), "xml"},
      {"empty", "", "xml"},
      {"not xml", "\x89PNG\r\n\x1a\n", "xml"},
      {"other root", "<rekordbox><Song FilePath=\"/a.mp3\"/></rekordbox>", "unsupported_schema"},
      {"unbound prefix", "<VirtualDJ_Database><x:Song FilePath=\"/a\"/></VirtualDJ_Database>", "xml"},
      {"root only", "<virtualdj_database/>", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.file("database.xml");
    audio_fixtures::write_file(p, c.text);
    LibraryGuard guard(dir.path());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of([&] { deckshelf::load_virtualdj_records(p); }), c.failure);
    EXPECT_EQ(failure_of([&] { deckshelf::probe_virtualdj_readiness({p}); }), c.failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    guard.expect_unchanged();
  }
  EXPECT_EQ(failure_of([&] { deckshelf::load_virtualdj_records(dir.file("missing.xml")); }), "os");
  // The second database's root is wrong: the whole check fails.
  const fs::path a = dir.file("a.xml"), b = dir.file("b.xml");
  audio_fixtures::write_file(a, good);
  audio_fixtures::write_file(b, "<other/>");
  EXPECT_EQ(failure_of([&] { deckshelf::probe_virtualdj_readiness({a, b}); }), "unsupported_schema");
}

TEST(VirtualDjRecords, HugeAttributeIsReadWithoutTrouble) {
  TempDir dir;
  const fs::path p = dir.file("database.xml");
  const std::string big(100u << 20, 'a');
  audio_fixtures::write_file(p, database("<Song FilePath=\"/m/x.mp3\" Comment=\"" + big +
                                         "\"><Scan Bpm=\"0.5\"/></Song>\n<Song FilePath=\"/m/" + big.substr(0, 4000) +
                                         "\"><Tags Key=\"1A\"/></Song>\n"));
  const auto records = deckshelf::load_virtualdj_records(p);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].bpm, 120.0);
  EXPECT_EQ(records[1].path.size(), 4003u);
}

}  // namespace
