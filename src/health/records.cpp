// Health records: what a stored result is worth now, admission of checks and
// the write-back of their outcomes.
#include <algorithm>
#include <cstdlib>

#include "app/app.h"
#include "cores/cores.h"
#include "health/health.h"
#include "health/probe.h"

namespace nodeharbor {

namespace {

constexpr int kMaxChecks = 3;

// Appends a member whose key the caller knows to be new (no search of the
// earlier keys).
void appendNew(OrderedJson& object, std::string key, OrderedJson value) {
  auto& members = object.get_ref<OrderedJson::object_t&>();
  static_cast<OrderedJson::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

const Node* findNode(const Settings& cfg, std::string_view id) {
  for (const Node& n : cfg.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Serial of the core registered under the node's key now (dead or alive); 0
// when none is.
uint64_t currentCore(App& app, const Node& node) {
  const Core* c = app.cores.find(coreKey(node));
  return c ? c->serial() : 0;
}

// healthFor with the node's revision already at hand.
Health healthWith(App& app, const Node& node, const std::string& revision) {
  auto it = app.health.records.find(node.id);
  if (it == app.health.records.end()) return Health{};
  const HealthRecord& r = *it->second;
  if (r.revision != revision) return Health{};
  if (node.enabled && r.core != currentCore(app, node)) return Health{};
  return r.health;
}

std::string trim(std::string_view s) {
  const auto* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

OrderedJson toJson(const Health& h) {
  OrderedJson j = OrderedJson::object();
  auto& m = static_cast<OrderedJson::object_t::Container&>(j.get_ref<OrderedJson::object_t&>());
  m.reserve(5);
  m.emplace_back("status", h.status);
  m.emplace_back("checking", h.checking);
  m.emplace_back("checkedAt", rfc3339(h.checkedAt));
  m.emplace_back("latencyMs", h.latencyMs);
  if (!h.error.empty()) m.emplace_back("error", h.error);
  return j;
}

std::vector<std::string> defaultHealthEndpoints() {
  return {"https://www.gstatic.com/generate_204", "https://cp.cloudflare.com/generate_204"};
}

std::vector<std::string> healthEndpointsFromEnvironment() {
  std::vector<std::string> out;
  if (const char* v = std::getenv("NODEHARBOR_HEALTH_URLS")) {
    std::string_view rest(v);
    while (true) {
      const auto comma = rest.find(',');
      std::string item = trim(rest.substr(0, comma));
      if (!item.empty()) out.push_back(std::move(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (out.empty()) out = defaultHealthEndpoints();
  return out;
}

HealthMonitor::HealthMonitor() : endpoints(healthEndpointsFromEnvironment()) {}

std::string healthRevision(const Node& node) {
  std::string r = fingerprint(node);
  r += node.enabled ? "/true/" : "/false/";
  r += std::to_string(node.port);
  r += '/';
  r += node.route;
  return r;
}

Health healthFor(App& app, const Node& node) {
  // Without a record there is nothing to compare, so the digest is spared.
  if (app.health.records.find(node.id) == app.health.records.end()) return Health{};
  return healthWith(app, node, healthRevision(node));
}

OrderedJson healthState(App& app) {
  std::vector<std::pair<std::string_view, Health>> listed;
  listed.reserve(app.cfg.nodes.size());
  int64_t online = 0, offline = 0, unknown = 0, checking = 0;
  for (const Node& n : app.cfg.nodes) {
    Health h = healthFor(app, n);
    if (h.status == "online") {
      ++online;
    } else if (h.status == "offline") {
      ++offline;
    } else {
      ++unknown;
    }
    if (h.checking) ++checking;
    listed.emplace_back(n.id, std::move(h));
  }
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  OrderedJson nodes = OrderedJson::object();
  for (size_t i = 0; i < listed.size(); ++i) {
    // A repeated id keeps its last entry, as a later write over an earlier one.
    if (i + 1 < listed.size() && listed[i + 1].first == listed[i].first) continue;
    appendNew(nodes, std::string(listed[i].first), toJson(listed[i].second));
  }
  OrderedJson doc = OrderedJson::object();
  appendNew(doc, "checking", checking);
  appendNew(doc, "enabled", app.cfg.healthMonitor);
  appendNew(doc, "intervalSeconds", app.cfg.healthInterval);
  appendNew(doc, "nodes", std::move(nodes));
  appendNew(doc, "offline", offline);
  appendNew(doc, "online", online);
  appendNew(doc, "unknown", unknown);
  return doc;
}

Result<HealthProbe> beginHealth(App& app, const std::string& id) {
  if (app.shutdown.closed()) return fail(kHealthShuttingDown);
  const Node* node = findNode(app.cfg, id);
  if (!node) return fail("节点不存在");
  if (app.busyUpdate) return fail("核心更新中，请稍后检测");
  auto& records = app.health.records;
  int others = 0;
  bool self = false;
  for (const auto& [rid, r] : records) {
    if (!r->health.checking) continue;
    if (rid == id) {
      self = true;
    } else {
      ++others;
    }
  }
  if (self) return fail("该节点正在检测，请稍后查看结果");
  if (others >= kMaxChecks) return fail(kHealthOthersRunning);

  const std::string revision = healthRevision(*node);
  auto record = std::make_shared<HealthRecord>();
  // The previous valid result stays visible while the check runs.
  record->health = healthWith(app, *node, revision);
  record->health.checking = true;
  record->revision = revision;
  record->core = currentCore(app, *node);
  records[id] = record;

  HealthProbe probe;
  probe.node = *node;  // a value copy shares nothing with the settings
  probe.record = std::move(record);
  probe.route = std::string(effectiveRoute(*node, app.cfg));
  app.healthWorkers.add();
  return probe;
}

bool finishHealth(App& app, HealthProbe& probe, const Status& error, const Health& result) {
  std::lock_guard<std::mutex> l(app.mu);
  const Node* node = findNode(app.cfg, probe.node.id);
  auto& records = app.health.records;
  auto it = records.find(probe.node.id);
  if (it == records.end() || it->second != probe.record) return false;
  HealthRecord& r = *it->second;
  r.health.checking = false;
  if (!node) {
    records.erase(it);
    return false;
  }
  const bool cancelled = !error && error.error().message == kCheckCancelled;
  if (cancelled || healthRevision(*node) != r.revision || (node->enabled && currentCore(app, *node) != r.core))
    return false;  // the record keeps the result it had when the check began
  const std::string previous = r.health.status;
  r.health = result;
  r.health.checking = false;
  if (r.health.status == "offline" && previous != "offline") {
    app.event("节点不可用：" + node->name);
  } else if (r.health.status == "online" && previous == "offline") {
    app.event("节点已恢复：" + node->name);
  }
  return true;
}

}  // namespace nodeharbor
