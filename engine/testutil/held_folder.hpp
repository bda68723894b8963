// A folder of the program's that another process holds, as a live run holds
// its snapshot or the backup it is making (snapshot_folder::Held): a child
// process makes it, puts its files in it and stands still holding it until
// this ends.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace held_folder {

class HeldElsewhere {
 public:
  // "<dir>/<prefix>[<the child's pid>-]XXXXXX", holding `files` (plain
  // files). path() is empty when the child could not make it.
  HeldElsewhere(const std::filesystem::path& dir, const std::string& prefix, bool pid_in_name,
                const std::vector<std::string>& files);
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;
  // Ends the child; its folder stays, as a killed run leaves it.
  ~HeldElsewhere();

  const std::filesystem::path& path() const { return path_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path path_;
};

}  // namespace held_folder
