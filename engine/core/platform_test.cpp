/*
 * Walks through nested overrides and back to the default, checking the answer at each depth.
 */
#include "core/platform.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Platform, DefaultsToMacRulesAndOverridesNest) {
  EXPECT_EQ(platform::current(), "darwin");
  EXPECT_TRUE(platform::is_macos());
  {
    platform::ScopedOverride win("win32");
    EXPECT_TRUE(platform::is_windows());
    {
      platform::ScopedOverride mac("darwin");
      EXPECT_TRUE(platform::is_macos());
    }
    EXPECT_TRUE(platform::is_windows());
  }
  EXPECT_FALSE(platform::is_windows());
  // The constructor throws before it touches the shared name, so a refused override leaves nothing
  // to restore.
  EXPECT_THROW(platform::ScopedOverride("linux"), std::invalid_argument);
}

}  // namespace
