#include "shell/webview_shell.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/app_config.hpp"
#include "context/assets.hpp"
#include "context/capabilities.hpp"
#include "core/dj_permissions.hpp"
#include "core/subprocess.hpp"
#include "core/textfmt.hpp"
#include "shell/app_paths.hpp"
#include "shell/asset_scope.hpp"
#include "shell/bridge_status.hpp"
#include "shell/dispatcher.hpp"
#include "shell/drop_target.hpp"
#include "shell/lifecycle.hpp"
#include "shell/media_backend.hpp"
#include "shell/media_origin.hpp"
#include "shell/placement.hpp"
#include "shell/playback_cache.hpp"
#include "shell/shell_commands.hpp"
#include "shell/launch_refusal.hpp"
#include "shell/single_instance.hpp"
#include "support/private_files.hpp"
#include "shell/updater.hpp"

// Last: X11's interface defines macros (Status, Bool, None) that would
// rename the project's own names.
#include <gdk/gdkx.h>

namespace webview_shell {

using Json = nlohmann::json;
using app_handle::Monitor;
using app_handle::Position;
using app_handle::Size;
using app_handle::WindowError;

namespace {

constexpr const char* kScheme = "zeltokey";
constexpr const char* kAssetScheme = "asset";
constexpr const char* kOrigin = "zeltokey://app/";
constexpr const char* kHandlerName = "zeltoKey";
// How long a window asked to show waits for its page's first drawn frame
// before it shows anyway.
constexpr guint kFirstDrawWaitMs = 4000;
// The main page starts loading once the splash shows its first frame, so the
// splash's page does not share the start-up's processor time with it. A
// splash that has not shown by this time (after launch) no longer holds it
// back, nor one mapped this long without drawing.
constexpr guint kSplashShowWaitMs = 4000;
constexpr guint kSplashFrameWaitMs = 300;

std::thread::id g_main_thread;
// The loopback origin the page's audio plays from; none when it could not
// listen (the preview then reports that it cannot play).
std::unique_ptr<media_origin::Server> g_media_origin;
const auto g_start = std::chrono::steady_clock::now();

// Start-up and window milestones on standard error when ZELTO_KEY_TRACE is
// set (tests and the start-up benchmark read them).
void trace(const std::string& what) {
  static const bool on = std::getenv("ZELTO_KEY_TRACE") != nullptr;
  if (!on) return;
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
  std::fprintf(stderr, "trace %.1f %s\n", ms, what.c_str());
  std::fflush(stderr);
}

// Runs `fn` on the GTK main thread and waits for it (at once when already there).
void on_main(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == g_main_thread) {
    fn();
    return;
  }
  struct Call {
    const std::function<void()>* fn;
    std::exception_ptr error;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } call{&fn, nullptr, {}, {}, false};
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        try {
          (*c->fn)();
        } catch (...) {
          c->error = std::current_exception();
        }
        std::lock_guard lock(c->mu);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock lock(call.mu);
  call.cv.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

// Posts `fn` to the main thread without waiting.
void post_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<std::function<void()>*>(p);
        (*f)();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Ends the main loop when it runs. A request that comes before the loop
// started keeps it from being entered; one that comes after it ended (while
// the exit handling destroys the windows) has nothing left to end.
std::atomic<bool> g_quit_requested{false};

void quit_main_loop() {
  g_quit_requested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

class ShellApp;

class GtkShellWindow : public app_handle::Window {
 public:
  GtkShellWindow(ShellApp* app, const app_config::WindowConfig& config, WebKitWebContext* context, bool automation);
  ~GtkShellWindow() override = default;

  std::string label() const override { return config_.label; }
  std::optional<Monitor> current_monitor() override {
    std::optional<Monitor> m;
    on_main([&] {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
      if (!gw) return;
      m = monitor_of(gdk_display_get_monitor_at_window(gdk_display_get_default(), gw));
    });
    return m;
  }
  std::optional<Monitor> primary_monitor() override {
    std::optional<Monitor> m;
    on_main([&] { m = monitor_of(gdk_display_get_primary_monitor(gdk_display_get_default())); });
    return m;
  }
  double scale_factor() override {
    int s = 1;
    on_main([&] { s = gtk_widget_get_scale_factor(GTK_WIDGET(alive())); });
    return s;
  }
  Size inner_size() override {
    Size out;
    on_main([&] {
      int w = 0, h = 0;
      gtk_window_get_size(alive(), &w, &h);
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      out = {static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
    });
    return out;
  }
  Size outer_size() override {
    Size out;
    on_main([&] {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(alive()));
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      if (!gw) {
        int w = 0, h = 0;
        gtk_window_get_size(window_, &w, &h);
        out = {static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
        return;
      }
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      out = {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)};
    });
    return out;
  }
  Position outer_position() override {
    Position out;
    on_main([&] {
      int x = 0, y = 0;
      gtk_window_get_position(alive(), &x, &y);
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
      out = {x * s, y * s};
    });
    return out;
  }
  bool is_maximized() override {
    bool v = false;
    on_main([&] { v = gtk_window_is_maximized(alive()); });
    return v;
  }
  bool is_minimized() override {
    bool v = false;
    on_main([&] {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(alive()));
      v = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    });
    return v;
  }
  bool is_visible() override {
    bool v = false;
    on_main([&] { v = gtk_widget_get_visible(GTK_WIDGET(alive())) && !out_of_sight_; });
    return v;
  }
  void set_min_inner_size(Size size) override {
    on_main([&] {
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(alive()));
      GdkGeometry g{};
      g.min_width = static_cast<int>(size.width) / s;
      g.min_height = static_cast<int>(size.height) / s;
      gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
    });
  }
  void set_inner_size(Size size) override {
    on_main([&] {
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(alive()));
      gtk_window_resize(window_, std::max(1, static_cast<int>(size.width) / s), std::max(1, static_cast<int>(size.height) / s));
    });
  }
  void set_outer_position(Position p) override {
    on_main([&] {
      const int s = gtk_widget_get_scale_factor(GTK_WIDGET(alive()));
      gtk_window_move(window_, p.x / s, p.y / s);
    });
  }
  void show() override;
  void hide() override {
    on_main([&] { gtk_widget_hide(GTK_WIDGET(alive())); });
  }
  void close() override;
  void minimize() override {
    on_main([&] { gtk_window_iconify(alive()); });
  }
  void unminimize() override {
    on_main([&] { gtk_window_deiconify(alive()); });
  }
  void maximize() override {
    on_main([&] { gtk_window_maximize(alive()); });
  }
  void set_always_on_top(bool on) override {
    on_main([&] { gtk_window_set_keep_above(alive(), on); });
  }
  void set_focus() override {
    on_main([&] { gtk_window_present(alive()); });
  }
  void page_ready() override;
  void when_page_drawn(std::function<void()> fn) override;
  void render_out_of_sight();
  bool out_of_sight() const { return out_of_sight_; }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  bool closed() const { return closed_; }
  void mark_closed() {
    closed_ = true;
    trace("window " + config_.label + " closed");
  }
  // Starts loading the window's page; once only.
  void load() {
    if (load_started_) return;
    load_started_ = true;
    std::string url = config_.url;
    if (!url.empty() && url.front() == '/') url.erase(0, 1);
    webkit_web_view_load_uri(view_, (std::string(kOrigin) + url).c_str());
  }
  bool page_loaded = false;
  bool drawn_traced = false;

