// The real program started by the DJ (not the superuser: the tests run as
// root and drop to user nobody) beside folders of the DJ's own: a data,
// cache or runtime folder that is the DJ's link to a folder of their files
// keeps those files' modes and execute bits, a file the DJ saved in the data
// folder keeps its mode, and a folder an older build left open to everyone
// that holds another user's second name of a link of the DJ's never leads
// the program's files out of its folder. The DJ's mask is the launch's own:
// a mask variable some other program passed on neither outranks it nor
// reaches the program the window's opener starts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/dj_mask_test_support.hpp"
#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "shell/dispatch_test_support.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "shell/own_entries.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/usb_stick.hpp"

namespace djs_folders_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
const char* const kIdentifier = "com.dorvik.zeltokey";

// Who the DJ is: nobody when the tests run as the superuser, else this user.
uid_t dj() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

// Gives everything under `root` (and `root`) to the DJ, links included.
void give_to_dj(const fs::path& root) { gui_journey::give_to(root, dj()); }

// A temporary folder the DJ may reach, holding the DJ's home.
struct Home {
  scratch_dir::ScratchDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path data = home / ".local/share" / kIdentifier;
  fs::path cache = home / ".cache" / kIdentifier;
  // The system's runtime folder of the DJ's session, for the rows that set it.
  fs::path xdg_run = home / "xdg-run";
  Home() {
    fs::permissions(tmp.path(), fs::perms(0755));
    fs::create_directories(home / ".local/share");
    fs::create_directories(home / ".cache");
    fs::create_directories(xdg_run);
    fs::permissions(xdg_run, fs::perms(0700));
  }
  std::vector<std::string> env(bool system_runtime) const {
    if (!system_runtime) return {};
    return {"XDG_RUNTIME_DIR=" + xdg_run.string()};
  }
};

struct Start {
  int exit_code;
  std::string out, err;
};

// `zelto-key` with `args`, as the DJ under the file-creation mask `mask`,
// in `h`'s home with the variables `env`, reading `input`. With `restart`,
// ZELTO_DJ_UMASK names that mask and the very process, as the program's
// restart of itself hands it over.
Start start(const Home& h, const std::vector<std::string>& args, const std::vector<std::string>& env = {},
            const std::string& input = "", const char* mask = "022", const char* restart = nullptr) {
  const fs::path in = h.tmp.path() / "input.jsonl";
  std::ofstream(in) << input;
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                "--regid=" + std::to_string(kNobody), "--clear-groups", "--"};
  // The shell's exec keeps its process id: "$$" is the program's.
  argv.insert(argv.end(), {"/bin/sh", "-c",
                           "umask \"$0\"; [ -n \"$1\" ] && export ZELTO_DJ_UMASK=\"$1:$$\"; shift 1; exec \"$@\" < "
                           "\"$ZELTO_TEST_INPUT\"",
                           mask, restart ? restart : "", ZELTO_KEY_PROGRAM});
  argv.insert(argv.end(), args.begin(), args.end());
  subprocess::Options o;
  o.timeout = 5min;
  o.env = std::vector<std::string>{"HOME=" + h.home.string(), "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                   "ZELTO_TEST_INPUT=" + in.string()};
  o.env->insert(o.env->end(), env.begin(), env.end());
  const auto r = subprocess::run(argv, o);
  return {r.exit_code, r.out, r.err};
}

// Both starts that make the program's folders private: one command through
// `--dispatch` (which writes the diagnostics log and the device key), then
// the window's (no display: it ends once it holds its runtime folder's
// lock, or once it has said why it cannot). The window's exit code and
// everything either said.
Start both_starts(const Home& h, const std::vector<std::string>& env = {}) {
  const Start dispatch =
      start(h, {"--dispatch"}, env, R"({"cmd":"write_diagnostic_event","args":{"category":"updates","event":"update_check_started"}})" "\n");
  Start window = start(h, {}, env);
  window.err = dispatch.out + dispatch.err + window.err;
  return window;
}

