#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <future>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analysis/analysis_control.hpp"
#include "core/processors.hpp"
#include "shell/bridge_file.hpp"
#include "shell/bridge_status.hpp"
#include "shell/headless_app.hpp"
#include "shell/lifecycle.hpp"
#include "shell/service_hooks.hpp"
#include "shell/instance_socket_test_support.hpp"
#include "shell/own_entries.hpp"
#include "shell/single_instance.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(BridgeFile, WrittenWholeAndPrivate) {
  scratch_dir::ScratchDir tmp;
  const fs::path dir = tmp.path() / "new" / "data";
  bridge_file::BridgeFile f{2, 40123, bridge_file::random_hex_token(), 4711, "2.6.0"};
  ASSERT_EQ(f.token.size(), 64u);
  EXPECT_EQ(f.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(f.token, bridge_file::random_hex_token());
  ASSERT_FALSE(bridge_file::write(dir, f).has_value());
  EXPECT_EQ(mode_of(dir / "mcp-bridge.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "new"), 0700u);
  std::ifstream in(dir / "mcp-bridge.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"v":2,"port":40123,"token":")" + f.token + R"(","pid":4711,"app_version":"2.6.0"})");
  // A second start replaces the file; no temporary file is left.
  f.token = bridge_file::random_hex_token();
  ASSERT_FALSE(bridge_file::write(dir, f).has_value());
  EXPECT_EQ(bridge_file::read(dir)->token, f.token);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1);
}

TEST(BridgeFile, RemovedOnlyWhileItCarriesOurToken) {
  scratch_dir::ScratchDir tmp;
  const fs::path dir = tmp.path();
  const std::string ours = bridge_file::random_hex_token();
  ASSERT_FALSE(bridge_file::write(dir, {2, 1, bridge_file::random_hex_token(), 1, "x"}).has_value());
  bridge_file::set_owner(dir, ours);
  bridge_file::remove_owned_file();  // another process's token: kept
  EXPECT_TRUE(fs::exists(dir / "mcp-bridge.json"));
  EXPECT_FALSE(bridge_file::has_owner());
  ASSERT_FALSE(bridge_file::write(dir, {2, 1, ours, 1, "x"}).has_value());
  bridge_file::remove_owned_file();  // the owner slot is empty now: nothing happens
  EXPECT_TRUE(fs::exists(dir / "mcp-bridge.json"));
  bridge_file::set_owner(dir, ours);
  bridge_file::remove_owned_file();
  EXPECT_FALSE(fs::exists(dir / "mcp-bridge.json"));
  EXPECT_FALSE(bridge_file::tokens_match("", ""));
  EXPECT_FALSE(bridge_file::tokens_match("ab", "abc"));
  EXPECT_TRUE(bridge_file::tokens_match("ab", "ab"));
}

TEST(Lifecycle, PolicyTimeouts) {
  using T = lifecycle::PolicyTimeouts;
  const struct {
    const char* doc;
    T want;
  } rows[] = {
      {R"({"analysis": {"inactivity_timeout_s": 59, "track_timeout_s": 7200}})", {std::nullopt, 7200}},
      {R"({"analysis": {"inactivity_timeout_s": 3600, "track_timeout_s": 60}})", {3600, 60}},
      {R"({"analysis": {"inactivity_timeout_s": 3601, "track_timeout_s": 7201}})", {}},
      {R"({"analysis": {"inactivity_timeout_s": 600.0, "track_timeout_s": "600"}})", {}},
      {R"({"analysis": {"inactivity_timeout_s": -60, "track_timeout_s": 1e3}})", {}},
      {R"({"analysis": {"inactivity_timeout_s": 18446744073709551615}})", {}},
      {R"({"analysis": {"inactivity_timeout_s": 120, "track_timeout_s": null}})", {120, std::nullopt}},
      {R"({"analysis": []})", {}},
      {R"({})", {}},
      {R"([])", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.doc);
    EXPECT_EQ(lifecycle::policy_timeouts(Json::parse(r.doc)), r.want);
  }
}

TEST(Lifecycle, StartupStepsAndExit) {
  scratch_dir::ScratchDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  std::ofstream(data / "connector-policy.json") << R"({"analysis": {"inactivity_timeout_s": 120}})";
  headless_app::HeadlessApp app(data);
  app.recording("main")->monitor = app_handle::Monitor{0, 25, 1280, 775, 1.0};
  app.recording("main")->outer = {1440, 928};
  std::optional<std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> stored;
  std::promise<std::string> listener_token;
  int killed = 0;
  service_hooks::ScopedHooks hooks([&](service_hooks::Hooks& h) {
    h.store_connector_policy = [&](auto a, auto b) { stored = std::make_pair(a, b); };
    h.run_bridge_listener = [&](int fd, std::string token, app_handle::AppHandle&) {
      // The listener gets a loopback socket with address reuse on.
      int reuse = 0;
      socklen_t len = sizeof reuse;
      sockaddr_in addr{};
      socklen_t alen = sizeof addr;
      const bool reusable = ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len) == 0 && reuse != 0;
      const bool loopback = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 &&
                            addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
      ::close(fd);
      listener_token.set_value(token + (reusable ? "" : " without address reuse") + (loopback ? "" : " not on loopback"));
    };
    h.kill_registered_children = [&] { ++killed; };
  });
  lifecycle::start_minimized().store(false);
  // Started on one processor of a larger machine: the program may use one,
  // while the start-up event still tells the processors online.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) {
      CPU_SET(c, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const auto usable_while_pinned = processors::usable();
  auto watcher = lifecycle::setup_app(app, "2.6.0");
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(usable_while_pinned, 1);
  ASSERT_TRUE(watcher);
  EXPECT_EQ(app.recording("main")->inner.height, 747u);  // fitted into the work area
  EXPECT_FALSE(app.recording("main")->visible);           // no window shown without --minimized
  EXPECT_FALSE(app.recording("splash")->visible);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->first, 120);
  EXPECT_EQ(stored->second, std::nullopt);
  const auto file = bridge_file::read(data);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->pid, ::getpid());
  EXPECT_EQ(file->app_version, "2.6.0");
  EXPECT_GT(file->port, 0);
  EXPECT_EQ(listener_token.get_future().get(), file->token);
  // The start-up event is the last line of the diagnostics log.
  std::ifstream log(data / "diagnostics" / "zelto-key-diagnostics.jsonl");
  std::string line, last;
  while (std::getline(log, line)) last = line;
  EXPECT_NE(last.find("\"app_started\""), std::string::npos) << last;
  const Json event = Json::parse(last);
  EXPECT_EQ(event.at("details").at("logical_cpus"), ::sysconf(_SC_NPROCESSORS_ONLN)) << last;

  // Closing the main window ends the children and deletes the sessions;
  // the exit also removes our bridge file.
  fs::create_directories(data / "analysis-sessions" / "s");
  lifecycle::on_run_event(app, lifecycle::RunEvent::MainCloseRequested);
  EXPECT_EQ(killed, 1);
  EXPECT_FALSE(fs::exists(data / "analysis-sessions"));
  EXPECT_TRUE(fs::exists(data / "mcp-bridge.json"));
  lifecycle::on_run_event(app, lifecycle::RunEvent::Other);
  EXPECT_EQ(killed, 1);
  lifecycle::on_run_event(app, lifecycle::RunEvent::Exit);
  EXPECT_EQ(killed, 2);
  EXPECT_FALSE(fs::exists(data / "mcp-bridge.json"));
}

