#include "app/process_log.h"

#include "platform/local_time.h"

namespace nodeharbor {

ProcessLog::~ProcessLog() { close(); }

Status ProcessLog::open(const std::string& path) {
  auto file = platform::File::open(path, platform::OpenMode::Append);
  if (!file) return fail(file.error());
  std::lock_guard<std::mutex> l(m_);
  file_ = std::move(*file);
  return {};
}

void ProcessLog::close() {
  std::lock_guard<std::mutex> l(m_);
  (void)file_.close();
}

void ProcessLog::log(std::string_view message) {
  std::string line = localTimeText(Clock::now(), "%Y/%m/%d %H:%M:%S ");
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> l(m_);
  // One write per line keeps lines whole when several threads log.
  if (file_.isOpen()) {
    (void)file_.write(line);
  } else {
    platform::writeStandardError(line);
  }
}

}  // namespace nodeharbor
