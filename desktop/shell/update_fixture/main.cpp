// zelto-key as the updater's window test runs it: the real program, whose
// updater reads its manifest address and public key from the environment
// (ZELTO_TEST_UPDATE_ENDPOINT, ZELTO_TEST_UPDATE_PUBKEY) and may reach a
// loopback service over plain HTTP. Its time limits are the shipped
// program's own. The shipped program never reads these; it is built only for
// the tests.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "connectors/connector_http.hpp"
#include "shell/program.hpp"
#include "shell/updater.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<connector_http::ScopedSettings> http;
  std::optional<updater::ScopedSettings> update;
  const char* endpoint = std::getenv("ZELTO_TEST_UPDATE_ENDPOINT");
  const char* key = std::getenv("ZELTO_TEST_UPDATE_PUBKEY");
  if (endpoint && key) {
    connector_http::Settings h = connector_http::settings();
    h.allow_loopback_http = true;
    http.emplace(h);
    updater::Settings s = updater::default_settings();
    s.endpoint = endpoint;
    s.public_key = std::string(key);
    update.emplace(s);
  }
  std::vector<std::string> args(argv, argv + argc);
  return program::program_main(args);
}
