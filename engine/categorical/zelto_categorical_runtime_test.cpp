/*
 * Drives the categorical runtime from progress reports through to whole-file analysis, comparing
 * failures by their error code, with "no error" standing for success. Model tests build a
 * throwaway folder from a test network plus a manifest whose digest matches it, then break one
 * thing so that a single check decides the outcome. Decoding tests run real audio through the
 * decoder, or put small scripts in its place to force a given output, and check that the scratch
 * folder ends up empty. The later tests cover the full pipeline, the written result object and the
 * shipped model, which has to react to its input.
 */
#include "categorical/zelto_categorical_runtime.hpp"

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "audio/pcmgate.hpp"
#include "categorical/categorical_test_signals.hpp"
#include "core/digest.hpp"
#include "core/resources.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = zelto_categorical_runtime;
using audio_fixtures::TempDir;
using categorical_test::error_of;
using Json = nlohmann::ordered_json;

// The source tree from the test environment.
fs::path test_data() {
  // Without the environment variable the path is relative, so the tests find their data only when
  // started from the top of the source tree.
  const char* dir = std::getenv("ZELTO_SOURCE_DIR");
  return fs::path(dir != nullptr ? dir : ".") / "engine/categorical/testdata";
}

// A manifest that passes the identity checks for `model`. The file must already exist, since its
// digest is computed here.
Json valid_manifest(const fs::path& model) {
  Json m = Json::object();
  m["name"] = "zelto-categorical-v1";
  m["trained"] = true;
  m["initialization"] = "independent_random";
  m["weights_origin"] = "no_external_weights";
  m["feature_revision"] = 2;
  m["sample_rate"] = 44100;
  m["fft_window"] = 2048;
  m["hop"] = 441;
  // The doubled braces matter: a list whose elements are all pairs starting with a string becomes
  // an object, so this is {"audio": [1, 1025, 3000]} and not a nested array.
  m["inputs"] = {{"audio", {1, 1025, 3000}}};
  m["model_sha256"] = digest::sha256_file(model);
  m["selected_epoch"] = 3;
  return m;
}

// A model folder with a copy of a test model and a manifest that matches it.
fs::path model_folder(const fs::path& root, const std::string& name, const std::string& model = "uniform.onnx") {
  const fs::path dir = root / name;
  fs::create_directories(dir);
  // The copy has to come before the manifest, which records the digest of the copied file.
  fs::copy_file(test_data() / model, dir / "model.onnx", fs::copy_options::overwrite_existing);
  audio_fixtures::write_file(dir / "manifest.json", valid_manifest(dir / "model.onnx").dump(2));
  return dir;
}

// Parses the manifest, lets `edit` change it and writes it back with the same indentation. The
// digest of the model is not refreshed, so a caller that alters model.onnx must set "model_sha256"
// itself.
void edit_manifest(const fs::path& dir, const std::function<void(Json&)>& edit) {
  std::ifstream in(dir / "manifest.json");
  Json m = Json::parse(in);
  edit(m);
  audio_fixtures::write_file(dir / "manifest.json", m.dump(2));
}

