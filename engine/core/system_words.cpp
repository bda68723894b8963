#include "core/system_words.hpp"

#include <cerrno>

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
    case ENXIO:
    case ENODEV: return {"el disco no está disponible", "el disco de la carpeta {} no está disponible"};
    case EXDEV: return {"está en otro disco", "está en otro disco que la carpeta {}"};
    case EADDRNOTAVAIL: return {"la dirección local 127.0.0.1 no está disponible en este equipo", nullptr};
    case EADDRINUSE: return {"no queda ningún puerto libre en la dirección local", nullptr};
    case EAFNOSUPPORT: return {"el sistema no tiene red IPv4", nullptr};
    default: return {nullptr, nullptr};
  }
}

}  // namespace

std::string cause(int err, Doing doing) {
  if (const Words w = words_for(err, doing); w.alone) return w.alone;
  return "el sistema lo rechazó (error " + std::to_string(err) + ")";
}

std::string cause_in(int err, std::string_view shown, Doing doing) {
  const Words w = words_for(err, doing);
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
