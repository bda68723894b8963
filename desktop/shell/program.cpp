#include "shell/program.hpp"

#include <algorithm>
#include <iostream>
#include <sys/stat.h>

#include <openssl/crypto.h>

#include "ai/ai_service.hpp"
#include "core/dj_permissions.hpp"
#include "core/subprocess.hpp"
#include "shell/app_paths.hpp"
#include "shell/dispatcher.hpp"
#include "shell/headless_app.hpp"
#include "shell/lifecycle.hpp"
#include "shell/media_backend.hpp"
#include "shell/own_entries.hpp"
#include "shell/service_hooks.hpp"
#include "shell/shell_commands.hpp"
#include "shell/webview_shell.hpp"
#include "support/private_files.hpp"

namespace program {

Choice choose(const std::vector<std::string>& args) {
  auto has = [&](const char* flag) { return args.size() > 1 && std::find(args.begin() + 1, args.end(), flag) != args.end(); };
  Choice c;
  if (has("--mcp"))
    c.mode = Mode::Mcp;
  else if (has("--uninstall-cleanup"))
    c.mode = Mode::UninstallCleanup;
  else if (has("--dispatch"))
    c.mode = Mode::Dispatch;
  if (c.mode == Mode::Application) {
    c.minimized = has("--minimized");
    c.automation = has("--automation");
  }
  return c;
}

namespace {

// What the program writes for itself (its data folder, the web view's
// storage, caches, the bridge file) is the user's alone: every writer gives
// its files and folders owner-only modes of its own, and what an earlier run
// left more open there is tightened now: in each of its folders (reached by
// the rule of private_files, a link of the DJ's own to it included) only the
// entries the program makes (own_entries, by name), and the folder itself
// only when it holds nothing of the DJ's. A folder of the program's that is
// the DJ's link to a folder of theirs keeps its mode, and so do the DJ's
// files in it. A data or runtime folder that leads into one of another
// user's, or that others may change, is said at once on the error output:
// nothing of the program's is written there (each writer refuses it).
void keep_files_private() {
  std::vector<std::filesystem::path> roots;
  for (auto folder : {&app_paths::data_dir, &app_paths::runtime_root, &app_paths::cache_dir}) {
    try {
      const std::filesystem::path root = folder();
      if (std::find(roots.begin(), roots.end(), root) != roots.end()) continue;
      roots.push_back(root);
      for (const auto& problem : private_files::keep_private(root, own_entries::names_in(root)))
        std::cerr << "private files: " << problem << "\n";
    } catch (const std::exception&) {
      // No home folder: the start-up reports it where it needs the folder.
    }
  }
}

}  // namespace

int program_main(const std::vector<std::string>& args) {
  // The process keeps the DJ's file-creation mask, so what it makes for the
  // DJ (exports, crates, results, a diagnostics file, a folder made in the
  // window's folder chooser) gets the DJ's own permissions, as does what the
  // libraries and the engine children it starts make. A restart of itself
  // hands the mask over in ZELTO_DJ_UMASK; the variable goes at once, so no
  // program started from here sees it.
  if (const auto mask = dj_permissions::take_restart_mask()) ::umask(*mask);
  // The shell's own child that prepares the media backend, before anything
  // else, with the limit its parent gave it (the longest one without).
  if ((args.size() == 2 || args.size() == 3) && args[1] == media_backend::kPrepareArgument) {
    if (args.size() == 2) return media_backend::prepare_here(media_backend::kPrepareLimitSeconds);
    if (const auto limit = media_backend::parse_limit(args[2])) return media_backend::prepare_here(*limit);
    std::cerr << "zelto-key " << args[1] << ": the limit in seconds must be from 1 to "
              << media_backend::kPrepareLimitSeconds << "\n";
    return 2;
  }
  // Every process this program starts ends with it, however it ends.
  subprocess::set_children_end_with_process(true);
  // Threads that live as long as the process (the telemetry task) may still
  // be inside OpenSSL while the process exits; OpenSSL's own clean-up at exit
  // would free its locks under them.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const Choice c = choose(args);
  if (c.mode == Mode::Application || c.mode == Mode::Dispatch) keep_files_private();
  // Every mode answers with the commands and services this build carries.
  shell_commands::register_shell_commands();
  ai_service::install();
  const auto hooks = service_hooks::current();
  switch (c.mode) {
    case Mode::Mcp:
      if (!hooks.run_mcp_stdio_server) {
        std::cerr << "zelto-key --mcp: not available in this build\n";
        return 1;
      }
      return hooks.run_mcp_stdio_server();
    case Mode::UninstallCleanup:
      if (!hooks.run_uninstall_cleanup) {
        std::cerr << "zelto-key --uninstall-cleanup: not available in this build\n";
        return 1;
      }
      hooks.run_uninstall_cleanup();
      return 0;
    case Mode::Dispatch:
      return headless_app::serve_lines(std::cin, std::cout);
    case Mode::Application:
      lifecycle::start_minimized().store(c.minimized);
      return webview_shell::run(args, webview_shell::Options{c.automation});
  }
  return 1;
}

}  // namespace program
