#include "net/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "env.h"
#include "local_http.h"
#include "ports.h"
#include "settings/settings.h"
#include "status.h"
#include "version.h"

namespace nodeharbor {
namespace {

using test::LocalHttpProxy;
using test::LocalHttpServer;
using test::LocalReply;
using test::LocalRequest;
using namespace std::chrono_literals;

std::string proxyURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// ---------------------------------------------------------------------------
// Which attempts a download makes

TEST(FetchAttempts, Table) {
  struct Case {
    const char* name;
    int64_t nodePort;
    SystemProxySetting system;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing runs: direct only", 0, {}, {""}},
      {"node then direct", 5060, {}, {"http://127.0.0.1:5060", ""}},
      {"node, loopback system proxy, direct",
       5060,
       {1, "127.0.0.1:7890"},
       {"http://127.0.0.1:5060", "http://127.0.0.1:7890", ""}},
      {"system proxy is the node's own port", 7890, {1, "127.0.0.1:7890"}, {"http://127.0.0.1:7890", ""}},
      {"system proxy without a node", 0, {1, "127.0.0.1:7890"}, {"http://127.0.0.1:7890", ""}},
      {"system proxy disabled", 0, {0, "127.0.0.1:7890"}, {""}},
      {"ProxyEnable other than 1", 0, {2, "127.0.0.1:7890"}, {""}},
      {"localhost is not the loopback address", 0, {1, "localhost:7890"}, {""}},
      {"remote system proxy", 5060, {1, "10.0.0.1:8080"}, {"http://127.0.0.1:5060", ""}},
      {"per-protocol list", 0, {1, "http=127.0.0.1:1;https=127.0.0.1:2"}, {""}},
      {"nine characters are too short", 0, {1, "127.0.0.1"}, {""}},
      {"ten characters are enough", 0, {1, "127.0.0.1:"}, {"http://127.0.0.1:", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetchAttempts(c.nodePort, c.system), c.want);
  }
}

TEST(FetchAttempts, FirstRunningNodeSkipsDeadAndStoppedNodes) {
  Settings cfg;
  auto add = [&](const char* id, int64_t port, bool enabled) {
    Node n;
    n.id = id;
    n.port = port;
    n.enabled = enabled;
    cfg.nodes.push_back(n);
  };
  add("dead", 5060, true);      // enabled, but its core has exited
  add("stopped", 5061, false);  // its core key may be alive (shared xray), yet it is off
  add("live", 5062, true);
  add("later", 5063, true);
  auto running = [](const Node& n) { return n.enabled && n.id != "dead"; };
  EXPECT_EQ(firstRunningNodePort(cfg, running), 5062);
  EXPECT_EQ(firstRunningNodePort(cfg, [](const Node&) { return false; }), 0);
}

// ---------------------------------------------------------------------------
// Downloads against local servers

LocalReply ok(std::string body) { return LocalReply{200, {}, std::move(body)}; }

TEST(FetchVia, DirectSendsBothHeadersAndReturnsTheBody) {
  LocalHttpServer origin([](const LocalRequest&) { return ok("hello"); });
  auto body = fetchVia({""}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/sub?x=1", 1024, 5s);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "hello");
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/sub?x=1");
  EXPECT_EQ(seen[0].headers["user-agent"], std::string("nodeharbor/") + kVersion);
  EXPECT_EQ(seen[0].headers["accept"], "application/vnd.github+json, */*");
}

TEST(FetchVia, FirstAttemptThatAnswersWinsAndLaterOnesAreNotTried) {
  LocalHttpServer origin([](const LocalRequest&) { return ok("via node"); });
  LocalHttpProxy node, system;
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/a";
  auto body = fetchVia({proxyURL(node.port()), proxyURL(system.port()), ""}, url, 1024, 5s);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "via node");
  ASSERT_EQ(node.count(), 1u);
  EXPECT_EQ(node.requests()[0].target, url);  // plain proxying: absolute form
  EXPECT_EQ(node.requests()[0].headers["user-agent"], std::string("nodeharbor/") + kVersion);
  EXPECT_EQ(system.count(), 0u);
  EXPECT_EQ(origin.count(), 1u);
}

TEST(FetchVia, UnreachableProxyFallsThroughToTheNext) {
  LocalHttpServer origin([](const LocalRequest&) { return ok("ok"); });
  LocalHttpProxy system;
  test::HeldPort dead(test::HeldPort::Refusing);
  auto body = fetchVia({proxyURL(dead.port()), proxyURL(system.port()), ""},
                       "http://127.0.0.1:" + std::to_string(origin.port()) + "/", 1024, 5s);
  ASSERT_OK(body);
  EXPECT_EQ(system.count(), 1u);
  EXPECT_EQ(origin.count(), 1u);
}

TEST(FetchVia, NotFoundEverywhereTriesEveryAttemptThenFailsGenerically) {
  LocalHttpServer origin([](const LocalRequest&) { return LocalReply{404, {}, "nope"}; });
  LocalHttpProxy node, system;
  auto body = fetchVia({proxyURL(node.port()), proxyURL(system.port()), ""},
                       "http://127.0.0.1:" + std::to_string(origin.port()) + "/x", 1024, 5s);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), kFetchFailed);
  EXPECT_EQ(node.count(), 1u);
  EXPECT_EQ(system.count(), 1u);
  EXPECT_EQ(origin.count(), 3u);
}

TEST(FetchVia, ProxyErrorStatusMovesOnToDirect) {
  LocalHttpServer origin([](const LocalRequest&) { return ok("direct"); });
  LocalHttpProxy node;
  node.refuseWith(404);
  auto body = fetchVia({proxyURL(node.port()), ""}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/",
                       1024, 5s);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "direct");
  EXPECT_EQ(node.count(), 1u);
  EXPECT_EQ(origin.count(), 1u);
}

