// The track analysis end to end on generated audio: kicks at 120 BPM under
// an A minor cadence (Camelot 8A), encoded as MP3 and FLAC, with and without
// tags, through the real decoder, estimators and models.
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "analysis/analyze.hpp"
#include "analysis/keyhub.hpp"
#include "audio/pcmgate.hpp"
#include "core/subprocess.hpp"
#include "key/zelto_key_v6.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/tag_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using analyze::Record;
using audio_fixtures::Container;

// i-iv-V-i in A minor, one chord a second, bass under each chord, and a kick
// (a decaying 55 Hz burst with a short click) on every beat at 120 BPM.
std::string kicks_and_chords(double seconds) {
  const auto tone = [](double hz, double amp) {
    return std::to_string(amp) + "*sin(2*PI*" + std::to_string(hz) + "*t)";
  };
  const auto chord = [&](double bass, double a, double b, double c) {
    return "(" + tone(bass, 0.10) + "+" + tone(a, 0.08) + "+" + tone(b, 0.07) + "+" + tone(c, 0.07) + "+" +
           tone(2 * a, 0.03) + ")";
  };
  const std::string am = chord(110.0, 220.0, 261.63, 329.63);
  const std::string dm = chord(146.83, 293.66, 349.23, 440.0);
  const std::string e = chord(82.41, 164.81, 207.65, 246.94);
  const std::string harmony = "if(lt(mod(t,4),1)," + am + ",if(lt(mod(t,4),2)," + dm + ",if(lt(mod(t,4),3)," + e +
                              "," + am + ")))";
  const std::string kick = "0.6*sin(2*PI*55*mod(t,0.5))*exp(-14*mod(t,0.5))+0.3*exp(-300*mod(t,0.5))";
  return audio_fixtures::expression(harmony + "+" + kick, seconds);
}

fs::path plain(Container c) { return audio_fixtures::make_audio(c, kicks_and_chords(32.0), {.stem = "kicks_chords"}); }

// Counts the decodes of the analysis while it lives; the real decoders run.
class DecodeCounter {
 public:
  DecodeCounter()
      : guard_([this](keyhub::Bindings& b) {
          auto audio = b.load_audio;
          auto rhythm = b.load_rhythm_audio;
          auto energy = b.load_energy_audio;
          b.load_audio = [this, audio](const fs::path& p) { return ++count_, audio(p); };
          b.load_rhythm_audio = [this, rhythm](const fs::path& p) { return ++count_, rhythm(p); };
          b.load_energy_audio = [this, energy](const fs::path& p) { return ++count_, energy(p); };
          auto v6 = b.compute_zelto_key_v6;
          b.compute_zelto_key_v6 = [this, v6](const fs::path& p, std::span<const float> whole) {
            if (whole.empty()) ++count_;  // the estimator decodes the file itself
            return v6(p, whole);
          };
        }) {}
  int count() const { return count_; }

 private:
  std::atomic<int> count_{0};
  keyhub::ScopedBindings guard_;
};

