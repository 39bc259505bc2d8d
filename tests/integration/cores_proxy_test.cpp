// End to end through a supervised core: a SOCKS5 node whose upstream is a
// second stand-in core with a direct outbound; a client reaches a local HTTP
// server through the node's port, and the node's counters move.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "core_root.h"
#include "cores/cores.h"
#include "http_client.h"
#include "nodes/links.h"
#include "platform/fs.h"
#include "testcore_support.h"

namespace nodeharbor {
namespace {

namespace tc = testcore_test;

class CoreProxy : public test::CoreRoot {
 protected:
  // Xray document of the upstream proxy: everything direct, counted.
  Json upstreamDocument(uint16_t port, uint16_t metrics) {
    return tc::xrayDocument(Json::array({tc::xrayInbound("in-up", port)}), Json::array(),
                            Json::array({tc::xrayRule("in-up", "direct")}), metrics, "AsIs");
  }

  static Json inboundCounters(uint16_t metricsPort, const std::string& tag) {
    auto answer = test::httpRequest(metricsPort, "GET", "/debug/vars");
    EXPECT_EQ(answer.status, 200);
    auto vars = parseJSON(answer.body);
    EXPECT_TRUE(vars) << answer.body;
    if (!vars) return Json();
    return (*vars)["stats"]["inbound"][tag];
  }

  test::TempDir scratch_{"nh-scratch"};
};

TEST_F(CoreProxy, ASocksNodeCarriesHttpAndSocksClientsAndCountsBytes) {
  const uint16_t upPort = test::freePort();
  const uint16_t upMetrics = test::freePort();
  const std::string upDoc = scratch_.write("upstream.json", dumpJSON(upstreamDocument(upPort, upMetrics)));
  test::Child upstream(test::linkCore(scratch_, "xray"), {"run", "-config", upDoc}, {},
                       test::Child::Streams::Merged);
  ASSERT_TRUE(test::waitForPort(upPort, upstream)) << upstream.out();
  tc::OriginServer origin;

  // The node as an import makes it: from a share link to the upstream.
  auto parsed = parseLink("socks://127.0.0.1:" + std::to_string(upPort) + "#upstream");
  ASSERT_OK(parsed);
  Node n = std::move(*parsed);
  EXPECT_EQ(n.engine, "xray");
  n.id = "0123456789abcdef01234567";
  n.port = test::freePort();
  n.route = "proxy";
  n.enabled = true;
  app_->cfg.nodes.push_back(n);
  ASSERT_OK(reconcile());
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
  const Json node =
      inboundCounters(static_cast<uint16_t>(app_->cores.metricsPorts().at("xray")), "in-" + n.id);
  ASSERT_TRUE(node.is_object()) << node;
  EXPECT_GE(node.value("uplink", 0u), viaSocks.sentBytes);
  EXPECT_GT(node.value("downlink", 0u), viaSocks.response.size());
  // And the traffic really went through the upstream.
  const Json up = inboundCounters(upMetrics, "in-up");
  ASSERT_TRUE(up.is_object()) << up;
  EXPECT_GT(up.value("downlink", 0u), 0u);
}

TEST_F(CoreProxy, SingBoxStatisticsAnswerOnlyWithTheSecret) {
  const Node& n = addHysteria2("feedfacefeedfacefeedface", test::freePort());
  ASSERT_OK(reconcile("sing-box"));
  StateLock l(app_->mu);
  const auto port = static_cast<uint16_t>(app_->cores.metricsPorts().at("sing-box-" + n.id));
  EXPECT_EQ(test::httpRequest(port, "GET", "/connections").status, 401);
  auto answer = test::httpRequest(port, "GET", "/connections",
                                  {{"Authorization", "Bearer " + app_->cores.metricsSecret()}});
  EXPECT_EQ(answer.status, 200);
  auto body = parseJSON(answer.body);
  ASSERT_TRUE(body) << answer.body;
  EXPECT_TRUE(body->contains("uploadTotal")) << answer.body;
}

}  // namespace
}  // namespace nodeharbor
