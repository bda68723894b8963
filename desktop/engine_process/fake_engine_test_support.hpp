// Test support of the engine layer: an application whose resource folder is
// a private folder holding a fake engine, a shell script written by each
// test, at the frozen engine's place. The script's environment carries a
// marker, so a test can check that no process it started is left.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine_process/engine_jobs.hpp"
#include "engine_process/engine_launch.hpp"
#include "engine_process/engine_location.hpp"
#include "shell/gui_harness.hpp"
#include "shell/headless_app.hpp"
#include "support/recent_jobs.hpp"
#include "support/scratch_dir.hpp"
#include "support/secure_random.hpp"

namespace fake_engine {

class TestApp : public headless_app::HeadlessApp {
 public:
  TestApp(std::filesystem::path data, std::filesystem::path resources)
      : HeadlessApp(std::move(data)), resources_(std::move(resources)) {}
  std::filesystem::path resource_dir() override { return resources_; }

 private:
  std::filesystem::path resources_;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    marker_ = "ZELTO_FAKE_ENGINE_MARK=" + secure_random::uuid_v4();
    ::putenv(marker_.data());
    engine_location::set_development_engine_for_tests(std::nullopt);
    engine_jobs::set_short_job_timeout_for_tests(std::chrono::seconds(20));
    recent_jobs::reset_state_for_tests();
  }
  void TearDown() override {
    EXPECT_TRUE(gui_harness::poll_until([&] { return gui_harness::processes_with_env(marker_).empty(); },
                                        std::chrono::seconds(5)))
        << "a process of the fake engine was left behind";
    ::unsetenv("ZELTO_FAKE_ENGINE_MARK");
    engine_location::reset_development_engine_for_tests();
    engine_jobs::set_short_job_timeout_for_tests(std::nullopt);
    engine_launch::set_kill_runner_for_tests(nullptr);
    recent_jobs::reset_state_for_tests();
  }

  // Writes the fake engine: a POSIX shell script with this body.
  void engine(const std::string& body) {
    const auto program = engine_location::engine_path_candidates(resources());
    std::filesystem::create_directories(program.parent_path());
    {
      std::ofstream f(program, std::ios::trunc);
      f << "#!/bin/sh\n" << body << "\n";
    }
    ::chmod(program.c_str(), 0755);
  }

  std::filesystem::path resources() const { return tmp.path() / "resources"; }
  std::filesystem::path data() const { return tmp.path() / "data"; }
  std::string read(const std::filesystem::path& p) const { return gui_harness::read_text(p); }

  scratch_dir::ScratchDir tmp;
  TestApp app{tmp.path() / "data", tmp.path() / "resources"};

 private:
  std::string marker_;
};

}  // namespace fake_engine
