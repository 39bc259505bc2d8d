// importAndDeploy, refreshSubscriptionStored and refreshSubscriptionAndDeploy
// on the program state with its settings file: locking phases, saving,
// events, roll-back and the deploy decisions.
#include "ops/sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cores/install.h"
#include "platform/fs.h"
#include "platform/memory_proxy_store.h"
#include "program_state.h"
#include "system/system.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSubID = "aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kURL = "http://127.0.0.1:1/sub";
constexpr const char* kRefreshFailed = "订阅下载或解析失败，请检查地址与网络";

class NodeSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Subscription s;
    s.id = kSubID;
    s.name = "Provider";
    s.url = kURL;
    cfg().subscriptions.push_back(s);
    deps_.fetch = [this](const std::string& url, int64_t limit, std::chrono::milliseconds timeout,
                         ResponseHeaders* headers) -> Result<std::string> {
      // The lock is free during the download.
      EXPECT_TRUE(state_.mu.try_lock());
      state_.mu.unlock();
      EXPECT_EQ(limit, 8388608);
      EXPECT_EQ(timeout, std::chrono::seconds(25));
      fetched_.push_back(url);
      auto it = bodies_.find(url);
      if (it == bodies_.end()) return fail("下载失败，请检查代理连通性或稍后重试");
      EXPECT_NE(headers, nullptr);
      if (headers) *headers = headers_;
      return it->second;
    };
    deps_.deployNodes = [this](const std::vector<std::string>& ids) {
      EXPECT_TRUE(state_.mu.try_lock());
      std::lock_guard<StateMutex> lock(state_.mu, std::adopt_lock);
      deployCalls_.push_back(ids);
      NodeSourceDeps::Deployed out;
      for (Node& n : cfg().nodes) {
        for (const auto& id : ids) {
          if (n.id == id) {
            n.enabled = true;
            ++out.started;
          }
        }
      }
      out.warnings.push_back("deploy note");
      return out;
    };
  }

  std::string settingsPath() const { return dir_ / "data/settings.json"; }
  // Makes the next save fail: a directory stands where the file goes, so the
  // rename over it is refused.
  void breakSaving() {
    fs::remove(settingsPath());
    fs::create_directories(settingsPath());
  }
  std::string lastEvent() const {
    if (events().empty()) return {};
    const std::string& line = events().back();
    return line.substr(line.find("  ") + 2);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& n : state_.settings.cfg.nodes) out.push_back(n.name);
    return out;
  }

  // The component under test, on the fixture's program state and doubles.
  NodeSources& sources() {
    if (!sources_) sources_.emplace(state_.mu, state_.settings, state_.cores, updater_, systemProxy_, deps_);
    return *sources_;
  }

  Settings& cfg() { return state_.settings.cfg; }
  const EventLog& events() const { return state_.settings.events; }

  test::TempDir dir_{"nodesources"};
  test::ProgramState state_{dir_.path()};
  // Only its busy flag is used here: no update runs, so it downloads nothing.
  CoreUpdater updater_{state_.mu, state_.settings, state_.host, state_.cores, state_.shutdown, {}};
  // No takeover is in force, so following a refresh changes nothing there.
  SystemProxy systemProxy_{state_.settings, 0, std::make_shared<platform::MemoryProxyStore>(),
                           [](const Node&) { return false; }};
  NodeSourceDeps deps_;
  std::optional<NodeSources> sources_;
  std::map<std::string, std::string> bodies_;
  ResponseHeaders headers_;  // sent with every body
  std::vector<std::string> fetched_;
  std::vector<std::vector<std::string>> deployCalls_;
};

// ---------------------------------------------------------------------------
// Import

