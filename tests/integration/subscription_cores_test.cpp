// Imports and subscription refreshes through the program's own download
// client and node operations: subscription bodies from a local HTTP server,
// the stand-in core installed as both engines, running nodes kept across
// refreshes, a core refusing the merged settings, and deployment.

#include <atomic>
#include <mutex>

#include "core_root.h"
#include "http/state.h"
#include "nodes/import.h"
#include "ops/node_ops.h"
#include "ops/sources.h"
#include "util/base64.h"
#include "v2rayn_db.h"

namespace nodeharbor {
namespace {

using namespace test;

// Fixed, so that tests can refresh the subscription without looking up its ID.
constexpr const char* kSubID = "cccccccccccccccccccccccc";

// Each test sets what the local server answers, runs a refresh or import through app_->sources,
// then inspects the configuration, the files and the listening ports.
class SubscriptionCores : public CoreRoot {
 protected:
  void SetUp() override {
    CoreRoot::SetUp();
    Subscription s;
    s.id = kSubID;
    s.name = "P";
    // server_ is a member and so already constructed when SetUp runs; its port is known here.
    s.url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/sub";
    app_->cfg.subscriptions.push_back(s);
  }

  // Takes the same lock as the server's handler, so a reply cannot pair a new body with an old
  // status. The default status also resets an earlier failure: a plain serve(body) after a 404
  // answers 200 again.
  void serve(std::string body, int status = 200) {
    std::lock_guard<std::mutex> l(mu_);
    body_ = std::move(body);
    status_ = status;
  }

  Result<int64_t> refresh(const std::string& body) {
    serve(body);
    return app_->sources.refreshSubscriptionStored(kSubID);
  }

  // Starts a node the way the node operations do: a port, enabled, cores in line.
  void start(size_t index) {
    // The node's fields and the reconcile stay under one lock, so nobody who takes app_->mu sees
    // an enabled node whose core has not been dealt with.
    StateLock lock(app_->mu);
    Node& n = app_->cfg.nodes.at(index);
    n.port = freePort();
    n.enabled = true;
    auto r = app_->cores.reconcileEngine("");
    // A failing ASSERT in a helper returns from the helper only; the test itself goes on to its
    // next check.
    ASSERT_TRUE(r) << r.error().message;
  }

  // The reference points into the node vector, which a refresh may grow or rewrite. Tests
  // therefore copy the ID and port into locals before refreshing again.
  const Node& at(size_t i) { return app_->cfg.nodes.at(i); }
  std::string document() { return readText(data("xray.json")); }
  std::string settingsFile() { return readText(data("settings.json")); }
  // Counts downloads of the subscription itself, since only the exact target /sub matches.
  size_t subscriptionRequests() {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == "/sub";
    return n;
  }

  // The headers stay in force for later replies, whatever serve() sets, until the next call; an
  // empty list removes them.
  void sendHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard<std::mutex> l(mu_);
    headers_ = std::move(headers);
  }

