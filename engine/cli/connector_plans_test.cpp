/*
 * Checks the planner against a fake layer, then the shipped layer against a real SQLite library in
 * a temporary home. The fake writes each call to a log as a short text, so a test can compare the
 * order of calls together with their arguments. Its adapters and leases are plain strings in
 * `std::any`, which works because the planner passes them on unopened. A test fills the fake's
 * tables before it builds the plans, to steer a brand away from the ready path.
 */
#include "cli/connector_plans.hpp"

#include <map>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cli/contract_test_support.hpp"
#include "cli/module_loading.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/library_fixtures.hpp"

namespace {

using namespace connector_plans;
using contract_test_support::J;

// The arguments are pasted into the JSON unescaped, so they must hold no quotation mark or
// backslash. The energy source is fixed to "rekordbox": a planner that took it into account would
// add a plan and break the expected counts.
Json request(const std::string& bpm, const std::string& key, const std::string& inventory = R"([{"path":"/m/a.mp3"}])") {
  return J(R"({"inventory":)" + inventory + R"(,"policy":{"bpm_source":")" + bpm + R"(","key_source":")" + key +
           R"(","energy_source":"rekordbox"}})");
}

// A connector layer that records its calls and answers from a table.
struct FakeLayer {
  // Grows across all plans built with this object; clear it to compare the calls of one build
  // alone.
  std::vector<std::string> calls;
  std::map<std::string, std::string> states;  // brand -> status state
  // Holds lease names such as "djay-lease", whereas `no_lease` and `states` go by the bare brand.
  std::set<std::string> failing_revisions;
  std::set<std::string> no_lease;

  // The lambdas capture `this`, so the fake must outlive the returned layer and stay where it is.
  ConnectorLayer layer() {
    ConnectorLayer l;
    l.connector_status = [this](const std::string& brand, const std::vector<std::string>& paths) {
      calls.push_back("status " + brand + " " + std::to_string(paths.size()));
      return Json{{"brand", brand}, {"state", states.count(brand) ? states[brand] : "ready"}};
    };
    l.make_adapter = [this](const std::string& brand) {
      calls.push_back("adapter " + brand);
      return std::any(brand + "-adapter");
    };
    l.discover = [this](const std::string& brand, std::any& adapter,
                        const std::optional<std::vector<std::string>>& paths) -> std::any {
      // The cast throws unless the planner hands over the adapter made before. The " paths" suffix
      // shows that the optional was engaged, even with an empty list in it.
      calls.push_back("discover " + std::any_cast<std::string>(adapter) + (paths ? " paths" : ""));
      if (no_lease.count(brand)) return {};
      return std::any(brand + "-lease");
    };
    l.connector_revision_for_lease = [this](const std::any& lease) -> Json {
      // Throws before the call is logged, so a missing lease leaves no "revision" entry.
      if (!lease.has_value()) throw std::runtime_error("no lease");
      const auto name = std::any_cast<std::string>(lease);
      calls.push_back("revision " + name);
      if (failing_revisions.count(name)) throw std::runtime_error("changed");
      return Json{{"schema", "revision-v1"}, {"store_id", "id"}, {"catalog_revision", "rev"}};
    };
    l.connector_error_status = [this](const std::string& brand, std::exception_ptr) {
      calls.push_back("error " + brand);
      return Json{{"brand", brand}, {"state", "error"}, {"code", "io_error"}};
    };
    return l;
  }
};

TEST(ConnectorPlans, PlansTheBrandsThatBpmAndKeyName) {
  FakeLayer fake;
  EXPECT_TRUE(_build_connector_plans(request("audio", "mixedinkey"), fake.layer()).empty());
  EXPECT_TRUE(fake.calls.empty());

  EXPECT_EQ(_build_connector_plans(request("rekordbox", "rekordbox"), fake.layer()).size(), 1u);
  // The build above logged its own calls, which would otherwise stand before the ones compared
  // below.
  fake.calls.clear();
  const auto plans = _build_connector_plans(request("serato", "rekordbox"), fake.layer());
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].first, "serato");
  EXPECT_EQ(plans[1].first, "rekordbox");
  // One brand goes through all four calls before the next one starts. The 1 after each status is
  // the number of inventory paths.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"status serato 1", "adapter serato", "discover serato-adapter",
                                                  "revision serato-lease", "status rekordbox 1", "adapter rekordbox",
                                                  "discover rekordbox-adapter", "revision rekordbox-lease"}));
  EXPECT_EQ(plans[0].second.revision->at("store_id"), "id");
  EXPECT_EQ(std::any_cast<std::string>(plans[1].second.lease), "rekordbox-lease");
}