TEST(FetchVia, SizeLimitIsExactAndAnOversizedBodyStopsAllAttempts) {
  constexpr int64_t kLimit = 200000;
  LocalHttpServer origin(
      [](const LocalRequest& r) { return ok(std::string(r.target == "/exact" ? kLimit : kLimit + 1, 'z')); });
  LocalHttpProxy node, system;
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
  const std::vector<std::string> attempts = {proxyURL(node.port()), proxyURL(system.port()), ""};

  auto exact = fetchVia(attempts, base + "/exact", kLimit, 5s);
  ASSERT_OK(exact);
  EXPECT_EQ(exact->size(), static_cast<size_t>(kLimit));

  auto over = fetchVia(attempts, base + "/over", kLimit, 5s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), kFetchTooLarge);
  EXPECT_EQ(node.count(), 2u);    // one per download
  EXPECT_EQ(system.count(), 0u);  // never reached
  EXPECT_EQ(origin.count(), 2u);
}

TEST(FetchVia, RedirectsAreFollowedUpToTen) {
  // /hop/N answers with a redirect to /hop/N-1; /hop/0 with the body.
  LocalHttpServer origin([](const LocalRequest& r) {
    int n = std::stoi(r.target.substr(5));
    if (n == 0) return ok("landed");
    return LocalReply{302, {{"Location", "/hop/" + std::to_string(n - 1)}}, "moved"};
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(origin.port()) + "/hop/";
  struct Case {
    const char* name;
    int hops;
    bool ok;
  };
  for (const Case& c : {Case{"one", 1, true}, Case{"ten", 10, true}, Case{"eleven", 11, false}}) {
    SCOPED_TRACE(c.name);
    auto body = fetchVia({""}, base + std::to_string(c.hops), 1024, 5s);
    if (c.ok) {
      ASSERT_OK(body);
      EXPECT_EQ(*body, "landed");  // redirect bodies are not part of the result
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().text(), kFetchFailed);
    }
  }
}

// The header fields handed back are those of the answer that gave the body:
// a redirect's own fields and a failed attempt's are not among them.
TEST(FetchVia, HeadersOfTheFinalAnswer) {
  LocalHttpServer origin([](const LocalRequest& r) {
    if (r.target == "/start")
      return LocalReply{302, {{"Location", "/sub"}, {"Subscription-Userinfo", "total=1"}}, "moved"};
    return LocalReply{200, {{"Subscription-Userinfo", " upload=1; total=2 "}, {"X-Note", "a:b"}}, "body"};
  });
  LocalHttpProxy node;
  node.refuseWith(502);
  ResponseHeaders headers = {{"stale", "x"}};
  auto body =
      fetchVia({proxyURL(node.port()), ""}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/start",
               1024, 5s, {}, &headers);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "body");
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const auto& h : headers)
    if (h.first == "subscription-userinfo" || h.first == "x-note") wanted.push_back(h);
  EXPECT_EQ(wanted, (ResponseHeaders{{"subscription-userinfo", "upload=1; total=2"}, {"x-note", "a:b"}}));
  for (const auto& h : headers) EXPECT_NE(h.first, "stale");
  EXPECT_EQ(
      std::count_if(headers.begin(), headers.end(), [](const auto& h) { return h.first == "location"; }), 0);

  // A failed download leaves them alone.
  ResponseHeaders untouched = {{"kept", "1"}};
  ASSERT_FALSE(fetchVia({proxyURL(node.port())}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/sub",
                        1024, 5s, {}, &untouched));
  EXPECT_EQ(untouched, (ResponseHeaders{{"kept", "1"}}));
}

