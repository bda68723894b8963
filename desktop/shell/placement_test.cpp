#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shell/headless_app.hpp"
#include "shell/placement.hpp"

namespace {

using placement::FitInput;
using placement::FitPlan;
using placement::MonitorArea;

TEST(Placement, FittingArithmetic) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    // Outer minus inner size is the frame, which the fit must leave room for: 928 - 900 = 28, so a
    // work area 775 high gives an inner height of 747.
    FitInput in;
    MonitorArea area;
    // False means clamping: the position changes only as far as needed. An 800 x 628 window at
    // (1500, 900) on 1920 x 1080 goes to (1920 - 800, 1080 - 628) = (1120, 452).
    bool centre;
    // Empty for an area without width or height and for a scale factor that is zero, negative,
    // infinite or NaN.
    std::optional<FitPlan> want;
  } rows[] = {
      {"laptop work area, centred", {{1440, 900}, {1440, 928}, {300, 200}}, {1.0, 0, 25, 1280, 775}, true,
       FitPlan{{480, 320}, {1280, 747}, {0, 25}}},
      {"scale 2", {{2880, 1800}, {2880, 1856}, {0, 0}}, {2.0, 100, 50, 2880, 1750}, true,
       FitPlan{{960, 640}, {2880, 1694}, {100, 50}}},
      {"narrow area halves the minimum width", {{1440, 900}, {1440, 900}, {0, 0}}, {1.0, 0, 0, 800, 600}, true,
       FitPlan{{400, 320}, {800, 600}, {0, 0}}},
      {"small window grows to the minimum, centred", {{200, 100}, {200, 130}, {0, 0}}, {1.0, 10, 20, 1920, 1050}, true,
       FitPlan{{480, 320}, {480, 320}, {10 + (1920 - 480) / 2, 20 + (1050 - 350) / 2}}},
      {"clamping: partly left of the area moves to its edge", {{800, 600}, {800, 628}, {-50, 100}},
       {1.0, 0, 0, 1920, 1080}, false, FitPlan{{480, 320}, {800, 600}, {0, 100}}},
      {"clamping: a window that fits stays", {{800, 600}, {800, 628}, {300, 200}}, {1.0, 0, 0, 1920, 1080}, false,
       FitPlan{{480, 320}, {800, 600}, {300, 200}}},
      {"clamping: past the right edge comes back", {{800, 600}, {800, 628}, {1500, 900}}, {1.0, 0, 0, 1920, 1080},
       false, FitPlan{{480, 320}, {800, 600}, {1120, 452}}},
      {"frame larger than the area", {{100, 100}, {3000, 3000}, {0, 0}}, {1.0, 0, 0, 800, 600}, true,
       FitPlan{{1, 1}, {1, 1}, {0, 0}}},
      {"empty width", {{800, 600}, {800, 600}, {0, 0}}, {1.0, 0, 0, 0, 600}, true, std::nullopt},
      {"empty height", {{800, 600}, {800, 600}, {0, 0}}, {1.0, 0, 0, 800, 0}, true, std::nullopt},
      {"scale 0", {{800, 600}, {800, 600}, {0, 0}}, {0.0, 0, 0, 800, 600}, true, std::nullopt},
      {"negative scale", {{800, 600}, {800, 600}, {0, 0}}, {-1.0, 0, 0, 800, 600}, true, std::nullopt},
      {"infinite scale", {{800, 600}, {800, 600}, {0, 0}}, {inf, 0, 0, 800, 600}, true, std::nullopt},
      {"NaN scale", {{800, 600}, {800, 600}, {0, 0}}, {std::nan(""), 0, 0, 800, 600}, true, std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = placement::plan_fit(r.in, r.area, r.centre);
    // Ends the test on a mismatch, so neither optional is dereferenced empty below.
    ASSERT_EQ(got.has_value(), r.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->min_size.width, r.want->min_size.width);
    EXPECT_EQ(got->min_size.height, r.want->min_size.height);
    EXPECT_EQ(got->size.width, r.want->size.width);
    EXPECT_EQ(got->size.height, r.want->size.height);
    EXPECT_EQ(got->position.x, r.want->position.x);
    EXPECT_EQ(got->position.y, r.want->position.y);
  }
}