 private:
  GtkWindow* alive() const {
    if (closed_ || !window_) throw WindowError("window " + config_.label + " is closed");
    return window_;
  }
  static std::optional<Monitor> monitor_of(GdkMonitor* mon) {
    if (!mon) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_workarea(mon, &r);
    const int s = gdk_monitor_get_scale_factor(mon);
    return Monitor{r.x * s, r.y * s, static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s),
                   static_cast<double>(s)};
  }

  // Whether a reveal still waits for the page's first drawn frame.
  bool awaiting_first_draw() const { return out_of_sight_ && !page_drawn_ && !draw_wait_over_; }
  void first_draw_settled();
  void reveal();

  ShellApp* app_;
  app_config::WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool closed_ = false;
  bool load_started_ = false;
  // Mapped, so that its page lays out and draws, but kept where nobody sees
  // it: transparent on a composited screen, else outside the screen.
  bool out_of_sight_ = false;
  bool off_screen_ = false;
  int place_x_ = 0, place_y_ = 0;  // where it shows, logical pixels
  bool page_drawn_ = false;        // a frame drawn after the page said it was ready
  bool draw_wait_over_ = false;    // the bounded wait for that frame has passed
  guint draw_wait_timer_ = 0;
  std::vector<std::function<void()>> after_first_draw_;
};

class ShellApp : public app_handle::AppHandle {
 public:
  ShellApp(const app_config::Config& config, bool automation) : config_(config), automation_(automation) {}

