#pragma once
// Small HTTP/1.1 servers on 127.0.0.1 for tests: an origin server answering
// from a handler (at once, after a delay, or never), and a forwarding proxy
// (plain absolute-form requests and CONNECT tunnels). Both record what they
// were asked. One request per connection; every answer closes it. The origin
// answers a proxy's absolute-form request just as an origin request, so it
// can also stand for a proxy in front of a connectivity-check endpoint.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ports.h"

namespace nodeharbor::test {

// A host name that is not this machine's, so that the program sends its
// downloads through its proxies; the test proxy below relays it to
// 127.0.0.1. It never resolves: a test must not let a direct attempt at it
// happen (that would ask the network's name server).
inline constexpr const char* kStandInRemoteHost = "origin.invalid";

struct LocalRequest {
  std::string method;
  std::string target;                          // as sent: origin form, absolute form or host:port for CONNECT
  std::map<std::string, std::string> headers;  // lower-case names
};

struct LocalReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                    // not sent (nor a length) for 204 and 304
  std::chrono::milliseconds delay{0};  // waited before answering
  bool hang = false;                   // never answer; the connection stays open until the server stops
};

// Accept loop and connection threads shared by both servers.
class LocalListener {
 public:
  LocalListener();
  virtual ~LocalListener();
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path) const;
  // The same on kStandInRemoteHost: reached only through LocalHttpProxy.
  std::string remoteURL(const std::string& path, const std::string& scheme = "http") const;
  // Every request head received so far, in arrival order.
  std::vector<LocalRequest> requests() const;
  size_t count() const;

 protected:
  // Starts accepting; call at the end of the derived constructor.
  void start();
  // Stops accepting and joins every connection; call first in the derived destructor.
  void stop();
  virtual void serve(int fd, const LocalRequest& request, std::string rest) = 0;
  bool stopping() const { return stopping_.load(); }
  // Waits until limit passes or the server stops; true when stopping.
  bool waitStopping(std::chrono::milliseconds limit);
  static void writeAll(int fd, const std::string& data);

 public:
  // The whole answer as sent: status line, fields, length, body.
  static std::string replyText(const LocalReply& reply);
  // Reads a request head (without its blank line); false when it has no
  // request line.
  static bool parseHead(const std::string& head, LocalRequest& req);

 private:
  void acceptLoop();
  void handle(int fd);

  HeldPort listener_{HeldPort::Listening};
  std::atomic<bool> stopping_{false};
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<LocalRequest> requests_;
};

class LocalHttpServer : public LocalListener {
 public:
  using Handler = std::function<LocalReply(const LocalRequest&)>;
  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer() override;

 protected:
  void serve(int fd, const LocalRequest& request, std::string rest) override;

 private:
  Handler handler_;
};

// Relays to loopback origins only (kStandInRemoteHost counts as one).
// refuseWith(status) makes it answer every request itself with that status
// instead of relaying.
class LocalHttpProxy : public LocalListener {
 public:
  LocalHttpProxy();
  ~LocalHttpProxy() override;
  void refuseWith(int status) { refuse_ = status; }

 protected:
  void serve(int fd, const LocalRequest& request, std::string rest) override;

 private:
  std::atomic<int> refuse_{0};
};

}  // namespace nodeharbor::test
