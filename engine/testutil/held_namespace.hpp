// A mount namespace of its own for one test, kept by a holder process: a
// shell script run there as the superuser makes its mounts, says "ready" on
// its output, and keeps them until its standard input ends (the test closed
// its end, or ended), then undoes them and ends. Programs run there through
// `runner()`; the test reaches what they see through `here()`. Nothing is
// mounted outside that namespace, so however the test ends, its mounts go
// with the holder. Typical use:
//
//   held_namespace::Holder held("mount -t tmpfs -o size=1m disk \"$1\"; echo ready; read -r _ || true",
//                               {dir.string()}, work / "holder.err");
//   std::vector<std::string> argv = held.runner();
//   argv.insert(argv.end(), {ZELTO_CLI_PROGRAM, ...});
//   read_file(held.here(dir / "file"));
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace held_namespace {

class Holder {
 public:
  // Starts `script` (run by /bin/sh with `args` as $1...) in a new mount
  // namespace of private propagation, its error output into `said`. Throws
  // std::runtime_error, with what it said, when it ends or stays silent for
  // `limit` instead of saying "ready".
  Holder(const std::string& script, const std::vector<std::string>& args, const std::filesystem::path& said,
         std::chrono::seconds limit = std::chrono::seconds(60));
  // Ends the holder's input and waits up to a minute for it to end:
  // everything started through runner() must have ended.
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // `named` (an absolute path as the programs run through runner() name
  // it) as this test reaches it.
  std::filesystem::path here(const std::filesystem::path& named) const;
  // The start of an argument list that runs a program in the namespace.
  std::vector<std::string> runner() const;

 private:
  pid_t holder_ = -1;
  int to_holder_ = -1;
};

}  // namespace held_namespace