std::vector<std::string> keys_of(const Record& r) {
  std::vector<std::string> out;
  for (auto it = r.begin(); it != r.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(AnalyzeEndToEnd, UntaggedTracksGetTempoKeyAndEnergyFromAudio) {
  for (Container c : {Container::mp3, Container::flac}) {
    SCOPED_TRACE(std::string(audio_fixtures::extension(c)));
    const fs::path file = plain(c);
    std::vector<std::string> lines;
    analyze::TrackOptions options;
    options.log_fn = [&](const std::string& line) { lines.push_back(line); };
    const Record r = keyhub::bindings().analyze_track(file.string(), options);

    EXPECT_EQ(r["path"], file.string());
    EXPECT_EQ(r["title"], file.stem().string());
    EXPECT_NEAR(r["bpm"].get<double>(), 120.0, 1.0) << r.dump();
    EXPECT_EQ(r["camelot"], "8A") << r.dump();
    EXPECT_EQ(r["key"], "A minor");
    EXPECT_EQ(r["bpm_source"], "audio");
    EXPECT_EQ(r["key_source"], "audio");
    EXPECT_EQ(r["energy_src"], "audio");
    EXPECT_EQ(r["bpm_ver"], 7);
    EXPECT_TRUE(r["key_ver"] == 6 || r["key_ver"] == 4) << r.dump();
    EXPECT_EQ(r["energy_ver"], 7);
    EXPECT_GE(r["energy"].get<double>(), 1.0);
    EXPECT_LE(r["energy"].get<double>(), 10.0);
    EXPECT_EQ(r["conflict"], false);
    EXPECT_TRUE(r["first_beat"].is_number());
    EXPECT_GE(r["first_beat"].get<double>(), 0.0);
    EXPECT_LT(r["first_beat"].get<double>(), 0.5 + 1e-9);
    ASSERT_TRUE(r.contains("rhythm"));
    EXPECT_EQ(r["rhythm"]["complete"], true);
    // Members in their fixed order (optional ones where present).
    const std::vector<std::string> head = {"path", "title", "bpm", "key", "camelot", "first_beat", "is_extended",
                                           "bpm_source", "key_source", "energy_src", "key_conf", "key_confidence",
                                           "conflict", "rhythm"};
    const auto keys = keys_of(r);
    ASSERT_GE(keys.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + head.size()), head);
    EXPECT_EQ(keys.back(), "energy_ver");
    ASSERT_FALSE(lines.empty());
    const std::string& summary = lines.back();
    EXPECT_EQ(summary.rfind("    ", 0), 0u);
    EXPECT_NE(summary.find(" BPM  ·  8A  ·  E:"), std::string::npos) << summary;
    EXPECT_NE(summary.find("  [audio]  [BPM:audio | Key:audio | E:audio]\n"), std::string::npos) << summary;
  }
}

TEST(AnalyzeEndToEnd, TheNetworkKeyReusesTheSharedWholeTrackDecode) {
  for (Container c : {Container::mp3, Container::flac}) {
    SCOPED_TRACE(std::string(audio_fixtures::extension(c)));
    const fs::path file = plain(c);
    // The shared decode is, sample for sample, the decode the estimator makes itself.
    const pcmgate::RhythmAudio shared = pcmgate::load_rhythm_audio(file);
    ASSERT_TRUE(shared.complete);
    EXPECT_EQ(zelto_key_v6::decode_full_track(file), shared.samples);
    EXPECT_EQ(zelto_key_v6::compute_zelto_key_v6(file, shared.samples), zelto_key_v6::compute_zelto_key_v6(file));
    DecodeCounter decodes;
    audio_fixtures::DecoderRunCounter runs;
    analyze::TrackOptions options;
    options.analysis_policy = "audio";
    analyze::analyze_track(file.string(), options);
    EXPECT_EQ(decodes.count(), 2);  // the shared mono decode and the stereo decode for energy
    EXPECT_EQ(runs.runs(), 1);      // both from one decoder run
  }
}

TEST(AnalyzeEndToEnd, SecondEngineGivesPolicyTempoAndNetworkKey) {
  // Through the facade's real second-engine bindings: the tempo policy over
  // the estimator's tempo, the two-checkpoint key network over the shared
  // whole-track decode, both stamped with the engine's field versions.
  const fs::path file = plain(Container::mp3);
  DecodeCounter decodes;
  audio_fixtures::DecoderRunCounter runs;
  analyze::TrackOptions options;
  options.analysis_policy = "audio";
  options.audio_engine = "wendra";
  const Record r = keyhub::bindings().analyze_track(file.string(), options);
  EXPECT_NEAR(r["bpm"].get<double>(), 120.0, 1.0) << r.dump();
  EXPECT_GE(r["bpm"].get<double>(), 78.0);
  EXPECT_LT(r["bpm"].get<double>(), 156.0);
  EXPECT_EQ(r["camelot"], "8A") << r.dump();
  EXPECT_EQ(r["bpm_ver"], keyhub::WENDRA_BPM_FIELD_VERSION) << r.dump();
  EXPECT_EQ(r["key_ver"], keyhub::KEYNET_KEY_FIELD_VERSION) << r.dump();
  EXPECT_FALSE(r.contains("tempo_change")) << "a steady 32-second track has no entry and exit tempo";
  EXPECT_EQ(keyhub::bindings().wendra_bpm_origin().dump(),
            R"({"kind":"audio","engine":"zelto-wendra-1","policy_revision":1})");
  const Record origin = keyhub::bindings().keynet_model_origin();
  EXPECT_EQ(origin["engine"], "zelto-keynet-1");
  EXPECT_EQ(origin["model_sha256"], keyhub::bindings().keynet_model_identity());
  EXPECT_EQ(decodes.count(), 2);  // the shared mono decode and the stereo decode for energy
  EXPECT_EQ(runs.runs(), 1);      // both from one decoder run
}

TEST(AnalyzeEndToEnd, TagsCompleteUnderTheSmartPolicyAnswerWithoutDecoding) {
  audio_fixtures::TempDir dir;
  const fs::path mp3 = audio_fixtures::copy_to(plain(Container::mp3), dir.path(), "tagged.mp3");
  tagfixtures::edit_id3v2(mp3, [](TagLib::ID3v2::Tag& t) {
    tagfixtures::add_text_frame(t, "TBPM", {"120"});
    tagfixtures::add_text_frame(t, "TKEY", {"Am"});
    tagfixtures::add_user_text(t, "Energy Level", "6");
  });
  const fs::path flac = audio_fixtures::copy_to(plain(Container::flac), dir.path(), "tagged.flac");
  tagfixtures::edit_xiph(flac, [](TagLib::Ogg::XiphComment& t) {
    t.addField("BPM", "120");
    t.addField("INITIALKEY", "Am");
    t.addField("ENERGY", "6");
  });
  for (const fs::path& file : {mp3, flac}) {
    SCOPED_TRACE(file.string());
    DecodeCounter decodes;
    std::vector<std::string> lines;
    analyze::TrackOptions options;
    options.log_fn = [&](const std::string& line) { lines.push_back(line); };
    const Record r = analyze::analyze_track(file.string(), options);
    const Record expected = Record::parse(R"({"path": "", "title": "tagged", "bpm": 120.0, "camelot": "8A",
        "key": "A minor", "energy": 6.0, "bpm_source": "tag", "key_source": "tag", "energy_src": "tag",
        "conflict": false, "is_extended": false})");
    Record want = expected;
    want["path"] = file.string();
    EXPECT_EQ(r, want) << r.dump();
    EXPECT_EQ(keys_of(r), keys_of(want));
    EXPECT_EQ(decodes.count(), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"    ℹ Metadata DJ confiable: BPM 120, Key 8A, Energy 6.0\n"});
  }
}

