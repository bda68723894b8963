#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <set>

#include "engine_process/danceability_cache.hpp"
#include "engine_process/engine_bindings.hpp"
#include "engine_process/set_commands.hpp"
#include "ai/ai_jobs.hpp"
#include "ai/analysis_tools.hpp"
#include "ai/dj_folders.hpp"
#include "ai/set_tools.hpp"
#include "ai/tool_args.hpp"
#include "ai/tool_collaborators.hpp"
#include "ai/tools.hpp"
#include "shell/dispatcher.hpp"
#include "shell/headless_app.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

tool_error::ToolError failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const tool_error::ToolFailure& e) {
    return e.error();
  }
  return {"<none>", ""};
}

// An AI client is told what the page tells the DJ when one of the
// program's own folders is refused, its folder named whatever it holds.
TEST(ToolErrorText, AFolderOfTheProgramsThatIsRefusedSaysWhatIsWrongAndWhatToDo) {
  struct Case {
    std::string text;
    std::string code;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"app_folder_refused:other_owner:/home/dj/Mis datos", "app_folder_refused",
       {"«/home/dj/Mis datos»", "pertenece a otro usuario", "vuelve a abrir Zelto Key"}},
      {"app_folder_refused:open_to_others:/mnt/ntfs/zelto", "app_folder_refused", {"«/mnt/ntfs/zelto»", "chmod go-w"}},
      {"app_folder_refused:link_in_shared_folder:/tmp/link", "app_folder_refused", {"«/tmp/link»", "Quita ese enlace"}},
      {"app_folder_refused:unusable:/home/dj/.local/share/x", "app_folder_refused", {"«/home/dj/.local/share/x»", "Revísalo"}},
      // Not the folder code: as before.
      {"app_folder_refused:nonsense:/x", "app_folder_refused:nonsense:/x", {"No se pudo completar la operación"}},
      {"analysis_failed", "analysis_failed", {"(analysis_failed)"}},
  };
  for (const Case& c : cases) {
    const auto e = tool_error::tool_error_from_text(c.text);
    EXPECT_EQ(e.code, c.code) << c.text;
    for (const std::string& part : c.says) EXPECT_NE(e.message.find(part), std::string::npos) << c.text << ": " << e.message;
  }
}

TEST(ToolArgs, InputsAndSources) {
  const std::string one = "Indica una sola fuente: `path` (carpeta), `tracks` (archivos) o `playlist`.";
  const struct {
    std::string args;
    std::string expect;  // serialised input, or the error message
  } rows[] = {
      {R"({"path":"  /m/Techno  "})", R"({"Folder":{"path":"/m/Techno","recursive":true}})"},
      {R"({"path":"/m","recursive":"false"})", "`recursive` debe ser true o false."},
      {R"({"path":null,"recursive":null,"tracks":["/a.mp3"]})", R"({"Files":["/a.mp3"]})"},
      {R"({"path":"/m","recursive":false})", R"({"Folder":{"path":"/m","recursive":false}})"},
      {R"({"path":"m/x"})", "`path` debe ser una ruta absoluta."},
      {R"({"path":"\\\\srv\\x"})", "`path` no puede ser una carpeta de red."},
      {R"({"path":" ","tracks":["/a.mp3"]})", R"({"Files":["/a.mp3"]})"},
      {R"({"path":"/m","tracks":[]})", one},
      {R"({"tracks":[]})", "`tracks` está vacío."},
      {R"({"tracks":["/a.mp3",2]})", "`tracks` debe ser una lista de textos con rutas absolutas de archivos."},
      {R"({"tracks":["/a.mp3",""]})", "`tracks` debe contener rutas absolutas."},
      {R"({"tracks":["rel.mp3","//srv/a.mp3"]})", "`tracks` no puede incluir archivos de una carpeta de red."},
      {R"({"playlist":{"software":"Serato","playlist_id":"1"}})", "`playlist.software` debe ser rekordbox, virtualdj, serato o djay."},
      {R"({"playlist":{"software":" serato ","playlist_id":" 7 "}})", R"({"Playlist":{"playlist_id":"7","software":"serato"}})"},
      {R"({"playlist":{"software":"djay","playlist_id":"  "}})", "Falta `playlist.playlist_id`."},
      {R"({"playlist":"x"})", "`playlist` debe ser un objeto con `software` y `playlist_id`."},
      {R"({"playlist":{"software":"djay","playlist_id":7}})", "`playlist.playlist_id` debe ser un texto."},
      {"[1]", one},
      // A NUL would cut a path short; a backslash or a line break is part of a name.
      {R"({"path":"/m\u0000/x"})", "`path` no puede contener el carácter nulo (U+0000)."},
      {R"({"tracks":["/a.mp3","/b\u0000.mp3"]})", "`tracks` no puede contener rutas con el carácter nulo (U+0000)."},
      {R"({"path":"/m/a\\b\nc"})", R"({"Folder":{"path":"/m/a\\b\nc","recursive":true}})"},
      {R"({"tracks":["/m/a\\b.mp3","/m/c\nd.mp3"]})", R"({"Files":["/m/a\\b.mp3","/m/c\nd.mp3"]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args);
    try {
      EXPECT_EQ(tool_args::serialise_input(tool_args::parse_analysis_input(Json::parse(r.args))), r.expect);
    } catch (const tool_error::ToolFailure& e) {
      EXPECT_EQ(e.error().code, "invalid_arguments");
      EXPECT_EQ(e.error().message, r.expect);
    }
  }
  const auto playlist = tool_args::parse_analysis_input(Json::parse(R"({"playlist":{"software":"virtualdj","playlist_id":"1"}})"));
  auto s = tool_args::parse_analysis_sources(Json::object(), playlist);
  EXPECT_EQ(s.bpm + s.key + s.energy, "virtualdjvirtualdjmixedInKey");
  EXPECT_TRUE(s.chosen_by_dj);
  EXPECT_FALSE(s.bpm_given || s.key_given || s.energy_given);
  const auto folder = tool_args::parse_analysis_input(Json::parse(R"({"path":"/m"})"));
  s = tool_args::parse_analysis_sources(Json::parse(R"({"energy_source":"mixedInKey","bpm_source":"  "})"), folder);
  EXPECT_EQ(s.bpm + "/" + s.key + "/" + s.energy, "audio/audio/mixedInKey");
  EXPECT_TRUE(s.chosen_by_dj && s.energy_given && !s.bpm_given);
  EXPECT_EQ(failure_of([&] { tool_args::parse_analysis_sources(Json::parse(R"({"key_source":"x","missing_data":"y"})"), folder); }).message,
            "`key_source` debe ser uno de: rekordbox, serato, virtualDj, djay, mixedInKey, audio.");
  EXPECT_EQ(failure_of([&] { tool_args::parse_analysis_sources(Json::parse(R"({"bpm_source":"virtualdj"})"), folder); }).code,
            "invalid_arguments");
  for (const auto& [code, ok] : std::vector<std::pair<std::string, bool>>{
           {"12b", true}, {" 8A ", true}, {"+5A", true}, {"05A", true}, {"0A", false}, {"13B", false}, {"-1A", false},
           {"A", false}, {"8C", false}, {"8 A", false}})
    EXPECT_EQ(tool_args::parse_camelot_code(code).has_value(), ok) << code;
}

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application's engine commands, as the program enters them.
    engine_bindings::register_engine_services();
    ai_jobs::reset_for_tests();
    analysis_tools::reset_cache_for_tests();
    set_tools::reset_store_for_tests();
    dj_folders::reset_for_tests();
  }
  scratch_dir::ScratchDir tmp_;
  headless_app::HeadlessApp app_{tmp_.path() / "data", false};
};

