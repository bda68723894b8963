#include "cli/connector_commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cli/cli_test_support.hpp"
#include "cli/contract_test_support.hpp"
#include "cli/module_loading.hpp"
#include "connectors/deckbridge.hpp"
#include "connectors/deckshelf_playlists.hpp"
#include "connectors/deckshelf_rekordbox.hpp"
#include "core/json_input.hpp"
#include "core/textfmt.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/library_fixtures.hpp"

namespace {

using namespace connector_commands;
using contract_test_support::refused;
using module_loading::ModuleUnavailable;

class Output {
 public:
  Output() : stream_(open_memstream(&data_, &size_)), sink_{&lock_, stream_} {}
  ~Output() {
    std::fclose(stream_);
    std::free(data_);
  }
  event_output::EmitFn sink() const { return event_output::emitter(sink_); }
  std::string text() {
    std::fflush(stream_);
    return std::string(data_ ? data_ : "", size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
  std::mutex lock_;
  event_output::EventSink sink_;
};

class ConnectorCommands : public ::testing::Test {
 protected:
  std::string request(const std::string& body) {
    const auto path = dir_.file("r" + std::to_string(serial_++) + ".json");
    std::ofstream(path) << body;
    return path.string();
  }
  audio_fixtures::TempDir dir_;
  int serial_ = 0;
};

Json status_of(const std::string& brand, std::size_t paths) {
  Json s = Json::object();
  s["schema"] = "zelto.connector-status@1";
  s["brand"] = brand;
  s["state"] = brand == "djay" ? "not_found" : "ready";
  s["code"] = nullptr;
  s["message"] = nullptr;
  s["capabilities"] = {{"bpm", true}, {"key", true}, {"energy", false}, {"bpm_alt", false}};
  s["store"] = nullptr;
  s["track_count"] = brand == "djay" ? Json(nullptr) : Json(paths);
  s["retryable"] = false;
  s["warnings"] = Json::array();
  s["software_version"] = nullptr;
  return s;
}

TEST_F(ConnectorCommands, ConnectorStatusWritesOneLinePerBrandThenDone) {
  Collaborators fake = collaborators();
  std::vector<std::size_t> seen_paths;
  fake.connector_status = [&](const std::string& brand, const std::vector<std::string>& paths) {
    seen_paths.push_back(paths.size());
    return status_of(brand, paths.size());
  };
  ScopedCollaborators bind(fake);
  Output out;
  cmd_connector_status(request(R"({"schema":"zelto.connector-status-request@1","brands":["djay","serato"]})"),
                       out.sink());
  EXPECT_EQ(out.text(),
            R"({"event":"connector_status","schema":"zelto.connector-status@1","status":{"schema":"zelto.connector-status@1","brand":"djay","state":"not_found","code":null,"message":null,"capabilities":{"bpm":true,"key":true,"energy":false,"bpm_alt":false},"store":null,"track_count":null,"retryable":false,"warnings":[],"software_version":null}})"
            "\n"
            R"({"event":"connector_status","schema":"zelto.connector-status@1","status":{"schema":"zelto.connector-status@1","brand":"serato","state":"ready","code":null,"message":null,"capabilities":{"bpm":true,"key":true,"energy":false,"bpm_alt":false},"store":null,"track_count":0,"retryable":false,"warnings":[],"software_version":null}})"
            "\n"
            R"({"event":"done","total":2})"
            "\n");
  EXPECT_EQ(seen_paths, (std::vector<std::size_t>{0, 0}));

  Output out2;
  std::string many = R"({"schema":"zelto.connector-status-request@1","brands":["virtualdj"],"file_paths":[)";
  for (int i = 0; i < 100000; ++i) many += std::string(i ? "," : "") + "\"/m/" + std::to_string(i) + ".mp3\"";
  cmd_connector_status(request(many + "]}"), out2.sink());
  EXPECT_EQ(seen_paths.back(), 100000u);
}

TEST_F(ConnectorCommands, ConnectorStatusRequestErrorsWriteNothing) {
  Collaborators fake = collaborators();
  int probes = 0;
  fake.connector_status = [&](const std::string& brand, const std::vector<std::string>&) {
    ++probes;
    return status_of(brand, 0);
  };
  ScopedCollaborators bind(fake);
  std::string too_many = R"(["a")";
  for (int i = 0; i < 100000; ++i) too_many += R"(,"a")";
  const std::string bad[] = {
      R"("brands":["serato","serato"])",
      R"("brands":[])",
      R"("brands":["Serato"])",
      R"("brands":["serato","rekordbox","virtualdj","djay","traktor"])",
      R"("brands":[1])",
      R"("brands":[true])",
      R"("brands":"serato")",
      R"("file_paths":["a"])",
      R"("brands":["serato"],"file_paths":null)",
      R"("brands":["serato"],"file_paths":[""])",
      R"("brands":["serato"],"file_paths":[")" + std::string(32769, 'p') + "\"]",
      R"("brands":["serato"],"file_paths":)" + too_many + "]",
  };
  for (const auto& members : bad) {
    SCOPED_TRACE(members.substr(0, 80));
    Output out;
    EXPECT_TRUE(refused([&] {
      cmd_connector_status(request(R"({"schema":"zelto.connector-status-request@1",)" + members + "}"), out.sink());
    }));
    EXPECT_EQ(out.text(), "");
  }
  EXPECT_EQ(probes, 0);
}

TEST_F(ConnectorCommands, ShippedBuildReadsTheLibrariesThroughTheConnectorLayer) {
  audio_fixtures::TempDir home;
  audio_fixtures::ScopedEnv home_env("HOME", home.path().string());
  const auto serato = home.path() / "Library/Application Support/Serato/Library";
  std::filesystem::create_directories(serato);
  library_fixtures::make_sqlite(serato / "master.sqlite", "CREATE TABLE asset(file_path, bpm, key);"
                                                          "INSERT INTO asset VALUES ('/m/a.mp3', 124, '8A'),"
                                                          " ('/m/b.mp3', 128, '1B');");
  Output out;
  cmd_connector_status(request(R"({"schema":"zelto.connector-status-request@1","brands":["serato","rekordbox"]})"),
                       out.sink());
  const auto lines = cli_test::json_lines(out.text());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["status"]["brand"], "serato");
  EXPECT_EQ(lines[0]["status"]["state"], "ready");
  EXPECT_EQ(lines[0]["status"]["track_count"], 2);
  EXPECT_EQ(lines[1]["status"]["state"], "not_found");
  // A failure becomes the brand's error status through the connector layer.
  const Json error = collaborators().connector_error_status(
      "serato", std::make_exception_ptr(deckbridge::ConnectorProbeFailure("unlock_failed")));
  EXPECT_EQ(error["state"], "error");
  EXPECT_EQ(error["code"], "unlock_failed");
  EXPECT_EQ(collaborators().discover_serato_store(), (serato / "master.sqlite").string());
  EXPECT_EQ(collaborators().discover_rekordbox_store(), std::nullopt);
}

TEST_F(ConnectorCommands, DjPlaylistsConfinesEachFailureToItsBrand) {
  const auto lists = dir_.file("vdj");
  std::filesystem::create_directories(lists / "MyLists");
  std::filesystem::create_directories(dir_.file("vdj-empty"));
  Collaborators fake = collaborators();
  fake.discover_rekordbox_store = [] { return std::optional<std::string>("/lib/master.db"); };
  fake.rekordbox_playlists = [](const std::string&) -> Json {
    throw std::runtime_error("database is locked");
  };
  fake.discover_serato_store = [] { return std::optional<std::string>("/lib/_Serato_/MASTER.SQLITE"); };
  fake.serato_playlists = [](const std::string& store) {
    return Json::array({{{"brand", "serato"}, {"id", store}, {"name", "Crate"}, {"folder", ""},
                         {"tracks", Json::array()}, {"missing", 0}}});
  };
  fake.discover_djay_store = [] { return std::optional<std::string>(); };
  fake.virtualdj_list_dirs = [&] { return std::vector<std::string>{dir_.file("vdj-empty").string(), lists.string()}; };
  std::vector<std::string> vdj_folders;
  fake.virtualdj_lists = [&](const std::vector<std::string>& folders) {
    vdj_folders = folders;
    return Json::array();
  };
  fake.connector_error_status = [](const std::string& brand, std::exception_ptr) {
    return Json{{"schema", "zelto.connector-status@1"}, {"brand", brand}, {"state", "error"}, {"code", "unlock_failed"}};
  };
  ScopedCollaborators bind(fake);
  Output out;
  cmd_dj_playlists(request(R"({"schema":"zelto.dj-playlists-request@1","brands":["virtualdj","rekordbox","serato","djay"]})"),
                   out.sink());
  EXPECT_EQ(out.text(),
            R"({"event":"dj_playlists","brand":"virtualdj","state":"ready","code":null,"playlists":[]})"
            "\n"
            R"({"event":"dj_playlists","brand":"rekordbox","state":"error","code":"unlock_failed","playlists":[]})"
            "\n"
            R"({"event":"dj_playlists","brand":"serato","state":"ready","code":null,"playlists":[{"brand":"serato","id":"/lib/_Serato_/MASTER.SQLITE","name":"Crate","folder":"","tracks":[],"missing":0}]})"
            "\n"
            R"({"event":"dj_playlists","brand":"djay","state":"not_found","code":null,"playlists":[]})"
            "\n"
            R"({"event":"done","total":4})"
            "\n");
  EXPECT_EQ(vdj_folders, std::vector<std::string>{lists.string()});
}

TEST_F(ConnectorCommands, DjPlaylistsNotFoundCases) {
  Collaborators fake = collaborators();
  fake.discover_serato_store = [] { return std::optional<std::string>("/lib/_Serato_/root.sqlite"); };
  fake.virtualdj_list_dirs = [&] { return std::vector<std::string>{dir_.path().string()}; };
  ScopedCollaborators bind(fake);
  EXPECT_EQ(_dj_playlists("serato").first, "not_found");
  EXPECT_EQ(_dj_playlists("virtualdj").first, "not_found");
}

TEST_F(ConnectorCommands, DjPlaylistsRequestErrors) {
  for (const char* brands : {"[]", R"(["rekordbox","rekordbox"])", R"(["Rekordbox"])", R"(["traktor"])",
                             R"("rekordbox")", "null"}) {
    SCOPED_TRACE(brands);
    Output out;
    EXPECT_TRUE(refused([&] {
      cmd_dj_playlists(request(std::string(R"({"schema":"zelto.dj-playlists-request@1","brands":)") + brands + "}"),
                       out.sink());
    }));
    EXPECT_EQ(out.text(), "");
  }
}

TEST(SelfChecks, DepsStopsAtTheFirstFailure) {
  const struct {
    const char* name;
    std::function<void()> master_api;
    std::set<std::string> missing_components;
    std::set<std::string> missing_entries;
    const char* line;
    int status;
  } cases[] = {
      {"all present", [] {}, {}, {}, R"({"event":"selfcheck_deps","ok":true})", 0},
      {"reader missing", [] { throw ModuleUnavailable("rekordbox_masterdb.tables"); }, {}, {},
       R"({"event":"selfcheck_deps","ok":false,"missing_module":"rekordbox_masterdb.tables"})", 1},
      {"reader name not an identifier", [] { throw ModuleUnavailable("9lives"); }, {}, {},
       R"({"event":"selfcheck_deps","ok":false})", 1},
      {"reader name too long", [] { throw ModuleUnavailable(std::string(101, 'a')); }, {}, {},
       R"({"event":"selfcheck_deps","ok":false})", 1},
      {"component missing", [] {}, {"sqlcipher"}, {},
       R"({"event":"selfcheck_deps","ok":false,"missing_module":"sqlcipher"})", 1},
      {"entry missing", [] {}, {}, {"cipherdb"},
       R"({"event":"selfcheck_deps","ok":false,"missing_module":"cipherdb"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> tried;
    Collaborators fake = collaborators();
    fake.rekordbox_master_api = c.master_api;
    fake.load_entry = [&](std::string_view component, std::string_view) {
      tried.emplace_back(component);
      if (c.missing_components.count(std::string(component))) throw ModuleUnavailable(std::string(component));
      return !c.missing_entries.count(std::string(component));
    };
    ScopedCollaborators bind(fake);
    Output out;
    EXPECT_EQ(cmd_selfcheck_deps(out.sink()), c.status);
    EXPECT_EQ(out.text(), std::string(c.line) + "\n");
    if (std::string(c.name) == "reader missing") {
      EXPECT_TRUE(tried.empty());  // nothing after the first failure
    }
  }
  // An error that is not a load failure leaves without a line.
  Collaborators fake = collaborators();
  fake.rekordbox_master_api = [] { throw std::runtime_error("initialisation failed"); };
  ScopedCollaborators bind(fake);
  Output out;
  EXPECT_THROW(cmd_selfcheck_deps(out.sink()), std::runtime_error);
  EXPECT_EQ(out.text(), "");
}

TEST(SelfChecks, ShippedBuildFindsItsComponentsAndModules) {
  Output deps;
  EXPECT_EQ(cmd_selfcheck_deps(deps.sink()), 0);
  EXPECT_EQ(deps.text(), R"({"event":"selfcheck_deps","ok":true})" "\n");
  Output connectors;
  EXPECT_EQ(cmd_selfcheck_connectors(connectors.sink()), 0);
  EXPECT_EQ(connectors.text(), R"({"event":"selfcheck_connectors","ok":true,"patched":[],"failed":[]})" "\n");
  // A component that is not part of this build cannot be loaded; a known
  // component without the entry answers no.
  const Collaborators bound = collaborators();
  EXPECT_THROW(bound.load_entry("sqlite3", "sqlite3_deserialize"), ModuleUnavailable);
  EXPECT_FALSE(bound.load_entry("cipherdb", "connect"));
  EXPECT_TRUE(bound.load_entry("sqlcipher", "sqlite3_key"));
  EXPECT_TRUE(bound.load_entry("cipherdb", "Connection::open"));
  EXPECT_THROW(bound.load_module("rekordbox_masterdb"), ModuleUnavailable);
  // Without its opener the database reader is missing, named by its module.
  deckshelf::ScopedMasterApi no_opener([] { return deckshelf::MasterApi{}; });
  Output missing;
  EXPECT_EQ(cmd_selfcheck_deps(missing.sink()), 1);
  EXPECT_EQ(missing.text(), R"({"event":"selfcheck_deps","ok":false,"missing_module":"deckshelf"})" "\n");
}

TEST(SelfChecks, ConnectorsTriesEveryModuleAndSortsThePatch) {
  Collaborators fake = collaborators();
  fake.load_module = [](std::string_view module) {
    if (module == "djay_vault" || module == "cipherdb") throw std::runtime_error("broken");
  };
  fake.active_patch_modules = [] { return std::vector<std::string>{"deckshelf", "deckbridge"}; };
  ScopedCollaborators bind(fake);
  Output out;
  EXPECT_EQ(cmd_selfcheck_connectors(out.sink()), 1);
  EXPECT_EQ(out.text(),
            R"({"event":"selfcheck_connectors","ok":false,"patched":["deckbridge","deckshelf"],"failed":["djay_vault","cipherdb"]})"
            "\n");

  fake.load_module = [](std::string_view) {};
  fake.active_patch_modules = []() -> std::vector<std::string> { throw std::runtime_error("no loader"); };
  ScopedCollaborators all_load(fake);
  Output ok;
  EXPECT_EQ(cmd_selfcheck_connectors(ok.sink()), 0);
  EXPECT_EQ(ok.text(), R"({"event":"selfcheck_connectors","ok":true,"patched":[],"failed":[]})" "\n");
}

// The patch folder the environment names is never served: no patch code is
// loaded and no patched module is reported.
TEST(SelfChecks, PatchFolderFromTheEnvironmentIsNotLoaded) {
  audio_fixtures::TempDir dir;
  const auto library = dir.file("deckshelf.so");
  std::ofstream(library) << "not a library";
  audio_fixtures::ScopedEnv env("ZELTO_CONNECTOR_PATCH_DIR", dir.path().string());
  Output out;
  cmd_selfcheck_connectors(out.sink());
  EXPECT_NE(out.text().find(R"("patched":[])"), std::string::npos);
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_EQ(mapped.find(dir.path().string()), std::string::npos);
}

}  // namespace

// Through the engine program itself: a bad request is one error line, the
// code on standard error and exit status 2; the self-checks report and set
// their status.

namespace {

TEST(ConnectorProgram, ContractErrorsAndSelfChecksEndToEnd) {
  audio_fixtures::TempDir dir;
  const auto bad = dir.file("request.json");
  std::ofstream(bad) << R"({"schema":"zelto.connector-status-request@1","brands":["serato","serato"]})";
  for (const char* command : {"connector-status", "dj-playlists"}) {
    SCOPED_TRACE(command);
    const auto r = cli_test::run_engine({command, "--request-file", bad.string()});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, R"({"event":"error","code":"prepared_contract_invalid","message":"prepared_contract_invalid"})"
                     "\n");
    EXPECT_EQ(r.err, "prepared_contract_invalid\n");
  }
  const auto deps = cli_test::run_engine({"selfcheck-deps"});
  EXPECT_EQ(deps.exit_code, 0);
  EXPECT_EQ(deps.out, R"({"event":"selfcheck_deps","ok":true})" "\n");
  const auto connectors = cli_test::run_engine({"selfcheck-connectors"});
  EXPECT_EQ(connectors.exit_code, 0);
  EXPECT_EQ(cli_test::json_lines(connectors.out).at(0)["failed"], Json::array());
  EXPECT_EQ(cli_test::json_lines(connectors.out).at(0)["patched"], Json::array());
}

// The engine program reads a fixture library under a temporary HOME: the
// readers are bound at start-up, so the status reports the real store.
TEST(ConnectorProgram, ConnectorStatusReadsTheLibraryUnderHome) {
  audio_fixtures::TempDir home;
  audio_fixtures::ScopedEnv home_env("HOME", home.path().string());
  const auto serato = home.path() / "Library/Application Support/Serato/Library";
  const auto vdj = home.path() / "Library/Application Support/VirtualDJ";
  std::filesystem::create_directories(serato);
  std::filesystem::create_directories(vdj);
  library_fixtures::make_sqlite(serato / "master.sqlite", "CREATE TABLE asset(file_path, bpm, key);"
                                                          "INSERT INTO asset VALUES ('/m/a.mp3', 124, '8A');");
  audio_fixtures::write_file(vdj / "database.xml", "<VirtualDJ_Database><Song FilePath=\"/m/a.mp3\"");  // cut short
  library_fixtures::LibraryGuard guard(home.path());
  const auto request = home.file("request.json");
  std::ofstream(request) << R"({"schema":"zelto.connector-status-request@1","brands":["serato","virtualdj","djay"]})";
  const auto r = cli_test::run_engine({"connector-status", "--request-file", request.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = cli_test::json_lines(r.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["status"]["state"], "ready");
  EXPECT_EQ(lines[0]["status"]["track_count"], 1);
  EXPECT_EQ(lines[1]["status"]["state"], "error");
  EXPECT_EQ(lines[1]["status"]["code"], "malformed");
  EXPECT_EQ(lines[2]["status"]["brand"], "djay");
  EXPECT_EQ(lines[3], (Json{{"event", "done"}, {"total", 3}}));
  std::filesystem::remove(request);
  guard.expect_unchanged();
}

// dj-playlists through the engine program, with the real importers, on
// libraries built under a temporary HOME; the library files are unchanged.
TEST(ConnectorProgram, DjPlaylistsReadsTheLibrariesUnderHome) {
  audio_fixtures::TempDir home;
  audio_fixtures::ScopedEnv home_env("HOME", home.path().string());
  audio_fixtures::ScopedEnv no_key("ZELTO_REKORDBOX_KEY", std::nullopt);
  audio_fixtures::ScopedEnv no_key_file("ZELTO_REKORDBOX_KEY_FILE", std::nullopt);
  audio_fixtures::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  const auto track = home.path() / "Music" / "a.mp3";
  const auto lists = home.path() / "Library/Application Support/VirtualDJ/MyLists/Sets";
  std::filesystem::create_directories(lists);
  std::filesystem::create_directories(track.parent_path());
  audio_fixtures::write_file(track, "x");
  audio_fixtures::write_file(lists / "Warmup.vdjfolder", "<VirtualFolder><song path=\"" + track.string() +
                                                             "\" idx=\"0\"/><song path=\"/gone.mp3\" idx=\"1\"/></VirtualFolder>");
  const auto djay = home.path() / "Music/djay/djay Media Library.djayMediaLibrary/MediaLibrary.db";
  std::filesystem::create_directories(djay.parent_path());
  library_fixtures::make_sqlite(djay, "CREATE TABLE database2(rowid INTEGER PRIMARY KEY, collection, key, data);"
                                      "INSERT INTO database2 VALUES (1, 'mediaItemPlaylists', 'p', x'00');");
  const auto rekordbox = home.path() / "Library/Pioneer/rekordbox/master.db";
  std::filesystem::create_directories(rekordbox.parent_path());
  audio_fixtures::write_file(rekordbox, std::string(8192, 'r'));
  library_fixtures::LibraryGuard guard(home.path());
  const auto request = home.file("request.json");
  std::ofstream(request) << R"({"schema":"zelto.dj-playlists-request@1","brands":["virtualdj","djay","serato","rekordbox"]})";
  const auto r = cli_test::run_engine({"dj-playlists", "--request-file", request.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto lines = cli_test::json_lines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["state"], "ready");
  ASSERT_EQ(lines[0]["playlists"].size(), 1u);
  const Json& list = lines[0]["playlists"][0];
  EXPECT_EQ(list["name"], "Warmup");
  EXPECT_EQ(list["folder"], "Sets");
  EXPECT_EQ(list["tracks"], Json::array({track.string()}));
  EXPECT_EQ(list["missing_items"], Json::parse(R"([{"name":"gone.mp3","reason":"not_found"}])"));
  EXPECT_EQ(lines[1]["state"], "error");
  EXPECT_EQ(lines[1]["code"], "malformed");  // a record that is no archive
  EXPECT_EQ(lines[2]["state"], "not_found");
  EXPECT_EQ(lines[3]["state"], "error");
  EXPECT_EQ(lines[3]["code"], "unlock_failed");  // no key setting
  std::filesystem::remove(request);
  guard.expect_unchanged();
}

// A crate and a list named in Latin-1, on an older system: dj-playlists
// lists them beside the others, each byte that is not UTF-8 written as its
// \udcXX escape, and the crate's track by its real bytes. A list whose XML
// holds such a path as it is (not well-formed) is named as unreadable.
TEST(ConnectorProgram, DjPlaylistsWriteNamesThatAreNotUtf8AsTheirBytes) {
  audio_fixtures::TempDir home;
  audio_fixtures::ScopedEnv home_env("HOME", home.path().string());
  const auto latin = home.path() / "Music" / "Canci\xf3n.mp3";
  std::filesystem::create_directories(latin.parent_path());
  audio_fixtures::write_file(latin, "x");
  const auto serato = home.path() / "Library/Application Support/Serato/Library/master.sqlite";
  std::filesystem::create_directories(serato.parent_path());
  library_fixtures::make_serato_library(serato, {{"Warm\xe9up", {latin.string()}}, {"Plain", {}}});
  const auto lists = home.path() / "Library/Application Support/VirtualDJ/MyLists";
  std::filesystem::create_directories(lists);
  audio_fixtures::write_file(lists / "Warm\xe9up.vdjfolder", "<VirtualFolder></VirtualFolder>");
  audio_fixtures::write_file(lists / "Plain.vdjfolder", "<VirtualFolder></VirtualFolder>");
  audio_fixtures::write_file(lists / "Raw.vdjfolder", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder>"
                                                      "<song path=\"" + latin.string() + "\" idx=\"0\" /></VirtualFolder>\n");
  library_fixtures::LibraryGuard guard(home.path());
  const auto request = home.file("request.json");
  std::ofstream(request) << R"({"schema":"zelto.dj-playlists-request@1","brands":["serato","virtualdj"]})";
  const auto r = cli_test::run_engine({"dj-playlists", "--request-file", request.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(textfmt::valid_utf8(r.out));
  EXPECT_NE(r.out.find(R"("name":"Warm\udce9up")"), std::string::npos) << r.out;
  std::vector<Json> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(json_input::parse_ordered_with_bytes(line));
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i]["state"], "ready");
    std::set<std::string> names;
    for (const auto& p : lines[i]["playlists"]) names.insert(p["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"Plain", "Warm\xe9up"}));
  }
  for (const auto& p : lines[0]["playlists"]) {
    if (p["name"] == "Warm\xe9up") {
      EXPECT_EQ(p["tracks"], Json::array({latin.string()}));
    }
  }
  EXPECT_FALSE(lines[0].contains("unreadable_playlists"));
  EXPECT_EQ(lines[1]["warnings"], Json::array({"unreadable_playlists"}));
  EXPECT_EQ(lines[1]["unreadable_playlists"],
            Json::array({{{"id", (lists / "Raw.vdjfolder").string()}, {"name", "Raw"}, {"folder", ""}}}));
  std::filesystem::remove(request);
  guard.expect_unchanged();
}

// A djay Pro library of more playlists than a listing takes, and one more
// exported into it by the engine (djay Pro adds a playlist last, and so
// does the export): dj-playlists keeps the newest, the one just exported
// among them, in the library's order, and says how many it left out.
TEST(ConnectorProgram, DjPlaylistsPastTheirBoundKeepTheNewestAndSayHowManyWereLeftOut) {
  audio_fixtures::TempDir home;
  audio_fixtures::ScopedEnv home_env("HOME", home.path().string());
  const int existing = static_cast<int>(deckshelf::MAX_PLAYLISTS) + 7;
  const auto library = home.path() / "Music/djay/djay Media Library.djayMediaLibrary";
  djay_library_fixtures::make_library(library, 4, existing);
  Json set = Json::array();
  for (int i = 0; i < 2; ++i)
    set.push_back({{"path", djay_library_fixtures::track_path(i)}, {"title", "T"}, {"bpm", 124.0}, {"camelot", "8A"},
                   {"energy", 6}});
  audio_fixtures::write_file(home.file("set.json"), set.dump());
  const auto exported = cli_test::run_engine({"export", "--data", home.file("set.json").string(), "--format",
                                              "djay-playlist", "--name", "Just exported", "--folder", home.path().string()});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const auto answer = cli_test::json_lines(exported.out);
  ASSERT_EQ(answer.size(), 1u) << exported.out;
  ASSERT_EQ(answer[0]["success"], true) << exported.out;
  const auto request = home.file("request.json");
  std::ofstream(request) << R"({"schema":"zelto.dj-playlists-request@1","brands":["djay"]})";
  const auto r = cli_test::run_engine({"dj-playlists", "--request-file", request.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = cli_test::json_lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const Json& line = lines[0];
  EXPECT_EQ(line["state"], "ready");
  const Json& listed = line["playlists"];
  ASSERT_EQ(listed.size(), deckshelf::MAX_PLAYLISTS);
  const int left_out = existing + 1 - static_cast<int>(deckshelf::MAX_PLAYLISTS);
  EXPECT_EQ(listed.front()["name"], "Existing " + std::to_string(left_out + 1));
  EXPECT_EQ(listed.back()["name"], "Just exported");
  EXPECT_EQ(line["warnings"], Json::array({"playlists_over_limit"}));
  EXPECT_EQ(line["playlists_left_out"], left_out);
}

}  // namespace
