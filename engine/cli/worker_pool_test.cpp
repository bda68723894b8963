#include "cli/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "audio/pcmgate.hpp"
#include "cli/cli_test_support.hpp"
#include "cli/test_slowdown.hpp"
#include "cli/zelto_cli.hpp"
#include "core/fft.hpp"
#include "core/subprocess.hpp"
#include "core/transient_memory.hpp"

namespace {

using worker_pool::json;
using worker_pool::WorkItem;
using worker_pool::WorkResult;
using namespace std::chrono_literals;

// Marker in the command line of the fake decoders these tests start, so that
// a leftover one can be found in /proc; one per test process, handed to its
// workers through the environment, so tests side by side never mix them up.
const std::string kDecoderMarker = [] {
  if (const char* inherited = std::getenv("ZELTO_TEST_POOL_DECODER_MARKER")) return std::string(inherited);
  std::string marker = "61.4142" + std::to_string(::getpid());
  ::setenv("ZELTO_TEST_POOL_DECODER_MARKER", marker.c_str(), 1);
  return marker;
}();

// This process's resident memory (kB), from /proc.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A worker target whose behaviour is chosen by the file name.
WorkResult behave(const WorkItem& item) {
  const std::string name = worker_pool::file_name(item.path);
  WorkResult r;
  r.idx = item.idx;
  // Resident memory at the start of this item: what the items before left behind.
  const long resident_at_start = resident_kib();
  if (name.rfind("transform", 0) == 0) {
    // The transform of a 60 s stretch at 22,050 Hz whose sample count is a
    // prime: a power-of-two transform of 2^22 points, some 300 MB of tables.
    std::vector<double> signal(1'322'977);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = std::sin(0.01 * static_cast<double>(i));
    const auto bins = fft::rfft(signal);
    if (std::abs(bins[0].real()) > 1e9) r.logs.push_back("unexpected");
  }
  if (name.rfind("hang", 0) == 0) {
    while (true) ::pause();
  }
  if (name.rfind("crash", 0) == 0) ::raise(SIGKILL);
  if (name.rfind("segv", 0) == 0) ::raise(SIGSEGV);
  if (name.rfind("exit", 0) == 0) ::_exit(0);
  if (name.rfind("junk", 0) == 0) {
    const char junk[] = "\x00\x00\x00\x05not-a-message-at-all";
    ssize_t w = ::write(worker_pool::RESULT_FD, junk, sizeof junk);
    (void)w;
    ::pause();
  }
  if (name.rfind("bigjunk", 0) == 0) {
    const char junk[] = "\xff\xff\xff\xff";
    ssize_t w = ::write(worker_pool::RESULT_FD, junk, 4);
    (void)w;
    ::pause();
  }
  if (name.rfind("stdout", 0) == 0) {
    std::printf("{\"event\":\"stray\"}\n");
    std::fflush(stdout);
  }
  if (name.rfind("decoder", 0) == 0) {
    // A decoder that never ends, as the worker's own child.
    subprocess::run({"/bin/sleep", kDecoderMarker});
  }
  if (name.rfind("denied", 0) == 0) {
    r.error = json{{"type", "PermissionError"}, {"message", "Permission denied"}};
    r.logs = {"  leyendo  "};
    return r;
  }
  if (name.rfind("corrupt", 0) == 0) {
    r.error = zelto_cli::error_descriptor(pcmgate::PcmgateError(pcmgate::kFfmpegDecodeFailed));
    return r;
  }
  const json& opts = worker_pool::installed_options();
  json track = json::object({{"path", item.path}, {"pid", static_cast<long>(::getpid())}});
  if (opts.is_object() && opts.contains("needed_by_path") && opts["needed_by_path"].contains(item.path)) {
    track["needed"] = opts["needed_by_path"][item.path];
  }
  if (opts.is_object() && opts.contains("tag")) track["tag"] = opts["tag"];
  track["resident_kib_at_start"] = resident_at_start;
  r.track = track;
  r.logs = {"line for " + name};
  return r;
}

struct Report {
  std::size_t idx;
  std::string name;
  json track;
  std::vector<std::string> logs;
  std::optional<std::string> message, category;
};

struct Collector {
  std::vector<Report> reports;
  worker_pool::EmitResult emit() {
    return [this](std::size_t idx, const std::string& name, const json& track, const std::vector<std::string>& logs,
                  const std::optional<std::string>& message, const std::optional<std::string>& category) {
      reports.push_back({idx, name, track, logs, message, category});
    };
  }
  std::map<std::size_t, Report> by_index() const {
    std::map<std::size_t, Report> m;
    for (const auto& r : reports) m.emplace(r.idx, r);
    return m;
  }
};

worker_pool::PoolConfig test_config(double timeout) {
  worker_pool::PoolConfig c;
  c.timeout = timeout;
  c.worker_program = "/proc/self/exe";
  c.worker_target = "behave";
  c.sequential_target = behave;
  c.stop_grace = 0.3;
  return c;
}

TEST(WorkerPool, EveryTrackIsReportedOnceWhateverItsWorkerDoes) {
  const std::vector<std::string> files{"/m/ok-1.mp3",  "/m/hang.mp3",   "/m/crash.mp3", "/m/junk.mp3",
                                       "/m/ok-2.wav",  "/m/segv.flac",  "/m/decoder.mp3", "/m/denied.mp3",
                                       "/m/corrupt.mp3", "/m/stdout.mp3", "/m/bigjunk.mp3", "/m/exit.mp3",
                                       "/m/ok-3.ogg"};
  Collector c;
  int starts = 0;
  auto config = test_config(1.0 * cli_test::kStartSlowdown);
  config.before_start = [&] { ++starts; };
  worker_pool::run_supervised_parallel(files, json{{"tag", "t"}}, 4, c.emit(), config);

  ASSERT_EQ(c.reports.size(), files.size());
  auto by = c.by_index();
  ASSERT_EQ(by.size(), files.size());
  struct Expect {
    std::size_t idx;
    std::optional<std::string> category;
  };
  const std::vector<Expect> expected{
      {0, std::nullopt},   {1, "timeout"},         {2, "generic"}, {3, "generic"}, {4, std::nullopt},
      {5, "generic"},      {6, "timeout"},         {7, "permission"}, {8, "corrupt_media"},
      {9, std::nullopt},   {10, "generic"},        {11, "generic"}, {12, std::nullopt},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(files[e.idx]);
    const Report& r = by.at(e.idx);
    EXPECT_EQ(r.category, e.category);
    EXPECT_EQ(r.name, worker_pool::file_name(files[e.idx]));
    if (!e.category) {
      EXPECT_FALSE(r.message.has_value());
      EXPECT_EQ(r.track["path"], files[e.idx]);
      EXPECT_EQ(r.track["tag"], "t");  // the options crossed to the worker
      EXPECT_NE(r.track["pid"].get<long>(), static_cast<long>(::getpid()));
    } else {
      EXPECT_TRUE(r.track.is_null() || e.category == "permission" || e.category == "corrupt_media");
    }
  }
  EXPECT_EQ(by.at(1).message, std::string(zelto_cli::MSG_TIMEOUT));
  EXPECT_EQ(by.at(2).message, std::string(zelto_cli::MSG_GENERIC));
  EXPECT_EQ(by.at(7).logs, std::vector<std::string>{"  leyendo  "});  // passed on as the worker sent them
  // Four workers, then one replacement per failed-by-death-or-deadline track.
  EXPECT_EQ(starts, 4 + 7);
  EXPECT_TRUE(cli_test::leftover_processes(kDecoderMarker).empty());
  EXPECT_TRUE(cli_test::own_children().empty());
}

// A track whose whole-signal transform needs far more memory than the
// others must not leave the worker (with its heap settings) that much
// heavier for the tracks after it.
TEST(WorkerPool, AWorkerGivesBackWhatOneHeavyTrackTook) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  const std::vector<std::string> files{"/m/ok-1.mp3", "/m/ok-2.mp3", "/m/transform.wav", "/m/ok-3.mp3",
                                       "/m/transform-2.wav", "/m/ok-4.mp3"};
  Collector c;
  worker_pool::run_supervised_parallel(files, json::object(), 1, c.emit(), test_config(120.0 * cli_test::kStartSlowdown));
  auto by = c.by_index();
  ASSERT_EQ(by.size(), files.size());
  std::set<long> pids;
  for (const auto& [idx, report] : by) {
    ASSERT_FALSE(report.category.has_value()) << files[idx];
    pids.insert(report.track["pid"].get<long>());
  }
  ASSERT_EQ(pids.size(), 1u);  // one worker saw every track
  const auto at_start = [&](std::size_t idx) { return by.at(idx).track["resident_kib_at_start"].get<long>(); };
  const long before = at_start(2);
  // Each transform's tables were some 300 MB; a worker that kept them
  // would start the next track that much heavier.
  EXPECT_LT(at_start(3), before + 32 * 1024) << "kB resident before the first heavy track: " << before;
  EXPECT_LT(at_start(5), before + 32 * 1024) << "kB resident before the first heavy track: " << before;
}

