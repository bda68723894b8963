// `zelto-key --uninstall-cleanup`: run when the program is removed from a
// machine. It deletes the program's own items from its application data
// folder (never following a link out of it), removes its server entry from
// AI clients' configuration files, prints the problems on standard error
// and ends with status 0.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uninstall {

inline constexpr auto kRetryDelay = std::chrono::seconds(2);

// Whether a name in the data folder is one of the program's items.
bool in_cleanup_list(std::string_view name);

std::vector<std::string> clean_app_data_folder(const std::filesystem::path& folder);
std::optional<std::string> remove_tree(const std::filesystem::path& path);

// The whole mode; `err` receives the messages, one a line.
void run_uninstall_cleanup(std::ostream& err, std::chrono::milliseconds retry_delay = kRetryDelay);

}  // namespace uninstall
