// Private folders that hold the program's files for one piece of work (a
// disposable copy of a DJ's library for one look at it, a backup being
// made or removed, an analysis's session), and the sweep of those that a
// killed run left behind. Such a folder is made owner-only, holds plain
// files only (or folders of a kind of its own, which the sweep judges as
// such), and carries an advisory lock on its handle for as long as it
// lives. The sweep knows a leftover by its kind, judged through the
// folder's own handle: its name form, no link, this user's, owner-only,
// nothing inside but plain files of this user's of the names the kind
// holds, untouched for longer than the kind's bound, and no lock on it
// (taken without waiting, so a live one of any process is passed by).
// Never by a process id in its name: another process may have it by now.
// Where the file system has no locks, nothing is swept.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/unique_fd.hpp"

namespace snapshot_folder {

// A folder of this kind, locked while this lives and removed with what it
// holds when it ends (unless removed or let go before).
class Held {
 public:
  // Makes "<dir>/<prefix>XXXXXX", owner-only whatever the creation mask.
  // Throws std::filesystem::filesystem_error ("cannot create snapshot
  // folder", with the system's error) when it cannot be made or held.
  Held(const std::filesystem::path& dir, const std::string& prefix);
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  const std::filesystem::path& path() const { return path_; }

  // Removes the folder with what it holds now, its lock going with it.
  // Throws filesystem_error as std::filesystem::remove_all does; what could
  // not be removed is left to the sweep.
  void remove();
  void remove(std::error_code& ec) noexcept;
  // Lets the folder go without removing it (it has taken another name).
  void release() noexcept;

 private:
  std::filesystem::path path_;
  unique_fd::Fd lock_;
};

// The folder at `path` (never through a link), its lock taken without
// waiting: the handle that holds it (unlocked where the file system has no
// locks), or an invalid one when another holds it or it cannot be opened.
unique_fd::Fd hold(const std::filesystem::path& path);

// What a sweep takes for a leftover of one kind.
struct Kind {
  std::function<bool(std::string_view name)> named;  // the kind's name form
  std::chrono::seconds max_age{};                     // untouched for longer: no run uses it
  std::function<bool(std::string_view name)> holds{};  // the files it may hold; empty: any
  // The folders it may hold, of this kind: swept first, under the lock of
  // the folder that holds them, which goes only once they have all gone.
  const Kind* nested = nullptr;
};

// Told of what a sweep could not do: list `dir` (`where` is `dir`), or
// remove a leftover it found (`where` is that folder).
using Failed = std::function<void(const std::filesystem::path& where, const std::error_code& error)>;

// Removes the leftovers of `kind` in `dir`, each emptied through its handle
// and then removed where its name still reaches it; how many went. Never
// fails: what cannot be judged or removed stays.
int sweep(const std::filesystem::path& dir, const Kind& kind, const Failed& failed = {});

}  // namespace snapshot_folder
