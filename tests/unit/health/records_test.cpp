// Health records: the JSON form, revisions, admission, write-back and the
// summary. Nodes here are disabled, so no core is involved; checks against
// running cores are in the integration tests.
#include <gtest/gtest.h>

#include <cstdlib>

#include "env.h"
#include "health/health.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "ports.h"
#include "program_state.h"
#include "status.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

// The health monitor alone over plain settings. No core runs, so the
// supervisor finds none; the updater downloads nothing and only its busy
// flag is set here.
struct Monitor : test::ProgramState {
  using ProgramState::ProgramState;

  // Sets the update's busy flag as a running update does.
  void setBusy(bool busy) {
    StateLock l(mu);
    if (busy)
      (void)updater.claimBusy();
    else
      updater.releaseBusy();
  }

  CoreUpdater updater{mu, settings, host, cores, shutdown, {}};
  HealthMonitor health{mu, settings, cores, updater, host, shutdown};
};

Node makeNode(const std::string& id) {
  Node n;
  n.id = id;
  n.name = "name-" + id;
  n.engine = "xray";
  n.protocol = "socks";
  n.port = 5060;
  n.route = "inherit";
  n.outbound =
      Json::parse(R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":9}]}})");
  return n;
}

Health result(const std::string& status, const std::string& error = "") {
  Health h;
  h.status = status;
  h.checkedAt = Clock::now();
  h.latencyMs = status == "online" ? 42 : 0;
  h.error = error;
  return h;
}

TEST(HealthJson, FieldsInOrderAndErrorOnlyWhenSet) {
  EXPECT_EQ(dumpJSON(toJson(Health{})),
            R"({"status":"unknown","checking":false,"checkedAt":"0001-01-01T00:00:00Z","latencyMs":0})");
  Health h;
  h.status = "offline";
  h.checking = true;
  h.checkedAt = *parseRFC3339("2024-03-04T05:06:07.25Z");
  h.error = "主、备用站点均未通过联网检测";
  EXPECT_EQ(dumpJSON(toJson(h)), R"({"status":"offline","checking":true,"checkedAt":")" +
                                     rfc3339(h.checkedAt) +
                                     R"(","latencyMs":0,"error":"主、备用站点均未通过联网检测"})");
}

TEST(HealthRevision, ChangesWithWhatTheCheckDependsOn) {
  const Node base = makeNode("a");
  EXPECT_EQ(healthRevision(base), fingerprint(base) + "/false/5060/inherit");
  struct Case {
    const char* name;
    void (*change)(Node&);
    bool stale;
  };
  const Case cases[] = {
      {"port", [](Node& n) { n.port = 5061; }, true},
      {"route_text", [](Node& n) { n.route = "bypass-cn"; }, true},
      {"enabled", [](Node& n) { n.enabled = true; }, true},
      {"engine", [](Node& n) { n.engine = "sing-box"; }, true},
      {"outbound",
       [](Node& n) { n.outbound.edit([](Json& o) { o["settings"]["servers"][0]["port"] = 10; }); }, true},
      {"name", [](Node& n) { n.name = "renamed"; }, false},
      {"source", [](Node& n) { n.source = "sub"; }, false},
      // Values written alike, as they read back: -0.0 as 0, 9.0 as 9.
      {"zero_becomes_negative_zero",
       [](Node& n) { n.outbound.edit([](Json& o) { o["settings"]["servers"][0]["port"] = -0.0; }); }, false},
      {"whole_number_as_float",
       [](Node& n) { n.outbound.edit([](Json& o) { o["settings"]["servers"][0]["port"] = 9.0; }); }, false},
      {"same_outbound_rebuilt", [](Node& n) { n.outbound = Json::parse(n.outbound.text()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node before = base;
    before.outbound.edit([&c](Json& o) {
      o["settings"]["servers"][0]["port"] = c.name == std::string("zero_becomes_negative_zero") ? 0 : 9;
    });
    Node n = before;
    c.change(n);
    EXPECT_EQ(healthRevision(n) != healthRevision(before), c.stale);
    // The record's quick comparison agrees with the digest.
    HealthRecord r;
    r.takeRevision(before);
    EXPECT_EQ(r.revision, healthRevision(before));
    EXPECT_EQ(r.sameRevision(n), !c.stale);
    EXPECT_TRUE(r.sameRevision(before));
  }
}

TEST(HealthEndpoints, EnvironmentOverridesTheDefaults) {
  const std::vector<std::string> defaults = defaultHealthEndpoints();
  ASSERT_EQ(defaults.size(), 2u);
  for (const auto& d : defaults) {
    EXPECT_EQ(d.rfind("https://", 0), 0u);
    EXPECT_NE(d.find("/generate_204"), std::string::npos);
  }
  EXPECT_NE(defaults[0].substr(8, defaults[0].find('/', 8)), defaults[1].substr(8, defaults[1].find('/', 8)));
  struct Case {
    const char* name;
    const char* value;  // null: unset
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"unset", nullptr, defaults},
      {"empty", "", defaults},
      {"only_blanks_and_commas", " , ,", defaults},
      {"two",
       "http://127.0.0.1:1/generate_204, http://127.0.0.1:2/generate_204",
       {"http://127.0.0.1:1/generate_204", "http://127.0.0.1:2/generate_204"}},
      {"one", "http://127.0.0.1:3/x", {"http://127.0.0.1:3/x"}},
  };
  test::TempDir root("nh-health");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv urls("NODEHARBOR_HEALTH_URLS", c.value);
    EXPECT_EQ(healthEndpointsFromEnvironment(), c.want);
    EXPECT_EQ(Monitor(root.path()).health.endpoints, c.want);
  }
}

class HealthRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<Monitor>(root_.path());
    cfg().routingMode = "bypass-cn";
    cfg().nodes.reserve(16);
  }

  Settings& cfg() { return m_->settings.cfg; }
  HealthMonitor& health() { return m_->health; }
  Node& add(const std::string& id) {
    cfg().nodes.push_back(makeNode(id));
    return cfg().nodes.back();
  }
  Result<HealthProbe> begin(const std::string& id) {
    StateLock l(m_->mu);
    return health().beginHealth(id);
  }
  // One whole accepted check with the given outcome.
  void check(const std::string& id, const Health& outcome) {
    auto p = begin(id);
    ASSERT_OK(p);
    Status error;
    if (!outcome.error.empty()) error = fail(outcome.error);
    ASSERT_TRUE(health().finishHealth(*p, error, outcome));
  }
  Health shown(const std::string& id) {
    for (const Node& n : cfg().nodes) {
      if (n.id == id) return health().healthFor(n);
    }
    return Health{};
  }
  // A record under id that a check is filling.
  void checkingRecord(const std::string& id) {
    auto r = std::make_shared<HealthRecord>();
    r->health.checking = true;
    health().records[id] = r;
  }

  test::TempDir root_{"nh-health"};
  std::unique_ptr<Monitor> m_;
};

