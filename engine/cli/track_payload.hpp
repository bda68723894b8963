// The track payload: the object that "progress" lines carry as `track` and
// the "done" line collects in `tracks`. It is a selection and normalisation
// of an analysed track record, never a copy: keys come out in one fixed
// order with fixed defaults, keys the payload does not name are dropped, and
// a value that fails its rule is left out rather than reported, so building
// a payload never fails because of a bad value.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace track_payload {

using Json = nlohmann::ordered_json;

// The payload of `track` (an object; anything else is std::invalid_argument)
// analysed from `filepath`. Numbers are made finite through the analysis
// facade's `finite_or_none`, taken at each call.
Json _serialize_track(const Json& track, const std::string& filepath);

}  // namespace track_payload
