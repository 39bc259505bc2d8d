// Health checks against running stand-in cores: which port a check uses,
// the temporary core and its clean-up, failures, staleness after a core
// restart, the scheduler's limit of three, and shutdown during a check.
#include "health/health.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include "env.h"
#include "local_http.h"
#include "ports.h"
#include "processes.h"
#include "running_nodes.h"
#include "status.h"
#include "wait.h"

namespace nodeharbor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::processesMentioning;
using test::ScopedEnv;

test::LocalReply answer(int status, std::chrono::milliseconds delay = 0ms) {
  test::LocalReply a;
  a.status = status;
  a.delay = delay;
  return a;
}

class HealthChecks : public running_nodes::RunningNodes {
 protected:
  // The scheduler and the temporary cores' start limit run on manual time;
  // the checks' requests and deadlines on real time.
  HealthChecks() { useManualTime_ = true; }

  void SetUp() override {
    RunningNodes::SetUp();
    app_->health.endpoints = {endpoint_.url("/generate_204")};
  }

  NodeTest test(const std::string& id) { return app_->health.testNode(id); }

  Health shown(const std::string& id) {
    StateLock l(app_->mu);
    return app_->health.healthFor(*node(id));
  }

  std::vector<std::string> events() {
    StateLock l(app_->mu);
    std::vector<std::string> out;
    for (const auto& line : app_->events) out.push_back(line.substr(line.find("  ") + 2));
    return out;
  }

  void expectNoTemporaryCoreLeft() {
    EXPECT_TRUE(dataFiles("health-probe-").empty());
    // Only this test's data folder: other tests run at the same time.
    EXPECT_TRUE(processesMentioning(joinPath(app_->host.dataDir(), "health-probe-")).empty());
  }

  // Moves the time by d and waits for the scheduler's pass at the new time
  // (d reaches the next tick: a tick missed by more starts the ticks anew
  // from the late pass).
  void nextPass(std::chrono::milliseconds d = 1s) {
    const uint64_t before = app_->health.passes().value();
    manualTime_.advance(d);
    ASSERT_TRUE(app_->health.passes().waitFor(before + 1, 30s));
    ASSERT_TRUE(manualTime_.waitForSleepers(1));  // and asleep again: the pass is over
  }

  int checking() {
    StateLock l(app_->mu);
    return app_->health.healthState()["checking"].get<int>();
  }

  // Waits for the checks under way (real requests) to end.
  void checksEnded() {
    ASSERT_TRUE(test::eventually([&] { return checking() == 0; }, 30s));
  }

  // Runs the check of the temporary core of the node in a thread and moves
  // the time past the core's start limit once the core runs.
  NodeTest testPastStartLimit(const std::string& id) {
    NodeTest t;
    std::thread check([&] { t = test(id); });
    EXPECT_TRUE(test::eventually(
        [&] { return !processesMentioning(joinPath(app_->host.dataDir(), "health-probe-")).empty(); }, 30s));
    manualTime_.advance(4s);
    check.join();
    return t;
  }

  std::atomic<int> endpointDelayMs_{0};
  test::LocalHttpServer endpoint_{[this](const test::LocalRequest&) {
    return answer(204, std::chrono::milliseconds(endpointDelayMs_.load()));
  }};
};

TEST_F(HealthChecks, EnabledProxyNodeIsCheckedOnItsOwnPort) {
  const Node& n = addNode("xray", "proxy");
  ASSERT_TRUE(reconcile());
  // Without the executable no temporary core could start: success proves
  // the node's own core carried the check.
  fs::remove(root_ / "bin/xray/xray");
  const uint64_t before = upstreamUplink();
  NodeTest t = test(n.id);
  ASSERT_OK(t.error);
  ASSERT_TRUE(t.result);
  EXPECT_EQ((*t.result)["ok"], true);
  EXPECT_EQ((*t.result)["port"], n.port);
  EXPECT_EQ((*t.result)["health"]["status"], "online");
  EXPECT_EQ((*t.result)["latencyMs"], (*t.result)["health"]["latencyMs"]);
  EXPECT_EQ(endpoint_.count(), 1u);
  EXPECT_GT(upstreamUplink(), before);  // through the node's outbound
  EXPECT_EQ(shown(n.id).status, "online");
  EXPECT_FALSE(shown(n.id).checking);
  expectNoTemporaryCoreLeft();
  EXPECT_TRUE(events().empty());
}

