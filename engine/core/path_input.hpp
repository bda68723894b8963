// Paths that come from outside the program: the arguments of the window's
// commands and of `--dispatch`, AI tool arguments, and the paths inside
// track lists, request and contract files. The system takes a path as a C
// string, which ends at the first NUL byte: "/music\0/x" names "/music", so
// a folder walk would take every entry below it for the folder itself again,
// and a writer would put a path into a playlist that no longer says which
// file it was. Every door refuses a path that holds a NUL, each in its
// caller's error shape, before the path reaches the system. Every other byte
// (a backslash, a line break) is an ordinary character of a POSIX file name
// and passes; a file format that cannot hold one says so itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace path_input {

// The path holds a NUL byte (U+0000).
bool holds_nul(std::string_view path);

// The position of the first element of `list` (a JSON array) that is an
// object whose member `key` is a text holding a NUL; nothing when none is,
// or when `list` is no array. Elements and members of other types are left
// to the list's own checks.
template <class Json>
std::optional<std::size_t> first_nul_member(const Json& list, std::string_view key) {
  if (!list.is_array()) return std::nullopt;
  const typename Json::string_t name(key);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Json& item = list[i];
    if (!item.is_object()) continue;
    const auto it = item.find(name);
    if (it != item.end() && it->is_string() && holds_nul(it->template get_ref<const typename Json::string_t&>()))
      return i;
  }
  return std::nullopt;
}

}  // namespace path_input
