/*
 * Serves the page's shell commands from process-wide state: an atomic readiness flag, a patch slot
 * under one mutex and the web storage refusal under another. Native code writes that state through
 * the setters, and the lambdas that `register_shell_commands` enters in the dispatcher read it
 * when a command arrives. A body returns its answer as JSON, null where there is nothing to tell,
 * or throws to make the reply a failure. Window calls and the splash event are best effort, so one
 * that throws does not stop those after it.
 */
#include "shell/shell_commands.hpp"

#include <csignal>
#include <mutex>

#include "analysis/analysis_commands.hpp"
#include "analysis/analysis_control.hpp"
#include "connectors/connector_services.hpp"
#include "engine_process/engine_bindings.hpp"
#include "shell/bridge_status.hpp"
#include "shell/dispatcher.hpp"
#include "shell/playback_cache.hpp"
#include "support/diagnostics_log.hpp"
#include "support/dj_words.hpp"
#include "support/support_commands.hpp"

namespace shell_commands {

using Json = nlohmann::json;
using app_handle::AppHandle;

std::atomic<bool>& app_ready() {
  static std::atomic<bool> ready{false};
  return ready;
}

namespace {

struct PatchState {
  std::mutex mu;
  // True once the slot was looked up or set, so that an empty `active` means "no patch" and not
  // "not asked yet".
  bool read = false;
  std::optional<service_hooks::ActivePatch> active;
  std::string last_result;
};

PatchState& patch_state() {
  // Never destroyed: the program's threads may still reach it once its
  // exit has begun destroying static objects.
  static PatchState& s = *new PatchState;
  return s;
}

// An empty path stands for a data folder that cannot be told, so a cancel request still goes on to
// stop the analysis.
std::filesystem::path data_dir_or_empty(AppHandle& app) {
  try {
    return app.app_data_dir();
  } catch (const std::exception&) {
    return {};
  }
}

// Swallows only what derives from std::exception; anything else thrown still leaves the caller.
template <typename F>
void ignore_failure(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

// Each step has its own guard: a window that cannot be maximized is still focused. Always-on-top
// is on only around the focus call, which raises the window without leaving it pinned above the
// others. The splash is closed even when there is no main window.
void bring_main_forward_and_close_splash(AppHandle& app) {
  if (auto* main = app.window("main")) {
    ignore_failure([&] { main->unminimize(); });
    ignore_failure([&] { main->show(); });
    ignore_failure([&] { main->maximize(); });
    ignore_failure([&] { main->set_always_on_top(true); });
    ignore_failure([&] { main->set_focus(); });
    ignore_failure([&] { main->set_always_on_top(false); });
  }
  if (auto* splash = app.window("splash")) ignore_failure([&] { splash->close(); });
}

// The splash stays until the main window can show its page drawn, so the
// DJ never sees the main window empty; the reply does not wait for that.
Json show_main_window(AppHandle& app) {
  auto* main = app.window("main");
  bool queued = false;
  // `queued` turns true only after `when_page_drawn` has returned, so a missing window or a throw
  // falls through to the direct call below. The callback keeps a reference to `app`, which must
  // outlive it.
  if (main) ignore_failure([&] {
      main->when_page_drawn([&app] { bring_main_forward_and_close_splash(app); });
      queued = true;
    });
  if (!queued) bring_main_forward_and_close_splash(app);
  return nullptr;
}

Json cancel_analysis(AppHandle& app) {
  const Json details = {{"had_child", false}, {"run_id", nullptr}};
  // Recorded before the cancel, so the request is in the log even when the cancel throws.
  diagnostics_log::record_diagnostic_event(data_dir_or_empty(app), "analysis", "analysis_cancel_requested", &details);
  return analysis_control::cancel(SIGTERM);
}

Json get_connector_patch_status(AppHandle& app) {
  PatchState& st = patch_state();
  std::optional<service_hooks::ActivePatch> active;
  std::string last;
  {
    std::lock_guard lock(st.mu);
    // The hook runs under the lock, so simultaneous first calls ask it once; it must not call the
    // setters of this state, whose mutex is not recursive. If it throws, `read` stays false and
    // the next call asks again.
    if (!st.read) {
      const auto hooks = service_hooks::current();
      if (hooks.read_connector_patch_status) st.active = hooks.read_connector_patch_status(app);
      st.read = true;
    }
    active = st.active;
    last = st.last_result;
  }
  Json out = Json::object();
  out["active"] = active ? Json{{"patch_id", active->patch_id}, {"seq", active->seq}} : Json(nullptr);
  out["last_result"] = last.empty() ? std::string("none") : last;
  return out;
}

// A path as text, bytes that are not UTF-8 replaced by U+FFFD.
Json lossy_text(const std::string& bytes) {
  // Dumping with the replace handler and parsing back gives a string that later dumps accept; the
  // raw bytes would make a strict dump throw. The bytes 61 FF come out as "a" followed by U+FFFD.
  return Json::parse(Json(bytes).dump(-1, ' ', false, Json::error_handler_t::replace));
}

// No locator and a locator that throws look the same to the page: an empty string, not a failed
// reply.
Json get_cli_path(AppHandle& app) {
  const auto hooks = service_hooks::current();
  if (!hooks.locate_engine_program) return "";
  try {
    return lossy_text(hooks.locate_engine_program(app).string());
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

void set_active_patch(std::optional<service_hooks::ActivePatch> patch) {
  PatchState& st = patch_state();
  std::lock_guard lock(st.mu);
  st.active = std::move(patch);
  // Counts as read, so a later status request does not overwrite this value with the hook's.
  st.read = true;
}

void set_last_patch_result(const std::string& code) {
  PatchState& st = patch_state();
  std::lock_guard lock(st.mu);
  st.last_result = code;
}

// Puts back the state of a fresh process: the next status request asks the hook again.
void reset_patch_state_for_tests() {
  PatchState& st = patch_state();
  std::lock_guard lock(st.mu);
  st.read = false;
  st.active.reset();
  st.last_result.clear();
}

namespace {

std::mutex g_storage_mu;
std::optional<std::string> g_storage_refusal;

}  // namespace

void set_web_storage_refusal(std::optional<std::string> code) {
  std::lock_guard lock(g_storage_mu);
  g_storage_refusal = std::move(code);
}

std::string web_storage_refusal(const private_files::Failure& failure, const std::filesystem::path& dir) {
  // `Problem::none` here means that the folder rule refused nothing and the system's error is the
  // cause, so only that case is put into words.
  if (failure.problem != private_files::Problem::none) return private_files::folder_code(failure, dir);
  const dj_words::Unkept unkept = dj_words::diagnose(dir, failure.error);
  std::string text = "No se pueden guardar tus ajustes ni tus correcciones en este equipo (" +
                     dj_words::place_and_cause(unkept) +
                     "): solo duran mientras Zelto Key siga abierto, y se guardarán de nuevo cuando vuelvas a abrirlo "
                     "una vez resuelto.";
  // The remedy brings its own leading space, so the sentence has no trailing blank when there is
  // none.
  if (const std::string remedy = dj_words::remedy(unkept); !remedy.empty()) text += " " + remedy;
  return text;
}

void register_shell_commands() {
  engine_bindings::register_engine_services();
  support_commands::register_support_commands();
  auto& b = dispatcher::bindings();
  b.set("signal_app_ready", [](AppHandle& app, const Json&) -> Json {
    // Set before the window and the splash are told, so whoever reacts to "app-ready" by asking
    // `is_app_ready` gets true.
    app_ready().exchange(true);
    if (auto* main = app.window("main")) ignore_failure([&] { main->page_ready(); });
    ignore_failure([&] { app.emit_to("splash", "app-ready", nullptr); });
    return nullptr;
  });
  b.set("is_app_ready", [](AppHandle&, const Json&) -> Json { return app_ready().load(); });
  b.set("show_main_window", [](AppHandle& app, const Json&) { return show_main_window(app); });
  b.set("get_cli_path", [](AppHandle& app, const Json&) { return get_cli_path(app); });
  b.set("cancel_analysis", [](AppHandle& app, const Json&) { return cancel_analysis(app); });
  b.set("discard_prepared_analysis", [](AppHandle&, const Json& a) -> Json {
    // A missing `sessionId`, or one that is not a string, throws here before the prepared session
    // is touched.
    return analysis_control::discard_prepared_session(a.at("sessionId").get<std::string>());
  });
  b.set("get_connector_patch_status", [](AppHandle& app, const Json&) { return get_connector_patch_status(app); });
  b.set("get_distribution_channel", [](AppHandle&, const Json&) -> Json { return std::string(kDistributionChannel); });
  b.set("find_web_install", [](AppHandle&, const Json&) -> Json { return nullptr; });
  b.set("get_web_storage_status", [](AppHandle&, const Json&) -> Json {
    std::lock_guard lock(g_storage_mu);
    return g_storage_refusal ? Json(*g_storage_refusal) : Json(nullptr);
  });
  b.set("get_ai_bridge_status", [](AppHandle&, const Json&) -> Json {
    const auto status = bridge_status::current();
    // Only a failed start gives a message; any other state answers null.
    return status.kind == bridge_status::Status::Failed ? Json(status.message) : Json(nullptr);
  });
  b.set("remove_web_install", [](AppHandle&, const Json&) -> Json { throw errors::Error("not_store_channel"); });
  b.set("prepare_audio_asset", [](AppHandle& app, const Json& a) -> Json {
    std::filesystem::path local;
    // Only the folder lookup is caught here, which gives its failure a code of its own; what
    // `prepare_audio_asset` throws passes on unchanged.
    try {
      local = app.app_local_data_dir();
    } catch (const std::exception& e) {
      throw playback_cache::AssetError("app_local_data_dir", e.what());
    }
    const auto path = playback_cache::prepare_audio_asset(a.at("audioPath").get<std::string>(), local);
    return lossy_text(path.string());
  });
  connector_services::register_connector_services();
  analysis_commands::register_analysis_services();
}

}  // namespace shell_commands
