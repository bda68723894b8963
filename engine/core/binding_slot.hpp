// A module's replaceable collaborators: one value behind a lock, read as a
// copy, and swapped for the lifetime of a scope (tests replace a module's
// neighbours this way without touching shipped code).
#pragma once

#include <functional>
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

  // Changes the value in force under the lock (a subsystem fills its own
  // members and keeps the rest).
  void update(const std::function<void(T&)>& change) {
    std::lock_guard lock(mu_);
    change(value_);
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

// Applies `change` to the value of the slot `slot_of()` returns for its own
// lifetime, then puts the earlier value back.
template <class T, Slot<T>& (*slot_of)()>
class ScopedChange {
 public:
  explicit ScopedChange(const std::function<void(T&)>& change) : scoped_(changed(change)) {}

 private:
  static T changed(const std::function<void(T&)>& change) {
    T value = slot_of().get();
    change(value);
    return value;
  }
  Scoped<T, slot_of> scoped_;
};

}  // namespace binding_slot
