#include "cli/connector_plans.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/contract_checks.hpp"
#include "cli/module_loading.hpp"

namespace connector_plans {

using contract_checks::member;

namespace {

// The brands that have an adapter; any other source plans nothing.
constexpr std::array<std::string_view, 4> kAdapterBrands{"serato", "rekordbox", "virtualdj", "djay"};

[[noreturn]] void connector_layer_missing() { throw module_loading::ModuleUnavailable("deckbridge"); }

}  // namespace

ConnectorLayer default_connector_layer() {
  ConnectorLayer layer;
  layer.connector_status = [](const std::string&, const std::vector<std::string>&) -> Json {
    connector_layer_missing();
  };
  layer.make_adapter = [](const std::string&) -> std::any { connector_layer_missing(); };
  layer.discover = [](const std::string&, std::any&, const std::optional<std::vector<std::string>>&) -> std::any {
    connector_layer_missing();
  };
  layer.connector_revision_for_lease = [](const std::any&) -> Json { connector_layer_missing(); };
  layer.connector_error_status = [](const std::string&, std::exception_ptr) -> Json { connector_layer_missing(); };
  return layer;
}

ConnectorPlans _build_connector_plans(const Json& request, const ConnectorLayer& layer) {
  std::vector<std::string> paths;
  for (const Json& item : member(request, "inventory")) {
    paths.push_back(member(item, "path").get<std::string>());
  }
  const Json& policy = member(request, "policy");
  std::vector<std::string> brands;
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
    plan.lease = layer.discover(brand, plan.adapter,
                                brand == "virtualdj" ? std::optional<std::vector<std::string>>(paths) : std::nullopt);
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