// The inputs trace as follows: no fraction gives 0.0, 0.3 raises it, 0.2 is lower and leaves 0.3,
// 0.5 raises it, 1.5 is clamped to 1.0, -0.5 is clamped to 0 and cannot lower it, and the last
// report without a fraction repeats 1.0.
TEST(CategoricalProgress, FractionNeverFallsAndIsChecked) {
  std::vector<Json> reports;
  rt::ProgressReporter reporter([&](const Json& r) { reports.push_back(r); });
  reporter.emit("model");
  for (double f : {0.3, 0.2, 0.5, 1.5, -0.5}) reporter.emit("analyze", f);
  reporter.emit("decode", std::nullopt, Json{{"decoded_seconds", 1.5}, {"sample_rate", 44100}});
  std::vector<double> fractions;
  for (const auto& r : reports) fractions.push_back(r["fraction"].get<double>());
  EXPECT_EQ(fractions, (std::vector<double>{0.0, 0.3, 0.3, 0.5, 1.0, 1.0, 1.0}));
  EXPECT_EQ(reports.back().dump(), R"({"stage":"decode","fraction":1.0,"decoded_seconds":1.5,"sample_rate":44100})");
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(error_of([&] { reporter.emit("x", bad); }), "invalid_categorical_progress");
  }
  // Still the seven accepted reports: a refused fraction throws before the callback is reached.
  EXPECT_EQ(reports.size(), 7u);
  // A reporter without a callback still keeps its fraction, so callers need not test whether
  // anyone listens.
  rt::ProgressReporter silent;
  silent.emit("x", 0.4);
  EXPECT_EQ(silent.fraction(), 0.4);
  EXPECT_EQ(error_of([] { rt::_check_cancelled([] { return true; }); }), "categorical_analysis_cancelled");
  EXPECT_EQ(error_of([] { rt::_check_cancelled([] { return false; }); }), "no error");
  // The empty braces make an unset predicate, which counts as not cancelled.
  EXPECT_EQ(error_of([] { rt::_check_cancelled({}); }), "no error");
}

// Each row starts from a valid folder and applies one fault. The rows pin down strictness as well:
// "trained" must be a JSON boolean, so 1 and "true" fail, while revision 2.0 passes because it
// compares equal to the number 2.
TEST(CategoricalModelFolder, EachFaultGivesItsCode) {
  TempDir tmp;
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> fault;
    std::string code;
    std::string model = "uniform.onnx";
  };
  // Builds a fault that overwrites one manifest key. The outer capture is by value because the
  // returned function runs later, from the case table; the inner one may refer to it because the
  // edit runs at once.
  const auto set = [](const char* key, Json value) {
    return [=](const fs::path& d) { edit_manifest(d, [&](Json& m) { m[key] = value; }); };
  };
  const std::vector<Case> cases{
      {"valid", [](const fs::path&) {}, "no error"},
      {"no model", [](const fs::path& d) { fs::remove(d / "model.onnx"); }, "zelto_categorical_model_missing"},
      {"no manifest", [](const fs::path& d) { fs::remove(d / "manifest.json"); }, "zelto_categorical_model_missing"},
      {"not json", [](const fs::path& d) { audio_fixtures::write_file(d / "manifest.json", "{"); },
       "zelto_categorical_manifest_invalid"},
      {"array", [](const fs::path& d) { audio_fixtures::write_file(d / "manifest.json", "[]"); },
       "zelto_categorical_model_not_trained"},
      {"trained text", set("trained", "true"), "zelto_categorical_model_not_trained"},
      {"trained 1", set("trained", 1), "zelto_categorical_model_not_trained"},
      {"wrong origin", set("weights_origin", "independent_random"), "zelto_categorical_model_not_trained"},
      {"revision 2.0", set("feature_revision", 2.0), "no error"},
      {"revision text", set("feature_revision", "2"), "zelto_categorical_model_feature_mismatch"},
      {"3001 frames", set("inputs", Json{{"audio", {1, 1025, 3001}}}), "zelto_categorical_model_feature_mismatch"},
      {"rate inside inputs",
       [](const fs::path& d) {
         // Moves the rate from the top level into "inputs", which shows that a value in the wrong
         // place does not count as present.
         edit_manifest(d, [](Json& m) {
           m.erase("sample_rate");
           m["inputs"]["sample_rate"] = 44100;
         });
       },
       "zelto_categorical_model_feature_mismatch"},
      {"upper-case digest",
       [](const fs::path& d) {
         // The digest still names the same bytes, yet the comparison is by exact text, so
         // upper-case letters are a mismatch.
         edit_manifest(d, [](Json& m) {
           std::string s = m["model_sha256"];
           for (char& c : s) c = static_cast<char>(std::toupper(c));
           m["model_sha256"] = s;
         });
       },
       "zelto_categorical_model_identity_mismatch"},
      {"truncated model",
       [](const fs::path& d) {
         // Cutting the file also changes its digest. The manifest is updated afterwards so that
         // the identity check passes and the failure comes from loading the broken model.
         fs::resize_file(d / "model.onnx", 200);
         edit_manifest(d, [&](Json& m) { m["model_sha256"] = digest::sha256_file(d / "model.onnx"); });
       },
       "zelto_categorical_model_unavailable"},
      {"outputs reordered", [](const fs::path&) {}, "zelto_categorical_model_interface_mismatch", "wrong_order.onnx"},
      {"fifth output", [](const fs::path&) {}, "zelto_categorical_model_interface_mismatch", "fifth_output.onnx"},
      {"1024 bins", [](const fs::path&) {}, "zelto_categorical_model_interface_mismatch", "bins_1024.onnx"},
      {"metadata True", [](const fs::path&) {}, "zelto_categorical_model_metadata_mismatch", "trained_capital.onnx"},
      {"metadata origin", [](const fs::path&) {}, "zelto_categorical_model_metadata_mismatch", "weights_origin.onnx"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The running number gives every case a folder of its own, so no fault carries over into the
    // next case.
    const fs::path dir = model_folder(tmp.path(), "m" + std::to_string(n++), c.model);
    c.fault(dir);
    EXPECT_EQ(error_of([&] { rt::get_categorical_model(dir); }), c.code) << c.label;
  }
  // A predicate that is true on entry stops the call before any file is read.
  EXPECT_EQ(error_of([&] { rt::get_categorical_model(tmp.path() / "none", [] { return true; }); }),
            "categorical_analysis_cancelled");
}

