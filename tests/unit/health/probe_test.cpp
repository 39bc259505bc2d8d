// A check's context, and the request through a proxy port. The proxy here is
// a local server that answers the proxied request itself, so what the check
// sends is seen exactly.
#include "health/probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "local_http.h"
#include "ports.h"
#include "status.h"

namespace nodeharbor {
namespace {

using namespace std::chrono_literals;

// The first reason to end is kept. waitFor tells whether the context has ended: with 0ms it merely
// polls, and with 5s it returns once the 30ms deadline has passed.
TEST(CheckContext, EndsOnceByCancelOrDeadline) {
  CheckContext cancelled(std::chrono::seconds(20));
  EXPECT_FALSE(cancelled.done());
  EXPECT_EQ(cancelled.errorText(), "");
  cancelled.cancel();
  EXPECT_EQ(cancelled.state(), CheckContext::State::Cancelled);
  EXPECT_EQ(cancelled.errorText(), "context canceled");
  EXPECT_TRUE(cancelled.waitFor(0ms));

  CheckContext expired(30ms);
  EXPECT_TRUE(expired.waitFor(5s));
  EXPECT_EQ(expired.state(), CheckContext::State::Expired);
  expired.cancel();  // too late: the deadline stays the reason
  EXPECT_EQ(expired.errorText(), "context deadline exceeded");
}

TEST(CheckContext, HooksRunOnceWhenItEnds) {
  CheckContext ctx(std::chrono::seconds(20));
  // Atomic because a hook may run on the thread that cancels, not on the one that reads the
  // counter.
  std::atomic<int> early{0}, removed{0};
  CheckContext::Hook a(ctx, [&] { ++early; });
  {
    // Leaving the block destroys this hook before the context ends, which unregisters it; its
    // counter must stay 0.
    CheckContext::Hook gone(ctx, [&] { ++removed; });
  }
  EXPECT_EQ(early, 0);
  std::thread canceller([&] { ctx.cancel(); });
  canceller.join();
  // A second cancel must not run the hook again.
  ctx.cancel();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(removed, 0);
  std::atomic<int> late{0};
  CheckContext::Hook b(ctx, [&] { ++late; });
  EXPECT_EQ(late, 1);  // registered after the end: runs at once
}

// Serves as the proxy: answers each endpoint as the handler says.
struct Endpoints {
  // Declared before the proxy, so it is built first and destroyed last, and the handler cannot
  // outlive the map it reads. Tests fill it before they send a request.
  std::map<std::string, test::LocalReply> answers;  // path -> answer
  // The handler captures this, so an Endpoints object has to stay where it was built.
  test::LocalHttpServer proxy{[this](const test::LocalRequest& a) {
    for (const auto& [path, answer] : answers) {
      // A proxied request carries the whole URL, so the path is matched as a suffix. The length
      // test comes first because the subtraction would wrap around for a target shorter than the
      // path.
      if (a.target.size() >= path.size() &&
          a.target.compare(a.target.size() - path.size(), path.size(), path) == 0)
        return answer;
    }
    test::LocalReply none;
    none.status = 404;
    return none;
  }};
  // Nothing has to listen at this address, since the proxy answers in its place. The path is given
  // without the slash that the keys of answers have.
  std::string url(const std::string& path) const { return "http://127.0.0.1:9/" + path; }
};

test::LocalReply status(int code) {
  test::LocalReply a;
  a.status = code;
  return a;
}

// Endpoints are tried in order until one answers 204. The requests seen by the proxy are compared
// with tried, so a needless call to the fallback fails a row as surely as a wrong result.
TEST(CheckProxyHealth, OnlyA204CountsAndTheFallbackIsTried) {
  test::LocalReply redirect = status(302);
  // If the redirect were followed, "redirected" would show up among the tried names.
  redirect.headers = {{"Location", "http://127.0.0.1:9/redirected"}};
  test::LocalReply slow204 = status(204);
  slow204.delay = 30ms;
  test::LocalReply withBody = status(200);
  withBody.body = std::string(1 << 20, 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, test::LocalReply>> answers;
    std::vector<std::string> tried;
    bool online;
  };
  const Case cases[] = {
      {"primary_204", {{"p", status(204)}, {"f", status(204)}}, {"p"}, true},
      {"primary_fails_fallback_204", {{"p", status(500)}, {"f", slow204}}, {"p", "f"}, true},
      {"redirect_not_followed", {{"p", redirect}, {"f", redirect}}, {"p", "f"}, false},
      {"200_is_not_enough", {{"p", withBody}, {"f", status(200)}}, {"p", "f"}, false},
      {"both_fail", {{"p", status(502)}, {"f", status(404)}}, {"p", "f"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoints e;
    for (const auto& [path, answer] : c.answers) e.answers["/" + path] = answer;
    CheckContext ctx(20s);
    auto r = checkProxyHealth(ctx, e.proxy.port(), {e.url("p"), e.url("f")});
    std::vector<std::string> tried;
    for (const auto& a : e.proxy.requests()) {
      // Absolute form: the request was sent to the proxy, not to the endpoint.
      EXPECT_EQ(a.target.rfind("http://127.0.0.1:9/", 0), 0u) << a.target;
      EXPECT_EQ(a.method, "GET");
      tried.push_back(a.target.substr(a.target.rfind('/') + 1));
    }
    EXPECT_EQ(tried, c.tried);
    if (c.online) {
      ASSERT_OK(r);
      // The result is in milliseconds, and a local answer can be quick enough to give 0.
      EXPECT_GE(*r, 0);
      if (c.tried.size() == 2) {
        EXPECT_GE(*r, 30);  // the fallback's own time
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "主、备用站点均未通过联网检测");
    }
  }
}

// A proxy that cannot be reached gives the same message as sites that answer badly, so the text
// does not tell the two apart.
TEST(CheckProxyHealth, ProxyThatRefusesConnectionsFails) {
  CheckContext ctx(20s);
  test::HeldPort refusing(test::HeldPort::Refusing);
  auto r = checkProxyHealth(ctx, refusing.port(), {"http://127.0.0.1:9/p", "http://127.0.0.1:9/f"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "主、备用站点均未通过联网检测");
}

// The canceller waits until the proxy has seen a request, so the cancel hits one in flight. The
// fallback would answer 204, so trying it after the cancel would turn the result into a success.
TEST(CheckProxyHealth, CancellationEndsTheRequest) {
  test::LocalReply hang;
  hang.hang = true;
  Endpoints e;
  e.answers["/p"] = hang;
  e.answers["/f"] = status(204);
  CheckContext ctx(20s);
  std::thread canceller([&] {
    while (e.proxy.count() == 0) std::this_thread::sleep_for(5ms);
    ctx.cancel();
  });
  auto r = checkProxyHealth(ctx, e.proxy.port(), {e.url("p"), e.url("f")});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_EQ(r.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(e.proxy.count(), 1u);  // the fallback was not tried after the cancel

  // A context that has already ended sends nothing: the count stays at the 1 left by the first
  // half.
  CheckContext before(20s);
  before.cancel();
  auto none = checkProxyHealth(before, e.proxy.port(), {e.url("f")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "context canceled");
  EXPECT_EQ(e.proxy.count(), 1u);
}

// Unlike a cancel, a passed deadline is reported as failed sites. The fallback shares the ended
// context and is not asked, so the proxy sees one request.
TEST(CheckProxyHealth, DeadlineDuringTheRequestIsAnOrdinaryFailure) {
  test::LocalReply hang;
  hang.hang = true;
  Endpoints e;
  e.answers["/p"] = hang;
  CheckContext ctx(200ms);
  // Something must notice the deadline while the request waits, as the
  // check's watcher does.
  std::thread watcher([&] {
    // The body is empty because waitFor does the waiting, up to 50ms a turn. It returns true once
    // the 200ms are over, so the thread ends by itself and can be joined.
    while (!ctx.waitFor(50ms)) {
    }
  });
  auto r = checkProxyHealth(ctx, e.proxy.port(), {e.url("p"), e.url("f")});
  watcher.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "主、备用站点均未通过联网检测");
  EXPECT_EQ(e.proxy.count(), 1u);
}

}  // namespace
}  // namespace nodeharbor
