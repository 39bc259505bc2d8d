// End to end through a supervised core: a SOCKS5 node whose upstream is a
// second stand-in core with a direct outbound; a client reaches a local HTTP
// server through the node's port, and the node's counters move.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "cores/cores.h"
#include "harness.h"
#include "nodes/links.h"
#include "platform/fs.h"
#include "testcore_support.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
namespace tc = testcore_test;

class CoreProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* c : {"TESTCORE_REJECT", "TESTCORE_EXIT_AFTER_MS", "TESTCORE_LISTEN_DELAY_MS"})
      ::unsetenv(c);
    for (const char* rel : {"bin/xray/xray", "bin/sing_box/sing-box"}) {
      const fs::path p = root_ / rel;
      fs::create_directories(p.parent_path());
      fs::copy_file(NODEHARBOR_TESTCORE, p, fs::copy_options::overwrite_existing);
      fs::permissions(p, fs::perms::owner_all);
    }
    app_ = std::make_unique<App>(root_.path(), test::freePort());
    ASSERT_TRUE(makeDirs(app_->dataDir()));
    app_->cfg.routingMode = "bypass-cn";
  }

  // Xray document of the upstream proxy: everything direct, counted.
  Json upstreamDocument(uint16_t port, uint16_t metrics) {
    return tc::xrayDocument(Json::array({tc::xrayInbound("in-up", port)}), Json::array(),
                            Json::array({tc::xrayRule("in-up", "direct")}), metrics, "AsIs");
  }

  static Json inboundCounters(uint16_t metricsPort, const std::string& tag) {
    auto answer = tc::httpGet(metricsPort, "/debug/vars");
    EXPECT_EQ(answer.status, 200);
    auto vars = parseJSON(answer.body);
    EXPECT_TRUE(vars) << answer.body;
    if (!vars) return Json();
    return (*vars)["stats"]["inbound"][tag];
  }

  test::TempDir root_{"nh-proxy"};
  tc::TempDir scratch_;
  std::unique_ptr<App> app_;
};

TEST_F(CoreProxy, ASocksNodeCarriesHttpAndSocksClientsAndCountsBytes) {
  const uint16_t upPort = tc::freePort();
  const uint16_t upMetrics = tc::freePort();
  const std::string upDoc = scratch_.write("upstream.json", dumpJSON(upstreamDocument(upPort, upMetrics)));
  tc::Process upstream(scratch_.core("xray"), {"run", "-config", upDoc}, {}, scratch_.path());
  ASSERT_TRUE(tc::waitForPort(upPort, &upstream)) << upstream.output();
  tc::OriginServer origin;

  // The node as an import makes it: from a share link to the upstream.
  auto parsed = parseLink("socks://127.0.0.1:" + std::to_string(upPort) + "#upstream");
  ASSERT_TRUE(parsed) << parsed.error().message;
  Node n = std::move(*parsed);
  EXPECT_EQ(n.engine, "xray");
  n.id = "0123456789abcdef01234567";
  n.port = test::freePort();
  n.route = "proxy";
  n.enabled = true;
  app_->cfg.nodes.push_back(n);
  {
    std::lock_guard<std::mutex> l(app_->mu);
    auto r = app_->cores.reconcileEngine("");
    ASSERT_TRUE(r) << r.error().message;
  }
  const auto nodePort = static_cast<uint16_t>(n.port);

  auto viaHttp = tc::httpForward(nodePort, "127.0.0.1", origin.port(), "/via-http");
  EXPECT_NE(viaHttp.response.find(tc::OriginServer::bodyFor("/via-http")), std::string::npos)
      << viaHttp.response;
  auto viaConnect = tc::httpConnect(nodePort, "127.0.0.1", origin.port(), "/via-connect");
  EXPECT_TRUE(viaConnect.handshakeOk) << viaConnect.handshake;
  EXPECT_NE(viaConnect.response.find(tc::OriginServer::bodyFor("/via-connect")), std::string::npos);
  auto viaSocks = tc::socks5(nodePort, "127.0.0.1", origin.port(), "/via-socks");
  EXPECT_TRUE(viaSocks.handshakeOk);
  EXPECT_NE(viaSocks.response.find(tc::OriginServer::bodyFor("/via-socks")), std::string::npos)
      << viaSocks.response;

  // The node's own counters, on the statistics port the program chose.
  const Json node = inboundCounters(static_cast<uint16_t>(app_->cores.metricsPorts().at("xray")), "in-" + n.id);
  ASSERT_TRUE(node.is_object()) << node;
  EXPECT_GE(node.value("uplink", 0u), viaSocks.sentBytes);
  EXPECT_GT(node.value("downlink", 0u), viaSocks.response.size());
  // And the traffic really went through the upstream.
  const Json up = inboundCounters(upMetrics, "in-up");
  ASSERT_TRUE(up.is_object()) << up;
  EXPECT_GT(up.value("downlink", 0u), 0u);
}

TEST_F(CoreProxy, SingBoxStatisticsAnswerOnlyWithTheSecret) {
  Node n;
  n.id = "feedfacefeedfacefeedface";
  n.protocol = "hysteria2";
  n.engine = "sing-box";
  n.server = "127.0.0.1";
  n.port = test::freePort();
  n.route = "proxy";
  n.enabled = true;
  n.outbound = Json::parse(
      R"({"type":"hysteria2","server":"127.0.0.1","server_port":9,"password":"pw","tls":{"enabled":true,"server_name":"127.0.0.1","insecure":false}})");
  app_->cfg.nodes.push_back(n);
  std::lock_guard<std::mutex> l(app_->mu);
  auto r = app_->cores.reconcileEngine("sing-box");
  ASSERT_TRUE(r) << r.error().message;
  const auto port = static_cast<uint16_t>(app_->cores.metricsPorts().at("sing-box-" + n.id));
  EXPECT_EQ(tc::httpGet(port, "/connections").status, 401);
  auto answer = tc::httpGet(port, "/connections", "Authorization: Bearer " + app_->cores.metricsSecret() + "\r\n");
  EXPECT_EQ(answer.status, 200);
  auto body = parseJSON(answer.body);
  ASSERT_TRUE(body) << answer.body;
  EXPECT_TRUE(body->contains("uploadTotal")) << answer.body;
}

}  // namespace
}  // namespace nodeharbor