TEST_F(NodeSourcesTest, ImportTwiceAddsNothingTheSecondTime) {
  const std::string text =
      "trojan://pw@a.example:443#A\ntrojan://pw@a.example:443#A\nvless://id@b.example:443#B";
  auto first = sources().importAndDeploy({text, "", false});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->count, 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(first->nodeIds, (std::vector<std::string>{cfg().nodes[0].id, cfg().nodes[1].id}));
  EXPECT_EQ(dumpJSON(first->toJson()), R"({"count":2,"deployed":0,"nodeIds":[")" + cfg().nodes[0].id +
                                           R"(",")" + cfg().nodes[1].id + R"("],"warnings":null})");
  EXPECT_EQ(lastEvent(), "已导入 2 个节点");

  fs::remove(settingsPath());
  auto second = sources().importAndDeploy({text, "", std::nullopt});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count, 0);
  EXPECT_TRUE(second->nodeIds.empty());
  EXPECT_EQ(dumpJSON(second->toJson()), R"({"count":0,"deployed":0,"nodeIds":[],"warnings":null})");
  EXPECT_EQ(lastEvent(), "已导入 0 个节点");
  EXPECT_EQ(events().size(), 2u);
  EXPECT_TRUE(fs::exists(settingsPath()));
  EXPECT_TRUE(deployCalls_.empty());
}

TEST_F(NodeSourcesTest, ImportSkipsASubscriptionsNode) {
  bodies_[kURL] = "trojan://pw@a.example:443#A";
  ASSERT_TRUE(sources().refreshSubscriptionStored(kSubID));
  auto r =
      sources().importAndDeploy({"trojan://pw@a.example:443#Copy\ntrojan://pw@c.example:443#C", "", false});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(cfg().nodes[0].source, kSubID);
  EXPECT_EQ(cfg().nodes[1].source, "手动导入");
}

TEST_F(NodeSourcesTest, ImportWithoutNodes) {
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  } cases[] = {
      {"blank and comments", "\n  \n# c\n", "没有导入有效节点："},
      {"empty", "", "没有导入有效节点："},
      {"bad lines", "bogus\n\nvless://id@h:0",
       "没有导入有效节点：第 1 行：暂不支持此分享协议；可导入 VMess / VLESS / SS / Trojan / SOCKS / HTTP / "
       "Hysteria2 / TUIC / AnyTLS；第 3 行：服务器地址或端口无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sources().importAndDeploy({c.text, "", true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(settingsPath()));
}

TEST_F(NodeSourcesTest, DeployDecision) {
  struct Case {
    const char* name;
    std::optional<bool> flag;
    bool autoDeploy;
    bool deployed;
  } cases[] = {
      {"absent, autoDeploy on", std::nullopt, true, true},
      {"absent, autoDeploy off", std::nullopt, false, false},
      {"true, autoDeploy off", true, false, true},
      {"false, autoDeploy on", false, true, false},
      {"true, autoDeploy on", true, true, true},
      {"false, autoDeploy off", false, false, false},
  };
  ASSERT_TRUE(sources().importAndDeploy({"trojan://pw@known.example:443#K", "", false}));
  int port = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deployCalls_.clear();
    cfg().autoDeploy = c.autoDeploy;
    // One link already known, one new, one bad line.
    const std::string text =
        "trojan://pw@known.example:443#K\nbogus\ntrojan://pw@h" + std::to_string(++port) + ".example:443#N";
    auto r = sources().importAndDeploy({text, "", c.flag});
    ASSERT_TRUE(r) << r.error().message;
    const std::string newID = cfg().nodes.back().id;
    EXPECT_EQ(cfg().nodes.back().enabled, c.deployed);
    if (c.deployed) {
      ASSERT_EQ(deployCalls_.size(), 1u);
      EXPECT_EQ(deployCalls_[0], std::vector<std::string>{newID});
      EXPECT_EQ(r->deployed, 1);
      ASSERT_EQ(r->warnings.size(), 2u);
      EXPECT_EQ(r->warnings[0].rfind("第 2 行：", 0), 0u);
      EXPECT_EQ(r->warnings[1], "deploy note");
    } else {
      EXPECT_TRUE(deployCalls_.empty());
      EXPECT_EQ(r->deployed, 0);
      EXPECT_EQ(r->warnings.size(), 1u);
    }
  }
  // Nothing new: nothing to deploy, even when asked.
  deployCalls_.clear();
  auto again = sources().importAndDeploy({"trojan://pw@known.example:443#K", "", true});
  ASSERT_TRUE(again);
  EXPECT_TRUE(deployCalls_.empty());
}

