/*
 * Computes where two-key records land after an in-place introspective sort. queue_order checks the
 * keys and the budget, pairs each key with its input position, lets Sorter rearrange the pairs and
 * reads the positions back. Sorter works on half-open ranges of one shared vector: it partitions
 * while more than 32 records remain, turns to a heap sort once the budget is spent, and finishes
 * short ranges by insertion. Swaps and tie choices decide where equal keys land, so their exact
 * sequence is part of the result.
 */
#include "categorical/zelto_categorical_sort.hpp"

namespace zelto_categorical_sort {

namespace {

struct Item {
  Key key;
  std::size_t index;
};

class Sorter {
 public:
  explicit Sorter(std::vector<Item>& values) : v_(values) {}

  void sort(std::size_t first, std::size_t last, std::int64_t budget) {
    while (last - first > 32) {
      if (budget < 1) {
        heap_sort(first, last);
        return;
      }
      const auto [lower, upper] = partition(first, last);
      // The shifts leave about three quarters: 100 becomes 50 + 25 = 75, while 1 becomes 0 and
      // sends a remaining range above 32 records to the heap sort.
      budget = (budget >> 1) + (budget >> 2);
      // Recursing into the smaller side and looping on the larger keeps the stack depth
      // logarithmic. Records in [lower, upper) equal the pivot and are already in place.
      if (lower - first < last - upper) {
        sort(first, lower, budget);
        first = upper;
      } else {
        sort(upper, last, budget);
        last = lower;
      }
    }
    for (std::size_t index = first + 1; index < last; ++index) {
      Item taken = std::move(v_[index]);
      const Key taken_key = taken.key;
      std::size_t hole = index;
      // The strict comparison stops at an equal key, so insertion keeps the order that equal
      // records had on entry.
      while (hole > first && taken_key < key(hole - 1)) {
        v_[hole] = std::move(v_[hole - 1]);
        --hole;
      }
      v_[hole] = std::move(taken);
    }
  }

 private:
  Key key(std::size_t i) const { return v_[i].key; }
  bool less(std::size_t a, std::size_t b) const { return key(a) < key(b); }
  bool equal(std::size_t a, std::size_t b) const { return key(a) == key(b); }
  void swap(std::size_t a, std::size_t b) {
    if (a != b) std::swap(v_[a], v_[b]);
  }

  // Leaves the median of the three keys at b, which is why partition can read its pivot from the
  // middle position.
  void median(std::size_t a, std::size_t b, std::size_t c) {
    if (less(b, a)) swap(a, b);
    if (less(c, b)) {
      swap(b, c);
      if (less(b, a)) swap(a, b);
    }
  }