Json track(const std::string& path, const std::string& camelot, double bpm, double energy, const std::string& title = "T") {
  return Json{{"path", path}, {"camelot", camelot}, {"bpm", bpm}, {"energy", energy}, {"title", title}, {"key", "Am"}};
}

// Fakes of the application's commands that need a prepared analysis or a DJ
// library: preparation, execution (answered as the program answers it: its
// done record, with the tracks the engine could not finish in `failed`) and
// export, counting their calls. The
// danceability command answers through its real serialiser, and the set
// preview and the preview store are the real ones, running the engine.
struct FakeApp {
  int prepares = 0, discards = 0;
  Json summary = Json{{"session_id", std::string(32, 'a')}, {"requires_consent", false}};
  Json tracks = Json::array();
  Json failed = Json::array();
  std::vector<std::string> exported;
  Json export_answer = Json{{"success", true}, {"path", "/x/set.m3u8"}, {"format", "m3u8"}, {"tracks_exported", 2}};
  std::unique_ptr<tool_collaborators::ScopedCollaborators> scope;
  dispatcher::ScopedBinding danceability{"compute_danceability", [](app_handle::AppHandle&, const Json& a) -> Json {
                                           danceability_cache::Scores scores;
                                           for (const auto& p : a.at("paths")) scores[p.get<std::string>()] = 7.5;
                                           return danceability_cache::scores_json(scores);
                                         }};
  FakeApp() {
    scope = std::make_unique<tool_collaborators::ScopedCollaborators>([this](tool_collaborators::Collaborators& c) {
      c.prepare_analysis = [this](auto&, const Json&) {
        ++prepares;
        return summary.dump();
      };
      c.discard_prepared_analysis = [this](auto&, const std::string&) { ++discards; };
      c.execute_prepared_analysis = [this](auto&, std::uint64_t, const std::string&, const Json&) {
        return Json{{"analyzed", tracks.size()}, {"dedup_groups", Json::array()}, {"event", "done"}, {"failed", failed},
                    {"from_cache", 0}, {"removed", 0}, {"run_id", 1}, {"total", tracks.size() + failed.size()},
                    {"tracks", tracks}}
            .dump();
      };
      c.analyze_catalog = [](auto&, const std::string&) -> std::string { throw std::runtime_error("engine_crashed"); };
      c.export_set = [this](auto&, const std::string& in, const std::string& format, const std::string&,
                            const own_folders::Reached& destination) {
        exported = {in, format, destination.path.string()};
        return export_answer.dump();
      };
    });
  }
};

