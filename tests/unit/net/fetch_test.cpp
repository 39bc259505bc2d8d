#include "net/fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "env.h"
#include "local_http.h"
#include "local_https.h"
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
// Which hosts are this machine, and which redirects a download follows

TEST(DirectOnlyHost, Table) {
  struct Case {
    const char* host;
    bool local;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"mirror.localhost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"[::1]", true},
      {"169.254.169.254", true},  // cloud metadata
      {"169.254.0.1", true},
      {"[fe80::1]", true},
      {"[fe80::1%25eth0]", true},
      {"[febf::1]", true},  // the top of fe80::/10
      {"0.0.0.0", true},
      {"[::]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::ffff:169.254.1.1]", true},
      {"[::ffff:8.8.8.8]", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"169.253.255.255", false},
      {"169.255.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.1", false},
      {"[fec0::1]", false},
      {"[2001:db8::1]", false},
      {"localhost.example", false},
      {"notlocalhost", false},
      {"releases.nodeharbor.app", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(directOnlyHost(c.host), c.local);
  }
}

TEST(CheckRedirect, Table) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    RedirectScope scope;
    std::string_view error;  // empty: followed
  };
  constexpr auto Any = RedirectScope::AnyHost;
  constexpr auto Same = RedirectScope::SameHost;
  constexpr auto Core = RedirectScope::CoreRelease;
  const Case cases[] = {
      {"http to another host", "http://a.example/x", "http://b.example/y", Any, ""},
      {"http up to https", "http://a.example/x", "https://b.example/y", Any, ""},
      {"https to https elsewhere", "https://a.example/x", "https://b.example/y", Any, ""},
      {"https down to http", "https://a.example/x", "http://a.example/x", Any, kFetchInsecureRedirect},
      {"https down to http, same host", "https://a.example/x", "http://a.example/x", Same,
       kFetchInsecureRedirect},
      {"https down to http, GitHub", "https://github.com/r", "http://objects.githubusercontent.com/r", Core,
       kFetchInsecureRedirect},
      {"https to another scheme", "https://a.example/x", "ftp://a.example/x", Any, kFetchInsecureRedirect},
      {"remote into this machine", "http://a.example/x", "http://127.0.0.1:8080/", Any,
       kFetchRedirectRefused},
      {"remote into link-local", "https://a.example/x", "https://169.254.169.254/", Any,
       kFetchRedirectRefused},
      {"this machine out to a remote host", "http://127.0.0.1:1/x", "http://a.example/", Any,
       kFetchRedirectRefused},
      {"loopback to localhost", "http://127.0.0.1:1/x", "http://localhost:2/", Any, ""},
      {"same host, another path", "https://a.example/x", "https://a.example/y/z", Same, ""},
      {"same host in other letters", "https://a.example/x", "https://A.Example/y", Same, ""},
      {"same host, default port spelled", "https://a.example/x", "https://a.example:443/y", Same, ""},
      {"same host, another port", "https://a.example/x", "https://a.example:8443/y", Same,
       kFetchRedirectRefused},
      {"same host named scope, other host", "https://a.example/x", "https://b.example/x", Same,
       kFetchRedirectRefused},
      {"loopback, another port", "http://127.0.0.1:1/x", "http://127.0.0.1:2/x", Same, kFetchRedirectRefused},
      {"GitHub to its download host", "https://github.com/X/releases/download/v1/a.zip",
       "https://objects.githubusercontent.com/a?sig=1", Core, ""},
      {"GitHub to its newer download host", "https://github.com/X/releases/download/v1/a.zip",
       "https://release-assets.githubusercontent.com/a", Core, ""},
      {"core release, same host", "https://api.github.com/repos/x", "https://api.github.com/repositories/1",
       Core, ""},
      {"core release to another host", "https://github.com/X/a.zip", "https://evil.example/a.zip", Core,
       kFetchRedirectRefused},
      {"core release to a look-alike", "https://github.com/X/a.zip",
       "https://objects.githubusercontent.com.evil/a", Core, kFetchRedirectRefused},
      {"unreadable target", "https://a.example/x", "https://exa mple/", Any, kFetchInvalidURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkRedirect(c.from, c.to, c.scope);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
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
  const std::string url = origin.remoteURL("/a");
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
  auto body = fetchVia({proxyURL(dead.port()), proxyURL(system.port()), ""}, origin.remoteURL("/"), 1024, 5s);
  ASSERT_OK(body);
  EXPECT_EQ(system.count(), 1u);
  EXPECT_EQ(origin.count(), 1u);
}

// (The stand-in remote host has no direct way to it: only proxies here.)
TEST(FetchVia, NotFoundEverywhereTriesEveryAttemptThenFailsGenerically) {
  LocalHttpServer origin([](const LocalRequest&) { return LocalReply{404, {}, "nope"}; });
  LocalHttpProxy node, system;
  auto body = fetchVia({proxyURL(node.port()), proxyURL(system.port())}, origin.remoteURL("/x"), 1024, 5s);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), kFetchFailed);
  EXPECT_EQ(node.count(), 1u);
  EXPECT_EQ(system.count(), 1u);
  EXPECT_EQ(origin.count(), 2u);
}

