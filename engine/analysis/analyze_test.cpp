// The field functions of the track analysis, each with its collaborators
// replaced through the facade where the case needs exact answers.
#include "analysis/analyze.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "analysis/keyhub.hpp"
#include "audio/pcmgate.hpp"
#include "core/digest.hpp"
#include "core/textfmt.hpp"
#include "energy/zelto_danceability.hpp"
#include "energy/zelto_energy_v6.hpp"
#include "key/zelto_key_v6.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using analyze::Record;
using zelto_key::KeyResult;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns the message so that a case can check the exact code. The text for the case without a
// throw matches no code, so a missing exception fails the comparison instead of passing unnoticed.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------- frame

TEST(AnalyzeFrame, CancellationCheck) {
  // An empty callback means that the caller offers no cancellation, and the check has to accept it
  // without calling it.
  EXPECT_NO_THROW(analyze::_check_analysis_cancelled({}));
  EXPECT_NO_THROW(analyze::_check_analysis_cancelled([] { return false; }));
  // Written out instead of using EXPECT_THROW because the message matters as well as the type.
  try {
    analyze::_check_analysis_cancelled([] { return true; });
    FAIL() << "no cancellation";
  } catch (const analyze::AnalysisInterrupted& e) {
    EXPECT_STREQ(e.what(), "categorical_analysis_cancelled");
  }
  // An error of the callback itself passes through.
  EXPECT_THROW(analyze::_check_analysis_cancelled([]() -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

TEST(AnalyzeFrame, PluginErrorCodes) {
  struct Case {
    // A pointer to the exception keeps its real type, so one table can hold unrelated exception
    // classes without slicing them.
    std::exception_ptr error;
    std::string code;
  };
  // A message that starts with a code gives that code, cut at the colon:
  // "invalid_categorical_result: beats" loses its detail. "categorical phase" contains a space and
  // is no code, so the name for the error class is used, as it is for an empty message. The
  // messages "ffmpeg_timeout" and "model_missing" look like codes, yet their exceptions are
  // reported by class.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(analyze::AnalysisError("categorical_phase_inconclusive: no stable section")),
       "categorical_phase_inconclusive"},
      {std::make_exception_ptr(analyze::AnalysisError("zelto_categorical_model_identity_mismatch")),
       "zelto_categorical_model_identity_mismatch"},
      {std::make_exception_ptr(errors::Error("x", "invalid_categorical_result: beats")), "invalid_categorical_result"},
      {std::make_exception_ptr(errors::Error("x", "categorical phase")), "EngineError"},
      {std::make_exception_ptr(errors::Error("x", "")), "EngineError"},
      {std::make_exception_ptr(pcmgate::PcmgateError("ffmpeg_timeout")), "PcmgateError"},
      {std::make_exception_ptr(zelto_key_v6::KeyV6Unavailable("model_missing")), "KeyV6Unavailable"},
      {std::make_exception_ptr(std::invalid_argument("bad")), "InvalidValue"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(analyze::_analysis_plugin_error(e), c.code) << e.what();
    }
  }
}

TEST(AnalyzeFrame, PerformanceCounters) {
  analyze::AnalysisPerformanceCounters counters;
  counters.record_plugin("bpm");
  counters.record_plugin("bpm");
  counters.record_plugin("key");
  // "pcmgates" is a key of the dumped record but not a field with an analyser, so it must be
  // refused here. The dump below shows that the refused call changed no count.
  EXPECT_EQ(error_of([&] { counters.record_plugin("pcmgates"); }), "unsupported analysis field");
  EXPECT_EQ(textfmt::dump_json(counters.as_dict()),
            R"({"pcmgates": 0, "plugin_runs": {"bpm": 2, "key": 1, "energy": 0}})");
}

TEST(AnalyzeFrame, SourceChoiceTest) {
  // The answer is false when all three choices are audio, and one other source in the first or the
  // last place is enough to turn it true.
  EXPECT_FALSE(analyze::source_choice_test("audio", "audio", "audio"));
  EXPECT_TRUE(analyze::source_choice_test("audio", "audio", "mixedinkey"));
  EXPECT_TRUE(analyze::source_choice_test("serato", "audio", "audio"));
}

// ---------------------------------------------------------------- cache origin

Record candidate(const std::string& source, const std::string& origin_json, const std::string& value_json = "null") {
  // Origin and value are passed as JSON text so that a case can also give a null origin or an
  // empty object. The value key is present even when it is null.
  Record c = Record::object();
  c["source"] = source;
  c["origin"] = Record::parse(origin_json);
  c["value"] = Record::parse(value_json);
  return c;
}

TEST(AnalyzeCacheOrigin, KeyAndEnergyCandidates) {
  // The dereference needs both model files to be present, since the function gives no digest for a
  // file it cannot find.
  const std::string key_sha = *analyze::_current_audio_model_sha256("key");
  const std::string energy_sha = *analyze::_current_audio_model_sha256("energy");
  EXPECT_EQ(key_sha, zelto_key_v6::model_sha256());
  EXPECT_EQ(energy_sha, zelto_energy_v6::model_sha256());
  // Built from the current digest, so the case keeps matching when the model is replaced, while
  // the variant with 0000 stands for a result of some earlier model.
  const std::string v6 = R"({"kind": "audio", "engine": "zelto-key-v6", "model_sha256": ")" + key_sha + "\"}";
  const std::string v6_old = R"({"kind": "audio", "engine": "zelto-key-v6", "model_sha256": "0000"})";
  const std::string keynet = R"({"kind": "audio", "engine": "zelto-keynet-1", "model_sha256": "abc"})";
  const std::string energy = R"({"kind": "audio", "engine": "zelto-energy-v6", "model_sha256": ")" + energy_sha + "\"}";
  struct Case {
    std::string name;
    Record candidate;
    // Expected verdict for the same candidate under each of the three engine choices.
    bool under_auto, under_categorical, under_wendra;
  };
  // Values from tags are accepted under every engine. For audio values, a digest that is present
  // has to be the current one, while a missing digest is let through. A key from audio is refused
  // under wendra unless it comes from the key network. BPM candidates pass here whatever they
  // name, because their engine is checked by a separate function, and a digest stored for a field
  // without a known model cannot match.
  const std::vector<Case> cases = {
      {"key", candidate("tag", "{}"), true, true, true},
      {"energy", candidate("tag", "null"), true, true, true},
      {"key", candidate("audio", "{}"), true, true, false},
      {"key", candidate("audio", keynet), false, false, false},  // no key network in this build
      {"key", candidate("audio", v6), true, true, false},
      {"key", candidate("audio", v6_old), false, false, false},
      {"energy", candidate("audio", energy), true, true, true},
      {"energy", candidate("audio", R"({"kind": "audio", "model_sha256": "ffff"})"), false, false, false},
      {"energy", candidate("audio", R"({"kind": "audio"})"), true, true, true},
      {"bpm", candidate("audio", keynet), true, true, true},
      {"danceability", candidate("audio", R"({"kind": "audio", "model_sha256": "ffff"})"), false, false, false},
  };
  // With the model files located once by the caller, the verdicts are the same.
  const std::optional<fs::path> key_file = zelto_key_v6::model_file();
  const std::optional<fs::path> energy_file = zelto_energy_v6::MODEL_FILE();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.candidate.dump());
    EXPECT_EQ(analyze::_audio_model_origin_matches(c.name, c.candidate, "auto"), c.under_auto);
    EXPECT_EQ(analyze::_audio_model_origin_matches(c.name, c.candidate, "categorical"), c.under_categorical);
    EXPECT_EQ(analyze::_audio_model_origin_matches(c.name, c.candidate, "wendra"), c.under_wendra);
    EXPECT_EQ(analyze::_audio_model_origin_matches(c.name, c.candidate, "auto", key_file, energy_file), c.under_auto);
    EXPECT_EQ(analyze::_audio_model_origin_matches(c.name, c.candidate, "wendra", key_file, energy_file),
              c.under_wendra);
  }
  // A model file that could not be located matches no stored digest.
  EXPECT_FALSE(analyze::_audio_model_origin_matches("key", candidate("audio", v6), "auto", std::nullopt, energy_file));
  // Just the file of the field in question counts: a missing key model does not affect an energy
  // candidate.
  EXPECT_TRUE(analyze::_audio_model_origin_matches("energy", candidate("audio", energy), "auto", std::nullopt, energy_file));
  EXPECT_FALSE(analyze::_audio_model_origin_matches("energy", candidate("audio", energy), "auto", key_file, std::nullopt));
  // Under the second engine a key passes only while it names the current key network files.
  keyhub::ScopedBindings keynet_files([](keyhub::Bindings& b) { b.keynet_model_identity = [] { return std::string("abc"); }; });
  EXPECT_TRUE(analyze::_audio_model_origin_matches("key", candidate("audio", keynet), "wendra"));
  // The network's identity now matches, yet the auto engine still refuses the key, so the identity
  // check alone does not open the other engines to it.
  EXPECT_FALSE(analyze::_audio_model_origin_matches("key", candidate("audio", keynet), "auto"));
}

