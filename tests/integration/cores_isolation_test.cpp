// The shared Xray document with a node the core refuses: the refused node is
// left out with its reason, every other node keeps running on the same core.
// Real imports, the stand-in core reporting the Xray version under test.
#include <gtest/gtest.h>

#include "app/app.h"
#include "core_root.h"
#include "cores/cores.h"
#include "platform/fs.h"
#include "ports.h"

namespace nodeharbor {
namespace {

using namespace test;

constexpr const char* kInsecureRemoved =
    "当前 Xray 核心（26.1.31 "
    "起）已不再允许跳过证书验证（allowInsecure）；请向节点提供方索取证书指纹（pcs）后重新导入";

class Isolation : public CoreRoot {
 protected:
  // Installs the stand-in Xray reporting this version and reads it as
  // start-up does.
  void useXray(const std::string& version) {
    installWrapper(xrayPath(), {"TESTCORE_VERSION=" + version});
    StateLock l(app_->mu);
    app_->updater.readCoreVersions();
  }

  // Two plain nodes running on the shared core.
  void startNeighbours() {
    addXray("aaaaaaaaaaaaaaaaaaaaaaaa", freePort());
    addXray("bbbbbbbbbbbbbbbbbbbbbbbb", freePort());
    ASSERT_OK(reconcile());
    ASSERT_TRUE(neighboursServe());
  }

  bool neighboursServe() {
    for (const char* id : {"aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb"}) {
      const Node* n = node(id);
      StateLock l(app_->mu);
      if (!n || !app_->cores.isRunning(*n) || !portOpen(static_cast<int>(n->port))) return false;
    }
    return true;
  }

  // Imports one link and starts it.
  const Node& importOne(const std::string& link) {
    auto r = app_->sources.importAndDeploy({link, "", true});
    EXPECT_TRUE(r) << r.error().message;
    return app_->cfg.nodes.back();
  }

  bool running(const Node& n) {
    StateLock l(app_->mu);
    return app_->cores.isRunning(n);
  }
  std::string exclusion(const Node& n) {
    StateLock l(app_->mu);
    return app_->cores.exclusion(n);
  }
};

TEST_F(Isolation, InsecureNodeFollowsTheInstalledXray) {
  struct Case {
    const char* name;
    const char* version;
    bool refused;
  };
  const Case cases[] = {
      {"older_core_skips_the_check", "25.9.0", false},
      {"last_version_before", "26.1.30", false},
      {"current_core", "26.2.6", true},
      {"first_version_refusing", "26.1.31", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh program on the same root for each row.
    app_.reset();
    SetUp();
    useXray(c.version);
    startNeighbours();
    const std::uint64_t before = serial("xray");

    const Node& insecure = importOne("trojan://pw@127.0.0.1:9?insecure=1#Insecure");
    ASSERT_TRUE(insecure.enabled);
    EXPECT_TRUE(neighboursServe());
    EXPECT_EQ(running(insecure), !c.refused);
    EXPECT_EQ(portOpen(static_cast<int>(insecure.port)), !c.refused);
    EXPECT_EQ(readText(data("xray.json")).find("\"allowInsecure\": true") != std::string::npos, !c.refused);
    if (c.refused) {
      EXPECT_EQ(exclusion(insecure), kInsecureRemoved);
      EXPECT_TRUE(hasEvent(std::string("节点 Insecure 未能启动：") + kInsecureRemoved));
      // Nothing changed for the neighbours: their core was not restarted.
      EXPECT_EQ(serial("xray"), before);
    } else {
      EXPECT_EQ(exclusion(insecure), "");
    }
  }
}

TEST_F(Isolation, APinnedNodeRunsOnTheCurrentCore) {
  useXray("26.2.6");
  startNeighbours();
  const Node& pinned = importOne("trojan://pw@127.0.0.1:9?insecure=1&pcs=AB:CD&vcn=c.example#Pinned");
  EXPECT_TRUE(running(pinned));
  EXPECT_TRUE(portOpen(static_cast<int>(pinned.port)));
  EXPECT_TRUE(neighboursServe());
}

TEST_F(Isolation, ReplacingTheCoreMovesInsecureNodesBothWays) {
  useXray("25.9.0");
  startNeighbours();
  const Node& insecure = importOne("vless://id@127.0.0.1:9?security=tls&allowInsecure=1#Insecure");
  ASSERT_TRUE(running(insecure));

  useXray("26.2.6");
  ASSERT_OK(reconcile());
  EXPECT_FALSE(running(insecure));
  EXPECT_EQ(exclusion(insecure), kInsecureRemoved);
  EXPECT_TRUE(neighboursServe());

  useXray("25.9.0");
  ASSERT_OK(reconcile());
  EXPECT_TRUE(running(insecure));
  EXPECT_EQ(exclusion(insecure), "");
  EXPECT_TRUE(neighboursServe());
}

TEST_F(Isolation, AnOutboundTheCoreRefusesIsLeftOutUntilItChanges) {
  startNeighbours();
  // Accepted as a link, refused by the core for its cipher.
  const Node& bad = importOne("ss://rc4-md5:pw@127.0.0.1:9#Bad");
  ASSERT_TRUE(bad.enabled);
  EXPECT_FALSE(running(bad));
  EXPECT_TRUE(neighboursServe());
  const std::string why = exclusion(bad);
  EXPECT_NE(why.find("xray 配置校验失败："), std::string::npos) << why;
  EXPECT_NE(why.find("failed to build outbound config with tag node-" + bad.id), std::string::npos) << why;
  EXPECT_NE(why.find("unknown cipher method: rc4-md5"), std::string::npos) << why;
  EXPECT_TRUE(hasEvent("节点 Bad 未能启动：" + why));

  // Another change elsewhere does not retry it; a change of its own does.
  const std::uint64_t before = serial("xray");
  ASSERT_OK(reconcile());
  EXPECT_EQ(serial("xray"), before);
  EXPECT_EQ(exclusion(bad), why);
  {
    StateLock l(app_->mu);
    node(bad.id)->outbound.edit([](Json& o) { o["settings"]["servers"][0]["method"] = "aes-256-gcm"; });
  }
  ASSERT_OK(reconcile());
  EXPECT_TRUE(running(bad));
  EXPECT_EQ(exclusion(bad), "");
  EXPECT_TRUE(neighboursServe());
}

TEST_F(Isolation, MaintenanceLeavesAKeyWhoseNodesAreAllLeftOutAlone) {
  useXray("26.2.6");
  const Node& insecure = importOne("trojan://pw@127.0.0.1:9?insecure=1#Insecure");
  ASSERT_TRUE(insecure.enabled);
  EXPECT_EQ(app_->cores.find("xray"), nullptr);
  StateLock l(app_->mu);
  EXPECT_TRUE(app_->cores.recoverCores().empty());
}

}  // namespace
}  // namespace nodeharbor