TEST(Lifecycle, MinimizedStartAndBridgeFailure) {
  scratch_dir::ScratchDir tmp;
  // The data folder cannot be created: a file stands where it should be.
  std::ofstream(tmp.path() / "blocked") << "x";
  headless_app::HeadlessApp app(tmp.path() / "blocked" / "data");
  std::promise<std::string> listener_token;
  service_hooks::ScopedHooks hooks([&](service_hooks::Hooks& h) {
    h.run_bridge_listener = [&](int fd, std::string token, app_handle::AppHandle&) {
      ::close(fd);
      listener_token.set_value(token);
    };
  });
  lifecycle::start_minimized().store(true);
  lifecycle::setup_app(app, "2.6.0");
  lifecycle::start_minimized().store(false);
  EXPECT_TRUE(app.recording("splash")->closed);
  EXPECT_EQ(app.recording("main")->log.back(), "minimize");
  EXPECT_TRUE(app.recording("main")->visible);
  EXPECT_FALSE(bridge_file::has_owner());
  // Without its file the bridge still listens, and the window tells where.
  const auto told = bridge_status::current();
  EXPECT_EQ(told.kind, bridge_status::Status::Ready);
  EXPECT_GT(told.port, 0);
  auto given = listener_token.get_future();
  ASSERT_EQ(given.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(given.get(), told.token);
  bridge_status::set_starting();
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsOver) {
  scratch_dir::ScratchDir tmp;
  const fs::path run = tmp.path() / "run";
  std::promise<single_instance::Handover> got;
  auto primary = single_instance::acquire(run, {{"zelto-key"}, "/"},
                                          [&](single_instance::Handover h) { got.set_value(std::move(h)); });
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(mode_of(run), 0700u);
  // Clients of the user's own that connect and stay silent, more of them
  // than the instance serves at once, keep no hand-over waiting.
  std::vector<int> silent;
  for (std::size_t i = 0; i < single_instance::kMaxClients + 4; ++i) {
    silent.push_back(instance_socket_test::silent_client(run / std::string(single_instance::kSocketName)));
    ASSERT_GE(silent.back(), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto second = single_instance::acquire(run, {{"zelto-key", "--minimized", "zeltokey://open"}, "/music"}, nullptr);
  EXPECT_FALSE(second.has_value());  // handed over
  EXPECT_LT(std::chrono::steady_clock::now() - start, single_instance::kClientSeconds);
  for (int fd : silent) ::close(fd);
  const auto h = got.get_future().get();
  EXPECT_EQ(h.args, (std::vector<std::string>{"zelto-key", "--minimized", "zeltokey://open"}));
  EXPECT_EQ(h.cwd, "/music");
  (*primary)->stop();
  // Once the first has ended, the next launch becomes the first.
  auto again = single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr);
  EXPECT_TRUE(again.has_value());
}

// A process holds the lock and never answers on the socket: the launch is
// refused, never made a second primary. Once the holder is gone, the next
// launch takes the lock and the socket it left.
TEST(SingleInstance, ALaunchThatCannotHandOverDoesNotRunBeside) {
  scratch_dir::ScratchDir tmp;
  const fs::path run = tmp.path() / "run";
  ASSERT_EQ(single_instance::ensure_private_dir(run), std::nullopt);
  const fs::path lock_path = run / std::string(single_instance::kLockName);
  const int holder = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  // Its socket listens and is never served.
  const fs::path socket_path = run / std::string(single_instance::kSocketName);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string error;
  EXPECT_THROW(single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr, &error), single_instance::HandoverFailed);
  EXPECT_NE(error.find("did not take the hand-over"), std::string::npos) << error;

  // The holder ends while a launch tries to hand over: that launch becomes the instance.
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(listener);
    ::close(holder);
  });
  auto taken = single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr);
  ends.join();
  ASSERT_TRUE(taken.has_value());
  const int probe = instance_socket_test::silent_client(socket_path);
  EXPECT_GE(probe, 0);  // listening again, on the socket left behind
  if (probe >= 0) ::close(probe);
}

