// Subscription refreshes with running nodes: the stand-in core installed as
// both engines, a refresh that changes a running node's outbound, a node the
// provider drops, and a core that refuses the merged settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/app.h"
#include "app/hooks.h"
#include "cores/cores.h"
#include "harness.h"
#include "nodes/import.h"
#include "util/fs.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSubID = "cccccccccccccccccccccccc";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class SubscriptionCores : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* c : {"TESTCORE_REJECT", "TESTCORE_EXIT_AFTER_MS", "TESTCORE_LISTEN_DELAY_MS"}) ::unsetenv(c);
    for (const char* rel : {"bin/xray/xray", "bin/sing_box/sing-box"}) {
      const fs::path p = root_ / rel;
      fs::create_directories(p.parent_path());
      fs::copy_file(NODEHARBOR_TESTCORE, p, fs::copy_options::overwrite_existing);
      fs::permissions(p, fs::perms::owner_all);
    }
    app_ = std::make_unique<App>(root_.path(), test::freePort());
    ASSERT_TRUE(makeDirs(app_->dataDir()));
    app_->cfg.routingMode = "bypass-cn";
    Subscription s;
    s.id = kSubID;
    s.name = "P";
    s.url = "http://127.0.0.1:1/sub";
    app_->cfg.subscriptions.push_back(s);
    deps_.fetch = [this](const std::string&, int64_t, std::chrono::milliseconds) -> Result<std::string> {
      return body_;
    };
    deps_.deployNodes = [](const std::vector<std::string>&) { return NodeSourceDeps::Deployed{}; };
  }

  Result<int64_t> refresh(const std::string& body) {
    body_ = body;
    return refreshSubscriptionStored(*app_, deps_, kSubID);
  }

  // Starts a node the way the node operations do: a port, enabled, cores in line.
  void start(size_t index) {
    std::lock_guard<std::mutex> lock(app_->mu);
    Node& n = app_->cfg.nodes.at(index);
    n.port = test::freePort();
    n.enabled = true;
    auto r = app_->cores.reconcileEngine("");
    ASSERT_TRUE(r) << r.error().message;
  }

  const Node& node(size_t i) { return app_->cfg.nodes.at(i); }
  std::string document() { return test::readText(joinPath(app_->dataDir(), "xray.json")); }

  test::TempDir root_{"nh-subcores"};
  std::unique_ptr<App> app_;
  NodeSourceDeps deps_;
  std::string body_;
};

TEST_F(SubscriptionCores, RunningNodeFollowsTheProvider) {
  ASSERT_TRUE(refresh("trojan://one@127.0.0.1:9#A\ntrojan://pw@127.0.0.1:10#B"));
  start(0);
  const std::string id = node(0).id;
  const int port = static_cast<int>(node(0).port);
  ASSERT_TRUE(test::portOpen(port));
  ASSERT_NE(document().find("\"one\""), std::string::npos);

  // A new password: same node, same port, still running, on the new outbound.
  auto count = refresh("trojan://two@127.0.0.1:9#A\ntrojan://pw@127.0.0.1:10#B");
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(node(0).id, id);
  EXPECT_EQ(node(0).port, port);
  EXPECT_TRUE(node(0).enabled);
  EXPECT_TRUE(test::waitForPort(port, std::chrono::seconds(5)));
  EXPECT_NE(document().find("\"two\""), std::string::npos);
  EXPECT_EQ(document().find("\"one\""), std::string::npos);

  // The provider drops it: switched off, kept, its core stopped.
  ASSERT_TRUE(refresh("trojan://pw@127.0.0.1:10#B"));
  ASSERT_EQ(app_->cfg.nodes.size(), 2u);
  EXPECT_EQ(node(0).id, id);
  EXPECT_FALSE(node(0).enabled);
  EXPECT_EQ(node(0).port, port);
  EXPECT_EQ(app_->cores.find("xray"), nullptr);
  EXPECT_FALSE(test::portOpen(port));
}

TEST_F(SubscriptionCores, RefusedDocumentPutsEverythingBack) {
  ASSERT_TRUE(refresh("trojan://one@127.0.0.1:9#A"));
  start(0);
  const int port = static_cast<int>(node(0).port);
  const std::uint64_t serial = app_->cores.find("xray")->serial();
  const std::string settingsBefore = test::readText(joinPath(app_->dataDir(), "settings.json"));
  const std::string updated = app_->cfg.subscriptions[0].updated;
  const size_t events = app_->events.size();

  ScopedEnv reject("TESTCORE_REJECT", "1");
  auto r = refresh("trojan://two@127.0.0.1:9#A\ntrojan://pw@127.0.0.1:10#New");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("xray 配置校验失败"), std::string::npos) << r.error().message;
  ASSERT_EQ(app_->cfg.nodes.size(), 1u);
  EXPECT_EQ(node(0).outbound["settings"]["servers"][0]["password"], "one");
  EXPECT_TRUE(node(0).enabled);
  EXPECT_EQ(app_->cfg.subscriptions[0].updated, updated);
  EXPECT_EQ(test::readText(joinPath(app_->dataDir(), "settings.json")), settingsBefore);
  EXPECT_EQ(app_->events.size(), events);
  // The running core was never touched.
  ASSERT_NE(app_->cores.find("xray"), nullptr);
  EXPECT_EQ(app_->cores.find("xray")->serial(), serial);
  EXPECT_TRUE(test::portOpen(port));
}

}  // namespace
}  // namespace nodeharbor
