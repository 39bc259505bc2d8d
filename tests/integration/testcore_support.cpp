/*
 * Plays the client side of three proxy conversations over blocking loopback sockets and builds the
 * JSON documents that configure the proxies. A client dials the proxy, does its hand-shake, sends
 * one GET and collects the answer until the stream ends. It fills an Exchange on the way, and a
 * hand-shake that fails part way returns what has been gathered so far, with handshakeOk still
 * false. The document functions nest: inbound and rule objects go into arrays, and these go into a
 * whole document, where tags tie a rule to its inbound and outbound.
 */
#include "testcore_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nodeharbor::testcore_test {

// ---------------------------------------------------------------- sockets

namespace {

// Owned POSIX socket; clients use plain blocking calls with a receive time
// limit so that a fault in the core fails a test instead of hanging it.
class Fd {
 public:
  // -1 stands for owning nothing, and the destructor skips it.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is reset to -1, so the descriptor is closed once, by its new owner.
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd dialLoopback(uint16_t port) {
  // The descriptor is owned before it is tested, so every way out of the function goes through the
  // destructor.
  Fd fd(test::connectLoopback(port));
  if (fd.get() < 0)
    throw std::runtime_error("connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  // Ten seconds apply to one blocking call, not to the whole exchange; a slow stream that keeps
  // delivering data can take longer.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(const Fd& fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may accept just part of the data, hence the loop. MSG_NOSIGNAL turns a closed
    // connection into an error return; SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the peer went away; the reply tells the test what happened
    off += static_cast<std::size_t>(n);
  }
}

// Reads until the stream ends (or fails, or times out).
std::string readToEnd(const Fd& fd, std::string already = {}) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    already.append(buf, static_cast<std::size_t>(n));
  }
  return already;
}