// What an MCP client was shown for a name whose bytes are not UTF-8 (each
// such byte U+FFFD) leads back to the real file or folder, component by
// component, while exactly one entry is shown so; where several are, the
// answer is those entries, each named by its bytes, never "not found".
TEST(ToolArgs, AShownPathLeadsBackToTheRealFileOrNamesTheEntriesSharingIt) {
  scratch_dir::ScratchDir dir;
  const std::string root = dir.path().string();
  const std::string shown = "\xef\xbf\xbd";  // U+FFFD
  fs::create_directories(root + "/Caf\xe9/sub");
  fs::create_directories(root + "/Twin\xe9");
  fs::create_directories(root + "/Twin\xe8");
  for (const std::string& name : std::vector<std::string>{"/Caf\xe9/Canci\xf3n.mp3", "/Caf\xe9/a\xe1.mp3", "/Caf\xe9/a\xe9.mp3",
                                 "/Caf\xe9/Real " + shown + ".mp3"})
    std::ofstream(root + name) << "x";
  using Shared = std::vector<std::string>;
  const struct {
    std::string given, real;
    Shared sharing;
  } cases[] = {
      {root + "/Caf" + shown + "/Canci" + shown + "n.mp3", root + "/Caf\xe9/Canci\xf3n.mp3", {}},
      {root + "/Caf" + shown + "/sub", root + "/Caf\xe9/sub", {}},
      {root + "/Caf" + shown, root + "/Caf\xe9", {}},
      {root + "/Caf" + shown + "/a" + shown + ".mp3", root + "/Caf" + shown + "/a" + shown + ".mp3",
       {root + "/Caf\xe9/a\xe1.mp3", root + "/Caf\xe9/a\xe9.mp3"}},
      {root + "/Twin" + shown + "/x.mp3", root + "/Twin" + shown + "/x.mp3", {root + "/Twin\xe8", root + "/Twin\xe9"}},
      {root + "/Caf\xe9/Real " + shown + ".mp3", root + "/Caf\xe9/Real " + shown + ".mp3", {}},  // a real U+FFFD
      {root + "/Caf" + shown + "/gone" + shown + ".mp3", root + "/Caf" + shown + "/gone" + shown + ".mp3", {}},
      {root + "/plain.mp3", root + "/plain.mp3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(tool_args::real_path_of_shown(c.given), (tool_args::ShownPath{c.real, c.sharing}));
  }
  const auto input = tool_args::parse_analysis_input(
      Json{{"tracks", {root + "/Caf" + shown + "/Canci" + shown + "n.mp3", root + "/Caf" + shown + "/a" + shown + ".mp3"}}});
  const auto& files = std::get<tool_args::FilesInput>(input);
  EXPECT_EQ(files.paths, std::vector<std::string>{root + "/Caf\xe9/Canci\xf3n.mp3"});
  ASSERT_EQ(files.shared.size(), 1u);
  EXPECT_EQ(tool_args::shared_name_message(files.shared[0]),
            root + "/Caf" + shown + "/a" + shown + ".mp3 se muestra igual para 2 entradas cuyos nombres no están en "
                   "UTF-8: " + root + "/Caf\\xE9/a\\xE1.mp3 y " + root + "/Caf\\xE9/a\\xE9.mp3 (cada \\xNN es un byte "
                   "del nombre). Cambia el nombre de una de ellas para poder elegirla.");
  const auto folder = tool_args::parse_analysis_input(Json{{"path", root + "/Caf" + shown}});
  EXPECT_EQ(std::get<tool_args::FolderInput>(folder).path, root + "/Caf\xe9");
  // A folder, or every track, asked for by a shared name: the call is refused with the entries named.
  const auto twins = failure_of([&] { tool_args::parse_analysis_input(Json{{"path", root + "/Twin" + shown}}); });
  EXPECT_EQ(twins.code, "invalid_arguments");
  EXPECT_EQ(twins.message, "`path`: " + tool_args::shared_name_message({root + "/Twin" + shown,
                                                                        {root + "/Twin\xe8", root + "/Twin\xe9"}}));
  EXPECT_NE(twins.message.find(root + "/Twin\\xE8 y " + root + "/Twin\\xE9"), std::string::npos) << twins.message;
  const auto only_shared = failure_of(
      [&] { tool_args::parse_analysis_input(Json{{"tracks", {root + "/Caf" + shown + "/a" + shown + ".mp3"}}}); });
  EXPECT_EQ(only_shared.code, "invalid_arguments");
  EXPECT_EQ(only_shared.message.rfind("`tracks`: ", 0), 0u) << only_shared.message;
}

TEST_F(ToolsTest, StatusAndRouting) {
  const Json s = tools::handle_tool_call(app_, "zelto_status", Json::array({1}), "Claude");
  EXPECT_EQ(s["say"], "Conectado a Zelto Key, versión " + s["version"].get<std::string>() +
                          ". ¿Qué tipo de set haremos? ¿Tienes algo en mente?");
  EXPECT_EQ(s["connected"], true);
  for (const char* name : {"Analyze_folder", "analyze_folder ", "status"})
    EXPECT_EQ(failure_of([&] { tools::handle_tool_call(app_, name, Json::object(), "x"); }),
              (tool_error::ToolError{"unknown_tool", "Herramienta desconocida."}));
  // Each refusal names its cause: a missing argument, one of the wrong type,
  // and the tool's own argument names.
  const struct {
    const char* tool;
    Json args;
    const char* message;
  } refusals[] = {
      {"analyze_folder", Json{{"path", " "}}, "Falta `path`."},
      {"analyze_folder", Json{{"path", nullptr}}, "Falta `path`."},
      {"analyze_folder", Json{{"path", 42}}, "`path` debe ser un texto con la ruta absoluta de una carpeta."},
      {"analyze_folder", Json{{"path", Json::array({"/m"})}}, "`path` debe ser un texto con la ruta absoluta de una carpeta."},
      {"read_dj_playlist", Json::object(), "`software` debe ser rekordbox, virtualdj, serato o djay."},
      {"read_dj_playlist", Json{{"software", "serato"}}, "Falta `playlist_id`."},
      {"read_dj_playlist", Json::array(), "`software` debe ser rekordbox, virtualdj, serato o djay."},
      {"build_set", Json{{"playlist", Json::object()}}, "`playlist.software` debe ser rekordbox, virtualdj, serato o djay."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.tool) + " " + r.args.dump());
    EXPECT_EQ(failure_of([&] { tools::handle_tool_call(app_, r.tool, r.args, "x"); }),
              (tool_error::ToolError{"invalid_arguments", r.message}));
  }
  EXPECT_FALSE(ai_jobs::current_ai_job());
  // Without the application's commands the tools say so instead of guessing.
  tool_collaborators::ScopedCollaborators none([](tool_collaborators::Collaborators& c) {
    c.prepare_analysis = [](auto&, const Json&) -> std::string {
      throw std::runtime_error(dispatcher::not_available_text("prepare_analysis"));
    };
  });
  const auto e = failure_of([&] { tools::handle_tool_call(app_, "analyze_folder", Json{{"path", "/m"}}, "x"); });
  EXPECT_EQ(e.code, "failed");
  EXPECT_NE(e.message.find("not available in this build"), std::string::npos);
}

