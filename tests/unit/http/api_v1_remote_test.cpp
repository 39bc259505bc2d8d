// The AI API behind the front door of the remote listener: the credentials
// let scripts read the status and write without the panel token, and the
// status never carries that token.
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

TEST(ApiV1Remote, CredentialsReachStatusAndWritesWithoutTheToken) {
  test::TempDir root;
  App app(root.path(), 15060);
  ASSERT_TRUE(app.load());
  app.token = std::string(48, 'b');
  app.cfg.routingMode = "bypass-cn";
  app.cfg.remote.username = "admin";
  app.cfg.remote.salt = std::string(48, 'c');
  app.cfg.remote.passwordHash = passwordHash("pw", app.cfg.remote.salt);

  auto sock = ListenSocket::listen("127.0.0.1", 0);
  ASSERT_TRUE(sock);
  const int port = sock->port();
  HttpServer server(panelHandler(app.panelServices(), true), {});
  ASSERT_TRUE(server.serve(std::move(*sock)));
  const std::map<std::string, std::string> good = {{"Authorization", "Basic " + base64Encode("admin:pw")},
                                                   {"Host", "nas.example:15061"}};

  EXPECT_EQ(test::httpRequest(port, "GET", "/api/v1/status").status, 401);
  auto status = test::httpRequest(port, "GET", "/api/v1/status", good);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body.find(app.token), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(status.body).contains("token"));
  EXPECT_EQ(nlohmann::json::parse(status.body)["routingMode"], "bypass-cn");
  // The panel's own document, for the same client, does carry it.
  auto state = test::httpRequest(port, "GET", "/api/state", good);
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(nlohmann::json::parse(state.body)["token"], app.token);

  auto headers = good;
  headers["Content-Type"] = "application/json";
  auto routing = test::httpRequest(port, "POST", "/api/v1/routing", headers, R"({"mode":"proxy"})");
  EXPECT_EQ(routing.status, 200) << routing.body;
  EXPECT_EQ(nlohmann::json::parse(test::httpRequest(port, "GET", "/api/v1/status", good).body)["routingMode"],
            "proxy");
  // The same write without credentials never reaches the panel.
  headers.erase("Authorization");
  auto refused = test::httpRequest(port, "POST", "/api/v1/routing", headers, R"({"mode":"blacklist"})");
  EXPECT_EQ(refused.status, 401);
  server.shutdown(std::chrono::seconds(1));
  StateLock l(app.mu);
  EXPECT_EQ(app.cfg.routingMode, "proxy");
}

}  // namespace
}  // namespace nodeharbor
