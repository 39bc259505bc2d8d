/*
 * Runs a real HTTP server on a loopback port and talks to it mostly over raw sockets, so that the
 * tests control the exact bytes, their timing and when a connection ends. The fixture starts the
 * server with a handler and options chosen by each test; plain requests go through the shared test
 * client instead. The cases cover keep-alive, header time limits, shutdown, malformed input, the
 * bounds on connections and worker threads, and refusal before the body. Handlers run on the
 * server's threads, so what they share with a test is atomic or a signal.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http_client.h"
#include "ports.h"
#include "status.h"
#include "util/sync.h"
#include "wait.h"

namespace nodeharbor {
namespace {

using namespace std::chrono_literals;

// The receive timeout of 10 seconds makes a server that stays silent fail a test instead of
// hanging it. The result is negative when the connection fails; otherwise the caller must close
// it.
int connectTo(int port) {
  int fd = test::connectLoopback(port);
  timeval tv{10, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test program. A failed assertion here leaves only this helper, and the calling test goes on.
void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
}

// Reads until the text holds `want` answers (by counting status lines) or the peer closes.
std::string readAnswers(int fd, int want) {
  std::string got;
  char buf[4096];
  for (;;) {
    int seen = 0;
    for (size_t p = got.find("HTTP/1.1 "); p != std::string::npos; p = got.find("HTTP/1.1 ", p + 1)) ++seen;
    if (seen >= want && got.rfind("\r\n\r\n") != std::string::npos) {
      // crude: stop once the last answer's body (Content-Length) is in
      auto last = got.rfind("HTTP/1.1 ");
      // The search begins at the last status line, and the cl < end test below rejects a match
      // that lies in the body. The number starts 16 characters on, after "Content-Length: ", and
      // the body starts 4 after the blank line's position.
      auto cl = got.find("Content-Length: ", last);
      auto end = got.find("\r\n\r\n", last);
      if (end != std::string::npos && cl != std::string::npos && cl < end) {
        size_t len = std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + len) return got;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close, an error and the receive timeout all end up here with whatever has arrived,
    // possibly nothing, so callers have to check the text itself.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which is read before the socket is moved into the
  // server. The socket already listens by then, so a test may connect as soon as this returns.
  void start(HttpHandler h, HttpServerOptions o = {}) {
    auto sock = ListenSocket::listen("127.0.0.1", 0);
    ASSERT_OK(sock);
    port_ = sock->port();
    server_ = std::make_unique<HttpServer>(std::move(h), std::move(o));
    ASSERT_TRUE(server_->serve(std::move(*sock)));
  }
  int port_ = 0;
  // The fixture outlives the local variables of a test body. A handler that may still run when the
  // body ends must therefore own what it uses instead of referring to those locals.
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ServerTest, KeepAliveHeadAndRequestFields) {
  start([](HttpRequest& req, HttpResponse& res) {
    res.setHeader("Content-Type", "text/plain");
    res.body = req.method + " " + req.path + " q=" + req.rawQuery + " peer=" + req.remoteAddr +
               " x=" + std::string(req.header("x-test")) + " body=" + req.body;
  });
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  // The path reaches the handler decoded, "/a%20b" as "/a b", while the query is handed over as
  // sent. The later requests reuse this connection.
  sendAll(fd, "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Test: v\r\n\r\n");
  std::string one = readAnswers(fd, 1);
  EXPECT_NE(one.find("GET /a b q=x=1 peer=127.0.0.1 x=v body="), std::string::npos) << one;
  sendAll(fd, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
  std::string two = readAnswers(fd, 1);
  EXPECT_NE(two.find("body=abc"), std::string::npos) << two;
  sendAll(fd, "HEAD /h HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string three;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) three.append(buf, static_cast<size_t>(n));
  EXPECT_NE(three.find("Content-Length: 34"), std::string::npos) << three;
  EXPECT_EQ(three.substr(three.find("\r\n\r\n") + 4), "");
  ::close(fd);
}

TEST_F(ServerTest, StalledHeaderIsClosed) {
  HttpServerOptions o;
  o.readHeaderTimeout = 200ms;
  start([](HttpRequest&, HttpResponse& res) { res.body = "x"; }, o);
  int fd = connectTo(port_);
  sendAll(fd, "GET / HTTP/1.1\r\nHost");
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by the server, not by our 10 s limit
  ::close(fd);
}

TEST_F(ServerTest, BlockingHandlerDoesNotHoldOthers) {
  Signal release;
  start([&](HttpRequest& req, HttpResponse& res) {
    if (req.path == "/slow") release.wait();
    res.body = req.path;
  });
  std::thread slow([&] { EXPECT_EQ(test::httpRequest(port_, "GET", "/slow").body, "/slow"); });
  EXPECT_EQ(test::httpRequest(port_, "GET", "/fast").body, "/fast");
  // This has to come before the join: the slow client waits for its handler, and the handler waits
  // for this signal.
  release.close();
  slow.join();
}

TEST_F(ServerTest, GracefulShutdownWaitsForOpenRequests) {
  std::atomic<bool> entered{false};
  start([&](HttpRequest&, HttpResponse& res) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    res.body = "done";
  });
  std::thread client([&] {
    auto r = test::httpRequest(port_, "GET", "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  // The wait above ensures that the request is inside the handler before shutdown begins. The
  // handler needs 300 ms, well within the grace of 3 s, so the client must still get its full
  // answer.
  server_->shutdown(3s);
  client.join();
  EXPECT_FALSE(test::portOpen(port_));
}

TEST_F(ServerTest, ShutdownGivesUpAfterGrace) {
  // Shared with the handler, which is still waking up on them after the
  // test has ended.
  auto release = std::make_shared<Signal>();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  start([release, entered](HttpRequest&, HttpResponse& res) {
    *entered = true;
    // The limit of 60 s only bounds the thread's life if the signal never comes; it is far longer
    // than the 100 ms grace.
    release->waitFor(60s);
    res.body = "late";
  });
  std::thread client([&] { EXPECT_NE(test::httpRequest(port_, "GET", "/").body, "late"); });
  while (!*entered) std::this_thread::sleep_for(5ms);
  // Returns with the handler still blocked: it is not waited for.
  server_->shutdown(100ms);
  // The signal is still open, so shutdown cannot have returned because the handler finished.
  EXPECT_FALSE(release->closed());
  client.join();
  // Released only after the client has returned, so the client's result comes from the shutdown
  // and not from a handler that was let go.
  release->close();
}

// Raw requests and the status each must get; every answer closes the
// connection and carries the configured headers.
TEST_F(ServerTest, MalformedRequestsAreAnswered) {
  HttpServerOptions o;
  o.headers = {{"X-Frame-Options", "DENY"}};
  start([](HttpRequest&, HttpResponse& res) { res.body = "served"; }, o);
  struct Case {
    const char* name;
    std::string sent;
    int status;
  };
  // At 71680 bytes this one header value alone exceeds what the server accepts for all headers,
  // which has its own status, 431, instead of 400.
  const std::string big(70 * 1024, 'a');
  const Case cases[] = {
      {"well formed", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200},
      {"bad request line", "GET\r\nHost: h\r\n\r\n", 400},
      {"unsupported version", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 400},
      {"version two", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"bare LF lines", "GET / HTTP/1.1\nHost: h\n\n", 400},
      {"NUL in a header",
       std::string("GET / HTTP/1.1\r\nHost: h\r\nX-A: a") + std::string(1, '\0') + "b\r\n\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
      {"length with chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n", 400},
      {"headers over the limit", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", 400},
      {"absolute target of another host", "GET http://evil.example/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"absolute target of the same host", "GET http://h/x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    // Reading to the end of the stream finishes for each row because the 200 rows ask for close
    // and the server must close after an error by itself. A connection wrongly kept open would
    // cost the full receive timeout.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    ASSERT_EQ(got.rfind("HTTP/1.1 ", 0), 0u) << got;
    // The status code is the three characters after the 9 of "HTTP/1.1 ".
    EXPECT_EQ(std::stoi(got.substr(9, 3)), c.status) << got;
    if (c.status != 200) {
      EXPECT_NE(got.find("X-Frame-Options: DENY"), std::string::npos) << got;
      EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
      // The host named in a rejected absolute target must not be echoed back in the answer.
      EXPECT_EQ(got.find("evil"), std::string::npos) << got;
    }
  }
}

// At the bound the connection idle the longest gives way, so a new request
// is still served while the others only hold their connections open.
TEST_F(ServerTest, ConnectionFloodLeavesRoomForANewRequest) {
  HttpServerOptions o;
  o.maxConnections = 8;
  start([](HttpRequest&, HttpResponse& res) { res.body = "panel"; }, o);
  std::vector<int> flood;
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    // A kept-alive connection that answered once and now idles.
    sendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    // Reading the whole answer makes this connection idle before the next one opens. It also
    // leaves nothing buffered, so the final check sees either a close or silence.
    readAnswers(fd, 1);
    flood.push_back(fd);
  }
  EXPECT_EQ(test::httpRequest(port_, "GET", "/").body, "panel");
  // The oldest of the flood were closed by the server; at most the bound stays open.
  int open = 0;
  for (int fd : flood) {
    char c;
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Silence for 200 ms gives -1 and counts as open, while a connection the server closed gives 0
    // at once. With the bound kept, the waits add up to about 8 times 200 ms.
    if (::recv(fd, &c, 1, 0) < 0) ++open;
    ::close(fd);
  }
  EXPECT_LE(open, 8);
}

// Handlers blocked in a burst take threads up to the bound; afterwards the
// extra threads end and the pool is back to its core size.
TEST_F(ServerTest, WorkerThreadsFallBackAfterABurst) {
  HttpServerOptions o;
  o.coreWorkers = 2;
  o.maxWorkers = 6;
  o.workerIdle = 50ms;
  Signal release;
  std::atomic<int> inside{0};
  start(
      [&](HttpRequest&, HttpResponse& res) {
        ++inside;
        release.wait();
        res.body = "ok";
      },
      o);
  auto threadsNow = [] {
    int n = 0;
    // Linux lists one entry per thread of the process here, so this counts the test's own threads
    // along with the server's.
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
    return n;
  };
  // Taken once the server runs, so threads it has already started are part of the baseline. The
  // final check allows 2 more, for core workers that start only when needed.
  const int before = threadsNow();
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&] { EXPECT_EQ(test::httpRequest(port_, "GET", "/").body, "ok"); });
  // Six of the 20 requests get a worker and block in the handler; the other 14 have to wait, since
  // no worker comes free before the release.
  ASSERT_TRUE(test::eventually([&] { return inside.load() == 6; }));
  // The 20 client threads and at most 6 workers.
  EXPECT_LE(threadsNow(), before + 20 + 6);
  EXPECT_EQ(inside.load(), 6);
  // The signal stays closed, so the waiting requests pass straight through the handler as workers
  // take them up, and all 20 clients can be joined.
  release.close();
  for (auto& t : clients) t.join();
  // Polled because a surplus worker ends only after it has been idle for 50 ms.
  EXPECT_TRUE(test::eventually([&] { return threadsNow() <= before + 2; }))
      << threadsNow() << " vs " << before;
}

// A refused request's body is never read: the refusal comes at once, even
// for a body far larger than anything the server would buffer.
TEST_F(ServerTest, RefusedBodyIsNotRead) {
  auto sock = ListenSocket::listen("127.0.0.1", 0);
  ASSERT_OK(sock);
  port_ = sock->port();
  std::atomic<int> handled{0};
  HttpService service;
  // Runs once the headers are in and before the body is read. An empty result refuses the request
  // with the answer already filled in; a number admits it and sets the largest body to buffer,
  // here 16 bytes.
  service.admit = [](HttpRequest& req, HttpResponse& res) -> std::optional<size_t> {
    if (req.path == "/refused") {
      plainText(res, 403, "no");
      return std::nullopt;
    }
    return 16;
  };
  service.handle = [&](HttpRequest& req, HttpResponse& res) {
    ++handled;
    // A body over the limit does not stop the request: the handler still runs, with a flag set,
    // and chooses the answer itself.
    res.body = req.bodyTooLarge ? "too large" : "got " + req.body;
  };
  server_ = std::make_unique<HttpServer>(std::move(service), HttpServerOptions{});
  ASSERT_TRUE(server_->serve(std::move(*sock)));
  struct Case {
    const char* name;
    std::string sent;
    std::string want;
  };
  const Case cases[] = {
      {"refused, body announced and never sent",
       "POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n", "HTTP/1.1 403"},
      {"refused, waiting to continue",
       "POST /refused HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 403"},
      {"over the route's limit", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n",
       "too large"},
      {"accepted, continue first",
       "POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 100 Continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    sendAll(fd, c.sent);
    std::string got;
    char buf[4096];
    // Stops at the expected text instead of waiting for a close, because the client here never
    // sends the announced bodies. A missing answer ends the loop through the receive timeout.
    while (got.find(c.want) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    // A refusal must come without the interim answer, which would invite the client to send the
    // body.
    if (std::string(c.name) == "refused, waiting to continue") {
      EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    }
    if (std::string(c.name) == "accepted, continue first") {
      // The body goes out only after the interim answer has been seen, as a client that sent
      // Expect would do it.
      sendAll(fd, "abc");
      EXPECT_NE(readAnswers(fd, 1).find("got abc"), std::string::npos);
    }
    ::close(fd);
  }
  // The two are the request over the limit and the accepted one; neither refused request reaches
  // the handler.
  EXPECT_EQ(handled.load(), 2);
}

// A kept-alive connection gets the header allowance again for its next
// request, and an HTTP/1.0 client is told the connection stays.
TEST_F(ServerTest, EveryRequestHasTheHeaderAllowance) {
  HttpServerOptions o;
  o.readHeaderTimeout = 200ms;
  start([](HttpRequest&, HttpResponse& res) { res.body = "x"; }, o);
  int fd = connectTo(port_);
  sendAll(fd, "GET / HTTP/1.0\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
  std::string one = readAnswers(fd, 1);
  EXPECT_NE(one.find("Connection: keep-alive"), std::string::npos) << one;
  // The second request stops in the middle of a header, so the 200 ms limit has to start anew for
  // it.
  sendAll(fd, "GET / HTTP/1.1\r\nHost");
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed by the server well before the idle allowance
  ::close(fd);
}

TEST(ListenSocket, BusyPortErrorText) {
  auto a = ListenSocket::listen("127.0.0.1", 0);
  ASSERT_TRUE(a);
  // The first socket must stay alive up to here, since it is what keeps the port busy.
  auto b = ListenSocket::listen("127.0.0.1", a->port());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(a->port()) + ": bind: address already in use");
}

}  // namespace
}  // namespace nodeharbor
