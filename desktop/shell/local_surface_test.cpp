// The real program beside hostile local processes, of another user and of
// the DJ's own: its start-up tightening stays inside its data folder while
// folders there are swapped for links, its media backend's helper (and the
// plugin scanner that helper started) ends with it when it is killed, and a
// second launch hands over to the running window whatever silent clients
// hold its socket, or ends saying why, and whichever runtime folder another
// user's entries in a shared one send it to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "shell/instance_socket_test_support.hpp"
#include "shell/single_instance.hpp"
#include "shell/x_window_test_support.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

unsigned mode_bits(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A child that exchanges two names in the folder `dir_fd` again and again,
// as user `uid`, until it is killed. Only system calls after the fork.
pid_t start_swapper(int dir_fd, uid_t uid) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (uid != ::geteuid() &&
      (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
    ::_exit(3);
  for (;;) ::renameat2(dir_fd, "sub", dir_fd, "sub-link", RENAME_EXCHANGE);
}

// The program started in a headless mode, which tightens its folders as the
// window's start does and then ends at once; its standard error.
std::string start_once(const fs::path& home) {
  subprocess::Options o;
  o.timeout = 60s;
  o.env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  return subprocess::run({ZELTO_KEY_PROGRAM, "--dispatch"}, o).err;
}

// A folder in the data folder whose subfolder is swapped for a link to a
// folder of the DJ's, by its owner, during repeated starts: by another user
// (a folder an older build could have left there) and by a process of the
// DJ's own. Nothing outside the data folder changes, the other user's
// folder is set aside as it is and never entered, and the rest of the tree
// is tightened at each start.
TEST(DesktopProgram, ItsStartTighteningStaysInsideTheDataFolderWhileFoldersAreSwapped) {
  struct Host {
    const char* name;
    uid_t owner;
  };
  std::vector<Host> hosts{{"mine", ::geteuid()}};
  if (::geteuid() == 0) hosts.push_back({"theirs", kNobody});  // only the superuser can be another user
  for (const Host& host : hosts) {
    SCOPED_TRACE(host.name);
    scratch_dir::ScratchDir tmp;
    const fs::path home = tmp.path() / "home";
    const fs::path data = home / ".local/share/com.dorvik.zeltokey";
    const fs::path music = tmp.path() / "Music";
    // At one of the program's names, whose entries are all the program's.
    const fs::path swapped = data / "analysis-sessions";
    fs::create_directories(swapped / "sub");
    fs::create_directories(music);
    fs::create_directories(data / "webview/cache");
    for (const fs::path& p : {music / "x.mp3", swapped / "sub" / "x.mp3"}) std::ofstream(p) << "ID3";
    fs::create_directory_symlink(music, swapped / "sub-link");
    std::vector<fs::path> own_files{data / "support-errors.json", data / "webview/cache/entry"};
    for (int i = 0; i < 12; ++i) own_files.push_back(data / "webview/cache" / ("f" + std::to_string(i) + ".json"));
    for (const fs::path& p : own_files) std::ofstream(p) << "{}";
    const std::vector<fs::path> own_folders{data, data / "webview", data / "webview/cache"};
    fs::permissions(music, fs::perms(0755));
    fs::permissions(music / "x.mp3", fs::perms(0644));
    if (host.owner != ::geteuid()) {
      for (const fs::path& p : {swapped, swapped / "sub", swapped / "sub" / "x.mp3"}) {
        ASSERT_EQ(::lchown(p.c_str(), host.owner, host.owner), 0) << p;
        fs::permissions(p, fs::perms(p == swapped / "sub" / "x.mp3" ? 0644 : 0755));
      }
    }
    // Opened now: the folders above it are the DJ's and become private at the first start.
    const int dir_fd = ::open(swapped.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    int status = 0;
    struct Swapper {
      pid_t pid;
      int& status;
      ~Swapper() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    };
    std::optional<Swapper> swapper;
    swapper.emplace(start_swapper(dir_fd, host.owner), status);
    ::close(dir_fd);
    bool saw_link = false, saw_folder = false;
    for (int start = 0; start < 40; ++start) {
      SCOPED_TRACE("start " + std::to_string(start + 1));
      for (const fs::path& p : own_files) fs::permissions(p, fs::perms(0644));
      for (const fs::path& p : own_folders) fs::permissions(p, fs::perms(0755));
      const std::string err = start_once(home);
      // Another user's folder at one of the program's names is set aside,
      // untouched, at the first start, and never entered.
      if (host.owner != ::geteuid() && start == 0) {
        EXPECT_NE(err.find(swapped.string() + ": another user's entry at one of the program's names: set aside as "),
                  std::string::npos) << err;
      } else {
        EXPECT_EQ(err.find("private files:"), std::string::npos) << err;
      }
      ASSERT_EQ(mode_bits(music / "x.mp3"), 0644u);
      ASSERT_EQ(mode_bits(music), 0755u);
      for (const fs::path& p : own_files) ASSERT_EQ(mode_bits(p), 0600u) << p;
      for (const fs::path& p : own_folders) ASSERT_EQ(mode_bits(p), 0700u) << p;
      fs::path host_folder = swapped;
      if (host.owner != ::geteuid()) {
        for (const auto& e : fs::directory_iterator(data))
          if (e.path().filename().string().rfind(".analysis-sessions.found-open-", 0) == 0) host_folder = e.path();
        ASSERT_NE(host_folder, swapped) << "their folder was not set aside";
        ASSERT_EQ(mode_bits(host_folder), 0755u);
      }
      struct stat st {};
      if (::lstat((host_folder / "sub").c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
          saw_link = true;
        else
          saw_folder = true;
      }
    }
    swapper.reset();
    EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper could not become its user: " << status;
    EXPECT_TRUE(saw_link && saw_folder) << "the folder was not swapped";
  }
}

// The program's window, started directly (no WebDriver) in a session of its
// own, its error output (the traces) going to `log`; as the user `uid` when
// one is given (the program itself, with no other group).
pid_t start_window(const fs::path& log, std::optional<uid_t> uid = std::nullopt) {
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) throw std::runtime_error("cannot create " + log.string());
  std::vector<std::string> argv{ZELTO_KEY_PROGRAM};
  if (uid) {
    const std::string id = std::to_string(*uid);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  const pid_t pid = subprocess::spawn({argv, {{2, err}}, true, {}});
  ::close(err);
  return pid;
}

// Whether the process runs (a zombie, killed and not yet reaped, does not).
bool running(pid_t pid) {
  const std::string stat = gui_harness::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

std::string command_line(pid_t pid) {
  std::string text = gui_harness::read_text("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

std::string listing(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) out += std::to_string(pid) + " " + command_line(pid) + "\n";
  return out;
}

// The program's window starts and the media backend's helper scans a plugin
// that never finishes loading; the program is killed (SIGKILL, so none of
// its own clean-up runs): within seconds no process it started is left,
// neither the helper nor the plugin scanner the helper started.
TEST(DesktopProgram, KilledWhileItsMediaBackendHelperHangsItLeavesNoProcess) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  gui_journey::ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path mark = tmp.path() / "scanner-hangs";
  gui_journey::EnvFor gst({{"GST_PLUGIN_PATH", ZELTO_HANGING_GST_PLUGIN_DIR},
                 {"GST_REGISTRY", (tmp.path() / "gst-registry.bin").string()},
                 {"ZELTO_TEST_HANG_MARK", mark.string()}});
  const fs::path log = tmp.path() / "program.log";
  const pid_t program = start_window(log);
  ASSERT_TRUE(gui_harness::poll_until([&] { return !gui_harness::read_text(mark).empty(); }, 60s))
      << gui_harness::read_text(log);
  const pid_t scanner = std::stoi(gui_harness::read_text(mark));
  const std::vector<pid_t> before = gui_harness::processes_with_env(env.marker());
  bool helper = false;
  for (pid_t pid : before) helper = helper || command_line(pid).find("--prepare-media-backend") != std::string::npos;
  EXPECT_TRUE(helper) << listing(before);
  EXPECT_NE(std::find(before.begin(), before.end(), scanner), before.end()) << listing(before);

  ::kill(program, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  std::vector<pid_t> left;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return (left = gui_harness::processes_with_env(env.marker())).empty(); }, 10s))
      << listing(left);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// The media backend's helper keeps its own limit: at it, the helper ends
// itself and the plugin scanner that hangs, whoever waits for it. A limit
// it cannot read is refused.
TEST(DesktopProgram, ItsMediaBackendHelperEndsItselfAndItsScannerAtItsLimit) {
  scratch_dir::ScratchDir tmp;
  const fs::path mark = tmp.path() / "scanner-hangs";
  subprocess::Options o;
  o.timeout = 60s;
  o.env = std::vector<std::string>{"HOME=" + tmp.path().string(), "PATH=/usr/bin:/bin",
                                   std::string("GST_PLUGIN_PATH=") + ZELTO_HANGING_GST_PLUGIN_DIR,
                                   "GST_REGISTRY=" + (tmp.path() / "gst-registry.bin").string(),
                                   "ZELTO_TEST_HANG_MARK=" + mark.string()};
  const auto ended = subprocess::run({ZELTO_KEY_PROGRAM, "--prepare-media-backend", "2"}, o);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.term_signal, SIGKILL) << ended.err;
  const std::string scanner = gui_harness::read_text(mark);
  ASSERT_FALSE(scanner.empty()) << "the scanner never reached the plugin: " << ended.err;
  const pid_t scanner_pid = std::stoi(scanner);
  EXPECT_TRUE(gui_harness::poll_until([&] { return !running(scanner_pid); }, 10s)) << command_line(scanner_pid);
  for (const char* limit : {"0", "301", "2s", ""}) {
    const auto refused = subprocess::run({ZELTO_KEY_PROGRAM, "--prepare-media-backend", limit}, o);
    EXPECT_EQ(refused.exit_code, 2) << limit;
    EXPECT_NE(refused.err.find("the limit in seconds must be from 1 to 300"), std::string::npos) << refused.err;
  }
}

std::optional<long> bridge_pid(const fs::path& file) {
  try {
    return nlohmann::json::parse(gui_harness::read_text(file)).at("pid").get<long>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A process of the DJ's own holds silent connections to the running
// window's instance socket, more than it serves at once: a second launch
// still hands over to the window and ends, and the bridge file still names
// the window. A window that cannot answer at all (stopped) makes the second
// launch end saying why, without a window or a bridge file of its own.
TEST(DesktopProgram, ASecondLaunchHandsOverWhateverSilentClientsHoldTheSocket) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  gui_journey::ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path bridge = tmp.path() / ".local/share/com.dorvik.zeltokey/mcp-bridge.json";
  const fs::path socket_path = tmp.path() / ".cache/com.dorvik.zeltokey/run/instance.sock";
  const fs::path log = tmp.path() / "program.log";
  const pid_t first = start_window(log);
  ASSERT_TRUE(gui_harness::poll_until([&] { return bridge_pid(bridge) == first; }, 60s)) << gui_harness::read_text(log);

  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(instance_socket_test::silent_client(socket_path));
    ASSERT_GE(silent.back(), 0);
  }
  subprocess::Options o;
  o.timeout = 30s;
  const auto start = std::chrono::steady_clock::now();
  const auto second = subprocess::run({ZELTO_KEY_PROGRAM, "--minimized"}, o);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(log).find("second instance") != std::string::npos; }, 10s));
  EXPECT_EQ(bridge_pid(bridge), first);

  // Stopped, the window answers nobody: the launch ends with the reason.
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  const auto refused = subprocess::run({ZELTO_KEY_PROGRAM}, o);
  ::kill(first, SIGCONT);
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("single instance: the running instance did not take the hand-over within 5 s"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("window main shown"), std::string::npos) << refused.err;
  EXPECT_EQ(bridge_pid(bridge), first);

  for (int fd : silent) ::close(fd);
  ::kill(first, SIGTERM);
  int status = 0;
  ASSERT_TRUE(gui_harness::poll_until([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 20s))
      << gui_harness::read_text(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The milliseconds of the program's trace line "trace <ms> <what>"; -1 without one.
double trace_ms(const std::string& log, const std::string& what) {
  const auto at = log.find(" " + what + "\n");
  if (at == std::string::npos) return -1;
  const auto line = log.rfind("trace ", at);
  return line == std::string::npos ? -1 : std::stod(log.substr(line + 6, at - line - 6));
}

// A launch that is expected to end after showing why in a window of its
// own: the window's title (empty when none showed), the launch's exit
// status once the window was closed as a DJ closes it, and its error output.
struct Refused {
  std::string title;
  int status = -1;
  std::string log;
};

Refused refused_in_a_window(const fs::path& log, const std::string& display, const std::string& folder) {
  Refused out;
  const pid_t pid = start_window(log);
  x_window::Screen screen(display);
  if (const auto shown = screen.wait_for(folder, 60s)) {
    out.title = shown->second;
    screen.close(shown->first);
  }
  int status = 0;
  if (!gui_harness::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.log = gui_harness::read_text(log);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// One window, whatever its runtime folder meets: a home path so long that
// the instance socket's path does not fit a socket address; the lock file
// removed under the running window; its whole runtime folder moved away.
// Each later launch hands over to the window and ends, and the bridge file
// still names the window. A folder where the socket must go makes a launch
// end saying why, without a window or a bridge file.
TEST(DesktopProgram, OneWindowWhateverItsRuntimeFolderMeetsAndHowLongTheHomePathIs) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  fs::path home = tmp.path();
  while ((home / ".cache/com.dorvik.zeltokey/run/instance.sock").string().size() <= 110) home /= "carpeta-larga";
  fs::create_directories(home);
  gui_harness::Xvfb xvfb;
  {
    gui_journey::ProgramEnv env(home, xvfb.display());
    const fs::path bridge = home / ".local/share/com.dorvik.zeltokey/mcp-bridge.json";
    const fs::path run = home / ".cache/com.dorvik.zeltokey/run";
    const fs::path log = tmp.path() / "program.log";
    const pid_t first = start_window(log);
    ASSERT_TRUE(gui_harness::poll_until([&] { return bridge_pid(bridge) == first; }, 60s)) << gui_harness::read_text(log);
    subprocess::Options o;
    o.timeout = 30s;
    const std::vector<std::pair<const char*, std::function<void()>>> rows{
        {"as it is", [] {}},
        {"the lock file removed", [&] { fs::remove(run / "instance.lock"); }},
        {"the runtime folder moved away", [&] { fs::rename(run, run.string() + ".old"); }},
    };
    std::size_t handed = 0;
    for (const auto& [what, change] : rows) {
      SCOPED_TRACE(what);
      change();
      const auto second = subprocess::run({ZELTO_KEY_PROGRAM, "--minimized"}, o);
      EXPECT_EQ(second.exit_code, 0) << second.err;
      EXPECT_EQ(second.err.find("window main shown"), std::string::npos) << second.err;
      ++handed;
      EXPECT_TRUE(gui_harness::poll_until(
          [&] { return count_of(gui_harness::read_text(log), "second instance") == handed; }, 10s))
          << gui_harness::read_text(log);
      EXPECT_EQ(bridge_pid(bridge), first);
    }
    ::kill(first, SIGTERM);
    int status = 0;
    ASSERT_TRUE(gui_harness::poll_until([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 20s))
        << gui_harness::read_text(log);
  }
  const fs::path other = tmp.path() / "other-home";
  const fs::path other_run = other / ".cache/com.dorvik.zeltokey/run";
  fs::create_directories(other_run / "instance.sock");
  gui_journey::ProgramEnv env(other, xvfb.display());
  const auto refused = refused_in_a_window(tmp.path() / "refused.log", xvfb.display(), other_run.string());
  EXPECT_EQ(refused.status, 1) << refused.log;
  EXPECT_NE(refused.log.find("instance.sock is not a socket; this launch ends without opening a window"),
            std::string::npos)
      << refused.log;
  EXPECT_EQ(refused.title, "Zelto Key no puede usar la carpeta " + other_run.string()) << refused.log;
  EXPECT_FALSE(fs::exists(other / ".local/share/com.dorvik.zeltokey/mcp-bridge.json"));
}

// A launch that cannot use its runtime folder says why in a window of its
// own, as a DJ who started it from the desktop sees it: the cache folder is
// a link of the DJ's to a folder that everyone may change, as a disk
// without permissions (NTFS) shows its folders. The window names that
// folder; once the DJ closes it, the launch ends with exit code 1 and no
// window or bridge file of the program's.
TEST(DesktopProgram, ALaunchRefusedForItsRuntimeFolderSaysWhyInAWindowOfItsOwn) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  scratch_dir::ScratchDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path disk = tmp.path() / "disk-without-permissions";
  fs::create_directories(home);
  fs::create_directories(disk);
  fs::permissions(disk, fs::perms::all);
  fs::create_directory_symlink(disk, home / ".cache");
  gui_harness::Xvfb xvfb;
  gui_journey::ProgramEnv env(home, xvfb.display());
  const auto refused = refused_in_a_window(tmp.path() / "program.log", xvfb.display(), disk.string());
  EXPECT_EQ(refused.status, 1) << refused.log;
  EXPECT_EQ(refused.title, "Zelto Key no puede usar la carpeta " + disk.string()) << refused.log;
  EXPECT_NE(refused.log.find("is open to other users; this launch ends without opening a window"), std::string::npos)
      << refused.log;
  EXPECT_EQ(refused.log.find("window main shown"), std::string::npos) << refused.log;
  EXPECT_FALSE(fs::exists(home / ".local/share/com.dorvik.zeltokey/mcp-bridge.json"));
  EXPECT_EQ(mode_bits(disk), 0777u);  // not the program's own: told, never changed
}

// Every entry under `root`, links not followed.
std::vector<std::string> entries_under(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    out.push_back(it->path().string());
  return out;
}

// The program started as the superuser with the DJ's HOME, as sudo starts it
// (sudo -E also keeps the DJ's runtime folder), or with a home of the
// superuser's and the DJ's runtime folder, as su keeps it: the window says
// that it was opened as the superuser and is to be opened as the DJ's own
// user, and nothing is written in the DJ's folders; an AI client's MCP
// server started with sudo answers the same at once, without starting a
// window.
TEST(DesktopProgram, AStartWithSudoIsRefusedAsSuchAndWritesNothingOfTheDjs) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can start as the superuser";
  constexpr uid_t kDj = 4242;
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "home" / "dj";
  const fs::path run = tmp.path() / "run-user-dj";
  for (const fs::path& dir : {home, run}) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), kDj, kDj), 0);
    fs::permissions(dir, fs::perms(0700));
  }
  const std::string said = "Zelto Key se abrió como superusuario (con sudo) con tu carpeta personal «" + home.string() +
                           "», que es de tu usuario «dj», y así no guarda nada en tus carpetas: lo que guardara "
                           "pasaría a ser del superusuario. ";
  gui_harness::Xvfb xvfb;
  gui_journey::ProgramEnv env(home, xvfb.display());
  gui_journey::EnvFor sudo({{"SUDO_USER", "dj"}, {"SUDO_UID", std::to_string(kDj)}, {"SUDO_COMMAND", ZELTO_KEY_PROGRAM}});
  const fs::path roots = tmp.path() / "root-home";  // the superuser's
  fs::create_directories(roots);
  const struct {
    const char* name;
    std::optional<std::string> runtime;
    bool roots_home;
    std::string says;
  } rows[] = {
      {"sudo", std::nullopt, false, said + "Ciérralo y vuelve a abrir Zelto Key con tu usuario «dj», sin sudo."},
      {"sudo -E", run.string(), false, said + "Ciérralo y vuelve a abrir Zelto Key con tu usuario «dj», sin sudo."},
      {"su", run.string(), true,
       "Zelto Key se abrió como superusuario con tu carpeta de sesión «" + run.string() +
           "», que es de tu usuario, y así no guarda nada en ella: lo que guardara pasaría a ser del superusuario. "
           "Ciérralo y vuelve a abrir Zelto Key con tu usuario."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    gui_journey::EnvFor kept({{"XDG_RUNTIME_DIR", row.runtime}});
    std::optional<gui_journey::EnvFor> su;
    // su names no user it was run by.
    if (row.roots_home)
      su.emplace(std::map<std::string, std::optional<std::string>>{{"HOME", roots.string()},
                                                                   {"SUDO_USER", std::nullopt},
                                                                   {"SUDO_UID", std::nullopt},
                                                                   {"SUDO_COMMAND", std::nullopt}});
    const auto refused = refused_in_a_window(tmp.path() / "program.log", xvfb.display(), "como superusuario");
    EXPECT_EQ(refused.status, 1) << refused.log;
    EXPECT_EQ(refused.title, "Zelto Key no puede abrirse como superusuario") << refused.log;
    EXPECT_NE(refused.log.find("launch refusal says: " + row.says + "\n"), std::string::npos) << refused.log;
    EXPECT_EQ(refused.log.find("window main shown"), std::string::npos) << refused.log;
    EXPECT_EQ(entries_under(home), std::vector<std::string>{});
    EXPECT_EQ(entries_under(run), std::vector<std::string>{});
  }

  // The MCP server an AI client starts with sudo.
  const fs::path calls = tmp.path() / "calls.jsonl";
  std::ofstream(calls)
      << R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      << "\n"
      << R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"zelto_status","arguments":{}}})" << "\n";
  const int in = ::open(calls.c_str(), O_RDONLY | O_CLOEXEC);
  const fs::path answers = tmp.path() / "answers.jsonl";
  const int out = ::open(answers.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  const pid_t pid = subprocess::spawn({{ZELTO_KEY_PROGRAM, "--mcp"}, {{0, in}, {1, out}}, true, {}});
  ::close(in);
  ::close(out);
  int status = 0;
  ASSERT_TRUE(gui_harness::poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s));
  std::ifstream lines(answers);
  std::string line, last;
  while (std::getline(lines, line)) last = line;
  const nlohmann::json answer = nlohmann::json::parse(last, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << last;
  EXPECT_EQ(answer["result"]["isError"], true) << last;
  EXPECT_EQ(answer["result"]["content"][0]["text"],
            "app_folder_refused: " + said + "Cierra tu asistente y vuelve a abrirlo con tu usuario «dj», sin sudo.")
      << last;
  EXPECT_TRUE(x_window::Screen(xvfb.display()).shown([](const std::string&) { return true; }).empty());
  EXPECT_EQ(entries_under(home), std::vector<std::string>{});
}

