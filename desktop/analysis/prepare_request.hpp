// The request of a preparation ("zelto.prepare-request@1", the session's
// `request.json`): the canonical source names, the request policy built
// from the command's arguments, the field versions of the chosen audio
// engine, and the request key, a digest of the inventory and the policy
// that ties the engine's manifest to this very request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/audio_inventory.hpp"

namespace prepare_request {

inline constexpr const char* kSchema = "zelto.prepare-request@1";
inline constexpr int kMatchPolicy = 1;

// The canonical source name of an argument, or `fallback`.
std::string parse_source_brand(const std::optional<std::string>& text, std::string_view fallback);

// {bpm, key, energy} field versions of the chosen audio engine.
nlohmann::json audio_field_versions(const nlohmann::json& policy);

// 64-bit SipHash-1-3 of `bytes` under a 128-bit key.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1);

// "request:" and 16 hexadecimal digits over the inventory and the policy.
std::string request_key(const std::vector<audio_inventory::AudioIdentity>& inventory, const nlohmann::json& policy);

// The request object; every object written with sorted keys.
nlohmann::json build_request(const std::string& session_id, const nlohmann::json& policy,
                             const std::vector<audio_inventory::AudioIdentity>& inventory,
                             nlohmann::json cache_candidates, const std::string& key);

// Compact UTF-8 JSON with sorted keys, the desktop program's own style.
std::string compact_sorted(const nlohmann::json& value);
// The same text for an object with one long list (the request's cache
// candidates, the delivered tracks): from kSplitListAt items on, the
// list's two halves are written at the same time.
inline constexpr std::size_t kSplitListAt = 512;
std::string compact_sorted_split(const nlohmann::json& object, std::string_view list);

}  // namespace prepare_request
