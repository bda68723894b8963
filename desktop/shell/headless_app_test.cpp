// `zelto-key --dispatch` on the real programs: the program reads JSON
// command lines on standard input and runs them with the real engine behind
// it. Each run has a time limit, so a command that never answers fails the
// test instead of holding it up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dj_mask_test_support.hpp"
#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct DispatchRun {
  subprocess::Result process;
  std::vector<Json> replies;
};

// Feeds `lines` to one `zelto-key --dispatch` with `home` as the user's home
// folder, through `runner` (a command that runs its arguments, such as one
// that changes the user); its reply lines, parsed.
DispatchRun dispatch(const fs::path& home, const std::vector<std::string>& lines, std::chrono::seconds limit,
                     const std::string& runner = "") {
  const fs::path input = home / "requests.jsonl";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  }
  subprocess::Options o;
  o.timeout = limit;
  o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  DispatchRun run;
  run.process = subprocess::run(
      {"/bin/sh", "-c", "exec " + runner + " \"$0\" --dispatch < \"$1\"", ZELTO_KEY_PROGRAM, input.string()}, o);
  std::size_t start = 0;
  for (std::size_t nl; (nl = run.process.out.find('\n', start)) != std::string::npos; start = nl + 1)
    run.replies.push_back(Json::parse(run.process.out.substr(start, nl - start)));
  return run;
}

std::string request(const std::string& cmd, const Json& args) { return Json{{"cmd", cmd}, {"args", args}}.dump(); }

// A request line whose `args` nests `depth` objects.
std::string deep_request(std::size_t depth) {
  std::string line = R"({"cmd":"is_app_ready","args":)";
  for (std::size_t i = 0; i < depth; ++i) line += R"({"a":)";
  line += "1";
  line += std::string(depth, '}');
  return line + "}";
}