// The runtime folder is reached by the one rule of the program's own
// folders: a folder others may change on the way, or one of another user
// on the way (also through a link), is refused; a runtime folder of the
// user's own that only others may read is used as it is, one that everyone
// may change (as an older version left it) is refused until the start's
// pass has narrowed it, also behind a link of the user's own; a folder of
// another user's at the runtime folder's own name, in a folder of the
// user's, is moved aside there untouched and the runtime folder made anew.
TEST(SingleInstance, TheRuntimeFolderIsTheUsersOwnOrRefused) {
  scratch_dir::ScratchDir tmp;
  const fs::path open = tmp.path() / "open";
  const fs::path open_behind_link = tmp.path() / "open-elsewhere";
  const fs::path readable = tmp.path() / "readable";
  const fs::path theirs = tmp.path() / "theirs";
  for (const fs::path& p : {open, open_behind_link, readable, theirs}) fs::create_directories(p);
  fs::permissions(open, fs::perms::all);
  fs::permissions(open_behind_link, fs::perms::all);
  fs::permissions(readable, fs::perms(0755));
  fs::permissions(theirs, fs::perms(0755));
  fs::create_directory_symlink(open_behind_link, tmp.path() / "link-to-open");
  fs::create_directory_symlink(readable, tmp.path() / "link-to-readable");
  fs::create_directory_symlink(theirs, tmp.path() / "link-to-theirs");
  const bool other_users = ::geteuid() == 0;  // only the superuser can give a folder away
  if (other_users) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  const struct {
    fs::path dir;
    const char* refusal;  // nothing: usable
  } rows[] = {
      {open / "run", "is open to other users"},
      {open, "is open to other users"},
      {tmp.path() / "link-to-open", "is open to other users"},
      {readable, nullptr},
      {tmp.path() / "link-to-readable" / "run", nullptr},
      {tmp.path() / "link-to-theirs" / "run", other_users ? "belongs to another user" : nullptr},
      {theirs, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dir.string());
    const auto err = single_instance::ensure_private_dir(r.dir);
    if (r.refusal) {
      ASSERT_TRUE(err.has_value());
      EXPECT_NE(err->find(r.refusal), std::string::npos) << *err;
      EXPECT_THROW(single_instance::acquire(r.dir, {}, nullptr), single_instance::FolderRefused);
    } else {
      EXPECT_EQ(err, std::nullopt);
      EXPECT_EQ(mode_of(fs::canonical(r.dir)), r.dir == readable ? 0755u : 0700u);
    }
  }
  EXPECT_EQ(mode_of(open_behind_link), 0777u);
  EXPECT_FALSE(fs::exists(open / "run"));
  // Narrowed by the start's pass (it holds nothing of the DJ's), it is used.
  for (const fs::path& dir : {open, tmp.path() / "link-to-open"}) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(private_files::keep_private(dir, &own_entries::in_runtime_folder), std::vector<std::string>{});
    EXPECT_EQ(single_instance::ensure_private_dir(dir), std::nullopt);
    EXPECT_EQ(mode_of(fs::canonical(dir)), 0700u);
  }
  if (other_users) {
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().rfind(".theirs.another-user-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // as it was made: theirs, not narrowed
  }
}

