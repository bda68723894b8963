#include "core/snapshot_folder.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

void days_ago(const fs::path& p, int days) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// A folder made for the test, removed with what it holds.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "zelto-snapshot-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Where a leftover lies decides what proves it one: in a folder no other
// user may change (this user's or the system's, closed to others' writes or
// sticky), where nobody else
// can have renamed a folder of the DJ's to a leftover's name, its name,
// owner, mode, files and age do; in one others may change without the
// sticky bit, only the program's mark does. The owner of the folder and of
// each file in it is checked wherever it lies.
TEST(SnapshotFolder, ALeftoverIsProvedByItsMarkWhereOthersMayRenameEntries) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kOther = 4242;
  const snapshot_folder::Kind kind{[](std::string_view name) { return name.starts_with("snap-") && name.size() == 11; },
                                   std::chrono::hours(1)};
  const struct Place {
    const char* what;
    mode_t mode;
    bool closed;             // no other user may change it
    bool of_another = false;  // another user's (whose entries that user may rename)
  } places[] = {
      {"a folder closed to others", 0700, true},
      {"a sticky folder open to all", 01777, true},
      {"a folder open to all", 0777, false},
      {"a folder open to a group", 02775, false},
      {"another user's folder, closed to others", 0755, false, true},
  };
  const auto mark = [](const fs::path& folder, std::string_view text) {
    write_text(folder / snapshot_folder::kMarkFile, text);
    fs::permissions(folder / snapshot_folder::kMarkFile, fs::perms::owner_read | fs::perms::owner_write);
  };
  const struct Row {
    const char* what;
    bool needs_root;
    std::function<void(const fs::path& folder)> make;  // the folder made 0700, holding a file "copy"
    bool removed_where_closed, removed_where_open;
  } rows[] = {
      {"a killed run's, marked", false, [&](const fs::path& f) { mark(f, snapshot_folder::kMark); }, true, true},
      {"an earlier version's, without a mark", false, [](const fs::path&) {}, true, false},
      {"a mark of other content", false, [&](const fs::path& f) { mark(f, "zelto-key snapshot folder 2\n"); }, true,
       false},
      {"a mark of another user's", true,
       [&](const fs::path& f) {
         mark(f, snapshot_folder::kMark);
         ASSERT_EQ(::lchown((f / snapshot_folder::kMarkFile).c_str(), kOther, kOther), 0);
       },
       false, false},
      {"another user's folder, marked, of the DJ's files", true,
       [&](const fs::path& f) {
         mark(f, snapshot_folder::kMark);
         ASSERT_EQ(::lchown(f.c_str(), kOther, kOther), 0);
       },
       false, false},
      {"the DJ's folder, marked, holding another user's file", true,
       [&](const fs::path& f) {
         mark(f, snapshot_folder::kMark);
         ASSERT_EQ(::lchown((f / "copy").c_str(), kOther, kOther), 0);
       },
       false, false},
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.what);
    Scratch scratch;
    const fs::path dir = scratch.path / "place";
    fs::create_directory(dir);
    if (place.of_another && !root) continue;  // only the superuser can give it away
    if (root) {
      ASSERT_EQ(::chown(dir.c_str(), place.of_another ? kOther : 0, 4343), 0);
    }
    ASSERT_EQ(::chmod(dir.c_str(), place.mode), 0);
    std::vector<fs::path> made;
    int n = 0;
    for (const Row& row : rows) {
      if (row.needs_root && !root) continue;
      const fs::path folder = dir / ("snap-Row00" + std::to_string(n++));
      fs::create_directory(folder);
      ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
      write_text(folder / "copy", "a copy");
      row.make(folder);
      days_ago(folder, 2);
      made.push_back(folder);
    }
    // One a killed run really left: made and marked as every run makes it.
    {
      snapshot_folder::Held left(dir, "snap-");
      write_text(left.path() / "copy", "a copy");
      made.push_back(left.path());
      left.release();
    }
    days_ago(made.back(), 2);
    snapshot_folder::sweep(dir, kind);
    n = 0;
    for (const Row& row : rows) {
      if (row.needs_root && !root) continue;
      const bool removed = place.closed ? row.removed_where_closed : row.removed_where_open;
      EXPECT_EQ(fs::exists(made[n]), !removed) << row.what;
      if (!removed) {
        EXPECT_TRUE(fs::exists(made[n] / "copy")) << row.what;
      }
      ++n;
    }
    EXPECT_FALSE(fs::exists(made.back())) << "the one a killed run left";
  }
}

// A live folder that another user moved away, a folder of the DJ's given
// its name: its removal empties the folder it holds, wherever that lies
// now, and leaves the DJ's folder at its name whole.
TEST(SnapshotFolder, ItsRemovalGoesThroughTheFolderItHoldsNeverItsName) {
  Scratch scratch;
  snapshot_folder::Held held(scratch.path, "snap-");
  write_text(held.path() / "master.db", "a copy");
  const fs::path name = held.path();
  fs::rename(name, scratch.path / "moved");
  fs::create_directory(name);
  write_text(name / "notes.txt", "the DJ's");
  std::error_code ec;
  held.remove(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(fs::exists(name / "notes.txt"));
  EXPECT_TRUE(fs::is_empty(scratch.path / "moved"));
}

// A folder made but not opened, for want of a free descriptor, is said with
// the system's reason (not as another's lock), and is not left behind.
TEST(SnapshotFolder, AFolderThatCannotBeOpenedSaysWhy) {
  std::string tmpl = (fs::temp_directory_path() / "zelto-snapshot-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No descriptor left to open: every number below the limit is taken.
    const int lowest_free = ::dup(0);
    if (lowest_free < 0) ::_exit(3);
    ::close(lowest_free);
    const rlimit none{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(3);
    try {
      snapshot_folder::Held held(dir, "snap-");
      ::_exit(4);
    } catch (const fs::filesystem_error& e) {
      ::_exit(e.code().value() == EMFILE ? 0 : e.code().value() == EBUSY ? 1 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: said as busy; 2: another reason; 3: no set-up; 4: held";
  EXPECT_TRUE(fs::is_empty(dir)) << "the folder made is not left behind";
  fs::remove_all(dir);
}

}  // namespace
