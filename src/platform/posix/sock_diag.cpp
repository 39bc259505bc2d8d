#include "platform/posix/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/posix/fd.h"

namespace nodeharbor::platform::posix {

namespace {

// One op is 4 bytes; a port comparison carries the port in a second one.
// A filter that is too long for a netlink attribute (or for its jumps, 16
// bits) is refused, so beyond this many ports the range is asked for.
constexpr size_t kMaxExactPorts = 4096;

void putOp(std::vector<unsigned char>& out, unsigned char code, unsigned char yes, uint16_t no) {
  inet_diag_bc_op op{};
  op.code = code;
  op.yes = yes;
  op.no = no;
  const auto* p = reinterpret_cast<const unsigned char*>(&op);
  out.insert(out.end(), p, p + sizeof op);
}

bool wanted(const std::vector<int>* ports, int port) {
  return !ports || std::binary_search(ports->begin(), ports->end(), port);
}

std::string diagError(const char* what, int err) {
  return std::string("sock_diag: ") + what + ": " + std::strerror(err);
}

// The request for one address family: the header, the request and the
// filter attribute (when ports are given).
std::vector<unsigned char> diagRequest(uint8_t family, uint32_t states, const std::vector<int>* ports,
                                       uint32_t seq) {
  std::vector<unsigned char> filter;
  if (ports) filter = localPortFilter(*ports);
  nlmsghdr h{};
  inet_diag_req_v2 req{};
  nlattr attr{};
  const size_t attrLen = filter.empty() ? 0 : NLA_HDRLEN + filter.size();
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof req) + NLA_ALIGN(attrLen));
  h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  h.nlmsg_seq = seq;
  req.sdiag_family = family;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = states;
  std::vector<unsigned char> out(h.nlmsg_len, 0);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &req, sizeof req);
  if (!filter.empty()) {
    attr.nla_len = static_cast<uint16_t>(attrLen);
    attr.nla_type = INET_DIAG_REQ_BYTECODE;
    unsigned char* at = out.data() + NLMSG_LENGTH(sizeof req);
    std::memcpy(at, &attr, sizeof attr);
    std::memcpy(at + NLA_HDRLEN, filter.data(), filter.size());
  }
  return out;
}

// Sends one dump request and reads its answer to the end, into rows.
Status dumpFamily(int fd, uint8_t family, uint32_t states, const std::vector<int>* ports, uint32_t seq,
                  std::vector<TcpTableSnapshot::Row>& rows) {
  const std::vector<unsigned char> request = diagRequest(family, states, ports, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return fail(diagError("send", errno));
  // The kernel fills its dump messages up to 32 KiB at most.
  alignas(nlmsghdr) std::array<unsigned char, 32768> buffer;
  while (true) {
    iovec io{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd, &msg, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(diagError("receive", errno));
    }
    if (got == 0) return fail(diagError("receive", ECONNRESET));
    if (msg.msg_flags & MSG_TRUNC) return fail(diagError("receive", EMSGSIZE));
    size_t at = 0;
    const auto size = static_cast<size_t>(got);
    while (at + sizeof(nlmsghdr) <= size) {
      nlmsghdr h;
      std::memcpy(&h, buffer.data() + at, sizeof h);
      if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > size) return fail(diagError("receive", EBADMSG));
      const unsigned char* body = buffer.data() + at + NLMSG_HDRLEN;
      const size_t bodyLen = h.nlmsg_len - NLMSG_HDRLEN;
      at += NLMSG_ALIGN(h.nlmsg_len);
      if (h.nlmsg_seq != seq) continue;
      if (h.nlmsg_type == NLMSG_DONE) {
        // A dump that failed on the way says so here.
        int err = 0;
        if (bodyLen >= sizeof err) std::memcpy(&err, body, sizeof err);
        if (err < 0) return fail(diagError("dump", -err));
        return {};
      }
      if (h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e{};
        if (bodyLen >= sizeof e) std::memcpy(&e, body, sizeof e);
        return fail(diagError("request", e.error < 0 ? -e.error : EPROTO));
      }
      if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || bodyLen < sizeof(inet_diag_msg)) continue;
      inet_diag_msg m;
      std::memcpy(&m, body, sizeof m);
      const int port = ntohs(m.id.idiag_sport);
      if (wanted(ports, port)) rows.push_back({m.idiag_inode, port});
    }
  }
}

}  // namespace

std::vector<unsigned char> localPortFilter(const std::vector<int>& ports) {
  std::vector<unsigned char> out;
  if (ports.empty()) return out;
  // Each op jumps to cc + yes when its test holds and to cc + no when not;
  // a socket is kept when the jumps end exactly at the end of the filter
  // and dropped when one passes it (by 4, the farthest the kernel allows).
  if (!portFilterExact(ports)) {
    putOp(out, INET_DIAG_BC_S_GE, 8, 20);
    putOp(out, 0, 0, static_cast<uint16_t>(ports.front()));
    putOp(out, INET_DIAG_BC_S_LE, 8, 12);
    putOp(out, 0, 0, static_cast<uint16_t>(ports.back()));
    return out;
  }
  // port == p1 -> jump to the end; else port == p2 -> ...; the last
  // comparison falls off the end when it fails. "yes" holds only 8 bits,
  // so a match steps onto an unconditional jump whose 16-bit "no" reaches
  // the end.
  const size_t total = 12 * ports.size() - 4;
  out.reserve(total);
  for (size_t i = 0; i < ports.size(); ++i) {
    putOp(out, INET_DIAG_BC_S_EQ, 8, 12);
    putOp(out, 0, 0, static_cast<uint16_t>(ports[i]));
    if (i + 1 < ports.size()) putOp(out, INET_DIAG_BC_JMP, 4, static_cast<uint16_t>(total - out.size()));
  }
  return out;
}

bool portFilterExact(const std::vector<int>& ports) { return ports.size() <= kMaxExactPorts; }

Result<std::vector<TcpTableSnapshot::Row>> sockDiagRows(uint32_t states, const std::vector<int>* ports) {
  std::vector<TcpTableSnapshot::Row> rows;
  if (ports && ports->empty()) return rows;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return fail(diagError("socket", errno));
  // The kernel answers at once; the limit only keeps a broken system from
  // holding the caller.
  timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (auto s = dumpFamily(fd.get(), AF_INET, states, ports, 1, rows); !s) return fail(s.error());
  if (auto s = dumpFamily(fd.get(), AF_INET6, states, ports, 2, rows); !s) return fail(s.error());
  return rows;
}

Result<std::vector<TcpTableSnapshot::Row>> procTcpRows(std::string_view state,
                                                       const std::vector<int>* ports) {
  std::vector<TcpTableSnapshot::Row> rows;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    const bool v6 = table[std::strlen(table) - 1] == '6';
    if (v6 && !fileExists(table)) continue;  // a system without IPv6
    auto text = readFile(table);
    if (!text) return fail(text.error());
    for (const auto& r : platform::detail::procNetTcpRows(*text, state))
      if (wanted(ports, r.port)) rows.push_back(r);
  }
  return rows;
}

}  // namespace nodeharbor::platform::posix
