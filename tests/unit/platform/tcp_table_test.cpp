#include "platform/tcp_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/fd.h"
#include "platform/posix/sock_diag.h"
#include "ports.h"
#include "status.h"

namespace nodeharbor::platform {
namespace {

// The port is kept here in host order; the builder below swaps it into the table's form.
struct Row {
  uint32_t state, localPort, pid;
};

// Builds a table as raw bytes: a four-byte count, then 24 bytes a row for state, local address,
// local port, remote address, remote port and pid. The count is a separate argument so that a test
// can claim more rows than it supplies.
std::vector<unsigned char> table(uint32_t count, const std::vector<Row>& rows) {
  std::vector<unsigned char> b;
  auto put = [&](uint32_t v) {
    // Lowest byte first, whatever the byte order of the machine that runs the test.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  put(count);
  for (const auto& r : rows) {
    put(r.state);
    // Stored as the bytes 7f 00 00 01, which is 127.0.0.1.
    put(0x0100007f);
    // network byte order in the first two bytes
    b.push_back(static_cast<unsigned char>(r.localPort >> 8));
    // Port 5060 is 0x13c4, so its four bytes are 13 c4 00 00.
    b.push_back(static_cast<unsigned char>(r.localPort & 0xff));
    b.push_back(0);
    b.push_back(0);
    put(0);
    put(0);
    put(r.pid);
  }
  return b;
}

// (owner, port) of each row, in the table's order.
std::vector<std::pair<uint32_t, int>> ownersAndPorts(const std::vector<TcpTableSnapshot::Row>& rows) {
  std::vector<std::pair<uint32_t, int>> out;
  for (const auto& r : rows) out.emplace_back(static_cast<uint32_t>(r.owner), r.port);
  return out;
}

TEST(TcpTable, RowsInOneStateOfABuffer) {
  // State 5 is established and 2 is listening. The two equal rows must both come back: rows are
  // not merged, since each stands for a connection to be counted.
  auto b = table(5, {{5, 5060, 42}, {5, 5060, 42}, {5, 40000, 42}, {2, 5061, 42}, {5, 5060, 7}});
  EXPECT_EQ(ownersAndPorts(detail::tcpTableRows(b.data(), b.size())),
            (std::vector<std::pair<uint32_t, int>>{{42, 5060}, {42, 5060}, {42, 40000}, {7, 5060}}));
  EXPECT_EQ(ownersAndPorts(detail::tcpTableRows(b.data(), b.size(), detail::kTableListen)),
            (std::vector<std::pair<uint32_t, int>>{{42, 5061}}));
}

TEST(TcpTable, EntryCountBeyondBufferStopsAtLastWholeRow) {
  auto b = table(1000, {{5, 5060, 42}, {5, 5061, 42}});
  // Of 52 bytes 51 remain. After the count that leaves 47, room for one whole row of 24, whatever
  // the claimed 1000 says.
  b.resize(b.size() - 1);  // the second row is cut short
  EXPECT_EQ(ownersAndPorts(detail::tcpTableRows(b.data(), b.size())),
            (std::vector<std::pair<uint32_t, int>>{{42, 5060}}));
  // Three bytes cannot even hold the row count.
  EXPECT_TRUE(detail::tcpTableRows(b.data(), 3).empty());
}

TEST(TcpTable, ReadAttempts) {
  auto full = table(1, {{5, 5060, 42}});
  // Grows once between the size query and the read: the second attempt succeeds.
  int calls = 0;
  // Answering 122 with a new value in size asks the reader to come back with a larger buffer. The
  // first call has no buffer and is told 4, the second is told the real 28, and the third gets the
  // data, which makes three calls.
  auto growsOnce = [&](unsigned char* buf, uint32_t* size) -> uint32_t {
    ++calls;
    if (!buf) return *size = 4, 122;
    if (*size < full.size()) return *size = static_cast<uint32_t>(full.size()), 122;
    std::copy(full.begin(), full.end(), buf);
    return 0;
  };
  auto r = detail::readTcpTableBuffer(growsOnce);
  ASSERT_OK(r);
  EXPECT_EQ(*r, full);
  EXPECT_EQ(calls, 3);

  // The wanted size rises with each call, 32, 56, 80 and so on, so no buffer is ever large enough
  // and the reader has to give up.
  uint32_t grow = 8;
  auto alwaysGrows = [&](unsigned char*, uint32_t* size) -> uint32_t { return *size = (grow += 24), 122; };
  EXPECT_EQ(detail::readTcpTableBuffer(alwaysGrows).error().message, "TCP table changed while reading");

  // Three bytes is less than the row count alone takes.
  auto tooSmall = [](unsigned char*, uint32_t* size) -> uint32_t { return *size = 3, 122; };
  EXPECT_EQ(detail::readTcpTableBuffer(tooSmall).error().message, "invalid TCP table size");
  // One byte above 64 MiB is refused, so a wild size cannot lead to a huge allocation.
  auto tooBig = [](unsigned char*, uint32_t* size) -> uint32_t { return *size = (64u << 20) + 1, 122; };
  EXPECT_EQ(detail::readTcpTableBuffer(tooBig).error().message, "invalid TCP table size");
  // The size query works here and the read itself fails; a result other than 122 ends the attempts
  // and its number goes into the message.
  auto denied = [](unsigned char* buf, uint32_t* size) -> uint32_t { return buf ? 5 : (*size = 100, 122); };
  EXPECT_EQ(detail::readTcpTableBuffer(denied).error().message, "TCP table: 5");
}

TEST(TcpTable, ProcNetTcpText) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:13C4 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1 0\n"
      "   1: 0100007F:13C4 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 101 1 0\n"
      "   2: 0100007F:13C4 0100007F:D432 01 00000000:00000000 00:00000000 00000000     0        0 102 1 0\n"
      "   3: 0100007F:13C5 0100007F:D433 01 00000000:00000000 00:00000000 00000000     0        0 999 1 0\n";
  // The snapshot keeps every established row with its inode.
  std::vector<std::pair<uint64_t, int>> rows;
  for (const auto& r : detail::procNetTcpRows(text)) rows.emplace_back(r.owner, r.port);
  EXPECT_EQ(rows, (std::vector<std::pair<uint64_t, int>>{{101, 5060}, {102, 5060}, {999, 5061}}));
  // The listening rows are read the same way.
  rows.clear();
  for (const auto& r : detail::procNetTcpRows(text, detail::kProcListen)) rows.emplace_back(r.owner, r.port);
  EXPECT_EQ(rows, (std::vector<std::pair<uint64_t, int>>{{100, 5060}}));
}

TEST(TcpTable, SnapshotRowsOfTheWindowsTable) {
  auto b = table(4, {{5, 5060, 42}, {2, 5060, 42}, {5, 40000, 7}, {5, 5061, 42}});
  // The 99 bytes left hold three whole rows. The listening one among them is filtered out by
  // state, which leaves two.
  b.resize(b.size() - 1);  // the last row is cut short
  std::vector<std::pair<uint64_t, int>> rows;
  for (const auto& r : detail::tcpTableRows(b.data(), b.size())) rows.emplace_back(r.owner, r.port);
  EXPECT_EQ(rows, (std::vector<std::pair<uint64_t, int>>{{42, 5060}, {7, 40000}}));
  rows.clear();
  for (const auto& r : detail::tcpTableRows(b.data(), b.size(), detail::kTableListen))
    rows.emplace_back(r.owner, r.port);
  EXPECT_EQ(rows, (std::vector<std::pair<uint64_t, int>>{{42, 5060}}));
}

TEST(TcpTable, ListeningPortsOfThisProcess) {
  test::HeldPort listening(test::HeldPort::Listening);
  // This port is taken but nobody listens on it, so holding a port must not be enough to be
  // reported.
  test::HeldPort refusing(test::HeldPort::Refusing);
  ASSERT_TRUE(listening.ok());
  ASSERT_TRUE(refusing.ok());
  auto ports = listeningPorts(::getpid());
  ASSERT_OK(ports);
  EXPECT_EQ(ports->count(listening.port()), 1u);
  EXPECT_EQ(ports->count(refusing.port()), 0u);
  // A client end of a connection is no listener.
  const int client = test::connectLoopback(listening.port());
  ASSERT_GE(client, 0);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  // The system chose the client's port at connect time, so it has to be asked for. It comes back
  // in network byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size), 0);
  auto again = listeningPorts(::getpid());
  ASSERT_OK(again);
  EXPECT_EQ(again->count(ntohs(local.sin_port)), 0u);
  ::close(client);
  // The pid lies far above what Linux hands out, so no such process exists: that is an error and
  // not an empty set.
  EXPECT_FALSE(listeningPorts(999999999));
}

TEST(TcpTable, RealConnectionsOfThisProcess) {
  // A listening socket and two accepted connections on one port: 2 counted
  // on the listening port (plus each client end on its own ephemeral port).
  test::HeldPort listener(test::HeldPort::Listening);
  ASSERT_TRUE(listener.ok());
  const int port = listener.port();
  auto before = tcpConnectionCounts(::getpid());
  ASSERT_OK(before);
  // The listening socket alone adds no entry, not even one with a count of 0.
  EXPECT_EQ(before->count(port), 0u);
  int c1 = test::connectLoopback(port), c2 = test::connectLoopback(port);
  // Accepting gives this process a descriptor for each server end, which ties those rows to it.
  int s1 = ::accept(listener.fd(), nullptr, nullptr), s2 = ::accept(listener.fd(), nullptr, nullptr);
  auto after = tcpConnectionCounts(::getpid());
  ASSERT_OK(after);
  EXPECT_EQ(after->at(port), 2);
  // One reading of the table gives the same counts.
  auto snapshot = TcpTableSnapshot::read();
  ASSERT_OK(snapshot);
  auto fromSnapshot = snapshot->countsFor(::getpid());
  ASSERT_OK(fromSnapshot);
  // The test opens and closes no connection between the two readings, so the counts have to agree.
  EXPECT_EQ(*fromSnapshot, *after);
  EXPECT_FALSE(snapshot->countsFor(999999999));
  // Limited to given ports: the rows on other ports are left out, and with
  // no row on them the process is not even looked at.
  auto onPort = snapshot->countsFor(::getpid(), {port});
  ASSERT_OK(onPort);
  EXPECT_EQ(*onPort, (PortCounts{{port, 2}}));
  auto elsewhere = snapshot->countsFor(::getpid(), {port + 1});
  ASSERT_OK(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
  EXPECT_FALSE(snapshot->countsFor(999999999, {port}));
  // An unknown pid succeeds here because no row is on that port, while the line above fails
  // because rows on the port call for a look at the process.
  EXPECT_TRUE(snapshot->countsFor(999999999, {port + 1}));
  // The four descriptors stay open until now, since closing one earlier would change the rows
  // being counted.
  for (int fd : {c1, c2, s1, s2}) ::close(fd);
  EXPECT_FALSE(tcpConnectionCounts(999999999));
}

// Loopback sockets of either family for the readers below.
using posix::UniqueFd;

int portOf(int fd) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                 : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

sockaddr_storage loopbackAddress(int family, int port) {
  sockaddr_storage a{};
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_loopback;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4->sin_port = htons(static_cast<uint16_t>(port));
  }
  return a;
}

socklen_t addressSize(int family) { return family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// A listener on the family's loopback address with `connections` accepted
// connections (and their client ends) held open.
struct LoopbackServer {
  LoopbackServer(int family, int connections) {
    listener = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a = loopbackAddress(family, 0);
    if (!listener.valid() ||
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), addressSize(family)) != 0 ||
        ::listen(listener.get(), 16) != 0)
      return;
    port = portOf(listener.get());
    for (int i = 0; i < connections; ++i) {
      UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_storage to = loopbackAddress(family, port);
      if (!client.valid() ||
          ::connect(client.get(), reinterpret_cast<sockaddr*>(&to), addressSize(family)) != 0)
        return;
      clientPorts.push_back(portOf(client.get()));
      clients.push_back(std::move(client));
      accepted.emplace_back(::accept(listener.get(), nullptr, nullptr));
      if (!accepted.back().valid()) return;
    }
    ok = true;
  }