TEST_F(HealthChecks, OtherNodesGoThroughATemporaryCore) {
  struct Case {
    const char* name;
    const char* engine;
    const char* route;
    bool enabled;
    const char* mode;
  };
  const Case cases[] = {
      {"xray_bypass_cn_running", "xray", "bypass-cn", true, "bypass-cn"},
      {"xray_inherit_bypass_running", "xray", "inherit", true, "bypass-cn"},
      {"xray_blacklist_running", "xray", "blacklist", true, "proxy"},
      {"xray_disabled", "xray", "proxy", false, "proxy"},
      {"sing_box_bypass_cn_running", "sing-box", "bypass-cn", true, "bypass-cn"},
      {"sing_box_disabled", "sing-box", "inherit", false, "bypass-cn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->cfg.routingMode = c.mode;
    const Node& n = addNode(c.engine, c.route, c.enabled);
    ASSERT_TRUE(reconcile());
    // On its own port a private destination would go direct and never reach
    // the upstream; through the temporary core everything goes via the node.
    const uint64_t before = upstreamUplink();
    const size_t asked = endpoint_.count();
    NodeTest t = test(n.id);
    ASSERT_OK(t.error);
    EXPECT_EQ((*t.result)["health"]["status"], "online");
    EXPECT_EQ((*t.result)["port"], n.port);  // the node's port, not the temporary one
    EXPECT_EQ(endpoint_.count(), asked + 1);
    EXPECT_GT(upstreamUplink(), before);
    expectNoTemporaryCoreLeft();
  }
}

// The temporary core is fed a document in the words of the Xray installed:
// one from before "raw" refuses the name, so the check would fail there.
TEST_F(HealthChecks, TemporaryCoreSpeaksTheInstalledXraysWords) {
  for (const char* version : {"24.9.29", "26.2.6"}) {
    SCOPED_TRACE(version);
    installWrapper(xrayPath(), {std::string("TESTCORE_VERSION=") + version});
    {
      StateLock l(app_->mu);
      app_->updater.readCoreVersions();
    }
    const Node& n = addNode("xray", "bypass-cn");
    ASSERT_TRUE(reconcile());
    const uint64_t before = upstreamUplink();
    NodeTest t = test(n.id);
    ASSERT_OK(t.error);
    EXPECT_EQ((*t.result)["health"]["status"], "online") << (*t.result);
    EXPECT_GT(upstreamUplink(), before);
    expectNoTemporaryCoreLeft();
  }
}

TEST_F(HealthChecks, DeadCoreIsReportedWithoutARequest) {
  const Node& n = addNode("xray", "proxy");
  ASSERT_TRUE(reconcile());
  const Core* core = app_->cores.find("xray");
  ASSERT_TRUE(core);
  ASSERT_EQ(::kill(static_cast<pid_t>(core->pid()), SIGKILL), 0);
  ASSERT_TRUE(core->waitExit(5s));
  NodeTest t = test(n.id);
  ASSERT_FALSE(t.error);
  EXPECT_EQ(t.error.error().message, "节点核心未运行");
  EXPECT_EQ((*t.result)["ok"], false);
  EXPECT_EQ((*t.result)["health"]["status"], "offline");
  EXPECT_EQ((*t.result)["health"]["error"], "节点核心未运行");
  EXPECT_EQ(endpoint_.count(), 0u);
  EXPECT_EQ(shown(n.id).status, "offline");
  EXPECT_EQ(events(), std::vector<std::string>{"节点不可用：" + n.name});
}

TEST_F(HealthChecks, FallbackAnswersWhenThePrimaryFails) {
  const Node& n = addNode("xray", "proxy");
  ASSERT_TRUE(reconcile());
  test::LocalHttpServer redirecting([](const test::LocalRequest&) {
    test::LocalReply a = answer(302);
    a.headers = {{"Location", "/generate_204"}};
    return a;
  });
  test::HeldPort refusing(test::HeldPort::Refusing);
  struct Case {
    const char* name;
    std::string primary;
  };
  const Case cases[] = {
      {"primary_unreachable", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/generate_204"},
      {"primary_redirects", redirecting.url("/generate_204")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_->health.endpoints = {c.primary, endpoint_.url("/generate_204")};
    endpointDelayMs_ = 50;
    const size_t asked = endpoint_.count();
    NodeTest t = test(n.id);
    ASSERT_OK(t.error);
    EXPECT_EQ((*t.result)["health"]["status"], "online");
    EXPECT_GE((*t.result)["latencyMs"].get<int64_t>(), 50);  // the fallback's time
    EXPECT_EQ(endpoint_.count(), asked + 1);
  }
  EXPECT_EQ(redirecting.count(), 1u);  // the redirect was not followed

  app_->health.endpoints = {redirecting.url("/generate_204")};
  NodeTest t = test(n.id);
  ASSERT_FALSE(t.error);
  EXPECT_EQ(t.error.error().message, "主、备用站点均未通过联网检测");
  EXPECT_EQ(shown(n.id).status, "offline");
  EXPECT_EQ(shown(n.id).latencyMs, 0);
}

TEST_F(HealthChecks, TemporaryCoreThatFailsIsCleanedUp) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool pastStartLimit;  // the time is moved past the start limit
    const char* want;
  };
  const Case cases[] = {
      {"exits_at_once",
       {{"TESTCORE_EXIT_AFTER_MS", "100"}, {"TESTCORE_LISTEN_DELAY_MS", "60000"}},
       false,
       "临时检测核心退出，请检查节点配置"},
      {"never_listens", {{"TESTCORE_LISTEN_DELAY_MS", "60000"}}, true, "临时检测核心启动超时"},
      {"rejects_its_document", {{"TESTCORE_REJECT", "1"}}, false, "临时检测核心退出，请检查节点配置"},
  };
  const Node& n = addNode("xray", "proxy", false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    NodeTest t = c.pastStartLimit ? testPastStartLimit(n.id) : test(n.id);
    ASSERT_FALSE(t.error);
    EXPECT_EQ(t.error.error().message, c.want);
    EXPECT_EQ(shown(n.id).error, c.want);
    EXPECT_EQ(endpoint_.count(), 0u);
    expectNoTemporaryCoreLeft();
  }

  fs::remove(root_ / "bin/xray/xray");
  NodeTest missing = test(n.id);
  ASSERT_FALSE(missing.error);
  EXPECT_EQ(missing.error.error().message, "无法启动临时检测核心，请检查核心是否已安装");
  expectNoTemporaryCoreLeft();
}

TEST_F(HealthChecks, TemporaryCoreServesTheNodeAloneWithoutStatistics) {
  for (const char* engine : {"xray", "sing-box"}) {
    SCOPED_TRACE(engine);
    app_->cfg.logLevel = "debug";
    Node& n = addNode(engine, "blacklist", false);
    addNode(engine, "proxy", false);  // another node, not in the document
    // Held in the readiness wait, so the document and process can be seen.
    ScopedEnv slow("TESTCORE_LISTEN_DELAY_MS", "60000");
    std::string name, text;
    std::vector<std::string> processes;
    NodeTest t;
    std::thread check([&] { t = test(n.id); });
    // The document and the process (real, outside this test) are looked at
    // before the time passes the start limit.
    test::eventually(
        [&] {
          auto files = dataFiles("health-probe-");
          if (files.empty()) return false;
          text = test::readText(joinPath(app_->host.dataDir(), files[0]));
          processes = processesMentioning(files[0]);
          if (!text.empty() && !processes.empty()) name = files[0];
          return !name.empty();
        },
        30s);
    manualTime_.advance(4s);
    check.join();
    EXPECT_EQ(t.error.error().message, "临时检测核心启动超时");
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.substr(name.size() - 5), ".json");
    EXPECT_EQ(name.substr(13, name.size() - 18).find_first_not_of("0123456789"), std::string::npos) << name;
    ASSERT_EQ(text.back(), '\n');
    auto doc = parseJSON(text);
    ASSERT_TRUE(doc) << text;
    EXPECT_EQ(text, dumpJSON(*doc) + "\n");  // compact
    ASSERT_EQ(processes.size(), 1u);
    const std::string file = joinPath(app_->host.dataDir(), name);
    if (std::string(engine) == "xray") {
      EXPECT_NE(processes[0].find("/bin/xray/xray run -config " + file), std::string::npos) << processes[0];
      EXPECT_EQ((*doc)["log"]["loglevel"], "error");
      ASSERT_EQ((*doc)["inbounds"].size(), 1u);
      EXPECT_EQ((*doc)["inbounds"][0]["tag"], "in-" + n.id);
      EXPECT_NE((*doc)["inbounds"][0]["port"], n.port);
      EXPECT_EQ((*doc)["routing"]["rules"], Json::parse(R"([{"type":"field","inboundTag":["in-)" + n.id +
                                                        R"("],"outboundTag":"node-)" + n.id + R"("}])"));
      EXPECT_FALSE(doc->contains("metrics"));
      EXPECT_FALSE(doc->contains("stats"));
      EXPECT_FALSE(doc->contains("policy"));
    } else {
      EXPECT_NE(processes[0].find("/bin/sing_box/sing-box run -c " + file), std::string::npos)
          << processes[0];
      EXPECT_EQ((*doc)["log"]["level"], "error");
      ASSERT_EQ((*doc)["inbounds"].size(), 1u);
      EXPECT_NE((*doc)["inbounds"][0]["listen_port"], n.port);
      EXPECT_EQ((*doc)["route"]["rules"][0]["outbound"], "node-" + n.id);
      EXPECT_FALSE((*doc)["route"].contains("rule_set"));
      EXPECT_FALSE(doc->contains("experimental"));
    }
    expectNoTemporaryCoreLeft();
  }
}