  app_handle::Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || it->second->closed()) return nullptr;
    return it->second.get();
  }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    const std::string script = event_script(event, payload);
    const std::string target(label);
    on_main([&] {
      auto* w = static_cast<GtkShellWindow*>(window(target));
      if (!w) throw WindowError("no window " + target);
      webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      trace("event " + std::string(event) + " to " + target);
    });
  }
  void emit_all(std::string_view event, const Json& payload) override {
    const std::string script = event_script(event, payload);
    post_main([this, script] {
      for (auto& [label, w] : windows_)
        if (!w->closed())
          webkit_web_view_evaluate_javascript(w->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }
  std::filesystem::path app_data_dir() override { return app_paths::data_dir(); }
  std::filesystem::path app_local_data_dir() override { return app_paths::local_data_dir(); }
  std::filesystem::path resource_dir() override { return app_paths::resource_dir(); }
  void request_exit(int code) override {
    exit_code_ = code;
    post_main([] { quit_main_loop(); });
  }
  void request_restart() override {
    restart_ = true;
    request_exit(0);
  }

  void build(WebKitWebContext* context) {
    context_ = context;
    for (const auto& wc : config_.windows)
      windows_.emplace(wc.label, std::make_unique<GtkShellWindow>(this, wc, context, automation_ && wc.label == "main"));
  }
  // Loads the main page and maps its window out of sight (unless shown);
  // once only.
  void start_main_page();
  // Starts the main page once the splash window has drawn its first frame
  // (or cannot), see kSplashShowWaitMs.
  void start_main_page_after_splash();
  GtkShellWindow* shell_window(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  GtkShellWindow* window_of_view(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
      if (w->view() == view) return w.get();
    return nullptr;
  }
  GtkShellWindow* window_of_manager(WebKitUserContentManager* m) {
    for (auto& [label, w] : windows_)
      if (webkit_web_view_get_user_content_manager(w->view()) == m) return w.get();
    return nullptr;
  }

  const app_config::Config& config() const { return config_; }
  std::shared_ptr<placement::MainWindowWatcher> watcher;
  int exit_code() const { return exit_code_; }
  bool restart() const { return restart_; }
  bool exit_handled = false;

 private:
  static std::string event_script(std::string_view event, const Json& payload) {
    // The page is handed bytes that are not UTF-8 in the programs' one form
    // for them (a lone surrogate in a script's text), so that a path it gives
    // back names the real file; it shows them as U+FFFD.
    const std::string name = textfmt::dump_json(Json(std::string(event)), textfmt::kPageStyle);
    const std::string body = textfmt::dump_json(payload, textfmt::kPageStyle);
    return "window.__ZELTO_EVENT__ && window.__ZELTO_EVENT__(" + name + ", " + body + ");";
  }

  const app_config::Config& config_;
  bool automation_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkShellWindow>> windows_;
  static gboolean start_main_page_on_timer(gpointer self);

  bool main_started_ = false;
  guint main_start_timer_ = 0;
  int splash_paints_ = 0;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> restart_{false};
};

ShellApp* g_app = nullptr;
// The application of this process. Threads started for it (commands in
// flight, the AI bridge, the connector-patch check, the telemetry task) hold
// it and may still run while the process ends, so it is never destroyed.
ShellApp* g_process_app = nullptr;

// ---- Exit --------------------------------------------------------------------

// The main window closes the application: its close and destroy run the
// exit handling's window steps, then the loop ends.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  if (w->label() == "main") lifecycle::on_run_event(*g_app, lifecycle::RunEvent::MainCloseRequested);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  w->mark_closed();
  if (w->label() == "main") {
    lifecycle::on_run_event(*g_app, lifecycle::RunEvent::MainDestroyed);
    quit_main_loop();
  } else if (w->label() == "splash" && gtk_main_level() > 0 && !g_quit_requested) {
    // Without a splash nothing holds the main page back.
    post_main([] {
      if (g_app) g_app->start_main_page();
    });
  }
}

void ShellApp::start_main_page() {
  if (main_started_) return;
  main_started_ = true;
  if (main_start_timer_ != 0) g_source_remove(main_start_timer_);
  main_start_timer_ = 0;
  GtkShellWindow* main = shell_window("main");
  if (!main || main->closed()) return;
  trace("main page started");
  main->load();
  main->render_out_of_sight();
}

void ShellApp::start_main_page_after_splash() {
  GtkShellWindow* splash = shell_window("splash");
  if (!splash || splash->closed()) return start_main_page();
  main_start_timer_ = g_timeout_add(kSplashShowWaitMs, start_main_page_on_timer, this);
  // Once mapped, the splash's first paint is the toolkit's own; the next
  // one brings the first frame of its page.
  g_signal_connect(splash->gtk_window(), "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<ShellApp*>(data);
                     if (self->main_started_) return FALSE;
                     if (self->main_start_timer_ != 0) g_source_remove(self->main_start_timer_);
                     self->main_start_timer_ = g_timeout_add(kSplashFrameWaitMs, start_main_page_on_timer, self);
                     GdkFrameClock* clock = gtk_widget_get_frame_clock(w);
                     if (!clock) return FALSE;
                     g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer d) {
                                        auto* app = static_cast<ShellApp*>(d);
                                        if (!app->main_started_ && ++app->splash_paints_ < 2) return;
                                        g_signal_handlers_disconnect_by_data(c, d);
                                        if (app->main_started_) return;
                                        trace("splash drawn");
                                        app->start_main_page();
                                      }),
                                      self);
                     return FALSE;
                   }),
                   this);
}

gboolean ShellApp::start_main_page_on_timer(gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  self->main_start_timer_ = 0;
  trace("splash not drawn in time");
  self->start_main_page();
  return G_SOURCE_REMOVE;
}

void GtkShellWindow::show() {
  on_main([&] {
    alive();
    load();
    if (awaiting_first_draw())
      when_page_drawn([this] {
        if (!closed_) reveal();
      });
    else
      reveal();
  });
}

void GtkShellWindow::reveal() {
  if (out_of_sight_) {
    out_of_sight_ = false;
    if (off_screen_) {
      // Moved at once (not at the toolkit's next layout), so the window is
      // in place before anything that follows, such as the splash closing.
      gtk_window_move(window_, place_x_, place_y_);
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) gdk_window_move(gw, place_x_, place_y_);
    } else {
      gtk_widget_input_shape_combine_region(GTK_WIDGET(window_), nullptr);
      gtk_widget_set_opacity(GTK_WIDGET(window_), 1.0);
    }
    gtk_window_set_skip_taskbar_hint(window_, config_.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, config_.skip_taskbar);
    gtk_window_set_focus_on_map(window_, config_.focus);
  }
  gtk_widget_show_all(GTK_WIDGET(window_));
  trace("window " + config_.label + " shown");
  // The first preview then does not wait for the scan of the system's media
  // plugins; started once the start-up has shown the window, not during it.
  if (config_.label == "main")
    media_backend::prepare_in_background([](const std::string& error) {
      if (error.empty())
        trace("media backend ready");
      else
        std::cerr << "media backend: " << error << "\n";
    });
}

