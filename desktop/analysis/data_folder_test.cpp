// The real program's analysis as the DJ (not the superuser) in the states a
// DJ's data folder gets into: ~/.local/share read-only, or the superuser's,
// the program's data folder the superuser's (as a start with sudo leaves
// it), a disk filled to its last block, the whole home read-only. In each,
// a first analysis with no cache, and, where a cache can be read, a second
// one after the state set in with every track in the cache: the tracks are
// analysed, the DJ is told once, in Spanish, which folder cannot keep the
// results, why, and what to do, and the DJ's music is as it was. Where no
// place at all can keep the session's files, the analysis is refused at
// once with each place and why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/subprocess.hpp"
#include "shell/dispatch_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"

// Its own namespace: the unity build puts it beside other tests.
namespace data_folder_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using dispatch_test::Dispatch;

constexpr uid_t kDj = 4242;
const std::vector<std::string> kTracks{"Alba.mp3", "Brisa.mp3", "Cima.mp3"};

// The DJ's home: three short tracks in ~/Music and an empty ~/.local/share,
// all the DJ's.
fs::path dj_home(const fs::path& tmp) {
  fs::permissions(tmp, fs::perms(0755));  // the DJ passes through; only the system changes it
  const fs::path home = tmp / "home";
  fs::create_directories(home / "Music");
  fs::create_directories(home / ".local/share");
  const std::pair<double, int> pieces[] = {{120, 0}, {122, 7}, {124, 5}};
  for (std::size_t i = 0; i < kTracks.size(); ++i)
    audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                       audio_fixtures::pulse_and_minor_chord(pieces[i].first,
                                                                                             pieces[i].second, 12.0)),
                            home / "Music", kTracks[i]);
  for (const auto& e : fs::recursive_directory_iterator(home)) EXPECT_EQ(::lchown(e.path().c_str(), kDj, kDj), 0);
  EXPECT_EQ(::chown(home.c_str(), kDj, kDj), 0);
  fs::permissions(home, fs::perms(0700));
  return home;
}

std::map<std::string, std::string> digests(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = digest::sha256_file(e.path());
  return out;
}

// Writes into `file` until its disk has no block left.
void fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << file;
  const std::string block(65536, 'x');
  for (std::size_t size : {block.size(), std::size_t(4096), std::size_t(1)})
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
}

// One analysis of ~/Music as the page runs it, every audio fill consented
// to: the prepared summary and the done record, or the refusal.
// `between`, when given, runs once the analysis is prepared, before it runs.
struct Analysis {
  Json summary, done;
  std::string refusal;
};
Analysis analyse(Dispatch& program, const fs::path& home, const std::function<void()>& between = nullptr) {
  Analysis a;
  const Json prepared = program.call("prepare_analysis", {{"folder", (home / "Music").string()}});
  if (!prepared.contains("ok")) {
    a.refusal = prepared.value("err", prepared.dump());
    return a;
  }
  a.summary = Json::parse(prepared["ok"].get<std::string>());
  if (between) between();
  const Json consent = {{"schema", "zelto.analysis-consent@1"},
                        {"session_id", a.summary["session_id"]},
                        {"connector_fallbacks", Json::object()},
                        {"audio_fill", {{"bpm", true}, {"key", true}, {"energy", true}}}};
  const Json done = program.call("execute_prepared_analysis",
                                 {{"sessionId", a.summary["session_id"]}, {"consent", consent}}, std::chrono::seconds(240));
  if (!done.contains("ok")) {
    a.refusal = done.value("err", done.dump());
    return a;
  }
  a.done = Json::parse(done["ok"].get<std::string>());
  return a;
}

// What a sentence for the DJ never holds: the system's or the rule's English.
void expect_spanish(const std::string& text) {
  for (const char* english : {"Read-only file system", "Permission denied", "No space left", "belongs to another user",
                              "is not a", "database", "unable to open", "disk is full"})
    EXPECT_EQ(text.find(english), std::string::npos) << english << " in: " << text;
}

