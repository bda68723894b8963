#include "shell/launch_refusal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/child_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using audio_fixtures::ScopedEnv;

// A launch whose runtime folder the system refuses names the folder at
// fault, why and what to do, as the cache's notice does: a folder of
// another user's above the one refused, a full disk.
TEST(LaunchRefusal, TheSystemsRefusalNamesTheFolderAtFaultAndWhatToDo) {
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path cache = home / ".cache" / "com.dorvik.zeltokey";
  fs::create_directories(cache);
  ScopedEnv scoped("HOME", home.string());
  const fs::path run = cache / "run";
  const launch_refusal::Text full = launch_refusal::for_folder(run, {"folder", ENOSPC, "", private_files::Problem::none, run});
  EXPECT_EQ(full.secondary, "Zelto Key guarda sus archivos de trabajo en «" + run.string() +
                                "», pero no puede usarla: «" + cache.string() +
                                "»: no queda espacio en el disco. Libera espacio en ese disco. Después, vuelve a abrir "
                                "Zelto Key.");
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give the folder to another user";
  ASSERT_EQ(::chown(cache.c_str(), 4242, 4242), 0);
  const launch_refusal::Text foreign =
      launch_refusal::for_folder(run, {"folder", EACCES, "", private_files::Problem::none, run});
  EXPECT_EQ(foreign.secondary, "Zelto Key guarda sus archivos de trabajo en «" + run.string() +
                                   "», pero no puede usarla: «" + cache.string() +
                                   "» es de otro usuario de este equipo. Pide a quien administra este equipo que lo "
                                   "ponga a tu nombre. Después, vuelve a abrir Zelto Key.");
  EXPECT_EQ(launch_refusal::what_to_do(private_files::Problem::none, run, EACCES),
            "La carpeta «" + cache.string() +
                "» es de otro usuario de este equipo. Pide a quien administra este equipo que lo ponga a tu nombre. "
                "Después, vuelve a abrir Zelto Key.");
}

// A runtime folder the superuser's, as a start with sudo leaves it: the
// command that gives it back is followed by words, never by a full stop a
// DJ would copy with it.
TEST(LaunchRefusal, TheCommandThatGivesAFolderBackIsNeverFollowedByAStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  constexpr uid_t kDj = 4242;
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "home";
  const fs::path cache = home / ".cache";
  fs::create_directories(cache);  // the superuser's
  ASSERT_EQ(::chown(home.c_str(), kDj, kDj), 0);
  ScopedEnv scoped("HOME", home.string());
  const fs::path run = cache / "com.dorvik.zeltokey" / "run";
  // The window's text as the DJ's own process writes it.
  const std::string told = child_test::in_a_child(
      [&] { return launch_refusal::for_folder(run, {"folder", EACCES, "", private_files::Problem::none, run}).secondary; },
      [] { return child_test::become(kDj); }, "not the DJ");
  EXPECT_EQ(told, "Zelto Key guarda sus archivos de trabajo en «" + run.string() + "», pero no puede usarla: «" +
                      cache.string() +
                      "» es de otro usuario de este equipo. Suele quedar así al abrir Zelto Key con sudo; para que "
                      "vuelva a ser de tu usuario, ejecuta sudo chown -R $USER '" + cache.string() +
                      "' en una terminal. Después, vuelve a abrir Zelto Key.");
}