TEST_F(ToolsTest, AnalysisReplyJobAndReuse) {
  FakeApp fake;
  fake.tracks = Json::array({track("/m/Techno 2024/a.mp3", "12B", 124, 6), track("/m/Techno 2024/b.mp3", "?", 125, 7)});
  const Json broken{{"path", "/m/Techno 2024/c.mp3"}, {"reason", "corrupt_media"},
                    {"message", "El archivo de audio parece estar corrupto. Prueba con otra copia."}};
  fake.failed = Json::array({broken});
  const Json reply = tools::handle_tool_call(app_, "analyze_folder", Json{{"path", "/m"}}, "Claude");
  EXPECT_EQ(reply["track_count"], 2);
  EXPECT_EQ(reply["failed_count"], 1);
  EXPECT_EQ(reply["unusable_tracks"], Json::array({broken}));
  EXPECT_FALSE(reply.contains("playlist"));
  EXPECT_EQ(reply["summary"]["usable_tracks"], 1);
  EXPECT_TRUE(reply["summary"]["catalog"].is_null());
  EXPECT_EQ(reply["summary"]["danceability"]["measured"], 2);
  EXPECT_EQ(reply["tracks"][0]["folder"], "Techno 2024");
  EXPECT_EQ(reply["tracks"][0]["danceability"], 7.5);
  EXPECT_EQ(reply["tracks"][0]["compatible_keys"], Json::parse(R"({"extended":["10B","2B"],"perfect":["12B","11B","1B","12A"]})"));
  EXPECT_EQ(reply["analysis_sources"]["chosen_by_dj"], false);
  const auto job = ai_jobs::current_ai_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->id, 1u);
  EXPECT_EQ(job->state, "done");
  EXPECT_EQ(job->who, "Claude (nombre declarado)");
  EXPECT_EQ(job->tracks, 2u);
  EXPECT_EQ(ai_jobs::get_ai_job_result(1)["tracks"].size(), 2u);
  // The same folder again within 20 minutes is not analysed again; a named
  // source that differs is; after 20 minutes it runs again.
  tools::handle_tool_call(app_, "analyze_folder", Json{{"path", "/m"}}, "Claude");
  EXPECT_EQ(fake.prepares, 1);
  tools::handle_tool_call(app_, "analyze_folder", Json{{"path", "/m"}, {"bpm_source", "serato"}}, "Claude");
  EXPECT_EQ(fake.prepares, 2);
  analysis_tools::shift_cache_clock_for_tests(std::chrono::seconds(1200));
  tools::handle_tool_call(app_, "analyze_folder", Json{{"path", "/m"}}, "Claude");
  EXPECT_EQ(fake.prepares, 3);
}

TEST_F(ToolsTest, SourceConsentIsAskedAndTheEarlierJobComesBack) {
  FakeApp fake;
  fake.tracks = Json::array({track("/m/a.mp3", "1A", 120, 5)});
  tools::handle_tool_call(app_, "analyze_folder", Json{{"path", "/m"}}, "Claude");
  fake.summary = Json{{"session_id", std::string(32, 'b')}, {"requires_consent", true}, {"total", 1},
                      {"audio_holes_if_fallback_approved", {{"bpm", 1}, {"key", 1}, {"energy", 0}}},
                      {"connector_blocks", Json::array({{{"brand", "rekordbox"}, {"state", "error"}, {"code", "malformed"},
                                                         {"fields", {"bpm", "key"}}}})}};
  const auto e = failure_of([&] { tools::handle_tool_call(app_, "analyze_folder", Json{{"path", "/n"}}, "Claude"); });
  EXPECT_EQ(e.code, "source_consent_required");
  EXPECT_EQ(Json::parse(e.message)["ask_dj"],
            "No pudimos leer Rekordbox. Tu biblioteca parece dañada o incompleta. Ábrela en tu programa para repararla o "
            "usa otra fuente. Sin Rekordbox, Zelto tiene que escuchar 1 tema para sacar el BPM y la tonalidad. Puede "
            "tardar bastante.");
  EXPECT_EQ(fake.discards, 1);
  EXPECT_EQ(ai_jobs::current_ai_job()->id, 1u);  // the earlier, finished job is shown again
  // With the DJ's answer the programs fall back to audio.
  tool_args::AnalysisSources s;
  s.bpm = s.key = "audio";
  s.energy = "audio";
  s.missing_data = "use_zelto";
  const auto maps = analysis_tools::decide_source_consent(fake.summary, s);
  EXPECT_EQ(maps.connector_fallbacks, Json::parse(R"({"rekordbox":true})"));
  // Holes are one flag for every audio-sourced field.
  EXPECT_EQ(maps.audio_fill, Json::parse(R"({"bpm":true,"energy":true,"key":true})"));
  // A question about a named source.
  tool_args::AnalysisSources q = s;
  q.bpm = "serato";
  q.missing_data.reset();
  const Json holes{{"requires_consent", true}, {"audio_holes_if_fallback_approved", {{"bpm", 3}}}};
  EXPECT_EQ(Json::parse(failure_of([&] { analysis_tools::decide_source_consent(holes, q); }).message)["ask_dj"],
            "3 archivos no tienen BPM de Serato. ¿Usar Zelto para analizarlos? Si no, se descartan los tracks completos.");
}

