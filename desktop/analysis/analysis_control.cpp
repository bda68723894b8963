#include "analysis/analysis_control.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/snapshot_folder.hpp"
#include "core/unique_fd.hpp"
#include "engine_process/engine_launch.hpp"
#include "support/dj_words.hpp"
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

namespace {

// The session folders this process holds (hold_session_folder), by their
// identity: the exit removes them as its own, where another instance's are
// left. Never destroyed: holders live in objects of static lifetime (the
// slot above) that are destroyed at exit after anything defined here.
struct OwnHolds {
  std::mutex mu;
  std::set<std::pair<dev_t, ino_t>> ids;
};
OwnHolds& own_holds() {
  static OwnHolds* const holds = new OwnHolds;
  return *holds;
}

class SessionHold {
 public:
  SessionHold(unique_fd::Fd fd, const struct stat& st) : fd_(std::move(fd)), id_(st.st_dev, st.st_ino) {
    OwnHolds& holds = own_holds();
    std::lock_guard lock(holds.mu);
    holds.ids.insert(id_);
  }
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  ~SessionHold() {
    OwnHolds& holds = own_holds();
    std::lock_guard lock(holds.mu);
    holds.ids.erase(id_);
  }

 private:
  unique_fd::Fd fd_;
  std::pair<dev_t, ino_t> id_;
};

// Removes the session folder `name` of the sessions folder open at `dir`
// (`shown` its path) once it holds it: its own lock taken without waiting,
// or one of this process's own, so that another instance's live session is
// passed by. What is at a session's name and no folder (a link, a file) is
// removed as any leftover.
void remove_session_at(int dir, const std::string& name, const fs::path& shown) {
  const unique_fd::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    if (errno == ENOTDIR || errno == ELOOP) private_files::remove_leftover(shown);
    return;
  }
  bool own = false;
  {
    OwnHolds& holds = own_holds();
    std::lock_guard lock(holds.mu);
    own = holds.ids.count({st.st_dev, st.st_ino}) != 0;
  }
  while (!own && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return;  // another instance's, live
    if (errno != EINTR) break;         // no locks on this file system: nobody can hold it
  }
  // Only where its name still reaches the folder held.
  struct stat named {};
  if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
      named.st_ino != st.st_ino)
    return;
  if (auto left = private_files::remove_tree_at(dir, name, shown))
    private_files::say_once("cannot remove " + *left + "; left in place");
}

}  // namespace

std::shared_ptr<const void> hold_session_folder(const fs::path& folder) {
  if (folder.empty()) return nullptr;
  unique_fd::Fd fd = snapshot_folder::hold(folder);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return nullptr;
  return std::make_shared<const SessionHold>(std::move(fd), st);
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

std::string quoted(const fs::path& p) { return "«" + p.string() + "»"; }

// The reason of a failure about `about` in the DJ's words; a refusal by the
// folder rule names where it was found when that is not `about`.
std::string reason_of(const private_files::Failure& f, const fs::path& about,
                      dj_words::Doing doing = dj_words::Doing::writing) {
  const std::string why = dj_words::cause(f, doing);
  if (f.problem != private_files::Problem::none && !f.where.empty() && f.where != about)
    return quoted(f.where) + " " + why;
  return why;
}

// Whether the same step may end otherwise when the DJ tries again: not for
// a full, read-only or forbidden place, nor for what the rule refused.
bool worth_retrying(const private_files::Failure& f) {
  return f.problem == private_files::Problem::none && system_words::may_pass_on_retry(f.error);
}

}  // namespace

std::string nowhere_to_keep(const std::vector<dj_words::Unkept>& places) {
  std::string text = "Zelto Key no pudo guardar los archivos de su sesión de análisis en ningún sitio";
  for (std::size_t i = 0; i < places.size(); ++i) text += (i == 0 ? ": " : "; ") + dj_words::place_and_cause(places[i]);
  text += ".";
  for (const auto& u : places)
    if (const std::string r = dj_words::remedy(u); !r.empty()) return text + " " + r;
  return text;
}

std::string folder_not_removed(const fs::path& folder, const private_files::Failure& left) {
  const bool named = left.problem != private_files::Problem::none;  // reason_of names where
  std::string where = named || left.where.empty() || left.where == folder ? "" : quoted(left.where) + " ";
  return "Zelto Key no pudo borrar la carpeta de su sesión de análisis " + quoted(folder) + ": " + where +
         reason_of(left, folder) + ".";
}

std::string file_not_written(const fs::path& file, const private_files::Failure& failure) {
  return "Zelto Key no pudo guardar " + quoted(file) + ", un archivo de su sesión de análisis: " +
         reason_of(failure, file) + "." + (worth_retrying(failure) ? " Prueba de nuevo." : "");
}

