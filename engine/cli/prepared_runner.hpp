// Phase B of a prepared analysis on the engine side: the consent applied to
// the prepared manifest, the remaining tracks turned into work items, and
// the items run (on track threads for the categorical engine and for a lone
// item, else in a pool of worker processes), every track reported as one
// "progress" or "error" event and the run closed by "done".
//
// Every running item sends heartbeats, has a deadline and is watched for
// cancellation, whatever the engine: a track thread past its deadline is
// told to stop and given up (it is never stopped from outside), a worker
// process past its deadline or one that dies is ended with its whole
// process group; either way the track gets its "error" line and the run
// goes on. Three time-outs in a row, or given-up threads holding every slot
// for the grace period, stop the run with AnalysisTracksTimeout.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/analyze.hpp"
#include "cli/prepared_heartbeats.hpp"

namespace prepared_runner {

using CancelledFn = std::function<bool()>;
using ProgressFn = std::function<void(const Json&)>;

// The messages of a track's error line: one left without a value, one
// dropped for lack of consent; any other failure has the message of its
// reason, as the track analysis gives it.
inline constexpr std::string_view TRACK_INCOMPLETE_MESSAGE =
    "Análisis incompleto: falta el BPM, la tonalidad o la energía.";
inline constexpr std::string_view CONSENT_DISCARD_MESSAGE =
    "Descartado: faltaba un dato de la fuente elegida y no se analizó con Zelto.";
inline constexpr std::string_view TRACK_TIMEOUT = "track_timeout";
inline constexpr std::string_view CONSENT_DISCARD = "consent_discard";
// The reason of a track whose worker process ended without answering.
inline constexpr std::string_view WORKER_LOST = "worker_lost";
// Worker target name of the prepared items (after the hidden worker argument).
inline constexpr std::string_view PREPARED_WORKER_TARGET = "prepared";

// The result of one work item: its index, the finished track record (null
// when it failed) and the failure's code (absent on success).
struct ItemResult {
  long long index = 0;
  Json track = nullptr;
  std::optional<std::string> error;
};

// Phase B of one item with the engine chosen by `engine_options`: the
// categorical engine gets every option with `progress` and `cancelled`, the
// second engine only its identifier, anything else the item alone. Any
// failure but a cancellation becomes the item's error code.
ItemResult _pool_prepared_one(const analyze::PreparedWorkItem& item, const Json& engine_options = nullptr,
                              const ProgressFn& progress = {}, const CancelledFn& cancelled = {});

// How a run reports its tracks (all called on the supervising thread).
using RecordFn = std::function<void(long long index, const Json& track, const std::optional<std::string>& error)>;
using RecordResultFn = std::function<void(const ItemResult& result)>;

// Runs the items on up to `workers` threads that share the process's one
// categorical model (see the module notes for deadlines, given-up threads,
// the stall count and cancellation). Returns when every item was reported.
void _run_track_threads(const std::vector<analyze::PreparedWorkItem>& items, const Json& options, long long total,
                        const EventFn& emit, const RecordFn& record, const RecordResultFn& record_result,
                        const CancelledFn& cancelled, int workers);

// The categorical runner: _run_track_threads with the categorical thread count.
void _run_categorical_tracks(const std::vector<analyze::PreparedWorkItem>& items, const Json& options,
                             long long total, const EventFn& emit, const RecordFn& record,
                             const RecordResultFn& record_result, const CancelledFn& cancelled);

// Runs the items in `workers` worker processes (this program started again
// with the hidden worker argument and PREPARED_WORKER_TARGET), one item per
// task, results in completion order. When worker processes cannot be started
// at all, the items left run on one track thread here.
void _run_worker_pool(const std::vector<analyze::PreparedWorkItem>& items, const Json& options, long long total,
                      const EventFn& emit, const RecordFn& record, const RecordResultFn& record_result,
                      const CancelledFn& cancelled, int workers);

// Where worker processes come from (tests start their own program).
void set_worker_program(std::string program);

// The worker process of prepared items: reads the engine options, then work
// items [index, prepared_track, needed_fields] from standard input, answers
// each with [index, track, error] on the result descriptor. Returns 0 at the
// end of its input.
int prepared_worker_main();

// Phase B of a checked manifest under a checked consent (see the module
// notes). Returns every recorded event in index order with "done" last.
// Throws the contract errors, the cancellation and AnalysisTracksTimeout.
std::vector<Json> _execute_prepared(const Json& manifest, const Json& consent, const EventFn& emit_event = {},
                                    const Json& engine_options = nullptr, const CancelledFn& cancelled = {});
// The same with the manifest taken over: its tracks become the work items
// without being copied.
std::vector<Json> _execute_prepared(Json&& manifest, const Json& consent, const EventFn& emit_event = {},
                                    const Json& engine_options = nullptr, const CancelledFn& cancelled = {});

}  // namespace prepared_runner
