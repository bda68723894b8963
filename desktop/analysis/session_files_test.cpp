// The real program's analysis sessions, run as the DJ (not the superuser),
// beside what it did not make there: the sweep before a preparation passes
// by what is not a session the program left (another user's folder, one
// holding a disk), a leftover it cannot remove (on a disk mounted
// read-only) is said once on its error output with why, and none of them
// stops an analysis; whatever is at the name of a session's own
// file (a link, a pipe) is never followed nor waited on: refused with the
// file and its cause, or made anew by the program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/subprocess.hpp"
#include "shell/dispatch_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using dispatch_test::Dispatch;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 4242;

// The DJ's home with one short track in ~/Music, all of it the DJ's.
fs::path dj_home(const fs::path& tmp, uid_t dj) {
  fs::permissions(tmp, fs::perms(0755));  // the DJ passes through; only the system changes it
  const fs::path home = tmp / "home";
  fs::create_directories(home / "Music");
  audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                     audio_fixtures::pulse_and_minor_chord(120.0, 0, 12.0)),
                          home / "Music", "Tema.mp3");
  fs::create_directories(home / ".local/share/com.dorvik.zeltokey/analysis-sessions");
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_EQ(::lchown(it->path().c_str(), dj, dj), 0) << it->path();
  }
  EXPECT_EQ(::chown(home.c_str(), dj, dj), 0);
  fs::permissions(home, fs::perms(0700));
  return home;
}

fs::path sessions_of(const fs::path& home) { return home / ".local/share/com.dorvik.zeltokey/analysis-sessions"; }

Json prepare(Dispatch& program, const fs::path& home) {
  return program.call("prepare_analysis", {{"folder", (home / "Music").string()}});
}

// Executes the prepared session of `prepared` (a reply of prepare_analysis)
// with every audio fill consented to; its reply, or "<no reply>" after the
// limit.
Json execute(Dispatch& program, const Json& prepared) {
  const Json summary = Json::parse(prepared["ok"].get<std::string>());
  const Json consent = {{"schema", "zelto.analysis-consent@1"},
                        {"session_id", summary["session_id"]},
                        {"connector_fallbacks", Json::object()},
                        {"audio_fill", {{"bpm", true}, {"key", true}, {"energy", true}}}};
  return program.call("execute_prepared_analysis", {{"sessionId", summary["session_id"]}, {"consent", consent}},
                      std::chrono::seconds(120));
}

// Sets a folder's change time to two days ago: a session of an earlier run.
void age(const fs::path& folder) {
  const timespec two_days_ago[2] = {{std::time(nullptr) - 2 * 86400, 0}, {std::time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), two_days_ago, AT_SYMLINK_NOFOLLOW), 0) << folder;
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// In the closed sessions folder, each two days old: another user's folder
// at a session's name (an earlier build kept it when it narrowed a folder
// it found open), one of the DJ's holding a disk, a session left on a disk
// mounted read-only, and one the sweep can remove. Two analyses succeed;
// the removable one is gone; the sweep passes by the first two without a
// word and says once, with the path and why, that it left the third; each
// is left as it is.
TEST(AnalysisSessions, StaleSessionsTheSweepCannotRemoveNeverStopAnAnalysis) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ and as another user";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  scratch_dir::ScratchDir tmp;
  const fs::path home = dj_home(tmp.path(), kNobody);
  const fs::path sessions = sessions_of(home);
  const fs::path theirs = sessions / std::string(32, 'a');
  const fs::path with_disk = sessions / std::string(32, 'b');
  const fs::path removable = sessions / std::string(32, 'c');
  const fs::path read_only = sessions / std::string(32, 'd');
  fs::create_directories(theirs);
  std::ofstream(theirs / "request.json") << "theirs";
  for (const fs::path& p : {theirs / "request.json", theirs}) { ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0); }
  fs::permissions(theirs, fs::perms(0700));
  fs::create_directories(with_disk / "disk");
  for (const fs::path& p : {removable, read_only}) {
    fs::create_directories(p);
    std::ofstream(p / "request.json") << "{}";
    fs::permissions(p, fs::perms(0700));
  }
  for (const fs::path& p : {with_disk, with_disk / "disk", removable, removable / "request.json", read_only,
                            read_only / "request.json"}) {
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(with_disk, fs::perms(0700));
  for (const fs::path& p : {theirs, with_disk, removable, read_only}) age(p);

  // The disks are mounted for the program alone, in a mount namespace of its own.
  const std::vector<std::string> mounted{
      "/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
      "mount -t tmpfs -o ro,mode=0700,uid=65534,gid=65534 zelto-test-disk \"$0\" && "
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
      (with_disk / "disk").string(), read_only.string()};
  Dispatch program(home, tmp.path() / "program.log", kNobody, mounted);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Json prepared = prepare(program, home);
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump() << gui_harness::read_text(tmp.path() / "program.log");
    const Json done = execute(program, prepared);
    ASSERT_TRUE(done.contains("ok")) << done.dump() << gui_harness::read_text(tmp.path() / "program.log");
    EXPECT_EQ(Json::parse(done["ok"].get<std::string>())["analyzed"], 1) << done.dump();
  }
  // What the sweeps said (the exit's removal of the sessions folder says
  // what it leaves of its own after this).
  const std::string swept = gui_harness::read_text(tmp.path() / "program.log");
  const std::string err = program.end();
  EXPECT_FALSE(fs::exists(removable));
  const std::string left = "private files: cannot remove " + read_only.string() + ": Read-only file system; left in place\n";
  EXPECT_EQ(count(swept, left), 1u) << swept;
  EXPECT_EQ(count(err, left), 1u) << err;
  for (const fs::path& p : {theirs, with_disk})
    EXPECT_EQ(count(swept, "cannot remove " + p.string()), 0u) << swept;  // not the program's to speak of
  EXPECT_EQ(gui_harness::read_text(theirs / "request.json"), "theirs");
  EXPECT_EQ(gui_harness::read_text(read_only / "request.json"), "{}");
  EXPECT_TRUE(fs::is_directory(with_disk / "disk"));
  struct stat st {};
  ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
}

