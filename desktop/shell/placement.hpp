// Keeps the main window usable on any screen. At start-up the window is
// fitted into the work area of its monitor and centred there, with a
// minimum size that shrinks on small screens (never more than half the work
// area's width less the frame); afterwards it is fitted again, keeping its
// position where it can, whenever it moves to a monitor whose work area or
// scale factor differs from the last one seen. All sizes and positions are
// physical pixels; the scale factor turns the logical minimum 480 x 320 into
// physical pixels. A second launch of the program brings the main window
// forward.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app_handle.hpp"

namespace placement {

inline constexpr std::uint32_t kMinLogicalWidth = 480;   // logical pixels
inline constexpr std::uint32_t kMinLogicalHeight = 320;  // logical pixels

struct MonitorArea {
  double scale_factor = 1.0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const MonitorArea&) const = default;
};

// The window's state the arithmetic starts from.
struct FitInput {
  app_handle::Size inner, outer;
  app_handle::Position position;
};

// What the fit sets: the minimum inner size, the inner size and the outer
// position. Nothing when the area is empty or its scale factor unusable.
struct FitPlan {
  app_handle::Size min_size;
  app_handle::Size size;
  app_handle::Position position;
  bool operator==(const FitPlan&) const = default;
};

// The fitting arithmetic, without any window.
std::optional<FitPlan> plan_fit(const FitInput& in, const MonitorArea& area, bool centre);

// The work area of the window's monitor (or of the primary monitor) with the
// window's scale factor; nothing when the shell reports no monitor.
std::optional<MonitorArea> main_window_monitor(app_handle::Window& window);

// Fits the window into the area: reads its geometry, sets the minimum size
// (also when maximized or minimized), then the size and position when they
// change. Throws app_handle::WindowError from the first failing operation.
void fit_main_window(app_handle::Window& window, const MonitorArea& area, bool centre);

// Window events the placement reacts to.
enum class WindowEvent { Resized, Moved, ScaleFactorChanged, Other };

// The window event handler of the main window: re-fits (clamping) when the
// monitor's area or scale factor differs from the last one seen. Failures
// are written to standard error.
class MainWindowWatcher {
 public:
  explicit MainWindowWatcher(std::optional<MonitorArea> initial) : last_(initial) {}
  void on_event(app_handle::Window& window, WindowEvent event);
  std::optional<MonitorArea> last_seen() const;

 private:
  mutable std::mutex mu_;
  std::optional<MonitorArea> last_;
};

// Unminimizes, shows and focuses the main window when it exists; failures
// are ignored. The splash window is not touched.
void focus_main_window(app_handle::AppHandle& app);

}  // namespace placement
