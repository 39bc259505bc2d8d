#pragma once
// The process log data/nodeharbor.log: start-up failures and server errors,
// one "YYYY/MM/DD HH:MM:SS message" line each, appended. Past 2 MiB the file
// is moved to nodeharbor.log.previous (one previous file is kept, as for the
// cores' logs), and a message repeated in a burst is written once in a while
// with the count of the ones left out; a count still open when another
// message comes (or the log closes) gets a line of its own first.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

class ProcessLog {
 public:
  static constexpr std::uint64_t kRotateSize = 2u << 20;
  static constexpr std::chrono::seconds kRepeatWindow{10};

  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  ProcessLog() = default;
  // With the time source for the repeat window (tests move it by hand).
  explicit ProcessLog(SteadyNow now) : now_(std::move(now)) {}
  ~ProcessLog();
  ProcessLog(const ProcessLog&) = delete;
  ProcessLog& operator=(const ProcessLog&) = delete;

  // Opens (creating with mode 0600) the file for appending, moving a file
  // past the size limit aside first.
  Status open(const std::string& path) EXCLUDES(m_);
  void close() EXCLUDES(m_);
  // Writes one line; without an open file the line goes to standard error.
  void log(std::string_view message) EXCLUDES(m_);

 private:
  Status openFile() REQUIRES(m_);
  void write(const std::string& line) REQUIRES(m_);
  // Writes the count of the repeats left out since the last line, if any.
  void flushRepeats() REQUIRES(m_);

  const SteadyNow now_ = [] { return std::chrono::steady_clock::now(); };
  Mutex m_;
  std::string path_ GUARDED_BY(m_);
  platform::File file_ GUARDED_BY(m_);
  std::uint64_t size_ GUARDED_BY(m_) = 0;
  std::string last_ GUARDED_BY(m_);  // the last message written
  std::chrono::steady_clock::time_point lastAt_ GUARDED_BY(m_);
  int repeats_ GUARDED_BY(m_) = 0;  // left out since then
};

}  // namespace nodeharbor
