/*
 * Exercises the prepared commands at three levels: the summary and connector order over hand-built
 * JSON, the manifest writer and the prepare command called in process, and the engine started
 * through run_engine where exit codes and exact output matter. The in-process prepare test swaps
 * phase A and the timing through scoped objects, so it can watch the order of stamping, beating,
 * writing and reporting. Tests that touch the disk share a fixture whose directory is made before
 * each test and removed after it.
 */
#include "cli/prepared_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "analysis/keyhub.hpp"
#include "cli/cli_test_support.hpp"
#include "cli/prepared_heartbeats.hpp"
#include "cli/contract_json.hpp"
#include "cli/contract_test_support.hpp"
#include "core/dj_mask_test_support.hpp"
#include "core/textfmt.hpp"

namespace fs = std::filesystem;
using prepared_commands::Json;

namespace {

using contract_test_support::J;

// The two optional arguments behave differently: a null state leaves the key out, while a null
// code is written as JSON null. The summary has to cope with the missing state, which it omits
// under "connectors" but shows as null under "connector_blocks".
Json status(const std::string& brand, const char* state, const char* code = nullptr) {
  Json s = Json::object();
  s["brand"] = brand;
  if (state != nullptr) s["state"] = state;
  s["code"] = code == nullptr ? Json(nullptr) : Json(code);
  return s;
}

// Four tracks, all with a bpm hole and with key and energy resolved. Three chose rekordbox and one
// chose audio; two of the rekordbox ones carry a resolved fallback. Approving the fallback
// therefore fills two of the four holes and leaves 4 - 2 = 2 for audio, the figure the first test
// expects.
Json summary_manifest() {
  Json fb = J(R"({"bpm":{"state":"resolved"}})");
  auto track = [](const char* bpm_source, bool fallback) {
    Json t = J(R"({"fields":{"key":{"state":"resolved"},"energy":{"state":"resolved"}}})");
    t["fields"]["bpm"] = Json{{"state", "hole"}, {"selected_source", bpm_source}};
    if (fallback) t["fallback_candidates"] = J(R"({"bpm":{"state":"resolved"}})");
    return t;
  };
  Json m = Json::object();
  m["session_id"] = "s9";
  m["tracks"] = Json::array({track("rekordbox", true), track("rekordbox", true), track("audio", false),
                             track("rekordbox", false)});
  m["connectors"] = Json::object();
  m["connectors"]["serato"] = Json{{"status", status("serato", "ready")}};
  m["connectors"]["rekordbox"] = Json{{"status", status("rekordbox", "error", "permission_denied")}};
  m["connectors"]["djay"] = Json{{"status", status("djay", nullptr)}};
  // The count 2.0 is a float on purpose of the check: the summary must print it as the integer 2.
  // Serato has no conflicting count and gets 0, while djay, whose only count is 0, gets no entry
  // under "connector_skipped".
  m["metrics"] = J(R"({"cache_field_hits":{"bpm":3},"records_undecodable":{"serato":2.0},"records_conflicting":{"djay":0}})");
  return m;
}

TEST(PreparedSummary, CountsHolesBlocksAndSkippedRecords) {
  const Json m = summary_manifest();
  // The policy ties bpm to rekordbox and key to serato. Rekordbox is in error, so its block names
  // bpm; serato is ready and makes no block, so key appears nowhere. Djay has no state and counts
  // as blocked, but no source in the policy names it, hence its empty field list.
  const Json s = prepared_commands::_prepared_summary(m, J(R"({"bpm_source":"rekordbox","key_source":"serato"})"));
  // Comparing the encoded text rather than the values also pins the order of the keys, which
  // ordered_json keeps as inserted.
  EXPECT_EQ(event_output::encode_event(s),
            R"({"schema":"zelto.prepared-summary@1","session_id":"s9","total":4,)"
            R"("connectors":[{"brand":"serato","state":"ready","code":null},)"
            R"({"brand":"rekordbox","state":"error","code":"permission_denied"},{"brand":"djay","code":null}],)"
            R"("holes":{"bpm":4,"key":0,"energy":0},"audio_holes_if_fallback_approved":{"bpm":2,"key":0,"energy":0},)"
            R"("connector_blocks":[{"brand":"rekordbox","state":"error","code":"permission_denied","fields":["bpm"]},)"
            R"({"brand":"djay","state":null,"code":null,"fields":[]}],"cache_field_hits":{"bpm":3},)"
            R"("requires_consent":true,"connector_skipped":{"serato":{"undecodable":2,"conflicting":0}}})");
  // Without a policy, a block names the fields whose tracks chose it.
  EXPECT_EQ(prepared_commands::_prepared_summary(m)["connector_blocks"][0]["fields"], Json::array({"bpm"}));

  // No tracks, every program ready, the categorical engine without identity.
  Json empty = m;
  empty["tracks"] = Json::array();
  // With these two gone only serato is left, which is ready. Together with the empty track list
  // that leaves neither a hole nor a block, so no consent is required.
  empty["connectors"].erase("rekordbox");
  empty["connectors"].erase("djay");
  // An empty metrics object is accepted and yields empty cache hits and no "connector_skipped"
  // key. Removing "metrics" altogether, as done at the end of this test, must throw instead.
  empty["metrics"] = Json::object();
  empty["audio_engine"] = "categorical";
  const Json e = prepared_commands::_prepared_summary(empty);
  EXPECT_EQ(e["requires_consent"], false);
  EXPECT_EQ(e["cache_field_hits"], Json::object());
  EXPECT_FALSE(e.contains("connector_skipped"));
  EXPECT_EQ(e["model_identity"], nullptr);
  EXPECT_EQ(e["runtime_revision"], nullptr);
  // With "auto" the summary leaves the engine key out, unlike the categorical case above, which
  // also brings the two identity keys as null.
  empty["audio_engine"] = "auto";
  EXPECT_FALSE(prepared_commands::_prepared_summary(empty).contains("audio_engine"));

  Json broken = m;
  broken.erase("metrics");
  EXPECT_ANY_THROW(prepared_commands::_prepared_summary(broken));
}

TEST(PreparedSummary, ConnectorsInBrandOrderThenByName) {
  Json c = Json::object();
  // The input order matches neither the expected order nor plain text order, which would put alpha
  // first and serato fourth, so neither can pass by accident. Virtualdj is absent, which shows
  // that a missing brand leaves no gap.
  for (const char* n : {"zeta", "rekordbox", "djay", "alpha", "serato"}) c[n] = Json::object();
  const Json sorted = prepared_commands::sort_connectors(c);
  std::vector<std::string> order;
  for (const auto& [k, v] : sorted.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"serato", "rekordbox", "djay", "alpha", "zeta"}));
}

class ManifestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Because an id can come
    // round again, whatever an earlier process left under the same name is cleared first.
    dir = fs::temp_directory_path() / ("zelto-manifest-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

// Under the DJ's usual mask 022, which the desktop program keeps for its
// children: the manifest, which lists the DJ's tracks, is owner-only all the
// same, also over a stale partial file left more open.
TEST_F(ManifestFile, ReplacesAtomicallyAndLeavesNothingBehindOnFailure) {
  dj_mask_test::ScopedMasks masks(022, std::nullopt);
  const fs::path out = dir / "prepared.json";
  std::ofstream(out) << "old";
  std::ofstream(dir / "prepared.json.partial") << "stale from an earlier run";
  // The mode given to open applies only when a file is created. If the stale partial were
  // truncated and reused, its 0644 would survive the rename and the 0600 check below would fail.
  fs::permissions(dir / "prepared.json.partial", fs::perms(0644));
  const Json manifest = Json{{"schema", "zelto.prepared-analysis@1"}, {"tracks", Json::array({"/m/Café.mp3"})}};
  prepared_commands::write_manifest(out.string(), manifest);
  EXPECT_EQ(cli_test::read_text(out), R"({"schema":"zelto.prepared-analysis@1","tracks":["/m/Café.mp3"]})");
  EXPECT_EQ(dj_mask_test::mode_of(out), 0600);
  EXPECT_FALSE(fs::exists(dir / "prepared.json.partial"));

  {
    // A full disk after the first bytes.
    int calls = 0;
    // The first call really writes 4 of the 16 bytes of the new document and returns that short
    // count, so the writer has to call again for the rest; that second call fails. The partial
    // file thus exists and has content when the error strikes, which gives the cleanup something
    // to remove.
    prepared_commands::ScopedManifestWriter full([&](int fd, const char* data, std::size_t) -> ssize_t {
      if (calls++ == 0) return ::write(fd, data, 4);
      errno = ENOSPC;
      return -1;
    });
    try {
      prepared_commands::write_manifest(out.string(), Json{{"schema", "new"}});
      ADD_FAILURE() << "a full disk was not reported";
    } catch (const prepared_commands::ManifestWriteError& e) {
      EXPECT_EQ(e.code(), "manifest_write_failed");
      // The message must carry the system's text for ENOSPC, so the errno value has to reach it
      // unchanged by the cleanup.
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "prepared.json.partial"));
  // The earlier manifest is still whole, because the rename is reached only after a complete
  // write.
  EXPECT_EQ(cli_test::read_text(out), R"({"schema":"zelto.prepared-analysis@1","tracks":["/m/Café.mp3"]})");

  // A missing parent directory is an error like the others; the writer does not create it.
  EXPECT_THROW(prepared_commands::write_manifest((dir / "gone" / "prepared.json").string(), manifest),
               prepared_commands::ManifestWriteError);
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST_F(ManifestFile, PrepareAnalysisWritesTheManifestThenReportsConnectorsAndSummary) {
  const fs::path request = dir / "request.json";
  // The audio versions 7, 6 and 3 matter below: the engine option changes the first two and must
  // leave energy at 3.
  std::ofstream(request) << R"({"schema":"zelto.prepare-request@1","session_id":"s1","request_key":"k1",
    "inventory":[{"path":"/m/Café.mp3","size_bytes":10,"mtime_ns":20}],
    "policy":{"trust_tags":true,"analysis_policy":"smart","force_reanalyze":false,
              "bpm_source":"audio","key_source":"audio","energy_source":"audio"},
    "field_versions":{"bpm":7,"key":6,"energy":6},"match_policy":1,
    "cache_candidates":[],"audio_field_versions":{"bpm":7,"key":6,"energy":3}})";
  const fs::path out = dir / "prepared.json";
  std::ofstream(dir / "prepared.json.partial") << "stale";
  // Both variables are declared before the binding because its lambda writes to them by reference
  // and must not outlive them.
  Json seen_request;
  long long phase_a_started = 0;
  keyhub::ScopedBindings bind([&](keyhub::Bindings& b) {
    b.prepare_phase_a = [&](const Json& req, const analyze::ConnectorPlans& plans, const analyze::TagReader&,
                            std::string_view) {
      seen_request = req;
      // Taken from the wall clock on entry to phase A, to be compared with created_at_unix_ms. The
      // manifest's stamp may not be later, which shows that it is set before phase A and not when
      // the file is written.
      phase_a_started = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      EXPECT_TRUE(plans.empty());
      // At a beat of 50 ms this leaves room for beats at about 50 and 100 ms. The test later
      // relies on one of them only, so a slow machine does not break it.
      std::this_thread::sleep_for(std::chrono::milliseconds(130));
      Json a = Json::object();
      a["tracks"] = Json::array({Json{{"path", "/m/Café.mp3"}, {"fields", {{"bpm", {{"state", "hole"}}}}}}});
      // Inserted in the order djay, rekordbox, serato, so the reported order serato, rekordbox,
      // djay can only come from sorting.
      a["connectors"] = Json::object();
      a["connectors"]["djay"] = Json{{"status", status("djay", "ready")}};
      a["connectors"]["rekordbox"] = Json{{"status", status("rekordbox", "not_found")}};
      a["connectors"]["serato"] = Json{{"status", status("serato", "ready")}};
      a["metrics"] = Json::object();
      return a;
    };
  });
  prepared_runner::Timing t;
  // Must be in place before the command runs, since the heartbeat reads its interval once, when it
  // is constructed.
  t.prepare_heartbeat = 0.05;
  prepared_runner::ScopedTiming timing(t);
  auto args = std::get<zelto_cli::Args>(zelto_cli::parse_arguments(
      {"prepare-analysis", "--request-file", request.string(), "--output-file", out.string(), "--audio-engine", "wendra"}));
  std::vector<Json> lines;
  // Beats arrive here on the heartbeat's own thread and the closing batch on the calling one. The
  // vector is read only after the command has returned.
  prepared_commands::cmd_prepare_analysis(args, [&](std::span<const Json> batch) {
    lines.insert(lines.end(), batch.begin(), batch.end());
  });

  // The request file has no audio_engine in its policy, so this value must have come from the
  // command-line option before phase A was called.
  EXPECT_EQ(seen_request["policy"]["audio_engine"], "wendra");
  EXPECT_FALSE(fs::exists(dir / "prepared.json.partial"));
  const std::string text = cli_test::read_text(out);
  EXPECT_NE(text.find("Café"), std::string::npos);  // UTF-8, not escaped
  const Json manifest = J(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "session_id", "request_key", "created_at_unix_ms", "inventory",
                                            "tracks", "connectors", "metrics", "audio_engine", "audio_field_versions"}));
  EXPECT_LE(manifest["created_at_unix_ms"].get<long long>(), phase_a_started);
  // Choosing wendra puts bpm and key at version 20, in place of the 7 and 6 of the request, and
  // passes energy through as 3.
  EXPECT_EQ(manifest["audio_field_versions"], (Json{{"bpm", 20}, {"key", 20}, {"energy", 3}}));

  // Preparation beats while phase A ran, then one batch: connectors in brand order, the summary.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], (Json{{"event", "prepare_progress"}, {"phase", "metadata"}}));
  // The number of beats depends on timing, so the closing lines are counted from the end.
  const std::size_t n = lines.size();
  EXPECT_EQ(lines[n - 4]["status"]["brand"], "serato");
  EXPECT_EQ(lines[n - 3]["status"]["brand"], "rekordbox");
  EXPECT_EQ(lines[n - 2]["status"]["brand"], "djay");
  EXPECT_EQ(lines[n - 4]["schema"], "zelto.connector-status@1");
  EXPECT_EQ(lines[n - 1]["event"], "prepared");
  EXPECT_EQ(lines[n - 1]["summary"]["audio_engine"], "wendra");
  EXPECT_EQ(lines[n - 1]["summary"]["holes"]["bpm"], 1);
  EXPECT_EQ(lines[n - 1]["summary"]["requires_consent"], true);
}

