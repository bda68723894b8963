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

namespace connector_plans {

using Json = nlohmann::ordered_json;

// One planned DJ program. `adapter` and `lease` hold the connector layer's
// own objects; an empty `lease` is "no store found". A `revision` is set only
// with a "ready" status.
struct ConnectorPlan {
  std::string brand;
  Json status;                    // "zelto.connector-status@1" record
  std::any adapter;               // the brand's adapter, made for this plan
  std::any lease;                 // what the adapter's discovery returned; empty for none
  std::optional<Json> revision;   // {"schema", "store_id", "catalog_revision"}
};

// Plans in the order the policy first named their brands.
using ConnectorPlans = std::vector<std::pair<std::string, ConnectorPlan>>;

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

// The connector layer as this build binds it. Until the connector session
// layer is linked into the engine, every operation fails with
// `module_loading::ModuleUnavailable` naming "deckbridge".
ConnectorLayer default_connector_layer();

// Builds the plans for a validated prepare request: reads only its
// `inventory` paths and its policy's normalised `bpm_source` and `key_source`.
ConnectorPlans _build_connector_plans(const Json& request, const ConnectorLayer& layer = default_connector_layer());

}  // namespace connector_plans
