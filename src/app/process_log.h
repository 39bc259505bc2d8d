#pragma once
// The process log data/nodeharbor.log: start-up failures and server errors,
// one "YYYY/MM/DD HH:MM:SS message" line each, appended, never rotated.
#include <mutex>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/result.h"

namespace nodeharbor {

class ProcessLog {
 public:
  ProcessLog() = default;
  ~ProcessLog();
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  // Opens (creating with mode 0600) the file for appending.
  Status open(const std::string& path);
  void close();
  // Writes one line; without an open file the line goes to standard error.
  void log(std::string_view message);

 private:
  std::mutex m_;
  platform::File file_;
};

}  // namespace nodeharbor
