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

// The kernel runs the filter for every established socket of the system,
// two tests per run of ports at most; past this many runs the range from
// the lowest to the highest port is asked for and cut here instead, which
// costs only the few rows in between. (A search tree would test fewer, but
// the kernel checks every jump into a filter by walking it from its start.)
constexpr size_t kMaxFilterRuns = 64;

// Runs of consecutive ports, [first, last]. The program hands out node
// ports upwards from the lowest free one, so there are few.
struct PortRun {
  int first = 0;
  int last = 0;
};

std::vector<PortRun> portRuns(const std::vector<int>& ports) {
  std::vector<PortRun> runs;
  for (int p : ports) {
    if (!runs.empty() && p == runs.back().last + 1) {
      runs.back().last = p;
    } else if (runs.empty() || p != runs.back().last) {
      runs.push_back({p, p});
    }
  }
  return runs;
}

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

// Sends one dump request and reads its answer to the end, into rows; cut:
// the ports to keep of what the kernel's filter let through (none: all).
Status dumpFamily(int fd, uint8_t family, uint32_t states, const std::vector<int>* ports,
                  const std::vector<int>* cut, uint32_t seq, std::vector<TcpTableSnapshot::Row>& rows) {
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
      if (wanted(cut, port)) rows.push_back({m.idiag_inode, port});
    }
  }
}

}  // namespace

std::vector<unsigned char> localPortFilter(const std::vector<int>& ports) {
  std::vector<unsigned char> out;
  if (ports.empty()) return out;
  // Each op jumps to cc + yes when its test holds and to cc + no when not.
  // A socket is kept when the jumps end exactly at the end of the filter
  // and dropped when one passes it by 4 (the farthest the kernel allows).
  // Every test here steps to the next op when it holds and decides when it
  // fails, so no jump lands inside the filter.
  std::vector<PortRun> runs = portRuns(ports);
  if (runs.size() > kMaxFilterRuns) runs = {{ports.front(), ports.back()}};
  const bool top = runs.back().last == 65535;  // no port above to test for
  const size_t total = 16 * runs.size() - (top ? 8 : 0) + (top ? 0 : 4);
  auto keep = [&] { return static_cast<uint16_t>(total - out.size()); };
  auto drop = [&] { return static_cast<uint16_t>(total + 4 - out.size()); };
  out.reserve(total);
  for (const PortRun& r : runs) {
    putOp(out, INET_DIAG_BC_S_GE, 8, drop());  // below the run (above the one before)
    putOp(out, 0, 0, static_cast<uint16_t>(r.first));
    if (r.last == 65535) break;                // the last run: what is left is in it
    putOp(out, INET_DIAG_BC_S_GE, 8, keep());  // not above it: in it
    putOp(out, 0, 0, static_cast<uint16_t>(r.last + 1));
  }
  if (!top) putOp(out, INET_DIAG_BC_JMP, 4, drop());  // above every run
  return out;
}

bool portFilterExact(const std::vector<int>& ports) { return portRuns(ports).size() <= kMaxFilterRuns; }

Result<std::vector<TcpTableSnapshot::Row>> sockDiagRows(uint32_t states, const std::vector<int>* ports) {
  std::vector<TcpTableSnapshot::Row> rows;
  if (ports && ports->empty()) return rows;
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return fail(diagError("socket", errno));
  // The kernel answers at once; the limit only keeps a broken system from
  // holding the caller.
  timeval limit{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The kernel's filter is the whole choice unless it could only hold the
  // range.
  const std::vector<int>* cut = ports && !portFilterExact(*ports) ? ports : nullptr;
  if (auto s = dumpFamily(fd.get(), AF_INET, states, ports, cut, 1, rows); !s) return fail(s.error());
  if (auto s = dumpFamily(fd.get(), AF_INET6, states, ports, cut, 2, rows); !s) return fail(s.error());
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
