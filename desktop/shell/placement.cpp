/*
 * Fits the main window to the monitor it is on and brings it to the front. A window event leads to
 * a lookup of the monitor's area and scale. If that differs from the last area seen, a plan is
 * computed from the window's sizes and position and then applied. The planning is pure arithmetic
 * that saturates instead of wrapping, so it needs no window. Window calls that throw are caught in
 * the lookup, the event handler and the focusing, but pass through the fitting function to its
 * caller.
 */
#include "shell/placement.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace placement {
namespace {

using app_handle::Position;
using app_handle::Size;

constexpr std::uint64_t kU32Max = 4'294'967'295ULL;

std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(a) + b, kU32Max));
}

// floor(logical x scale), limited to 0 .. 2^32 - 1.
std::uint32_t scaled(std::uint32_t logical, double scale) {
  const double v = std::floor(static_cast<double>(logical) * scale);
  // Written as a negation so that NaN also gives 0 and never reaches the cast.
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(kU32Max)) return static_cast<std::uint32_t>(kU32Max);
  return static_cast<std::uint32_t>(v);
}

std::int32_t add_offset(std::int32_t base, std::uint32_t offset) {
  // The sum is taken in 64 bits, since the offset alone may exceed what an int32 holds.
  const std::int64_t v = std::int64_t(base) + offset;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

std::optional<FitPlan> plan_fit(const FitInput& in, const MonitorArea& area, bool centre) {
  const std::uint32_t dw = sat_sub(in.outer.width, in.inner.width);
  const std::uint32_t dh = sat_sub(in.outer.height, in.inner.height);
  if (area.width == 0 || area.height == 0) return std::nullopt;
  if (!std::isfinite(area.scale_factor) || !(area.scale_factor > 0)) return std::nullopt;

  // The floor of 1 keeps a size valid even when the frame is larger than the monitor.
  const std::uint32_t avail_w = std::max<std::uint32_t>(sat_sub(area.width, dw), 1);
  const std::uint32_t avail_h = std::max<std::uint32_t>(sat_sub(area.height, dh), 1);
  // Capping the minimum width here lets the window, frame included, still shrink to half the
  // monitor: 1920 wide with a 16 pixel frame gives 960 - 16 = 944.
  const std::uint32_t half_w = std::max<std::uint32_t>(sat_sub(area.width / 2, dw), 1);
  const std::uint32_t min_w =
      std::max<std::uint32_t>(1, std::min({scaled(kMinLogicalWidth, area.scale_factor), half_w, avail_w}));
  const std::uint32_t min_h =
      std::max<std::uint32_t>(1, std::min(scaled(kMinLogicalHeight, area.scale_factor), avail_h));
  // min_w never exceeds avail_w, so the two bounds cannot conflict.
  const std::uint32_t new_w = std::min(std::max(in.inner.width, min_w), avail_w);
  const std::uint32_t new_h = std::min(std::max(in.inner.height, min_h), avail_h);
  const std::uint32_t slack_x = sat_sub(area.width, sat_add(new_w, dw));
  const std::uint32_t slack_y = sat_sub(area.height, sat_add(new_h, dh));

  Position pos;
  if (centre) {
    pos = {add_offset(area.x, slack_x / 2), add_offset(area.y, slack_y / 2)};
  } else {
    // Keeps the whole frame inside the area: with area.x 1920 and slack 400, x 2500 becomes 2320
    // and x 100 becomes 1920.
    pos.x = in.position.x < area.x ? area.x : std::min(in.position.x, add_offset(area.x, slack_x));
    pos.y = in.position.y < area.y ? area.y : std::min(in.position.y, add_offset(area.y, slack_y));
  }
  return FitPlan{{min_w, min_h}, {new_w, new_h}, pos};
}

std::optional<MonitorArea> main_window_monitor(app_handle::Window& window) {
  std::optional<app_handle::Monitor> m;
  try {
    m = window.current_monitor();
  } catch (const std::exception&) {
  }
  if (!m) {
    try {
      m = window.primary_monitor();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!m) return std::nullopt;
  MonitorArea a{m->scale_factor, m->x, m->y, m->width, m->height};
  try {
    // The window's own scale replaces the monitor's, which stays if this call throws.
    a.scale_factor = window.scale_factor();
  } catch (const std::exception&) {
  }
  return a;
}

void fit_main_window(app_handle::Window& window, const MonitorArea& area, bool centre) {
  FitInput in{window.inner_size(), window.outer_size(), window.outer_position()};
  const auto plan = plan_fit(in, area, centre);
  if (!plan) return;
  // Set before the returns below, so a maximized or minimized window gets the new minimum too.
  window.set_min_inner_size(plan->min_size);
  if (window.is_maximized()) return;
  if (window.is_minimized()) return;
  if (!(plan->size == in.inner)) window.set_inner_size(plan->size);
  if (!(plan->position == in.position)) window.set_outer_position(plan->position);
}

void MainWindowWatcher::on_event(app_handle::Window& window, WindowEvent event) {
  if (event == WindowEvent::Other) return;
  const auto area = main_window_monitor(window);
  if (!area) return;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (!(last_ && *last_ == *area)) {
      // Stored before the fit runs, so a fit that throws is not repeated until the area changes.
      last_ = area;
      changed = true;
    }
  }
  if (!changed) return;
  try {
    fit_main_window(window, *area, false);
  } catch (const std::exception& e) {
    std::cerr << "main window monitor layout: " << e.what() << "\n";
  }
}

std::optional<MonitorArea> MainWindowWatcher::last_seen() const {
  std::lock_guard lock(mu_);
  return last_;
}

void focus_main_window(app_handle::AppHandle& app) {
  app_handle::Window* w = app.window("main");
  if (!w) return;
  // During start-up the main window comes forward once its page is drawn.
  try {
    // The callback holds `app` by reference, so `app` must outlive it; the window is looked up
    // again because it may be gone by then.
    w->when_page_drawn([&app] {
      app_handle::Window* main = app.window("main");
      if (!main) return;
      // Each step has its own try, so one failing does not stop the next.
      try { main->unminimize(); } catch (const std::exception&) {}
      try { main->show(); } catch (const std::exception&) {}
      try { main->set_focus(); } catch (const std::exception&) {}
    });
  } catch (const std::exception&) {
  }
}

}  // namespace placement
