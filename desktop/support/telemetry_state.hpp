// The per-installation telemetry record: the two consents (usage statistics
// and diagnostics), a random installation identifier and two bounded queues
// of events waiting for upload. It lives only in "telemetry.enc" in the
// application data folder, sealed with AES-256-GCM under a 32-byte device key
// in "device_key.bin"; every operation reads, decrypts, changes, re-encrypts
// and rewrites the whole file under TelemetryStateLock.
//
// The device key is kept beside the queue, 0600 inside the 0700 application
// data folder: this Linux build has no system secret store it can rely on.
// It is written whole through a temporary file and a rename. A key file of
// the wrong length is moved aside rather than overwritten, and since the
// queue sealed with the lost key can never be opened again, that queue is
// moved aside too and the record starts over with the usage consent unset and
// diagnostics off, so nothing is sent until the user answers again.
//
// A consent withdrawn holds at once for the rest of the process, kept on
// disk or not: every read of the record in that folder (each queueing, each
// upload, each reply to the page) sees the consent refused and its queue
// empty until a write of the record succeeds, which then holds the
// withdrawal (every record written was read so). A grant holds only once it
// is on disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"
#include "support/private_files.hpp"

namespace telemetry_state {

inline constexpr std::string_view kAppVersion = "2.6.0";
inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kStateFileName = "telemetry.enc";
inline constexpr std::string_view kKeyFileName = "device_key.bin";
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kQueueLimit = 500;

using DeviceKey = std::array<unsigned char, kKeyBytes>;

enum class Consent { Unset, Granted, Denied };
std::string_view consent_text(Consent c);

struct QueuedEvent {
  std::string event_id;
  std::uint64_t seq = 0;
  std::string kind;  // "usage", "error" or "diagnostic"
  std::string name;
  std::string app_version;
  std::string platform;
  std::string anonymous_id;
  std::uint64_t timestamp_unix_ms = 0;
  nlohmann::json details;
};

struct TelemetryState {
  Consent consent = Consent::Unset;
  std::string analytics_id;
  std::vector<QueuedEvent> events;
  std::uint64_t events_total = 0;
  std::uint64_t flushed_seq = 0;
  bool diagnostics_enabled = true;
  std::vector<QueuedEvent> diagnostic_events;
  std::uint64_t diagnostic_events_total = 0;
  std::uint64_t diagnostic_flushed_seq = 0;
};

// A failure of the record or its files; what() is the full text
// ("telemetry_decrypt", "parse telemetry: ...", "write device_key: ...").
// One raised where the disk or the rule of the program's files did not let
// the record or its key be written carries that failure.
class TelemetryError : public errors::Error {
 public:
  TelemetryError(std::string code, std::string text, std::optional<private_files::Failure> unwritten = std::nullopt);
  const std::optional<private_files::Failure>& unwritten() const noexcept { return unwritten_; }

 private:
  std::optional<private_files::Failure> unwritten_;
};

// Serialises every load-change-save of the record.
std::mutex& telemetry_state_lock();

// The clock of queued events and of the age limit; tests replace it.
std::uint64_t now_unix_ms();
void set_clock_for_tests(std::uint64_t (*clock)());

// The application data folder, created 0700 with its parents.
std::filesystem::path telemetry_data_dir(const std::filesystem::path& app_data_dir);

struct KeyResult {
  DeviceKey key{};
  // A new key replaced a key file of the wrong length (now moved aside).
  bool replaced_bad_key = false;
  // The key file did not exist and was created now.
  bool created = false;
};
KeyResult read_or_create_device_key(const std::filesystem::path& key_path);
DeviceKey load_device_key(const std::filesystem::path& app_data_dir);

TelemetryState fresh_state(bool diagnostics_enabled);
std::string serialize_state(const TelemetryState& state);
TelemetryState parse_telemetry_state(std::string_view plaintext);
TelemetryState read_telemetry_file(const std::filesystem::path& path, const DeviceKey& key);
void write_telemetry_file(const std::filesystem::path& path, const DeviceKey& key, const TelemetryState& state);

// A consent withdrawn in `app_data_dir`, held for this process (above)
// until a write of the record there succeeds.
enum class Withdrawal { usage, diagnostics };
void hold_withdrawal(const std::filesystem::path& app_data_dir, Withdrawal which);
// Whether a withdrawal held there is not on disk yet.
bool withdrawal_unwritten(const std::filesystem::path& app_data_dir);

// Callers hold telemetry_state_lock().
TelemetryState load_telemetry_state(const std::filesystem::path& app_data_dir);
void save_telemetry_state(const std::filesystem::path& app_data_dir, const TelemetryState& state);
// Takes the lock for the load only.
TelemetryState snapshot_telemetry_state(const std::filesystem::path& app_data_dir);

// A new queued event for `state` (seq not yet set).
QueuedEvent make_event(const TelemetryState& state, std::string kind, std::string name, nlohmann::json details);

// Queues a usage event (kind "usage" or "error") when the usage consent is
// granted. The error text, or nothing.
std::optional<std::string> record_usage_event(const std::filesystem::path& app_data_dir, std::string_view kind,
                                              std::string_view name, const nlohmann::json& properties);

// Queues an already shaped diagnostic event when diagnostics are on. Errors
// are dropped: the event is then simply not queued.
void queue_diagnostic_event(const std::filesystem::path& app_data_dir, std::string_view name,
                            nlohmann::json shaped_details);

// The record as compact JSON with details' keys in byte order.
nlohmann::ordered_json event_to_json(const QueuedEvent& event);

}  // namespace telemetry_state
