#include "support/dj_words.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using private_files::Failure;
using private_files::Problem;

// Every kind of failure a DJ's sentence may carry, in the DJ's words: the
// rule's refusals, its reasons after an entry's name, and the system's
// error numbers.
TEST(DjWords, EveryFailureOfTheProgramsFilesInTheDjsWords) {
  const fs::path f = "/home/dj/.local/share/x/analysis_cache.db";
  const struct {
    Failure failure;
    const char* words;
  } rows[] = {
      {{"folder", EPERM, "/x belongs to another user", Problem::other_owner, "/x"}, "es de otro usuario de este equipo"},
      {{"folder", EPERM, "/x is open to other users", Problem::open_to_others, "/x"},
       "lo pueden cambiar otros usuarios de este equipo"},
      {{"open", EPERM, f.string() + std::string(private_files::kNotOwnFile) + "another name reaches it", Problem::none, f},
       "otro nombre lleva también a él"},
      {{"open", ELOOP, f.string() + std::string(private_files::kNotOwnFile) + "it is a link", Problem::none, f}, "es un enlace"},
      {{"remove", EAGAIN, f.string() + ": changed while it was removed", Problem::none, f}, "cambió mientras se borraba"},
      {{"write", ENOSPC, "No space left on device", Problem::none, {}}, "no queda espacio en el disco"},
      {{"persist", EROFS, "Read-only file system", Problem::none, {}}, "el disco es de solo lectura"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failure.text);
    EXPECT_EQ(dj_words::cause(row.failure), row.words);
  }
}

// What the DJ can do: free space; give back a folder of the superuser's in
// the home; nothing to say for a reason the rule gave.
TEST(DjWords, TheRemedyFitsTheCause) {
  scratch_dir::ScratchDir tmp;
  const fs::path folder = tmp.path() / "it's data";
  fs::create_directories(folder);
  const dj_words::Unkept full{folder, {"write", ENOSPC, "", Problem::none, {}}};
  EXPECT_EQ(dj_words::remedy(full), "Libera espacio en ese disco.");
  EXPECT_EQ(dj_words::place_and_cause(full), "«" + folder.string() + "»: no queda espacio en el disco");
  const dj_words::Unkept linked{folder / "a.db",
                                {"open", EPERM, (folder / "a.db").string() + std::string(private_files::kNotOwnFile) +
                                                    "another name reaches it", Problem::none, folder / "a.db"}};
  EXPECT_EQ(dj_words::remedy(linked), "");
  // Nothing found wrong where the step failed: a plain cause, never a
  // bare error number.
  const dj_words::Unkept unknown = dj_words::diagnose(folder, 0);
  EXPECT_EQ(dj_words::place_and_cause(unknown), "«" + folder.string() + "»: no se pudo escribir ahí");
  EXPECT_EQ(dj_words::remedy(unknown), "");
  if (::geteuid() == 0) {  // the folder is the superuser's, as a start with sudo leaves it
    const dj_words::Unkept root{folder, {"folder", EPERM, "", Problem::other_owner, folder}};
    EXPECT_EQ(dj_words::remedy(root),
              "Suele quedar así al abrir Zelto Key con sudo; para que vuelva a ser de tu usuario, ejecuta sudo "
              "chown -R $USER '" + (tmp.path() / "it'\\''s data").string() + "' en una terminal.");
  }
}

}  // namespace
