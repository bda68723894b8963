// zelto-key as the updater's window test runs it: the real program, whose
// updater reads its manifest address and public key from the environment
// (ZELTO_TEST_UPDATE_ENDPOINT, ZELTO_TEST_UPDATE_PUBKEY) and may reach a
// loopback service over plain HTTP. With ZELTO_TEST_UPDATE_HOLD (a folder)
// it adds the name of each entry it unpacks to "written" there and holds
// after the first one until "release" is there (or ten minutes have
// passed), so a test closes or kills it during the unpack. Its time limits
// are the shipped program's own. The shipped program never reads these; it
// is built only for the tests.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
    if (const char* hold = std::getenv("ZELTO_TEST_UPDATE_HOLD")) {
      const std::filesystem::path dir = hold;
      s.unpacked_entry = [dir, held = std::make_shared<std::atomic<bool>>(false)](const std::string& entry) {
        std::ofstream(dir / "written", std::ios::app) << entry << "\n";
        if (held->exchange(true)) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!std::filesystem::exists(dir / "release") && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      };
    }
    update.emplace(s);
  }
  std::vector<std::string> args(argv, argv + argc);
  return program::program_main(args);
}
