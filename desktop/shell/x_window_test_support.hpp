// The windows of a private X display as a user meets them, for the window
// tests: the top-level windows on the screen and their titles, a window
// closed as its close button would (the window manager's delete request),
// and keys typed into a window through the XTEST extension, as a keyboard
// types them.
#pragma once

#include <X11/Xlib.h>
// Another test header before this one in a unity batch may have taken back
// Xlib's macros after its own use (see the end of this header).
#ifndef Bool
#define Bool int
#endif
#ifndef Status
#define Status int
#endif
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace x_window {

// A window may close between being listed and being asked about; an error
// then only makes that call fail.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The window's title: _NET_WM_NAME, else WM_NAME.
inline std::string window_title(Display* dpy, Window w) {
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", False), 0, 4096, False,
                         XInternAtom(dpy, "UTF8_STRING", False), &type, &format, &n, &after, &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

class Screen {
 public:
  explicit Screen(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open display " + display);
    previous_handler_ = XSetErrorHandler(ignore_x_error);
    root_ = DefaultRootWindow(dpy_);
    protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    delete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
  }
  ~Screen() {
    XCloseDisplay(dpy_);
    XSetErrorHandler(previous_handler_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  std::string title(Window w) { return window_title(dpy_, w); }

  // The top-level windows on the screen whose title `matches`.
  std::vector<Window> shown(const std::function<bool(const std::string&)>& matches) {
    std::vector<Window> out;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, root_, &root_ret, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable && matches(title(children[i])))
        out.push_back(children[i]);
    }
    if (children) XFree(children);
    return out;
  }

  // Waits up to `limit` for a window on the screen whose title holds `part`;
  // the window and its whole title.
  std::optional<std::pair<Window, std::string>> wait_for(const std::string& part, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (Window w : shown([&](const std::string& t) { return t.find(part) != std::string::npos; }))
        return std::make_pair(w, title(w));
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Asks the window to close, as its close button does.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(delete_);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XFlush(dpy_);
  }

  // Gives the window the keyboard, as clicking into it does.
  void focus(Window w) {
    XRaiseWindow(dpy_, w);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }

  // Presses and releases one key, with Control held when `control`; false
  // when the keyboard has no key for it.
  bool key(KeySym sym, bool control = false) {
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0) return false;
    const bool shift = XkbKeycodeToKeysym(dpy_, code, 0, 0) != sym;
    const KeyCode shift_code = XKeysymToKeycode(dpy_, XK_Shift_L);
    const KeyCode control_code = XKeysymToKeycode(dpy_, XK_Control_L);
    if (control) XTestFakeKeyEvent(dpy_, control_code, True, 0);
    if (shift) XTestFakeKeyEvent(dpy_, shift_code, True, 0);
    XTestFakeKeyEvent(dpy_, code, True, 0);
    XTestFakeKeyEvent(dpy_, code, False, 0);
    if (shift) XTestFakeKeyEvent(dpy_, shift_code, False, 0);
    if (control) XTestFakeKeyEvent(dpy_, control_code, False, 0);
    XSync(dpy_, False);
    // A key at a time, as a hand types: the toolkit reads each one.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return true;
  }

  // Types `text` (letters, digits and the signs of file names) key by key.
  bool type(const std::string& text) {
    for (char c : text) {
      KeySym sym = NoSymbol;
      switch (c) {
        case '/': sym = XK_slash; break;
        case '-': sym = XK_minus; break;
        case '.': sym = XK_period; break;
        case '_': sym = XK_underscore; break;
        case ' ': sym = XK_space; break;
        default: sym = XStringToKeysym(std::string(1, c).c_str());
      }
      if (sym == NoSymbol || !key(sym)) return false;
    }
    return true;
  }

 private:
  Display* dpy_ = nullptr;
  XErrorHandler previous_handler_ = nullptr;
  Window root_ = 0;
  Atom protocols_, delete_;
};

}  // namespace x_window

// Xlib's macros of common names (Bool, Status) would reach every source that
// comes after this header in a unity batch, where an enumerator of that name
// no longer compiles; nothing here needs them past this point.
#undef Bool
#undef Status
