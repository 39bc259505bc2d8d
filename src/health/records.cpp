// Health records: what a stored result is worth now, admission of checks and
// the write-back of their outcomes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "cores/cores.h"
#include "health/health.h"
#include "health/probe.h"
#include "platform/environment.h"
#include "platform/local_time.h"
#include "util/json_out.h"

namespace nodeharbor {

namespace {

constexpr int kMaxChecks = 3;

// Equal in a way that guarantees equal canonical text: types must match and
// floating-point values must be the same bits (0 and -0 write differently).
bool sameJson(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i.key() != j.key() || !sameJson(*i, *j)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!sameJson(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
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

// What a record is worth for the node now.
Health valueOf(App& app, const HealthRecord& r, const Node& node) {
  if (!r.sameRevision(node)) return Health{};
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

void writeHealth(JsonOut& w, const Health& h) {
  w.beginObject()
      .member("status", h.status)
      .member("checking", h.checking)
      .member("checkedAt", rfc3339(h.checkedAt))
      .member("latencyMs", h.latencyMs);
  if (!h.error.empty()) w.member("error", h.error);
  w.endObject();
}

void HealthRecord::takeRevision(const Node& node) {
  revision = healthRevision(node);
  basis.engine = node.engine;
  basis.outbound = node.outbound;
  basis.enabled = node.enabled;
  basis.port = node.port;
  basis.route = node.route;
}

bool HealthRecord::sameRevision(const Node& node) const {
  if (node.enabled == basis.enabled && node.port == basis.port && node.route == basis.route &&
      node.engine == basis.engine && sameJson(node.outbound, basis.outbound))
    return true;
  // Something changed; the digest decides (an outbound may be written
  // differently and still read the same).
  return healthRevision(node) == revision;
}

std::vector<std::string> defaultHealthEndpoints() {
  return {"https://www.gstatic.com/generate_204", "https://cp.cloudflare.com/generate_204"};
}

std::vector<std::string> healthEndpointsFromEnvironment() {
  std::vector<std::string> out;
  if (const auto v = platform::environmentVariable("NODEHARBOR_HEALTH_URLS")) {
    std::string_view rest(*v);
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
  auto it = app.health.records.find(node.id);
  if (it == app.health.records.end()) return Health{};
  return valueOf(app, *it->second, node);
}

void writeHealthState(App& app, JsonOut& w) {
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
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  w.beginObject();
  w.member("checking", checking);
  w.member("enabled", app.cfg.healthMonitor);
  w.member("intervalSeconds", app.cfg.healthInterval);
  w.key("nodes").beginObject();
  for (size_t i = 0; i < listed.size(); ++i) {
    // A repeated id keeps its last entry, as a later write over an earlier one.
    if (i + 1 < listed.size() && listed[i + 1].first == listed[i].first) continue;
    w.key(listed[i].first);
    writeHealth(w, listed[i].second);
  }
  w.endObject();
  w.member("offline", offline);
  w.member("online", online);
  w.member("unknown", unknown);
  w.endObject();
}

OrderedJson healthState(App& app) {
  std::string text;
  JsonOut w(text);
  writeHealthState(app, w);
  auto tree = parseOrderedJSON(text);
  return tree ? std::move(*tree) : OrderedJson::object();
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

  auto record = std::make_shared<HealthRecord>();
  // The previous valid result stays visible while the check runs.
  record->health = healthFor(app, *node);
  record->health.checking = true;
  record->takeRevision(*node);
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
  if (cancelled || !r.sameRevision(*node) || (node->enabled && currentCore(app, *node) != r.core))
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
