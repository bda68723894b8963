// Which entries of the program's folders are its own, by name, and what
// the program makes at each (a plain file, a folder, a socket): what the
// start may narrow (owner-only), what it sets aside when a folder was found
// open to others and the entry there is not what the program makes, and
// what decides whether a folder is the program's alone. Anything at another
// name is the DJ's (a folder of the program's may be the DJ's link to a
// folder of theirs) and keeps its mode.
//
// - The data folder (`app_paths::data_dir`, also the local-data folder):
//   the files "analysis_cache.db" and "danceability_cache.db", each also
//   with SQLite's "-wal", "-shm" and "-journal"; the broken analysis caches
//   "analysis_cache.db.broken-<digits>" (with the same three companions);
//   "telemetry.enc", "device_key.bin", "mcp-bridge.json",
//   "connector-policy.json", "support-errors.json"; the temporaries of its
//   atomic writes (".tmp" and 6 letters or digits); the folders
//   "analysis-sessions", "connector-patches", "diagnostics", "waveforms",
//   "playback-cache" and "webview".
// - The cache folder (`app_paths::cache_dir`): the runtime folder "run" and
//   what another user left at that name, moved aside as
//   ".run.another-user-<16 hex>" (of any kind).
// - The runtime folder under $XDG_RUNTIME_DIR: the file "instance.lock",
//   the socket "instance.sock" and the folder "analysis-sessions" (the
//   analysis sessions the data folder could not keep).
// - In each: entries the start set aside (private_files::is_set_aside), of
//   any kind.
// Everything inside a folder of the program's own names is the program's.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/private_files.hpp"

namespace own_entries {

// What the program makes at `name` (private_files::not_own: none of its names).
private_files::Made in_data_folder(std::string_view name);
private_files::Made in_cache_folder(std::string_view name);
private_files::Made in_runtime_folder(std::string_view name);

// The program's names in `folder`, whichever of the program's folders it is
// (those of each, when two of them are one folder); none for any other.
private_files::OwnNames names_in(const std::filesystem::path& folder);

}  // namespace own_entries
