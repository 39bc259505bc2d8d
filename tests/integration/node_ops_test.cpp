// Node operations, port allocation and deployment with the stand-in core.
#include "ops/node_ops.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core_root.h"
#include "cores/install.h"

namespace nodeharbor {
namespace {

using namespace test;

// A run of count consecutive ports that are all free for TCP and UDP now.
int freeRun(int count) {
  // Makes at most 50 picks of a random base and returns 0 when none gives a full run, so callers
  // assert a non-zero result before using the ports.
  for (int tries = 0; tries < 50; ++tries) {
    int base = freePort();
    // Keeps the run inside the port range: with count 8 a base of 65527 is accepted and its run
    // ends at 65534, while 65528 is skipped.
    if (base + count > 65535) continue;
    bool all = true;
    // The loop stops at the first port that is taken, leaving all false so that another base is
    // tried. The ports are only probed, not held.
    for (int p = base; p < base + count && all; ++p) all = portAvailable(p);
    if (all) return base;
  }
  return 0;
}

class NodeOps : public CoreRoot {
 protected:
  void SetUp() override {
    CoreRoot::SetUp();
    // With downloads off, a missing core shows up as an error the tests can compare.
    app_->cfg.autoDownload = false;
  }

  // The texts as a request carries them, parsed as its decoding does.
  Status change(const std::string& id, std::string_view action, std::string_view route = "") {
    // Takes the state lock itself for this one call, so tests use it without holding the lock.
    // setRoutingMode below is the opposite: its caller must already hold it.
    StateLock l(app_->mu);
    return app_->nodeOps.changeNode(NodeCommand{id, parseNodeAction(action), parseRoute(route)});
  }
  Status setRoutingMode(std::string_view mode) REQUIRES(stateLock) {
    return app_->nodeOps.setRoutingMode(RoutingCommand{parseRoutingMode(mode)});
  }