// Another user binds names of the DJ's instance in the abstract namespace
// before the DJ's first launch and never listens there (the name an older
// build listened under, and names under its prefix), and listens under
// another: the window opens without waiting for them, a second launch hands
// over to it at once also after the whole runtime folder was removed under
// it, and nothing reaches that user.
TEST(DesktopProgram, AnotherUsersSocketsNeitherKeepTheWindowFromOpeningNorMakeASecondOne) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as another user";
  scratch_dir::ScratchDir tmp;
  gui_harness::Xvfb xvfb;
  gui_journey::ProgramEnv env(tmp.path(), xvfb.display());
  const fs::path run = tmp.path() / ".cache/com.dorvik.zeltokey/run";
  const fs::path bridge = tmp.path() / ".local/share/com.dorvik.zeltokey/mcp-bridge.json";
  const fs::path log = tmp.path() / "program.log";
  const std::string names = single_instance::abstract_name(run);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
  using instance_socket_test::listen_as_nobody;
  instance_socket_test::TheirProcess silent(
      [&] { listen_as_nobody({}, {names, names + "/00000000000000000000000000000000"}, false, report[1]); });
  instance_socket_test::TheirProcess listening([&] { listen_as_nobody({}, {names + "/theirs"}, true, report[1]); });
  ::close(report[1]);
  ASSERT_TRUE(gui_harness::poll_until(
      [&] {
        const std::string table = gui_harness::read_text("/proc/net/unix");
        return table.find("@" + names + "\n") != std::string::npos && table.find("@" + names + "/theirs") != std::string::npos;
      },
      10s))
      << "the other user's sockets never appeared";

  const pid_t first = start_window(log);
  ASSERT_TRUE(gui_harness::poll_until([&] { return bridge_pid(bridge) == first; }, 60s)) << gui_harness::read_text(log);
  const std::string started = gui_harness::read_text(log);
  EXPECT_LT(trace_ms(started, "single instance held") - trace_ms(started, "application context ready"), 5000.0)
      << started;

  fs::remove_all(run);
  subprocess::Options o;
  o.timeout = 30s;
  const auto begun = std::chrono::steady_clock::now();
  const auto second = subprocess::run({ZELTO_KEY_PROGRAM, "--minimized"}, o);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return gui_harness::read_text(log).find("second instance") != std::string::npos; }, 10s))
      << gui_harness::read_text(log);
  EXPECT_EQ(bridge_pid(bridge), first);
  char byte;
  EXPECT_LT(::read(report[0], &byte, 1), 1) << "a launch spoke to the other user's listener";
  EXPECT_TRUE(silent.running() && listening.running()) << "the other user's processes could not run";
  ::close(report[0]);
  ::kill(first, SIGTERM);
  int status = 0;
  ASSERT_TRUE(gui_harness::poll_until([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 20s))
      << gui_harness::read_text(log);
}