TEST(AnalyzeCacheOrigin, BpmCandidates) {
  const std::string wendra = R"({"kind": "audio", "engine": "zelto-wendra-1", "policy_revision": 1})";
  const std::string cat_origin =
      R"({"kind": "audio", "engine": "zelto-categorical-v1", "model_sha256": "m", "manifest_sha256": "f",
          "runtime_revision": 7, "feature_revision": 2})";
  // The stored value repeats the digests and revisions of the origin. A categorical candidate has
  // to agree in both places, which is what the altered origins below break.
  const std::string cat_value =
      R"({"categorical": {"engine": {"runtime_revision": 7, "model": {"model_sha256": "m", "manifest_sha256": "f",
          "feature_revision": 2}}}})";
  // The identity of the model that the current run would use.
  const Record identity = Record::parse(R"({"model_sha256": "m", "manifest_sha256": "f"})");
  struct Case {
    Record candidate;
    Record identity;
    bool under_auto, under_categorical, under_wendra;
  };
  // Changes one entry of the origin and leaves the value as it is, so the two disagree in exactly
  // that entry.
  const auto with_origin = [&](const std::string& key, const Record& v) {
    Record o = Record::parse(cat_origin);
    o[key] = v;
    return candidate("audio", o.dump(), cat_value);
  };
  // A result is reusable just under the engine that made it; an origin without an engine name, or
  // with "auto", belongs to auto. The policy revision must be the integer 1, so true, "1" and 1.0
  // are refused. A wendra origin with a categorical value contradicts itself and fits no engine. A
  // categorical result also needs the run's identity: without one, or with another model digest,
  // it is refused.
  const std::vector<Case> cases = {
      {candidate("tag", "{}"), nullptr, true, true, true},
      {candidate("audio", wendra), nullptr, false, false, true},
      {candidate("audio", R"({"kind": "audio", "engine": "zelto-wendra-1", "policy_revision": true})"), nullptr, false,
       false, false},
      {candidate("audio", R"({"kind": "audio", "engine": "zelto-wendra-1", "policy_revision": "1"})"), nullptr, false,
       false, false},
      {candidate("audio", R"({"kind": "audio", "engine": "zelto-wendra-1", "policy_revision": 1.0})"), nullptr, false,
       false, false},
      {candidate("audio", wendra, cat_value), nullptr, false, false, false},
      {candidate("audio", R"({"kind": "audio"})"), nullptr, true, false, false},
      {candidate("audio", R"({"kind": "audio", "engine": "auto"})"), nullptr, true, false, false},
      {candidate("audio", cat_origin, cat_value), identity, false, true, false},
      {candidate("audio", cat_origin, cat_value), nullptr, false, false, false},
      {candidate("audio", cat_origin, cat_value), Record::parse(R"({"model_sha256": "x", "manifest_sha256": "f"})"),
       false, false, false},
      {with_origin("runtime_revision", 6), identity, false, false, false},
      {with_origin("runtime_revision", "7"), identity, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate.dump() + " / " + c.identity.dump());
    EXPECT_EQ(analyze::_bpm_engine_origin_matches(c.candidate, "auto", c.identity), c.under_auto);
    EXPECT_EQ(analyze::_bpm_engine_origin_matches(c.candidate, "categorical", c.identity), c.under_categorical);
    EXPECT_EQ(analyze::_bpm_engine_origin_matches(c.candidate, "wendra", c.identity), c.under_wendra);
  }
  // Without manifest digests on both sides, the run's identity must lack it too.
  Record o = Record::parse(cat_origin);
  // The entry must go from the origin here and from the value below; removing it from one side
  // alone would be a disagreement between the two.
  o.erase("manifest_sha256");
  Record v = Record::parse(cat_value);
  v["categorical"]["engine"]["model"].erase("manifest_sha256");
  const Record no_manifest = candidate("audio", o.dump(), v.dump());
  // The same candidate is accepted when the run's identity has no manifest digest and refused when
  // it has one, so a missing digest is not treated as a wildcard.
  EXPECT_TRUE(analyze::_bpm_engine_origin_matches(no_manifest, "categorical", Record::parse(R"({"model_sha256": "m"})")));
  EXPECT_FALSE(analyze::_bpm_engine_origin_matches(no_manifest, "categorical", identity));
}