TEST_F(NodeSourcesTest, ImportSaveFailureLeavesTheSettings) {
  ASSERT_TRUE(sources().importAndDeploy({"trojan://pw@a.example:443#A", "", false}));
  const std::string before = dumpJSON(toJson(cfg()));
  breakSaving();
  auto r = sources().importAndDeploy({"trojan://pw@b.example:443#B", "", true});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("settings.json: Is a directory"), std::string::npos) << r.error().message;
  EXPECT_EQ(dumpJSON(toJson(cfg())), before);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(deployCalls_.empty());
}

TEST_F(NodeSourcesTest, ImportFromAV2rayNPath) {
  auto missing = sources().importAndDeploy({"trojan://pw@a.example:443#A", (dir_ / "nowhere"), false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "找不到 guiConfigs/guiNDB.db，请填写 v2rayN 的安装目录");
  EXPECT_TRUE(cfg().nodes.empty());
}

// ---------------------------------------------------------------------------
// Refresh

TEST_F(NodeSourcesTest, RefreshMergesSavesAndReports) {
  cfg().subscriptions[0].error = "old error";
  bodies_[kURL] =
      "trojan://pw@a.example:443#A\ntrojan://pw@a.example:443#A\nbogus\ntrojan://one@b.example:443#B";
  auto count = sources().refreshSubscriptionStored(kSubID);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "A", "B"}));
  const Subscription& s = cfg().subscriptions[0];
  EXPECT_TRUE(std::regex_match(s.updated, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)"))) << s.updated;
  EXPECT_TRUE(s.error.empty());
  EXPECT_EQ(lastEvent(), "订阅已更新：Provider，3 个节点");
  const std::string saved = test::readText(settingsPath());
  EXPECT_NE(saved.find("\"updated\": \"" + s.updated + "\""), std::string::npos);

  // The user changes a node (running nodes are the program tests' part);
  // the provider changes B's password and drops A's copy.
  cfg().nodes[2].port = 5099;
  cfg().nodes[2].route = "proxy";
  const std::string bID = cfg().nodes[2].id;
  bodies_[kURL] = "trojan://pw@a.example:443#A\ntrojan://two@b.example:443#B";
  count = sources().refreshSubscriptionStored(kSubID);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
  ASSERT_EQ(cfg().nodes.size(), 3u);
  EXPECT_EQ(cfg().nodes[2].id, bID);
  EXPECT_EQ(cfg().nodes[2].port, 5099);
  EXPECT_EQ(cfg().nodes[2].route, "proxy");
  EXPECT_EQ(cfg().nodes[2].outbound.json()["settings"]["servers"][0]["password"], "two");
  EXPECT_EQ(fetched_, (std::vector<std::string>{kURL, kURL}));
}

TEST_F(NodeSourcesTest, RefreshFailuresKeepTheNodes) {
  bodies_[kURL] = "trojan://pw@a.example:443#A";
  ASSERT_TRUE(sources().refreshSubscriptionStored(kSubID));
  const std::vector<Node> before = cfg().nodes;
  const std::string updated = cfg().subscriptions[0].updated;

  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: the download fails
  } cases[] = {
      {"download fails", std::nullopt},
      {"no supported link", std::string("just text\nbogus://x\n# comment")},
      {"empty body", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg().subscriptions[0].error.clear();
    if (c.body) {
      bodies_[kURL] = *c.body;
    } else {
      bodies_.erase(kURL);
    }
    fs::remove(settingsPath());
    auto r = sources().refreshSubscriptionStored(kSubID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kRefreshFailed);
    EXPECT_EQ(cfg().subscriptions[0].error, kRefreshFailed);
    EXPECT_EQ(cfg().subscriptions[0].updated, updated);
    EXPECT_NE(test::readText(settingsPath()).find(kRefreshFailed), std::string::npos);
    ASSERT_EQ(cfg().nodes.size(), before.size());
    EXPECT_EQ(cfg().nodes[0].id, before[0].id);
  }
  // A save failure while storing the error does not change the answer.
  breakSaving();
  auto r = sources().refreshSubscriptionStored(kSubID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kRefreshFailed);
}