// A command line nested tens of thousands of levels deep is refused like
// text that does not parse; every request of the stream gets its reply and
// the program ends normally.
TEST(DispatchMode, DeepInputIsRefusedAndEveryRequestAnswered) {
  scratch_dir::ScratchDir home;
  std::vector<std::string> lines;
  for (int i = 0; i < 22; ++i) {
    if (i == 7) lines.push_back(deep_request(60'000));
    else if (i == 15) lines.push_back(R"({"cmd":"is_app_ready","args":)" + std::string(60'000, '[') + std::string(60'000, ']') + "}");
    else lines.push_back(request("is_app_ready", Json::object()));
  }
  const auto run = dispatch(home.path(), lines, std::chrono::seconds(60));
  EXPECT_EQ(run.process.term_signal, 0);
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  ASSERT_EQ(run.replies.size(), lines.size()) << run.process.out;
  for (std::size_t i = 0; i < run.replies.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 7 || i == 15) {
      const std::string err = run.replies[i].value("err", "");
      EXPECT_EQ(err.rfind("invalid request: ", 0), 0u) << err;
      EXPECT_NE(err.find("nesting deeper than 512"), std::string::npos) << err;
    } else {
      EXPECT_EQ(run.replies[i], (Json{{"ok", false}}));
    }
  }
}

// Every command that takes a path, with the path's hostile forms: a NUL
// (which the system would read as the end of the path) is refused with a
// clear answer at once; a backslash and a line break are ordinary characters
// of a file name and work, except where a file format cannot hold them,
// which the answer then says.
TEST(DispatchMode, HostilePathsGetAClearAnswerThroughEveryCommand) {
  if (!fs::exists(ZELTO_CLI_PROGRAM)) GTEST_SKIP() << "no engine program";
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path();
  const fs::path back = home / "Music" / "Back\\slash";
  const fs::path line_folder = home / "Music" / "Line\nfolder";
  fs::create_directories(back);
  fs::create_directories(line_folder);
  const fs::path tune = audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                   audio_fixtures::pulse_and_minor_chord(124.0, 0, 6.0));
  const std::string a = audio_fixtures::copy_to(tune, back, "Tema.mp3").string();
  const std::string b = audio_fixtures::copy_to(tune, back, "Line\nbreak.mp3").string();
  audio_fixtures::copy_to(tune, line_folder, "Tema.mp3");
  const fs::path out_back = home / "Out" / "Back\\slash";
  const fs::path out_line = home / "Out" / "Line\nbreak";
  fs::create_directories(out_back);
  fs::create_directories(out_line);
  const std::string nul(1, '\0');
  const std::string nul_folder = back.string() + nul + "/x";
  const std::string nul_file = a + nul + "/x";

  const auto track = [](const std::string& path) {
    return Json{{"path", path}, {"title", "Tema"}, {"bpm", 124.0}, {"camelot", "8A"}, {"energy", 6}};
  };
  const auto tracks = [&](std::vector<std::string> paths) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(track(p));
    return Json{{"tracks", list}}.dump();
  };
  const std::string nul_refusal = "expected a path without NUL characters";
  const std::string nul_track = "the path of track 2 holds a NUL character";
  const auto text_value = [](const Json& v) { return Json::parse(v.get<std::string>()); };

  struct Row {
    std::string cmd;
    Json args;
    std::string error;                       // a part of the expected error, or empty for success
    std::function<void(const Json&)> check;  // the successful value
  };
  const std::vector<Row> rows{
      {"scan_folder", {{"folder", nul_folder}, {"recursive", true}}, nul_refusal, {}},
      {"scan_folder", {{"folder", back.string()}, {"recursive", true}}, "",
       [&](const Json& v) {
         const Json scan = text_value(v);
         ASSERT_EQ(scan["count"], 2) << scan.dump();
         EXPECT_EQ(scan["files"][0]["path"], b);  // "L" sorts before "T"
         EXPECT_EQ(scan["files"][1]["path"], a);
         EXPECT_EQ(scan["folder_name"], "Back\\slash");
       }},
      {"scan_folder", {{"folder", line_folder.string()}, {"recursive", false}}, "",
       [&](const Json& v) { EXPECT_EQ(text_value(v)["count"], 1); }},
      {"probe_dj_connectors", {{"folder", nul_folder}, {"brands", {"serato"}}}, nul_refusal, {}},
      {"probe_dj_connectors", {{"folder", back.string()}, {"paths", {a, nul_file}}, {"brands", {"serato"}}},
       nul_refusal, {}},
      {"probe_dj_connectors", {{"folder", back.string()}, {"paths", {a, b}}, {"brands", {"serato"}}}, "", {}},
      {"prepare_analysis", {{"folder", nul_folder}}, nul_refusal, {}},
      {"prepare_analysis", {{"folder", back.string()}, {"paths", {nul_file}}}, nul_refusal, {}},
      {"prepare_analysis", {{"folder", back.string()}, {"modelDirectory", nul_folder}}, nul_refusal, {}},
      {"prepare_analysis", {{"folder", back.string()}, {"recursive", false}}, "",
       [&](const Json& v) { EXPECT_EQ(text_value(v)["total"], 2) << v.dump(); }},
      {"compute_danceability", {{"paths", {a, nul_file}}}, nul_refusal, {}},
      {"compute_danceability", {{"paths", {a, b}}}, "",
       [&](const Json& v) {
         const Json scores = v.is_string() ? text_value(v) : v;
         EXPECT_TRUE(scores.contains(a) && scores.contains(b)) << scores.dump();
       }},
      {"get_waveform", {{"audioPath", nul_file}}, nul_refusal, {}},
      {"get_waveform", {{"audioPath", b}, {"points", 64}}, "",
       [&](const Json& v) { EXPECT_NE(v.dump().find("peaks"), std::string::npos) << v.dump().substr(0, 200); }},
      {"prepare_audio_asset", {{"audioPath", nul_file}}, nul_refusal, {}},
      {"prepare_audio_asset", {{"audioPath", a}}, "",
       [&](const Json& v) { EXPECT_TRUE(fs::is_regular_file(v.get<std::string>())) << v.dump(); }},
      {"preview_set", {{"tracksJson", tracks({a, nul_file})}, {"mode", "full"}}, nul_track, {}},
      {"preview_set", {{"tracksJson", tracks({a, b})}, {"mode", "full"}}, "",
       [&](const Json& v) { EXPECT_TRUE(text_value(v).contains("preview_id")) << v.dump(); }},
      {"analyze_catalog", {{"tracksJson", tracks({a, nul_file})}}, nul_track, {}},
      {"analyze_catalog", {{"tracksJson", tracks({a, b})}}, "",
       [&](const Json& v) { EXPECT_EQ(text_value(v)["total_tracks"], 2) << v.dump(); }},
      {"export_set",
       {{"tracksJson", tracks({a})}, {"format", "m3u8"}, {"name", "Set"}, {"folder", out_back.string() + nul}},
       nul_refusal, {}},
      {"export_set", {{"tracksJson", tracks({a, nul_file})}, {"format", "m3u8"}, {"name", "Set"}, {"folder", out_back.string()}},
       nul_track, {}},
      {"export_set", {{"tracksJson", tracks({a})}, {"format", "m3u8"}, {"name", "Set"}, {"folder", out_back.string()}}, "",
       [&](const Json& v) {
         const Json answer = text_value(v);
         ASSERT_EQ(answer["success"], true) << answer.dump();
         EXPECT_EQ(fs::path(answer["path"].get<std::string>()).parent_path(), out_back);
         EXPECT_NE(gui_harness::read_text(answer["path"].get<std::string>()).find("\n" + a + "\n"), std::string::npos);
       }},
      // An M3U8 playlist has one path per line: a line break cannot be
      // written, and the answer names the track.
      {"export_set", {{"tracksJson", tracks({a, b})}, {"format", "m3u8"}, {"name", "Set"}, {"folder", out_line.string()}},
       "No se exportó la lista: 1 canción tiene un salto de línea en su ruta, que una lista M3U8 no puede guardar (" + b +
           "). Cámbiale el nombre o quítala del set y vuelve a exportar.",
       {}},
      {"export_analysis_results", {{"folder", out_back.string() + nul}, {"name", "R"}, {"csv", "a,b\n"}}, nul_refusal, {}},
      {"export_analysis_results", {{"folder", out_line.string()}, {"name", "R"}, {"csv", "a,b\n"}}, "",
       [&](const Json& v) { EXPECT_EQ(fs::path(v.get<std::string>()).parent_path(), out_line) << v.dump(); }},
      {"export_diagnostics", {{"targetFolder", out_line.string() + nul}}, nul_refusal, {}},
      {"export_diagnostics", {{"targetFolder", out_back.string()}}, "",
       [&](const Json& v) { EXPECT_NE(v.dump().find("Back\\\\slash"), std::string::npos) << v.dump(); }},
  };
  std::vector<std::string> lines;
  for (const auto& r : rows) lines.push_back(request(r.cmd, r.args));
  const auto run = dispatch(home, lines, std::chrono::seconds(240));
  EXPECT_FALSE(run.process.timed_out) << "a command did not answer";
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  ASSERT_EQ(run.replies.size(), rows.size()) << run.process.out << run.process.err;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Json& reply = run.replies[i];
    SCOPED_TRACE(std::to_string(i) + " " + r.cmd + " " + r.args.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 160));
    if (!r.error.empty()) {
      ASSERT_TRUE(reply.contains("err")) << reply.dump().substr(0, 300);
      EXPECT_NE(reply["err"].get<std::string>().find(r.error), std::string::npos) << reply["err"];
    } else {
      ASSERT_TRUE(reply.contains("ok")) << reply.dump().substr(0, 300);
      if (r.check) r.check(reply["ok"]);
    }
  }
}

