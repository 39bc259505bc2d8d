#pragma once
// Helpers for the tests that run the stand-in core as a real process: a
// temporary directory with the core linked under a dialect's name, process
// start and wait, free loopback ports, a small origin HTTP server and raw
// proxy clients (HTTP absolute URI, HTTP CONNECT, SOCKS5).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace nodeharbor::testcore_test {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes text to name in the directory and returns its path.
  std::string write(const std::string& name, const std::string& text) const;
  // A symbolic link to the built stand-in core named name ("xray",
  // "sing-box", ...), which selects the dialect; made once per name.
  std::string core(const std::string& name) const;

 private:
  std::string path_;
};

// A port that was free on 127.0.0.1 a moment ago (bound to port 0, read, closed).
uint16_t freePort();

// A started child process; killed (SIGKILL) and reaped on destruction.
class Process {
 public:
  // Runs exe with args; env entries are added to (or replace) the inherited
  // environment, from which every TESTCORE_* variable is removed first.
  // Standard output and error go to one file in dir.
  Process(const std::string& exe, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::string& dir);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Exit status once the process has exited normally within the limit;
  // -1 when killed by a signal; nullopt when still running.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  void signal(int sig);
  std::string output() const;  // standard output and error so far

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string logPath_;
};

struct RunResult {
  int status = -2;  // -2: did not finish in time
  std::string output;
};

// Runs to completion (killed after a generous limit).
RunResult runCore(const std::string& exe, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, const std::string& dir);

// True once 127.0.0.1:port accepts a connection; false if the limit passes or
// the process (when given) exits first.
bool waitForPort(uint16_t port, Process* p = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(15));
bool portAccepts(uint16_t port);

// HTTP origin on 127.0.0.1: answers every request with 200 and the body
// "origin:" followed by the request target, then closes.
class OriginServer {
 public:
  OriginServer();
  ~OriginServer();
  uint16_t port() const { return port_; }
  static std::string bodyFor(const std::string& target) { return "origin:" + target; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// Raw exchanges through a proxy on 127.0.0.1:proxyPort. Each returns what the
// client received after the proxy hand-shake up to the end of the stream
// (empty when the proxy closed without answering), and notes the bytes the
// client sent and received through the tunnel.
struct Exchange {
  bool handshakeOk = false;   // CONNECT answered 200 / SOCKS reply 0
  std::string handshake;      // the proxy's own answer (HTTP head or SOCKS reply bytes)
  std::string response;       // bytes from the destination
  std::size_t sentBytes = 0;  // bytes the client sent through the tunnel
};

// GET via the proxy with an absolute URI ("http://host:port/path").
Exchange httpForward(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                     const std::string& extraHeaders = "");
// CONNECT host:port, then a GET for path through the tunnel.
Exchange httpConnect(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                     const std::string& extraHeaders = "");
// SOCKS5 CONNECT (host as domain unless it is an IPv4 literal), then a GET.
Exchange socks5(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                const std::optional<std::pair<std::string, std::string>>& auth = std::nullopt);

// The request text the clients above send through the tunnel for path.
std::string originRequest(const std::string& host, uint16_t port, const std::string& path);

struct HttpAnswer {
  int status = 0;
  std::string body;
};
// Plain GET on 127.0.0.1:port with optional extra header lines.
HttpAnswer httpGet(uint16_t port, const std::string& target, const std::string& extraHeaders = "");

// Documents in the shapes the program generates.
Json xrayInbound(const std::string& tag, uint16_t port);
Json singInbound(const std::string& tag, uint16_t port);
Json xrayRule(const std::string& inbound, const std::string& outbound, const Json& condition = Json::object());
Json singRule(const std::string& inbound, const Json& fields);
// Xray document with block, direct and the given extra outbounds; metrics
// when metricsPort > 0.
Json xrayDocument(const Json& inbounds, const Json& extraOutbounds, const Json& rules, uint16_t metricsPort = 0,
                  const std::string& domainStrategy = "IPOnDemand");
// sing-box document with direct and the given extra outbounds; clash API when
// apiPort > 0.
Json singDocument(const Json& inbounds, const Json& extraOutbounds, const Json& rules, uint16_t apiPort = 0,
                  const std::string& secret = "");

}  // namespace nodeharbor::testcore_test