// Categorical tracks run in the command's own process, each with threads
// of its own. Started with this argument, the test program plays six such
// tracks the way the engine runs them and prints its resident memory (kB)
// before the first and after the last.
const char* kInProcessTracksArgument = "--in-process-tracks";

int in_process_tracks() {
  worker_pool::enter_categorical_process();
  // One large buffer freed lets the heap keep blocks of up to 32 MiB, as a
  // track's first long transform does.
  { std::vector<char> large(30u << 20, 1); }
  const long before = resident_kib();
  for (int track = 0; track < 6; ++track) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([track, t] {
        std::vector<std::vector<float>> buffers;
        for (int k = 0; k < 12; ++k) buffers.emplace_back((3u << 18) + 1024u * static_cast<unsigned>(track * 4 + t), 1.0f);
      });
    }
    for (auto& th : threads) th.join();
    transient_memory::release();
  }
  std::printf("%ld %ld\n", before, resident_kib());
  return 0;
}

// What the threads of one in-process track freed must not stay with the
// process for the tracks after it (each track above takes some 150 MB).
TEST(InProcessTracks, WhatATracksThreadsFreedGoesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in quarantine";
#endif
  const subprocess::Result run = subprocess::run({"/proc/self/exe", kInProcessTracksArgument});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  long before = 0, after = 0;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "%ld %ld", &before, &after), 2) << run.out;
  EXPECT_LT(after, before + 24 * 1024) << "kB resident before the first track: " << before;
}

