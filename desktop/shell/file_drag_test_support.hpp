// Drags files onto a window of an X display the way a file manager does,
// through the X drag-and-drop protocol (XDND, version 5): a source window of
// its own that owns the drag selection, an enter and positions over the
// middle of the target window, then a drop whose data it hands over as a
// text/uri-list when the target asks, or a leave. Used by the window tests
// to drop a folder on the real program.
#pragma once

#include "shell/x_window_test_support.hpp"

// That header takes Xlib's macros back at its end (see the end of this one).
#ifndef Bool
#define Bool int
#endif
#ifndef Status
#define Status int
#endif
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

namespace file_drag {

// A window can close between being listed and being asked about (the splash
// screen does while the main window opens). Xlib's default handler would end
// the whole test process on that error, leaving the program under test
// running; here an error only makes the call fail, and the drag tries again.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class FileDrag {
 public:
  FileDrag(const std::string& display, const std::vector<std::filesystem::path>& files) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open display " + display);
    previous_handler_ = XSetErrorHandler(ignore_x_error);
    for (const auto& f : files) {
      gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
      if (!uri) throw std::runtime_error("no URI for " + f.string());
      uri_list_ += std::string(uri) + "\r\n";
      g_free(uri);
    }
    root_ = DefaultRootWindow(dpy_);
    source_ = XCreateSimpleWindow(dpy_, root_, 0, 0, 1, 1, 0, 0, 0);
    auto atom = [&](const char* name) { return XInternAtom(dpy_, name, False); };
    aware_ = atom("XdndAware");
    enter_ = atom("XdndEnter");
    position_ = atom("XdndPosition");
    status_ = atom("XdndStatus");
    leave_ = atom("XdndLeave");
    drop_ = atom("XdndDrop");
    finished_ = atom("XdndFinished");
    selection_ = atom("XdndSelection");
    copy_ = atom("XdndActionCopy");
    uri_type_ = atom("text/uri-list");
    targets_ = atom("TARGETS");
  }
  ~FileDrag() {
    XDestroyWindow(dpy_, source_);
    XCloseDisplay(dpy_);
    XSetErrorHandler(previous_handler_);
  }
  FileDrag(const FileDrag&) = delete;
  FileDrag& operator=(const FileDrag&) = delete;

  // Waits for the largest drop-aware window titled `title` whose middle is
  // on the screen, enters it and moves over its middle, a few pixels on at
  // each step, until the window has accepted two positions in a row and
  // `answered` (when given) says that what the window shows took the drag
  // in; false when that has not happened by `limit` (`why()` tells what was
  // missing). A window mapped out of sight, as a program may keep a window
  // while its content draws, is no target for a user's drag. The window is
  // looked up again at every step, so a window that moves is followed and
  // one that takes another's place gets a leave and an enter of its own;
  // a refusal, or a position the window's content was not yet listening
  // to, moves on rather than ending the drag.
  bool over(const std::string& title, std::chrono::milliseconds limit, const std::function<bool()>& answered = {}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    target_ = 0;
    int accepted_in_a_row = 0, positions = 0, accepted = 0;
    why_ = "no drop-aware window titled \"" + title + "\" on the screen";
    for (int step = 0;; ++step) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int x = 0, y = 0;
      const Window found = find_window(title, &x, &y);
      if (!found) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (found != target_) {
        if (target_) send(leave_, {static_cast<long>(source_), 0, 0, 0, 0});
        target_ = found;
        XSetSelectionOwner(dpy_, selection_, source_, CurrentTime);
        send(enter_, {static_cast<long>(source_), 5L << 24, static_cast<long>(uri_type_), 0, 0});
        accepted_in_a_row = 0;
      }
      x_ = x + (step % 8) * 4;
      y_ = y + (step % 8) * 4;
      accepted_ = false;
      bool status = false;
      // The source waits for each position's status before it sends the
      // next; one that never comes (the window closed) is given up after a
      // while, and the window looked up again.
      send(position_, {static_cast<long>(source_), 0, (static_cast<long>(x_) << 16) | y_, CurrentTime,
                       static_cast<long>(copy_)});
      ++positions;
      wait([&](const XEvent& e) {
        if (e.type == ClientMessage && e.xclient.message_type == status_) status = true;
        return status;
      }, std::min(left, std::chrono::milliseconds(2000)));
      accepted += accepted_ ? 1 : 0;
      accepted_in_a_row = status && accepted_ ? accepted_in_a_row + 1 : 0;
      why_ = "the window accepted " + std::to_string(accepted) + " of " + std::to_string(positions) + " positions" +
             (accepted_in_a_row >= 2 ? " but what it shows did not take the drag in" : "");
      if (accepted_in_a_row >= 2 && (!answered || answered())) return true;
      if (!accepted_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // What the last `over` was missing when it gave up.
  const std::string& why() const { return why_; }

  // Moves out of the window again.
  void leave() {
    send(leave_, {static_cast<long>(source_), 0, 0, 0, 0});
    XFlush(dpy_);
  }

  // Drops the files; true once the window has read them and reported that
  // it finished with success.
  bool drop(std::chrono::milliseconds limit) {
    bool finished = false;
    send(drop_, {static_cast<long>(source_), 0, CurrentTime, 0, 0});
    return wait([&](const XEvent& e) {
      if (e.type == ClientMessage && e.xclient.message_type == finished_) finished = true;
      return finished;
    }, limit) && finished_ok_ && served_;
  }

 private:
  void send(Atom type, std::initializer_list<long> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = dpy_;
    e.xclient.window = target_;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    int i = 0;
    for (long v : data) e.xclient.data.l[i++] = v;
    XSendEvent(dpy_, target_, False, NoEventMask, &e);
    XFlush(dpy_);
  }

  // Handles the source's events (status, selection requests, finished)
  // until `done` says so or the time runs out.
  bool wait(const std::function<bool(const XEvent&)>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        handle(e);
        if (done(e)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    }
  }

  void handle(const XEvent& e) {
    if (e.type == ClientMessage && e.xclient.message_type == status_) accepted_ = (e.xclient.data.l[1] & 1) != 0;
    if (e.type == ClientMessage && e.xclient.message_type == finished_) finished_ok_ = (e.xclient.data.l[1] & 1) != 0;
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy_;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = r.property;
    if (r.target == uri_type_) {
      XChangeProperty(dpy_, r.requestor, r.property, uri_type_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(uri_list_.data()), static_cast<int>(uri_list_.size()));
      served_ = true;
    } else if (r.target == targets_) {
      const Atom offered[] = {targets_, uri_type_};
      XChangeProperty(dpy_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
    } else {
      reply.xselection.property = None;
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  std::string title_of(Window w) { return x_window::window_title(dpy_, w); }

  bool drop_aware(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(dpy_, w, aware_, 0, 1, False, XA_ATOM, &type, &format, &n, &after, &data) ==
                        Success &&
                    n == 1;
    if (data) XFree(data);
    return ok;
  }

  // The largest viewable drop-aware window titled `title` whose middle lies
  // on the screen, and that middle in root coordinates; 0 when none.
  Window find_window(const std::string& title, int* mid_x, int* mid_y) {
    XWindowAttributes screen;
    if (!XGetWindowAttributes(dpy_, root_, &screen)) return 0;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, root_, &root_ret, &parent, &children, &n)) return 0;
    Window best = 0;
    long best_area = 0;
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable) continue;
      if (!drop_aware(children[i]) || title_of(children[i]) != title) continue;
      int x = 0, y = 0;
      Window child;
      if (!XTranslateCoordinates(dpy_, children[i], root_, a.width / 2, a.height / 2, &x, &y, &child)) continue;
      if (x < 0 || y < 0 || x >= screen.width || y >= screen.height) continue;
      const long area = static_cast<long>(a.width) * a.height;
      if (area > best_area) {
        best = children[i];
        best_area = area;
        *mid_x = x;
        *mid_y = y;
      }
    }
    if (children) XFree(children);
    return best;
  }

  Display* dpy_ = nullptr;
  XErrorHandler previous_handler_ = nullptr;
  Window root_ = 0, source_ = 0, target_ = 0;
  int x_ = 0, y_ = 0;
  bool accepted_ = false, finished_ok_ = false, served_ = false;
  std::string uri_list_, why_;
  Atom aware_, enter_, position_, status_, leave_, drop_, finished_, selection_, copy_, uri_type_, targets_;
};

}  // namespace file_drag

// Xlib's macros of common names (Bool, Status) would reach every source that
// comes after this header in a unity batch, where an enumerator of that name
// no longer compiles; nothing here needs them past this point.
#undef Bool
#undef Status