// Errors name their cause: tracks that are not JSON are the caller's bad
// input, not an engine that crashed.
TEST(DispatchMode, TracksThatAreNotJsonAreTheCallersError) {
  if (!fs::exists(ZELTO_CLI_PROGRAM)) GTEST_SKIP() << "no engine program";
  scratch_dir::ScratchDir home;
  const std::vector<std::string> lines{
      request("preview_set", {{"tracksJson", "not json"}, {"mode", "full"}}),
      request("export_set", {{"tracksJson", "{\"ordered\": ["}, {"format", "m3u8"}, {"name", "Set"},
                             {"folder", home.path().string()}}),
      request("analyze_catalog", {{"tracksJson", "tracks"}}),
  };
  const auto run = dispatch(home.path(), lines, std::chrono::seconds(60));
  ASSERT_EQ(run.replies.size(), lines.size()) << run.process.out << run.process.err;
  const char* commands[] = {"preview_set", "export_set", "analyze_catalog"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string err = run.replies[i].value("err", "");
    EXPECT_EQ(err.rfind(std::string("invalid args `tracksJson` for command `") + commands[i] + "`: invalid value: text that is not JSON", 0), 0u)
        << err;
  }
}

// Requests that are not what the dispatcher takes, and arguments it cannot
// bind, are answered in the binding's own words, naming what is wrong; no
// engine runs for them.
TEST(DispatchMode, BadRequestsAreAnsweredInTheBindingsOwnWords) {
  scratch_dir::ScratchDir home;
  const std::string modes = "expected one of `warmup`, `full`, `peak`, `closing`, `libre`";
  const std::pair<std::string, Json> rows[] = {
      {R"({"args":{}})", {{"err", "invalid request: missing required key cmd"}}},
      {R"({"cmd":5,"args":{}})", {{"err", "invalid request: invalid `cmd`: invalid type: integer `5`, expected a string"}}},
      {R"({"cmd":null})", {{"err", "invalid request: invalid `cmd`: invalid type: null, expected a string"}}},
      {R"(["is_app_ready"])", {{"err", "invalid request: invalid type: sequence, expected a map with `cmd` and `args`"}}},
      {R"("is_app_ready")",
       {{"err", "invalid request: invalid type: string \"is_app_ready\", expected a map with `cmd` and `args`"}}},
      {"not json", {{"err", "invalid request: text that is not JSON at byte 2, expected a map with `cmd` and `args`"}}},
      {R"({"cmd":"is_app_ready","args":[1]})", {{"err", "invalid request: invalid `args`: invalid type: sequence, expected a map"}}},
      {R"({"cmd":"is_app_ready","args":null})", {{"ok", false}}},
      {R"({"cmd":"is_app_ready"})", {{"ok", false}}},
      {R"({"cmd":"nope_nope_nope","args":{}})", {{"err", "command nope_nope_nope not found"}}},
      {request("preview_set", {{"tracksJson", "[]"}, {"mode", "afterhours"}}),
       {{"err", "invalid args `mode` for command `preview_set`: unknown variant `afterhours`, " + modes}}},
      {request("preview_set", {{"tracksJson", "[]"}, {"mode", "Full"}}),
       {{"err", "invalid args `mode` for command `preview_set`: unknown variant `Full`, " + modes}}},
      {request("preview_set", {{"tracksJson", "[]"}, {"mode", ""}}),
       {{"err", "invalid args `mode` for command `preview_set`: unknown variant ``, " + modes}}},
      {request("preview_set", {{"tracksJson", "[]"}, {"mode", 3}}),
       {{"err", "invalid args `mode` for command `preview_set`: invalid type: integer `3`, expected a string"}}},
      {request("preview_set", {{"tracksJson", "[]"}}), {{"err", "command preview_set missing required key mode"}}},
  };
  std::vector<std::string> lines;
  for (const auto& r : rows) lines.push_back(r.first);
  const auto run = dispatch(home.path(), lines, std::chrono::seconds(60));
  EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
  ASSERT_EQ(run.replies.size(), lines.size()) << run.process.out << run.process.err;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(run.replies[i], rows[i].second) << lines[i];
  // Nothing of these went to the support log as an engine failure.
  const fs::path data = home.path() / ".local" / "share" / "com.dorvik.zeltokey";
  EXPECT_FALSE(fs::exists(data / "support-errors.json")) << gui_harness::read_text(data / "support-errors.json");
}

