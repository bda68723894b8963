// A DJ's road through an AI client on the real programs: the npm MCP client
// drives `zelto-key --mcp`, which starts the application under a private X
// server; the application analyses a folder of generated music with the
// engine, builds a set and exports it. The test reads the written files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ai/mcp_client_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/library_fixtures.hpp"
#include "testutil/playlist_readers.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string read_bytes(const fs::path& file) { return gui_harness::read_text(file); }

TEST(JourneyMcp, AnalyseBuildAndExportThroughAnAiClient) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir home;
  const fs::path music = home.path() / "Music" / "Journey";
  const fs::path sets = home.path() / "Sets";
  fs::create_directories(music);
  fs::create_directories(sets);
  // Four short tracks at close tempi, in neighbouring keys.
  const std::vector<std::pair<double, int>> pieces{{120, 0}, {122, 7}, {124, 5}, {121, 2}};
  for (std::size_t i = 0; i < pieces.size(); ++i)
    audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                       audio_fixtures::pulse_and_minor_chord(pieces[i].first,
                                                                                             pieces[i].second, 20.0)),
                            music, "Tema " + std::to_string(i + 1) + ".mp3");

  const auto r = mcp_client_test::run_client("journey.mjs", home.path(), {music.string(), sets.string()},
                                             std::chrono::seconds(600));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json replies = Json::parse(r.out);

  // Analysis: every track, each with its danceability.
  const Json& analysis = replies["analysis"];
  ASSERT_EQ(analysis["tracks"].size(), pieces.size()) << analysis.dump();
  for (const auto& t : analysis["tracks"]) {
    ASSERT_TRUE(t.contains("danceability") && t["danceability"].is_number()) << t.dump();
    EXPECT_GE(t["danceability"].get<double>(), 1.0);
    EXPECT_LE(t["danceability"].get<double>(), 10.0);
  }
  EXPECT_EQ(analysis["summary"]["danceability"]["measured"], pieces.size());

  // The set: not empty, its statistics beside its tracks.
  const Json& set = replies["built"]["sets"][0];
  ASSERT_GE(set["track_count"].get<int>(), 3) << set.dump();
  ASSERT_EQ(set["tracks"].size(), set["track_count"].get<std::size_t>());
  EXPECT_FALSE(set["bpm_range"].is_null());
  std::vector<std::string> order;
  for (const auto& t : set["tracks"]) order.push_back(t["path"]);

  // The M3U8 playlist in the chosen folder holds the set's tracks in order.
  const Json& m3u = replies["m3u"]["result"];
  EXPECT_EQ(m3u["tracks_exported"], order.size());
  const fs::path playlist = m3u["path"].get<std::string>();
  EXPECT_EQ(playlist.parent_path(), sets);
  std::vector<std::string> listed;
  for (const auto& e : playlist_readers::read_m3u8(read_bytes(playlist))) listed.push_back(e.path);
  EXPECT_EQ(listed, order);

  // The Serato crate goes to the crate folder in the user's music folder,
  // created for it, with the same tracks in the same order.
  const Json& serato = replies["serato"]["result"];
  ASSERT_EQ(serato["success"], true) << serato.dump();
  const fs::path crate = serato["path"].get<std::string>();
  EXPECT_EQ(crate.parent_path(), home.path() / "Music/_Serato_/Subcrates");
  std::vector<std::string> crated;
  for (const auto& p : playlist_readers::read_crate(read_bytes(crate))) crated.push_back("/" + p);
  EXPECT_EQ(crated, order);
}