  // The raw text of the settings file. Tests compare it before and after a refused operation to
  // show that nothing was written, or search it for one field.
  std::string savedSettings() { return readText(data("settings.json")); }
};

TEST_F(NodeOps, AllocationSkipsStatisticsPorts) {
  StateLock l(app_->mu);
  ASSERT_OK(app_->cores.ensureMetricsPort("xray"));
  const int stats = app_->cores.metricsPorts().at("xray");
  // The statistics port is free for the system (no core runs), so only its
  // reservation keeps it from being handed out.
  ASSERT_TRUE(portAvailable(stats));
  // Makes the reserved port the very first candidate, so an allocation that ignored the
  // reservation would return exactly this number and fail the check below.
  app_->cfg.startPort = stats;
  auto port = app_->nodeOps.allocatePort();
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_GT(*port, stats);
}

TEST_F(NodeOps, PortAvailableNeedsBothTcpAndUdp) {
  const int base = freeRun(3);
  ASSERT_NE(base, 0);
  EXPECT_TRUE(portAvailable(base));
  // Each port is blocked for one protocol only: base for TCP by a listener, base + 1 for UDP.
  // Either one alone must be enough to make the port unavailable, while base + 2 stays untouched
  // as the control.
  HeldPort tcp(HeldPort::Listening, base), udp(HeldPort::Udp, base + 1);
  ASSERT_TRUE(tcp.ok() && udp.ok());
  EXPECT_FALSE(portAvailable(base));
  EXPECT_FALSE(portAvailable(base + 1));
  EXPECT_TRUE(portAvailable(base + 2));
  // 0 and 65536 are the nearest numbers outside the valid range 1 to 65535.
  EXPECT_FALSE(portAvailable(0));
  EXPECT_FALSE(portAvailable(65536));
}

TEST_F(NodeOps, AllocationSkipsReservedAndTakenPorts) {
  // base: panel; +1 remote; +2 and +3 stopped nodes; +4 TCP taken; +5 UDP
  // taken; +6 is the first one left.
  const int base = freeRun(8);
  ASSERT_NE(base, 0);
  // The panel port is fixed when an App is constructed, so a new one on the same root replaces the
  // fixture's. Configuration set on the earlier object in SetUp does not carry over.
  app_ = std::make_unique<App>(root_.path(), base);
  ASSERT_TRUE(makeDirs(app_->host.dataDir()));
  app_->cfg.startPort = base;
  app_->cfg.remote.port = base + 1;
  addXray("stopped", base + 2, false);
  addXray("stopped too", base + 3, false);
  // Port 0 means that no port has been assigned yet; starting the node picks one.
  addXray("new", 0, false);
  HeldPort tcp(HeldPort::Listening, base + 4), udp(HeldPort::Udp, base + 5);
  ASSERT_TRUE(tcp.ok() && udp.ok());
  {
    StateLock l(app_->mu);
    auto port = app_->nodeOps.allocatePort();
    ASSERT_TRUE(port) << port.error().text();
    EXPECT_EQ(*port, base + 6);
  }
  // The start gets base + 6 again although allocatePort has just returned it: allocating only
  // finds a port, and it is not taken until a node stores it.
  ASSERT_OK(change("new", "start"));
  EXPECT_EQ(node("new")->port, base + 6);
  EXPECT_TRUE(node("new")->enabled);
  EXPECT_NE(serial("xray"), 0u);
  EXPECT_TRUE(portOpen(base + 6));
  EXPECT_TRUE(hasEvent("节点操作完成：start"));

  // Nothing at or above startPort is left.
  app_->cfg.startPort = 65535;
  // With startPort at 65535 this is the only candidate left, and holding it exhausts the range. If
  // some other program already has the port, the hold fails and the check is skipped.
  HeldPort last(HeldPort::Listening, 65535);
  if (last.ok()) {
    StateLock l(app_->mu);
    auto none = app_->nodeOps.allocatePort();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "没有可用本地端口");
  }
}

TEST_F(NodeOps, StartWithTakenFixedPortFailsAndChangesNothingThenReassignMovesIt) {
  const int base = freeRun(4);
  ASSERT_NE(base, 0);
  app_->cfg.startPort = base;
  addXray("a", base + 1, false);
  // Writes a first settings file, so the comparison after the refused start has real content to
  // match.
  ASSERT_OK(app_->save());
  const std::string before = savedSettings();
  {
    HeldPort taken(HeldPort::Listening, base + 1);
    ASSERT_TRUE(taken.ok());
    auto r = change("a", "start");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "固定端口 " + std::to_string(base + 1) + " 已被占用；请关闭占用程序或重新分配端口");
    EXPECT_FALSE(node("a")->enabled);
    EXPECT_EQ(node("a")->port, base + 1);
    EXPECT_EQ(serial("xray"), 0u);
    EXPECT_EQ(savedSettings(), before);

    // The node's own port is still held by the listener here, so reassigning has to move it. base
    // is startPort and free, which makes it the answer.
    ASSERT_OK(change("a", "reassign"));
    EXPECT_EQ(node("a")->port, base);  // the lowest free one from startPort
    EXPECT_FALSE(node("a")->enabled);
  }
  // With its old port free again and nothing else below, reassign may hand it back.
  app_->cfg.startPort = base + 1;
  // Puts the node back on its old port, now the first candidate. Reassign must not count the
  // node's own stored port as reserved by another node, or it would answer with a higher one.
  node("a")->port = base + 1;
  ASSERT_OK(change("a", "reassign"));
  EXPECT_EQ(node("a")->port, base + 1);

  ASSERT_OK(change("a", "start"));
  // The node now runs on its port, so moving it is refused until it is stopped.
  auto enabled = change("a", "reassign");
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().text(), "请先停止节点再分配端口");
  // Starting an already running node does not trip over its own port.
  ASSERT_OK(change("a", "start"));
}

