// The server's connection places under clients that hold them without
// finishing a request: time limits that a trickle cannot stretch, which
// connection gives way at a full listener or a full address, and that a
// connection whose request passed the remote authentication stays.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "ports.h"
#include "remote/remote.h"
#include "status.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

using namespace std::chrono_literals;

// A connection's file descriptor, closed with the object.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  bool send(const std::string& s) const {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // True once the server has closed the connection (end of stream or reset)
  // within limit; data that arrives instead is left unread.
  bool closedWithin(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN);
  }
  // Reads one whole answer (the test service's bodies are short) and
  // returns its status line's code, 0 when the connection ends first.
  int answer() const {
    std::string got;
    char buf[1024];
    while (got.find("\r\n\r\nok") == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return 0;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<size_t>(n));
    }
    return std::stoi(got.substr(9, 3));
  }

 private:
  int fd_;
};

const std::string kRequest = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
// A request the test service marks as having passed the remote authentication.
const std::string kAuthenticated = "GET / HTTP/1.1\r\nHost: h\r\nX-Pass: yes\r\n\r\n";

class ServerSlots : public ::testing::Test {
 protected:
  void start(HttpServerOptions o) {
    auto sock = ListenSocket::listen("127.0.0.1", 0);
    ASSERT_OK(sock);
    port_ = sock->port();
    HttpService service;
    service.admit = [](HttpRequest& req, HttpResponse&) -> std::optional<size_t> {
      req.authenticated = req.header("X-Pass") == "yes";
      return 0;
    };
    service.handle = [](HttpRequest&, HttpResponse& res) { res.body = "ok"; };
    server_ = std::make_unique<HttpServer>(std::move(service), std::move(o));
    ASSERT_OK(server_->serve(std::move(*sock)));
  }
  std::unique_ptr<Conn> connect(const char* from = "127.0.0.1") const {
    return std::make_unique<Conn>(test::connectLoopbackFrom(from, port_));
  }
  // A kept-alive connection that was answered once and now waits.
  std::unique_ptr<Conn> answered(const std::string& request, const char* from = "127.0.0.1") const {
    auto c = connect(from);
    EXPECT_TRUE(c->send(request));
    EXPECT_EQ(c->answer(), 200);
    // The server takes it up again after the answer is out: let it.
    std::this_thread::sleep_for(100ms);
    return c;
  }

  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

// However the header trickles in, it ends at the header limit: the server
// closes the connection long before the last byte could be sent.
TEST_F(ServerSlots, TrickledHeaderEndsAtTheHeaderLimit) {
  HttpServerOptions o;
  o.readHeaderTimeout = 300ms;
  start(o);
  struct Case {
    const char* name;
    bool afterAnAnswer;
  };
  const Case cases[] = {{"first request", false}, {"next request on a kept-alive connection", true}};
  // 150 bytes, one every 20 ms: three seconds of trickle, ten times the limit.
  const std::string header = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(120, 'a') + "\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = c.afterAnAnswer ? answered(kRequest) : connect();
    ASSERT_TRUE(conn->ok());
    size_t sent = 0;
    bool closed = false;
    for (; sent < header.size() && !closed; ++sent) {
      if (!conn->send(header.substr(sent, 1))) break;
      closed = conn->closedWithin(20ms);
    }
    EXPECT_LT(sent, header.size() - 1) << "the whole header went through";
  }
}

// A TLS handshake has a limit of its own, far shorter than the header's.
TEST_F(ServerSlots, SilentTlsConnectionEndsAtTheHandshakeLimit) {
  test::TempDir dir;
  RemoteSettings rs;
  auto pair = remoteCertificate(rs, dir.path());
  ASSERT_OK(pair);
  HttpServerOptions o;
  o.tls = TlsIdentity{pair->certificatePem, pair->keyPem};
  o.handshakeTimeout = 200ms;
  o.readHeaderTimeout = 60s;
  start(o);
  auto silent = connect();
  ASSERT_TRUE(silent->ok());
  EXPECT_TRUE(silent->closedWithin(20s));
}

