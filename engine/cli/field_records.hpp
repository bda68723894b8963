// Acceptance rules of the small records in which an analysed field (tempo,
// key, energy) crosses between the desktop program and the engine: resolved
// and hole field records of the prepared manifest, cache candidates of the
// prepare request, their origins and values, and the categorical engine's
// whole result carried inside a tempo record. All rules are all-or-nothing:
// the first broken rule throws the contract error and nothing is repaired;
// the only writes are the normalisation of `selected_source` (holes) and
// `policy_source` (cache candidates) to their source tokens.
#pragma once

#include "core/binding_slot.hpp"
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace field_records {

using Json = nlohmann::ordered_json;

// Replaceable rhythm check (the beat tracker's validator by default), so
// tests can make it fail or count its calls.
struct Collaborators {
  std::function<bool(const Json&)> valid_rhythm;
};
Collaborators collaborators();
binding_slot::Slot<Collaborators>& collaborator_slot();
using ScopedCollaborators = binding_slot::Scoped<Collaborators, &collaborator_slot>;

// Categorical result checks: nothing to check when the field has no
// `categorical` member (or null); otherwise the result must come from the
// categorical engine with a trained model of its own, a revision no newer
// than ours, a self-consistent selected grid and only finite numbers.
void _validate_categorical_metadata(std::string_view name, const Json& field);
bool _selected_fixed_clock_valid(const Json& fixed);
void _validate_selected_tempo_curve(const Json& curve);

// The value of a field: a Camelot code for "key", a finite number from 20 to
// 300 for "bpm", any finite number for other names.
void _validate_field_value(std::string_view name, const Json& value);
// Two positive finite numbers (not booleans). Never throws.
bool _tempo_change_pair(const Json& value);
void _validate_field_metadata(std::string_view name, const Json& field);
void _validate_origin(const Json& origin);
// One cache candidate; its `policy_source` is normalised in place.
void _validate_cache_field(std::string_view name, Json& field);
// One field record of a prepared track; a hole's `selected_source` is
// normalised in place. With `resolved_only`, holes are refused.
void _validate_prepared_field(std::string_view name, Json& field, bool resolved_only = false);

}  // namespace field_records
