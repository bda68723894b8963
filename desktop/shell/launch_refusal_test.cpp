#include "shell/launch_refusal.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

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
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string text = "not the DJ";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(kDj, kDj, kDj) == 0 && ::setresuid(kDj, kDj, kDj) == 0)
      text = launch_refusal::for_folder(run, {"folder", EACCES, "", private_files::Problem::none, run}).secondary;
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string told;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(told, "Zelto Key guarda sus archivos de trabajo en «" + run.string() + "», pero no puede usarla: «" +
                      cache.string() +
                      "» es de otro usuario de este equipo. Suele quedar así al abrir Zelto Key con sudo; para que "
                      "vuelva a ser de tu usuario, ejecuta sudo chown -R $USER '" + cache.string() +
                      "' en una terminal. Después, vuelve a abrir Zelto Key.");
}

}  // namespace
