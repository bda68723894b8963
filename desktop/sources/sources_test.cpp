/*
 * Tests the manifest checks and the connector jobs, from single functions up to whole commands.
 * The manifest test applies one edit at a time to a valid document and compares the verdict. The
 * fallback test replaces the patch hooks and uses jobs with fixed outcomes, so no process starts.
 * The command tests write a shell script in place of the engine, run the command, and then look at
 * the reply, the error code and the files the script left in a temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "analysis/analysis_hooks.hpp"
#include "analysis/analysis_test_support.hpp"
#include "analysis/engine_link.hpp"
#include "core/json_input.hpp"
#include "shell/headless_app.hpp"
#include "shell/service_hooks.hpp"
#include "sources/connector_jobs.hpp"
#include "sources/manifest_checks.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace analysis_test;

// Goes through text and the real parser, so numbers arrive in the form a parsed manifest gives
// them. An edit that made the parser throw would fail the test instead of counting as a refusal.
prepared_manifest::PreparedManifest parsed(const Json& doc) { return prepared_manifest::parse_prepared_manifest(doc.dump()); }

TEST(ManifestChecks, EveryRuleRefusesItsFault) {
  // The unedited manifest must pass, otherwise the refusals below would prove nothing about their
  // edits.
  ASSERT_TRUE(manifest_checks::is_valid_prepared_manifest(parsed(valid_manifest())));
  using Edit = std::function<void(Json&)>;
  // The explicit Json& return type matters: plain auto would return a copy, and an edit through it
  // would leave the document unchanged.
  auto bpm = [](Json& m) -> Json& { return m["tracks"][0]["fields"]["bpm"]; };
  auto status = [](Json& m) -> Json& { return m["connectors"]["serato"]["status"]; };
  // Several rows sit on either side of a limit: a request key of 256 bytes passes and 257 fails, a
  // bpm of 300 passes and 300.5 fails, revision 7 passes and 6 fails. The accepted rows guard
  // against rules that are too strict, the refused ones against rules that are too loose. When
  // adding a limit, add a row for each side.
  const struct {
    const char* name;
    // Changes the document in place, before it is parsed.
    Edit edit;
    bool valid;
  } rows[] = {
      {"upper-case session", [](Json& m) { m["session_id"] = "0123456789ABCDEF0123456789ABCDEF"; }, false},
      {"31-char session", [](Json& m) { m["session_id"] = std::string(31, 'a'); }, false},
      {"categorical rev 6", [](Json& m) { m["audio_engine"] = "categorical"; m["runtime_revision"] = 6; }, false},
      {"categorical rev 7", [](Json& m) { m["audio_engine"] = "categorical"; m["runtime_revision"] = 7; }, true},
      {"auto with rev", [](Json& m) { m["runtime_revision"] = 7; }, false},
      {"no engine with rev", [](Json& m) { m.erase("audio_engine"); m["runtime_revision"] = 7; }, false},
      {"engine null rev null", [](Json& m) { m["audio_engine"] = nullptr; m["runtime_revision"] = nullptr; }, true},
      {"key 257", [](Json& m) { m["request_key"] = std::string(257, 'k'); }, false},
      {"key 256", [](Json& m) { m["request_key"] = std::string(256, 'k'); }, true},
      {"long path", [](Json& m) { m["inventory"][0]["path"] = std::string(32769, 'p'); }, false},
      {"empty path", [](Json& m) { m["inventory"][0]["path"] = ""; }, false},
      {"status of other brand", [&](Json& m) { status(m)["brand"] = "rekordbox"; }, false},
      {"mixedinkey connector", [](Json& m) { m["connectors"]["mixedinkey"] = m["connectors"]["serato"]; }, false},
      {"energy capability", [&](Json& m) { status(m)["capabilities"] = {{"energy", true}}; }, false},
      {"bpm_alt capability", [&](Json& m) { status(m)["capabilities"] = {{"energy", false}, {"bpm_alt", true}}; }, true},
      {"fifth capability", [&](Json& m) { status(m)["capabilities"]["tempo"] = true; }, false},
      {"unknown state", [&](Json& m) { status(m)["state"] = "busy"; }, false},
      {"unknown code", [&](Json& m) { status(m)["code"] = "oops"; }, false},
      {"bad version", [&](Json& m) { status(m)["software_version"] = "6.x"; }, false},
      {"fourth field", [](Json& m) { m["tracks"][0]["fields"]["mood"] = m["tracks"][0]["fields"]["bpm"]; }, false},
      {"no energy", [](Json& m) { m["tracks"][0]["fields"].erase("energy"); }, false},
      {"bpm 19.5", [&](Json& m) { bpm(m)["value"] = 19.5; }, false},
      {"bpm 300.5", [&](Json& m) { bpm(m)["value"] = 300.5; }, false},
      {"bpm 300", [&](Json& m) { bpm(m)["value"] = 300; }, true},
      {"key 13A", [](Json& m) { m["tracks"][0]["fields"]["key"] = {{"state", "resolved"}, {"value", "13A"}, {"source", "audio"}, {"version", 6}}; }, false},
      {"key 12b", [](Json& m) { m["tracks"][0]["fields"]["key"] = {{"state", "resolved"}, {"value", "12b"}, {"source", "audio"}, {"version", 6}}; }, true},
      {"version 0", [&](Json& m) { bpm(m)["version"] = 0; }, false},
      {"version 1.0", [&](Json& m) { bpm(m)["version"] = 1.0; }, false},
      {"tempo change on key", [](Json& m) { m["tracks"][0]["fields"]["key"] = {{"state", "resolved"}, {"value", "1A"}, {"source", "audio"}, {"version", 6}, {"tempo_change", {120, 121}}}; }, false},
      {"tempo change on audio bpm", [&](Json& m) { bpm(m)["tempo_change"] = {120, 121}; }, true},
      {"rhythm from rekordbox", [&](Json& m) { bpm(m)["source"] = "rekordbox"; bpm(m)["rhythm"] = {{"x", 1}}; }, false},
      {"hole mixedinkey spelled", [](Json& m) { m["tracks"][0]["fields"]["key"]["selected_source"] = " Mixed_In-Key "; }, true},
      {"hole traktor", [](Json& m) { m["tracks"][0]["fields"]["key"]["selected_source"] = "traktor"; }, false},
      {"hole as candidate", [](Json& m) { m["tracks"][0]["fallback_candidates"] = {{"key", m["tracks"][0]["fields"]["key"]}}; }, false},
      {"connector origin policy 2", [&](Json& m) { bpm(m)["origin"] = {{"kind", "connector"}, {"brand", "serato"}, {"store_id", "s"}, {"catalog_revision", "r"}, {"match_policy", 2}}; }, false},
      {"connector origin no revision", [&](Json& m) { bpm(m)["origin"] = {{"kind", "connector"}, {"brand", "serato"}, {"store_id", "s"}, {"match_policy", 1}}; }, false},
      {"audio origin", [&](Json& m) { bpm(m)["origin"] = {{"kind", "audio"}}; }, true},
      {"metrics empty", [](Json& m) { m["metrics"] = Json::object(); }, false},
      {"negative pcmgates", [](Json& m) { m["metrics"]["pcmgates"] = -1; }, false},
      {"match kind", [](Json& m) { m["tracks"][0]["matches"] = {{"serato", {{"kind", "maybe"}}}}; }, false},
  };
  for (const auto& row : rows) {
    // Puts the row's name into a failure message, since the expectation is the same line for each
    // row.
    SCOPED_TRACE(row.name);
    // A fresh document for each row keeps one edit from affecting the next.
    Json m = valid_manifest();
    row.edit(m);
    EXPECT_EQ(manifest_checks::is_valid_prepared_manifest(parsed(m)), row.valid);
  }
  // 100,001 tracks are refused before any track is looked at.
  prepared_manifest::PreparedManifest big = parsed(valid_manifest());
  // The list is replaced in the parsed struct, so no text with that many entries has to be written
  // and read.
  big.tracks = Json::array();
  for (int i = 0; i < 100001; ++i) big.tracks.push_back(nullptr);
  EXPECT_FALSE(manifest_checks::is_valid_prepared_manifest(big));
}

TEST(ConnectorJobs, EngineLinesAndReasons) {
  using connector_jobs::read_engine_json_lines;
  // The "\r" before the second newline is removed, and the final newline does not count as a third
  // line.
  EXPECT_EQ(read_engine_json_lines("{\"a\":1}\n[2]\r\n")->size(), 2u);
  // No output is a valid empty list; callers notice the lack of records by their count.
  EXPECT_EQ(read_engine_json_lines("")->size(), 0u);
  // Blanks around a value are fine, as long as the line holds a value.
  EXPECT_EQ(read_engine_json_lines(" 3 \n")->size(), 1u);
  // The empty line in the middle voids the whole output, including the two good objects.
  EXPECT_FALSE(read_engine_json_lines("{}\n\n{}\n"));
  // Text after a complete value makes the line invalid.
  EXPECT_FALSE(read_engine_json_lines("{} x\n"));
  // A name that is not UTF-8, as the engine writes it (one escape a byte):
  // read back to its bytes; nothing else in the output is refused for it.
  const auto odd = read_engine_json_lines("{\"name\":\"Warm\\udce9up\"}\n{\"t\":[\"/m/Canci\\udcf3n.mp3\"]}\n");
  // An assertion, because the lines below dereference the result.
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)[0]["name"], "Warm\xe9up");
  EXPECT_EQ((*odd)[1]["t"][0], "/m/Canci\xf3n.mp3");
  EXPECT_EQ(connector_jobs::patch_failure_reason("spawn_failed"), "spawn_failed");
  // The playlist command's own failure code is not among the listed reasons and falls back to the
  // general one.
  EXPECT_EQ(connector_jobs::patch_failure_reason("dj_playlists_failed"), "probe_failed");
}

TEST(ConnectorJobs, PatchFallbackRules) {
  headless_app::HeadlessApp app;
  // Declared ahead of the hooks that hold a reference to it, so it is destroyed after them.
  std::vector<std::string> marked;
  analysis_hooks::ScopedHooks hooks([&](analysis_hooks::Hooks& h) {
    // The folder need not exist: the jobs below only look at whether a folder was passed.
    h.active_patch = [](app_handle::AppHandle&) { return analysis_hooks::ActivePatch{"p1", "/patches/p1", 3}; };
    // Records the reason instead of marking anything, so a row can check both whether the patch
    // was blamed and why.
    h.mark_patch_bad = [&](app_handle::AppHandle&, const analysis_hooks::ActivePatch&, const std::string& r) {
      marked.push_back(r);
    };
  });
  // Holds just the two members that brand_error_flags reads.
  auto rec = [](const char* brand, const char* state) { return Json{{"brand", brand}, {"state", state}}; };
  using O = connector_jobs::Outcome;
  // Builds a job whose outcome depends only on whether it got a patch folder. The outcomes are
  // captured by copy, so the job does not depend on the arguments staying alive.
  auto job = [&](O patched, O plain) {
    return [=](const std::optional<fs::path>& dir) { return dir ? patched : plain; };
  };
  const std::vector<Json> ok = {rec("serato", "ready")}, broken = {rec("serato", "error")};
  const struct {
    const char* name;
    // The two runs' outcomes and the one that must be returned. In "both fail" the codes differ,
    // which shows that the plain run's code wins; in "patched fine" the plain outcome is broken,
    // so using it by mistake would be seen.
    O patched, plain, want;
    // Empty when the patch must not be blamed, as when both runs are broken or the plain run
    // fails.
    std::vector<std::string> marks;
  } rows[] = {
      {"patched fails, plain ok", std::string("spawn_failed"), ok, ok, {"spawn_failed"}},
      {"both fail", std::string("spawn_failed"), std::string("connector_status_failed"), std::string("connector_status_failed"), {}},
      {"patched broken, plain ready", broken, ok, ok, {"connector_error"}},
      {"both broken", broken, broken, broken, {}},
      {"patched broken, plain fails", broken, std::string("x"), broken, {}},
      {"patched fine", ok, broken, ok, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The hook adds to one shared list, so it is emptied before each row.
    marked.clear();
    const O got = connector_jobs::run_with_patch_fallback(app, job(row.patched, row.plain));
    EXPECT_EQ(got, row.want);
    EXPECT_EQ(marked, row.marks);
  }
}

// The connector jobs against a stand-in engine that records its request and
// answers from a script.
class ConnectorCommands : public ::testing::Test {
 protected:
  // The members below build their paths from this folder, so it must be declared first; it is also
  // destroyed last, after the app and the hooks.
  audio_fixtures::TempDir dir;
  headless_app::HeadlessApp app{dir.path() / "data"};
  fs::path engine = dir.path() / "engine";
  // Hands out the same path each time, so a test can change the engine's behaviour by rewriting
  // the script, without setting the hook again.
  service_hooks::ScopedHooks hooks{[this](service_hooks::Hooks& h) {
    h.locate_engine_program = [this](app_handle::AppHandle&) { return engine; };
  }};
  void script(const std::string& body) { audio_fixtures::write_script(engine, body); }
  // Turns a thrown error into its text for comparison; "ok" means that nothing was thrown.
  std::string code_of(const std::function<void()>& f) {
    try {
      f();
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

TEST_F(ConnectorCommands, ProbeWritesAPrivateRequestAndCountsRecords) {
  // The stand-in copies its request file aside, checks its permissions and
  // answers one line per brand in the request.
  script("cp \"$3\" " + (dir.path() / "seen.json").string() + "\necho \"$3\" > " + (dir.path() / "path").string() + "\nstat -c %a \"$3\" > " +
         (dir.path() / "mode").string() + "\nstat -c %a \"$(dirname \"$3\")\" >> " + (dir.path() / "mode").string() +
         "\necho '{\"event\":\"log\"}'\necho '{\"event\":\"connector_status\",\"status\":{\"brand\":\"virtualdj\",\"state\":\"ready\"}}'\n"
         "echo '{\"event\":\"connector_status\",\"status\":{\"brand\":\"virtualdj\",\"state\":\"empty\"}}'\n");
  // Both spellings become "virtualdj" and the duplicate is kept, so the script's two status
  // records match the count; its log line is skipped. "paths" comes without "folder" and must have
  // no effect.
  const std::string reply =
      connector_jobs::probe_dj_connectors(app, {{"brands", {"virtualDj", "virtualdj"}}, {"recursive", false}, {"paths", {"/x.mp3"}}});
  EXPECT_EQ(Json::parse(reply).size(), 2u);
  // Compares the exact text, which fixes the sorted keys, the missing blanks, the canonical brands
  // and the empty file list.
  EXPECT_EQ(read_text(dir.path() / "seen.json"),
            "{\"brands\":[\"virtualdj\",\"virtualdj\"],\"file_paths\":[],\"schema\":\"zelto.connector-status-request@1\"}");
  // The first line is the mode of the request file, the second that of its folder: the owner alone
  // has access.
  EXPECT_EQ(read_text(dir.path() / "mode"), "600\n700\n");
  // The request file and its folder are gone.
  std::string used = read_text(dir.path() / "path");
  // Removes the newline that echo wrote after the path.
  used.pop_back();
  // rfind with position 0 can match only at the start, so this tests the file name's prefix.
  EXPECT_EQ(fs::path(used).filename().string().rfind("zelto_connector_status_", 0), 0u);
  EXPECT_FALSE(fs::exists(used));
  EXPECT_FALSE(fs::exists(fs::path(used).parent_path()));
  EXPECT_EQ(code_of([&] { connector_jobs::probe_dj_connectors(app, {{"brands", {"Serato"}}}); }), "prepared_contract_invalid");
  EXPECT_EQ(code_of([&] { connector_jobs::probe_dj_connectors(app, {{"brands", {"audio"}}}); }), "prepared_contract_invalid");
  EXPECT_EQ(code_of([&] { connector_jobs::probe_dj_connectors(app, {{"brands", {"serato", "djay", "rekordbox"}}}); }),
            "prepared_contract_invalid");  // two records for three brands
  // A file named in Latin-1 goes to the engine by its bytes, one escape each.
  const fs::path music = dir.path() / "music";
  fs::create_directories(music);
  std::ofstream(music / "Canci\xf3n.mp3") << "x";
  // Replaces the earlier script: this request names one brand, so it needs exactly one record.
  script("cp \"$3\" " + (dir.path() / "seen.json").string() +
         "\necho '{\"event\":\"connector_status\",\"status\":{\"brand\":\"serato\",\"state\":\"ready\"}}'\n");
  connector_jobs::probe_dj_connectors(app, {{"brands", {"serato"}}, {"folder", music.string()}, {"recursive", false}});
  EXPECT_NE(read_text(dir.path() / "seen.json").find("\"file_paths\":[\"" + music.string() + "/Canci\\udcf3n.mp3\"]"),
            std::string::npos)
      << read_text(dir.path() / "seen.json");
  // Prints a record of the right kind and number but exits with 2, which shows that the exit code
  // outweighs good output.
  script("echo '{\"event\":\"connector_status\",\"status\":{}}'\nexit 2\n");
  EXPECT_EQ(code_of([&] { connector_jobs::probe_dj_connectors(app, {{"brands", {"serato"}}}); }), "connector_status_failed");
}

TEST_F(ConnectorCommands, PlaylistListingKeepsWholeRecords) {
  // The engine exits normally here, so a brand with state "error" is an ordinary record and
  // reaches the caller with its code.
  script("echo '{\"event\":\"dj_playlists\",\"brand\":\"rekordbox\",\"state\":\"error\",\"code\":\"unreadable\"}'\n");
  const Json reply = Json::parse(connector_jobs::run_list_dj_playlists(app, {"rekordbox"}));
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0]["code"], "unreadable");
  // One crate and one list named in Latin-1, as the engine writes them: the
  // listing answers, those names and their tracks by their real bytes.
  script("echo '{\"event\":\"dj_playlists\",\"brand\":\"serato\",\"state\":\"ready\",\"playlists\":[{\"name\":\"Warm\\udce9up\","
         "\"tracks\":[\"/m/Canci\\udcf3n.mp3\"]},{\"name\":\"Plain\",\"tracks\":[]}]}'\n"
         "echo '{\"event\":\"dj_playlists\",\"brand\":\"virtualdj\",\"state\":\"ready\",\"playlists\":[{\"name\":\"Warm\\udce9up\"}]}'\n");
  // The reply is read with parse_with_bytes because plain Json::parse refuses an unpaired
  // surrogate escape as well as bytes that are not UTF-8.
  const Json odd = json_input::parse_with_bytes(connector_jobs::run_list_dj_playlists(app, {"serato", "virtualdj"}));
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0]["playlists"][0]["name"], "Warm\xe9up");
  EXPECT_EQ(odd[0]["playlists"][0]["tracks"][0], "/m/Canci\xf3n.mp3");
  // A list with an ordinary name next to the odd one comes through unchanged.
  EXPECT_EQ(odd[0]["playlists"][1]["name"], "Plain");
  EXPECT_EQ(odd[1]["playlists"][0]["name"], "Warm\xe9up");
  // The two spellings are one brand once made canonical, and the listing refuses duplicates,
  // unlike the probe.
  EXPECT_EQ(code_of([&] { connector_jobs::run_list_dj_playlists(app, {"virtualdj", "virtualDj"}); }), "prepared_contract_invalid");
  EXPECT_EQ(code_of([&] { connector_jobs::run_list_dj_playlists(app, {}); }), "prepared_contract_invalid");
  // No output and a non-zero exit: the command's own failure code is reported, not the one for a
  // wrong record count.
  script("exit 1\n");
  EXPECT_EQ(code_of([&] { connector_jobs::run_list_dj_playlists(app, {"djay"}); }), "dj_playlists_failed");
}

}  // namespace