std::string file_refused(const fs::path& file, const private_files::Failure& failure) {
  return "Zelto Key no usó " + quoted(file) + ", un archivo de su sesión de análisis: " +
         reason_of(failure, file, dj_words::Doing::reading) + ". Vuelve a analizar la carpeta.";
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

// What a session folder holds: its files (session_paths), and the
// temporary names they are written under (private_files::replace_in).
bool is_session_file(std::string_view name) {
  for (const char* file : {"request.json", "prepared.json.partial", "prepared.json", "consent.json"})
    if (name == file) return true;
  return private_files::is_temporary_name(name);
}

// A session folder an earlier run left: of a session's name, holding
// only a session's files, nothing changed in it for a day, held by no
// instance (see snapshot_folder).
const snapshot_folder::Kind& session_kind() {
  static const snapshot_folder::Kind kind{
      [](std::string_view name) { return is_session_id(name); },
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(kStaleSessionAgeMs)), is_session_file};
  return kind;
}

// What a sweep of `dir` could not do: said once on the error output, and
// the preparation goes on. This is housekeeping.
void say_unswept(const fs::path& dir, const fs::path& where, const std::error_code& error) {
  if (where == dir)
    private_files::say_once("cannot list " + dir.string() + " for stale sessions: " + error.message() +
                            "; they are left in place");
  else
    private_files::say_once("cannot remove " + where.string() + ": " + error.message() + "; left in place");
}

// Removes the session folders of earlier program runs in `root`.
void sweep_stale_sessions(const fs::path& root) {
  snapshot_folder::sweep(root, session_kind(),
                         [&](const fs::path& where, const std::error_code& error) { say_unswept(root, where, error); });
}

// The name of the folder a process makes in the system's temporary folder
// for its sessions, before mkdtemp's six letters or digits.
constexpr std::string_view kTempPlacePrefix = "zelto-key-sessions-";

// Removes the folders that processes killed a day ago or more left in the
// system's temporary folder `temp`, with the sessions in them: each is
// held by its process while it lives, and goes only once every session in
// it is a leftover too.
void sweep_stale_places(const fs::path& temp) {
  static const snapshot_folder::Kind kind{
      [](std::string_view name) { return private_files::is_temporary_name(name, kTempPlacePrefix); },
      session_kind().max_age, [](std::string_view) { return false; }, &session_kind()};
  snapshot_folder::sweep(temp, kind,
                         [&](const fs::path& where, const std::error_code& error) { say_unswept(temp, where, error); });
}

// Called once a sessions folder is listed for the exit's removal; tests only.
std::mutex g_listed_mu;
std::function<void(const fs::path& root)> g_listed;

// Removes what the sessions folder `root` holds, each session folder only
// once held (clear_analysis_sessions), and then the folder where nothing is
// left in it: never by its name while another instance may be making a
// session in it.
void clear_sessions_root(const fs::path& root) {
  const unique_fd::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return;
  const std::vector<std::string> names = private_files::names_in(dir.get());
  {
    std::lock_guard lock(g_listed_mu);
    if (g_listed) g_listed(root);
  }
  for (const std::string& name : names) {
    if (is_session_id(name))
      remove_session_at(dir.get(), name, root / name);
    else
      private_files::remove_leftover(root / name);
  }
  ::rmdir(root.c_str());  // fails while anything is left in it
}

}  // namespace

namespace {

// The places after the data folder, for this process: set by the
// preparation, read by the exit's removal (which takes no slot lock).
std::mutex g_places_mu;
fs::path g_runtime_sessions;  // the runtime folder's "analysis-sessions"; empty: none
fs::path g_temp_parent;       // the system's temporary folder; empty: none
// The private folder made there, once, and its lock, held while this
// process lives: no other instance's sweep takes it (sweep_stale_places).
std::optional<snapshot_folder::Held> g_temp_held;
std::set<fs::path> g_used;    // the places other than the data folder that held a session

// The private folder made in the temporary folder; empty: none yet.
// g_places_mu held.
fs::path temp_made() { return g_temp_held ? g_temp_held->path() : fs::path(); }

// Lets that folder go, left as it is, to the exit's removal or a sweep.
// g_places_mu held.
void let_temp_go() {
  if (g_temp_held) g_temp_held->release();
  g_temp_held.reset();
}

// The sessions root at `index` of the places (0: the data folder's), made
// and judged as the program's own; what could not be kept there otherwise.
std::optional<dj_words::Unkept> reach_place(const Slot& slot, int index, fs::path& root) {
  std::lock_guard lock(g_places_mu);
  if (index == 0) {
    root = slot.sessions_root;
  } else if (index == 1) {
    root = g_runtime_sessions;
  } else if (!g_temp_held && !g_temp_parent.empty()) {
    // A folder of the program's alone (0700, a fresh name), made once and
    // held; what killed processes left there goes first.
    sweep_stale_places(g_temp_parent);
    try {
      g_temp_held.emplace(g_temp_parent, std::string(kTempPlacePrefix));
    } catch (const fs::filesystem_error& e) {
      const int err = e.code().value();
      return dj_words::Unkept{g_temp_parent,
                              private_files::Failure{"folder", err, std::strerror(err), private_files::Problem::none, {}}};
    }
    root = g_temp_held->path();
  } else {
    root = temp_made();
  }
  if (root.empty()) return std::nullopt;
  if (auto failure = private_files::ensure_folder(root)) {
    if (failure->problem != private_files::Problem::none) return dj_words::Unkept{root, *failure};
    return dj_words::diagnose(root, failure->error);
  }
  // A disk without a free block cannot take the request.
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) == 0 && vfs.f_bavail == 0) return dj_words::diagnose(root, ENOSPC);
  return std::nullopt;
}