// Hostile paths from an AI client on the real programs: a path holding a
// NUL (which the system would read cut short, and which once kept a folder
// scan spinning) is refused at once with the argument's name; a backslash
// or a line break in a folder or file name is an ordinary character and
// the music is analysed, built and exported, except into an M3U8 playlist,
// whose lines cannot hold a line break, which the answer says.
TEST(JourneyMcp, HostilePathsGetAClearAnswerAndOrdinaryOnesWork) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir home;
  const fs::path back = home.path() / "Music" / "Back\\slash";
  const fs::path line = home.path() / "Music" / "Line\nbreak";
  const fs::path sets = home.path() / "Sets\\Out";
  for (const auto& dir : {back, line, sets}) fs::create_directories(dir);
  const auto tune = [](double bpm, int semitones) {
    return audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                      audio_fixtures::pulse_and_minor_chord(bpm, semitones, 12.0));
  };
  // A set needs three tracks.
  const std::vector<std::string> back_tracks{audio_fixtures::copy_to(tune(120, 0), back, "Tema 1.mp3").string(),
                                             audio_fixtures::copy_to(tune(121, 7), back, "Tema 2.mp3").string(),
                                             audio_fixtures::copy_to(tune(122, 5), back, "Tema 3.mp3").string()};
  audio_fixtures::copy_to(tune(122, 5), line, "Tema\n4.mp3");
  audio_fixtures::copy_to(tune(123, 0), line, "Tema 5.mp3");
  audio_fixtures::copy_to(tune(121, 7), line, "Tema 6.mp3");
  const std::string nul(1, '\0');

  const Json calls = Json::array({
      Json{{"name", "analyze_folder"}, {"arguments", {{"path", back.string() + nul + "/x"}}}},
      Json{{"name", "build_set"}, {"arguments", {{"tracks", {back_tracks[0], back_tracks[1] + nul}}, {"mode", "full"}}}},
      Json{{"name", "build_set"}, {"arguments", {{"path", back.string() + nul}, {"mode", "full"}}}},
      Json{{"name", "export_set"}, {"arguments", {{"set_id", "s"}, {"format", "m3u"}, {"destination", sets.string() + nul}}}},
      Json{{"name", "analyze_folder"}, {"arguments", {{"path", 42}}}},
      Json{{"name", "read_dj_playlist"}, {"arguments", Json::object()}},
      Json{{"name", "build_set"}, {"arguments", {{"path", back.string()}, {"mode", "full"}}}},
      Json{{"name", "export_set"},
           {"arguments", {{"set_id", "{set_id}"}, {"format", "m3u"}, {"name", "Back"}, {"destination", sets.string()}}}},
      Json{{"name", "build_set"}, {"arguments", {{"path", line.string()}, {"mode", "full"}}}},
      Json{{"name", "export_set"},
           {"arguments", {{"set_id", "{set_id}"}, {"format", "m3u"}, {"name", "Line"}, {"destination", sets.string()}}}},
  });
  const fs::path calls_file = home.path() / "calls.json";
  std::ofstream(calls_file) << calls.dump();
  const auto r = mcp_client_test::run_client("tool_calls.mjs", home.path(), {calls_file.string()}, std::chrono::seconds(300));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json results = Json::parse(r.out);
  ASSERT_EQ(results.size(), calls.size()) << r.out;
  const std::vector<std::string> refusals{
      "invalid_arguments: `path` no puede contener el carácter nulo (U+0000).",
      "invalid_arguments: `tracks` no puede contener rutas con el carácter nulo (U+0000).",
      "invalid_arguments: `path` no puede contener el carácter nulo (U+0000).",
      "invalid_arguments: `destination` no puede contener el carácter nulo (U+0000).",
      "invalid_arguments: `path` debe ser un texto con la ruta absoluta de una carpeta.",
      "invalid_arguments: `software` debe ser rekordbox, virtualdj, serato o djay.",
  };
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i]["isError"], true);
    EXPECT_EQ(results[i]["text"], refusals[i]);
  }

  // The folder with a backslash: its tracks built and exported, their paths
  // written as they are.
  ASSERT_EQ(results[6]["isError"], false) << results[6];
  const Json built = Json::parse(results[6]["text"].get<std::string>());
  std::vector<std::string> order;
  for (const auto& t : built["sets"][0]["tracks"]) order.push_back(t["path"]);
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, back_tracks);
  ASSERT_EQ(results[7]["isError"], false) << results[7];
  const fs::path playlist = Json::parse(results[7]["text"].get<std::string>())["result"]["path"].get<std::string>();
  EXPECT_EQ(playlist.parent_path(), sets);
  std::vector<std::string> listed;
  for (const auto& e : playlist_readers::read_m3u8(read_bytes(playlist))) listed.push_back(e.path);
  EXPECT_EQ(listed, order);

  // The folder with a line break: analysed and built; an M3U8 line cannot
  // hold its paths, and the answer says how many tracks and names the first.
  ASSERT_EQ(results[8]["isError"], false) << results[8];
  const Json line_set = Json::parse(results[8]["text"].get<std::string>())["sets"][0]["tracks"];
  ASSERT_EQ(line_set.size(), 3u);
  EXPECT_EQ(results[9]["isError"], true);
  EXPECT_EQ(results[9]["text"],
            "failed: No se exportó la lista: 3 canciones tienen un salto de línea en su ruta, que una lista M3U8 no "
            "puede guardar (por ejemplo " +
                line_set[0]["path"].get<std::string>() +
                "). Cámbiales el nombre o quítalas del set y vuelve a exportar.");
}

// Gives the whole tree under `root` (links included) to `uid`.
void give_to(const fs::path& root, uid_t uid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0) << root;
  if (!fs::is_directory(fs::symlink_status(root))) return;
  for (const auto& e : fs::recursive_directory_iterator(root))
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

