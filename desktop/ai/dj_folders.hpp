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

// The destination, in normal form, when it may be written: absolute, no
// ".." part, and inside the DJ's folders: the home folder as HOME names it
// (when its first part is no system folder name and it has the parts that
// first part needs) or where it really is (a home reached through a link of
// the system's), or a folder the DJ chose. Where it really leads (links
// followed) must lie in one of those folders too, or be reached through
// links of the DJ's own below the folder it is written in (a music folder
// linked to another disk); a link of anyone else's may not lead it out.
// Every part that exists is a folder (or a link to one). The refusal
// otherwise; a ".." part is refused before any other rule. The program's
// own folders are judged apart, by the folder the export opens.
std::variant<std::filesystem::path, Refusal> allowed_destination(const std::string& destination,
                                                                 const std::optional<std::string>& home,
                                                                 const std::vector<std::filesystem::path>& chosen);

}  // namespace dj_folders
