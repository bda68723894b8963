/*
 * Runs the danceability command against a fake engine made of shell lines and a real cache file. A
 * test sets the engine's output with answering and sends paths through call, which turns either a
 * result or an error into one string to compare. The number of engine runs shows whether a score
 * was measured or came from the cache, so it is checked beside the answers.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "engine_process/danceability_cache.hpp"
#include "engine_process/fake_engine_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using danceability_cache::DanceabilityError;
using nlohmann::json;

// The three files contain their own names, 5 bytes each, so that they exist and have a stamp to be
// cached under.
class Danceability : public fake_engine::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    engine_jobs::set_temp_base_for_tests(tmp.path());
    for (const char* n : {"a.mp3", "b.mp3", "c.mp3"}) {
      paths.push_back((tmp.path() / n).string());
      std::ofstream(paths.back()) << n;
    }
  }
  // Both settings are global to the process and would reach into the next test if they were left
  // in place.
  void TearDown() override {
    engine_jobs::set_temp_base_for_tests(std::nullopt);
    danceability_cache::set_inactivity_limit_for_tests(std::nullopt);
    EngineFixture::TearDown();
  }
  // The engine keeps its paths file and answers `lines`.
  void answering(const std::string& lines) {
    // $0 is the script itself, so its traces land beside it, and $3 is the paths file, after
    // "danceability" and "--paths-file". The copy is needed because the command removes the paths
    // file after the run.
    engine("echo run >> \"$0.runs\"; cp \"$3\" \"$0.paths\"; " + lines);
  }
  std::string sent() { return read(engine_location::engine_path_candidates(resources()).string() + ".paths"); }
  // The script appends one line per run, so the count goes on when answering sets a new output
  // within the same test.
  std::size_t runs() {
    const std::string r = read(engine_location::engine_path_candidates(resources()).string() + ".runs");
    return static_cast<std::size_t>(std::count(r.begin(), r.end(), '\n'));
  }
  std::string call(const std::vector<std::string>& p) {
    try {
      return danceability_cache::scores_json(danceability_cache::danceability_for_paths(app, p));
    } catch (const DanceabilityError& e) {
      return std::string("error: ") + e.what();
    }
  }
  // The single quotes carry the JSON through the shell unchanged, so the values must not contain
  // one themselves.
  std::string done(const json& values) {
    return "echo '" + json{{"event", "done"}, {"version", 1}, {"values", values}}.dump() + "'";
  }
  fs::path db() { return data() / "danceability_cache.db"; }
  std::vector<std::string> paths;
};

TEST_F(Danceability, CacheHitsMissesAndTheEngineRun) {
  // An empty request opens the cache, which creates its file, and returns before an engine run.
  EXPECT_EQ(call({}), "{}");
  EXPECT_TRUE(fs::exists(db()));
  const std::string progress = R"({"event":"progress","current":1,"total":4})";
  // One reply covers a score in range, a number above 10, a text, and a path that was not asked
  // for and must not show up in the answer.
  answering("echo '" + progress + "'; " +
            done({{paths[0], 7.25}, {paths[1], 11}, {paths[2], "x"}, {"/other", 5}}));
  const std::string missing = (tmp.path() / "gone.mp3").string();
  const std::string first = call({paths[0], paths[1], missing, paths[2], paths[0]});
  EXPECT_EQ(json::parse(first), json::parse("{\"" + paths[0] + "\":7.25,\"" + paths[1] + "\":null,\"" + missing +
                                            "\":null,\"" + paths[2] + "\":null}"));
  EXPECT_EQ(first.find(' '), std::string::npos);
  // The paths file held the misses in order, the duplicate too.
  EXPECT_EQ(json::parse(sent()), json({paths[0], paths[1], paths[2], paths[0]}));
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "danceability-progress");
  // The payload is the engine's line as a JSON string, not the object it describes.
  EXPECT_EQ(events[0].payload, json(progress));
  // Everything answered from the cache now, NULL scores included.
  EXPECT_EQ(json::parse(call({paths[0], paths[1], paths[2]})),
            json::parse("{\"" + paths[0] + "\":7.25,\"" + paths[1] + "\":null,\"" + paths[2] + "\":null}"));
  EXPECT_EQ(runs(), 1u);
  // A changed file is analysed again.
  std::ofstream(paths[1], std::ios::app) << "longer";
  // The append takes the file from 5 to 11 bytes, so the old row fails to match even if the
  // modification time stayed the same. The new score 10 is the upper bound and still counts.
  answering(done({{paths[1], 10}}));
  EXPECT_EQ(json::parse(call({paths[1]}))[paths[1]], 10.0);
  EXPECT_EQ(runs(), 2u);
}

TEST_F(Danceability, EnginesWithoutAQualifyingDoneLineFail) {
  const std::string good = done({{paths[0], 5}});
  const std::pair<std::string, std::string> cases[] = {
      {R"(echo '{"event":"done","version":1.0,"values":{}}')", "error: danceability_failed"},
      {R"(echo '{"event":"error","message":"--paths-file debe contener un JSON array de rutas"}')",
       "error: danceability_failed"},
      {"ulimit -c 0; kill -SEGV $$", "error: danceability_failed"},
      {"echo garbage; printf '{\"event\":\"done\"'", "error: danceability_failed"},
      {"exit 3", "error: danceability_failed"},
      {"exec sleep 30", "error: danceability_failed"},  // silent: ended by the watchdog
      {"printf '\\377\\n'; " + good, "error: danceability_failed"},  // not UTF-8 ends the output
      {good + "; exit 130", "{\"" + paths[0] + "\":5.0}"},  // the exit code decides nothing
  };
  // This keeps the silent case short, but the other engines must also produce output within it.
  danceability_cache::set_inactivity_limit_for_tests(std::chrono::seconds(2));
  for (const auto& [body, want] : cases) {
    answering(body);
    EXPECT_EQ(call({paths[0]}), want) << body;
    // The case that succeeds stores its score; with the cache left in place, the next call would
    // be answered without the engine.
    fs::remove(db());
  }
  // Of two done lines the last one counts.
  answering(done({{paths[0], 2}}) + "; " + done({{paths[0], 3}}));
  EXPECT_EQ(call({paths[0]}), "{\"" + paths[0] + "\":3.0}");
  fs::remove(engine_location::engine_path_candidates(resources()));
  // paths[1] has no cached row, so the request has to reach the missing program.
  EXPECT_EQ(call({paths[1]}), "error: spawn_failed");
}

TEST_F(Danceability, OnlyADamagedFileIsMovedAside) {
  // A row of another version is a miss and is replaced by version 1.
  ASSERT_EQ(danceability_cache::danceability_cache_path(app), db());
  {
    auto conn = danceability_cache::open_danceability_cache(db().string());
    struct stat st{};
    ::stat(paths[0].c_str(), &st);
    // Stored under the stamp the lookup will compute, so that the version changed below is the one
    // thing that differs.
    danceability_cache::store_danceability_value(conn, paths[0], static_cast<std::uint64_t>(st.st_size),
                                                 static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                                                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000,
                                                 4.0);
    conn.exec("UPDATE track_danceability SET version = 2");
  }
  answering(done({{paths[0], 6}}));
  EXPECT_EQ(call({paths[0]}), "{\"" + paths[0] + "\":6.0}");
  // A database locked by another writer is left alone, its scores kept.
  {
    sqlite_db::Connection holder(db().string(), 100);
    holder.exec("BEGIN EXCLUSIVE");
    // The open waits up to kBusyTimeoutMs (5000 ms) for the lock and then gives up.
    EXPECT_THROW(danceability_cache::open_danceability_cache(db().string()), sqlite_db::DbError);
    holder.exec("ROLLBACK");
  }
  EXPECT_EQ(call({paths[0]}), "{\"" + paths[0] + "\":6.0}");
  EXPECT_EQ(runs(), 1u);
  // A file that is not a database is moved aside and the cache starts empty.
  std::ofstream(db(), std::ios::trunc) << std::string(4096, 'x');
  // 4096 bytes of x carry no SQLite header, so SQLite reports that the file is not a database.
  answering(done({{paths[0], 8}}));
  EXPECT_EQ(call({paths[0]}), "{\"" + paths[0] + "\":8.0}");
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("danceability_cache.db.broken-")) ++aside;
  EXPECT_EQ(aside, 1u);
  // A cache that cannot be opened (a link at its name): the scores are
  // measured and answered all the same, and nothing is kept or moved.
  fs::remove(db());
  const fs::path notes = tmp.path() / "notes.txt";
  std::ofstream(notes) << "the DJ's";
  fs::create_symlink(notes, db());
  answering(done({{paths[0], 9}}));
  EXPECT_EQ(call({paths[0]}), "{\"" + paths[0] + "\":9.0}");
  EXPECT_EQ(call({paths[0]}), "{\"" + paths[0] + "\":9.0}");
  // One run for the other version, one for the damaged file and two for the link, where the second
  // call finds nothing kept.
  EXPECT_EQ(runs(), 4u);
  EXPECT_TRUE(fs::is_symlink(db()));
  // Opening the cache must not write through the link into its target.
  EXPECT_EQ(read(notes.string()), "the DJ's");
}

}  // namespace
