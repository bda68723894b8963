/*
 * Sends queued events to a server in batches and removes from the stored queue those the server
 * has answered for. One flush loads and prunes the state, selects a batch, posts it, reads the
 * receipt, rewrites the queue and records the outcome. A pass that ends before the rewrite leaves
 * the selected events queued for a later one. The state lock is held while the file is read or
 * written, but not during the request. TelemetryTask repeats a flush function on its own thread
 * until stopped.
 */
#include "support/telemetry.hpp"

#include <algorithm>
#include <set>

#include "core/textfmt.hpp"
#include "store/strict_json.hpp"

namespace telemetry {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using telemetry_state::Consent;
using telemetry_state::QueuedEvent;
using telemetry_state::TelemetryState;

std::mutex& status_lock() {
  static std::mutex lock;
  return lock;
}

// Returns a reference to the shared record, so the caller must hold status_lock() for as long as
// it uses it.
TelemetryDeliveryStatus& status_record() {
  static TelemetryDeliveryStatus status;
  return status;
}

// Once a receipt says that telemetry is disabled, later flushes in this process return at once;
// the flag is held in memory only.
std::atomic<bool> g_server_disabled{false};
std::atomic<bool> g_upload_running{false};

// The single permit of the upload guard, given back on every return.
class UploadGuard {
 public:
  // exchange returns the old value, so of several callers just the one that saw false holds the
  // permit. The destructor must check held_, or a refused guard would free the permit of a running
  // upload.
  UploadGuard() : held_(!g_upload_running.exchange(true)) {}
  ~UploadGuard() {
    if (held_) g_upload_running.store(false);
  }
  bool held() const { return held_; }

 private:
  bool held_;
};

struct Receipt {
  bool ok = false;
  // nullopt means the server gave no list and the whole batch counts as answered; an empty list
  // means that no event was accepted.
  std::optional<std::vector<std::string>> accepted_ids;
  std::vector<std::string> rejected_ids;
  bool telemetry_disabled = false;
};

std::optional<std::vector<std::string>> id_list(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& id : v) {
    if (!id.is_string()) return std::nullopt;
    out.push_back(id.get<std::string>());
  }
  return out;
}

// Unknown keys are ignored, but a known key of the wrong type voids the whole receipt, so no event
// is removed on a doubtful answer. A null accepted_ids is treated as missing, while a null
// rejected_ids is an error.
std::optional<Receipt> parse_receipt(std::string_view body) {
  const auto doc = strict_json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  Receipt r;
  for (const auto& [key, v] : doc->items()) {
    if (key == "ok" || key == "telemetry_disabled") {
      if (!v.is_boolean()) return std::nullopt;
      (key == "ok" ? r.ok : r.telemetry_disabled) = v.get<bool>();
    } else if (key == "accepted_ids") {
      if (v.is_null()) continue;
      r.accepted_ids = id_list(v);
      if (!r.accepted_ids) return std::nullopt;
    } else if (key == "rejected_ids") {
      auto ids = id_list(v);
      if (!ids) return std::nullopt;
      r.rejected_ids = std::move(*ids);
    }
  }
  return r;
}

ordered_json upload_event(const QueuedEvent& e) {
  const ordered_json full = telemetry_state::event_to_json(e);
  ordered_json o = ordered_json::object();
  o["id"] = e.event_id;
  o["seq"] = e.seq;
  o["event_type"] = e.kind;
  o["event_name"] = e.name;
  o["timestamp_unix_ms"] = e.timestamp_unix_ms;
  o["details"] = full["details"];
  o["analytics_id"] = e.anonymous_id;
  return o;
}

// One request carries a single app version and platform, so events with others are skipped and
// wait for a later batch. Only the first kBatchLimit entries are looked at; matches further back
// are not sought even if the batch is short.
std::vector<QueuedEvent> matching(const std::vector<QueuedEvent>& queue, const QueuedEvent& first) {
  std::vector<QueuedEvent> out;
  const std::size_t n = std::min(queue.size(), kBatchLimit);
  for (std::size_t i = 0; i < n; ++i)
    if (queue[i].app_version == first.app_version && queue[i].platform == first.platform) out.push_back(queue[i]);
  return out;
}

void remove_acknowledged(std::vector<QueuedEvent>& queue, std::uint64_t& flushed,
                         const std::vector<QueuedEvent>& acked) {
  if (acked.empty()) return;
  std::set<std::string> ids;
  for (const auto& e : acked) {
    flushed = std::max(flushed, e.seq);
    ids.insert(e.event_id);
  }
  std::erase_if(queue, [&](const QueuedEvent& e) { return ids.count(e.event_id) > 0; });
}

}  // namespace

