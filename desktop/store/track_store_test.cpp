/*
 * Runs store_track_result against real SQLite files in a temporary directory and reads the rows
 * back with SQL. The fixture builds a complete engine line that tests alter and pass on, then they
 * check the analysis cache, the danceability cache and the collected summaries. The batch test
 * looks through a second connection, which sees only committed rows. The crash test forks a writer
 * that kills itself inside a track, then judges what a fresh open finds on disk.
 */
#include "store/track_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_process/danceability_cache.hpp"
#include "store/analysis_cache.hpp"
#include "store/field_values.hpp"
#include "store/store_test_support.hpp"

namespace {

using nlohmann::json;
using track_store::AudioIdentity;

// Members of `extra` are merged last, so a key shared with the basic four wins. The int parameter
// keeps the version a JSON integer, which the contract requires.
json resolved(json value, int version, const char* source, json extra = json::object()) {
  json e{{"state", "resolved"}, {"value", value}, {"version", version}, {"source", source}};
  e.update(extra);
  return e;
}

class TrackStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (tmp_ / "song.mp3").string();
    store_test::write_file(path_, "audio");
    // The size matches the five bytes of "audio". The time ends in 999999999 nanoseconds, so a
    // conversion that rounds would show: truncated to milliseconds it is 1700000000999, rounded
    // 1700000001000.
    inventory_[path_] = AudioIdentity{path_, 5, 1700000000999999999LL};
    db_.emplace(analysis_cache::open_analysis_cache([this] { return tmp_.path(); }));
    dance_.emplace(danceability_cache::open_danceability_cache((tmp_ / "danceability_cache.db").string()));
  }

  json track(json fields) const {
    return {{"path", path_}, {"bpm", 124}, {"camelot", "8A"}, {"bpm_source", "audio"}, {"energy", 6},
            {"dance_ver", 1}, {"danceability", 7}, {"fields", fields}};
  }
  // Only bpm carries an origin and a confidence, only key a display text, and energy has neither,
  // so absent optional members are covered too.
  json all_fields() const {
    return {{"bpm", resolved(124.0, 7, "audio", {{"origin", {{"kind", "audio"}}}, {"confidence", 0.9}})},
            {"key", resolved("8A", 6, "audio", {{"display", "Am"}})},
            {"energy", resolved(6, 6, "rekordbox")}};
  }
  // Passes no batch, so the track's own transaction has ended when this returns.
  void store(const json& line, std::string_view policy = "bpm=audio;key=audio;energy=audio") {
    track_store::StoreContext ctx{line, inventory_, &*dance_, true, policy, &*db_, finished_};
    track_store::store_track_result(ctx);
  }
  // Meant for aggregates: count(*) without GROUP BY yields a row even from an empty table, so the
  // result of step needs no check.
  std::int64_t count(const std::string& sql) {
    sqlite_db::Statement st(*db_, sql);
    st.step();
    return st.column_int(0);
  }
  // A missing row and an SQL NULL both read as "NULL"; a test expecting that text must prove
  // elsewhere that the row exists, as the count of 3 does for the energy origin.
  std::string text(const std::string& sql) {
    sqlite_db::Statement st(*db_, sql);
    if (!st.step() || st.is_null(0)) return "NULL";
    return st.column_text(0);
  }

  // Declared before the connections and so destroyed after them, as members go in reverse order.
  store_test::TempDir tmp_;
  std::string path_;
  track_store::Inventory inventory_;
  std::optional<sqlite_db::Connection> db_;
  std::optional<sqlite_db::Connection> dance_;
  std::vector<track_summary::TrackSummary> finished_;
};

