// The real program's own files beside another user of the machine: links
// that user left in a folder of theirs inside the data folder, or a data
// folder that leads into a folder of theirs, never make an analysis write a
// file of the DJ's or of theirs; an analysis leaves nothing outside the
// program's folders (the inference runtime's own files included); and a
// runtime folder that user keeps swapping for links to folders of theirs
// never makes a launch change a file of the DJ's or hand its arguments to
// that user's listener.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/digest.hpp"
#include "core/subprocess.hpp"
#include "shell/dispatch_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "shell/instance_socket_test_support.hpp"
#include "shell/own_entries.hpp"
#include "shell/single_instance.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"

namespace own_files_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
const char* const kIdentifier = "com.dorvik.zeltokey";

// Two short tracks with a beat and a chord, so that the analysis measures
// tempo, key (through the inference runtime) and energy.
void make_music(const fs::path& music) {
  fs::create_directories(music);
  for (const auto& [bpm, semitones] : {std::pair{120.0, 0}, std::pair{124.0, 5}})
    audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                       audio_fixtures::pulse_and_minor_chord(bpm, semitones, 12.0)),
                            music, "Tema " + std::to_string(static_cast<int>(bpm)) + ".mp3");
}

using dispatch_test::Dispatch;

// A whole analysis of `music` as the front end runs it: prepared, every
// audio fill consented to, executed. The execution's reply.
Json analyse(Dispatch& program, const fs::path& music) {
  const Json prepared = program.call("prepare_analysis", {{"folder", music.string()}});
  if (!prepared.contains("ok")) return prepared;
  const Json summary = Json::parse(prepared["ok"].get<std::string>());
  const Json consent = {{"schema", "zelto.analysis-consent@1"},
                        {"session_id", summary["session_id"]},
                        {"connector_fallbacks", Json::object()},
                        {"audio_fill", {{"bpm", true}, {"key", true}, {"energy", true}}}};
  return program.call("execute_prepared_analysis", {{"sessionId", summary["session_id"]}, {"consent", consent}});
}

// Every entry under `root` (the folders in `skip` left out) with what tells
// a change: its type, mode and owner, and a file's content digest or a
// link's target.
std::map<std::string, std::string> tree(const fs::path& root, const std::vector<fs::path>& skip = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) what += " " + digest::sha256_file(p);
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(p).string();
    out[fs::relative(p, root).string()] = what;
  }
  return out;
}

// What differs between two trees, one line an entry.
std::string changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
  std::string out;
  for (const auto& [name, what] : after)
    if (auto b = before.find(name); b == before.end() || b->second != what) out += "changed or new: " + name + "\n";
  for (const auto& [name, what] : before)
    if (!after.count(name)) out += "gone: " + name + "\n";
  return out;
}

// A fresh home: the analysis writes its data folder and nothing else. The
// folders above the data folder may be made for it; nothing else appears,
// such as the inference runtime's device id and database under the cache
// folder.
TEST(OwnFiles, AnAnalysisLeavesNothingOutsideTheProgramsFolders) {
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  make_music(home / "Music");
  fs::create_directories(home / "Documents");
  std::ofstream(home / "Documents" / "notes.txt") << "the DJ's";
  const fs::path data = home / ".local/share" / kIdentifier;
  const std::vector<fs::path> own{data, home / ".cache" / kIdentifier};
  const auto before = tree(home, own);
  Dispatch program(home, tmp.path() / "program.log");
  const Json done = analyse(program, home / "Music");
  const std::string err = program.end();
  ASSERT_TRUE(done.contains("ok")) << done.dump() << err;
  EXPECT_EQ(Json::parse(done["ok"].get<std::string>())["analyzed"], 2) << done.dump();
  auto after = tree(home, own);
  for (const char* made_for_it : {".local", ".local/share", ".cache"}) {
    if (!before.count(made_for_it) && after.count(made_for_it) && fs::is_directory(home / made_for_it))
      after.erase(made_for_it);
  }
  EXPECT_EQ(changes(before, after), "");
  EXPECT_TRUE(fs::exists(data / "analysis_cache.db"));
  // All it made there goes by the program's own names, which the start narrows.
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_TRUE(own_entries::in_data_folder(e.path().filename().string())) << e.path();
}

