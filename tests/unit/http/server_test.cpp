#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http/http.h"
#include "http_client.h"
#include "ports.h"
#include "status.h"
#include "util/sync.h"

namespace nodeharbor {
namespace {

using namespace std::chrono_literals;

int connectTo(int port) {
  int fd = test::connectLoopback(port);
  timeval tv{10, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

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
      auto cl = got.find("Content-Length: ", last);
      auto end = got.find("\r\n\r\n", last);
      if (end != std::string::npos && cl != std::string::npos && cl < end) {
        size_t len = std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + len) return got;
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void start(HttpHandler h, HttpServerOptions o = {}) {
    auto sock = ListenSocket::listen("127.0.0.1", 0);
    ASSERT_OK(sock);
    port_ = sock->port();
    server_ = std::make_unique<HttpServer>(std::move(h), std::move(o));
    ASSERT_TRUE(server_->serve(std::move(*sock)));
  }
  int port_ = 0;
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
  server_->shutdown(3s);
  client.join();
  EXPECT_FALSE(test::portOpen(port_));
}

TEST_F(ServerTest, ShutdownGivesUpAfterGrace) {
  Signal release;
  std::atomic<bool> entered{false};
  start([&](HttpRequest&, HttpResponse& res) {
    entered = true;
    release.waitFor(5s);
    res.body = "late";
  });
  std::thread client([&] { EXPECT_NE(test::httpRequest(port_, "GET", "/").body, "late"); });
  while (!entered) std::this_thread::sleep_for(5ms);
  std::thread closer([&] { server_->shutdown(100ms); });
  // The server's connection is closed without the late answer; let the
  // handler finish so the worker can be joined.
  client.join();
  release.close();
  closer.join();
}

TEST(ListenSocket, BusyPortErrorText) {
  auto a = ListenSocket::listen("127.0.0.1", 0);
  ASSERT_TRUE(a);
  auto b = ListenSocket::listen("127.0.0.1", a->port());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(a->port()) + ": bind: address already in use");
}

}  // namespace
}  // namespace nodeharbor
