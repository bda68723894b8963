#include "cli/set_commands.hpp"

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/cli_test_support.hpp"
#include "core/json_input.hpp"
#include "writers/exports.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using audio_fixtures::TempDir;
using set_commands::json;

json tr(json bpm, json camelot, json energy = 6) {
  return json{{"bpm", bpm}, {"camelot", camelot}, {"energy", energy}};
}

TEST(SetBuild, TransitionLabels) {
  struct Case {
    json prev, curr;
    std::string quality, label;
  };
  const std::vector<Case> cases{
      {tr(124, "8A"), tr(126, "8A"), "perfect", "Misma key | +2 BPM"},
      {tr(126, "8A"), tr(126, "8A"), "perfect", "Misma key"},
      {tr(128, "8A"), tr(123.5, "9A"), "acceptable", "±1 rueda · BPM amplio | -4.5 BPM"},
      {tr(120, "8A"), tr(130, "10A"), "forced", "±2 rueda · salto BPM | +10 BPM"},
      {tr(120, "8A"), tr(123, "9A"), "perfect", "±1 rueda | +3 BPM"},
      {tr(120, "8A"), tr(128, "9A"), "acceptable", "±1 rueda · BPM amplio | +8 BPM"},
      {tr(120, "8A"), tr(120, "2B"), "forced", "Puente"},
      {tr(120, "8A"), tr(120, "12A"), "forced", "Último recurso"},
      {tr(120, "8A"), tr(120, "3A"), "acceptable", "Dominante"},
      {tr(120, "8A"), tr(120, "8A", nullptr), "forced", "Metadata armónica incompleta"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_commands::classify_transition(c.prev, c.curr), std::make_pair(c.quality, c.label))
        << c.prev.dump() << " -> " << c.curr.dump();
  }
}

TEST(SetBuild, PreFilter) {
  EXPECT_TRUE(set_commands::is_positive_finite(json("128")));
  for (const json& v : {json(0), json(-5), json(nullptr), json("abc"), json("nan"), json("inf"), json::array()}) {
    EXPECT_FALSE(set_commands::is_positive_finite(v)) << v.dump();
  }
  EXPECT_TRUE(set_commands::has_usable_camelot(json(" 8A ")));
  for (const json& v : {json(nullptr), json(""), json("  "), json("?"), json("??")}) {
    EXPECT_FALSE(set_commands::has_usable_camelot(v)) << v.dump();
  }
  json conflict = tr(128, "8A");
  conflict["conflict"] = true;
  EXPECT_FALSE(set_commands::has_valid_harmonic_metadata(conflict));
  conflict["conflict"] = false;
  EXPECT_TRUE(set_commands::has_valid_harmonic_metadata(conflict));
  conflict["key_source"] = "error";
  EXPECT_FALSE(set_commands::has_valid_harmonic_metadata(conflict));
}

// Beyond the pre-filter the build takes only what its builder can read: a
// Camelot code as text, and, where it reads danceability (the order signal
// "energy_dance" or crowd-psychology scoring), a number or nothing there.
// Each refusal names its own cause.
TEST(SetBuild, WhatTheBuilderReadsIsRefusedWithItsOwnReason) {
  auto with = [](json t, const char* key, json v) {
    t[key] = std::move(v);
    return t;
  };
  const std::optional<std::string_view> takes;
  const struct {
    json track;
    bool reads_danceability;
    std::optional<std::string_view> reason;
  } rows[] = {
      {tr(128, "8A"), true, takes},
      {tr(128, 9), false, set_commands::INVALID_HARMONIC_REASON},  // a Camelot code that is no text
      {with(tr(128, "8A"), "danceability", "alta"), true, set_commands::INVALID_DANCEABILITY_REASON},
      {with(tr(128, "8A"), "danceability", json::array({7})), true, set_commands::INVALID_DANCEABILITY_REASON},
      {with(tr(128, "8A"), "danceability", "alta"), false, takes},  // not read, not judged
      {with(tr(128, "8A"), "danceability", nullptr), true, takes},
      {with(tr(128, "8A"), "danceability", 7.5), true, takes},
      {with(tr(0, "8A"), "danceability", "alta"), true, set_commands::INVALID_HARMONIC_REASON},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.track.dump() + (r.reads_danceability ? " read" : " unread"));
    EXPECT_EQ(set_commands::rejection_reason(r.track, r.reads_danceability), r.reason);
  }
}