TEST_F(HealthChecks, RestartOfTheSharedXrayCoreMakesItsNodesUnknown) {
  const Node& a = addNode("xray", "proxy");
  const Node& b = addNode("xray", "proxy");
  const Node& off = addNode("xray", "proxy", false);
  const Node& s = addNode("sing-box", "proxy");
  ASSERT_TRUE(reconcile());
  for (const Node* n : {&a, &b, &off, &s}) {
    NodeTest t = test(n->id);
    ASSERT_OK(t.error) << n->name;
    ASSERT_EQ(shown(n->id).status, "online");
  }
  {
    StateLock l(app_->mu);
    ASSERT_TRUE(app_->cores.restartEngine("xray"));
  }
  EXPECT_EQ(shown(a.id).status, "unknown");
  EXPECT_EQ(shown(b.id).status, "unknown");
  EXPECT_TRUE(isZeroTime(shown(b.id).checkedAt));
  EXPECT_EQ(shown(off.id).status, "online");  // disabled: no core involved
  EXPECT_EQ(shown(s.id).status, "online");    // its own core kept running
}

TEST_F(HealthChecks, LoopAdmitsThreeAtATimeAndWaitsForThemAtShutdown) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(addNode("xray", "proxy").id);
  ASSERT_TRUE(reconcile());
  endpointDelayMs_ = 300;
  app_->cfg.healthMonitor = false;
  std::thread loop([&] { app_->health.healthLoop(); });
  ASSERT_TRUE(app_->health.passes().waitFor(1, 30s));
  // Off: the loop ticks but admits nothing.
  nextPass();
  nextPass();
  EXPECT_EQ(checking(), 0);
  EXPECT_EQ(endpoint_.count(), 0u);
  {
    StateLock l(app_->mu);
    app_->cfg.healthMonitor = true;
  }
  // Each pass admits three (the checks of a pass end before the next).
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    nextPass();
    EXPECT_EQ(checking(), 3);
    checksEnded();
    StateLock l(app_->mu);
    EXPECT_EQ(app_->health.healthState()["online"], 3 * (pass + 1));
  }
  nextPass();
  EXPECT_EQ(checking(), 0);  // every node checked within its interval
  EXPECT_EQ(endpoint_.count(), 6u);

  // A check under way when shutdown comes is waited for.
  {
    StateLock l(app_->mu);
    app_->cfg.healthInterval = 30;
    app_->health.records.clear();  // every node due again
  }
  endpointDelayMs_ = 60000;
  const size_t asked = endpoint_.count();
  nextPass();
  test::eventually([&] { return endpoint_.count() >= asked + 3; });
  ASSERT_EQ(endpoint_.count(), asked + 3);
  app_->requestQuit();
  loop.join();
  EXPECT_TRUE(app_->health.done().closed());
  StateLock l(app_->mu);
  for (const auto& [id, r] : app_->health.records) EXPECT_FALSE(r->health.checking) << id;
}