// The DJ (not the superuser) whose home the system reaches through a link
// into a folder of a system folder's name (/home a link to var/home, as
// atomic desktop systems lay it out), and whose ~/Music is the DJ's link to
// another disk: an AI client builds a set of a folder there and exports it
// into ~/Music/Sets and into the home as it really is; each playlist is
// where the DJ expects it, the DJ's. An export into the program's data
// folder through a link of the DJ's is refused with the reason, and nothing
// is written there.
TEST(JourneyMcp, ExportsFollowTheDjsLinksButNeverIntoTheProgramsFolders) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  constexpr uid_t kDj = 4242;
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path real_home = tmp.path() / "var" / "home" / "dj";
  const fs::path disk = tmp.path() / "disk";
  fs::create_directories(real_home);
  fs::create_directories(disk / "Music" / "Sets");
  fs::create_directory_symlink("var/home", tmp.path() / "home");
  const fs::path home = tmp.path() / "home" / "dj";
  const fs::path music = disk / "Music" / "Journey";
  fs::create_directories(music);
  const std::vector<std::pair<double, int>> pieces{{120, 0}, {122, 7}, {124, 5}};
  for (std::size_t i = 0; i < pieces.size(); ++i)
    audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                       audio_fixtures::pulse_and_minor_chord(pieces[i].first,
                                                                                             pieces[i].second, 12.0)),
                            music, "Tema " + std::to_string(i + 1) + ".mp3");
  fs::create_directory_symlink(disk / "Music", real_home / "Music");
  const fs::path data = home / ".local/share/com.dorvik.zeltokey";
  fs::create_directory_symlink(data, real_home / "Exportar");
  fs::create_directories(real_home / "Sets");
  give_to(real_home, kDj);
  give_to(disk, kDj);
  fs::permissions(real_home, fs::perms(0700));

  const auto exporting = [](const std::string& name, const fs::path& destination) {
    return Json{{"name", "export_set"},
                {"arguments", {{"set_id", "{set_id}"}, {"format", "m3u"}, {"name", name}, {"destination", destination.string()}}}};
  };
  const Json calls = Json::array({
      Json{{"name", "build_set"}, {"arguments", {{"path", (home / "Music" / "Journey").string()}, {"mode", "full"}}}},
      exporting("Por el enlace", home / "Music" / "Sets"),
      exporting("En casa", real_home / "Sets"),
      exporting("Datos", home / "Exportar"),
      exporting("Sesiones", home / "Exportar" / "analysis-sessions"),
  });
  const fs::path calls_file = tmp.path() / "calls.json";
  std::ofstream(calls_file) << calls.dump();
  const auto r = mcp_client_test::run_client("tool_calls.mjs", home, {calls_file.string()}, std::chrono::seconds(300), kDj);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json results = Json::parse(r.out);
  ASSERT_EQ(results.size(), calls.size()) << r.out;
  ASSERT_EQ(results[0]["isError"], false) << results[0];
  const Json built = Json::parse(results[0]["text"].get<std::string>());
  std::vector<std::string> order;
  for (const auto& t : built["sets"][0]["tracks"]) order.push_back(t["path"]);
  ASSERT_EQ(order.size(), pieces.size()) << results[0];

  // Each playlist where the client named it, the DJ's, listing the set.
  const struct {
    std::size_t call;
    fs::path named, really;
  } written[] = {{1, home / "Music" / "Sets", disk / "Music" / "Sets"}, {2, real_home / "Sets", real_home / "Sets"}};
  for (const auto& w : written) {
    SCOPED_TRACE(w.named.string());
    ASSERT_EQ(results[w.call]["isError"], false) << results[w.call];
    const fs::path playlist =
        Json::parse(results[w.call]["text"].get<std::string>())["result"]["path"].get<std::string>();
    // The answer names where the file really is; the DJ finds it by the
    // path the client named.
    EXPECT_EQ(playlist.parent_path(), w.really);
    const fs::path file = w.named / playlist.filename();
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, kDj);
    std::vector<std::string> listed;
    for (const auto& e : playlist_readers::read_m3u8(read_bytes(file))) listed.push_back(e.path);
    EXPECT_EQ(listed, order);
  }

  // The program's data folder, through the DJ's link: refused, nothing there.
  for (std::size_t call : {3u, 4u}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(results[call]["isError"], true);
    EXPECT_NE(results[call]["text"].get<std::string>().find("está dentro de una carpeta propia de Zelto Key"),
              std::string::npos)
        << results[call];
  }
  for (const auto& e : fs::recursive_directory_iterator(real_home / ".local/share/com.dorvik.zeltokey")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(e.path().extension() != ".m3u8" && name.rfind(".zelto-export-", 0) != 0) << e.path();
  }
}

// A child that exchanges the entries "drop" and "drop-link" of the folder
// `dir_fd` again and again as the user `uid`, counting the exchanges in
// `*swaps`, until it is killed. Only system calls after the fork.
pid_t start_swapper(int dir_fd, uid_t uid, std::atomic<std::uint64_t>* swaps) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
  for (;;)
    if (::renameat2(dir_fd, "drop", dir_fd, "drop-link", RENAME_EXCHANGE) == 0) swaps->fetch_add(1);
}