TEST(CategoricalModelFolder, OneSessionPerFolderAndIdentity) {
  TempDir tmp;
  const fs::path dir = model_folder(tmp.path(), "model");
  // The link leads to the same resolved folder, so asking through it must return the session
  // already loaded.
  fs::create_directory_symlink(dir, tmp.path() / "link");
  const auto [first, identity] = rt::get_categorical_model(dir);
  const auto [again, same] = rt::get_categorical_model(tmp.path() / "link");
  // Compares the pointers, not the contents: both calls have to share one session object.
  EXPECT_EQ(first, again);
  EXPECT_EQ(identity, same);
  std::vector<std::string> keys;
  for (const auto& [k, v] : identity.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "model_sha256", "manifest_sha256", "origin", "trained",
                                             "initialization", "weights_origin", "feature_revision", "selected_epoch"}));
  EXPECT_EQ(identity["manifest_sha256"], digest::sha256_file(dir / "manifest.json"));
  EXPECT_EQ(identity["origin"], "trained-own");
  // A manifest saved again with other white space is another identity and session.
  std::ifstream in(dir / "manifest.json");
  const Json m = Json::parse(in);
  // Dumping without an indent keeps the same values but changes the bytes, and with them the
  // manifest digest.
  audio_fixtures::write_file(dir / "manifest.json", m.dump());
  const auto [reloaded, changed] = rt::get_categorical_model(dir);
  // `first` is still held here, so its address cannot be reused by the new session and differing
  // pointers do prove a reload.
  EXPECT_NE(reloaded, first);
  EXPECT_NE(changed["manifest_sha256"], identity["manifest_sha256"]);
  // The session answers in the order of the outputs, each checked.
  const std::vector<float> window(44100, 0.1f);
  // One second of audio goes in, yet the output below spans 3000 frames: the window has a fixed
  // length whatever the input's.
  const auto raw = reloaded->infer(zelto_categorical_features::prepare_categorical_window(window));
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw[0].first, "beat_position_probs");
  EXPECT_EQ(raw[3].first, "transient_energy");
  EXPECT_EQ(raw[0].second.shape, (std::vector<std::int64_t>{1, 64, 3000}));
}

// ---- Decoding ---------------------------------------------------------------------------