TEST(AnalyzeCacheOrigin, DigestIsKeptPerFileIdentityAndFollowsAReplacedFile) {
  audio_fixtures::TempDir dir;
  const fs::path file = dir.file("model.bin");
  audio_fixtures::write_file(file, "first bytes");
  const std::string first = analyze::file_sha256_by_identity(file);
  EXPECT_EQ(first, digest::sha256_file(file));

  // Same size and modification time: the file is not read again.
  struct stat st {};
  // The saved times are used to disguise the rewrite below, so the test cannot go on without them.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  {
    // Opening with the in flag as well keeps the existing content. "FIRST" replaces five bytes and
    // the file stays at eleven, so the size does not change. The inner block closes the stream
    // before the times are set back; a later flush would move the modification time again.
    std::ofstream out(file, std::ios::binary | std::ios::in);
    out << "FIRST";
  }
  // utimensat takes the access time first and the modification time second.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // The old digest for changed bytes shows that the answer came from the stored entry. A change
  // that keeps size and modification time is by design not noticed.
  EXPECT_EQ(analyze::file_sha256_by_identity(file), first);

  // A new modification time is a new identity.
  const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  // Five more seconds on the modification time are enough to have the file read again, and now the
  // changed bytes count.
  EXPECT_EQ(analyze::file_sha256_by_identity(file), digest::sha256_hex("FIRST bytes"));

  // The key model replaced by another file is noticed by the next check.
  const fs::path copy = dir.file("key-v6.onnx");
  fs::copy_file(zelto_key_v6::model_file(), copy);
  // The key model is redirected to a copy in the temporary directory, so overwriting and deleting
  // it below does not touch the real file.
  zelto_key_v6::testing::ScopedModelFile model(copy);
  EXPECT_EQ(analyze::_current_audio_model_sha256("key"), digest::sha256_file(copy));
  audio_fixtures::write_file(copy, "another model");
  EXPECT_EQ(analyze::_current_audio_model_sha256("key"), digest::sha256_hex("another model"));
  fs::remove(copy);
  // A missing model and an unknown field both give an empty result instead of an exception, so
  // callers have to check before they dereference.
  EXPECT_EQ(analyze::_current_audio_model_sha256("key"), std::nullopt);
  EXPECT_EQ(analyze::_current_audio_model_sha256("tempo"), std::nullopt);
}

// ---------------------------------------------------------------- categorical BPM

TEST(AnalyzeCategorical, RevisionCheck) {
  // Null means that the caller has no expectation, and the current revision is returned.
  EXPECT_EQ(analyze::_current_categorical_revision(nullptr), 7);
  EXPECT_EQ(analyze::_current_categorical_revision(7), 7);
  // Each value differs from the integer 7 in type or in number. A loose numeric comparison would
  // let 7.0 through, so the type has to be checked as well.
  for (const Record& bad : {Record(true), Record(7.0), Record("7"), Record(6)}) {
    EXPECT_EQ(error_of([&] { analyze::_current_categorical_revision(bad); }),
              "zelto_categorical_runtime_revision_mismatch")
        << bad.dump();
  }
}

// A categorical runtime answering a fixed result; counts its calls.
struct FakeRuntime {
  // Serves as the identity of the loaded model and also as the one reported with a result, so the
  // two agree unless a test changes the code between them.
  Record folder_identity = Record::parse(R"({"model_sha256": "m", "manifest_sha256": "f", "feature_revision": 2})");
  Record result = Record::parse(R"({"bpm": 128.0, "beats_seconds": [0.512, 0.98], "family_factor": 2,
                                     "family_scores": {"1": 0.2, "2": 1.0, "4": 0.5}})");
  // The revision reported inside the result. Tests alter it to make an otherwise valid answer come
  // from the wrong runtime.
  Record engine_revision = 7;
  int model_calls = 0, file_calls = 0;

  // The replacements point back to this object and read its members at call time, so tests can
  // change the answer between calls. Declare the object before the guard: locals are destroyed in
  // reverse order, and the guard must go first.
  keyhub::ScopedBindings install() {
    return keyhub::ScopedBindings([this](keyhub::Bindings& b) {
      b.get_categorical_model = [this](const std::string&, const analyze::CancelledFn&) {
        ++model_calls;
        // The model pointer can be null because the file analysis below is replaced too and does
        // not use it.
        return keyhub::CategoricalModel{nullptr, folder_identity};
      };
      b.analyze_categorical_file = [this](const std::string&, const std::string&, const analyze::ProgressFn&,
                                          const analyze::CancelledFn&) {
        ++file_calls;
        Record r = Record::object();
        r["schema"] = "zelto.categorical-analysis@1";
        r["engine"] = {{"name", "zelto-categorical-v1"}, {"runtime_revision", engine_revision}, {"model", folder_identity}};
        r["result"] = result;
        return r;
      };
    });
  }
};