  std::mutex mu_;
  std::string body_;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  // Declared last on purpose: members are destroyed in reverse order, so the mutex and reply
  // fields the handler uses outlive the server.
  LocalHttpServer server_{[this](const LocalRequest&) {
    std::lock_guard<std::mutex> l(mu_);
    return LocalReply{status_, headers_, body_};
  }};
};

TEST_F(SubscriptionCores, RunningNodeFollowsTheProvider) {
  ASSERT_TRUE(refresh("trojan://one@127.0.0.1:9#A\ntrojan://pw@127.0.0.1:10#B"));
  start(0);
  const std::string id = at(0).id;
  const int port = static_cast<int>(at(0).port);
  ASSERT_TRUE(portOpen(port));
  // The quotes are part of the search, so only a complete JSON string equal to the password
  // matches, not a longer word containing it.
  ASSERT_NE(document().find("\"one\""), std::string::npos);

  // A new password: same node, same port, still running, on the new outbound.
  auto count = refresh("trojan://two@127.0.0.1:9#A\ntrojan://pw@127.0.0.1:10#B");
  ASSERT_OK(count);
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(at(0).id, id);
  EXPECT_EQ(at(0).port, port);
  EXPECT_TRUE(at(0).enabled);
  // Waits instead of checking once, because the port may be closed briefly while the core changes
  // over to the new document.
  EXPECT_TRUE(waitForPort(port, std::chrono::seconds(5)));
  EXPECT_NE(document().find("\"two\""), std::string::npos);
  EXPECT_EQ(document().find("\"one\""), std::string::npos);

  // The provider drops it: switched off, kept, its core stopped.
  ASSERT_TRUE(refresh("trojan://pw@127.0.0.1:10#B"));
  ASSERT_EQ(app_->cfg.nodes.size(), 2u);
  EXPECT_EQ(at(0).id, id);
  EXPECT_FALSE(at(0).enabled);
  EXPECT_EQ(at(0).port, port);
  // B was never started, so once A is off no enabled node needs this core.
  EXPECT_EQ(app_->cores.find("xray"), nullptr);
  EXPECT_FALSE(portOpen(port));
  // One download for each of the three refreshes, with no repeats.
  EXPECT_EQ(subscriptionRequests(), 3u);
}

// The provider switches from links to Clash YAML and starts sending its
// quota: the nodes keep their IDs, ports, custom names and traffic totals,
// and the state document shows the quota after the existing members.
TEST_F(SubscriptionCores, FormatSwitchKeepsNodesAndShowsTheQuota) {
  ASSERT_OK(refresh("trojan://one@127.0.0.1:9#A\nsocks://127.0.0.1:10#B"));
  start(0);
  // IDs are kept by value, as the checks after the refresh need something to compare the nodes
  // with.
  const std::string idA = at(0).id, idB = at(1).id;
  const int port = static_cast<int>(at(0).port);
  {
    StateLock l(app_->mu);
    // Only B gets a custom name. A keeps the provider's name, so the refresh can show both
    // outcomes: A is renamed, B is not.
    ASSERT_OK(renameNode(app_->settings, idB, "我的 B"));
    app_->traffic.trafficFor(idA).uploaded = 4096;
  }

  // The quota values are 1 GiB up, 2 GiB down and 10 GiB in total; the update interval comes in a
  // header of its own.
  sendHeaders({{"Subscription-Userinfo",
                "upload=1073741824; download=2147483648; total=10737418240; expire=1893456000"},
               {"profile-update-interval", "24"}});
  // Same outbound for A under a new name (fingerprint match); B with a new
  // password (name match).
  auto count = refresh(
      "port: 7890\nproxies:\n"
      "  - {name: A-new, type: trojan, server: 127.0.0.1, port: 9, password: one}\n"
      "  - {name: B, type: socks5, server: 127.0.0.1, port: 10, username: u, password: p}\n"
      "  - {name: bad, type: vmess, server: 127.0.0.1, port: 11, uuid: x, network: kcp}\n"
      "rules: [MATCH,DIRECT]\n");
  ASSERT_OK(count);
  // The body lists three proxies. The vmess entry is left out without failing the refresh, so two
  // are counted.
  EXPECT_EQ(*count, 2);
  ASSERT_EQ(app_->cfg.nodes.size(), 2u);
  EXPECT_EQ(at(0).id, idA);
  EXPECT_EQ(at(0).name, "A-new");
  EXPECT_EQ(at(0).port, port);
  EXPECT_TRUE(at(0).enabled);
  EXPECT_TRUE(waitForPort(port, std::chrono::seconds(5)));
  EXPECT_EQ(at(1).id, idB);
  EXPECT_EQ(at(1).name, "我的 B");
  // The provider's name is stored apart from the custom one, so B can still be matched by name
  // after being renamed.
  EXPECT_EQ(at(1).originalName, "B");
  // The identity was kept while the outbound was replaced: the new credentials are in place.
  EXPECT_EQ(at(1).outbound.json()["settings"]["servers"][0]["users"][0]["user"], "u");

  std::string text;
  {
    StateLock l(app_->mu);
    EXPECT_EQ(app_->traffic.trafficFor(idA).uploaded, 4096u);
    // The text is built under the lock and parsed after its release, which is why it is declared
    // outside the block.
    text = stateText(app_->panelServices());
  }
  const Json doc = Json::parse(text);
  const Json& sub = doc["subscriptions"][0];
  EXPECT_EQ(sub["upload"], 1073741824);
  EXPECT_EQ(sub["download"], 2147483648LL);
  EXPECT_EQ(sub["total"], 10737418240LL);
  EXPECT_EQ(sub["expire"], 1893456000);
  EXPECT_EQ(sub["updateInterval"], 24);
  EXPECT_TRUE(sub["error"].get<std::string>().empty());
  // New members follow the existing ones; the URL stays out.
  size_t last = text.find("\"subscriptions\"");
  for (const char* key :
       {"id", "name", "updated", "error", "upload", "download", "total", "expire", "updateInterval"}) {
    // Each search starts at the previous match, so this proves the order of the members as well as
    // their presence.
    const size_t next = text.find(std::string("\"") + key + "\":", last);
    ASSERT_NE(next, std::string::npos) << key;
    last = next;
  }
  // The subscription's URL ends in /sub, so finding that text anywhere would mean the URL had
  // leaked into the document.
  EXPECT_EQ(text.find("/sub"), std::string::npos);
  EXPECT_NE(settingsFile().find("\"updateInterval\": 24"), std::string::npos);

  // A later answer without the header keeps what the state document shows.
  sendHeaders({});
  // The body returns to links with the same servers and credentials, so the IDs must survive the
  // switch back from YAML too.
  ASSERT_OK(refresh("trojan://one@127.0.0.1:9#A-new\nsocks://u:p@127.0.0.1:10#B"));
  EXPECT_EQ(app_->cfg.subscriptions[0].total, 10737418240LL);
  EXPECT_EQ(at(0).id, idA);
  EXPECT_EQ(at(1).id, idB);
}

TEST_F(SubscriptionCores, RefusedDocumentPutsEverythingBack) {
  ASSERT_TRUE(refresh("trojan://one@127.0.0.1:9#A"));
  start(0);
  const int port = static_cast<int>(at(0).port);
  // The snapshots are taken once the node runs, so that only the refused refresh lies between them
  // and the comparisons below.
  const std::uint64_t before = serial("xray");
  const std::string settingsBefore = settingsFile();
  const std::string updated = app_->cfg.subscriptions[0].updated;
  const size_t events = app_->events.size();

  // Processes inherit the environment when they start. The running core is unaffected; a core
  // launched from here on sees the variable.
  ScopedEnv reject("TESTCORE_REJECT", "1");
  // Changes A and adds a node, so putting things back must undo both: one node left, with the
  // password "one".
  auto r = refresh("trojan://two@127.0.0.1:9#A\ntrojan://pw@127.0.0.1:10#New");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("xray 配置校验失败"), std::string::npos) << r.error().message;
  ASSERT_EQ(app_->cfg.nodes.size(), 1u);
  EXPECT_EQ(at(0).outbound.json()["settings"]["servers"][0]["password"], "one");
  EXPECT_TRUE(at(0).enabled);
  EXPECT_EQ(app_->cfg.subscriptions[0].updated, updated);
  EXPECT_EQ(settingsFile(), settingsBefore);
  EXPECT_EQ(app_->events.size(), events);
  // The running core was never touched.
  EXPECT_EQ(serial("xray"), before);
  EXPECT_TRUE(portOpen(port));
}