struct Decoded {
  // Stays 0 when decoding fails before the user function is called.
  std::size_t samples = 0;
  std::vector<Json> reports;
  std::string error = "no error";
};

// Runs one decode and records what came out of it. `options` is taken by value because its
// progress callback is replaced here; one set by the caller is lost.
Decoded decode(const fs::path& file, rt::DecodeOptions options = {}) {
  Decoded d;
  options.progress = [&](const Json& r) { d.reports.push_back(r); };
  d.error = error_of([&] {
    rt::decoded_categorical_file(file, options, [&](std::span<const float> s, std::int64_t rate) {
      EXPECT_EQ(rate, 44100);
      // Only the size is kept: the samples lie in a mapping that is closed when the call ends, so
      // the span must not outlive this function.
      d.samples = s.size();
    });
  });
  return d;
}

TEST(CategoricalDecoding, DecodesWholeFilesAndCleansUp) {
  TempDir tmp;
  const fs::path wav = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::sine(440.0, 15.0),
                                                  {.channels = 2, .sample_rate = 48000});
  rt::DecodeOptions options;
  options.temp_directory = tmp.path();
  const Decoded d = decode(wav, options);
  EXPECT_EQ(d.error, "no error");
  // 15 s at 44,100 Hz is 661,500 samples. The source has two channels at 48,000 Hz, so a missed
  // resampling or downmix would show up in this count.
  EXPECT_EQ(d.samples, 661'500u);
  ASSERT_GE(d.reports.size(), 2u);
  EXPECT_EQ(d.reports.front().dump(), R"({"stage":"decode","fraction":0.0,"decoded_seconds":0.0,"sample_rate":44100})");
  EXPECT_EQ(d.reports.back().dump(),
            R"({"stage":"decode_complete","fraction":0.05,"decoded_seconds":15.0,"sample_rate":44100})");
  EXPECT_TRUE(fs::is_empty(tmp.path()));  // the scratch folder is gone
}

TEST(CategoricalDecoding, BadInputGivesItsErrorBeforeLongWork) {
  TempDir tmp;
  const fs::path wav = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::sine(440.0, 1.0));
  audio_fixtures::write_file(tmp.file("garbage.mp3"), std::string(4096, 'x'));
  const auto fake = [&](const std::string& name, std::string_view body) {
    return audio_fixtures::write_script(tmp.file(name), body);
  };
  // Six bytes are one float32 and half of another, so the output is not a whole number of samples.
  const fs::path six_bytes = fake("six", "printf 'abcdef'\n");
  // One complete float32 that is not a number: the size is acceptable and only the check of the
  // values can refuse it.
  const fs::path nan_out = fake("nan", "printf '\\000\\000\\300\\177'\n");
  // Exits with success but writes nothing, which keeps empty output apart from a decoder that
  // reports failure.
  const fs::path silent_ok = fake("nothing", "exit 0\n");
  const fs::path slow = fake("slow", "sleep 30\n");
  struct Case {
    const char* label;
    fs::path file;
    rt::DecodeOptions options;
    std::string code;
    // Whether the fault lies late enough for a progress report to have been sent before it.
    bool reports_start;
  };
  const auto with = [&](std::optional<fs::path> ffmpeg, double timeout = 600.0, rt::Cancelled cancelled = {}) {
    rt::DecodeOptions o;
    o.ffmpeg_path = std::move(ffmpeg);
    o.timeout_seconds = timeout;
    o.cancelled = std::move(cancelled);
    // A folder apart from `tmp` itself, which holds the scripts and the garbage file and so could
    // never be empty.
    o.temp_directory = tmp.path() / "scratch";
    return o;
  };
  fs::create_directory(tmp.path() / "scratch");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Several rows carry two faults to fix the order of the checks: a bad time-out wins over a
  // cancellation, a cancellation over a missing input, and a missing input over a missing decoder.
  const std::vector<Case> cases{
      {"timeout 0", wav, with(std::nullopt, 0.0, [] { return true; }), "invalid_categorical_decode_timeout", false},
      {"timeout NaN", wav, with(std::nullopt, nan), "invalid_categorical_decode_timeout", false},
      {"cancelled", tmp.file("missing.wav"), with(std::nullopt, 600.0, [] { return true; }),
       "categorical_analysis_cancelled", false},
      {"missing input", tmp.file("missing.wav"), with(tmp.file("no-ffmpeg")), "categorical_audio_missing", false},
      {"missing decoder", wav, with(tmp.file("no-ffmpeg")), "ffmpeg_unavailable", false},
      {"decoder rejects", tmp.file("garbage.mp3"), with(std::nullopt), "ffmpeg_decode_failed", true},
      {"nothing written", wav, with(silent_ok), "ffmpeg_empty_audio", true},
      {"torn sample", wav, with(six_bytes), "ffmpeg_empty_audio", true},
      {"NaN sample", wav, with(nan_out), "ffmpeg_invalid_audio", true},
      {"time-out", wav, with(slow, 0.3), "ffmpeg_timeout", true},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.file, c.options);
    EXPECT_EQ(d.error, c.code) << c.label;
    EXPECT_EQ(d.reports.empty(), !c.reports_start) << c.label;
    EXPECT_TRUE(fs::is_empty(tmp.path() / "scratch")) << c.label;
  }
}