  UniqueFd listener;
  std::vector<UniqueFd> clients, accepted;
  std::vector<int> clientPorts;
  int port = 0;
  bool ok = false;
};

bool ipv6Loopback() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage a = loopbackAddress(AF_INET6, 0);
  return fd.valid() && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), addressSize(AF_INET6)) == 0;
}

using RowReader =
    std::function<Result<std::vector<TcpTableSnapshot::Row>>(bool listening, const std::vector<int>*)>;

struct NamedReader {
  const char* name;
  RowReader read;
};

const NamedReader kReaders[] = {
    {"socket diagnostics",
     [](bool listening, const std::vector<int>* ports) {
       return posix::sockDiagRows(listening ? posix::kDiagListen : posix::kDiagEstablished, ports);
     }},
    {"/proc texts",
     [](bool listening, const std::vector<int>* ports) {
       return posix::procTcpRows(listening ? detail::kProcListen : detail::kProcEstablished, ports);
     }},
};

// This process's rows among those read, counted by port.
PortCounts ownCounts(std::vector<TcpTableSnapshot::Row> rows) {
  TcpTableSnapshot s;
  s.rows = std::move(rows);
  auto counts = s.countsFor(::getpid());
  return counts ? *counts : PortCounts{{-1, -1}};
}

TEST(TcpTableReaders, EstablishedRowsPerPortOnBothFamilies) {
  const bool v6 = ipv6Loopback();
  LoopbackServer four(AF_INET, 2);
  LoopbackServer six(v6 ? AF_INET6 : AF_INET, 1);
  LoopbackServer other(AF_INET, 1);  // a port nobody asks for
  ASSERT_TRUE(four.ok && six.ok && other.ok);
  std::vector<int> asked = {four.port, six.port};
  std::sort(asked.begin(), asked.end());
  for (const NamedReader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    auto rows = reader.read(false, &asked);
    ASSERT_OK(rows);
    for (const auto& r : *rows) EXPECT_TRUE(r.port == four.port || r.port == six.port) << r.port;
    EXPECT_EQ(ownCounts(*rows), (PortCounts{{four.port, 2}, {six.port, 1}}));

    // Every port: the other server's connection and the client ends too,
    // each on its own ephemeral port; the listeners are no connections.
    auto all = reader.read(false, nullptr);
    ASSERT_OK(all);
    PortCounts expected{{four.port, 2}, {six.port, 1}, {other.port, 1}};
    for (const LoopbackServer* s : {&four, &six, &other})
      for (int p : s->clientPorts) ++expected[p];
    EXPECT_EQ(ownCounts(*all), expected);

    // Listening rows: the three listeners and nothing else of ours.
    auto listening = reader.read(true, nullptr);
    ASSERT_OK(listening);
    EXPECT_EQ(ownCounts(*listening), (PortCounts{{four.port, 1}, {six.port, 1}, {other.port, 1}}));

    // No ports asked: no rows.
    const std::vector<int> none;
    auto nothing = reader.read(false, &none);
    ASSERT_OK(nothing);
    EXPECT_TRUE(nothing->empty());
  }
}