TEST(SetStats, TRuleAndTheWorkedExample) {
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"8A", "8A"}, {"8A", "9A"}, {"8A", "10A"}, {"12A", "1A"}, {"12A", "2A"}, {"8A", "8B"}, {"8a", "8A"},
           {"13A", "1A"}}) {
    EXPECT_TRUE(set_commands::_in_t(a, b)) << a << " " << b;
  }
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"8A", "11A"}, {"12A", "3A"}, {"8A", "9B"}, {"", "8A"}, {"8", "8A"}}) {
    EXPECT_FALSE(set_commands::_in_t(a, b)) << a << " " << b;
  }
  const std::vector<json> ordered{
      json{{"camelot", "8A"}, {"bpm", 124}, {"energy", 6}, {"danceability", 7.5}, {"quality", ""}},
      json{{"camelot", "9A"}, {"bpm", 126}, {"energy", 7}, {"danceability", 5.0}, {"quality", "perfect"}},
      json{{"camelot", "4B"}, {"bpm", 131}, {"energy", 8}, {"danceability", 6}, {"quality", "forced"}}};
  std::vector<json> pool = ordered;
  pool.push_back(json{{"energy", 3}});
  EXPECT_EQ(set_commands::_compute_set_stats(ordered, pool).dump(),
            R"({"perfect_pct":50,"acceptable_pct":0,"forced_pct":50,"avg_energy":7.0,"energy_balance":0.1,)"
            R"("energy_curve":[6.0,7.0,8.0],"key_clash_count":1,"bpm_jump_count":1,"dance_drop_count":1})");
  EXPECT_EQ(set_commands::_compute_set_stats({}, pool)["energy_curve"], json::array());
}

// ---- Through the engine program --------------------------------------------------------------

std::string write_json_file(const TempDir& dir, const std::string& name, const json& value) {
  const fs::path p = dir.file(name);
  std::ofstream(p) << value.dump();
  return p.string();
}

