#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "core/subprocess.hpp"
#include "engine_process/fake_engine_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using engine_location::Inputs;
using engine_location::LocationError;

std::string locate_error(const Inputs& in) {
  try {
    engine_location::locate_engine_program(in);
  } catch (const LocationError& e) {
    return e.what();
  }
  return "(located)";
}

TEST(EngineLocation, NormalisedComparisonText) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Apps/X//Y/./z", "/apps/x/y/z"},
      {"C:\\Dir\\File", "c:/dir/file"},
      {"./a/../B/", "./a/../b"},
      {"/", "/"},
      {"rel/Ü/x", "rel/Ü/x"},  // only ASCII letters change
      {"/a/\xff", "/a/\xEF\xBF\xBD"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(engine_location::normalize_path_for_compare(in), want) << in;
}

TEST(EngineLocation, FindsTheFrozenProgramOrSaysWhyNot) {
  Inputs in;
  in.own_executable = [] { return fs::path("/a/b/c/prog"); };
  in.resource_dir = [] { return fs::path("/Opt/Zelto Key/Resources"); };
  // Upper-case letters in the resource folder still match; the answer is
  // always the frozen program's path, whether or not it exists.
  EXPECT_EQ(engine_location::locate_engine_program(in),
            fs::path("/Opt/Zelto Key/Resources/binaries/dist/zelto_cli-x86_64/zelto_cli"));

  in.own_executable = [] { return fs::path("/b/prog"); };  // no third ancestor
  EXPECT_EQ(locate_error(in), "cli_path_unavailable");
  in.own_executable = []() -> fs::path { throw std::runtime_error("no /proc"); };
  EXPECT_EQ(locate_error(in), "cli_path_unavailable");
  in.own_executable = [] { return fs::path("/a/b/c/prog"); };
  in.resource_dir = []() -> fs::path { throw std::runtime_error("no bundle"); };
  EXPECT_EQ(locate_error(in), "resource_dir: no bundle");
}

TEST(EngineLocation, DevelopmentFallbackOnlyWhenNoFrozenEngine) {
  scratch_dir::ScratchDir tmp;
  const fs::path dev = tmp.path() / "build" / "zelto_cli";
  fs::create_directories(dev.parent_path());
  std::ofstream(dev) << "x";
  Inputs in;
  in.own_executable = [] { return fs::path("/a/b/c/prog"); };
  in.resource_dir = [&] { return tmp.path() / "res"; };
  in.development_engine = dev;
  EXPECT_EQ(engine_location::locate_engine_program(in), dev);
  const fs::path frozen = engine_location::engine_path_candidates(tmp.path() / "res");
  fs::create_directories(frozen.parent_path());
  std::ofstream(frozen) << "x";
  EXPECT_EQ(engine_location::locate_engine_program(in), frozen);
}

TEST(EngineCommand, ProgramInterpreterAndEnvironment) {
  ::setenv("ZELTO_PYTHON", "   ", 1);
  EXPECT_EQ(engine_launch::command_for_program("/r/engine.PY").argv(),
            (std::vector<std::string>{"python3", "/r/engine.PY"}));
  ::setenv("ZELTO_PYTHON", " /opt/py ", 1);
  EXPECT_EQ(engine_launch::command_for_program("/r/engine.py").argv(),
            (std::vector<std::string>{" /opt/py ", "/r/engine.py"}));
  ::unsetenv("ZELTO_PYTHON");
  for (const char* direct : {"/r/engine.pyc", "/r/zelto_cli", "/r/.py", "/r/.."})
    EXPECT_EQ(engine_launch::command_for_program(direct).argv(), std::vector<std::string>{direct}) << direct;

  scratch_dir::ScratchDir tmp;
  auto env_of = [](const engine_launch::EngineCommand& c, const std::string& name) -> std::optional<std::string> {
    for (const auto& e : c.environment())
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    return std::nullopt;
  };
  ::setenv("ZELTO_CONNECTOR_PATCH_DIR", "/inherited/patch", 1);
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  // No tools folder: PATH inherited, the inherited patch folder removed.
  auto c = engine_launch::engine_command_for("/r/zelto_cli", tmp.path(), std::nullopt);
  EXPECT_EQ(env_of(c, "ZELTO_CONNECTOR_PATCH_DIR"), std::nullopt);
  EXPECT_EQ(env_of(c, "PYTHONIOENCODING"), "utf-8");
  EXPECT_EQ(env_of(c, "PATH"), saved_path);
  // With the tools folder and no PATH of our own: the folder and one colon.
  fs::create_directories(tmp.path() / "tools" / "ffmpeg");
  ::unsetenv("PATH");
  c = engine_launch::engine_command_for("/r/zelto_cli", tmp.path(), std::string("/p/active"));
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("ZELTO_CONNECTOR_PATCH_DIR");
  EXPECT_EQ(env_of(c, "PATH"), (tmp.path() / "tools" / "ffmpeg").string() + ":");
  EXPECT_EQ(env_of(c, "ZELTO_CONNECTOR_PATCH_DIR"), "/p/active");
}

