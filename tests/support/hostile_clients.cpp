#include "hostile_clients.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "ports.h"

namespace nodeharbor::test {

bool closedByPeer(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::vector<std::string> loopbackAddresses(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back("127.0.0." + std::to_string(i));
  return out;
}

long raiseOpenFiles() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return static_cast<long>(rl.rlim_cur);
}

int statusFrom(const std::string& source, int port, const std::string& request,
               std::chrono::milliseconds limit) {
  const int fd = connectLoopbackFrom(source.c_str(), port);
  if (fd < 0) return 0;
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

HostileConnections::HostileConnections(int port, std::vector<std::string> sources, int count, Mode mode)
    : port_(port), sources_(std::move(sources)), count_(count), mode_(mode), thread_([this] { run(); }) {}

HostileConnections::~HostileConnections() {
  stop_ = true;
  thread_.join();
}

bool HostileConnections::opened(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!firstRound_) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void HostileConnections::run() {
  struct Held {
    int fd = -1;
    size_t sent = 0;
  };
  std::vector<Held> held(static_cast<size_t>(count_));
  // A header that never ends: a request line, then one long field.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ";
  bool first = true;
  while (!stop_) {
    const auto roundStart = std::chrono::steady_clock::now();
    long refused = 0;
    for (size_t i = 0; i < held.size() && !stop_; ++i) {
      Held& h = held[i];
      if (h.fd >= 0 && closedByPeer(h.fd)) {
        ::close(h.fd);
        h.fd = -1;
        ++reopened_;
      }
      if (h.fd < 0) {
        h.fd = connectLoopbackFrom(sources_[i % sources_.size()].c_str(), port_);
        h.sent = 0;
        if (h.fd < 0) {
          ++refused;
          continue;
        }
      }
      // A trickle starts with the connection: never a moment of waiting
      // for a first byte.
      if (mode_ == Trickle) {
        const char c = h.sent < start.size() ? start[h.sent] : 'a';
        if (::send(h.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++h.sent;
      }
    }
    refused_ = refused;
    if (first) {
      first = false;
      firstRound_ = true;
    }
    while (!stop_ && std::chrono::steady_clock::now() - roundStart < std::chrono::milliseconds(500))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (Held& h : held)
    if (h.fd >= 0) ::close(h.fd);
}

}  // namespace nodeharbor::test
