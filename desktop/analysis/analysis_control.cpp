#include "analysis/analysis_control.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "engine_process/engine_launch.hpp"
#include "support/secure_random.hpp"
#include "support/private_files.hpp"

namespace analysis_control {
namespace fs = std::filesystem;
namespace {

std::mutex g_mu;
Slot g_slot;
bool g_poisoned = false;
std::mutex g_clock_mu;
Clock g_clock;
std::atomic<std::uint64_t> g_run_counter{1};

}  // namespace

void with_slot(const std::function<void(Slot&)>& fn) {
  std::lock_guard lock(g_mu);
  if (g_poisoned) throw ControlError("analysis_control_unavailable");
  try {
    fn(g_slot);
  } catch (const ControlError&) {
    throw;  // a refusal, not a failure of the holder
  } catch (...) {
    g_poisoned = true;
    throw;
  }
}

std::uint64_t next_run_number() { return g_run_counter.fetch_add(1); }

void set_clock_for_tests(Clock clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

void poison_for_tests(bool poisoned) {
  std::lock_guard lock(g_mu);
  g_poisoned = poisoned;
  if (!poisoned) g_slot = Slot{};
}

std::uint64_t now_ms() {
  {
    std::lock_guard lock(g_clock_mu);
    if (g_clock) return g_clock();
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t expiry_after(std::uint64_t now) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return now > kMax - kPreparedLifetimeMs ? kMax : now + kPreparedLifetimeMs;
}

bool is_session_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string new_session_id() {
  unsigned char bytes[16];
  secure_random::fill(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

SessionPaths session_paths(const fs::path& sessions_root, std::string_view session_id) {
  if (!is_session_id(session_id)) throw ControlError("prepared_contract_invalid");
  SessionPaths p;
  p.session_id = std::string(session_id);
  p.folder = sessions_root / p.session_id;
  p.request = p.folder / "request.json";
  p.prepared_partial = p.folder / "prepared.json.partial";
  p.prepared = p.folder / "prepared.json";
  p.consent = p.folder / "consent.json";
  return p;
}

namespace {

// Why, in the DJ's words: the rule's reasons, else the system's message.
std::string why_for_dj(std::string_view why) {
  static const std::pair<std::string_view, std::string_view> kReasons[] = {
      {"it is a link", "es un enlace"},
      {"it is no plain file", "no es un archivo normal"},
      {"it belongs to another user", "es de otro usuario de este equipo"},
      {"another name reaches it", "otro nombre lleva también a él"},
      {"nested too deep", "tiene demasiadas carpetas una dentro de otra"},
      {"changed while it was removed", "cambió mientras se borraba"},
  };
  for (const auto& [reason, text] : kReasons)
    if (why == reason) return std::string(text);
  return std::string(why);
}

std::string quoted(const fs::path& p) { return "«" + p.string() + "»"; }

// The reason of a failure about `where` ("<where>: <why>", or the rule's
// refusal of a file), else its whole text. A refusal by the folder rule is
// said in the DJ's words, naming where it was found when that is not `about`.
std::string reason_of(const private_files::Failure& f, const fs::path& about) {
  using private_files::Problem;
  const auto at_where = [&](const char* text) {
    return (f.where.empty() || f.where == about ? "" : quoted(f.where) + " ") + text;
  };
  switch (f.problem) {
    case Problem::other_owner: return at_where("es de otro usuario de este equipo");
    case Problem::open_to_others: return at_where("lo pueden cambiar otros usuarios de este equipo");
    case Problem::link_in_shared_folder: return at_where("es un enlace en una carpeta que otros usuarios pueden cambiar");
    case Problem::not_absolute: return at_where("no es una ruta absoluta");
    case Problem::none: break;
  }
  const std::string& t = f.text;
  const std::string at = f.where.string();
  if (!at.empty() && t.rfind(at, 0) == 0) {
    const std::string_view rest = std::string_view(t).substr(at.size());
    if (rest.rfind(private_files::kNotOwnFile, 0) == 0) return std::string(rest.substr(private_files::kNotOwnFile.size()));
    if (rest.rfind(": ", 0) == 0) return std::string(rest.substr(2));
  }
  return t;
}

}  // namespace

std::string folder_not_made(const fs::path& root, int error) {
  return "Zelto Key no pudo crear la carpeta de su sesión de análisis en " + quoted(root) + ": " +
         std::strerror(error) + ".";
}

std::string folder_not_removed(const fs::path& folder, const private_files::Failure& left) {
  const bool named = left.problem != private_files::Problem::none;  // reason_of names where
  std::string where = named || left.where.empty() || left.where == folder ? "" : quoted(left.where) + " ";
  return "Zelto Key no pudo borrar la carpeta de su sesión de análisis " + quoted(folder) + ": " + where +
         why_for_dj(reason_of(left, folder)) + ".";
}

std::string file_not_written(const fs::path& file, const private_files::Failure& failure) {
  return "Zelto Key no pudo guardar " + quoted(file) + ", un archivo de su sesión de análisis: " +
         why_for_dj(reason_of(failure, file)) + ". Prueba de nuevo.";
}

std::string file_refused(const fs::path& file, const private_files::Failure& failure) {
  return "Zelto Key no usó " + quoted(file) + ", un archivo de su sesión de análisis: " +
         why_for_dj(reason_of(failure, file)) + ". Vuelve a analizar la carpeta.";
}

std::string read_session_file(const fs::path& file, std::uint64_t max_bytes) {
  private_files::Folder folder;
  std::string bytes;
  if (auto f = private_files::open_folder(file.parent_path(), folder, false)) throw ControlError(file_refused(file, *f));
  if (auto f = private_files::read_whole(folder, file.filename().string(), bytes, max_bytes))
    throw ControlError(f->error == EFBIG ? "prepared_contract_invalid" : file_refused(file, *f));
  return bytes;
}

void check_session_file(const fs::path& file) {
  private_files::Folder folder;
  if (auto f = private_files::open_folder(file.parent_path(), folder, false)) throw ControlError(file_refused(file, *f));
  if (auto f = private_files::check_own_file(folder, file.filename().string())) throw ControlError(file_refused(file, *f));
}

std::optional<std::string> remove_dir_if_present(const fs::path& path) {
  // By the rule of the program's own files: no link followed, no folder of
  // another user entered.
  if (auto left = private_files::remove_tree(path)) return folder_not_removed(path, *left);
  return std::nullopt;
}

void init_analysis_control(Slot& slot, const fs::path& sessions_root) {
  if (slot.initialised) return;
  slot = Slot{};
  slot.initialised = true;
  slot.sessions_root = sessions_root;
}

std::optional<std::string> remove_prepared_session(Slot& slot) {
  if (slot.phase == Phase::Idle || !slot.session) return std::nullopt;
  if (!slot.session->folder.empty())
    if (auto err = remove_dir_if_present(slot.session->folder)) return err;
  const bool initialised = slot.initialised;
  const fs::path root = slot.sessions_root;
  const bool cancelled = slot.cancelled;
  slot = Slot{};
  slot.initialised = initialised;
  slot.sessions_root = root;
  slot.cancelled = cancelled;
  return std::nullopt;
}

bool prepared_and_expired(const Slot& slot, std::uint64_t now) {
  return slot.phase == Phase::Prepared && slot.session && slot.session->consent_expires_at_ms &&
         now >= *slot.session->consent_expires_at_ms;
}

namespace {

// Removes an expired prepared session and throws its refusal.
[[noreturn]] void expire(Slot& slot) {
  if (auto err = remove_prepared_session(slot)) throw ControlError(*err);
  throw ControlError("prepared_session_expired");
}

// Removes session folders of earlier program runs older than a day. This
// is housekeeping: what it cannot read or remove (another user's folder
// left at a session name, a folder the DJ made read-only) is left, said once
// on the error output, and the preparation goes on.
void sweep_stale_sessions(const fs::path& root, std::uint64_t now) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;  // gone meanwhile
    if (!S_ISDIR(st.st_mode) || !is_session_id(entry.filename().string())) continue;
    if (st.st_mtim.tv_sec < 0) continue;
    const std::uint64_t mtime_ms =
        static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    if (now > mtime_ms && now - mtime_ms > kStaleSessionAgeMs) private_files::remove_leftover(entry);
  }
  if (ec) private_files::say_once("cannot list " + root.string() + " for stale sessions: " + ec.message() + "; they are left in place");
}

}  // namespace

SessionPaths begin_prepared_session(Slot& slot, std::uint64_t run, std::uint64_t now) {
  switch (slot.phase) {
    case Phase::Prepared:
      if (auto err = remove_prepared_session(slot)) throw ControlError(*err);
      break;
    case Phase::Preparing:
    case Phase::Executing:
      throw ControlError("analysis_already_running");
    case Phase::Idle:
      break;
  }
  // A refusal of the folder is said on the error output by the rule itself,
  // and to the page with the folder and why: no retry would mend it.
  if (const auto failure = private_files::ensure_folder(slot.sessions_root)) {
    if (failure->problem != private_files::Problem::none)
      throw ControlError(private_files::folder_code(*failure, slot.sessions_root));
    throw ControlError(folder_not_made(slot.sessions_root, failure->error));
  }
  sweep_stale_sessions(slot.sessions_root, now);
  int error = EEXIST;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    SessionPaths p = session_paths(slot.sessions_root, new_session_id());
    if (::mkdir(p.folder.c_str(), private_files::kDirMode) != 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    slot.cancelled = false;
    slot.phase = Phase::Preparing;
    slot.session = Session{p.session_id, p.folder, std::nullopt};
    slot.child = child_handle::ChildHandle();
    slot.run_token = run;
    slot.manifest.reset();
    slot.request_key.clear();
    return p;
  }
  throw ControlError(folder_not_made(slot.sessions_root, error));
}

bool abandon_session(Slot& slot, std::uint64_t run, bool stop_child) {
  if (prepared_and_expired(slot, now_ms())) expire(slot);
  // Only this run's session: after a cancel, a newer preparation may own
  // the slot, and its session and child must survive our failure.
  if (slot.phase != Phase::Preparing || slot.run_token != run) return false;
  if (stop_child) slot.child.terminate(SIGTERM);
  slot.cancelled = true;
  if (auto err = remove_prepared_session(slot)) throw ControlError(*err);
  return true;
}

std::optional<std::string> register_engine_child(std::uint64_t run, pid_t pid) {
  std::optional<std::string> code;
  try {
    with_slot([&](Slot& s) {
      if ((s.phase == Phase::Preparing || s.phase == Phase::Executing) && s.run_token == run)
        s.child = child_handle::ChildHandle(pid);
      else
        code = "analysis_session_stale";
    });
  } catch (const ControlError& e) {
    code = e.what();
  }
  return code;
}

void unregister_engine_child(std::uint64_t run, pid_t pid) {
  try {
    with_slot([&](Slot& s) {
      if ((s.phase == Phase::Preparing || s.phase == Phase::Executing) && s.run_token == run &&
          s.child.pid() == pid)
        s.child = child_handle::ChildHandle();
    });
  } catch (const ControlError&) {
  }
}

bool run_was_cancelled(std::uint64_t run) {
  bool cancelled = true;
  try {
    with_slot([&](Slot& s) {
      cancelled = !(s.phase == Phase::Executing && s.run_token == run && !s.cancelled);
    });
  } catch (const ControlError&) {
  }
  return cancelled;
}

bool discard_prepared_session(std::string_view session_id) {
  bool result = false;
  with_slot([&](Slot& slot) {
    if (!slot.initialised) throw ControlError("prepared_session_stale");
    if (!is_session_id(session_id)) throw ControlError("prepared_contract_invalid");
    if (prepared_and_expired(slot, now_ms())) expire(slot);
    if (slot.phase == Phase::Prepared && slot.session && slot.session->id == session_id) {
      if (auto err = remove_prepared_session(slot)) throw ControlError(*err);
      result = true;
      return;
    }
    throw ControlError("prepared_session_stale");
  });
  return result;
}

bool cancel(int signal_number) {
  bool result = false;
  with_slot([&](Slot& slot) {
    if (!slot.initialised) return;
    if (prepared_and_expired(slot, now_ms())) expire(slot);
    if (slot.phase == Phase::Idle) return;
    // The child is signalled through its pidfd: a child that has already
    // been reaped is not signalled, nor is the group its pid once named.
    // Its end is the user's, not a failure of the engine.
    if (slot.child.valid()) engine_launch::end_by_program(static_cast<std::uint32_t>(slot.child.pid()));
    slot.child.terminate(signal_number);
    slot.cancelled = true;
    if (auto err = remove_prepared_session(slot)) throw ControlError(*err);
    result = true;
  });
  return result;
}

void clear_analysis_sessions(const fs::path& app_data_dir) {
  if (!app_data_dir.empty()) private_files::remove_leftover(app_data_dir / std::string(kSessionsDirName));
}

}  // namespace analysis_control
