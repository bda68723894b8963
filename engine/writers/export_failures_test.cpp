// The real engine exporting onto a full or read-only disk, in every format
// and through both library writers: the answer carries its code, names the
// file or library the DJ asked for (never a hidden temporary name) in
// Spanish, and the folders hold what they held before. The disk is made full
// or read-only by a small library preloaded into the engine
// (stop_fixture/fault_shim.cpp), which fails the writes under one folder, or
// one step alone (a removal, a read).
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connectors/cipherdb.hpp"
#include "core/rollback_journal.hpp"
#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/djay_library_fixtures.hpp"
#include "testutil/killed_writer.hpp"
#include "testutil/playlist_readers.hpp"
#include "testutil/rekordbox_library_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace rfx = rekordbox_library_fixtures;
using audio_fixtures::TempDir;
using json = nlohmann::json;

// Every file below `root` (relative path -> bytes).
std::map<std::string, std::string> tree_bytes(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = djay_library_fixtures::file_bytes(e.path());
  }
  return out;
}

// The engine's export answer, with the disk under `faulty` failing with `err`
// (0: no fault; -1: a disk that holds neither links nor exclusive renames,
// as exFAT and FAT through FUSE); `argv`, when given, is the
// program that runs the engine (another user, a mount of its own); `env` is
// added to the engine's environment.
json run_export(const fs::path& home, const json& set, const std::string& format, const fs::path& folder,
                const fs::path& faulty, int err, const std::string& key = rfx::kTestPassphrase,
                std::vector<std::string> argv = {}, const std::vector<std::string>& env = {}) {
  const fs::path data = home.parent_path() / "set.json";
  std::ofstream(data) << set.dump();
  subprocess::Options o;
  o.timeout = std::chrono::seconds(120);
  o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "TMPDIR=" + home.string(),
                                   std::string(cipherdb::kKeyEnv) + "=" + key,
                                   std::string(cipherdb::kKdfIterationsEnv) + "=2",
                                   // A preloaded library comes before the sanitizer's runtime.
                                   "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (err != 0) {
    o.env->push_back(std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM);
    if (err < 0) o.env->push_back("ZELTO_TEST_FAULT_NO_EXCLUSIVE_RENAME=1");
    o.env->push_back(err < 0 ? std::string("ZELTO_TEST_FAULT_NO_LINKS=1") : "ZELTO_TEST_FAULT_ERRNO=" + std::to_string(err));
    o.env->push_back("ZELTO_TEST_FAULT_UNDER=" + faulty.string());
  }
  o.env->insert(o.env->end(), env.begin(), env.end());
  argv.insert(argv.end(), {ZELTO_CLI_PROGRAM, "export", "--data", data.string(), "--format", format, "--name", "Set",
                           "--folder", folder.string()});
  const auto r = subprocess::run(argv, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json::parse(r.out.empty() ? std::string("null") : r.out, nullptr, false);
}

json set_of(const std::vector<std::string>& paths) {
  json set = json::array();
  for (const auto& p : paths)
    set.push_back({{"path", p}, {"title", fs::path(p).stem().string()}, {"bpm", 124.0}, {"camelot", "8A"}, {"energy", 6}});
  return set;
}

// One DJ's home with a place for every format: an export folder, music
// files, VirtualDJ's and Serato's folders, a djay Pro library (with
// `djay_log`, in write-ahead-log mode, as djay Pro keeps it) and a
// rekordbox library.
struct Home {
  TempDir dir;
  fs::path home = dir.file("home");
  fs::path sets = home / "Sets";
  fs::path music = home / "Music/Techno";
  fs::path virtualdj = home / "Documents/VirtualDJ";
  fs::path serato = home / "Music/_Serato_";
  fs::path djay = home / "Music/djay/djay Media Library.djayMediaLibrary";
  fs::path rekordbox = home / "Library/Pioneer/rekordbox";
  fs::path djay_backups = home / "Music/djay/zelto-backups";
  fs::path rekordbox_backups = home / "Library/Pioneer/zelto-rekordbox-backups";
  std::vector<std::string> files;  // music on disk
  std::vector<std::string> known;  // music the libraries hold