TEST_F(NodeOps, RefusalsTable) {
  addXray("a", freePort(), false);
  struct Case {
    const char* name;
    const char* id;
    const char* action;
    const char* route;
    const char* want;
  };
  const Case cases[] = {
      {"unknown node", "zz", "start", "", "节点不存在"},
      // The node is looked up before its action and route are refused.
      {"unknown node before unknown action", "zz", "restart", "", "节点不存在"},
      {"unknown node before bad route", "zz", "route", "direct", "节点不存在"},
      {"unknown action", "a", "restart", "", "不支持的操作"},
      {"bad route", "a", "route", "direct", "无效路由模式"},
      {"empty route", "a", "route", "", "无效路由模式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = change(c.id, c.action, c.route);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  (void)app_->updater.claimBusy();
  // The update claimed above stays in force until releaseBusy at the end, so the checks from here
  // on see a busy updater. Even a plain stop of a known node is refused.
  auto busy = change("a", "stop");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "核心更新中，请稍后");
  // An update is reported before the action is looked at.
  auto busyFirst = change("zz", "restart");
  ASSERT_FALSE(busyFirst);
  EXPECT_EQ(busyFirst.error().text(), "核心更新中，请稍后");
  // Needed for the two setRoutingMode calls. It comes after the last change, which takes the lock
  // on its own.
  StateLock l(app_->mu);
  // The global mode is refused before the update is.
  auto badMode = setRoutingMode("inherit");
  ASSERT_FALSE(badMode);
  EXPECT_EQ(badMode.error().text(), "无效路由模式");
  // The same busy updater with a valid mode: now the update is the reason, which shows that the
  // mode was checked first in the call above.
  auto mode = setRoutingMode("proxy");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().text(), "核心更新中，请稍后");
  app_->updater.releaseBusy();
}

TEST_F(NodeOps, RoutesInheritForANodeButNotGlobally) {
  // The node is enabled and reconcile starts its core, so the later change of the global mode has
  // a running core to act on.
  addXray("a", freePort(), true);
  ASSERT_OK(reconcile());
  ASSERT_OK(change("a", "route", "inherit"));
  EXPECT_EQ(node("a")->route, "inherit");
  // Looks for the field in the file rather than in memory, so this also proves that the route
  // change was saved.
  EXPECT_NE(savedSettings().find("\"route\": \"inherit\""), std::string::npos);

  StateLock l(app_->mu);
  auto bad = setRoutingMode("inherit");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "无效路由模式");
  EXPECT_EQ(app_->cfg.routingMode, "bypass-cn");
  // Taken after the node was set to inherit. A different serial later means that the core was
  // started again with a new configuration.
  const auto before = serial("xray");
  ASSERT_OK(setRoutingMode("blacklist"));
  EXPECT_EQ(app_->cfg.routingMode, "blacklist");
  EXPECT_NE(serial("xray"), before);  // the inheriting node's document changed
  EXPECT_TRUE(hasEvent("全局路由模式已应用：blacklist"));
}

TEST_F(NodeOps, AFailingCoreStartLeavesTheNodeStoppedAndEarlierCoresRunning) {
  const int xrayPort = freePort();
  addXray("x", xrayPort, true);
  ASSERT_OK(reconcile());
  const auto xray = serial("xray");
  ASSERT_OK(app_->save());
  const std::string before = savedSettings();
  installWrapper(singBoxPath(), {"TESTCORE_EXIT_AFTER_MS=0"});
  addSingBox("s", 0, false);

  auto r = change("s", "start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sing-box 退出，请查看核心日志");
  EXPECT_FALSE(node("s")->enabled);
  EXPECT_EQ(node("s")->port, 0);  // the snapshot is back, port included
  // An equal serial means that the xray process was left alone, not stopped and started again
  // during the rollback.
  EXPECT_EQ(serial("xray"), xray);
  EXPECT_EQ(serial("sing-box-s"), 0u);
  EXPECT_TRUE(portOpen(xrayPort));
  EXPECT_EQ(savedSettings(), before);
  // This event would report that putting the old cores back had failed as well.
  EXPECT_FALSE(hasEvent("恢复旧代理失败："));
}

