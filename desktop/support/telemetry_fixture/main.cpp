// The program's telemetry as the tests run it in a process of its own, on a
// disk the test makes fail (a full or read-only file system in a mount
// namespace, or the engine tests' fault shim preloaded): the real consent
// commands, the queueing and the upload, this last sent to the test's
// loopback service. Built only for the tests; the shipped program has no
// such way to name another service.
//
//   zelto-key-telemetry-fixture <application data folder> <service base URL>
//
// One command a line on its standard input, one JSON line of answer on its
// output ({"ok": <reply>} or {"err": "<error text>"}):
//   set_telemetry_consent true|false, set_diagnostics_consent true|false,
//   get_telemetry_consent, get_diagnostics_consent: the page's commands;
//   usage_event, diagnostic_event: one event queued as the program queues it;
//   flush: one pass of the upload task.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/consent.hpp"
#include "support/telemetry.hpp"
#include "support/telemetry_state.hpp"

namespace {

using nlohmann::json;

json run(const std::filesystem::path& dir, const std::string& url, const std::string& line) {
  const auto space = line.find(' ');
  const std::string cmd = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
  if (cmd == "set_telemetry_consent") return consent::set_telemetry_consent(dir, arg == "true");
  if (cmd == "set_diagnostics_consent") return consent::set_diagnostics_consent(dir, arg == "true");
  if (cmd == "get_telemetry_consent") return consent::get_telemetry_consent(dir);
  if (cmd == "get_diagnostics_consent") return consent::get_diagnostics_consent(dir);
  if (cmd == "usage_event") {
    if (auto err = telemetry_state::record_usage_event(dir, "usage", "export_started", json{{"format", "m3u8"}}))
      throw std::runtime_error(*err);
    return nullptr;
  }
  if (cmd == "diagnostic_event") {
    telemetry_state::queue_diagnostic_event(dir, "app_started", json::object());
    return nullptr;
  }
  if (cmd == "flush") {
    if (auto err = telemetry::flush_telemetry(dir, telemetry::Identity{}, service_http::Endpoint{url}))
      throw std::runtime_error(*err);
    return nullptr;
  }
  throw std::runtime_error("unknown command: " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zelto-key-telemetry-fixture <data folder> <service base URL>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string url = argv[2];
  std::string line;
  while (std::getline(std::cin, line)) {
    json answer;
    try {
      answer = json{{"ok", run(dir, url, line)}};
    } catch (const std::exception& e) {
      answer = json{{"err", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
