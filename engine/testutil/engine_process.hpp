// The real engine run in a process of its own by the writers' tests of a
// failing or killed disk: its answer written to a file, and, with the stop
// library preloaded (writers/stop_fixture/stop_shim.cpp), stopped (SIGSTOP)
// where that library is told, to be let run on, killed there, or asked for
// its answer once it ends. Every wait is for a condition, bounded only so
// that a test that breaks ends. And the settings of the fault library
// (writers/stop_fixture/fault_shim.cpp) that count an export's reads of some
// files and fail some of them: one read, every read from one on, or every
// read of one page (a bad sector).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace engine_process {

namespace fs = std::filesystem;

class Run {
 public:
  // Starts `argv` with exactly the environment `env`, its standard output
  // into the file `out`, its error output into `err` (none: thrown away).
  Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
      const fs::path& err = {});
  ~Run();  // kills it when it still runs
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Whether it stopped (within a minute); false when it ended first, or
  // never started.
  bool stopped();
  // Lets a stopped run go on, to its next stop or its end.
  void resume();
  // Kills it where it is and waits for it.
  void kill();
  // Lets it go on and waits for its end (within two minutes, failing the
  // test after that): its standard output.
  std::string output();
  // That output as JSON: null when empty, discarded when it is none.
  nlohmann::json answer();
  // Its error output so far, when it goes to a file.
  std::string errors() const;

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
};

// Which of the counted reads fail, with what.
struct FailingReads {
  long from = 0;            // the first counted read that fails; 0: none fails, they are only counted
  bool every_time = false;  // every read from `from` on fails, not that one alone
  int page_size = 0;        // with `page`: only the reads that touch that page fail
  int page = 0;             // from 1, as SQLite counts pages; 0: any read
  fs::path note;            // where the fault library notes a read it failed; none: not noted
  int err = EIO;            // the system's error of a failed read
};

// The fault library's settings (without the LD_PRELOAD that loads it) that
// count, in the file `counter`, the reads of the files that `pattern`
// matches, and fail those `fail` says.
std::vector<std::string> counted_reads(const fs::path& counter, const std::string& pattern,
                                       const FailingReads& fail = {});

// How many reads `counter` has counted.
long reads_counted(const fs::path& counter);

// The complete backups in the backup folder `root` (those that took a time
// stamp's name), oldest name first; none when it cannot be listed.
std::vector<fs::path> backups_kept(const fs::path& root);

// The file an answer says the disk failed to read: what follows "al leer" in
// quotes; empty when it says none.
std::string file_named(const std::string& text);

}  // namespace engine_process
