// What a launch that cannot use its own folders tells the DJ in a window
// of its own before it ends (the program is usually started from the
// desktop, where its error output is seen by nobody): the folder, what is
// wrong with it and what to do, in Spanish.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/dj_words.hpp"
#include "support/private_files.hpp"

namespace launch_refusal {

struct Text {
  std::string title;      // names the folder
  std::string primary;    // that the program cannot open
  std::string secondary;  // what is wrong and what to do
};

// What a start as the superuser with the home of the DJ `dj` (sudo, sudo
// -E; dj_words::superuser_in_home_of) tells the DJ instead of a folder's
// fault: opened as the superuser, with the DJ's home, which it writes
// nothing into, and `again` ("Ciérralo y vuelve a abrir Zelto Key", ...) as
// the DJ, without sudo. Never advice to take over or remove a folder of the
// DJ's, which is right as it is.
std::string as_superuser(const dj_words::HomesOwner& dj, std::string_view again);

// What is wrong with the program's folder `where` (a rule's problem, or the
// system's error number for none; 0 when unknown) and what the DJ can do,
// ending with reopening the program; a folder of the DJ's refused by a
// start as the superuser is said as such (as_superuser).
std::string what_to_do(private_files::Problem problem, const std::filesystem::path& where, int error = 0);

// The runtime folder `dir` was refused by the rule of the program's own
// folders (by a start as the superuser: said as such, titled so).
Text for_folder(const std::filesystem::path& dir, const private_files::Failure& failure);

// An entry of the runtime folder `dir` could not be taken or checked;
// `reason` is why, in the DJ's words.
Text for_entry(const std::filesystem::path& dir, const std::string& reason);

}  // namespace launch_refusal
