// The four adapters, driven through fake library readers bound for the
// length of each test.
#include <gtest/gtest.h>

#include <fstream>

#include "connectors/deckbridge.hpp"
#include "testutil/audio_fixtures.hpp"

namespace deckbridge {
namespace {

namespace fs = std::filesystem;
using audio_fixtures::write_file;

// Fake discovery: returns the first candidate that exists on disk. Absent candidates are treated
// as an empty list and find nothing.
std::optional<fs::path> first_existing(const Candidates& c) {
  for (const auto& p : c.value_or(std::vector<fs::path>{})) {
    if (fs::exists(p)) return p;
  }
  return std::nullopt;
}

// Folds the three expected failure types into one comparable text: the probe code, the argument
// message, or "module:" with the module name. Another exception type is not caught and fails the
// test.
std::string adapter_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ConnectorProbeFailure& e) {
    return e.code();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const ModuleLoadError& e) {
    return "module:" + e.module_name().value_or("?");
  }
  return "no failure";
}

// Binds the fakes for one test and records what the adapters pass to them. Tests steer the fakes
// through on_read and djay_skipped, which are read at call time and so can change between two
// loads.
class AdaptersTest : public ::testing::Test {
 protected:
  AdaptersTest() : guard_(fakes()) {}

  Readers fakes() {
    Readers r;
    r.discover_serato_store = first_existing;
    r.discover_rekordbox_store = first_existing;
    r.discover_djay_store = first_existing;
    // Keeps every existing candidate in the given order, and stores the requested files so that a
    // test can check they were passed on.
    r.discover_virtualdj_stores = [this](const std::vector<std::string>& files, const Candidates& c) {
      seen_files = files;
      std::vector<fs::path> out;
      for (const auto& p : c.value_or(std::vector<fs::path>{})) {
        if (fs::exists(p)) out.push_back(p);
      }
      return out;
    };
    r.load_serato_records = [this](const fs::path& p) {
      calls.push_back("serato:" + p.filename().string());
      // Runs inside the load, between the first and the second revision, which lets a test change
      // the store at exactly that moment.
      on_read();
      return std::vector<ConnectorRecord>{{.path = "/m/a.mp3"}, {.path = "/m/b.mp3"}};
    };
    r.load_rekordbox_records = [this](const fs::path& master, const std::optional<fs::path>& anlz,
                                      const std::string& platform) {
      // The log entry holds every argument, for example "rekordbox:master.db:absent:win32", so one
      // string comparison checks the paths, the missing catalog and the platform.
      calls.push_back("rekordbox:" + master.filename().string() + ":" +
                      (anlz ? anlz->filename().string() : std::string("absent")) + ":" + platform);
      return std::vector<ConnectorRecord>{{.path = "/m/r.mp3"}};
    };
    r.load_virtualdj_records = [this](const fs::path& p) {
      calls.push_back("virtualdj:" + p.parent_path().filename().string());
      // The tempo depends on how many reads have been logged, this one included: the first
      // database gives 121, the second 122. It shows which database a surviving shared record came
      // from.
      return std::vector<ConnectorRecord>{{.path = "/m/shared.mp3", .bpm = 120.0 + static_cast<double>(calls.size())},
                                          {.path = "/m/" + p.parent_path().filename().string() + ".mp3"}};
    };
    r.load_djay_records = [this](const fs::path&, const std::vector<std::string>& files) {
      seen_files = files;
      DjayRecords out;
      out.records = {{.path = "/m/d.mp3"}};
      out.skipped = djay_skipped;
      return out;
    };
    return r;
  }

  audio_fixtures::TempDir home;
  std::vector<std::string> calls, seen_files;
  std::function<void()> on_read = [] {};
  // Empty means the reader reports no counts at all, which differs from an empty map but must lead
  // to the same zero counters.
  std::optional<std::map<std::string, std::int64_t>> djay_skipped;

 private:
  // Must stay the last member. The fakes capture this, so the guard has to be built after the
  // fields they use and destroyed before them, which restores the previous bindings first.
  ScopedReaders guard_;
};

