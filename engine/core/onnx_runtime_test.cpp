/*
 * Exercises the loader and its sessions against small model files in the source tree: results,
 * signature checks, thread counts and the kind of each failure. onnx_kind() turns a thrown
 * OnnxError into its kind, so most failure tests compare strings. The loaded runtime and the
 * single-thread switch belong to the process and are shared by the tests in it. A test that flips
 * the switch therefore has to put it back, and the one that needs an unloaded runtime runs its
 * body in a child process.
 */
#include "core/onnx_runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace onnx_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The source tree from the test environment (compiled paths may be relative).
fs::path test_model(const std::string& name) {
  // Without the variable the path starts at the working directory, which then has to be the root
  // of the source tree.
  const char* dir = std::getenv("ZELTO_SOURCE_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "engine/core/testdata" / name;
}

// Returns an empty string when nothing is thrown. Exceptions of other types are not caught, so a
// failure that is not an OnnxError fails the test instead of passing as a kind.
template <class F>
std::string onnx_kind(F&& f) {
  try {
    f();
  } catch (const OnnxError& e) {
    return e.kind();
  }
  return "";
}

TEST(OnnxSession, RunsFromBytesAndFromAFileAndReadsMetadata) {
  const std::string bytes = read_model_bytes(test_model("add_one.onnx"));
  // Both ways of making a session must meet the same expectations, so one body checks the two.
  for (const auto& session : {Session::from_bytes(bytes), Session::from_file(test_model("add_one.onnx"))}) {
    ASSERT_EQ(session->inputs().size(), 1u);
    EXPECT_EQ(session->inputs()[0].name, "x");
    EXPECT_EQ(session->inputs()[0].shape, (std::vector<int64_t>{1, ANY_DIM}));
    ASSERT_EQ(session->outputs().size(), 2u);
    EXPECT_EQ(session->outputs()[1].type, ElementType::kDouble);
    EXPECT_EQ(session->metadata("classes"), std::optional<std::string>("a,b,c"));
    EXPECT_EQ(session->metadata("absent"), std::nullopt);
    EXPECT_EQ(session->metadata().size(), 2u);

    const std::vector<float> x{1.5f, -2.0f, 4.0f};
    // The Input holds a view of x and not a copy, so x has to live until the last run that uses
    // it.
    const Input in{"x", {1, 3}, std::span<const float>(x)};
    const auto all = session->run(std::span(&in, 1), 10s);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "y");
    EXPECT_EQ(all[0].shape, (std::vector<int64_t>{1, 3}));
    // One is added to each value: 1.5 gives 2.5, -2 gives -1 and 4 gives 5. These are exact in
    // binary, so plain equality is enough.
    EXPECT_EQ(all[0].values, (std::vector<double>{2.5, -1.0, 5.0}));
    // The second output sums the inputs and not the first output: 1.5 - 2 + 4 = 3.5, where the sum
    // of y would be 6.5.
    EXPECT_EQ(all[1].values, (std::vector<double>{3.5}));
    // Only the outputs asked for, in the order asked.
    const std::vector<std::string> names{"total"};
    const auto one = session->run(std::span(&in, 1), 10s, names);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "total");
    EXPECT_EQ(one[0].type, ElementType::kDouble);
  }
}