TEST_F(HealthRecords, NeverCheckedReadsUnknown) {
  add("a");
  const Health h = shown("a");
  EXPECT_EQ(h.status, "unknown");
  EXPECT_FALSE(h.checking);
  EXPECT_TRUE(isZeroTime(h.checkedAt));
  EXPECT_EQ(dumpJSON(toJson(h)).find("error"), std::string::npos);
}

TEST_F(HealthRecords, RefusalsComeInTheirOrder) {
  struct Case {
    const char* name;
    bool shutdown, busy, missing, selfChecking;
    int othersChecking;
    std::string want;  // empty: admitted
  };
  const Case cases[] = {
      {"shutdown_first", true, true, true, true, 3, "后台正在退出"},
      {"missing_node_before_update", false, true, true, false, 0, "节点不存在"},
      {"update_before_checking", false, true, false, true, 3, "核心更新中，请稍后检测"},
      {"own_check_wins_over_three_others", false, false, false, true, 3, "该节点正在检测，请稍后查看结果"},
      {"three_others", false, false, false, false, 3, "正在检测其他节点，请稍后重试"},
      {"two_others_leave_room", false, false, false, false, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add("other");
    if (!c.missing) add("a");
    m_->setBusy(c.busy);
    if (c.selfChecking) checkingRecord("a");
    // Records of deleted nodes count as well while their checks run.
    for (int i = 0; i < c.othersChecking; ++i) checkingRecord("gone-" + std::to_string(i));
    if (c.shutdown) m_->shutdown.close();
    auto p = begin("a");
    if (c.want.empty()) {
      EXPECT_OK(p);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, c.want);
    }
  }
}

TEST_F(HealthRecords, AdmissionKeepsThePreviousResultVisible) {
  add("a");
  check("a", result("online"));
  auto p = begin("a");
  ASSERT_TRUE(p);
  const Health during = shown("a");
  EXPECT_EQ(during.status, "online");
  EXPECT_EQ(during.latencyMs, 42);
  EXPECT_TRUE(during.checking);
  EXPECT_EQ(p->node.id, "a");
  EXPECT_EQ(p->record->revision, healthRevision(cfg().nodes[0]));
  EXPECT_EQ(p->record->core, 0u);
  // The probe's node is its own: later edits of the settings do not reach it.
  cfg().nodes[0].outbound.edit([](Json& o) { o["protocol"] = "http"; });
  EXPECT_EQ(p->node.outbound.json()["protocol"], "socks");
  EXPECT_FALSE(health().finishHealth(*p, Status{}, result("offline", "x")));  // the outbound changed
  EXPECT_EQ(shown("a").status, "unknown");
}

