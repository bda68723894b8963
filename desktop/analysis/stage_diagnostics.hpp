// The long phases of an analysis (the preparation with its scan, cache and
// metadata steps, the execution) reported to the diagnostics log as stages:
// one event when a stage starts, one a minute while it runs, one when it
// completes or fails. A failure is logged by its error class, a short word
// from a fixed list (`classify_failure`), never by its text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace stage_diagnostics {

inline constexpr std::chrono::milliseconds kWaitingPeriod{60'000};

// The error class of an error text ("cancelled", "timeout", ...).
std::string classify_failure(std::string_view text);

// A random version-4 identifier (36 characters).
std::string new_operation_id();

// Replaces the waiting period for the length of the process (tests).
void set_waiting_period_for_tests(std::optional<std::chrono::milliseconds> period);

// One running stage: "analysis_stage_started" at construction, a waiting
// heartbeat on a thread of its own, and the final event from `complete` or
// `fail` (a stage dropped without either records a failure "unknown").
class Stage {
 public:
  Stage(std::filesystem::path app_data_dir, std::string operation_id, std::string stage);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  void complete();
  void fail(std::string_view error_text);

 private:
  void finish(const char* event, const std::string* error);
  void record(const char* event, const std::string* error_class) const;

  std::filesystem::path dir_;
  std::string operation_id_, stage_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool finished_ = false;
  std::thread heartbeat_;
};

}  // namespace stage_diagnostics