// A DJ (not the superuser) whose system runtime folder is shared and sticky,
// beside another user who puts an entry at the program's name there: a
// folder or a link of theirs, or a second name of a file of the DJ's (a hard
// link, which anyone may make where hard links are not protected; the test
// makes it as the superuser). Either the first launch
// meets that entry and runs under the runtime folder in the cache folder,
// and the entry goes before the next launch, which could use the shared
// folder again; or the first launch runs in the shared folder, a clean-up of
// that folder removes the DJ's entry there and the other user puts theirs in
// its place, so that the next launch is sent to the cache folder. Either way
// the next launch hands over to the window and ends: one main window, and
// the bridge file stays the window's, byte for byte.
TEST(DesktopProgram, OneWindowPerDjWhicheverRuntimeFolderALaunchFinds) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ and as another user";
  constexpr uid_t kDj = 4242;
  enum class Theirs { folder, link, second_name_of_a_djs_file };
  const struct {
    const char* what;
    Theirs theirs;
    bool first_in_shared;  // else the first launch meets their entry
  } rows[] = {
      {"their folder sends the first launch to the cache folder, then goes", Theirs::folder, false},
      {"their link sends the first launch to the cache folder, then goes", Theirs::link, false},
      {"a second name of a DJ's file sends the first launch to the cache folder, then goes",
       Theirs::second_name_of_a_djs_file, false},
      {"the DJ's entry in the shared folder cleaned away, their folder in its place", Theirs::folder, true},
      {"the DJ's entry in the shared folder cleaned away, their link in its place", Theirs::link, true},
      {"the DJ's entry in the shared folder cleaned away, a second name of a DJ's file in its place",
       Theirs::second_name_of_a_djs_file, true},
  };
  gui_harness::Xvfb xvfb;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    scratch_dir::ScratchDir tmp;
    fs::permissions(tmp.path(), fs::perms(0755));  // the DJ passes through; only the system changes it
    const fs::path home = tmp.path() / "home";
    const fs::path shared = tmp.path() / "runtime";
    const fs::path theirs = tmp.path() / "theirs";
    for (const fs::path& p : {home, shared, theirs}) fs::create_directories(p);
    ASSERT_EQ(::chown(home.c_str(), kDj, kDj), 0);
    fs::permissions(home, fs::perms(0700));
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    fs::permissions(theirs, fs::perms(0700));
    const fs::path entry = shared / "com.dorvik.zeltokey";
    const fs::path notes = home / "notes.txt";
    std::ofstream(notes) << "set del viernes\n";
    ASSERT_EQ(::chown(notes.c_str(), kDj, kDj), 0);
    const auto put_theirs = [&] {
      if (row.theirs == Theirs::second_name_of_a_djs_file) {
        ASSERT_EQ(::link(notes.c_str(), entry.c_str()), 0);
        return;
      }
      if (row.theirs == Theirs::link)
        fs::create_directory_symlink(theirs, entry);
      else
        fs::create_directory(entry);
      ASSERT_EQ(::lchown(entry.c_str(), kNobody, kNobody), 0);
    };
    gui_journey::ProgramEnv env(home, xvfb.display());
    gui_journey::EnvFor runtime({{"XDG_RUNTIME_DIR", shared.string()}});
    const fs::path bridge = home / ".local/share/com.dorvik.zeltokey/mcp-bridge.json";
    const fs::path log = tmp.path() / "first.log";
    if (!row.first_in_shared) put_theirs();
    const pid_t first = start_window(log, kDj);
    ASSERT_TRUE(gui_harness::poll_until(
        [&] {
          return bridge_pid(bridge) == first &&
                 gui_harness::read_text(log).find("window splash closed") != std::string::npos;
        },
        180s))
        << gui_harness::read_text(log);
    const fs::path in_use = row.first_in_shared ? entry : home / ".cache/com.dorvik.zeltokey/run";
    EXPECT_TRUE(fs::is_socket(in_use / "instance.sock")) << gui_harness::read_text(log);
    fs::remove_all(entry);
    if (row.first_in_shared) put_theirs();
    const std::string bridge_before = gui_harness::read_text(bridge);

    const fs::path second_log = tmp.path() / "second.log";
    const pid_t second = start_window(second_log, kDj);
    const bool ended = gui_harness::poll_until(
        [&] {
          return subprocess::has_exited(second) ||
                 gui_harness::read_text(second_log).find("single instance held") != std::string::npos;
        },
        180s);
    if (!subprocess::has_exited(second)) ::kill(second, SIGKILL);
    int status = 0;
    ::waitpid(second, &status, 0);
    const std::string second_err = gui_harness::read_text(second_log);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << second_err;
    EXPECT_EQ(second_err.find("single instance held"), std::string::npos) << second_err;
    if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      EXPECT_TRUE(gui_harness::poll_until(
          [&] { return gui_harness::read_text(log).find("second instance") != std::string::npos; }, 60s))
          << gui_harness::read_text(log);
    }
    EXPECT_EQ(gui_harness::read_text(bridge), bridge_before);
    x_window::Screen screen(xvfb.display());
    EXPECT_EQ(screen.shown([](const std::string& title) { return title == "Zelto Key"; }).size(), 1u);

    ::kill(first, SIGTERM);
    ASSERT_TRUE(gui_harness::poll_until([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 60s))
        << gui_harness::read_text(log);
    EXPECT_EQ(gui_harness::read_text(notes), "set del viernes\n");  // the DJ's file as it was
  }
}


