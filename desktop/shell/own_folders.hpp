// The program's own folders as destinations of what it writes for the DJ.
// The data folder (with its analysis sessions, playback cache, waveforms
// and diagnostics), the runtime folders and the cache folder are the
// program's: it empties and rewrites them on its own (the sessions go when
// the window closes), so an export, a results table or a diagnostics file
// the DJ asked for there would be lost after being answered as written.
// Every road that writes such a file for the DJ (the set export, the
// results table, the diagnostics export; from the page, `--dispatch` or an
// AI client) asks `destination_refusal` before it writes anything. The
// comparison is by real location: the destination's folders, links
// followed, compared by device and inode with the program's folders (a
// link or a second mount of a folder leads to the same one), and by real
// path for a part that does not exist yet.
//
// What is checked is what is written into: a writer opens its destination
// once (`open_destination`), the check is made on that handle (the folder
// it holds and every folder above it, reached from the handle itself), and
// the file is written through the handle; the engine, which writes the set
// exports, gets the checked folder's identity and writes only into that
// folder. A destination whose path no longer leads to the handle once the
// file is written (another user exchanged a folder on the way for a link)
// is refused with nothing left there. A destination its caller reached
// through handles itself (an AI client's export) is judged on that handle
// and handed to the engine open, so the engine writes into that very folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/folder_identity.hpp"

namespace own_folders {

// The program's folders: `app_data_dir` (the data folder the command works
// with) and those of app_paths that can be named.
std::vector<std::filesystem::path> program_folders(const std::filesystem::path& app_data_dir);

// The Spanish refusal when `destination` (absolute) lies in one of
// `folders` or is one of them; nothing when it lies elsewhere.
std::optional<std::string> refusal_for(const std::filesystem::path& destination,
                                       const std::vector<std::filesystem::path>& folders);

// refusal_for over program_folders(app_data_dir).
std::optional<std::string> destination_refusal(const std::filesystem::path& destination,
                                               const std::filesystem::path& app_data_dir);

// A destination folder held open for one write.
class Destination {
 public:
  explicit Destination(int fd) : fd_(fd) {}
  ~Destination();
  Destination(Destination&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Destination& operator=(Destination&& other) noexcept;
  Destination(const Destination&) = delete;
  // A handle of the folder (O_PATH): for openat and friends.
  int fd() const { return fd_; }
  folder_identity::Identity identity() const;
  // Whether `path` (links followed) still leads to this folder.
  bool still_at(const std::filesystem::path& path) const;

 private:
  int fd_;
};

struct Opened {
  std::optional<Destination> folder;  // the checked folder, when it passed
  std::optional<std::string> refusal;  // the text of refusal_for
  int error = 0;                       // why it could not be opened
};

// Opens `destination` (absolute; links on the way followed, as the system
// follows them) once and checks it: refusal_for by its path, then the folder
// the handle holds and every folder above it, reached through ".." from the
// handle, compared by device and inode with `folders`.
Opened open_destination(const std::filesystem::path& destination, const std::vector<std::filesystem::path>& folders);

// A destination its caller reached itself through handles (an AI client's,
// walked from the DJ's folders): the folder held open and where it really
// is, or, when nothing stood there yet, the path alone (then no folder found
// there later is written into).
struct Reached {
  std::optional<Destination> folder;
  std::filesystem::path path;
};

// The refusal text when a reached destination lies in one of `folders`: by
// its path, then by the folder held and every folder above it.
std::optional<std::string> reached_refusal(const Reached& reached, const std::vector<std::filesystem::path>& folders);

// What the set export hands the engine: the identity of the folder
// `destination` leads to once checked, or absent when none could be opened
// there (then no folder found there later is written into). The refusal
// text instead when the destination lies in one of the program's folders.
struct Checked {
  folder_identity::Checked identity;
  std::optional<std::string> refusal;
};
Checked check_destination(const std::filesystem::path& destination, const std::filesystem::path& app_data_dir);

// Called with the destination each time one has passed its check, before
// anything is written there (tests: another user's process changes the
// destination at that exact step). Nothing when unset.
void set_checked_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

}  // namespace own_folders