// After a preparation, a link or a pipe at the name of each file a session
// holds, then its execution, under a deadline. The files the program reads
// (the request) or hands the engine to read (the manifest) are refused at
// once, with the file and its cause, even where the link leads to the very
// content; the files it writes (the consent) it makes anew, never writing
// through what is at the name; the manifest's partial name it does not
// read. No file a link leads to changes, and the session folder goes.
TEST(AnalysisSessions, WhatIsAtTheNameOfASessionFileIsNeverFollowedNorWaitedOn) {
  const std::optional<uid_t> dj = ::geteuid() == 0 ? std::optional<uid_t>(kNobody) : std::nullopt;
  scratch_dir::ScratchDir tmp;
  const fs::path home = dj_home(tmp.path(), dj.value_or(::geteuid()));
  const fs::path elsewhere = home / "Documents";
  fs::create_directories(elsewhere);
  if (dj) { ASSERT_EQ(::chown(elsewhere.c_str(), *dj, *dj), 0); }
  enum class Kind { link, pipe };
  const struct {
    const char* file;
    Kind kind;
    const char* refused;  // the cause, or nothing when the execution succeeds
  } rows[] = {
      {"request.json", Kind::link, "es un enlace"},
      {"request.json", Kind::pipe, "no es un archivo normal"},
      {"prepared.json", Kind::link, "es un enlace"},
      {"prepared.json", Kind::pipe, "no es un archivo normal"},
      {"consent.json", Kind::link, nullptr},
      {"consent.json", Kind::pipe, nullptr},
      {"prepared.json.partial", Kind::link, nullptr},
      {"prepared.json.partial", Kind::pipe, nullptr},
  };
  Dispatch program(home, tmp.path() / "program.log", dj);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file) + (row.kind == Kind::link ? " as a link" : " as a pipe"));
    const Json prepared = prepare(program, home);
    ASSERT_TRUE(prepared.contains("ok")) << prepared.dump() << gui_harness::read_text(tmp.path() / "program.log");
    const std::string id = Json::parse(prepared["ok"].get<std::string>())["session_id"];
    const fs::path at = sessions_of(home) / id / row.file;
    // A link leads to the DJ's copy of what is there (or to a file of the DJ's).
    const fs::path target = elsewhere / row.file;
    if (fs::exists(at)) {
      fs::copy_file(at, target, fs::copy_options::overwrite_existing);
    } else {
      std::ofstream(target) << "the DJ's";
    }
    if (dj) { ASSERT_EQ(::chown(target.c_str(), *dj, *dj), 0); }
    const std::string before = digest::sha256_file(target);
    fs::remove(at);
    if (row.kind == Kind::link) {
      fs::create_symlink(target, at);
      if (dj) { ASSERT_EQ(::lchown(at.c_str(), *dj, *dj), 0); }
    } else {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
      if (dj) { ASSERT_EQ(::chown(at.c_str(), *dj, *dj), 0); }
    }
    const Json done = execute(program, prepared);
    if (row.refused) {
      EXPECT_EQ(done.value("err", ""), "Zelto Key no usó «" + at.string() + "», un archivo de su sesión de análisis: " +
                                           row.refused + ". Vuelve a analizar la carpeta.")
          << done.dump();
    } else {
      ASSERT_TRUE(done.contains("ok")) << done.dump() << gui_harness::read_text(tmp.path() / "program.log");
      EXPECT_EQ(Json::parse(done["ok"].get<std::string>())["analyzed"], 1) << done.dump() << gui_harness::read_text(tmp.path() / "program.log");
    }
    EXPECT_EQ(digest::sha256_file(target), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(sessions_of(home) / id)));
  }
}

}  // namespace