TelemetryDeliveryStatus delivery_status() {
  std::lock_guard<std::mutex> guard(status_lock());
  return status_record();
}

void record_telemetry_delivery(std::string status, std::optional<std::uint16_t> http_status,
                               std::uint64_t acknowledged, std::uint64_t rejected) {
  std::lock_guard<std::mutex> guard(status_lock());
  auto& s = status_record();
  s.status = std::move(status);
  s.attempted_at_unix_ms = telemetry_state::now_unix_ms();
  s.http_status = http_status;
  s.acknowledged = acknowledged;
  s.rejected = rejected;
}

json delivery_json(const TelemetryDeliveryStatus& s) {
  json o = json::object();
  o["acknowledged"] = s.acknowledged;
  o["attempted_at_unix_ms"] = s.attempted_at_unix_ms;
  o["http_status"] = s.http_status ? json(*s.http_status) : json(nullptr);
  o["rejected"] = s.rejected;
  o["status"] = s.status;
  return o;
}

void reset_for_tests() {
  {
    std::lock_guard<std::mutex> guard(status_lock());
    status_record() = TelemetryDeliveryStatus{};
  }
  g_server_disabled.store(false);
}

bool prune_expired_events(TelemetryState& state, std::uint64_t now_ms) {
  const auto expired = [&](const QueuedEvent& e) {
    // An event stamped later than now has age 0; the unsigned subtraction would wrap to a huge age
    // and drop it.
    const std::uint64_t age = e.timestamp_unix_ms > now_ms ? 0 : now_ms - e.timestamp_unix_ms;
    return age >= kAgeLimitMs;
  };
  const std::size_t before = state.events.size() + state.diagnostic_events.size();
  std::erase_if(state.events, expired);
  std::erase_if(state.diagnostic_events, expired);
  return state.events.size() + state.diagnostic_events.size() != before;
}

Batch select_upload_batch(const TelemetryState& state) {
  // Diagnostics choose the version and platform when they are enabled and queued; usage events
  // join only where they match, and fill the room that is left.
  const QueuedEvent* first = nullptr;
  if (state.diagnostics_enabled && !state.diagnostic_events.empty())
    first = &state.diagnostic_events.front();
  else if (state.consent == Consent::Granted && !state.events.empty())
    first = &state.events.front();
  Batch batch;
  if (!first) return batch;
  batch.app_version = first->app_version;
  batch.platform = first->platform;
  if (state.diagnostics_enabled) batch.diagnostic = matching(state.diagnostic_events, *first);
  if (state.consent == Consent::Granted) {
    batch.usage = matching(state.events, *first);
    // Cannot wrap, since matching() returns at most kBatchLimit events.
    const std::size_t room = kBatchLimit - batch.diagnostic.size();
    if (batch.usage.size() > room) batch.usage.resize(room);
  }
  return batch;
}

std::string build_request(const TelemetryState& state, const Batch& batch, const Identity& identity) {
  // Who the user is travels only with an explicit yes to usage statistics;
  // diagnostics are on by default and are no such yes.
  const bool identify = state.consent == Consent::Granted;
  ordered_json events = ordered_json::array();
  for (const auto& e : batch.usage) events.push_back(upload_event(e));
  for (const auto& e : batch.diagnostic) events.push_back(upload_event(e));
  ordered_json o = ordered_json::object();
  o["email"] = identify ? identity.email : std::string();
  o["dj_name"] = identify ? identity.dj_name : std::string();
  o["device_fingerprint"] = identity.device_fingerprint;
  o["app_version"] = batch.app_version;
  o["platform"] = batch.platform;
  o["events_total"] = state.events_total;
  o["diagnostic_events_total"] = state.diagnostic_events_total;
  o["events"] = std::move(events);
  return textfmt::dump_json(o, textfmt::kCompactStyle);
}

void acknowledge_uploaded_events(const std::filesystem::path& app_data_dir, const std::vector<QueuedEvent>& usage,
                                 const std::vector<QueuedEvent>& diagnostic) {
  const auto dir = telemetry_state::telemetry_data_dir(app_data_dir);
  const auto key = telemetry_state::load_device_key(app_data_dir);
  const auto path = dir / telemetry_state::kStateFileName;
  std::lock_guard<std::mutex> guard(telemetry_state::telemetry_state_lock());
  // The file is read again because events may have been queued during the request; saving the
  // state loaded before it would lose them. Removal goes by event id, so it holds even if
  // positions have changed.
  TelemetryState s = telemetry_state::read_telemetry_file(path, key);
  remove_acknowledged(s.events, s.flushed_seq, usage);
  remove_acknowledged(s.diagnostic_events, s.diagnostic_flushed_seq, diagnostic);
  telemetry_state::write_telemetry_file(path, key, s);
}