TEST_F(SubscriptionCores, FailedDownloadsAndEmptyBodies) {
  ASSERT_TRUE(refresh("trojan://one@127.0.0.1:9#A"));
  const std::string id = at(0).id;
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"404", 404, "trojan://x@127.0.0.1:9#Z"},
      {"no supported link", 200, "hello\nftp://x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 404 reply carries a valid link, which shows that the status alone is enough to reject
    // it. The other case downloads well but holds nothing importable; both end in the same
    // message.
    serve(c.body, c.status);
    // Called directly because refresh() would call serve() again and reset the status to 200.
    auto r = app_->sources.refreshSubscriptionStored(kSubID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "订阅下载或解析失败，请检查地址与网络");
    EXPECT_EQ(app_->cfg.subscriptions[0].error, "订阅下载或解析失败，请检查地址与网络");
    // The error is written to disk as well as held in memory.
    EXPECT_NE(settingsFile().find("订阅下载或解析失败"), std::string::npos);
    ASSERT_EQ(app_->cfg.nodes.size(), 1u);
    EXPECT_EQ(at(0).id, id);
  }
  // The next success clears the error.
  ASSERT_TRUE(refresh(base64Encode("trojan://one@127.0.0.1:9#A\n", B64Alphabet::Std, true)));
  EXPECT_TRUE(app_->cfg.subscriptions[0].error.empty());
  // The base64 body decodes to the same link, so the existing node is matched and not replaced.
  EXPECT_EQ(at(0).id, id);
}