// Maps the window where it cannot be seen, so that its page is laid out and
// drawn at the window's size while the splash shows; a hidden page draws
// nothing, and a window shown only then stays empty until its first frame.
// Only on X11, where a window can be kept out of sight this way.
void GtkShellWindow::render_out_of_sight() {
  GtkWidget* w = GTK_WIDGET(alive());
  GdkDisplay* display = gtk_widget_get_display(w);
  if (!GDK_IS_X11_DISPLAY(display) || gtk_widget_get_visible(w)) return;
  out_of_sight_ = true;
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_skip_pager_hint(window_, TRUE);
  gtk_window_set_focus_on_map(window_, FALSE);
  if (gdk_screen_is_composited(gtk_widget_get_screen(w))) {
    off_screen_ = false;
    gtk_widget_realize(w);
    gtk_widget_set_opacity(w, 0.0);
    // Clicks go through the transparent window to what is behind it.
    cairo_region_t* none = cairo_region_create();
    gtk_widget_input_shape_combine_region(w, none);
    cairo_region_destroy(none);
  } else {
    // The toolkit computes the configured (centred) place of an unmapped
    // window; the window waits left of and above every monitor.
    off_screen_ = true;
    gtk_window_get_position(window_, &place_x_, &place_y_);
    int width = 0, height = 0;
    gtk_window_get_size(window_, &width, &height);
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, -width - 200, -height - 200);
  }
  gtk_widget_show_all(w);
  trace("window " + config_.label + " mapped out of sight");
}

void GtkShellWindow::page_ready() {
  on_main([&] {
    if (closed_ || page_drawn_) return;
    if (!out_of_sight_) {
      page_drawn_ = true;
      return first_draw_settled();
    }
    // The page has drawn its interface; it is on the window once the
    // toolkit has painted the view again.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window_));
    if (!clock) return;
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
                       auto* self = static_cast<GtkShellWindow*>(data);
                       g_signal_handlers_disconnect_by_data(c, data);
                       if (self->page_drawn_) return;
                       self->page_drawn_ = true;
                       trace("page " + self->config_.label + " drawn");
                       self->first_draw_settled();
                     }),
                     this);
    gtk_widget_queue_draw(GTK_WIDGET(view_));
  });
}

void GtkShellWindow::when_page_drawn(std::function<void()> fn) {
  bool now = false;
  on_main([&] {
    alive();
    // A main page that has not started yet starts now, out of sight.
    if (!load_started_ && config_.label == "main") app_->start_main_page();
    if (!awaiting_first_draw()) {
      now = true;
      return;
    }
    after_first_draw_.push_back(std::move(fn));
    if (draw_wait_timer_ == 0)
      draw_wait_timer_ = g_timeout_add(kFirstDrawWaitMs, +[](gpointer data) -> gboolean {
        auto* self = static_cast<GtkShellWindow*>(data);
        self->draw_wait_timer_ = 0;
        self->draw_wait_over_ = true;
        trace("page " + self->config_.label + " not drawn in time");
        self->first_draw_settled();
        return G_SOURCE_REMOVE;
      }, this);
  });
  if (now) on_main(fn);
}

void GtkShellWindow::first_draw_settled() {
  if (draw_wait_timer_ != 0) g_source_remove(draw_wait_timer_);
  draw_wait_timer_ = 0;
  std::vector<std::function<void()>> waiting;
  waiting.swap(after_first_draw_);
  for (auto& fn : waiting) fn();
}

void GtkShellWindow::close() {
  on_main([&] {
    if (closed_) return;
    GtkWidget* w = GTK_WIDGET(window_);
    if (config_.label == "main") lifecycle::on_run_event(*g_app, lifecycle::RunEvent::MainCloseRequested);
    gtk_widget_destroy(w);
  });
}

// ---- Window events -------------------------------------------------------------

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  // A window kept out of sight is not fitted to the monitor it seems to be on.
  if (g_app->watcher && !w->closed() && !w->out_of_sight()) {
    // Deferred: the fit changes the window, which must not happen inside its
    // own configure event.
    post_main([w] {
      if (!w->closed() && g_app->watcher) g_app->watcher->on_event(*w, placement::WindowEvent::Moved);
    });
  }
  return FALSE;
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  if (g_app->watcher && !w->closed() && !w->out_of_sight())
    g_app->watcher->on_event(*w, placement::WindowEvent::ScaleFactorChanged);
}

