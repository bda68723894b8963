/*
 * Stands in for the windowed application in memory and feeds it commands from a text stream.
 * Window calls pass through one recording step that may throw, and only then change or return the
 * stored state, so a failed call leaves the window as it was. Events sent to windows are collected
 * under a lock for later reading. The serving loop builds an app without windows, turns each
 * non-empty line into an invocation, dispatches it and writes one reply before reading the next.
 */
#include "shell/headless_app.hpp"

#include "analysis/analysis_control.hpp"

#include <future>
#include <iostream>

#include "shell/app_paths.hpp"
#include "shell/dispatcher.hpp"

namespace headless_app {

using app_handle::Monitor;
using app_handle::Position;
using app_handle::Size;

void RecordingWindow::record(const std::string& op) {
  std::lock_guard lock(mu_);
  // A closed window still accepts another close, which is logged again; any other operation throws
  // and leaves no log entry.
  if (closed && op != "close") throw app_handle::WindowError("window " + label_ + " is closed");
  // Tested before the push, so the log lists only operations that went through.
  if (op == fail_on) throw app_handle::WindowError(op + " failed");
  log.push_back(op);
}

std::optional<Monitor> RecordingWindow::current_monitor() { record("current_monitor"); return monitor; }
std::optional<Monitor> RecordingWindow::primary_monitor() { record("primary_monitor"); return monitor; }
double RecordingWindow::scale_factor() { record("scale_factor"); return scale; }
Size RecordingWindow::inner_size() { record("inner_size"); return inner; }
Size RecordingWindow::outer_size() { record("outer_size"); return outer; }
Position RecordingWindow::outer_position() { record("outer_position"); return position; }
bool RecordingWindow::is_maximized() { record("is_maximized"); return maximized; }
bool RecordingWindow::is_minimized() { record("is_minimized"); return minimized; }
bool RecordingWindow::is_visible() { record("is_visible"); return visible; }
void RecordingWindow::set_min_inner_size(Size s) { record("set_min_inner_size"); min_size = s; }
void RecordingWindow::set_inner_size(Size s) {
  record("set_inner_size");
  // Keeps the frame around the content constant: with inner 1440x900 and outer 1450x930, asking
  // for 800x600 gives outer 810x630. The difference must be taken before inner is overwritten.
  const std::uint32_t dw = outer.width - inner.width, dh = outer.height - inner.height;
  inner = s;
  outer = {s.width + dw, s.height + dh};
}
void RecordingWindow::set_outer_position(Position p) { record("set_outer_position"); position = p; }
void RecordingWindow::show() { record("show"); visible = true; }
void RecordingWindow::hide() { record("hide"); visible = false; }
void RecordingWindow::close() { record("close"); closed = true; visible = false; }
void RecordingWindow::minimize() { record("minimize"); minimized = true; }
void RecordingWindow::unminimize() { record("unminimize"); minimized = false; }
void RecordingWindow::maximize() { record("maximize"); maximized = true; }
// Logged under two names, so fail_on has to hold one of these and not the method's name.
void RecordingWindow::set_always_on_top(bool on) { record(on ? "always_on_top_on" : "always_on_top_off"); on_top = on; }
void RecordingWindow::set_focus() { record("set_focus"); }

HeadlessApp::HeadlessApp(std::filesystem::path data_dir, bool with_windows) : data_dir_(std::move(data_dir)) {
  if (with_windows) {
    windows_.emplace("splash", std::make_unique<RecordingWindow>("splash"));
    windows_.emplace("main", std::make_unique<RecordingWindow>("main"));
  }
}

// Also finds closed windows, so their log and final state stay readable; the map keeps ownership
// of the pointer.
RecordingWindow* HeadlessApp::recording(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

app_handle::Window* HeadlessApp::window(std::string_view label) {
  RecordingWindow* w = recording(label);
  return (w && !w->closed) ? w : nullptr;
}

void HeadlessApp::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  // With no windows created, this throws for every label, whereas emit_all needs no window and
  // records the target as "*".
  if (!window(label)) throw app_handle::WindowError("no window " + std::string(label));
  std::lock_guard lock(mu_);
  events_.push_back({std::string(label), std::string(event), payload});
}

void HeadlessApp::emit_all(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({"*", std::string(event), payload});
}

std::vector<HeadlessApp::Event> HeadlessApp::events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::filesystem::path HeadlessApp::app_data_dir() { return data_dir_.empty() ? app_paths::data_dir() : data_dir_; }
std::filesystem::path HeadlessApp::app_local_data_dir() { return app_data_dir(); }
std::filesystem::path HeadlessApp::resource_dir() { return app_paths::resource_dir(); }
void HeadlessApp::request_exit(int code) { exit_code_ = code; }
// Leaves the same trace as request_exit(0); neither ends the process.
void HeadlessApp::request_restart() { exit_code_ = 0; }

int serve_lines(std::istream& in, std::ostream& out) {
  HeadlessApp app({}, false);
  std::string line;
  while (std::getline(in, line)) {
    // Blank lines get no reply, so replies pair up with the non-empty lines only.
    if (line.empty()) continue;
    nlohmann::json reply;
    // Outside JSON: nested deeper than the one limit, a line is refused
    // before any value is built, so no copy of `args` can recurse that deep.
    std::optional<dispatcher::Invocation> req;
    try {
      req = dispatcher::read_invocation(line);
    } catch (const dispatcher::BindError& e) {
      reply = {{"err", std::string("invalid request: ") + e.what()}};
    }
    if (req) {
      try {
        // The arguments are moved, but cmd is not, because the not-found message below still reads
        // it.
        const auto r = dispatcher::call(app, req->cmd, std::move(req->args), std::move(req->repeated));
        if (!r)
          reply = {{"err", "command " + req->cmd + " not found"}};
        else
          reply = r->ok ? nlohmann::json{{"ok", r->value}} : nlohmann::json{{"err", r->error}};
      } catch (const std::exception& e) {
        reply = {{"err", e.what()}};  // the command could not be started
      }
    }
    // Invalid UTF-8 is replaced because the default handler would throw here, outside the try, and
    // end the loop. Line breaks inside strings are escaped, keeping a reply on one line, and the
    // flush lets a caller on a pipe read it before sending more.
    out << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
  }
  dispatcher::wait_idle();
  // The sessions this process kept outside the data folder go with it, as
  // at the window's exit; the data folder's own are left to the next start.
  analysis_control::clear_analysis_sessions({});
  // Command failures appear only in the replies, and an exit code recorded by the app is not
  // consulted.
  return 0;
}

}  // namespace headless_app