// Reads exactly n bytes (fewer when the stream ends first).
std::string readExactly(const Fd& fd, std::size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    // The request is capped at what is still missing, so later bytes stay in the socket for the
    // next reader. With n = 10 and 4 bytes in hand, at most 6 are asked for.
    ssize_t got = ::recv(fd.get(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Reads an HTTP head; bytes after it are left in rest.
std::string readHead(const Fd& fd, std::string& rest) {
  std::string data;
  char buf[1024];
  for (;;) {
    // The search covers all the data gathered so far, because the blank line may be split between
    // two reads.
    auto pos = data.find("\r\n\r\n");
    if (pos != std::string::npos) {
      // The four terminator bytes stay with the head; rest starts right after them.
      rest = data.substr(pos + 4);
      return data.substr(0, pos + 4);
    }
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // A stream that ends early yields the partial head, and the caller's status check decides what
    // it means.
    if (n <= 0) {
      rest.clear();
      return data;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---------------------------------------------------------------- core runs

Finished runCore(const std::string& exe, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  return test::runProgram(exe, args, std::chrono::seconds(20), env, Child::Streams::Merged);
}

// ---------------------------------------------------------------- origin

OriginServer::OriginServer()
    : LocalHttpServer([](const test::LocalRequest& r) {
        return test::LocalReply{200, {{"Content-Type", "text/plain"}}, bodyFor(r.target)};
      }) {}

// ---------------------------------------------------------------- clients

std::string originRequest(const std::string& host, uint16_t port, const std::string& path) {
  // Connection: close asks the origin to end the stream after its answer, which is what readToEnd
  // waits for.
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nUser-Agent: testcore-test\r\nConnection: close\r\n\r\n";
}

Exchange httpForward(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                     const std::string& extraHeaders) {
  Exchange x;
  Fd fd = dialLoopback(proxyPort);
  // extraHeaders must be whole lines, each ending in CRLF, because the blank line that closes the
  // head follows directly.
  std::string req = "GET http://" + host + ":" + std::to_string(port) + path + " HTTP/1.1\r\nHost: " + host +
                    ":" + std::to_string(port) + "\r\nProxy-Connection: keep-alive\r\n" + extraHeaders +
                    "\r\n";
  sendAll(fd, req);
  x.sentBytes = req.size();
  x.response = readToEnd(fd);
  // There is no separate hand-shake here, so success is read from the response itself and
  // handshake stays empty.
  x.handshakeOk = x.response.rfind("HTTP/1.1 200", 0) == 0;
  return x;
}

Exchange httpConnect(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                     const std::string& extraHeaders) {
  Exchange x;
  Fd fd = dialLoopback(proxyPort);
  std::string target = host + ":" + std::to_string(port);
  sendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + extraHeaders + "\r\n");
  std::string rest;
  x.handshake = readHead(fd, rest);
  x.handshakeOk = x.handshake.rfind("HTTP/1.1 200", 0) == 0;
  // On a refusal response stays empty and sentBytes stays 0, as nothing went through a tunnel.
  if (!x.handshakeOk) return x;
  std::string req = originRequest(host, port, path);
  sendAll(fd, req);
  x.sentBytes = req.size();
  // Tunnel bytes that arrived together with the proxy's head are in rest and must come first in
  // the response.
  x.response = readToEnd(fd, rest);
  return x;
}

Exchange socks5(uint16_t proxyPort, const std::string& host, uint16_t port, const std::string& path,
                const std::optional<std::pair<std::string, std::string>>& auth) {
  Exchange x;
  Fd fd = dialLoopback(proxyPort);
  // The explicit length keeps the zero byte; built from the bare literal, the string would stop
  // after two bytes.
  sendAll(fd, auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3));
  std::string method = readExactly(fd, 2);
  x.handshake = method;
  // The proxy must pick the one method offered: 2 for user and password, 0 for none.
  if (method.size() != 2 || method[0] != 5 || method[1] != (auth ? 2 : 0)) return x;
  if (auth) {
    std::string a = "\x01";
    // Both lengths are single bytes, so user name and password may have at most 255 bytes each.
    a.push_back(static_cast<char>(auth->first.size()));
    a += auth->first;
    a.push_back(static_cast<char>(auth->second.size()));
    a += auth->second;
    sendAll(fd, a);
    std::string status = readExactly(fd, 2);
    x.handshake += status;
    if (status.size() != 2 || status[1] != 0) return x;
  }
  std::string req("\x05\x01\x00", 3);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req.push_back(1);
    // inet_pton leaves the address in network byte order, so its four bytes can be copied as they
    // are.
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else {
    req.push_back(3);
    req.push_back(static_cast<char>(host.size()));
    req += host;
  }
  // The port goes high byte first: 8080 is sent as 0x1F, 0x90.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xFF));
  sendAll(fd, req);
  std::string reply = readExactly(fd, 10);  // IPv4 bound address
  x.handshake += reply;
  x.handshakeOk = reply.size() == 10 && reply[0] == 5 && reply[1] == 0;
  if (!x.handshakeOk) return x;
  std::string get = originRequest(host, port, path);
  sendAll(fd, get);
  x.sentBytes = get.size();
  x.response = readToEnd(fd);
  return x;
}

// ---------------------------------------------------------------- documents

Json xrayInbound(const std::string& tag, uint16_t port) {
  return {{"tag", tag},
          {"listen", "127.0.0.1"},
          {"port", port},
          {"protocol", "mixed"},
          {"settings", {{"auth", "noauth"}, {"udp", true}}}};
}

Json singInbound(const std::string& tag, uint16_t port) {
  return {{"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

Json xrayRule(const std::string& inbound, const std::string& outbound, const Json& condition) {
  // The condition is copied first, so the three fields set below win over equal names in it.
  Json r = condition;
  r["type"] = "field";
  r["inboundTag"] = Json::array({inbound});
  r["outboundTag"] = outbound;
  return r;
}

Json singRule(const std::string& inbound, const Json& fields) {
  Json r = fields;
  r["inbound"] = Json::array({inbound});
  return r;
}

Json xrayDocument(const Json& inbounds, const Json& extraOutbounds, const Json& rules, uint16_t metricsPort,
                  const std::string& domainStrategy) {
  // Xray sends traffic that no rule matches to the first outbound, so block has to stay in front.
  Json outbounds = Json::array(
      {{{"tag", "block"}, {"protocol", "blackhole"}}, {{"tag", "direct"}, {"protocol", "freedom"}}});
  for (const auto& o : extraOutbounds) outbounds.push_back(o);
  Json doc = {{"log", {{"loglevel", "info"}, {"access", "none"}}},
              {"inbounds", inbounds},
              {"outbounds", outbounds},
              {"routing", {{"domainStrategy", domainStrategy}, {"rules", rules}}}};
  if (metricsPort > 0) {
    // The three sections go together: metrics serves the numbers, while stats and policy make Xray
    // count inbound traffic.
    doc["metrics"] = {{"listen", "127.0.0.1:" + std::to_string(metricsPort)}};
    doc["stats"] = Json::object();
    doc["policy"] = {{"system", {{"statsInboundUplink", true}, {"statsInboundDownlink", true}}}};
  }
  return doc;
}

Json singDocument(const Json& inbounds, const Json& extraOutbounds, const Json& rules, uint16_t apiPort,
                  const std::string& secret) {
  Json outbounds = Json::array({{{"tag", "direct"}, {"type", "direct"}}});
  for (const auto& o : extraOutbounds) outbounds.push_back(o);
  Json allRules = rules;
  // Rules are tried in order, so this one without conditions must stay last; it refuses what the
  // given rules let through.
  allRules.push_back({{"action", "reject"}});
  Json doc = {{"log", {{"level", "info"}}},
              {"inbounds", inbounds},
              {"outbounds", outbounds},
              {"dns", {{"servers", Json::array({{{"type", "local"}, {"tag", "local"}}})}}},
              {"route", {{"rules", allRules}, {"default_domain_resolver", "local"}}}};
  if (apiPort > 0)
    doc["experimental"] = {
        {"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}, {"secret", secret}}}};
  return doc;
}

}  // namespace nodeharbor::testcore_test
