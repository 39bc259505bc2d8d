#include "http/guard.h"

#include <gtest/gtest.h>

namespace nodeharbor {
namespace {

const std::string kToken(48, 'a');

struct GuardCase {
  const char* name;
  bool remoteListener;
  std::string addr, method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  bool credentialsOK;
  bool serverPlatform;
  int status;        // 200 = passed to the next handler
  const char* body;  // refusal text
  bool local;        // flag seen by the next handler
};

TEST(AccessGuard, Table) {
  const std::string h = "127.0.0.1:15060";
  const GuardCase cases[] = {
      {"local_ok", false, "127.0.0.1", "GET", "/api/state", {{"Host", h}}, false, false, 200, "", true},
      {"localhost_host",
       false,
       "127.0.0.1",
       "GET",
       "/",
       {{"Host", "localhost:15060"}},
       false,
       false,
       200,
       "",
       true},
      {"dns_rebinding_host",
       false,
       "127.0.0.1",
       "GET",
       "/",
       {{"Host", "evil.example:15060"}},
       false,
       false,
       403,
       "不支持的本机 Host",
       false},
      {"other_port",
       false,
       "127.0.0.1",
       "GET",
       "/",
       {{"Host", "127.0.0.1:80"}},
       false,
       false,
       403,
       "不支持的本机 Host",
       false},
      {"upper_case_host",
       false,
       "127.0.0.1",
       "GET",
       "/",
       {{"Host", "LOCALHOST:15060"}},
       false,
       false,
       403,
       "不支持的本机 Host",
       false},
      {"forwarded_needs_auth",
       false,
       "127.0.0.1",
       "GET",
       "/",
       {{"Host", "x"}, {"X-Forwarded-For", "1.1.1.1"}},
       false,
       false,
       401,
       "需要远程账号密码，或尝试次数过多",
       false},
      {"forwarded_with_auth",
       false,
       "127.0.0.1",
       "GET",
       "/",
       {{"Host", "x"}, {"X-Real-IP", "1"}},
       true,
       false,
       200,
       "",
       false},
      {"origin_same",
       false,
       "127.0.0.1",
       "GET",
       "/api/state",
       {{"Host", h}, {"Origin", "http://127.0.0.1:15060"}},
       false,
       false,
       200,
       "",
       true},
      {"origin_https_on_plain",
       false,
       "127.0.0.1",
       "GET",
       "/api/state",
       {{"Host", h}, {"Origin", "https://127.0.0.1:15060"}},
       false,
       false,
       403,
       "跨站请求被拒绝",
       false},
      {"origin_null",
       false,
       "127.0.0.1",
       "GET",
       "/",
       {{"Host", h}, {"Origin", "null"}},
       false,
       false,
       403,
       "跨站请求被拒绝",
       false},
      {"origin_other_host",
       false,
       "127.0.0.1",
       "GET",
       "/",
       {{"Host", h}, {"Origin", "http://evil.example"}},
       false,
       false,
       403,
       "跨站请求被拒绝",
       false},
      {"origin_upper_scheme",
       false,
       "127.0.0.1",
       "GET",
       "/",
       {{"Host", h}, {"Origin", "HTTP://127.0.0.1:15060"}},
       false,
       false,
       200,
       "",
       true},
      {"cross_site_api",
       false,
       "127.0.0.1",
       "GET",
       "/api/state",
       {{"Host", h}, {"Sec-Fetch-Site", "cross-site"}},
       false,
       false,
       403,
       "跨站请求被拒绝",
       false},
      {"cross_site_v1",
       false,
       "127.0.0.1",
       "GET",
       "/api/v1/status",
       {{"Host", h}, {"Sec-Fetch-Site", "cross-site"}},
       false,
       false,
       403,
       "跨站请求被拒绝",
       false},
      {"cross_site_static",
       false,
       "127.0.0.1",
       "GET",
       "/index.html",
       {{"Host", h}, {"Sec-Fetch-Site", "cross-site"}},
       false,
       false,
       200,
       "",
       true},
      {"post_without_token",
       false,
       "127.0.0.1",
       "POST",
       "/api/node",
       {{"Host", h}},
       false,
       false,
       403,
       "请刷新面板后再试",
       false},
      {"head_without_token",
       false,
       "127.0.0.1",
       "HEAD",
       "/api/state",
       {{"Host", h}},
       false,
       false,
       403,
       "请刷新面板后再试",
       false},
      {"post_with_token",
       false,
       "127.0.0.1",
       "POST",
       "/api/node",
       {{"Host", h}, {"X-App-Token", kToken}},
       false,
       false,
       200,
       "",
       true},
      {"post_short_token",
       false,
       "127.0.0.1",
       "POST",
       "/api/node",
       {{"Host", h}, {"X-App-Token", "aaa"}},
       false,
       false,
       403,
       "请刷新面板后再试",
       false},
      {"v1_needs_no_token",
       false,
       "127.0.0.1",
       "POST",
       "/api/v1/nodes/x/start",
       {{"Host", h}},
       false,
       false,
       200,
       "",
       true},
      {"remote_listener_loopback",
       true,
       "127.0.0.1",
       "GET",
       "/api/state",
       {{"Host", h}},
       false,
       false,
       401,
       "需要远程账号密码，或尝试次数过多",
       false},
      {"remote_with_auth",
       true,
       "203.0.113.5",
       "GET",
       "/api/state",
       {{"Host", "anything"}},
       true,
       false,
       200,
       "",
       false},
      {"remote_settings_desktop",
       true,
       "203.0.113.5",
       "POST",
       "/api/settings",
       {{"Host", "x"}},
       true,
       false,
       403,
       "全局与远程访问设置请在本机面板修改",
       false},
      {"remote_remote_desktop",
       true,
       "203.0.113.5",
       "GET",
       "/api/remote",
       {{"Host", "x"}},
       true,
       false,
       403,
       "全局与远程访问设置请在本机面板修改",
       false},
      {"remote_settings_server",
       true,
       "203.0.113.5",
       "GET",
       "/api/settings",
       {{"Host", "x"}},
       true,
       true,
       200,
       "",
       false},
      {"lan_peer_on_panel",
       false,
       "192.168.1.9",
       "GET",
       "/",
       {{"Host", h}},
       false,
       false,
       401,
       "需要远程账号密码，或尝试次数过多",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardConfig cfg;
    cfg.remoteListener = c.remoteListener;
    cfg.panelPort = 15060;
    cfg.token = kToken;
    cfg.serverPlatform = c.serverPlatform;
    bool asked = false;
    cfg.authenticated = [&](const HttpRequest&) {
      asked = true;
      return c.credentialsOK;
    };
    HttpRequest req;
    req.remoteAddr = c.addr;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    HttpResponse res;
    bool reached = false;
    accessGuard(cfg, req, res, [&](HttpRequest& r, HttpResponse&) {
      reached = true;
      EXPECT_EQ(r.localAccess, c.local);
    });
    EXPECT_EQ(reached, c.status == 200);
    // Marked for the connection exactly when remote credentials passed.
    EXPECT_EQ(req.authenticated, asked && c.credentialsOK);
    if (c.status != 200) {
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, std::string(c.body) + "\n");
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(!res.header("WWW-Authenticate").empty(), c.status == 401);
    if (c.status == 401) {
      EXPECT_EQ(res.header("WWW-Authenticate"), "Basic realm=\"nodeharbor\", charset=\"UTF-8\"");
    }
    // The five headers are on every answer.
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(res.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_NE(res.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  }
}

TEST(AccessGuard, RejectedHostNeverAsksForCredentials) {
  GuardConfig cfg;
  cfg.panelPort = 15060;
  int asked = 0;
  cfg.authenticated = [&](const HttpRequest&) { return ++asked, false; };
  HttpRequest req;
  req.remoteAddr = "127.0.0.1";
  req.method = "GET";
  req.path = "/";
  req.headers = {{"Host", "bad"}, {"Origin", "null"}};
  HttpResponse res;
  accessGuard(cfg, req, res, [](HttpRequest&, HttpResponse&) {});
  EXPECT_EQ(res.status, 403);
  req.headers = {{"Host", "x"}, {"X-Forwarded-For", "1"}, {"Origin", "null"}};
  accessGuard(cfg, req, res, [](HttpRequest&, HttpResponse&) {});
  EXPECT_EQ(asked, 0);  // refused for its Origin before any credential check
}

}  // namespace
}  // namespace nodeharbor