// The provider's header fields: quota, expiry, refresh period and file name
// land on the record and in the settings file; what cannot be read keeps the
// values of an earlier refresh.
TEST_F(NodeSourcesTest, ProviderHeadersStayWithTheSubscription) {
  cfg().subscriptions[0].name = "我的订阅";
  bodies_[kURL] = "proxies:\n  - {name: A, type: trojan, server: a.example, port: 443, password: pw}\n";
  headers_ = {{"subscription-userinfo", "upload=1024; download=2048; total=10240; expire=1893456000"},
              {"profile-update-interval", "12"},
              {"content-disposition", "attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA.yaml"}};
  ASSERT_TRUE(sources().refreshSubscriptionStored(kSubID));
  const Subscription& s = cfg().subscriptions[0];
  EXPECT_EQ(s.upload, 1024);
  EXPECT_EQ(s.download, 2048);
  EXPECT_EQ(s.total, 10240);
  EXPECT_EQ(s.expire, 1893456000);
  EXPECT_EQ(s.updateInterval, 12);
  EXPECT_EQ(s.name, "机场.yaml");
  EXPECT_EQ(lastEvent(), "订阅已更新：机场.yaml，1 个节点");
  const Json saved = Json::parse(test::readText(settingsPath()))["subscriptions"][0];
  EXPECT_EQ(saved["total"], 10240);
  EXPECT_EQ(saved["expire"], 1893456000);
  EXPECT_EQ(saved["updateInterval"], 12);

  // Garbage and missing fields change nothing; a name once set stays.
  headers_ = {{"subscription-userinfo", "plan=gold"},
              {"profile-update-interval", "soon"},
              {"content-disposition", "attachment; filename=other.yaml"}};
  ASSERT_TRUE(sources().refreshSubscriptionStored(kSubID));
  EXPECT_EQ(s.total, 10240);
  EXPECT_EQ(s.updateInterval, 12);
  EXPECT_EQ(s.name, "机场.yaml");

  // A used-up plan may answer without nodes: the refresh fails, the quota
  // is still taken.
  bodies_[kURL] = "";
  headers_ = {{"subscription-userinfo", "upload=0; download=10240; total=10240; expire=0"}};
  ASSERT_FALSE(sources().refreshSubscriptionStored(kSubID));
  EXPECT_EQ(s.download, 10240);
  EXPECT_EQ(s.expire, 0);
  EXPECT_EQ(s.error, kRefreshFailed);
}