TEST(Placement, MaximizedOrMinimizedWindowOnlyGetsTheMinimum) {
  for (bool maximized : {true, false}) {
    headless_app::RecordingWindow w("main");
    w.maximized = maximized;
    w.minimized = !maximized;
    w.inner = {1440, 900};
    w.outer = {1440, 928};
    // A normal window would shrink to 1280 x 747 here, so an unchanged width of 1440 shows that
    // the size was left alone.
    placement::fit_main_window(w, {1.0, 0, 25, 1280, 775}, true);
    ASSERT_TRUE(w.min_size.has_value());
    EXPECT_EQ(w.min_size->width, 480u);
    EXPECT_EQ(w.inner.width, 1440u);
    // The log also catches a call that sets a value equal to the current one, which the fields
    // would not show.
    for (const auto& op : w.log) EXPECT_TRUE(op != "set_inner_size" && op != "set_outer_position") << op;
  }
}

TEST(Placement, FirstFailingOperationEndsTheFit) {
  headless_app::RecordingWindow w("main");
  w.fail_on = "set_min_inner_size";
  EXPECT_THROW(placement::fit_main_window(w, {1.0, 0, 0, 1280, 775}, true), app_handle::WindowError);
  EXPECT_EQ(w.inner.width, 1440u);  // size and position untouched
  EXPECT_EQ(w.position.x, 0);
}

TEST(Placement, WatcherRefitsOnlyWhenTheMonitorChanges) {
  headless_app::RecordingWindow w("main");
  // Monitor takes the scale factor last, MonitorArea takes it first; both describe the same area
  // here, so the first event finds no change.
  const app_handle::Monitor laptop{0, 25, 1280, 775, 1.0};
  w.monitor = laptop;
  placement::MainWindowWatcher watcher(MonitorArea{1.0, 0, 25, 1280, 775});
  watcher.on_event(w, placement::WindowEvent::Moved);  // same monitor: nothing
  EXPECT_EQ(w.inner.width, 1440u);
  w.monitor = app_handle::Monitor{1280, 0, 1024, 700, 1.0};
  w.position = {1300, 10};
  // An ignored event must not record the new monitor either, or the Resized event below would see
  // no difference and skip the fit.
  watcher.on_event(w, placement::WindowEvent::Other);  // ignored event
  EXPECT_EQ(w.inner.width, 1440u);
  watcher.on_event(w, placement::WindowEvent::Resized);
  EXPECT_EQ(w.inner.width, 1024u);
  EXPECT_EQ(w.position.x, 1280);  // the window fills the new area: clamped to its edge
  // Equal inner and outer sizes mean no frame. The next monitor keeps the origin (1280, 0) and
  // differs only in size, which is enough to trigger a fit.
  w.inner = w.outer = {600, 400};
  w.monitor = app_handle::Monitor{1280, 0, 1920, 1080, 1.0};
  watcher.on_event(w, placement::WindowEvent::Moved);
  // With a width of 600, x may lie between 1280 and 1280 + 1920 - 600 = 2600.
  EXPECT_EQ(w.position.x, 1280);  // a window that fits keeps its position
  EXPECT_EQ(w.inner.width, 600u);
  EXPECT_EQ(watcher.last_seen()->x, 1280);
}

TEST(Placement, SecondLaunchRestoresShowsAndFocuses) {
  headless_app::HeadlessApp app;
  auto* main = app.recording("main");
  main->minimized = true;
  placement::focus_main_window(app);
  // Comparing the whole log fixes the order and rules out additional operations.
  EXPECT_EQ(main->log, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(app.recording("splash")->log.empty());
}

}  // namespace
