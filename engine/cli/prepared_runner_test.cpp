/*
 * Drives the prepared runner with a fake phase B whose behaviour is picked by the start of a
 * track's file name, and checks the reported lines, the errors thrown and the processes left
 * behind. The tests work at three levels: track threads called directly, a whole prepared run with
 * its worker processes, and the full command started as a process of its own. In this process the
 * fake is bound for the length of a test; worker and engine processes are this same program
 * started again, and bind it in the two entry functions at the end. Deadlines are shortened
 * through scoped timings, and settings reach child processes through environment variables.
 */
#include "cli/prepared_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "analysis/keyhub.hpp"
#include "audio/pcmgate.hpp"
#include "cli/cli_test_support.hpp"
#include "cli/test_slowdown.hpp"
#include "cli/contract_checks.hpp"
#include "cli/event_output.hpp"
#include "cli/phase_calls.hpp"
#include "cli/zelto_cli.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"

namespace fs = std::filesystem;
using prepared_runner::Json;
using namespace std::chrono_literals;

namespace {

// Marker in the command line of the fake decoders these tests start: one per
// test process (handed to its engines and workers through the environment),
// so tests running side by side never count each other's decoders.
const std::string kRunnerDecoderMarker = [] {
  // An engine or worker started by a test takes over the marker of the test process, so a search
  // for that one text also finds decoders started two processes further down.
  if (const char* inherited = std::getenv("ZELTO_TEST_DECODER_MARKER")) return std::string(inherited);
  // The marker doubles as the argument of /bin/sleep, so it has to stay a valid number: process id
  // 4321 gives "61.71824321", a sleep of just under 62 seconds.
  std::string marker = "61.7182" + std::to_string(::getpid());
  ::setenv("ZELTO_TEST_DECODER_MARKER", marker.c_str(), 1);
  return marker;
}();

// "/m/slow-1.mp3" gives "slow-1.mp3", whose start selects the fake's behaviour. A path without a
// slash comes back whole, and a track without a path gives an empty name, which matches none of
// the prefixes.
std::string base_name(const Json& track) {
  const std::string p = track.value("path", "");
  const auto cut = p.find_last_of('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// Sleeps in steps of 5 ms so that a cancellation is noticed within about one step and leaves as
// AnalysisInterrupted. With an empty `cancelled` the whole time is slept.
void sleep_checking(const std::function<bool()>& cancelled, std::chrono::milliseconds total) {
  const auto end = std::chrono::steady_clock::now() + total;
  while (std::chrono::steady_clock::now() < end) {
    if (cancelled && cancelled()) throw analyze::AnalysisInterrupted();
    std::this_thread::sleep_for(5ms);
  }
}

// Phase B of these tests; what it does is chosen by the track's file name.
Json fake_phase_b(const analyze::PreparedWorkItem& item, const phase_calls::PhaseBCall& call) {
  // rfind with position 0 can match only at the start, so each test below asks whether the name
  // begins with the word: "slow-1.mp3" is slow, while "ok-1.mp3" matches nothing and goes straight
  // to the result.
  const std::string name = base_name(item.prepared_track);
  // SIGKILL cannot be caught, so the process ends without an answer. Use such a name only where
  // phase B runs in a worker process; on a track thread it would end the test program itself.
  if (name.rfind("crash", 0) == 0) ::raise(SIGKILL);
  // Blocks on a child process without looking at `call.cancelled`, so this track ends early only
  // when worker and decoder are ended from outside.
  if (name.rfind("decoder", 0) == 0) subprocess::run({"/bin/sleep", kRunnerDecoderMarker});
  // Twice the 300 ms deadline of the thread test that uses it, yet it still obeys its cancellation
  // check, so a given-up thread ends soon after.
  if (name.rfind("hang", 0) == 0) sleep_checking(call.cancelled, 600ms);
  if (name.rfind("long", 0) == 0) {
    // A test that must act while this track runs learns the worker's process.
    if (auto pid_file = textfmt::env("ZELTO_TEST_LONG_PID_FILE")) {
      // The id is written under another name and then renamed, which is one atomic step within a
      // folder. The test that waits for the file to exist therefore cannot find it half written.
      std::ofstream(*pid_file + ".part") << ::getpid();
      fs::rename(*pid_file + ".part", *pid_file);
    }
    // Scaled by the same factor as the 2 s deadline of the worker pool test, so the track outlasts
    // that deadline by a third of its own length on slow machines too.
    sleep_checking(call.cancelled, 3000ms * cli_test::kStartSlowdown);
  }
  if (name.rfind("stuck", 0) == 0) std::this_thread::sleep_for(20s);  // deaf to its cancellation check
  if (name.rfind("slow", 0) == 0) sleep_checking(call.cancelled, 150ms);
  // An error that carries no known code; the tests expect the reason "generic" for it.
  if (name.rfind("fail", 0) == 0) throw std::runtime_error("boom");
  // This and the next two lines throw the decoder errors that the tests expect back as
  // "corrupt_media", "decoder_missing" and "missing".
  if (name.rfind("corrupt", 0) == 0) throw pcmgate::PcmgateError(pcmgate::kFfmpegDecodeFailed);
  if (name.rfind("nodecoder", 0) == 0) throw pcmgate::PcmgateError(pcmgate::kFfmpegUnavailable);
  if (name.rfind("gone", 0) == 0) throw pcmgate::PcmgateError(pcmgate::kAudioFileMissing);
  Json track = item.prepared_track;
  track.erase("fields");
  track["bpm"] = 120.0;
  track["camelot"] = "8A";
  track["fields"] = item.prepared_track.at("fields");
  // Only the needed fields are overwritten. An item that needs just the tempo keeps the key and
  // energy its prepared track came with.
  for (const auto& f : item.needed_fields) track["fields"][f] = Json{{"state", "resolved"}, {"source", "audio"}};
  track["remaining_holes"] = Json::array();
  track["plugin_errors"] = Json::object();
  // Returns normally but leaves the tempo open. The runner has to turn such a result into an error
  // line, with the reason taken from the hole.
  if (name.rfind("partial", 0) == 0) {
    track["fields"]["bpm"] = Json{{"state", "hole"}, {"reason", "wendra_bpm_unresolved"}};
    track["remaining_holes"] = Json::array({"bpm"});
  }
  if (call.audio_engine) track["engine_seen"] = *call.audio_engine;
  return track;
}

// The caller keeps the returned object in a local until its run is over. The engine and both
// callbacks are copied from the options into the call, so the fake can obey the runner's
// cancellation.
std::unique_ptr<keyhub::ScopedBindings> install_fake_phase_b() {
  return std::make_unique<keyhub::ScopedBindings>([](keyhub::Bindings& b) {
    b.analyze_prepared_track = [](const analyze::PreparedWorkItem& item, const analyze::PreparedOptions& options) {
      phase_calls::PhaseBCall call;
      call.audio_engine = options.audio_engine;
      call.progress = options.progress;
      call.cancelled = options.cancelled;
      return fake_phase_b(item, call);
    };
    // A null model and an empty record let categorical items run without model files; folders such
    // as "/models/cat" in these tests are only names.
    b.get_categorical_model = [](const std::string&, const analyze::CancelledFn&) {
      return keyhub::CategoricalModel{nullptr, keyhub::Record::object()};
    };
  });
}

// The selected source decides what consent the hole needs: one that waits for audio becomes work
// for phase B, while one that waits for "rekordbox" needs a fallback candidate or an audio fill,
// or its track is dropped.
Json hole(const char* source = "audio") { return Json{{"state", "hole"}, {"selected_source", source}}; }
Json resolved() { return Json{{"state", "resolved"}, {"source", "tag"}, {"selected_source", "audio"}}; }

// By default only the tempo is open, so a track made from a path alone is a work item with one
// needed field.
Json prepared_track(const std::string& path, Json bpm = hole(), Json key = resolved(), Json energy = resolved()) {
  return Json{{"path", path}, {"title", path}, {"fields", {{"bpm", bpm}, {"key", key}, {"energy", energy}}}};
}

// Holds just what a run on a manifest in memory needs; the session fixture adds the members that
// reading one from a file checks. The session id is the one consent_of writes.
Json manifest_of(const std::vector<Json>& tracks, Json connectors = Json::object()) {
  Json m = Json::object();
  m["schema"] = "zelto.prepared-analysis@1";
  m["session_id"] = "s1";
  m["tracks"] = tracks;
  m["connectors"] = std::move(connectors);
  m["metrics"] = Json::object();
  return m;
}

// Without arguments nothing is granted: no field may be filled from audio in place of its chosen
// source, and no DJ program may be replaced by a fallback.
Json consent_of(Json audio_fill = Json::object(), Json fallbacks = Json::object()) {
  return Json{{"schema", "zelto.analysis-consent@1"}, {"session_id", "s1"}, {"audio_fill", audio_fill},
              {"connector_fallbacks", fallbacks}};
}

// The lines as printed, read back.
struct Lines {
  std::mutex m;
  std::vector<Json> lines;
  // The returned function keeps a pointer to this object, which must therefore outlive the run
  // that calls it.
  prepared_runner::EventFn emit() {
    return [this](const Json& e) {
      std::lock_guard lock(m);
      // Encoding and parsing again makes the tests see what a reader of the output would get, not
      // the record in memory.
      lines.push_back(Json::parse(event_output::encode_event(e)));
    };
  }
  std::vector<Json> of(const std::string& event) {
    std::lock_guard lock(m);
    std::vector<Json> out;
    for (const auto& l : lines) {
      if (l.at("event") == event) out.push_back(l);
    }
    return out;
  }
  // Takes just the two events that report a track. Heartbeats and "done" are left out, so the
  // result can be checked for one line per index.
  std::vector<Json> tracks() {
    std::lock_guard lock(m);
    std::vector<Json> out;
    for (const auto& l : lines) {
      if (l.at("event") == "progress" || l.at("event") == "error") out.push_back(l);
    }
    return out;
  }
};

prepared_runner::Timing fast_timing(double track_timeout) {
  prepared_runner::Timing t;
  t.heartbeat = 0.05;
  t.track_timeout = track_timeout;
  t.poll = 0.02;
  t.abandoned_grace = 0.3;
  t.stop_budget = 0.5;
  t.join = 0.5;
  t.worker_stop_grace = 0.3;
  return t;
}

// The index of an item is its place in the list, which is what the expected reports below refer
// to. The files need not exist, as the fake does not open them.
std::vector<analyze::PreparedWorkItem> items_of(const std::vector<std::string>& names) {
  std::vector<analyze::PreparedWorkItem> items;
  for (std::size_t i = 0; i < names.size(); ++i) {
    items.push_back({static_cast<long long>(i), prepared_track("/m/" + names[i]), {"bpm"}});
  }
  return items;
}

// Runs items on track threads and collects (index, error or "ok") in report order.
struct ThreadRun {
  std::vector<std::pair<long long, std::string>> reports;
  std::exception_ptr failure;
  // The two callbacks leave different marks on success: a finished item reads "ok", a plain record
  // without an error reads as an empty string. A report that took the wrong way would thus show up
  // in the comparison.
  void run(const std::vector<std::string>& names, int workers, const prepared_runner::CancelledFn& cancelled = {}) {
    const auto items = items_of(names);
    Lines beats;
    try {
      prepared_runner::_run_track_threads(
          items, Json{{"audio_engine", "categorical"}}, static_cast<long long>(items.size()), beats.emit(),
          [&](long long i, const Json&, const std::optional<std::string>& e) { reports.emplace_back(i, e.value_or("")); },
          [&](const prepared_runner::ItemResult& r) { reports.emplace_back(r.index, r.error.value_or("ok")); },
          cancelled, workers);
    } catch (...) {
      // Kept instead of passed on, so that a test can check both the kind of failure and the
      // reports made before it.
      failure = std::current_exception();
    }
  }
  template <class E>
  bool failed_with() const {
    // The type of a stored exception can be tested only by throwing it again. A type derived from
    // E counts as a match, and a run without a failure gives false.
    if (!failure) return false;
    try {
      std::rethrow_exception(failure);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  }
};

using Reports = std::vector<std::pair<long long, std::string>>;

TEST(TrackThreads, ResultsInCompletionOrderAndTimeOutsGiveUpTheTrack) {
  auto fake = install_fake_phase_b();
  prepared_runner::ScopedTiming timing(fast_timing(0.3));
  {
    ThreadRun r;
    r.run({}, 2);
    EXPECT_TRUE(r.reports.empty());
  }
  {
    ThreadRun r;
    r.run({"slow.mp3", "ok.mp3", "fail.mp3"}, 2);
    ASSERT_FALSE(r.failure);
    // With two slots "slow" (150 ms) and "ok" start together. "ok" ends at once and hands its slot
    // to "fail", which also ends before "slow", hence the order 1, 2, 0.
    EXPECT_EQ(r.reports, (Reports{{1, "ok"}, {2, "generic"}, {0, "ok"}}));
  }
  {
    // Time-out, result, time-out, time-out: the result resets the count. A
    // given-up thread that ends frees its slot for the next track.
    auto t = fast_timing(0.3);
    // A given-up "hang" thread ends long before 5 s, so the single slot comes free within the
    // grace period and the run is not stopped for it.
    t.abandoned_grace = 5.0;
    prepared_runner::ScopedTiming longer(t);
    ThreadRun r;
    // Each "hang" takes 600 ms against a deadline of 300 ms. After "ok" only two time-outs follow
    // each other, one short of the three that stop a run.
    r.run({"hang-1.mp3", "ok.mp3", "hang-2.mp3", "hang-3.mp3"}, 1);
    ASSERT_FALSE(r.failure);
    EXPECT_EQ(r.reports, (Reports{{0, "track_timeout"}, {1, "ok"}, {2, "track_timeout"}, {3, "track_timeout"}}));
  }
}

TEST(TrackThreads, RunStopsOnStalledSlotsAndOnCancellation) {
  auto fake = install_fake_phase_b();
  prepared_runner::ScopedTiming timing(fast_timing(0.1));
  {
    // Three time-outs in a row stop the run after the third report.
    ThreadRun r;
    // Three slots let all three tracks pass the 100 ms deadline at about the same time. Their
    // order is open, so only the number of reports is checked; "ok.mp3" is not among them.
    r.run({"stuck-1.mp3", "stuck-2.mp3", "stuck-3.mp3", "ok.mp3"}, 3);
    EXPECT_TRUE(r.failed_with<zelto_cli::AnalysisTracksTimeout>());
    EXPECT_EQ(r.reports.size(), 3u);
  }
  {
    // One slot held by a given-up thread past the grace period.
    ThreadRun r;
    // A single time-out is below the limit of three, so here it is the held slot that stops the
    // run: the thread sleeps 20 s, the grace lasts 0.3 s.
    r.run({"stuck.mp3", "ok-1.mp3", "ok-2.mp3"}, 1);
    EXPECT_TRUE(r.failed_with<zelto_cli::AnalysisTracksTimeout>());
    // The two tracks still waiting get no report; the exception is all that tells about them.
    EXPECT_EQ(r.reports, (Reports{{0, "track_timeout"}}));
  }
  {
    // The given-up thread ends within the grace period (here it obeys its
    // cancellation check at once): its slot is freed.
    auto t = fast_timing(0.1);
    t.abandoned_grace = 5.0;
    prepared_runner::ScopedTiming longer(t);
    ThreadRun r;
    r.run({"long.mp3", "ok-1.mp3", "ok-2.mp3"}, 1);
    ASSERT_FALSE(r.failure);
    EXPECT_EQ(r.reports, (Reports{{0, "track_timeout"}, {1, "ok"}, {2, "ok"}}));
  }
  {
    std::atomic<bool> cancel{false};
    // The run blocks this thread until it ends, so the cancellation has to come from another one.
    std::thread later([&] {
      std::this_thread::sleep_for(80ms);
      cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // The deadline is moved out of the way, so that the cancellation and not a time-out ends the
    // run.
    auto t = fast_timing(30.0);
    prepared_runner::ScopedTiming longer(t);
    ThreadRun r;
    r.run({"long-1.mp3", "long-2.mp3"}, 2, [&] { return cancel.load(); });
    // Joined before the checks: a thread object destroyed while still joinable would end the
    // program.
    later.join();
    EXPECT_TRUE(r.failed_with<analyze::AnalysisInterrupted>());
    // Cancelled tracks are not reported as failures.
    EXPECT_TRUE(r.reports.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the tracks' 30 s
  }
}

TEST(PreparedExecution, ConsentDecidesWhichTracksRunAndHowTheyAreReported) {
  auto fake = install_fake_phase_b();
  prepared_runner::ScopedTiming timing(fast_timing(30.0));
  Json connectors = {{"rekordbox", {{"status", {{"brand", "rekordbox"}, {"state", "error"}}}}},
                     {"serato", {{"status", {{"brand", "serato"}, {"state", "ready"}}}}}};
  // The tempo is there and the key waits for "rekordbox", but a value from the tag stands ready as
  // a fallback. Once the fallback is allowed, this track has nothing left to compute.
  Json with_candidate = prepared_track("/m/a.mp3", resolved(), hole("rekordbox"));
  with_candidate["fallback_candidates"] = {{"key", {{"state", "resolved"}, {"source", "tag"}}}};
  // By index: 0 takes its fallback, 1 waits for a "rekordbox" tempo without any fallback, 2 has
  // two holes meant for audio, and 3 is complete. Each takes a different way through the consent.
  const Json manifest = manifest_of({with_candidate,
                                     prepared_track("/m/b.mp3", hole("rekordbox")),
                                     prepared_track("/m/partial.mp3", hole(), resolved(), hole()),
                                     prepared_track("/m/d.mp3", resolved())},
                                    connectors);

  // A DJ program that is not ready needs its fallback consent, chosen or not.
  Lines none;
  // Caught by hand because the code of the error is checked, not just its type.
  try {
    prepared_runner::_execute_prepared(manifest, consent_of(), none.emit());
    ADD_FAILURE() << "ran without fallback consent";
  } catch (const contract_checks::PreparedContractError& e) {
    EXPECT_EQ(e.code(), "connector_fallback_required");
  }
  EXPECT_TRUE(none.lines.empty());

  Lines out;
  // The audio fill covers the energy but not the tempo. Track 1 therefore finds neither a
  // candidate nor leave to be analysed, and is dropped.
  auto events = prepared_runner::_execute_prepared(manifest, consent_of(Json{{"energy", true}}, Json{{"rekordbox", true}}),
                                                   out.emit());
  // The dropped track comes first; then one line per work item; "done" last.
  ASSERT_GE(out.lines.size(), 5u);
  EXPECT_EQ(out.lines[0]["event"], "error");
  EXPECT_EQ(out.lines[0]["index"], 1);
  EXPECT_EQ(out.lines[0]["reason"], "consent_discard");
  EXPECT_EQ(out.lines[0]["file"], "b.mp3");
  EXPECT_EQ(out.lines[0]["message"], prepared_runner::CONSENT_DISCARD_MESSAGE);
  const auto tracks = out.tracks();
  std::map<long long, Json> by_index;
  // emplace reports false for an index already present, so a second line for one track fails the
  // test.
  for (const auto& t : tracks) EXPECT_TRUE(by_index.emplace(t["index"].get<long long>(), t).second);
  EXPECT_EQ(by_index.size(), 4u);
  EXPECT_EQ(by_index[0]["event"], "progress");  // the key hole took the fallback candidate
  EXPECT_EQ(by_index[2]["reason"], "wendra_bpm_unresolved");
  EXPECT_EQ(by_index[3]["event"], "progress");  // no holes: still a work item
  const Json done = out.lines.back();
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["total"], 4);
  // Tracks 0 and 3 count as analysed; the dropped track 1 and the incomplete track 2 are both
  // omitted, so 2 + 2 gives the total of 4.
  EXPECT_EQ(done["analyzed"], 2);
  EXPECT_EQ(done["omitted"], 2);
  EXPECT_EQ(done["tracks"].size(), 2u);
  EXPECT_EQ(done["tracks"][0]["path"], "/m/a.mp3");
  EXPECT_EQ(Json::parse(event_output::encode_event(events.back())), done);
  // Four track lines and "done". Heartbeats are printed but not returned, which is why the printed
  // lines above are only checked to be at least five.
  EXPECT_EQ(events.size(), 5u);
}

// Each track that fails is told why in its line, as the track analysis
// tells it, in words a DJ reads: never an error's type name.
TEST(PreparedExecution, EachFailedTrackSaysWhyInWordsTheDjReads) {
  auto fake = install_fake_phase_b();
  prepared_runner::ScopedTiming timing(fast_timing(30.0));
  const struct {
    const char* file;
    const char* reason;
    std::string_view message;
  } cases[] = {
      {"corrupt.mp3", "corrupt_media", zelto_cli::MSG_CORRUPT_MEDIA},
      {"nodecoder.mp3", "decoder_missing", zelto_cli::MSG_DECODER_MISSING},
      {"gone.mp3", "missing", zelto_cli::MSG_MISSING},
      {"fail.mp3", "generic", zelto_cli::MSG_GENERIC},
      {"partial.mp3", "wendra_bpm_unresolved", prepared_runner::TRACK_INCOMPLETE_MESSAGE},
      {"dropped.mp3", "consent_discard", prepared_runner::CONSENT_DISCARD_MESSAGE},
  };
  std::vector<Json> tracks;
  // The "dropped" track alone waits for "rekordbox" and has neither candidate nor consent. The
  // others have a hole meant for audio and reach the fake, which fails them by name.
  for (const auto& c : cases)
    tracks.push_back(prepared_track(std::string("/m/") + c.file, std::string(c.file) == "dropped.mp3" ? hole("rekordbox") : hole()));
  ::setenv("ZELTO_ANALYZE_WORKERS", "2", 1);
  Lines out;
  prepared_runner::_execute_prepared(manifest_of(tracks), consent_of(), out.emit());
  ::unsetenv("ZELTO_ANALYZE_WORKERS");
  std::map<std::string, Json> by_file;
  for (const auto& l : out.of("error")) by_file[l["file"]] = l;
  // Fewer entries would mean that a case got no error line; the lookups below would then add empty
  // entries to the map.
  ASSERT_EQ(by_file.size(), std::size(cases)) << out.lines.size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(by_file[c.file]["reason"], c.reason);
    EXPECT_EQ(by_file[c.file]["message"], std::string(c.message));
    EXPECT_EQ(by_file[c.file]["track"]["path"], std::string("/m/") + c.file);
  }
}

TEST(PreparedExecution, TracksWithNothingToComputeStartNoWorkerProcess) {
  // A worker program that only records that it was started.
  auto fake = install_fake_phase_b();
  audio_fixtures::TempDir dir;
  const fs::path marker = dir.path() / "started";
  // Starting this program leaves the marker file behind, and it exits without answering any item.
  const fs::path worker = audio_fixtures::write_script(dir.path() / "worker", "touch '" + marker.string() + "'\nexit 3\n");
  prepared_runner::set_worker_program(worker.string());
  ::setenv("ZELTO_ANALYZE_WORKERS", "3", 1);
  std::vector<Json> tracks;
  for (int i = 0; i < 5; ++i) tracks.push_back(prepared_track("/m/cached-" + std::to_string(i) + ".mp3", resolved(), resolved(), resolved()));
  // What phase A took from the analysis cache: all of the first two, part
  // of the third; the others came from tags.
  tracks[0]["cached_fields"] = {"bpm", "key", "energy"};
  // Lists the same three fields as the first track in another order: what counts is that each
  // field is covered, not the order. The third track lacks the energy and so must not claim the
  // cache.
  tracks[1]["cached_fields"] = {"energy", "bpm", "key"};
  tracks[2]["cached_fields"] = {"bpm", "key"};
  Lines out;
  prepared_runner::_execute_prepared(manifest_of(tracks), consent_of(), out.emit());
  ::unsetenv("ZELTO_ANALYZE_WORKERS");
  // The worker program is shared by the whole process. Left as it is, later tests would start the
  // script in place of this test program.
  prepared_runner::set_worker_program("/proc/self/exe");

  EXPECT_FALSE(fs::exists(marker)) << "a worker process was started for tracks with nothing to decode";
  const auto progress = out.of("progress");
  ASSERT_EQ(progress.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const Json& line = progress[static_cast<std::size_t>(i)];
    EXPECT_EQ(line["index"], i);  // in order
    // Only a track whose every value the cache served says it came from there.
    EXPECT_EQ(line.value("from_cache", false), i < 2) << line.dump();
  }
  EXPECT_EQ(out.lines.back()["event"], "done");
  EXPECT_EQ(out.lines.back()["analyzed"], 5);
}

TEST(PreparedExecution, RefusalsAndCancellationComeBeforeAnyLine) {
  auto fake = install_fake_phase_b();
  const Json manifest = manifest_of({prepared_track("/m/a.mp3")});
  Lines out;
  // The manifest names no engine while the options ask for "wendra". The worker pool test names it
  // in both places, and there the run is accepted.
  EXPECT_THROW(prepared_runner::_execute_prepared(manifest, consent_of(Json{{"bpm", true}}), out.emit(),
                                                  Json{{"audio_engine", "wendra"}}),
               contract_checks::PreparedContractError);
  EXPECT_THROW(prepared_runner::_execute_prepared(manifest, consent_of(Json{{"bpm", true}}), out.emit(), nullptr,
                                                  [] { return true; }),
               analyze::AnalysisInterrupted);
  // A categorical manifest with a cached audio tempo of another revision.
  Json cat = manifest_of({prepared_track(
      "/m/a.mp3", Json{{"state", "resolved"}, {"source", "audio"},
                       {"origin", {{"engine", "zelto-categorical-v1"}, {"runtime_revision", 6}}}})});
  // The run is categorical with revision 7, but the stored tempo says it was made with revision 6,
  // so it may not be reused.
  cat["audio_engine"] = "categorical";
  cat["model_directory"] = "/models/cat";
  cat["model_identity"] = nullptr;
  cat["runtime_revision"] = 7;
  EXPECT_THROW(prepared_runner::_execute_prepared(cat, consent_of(), out.emit()), contract_checks::PreparedContractError);
  EXPECT_TRUE(out.lines.empty()) << out.lines.size() << " " << (out.lines.empty() ? "" : out.lines[0].dump());
  // Every track dropped: nothing runs, "done" still closes the run.
  auto events = prepared_runner::_execute_prepared(manifest_of({prepared_track("/m/a.mp3", hole("mixedinkey"))}),
                                                   consent_of(), out.emit());
  // One line for the dropped track, then "done". The whole closing event is compared, so an added
  // or lost member would fail as well.
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[1], (Json{{"event", "done"}, {"tracks", Json::array()}, {"total", 1}, {"analyzed", 0},
                                {"omitted", 1}, {"removed", 0}, {"dedup_groups", Json::array()}}));
}

TEST(PreparedWorkItem, EngineDecidesWhatPhaseBReceivesAndFailuresBecomeCodes) {
  std::vector<analyze::PreparedOptions> seen;
  std::function<void()> raise;
  // Bound by reference: the test changes `raise` between calls, and the same binding then throws
  // the new error. While `raise` is empty the call succeeds.
  keyhub::ScopedBindings bind([&](keyhub::Bindings& b) {
    b.analyze_prepared_track = [&](const analyze::PreparedWorkItem& item, const analyze::PreparedOptions& o) {
      seen.push_back(o);
      if (raise) raise();
      return Json{{"path", item.prepared_track.at("path")}};
    };
  });
  const analyze::PreparedWorkItem item{3, prepared_track("/m/a.mp3"), {"bpm"}};
  const prepared_runner::ProgressFn progress = [](const Json&) {};
  const prepared_runner::CancelledFn cancelled = [] { return false; };
  const Json categorical = {{"audio_engine", "categorical"}, {"model_directory", "/models/c"},
                            {"model_identity", nullptr}, {"runtime_revision", 7}};
  // The first three forms must all mean "auto" without callbacks. The fourth carries a model
  // folder that must not be passed on, and only the categorical one hands over everything.
  for (const Json& options : {Json(nullptr), Json::object(), Json{{"audio_engine", "auto"}},
                              Json{{"audio_engine", "wendra"}, {"model_directory", "/x"}}, categorical}) {
    auto r = prepared_runner::_pool_prepared_one(item, options, progress, cancelled);
    EXPECT_EQ(r.index, 3);
    EXPECT_EQ(r.track["path"], "/m/a.mp3");
    EXPECT_FALSE(r.error);
  }
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].audio_engine, "auto");
    EXPECT_FALSE(seen[i].progress || seen[i].cancelled);
  }
  EXPECT_EQ(seen[3].audio_engine, "wendra");
  EXPECT_FALSE(seen[3].model_directory || seen[3].progress || seen[3].cancelled);
  EXPECT_EQ(seen[4].audio_engine, "categorical");
  EXPECT_EQ(seen[4].model_directory, "/models/c");
  EXPECT_EQ(seen[4].runtime_revision, 7);
  EXPECT_TRUE(seen[4].progress && seen[4].cancelled);
  // Without callbacks the categorical item still runs, with none.
  prepared_runner::_pool_prepared_one(item, categorical);
  EXPECT_FALSE(seen.back().progress || seen.back().cancelled);

  // The code is the part before the colon, so "...revision_mismatch: got 6" loses its detail. The
  // plain sentence of the last case is no code and becomes "generic".
  const std::vector<std::pair<std::function<void()>, std::string>> failures{
      {[] { throw analyze::AnalysisError("invalid_categorical_progress"); }, "invalid_categorical_progress"},
      {[] { throw analyze::AnalysisError("zelto_categorical_runtime_revision_mismatch: got 6"); },
       "zelto_categorical_runtime_revision_mismatch"},
      {[] { throw std::invalid_argument("categorical without underscore"); }, "generic"},
  };
  for (const auto& [thrower, code] : failures) {
    raise = thrower;
    auto r = prepared_runner::_pool_prepared_one(item, categorical, progress, cancelled);
    EXPECT_TRUE(r.track.is_null());
    EXPECT_EQ(r.error, code);
  }
  // A cancellation must leave the call as an exception. Turned into an error code, it would look
  // like one failed track and the run would go on.
  raise = [] { throw analyze::AnalysisInterrupted(); };
  EXPECT_THROW(prepared_runner::_pool_prepared_one(item, categorical, progress, cancelled),
               analyze::AnalysisInterrupted);
}

// ---- Worker processes ---------------------------------------------------------------------

std::vector<pid_t> leftover_decoders() { return cli_test::leftover_processes(kRunnerDecoderMarker); }

TEST(PreparedPool, EveryTrackGetsOneLineWhateverItsWorkerDoes) {
  // Generous enough for a worker to start on a loaded machine.
  prepared_runner::ScopedTiming timing(fast_timing(2.0 * cli_test::kStartSlowdown));
  // Mixes results, a dying worker, an error and two tracks that outlast the deadline. With just
  // two time-outs the limit of three in a row cannot be reached, so the run goes on to the end.
  const std::vector<std::string> names{"ok-1.mp3", "crash.mp3", "fail.mp3", "long.mp3",
                                       "decoder.mp3", "ok-2.mp3", "partial.mp3", "ok-3.mp3"};
  std::vector<Json> tracks;
  for (const auto& n : names) tracks.push_back(prepared_track("/m/" + n));
  ::setenv("ZELTO_ANALYZE_WORKERS", "3", 1);
  Json manifest = manifest_of(tracks);
  // The engine has to stand in the manifest as well as in the options, or the run is refused.
  manifest["audio_engine"] = "wendra";
  Lines out;
  prepared_runner::_execute_prepared(manifest, consent_of(), out.emit(), Json{{"audio_engine", "wendra"}});
  ::unsetenv("ZELTO_ANALYZE_WORKERS");

  std::map<long long, Json> by_index;
  for (const auto& t : out.tracks()) EXPECT_TRUE(by_index.emplace(t["index"].get<long long>(), t).second);
  ASSERT_EQ(by_index.size(), names.size());
  EXPECT_EQ(by_index[0]["event"], "progress");
  EXPECT_EQ(by_index[1]["reason"], "worker_lost");
  EXPECT_EQ(by_index[2]["reason"], "generic");
  EXPECT_EQ(by_index[3]["reason"], "track_timeout");
  EXPECT_EQ(by_index[4]["reason"], "track_timeout");
  EXPECT_EQ(by_index[6]["reason"], "wendra_bpm_unresolved");
  EXPECT_EQ(by_index[7]["event"], "progress");
  // The worker ran the second engine; the failed track carries its prepared payload.
  EXPECT_EQ(by_index[1]["track"]["path"], "/m/crash.mp3");
  const auto beats = out.of("heartbeat");
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats[0]["engine"], "wendra");
  EXPECT_EQ(out.lines.back()["event"], "done");
  // The three "ok" tracks; the other five each end in an error line.
  EXPECT_EQ(out.lines.back()["analyzed"], 3);
  // The decoder is a child of the worker, so ending the worker alone would leave it running. The
  // next line checks that no child process of this test remains either.
  EXPECT_TRUE(leftover_decoders().empty());
  EXPECT_TRUE(cli_test::own_children().empty());
}

