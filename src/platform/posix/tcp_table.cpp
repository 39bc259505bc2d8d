#include "platform/tcp_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "util/fs.h"

namespace nodeharbor::platform {

Result<PortCounts> tcpConnectionCounts(ProcessId pid) {
  // The process's sockets are the "socket:[inode]" links under /proc/<pid>/fd.
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (!dir) return fail(osError("open", fdDir, errno));
  std::unordered_set<unsigned long long> inodes;
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = fdDir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strncmp(target, "socket:[", 8) == 0) inodes.insert(std::strtoull(target + 8, nullptr, 10));
  }
  ::closedir(dir);
  if (inodes.empty()) return PortCounts{};
  auto text = readFile("/proc/" + std::to_string(pid) + "/net/tcp");
  if (!text) return fail(text.error());
  return detail::countProcNetTcp(*text, inodes);
}

}  // namespace nodeharbor::platform
