/*
 * Checks the Spanish wording of error numbers, the judgement of the disk an error was met on, and
 * the verdict on retrying. The wording tables and the retry test pass numbers without a path, so
 * they touch no disk and need no privileges. The disk test mounts small file systems through a
 * holder, adds a pulled-out stick where one can be made, and passes paths on them to meaning_at.
 * That function asks the disk at the moment of the call, so the holder and the stick must stay
 * alive until the last expectation.
 */
#include "core/system_words.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/subprocess.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/held_namespace.hpp"
#include "testutil/usb_stick.hpp"

namespace {

namespace fs = std::filesystem;
using system_words::Doing;
using system_words::Meaning;

TEST(SystemWords, EachCauseInTheDjsWordsAloneAndNamingItsFolder) {
  // Neither call below passes a place, so the number alone decides. That is why EIO reads as a
  // failing disk here, while ENOTCONN and its kin still read as a disk that is gone.
  const struct {
    int err;
    // Matters for the causes worded by direction: ENOENT while writing blames the folder, while
    // reading it blames the entry inside it.
    Doing doing;
    const char* alone;
    const char* in;  // with the folder «F»
  } rows[] = {
      {ENOSPC, Doing::writing, "no queda espacio en el disco", "no queda espacio en el disco de la carpeta «F»"},
      {EDQUOT, Doing::writing, "no queda espacio en el disco", "no queda espacio en el disco de la carpeta «F»"},
      {EROFS, Doing::writing, "el disco es de solo lectura", "la carpeta «F» está en un disco de solo lectura"},
      {EACCES, Doing::writing, "no hay permiso para escribir", "no hay permiso para escribir en la carpeta «F»"},
      {EPERM, Doing::reading, "no hay permiso para leerlo", "no hay permiso para leer en la carpeta «F»"},
      {ENOENT, Doing::writing, "la carpeta no existe", "la carpeta «F» no existe"},
      {ENOENT, Doing::reading, "no existe", "no existe en la carpeta «F»"},
      {ENOTDIR, Doing::writing, "una parte de la ruta no es una carpeta", "una parte de «F» no es una carpeta"},
      {EIO, Doing::reading, "el disco dio un error de lectura o escritura",
       "el disco de la carpeta «F» dio un error de lectura o escritura"},
      {EBUSY, Doing::writing, "está en uso", "la carpeta «F» está en uso"},
      {ENOMEM, Doing::writing, "no queda memoria libre", "no queda memoria libre para usar la carpeta «F»"},
      {0, Doing::writing, "no se pudo escribir ahí", "no se pudo escribir en la carpeta «F»"},
      {0, Doing::reading, "no se pudo leer", "no se pudo leer en la carpeta «F»"},
      {EHOSTDOWN, Doing::writing, "el sistema lo rechazó (error 112)", "el sistema lo rechazó (error 112) en la carpeta «F»"},
      // A disk that is gone, whatever the way the system says it.
      {ENOTCONN, Doing::writing, "el disco se desconectó o dejó de responder",
       "el disco de la carpeta «F» se desconectó o dejó de responder"},
      {ENODEV, Doing::reading, "el disco se desconectó o dejó de responder",
       "el disco de la carpeta «F» se desconectó o dejó de responder"},
      {ENXIO, Doing::writing, "el disco se desconectó o dejó de responder",
       "el disco de la carpeta «F» se desconectó o dejó de responder"},
      {ESTALE, Doing::reading, "el disco se desconectó o dejó de responder",
       "el disco de la carpeta «F» se desconectó o dejó de responder"},
      {ENOMEDIUM, Doing::writing, "el disco se desconectó o dejó de responder",
       "el disco de la carpeta «F» se desconectó o dejó de responder"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(system_words::cause(row.err, row.doing), row.alone);
    // The quotes belong to the argument: cause_in swaps the two characters "{}" for the whole of
    // «F», so "la carpeta {} no existe" becomes "la carpeta «F» no existe".
    EXPECT_EQ(system_words::cause_in(row.err, "«F»", row.doing), row.in);
  }
}

// Whatever the number, the system's own English text never reaches a DJ.
TEST(SystemWords, NoNumberGivesTheSystemsEnglishText) {
  // Runs through 1 to 133, named by the table or not; an unnamed number takes the fallback
  // sentence that carries the number.
  for (int err = 1; err < 134; ++err) {
    SCOPED_TRACE(err);
    // Copied into a string because a later strerror call may overwrite the buffer it returns.
    const std::string english = std::strerror(err);
    for (Doing doing : {Doing::writing, Doing::reading}) {
      EXPECT_EQ(system_words::cause(err, doing).find(english), std::string::npos);
      EXPECT_EQ(system_words::cause_in(err, "«F»", doing).find(english), std::string::npos);
      // The folder must show up on each path through cause_in: put in place of "{}", added in
      // brackets for causes without a folder text such as EADDRINUSE, or appended to the fallback.
      EXPECT_NE(system_words::cause_in(err, "«F»", doing).find("«F»"), std::string::npos);
    }
  }
}

// Where the number alone does not tell, the disk where it was met does, as
// it answers now: ENOSPC from a disk with bytes but no inode left, or with
// neither; EIO from a disk that still answers, or from a stick pulled out
// (its FUSE driver ended). Each disk is a real one, in a mount namespace of
// the test's own.
TEST(SystemWords, ADiskIsJudgedByWhatItSaysOfItselfNow) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount the test's disks";
  // A trial run with a harmless command, so that a machine refusing the namespace skips the test
  // instead of failing it.
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  // Declared before the holder and the stick, so it is destroyed after both of them.
  audio_fixtures::TempDir dir;
  // The mount points must exist before the holder's script runs, since set -e ends it at the first
  // failed mount. "fine" gets no mount and stays a plain folder.
  for (const char* disk : {"inodes", "bytes", "uncounted", "fine"}) fs::create_directories(dir.file(disk));
  // inodes: a disk of 64 MiB whose last inode is taken; bytes: a disk whose
  // last block is taken; uncounted: one that counts no inodes (as btrfs
  // says: none, none free), bytes to spare.
  held_namespace::Holder held(R"sh(set -e
mount -t tmpfs -o size=64m,nr_inodes=8 inodes "$1/inodes"
i=0; while touch "$1/inodes/f$i" 2>/dev/null; do i=$((i+1)); done
mount -t tmpfs -o size=64k bytes "$1/bytes"
dd if=/dev/zero of="$1/bytes/filler" bs=4096 2>/dev/null || true
mount -t tmpfs -o size=64k,nr_inodes=0 uncounted "$1/uncounted"
echo ready
read -r _ || true
)sh",
                              {dir.path().string()}, dir.file("holder.err"));
  // The mounts live in the holder's namespace, so their paths go through here(); "fine" is used as
  // it is.
  const fs::path inodes = held.here(dir.file("inodes")), bytes = held.here(dir.file("bytes"));
  const fs::path fine = dir.file("fine");
  struct Row {
    const char* name;
    int err;
    fs::path at;
    Meaning meaning;
  };
  // The file not made is judged by its disk: statvfs gives ENOENT for it and for "new", and the
  // walk upwards stops at the mount. EDQUOT and the empty path return before any disk is asked,
  // and ENOTCONN is settled by its number.
  std::vector<Row> rows{
      {"no inode left", ENOSPC, inodes, Meaning::no_inode_left},
      {"no inode left, at a file not made", ENOSPC, inodes / "new/analysis_cache.db", Meaning::no_inode_left},
      {"no byte left", ENOSPC, bytes, Meaning::as_numbered},
      {"a disk that counts no inodes", ENOSPC, held.here(dir.file("uncounted")), Meaning::as_numbered},
      {"full by its quota", EDQUOT, inodes, Meaning::as_numbered},
      {"room left", ENOSPC, fine, Meaning::as_numbered},
      {"no place judged", ENOSPC, {}, Meaning::as_numbered},
      {"a read failed on a disk that answers", EIO, fine, Meaning::as_numbered},
      {"a disk that ended its driver", ENOTCONN, {}, Meaning::disk_gone},
  };
  // Stays null where this kind of stick cannot be made; its row and the later check are then left
  // out.
  std::unique_ptr<usb_stick::Stick> stick;
  if (!usb_stick::unavailable(usb_stick::Kind::exfat_fuse)) {
    stick = std::make_unique<usb_stick::Stick>(usb_stick::Kind::exfat_fuse, dir.path(), dir.file("stick"));
    // Made while the stick is still connected, so that the path judged after the pull named a real
    // folder.
    fs::create_directories(stick->here(stick->mount_point() / "Sets"));
    stick->pull();
    rows.push_back({"a read failed on a stick pulled out", EIO, stick->here(stick->mount_point() / "Sets"),
                    Meaning::disk_gone});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(system_words::meaning_at(row.err, row.at), row.meaning);
  }
  // From here on the judged meaning is followed through to the sentence, as the rows above stop at
  // the enum.
  EXPECT_EQ(system_words::cause_in(ENOSPC, "«F»", Doing::writing, inodes),
            "no quedan inodos libres en el disco de la carpeta «F»: no caben más archivos aunque quede espacio");
  EXPECT_EQ(system_words::cause(ENOSPC, Doing::writing, bytes), "no queda espacio en el disco");
  if (stick) {
    EXPECT_EQ(system_words::cause(EIO, Doing::reading, stick->here(stick->mount_point() / "Sets")),
              "el disco se desconectó o dejó de responder");
  }
  // The same EIO as for the stick, but statvfs succeeds on this folder, so the number keeps its
  // own words.
  EXPECT_EQ(system_words::cause(EIO, Doing::reading, fine), "el disco dio un error de lectura o escritura");
}

TEST(SystemWords, OnlyAPlaceThatCanChangeBetweenTriesIsWorthTryingAgain) {
  // may_pass_on_retry lists the lasting refusals and answers true for the rest, so a number it
  // does not name, such as EAGAIN, counts as worth another try.
  for (int err : {ENOSPC, EDQUOT, EROFS, EACCES, EPERM}) EXPECT_FALSE(system_words::may_pass_on_retry(err)) << err;
  // A disk connected again takes the same step.
  for (int err : {EIO, EBUSY, EAGAIN, EINTR, EMFILE, ENOTCONN}) EXPECT_TRUE(system_words::may_pass_on_retry(err)) << err;
}

}  // namespace