// The DJ keeps the data folder on another disk of theirs through a link of
// their own, and an older version left that folder and its files open to
// everyone: the start narrows them as it does the same folder without a
// link (the files kept), and the analysis works. What the DJ asks to have
// written into the program's own folders (a set, the results table, a
// diagnostics file) is refused before anything is written, by the link's
// path and by the real one; a folder of the DJ's still takes the set.
TEST(OwnFiles, TheDjsLinkedDataFolderIsNarrowedAndNoExportGoesIntoIt) {
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path link = home / ".local/share" / kIdentifier;
  const fs::path real = tmp.path() / "other-disk" / "zelto-data";
  make_music(home / "Music");
  fs::create_directories(real / "diagnostics");
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(real, link);
  const std::map<std::string, std::string> kept{{"support-errors.json", "[]"},
                                                {"connector-policy.json", "{}"},
                                                {"diagnostics/zelto-key-diagnostics.jsonl", ""}};
  for (const auto& [name, text] : kept) {
    std::ofstream(real / name) << text;
    fs::permissions(real / name, fs::perms(0666));
  }
  for (const fs::path& p : {real, real / "diagnostics"}) fs::permissions(p, fs::perms::all);

  Dispatch program(home, tmp.path() / "program.log");
  const Json done = analyse(program, home / "Music");
  ASSERT_TRUE(done.contains("ok")) << done.dump() << gui_harness::read_text(tmp.path() / "program.log");
  EXPECT_EQ(Json::parse(done["ok"].get<std::string>())["analyzed"], 2) << done.dump();
  for (auto it = fs::recursive_directory_iterator(real); it != fs::recursive_directory_iterator(); ++it) {
    const auto st = fs::symlink_status(it->path());
    if (fs::is_directory(st)) { EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms(0700)) << it->path(); }
    if (fs::is_regular_file(st)) { EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms(0600)) << it->path(); }
  }
  EXPECT_EQ(fs::symlink_status(real).permissions() & fs::perms::all, fs::perms(0700));
  for (const auto& [name, text] : kept) EXPECT_TRUE(fs::exists(real / name)) << name;

  const std::string set =
      Json{{"ordered", Json::array({{{"path", (home / "Music" / "Tema 120.mp3").string()}, {"title", "Tema"},
                                     {"bpm", 120}, {"camelot", "8A"}, {"energy", 5}}})}}
          .dump();
  const auto before = tree(real);
  for (const fs::path& into : {link, link / "analysis-sessions", real, real / "waveforms" / "nueva"}) {
    SCOPED_TRACE(into.string());
    const auto refused = [&](const Json& reply) {
      EXPECT_NE(reply.value("err", "").find("está dentro de una carpeta propia de Zelto Key"), std::string::npos)
          << reply.dump();
    };
    refused(program.call("export_set", {{"tracksJson", set}, {"format", "m3u8"}, {"name", "Noche"}, {"folder", into.string()}}));
    refused(program.call("export_analysis_results", {{"folder", into.string()}, {"name", "Noche"}, {"csv", "a;b\n"}}));
    refused(program.call("export_diagnostics", {{"targetFolder", into.string()}}));
  }
  // Only the program's own bookkeeping of those refusals changed there.
  std::string changed = changes(before, tree(real));
  for (const char* own : {"changed or new: diagnostics/recent-jobs.json\n", "changed or new: diagnostics/zelto-key-diagnostics.jsonl\n",
                          "changed or new: analysis-sessions\n"})
    if (const auto at = changed.find(own); at != std::string::npos) changed.erase(at, std::string(own).size());
  EXPECT_EQ(changed, "");
  fs::create_directories(home / "Sets");
  const Json exported =
      program.call("export_set", {{"tracksJson", set}, {"format", "m3u8"}, {"name", "Noche"}, {"folder", (home / "Sets").string()}});
  ASSERT_TRUE(exported.contains("ok")) << exported.dump();
  EXPECT_TRUE(fs::exists(home / "Sets" / "Noche.m3u8")) << exported.dump();
}

