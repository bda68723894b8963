// What the DJ exports goes into the folder that was checked, by every road
// that writes a file for the DJ: the set export (through the real engine),
// the results table and the diagnostics file. Another user who owns the
// chosen folder exchanges it, or a folder on the way to it, for a link to
// the program's data folder at the exact step after the check: the export is
// refused and nothing is written, neither in the data folder nor in the
// folder that was moved aside.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/folder_identity.hpp"
#include "engine_process/engine_location.hpp"
#include "engine_process/results_csv.hpp"
#include "engine_process/set_commands.hpp"
#include "shell/headless_app.hpp"
#include "shell/own_folders.hpp"
#include "support/diagnostics_export.hpp"
#include "support/scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr uid_t kFolderOwner = 65534;

// Runs `step` in a child process as the other user (as root; else as this user).
void as_the_other_user(const std::function<bool()>& step) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kFolderOwner, kFolderOwner, kFolderOwner) != 0 ||
         ::setresuid(kFolderOwner, kFolderOwner, kFolderOwner) != 0))
      ::_exit(3);
    ::_exit(step() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// One export into `folder`: the path it answered, or its error text.
struct ExportOutcome {
  std::optional<fs::path> written;
  std::string error;
};

TEST(OwnFolders, AnExportIntoAFolderExchangedAfterItsCheckIsRefusedWithNothingWritten) {
  const auto engine = engine_location::development_engine();
  if (!engine || !fs::exists(*engine)) GTEST_SKIP() << "the engine program of this build is not built";
  const struct Kind {
    const char* name;
    std::function<ExportOutcome(headless_app::HeadlessApp&, const fs::path& data, const fs::path& folder)> run;
  } kinds[] = {
      {"set export",
       [](headless_app::HeadlessApp& app, const fs::path&, const fs::path& folder) {
         const Json set = {{"ordered", Json::array({{{"path", "/m/uno.mp3"}, {"title", "Uno"}, {"bpm", 120},
                                                      {"camelot", "8A"}, {"energy", 5}}})}};
         try {
           const Json reply = Json::parse(set_commands::export_set(app, set.dump(), "m3u8", "Noche", folder.string()));
           return ExportOutcome{fs::path(reply.value("path", "")), ""};
         } catch (const set_commands::CommandError& e) {
           return ExportOutcome{std::nullopt, e.what()};
         }
       }},
      {"results table",
       [](headless_app::HeadlessApp&, const fs::path& data, const fs::path& folder) {
         try {
           return ExportOutcome{results_csv::export_analysis_results(folder.string(), "Noche", "a;b\n", data), ""};
         } catch (const results_csv::ResultsError& e) {
           return ExportOutcome{std::nullopt, e.what()};
         }
       }},
      {"diagnostics file",
       [](headless_app::HeadlessApp&, const fs::path& data, const fs::path& folder) {
         try {
           const auto reply = diagnostics_export::export_diagnostics(
               data, folder.string(), [](const fs::path&) { return nlohmann::json::object(); });
           return ExportOutcome{fs::path(reply["path"].get<std::string>()), ""};
         } catch (const diagnostics_export::ExportError& e) {
           return ExportOutcome{std::nullopt, e.what()};
         }
       }},
  };
  // Which folder the other user exchanges for a link into the data folder
  // (the chosen one itself, or the one above it) once the check has passed.
  enum class Swap { none, chosen, above };
  const struct SetUp {
    const char* name;
    Swap swap;
  } setups[] = {{"nothing exchanged", Swap::none}, {"the chosen folder", Swap::chosen}, {"a folder above it", Swap::above}};

  for (const SetUp& setup : setups) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(setup.name) + ", " + kind.name);
      scratch_dir::ScratchDir tmp;
      fs::permissions(tmp.path(), fs::perms(0755));
      const fs::path data = tmp.path() / "data";
      // A folder of the program's own whose name the chosen folder shares.
      const fs::path own = data / "waveforms";
      fs::create_directories(own);
      // The other user's folder, open to the DJ: drop/shared/waveforms.
      const fs::path drop = tmp.path() / "drop";
      const fs::path shared = drop / "shared";
      const fs::path chosen = shared / "waveforms";
      fs::create_directories(chosen);
      for (const fs::path& p : {drop, shared, chosen}) {
        fs::permissions(p, fs::perms(0777));
        if (::geteuid() == 0) { ASSERT_EQ(::chown(p.c_str(), kFolderOwner, kFolderOwner), 0); }
      }
      headless_app::HeadlessApp app{data, false};
      const fs::path moved = setup.swap == Swap::above ? drop / "shared.old" : shared / "waveforms.old";
      bool swapped = false;
      own_folders::set_checked_hook_for_tests([&](const fs::path& destination) {
        if (setup.swap == Swap::none || swapped || destination != chosen) return;
        swapped = true;
        const fs::path from = setup.swap == Swap::above ? shared : chosen;
        const fs::path to = setup.swap == Swap::above ? data : own;
        as_the_other_user([&] { return ::rename(from.c_str(), moved.c_str()) == 0 && ::symlink(to.c_str(), from.c_str()) == 0; });
      });
      const ExportOutcome out = kind.run(app, data, chosen);
      own_folders::set_checked_hook_for_tests(nullptr);
      EXPECT_EQ(folder_entries(own), std::vector<std::string>{}) << "written into the program's own folder";
      if (setup.swap == Swap::none) {
        ASSERT_TRUE(out.written) << out.error;
        EXPECT_EQ(out.written->parent_path(), chosen);
        EXPECT_TRUE(fs::is_regular_file(*out.written));
        continue;
      }
      ASSERT_TRUE(swapped);
      EXPECT_FALSE(out.written) << *out.written;
      // The set export's engine meets the chosen folder itself exchanged for
      // a link as such; every other change is the folder that changed.
      const bool link_refusal = setup.swap == Swap::chosen && std::string(kind.name) == "set export";
      EXPECT_EQ(out.error, link_refusal ? "Elige una carpeta real para exportar, no un enlace o unión de carpetas."
                                        : std::string(folder_identity::kChangedMessage));
      const fs::path checked_folder = setup.swap == Swap::above ? moved / "waveforms" : moved;
      EXPECT_EQ(folder_entries(checked_folder), std::vector<std::string>{}) << "left in the folder that was checked";
    }
  }
}

}  // namespace