TEST_F(SubscriptionCores, RefreshDuringACoreUpdateIsRefused) {
  {
    // The lock covers the claim only and is gone before the refresh begins. The claim is not given
    // back, so the updater stays busy throughout.
    StateLock l(app_->mu);
    (void)app_->updater.claimBusy();
  }
  auto r = refresh("trojan://one@127.0.0.1:9#A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "核心更新中，请稍后更新订阅");
  EXPECT_TRUE(app_->cfg.nodes.empty());
  // Unlike a failed download, this refusal leaves no mark on the subscription.
  EXPECT_TRUE(app_->cfg.subscriptions[0].error.empty());
  EXPECT_TRUE(app_->cfg.subscriptions[0].updated.empty());
}

TEST_F(SubscriptionCores, RefreshAndDeployStartsTheNewNodes) {
  app_->cfg.autoDeploy = true;
  serve("trojan://one@127.0.0.1:9#A\nhy2://pw@127.0.0.1:443?sni=h.example#H");
  auto r = app_->sources.refreshSubscriptionAndDeploy(kSubID);
  ASSERT_TRUE(r) << r.error().message;
  // Comparing the serialized text pins the member names and their order along with the values.
  EXPECT_EQ(dumpJSON(r->toJson()), R"({"count":2,"deployed":2,"warnings":[]})");
  ASSERT_EQ(app_->cfg.nodes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(at(i).name);
    EXPECT_TRUE(at(i).enabled);
    EXPECT_GE(at(i).port, app_->cfg.startPort);
    EXPECT_TRUE(portOpen(static_cast<int>(at(i).port)));
  }
  EXPECT_NE(app_->cores.find("xray"), nullptr);
  // The xray core is found under the engine's name alone, the sing-box core under a key that
  // includes its node's ID.
  EXPECT_NE(app_->cores.find("sing-box-" + at(1).id), nullptr);

  // Known nodes are not deployed again; a stopped one stays stopped.
  {
    StateLock l(app_->mu);
    app_->cfg.nodes[0].enabled = false;
    ASSERT_OK(app_->cores.reconcileEngine(""));
  }
  serve("trojan://one@127.0.0.1:9#A\nhy2://pw@127.0.0.1:443?sni=h.example#H\ntrojan://pw@127.0.0.1:10#C");
  r = app_->sources.refreshSubscriptionAndDeploy(kSubID);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->count, 3);
  // The count covers all three nodes in the body, but only C is new, so one is deployed.
  EXPECT_EQ(r->deployed, 1);
  EXPECT_FALSE(at(0).enabled);
  EXPECT_TRUE(at(2).enabled);
}

