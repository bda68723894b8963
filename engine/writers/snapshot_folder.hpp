// Private folders of the temporary folder that hold a disposable copy of a
// DJ's library for one look at it (a writer's dry run), and the sweep of
// those that a killed run left behind. A snapshot folder is made by mkdtemp
// (owner-only), holds plain files only, and carries an advisory lock on its
// handle for as long as it lives. The sweep knows a leftover by its kind,
// judged through the folder's own handle: its name form, no link, this
// user's, owner-only, nothing inside but plain files of this user's,
// untouched for longer than any run takes, and no lock on it (taken without
// waiting, so a live one of any process is passed by). Never by a process
// id in its name: another process may have it by now.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/unique_fd.hpp"

namespace snapshot_folder {

// A snapshot folder, locked while this lives and removed with what it holds
// when it ends.
class Held {
 public:
  // Makes "<dir>/<prefix>XXXXXX". Throws std::filesystem::filesystem_error
  // ("cannot create snapshot folder", with the system's error) when it
  // cannot be made.
  Held(const std::filesystem::path& dir, const std::string& prefix);
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  unique_fd::Fd lock_;
};

// What a sweep takes for a leftover of one kind.
struct Kind {
  std::function<bool(std::string_view name)> named;  // the kind's name form
  std::chrono::seconds max_age{};                     // untouched for longer: no run uses it
};

// Removes the leftovers of `kind` in `dir`, each emptied through its handle
// and then removed where its name still reaches it; how many went. Never
// fails: what cannot be judged or removed stays.
int sweep(const std::filesystem::path& dir, const Kind& kind);

}  // namespace snapshot_folder
