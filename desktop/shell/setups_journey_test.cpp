// The DJ's main jobs in the DJ's own set-ups, on the real programs run as
// the DJ (not the superuser): a home given through a link, a system whose
// /home is a link to var/home (as atomic desktop systems lay it out, in a
// mount namespace of the test's own), ~/.local/share and ~/.cache the DJ's
// links to another disk, a folder of tones named in Latin-1, and the DJ's
// music on an exFAT USB stick mounted through FUSE at ~/Music (with the sets
// and Serato's crates). In each,
// one folder is analysed in the real window, then again in a new start of
// it, which shows every track "Desde caché" and leaves one row per track in
// each cache; a set is generated and exported as the window does it. Then
// an AI client analyses the same folder through `zelto-key --mcp` (every
// value from the cache), builds a set and exports it to every format: the
// playlists land where the DJ looks, the DJ's, naming the real files, and a
// file of the DJ's with the name asked for keeps its bytes. A name
// that is not UTF-8 is written by its real bytes where the format holds
// bytes (M3U8), and refused with nothing written where it cannot (a
// VirtualDJ list's XML, a Serato crate). The same day runs where the data
// folder cannot keep what the program writes there: ~/.local/share a small
// disk full to its last block or out of inodes, mounted read-only, or the
// superuser's, and the data folder the superuser's as a start with sudo
// leaves it. There each start asks the data-source guide once, every
// analysis comes from the audio, the set and every export land as
// elsewhere, and the DJ is told once a start (the first start analyses
// twice), in the window and in the AI client's answers, which folder
// cannot keep the settings and the results, why, and what to do. Last, a
// cache the program cannot use is told once and left as it is, and the
// analysis runs without it; one whose disk ran out of inodes after it was
// filled is read as it is, and the cause said is that one.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ai/mcp_client_test_support.hpp"
#include "core/digest.hpp"
#include "core/textfmt.hpp"
#include "shell/file_drag_test_support.hpp"
#include "shell/gui_harness.hpp"
#include "shell/gui_journey_test_support.hpp"
#include "support/scratch_dir.hpp"
#include "testutil/audio_fixtures.hpp"
#include "testutil/held_namespace.hpp"
#include "testutil/playlist_readers.hpp"
#include "testutil/usb_stick.hpp"