TEST(AiJobRecord, RecentTracksAreWrittenWithNullsForWhatIsMissing) {
  EXPECT_EQ(ai_jobs::recent_analysis_jobs({}).dump(), "[]");
  const std::vector<ai_jobs::RecentTrack> recent = {
      {"B", "8A", 124.5}, {"A", std::nullopt, std::nan("")}, {"C", std::nullopt, std::nullopt}};
  EXPECT_EQ(ai_jobs::recent_analysis_jobs(recent).dump(),
            R"([{"title":"B","camelot":"8A","bpm":124.5},{"title":"A","camelot":null,"bpm":null},)"
            R"({"title":"C","camelot":null,"bpm":null}])");
}

TEST_F(ToolsTest, JobRegistryLifecycle) {
  auto job = ai_jobs::begin_ai_job(app_, "Una IA", "analysis", {});
  ai_jobs::ai_job_progress(app_, Json{{"ai_job", 1}, {"event", "progress"}, {"done", 3}, {"total", 7},
                                      {"track", {{"title", " A "}, {"camelot", "?"}, {"bpm", 120}}}});
  for (int i = 0; i < 4; ++i)
    ai_jobs::ai_job_progress(app_, Json{{"ai_job", 1}, {"event", "cached"}, {"done", 4}, {"total", 7},
                                        {"track", {{"path", "/m/t" + std::to_string(i) + ".mp3"}}}});
  auto j = ai_jobs::current_ai_job();
  EXPECT_EQ(j->percent, 57u);
  EXPECT_EQ(j->recent.size(), 3u);
  EXPECT_EQ(j->recent[0].title, "t3.mp3");
  ai_jobs::set_ai_job_retry(*job, Json{{"kind", "analysis"}, {"folder", tmp_.path().string()}});
  ai_jobs::fail_ai_job(*job, {"analysis_failed", "Falló."});
  j = ai_jobs::current_ai_job();
  EXPECT_EQ(j->state, "failed");
  EXPECT_TRUE(j->can_retry);
  EXPECT_EQ(ai_jobs::get_ai_job_retry(1)["folder"], tmp_.path().string());
  EXPECT_EQ(ai_jobs::ai_job_notification(1)->second, "Falló.");
  job.reset();  // already failed: nothing changes
  EXPECT_EQ(ai_jobs::current_ai_job()->error, "Falló.");
  // A job whose call ends without an outcome fails with internal_error.
  ai_jobs::begin_ai_job(app_, "Una IA", "export", {}).reset();
  EXPECT_EQ(ai_jobs::current_ai_job()->error, "Zelto Key no pudo terminar este pedido.");
  EXPECT_FALSE(ai_jobs::dismiss_ai_job(app_, 1));
  EXPECT_TRUE(ai_jobs::dismiss_ai_job(app_, 2));
  EXPECT_TRUE(ai_jobs::get_ai_job().is_null());
  EXPECT_TRUE(app_.events().back().payload.is_null());
}

TEST_F(ToolsTest, BuildSetAlternativesGroupsAndStore) {
  FakeApp fake;
  fake.tracks = Json::array({track("/m/a.mp3", "8A", 124, 6, "A"), track("/m/b.mp3", "9A", 125, 7, "B"),
                             track("/m/c.mp3", "8A", 126, 6, "C"), track("/m/d.mp3", "?", 1, 1)});
  const Json reply = tools::handle_tool_call(app_, "build_set",
                                             Json{{"path", "/m"}, {"options", 3}, {"modulation_type", "moderate"},
                                                  {"max_energy_drop", 2.7}},
                                             "Claude");
  ASSERT_EQ(reply["sets"].size(), 3u);
  std::vector<std::string> modulations;
  for (const auto& s : reply["sets"]) modulations.push_back(s["settings"]["modulation_type"]);
  EXPECT_EQ(modulations, (std::vector<std::string>{"moderate", "soft", "drastic"}));
  EXPECT_EQ(reply["sets"][0]["settings"]["max_energy_drop"], 2.700000047683716);
  EXPECT_EQ(reply["sets"][0]["settings"]["zone_limit"], 6);
  EXPECT_EQ(reply["tracks_without_metadata"], 1);
  // The set is the engine's: the three usable tracks in its order, kept for
  // export under the preview id, and the same set in the job's result.
  const Json& first = reply["sets"][0];
  ASSERT_EQ(first["track_count"], 3) << first.dump();
  std::vector<std::string> order, titles;
  for (const auto& t : first["tracks"]) {
    order.push_back(t["path"]);
    titles.push_back(t["title"]);
  }
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), (std::set<std::string>{"/m/a.mp3", "/m/b.mp3", "/m/c.mp3"}));
  EXPECT_EQ(first["bpm_range"], Json::parse(R"({"min":124.0,"max":126.0})"));
  const std::string set_id = first["set_id"];
  EXPECT_EQ(set_id.size(), 36u);
  const auto kept = set_tools::find_kept_set(set_id);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*kept)[i]["path"], order[i]);
  // All three mix into each other: one group over the whole set.
  EXPECT_EQ(first["interchangeable_groups"].size(), 1u) << first["interchangeable_groups"].dump();
  EXPECT_EQ(first["interchangeable_groups"][0]["positions"], Json::parse("[1,2,3]"));
  EXPECT_EQ(first["interchangeable_groups"][0]["tracks"], Json(titles));
  std::size_t changes = 0;
  for (std::size_t i = 0; i + 1 < first["tracks"].size(); ++i)
    changes += first["tracks"][i]["camelot"] != first["tracks"][i + 1]["camelot"];
  EXPECT_EQ(first["key_changes"].size(), changes);
  const auto job = ai_jobs::current_ai_job();
  EXPECT_EQ(job->kind, "set");
  EXPECT_EQ(job->tracks, 3u);
  EXPECT_EQ(ai_jobs::get_ai_job_result(job->id)["set_id"], set_id);
  EXPECT_EQ(ai_jobs::get_ai_job_result(job->id)["ordered"].size(), 3u);
  EXPECT_TRUE(set_tools::find_kept_set(reply["sets"][2]["set_id"]));
  // Argument errors come first and leave no job.
  for (const auto& [args, msg] : std::vector<std::pair<std::string, std::string>>{
           {R"({"path":"/m","mode":"Peak"})", "`mode` debe ser warmup, full, peak, closing o libre."},
           {R"({"path":"/m","options":2.0})", "`options` debe ser 1, 2 o 3."},
           {R"({"path":"/m","max_energy_drop":10.5})", "`max_energy_drop` debe ser un número entre 0 y 10."},
           {R"({"path":"/m","crowd_psychology":"yes"})", "`crowd_psychology` debe ser true o false."}})
    EXPECT_EQ(failure_of([&] { tools::handle_tool_call(app_, "build_set", Json::parse(args), "x"); }).message, msg);
  // Two usable tracks are not enough; the failure is never repeatable.
  fake.tracks = Json::array({track("/m/a.mp3", "8A", 124, 6), track("/m/b.mp3", "9A", 125, 7)});
  EXPECT_EQ(failure_of([&] { tools::handle_tool_call(app_, "build_set", Json{{"tracks", {"/m/a.mp3", "/m/b.mp3"}}}, "x"); }).code,
            "not_enough_tracks");
  EXPECT_FALSE(ai_jobs::current_ai_job()->can_retry);
  // Seventeen kept sets push the first out.
  for (int i = 0; i < 17; ++i) set_tools::keep_built_set("k" + std::to_string(i), Json::array());
  EXPECT_FALSE(set_tools::find_kept_set("k0"));
  EXPECT_TRUE(set_tools::find_kept_set("k16"));
}

