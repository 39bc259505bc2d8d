#include "platform/tcp_table.h"

#include <winsock2.h>
// After winsock2.h, which it would otherwise preempt (this line keeps sorting away).
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nodeharbor::platform {

namespace {

// GetExtendedTcpTable(buffer, size, sorted, family, class, reserved).
using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);

GetExtendedTcpTableFn resolve() {
  // Bound once, from the system directory only.
  static GetExtendedTcpTableFn fn = [] {
    HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) return static_cast<GetExtendedTcpTableFn>(nullptr);
    return reinterpret_cast<GetExtendedTcpTableFn>(
        reinterpret_cast<void*>(GetProcAddress(lib, "GetExtendedTcpTable")));
  }();
  return fn;
}

constexpr ULONG kAFInet = 2;
constexpr int kTcpTableOwnerPidListener = 3;
constexpr int kTcpTableOwnerPidAll = 5;

std::function<uint32_t(unsigned char*, uint32_t*)> tableCall(GetExtendedTcpTableFn fn,
                                                             int tableClass = kTcpTableOwnerPidAll) {
  return [fn, tableClass](unsigned char* buffer, uint32_t* size) {
    DWORD n = *size;
    DWORD rc = fn(buffer, &n, FALSE, kAFInet, tableClass, 0);
    *size = n;
    return static_cast<uint32_t>(rc);
  };
}

constexpr const char* kNoOwners = "TCP table: the system does not report owning processes";

// Windows names the owner of every listening or established row; a system
// that leaves them all 0 (wine) cannot tell whose a port is, and saying
// "nobody's" would be wrong.
bool ownersReported(const std::vector<TcpTableSnapshot::Row>& rows) {
  return rows.empty() || std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.owner != 0; });
}

}  // namespace

Result<PortCounts> tcpConnectionCounts(ProcessId pid) {
  auto snapshot = TcpTableSnapshot::read();
  if (!snapshot) return fail(snapshot.error());
  return snapshot->countsFor(pid);
}

Result<TcpTableSnapshot> TcpTableSnapshot::read() {
  GetExtendedTcpTableFn fn = resolve();
  if (!fn) return fail("GetExtendedTcpTable is not available");
  auto buffer = detail::readTcpTableBuffer(tableCall(fn));
  if (!buffer) return fail(buffer.error());
  TcpTableSnapshot s;
  s.rows = detail::tcpTableRows(buffer->data(), buffer->size());
  if (!ownersReported(s.rows)) return fail(kNoOwners);
  return s;
}

Result<TcpTableSnapshot> TcpTableSnapshot::read(const std::vector<int>& ports) {
  // The system has no filter: the whole table is read and cut here.
  auto s = read();
  if (!s) return s;
  std::erase_if(s->rows,
                [&ports](const Row& r) { return !std::binary_search(ports.begin(), ports.end(), r.port); });
  return s;
}

Result<PortCounts> TcpTableSnapshot::countsFor(ProcessId pid) const {
  PortCounts counts;
  for (const Row& r : rows) {
    if (r.owner == static_cast<uint64_t>(static_cast<uint32_t>(pid))) ++counts[r.port];
  }
  return counts;
}

Result<PortCounts> TcpTableSnapshot::countsFor(ProcessId pid, const std::vector<int>& ports) const {
  PortCounts counts;
  for (const Row& r : rows) {
    if (r.owner == static_cast<uint64_t>(static_cast<uint32_t>(pid)) &&
        std::binary_search(ports.begin(), ports.end(), r.port))
      ++counts[r.port];
  }
  return counts;
}

Result<std::set<int>> listeningPorts(ProcessId pid) {
  GetExtendedTcpTableFn fn = resolve();
  if (!fn) return fail("GetExtendedTcpTable is not available");
  auto buffer = detail::readTcpTableBuffer(tableCall(fn, kTcpTableOwnerPidListener));
  if (!buffer) return fail(buffer.error());
  const auto rows = detail::tcpTableRows(buffer->data(), buffer->size(), detail::kTableListen);
  if (!ownersReported(rows)) return fail(kNoOwners);
  std::set<int> ports;
  for (const auto& r : rows)
    if (r.owner == static_cast<uint64_t>(static_cast<uint32_t>(pid))) ports.insert(r.port);
  return ports;
}

}  // namespace nodeharbor::platform