TEST(TcpTableReaders, KernelFilterOfEverySize) {
  LoopbackServer counted(AF_INET, 2);
  LoopbackServer left(AF_INET, 1);
  ASSERT_TRUE(counted.ok && left.ok);
  // Ports that carry none of this test's connections: every other one from
  // 1 (no two consecutive), or a run around the counted port.
  auto scattered = [&](size_t n) {
    std::vector<int> ports;
    for (int p = 3; ports.size() < n && p < 65536; p += 2)
      if (p != counted.port && p != left.port) ports.push_back(p);
    return ports;
  };
  std::vector<int> run;
  for (int p = counted.port - 3; p <= counted.port + 3; ++p)
    if (p != left.port) run.push_back(p);
  struct Case {
    const char* name;
    std::vector<int> ports;  // the counted port is added
    bool exact;              // else the range, cut after the kernel
  };
  std::vector<Case> cases = {
      {"the port and the ends", {}, true},          {"the port among scattered ones", scattered(30), true},
      {"in a run of consecutive ports", run, true}, {"as many runs as one filter holds", scattered(61), true},
      {"past that", scattered(62), false},          {"far past that", scattered(5000), false},
  };
  // The highest port asked for: the last possible one, or one that leaves a
  // port above.
  for (int highest : {65535, 65534}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", up to " + std::to_string(highest));
      std::vector<int> ports = c.ports;
      // The other port lies inside the range asked for; 1 is a run of its
      // own (the scattered ports are odd from 3).
      for (int p : {counted.port, 1, highest}) ports.push_back(p);
      std::sort(ports.begin(), ports.end());
      ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
      EXPECT_EQ(posix::portFilterExact(ports), c.exact);
      auto rows = posix::sockDiagRows(posix::kDiagEstablished, &ports);
      ASSERT_OK(rows);
      EXPECT_EQ(ownCounts(*rows), (PortCounts{{counted.port, 2}}));
      for (const auto& r : *rows)
        EXPECT_TRUE(std::binary_search(ports.begin(), ports.end(), r.port)) << r.port;
    }
  }
}

TEST(TcpTableReaders, SnapshotOfGivenPortsCountsForTheProcess) {
  LoopbackServer counted(AF_INET, 3);
  LoopbackServer left(AF_INET, 1);
  ASSERT_TRUE(counted.ok && left.ok);
  const std::vector<int> ports = {counted.port};
  auto snapshot = TcpTableSnapshot::read(ports);
  ASSERT_OK(snapshot);
  for (const auto& r : snapshot->rows) EXPECT_EQ(r.port, counted.port);
  auto counts = snapshot->countsFor(::getpid(), ports);
  ASSERT_OK(counts);
  EXPECT_EQ(*counts, (PortCounts{{counted.port, 3}}));
  // Closed connections leave the table at once (the server end closes
  // first here, so no TIME-WAIT row is established).
  counted.accepted.clear();
  counted.clients.clear();
  auto after = TcpTableSnapshot::read(ports);
  ASSERT_OK(after);
  auto none = after->countsFor(::getpid(), ports);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace nodeharbor::platform
