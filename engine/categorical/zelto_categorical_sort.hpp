// The two-key queue sort of the tempo fit's region search. Records are
// ordered ascending by two signed 32-bit keys; every other field travels with
// its record. The order of records with equal keys is the one this exact
// introspective sort produces (median-of-three or nine-position pivot, a
// three-way partition, a heap-sort fallback governed by a budget, insertion
// sort below 33 records), which is neither stable nor left open: the search
// takes its work in this order, so a generic sort must not replace it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "categorical/categorical_common.hpp"

namespace zelto_categorical_sort {

using Key = std::pair<std::int64_t, std::int64_t>;

// The order of `keys` after the sort: entry i of the result is the input
// position of the record that lands at position i. Fails with
// "invalid_native_queue_keys" for a key outside the signed 32-bit range and
// with "invalid_native_queue_budget" for a negative budget (the budget
// defaults to the number of records).
std::vector<std::size_t> queue_order(const std::vector<Key>& keys, std::optional<std::int64_t> ideal = std::nullopt);

// A sorted copy of `records`; `key_of(record)` gives its two keys. Records
// move only as wholes, so sorting their keys with their positions gives the
// same order.
template <class Record, class KeyOf>
std::vector<Record> queue_sort(const std::vector<Record>& records, KeyOf key_of,
                               std::optional<std::int64_t> ideal = std::nullopt) {
  std::vector<Key> keys;
  keys.reserve(records.size());
  for (const Record& r : records) keys.push_back(key_of(r));
  std::vector<Record> out;
  out.reserve(records.size());
  for (std::size_t i : queue_order(keys, ideal)) out.push_back(records[i]);
  return out;
}

}  // namespace zelto_categorical_sort