// Every entry under `root` but the program's own (its names in `root`, with
// what lies in them), with what tells a change: type, mode, owner, change
// time, a file's content digest, a link's target.
std::map<std::string, std::string> djs_entries(const fs::path& root, const std::function<bool(std::string_view)>& own) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    if (p.parent_path() == root && own(p.filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) what += " " + digest::sha256_file(p);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(p).string();
    out[p.lexically_relative(root).string()] = what;
  }
  return out;
}

// The DJ's files in a folder of theirs: music, a script, a folder of music.
void djs_files(const fs::path& dir, unsigned dir_mode) {
  fs::create_directories(dir / "Techno");
  for (const char* f : {"Alba.mp3", "mezcla.sh", "Techno/Noche.flac"}) std::ofstream(dir / f) << "the DJ's " << f;
  fs::permissions(dir / "Alba.mp3", fs::perms(0644));
  fs::permissions(dir / "mezcla.sh", fs::perms(0755));
  fs::permissions(dir / "Techno/Noche.flac", fs::perms(0640));
  fs::permissions(dir / "Techno", fs::perms(0755));
  fs::permissions(dir, fs::perms(dir_mode));
}

// The DJ's music as it is kept: folders of artists holding folders of
// albums, and nothing else.
void djs_folders(const fs::path& dir, unsigned dir_mode) {
  for (const char* f : {"Artista/Album", "Artista/Directo", "Otra/Primero"}) fs::create_directories(dir / f);
  for (const char* f : {"Artista", "Artista/Album", "Artista/Directo", "Otra", "Otra/Primero"})
    fs::permissions(dir / f, fs::perms(0755));
  fs::permissions(dir, fs::perms(dir_mode));
}

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(dj_mask_test::mode_of(p.string())); }