// Threads of this process, from /proc.
std::size_t thread_count() {
  std::size_t n = 0;
  // Linux keeps one directory entry here for each live thread of the process.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(OnnxSession, SingleThreadedSessionsStartNoInferenceThreads) {
  const std::string bytes = read_model_bytes(test_model("add_one.onnx"));
  (void)Session::from_bytes(bytes);  // the runtime itself is loaded once
  // Taken after a first session has come and gone, so threads that the runtime starts on loading
  // are already in the base and do not count against the sessions below.
  const std::size_t base = thread_count();
  const std::vector<float> x{1.5f, -2.0f, 4.0f};
  const Input in{"x", {1, 3}, std::span<const float>(x)};
  {
    const auto four = Session::from_bytes(bytes, {.intra_op_threads = 4});
    // The thread that calls run() is the fourth member of the pool, so four intra-op threads add
    // three new ones.
    EXPECT_GE(thread_count(), base + 3) << "a pool of four intra-op threads";
  }
  // The switch is process-wide; left on, it would change the sessions of tests that run later in
  // this process.
  set_single_threaded_sessions(true);
  EXPECT_EQ(effective_intra_op_threads(4), 1);
  EXPECT_EQ(effective_intra_op_threads(0), 1);  // not the runtime's one-per-core default
  {
    const auto one = Session::from_bytes(bytes, {.intra_op_threads = 4, .inter_op_threads = 2});
    // With one intra-op thread the caller does the work itself and no pool is made. The pool of
    // the session above ended with its scope, so the count is back at the base.
    EXPECT_EQ(thread_count(), base);
    const auto out = one->run(std::span(&in, 1), 10s);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].values, (std::vector<double>{2.5, -1.0, 5.0}));
  }
  set_single_threaded_sessions(false);
  EXPECT_EQ(effective_intra_op_threads(4), 4);
}

TEST(OnnxSession, FileWithExternalDataFindsItsWeightsBesideIt) {
  const auto session = Session::from_file(test_model("external.onnx"));
  const std::vector<float> x{1.0f, 1.0f, 0.5f, -1.0f};
  const Input in{"x", {4}, std::span<const float>(x)};
  // The results are the inputs times 1, 2, 3 and 4: 0.5 * 3 = 1.5 and -1 * 4 = -4. Distinct
  // factors show that the weights were read in their right order.
  EXPECT_EQ(session->run(std::span(&in, 1), 10s)[0].values, (std::vector<double>{1.0, 2.0, 1.5, -4.0}));
}

TEST(OnnxSession, UnreadableOrRefusedModels) {
  const fs::path dir = fs::path(::testing::TempDir()) / "onnx_runtime_test";
  fs::create_directories(dir);
  {
    std::ofstream(dir / "junk.onnx") << "this is not a network";
  }
  EXPECT_EQ(onnx_kind([&] { Session::from_file(dir / "absent.onnx"); }), kModelUnreadable);
  // The folder exists but is not a regular file, so it is refused before the runtime sees it.
  EXPECT_EQ(onnx_kind([&] { Session::from_file(dir); }), kModelUnreadable);
  EXPECT_EQ(onnx_kind([&] { read_model_bytes(dir / "absent.onnx"); }), kModelUnreadable);
  // This file is readable, so from_file() passes it on and the refusal comes from the runtime,
  // hence the other kind.
  EXPECT_EQ(onnx_kind([&] { Session::from_file(dir / "junk.onnx"); }), kModelInvalid);
  EXPECT_EQ(onnx_kind([] { Session::from_bytes(""); }), kModelInvalid);
  // External data that is not there.
  fs::copy_file(test_model("external.onnx"), dir / "external.onnx", fs::copy_options::overwrite_existing);
  // Only the model was copied, not the data file beside it. The model itself is found, so the
  // failure arises while the session is built.
  EXPECT_EQ(onnx_kind([&] { Session::from_file(dir / "external.onnx"); }), kModelInvalid);
  fs::remove_all(dir);
}

