#include "engine_location.hpp"

#include <mutex>
#include <system_error>

#include "shell/app_paths.hpp"
#include "support/unitext.hpp"

namespace engine_location {
namespace fs = std::filesystem;

namespace {

std::mutex g_dev_mu;
bool g_dev_overridden = false;
std::optional<fs::path> g_dev_override;

std::optional<fs::path> built_in_development_engine() {
#ifdef ZELTO_DEV_ENGINE_PROGRAM
  return fs::path(ZELTO_DEV_ENGINE_PROGRAM);
#else
  return std::nullopt;
#endif
}

}  // namespace

fs::path engine_path_candidates(const fs::path& resource_dir) {
  fs::path p = resource_dir;
  for (std::string_view part : kFrozenParts) p /= std::string(part);
  return p;
}

std::string normalize_path_for_compare(const fs::path& path) {
  // Rebuild from components: a root becomes "/", "." components inside the
  // path disappear (the path iterator already drops repeated separators).
  std::string rebuilt;
  bool first = true;
  bool have_root = false;
  for (const fs::path& part : path) {
    const std::string s = part.string();
    if (s == "/") {
      rebuilt = "/";
      have_root = true;
      first = false;
      continue;
    }
    if (s.empty()) continue;  // a trailing separator
    if (s == "." && !first) continue;
    if (!rebuilt.empty() && !(have_root && rebuilt == "/")) rebuilt += '/';
    rebuilt += s;
    first = false;
  }
  std::string text = unitext::encode(unitext::decode(rebuilt));
  for (char& c : text) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

fs::path locate_engine_program(const Inputs& in) {
  fs::path own;
  try {
    own = in.own_executable();
  } catch (const std::exception&) {
    throw LocationError("cli_path_unavailable", "cli_path_unavailable");
  }
  // The development root: the parent of the parent of the program's folder.
  fs::path root = own;
  for (int i = 0; i < 3; ++i) {
    if (!root.has_relative_path()) throw LocationError("cli_path_unavailable", "cli_path_unavailable");
    root = root.parent_path();
  }
  fs::path resources;
  try {
    resources = in.resource_dir();
  } catch (const std::exception& e) {
    throw LocationError("resource_dir", std::string("resource_dir: ") + e.what());
  }
  const fs::path candidate = engine_path_candidates(resources);
  const std::string wanted = normalize_path_for_compare(candidate);
  const bool known = wanted == normalize_path_for_compare(root / std::string(kDevScript)) ||
                     wanted == normalize_path_for_compare(engine_path_candidates(resources));
  if (!known) throw LocationError("invalid_cli_path", "invalid_cli_path");
  std::error_code ec;
  if (!fs::exists(candidate, ec) && in.development_engine && fs::is_regular_file(*in.development_engine, ec))
    return *in.development_engine;
  return candidate;
}

fs::path locate_engine_program(app_handle::AppHandle& app) {
  Inputs in;
  in.own_executable = [] { return app_paths::own_executable(); };
  in.resource_dir = [&app] { return app.resource_dir(); };
  in.development_engine = development_engine();
  return locate_engine_program(in);
}

std::optional<fs::path> development_engine() {
  std::lock_guard lock(g_dev_mu);
  return g_dev_overridden ? g_dev_override : built_in_development_engine();
}

void set_development_engine_for_tests(std::optional<fs::path> path) {
  std::lock_guard lock(g_dev_mu);
  g_dev_overridden = true;
  g_dev_override = std::move(path);
}

void reset_development_engine_for_tests() {
  std::lock_guard lock(g_dev_mu);
  g_dev_overridden = false;
  g_dev_override.reset();
}

}  // namespace engine_location