TEST(FetchVia, ProxyErrorStatusMovesOnToTheNextAttempt) {
  LocalHttpServer origin([](const LocalRequest&) { return ok("via system"); });
  LocalHttpProxy node, system;
  node.refuseWith(404);
  auto body = fetchVia({proxyURL(node.port()), proxyURL(system.port())}, origin.remoteURL("/"), 1024, 5s);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "via system");
  EXPECT_EQ(node.count(), 1u);
  EXPECT_EQ(system.count(), 1u);
  EXPECT_EQ(origin.count(), 1u);
}

// A download from this machine never goes through a node or proxy: one
// would hand it to its upstream, whose own machine would answer. However
// the address spells this machine, the proxies in front see nothing.
TEST(FetchVia, ThisMachineIsOnlyAskedDirectly) {
  LocalHttpServer origin([](const LocalRequest&) { return ok("direct"); });
  LocalHttpProxy node, system;
  const std::string port = std::to_string(origin.port());
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> attempts;
  };
  const Case cases[] = {
      {"loopback address",
       "http://127.0.0.1:" + port + "/a",
       {proxyURL(node.port()), proxyURL(system.port()), ""}},
      {"localhost", "http://localhost:" + port + "/b", {proxyURL(node.port()), ""}},
      {"upper-case name", "http://LocalHost:" + port + "/c", {proxyURL(node.port()), ""}},
      {"no direct attempt offered", "http://127.0.0.1:" + port + "/d", {proxyURL(node.port())}},
      {"IPv4-mapped IPv6 loopback", "http://[::ffff:127.0.0.1]:" + port + "/e", {proxyURL(node.port())}},
  };
  size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = fetchVia(c.attempts, c.url, 1024, 5s);
    ASSERT_OK(body);
    EXPECT_EQ(*body, "direct");
    EXPECT_EQ(origin.count(), ++served);
  }
  EXPECT_EQ(node.count(), 0u);
  EXPECT_EQ(system.count(), 0u);
}

TEST(FetchVia, SizeLimitIsExactAndAnOversizedBodyStopsAllAttempts) {
  constexpr int64_t kLimit = 200000;
  LocalHttpServer origin(
      [](const LocalRequest& r) { return ok(std::string(r.target == "/exact" ? kLimit : kLimit + 1, 'z')); });
  LocalHttpProxy node, system;
  const std::string base = origin.remoteURL("");
  const std::vector<std::string> attempts = {proxyURL(node.port()), proxyURL(system.port())};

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
  LocalHttpProxy node, system;
  node.refuseWith(502);
  ResponseHeaders headers = {{"stale", "x"}};
  auto body = fetchVia({proxyURL(node.port()), proxyURL(system.port())}, origin.remoteURL("/start"), 1024, 5s,
                       {}, &headers);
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
  ASSERT_FALSE(fetchVia({proxyURL(node.port())}, origin.remoteURL("/sub"), 1024, 5s, {}, &untouched));
  EXPECT_EQ(untouched, (ResponseHeaders{{"kept", "1"}}));
}

TEST(FetchVia, RedirectsStayOnTheAttemptsProxy) {
  LocalHttpServer target([](const LocalRequest&) { return ok("moved here"); });
  LocalHttpServer origin([&](const LocalRequest&) {
    return LocalReply{301, {{"Location", target.remoteURL("/t")}}, ""};
  });
  LocalHttpProxy node;
  auto body = fetchVia({proxyURL(node.port())}, origin.remoteURL("/s"), 1024, 5s);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "moved here");
  EXPECT_EQ(node.count(), 2u);
}

// The rules above as a download meets them: a refused redirect ends the
// download at once with its own text, and its target is never asked.
TEST(FetchVia, RedirectsOutsideTheirScopeAreRefusedBeforeTheTargetIsAsked) {
  LocalHttpServer target([](const LocalRequest&) { return ok("target"); });
  LocalHttpProxy node;
  LocalHttpServer origin([&](const LocalRequest& r) {
    if (r.target == "/other-port") return LocalReply{302, {{"Location", target.url("/t")}}, "moved"};
    if (r.target == "/same-port") return LocalReply{302, {{"Location", "/landed"}}, ""};
    if (r.target == "/outward") return LocalReply{302, {{"Location", target.remoteURL("/t")}}, ""};
    return ok("landed");
  });
  struct Case {
    const char* name;
    std::string path;
    RedirectScope scope;
    std::string_view error;
    std::string body;
  };
  const Case cases[] = {
      {"another port, any host allowed", "/other-port", RedirectScope::AnyHost, "", "target"},
      {"another port, same host only", "/other-port", RedirectScope::SameHost, kFetchRedirectRefused, ""},
      {"same host and port", "/same-port", RedirectScope::SameHost, "", "landed"},
      {"off this machine", "/outward", RedirectScope::AnyHost, kFetchRedirectRefused, ""},
  };
  size_t targetAsked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = fetchVia({proxyURL(node.port()), ""}, origin.url(c.path), 1024, 5s, {}, nullptr,
                         FetchPolicy{c.scope, {}});
    if (c.error.empty()) {
      ASSERT_OK(body);
      EXPECT_EQ(*body, c.body);
      targetAsked += c.body == "target";
    } else {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().text(), c.error);
    }
    EXPECT_EQ(target.count(), targetAsked);
  }
  EXPECT_EQ(node.count(), 0u);
}