gboolean on_draw_after(GtkWidget*, cairo_t*, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  if (!w->drawn_traced && w->page_loaded && w->label() == "main") {
    w->drawn_traced = true;
    trace("main drawn");
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkShellWindow*>(data);
  if (event == WEBKIT_LOAD_FINISHED) {
    w->page_loaded = true;
    trace("page " + w->label() + " loaded");
  }
}

// ---- Opener --------------------------------------------------------------------

// How long the program waits for the opener: 30 s, or the milliseconds of
// ZELTO_KEY_OPENER_LIMIT_MS (1 to 30000; tests shorten the wait with it).
std::chrono::milliseconds opener_limit() {
  constexpr std::chrono::milliseconds kLimit{30'000};
  const char* text = std::getenv("ZELTO_KEY_OPENER_LIMIT_MS");
  if (!text || !*text) return kLimit;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || ms < 1 || ms > kLimit.count()) return kLimit;
  return std::chrono::milliseconds(ms);
}

// Opens a URL or a folder with the system's handler, off the main thread.
// The opener is handed off: what it starts for the DJ (a file manager or a
// browser, which some desktops' openers run in the foreground and wait for,
// or the opener itself once it executes it) outlives the wait and the
// program; at the limit the program only stops waiting.
void open_with_system(const std::string& target) {
  std::thread([target] {
    try {
      subprocess::Options o;
      o.timeout = opener_limit();
      o.hand_off = true;
      const auto r = subprocess::run({"xdg-open", target}, o);
      if (r.timed_out) trace("opener " + std::to_string(r.pid) + " still running at the limit");
    } catch (const std::exception& e) {
      std::cerr << "open " << target << ": " << e.what() << "\n";
    }
  }).detach();
}

bool is_external_link(const std::string& uri) {
  for (const char* p : {"http:", "https:", "mailto:", "tel:"})
    if (uri.rfind(p, 0) == 0) return true;
  return false;
}

// Pages stay on the program's own origin: a link that leaves it is opened by
// the system when it is an ordinary external link, and otherwise ignored.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(req);
  const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                         webkit_navigation_action_get_mouse_button(action) == 1;
  const guint mods = webkit_navigation_action_get_modifiers(action);
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                          ((mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) && !(mods & (GDK_META_MASK | GDK_MOD1_MASK)));
  if (new_window && user_link && is_external_link(uri)) {
    open_with_system(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (uri.rfind(std::string(kScheme) + "://", 0) == 0 || uri == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// ---- Plug-in commands ----------------------------------------------------------

// Runs one plug-in command for a window; the reply value, or throws its text.
Json plugin_command(GtkShellWindow& from, const std::string& key, const Json& args, const capabilities::Verdict& v) {
  const auto parts = capabilities::split_key(key);
  const std::string& plugin = parts->first;
  const std::string& cmd = parts->second;
  if (plugin == "window") {
    GtkShellWindow* target = &from;
    if (args.contains("label") && args["label"].is_string()) {
      target = g_app->shell_window(args["label"].get<std::string>());
      if (!target || target->closed()) throw errors::Error("window_not_found", "window not found");
    }
    if (cmd == "show") return target->show(), Json(nullptr);
    if (cmd == "close") return target->close(), Json(nullptr);
    if (cmd == "is_visible") return target->is_visible();
    if (cmd == "is_maximized") return target->is_maximized();
    if (cmd == "is_minimized") return target->is_minimized();
    if (cmd == "scale_factor") return target->scale_factor();
    if (cmd == "title") return std::string(gtk_window_get_title(target->gtk_window()) ?: "");
    if (cmd == "inner_size") {
      const auto s = target->inner_size();
      return Json{{"width", s.width}, {"height", s.height}};
    }
    if (cmd == "outer_size") {
      const auto s = target->outer_size();
      return Json{{"width", s.width}, {"height", s.height}};
    }
    if (cmd == "outer_position") {
      const auto p = target->outer_position();
      return Json{{"x", p.x}, {"y", p.y}};
    }
  } else if (plugin == "app") {
    if (cmd == "name") return g_app->config().product_name;
    if (cmd == "version") return g_app->config().version;
    if (cmd == "identifier") return g_app->config().identifier;
  } else if (plugin == "event") {
    if (cmd == "listen" || cmd == "unlisten") return nullptr;  // listeners live in the page
    if (cmd == "emit") {
      g_app->emit_all(args.value("event", ""), args.value("payload", Json(nullptr)));
      return nullptr;
    }
    if (cmd == "emit_to") {
      g_app->emit_to(args.value("target", ""), args.value("event", ""), args.value("payload", Json(nullptr)));
      return nullptr;
    }
  } else if (plugin == "opener") {
    if (cmd == "open_url") {
      const std::string url = args.value("url", "");
      if (!capabilities::url_allowed(url, v.scope))
        throw errors::Error("not_allowed", "Not allowed to open url " + url);
      open_with_system(url);
      return nullptr;
    }
    if (cmd == "reveal_item_in_dir") {
      std::string path = args.value("path", "");
      if (path.empty() && args.contains("paths") && args["paths"].is_array() && !args["paths"].empty())
        path = args["paths"][0].get<std::string>();
      const std::filesystem::path p(path);
      if (path.empty() || !p.is_absolute()) throw errors::Error("invalid_path", "invalid path");
      open_with_system(p.parent_path().string());
      return nullptr;
    }
  } else if (plugin == "dialog") {
    const std::string title = args.value("title", "Zelto Key");
    if (cmd == "open" || cmd == "save") {
      const bool save = cmd == "save";
      const bool directory = args.value("directory", false);
      GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
          title.c_str(), from.gtk_window(),
          save ? GTK_FILE_CHOOSER_ACTION_SAVE
               : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN),
          nullptr, nullptr);
      if (save) gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dlg), TRUE);
      if (args.contains("defaultPath") && args["defaultPath"].is_string())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), args["defaultPath"].get<std::string>().c_str());
      Json result = nullptr;
      if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
        char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg));
        if (f) result = std::string(f);
        g_free(f);
      }
      g_object_unref(dlg);
      return result;
    }
    if (cmd == "message" || cmd == "ask" || cmd == "confirm") {
      const std::string message = args.value("message", "");
      GtkWidget* dlg = gtk_message_dialog_new(from.gtk_window(), GTK_DIALOG_MODAL,
                                              cmd == "message" ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                              cmd == "message" ? GTK_BUTTONS_OK
                                                               : (cmd == "ask" ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK_CANCEL),
                                              "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
      const int r = gtk_dialog_run(GTK_DIALOG(dlg));
      gtk_widget_destroy(dlg);
      if (cmd == "message") return nullptr;
      return r == GTK_RESPONSE_YES || r == GTK_RESPONSE_OK;
    }
  } else if (plugin == "updater") {
    // Runs on an updater task (see on_message); progress goes to the
    // calling window as "updater-progress" events.
    const std::string label = from.label();
    return updater::run_command(cmd, [label](const Json& event) {
      post_main([label, event] {
        try {
          if (g_app) g_app->emit_to(label, "updater-progress", event);
        } catch (const std::exception&) {  // the window closed meanwhile
        }
      });
    });
  } else if (plugin == "process") {
    if (cmd == "restart") {
      g_app->request_restart();
      return nullptr;
    }
    if (cmd == "exit") {
      g_app->request_exit(args.value("code", 0));
      return nullptr;
    }
  }
  throw errors::Error("not_available", "plugin command " + key + " is not available in this build");
}

