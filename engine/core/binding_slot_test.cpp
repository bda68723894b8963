/*
 * Checks that changing one member of a slot's value leaves the other alone, and that nested scoped
 * changes are undone innermost first.
 */
#include "core/binding_slot.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct Pair {
  std::string first = "a";
  std::string second = "b";
};

binding_slot::Slot<Pair>& pair_slot() {
  static binding_slot::Slot<Pair> slot{Pair{}};
  return slot;
}

using ScopedPair = binding_slot::ScopedChange<Pair, pair_slot>;

TEST(BindingSlot, ChangesKeepOtherMembersAndScopesRestoreInOrder) {
  pair_slot().update([](Pair& p) { p.first = "x"; });
  EXPECT_EQ(pair_slot().get().first, "x");
  EXPECT_EQ(pair_slot().get().second, "b");
  {
    ScopedPair outer([](Pair& p) { p.second = "y"; });
    {
      ScopedPair inner([](Pair& p) { p.first = "z"; });
      EXPECT_EQ(pair_slot().get().first, "z");
      EXPECT_EQ(pair_slot().get().second, "y");
    }
    // Ending the inner scope takes first from "z" back to the updated "x", not to the initial "a",
    // while the outer change still holds.
    EXPECT_EQ(pair_slot().get().first, "x");
    EXPECT_EQ(pair_slot().get().second, "y");
  }
  EXPECT_EQ(pair_slot().get().first, "x");
  EXPECT_EQ(pair_slot().get().second, "b");
}

}  // namespace
