// The update package's unpack: archives written by the system's tar in each
// of its formats, and archives written entry by entry with libarchive for
// what tar would not write (names that leave the folder, an entry twice,
// links and devices, a sparse file), damaged or cut short here, unpacked
// into a scratch folder under small bounds.
#include "shell/update_package.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive_entry.h>

#include <cstring>
#include <fstream>
#include <map>

#include "core/subprocess.hpp"
#include "core/unique_fd.hpp"
#include "support/scratch_dir.hpp"
#include "shell/tar_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using tar_test::gzip;
using tar_test::Tar;

std::string package_file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_package_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The tree under `root`: each entry's relative path and what it is
// ("dir", "file 755 <content>").
std::map<std::string, std::string> unpacked_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto st = fs::symlink_status(e.path());
    const std::string rel = fs::relative(e.path(), root).string();
    if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else if (fs::is_regular_file(st)) {
      struct stat raw {};
      ::lstat(e.path().c_str(), &raw);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", raw.st_mode & 0777);
      out[rel] = std::string("file ") + mode + " " + package_file_bytes(e.path());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

struct UnpackOutcome {
  std::string code;  // "" when it unpacked
  std::string text;
};

UnpackOutcome unpack_archive(const fs::path& archive, const fs::path& into, update_package::Limits limits,
               update_package::Hooks hooks = {}) {
  fs::create_directories(into);
  const unique_fd::Fd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  const unique_fd::Fd folder(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  try {
    update_package::unpack(in.get(), folder.get(), limits, hooks);
  } catch (const update_package::UnpackError& e) {
    return {e.code(), e.what()};
  }
  return {};
}

constexpr update_package::Limits kRoomyLimits{1u << 20, 100};

std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// What the system's tar writes in a UTF-8 locale, in each of its formats,
// with names longer than a header holds, names in UTF-8 (composed and
// decomposed) and in Latin-1, folders listed or not, and the execute bit;
// unpacked under the test's C locale and under a UTF-8 one, as a DJ's
// program runs, to the same names.
TEST(UpdatePackage, UnpacksWhatTarWritesInEachFormat) {
  ::umask(022);
  scratch_dir::ScratchDir tmp;
  const fs::path src = tmp.path() / "src";
  const std::string deep = std::string(60, 'd') + "/" + std::string(70, 'e');
  fs::create_directories(src / "resources" / deep);
  put_package_file(src / "zelto-key", "#!/bin/sh\necho 2.7.0\n");
  fs::permissions(src / "zelto-key", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  put_package_file(src / "resources" / deep / (std::string(90, 'n') + ".txt"), "far down\n");
  put_package_file(src / "resources" / "empty", "");
  put_package_file(src / "resources" / "canci\xc3\xb3n.txt", "utf-8\n");
  put_package_file(src / "resources" / "cancio\xcc\x81n.txt", "utf-8, decomposed\n");
  put_package_file(src / "resources" / "canci\xf3n.txt", "latin-1\n");
  const std::map<std::string, std::string> expected = unpacked_tree(src);
  for (const char* format : {"gnu", "pax", "ustar", "oldgnu"}) {
    SCOPED_TRACE(format);
    const fs::path archive = tmp.path() / (std::string(format) + ".tar.gz");
    const auto r = subprocess::run({"env", "LC_ALL=C.UTF-8", "tar", "--create", "--gzip", "--format", format, "--file",
                                    archive.string(), "--directory", src.string(), "."});
    ASSERT_TRUE(r.ok()) << r.err;
    for (const char* locale : {"C", "C.UTF-8"}) {
      SCOPED_TRACE(locale);
      const locale_t chosen = ::newlocale(LC_ALL_MASK, locale, locale_t{});
      ASSERT_NE(chosen, locale_t{});
      const locale_t before = ::uselocale(chosen);
      const fs::path into = tmp.path() / (std::string("into-") + format + "-" + locale);
      std::vector<std::string> written;
      const UnpackOutcome got =
          unpack_archive(archive, into, kRoomyLimits, {{}, [&](const std::string& n) { written.push_back(n); }});
      ::uselocale(before);
      ::freelocale(chosen);
      EXPECT_EQ(got.code, "") << got.text;
      EXPECT_EQ(unpacked_tree(into), expected);
      EXPECT_FALSE(written.empty());
    }
  }
  // Two gzip members one after the other read as one archive.
  put_package_file(tmp.path() / "members.tar.gz",
                   gzip(Tar().file("a", "first\n").bytes(false)) + gzip(Tar().file("b", "second\n").bytes()));
  EXPECT_EQ(unpack_archive(tmp.path() / "members.tar.gz", tmp.path() / "members", kRoomyLimits).code, "");
  EXPECT_EQ(unpacked_tree(tmp.path() / "members"),
            (std::map<std::string, std::string>{{"a", "file 644 first\n"}, {"b", "file 644 second\n"}}));
  // An old writer's folder: a plain entry whose name ends with a slash,
  // also when the name is in a pax header and beyond ASCII.
  put_package_file(tmp.path() / "old.tar.gz",
                   gzip(Tar()
                            .file("old/", "", 0755)
                            .file("old/x", "y")
                            .pax_header({"path=canci\xc3\xb3n/"})
                            .file("placeholder", "", 0755)
                            .bytes()));
  EXPECT_EQ(unpack_archive(tmp.path() / "old.tar.gz", tmp.path() / "old", kRoomyLimits).code, "");
  EXPECT_EQ(unpacked_tree(tmp.path() / "old"),
            (std::map<std::string, std::string>{{"old", "dir"}, {"old/x", "file 644 y"}, {"canci\xc3\xb3n", "dir"}}));
}

// What the unpack refuses, and that nothing of a refused entry, nor
// anything outside the folder, is written.
TEST(UpdatePackage, RefusesWhatIsNotAFolderOfPlainFilesWithinItsBounds) {
  scratch_dir::ScratchDir tmp;
  const std::string big(400 * 1024, 'b');
  std::string noise(64 * 1024, '\0');  // what gzip cannot make smaller
  std::uint32_t x = 1;
  for (char& c : noise) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  const struct {
    const char* name;
    std::string archive;  // the gzip-compressed bytes
    update_package::Limits limits;
    const char* code;
    std::vector<std::string> absent;  // entries of the package that must not be there
  } cases[] = {
      {"a symbolic link", gzip(Tar().file("zelto-key", "x").symlink("passwd", "/etc/passwd").bytes()), kRoomyLimits,
       "entry_refused", {"passwd"}},
      {"a hard link", gzip(Tar().file("zelto-key", "x").hardlink("again", "zelto-key").bytes()), kRoomyLimits,
       "entry_refused", {"again"}},
      {"a hard link with a body",
       gzip(Tar().file("zelto-key", "x").hardlink_with_body("again", "zelto-key", "body").file("after", "y").bytes()),
       kRoomyLimits, "entry_refused", {"again", "after"}},
      {"a pipe", gzip(Tar().special("fifo", AE_IFIFO).bytes()), kRoomyLimits, "entry_refused", {"fifo"}},
      {"a device", gzip(Tar().special("sda", AE_IFBLK).bytes()), kRoomyLimits, "entry_refused", {"sda"}},
      {"a sparse file", gzip(Tar().sparse("holes", 64 * 1024, "data").bytes()), kRoomyLimits, "entry_refused",
       {"holes"}},
      {"a name that climbs out", gzip(Tar().file("./resources/../../escaped", "x").bytes()), kRoomyLimits, "entry_refused",
       {"../escaped"}},
      {"an absolute name", gzip(Tar().file("/escaped-too", "x").bytes()), kRoomyLimits, "entry_refused", {}},
      {"a file twice", gzip(Tar().file("a", "one").file("a", "two").bytes()), kRoomyLimits, "entry_refused", {}},
      {"a folder where a file is", gzip(Tar().file("a", "one").folder("a").bytes()), kRoomyLimits, "entry_refused", {}},
      {"a file without a name", gzip(Tar().file(".", "x").bytes()), kRoomyLimits, "entry_refused", {}},
      {"a name of more than 4096 bytes", gzip(Tar().file(repeated(std::string(200, 'd') + "/", 21) + "f", "x").bytes()),
       kRoomyLimits, "entry_refused", {std::string(200, 'd')}},
      {"folders nested more than 64 deep", gzip(Tar().file(repeated("d/", 65) + "f", "x").bytes()), kRoomyLimits,
       "entry_refused", {"d"}},
      {"a file where a folder goes", gzip(Tar().file("a", "one").file("a/b", "two").bytes()), kRoomyLimits,
       "entry_refused", {"a/b"}},
      {"files past the bytes' bound", gzip(Tar().file("a", big).file("b", big).file("c", big).bytes()),
       {1u << 20, 100}, "too_large", {"c"}},
      {"one file past the bound, content cut off", gzip(Tar().cut_off("huge", std::uint64_t{1} << 40)), kRoomyLimits,
       "too_large", {"huge"}},
      {"entries past their bound", gzip(Tar().file("a", "").file("b", "").folder("c").file("d", "").bytes()),
       {1u << 20, 3}, "too_large", {"d"}},
      {"no gzip", Tar().file("a", "x").bytes(), kRoomyLimits, "package_invalid", {"a"}},
      {"gzip twice", gzip(gzip(Tar().file("a", "x").bytes())), kRoomyLimits, "package_invalid", {"a"}},
      {"a damaged gzip stream",
       [] {
         std::string z = gzip(Tar().file("a", "x").bytes());
         if (z[3] != 0) throw std::runtime_error("the gzip header has optional fields");
         z[10] |= 0x06;  // the first deflate block's kind, after a 10-byte gzip header: the reserved one
         return z;
       }(),
       kRoomyLimits, "package_invalid", {"a"}},
      {"the gzip stream cut short", gzip(Tar().file("a", noise).bytes()).substr(0, 20000), kRoomyLimits,
       "package_invalid", {}},
      {"the archive cut short in a file", gzip(Tar().file("a", noise).bytes().substr(0, 512 + 1000)), kRoomyLimits,
       "package_invalid", {}},
      {"the archive cut short in a header", gzip(Tar().file("a", "x").file("b", "y").bytes().substr(0, 1024 + 100)),
       kRoomyLimits, "package_invalid", {"b"}},
      {"a file shorter than its pax header says",
       gzip(Tar().pax_header({"SCHILY.realsize=100"}).file("short", "x").bytes()), kRoomyLimits, "package_invalid", {}},
      {"an empty archive", gzip(Tar().bytes()), kRoomyLimits, "package_invalid", {}},
      {"a folder with content", gzip(Tar().file("old/", "content").bytes()), kRoomyLimits, "package_invalid", {"old"}},
      {"a broken pax header",
       [] {
         std::string t = Tar().file(std::string(120, 'n'), "x").bytes();
         t[512] = 'x';  // the pax record's length, in the block after the pax header's own
         return gzip(t);
       }(),
       kRoomyLimits, "package_invalid", {std::string(120, 'n')}},
      {"a broken header",
       [] {
         std::string t = Tar().file("a", "x").bytes();
         t[3] ^= 1;  // the name changes, the checksum does not
         return gzip(t);
       }(),
       kRoomyLimits, "package_invalid", {"a", "`"}},
      {"a broken header after the first",
       [] {
         std::string t = Tar().file("a", "x").file("b", "y").bytes();
         t[1024 + 3] ^= 1;
         return gzip(t);
       }(),
       kRoomyLimits, "package_invalid", {"b"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_dir = tmp.path() / std::to_string(n++);
    const fs::path into = case_dir / "into" / "program";
    fs::create_directories(into);
    put_package_file(case_dir / "package.tar.gz", c.archive);
    const UnpackOutcome got = unpack_archive(case_dir / "package.tar.gz", into, c.limits);
    EXPECT_EQ(got.code, c.code) << got.text;
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(into / name))) << name;
    // Nothing beside the folder it unpacks into, nor at the root.
    EXPECT_EQ(std::distance(fs::directory_iterator(case_dir / "into"), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists("/escaped-too"));
  }
}

// A stop asked for ends the unpack within a file between its pieces, and
// before the next entry.
TEST(UpdatePackage, AStopEndsTheUnpackWithinOnePiece) {
  scratch_dir::ScratchDir tmp;
  const std::string large(3 * update_package::kPieceBytes, 'l');
  put_package_file(tmp.path() / "p.tar.gz", gzip(Tar().file("first", "1").file("large", large).file("last", "3").bytes()));
  bool stop = false;
  update_package::Hooks hooks;
  hooks.stop = [&] {
    // The stop comes once the large file has one piece written.
    if (fs::exists(tmp.path() / "into" / "large") && fs::file_size(tmp.path() / "into" / "large") > 0) stop = true;
    return stop;
  };
  const UnpackOutcome got = unpack_archive(tmp.path() / "p.tar.gz", tmp.path() / "into", {8u << 20, 10}, hooks);
  EXPECT_EQ(got.code, "stopped") << got.text;
  EXPECT_EQ(package_file_bytes(tmp.path() / "into" / "first"), "1");
  EXPECT_EQ(fs::file_size(tmp.path() / "into" / "large"), update_package::kPieceBytes);
  EXPECT_FALSE(fs::exists(tmp.path() / "into" / "last"));
  // Asked for once an entry is whole, it ends the unpack before the next,
  // a folder or a file without content too.
  put_package_file(tmp.path() / "q.tar.gz", gzip(Tar().file("first", "1").folder("folder").file("empty", "").bytes()));
  stop = false;
  hooks.stop = [&] { return stop; };
  hooks.written = [&](const std::string& name) { stop = name == "first"; };
  const UnpackOutcome then = unpack_archive(tmp.path() / "q.tar.gz", tmp.path() / "into-q", {8u << 20, 10}, hooks);
  EXPECT_EQ(then.code, "stopped") << then.text;
  EXPECT_TRUE(fs::exists(tmp.path() / "into-q" / "first"));
  EXPECT_FALSE(fs::exists(tmp.path() / "into-q" / "folder"));
  EXPECT_FALSE(fs::exists(tmp.path() / "into-q" / "empty"));
}

}  // namespace
