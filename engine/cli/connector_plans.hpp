// Connector plans: before a prepared analysis reads any DJ program's
// library, the engine decides once which programs the request's BPM and key
// sources name, asks each for its readiness status, discovers its store and
// fixes the revision of that store. Phase A then loads each planned library
// through the plan's adapter and lease. Nothing here reads a library: the
// connector session layer does, through the bindings below.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/analyze_phases.hpp"
#include "connectors/deckbridge.hpp"

namespace connector_plans {

using Json = nlohmann::ordered_json;

// One planned DJ program and the plans in the order the policy first named
// their brands: the records that phase A takes (`adapter` and `lease` hold
// the connector layer's own objects; an empty `lease` is "no store found";
// a `revision` is set only with a "ready" status).
using ConnectorPlan = analyze::ConnectorPlan;
using ConnectorPlans = analyze::ConnectorPlans;

// The connector session layer's operations that planning calls.
struct ConnectorLayer {
  // Status record of a brand, for the given track paths.
  std::function<Json(const std::string& brand, const std::vector<std::string>& file_paths)> connector_status;
  // A new adapter for the brand.
  std::function<std::any(const std::string& brand)> make_adapter;
  // The adapter's discovery; `file_paths` is given for "virtualdj" only.
  std::function<std::any(const std::string& brand, std::any& adapter,
                         const std::optional<std::vector<std::string>>& file_paths)>
      discover;
  // Revision of the leased store (an empty lease is not a lease kind and fails).
  std::function<Json(const std::any& lease)> connector_revision_for_lease;
  // The error status of a brand for a failure.
  std::function<Json(const std::string& brand, std::exception_ptr error)> connector_error_status;
};

// The connector layer as this build binds it: the connector session layer's
// operations taken from the analysis facade at each call. Adapters are the
// layer's adapter objects; a lease is a `deckbridge::Lease` (empty: none).
ConnectorLayer default_connector_layer();

// {"schema", "store_id", "catalog_revision"} of a store revision.
Json revision_json(const deckbridge::ConnectorRevision& revision);

// Builds the plans for a validated prepare request: reads only its
// `inventory` paths and its policy's normalised `bpm_source` and `key_source`.
ConnectorPlans _build_connector_plans(const Json& request, const ConnectorLayer& layer = default_connector_layer());

}  // namespace connector_plans