// At a full listener the connection that has sent the fewest bytes goes
// first, the one waiting the longest among equals; one that has sent part
// of its header outlasts silent ones that came after it.
TEST_F(ServerSlots, FewestBytesThenLongestWaitingGivesWay) {
  HttpServerOptions o;
  o.maxConnections = 3;
  o.candidateGrace = 0ms;
  start(o);
  auto trickler = connect();
  ASSERT_TRUE(trickler->send("GET / HTTP/1.1\r\nHo"));
  auto silentOld = connect();
  auto silentNew = connect();
  ASSERT_TRUE(silentNew->ok());
  std::this_thread::sleep_for(300ms);  // the partial header is read by now

  std::vector<std::unique_ptr<Conn>> arrivals;
  arrivals.push_back(connect());
  EXPECT_TRUE(silentOld->closedWithin(10s)) << "older of two silent ones";
  arrivals.push_back(connect());
  EXPECT_TRUE(silentNew->closedWithin(10s)) << "silent before the trickling one";
  arrivals.push_back(connect());
  EXPECT_TRUE(arrivals[0]->closedWithin(10s)) << "the first silent arrival";
  // The connection that was sending its header was never taken.
  EXPECT_FALSE(trickler->closedWithin(100ms));
  ASSERT_TRUE(trickler->send("st: h\r\n\r\n"));
  EXPECT_EQ(trickler->answer(), 200);
}

// Connections still sending their header give way too, when nothing has
// sent less: the new client is served rather than turned away.
TEST_F(ServerSlots, HeadersInProgressGiveWay) {
  HttpServerOptions o;
  o.maxConnections = 2;
  o.candidateGrace = 0ms;
  start(o);
  auto shorter = connect();
  auto longer = connect();
  ASSERT_TRUE(shorter->send("GET / HT"));
  ASSERT_TRUE(longer->send("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(300ms);  // both partial headers are read by now
  auto client = connect();
  EXPECT_TRUE(shorter->closedWithin(10s));
  ASSERT_TRUE(client->send(kRequest));
  EXPECT_EQ(client->answer(), 200);
  EXPECT_FALSE(longer->closedWithin(0ms));
}

// A connection that has only just come is not judged by the bytes it has
// had no time to send: an older one goes first, though it sent more.
TEST_F(ServerSlots, NewcomerGoesAfterOlderConnections) {
  HttpServerOptions o;
  o.maxConnections = 2;
  o.candidateGrace = 500ms;
  start(o);
  auto older = connect();
  ASSERT_TRUE(older->send("GET / HT"));
  std::this_thread::sleep_for(800ms);  // past the grace
  auto newcomer = connect();
  auto next = connect();
  EXPECT_TRUE(older->closedWithin(10s));
  EXPECT_FALSE(newcomer->closedWithin(0ms));
  ASSERT_TRUE(newcomer->send(kRequest));
  EXPECT_EQ(newcomer->answer(), 200);
}

// A connection whose request passed the authentication is never taken for
// a new one, even when it idles the longest; with only such connections
// left, the new one is turned away.
TEST_F(ServerSlots, AuthenticatedConnectionsAreKept) {
  HttpServerOptions o;
  o.maxConnections = 2;
  start(o);
  auto kept = answered(kAuthenticated);
  auto plain = answered(kRequest);  // answered, but never authenticated
  auto first = connect();
  EXPECT_TRUE(plain->closedWithin(10s));
  auto second = connect();
  EXPECT_TRUE(first->closedWithin(10s));
  EXPECT_FALSE(kept->closedWithin(100ms));
  // The one left beside it authenticates too: the next is turned away.
  ASSERT_TRUE(second->send(kAuthenticated));
  EXPECT_EQ(second->answer(), 200);
  auto turnedAway = connect();
  EXPECT_TRUE(turnedAway->closedWithin(10s));
  for (const Conn* c : {kept.get(), second.get()}) {
    ASSERT_TRUE(c->send(kRequest));
    EXPECT_EQ(c->answer(), 200);
  }
}

// A full address makes room among its own connections; other addresses
// keep theirs, older as they are.
TEST_F(ServerSlots, FullAddressMakesRoomAmongItsOwn) {
  HttpServerOptions o;
  o.maxPerAddress = 2;
  start(o);
  auto other = connect("127.0.0.3");  // the oldest connection of all
  auto first = connect("127.0.0.2");
  auto second = connect("127.0.0.2");
  ASSERT_TRUE(other->ok() && first->ok() && second->ok());
  auto third = connect("127.0.0.2");
  EXPECT_TRUE(first->closedWithin(10s));
  EXPECT_FALSE(other->closedWithin(100ms));
  EXPECT_FALSE(second->closedWithin(0ms));
  // An address whose connections all authenticated turns the next one away.
  for (const Conn* c : {second.get(), third.get()}) {
    ASSERT_TRUE(c->send(kAuthenticated));
    EXPECT_EQ(c->answer(), 200);
  }
  auto fourth = connect("127.0.0.2");
  EXPECT_TRUE(fourth->closedWithin(10s));
  EXPECT_FALSE(other->closedWithin(100ms));
  ASSERT_TRUE(other->send(kRequest));
  EXPECT_EQ(other->answer(), 200);
}

}  // namespace
}  // namespace nodeharbor