TEST_F(HealthChecks, LoopChecksANodeAgainWhenItsIntervalHasPassed) {
  const Node& n = addNode("xray", "proxy");
  ASSERT_TRUE(reconcile());
  app_->cfg.healthInterval = 30;
  std::thread loop([&] { app_->health.healthLoop(); });
  // The first pass finds the node never checked.
  ASSERT_TRUE(app_->health.passes().waitFor(1, 30s));
  checksEnded();
  ASSERT_EQ(endpoint_.count(), 1u);
  const TimePoint first = shown(n.id).checkedAt;
  EXPECT_EQ(first, manualTime_.wallNow());  // dated by the monitor's time
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;  // to the next pass
    size_t asked;                       // requests to the endpoint after it
  };
  const Step steps[] = {
      {"one_second_later", 1s, 1},
      {"late_pass_before_the_interval", 28500ms, 1},  // at 29.5 s; the ticks now fall on the half second
      {"past_the_interval", 1s, 2},                   // at 30.5 s
      {"one_second_after_the_new_check", 1s, 2},
      {"a_second_short_of_the_interval", 28s, 2},
      {"the_interval_exactly", 1s, 3},  // at 60.5 s, 30 s after the last check
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    nextPass(s.advance);
    checksEnded();
    EXPECT_EQ(endpoint_.count(), s.asked);
  }
  EXPECT_EQ(shown(n.id).checkedAt - first, 60500ms);
  app_->requestQuit();
  loop.join();
}

