#pragma once
// Loopback ports for tests: a free one, one held (listening, refusing or
// UDP) for as long as a test needs it, and waiting for a server to listen.
#include <chrono>

namespace nodeharbor::test {

class Child;

// A TCP port on 127.0.0.1 that was free a moment ago (bound and closed),
// outside the system's range for automatic ports and not given before in
// this process. Throws when none can be found.
int freePort();

// A TCP connection to 127.0.0.1:port (close-on-exec), or -1.
int connectLoopback(int port);
// The same from the loopback address source (such as "127.0.0.7"), so that
// one test can play many clients; -1 when it cannot connect.
int connectLoopbackFrom(const char* source, int port);
// True when something accepts a connection on 127.0.0.1:port now.
bool portOpen(int port);
// Polls until something accepts on 127.0.0.1:port; false when the limit
// passes first.
bool waitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(15));
// The same, and false as soon as child has exited.
bool waitForPort(int port, Child& child, std::chrono::milliseconds limit = std::chrono::seconds(15));

// A loopback port held while the object lives.
class HeldPort {
 public:
  enum Kind {
    Listening,  // TCP, listening: connections complete; only an owner accepting on fd() answers them
    Refusing,   // TCP, bound but not listening: connections are refused
    Udp,        // a bound datagram socket
  };

  // Holds port, or a free one chosen by the system for port 0; ok() tells
  // whether the port could be taken.
  explicit HeldPort(Kind kind, int port = 0);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace nodeharbor::test
