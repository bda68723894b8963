#include "core/system_words.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace system_words {
namespace {

// One row per cause: the text alone and the text naming the folder, where
// "{}" stands for the folder as shown.
struct Words {
  const char* alone;
  const char* in;
};

Words words_for(int err, Doing doing) {
  const bool reading = doing == Doing::reading;
  switch (err) {
    // Nothing the system said: the step failed there all the same.
    case 0:
      return reading ? Words{"no se pudo leer", "no se pudo leer en la carpeta {}"}
                     : Words{"no se pudo escribir ahí", "no se pudo escribir en la carpeta {}"};
    case ENOSPC:
    case EDQUOT: return {"no queda espacio en el disco", "no queda espacio en el disco de la carpeta {}"};
    case EROFS: return {"el disco es de solo lectura", "la carpeta {} está en un disco de solo lectura"};
    case EACCES:
    case EPERM:
      return reading ? Words{"no hay permiso para leerlo", "no hay permiso para leer en la carpeta {}"}
                     : Words{"no hay permiso para escribir", "no hay permiso para escribir en la carpeta {}"};
    case ENOENT:
      return reading ? Words{"no existe", "no existe en la carpeta {}"}
                     : Words{"la carpeta no existe", "la carpeta {} no existe"};
    case ENOTDIR: return {"una parte de la ruta no es una carpeta", "una parte de {} no es una carpeta"};
    case ELOOP: return {"la ruta contiene un enlace no permitido", "la carpeta {} contiene un enlace no permitido"};
    case EOPNOTSUPP:
    case ENOSYS:
      // A file system without a call the job needs, whatever the call.
      return {"el sistema de archivos no admite la operación necesaria para guardarlo",
              "el sistema de archivos de la carpeta {} no admite la operación necesaria para guardarlo"};
    case EIO:
      return {"el disco dio un error de lectura o escritura",
              "el disco de la carpeta {} dio un error de lectura o escritura"};
    case EBUSY:
    case ETXTBSY: return {"está en uso", "la carpeta {} está en uso"};
    case ENAMETOOLONG: return {"el nombre es demasiado largo", "un nombre en la carpeta {} es demasiado largo"};
    case EMFILE:
    case ENFILE: return {"hay demasiados archivos abiertos", "hay demasiados archivos abiertos para usar la carpeta {}"};
    case ENOMEM:
    case ENOBUFS: return {"no queda memoria libre", "no queda memoria libre para usar la carpeta {}"};
    case EFBIG: return {"el archivo es demasiado grande", "un archivo de la carpeta {} es demasiado grande"};
    case EEXIST: return {"ya existe", "ya existe en la carpeta {}"};
    case EISDIR: return {"es una carpeta", "es una carpeta dentro de {}"};
    case EXDEV: return {"está en otro disco", "está en otro disco que la carpeta {}"};
    case EADDRNOTAVAIL: return {"la dirección local 127.0.0.1 no está disponible en este equipo", nullptr};
    case EADDRINUSE: return {"no queda ningún puerto libre en la dirección local", nullptr};
    case EAFNOSUPPORT: return {"el sistema no tiene red IPv4", nullptr};
    default: return {nullptr, nullptr};
  }
}

constexpr Words kNoInodeLeft{"no quedan inodos libres en el disco: no caben más archivos aunque quede espacio",
                             "no quedan inodos libres en el disco de la carpeta {}: no caben más archivos aunque "
                             "quede espacio"};
constexpr Words kDiskGone{"el disco se desconectó o dejó de responder",
                          "el disco de la carpeta {} se desconectó o dejó de responder"};

// The numbers of a disk that is no longer there: a FUSE driver that ended
// (ENOTCONN), a device removed under its mount (ENODEV, ENXIO), a network
// share's file gone stale, a card reader without its card.
bool gone_by_number(int err) {
  switch (err) {
    case ENOTCONN:
    case ENODEV:
    case ENXIO:
    case ESTALE:
    case ENOMEDIUM:
      return true;
    default:
      return false;
  }
}

// What the system says of the disk at `at`, or at the nearest folder above
// it that exists: 0 with `vfs` filled, else the error it answered.
int disk_at(std::filesystem::path at, struct statvfs& vfs) {
  for (;;) {
    if (::statvfs(at.c_str(), &vfs) == 0) return 0;
    const int err = errno;
    if ((err != ENOENT && err != ENOTDIR) || !at.has_relative_path()) return err;
    at = at.parent_path();
  }
}

Words words_of(int err, Doing doing, const std::filesystem::path& at) {
  switch (meaning_at(err, at)) {
    case Meaning::no_inode_left: return kNoInodeLeft;
    case Meaning::disk_gone: return kDiskGone;
    case Meaning::as_numbered: break;
  }
  return words_for(err, doing);
}

}  // namespace

Meaning meaning_at(int err, const std::filesystem::path& at) {
  if (gone_by_number(err)) return Meaning::disk_gone;
  if (at.empty() || (err != EIO && err != ENOSPC)) return Meaning::as_numbered;
  struct statvfs vfs {};
  const int answer = disk_at(at, vfs);
  if (err == EIO) {
    // A disk that fails one read still answers for itself; one that is gone
    // fails even that.
    return answer == EIO || gone_by_number(answer) ? Meaning::disk_gone : Meaning::as_numbered;
  }
  // ENOSPC: bytes the writer may still use, but no inode (a file system
  // that counts no inodes says 0 of them).
  if (answer != 0 || vfs.f_files == 0 || vfs.f_favail != 0) return Meaning::as_numbered;
  const auto bytes_free = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
  return bytes_free > 0 ? Meaning::no_inode_left : Meaning::as_numbered;
}

std::string cause(int err, Doing doing, const std::filesystem::path& at) {
  if (const Words w = words_of(err, doing, at); w.alone) return w.alone;
  return "el sistema lo rechazó (error " + std::to_string(err) + ")";
}

std::string cause_in(int err, std::string_view shown, Doing doing, const std::filesystem::path& at) {
  const Words w = words_of(err, doing, at);
  if (!w.in && w.alone) return std::string(w.alone) + " (en la carpeta " + std::string(shown) + ")";
  if (!w.in) return "el sistema lo rechazó (error " + std::to_string(err) + ") en la carpeta " + std::string(shown);
  std::string text = w.in;
  if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, shown);
  return text;
}

bool may_pass_on_retry(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EACCES:
    case EPERM:
    case ENOTDIR:
    case ELOOP:
    case EOPNOTSUPP:
    case ENAMETOOLONG:
      return false;
    default:
      return true;
  }
}

}  // namespace system_words
