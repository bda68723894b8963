// The engine's connector sub-commands:
//  - `connector-status`: one "connector_status" line per requested DJ
//    program and a "done" line, from a "zelto.connector-status-request@1";
//  - `dj-playlists`: one "dj_playlists" line per requested DJ program (its
//    playlists, or why there are none) and a "done" line, from a
//    "zelto.dj-playlists-request@1"; a failing program gets an error line of
//    its own and never stops the others;
//  - `selfcheck-deps` and `selfcheck-connectors`: one line each saying
//    whether the code behind the connectors can be loaded.
// The two contract commands throw the contract error for a bad request (the
// command line's contract runner reports it); all lines of a command are
// written as one batch after the last library has been read.
//
// The DJ library readers, playlist importers and the connector session
// layer are reached through `Collaborators`. The readers and the session
// layer are bound; the playlist importers and the djay reader are not part
// of this build yet, and their bindings fail with
// `module_loading::ModuleUnavailable` naming the missing module. The patched
// modules reported are those the connector patch loader bound (`ACTIVE`).
#pragma once

#include "core/binding_slot.hpp"
#include <array>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/event_output.hpp"

namespace connector_commands {

using Json = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 4> PLAYLIST_BRANDS{"rekordbox", "virtualdj", "serato", "djay"};

// (component, entry) pairs behind the rekordbox connector, in check order:
// the analysis-file tag parser, the encrypted SQLite driver (SQLCipher, its
// key interface) and the engine's layer over it that opens the library.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> SELFCHECK_IMPORTS{{
    {"rekordbox_gridfile", "read_anlz_bpm"},
    {"sqlcipher", "sqlite3_key"},
    {"cipherdb", "Connection::open"},
}};

// The connector modules, in report order; the last is the rekordbox
// database reader (the page cipher under the library database).
inline constexpr std::array<std::string_view, 6> SELFCHECK_CONNECTOR_MODULES{
    "deckshelf", "deckbridge", "djay_vault", "deckprobe", "rekordbox_gridfile", "cipherdb"};

struct Collaborators {
  // Connector session layer: the status record of a brand for track paths,
  // and the error status of a brand for a failure.
  std::function<Json(const std::string& brand, const std::vector<std::string>& file_paths)> connector_status;
  std::function<Json(const std::string& brand, std::exception_ptr error)> connector_error_status;
  // DJ library readers: each program's store on this machine, or nothing.
  std::function<std::optional<std::string>()> discover_rekordbox_store;
  std::function<std::optional<std::string>()> discover_serato_store;
  std::function<std::optional<std::string>()> discover_djay_store;
  // Playlist importers: the playlist records of a store or of list folders.
  std::function<Json(const std::string& store)> rekordbox_playlists;
  std::function<Json(const std::string& store)> serato_playlists;
  std::function<Json(const std::string& store)> djay_playlists;
  std::function<std::vector<std::string>()> virtualdj_list_dirs;
  std::function<Json(const std::vector<std::string>& folders)> virtualdj_lists;
  // The rekordbox database reader's entry points; throws ModuleUnavailable
  // when the reader cannot be loaded, or another error when it lacks them.
  std::function<void()> rekordbox_master_api;
  // Loads a component by name (throws ModuleUnavailable when it cannot be
  // loaded) and answers whether it has the entry.
  std::function<bool(std::string_view component, std::string_view entry)> load_entry;
  // Loads a connector module by name; any error is a failure of that module.
  std::function<void(std::string_view module)> load_module;
  // The module names that the active connector patch supplies.
  std::function<std::vector<std::string>()> active_patch_modules;
  // The module name a module-load failure carries, when it is a dotted identifier.
  std::function<std::optional<std::string>(std::exception_ptr error)> missing_dependency_module;
};

// The bindings in force (a copy, taken under a lock).
Collaborators collaborators();

// The slot holding the bindings; ScopedCollaborators replaces them for its
// lifetime (tests, and modules that bind themselves).
binding_slot::Slot<Collaborators>& collaborator_slot();
using ScopedCollaborators = binding_slot::Scoped<Collaborators, &collaborator_slot>;

void cmd_connector_status(const std::string& request_file, const event_output::EmitFn& emit);

// (state, playlists) of one brand: "ready" with the reader's records, or
// "not_found" with none. Errors of discovery and readers propagate.
std::pair<std::string, Json> _dj_playlists(const std::string& brand);
void cmd_dj_playlists(const std::string& request_file, const event_output::EmitFn& emit);

// Exit status 0 when every check passed, 1 otherwise.
int cmd_selfcheck_deps(const event_output::EmitFn& emit);
int cmd_selfcheck_connectors(const event_output::EmitFn& emit);

}  // namespace connector_commands
