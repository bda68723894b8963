/*
 * Holds the single hook table, built with every hook empty at the first call of table().
 */
#include "shell/service_hooks.hpp"

namespace service_hooks {
binding_slot::Slot<Hooks>& table() {
  static binding_slot::Slot<Hooks> hooks{Hooks{}};
  return hooks;
}

Hooks current() { return table().get(); }

void update(const std::function<void(Hooks&)>& change) { table().update(change); }

}  // namespace service_hooks
