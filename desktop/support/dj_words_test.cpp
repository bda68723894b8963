#include "support/dj_words.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "support/child_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using private_files::Failure;
using private_files::Problem;

// Sets an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr uid_t kDj = 4242;

// What `said` gives in a child of this process: as the DJ (not the
// superuser) with `as_dj`, else as this process's user, after `before` (in
// the child, as the superuser: a mount namespace of its own, say). The
// text, or "not run" when the child could not become what was asked.
std::string in_a_child(bool as_dj, const std::function<std::string()>& said,
                       const std::function<bool()>& before = {}) {
  return child_test::in_a_child(said, [&] { return (!before || before()) && (!as_dj || child_test::become(kDj)); });
}

// The place and the cause, then the remedy, of `folder`'s diagnosis.
std::string told_of(const fs::path& folder, int err) {
  const dj_words::Unkept u = dj_words::diagnose(folder, err);
  return dj_words::place_and_cause(u) + " | " + dj_words::remedy(u);
}

// Every kind of failure a DJ's sentence may carry, in the DJ's words: the
// rule's refusals, its reasons after an entry's name, and the system's
// error numbers.
TEST(DjWords, EveryFailureOfTheProgramsFilesInTheDjsWords) {
  const fs::path f = "/home/dj/.local/share/x/analysis_cache.db";
  const struct {
    Failure failure;
    const char* words;
  } rows[] = {
      {{"folder", EPERM, "/x belongs to another user", Problem::other_owner, "/x"}, "es de otro usuario de este equipo"},
      {{"folder", EPERM, "/x is open to other users", Problem::open_to_others, "/x"},
       "lo pueden cambiar otros usuarios de este equipo"},
      {{"open", EPERM, f.string() + std::string(private_files::kNotOwnFile) + "another name reaches it", Problem::none, f},
       "otro nombre lleva también a él"},
      {{"open", ELOOP, f.string() + std::string(private_files::kNotOwnFile) + "it is a link", Problem::none, f}, "es un enlace"},
      {{"remove", EAGAIN, f.string() + ": changed while it was removed", Problem::none, f}, "cambió mientras se borraba"},
      {{"write", ENOSPC, "No space left on device", Problem::none, {}}, "no queda espacio en el disco"},
      {{"persist", EROFS, "Read-only file system", Problem::none, {}}, "el disco es de solo lectura"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure.text);
    EXPECT_EQ(dj_words::cause(row.failure), row.words);
  }
}

// What the DJ can do: free space; give back a folder of the superuser's in
// the home; nothing to say for a reason the rule gave.
TEST(DjWords, TheRemedyFitsTheCause) {
  scratch_dir::ScratchDir tmp;
  const fs::path folder = tmp.path() / "it's data";
  fs::create_directories(folder);
  const dj_words::Unkept full{folder, {"write", ENOSPC, "", Problem::none, {}}};
  EXPECT_EQ(dj_words::remedy(full), "Libera espacio en ese disco.");
  EXPECT_EQ(dj_words::place_and_cause(full), "«" + folder.string() + "»: no queda espacio en el disco");
  const dj_words::Unkept linked{folder / "a.db",
                                {"open", EPERM, (folder / "a.db").string() + std::string(private_files::kNotOwnFile) +
                                                    "another name reaches it", Problem::none, folder / "a.db"}};
  EXPECT_EQ(dj_words::remedy(linked), "");
  // Nothing found wrong where the step failed: a plain cause, never a
  // bare error number.
  const dj_words::Unkept unknown = dj_words::diagnose(folder, 0);
  EXPECT_EQ(dj_words::place_and_cause(unknown), "«" + folder.string() + "»: no se pudo escribir ahí");
  EXPECT_EQ(dj_words::remedy(unknown), "");
  if (::geteuid() == 0) {  // the folder is the superuser's, as a start with sudo leaves it
    const dj_words::Unkept root{folder, {"folder", EPERM, "", Problem::other_owner, folder}};
    EXPECT_EQ(dj_words::remedy(root),
              "Suele quedar así al abrir Zelto Key con sudo; para que vuelva a ser de tu usuario, ejecuta sudo "
              "chown -R $USER '" + (tmp.path() / "it'\\''s data").string() + "' en una terminal.");
  }
}

