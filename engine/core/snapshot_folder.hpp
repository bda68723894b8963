// Private folders that hold the program's files for one piece of work (a
// disposable copy of a DJ's library for one look at it, a backup being
// made or removed, an analysis's session), and the sweep of those that a
// killed run left behind. Such a folder is made owner-only, holds the
// program's mark (written first, before anything else goes in) and plain
// files only (or folders of a kind of its own, which the sweep judges as
// such), and carries an advisory lock on its handle for as long as it
// lives. The sweep knows a leftover by its kind, judged through the
// folder's own handle: its name form, no link, this user's, owner-only,
// nothing inside but plain files of this user's of the names the kind
// holds, untouched for longer than the kind's bound, and no lock on it
// (taken without waiting, so a live one of any process is passed by).
// Never by a process id in its name: another process may have it by now.
// Where the file system has no locks, nothing is swept.
//
// A name proves nothing where another user may rename entries (a
// temporary folder others may write without the sticky bit): there a
// folder of the DJ's own could have been given a leftover's name. So a
// leftover is removed only when it holds the mark, proved by its content,
// or when it lies in a folder no other user may change (this user's or the
// system's, and closed to others' writes or sticky), where a folder
// without a mark (one of an earlier version) can only be the DJ's doing.
// What is removed is removed through the folder's handle, the mark last,
// and the folder's name only while it still reaches that folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/unique_fd.hpp"

namespace snapshot_folder {

// The mark: a plain file of the program's own (0600, one name) with this
// text and nothing else.
inline constexpr const char* kMarkFile = ".zelto-key-snapshot";
inline constexpr std::string_view kMark = "zelto-key snapshot folder 1\n";

// A folder of this kind, locked while this lives and removed with what it
// holds when it ends (unless removed or let go before).
class Held {
 public:
  // Makes "<dir>/<prefix>XXXXXX", owner-only whatever the creation mask,
  // and writes the mark in it. Throws std::filesystem::filesystem_error
  // ("cannot create snapshot folder", with the system's error and the
  // folder, or the mark when that could not be written) when it cannot be
  // made, held or marked.
  Held(const std::filesystem::path& dir, const std::string& prefix);
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

  const std::filesystem::path& path() const { return path_; }

  // Removes the folder with what it holds now (remove_held), its lock going
  // with it. Throws filesystem_error ("cannot remove snapshot folder", with
  // the first error); what could not be removed is left, marked, to the
  // sweep.
  void remove();
  void remove(std::error_code& ec) noexcept;
  // Takes the mark out, for a folder that is to take a name no sweep knows
  // (a backup made whole). Throws filesystem_error ("cannot unmark snapshot
  // folder") when the system refuses.
  void unmark();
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

// Writes the mark into the folder open at `folder` (a new file: one there
// already fails), for a folder of the program's that takes a leftover's
// name to be removed. 0, or the system's error.
int write_mark(int folder);

// Empties the folder open at `folder` through that handle (no link
// followed; the mark last, and only once nothing else is left) and removes
// it at `path` where that name still reaches it. A folder renamed meanwhile
// is emptied and left where it is. `ec`: the first error.
void remove_held(const std::filesystem::path& path, int folder, std::error_code& ec) noexcept;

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
// and then removed where its name still reaches it; how many went. A
// leftover without the mark goes only where `dir` is a folder no other
// user may change. Never fails: what cannot be judged or removed stays.
int sweep(const std::filesystem::path& dir, const Kind& kind, const Failed& failed = {});

}  // namespace snapshot_folder