// Returns nullopt on success, when there was nothing to do, and also for network and HTTP errors,
// which show only in the delivery status. Text comes back for failures with the stored state, for
// a client error and for a receipt that is unreadable or not ok.
std::optional<std::string> flush_telemetry(const std::filesystem::path& app_data_dir, const Identity& identity,
                                           const service_http::Endpoint& endpoint) {
  if (g_server_disabled.load()) return std::nullopt;
  UploadGuard guard;
  if (!guard.held()) return std::nullopt;
  TelemetryState state;
  try {
    std::lock_guard<std::mutex> lock(telemetry_state::telemetry_state_lock());
    state = telemetry_state::load_telemetry_state(app_data_dir);
    // Rewritten when events expired, and while a withdrawal the disk did
    // not keep is held: each pass tries to keep it again. Nothing is sent
    // while the record cannot be written.
    if (prune_expired_events(state, telemetry_state::now_unix_ms()) ||
        telemetry_state::withdrawal_unwritten(app_data_dir))
      telemetry_state::save_telemetry_state(app_data_dir, state);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  Batch batch = select_upload_batch(state);
  if (batch.usage.empty() && batch.diagnostic.empty()) return std::nullopt;
  const std::string body = build_request(state, batch, identity);

  std::optional<service_http::Answer> answer;
  try {
    answer = service_http::post_json(endpoint, kPath, body, kRequestTimeout);
  } catch (const service_http::ClientError& e) {
    return "http client: " + std::string(e.what());
  }
  if (!answer) {
    record_telemetry_delivery("network_error", std::nullopt, 0, 0);
    return std::nullopt;
  }
  const auto status = static_cast<std::uint16_t>(answer->status);
  if (answer->status < 200 || answer->status > 299) {
    record_telemetry_delivery("http_error", status, 0, 0);
    return std::nullopt;
  }
  const auto receipt = parse_receipt(answer->body);
  if (!receipt) {
    record_telemetry_delivery("invalid_receipt", status, 0, 0);
    return std::string("telemetry_invalid_receipt");
  }
  if (!receipt->ok && !receipt->telemetry_disabled) {
    record_telemetry_delivery("missing_receipt", status, 0, 0);
    return std::string("telemetry_missing_receipt");
  }
  if (receipt->telemetry_disabled) {
    record_telemetry_delivery("server_disabled", status, 0, 0);
    g_server_disabled.store(true);
    return std::nullopt;
  }
  std::vector<QueuedEvent> acked_usage = std::move(batch.usage);
  std::vector<QueuedEvent> acked_diag = std::move(batch.diagnostic);
  // Rejected events are dropped along with accepted ones, since they would otherwise be sent again
  // on later passes. If a, b and c were sent, a accepted and b rejected, then a and b leave the
  // queue and c stays; the status shows 2 acknowledged and 1 rejected.
  if (receipt->accepted_ids) {
    std::set<std::string> ids(receipt->accepted_ids->begin(), receipt->accepted_ids->end());
    ids.insert(receipt->rejected_ids.begin(), receipt->rejected_ids.end());
    const auto not_acked = [&](const QueuedEvent& e) { return ids.count(e.event_id) == 0; };
    std::erase_if(acked_usage, not_acked);
    std::erase_if(acked_diag, not_acked);
  }
  try {
    acknowledge_uploaded_events(app_data_dir, acked_usage, acked_diag);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  record_telemetry_delivery("delivered", status, acked_usage.size() + acked_diag.size(),
                            receipt->rejected_ids.size());
  return std::nullopt;
}

// The thread starts in the body, when every member it uses has been constructed. flush_ must not
// throw, because an exception leaving a thread function ends the process.
TelemetryTask::TelemetryTask(Flush flush, Wait wait) : flush_(std::move(flush)), wait_(std::move(wait)) {
  thread_ = std::thread([this] {
    sleep(kFirstFlushDelay);
    while (!stop_.load()) {
      flush_();
      sleep(kFlushInterval);
    }
  });
}

TelemetryTask::~TelemetryTask() { stop(); }

void TelemetryTask::stop() {
  {
    // stop_ is set under the mutex so that the sleeper cannot check it, miss the notification and
    // then wait out the full interval. The join lets a running flush finish, and the joinable()
    // check allows a second call, such as the one from the destructor.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_.store(true);
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TelemetryTask::sleep(std::chrono::milliseconds d) {
  if (wait_) {
    // The injected wait receives stop_ and must watch it itself; cv_ is not used on this path, so
    // stop() blocks until the wait returns.
    wait_(d, stop_);
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate ends the wait at once when stop_ is already set, and ignores spurious wake-ups.
  cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

}  // namespace telemetry