TEST(AnalyzeCategorical, PayloadAndChecks) {
  FakeRuntime rt;
  auto guard = rt.install();
  // The extra entry "other" is absent from the model's identity and must not cause a mismatch,
  // since just the digests are compared.
  const Record identity = Record::parse(R"({"model_sha256": "m", "manifest_sha256": "f", "other": 1})");
  const Record p = analyze::_categorical_bpm("/a.mp3", std::string("models"), identity);
  // The first beat is the first entry of beats_seconds. The alternate is 128.0 * 2 / 4 = 64.0: the
  // chosen factor is 2, and factor 4 scores 0.5 against 1.0.
  EXPECT_EQ(textfmt::dump_json(Record({p["bpm"], p["bpm_source"], p["bpm_ver"], p["first_beat"], p["bpm_alt"]})),
            R"([128.0, "audio", 12, 0.512, 64.0])");
  EXPECT_EQ(textfmt::dump_json(p["origin"]),
            R"({"kind": "audio", "engine": "zelto-categorical-v1", "model_sha256": "m", "manifest_sha256": "f", )"
            R"("runtime_revision": 7, "feature_revision": 2})");
  EXPECT_EQ(p["categorical"]["result"], rt.result);

  // Order of the failures: revision, folder, then identity before any decode.
  EXPECT_EQ(error_of([&] { analyze::_categorical_bpm("/a.mp3", std::string(""), nullptr, {}, {}, 6); }),
            "zelto_categorical_runtime_revision_mismatch");
  bool asked = false;
  // The callback notes that it was asked and would also cancel. Getting the directory error with
  // the flag still false shows that the arguments are checked before the first poll.
  EXPECT_EQ(error_of([&] {
              analyze::_categorical_bpm("/a.mp3", std::string(""), nullptr, {}, [&] { return asked = true; });
            }),
            "zelto_categorical_model_directory_required");
  EXPECT_FALSE(asked);
  const int files_before = rt.file_calls;
  // The expected identity lacks the manifest digest that the model has, and a digest missing on
  // one side counts as a mismatch. The unchanged file count below shows that the check comes
  // before the costly analysis.
  EXPECT_EQ(error_of([&] {
              analyze::_categorical_bpm("/a.mp3", std::string("m"), Record::parse(R"({"model_sha256": "m"})"));
            }),
            "zelto_categorical_model_identity_mismatch");
  EXPECT_EQ(rt.file_calls, files_before);
  // Without an expected identity the model is not loaded first.
  const int models_before = rt.model_calls;
  analyze::_categorical_bpm("/a.mp3", std::string("m"));
  EXPECT_EQ(rt.model_calls, models_before);
  // The revision is checked again on the finished result, with the same strictness about types;
  // here null is refused, although as an argument it means no expectation.
  for (const Record& rev : {Record(7.0), Record(true), Record(nullptr)}) {
    rt.engine_revision = rev;
    EXPECT_EQ(error_of([&] { analyze::_categorical_bpm("/a.mp3", std::string("m")); }),
              "zelto_categorical_runtime_revision_mismatch");
  }
  // Has to be put back, or the next call could fail on the revision instead of on the
  // cancellation.
  rt.engine_revision = 7;
  EXPECT_THROW(analyze::_categorical_bpm("/a.mp3", std::string("m"), nullptr, {}, [] { return true; }),
               analyze::AnalysisInterrupted);
}

TEST(AnalyzeCategorical, TempoRange) {
  FakeRuntime rt;
  auto guard = rt.install();
  // Values at the limits 20 and 300 pass. Anything outside, a boolean or a null gives a null BPM,
  // but the payload itself is still returned.
  const std::vector<std::pair<Record, Record>> cases = {
      {20, 20}, {300, 300}, {128, 128}, {19.99, nullptr}, {300.01, nullptr}, {true, nullptr}, {nullptr, nullptr}};
  for (const auto& [in, out] : cases) {
    rt.result["bpm"] = in;
    const Record p = analyze::_categorical_bpm("/a.mp3", std::string("m"));
    EXPECT_EQ(p["bpm"], out) << in.dump();
    // Equality between JSON numbers ignores the difference between 128 and 128.0, so the kept
    // integer type needs a check of its own.
    EXPECT_EQ(p["bpm"].is_number_integer(), out.is_number_integer());
  }
  rt.result["bpm"] = kInf;
  EXPECT_TRUE(analyze::_categorical_bpm("/a.mp3", std::string("m"))["bpm"].is_null());
  rt.result["beats_seconds"] = Record::array();
  // Without beats the key is left out altogether instead of being set to null.
  EXPECT_FALSE(analyze::_categorical_bpm("/a.mp3", std::string("m")).contains("first_beat"));
}