TEST_F(ToolsTest, ExportOnlyIntoTheDjsFolders) {
  FakeApp fake;
  const fs::path home = tmp_.path() / "home" / "dj";
  const fs::path music = tmp_.path() / "music";
  fs::create_directories(home / "Sets");
  fs::create_directories(home / "out");
  fs::create_directories(music / "Techno");
  fs::create_directory_symlink("/etc", home / "etc-link");
  fs::create_directory_symlink(music, home / "music-link");
  // A link someone else made in the home (only the superuser can make one
  // another user's).
  const bool theirs = ::lchown((home / "etc-link").c_str(), 65534, 65534) == 0;
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", home.c_str(), 1);
  set_tools::keep_built_set("s1", Json::array({Json{{"path", (music / "Techno/a.mp3").string()}, {"position", 4}},
                                               Json{{"path", (music / "Techno/b.mp3").string()}, {"position", 5}}}));
  // The refusal names the folders that are allowed: the home folder and
  // those the DJ chose in the window, never the tracks' own folder.
  const std::string outside =
      "`destination` debe ser una carpeta dentro de tu carpeta de usuario o de una carpeta que elegiste en la ventana "
      "de Zelto Key (una carpeta de música que analizaste o una carpeta a la que exportaste).";
  const std::string parent_step =
      "`destination` no puede contener \"..\": escribe la ruta completa de la carpeta, sin pasos a la carpeta de "
      "arriba.";
  const struct {
    std::string destination, format, error;
  } rows[] = {
      {(home / "Sets").string(), "m3u", ""},
      {(home / "New" / "Deeper").string(), "rekordbox", ""},
      {"/etc", "m3u", outside},
      {"/etc/cron.d", "virtualdj", outside},
      {(home / "etc-link").string(), "m3u", theirs ? outside : ""},
      // The DJ's own link to a music folder kept elsewhere.
      {(home / "music-link" / "Techno").string(), "m3u", ""},
      // A ".." part is refused as such, also where the path ends inside the home folder.
      {(home / "out" / ".." / "out").string(), "m3u", parent_step},
      {(home / "Sets" / ".." / ".." / "other").string(), "m3u", parent_step},
      {(home / "..").string(), "serato", parent_step},
      {"../Sets", "djay", parent_step},
      // The tracks' own folder was never chosen by the DJ in the window.
      {(music / "Techno").string(), "m3u", outside},
      {"//srv/share", "serato", "`destination` no puede ser una carpeta de red."},
      {"Sets", "m3u", "`destination` debe ser una carpeta con ruta absoluta."},
      {(home / "Sets").string() + std::string(1, '\0') + "/x", "m3u",
       "`destination` no puede contener el carácter nulo (U+0000)."},
      {(home / "Sets\\Friday\nNight").string(), "m3u", ""},
      {"", "djay", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.destination);
    const Json args{{"set_id", "s1"}, {"format", r.format}, {"destination", r.destination}};
    if (r.error.empty()) {
      const Json reply = tools::handle_tool_call(app_, "export_set", args, "Claude");
      EXPECT_EQ(reply["format"], r.format == "m3u" ? "m3u8" : r.format);
      EXPECT_EQ(ai_jobs::current_ai_job()->state, "done");
      // Where the folder reached really is, or as named where nothing is yet.
      EXPECT_EQ(fake.exported[2], r.destination.empty() ? "" : fs::weakly_canonical(r.destination).string());
    } else {
      EXPECT_EQ(failure_of([&] { tools::handle_tool_call(app_, "export_set", args, "Claude"); }).message, r.error);
    }
  }
  // Positions are renumbered for the export.
  EXPECT_EQ(Json::parse(fake.exported[0])["ordered"][1]["position"], 2);
  // A folder the system would read cut short (a NUL in it) counts for nothing.
  ASSERT_TRUE(dispatcher::handle_command(app_, "scan_folder", Json{{"folder", music.string() + std::string(1, '\0') + "/x"}},
                                         [](dispatcher::Reply) {}));
  dispatcher::wait_idle();
  EXPECT_EQ(failure_of([&] {
              tools::handle_tool_call(app_, "export_set",
                                      Json{{"set_id", "s1"}, {"format", "m3u"}, {"destination", (music / "Techno").string()}},
                                      "Claude");
            }).message,
            outside);
  // Once the DJ analyses the music folder in the window, exports may go there.
  ASSERT_TRUE(dispatcher::handle_command(app_, "scan_folder", Json{{"folder", music.string()}}, [](dispatcher::Reply) {}));
  dispatcher::wait_idle();
  EXPECT_NO_THROW(tools::handle_tool_call(app_, "export_set",
                                          Json{{"set_id", "s1"}, {"format", "m3u"}, {"destination", (music / "Techno").string()}},
                                          "Claude"));
  EXPECT_EQ(fake.exported[2], (music / "Techno").string());
  fake.export_answer = Json{{"error", 5}};
  EXPECT_EQ(failure_of([&] { tools::handle_tool_call(app_, "export_set", Json{{"set_id", "s1"}, {"format", "djay"}}, "x"); }),
            (tool_error::ToolError{"export_failed", "No se pudo exportar el set."}));
  EXPECT_EQ(failure_of([&] { tools::handle_tool_call(app_, "export_set", Json{{"set_id", "zz"}, {"format", "djay"}}, "x"); }).code,
            "set_not_found");
  // Names follow the window's export rules, reserved device names included.
  for (const char* bad : {"a/b", "CON", "LPT1.m3u8", "ends with dot."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(failure_of([&] {
                tools::handle_tool_call(app_, "export_set", Json{{"set_id", "s1"}, {"format", "djay"}, {"name", bad}}, "x");
              }),
              (tool_error::ToolError{"invalid_arguments", *set_commands::validate_export_name(bad, "djay")}));
  }
  if (saved) ::setenv("HOME", saved, 1); else ::unsetenv("HOME");
}

// The DJ's home as HOME names it and where it really is, when the system
// reaches it through a link into a folder of a system folder's name (a
// home kept under /var, as atomic desktop systems lay it out), with the
// DJ's own links in it; a home that is itself in a system folder counts for
// nothing, and no link of someone else's leads an export out of the DJ's
// folders.
TEST(DjFolders, TheDjsFoldersAreTheDjsWhateverLinksLeadThere) {
  scratch_dir::ScratchDir tmp;
  std::optional<scratch_dir::ScratchDir> under_var;
  {
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> kept = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", "/var/tmp", 1);
    under_var.emplace();
    if (kept) ::setenv("TMPDIR", kept->c_str(), 1); else ::unsetenv("TMPDIR");
  }
  const fs::path real_home = under_var->path() / "home" / "dj";
  const fs::path disk = tmp.path() / "disk";
  fs::create_directories(real_home / "Sets");
  fs::create_directories(disk / "Music" / "Sets");
  fs::create_directories(tmp.path() / "elsewhere");
  fs::create_directory_symlink(under_var->path() / "home", tmp.path() / "home");  // as /home -> var/home
  const fs::path home = tmp.path() / "home" / "dj";
  fs::create_directory_symlink(disk / "Music", real_home / "Music");
  fs::create_directory_symlink(tmp.path() / "elsewhere", real_home / "their-link");
  fs::create_directory_symlink(real_home / "Sets", real_home / "their-inner-link");
  const bool theirs = ::lchown((real_home / "their-link").c_str(), 65534, 65534) == 0 &&
                      ::lchown((real_home / "their-inner-link").c_str(), 65534, 65534) == 0;
  std::ofstream(real_home / "notes.txt") << "x";
  using dj_folders::Refusal;
  const struct {
    std::string home, destination;
    std::optional<Refusal> refusal;
  } rows[] = {
      {home.string(), (home / "Sets").string(), std::nullopt},
      {home.string(), (home / "Nueva" / "Carpeta").string(), std::nullopt},
      {home.string(), (real_home / "Sets").string(), std::nullopt},
      {home.string(), (home / "Music" / "Sets").string(), std::nullopt},
      {home.string(), (home / "Music" / "Nueva").string(), std::nullopt},
      {home.string(), (disk / "Music" / "Sets").string(), Refusal::outside},  // not named through the home
      {home.string(), (home / "their-link").string(), theirs ? std::optional(Refusal::outside) : std::nullopt},
      // Another user's link is never followed, even where it stays in the home.
      {home.string(), (home / "their-inner-link").string(), theirs ? std::optional(Refusal::outside) : std::nullopt},
      {home.string(), (home / "notes.txt").string(), Refusal::outside},
      {home.string(), (home / "Music" / ".." / "Sets").string(), Refusal::parent_step},
      {home.string(), (under_var->path() / "home").string(), Refusal::outside},
      // A home in a system folder as HOME names it counts for nothing.
      {real_home.string(), (real_home / "Sets").string(), Refusal::outside},
      // Nor does a home of one part, as HOME names it or where it really is:
      // a whole top-level folder is not the DJ's.
      {"/tmp", (tmp.path() / "elsewhere").string(), Refusal::outside},
      {"/home", "/home/someone/Sets", Refusal::outside},
      {(tmp.path() / "top-link").string(), (tmp.path() / "top-link" / "Sets").string(), Refusal::outside},
      // A home whose real place is under a system folder needs three parts
      // there: /var/tmp is everyone's.
      {(tmp.path() / "var-link").string(),
       (tmp.path() / "var-link" / under_var->path().filename() / "home" / "dj" / "Sets").string(), Refusal::outside},
  };
  fs::create_directory_symlink(tmp.path().root_path() / *tmp.path().relative_path().begin(), tmp.path() / "top-link");
  fs::create_directory_symlink(under_var->path().parent_path(), tmp.path() / "var-link");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.home + " " + r.destination);
    const auto got = dj_folders::allowed_destination(r.destination, r.home, {});
    if (r.refusal) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(got));
      EXPECT_EQ(std::get<Refusal>(got), *r.refusal);
    } else {
      // The folder reached, held open, where it really is; a folder not
      // made yet by its path alone.
      ASSERT_TRUE(std::holds_alternative<own_folders::Reached>(got));
      const auto& reached = std::get<own_folders::Reached>(got);
      const bool exists = fs::exists(r.destination);
      EXPECT_EQ(reached.path, exists ? fs::canonical(r.destination) : fs::path(r.destination));
      ASSERT_EQ(reached.folder.has_value(), exists);
      if (reached.folder) { EXPECT_TRUE(reached.folder->still_at(r.destination)); }
    }
  }
}

