#pragma once
// Established TCP connections of one process, counted by local port (IPv4;
// on Linux IPv6 as well).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "util/result.h"

namespace nodeharbor::platform {

using PortCounts = std::map<int, int64_t>;  // local port -> established connections

// Reads the system's TCP table. Errors are values ("invalid TCP table size",
// "TCP table: %d", "TCP table changed while reading" on Windows; on Linux
// the /proc read error, when the kernel's socket diagnostics were refused
// too).
Result<PortCounts> tcpConnectionCounts(ProcessId pid);

// One reading of the system's table, from which the counts of several
// processes are taken: sampling many cores reads the table once instead of
// once per core.
class TcpTableSnapshot {
 public:
  // An established connection: its owner (Windows: the owning process id;
  // Linux: the socket's inode) and its local port.
  struct Row {
    uint64_t owner = 0;
    int port = 0;
  };

  // Errors: as tcpConnectionCounts.
  static Result<TcpTableSnapshot> read();
  // Only the rows on the given local ports (sorted ascending). On Linux the
  // kernel leaves the other rows out, so a reading costs little more than
  // its walk of the connection hash.
  static Result<TcpTableSnapshot> read(const std::vector<int>& ports);
  // What tcpConnectionCounts(pid) gives at the moment of the reading. Error
  // (Linux): the process's descriptors cannot be listed.
  Result<PortCounts> countsFor(ProcessId pid) const;
  // The same for the given local ports only (sorted ascending). On Linux
  // the process's descriptors are listed only when a row is on one of them,
  // so a process without connections costs no listing.
  Result<PortCounts> countsFor(ProcessId pid, const std::vector<int>& ports) const;

  std::vector<Row> rows;
};

// The local ports on which the process has TCP sockets listening, so
// that a port answered by another program is told from one of the process.
// Errors: as TcpTableSnapshot::read; (Linux) the process's descriptors
// cannot be listed.
Result<std::set<int>> listeningPorts(ProcessId pid);

namespace detail {
// Row states of the Windows table (MIB_TCP_STATE) and of /proc/net/tcp.
inline constexpr uint32_t kTableListen = 2;
inline constexpr uint32_t kTableEstablished = 5;
inline constexpr std::string_view kProcListen = "0A";
inline constexpr std::string_view kProcEstablished = "01";

// The rows in one state of a MIB_TCPTABLE_OWNER_PID buffer (owner: pid),
// stopping at the first row that would pass the end.
std::vector<TcpTableSnapshot::Row> tcpTableRows(const unsigned char* buffer, size_t size,
                                                uint32_t state = kTableEstablished);
// The size query and the three read attempts; the table's bytes.
Result<std::vector<unsigned char>> readTcpTableBuffer(
    const std::function<uint32_t(unsigned char*, uint32_t*)>& call);
// The rows in one state of a /proc/net/tcp text (owner: inode).
std::vector<TcpTableSnapshot::Row> procNetTcpRows(const std::string& text,
                                                  std::string_view state = kProcEstablished);

}  // namespace detail

}  // namespace nodeharbor::platform