// Its own namespace: the unity build puts it beside other journeys.
namespace setups_journey {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace gui_journey;

constexpr uid_t kDj = 4242;

// Runs a command in a mount namespace of its own whose root holds the
// machine's folders as they are, except /home: a link to var/home, where
// the folder $2 is found. $1 is an empty folder the new root is made in.
constexpr const char* kAtomicLayout = R"sh(set -e
root=$1 var_home=$2
shift 2
mount -t tmpfs -o mode=0755 zelto-root "$root"
bind_entries() {
  for entry in "$1"/* "$1"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    case "$entry" in /home|/var|/var/home) continue ;; esac
    if [ -L "$entry" ]; then ln -s "$(readlink "$entry")" "$root$entry"
    elif [ -d "$entry" ]; then mkdir "$root$entry" && mount --rbind "$entry" "$root$entry"
    fi
  done
}
bind_entries ""
mkdir "$root/var"
bind_entries /var
mkdir "$root/var/home"
mount --rbind "$var_home" "$root/var/home"
ln -s var/home "$root/home"
exec /usr/sbin/chroot "$root" "$@"
)sh";

// Keeps, in a mount namespace of its own, the folder $1 a small file system
// of the DJ's filled to its last block ($2 "full"), one of 64 MiB whose
// inodes are all taken ($2 "inodes") or are not yet ($2 "inodes-later",
// for fill_inodes), or the folder as it is mounted read-only ($2
// "read-only"), until its input ends.
constexpr const char* kShareDisk = R"sh(set -e
dir=$1 mode=$2
case "$mode" in
  full)
    mount -t tmpfs -o size=1m,mode=0755,uid=4242,gid=4242 zelto-full "$dir"
    dd if=/dev/zero of="$dir/filler" bs=4096 2>/dev/null || true
    chown 4242:4242 "$dir/filler" ;;
  inodes)
    mount -t tmpfs -o size=64m,nr_inodes=32,mode=0755,uid=4242,gid=4242 zelto-inodes "$dir"
    i=0; while touch "$dir/f$i" 2>/dev/null; do i=$((i+1)); done
    chown 4242:4242 "$dir"/f* ;;
  inodes-later) mount -t tmpfs -o size=64m,nr_inodes=8192,mode=0755,uid=4242,gid=4242 zelto-inodes "$dir" ;;
  read-only) mount --bind "$dir" "$dir"; mount -o remount,bind,ro "$dir" ;;
esac
echo ready
read -r _ || true
)sh";

enum class Layout {
  home_through_a_link,
  home_under_a_linked_home,
  data_folders_on_another_disk,
  plain_home,
  music_on_a_stick,
  share_on_a_full_disk,
  share_out_of_inodes,
  share_read_only,
  share_of_the_superuser,
  data_folder_of_the_superuser,
};

constexpr usb_stick::Kind kStick = usb_stick::Kind::exfat_fuse;

// What keeps the data folder from keeping what the program writes there
// (the caches, the page's storage, the bridge file): nothing; a disk full to
// its last block; a disk without a free inode; a read-only disk; a folder
// of the superuser's.
enum class Unkept { nothing, full_disk, no_inode, read_only_disk, superusers };

struct DjSetup {
  const char* name;
  Layout layout;
  bool latin1;  // the tones are named in Latin-1
  // Whether the second analysis, and the AI client's, come from the cache;
  // else every one is made from the audio.
  bool from_cache = true;
  // Where something keeps the data folder from keeping what the program
  // writes, each start asks the data-source guide once, and the DJ is told
  // once a start what cannot be kept: the folder at fault (`unkept_at`,
  // under the home), why, and what to do.
  Unkept unkept = Unkept::nothing;
  const char* unkept_at = "";
};
void PrintTo(const DjSetup& setup, std::ostream* out) { *out << setup.name; }

// One set-up made on the machine: HOME as the programs are given it, where
// the folders really are, and how the programs are started.
struct Made {
  fs::path home;       // as the programs name it
  fs::path real_home;  // on this machine, outside any namespace
  std::vector<std::string> namespace_runner;  // empty: the machine's own layout
  std::unique_ptr<usb_stick::Stick> stick;    // the DJ's stick, mounted in the programs' namespace
  std::unique_ptr<held_namespace::Holder> held;  // the namespace of the programs' ~/.local/share
  // A path the programs name, as this test reaches it.
  fs::path here(const fs::path& named) const {
    if (held) return held->here(named);
    if (stick) {
      const fs::path rest = named.lexically_relative(stick->mount_point());
      return !rest.empty() && *rest.begin() != ".." ? stick->here(named) : named;
    }
    if (namespace_runner.empty()) return named;
    const std::string text = named.string();
    for (const std::string& prefix : {std::string("/home/dj"), std::string("/var/home/dj")})
      if (text.rfind(prefix, 0) == 0 && (text.size() == prefix.size() || text[prefix.size()] == '/'))
        return fs::path(real_home.string() + text.substr(prefix.size()));
    return named;
  }
  // The window's program as the DJ, with the DJ's home (the WebDriver
  // service, the superuser's, keeps a home of its own).
  std::vector<std::string> as_dj() const {
    std::vector<std::string> out = namespace_runner;
    const std::string id = std::to_string(kDj);
    out.insert(out.end(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                           "/usr/bin/env", "HOME=" + home.string()});
    return out;
  }
};

// Gives the whole tree under `root` (links included) to the DJ.
void give_to_dj(const fs::path& root) { give_to(root, kDj); }

// Three short tracks at close tempi, in neighbouring keys, named `names`.
void make_tones(const fs::path& dir, const std::vector<std::string>& names) {
  const std::pair<double, int> pieces[] = {{120, 0}, {122, 7}, {124, 5}};
  for (std::size_t i = 0; i < names.size() && i < std::size(pieces); ++i) {
    const auto [bpm, semitones] = pieces[i];
    audio_fixtures::copy_to(audio_fixtures::make_audio(audio_fixtures::Container::mp3,
                                                       audio_fixtures::pulse_and_minor_chord(bpm, semitones, 12.0)),
                            dir, names[i]);
  }
}

// Lays the set-up out under `tmp` (which only the system may change).
Made make_setup(Layout layout, const fs::path& tmp) {
  Made m;
  switch (layout) {
    case Layout::home_through_a_link:
      m.real_home = tmp / "home" / "dj";
      fs::create_directories(m.real_home);
      fs::create_directory_symlink(m.real_home, tmp / "dj-link");
      m.home = tmp / "dj-link";
      break;
    case Layout::home_under_a_linked_home:
      m.real_home = tmp / "var-home" / "dj";
      fs::create_directories(m.real_home);
      fs::create_directory(tmp / "root");
      m.home = "/home/dj";
      m.namespace_runner = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                            kAtomicLayout, "sh", (tmp / "root").string(), (tmp / "var-home").string()};
      break;
    case Layout::data_folders_on_another_disk:
      m.real_home = m.home = tmp / "home" / "dj";
      fs::create_directories(m.real_home / ".local");
      fs::create_directories(tmp / "disk" / "share");
      fs::create_directories(tmp / "disk" / "cache");
      fs::create_directory_symlink(tmp / "disk" / "share", m.real_home / ".local" / "share");
      fs::create_directory_symlink("../../disk/cache", m.real_home / ".cache");
      give_to_dj(tmp / "disk");
      break;
    case Layout::plain_home:
      m.real_home = m.home = tmp / "home" / "dj";
      fs::create_directories(m.real_home);
      break;
    case Layout::music_on_a_stick:
      m.real_home = m.home = tmp / "home" / "dj";
      fs::create_directories(m.real_home);
      // As a desktop mounts it for its user: every file the DJ's.
      m.stick = std::make_unique<usb_stick::Stick>(kStick, tmp, m.home / "Music", usb_stick::Owner{kDj, kDj});
      m.namespace_runner = m.stick->runner();
      break;
    case Layout::share_on_a_full_disk:
    case Layout::share_out_of_inodes:
    case Layout::share_read_only:
    case Layout::share_of_the_superuser:
    case Layout::data_folder_of_the_superuser:
      // A home as a desktop session leaves it; the rest once the DJ's files are in.
      m.real_home = m.home = tmp / "home" / "dj";
      fs::create_directories(m.real_home / ".local/share");
      fs::create_directories(m.real_home / ".cache");
      break;
  }
  return m;
}

// Brings the set-up's ~/.local/share or data folder about once the DJ's
// home is laid out and the DJ's: a small disk full to its last block, or
// the folder mounted read-only (in a mount namespace the programs run in);
// ~/.local/share of the superuser's; or the data folder as a start with
// sudo that keeps the DJ's HOME left it, every entry the superuser's and
// owner-only (the program started so now refuses to write in a home not
// its user's, so the folder is laid out here).
void bring_about(Layout layout, Made& m, const fs::path& tmp) {
  const fs::path share = m.home / ".local/share";
  switch (layout) {
    case Layout::share_on_a_full_disk:
    case Layout::share_out_of_inodes:
    case Layout::share_read_only:
      m.held = std::make_unique<held_namespace::Holder>(
          kShareDisk,
          std::vector<std::string>{share.string(), layout == Layout::share_on_a_full_disk  ? "full"
                                                   : layout == Layout::share_out_of_inodes ? "inodes"
                                                                                           : "read-only"},
          tmp / "share-disk.err");
      m.namespace_runner = m.held->runner();
      break;
    case Layout::share_of_the_superuser:
      ASSERT_EQ(::chown(share.c_str(), 0, 0), 0);
      fs::permissions(share, fs::perms(0755));
      break;
    case Layout::data_folder_of_the_superuser: {
      const fs::path data = share / "com.dorvik.zeltokey";
      for (const fs::path& dir : {data, data / "webview/data", data / "diagnostics"}) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0700));
      }
      for (const char* file : {"analysis_cache.db", "danceability_cache.db", "device_key.bin", "mcp-bridge.json"}) {
        std::ofstream(data / file) << file;
        fs::permissions(data / file, fs::perms(0600));
      }
      fs::permissions(data / "webview", fs::perms(0700));
      break;
    }
    default:
      break;
  }
}

// The rows of a table of one of the program's caches, read from a copy of
// its files (the program has ended): a reader here would leave files of
// the superuser's beside the DJ's.
long rows_of(const fs::path& database, const char* table) {
  scratch_dir::ScratchDir copy;
  const fs::path at = copy.path() / "copy.db";
  for (const char* suffix : {"", "-wal"}) {
    const fs::path from = database.string() + suffix;
    if (fs::exists(from)) fs::copy_file(from, at.string() + suffix);
  }
  sqlite3* db = nullptr;
  long count = -1;
  if (sqlite3_open_v2(at.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + std::string(table)).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      count = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return count;
}

// What the page shows, kept in it as it shows it: the progress screen's
// last counters before the screen goes away, every toast shown, and each
// data-source guide taken to its last question.
const char* const kWatchPage =
    "const done = arguments[arguments.length - 1];"
    "window.zkFigures = null; window.zkToasts = []; window.zkGuides = 0;"
    "const seen = new WeakSet();"
    "new MutationObserver(() => {"
    "  for (const t of document.querySelectorAll('.toast-msg'))"
    "    if (!seen.has(t)) { seen.add(t); window.zkToasts.push(t.textContent); }"
    "  for (const p of document.querySelectorAll('.modal-panel'))"
    "    if (!seen.has(p) && p.textContent.includes('Hola, DJ') && p.textContent.includes('3 / 3'))"
    "      { seen.add(p); window.zkGuides += 1; }"
    "  for (const n of document.querySelectorAll('.storage-notice p'))"
    "    if (!seen.has(n)) { seen.add(n); window.zkToasts.push(n.textContent); }"
    "  const card = [...document.querySelectorAll('.card.figures')].find((c) => c.textContent.includes('Nuevos analizados'));"
    "  if (!card) return;"
    "  const value = (label) => [...card.children].find((d) => d.querySelector('.muted')?.textContent === label)"
    "    ?.querySelector('strong')?.textContent ?? '0';"
    "  window.zkFigures = {fresh: value('Nuevos analizados'), cached: value('Desde caché')};"
    "}).observe(document.body, {childList: true, subtree: true, characterData: true});"
    "done(true);";

const std::string kHeading = "document.querySelector('[data-workflow-heading]')?.textContent";
const std::string kGenerateReady =
    "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === 'Generar set');"
    " return b && !b.disabled && !document.querySelector('.progress-overlay, [role=alertdialog]') ? 'ready' : ''; })()";

// The M3U8 playlists a folder holds.
std::vector<fs::path> playlists_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".m3u8") out.push_back(e.path());
  return out;
}

// What the window shows after one analysis of `music` in a new start of
// the program, as the DJ: the counters "Nuevos analizados" and "Desde caché";
// with `generate`, the set is then generated and exported as M3U8 into the
// music folder (`before_export` is called with the set's name first), and
// `set_rows` gets the set's row count and `set_name` its name. With
// `choose_first`, the sources are chosen in the page's settings first;
// else the data-source guide asks for them. With `analyses` above one, the
// DJ goes back to the library and analyses the folder again, as many times
// (the counters are the last analysis's). The run waits for each of the
// `awaited` toasts before the window closes.
struct WindowRun {
  Json figures;
  std::vector<std::string> toasts;  // every toast shown until the window closed
  int guides = 0;                   // data-source guides taken to their end
  std::size_t set_rows = 0;
  std::string set_name;
};
void run_window(const Made& m, gui_harness::Xvfb& xvfb, const fs::path& log, const fs::path& music,
                std::size_t files, bool choose_first, bool generate, WindowRun& out,
                const std::function<void(const std::string&)>& before_export = {},
                const std::vector<std::string>& awaited = {}, int analyses = 1) {
  gui_harness::Driver driver(log);
  std::optional<Page> started;
  try {
    started.emplace(driver, ZELTO_KEY_PROGRAM, m.as_dj());
  } catch (const std::exception& e) {
    FAIL() << e.what() << "\n" << gui_harness::read_text(log);
  }
  Page& page = *started;
  ASSERT_TRUE(front_end_shown(page, log)) << "the stand-in page is embedded: build the front end before configuring";
  if (choose_first) {
    ASSERT_TRUE(use_audio_for_every_value(page)) << gui_harness::read_text(log);
  }
  ASSERT_TRUE(page.wait_for(kDropTitle, "Arrastra aquí tu carpeta de música", std::chrono::seconds(30)));
  page.script(kWatchPage);
  file_drag::FileDrag drag(xvfb.display(), {music});
  ASSERT_TRUE(drag_over(page, drag)) << drag.why() << "\n" << gui_harness::read_text(log);
  ASSERT_TRUE(drag.drop(std::chrono::seconds(10)));
  const std::string count = "de " + std::to_string(files) + " tracks";
  ASSERT_TRUE(gui_harness::poll_until(
      [&] { return page.text("document.querySelector('.btn-analyze')?.textContent").find(count) != std::string::npos; },
      std::chrono::seconds(30)))
      << page.text("document.body.innerText") << "\n" << gui_harness::read_text(log);
  // A guide that comes back once answered ends the wait at once.
  const auto guides = [&] { return std::atoi(page.text("window.zkGuides").c_str()); };
  const AnalysisEnd end = analyse_answering_dialogs(page, {}, [&] { return guides() > 1; });
  out.guides = guides();
  ASSERT_LE(out.guides, 1) << page.text("document.body.innerText");
  ASSERT_TRUE(end.unknown_dialog.empty()) << end.unknown_dialog;
  ASSERT_TRUE(end.failure.empty()) << end.failure << "\n" << gui_harness::read_text(log);
  ASSERT_EQ(end.heading, "Configura el set");
  for (int again = 1; again < analyses; ++again) {
    ASSERT_TRUE(page.click("button", "Biblioteca")) << page.text("document.body.innerText");
    ASSERT_TRUE(gui_harness::poll_until(
        [&] {
          return page.text(kHeading) != "Configura el set" &&
                 page.text("document.querySelector('.btn-analyze')?.textContent").find(count) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << page.text("document.body.innerText");
    const AnalysisEnd later = analyse_answering_dialogs(page, {}, [&] { return guides() > 1; });
    ASSERT_TRUE(later.unknown_dialog.empty()) << later.unknown_dialog;
    ASSERT_TRUE(later.failure.empty()) << later.failure << "\n" << gui_harness::read_text(log);
    ASSERT_EQ(later.heading, "Configura el set");
  }
  out.guides = guides();
  ASSERT_LE(out.guides, 1) << page.text("document.body.innerText");
  out.figures = Json::parse(page.text("JSON.stringify(window.zkFigures)"));
  if (generate) {
    ASSERT_TRUE(page.click_when_ready(kGenerateReady, "button", "Generar set", std::chrono::seconds(60)))
        << page.text("document.body.innerText");
    ASSERT_TRUE(page.wait_for(kHeading + ".startsWith('Tu set') ? 'set' : ''", "set", std::chrono::seconds(60)))
        << page.text("document.body.innerText");
    out.set_rows = Json::parse(page.text("JSON.stringify(document.querySelectorAll('tbody tr[data-row-path]').length)"))
                       .get<std::size_t>();
    ASSERT_TRUE(page.click("button", "EXPORTAR SET"));
    ASSERT_TRUE(page.wait_for("document.getElementById('export-title')?.textContent", "Exporta tu set para cabina",
                              std::chrono::seconds(10)));
    ASSERT_EQ(page.text("(() => { const l = [...document.querySelectorAll('.format-card')].find((c) =>"
                        " c.querySelector('strong')?.textContent === 'Universal'); l?.querySelector('input').click();"
                        " return l ? 'chosen' : ''; })()"),
              "chosen");
    out.set_name = page.text("document.querySelector('.modal-panel .field input[type=text]')?.value ?? ''");
    ASSERT_FALSE(out.set_name.empty()) << page.text("document.body.innerText");
    if (before_export) before_export(out.set_name);
    ASSERT_TRUE(page.click("button", "Exportar a Universal"));
    ASSERT_TRUE(page.wait_for("(document.querySelector('.modal-panel')?.textContent ?? '').includes('Exportación completa')"
                              " ? 'done' : ''",
                              "done", std::chrono::seconds(60)))
        << page.text("document.body.innerText");
  }
  for (const std::string& toast : awaited)
    EXPECT_TRUE(gui_harness::poll_until(
        [&] { return page.text("window.zkToasts.join('\\n')").find(toast) != std::string::npos; }, std::chrono::seconds(10)))
        << toast << "\n" << page.text("JSON.stringify(window.zkToasts)");
  for (const auto& t : Json::parse(page.text("JSON.stringify(window.zkToasts)"))) out.toasts.push_back(t);
  EXPECT_EQ(page.close(), "");
}

// Whether `file` is a plain file of the DJ's.
bool djs_file(const fs::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == kDj;
}

// Each track of `names` in `dir`: its owner, mode and bytes.
std::vector<std::string> tracks_of(const fs::path& dir, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) != 0) {
      out.push_back(name + ": missing");
      continue;
    }
    out.push_back(name + ": " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
                  digest::sha256_file(dir / name));
  }
  return out;
}

// Every entry of the superuser's under `root`, links not followed.
std::vector<fs::path> superusers_in(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the page says once where its storage takes what it writes and
// drops it.
const std::string kSettingsNotKept =
    "No se pudieron guardar tus ajustes en este equipo: solo duran mientras Zelto Key siga abierto. Si el disco "
    "está lleno, libera espacio y vuelve a abrir Zelto Key.";

// What the DJ is told, once a start, of what the set-up keeps the data
// folder from keeping: the page's settings, then the analysis cache.
std::vector<std::string> unkept_notices(const DjSetup& setup, const fs::path& home) {
  const fs::path at = home / setup.unkept_at;
  std::string why, remedy;
  switch (setup.unkept) {
    case Unkept::nothing: return {};
    case Unkept::full_disk:
      why = ": no queda espacio en el disco";
      remedy = "Libera espacio en ese disco.";
      break;
    case Unkept::no_inode:
      why = ": no quedan inodos libres en el disco: no caben más archivos aunque quede espacio";
      remedy = "Borra en ese disco los archivos que sobren: cada archivo gasta un inodo, por pequeño que sea.";
      break;
    case Unkept::read_only_disk:
      why = ": el disco es de solo lectura";
      remedy = "Si ese disco no debería ser de solo lectura, vuelve a montarlo con escritura.";
      break;
    case Unkept::superusers:
      why = " es de otro usuario de este equipo";
      remedy = "Suele quedar así al abrir Zelto Key con sudo; para que vuelva a ser de tu usuario, ejecuta sudo "
               "chown -R $USER '" + at.string() + "' en una terminal.";
      break;
  }
  const std::string place = "«" + at.string() + "»" + why;
  // A full disk still takes the web view's folders, and the page finds its
  // writes dropped; elsewhere the program finds the folder unusable first.
  return {setup.unkept == Unkept::full_disk
              ? kSettingsNotKept
              : "No se pueden guardar tus ajustes ni tus correcciones en este equipo (" + place +
                    "): solo duran mientras Zelto Key siga abierto, y se guardarán de nuevo cuando vuelvas a abrirlo "
                    "una vez resuelto. " + remedy,
          "No se pudo abrir la caché de análisis (" + place +
              "): los resultados de este análisis no se guardarán y la próxima vez estas canciones se analizarán de "
              "nuevo desde el audio. " + remedy};
}

class JourneySetups : public testing::TestWithParam<DjSetup> {};

TEST_P(JourneySetups, AnalyseTwiceFromTheCacheBuildAndExportInTheWindowAndThroughAnAiClient) {
  const DjSetup& setup = GetParam();
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  if (setup.layout == Layout::music_on_a_stick)
    if (auto why = usb_stick::unavailable(kStick)) GTEST_SKIP() << usb_stick::name_of(kStick) << ": " << *why;
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));  // the DJ passes through; only the system changes it
  if (setup.layout == Layout::share_on_a_full_disk || setup.layout == Layout::share_out_of_inodes ||
      setup.layout == Layout::share_read_only)
    if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
      GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  Made m = make_setup(setup.layout, tmp.path());
  if (!m.namespace_runner.empty()) {
    std::vector<std::string> probe = m.namespace_runner;
    probe.push_back("/bin/true");
    if (subprocess::run(probe).exit_code != 0) GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  }
  const fs::path music = m.home / "Music" / "Fiesta";
  const fs::path sets = m.stick ? m.stick->mount_point() / "Sets" : m.home / "Sets";
  const fs::path lists = m.home / "Library/Application Support/VirtualDJ";
  for (const fs::path& dir : {music, sets, lists}) fs::create_directories(m.here(dir));
  const std::vector<std::string> names =
      setup.latin1 ? std::vector<std::string>{"Canci\xf3n.mp3", "Coraz\xf3n.mp3", "Ma\xf1" "ana.mp3"}
                   : std::vector<std::string>{"Alba.mp3", "Brisa.mp3", "Cima.mp3"};
  make_tones(m.here(music), names);
  give_to_dj(m.real_home);
  fs::permissions(m.real_home, fs::perms(0700));
  ASSERT_NO_FATAL_FAILURE(bring_about(setup.layout, m, tmp.path()));
  const fs::path data = m.here(m.home / ".local/share/com.dorvik.zeltokey");
  const auto music_before = tracks_of(m.here(music), names);
  const auto superusers_before = superusers_in(m.here(m.home));
  const std::string superusers_cache = setup.layout == Layout::data_folder_of_the_superuser
                                           ? digest::sha256_file(data / "analysis_cache.db")
                                           : "";
  const std::vector<std::string> told = unkept_notices(setup, m.home);
  const bool kept = setup.unkept == Unkept::nothing;
  const auto is_fixture = [&](const fs::path& named) {
    return std::find(names.begin(), names.end(), named.filename().string()) != names.end() &&
           fs::equivalent(m.here(named).parent_path(), m.here(music)) && djs_file(m.here(named));
  };

  // Two starts of the window: the second shows every track from the cache
  // (where it could be kept), generates the set and exports it.
  gui_harness::Xvfb xvfb;
  fs::create_directory(tmp.path() / "driver-home");
  ProgramEnv env(tmp.path() / "driver-home", xvfb.display());
  WindowRun first, second;
  // Where the DJ is told what cannot be kept, the first start analyses
  // twice: each notice still shows once.
  ASSERT_NO_FATAL_FAILURE(run_window(m, xvfb, tmp.path() / "window-1.log", music, names.size(), kept, false, first, {},
                                     told, kept ? 1 : 2));
  const std::string all = std::to_string(names.size());
  EXPECT_EQ(first.figures, (Json{{"fresh", all}, {"cached", "0"}})) << first.figures;
  // A playlist of the DJ's own with the name the set is exported under.
  const std::string mine = "#EXTM3U\n" + (music / names[0]).string() + "\n";
  const auto keep_one_of_the_djs = [&](const fs::path& file) {
    std::ofstream(m.here(file), std::ios::binary) << mine;
    ASSERT_EQ(::lchown(m.here(file).c_str(), kDj, kDj), 0);
  };
  ASSERT_NO_FATAL_FAILURE(run_window(m, xvfb, tmp.path() / "window-2.log", music, names.size(), false, true, second,
                                     [&](const std::string& name) { keep_one_of_the_djs(music / (name + ".m3u8")); },
                                     told));
  const Json from_cache{{"fresh", "0"}, {"cached", all}}, from_audio{{"fresh", all}, {"cached", "0"}};
  EXPECT_EQ(second.figures, setup.from_cache ? from_cache : from_audio) << second.figures;
  for (const WindowRun* run : {&first, &second}) {
    // The data-source guide once a start where its mark cannot be kept.
    EXPECT_EQ(run->guides, kept ? 0 : 1);
    // Nothing said of the cache where every result was kept; else each
    // notice once.
    if (kept) {
      for (const std::string& toast : run->toasts) EXPECT_EQ(toast.find("caché"), std::string::npos) << toast;
    }
    for (const std::string& notice : told)
      EXPECT_EQ(std::count(run->toasts.begin(), run->toasts.end(), notice), 1) << notice << "\n" << Json(run->toasts);
  }
  if (setup.from_cache) {
    EXPECT_EQ(rows_of(data / "analysis_cache.db", "track_analysis"), static_cast<long>(names.size()));
    EXPECT_EQ(rows_of(data / "danceability_cache.db", "track_danceability"), static_cast<long>(names.size()));
  }
  // The window's playlist, in the music folder beside the DJ's of that name,
  // which it left as it was: the set's rows, each the real file.
  const fs::path window_list = m.here(music / (second.set_name + "_2.m3u8"));
  EXPECT_EQ(playlists_in(m.here(music)).size(), 2u);
  EXPECT_EQ(gui_harness::read_text(m.here(music / (second.set_name + ".m3u8"))), mine);
  EXPECT_TRUE(djs_file(window_list));
  const auto window_entries = playlist_readers::read_m3u8(gui_harness::read_text(window_list));
  EXPECT_EQ(window_entries.size(), second.set_rows);
  for (const auto& e : window_entries) EXPECT_TRUE(is_fixture(e.path)) << e.path;

  // An AI client: the folder again (from the cache where it was kept), a
  // set, every format.
  const auto exporting = [&](const char* format) {
    return Json{{"name", "export_set"},
                {"arguments", {{"set_id", "{set_id}"}, {"format", format}, {"name", "Noche"}, {"destination", sets.string()}}}};
  };
  const Json calls = Json::array({
      Json{{"name", "analyze_folder"}, {"arguments", {{"path", music.string()}}}},
      Json{{"name", "build_set"}, {"arguments", {{"path", music.string()}, {"mode", "full"}}}},
      exporting("m3u"), exporting("rekordbox"), exporting("virtualdj"), exporting("serato"), exporting("djay"),
  });
  const fs::path calls_file = tmp.path() / "calls.json";
  std::ofstream(calls_file) << calls.dump();
  keep_one_of_the_djs(sets / "Noche.m3u8");
  const auto r = mcp_client_test::run_client("tool_calls.mjs", m.home, {calls_file.string()},
                                             std::chrono::seconds(600), kDj, m.namespace_runner);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json results = Json::parse(r.out);
  ASSERT_EQ(results.size(), calls.size()) << r.out;
  for (std::size_t i = 0; i < 2; ++i) ASSERT_EQ(results[i]["isError"], false) << i << ": " << results[i];
  const Json analysis = Json::parse(results[0]["text"].get<std::string>());
  ASSERT_EQ(analysis["tracks"].size(), names.size()) << analysis;
  const Json built = Json::parse(results[1]["text"].get<std::string>());
  if (setup.from_cache) {
    EXPECT_FALSE(analysis.contains("cache_notice")) << analysis;
    EXPECT_EQ(rows_of(data / "analysis_cache.db", "track_analysis"), static_cast<long>(names.size()));
    // The client's analysis took every value from the cache: its preparation
    // left nothing for the audio to fill, as the diagnostics log records it.
    Json last_summary;
    std::istringstream log(gui_harness::read_text(data / "diagnostics/zelto-key-diagnostics.jsonl"));
    for (std::string line; std::getline(log, line);) {
      const Json event = Json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "analysis_prepare_summary") last_summary = event["details"];
    }
    ASSERT_TRUE(last_summary.is_object());
    EXPECT_EQ(last_summary["holes"]["bpm"], 0) << last_summary;
    EXPECT_EQ(last_summary["holes"]["energy"], 0) << last_summary;
  } else {
    // The DJ is told what the cache cannot keep.
    EXPECT_EQ(analysis.value("cache_notice", ""), told.back()) << analysis;
    EXPECT_EQ(built.value("cache_notice", ""), told.back()) << built;
  }
  std::vector<std::string> shown;  // as the AI client was shown them
  for (const auto& t : built["sets"][0]["tracks"]) shown.push_back(t["path"]);
  ASSERT_GE(shown.size(), 3u) << built;

  // Each format: the file where the DJ looks for it, the DJ's, listing the
  // set in its order by the files' real names; or, for a name that is not
  // UTF-8 in a format that cannot hold it, a refusal with nothing written.
  const fs::path crates = m.home / "Music/_Serato_/Subcrates";
  const struct {
    std::size_t call;
    const char* format;
    fs::path folder;  // where the file lands, as the DJ names it
    bool holds_bytes;
    std::vector<std::string> (*read)(const std::string&);
  } formats[] = {
      {2, "m3u", sets, true, [](const std::string& text) {
         std::vector<std::string> out;
         for (const auto& e : playlist_readers::read_m3u8(text)) out.push_back(e.path);
         return out;
       }},
      {3, "rekordbox", sets, true, [](const std::string& text) {
         std::vector<std::string> out;
         for (const auto& e : playlist_readers::read_m3u8(text)) out.push_back(e.path);
         return out;
       }},
      {4, "virtualdj", lists / "MyLists", false, playlist_readers::read_vdjfolder},
      {5, "serato", crates, false, [](const std::string& bytes) {
         std::vector<std::string> out;
         for (const auto& p : playlist_readers::read_crate(bytes)) out.push_back("/" + p);
         return out;
       }},
      {6, "djay", crates, false, [](const std::string& bytes) {
         std::vector<std::string> out;
         for (const auto& p : playlist_readers::read_crate(bytes)) out.push_back("/" + p);
         return out;
       }},
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.format);
    const Json& answer = results[f.call];
    if (setup.latin1 && !f.holds_bytes) {
      EXPECT_EQ(answer["isError"], true) << answer;
      EXPECT_NE(answer["text"].get<std::string>().find("UTF-8"), std::string::npos) << answer;
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(m.here(f.folder), ec))
        EXPECT_TRUE(fs::is_directory(e.path())) << "written: " << e.path();
      continue;
    }
    ASSERT_EQ(answer["isError"], false) << answer;
    const fs::path written = m.here(Json::parse(answer["text"].get<std::string>())["result"]["path"].get<std::string>());
    EXPECT_TRUE(fs::equivalent(written.parent_path(), m.here(f.folder))) << written;
    EXPECT_TRUE(djs_file(written)) << written;
    const std::vector<std::string> listed = f.read(gui_harness::read_text(written));
    ASSERT_EQ(listed.size(), shown.size()) << gui_harness::read_text(written);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_TRUE(is_fixture(listed[i])) << listed[i];
      EXPECT_EQ(textfmt::shown_text(listed[i]), shown[i]);
    }
  }
  EXPECT_EQ(gui_harness::read_text(m.here(sets / "Noche.m3u8")), mine);
  // The DJ's music as it was, and nothing of the superuser's in the DJ's
  // folders but what the set-up put there; a cache of the superuser's left
  // as it is.
  EXPECT_EQ(tracks_of(m.here(music), names), music_before);
  EXPECT_EQ(superusers_in(m.here(m.home)), superusers_before);
  if (!superusers_cache.empty()) { EXPECT_EQ(digest::sha256_file(data / "analysis_cache.db"), superusers_cache); }
}

// An analysis cache the program cannot use (the DJ's backup keeps a second
// name of it, as backups made of hard links do): the analysis runs all the
// same, and the DJ is told once, in the window and through an AI client,
// that its results will not be kept, and why; the file is left as it is,
// not renamed away as if it were damaged.
TEST(JourneyCache, ACacheThatCannotBeOpenedIsToldOnceAndLeftAsItIsAndTheAnalysisRuns) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const Made m = make_setup(Layout::plain_home, tmp.path());
  const fs::path music = m.home / "Music" / "Fiesta";
  const fs::path data = m.home / ".local/share/com.dorvik.zeltokey";
  const fs::path cache = data / "analysis_cache.db";
  fs::create_directories(music);
  fs::create_directories(data);
  const std::vector<std::string> names{"Tema 1.mp3", "Tema 2.mp3", "Tema 3.mp3"};
  make_tones(music, names);
  std::ofstream(cache) << "";
  fs::create_directories(m.home / "Backup");
  fs::create_hard_link(cache, m.home / "Backup" / "analysis_cache.db");
  give_to_dj(m.real_home);
  fs::permissions(m.real_home, fs::perms(0700));
  fs::permissions(data, fs::perms(0700));
  const std::string notice = "No se pudo abrir la caché de análisis («" + cache.string() +
                             "»: otro nombre lleva también a él): los "
                             "resultados de este análisis no se guardarán y la próxima vez estas canciones se "
                             "analizarán de nuevo desde el audio.";

  gui_harness::Xvfb xvfb;
  fs::create_directory(tmp.path() / "driver-home");
  ProgramEnv env(tmp.path() / "driver-home", xvfb.display());
  WindowRun run;
  ASSERT_NO_FATAL_FAILURE(run_window(m, xvfb, tmp.path() / "window.log", music, names.size(), true, false, run));
  EXPECT_EQ(run.figures, (Json{{"fresh", std::to_string(names.size())}, {"cached", "0"}})) << run.figures;
  EXPECT_EQ(std::count(run.toasts.begin(), run.toasts.end(), notice), 1) << Json(run.toasts);

  const fs::path calls_file = tmp.path() / "calls.json";
  std::ofstream(calls_file) << Json::array({Json{{"name", "analyze_folder"}, {"arguments", {{"path", music.string()}}}}}).dump();
  const auto r = mcp_client_test::run_client("tool_calls.mjs", m.home, {calls_file.string()}, std::chrono::seconds(600), kDj);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const Json results = Json::parse(r.out);
  ASSERT_EQ(results.size(), 1u) << r.out;
  ASSERT_EQ(results[0]["isError"], false) << results[0];
  const Json analysis = Json::parse(results[0]["text"].get<std::string>());
  EXPECT_EQ(analysis["tracks"].size(), names.size()) << analysis;
  EXPECT_EQ(analysis.value("cache_notice", ""), notice) << analysis;

  // The file as it was, where it was.
  struct stat st {};
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(st.st_size, 0);
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_EQ(e.path().filename().string().find("broken"), std::string::npos) << e.path();
}

// ~/.local/share on a small disk of the DJ's whose inodes run out after a
// first start filled the cache (bytes to spare): the next start reads every
// track from the cache, analysing twice, and tells once that it cannot keep
// more there because no inode is left; never a folder said missing, nor a
// disk said full of bytes.
TEST(JourneyCache, ACacheWhoseDiskRanOutOfInodesIsReadAndTheTrueCauseToldOnce) {
  if (auto reason = gui_harness::unavailable_reason()) GTEST_SKIP() << reason->c_str();
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can act as the DJ";
  if (subprocess::run({"/usr/bin/unshare", "--mount", "--", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine gives no process a mount namespace of its own";
  scratch_dir::ScratchDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  Made m = make_setup(Layout::share_out_of_inodes, tmp.path());
  const fs::path music = m.home / "Music" / "Fiesta";
  fs::create_directories(music);
  const std::vector<std::string> names{"Alba.mp3", "Brisa.mp3", "Cima.mp3"};
  make_tones(music, names);
  give_to_dj(m.real_home);
  fs::permissions(m.real_home, fs::perms(0700));
  const fs::path share = m.home / ".local/share";
  m.held = std::make_unique<held_namespace::Holder>(kShareDisk, std::vector<std::string>{share.string(), "inodes-later"},
                                                    tmp.path() / "share-disk.err");
  m.namespace_runner = m.held->runner();
  const fs::path data = share / "com.dorvik.zeltokey";

  gui_harness::Xvfb xvfb;
  fs::create_directory(tmp.path() / "driver-home");
  ProgramEnv env(tmp.path() / "driver-home", xvfb.display());
  WindowRun first, second;
  ASSERT_NO_FATAL_FAILURE(run_window(m, xvfb, tmp.path() / "window-1.log", music, names.size(), true, false, first));
  const std::string all = std::to_string(names.size());
  EXPECT_EQ(first.figures, (Json{{"fresh", all}, {"cached", "0"}})) << first.figures;
  ASSERT_EQ(rows_of(m.here(data / "analysis_cache.db"), "track_analysis"), static_cast<long>(names.size()));

  // The DJ's files take the disk's last inodes.
  std::vector<std::string> fill = m.as_dj();
  fill.insert(fill.end(), {"/bin/sh", "-c", "i=0; while touch \"$1/nota-$i\" 2>/dev/null; do i=$((i+1)); done", "sh",
                           share.string()});
  ASSERT_EQ(subprocess::run(fill).exit_code, 0);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(m.here(share).c_str(), &vfs), 0);
  ASSERT_EQ(vfs.f_favail, 0u);
  ASSERT_GT(vfs.f_bavail, 0u);

  const std::string notice =
      "No se puede guardar en la caché de análisis («" + data.string() +
      "»: no quedan inodos libres en el disco: no caben más archivos aunque quede espacio): lo que este análisis saque "
      "del audio no se guardará y la próxima vez se analizará de nuevo. Borra en ese disco los archivos que sobren: "
      "cada archivo gasta un inodo, por pequeño que sea.";
  ASSERT_NO_FATAL_FAILURE(run_window(m, xvfb, tmp.path() / "window-2.log", music, names.size(), false, false, second,
                                     {}, {notice}, 2));
  EXPECT_EQ(second.figures, (Json{{"fresh", "0"}, {"cached", all}})) << second.figures;
  EXPECT_EQ(std::count(second.toasts.begin(), second.toasts.end(), notice), 1) << Json(second.toasts);
  for (const std::string& toast : second.toasts) {
    EXPECT_EQ(toast.find("no existe"), std::string::npos) << toast;
    EXPECT_EQ(toast.find("no queda espacio"), std::string::npos) << toast;
  }
  EXPECT_EQ(rows_of(m.here(data / "analysis_cache.db"), "track_analysis"), static_cast<long>(names.size()));
}

INSTANTIATE_TEST_SUITE_P(
    DjsOwn, JourneySetups,
    testing::Values(DjSetup{"HomeThroughALink", Layout::home_through_a_link, false},
                    DjSetup{"HomeUnderALinkedHome", Layout::home_under_a_linked_home, false},
                    DjSetup{"DataFoldersOnAnotherDisk", Layout::data_folders_on_another_disk, false},
                    DjSetup{"Latin1Names", Layout::plain_home, true},
                    DjSetup{"MusicOnAStick", Layout::music_on_a_stick, false},
                    DjSetup{"ShareOnAFullDisk", Layout::share_on_a_full_disk, false, false, Unkept::full_disk,
                            ".local/share/com.dorvik.zeltokey"},
                    DjSetup{"ShareOutOfInodes", Layout::share_out_of_inodes, false, false, Unkept::no_inode,
                            ".local/share"},
                    DjSetup{"ShareReadOnly", Layout::share_read_only, false, false, Unkept::read_only_disk,
                            ".local/share"},
                    DjSetup{"ShareOfTheSuperuser", Layout::share_of_the_superuser, false, false, Unkept::superusers,
                            ".local/share"},
                    DjSetup{"DataFolderOfTheSuperuser", Layout::data_folder_of_the_superuser, false, false,
                            Unkept::superusers, ".local/share/com.dorvik.zeltokey"}),
    [](const testing::TestParamInfo<DjSetup>& info) { return std::string(info.param.name); });

}  // namespace setups_journey
