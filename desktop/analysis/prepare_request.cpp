/*
 * Turns the command's arguments and the scanned inventory into the text the engine is given. The
 * policy feeds three results: the field versions, the request key and the request object. Key and
 * request must be built from the same inventory and policy, since the key is a digest of the two
 * and travels inside the request. The last functions write compact text with sorted keys, one of
 * them on two threads when a list is long; no state is kept between calls.
 */
#include "analysis/prepare_request.hpp"

#include <cstdio>
#include <exception>
#include <thread>

#include "core/json_input.hpp"
#include "core/textfmt.hpp"

namespace prepare_request {

using Json = nlohmann::json;

namespace {
// The program's fixed key of the request digest.
constexpr std::uint64_t kKey0 = 0x7a656c746f2d6b65ULL;  // "zelto-ke"
constexpr std::uint64_t kKey1 = 0x792d726571756573ULL;  // "y-reques"
// Differs from kCompact in a single flag, the key sorting. kCompact keeps the order in which an
// ordered_json was filled, and the text behind the request key relies on that.
constexpr textfmt::JsonStyle kSortedCompact{",", ":", false, true, -1};
constexpr textfmt::JsonStyle kCompact{",", ":", false, false, -1};

// `b` must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

// Matching is exact, case included: "virtualDj" gives "virtualdj", while "VirtualDJ" or an empty
// text gives the fallback. The fallback itself is returned unchecked.
std::string parse_source_brand(const std::optional<std::string>& text, std::string_view fallback) {
  if (!text) return std::string(fallback);
  const std::string& t = *text;
  if (t == "audio" || t == "rekordbox" || t == "serato" || t == "djay") return t;
  if (t == "virtualdj" || t == "virtualDj") return "virtualdj";
  if (t == "mixedinkey" || t == "mixedInKey") return "mixedinkey";
  return std::string(fallback);
}

// A policy that is no object, or whose audio_engine is missing or not a string, leaves `engine`
// empty and gets the last row, as "auto" does.
Json audio_field_versions(const Json& policy) {
  std::string engine;
  if (policy.is_object() && policy.contains("audio_engine") && policy["audio_engine"].is_string())
    engine = policy["audio_engine"].get<std::string>();
  if (engine == "wendra") return {{"bpm", 20}, {"key", 20}, {"energy", 7}};
  if (engine == "categorical") return {{"bpm", 12}, {"key", 6}, {"energy", 7}};
  return {{"bpm", 7}, {"key", 6}, {"energy", 7}};
}

std::uint64_t siphash13(std::string_view in, std::uint64_t k0, std::uint64_t k1) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t n = in.size();
  const std::size_t blocks = n / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t m = 0;
    // The word is put together byte by byte, lowest first, so the digest does not depend on the
    // machine's byte order. Without the cast to unsigned char, a byte from 0x80 up could be
    // sign-extended and overwrite the higher bytes of the word.
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i * 8 + b])) << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The closing word holds the 0 to 7 bytes left over, with the length modulo 256 on top. A text
  // of 20 bytes has 2 whole blocks and 4 bytes left, and its top byte is 20.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; b < n % 8; ++b)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[blocks * 8 + b])) << (8 * b);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The order of the inventory counts: the same files listed in another order give another key. Any
// change to the member order, the styles or the closing byte changes every key.
std::string request_key(const std::vector<audio_inventory::AudioIdentity>& inventory, const Json& policy) {
  nlohmann::ordered_json inv = nlohmann::ordered_json::array();
  for (const auto& e : inventory) {
    nlohmann::ordered_json o;
    o["path"] = e.path;
    o["size_bytes"] = e.size_bytes;
    o["mtime_ns"] = e.mtime_ns;
    inv.push_back(std::move(o));
  }
  // The policy with sorted keys, the inventory entries in their own order.
  nlohmann::ordered_json pol = json_input::parse_ordered_with_bytes(textfmt::dump_json(policy, kSortedCompact));
  // The byte 0xff cannot occur in valid UTF-8, so it marks the end of the hashed text
  // unmistakably.
  const std::string text = textfmt::dump_json(nlohmann::ordered_json::array({inv, pol}), kCompact) + "\xff";
  char buf[32];
  // Padded with zeros to a fixed width: a digest of 0x2a gives "request:000000000000002a".
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(siphash13(text, kKey0, kKey1)));
  return std::string("request:") + buf;
}

Json build_request(const std::string& session_id, const Json& policy,
                   const std::vector<audio_inventory::AudioIdentity>& inventory, Json cache_candidates,
                   const std::string& key) {
  Json inv = Json::array();
  for (const auto& e : inventory) inv.push_back({{"path", e.path}, {"size_bytes", e.size_bytes}, {"mtime_ns", e.mtime_ns}});
  Json request = {{"audio_field_versions", audio_field_versions(policy)},
                  {"cache_candidates", nullptr},
                  {"field_versions", {{"bpm", 7}, {"key", 6}, {"energy", 6}}},
                  {"inventory", nullptr},
                  {"match_policy", kMatchPolicy},
                  {"policy", policy},
                  {"request_key", key},
                  {"schema", kSchema},
                  {"session_id", session_id}};
  // Moved in: an initializer list would copy the candidates (most of the request).
  request["cache_candidates"] = cache_candidates.is_array() ? std::move(cache_candidates) : Json::array();
  request["inventory"] = std::move(inv);
  return request;
}

std::string compact_sorted(const Json& value) { return textfmt::dump_json(value, kSortedCompact); }

// A value that is no object, a missing or non-array member and a list below kSplitListAt all go to
// the plain writer. Neither half can therefore be empty, and the comma put between them is always
// right: 513 items split into 256 and 257.
std::string compact_sorted_split(const Json& object, std::string_view list) {
  const auto found = object.is_object() ? object.find(list) : object.end();
  if (found == object.end() || !found->is_array() || found->size() < kSplitListAt) return compact_sorted(object);
  const Json& items = *found;
  const std::size_t half = items.size() / 2;
  auto write = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) out.push_back(',');
      out += textfmt::dump_json(items[i], kSortedCompact);
    }
    return out;
  };
  std::string second;
  std::exception_ptr second_error;
  // Both threads only read `object` and each fills its own string. An exception that left the
  // thread's function would end the program, so it is stored and thrown again after the join.
  std::thread worker([&] {
    try {
      second = write(half, items.size());
    } catch (...) {
      second_error = std::current_exception();
    }
  });
  std::string first;
  try {
    first = write(0, half);
  } catch (...) {
    // Joined before the exception leaves: destroying a joinable std::thread calls std::terminate,
    // and the worker still uses this function's locals.
    worker.join();
    throw;
  }
  worker.join();
  if (second_error) std::rethrow_exception(second_error);
  // The members in name order (as the object keeps them), the list's two
  // halves in its place.
  std::string out = "{";
  for (auto m = object.begin(); m != object.end(); ++m) {
    // More than the opening brace means a member is already written, so a comma is due.
    if (out.size() > 1) out.push_back(',');
    out += textfmt::quote_json_string(m.key(), kSortedCompact.ensure_ascii);
    out.push_back(':');
    if (m == found) {
      out.reserve(out.size() + first.size() + second.size() + 4);
      out.push_back('[');
      out += first;
      out.push_back(',');
      out += second;
      out.push_back(']');
    } else {
      out += textfmt::dump_json(*m, kSortedCompact);
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace prepare_request
