/*
 * Gathers facts about the machine and the program into one JSON object and shrinks it toward a
 * byte limit. The machine probes run side by side on their own threads, while jobs, consents and
 * cache size are read on the calling thread. Probe output is loosely typed JSON text, so it passes
 * through lenient readers that turn unusable values into null instead of failing the report. The
 * size limit comes last because it measures the finished object.
 */
#include "support/system_report.hpp"

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "engine_process/engine_location.hpp"
#include "shell/app_paths.hpp"
#include "core/textfmt.hpp"
#include "support/consent.hpp"
#include "support/machine_facts.hpp"
#include "support/privacy.hpp"
#include "support/recent_jobs.hpp"
#include "support/scrub.hpp"
#include "support/telemetry_state.hpp"
#include "support/unitext.hpp"

namespace system_report {
namespace {

using nlohmann::json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The result points into obj and lasts only as long as it does. A value that is no object gives
// nullptr like a missing key, so null facts or an adapter entry such as 3 need no check by the
// caller.
const json* lookup(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Null means unknown and stays distinct from a real 0. The division drops the remainder:
// 4293918719 / 1048576 gives 4094, though the quotient is almost 4095.
json count_or_null(std::optional<std::uint64_t> v, std::uint64_t divisor = 1) {
  return v ? json(*v / divisor) : json(nullptr);
}

// Runs a probe on its own thread; a probe that fails counts as nothing.
template <typename T>
std::future<std::optional<T>> start_probe(std::function<std::optional<T>()> probe) {
  // The async policy is forced because a deferred task would run only inside get(), and the probes
  // would then follow one another. Exceptions stop here, since get() would otherwise rethrow them
  // in the collector.
  return std::async(std::launch::async, [probe = std::move(probe)]() -> std::optional<T> {
    try {
      return probe ? probe() : std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  });
}

json analysis_cache_mb(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return nullptr;
  std::uint64_t total = 0;
  for (const char* name : {"analysis_cache.db", "analysis_cache.db-wal", "analysis_cache.db-shm"}) {
    std::error_code ec;
    // The error_code form does not throw for a missing file, but its result is then the largest
    // value, so it is added only when ec is clear. If none of the files exists the answer is 0.0,
    // not null.
    const auto size = std::filesystem::file_size(*dir / name, ec);
    if (!ec) total += size;
  }
  // Rounded to a tenth: 10485760 + 524288 bytes are 10.5 MB, scaled to 105, rounded and scaled
  // back.
  const double mb = std::round(static_cast<double>(total) / 1'048'576.0 * 10.0) / 10.0;
  if (!std::isfinite(mb)) return nullptr;
  return mb;
}

json recent_job_json(recent_jobs::RecentJob job) {
  job.error_detail = job.error_detail ? scrub::scrub_report_text(*job.error_detail) : std::nullopt;
  return json(recent_jobs::job_to_json(job));  // objects of the report are sorted maps
}

}  // namespace

Sources default_sources() {
  Sources s;
  s.locate_engine = []() -> std::optional<std::filesystem::path> {
    engine_location::Inputs in;
    in.own_executable = [] { return app_paths::own_executable(); };
    in.resource_dir = [] { return app_paths::resource_dir(); };
    in.development_engine = engine_location::development_engine();
    try {
      return engine_location::locate_engine_program(in);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  s.connector_patch_seq = []() -> std::optional<std::uint64_t> { return std::nullopt; };
  s.machine_facts = [] { return machine_facts::probe_machine_facts(); };
  s.gpus = [] { return machine_facts::probe_gpus(); };
  s.free_disk_bytes = [](const std::optional<std::filesystem::path>& dir) {
    return machine_facts::probe_free_disk_bytes(dir);
  };
  s.now_ms = [] { return recent_jobs::now_unix_ms(); };
  return s;
}

std::optional<std::uint64_t> json_value_as_u64(const json* v) {
  if (!v) return std::nullopt;
  // Unsigned comes first because is_number_integer() is also true for unsigned values, and reading
  // one above the int64 range as signed would make it negative.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isnan(d) || d < 0) return std::nullopt;
    // The constant is 2^64, the first double too large for the result. Casting such a value is
    // undefined, so 1e30 and infinity saturate here.
    if (d >= 18446744073709551616.0) return kU64Max;
    return static_cast<std::uint64_t>(d);
  }
  if (v->is_string()) {
    std::string_view s = textfmt::strip(v->get_ref<const std::string&>());
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests n * 10 + d for overflow without computing it. With n = 1844674407370955161, a final
      // 5 gives exactly the maximum and passes, while a final 6 lowers the bound to
      // 1844674407370955160 and is refused.
      if (n > (kU64Max - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    return n;
  }
  return std::nullopt;
}

json report_text_value(const json* v) {
  if (!v || !v->is_string()) return nullptr;
  const std::u32string trimmed(unitext::trim(unitext::decode(v->get_ref<const std::string&>())));
  if (trimmed.empty()) return nullptr;
  // Redaction sees the whole text before the cut, since cutting first could leave half an address
  // that no longer looks like one. The length counts code points, so the cut cannot split a UTF-8
  // sequence.
  std::u32string red = unitext::decode(privacy::redact_text(unitext::encode(trimmed)));
  if (red.size() > kReportTextChars) red.resize(kReportTextChars);
  return unitext::encode(red);
}

std::size_t report_json_length(const json& value) { return textfmt::dump_json(value, textfmt::kCompactStyle).size(); }

// Each stage runs only if the report is still too long after the one before, and the type checks
// let it take partial reports. Sections such as os and cpu are not trimmed, so a report can stay
// over the limit. Three jobs of 7000 characters are too long; dropping the last leaves about
// 14000, and the loop stops.
void apply_size_limit(json& report) {
  auto too_long = [&] { return report_json_length(report) > kReportLimitBytes; };
  while (too_long() && report.contains("recent") && report["recent"].is_array() && !report["recent"].empty())
    report["recent"].erase(report["recent"].size() - 1);
  if (too_long()) {
    if (report.contains("gpus") && report["gpus"].is_array() && report["gpus"].size() >= 2) {
      json keep = json::array({report["gpus"][0], report["gpus"][1]});
      report["gpus"] = std::move(keep);
    }
    if (report.contains("runtime") && report["runtime"].is_object()) report["runtime"]["dj_programs"] = json::array();
  }
  if (too_long()) {
    json runtime = json::object();
    if (report.contains("runtime") && report["runtime"].is_object() && report["runtime"].contains("install"))
      runtime["install"] = report["runtime"]["install"];
    report["runtime"] = std::move(runtime);
    report["gpus"] = json::array();
  }
}

json collect_system_report(const std::filesystem::path& app_data_dir, const Sources& sources) {
  // An empty path becomes nullopt, because joining file names to it would measure files in the
  // working directory.
  const std::optional<std::filesystem::path> data_dir =
      app_data_dir.empty() ? std::nullopt : std::optional<std::filesystem::path>(app_data_dir);

  // All probes start before the first get(), so the wait is that of the slowest, not their sum.
  // The lambda holds sources and data_dir by reference, which works because a future from
  // std::async waits for its task when destroyed, and that happens before either goes away.
  auto disk_probe = start_probe<std::uint64_t>([&] { return sources.free_disk_bytes ? sources.free_disk_bytes(data_dir) : std::nullopt; });
  auto facts_probe = start_probe<std::string>(sources.machine_facts);
  auto gpu_probe = start_probe<std::string>(sources.gpus);
  const auto facts_text = facts_probe.get();
  const auto gpus_text = gpu_probe.get();
  const auto free_bytes = disk_probe.get();

  std::vector<recent_jobs::RecentJob> jobs;
  std::map<std::string, recent_jobs::ConnectorSeen> connectors;
  {
    recent_jobs::LockedState state(app_data_dir);
    jobs = state->recent;
    connectors = state->connectors;
  }
  json recent = json::array();
  for (std::size_t i = 0; i < jobs.size() && i < recent_jobs::kMaxJobs; ++i) recent.push_back(recent_job_json(jobs[i]));

  json runtime = json::object();
  runtime["analyzer_version"] = "v8";
  // Stays null when no engine was located; false means that a path was found but nothing could be
  // seen there.
  runtime["sidecar_found"] = nullptr;
  if (sources.locate_engine)
    if (const auto engine = sources.locate_engine()) {
      std::error_code ec;
      runtime["sidecar_found"] = std::filesystem::exists(*engine, ec);
    }
  runtime["connector_patch"] = nullptr;
  if (sources.connector_patch_seq)
    if (const auto seq = sources.connector_patch_seq()) runtime["connector_patch"] = json{{"seq", *seq}};
  json dj_programs = json::array();
  for (const auto& [brand, seen] : connectors)
    dj_programs.push_back(json{{"brand", brand},
                               {"code", seen.code ? json(*seen.code) : json(nullptr)},
                               {"state", seen.state},
                               {"version", seen.version ? json(*seen.version) : json(nullptr)}});
  runtime["dj_programs"] = std::move(dj_programs);
  runtime["analysis_cache_mb"] = analysis_cache_mb(data_dir);
  runtime["install"] = json{{"channel", "direct"}};

  json settings = json::object();
  // Each consent is read in its own try, so a failed read nulls that setting alone.
  try {
    settings["error_reports"] = consent::diagnostics_consent_value(app_data_dir);
  } catch (const std::exception&) {
    settings["error_reports"] = nullptr;
  }
  try {
    const auto v = consent::telemetry_consent_value(app_data_dir);
    settings["help_improve"] = v ? json(*v) : json(nullptr);
  } catch (const std::exception&) {
    settings["help_improve"] = nullptr;
  }

  json facts = nullptr;
  // With exceptions off, malformed text gives a discarded value, which the next line turns into
  // null so that the lookups find nothing.
  if (facts_text) facts = json::parse(*facts_text, nullptr, false);
  if (facts.is_discarded()) facts = nullptr;
  const unsigned online = std::thread::hardware_concurrency();

  json adapters = json::array();
  if (gpus_text) {
    const json parsed = json::parse(*gpus_text, nullptr, false);
    if (parsed.is_array())
      adapters = parsed;
    else if (parsed.is_object())
      adapters.push_back(parsed);
  }
  json gpus = json::array();
  for (const auto& a : adapters) {
    json g = json::object();
    g["name"] = report_text_value(lookup(a, "name"));
    g["driver"] = report_text_value(lookup(a, "driver"));
    const auto vram = json_value_as_u64(lookup(a, "vram_bytes"));
    const auto ram = json_value_as_u64(lookup(a, "adapter_ram"));
    std::optional<std::uint64_t> bytes;
    // A zero vram_bytes counts as unknown and falls through to adapter_ram, which is taken only
    // from 1 to kMaxAdapterRam.
    if (vram && *vram != 0)
      bytes = vram;
    else if (ram && *ram >= 1 && *ram <= kMaxAdapterRam)
      bytes = ram;
    g["vram_mb"] = count_or_null(bytes, 1'048'576);
    gpus.push_back(std::move(g));
  }

  json os = json::object();
  os["name"] = report_text_value(lookup(facts, "os_name"));
  if (os["name"].is_null()) os["name"] = "macos";
  os["version"] = report_text_value(lookup(facts, "os_version"));
  os["build"] = report_text_value(lookup(facts, "os_build"));
  os["arch"] = std::string(kArch);
  json cpu = json::object();
  cpu["model"] = report_text_value(lookup(facts, "cpu"));
  cpu["cores"] = count_or_null(json_value_as_u64(lookup(facts, "cores")));
  auto threads = json_value_as_u64(lookup(facts, "threads"));
  // hardware_concurrency() may return 0 when the count is unknown; threads then stays null.
  if (!threads && online > 0) threads = online;
  cpu["threads"] = count_or_null(threads);
  json memory = json::object();
  memory["total_mb"] = count_or_null(json_value_as_u64(lookup(facts, "total_kb")), 1024);
  memory["available_mb"] = count_or_null(json_value_as_u64(lookup(facts, "free_kb")), 1024);
  json disk = json::object();
  disk["app_free_mb"] = count_or_null(free_bytes, 1'048'576);
  disk["output_free_mb"] = nullptr;

  const std::uint64_t now = sources.now_ms ? sources.now_ms() : recent_jobs::now_unix_ms();
  json report = json::object();
  report["v"] = 1;
  report["app"] = "zelto-key";
  report["app_version"] = std::string(telemetry_state::kAppVersion);
  report["generated_at"] = now / 1000;
  report["os"] = std::move(os);
  report["cpu"] = std::move(cpu);
  report["memory"] = std::move(memory);
  report["gpus"] = std::move(gpus);
  report["disk"] = std::move(disk);
  report["runtime"] = std::move(runtime);
  report["settings"] = std::move(settings);
  report["recent"] = std::move(recent);
  apply_size_limit(report);
  return report;
}

json collect_system_report(const std::filesystem::path& app_data_dir) {
  return collect_system_report(app_data_dir, default_sources());
}

}  // namespace system_report