// ---- The program ---------------------------------------------------------------------------

const char* kManifest = R"({"schema":"zelto.prepared-analysis@1","session_id":"s1","request_key":"k1",
    "created_at_unix_ms":1700000000000,
    "inventory":[{"path":"/m/a.mp3","size_bytes":10,"mtime_ns":20}],
    "tracks":[{"path":"/m/a.mp3","title":"a","is_extended":false,"identity":{"size_bytes":10,"mtime_ns":20},
      "fields":{"bpm":{"state":"resolved","value":124.0,"source":"tag","version":7,"origin":{"kind":"tag"}},
                "key":{"state":"hole","reason":"missing_metadata","selected_source":"mixedinkey"},
                "energy":{"state":"resolved","value":6,"source":"mixedinkey","version":6,"origin":{"kind":"tag"}}},
      "matches":{}}],
    "connectors":{},
    "metrics":{"cache_field_hits":{"bpm":0,"key":0,"energy":0}}})";

TEST_F(ManifestFile, AnalyzePreparedExitCodesOfTheProgram) {
  const fs::path manifest = dir / "prepared.json";
  std::ofstream(manifest) << kManifest;
  const fs::path consent = dir / "consent.json";
  // Names the manifest's session but grants no audio fill, so the key hole in kManifest stays
  // unfilled. The other consent file differs only in its session id, which is enough to be
  // refused.
  std::ofstream(consent) << R"({"schema":"zelto.analysis-consent@1","session_id":"s1","audio_fill":{},"connector_fallbacks":{}})";
  const fs::path other = dir / "other.json";
  std::ofstream(other) << R"({"schema":"zelto.analysis-consent@1","session_id":"s2","audio_fill":{},"connector_fallbacks":{}})";
  const fs::path cancel = dir / "cancel";
  const std::vector<std::string> base{"analyze-prepared", "--prepared-file", manifest.string()};

  auto refused = cli_test::run_engine({"analyze-prepared", "--prepared-file", manifest.string(), "--consent-file",
                                       other.string(), "--cancel-file", cancel.string()});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "{\"event\":\"error\",\"code\":\"prepared_contract_invalid\",\"message\":\"prepared_contract_invalid\"}\n");
  EXPECT_EQ(refused.err, "prepared_contract_invalid\n");

  // An empty file is enough: its presence is the signal, not its content. It is created only now,
  // so the refusal above could not be mistaken for a cancellation.
  std::ofstream(cancel) << "";
  auto cancelled = cli_test::run_engine({"analyze-prepared", "--prepared-file", manifest.string(), "--consent-file",
                                         consent.string(), "--cancel-file", cancel.string()});
  EXPECT_EQ(cancelled.exit_code, 130);
  EXPECT_EQ(cancelled.out, "{\"event\":\"cancelled\",\"code\":\"analysis_cancelled\",\"message\":\"analysis_cancelled\"}\n");
  // Options that contradict the manifest win over the cancel file.
  auto contradict = cli_test::run_engine({"analyze-prepared", "--prepared-file", manifest.string(), "--consent-file",
                                          consent.string(), "--cancel-file", cancel.string(), "--audio-engine", "wendra"});
  // The cancel file still exists here, so exit code 2 instead of 130 shows which check comes
  // first.
  EXPECT_EQ(contradict.exit_code, 2);
  fs::remove(cancel);

  // The key hole is not consented: the track is dropped, the run completes.
  auto dropped = cli_test::run_engine({"analyze-prepared", "--prepared-file", manifest.string(), "--consent-file",
                                       consent.string()});
  EXPECT_EQ(dropped.exit_code, 0);
  const auto lines = cli_test::json_lines(dropped.out);
  // One line for the dropped track and one for the end of the run. A track lost for want of
  // consent is not a failure, hence exit code 0.
  ASSERT_EQ(lines.size(), 2u) << dropped.out;
  EXPECT_EQ(lines[0]["reason"], "consent_discard");
  EXPECT_EQ(lines[1]["event"], "done");
}

