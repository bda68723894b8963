#include "core/dj_permissions.hpp"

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

// The desktop program runs with the mask 077 and names the DJ's in the
// variable; the command line has the DJ's own mask and no variable. A
// variable that holds no mask counts as absent.
TEST(DjPermissions, ModesFollowTheDjsMaskWhereverTheProcessRuns) {
  const struct {
    mode_t process;
    std::optional<std::string> variable;
    mode_t file, folder;
  } rows[] = {
      {077, "0022", 0644, 0755},
      {077, "022", 0644, 0755},
      {077, "027", 0640, 0750},
      {077, "0", 0666, 0777},
      {022, std::nullopt, 0644, 0755},
      {027, std::nullopt, 0640, 0750},
      {077, std::nullopt, 0600, 0700},
      {027, "", 0640, 0750},
      {027, "0o22", 0640, 0750},
      {027, "0888", 0640, 0750},
      {027, "1022", 0640, 0750},
      {027, "-22", 0640, 0750},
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

// The desktop keeps the mask it was started with; a restart of itself, which
// inherits the narrowed mask and the variable, keeps the DJ's.
TEST(DjPermissions, RemembersTheMaskTheProgramWasStartedWith) {
  const std::string name(dj_permissions::kMaskVariable);
  {
    ScopedMasks masks(077, std::nullopt);
    dj_permissions::remember_dj_umask(022);
    EXPECT_STREQ(std::getenv(name.c_str()), "0022");
    dj_permissions::remember_dj_umask(077);
    EXPECT_STREQ(std::getenv(name.c_str()), "0022");
    EXPECT_EQ(dj_permissions::file_mode(), 0644u);
  }
  {
    ScopedMasks masks(077, "not a mask");
    dj_permissions::remember_dj_umask(027);
    EXPECT_STREQ(std::getenv(name.c_str()), "0027");
  }
}

// Folders made for the DJ get the DJ's mode; folders already there keep theirs.
TEST(DjPermissions, MakesMissingFoldersWithTheDjsMode) {
  PermissionsFolder dir;
  ScopedMasks masks(077, "022");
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
