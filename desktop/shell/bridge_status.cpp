/*
 * Keeps this process's bridge status and turns it into the JSON text passed over the instance
 * socket and back. The setters replace the status under a mutex; answer checks the message with
 * is_query, takes a copy through current and formats it with answer_text. parse_answer is the
 * asker's half and must accept what answer_text writes, so the two change together.
 */
#include "shell/bridge_status.hpp"

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_input.hpp"
#include "core/system_words.hpp"

namespace bridge_status {
namespace {

// Guards g_status, which the setters and current use from whatever thread calls them.
std::mutex g_mu;
Status g_status{Status::Starting, 0, {}, {}};

// The system's error in Spanish words, for the sentence the DJ reads; a
// refused listen is no refused write, so its permission is said as such.
std::string cause_of(int err) {
  if (err == EACCES || err == EPERM) return "el sistema no le da permiso";
  return system_words::cause(err);
}

}  // namespace

void set_starting() {
  std::lock_guard lock(g_mu);
  // The whole record is replaced, so a port, token or message from an earlier state does not
  // linger.
  g_status = Status{Status::Starting, 0, {}, {}};
}

void set_ready(std::uint16_t port, const std::string& token) {
  std::lock_guard lock(g_mu);
  g_status = Status{Status::Ready, port, token, {}};
}

void set_failed(const std::string& message) {
  std::lock_guard lock(g_mu);
  g_status = Status{Status::Failed, 0, {}, message};
}

Status current() {
  std::lock_guard lock(g_mu);
  // The copy is made before the lock is released, so port and token belong to the same state.
  return g_status;
}

bool is_query(std::string_view message) {
  try {
    const auto j = json_input::parse(message);
    // An extra key makes it another message: {"bridge":"ask","x":1} is not the question. contains
    // must come before j["bridge"], because indexing a const object needs the key to be present.
    return j.is_object() && j.size() == 1 && j.contains("bridge") && j["bridge"] == "ask";
  } catch (const std::exception&) {
    return false;
  }
}

std::string answer_text(const Status& s) {
  nlohmann::json j;
  switch (s.kind) {
    case Status::Ready:
      j = {{"port", s.port}, {"state", "ready"}, {"token", s.token}};
      break;
    case Status::Failed:
      j = {{"message", s.message}, {"state", "failed"}};
      break;
    // Unknown is answered as "starting" too.
    default:
      j = {{"state", "starting"}};
      break;
  }
  // Bytes that are not valid UTF-8 are written as the replacement character; the default handler
  // would throw instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> answer(std::string_view message) {
  if (!is_query(message)) return std::nullopt;
  return answer_text(current());
}

Status parse_answer(std::string_view text) {
  try {
    const auto j = json_input::parse(text);
    // An empty Status has the kind Unknown.
    if (!j.is_object() || !j.contains("state") || !j["state"].is_string()) return {};
    const std::string state = j["state"].get<std::string>();
    if (state == "starting") return Status{Status::Starting, 0, {}, {}};
    if (state == "failed" && j.contains("message") && j["message"].is_string())
      return Status{Status::Failed, 0, {}, j["message"].get<std::string>()};
    if (state == "ready" && j.contains("port") && j["port"].is_number_unsigned() && j.contains("token") &&
        j["token"].is_string()) {
      // Read at 64 bits and checked before narrowing, so 65536 is refused instead of becoming port
      // 0.
      const auto port = j["port"].get<std::uint64_t>();
      const std::string token = j["token"].get<std::string>();
      if (port == 0 || port > 0xFFFF || token.empty()) return {};
      return Status{Status::Ready, static_cast<std::uint16_t>(port), token, {}};
    }
  } catch (const std::exception&) {
  }
  // Reached by text that does not parse, an unlisted state, or a known state whose fields are
  // absent or of the wrong type.
  return {};
}

std::string cannot_listen_message(int err) {
  return "Zelto Key está abierta, pero los clientes de IA no pueden conectar con ella: no pudo abrir su conexión "
         "local (" + cause_of(err) + "). Cierra Zelto Key y vuelve a abrirla; si sigue igual, reinicia el equipo.";
}

}  // namespace bridge_status
