// Small helpers shared by the units of the track analysis: reading members
// of text-keyed records, the truth value and number conversion of record
// values, their ordinary text form in log lines, and views of the first
// samples of a decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/analyze.hpp"
#include "core/textfmt.hpp"

namespace analyze::detail {

// The member `key` of a record, null when absent or when `rec` is no record.
const Record& member(const Record& rec, std::string_view key);

using textfmt::truthy;

// True when the value is the text `s`.
bool is_text(const Record& v, std::string_view s);

// The record's "origin" member when it is an object, else an empty object.
Record origin_of(const Record& candidate);

// An optional value as a record: the value, or null when absent.
Record opt(const std::optional<int>& v);
Record opt(const std::optional<double>& v);
Record opt(const std::optional<std::string>& v);

// The value as a double: numbers, booleans (0/1) and numeric text; throws
// std::invalid_argument for anything else.
double to_float(const Record& v);
// The value as an integer (a real number truncated); throws like to_float.
std::int64_t to_int(const Record& v);

// Ordinary text form: texts as they are, 128.0, 7, None, True, False.
std::string text(const Record& v);

// The first `n` samples of `y` (all of `y` when shorter), as a view into `y`
// when it is contiguous mono floats, else as a mono copy held here.
struct PrefixView {
  std::vector<float> copy;
  audio::SampleView view;
};
PrefixView prefix(const audio::SampleView& y, std::size_t n);

// `seconds` × `sr` rounded to a whole number, ties to even (never negative).
std::size_t seconds_to_samples(double seconds, double sr);

}  // namespace analyze::detail