TEST_F(NodeOps, ASaveFailurePutsSettingsAndCoresBack) {
  const int port = freePort();
  addXray("a", port, false);
  // A directory where the settings file belongs makes every save fail.
  fs::create_directories(data("settings.json"));
  auto r = change("a", "start");
  ASSERT_FALSE(r);
  EXPECT_FALSE(node("a")->enabled);
  // Serial 0 stands for a core that is not running, and the port check confirms it from outside.
  EXPECT_EQ(serial("xray"), 0u);
  EXPECT_FALSE(portOpen(port));
}

TEST_F(NodeOps, StopAndDeleteStopTheirCores) {
  addXray("a", freePort(), true);
  addSingBox("s", freePort(), true);
  ASSERT_OK(reconcile());
  // All xray nodes share one core named xray, while a sing-box node has a core of its own named
  // after it. Deleting s therefore ends sing-box-s without touching xray.
  ASSERT_NE(serial("sing-box-s"), 0u);
  ASSERT_OK(change("s", "delete"));
  EXPECT_EQ(node("s"), nullptr);
  EXPECT_EQ(serial("sing-box-s"), 0u);
  ASSERT_EQ(app_->cfg.nodes.size(), 1u);
  // a is the last node using the shared xray core, so stopping it leaves the core nothing to serve
  // and it goes down too.
  ASSERT_OK(change("a", "stop"));
  EXPECT_EQ(serial("xray"), 0u);
  EXPECT_EQ(savedSettings().find("\"enabled\": true"), std::string::npos);
}

