// The state documents are written from a copy taken under mu, after the lock
// is released: the copy must stand on its own, and the records each node
// shows twice (in the node list and in the traffic section, whose text the
// node list reuses) must still be that node's own.
#include <gtest/gtest.h>

#include <memory>

#include "app/app.h"
#include "http/panel.h"
#include "http/state.h"
#include "ports.h"
#include "status.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

Node makeNode(const std::string& id, const std::string& name, int64_t port, bool enabled) {
  Node n;
  n.id = id;
  n.name = name;
  n.protocol = "vless";
  n.engine = "xray";
  n.server = "example.com";
  n.port = port;
  n.enabled = enabled;
  n.route = "inherit";
  n.source = "手动导入";
  n.outbound = Json::parse(R"({"protocol":"vless","tag":")" + std::to_string(port) + R"("})");
  return n;
}

class StateSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<App>(root_.path(), test::freePort());
    StateLock l(app_->mu);
    ASSERT_TRUE(app_->load());
    auto& nodes = app_->cfg.nodes;
    // Unsorted ids, one repeated (with a different port, so that its two
    // nodes have different health), and texts that need escapes.
    nodes.push_back(makeNode("b", "名字 <one> & \"two\"", 0, false));
    nodes.push_back(makeNode("a<&>\"\\q", "line\nbreak\ttab\u2028", 7001, true));
    nodes.push_back(makeNode("b", "second b", 7002, false));
    nodes.push_back(makeNode("", "empty id", 0, false));
    nodes.push_back(makeNode("c", "plain", 0, false));

    Traffic& b = app_->traffic.trafficFor("b");
    b.uploaded = 18446744073709551615u;
    b.downloadRate = 1.5;
    b.since = TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120);
    app_->traffic.trafficFor("c").connections = 3;

    // The record was taken against the first "b": the second reads unknown.
    auto r = std::make_shared<HealthRecord>();
    r->health.status = "online";
    r->health.latencyMs = 80;
    r->health.checkedAt = TimePoint(std::chrono::seconds(1700000001));
    r->takeRevision(nodes[0]);
    app_->health.records["b"] = r;
    auto c = std::make_shared<HealthRecord>();
    c->health.status = "offline";
    c->health.error = "连接失败 <timeout>";
    c->takeRevision(nodes[4]);
    app_->health.records["c"] = c;
  }

  StateSnapshot copy() {
    StateSnapshot s;
    StateLock l(app_->mu);
    copyState(app_->panelServices(), s);
    return s;
  }

  test::TempDir root_;
  std::unique_ptr<App> app_;
};

TEST_F(StateSnapshotTest, TheCopyStandsOnItsOwn) {
  const StateSnapshot s = copy();
  const PanelServices svc = app_->panelServices();
  const std::string state = stateText(svc, s), status = statusText(svc, s), nodes = nodesText(svc, s);
  {
    // Everything the copy came from changes or goes away.
    StateLock l(app_->mu);
    for (Node& n : app_->cfg.nodes) {
      n.name.assign(40, 'x');
      n.server.assign(40, 'y');
      n.enabled = !n.enabled;
    }
    app_->cfg.nodes.erase(app_->cfg.nodes.begin() + 1, app_->cfg.nodes.end());
    app_->cfg.nodes.shrink_to_fit();
    app_->health.records.clear();
    ASSERT_OK(app_->traffic.loadTraffic());  // no file: every record goes
    app_->cfg.subscriptions.push_back(Subscription{});
  }
  EXPECT_EQ(stateText(svc, s), state);
  EXPECT_EQ(statusText(svc, s), status);
  EXPECT_EQ(nodesText(svc, s), nodes);
  EXPECT_NE(stateText(svc, copy()), state);
}

TEST_F(StateSnapshotTest, EveryNodeShowsItsOwnRecords) {
  const StateSnapshot s = copy();
  const PanelServices svc = app_->panelServices();
  const std::string state = stateText(svc, s);
  const std::string nodes = nodesText(svc, s);
  // The node list copies the records from the traffic section's text;
  // nodesText has no such section and writes every record itself.
  EXPECT_NE(state.find(nodes.substr(1, nodes.size() - 2) + ",\"cores\":"), std::string::npos);
  EXPECT_NE(statusText(svc, s).find(nodes.substr(1, nodes.size() - 2) + ",\"platform\":"), std::string::npos);

  const OrderedJson doc = OrderedJson::parse(state);
  StateLock l(app_->mu);
  const auto& cfg = app_->cfg.nodes;
  ASSERT_EQ(doc["nodes"].size(), cfg.size());
  for (size_t i = 0; i < cfg.size(); ++i) {
    SCOPED_TRACE(i);
    const OrderedJson& n = doc["nodes"][i];
    EXPECT_EQ(n["id"], cfg[i].id);
    EXPECT_EQ(n["name"], cfg[i].name);
    EXPECT_EQ(dumpJSON(n["stats"]), dumpJSON(toJson(app_->traffic.trafficFor(cfg[i].id))));
    EXPECT_EQ(dumpJSON(n["health"]), dumpJSON(toJson(app_->health.healthFor(cfg[i]))));
  }
  EXPECT_EQ(doc["nodes"][0]["health"]["status"], "online");
  EXPECT_EQ(doc["nodes"][2]["health"]["status"], "unknown");
  EXPECT_EQ(doc["nodes"][1]["status"], "error");

  // One entry per id in the traffic section; a repeated id's health is
  // that of its last node.
  const OrderedJson& traffic = doc["traffic"];
  ASSERT_EQ(traffic["nodes"].size(), 4u);
  EXPECT_EQ(dumpJSON(traffic["nodes"]["b"]), dumpJSON(toJson(app_->traffic.trafficFor("b"))));
  ASSERT_EQ(traffic["health"]["nodes"].size(), 4u);
  EXPECT_EQ(traffic["health"]["nodes"]["b"]["status"], "unknown");
  EXPECT_EQ(traffic["health"]["nodes"]["c"]["error"], "连接失败 <timeout>");
  EXPECT_EQ(traffic["health"]["online"], 1);
  EXPECT_EQ(traffic["health"]["offline"], 1);
  EXPECT_EQ(traffic["health"]["unknown"], 3);
  EXPECT_EQ(traffic["uploadedBytes"], 18446744073709551615u + 18446744073709551615u);
  EXPECT_EQ(traffic["connections"], 3);
  EXPECT_EQ(traffic["downloadBytesPerSecond"], 3);
}

}  // namespace
}  // namespace nodeharbor
