// Transfers that stop making progress against a service on 127.0.0.1: one
// that accepts and never answers, one that sends a few bytes and goes silent.
// Each ends by its stall limit, or at once by a cancel, whichever comes first.
#include "connectors/connector_http.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/loopback_server.hpp"

namespace {

using loopback_server::Reply;
using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

const char* failure_name(const connector_http::Result& r) {
  if (r.reply) return "answered";
  switch (r.failure) {
    case connector_http::Failure::unreachable:
      return "unreachable";
    case connector_http::Failure::too_large:
      return "too_large";
    case connector_http::Failure::stopped:
      return "stopped";
  }
  return "?";
}

TEST(ConnectorHttp, ATransferThatStallsEndsByItsStallLimitOrAtOnceByACancel) {
  // The head of a 1000-byte answer and 5 bytes of its body, then silence.
  const std::size_t few_bytes = loopback_server::LoopbackServer::head_of(Reply{200, std::string(1000, 'x')}).size() + 5;
  const struct {
    const char* name;
    std::size_t stall_after;
    bool cancel;  // else the stall limit (1 s) ends it; the total limit is minutes away
    const char* failure;
    bool started;  // the body had begun
  } cases[] = {
      {"never answers, stall limit", 0, false, "unreachable", false},
      {"a few bytes then silence, stall limit", few_bytes, false, "unreachable", true},
      {"never answers, cancelled", 0, true, "stopped", false},
      {"a few bytes then silence, cancelled", few_bytes, true, "stopped", true},
  };
  connector_http::ScopedSettings http{{"http://127.0.0.1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loopback_server::LoopbackServer server(
        [&](const loopback_server::Request&) { return Reply{200, std::string(1000, 'x'), {}, true, c.stall_after}; });
    std::atomic<bool> cancel{false};
    std::atomic<bool> started{false};
    connector_http::Request r;
    r.url = server.base_url() + "/pkg.tar.gz";
    r.body_limit = 4096;
    r.total_timeout = 10min;
    r.stall_timeout = c.cancel ? std::chrono::seconds(5min) : 1s;
    r.connect_timeout = 10s;
    r.cancel = &cancel;
    r.on_start = [&](std::uint64_t) { return started = true; };
    auto running = std::async(std::launch::async, [&] { return connector_http::get(r); });
    ASSERT_TRUE(wait_until([&] { return server.holding(); }, 20s));
    if (c.cancel) cancel = true;
    const auto result = running.get();
    EXPECT_STREQ(failure_name(result), c.failure);
    EXPECT_EQ(started.load(), c.started);
    // The client hung up: the server no longer holds the connection.
    EXPECT_TRUE(wait_until([&] { return !server.holding(); }, 10s));
  }
}

}  // namespace