// Judged as the DJ, not the superuser (whose links and the system's are
// one): a link of the system's in the DJ's home is followed, but leads an
// export only where the DJ's folders are, while the DJ's own link may lead
// to another disk.
TEST(DjFolders, ALinkOfTheSystemsLeadsNoExportOutOfTheDjsFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ beside the system's links";
  constexpr uid_t kDj = 4242;
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "home" / "dj";
  fs::create_directories(home / "Sets");
  fs::create_directories(tmp.path() / "disk" / "Music");
  fs::create_directories(tmp.path() / "outside");
  fs::create_directory_symlink(tmp.path() / "disk" / "Music", home / "Music");
  for (const fs::path& p : {tmp.path() / "home", home, home / "Sets", home / "Music", tmp.path() / "disk",
                            tmp.path() / "disk" / "Music"})
    ASSERT_EQ(::lchown(p.c_str(), kDj, kDj), 0) << p;
  // The system's links (the superuser's), one out of the home, one within it.
  fs::create_directory_symlink(tmp.path() / "outside", home / "Shared");
  fs::create_directory_symlink(home / "Sets", home / "Listas");
  const struct {
    fs::path destination;
    bool allowed;
  } rows[] = {
      {home / "Sets", true},
      {home / "Music", true},    // the DJ's own link to another disk
      {home / "Listas", true},   // the system's link within the home
      {home / "Shared", false},  // the system's link out of it
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.destination.string());
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kDj, kDj, kDj) != 0 || ::setresuid(kDj, kDj, kDj) != 0) ::_exit(3);
      const auto got = dj_folders::allowed_destination(r.destination.string(), home.string(), {});
      ::_exit(std::holds_alternative<own_folders::Reached>(got) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << status;
    EXPECT_EQ(WEXITSTATUS(status) == 0, r.allowed);
  }
}

