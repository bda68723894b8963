// The folders the DJ chose in the program's own window: the music folders
// it scanned or analysed and the folders it exported to. AI tools may write
// only there or in the DJ's home folder; a folder named by an AI client
// counts for nothing. Kept in memory for the life of the application.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The destination's real location when it may be written: absolute, no
// ".." part, no link among its existing components, not in a system folder,
// and inside the home folder or a folder the DJ chose. Nothing otherwise.
std::optional<std::filesystem::path> allowed_destination(const std::string& destination,
                                                         const std::optional<std::string>& home,
                                                         const std::vector<std::filesystem::path>& chosen);

}  // namespace dj_folders