TEST_F(HealthChecks, ShutdownDuringACheckKeepsThePreviousResult) {
  const Node& n = addNode("xray", "proxy", false);
  app_->health.endpoints = {"http://127.0.0.1:" + std::to_string(test::freePort()) + "/generate_204"};
  ASSERT_FALSE(test(n.id).error);
  ASSERT_EQ(shown(n.id).status, "offline");

  app_->health.endpoints = {endpoint_.url("/generate_204")};
  endpointDelayMs_ = 60000;
  NodeTest t;
  std::thread check([&] { t = test(n.id); });
  test::eventually([&] { return endpoint_.count() > 0; });
  ASSERT_EQ(endpoint_.count(), 1u);
  EXPECT_TRUE(shown(n.id).checking);
  app_->requestQuit();
  check.join();
  ASSERT_FALSE(t.error);
  EXPECT_EQ(t.error.error().message, "节点配置或运行状态已变化，请重新检测");
  const Health after = shown(n.id);
  EXPECT_EQ(after.status, "offline");
  EXPECT_EQ(after.error, "主、备用站点均未通过联网检测");
  EXPECT_FALSE(after.checking);
  expectNoTemporaryCoreLeft();
  // Admission is closed from now on.
  NodeTest refused = test(n.id);
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.error.error().message, "后台正在退出");
}

TEST_F(HealthChecks, ChecksWaitWhileACoreUpdateHoldsTheGate) {
  const Node& n = addNode("xray", "proxy");
  ASSERT_TRUE(reconcile());
  app_->health.gate().lock();
  NodeTest t;
  std::thread check([&] { t = test(n.id); });
  // Refused by the gate twice: held there, and nothing asked meanwhile.
  ASSERT_TRUE(app_->health.gateRefusals().waitFor(2, 30s));
  EXPECT_EQ(endpoint_.count(), 0u);
  EXPECT_TRUE(shown(n.id).checking);
  app_->health.gate().unlock();
  check.join();
  ASSERT_OK(t.error);
  EXPECT_EQ(endpoint_.count(), 1u);
}

TEST_F(HealthChecks, ChangesDuringACheckDiscardItsResult) {
  const Node& n = addNode("xray", "proxy");
  ASSERT_TRUE(reconcile());
  endpointDelayMs_ = 500;
  NodeTest t;
  std::thread check([&] { t = test(n.id); });
  test::eventually([&] { return endpoint_.count() > 0; });
  {
    StateLock l(app_->mu);
    node(n.id)->route = "bypass-cn";
  }
  check.join();
  ASSERT_FALSE(t.error);
  EXPECT_EQ(t.error.error().message, "节点配置或运行状态已变化，请重新检测");
  EXPECT_EQ((*t.result)["health"]["status"], "online");  // what the check saw, not stored
  EXPECT_EQ(shown(n.id).status, "unknown");
}

}  // namespace
}  // namespace nodeharbor
