// Another local user, who cannot read the page and so lacks the secret,
// attacks the running window's media origin with request bodies: huge
// lengths, chunks, bodies on and after a request with the secret, headers
// without end, in bursts, each offering far more bytes than the program
// could hold. The program answers each from its headers and closes the
// connection, its resident memory stays where it was, and the page's
// address for a track in the playback cache is served during and after.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <memory>

#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "shell/hostile_peer_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

// The program itself among the processes started with the marker (not the
// script that records its end, nor the web view's processes).
pid_t program_pid(const ProgramEnv& env) {
  const fs::path program = fs::canonical(ZELTO_KEY_PROGRAM);
  for (pid_t pid : gui_harness::processes_with_env(env.marker())) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) return pid;
  }
  return -1;
}

TEST(JourneyMediaOrigin, AnotherUserCannotGrowTheProgramWithRequestBodies) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home / "Music");
  const fs::path track = home / "Music" / "Pista.mp3";
  std::string bytes = "ID3";
  for (std::size_t i = 0; bytes.size() < 300'000; ++i) bytes += static_cast<char>((i * 131 + i / 7) & 0xff);
  std::ofstream(track, std::ios::binary) << bytes;

  gui_harness::Xvfb xvfb;
  ProgramEnv env(home, xvfb.display());
  const fs::path log = tmp.path() / "program.log";
  gui_harness::Driver driver(log);
  Page page(driver, ZELTO_KEY_PROGRAM);
  std::string base;
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return (base = page.text("window.__ZELTO_MEDIA_BASE__")).rfind("http://127.0.0.1:", 0) == 0; },
      std::chrono::seconds(30)))
      << base << "\n" << gui_harness::read_text(log);
  // The page's own way to a playable address: the track's copy in the cache.
  const Json prepared = Json::parse(page.call({{"cmd", "prepare_audio_asset"}, {"args", {{"audioPath", track.string()}}}}));
  ASSERT_TRUE(prepared.contains("ok")) << prepared.dump();
  const std::string cached = fs::path(prepared["ok"].get<std::string>()).filename().string();
  const std::string authority = base.substr(std::string("http://127.0.0.1:").size());
  const int port = std::stoi(authority.substr(0, authority.find('/')));
  const std::string file = authority.substr(authority.find('/')) + "/" + cached;
  const auto served = [&] { return gui_harness::http(port, "GET", file) == bytes; };
  ASSERT_TRUE(served());

  const pid_t program = program_pid(env);
  ASSERT_GT(program, 0) << "the program's process was not found";
  const auto rows = hostile_peer::requests_with_bodies(file);
  // The first burst warms up what any client's connections make once and
  // keep (the server's worker threads, the loader's buffers, the pages it
  // touches); on a busy machine that alone is several megabytes. What the
  // bodies of the next three bursts cost is measured from there.
  std::uint64_t before = 0;
  std::uint64_t offered = 0;
  for (int burst = 0; burst < 4; ++burst) {
    if (burst == 1) before = hostile_peer::resident_bytes(program);
    SCOPED_TRACE("burst " + std::to_string(burst + 1));
    std::vector<std::unique_ptr<hostile_peer::Sender>> senders;
    for (const auto& row : rows) {
      senders.push_back(std::make_unique<hostile_peer::Sender>(port, row.plan));
      if (burst > 0) offered += row.plan.limit;
    }
    EXPECT_TRUE(served());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].what);
      const hostile_peer::Outcome o = senders[i]->wait();
      ASSERT_EQ(o.failure, "");
      EXPECT_EQ(o.other_user, ::geteuid() == 0);
      EXPECT_TRUE(o.ended_by_server) << o.sent << " bytes sent";
      EXPECT_LT(o.sent, 32u << 20);
      EXPECT_EQ(o.answer.rfind(rows[i].answer, 0), 0u) << o.answer.substr(0, 200);
    }
  }
  const std::uint64_t after = hostile_peer::resident_bytes(program);
  std::cout << "program resident " << before / 1024 << " KiB before, " << after / 1024 << " KiB after "
            << "(" << offered / (1 << 20) << " MiB of bodies offered)\n";
  EXPECT_LT(after, before + (8u << 20)) << before / 1024 << " KiB before, " << after / 1024 << " KiB after";
  EXPECT_TRUE(served());
  EXPECT_EQ(page.close(), "");
}

}  // namespace