TEST(PreparedPool, CancellationEndsEveryWorkerAndDecoder) {
  prepared_runner::ScopedTiming timing(fast_timing(30.0));
  std::vector<Json> tracks;
  // Three workers are busy with the two decoders and the long track when the cancellation comes
  // after 300 ms; the fourth track is still waiting.
  for (const char* n : {"decoder-1.mp3", "decoder-2.mp3", "long.mp3", "ok.mp3"}) tracks.push_back(prepared_track(std::string("/m/") + n));
  std::atomic<bool> cancel{false};
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  ::setenv("ZELTO_ANALYZE_WORKERS", "3", 1);
  Lines out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(prepared_runner::_execute_prepared(manifest_of(tracks), consent_of(), out.emit(), nullptr,
                                                  [&] { return cancel.load(); }),
               analyze::AnalysisInterrupted);
  ::unsetenv("ZELTO_ANALYZE_WORKERS");
  later.join();
  // Far less than the sleep of the decoders (about 62 s), so they must have been ended, not waited
  // for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
  EXPECT_TRUE(out.of("done").empty());
  EXPECT_TRUE(leftover_decoders().empty());
  EXPECT_TRUE(cli_test::own_children().empty());
}

// ---- The whole command in its own process ---------------------------------------------------

const char* kEngineArgument = "--prepared-test-engine";