// Entries of the runtime folder the launch cannot take or check end it
// with the reason; a running instance whose lock file or whole runtime
// folder was removed or replaced is still found and handed over to; a
// folder path longer than a socket address holds works.
TEST(SingleInstance, OddRuntimeEntriesNeverGiveASecondInstance) {
  scratch_dir::ScratchDir tmp;
  {
    const fs::path run = tmp.path() / "sock-folder";
    fs::create_directories(run / std::string(single_instance::kSocketName));
    std::string error;
    EXPECT_THROW(single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr, &error), std::runtime_error);
    EXPECT_NE(error.find("is not a socket"), std::string::npos) << error;
  }
  {
    const fs::path run = tmp.path() / "lock-link";
    fs::create_directories(run);
    std::ofstream(tmp.path() / "elsewhere") << "the user's";
    fs::create_symlink(tmp.path() / "elsewhere", run / std::string(single_instance::kLockName));
    EXPECT_THROW(single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr), std::runtime_error);
    EXPECT_EQ(private_files::read_file(tmp.path() / "elsewhere").value_or(""), "the user's");
  }
  fs::path long_dir = tmp.path();
  while (long_dir.string().size() < 120) long_dir /= "a-rather-long-folder-name";
  for (const fs::path& run : {tmp.path() / "run", long_dir / "run"}) {
    SCOPED_TRACE(run.string());
    std::atomic<int> handed{0};
    auto first = single_instance::acquire(run, {{"zelto-key"}, "/"}, [&](single_instance::Handover) { ++handed; });
    ASSERT_TRUE(first.has_value());
    const auto wait_handed = [&](int n) {
      for (int i = 0; i < 400 && handed < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return handed.load() == n;
    };
    EXPECT_FALSE(single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr).has_value());
    EXPECT_TRUE(wait_handed(1));
    // The lock file removed, then replaced by another file.
    fs::remove(run / std::string(single_instance::kLockName));
    EXPECT_FALSE(single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr).has_value());
    EXPECT_TRUE(wait_handed(2));
    // The whole runtime folder moved away and made anew.
    fs::rename(run, run.string() + ".old");
    EXPECT_FALSE(single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr).has_value());
    EXPECT_TRUE(wait_handed(3));
    (*first)->stop();
    // The first is gone: the next launch is the instance.
    auto next = single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr);
    EXPECT_TRUE(next.has_value());
  }
}