TEST_F(TrackStore, CompleteProgressLineWritesFieldsAndSummary) {
  store({{"event", "heartbeat"}});
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis_fields"), 0);
  const json line{{"event", "progress"}, {"track", track(all_fields())}};
  store(line);
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis_fields WHERE analyzer_version='v8' AND trust_tags=1"
                  " AND mtime_ns=1700000000999999999 AND size=5"),
            3);
  // Optional members the engine left out are stored as explicit nulls, with keys in alphabetical
  // order. The origin is not among them, as it has a column of its own.
  EXPECT_EQ(text("SELECT value_json FROM track_analysis_fields WHERE field='bpm'"),
            R"({"alternate":null,"categorical":null,"confidence":0.9,"first_beat":null,"rhythm":null,)"
            R"("tempo_change":null,"value":124.0})");
  EXPECT_EQ(text("SELECT value_json FROM track_analysis_fields WHERE field='key'"),
            R"({"alternate":null,"camelot":"8A","confidence":null,"display":"Am"})");
  EXPECT_EQ(text("SELECT origin_json FROM track_analysis_fields WHERE field='bpm'"), R"({"kind":"audio"})");
  EXPECT_EQ(text("SELECT origin_json FROM track_analysis_fields WHERE field='energy'"), "NULL");
  EXPECT_EQ(text("SELECT source FROM track_analysis_fields WHERE field='energy'"), "rekordbox");
  for (const char* f : {"bpm", "key", "energy"}) {
    EXPECT_TRUE(field_values::stored_value_is_valid(
        f, text(std::string("SELECT value_json FROM track_analysis_fields WHERE field='") + f + "'")))
        << f;
  }
  EXPECT_EQ(text("SELECT source_policy || '|' || analyzer_version || '|' || bpm_ver || '|' || energy_ver"
                 " FROM track_analysis"),
            "bpm=audio;key=audio;energy=audio|v8|7|6");
  ASSERT_EQ(finished_.size(), 1u);
  EXPECT_EQ(finished_[0].source_policy, "bpm=audio;key=audio;energy=audio");
  // Danceability goes to its own cache with the time in milliseconds.
  sqlite_db::Statement d(*dance_, "SELECT size, mtime_ms, version, value FROM track_danceability");
  ASSERT_TRUE(d.step());
  EXPECT_EQ(d.column_int(0), 5);
  EXPECT_EQ(d.column_int(1), 1700000000999LL);
  EXPECT_EQ(d.column_int(2), 1);
  EXPECT_EQ(d.column_double(3), 7.0);

  // The same line again replaces its rows, so the counts stay at 3 and 1, but its summary is
  // delivered a second time.
  store(line);
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis_fields"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis"), 1);
  EXPECT_EQ(finished_.size(), 2u);
}

TEST_F(TrackStore, UnresolvedFieldIsDeletedAndSummarySkipped) {
  store({{"event", "progress"}, {"track", track(all_fields())}});
  auto fields = all_fields();
  // A hole removes the row an earlier store left for the field, so only bpm and energy remain of
  // the three.
  fields["key"] = {{"state", "hole"}};
  finished_.clear();
  // Clears the summary row of the first store; otherwise the count below could not show that the
  // second one wrote none.
  db_->exec("DELETE FROM track_analysis");
  store({{"event", "progress"}, {"track", track(fields)}});
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis_fields WHERE field='key'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis_fields"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis"), 0);
  EXPECT_TRUE(finished_.empty());
  // Another event with a complete track writes field rows only.
  store({{"event", "cached"}, {"track", track(all_fields())}});
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis_fields"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis"), 0);
  EXPECT_TRUE(finished_.empty());
}