TEST(WorkerPool, NeededFieldsTravelPerItemAndEmptyListStartsNothing) {
  Collector c;
  int starts = 0;
  auto config = test_config(20.0);
  config.before_start = [&] { ++starts; };
  worker_pool::run_supervised_parallel({}, json::object(), 4, c.emit(), config);
  EXPECT_TRUE(c.reports.empty());
  EXPECT_EQ(starts, 0);

  const std::vector<std::string> files{"/a/one.mp3", "/a/two.mp3", "/a/three.mp3"};
  json opts{{"needed_by_path", {{"/a/two.mp3", {"key"}}, {"/a/three.mp3", json::array()}}}};
  worker_pool::run_supervised_parallel(files, opts, 8, c.emit(), config);
  auto by = c.by_index();
  ASSERT_EQ(by.size(), 3u);
  EXPECT_FALSE(by.at(0).track.contains("needed"));
  EXPECT_EQ(by.at(1).track["needed"], json({"key"}));
  EXPECT_EQ(by.at(2).track["needed"], json::array());
  EXPECT_EQ(starts, 3);  // never more workers than files
  EXPECT_TRUE(cli_test::own_children().empty());
}

TEST(WorkerPool, WorkersThatCannotStartFallBackWithTheSameDeadline) {
  Collector c;
  auto config = test_config(0.3);
  config.worker_program = "/nonexistent/zelto-worker";
  std::atomic<int> calls{0};
  // The slow track is held until the test lets it go, so the run returning
  // while it is still held shows that it did not wait for it. It is shared
  // with the given-up thread, which outlives the run.
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    bool released = false, finished = false;
  };
  const auto held = std::make_shared<Held>();
  config.sequential_target = [&calls, held](const WorkItem& item) {
    ++calls;
    const bool slow = worker_pool::file_name(item.path) == "slow.mp3";
    if (slow) {
      std::unique_lock lock(held->m);
      held->cv.wait_for(lock, 60s, [&] { return held->released; });
    }
    WorkResult r;
    r.idx = item.idx;
    r.track = json{{"path", item.path}};
    if (slow) {
      std::lock_guard lock(held->m);
      held->finished = true;
      held->cv.notify_all();
    }
    return r;
  };
  const std::vector<std::string> files{"/f/a.mp3", "/f/slow.mp3", "/f/b.mp3"};
  worker_pool::run_supervised_parallel(files, json::object(), 2, c.emit(), config);
  {
    std::unique_lock lock(held->m);
    EXPECT_FALSE(held->finished);  // the slow track did not hold the run
    held->released = true;
    held->cv.notify_all();
  }
  ASSERT_EQ(c.reports.size(), 3u);
  auto by = c.by_index();
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by.at(1).category, "timeout");
  EXPECT_FALSE(by.at(0).category.has_value());
  EXPECT_FALSE(by.at(2).category.has_value());
  EXPECT_EQ(calls.load(), 3);
  // The given-up thread finishes before the next test.
  std::unique_lock lock(held->m);
  EXPECT_TRUE(held->cv.wait_for(lock, 60s, [&] { return held->finished; }));
}

