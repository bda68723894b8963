// The two consents on a disk that will not keep them: the program's
// telemetry in a process of its own (the real consent commands, queueing
// and upload, sent to a loopback service that counts what reaches it), its
// data folder on a disk that is full, read-only, or that fails the write
// once. A withdrawal holds for uploads at once and is kept on disk as soon
// as the disk lets it; a grant that cannot be kept is not acted on; either
// way the DJ reads, in Spanish, which folder could not keep it and why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/subprocess.hpp"
#include "support/loopback_server.hpp"
#include "support/private_files.hpp"
#include "support/scratch_dir.hpp"
#include "support/telemetry_state.hpp"
#include "testutil/held_namespace.hpp"

// Its own namespace: the unity build puts it beside other tests.
namespace consent_test {

namespace fs = std::filesystem;
using nlohmann::json;
using telemetry_state::Consent;
using telemetry_state::TelemetryState;

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One run of the telemetry fixture on `data`, uploading to `service`; the
// argument list starts with `prefix` (a way into a mount namespace) and the
// environment adds `env`. Its error output is kept in `log`.
class TelemetryRun {
 public:
  TelemetryRun(const std::vector<std::string>& prefix, const std::vector<std::string>& env, const fs::path& home,
            const fs::path& data, const std::string& service, const fs::path& log)
      : log_(log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {ZELTO_TELEMETRY_FIXTURE, data.string(), service});
    std::vector<std::string> environment{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), env.begin(), env.end());
    pid_ = subprocess::spawn({argv, {{0, in[0]}, {1, out[1]}, {2, err}}, true, environment});
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    to_ = in[1];
    from_ = out[0];
  }
  ~TelemetryRun() { end(); }
  TelemetryRun(const TelemetryRun&) = delete;
  TelemetryRun& operator=(const TelemetryRun&) = delete;

  // The answer to one command line, or {"err": "<no reply>"}.
  json call(const std::string& line) {
    private_files::write_all(to_, line + "\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
        const std::string answer = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return json::parse(answer);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return json{{"err", "<no reply>"}};
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return json{{"err", "<no reply>"}};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Closes its input and waits for its end; its error output.
  std::string end() {
    if (pid_ > 0) {
      ::close(to_);
      int status = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!subprocess::has_exited(pid_) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!subprocess::has_exited(pid_)) ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ::close(from_);
      pid_ = -1;
    }
    return read_all(log_);
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

enum class Which { usage, diagnostics };

// The record as the program left it: the one consent of the row given with
// three events waiting (`given`) or refused with none, the other refused
// with none.
void seed(const fs::path& data, Which which, bool given) {
  TelemetryState s = telemetry_state::load_telemetry_state(data);
  s.consent = which == Which::usage && given ? Consent::Granted : Consent::Denied;
  s.diagnostics_enabled = which == Which::diagnostics && given;
  for (int i = 0; given && i < 3; ++i) {
    if (which == Which::usage) {
      auto e = telemetry_state::make_event(s, "usage", "export_started", json{{"format", "m3u8"}});
      e.seq = ++s.events_total;
      s.events.push_back(e);
    } else {
      auto e = telemetry_state::make_event(s, "diagnostic", "app_started", json::object());
      e.seq = ++s.diagnostic_events_total;
      s.diagnostic_events.push_back(e);
    }
  }
  telemetry_state::save_telemetry_state(data, s);
}

// The events of one kind ("usage", "diagnostic") the service received.
std::size_t received(const loopback_server::LoopbackServer& service, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& r : service.requests()) {
    const json body = json::parse(r.body);
    for (const auto& e : body.at("events")) n += e.at("event_type") == kind ? 1 : 0;
  }
  return n;
}

// A data folder on a disk that refuses to keep the record: made (the
// record already in it), mended (the disk keeps writes again), and what the
// DJ reads about it.
struct Disk {
  const char* name;
  // Sets the disk up over `share` with what `seeded` holds; the namespace's
  // holder, or none.
  std::function<std::unique_ptr<held_namespace::Holder>(const fs::path& share, const fs::path& seeded,
                                                        const fs::path& said)>
      make;
  std::vector<std::string> env;  // added to the program's environment ("{data}" stands for the data folder)
  std::function<void(held_namespace::Holder*, const fs::path& share)> mend;
  const char* why;     // the cause
  const char* remedy;  // what the DJ can do, or ""
  bool try_again;      // whether trying again may end otherwise
};

TEST(ConsentOnAFailingDisk, AWithdrawalHoldsForUploadsAtOnceAndAGrantNotKeptIsNotActedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can mount the failing disks";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  const auto mounted = [](const char* after_copy) {
    return [after_copy](const fs::path& share, const fs::path& seeded, const fs::path& said) {
      return std::make_unique<held_namespace::Holder>(
          std::string("mount -t tmpfs -o size=1m,mode=0700 zelto-test-disk \"$1\" && cp -a \"$2\"/. \"$1\"/ && ") +
              after_copy + " && echo ready && { read -r _ || true; }",
          std::vector<std::string>{share.string(), seeded.string()}, said);
    };
  };
  const Disk disks[] = {
      {"a full disk", mounted("{ cat /dev/zero > \"$1/filler\" 2>/dev/null; true; }"), {},
       [](held_namespace::Holder* held, const fs::path& share) { fs::remove(held->here(share / "filler")); },
       "no queda espacio en el disco", "Libera espacio en ese disco.", false},
      {"a read-only disk", mounted("mount -o remount,ro \"$1\""), {},
       [](held_namespace::Holder* held, const fs::path& share) {
         std::vector<std::string> argv = held->runner();
         argv.insert(argv.end(), {"/bin/mount", "-o", "remount,rw", share.string()});
         const auto r = subprocess::run(argv);
         ASSERT_EQ(r.exit_code, 0) << r.err;
       },
       "el disco es de solo lectura", "Si ese disco no debería ser de solo lectura, vuelve a montarlo con escritura.",
       false},
#ifdef ZELTO_TEST_FAULT_SHIM
      {"a disk that fails the write once", nullptr,
       {"LD_PRELOAD=" + std::string(ZELTO_TEST_FAULT_SHIM), "ASAN_OPTIONS=verify_asan_link_order=0",
        "ZELTO_TEST_FAULT_ERRNO=5", "ZELTO_TEST_FAULT_AT_CALL=rename 1 {data}/telemetry.enc"},
       nullptr, "el disco dio un error de lectura o escritura", "", true},
#endif
  };
  const struct {
    Which which;
    const char* set;    // the page's command
    const char* get;    // and its reader
    const char* event;  // the fixture's command that queues one of its events
    const char* kind;   // their kind in the upload
    const char* what;   // the choice, as the DJ reads it
    const char* none;   // "nothing of them"
    const char* off;    // how it stays when a grant is not kept
  } consents[] = {
      {Which::usage, "set_telemetry_consent", "get_telemetry_consent", "usage_event", "usage",
       "compartir estadísticas de uso", "ninguna", "así que no se comparten"},
      {Which::diagnostics, "set_diagnostics_consent", "get_diagnostics_consent", "diagnostic_event", "diagnostic",
       "enviar diagnósticos técnicos", "ninguno", "así que no se envían"},
  };
  for (const Disk& disk : disks) {
    for (const auto& c : consents) {
      for (const bool withdraw : {true, false}) {
        SCOPED_TRACE(std::string(disk.name) + ", " + c.set + (withdraw ? " false" : " true"));
        scratch_dir::ScratchDir tmp;
        const fs::path home = tmp.path() / "home", share = home / ".local/share", seeded = tmp.path() / "seeded";
        const fs::path data = share / "com.dorvik.zeltokey";
        fs::create_directories(share);
        std::unique_ptr<held_namespace::Holder> held;
        std::vector<std::string> prefix;
        if (disk.make) {
          seed(seeded / data.filename(), c.which, withdraw);
          held = disk.make(share, seeded, tmp.path() / "holder.err");
          prefix = held->runner();
        } else {
          seed(data, c.which, withdraw);
        }
        std::vector<std::string> env = disk.env;
        for (auto& e : env)
          if (const auto at = e.find("{data}"); at != std::string::npos) e.replace(at, 6, data.string());
        loopback_server::LoopbackServer service(
            [](const loopback_server::Request&) { return loopback_server::Reply{200, R"({"ok":true})"}; });
        const auto start = [&](const char* log) {
          return std::make_unique<TelemetryRun>(prefix, env, home, data, service.base_url(), tmp.path() / log);
        };

        auto program = start("first.log");
        const std::string where = "(«" + data.string() + "»: " + disk.why + ")";
        const std::string remedy = *disk.remedy ? std::string(" ") + disk.remedy : "";
        const std::string told =
            withdraw ? std::string("Zelto Key no pudo guardar que no quieres ") + c.what + " " + where +
                           ". Mientras siga abierto no enviará " + c.none +
                           ", y lo guardará en cuanto pueda; si lo cierras antes, al volver a abrirlo "
                           "revisa este ajuste en Ajustes › Avanzado." + remedy
                     : std::string("Zelto Key no pudo guardar que quieres ") + c.what + " " + where + ", " + c.off +
                           "." + (disk.try_again ? " Prueba de nuevo." : remedy);
        EXPECT_EQ(program->call(std::string(c.set) + (withdraw ? " false" : " true")), json({{"err", told}}));
        // What holds, as the page reads it back.
        EXPECT_EQ(program->call(c.get), json({{"ok", false}}));
        program->call(c.event);
        program->call("flush");
        EXPECT_EQ(received(service, c.kind), 0u) << "sent while the disk refused";

        // The disk keeps writes again: the next pass keeps the withdrawal,
        // and nothing was queued meanwhile.
        if (disk.mend) disk.mend(held.get(), share);
        program->call(c.event);
        program->call("flush");
        EXPECT_EQ(received(service, c.kind), 0u) << "sent once the disk kept writes again";
        const std::string first_log = program->end();

        // The next start reads what the disk kept; a grant given now is kept
        // and acted on, so the service above does count what it receives.
        env.clear();  // the fault shim's disk is sound again
        program = start("next.log");
        EXPECT_EQ(program->call(c.get), json({{"ok", false}})) << first_log;
        program->call("flush");
        EXPECT_EQ(received(service, c.kind), 0u) << "sent at the next start";
        EXPECT_EQ(program->call(std::string(c.set) + " true"), json({{"ok", nullptr}}));
        EXPECT_EQ(program->call(c.event), json({{"ok", nullptr}}));
        EXPECT_EQ(program->call("flush"), json({{"ok", nullptr}}));
        EXPECT_EQ(received(service, c.kind), 1u) << program->end();
      }
    }
  }
}

}  // namespace consent_test
