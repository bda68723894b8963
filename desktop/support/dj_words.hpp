// Causes in the DJ's words: the one place where the desktop program turns
// what stopped a step (a system error number, or a refusal or reason of the
// rule of the program's own files) into Spanish for a sentence the DJ
// reads, in the window or in an AI client's answer. The system's English
// ("Read-only file system") and the rule's English ("it belongs to another
// user"), which the error output keeps, never reach the DJ. The numbers'
// table is the engine's and the program's alike (core/system_words).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/system_words.hpp"
#include "support/private_files.hpp"

namespace dj_words {

using system_words::Doing;

// The system's error number: "no queda espacio en el disco", ...
using system_words::cause;

// A failure of the rule of the program's own files: its refusal of a
// folder or entry ("es de otro usuario de este equipo", ...; where it was
// found is the caller's to name), its reason for a file that is not the
// program's own ("es un enlace", "otro nombre lleva también a él", ...),
// else the system's error number in the DJ's words. A folder of the DJ's
// refused by a start as the superuser says so.
std::string cause(const private_files::Failure& failure, Doing doing = Doing::writing);

// The DJ whose home this process was given while it runs as the superuser
// (a start with sudo or sudo -E keeps the DJ's HOME): the home's owner, and
// their name when the system knows it (else SUDO_USER, where SUDO_UID names
// that very owner). Judged by this process's effective user and the owner
// of its home, not by the environment's text: nothing for a process that
// is not the superuser's, or whose home is the superuser's own.
struct HomesOwner {
  uid_t uid = 0;
  std::string name;  // empty when unknown
};
std::optional<HomesOwner> superuser_in_home_of();
// The same, only where `where` (a folder or file the program refused) is
// that DJ's: the refusal then comes from the start as the superuser, not
// from the folder.
std::optional<HomesOwner> superuser_in_home_of(const std::filesystem::path& where);
// The DJ whose session folder (XDG_RUNTIME_DIR, which su keeps) this
// process was given while it runs as the superuser with a home that is no
// DJ's, where `where` is that folder or in it and that DJ's: its owner, and
// their name as above. Nothing otherwise.
std::optional<HomesOwner> superuser_in_session_of(const std::filesystem::path& where);
// How the DJ's words name such a start: " (con sudo)" where sudo started
// this process (it sets SUDO_UID), else nothing (su, doas); and the end of
// what to do, ", sin sudo" or nothing.
std::string_view as_superuser_how();
std::string_view as_superuser_not_how();

// One of the rule's English reasons ("it is a link", "it belongs to another
// user", ...) in the DJ's words; nothing for any other text.
std::optional<std::string> rule_reason(std::string_view why);

// A place where the program could not keep what it writes for itself (a
// folder, or one of its files), and why.
struct Unkept {
  std::filesystem::path place;
  private_files::Failure failure;
};

// Why `folder` (or one of the program's files) cannot take the program's
// files, `err` being the system's error of the step that failed there (0
// when none is known): the folder at fault (`folder`, or its nearest folder
// that exists and the DJ can reach when it is missing or below a folder the
// DJ may not enter), and another user's when it is one in the DJ's home
// (the superuser's, as a start with sudo leaves it; or the DJ's, met by a
// start as the superuser), else a read-only or full disk (no byte or no
// inode left), else `err` as it is (with none known, why the system will
// not let the DJ write there, if it says; else still 0, which `cause` says
// plainly). The words judge the place again: ENOSPC where inodes ran out
// says so, EIO where the disk is gone says so (system_words::meaning_at).
Unkept diagnose(const std::filesystem::path& folder, int err);

// "«place»: <cause>", or "«where» <cause>" for a refusal of the rule found
// at another entry than the place.
std::string place_and_cause(const Unkept& unkept);

// What the DJ can do about it, one sentence ending in a full stop, or
// nothing: free space on that disk, or files where it has no inode left;
// connect a disk that is gone again; for a folder of the superuser's, the
// command that gives it back (sudo chown -R $USER '...', followed by words,
// never by the stop); for a folder of the DJ's met by a start as the
// superuser, to open the program as the DJ, without sudo; ...
std::string remedy(const Unkept& unkept);

}  // namespace dj_words
