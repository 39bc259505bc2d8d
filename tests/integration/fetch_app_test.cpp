// The program's download path: which running node and which system proxy a
// download leaves through, with real cores in front of recording proxies.
// The origin is reached by a name that is not this machine's (downloads from
// this machine never take a node); every case lets some proxy reach it, since
// a direct attempt at that name would ask the network.
#include <signal.h>

#include "core_root.h"
#include "net/fetch.h"
#include "platform/memory_proxy_store.h"
#include "system/system.h"

namespace nodeharbor {
namespace {

using namespace test;
using namespace std::chrono_literals;

class FetchApp : public CoreRoot {
 protected:
  void SetUp() override {
    CoreRoot::SetUp();
    store_ = std::make_shared<platform::MemoryProxyStore>();
    app_->systemProxy = std::make_unique<SystemProxy>(
        app_->settings, app_->panelPort, store_, [this](const Node& n) { return app_->cores.isRunning(n); });
  }

  // An Xray node whose outbound is the HTTP proxy at upstreamPort.
  Node& addXrayVia(const std::string& id, int upstreamPort) {
    Node& n = addXray(id, freePort(), true);
    n.outbound =
        Json{{"protocol", "http"},
             {"settings", {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", upstreamPort}}})}}}};
    return n;
  }

  void setSystemProxy(uint32_t enable, const std::string& server) {
    store_->putDword("ProxyEnable", enable);
    store_->putString("ProxyServer", server);
  }

  Result<std::string> get(const std::string& path) {
    return app_->fetch(origin_.remoteURL(path), 1 << 20, 10s);
  }
  Result<std::string> getHere(const std::string& path) {
    return app_->fetch(origin_.url(path), 1 << 20, 10s);
  }

  std::shared_ptr<platform::MemoryProxyStore> store_;
  int status_ = 200;
  LocalHttpServer origin_{[this](const LocalRequest&) { return LocalReply{status_, {}, "body"}; }};
};

TEST_F(FetchApp, NothingRunningGoesDirectOnce) {
  LocalHttpProxy upstream;
  addXrayVia("off", upstream.port()).enabled = false;
  ASSERT_OK(reconcile());
  auto body = getHere("/a");
  ASSERT_OK(body);
  EXPECT_EQ(*body, "body");
  EXPECT_EQ(origin_.count(), 1u);
  EXPECT_EQ(upstream.count(), 0u);
}

TEST_F(FetchApp, ADeadNodeIsSkippedForTheNextLiveOne) {
  LocalHttpProxy viaXray, viaSingBox;
  addXrayVia("x", viaXray.port());
  addSingBox("s", freePort(), true, viaSingBox.port());
  ASSERT_OK(reconcile());
  const Core* xray = app_->cores.find("xray");
  ASSERT_TRUE(xray && xray->alive());
  ::kill(static_cast<pid_t>(xray->pid()), SIGKILL);
  ASSERT_TRUE(xray->waitExit(5s));

  auto body = get("/b");
  ASSERT_OK(body);
  EXPECT_EQ(viaXray.count(), 0u);
  EXPECT_EQ(viaSingBox.count(), 1u);
}

TEST_F(FetchApp, RefusedThroughTheNodeTriesTheSystemProxyNext) {
  LocalHttpProxy viaNode, system;
  viaNode.refuseWith(502);
  addXrayVia("x", viaNode.port());
  ASSERT_OK(reconcile());
  setSystemProxy(1, "127.0.0.1:" + std::to_string(system.port()));
  auto body = get("/c");
  ASSERT_OK(body);
  EXPECT_EQ(*body, "body");
  EXPECT_EQ(viaNode.count(), 1u);
  EXPECT_EQ(system.count(), 1u);
  EXPECT_EQ(origin_.count(), 1u);
}

// The node leads to a proxy that stands for the outside; this machine's own
// address is asked directly all the same, so the proxy never hears of it,
// whatever the node's route or the system proxy.
TEST_F(FetchApp, ThisMachineIsNeverAskedThroughANode) {
  LocalHttpProxy viaNode, system;
  Node& n = addXrayVia("x", viaNode.port());
  n.route = "proxy";
  ASSERT_OK(reconcile());
  setSystemProxy(1, "127.0.0.1:" + std::to_string(system.port()));
  ASSERT_OK(getHere("/d"));
  EXPECT_EQ(origin_.count(), 1u);
  // The node does carry other downloads: its proxy is the only way there.
  ASSERT_OK(get("/e"));
  EXPECT_EQ(viaNode.count(), 1u);
  EXPECT_EQ(system.count(), 0u);
  EXPECT_EQ(origin_.count(), 2u);
}

// (Which proxies a download would try is read from the program, without a
// download: a direct attempt at the stand-in name would ask the network.)
TEST_F(FetchApp, TheNodesOwnPortIsNotTriedAgainAsSystemProxy) {
  LocalHttpProxy viaNode;
  Node& n = addXrayVia("x", viaNode.port());
  ASSERT_OK(reconcile());
  setSystemProxy(1, "127.0.0.1:" + std::to_string(n.port));
  EXPECT_EQ(app_->downloadAttempts(),
            (std::vector<std::string>{"http://127.0.0.1:" + std::to_string(n.port), ""}));
}

TEST_F(FetchApp, OnlyAnEnabledLoopbackSystemProxyIsUsed) {
  LocalHttpProxy system;
  for (auto [enable, server] :
       {std::pair<uint32_t, std::string>{0, "127.0.0.1:" + std::to_string(system.port())},
        {1, "localhost:" + std::to_string(system.port())}}) {
    setSystemProxy(enable, server);
    EXPECT_EQ(app_->downloadAttempts(), std::vector<std::string>{""}) << server;
  }
  setSystemProxy(1, "127.0.0.1:" + std::to_string(system.port()));
  ASSERT_TRUE(get("/f"));
  EXPECT_EQ(system.count(), 1u);
}

}  // namespace
}  // namespace nodeharbor
