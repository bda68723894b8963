// A folder of the program's that another process holds, as a live run holds
// its snapshot, the backup it is making or its session: a child process
// makes it (or takes one that is there), holds it as the program does and
// stands still until this ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace held_folder {

class HeldElsewhere {
 public:
  // In the child: makes and holds the folder, the returned value keeping it
  // held, and names it in `path`.
  using Hold = std::function<std::shared_ptr<const void>(std::filesystem::path& path)>;
  explicit HeldElsewhere(const Hold& hold);
  // "<dir>/<prefix><the child's pid>-XXXXXX" held as snapshot_folder::Held
  // holds it, with `files` (plain files) in it.
  HeldElsewhere(const std::filesystem::path& dir, const std::string& prefix, const std::vector<std::string>& files);
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;
  // Ends the child; its folder stays, as a killed run leaves it.
  ~HeldElsewhere();

  // Empty when the child could not make or hold it.
  const std::filesystem::path& path() const { return path_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path path_;
};

}  // namespace held_folder
