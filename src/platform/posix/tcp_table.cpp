#include "platform/tcp_table.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "platform/fs.h"
#include "platform/posix/sock_diag.h"

namespace nodeharbor::platform {

namespace {

// The inodes of the process's sockets: the "socket:[inode]" links under
// /proc/<pid>/fd.
Result<std::unordered_set<unsigned long long>> socketInodes(ProcessId pid) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (!dir) return fail(osError("open", fdDir, errno));
  std::unordered_set<unsigned long long> inodes;
  char target[64];
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string link = fdDir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // A descriptor can be closed between readdir and readlink; it is skipped, not treated as an
    // error.
    if (n <= 0) continue;
    // readlink adds no terminator; the byte held back above is for it.
    target[n] = '\0';
    // For "socket:[48213]" parsing starts after the 8-byte prefix and stops at the bracket, giving
    // 48213.
    if (std::strncmp(target, "socket:[", 8) == 0) inodes.insert(std::strtoull(target + 8, nullptr, 10));
  }
  ::closedir(dir);
  return inodes;
}

// The kernel's socket diagnostics when it takes the request; the /proc
// texts (which the kernel formats row by row for the whole table) when a
// sandbox refuses the netlink socket.
Result<std::vector<TcpTableSnapshot::Row>> tableRows(uint32_t diagState, std::string_view procState,
                                                     const std::vector<int>* ports) {
  auto rows = posix::sockDiagRows(diagState, ports);
  if (rows) return rows;
  return posix::procTcpRows(procState, ports);
}

}  // namespace

Result<PortCounts> tcpConnectionCounts(ProcessId pid) {
  auto inodes = socketInodes(pid);
  if (!inodes) return fail(inodes.error());
  if (inodes->empty()) return PortCounts{};
  auto snapshot = TcpTableSnapshot::read();
  if (!snapshot) return fail(snapshot.error());
  PortCounts counts;
  for (const auto& r : snapshot->rows)
    if (inodes->count(r.owner)) ++counts[r.port];
  return counts;
}

namespace {

// The established rows, of the given ports only unless ports is null. The
// cores are children of this program and share its network namespace.
Result<TcpTableSnapshot> establishedSnapshot(const std::vector<int>* ports) {
  auto rows = tableRows(posix::kDiagEstablished, detail::kProcEstablished, ports);
  if (!rows) return fail(rows.error());
  TcpTableSnapshot s;
  s.rows = std::move(*rows);
  return s;
}

}  // namespace

Result<TcpTableSnapshot> TcpTableSnapshot::read() { return establishedSnapshot(nullptr); }

Result<TcpTableSnapshot> TcpTableSnapshot::read(const std::vector<int>& ports) {
  return establishedSnapshot(&ports);
}

Result<PortCounts> TcpTableSnapshot::countsFor(ProcessId pid) const {
  auto inodes = socketInodes(pid);
  if (!inodes) return fail(inodes.error());
  PortCounts counts;
  if (inodes->empty()) return counts;
  for (const Row& r : rows) {
    if (inodes->count(r.owner)) ++counts[r.port];
  }
  return counts;
}

Result<PortCounts> TcpTableSnapshot::countsFor(ProcessId pid, const std::vector<int>& ports) const {
  auto wanted = [&ports](int port) { return std::binary_search(ports.begin(), ports.end(), port); };
  PortCounts counts;
  // Listing the descriptors is the costly part; most readings need none.
  if (std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return wanted(r.port); })) return counts;
  auto inodes = socketInodes(pid);
  if (!inodes) return fail(inodes.error());
  for (const Row& r : rows) {
    if (wanted(r.port) && inodes->count(r.owner)) ++counts[r.port];
  }
  return counts;
}

Result<std::set<int>> listeningPorts(ProcessId pid) {
  auto inodes = socketInodes(pid);
  if (!inodes) return fail(inodes.error());
  auto rows = tableRows(posix::kDiagListen, detail::kProcListen, nullptr);
  if (!rows) return fail(rows.error());
  std::set<int> ports;
  for (const auto& r : *rows)
    if (inodes->count(r.owner)) ports.insert(r.port);
  return ports;
}

}  // namespace nodeharbor::platform
