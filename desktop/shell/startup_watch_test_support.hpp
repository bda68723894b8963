// Watches the start of the desktop program on an X display the way a user
// sees it: every few milliseconds it lists the top-level windows visible on
// the screen, reads back from the screen what the splash (the 420 x 340
// window) and the main window show, and notes when the splash showed
// something other than black, how often the main window showed empty (only
// its own background colour, or the toolkit's light grey), and when its
// interface was painted (the page's green accent on its dark background),
// and whether the splash stayed on the screen from its first content until
// then. Used by the start-up journey and the desktop benchmark.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/subprocess.hpp"

namespace startup_watch {

inline constexpr int kSplashWidth = 420;   // px, the splash window's configured size
inline constexpr int kSplashHeight = 340;  // px
inline constexpr unsigned long kMainBackground = 0x0A0A0A;  // the main window's configured background colour

struct Frame {
  int width = 0, height = 0;
  std::vector<unsigned long> pixels;  // 0xRRGGBB, row by row
};

// What the screen showed during one start.
struct Seen {
  std::optional<double> splash_mapped_ms;   // first time the splash was visible
  std::optional<double> splash_painted_ms;  // first time it showed its content
  std::optional<double> splash_last_painted_ms;  // last time it did
  long splash_frames = 0;                   // captures taken while it showed
  // After the splash first showed its content and before the main window
  // appeared: looks at the screen that did not find the splash window, and
  // times its content came back after a look that found it gone or blank.
  long splash_missing_rounds = 0;
  long splash_returns = 0;
  std::optional<double> main_mapped_ms;     // first time the main window was visible
  std::optional<double> main_painted_ms;    // first time it showed the dark interface
  long empty_main_frames = 0;               // captures of the main window showing it empty
  long grey_frames = 0;                     // those of them that were mostly light grey
  std::optional<double> first_empty_main_ms;
  // Captures of the main window that showed neither its interface nor an
  // empty window: the screen still showed what was there before (a
  // compositing manager draws a newly visible window a frame later).
  long unsettled_main_frames = 0;
  Frame last_splash;                        // the last capture of the splash
  long rounds = 0;                          // looks at the screen
  double watched_ms = 0;                    // over this time
};

// Share of pixels whose channels are all at or below `level`.
inline double share_darker_than(const Frame& f, int level) {
  if (f.pixels.empty()) return 0;
  long n = 0;
  for (unsigned long p : f.pixels)
    n += static_cast<int>((p >> 16) & 0xFF) <= level && static_cast<int>((p >> 8) & 0xFF) <= level &&
         static_cast<int>(p & 0xFF) <= level;
  return static_cast<double>(n) / static_cast<double>(f.pixels.size());
}

// Pixels within `tolerance` of the colour in every channel.
inline long count_near(const Frame& f, int r, int g, int b, int tolerance = 24) {
  long n = 0;
  for (unsigned long p : f.pixels) {
    const int pr = static_cast<int>((p >> 16) & 0xFF), pg = static_cast<int>((p >> 8) & 0xFF),
              pb = static_cast<int>(p & 0xFF);
    n += std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
  }
  return n;
}

// Light, colourless pixels: the toolkit's default window grey and white.
inline double share_light_grey(const Frame& f) {
  if (f.pixels.empty()) return 0;
  long n = 0;
  for (unsigned long p : f.pixels) {
    const int r = static_cast<int>((p >> 16) & 0xFF), g = static_cast<int>((p >> 8) & 0xFF), b = static_cast<int>(p & 0xFF);
    n += r >= 0xC0 && g >= 0xC0 && b >= 0xC0 && std::abs(r - g) < 12 && std::abs(g - b) < 12;
  }
  return static_cast<double>(n) / static_cast<double>(f.pixels.size());
}

// The splash shows its content: not (almost) all black, and its card's
// light text and coloured line are there.
inline bool splash_painted(const Frame& f) { return !f.pixels.empty() && share_darker_than(f, 8) < 0.97; }

// The main window shows nothing but its own background colour or the
// toolkit's light grey: an empty window.
inline bool main_empty(const Frame& f) {
  const long background = count_near(f, static_cast<int>(kMainBackground >> 16), static_cast<int>((kMainBackground >> 8) & 0xFF),
                                     static_cast<int>(kMainBackground & 0xFF), 3);
  return !f.pixels.empty() &&
         (static_cast<double>(background) > 0.9 * static_cast<double>(f.pixels.size()) || share_light_grey(f) > 0.5);
}

// The main window shows the interface: the dark page with the accent of its
// current stage, not an empty dark or grey window.
inline bool main_painted(const Frame& f) {
  return share_darker_than(f, 0x30) > 0.5 && count_near(f, 0x00, 0xE6, 0x76) >= 1500;
}

class Screen {
 public:
  explicit Screen(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open display " + display);
    root_ = DefaultRootWindow(dpy_);
    opacity_ = XInternAtom(dpy_, "_NET_WM_WINDOW_OPACITY", False);
    // A window that goes away between listing and reading is skipped, not fatal.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() { XCloseDisplay(dpy_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  struct Shown {
    int x = 0, y = 0, width = 0, height = 0;
  };

