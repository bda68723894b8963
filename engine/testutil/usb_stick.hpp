// A USB stick for one test: a small FAT or exFAT file system made by the
// system's own tools in an image file, mounted through FUSE (exfat-fuse,
// fusefat) or by the kernel's driver, in a mount namespace of its own that a
// holder process keeps. Programs run there through `runner()`; the test
// reaches the stick's files through `here()`. Nothing is mounted outside that
// namespace, and however the test ends (its end of the holder's pipe closes
// with it), the holder unmounts the stick, the driver ends and the loop
// device goes with its last user. Typical use:
//
//   if (auto why = usb_stick::unavailable(kind)) GTEST_SKIP() << *why;
//   usb_stick::Stick stick(kind, dir.path(), dir.file("stick"));
//   std::vector<std::string> argv = stick.runner();
//   argv.insert(argv.end(), {ZELTO_CLI_PROGRAM, "export", ...});
//   read_file(stick.here(stick.mount_point() / "Sets/Set.m3u8"));
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "testutil/held_namespace.hpp"

namespace usb_stick {

enum class Kind { exfat_fuse, fat_fuse, exfat_kernel, fat_kernel };

// "exFAT through FUSE", "FAT by the kernel", ...
std::string_view name_of(Kind kind);

// Why this machine cannot mount a stick of this kind (not the superuser, a
// tool or the kernel's driver missing, no /dev/fuse, no loop devices, no
// mount namespace), or nothing.
std::optional<std::string> unavailable(Kind kind);

// Whom the stick's files show as their owner, as a desktop mounts a stick
// for its user (the kernel's drivers and exfat-fuse take it; fusefat shows
// the superuser's). Every user may read and write every stick's files.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};

class Stick {
 public:
  // An empty 16 MiB stick whose image lies in `work`, mounted at
  // `mount_point` (made when missing; it stays an empty folder outside the
  // stick's namespace). Throws std::runtime_error, with what the system
  // said, when it cannot be made or mounted.
  Stick(Kind kind, const std::filesystem::path& work, std::filesystem::path mount_point, Owner owner = {});
  // Unmounts the stick and waits for its driver to end: everything started
  // through runner() must have ended.
  ~Stick();
  Stick(const Stick&) = delete;
  Stick& operator=(const Stick&) = delete;

  const std::filesystem::path& mount_point() const { return mount_point_; }
  // `named` (an absolute path as the programs run through runner() name
  // it) as this test reaches it.
  std::filesystem::path here(const std::filesystem::path& named) const;
  // The start of an argument list that runs a program in the stick's namespace.
  std::vector<std::string> runner() const;
  // Pulls the stick out under its mount, as a DJ does in the middle of a
  // job: its FUSE driver ends at once, and from then on every call on the
  // stick's files fails as the system answers for a disk that is gone
  // (ENOTCONN). Returns once the driver has ended; only a stick mounted
  // through FUSE.
  void pull();

 private:
  std::filesystem::path mount_point_;
  std::filesystem::path driver_file_;
  std::unique_ptr<held_namespace::Holder> holder_;
};

}  // namespace usb_stick