TEST(AnalyzeEndToEnd, TagsWithoutEnergyKeepTheSmartValuesAndDecodeOnce) {
  audio_fixtures::TempDir dir;
  const fs::path mp3 = audio_fixtures::copy_to(plain(Container::mp3), dir.path(), "Song (Extended Mix).mp3");
  tagfixtures::edit_id3v2(mp3, [](TagLib::ID3v2::Tag& t) {
    tagfixtures::add_text_frame(t, "TBPM", {"120"});
    tagfixtures::add_text_frame(t, "TKEY", {"Am"});
  });
  DecodeCounter decodes;
  const Record r = analyze::analyze_track(mp3.string());
  EXPECT_EQ(r["bpm"], 120);
  EXPECT_EQ(r["bpm_source"], "tag");
  EXPECT_EQ(r["camelot"], "8A");
  EXPECT_EQ(r["key_source"], "tag");
  EXPECT_EQ(r["energy_src"], "audio");
  EXPECT_EQ(r["is_extended"], true);
  EXPECT_EQ(r["conflict"], false) << r.dump();
  EXPECT_EQ(r["bpm_ver"], 7);
  EXPECT_EQ(r["key_ver"], 6);
  // One shared whole-track decode plus the stereo decode for energy.
  EXPECT_EQ(decodes.count(), 2);
}

}  // namespace