// ---- File analysis --------------------------------------------------------------------------

TEST(CategoricalFileAnalysis, ReportsInOrderAndReturnsTheResultObject) {
  TempDir tmp;
  const fs::path dir = model_folder(tmp.path(), "model");
  const fs::path wav = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::clicks(120.0, 6.0));
  std::vector<Json> reports;
  rt::AnalyzeOptions options;
  options.model_directory = dir;
  options.progress = [&](const Json& r) { reports.push_back(r); };
  const Json out = rt::analyze_categorical_file(wav, options);
  EXPECT_EQ(out["schema"], "zelto.categorical-analysis@1");
  EXPECT_EQ(out["engine"]["runtime_revision"], 7);
  EXPECT_EQ(out["engine"]["model"]["model_sha256"], digest::sha256_file(dir / "model.onnx"));
  // Compared as text because 100 and 100.0 are equal as JSON numbers; the written form must be the
  // floating-point one.
  EXPECT_EQ(out["index_context"]["transient_energy"]["frames_per_second"].dump(), "100.0");
  EXPECT_EQ(out["result"]["coverage_seconds"], 6.0);
  // 6 s at 100 frames per second.
  EXPECT_EQ(out["result"]["transient_energy"].size(), 600u);
  // The uniform test network never commits to a phase: no beats.
  EXPECT_EQ(out["result"]["grid_mode"]["reason"], "insufficient_bar_starts");
  EXPECT_TRUE(out["result"]["beats_seconds"].empty());
  std::vector<std::string> stages;
  double last = 0.0;
  for (const auto& r : reports) {
    // Collapses runs of the same stage. A stage that came back after another had begun would be
    // listed twice and fail the comparison below.
    if (stages.empty() || stages.back() != r["stage"]) stages.push_back(r["stage"]);
    EXPECT_GE(r["fraction"].get<double>(), last);
    last = r["fraction"].get<double>();
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"model", "decode", "decode_complete", "analyze", "serialize", "complete"}));
  EXPECT_EQ(reports.back()["fraction"], 1.0);

  // A silent file gives the silent result; a predicate true from the start
  // lets "model" through and stops before any file is read.
  const fs::path quiet = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::silence(1.0));
  const Json silent = rt::analyze_categorical_file(quiet, options);
  EXPECT_TRUE(silent["result"]["bpm"].is_null());
  EXPECT_TRUE(silent["result"]["grid_mode"].is_null());
  EXPECT_EQ(silent["result"]["transient_energy"].size(), 100u);
  // The callback still appends to this vector, which holds the reports of both earlier runs.
  reports.clear();
  options.cancelled = [] { return true; };
  EXPECT_EQ(error_of([&] { rt::analyze_categorical_file(wav, options); }), "categorical_analysis_cancelled");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["stage"], "model");
}

