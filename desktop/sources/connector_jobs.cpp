/*
 * Runs one engine job per command for the DJ programs and returns the records it printed as JSON
 * text. Brand names are made canonical first, the request goes into a file, and a closure around
 * run_job is handed to run_with_patch_fallback, which may call it twice, with and without the
 * patch folder. Job failures travel as codes inside Outcome, so the fallback can weigh two
 * results; reply_of then throws the code or builds the list. The request file must outlive both
 * runs.
 */
#include "sources/connector_jobs.hpp"

#include "analysis/analysis_hooks.hpp"
#include "analysis/audio_inventory.hpp"
#include "analysis/engine_link.hpp"
#include "analysis/prepare_request.hpp"
#include "core/json_input.hpp"
#include "engine_process/engine_jobs.hpp"

namespace connector_jobs {

using Json = nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& code) { throw errors::Error(code); }

// Keeps order and duplicates, because the size of the result is also the number of records the
// engine must answer with. An empty list throws.
std::vector<std::string> canonical_brands(const std::vector<std::string>& brands) {
  std::vector<std::string> out;
  for (const auto& b : brands) {
    const std::string c = prepare_request::parse_source_brand(b, "");
    if (c != "rekordbox" && c != "serato" && c != "virtualdj" && c != "djay") fail("prepared_contract_invalid");
    out.push_back(c);
  }
  if (out.empty()) fail("prepared_contract_invalid");
  return out;
}

// One engine run of `subcommand` on the request file; keeps the lines of
// `event` (their `member`, or the whole line when `member` is empty).
Outcome run_job(app_handle::AppHandle& app, const std::optional<std::filesystem::path>& patch_dir,
                const std::filesystem::path& request, const char* subcommand, const char* event, const char* member,
                std::size_t expected, const char* failed_code) {
  engine_link::EngineCommand cmd;
  try {
    cmd = engine_link::engine_command(app, patch_dir);
  } catch (const engine_link::LocateError& e) {
    // A failed lookup is an outcome like any other, so a patched run that ends here is still
    // repeated without the patch.
    return std::string(e.what());
  }
  cmd.argv.insert(cmd.argv.end(), {subcommand, "--request-file", request.string()});
  subprocess::Result r;
  try {
    r = engine_link::run_captured(cmd, std::nullopt);
  } catch (const std::exception&) {
    return std::string("spawn_failed");
  }
  // The exit code decides before the output is read: records printed ahead of a failure are
  // dropped.
  if (r.exit_code != 0) return std::string(failed_code);
  auto values = read_engine_json_lines(engine_link::lossy_utf8(r.out));
  if (!values) return std::string("prepared_contract_invalid");
  std::vector<Json> kept;
  for (const Json& v : *values) {
    if (!v.is_object() || !v.contains("event") || v["event"] != event) continue;
    if (*member) {
      // A line without the member is left out and so counts as missing in the size check below.
      if (!v.contains(member)) continue;
      kept.push_back(v[member]);
    } else {
      kept.push_back(v);
    }
  }
  // One record per requested brand: two records for three brands fail the whole job instead of
  // giving a partial list.
  if (kept.size() != expected) return std::string("prepared_contract_invalid");
  return kept;
}

std::string reply_of(const Outcome& o) {
  if (const auto* code = std::get_if<std::string>(&o)) fail(*code);
  Json list = Json::array();
  for (const Json& r : std::get<std::vector<Json>>(o)) list.push_back(r);
  return prepare_request::compact_sorted(list);
}

}  // namespace