TEST_F(NodeSourcesTest, RefreshUnknownSubscription) {
  auto r = sources().refreshSubscriptionStored("bbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "订阅不存在");
  EXPECT_TRUE(fetched_.empty());
  auto d = sources().refreshSubscriptionAndDeploy("bbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "订阅不存在");
}

TEST_F(NodeSourcesTest, RefreshDuringACoreUpdateIsRefused) {
  cfg().subscriptions[0].error = "earlier";
  bodies_[kURL] = "trojan://pw@a.example:443#A";
  (void)updater_.claimBusy();
  auto r = sources().refreshSubscriptionStored(kSubID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "核心更新中，请稍后更新订阅");
  EXPECT_TRUE(cfg().nodes.empty());
  EXPECT_EQ(cfg().subscriptions[0].error, "earlier");
  EXPECT_TRUE(cfg().subscriptions[0].updated.empty());
  EXPECT_FALSE(fs::exists(settingsPath()));
  EXPECT_TRUE(events().empty());
}

TEST_F(NodeSourcesTest, RefreshSaveFailureRollsBack) {
  bodies_[kURL] = "trojan://pw@a.example:443#A";
  ASSERT_TRUE(sources().refreshSubscriptionStored(kSubID));
  cfg().subscriptions[0].error = "kept";
  const std::string before = dumpJSON(toJson(cfg()));
  const size_t eventCount = events().size();
  bodies_[kURL] = "trojan://pw@b.example:443#B";
  breakSaving();
  auto r = sources().refreshSubscriptionStored(kSubID);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("settings.json: Is a directory"), std::string::npos) << r.error().message;
  EXPECT_EQ(dumpJSON(toJson(cfg())), before);
  EXPECT_EQ(events().size(), eventCount);
}

TEST_F(NodeSourcesTest, RefreshAndDeployStartsOnlyAppendedNodes) {
  bodies_[kURL] = "trojan://pw@a.example:443#A";
  cfg().autoDeploy = false;
  auto first = sources().refreshSubscriptionAndDeploy(kSubID);
  ASSERT_TRUE(first);
  EXPECT_EQ(dumpJSON(first->toJson()), R"({"count":1,"deployed":0,"warnings":[]})");
  EXPECT_TRUE(deployCalls_.empty());

  // A manual node imported meanwhile is not the subscription's.
  ASSERT_TRUE(sources().importAndDeploy({"trojan://pw@m.example:443#M", "", false}));
  cfg().autoDeploy = true;
  bodies_[kURL] = "trojan://pw2@a.example:443#A\ntrojan://pw@b.example:443#B\ntrojan://pw@c.example:443#C";
  auto second = sources().refreshSubscriptionAndDeploy(kSubID);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->count, 3);
  EXPECT_EQ(second->deployed, 2);
  EXPECT_EQ(second->warnings, std::vector<std::string>{"deploy note"});
  ASSERT_EQ(deployCalls_.size(), 1u);
  EXPECT_EQ(deployCalls_[0], (std::vector<std::string>{cfg().nodes[2].id, cfg().nodes[3].id}));
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "M", "B", "C"}));
  EXPECT_FALSE(cfg().nodes[0].enabled);
  EXPECT_FALSE(cfg().nodes[1].enabled);

  // A failed refresh deploys nothing and reports the refresh's error.
  deployCalls_.clear();
  bodies_.erase(kURL);
  auto failed = sources().refreshSubscriptionAndDeploy(kSubID);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, kRefreshFailed);
  EXPECT_TRUE(deployCalls_.empty());
}

// ---------------------------------------------------------------------------
// The node cap and bounded warnings

// "trojan://pw@<prefix><i>.example:443#<prefix><i>" for i in [from, to), one per line.
std::string trojanLines(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    const std::string host = prefix + std::to_string(i);
    out += "trojan://pw@" + host + ".example:443#" + host + "\n";
  }
  return out;
}

constexpr const char* kImportOverCapAt3 =
    "节点数量将超过上限（3 个），未导入任何节点，可在全局设置中调整上限";
constexpr const char* kRefreshOverCapAt3 =
    "订阅更新后节点数量将超过上限（3 个），节点未做更改，可在全局设置中调整上限";

TEST_F(NodeSourcesTest, ImportOverTheNodeCapImportsNothing) {
  cfg().maxNodes = 3;
  ASSERT_TRUE(sources().importAndDeploy({trojanLines("a", 0, 2), "", false}));
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: imported
    size_t nodesAfter;
  } cases[] = {
      {"two_new_pass_the_cap", trojanLines("b", 0, 2), kImportOverCapAt3, 2},
      // Duplicates do not count: only what would really be added does.
      {"duplicates_and_one_new_reach_it", trojanLines("a", 0, 2) + trojanLines("c", 0, 1), nullptr, 3},
      {"one_more_passes_it", trojanLines("d", 0, 1), kImportOverCapAt3, 3},
      {"only_duplicates_at_the_cap", trojanLines("a", 0, 2), nullptr, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Node> before = cfg().nodes;
    const size_t eventsBefore = events().size();
    const std::string savedBefore = test::readText(settingsPath());
    auto r = sources().importAndDeploy({c.text, "", true});
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      ASSERT_EQ(cfg().nodes.size(), before.size());
      for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(cfg().nodes[i].id, before[i].id);
      EXPECT_EQ(events().size(), eventsBefore);
      EXPECT_EQ(test::readText(settingsPath()), savedBefore);
    } else {
      ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(cfg().nodes.size(), c.nodesAfter);
  }
  EXPECT_EQ(deployCalls_.size(), 1u);  // only the one import that went through
}

