// Snapshot building and lookups.
#include <gtest/gtest.h>

#include "connectors/deckbridge.hpp"

namespace deckbridge {
namespace {

ConnectorRecord rec(std::string path, std::optional<std::int64_t> size = std::nullopt,
                    std::optional<std::int64_t> duration = std::nullopt) {
  ConnectorRecord r{.path = std::move(path)};
  r.size_bytes = size;
  r.duration_ms = duration;
  return r;
}

MatchTarget target(std::string path, std::optional<std::int64_t> size = std::nullopt,
                   std::optional<std::int64_t> duration = std::nullopt) {
  return MatchTarget{.path = std::move(path), .size_bytes = size, .duration_ms = duration};
}

TEST(BuildSnapshotTest, FirstRecordOfEachExactKeyWinsAndIndexesHoldIds) {
  const ConnectorRevision rev{"revision-v1", "sha256:store", "sha256:catalog"};
  auto snap = build_connector_snapshot(
      "serato", {rec("C:\\Music\\Song.mp3", 1), rec("c:/music/song.MP3", 2), rec("C:\\Other\\Song - 8A.mp3")}, "win32",
      rev);
  ASSERT_EQ(snap.records().size(), 2u);
  EXPECT_EQ(snap.records()[0].size_bytes, 1);
  EXPECT_EQ(snap.exact_by_path().at("c:/music/song.mp3"), 0);
  EXPECT_EQ(snap.exact_by_path().at("c:/other/song - 8a.mp3"), 1);
  EXPECT_EQ(snap.ids_by_basename().at("song.mp3"), (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(snap.ids_by_basename().at("song - 8a.mp3"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(snap.ids_by_basename().size(), 2u);
  EXPECT_EQ(snap.platform(), "win32");
  EXPECT_EQ(snap.store_id(), "sha256:store");
  EXPECT_EQ(snap.catalog_revision(), "sha256:catalog");
  const auto d = snap.performance().as_dict();
  EXPECT_EQ(d["records_loaded"], 2);
  EXPECT_EQ(d["records_conflicting"], 0);
  EXPECT_EQ(d["lookups"], 0);

  auto empty = build_connector_snapshot("serato", {}, "darwin");
  EXPECT_FALSE(empty.store_id().has_value());
  EXPECT_EQ(empty.lookup(target("/m/a.mp3")).reason, "unmatched");
  EXPECT_EQ(empty.performance().match_unmatched, 1);

  EXPECT_THROW(build_connector_snapshot("serato", {rec("/a")}, "linux"), std::invalid_argument);
  // With no record no key is computed; the first lookup fails instead.
  auto unkeyed = build_connector_snapshot("serato", {}, "linux");
  EXPECT_THROW(unkeyed.lookup(target("/a")), std::invalid_argument);
  EXPECT_EQ(unkeyed.performance().lookups, 0);
}

TEST(LookupTest, OutcomesFollowTheMatchingRules) {
  struct Case {
    const char* name;
    std::string brand;
    std::vector<ConnectorRecord> records;
    MatchTarget target;
    std::string kind;
    std::optional<std::string> reason;
    std::int64_t candidates;
    std::vector<std::string> corroborated, conflicts;
    std::optional<std::string> record_path;
  };
  const Case cases[] = {
      {"exact id 0", "serato", {rec("/m/A/Song.mp3")}, target("/m/A/../A/Song.mp3"), "exact", {}, 1, {}, {},
       "/m/A/Song.mp3"},
      {"djay never by name", "djay", {rec("/m/A/Song.mp3", 5)}, target("/x/Song.mp3", 5), "none", "unmatched", 0, {}, {},
       {}},
      {"size corroborates", "serato", {rec("/m/A/Song.mp3", 5)}, target("/x/Song.mp3", 5), "fallback", {}, 1, {"size"},
       {}, "/m/A/Song.mp3"},
      {"no basename", "serato", {rec("/m/A/Other.mp3", 5)}, target("/x/Song.mp3", 5), "none", "unmatched", 0, {}, {},
       {}},
      {"two files", "serato", {rec("/m/A/Song.mp3"), rec("/m/B/Song.mp3")}, target("/x/Song.mp3"), "none",
       "ambiguous_basename", 2, {}, {}, {}},
      {"suffix of target", "serato", {rec("/m/Song.mp3", 7)}, target("/x/Song - 8A.mp3", 7), "fallback", {}, 1,
       {"size"}, {}, "/m/Song.mp3"},
      {"both keys one record", "serato", {rec("/m/Song - 8A.mp3", 7)}, target("/x/Song - 8A.mp3", 7), "fallback", {}, 1,
       {"size"}, {}, "/m/Song - 8A.mp3"},
      {"suffix and plain", "serato", {rec("/m/A/Song - 8A.mp3"), rec("/m/B/Song.mp3")}, target("/x/Song - 8A.mp3"),
       "none", "ambiguous_basename", 2, {}, {}, {}},
      {"duration at tolerance", "serato", {rec("/m/Song.mp3", {}, 10000)}, target("/x/Song.mp3", {}, 12000), "fallback",
       {}, 1, {"duration"}, {}, "/m/Song.mp3"},
      {"duration past tolerance", "serato", {rec("/m/Song.mp3", {}, 10000)}, target("/x/Song.mp3", {}, 12001), "none",
       "corroboration_conflict", 1, {}, {"duration"}, {}},
      {"size agrees, duration not", "serato", {rec("/m/Song.mp3", 9, 1000)}, target("/x/Song.mp3", 9, 6000), "none",
       "corroboration_conflict", 1, {}, {"duration"}, {}},
      {"both disagree", "serato", {rec("/m/Song.mp3", 9, 1000)}, target("/x/Song.mp3", 8, 6000), "none",
       "corroboration_conflict", 1, {}, {"size", "duration"}, {}},
      {"both agree", "serato", {rec("/m/Song.mp3", 9, 1000)}, target("/x/Song.mp3", 9, 2999), "fallback", {}, 1,
       {"size", "duration"}, {}, "/m/Song.mp3"},
      {"zero size is none", "serato", {rec("/m/Song.mp3", 9)}, target("/x/Song.mp3", 0), "none", "uncorroborated", 1,
       {}, {}, {}},
      {"duration required", "serato", {rec("/m/Song.mp3", {}, 5000)}, target("/x/Song.mp3"), "none",
       "duration_required", 1, {}, {}, "/m/Song.mp3"},
      {"zero size then duration", "serato", {rec("/m/Song.mp3", 4, 5000)}, target("/x/Song.mp3", 0), "none",
       "duration_required", 1, {}, {}, "/m/Song.mp3"},
      {"target duration only", "serato", {rec("/m/Song.mp3")}, target("/x/Song.mp3", {}, 5000), "none",
       "uncorroborated", 1, {}, {}, {}},
      {"extreme durations", "serato", {rec("/m/Song.mp3", {}, INT64_MIN + 1)}, target("/x/Song.mp3", {}, INT64_MAX),
       "none", "corroboration_conflict", 1, {}, {"duration"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snap = build_connector_snapshot(c.brand, c.records, "darwin");
    const auto r = snap.lookup(c.target);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.candidate_count, c.candidates);
    EXPECT_EQ(r.corroborated_by, c.corroborated);
    EXPECT_EQ(r.conflicts, c.conflicts);
    EXPECT_EQ(r.record ? std::optional<std::string>(r.record->path) : std::nullopt, c.record_path);
    EXPECT_EQ(snap.performance().lookups, 1);
  }
}

TEST(LookupTest, CountersAddUpOverLookups) {
  auto snap = build_connector_snapshot(
      "serato", {rec("/m/a.mp3"), rec("/m/b.mp3", 3), rec("/m/X/c.mp3"), rec("/m/Y/c.mp3"), rec("/m/d.mp3", {}, 9000)},
      "darwin");
  snap.lookup(target("/m/a.mp3"));
  snap.lookup(target("/m/a.mp3"));
  snap.lookup(target("/z/b.mp3", 3));
  snap.lookup(target("/z/c.mp3"));
  snap.lookup(target("/z/d.mp3"));
  const auto& p = snap.performance();
  EXPECT_EQ(p.lookups, 5);
  EXPECT_EQ(p.match_exact, 2);
  EXPECT_EQ(p.match_fallback, 1);
  EXPECT_EQ(p.match_ambiguous, 1);
  EXPECT_EQ(p.match_unmatched, 1);
  EXPECT_EQ(p.lookup_record_iterations, 0);
}

TEST(LookupTest, ManyRecordsSharingOneFileName) {
  std::vector<ConnectorRecord> records;
  for (int i = 0; i < 3000; ++i) records.push_back(rec("/m/Album " + std::to_string(i) + "/01 - Intro.mp3"));
  // Two paths of one file (a repeated record of a directly built snapshot)
  // count once.
  auto snap = build_connector_snapshot("serato", records, "darwin");
  EXPECT_EQ(snap.lookup(target("/x/01 - Intro.mp3")).candidate_count, 3000);
  ConnectorSnapshot::BasenameIndex names;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(i % 20);
  names["intro.mp3"] = ids;
  std::vector<ConnectorRecord> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(rec("/m/" + std::to_string(i % 10) + "/Intro.mp3"));
  ConnectorSnapshot direct("serato", twenty, {}, names, "darwin");
  EXPECT_EQ(direct.lookup(target("/x/Intro.mp3")).candidate_count, 10);
}

TEST(SnapshotTest, ConstructionCopiesItsArguments) {
  ConnectorSnapshot::ExactIndex exact{{"/m/a.mp3", 0}};
  ConnectorSnapshot::BasenameIndex names{{"a.mp3", {0}}};
  std::vector<ConnectorRecord> records{rec("/m/a.mp3")};
  ConnectorSnapshot snap("serato", records, exact, names, "darwin");
  exact.clear();
  names["a.mp3"].push_back(5);
  records.clear();
  EXPECT_EQ(snap.lookup(target("/m/a.mp3")).kind, "exact");
  EXPECT_EQ(snap.lookup(target("/z/a.mp3")).reason, "uncorroborated");

  // An index naming a position that does not exist fails the lookup.
  ConnectorSnapshot broken("serato", {}, {{"/m/a.mp3", 3}}, {}, "darwin");
  EXPECT_THROW(broken.lookup(target("/m/a.mp3")), std::out_of_range);
  EXPECT_EQ(broken.performance().lookups, 0);
}

}  // namespace
}  // namespace deckbridge