TEST(ChildRegistry, RegistrationAndTermination) {
  std::vector<std::vector<std::string>> ran;
  engine_launch::set_kill_runner_for_tests([&](const std::vector<std::string>& argv) { ran.push_back(argv); });
  engine_launch::register_child_pid(41);
  engine_launch::register_child_pid(42);
  engine_launch::register_child_pid(41);
  EXPECT_EQ(engine_launch::registered_children(), (std::vector<std::uint32_t>{41, 42}));
  engine_launch::unregister_child_pid(41);
  engine_launch::unregister_child_pid(7);
  EXPECT_EQ(engine_launch::registered_children(), std::vector<std::uint32_t>{42});
  engine_launch::register_child_pid(43);
  engine_launch::terminate_process(0);
  EXPECT_TRUE(ran.empty());
  engine_launch::kill_registered_children();
  EXPECT_TRUE(engine_launch::registered_children().empty());
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"kill", "-TERM", "42"}, {"kill", "-TERM", "--", "-42"},
                                                        {"kill", "-TERM", "43"}, {"kill", "-TERM", "--", "-43"}}));
  engine_launch::set_kill_runner_for_tests(nullptr);
}

// Which children the program ended itself: those the exit handling took
// and those a cancel named while they were registered, each told once, at
// its release; a new child under an old pid starts unmarked.
TEST(ChildRegistry, ChildrenTheProgramEndedAreToldAtTheirRelease) {
  engine_launch::set_kill_runner_for_tests([](const std::vector<std::string>&) {});
  engine_launch::register_child_pid(51);
  engine_launch::register_child_pid(52);
  engine_launch::register_child_pid(53);
  engine_launch::end_by_program(52);
  engine_launch::end_by_program(99);  // not registered: nothing
  EXPECT_FALSE(engine_launch::release_child_pid(51));
  EXPECT_TRUE(engine_launch::release_child_pid(52));
  EXPECT_FALSE(engine_launch::release_child_pid(52));
  engine_launch::register_child_pid(99);
  EXPECT_FALSE(engine_launch::release_child_pid(99));
  engine_launch::kill_registered_children();
  engine_launch::register_child_pid(53);  // 53 was never released: a new child now
  EXPECT_FALSE(engine_launch::release_child_pid(53));
  engine_launch::register_child_pid(54);
  engine_launch::kill_registered_children();
  EXPECT_TRUE(engine_launch::release_child_pid(54));
  engine_launch::set_kill_runner_for_tests(nullptr);
}

// True when another process than the leader is in the leader's group.
bool has_two_members(pid_t pgid) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t p = std::stoi(name);
    if (p != pgid && ::getpgid(p) == pgid) return true;
  }
  return false;
}