  // The visible top-level windows with their place on the screen. A window
  // mapped wholly outside the screen, or one that a compositing manager
  // draws fully transparent, shows nothing and is left out. A window that
  // went away while the list was read makes the list stale (what was read
  // of the others may be older than its going), so the list is read again.
  std::vector<Shown> windows() {
    std::vector<Shown> out;
    for (int attempt = 0; attempt < 5; ++attempt) {
      bool stale = false;
      out = list_windows(stale);
      if (!stale) break;
    }
    return out;
  }

  // Whether a compositing manager runs on the screen.
  bool composited() {
    const Atom owner = XInternAtom(dpy_, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy_))).c_str(), False);
    return XGetSelectionOwner(dpy_, owner) != None;
  }

  // What the screen shows in the rectangle (read from the root window, as a
  // screenshot tool reads it).
  Frame grab(Shown r) {
    Frame f;
    const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
    if (r.x < 0) r.width += r.x, r.x = 0;
    if (r.y < 0) r.height += r.y, r.y = 0;
    r.width = std::min(r.width, sw - r.x);
    r.height = std::min(r.height, sh - r.y);
    if (r.width <= 0 || r.height <= 0) return f;
    XImage* img = XGetImage(dpy_, root_, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
                            AllPlanes, ZPixmap);
    if (!img) return f;
    f.width = r.width;
    f.height = r.height;
    f.pixels.reserve(static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height));
    const bool direct = img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 && img->blue_mask == 0xFF;
    for (int y = 0; y < r.height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<std::ptrdiff_t>(y) * img->bytes_per_line);
      for (int x = 0; x < r.width; ++x) f.pixels.push_back((direct ? row[x] : XGetPixel(img, x, y)) & 0xFFFFFF);
    }
    XDestroyImage(img);
    return f;
  }

 private:
  std::vector<Shown> list_windows(bool& stale) {
    std::vector<Shown> out;
    const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, root_, &root_ret, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy_, children[i], &a)) {
        stale = true;
        continue;
      }
      if (a.map_state != IsViewable || a.width < 100) continue;
      if (a.x + a.width <= 0 || a.y + a.height <= 0 || a.x >= sw || a.y >= sh) continue;
      if (transparent(children[i])) continue;
      out.push_back({a.x, a.y, a.width, a.height});
    }
    if (children) XFree(children);
    return out;
  }

  // The window's opacity property is 0 (a compositing manager draws nothing of it).
  bool transparent(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool zero = false;
    if (XGetWindowProperty(dpy_, w, opacity_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      zero = type == XA_CARDINAL && format == 32 && count == 1 && *reinterpret_cast<unsigned long*>(data) == 0;
      XFree(data);
    }
    return zero;
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  Atom opacity_ = None;
};

// A compositing manager (xcompmgr) on the display for the life of the object,
// up once it owns the screen's compositing selection.
class CompositingManager {
 public:
  static constexpr const char* kProgram = "/usr/bin/xcompmgr";
  explicit CompositingManager(const std::string& display) {
    pid_ = subprocess::spawn({{kProgram, "-d", display}, {}, true, {}});
    Screen screen(display);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!screen.composited()) {
      if (std::chrono::steady_clock::now() > until) {
        stop();
        throw std::runtime_error("the compositing manager did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~CompositingManager() { stop(); }
  CompositingManager(const CompositingManager&) = delete;
  CompositingManager& operator=(const CompositingManager&) = delete;

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

// Watches from `start` until the main window's interface is painted, `stop`
// says so or the limit passes.
inline Seen watch(const std::string& display, std::chrono::steady_clock::time_point start,
                  std::chrono::milliseconds limit, const std::function<bool()>& stop = {}) {
  Screen screen(display);
  Seen seen;
  const auto since = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  bool splash_gone = false;  // the last look after its first content found it gone or blank
  while (std::chrono::steady_clock::now() - start < limit && !(stop && stop())) {
    ++seen.rounds;
    seen.watched_ms = since();
    const bool splash_had_shown = seen.splash_painted_ms.has_value();
    bool splash_listed = false, splash_shows = false;
    for (const auto& w : screen.windows()) {
      const double t = since();
      if (w.width == kSplashWidth && w.height == kSplashHeight) {
        if (!seen.splash_mapped_ms) seen.splash_mapped_ms = t;
        splash_listed = true;
        seen.last_splash = screen.grab(w);
        ++seen.splash_frames;
        if (splash_painted(seen.last_splash)) {
          splash_shows = true;
          if (!seen.splash_painted_ms) seen.splash_painted_ms = t;
          seen.splash_last_painted_ms = t;
        }
      } else {
        if (!seen.main_mapped_ms) seen.main_mapped_ms = t;
        const Frame f = screen.grab(w);
        if (main_painted(f)) {
          seen.main_painted_ms = t;
          return seen;
        }
        if (!main_empty(f)) {
          ++seen.unsettled_main_frames;
          continue;
        }
        ++seen.empty_main_frames;
        if (!seen.first_empty_main_ms) seen.first_empty_main_ms = t;
        if (share_light_grey(f) > 0.5) ++seen.grey_frames;
      }
    }
    if (splash_had_shown) {
      if (!splash_listed && !seen.main_mapped_ms) ++seen.splash_missing_rounds;
      if (splash_shows && splash_gone) ++seen.splash_returns;
      splash_gone = !splash_shows;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  return seen;
}

}  // namespace startup_watch

// Xlib's macros of common names (Bool, Status) would reach every source that
// comes after this header in a unity batch, where an enumerator of that name
// no longer compiles; nothing here needs them past this point.
#undef Bool
#undef Status