// Started as the superuser with the DJ's HOME (sudo zelto-key, sudo -E),
// the DJ's folders are refused because of the start: the window says it was
// opened as the superuser and to open it as the DJ's own user, whichever
// way the refusal came (the rule's, at the home or at the DJ's runtime
// folder sudo -E keeps; the system's, diagnosed at a folder of the DJ's),
// and so does an AI client's answer; never advice to take over or remove a
// folder of the DJ's.
TEST(LaunchRefusal, AStartAsTheSuperuserWithTheDjsHomeIsRefusedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start as the superuser";
  constexpr uid_t kDj = 4242;
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "home";
  const fs::path run = tmp.path() / "run-user";
  fs::create_directories(home / ".cache");
  fs::create_directories(run);
  for (const fs::path& p : {home, home / ".cache", run}) ASSERT_EQ(::chown(p.c_str(), kDj, kDj), 0);
  ScopedEnv scoped("HOME", home.string());
  ScopedEnv user("SUDO_USER", "dj");
  ScopedEnv uid("SUDO_UID", std::to_string(kDj));
  const std::string said = "Zelto Key se abrió como superusuario (con sudo) con tu carpeta personal «" + home.string() +
                           "», que es de tu usuario «dj», y así no guarda nada en tus carpetas: lo que guardara "
                           "pasaría a ser del superusuario. Ciérralo y vuelve a abrir Zelto Key con tu usuario «dj», "
                           "sin sudo.";
  const fs::path cache_run = home / ".cache/com.dorvik.zeltokey/run";
  const struct {
    const char* name;
    fs::path dir;
    private_files::Failure failure;
  } rows[] = {
      {"the home refused", cache_run,
       {"folder", EPERM, home.string() + " belongs to another user", private_files::Problem::other_owner, home}},
      {"the DJ's runtime folder refused", run / "com.dorvik.zeltokey",
       {"folder", EPERM, run.string() + " belongs to another user", private_files::Problem::other_owner, run}},
      {"the system's refusal in the home", cache_run, {"folder", EACCES, "", private_files::Problem::none, cache_run}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const launch_refusal::Text text = launch_refusal::for_folder(row.dir, row.failure);
    EXPECT_EQ(text.title, "Zelto Key no puede abrirse como superusuario");
    EXPECT_EQ(text.primary, "Zelto Key no puede abrirse");
    EXPECT_EQ(text.secondary, said);
  }
  EXPECT_EQ(launch_refusal::what_to_do(private_files::Problem::other_owner, home), said);
  // Started so without sudo (su -m keeps HOME), nothing names sudo.
  {
    ::unsetenv("SUDO_USER");
    ::unsetenv("SUDO_UID");
    EXPECT_EQ(launch_refusal::for_folder(cache_run, rows[0].failure).secondary,
              "Zelto Key se abrió como superusuario con tu carpeta personal «" + home.string() +
                  "», que es de tu usuario, y así no guarda nada en tus carpetas: lo que guardara pasaría a ser del "
                  "superusuario. Ciérralo y vuelve a abrir Zelto Key con tu usuario.");
    ::setenv("SUDO_USER", "dj", 1);
    ::setenv("SUDO_UID", std::to_string(kDj).c_str(), 1);
  }
  // A folder of a third user's is no doing of the start.
  ASSERT_EQ(::chown(run.c_str(), 4343, 4343), 0);
  const launch_refusal::Text other = launch_refusal::for_folder(
      run, {"folder", EPERM, run.string() + " belongs to another user", private_files::Problem::other_owner, run});
  EXPECT_EQ(other.title, "Zelto Key no puede usar la carpeta " + run.string());
  EXPECT_NE(other.secondary.find("pertenece a otro usuario de este equipo"), std::string::npos) << other.secondary;
}

// Started as the superuser with a home of the superuser's own but the DJ's
// session folder (sudo keeping XDG_RUNTIME_DIR; su, the window test's
// case, keeps it too): the DJ's runtime folder is
// refused because of the start, which the window says, with what to do
// (open it as the DJ), never advice to take over or remove that folder of
// the DJ's session; with the superuser's own runtime folder nothing is the
// start's doing.
TEST(LaunchRefusal, AStartAsTheSuperuserWithTheDjsSessionFolderIsRefusedAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start as the superuser";
  constexpr uid_t kDj = 4242;
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "root-home";  // the superuser's
  const fs::path run = tmp.path() / "run-user";
  fs::create_directories(home);
  fs::create_directories(run);
  ASSERT_EQ(::chown(run.c_str(), kDj, kDj), 0);
  ScopedEnv user("SUDO_USER", "dj");
  ScopedEnv uid("SUDO_UID", std::to_string(kDj));
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  const private_files::Failure theirs{"folder", EPERM, run.string() + " belongs to another user",
                                      private_files::Problem::other_owner, run};
  const std::string said = "Zelto Key se abrió como superusuario (con sudo) con tu carpeta de sesión «" +
                           run.string() +
                           "», que es de tu usuario «dj», y así no guarda nada en ella: lo que guardara pasaría a ser "
                           "del superusuario. Ciérralo y vuelve a abrir Zelto Key con tu usuario «dj», sin sudo.";
  for (const char* given : {"a home of the superuser's", ""}) {
    SCOPED_TRACE(*given ? given : "no home");
    ScopedEnv scoped("HOME", *given ? home.string() : "");
    if (!*given) ::unsetenv("HOME");
    const launch_refusal::Text text = launch_refusal::for_folder(run / "com.dorvik.zeltokey", theirs);
    EXPECT_EQ(text.title, "Zelto Key no puede abrirse como superusuario");
    EXPECT_EQ(text.secondary, said);
    EXPECT_EQ(launch_refusal::what_to_do(private_files::Problem::other_owner, run), said);
  }
  // The superuser's own runtime folder, and a folder of the DJ's that is
  // not the session's: the start is not what they are refused for.
  ScopedEnv scoped("HOME", home.string());
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(::chown(elsewhere.c_str(), kDj, kDj), 0);
  const launch_refusal::Text other = launch_refusal::for_folder(
      elsewhere, {"folder", EPERM, elsewhere.string() + " belongs to another user", private_files::Problem::other_owner,
                  elsewhere});
  EXPECT_EQ(other.title, "Zelto Key no puede usar la carpeta " + elsewhere.string());
  ASSERT_EQ(::chown(run.c_str(), 0, 0), 0);
  EXPECT_EQ(launch_refusal::for_folder(run, theirs).title, "Zelto Key no puede usar la carpeta " + run.string());
}

}  // namespace