TEST_F(SubscriptionCores, MaintenanceRefreshUsesTheSameRoad) {
  app_->cfg.autoDeploy = true;
  serve("trojan://one@127.0.0.1:9#A");
  (void)app_->sources.refreshSubscriptionAndDeploy(kSubID);
  ASSERT_EQ(app_->cfg.nodes.size(), 1u);
  EXPECT_TRUE(at(0).enabled);
  EXPECT_FALSE(app_->cfg.subscriptions[0].updated.empty());
  EXPECT_TRUE(hasEvent("订阅已更新：P，1 个节点"));
  EXPECT_TRUE(hasEvent("已自动部署 1 个节点"));
  // A failure is recorded on the subscription only.
  serve("", 500);
  (void)app_->sources.refreshSubscriptionAndDeploy(kSubID);
  EXPECT_EQ(app_->cfg.subscriptions[0].error, "订阅下载或解析失败，请检查地址与网络");
  // The failed refresh leaves the running node switched on.
  EXPECT_TRUE(at(0).enabled);
}

TEST_F(SubscriptionCores, ImportAndDeploy) {
  auto kept = app_->sources.importAndDeploy({"trojan://one@127.0.0.1:9#Kept", "", false});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->deployed, 0);
  EXPECT_FALSE(at(0).enabled);
  // A node imported without deployment has no port yet.
  EXPECT_EQ(at(0).port, 0);

  auto started = app_->sources.importAndDeploy(
      {"trojan://one@127.0.0.1:9#Kept\ntrojan://two@127.0.0.1:9#Run\nbad", "", true});
  ASSERT_TRUE(started) << started.error().message;
  // Of the three lines, the first repeats a known node and adds nothing, the second is new, and
  // the third is unreadable and yields the only warning, prefixed with its line number.
  EXPECT_EQ(started->count, 1);
  EXPECT_EQ(started->deployed, 1);
  EXPECT_EQ(started->nodeIds, std::vector<std::string>{at(1).id});
  ASSERT_EQ(started->warnings.size(), 1u);
  EXPECT_EQ(started->warnings[0].rfind("第 3 行：", 0), 0u);
  EXPECT_TRUE(at(1).enabled);
  EXPECT_TRUE(portOpen(static_cast<int>(at(1).port)));
  // Deployment covers the nodes this import added; the known one stays off although its link was
  // in the text.
  EXPECT_FALSE(at(0).enabled);
  EXPECT_TRUE(hasEvent("已导入 1 个节点"));
}

TEST_F(SubscriptionCores, ImportFromAV2rayNDatabase) {
  const std::string file = root_ / "v2rayN/guiConfigs/guiNDB.db";
  test::writeV2rayNDatabase(file, "('V1', 6, '127.0.0.1', 9, 'pw'), ('V2', 2, '127.0.0.1', 9, 'pw')");

  // With a path given, the link text is not imported. The path names the program, and the database
  // is found in guiConfigs next to it. The deploy choice is left open, and nothing is deployed
  // here.
  auto r = app_->sources.importAndDeploy(
      {"trojan://ignored@127.0.0.1:9#T", root_ / "v2rayN/v2rayN.exe", std::nullopt});
  ASSERT_TRUE(r) << r.error().message;
  // The second row is of an unsupported type: it becomes a warning under its own name and does not
  // stop the first from being imported.
  EXPECT_EQ(dumpJSON(r->toJson()), R"({"count":1,"deployed":0,"nodeIds":[")" + at(0).id +
                                       R"("],"warnings":["V2：暂不支持这种配置类型"]})");
  EXPECT_EQ(at(0).name, "V1");
  EXPECT_EQ(at(0).source, "手动导入");
}

}  // namespace
}  // namespace nodeharbor