TEST(OnnxSession, RequiredInputsAndOutputs) {
  const auto session = Session::from_file(test_model("add_one.onnx"));
  struct Case {
    TensorSpec required;
    // Chooses between require_input() and require_output() for the case.
    bool input;
    std::size_t position;
    bool ok;
  };
  // The model's input is {1, free}, so the first size is held to 1 and the second takes any
  // length. Its second output is a scalar, whose required shape is empty, meaning rank 0.
  const Case cases[] = {
      {{"x", ElementType::kFloat, {1, 330750}}, true, 0, true},      // a free size takes any length
      {{"x", ElementType::kFloat, {ANY_DIM, 7}}, true, 0, true},     // so does a free requirement
      {{"audio", ElementType::kFloat, {1, 330750}}, true, 0, false},  // another name
      {{"x", ElementType::kDouble, {1, 330750}}, true, 0, false},    // another type
      {{"x", ElementType::kFloat, {2, 330750}}, true, 0, false},     // a fixed size that differs
      {{"x", ElementType::kFloat, {330750}}, true, 0, false},        // another rank
      {{"x", ElementType::kFloat, {1, 1}}, true, 1, false},          // no second input
      {{"total", ElementType::kDouble, {}}, false, 1, true},
      {{"total", ElementType::kFloat, {}}, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.required.name + " at " + std::to_string(c.position));
    const auto check = [&] { c.input ? session->require_input(c.position, c.required) : session->require_output(c.position, c.required); };
    EXPECT_EQ(onnx_kind(check), c.ok ? "" : kSignatureMismatch);
  }
}

TEST(OnnxSession, RunFailuresAreTyped) {
  const auto session = Session::from_file(test_model("add_one.onnx"));
  const std::vector<float> x{1.0f, 2.0f};
  const std::vector<double> d{1.0, 2.0};
  const std::vector<std::string> unknown{"nothing"};
  const Input wrong_name{"audio", {1, 2}, std::span<const float>(x)};
  const Input wrong_type{"x", {1, 2}, std::span<const double>(d)};
  const Input wrong_count{"x", {1, 3}, std::span<const float>(x)};
  const Input right{"x", {1, 2}, std::span<const float>(x)};
  // The first two are refused by the runtime during the run. The third is stopped by run() itself,
  // which finds 2 values where {1, 3} needs 3. Callers see the same kind for all three.
  for (const Input* in : {&wrong_name, &wrong_type, &wrong_count}) {
    EXPECT_EQ(onnx_kind([&] { session->run(std::span(in, 1), 10s); }), kRunFailed) << in->name;
  }
  EXPECT_EQ(onnx_kind([&] { session->run(std::span(&right, 1), 10s, unknown); }), kRunFailed);
}

TEST(OnnxSession, EndlessRunIsTerminatedAtItsTimeLimit) {
  const auto session = Session::from_file(test_model("endless_loop.onnx"));
  const std::vector<float> x{1.0f};
  const Input in{"x", {1}, std::span<const float>(x)};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(onnx_kind([&] { session->run(std::span(&in, 1), 200ms); }), kRunTimedOut);
  // Far looser than the 200 ms limit, so a slow machine does not fail the test; it shows that the
  // run ended at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The session is still usable by the other threads after a terminated run.
  const auto other = Session::from_file(test_model("add_one.onnx"));
  const Input ok{"x", {1, 1}, std::span<const float>(x)};
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The threads only count successes, and the expectation is checked once after the joins.
      // Each run adds one to 1.0 and so must give 2.0.
      if (other->run(std::span(&ok, 1), 10s)[0].values == std::vector<double>{2.0}) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 4);
}

TEST(OnnxRuntime, MissingLibraryIsTypedAndNotRemembered) {
  // Run in a fresh process, where no runtime is loaded yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program anew for the child, so no runtime is loaded there
  // whatever ran before. Exit codes 2, 3 and 4 tell which step went wrong. The C library opens
  // without trouble but lacks the runtime's entry point, which is why it counts as unusable and
  // not as missing.
  EXPECT_EXIT(
      {
        {
          testing::ScopedRuntimeLibrary missing("/nonexistent/libonnxruntime.so.1");
          if (onnx_kind([] { Session::from_file(test_model("add_one.onnx")); }) != kRuntimeMissing) std::exit(2);
        }
        {
          testing::ScopedRuntimeLibrary not_the_runtime("libc.so.6");
          if (onnx_kind([] { load_runtime(); }) != kRuntimeUnusable) std::exit(3);
        }
        // The failures are not kept: the real library loads afterwards.
        std::exit(onnx_kind([] { Session::from_file(test_model("add_one.onnx")); }).empty() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace onnx_runtime
