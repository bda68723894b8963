#include "core/system_words.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

using system_words::Doing;

TEST(SystemWords, EachCauseInTheDjsWordsAloneAndNamingItsFolder) {
  const struct {
    int err;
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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(system_words::cause(row.err, row.doing), row.alone);
    EXPECT_EQ(system_words::cause_in(row.err, "«F»", row.doing), row.in);
  }
}

// Whatever the number, the system's own English text never reaches a DJ.
TEST(SystemWords, NoNumberGivesTheSystemsEnglishText) {
  for (int err = 1; err < 134; ++err) {
    SCOPED_TRACE(err);
    const std::string english = std::strerror(err);
    for (Doing doing : {Doing::writing, Doing::reading}) {
      EXPECT_EQ(system_words::cause(err, doing).find(english), std::string::npos);
      EXPECT_EQ(system_words::cause_in(err, "«F»", doing).find(english), std::string::npos);
      EXPECT_NE(system_words::cause_in(err, "«F»", doing).find("«F»"), std::string::npos);
    }
  }
}

TEST(SystemWords, OnlyAPlaceThatCanChangeBetweenTriesIsWorthTryingAgain) {
  for (int err : {ENOSPC, EDQUOT, EROFS, EACCES, EPERM}) EXPECT_FALSE(system_words::may_pass_on_retry(err)) << err;
  for (int err : {EIO, EBUSY, EAGAIN, EINTR, EMFILE}) EXPECT_TRUE(system_words::may_pass_on_retry(err)) << err;
}

}  // namespace