// A DJ whose file-creation mask is 022 previews tracks (one plain, one
// through a relative and one through an absolute symbolic link) and saves a
// playlist, the results table and a diagnostics file; then the program
// starts again. The tracks keep their permissions and are not changed at
// all (their change time stays); the cache holds the tracks themselves, not
// links; what was made for the DJ has the DJ's permissions; the program's
// own files stay private, and one an earlier version left open is closed.
TEST(DispatchMode, TheDjsFilesKeepTheDjsPermissionsAndTheProgramsOwnStayPrivate) {
  if (!fs::exists(ZELTO_CLI_PROGRAM)) GTEST_SKIP() << "no engine program";
  scratch_dir::ScratchDir tmp;
  dj_mask_test::ScopedMasks masks(022, std::nullopt);
  const fs::path home = tmp.path();
  const fs::path music = home / "Music";
  const fs::path links = music / "Linked";
  const fs::path out = home / "Out";
  fs::create_directories(links);
  fs::create_directories(out);
  const fs::path tune = audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                   audio_fixtures::pulse_and_minor_chord(124.0, 0, 6.0));
  const fs::path alba = audio_fixtures::copy_to(tune, music, "Alba.mp3");
  const fs::path brisa = audio_fixtures::copy_to(tune, music, "Brisa.mp3");
  for (const fs::path& t : {alba, brisa}) fs::permissions(t, fs::perms(0644));
  fs::create_symlink("../Alba.mp3", links / "Alba.mp3");
  fs::create_symlink(brisa, links / "Brisa.mp3");
  fs::create_symlink("../Gone.mp3", links / "Gone.mp3");
  const fs::path data = home / ".local/share/com.dorvik.zeltokey";
  fs::create_directories(data);
  std::ofstream(data / "support-errors.json") << "{}";
  fs::permissions(data / "support-errors.json", fs::perms(0644));
  const auto prepare = [](const fs::path& p) { return request("prepare_audio_asset", {{"audioPath", p.string()}}); };
  const Json set = {{"tracks", {{{"path", alba.string()}, {"title", "Alba"}, {"bpm", 124.0}, {"camelot", "8A"}, {"energy", 6}}}}};
  const auto first = dispatch(home,
                              {prepare(alba), prepare(links / "Alba.mp3"), prepare(links / "Brisa.mp3"),
                               prepare(links / "Gone.mp3"),
                               request("export_set", {{"tracksJson", set.dump()}, {"format", "m3u8"}, {"name", "Set"},
                                                      {"folder", out.string()}}),
                               request("export_analysis_results", {{"folder", out.string()}, {"name", "R"}, {"csv", "a,b\n"}}),
                               request("export_diagnostics", {{"targetFolder", (out / "Soporte").string()}})},
                              std::chrono::seconds(120));
  ASSERT_EQ(first.replies.size(), 7u) << first.process.out << first.process.err;
  const fs::path tracks[] = {alba, alba, brisa};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(first.replies[i].contains("ok")) << first.replies[i].dump();
    const fs::path cached = first.replies[i]["ok"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cached))) << cached;  // what the media origin serves
    EXPECT_TRUE(fs::equivalent(cached, tracks[i])) << cached;
  }
  EXPECT_EQ(first.replies[3].value("err", "").rfind("audio_metadata: ", 0), 0u) << first.replies[3].dump();
  ASSERT_TRUE(first.replies[4].contains("ok")) << first.replies[4].dump();
  const Json exported = Json::parse(first.replies[4]["ok"].get<std::string>());
  ASSERT_EQ(exported.value("success", false), true) << exported.dump();
  ASSERT_TRUE(first.replies[5].contains("ok")) << first.replies[5].dump();
  ASSERT_TRUE(first.replies[6].contains("ok")) << first.replies[6].dump();
  const std::string made[] = {exported["path"].get<std::string>(), first.replies[5]["ok"].get<std::string>(),
                              first.replies[6]["ok"]["path"].get<std::string>()};
  for (const std::string& f : made) EXPECT_EQ(dj_mask_test::mode_of(f), 0644) << f;
  EXPECT_EQ(dj_mask_test::mode_of((out / "Soporte").string()), 0755);

  const timespec alba_changed = dj_mask_test::change_time(alba), brisa_changed = dj_mask_test::change_time(brisa);
  const auto second = dispatch(home, {request("is_app_ready", Json::object())}, std::chrono::seconds(60));
  ASSERT_EQ(second.replies.size(), 1u) << second.process.out << second.process.err;
  for (const auto& [track, changed] : {std::pair{alba, alba_changed}, std::pair{brisa, brisa_changed}}) {
    SCOPED_TRACE(track.string());
    EXPECT_EQ(dj_mask_test::mode_of(track.string()), 0644);
    EXPECT_TRUE(dj_mask_test::same_time(dj_mask_test::change_time(track), changed));
  }
  for (const std::string& f : made) EXPECT_EQ(dj_mask_test::mode_of(f), 0644) << f;
  EXPECT_EQ(dj_mask_test::mode_of(data.string()), 0700);
  EXPECT_EQ(dj_mask_test::mode_of((data / "playback-cache").string()), 0700);
  EXPECT_EQ(dj_mask_test::mode_of((data / "support-errors.json").string()), 0600);
}