// The program's window as the user `uid`, started in a network namespace of
// its own (its loopback up, as a machine's is), where no abstract socket
// name of another namespace can be found or reached; with `env` as its
// environment.
pid_t start_window_apart(const fs::path& log, uid_t uid, const std::vector<std::string>& env) {
  const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) throw std::runtime_error("cannot create " + log.string());
  const std::string id = std::to_string(uid);
  const std::vector<std::string> argv{"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c",
                                      "/usr/sbin/ip link set lo up && exec \"$@\"", "sh", "/usr/bin/setpriv",
                                      "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", ZELTO_KEY_PROGRAM};
  const pid_t pid = subprocess::spawn({argv, {{2, err}}, true, env});
  ::close(err);
  return pid;
}

// This process's environment, with `name` set to `value` or, without a
// value, left out.
std::vector<std::string> environment_with(const std::string& name, const std::optional<std::string>& value) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, name.size() + 1) != name + "=") out.emplace_back(*e);
  if (value) out.push_back(name + "=" + *value);
  return out;
}

// Two launches of the DJ's at once from two places whose runtime folders
// differ: a session with a runtime folder of its own, and a shell without
// one, which uses the runtime folder in the cache folder. Each runs in a
// network namespace of its own, so neither finds the other under the
// abstract names. The lock of the runtime folder in the cache folder, which
// every launch takes first, decides: one launch holds the single instance
// and shows the window; the other hands over to it or ends saying why,
// without a window of its own.
TEST(DesktopProgram, TheCacheFoldersLockDecidesTheWindowWhereNoAbstractNameIsFound) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ and give a launch a network of its own";
  if (subprocess::run({"/usr/bin/unshare", "--net", "--", "/usr/sbin/ip", "link", "set", "lo", "up"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a network namespace of its own";
  constexpr uid_t kDj = 4242;
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path home = tmp.path() / "home";
  const fs::path session_runtime = tmp.path() / "runtime";
  for (const fs::path& p : {home, session_runtime}) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), kDj, kDj), 0);
    fs::permissions(p, fs::perms(0700));
  }
  gui_harness::Xvfb xvfb;
  gui_journey::ProgramEnv env(home, xvfb.display());
  const struct {
    const char* what;
    std::optional<std::string> runtime;
  } launches[] = {{"from the session", session_runtime.string()}, {"from a shell without a runtime folder", std::nullopt}};
  std::vector<pid_t> pids;
  std::vector<fs::path> logs;
  for (const auto& launch : launches) {
    logs.push_back(tmp.path() / (std::to_string(logs.size()) + ".log"));
    pids.push_back(start_window_apart(logs.back(), kDj, environment_with("XDG_RUNTIME_DIR", launch.runtime)));
  }
  const auto held = [&](std::size_t i) {
    return gui_harness::read_text(logs[i]).find("single instance held") != std::string::npos;
  };
  // A launch that never reached the running window says so, and why.
  const std::string unreachable = "single instance: the running instance could not be reached within 5 s: it holds "
                                  "the lock in " +
                                  (home / ".cache/com.dorvik.zeltokey/run").string() + ", but nothing of this user's "
                                  "listens at ";
  const auto settled = [&](std::size_t i) { return held(i) || subprocess::has_exited(pids[i]); };
  const bool both_settled = gui_harness::poll_until([&] { return settled(0) && settled(1); }, 180s);
  std::size_t windows = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(launches[i].what);
    if (held(i)) {
      ++windows;
      // The main window on the screen, the splash (of the same title) closed.
      EXPECT_TRUE(gui_harness::poll_until(
          [&] {
            const std::string log = gui_harness::read_text(logs[i]);
            return log.find("window main shown") != std::string::npos &&
                   log.find("window splash closed") != std::string::npos;
          },
          180s))
          << gui_harness::read_text(logs[i]);
    } else if (subprocess::has_exited(pids[i])) {
      int status = 0;
      ::waitpid(pids[i], &status, 0);
      const std::string log = gui_harness::read_text(logs[i]);
      const bool handed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      const bool said_why = WIFEXITED(status) && WEXITSTATUS(status) == 1 && log.find(unreachable) != std::string::npos;
      EXPECT_TRUE(handed || said_why) << status << "\n" << log;
      EXPECT_EQ(log.find("window main shown"), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(both_settled) << gui_harness::read_text(logs[0]) << gui_harness::read_text(logs[1]);
  EXPECT_EQ(windows, 1u) << gui_harness::read_text(logs[0]) << gui_harness::read_text(logs[1]);
  x_window::Screen screen(xvfb.display());
  // The splash's closing reaches the display a moment after its log line.
  std::size_t on_screen = 0;
  EXPECT_TRUE(gui_harness::poll_until(
      [&] { return (on_screen = screen.shown([](const std::string& title) { return title == "Zelto Key"; }).size()) == windows; },
      10s))
      << on_screen << " windows on the screen";
  const auto end_all = [&] {
    for (pid_t pid : pids)
      if (!subprocess::has_exited(pid)) ::kill(pid, SIGTERM);
    for (pid_t pid : pids) {
      int status = 0;
      if (!gui_harness::poll_until([&] { return subprocess::has_exited(pid); }, 60s)) ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pids.clear();
    logs.clear();
  };
  end_all();

  // The session's window alone, then a launch from the shell: it cannot
  // reach that window, and ends saying so rather than that the window did
  // not take the hand-over.
  logs = {tmp.path() / "session.log", tmp.path() / "shell.log"};
  pids.push_back(start_window_apart(logs[0], kDj, environment_with("XDG_RUNTIME_DIR", session_runtime.string())));
  ASSERT_TRUE(gui_harness::poll_until([&] { return held(0); }, 180s)) << gui_harness::read_text(logs[0]);
  pids.push_back(start_window_apart(logs[1], kDj, environment_with("XDG_RUNTIME_DIR", std::nullopt)));
  ASSERT_TRUE(gui_harness::poll_until([&] { return subprocess::has_exited(pids[1]); }, 60s));
  int status = 0;
  ASSERT_EQ(::waitpid(pids[1], &status, 0), pids[1]);
  const std::string log = gui_harness::read_text(logs[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << log;
  EXPECT_NE(log.find(unreachable + (home / ".cache/com.dorvik.zeltokey/run/instance.sock").string() + ", and none of its "
                     "names in the abstract socket namespace is seen from this launch"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("did not take the hand-over"), std::string::npos) << log;
  EXPECT_EQ(log.find("window main shown"), std::string::npos) << log;
  pids.pop_back();
  end_all();
}

}  // namespace
