#pragma once
// A program started by a test as a child process: the real binary or the
// stand-in core.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace nodeharbor::test {

// How a child ended.
struct Finished {
  int exitCode = -1;  // -1 when a signal ended it; -2 when it still ran at the limit
  int signal = 0;
  std::string out, err;  // with merged streams, everything is in out
};

// A started child; killed (SIGKILL) and reaped on destruction.
class Child {
 public:
  enum class Streams { Separate, Merged };

  // Starts path with args. env entries ("NAME=value") add to the inherited
  // environment or replace a variable of that name; every TESTCORE_* control
  // is dropped from what is inherited, so only the controls given here reach
  // a stand-in core. NODEHARBOR_HEALTH_URLS, NODEHARBOR_GITHUB_API and
  // NODEHARBOR_RELEASE_BASE, unless given or inherited, point at a closed
  // loopback port. Standard input is /dev/null; standard output and error
  // go to files (one file for Merged). Throws when the program cannot start.
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::vector<std::string>& env = {}, Streams streams = Streams::Separate);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig unless the child has already been reaped.
  void signal(int sig);
  bool running();
  // Waits up to limit for the exit; exitCode -2 when it still runs. Once it
  // has ended, every call answers at once with the same ending.
  Finished wait(std::chrono::milliseconds limit);
  // What the child has written so far.
  std::string out() const;
  std::string err() const;

 private:
  // Reaps the child if it has exited; true once it has.
  bool reap();

  TempDir files_{"nh-child"};
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status once reaped
};

// Runs a program to completion (killed after limit, exitCode -2) and collects
// its output.
Finished runProgram(const std::string& path, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(30),
                    const std::vector<std::string>& env = {},
                    Child::Streams streams = Child::Streams::Separate);

}  // namespace nodeharbor::test
