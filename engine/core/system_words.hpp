// The system's error numbers in the DJ's words, in Spanish, for every
// sentence a DJ reads that gives a system cause: the engine's export
// refusals and the desktop program's messages and notices alike. The C
// library's own text ("No space left on device") is English and never
// reaches a DJ; an error this table does not name is said as refused with
// its number. Where the number alone does not tell what happened, the place
// it was met at does: a disk out of inodes answers ENOSPC with bytes to
// spare, and a disk pulled out answers EIO as a failing one does.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace system_words {

// What was being done when the system refused: a permission or a missing
// entry reads differently for a write than for a read.
enum class Doing { writing, reading };

// What an error met at a place means: what its number says; ENOSPC from a
// disk that still has bytes free but no inode left (no new file fits);
// a disk that is gone (pulled out, its driver ended: ENOTCONN, ENODEV,
// ENXIO, ESTALE, ENOMEDIUM, or EIO where the disk no longer answers even
// for itself).
enum class Meaning { as_numbered, no_inode_left, disk_gone };

// The meaning of `err` met at `at` (a folder or a file, or the nearest
// folder above it that exists; empty: judged by the number alone), judged
// by what the system says of that disk now (statvfs: free inodes against
// free bytes; whether the disk still answers at all).
Meaning meaning_at(int err, const std::filesystem::path& at = {});

// The cause alone: "no queda espacio en el disco", "el disco es de solo
// lectura", "no hay permiso para escribir", ...; `at` as for meaning_at.
std::string cause(int err, Doing doing = Doing::writing, const std::filesystem::path& at = {});

// The cause naming the folder it was met in, `shown` being the folder as
// the sentence shows it (quoted by the caller): "no queda espacio en el
// disco de la carpeta «F»", "la carpeta «F» está en un disco de solo
// lectura", ...; `at` as for meaning_at (usually that folder).
std::string cause_in(int err, std::string_view shown, Doing doing = Doing::writing,
                     const std::filesystem::path& at = {});

// Whether trying the same step again may end otherwise: false for a full,
// read-only or forbidden place, which stays so until the DJ changes it.
bool may_pass_on_retry(int err);

}  // namespace system_words