// One of the program's folders is the DJ's link to a folder of their files
// (a table of set-ups), or the data folder holds a playlist the DJ saved
// there with an earlier build: after the program's starts every file and
// folder of the DJ's there has the mode, execute bits and change time it
// had, the folder too, and the program's own files lie in it, owner-only.
// A folder of the DJ's that others may change is told, left as it is and
// holds nothing of the program's; so is one that holds only folders of the
// DJ's (artists and albums), open to everyone or to a group of others.
TEST(DjsFolders, TheProgramsStartsLeaveTheDjsFilesInTheirFoldersAsTheyAre) {
  struct Row {
    const char* name;
    std::function<fs::path(const Home&)> set_up;  // the DJ's folder
    bool system_runtime;                          // XDG_RUNTIME_DIR set
    private_files::Made (*own)(std::string_view);
    const char* made;  // an entry the program makes there; nothing: refused
    // Refused, the window's exit: 1 when its runtime folder is refused, else
    // at the display (101), the data folder's refusal said.
    int refused_exit = 1;
    gid_t group = static_cast<gid_t>(-1);  // the DJ's folder's group, when another's
  };
  const auto link = [](const fs::path& to, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(to, at);
  };
  // The runtime folder, a link to the DJ's folder "Shared" of mode `mode`,
  // holding files, or only folders.
  const auto shared_runtime = [&](unsigned mode, bool only_folders = false) {
    return [&, mode, only_folders](const Home& h) {
      if (only_folders)
        djs_folders(h.home / "Shared", mode);
      else
        djs_files(h.home / "Shared", mode);
      link(h.home / "Shared", h.xdg_run / kIdentifier);
      return h.home / "Shared";
    };
  };
  // The data folder, a link to the DJ's music folder of folders of mode `mode`.
  const auto music_of_folders = [&](unsigned mode) {
    return [&, mode](const Home& h) {
      djs_folders(h.home / "Music", mode);
      link("../../Music", h.data);
      return h.home / "Music";
    };
  };
  constexpr gid_t kUsers = 100;  // a group of the system's, not the DJ's own
  const std::vector<Row> rows{
      {"the data folder is the DJ's link to their music",
       [&](const Home& h) {
         djs_files(h.home / "Music", 0755);
         link("../../Music", h.data);
         return h.home / "Music";
       },
       false, &own_entries::in_data_folder, "device_key.bin"},
      {"the cache folder is the DJ's link to a folder on another disk",
       [&](const Home& h) {
         djs_files(h.tmp.path() / "disk2" / "cache", 0755);
         link(h.tmp.path() / "disk2" / "cache", h.cache);
         return h.tmp.path() / "disk2" / "cache";
       },
       false, &own_entries::in_cache_folder, "run/instance.lock"},
      {"the runtime folder is the DJ's link to their shared folder", shared_runtime(0755), true,
       &own_entries::in_runtime_folder, "instance.lock"},
      {"the runtime folder is the DJ's link to a shared folder others may change", shared_runtime(0777), true,
       &own_entries::in_runtime_folder, nullptr},
      {"the data folder holds a playlist the DJ saved there with an earlier build",
       [&](const Home& h) {
         fs::create_directories(h.data / "diagnostics");
         std::ofstream(h.data / "Noche.m3u8") << "#EXTM3U\n";
         fs::permissions(h.data / "Noche.m3u8", fs::perms(0644));
         // The earlier build's own files, left open.
         std::ofstream(h.data / "support-errors.json") << "{\"lines\":[]}";
         fs::permissions(h.data / "support-errors.json", fs::perms(0644));
         fs::permissions(h.data / "diagnostics", fs::perms(0755));
         fs::permissions(h.data, fs::perms(0755));
         return h.data;
       },
       false, &own_entries::in_data_folder, "support-errors.json"},
      {"the data folder is the DJ's link to their music folder of folders, open to everyone", music_of_folders(0777),
       false, &own_entries::in_data_folder, nullptr, 101},
      {"the data folder is the DJ's link to their music folder of folders, shared with a group of others",
       music_of_folders(0775), false, &own_entries::in_data_folder, nullptr, 101, kUsers},
      {"the runtime folder is the DJ's link to a shared folder of folders others may change", shared_runtime(0777, true),
       true, &own_entries::in_runtime_folder, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Home h;
    const fs::path folder = r.set_up(h);
    give_to_dj(h.home);
    if (folder.string().rfind(h.home.string(), 0) != 0) give_to_dj(folder.parent_path());
    if (r.group != static_cast<gid_t>(-1)) {
      ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), r.group), 0);
      fs::permissions(folder, fs::perms(0775));
    }
    const auto env = h.env(r.system_runtime);
    const unsigned folder_mode = mode_of(folder);
    const auto before = djs_entries(folder, r.own);
    ASSERT_GE(before.size(), 1u);
    const Start s = both_starts(h, env);
    EXPECT_EQ(djs_entries(folder, r.own), before) << s.err;
    EXPECT_EQ(mode_of(folder), folder_mode) << s.err;
    if (r.made) {
      EXPECT_EQ(s.exit_code, 101) << s.err;  // past its runtime folder, at the display
      EXPECT_EQ(mode_of(folder / r.made), 0600u) << s.err;
      for (const auto& e : fs::directory_iterator(folder)) {
        if (r.own(e.path().filename().string()) && fs::is_directory(fs::symlink_status(e.path()))) {
          EXPECT_EQ(mode_of(e.path()), 0700u) << e.path();
        }
      }
    } else {
      EXPECT_EQ(s.exit_code, r.refused_exit) << s.err;
      EXPECT_NE(s.err.find(folder.string() + " (reached through the link "), std::string::npos) << s.err;
      EXPECT_NE(s.err.find("is open to other users"), std::string::npos) << s.err;
      for (const auto& e : fs::directory_iterator(folder))
        EXPECT_FALSE(r.own(e.path().filename().string())) << e.path();
    }
  }
}