TEST(ConnectorPlans, VirtualDjGetsThePathsEvenWhenThereAreNone) {
  FakeLayer fake;
  const auto plans = _build_connector_plans(request("virtualdj", "audio", "[]"), fake.layer());
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(fake.calls[0], "status virtualdj 0");
  // Entry 2 is the discovery, after the status and the adapter.
  EXPECT_EQ(fake.calls[2], "discover virtualdj-adapter paths");
}

// The fake's revision call would throw for the empty lease and turn the state into "error". That
// the state stays "not_found" shows the call was not made.
TEST(ConnectorPlans, StatusesOtherThanReadyGetNoRevision) {
  FakeLayer fake;
  fake.states["serato"] = "not_found";
  fake.no_lease.insert("serato");
  const auto plans = _build_connector_plans(request("serato", "audio"), fake.layer());
  EXPECT_EQ(plans[0].second.status["state"], "not_found");
  EXPECT_FALSE(plans[0].second.revision.has_value());
  EXPECT_FALSE(plans[0].second.lease.has_value());
}

// Covers two ways to fail: djay has a lease whose revision throws, and serato is ready without a
// lease. Both plans keep their adapter, and djay keeps its lease as well.
TEST(ConnectorPlans, AFailedRevisionTurnsTheStatusIntoAnError) {
  FakeLayer fake;
  fake.failing_revisions.insert("djay-lease");
  fake.no_lease.insert("serato");  // ready, but the store vanished before discovery
  const auto plans = _build_connector_plans(request("djay", "serato"), fake.layer());
  for (const auto& [brand, plan] : plans) {
    SCOPED_TRACE(brand);
    EXPECT_EQ(plan.status["state"], "error");
    EXPECT_FALSE(plan.revision.has_value());
    EXPECT_EQ(std::any_cast<std::string>(plan.adapter), brand + "-adapter");
  }
  EXPECT_EQ(std::any_cast<std::string>(plans[0].second.lease), "djay-lease");
}

// The shipped layer plans a real Serato library under a temporary HOME: a
// ready status, the adapter and lease of the connector layer, the store's
// revision; a brand without a library is planned with no lease and no revision.
TEST(ConnectorPlans, ShippedLayerPlansARealLibrary) {
  audio_fixtures::TempDir home;
  audio_fixtures::ScopedEnv home_env("HOME", home.path().string());
  const auto serato = home.path() / "Library/Application Support/Serato/Library";
  std::filesystem::create_directories(serato);
  const auto track = home.path() / "a.mp3";
  audio_fixtures::write_file(track, "x");
  // The one row names the track that the request lists, and the status is expected to count 1.
  library_fixtures::make_sqlite(serato / "master.sqlite",
                                "CREATE TABLE asset(file_path, bpm, key);"
                                "INSERT INTO asset VALUES ('" + track.string() + "', 124, '8A');");
  // Set up after the database is written, so that the check at the end covers the planning and not
  // the fixture's own writes.
  library_fixtures::LibraryGuard guard(serato);

  // No layer is passed, so the default one runs. Only a Serato library was created under this
  // home, which is why the rekordbox plan ends as "not_found".
  const auto plans = _build_connector_plans(
      request("serato", "rekordbox", R"([{"path":")" + track.string() + R"("}])"));
  ASSERT_EQ(plans.size(), 2u);
  const ConnectorPlan& s = plans[0].second;
  EXPECT_EQ(plans[0].first, "serato");
  EXPECT_EQ(s.status["state"], "ready");
  EXPECT_EQ(s.status["track_count"], 1);
  ASSERT_TRUE(s.revision.has_value());
  EXPECT_EQ((*s.revision)["schema"], "revision-v1");
  EXPECT_TRUE((*s.revision)["store_id"].is_string());
  EXPECT_NE(std::any_cast<deckbridge::SeratoAdapter>(&s.adapter), nullptr);
  const auto* lease = std::any_cast<deckbridge::Lease>(&s.lease);
  ASSERT_NE(lease, nullptr);
  // `std::get` throws if the lease is of another kind, so this line checks the kind along with the
  // path.
  EXPECT_EQ(std::get<deckbridge::ConnectorLease>(*lease).store_path, serato / "master.sqlite");

  const ConnectorPlan& r = plans[1].second;
  EXPECT_EQ(r.status["state"], "not_found");
  EXPECT_FALSE(r.lease.has_value());
  EXPECT_FALSE(r.revision.has_value());
  // An empty lease is no lease: its revision fails.
  EXPECT_THROW(default_connector_layer().connector_revision_for_lease(std::any()), std::invalid_argument);
  EXPECT_TRUE(_build_connector_plans(request("audio", "audio")).empty());
  guard.expect_unchanged();
}

}  // namespace