TEST(CategoricalResultFormat, WritesEveryMemberAndRefusesNonFiniteValues) {
  zelto_categorical_audio::CategoricalAudioResult r;
  r.transient_energy = {0.1f, 0.0f};
  r.coverage_seconds = 0.02;
  r.family_scores = {{1, 0.5}, {2, 1.0}};
  r.tempo_fit_beats_seconds = std::vector<double>{-0.25, 0.5};
  const Json identity = {{"architecture", "zelto-categorical-v1"}};
  const Json out = rt::serialize_categorical_result(r, identity);
  // The float 0.1f is widened to double before it is written, hence the long digits.
  EXPECT_EQ(out["result"]["transient_energy"].dump(), "[0.10000000149011612,0.0]");
  EXPECT_EQ(out["result"]["family_scores"].dump(), R"({"1":0.5,"2":1.0})");
  EXPECT_EQ(out["result"]["tempo_fit_beats_seconds"][0], -0.25);
  // Most fields of `r` were left at their defaults, so the count shows that unset members are
  // written too and not dropped.
  EXPECT_EQ(out["result"].size(), 19u);
  EXPECT_EQ(out["result"]["grid_selection_policy"], "automatic_effective_grid");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix, member order included.
  EXPECT_EQ(out.dump().rfind(R"({"schema":"zelto.categorical-analysis@1","version":1,"source":"audio","complete":true,)"
                            R"("engine":{"name":"zelto-categorical-v1","runtime_revision":7,"model":{)",
                            0),
            0u);
  EXPECT_EQ(out["index_context"]["tempo_fit"]["leading_negative_context_allowed"], true);
  r.beat_support = {std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(error_of([&] { rt::serialize_categorical_result(r, identity); }), "invalid_categorical_result_payload");
  // Removes the first fault, so the next error can come only from the identity. There the infinity
  // sits in an array inside an object, so the check has to descend.
  r.beat_support.clear();
  EXPECT_EQ(error_of([&] { rt::serialize_categorical_result(r, {{"x", {1.0, std::numeric_limits<double>::infinity()}}}); }),
            "invalid_categorical_result_payload");
}

}  // namespace

namespace {

// The shipped model folder passes every check, and its answers depend on the audio.
TEST(CategoricalShippedModel, FolderPassesItsChecksAndListensToTheAudio) {
  const fs::path dir = resources::categorical_model_dir(resources::resource_dir());
  const auto [folder, identity] = rt::_model_identity(dir);
  EXPECT_EQ(identity["model_sha256"], digest::sha256_file(dir / "model.onnx"));
  EXPECT_EQ(identity["feature_revision"], 2);
  const auto model = rt::get_categorical_model(dir).first;
  std::vector<float> clicks(441'000, 0.0f);
  // A click every 22,050 samples is one each half second, or 120 per minute. The last starts at
  // 418,950, so its 200 samples stay inside the buffer.
  for (std::size_t i = 0; i < clicks.size(); i += 22'050) {
    for (std::size_t j = 0; j < 200; ++j) clicks[i + j] = 0.8f * std::sin(0.3f * static_cast<float>(j));
  }
  const std::vector<float> quiet(441'000, 0.0f);
  const auto a = model->infer(zelto_categorical_features::prepare_categorical_window(clicks));
  const auto b = model->infer(zelto_categorical_features::prepare_categorical_window(quiet));
  // Asks only that the two answers differ, not for particular values, so it holds for any model
  // that responds to its input. Outputs 0 and 3 are the beat positions and the transient energy.
  EXPECT_NE(std::get<std::vector<float>>(a[0].second.values), std::get<std::vector<float>>(b[0].second.values));
  EXPECT_NE(std::get<std::vector<float>>(a[3].second.values), std::get<std::vector<float>>(b[3].second.values));
}

}  // namespace