TEST_F(AdaptersTest, SeratoLeaseRoleAndLoadedRevision) {
  const fs::path root = home.file("ROOT.sqlite");
  write_file(root, "SQLite format 3");
  // The candidate has not been written to disk, so discovery finds nothing. The next call lists it
  // again ahead of the real file and must pass over it.
  EXPECT_FALSE(SeratoAdapter().discover(std::vector<fs::path>{home.file("master.sqlite")}).has_value());
  const auto lease = SeratoAdapter().discover(std::vector<fs::path>{home.file("master.sqlite"), root});
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(std::get<ConnectorLease>(*lease), (ConnectorLease{"serato", root}));

  // The role is "root" although the file is named in capitals, since the adapter lowers the name
  // before it compares.
  const auto expected = connector_revision_v1("serato", {{"root", root, "sqlite"}});
  EXPECT_EQ(connector_revision_for_lease(*lease), expected);
  // The write-ahead log lies beside the database and is not named in the lease, yet its content
  // has to change the catalog revision.
  write_file(home.file("ROOT.sqlite-wal"), std::string(5000, 'w'));
  const auto bytes_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string db_before = bytes_of(root), wal_before = bytes_of(home.file("ROOT.sqlite-wal"));
  // Computed after the log is written and before the load, so it is the value the snapshot must
  // carry.
  const auto with_wal = connector_revision_for_lease(*lease);
  auto snap = SeratoAdapter().load(lease, "darwin");
  // The library is only read.
  EXPECT_EQ(bytes_of(root), db_before);
  EXPECT_EQ(bytes_of(home.file("ROOT.sqlite-wal")), wal_before);
  EXPECT_EQ(snap.catalog_revision(), with_wal.catalog_revision);
  EXPECT_NE(with_wal.catalog_revision, expected.catalog_revision);
  EXPECT_EQ(snap.brand(), "serato");
  EXPECT_EQ(snap.records().size(), 2u);
  // The store id still equals the one from before the log existed: it identifies the store, while
  // the catalog revision follows its content.
  EXPECT_EQ(snap.store_id(), expected.store_id);
  EXPECT_EQ(snap.performance().records_undecodable, 0);

  // Any other store file name has the role "master" (djay's library file).
  write_file(home.file("MediaLibrary.db"), "SQLite format 3");
  // This lease is built by hand, because the role comes from the file name alone and needs no
  // discovery.
  EXPECT_EQ(connector_revision_for_lease(ConnectorLease{"djay", home.file("MediaLibrary.db")}),
            connector_revision_v1("djay", {{"master", home.file("MediaLibrary.db"), "sqlite"}}));
}

TEST_F(AdaptersTest, LeasesOfAnotherBrandOrAbsentAreRefusedBeforeAnyRead) {
  write_file(home.file("master.sqlite"), "x");
  const auto serato = SeratoAdapter().discover(std::vector<fs::path>{home.file("master.sqlite")});
  EXPECT_EQ(adapter_code_of([&] { RekordboxAdapter().load(serato); }), "a discovered Rekordbox lease is required");
  EXPECT_EQ(adapter_code_of([&] { RekordboxAdapter().load(std::nullopt); }), "a discovered Rekordbox lease is required");
  EXPECT_EQ(adapter_code_of([&] { SeratoAdapter().load(std::nullopt); }), "a discovered Serato lease is required");
  // Serato and djay leases have the same C++ type, so here the brand comparison alone causes the
  // refusal.
  EXPECT_EQ(adapter_code_of([&] { DjayAdapter().load(serato); }), "a discovered djay lease is required");
  EXPECT_EQ(adapter_code_of([&] { VirtualDjAdapter().load(serato); }), "a discovered VirtualDJ lease is required");
  // The right brand on another lease kind cannot be read either.
  EXPECT_EQ(adapter_code_of([&] { RekordboxAdapter().load(Lease(ConnectorLease{"rekordbox", home.file("master.sqlite")})); }),
            "a discovered Rekordbox lease is required");
  EXPECT_TRUE(calls.empty());
}

TEST_F(AdaptersTest, RekordboxCatalogBesideTheMasterDatabase) {
  write_file(home.file("master.db"), "db");
  auto lease = RekordboxAdapter().discover(std::vector<fs::path>{home.file("master.db")});
  ASSERT_TRUE(lease);
  // The missing catalog leaves the optional empty, and the expected revision below therefore lists
  // one store only.
  EXPECT_FALSE(std::get<RekordboxLease>(*lease).anlz_path.has_value());
  EXPECT_EQ(connector_revision_for_lease(*lease),
            connector_revision_v1("rekordbox", {{"master", home.file("master.db"), "sqlite"}}));
  RekordboxAdapter().load(lease);
  // The trailing colon is followed by an empty platform: load was called without one, and the
  // adapter passes that on unchanged.
  EXPECT_EQ(calls.back(), "rekordbox:master.db:absent:");

  write_file(home.file("networkAnalyze6.db"), "anlz");
  // Discovery has to run again, because the first lease recorded the catalog as absent and does
  // not look for it later.
  lease = RekordboxAdapter().discover(std::vector<fs::path>{home.file("master.db")});
  EXPECT_EQ(std::get<RekordboxLease>(*lease).anlz_path, home.file("networkAnalyze6.db"));
  EXPECT_EQ(connector_revision_for_lease(*lease),
            connector_revision_v1("rekordbox", {{"master", home.file("master.db"), "sqlite"},
                                                {"anlz-catalog", home.file("networkAnalyze6.db"), "sqlite"}}));
  RekordboxAdapter().load(lease, "win32");
  EXPECT_EQ(calls.back(), "rekordbox:master.db:networkAnalyze6.db:win32");
}

