#pragma once
// Health of every node: whether a request through the node itself reaches a
// connectivity-check endpoint. Results are kept per node and stay valid
// while the node's revision and (for an enabled node) its running core stay
// the same; a background loop checks each node when its interval has passed,
// at most three at a time; the panel can ask for one check on demand.
//
// Lock rules: mu is the application's state lock. healthFor, healthState and
// beginHealth expect the caller to hold it. finishHealth takes it itself.
// runHealth, healthLoop and testNode are called without it. A check holds
// the health gate shared while it uses the network (order: the gate before
// mu).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cores/cores.h"
#include "cores/install.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/timefmt.h"

namespace nodeharbor {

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
    JsonText outbound;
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
  std::string xrayVersion;               // the installed Xray's, for a private core's words
};

// The outcome of one check: the result and the failure (if any).
struct HealthCheck {
  Health health;
  Status error;
};

// Two public HTTPS endpoints that answer 204 No Content.
std::vector<std::string> defaultHealthEndpoints();
// The comma-separated list in NODEHARBOR_HEALTH_URLS (blanks trimmed, empty
// items dropped), or the defaults when it names none.
std::vector<std::string> healthEndpointsFromEnvironment();

// "<fingerprint>/<enabled>/<port>/<route>": what makes a stored result stale
// when it changes (the name and the global routing mode do not).
std::string healthRevision(const Node& node);

// One check on demand: a refusal gives no result; otherwise the result
// object ("ok", "latencyMs", "health", "port") comes with the check's
// error, if any.
struct NodeTest {
  std::optional<OrderedJson> result;
  Status error;
};

// The results the documents show, copied out under mu so that their text
// is written without it: each node of the settings in their order with its
// id, the rows' order by id (orderById), and the monitor's settings.
// The ids share one text: a copy of each would be an allocation per node.
struct HealthRow {
  uint32_t idAt = 0;
  uint32_t idSize = 0;
  Health health;
};
struct HealthSnapshot {
  bool enabled = false;
  int64_t intervalSeconds = 0;
  std::vector<HealthRow> rows;
  std::string ids;
  std::vector<uint32_t> byId;
  std::vector<uint8_t> repeated;

  std::string_view id(size_t row) const { return {ids.data() + rows[row].idAt, rows[row].idSize}; }
  void addRow(std::string_view id, Health health) {
    rows.push_back({static_cast<uint32_t>(ids.size()), static_cast<uint32_t>(id.size()), std::move(health)});
    ids += id;
  }
};

// Where a record's object was written: [begin, end) of the text; empty when
// it was not.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

// The summary of HealthMonitor::writeHealthState from a snapshot. With
// places, the span of each row's result in the text (a repeated id is
// written once, with its last row's result; the others get none).
void writeHealthState(JsonOut& w, const HealthSnapshot& s, std::vector<TextSpan>* places = nullptr);

class CheckContext;
struct TemporaryCore;

// The health records and endpoints, the checks and their scheduler.
class HealthMonitor {
 public:
  // mu guards the records, the settings, the cores and the update's busy
  // flag; settings gives the nodes and takes the events; cores tells which
  // core instance serves a node; updater tells whether a core or
  // application update runs and holds the gate; host starts the temporary
  // cores; shutdown ends every check and the loop; time schedules the loop,
  // dates the results and bounds a temporary core's start. The endpoints
  // come from NODEHARBOR_HEALTH_URLS or the defaults.
  HealthMonitor(StateMutex& mu, SettingsStore& settings, const CoreSupervisor& cores, CoreUpdater& updater,
                const CoreHost& host, const Signal& shutdown, TimeSource& time = realTime());
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Node id -> record, made by the first admitted check of the node.
  // Guarded by mu.
  std::unordered_map<std::string, std::shared_ptr<HealthRecord>> records GUARDED_BY(stateLock);
  // Tried in order: the primary, then the fallback. Read by checks without
  // mu, so set it only before any check runs.
  std::vector<std::string> endpoints;

