// The front door built for the remote listener: nothing is local access,
// every request needs Basic credentials.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "http/panel.h"
#include "http_client.h"
#include "remote/auth.h"
#include "temp_dir.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

TEST(RemoteListener, EverythingNeedsCredentials) {
  test::TempDir root;
  App app(root.path(), 15060);
  ASSERT_TRUE(app.load());
  app.token = std::string(48, 'b');
  app.cfg.remote.username = "admin";
  app.cfg.remote.salt = std::string(48, 'c');
  app.cfg.remote.passwordHash = passwordHash("pw", app.cfg.remote.salt);

  auto sock = ListenSocket::listen("127.0.0.1", 0);
  ASSERT_TRUE(sock);
  const int port = sock->port();
  HttpServer server(panelHandler(app.panelServices(), true), {});
  ASSERT_TRUE(server.serve(std::move(*sock)));
  const std::string good = "Basic " + base64Encode("admin:pw");

  for (const char* path : {"/api/state", "/index.html", "/api/v1/status", "/pac/x.pac"}) {
    SCOPED_TRACE(path);
    auto r = test::httpRequest(port, "GET", path);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "需要远程账号密码，或尝试次数过多\n");
    EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"nodeharbor\", charset=\"UTF-8\"");
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
  }
  auto wrong =
      test::httpRequest(port, "GET", "/api/state", {{"Authorization", "Basic " + base64Encode("admin:no")}});
  EXPECT_EQ(wrong.status, 401);

  // Any Host is fine off the panel listener; the state says "not local".
  auto state =
      test::httpRequest(port, "GET", "/api/state", {{"Authorization", good}, {"Host", "nas.example:9"}});
  ASSERT_EQ(state.status, 200) << state.body;
  auto doc = nlohmann::json::parse(state.body);
  EXPECT_EQ(doc["localAccess"], false);
  EXPECT_EQ(doc["settingsEditable"], false);
  // This edition is a server installation: the settings stay reachable
  // remotely, still behind the token.
  auto noToken = test::httpRequest(port, "POST", "/api/settings", {{"Authorization", good}}, "{}");
  EXPECT_EQ(noToken.status, 403);
  auto settings =
      test::httpRequest(port, "POST", "/api/settings", {{"Authorization", good}, {"X-App-Token", app.token}},
                        R"({"healthInterval":120})");
  EXPECT_EQ(settings.status, 200) << settings.body;
  server.shutdown(std::chrono::seconds(1));
}

}  // namespace
}  // namespace nodeharbor