TEST(AnalyzeCategorical, Alternate) {
  struct Case {
    Record bpm;
    std::string result;
    std::optional<double> alt;
  };
  // Just half and double the chosen factor are candidates, and the alternate is bpm * factor /
  // other factor. With factor 1 at 150, factor 2 gives 75.0. With factor 4 at 100, factors 2 and 8
  // tie at 0.8 and the lower one wins, giving 200.0. With factor 3 the score of 0.9 for factor 1
  // is ignored and factor 6 gives 60.0. At 30 the candidate is 15, below the tempo range. A score
  // of 0.2 is too weak beside 1.0, while 0.33 is enough. A chosen factor that is zero, not an
  // integer, or without a positive score gives none.
  const std::vector<Case> cases = {
      {120.0, R"({"family_factor": 2, "family_scores": {"1": 0.2, "2": 1.0, "4": 0.5}})", 60.0},
      {150, R"({"family_factor": 1, "family_scores": {"1": 1.0, "2": 0.33}})", 75.0},
      {100.0, R"({"family_factor": 4, "family_scores": {"2": 0.8, "4": 1.0, "8": 0.8}})", 200.0},
      {30.0, R"({"family_factor": 2, "family_scores": {"1": 0.1, "2": 1.0, "4": 0.9}})", std::nullopt},
      {120.0, R"({"family_factor": 3, "family_scores": {"3": 1.0, "6": 0.5, "1": 0.9}})", 60.0},
      {120.0, R"({"family_factor": 0, "family_scores": {"0": 1.0, "0": 1.0}})", std::nullopt},
      {120.0, R"({"family_factor": 2.0, "family_scores": {"2": 1.0, "4": 0.9}})", std::nullopt},
      {120.0, R"({"family_factor": 2, "family_scores": {"2": 0, "4": 0.9}})", std::nullopt},
      {120.0, R"({"family_factor": 2, "family_scores": {"4": 0.9}})", std::nullopt},
      {nullptr, R"({"family_factor": 2, "family_scores": {"2": 1.0, "4": 0.9}})", std::nullopt},
      {120.0, R"({"family_factor": 2, "family_scores": {"2": 1.0, "4": 0.2}})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(analyze::_categorical_bpm_alternate(c.bpm, Record::parse(c.result)), c.alt) << c.result;
  }
}

// ---------------------------------------------------------------- second-engine BPM

struct FakeWendra {
  std::optional<double> policy = 128.0;
  // Length of the buffer the policy last received, from which the tests read how much of the track
  // was cut off.
  std::size_t policy_rows = 0;
  Record change = Record::array({124.0, 128.0});
  bool change_throws = false;
  int change_calls = 0;

  // As with the categorical fake, the replacements refer to this object, so it has to outlive the
  // returned guard.
  keyhub::ScopedBindings install() {
    return keyhub::ScopedBindings([this](keyhub::Bindings& b) {
      b.policy_tempo = [this](double, const audio::SampleView& y, double sr) {
        policy_rows = y.rows();
        // Refusing every other rate gives the tests a way to get no policy answer without changing
        // any member.
        return std::make_pair(sr == 22050 ? policy : std::nullopt, std::string("A"));
      };
      b.wendra_bpm_origin = [] {
        return Record::parse(R"({"kind": "audio", "engine": "zelto-wendra-1", "policy_revision": 1})");
      };
      b.entry_exit = [this](const audio::SampleView&, double) {
        // Counted before the possible throw, so a failing detector still counts as asked.
        ++change_calls;
        if (change_throws) throw std::runtime_error("detector");
        return change;
      };
      // Offers no phase, which leaves the first beat at the value of the tempo record and keeps
      // the expected payload simple.
      b.refine_phase = [](const audio::SampleView&, double, double) { return std::optional<double>(); };
    });
  }
};

// Builds an estimator with a fixed answer. It also checks on each call that no beat grid is
// requested, since the caller takes just the tempo from it.
analyze::BpmEstimateFn estimate(std::optional<zelto_bpm::TempoRecord> answer, int* calls = nullptr) {
  return [answer, calls](const audio::SampleView&, double, std::optional<double>, bool grid) {
    EXPECT_FALSE(grid);
    if (calls) ++*calls;
    return answer;
  };
}

zelto_bpm::TempoRecord tempo(double bpm, std::optional<double> alt = std::nullopt, double conf = 0.8) {
  zelto_bpm::TempoRecord t;
  t.bpm = bpm;
  t.bpm_alt = alt;
  t.bpm_conf = conf;
  return t;
}

TEST(AnalyzeWendra, PayloadRoundingAlternateAndTempoChange) {
  FakeWendra w;
  auto guard = w.install();
  const std::vector<float> y(22050 * 120, 0.0f);
  const audio::SampleView view(y);

  // 128.125 and 128.375 are exact in binary and so are true ties at two decimals. They go to the
  // even digit, 128.12 and 128.38; rounding halves up would give 128.13 for the first.
  for (const auto& [policy, rounded] : std::vector<std::pair<double, double>>{
           {128.004, 128.0}, {128.125, 128.12}, {128.375, 128.38}}) {
    w.policy = policy;
    // The estimator says 127.0, but the payload holds the policy's answer: the estimate is an
    // input to the policy and not the result.
    EXPECT_EQ(analyze::_wendra_bpm(view, 22050, estimate(tempo(127.0)))->at("bpm"), rounded);
  }
  // 22050 * 90 = 1984500, so of the 120 seconds in the buffer the policy receives 90.
  EXPECT_EQ(w.policy_rows, 1984500u);
  w.policy = 128.0;
  // The confidence of 0.0 has to appear in the payload: zero is a value here and must not be
  // mistaken for a missing one. The last argument says that the buffer is the whole track, which
  // allows the tempo-change check.
  const Record p = *analyze::_wendra_bpm(view, 22050, estimate(tempo(127.0, 64.0, 0.0)), std::nullopt, true);
  EXPECT_EQ(textfmt::dump_json(p),
            R"({"bpm": 128.0, "bpm_source": "audio", "bpm_ver": 20, "origin": {"kind": "audio", "engine": )"
            R"("zelto-wendra-1", "policy_revision": 1}, "first_beat": 0.0, "bpm_conf": 0.0, "bpm_alt": 64.0, )"
            R"("tempo_change": [124.0, 128.0]})");
  // An alternate of 128.3 is too close to the answer of 128.0 to be a different reading, so it is
  // dropped.
  EXPECT_FALSE(analyze::_wendra_bpm(view, 22050, estimate(tempo(127.0, 128.3)))->contains("bpm_alt"));
  // Not the whole track: the detector is not asked.
  const int calls = w.change_calls;
  EXPECT_FALSE(analyze::_wendra_bpm(view, 22050, estimate(tempo(127.0)))->contains("tempo_change"));
  EXPECT_EQ(w.change_calls, calls);
  // No estimate, or the policy refuses (another rate): no payload.
  EXPECT_EQ(analyze::_wendra_bpm(view, 22050, estimate(std::nullopt)), std::nullopt);
  // A tempo of zero counts as no estimate, even though a record was returned.
  EXPECT_EQ(analyze::_wendra_bpm(view, 22050, estimate(tempo(0.0))), std::nullopt);
  EXPECT_EQ(analyze::_wendra_bpm(view, 44100, estimate(tempo(127.0))), std::nullopt);
  // A short decode goes to the policy whole.
  const std::vector<float> short_y(22050 * 30, 0.0f);
  analyze::_wendra_bpm(audio::SampleView(short_y), 22050, estimate(tempo(127.0)));
  EXPECT_EQ(w.policy_rows, short_y.size());

  // Tempo-change answers.
  const std::vector<std::pair<std::string, bool>> answers = {
      {"null", false},          {"[]", false},         {"[124.0]", false}, {"[124.0, 128.0, 130.0]", false},
      {"[0.0, 128.0]", false},  {"[124, \"x\"]", false}, {"[124, 128]", true}};
  // Just a pair of finite, positive numbers is kept. A wrong length, a zero or a text entry gives
  // no tempo change and no error.
  for (const auto& [answer, kept] : answers) {
    w.change = Record::parse(answer);
    EXPECT_EQ(analyze::_wendra_tempo_change(view, 22050).has_value(), kept) << answer;
  }
  // JSON text has no way to write infinity, so this value is set directly instead of through the
  // table.
  w.change = Record::array({124.0, kInf});
  EXPECT_EQ(analyze::_wendra_tempo_change(view, 22050), std::nullopt);
  // A failing detector costs the tempo change alone; the exception must not reach the BPM result.
  w.change_throws = true;
  EXPECT_EQ(analyze::_wendra_tempo_change(view, 22050), std::nullopt);
}

// ---------------------------------------------------------------- decode and first beat

TEST(AnalyzeDecode, SharedDecodeAndItsCoverage) {
  int rhythm_calls = 0;
  bool rhythm_fails = false;
  keyhub::ScopedBindings guard([&](keyhub::Bindings& b) {
    b.load_rhythm_audio = [&](const fs::path&) {
      ++rhythm_calls;
      if (rhythm_fails) throw pcmgate::PcmgateError("ffmpeg_timeout");
      // The two loaders return different lengths, 300 here and 90 below, so the size alone tells
      // which decode was used.
      return pcmgate::RhythmAudio{std::vector<float>(300, 0.5f), 22050, true};
    };
    b.load_audio = [&](const fs::path& p) {
      if (!fs::is_regular_file(p)) throw pcmgate::PcmgateError("ffmpeg_decode_failed");
      return pcmgate::MonoAudio{std::vector<float>(90, 0.25f), 22050};
    };
  });
  audio_fixtures::TempDir dir;
  const fs::path file = dir.file("a.mp3");
  // The content does not matter, as both loaders are replaced, but the path has to name a regular
  // file to get past the checks.
  audio_fixtures::write_file(file, "x");

  auto a = analyze::_load_analysis_audio(file.string(), false);
  EXPECT_EQ(a.samples.size(), 90u);
  EXPECT_FALSE(a.covered);
  a = analyze::_load_analysis_audio(file.string(), true);
  EXPECT_EQ(a.samples.size(), 300u);
  EXPECT_TRUE(a.covered);
  rhythm_fails = true;
  // When the rhythm decode fails, the plain decode takes over, and the result is marked as not
  // covering the track even though coverage was asked for.
  a = analyze::_load_analysis_audio(file.string(), true);
  EXPECT_EQ(a.samples.size(), 90u);
  EXPECT_FALSE(a.covered);
  const int calls = rhythm_calls;
  EXPECT_THROW(analyze::_load_analysis_audio(dir.file("missing.mp3").string(), true), pcmgate::PcmgateError);
  EXPECT_THROW(analyze::_load_analysis_audio(dir.path().string(), true), pcmgate::PcmgateError);
  // A missing file and a directory both fail without the rhythm loader being tried, so a hopeless
  // path does not cost two decode attempts.
  EXPECT_EQ(rhythm_calls, calls);
}

TEST(AnalyzeDecode, FirstBeatRefinement) {
  std::optional<double> phase;
  bool throws = false;
  keyhub::ScopedBindings guard([&](keyhub::Bindings& b) {
    b.refine_phase = [&](const audio::SampleView&, double, double) {
      if (throws) throw std::runtime_error("phase");
      return phase;
    };
  });
  const audio::SampleView y;
  struct Case {
    std::optional<double> phase;
    Record bpm, anchor, expected;
  };
  // At 120 BPM beats lie 0.5 apart. With phase 0.12 the beats near 1.30 are 1.12 and 1.62, and
  // 1.12 is closer. The ties go to the even beat number: 1.25 / 0.5 = 2.5 gives beat 2 at 1.0, and
  // 3.5 gives beat 4 at 2.0. For anchor 0.0 and phase 0.4 the nearest beat would be -0.1, so the
  // first one that is not negative is taken. Without a usable tempo, phase or anchor the anchor
  // comes back unchanged.
  const std::vector<Case> cases = {
      {0.12, 120, 1.30, 1.12},  {0.0, 120, 1.25, 1.0},  {0.0, 120, 1.75, 2.0},       {0.4, 120, 0.0, 0.4},
      {0.12, 120, nullptr, nullptr}, {0.12, 0, 1.3, 1.3}, {0.12, nullptr, 1.3, 1.3}, {std::nullopt, 120, 1.3, 1.3},
      {0.12, -120, 1.3, 1.3},   {0.12, 120, "x", "x"},
  };
  for (const auto& c : cases) {
    phase = c.phase;
    const Record got = analyze::_refine_first_beat(y, 22050, c.bpm, c.anchor);
    // Computed positions carry rounding error and get a tolerance; null and text have to come back
    // exactly.
    if (c.expected.is_number_float()) {
      EXPECT_NEAR(got.get<double>(), c.expected.get<double>(), 1e-12) << c.anchor.dump();
    } else {
      EXPECT_EQ(got, c.expected) << c.anchor.dump();
    }
  }
  // A failure of the phase search is swallowed and the anchor stands, because refinement is
  // optional.
  throws = true;
  EXPECT_EQ(analyze::_refine_first_beat(y, 22050, 120, 1.3), 1.3);
}

// ---------------------------------------------------------------- key

KeyResult key(const std::string& cam, std::optional<std::string> alt = std::nullopt, int ver = 4, double conf = 0.5) {
  // Key and mode are fixed fillers. The tests tell the estimators apart by the Camelot code.
  KeyResult k;
  k.key = "X";
  k.mode = "minor";
  k.camelot = cam;
  k.camelot_alt = std::move(alt);
  k.key_ver = ver;
  k.key_conf = conf;
  return k;
}

// Each estimator has its own code, so the result shows who answered: 8A is the estimate over
// several excerpts, 5A the one over the whole buffer, and 8B the one for a late excerpt. The
// returned functions and bindings refer to this object and read its members when called.
struct FakeKeys {
  std::optional<KeyResult> v6;
  std::string v6_error;
  // 8A and 8B are relative keys, the pair for which the late check is made. Other alternates are
  // set by the tests that must not trigger it.
  std::optional<KeyResult> multi = key("8A", "8B");
  std::optional<KeyResult> legacy = key("5A");
  bool segments_null = false, segments_fail = false, late_fail = false;
  std::size_t late_count = 2;
  std::vector<double> segment_lengths;  // requested excerpt lengths, in order
  std::size_t legacy_rows = 0;

  keyhub::ScopedBindings install() {
    return keyhub::ScopedBindings([this](keyhub::Bindings& b) {
      b.load_key_segments = [this](const fs::path&, const pcmgate::KeySegmentOptions& o)
          -> std::optional<pcmgate::KeySegments> {
        // Noted before any failure, so a failed request appears in the list too.
        segment_lengths.push_back(o.segment_seconds);
        // The request length tells the two rounds apart: the first asks for excerpts of 20
        // seconds, the late check for 45.
        const bool late = o.segment_seconds == 45.0;
        if ((late && late_fail) || (!late && segments_fail)) throw pcmgate::PcmgateError("ffmpeg_timeout");
        if (!late && segments_null) return std::nullopt;
        pcmgate::KeySegments s;
        // Ten samples per excerpt is a marker: the buffer estimator below recognises a late
        // excerpt by this length.
        s.segments.assign(late ? late_count : 3, std::vector<float>(10, 0.1f));
        return s;
      };
    });
  }
  analyze::FileKeyFn v6_fn() {
    return [this](const fs::path&) -> std::optional<KeyResult> {
      // A set error makes the model unavailable, while no error and no result stands for a model
      // that ran and gave no answer. The two lead to different fallback reasons.
      if (!v6_error.empty()) throw zelto_key_v6::KeyV6Unavailable(v6_error);
      return v6;
    };
  }
  analyze::KeyFn legacy_fn() {
    return [this](const audio::SampleView& y, double) {
      legacy_rows = y.rows();
      return y.rows() == 10 ? std::optional<KeyResult>(key("8B")) : legacy;
    };
  }
  analyze::MultisegmentKeyFn multi_fn() {
    return [this](std::span<const std::vector<float>>, double) { return multi; };
  }
};

// A guard that switches to the alternate, turning 8A with alternate 8B into 8B, so its use is
// visible in the result. It needs a first result that has an alternate, and it checks that it
// receives exactly two later estimates.
analyze::LateGuardFn guard_to_relative() {
  return [](const std::optional<KeyResult>& a, std::span<const std::optional<KeyResult>> later) {
    EXPECT_EQ(later.size(), 2u);
    KeyResult out = *a;
    std::swap(out.camelot, *out.camelot_alt);
    return std::optional<KeyResult>(out);
  };
}

TEST(AnalyzeKey, V6FirstThenTheBoundedFallback) {
  // The excerpts are used from 89 seconds upwards. The second buffer is one sample shorter and
  // falls on the other side of that limit.
  const std::vector<float> long_y(22050 * 89, 0.1f), short_y(22050 * 89 - 1, 0.1f);
  const auto run = [](FakeKeys& k, const std::vector<float>& y, double sr = 22050, analyze::LateGuardFn guard = {},
                      bool with_v6 = true) {
    return analyze::_compute_audio_key("/t.mp3", audio::SampleView(y), sr, k.legacy_fn(), k.multi_fn(), guard,
                                       with_v6 ? k.v6_fn() : analyze::FileKeyFn{});
  };
  {
    FakeKeys k;
    // The buffer is empty, so the answer can come from the file-based estimator alone. It is
    // returned in full, without any fallback mark.
    k.v6 = key("9A", std::nullopt, 6);
    auto g = k.install();
    const auto r = analyze::_compute_audio_key("/t.mp3", audio::SampleView(), 22050, k.legacy_fn(), k.multi_fn(),
                                               {}, k.v6_fn());
    EXPECT_EQ(*r, k.v6->to_json());
  }
  struct Case {
    std::string v6_error;
    std::string reason;
  };
  // The two model reasons are passed on as they are, any other failure of the estimator becomes
  // "error", and an empty answer without a failure becomes "unsupported".
  for (const auto& c : std::vector<Case>{{"model_missing", "model_missing"},
                                         {"model_unavailable", "model_unavailable"},
                                         {"duration_out_of_scope", "error"},
                                         {"", "unsupported"}}) {
    FakeKeys k;
    k.v6_error = c.v6_error;
    auto g = k.install();
    const auto r = run(k, long_y);
    EXPECT_EQ((*r)["camelot"], "8A");
    EXPECT_EQ((*r)["key_fallback"], "v4");
    EXPECT_EQ((*r)["key_fallback_reason"], c.reason);
    EXPECT_EQ((*r)["key_ver"], 4);
  }
  {  // No v6 estimator: unmarked; short buffer or no rate: the buffer estimate.
    FakeKeys k;
    auto g = k.install();
    EXPECT_FALSE(run(k, long_y, 22050, {}, false)->contains("key_fallback"));
    // A short buffer is estimated whole and no excerpts are requested; a rate of zero, where no
    // duration can be worked out, takes the same way.
    EXPECT_EQ((*run(k, short_y))["camelot"], "5A");
    EXPECT_EQ(k.legacy_rows, short_y.size());
    EXPECT_EQ((*run(k, long_y, 0))["camelot"], "5A");
    EXPECT_TRUE(k.segment_lengths.empty() || k.segment_lengths.size() == 1);
  }
  {  // Unknown duration or failing excerpts: the buffer estimate, still marked.
    FakeKeys k;
    k.segments_null = true;
    auto g = k.install();
    const auto r = run(k, long_y);
    EXPECT_EQ((*r)["camelot"], "5A");
    EXPECT_EQ((*r)["key_fallback_reason"], "unsupported");
    k.segments_null = false;
    k.segments_fail = true;
    EXPECT_EQ((*run(k, long_y))["camelot"], "5A");
  }
  {  // The late relative guard: only for a relative pair, and only with two later excerpts.
    FakeKeys k;
    auto g = k.install();
    // The excerpts say 8A with the relative 8B as alternate, so two late excerpts are fetched and
    // the guard decides, here for 8B.
    EXPECT_EQ((*run(k, long_y, 22050, guard_to_relative()))["camelot"], "8B");
    EXPECT_EQ(k.segment_lengths, (std::vector<double>{20.0, 45.0}));
    // Cleared so that the next two runs can be counted by themselves.
    k.segment_lengths.clear();
    // 9A is a neighbour of 8A and not its relative, and the case below has no alternate at all.
    // Neither asks for late excerpts, hence two requests of 20 seconds and none of 45.
    k.multi = key("8A", "9A");
    EXPECT_EQ((*run(k, long_y, 22050, guard_to_relative()))["camelot"], "8A");
    k.multi = key("8A");
    EXPECT_EQ((*run(k, long_y, 22050, guard_to_relative()))["camelot"], "8A");
    EXPECT_EQ(k.segment_lengths, (std::vector<double>{20.0, 20.0}));
    k.multi = key("8A", "8B");
    // With one late excerpt the guard must not be called; it would fail its own check for two.
    k.late_count = 1;
    EXPECT_EQ((*run(k, long_y, 22050, guard_to_relative()))["camelot"], "8A");
    k.late_count = 2;
    // A failing late request leaves the first answer and its fallback reason standing, since the
    // late check can refine a result but not cost it.
    k.late_fail = true;
    const auto r = run(k, long_y, 22050, guard_to_relative());
    EXPECT_EQ((*r)["camelot"], "8A");
    EXPECT_EQ((*r)["key_fallback_reason"], "unsupported");
  }
  {  // Every estimator null.
    FakeKeys k;
    k.multi.reset();
    k.legacy.reset();
    auto g = k.install();
    // With no answer from any estimator the result is empty, and not a record that holds nothing
    // but fallback marks.
    EXPECT_EQ(run(k, long_y), std::nullopt);
  }
}

TEST(AnalyzeKey, SecondEngineKeyNetworkAndItsFallback) {
  // The alternate equals the main code and carries no information, so it is missing from the
  // payload below. The confidence of 0.9 is cut to 0.7.
  Record answer = Record::parse(R"({"key": "A minor", "camelot": "8A", "class_index": 3, "confidence": 0.9,
                                    "camelot_alt": "8A"})");
  bool fails = false;
  keyhub::ScopedBindings guard([&](keyhub::Bindings& b) {
    b.keynet_classify_waveform = [&](const audio::SampleView&, double) {
      if (fails) throw keyhub::ModuleUnavailable("wendra_keynet");
      return answer;
    };
    b.keynet_model_origin = [] { return Record::parse(R"({"kind": "audio", "engine": "zelto-keynet-1"})"); };
  });
  const audio::SampleView y;
  EXPECT_EQ(textfmt::dump_json(*analyze::_wendra_key(y, 22050)),
            R"({"camelot": "8A", "key": "A minor", "key_source": "audio", "key_conf": 0.7, "key_ver": 20, )"
            R"("origin": {"kind": "audio", "engine": "zelto-keynet-1"}})");
  // Confidence is held between 0.25 and 0.7. Not-a-number becomes 0.7, the same value as at the
  // upper limit.
  for (const auto& [conf, clamped] : std::vector<std::pair<double, double>>{{0.1, 0.25}, {0.5, 0.5}, {kNaN, 0.7}}) {
    answer["confidence"] = conf;
    EXPECT_EQ((*analyze::_wendra_key(y, 22050))["key_conf"], clamped);
  }
  answer["camelot_alt"] = "8B";
  EXPECT_EQ((*analyze::_wendra_key(y, 22050))["camelot_alt"], "8B");

  // With the empty buffer the old estimators would answer 5A, so 8A in the first check can come
  // from the network alone.
  FakeKeys k;
  k.v6_error = "model_unavailable";
  auto keys = k.install();
  const auto wendra_key = [&] {
    return analyze::_wendra_audio_key("/t.mp3", y, 22050, k.legacy_fn(), k.multi_fn(), {}, k.v6_fn());
  };
  EXPECT_EQ((*wendra_key())["camelot"], "8A");  // the network answered
  // The error entry overrides the rest of the record, which still holds a valid-looking key.
  answer["error"] = "audio_too_short";
  k.v6_error.clear();
  k.v6 = key("3A", std::nullopt, 6);
  Record r = *wendra_key();
  EXPECT_EQ(r["camelot"], "3A");
  EXPECT_EQ(r["key_fallback_reason"], "keynet_no_answer");
  // The reason says why the network was passed over. key_fallback is absent because the next
  // estimator in line answered and the older one was not needed.
  EXPECT_FALSE(r.contains("key_fallback"));
  answer.erase("error");
  // A code outside the table counts as no answer, just like an explicit error.
  answer["camelot"] = "13A";
  EXPECT_EQ((*wendra_key())["key_fallback_reason"], "keynet_no_answer");
  fails = true;
  // When the network throws, the reason carries the kind of the exception, which sets it apart
  // from a network that ran without a usable answer.
  EXPECT_EQ((*wendra_key())["key_fallback_reason"], "keynet_unavailable:ModuleUnavailable");
  k.v6.reset();
  k.v6_error = "model_unavailable";
  r = *wendra_key();
  EXPECT_EQ(r["key_fallback"], "v4");
  // When the second estimator fails as well, its reason replaces that of the network: the record
  // keeps the reason for the last step down.
  EXPECT_EQ(r["key_fallback_reason"], "model_unavailable");
}