// Runs this test program as an engine whose phase B is the fake above.
subprocess::Result run_test_engine(const std::vector<std::string>& args, std::vector<std::string> env = {},
                                   std::chrono::milliseconds timeout = 60s) {
  // Starts this same test program. The first argument leads to the engine entry at the end, which
  // passes on what follows it.
  std::vector<std::string> argv{"/proc/self/exe", kEngineArgument};
  argv.insert(argv.end(), args.begin(), args.end());
  subprocess::Options o;
  o.timeout = timeout;
  env.push_back("PATH=/usr/bin:/bin");
  // Handed on so that decoders started by the engine's workers carry the marker this process
  // searches for.
  env.push_back("ZELTO_TEST_DECODER_MARKER=" + kRunnerDecoderMarker);
  o.env = env;
  return subprocess::run(argv, o);
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests running side by side apart; the removal clears
    // what an earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("zelto-session-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  // Also fine after the test that deletes the folder during its run, since removing a path that
  // does not exist is no error.
  void TearDown() override { fs::remove_all(dir); }

  // A session folder with the manifest of these tracks and a consent for every field.
  std::vector<std::string> session(const std::vector<std::string>& names, const std::string& engine = "auto") {
    // The full layout that reading a manifest checks.
    Json m = manifest_of({});
    m["request_key"] = "k1";
    m["created_at_unix_ms"] = 1700000000000LL;
    m["inventory"] = Json::array();
    const Json audio_hole = {{"state", "hole"}, {"reason", "missing_metadata"}, {"selected_source", "audio"}};
    const Json energy = {{"state", "resolved"}, {"value", 6}, {"source", "mixedinkey"}, {"version", 6},
                         {"origin", {{"kind", "tag"}}}};
    for (const auto& n : names) {
      const std::string path = "/m/" + n;
      // Size and time must agree with the identity given in the track below (10 and 20).
      m["inventory"].push_back(Json{{"path", path}, {"size_bytes", 10}, {"mtime_ns", 20}});
      m["tracks"].push_back(Json{{"path", path}, {"title", n}, {"is_extended", false},
                                 {"identity", {{"size_bytes", 10}, {"mtime_ns", 20}}},
                                 {"fields", {{"bpm", audio_hole}, {"key", audio_hole}, {"energy", energy}}},
                                 {"matches", Json::object()}});
    }
    m["metrics"] = Json{{"cache_field_hits", {{"bpm", 0}, {"key", 0}, {"energy", 0}}}};
    if (engine == "categorical") {
      m["audio_engine"] = "categorical";
      m["model_directory"] = "/models/cat";
      m["model_identity"] = nullptr;
      m["runtime_revision"] = 7;
      m["audio_field_versions"] = Json{{"bpm", 12}};
    }
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before an engine is started on it.
    std::ofstream(dir / "prepared.json") << m.dump();
    std::ofstream(dir / "consent.json") << consent_of(Json{{"bpm", true}, {"key", true}}).dump();
    // The cancel file is only named here, not created. A test cancels the run by creating it.
    return {"analyze-prepared", "--prepared-file", (dir / "prepared.json").string(), "--consent-file",
            (dir / "consent.json").string(), "--cancel-file", (dir / "cancel").string()};
  }

  fs::path dir;
};