// Runtime folders in order of preference, the one under the cache folder
// last. Its lock decides whichever folder a launch uses: a launch sent to
// another first folder, or to the last alone after the instance's folder
// was removed, hands over to the running instance. An entry of the last
// folder that cannot be taken ends a launch naming that folder, the file it
// leads to untouched. A last folder that the user's own set-up makes
// unusable leaves the decision to the first one.
TEST(SingleInstance, TheLastRuntimeFolderDecidesWhicheverFolderALaunchUses) {
  scratch_dir::ScratchDir tmp;
  const fs::path fixed = tmp.path() / "cache-run";
  std::atomic<int> handed{0};
  const auto count = [&](single_instance::Handover) { ++handed; };
  const auto wait_handed = [&](int n) {
    for (int i = 0; i < 6000 && handed < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return handed.load() == n;
  };
  {
    auto first = single_instance::acquire({tmp.path() / "system-a", fixed}, {{"zelto-key"}, "/"}, count);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(single_instance::acquire({tmp.path() / "system-b", fixed}, {{"zelto-key"}, "/"}, nullptr).has_value());
    EXPECT_TRUE(wait_handed(1));
    fs::remove_all(tmp.path() / "system-a");
    EXPECT_FALSE(single_instance::acquire(fixed, {{"zelto-key"}, "/"}, nullptr).has_value());
    EXPECT_TRUE(wait_handed(2));
  }
  fs::remove_all(fixed);
  fs::create_directories(fixed);
  std::ofstream(tmp.path() / "elsewhere") << "the user's";
  fs::create_symlink(tmp.path() / "elsewhere", fixed / std::string(single_instance::kLockName));
  try {
    (void)single_instance::acquire({tmp.path() / "system-c", fixed}, {{"zelto-key"}, "/"}, nullptr);
    ADD_FAILURE() << "a launch took a lock that is a link";
  } catch (const single_instance::EntryFailed& e) {
    EXPECT_EQ(e.dir(), fixed) << e.what();
  }
  EXPECT_EQ(private_files::read_file(tmp.path() / "elsewhere").value_or(""), "the user's");

  const fs::path open = tmp.path() / "open";
  fs::create_directories(open);
  fs::permissions(open, fs::perms::all);
  const std::vector<fs::path> dirs{tmp.path() / "system-d", open / "run"};
  auto first = single_instance::acquire(dirs, {{"zelto-key"}, "/"}, count);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(fs::is_socket(dirs[0] / std::string(single_instance::kSocketName)));
  EXPECT_FALSE(fs::exists(open / "run"));
  EXPECT_FALSE(single_instance::acquire(dirs, {{"zelto-key"}, "/"}, nullptr).has_value());
  EXPECT_TRUE(wait_handed(3));
}

// The instance and a launch speak only with processes of the DJ's own
// (the tests run as the superuser, the DJ here, and act as user nobody): a
// hand-over that another user's process sends to the instance's name in the
// abstract namespace (which anyone who learns it may reach) is closed
// unanswered and never taken; with the lock held and another user's process
// listening at instance.sock, neither a question nor a launch sends it
// anything, and the launch says that nothing of the DJ's listens there.
TEST(SingleInstance, OnlyTheDjsOwnProcessesAreSpokenTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as another user";
  scratch_dir::ScratchDir tmp;
  const fs::path run = tmp.path() / "run";
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::vector<std::string>> taken;
  auto primary = single_instance::acquire(run, {{"zelto-key"}, "/"}, [&](single_instance::Handover h) {
    std::lock_guard lock(mu);
    taken.push_back(std::move(h.args));
    arrived.notify_all();
  });
  ASSERT_TRUE(primary.has_value());
  const auto names = single_instance::own_listeners(single_instance::abstract_name(run) + "/");
  ASSERT_EQ(names.size(), 1u);
  const auto address = single_instance::abstract_address(names[0]);
  const std::string theirs = R"({"args":["zelto-key","zeltokey://theirs"],"cwd":"/"})";
  int answer[2];
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  const pid_t sender = ::fork();
  if (sender == 0) {
    // What the instance answers them, passed on whole; only system calls.
    if (!instance_socket_test::become_nobody()) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0) ::_exit(4);
    (void)!::send(fd, theirs.data(), theirs.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (void)!::write(answer[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string told;
  char buf[64];
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(sender, &status, 0), sender);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user's process could not connect";
  EXPECT_EQ(told, "");
  // A launch of the DJ's after theirs is the first hand-over the instance takes.
  EXPECT_FALSE(single_instance::acquire(run, {{"zelto-key", "zeltokey://mine"}, "/"}, nullptr).has_value());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !taken.empty(); }));
    EXPECT_EQ(taken, (std::vector<std::vector<std::string>>{{"zelto-key", "zeltokey://mine"}}));
  }
  (*primary)->stop();

  // The lock held, and another user's process listening at instance.sock.
  const int holder = ::open((run / std::string(single_instance::kLockName)).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const auto file_address = single_instance::path_address((run / std::string(single_instance::kSocketName)).string());
  ASSERT_TRUE(file_address.has_value());
  const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&file_address->addr), file_address->len), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  std::optional<instance_socket_test::TheirProcess> listener;
  listener.emplace([&] { instance_socket_test::listen_as_nobody({bound}, {}, true, report[1]); });
  ::close(bound);
  ::close(report[1]);
  EXPECT_EQ(single_instance::ask({run}, bridge_status::kQuery, std::chrono::seconds(2), 4096), std::nullopt);
  std::string error;
  EXPECT_THROW(single_instance::acquire(run, {{"zelto-key"}, "/"}, nullptr, &error), single_instance::HandoverFailed);
  EXPECT_NE(error.find("nothing of this user's listens at " + (run / std::string(single_instance::kSocketName)).string()),
            std::string::npos)
      << error;
  EXPECT_TRUE(listener->running()) << "the other user's process could not listen";
  listener.reset();
  char byte;
  EXPECT_LT(::read(report[0], &byte, 1), 1) << "a byte reached the other user's listener";
  ::close(report[0]);
  ::close(holder);
}

}  // namespace