TEST_F(TrackStore, ContractViolationsStoreNothing) {
  auto bad_version = all_fields();
  // Equal in value to the valid 7, but a JSON float: the type is checked, not just the number.
  bad_version["bpm"]["version"] = 7.0;
  auto no_source = all_fields();
  no_source["energy"].erase("source");
  auto no_value = all_fields();
  no_value["key"].erase("value");
  auto missing_energy = all_fields();
  missing_energy.erase("energy");
  json other_path = track(all_fields());
  other_path["path"] = "/not/in/inventory.mp3";
  json no_fields = track(all_fields());
  no_fields.erase("fields");
  const json tracks[] = {track(bad_version), track(no_source), track(no_value), track(missing_energy),
                         other_path, no_fields, json::object(), json{{"path", 3}}};
  for (const auto& t : tracks) {
    // EXPECT_THROW checks only the type, so the inner handler compares the text and rethrows for
    // the macro to see.
    EXPECT_THROW(
        {
          try {
            store({{"event", "progress"}, {"track", t}});
          } catch (const track_store::StoreError& e) {
            EXPECT_STREQ(e.what(), "prepared_contract_invalid");
            throw;
          }
        },
        track_store::StoreError)
        << t.dump();
  }
  // Valid fields beside a broken one must leave no row either: a track without an energy source
  // does not keep its good bpm and key.
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis_fields"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis"), 0);
  EXPECT_TRUE(finished_.empty());
  // Only the track that reached its fields stored its danceability first.
  sqlite_db::Statement d(*dance_, "SELECT count(*) FROM track_danceability");
  d.step();
  EXPECT_EQ(d.column_int(0), 1);
}

TEST_F(TrackStore, NegativeVersionAndPolicySources) {
  auto fields = all_fields();
  fields["bpm"]["version"] = -1;
  // bpm names a source, key names an empty one and energy is not named. An empty source stays
  // empty; only the absent field falls back to "audio".
  store({{"event", "progress"}, {"track", track(fields)}}, "bpm=rekordbox;key=");
  EXPECT_EQ(text("SELECT field_version FROM track_analysis_fields WHERE field='bpm'"), "-1");
  EXPECT_EQ(text("SELECT policy_source FROM track_analysis_fields WHERE field='bpm'"), "rekordbox");
  EXPECT_EQ(text("SELECT policy_source FROM track_analysis_fields WHERE field='key'"), "");
  EXPECT_EQ(text("SELECT policy_source FROM track_analysis_fields WHERE field='energy'"), "audio");
  // Names must match whole: "bpm" is a prefix of "bpmx" and comes first, so a looser match would
  // return "a".
  EXPECT_EQ(track_store::policy_source("bpm=a;bpmx=b", "bpmx"), "b");
}

TEST_F(TrackStore, DanceabilityAcceptance) {
  struct Case {
    json ver, value;
    bool stored;
  };
  // Values count from 1 to 10, both ends included, and must be numbers; the version must be the
  // integer 1, so 2 and 1.0 are refused.
  const Case cases[] = {{1, 10, true}, {1, 1, true}, {1, 10.5, false}, {1, 0.99, false}, {1, "7", false}, {2, 7, false}, {1.0, 7, false}};
  for (const auto& c : cases) {
    // Keeps a row accepted in one case from counting for the next.
    dance_->exec("DELETE FROM track_danceability");
    json t = track(all_fields());
    t["dance_ver"] = c.ver;
    t["danceability"] = c.value;
    // A refused danceability is no contract violation: the call returns normally, and an exception
    // here would fail the test.
    store({{"event", "progress"}, {"track", t}});
    sqlite_db::Statement d(*dance_, "SELECT count(*) FROM track_danceability");
    d.step();
    EXPECT_EQ(d.column_int(0) == 1, c.stored) << c.ver.dump() << " " << c.value.dump();
  }
}

TEST_F(TrackStore, LockedDatabaseLeavesNoPartOfTheTrackYetDeliversIt) {
  sqlite_db::Connection holder((tmp_ / "analysis_cache.db").string(), 0);
  // Holds the write lock, so the store below cannot begin writing and gives up once its busy
  // timeout runs out.
  holder.exec("BEGIN EXCLUSIVE");
  sqlite3_busy_timeout(db_->handle(), 50);  // keep the test short; the product waits 5 s
  EXPECT_THROW(store({{"event", "progress"}, {"track", track(all_fields())}}), sqlite_db::DbError);
  holder.exec("COMMIT");
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis_fields"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis"), 0);
  // The track the cache could not keep is delivered all the same.
  EXPECT_EQ(finished_.size(), 1u);
}