TEST(ChildRegistry, KillingEndsTheChildAndItsGroupThroughTheKillCommand) {
  const pid_t pid = subprocess::spawn({{"/bin/sh", "-c", "sleep 30 & exec sleep 30"}, {}, true});
  // Once the shell has started its second process, the group has two members.
  ASSERT_TRUE(gui_harness::poll_until([&] { return has_two_members(pid); }, std::chrono::seconds(5)));
  engine_launch::register_child_pid(static_cast<std::uint32_t>(pid));
  engine_launch::kill_registered_children();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The group's other member is gone too.
  EXPECT_TRUE(gui_harness::poll_until([&] { return ::kill(-pid, 0) != 0; }, std::chrono::seconds(5)));
}

TEST(StderrReader, KeepsExactlyTheLastBytes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string written;
  for (int i = 0; written.size() < 1'000'000; ++i) written += "line " + std::to_string(i) + "\n";
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < written.size()) done += static_cast<std::size_t>(::write(p[1], written.data() + done, written.size() - done));
    ::close(p[1]);
  });
  const std::string tail = engine_launch::engine_stderr_reader(p[0]);
  writer.join();
  EXPECT_EQ(tail, written.substr(written.size() - 8192));
  // A multi-byte character cut at the start of the tail becomes U+FFFD.
  ASSERT_EQ(::pipe(p), 0);
  std::string bytes = "\xC3\xA9" + std::string(8191, 'x');
  ASSERT_EQ(::write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(p[1]);
  EXPECT_EQ(engine_launch::engine_stderr_reader(p[0]), "\xEF\xBF\xBD" + std::string(8191, 'x'));
}

TEST(LineReading, ChunksSplitAnywhereGiveTheSameLines) {
  // Long lines arriving in small chunks, then short ones; a "\r" before the
  // line feed is dropped. The reader passes the size before each append.
  // Lines from the size that is handed over in the buffer itself come first,
  // after a short line, and last, with more or less after them.
  const std::string long_line(100'000, 'a');
  const std::string moved(engine_launch::kMovedLineBytes, 'm');
  const std::string stream = long_line + "\r\nb\n\nc\n" + moved + "\r\nd\n" + moved + "\n" + moved + "x\nrest";
  for (std::size_t chunk : {1u, 7u, 4096u, 200'000u, 4'000'000u}) {
    SCOPED_TRACE(chunk);
    std::vector<std::string> lines;
    std::string pending;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t scanned = pending.size();
      pending.append(stream, at, chunk);
      engine_launch::take_lines(pending, [&](std::string l) { lines.push_back(std::move(l)); return true; }, scanned);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{long_line, "b", "", "c", moved, "d", moved, moved + "x"}));
    EXPECT_EQ(pending, "rest");
  }
  // A stop right after a line handed over in the buffer keeps what follows.
  {
    std::string pending = moved + "\nnext\nlast";
    std::vector<std::string> lines;
    engine_launch::take_lines(pending, [&](std::string l) { lines.push_back(std::move(l)); return false; });
    EXPECT_EQ(lines, (std::vector<std::string>{moved}));
    EXPECT_EQ(pending, "next\nlast");
  }
  // A reader that stops keeps the rest for later.
  std::string pending = "x\ny\nz";
  std::vector<std::string> lines;
  engine_launch::take_lines(pending, [&](std::string l) { lines.push_back(std::move(l)); return false; });
  EXPECT_EQ(lines, (std::vector<std::string>{"x"}));
  EXPECT_EQ(pending, "y\nz");
}

TEST(LineReading, Utf8CheckMatchesTheReplacingRoundTrip) {
  // is_utf8 is true exactly when the lossy text leaves the bytes unchanged.
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Canci\xC3\xB3n \xE2\x82\xAC \xF0\x9F\x8E\xB5", true},
      {"\xEF\xBF\xBD", true},            // U+FFFD itself
      {"\xC3", false},                    // cut short
      {"\xC0\xAF", false},                // overlong
      {"\xED\xA0\x80", false},            // surrogate
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},    // five-byte form
      {"ok \x80 then", false},            // stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(engine_launch::is_utf8(c.bytes), c.valid);
    EXPECT_EQ(engine_launch::lossy_text(c.bytes) == c.bytes, c.valid);
  }
  EXPECT_EQ(engine_launch::lossy_text("a\xC3z"), "a\xEF\xBF\xBDz");
}

}  // namespace