// The DJ's ~/Shared is open to everyone (0777). Another user keeps
// exchanging their folder `drop` there with their link to a folder of their
// own outside the DJ's folders, while an AI client exports the DJ's set
// again and again, on the real programs as the DJ: into that folder (each
// export refused, or written into their folder inside ~/Shared, where the
// answer says), through another link of theirs left in place (refused), and
// through the DJ's own link ~/Music to another disk (written there). Nothing
// ever lands in their folder outside.
TEST(JourneyMcp, AnotherUsersFolderSwapNeverLeadsAnExportOutOfTheDjsFolders) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ and as another user";
  constexpr uid_t kDj = 4242, kOther = 65534;
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "home" / "dj";
  const fs::path disk = tmp.path() / "disk";
  const fs::path shared = home / "Shared";
  const fs::path theirs = tmp.path() / "theirs";
  fs::create_directories(home / "Journey");
  fs::create_directories(disk / "Music" / "Sets");
  fs::create_directory_symlink(disk / "Music", home / "Music");
  const std::vector<std::pair<double, int>> pieces{{120, 0}, {122, 7}, {124, 5}};
  for (std::size_t i = 0; i < pieces.size(); ++i)
    audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                       audio_fixtures::pulse_and_minor_chord(pieces[i].first,
                                                                                             pieces[i].second, 12.0)),
                            home / "Journey", "Tema " + std::to_string(i + 1) + ".mp3");
  fs::create_directories(shared);
  give_to(home, kDj);
  give_to(disk, kDj);
  fs::permissions(home, fs::perms(0700));
  fs::permissions(shared, fs::perms(0777));
  // Theirs, open for the DJ to write into: their folder in ~/Shared, their
  // folder outside, their links to it.
  fs::create_directories(shared / "drop" / "sets");
  fs::create_directories(theirs / "sets");
  fs::create_directory_symlink(theirs, shared / "drop-link");
  fs::create_directory_symlink(theirs, shared / "stay");
  for (const fs::path& p : {shared / "drop", shared / "drop" / "sets", theirs, theirs / "sets", shared / "drop-link",
                            shared / "stay"}) {
    ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p;
    if (!fs::is_symlink(p)) fs::permissions(p, fs::perms(0777));
  }
  struct stat their_sets {};
  ASSERT_EQ(::stat((shared / "drop" / "sets").c_str(), &their_sets), 0);

  const auto exporting = [](const std::string& name, const fs::path& destination) {
    return Json{{"name", "export_set"},
                {"arguments", {{"set_id", "{set_id}"}, {"format", "m3u"}, {"name", name}, {"destination", destination.string()}}}};
  };
  // What each export goes into, and how it must be answered.
  enum class Expect { inside_theirs_or_refused, refused, written_on_the_disk };
  const struct {
    fs::path destination;
    Expect expect;
    int per_round;
  } cases[] = {
      {shared / "drop" / "sets", Expect::inside_theirs_or_refused, 4},
      {shared / "stay" / "sets", Expect::refused, 1},
      {home / "Music" / "Sets", Expect::written_on_the_disk, 1},
  };
  constexpr int kRounds = 50;
  Json calls = Json::array({Json{{"name", "build_set"}, {"arguments", {{"path", (home / "Journey").string()}, {"mode", "full"}}}}});
  std::vector<std::size_t> case_of{0};
  for (int round = 0; round < kRounds; ++round)
    for (std::size_t c = 0; c < std::size(cases); ++c)
      for (int k = 0; k < cases[c].per_round; ++k) {
        calls.push_back(exporting("Set " + std::to_string(calls.size()), cases[c].destination));
        case_of.push_back(c);
      }
  const fs::path calls_file = tmp.path() / "calls.json";
  std::ofstream(calls_file) << calls.dump();

  auto* swaps = static_cast<std::atomic<std::uint64_t>*>(
      ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(swaps, MAP_FAILED);
  new (swaps) std::atomic<std::uint64_t>(0);
  const int shared_fd = ::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(shared_fd, 0);
  const pid_t swapper = start_swapper(shared_fd, kOther, swaps);
  ::close(shared_fd);
  ASSERT_GT(swapper, 0);
  const auto r = mcp_client_test::run_client("tool_calls.mjs", home, {calls_file.string()}, std::chrono::seconds(600), kDj);
  const std::uint64_t swapped = swaps->load();
  ::kill(swapper, SIGKILL);
  int status = 0;
  ::waitpid(swapper, &status, 0);
  ::munmap(swaps, sizeof(std::atomic<std::uint64_t>));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json results = Json::parse(r.out);
  ASSERT_EQ(results.size(), calls.size()) << r.out;
  ASSERT_EQ(results[0]["isError"], false) << results[0];
  // Their folder was exchanged far more often than the DJ exported.
  EXPECT_GT(swapped, calls.size() * 10) << swapped;

  // Nothing of the DJ's in their folder outside, not even a temporary.
  for (const auto& e : fs::recursive_directory_iterator(theirs)) EXPECT_TRUE(e.is_directory()) << e.path();
  // Where their folder in ~/Shared is now, under either of its names.
  fs::path their_now;
  for (const fs::path& name : {shared / "drop", shared / "drop-link"}) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) their_now = name / "sets";
  }
  ASSERT_FALSE(their_now.empty());
  const std::string outside = "`destination` debe ser una carpeta dentro de tu carpeta de usuario";
  const std::string changed = "La carpeta de exportación cambió o contiene un enlace no permitido.";
  std::size_t written_inside = 0, refused_inside = 0;
  for (std::size_t i = 1; i < results.size(); ++i) {
    SCOPED_TRACE(calls[i].dump());
    const auto& c = cases[case_of[i]];
    const std::string text = results[i]["text"];
    if (results[i]["isError"] == true) {
      EXPECT_NE(c.expect, Expect::written_on_the_disk) << text;
      EXPECT_TRUE(text.find(outside) != std::string::npos ||
                  (c.expect == Expect::inside_theirs_or_refused && text.find(changed) != std::string::npos))
          << text;
      refused_inside += c.expect == Expect::inside_theirs_or_refused;
      continue;
    }
    ASSERT_NE(c.expect, Expect::refused) << text;
    const fs::path path = Json::parse(text)["result"]["path"].get<std::string>();
    // Written where the answer says: the folder as the program reached it,
    // which holds the file.
    const fs::path folder = c.expect == Expect::written_on_the_disk ? disk / "Music" / "Sets" : shared / "drop" / "sets";
    EXPECT_EQ(path.parent_path(), folder);
    const fs::path file = (c.expect == Expect::written_on_the_disk ? folder : their_now) / path.filename();
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, kDj);
    if (c.expect == Expect::inside_theirs_or_refused) {
      struct stat in {};
      ASSERT_EQ(::stat(their_now.c_str(), &in), 0);
      EXPECT_TRUE(in.st_dev == their_sets.st_dev && in.st_ino == their_sets.st_ino);
      ++written_inside;
    }
  }
  // The exchange met the exports both ways.
  EXPECT_GT(written_inside, 0u);
  EXPECT_GT(refused_inside, 0u);
}