// A folder of the program's that an older build left open to everyone
// holds, at one of the program's names, a second name of a link of the
// DJ's that leads to their music folder or to a file in it. Another user
// may make such a name where hard links are not protected
// (fs.protected_hardlinks=0); here the superuser makes it on that user's
// behalf, which it may whatever that setting says. The program's starts
// never follow it: the lock, the socket and the diagnostics log stay in
// the program's own folders, and nothing in the DJ's music changes.
TEST(DjsFolders, ASecondNameOfTheDjsLinkInAFolderLeftOpenNeverLeadsTheProgramsFilesOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can make a name on another user's behalf";
  struct Row {
    const char* name;
    bool system_runtime;                          // XDG_RUNTIME_DIR set
    std::function<fs::path(const Home&)> folder;  // the open folder
    std::vector<std::pair<std::string, std::string>> names;  // its name -> the DJ's link it is another name of
    std::vector<std::string> made;                            // what the program makes in the folder
  };
  const std::vector<Row> rows{
      {"the cache folder's runtime folder", false, [](const Home& h) { return h.cache; }, {{"run", "music-link"}},
       {"run/instance.lock"}},
      {"the data folder's diagnostics folder", false, [](const Home& h) { return h.data; }, {{"diagnostics", "music-link"}},
       {"diagnostics/zelto-key-diagnostics.jsonl"}},
      {"the runtime folder's lock and socket", true, [](const Home& h) { return h.xdg_run / kIdentifier; },
       {{"instance.lock", "notes-link"}, {"instance.sock", "notes-link"}}, {"instance.lock"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Home h;
    const fs::path music = h.home / "Music";
    fs::create_directories(music);
    std::ofstream(music / "notes.txt") << "the DJ's";
    fs::permissions(music / "notes.txt", fs::perms(0644));
    // The DJ's own links, by absolute path, so that a second name leads
    // where they do from any folder.
    fs::create_directory_symlink(music, h.home / "music-link");
    fs::create_symlink(music / "notes.txt", h.home / "notes-link");
    const fs::path open = r.folder(h);
    fs::create_directories(open);
    give_to_dj(h.home);
    fs::permissions(open, fs::perms::all);
    for (const auto& [name, of] : r.names)
      ASSERT_EQ(::linkat(AT_FDCWD, (h.home / of).c_str(), AT_FDCWD, (open / name).c_str(), 0), 0) << name;
    const auto env = h.env(r.system_runtime);
    const auto music_before = djs_entries(music, [](std::string_view) { return false; });
    const Start s = both_starts(h, env);
    EXPECT_EQ(djs_entries(music, [](std::string_view) { return false; }), music_before) << s.err;
    EXPECT_EQ(s.exit_code, 101) << s.err;
    EXPECT_EQ(mode_of(open), 0700u);
    for (const auto& made : r.made) {
      EXPECT_EQ(mode_of(open / made), 0600u) << made << "\n" << s.err;
      EXPECT_FALSE(fs::is_symlink(open / fs::path(made).begin()->string())) << made;
    }
    // The names found are kept aside, never followed.
    for (const auto& [name, of] : r.names)
      EXPECT_NE(s.err.find((open / name).string() + ": found in a folder open to other users: set aside as ." + name +
                           ".found-open-"),
                std::string::npos)
          << s.err;
  }
}

// A set exported through `--dispatch` by the real program and its engine:
// the file has the permissions of the launch's own mask. A mask variable
// some program passed on (as a file manager the window started once did)
// does not outrank it; the one a restart of the program hands to itself,
// naming the very process, gives the DJ's mask back.
TEST(DjsFolders, AnExportHasThePermissionsOfTheLaunchsOwnMask) {
  const struct {
    const char* name;
    const char* mask;
    std::vector<std::string> env;
    const char* restart;
    unsigned file;
  } rows[] = {
      {"a launch under 077 with a variable of 0022 passed on", "077", {"ZELTO_DJ_UMASK=0022"}, nullptr, 0600},
      {"the same variable naming another process", "077", {"ZELTO_DJ_UMASK=0022:1"}, nullptr, 0600},
      {"a restart of the program by itself", "077", {}, "0022", 0644},
      {"a launch under 022", "022", {}, nullptr, 0644},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Home h;
    fs::create_directories(h.home / "Music");
    fs::create_directories(h.home / "Sets");
    std::ofstream(h.home / "Music" / "Alba.mp3") << "ID3";
    give_to_dj(h.home);
    const std::string set =
        Json{{"ordered", Json::array({{{"path", (h.home / "Music" / "Alba.mp3").string()}, {"title", "Alba"},
                                       {"bpm", 124}, {"camelot", "8A"}, {"energy", 6}}})}}
            .dump();
    const Json call = {{"cmd", "export_set"},
                       {"args", {{"tracksJson", set}, {"format", "m3u8"}, {"name", "Noche"}, {"folder", (h.home / "Sets").string()}}}};
    const Start s = start(h, {"--dispatch"}, r.env, call.dump() + "\n", r.mask, r.restart);
    ASSERT_NE(s.out.find("\"ok\""), std::string::npos) << s.out << s.err;
    EXPECT_EQ(mode_of(h.home / "Sets" / "Noche.m3u8"), r.file) << s.out;
  }
}

// Another user's drop folder, open to everyone, where their hard links at
// the names an export gives its file lead to a file of the DJ's (the
// diagnostics export's names, one for each millisecond, kept ahead of the
// clock while the export runs): each export makes its file new, and the
// DJ's file stays as it was.
TEST(DjsFolders, AnExportNeverWritesThroughAnEntryAtItsName) {
  const std::string set = Json{{"ordered", Json::array({{{"path", "/music/Alba.mp3"}, {"title", "Alba"}, {"bpm", 124},
                                                         {"camelot", "8A"}, {"energy", 6}}})}}
                              .dump();
  const struct {
    const char* name;
    const char* cmd;
    Json args;  // the folder is added
    const char* folder_key;
    std::vector<std::string> names;  // linked to the DJ's file
    bool every_millisecond;          // and "zelto-key-diagnostics-<ms>.txt" ahead of the clock
  } rows[] = {
      {"the diagnostics export", "export_diagnostics", Json::object(), "targetFolder", {}, true},
      {"the analysis results", "export_analysis_results", {{"name", "Noche"}, {"csv", "title\nAlba\n"}}, "folder",
       {"Noche - resultados Zelto Key.csv"}, false},
      {"a set as a playlist", "export_set", {{"tracksJson", set}, {"format", "m3u8"}, {"name", "Noche"}}, "folder",
       {"Noche.m3u8"}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Home h;
    const fs::path drop = h.tmp.path() / "drop";
    fs::create_directories(drop);
    if (::geteuid() == 0) { ASSERT_EQ(::chown(drop.c_str(), 1, 1), 0); }  // another user's
    fs::permissions(drop, fs::perms(0777));
    const fs::path notes = h.home / "notes.txt";
    std::ofstream(notes) << "mis notas\n";
    give_to_dj(h.home);
    // Made by the test's user, which may link a file of someone else's
    // where the system protects hard links (root).
    const auto second_name = [&](const std::string& name) { ::link(notes.c_str(), (drop / name).c_str()); };
    for (const auto& name : r.names) second_name(name);
    // What the clock-ahead thread uses lives as long as the thread.
    const auto now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    long long next = now_ms() - 1000;
    const auto until = [&](long long last) {
      for (; next <= last; ++next) second_name("zelto-key-diagnostics-" + std::to_string(next) + ".txt");
    };
    std::atomic<bool> done{false};
    std::thread ahead;
    // Stopped and joined however the row ends, so a start that throws is a failure, not an abort.
    struct Stop {
      std::atomic<bool>& done;
      std::thread& ahead;
      ~Stop() {
        done = true;
        if (ahead.joinable()) ahead.join();
      }
    } stop{done, ahead};
    if (r.every_millisecond) {
      until(now_ms() + 10'000);
      ahead = std::thread([&] {
        while (!done) {
          until(now_ms() + 10'000);
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    Json args = r.args;
    args[r.folder_key] = drop.string();
    const Start s = start(h, {"--dispatch"}, {}, Json{{"cmd", r.cmd}, {"args", args}}.dump() + "\n");
    done = true;
    if (ahead.joinable()) ahead.join();
    EXPECT_NE(s.out.find("\"ok\""), std::string::npos) << s.out << s.err;
    EXPECT_EQ(gui_harness::read_text(notes), "mis notas\n");
    // What the export made: the one entry there that is not the DJ's file.
    struct stat dj_file {};
    ASSERT_EQ(::stat(notes.c_str(), &dj_file), 0);
    std::vector<std::string> made;
    for (const auto& e : fs::directory_iterator(drop)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      if (st.st_ino == dj_file.st_ino) continue;
      made.push_back(e.path().filename().string());
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(st.st_uid, dj());
      EXPECT_GT(st.st_size, 0);
    }
    EXPECT_EQ(made.size(), 1u) << s.out;
  }
}

// The window hands a folder to the desktop's opener (a stand-in `xdg-open`
// first on the PATH, which records the environment it was given): under a
// mask variable some program passed on, the opener, and so whatever it
// starts, never sees that variable.
TEST(DjsFolders, TheOpenerTheWindowStartsNeverSeesTheMaskVariable) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  gui_journey::ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path bin = tmp.path() / "bin";
  const fs::path record = tmp.path() / "opener-env";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nenv > \"" << record.string() << ".part\"\nmv \"" << record.string()
                                  << ".part\" \"" << record.string() << "\"\n";
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  const char* path = std::getenv("PATH");
  gui_journey::EnvFor passed({{"ZELTO_DJ_UMASK", "0022"}, {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  gui_journey::Page page(driver, ZELTO_KEY_PROGRAM);
  (void)gui_journey::front_end_shown(page, log);  // the program's own page, whichever is embedded
  const fs::path music = tmp.path() / "Music";
  fs::create_directories(music);
  const std::string reply = page.call({{"cmd", "plugin:opener|reveal_item_in_dir"}, {"args", {{"path", (music / "Alba.mp3").string()}}}});
  EXPECT_EQ(reply, R"({"ok":null})");
  ASSERT_TRUE(gui_harness::poll_until([&] { return fs::exists(record); }, 2min)) << gui_harness::read_text(log);
  const std::string seen = gui_harness::read_text(record);
  EXPECT_NE(seen.find(env.marker()), std::string::npos) << seen;  // the window's own environment
  EXPECT_EQ(seen.find("ZELTO_DJ_UMASK"), std::string::npos) << seen;
  driver.command("DELETE", page.session() + "/window");
  EXPECT_EQ(driver.unclean_end(), "") << gui_harness::read_text(log);
}

// The DJ's USB stick, mounted through FUSE at ~/USB with the set's tracks
// and its folder of sets, pulled out before the window's export (its driver
// ends): whatever the format, the window is told that the disk is gone, in
// Spanish, never a number the system refused.
TEST(DjsFolders, AnExportOntoAStickPulledOutSaysTheDiskIsGone) {
  constexpr auto kind = usb_stick::Kind::exfat_fuse;
  if (auto why = usb_stick::unavailable(kind)) GTEST_SKIP() << usb_stick::name_of(kind) << ": " << *why;
  const struct {
    const char* format;
    const char* folder;  // under the stick
  } rows[] = {{"m3u8", "Sets"}, {"rekordbox", "Sets"}, {"serato", "Sets"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format);
    Home h;
    give_to_dj(h.home);
    usb_stick::Stick stick(kind, h.tmp.path(), h.home / "USB", usb_stick::Owner{dj(), dj()});
    const fs::path sets = stick.mount_point() / r.folder;
    fs::create_directories(stick.here(sets));
    Json ordered = Json::array();
    for (const char* name : {"Alba.mp3", "Brisa.mp3"}) {
      const fs::path track = stick.mount_point() / "Music" / name;
      fs::create_directories(stick.here(track.parent_path()));
      std::ofstream(stick.here(track)) << "audio";
      ordered.push_back({{"path", track.string()}, {"title", name}, {"bpm", 124}, {"camelot", "8A"}, {"energy", 6}});
    }
    dispatch_test::Dispatch program(h.home, h.tmp.path() / "program.log", dj(), stick.runner());
    stick.pull();
    const Json reply = program.call("export_set", {{"tracksJson", Json{{"ordered", ordered}}.dump()},
                                                   {"format", r.format},
                                                   {"name", "Noche"},
                                                   {"folder", sets.string()}});
    const std::string said = reply.value("err", "");
    EXPECT_NE(said.find("se desconectó o dejó de responder"), std::string::npos) << reply.dump() << program.end();
    EXPECT_EQ(said.find("rechazó"), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace djs_folders_test