namespace {

// Files the decoder cannot read, and a path that names no file, reach the
// caller as the decoder's failures, before anything is logged; a failure
// record is never made from them.
TEST(AnalyzeBadInput, UnreadableFilesEndWithTheDecodeFailure) {
  audio_fixtures::TempDir dir;
  const fs::path empty = dir.file("empty.mp3");
  audio_fixtures::write_file(empty, "");
  const fs::path garbage = dir.file("garbage.flac");
  audio_fixtures::write_file(garbage, std::string(4096, '\x5a'));
  const fs::path playlist = dir.file("list.mp3");
  audio_fixtures::write_file(playlist, "ffconcat version 1.0\nfile '/etc/passwd'\n");
  // A path that names no file is said to be missing; the others cannot be decoded.
  const std::pair<fs::path, std::string> cases[] = {
      {dir.file("missing.mp3"), "audio_file_missing"}, {dir.path(), "ffmpeg_"}, {empty, "ffmpeg_"},
      {garbage, "ffmpeg_"}, {playlist, "ffmpeg_"}};
  for (const auto& [p, kind] : cases) {
    SCOPED_TRACE(p.string());
    std::vector<std::string> lines;
    analyze::TrackOptions options;
    options.log_fn = [&](const std::string& line) { lines.push_back(line); };
    try {
      analyze::analyze_track(p.string(), options);
      ADD_FAILURE() << "no decode failure";
    } catch (const pcmgate::PcmgateError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(kind, 0), 0u) << e.what();
    }
    EXPECT_TRUE(lines.empty());
  }
}

TEST(AnalyzeBadInput, HostileTagsAreIgnoredAndTheAudioAnswers) {
  audio_fixtures::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> bpms = {{"nan", "8A"}, {"1e309", "8A"}, {"-5", "13C"}};
  int i = 0;
  for (const auto& [bpm, key] : bpms) {
    SCOPED_TRACE(bpm);
    const fs::path mp3 = audio_fixtures::copy_to(plain(Container::mp3), dir.path(), "hostile" + std::to_string(i++) + ".mp3");
    tagfixtures::edit_id3v2(mp3, [&, bpm = bpm, key = key](TagLib::ID3v2::Tag& t) {
      tagfixtures::add_text_frame(t, "TBPM", {bpm});
      tagfixtures::add_text_frame(t, "TKEY", {key + std::string("\xff\xfe\xc3", 3)});
      tagfixtures::add_user_text(t, "Energy Level", "nan");
      tagfixtures::add_comment(t, std::string(1 << 20, 'x'));
    });
    analyze::TrackOptions options;
    options.trust_tags = true;
    const Record r = analyze::analyze_track(mp3.string(), options);
    EXPECT_EQ(r["bpm_source"], "audio") << r.dump();
    EXPECT_NEAR(r["bpm"].get<double>(), 120.0, 1.0);
    EXPECT_EQ(r["energy_src"], "audio");
    EXPECT_EQ(r["bpm_ver"], 7);
  }
}

// Three hours of audio: the decodes stop at 900 s, the grid is not marked
// complete, the network key declines the length and the profile estimator
// answers from the shared decode.
TEST(AnalyzeBadInput, ThreeHourTrackIsBoundedAndMarkedIncomplete) {
  audio_fixtures::TempDir dir;
  const fs::path wav = dir.file("three_hours.wav");
  subprocess::Options run;
  run.timeout = std::chrono::seconds(120);
  const auto made = subprocess::run({audio_fixtures::real_ffmpeg(), "-v", "error", "-f", "lavfi", "-i",
                                     audio_fixtures::sine(220.0, 10800.0, 8000), "-c:a", "pcm_u8", "-y", wav.string()},
                                    run);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::vector<std::string> lines;
  analyze::TrackOptions options;
  options.log_fn = [&](const std::string& line) { lines.push_back(line); };
  const Record r = analyze::analyze_track(wav.string(), options);
  EXPECT_TRUE(r.contains("bpm_ver")) << r.dump();  // a track record, not the failure record
  EXPECT_EQ(r["energy_src"], "audio");
  if (r.contains("rhythm")) {
    EXPECT_EQ(r["rhythm"]["complete"], false);
  }
  EXPECT_FALSE(r.contains("energy_profile"));
  if (r["key_ver"] == 4) {
    EXPECT_EQ(r["key_fallback_reason"], "error");
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("    ", 0), 0u);
}

}  // namespace
