#include "testutil/engine_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "testutil/djay_library_fixtures.hpp"

namespace engine_process {

using namespace std::chrono_literals;

Run::Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
         const fs::path& err)
    : out_(out), err_(err) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : vars) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.empty() ? "/dev/null" : err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Run::~Run() { kill(); }

bool Run::stopped() {
  for (auto until = std::chrono::steady_clock::now() + 60s; pid_ > 0 && std::chrono::steady_clock::now() < until;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
    if (r == pid_ && WIFSTOPPED(status)) return true;
    if (r == pid_) pid_ = -1;
    else std::this_thread::sleep_for(5ms);
  }
  return false;
}

void Run::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void Run::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Run::output() {
  resume();
  for (auto until = std::chrono::steady_clock::now() + 120s; pid_ > 0 && std::chrono::steady_clock::now() < until;) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    else std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pid_, -1) << "the engine did not end";
  return fs::exists(out_) ? djay_library_fixtures::file_bytes(out_) : std::string();
}

nlohmann::json Run::answer() {
  const std::string out = output();
  return nlohmann::json::parse(out.empty() ? std::string("null") : out, nullptr, false);
}

std::string Run::errors() const {
  return !err_.empty() && fs::exists(err_) ? djay_library_fixtures::file_bytes(err_) : std::string();
}

std::vector<std::string> counted_reads(const fs::path& counter, const std::string& pattern, const FailingReads& fail) {
  std::vector<std::string> env = {"ZELTO_TEST_FAULT_ERRNO=" + std::to_string(fail.err),
                                  "ZELTO_TEST_FAULT_READS=" + counter.string() + " " + pattern};
  if (fail.from <= 0) return env;
  env.push_back("ZELTO_TEST_FAULT_READ_NTH=" + std::to_string(fail.from));
  if (fail.every_time) env.push_back("ZELTO_TEST_FAULT_READ_ON=1");
  if (fail.page > 0)
    env.push_back("ZELTO_TEST_FAULT_READ_PAGE=" + std::to_string(fail.page_size) + " " + std::to_string(fail.page));
  if (!fail.note.empty()) env.push_back("ZELTO_TEST_FAULT_NOTE=" + fail.note.string());
  return env;
}

long reads_counted(const fs::path& counter) {
  std::error_code ec;
  const auto n = fs::file_size(counter, ec);
  return ec ? 0 : static_cast<long>(n);
}

std::vector<fs::path> backups_kept(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().front() == '2') out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string file_named(const std::string& text) {
  static const std::string kSaid = "el disco dio un error al leer \"";
  const auto at = text.find(kSaid);
  if (at == std::string::npos) return {};
  const auto from = at + kSaid.size();
  return text.substr(from, text.find('"', from) - from);
}

}  // namespace engine_process
