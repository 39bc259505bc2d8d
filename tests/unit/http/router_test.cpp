/*
 * Feeds hand-built requests straight to a router, with no socket, to pin how a target picks its
 * handler. The prefixes are mounted with stubs that answer with their own name, so a table row can
 * tell which mount took the request, while the root goes to the real web file handler. The
 * redirect rows show from outside the path cleaning that the last table checks directly.
 */
#include "http/router.h"

#include <gtest/gtest.h>

namespace nodeharbor {
namespace {

Router testRouter() {
  Router r;
  auto tag = [](std::string name) { return [name](HttpRequest&, HttpResponse& res) { res.body = name; }; };
  // A target such as /api/v1/status matches this prefix and /api/ as well; the table expects the
  // longer one to take it.
  r.mount("/api/v1/", tag("v1"));
  r.mount("/api/", tag("api"));
  r.mount("/pac/", tag("pac"));
  r.mount("/", serveWebFiles);
  return r;
}

struct RouteCase {
  const char* name;
  const char* target;
  int status;
  // For a 301 this is the expected Location, otherwise the exact body; null leaves the body
  // unchecked.
  const char* bodyOrLocation;
};

TEST(Router, PrefixesAndRedirects) {
  const RouteCase cases[] = {
      {"v1", "/api/v1/status", 200, "v1"},
      {"api", "/api/state", 200, "api"},
      {"pac", "/pac/abc.pac", 200, "pac"},
      {"v1_no_slash", "/api/v1", 301, "/api/v1/"},
      {"api_no_slash", "/api", 301, "/api/"},
      {"pac_no_slash_query", "/pac?x=1", 301, "/pac/?x=1"},
      {"double_slash", "/api//state", 301, "/api/state"},
      {"dot_segment", "/api/./state", 301, "/api/state"},
      {"dotdot", "/pac/../api/state", 301, "/api/state"},
      {"root", "/", 200, nullptr},
      {"missing_file", "/nope.js", 404, "404 page not found\n"},
      {"index_redirect", "/index.html", 301, "./"},
  };
  Router r = testRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    req.method = "GET";
    req.target = c.target;
    std::string t = c.target;
    auto q = t.find('?');
    req.path = t.substr(0, q);
    // The question mark belongs to neither part: "/pac?x=1" gives path "/pac" and query "x=1", and
    // the redirect must put them together again as "/pac/?x=1".
    if (q != std::string::npos) req.rawQuery = t.substr(q + 1);
    HttpResponse res;
    r.handle(req, res);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(res.header("Location"), c.bodyOrLocation);
    } else if (c.bodyOrLocation) {
      EXPECT_EQ(res.body, c.bodyOrLocation);
    }
    if (c.status == 404) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, RootServesIndex) {
  Router r = testRouter();
  HttpRequest req;
  req.method = "GET";
  req.path = "/";
  req.rawQuery = "v=0.4.4";
  HttpResponse res;
  r.handle(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("<html"), std::string::npos);
}

TEST(CleanPath, Table) {
  // A final slash survives cleaning, but a final dot leaves none: "/a//b//" gives "/a/b/" and
  // "/a/./b/." gives "/a/b". Climbing above the root stops at "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},        {"//", "/"},          {"/a/b/", "/a/b/"},
      {"/a/../..", "/"}, {"/a/./b/.", "/a/b"}, {"/a//b//", "/a/b/"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}

}  // namespace
}  // namespace nodeharbor
