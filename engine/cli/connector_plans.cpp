/*
 * Turns the BPM and key sources of a request's policy into an ordered list of plans, one for each
 * distinct brand that has an adapter. For each brand the planner takes the status first, then
 * makes the adapter, discovers the store through it and, if the status is "ready", fixes the
 * revision of the lease it got. Adapter and lease pass between these calls as `std::any`, so the
 * planner does not depend on their types. The default layer's lambdas recover the types and
 * forward to the bindings.
 */
#include "cli/connector_plans.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "analysis/keyhub.hpp"
#include "cli/contract_checks.hpp"

namespace connector_plans {

using contract_checks::member;

namespace {

// The brands that have an adapter; any other source plans nothing.
constexpr std::array<std::string_view, 4> kAdapterBrands{"serato", "rekordbox", "virtualdj", "djay"};

[[noreturn]] void unknown_brand(const std::string& brand) {
  throw std::invalid_argument("no connector adapter for brand: " + brand);
}

}  // namespace

Json revision_json(const deckbridge::ConnectorRevision& revision) {
  Json out = Json::object();
  out["schema"] = revision.schema;
  out["store_id"] = revision.store_id;
  out["catalog_revision"] = revision.catalog_revision;
  return out;
}

ConnectorLayer default_connector_layer() {
  ConnectorLayer layer;
  layer.connector_status = [](const std::string& brand, const std::vector<std::string>& file_paths) -> Json {
    return keyhub::bindings().connector_status(brand, file_paths, std::nullopt);
  };
  layer.make_adapter = [](const std::string& brand) -> std::any {
    const keyhub::Bindings hub = keyhub::bindings();
    if (brand == "serato") return hub.SeratoAdapter();
    if (brand == "rekordbox") return hub.RekordboxAdapter();
    if (brand == "virtualdj") return hub.VirtualDjAdapter();
    if (brand == "djay") return hub.DjayAdapter();
    unknown_brand(brand);
  };
  // The type held in `adapter` picks the branch; `brand` serves the error text alone. The pointer
  // form of `any_cast` gives null on a mismatch instead of throwing, so the types can be tried in
  // turn.
  layer.discover = [](const std::string& brand, std::any& adapter,
                      const std::optional<std::vector<std::string>>& file_paths) -> std::any {
    std::optional<deckbridge::Lease> lease;
    if (auto* a = std::any_cast<deckbridge::SeratoAdapter>(&adapter)) {
      lease = a->discover();
    } else if (auto* r = std::any_cast<deckbridge::RekordboxAdapter>(&adapter)) {
      lease = r->discover();
    } else if (auto* v = std::any_cast<deckbridge::VirtualDjAdapter>(&adapter)) {
      lease = v->discover(file_paths.value_or(std::vector<std::string>{}));
    } else if (auto* d = std::any_cast<deckbridge::DjayAdapter>(&adapter)) {
      lease = d->discover();
    } else {
      unknown_brand(brand);
    }
    // No store must come out as an empty `std::any`, not as one that holds an empty optional:
    // `has_value()` on a plan's lease then answers whether a store was found.
    if (!lease) return {};
    return *lease;
  };
  layer.connector_revision_for_lease = [](const std::any& lease) -> Json {
    // The cast gives null both for an empty lease and for an object of another type, so either one
    // ends in the same exception.
    const auto* typed = std::any_cast<deckbridge::Lease>(&lease);
    if (typed == nullptr) throw std::invalid_argument("not a connector lease");
    return revision_json(keyhub::bindings().connector_revision_for_lease(*typed));
  };
  layer.connector_error_status = [](const std::string& brand, std::exception_ptr error) -> Json {
    return keyhub::bindings().connector_error_status(brand, error);
  };
  return layer;
}

ConnectorPlans _build_connector_plans(const Json& request, const ConnectorLayer& layer) {
  std::vector<std::string> paths;
  for (const Json& item : member(request, "inventory")) {
    paths.push_back(member(item, "path").get<std::string>());
  }
  const Json& policy = member(request, "policy");
  std::vector<std::string> brands;
  // The BPM source is looked at first and so leads the order: "serato" for BPM and "rekordbox" for
  // key plan serato, then rekordbox. The same brand in both places gives one plan.
  for (const char* key : {"bpm_source", "key_source"}) {
    const Json& source = member(policy, key);
    if (!source.is_string()) continue;
    const std::string& brand = source.get_ref<const std::string&>();
    if (!contract_checks::one_of(brand, kAdapterBrands)) continue;
    if (std::find(brands.begin(), brands.end(), brand) == brands.end()) brands.push_back(brand);
  }

  ConnectorPlans plans;
  for (const std::string& brand : brands) {
    ConnectorPlan plan;
    plan.brand = brand;
    plan.status = layer.connector_status(brand, paths);
    plan.adapter = layer.make_adapter(brand);
    // An engaged optional goes to virtualdj even when the inventory is empty, which keeps an empty
    // list distinct from no list.
    plan.lease = layer.discover(brand, plan.adapter,
                                brand == "virtualdj" ? std::optional<std::vector<std::string>>(paths) : std::nullopt);
    // A "ready" status predates discovery, so the lease can still be empty here; the default
    // layer's revision call then throws and the plan gets an error status. A failure in the
    // status, adapter or discovery call is not caught and ends the planning of all brands.
    if (contract_checks::text_equals(member(plan.status, "state"), "ready")) {
      try {
        plan.revision = layer.connector_revision_for_lease(plan.lease);
      } catch (...) {
        plan.status = layer.connector_error_status(brand, std::current_exception());
        plan.revision.reset();
      }
    }
    plans.emplace_back(brand, std::move(plan));
  }
  return plans;
}

}  // namespace connector_plans