// ---- The promise bridge ------------------------------------------------------------

std::mutex g_updater_tasks_mu;
std::vector<std::thread> g_updater_tasks;

// Stops a running download or unpack, waits for the updater's tasks and
// drops a package downloaded and not installed (exit).
void finish_updater_tasks() {
  updater::cancel_running();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(g_updater_tasks_mu);
    tasks.swap(g_updater_tasks);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  updater::reset_state();
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply p, const dispatcher::Reply& r) {
  const Json wrapped = r.ok ? Json{{"ok", r.value}} : Json{{"err", r.error}};
  const std::string text = textfmt::dump_json(wrapped, textfmt::kPageStyle);  // bytes as for events
  auto finish = [p, text] {
    JSCValue* v = jsc_value_new_from_json(p.context, text.c_str());
    webkit_script_message_reply_return_value(p.reply, v);
    g_object_unref(v);
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
  };
  if (std::this_thread::get_id() == g_main_thread)
    finish();
  else
    post_main(finish);
}

gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  PendingReply pending{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  GtkShellWindow* from = g_app->window_of_manager(manager);
  const char* page_uri = from ? webkit_web_view_get_uri(from->view()) : nullptr;
  // Only the program's own pages talk to the commands.
  if (!from || !page_uri || std::string(page_uri).rfind(std::string(kScheme) + "://", 0) != 0) {
    send_reply(pending, {false, nullptr, "origin not allowed"});
    return TRUE;
  }
  std::string cmd;
  Json args = Json::object();
  dispatcher::Repeats repeated;
  try {
    char* text = jsc_value_to_json(value, 0);
    const std::string json = text ? text : "null";
    g_free(text);
    auto invocation = dispatcher::read_invocation(json);
    cmd = std::move(invocation.cmd);
    args = std::move(invocation.args);
    repeated = std::move(invocation.repeated);
  } catch (const std::exception& e) {
    send_reply(pending, {false, nullptr, std::string("invalid invocation: ") + e.what()});
    return TRUE;
  }
  if (cmd.rfind("plugin:", 0) == 0) {
    const auto verdict = capabilities::check(from->label(), cmd);
    if (!verdict.allowed) {
      send_reply(pending, {false, nullptr, verdict.error});
      return TRUE;
    }
    if (cmd.rfind("plugin:updater|", 0) == 0) {
      // Checks and downloads take long: they run beside the window, one
      // task per call, and reply when done.
      std::lock_guard lock(g_updater_tasks_mu);
      g_updater_tasks.emplace_back([pending, from, cmd, args, verdict] {
        send_reply(pending, dispatcher::run_body(
                                [&](app_handle::AppHandle&, const Json& a) { return plugin_command(*from, cmd, a, verdict); },
                                *g_app, args));
      });
      return TRUE;
    }
    send_reply(pending, dispatcher::run_body(
                            [&](app_handle::AppHandle&, const Json& a) { return plugin_command(*from, cmd, a, verdict); },
                            *g_app, args));
    return TRUE;
  }
  const bool handled =
      dispatcher::handle_command(*g_app, cmd, args, [pending](dispatcher::Reply r) { send_reply(pending, r); },
                                 std::move(repeated));
  if (!handled) send_reply(pending, {false, nullptr, "command " + cmd + " not found"});
  return TRUE;
}

// ---- Schemes -------------------------------------------------------------------------