// An AI client's export into the program's own folders, through the real
// export command: refused with the reason before anything is written, while
// the DJ's rule of destinations alone (inside the home folder) lets it pass.
TEST_F(ToolsTest, ExportIntoTheProgramsOwnFoldersIsRefusedBeforeAnythingIsWritten) {
  const fs::path data = tmp_.path() / "data";
  fs::create_directories(data / "analysis-sessions");
  // The home folder holds the data folder, so the DJ's rule of destinations alone lets them pass.
  struct Home {
    std::optional<std::string> saved;
    explicit Home(const fs::path& home) {
      if (const char* h = std::getenv("HOME")) saved = h;
      ::setenv("HOME", home.c_str(), 1);
    }
    ~Home() {
      if (saved) ::setenv("HOME", saved->c_str(), 1); else ::unsetenv("HOME");
    }
  } home(tmp_.path());
  set_tools::keep_built_set("s1", Json::array({Json{{"path", (tmp_.path() / "a.mp3").string()}, {"position", 1}}}));
  // The DJ's own link in the home leads to the data folder.
  fs::create_directory_symlink(data, tmp_.path() / "Exportar");
  for (const fs::path& destination : {data, data / "analysis-sessions", data / "playback-cache" / "nueva",
                                      tmp_.path() / "Exportar", tmp_.path() / "Exportar" / "analysis-sessions"}) {
    SCOPED_TRACE(destination.string());
    const auto refused = failure_of([&] {
      tools::handle_tool_call(app_, "export_set",
                              Json{{"set_id", "s1"}, {"format", "m3u"}, {"destination", destination.string()}}, "Claude");
    });
    EXPECT_NE(refused.message.find("está dentro de una carpeta propia de Zelto Key («" + data.string() + "»)"),
              std::string::npos)
        << refused.message;
    EXPECT_EQ(ai_jobs::current_ai_job()->state, "failed");
  }
  // No playlist nor an export's temporary anywhere (the program's record of
  // the failed jobs is its own).
  EXPECT_FALSE(fs::exists(data / "playback-cache"));
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.find(".m3u8") == std::string::npos && name.rfind(".zelto-export-", 0) != 0) << e.path();
  }
}

TEST(AnalysisSummary, RecommendedMode) {
  const struct {
    std::string stats, mode;
  } rows[] = {
      {R"({"total_tracks":25,"energy_mean":8.2})", "full"},  {R"({"total_tracks":12,"energy_mean":8.2})", "peak"},
      {R"({"total_tracks":12,"energy_mean":3.9})", "warmup"}, {R"({"total_tracks":12,"energy_mean":5.5})", "full"},
      {R"({"total_tracks":12})", "full"},                    {R"({"total_tracks":25.0,"energy_mean":7.0})", "peak"},
  };
  for (const auto& r : rows) EXPECT_EQ(analysis_tools::recommended_mode(Json::parse(r.stats)), r.mode) << r.stats;
}

}  // namespace
