// Helpers shared by the contract tests: documents from text, and a check
// that an operation fails with the contract error.
#pragma once

#include <functional>
#include <string>

#include "cli/contract_checks.hpp"
#include "cli/contract_json.hpp"

namespace contract_test_support {

inline nlohmann::ordered_json J(const std::string& text) { return contract_json::parse(text); }

// True when `operation` throws the contract error "prepared_contract_invalid".
inline bool refused(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const contract_checks::PreparedContractError& e) {
    return e.code() == "prepared_contract_invalid";
  }
  return false;
}

}  // namespace contract_test_support