// Indices of the track lines; a second line for one index fails the test.
std::set<long long> track_indices(const std::vector<Json>& lines) {
  std::set<long long> seen;
  for (const auto& l : lines) {
    if (l["event"] != "progress" && l["event"] != "error") continue;
    // An error that ends the whole run, such as "analysis_tracks_timeout", has no index and
    // belongs to no track.
    if (!l.contains("index")) continue;
    EXPECT_TRUE(seen.insert(l["index"].get<long long>()).second) << l.dump();
  }
  return seen;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = cli_test::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in brackets and may itself hold spaces or brackets, so the last ")" is
  // the one to trust: in "812 (a) b) S 640" the rest read is "S 640", giving 640. Text without a
  // bracket gives 0.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Prepared workers of an engine that this test process started.
std::vector<pid_t> test_workers() {
  std::vector<pid_t> found;
  for (pid_t pid : cli_test::leftover_processes("--zelto-pool-worker")) {
    // The test starts the engine and the engine starts the worker, so the worker's grandparent is
    // this process. Workers of other test programs running at the same time are thereby left out.
    if (parent_of(parent_of(pid)) == ::getpid()) found.push_back(pid);
  }
  return found;
}

TEST_F(Session, CancelFileAtStartAndMidRun) {
  auto args = session({"long-1.mp3", "decoder.mp3", "long-2.mp3", "ok.mp3"});
  std::ofstream(dir / "cancel") << "";
  auto at_start = run_test_engine(args);
  EXPECT_EQ(at_start.exit_code, 130);
  EXPECT_EQ(at_start.out, "{\"event\":\"cancelled\",\"code\":\"analysis_cancelled\",\"message\":\"analysis_cancelled\"}\n");
  // The file would cancel the second run at its start too.
  fs::remove(dir / "cancel");

  std::thread later([&] {
    // By now the engine should have its workers busy, while the first three tracks need 3 s or
    // more.
    std::this_thread::sleep_for(700ms);
    std::ofstream(dir / "cancel") << "";
  });
  auto mid = run_test_engine(args, {"ZELTO_ANALYZE_WORKERS=3"});
  later.join();
  EXPECT_EQ(mid.exit_code, 130);
  const auto lines = cli_test::json_lines(mid.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "cancelled");
  // Three workers hold the first three tracks, none of which finished.
  EXPECT_TRUE(track_indices(lines).empty());
  EXPECT_TRUE(leftover_decoders().empty());
  EXPECT_TRUE(test_workers().empty());
}

TEST_F(Session, KilledWorkerAndRemovedSessionFolderDoNotStopTheRun) {
  auto args = session({"slow-1.mp3", "long.mp3", "slow-2.mp3", "ok.mp3"});
  audio_fixtures::TempDir marks;
  const fs::path long_pid = marks.path() / "long.pid";
  std::thread killer([&] {
    // Timed from the start of the long track, not of the engine (whose start
    // a loaded machine can stretch): by then the other worker has done the
    // three short tracks, and the long one runs on.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(long_pid) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    // A third of the long track's time, so the kill falls in the middle of it, with two thirds
    // still to run.
    std::this_thread::sleep_for(1000ms * cli_test::kStartSlowdown);
    // Every worker of the engine is hit, but one that holds no track loses none, so just the long
    // track is reported as lost.
    for (pid_t pid : test_workers()) ::kill(pid, SIGKILL);
    // The manifest and consent were read before the tracks began. The vanished folder takes the
    // place of the cancel file with it, which must not count as a cancellation.
    fs::remove_all(dir);
  });
  auto r = run_test_engine(args, {"ZELTO_ANALYZE_WORKERS=2", "ZELTO_TEST_LONG_PID_FILE=" + long_pid.string()});
  killer.join();
  // A lost track is a line in the output, not a failure of the command.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = cli_test::json_lines(r.out);
  EXPECT_EQ(track_indices(lines), (std::set<long long>{0, 1, 2, 3}));
  std::map<long long, Json> by_index;
  for (const auto& l : lines) {
    if (l.contains("index")) by_index[l["index"].get<long long>()] = l;
  }
  EXPECT_EQ(by_index[1]["reason"], "worker_lost");
  EXPECT_EQ(lines.back()["event"], "done");
  EXPECT_EQ(lines.back()["analyzed"], 3);
  EXPECT_TRUE(test_workers().empty());
}

TEST_F(Session, HangingCategoricalTrackTimesOutAndTheProcessEndsAtOnce) {
  // Categorical tracks run on threads inside the engine, so the stuck one cannot be killed like a
  // worker process; the engine has to exit while that thread still sleeps.
  auto args = session({"ok.mp3", "stuck.mp3"}, "categorical");
  const auto start = std::chrono::steady_clock::now();
  auto r = run_test_engine(args, {"ZELTO_TEST_TRACK_TIMEOUT_MS=300"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The given-up thread would run 20 s more; the process does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  const auto lines = cli_test::json_lines(r.out);
  EXPECT_EQ(track_indices(lines), (std::set<long long>{0, 1}));
  bool timed_out = false;
  for (const auto& l : lines) timed_out = timed_out || (l["event"] == "error" && l["reason"] == "track_timeout");
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(lines.back()["event"], "done");

  // Every slot stuck: the run stops with its own error and exit code.
  auto stuck = run_test_engine(session({"stuck-1.mp3", "stuck-2.mp3", "stuck-3.mp3"}, "categorical"),
                               {"ZELTO_TEST_TRACK_TIMEOUT_MS=200", "ZELTO_ANALYZE_WORKERS=3"});
  EXPECT_EQ(stuck.exit_code, 3);
  // The last line is the run's own error, without an index, in place of "done".
  EXPECT_EQ(cli_test::json_lines(stuck.out).back(),
            (Json{{"event", "error"}, {"code", "analysis_tracks_timeout"}, {"message", "analysis_tracks_timeout"}}));
  EXPECT_EQ(stuck.err, "analysis_tracks_timeout\n");
}

}  // namespace

// Entry of this test program when started as a prepared worker: phase B is
// this file's fake.
int prepared_runner_test_worker() {
  // Bound before the first item is read, and held until the worker's input ends.
  auto fake = install_fake_phase_b();
  return prepared_runner::prepared_worker_main();
}

// Entry of this test program when started as the engine of the tests above.
int prepared_runner_test_engine(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto fake = install_fake_phase_b();
  prepared_runner::Timing t;
  // Given in milliseconds and kept in seconds: "300" becomes 0.3. Without the variable the default
  // deadline stays.
  if (auto ms = textfmt::env("ZELTO_TEST_TRACK_TIMEOUT_MS")) t.track_timeout = std::stod(*ms) / 1000.0;
  t.poll = 0.05;
  t.worker_stop_grace = 0.3;
  prepared_runner::ScopedTiming timing(t);
  // Skips the program name and the argument that chose this entry, so the command line sees just
  // its own arguments.
  return zelto_cli::main(std::vector<std::string>(argv + 2, argv + argc));
}