// A run's batch: tracks share one commit, yet each goes in whole or not at
// all; another connection sees nothing before the commit and every whole
// track after it.
TEST_F(TrackStore, BatchedTracksAreWholeAndVisibleOnlyOnceCommitted) {
  // Gives each track its own path, file and inventory entry; under a shared path later tracks
  // would replace earlier rows and the totals would not add up.
  auto add = [&](const std::string& name) {
    const std::string p = (tmp_ / name).string();
    store_test::write_file(p, "audio");
    inventory_[p] = AudioIdentity{p, 5, 1700000000999999999LL};
    json t = track(all_fields());
    t["path"] = p;
    return json{{"event", "progress"}, {"track", t}};
  };
  // The summary row of one track is refused after its field rows went in.
  db_->exec("CREATE TRIGGER refuse BEFORE INSERT ON track_analysis WHEN NEW.path LIKE '%bad.mp3'"
            " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  sqlite_db::Connection other((tmp_ / "analysis_cache.db").string(), 1000);
  // Prepares a fresh statement per call and drops it on return; one left open mid-read would keep
  // its old snapshot and miss later commits.
  auto seen = [&](const std::string& sql) {
    sqlite_db::Statement st(other, sql);
    st.step();
    return st.column_int(0);
  };
  {
    track_store::WriteBatch batch(*db_);
    auto store_in_batch = [&](const json& line) {
      track_store::StoreContext ctx{line, inventory_, nullptr, true, "bpm=audio;key=audio;energy=audio",
                                    &*db_, finished_, &batch};
      track_store::store_track_result(ctx);
    };
    store_in_batch(add("a.mp3"));
    store_in_batch(add("b.mp3"));
    // Only this track's savepoint is undone: a and b stay in the open transaction, and c then
    // joins them.
    EXPECT_THROW(store_in_batch(add("bad.mp3")), sqlite_db::DbError);
    store_in_batch(add("c.mp3"));
    EXPECT_EQ(seen("SELECT count(*) FROM track_analysis_fields"), 0);
    batch.commit();
    EXPECT_EQ(seen("SELECT count(*) FROM track_analysis_fields"), 9);
    store_in_batch(add("d.mp3"));
    // d began a new transaction after the commit, so the other connection still counts just a, b
    // and c.
    EXPECT_EQ(seen("SELECT count(*) FROM track_analysis"), 3);
  }  // the end of the batch commits what is open
  EXPECT_EQ(seen("SELECT count(*) FROM track_analysis"), 4);
  EXPECT_EQ(seen("SELECT count(*) FROM track_analysis_fields"), 12);
  // The trigger refused the summary after the field rows were written, so this shows that the
  // savepoint took those back.
  EXPECT_EQ(seen("SELECT count(*) FROM track_analysis_fields WHERE path LIKE '%bad.mp3'"), 0);
  EXPECT_EQ(finished_.size(), 5u);  // the refused track is delivered, not kept
}

TEST_F(TrackStore, NoDatabaseStillCollectsTheSummary) {
  const json line{{"event", "progress"}, {"track", track(all_fields())}};
  track_store::StoreContext ctx{line, inventory_, nullptr, false, "", nullptr, finished_};
  track_store::store_track_result(ctx);
  EXPECT_EQ(finished_.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM track_analysis_fields"), 0);
}

// A writer killed in the middle of a track's transaction: the next open
// drops the unfinished part of the log and holds only whole tracks. A run's
// batch keeps exactly the tracks of its last commit.
void kill_mid_track(bool batched) {
  SCOPED_TRACE(batched ? "batched" : "a commit per track");
  store_test::TempDir tmp;
  constexpr int kTracks = 5;                 // stored before the one the writer dies in
  constexpr int kCommittedInBatch = 3;       // the batch's last commit came before track 3
  // The writer dies in t5. With a commit per track, t0 to t4 survive, which makes 5; the batch
  // last committed before t3, so t0 to t2 survive and the finished t3 and t4 are lost.
  const int whole = batched ? kCommittedInBatch : kTracks;
  track_store::Inventory inventory;
  for (int i = 0; i <= kTracks; ++i) {
    const std::string p = (tmp / ("t" + std::to_string(i) + ".mp3")).string();
    store_test::write_file(p, "x");
    inventory[p] = AudioIdentity{p, 1, 1000};
  }
  // The parent opens the database only after the child is gone: an SQLite connection must not be
  // carried across a fork.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = analysis_cache::open_analysis_cache([&] { return tmp.path(); });
    std::optional<track_store::WriteBatch> batch;
    if (batched) batch.emplace(db);
    std::vector<track_summary::TrackSummary> finished;
    for (int i = 0; i <= kTracks; ++i) {
      const std::string p = (tmp / ("t" + std::to_string(i) + ".mp3")).string();
      if (batch && i == kCommittedInBatch) batch->commit();
      if (i == kTracks) {
        // Die part-way through this track's statements, after some rows were written.
        static int calls = 0;
        // An interval of 1 calls the handler at every virtual machine instruction, so the kill
        // lands while a statement runs. SIGKILL cannot be caught, so no rollback or destructor
        // follows. The counter is static because the callback is a plain function pointer without
        // captures; each child counts from 0 in its own copy.
        sqlite3_progress_handler(
            db.handle(), 1,
            [](void*) -> int {
              if (++calls == 60) raise(SIGKILL);
              return 0;
            },
            nullptr);
      }
      const json line{{"event", "progress"},
                      {"track",
                       {{"path", p},
                        {"bpm", 120},
                        {"fields",
                         {{"bpm", resolved(120.0, 7, "audio")},
                          {"key", resolved("8A", 6, "audio")},
                          {"energy", resolved(5, 6, "audio")}}}}}};
      track_store::StoreContext ctx{line, inventory, nullptr, false, "", &db, finished, batch ? &*batch : nullptr};
      track_store::store_track_result(ctx);
    }
    // Reached only if the kill never came, which the parent reports as a failure. _exit skips
    // destructors and exit handlers, so the child does not tear down what it shares with the
    // parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer must die mid-transaction";
  // Closing the last connection normally removes this file, so its presence shows that the next
  // open has a log to recover.
  EXPECT_TRUE(std::filesystem::exists(tmp / "analysis_cache.db-wal")) << "the writer kept a write-ahead log";

  auto db = analysis_cache::open_analysis_cache([&] { return tmp.path(); });
  sqlite_db::Statement mode(db, "PRAGMA journal_mode");
  mode.step();
  EXPECT_EQ(mode.column_text(0), "wal");
  sqlite_db::Statement check(db, "PRAGMA integrity_check");
  check.step();
  EXPECT_EQ(check.column_text(0), "ok");
  sqlite_db::Statement per_path(db,
                                "SELECT f.path, count(*), (SELECT count(*) FROM track_analysis t WHERE t.path=f.path)"
                                " FROM track_analysis_fields f GROUP BY f.path ORDER BY f.path");
  int paths = 0;
  while (per_path.step()) {
    EXPECT_EQ(per_path.column_int(1), 3) << per_path.column_text(0);
    EXPECT_EQ(per_path.column_int(2), 1) << per_path.column_text(0);
    // With single digits the paths sort in storing order, so matching the running index proves
    // that the survivors are the first tracks, without a gap.
    EXPECT_EQ(per_path.column_text(0), (tmp / ("t" + std::to_string(paths) + ".mp3")).string());
    ++paths;
  }
  EXPECT_EQ(paths, whole);
  // The loop starts from field rows and would miss a summary that has none; this count catches it.
  sqlite_db::Statement summaries(db, "SELECT count(*) FROM track_analysis");
  summaries.step();
  EXPECT_EQ(summaries.column_int(0), whole);
}

TEST(TrackStoreCrash, KilledMidTransactionKeepsOnlyWholeTracks) {
  // A failed ASSERT leaves only the helper, so the batched run still takes place.
  kill_mid_track(false);
  kill_mid_track(true);
}

}  // namespace