TEST_F(NodeOps, StartNodeInstallsNothingWhenTheCoreIsThere) {
  addXray("a", 0, false);
  // The node has port 0, so this start also has to allocate one. No state lock is held around
  // startNode here.
  ASSERT_OK(app_->nodeOps.startNode("a"));
  EXPECT_TRUE(node("a")->enabled);
  auto missing = app_->nodeOps.startNode("zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "节点不存在");
  // The sing-box binary is gone and downloads are off, so the start must fail with the
  // missing-core message and leave the node disabled.
  fs::remove(singBoxPath());
  addSingBox("s", 0, false);
  auto r = app_->nodeOps.startNode("s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sing-box 核心缺失，请开启自动下载或在全局设置安装");
  EXPECT_FALSE(node("s")->enabled);
}

TEST_F(NodeOps, DeployCountsWarnsAndSaves) {
  const int base = freeRun(5);
  ASSERT_NE(base, 0);
  app_->cfg.startPort = base;
  addXray("running", base, true);
  // Reconciling before the other nodes are added means that only this one is running when the
  // deployment begins.
  ASSERT_OK(reconcile());
  addXray("held", base + 1, false);
  addXray("fresh", 0, false);
  addXray("fresh2", 0, false);
  fs::remove(singBoxPath());
  addSingBox("nocore", 0, false);
  HeldPort taken(HeldPort::Listening, base + 1);
  ASSERT_TRUE(taken.ok());

  // Of the six ids, running is already enabled and gone does not exist, so both are passed over
  // silently. held and nocore each give a warning, which leaves fresh and fresh2 as the two
  // started.
  auto out = app_->nodeOps.deployNodes({"running", "held", "fresh", "nocore", "gone", "fresh2"});
  EXPECT_EQ(out.started, 2);
  // The order matters: the missing engine is reported before the taken port, although held comes
  // earlier in the request.
  EXPECT_EQ(out.warnings,
            (std::vector<std::string>{"sing-box 部署失败：sing-box 核心缺失，请开启自动下载或在全局设置安装",
                                      "节点-held 的端口 " + std::to_string(base + 1) + " 已被占用"}));
  EXPECT_TRUE(node("fresh")->enabled);
  // base belongs to the running node and base + 1 to the held one, so base + 2 is the first port
  // left.
  EXPECT_EQ(node("fresh")->port, base + 2);
  EXPECT_TRUE(portOpen(base + 2));
  EXPECT_EQ(node("fresh2")->port, base + 3);  // each new node its own port
  EXPECT_TRUE(portOpen(base + 3));
  EXPECT_FALSE(node("held")->enabled);
  EXPECT_FALSE(node("nocore")->enabled);
  EXPECT_TRUE(hasEvent("已自动部署 2 个节点"));
  EXPECT_NE(savedSettings().find("\"port\": " + std::to_string(base + 2)), std::string::npos);
}

TEST_F(NodeOps, DeployWithNothingToStartSavesNothing) {
  addXray("running", freePort(), true);
  ASSERT_OK(reconcile());
  const size_t events = app_->events.size();
  auto out = app_->nodeOps.deployNodes({"running", "gone"});
  EXPECT_EQ(out.started, 0);
  EXPECT_TRUE(out.warnings.empty());
  EXPECT_EQ(app_->events.size(), events);
  // No step before this saved the settings, so the absent file proves that the deployment did not
  // write it.
  EXPECT_FALSE(fs::exists(data("settings.json")));

  (void)app_->updater.claimBusy();
  addXray("new", 0, false);
  // With an update in progress the new node is kept but not started, and the caller gets a warning
  // instead of an error.
  out = app_->nodeOps.deployNodes({"new"});
  EXPECT_EQ(out.started, 0);
  EXPECT_EQ(out.warnings, std::vector<std::string>{"核心正在更新，节点已保存，请稍后点击启动"});
  EXPECT_FALSE(node("new")->enabled);
  app_->updater.releaseBusy();
}

TEST_F(NodeOps, DeployRollsBackWhenTheCoresFail) {
  installWrapper(singBoxPath(), {"TESTCORE_EXIT_AFTER_MS=0"});
  addXray("x", freePort(), true);
  // The failing sing-box wrapper is already installed, but no sing-box node exists yet, so only
  // xray is started here.
  ASSERT_OK(reconcile());
  const auto xray = serial("xray");
  addSingBox("s", 0, false);
  auto out = app_->nodeOps.deployNodes({"s"});
  EXPECT_EQ(out.started, 0);
  ASSERT_EQ(out.warnings.size(), 1u);
  EXPECT_EQ(out.warnings[0], "自动部署失败，节点已保存：sing-box 退出，请查看核心日志");
  EXPECT_FALSE(node("s")->enabled);
  // The rollback also drops any port picked for the attempt, so the node is as it was when added.
  EXPECT_EQ(node("s")->port, 0);
  EXPECT_EQ(serial("xray"), xray);
}

TEST_F(NodeOps, RecoveryReportsEnginesItCannotInstall) {
  fs::remove(xrayPath());
  // Enabled with its binary missing: the one node that needs a recovery, which must fail because
  // downloads are off.
  addXray("a", freePort(), true);
  addSingBox("s", freePort(), false);  // not enabled: its engine is not looked at
  fs::remove(singBoxPath());
  app_->nodeOps.recoverMissingCores();
  EXPECT_TRUE(hasEvent("xray 自动安装失败：xray 核心缺失，请开启自动下载或在全局设置安装"));
  EXPECT_FALSE(hasEvent("sing-box 自动安装失败"));
}

TEST_F(NodeOps, RecoveryInstallsAndStartsAMissingCore) {
  FakeReleases releases;
  auto asset = releases.publish("Xray-linux-64.zip", makeZip({{"xray", wrapper({})}}));
  releases.setXrayReleases(Json::array({release("v25.8.3", {asset})}));
  fs::remove(xrayPath());
  // SetUp turned downloads off; without this the recovery would only report the missing core.
  app_->cfg.autoDownload = true;
  const int port = freePort();
  addXray("a", port, true);
  app_->nodeOps.recoverMissingCores();
  EXPECT_TRUE(fs::exists(xrayPath()));
  // Recovery does more than install: the enabled node's core is started as well and its port
  // answers.
  EXPECT_NE(serial("xray"), 0u);
  EXPECT_TRUE(portOpen(port));
  EXPECT_FALSE(hasEvent("自动安装失败"));
}

}  // namespace
}  // namespace nodeharbor