  std::pair<std::size_t, std::size_t> partition(std::size_t first, std::size_t last) {
    const std::size_t middle = first + (last - first) / 2;
    const std::size_t tail = last - 1;
    if (tail - first > 40) {
      // From 42 records on, three medians of three feed a fourth. With 42 records the step is 5
      // and the last call compares positions 5, 21 and 36.
      const std::size_t step = (last - first) / 8;
      median(first, first + step, first + 2 * step);
      median(middle - step, middle, middle + step);
      median(tail - 2 * step, tail - step, tail);
      median(first + step, middle, tail - step);
    } else {
      median(first, middle, tail);
    }
    std::size_t pivot_left = middle;
    std::size_t pivot_right = middle + 1;
    while (pivot_left > first && equal(pivot_left - 1, pivot_left)) --pivot_left;
    while (pivot_right < last && equal(pivot_right, pivot_left)) ++pivot_right;
    // From here [scan_left, pivot_left) is below the pivot, [pivot_left, pivot_right) equals it
    // and [pivot_right, scan_right) is above it.
    std::size_t scan_left = pivot_left;
    std::size_t scan_right = pivot_right;
    for (;;) {
      while (scan_right < last) {
        if (less(pivot_left, scan_right)) {
          ++scan_right;
        } else if (less(scan_right, pivot_left)) {
          break;
        } else {
          swap(pivot_right, scan_right);
          ++pivot_right;
          ++scan_right;
        }
      }
      while (scan_left > first) {
        const std::size_t previous = scan_left - 1;
        if (less(previous, pivot_left)) {
          --scan_left;
        } else if (less(pivot_left, previous)) {
          break;
        } else {
          --pivot_left;
          swap(pivot_left, previous);
          --scan_left;
        }
      }
      if (scan_left == first && scan_right == last) return {pivot_left, pivot_right};
      if (scan_left == first) {
        // With the left side used up, the pivot run shifts one place right to admit the smaller
        // record found at scan_right. The first swap is needed only if larger records lie in
        // between.
        if (pivot_right != scan_right) swap(pivot_left, pivot_right);
        ++pivot_right;
        swap(pivot_left, scan_right);
        ++pivot_left;
        ++scan_right;
      } else if (scan_right == last) {
        --scan_left;
        --pivot_left;
        swap(scan_left, pivot_left);
        --pivot_right;
        swap(pivot_left, pivot_right);
      } else {
        --scan_left;
        swap(scan_right, scan_left);
        ++scan_right;
      }
    }
  }

  // Moves the hole down to a leaf along the larger children, then lifts record from there; on
  // equal children the right one moves up.
  void adjust_heap(std::size_t first, std::size_t hole, std::size_t length, Item record) {
    const Key record_key = record.key;
    const std::size_t top = hole;
    const std::size_t final_parent = length == 0 ? 0 : (length - 1) / 2;
    while (hole < final_parent) {
      const std::size_t left = 2 * hole + 1;
      const std::size_t right = left + 1;
      const std::size_t child = less(first + right, first + left) ? left : right;
      v_[first + hole] = std::move(v_[first + child]);
      hole = child;
    }
    // An even length leaves the last parent with a single child: for length 6 that is parent 2
    // with child 5.
    if (hole == final_parent && length % 2 == 0) {
      v_[first + hole] = std::move(v_[first + length - 1]);
      hole = length - 1;
    }
    while (hole > top) {
      const std::size_t parent = (hole - 1) / 2;
      if (!(key(first + parent) < record_key)) break;
      v_[first + hole] = std::move(v_[first + parent]);
      hole = parent;
    }
    v_[first + hole] = std::move(record);
  }

  void heap_sort(std::size_t first, std::size_t last) {
    std::size_t length = last - first;
    for (std::size_t hole = length / 2; hole-- > 0;) adjust_heap(first, hole, length, v_[first + hole]);
    while (length > 1) {
      --length;
      Item taken = std::move(v_[first + length]);
      v_[first + length] = std::move(v_[first]);
      adjust_heap(first, 0, length, std::move(taken));
    }
  }

  std::vector<Item>& v_;
};

}  // namespace

std::vector<std::size_t> queue_order(const std::vector<Key>& keys, std::optional<std::int64_t> ideal) {
  constexpr std::int64_t low = -2147483648LL;
  constexpr std::int64_t high = 2147483647LL;
  std::vector<Item> values;
  values.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Key& k = keys[i];
    if (k.first < low || k.first > high || k.second < low || k.second > high) {
      throw categorical_common::InvalidArgument("invalid_native_queue_keys");
    }
    values.push_back({k, i});
  }
  // Keys are checked before the budget, so a bad key is reported first when both are wrong.
  const std::int64_t budget = ideal.value_or(static_cast<std::int64_t>(keys.size()));
  if (budget < 0) throw categorical_common::InvalidArgument("invalid_native_queue_budget");
  Sorter(values).sort(0, values.size(), budget);
  std::vector<std::size_t> order;
  order.reserve(values.size());
  for (const Item& item : values) order.push_back(item.index);
  return order;
}

}  // namespace zelto_categorical_sort