TEST_F(ManifestFile, PrepareAnalysisRefusesABadRequestWithoutWritingAnything) {
  const fs::path request = dir / "request.json";
  // The session id is empty and the remaining fields are missing. The refusal must come before the
  // output or its partial file is touched.
  std::ofstream(request) << R"({"schema":"zelto.prepare-request@1","session_id":""})";
  const fs::path out = dir / "prepared.json";
  auto r = cli_test::run_engine({"prepare-analysis", "--request-file", request.string(), "--output-file", out.string()});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "{\"event\":\"error\",\"code\":\"prepared_contract_invalid\",\"message\":\"prepared_contract_invalid\"}\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir / "prepared.json.partial"));
}

// What may lie at the manifest's partial name when the program starts (a
// link to a file of the DJ's, a pipe, a second name of a file of the
// DJ's): it is never written through nor waited on; the manifest is made
// anew, owner-only, and the DJ's file keeps its bytes.
TEST_F(ManifestFile, PrepareAnalysisMakesItsPartialFileAnewWhateverIsAtItsName) {
  const fs::path request = dir / "request.json";
  // The empty inventory leaves nothing to analyse, so the rounds differ only in what waits at the
  // partial name.
  std::ofstream(request) << R"({"schema":"zelto.prepare-request@1","session_id":"s1","request_key":"k1",
    "inventory":[],"policy":{"trust_tags":true,"analysis_policy":"smart","force_reanalyze":false,
              "bpm_source":"audio","key_source":"audio","energy_source":"audio"},
    "field_versions":{"bpm":7,"key":6,"energy":6},"match_policy":1,
    "cache_candidates":[],"audio_field_versions":{"bpm":7,"key":6,"energy":3}})";
  const fs::path out = dir / "prepared.json";
  const fs::path partial = dir / "prepared.json.partial";
  const fs::path djs = dir / "set.m3u8";
  enum class At { link, pipe, second_name };
  for (const auto& [what, at] : {std::pair{"a link to the DJ's file", At::link}, std::pair{"a pipe", At::pipe},
                                 std::pair{"a second name of the DJ's file", At::second_name}}) {
    SCOPED_TRACE(what);
    // The previous round's manifest is removed, so the one examined at the end must come from this
    // round.
    fs::remove(out);
    std::ofstream(djs) << "#EXTM3U\n";
    if (at == At::link) fs::create_symlink(djs, partial);
    // Opening a pipe for writing normally blocks until a reader appears, and here there is none.
    // The time limit given to run_engine turns such a hang into a failed assertion.
    if (at == At::pipe) { ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0); }
    // A hard link is an ordinary file to open, so refusing symbolic links would not help here.
    // Truncating it in place would empty the playlist under its other name.
    if (at == At::second_name) fs::create_hard_link(djs, partial);
    const auto r = cli_test::run_engine(
        {"prepare-analysis", "--request-file", request.string(), "--output-file", out.string()}, std::chrono::seconds(60));
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(cli_test::read_text(djs), "#EXTM3U\n");
    // symlink_status looks at the name itself, while a plain exists would follow a link and report
    // on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    struct stat st {};
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    // lstat does not follow a link left at the output name. A link count of 1 rules out that the
    // playlist's own inode was renamed into place, and the mask 07777 also catches setuid, setgid
    // and sticky bits.
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == 0600) << st.st_mode;
    EXPECT_EQ(J(cli_test::read_text(out))["session_id"], "s1");
  }
}

}  // namespace