// A folder of another user's that they may write (as they may links of
// theirs into it), holding `links` of theirs: name to target.
void their_folder(const fs::path& dir, const std::map<std::string, fs::path>& links) {
  fs::create_directories(dir);
  for (const auto& [name, target] : links) {
    fs::create_directories((dir / name).parent_path());
    fs::create_symlink(target, dir / name);
    ASSERT_EQ(::lchown((dir / name).c_str(), kNobody, kNobody), 0);
  }
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    if (fs::is_directory(fs::symlink_status(it->path()))) {
      ASSERT_EQ(::chown(it->path().c_str(), kNobody, kNobody), 0);
      fs::permissions(it->path(), fs::perms::all);
    }
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  fs::permissions(dir, fs::perms::all);
}

// Another user left links in a folder of theirs inside the data folder (the
// "diagnostics" folder), or the data folder itself is a link to a folder of
// theirs holding such links; they point at files of the DJ's and of theirs.
// An analysis changes none of those files and writes nothing into that
// user's folder; the program says why on its error output. A folder of
// theirs at the name of the diagnostics folder is set aside and the program
// makes its own.
TEST(OwnFiles, LinksAnotherUserLeftNeverSteerTheProgramsFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as another user";
  for (const bool data_is_a_link : {false, true}) {
    SCOPED_TRACE(data_is_a_link ? "the data folder is a link to theirs" : "a folder of theirs in the data folder");
    scratch_dir::ScratchDir tmp;
    const fs::path home = tmp.path() / "home";
    const fs::path data = home / ".local/share" / kIdentifier;
    make_music(home / "Music");
    const fs::path djs = home / "Documents";
    fs::create_directories(djs);
    const std::vector<std::string> dj_files{"set.txt", "notes.txt", "library.db", "key.bin"};
    for (const auto& f : dj_files) {
      std::ofstream(djs / f) << "the DJ's " << f;
      fs::permissions(djs / f, fs::perms(0644));
    }
    const fs::path theirs = tmp.path() / "theirs";
    fs::create_directories(theirs / "inbox");
    std::ofstream(theirs / "inbox" / "read-by-them.jsonl") << "theirs\n";
    ASSERT_EQ(::chown((theirs / "inbox" / "read-by-them.jsonl").c_str(), kNobody, kNobody), 0);
    const std::map<std::string, fs::path> diagnostics_links{
        {"diagnostics/recent-jobs.json.tmp", djs / "set.txt"},
        {"diagnostics/zelto-key-diagnostics.jsonl", djs / "notes.txt"},
        {"diagnostics/recent-jobs.json", theirs / "inbox" / "read-by-them.jsonl"}};
    const fs::path planted = data_is_a_link ? theirs / "data" : data / "diagnostics";
    if (data_is_a_link) {
      auto links = diagnostics_links;
      links["analysis_cache.db"] = djs / "library.db";
      links["device_key.bin"] = djs / "key.bin";
      links["support-errors.json"] = theirs / "inbox" / "read-by-them.jsonl";
      their_folder(planted, links);
      fs::create_directories(data.parent_path());
      fs::create_directory_symlink(planted, data);
    } else {
      fs::create_directories(data);
      std::map<std::string, fs::path> links;
      for (const auto& [name, target] : diagnostics_links) links[fs::path(name).filename().string()] = target;
      their_folder(planted, links);
    }
    their_folder(theirs / "inbox", {});
    const auto djs_before = tree(djs);
    const auto theirs_before = tree(theirs);

    Dispatch program(home, tmp.path() / "program.log");
    const Json done = analyse(program, home / "Music");
    const Json reported = program.call("write_diagnostic_event", {{"category", "updates"}, {"event", "update_check_started"}});
    const std::string err = program.end();
    EXPECT_EQ(changes(djs_before, tree(djs)), "") << err;
    EXPECT_EQ(changes(theirs_before, tree(theirs)), "") << err;
    if (data_is_a_link) {
      EXPECT_NE(err.find("belongs to another user"), std::string::npos) << err;
      EXPECT_NE(err.find("(reached through the link " + data.string() + ")"), std::string::npos) << err;
      // The analysis runs without the data folder, and the DJ is told which
      // folder cannot keep its results and why.
      ASSERT_TRUE(done.contains("ok")) << done.dump() << err;
      const Json record = Json::parse(done["ok"].get<std::string>());
      EXPECT_EQ(record["analyzed"], 2) << done.dump();
      EXPECT_NE(record.value("cache_notice", "").find("«" + planted.string() + "» es de otro usuario de este equipo"),
                std::string::npos)
          << done.dump();
    } else {
      ASSERT_TRUE(done.contains("ok")) << done.dump() << err;
      EXPECT_EQ(Json::parse(done["ok"].get<std::string>())["analyzed"], 2) << done.dump();
      // Their folder is set aside as it is, and the program makes its own.
      EXPECT_NE(err.find(planted.string() + ": another user's entry at one of the program's names: set aside as "),
                std::string::npos) << err;
      EXPECT_TRUE(reported.contains("ok")) << reported.dump();
      struct stat made {};
      ASSERT_EQ(::lstat(planted.c_str(), &made), 0);
      EXPECT_TRUE(S_ISDIR(made.st_mode));
      EXPECT_EQ(made.st_uid, ::geteuid());
    }
  }
}

