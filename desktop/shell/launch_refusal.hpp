// What a launch that cannot use its own folders tells the DJ in a window
// of its own before it ends (the program is usually started from the
// desktop, where its error output is seen by nobody): the folder, what is
// wrong with it and what to do, in Spanish.
#pragma once

#include <filesystem>
#include <string>

#include "support/private_files.hpp"

namespace launch_refusal {

struct Text {
  std::string title;      // names the folder
  std::string primary;    // that the program cannot open
  std::string secondary;  // what is wrong and what to do
};

// What is wrong with the program's folder `where` (a rule's problem, or the
// system's error number for none; 0 when unknown) and what the DJ can do,
// ending with reopening the program.
std::string what_to_do(private_files::Problem problem, const std::filesystem::path& where, int error = 0);

// The runtime folder `dir` was refused by the rule of the program's own
// folders.
Text for_folder(const std::filesystem::path& dir, const private_files::Failure& failure);

// An entry of the runtime folder `dir` could not be taken or checked;
// `reason` is why, in the DJ's words.
Text for_entry(const std::filesystem::path& dir, const std::string& reason);

}  // namespace launch_refusal