// A download that began on HTTPS stays on it: a server that sends it on to
// plain HTTP is refused, the HTTP side never hears of it. The same server's
// redirect within HTTPS is followed (the trust given is enough for it).
TEST(FetchVia, HttpsIsNeverRedirectedToHttp) {
  LocalHttpServer plain([](const LocalRequest&) { return ok("plain text"); });
  test::LocalHttpsServer secure([&](const LocalRequest& r) {
    if (r.target == "/down") return LocalReply{302, {{"Location", plain.url("/p")}}, "moved"};
    if (r.target == "/within") return LocalReply{301, {{"Location", "/secure"}}, ""};
    return ok("secure text");
  });
  const FetchPolicy trust{RedirectScope::AnyHost, secure.certificateFile()};

  auto down = fetchVia({""}, secure.url("/down"), 1024, 5s, {}, nullptr, trust);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), kFetchInsecureRedirect);
  EXPECT_EQ(plain.count(), 0u);

  auto within = fetchVia({""}, secure.url("/within"), 1024, 5s, {}, nullptr, trust);
  ASSERT_OK(within);
  EXPECT_EQ(*within, "secure text");
  ASSERT_EQ(secure.requests().size(), 3u);
  EXPECT_EQ(secure.requests()[2].target, "/secure");

  // Without the trust the certificate is refused like any unknown one.
  auto untrusted = fetchVia({""}, secure.url("/secure"), 1024, 5s);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().text(), kFetchFailed);
}

TEST(FetchVia, HttpsThroughAProxyUsesConnect) {
  // The origin speaks no TLS, so the attempt fails after the tunnel is set up.
  LocalHttpServer origin([](const LocalRequest&) { return ok("plain"); });
  LocalHttpProxy node;
  auto body = fetchVia({proxyURL(node.port())}, origin.remoteURL("/", "https"), 1024, 1s);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), kFetchFailed);
  ASSERT_EQ(node.count(), 1u);
  EXPECT_EQ(node.requests()[0].method, "CONNECT");
  EXPECT_EQ(node.requests()[0].target,
            std::string(test::kStandInRemoteHost) + ":" + std::to_string(origin.port()));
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
  const std::string noProxy = std::string("127.0.0.1,localhost,") + test::kStandInRemoteHost;
  ScopedEnv d("no_proxy", noProxy);
  ScopedEnv e("NO_PROXY", noProxy);

  ASSERT_TRUE(fetchVia({""}, origin.url("/"), 1024, 5s));  // direct stays direct
  ASSERT_TRUE(fetchVia({proxyURL(node.port())}, origin.remoteURL("/"), 1024,
                       5s));  // no_proxy does not bypass the node
  EXPECT_EQ(envProxy.count(), 0u);
  EXPECT_EQ(node.count(), 1u);
  EXPECT_EQ(origin.count(), 2u);
}

TEST(FetchVia, AnAttemptThatHangsEndsAtTheTimeLimit) {
  // A listener that never accepts: the connection is made, nothing answers.
  test::HeldPort silent(test::HeldPort::Listening);
  ASSERT_TRUE(silent.ok());
  LocalHttpServer origin([](const LocalRequest&) { return ok("next"); });
  LocalHttpProxy next;
  auto body = fetchVia({proxyURL(silent.port()), proxyURL(next.port())}, origin.remoteURL("/"), 1024, 300ms);
  ASSERT_OK(body);
  EXPECT_EQ(*body, "next");
}

TEST(FetchVia, CancellingEndsTheDownloadWithoutFurtherAttempts) {
  test::HeldPort silent(test::HeldPort::Listening);
  ASSERT_TRUE(silent.ok());
  LocalHttpServer origin([](const LocalRequest&) { return ok("next"); });
  LocalHttpProxy next;
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  auto body = fetchVia({proxyURL(silent.port()), proxyURL(next.port())}, origin.remoteURL("/"), 1024, 60s,
                       [&] { return stop.load(); });
  stopper.join();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), kFetchFailed);
  EXPECT_EQ(next.count(), 0u);
  EXPECT_EQ(origin.count(), 0u);
}

}  // namespace
}  // namespace nodeharbor
