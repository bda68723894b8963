#include "analysis/engine_link.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "shell/service_hooks.hpp"
#include "core/textfmt.hpp"
#include "support/private_files.hpp"
#include "support/recent_jobs.hpp"
#include "support/support_errors.hpp"
#include "support/secure_random.hpp"

extern char** environ;

namespace engine_link {
namespace fs = std::filesystem;

void EngineCommand::set_env(std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  env.push_back(prefix + std::string(value));
}

fs::path locate_engine(app_handle::AppHandle& app) {
  const auto hooks = service_hooks::current();
  if (!hooks.locate_engine_program) throw LocateError("invalid_cli_path");
  try {
    return hooks.locate_engine_program(app);
  } catch (const std::exception& e) {
    throw LocateError(e.what());
  }
}

EngineCommand engine_command(app_handle::AppHandle& app, const std::optional<fs::path>& patch_dir) {
  EngineCommand cmd;
  cmd.argv.push_back(locate_engine(app).string());
  for (char** e = environ; e && *e; ++e) {
    std::string item = *e;
    if (item.rfind("ZELTO_CONNECTOR_PATCH_DIR=", 0) == 0) continue;
    cmd.env.push_back(std::move(item));
  }
  cmd.set_env("LC_CTYPE", "C.UTF-8");
  if (patch_dir) cmd.set_env("ZELTO_CONNECTOR_PATCH_DIR", patch_dir->string());
  // The decoder shipped in the resources comes first on PATH.
  try {
    const fs::path tools = app.resource_dir() / "tools" / "ffmpeg";
    std::error_code ec;
    if (fs::is_directory(tools, ec)) {
      const char* path = std::getenv("PATH");
      cmd.set_env("PATH", tools.string() + ":" + (path ? path : ""));
    }
  } catch (const std::exception&) {
  }
  return cmd;
}

subprocess::Result run_captured(const EngineCommand& cmd, std::optional<std::chrono::milliseconds> deadline) {
  subprocess::Options opt;
  opt.timeout = deadline;
  opt.env = cmd.env;
  return subprocess::run(cmd.argv, opt);
}

fs::path private_request_dir() {
  static std::mutex mu;
  static fs::path dir;
  std::lock_guard lock(mu);
  struct stat st {};
  if (!dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return dir;
  std::string tmpl = (fs::temp_directory_path() / "zelto-requests-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw errors::Error("write_failed", std::strerror(errno));  // mode 0700
  dir = tmpl;
  return dir;
}

fs::path write_private_request(std::string_view prefix, std::string_view content) {
  fs::path dir;
  try {
    dir = private_request_dir();
  } catch (const std::exception& e) {
    throw errors::Error("write_failed", e.what());
  }
  for (int attempt = 0; attempt < 4; ++attempt) {
    unsigned char bytes[16];
    secure_random::fill(bytes, sizeof bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(prefix);
    for (unsigned char b : bytes) name += {kHex[b >> 4], kHex[b & 15]};
    const fs::path path = dir / (name + ".json");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw errors::Error("write_failed", std::strerror(errno));
    }
    const bool ok = private_files::write_all(fd, content);
    const int saved = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(path.c_str());
      throw errors::Error("write_failed", std::strerror(saved));
    }
    return path;
  }
  throw errors::Error("write_failed", "no free request name");
}

std::string classify_engine_error(std::string_view text) {
  const std::string lower = textfmt::to_lower(text);
  struct Row {
    const char* cls;
    std::initializer_list<const char*> pieces;
  };
  static const Row rows[] = {
      {"out_of_memory", {"memoryerror", "unable to allocate", "cannot allocate memory", "out of memory",
                         "paging file is too small", "winerror 1455", "[errno 12]", "bad_alloc"}},
      {"disk_full", {"no space left on device", "[errno 28]", "winerror 112", "enospc", "not enough space on the disk",
                     "disk quota exceeded"}},
      {"permission_denied", {"permissionerror", "permission denied", "access is denied", "acceso denegado",
                             "[winerror 5]", "[errno 13]"}},
      {"not_found", {"filenotfounderror", "no such file or directory", "cannot find the path", "cannot find the file",
                     "[winerror 2]", "[winerror 3]", "[errno 2]"}},
  };
  for (const Row& r : rows)
    for (const char* p : r.pieces)
      if (lower.find(p) != std::string::npos) return r.cls;
  return "engine_crashed";
}

namespace {
fs::path data_dir_of(app_handle::AppHandle& app) {
  try {
    return app.app_data_dir();
  } catch (const std::exception&) {
    return {};
  }
}
}  // namespace

std::string engine_failure_message(app_handle::AppHandle& app, std::string_view area, std::string_view key,
                                   std::string_view stderr_text, bool exited, int exit_code) {
  const std::string cls = classify_engine_error(stderr_text);
  const std::string message = cls + " (exit " + (exited ? std::to_string(exit_code) : std::string("-")) + ")\n" +
                              std::string(textfmt::strip(stderr_text));
  const fs::path dir = data_dir_of(app);
  if (!dir.empty()) {
    support_errors::record_support_error(dir, area, message);
    if (!key.empty()) recent_jobs::record_engine_failure(dir, key, message);
  }
  return cls;
}

void record_start_failure(app_handle::AppHandle& app, std::string_view key, std::string_view error) {
  const std::string message = "engine start failed: " + std::string(error);
  const fs::path dir = data_dir_of(app);
  if (dir.empty()) return;
  support_errors::record_support_error(dir, "analysis", message);
  if (!key.empty()) recent_jobs::record_engine_failure(dir, key, message);
}

std::string lossy_utf8(std::string_view bytes) {
  return nlohmann::json::parse(
             nlohmann::json(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

}  // namespace engine_link