  explicit Home(bool djay_log = false) {
    for (const auto& d : {sets, music, virtualdj, serato}) fs::create_directories(d);
    for (const char* name : {"a.mp3", "b.mp3"}) {
      audio_fixtures::write_file(music / name, "audio");
      files.push_back((music / name).string());
    }
    djay_library_fixtures::make_library(djay, 3, 1,
                                        djay_log ? djay_library_fixtures::Journal::wal : djay_library_fixtures::Journal::rollback);
    rfx::ScopedKey key;
    rfx::make_library(rekordbox, 3);
    for (int i = 1; i <= 2; ++i) known.push_back(djay_library_fixtures::track_path(i));
  }
};

TEST(ExportFailures, AFullOrReadOnlyDiskIsNamedWithItsCodeInEveryFormat) {
  struct Format {
    const char* format;
    fs::path Home::*faulty;  // the folder whose disk fails
    bool library_tracks;     // the set holds tracks the libraries know, else music files
    const char* named;       // what the answer names
    bool djay_log = false;   // djay Pro's library in write-ahead-log mode
  };
  const Format formats[] = {
      {"m3u8", &Home::sets, false, "\"Set.m3u8\""},
      {"rekordbox", &Home::sets, false, "\"Set.m3u8\""},
      {"virtualdj", &Home::virtualdj, false, "VirtualDJ/MyLists"},
      {"serato", &Home::serato, false, "_Serato_"},
      {"djay", &Home::serato, false, "\"Set.crate\""},
      {"djay-playlist", &Home::djay, true, "la lista en la biblioteca de djay Pro"},
      // Its first reading makes the log's index, which the disk refuses.
      {"djay-playlist", &Home::djay, true, "la lista en la biblioteca de djay Pro", true},
      {"rekordbox-playlist", &Home::rekordbox, true, "la lista en la biblioteca de Rekordbox"},
      // The library's disk takes the list, but the backups' disk refuses the backup.
      {"djay-playlist", &Home::djay_backups, true, "No se pudo hacer la copia de seguridad de la biblioteca de djay Pro: "},
      {"rekordbox-playlist", &Home::rekordbox_backups, true,
       "No se pudo hacer la copia de seguridad de la biblioteca de Rekordbox: "},
  };
  const struct {
    int err;
    const char* code;
    const char* why;
  } faults[] = {
      {ENOSPC, "disk_full", "no queda espacio en el disco"},
      {EROFS, "read_only", "en un disco de solo lectura"},
      {EACCES, "permission_denied", "no hay permiso para escribir"},
  };
  for (const auto& f : formats) {
    for (const auto& fault : faults) {
      Home h(f.djay_log);
      const fs::path faulty = h.*f.faulty;
      SCOPED_TRACE(std::string(f.format) + (f.djay_log ? " (log mode) " : " ") + fault.code + " " + faulty.string());
      const auto before = tree_bytes(h.home);
      const json answer = run_export(h.home, set_of(f.library_tracks ? h.known : h.files), f.format, h.sets, faulty,
                                     fault.err);
      ASSERT_TRUE(answer.is_object());
      EXPECT_FALSE(answer.contains("success")) << answer.dump();
      EXPECT_EQ(answer.value("code", ""), fault.code) << answer.dump();
      const std::string error = answer.value("error", "");
      EXPECT_NE(error.find(f.named), std::string::npos) << error;
      EXPECT_NE(error.find(fault.why), std::string::npos) << error;
      // The faulty folder (or one in it), or, where the refusal kept a backup
      // folder from being made, the one that was to hold it.
      fs::path named = faulty;
      while (!fs::exists(named)) named = named.parent_path();
      EXPECT_NE(error.find(named.string()), std::string::npos) << error;
      EXPECT_EQ(error.find(".zelto-"), std::string::npos) << error;
      EXPECT_EQ(error.find(std::strerror(fault.err)), std::string::npos) << error;
      // Nothing the DJ had changed, nothing new where the export failed: the
      // library writers' backups beside the library and the djay crate
      // export's lock file are all that is added.
      auto after = tree_bytes(h.home);
      std::erase_if(after, [&](const auto& e) {
        const fs::path p = e.first;
        // In write-ahead-log mode, the log's index and an empty log that
        // every reader of the library makes where there were none.
        const bool made_by_a_reader = !before.contains(e.first) && (e.first.ends_with("-shm") ||
                                                                     (e.first.ends_with("-wal") && e.second.empty()));
        return p.filename() == ".zelto-djay-order.lock" || e.first.find("zelto-backups/") != std::string::npos ||
               e.first.find("zelto-rekordbox-backups/") != std::string::npos || made_by_a_reader;
      });
      EXPECT_TRUE(after == before);
      // A backup refused by its disk leaves nothing a later pruning could count.
      if ((f.faulty == &Home::djay_backups || f.faulty == &Home::rekordbox_backups) && fs::exists(faulty)) {
        EXPECT_TRUE(fs::is_empty(faulty));
      }
    }
  }
}