TEST(FetchVia, RedirectsStayOnTheAttemptsProxy) {
  LocalHttpServer target([](const LocalRequest&) { return ok("moved here"); });
  LocalHttpServer origin([&](const LocalRequest&) {
    return LocalReply{301, {{"Location", "http://127.0.0.1:" + std::to_string(target.port()) + "/t"}}, ""};
  });
  LocalHttpProxy node;
  auto body =
      fetchVia({proxyURL(node.port())}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/s", 1024, 5s);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "moved here");
  EXPECT_EQ(node.count(), 2u);
}

TEST(FetchVia, HttpsThroughAProxyUsesConnect) {
  // The origin speaks no TLS, so the attempt fails after the tunnel is set up.
  LocalHttpServer origin([](const LocalRequest&) { return ok("plain"); });
  LocalHttpProxy node;
  auto body =
      fetchVia({proxyURL(node.port())}, "https://127.0.0.1:" + std::to_string(origin.port()) + "/", 1024, 1s);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), kFetchFailed);
  ASSERT_EQ(node.count(), 1u);
  EXPECT_EQ(node.requests()[0].method, "CONNECT");
  EXPECT_EQ(node.requests()[0].target, "127.0.0.1:" + std::to_string(origin.port()));
}

TEST(FetchVia, UnusableURLStopsBeforeAnyAttempt) {
  LocalHttpProxy node;
  struct Case {
    const char* name;
    std::string url;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", kFetchInvalidURL},
      {"space in host", "http://exa mple.com/", kFetchInvalidURL},
      {"no scheme", "127.0.0.1/x", kFetchInvalidURL},
      // A well-formed URL of another scheme is a request no attempt can carry.
      {"other scheme", "ftp://127.0.0.1:1/x", kFetchFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = fetchVia({proxyURL(node.port()), ""}, c.url, 1024, 2s);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), c.want);
  }
  EXPECT_EQ(node.count(), 0u);
}

using test::ScopedEnv;

TEST(FetchVia, EnvironmentProxySettingsAreIgnored) {
  LocalHttpServer origin([](const LocalRequest&) { return ok("ok"); });
  LocalHttpProxy envProxy, node;
  ScopedEnv a("http_proxy", proxyURL(envProxy.port()));
  ScopedEnv b("HTTPS_PROXY", proxyURL(envProxy.port()));
  ScopedEnv c("ALL_PROXY", proxyURL(envProxy.port()));
  ScopedEnv d("no_proxy", "127.0.0.1,localhost");
  ScopedEnv e("NO_PROXY", "127.0.0.1,localhost");
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";

  ASSERT_TRUE(fetchVia({""}, url, 1024, 5s));                     // direct stays direct
  ASSERT_TRUE(fetchVia({proxyURL(node.port())}, url, 1024, 5s));  // no_proxy does not bypass the node
  EXPECT_EQ(envProxy.count(), 0u);
  EXPECT_EQ(node.count(), 1u);
  EXPECT_EQ(origin.count(), 2u);
}

TEST(FetchVia, AnAttemptThatHangsEndsAtTheTimeLimit) {
  // A listener that never accepts: the connection is made, nothing answers.
  test::HeldPort silent(test::HeldPort::Listening);
  ASSERT_TRUE(silent.ok());
  LocalHttpServer origin([](const LocalRequest&) { return ok("direct"); });
  auto body = fetchVia({proxyURL(silent.port()), ""},
                       "http://127.0.0.1:" + std::to_string(origin.port()) + "/", 1024, 300ms);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "direct");
}

TEST(FetchVia, CancellingEndsTheDownloadWithoutFurtherAttempts) {
  test::HeldPort silent(test::HeldPort::Listening);
  ASSERT_TRUE(silent.ok());
  LocalHttpServer origin([](const LocalRequest&) { return ok("direct"); });
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto body =
      fetchVia({proxyURL(silent.port()), ""}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/", 1024,
               60s, [&] { return stop.load(); });
  stopper.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), kFetchFailed);
  EXPECT_EQ(origin.count(), 0u);
}

}  // namespace
}  // namespace nodeharbor
