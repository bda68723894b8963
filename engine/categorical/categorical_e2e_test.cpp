// The track analysis with the categorical engine end to end: generated
// audio through the real decoder, the shipped model and the whole rhythm
// chain, bound through the analysis facade.
#include <gtest/gtest.h>

#include "analysis/analyze.hpp"
#include "analysis/keyhub.hpp"
#include "core/digest.hpp"
#include "core/resources.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using analyze::Record;

// A kick with a falling pitch on every beat at 120 BPM, noise hats between
// the beats and a noise snare on 2 and 4, over a held chord.
std::string drum_loop(double seconds) {
  const std::string m = "mod(t,0.5)";
  const std::string kick = "0.8*sin(2*PI*(50*" + m + "+3*(1-exp(-" + m + "/0.03))))*exp(-" + m + "/0.2)";
  const std::string hats = "0.15*(2*random(0)-1)*exp(-mod(t+0.25,0.5)/0.02)";
  const std::string snare = "0.35*(2*random(1)-1)*exp(-mod(t+0.5,1)/0.08)";
  const std::string chord = "0.04*sin(2*PI*220*t)+0.03*sin(2*PI*261.63*t)";
  return audio_fixtures::expression(kick + "+" + hats + "+" + snare + "+" + chord, seconds);
}

TEST(CategoricalEndToEnd, TheOrchestratorAnalysesTempoWithTheShippedModel) {
  const fs::path model = resources::categorical_model_dir(resources::resource_dir());
  const fs::path file = audio_fixtures::make_audio(audio_fixtures::Container::flac, drum_loop(40.0), {.stem = "drums120"});
  analyze::TrackOptions options;
  options.audio_engine = "categorical";
  options.model_directory = model.string();
  options.needed = std::vector<std::string>{"bpm"};
  std::vector<Record> reports;
  options.progress = [&](const Record& r) { reports.push_back(r); };
  // The identity the analysis was prepared for is the shipped folder's own.
  const auto [session, identity] = keyhub::bindings().get_categorical_model(model.string(), {});
  ASSERT_TRUE(session);
  options.model_identity = identity;
  const Record r = keyhub::bindings().analyze_track(file.string(), options);

  ASSERT_TRUE(r.contains("categorical")) << r.dump().substr(0, 400);
  const Record& c = r["categorical"];
  EXPECT_EQ(c["schema"], "zelto.categorical-analysis@1");
  EXPECT_EQ(c["engine"]["model"]["model_sha256"], digest::sha256_file(model / "model.onnx"));
  EXPECT_EQ(c["engine"]["model"]["manifest_sha256"], digest::sha256_file(model / "manifest.json"));
  EXPECT_EQ(c["result"]["coverage_seconds"], 40.0);
  EXPECT_EQ(r["bpm_source"], "audio");
  EXPECT_EQ(r["bpm_ver"], 12);
  EXPECT_EQ(r["bpm_origin"]["engine"], "zelto-categorical-v1");
  ASSERT_TRUE(r["bpm"].is_number()) << c["result"]["grid_mode"].dump();
  EXPECT_NEAR(r["bpm"].get<double>(), 120.0, 1.2);
  const Record& beats = c["result"]["beats_seconds"];
  ASSERT_GE(beats.size(), 60u);
  // Beats on the kicks, every half second.
  int on_kick = 0;
  for (const auto& b : beats) {
    const double t = b.get<double>();
    if (std::fabs(t - 0.5 * std::round(t / 0.5)) <= 0.05) ++on_kick;
  }
  EXPECT_GE(on_kick, static_cast<int>(beats.size() * 9 / 10));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back()["stage"], "complete");

  // A model folder that another identity was prepared for is refused before any decode.
  Record other = identity;
  other["manifest_sha256"] = std::string(64, '0');
  options.model_identity = other;
  EXPECT_THROW(
      try { keyhub::bindings().analyze_track(file.string(), options); } catch (const errors::Error& e) {
        EXPECT_STREQ(e.what(), "zelto_categorical_model_identity_mismatch");
        throw;
      },
      errors::Error);
}

}  // namespace
