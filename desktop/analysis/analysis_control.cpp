#include "analysis/analysis_control.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>

namespace analysis_control {
namespace {

std::mutex g_mu;
Slot g_slot;
bool g_poisoned = false;
std::mutex g_clock_mu;
Clock g_clock;

}  // namespace

void with_slot(const std::function<void(Slot&)>& fn) {
  std::lock_guard lock(g_mu);
  if (g_poisoned) throw ControlError("analysis_control_unavailable");
  try {
    fn(g_slot);
  } catch (const ControlError&) {
    throw;  // a refusal, not a failure of the holder
  } catch (...) {
    g_poisoned = true;
    throw;
  }
}

void set_clock_for_tests(Clock clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

void poison_for_tests(bool poisoned) {
  std::lock_guard lock(g_mu);
  g_poisoned = poisoned;
  if (!poisoned) g_slot = Slot{};
}

std::int64_t now_ms() {
  {
    std::lock_guard lock(g_clock_mu);
    if (g_clock) return g_clock();
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

bool is_session_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> remove_prepared_session(Slot& slot) {
  if (!slot.session) return std::nullopt;
  std::error_code ec;
  if (!slot.session->folder.empty()) std::filesystem::remove_all(slot.session->folder, ec);
  if (ec) return std::string("analysis_session_cleanup_failed");
  slot.session.reset();
  return std::nullopt;
}

namespace {

// Discards an expired prepared session and throws its refusal.
[[noreturn]] void expire(Slot& slot) {
  if (auto err = remove_prepared_session(slot)) throw ControlError(*err);
  throw ControlError("prepared_session_expired");
}

}  // namespace

bool discard_prepared_session(std::string_view session_id) {
  bool result = false;
  with_slot([&](Slot& slot) {
    if (!slot.session) throw ControlError("prepared_session_stale");
    if (!is_session_id(session_id)) throw ControlError("prepared_contract_invalid");
    if (slot.session->consent_expires_at_ms) {
      if (now_ms() >= *slot.session->consent_expires_at_ms) expire(slot);
      if (slot.session->id == session_id) {
        if (auto err = remove_prepared_session(slot)) throw ControlError(*err);
        result = true;
        return;
      }
    }
    throw ControlError("prepared_session_stale");
  });
  return result;
}

bool cancel(int signal_number) {
  bool result = false;
  with_slot([&](Slot& slot) {
    if (!slot.session) return;
    if (slot.session->consent_expires_at_ms && now_ms() >= *slot.session->consent_expires_at_ms) expire(slot);
    // The child is signalled through its pidfd: a child that has already
    // been reaped is not signalled, nor is the group its pid once named.
    slot.child.terminate(signal_number);
    slot.cancelled = true;
    if (auto err = remove_prepared_session(slot)) throw ControlError(*err);
    result = true;
  });
  return result;
}

std::optional<std::string> clear_analysis_sessions(const std::filesystem::path& app_data_dir) {
  if (app_data_dir.empty()) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove_all(app_data_dir / std::string(kSessionsDirName), ec);
  if (ec) return std::string("analysis_session_cleanup_failed");
  return std::nullopt;
}

}  // namespace analysis_control
