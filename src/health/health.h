#pragma once
// Health of every node: whether a request through the node itself reaches a
// connectivity-check endpoint. Results are kept per node and stay valid
// while the node's revision and (for an enabled node) its running core stay
// the same; a background loop checks each node when its interval has passed,
// at most three at a time; the panel can ask for one check on demand.
//
// Lock rules: healthFor, healthRevision, healthState and beginHealth expect
// the caller to hold App::mu. finishHealth takes it itself. runHealth,
// healthLoop and testNode are called without it. A check holds App::healthGate
// shared while it uses the network (order: healthGate before mu).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "settings/settings.h"
#include "util/json.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace nodeharbor {

class App;

// The result shown to users.
struct Health {
  std::string status = "unknown";  // "online", "offline" or "unknown"
  bool checking = false;           // a check of the node is under way
  TimePoint checkedAt{};           // end of the last accepted check; zero when never
  int64_t latencyMs = 0;           // of the successful request, else 0
  std::string error;               // why an offline result failed
};

// status, checking, checkedAt, latencyMs, then error only when not empty.
OrderedJson toJson(const Health& h);

class JsonOut;
// The record written straight into text (the same text as toJson).
void writeHealth(JsonOut& w, const Health& h);

// One node's record: the result and what it was taken against.
struct HealthRecord {
  Health health;
  std::string revision;  // healthRevision of the node when the check began
  uint64_t core = 0;     // serial of the core serving the node then; 0: none

  // What revision was made from, so that an unchanged node is recognised
  // without digesting its outbound again on every look.
  struct Basis {
    std::string engine;
    Json outbound;
    bool enabled = false;
    int64_t port = 0;
    std::string route;
  } basis;
  // Sets revision and basis from the node.
  void takeRevision(const Node& node);
  // Whether the node's revision is still the recorded one.
  bool sameRevision(const Node& node) const;
};

// One admitted check.
struct HealthProbe {
  Node node;                             // a private copy of the node
  std::shared_ptr<HealthRecord> record;  // the record the check fills
  std::string route;                     // the node's effective route at admission
};

// The outcome of one check: the result and the failure (if any).
struct HealthCheck {
  Health health;
  Status error;
};

// The health state App holds (App::health), guarded by App::mu.
class HealthMonitor {
 public:
  // The connectivity-check endpoints from NODEHARBOR_HEALTH_URLS or the
  // defaults.
  HealthMonitor();

  // Node id -> record, made by the first admitted check of the node.
  std::unordered_map<std::string, std::shared_ptr<HealthRecord>> records;
  // Tried in order: the primary, then the fallback. Read by checks without
  // App::mu, so set it only before any check runs.
  std::vector<std::string> endpoints;
};

// Two public HTTPS endpoints that answer 204 No Content.
std::vector<std::string> defaultHealthEndpoints();
// The comma-separated list in NODEHARBOR_HEALTH_URLS (blanks trimmed, empty
// items dropped), or the defaults when it names none.
std::vector<std::string> healthEndpointsFromEnvironment();

// "<fingerprint>/<enabled>/<port>/<route>": what makes a stored result stale
// when it changes (the name and the global routing mode do not).
std::string healthRevision(const Node& node);

// The result to show for the node now: "unknown" without a record, when the
// node's revision changed, or when an enabled node's core is no longer the
// instance the check ran against.
Health healthFor(App& app, const Node& node);

// The summary embedded in the traffic document: "checking", "enabled",
// "intervalSeconds", "nodes" (id -> Health), "offline", "online", "unknown".
// Written straight into text; healthState gives the same as a tree.
void writeHealthState(App& app, JsonOut& w);
OrderedJson healthState(App& app);

// Admits a check of the node. Refusals, in this order: "后台正在退出",
// "节点不存在", "核心更新中，请稍后检测", "该节点正在检测，请稍后查看结果",
// "正在检测其他节点，请稍后重试". An admitted probe must be passed to runHealth
// exactly once.
Result<HealthProbe> beginHealth(App& app, const std::string& id);

// Stores the outcome of a check unless it is stale (the node changed, was
// deleted, its core was replaced, or the check was cancelled); writes
// "节点不可用：<name>" on a change to offline and "节点已恢复：<name>" on offline
// to online. True when stored. Takes App::mu.
bool finishHealth(App& app, HealthProbe& probe, const Status& error, const Health& result);

// Runs an admitted check to its end (at most about 20 s; shutdown ends it at
// once) and always finishes it. A result that was not stored comes back with
// "节点配置或运行状态已变化，请重新检测".
HealthCheck runHealth(App& app, HealthProbe probe);

// The background scheduler: every second, while the health monitor is on
// and no update runs, admits due nodes (three checks at a time at most).
// Returns when App::shutdown closes and every check has ended.
void healthLoop(App& app);

// One check on demand, in the caller's thread. A refusal gives no result;
// otherwise the result object ("ok", "latencyMs", "health", "port") comes
// with the check's error, if any.
struct NodeTest {
  std::optional<OrderedJson> result;
  Status error;
};
NodeTest testNode(App& app, const std::string& id);

}  // namespace nodeharbor