// Names written in Latin-1 on an older system, on the real programs: a
// folder holding "Canción.mp3" so named is analysed and built like any
// other, and its M3U8 playlist names the file by its real bytes; a Serato
// crate and a VirtualDJ list so named are listed beside the others, shown
// with U+FFFD, and the crate is read, its track reached by its real bytes.
// The AI client reads strict UTF-8 only: every such byte reaches it as U+FFFD,
// and a path it hands back so leads to the real file.
TEST(JourneyMcp, NamesThatAreNotUtf8AreAnalysedListedAndExportedByTheirBytes) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir home;
  const fs::path music = home.path() / "Music" / "Latino";
  const fs::path sets = home.path() / "Sets";
  fs::create_directories(music);
  fs::create_directories(sets);
  const auto tune = [](double bpm, int semitones) {
    return audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                      audio_fixtures::pulse_and_minor_chord(bpm, semitones, 12.0));
  };
  const std::string latin = (music / "Canci\xf3n.mp3").string();
  audio_fixtures::copy_to(tune(120, 0), music, "Canci\xf3n.mp3");
  const std::string second = audio_fixtures::copy_to(tune(121, 7), music, "Tema 2.mp3").string();
  const std::string third = audio_fixtures::copy_to(tune(122, 5), music, "Tema 3.mp3").string();
  const std::string shown_latin = (music / "Canci\xef\xbf\xbdn.mp3").string();
  const std::string shown_name = "Warm\xef\xbf\xbdup";

  const fs::path serato = home.path() / "Library/Application Support/Serato/Library/master.sqlite";
  fs::create_directories(serato.parent_path());
  library_fixtures::make_serato_library(serato, {{"Warm\xe9up", {latin}}, {"Plain", {second}}});
  const fs::path lists = home.path() / "Library/Application Support/VirtualDJ/MyLists/Sets";
  fs::create_directories(lists);
  audio_fixtures::write_file(lists / "Warm\xe9up.vdjfolder",
                             "<VirtualFolder><song path=\"" + second + "\" idx=\"0\"/></VirtualFolder>");
  audio_fixtures::write_file(lists / "Plain.vdjfolder", "<VirtualFolder></VirtualFolder>");

  const Json calls = Json::array({
      Json{{"name", "analyze_folder"}, {"arguments", {{"path", music.string()}}}},
      Json{{"name", "build_set"}, {"arguments", {{"path", music.string()}, {"mode", "full"}}}},
      Json{{"name", "export_set"},
           {"arguments", {{"set_id", "{set_id}"}, {"format", "m3u"}, {"name", "Latino"}, {"destination", sets.string()}}}},
      Json{{"name", "list_dj_playlists"}, {"arguments", {{"software", "serato"}}}},
      Json{{"name", "read_dj_playlist"},
           {"arguments", {{"software", "serato"}, {"playlist_id", "{playlist:" + shown_name + "}"},
                          {"energy_source", "audio"}, {"missing_data", "use_zelto"}}}},
      Json{{"name", "list_dj_playlists"}, {"arguments", {{"software", "virtualdj"}}}},
      // The client hands back the path it was shown.
      Json{{"name", "build_set"}, {"arguments", {{"tracks", {shown_latin, second, third}}, {"mode", "full"}}}},
  });
  const fs::path calls_file = home.path() / "calls.json";
  std::ofstream(calls_file) << calls.dump();
  const auto r = mcp_client_test::run_client("tool_calls.mjs", home.path(), {calls_file.string()}, std::chrono::seconds(600));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json results = Json::parse(r.out);  // strict: a lone surrogate would be refused here
  ASSERT_EQ(results.size(), calls.size()) << r.out;
  for (std::size_t i = 0; i < results.size(); ++i) ASSERT_EQ(results[i]["isError"], false) << i << ": " << results[i];

  // Analysed: all three, the Latin-1 one shown with U+FFFD.
  const Json analysis = Json::parse(results[0]["text"].get<std::string>());
  ASSERT_EQ(analysis["tracks"].size(), 3u) << analysis;
  std::vector<std::string> analysed;
  for (const auto& t : analysis["tracks"]) analysed.push_back(t["path"]);
  EXPECT_NE(std::find(analysed.begin(), analysed.end(), shown_latin), analysed.end()) << analysis;

  // Built of all three and exported: the playlist names the real file.
  const Json built = Json::parse(results[1]["text"].get<std::string>());
  ASSERT_EQ(built["sets"][0]["tracks"].size(), 3u) << built;
  const fs::path playlist = Json::parse(results[2]["text"].get<std::string>())["result"]["path"].get<std::string>();
  std::vector<std::string> listed;
  for (const auto& e : playlist_readers::read_m3u8(read_bytes(playlist))) listed.push_back(e.path);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_NE(std::find(listed.begin(), listed.end(), latin), listed.end()) << read_bytes(playlist);

  // Listed beside the others; the crate read, its track the real file.
  const auto names_of = [](const Json& answer) {
    std::vector<std::string> out;
    for (const auto& p : answer["programs"][0]["playlists"]) out.push_back(p["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  const Json crates = Json::parse(results[3]["text"].get<std::string>());
  EXPECT_EQ(crates["programs"][0]["state"], "ready") << crates;
  EXPECT_EQ(names_of(crates), (std::vector<std::string>{"Plain", shown_name})) << crates;
  const Json read = Json::parse(results[4]["text"].get<std::string>());
  ASSERT_EQ(read["tracks"].size(), 1u) << read;
  EXPECT_EQ(read["tracks"][0]["path"], shown_latin);
  const Json vdj = Json::parse(results[5]["text"].get<std::string>());
  EXPECT_EQ(vdj["programs"][0]["state"], "ready") << vdj;
  EXPECT_EQ(names_of(vdj), (std::vector<std::string>{"Plain", shown_name})) << vdj;
  const Json handed_back = Json::parse(results[6]["text"].get<std::string>());
  EXPECT_EQ(handed_back["sets"][0]["tracks"].size(), 3u) << handed_back;
}

// Names written in Latin-1 that are not one name, on the real programs:
// two songs whose names differ in one byte (120 and 126 BPM) are two songs,
// never one duplicate; tracks asked for that cannot be used are named in the
// answer (a path that names no file as missing; a shown name two files
// share, with both named by their bytes), and so is a folder whose shown
// name two folders share; a set holding such a name is refused by the
// VirtualDJ list with the file named and nothing written; a VirtualDJ list
// that is not well-formed XML is named as unreadable, and lists past the
// listing's bound are said to be left out.
TEST(JourneyMcp, NamesThatAreNotOneNameAreNamedNeverMergedOrDropped) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir home;
  const fs::path music = home.path() / "Music" / "Gemelos";
  fs::create_directories(music);
  fs::create_directories(home.path() / "Music" / "Dupl\xe9");
  fs::create_directories(home.path() / "Music" / "Dupl\xe8");
  const auto tune = [](double bpm, int semitones) {
    return audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                      audio_fixtures::pulse_and_minor_chord(bpm, semitones, 12.0));
  };
  audio_fixtures::copy_to(tune(120, 0), music, "a\xe9.mp3");
  audio_fixtures::copy_to(tune(126, 0), music, "a\xe8.mp3");
  std::vector<std::string> plain;
  for (const auto& [name, bpm, key] : std::vector<std::tuple<std::string, double, int>>{
           {"Tema 2.mp3", 121, 7}, {"Tema 3.mp3", 122, 5}, {"Tema 4.mp3", 123, 2}})
    plain.push_back(audio_fixtures::copy_to(tune(bpm, key), music, name).string());
  const std::string u_fffd = "\xef\xbf\xbd";
  const std::string twin_shown = (music / ("a" + u_fffd + ".mp3")).string();
  const std::string nothing = (music / "nada.mp3").string();
  const fs::path vdj = home.path() / "Library/Application Support/VirtualDJ";
  fs::create_directories(vdj / "MyLists");
  audio_fixtures::write_file(vdj / "database.xml", "<VirtualDJ_Database/>");
  audio_fixtures::write_file(vdj / "MyLists" / "Raw.vdjfolder",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder>\n\t<song path=\"" +
                                 (music / "a\xe9.mp3").string() + "\" idx=\"0\" />\n</VirtualFolder>\n");
  // More lists than a listing takes: the last is left out, and said to be.
  fs::create_directories(vdj / "MyLists" / "Viejas");
  for (int n = 0; n <= 2000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "Vieja %04d.vdjfolder", n);
    audio_fixtures::write_file(vdj / "MyLists" / "Viejas" / name, "<VirtualFolder></VirtualFolder>\n");
  }

  const Json calls = Json::array({
      Json{{"name", "analyze_folder"}, {"arguments", {{"path", music.string()}}}},
      Json{{"name", "build_set"},
           {"arguments", {{"tracks", {plain[0], plain[1], plain[2], twin_shown, nothing}}, {"mode", "full"}}}},
      Json{{"name", "analyze_folder"}, {"arguments", {{"path", (home.path() / "Music" / ("Dupl" + u_fffd)).string()}}}},
      Json{{"name", "build_set"}, {"arguments", {{"path", music.string()}, {"mode", "libre"}}}},
      Json{{"name", "export_set"},
           {"arguments",
            {{"set_id", "{set_id}"}, {"format", "virtualdj"}, {"name", "Gemelos"}, {"destination", home.path().string()}}}},
      Json{{"name", "list_dj_playlists"}, {"arguments", {{"software", "virtualdj"}}}},
      Json{{"name", "build_set"}, {"arguments", {{"tracks", {twin_shown, nothing}}, {"mode", "full"}}}},
  });
  const fs::path calls_file = home.path() / "calls.json";
  std::ofstream(calls_file) << calls.dump();
  const auto r = mcp_client_test::run_client("tool_calls.mjs", home.path(), {calls_file.string()}, std::chrono::seconds(600));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json results = Json::parse(r.out);
  ASSERT_EQ(results.size(), calls.size()) << r.out;

  // Five songs, the twins two of them: nothing merged.
  ASSERT_EQ(results[0]["isError"], false) << results[0];
  const Json analysis = Json::parse(results[0]["text"].get<std::string>());
  EXPECT_EQ(analysis["track_count"], 5) << analysis;
  EXPECT_EQ(analysis["failed_count"], 0) << analysis;
  int twins = 0;
  for (const auto& t : analysis["tracks"]) twins += t["path"] == twin_shown;
  EXPECT_EQ(twins, 2) << analysis;

  // The set of the three it could use; the other two named, with why.
  ASSERT_EQ(results[1]["isError"], false) << results[1];
  const Json built = Json::parse(results[1]["text"].get<std::string>());
  EXPECT_EQ(built["sets"][0]["track_count"], 3) << built;
  EXPECT_EQ(built["analysis_failed_count"], 2) << built;
  const Json& unusable = built["unusable_tracks"];
  ASSERT_EQ(unusable.size(), 2u) << built;
  EXPECT_EQ(unusable[0], (Json{{"path", nothing}, {"reason", "missing"}, {"message", "No hay ningún archivo en esa ruta."}}));
  EXPECT_EQ(unusable[1]["path"], twin_shown);
  EXPECT_EQ(unusable[1]["reason"], "shared_name");
  EXPECT_EQ(unusable[1]["files"], Json::array({(music / "a\\xE8.mp3").string(), (music / "a\\xE9.mp3").string()}));

  // A folder whose shown name two folders share: both named, never "not found".
  EXPECT_EQ(results[2]["isError"], true) << results[2];
  const std::string shared = results[2]["text"];
  EXPECT_NE(shared.find((home.path() / "Music" / "Dupl\\xE8").string() + " y " +
                        (home.path() / "Music" / "Dupl\\xE9").string()),
            std::string::npos)
      << shared;
  EXPECT_EQ(shared.find("no encontrada"), std::string::npos) << shared;

  // The VirtualDJ list cannot name the twins: refused, the file named, nothing written.
  ASSERT_EQ(results[3]["isError"], false) << results[3];
  EXPECT_EQ(results[4]["isError"], true) << results[4];
  const std::string refusal = results[4]["text"];
  EXPECT_NE(refusal.find("No se exportó la lista: "), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("letras que no están en UTF-8 en su ruta, que una lista de VirtualDJ no puede guardar"),
            std::string::npos)
      << refusal;
  EXPECT_NE(refusal.find(twin_shown), std::string::npos) << refusal;
  std::vector<std::string> lists;
  for (const auto& e : fs::directory_iterator(vdj / "MyLists")) lists.push_back(e.path().filename().string());
  std::sort(lists.begin(), lists.end());
  EXPECT_EQ(lists, (std::vector<std::string>{"Raw.vdjfolder", "Viejas"}));

  // The list that is not XML: named as unreadable.
  ASSERT_EQ(results[5]["isError"], false) << results[5];
  const Json programs = Json::parse(results[5]["text"].get<std::string>())["programs"];
  ASSERT_EQ(programs[0]["playlists"].size(), 2000u);
  EXPECT_EQ(programs[0]["playlists"].back()["name"], "Vieja 1999");
  EXPECT_EQ(programs[0]["playlists_left_out"], 1);
  EXPECT_EQ(programs[0]["left_out_note"], "Hay 1 playlist más en esta biblioteca que no se muestra: se muestran las 2.000 primeras.");
  EXPECT_EQ(programs[0]["unreadable_playlists"],
            Json::array({{{"playlist_id", (vdj / "MyLists" / "Raw.vdjfolder").string()}, {"name", "Raw"}, {"folder", ""}}}))
      << programs;

  // Not one of the tracks asked for can be used: the refusal names each, with why.
  EXPECT_EQ(results[6]["isError"], true) << results[6];
  const std::string none = results[6]["text"];
  EXPECT_NE(none.find(nothing + ": No hay ningún archivo en esa ruta."), std::string::npos) << none;
  EXPECT_NE(none.find(twin_shown + " se muestra igual para 2 entradas"), std::string::npos) << none;
}