  // Health checks hold it shared; a core update exclusively.
  std::shared_mutex& gate() { return gate_; }
  // Closed by healthLoop when it has ended.
  const Signal& done() const { return done_; }
  // The scheduler's passes so far (tests wait for one to have ended).
  const TickCount& passes() const { return passes_; }
  // How often a check found the gate closed (tests wait for a check to be
  // held there).
  const TickCount& gateRefusals() const { return gateRefusals_; }

  // The result to show for the node now: "unknown" without a record, when
  // the node's revision changed, or when an enabled node's core is no longer
  // the instance the check ran against. Caller holds mu.
  Health healthFor(const Node& node) const REQUIRES(stateLock);

  // The summary embedded in the traffic document: "checking", "enabled",
  // "intervalSeconds", "nodes" (id -> Health), "offline", "online",
  // "unknown". Written straight into text; healthState gives the same as a
  // tree. Caller holds mu.
  void writeHealthState(JsonOut& w) const REQUIRES(stateLock);
  OrderedJson healthState() const REQUIRES(stateLock);
  // What the summary shows but the order, into s (its storage reused).
  // Caller holds mu.
  void copyHealth(HealthSnapshot& s) const REQUIRES(stateLock);

  // Admits a check of the node. Refusals, in this order: "后台正在退出",
  // "节点不存在", "核心更新中，请稍后检测", "该节点正在检测，请稍后查看结果",
  // "正在检测其他节点，请稍后重试". An admitted probe must be passed to
  // runHealth exactly once. Caller holds mu.
  Result<HealthProbe> beginHealth(const std::string& id) REQUIRES(stateLock);

  // Stores the outcome of a check unless it is stale (the node changed, was
  // deleted, its core was replaced, or the check was cancelled); writes
  // "节点不可用：<name>" on a change to offline and "节点已恢复：<name>" on
  // offline to online. True when stored. Takes mu.
  bool finishHealth(HealthProbe& probe, const Status& error, const Health& result) EXCLUDES(stateLock);

  // Runs an admitted check to its end (at most about 20 s; shutdown ends it
  // at once) and always finishes it. A result that was not stored comes back
  // with "节点配置或运行状态已变化，请重新检测". Called without mu.
  HealthCheck runHealth(HealthProbe probe) EXCLUDES(stateLock);

  // The background scheduler: every second, while the health monitor is on
  // and no update runs, admits due nodes (three checks at a time at most).
  // Returns when shutdown closes and every check has ended, and closes
  // done(). Called without mu.
  void healthLoop() EXCLUDES(stateLock);

  // One check on demand, in the caller's thread. Called without mu.
  NodeTest testNode(const std::string& id) EXCLUDES(stateLock);

 private:
  // One pass of the scheduler; takes mu.
  void healthPass() EXCLUDES(stateLock);
  // A core or application update runs. Caller holds mu.
  bool updateRuns() const REQUIRES(stateLock) { return updater_.busy(); }
  // The core serial serving the node now; 0 when none is registered.
  uint64_t currentCore(const Node& node) const REQUIRES(stateLock);
  // What a record is worth for the node now.
  Health valueOf(const HealthRecord& r, const Node& node) const REQUIRES(stateLock);
  // Whether the core the check was admitted against still runs. Takes mu.
  bool admittedCoreRuns(const HealthProbe& probe) EXCLUDES(stateLock);
  // A private core for the check (see TemporaryCore in probe.h), its
  // document in the words of an Xray reporting xrayVersion.
  TemporaryCore temporaryHealthCore(CheckContext& ctx, Node node, const std::string& xrayVersion);
  // Chooses the port (the node's own for an enabled node routed "proxy", a
  // temporary core otherwise), checks through it and builds the result.
  HealthCheck probeHealth(CheckContext& ctx, const HealthProbe& probe,
                          const std::vector<std::string>& endpoints);

  StateMutex& mu_;
  SettingsStore& settings_;
  const CoreSupervisor& cores_;
  const CoreUpdater& updater_;
  const CoreHost& host_;
  const Signal& shutdown_;
  TimeSource& time_;
  std::shared_mutex& gate_;
  WaitGroup workers_;
  Signal done_;
  TickCount passes_;
  TickCount gateRefusals_;
};

}  // namespace nodeharbor