constexpr int kPlaces = 3;

// Makes the session folder of run `run` in the first place from `from` on
// that can keep it (named `id`, or a new id each attempt when empty); what
// each place it passed over could not keep joins `unkept`. Throws
// ControlError with nowhere_to_keep's text when no place can.
SessionPaths open_session(Slot& slot, std::uint64_t run, int from, const std::string& id,
                          std::vector<dj_words::Unkept>& unkept) {
  for (int place = from; place < kPlaces; ++place) {
    fs::path root;
    if (auto refused = reach_place(slot, place, root)) {
      private_files::say_once("analysis sessions cannot be kept in " + refused->place.string() + " (" +
                              refused->failure.text + "); kept in the next place");
      unkept.push_back(std::move(*refused));
      continue;
    }
    if (root.empty()) continue;
    sweep_stale_sessions(root);
    int error = EEXIST;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
      SessionPaths p = session_paths(root, id.empty() ? new_session_id() : id);
      if (::mkdir(p.folder.c_str(), private_files::kDirMode) != 0) {
        error = errno;
        if (error == EEXIST && id.empty()) continue;
        break;
      }
      if (place > 0) {
        std::lock_guard lock(g_places_mu);
        g_used.insert(root);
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
    unkept.push_back(dj_words::diagnose(root, error));
  }
  throw ControlError(nowhere_to_keep(unkept));
}

// The index of the place that holds `folder`'s parent, as reached.
int place_of(const Slot& slot, const fs::path& root) {
  if (root == slot.sessions_root) return 0;
  std::lock_guard lock(g_places_mu);
  if (!g_runtime_sessions.empty() && root == g_runtime_sessions) return 1;
  return 2;
}

}  // namespace

void set_other_places(const fs::path& runtime_sessions, const fs::path& temp) {
  std::lock_guard lock(g_places_mu);
  g_runtime_sessions = runtime_sessions;
  if (temp != g_temp_parent) let_temp_go();
  g_temp_parent = temp;
}

SessionPaths begin_prepared_session(Slot& slot, std::uint64_t run) {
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
  // The session's files are the program's bookkeeping: where the data
  // folder cannot keep them (full, read-only, another user's), the next
  // place that can does.
  std::vector<dj_words::Unkept> unkept;
  return open_session(slot, run, 0, "", unkept);
}

SessionPaths move_session_on(Slot& slot, std::uint64_t run, const private_files::Failure& why) {
  if (slot.phase != Phase::Preparing || slot.run_token != run || !slot.session) throw ControlError("analysis_session_stale");
  const fs::path folder = slot.session->folder;
  const std::string id = slot.session->id;
  std::vector<dj_words::Unkept> unkept{
      why.problem != private_files::Problem::none ? dj_words::Unkept{folder.parent_path(), why}
                                                 : dj_words::diagnose(folder.parent_path(), why.error)};
  private_files::say_once("analysis sessions cannot be kept in " + folder.parent_path().string() + " (" + why.text +
                          "); kept in the next place");
  const int next = place_of(slot, folder.parent_path()) + 1;
  private_files::remove_leftover(folder);
  return open_session(slot, run, next, id, unkept);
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

void on_sessions_listed_for_tests(std::function<void(const fs::path& root)> hook) {
  std::lock_guard lock(g_listed_mu);
  g_listed = std::move(hook);
}

void clear_analysis_sessions(const fs::path& app_data_dir) {
  if (!app_data_dir.empty()) clear_sessions_root(app_data_dir / std::string(kSessionsDirName));
  std::set<fs::path> used;
  fs::path made;
  {
    std::lock_guard lock(g_places_mu);
    used = g_used;
    made = temp_made();
  }
  for (const fs::path& root : used)
    if (root != made) clear_sessions_root(root);
  if (!made.empty()) {
    // Made in the system's temporary folder, where another user may have
    // moved it and given its name to something else: removed through the
    // handle this process holds, its name only while it still reaches it.
    std::lock_guard lock(g_places_mu);
    if (temp_made() != made) return;
    std::error_code ec;
    g_temp_held->remove(ec);
    if (ec) private_files::say_once("cannot remove " + made.string() + ": " + ec.message() + "; left in place");
    let_temp_go();
  }
}

}  // namespace analysis_control
