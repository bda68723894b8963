/*
 * Matches an entry's bare name against fixed names and a few name patterns, and answers with the
 * kind of entry the program makes there, or not_own. Nothing here looks at the entry on disk, so a
 * caller still has to compare the real type and owner with the answer. There is one test for each
 * of three folders, and names_in picks the tests whose folder equals the given path and bundles
 * them into one callable.
 */
#include "shell/own_entries.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "analysis/analysis_control.hpp"
#include "connectors/connector_policy.hpp"
#include "connectors/patch_store.hpp"
#include "engine_process/danceability_cache.hpp"
#include "engine_process/waveform_cache.hpp"
#include "shell/app_paths.hpp"
#include "shell/bridge_file.hpp"
#include "shell/playback_cache.hpp"
#include "shell/single_instance.hpp"
#include "store/analysis_cache.hpp"
#include "support/diagnostics_log.hpp"
#include "support/support_errors.hpp"
#include "support/telemetry_state.hpp"

namespace own_entries {
namespace {

// Empty text is refused, so a pattern needs at least one digit after its prefix. The cast matters
// because the ctype functions are undefined for negative char values, which bytes of a non-ASCII
// name can be.
bool all_of(std::string_view text, int (*is)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) { return is(static_cast<unsigned char>(c)) != 0; });
}

// `name` is `prefix` followed by what `rest` accepts.
template <class Rest>
bool starts_then(std::string_view name, std::string_view prefix, Rest rest) {
  // The strict size comparison means `rest` never gets an empty view; a name equal to the prefix
  // alone does not match.
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix && rest(name.substr(prefix.size()));
}

// A database of the program's, or one of SQLite's companions of it.
bool database_or_companion(std::string_view name, std::string_view database) {
  if (name == database) return true;
  return starts_then(name, database, [](std::string_view suffix) {
    return suffix == "-wal" || suffix == "-shm" || suffix == "-journal";
  });
}

// The runtime folder's own name under the cache folder (app_paths).
constexpr std::string_view kRunName = "run";

}  // namespace

using private_files::Made;

Made in_data_folder(std::string_view name) {
  // Built once, on the first call, and compared as whole names. The databases are absent because
  // their companions have to match too.
  static const std::vector<std::string> files{std::string(telemetry_state::kStateFileName),
                                              std::string(telemetry_state::kKeyFileName),
                                              std::string(bridge_file::kFileName),
                                              std::string(connector_policy::kCacheFileName),
                                              std::string(support_errors::kFileName)};
  static const std::vector<std::string> folders{std::string(analysis_control::kSessionsDirName),
                                                std::string(patch_store::kPatchesFolderName),
                                                std::string(diagnostics_log::kDirName),
                                                std::string(waveform_cache::kFolderName),
                                                std::string(playback_cache::kCacheDirName),
                                                "webview"};
  if (std::find(files.begin(), files.end(), name) != files.end()) return private_files::own_file;
  if (std::find(folders.begin(), folders.end(), name) != folders.end()) return private_files::own_folder;
  if (database_or_companion(name, analysis_cache::kFileName) ||
      database_or_companion(name, danceability_cache::kFileName))
    return private_files::own_file;
  // analysis_cache.db.broken-<digits>, with its companions.
  const std::string broken = std::string(analysis_cache::kFileName) + ".broken-";
  if (starts_then(name, broken, [](std::string_view rest) {
        // With "analysis_cache.db.broken-17-wal", `rest` is "17-wal", the digits are "17" and the
        // tail from the dash on is "-wal", a companion. Without a dash, `end` is npos and the
        // whole rest must be digits.
        const auto end = rest.find('-');
        const std::string_view digits = rest.substr(0, end);
        return all_of(digits, std::isdigit) &&
               (end == std::string_view::npos || database_or_companion(rest.substr(end), ""));
      }))
    return private_files::own_file;
  if (private_files::is_temporary_name(name)) return private_files::own_file;
  // The name of a set-aside entry does not tell its type, hence own_any instead of a file or
  // folder.
  return private_files::is_set_aside(name) ? private_files::own_any : private_files::not_own;
}

Made in_cache_folder(std::string_view name) {
  if (name == kRunName) return private_files::own_folder;
  if (starts_then(name, "." + std::string(kRunName) + ".another-user-",
                  [](std::string_view hex) { return all_of(hex, std::isxdigit); }))
    return private_files::own_any;
  return private_files::is_set_aside(name) ? private_files::own_any : private_files::not_own;
}

Made in_runtime_folder(std::string_view name) {
  if (name == single_instance::kLockName) return private_files::own_file;
  if (name == single_instance::kSocketName) return private_files::own_socket;
  if (name == analysis_control::kSessionsDirName) return private_files::own_folder;
  return private_files::is_set_aside(name) ? private_files::own_any : private_files::not_own;
}

// Paths are compared as written, without resolving links, so `folder` must be spelled as app_paths
// gives it. With no match the callable answers not_own to every name.
private_files::OwnNames names_in(const std::filesystem::path& folder) {
  std::vector<Made (*)(std::string_view)> tests;
  const auto is = [&](auto which, Made (*test)(std::string_view)) {
    try {
      if (which() == folder) tests.push_back(test);
    } catch (const std::exception&) {
      // A folder that cannot be named is none of these.
    }
  };
  is(&app_paths::data_dir, &in_data_folder);
  is(&app_paths::cache_dir, &in_cache_folder);
  // The runtime folder is a folder of its own only under $XDG_RUNTIME_DIR;
  // else it is "run" in the cache folder.
  try {
    if (app_paths::runtime_root() == app_paths::runtime_dir() && app_paths::runtime_dir() == folder)
      tests.push_back(&in_runtime_folder);
  } catch (const std::exception&) {
  }
  // `tests` is copied into the callable, which outlives this call. The first test with a nonzero
  // answer wins, in the order data, cache, runtime; this relies on not_own converting to false.
  return [tests](std::string_view name) {
    for (const auto test : tests)
      if (const Made made = test(name)) return made;
    return private_files::not_own;
  };
}

}  // namespace own_entries