struct DataState {
  const char* name;
  // Run as the superuser in the program's own mount namespace before it
  // starts ("$0" the DJ's home), with the state already in place and with
  // the state yet to come; empty: the machine's own layout.
  const char* fresh_script;
  const char* cached_script;
  // Brings the state about before the program starts.
  std::function<void(const fs::path& home)> before_start;
  // Brings it about after an analysis filled the cache, given the program's
  // process (its mount namespace); none: no cache can be read in this state.
  std::function<void(pid_t, const fs::path& home)> after_cache;
  const char* place;   // the folder the notice names (or one inside it), under the home
  const char* remedy;  // what the notice says the DJ can do
  // When given, the state comes with a new start of the program, run
  // through this (after the analysis that filled the cache, in a first one).
  std::function<std::vector<std::string>(const fs::path& home)> restart_through = nullptr;
};

const fs::path kData = ".local/share/com.dorvik.zeltokey";

fs::path seen(pid_t pid, const fs::path& path) { return fs::path("/proc/" + std::to_string(pid) + "/root") / path.relative_path(); }

void remount_read_only(pid_t pid, const fs::path& folder) {
  const auto r = subprocess::run({"/usr/bin/nsenter", "-t", std::to_string(pid), "-m", "/bin/mount", "-o",
                                  "remount,bind,ro", folder.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The data folder as a start with sudo leaves it: the superuser's, and
// everything in it.
void give_to_root(const fs::path& data, unsigned folder_mode, unsigned file_mode) {
  fs::create_directories(data);
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 0, 0), 0);
    ::chmod(e.path().c_str(), fs::is_directory(e.path()) ? folder_mode : file_mode);
  }
  ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
  ::chmod(data.c_str(), folder_mode);
}