// A djay crate export into a Serato folder it cannot write, on a read-only
// disk or owned by another user, names the crate the DJ asked for and that
// folder with the failure's code, never Serato's order file or a hidden
// name, and leaves the folder as it was. As root the disk is a read-only
// mount of the engine's own and the engine runs as another user; otherwise
// the fault library stands for the disk and the folder's mode for the owner.
TEST(ExportFailures, ADjayCrateExportIntoASeratoFolderItCannotWriteNamesTheCrate) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    const char* code;
    const char* why;
  } rows[] = {
      {"read-only disk", "read_only", "est\u00e1 en un disco de solo lectura"},
      {"folder of another user", "permission_denied", "no hay permiso para escribir en la carpeta"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Home h;
    // The lock file of an earlier export is there: opening it needs write access too.
    std::ofstream(h.serato / ".zelto-djay-order.lock").close();
    std::vector<std::string> runner;
    int fault = 0;
    const bool read_only = std::string_view(r.code) == "read_only";
    const std::vector<std::string> read_only_mount = {
        "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
        "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"", h.serato.string()};
    // Root in a container may be denied a mount namespace: the fault library stands in then.
    const auto may_mount = [&] {
      std::vector<std::string> probe = read_only_mount;
      probe.push_back("/bin/true");
      return subprocess::run(probe).exit_code == 0;
    };
    if (read_only && root && may_mount()) {
      runner = read_only_mount;
    } else if (read_only) {
      fault = EROFS;
    } else if (root) {
      // Everything but the Serato folder (root's, 0755) belongs to the engine's user.
      fs::permissions(h.dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
      for (const auto& e : fs::recursive_directory_iterator(h.home))
        if (e.path() != h.serato && e.path().parent_path() != h.serato) ::lchown(e.path().c_str(), 65534, 65534);
      ::lchown(h.home.c_str(), 65534, 65534);
      runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    } else {
      ::chmod(h.serato.c_str(), 0555);
      ::chmod((h.serato / ".zelto-djay-order.lock").c_str(), 0444);
    }
    const auto names = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(h.serato)) out.push_back(e.path().string());
      return out;
    };
    const auto before = tree_bytes(h.home);
    const auto serato_before = names();
    const json answer = run_export(h.home, set_of(h.files), "djay", h.sets, h.serato, fault, rfx::kTestPassphrase, runner);
    ::chmod(h.serato.c_str(), 0755);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer, json({{"error", "No se pudo guardar \"Set.crate\": " +
                                          std::string(read_only ? "la carpeta \"" + h.serato.string() + "\" " + r.why
                                                                : std::string(r.why) + " \"" + h.serato.string() + "\"") +
                                          "."},
                            {"code", r.code}}));
    EXPECT_TRUE(tree_bytes(h.home) == before);
    EXPECT_EQ(names(), serato_before);
  }
}