// Every set setting with fixed choices is checked before any engine runs,
// in the same words as the set type: a choice outside the list is the
// caller's bad input, never an engine that crashed. Choices on the list
// still reach the engine and build the set.
TEST(DispatchMode, SetSettingsOutsideTheirChoicesAreRefusedBeforeAnyEngineRuns) {
  if (!fs::exists(ZELTO_CLI_PROGRAM)) GTEST_SKIP() << "no engine program";
  scratch_dir::ScratchDir home;
  const std::string tracks =
      Json::array({{{"path", "/m/a.mp3"}, {"title", "a"}, {"bpm", 120}, {"camelot", "8A"}, {"energy", 5}},
                   {{"path", "/m/b.mp3"}, {"title", "b"}, {"bpm", 122}, {"camelot", "9A"}, {"energy", 6}},
                   {{"path", "/m/c.mp3"}, {"title", "c"}, {"bpm", 124}, {"camelot", "8A"}, {"energy", 7}}})
          .dump();
  const std::string tolerances = "expected one of `strict`, `normal`, `flexible`";
  const std::string modulations = "expected one of `soft`, `moderate`, `drastic`";
  struct Row {
    std::string mode;
    Json config;
    std::string error;  // empty: the set is built
  };
  const Row rows[] = {
      {"full", {{"bpmTolerance", "loose"}},
       "invalid args `config.bpmTolerance` for command `preview_set`: unknown variant `loose`, " + tolerances},
      {"full", {{"modulationType", "hard"}},
       "invalid args `config.modulationType` for command `preview_set`: unknown variant `hard`, " + modulations},
      {"peak", {{"bpmTolerance", "Strict"}},
       "invalid args `config.bpmTolerance` for command `preview_set`: unknown variant `Strict`, " + tolerances},
      {"peak", {{"modulationType", ""}},
       "invalid args `config.modulationType` for command `preview_set`: unknown variant ``, " + modulations},
      // The record as the array of its seven values.
      {"warmup", Json::array({6, "normal", "abrupt", 3.5, false, false, "energy"}),
       "invalid args `config.modulationType` for command `preview_set`: unknown variant `abrupt`, " + modulations},
      // Several wrong: the first in the record's order; the set type before the record.
      {"full", {{"modulationType", "hard"}, {"bpmTolerance", "loose"}},
       "invalid args `config.bpmTolerance` for command `preview_set`: unknown variant `loose`, " + tolerances},
      {"afterhours", {{"bpmTolerance", "loose"}},
       "invalid args `mode` for command `preview_set`: unknown variant `afterhours`, expected one of `warmup`, `full`, "
       "`peak`, `closing`, `libre`"},
      // On the list, absent or null: the engine builds the set.
      {"full", {{"bpmTolerance", "strict"}, {"modulationType", "soft"}}, ""},
      {"closing", {{"bpmTolerance", "flexible"}, {"modulationType", "moderate"}, {"orderSignal", "dance"}}, ""},
      {"libre", {{"bpmTolerance", nullptr}, {"modulationType", nullptr}}, ""},
      // An order signal outside its choices passes no option, as before.
      {"full", {{"modulationType", "drastic"}, {"orderSignal", "Dance"}}, ""},
  };
  std::vector<std::string> lines;
  for (const auto& r : rows)
    lines.push_back(request("preview_set", {{"tracksJson", tracks}, {"mode", r.mode}, {"config", r.config}}));
  const auto run = dispatch(home.path(), lines, std::chrono::seconds(120));
  ASSERT_EQ(run.replies.size(), lines.size()) << run.process.out << run.process.err;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].substr(lines[i].find("\"mode\"")));
    if (!rows[i].error.empty()) {
      EXPECT_EQ(run.replies[i], (Json{{"err", rows[i].error}}));
      continue;
    }
    ASSERT_TRUE(run.replies[i].contains("ok")) << run.replies[i].dump();
    EXPECT_EQ(Json::parse(run.replies[i]["ok"].get<std::string>())["total"], 3);
  }
  // No refusal went to the support log as an engine failure.
  const fs::path data = home.path() / ".local" / "share" / "com.dorvik.zeltokey";
  EXPECT_FALSE(fs::exists(data / "support-errors.json")) << gui_harness::read_text(data / "support-errors.json");
}