TEST_F(AdaptersTest, VirtualDjDatabasesAreReadInLeaseOrder) {
  std::vector<fs::path> dbs;
  // All three files are called database.xml, so the fake reader logs the directory name to tell
  // them apart.
  for (const char* d : {"home", "docs", "drive"}) {
    fs::create_directories(home.file(d));
    write_file(home.file(d) / "database.xml", std::string("<VirtualDJ_Database ") + d + "/>");
    dbs.push_back(home.file(d) / "database.xml");
  }
  // The only candidate does not exist, so the reader returns an empty list, which the adapter must
  // turn into no lease.
  EXPECT_FALSE(VirtualDjAdapter().discover({}, std::vector<fs::path>{home.file("none.xml")}).has_value());
  const auto lease = VirtualDjAdapter().discover({"/m/x.mp3"}, dbs);
  ASSERT_TRUE(lease);
  EXPECT_EQ(seen_files, std::vector<std::string>{"/m/x.mp3"});
  EXPECT_EQ(connector_revision_for_lease(*lease),
            connector_revision_v1("virtualdj", {{"database:0", dbs[0], "xml"},
                                                {"database:1", dbs[1], "xml"},
                                                {"database:2", dbs[2], "xml"}}));
  auto snap = VirtualDjAdapter().load(lease);
  EXPECT_EQ(calls, (std::vector<std::string>{"virtualdj:home", "virtualdj:docs", "virtualdj:drive"}));
  // The first database's record of a shared file wins.
  EXPECT_EQ(snap.records().size(), 4u);
  // Three databases with two records each give six, and the three copies of shared.mp3 collapse
  // into one, leaving four. The value 121 belongs to the first read, so the copy from "home" was
  // kept.
  EXPECT_EQ(snap.records()[0].bpm, 121.0);
}

TEST_F(AdaptersTest, DjaySkippedCountsBecomeCounters) {
  write_file(home.file("MediaLibrary.db"), "db");
  const auto lease = DjayAdapter().discover(std::vector<fs::path>{home.file("MediaLibrary.db")});
  // Expected result: 2 conflicting, and 3 + 1 = 4 undecodable, since every reason except
  // conflicting_duplicate goes into the second counter.
  djay_skipped = std::map<std::string, std::int64_t>{{"conflicting_duplicate", 2}, {"malformed", 3}, {"unsupported_schema", 1}};
  auto snap = DjayAdapter().load(lease, "darwin", {"/m/d.mp3"});
  EXPECT_EQ(seen_files, std::vector<std::string>{"/m/d.mp3"});
  EXPECT_EQ(snap.performance().records_conflicting, 2);
  EXPECT_EQ(snap.performance().records_undecodable, 4);
  // Without counts from the reader both counters must be zero, and nothing may carry over from the
  // previous load.
  djay_skipped.reset();
  snap = DjayAdapter().load(lease);
  EXPECT_EQ(snap.performance().records_conflicting, 0);
  EXPECT_EQ(snap.performance().records_undecodable, 0);
}

TEST_F(AdaptersTest, StoreChangedDuringTheReadGivesNoSnapshot) {
  write_file(home.file("master.sqlite"), "SQLite format 3 one");
  const auto lease = SeratoAdapter().discover(std::vector<fs::path>{home.file("master.sqlite")});
  const auto before = connector_revision_for_lease(*lease);
  // Appending changes the file after the first revision and before the second, so the load must
  // fail even though the reader itself succeeded.
  on_read = [&] { std::ofstream(home.file("master.sqlite"), std::ios::app) << " two"; };
  EXPECT_EQ(adapter_code_of([&] { SeratoAdapter().load(lease); }), "changed_during_read");
  // The hook has to be cleared, or the next load would change the store again and fail as well.
  on_read = [] {};
  auto snap = SeratoAdapter().load(lease);
  // The same lease works again once the store is quiet. Its catalog revision reflects the appended
  // text, while the store id is unchanged.
  EXPECT_NE(snap.catalog_revision(), before.catalog_revision);
  EXPECT_EQ(snap.store_id(), before.store_id);
}

TEST_F(AdaptersTest, UnboundReadersNameTheirModule) {
  // Covers the fixture's fakes with an empty table. It is destroyed at the end of the test body,
  // before the fixture's guard, so the two restore in the right order.
  ScopedReaders none(Readers{});
  write_file(home.file("master.sqlite"), "x");
  EXPECT_EQ(adapter_code_of([&] { SeratoAdapter().discover(); }), "module:deckshelf");
  // The djay record reader belongs to another module than the discovery functions, so the failure
  // has to name djay_vault.
  EXPECT_EQ(adapter_code_of([&] { DjayAdapter().load(Lease(ConnectorLease{"djay", home.file("master.sqlite")})); }),
            "module:djay_vault");
}

}  // namespace
}  // namespace deckbridge
