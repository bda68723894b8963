// Where the desktop program finds the engine program. The engine is never
// linked; it runs as a child process, and its program lives in the
// application's resources as a frozen folder:
// <resources>/binaries/dist/zelto_cli-x86_64/zelto_cli. The path found must
// be one of the two places an engine may live (the frozen program, or the
// development script below the development root, the third ancestor of the
// running program's own file). A development build whose resources hold no
// frozen engine falls back to the engine program of its own build tree.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "shell/app_handle.hpp"

namespace engine_location {

inline constexpr std::string_view kFrozenParts[] = {"binaries", "dist", "zelto_cli-x86_64", "zelto_cli"};
inline constexpr std::string_view kDevScript = "binaries/zelto_cli.py";

// A location failure. what() is the exact text callers pass on:
// "cli_path_unavailable", "resource_dir: <reason>" or "invalid_cli_path".
class LocationError : public errors::Error {
 public:
  LocationError(const std::string& code, const std::string& text) : errors::Error(code, text) {}
};

// The resource folder joined with binaries/dist/zelto_cli-x86_64/zelto_cli.
std::filesystem::path engine_path_candidates(const std::filesystem::path& resource_dir);

// The text two paths are compared by: components rebuilt with single
// separators and no inner ".", invalid UTF-8 replaced, backslashes turned
// into slashes, ASCII letters lower-cased.
std::string normalize_path_for_compare(const std::filesystem::path& path);

// What a location needs: the running program's own file and the resource
// folder (each throws its failure), and the development fallback.
struct Inputs {
  std::function<std::filesystem::path()> own_executable;
  std::function<std::filesystem::path()> resource_dir;
  // Used only when the frozen program does not exist and this file does.
  std::optional<std::filesystem::path> development_engine;
};
std::filesystem::path locate_engine_program(const Inputs& inputs);

// The engine program of the running application. Throws LocationError.
std::filesystem::path locate_engine_program(app_handle::AppHandle& app);

// The build tree's engine program that a development build falls back to;
// tests set nothing (std::nullopt) to see the frozen location alone.
std::optional<std::filesystem::path> development_engine();
void set_development_engine_for_tests(std::optional<std::filesystem::path> path);
void reset_development_engine_for_tests();

}  // namespace engine_location
