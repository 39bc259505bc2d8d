#include "ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "child.h"
#include "wait.h"

namespace nodeharbor::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binds fd to 127.0.0.1:port; the bound port, or 0 on failure.
int bindLoopback(int fd, int port) {
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace

int freePort() {
  // Below the system's range for automatic ports (32768 up on Linux): a
  // port from there is given to the next outgoing connection of any
  // process, so with the tests running in parallel it would often be taken
  // before the server it was chosen for binds it. Chosen at random, and
  // never twice in one process.
  constexpr int kLow = 20000;
  constexpr int kHigh = 32767;
  static std::mutex mu;
  static std::set<int> given;
  static std::mt19937 pick{std::random_device{}()};
  std::lock_guard<std::mutex> l(mu);
  std::uniform_int_distribution<int> in(kLow, kHigh);
  for (int tries = 0; tries < 1000; ++tries) {
    const int port = in(pick);
    if (given.count(port)) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    const bool free = bindLoopback(fd, port) == port;
    ::close(fd);
    if (!free) continue;
    given.insert(port);
    return port;
  }
  throw std::runtime_error("no free loopback port");
}

int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectLoopbackFrom(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port is chosen at connect, per destination: thousands of clients
  // from one source do not run out of ports at bind.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to = loopback(port);
  if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool portOpen(int port) {
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  return eventually([port] { return portOpen(port); }, limit);
}

bool waitForPort(int port, Child& child, std::chrono::milliseconds limit) {
  bool open = false;
  eventually(
      [&] {
        open = portOpen(port);
        return open || !child.running();
      },
      limit);
  return open;
}

HeldPort::HeldPort(Kind kind, int port) {
  fd_ = ::socket(AF_INET, (kind == Udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  port_ = bindLoopback(fd_, port);
  ok_ = port_ != 0 && (kind != Listening || ::listen(fd_, 64) == 0);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nodeharbor::test
