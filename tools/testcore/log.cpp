/*
 * Builds a log line from local time, bracketed level name and text, then writes it in one call and
 * flushes. Messages below the set level are dropped, and everything is at level None.
 */
#include "log.h"

#include <cstdio>
#include <string>

#include "platform/local_time.h"

namespace nodeharbor::testcore {

void Logger::write(LogLevel level, std::string_view text) const {
  if (level < level_ || level_ == LogLevel::None) return;
  static const char* const names[] = {"Debug", "Info", "Warning", "Error"};
  std::string line = localTimeText(Clock::now(), "%Y/%m/%d %H:%M:%S");
  line += " [";
  line += names[static_cast<int>(level)];
  line += "] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nodeharbor::testcore