TEST(WorkerPool, AnErrorOfTheCallbackStopsEveryWorker) {
  auto config = test_config(20.0);
  const std::vector<std::string> files{"/e/ok-1.mp3", "/e/hang-1.mp3", "/e/hang-2.mp3"};
  EXPECT_THROW(worker_pool::run_supervised_parallel(
                   files, json::object(), 3,
                   [](std::size_t, const std::string&, const json&, const std::vector<std::string>&,
                      const std::optional<std::string>&, const std::optional<std::string>&) {
                     throw zelto_cli::OutputClosed();
                   },
                   config),
               zelto_cli::OutputClosed);
  EXPECT_TRUE(cli_test::own_children().empty());
}

// ---- The per-track worker in this process ----------------------------------------

TEST(PoolAnalyzeOne, PassesOptionsAndTurnsFailuresIntoDescriptors) {
  std::vector<worker_pool::AnalyzeCall> calls;
  json answer = json{{"bpm", 120.0}};
  std::function<void()> raise;
  worker_pool::ScopedAnalyzeTrack bind([&](const worker_pool::AnalyzeCall& call) {
    calls.push_back(call);
    call.log_fn("  hola \n");
    call.log_fn("   ");
    if (raise) raise();
    return answer;
  });

  // Defaults: no options installed.
  worker_pool::pool_init(nullptr);
  auto r = worker_pool::pool_analyze_one({3, "/x/a.mp3"});
  EXPECT_EQ(r.idx, 3u);
  EXPECT_EQ(r.track, answer);
  EXPECT_TRUE(r.error.is_null());
  EXPECT_EQ(r.logs, (std::vector<std::string>{"hola", ""}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].trust_tags, false);
  EXPECT_EQ(calls[0].analysis_policy, "audio");
  EXPECT_EQ(calls[0].audio_engine, "auto");
  EXPECT_EQ(calls[0].bpm_source, "audio");
  EXPECT_FALSE(calls[0].needed.has_value());
  EXPECT_TRUE(calls[0].categorical.is_null());

  // A key present with null passes null; a listed path with an empty list
  // gets an empty set, duplicates collapse.
  worker_pool::pool_init(json{{"trust_tags", nullptr},
                              {"needed_by_path", {{"/x/a.mp3", json::array()}, {"/x/b.mp3", {"key", "key", "bpm"}}}},
                              {"model_directory", "/m"}});
  worker_pool::pool_analyze_one({0, "/x/a.mp3"});
  worker_pool::pool_analyze_one({1, "/x/b.mp3"});
  EXPECT_TRUE(calls[1].trust_tags.is_null());
  EXPECT_EQ(calls[1].needed, std::vector<std::string>{});
  EXPECT_EQ(calls[2].needed, (std::vector<std::string>{"key", "bpm"}));
  EXPECT_TRUE(calls[2].categorical.is_null());  // not the categorical engine

  // Categorical: the model keys always travel; a record without a BPM is
  // inconclusive and keeps its track.
  worker_pool::pool_init(json{{"audio_engine", "categorical"}});
  const std::vector<std::pair<json, json>> inconclusive{
      {json{{"bpm", nullptr}, {"categorical", {{"result", {{"inconclusive_reason", "categorical_phase_inconclusive"}}}}}},
       json{{"type", "CategoricalInconclusive"}, {"message", "categorical_phase_inconclusive"}}},
      {json{{"categorical", {{"result", {{"inconclusive_reason", ""}}}}}},
       json{{"type", "CategoricalInconclusive"}, {"message", "categorical_bpm_unresolved"}}},
      {json{{"bpm", 128.0}, {"categorical", {{"result", json::object()}}}}, nullptr},
      {json{{"bpm", nullptr}, {"categorical", nullptr}}, nullptr},
  };
  for (const auto& [track, error] : inconclusive) {
    SCOPED_TRACE(track.dump());
    answer = track;
    auto res = worker_pool::pool_analyze_one({0, "/x/c.mp3"});
    EXPECT_EQ(res.track, track);
    EXPECT_EQ(res.error, error);
  }
  EXPECT_EQ(calls.back().categorical, json({{"model_directory", nullptr}, {"model_identity", nullptr},
                                            {"runtime_revision", nullptr}}));

  // Errors: a decoding failure carries its decode class; a cancellation passes.
  worker_pool::pool_init(json::object());
  raise = [] { throw pcmgate::PcmgateError(pcmgate::kFfmpegTimeout); };
  auto dec = worker_pool::pool_analyze_one({0, "/x/d.mp3"});
  EXPECT_TRUE(dec.track.is_null());
  EXPECT_EQ(dec.error, json({{"type", "PcmgateError"}, {"message", "ffmpeg_timeout"}, {"decode_class", "timeout"}}));
  EXPECT_EQ(dec.logs, (std::vector<std::string>{"hola", ""}));
  raise = [] { throw std::runtime_error("boom"); };
  EXPECT_EQ(worker_pool::pool_analyze_one({0, "/x/e.mp3"}).error,
            json({{"type", "runtime_error"}, {"message", "boom"}}));
  raise = [] { throw zelto_cli::InterruptedError("categorical_analysis_cancelled"); };
  EXPECT_THROW(worker_pool::pool_analyze_one({0, "/x/f.mp3"}), zelto_cli::InterruptedError);
  worker_pool::pool_init(nullptr);
}

}  // namespace

// Prepared workers of the prepared runner's tests (prepared_runner_test.cpp).
int prepared_runner_test_worker();
int prepared_runner_test_engine(int argc, char** argv);

// The test program is also the worker program of these tests: started with
// the hidden worker argument it runs the worker loop with the targets above.
int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == zelto_cli::WORKER_ARGUMENT && std::string_view(argv[2]) == "prepared") {
    return prepared_runner_test_worker();
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--prepared-test-engine") return prepared_runner_test_engine(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == kInProcessTracksArgument) return in_process_tracks();
  if (argc >= 2 && std::string_view(argv[1]) == zelto_cli::WORKER_ARGUMENT) {
    return worker_pool::worker_main(argc, argv, {{"behave", behave}});
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
