#pragma once
// Clients that attack a listener on 127.0.0.1, for the tests and benchmarks
// of the remote listener: connections held open without finishing a request
// from many loopback addresses, and one-shot requests from a chosen address.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace nodeharbor::test {

// The loopback addresses 127.0.0.first .. 127.0.0.last.
std::vector<std::string> loopbackAddresses(int first, int last);

// Raises this process's open-files limit to its hard limit (the children it
// starts inherit it); returns the limit now in force.
long raiseOpenFiles();

// True when the peer has closed fd (end of stream or reset) within wait.
bool closedByPeer(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Sends request over a new connection from source to 127.0.0.1:port and
// returns the status of the answer, 0 when none came (read until the
// server closes, at most limit).
int statusFrom(const std::string& source, int port, const std::string& request,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// count connections to 127.0.0.1:port spread evenly over sources, held open
// by a thread of their own. Trickle sends one more byte of an endless
// header on each every half second, the first as soon as it is open; Silent sends nothing (a TLS listener
// waits for a handshake that never comes). Each round, every connection
// the server has closed is opened again.
class HostileConnections {
 public:
  enum Mode { Trickle, Silent };

  HostileConnections(int port, std::vector<std::string> sources, int count, Mode mode);
  ~HostileConnections();
  HostileConnections(const HostileConnections&) = delete;
  HostileConnections& operator=(const HostileConnections&) = delete;

  // Waits until the first round has opened every connection it could;
  // false when that takes longer than limit.
  bool opened(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Connections opened again after the server closed them, so far.
  long reopened() const { return reopened_.load(); }
  // Connections that could not be opened at all in the last round.
  long refused() const { return refused_.load(); }

 private:
  void run();

  int port_;
  std::vector<std::string> sources_;
  int count_;
  Mode mode_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> firstRound_{false};
  std::atomic<long> reopened_{0};
  std::atomic<long> refused_{0};
  std::thread thread_;
};

}  // namespace nodeharbor::test