// Another user's folder is the DJ's to have mended only in the DJ's home:
// a system folder of the superuser's (as the temporary folder is) is the
// system's by right, and its refusal is said as the system's, never with a
// command that would take it over. In the home, the superuser's folder (as
// a start with sudo leaves it) is given back by that command, another
// user's by who runs the machine.
TEST(DjWords, AnotherUsersFolderIsBlamedOnItsOwnerOnlyInTheHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "home";
  const fs::path system = tmp.path() / "system";  // the superuser's, outside the home
  const fs::path share = home / ".local/share";     // the superuser's, in the home
  const fs::path cache = home / ".cache";           // another user's, in the home
  for (const fs::path& dir : {system, share, cache}) fs::create_directories(dir);
  ASSERT_EQ(::chown(home.c_str(), kDj, kDj), 0);
  ASSERT_EQ(::chown((home / ".local").c_str(), kDj, kDj), 0);
  ASSERT_EQ(::chown(cache.c_str(), 4343, 4343), 0);
  ScopedEnv scoped("HOME", home.string());
  const struct {
    fs::path folder;
    std::string told;
  } rows[] = {
      {system / "zelto-key-sessions", "«" + system.string() + "»: no hay permiso para escribir | Revisa sus permisos."},
      {share / "com.dorvik.zeltokey",
       "«" + share.string() + "» es de otro usuario de este equipo | Suele quedar así al abrir Zelto Key con sudo; "
       "para que vuelva a ser de tu usuario, ejecuta sudo chown -R $USER '" + share.string() + "' en una terminal."},
      {cache / "com.dorvik.zeltokey",
       "«" + cache.string() + "» es de otro usuario de este equipo | Pide a quien administra este equipo que lo "
       "ponga a tu nombre."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    EXPECT_EQ(in_a_child(true, [&] { return told_of(row.folder, EACCES); }), row.told);
  }
}

// Started as the superuser with the DJ's HOME (sudo, sudo -E), the DJ's own
// folders are refused: said as the start's doing, with what to do (open it
// as the DJ), never as another user's folder to take over. SUDO_USER names
// the DJ only where SUDO_UID is the home's owner. A folder of the DJ's
// outside the home (the runtime folder sudo -E keeps) is the same; a home
// of the superuser's own is no such start.
TEST(DjWords, TheDjsFoldersRefusedByAStartAsTheSuperuserSaySo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start as the superuser";
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "home";
  const fs::path run = tmp.path() / "run-user";
  fs::create_directories(home / ".local/share");
  fs::create_directories(run);
  for (const fs::path& p : {home, home / ".local", home / ".local/share", run}) ASSERT_EQ(::chown(p.c_str(), kDj, kDj), 0);
  const fs::path data = home / ".local/share/com.dorvik.zeltokey";
  const struct {
    const char* name;
    const char* sudo_user;
    const char* sudo_uid;
    std::string told;
  } rows[] = {
      {"sudo", "dj", "4242",
       "«" + (home / ".local/share").string() + "» es de tu usuario «dj» y Zelto Key se abrió como superusuario (con "
       "sudo) | Cierra Zelto Key y vuelve a abrirlo con tu usuario «dj», sin sudo."},
      {"SUDO_USER of another user", "otro", "4343",
       "«" + (home / ".local/share").string() + "» es de tu usuario y Zelto Key se abrió como superusuario (con "
       "sudo) | Cierra Zelto Key y vuelve a abrirlo con tu usuario, sin sudo."},
  };
  ScopedEnv home_env("HOME", home.string());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv user("SUDO_USER", row.sudo_user);
    ScopedEnv uid("SUDO_UID", row.sudo_uid);
    EXPECT_EQ(told_of(data, 0), row.told);
    // sudo -E keeps the DJ's runtime folder, which the rule refuses.
    const dj_words::Unkept refused{run, {"folder", EPERM, run.string() + " belongs to another user", Problem::other_owner, run}};
    EXPECT_EQ(dj_words::place_and_cause(refused),
              "«" + run.string() + "» es de tu usuario" + (row.sudo_uid == std::string("4242") ? " «dj»" : "") +
                  " y Zelto Key se abrió como superusuario (con sudo)");
  }
  // The superuser's own home: the DJ's folder is another user's.
  ScopedEnv own_home("HOME", tmp.path().string());
  const dj_words::Unkept refused{run, {"folder", EPERM, run.string() + " belongs to another user", Problem::other_owner, run}};
  EXPECT_EQ(dj_words::place_and_cause(refused), "«" + run.string() + "» es de otro usuario de este equipo");
  EXPECT_EQ(dj_words::remedy(refused), "Pide a quien administra este equipo que lo ponga a tu nombre.");
}

// The data folder on a disk out of inodes with bytes to spare (a small file
// system the child mounts in a mount namespace of its own): whatever the
// step met there (the missing file of SQLite's retry, nothing known, the
// full disk itself), the cause is no inode left, and the remedy is to
// remove files, not to free space.
TEST(DjWords, ADiskOutOfInodesIsSaidAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount the test's disk";
  scratch_dir::ScratchDir tmp;
  const fs::path disk = tmp.path() / "share";
  fs::create_directories(disk / "com.dorvik.zeltokey");
  const auto mounted = [&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("zelto-inodes", disk.c_str(), "tmpfs", 0, "size=64m,nr_inodes=16") != 0)
      return false;
    fs::create_directories(disk / "com.dorvik.zeltokey");
    for (int i = 0;; ++i) {
      const int fd = ::open((disk / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) return errno == ENOSPC;
      ::close(fd);
    }
  };
  const fs::path data = disk / "com.dorvik.zeltokey";
  const std::string told = "«" + data.string() +
                           "»: no quedan inodos libres en el disco: no caben más archivos aunque quede espacio | Borra "
                           "en ese disco los archivos que sobren: cada archivo gasta un inodo, por pequeño que sea.";
  const std::string said = in_a_child(false, [&] {
    return told_of(data, ENOENT) + "\n" + told_of(data, 0) + "\n" + told_of(data, ENOSPC) + "\n" +
           told_of(data / "sessions", ENOSPC);
  }, mounted);
  if (said == "not run") GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  EXPECT_EQ(said, told + "\n" + told + "\n" + told + "\n" + told);
}

}  // namespace
