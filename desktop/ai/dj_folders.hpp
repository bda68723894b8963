// The folders the DJ chose in the program's own window: the music folders
// it scanned or analysed and the folders it exported to. AI tools may write
// only there or in the DJ's home folder; a folder named by an AI client
// counts for nothing. Kept in memory for the life of the application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/own_folders.hpp"

namespace dj_folders {

// Notes the folder argument of a front-end command that names one
// ("scan_folder", "prepare_analysis", "export_set"); other commands pass.
void note_front_end_command(std::string_view name, const nlohmann::json& args);
void note_dj_folder(const std::string& folder);
std::vector<std::filesystem::path> chosen_folders();
void reset_for_tests();

// The lower-cased first names that are never a place for a DJ's files.
bool is_system_folder_name(std::string_view first_component);

// Why a destination may not be written: it steps up with a ".." part (told
// apart, since such a path may well end inside the home folder), or it is not
// absolute, lies outside the DJ's folders or is led out of them by a link
// that is not the DJ's own.
enum class Refusal { parent_step, outside };

// The destination reached, when it may be written: absolute, no ".." part,
// and named inside the DJ's folders: the home folder as HOME names it (when
// its first part is no system folder name and it has the parts that first
// part needs, never fewer than two) or where it really is (a home reached
// through a link of the system's), or a folder the DJ chose.
//
// It is then walked from "/" one name at a time through handles
// (folder_walk), each entry opened as itself: a link is followed only when
// it is the DJ's or the system's, and its target walked by the same rule; a
// link of anyone else's refuses the destination wherever it leads. The
// folder reached must lie in one of the DJ's folders (one of them is on its
// way) or be reached through a link of the DJ's own below one of them (a
// music folder on another disk); every part that exists is a folder. What
// is answered is that folder, held open, with where it really is: the
// export writes into it, whatever is swapped on the path meanwhile. A path
// whose end does not exist yet is answered by its path alone (the export
// writes into no folder found there later). The program's own folders are
// judged apart, by the export, on the folder held.
std::variant<own_folders::Reached, Refusal> allowed_destination(const std::string& destination,
                                                                const std::optional<std::string>& home,
                                                                const std::vector<std::filesystem::path>& chosen);

}  // namespace dj_folders
