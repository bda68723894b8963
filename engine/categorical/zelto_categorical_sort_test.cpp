/*
 * Pins the exact permutation queue_order gives for equal keys in its insertion, partition and
 * heap-sort paths, then checks ordering, payload and refusals on larger or invalid input. The
 * literal position lists follow from the swap sequence, so a different but correctly ordered sort
 * would fail them.
 */
#include "categorical/zelto_categorical_sort.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "categorical/categorical_test_signals.hpp"

namespace {

using zelto_categorical_sort::Key;
using zelto_categorical_sort::queue_order;
using Positions = std::vector<std::size_t>;

using categorical_test::error_of;

// Both ends are included, so iota(1, 15) has fifteen entries.
Positions iota(std::size_t first, std::size_t last) {
  Positions out;
  for (std::size_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

TEST(CategoricalQueueSort, EqualKeysFollowThePartitionAndHeapOrder) {
  EXPECT_TRUE(queue_order({}).empty());
  EXPECT_TRUE(queue_order({}, 0).empty());
  // Short queues: a stable order by key.
  EXPECT_EQ(queue_order({{2, 0}, {1, 5}, {2, 0}, {1, 5}, {-1, 9}}), (Positions{4, 1, 3, 0, 2}));
  // All keys equal: the first partition returns the whole range as the pivot run.
  EXPECT_EQ(queue_order(std::vector<Key>(100, {7, 7})), iota(0, 99));

  // 33 records are the fewest that reach the partition. The median of positions 0, 16 and 32 swaps
  // record 32 to the middle and then to the front, which puts record 0 at 16 and record 16 at 32.
  std::vector<Key> one_low(33, {0, 0});
  one_low[32] = {-1, 0};
  Positions expected{32};
  for (std::size_t p : iota(1, 15)) expected.push_back(p);
  expected.push_back(0);
  for (std::size_t p : iota(17, 31)) expected.push_back(p);
  expected.push_back(16);
  EXPECT_EQ(queue_order(one_low), expected);

  // A zero budget sends the whole range to the heap sort at once, which scatters even equal keys.
  EXPECT_EQ(queue_order(std::vector<Key>(33, {0, 0}), 0),
            (Positions{18, 22, 10, 16, 26, 8, 20, 4, 24, 12, 32, 28, 7, 17, 3, 19, 9,
                       21, 1,  23, 11, 25, 5, 27, 13, 31, 29, 15, 0, 2, 6, 14, 30}));

  // 42 records are the fewest that use nine pivot positions. The pivot key is 1, leaving 14
  // records on each side for insertion.
  std::vector<Key> mod3;
  for (std::int64_t p = 0; p < 42; ++p) mod3.push_back({p % 3, 0});
  EXPECT_EQ(queue_order(mod3), (Positions{0,  30, 15, 3,  21, 27, 6,  18, 39, 9,  33, 36, 12, 24,
                                          1,  40, 4,  10, 7,  13, 19, 16, 22, 25, 28, 34, 31, 37,
                                          2,  29, 14, 11, 32, 5,  23, 35, 26, 17, 38, 8,  20, 41}));
}

TEST(CategoricalQueueSort, SortsLargeQueuesAndCarriesPayload) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> records;
  // The fixed seed and wrapping unsigned arithmetic repeat the same data each run. At most 16 * 7
  // = 112 distinct keys for 500 records guarantee ties.
  std::uint64_t x = 12345;
  for (int i = 0; i < 500; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    records.emplace_back(static_cast<std::int64_t>(x >> 60), static_cast<std::int64_t>((x >> 40) % 7) - 3,
                         "p" + std::to_string(i));
  }
  const auto before = records;
  const auto sorted = zelto_categorical_sort::queue_sort(
      records, [](const auto& r) { return Key{std::get<0>(r), std::get<1>(r)}; });
  EXPECT_EQ(records, before);
  ASSERT_EQ(sorted.size(), records.size());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    ASSERT_LE(std::make_pair(std::get<0>(sorted[i - 1]), std::get<1>(sorted[i - 1])),
              std::make_pair(std::get<0>(sorted[i]), std::get<1>(sorted[i])));
  }
  // The number after the p is the input position, so a record whose fields were mixed with
  // another's would not match.
  for (const auto& r : sorted) {
    const auto i = static_cast<std::size_t>(std::stoi(std::get<2>(r).substr(1)));
    ASSERT_EQ(records[i], r);
  }
  // A tiny budget falls back to heap sort, still ordered.
  std::vector<Key> keys;
  for (const auto& r : records) keys.push_back({std::get<0>(r), std::get<1>(r)});
  // Budget 1 allows one partition and then drops to 0.
  const Positions order = queue_order(keys, 1);
  for (std::size_t i = 1; i < order.size(); ++i) ASSERT_LE(keys[order[i - 1]], keys[order[i]]);
}

TEST(CategoricalQueueSort, RefusesKeysOutsideInt32AndNegativeBudgets) {
  EXPECT_EQ(queue_order({{-2147483648LL, 2147483647LL}}).size(), 1u);
  for (const Key& bad : std::vector<Key>{{2147483648LL, 0}, {0, -2147483649LL}}) {
    EXPECT_EQ(error_of([&] { queue_order({bad}); }), "invalid_native_queue_keys");
    // Both inputs are wrong here, which fixes that the key error comes first.
    EXPECT_EQ(error_of([&] { queue_order({bad}, -1); }), "invalid_native_queue_keys");
  }
  EXPECT_EQ(error_of([] { queue_order({{0, 0}}, -1); }), "invalid_native_queue_budget");
}

}  // namespace
