#pragma once
// The command line: Go-style single- or double-dash flags.
#include <cstdint>
#include <string>
#include <vector>

namespace nodeharbor {

struct Options {
  std::string dir;  // default: the directory of the executable
  int64_t panel = 15060;
  bool noOpen = false;
  bool init = false;
  bool resetPassword = false;
  bool accessInfo = false;
  std::string publicHost;
  int64_t remotePort = 15061;
  bool check = false;
  bool version = false;
  bool ready = false;
  std::string updateHelper;
  std::string afterUpdate;
  bool afterUpdateSet = false;  // the flag was given (even empty)
  bool resumeUpdate = false;
};

enum class ParseOutcome { Run, Help, Error };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::Run;
  Options options;
  std::string message;  // what to print on standard error for Help/Error
};

// Parses args (without the program name). program names the usage header;
// defaultDir is the default of -dir. Parsing stops at the first non-flag
// argument or after "--", as Go's flag package does.
ParseResult parseCommandLine(const std::vector<std::string>& args, const std::string& program,
                             const std::string& defaultDir);

// "Usage of <program>:" and every flag with its usage text and default.
std::string usageText(const std::string& program, const std::string& defaultDir);

}  // namespace nodeharbor
