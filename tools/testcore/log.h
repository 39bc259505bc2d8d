#pragma once
// Line-oriented log on standard output, flushed per line so nothing is lost
// when the process is killed.
#include <string_view>

#include "config.h"

namespace nodeharbor::testcore {

class Logger {
 public:
  explicit Logger(LogLevel level) : level_(level) {}
  void setLevel(LogLevel level) { level_ = level; }
  void debug(std::string_view text) const { write(LogLevel::Debug, text); }
  void info(std::string_view text) const { write(LogLevel::Info, text); }
  void warning(std::string_view text) const { write(LogLevel::Warning, text); }
  void error(std::string_view text) const { write(LogLevel::Error, text); }

 private:
  void write(LogLevel level, std::string_view text) const;
  LogLevel level_;
};

}  // namespace nodeharbor::testcore
