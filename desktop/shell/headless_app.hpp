// The application without windows: the same command table and the same
// per-user folders, with windows that only record what was asked of them.
// Tests dispatch commands through it, and `zelto-key --dispatch` reads
// commands from standard input through it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace headless_app {

// A window that keeps its geometry in memory and logs every operation.
class RecordingWindow : public app_handle::Window {
 public:
  explicit RecordingWindow(std::string label) : label_(std::move(label)) {}
  std::string label() const override { return label_; }
  std::optional<app_handle::Monitor> current_monitor() override;
  std::optional<app_handle::Monitor> primary_monitor() override;
  double scale_factor() override;
  app_handle::Size inner_size() override;
  app_handle::Size outer_size() override;
  app_handle::Position outer_position() override;
  bool is_maximized() override;
  bool is_minimized() override;
  bool is_visible() override;
  void set_min_inner_size(app_handle::Size size) override;
  void set_inner_size(app_handle::Size size) override;
  void set_outer_position(app_handle::Position position) override;
  void show() override;
  void hide() override;
  void close() override;
  void minimize() override;
  void unminimize() override;
  void maximize() override;
  void set_always_on_top(bool on) override;
  void set_focus() override;

  // State and log, for tests.
  std::optional<app_handle::Monitor> monitor;
  double scale = 1.0;
  app_handle::Size inner{1440, 900}, outer{1440, 900};
  app_handle::Position position{0, 0};
  bool maximized = false, minimized = false, visible = false, closed = false, on_top = false;
  std::optional<app_handle::Size> min_size;
  std::vector<std::string> log;
  // Operation name that fails with WindowError ("set_min_inner_size", ...).
  std::string fail_on;

 private:
  void record(const std::string& op);
  std::string label_;
  std::mutex mu_;
};

class HeadlessApp : public app_handle::AppHandle {
 public:
  // Empty folders mean "resolve from the environment".
  explicit HeadlessApp(std::filesystem::path data_dir = {}, bool with_windows = true);
  app_handle::Window* window(std::string_view label) override;
  void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  std::filesystem::path app_data_dir() override;
  std::filesystem::path app_local_data_dir() override;
  std::filesystem::path resource_dir() override;
  void request_exit(int code) override;
  void request_restart() override;

  RecordingWindow* recording(std::string_view label);
  struct Event {
    std::string target, name;
    nlohmann::json payload;
  };
  std::vector<Event> events();
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  std::filesystem::path data_dir_;
  std::map<std::string, std::unique_ptr<RecordingWindow>, std::less<>> windows_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::optional<int> exit_code_;
};

// Serves commands read from `in` as JSON lines {"cmd", "args"}, one reply
// line {"ok": value} or {"err": text} per command, in order. Returns 0.
int serve_lines(std::istream& in, std::ostream& out);

}  // namespace headless_app
