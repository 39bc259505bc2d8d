#pragma once
// What this test program does when started as a child: see child_modes.cpp.
#include <string>
#include <vector>

#include "platform/platform.h"

namespace nodeharbor::test {

// Runs one child mode (args[0] names it); returns the exit code.
int runChildMode(int argc, char** argv);

// Start options for this program as a child in the given mode.
platform::StartOptions childOf(const std::vector<std::string>& modeArgs,
                               platform::Output output = platform::Output::Capture,
                               platform::Job* job = nullptr);

}  // namespace nodeharbor::test