// A key given twice is never settled by taking one of them: in the set
// configuration (wherever it stands among the record's members), as an
// argument itself, inside any record, or as `cmd` or `args`, the request is
// refused in the binding's words before any engine runs. Keys no argument
// declares, and the members of a free-form value, stay as before.
TEST(DispatchMode, AKeyGivenTwiceIsRefusedBeforeAnyEngineRuns) {
  if (!fs::exists(ZELTO_CLI_PROGRAM)) GTEST_SKIP() << "no engine program";
  scratch_dir::ScratchDir home;
  const std::string tracks =
      Json(Json::array({{{"path", "/m/a.mp3"}, {"title", "a"}, {"bpm", 120}, {"camelot", "8A"}, {"energy", 5}},
                        {{"path", "/m/b.mp3"}, {"title", "b"}, {"bpm", 122}, {"camelot", "9A"}, {"energy", 6}}}))
          .dump();
  const auto preview = [&](const std::string& rest) {
    return R"({"cmd":"preview_set","args":{"tracksJson":)" + Json(tracks).dump() + "," + rest + "}}";
  };
  const std::string config = "invalid args `config` for command `preview_set`: duplicate field ";
  const std::pair<std::string, Json> rows[] = {
      {preview(R"("mode":"full","config":{"zoneLimit":6,"zoneLimit":7})"), {{"err", config + "`zoneLimit`"}}},
      {preview(R"("mode":"full","config":{"bpmTolerance":"normal","zoneLimit":6,"bpmTolerance":"normal"})"),
       {{"err", config + "`bpmTolerance`"}}},
      {preview(R"("mode":"full","config":{"orderSignal":"dance","orderSignal":"energy"})"),
       {{"err", config + "`orderSignal`"}}},
      {preview(R"("mode":"full","config":{"zoneLimit":6,"later":1,"later":2})"), {{"err", config + "`later`"}}},
      {preview(R"("mode":"full","mode":"peak")"),
       {{"err", "invalid args `mode` for command `preview_set`: duplicate field `mode`"}}},
      {preview(R"("mode":"full","mode":"full","config":{"zoneLimit":6,"zoneLimit":7})"),
       {{"err", "invalid args `mode` for command `preview_set`: duplicate field `mode`"}}},
      {R"({"cmd":"preview_set","args":{"tracksJson":"[]","tracksJson":"[]","mode":"full"}})",
       {{"err", "invalid args `tracksJson` for command `preview_set`: duplicate field `tracksJson`"}}},
      {R"({"cmd":"execute_prepared_analysis","args":{"sessionId":"s","consent":{"schema":"zelto.analysis-consent@1",)"
       R"("session_id":"s","connector_fallbacks":{},"audio_fill":{"bpm":true,"bpm":false}}}})",
       {{"err", "invalid args `consent` for command `execute_prepared_analysis`: duplicate field `bpm`"}}},
      {R"({"cmd":"is_app_ready","cmd":"get_cli_path","args":{}})", {{"err", "invalid request: duplicate field `cmd`"}}},
      {R"({"cmd":"is_app_ready","args":{},"args":{}})", {{"err", "invalid request: duplicate field `args`"}}},
      // Keys nobody declares, twice, are ignored as before; so are the
      // members of a free-form value.
      {R"({"cmd":"is_app_ready","args":{"x":1,"x":2},"other":1,"other":2})", {{"ok", false}}},
      {R"({"cmd":"write_diagnostic_event","args":{"category":"analysis","event":"analysis_dedup_skipped",)"
       R"("details":{"error":"a","error":"b"}}})",
       {{"ok", nullptr}}},
  };
  std::vector<std::string> lines;
  for (const auto& r : rows) lines.push_back(r.first);
  // Given once, the same settings build the set.
  lines.push_back(preview(R"("mode":"full","config":{"zoneLimit":6,"bpmTolerance":"normal","orderSignal":"dance"},)"
                          R"("unknown":1,"unknown":2)"));
  const auto run = dispatch(home.path(), lines, std::chrono::seconds(120));
  ASSERT_EQ(run.replies.size(), lines.size()) << run.process.out << run.process.err;
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(run.replies[i], rows[i].second) << lines[i];
  ASSERT_TRUE(run.replies.back().contains("ok")) << run.replies.back().dump();
  EXPECT_EQ(Json::parse(run.replies.back()["ok"].get<std::string>())["total"], 2);
  // Only the last request ran the engine: one recent job, and no failure.
  const fs::path data = home.path() / ".local" / "share" / "com.dorvik.zeltokey";
  const Json jobs = Json::parse(gui_harness::read_text(data / "diagnostics" / "recent-jobs.json"));
  EXPECT_EQ(jobs.dump().find("\"error\":\""), std::string::npos) << jobs.dump();
  EXPECT_FALSE(fs::exists(data / "support-errors.json")) << gui_harness::read_text(data / "support-errors.json");
}

