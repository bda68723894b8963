// The system's error numbers in the DJ's words, in Spanish, for every
// sentence a DJ reads that gives a system cause: the engine's export
// refusals and the desktop program's messages and notices alike. The C
// library's own text ("No space left on device") is English and never
// reaches a DJ; an error this table does not name is said as refused with
// its number.
#pragma once

#include <string>
#include <string_view>

namespace system_words {

// What was being done when the system refused: a permission or a missing
// entry reads differently for a write than for a read.
enum class Doing { writing, reading };

// The cause alone: "no queda espacio en el disco", "el disco es de solo
// lectura", "no hay permiso para escribir", ...
std::string cause(int err, Doing doing = Doing::writing);

// The cause naming the folder it was met in, `shown` being the folder as
// the sentence shows it (quoted by the caller): "no queda espacio en el
// disco de la carpeta «F»", "la carpeta «F» está en un disco de solo
// lectura", ...
std::string cause_in(int err, std::string_view shown, Doing doing = Doing::writing);

// Whether trying the same step again may end otherwise: false for a full,
// read-only or forbidden place, which stays so until the DJ changes it.
bool may_pass_on_retry(int err);

}  // namespace system_words