// A write that the system refuses in one folder, while the folders below it
// stay writable: the export leaves no temporary file of its own there, and
// its answer names that folder, not one below it that was never made (the
// library writers' backup folder, which the refused folder was to hold).
TEST(ExportFailures, ARefusedWriteLeavesNoTemporaryFileAndNamesTheFolderThatRefused) {
  const struct {
    const char* what;
    const char* format;
    const char* faulty;  // below the home: the entries directly in it fail
    int err;
    bool library_tracks;
    const char* code;
    const char* error;  // "{}" stands for the faulty folder
  } rows[] = {
      {"the record of a djay crate being registered, on a full disk", "djay", "Music/_Serato_", ENOSPC, false,
       "disk_full", "No se pudo guardar \"Set.crate\": no queda espacio en el disco de la carpeta \"{}\"."},
      {"djay Pro's backups, in a folder without write permission", "djay-playlist", "Music/djay", EACCES, true,
       "permission_denied",
       "No se pudo hacer la copia de seguridad de la biblioteca de djay Pro: no hay permiso para escribir en la "
       "carpeta \"{}\"; no se modificó nada."},
      {"rekordbox's backups, on a read-only disk", "rekordbox-playlist", "Library/Pioneer", EROFS, true, "read_only",
       "No se pudo hacer la copia de seguridad de la biblioteca de Rekordbox: la carpeta \"{}\" está en un disco de "
       "solo lectura; no se modificó nada."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Home h;
    const fs::path faulty = h.home / r.faulty;
    const auto before = tree_bytes(h.home);
    const json answer = run_export(h.home, set_of(r.library_tracks ? h.known : h.files), r.format, h.sets, faulty,
                                   r.err, rfx::kTestPassphrase, {}, {"ZELTO_TEST_FAULT_DIRECT=1"});
    std::string error = r.error;
    error.replace(error.find("{}"), 2, faulty.string());
    EXPECT_EQ(answer, json({{"error", error}, {"code", r.code}}));
    // Nothing changed, nothing added but the djay crate export's lock file.
    auto after = tree_bytes(h.home);
    after.erase("Music/_Serato_/.zelto-djay-order.lock");
    EXPECT_TRUE(after == before);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(faulty)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".zelto-", 0) == 0 && name != ".zelto-djay-order.lock") left.push_back(e.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// A disk that holds neither links nor an exclusive rename (a FAT or exFAT
// stick through FUSE) takes the export: the file is published whole under
// its name, and nothing is said of links.
TEST(ExportFailures, ADiskWithoutLinksOrExclusiveRenamesTakesTheExport) {
  Home h;
  const json answer = run_export(h.home, set_of(h.files), "m3u8", h.sets, h.sets, -1);
  EXPECT_EQ(answer, json({{"success", true},
                          {"path", (h.sets / "Set.m3u8").string()},
                          {"format", "m3u8"},
                          {"tracks_exported", 2}}));
  std::vector<std::string> listed;
  for (const auto& e : playlist_readers::read_m3u8(djay_library_fixtures::file_bytes(h.sets / "Set.m3u8")))
    listed.push_back(e.path);
  EXPECT_EQ(listed, h.files);
  EXPECT_EQ(std::distance(fs::directory_iterator(h.sets), fs::directory_iterator()), 1);
}

// A library encrypted under one key while another key is set is a library
// that cannot be unlocked, not one that is unsupported: nothing is copied
// or changed.
TEST(ExportFailures, ARekordboxLibraryUnderAnotherKeyIsOneThatCannotBeUnlocked) {
  Home h;
  const auto before = tree_bytes(h.home);
  const json answer = run_export(h.home, set_of(h.known), "rekordbox-playlist", h.sets, {}, 0, "another-passphrase");
  EXPECT_EQ(answer.value("code", ""), "unlock_failed") << answer.dump();
  // Where the key is set, never the key itself.
  const std::string error = answer.value("error", "");
  EXPECT_EQ(error, "No se pudo desbloquear la biblioteca de Rekordbox: falta su clave o la clave indicada no es la de "
            "esta biblioteca; no se modificó nada. La clave se lee, por este orden, de la variable de entorno "
            "ZELTO_REKORDBOX_KEY, de la primera línea del archivo que indique ZELTO_REKORDBOX_KEY_FILE o de la "
            "primera línea de ~/.config/zelto-key/rekordbox.key (de $XDG_CONFIG_HOME/zelto-key/rekordbox.key "
            "si XDG_CONFIG_HOME está definida). Pon allí la clave de tu biblioteca y vuelve a intentarlo.");
  EXPECT_EQ(error.find("another-passphrase"), std::string::npos);
  EXPECT_TRUE(tree_bytes(h.home) == before);
  // With its own key the same library takes the list.
  EXPECT_EQ(run_export(h.home, set_of(h.known), "rekordbox-playlist", h.sets, {}, 0).value("success", false), true);
}

// A disk that fails to read or write (EIO) is answered like a full one: the
// code "io_error" and a Spanish text that names the folder, never the
// system's English one. rekordbox's library with a write cut off in the
// middle, whose journal cannot be removed once it was played back: the
// library keeps its data (the journal stays, and playing it back again gives
// the same database), which the answer says, with how it gets finished; the
// next export, on a disk that works, finishes it and writes.
TEST(ExportFailures, ADiskThatFailsToReadOrWriteIsAnsweredInSpanishWithItsCode) {
  const struct {
    const char* format;
    bool cut_off;     // a rekordbox write cut off in the middle lies in the library
    const char* says;  // the answer begins so
  } rows[] = {
      {"m3u8", false, "No se pudo guardar \"Set.m3u8\": el disco de la carpeta \""},
      {"rekordbox-playlist", true,
       "No se pudo terminar de recuperar la biblioteca de Rekordbox, que tiene un guardado que quedó a medias (el "
       "archivo \"master.db-journal\" junto a ella): el disco de la carpeta \""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    rfx::ScopedKey key;
    Home h;
    const fs::path db = h.rekordbox / "master.db";
    fs::path faulty = h.sets;
    if (row.cut_off) {
      killed_writer::Writer(db, killed_writer::kRekordboxCutOff, killed_writer::Cipher{rfx::kTestPassphrase, rfx::settings()})
          .kill();
      faulty = rollback_journal::journal_of(db);
      ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
    }
    const json answer = run_export(h.home, set_of(row.cut_off ? h.known : h.files), row.format, h.sets, faulty, EIO);
    EXPECT_EQ(answer.value("code", ""), "io_error") << answer.dump();
    const std::string error = answer.value("error", "");
    EXPECT_EQ(error.rfind(row.says, 0), 0u) << error;
    EXPECT_NE(error.find("dio un error de lectura o escritura"), std::string::npos) << error;
    EXPECT_EQ(error.find(std::strerror(EIO)), std::string::npos) << error;
    if (!row.cut_off) continue;
    EXPECT_EQ(error.find("No se modificó nada"), std::string::npos) << error;
    EXPECT_NE(error.find("la biblioteca conserva sus datos"), std::string::npos) << error;
    EXPECT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
    const json again = run_export(h.home, set_of(h.known), row.format, h.sets, {}, 0);
    EXPECT_EQ(again.value("success", false), true) << again.dump();
    EXPECT_EQ(rollback_journal::inspect(db), rollback_journal::State::absent);
    EXPECT_TRUE(rfx::integrity_ok(db));
    EXPECT_EQ(rfx::root_playlists(db), (std::vector<std::string>{"Existing 1", "Set"}));
  }
}

// A track the system will not let the export look at (its folder another
// user's, closed to the engine's user): the answer names the track and why,
// in the DJ's words, and nothing is written.
TEST(ExportFailures, ATrackTheSystemWillNotLetTheExportSeeIsNamedInSpanish) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can run the engine as another user";
  Home h;
  fs::permissions(h.dir.path(), fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(h.home))
    if (e.path().string().rfind(h.music.string(), 0) != 0) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown(h.home.c_str(), 65534, 65534);
  fs::permissions(h.music, fs::perms(0700));  // root's, closed to the engine's user
  const std::vector<std::string> runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  const auto before = tree_bytes(h.home);
  const json answer =
      run_export(h.home, set_of(h.files), "virtualdj", h.virtualdj, {}, 0, rfx::kTestPassphrase, runner);
  EXPECT_EQ(answer.value("error", ""), "No se pudo leer \"" + h.files.front() + "\": no hay permiso para leerlo.")
      << answer.dump();
  EXPECT_TRUE(tree_bytes(h.home) == before);
}

// A djay Pro library cut off in the middle of another program's write (its
// hot journal beside it), and a file beside it that the system will not let
// the engine's user read (root's, closed to others) while the rest is the
// engine's: the backup of the library as found fails at the copy's source,
// said as a read refused in the library's folder, never as a folder the
// engine may not write; nothing is written and no backup is kept.
TEST(ExportFailures, ALibraryFileTheSystemWillNotLetTheBackupReadIsSaidAsARead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can run the engine as another user";
  Home h;
  const fs::path db = h.djay / "MediaLibrary.db";
  killed_writer::Writer(db, killed_writer::kDjayCutOff).kill();
  ASSERT_EQ(rollback_journal::inspect(db), rollback_journal::State::hot);
  // The index of a log, left by a program run as root; the library is in rollback-journal mode.
  const fs::path closed = h.djay / "MediaLibrary.db-shm";
  std::ofstream(closed) << std::string(32768, '\0');
  fs::permissions(h.dir.path(), fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(h.home))
    if (e.path() != closed) ::lchown(e.path().c_str(), 65534, 65534);
  ::lchown(h.home.c_str(), 65534, 65534);
  fs::permissions(closed, fs::perms(0600));
  const std::vector<std::string> runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  const auto before = tree_bytes(h.djay);
  const json answer = run_export(h.home, set_of(h.known), "djay-playlist", h.sets, {}, 0, rfx::kTestPassphrase, runner);
  EXPECT_EQ(answer.value("code", ""), "backup_failed") << answer.dump();
  EXPECT_EQ(answer.value("error", ""), "No se pudo hacer la copia de seguridad de la biblioteca de djay Pro: no hay permiso "
                                       "para leer en la carpeta \"" + h.djay.string() + "\"; no se modificó nada.")
      << answer.dump();
  EXPECT_TRUE(tree_bytes(h.djay) == before);
  EXPECT_TRUE(!fs::exists(h.djay_backups) || fs::is_empty(h.djay_backups));
}

}  // namespace

namespace {

// The names in a folder that begin with `prefix`.
std::vector<std::string> names_beginning(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// One step of a rekordbox export from its commit point on fails, the disk
// failing it as a disk does (EIO): the removal of SQLite's journal in
// rollback-journal mode (the commit point itself), the first read of the
// database right after it (SQLite's change counter, read for the session's
// later checks), every read from then on (the read-back's too), the removal
// of the engine's own journal of the write. The answer
// is what the library then holds, as its next reader finds it: the playlist
// there and named in the playlist file, answered as written (with a warning
// where a step after the write failed), or nothing changed, with no hot
// journal left for the next program to judge. The next export finds a
// library it writes as it is.
TEST(ExportFailures, AStepFailedFromTheCommitPointOnIsAnsweredByWhatTheLibraryHolds) {
  rfx::ScopedKey key;
  const struct {
    const char* what;
    std::vector<std::string> fault;  // the fault library's setting; "{db}": the database's full path
    bool written;
    const char* warning;  // the answer's warning begins so; none: no warning
  } rows[] = {
      {"the removal of SQLite's journal", {"ZELTO_TEST_FAULT_REMOVE_OF=rekordbox/master.db-journal"}, false, nullptr},
      {"the first read of the database after the commit point",
       {"ZELTO_TEST_FAULT_READ_OF={db}", "ZELTO_TEST_FAULT_READ_AFTER_REMOVE=rekordbox/master.db-journal"}, true, nullptr},
      {"every read of the database after the commit point, the read-back's too",
       {"ZELTO_TEST_FAULT_READ_OF={db}", "ZELTO_TEST_FAULT_READ_AFTER_REMOVE=rekordbox/master.db-journal",
        "ZELTO_TEST_FAULT_READ_ALL=1"},
       true, "La lista se guardó en la colección de Rekordbox, pero no se pudo comprobar después: el disco dio un error al "
             "leer"},
      {"the removal of the engine's own journal", {"ZELTO_TEST_FAULT_REMOVE_OF=master.db.zelto-journal-"}, true,
       "La lista se guardó en la colección de Rekordbox"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Home h;
    const fs::path db = h.rekordbox / "master.db";
    const std::string playlist_file_before = djay_library_fixtures::file_bytes(h.rekordbox / "masterPlaylists6.xml");
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + ZELTO_TEST_FAULT_SHIM, "ZELTO_TEST_FAULT_ERRNO=5"};
    for (std::string setting : row.fault) {
      if (const auto at = setting.find("{db}"); at != std::string::npos) setting.replace(at, 4, fs::canonical(db).string());
      env.push_back(setting);
    }
    const json answer = run_export(h.home, set_of(h.known), "rekordbox-playlist", h.sets, {}, 0, rfx::kTestPassphrase,
                                   {}, env);
    ASSERT_TRUE(answer.is_object());
    const auto left = rollback_journal::inspect(db);
    EXPECT_EQ(left, rollback_journal::State::absent) << "no journal left to judge";
    if (left != rollback_journal::State::absent) continue;
    ASSERT_TRUE(rfx::integrity_ok(db));
    const std::vector<std::string> before = {"Existing 1"}, with_set = {"Existing 1", "Set"};
    EXPECT_EQ(rfx::root_playlists(db), row.written ? with_set : before);
    const std::string playlist_file = djay_library_fixtures::file_bytes(h.rekordbox / "masterPlaylists6.xml");
    if (row.written) {
      EXPECT_EQ(answer.value("success", false), true) << answer.dump();
      EXPECT_EQ(answer.value("playlist_name", ""), "Set");
      EXPECT_NE(playlist_file, playlist_file_before) << "the playlist file names the playlist";
      const json warnings = answer.value("warnings", json::array());
      if (row.warning) {
        ASSERT_EQ(warnings.size(), 1u) << answer.dump();
        EXPECT_EQ(warnings[0].get<std::string>().rfind(row.warning, 0), 0u) << warnings[0];
      } else {
        EXPECT_EQ(warnings, json::array()) << answer.dump();
      }
    } else {
      EXPECT_EQ(answer.value("code", ""), "io_error") << answer.dump();
      EXPECT_NE(answer.value("error", "").find("No se modificó nada."), std::string::npos) << answer.dump();
      EXPECT_EQ(playlist_file, playlist_file_before);
    }
    // The next export writes its own playlist beside whatever the first left.
    const json next = run_export(h.home, set_of(h.known), "rekordbox-playlist", h.sets, {}, 0);
    EXPECT_EQ(next.value("success", false), true) << next.dump();
    EXPECT_EQ(next.value("playlist_name", ""), row.written ? "Set (2)" : "Set");
    EXPECT_EQ(next.value("warnings", json::array()), json::array()) << next.dump();
    EXPECT_EQ(names_beginning(h.rekordbox, "master.db.zelto-"), std::vector<std::string>{});
    EXPECT_EQ(rollback_journal::inspect(db), rollback_journal::State::absent);
  }
}
