#pragma once
// Helpers for the platform tests: shell scripts started through the
// launcher, and the pids such scripts report.
#include <sys/types.h>

#include <string>

#include "platform/platform.h"
#include "temp_dir.h"
#include "wait.h"

namespace nodeharbor::test {

inline platform::StartOptions shell(const std::string& script,
                                    platform::Output output = platform::Output::Capture,
                                    platform::Job* job = nullptr) {
  platform::StartOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  o.output = output;
  o.job = job;
  return o;
}

// Reads a pid that a child wrote to file (a line), waiting for it to appear;
// -1 when none does.
inline pid_t pidFromFile(const std::string& file) {
  pid_t pid = -1;
  eventually([&] {
    std::string text = readText(file);
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  });
  return pid;
}

}  // namespace nodeharbor::test
