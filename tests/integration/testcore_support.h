#pragma once
// Helpers for the tests that run the stand-in core as a real process: an
// origin HTTP server, raw proxy clients (HTTP absolute URI, HTTP CONNECT,
// SOCKS5) and core documents in the shapes the program writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "core_root.h"
#include "local_http.h"
#include "ports.h"
#include "temp_dir.h"
#include "util/json.h"

namespace nodeharbor::testcore_test {

// The shared test helpers these tests use unqualified.
using test::Child;
using test::Finished;
using test::freePort;
using test::linkCore;
using test::portOpen;
using test::TempDir;
using test::waitForPort;

// Runs the stand-in core to completion (killed after a generous limit), its
// standard output and error in one text.
Finished runCore(const std::string& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {});

// HTTP origin on 127.0.0.1: answers every request with 200 and the body
// "origin:" followed by the request target, then closes.
class OriginServer : public test::LocalHttpServer {
 public:
  OriginServer();
  static std::string bodyFor(const std::string& target) { return "origin:" + target; }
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

// Documents in the shapes the program generates.
Json xrayInbound(const std::string& tag, uint16_t port);
Json singInbound(const std::string& tag, uint16_t port);
Json xrayRule(const std::string& inbound, const std::string& outbound,
              const Json& condition = Json::object());
Json singRule(const std::string& inbound, const Json& fields);
// Xray document with block, direct and the given extra outbounds; metrics
// when metricsPort > 0.
Json xrayDocument(const Json& inbounds, const Json& extraOutbounds, const Json& rules,
                  uint16_t metricsPort = 0, const std::string& domainStrategy = "IPOnDemand");
// sing-box document with direct and the given extra outbounds; clash API when
// apiPort > 0.
Json singDocument(const Json& inbounds, const Json& extraOutbounds, const Json& rules, uint16_t apiPort = 0,
                  const std::string& secret = "");

}  // namespace nodeharbor::testcore_test