TEST(DataFolder, TheAnalysisRunsWhateverStateTheDataFolderIsInAndTheDjIsToldOnceWhatCannotBeKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  const auto nothing = [](const fs::path&) {};
  const DataState setups[] = {
      {"~/.local/share read-only",
       "mount --bind \"$0/.local/share\" \"$0/.local/share\" && mount -o remount,bind,ro \"$0/.local/share\" && exec \"$@\"",
       "mount --bind \"$0/.local/share\" \"$0/.local/share\" && exec \"$@\"", nothing,
       [](pid_t pid, const fs::path& home) { remount_read_only(pid, home / ".local/share"); }, ".local/share",
       "vuelve a montarlo con escritura"},
      {"~/.local/share the superuser's", nullptr, nullptr,
       [](const fs::path& home) {
         ASSERT_EQ(::chown((home / ".local/share").c_str(), 0, 0), 0);
         ::chmod((home / ".local/share").c_str(), 0755);
       },
       nullptr, ".local/share»", "sudo chown -R $USER '"},
      {"the data folder the superuser's", nullptr, nullptr,
       [](const fs::path& home) { give_to_root(home / kData, 0700, 0600); },
       [](pid_t, const fs::path& home) { give_to_root(home / kData, 0755, 0644); }, ".local/share/com.dorvik.zeltokey»",
       "sudo chown -R $USER '"},
      {"~/.local/share a disk filled to its last block",
       "mount -t tmpfs -o size=4m,mode=0755,uid=4242,gid=4242 zelto-full \"$0/.local/share\" &&"
       " { dd if=/dev/zero of=\"$0/.local/share/filler\" bs=4096 2>/dev/null; exec \"$@\"; }",
       "mount -t tmpfs -o size=4m,mode=0755,uid=4242,gid=4242 zelto-full \"$0/.local/share\" && exec \"$@\"", nothing,
       [](pid_t pid, const fs::path& home) { fill(seen(pid, home / ".local/share/filler")); }, ".local/share",
       "Libera espacio en ese disco"},
      // The runtime folder too is read-only: the session goes to the
      // temporary folder (the test's own, `temp` beside the home).
      {"the whole home read-only",
       "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && TMPDIR=\"$0/../temp\" && export TMPDIR &&"
       " exec \"$@\"",
       nullptr, nothing, nullptr, ".local/share»", "vuelve a montarlo con escritura"},
#ifdef ZELTO_TEST_FAULT_SHIM
      // The cache opens, and then every write into its log finds the disk full.
      {"the disk filling while the program is in use", nullptr, nullptr, nothing,
       [](pid_t, const fs::path&) {}, ".local/share/com.dorvik.zeltokey»", "Libera espacio en ese disco",
       [](const fs::path& home) {
         return std::vector<std::string>{"/usr/bin/env", "LD_PRELOAD=" + std::string(ZELTO_TEST_FAULT_SHIM),
                                         "ASAN_OPTIONS=verify_asan_link_order=0", "ZELTO_TEST_FAULT_ERRNO=28",
                                         "ZELTO_TEST_FAULT_UNDER=" + (home / kData / "analysis_cache.db-wal").string()};
       }},
#endif
  };
  for (const DataState& setup : setups) {
    SCOPED_TRACE(setup.name);
    for (const bool cached : {false, true}) {
      if (cached && !setup.after_cache) continue;
      if (!cached && setup.restart_through) continue;  // a state that comes with a new start only
      SCOPED_TRACE(cached ? "every track in the cache" : "no cache");
      scratch_dir::ScratchDir tmp;
      const fs::path home = dj_home(tmp.path());
      fs::create_directory(tmp.path() / "temp");
      fs::permissions(tmp.path() / "temp", fs::perms(01777));
      const auto music_before = digests(home / "Music");
      if (!cached) setup.before_start(home);
      std::vector<std::string> wrapper;
      if (const char* script = cached ? setup.cached_script : setup.fresh_script)
        wrapper = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script,
                   home.string()};
      std::optional<Dispatch> program(std::in_place, home, tmp.path() / "program.log", kDj, wrapper);
      if (cached) {
        // A first analysis while the folder is fine fills the cache.
        const Analysis first = analyse(*program, home);
        ASSERT_TRUE(first.refusal.empty()) << first.refusal << gui_harness::read_text(tmp.path() / "program.log");
        EXPECT_FALSE(first.done.contains("cache_notice")) << first.done.dump();
        setup.after_cache(program->pid(), home);
        if (setup.restart_through) {
          program->end();
          program.reset();
          program.emplace(home, tmp.path() / "program.log", kDj, setup.restart_through(home));
        }
      }
      std::string cache_before;
      if (cached && fs::exists(home / kData / "analysis_cache.db"))
        cache_before = digest::sha256_file(home / kData / "analysis_cache.db");
      const Analysis a = analyse(*program, home);
      const std::string log = program->end();
      ASSERT_TRUE(a.refusal.empty()) << a.refusal << "\n" << log;
      EXPECT_EQ(a.done["analyzed"], kTracks.size()) << a.done.dump() << log;
      EXPECT_EQ(a.done["tracks"].size(), kTracks.size()) << a.done.dump();
      if (cached) {
        EXPECT_EQ(a.summary["cache_field_hits"], (Json{{"bpm", 3}, {"key", 3}, {"energy", 3}})) << a.summary.dump() << log;
      }
      ASSERT_TRUE(a.done.contains("cache_notice")) << a.done.dump();
      const std::string notice = a.done["cache_notice"];
      EXPECT_NE(notice.find("«" + home.string() + "/" + setup.place), std::string::npos) << notice;
      EXPECT_NE(notice.find(setup.remedy), std::string::npos) << notice;
      expect_spanish(notice);
      if (!cache_before.empty()) { EXPECT_EQ(digest::sha256_file(home / kData / "analysis_cache.db"), cache_before); }
      EXPECT_EQ(digests(home / "Music"), music_before);
      // The sessions the data folder could not keep went with the program.
      EXPECT_FALSE(fs::exists(home / ".cache/com.dorvik.zeltokey/run/analysis-sessions"));
      EXPECT_TRUE(fs::is_empty(tmp.path() / "temp")) << [&] { std::string l; for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "temp")) l += e.path().string() + "\n"; return l; }() << log;
    }
  }
}

