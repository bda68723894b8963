#include "testutil/usb_stick.hpp"

#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/subprocess.hpp"

namespace usb_stick {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kImageBytes = 16u << 20;

// The holder, in its mount namespace: mounts the stick ($1 the driver,
// $2 the image, $3 the mount point, $4 the mount options), says "ready",
// then keeps it until its standard input ends (the test closed its end, or
// ended), unmounts it and waits for the FUSE driver to end. The driver runs
// in the foreground as its child. It is not made to end with the holder:
// a driver of a block device that is the last process of its namespace
// when it ends waits for itself at the unmount, for ever. Only the holder
// ends it, by unmounting, so the holder ignores the signals a terminal or a
// test runner sends. A loop device under a driver is detached once the
// driver holds it, so it goes when the driver lets go of it.
constexpr const char* kHolder = R"sh(set -eu
trap '' HUP INT TERM
PATH=/usr/sbin:/usr/bin:/sbin:/bin
kind=$1 image=$2 at=$3 opts=$4 pidfile=$5
driver= dev=
case $kind in
  exfat-fuse)
    dev=$(losetup --find --show "$image")
    mount.exfat-fuse -d -o "$opts" "$dev" "$at" >/dev/null 2>&1 &
    driver=$! ;;
  fusefat)
    fusefat -f -o "rw+,$opts" "$image" "$at" >/dev/null 2>&1 &
    driver=$! ;;
  *)
    mount -t "$kind" -o "loop,$opts" "$image" "$at" ;;
esac
until mountpoint -q "$at"; do
  if [ -n "$driver" ] && ! kill -0 "$driver" 2>/dev/null; then
    echo "the $kind driver ended before the stick was mounted" >&2
    [ -z "$dev" ] || losetup --detach "$dev"
    exit 1
  fi
  sleep 0.02
done
[ -z "$dev" ] || losetup --detach "$dev"
[ -z "$driver" ] || echo "$driver" > "$pidfile"
echo ready
read -r _ || true
umount "$at" || umount --lazy "$at"
[ -z "$driver" ] || wait "$driver" || true
)sh";

struct Tools {
  const char* filesystem;  // as the kernel names it
  const char* mkfs;
  const char* mkfs_package;
  const char* driver;  // the holder's name for how it mounts
  const char* driver_program;  // none for the kernel's drivers
  const char* driver_package;
  bool fuse;
  bool loop;
};

Tools tools_of(Kind kind) {
  switch (kind) {
    case Kind::exfat_fuse:
      return {"exfat", "/usr/sbin/mkfs.exfat", "exfatprogs", "exfat-fuse", "/usr/sbin/mount.exfat-fuse", "exfat-fuse",
              true, true};
    case Kind::fat_fuse:
      return {"vfat", "/usr/sbin/mkfs.vfat", "dosfstools", "fusefat", "/usr/bin/fusefat", "fusefat", true, false};
    case Kind::exfat_kernel:
      return {"exfat", "/usr/sbin/mkfs.exfat", "exfatprogs", "exfat", nullptr, nullptr, false, true};
    case Kind::fat_kernel:
      return {"vfat", "/usr/sbin/mkfs.vfat", "dosfstools", "vfat", nullptr, nullptr, false, true};
  }
  throw std::logic_error("unknown stick kind");
}

// Whether the running kernel has the file system, or a module of it to load.
bool kernel_has(const std::string& filesystem) {
  std::ifstream list("/proc/filesystems");
  for (std::string line; std::getline(list, line);) {
    if (line.size() > filesystem.size() && line.compare(line.size() - filesystem.size(), filesystem.size(), filesystem) == 0 &&
        (line[line.size() - filesystem.size() - 1] == '\t' || line[line.size() - filesystem.size() - 1] == ' '))
      return true;
  }
  struct utsname u {};
  if (::uname(&u) != 0) return false;
  std::ifstream modules(std::string("/lib/modules/") + u.release + "/modules.dep");
  for (std::string line; std::getline(modules, line);)
    if (line.find("/" + filesystem + ".ko") != std::string::npos) return true;
  return false;
}

}  // namespace

std::string_view name_of(Kind kind) {
  switch (kind) {
    case Kind::exfat_fuse: return "exFAT through FUSE";
    case Kind::fat_fuse: return "FAT through FUSE";
    case Kind::exfat_kernel: return "exFAT by the kernel";
    case Kind::fat_kernel: return "FAT by the kernel";
  }
  return "?";
}

std::optional<std::string> unavailable(Kind kind) {
  if (::geteuid() != 0) return std::string("only the superuser can mount a stick");
  const Tools t = tools_of(kind);
  if (::access(t.mkfs, X_OK) != 0) return std::string(t.mkfs) + " is missing (scripts/setup.sh installs " + t.mkfs_package + ")";
  if (t.driver_program != nullptr && ::access(t.driver_program, X_OK) != 0)
    return std::string(t.driver_program) + " is missing (scripts/setup.sh installs " + t.driver_package + ")";
  if (t.fuse && ::access("/dev/fuse", R_OK | W_OK) != 0) return std::string("this machine has no /dev/fuse");
  if (t.loop && ::access("/dev/loop-control", R_OK | W_OK) != 0) return std::string("this machine has no loop devices");
  if (!t.fuse && !kernel_has(t.filesystem))
    return "this machine's kernel has no " + std::string(t.filesystem) + " driver (/proc/filesystems)";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).exit_code != 0)
    return std::string("this machine gives no process a mount namespace of its own");
  return std::nullopt;
}

Stick::Stick(Kind kind, const fs::path& work, fs::path mount_point, Owner owner) : mount_point_(std::move(mount_point)) {
  const Tools t = tools_of(kind);
  driver_file_ = work / ("stick-" + std::string(t.driver) + ".pid");
  const fs::path image = work / ("stick-" + std::string(t.driver) + ".img");
  const fs::path said = work / ("stick-" + std::string(t.driver) + ".err");
  fs::create_directories(mount_point_);
  {
    std::ofstream(image, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(image, kImageBytes);
  }
  subprocess::Options bounded;
  bounded.timeout = std::chrono::seconds(60);
  const auto made = subprocess::run({t.mkfs, image.string()}, bounded);
  if (!made.ok()) throw std::runtime_error(std::string(t.mkfs) + " failed: " + made.err + made.out);

  // Every user may write, as on a stick mounted for all of them.
  std::string options = "uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid) + ",umask=0";
  if (kind == Kind::exfat_fuse) options = "allow_other," + options;
  if (kind == Kind::fat_fuse) options = "allow_other";

  try {
    holder_ = std::make_unique<held_namespace::Holder>(
        kHolder, std::vector<std::string>{t.driver, image.string(), mount_point_.string(), options, driver_file_.string()},
        said);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("the " + std::string(name_of(kind)) + " stick was not mounted: " + e.what());
  }
}

Stick::~Stick() = default;

void Stick::pull() {
  std::ifstream in(driver_file_);
  pid_t driver = 0;
  if (!(in >> driver) || driver <= 0) throw std::logic_error("only a stick mounted through FUSE can be pulled out");
  if (::kill(driver, SIGKILL) != 0) throw std::runtime_error("the stick's driver " + std::to_string(driver) + " is gone");
  // Ended once the holder, its parent, has reaped it or it is a zombie.
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(driver) + "/stat");
    std::string pid, name, state;
    if (!(stat >> pid >> name >> state) || state == "Z") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

fs::path Stick::here(const fs::path& named) const { return holder_->here(named); }

std::vector<std::string> Stick::runner() const { return holder_->runner(); }

}  // namespace usb_stick