// A DJ's account that may not read a track, or enter its folder, is told
// so: the file is there. Only a track that is not there is gone; nothing
// the account may not read goes into the playback cache. The program runs
// as another user than root, who may read anything.
TEST(DispatchMode, APreviewTellsAFileTheAccountMayNotReadFromOneThatIsGone) {
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path music = home / "Music";
  const fs::path closed = music / "Cerrada";
  fs::create_directories(closed);
  const fs::path tune = audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                   audio_fixtures::pulse_and_minor_chord(124.0, 0, 3.0));
  const fs::path alba = audio_fixtures::copy_to(tune, music, "Alba.mp3");
  const fs::path brisa = audio_fixtures::copy_to(tune, music, "Brisa Lejana.mp3");
  const fs::path cima = audio_fixtures::copy_to(tune, closed, "Cima.mp3");
  std::string runner;
  if (::geteuid() == 0) {
    runner = "setpriv --reuid=65534 --regid=65534 --clear-groups --";
    fs::permissions(tmp.path(), fs::perms(0755));
    for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown(home.c_str(), 65534, 65534), 0);
  }
  fs::permissions(brisa, fs::perms::none);
  fs::permissions(closed, fs::perms::none);
  const auto prepare = [](const fs::path& p) { return request("prepare_audio_asset", {{"audioPath", p.string()}}); };
  const auto run = dispatch(home, {prepare(alba), prepare(brisa), prepare(cima), prepare(music / "Duna.mp3"),
                                   prepare(closed / "Duna.mp3")},
                            std::chrono::seconds(60), runner);
  fs::permissions(closed, fs::perms(0755));
  ASSERT_EQ(run.replies.size(), 5u) << run.process.out << run.process.err;
  ASSERT_TRUE(run.replies[0].contains("ok")) << run.replies[0].dump();
  const Json refused = {{"err", "audio_permission_denied: Permission denied"}};
  EXPECT_EQ(run.replies[1], refused);
  EXPECT_EQ(run.replies[2], refused);
  EXPECT_EQ(run.replies[3], (Json{{"err", "audio_metadata: No such file or directory"}}));
  // Behind a folder the account may not enter, not even its absence shows.
  EXPECT_EQ(run.replies[4], refused);
  // The cache holds the one track the account could read.
  const fs::path cache = home / ".local/share/com.dorvik.zeltokey/playback-cache";
  std::vector<fs::path> cached;
  for (const auto& e : fs::directory_iterator(cache)) cached.push_back(e.path());
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_TRUE(fs::equivalent(cached[0], alba));
}

}  // namespace