// A final newline adds no line: after "{}\n" start is 3, the text size, and the loop ends. Empty
// text gives an empty list, not a failure.
std::optional<std::vector<Json>> read_engine_json_lines(std::string_view text) {
  std::vector<Json> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      out.push_back(json_input::parse_with_bytes(line));
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Without this stop, npos + 1 would wrap to 0 and the text would be read again from its
    // beginning.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Gives one flag per record in the same order. A record that is not an object keeps the defaults
// and so does not count as broken.
std::vector<BrandFlag> brand_error_flags(const std::vector<Json>& records) {
  std::vector<BrandFlag> out;
  for (const Json& r : records) {
    BrandFlag f;
    if (r.is_object()) {
      if (r.contains("brand") && r["brand"].is_string()) f.brand = r["brand"].get<std::string>();
      f.error = r.contains("state") && r["state"] == "error";
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Narrows a code to a fixed set of reasons: "spawn_failed" stays as it is, while
// "dj_playlists_failed" or a lookup error's text becomes "probe_failed".
std::string patch_failure_reason(const std::string& code) {
  for (const char* c : {"spawn_failed", "prepare_failed", "analysis_failed", "connector_error", "connector_status_failed",
                        "prepared_contract_invalid"})
    if (code == c) return code;
  return "probe_failed";
}

Outcome run_with_patch_fallback(app_handle::AppHandle& app, const Job& job) {
  const auto patch = analysis_hooks::active_patch(app);
  if (!patch) return job(std::nullopt);
  Outcome patched = job(patch->folder);
  if (const auto* code = std::get_if<std::string>(&patched)) {
    Outcome plain = job(std::nullopt);
    // The patch is blamed only if the plain run succeeds. When both fail, the plain run's code is
    // returned and the patch stays unmarked.
    if (std::holds_alternative<std::vector<Json>>(plain))
      analysis_hooks::mark_patch_bad(app, *patch, patch_failure_reason(*code));
    return plain;
  }
  std::vector<std::string> broken;
  for (const auto& f : brand_error_flags(std::get<std::vector<Json>>(patched)))
    if (f.error) broken.push_back(f.brand);
  if (broken.empty()) return patched;
  Outcome plain = job(std::nullopt);
  // A failed plain run proves nothing against the patch, so the patched records are kept, errors
  // included.
  if (std::holds_alternative<std::string>(plain)) return patched;
  // One brand that recovers is enough. If serato and djay are broken with the patch and only djay
  // reads fine without it, the patch is marked and the whole plain result is returned; the two
  // results are not merged.
  for (const auto& f : brand_error_flags(std::get<std::vector<Json>>(plain))) {
    if (f.error) continue;
    for (const auto& b : broken)
      if (b == f.brand) {
        analysis_hooks::mark_patch_bad(app, *patch, "connector_error");
        return plain;
      }
  }
  return patched;
}

std::string probe_dj_connectors(app_handle::AppHandle& app, const Json& a) {
  const auto brands = canonical_brands(a.at("brands").get<std::vector<std::string>>());
  Json files = Json::array();
  // "paths" and "recursive" count only together with "folder"; without it the request carries an
  // empty file list.
  if (a.contains("folder")) {
    std::optional<std::vector<std::string>> paths;
    if (a.contains("paths")) paths = a["paths"].get<std::vector<std::string>>();
    try {
      auto inv = audio_inventory::collect_audio_inventory(a["folder"].get<std::string>(),
                                                          a.contains("recursive") && a["recursive"].get<bool>(), paths);
      for (const auto& f : inv.files) files.push_back(f.path);
    } catch (const audio_inventory::InventoryError& e) {
      fail(e.what());
    }
  }
  const Json request = {{"brands", brands}, {"file_paths", files}, {"schema", "zelto.connector-status-request@1"}};
  // Declared outside the try so that the file lives on through both engine runs, while only its
  // creation maps to the write error.
  std::optional<engine_jobs::RequestFile> file;
  try {
    file.emplace("zelto_connector_status", prepare_request::compact_sorted(request));
  } catch (const std::exception&) {
    fail("connector_status_write_failed");
  }
  Outcome o = run_with_patch_fallback(app, [&](const std::optional<std::filesystem::path>& patch) {
    return run_job(app, patch, file->path(), "connector-status", "connector_status", "status", brands.size(),
                   "connector_status_failed");
  });
  // Dropped before reply_of, which may throw.
  file.reset();
  return reply_of(o);
}

std::string run_list_dj_playlists(app_handle::AppHandle& app, const std::vector<std::string>& raw) {
  const auto brands = canonical_brands(raw);
  // Compares canonical names, so "virtualDj" and "virtualdj" clash here, although the status probe
  // accepts the pair.
  for (std::size_t i = 0; i < brands.size(); ++i)
    for (std::size_t j = i + 1; j < brands.size(); ++j)
      if (brands[i] == brands[j]) fail("prepared_contract_invalid");
  try {
    const Json request = {{"brands", brands}, {"schema", "zelto.dj-playlists-request@1"}};
    std::optional<engine_jobs::RequestFile> file;
    try {
      file.emplace("zelto_dj_playlists", prepare_request::compact_sorted(request));
    } catch (const std::exception&) {
      fail("dj_playlists_write_failed");
    }
    Outcome o = run_with_patch_fallback(app, [&](const std::optional<std::filesystem::path>& patch) {
      return run_job(app, patch, file->path(), "dj-playlists", "dj_playlists", "", brands.size(), "dj_playlists_failed");
    });
    file.reset();
    return reply_of(o);
  } catch (const errors::Error&) {
    // Codes thrown by fail must pass unchanged; the handler below would turn them into
    // "dj_playlists_failed".
    throw;
  } catch (const std::exception&) {
    fail("dj_playlists_failed");
  }
}

}  // namespace connector_jobs
