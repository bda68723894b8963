/*
 * Deletes listed items from one folder, has the AI client entries removed, and gathers every
 * problem as text instead of stopping at the first. run_uninstall_cleanup drives it:
 * clean_app_data_folder picks top-level entries through in_cleanup_list and hands each to
 * remove_tree, which recurses. Problems travel back as returned strings and are written only at
 * the end, after one possible second pass over the folder.
 */
#include "ai/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string_view>
#include <thread>

#include "ai/client_config.hpp"
#include "ai/config_removal.hpp"
#include "ai/tool_error.hpp"
#include "shell/app_paths.hpp"
#include "support/dj_words.hpp"
#include "support/private_files.hpp"

namespace uninstall {

namespace fs = std::filesystem;

bool in_cleanup_list(std::string_view n) {
  static const char* fixed[] = {"analysis-sessions", "connector-patches", "diagnostics", "waveforms",
                                "playback-cache", "EBWebView", "device_key.bin", "telemetry.enc",
                                "mcp-bridge.json", "connector-policy.json"};
  for (const char* f : fixed)
    if (n == f) return true;
  // Names must match exactly: "artwork_cache.db-journal" is accepted, "artwork_cache.db-old" is
  // not.
  for (const char* db : {"analysis_cache.db", "danceability_cache.db", "artwork_cache.db"})
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      if (n == std::string(db) + suffix) return true;
  constexpr std::string_view broken = "analysis_cache.db.broken-";
  // The strict size test demands at least one digit, since all_of is true for an empty range:
  // "analysis_cache.db.broken-17" passes, the bare prefix does not.
  if (n.size() > broken.size() && n.substr(0, broken.size()) == broken &&
      std::all_of(n.begin() + static_cast<long>(broken.size()), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return private_files::is_temporary_name(n);
}

namespace {

std::string msg(const char* head, const fs::path& p, int err) {
  // The wording of the cause follows the text of head: "leer" in it selects reading, any other
  // head writing.
  const bool reading = std::string_view(head).find("leer") != std::string_view::npos;
  return std::string(head) + client_config::display(p) + ": " +
         dj_words::cause(err, reading ? dj_words::Doing::reading : dj_words::Doing::writing);
}

}  // namespace

// Returns nothing when the path is gone, otherwise the first problem met; a failing child does not
// stop its siblings from being deleted.
std::optional<std::string> remove_tree(const fs::path& path) {
  struct stat st {};
  // lstat keeps a link to a folder from counting as a directory, so the recursion never enters its
  // target. A path already missing counts as removed.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return msg("No se pudo borrar ", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    std::optional<std::string> first;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) {
      first = msg("No se pudo borrar ", path, ec.value());
    } else {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
          if (!first) first = msg("No se pudo borrar ", path, ec.value());
          break;
        }
        if (auto m = remove_tree(it->path()); m && !first) first = m;
      }
    }
    // A child that could not be deleted makes rmdir fail too, so the earlier message is kept: it
    // names the real obstacle, not the non-empty parent.
    if (::rmdir(path.c_str()) != 0 && !first) first = msg("No se pudo borrar ", path, errno);
    return first;
  }
  // Files and links alike: the link itself goes, never what it points to.
  if (::unlink(path.c_str()) != 0) return msg("No se pudo borrar ", path, errno);
  return std::nullopt;
}

std::vector<std::string> clean_app_data_folder(const fs::path& folder) {
  std::vector<std::string> out;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) out.push_back(msg("No se pudo leer ", folder, errno));
    return out;
  }
  // This must come before the listing, because directory_iterator would follow the link and list
  // its target.
  if (S_ISLNK(st.st_mode)) {
    out.push_back("No se limpió " + client_config::display(folder) + ": es un enlace a otra carpeta");
    return out;
  }
  if (!S_ISDIR(st.st_mode)) return out;
  std::error_code ec;
  // Paths are collected before anything is deleted, so the iteration does not run over a changing
  // folder; sorting fixes the order of the messages.
  std::vector<fs::path> entries;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    out.push_back(msg("No se pudo leer ", folder, ec.value()));
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string name = e.filename().string();
    // Only top-level names are checked; everything inside a listed folder goes with it. Other
    // entries are skipped without a message.
    if (!tool_error::valid_utf8(name) || !in_cleanup_list(name)) continue;
    if (auto m = remove_tree(e)) out.push_back(*m);
  }
  // A fresh listing decides whether the folder itself goes: one remaining entry keeps it, and that
  // is not reported.
  fs::directory_iterator again(folder, ec);
  if (!ec && again == fs::directory_iterator()) {
    if (::rmdir(folder.c_str()) != 0) out.push_back(msg("No se pudo borrar ", folder, errno));
  }
  return out;
}

void run_uninstall_cleanup(std::ostream& err, std::chrono::milliseconds retry_delay) {
  std::optional<fs::path> data;
  // Without HOME, or when data_dir throws, data stays empty: the folder is skipped but the client
  // entries are still handled.
  if (client_config::process_env("HOME")) {
    try {
      data = app_paths::data_dir();
    } catch (const std::exception&) {
    }
  }
  std::vector<fs::path> claude;
  if (auto p = client_config::ai_client_config_path(client_config::AiClient::Claude)) claude.push_back(*p);
  const auto codex = client_config::ai_client_config_path(client_config::AiClient::ChatGpt);
  const auto stamp = client_config::now_stamp();
  std::vector<std::string> messages;
  if (data) messages = clean_app_data_folder(*data);
  for (auto& m : config_removal::remove_ai_client_entries(claude, codex, stamp)) messages.push_back(std::move(m));
  if (data) {
    const std::string d = client_config::display(*data);
    // Folder problems are recognised by the displayed path in their text. One is enough to wait
    // and repeat the whole pass, once.
    if (std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(d) != std::string::npos; })) {
      std::this_thread::sleep_for(retry_delay);
      auto again = clean_app_data_folder(*data);
      // Old folder messages are erased before the new ones are added, as those contain the same
      // path and would be erased too.
      messages.erase(std::remove_if(messages.begin(), messages.end(),
                                    [&](const std::string& m) { return m.find(d) != std::string::npos; }),
                     messages.end());
      for (auto& m : again) messages.push_back(std::move(m));
    }
  }
  for (std::string m : messages) {
    // A path may contain line breaks; replacing them keeps each message on one line.
    std::replace(m.begin(), m.end(), '\r', ' ');
    std::replace(m.begin(), m.end(), '\n', ' ');
    err << m << "\n";
  }
  err.flush();
}

}  // namespace uninstall