void finish_bytes(WebKitURISchemeRequest* request, std::string bytes, const std::string& mime, const std::string& csp) {
  auto* heap = new std::string(std::move(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(heap->data(), static_cast<gssize>(heap->size()),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "bytes", heap, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(heap->size()));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // The headers replace what the response knew, so the type goes in again.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_error(WebKitURISchemeRequest* request, const char* text) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto r = assets::serve(path ? path : "/", g_media_origin ? g_media_origin->origin() : std::string());
  if (!r) return finish_error(request, "not found");
  finish_bytes(request, std::move(r->bytes), r->mime_type, r->csp);
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
  // Only the program's own pages may read files.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!page || std::string(page).rfind(std::string(kScheme) + "://", 0) != 0) return finish_error(request, "refused");
  std::vector<std::filesystem::path> roots;
  try {
    roots = asset_scope::roots(app_paths::local_data_dir(), app_paths::resource_dir());
  } catch (const std::exception&) {
  }
  const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
  // asset://localhost/<percent-encoded absolute path>
  std::string uri = raw_uri ? raw_uri : "";
  const std::string prefix = "asset://localhost";
  std::string encoded = uri.rfind(prefix, 0) == 0 ? uri.substr(prefix.size()) : std::string();
  const std::size_t cut = encoded.find_first_of("?#");
  if (cut != std::string::npos) encoded.resize(cut);
  const auto file = asset_scope::resolve(encoded, roots);
  if (!file) return finish_error(request, "refused");
  GError* err = nullptr;
  gchar* contents = nullptr;
  gsize len = 0;
  if (!g_file_get_contents(file->c_str(), &contents, &len, &err)) {
    if (err) g_error_free(err);
    return finish_error(request, "unreadable");
  }
  std::string bytes(contents, len);
  g_free(contents);
  finish_bytes(request, std::move(bytes), assets::mime_type(file->string()), "");
}

// ---- Windows -------------------------------------------------------------------------

void paint_window_background(GtkWindow* window, const app_config::Rgba& c) {
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", c.r, c.g, c.b);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

GtkShellWindow::GtkShellWindow(ShellApp* app, const app_config::WindowConfig& c, WebKitWebContext* context,
                               bool automation)
    : app_(app), config_(c) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, c.title.c_str());
  gtk_window_set_default_size(window_, c.width, c.height);
  gtk_window_set_resizable(window_, c.resizable);
  gtk_window_set_decorated(window_, c.decorations);
  if (c.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(window_, c.always_on_top);
  gtk_window_set_focus_on_map(window_, c.focus);
  gtk_window_set_skip_taskbar_hint(window_, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(window_, c.skip_taskbar);
  if (c.min_width || c.min_height) {
    GdkGeometry g{};
    g.min_width = c.min_width.value_or(1);
    g.min_height = c.min_height.value_or(1);
    gtk_window_set_geometry_hints(window_, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  // A transparent window needs a compositing manager: without one its
  // see-through pixels stay black. On such a screen the window is drawn
  // opaque in its background colour, so the page still shows.
  std::optional<app_config::Rgba> background = c.background;
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
  if (c.transparent && gdk_screen_is_composited(screen)) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  } else if (background) {
    background->a = 255;
  }
  // An opaque window paints its background colour itself, so nothing of the
  // toolkit's light theme shows before the page's first frame.
  if (background && background->a == 255) paint_window_background(window_, *background);
  if (c.maximized) gtk_window_maximize(window_);

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName, nullptr);
  // The page turns a playback-cache path into an address of the media origin.
  if (g_media_origin) {
    const std::string script = "Object.defineProperty(window, '__ZELTO_MEDIA_BASE__', {value: " +
                               Json(g_media_origin->base_url()).dump() + "});";
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                       "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(manager);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a compositing manager WebKit's accelerated drawing leaves a
  // see-through window black: such a page is drawn in software.
  if (c.transparent && !gdk_screen_is_composited(screen))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (background) {
    GdkRGBA bg{background->r / 255.0, background->g / 255.0, background->b / 255.0, background->a / 255.0};
    webkit_web_view_set_background_color(view_, &bg);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // Files dropped on the window reach its page as the page's drag events.
  drop_target::attach(GTK_WIDGET(view_), [this](const drop_target::Event& e) {
    if (closed_) return;
    try {
      app_->emit_to(config_.label, e.name, e.payload);
    } catch (const std::exception& error) {
      std::cerr << "drag event " << e.name << ": " << error.what() << "\n";
    }
  });

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
  g_signal_connect_after(window_, "draw", G_CALLBACK(on_draw_after), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     trace("window " + static_cast<GtkShellWindow*>(data)->label() + " map event");
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                     static_cast<GtkShellWindow*>(data)->close();
                   }),
                   this);
}

// ---- Automation ------------------------------------------------------------------------

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  GtkShellWindow* main = g_app->shell_window("main");
  if (!main || main->closed()) return nullptr;
  return main->view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zelto-key");
  webkit_application_info_set_version(info, 2, 6, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// Shows why the launch cannot go on, in a window of its own, until the DJ
// closes it or the system asks the program to end; without a display the
// error output, already written, is all there is.
void show_refusal(const launch_refusal::Text& text) {
  if (g_quit_requested || !gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             text.primary.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.secondary.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text.title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer) { quit_main_loop(); }), nullptr);
  gtk_widget_show_all(dialog);
  trace("launch refusal shown");
  trace("launch refusal says: " + text.secondary);  // the window's words, for its tests
  if (!g_quit_requested) gtk_main();
  gtk_widget_destroy(dialog);
}

}  // namespace

int run(const std::vector<std::string>& args, const Options& options) {
  g_main_thread = std::this_thread::get_id();
  // A termination request from the system, from the start on, ends the loop
  // (or keeps it from starting), so the exit handling still stops the engine
  // children and removes the sessions.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      quit_main_loop();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  trace("termination requests caught");
  // The application context is built on a thread with an 8 MiB stack.
  const app_config::Config* config = nullptr;
  std::string context_error;
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    struct Job {
      const app_config::Config** out;
      std::string* error;
    } job{&config, &context_error};
    pthread_t tid;
    const int rc = pthread_create(
        &tid, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          pthread_setname_np(pthread_self(), "app-context");
          try {
            *j->out = &app_config::embedded();
            if (!assets::lookup("/index.html")) *j->error = "the embedded front end has no main page";
          } catch (const std::exception& e) {
            *j->error = e.what();
          }
          return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << "\n";
      return 101;
    }
    pthread_join(tid, nullptr);
  }
  if (!config || !context_error.empty()) {
    std::cerr << "the generated application context failed during creation: " << context_error << "\n";
    return 101;
  }
  trace("application context ready");

  g_set_prgname("zelto-key");
  g_set_application_name(config->product_name.c_str());

  // One instance per user: a second launch hands its arguments over and ends.
  std::optional<std::unique_ptr<single_instance::Primary>> primary;
  {
    single_instance::Handover self;
    self.args = args;
    std::error_code ec;
    self.cwd = std::filesystem::current_path(ec).string();
    try {
      primary = single_instance::acquire(app_paths::runtime_dirs(), self, [](single_instance::Handover) {
        trace("second instance");
        post_main([] {
          if (g_app) placement::focus_main_window(*g_app);
        });
      });
    } catch (const std::exception& e) {
      // Never a second window beside a running one (nor a second bridge
      // file): a hand-over that failed, or a lock or socket that cannot be
      // taken or checked, ends the launch. A launch refused for its own
      // folders also says why in a window of its own, where a DJ who started
      // it from the desktop looks.
      std::cerr << "single instance: " << e.what() << "; this launch ends without opening a window\n";
      if (const auto* refused = dynamic_cast<const single_instance::FolderRefused*>(&e))
        show_refusal(launch_refusal::for_folder(refused->dir(), refused->failure()));
      else if (const auto* entry = dynamic_cast<const single_instance::EntryFailed*>(&e))
        show_refusal(launch_refusal::for_entry(entry->dir(), entry->why()));
      return 1;
    }
    if (!primary) return 0;
    // The DJ's MCP server asks there where the bridge listens when the
    // bridge file does not lead to it.
    (*primary)->answer_questions(bridge_status::answer);
  }
  trace("single instance held");

  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "failed to build the application: cannot open the display\n";
    return 101;
  }
  trace("gtk ready");
  // What an update cut off by a crash left beside the program's folder goes,
  // out of the start's way.
  std::thread([program = updater::settings().program_file] {
    try {
      updater::remove_leftovers(program);
    } catch (const std::exception& e) {
      std::cerr << "updater: " << e.what() << "\n";
    }
  }).detach();

  // The page keeps its settings and corrections in local storage, so the
  // web view's data lives in the local-data folder across starts.
  WebKitWebsiteDataManager* data = nullptr;
  try {
    const std::filesystem::path web = app_paths::local_data_dir() / "webview";
    // The web view writes there itself: only into folders checked as the
    // DJ's own, else its data lives in memory for this run, and the page
    // tells the DJ that its settings will not outlive the run.
    // Its own processes write with the process's file-creation mask, the
    // DJ's: each folder makes what is created in it owner-only.
    for (const char* sub : {"data", "cache"}) {
      private_files::Folder folder;
      if (auto failure = private_files::open_folder(web / sub, folder, true)) {
        shell_commands::set_web_storage_refusal(shell_commands::web_storage_refusal(*failure, web / sub));
        throw std::runtime_error(failure->text);
      }
      (void)private_files::keep_new_entries_owner_only(folder);
    }
    data = webkit_website_data_manager_new("base-data-directory", (web / "data").c_str(), "base-cache-directory",
                                           (web / "cache").c_str(), nullptr);
  } catch (const app_handle::PathError& e) {
    std::cerr << "web view data folder: " << e.what() << "\n";
    shell_commands::set_web_storage_refusal("app_folder_refused:unusable:");
    data = webkit_website_data_manager_new_ephemeral();
  } catch (const std::exception& e) {
    std::cerr << "web view data folder: " << e.what() << "\n";
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, on_app_scheme, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, kAssetScheme, on_asset_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  // WebKit's media backend cannot read the shell's schemes: audio plays over
  // loopback HTTP, from an origin that has to listen before a page is served.
  try {
    g_media_origin = std::make_unique<media_origin::Server>(app_paths::local_data_dir() / playback_cache::kCacheDirName);
    trace("media origin listening");
  } catch (const std::exception& e) {
    std::cerr << "audio preview unavailable: " << e.what() << "\n";
  }

  g_process_app = new ShellApp(*config, options.automation);
  ShellApp& app = *g_process_app;
  g_app = &app;
  shell_commands::register_shell_commands();
  app.build(context);
  // The splash's page loads first. The main page follows once the splash
  // shows (at once without a splash) and draws out of sight while the
  // splash shows, unless the start-up showed its window (minimized).
  for (const auto& wc : config->windows)
    if (wc.label != "main") app.shell_window(wc.label)->load();
  app.watcher = lifecycle::setup_app(app, config->version);
  app.start_main_page_after_splash();
  trace("setup done");

  // The program's own file as it was started: a restart after an update
  // runs the file now at this path, not the replaced one still mapped.
  std::string self_path;
  try {
    self_path = app_paths::own_executable().string();
  } catch (const std::exception&) {
  }

  if (!g_quit_requested) gtk_main();

  // A launch from now on waits for this process to end rather than handing
  // over to a window that is going.
  if (*primary) (*primary)->closing();
  trace("closing");
  finish_updater_tasks();
  lifecycle::on_run_event(app, lifecycle::RunEvent::ExitRequested);
  for (const auto& wc : config->windows) {
    GtkShellWindow* w = app.shell_window(wc.label);
    if (w && !w->closed()) gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
  }
  lifecycle::on_run_event(app, lifecycle::RunEvent::Exit);
  if (*primary) (*primary)->stop();
  const int code = app.exit_code();
  const bool restart = app.restart();
  g_app = nullptr;
  g_object_unref(context);
  g_media_origin.reset();
  media_backend::stop();
  trace("exit");
  if (restart) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The restart is this very process: it takes the DJ's mask back from
    // the variable, which names the process.
    std::vector<std::string> env = dj_permissions::restart_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (!self_path.empty()) ::execve(self_path.c_str(), argv.data(), envp.data());
    ::execve("/proc/self/exe", argv.data(), envp.data());
    std::cerr << "restart failed: " << std::strerror(errno) << "\n";
    return 1;
  }
  return code;
}

}  // namespace webview_shell
