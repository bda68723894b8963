#include "support/consent.hpp"

#include <mutex>

#include "support/dj_words.hpp"
#include "support/telemetry_state.hpp"

namespace consent {

using telemetry_state::Consent;
using telemetry_state::TelemetryError;
using telemetry_state::Withdrawal;

namespace {

struct Choice {
  const char* what;    // the choice, as the DJ reads it after "que (no) quieres"
  const char* none;    // nothing of what it sends
  const char* unsent;  // what a grant not kept leaves
};
constexpr Choice kUsage{"compartir estadísticas de uso", "ninguna", "así que no se comparten"};
constexpr Choice kDiagnostics{"enviar diagnósticos técnicos", "ninguno", "así que no se envían"};

// What the DJ reads when the record could not keep an answer: which folder
// and why, what holds meanwhile and what the DJ can do. A withdrawal holds
// while the program runs and is written at the next write that passes; a
// grant is not acted on.
std::string not_kept(const std::filesystem::path& dir, const private_files::Failure& f, const Choice& choice,
                     bool enabled) {
  const dj_words::Unkept unkept = f.problem != private_files::Problem::none
                                      ? dj_words::Unkept{f.where.empty() ? dir : f.where, f}
                                      : dj_words::diagnose(dir, f.error);
  const std::string where = " (" + dj_words::place_and_cause(unkept) + ")";
  const std::string remedy = dj_words::remedy(unkept);
  if (!enabled)
    return std::string("Zelto Key no pudo guardar que no quieres ") + choice.what + where +
           ". Mientras siga abierto no enviará " + choice.none +
           ", y lo guardará en cuanto pueda; si lo cierras antes, al volver a abrirlo revisa este ajuste en "
           "Ajustes › Avanzado." + (remedy.empty() ? "" : " " + remedy);
  const bool again = f.problem == private_files::Problem::none && system_words::may_pass_on_retry(f.error);
  return std::string("Zelto Key no pudo guardar que quieres ") + choice.what + where + ", " + choice.unsent + "." +
         (again ? " Prueba de nuevo." : remedy.empty() ? "" : " " + remedy);
}

// Loads the record, applies `change` and saves it, under the record's lock.
// A withdrawal holds from the start, whatever the disk keeps; a failure to
// write the record is said in the DJ's words.
template <typename Change>
void answer(const std::filesystem::path& dir, bool enabled, Withdrawal which, const Choice& choice, Change change) {
  std::lock_guard<std::mutex> guard(telemetry_state::telemetry_state_lock());
  if (!enabled) telemetry_state::hold_withdrawal(dir, which);
  try {
    auto s = telemetry_state::load_telemetry_state(dir);
    change(s);
    telemetry_state::save_telemetry_state(dir, s);
  } catch (const TelemetryError& e) {
    if (!e.unwritten()) throw;
    throw TelemetryError(e.code(), not_kept(dir, *e.unwritten(), choice, enabled), e.unwritten());
  }
}

}  // namespace

std::optional<bool> telemetry_consent_value(const std::filesystem::path& app_data_dir) {
  const auto s = telemetry_state::snapshot_telemetry_state(app_data_dir);
  if (s.consent == Consent::Unset) return std::nullopt;
  return s.consent == Consent::Granted;
}

bool diagnostics_consent_value(const std::filesystem::path& app_data_dir) {
  return telemetry_state::snapshot_telemetry_state(app_data_dir).diagnostics_enabled;
}

nlohmann::json get_telemetry_consent(const std::filesystem::path& app_data_dir) {
  const auto v = telemetry_consent_value(app_data_dir);
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

nlohmann::json get_diagnostics_consent(const std::filesystem::path& app_data_dir) {
  return diagnostics_consent_value(app_data_dir);
}

nlohmann::json set_telemetry_consent(const std::filesystem::path& app_data_dir, bool enabled) {
  answer(app_data_dir, enabled, Withdrawal::usage, kUsage, [&](telemetry_state::TelemetryState& s) {
    s.consent = enabled ? Consent::Granted : Consent::Denied;
    if (!enabled) s.events.clear();
  });
  return nullptr;
}

nlohmann::json set_diagnostics_consent(const std::filesystem::path& app_data_dir, bool enabled) {
  answer(app_data_dir, enabled, Withdrawal::diagnostics, kDiagnostics, [&](telemetry_state::TelemetryState& s) {
    s.diagnostics_enabled = enabled;
    if (!enabled) s.diagnostic_events.clear();
  });
  return nullptr;
}

}  // namespace consent