TEST(SetBuild, AnswersThroughTheCommandLine) {
  TempDir dir;
  for (const json& empty : {json::array(), json::object(), json{{"tracks", json::array()}}}) {
    auto r = cli_test::run_engine({"build", "--data", write_json_file(dir, "e.json", empty), "--mode", "libre"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "{\"ordered\": [], \"rejected\": [], \"total\": 0, \"rejected_count\": 0, \"mode\": \"libre\", \"stats\": "
              "{\"perfect_pct\": 0, \"acceptable_pct\": 0, \"forced_pct\": 0, \"avg_energy\": 0.0, \"energy_balance\": "
              "0.0, \"energy_curve\": [], \"key_clash_count\": 0, \"bpm_jump_count\": 0, \"dance_drop_count\": 0}}\n");
  }
  // One track whose fields the builder cannot read (a Camelot code that is a
  // number) is rejected on its own; the rest is built, a tempo given as a
  // text holding a number included.
  const json tracks = json::array({json{{"path", "/m/a.mp3"}, {"title", "A"}, {"bpm", 124}, {"camelot", "8A"},
                                        {"energy", 4}, {"danceability", 7.5}},
                                   json{{"path", "/m/b.mp3"}, {"title", "B"}, {"bpm", 126.0}, {"camelot", "9A"},
                                        {"energy", 5}},
                                   json{{"path", "/m/c.mp3"}, {"title", "C"}, {"bpm", 125}, {"camelot", 9}, {"energy", 5}},
                                   json{{"path", "/m/d.mp3"}, {"title", "D"}, {"bpm", "128"}, {"camelot", "8A"},
                                        {"energy", 5}},
                                   json{{"path", "/m/e.mp3"}, {"title", "É"}, {"bpm", 125}, {"camelot", "8A"}}});
  auto r = cli_test::run_engine({"build", "--data", write_json_file(dir, "t.json", tracks), "--order-signal", "dance"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("\u00e9"), std::string::npos);  // non-ASCII written as escapes
  EXPECT_NE(r.out.find("Metadata arm\\u00f3nica incompleta"), std::string::npos);
  const json answer = json::parse(r.out);
  ASSERT_EQ(answer["total"], 3);
  EXPECT_EQ(answer["ordered"][0]["position"], 1);
  EXPECT_EQ(answer["ordered"][0]["transition"], "");
  for (const json& e : answer["ordered"]) {
    EXPECT_FALSE(e.contains("_real_energy"));
    if (e["title"] == "A") {
      EXPECT_EQ(e["energy"], 4);  // its own energy, not the danceability
    }
    if (e["title"] == "D") {
      EXPECT_EQ(e["bpm"], 128.0);
    }
  }
  std::vector<std::string> rejected;
  for (const json& e : answer["rejected"]) {
    rejected.push_back(e["title"].get<std::string>());
    EXPECT_EQ(e["reason"], "Metadata armónica incompleta");
  }
  EXPECT_EQ(rejected, (std::vector<std::string>{"C", "É"}));
  EXPECT_EQ(answer["rejected_count"], 2);
  EXPECT_EQ(answer["stats"]["energy_curve"].size(), 3u);

  auto bad = cli_test::run_engine({"build", "--data", write_json_file(dir, "bad.json", json("text"))});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_TRUE(bad.out.empty());
}

// Through the command line: a text where the build reads danceability
// rejects that track alone, with the danceability's reason.
TEST(SetBuild, DanceabilityThatIsNoNumberRejectsItsTrackForThatReason) {
  TempDir dir;
  json tracks = json::array({json{{"path", "/m/a.mp3"}, {"title", "A"}, {"bpm", 124}, {"camelot", "8A"}, {"energy", 5},
                                  {"danceability", 7}},
                             json{{"path", "/m/b.mp3"}, {"title", "B"}, {"bpm", 125}, {"camelot", "8A"}, {"energy", 6},
                                  {"danceability", "alta"}}});
  const std::string data = write_json_file(dir, "t.json", tracks);
  for (const std::vector<std::string>& options : {std::vector<std::string>{"--order-signal", "energy_dance"},
                                                 std::vector<std::string>{"--use-crowd-psychology"},
                                                 std::vector<std::string>{"--order-signal", "energy"}}) {
    SCOPED_TRACE(options.front());
    std::vector<std::string> argv{"build", "--data", data};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto r = cli_test::run_engine(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json answer = json::parse(r.out);
    if (options.front() == "--order-signal" && options.back() == "energy") {
      EXPECT_EQ(answer["rejected_count"], 0);  // danceability is not read: no rule applies
      continue;
    }
    ASSERT_EQ(answer["rejected_count"], 1) << r.out;
    EXPECT_EQ(answer["rejected"][0]["title"], "B");
    EXPECT_EQ(answer["rejected"][0]["reason"], "Bailabilidad no numérica");
    EXPECT_EQ(answer["ordered"][0]["title"], "A");
  }
}

// A path holding a NUL names no file (the system would read it cut short):
// every set command refuses a track list holding one, the export with an
// answer the user sees. A backslash or a line break is an ordinary
// character of a name and passes unchanged.
TEST(SetTrackLists, PathsHoldingANulAreRefused) {
  TempDir dir;
  const auto list = [&](const std::string& name, const std::string& odd_path) {
    return write_json_file(dir, name, json::array({json{{"path", "/m/a.mp3"}, {"title", "A"}, {"bpm", 124},
                                                        {"camelot", "8A"}, {"energy", 5}},
                                                   json{{"path", odd_path}, {"title", "B"}, {"bpm", 125},
                                                        {"camelot", "8A"}, {"energy", 6}}}));
  };
  const std::string nul = list("nul.json", std::string("/m/b.mp3\0/x", 11));
  for (const std::string command : {"build", "dedup", "analyze-catalog"}) {
    SCOPED_TRACE(command);
    const auto refused = cli_test::run_engine({command, "--data", nul});
    EXPECT_EQ(refused.exit_code, 1) << refused.err;
    EXPECT_TRUE(refused.out.empty());
    EXPECT_NE(refused.err.find("the path of track 2 holds a NUL character"), std::string::npos) << refused.err;
    for (const std::string odd : {"/m/back\\slash.mp3", "/m/line\nbreak.mp3"}) {
      const auto taken = cli_test::run_engine({command, "--data", list("odd.json", odd)});
      ASSERT_EQ(taken.exit_code, 0) << taken.err;
      if (command != "analyze-catalog") {
        EXPECT_NE(taken.out.find(json(odd).dump()), std::string::npos) << taken.out;
      }
    }
  }
  const auto exported =
      cli_test::run_engine({"export", "--data", nul, "--format", "m3u8", "--name", "Set", "--folder", dir.path().string()});
  EXPECT_EQ(exported.exit_code, 0);
  EXPECT_EQ(json::parse(exported.out), json({{"error", std::string(set_commands::MSG_PATH_NUL)}}));
  EXPECT_FALSE(fs::exists(dir.file("Set.m3u8")));
}

// A track list nested deeper than the input limit is refused like any list
// that does not parse, whatever the command; it never ends the engine.
TEST(SetBuild, DeepTrackListsAreRefusedLikeUnreadableOnes) {
  TempDir dir;
  const std::size_t limit = json_input::MAX_DEPTH;
  const auto list = [&](const std::string& notes) {
    // The list and its track take two levels.
    const std::string p = dir.file("deep.json").string();
    std::ofstream(p) << R"([{"title":"A","bpm":128,"camelot":"8A","energy":6,"notes":)" << notes << "}]";
    return p;
  };
  const auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const struct {
    std::string notes;
    bool accepted;
  } rows[] = {
      {arrays(limit - 2), true},
      {arrays(limit - 1), false},
      {arrays(50'000), false},
      {std::string(100'000, '{'), false},
  };
  for (const std::string command : {"build", "dedup", "analyze-catalog"}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(command + " " + std::to_string(r.notes.size()));
      const auto got = cli_test::run_engine({command, "--data", list(r.notes)});
      if (r.accepted) {
        ASSERT_EQ(got.exit_code, 0) << got.err;
        EXPECT_FALSE(json::parse(got.out).empty());
      } else {
        EXPECT_EQ(got.exit_code, 1) << got.err;  // the error of an unreadable list, not a signal
        EXPECT_TRUE(got.out.empty());
        EXPECT_NE(got.err.find("nesting deeper than"), std::string::npos) << got.err;
      }
    }
  }
}

TEST(SetExport, EveryExpectedFailureIsAnAnswer) {
  TempDir dir;
  const fs::path song = dir.file("a.mp3");
  std::ofstream(song) << "x";
  const json set{{"ordered", json::array({json{{"path", song.string()}, {"title", "A"}, {"bpm", 128},
                                               {"camelot", "8A"}, {"energy", 7}}})},
                 {"tracks", json::array({json{{"path", "/other.mp3"}}})}};
  const std::string data = write_json_file(dir, "set.json", set);
  const std::string out_dir = dir.path().string();
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"export", "--data", data};
    argv.insert(argv.end(), args.begin(), args.end());
    return cli_test::run_engine(argv);
  };
  auto m3u8 = run({"--format", "rekordbox", "--name", "Friday", "--folder", out_dir});
  EXPECT_EQ(m3u8.exit_code, 0);
  EXPECT_EQ(m3u8.out, "{\"success\": true, \"path\": \"" + (fs::canonical(dir.path()) / "Friday.m3u8").string() +
                          "\", \"format\": \"rekordbox\", \"tracks_exported\": 1}\n");
  // M3U8 failures are handled answers too (a missing folder, too many names ...).
  auto missing = run({"--format", "m3u8", "--name", "Friday", "--folder", out_dir + "/missing"});
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(json::parse(missing.out).begin().key(), "error");
  auto relative = run({"--format", "m3u8", "--name", "Friday", "--folder", "relative"});
  EXPECT_EQ(relative.out, "{\"error\": \"Elige una carpeta de destino con ruta absoluta.\"}\n");
  EXPECT_EQ(run({"--format", "csv", "--name", "a", "--folder", out_dir}).exit_code, 2);  // refused by the parser
  auto bad_name = run({"--format", "serato", "--name", "a/b", "--folder", out_dir});
  EXPECT_EQ(json::parse(bad_name.out)["error"], std::string(exports::MSG_INVALID_NAME));
  EXPECT_EQ(run({"--format", "m3u8", "--name", "CON", "--folder", out_dir}).out,
            "{\"error\": \"Nombre de exportaci\\u00f3n reservado por el sistema. Elige otro t\\u00edtulo.\"}\n");
  // Only the named folder was written: one playlist file.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.path().extension() == ".m3u8";
  EXPECT_EQ(files, 1);
  // The native playlist writers: without a library, an answer; with a file
  // that is not a library, the writer's own refusal.
  const fs::path home = dir.file("home");
  fs::create_directories(home);
  auto with_home = [&](const std::string& format) {
    subprocess::Options o;
    o.timeout = std::chrono::seconds(60);
    o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    return subprocess::run({cli_test::engine_program(), "export", "--data", data, "--format", format, "--name", "S",
                            "--folder", out_dir},
                           o);
  };
  auto no_library = with_home("djay-playlist");
  ASSERT_FALSE(no_library.out.empty()) << no_library.err;
  EXPECT_EQ(no_library.exit_code, 0);
  EXPECT_EQ(json::parse(no_library.out)["error"],
            "No se encontró la biblioteca de djay Pro. Abre djay Pro una vez y vuelve a exportar.");
  const fs::path library = home / "Music/djay/djay Media Library/MediaLibrary.db";
  fs::create_directories(library.parent_path());
  std::ofstream(library) << "";
  // An empty file is no djay library: the writer refuses it and changes nothing.
  auto not_a_library = with_home("djay-playlist");
  EXPECT_EQ(not_a_library.exit_code, 0) << not_a_library.err;
  const json answer = json::parse(not_a_library.out);
  EXPECT_EQ(answer["code"], "unsupported_schema");
  EXPECT_NE(answer["error"].get<std::string>().find("no se modific"), std::string::npos);
  EXPECT_EQ(fs::file_size(library), 0u);
}

TEST(SetCatalogue, DedupAndCatalogueAnswers) {
  TempDir dir;
  const json tracks = json::array({json{{"title", "Señal"}, {"bpm", 128}, {"camelot", "8A"}, {"energy", 6}},
                                   json{{"title", "Señal (Extended Mix)"}, {"bpm", 128}, {"camelot", "8A"}, {"energy", 7}},
                                   json{{"title", "Other"}, {"bpm", 120}, {"camelot", "9A"}, {"energy", 5}}});
  const std::string list = write_json_file(dir, "l.json", tracks);
  const std::string obj = write_json_file(dir, "o.json", json{{"tracks", tracks}});
  auto a = cli_test::run_engine({"dedup", "--data", list});
  auto b = cli_test::run_engine({"dedup", "--data", obj});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out.find("Se\u00f1al"), std::string::npos);  // UTF-8 as is
  const json d = json::parse(a.out);
  EXPECT_EQ(std::vector<std::string>({d.begin().key(), std::next(d.begin()).key(), std::next(d.begin(), 2).key()}),
            (std::vector<std::string>{"selected", "groups_info", "removed"}));
  EXPECT_EQ(d["removed"], 1);
  EXPECT_EQ(d["groups_info"].size(), 1u);
  auto c = cli_test::run_engine({"analyze-catalog", "--data", list});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(json::parse(c.out)["total_tracks"], 3);
  // Two names in Latin-1 that differ in one byte, as the programs hand such
  // bytes on (\udcXX): two titles, both kept.
  std::ofstream(dir.file("twins.json")) << R"([{"title":"a\udce9","bpm":120,"camelot":"8A","energy":6},)"
                                        << R"({"title":"a\udce8","bpm":126,"camelot":"8A","energy":6}])";
  auto twins = cli_test::run_engine({"dedup", "--data", dir.file("twins.json").string()});
  ASSERT_EQ(twins.exit_code, 0) << twins.err;
  const json kept = json_input::parse_with_bytes(twins.out);
  EXPECT_EQ(kept["removed"], 0) << twins.out;
  ASSERT_EQ(kept["selected"].size(), 2u) << twins.out;
  EXPECT_EQ(kept["selected"][1]["title"], "a\xe8");
  std::ofstream(dir.file("x.json")) << "{not json";
  auto broken = cli_test::run_engine({"dedup", "--data", dir.file("x.json").string()});
  EXPECT_NE(broken.exit_code, 0);
  EXPECT_TRUE(broken.out.empty());
}

// Every command that reads --data bounds what it reads and refuses, at once,
// a path that might never end; the answer says why. Bytes that are no JSON
// end as a list that does not parse, quickly. Each run has a time limit, so
// an engine that hangs fails the row instead of the test run.
TEST(SetRequests, EndlessOrOversizedDataIsRefusedQuickly) {
  TempDir dir;
  const std::string fifo = dir.file("no-writer.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse files: their size costs no disk.
  const auto sparse = [&](const std::string& name, std::uint64_t size) {
    const std::string p = dir.file(name).string();
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
  };
  const std::string over = sparse("over.json", set_commands::MAX_DATA_BYTES + 1);
  const std::string at_limit = sparse("at-limit.json", set_commands::MAX_DATA_BYTES);
  std::string noise(4 << 20, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  const std::string random = dir.file("random.json").string();
  std::ofstream(random, std::ios::binary) << noise;

  const std::string not_a_file = "no es un archivo (una tuber\u00eda, un dispositivo o una carpeta): --data lee un "
                                 "archivo JSON, o la entrada est\u00e1ndar con \"-\".";
  const std::string limit = "pasa de 1 GiB (1073741824 bytes), el m\u00e1ximo que se lee; no se us\u00f3 nada.";
  const struct {
    std::string command, data, stdin_from;  // stdin_from: what "-" reads
    std::string code, error;                // no code: the error of a list that does not parse
  } rows[] = {
      {"export", "/dev/zero", "", "data_not_a_file", "\"/dev/zero\" " + not_a_file},
      {"export", "/dev/urandom", "", "data_not_a_file", "\"/dev/urandom\" " + not_a_file},
      {"export", fifo, "", "data_not_a_file", "\"" + fifo + "\" " + not_a_file},
      {"build", fifo, "", "data_not_a_file", "\"" + fifo + "\" " + not_a_file},
      {"dedup", "/dev/zero", "", "data_not_a_file", "\"/dev/zero\" " + not_a_file},
      {"analyze-catalog", dir.path().string(), "", "data_not_a_file", "\"" + dir.path().string() + "\" " + not_a_file},
      {"export", over, "", "data_too_large", "El archivo de --data \"" + over + "\" " + limit},
      {"analyze-catalog", over, "", "data_too_large", "El archivo de --data \"" + over + "\" " + limit},
      {"export", "-", "/dev/zero", "data_too_large", "La entrada est\u00e1ndar de --data " + limit},
      // Within the limit every byte is read, and NULs or noise are no JSON.
      {"export", at_limit, "", "", "parse_error"},
      {"export", random, "", "", "parse_error"},
      {"build", "-", random, "", "parse_error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.command + " --data " + r.data + (r.stdin_from.empty() ? "" : " < " + r.stdin_from));
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" < \"${STDIN_FROM:-/dev/null}\"", "sh",
                                  cli_test::engine_program(), r.command, "--data", r.data};
    if (r.command == "export")
      argv.insert(argv.end(), {"--format", "m3u8", "--name", "Set", "--folder", dir.path().string()});
    subprocess::Options o;
    // Only a guard against an endless read: reading and parsing the 1 GiB
    // rows takes seconds alone and many times that on a busy machine.
    o.timeout = std::chrono::seconds(180);
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "STDIN_FROM=" + r.stdin_from};
    const auto got = subprocess::run(argv, o);
    EXPECT_FALSE(got.timed_out) << "no answer within 180 s";
    if (got.timed_out) continue;
    if (r.code.empty()) {
      EXPECT_EQ(got.exit_code, 1) << got.err;
      EXPECT_TRUE(got.out.empty()) << got.out;
      EXPECT_NE(got.err.find(r.error), std::string::npos) << got.err;
    } else {
      EXPECT_EQ(got.exit_code, 0) << got.err;
      EXPECT_EQ(json::parse(got.out, nullptr, false), json({{"error", r.error}, {"code", r.code}})) << got.out;
    }
  }
  EXPECT_FALSE(fs::exists(dir.file("Set.m3u8")));
}

}  // namespace
