#include "shell/service_hooks.hpp"

#include <mutex>

namespace service_hooks {
namespace {
std::mutex g_mu;
Hooks g_hooks;
}  // namespace

Hooks current() {
  std::lock_guard lock(g_mu);
  return g_hooks;
}

void update(const std::function<void(Hooks&)>& change) {
  std::lock_guard lock(g_mu);
  change(g_hooks);
}

ScopedHooks::ScopedHooks(const std::function<void(Hooks&)>& change) : previous_(current()) { update(change); }

ScopedHooks::~ScopedHooks() {
  std::lock_guard lock(g_mu);
  g_hooks = previous_;
}

}  // namespace service_hooks
