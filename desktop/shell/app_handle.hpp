// What the command layer needs of the running application: its windows by
// label, events to the pages, the per-user folders and exit. The window
// shell implements it over GTK; the headless application implements it
// without windows, so the same command table runs in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace app_handle {

// A failed window query or operation; the text is the shell's reason.
class WindowError : public errors::Error {
 public:
  explicit WindowError(const std::string& message) : errors::Error("window_error", message) {}
};

// A per-user folder that cannot be named (no HOME, no XDG folders).
class PathError : public errors::Error {
 public:
  explicit PathError(const std::string& message) : errors::Error("path_unavailable", message) {}
};

struct Size {
  std::uint32_t width = 0, height = 0;  // physical pixels
  bool operator==(const Size&) const = default;
};
struct Position {
  std::int32_t x = 0, y = 0;  // physical pixels of the desktop
  bool operator==(const Position&) const = default;
};

// One monitor: its work area and its scale factor.
struct Monitor {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
};

// Operations throw WindowError when the shell refuses them.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual double scale_factor() = 0;
  virtual Size inner_size() = 0;
  virtual Size outer_size() = 0;
  virtual Position outer_position() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_visible() = 0;
  virtual void set_min_inner_size(Size size) = 0;
  virtual void set_inner_size(Size size) = 0;
  virtual void set_outer_position(Position position) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void close() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void maximize() = 0;
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_focus() = 0;
  // The window's page says it has mounted and drawn its interface.
  virtual void page_ready() {}
  // Runs `fn` on the main thread once the window can be shown with its page
  // drawn: at once when it can, else after the page's first drawn frame, or
  // after a bounded wait when the page never draws. A window without such a
  // wait runs it at once.
  virtual void when_page_drawn(std::function<void()> fn) { fn(); }
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // The window with this label, or nullptr once it is closed or never existed.
  virtual Window* window(std::string_view label) = 0;
  // Sends an event to one window's page. Throws WindowError when that fails.
  virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
  // Sends an event to every window's page; failures are ignored.
  virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // Per-user folders; throw PathError when they cannot be named.
  virtual std::filesystem::path app_data_dir() = 0;
  virtual std::filesystem::path app_local_data_dir() = 0;
  virtual std::filesystem::path resource_dir() = 0;
  // Ends the application through its exit handling.
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;
};

}  // namespace app_handle
