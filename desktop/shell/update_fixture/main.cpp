// zelto-key as the updater's tests run it: the real program, whose updater
// reads its manifest address and public key from the environment
// (ZELTO_TEST_UPDATE_ENDPOINT, ZELTO_TEST_UPDATE_PUBKEY) and may reach a
// loopback service over plain HTTP. With ZELTO_TEST_UPDATE_HOLD (a folder)
// it adds the name of each entry it unpacks to "written" there and holds
// after the first one until "release" is there (or ten minutes have
// passed), so a test closes or kills it during the unpack. Its time limits
// are the shipped program's own. The shipped program never reads these; it
// is built only for the tests.
//
// With ZELTO_TEST_UPDATER_ONLY it runs only the updater, without a window,
// as a second instance of the program would (its own HOME, no runtime
// folder): "update" checks and downloads and installs, "sweep" removes the
// leftovers beside the program's folder; it prints "ok" or the updater's
// error text and ends. ZELTO_TEST_UPDATE_PROGRAM names the program file it
// updates (else its own). With ZELTO_TEST_UPDATE_HOLD_AT=exchange it holds
// right before the exchange instead, having written "complete" in the hold
// folder; a "close" there meanwhile begins the program's closing, as the
// window's close does, and "closed" says it began. With a step of the
// update's folder beside the program ("made", "locked", "marking",
// "probing", "unmarked"; see updater::Settings) it holds there the same
// way, once, so that a test kills it at that instant.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connectors/connector_http.hpp"
#include "shell/program.hpp"
#include "shell/updater.hpp"

namespace {

namespace fs = std::filesystem;

// Waits for `file` to be there, ten minutes at most.
void wait_for(const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int updater_only(const std::string& what, const std::optional<fs::path>& hold) {
  std::atomic<bool> done{false};
  std::thread closer;
  if (hold)
    closer = std::thread([&] {
      while (!done.load() && !fs::exists(*hold / "close")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (done.load()) return;
      updater::cancel_running();
      std::ofstream(*hold / "closed") << "closed\n";
    });
  std::string answer = "ok";
  try {
    if (what == "sweep") {
      updater::remove_leftovers(updater::settings().program_file);
    } else if (what == "update") {
      if (updater::run_command("check", [](const nlohmann::json&) {}).is_null()) throw std::runtime_error("no update");
      updater::run_command("download_and_install", [](const nlohmann::json&) {});
    } else {
      answer = "unknown: " + what;
    }
  } catch (const std::exception& e) {
    answer = e.what();
  }
  updater::reset_state();
  done.store(true);
  if (closer.joinable()) closer.join();
  std::cout << answer << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<connector_http::ScopedSettings> http;
  std::optional<updater::ScopedSettings> update;
  const char* endpoint = std::getenv("ZELTO_TEST_UPDATE_ENDPOINT");
  const char* key = std::getenv("ZELTO_TEST_UPDATE_PUBKEY");
  const char* only = std::getenv("ZELTO_TEST_UPDATER_ONLY");
  std::optional<fs::path> hold;
  if (const char* h = std::getenv("ZELTO_TEST_UPDATE_HOLD")) hold = fs::path(h);
  if (endpoint && key) {
    connector_http::Settings h = connector_http::settings();
    h.allow_loopback_http = true;
    http.emplace(h);
    updater::Settings s = updater::default_settings();
    s.endpoint = endpoint;
    s.public_key = std::string(key);
    if (const char* program = std::getenv("ZELTO_TEST_UPDATE_PROGRAM")) s.program_file = program;
    const char* at = std::getenv("ZELTO_TEST_UPDATE_HOLD_AT");
    if (hold && at && std::strcmp(at, "exchange") == 0) {
      s.before_exchange = [dir = *hold] {
        std::ofstream(dir / "complete") << "complete\n";
        wait_for(dir / "release");
      };
    } else if (hold && at) {
      s.staging_step = [dir = *hold, step = std::string(at), held = std::make_shared<std::atomic<bool>>(false)](
                           std::string_view now) {
        if (now != step || held->exchange(true)) return;
        std::ofstream(dir / "complete") << "complete\n";
        wait_for(dir / "release");
      };
    } else if (hold) {
      s.unpacked_entry = [dir = *hold, held = std::make_shared<std::atomic<bool>>(false)](const std::string& entry) {
        std::ofstream(dir / "written", std::ios::app) << entry << "\n";
        if (held->exchange(true)) return;
        wait_for(dir / "release");
      };
    }
    update.emplace(s);
  }
  if (only) return updater_only(only, hold);
  std::vector<std::string> args(argv, argv + argc);
  return program::program_main(args);
}