TEST_F(HealthRecords, ProbeCarriesTheEffectiveRoute) {
  struct Case {
    const char* name;
    const char* route;
    const char* mode;
    const char* want;
  };
  const Case cases[] = {
      {"own_route", "proxy", "blacklist", "proxy"},
      {"inherit_global", "inherit", "blacklist", "blacklist"},
      {"inherit_without_global", "inherit", "", "bypass-cn"},
      {"unknown_text_inherits", "strange", "proxy", "proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add("a").route = c.route;
    cfg().routingMode = c.mode;
    auto p = begin("a");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->route, c.want);
  }
}

TEST_F(HealthRecords, EventsOnlyForFailureAndRecovery) {
  struct Case {
    const char* name;
    std::vector<const char*> outcomes;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"unknown_to_offline", {"offline"}, {"节点不可用：name-a"}},
      {"unknown_to_online", {"online"}, {}},
      {"offline_to_offline", {"offline", "offline"}, {"节点不可用：name-a"}},
      {"offline_to_online", {"offline", "online"}, {"节点不可用：name-a", "节点已恢复：name-a"}},
      {"online_to_offline", {"online", "offline"}, {"节点不可用：name-a"}},
      {"online_to_online", {"online", "online"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add("a");
    for (const char* o : c.outcomes) check("a", result(o, std::string(o) == "offline" ? "down" : ""));
    std::vector<std::string> events;
    for (const auto& line : m_->settings.events) events.push_back(line.substr(line.find("  ") + 2));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(shown("a").status, c.outcomes.back());
    EXPECT_FALSE(shown("a").checking);
  }
}

TEST_F(HealthRecords, StaleOutcomesAreNotStored) {
  struct Case {
    const char* name;
    void (*during)(Settings&);
    bool cancelled;
    const char* after;  // status shown afterwards
  };
  const Case cases[] = {
      {"cancelled", [](Settings&) {}, true, "offline"},
      {"port_changed", [](Settings& s) { s.nodes[0].port = 6000; }, false, "unknown"},
      {"route_changed", [](Settings& s) { s.nodes[0].route = "proxy"; }, false, "unknown"},
      {"renamed_still_stored", [](Settings& s) { s.nodes[0].name = "new"; }, false, "online"},
      {"global_mode_changed_still_stored", [](Settings& s) { s.routingMode = "proxy"; }, false, "online"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    add("a");
    check("a", result("offline", "before"));
    auto p = begin("a");
    ASSERT_TRUE(p);
    c.during(cfg());
    Status error;
    if (c.cancelled) error = fail("context canceled", ErrorCode::Cancelled);
    const bool stored = health().finishHealth(*p, error, result("online"));
    EXPECT_EQ(stored, std::string(c.after) == "online");
    EXPECT_EQ(shown("a").status, c.after);
    EXPECT_FALSE(shown("a").checking);
    EXPECT_FALSE(p->record->health.checking);
    if (std::string(c.after) == "offline") {
      EXPECT_EQ(shown("a").error, "before");
    }
  }
}

TEST_F(HealthRecords, DeletingTheNodeDuringItsCheckDropsTheRecord) {
  add("a");
  add("b");
  auto p = begin("a");
  ASSERT_TRUE(p);
  cfg().nodes.erase(cfg().nodes.begin());
  EXPECT_FALSE(health().finishHealth(*p, Status{}, result("online")));
  EXPECT_EQ(health().records.count("a"), 0u);
  EXPECT_TRUE(m_->settings.events.empty());
}

TEST_F(HealthRecords, SummaryCountsEveryNodeOnce) {
  add("a");
  add("b");
  add("c");
  add("d");
  check("a", result("online"));
  check("b", result("offline", "x"));
  check("c", result("online"));
  ASSERT_TRUE(begin("c"));  // online and checking
  cfg().healthInterval = 90;
  cfg().healthMonitor = false;
  const OrderedJson s = health().healthState();
  EXPECT_EQ(dumpJSON(s["checking"]), "1");
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["intervalSeconds"], 90);
  EXPECT_EQ(s["online"], 2);
  EXPECT_EQ(s["offline"], 1);
  EXPECT_EQ(s["unknown"], 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"checking", "enabled", "intervalSeconds", "nodes", "offline",
                                            "online", "unknown"}));
  ASSERT_EQ(s["nodes"].size(), 4u);
  EXPECT_EQ(s["nodes"]["c"]["checking"], true);
  EXPECT_EQ(s["nodes"]["b"]["error"], "x");
  EXPECT_EQ(s["nodes"]["d"]["status"], "unknown");
}

}  // namespace
}  // namespace nodeharbor