// With the home read-only and the system's temporary folder too, no place
// can keep the session's files: the analysis is refused at once, naming
// every place and why, and nothing says to try again.
TEST(DataFolder, WhereNoPlaceCanKeepTheSessionTheAnalysisIsRefusedAtOnceWithEachPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  scratch_dir::ScratchDir tmp;
  const fs::path home = dj_home(tmp.path());
  const fs::path temp = tmp.path() / "temp";
  fs::create_directory(temp);
  Dispatch program(home, tmp.path() / "program.log", kDj,
                   {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                    "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" &&"
                    " mount -t tmpfs -o ro,mode=1777 zelto-temp \"$1\" && TMPDIR=\"$1\" && export TMPDIR && shift && exec \"$@\"",
                    home.string(), temp.string()});
  const Analysis a = analyse(program, home);
  const std::string log = program.end();
  ASSERT_FALSE(a.refusal.empty()) << a.done.dump() << log;
  // ~/.cache, where the runtime folder would be, is not there: its home is named.
  for (const fs::path& place : {home / ".local/share", home, temp})
    EXPECT_NE(a.refusal.find("«" + place.string() + "»"), std::string::npos) << place << ": " << a.refusal;
  EXPECT_NE(a.refusal.find("de solo lectura"), std::string::npos) << a.refusal;
  EXPECT_EQ(a.refusal.find("Prueba de nuevo"), std::string::npos) << a.refusal;
  expect_spanish(a.refusal);
}

// The disk under a prepared analysis's session changes before the analysis
// runs, so its folder cannot keep the consent given: the run is refused,
// naming the file and why, and tells the DJ to try again only where that
// may end otherwise (a write the disk failed once), never for a disk that
// is full or read-only.
TEST(DataFolder, AConsentTheDiskCannotKeepSaysTryAgainOnlyWhereThatMayHelp) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  const auto in_namespace = [](const char* script) {
    return [script](const fs::path& home) {
      return std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                                      "-c", script, home.string()};
    };
  };
  const struct {
    const char* name;
    std::function<std::vector<std::string>(const fs::path& home)> wrapper;
    std::function<void(pid_t, const fs::path& home)> after_prepare;
    const char* why;  // the cause the DJ reads
    bool try_again;
  } rows[] = {
      {"~/.local/share filled to its last block",
       in_namespace("mount -t tmpfs -o size=4m,mode=0755,uid=4242,gid=4242 zelto-full \"$0/.local/share\" && exec \"$@\""),
       [](pid_t pid, const fs::path& home) { fill(seen(pid, home / ".local/share/filler")); },
       "no queda espacio en el disco", false},
      {"~/.local/share made read-only",
       in_namespace("mount --bind \"$0/.local/share\" \"$0/.local/share\" && exec \"$@\""),
       [](pid_t pid, const fs::path& home) { remount_read_only(pid, home / ".local/share"); },
       "el disco es de solo lectura", false},
#ifdef ZELTO_TEST_FAULT_SHIM
      {"a disk that failed the write once",
       [](const fs::path&) {
         return std::vector<std::string>{"/usr/bin/env", "LD_PRELOAD=" + std::string(ZELTO_TEST_FAULT_SHIM),
                                         "ASAN_OPTIONS=verify_asan_link_order=0", "ZELTO_TEST_FAULT_ERRNO=5",
                                         "ZELTO_TEST_FAULT_AT_CALL=rename 1 */consent.json"};
       },
       [](pid_t, const fs::path&) {}, "el disco dio un error de lectura o escritura", true},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scratch_dir::ScratchDir tmp;
    const fs::path home = dj_home(tmp.path());
    Dispatch program(home, tmp.path() / "program.log", kDj, row.wrapper(home));
    const Analysis a = analyse(program, home, [&] { row.after_prepare(program.pid(), home); });
    const std::string log = program.end();
    ASSERT_FALSE(a.summary.empty()) << a.refusal << "\n" << log;
    const fs::path consent =
        home / kData / "analysis-sessions" / a.summary["session_id"].get<std::string>() / "consent.json";
    EXPECT_EQ(a.refusal, "Zelto Key no pudo guardar «" + consent.string() + "», un archivo de su sesión de análisis: " +
                             row.why + "." + (row.try_again ? " Prueba de nuevo." : ""))
        << a.done.dump() << "\n" << log;
  }
}

}  // namespace data_folder_test
