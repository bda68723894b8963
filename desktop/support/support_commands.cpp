#include "support/support_commands.hpp"

#include "core/json_input.hpp"
#include "core/textfmt.hpp"
#include "shell/dispatcher.hpp"
#include "shell/service_hooks.hpp"
#include "support/consent.hpp"
#include "support/diagnostics_export.hpp"
#include "support/diagnostics_log.hpp"
#include "support/feedback.hpp"
#include "support/recent_jobs.hpp"
#include "support/telemetry.hpp"

namespace support_commands {

using Json = nlohmann::json;
using app_handle::AppHandle;

namespace {

// The application data folder; empty when the shell cannot name it, which
// every support function reports or tolerates in its own way.
std::filesystem::path data_dir(AppHandle& app) {
  try {
    return app.app_data_dir();
  } catch (const std::exception&) {
    return {};
  }
}

// The dispatcher's reply type; the page reads the values by key.
Json plain(const nlohmann::ordered_json& v) { return json_input::parse_with_bytes(textfmt::dump_json(v, textfmt::kCompactStyle)); }

std::optional<std::string> optional_text(const Json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  return args.at(key).get<std::string>();
}

// This build holds no account, so the e-mail address and the DJ name go out
// empty; neither does it form a device fingerprint.
feedback::Context feedback_context() { return feedback::Context{}; }

}  // namespace

void register_support_commands() {
  auto& b = dispatcher::bindings();
  b.set("get_telemetry_consent", [](AppHandle& app, const Json&) { return consent::get_telemetry_consent(data_dir(app)); });
  b.set("set_telemetry_consent", [](AppHandle& app, const Json& a) {
    return consent::set_telemetry_consent(data_dir(app), a.at("enabled").get<bool>());
  });
  b.set("get_diagnostics_consent",
        [](AppHandle& app, const Json&) { return consent::get_diagnostics_consent(data_dir(app)); });
  b.set("set_diagnostics_consent", [](AppHandle& app, const Json& a) {
    return consent::set_diagnostics_consent(data_dir(app), a.at("enabled").get<bool>());
  });
  b.set("write_diagnostic_event", [](AppHandle& app, const Json& a) -> Json {
    const Json* details = a.contains("details") ? &a.at("details") : nullptr;
    if (auto err = diagnostics_log::write_diagnostic_event(data_dir(app), a.at("category").get<std::string>(),
                                                           a.at("event").get<std::string>(), details))
      throw std::runtime_error(*err);
    return nullptr;
  });
  b.set("get_diagnostics_info",
        [](AppHandle& app, const Json&) { return plain(diagnostics_export::get_diagnostics_info(data_dir(app))); });
  b.set("export_diagnostics", [](AppHandle& app, const Json& a) {
    return plain(diagnostics_export::export_diagnostics(data_dir(app), optional_text(a, "targetFolder")));
  });
  b.set("last_failed_job_code", [](AppHandle& app, const Json& a) {
    return recent_jobs::last_failed_job_code(data_dir(app), a.at("kind").get<std::string>());
  });
  b.set("feedback_preview", [](AppHandle& app, const Json& a) {
    return plain(feedback::feedback_preview(data_dir(app), a.at("attachSystemReport").get<bool>(), feedback_context()));
  });
  b.set("send_feedback", [](AppHandle& app, const Json& a) {
    const bool attach = a.contains("attachSystemReport") && a.at("attachSystemReport").get<bool>();
    return feedback::send_feedback(data_dir(app), a.at("feedbackType").get<std::string>(),
                                   a.at("message").get<std::string>(), attach, feedback_context());
  });
  service_hooks::update([](service_hooks::Hooks& h) {
    // One upload pass; its outcome is kept for the diagnostics information
    // and otherwise dropped.
    h.flush_telemetry = [](AppHandle& app) { telemetry::flush_telemetry(data_dir(app), telemetry::Identity{}); };
  });
}

}  // namespace support_commands