TEST_F(NodeSourcesTest, ImportPastALoweredCapMayNotGrowTheList) {
  ASSERT_TRUE(sources().importAndDeploy({trojanLines("a", 0, 5), "", false}));
  cfg().maxNodes = 3;  // lowered below what the list holds
  auto grow = sources().importAndDeploy({trojanLines("b", 0, 1), "", false});
  ASSERT_FALSE(grow);
  EXPECT_EQ(grow.error().message, kImportOverCapAt3);
  EXPECT_EQ(cfg().nodes.size(), 5u);
  EXPECT_TRUE(sources().importAndDeploy({trojanLines("a", 0, 5), "", false}));
}

TEST_F(NodeSourcesTest, RefreshOverTheNodeCapChangesNoNode) {
  cfg().maxNodes = 3;
  ASSERT_TRUE(sources().importAndDeploy({trojanLines("m", 0, 1), "", false}));
  bodies_[kURL] = trojanLines("s", 0, 2);
  ASSERT_TRUE(sources().refreshSubscriptionStored(kSubID));
  const std::vector<Node> before = cfg().nodes;

  // Re-issued nodes replace their old copies in place: no growth, no refusal.
  bodies_[kURL] = "trojan://pw2@s0.example:443#s0\n" + trojanLines("s", 1, 2);
  auto same = sources().refreshSubscriptionStored(kSubID);
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(*same, 2);

  // One more entry would make four.
  bodies_[kURL] = trojanLines("s", 0, 3);
  auto r = sources().refreshSubscriptionAndDeploy(kSubID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kRefreshOverCapAt3);
  ASSERT_EQ(cfg().nodes.size(), 3u);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(cfg().nodes[i].id, before[i].id);
  // The password change of the accepted refresh stays; the refused one did nothing.
  EXPECT_EQ(cfg().nodes[1].outbound.json()["settings"]["servers"][0]["password"], "pw2");
  // The refusal is the subscription's error, also in the file, so that an
  // automatic refresh shows it too.
  EXPECT_EQ(cfg().subscriptions[0].error, kRefreshOverCapAt3);
  EXPECT_NE(test::readText(settingsPath()).find(kRefreshOverCapAt3), std::string::npos);
  EXPECT_TRUE(deployCalls_.empty());

  // With room again the refresh goes through and clears the error.
  cfg().maxNodes = 4;
  auto ok = sources().refreshSubscriptionStored(kSubID);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, 3);
  EXPECT_TRUE(cfg().subscriptions[0].error.empty());
}

TEST_F(NodeSourcesTest, WarningsAreBoundedInResultsAndErrors) {
  std::string bad;
  for (int i = 0; i < 150; ++i) bad += "bogus://" + std::to_string(i) + "\n";
  const std::string unsupported =
      "暂不支持此分享协议；可导入 VMess / VLESS / SS / Trojan / SOCKS / HTTP / Hysteria2 / TUIC / AnyTLS";

  // The error of an import without nodes joins the first 100 and counts all.
  auto none = sources().importAndDeploy({bad, "", false});
  ASSERT_FALSE(none);
  std::string want = "没有导入有效节点：";
  for (int i = 1; i <= 100; ++i) want += "第 " + std::to_string(i) + " 行：" + unsupported + "；";
  want += "…等 150 条";
  EXPECT_EQ(none.error().message, want);

  // The result list of an import with nodes: the same rule, deploy
  // warnings counted among them.
  auto some = sources().importAndDeploy({bad + "trojan://pw@a.example:443#A", "", true});
  ASSERT_TRUE(some) << some.error().message;
  ASSERT_EQ(some->warnings.size(), 101u);
  EXPECT_EQ(some->warnings[99], "第 100 行：" + unsupported);
  EXPECT_EQ(some->warnings[100], "…等 151 条");

  // A warning quoting a long text is cut.
  auto longOne = sources().importAndDeploy(
      {"vless://id@b.example:443?type=" + std::string(3000, 'k') + "#B\ntrojan://pw@c.example:443#C", "",
       false});
  ASSERT_TRUE(longOne);
  ASSERT_EQ(longOne->warnings.size(), 1u);
  // The quoted part fills what the 18 characters before it leave of 512.
  EXPECT_EQ(longOne->warnings[0], "第 1 行：第一版尚未支持传输方式 " + std::string(512 - 18, 'k') + "…");
}

}  // namespace
}  // namespace nodeharbor
