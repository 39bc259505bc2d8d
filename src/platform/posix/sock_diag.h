#pragma once
// Linux's two ways of reading the TCP table: the kernel's socket
// diagnostics over netlink (cheap: no text, and the kernel drops the rows
// of other ports), and the /proc/net/tcp texts, for a system that refuses
// the netlink socket.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/tcp_table.h"
#include "util/result.h"

namespace nodeharbor::platform::posix {

// Kernel TCP states as bits of a diagnostics request (1 << TCP_*).
inline constexpr uint32_t kDiagEstablished = 1u << 1;
inline constexpr uint32_t kDiagListen = 1u << 10;

// The IPv4 and IPv6 TCP sockets in the given states (owner: the socket's
// inode). With ports (sorted ascending), only the rows on those local
// ports; without, every row. Errors: the socket, the request or the
// kernel's answer ("sock_diag: ..." with the system's reason).
Result<std::vector<TcpTableSnapshot::Row>> sockDiagRows(uint32_t states, const std::vector<int>* ports);

// The same rows read from /proc/self/net/tcp and tcp6 (a missing tcp6, as
// without IPv6, has no rows). state: the texts' state code.
Result<std::vector<TcpTableSnapshot::Row>> procTcpRows(std::string_view state, const std::vector<int>* ports);

// The kernel filter that keeps the sockets whose local port is one of the
// given ports (sorted ascending), tested run by run of consecutive ports.
// Past a few dozen runs it keeps the range from the lowest to the highest
// port instead, and the caller drops the rest. Empty for no ports.
std::vector<unsigned char> localPortFilter(const std::vector<int>& ports);

// Whether localPortFilter keeps exactly the given ports (false: the range).
bool portFilterExact(const std::vector<int>& ports);

}  // namespace nodeharbor::platform::posix
