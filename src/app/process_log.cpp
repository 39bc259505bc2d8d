#include "app/process_log.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "util/fs.h"
#include "util/timefmt.h"

namespace nodeharbor {

ProcessLog::~ProcessLog() { close(); }

Status ProcessLog::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  std::lock_guard<std::mutex> l(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

void ProcessLog::close() {
  std::lock_guard<std::mutex> l(m_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ProcessLog::log(std::string_view message) {
  std::string line = localTimeText(Clock::now(), "%Y/%m/%d %H:%M:%S ");
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> l(m_);
  int fd = fd_ >= 0 ? fd_ : 2;
  // One write per line keeps lines whole when several threads log.
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace nodeharbor
