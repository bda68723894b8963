// Upload of the queued telemetry events. One call of `flush_telemetry` drops
// events that have waited seven days or more, sends one batch of at most 50
// events of one application version and platform to the service's
// "/telemetry" and removes the events that the answer acknowledges. The
// outcome of each attempt is kept in memory (TelemetryDeliveryStatus) for the
// diagnostics information. The user's e-mail address and DJ name go with a
// batch only once the user has granted the usage consent; otherwise both are
// sent empty. The queue file is rewritten only when something changed, and
// at each call while a withdrawn consent is not on disk yet (telemetry_state),
// which ends the call without sending when that write fails.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/service_http.hpp"
#include "support/telemetry_state.hpp"

namespace telemetry {

inline constexpr std::size_t kBatchLimit = 50;
inline constexpr std::uint64_t kAgeLimitMs = 604'800'000;  // 7 days
inline constexpr std::chrono::milliseconds kRequestTimeout{15'000};
inline constexpr std::string_view kPath = "/telemetry";
inline constexpr std::chrono::milliseconds kFirstFlushDelay{5'000};
inline constexpr std::chrono::milliseconds kFlushInterval{65'000};

struct TelemetryDeliveryStatus {
  std::string status = "not_attempted";
  std::uint64_t attempted_at_unix_ms = 0;
  std::optional<std::uint16_t> http_status;
  std::uint64_t acknowledged = 0;
  std::uint64_t rejected = 0;
};

// A copy of the last recorded outcome, taken under the upload status lock.
TelemetryDeliveryStatus delivery_status();
void record_telemetry_delivery(std::string status, std::optional<std::uint16_t> http_status,
                               std::uint64_t acknowledged, std::uint64_t rejected);
// The delivery object of the diagnostics information (keys in byte order).
nlohmann::json delivery_json(const TelemetryDeliveryStatus& status);

// Forgets the outcome and the service's switch-off (tests only).
void reset_for_tests();

// Removes events aged 7 days or more from both queues; true when any went.
bool prune_expired_events(telemetry_state::TelemetryState& state, std::uint64_t now_ms);

struct Batch {
  std::vector<telemetry_state::QueuedEvent> usage;
  std::vector<telemetry_state::QueuedEvent> diagnostic;
  // Of the first event: the oldest diagnostic event when diagnostics are on
  // and queued, else the oldest usage event.
  std::string app_version;
  std::string platform;
};
// The events of one request, chosen from the first 50 of each queue.
Batch select_upload_batch(const telemetry_state::TelemetryState& state);

struct Identity {
  std::string email;
  std::string dj_name;
  std::string device_fingerprint;
};

// The request body; `identity` is sent only with the usage consent granted.
std::string build_request(const telemetry_state::TelemetryState& state, const Batch& batch,
                          const Identity& identity);

// Removes the acknowledged events from the record on disk (re-read under the
// lock, so events queued meanwhile stay) and raises the flushed counters.
void acknowledge_uploaded_events(const std::filesystem::path& app_data_dir,
                                 const std::vector<telemetry_state::QueuedEvent>& usage,
                                 const std::vector<telemetry_state::QueuedEvent>& diagnostic);

// One upload attempt. The error text, or nothing on success.
std::optional<std::string> flush_telemetry(const std::filesystem::path& app_data_dir, const Identity& identity,
                                           const service_http::Endpoint& endpoint = {});

// The background task: waits 5 s, flushes, then waits 65 s after each call
// has ended, until stopped. `wait` sleeps for the given time or until the
// stop flag is raised (tests replace it to run in milliseconds); `identity`
// is asked before each call.
class TelemetryTask {
 public:
  using Wait = std::function<void(std::chrono::milliseconds, const std::atomic<bool>& stop)>;
  using Flush = std::function<void()>;
  TelemetryTask(Flush flush, Wait wait = {});
  ~TelemetryTask();
  TelemetryTask(const TelemetryTask&) = delete;
  TelemetryTask& operator=(const TelemetryTask&) = delete;
  void stop();

 private:
  void sleep(std::chrono::milliseconds d);

  Flush flush_;
  Wait wait_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace telemetry
