#include "core/dj_permissions.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/dj_mask_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using dj_mask_test::mode_of;
using dj_mask_test::ScopedMasks;

struct PermissionsFolder {
  fs::path path;
  PermissionsFolder() {
    std::string t = (fs::temp_directory_path() / "dj-permissions-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~PermissionsFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The DJ's mask is the process's own, wherever it runs; the variable, which
// only hands the mask to a restart of the desktop program, never outranks
// it (one inherited from some other program's environment least of all).
TEST(DjPermissions, ModesFollowTheProcesssOwnMask) {
  const struct {
    mode_t process;
    std::optional<std::string> variable;
    mode_t file, folder;
  } rows[] = {
      {077, "0022", 0600, 0700},
      {077, "0022:" + std::to_string(::getpid()), 0600, 0700},
      {022, std::nullopt, 0644, 0755},
      {027, std::nullopt, 0640, 0750},
      {077, std::nullopt, 0600, 0700},
      {0, "077", 0666, 0777},
  };
  PermissionsFolder dir;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.process) + " " + r.variable.value_or("(none)"));
    ScopedMasks masks(r.process, r.variable);
    EXPECT_EQ(dj_permissions::file_mode(), r.file);
    EXPECT_EQ(dj_permissions::folder_mode(), r.folder);
    // A file created under the process's mask gets the DJ's mode when it is set.
    const fs::path file = dir.path / "made.m3u8";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dj_permissions::set_mode(fd, dj_permissions::file_mode()), 0);
    ::close(fd);
    EXPECT_EQ(mode_of(file), static_cast<int>(r.file));
    fs::remove(file);
  }
}

// A restart of the desktop program is the same process: the environment it
// gets names the mask with the process's id, and the restarted program
// takes that mask back. A value naming another process, no process (as an
// older build wrote it) or no mask is not taken. The variable is gone from
// the environment afterwards, whatever it held.
TEST(DjPermissions, OnlyARestartOfThisVeryProcessTakesTheMaskBack) {
  const std::string name(dj_permissions::kMaskVariable);
  {
    ScopedMasks masks(027, "0022");
    ::setenv("ZELTO_RESTART_PROBE", "kept", 1);
    const auto env = dj_permissions::restart_environment();
    ::unsetenv("ZELTO_RESTART_PROBE");
    const std::string expected = name + "=0027:" + std::to_string(::getpid());
    EXPECT_EQ(std::count(env.begin(), env.end(), expected), 1);
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }), 1);
    EXPECT_EQ(std::count(env.begin(), env.end(), "ZELTO_RESTART_PROBE=kept"), 1);
  }
  const std::string own = std::to_string(::getpid());
  const struct {
    std::string value;
    std::optional<mode_t> taken;
  } rows[] = {
      {"0022:" + own, 022},
      {"0:" + own, 0},
      {"0022:" + std::to_string(::getpid() + 1), std::nullopt},
      {"0022", std::nullopt},
      {"0022:", std::nullopt},
      {"0888:" + own, std::nullopt},
      {"0022:" + own + "0", std::nullopt},
      {":" + own, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    ScopedMasks masks(077, r.value);
    EXPECT_EQ(dj_permissions::take_restart_mask(), r.taken);
    EXPECT_EQ(std::getenv(name.c_str()), nullptr);
  }
}

// Folders made for the DJ get the DJ's mode; folders already there keep theirs.
TEST(DjPermissions, MakesMissingFoldersWithTheDjsMode) {
  PermissionsFolder dir;
  ScopedMasks masks(022, std::nullopt);
  const fs::path kept = dir.path / "kept";
  fs::create_directory(kept);
  fs::permissions(kept, fs::perms(0700));
  EXPECT_FALSE(dj_permissions::make_folders(kept / "a" / "b"));
  EXPECT_EQ(mode_of(kept), 0700);
  EXPECT_EQ(mode_of(kept / "a"), 0755);
  EXPECT_EQ(mode_of(kept / "a" / "b"), 0755);
  EXPECT_FALSE(dj_permissions::make_folders(kept / "a" / "b"));  // all there: fine

  std::ofstream(dir.path / "file") << "x";
  EXPECT_EQ(dj_permissions::make_folders(dir.path / "file" / "below").value(), ENOTDIR);
}

}  // namespace