// ---------------------------------------------------------------- energy and danceability

TEST(AnalyzeEnergy, EnergyWithoutProfileAndDanceability) {
  const fs::path file = audio_fixtures::make_audio(audio_fixtures::Container::wav, audio_fixtures::clicks(124.0, 40.0),
                                                   {.sample_rate = 22050});
  const pcmgate::MonoAudio decoded = pcmgate::load_audio(file);
  // The view refers to the decoded samples, so that object has to stay alive to the end of the
  // test.
  const audio::SampleView y(decoded.samples);
  const Record e = *analyze::_energy_without_profile(y, 22050);
  const auto full = zelto_energy::compute_zelto_energy(y, 22050);
  ASSERT_TRUE(full);
  Record expected = full->to_json();
  // Apart from the profile, the payload has to equal the full computation entry for entry, so a
  // new entry there has to show up here as well.
  expected.erase("energy_profile");
  EXPECT_EQ(e, expected);
  EXPECT_TRUE(e.contains("energy_conf"));

  audio_fixtures::TempDir dir;
  {
    // The block limits the missing model to this one check. Without a model the result is empty
    // and no exception gets out.
    zelto_energy_v6::ScopedModelFile missing(dir.file("none.json"));
    EXPECT_EQ(analyze::_energy_without_profile(y, 22050), std::nullopt);
  }
  // A hundred samples are far too few for an estimate. The temporary vector lives until the end of
  // the full expression, so the view stays valid during the call.
  EXPECT_EQ(analyze::_energy_without_profile(audio::SampleView(std::vector<float>(100, 0.0f)), 22050), std::nullopt);

  // Danceability: the value of the danceability command for the same decode.
  const auto dance = analyze::_wendra_danceability(y, 22050);
  ASSERT_TRUE(dance);
  const auto raw = zelto_danceability::dfa_raw(std::span<const float>(decoded.samples), 22050);
  // The expected value is computed step by step from the same samples and rounded to two decimals,
  // so the check follows the algorithm instead of a fixed number.
  EXPECT_EQ((*dance)["danceability"], textfmt::round_to(*zelto_danceability::dance_level(raw->raw), 2));
  EXPECT_EQ((*dance)["dance_ver"], 1);
  // Another sample rate gives no value instead of a wrongly scaled one, and neither does an empty
  // buffer.
  EXPECT_EQ(analyze::_wendra_danceability(y, 44100), std::nullopt);
  EXPECT_EQ(analyze::_wendra_danceability(audio::SampleView(), 22050), std::nullopt);
}

}  // namespace