// An older build left the data folder open to everyone (made under a
// file-creation mask of 0), and another user gave entries of their own the
// program's names there (a table): their files at the names of the
// program's files (their own SQLite database at the analysis cache's, a key
// of theirs at the device key's), their folders at the names of its
// folders, and each the other way round. The DJ (not the superuser)
// analyses a folder and makes a telemetry choice. The DJ's analysis goes
// into a new database of the DJ's, the choice into a new key and record of
// the DJ's, and every entry of theirs is kept, set aside under a name of its
// own, unchanged and never read (its access time tells).
TEST(OwnFiles, WhatAnotherUserLeftAtTheProgramsNamesInAnOpenDataFolderIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ and as another user";
  constexpr uid_t kOther = 4242;
  const std::vector<std::string> file_names{"analysis_cache.db", "analysis_cache.db-wal", "analysis_cache.db-journal",
                                            "danceability_cache.db", "telemetry.enc", "device_key.bin",
                                            "mcp-bridge.json", "connector-policy.json", "support-errors.json"};
  const std::vector<std::string> folder_names{"analysis-sessions", "connector-patches", "diagnostics", "waveforms",
                                              "playback-cache", "webview"};
  enum class Theirs { nothing, file, folder };
  const struct {
    const char* name;
    Theirs at_file_names, at_folder_names;
  } rows[] = {
      {"their files at the names of the program's files", Theirs::file, Theirs::nothing},
      {"their folders at the names of the program's folders", Theirs::nothing, Theirs::folder},
      {"their folders at the names of files, their files at the names of folders", Theirs::folder, Theirs::file},
  };
  // Whether reading a file here shows in its access time (not on a file
  // system mounted without access times).
  const auto read_shows = [](const fs::path& probe) {
    std::ofstream(probe) << "probe";
    const timespec old[2] = {{std::time(nullptr) - 2 * 86400, 0}, {0, UTIME_OMIT}};
    ::utimensat(AT_FDCWD, probe.c_str(), old, 0);
    (void)private_files::read_file(probe);
    struct stat st {};
    return ::stat(probe.c_str(), &st) == 0 && st.st_atim.tv_sec > old[0].tv_sec;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    scratch_dir::ScratchDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path home = tmp.path() / "home";
    const fs::path data = home / ".local/share" / kIdentifier;
    make_music(home / "Music");
    fs::create_directories(data);
    for (const fs::path& p : {tmp.path() / "home", home / ".local", home / ".local/share", data})
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    for (const auto& e : fs::recursive_directory_iterator(home / "Music"))
      ASSERT_EQ(::chown(e.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown((home / "Music").c_str(), kNobody, kNobody), 0);
    fs::permissions(data, fs::perms::all);
    // Theirs, by name: the file they may read back (the one inside a folder).
    std::map<std::string, fs::path> theirs;
    const auto put = [&](const std::string& name, Theirs kind) {
      const fs::path at = data / name;
      const fs::path file = kind == Theirs::folder ? at / "theirs.txt" : at;
      if (kind == Theirs::folder) fs::create_directory(at);
      if (kind == Theirs::file && name == "analysis_cache.db") {
        // Their own database, made as they would make it (the program's
        // connections take only a folder of the program's user).
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(at.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE notes (x); INSERT INTO notes VALUES ('theirs')", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
      } else {
        std::ofstream(file) << (name == "device_key.bin" ? std::string(32, 'k') : "their " + name);
      }
      fs::permissions(file, fs::perms(0666));
      ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
      if (kind == Theirs::folder) {
        fs::permissions(at, fs::perms::all);
        ASSERT_EQ(::chown(at.c_str(), kOther, kOther), 0);
      }
      theirs[name] = file;
    };
    if (row.at_file_names != Theirs::nothing)
      for (const auto& name : file_names) put(name, row.at_file_names);
    if (row.at_folder_names != Theirs::nothing)
      for (const auto& name : folder_names) put(name, row.at_folder_names);
    std::map<std::string, std::string> digests;
    for (const auto& [name, file] : theirs) digests[name] = digest::sha256_file(file);
    const bool atime = read_shows(tmp.path() / "probe");
    const timespec long_ago[2] = {{std::time(nullptr) - 2 * 86400, 0}, {0, UTIME_OMIT}};
    for (const auto& [name, file] : theirs) ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), long_ago, 0), 0);

    Dispatch program(home, tmp.path() / "program.log", kNobody);
    const Json done = analyse(program, home / "Music");
    const Json chosen = program.call("set_telemetry_consent", {{"enabled", true}});
    const Json asked = program.call("get_telemetry_consent", Json::object());
    const std::string err = program.end();
    EXPECT_TRUE(done.contains("ok") && Json::parse(done["ok"].get<std::string>())["analyzed"] == 2)
        << done.dump() << err;
    EXPECT_TRUE(chosen.contains("ok")) << chosen.dump() << err;
    EXPECT_EQ(asked, (Json{{"ok", true}})) << err;

    // The DJ's own files, new, at the program's names.
    for (const char* mine : {"analysis_cache.db", "device_key.bin", "telemetry.enc"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((data / mine).c_str(), &st), 0) << mine;
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == kNobody && st.st_nlink == 1 && (st.st_mode & 07777) == 0600)
          << mine << " " << st.st_mode << " " << st.st_uid;
    }
    std::string analysed = private_files::read_file(data / "analysis_cache.db").value_or("");
    analysed += private_files::read_file(data / "analysis_cache.db-wal").value_or("");
    EXPECT_NE(analysed.find("Tema 120.mp3"), std::string::npos);
    // Theirs, each set aside as it was.
    for (const auto& [name, file] : theirs) {
      SCOPED_TRACE(name);
      struct stat at {};
      if (::lstat((data / name).c_str(), &at) == 0) {
        EXPECT_EQ(at.st_uid, kNobody);
      }
      std::vector<fs::path> aside;
      for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().rfind("." + name + ".found-open-", 0) == 0) aside.push_back(e.path());
      ASSERT_EQ(aside.size(), 1u) << err;
      const fs::path kept = file == data / name ? aside[0] : aside[0] / file.filename();
      struct stat st {};
      ASSERT_EQ(::lstat(kept.c_str(), &st), 0) << kept;
      EXPECT_EQ(st.st_uid, kOther);
      EXPECT_EQ(st.st_mode & 07777, 0666u);
      if (atime) {
        EXPECT_EQ(st.st_atim.tv_sec, long_ago[0].tv_sec) << "read";
      }
      EXPECT_EQ(digest::sha256_file(kept), digests[name]);
      EXPECT_NE(err.find((data / name).string() + ": found in a folder open to other users: set aside as "),
                std::string::npos)
          << err;
    }
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms(0700));
  }
}