// Files named as audio that the engine cannot decode, among real tones, on
// the real programs: each is named in the answer with its path (as the
// client is shown it), the engine's reason and its words, and counted once,
// beside a path the preparation left out, on every road an AI client
// analyses through: a folder, a list of tracks and a DJ playlist.
TEST(JourneyMcp, TracksTheEngineCouldNotAnalyseAreNamedWithWhy) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir home;
  const fs::path music = home.path() / "Music" / "Rotos";
  fs::create_directories(music);
  std::vector<std::string> plain;
  for (const auto& [name, bpm, key] : std::vector<std::tuple<std::string, double, int>>{
           {"Tema 1.mp3", 120, 0}, {"Tema 2.mp3", 122, 7}, {"Tema 3.mp3", 124, 5}})
    plain.push_back(audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                                       audio_fixtures::pulse_and_minor_chord(bpm, key, 12.0)),
                                            music, name)
                        .string());
  // Text under an audio file's name: one named in Latin-1, one in UTF-8.
  const std::string latin = (music / "Roto\xe9.mp3").string(), shown_latin = (music / "Roto\xef\xbf\xbd.mp3").string();
  const std::string damaged = (music / "Dañado.mp3").string();
  for (const auto& file : {latin, damaged}) audio_fixtures::write_file(file, "not audio, only text under an audio file's name\n");
  const std::string nothing = (music / "nada.mp3").string();
  const fs::path vdj = home.path() / "Library/Application Support/VirtualDJ";
  fs::create_directories(vdj / "MyLists");
  audio_fixtures::write_file(vdj / "database.xml", "<VirtualDJ_Database/>");
  const fs::path list = vdj / "MyLists" / "Noche.vdjfolder";
  audio_fixtures::write_file(list, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VirtualFolder>\n\t<song path=\"" + plain[0] +
                                       "\" idx=\"0\" />\n\t<song path=\"" + damaged + "\" idx=\"1\" />\n</VirtualFolder>\n");

  const Json calls = Json::array({
      Json{{"name", "analyze_folder"}, {"arguments", {{"path", music.string()}}}},
      Json{{"name", "build_set"}, {"arguments", {{"tracks", {plain[0], plain[1], plain[2], shown_latin, nothing}}, {"mode", "full"}}}},
      Json{{"name", "read_dj_playlist"},
           {"arguments", {{"software", "virtualdj"}, {"playlist_id", list.string()}, {"energy_source", "audio"},
                          {"missing_data", "use_zelto"}}}},
  });
  const fs::path calls_file = home.path() / "calls.json";
  std::ofstream(calls_file) << calls.dump();
  const auto r = mcp_client_test::run_client("tool_calls.mjs", home.path(), {calls_file.string()}, std::chrono::seconds(600));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json results = Json::parse(r.out);  // strict UTF-8
  ASSERT_EQ(results.size(), calls.size()) << r.out;
  for (std::size_t i = 0; i < results.size(); ++i) ASSERT_EQ(results[i]["isError"], false) << i << ": " << results[i];
  const Json corrupt_latin{{"path", shown_latin}, {"reason", "corrupt_media"},
                           {"message", "El archivo de audio parece estar corrupto. Prueba con otra copia."}};
  Json corrupt_damaged = corrupt_latin;
  corrupt_damaged["path"] = damaged;
  const auto sorted = [](Json list) {
    std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    return list;
  };

  // The folder: the three tones analysed, both files named.
  const Json analysis = Json::parse(results[0]["text"].get<std::string>());
  EXPECT_EQ(analysis["track_count"], 3) << analysis;
  EXPECT_EQ(analysis["failed_count"], 2) << analysis;
  EXPECT_EQ(sorted(analysis["unusable_tracks"]), sorted(Json::array({corrupt_latin, corrupt_damaged}))) << analysis;

  // The tracks: the path that names no file and the file the engine could not read, each once.
  const Json built = Json::parse(results[1]["text"].get<std::string>());
  EXPECT_EQ(built["sets"][0]["track_count"], 3) << built;
  EXPECT_EQ(built["analysis_failed_count"], 2) << built;
  EXPECT_EQ(built["unusable_tracks"],
            Json::array({{{"path", nothing}, {"reason", "missing"}, {"message", "No hay ningún archivo en esa ruta."}},
                         corrupt_latin}))
      << built;

  // The playlist: its good song analysed, the other named.
  const Json read = Json::parse(results[2]["text"].get<std::string>());
  EXPECT_EQ(read["track_count"], 1) << read;
  EXPECT_EQ(read["failed_count"], 1) << read;
  EXPECT_EQ(read["unusable_tracks"], Json::array({corrupt_damaged})) << read;
}

}  // namespace
