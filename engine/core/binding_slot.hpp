// A module's replaceable collaborators: one value behind a lock, read as a
// copy, and swapped for the lifetime of a scope (tests replace a module's
// neighbours this way without touching shipped code).
#pragma once

#include <mutex>
#include <utility>

namespace binding_slot {

template <class T>
class Slot {
 public:
  explicit Slot(T initial) : value_(std::move(initial)) {}

  // A copy of the value in force, taken under the lock.
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // Puts `next` in force and returns what was.
  T exchange(T next) {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::move(next));
  }

 private:
  mutable std::mutex mu_;
  T value_;
};

// Replaces the value of the slot `slot_of()` returns for its own lifetime.
template <class T, Slot<T>& (*slot_of)()>
class Scoped {
 public:
  explicit Scoped(T replacement) : previous_(slot_of().exchange(std::move(replacement))) {}
  ~Scoped() { slot_of().exchange(std::move(previous_)); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  T previous_;
};

}  // namespace binding_slot
