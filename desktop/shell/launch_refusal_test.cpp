#include "shell/launch_refusal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;

// HOME for the length of a test.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    if (const char* v = std::getenv("HOME")) old_ = v;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() { old_ ? ::setenv("HOME", old_->c_str(), 1) : ::unsetenv("HOME"); }

 private:
  std::optional<std::string> old_;
};

// A launch whose runtime folder the system refuses names the folder at
// fault, why and what to do, as the cache's notice does: a folder of
// another user's above the one refused, a full disk.
TEST(LaunchRefusal, TheSystemsRefusalNamesTheFolderAtFaultAndWhatToDo) {
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path cache = home / ".cache" / "com.dorvik.zeltokey";
  fs::create_directories(cache);
  ScopedHome scoped(home);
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

}  // namespace