using single_instance::abstract_address;
using single_instance::Address;
using single_instance::path_address;

using instance_socket_test::become_nobody;
using instance_socket_test::listen_as_nobody;
using instance_socket_test::TheirProcess;

int unix_listener(const Address& a) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) return -1;
  return fd;
}

// With no system runtime folder, the program's runtime folder lies under
// its cache folder, which an older build (or a file-creation mask of 0)
// left open to everyone. Another user exchanges "run" again and again with
// links of theirs: to a folder where their process holds "instance.lock"
// and listens on "instance.sock", and to a folder whose "instance.sock" and
// "instance.lock" are links to files of the DJ's; that user also listens
// in the abstract namespace under the names of the DJ's instance. The
// folder is opened to everyone again before each of 50 launches (no
// display, so a launch that becomes the instance ends at the window). No
// file of the DJ's changes, that user's listeners are never sent a byte,
// and every launch becomes the instance in the DJ's own folder: the cache
// folder is narrowed first, and a link of theirs found at "run" is moved
// aside.
TEST(OwnFiles, ARuntimeFolderSwappedByAnotherUserNeverSteersTheSingleInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as another user";
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path parent = home / ".cache" / kIdentifier;
  const fs::path run = parent / "run";
  fs::create_directories(run);
  fs::permissions(run, fs::perms(0700));
  fs::permissions(parent, fs::perms::all);
  const fs::path djs = home / "Documents";
  fs::create_directories(djs);
  for (const char* f : {"a.txt", "b.txt"}) {
    std::ofstream(djs / f) << "the DJ's " << f;
    fs::permissions(djs / f, fs::perms(0644));
  }
  const fs::path listening = tmp.path() / "their-listener";
  const fs::path pointing = tmp.path() / "their-links";
  fs::create_directories(listening);
  std::ofstream(listening / "instance.lock") << "";
  their_folder(pointing, {{"instance.sock", djs / "a.txt"}, {"instance.lock", djs / "b.txt"}});
  for (const auto& [name, to] : {std::pair{"run-x", listening}, std::pair{"run-y", pointing}}) {
    fs::create_directory_symlink(to, parent / name);
    ASSERT_EQ(::lchown((parent / name).c_str(), kNobody, kNobody), 0);
  }
  // Their listener: the lock held, the socket in their folder and names of
  // the DJ's instance in the abstract namespace.
  const int held = ::open((listening / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto file_address = path_address((listening / "instance.sock").string());
  ASSERT_TRUE(file_address.has_value());
  const int in_folder = unix_listener(*file_address);
  ASSERT_GE(in_folder, 0);
  for (const fs::path& p : {listening, listening / "instance.lock", listening / "instance.sock"})
    ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0);
  fs::permissions(listening, fs::perms::all);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string names = single_instance::abstract_name(run);
  std::optional<TheirProcess> listener;
  listener.emplace([&] { listen_as_nobody({in_folder}, {names, names + "/theirs"}, true, report[1]); });
  ::close(in_folder);
  ::close(held);
  ::close(report[1]);
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent_fd, 0);
  std::optional<TheirProcess> swapper;
  swapper.emplace([&] {
    if (!become_nobody()) ::_exit(3);
    for (;;) {
      ::renameat2(parent_fd, "run", parent_fd, "run-x", RENAME_EXCHANGE);
      ::renameat2(parent_fd, "run", parent_fd, "run-y", RENAME_EXCHANGE);
    }
  });
  const auto djs_before = tree(djs);
  subprocess::Options o;
  o.timeout = 60s;
  o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
  int first = 0, refused = 0;
  for (int start = 0; start < 50; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    ASSERT_EQ(::fchmod(parent_fd, 0777), 0);
    const auto r = subprocess::run({ZELTO_KEY_PROGRAM}, o);
    if (r.exit_code == 101 && r.err.find("cannot open the display") != std::string::npos) {
      ++first;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_NE(r.err.find("single instance: "), std::string::npos) << r.err;
      ++refused;
    }
    ASSERT_EQ(changes(djs_before, tree(djs)), "") << r.err;
    char byte;
    ASSERT_LT(::read(report[0], &byte, 1), 1) << "a launch spoke to the other user's listener: " << r.err;
  }
  EXPECT_TRUE(listener->running() && swapper->running()) << "the other user's processes could not run";
  swapper.reset();
  listener.reset();
  ::close(parent_fd);
  ::close(report[0]);
  EXPECT_EQ(first, 50);
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace own_files_test
