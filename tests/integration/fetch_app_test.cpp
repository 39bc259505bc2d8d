// The program's download path: which running node and which system proxy a
// download leaves through, with real cores in front of recording proxies.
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
    return app_->fetch("http://127.0.0.1:" + std::to_string(origin_.port()) + path, 1 << 20, 10s);
  }

  std::shared_ptr<platform::MemoryProxyStore> store_;
  int status_ = 200;
  LocalHttpServer origin_{[this](const LocalRequest&) { return LocalReply{status_, {}, "body"}; }};
};

TEST_F(FetchApp, NothingRunningGoesDirectOnce) {
  LocalHttpProxy upstream;
  addXrayVia("off", upstream.port()).enabled = false;
  ASSERT_OK(reconcile());
  auto body = get("/a");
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

TEST_F(FetchApp, NotFoundThroughTheNodeTriesSystemProxyThenDirect) {
  LocalHttpProxy viaNode, system;
  addXrayVia("x", viaNode.port());
  ASSERT_OK(reconcile());
  setSystemProxy(1, "127.0.0.1:" + std::to_string(system.port()));
  status_ = 404;
  auto body = get("/c");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), kFetchFailed);
  EXPECT_EQ(viaNode.count(), 1u);
  EXPECT_EQ(system.count(), 1u);
  EXPECT_EQ(origin_.count(), 3u);
}

TEST_F(FetchApp, TheNodesOwnPortIsNotTriedAgainAsSystemProxy) {
  LocalHttpProxy viaNode;
  Node& n = addXrayVia("x", viaNode.port());
  ASSERT_OK(reconcile());
  setSystemProxy(1, "127.0.0.1:" + std::to_string(n.port));
  status_ = 404;
  ASSERT_FALSE(get("/d"));
  EXPECT_EQ(viaNode.count(), 1u);
  EXPECT_EQ(origin_.count(), 2u);  // through the node, then direct
}

TEST_F(FetchApp, OnlyAnEnabledLoopbackSystemProxyIsUsed) {
  LocalHttpProxy system;
  for (auto [enable, server] :
       {std::pair<uint32_t, std::string>{0, "127.0.0.1:" + std::to_string(system.port())},
        {1, "localhost:" + std::to_string(system.port())}}) {
    setSystemProxy(enable, server);
    ASSERT_TRUE(get("/e"));
  }
  EXPECT_EQ(system.count(), 0u);
  setSystemProxy(1, "127.0.0.1:" + std::to_string(system.port()));
  ASSERT_TRUE(get("/f"));
  EXPECT_EQ(system.count(), 1u);
}

}  // namespace
}  // namespace nodeharbor
