// Causes in the DJ's words: the one place where the desktop program turns
// what stopped a step (a system error number, or a refusal or reason of the
// rule of the program's own files) into Spanish for a sentence the DJ
// reads, in the window or in an AI client's answer. The system's English
// ("Read-only file system") and the rule's English ("it belongs to another
// user"), which the error output keeps, never reach the DJ. The numbers'
// table is the engine's and the program's alike (core/system_words).
#pragma once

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
// else the system's error number in the DJ's words.
std::string cause(const private_files::Failure& failure, Doing doing = Doing::writing);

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
// (the superuser's, as a start with sudo leaves it), else a read-only or
// full disk, else `err` as it is (with none known, why the system will not
// let the DJ write there, if it says; else still 0, which `cause` says
// plainly).
Unkept diagnose(const std::filesystem::path& folder, int err);

// "«place»: <cause>", or "«where» <cause>" for a refusal of the rule found
// at another entry than the place.
std::string place_and_cause(const Unkept& unkept);

// What the DJ can do about it, one sentence ending in a full stop, or
// nothing: free space on that disk; for a folder of the superuser's, the
// command that gives it back (sudo chown -R $USER '...', followed by words,
// never by the stop); ...
std::string remedy(const Unkept& unkept);

}  // namespace dj_words
